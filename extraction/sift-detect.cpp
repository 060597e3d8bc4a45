// Keypoint detection: the scan for extrema of the difference of Gaussians,
// their refinement to sub-sample position and scale, and the record of a
// keypoint given from outside.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "extraction/sift-kernels.h"
#include "extraction/sift-settings.h"
#include "extraction/sift-threads.h"
#include "extraction/sift.h"

namespace SiftEngine {

namespace {

// Solves H b = -g by Gaussian elimination with partial pivoting; a pivot below
// the singular limit means a flat neighbourhood and gives b = 0.
void solveOffset(const float_t H[3][3], const float_t g[3], float_t b[3]) {
  float_t A[3][4];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) A[i][j] = H[i][j];
    A[i][3] = -g[i];
  }
  for (int j = 0; j < 3; ++j) {
    int maxi = j;
    float_t maxabs = std::fabs(A[j][j]);
    for (int i = j + 1; i < 3; ++i) {
      if (std::fabs(A[i][j]) > maxabs) {
        maxabs = std::fabs(A[i][j]);
        maxi = i;
      }
    }
    if (!(maxabs >= Settings::singularPivot)) {
      b[0] = b[1] = b[2] = 0;
      return;
    }
    if (maxi != j)
      for (int jj = 0; jj < 4; ++jj) std::swap(A[j][jj], A[maxi][jj]);
    const float_t pivot = A[j][j];
    for (int jj = j; jj < 4; ++jj) A[j][jj] /= pivot;
    for (int ii = j + 1; ii < 3; ++ii) {
      const float_t f = A[ii][j];
      for (int jj = j; jj < 4; ++jj) A[ii][jj] -= f * A[j][jj];
    }
  }
  b[2] = A[2][3];
  b[1] = A[1][3] - A[1][2] * b[2];
  b[0] = A[0][3] - A[0][1] * b[1] - A[0][2] * b[2];
}

// The keypoints one block of rows found: per scanned level, in scan order.
typedef std::vector<std::vector<Sift::Keypoint>> Found;

}  // namespace

void Sift::detectKeypoints(float_t threshold, float_t edgeThreshold) {
  keypoints.clear();
  for (int o = omin; o < omin + O; ++o) detectOctave(o, threshold, edgeThreshold);
}

void Sift::detectOctave(int o, float_t threshold, float_t edgeThreshold) {
  if (smax - smin - 2 > 0) detectLevels(o, smin + 1, smax - 2, threshold, edgeThreshold);
}

void Sift::detectLevels(int o, int sFirst, int sLast, float_t threshold, float_t edgeThreshold) {
  assert(smin + 1 <= sFirst && sLast <= smax - 2);
  const float_t candidateThreshold = Settings::candidateThresholdShare * threshold;
  const float_t edgeLimit = (edgeThreshold + 1) * (edgeThreshold + 1) / edgeThreshold;
  const int w = getOctaveWidth(o);
  const int h = getOctaveHeight(o);
  const int dogFirst = sFirst - 1;                         // DoG levels sFirst - 1 to sLast + 1
  const int dogLevels = sLast - sFirst + 3;
  const int scanLevels = std::max(0, sLast - sFirst + 1);
  // level[k] is Gaussian level dogFirst + k; DoG level t is level t + 1
  // minus level t, sample by sample, recomputed wherever it is read (the
  // same single subtraction every time) instead of being stored.
  std::vector<const pixel_t*> level(static_cast<size_t>(dogLevels + 1));
  for (int k = 0; k <= dogLevels; ++k) level[static_cast<size_t>(k)] = getLevel(o, dogFirst + k);

  // Refinement of the candidate (x, y) on scan level s; s stays fixed, x and
  // y may move. True, with kp filled, when it is kept. Reads the levels only,
  // so the blocks below refine their candidates at once.
  const float_t period = std::ldexp(1.0f, o);
  const auto refine = [&](int x, int y, int s, Keypoint& kp) {
    float_t v = 0, g[3] = {0, 0, 0}, H[3][3], b[3] = {0, 0, 0};
    for (int iter = 0;; ++iter) {
      const long at0 = static_cast<long>(y) * w + x;
      // D(x + dx, y + dy, s + ds)
      auto at = [&](int dx, int dy, int ds) {
        const long i = at0 + dx + static_cast<long>(dy) * w;
        const size_t k = static_cast<size_t>(s + ds - dogFirst);
        return level[k + 1][i] - level[k][i];
      };
      v = at(0, 0, 0);
      g[0] = 0.5f * (at(1, 0, 0) - at(-1, 0, 0));
      g[1] = 0.5f * (at(0, 1, 0) - at(0, -1, 0));
      g[2] = 0.5f * (at(0, 0, 1) - at(0, 0, -1));
      const float_t Dxx = at(1, 0, 0) + at(-1, 0, 0) - 2.0f * v;
      const float_t Dyy = at(0, 1, 0) + at(0, -1, 0) - 2.0f * v;
      const float_t Dss = at(0, 0, 1) + at(0, 0, -1) - 2.0f * v;
      const float_t Dxy = 0.25f * (at(1, 1, 0) + at(-1, -1, 0) - at(-1, 1, 0) - at(1, -1, 0));
      const float_t Dxs = 0.25f * (at(1, 0, 1) + at(-1, 0, -1) - at(-1, 0, 1) - at(1, 0, -1));
      const float_t Dys = 0.25f * (at(0, 1, 1) + at(0, -1, -1) - at(0, -1, 1) - at(0, 1, -1));
      H[0][0] = Dxx; H[0][1] = Dxy; H[0][2] = Dxs;
      H[1][0] = Dxy; H[1][1] = Dyy; H[1][2] = Dys;
      H[2][0] = Dxs; H[2][1] = Dys; H[2][2] = Dss;
      solveOffset(H, g, b);

      const float_t move = Settings::refineMoveOffset;
      int dx = 0, dy = 0;
      if (b[0] > move && x < w - 2) dx = 1;
      else if (b[0] < -move && x > 1) dx = -1;
      if (b[1] > move && y < h - 2) dy = 1;
      else if (b[1] < -move && y > 1) dy = -1;
      if (dx == 0 && dy == 0) break;
      if (iter == Settings::refineEvaluations - 1) break;  // last evaluation: stop where we are
      x += dx;
      y += dy;
    }

    const float_t val = v + 0.5f * (g[0] * b[0] + g[1] * b[1] + g[2] * b[2]);
    const float_t Dxx = H[0][0], Dyy = H[1][1], Dxy = H[0][1];
    const float_t score = (Dxx + Dyy) * (Dxx + Dyy) / (Dxx * Dyy - Dxy * Dxy);
    const float_t xn = x + b[0];
    const float_t yn = y + b[1];
    const float_t sn = s + b[2];
    const float_t limit = Settings::refineOffsetLimit;
    if (!(std::fabs(val) > threshold && score < edgeLimit && score >= 0 && std::fabs(b[0]) < limit &&
          std::fabs(b[1]) < limit && std::fabs(b[2]) < limit && xn >= 0 && xn <= w - 1 && yn >= 0 &&
          yn <= h - 1 && sn >= smin && sn <= smax))
      return false;
    kp.o = o;
    kp.ix = x;
    kp.iy = y;
    kp.is = s;
    kp.x = xn * period;
    kp.y = yn * period;
    kp.s = sn;
    kp.sigma = sigma0 * std::pow(2.0f, static_cast<float_t>(o) + kp.s / static_cast<float_t>(S));
    return true;
  };

  // The scan, row by row, on the DoG rows y - 1, y and y + 1 of the levels,
  // kept in a ring of three rows. Rows go in blocks (one per thread when
  // several run); each block makes the DoG rows its window reads, those of
  // its neighbours' edges too, so the blocks are independent, and refines the
  // candidates it finds. Keypoints come out level by level, then in the
  // row-by-row, column-by-column order of their candidates: the order of the
  // plain scan.
  std::mutex blockLock;
  std::vector<std::pair<int, Found>> blocks;  // first row, keypoints
  if (scanLevels > 0 && w >= 3 && h >= 3) {
    const auto scanBlock = [&](int first, int end) {
      const int yBegin = std::max(first, 1);
      const int yEnd = std::min(end, h - 1);
      if (yBegin >= yEnd) return;
      Found found(static_cast<size_t>(scanLevels));
      std::vector<int> columns(static_cast<size_t>(w));
      std::vector<pixel_t> ring(static_cast<size_t>(3) * dogLevels * w);
      auto dogRow = [&](int d, int y) { return ring.data() + (static_cast<long>(y % 3) * dogLevels + d) * w; };
      auto makeRow = [&](int y) {
        const long offset = static_cast<long>(y) * w;
        for (int d = 0; d < dogLevels; ++d) {
          const pixel_t* __restrict a = level[static_cast<size_t>(d + 1)] + offset;
          const pixel_t* __restrict b = level[static_cast<size_t>(d)] + offset;
          pixel_t* __restrict out = dogRow(d, y);
          for (int i = 0; i < w; ++i) out[i] = a[i] - b[i];
        }
      };
      makeRow(yBegin - 1);
      makeRow(yBegin);
      for (int y = yBegin; y < yEnd; ++y) {
        makeRow(y + 1);
        for (int s = sFirst; s <= sLast; ++s) {
          const pixel_t* rows[9];
          for (int k = -1; k <= 1; ++k)
            for (int j = -1; j <= 1; ++j) rows[3 * (k + 1) + (j + 1)] = dogRow(s + k - dogFirst, y + j);
          const int n = kernels->scanRow(rows, w, candidateThreshold, columns.data());
          std::vector<Keypoint>& list = found[static_cast<size_t>(s - sFirst)];
          for (int i = 0; i < n; ++i) {
            Keypoint kp = Keypoint();
            if (refine(columns[static_cast<size_t>(i)], y, s, kp)) list.push_back(kp);
          }
        }
      }
      std::lock_guard<std::mutex> hold(blockLock);
      blocks.emplace_back(first, std::move(found));
    };
    Detail::forEachRowBlock(threadPool(), h, scanBlock, Settings::minRowsPerThread, Settings::blocksPerThread);
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const std::pair<int, Found>& p, const std::pair<int, Found>& q) { return p.first < q.first; });
  for (int l = 0; l < scanLevels; ++l)
    for (const auto& block : blocks) {
      const std::vector<Keypoint>& list = block.second[static_cast<size_t>(l)];
      keypoints.insert(keypoints.end(), list.begin(), list.end());
    }
}

Sift::Keypoint Sift::getKeypoint(float_t x, float_t y, float_t sigma) const {
  const float_t t = std::log2(sigma / sigma0);
  const float_t of = std::floor(t - (smin + 0.5f) / static_cast<float_t>(S));
  const int omax = O >= 1 ? omin + O - 1 : omin;
  int o;
  if (!(of >= omin)) o = omin;  // also a NaN or -inf from a non-positive sigma
  else if (of > omax) o = omax;
  else o = static_cast<int>(of);
  const float_t s = S * (t - o);
  const float_t period = std::ldexp(1.0f, o);

  Keypoint kp;
  kp.o = o;
  kp.ix = Detail::truncToInt(x / period + 0.5f);
  kp.iy = Detail::truncToInt(y / period + 0.5f);
  int is = Detail::truncToInt(s + 0.5f);
  if (is < smin + 1) is = smin + 1;
  if (is > smax - 2) is = smax - 2;
  kp.is = is;
  kp.x = x;
  kp.y = y;
  kp.s = s;
  kp.sigma = sigma;
  return kp;
}

}  // namespace SiftEngine
