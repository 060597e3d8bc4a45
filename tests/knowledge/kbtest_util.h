#ifndef TAVORIN_TESTS_KNOWLEDGE_KBTEST_UTIL_H
#define TAVORIN_TESTS_KNOWLEDGE_KBTEST_UTIL_H

// Helpers shared by the learning, unlearning and knowledge-base file tests.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
