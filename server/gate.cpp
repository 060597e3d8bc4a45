// The workers' gate (see gate.h).

#include "gate.h"

namespace tavorin_server {

WorkGate::WorkGate(size_t workers, size_t queue) : workers_(workers < 1 ? 1 : workers), queue_(queue) {}

// Waiters are served in the order they came (tickets), so that no request
// waits behind later ones.
WorkGate::Admission WorkGate::enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return closing;
  if (busy_ < workers_ && waiting_ == 0) {
    ++busy_;
    return granted;
  }
  if (waiting_ >= queue_) return queueFull;
  ++waiting_;
  const unsigned long long ticket = nextTicket_++;
  turn_.wait(lock, [&]() { return closed_ || (busy_ < workers_ && ticket == serving_); });
  --waiting_;
  if (closed_) return closing;
  ++serving_;
  ++busy_;
  lock.unlock();
  turn_.notify_all();  // the next ticket may fit too
  return granted;
}

void WorkGate::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
  }
  turn_.notify_all();
}

void WorkGate::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  turn_.notify_all();
}

size_t WorkGate::busy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

size_t WorkGate::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

}  // namespace tavorin_server
