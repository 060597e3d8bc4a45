// The pool of record blocks (see recordpool.h), the pools of keypoints and
// keygroups, and the two records' allocation through them.

#include "records/recordpool.h"

#include <new>

#include "records/footprint.h"
#include "records/keygroup.h"
#include "records/keypoint.h"

namespace {

// Slab size: large enough that its own header is nothing, small enough to
// come from the allocator's heap rather than a mapping of its own.
const std::size_t kSlabBytes = std::size_t(64) << 10;

// A thread's own blocks of each pool, given back to it when the thread ends
// (the pools are never destroyed). Records made or deleted after that (by
// the destructors of static objects, at the process's end) go through the
// pool's list under its lock.
thread_local bool threadEnded = false;
struct ThreadBlocks {
  RecordPool::Own own[2];
  ~ThreadBlocks() {
    threadEnded = true;
    for (RecordPool::Own& o : own)
      if (o.pool) o.pool->giveAll(o);
  }
};
thread_local ThreadBlocks threadBlocks;

}  // namespace

RecordPool::RecordPool(std::size_t blockBytes, int thread)
    : blockBytes_(blockBytes < sizeof(FreeBlock) ? sizeof(FreeBlock) : blockBytes), thread_(thread) {}

// Up to kBatch blocks of the pool's list onto the thread's; without any, a
// slab of the thread's own, made outside the lock (so that no thread waits
// on another's first touch of fresh pages).
void* RecordPool::takeShared(Own& own) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (int n = 0; n < kBatch && free_; ++n) {
      FreeBlock* b = free_;
      free_ = b->next;
      b->next = own.head;
      own.head = b;
      ++own.count;
    }
    if (own.head) {
      FreeBlock* b = own.head;
      own.head = b->next;
      --own.count;
      return b;
    }
  }
  char* slab = static_cast<char*>(::operator new(kSlabBytes));
  try {
    std::lock_guard<std::mutex> hold(lock_);
    slabs_.push_back(slab);
  } catch (...) {
    ::operator delete(slab);
    throw;
  }
  own.fresh = slab + blockBytes_;
  own.freshEnd = slab + kSlabBytes / blockBytes_ * blockBytes_;
  return slab;
}

void RecordPool::drain(Own& own, int n) noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  for (; n > 0 && own.head; --n) {
    FreeBlock* b = own.head;
    own.head = b->next;
    --own.count;
    b->next = free_;
    free_ = b;
  }
}

void RecordPool::giveAll(Own& own) noexcept {
  drain(own, own.count);
  std::lock_guard<std::mutex> hold(lock_);
  for (; own.fresh != own.freshEnd; own.fresh += blockBytes_) {
    FreeBlock* b = reinterpret_cast<FreeBlock*>(own.fresh);
    b->next = free_;
    free_ = b;
  }
}

void* RecordPool::take() {
  if (threadEnded) {
    Own one;
    void* block = takeShared(one);
    giveAll(one);  // the rest of a slab it had to make
    return block;
  }
  Own& own = threadBlocks.own[thread_];
  own.pool = this;
  if (own.head) {
    FreeBlock* b = own.head;
    own.head = b->next;
    --own.count;
    return b;
  }
  if (own.fresh != own.freshEnd) {
    void* block = own.fresh;
    own.fresh += blockBytes_;
    return block;
  }
  return takeShared(own);
}

void RecordPool::give(void* block) noexcept {
  if (!block) return;
  FreeBlock* b = static_cast<FreeBlock*>(block);
  if (threadEnded) {
    std::lock_guard<std::mutex> hold(lock_);
    b->next = free_;
    free_ = b;
    return;
  }
  Own& own = threadBlocks.own[thread_];
  own.pool = this;
  b->next = own.head;
  own.head = b;
  if (++own.count > 2 * kBatch) drain(own, kBatch);
}

std::size_t RecordPool::heldBytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::size_t bytes = heapBytes(slabs_);
  for (void* slab : slabs_) bytes += heapBlockBytes(slab);
  return bytes;
}

RecordPool& keypointPool() {
  static RecordPool* const pool = new RecordPool(sizeof(keypoint), 0);
  return *pool;
}

RecordPool& keygroupPool() {
  static RecordPool* const pool = new RecordPool(sizeof(keygroup), 1);
  return *pool;
}

bool recordsArePooled() { return TAVORIN_POOLED_RECORDS != 0; }
std::size_t pooledKeypointBytes() { return recordsArePooled() ? keypointPool().heldBytes() : 0; }
std::size_t pooledKeygroupBytes() { return recordsArePooled() ? keygroupPool().heldBytes() : 0; }

// A class derived from a record (the library makes none) is not of the
// pool's size: it gets a heap block of its own.
namespace {

void* newRecord(std::size_t size, std::size_t recordSize, RecordPool& (*pool)()) {
  if (!TAVORIN_POOLED_RECORDS || size != recordSize) return ::operator new(size);
  return pool().take();
}

void deleteRecord(void* p, std::size_t size, std::size_t recordSize, RecordPool& (*pool)()) noexcept {
  if (!TAVORIN_POOLED_RECORDS || size != recordSize) return ::operator delete(p);
  pool().give(p);
}

}  // namespace

void* keypoint::operator new(std::size_t size) { return newRecord(size, sizeof(keypoint), keypointPool); }
void keypoint::operator delete(void* p, std::size_t size) noexcept {
  deleteRecord(p, size, sizeof(keypoint), keypointPool);
}
void* keygroup::operator new(std::size_t size) { return newRecord(size, sizeof(keygroup), keygroupPool); }
void keygroup::operator delete(void* p, std::size_t size) noexcept {
  deleteRecord(p, size, sizeof(keygroup), keygroupPool);
}
