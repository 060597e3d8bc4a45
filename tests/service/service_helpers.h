#ifndef TAVORIN_TESTS_SERVICE_HELPERS_H
#define TAVORIN_TESTS_SERVICE_HELPERS_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/ImageBuffer.h"
#include "image/PGMImg.h"
#include "service/SiftMatch.h"
#include "service/SiftTavorin.h"
#include "util/testutil.h"

namespace servicetest {

// The five object images, trained in this order as objects 0 to 4.
inline const std::vector<std::string>& objectFiles() {
  static const std::vector<std::string> files = {"coffee.pgm", "cat.pgm", "astronaut.pgm",
                                                 "rocket.pgm", "camera.pgm"};
  return files;
}

// A similarity from an object image's frame into a test image.
struct Pose {
  double scale = 1;
  double orientation = 0;
  double columnTranslation = 0;
  double rowTranslation = 0;
};

// scene-truth.tsv: object file name -> pose in scene.pgm.
inline std::vector<std::pair<std::string, Pose>> sceneTruth() {
  std::vector<std::pair<std::string, Pose>> truth;
  std::ifstream in(testutil::samplePath("scene-truth.tsv"));
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    Pose p;
    if (fields >> name >> p.scale >> p.orientation >> p.columnTranslation >> p.rowTranslation)
      truth.push_back({name, p});
  }
  return truth;
}

inline int objectIndex(const std::string& file) {
  const std::vector<std::string>& files = objectFiles();
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i] == file) return static_cast<int>(i);
  return -1;
}

// Trains every object image as a new object, named after its file.
inline void trainFiveObjects(SiftTavorin& service) {
  for (size_t i = 0; i < objectFiles().size(); ++i) {
    unsigned imageID = 999;
    const int id = service.train_addNewObject(testutil::samplePath(objectFiles()[i]), imageID);
    ASSERT_EQ(static_cast<int>(i), id);
    ASSERT_EQ(i, imageID);
    ASSERT_TRUE(service.setObjectName(id, objectFiles()[i]));
  }
}

// Reads a sample into a malloc'ed buffer (freed with free).
inline ImageBuffer readSample(const std::string& name) {
  PGMImg image;
  EXPECT_TRUE(image.fromFile(testutil::samplePath(name)));
  ImageBuffer buffer;
  convertPGMImgToImageBuffer(image, buffer);
  return buffer;
}

inline ImageBuffer toBuffer(PGMImg& image) {
  ImageBuffer buffer;
  convertPGMImgToImageBuffer(image, buffer);
  return buffer;
}

inline void deleteMatches(std::vector<SiftMatch*>& matches) {
  for (SiftMatch* m : matches) delete m;
  matches.clear();
}

inline double angleDifference(double a, double b) {
  double d = std::fmod(a - b, 2 * M_PI);
  if (d > M_PI) d -= 2 * M_PI;
  if (d <= -M_PI) d += 2 * M_PI;
  return d;
}

// The pose tolerances of a recognition: 2% in scale, 2 degrees, 3 pixels.
inline void expectPose(const SiftMatch& m, const Pose& truth, const std::string& what) {
  EXPECT_NEAR(m.scale / truth.scale, 1.0, 0.02) << what;
  EXPECT_LE(std::fabs(angleDifference(m.orientation, truth.orientation)), 2 * M_PI / 180) << what;
  EXPECT_NEAR(m.columnTranslation, truth.columnTranslation, 3.0) << what;
  EXPECT_NEAR(m.rowTranslation, truth.rowTranslation, 3.0) << what;
}

// The set of distinct object IDs among the matches, in order of first report.
inline std::vector<int> reportedObjects(const std::vector<SiftMatch*>& matches) {
  std::vector<int> ids;
  for (SiftMatch* m : matches)
    if (std::find(ids.begin(), ids.end(), m->objectID) == ids.end()) ids.push_back(m->objectID);
  return ids;
}

// The best (first) match of an object, or null.
inline const SiftMatch* bestOf(const std::vector<SiftMatch*>& matches, int objectID) {
  for (SiftMatch* m : matches)
    if (m->objectID == objectID) return m;
  return nullptr;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace servicetest

#endif
