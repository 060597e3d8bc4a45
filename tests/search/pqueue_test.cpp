// The priority queue: the greatest first whatever the order of pushes and
// pops, search entries smallest bound first, and its demonstration.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "search/KDTree.h"
#include "search/PQueue.h"
#include "util/testutil.h"

TEST(PQueue, PopsTheGreatestFirstWhateverThePushOrder) {
  testutil::seed(9);
  for (int size : {1, 2, 3, 10, 257}) {
    PQueue<myLong> queue;
    std::vector<long> pushed;
    // Only 21 distinct values exist, so the run of 257 pushes must repeat some. Equal values
    // cannot be told apart here, so their relative order is left unchecked.
    std::uniform_int_distribution<long> value(0, 20);  // plenty of ties
    for (int i = 0; i < size; ++i) {
      pushed.push_back(value(testutil::rng()));
      queue.push(myLong(pushed.back()));
    }
    std::sort(pushed.begin(), pushed.end(), std::greater<long>());
    std::vector<long> popped;
    while (!queue.empty()) popped.push_back(queue.pop().value);
    EXPECT_EQ(popped, pushed) << "size " << size;
  }
}

TEST(PQueue, InterleavedPushAndPopKeepTheHeapOrder) {
  PQueue<myLong> queue;
  for (long v : {5, 1, 9}) queue.push(myLong(v));
  EXPECT_EQ(queue.pop().value, 9);
  // The 9 is gone, leaving 5 and 1. Pushing 7 and 0 after a pop puts one new value above and one
  // below what remains, so the rest must come out as 7, 5, 1, 0.
  queue.push(myLong(7));
  queue.push(myLong(0));
  EXPECT_EQ(queue.size(), 4);
  std::vector<long> rest;
  while (!queue.empty()) rest.push_back(queue.pop().value);
  EXPECT_EQ(rest, (std::vector<long>{7, 5, 1, 0}));
}

// The queue hands out its greatest element first, so these entries must compare in reverse, a
// smaller sqDist ranking as greater. Changing that comparison would turn the order round.
TEST(PQueue, SearchEntriesComeOutSmallestBoundFirst) {
  PQueue<nodeSqDistPair> queue;
  for (double d : {4.0, 0.5, 9.0, 0.0, 2.0}) {
    nodeSqDistPair e;
    e.sqDist = d;
    queue.push(e);
  }
  std::vector<double> order;
  while (!queue.empty()) order.push_back(queue.pop().sqDist);
  EXPECT_EQ(order, (std::vector<double>{0.0, 0.5, 2.0, 4.0, 9.0}));
}

TEST(MyLong, DefaultsToMinusOneAndOrdersByValue) {
  EXPECT_EQ(myLong().value, -1);
  EXPECT_TRUE(myLong(2) < myLong(3));
  // Equal values must not count as less in either direction, as a strict ordering requires.
  EXPECT_FALSE(myLong(3) < myLong(3));
}

TEST(PQueue, ExamplePrintsPushesThenPopsLargestFirst) {
  testing::internal::CaptureStdout();
  PQueueExample();
  const std::string out = testing::internal::GetCapturedStdout();
  // The first newline divides the output: pushed values stand before it and popped values after
  // it, so the pushes must stay on one line.
  const size_t firstLine = out.find('\n');
  ASSERT_NE(firstLine, std::string::npos);
  std::istringstream pushedText(out.substr(0, firstLine)), poppedText(out.substr(firstLine + 1));
  std::vector<long> pushed, popped;
  for (long v; pushedText >> v;) pushed.push_back(v);
  for (long v; poppedText >> v;) popped.push_back(v);
  ASSERT_EQ(pushed.size(), 150u);
  for (long v : pushed) EXPECT_TRUE(v >= 0 && v < 150);
  // Values may repeat among the 150, so the expected pops come from sorting what was printed, not
  // from a fixed list.
  std::sort(pushed.begin(), pushed.end(), std::greater<long>());
  EXPECT_EQ(popped, pushed);
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}
