// The extraction threads under faults: an exception in a worker's block comes
// back to the caller once every block has ended (the program goes on), a
// thread that cannot be made leaves a smaller pool that still covers every
// row, and a loop started inside a block does not wait for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "extraction/sift-internal.h"
#include "extraction/sift-kernels.h"
#include "extraction/sift-threads.h"
#include "extraction/sift.h"

namespace {

using SiftEngine::pixel_t;
namespace Detail = SiftEngine::Detail;

// Rows [0, rows) each visited exactly once.
void expectEveryRowOnce(const std::vector<int>& visits) {
  for (size_t r = 0; r < visits.size(); ++r) ASSERT_EQ(visits[r], 1) << "row " << r;
}

TEST(ExtractionThreads, AWorkersExceptionReachesTheCallerAfterEveryBlock) {
  Detail::ThreadPool pool(4);
  ASSERT_EQ(pool.size(), 4);
  for (int failing : {0, 2, 3}) {
    SCOPED_TRACE(failing);
    std::vector<int> visits(400, 0);
    std::atomic<int> ended(0);
    try {
      Detail::forEachRowBlock(&pool, 400, [&](int first, int end) {
        for (int r = first; r < end; ++r) ++visits[static_cast<size_t>(r)];
        ++ended;
        if (first == failing * 100) throw std::bad_alloc();
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(ended.load(), 4);
    expectEveryRowOnce(visits);
  }
  // Two blocks failing: the first in block order comes back.
  try {
    pool.run(4, [](int b) {
      if (b == 1) throw std::runtime_error("one");
      if (b == 3) throw std::runtime_error("three");
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "one");
  }
  // The pool is still whole.
  std::vector<int> visits(400, 0);
  Detail::forEachRowBlock(&pool, 400, [&](int first, int end) {
    for (int r = first; r < end; ++r) ++visits[static_cast<size_t>(r)];
  });
  expectEveryRowOnce(visits);
}

TEST(ExtractionThreads, ThreadsThatCannotBeMadeLeaveASmallerPool) {
  for (int made : {0, 1, 2}) {
    SCOPED_TRACE(made);
    int calls = 0;
    Detail::ThreadPool pool(4, [&](std::function<void()> f) {
      if (calls++ == made) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(f);
    });
    EXPECT_EQ(pool.size(), made + 1);
    std::vector<int> visits(640, 0);
    std::mutex lock;
    Detail::forEachRowBlock(&pool, 640, [&](int first, int end) {
      std::lock_guard<std::mutex> hold(lock);
      for (int r = first; r < end; ++r) ++visits[static_cast<size_t>(r)];
    });
    expectEveryRowOnce(visits);
  }
}

TEST(ExtractionThreads, ALoopInsideABlockRunsOnItsThread) {
  Detail::ThreadPool pool(3);
  std::atomic<int> inner(0);
  pool.run(3, [&](int) {
    Detail::forEachRowBlock(&pool, 100, [&](int first, int end) { inner += end - first; });
  });
  EXPECT_EQ(inner.load(), 300);
}

// Detection on three threads whose scan fails for one row block: the failure
// comes out of detectKeypoints on the caller's thread.
int failingScan(const pixel_t* const* rows, int w, SiftEngine::float_t threshold, int* columns) {
  static thread_local int calls = 0;
  if (++calls == 40) throw std::bad_alloc();
  return Detail::scanDogRowReference(rows, w, threshold, columns);
}

TEST(ExtractionThreads, AnAllocationFailureInDetectionsWorkersIsAnException) {
  const int w = 160, h = 120;
  std::vector<pixel_t> im(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) im[static_cast<size_t>(y) * w + x] = 0.5f + 0.4f * std::sin(x * 0.3f) * std::cos(y * 0.2f);
  Detail::Kernels failing = *Detail::fastKernels();
  failing.scanRow = failingScan;
  Detail::ThreadPool pool(3);
  SiftEngine::Sift sift(0.5f, 1.6f * std::pow(2.0f, 1.0f / 3), 3, 3, -1, -1, 4);
  sift.kernels = &failing;
  sift.threads = &pool;
  sift.process(im.data(), w, h);
  EXPECT_THROW(sift.detectKeypoints(0.0066f, 10), std::bad_alloc);
  sift.kernels = Detail::fastKernels();
  sift.detectKeypoints(0.0066f, 10);
  EXPECT_FALSE(sift.keypoints.empty());
}

}  // namespace
