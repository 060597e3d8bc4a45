#ifndef TAVORIN_EXTRACTION_SIFT_BUFFERS_H
#define TAVORIN_EXTRACTION_SIFT_BUFFERS_H

// The engine's sample buffers kept between extractions. Internal (not
// installed).
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// Buffers that engines give back when they are done, kept for the next
// engine that asks for the same sizes: writing into memory already mapped
// costs no page faults. Keeps at most its limit in bytes; a request for a
// size it does not hold frees everything it holds (an image of another size
// will not want those buffers either). Thread-safe: engines on several
// threads may share a pool, though each extractor has its own.
class BufferPool {
public:
  // limitBytes < 0: follow getSpareBufferBytes(), read at every give.
  explicit BufferPool(int64_t limitBytes = -1);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of n samples (n >= 0), uninitialised: a kept one of that size or
  // a new one. Throws std::bad_alloc when n samples cannot be had.
  pixel_t* take(int64_t n);
  // Takes back a buffer of n samples from take: kept while the kept bytes
  // stay within the limit, freed otherwise. Null is ignored. Never throws.
  void give(pixel_t* buffer, int64_t n) noexcept;
  // A new limit (negative: follow the default); frees what lies beyond it.
  void setLimit(int64_t limitBytes);
  int64_t limit() const;
  int64_t keptBytes() const;
  // Frees everything kept.
  void release();

private:
  int64_t limitNow() const;
  mutable std::mutex lock_;
  std::vector<std::pair<pixel_t*, int64_t>> kept_;
  int64_t keptBytes_ = 0;
  int64_t limit_;
};

// The calling thread's own pool (default limit), for engines without one; it
// frees what it keeps when the thread ends. Null while the thread is ending:
// engines destroyed then free their buffers themselves.
BufferPool* threadBufferPool();

// A new buffer of n samples (at least one), checked: std::bad_alloc when n is
// negative or n samples do not fit the address space.
pixel_t* newSamples(int64_t n);

}  // namespace Detail
}  // namespace SiftEngine

#endif
