#ifndef TAVORIN_CATALOGUE_STATELOCK_H
#define TAVORIN_CATALOGUE_STATELOCK_H

// The lock of a catalogue's loaded knowledge base: shared by recognitions,
// exclusive for the changes and loads that alter it. A waiting writer goes
// before readers that come after it: with readers first (the default of
// std::shared_mutex here), a change waited for as long as recognitions on
// many threads kept overlapping, 20 s under 16 clients of the server.
// Not recursive: a thread that holds it shared must not ask for it again.

#include <pthread.h>

class StateLock {
public:
  StateLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~StateLock() { pthread_rwlock_destroy(&lock_); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
  pthread_rwlock_t lock_;
};

#endif
