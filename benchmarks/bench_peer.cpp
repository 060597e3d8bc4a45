// Our extraction against a peer SIFT (OpenCV's detectAndCompute) in the same
// process, on the same images and thread counts: scene.pgm, its 1280 x 960
// upscale and a 4000 x 3000 photograph, on 1, 2, 4 and all threads. Ours is
// the service's extraction (SiftEngine::Extractor with the service's
// settings, records handed on), the one the service, the commands, the server
// and Python run; the driver with its key file and scale-space hand-back is
// timed beside it. The peer is used only by the tavorin-bench-peer program,
// built when OpenCV is found; the library never links it.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench.h"
#include "peer_images.h"

#ifdef TAVORIN_OPENCV_PEER
#include <opencv2/core.hpp>
#endif

TAVORIN_BENCH(peer) {
  const bool quick = bench::quick();
  const int all = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<int> threadCounts = {1, 2, 4};
  if (all > 4) threadCounts.push_back(all);
#ifdef TAVORIN_OPENCV_PEER
  std::printf("best of several runs (ours and OpenCV %s alternating); ours: SiftEngine::Extractor,\n", CV_VERSION);
  std::printf("the service's settings; OpenCV: SIFT detectAndCompute; threads for both\n");
#else
  std::printf("best of several runs of SiftEngine::Extractor with the service's settings; the comparison\n");
#ifdef TAVORIN_PEER_PROGRAM
  std::printf("with OpenCV runs in the program tavorin-bench-peer\n");
#else
  std::printf("with OpenCV is skipped: OpenCV was not found when this build was configured\n");
#endif
#endif
  std::printf("%-16s %11s %7s %9s %8s", "image", "size", "threads", "ours ms", "records");
#ifdef TAVORIN_OPENCV_PEER
  std::printf(" %10s %9s %8s", "OpenCV ms", "keypoints", "ours/cv");
#endif
  std::printf("\n");
  for (peer::ImageKind kind : {peer::scene, peer::upscaled, peer::photograph}) {
    if (quick && kind == peer::photograph) continue;
    const peer::Grey image = peer::image(kind);
    if (image.width == 0) {
      std::printf("cannot read scene.pgm\n");
      return;
    }
    const int runs = quick ? 1 : (kind == peer::photograph ? 2 : 5);
    for (int threads : threadCounts) {
      double ours = 1e30;
      int records = 0;
#ifdef TAVORIN_OPENCV_PEER
      double theirs = 1e30;
      int keypoints = 0;
#endif
      for (int r = 0; r < runs; ++r) {
        ours = std::min(ours, peer::runOurs(image, threads, &records));
#ifdef TAVORIN_OPENCV_PEER
        theirs = std::min(theirs, peer::runPeer(image, threads, &keypoints));
#endif
      }
      std::printf("%-16s %5d x %-4d %7d %9.1f %8d", peer::imageName(kind), image.width, image.height, threads,
                  ours * 1e3, records);
#ifdef TAVORIN_OPENCV_PEER
      std::printf(" %10.1f %9d %8.2f", theirs * 1e3, keypoints, ours / theirs);
#endif
      std::printf("\n");
    }
    if (kind == peer::photograph) std::printf("  (%s)\n", image.what.c_str());
  }
  // The driver: the same extraction, plus the key file, the records as
  // doubles and the scale space handed back as integers.
  for (peer::ImageKind kind : {peer::scene, peer::upscaled}) {
    const peer::Grey image = peer::image(kind);
    double best = 1e30;
    int records = 0;
    for (int r = 0; r < (quick ? 1 : 5); ++r) best = std::min(best, peer::runDriver(image, &records));
    std::printf("%-16s %5d x %-4d %7d %9.1f %8d   (siftdriver, service argument vector)\n", peer::imageName(kind),
                image.width, image.height, 1, best * 1e3, records);
  }
}
