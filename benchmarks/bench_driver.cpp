#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "extraction/sift-driver.h"
#include "image/PGMImg.h"
#include "service/SiftTavorin.h"

// A full extraction as the recognition service runs it: the image handed over
// as floats, the scratch keypoint file written, records and scale space back.
// The service's own extraction step (pixels to keypoint records, the driver
// call included) runs in the same loop, alternating with the bare driver, so
// the two figures show what the service adds around the call.
TAVORIN_BENCH(driver) {
  std::ifstream in(bench::samplePath("scene.pgm").c_str(), std::ios::binary);
  SiftEngine::PgmBuffer image = {0, 0, nullptr};
  try {
    SiftEngine::extractPgm(in, image);
  } catch (const SiftEngine::Exception& e) {
    std::printf("cannot read scene.pgm: %s\n", e.msg.c_str());
    return;
  }
  PGMImg pgm;
  pgm.fromFile(bench::samplePath("scene.pgm"));
  ImageBuffer bytes;
  convertPGMImgToImageBuffer(pgm, bytes);
  SiftTavorin service;

  const int runs = bench::quick() ? 1 : 5;
  double best = 1e30, bestService = 1e30;
  int count = 0;
  size_t octaves = 0, serviceKeypoints = 0;
  for (int r = 0; r < runs; ++r) {
    // The driver's option parser may reorder the pointers: fresh copies each run.
    std::string words[] = {"sift", "bogusImage", "-o", "/tmp/siftTavorin.key", "--image-provided"};
    char* argv[] = {&words[0][0], &words[1][0], &words[2][0], &words[3][0], &words[4][0], nullptr};
    std::vector<double> records;
    std::vector<std::vector<std::vector<int>>> gss;
    const double t0 = bench::now();
    SiftEngine::Sift* sift = siftdriver(5, argv, &count, &records, gss, image.data, image.width, image.height);
    const double t1 = bench::now();
    delete sift;
    if (!sift) {
      std::printf("extraction failed\n");
      break;
    }
    octaves = gss.size();
    if (t1 - t0 < best) best = t1 - t0;

    std::vector<keypoint*> keypoints;
    GaussianSpace space;
    const double t2 = bench::now();
    service.detectKeypoints(bytes, keypoints, space);
    const double t3 = bench::now();
    serviceKeypoints = keypoints.size();
    for (keypoint* k : keypoints) delete k;
    if (t3 - t2 < bestService) bestService = t3 - t2;
  }
  delete[] image.data;
  std::free(bytes.pixels);
  std::printf("image %dx%d, service argument vector, best of %d runs\n", image.width, image.height, runs);
  std::printf("siftdriver    %8.1f ms  %d records, %zu octaves handed back\n", best * 1e3, count, octaves);
  std::printf("service step  %8.1f ms  %zu keypoints (SiftTavorin::detectKeypoints)\n", bestService * 1e3,
              serviceKeypoints);
  std::printf("peak RSS      %8ld kB\n", bench::peakResidentKB());
}
