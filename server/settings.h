#ifndef TAVORIN_SERVER_SETTINGS_H
#define TAVORIN_SERVER_SETTINGS_H

// What `tavorin serve` is told on its command line, the parsing of its
// values, and the rule that keeps it safe by default: it listens on the
// loopback interface unless told otherwise, and anywhere else only with a
// bearer token.

#include <cstddef>
#include <string>

namespace tavorin_server {

struct ServeSettings {
  std::string database = "tavorin.db";
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port (the one taken is printed)
  // Requests doing their work at once; 0 for one per core. Each
  // extraction then runs on cores / workers threads (at least one), so that
  // busy workers never ask for more threads than the machine has.
  size_t workers = 0;
  size_t queue = 64;                      // requests that may wait for a worker
  size_t maxBody = size_t(64) << 20;      // bytes
  long long maxPixels = 50000000;         // an image declaring more is refused before decoding
  std::string tokenFile;                  // empty: no token
  double readTimeout = 30.0;              // seconds for a request to arrive whole
  double shutdownTimeout = 30.0;          // seconds running requests get after a signal
};

// "HOST:PORT", "[IPV6]:PORT" or ":PORT" (loopback). False with `error`.
bool parseListen(const std::string& text, std::string& host, int& port, std::string& error);
// A byte count with an optional binary suffix (k, M, G; any case, "MB" too).
bool parseByteSize(const std::string& text, size_t& bytes, std::string& error);

// Whether every address the host names is a loopback address (127.0.0.0/8,
// ::1). An unknown host is not.
bool isLoopbackHost(const std::string& host);

// The workers when settings.workers is 0, and each extraction's threads.
size_t workerCount(const ServeSettings& settings);
int extractionThreadsPerWorker(const ServeSettings& settings);

}  // namespace tavorin_server

#endif
