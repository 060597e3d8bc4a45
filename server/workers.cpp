// The workers (see workers.h).

#include "workers.h"

namespace tavorin_server {

WorkerPool::WorkerPool(size_t workers, size_t queue) : queue_(queue) {
  if (workers < 1) workers = 1;
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this]() { serve(); });
}

WorkerPool::~WorkerPool() {
  close();
  for (std::thread& t : threads_) t.join();
}

WorkerPool::Admission WorkerPool::run(const std::function<void()>& work) {
  Job job;
  job.work = &work;
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return closing;
  // Jobs beyond the idle workers wait; at most queue_ of them.
  const size_t idle = threads_.size() - busy_;
  // A job handed to an idle worker stays in waiting_ until that worker wakes, so idle workers add
  // to the limit. With 4 workers, 3 busy and queue_ 2, a job is refused once 3 are waiting.
  if (waiting_.size() >= idle + queue_) return queueFull;
  waiting_.push_back(&job);
  work_.notify_one();
  // The job lives on this stack frame and the queue holds only its address, so the caller must not
  // leave before a worker has finished it or close() has dropped it. All callers share finished_,
  // hence the check of the job's own flags.
  finished_.wait(lock, [&job]() { return job.finished || job.cancelled; });
  if (job.cancelled) return closing;
  lock.unlock();
  if (job.thrown) std::rethrow_exception(job.thrown);
  return done;
}

void WorkerPool::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this]() { return closed_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // closed
    Job* job = waiting_.front();
    waiting_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      (*job->work)();
    } catch (...) {
      job->thrown = std::current_exception();
    }
    lock.lock();
    --busy_;
    // Set under the lock and last: once the lock is released the caller may return, and the job is
    // gone with its frame.
    job->finished = true;
    finished_.notify_all();
  }
}

void WorkerPool::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (Job* job : waiting_) job->cancelled = true;
    waiting_.clear();
  }
  work_.notify_all();
  finished_.notify_all();
}

size_t WorkerPool::busy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

size_t WorkerPool::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

}  // namespace tavorin_server
