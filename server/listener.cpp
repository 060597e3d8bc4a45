// `tavorin serve` (see listener.h): the HTTP library's server set up with
// the limits, the connection threads, the translation between its requests
// and the handlers', the request log and metrics, and the lifecycle from the
// catalogue's opening to the signal that ends it.

#include "listener.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "auth.h"
#include "catalogue/Catalogue.h"
#include "handlers.h"
#include "log.h"
#include "metrics.h"
#include "workers.h"

namespace tavorin_server {

namespace {

typedef std::chrono::steady_clock Clock;

// The longest wait for any one read or write of a connection, and for the
// next request on a kept-alive connection (shorter when the read timeout is).
const double kSocketTimeoutSeconds = 5.0;
// Requests one connection may send before it is closed.
const size_t kKeepAliveRequests = 100;
// The most room set aside for a body before its bytes arrive.
const size_t kReservedBodyBytes = size_t(8) << 20;

// Set on the thread that serves connections beyond the connection threads:
// every request it reads is answered 503.
thread_local bool tRefusing = false;
// When the request now being served on this thread began (its headers read).
thread_local Clock::time_point tStarted;
thread_local bool tTimed = false;

// Threads that answer the connections beyond every connection thread and
// its waiting list: each reads one request (within the read timeout) and
// answers 503, so a few idle connections among them delay the others little.
const size_t kRefusingThreads = 8;

// The HTTP library's task queue: a fixed number of connection threads, a
// bounded list of connections waiting for one, and the refusing threads for
// the connections beyond that. The library asks for a class derived from its
// TaskQueue; this is the server's only one.
class ConnectionThreads : public httplib::TaskQueue {
public:
  ConnectionThreads(size_t threads, size_t waiting, double shutdownSeconds)
      : waiting_(waiting), shutdownSeconds_(shutdownSeconds) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this]() { run(jobs_, false); });
    for (size_t i = 0; i < kRefusingThreads; ++i) threads_.emplace_back([this]() { run(refused_, true); });
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.size() < waiting_) jobs_.push_back(std::move(fn));
      else refused_.push_back(std::move(fn));
    }
    ready_.notify_all();
  }

  // Runs every connection already accepted, then ends the threads. When
  // some still run after the shutdown timeout, ends the process (status 1):
  // their threads cannot be stopped, and what they had not committed the
  // database drops by itself.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(shutdownSeconds_));
    if (!ended_.wait_until(lock, deadline, [this]() { return endedThreads_ == threads_.size(); })) {
      logNote("connections still busy " + std::to_string(shutdownSeconds_) +
              " s after the signal; exiting without them");
      std::_Exit(1);
    }
    lock.unlock();
    for (std::thread& t : threads_) t.join();
  }

private:
  void run(std::deque<std::function<void()>>& queue, bool refusing) {
    tRefusing = refusing;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&]() { return stopping_ || !queue.empty(); });
        if (queue.empty()) {
          ++endedThreads_;
          ended_.notify_all();
          return;
        }
        job = std::move(queue.front());
        queue.pop_front();
      }
      job();
    }
  }

  const size_t waiting_;
  const double shutdownSeconds_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> refused_;
  size_t endedThreads_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
};

long long declaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return -1;
  const std::string v = req.get_header_value("Content-Length");
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::strtoll(v.c_str(), nullptr, 10);
}

bool chunked(const httplib::Request& req) {
  std::string v = req.get_header_value("Transfer-Encoding");
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v.find("chunked") != std::string::npos;
}

HttpRequest headersOf(const httplib::Request& req) {
  HttpRequest r;
  r.method = req.method;
  r.path = req.path;
  r.query = req.params;
  r.authorization = req.get_header_value("Authorization");
  r.declaredLength = declaredLength(req);
  return r;
}

void answer(const HttpReply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& h : reply.headers) res.set_header(h.first, h.second);
  if (reply.closeConnection) res.set_header("Connection", "close");
  res.set_content(reply.body, reply.contentType);
}

// Everything the library's callbacks share.
struct Service {
  const ServeSettings& settings;
  RequestHandler& handler;
  ServerMetrics& metrics;

  // The body within the size limit and the read timeout; false with the
  // refusal when it does not arrive so.
  bool readBody(const httplib::ContentReader& reader, HttpRequest& request, HttpReply& refusal) {
    const size_t limit = handler.maxBody();
    // Room for what was announced, up to a few megabytes: a client that
    // announces much and sends little does not get it set aside.
    if (request.declaredLength > 0)
      request.body.reserve(std::min(static_cast<size_t>(request.declaredLength), kReservedBodyBytes));
    const Clock::time_point deadline =
        (tTimed ? tStarted : Clock::now()) +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.readTimeout));
    bool tooLarge = false, late = false;
    const bool read = reader([&](const char* data, size_t length) {
      if (request.body.size() + length > limit) return !(tooLarge = true);
      if (Clock::now() > deadline) return !(late = true);
      request.body.append(data, length);
      return true;
    });
    if (read && !tooLarge && !late) return true;
    request.body.clear();
    if (tooLarge)
      refusal = errorReply(400, "too large", "the request body is larger than the limit of " + std::to_string(limit) +
                                                 " bytes");
    else if (late)
      refusal = errorReply(408, "timeout", "the request did not arrive within the read timeout");
    else
      refusal = errorReply(400, "usage", "the request body could not be read whole (it ended early or stalled)");
    refusal.closeConnection = true;
    return false;
  }

  void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    HttpRequest request = headersOf(req);
    HttpReply refusal;
    // A request announces its body by its length or by chunks; without
    // either it has none (the library would wait for the connection's end).
    const bool hasBody = request.declaredLength > 0 || chunked(req);
    if (reader && hasBody && !readBody(*reader, request, refusal)) {
      answer(refusal, res);
      return;
    }
    answer(handler.handle(request), res);
  }

  // Before any body is read: the refusals that need none of it.
  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) {
    tStarted = Clock::now();
    tTimed = true;
    HttpReply refusal;
    if (tRefusing) {
      refusal = errorReply(503, "busy", "every connection of the server is taken; try again shortly");
      refusal.headers.emplace_back("Retry-After", "1");
      refusal.closeConnection = true;
    } else if (req.is_multipart_form_data()) {
      refusal = errorReply(400, "usage", "send the image itself as the request body, not as a form");
      refusal.closeConnection = true;
    } else if (handler.admit(headersOf(req), refusal)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    answer(refusal, res);
    return httplib::Server::HandlerResponse::Handled;
  }

  // The library's own refusals (a malformed request, a header too long) as
  // JSON like every other error.
  httplib::Server::HandlerResponse error(const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413) {
      res.status = 400;
      res.set_header("Connection", "close");
    }
    const HttpReply reply = errorReply(res.status, "usage", "the request was refused (HTTP status " +
                                                                std::to_string(res.status) + ")");
    res.set_content(reply.body, reply.contentType);
    return httplib::Server::HandlerResponse::Handled;
  }

  void log(const httplib::Request& req, const httplib::Response& res) {
    const double seconds = tTimed ? std::chrono::duration<double>(Clock::now() - tStarted).count() : 0.0;
    tTimed = false;
    metrics.record(RequestHandler::endpointOf(req.method, req.path), res.status, seconds);
    logRequest(req.method, req.path, res.status, seconds);
  }
};

void configure(httplib::Server& server, Service& service, const ServeSettings& settings, size_t workers) {
  const size_t connections = workers + settings.queue + 16;
  const double shutdownSeconds = settings.shutdownTimeout;
  server.new_task_queue = [connections, shutdownSeconds]() {
    return new ConnectionThreads(connections, connections, shutdownSeconds);
  };
  server.set_payload_max_length(settings.maxBody);
  const double socketSeconds = std::min(kSocketTimeoutSeconds, settings.readTimeout);
  const time_t seconds = static_cast<time_t>(socketSeconds);
  const time_t micros = static_cast<time_t>((socketSeconds - static_cast<double>(seconds)) * 1e6);
  server.set_read_timeout(seconds, micros);
  server.set_write_timeout(seconds, micros);
  server.set_keep_alive_timeout(std::max<time_t>(1, seconds));
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_pre_routing_handler(
      [&service](const httplib::Request& req, httplib::Response& res) { return service.admit(req, res); });
  server.set_expect_100_continue_handler([&service](const httplib::Request& req, httplib::Response& res) {
    if (service.admit(req, res) != httplib::Server::HandlerResponse::Handled) return 100;
    // The library writes this answer without its length, which leaves the
    // client waiting for the connection to close.
    res.set_header("Content-Length", std::to_string(res.body.size()));
    return res.status;
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [&service](const httplib::Request& req, httplib::Response& res) { return service.error(req, res); }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    answer(errorReply(500, "i/o", "the request failed inside the server"), res);
  });
  server.set_logger([&service](const httplib::Request& req, const httplib::Response& res) { service.log(req, res); });
  const std::string any = ".*";
  auto plain = [&service](const httplib::Request& req, httplib::Response& res) { service.serve(req, res, nullptr); };
  auto withBody = [&service](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { service.serve(req, res, &reader); };
  server.Get(any, plain);
  server.Post(any, withBody);
  server.Put(any, withBody);
  server.Patch(any, withBody);
  server.Delete(any, withBody);
}

// Waits for SIGTERM or SIGINT (blocked in every thread) on a thread of its
// own and stops the server at the first; later ones are noted and change
// nothing (the running requests still finish).
class SignalWatch {
public:
  SignalWatch(httplib::Server& server, RequestHandler& handler, WorkerPool& workers) {
    thread_ = std::thread([this, &server, &handler, &workers]() {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
      const timespec tick{0, 100 * 1000 * 1000};
      bool stopping = false;
      while (!done_) {
        const int signal = ::sigtimedwait(&set, nullptr, &tick);
        if (signal != SIGTERM && signal != SIGINT) continue;
        const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
        if (stopping) {
          logNote(name + ": already stopping");
          continue;
        }
        stopping = true;
        logNote(name + ": stopping; the running requests finish, waiting ones are refused");
        handler.setStopping();
        workers.close();
        server.stop();
      }
    });
  }
  ~SignalWatch() {
    done_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int runServer(const ServeSettings& settings, std::string& error) {
  HandlerSettings handlerSettings;
  handlerSettings.maxBody = settings.maxBody;
  handlerSettings.maxPixels = settings.maxPixels;
  if (!settings.tokenFile.empty() && !readTokenFile(settings.tokenFile, handlerSettings.token, error)) return 2;
  if (handlerSettings.token.empty() && !isLoopbackHost(settings.host)) {
    error = "refusing to listen on " + settings.host +
            ", which is not a loopback address, without --token-file (a bearer token every request must present)";
    return 2;
  }

  // Every thread made from here on inherits the blocked signals; the watch
  // takes them. They stay blocked after the return, so that one more coming
  // while the process ends cannot kill it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Request bodies and decoded images are large and short-lived, and the
  // connection threads many: with a fixed threshold they are mapped and
  // given back each time, instead of staying behind as free memory in the
  // allocator's arena of every thread that once read one.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // The address first: when it cannot be had, no database is created. Until
  // the catalogue is ready, connections wait in the listening backlog.
  std::unique_ptr<httplib::Server> server(new httplib::Server());
  // The library's own options would share the port with any other process of
  // this user that binds it too (SO_REUSEPORT), each taking some of the
  // connections: a second server on the port must fail instead. Its listening
  // backlog (5) would also make a burst of new connections wait a second or
  // more for the handshake: the listening socket gets the system's.
  int listening = -1;
  server->set_socket_options([&listening](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = sock;
  });
  int port = settings.port;
  if (port == 0)
    port = server->bind_to_any_port(settings.host);
  else if (!server->bind_to_port(settings.host, port))
    port = -1;
  if (port <= 0) {
    error = "cannot listen on " + settings.host + ":" + std::to_string(settings.port) +
            " (the address is taken or not this machine's)";
    return 2;
  }
  if (listening >= 0) ::listen(listening, SOMAXCONN);

  const size_t workers = workerCount(settings);
  CatalogueSettings catalogueSettings;
  catalogueSettings.busyTimeout = std::chrono::seconds(10);
  catalogueSettings.extractionThreads = extractionThreadsPerWorker(settings);
  catalogueSettings.onWait = []() { logNote("a change waits for another process that is changing the database"); };
  const auto openStart = Clock::now();
  CatalogueResult<std::unique_ptr<Catalogue>> opened = Catalogue::open(settings.database, true, catalogueSettings);
  if (!opened.ok()) {
    error = opened.error.message;
    return 2;
  }
  std::unique_ptr<Catalogue> catalogue = std::move(opened.value);
  // The knowledge base and its index, loaded before the first request.
  CatalogueResult<std::vector<ImageMatches>> warm = catalogue->find(ImageSupply());
  CatalogueResult<CatalogueListing> listing = catalogue->list();
  if (!warm.ok() || !listing.ok()) {
    error = (!warm.ok() ? warm.error : listing.error).message;
    return 2;
  }
  size_t keypoints = 0;
  for (const ObjectSummary& o : listing.value.objects) keypoints += o.keypoints;
  char loaded[160];
  std::snprintf(loaded, sizeof loaded, "%zu objects (%zu keypoints) ready in %.2f s", listing.value.objects.size(),
                keypoints, std::chrono::duration<double>(Clock::now() - openStart).count());

  WorkerPool pool(workers, settings.queue);
  ServerMetrics metrics;
  RequestHandler handler(*catalogue, pool, metrics, handlerSettings);
  Service service{settings, handler, metrics};
  configure(*server, service, settings, workers);
  const bool v6 = settings.host.find(':') != std::string::npos;
  logNote(std::string(loaded) + "; listening on http://" + (v6 ? "[" : "") + settings.host + (v6 ? "]" : "") + ":" +
          std::to_string(port) + " with " + std::to_string(workers) + " workers of " +
          std::to_string(catalogueSettings.extractionThreads) + " extraction thread" +
          (catalogueSettings.extractionThreads == 1 ? "" : "s") + (handlerSettings.token.empty() ? "" : ", token required"));

  {
    SignalWatch watch(*server, handler, pool);
    server->listen_after_bind();
    // The library has shut its task queue down: every connection ended,
    // or the shutdown timeout ran out.
  }
  server.reset();
  catalogue.reset();
  logNote("stopped; the database is closed");
  return 0;
}

}  // namespace tavorin_server
