#ifndef TAVORIN_SERVER_GATE_H
#define TAVORIN_SERVER_GATE_H

// The workers: at most `workers` requests do their work (decoding,
// extraction, recognition, learning) at once, at most `queue` more wait for
// a turn, and any beyond that are turned away at once, so that the wait of
// a queued request stays bounded and a burst is answered "busy" rather than
// piling up. Reading a request's body happens before it asks for a turn: a
// slow client holds its connection, never a worker.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tavorin_server {

class WorkGate {
public:
  enum Admission { granted, queueFull, closing };

  WorkGate(size_t workers, size_t queue);

  // Waits for a turn; `granted` must be followed by leave().
  Admission enter();
  void leave();
  // From now on every waiting and later request is told `closing`; those
  // already at work finish.
  void close();

  size_t workers() const { return workers_; }
  size_t queue() const { return queue_; }
  size_t busy();
  size_t waiting();

private:
  const size_t workers_;
  const size_t queue_;
  size_t busy_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
  unsigned long long nextTicket_ = 0;
  unsigned long long serving_ = 0;
  std::mutex mutex_;
  std::condition_variable turn_;
};

// A turn at the gate for the scope that holds it.
class WorkTurn {
public:
  explicit WorkTurn(WorkGate& gate) : gate_(gate), admission_(gate.enter()) {}
  ~WorkTurn() {
    if (admission_ == WorkGate::granted) gate_.leave();
  }
  WorkTurn(const WorkTurn&) = delete;
  WorkTurn& operator=(const WorkTurn&) = delete;
  WorkGate::Admission admission() const { return admission_; }

private:
  WorkGate& gate_;
  WorkGate::Admission admission_;
};

}  // namespace tavorin_server

#endif
