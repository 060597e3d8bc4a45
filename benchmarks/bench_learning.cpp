// Learning one image into knowledge bases of growing size, with the index
// rebuild that the next search makes (which dominates), and saving and reading
// the knowledge-base section.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench.h"
#include "knowledge/KnowledgeBase.h"

namespace {

// One generator serves all calls, so what a call returns depends on the calls before it. The fixed
// seed makes repeated runs learn the same data, while a change to the sizes or repeats shifts
// everything drawn afterwards.
std::mt19937 generator(2024u);

// Returns newly allocated keypoints with image and model coordinates set alike, since each chained
// assignment takes a single draw. The section passes them to a knowledge base and does not delete
// them itself.
std::vector<keypoint*> randomKeypoints(int n) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<keypoint*> keys;
  keys.reserve(n);
  for (int i = 0; i < n; ++i) {
    keypoint* k = new keypoint();
    k->imageX = k->modelX = 640 * u(generator);
    k->imageY = k->modelY = 480 * u(generator);
    k->imageScale = k->modelScale = 1 + 4 * u(generator);
    k->imageOrientation = k->modelOrientation = 6.28 * u(generator) - 3.14;
    k->desc.resize(128);
    for (double& v : k->desc) v = u(generator);
    keys.push_back(k);
  }
  return keys;
}

// Opening at the end makes the first position the size in bytes; a file that cannot be opened
// gives -1.
long fileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<long>(in.tellg());
}

}  // namespace

TAVORIN_BENCH(learning) {
  const std::vector<int> sizes = bench::quick() ? std::vector<int>{10000, 100000}
                                                : std::vector<int>{10000, 100000, 1000000};
  const int imageSize = 1000;
  const int repeats = 3;
  std::printf("learning: one image of %d keypoints into a store of N keypoints (mean of %d)\n",
              imageSize, repeats);
  std::printf("%10s %16s %16s %12s\n", "N", "learn_newObject", "learn_toModel", "peak RSS");
  for (int n : sizes) {
    KnowledgeBase kb;
    // Kept from the first object because every round below adds its second image to this same
    // model.
    model* first;
    {
      bench::QuietStdout quiet;
      std::vector<keypoint*> stored = randomKeypoints(n);
      first = kb.learn_newObject(&stored)->models[0];
    }
    double newObject = 0, toModel = 0;
    // NEWMAT counts rows and columns from 1. The transform is a 4 x 1 column holding 1, 0, 0, 0.
    NEWMAT::Matrix identity(4, 1);
    identity(1, 1) = 1;
    identity(2, 1) = identity(3, 1) = identity(4, 1) = 0;
    for (int r = 0; r < repeats; ++r) {
      // Both images are made before the clock starts, so drawing 2 x 1000 descriptors is not
      // charged to learning.
      std::vector<keypoint*> a = randomKeypoints(imageSize);
      std::vector<keypoint*> b = randomKeypoints(imageSize);
      bench::QuietStdout quiet;
      double t0 = bench::now();
      kb.learn_newObject(&a);
      // The rebuild belongs inside the timed span: without this call the cost would slip into a
      // later step. The second call below does the same for the other way of learning.
      kb.ensureIndex();
      double t1 = bench::now();
      kb.learn_toModel(&b, first, &identity);
      kb.ensureIndex();
      double t2 = bench::now();
      newObject += t1 - t0;
      toModel += t2 - t1;
    }
    // The peak covers the whole process and is not reset here, so a row can still show memory used
    // by an earlier size or section.
    std::printf("%10d %13.1f ms %13.1f ms %9ld MB\n", n, 1000 * newObject / repeats,
                1000 * toModel / repeats, bench::peakResidentKB() / 1024);
  }

  // Save and read a store of 100k keypoints in 100 objects.
  const int fileKeypoints = bench::quick() ? 20000 : 100000;
  KnowledgeBase kb;
  {
    bench::QuietStdout quiet;
    for (int o = 0; o < 100; ++o) {
      std::vector<keypoint*> keys = randomKeypoints(fileKeypoints / 100);
      kb.learn_newObject(&keys);
    }
  }
  char dir[] = "/tmp/tavorin-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    std::printf("learning: cannot make a scratch directory\n");
    return;
  }
  const std::string path = std::string(dir) + "/kb.txt";
  double t0 = bench::now();
  {
    // The stream lives in its own block so that it is flushed and closed before t1 is taken;
    // otherwise the end of the file could be missing from both the save time and the read.
    std::ofstream out(path);
    out.precision(8);
    out.setf(std::ios::fixed | std::ios::showpoint);
    kb.saveToFile(out);
  }
  double t1 = bench::now();
  KnowledgeBase copy;
  bool ok;
  {
    bench::QuietStdout quiet;
    std::ifstream in(path);
    ok = copy.readFromFile(in);
  }
  double t2 = bench::now();
  std::printf("knowledge-base file of %d keypoints (%.1f MB): save %.0f ms, read %.0f ms%s\n",
              fileKeypoints, fileSize(path) / 1e6, 1000 * (t1 - t0), 1000 * (t2 - t1),
              ok ? "" : " (READ FAILED)");
  // The file has to go first, as rmdir removes only an empty directory. Its size has been read for
  // the line above.
  std::remove(path.c_str());
  rmdir(dir);
}
