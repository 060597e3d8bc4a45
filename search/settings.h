// Every tuning constant and limit of the k-d tree, with its unit and the stage
// it acts in. None of them changes an answer: trees and search results are
// the same bit for bit whatever they are set to, within the bounds noted.
// (The search's leaf budget and neighbour count are the caller's: the
// knowledge base passes its own.)
#ifndef TAVORIN_SEARCH_SETTINGS_H
#define TAVORIN_SEARCH_SETTINGS_H

#include <cstddef>

#include "records/settings.h"

namespace kdtree {

// Values per descriptor that the 8-bit search rows and the distance kernels
// are made for: the records' length, which keypoint::sqDist compares.
const int kDescriptorLength = static_cast<int>(RecordSettings::kDescriptorLength);

// Bytes per cache line: the stride of every prefetch.
const int kCacheLine = 64;

// Build over doubles: keypoints ahead of the current one whose descriptors
// the mean and variance passes ask for (they lie scattered on the heap).
const int kPrefetchAhead = 8;

// 8-bit build: at most this many keypoints take it (more build over the
// doubles). A bound of its proof, which needs n <= 2^24 so that n * sum(x^2)
// and every exact variance numerator fit 63 bits; do not raise it.
const size_t kMaxByteRows = size_t(1) << 24;

// 8-bit build: nodes of fewer rows keep their per-index sums in 32 bits, the
// others in 64. A bound, 65535 * 255^2 < 2^32; do not raise it.
const int kNarrowLimit = 1 << 16;

// 8-bit build: nodes of fewer rows find their median by insertion sort of
// the axis' values, larger ones by a histogram of 256 counts.
const int kSortedMedianRows = 32;

// 8-bit build: rows ahead of the current one that the histogram pass asks for.
const int kHistogramPrefetchRows = 32;

// Build on several threads: a subtree's children are built as subtrees of
// their own (on whichever thread is free) while it holds at least this many
// entries, or its tree's entries / (kSubtreesPerThread * threads) if more;
// smaller ones are built whole by one thread.
const int kMinSpawnRows = 256;
const int kSubtreesPerThread = 8;

// Build on several threads: passes over the input (8-bit copies, the root's
// sums) are split into chunks of at least this many keypoints.
const size_t kMinChunkItems = 1024;

// Search: leaves whose distances are computed together, side by side, before
// any of them is filed into the best n.
const int kBatchLeaves = 4;

}  // namespace kdtree

#endif
