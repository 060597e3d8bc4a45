#ifndef TAVORIN_BENCHMARKS_PEER_IMAGES_H
#define TAVORIN_BENCHMARKS_PEER_IMAGES_H

// The images of the comparison with the peer SIFT, and our extraction and
// the peer's, each run once: shared by the peer section and the one-run
// program that measures peak memory.
#include <string>
#include <vector>

namespace peer {

struct Grey {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  std::string what;  // how it was made
};

// scene.pgm (640 x 480); its bilinear upscale (1280 x 960); a 4000 x 3000
// photograph: a mosaic of the photographs of Debian's opencv-doc package at
// their own resolution (or, where it is not installed, the scene upscaled).
enum ImageKind { scene, upscaled, photograph };
Grey image(ImageKind kind);
const char* imageName(ImageKind kind);

// One extraction with the service's settings (first octave -1, 3 levels,
// byte descriptors) on `threads` threads through SiftEngine::Extractor, the
// records handed on and dropped as the service's callers take them; returns
// seconds, and the record count in *records.
double runOurs(const Grey& image, int threads, int* records);
// The same through siftdriver with the service's argument vector: key file,
// records and the scale space handed back.
double runDriver(const Grey& image, int* records);
#ifdef TAVORIN_OPENCV_PEER
// One OpenCV SIFT detectAndCompute on `threads` threads.
double runPeer(const Grey& image, int threads, int* keypoints);
#endif

}  // namespace peer

#endif
