#include "util/testutil.h"

#include <cstdlib>
#include <stdexcept>

namespace testutil {

std::mt19937& rng() {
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

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavorin-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return std::string(buf.data());
}

}  // namespace testutil
