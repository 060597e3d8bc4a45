// The extraction threads: the worker pool, the row-block split and the
// process-wide default thread count.
#include "extraction/sift-threads.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "extraction/sift-settings.h"
#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

namespace {

std::atomic<int> defaultThreads(1);

// The pool whose block this thread is running, if any: a loop started from
// inside a block must not wait for the workers that are busy with its own loop.
thread_local const ThreadPool* runningPool = nullptr;

struct RunningMark {
  explicit RunningMark(const ThreadPool* pool) : previous(runningPool) { runningPool = pool; }
  ~RunningMark() { runningPool = previous; }
  const ThreadPool* previous;
};

}  // namespace

ThreadPool::ThreadPool(int threads, const Spawn& spawn) {
  const int wanted = std::max(threads, 1) - 1;
  try {
    // Room first: a thread made and then not stored would end the program.
    workers_.reserve(static_cast<size_t>(wanted));
    for (int i = 0; i < wanted; ++i) {
      std::function<void()> loop = [this] { work(); };
      workers_.push_back(spawn ? spawn(loop) : std::thread(loop));
    }
  } catch (...) {
    // Fewer workers (none at worst): the loops still run, on fewer threads.
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
}

void ThreadPool::runBlocks(std::unique_lock<std::mutex>& hold) {
  while (task_ && next_ < blocks_) {
    const int b = next_++;
    ++running_;
    const std::function<void(int)>& task = *task_;
    hold.unlock();
    std::exception_ptr error;
    try {
      RunningMark mark(this);
      task(b);
    } catch (...) {
      error = std::current_exception();
    }
    hold.lock();
    if (error) errors_[static_cast<size_t>(b)] = error;
    if (--running_ == 0 && next_ >= blocks_) ended_.notify_all();
  }
}

void ThreadPool::work() {
  std::unique_lock<std::mutex> hold(lock_);
  unsigned long seen = 0;
  for (;;) {
    wake_.wait(hold, [&] { return stop_ || (loop_ != seen && task_ && next_ < blocks_); });
    if (stop_) return;
    seen = loop_;
    runBlocks(hold);
  }
}

void ThreadPool::run(int blocks, const std::function<void(int)>& task) {
  if (blocks <= 0) return;
  if (workers_.empty() || blocks == 1 || runningPool == this) {
    for (int b = 0; b < blocks; ++b) task(b);
    return;
  }
  std::unique_lock<std::mutex> hold(lock_);
  errors_.assign(static_cast<size_t>(blocks), nullptr);
  task_ = &task;
  blocks_ = blocks;
  next_ = 0;
  running_ = 0;
  ++loop_;
  wake_.notify_all();
  runBlocks(hold);
  ended_.wait(hold, [&] { return next_ >= blocks_ && running_ == 0; });
  task_ = nullptr;
  std::vector<std::exception_ptr> errors;
  errors.swap(errors_);
  hold.unlock();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

void forEachRowBlock(ThreadPool* pool, int rows, const std::function<void(int, int)>& body, int minRows,
                     int blocksPerThread) {
  const int most = pool ? pool->size() * std::max(blocksPerThread, 1) : 1;
  const int blocks = pool && pool->size() > 1 ? std::min(most, rows / std::max(minRows, 1)) : 1;
  if (blocks <= 1) {
    body(0, rows);
    return;
  }
  pool->run(blocks, [&](int t) {
    const int first = static_cast<int>(static_cast<int64_t>(rows) * t / blocks);
    const int end = static_cast<int>(static_cast<int64_t>(rows) * (t + 1) / blocks);
    body(first, end);
  });
}

namespace {

// Trivially destructible, so it can still be read while the thread's other
// objects are being destroyed.
thread_local bool threadEnding = false;

struct DefaultPool {
  std::unique_ptr<ThreadPool> pool;
  int threads = 1;
  ~DefaultPool() { threadEnding = true; }
};
thread_local DefaultPool defaultPool;

}  // namespace

ThreadPool* threadDefaultPool() {
  if (threadEnding) return nullptr;
  const int threads = getExtractionThreads();
  if (threads <= 1) return nullptr;
  DefaultPool& d = defaultPool;
  if (!d.pool || d.threads != threads) {
    d.pool.reset();
    d.pool.reset(new ThreadPool(threads));
    d.threads = threads;
  }
  return d.pool.get();
}

void forEachRowBlock(int rows, const std::function<void(int, int)>& body) {
  forEachRowBlock(threadDefaultPool(), rows, body);
}

}  // namespace Detail

void setExtractionThreads(int count) { Detail::defaultThreads = count < 1 ? 1 : count; }
int getExtractionThreads() { return Detail::defaultThreads; }

}  // namespace SiftEngine
