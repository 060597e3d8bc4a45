#ifndef TAVORIN_EXTRACTION_SIFT_THREADS_H
#define TAVORIN_EXTRACTION_SIFT_THREADS_H

// The extraction threads: a pool of workers made once and given row blocks,
// so that a row loop costs a wake-up instead of thread creations. Internal
// (not installed).
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "extraction/sift-settings.h"

namespace SiftEngine {
namespace Detail {

// Runs the blocks of one loop at a time on its workers and on the calling
// thread. One caller at a time: a pool belongs to one extraction (an engine
// or an extractor); distinct pools are independent. A loop started from
// inside a block of the same pool runs on the calling thread alone.
class ThreadPool {
public:
  // Starts one thread for workers (made by spawn from the function it must
  // run). A thread that cannot be made is not an error: the pool then has
  // the workers made so far (size() tells), and the loops run on them.
  typedef std::function<std::thread(std::function<void()>)> Spawn;
  explicit ThreadPool(int threads, const Spawn& spawn = Spawn());
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Threads that run blocks: the workers and the caller.
  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs task(b) for b in [0, blocks), each block once, spread over the
  // workers and the caller; returns when all have ended. An exception of a
  // block does not stop the others; the first in block order is rethrown
  // after all have ended.
  void run(int blocks, const std::function<void(int)>& task);

private:
  void work();
  // Claims and runs blocks of the current loop until none is left.
  void runBlocks(std::unique_lock<std::mutex>& hold);

  std::vector<std::thread> workers_;
  std::mutex lock_;
  std::condition_variable wake_;  // a loop started, or the pool stops
  std::condition_variable ended_;  // the last block of a loop ended
  const std::function<void(int)>* task_ = nullptr;
  int blocks_ = 0;
  int next_ = 0;     // next block to claim
  int running_ = 0;  // blocks claimed and not yet ended
  unsigned long loop_ = 0;
  bool stop_ = false;
  std::vector<std::exception_ptr> errors_;
};

// Runs body(first, end) over blocks covering [0, rows): blocksPerThread
// blocks per thread of pool, each of at least minRows rows, or the whole
// range on the caller's thread (pool null or of one thread, or few rows).
// The threads claim blocks as they become free, so several blocks a thread
// keep them busy when one is held up. Exceptions as ThreadPool::run.
void forEachRowBlock(ThreadPool* pool, int rows, const std::function<void(int, int)>& body,
                     int minRows = Settings::minRowsPerThread, int blocksPerThread = 1);

// The calling thread's own pool of getExtractionThreads() threads, made when
// first needed and again when the count changes; null when the count is 1
// (or the thread is ending). For engines without a pool of their own.
ThreadPool* threadDefaultPool();

}  // namespace Detail
}  // namespace SiftEngine

#endif
