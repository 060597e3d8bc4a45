#ifndef TAVORIN_KNOWLEDGE_HOUGHCOMMON_H
#define TAVORIN_KNOWLEDGE_HOUGHCOMMON_H

// Internal to the knowledge base (not installed): the small pieces that the
// Hough voting, cluster fitting and similarity fitting files share: rounding
// to single precision, bit patterns and their hashing, chains of entries by
// hash, and transform columns.

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <newmat/newmat.h>

#include "records/keypointpair.h"

namespace houghDetail {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rounded to single precision; beyond its range, infinite (a plain cast
// would be undefined there).
inline float single(double v) {
  if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

inline NEWMAT::Matrix zeroTransform() {
  NEWMAT::Matrix z(4, 1);
  z = 0.0;
  return z;
}

// The column (a, b, tx, ty).
inline NEWMAT::Matrix transformMatrix(const double x[4]) {
  NEWMAT::Matrix m(4, 1);
  for (int i = 0; i < 4; ++i) m.element(i, 0) = x[i];
  return m;
}

inline uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

inline uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The pairs that can be fitted: both keypoints present.
inline std::vector<keypointPair*> usablePairs(const std::vector<keypointPair*>& pairs) {
  std::vector<keypointPair*> out;
  out.reserve(pairs.size());
  for (keypointPair* p : pairs)
    if (p && p->key1 && p->key2) out.push_back(p);
  return out;
}

// Chains of entries by a 64-bit hash: open addressing on the hash's low
// bits (the hashes are mixed already), each slot holding the newest entry
// of its hash; the caller links each entry to the one before it.
class ChainIndex {
public:
  ChainIndex() { clear(); }
  void clear() {
    hashes_.assign(256, 0);
    heads_.assign(256, -1);
    used_ = 0;
  }
  // The newest entry with hash h, or -1.
  int head(uint64_t h) const {
    const size_t mask = heads_.size() - 1;
    for (size_t at = static_cast<size_t>(h) & mask; heads_[at] >= 0; at = (at + 1) & mask)
      if (hashes_[at] == h) return heads_[at];
    return -1;
  }
  // Makes entry (>= 0) the newest with hash h; gives the one it follows, or -1.
  int push(uint64_t h, int entry) {
    const size_t mask = heads_.size() - 1;
    size_t at = static_cast<size_t>(h) & mask;
    for (; heads_[at] >= 0; at = (at + 1) & mask)
      if (hashes_[at] == h) {
        const int before = heads_[at];
        heads_[at] = entry;
        return before;
      }
    hashes_[at] = h;
    heads_[at] = entry;
    if (++used_ * 2 > heads_.size()) grow();
    return -1;
  }

private:
  void grow() {
    std::vector<uint64_t> hashes(hashes_.size() * 2, 0);
    std::vector<int> heads(heads_.size() * 2, -1);
    const size_t mask = heads.size() - 1;
    for (size_t i = 0; i < heads_.size(); ++i) {
      if (heads_[i] < 0) continue;
      size_t at = static_cast<size_t>(hashes_[i]) & mask;
      while (heads[at] >= 0) at = (at + 1) & mask;
      hashes[at] = hashes_[i];
      heads[at] = heads_[i];
    }
    hashes_.swap(hashes);
    heads_.swap(heads);
  }

  std::vector<uint64_t> hashes_;
  std::vector<int> heads_;
  size_t used_;
};

}  // namespace houghDetail

#endif
