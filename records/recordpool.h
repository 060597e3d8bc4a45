#ifndef TAVORIN_RECORDS_RECORDPOOL_H
#define TAVORIN_RECORDS_RECORDPOOL_H

// Blocks of one size for the records that come by the million (keypoints,
// keygroups), cut from slabs that the pool keeps for the life of the
// process: a record then costs its own size, with no allocator header or
// rounding (16 bytes of a keypoint's 272, of a keygroup's 80). Not installed.

#include <cstddef>
#include <mutex>
#include <vector>

// Sanitizer builds give every record a heap block of its own, so that their
// checks (use after free, leaks, overruns) see each record.
#if defined(__SANITIZE_ADDRESS__)
#define TAVORIN_POOLED_RECORDS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVORIN_POOLED_RECORDS 0
#endif
#endif
#ifndef TAVORIN_POOLED_RECORDS
#define TAVORIN_POOLED_RECORDS 1
#endif

// Blocks of blockBytes (a multiple of the records' alignment). A block given
// back is taken again before a fresh one; slabs are never returned to the
// system, so a process that once held a million records keeps their room
// for the next million. Safe on any number of threads: each thread takes
// blocks from a list and a slab of its own without a lock, and moves kBatch
// of them at a time to or from the pool's list under the pool's lock (all it
// holds when it ends).
class RecordPool {
public:
  // `thread` (0 or 1) picks the thread's own blocks that this pool keeps.
  RecordPool(std::size_t blockBytes, int thread);
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // std::bad_alloc when no slab can be had.
  void* take();
  void give(void* block) noexcept;
  // The slabs' bytes as the allocator counts them, free blocks included.
  std::size_t heldBytes() const;

  static const int kBatch = 32;
  struct FreeBlock {
    FreeBlock* next;
  };
  // A thread's own blocks: a list of free ones and the part of a slab it has
  // not cut yet.
  struct Own {
    RecordPool* pool = nullptr;
    FreeBlock* head = nullptr;
    int count = 0;
    char* fresh = nullptr;
    char* freshEnd = nullptr;
  };
  // Every block of `own` back on the pool's list, for a thread that ends.
  void giveAll(Own& own) noexcept;

private:
  void* takeShared(Own& own);
  void drain(Own& own, int n) noexcept;

  const std::size_t blockBytes_;
  const int thread_;
  mutable std::mutex lock_;
  FreeBlock* free_ = nullptr;
  std::vector<void*> slabs_;
};

// The pools of the two records (made on first use, never destroyed: records
// may outlive every static object).
RecordPool& keypointPool();
RecordPool& keygroupPool();

#endif
