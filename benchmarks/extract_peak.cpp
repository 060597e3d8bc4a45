// tavorin-extract-peak: one extraction of the scene scaled to a given size, in
// one of the ways the programs extract, for measuring its peak memory from
// outside (/usr/bin/time -v) or with the peak it prints itself:
//   tavorin-extract-peak MODE WIDTH HEIGHT [THREADS]
// MODE: none (the image only), keypoints (a KeypointExtractor, no scale
// space: tavorin keypoints), learn and find (a service that keeps no scale
// spaces: tavorin learn and find), service (a recognition that keeps the test
// image's scale space, as the service does by default).
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "image/PGMImg.h"
#include "service/KeypointExtractor.h"
#include "service/SiftTavorin.h"

namespace {

// The scene scaled to width x height, bilinear (pixel centres kept).
ImageBuffer scene(int width, int height) {
  PGMImg pgm;
  pgm.fromFile(std::string(TAVORIN_SAMPLES_DIR) + "/scene.pgm");
  ImageBuffer in;
  convertPGMImgToImageBuffer(pgm, in);
  ImageBuffer out;
  out.width = width;
  out.height = height;
  out.pixels = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(width) * height));
  const double fx = static_cast<double>(in.width) / width, fy = static_cast<double>(in.height) / height;
  for (int y = 0; y < height; ++y) {
    const double sy = std::min(std::max((y + 0.5) * fy - 0.5, 0.0), in.height - 1.0);
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, in.height - 1);
    for (int x = 0; x < width; ++x) {
      const double sx = std::min(std::max((x + 0.5) * fx - 0.5, 0.0), in.width - 1.0);
      const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, in.width - 1);
      auto at = [&](int xx, int yy) { return static_cast<double>(in.pixels[static_cast<size_t>(yy) * in.width + xx]); };
      const double ax = sx - x0, ay = sy - y0;
      const double v = (1 - ay) * ((1 - ax) * at(x0, y0) + ax * at(x1, y0)) + ay * ((1 - ax) * at(x0, y1) + ax * at(x1, y1));
      out.pixels[static_cast<size_t>(y) * width + x] = static_cast<unsigned char>(v + 0.5);
    }
  }
  std::free(in.pixels);
  return out;
}

long peakKB() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s none|keypoints|learn|find|service WIDTH HEIGHT [THREADS]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  if (width < 1 || height < 1) return 2;
  ImageBuffer image = scene(width, height);
  const long before = peakKB();
  const double t0 = bench::now();
  size_t keypoints = 0;
  std::string error;
  bench::QuietStdout quiet;
  if (mode == "keypoints") {
    KeypointExtractor extractor;
    extractor.setThreads(threads);
    std::vector<keypoint*> list;
    if (!extractor.extract(image, list, nullptr, &error)) std::fprintf(stderr, "failed: %s\n", error.c_str());
    keypoints = list.size();
    for (keypoint* k : list) delete k;
  } else if (mode == "learn" || mode == "find" || mode == "service") {
    SiftTavorin service;
    service.extractor.setThreads(threads);
    service.extractor.setScaleSpaceKept(mode == "service");
    if (mode == "learn") {
      unsigned imageID = 0;
      service.train_addNewObject(image, imageID);
      keypoints = service.knowledgeBase.keypoints.size();
    } else {
      std::vector<SiftMatch*> matches;
      service.findAllObjectsInImage(image, matches);
      keypoints = service.testImage.keypoints.size();
    }
    error = service.lastError();
  } else if (mode != "none") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  const double t1 = bench::now();
  const long peak = peakKB();
  std::free(image.pixels);
  std::printf("%s %d x %d, %d threads: %zu keypoints, %.2f s, peak %ld kB (%.1f bytes per pixel; %ld kB before)%s%s\n",
              mode.c_str(), width, height, threads, keypoints, t1 - t0, peak,
              peak * 1024.0 / (static_cast<double>(width) * height), before, error.empty() ? "" : ", failed: ",
              error.c_str());
  return error.empty() ? 0 : 1;
}
