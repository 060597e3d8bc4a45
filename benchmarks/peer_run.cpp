// tavorin-bench-peer-run: one extraction, ours or the peer's, in a process of
// its own, for its peak memory:
//   tavorin-bench-peer-run ours|opencv scene|upscaled|photograph THREADS
// prints the seconds, the records or keypoints, the process's peak resident
// memory after the image was made and after the extraction (kB).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench.h"
#include "peer_images.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ours|opencv scene|upscaled|photograph THREADS\n", argv[0]);
    return 2;
  }
  const std::string who = argv[1], what = argv[2];
  const int threads = std::atoi(argv[3]);
  peer::ImageKind kind = peer::scene;
  if (what == "upscaled") kind = peer::upscaled;
  else if (what == "photograph") kind = peer::photograph;
  else if (what != "scene") return 2;
  if (threads < 1) return 2;
  const peer::Grey image = peer::image(kind);
  if (image.width == 0) return 1;
  const long before = bench::peakResidentKB();
  int count = 0;
  double t = 0;
  if (who == "ours") {
    t = peer::runOurs(image, threads, &count);
#ifdef TAVORIN_OPENCV_PEER
  } else if (who == "opencv") {
    t = peer::runPeer(image, threads, &count);
#endif
  } else {
    return 2;
  }
  std::printf("%s %s %d x %d threads %d: %.3f s, %d, peak %ld kB (%ld kB before)\n", who.c_str(), what.c_str(),
              image.width, image.height, threads, t, count, bench::peakResidentKB(), before);
  return 0;
}
