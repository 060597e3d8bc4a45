// The engine's kept sample buffers: per-extractor and per-thread pools, and
// the process-wide default of their size.
#include "extraction/sift-buffers.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <new>

#include "extraction/sift-settings.h"

namespace SiftEngine {
namespace Detail {

namespace {

// Lends out sample arrays and keeps returned ones for a later request of exactly the same length.
// take passes ownership to the caller and give passes it back, to be kept or freed by the byte
// limit. A negative limit stands for the process-wide default held here, which is atomic because
// pools read it under their own locks, not a common one. kept_ and keptBytes_ change together
// under the pool's lock.
std::atomic<int64_t> defaultSpareBytes(Settings::defaultSpareBytes);

int64_t bytesOf(int64_t samples) { return samples * static_cast<int64_t>(sizeof(pixel_t)); }

}  // namespace

pixel_t* newSamples(int64_t n) {
  const int64_t most = static_cast<int64_t>(
      std::min<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max(), std::numeric_limits<size_t>::max()) /
      sizeof(pixel_t));
  if (n < 0 || n > most) throw std::bad_alloc();
  return new pixel_t[static_cast<size_t>(n < 1 ? 1 : n)];  // an empty image still gets its (unused) buffer
}

BufferPool::BufferPool(int64_t limitBytes) : limit_(limitBytes) {}

BufferPool::~BufferPool() { release(); }

// Takes no lock itself: give, setLimit and limit call it while holding lock_, which is not
// recursive.
int64_t BufferPool::limitNow() const { return limit_ >= 0 ? limit_ : getSpareBufferBytes(); }

pixel_t* BufferPool::take(int64_t n) {
  std::vector<std::pair<pixel_t*, int64_t>> stale;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].second != n) continue;
      pixel_t* buffer = kept_[i].first;
      keptBytes_ -= bytesOf(n);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      return buffer;
    }
    // A miss empties the pool: with two buffers of 100 samples kept, take(50) frees both. They are
    // swapped out here so that the freeing happens after the lock is released, yet before the new
    // allocation, which keeps peak memory down.
    stale.swap(kept_);
    keptBytes_ = 0;
  }
  for (const auto& b : stale) delete[] b.first;
  return newSamples(n);
}

void BufferPool::give(pixel_t* buffer, int64_t n) noexcept {
  if (!buffer) return;
  bool kept = false;
  try {
    std::lock_guard<std::mutex> hold(lock_);
    // With a limit of 1000 bytes and 800 kept, a buffer of 200 bytes stays and a larger one is
    // freed. Empty buffers are refused because they would count as 0 bytes while still occupying
    // one sample.
    if (n >= 1 && keptBytes_ + bytesOf(n) <= limitNow()) {
      // Comes before the count is raised: if it throws, keptBytes_ is still right and the buffer
      // is freed below.
      kept_.emplace_back(buffer, n);
      keptBytes_ += bytesOf(n);
      kept = true;
    }
  } catch (...) {
    // No room for the bookkeeping: the buffer is freed instead.
  }
  if (!kept) delete[] buffer;
}

void BufferPool::setLimit(int64_t limitBytes) {
  std::vector<std::pair<pixel_t*, int64_t>> excess;
  {
    std::lock_guard<std::mutex> hold(lock_);
    limit_ = limitBytes;
    const int64_t most = limitNow();
    // Drops the most recently returned buffers first, until the rest fit.
    while (!kept_.empty() && keptBytes_ > most) {
      excess.push_back(kept_.back());
      keptBytes_ -= bytesOf(kept_.back().second);
      kept_.pop_back();
    }
  }
  for (const auto& b : excess) delete[] b.first;
}

int64_t BufferPool::limit() const {
  std::lock_guard<std::mutex> hold(lock_);
  return limitNow();
}

int64_t BufferPool::keptBytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return keptBytes_;
}

void BufferPool::release() {
  std::vector<std::pair<pixel_t*, int64_t>> all;
  {
    std::lock_guard<std::mutex> hold(lock_);
    all.swap(kept_);
    keptBytes_ = 0;
  }
  for (const auto& b : all) delete[] b.first;
}

namespace {

// Trivially destructible, so it can still be read while the thread's other
// objects are being destroyed.
thread_local bool threadEnding = false;

struct ThreadPoolHolder {
  BufferPool* pool = nullptr;
  ~ThreadPoolHolder() {
    // Set before the pool is deleted, so from here on threadBufferPool returns null instead of
    // touching this holder.
    threadEnding = true;
    delete pool;
    pool = nullptr;
  }
};
thread_local ThreadPoolHolder threadPool;

}  // namespace

BufferPool* threadBufferPool() {
  if (threadEnding) return nullptr;
  ThreadPoolHolder& holder = threadPool;
  if (!holder.pool) holder.pool = new BufferPool();
  return holder.pool;
}

}  // namespace Detail

// Pools that follow the default are not trimmed here; they meet the new value at their next give.
void setSpareBufferBytes(int64_t bytes) { Detail::defaultSpareBytes = bytes < 0 ? 0 : bytes; }
int64_t getSpareBufferBytes() { return Detail::defaultSpareBytes; }

}  // namespace SiftEngine
