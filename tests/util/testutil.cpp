/*
 * Builds data for tests: random descriptors and keypoints, small grey scenes, and paths of files
 * to read or write. The random values come from the one generator behind rng(), so what a test
 * gets depends on the seed and on how many draws came before. A scene can be composed by starting
 * from flatImage and painting sampleImage pixels into it with warpInto, whose matrix
 * similarityMatrix can fill. Keypoints are handed out as raw owning pointers, which deleteAll
 * frees.
 */
#include "util/testutil.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "image/PGMImg.h"

namespace testutil {

std::mt19937& rng() {
  // Built on the first call and kept for the whole run, so without a reseed the same sequence of
  // calls gets the same numbers in each run.
  static std::mt19937 generator(12345u);
  return generator;
}

void seed(unsigned value) { rng().seed(value); }

std::vector<double> randomDescriptor() {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> d(128);
  for (double& v : d) v = u(rng());
  return d;
}

// Sets the model frame equal to the image frame. The caller owns the result, and each call moves
// the shared generator on by one descriptor.
keypoint* randomKeypoint(double x, double y, double scale, double orientation) {
  keypoint* k = new keypoint();
  k->imageX = k->modelX = x;
  k->imageY = k->modelY = y;
  k->imageScale = k->modelScale = scale;
  k->imageOrientation = k->modelOrientation = orientation;
  k->desc = randomDescriptor();
  return k;
}

void deleteAll(std::vector<keypoint*>& keypoints) {
  for (keypoint* k : keypoints) delete k;
  keypoints.clear();
}

std::string samplePath(const std::string& name) { return std::string(TAVORIN_SAMPLES_DIR) + "/" + name; }

std::string fixturePath(const std::string& name) {
  return std::string(TAVORIN_FIXTURES_DIR) + "/" + name;
}

GreyPixels sampleImage(const std::string& name) {
  PGMImg image;
  GreyPixels out;
  if (!image.fromFile(samplePath(name)) || image.pixels == nullptr) return out;
  out.width = image.getWidth();
  out.height = image.getHeight();
  out.pixels.assign(image.pixels, image.pixels + static_cast<size_t>(out.width) * out.height);
  return out;
}

GreyPixels flatImage(int width, int height, unsigned char value) {
  GreyPixels out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<size_t>(width) * height, value);
  return out;
}

void warpInto(const GreyPixels& src, const double h[9], GreyPixels& dst) {
  // The inverse homography, by the adjugate (its scale does not matter).
  const double inv[9] = {h[4] * h[8] - h[5] * h[7], h[2] * h[7] - h[1] * h[8],
                         h[1] * h[5] - h[2] * h[4], h[5] * h[6] - h[3] * h[8],
                         h[0] * h[8] - h[2] * h[6], h[2] * h[3] - h[0] * h[5],
                         h[3] * h[7] - h[4] * h[6], h[1] * h[6] - h[0] * h[7],
                         h[0] * h[4] - h[1] * h[3]};
  for (int y = 0; y < dst.height; ++y) {
    for (int x = 0; x < dst.width; ++x) {
      const double w = inv[6] * x + inv[7] * y + inv[8];
      const double sx = (inv[0] * x + inv[1] * y + inv[2]) / w;
      const double sy = (inv[3] * x + inv[4] * y + inv[5]) / w;
      // Written as a negated test so that a NaN, which 0 / 0 gives when w is 0, is skipped too:
      // comparisons with NaN are false.
      if (!(sx >= 0 && sy >= 0 && sx <= src.width - 1 && sy <= src.height - 1)) continue;
      // Keeps the right neighbour inside src: with a width of 10 and sx = 9, x0 becomes 8 and fx
      // 1, so the last column counts in full. A one-pixel width gives x0 = x1 = 0.
      const int x0 = std::min(static_cast<int>(sx), src.width - 2 < 0 ? 0 : src.width - 2);
      const int y0 = std::min(static_cast<int>(sy), src.height - 2 < 0 ? 0 : src.height - 2);
      const int x1 = std::min(x0 + 1, src.width - 1), y1 = std::min(y0 + 1, src.height - 1);
      const double fx = sx - x0, fy = sy - y0;
      auto at = [&](int xx, int yy) { return src.pixels[static_cast<size_t>(yy) * src.width + xx]; };
      const double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
                       fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
      dst.pixels[static_cast<size_t>(y) * dst.width + x] = static_cast<unsigned char>(v + 0.5);
    }
  }
}

void similarityMatrix(double scale, double angle, double tx, double ty, double out[9]) {
  const double a = scale * std::cos(angle), b = scale * std::sin(angle);
  const double m[9] = {a, -b, tx, b, a, ty, 0, 0, 1};
  for (int i = 0; i < 9; ++i) out[i] = m[i];
}

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavorin-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return std::string(buf.data());
}

}  // namespace testutil
