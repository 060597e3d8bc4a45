#ifndef TAVORIN_SERVER_WORKERS_H
#define TAVORIN_SERVER_WORKERS_H

// The workers: a fixed set of threads that do the requests' work (decoding,
// extraction, recognition, learning), at most `queue` requests waiting for
// one, and any beyond that turned away at once, so that the wait of a queued
// request stays bounded and a burst is answered "busy" rather than piling
// up. The work runs on these threads and not on the connections' own, so
// that the memory it leaves in the allocator's per-thread arenas is that of
// a few threads, however many connections come and go. Reading a request's
// body happens before: a slow client holds its connection, never a worker.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavorin_server {

class WorkerPool {
public:
  enum Admission { done, queueFull, closing };

  WorkerPool(size_t workers, size_t queue);
  // Closes and waits for the running jobs.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on a worker, in the order jobs came, and waits for it:
  // `done` when it ran (what it threw is thrown again here); `queueFull` or
  // `closing` when it did not run.
  Admission run(const std::function<void()>& job);
  // From now on every waiting and later job is told `closing`; the running
  // ones finish.
  void close();

  size_t workers() const { return threads_.size(); }
  size_t queue() const { return queue_; }
  size_t busy();
  size_t waiting();

private:
  struct Job {
    const std::function<void()>* work;
    std::exception_ptr thrown;
    bool finished = false;
    bool cancelled = false;
  };
  void serve();

  const size_t queue_;
  std::vector<std::thread> threads_;
  std::deque<Job*> waiting_;
  size_t busy_ = 0;
  bool closed_ = false;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
};

}  // namespace tavorin_server

#endif
