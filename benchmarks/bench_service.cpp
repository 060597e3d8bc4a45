// The recognition service on the sample photographs: training per image,
// recognition of the scene split into extraction and matching, and database
// save and load with and without images.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench.h"
#include "image/PGMImg.h"
#include "service/SiftTavorin.h"

namespace {

// The order matters: the training loop uses one index for these names, the images read from them
// and the service's image database.
const char* const kObjects[] = {"coffee.pgm", "cat.pgm", "astronaut.pgm", "rocket.pgm", "camera.pgm"};

// The caller takes over the pixels of the returned buffer and releases them with std::free, as the
// end of the section does.
ImageBuffer readSample(const std::string& name) {
  PGMImg image;
  image.fromFile(bench::samplePath(name));
  ImageBuffer buffer;
  convertPGMImgToImageBuffer(image, buffer);
  return buffer;
}

// Returns the size in bytes, or -1 if the file cannot be opened.
long fileBytes(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n;
}

}  // namespace

// Splits the time of a match into its two stages by calling them directly on the knowledge base,
// keeping the best of the rounds for each. It works on copies, so the caller's keypoints stay as
// they were and every round starts from the same state.
void bench::matchingSplit(KnowledgeBase& kb, const std::vector<keypoint*>& testKeypoints, int rounds,
                   double* keypointMatching, double* modelMatching) {
  *keypointMatching = *modelMatching = 1e30;
  for (int r = 0; r < rounds; ++r) {
    std::vector<keypoint*> keys;
    for (keypoint* k : testKeypoints) {
      keypoint* copy = new keypoint(*k);
      // The keypoints may already carry the results of an earlier match, which the copy would
      // inherit; these are cleared so that only position and descriptor data go into the new
      // round.
      copy->transformMatches.clear();
      copy->transformErrors.clear();
      copy->matchedBy.clear();
      copy->matchedKeypoint = nullptr;
      keys.push_back(copy);
    }
    // Sized before the clock starts, so the cost of making the tables is in neither figure. Model
    // matching below reads what keypoint matching puts into them.
    MatchTable stored = kb.makeMatchTable(), test = kb.makeMatchTable();
    std::vector<KnowledgeBase::modelMatchingInfo*> results;
    const double t0 = bench::now();
    kb.keypointMatching(&keys, stored, test, false, -1);
    const double t1 = bench::now();
    kb.modelMatching(static_cast<int>(keys.size()), stored, test, results);
    const double t2 = bench::now();
    *keypointMatching = std::min(*keypointMatching, t1 - t0);
    *modelMatching = std::min(*modelMatching, t2 - t1);
    for (KnowledgeBase::modelMatchingInfo* m : results) delete m;
    for (keypoint* k : keys) delete k;
  }
}

// Runs one recognition in the service's own two steps and times each. Earlier test state is
// cleared first, outside the clock. The new keypoints stay in service.testImage afterwards, and
// the caller deletes the returned matches.
std::vector<SiftMatch*> bench::recognise(SiftTavorin& service, const ImageBuffer& image,
                                         double* extraction, double* matching) {
  service.clearTestState();
  const double t0 = bench::now();
  service.detectKeypoints(image, service.testImage.keypoints, service.testImage.gaussianSpace);
  const double t1 = bench::now();
  std::vector<SiftMatch*> matches;
  service.findInImage(service.testImage.keypoints, matches, false, -1);
  *extraction = t1 - t0;
  *matching = bench::now() - t1;
  return matches;
}

TAVORIN_BENCH(service) {
  bench::QuietStdout quiet;  // the service's progress text would bury the figures
  SiftTavorin service;
  std::vector<ImageBuffer> images;
  for (const char* name : kObjects) images.push_back(readSample(name));
  double trainTotal = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const double t0 = bench::now();
    service.train_addNewObject(images[i]);
    const double t = bench::now() - t0;
    trainTotal += t;
    // Reading entry i relies on each training call adding one image to the database, in order.
    std::printf("service: train %-14s %4d x %-4d %6zu keypoints  %8.1f ms\n", kObjects[i],
                 images[i].width, images[i].height, service.imageDatabase[i]->keypoints.size(), t * 1e3);
  }
  std::printf("service: training, mean per image        %8.1f ms\n",
               trainTotal / images.size() * 1e3);
  // Training leaves the index stale; the first search would build it.
  const double built = bench::now();
  service.knowledgeBase.ensureIndex();
  std::printf("service: index built once after training %8.1f ms\n", (bench::now() - built) * 1e3);

  ImageBuffer scene = readSample("scene.pgm");
  const int rounds = bench::quick() ? 1 : 3;
  // Extraction and matching keep separate minima, which may come from different rounds.
  double extraction = 1e30, matching = 1e30;
  size_t found = 0, testKeypoints = 0;
  for (int r = 0; r < rounds; ++r) {
    double extracted, matched;
    std::vector<SiftMatch*> matches = bench::recognise(service, scene, &extracted, &matched);
    extraction = std::min(extraction, extracted);
    matching = std::min(matching, matched);
    found = matches.size();
    testKeypoints = service.testImage.keypoints.size();
    // Only the matches are released here; the test keypoints remain in the service because the
    // split below still needs them.
    for (SiftMatch* m : matches) delete m;
  }
  std::printf("service: recognise scene.pgm %d x %d, %zu keypoints, %zu matches\n",
               scene.width, scene.height, testKeypoints, found);
  std::printf("service:   extraction %8.1f ms   matching %8.1f ms   (best of %d)\n",
               extraction * 1e3, matching * 1e3, rounds);
  double keypointMatching, modelMatching;
  // Uses the keypoints left by the last recognition, so it must run before the test state is
  // cleared again. Its figures come from further runs without the table setup, so they need not
  // add up to the matching time printed above.
  bench::matchingSplit(service.knowledgeBase, service.testImage.keypoints, rounds, &keypointMatching,
                &modelMatching);
  std::printf("service:   of the matching: keypoint matching %8.1f ms   model matching %8.1f ms\n",
               keypointMatching * 1e3, modelMatching * 1e3);

  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char dir[] = "/tmp/tavorin-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  for (bool withImages : {true, false}) {
    const std::string file = std::string(dir) + (withImages ? "/with-images.db" : "/without-images.db");
    const double t0 = bench::now();
    service.saveToFile(file.c_str(), withImages);
    const double t1 = bench::now();
    // A new service for each file, so the load starts from an empty one and not from the trained
    // state.
    SiftTavorin loaded;
    loaded.loadFile(file.c_str());
    const double t2 = bench::now();
    std::printf("service: database %-15s %9.1f MB   save %8.1f ms   load %8.1f ms\n",
                 withImages ? "with images" : "without images", fileBytes(file) / 1e6,
                 (t1 - t0) * 1e3, (t2 - t1) * 1e3);
    // Removed after its size has been printed, and before rmdir, which needs the directory empty.
    std::remove(file.c_str());
  }
  rmdir(dir);
  for (ImageBuffer& b : images) std::free(b.pixels);
  std::free(scene.pixels);
}
