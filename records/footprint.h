#ifndef TAVORIN_RECORDS_FOOTPRINT_H
#define TAVORIN_RECORDS_FOOTPRINT_H

// The bytes that heap blocks take as the allocator counts them (the block
// with its header and rounding), for the memory reports of the records, the
// index and the stores that hold them.

#include <malloc.h>

#include <cstddef>
#include <string>
#include <vector>

// A block that new or malloc returned; 0 for null. Never a pointer into a
// block or to anything not from the heap (a pooled record, see below).
inline std::size_t heapBlockBytes(const void* block) {
  return block ? malloc_usable_size(const_cast<void*>(block)) + sizeof(std::size_t) : 0;
}

// The block of a vector's elements (its whole capacity); 0 when it has none.
template <class T>
std::size_t heapBytes(const std::vector<T>& v) {
  return v.capacity() ? heapBlockBytes(v.data()) : 0;
}

// Keypoint and keygroup records share the slabs of pools: their bytes are the
// pools' (free blocks included), not blocks of their own. Where records are
// not pooled (sanitizer builds) the pools hold nothing and each record is a
// heap block that heapBlockBytes counts.
bool recordsArePooled();
std::size_t pooledKeypointBytes();
std::size_t pooledKeygroupBytes();

// The block of a string's characters; 0 while they fit in the string itself.
inline std::size_t heapBytes(const std::string& s) {
  const char* p = s.data();
  const char* self = reinterpret_cast<const char*>(&s);
  return p >= self && p < self + sizeof s ? 0 : heapBlockBytes(p);
}

#endif
