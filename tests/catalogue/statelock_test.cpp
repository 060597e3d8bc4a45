// The lock of a catalogue's loaded knowledge base: readers share it, and a
// writer that waits for them holds back the readers that come after it, so
// that a change is not starved by recognitions that keep overlapping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "catalogue/statelock.h"

TEST(StateLock, ReadersShareItAndAWaitingWriterGoesBeforeLaterReaders) {
  StateLock lock;
  lock.lock_shared();
  ASSERT_TRUE(lock.try_lock_shared()) << "readers share it";
  lock.unlock_shared();
  EXPECT_FALSE(lock.try_lock()) << "a writer waits for the reader";

  std::atomic<bool> written(false);
  std::thread writer([&]() {
    lock.lock();
    written = true;
    lock.unlock();
  });
  // Once the writer waits, a new reader is refused, though a reader holds
  // the lock (with readers first it would be let in, again and again).
  bool heldBack = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!heldBack && std::chrono::steady_clock::now() < until) {
    if (lock.try_lock_shared()) {
      lock.unlock_shared();
      std::this_thread::yield();
    } else {
      heldBack = true;
    }
  }
  EXPECT_TRUE(heldBack);
  EXPECT_FALSE(written);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}
