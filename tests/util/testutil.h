#ifndef TAVORIN_TESTS_TESTUTIL_H
#define TAVORIN_TESTS_TESTUTIL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "records/keypoint.h"

namespace testutil {

// The generator every test shares; reseed it in a test for reproducible data.
std::mt19937& rng();
void seed(unsigned value);

// A keypoint with 128 uniform descriptor values in [0, 1) and the given frame.
keypoint* randomKeypoint(double x = 0, double y = 0, double scale = 1, double orientation = 0);
std::vector<double> randomDescriptor();
void deleteAll(std::vector<keypoint*>& keypoints);

// The bit pattern of a double, for comparisons to the bit.
inline uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// 64-bit FNV-1a over the bytes fed to it: frozen outputs are kept as these.
class Fingerprint {
public:
  void add(const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
      value_ ^= p[i];
      value_ *= 1099511628211ull;
    }
  }
  void add(double v) { add(&v, sizeof v); }
  void add(int v) { add(&v, sizeof v); }
  template <typename T>
  void addValue(T v) {
    add(&v, sizeof v);
  }
  uint64_t value() const { return value_; }

private:
  uint64_t value_ = 14695981039346656037ull;
};

// Path of a file among the bundled sample images.
std::string samplePath(const std::string& name);
// Path of a file among the test fixtures (tests/fixtures).
std::string fixturePath(const std::string& name);

// 8-bit grey pixels, (x, y) at pixels[x + y * width], for composing scenes.
struct GreyPixels {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};
// A bundled sample image (empty when it cannot be read).
GreyPixels sampleImage(const std::string& name);
// A width x height image of one grey value.
GreyPixels flatImage(int width, int height, unsigned char value);
// Paints src into dst through the homography srcToDst (row-major, pixel
// centres at integer coordinates): every dst pixel whose preimage lies
// within src takes src's bilinear value there; the rest stay.
void warpInto(const GreyPixels& src, const double srcToDst[9], GreyPixels& dst);
// The 3 x 3 matrix of the similarity x' = s cos(a) x - s sin(a) y + tx, ...
void similarityMatrix(double scale, double angle, double tx, double ty, double out[9]);
// A fresh directory under the system's temporary folder, removed by the caller.
std::string makeTempDir();

}  // namespace testutil

#endif
