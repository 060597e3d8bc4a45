// A full extraction with the service's argument vector against a peer SIFT
// (OpenCV's detectAndCompute, one thread) on scene.pgm and on a 1280 x 960
// upscale of it. The peer is used only by the tavorin-bench-peer program,
// built when OpenCV is found; the library never links it.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "extraction/sift-driver.h"

#ifdef TAVORIN_OPENCV_PEER
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

struct Grey {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

// Bilinear upscale by a factor of two, sample centres aligned.
Grey upscale(const Grey& in) {
  Grey out;
  out.width = 2 * in.width;
  out.height = 2 * in.height;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    const double sy = std::max(0.0, std::min(in.height - 1.0, (y + 0.5) / 2 - 0.5));
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, in.height - 1);
    const double fy = sy - y0;
    for (int x = 0; x < out.width; ++x) {
      const double sx = std::max(0.0, std::min(in.width - 1.0, (x + 0.5) / 2 - 0.5));
      const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, in.width - 1);
      const double fx = sx - x0;
      auto at = [&](int xx, int yy) { return in.pixels[static_cast<size_t>(yy) * in.width + xx]; };
      const double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
                       fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
      out.pixels[static_cast<size_t>(y) * out.width + x] = static_cast<unsigned char>(v + 0.5);
    }
  }
  return out;
}

// Best of `runs` full extractions as the service runs them.
double timeOurs(const Grey& image, int runs, int& count) {
  std::vector<SiftEngine::pixel_t> values(image.pixels.size());
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<SiftEngine::pixel_t>(image.pixels[i] / 255.0);
    std::string words[] = {"sift", "bogusImage", "-o", "/tmp/siftTavorin.key", "--image-provided"};
    char* argv[] = {&words[0][0], &words[1][0], &words[2][0], &words[3][0], &words[4][0], nullptr};
    std::vector<double> records;
    std::vector<std::vector<std::vector<int>>> gss;
    const double t0 = bench::now();
    SiftEngine::Sift* sift =
        siftdriver(5, argv, &count, &records, gss, values.data(), image.width, image.height);
    best = std::min(best, bench::now() - t0);
    delete sift;
  }
  return best;
}

#ifdef TAVORIN_OPENCV_PEER
double timePeer(const Grey& image, int runs, size_t& count) {
  cv::Mat mat(image.height, image.width, CV_8U, const_cast<unsigned char*>(image.pixels.data()));
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    std::vector<cv::KeyPoint> keys;
    cv::Mat descriptors;
    const double t0 = bench::now();
    sift->detectAndCompute(mat, cv::noArray(), keys, descriptors);
    best = std::min(best, bench::now() - t0);
    count = keys.size();
  }
  return best;
}
#endif

}  // namespace

TAVORIN_BENCH(peer) {
  std::ifstream in(bench::samplePath("scene.pgm").c_str(), std::ios::binary);
  SiftEngine::PgmBuffer pgm = {0, 0, nullptr};
  try {
    SiftEngine::extractPgm(in, pgm);
  } catch (const SiftEngine::Exception& e) {
    std::printf("cannot read scene.pgm: %s\n", e.msg.c_str());
    return;
  }
  Grey scene;
  scene.width = pgm.width;
  scene.height = pgm.height;
  scene.pixels.resize(static_cast<size_t>(pgm.width) * pgm.height);
  for (size_t i = 0; i < scene.pixels.size(); ++i)
    scene.pixels[i] = static_cast<unsigned char>(pgm.data[i] * 255.0f + 0.5f);
  delete[] pgm.data;
  const Grey large = upscale(scene);
  const int runs = bench::quick() ? 1 : 5;
#ifdef TAVORIN_OPENCV_PEER
  cv::setNumThreads(1);
  std::printf("extraction, best of %d runs, one thread: ours (service argument vector) and\n", runs);
  std::printf("OpenCV %s SIFT detectAndCompute\n", CV_VERSION);
#else
  std::printf("extraction, best of %d runs (service argument vector); the comparison with OpenCV\n", runs);
#ifdef TAVORIN_PEER_PROGRAM
  std::printf("runs in the program tavorin-bench-peer\n");
#else
  std::printf("is skipped: OpenCV was not found when this build was configured\n");
#endif
#endif
  for (const Grey* image : {static_cast<const Grey*>(&scene), &large}) {
    int ours = 0;
    const double t = timeOurs(*image, runs, ours);
    std::printf("%4d x %-4d  ours %8.1f ms %6d records", image->width, image->height, t * 1e3, ours);
#ifdef TAVORIN_OPENCV_PEER
    size_t peer = 0;
    const double p = timePeer(*image, runs, peer);
    std::printf("   OpenCV %8.1f ms %6zu keypoints   ours/OpenCV %5.2f", p * 1e3, peer, t / p);
#endif
    std::printf("\n");
  }
  // The optional extraction threads (smoothing and gradient rows).
  for (const Grey* image : {static_cast<const Grey*>(&scene), &large}) {
    std::printf("%4d x %-4d  threads", image->width, image->height);
    double one = 0;
    for (int threads : {1, 2, 4}) {
      SiftEngine::setExtractionThreads(threads);
      int count = 0;
      const double t = timeOurs(*image, runs, count);
      if (threads == 1) one = t;
      std::printf("   %d: %7.1f ms (%4.2fx)", threads, t * 1e3, one / t);
    }
    SiftEngine::setExtractionThreads(1);
    std::printf("\n");
  }
}
