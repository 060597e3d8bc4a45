#ifndef TAVORIN_TESTS_KNOWLEDGE_KBTEST_UTIL_H
#define TAVORIN_TESTS_KNOWLEDGE_KBTEST_UTIL_H

// Helpers shared by the learning, unlearning and knowledge-base file tests.

#include <cmath>
#include <cstdio>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knowledge/KnowledgeBase.h"
#include "util/testutil.h"

namespace kbtest {

// n random keypoints on a grid, image and model frames equal.
inline std::vector<keypoint*> makeKeypoints(int n, double x0 = 0.0) {
  std::vector<keypoint*> keys;
  for (int i = 0; i < n; ++i)
    keys.push_back(testutil::randomKeypoint(x0 + 10.0 * (i % 7), 5.0 * (i / 7), 1.0 + 0.1 * i,
                                            0.05 * i));
  return keys;
}

// Copies of keys (same descriptors and frames) with fresh IDs, as the
// keypoints of a second photograph of the same scene would be.
inline std::vector<keypoint*> copiesOf(const std::vector<keypoint*>& keys) {
  std::vector<keypoint*> out;
  for (keypoint* k : keys) {
    keypoint* c = new keypoint();
    c->imageX = c->modelX = k->imageX;
    c->imageY = c->modelY = k->imageY;
    c->imageScale = c->modelScale = k->imageScale;
    c->imageOrientation = c->modelOrientation = k->imageOrientation;
    c->desc = k->desc;
    out.push_back(c);
  }
  return out;
}

// Copies of keys as a photograph under a known similarity would give them:
// position s*R(angle)*p + (tx, ty), scale times s, orientation plus angle.
inline std::vector<keypoint*> transformedCopies(const std::vector<keypoint*>& keys, double s,
                                                double angle, double tx, double ty) {
  std::vector<keypoint*> out = copiesOf(keys);
  const double c = std::cos(angle), sn = std::sin(angle);
  for (keypoint* k : out) {
    const double x = k->imageX, y = k->imageY;
    k->imageX = k->modelX = s * (c * x - sn * y) + tx;
    k->imageY = k->modelY = s * (sn * x + c * y) + ty;
    k->imageScale = k->modelScale = s * k->imageScale;
    double o = k->imageOrientation + angle;
    if (o > 3.141592653589793) o -= 6.283185307179586;
    k->imageOrientation = k->modelOrientation = o;
  }
  return out;
}

// n keypoints spread over a 300 x 200 image, as extraction would give them.
inline std::vector<keypoint*> scatteredKeypoints(int n) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<keypoint*> keys;
  for (int i = 0; i < n; ++i) {
    const double x = 300 * u(testutil::rng()), y = 200 * u(testutil::rng());
    const double scale = 1 + 3 * u(testutil::rng()), o = 6 * u(testutil::rng()) - 3;
    keys.push_back(testutil::randomKeypoint(x, y, scale, o));
  }
  return keys;
}

// One accepted candidate of a recognition, by value.
struct Found {
  int object;
  int model;
  double error;
  double probability;
  double transform[4];
  std::vector<int> storedIDs;  // the inlier pairs' stored keypoints
};

// The same candidates in the same order, with the same inliers; values agree
// to what a file with 8 decimals keeps.
inline ::testing::AssertionResult sameResults(const std::vector<Found>& a,
                                              const std::vector<Found>& b) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << a.size() << " candidates against " << b.size();
  auto close = [](double x, double y) { return std::fabs(x - y) <= 1e-6 * (1 + std::fabs(x)); };
  for (size_t i = 0; i < a.size(); ++i) {
    const Found& x = a[i];
    const Found& y = b[i];
    bool same = x.object == y.object && x.model == y.model && x.storedIDs == y.storedIDs &&
                close(x.error, y.error) && close(x.probability, y.probability);
    for (int j = 0; j < 4; ++j) same = same && close(x.transform[j], y.transform[j]);
    if (!same)
      return ::testing::AssertionFailure()
             << "candidate " << i << ": object " << x.object << "/" << y.object << ", model "
             << x.model << "/" << y.model << ", error " << x.error << "/" << y.error
             << ", inliers " << x.storedIDs.size() << "/" << y.storedIDs.size();
  }
  return ::testing::AssertionSuccess();
}

// Adds Gaussian noise to every descriptor value, as a second photograph would.
inline void perturbDescriptors(std::vector<keypoint*>& keys, double sigma) {
  std::normal_distribution<double> n(0.0, sigma);
  for (keypoint* k : keys)
    for (double& v : k->desc) v += n(testutil::rng());
}

// Recognises copies of the given keypoints: keypoint matching without
// restriction, then model matching. The copies are deleted afterwards.
inline std::vector<Found> recognise(KnowledgeBase& kb, const std::vector<keypoint*>& source) {
  std::vector<keypoint*> queries = copiesOf(source);
  MatchTable stored = kb.makeMatchTable();
  MatchTable test = kb.makeMatchTable();
  kb.keypointMatching(&queries, stored, test, false, -1);
  std::vector<KnowledgeBase::modelMatchingInfo*> results;
  kb.modelMatching(static_cast<int>(queries.size()), stored, test, results);
  std::vector<Found> found;
  for (KnowledgeBase::modelMatchingInfo* r : results) {
    Found f;
    f.object = r->model->parentObject->getID();
    f.model = r->model->getID();
    f.error = r->error;
    f.probability = r->probability;
    for (int i = 0; i < 4; ++i) f.transform[i] = (*r->transform)(i + 1, 1);
    for (keypointPair* p : *r->pairs) f.storedIDs.push_back(p->getKey2()->getID());
    found.push_back(f);
    delete r;
  }
  testutil::deleteAll(queries);
  return found;
}

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeWhole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A scratch file in a fresh temporary directory, removed with it.
class ScratchFile {
public:
  ScratchFile() : dir_(testutil::makeTempDir()), path_(dir_ + "/kb.txt") {}
  ~ScratchFile() {
    std::remove(path_.c_str());
    std::remove(dir_.c_str());
  }
  const std::string& path() const { return path_; }

private:
  std::string dir_;
  std::string path_;
};

// The section as the database file writes it: fixed, 8 decimals, point shown.
inline std::string saveText(KnowledgeBase& kb) {
  ScratchFile f;
  {
    std::ofstream out(f.path());
    out.precision(8);
    out.setf(std::ios::fixed | std::ios::showpoint);
    kb.saveToFile(out);
  }
  return readWhole(f.path());
}

inline bool readText(KnowledgeBase& kb, const std::string& text) {
  ScratchFile f;
  writeWhole(f.path(), text);
  std::ifstream in(f.path());
  return kb.readFromFile(in);
}

// A 4x1 column (a, b, tx, ty) mapping a model's frame to an image.
inline NEWMAT::Matrix column(double a, double b, double tx, double ty) {
  NEWMAT::Matrix m(4, 1);
  m(1, 1) = a;
  m(2, 1) = b;
  m(3, 1) = tx;
  m(4, 1) = ty;
  return m;
}

}  // namespace kbtest

#endif
