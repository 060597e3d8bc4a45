#include <algorithm>
#include <atomic>
#include <cassert>
#include <thread>
#include <vector>

#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// One pass of the separable Gaussian: rows in, columns out, so that the second
// pass again reads contiguous rows. Samples beyond either end of a row take the
// end sample's value. Taps are summed in increasing order.
//
// Each row is first copied with W end samples repeated on both sides, so no
// tap needs clamping; then the taps run in the outer loop and the outputs in
// the inner one. Every output still adds its products tap by tap in
// increasing order, so the sums are the same to the bit, and the inner loop
// vectorises across outputs.
void econvolve(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter_pt, int W) {
  assert(W >= 0);
  // Rows go in blocks, so that the transposed writes fill whole runs of each
  // output column instead of one sample per cache line.
  const int block = 8;
  forEachRowBlock(height, [&](int first, int end) {
    std::vector<pixel_t> padded(static_cast<size_t>(width) + 2 * static_cast<size_t>(W));
    std::vector<float_t> acc(static_cast<size_t>(width) * block);
    for (int j0 = first; j0 < end; j0 += block) {
      const int rows = std::min(block, end - j0);
      for (int b = 0; b < rows; ++b) {
        const pixel_t* row = src + static_cast<long>(j0 + b) * width;
        std::fill(padded.begin(), padded.begin() + W, row[0]);
        std::copy(row, row + width, padded.begin() + W);
        std::fill(padded.begin() + W + width, padded.end(), row[width - 1]);
        float_t* __restrict a = acc.data() + static_cast<size_t>(b) * width;
        std::fill(a, a + width, float_t(0));
        for (int t = 0; t <= 2 * W; ++t) {
          const pixel_t g = filter_pt[t];
          const pixel_t* __restrict x = padded.data() + t;
          for (int i = 0; i < width; ++i) a[i] += g * x[i];
        }
      }
      for (int i = 0; i < width; ++i) {
        pixel_t* out = dst + static_cast<long>(i) * height + j0;
        for (int b = 0; b < rows; ++b) out[b] = acc[static_cast<size_t>(b) * width + i];
      }
    }
  });
}

namespace {
std::atomic<int> extractionThreads(1);
}  // namespace

void forEachRowBlock(int rows, const std::function<void(int, int)>& body) {
  const int threads = std::min(getExtractionThreads(), rows / 16);  // small images stay whole
  if (threads <= 1) {
    body(0, rows);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (int t = 1; t < threads; ++t) {
    const int first = static_cast<int>(static_cast<long>(rows) * t / threads);
    const int end = static_cast<int>(static_cast<long>(rows) * (t + 1) / threads);
    workers.emplace_back(body, first, end);
  }
  body(0, static_cast<int>(static_cast<long>(rows) / threads));
  for (std::thread& w : workers) w.join();
}

}  // namespace Detail

void setExtractionThreads(int count) { Detail::extractionThreads = count < 1 ? 1 : count; }
int getExtractionThreads() { return Detail::extractionThreads; }

}  // namespace SiftEngine
