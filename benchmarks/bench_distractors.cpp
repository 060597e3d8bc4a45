// Recognition overhead of the scene against the five trained objects, and
// against the same store grown with synthetic distractor objects: how much the
// matching (index search plus model matching) costs next to the extraction,
// and how that cost grows with the store.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"
#include "image/PGMImg.h"
#include "image/SIFTImage.h"
#include "service/SiftTavorin.h"

namespace {

const char* const kObjects[] = {"coffee.pgm", "cat.pgm", "astronaut.pgm", "rocket.pgm", "camera.pgm"};
const int kDistractorKeypoints = 500;

// A descriptor shaped like an extracted one: mostly small values, a few
// large, unit length clipped at 0.2 and scaled to 512, integers in 0..255.
void randomDescriptor(std::mt19937& rng, std::vector<double>& desc) {
  std::exponential_distribution<double> draw(1.0);
  double v[128];
  double norm = 0;
  for (double& x : v) {
    x = draw(rng);
    x *= x;  // heavier tail: many near zero, a few dominant bins
    norm += x * x;
  }
  norm = std::sqrt(norm);
  double clipped = 0;
  for (double& x : v) {
    x = std::min(x / norm, 0.2);
    clipped += x * x;
  }
  clipped = std::sqrt(clipped);
  desc.resize(128);
  for (int i = 0; i < 128; ++i) desc[i] = std::min(255.0, std::floor(v[i] / clipped * 512.0));
}

// Appends count objects of one model each, one keygroup per keypoint, straight
// into the store's lists; the caller rebuilds the index once.
void addDistractors(KnowledgeBase& kb, int count, std::mt19937& rng) {
  std::uniform_real_distribution<double> x(0, 640), y(0, 480), scale(1.6, 20.0),
      angle(-M_PI, M_PI);
  for (int i = 0; i < count; ++i) {
    object* o = new object(kb.nextObjectID());
    kb.objects.push_back(o);
    model* m = new model(0);
    m->parentObject = o;
    m->imageCount = 1;
    o->models.push_back(m);
    kb.models.push_back(m);
    for (int j = 0; j < kDistractorKeypoints; ++j) {
      keypoint* k = new keypoint();
      k->imageX = k->modelX = x(rng);
      k->imageY = k->modelY = y(rng);
      k->imageScale = k->modelScale = scale(rng);
      k->imageOrientation = k->modelOrientation = angle(rng);
      k->modelImageIndex = 0;
      randomDescriptor(rng, k->desc);
      keygroup* g = new keygroup();
      g->parentModel = m;
      g->keypoints.push_back(k);
      k->group = g;
      m->keygroups.push_back(g);
      kb.keygroups.push_back(g);
      kb.keypoints.push_back(k);
    }
  }
  kb.maxModelCount = std::max(kb.maxModelCount, 1);
}

struct Figures {
  size_t stored = 0;
  double extraction = 0;
  double matching = 0;
  double keypointMatching = 0;  // index search, ratio test, propagation
  double modelMatching = 0;     // clustering, fitting, scoring
  std::vector<int> found;  // object IDs of the last recognition, best first
};

// Extraction and matching of each round timed apart, as the service runs them
// for a recognition: the keypoints go to the test image, then the service
// matches them (keypoint matching, model matching, the results). Timing the
// whole recognition and subtracting a separately timed extraction would leave
// the matching at the mercy of the extraction's swings on a busy machine.
Figures measure(SiftTavorin& service, const ImageBuffer& scene, int rounds) {
  Figures f;
  f.stored = service.knowledgeBase.keypoints.size();
  f.extraction = f.matching = f.keypointMatching = f.modelMatching = 1e30;
  for (int r = 0; r < rounds; ++r) {
    double extracted, matched;
    std::vector<SiftMatch*> matches = bench::recognise(service, scene, &extracted, &matched);
    f.extraction = std::min(f.extraction, extracted);
    f.matching = std::min(f.matching, matched);
    f.found.clear();
    for (SiftMatch* m : matches) {
      f.found.push_back(m->objectID);
      delete m;
    }

    // The two halves of the matching, timed apart.
    double keypointMatching = 0, modelMatching = 0;
    bench::matchingSplit(service.knowledgeBase, service.testImage.keypoints, 1, &keypointMatching,
                         &modelMatching);
    f.keypointMatching = std::min(f.keypointMatching, keypointMatching);
    f.modelMatching = std::min(f.modelMatching, modelMatching);
  }
  service.clearTestState();
  return f;
}

void print(const char* label, const Figures& f, const std::map<int, std::string>& names) {
  std::printf("distractors: %-22s %8zu stored keypoints   extraction %8.1f ms   matching %8.1f ms"
              "   matching/extraction %6.3f\n",
              label, f.stored, f.extraction * 1e3, f.matching * 1e3, f.matching / f.extraction);
  std::printf("distractors:   of the matching: keypoint matching %8.1f ms   model matching %8.1f ms\n",
              f.keypointMatching * 1e3, f.modelMatching * 1e3);
  std::printf("distractors:   found:");
  bool coffee = false, cat = false;
  for (int id : f.found) {
    auto it = names.find(id);
    const std::string name = it == names.end() ? "distractor" : it->second;
    std::printf(" %s(%d)", name.c_str(), id);
    coffee = coffee || name == "coffee.pgm";
    cat = cat || name == "cat.pgm";
  }
  std::printf("%s\n", f.found.empty() ? " nothing" : "");
  std::printf("distractors:   coffee %s, cat %s\n", coffee ? "found" : "MISSING",
              cat ? "found" : "MISSING");
}

}  // namespace

TAVORIN_BENCH(distractors) {
  const int distractors = bench::quick() ? 100 : 1000;
  const int rounds = 3;
  SiftTavorin service;
  std::map<int, std::string> names;
  {
    bench::QuietStdout quiet;  // training prints its progress
    for (const char* name : kObjects) {
      const int id = service.train_addNewObject(bench::samplePath(name));
      if (id >= 0) names[id] = name;
    }
  }
  PGMImg image;
  if (!image.fromFile(bench::samplePath("scene.pgm"))) {
    std::printf("distractors: scene.pgm not readable, skipped\n");
    return;
  }
  ImageBuffer scene;
  convertPGMImgToImageBuffer(image, scene);

  Figures base;
  {
    bench::QuietStdout quiet;
    base = measure(service, scene, rounds);
  }
  print("five objects", base, names);

  std::mt19937 rng(11);
  double rebuildStart = 0, rebuildEnd = 0;
  {
    bench::QuietStdout quiet;
    addDistractors(service.knowledgeBase, distractors, rng);
    rebuildStart = bench::now();
    service.knowledgeBase.rebuildKDTree();
    rebuildEnd = bench::now();
  }
  std::printf("distractors: added %d objects of %d keypoints, one index rebuild %.1f ms\n",
              distractors, kDistractorKeypoints, (rebuildEnd - rebuildStart) * 1e3);

  Figures grown;
  {
    bench::QuietStdout quiet;
    grown = measure(service, scene, rounds);
  }
  char label[64];
  std::snprintf(label, sizeof label, "+%d distractors", distractors);
  print(label, grown, names);
  std::printf("distractors: matching grown / five objects %.2fx (target at most 2x), best of %d\n",
              grown.matching / base.matching, rounds);
  std::free(scene.pixels);
}
