// The pools of keypoint and keygroup records: every record alive has a block
// of its own, blocks given back are taken again (on the thread that gave
// them or, once it ends, on any other), and the pools hold no more than the
// records need. Sanitizer builds give records heap blocks instead; there
// only the first holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "records/footprint.h"
#include "records/keygroup.h"
#include "records/keypoint.h"

namespace {

const size_t kSlab = size_t(64) << 10;

// Records made on several threads at once, each written whole, all alive
// together: no two share a byte.
template <class Record>
void expectDistinctBlocks(std::vector<Record*>& made, int threads, int each) {
  std::vector<std::vector<Record*>> parts(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        Record* r = new Record(t * each + i);
        parts[t].push_back(r);
      }
    });
  for (std::thread& w : workers) w.join();
  for (const std::vector<Record*>& p : parts) made.insert(made.end(), p.begin(), p.end());
  std::vector<uintptr_t> at;
  for (Record* r : made) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % alignof(Record), 0u);
    at.push_back(reinterpret_cast<uintptr_t>(r));
  }
  std::sort(at.begin(), at.end());
  for (size_t i = 1; i < at.size(); ++i) ASSERT_GE(at[i] - at[i - 1], sizeof(Record)) << i;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < each; ++i) EXPECT_EQ(parts[t][i]->id, t * each + i);
}

TEST(RecordPools, RecordsMadeOnManyThreadsHaveBlocksOfTheirOwn) {
  std::vector<keypoint*> keys;
  expectDistinctBlocks(keys, 4, 3000);
  std::vector<keygroup*> groups;
  expectDistinctBlocks(groups, 4, 3000);
  for (keypoint* k : keys) delete k;
  for (keygroup* g : groups) delete g;
}

// Keypoints made on threads that end and deleted elsewhere (as a catalogue
// load's decoding threads make them and the store deletes them): their
// blocks serve the next ones, so the pool does not grow with each round.
TEST(RecordPools, BlocksGivenBackServeTheNextRecords) {
  if (!recordsArePooled()) GTEST_SKIP() << "records are heap blocks in this build";
  const int kThreads = 4, kEach = 5000;
  size_t firstRound = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<keypoint*> keys;
    expectDistinctBlocks(keys, kThreads, kEach);
    const size_t held = pooledKeypointBytes();
    EXPECT_GE(held, keys.size() * sizeof(keypoint));
    if (round == 0) {
      firstRound = held;
    } else {
      EXPECT_EQ(held, firstRound) << "round " << round;
    }
    // Half go on this thread, half on threads of their own that then end.
    std::vector<std::thread> deleters;
    const size_t half = keys.size() / 2;
    for (size_t i = half; i < keys.size(); ++i) delete keys[i];
    for (int t = 0; t < kThreads; ++t)
      deleters.emplace_back([&, t] {
        for (size_t i = t; i < half; i += kThreads) delete keys[i];
      });
    for (std::thread& d : deleters) d.join();
  }
  // What a round needs, besides a slab per thread that was cut into only in part.
  EXPECT_LE(firstRound, kThreads * kEach * sizeof(keypoint) + (kThreads + 2) * (kSlab + 64));
}

TEST(RecordPools, PoolsHoldWhatTheRecordsNeed) {
  if (!recordsArePooled()) GTEST_SKIP() << "records are heap blocks in this build";
  const size_t before = pooledKeygroupBytes();
  std::vector<keygroup*> groups;
  for (int i = 0; i < 20000; ++i) groups.push_back(new keygroup(i));
  const size_t grown = pooledKeygroupBytes() - before;
  EXPECT_LE(grown, groups.size() * sizeof(keygroup) + kSlab + 64);
  for (keygroup* g : groups) delete g;
  for (int i = 0; i < 20000; ++i) groups[i] = new keygroup(i);
  EXPECT_EQ(pooledKeygroupBytes() - before, grown);
  for (keygroup* g : groups) delete g;
}

}  // namespace
