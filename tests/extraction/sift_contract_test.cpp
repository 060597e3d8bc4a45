// The fast path's tolerance contract, against the exact path on every sample
// image: scale-space levels, keypoints, oriented records, descriptor bytes
// and the recognition of the scene; the same contract on every instruction
// set this processor has, the same bits on every thread count, and a faulty
// engine that it rejects. Then the fast kernels against double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "extraction/extractor.h"
#include "extraction/sift-grad.h"
#include "extraction/sift-internal.h"
#include "extraction/sift-kernels.h"
#include "extraction/sift-settings.h"
#include "extraction/sift-threads.h"
#include "extraction/sift.h"
#include "engine_results.h"
#include "service/SiftMatch.h"
#include "service/SiftTavorin.h"
#include "service/service_helpers.h"
#include "util/testutil.h"

namespace {

using SiftEngine::Sift;
using SiftEngine::float_t;
using SiftEngine::pixel_t;
namespace Detail = SiftEngine::Detail;

// The contract.
const double kLevelTolerance = 1e-5;     // sample units (0 to 1)
const double kPositionTolerance = 0.01;  // input pixels
const double kScaleTolerance = 0.001;    // relative
const double kAngleTolerance = 0.01;     // radians
const double kMatchedShare = 0.998;      // of keypoints, of records, both ways
const int kByteDifference = 2;           // largest, 0-255 scale
const double kDifferingShare = 0.002;    // of the matched records' values
const double kMeanDistance = 0.2;        // Euclidean, 0-255 scale
const double kPoseTolerance = 1e-3;      // scale and orientation of recognitions
const double kTranslationTolerance = 0.01;

const int kLevels = 3;
const float_t kSigma0 = 1.6f * std::pow(2.0f, 1.0f / kLevels);

using enginetest::Sample;
using enginetest::readSample;

struct Record {
  float x, y, sigma, angle;
  unsigned char bytes[128];
};

// What an extraction with the driver's parameters hands on: every level,
// the keypoints, and the oriented records with their byte descriptors.
struct Extraction {
  std::vector<float> levels;
  std::vector<Sift::Keypoint> keypoints;
  std::vector<Record> records;
};

Extraction extract(const Sample& im, const Detail::Kernels* kernels, int threads = 1) {
  Detail::ThreadPool pool(threads);
  Sift sift(0.5f, kSigma0, SiftEngine::automaticOctaves(im.width, im.height, -1), kLevels, -1, -1, kLevels + 1);
  sift.kernels = kernels;
  sift.threads = &pool;
  sift.magnif = 1.5f;
  sift.process(im.px.data(), im.width, im.height);
  Extraction e;
  for (int o = sift.omin; o < sift.omin + sift.O; ++o) {
    const long n = static_cast<long>(sift.getOctaveWidth(o)) * sift.getOctaveHeight(o);
    for (int s = sift.smin; s <= sift.smax; ++s) e.levels.insert(e.levels.end(), sift.getLevel(o, s), sift.getLevel(o, s) + n);
  }
  sift.detectKeypoints(0.04f / 3 / 2, 10);
  e.keypoints = sift.keypoints;
  for (const Sift::Keypoint& k : sift.keypoints) {
    float angles[4], descr[128];
    const int n = sift.computeKeypointOrientations(angles, k);
    for (int a = 0; a < n; ++a) {
      sift.computeKeypointDescriptor(descr, k, angles[a]);
      Record r = {k.x, k.y, k.sigma, angles[a], {}};
      double values[128];
      Detail::encodeDescriptor(descr, r.bytes, values);
      e.records.push_back(r);
    }
  }
  return e;
}

bool samePlace(float x, float y, float sigma, float x2, float y2, float sigma2) {
  return std::fabs(x - x2) <= kPositionTolerance && std::fabs(y - y2) <= kPositionTolerance &&
         std::fabs(sigma - sigma2) <= kScaleTolerance * sigma2;
}

double angleGap(double a, double b) {
  const double d = std::fabs(std::remainder(a - b, 2 * M_PI));
  return d;
}

// Indices of `to`'s records (or keypoints) sorted by x, for lookups near an x.
template <class T>
std::vector<size_t> byX(const std::vector<T>& to) {
  std::vector<size_t> order(to.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return to[a].x < to[b].x; });
  return order;
}

// The share of `from`'s keypoints that have one of `to`'s at their place.
double keypointsMatched(const std::vector<Sift::Keypoint>& from, const std::vector<Sift::Keypoint>& to) {
  if (from.empty()) return 1;
  const std::vector<size_t> order = byX(to);
  size_t matched = 0;
  for (const Sift::Keypoint& k : from) {
    auto it = std::lower_bound(order.begin(), order.end(), k.x - kPositionTolerance,
                               [&](size_t i, float x) { return to[i].x < x; });
    for (; it != order.end() && to[*it].x <= k.x + kPositionTolerance; ++it)
      if (samePlace(k.x, k.y, k.sigma, to[*it].x, to[*it].y, to[*it].sigma)) {
        ++matched;
        break;
      }
  }
  return static_cast<double>(matched) / from.size();
}

// For each of `from`'s records, the closest in angle of `to`'s records at its
// place within the angle tolerance, or -1.
std::vector<long> recordPartners(const std::vector<Record>& from, const std::vector<Record>& to) {
  const std::vector<size_t> order = byX(to);
  std::vector<long> partner(from.size(), -1);
  for (size_t j = 0; j < from.size(); ++j) {
    const Record& r = from[j];
    double best = kAngleTolerance;
    auto it = std::lower_bound(order.begin(), order.end(), r.x - kPositionTolerance,
                               [&](size_t i, float x) { return to[i].x < x; });
    for (; it != order.end() && to[*it].x <= r.x + kPositionTolerance; ++it) {
      const Record& q = to[*it];
      const double gap = angleGap(r.angle, q.angle);
      if (samePlace(r.x, r.y, r.sigma, q.x, q.y, q.sigma) && gap <= best) {
        best = gap;
        partner[j] = static_cast<long>(*it);
      }
    }
  }
  return partner;
}

double share(const std::vector<long>& partner) {
  if (partner.empty()) return 1;
  return static_cast<double>(std::count_if(partner.begin(), partner.end(), [](long p) { return p >= 0; })) /
         partner.size();
}

// The contract's measures for a fast extraction against the exact one.
struct Comparison {
  double levelError = 0;
  double keypointsFast = 0, keypointsExact = 0;
  double recordsFast = 0, recordsExact = 0;
  int byteDifference = 0;
  double differingShare = 0, meanDistance = 0;

  std::string failures() const {
    std::ostringstream f;
    if (!(levelError <= kLevelTolerance)) f << " levels differ by " << levelError << ";";
    if (keypointsFast < kMatchedShare || keypointsExact < kMatchedShare)
      f << " keypoints matched " << keypointsFast << " / " << keypointsExact << ";";
    if (recordsFast < kMatchedShare || recordsExact < kMatchedShare)
      f << " records matched " << recordsFast << " / " << recordsExact << ";";
    if (byteDifference > kByteDifference) f << " a descriptor byte differs by " << byteDifference << ";";
    if (differingShare > kDifferingShare) f << " descriptor values differing " << differingShare << ";";
    if (meanDistance > kMeanDistance) f << " mean descriptor distance " << meanDistance << ";";
    return f.str();
  }
};

Comparison compare(const Extraction& fast, const Extraction& exact) {
  Comparison c;
  if (fast.levels.size() != exact.levels.size()) {
    c.levelError = INFINITY;
  } else {
    for (size_t i = 0; i < fast.levels.size(); ++i)
      c.levelError = std::max(c.levelError, static_cast<double>(std::fabs(fast.levels[i] - exact.levels[i])));
  }
  c.keypointsFast = keypointsMatched(fast.keypoints, exact.keypoints);
  c.keypointsExact = keypointsMatched(exact.keypoints, fast.keypoints);
  const std::vector<long> partner = recordPartners(fast.records, exact.records);
  c.recordsFast = share(partner);
  c.recordsExact = share(recordPartners(exact.records, fast.records));
  size_t pairs = 0, differing = 0;
  double distances = 0;
  for (size_t j = 0; j < partner.size(); ++j) {
    if (partner[j] < 0) continue;
    const Record& a = fast.records[j];
    const Record& b = exact.records[static_cast<size_t>(partner[j])];
    double d2 = 0;
    for (int i = 0; i < 128; ++i) {
      const int d = std::abs(static_cast<int>(a.bytes[i]) - static_cast<int>(b.bytes[i]));
      c.byteDifference = std::max(c.byteDifference, d);
      differing += d != 0;
      d2 += static_cast<double>(d) * d;
    }
    distances += std::sqrt(d2);
    ++pairs;
  }
  if (pairs > 0) {
    c.differingShare = static_cast<double>(differing) / (128.0 * pairs);
    c.meanDistance = distances / pairs;
  }
  return c;
}

std::ostream& operator<<(std::ostream& os, const Comparison& c) {
  return os << "levels " << c.levelError << ", keypoints " << c.keypointsFast << " / " << c.keypointsExact
            << ", records " << c.recordsFast << " / " << c.recordsExact << ", bytes at most " << c.byteDifference
            << " apart, " << c.differingShare << " differing, mean distance " << c.meanDistance;
}

// ---------------------------------------------------------------- every sample

class Contract : public testing::TestWithParam<std::string> {};

TEST_P(Contract, FastPathStaysWithinTheToleranceOfTheExactPath) {
  const Sample im = readSample(GetParam());
  ASSERT_GT(im.width, 0);
  const Extraction exact = extract(im, &Detail::exactKernels);
  ASSERT_GT(exact.records.size(), 100u);
  const Comparison c = compare(extract(im, Detail::fastKernels()), exact);
  EXPECT_EQ(c.failures(), "") << c;
}

INSTANTIATE_TEST_SUITE_P(Samples, Contract,
                         testing::Values("astronaut.pgm", "camera.pgm", "cat.pgm", "coffee.pgm", "gravel.pgm",
                                         "rocket.pgm", "scene.pgm"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('.'));
                         });

// Every instruction set keeps the contract, and within one the thread count
// changes no bit.
TEST(ContractTargets, EveryInstructionSetKeepsItAndThreadsChangeNothing) {
  const Sample im = readSample("coffee.pgm");
  const Extraction exact = extract(im, &Detail::exactKernels);
  for (const Detail::Kernels* k : Detail::fastKernelTargets()) {
    SCOPED_TRACE(k->name);
    const Extraction one = extract(im, k);
    const Comparison c = compare(one, exact);
    EXPECT_EQ(c.failures(), "") << c;
    const Extraction three = extract(im, k, 3);
    EXPECT_TRUE(one.levels == three.levels);
    ASSERT_EQ(one.records.size(), three.records.size());
    EXPECT_EQ(0, std::memcmp(one.records.data(), three.records.data(), one.records.size() * sizeof(Record)));
  }
}

// ---------------------------------------------------------------- faulty engines

// Engines a little wrong in the ways a fast path could go wrong: each must
// fail the contract, or its thresholds would let such a fault through.

// The fast gradients with every angle 1e-3 rad too large.
void biasedGradients(pixel_t* M, pixel_t* A, const pixel_t* L, int w, int yFirst, int yEnd, int xFirst, int xEnd) {
  Detail::fastKernels()->gradientRows(M, A, L, w, yFirst, yEnd, xFirst, xEnd);
  for (int y = yFirst; y < yEnd; ++y)
    for (int x = xFirst; x < xEnd; ++x) A[static_cast<long>(y) * w + x] += 1e-3f;
}

// The fast smoothing with a Gaussian 0.1 % wider than asked: the sigma read
// back from the taps' ratio, the taps made again and summed to one.
void widerSmoothing(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W,
                    int first, int end) {
  std::vector<pixel_t> taps(filter, filter + 2 * W + 1);
  if (W > 0 && filter[W + 1] > 0 && filter[W + 1] < filter[W]) {
    const double sigma = std::sqrt(-1.0 / (2.0 * std::log(double(filter[W + 1]) / filter[W]))) * 1.001;
    double sum = 0;
    for (int k = -W; k <= W; ++k) sum += std::exp(-0.5 * k * k / (sigma * sigma));
    for (int k = -W; k <= W; ++k) taps[k + W] = static_cast<pixel_t>(std::exp(-0.5 * k * k / (sigma * sigma)) / sum);
  }
  Detail::fastKernels()->smoothRows(dst, src, width, height, taps.data(), W, first, end);
}

// The fast orientation window weighted by a Gaussian 5 % wider.
int widerOrientationWindow(const Detail::WindowFrame& frame, float_t* angles) {
  Detail::WindowFrame wider = frame;
  wider.sigma *= 1.05f;
  return Detail::fastKernels()->orientationWindow(wider, angles);
}

// The fast descriptor with one spatial cell (its eight bins) lost.
void droppedCellDescriptor(const Detail::WindowFrame& frame, float_t magnif, bool normalize, float_t angle,
                           float_t* descr) {
  Detail::fastKernels()->descriptorWindow(frame, magnif, normalize, angle, descr);
  std::fill(descr + 5 * 8, descr + 6 * 8, float_t(0));
}

struct Fault {
  const char* name;
  void (*apply)(Detail::Kernels& k);
};

const Fault kFaults[] = {
    {"AngleBiasOfAThousandthOfARadian", [](Detail::Kernels& k) { k.gradientRows = biasedGradients; }},
    {"GaussianATenthOfAPercentWide", [](Detail::Kernels& k) { k.smoothRows = widerSmoothing; }},
    {"OrientationWindowFivePercentWide", [](Detail::Kernels& k) { k.orientationWindow = widerOrientationWindow; }},
    {"DescriptorCellDropped", [](Detail::Kernels& k) { k.descriptorWindow = droppedCellDescriptor; }},
};

class ContractTeeth : public testing::TestWithParam<Fault> {};

TEST_P(ContractTeeth, AFaultyEngineFailsIt) {
  const Sample im = readSample("coffee.pgm");
  Detail::Kernels faulty = *Detail::fastKernels();
  GetParam().apply(faulty);
  const Comparison c = compare(extract(im, &faulty), extract(im, &Detail::exactKernels));
  EXPECT_NE(c.failures(), "") << c;
}

INSTANTIATE_TEST_SUITE_P(Faults, ContractTeeth, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- recognition

struct Pose {
  int object, model;
  double scale, orientation, column, row;
};

std::vector<Pose> recogniseScene(bool exact) {
  SiftTavorin service;
  service.extractor.setExactArithmetic(exact);
  servicetest::trainFiveObjects(service);
  std::vector<SiftMatch*> matches;
  service.findAllObjectsInImage(testutil::samplePath("scene.pgm"), matches);
  std::vector<Pose> poses;
  for (SiftMatch* m : matches) {
    poses.push_back({m->objectID, m->modelID, m->scale, m->orientation, m->columnTranslation, m->rowTranslation});
    delete m;
  }
  return poses;
}

TEST(ContractRecognition, TheSceneHoldsTheSameObjectsAtTheSamePoses) {
  const std::vector<Pose> exact = recogniseScene(true), fast = recogniseScene(false);
  ASSERT_EQ(exact.size(), 2u);
  ASSERT_EQ(fast.size(), exact.size());
  for (size_t i = 0; i < exact.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fast[i].object, exact[i].object);
    EXPECT_EQ(fast[i].model, exact[i].model);
    EXPECT_NEAR(fast[i].scale, exact[i].scale, kPoseTolerance);
    EXPECT_NEAR(angleGap(fast[i].orientation, exact[i].orientation), 0, kPoseTolerance);
    EXPECT_NEAR(fast[i].column, exact[i].column, kTranslationTolerance);
    EXPECT_NEAR(fast[i].row, exact[i].row, kTranslationTolerance);
  }
}

// ---------------------------------------------------------------- kernels against double precision

double exactAngle(float gx, float gy) {
  const double a = std::atan2(static_cast<double>(gy), static_cast<double>(gx));
  return a < 0 ? a + 2 * M_PI : a;
}

TEST(FastKernels, ArctangentIsWithinAMillionthOfARadian) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> unit(-1, 1);
  std::uniform_int_distribution<int> exponent(-40, 40);
  double worst = 0;
  for (int i = 0; i < 2000000; ++i) {
    const float gx = std::ldexp(unit(rng), exponent(rng) / 4), gy = std::ldexp(unit(rng), exponent(rng) / 4);
    worst = std::max(worst, angleGap(Detail::fastGradientAngle(gx, gy), exactAngle(gx, gy)));
  }
  EXPECT_LE(worst, 1e-6);
  // The axes, the diagonals and the octant boundaries of the reduction.
  const float t8 = std::tan(static_cast<float>(M_PI / 8));
  for (float m : {1e-30f, 1e-3f, 0.5f, 1.0f, 3e5f, FLT_MAX})
    for (float a : {0.0f, 1.0f, t8, std::nextafter(t8, 0.0f), std::nextafter(t8, 1.0f)})
      for (int sx : {-1, 1})
        for (int sy : {-1, 1})
          for (bool swap : {false, true}) {
            const float gx = sx * (swap ? a * m : m), gy = sy * (swap ? m : a * m);
            EXPECT_LE(angleGap(Detail::fastGradientAngle(gx, gy), exactAngle(gx, gy)), 1e-6) << gx << " " << gy;
          }
}

TEST(FastKernels, ArctangentOfZerosInfinitiesAndNaN) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Where the defining expression gives a number, the same number (zeros of
  // either sign compare equal); NaN for NaN.
  const float cases[][2] = {{0.0f, 0.0f}, {-0.0f, 0.0f}, {0.0f, -0.0f}, {-0.0f, -0.0f}, {inf, 0.0f},
                            {-inf, 0.0f}, {0.0f, inf},  {0.0f, -inf},  {inf, inf},    {-inf, inf},
                            {inf, -inf},  {-inf, -inf}, {inf, 1.0f},   {1.0f, -inf},  {-2.0f, 0.0f},
                            {3.0f, -0.0f}, {nan, 1.0f}, {1.0f, nan},   {nan, nan},    {inf, nan}};
  for (const auto& c : cases) {
    const float got = Detail::fastGradientAngle(c[0], c[1]);
    const float want = Detail::gradientAngle(c[0], c[1]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << c[0] << " " << c[1];
    } else {
      EXPECT_LE(angleGap(got, want), 1e-6) << c[0] << " " << c[1] << ": " << got << " for " << want;
    }
  }
}

TEST(FastKernels, WindowExpIsWithinThreeTenMillionthsRelative) {
  double worst = 0;
  for (int i = 0; i <= 2500000; ++i) {
    const float x = 25.0f * i / 2500000;
    const double want = std::exp(-static_cast<double>(x));
    worst = std::max(worst, std::fabs(Detail::fastWindowExp(x) - want) / want);
  }
  EXPECT_LE(worst, 3e-7);
  EXPECT_EQ(Detail::fastWindowExp(0.0f), 1.0f);
  EXPECT_EQ(Detail::fastWindowExp(-1.0f), 1.0f);
  const double floor = std::exp(-25.0);
  for (float x : {25.0f, 26.0f, 1e30f, std::numeric_limits<float>::infinity(), std::nanf("")})
    EXPECT_NEAR(Detail::fastWindowExp(x), floor, 3e-7 * floor) << x;
}

// The orientation bin is discrete logic: on every bin boundary, and a unit in
// the last place either side of it, each instruction set's window picks the
// exact path's bin (a cache of one angle, so the histogram has one bin and
// the orientation is that bin's centre).
TEST(FastKernels, OrientationBinsAreTheExactPathsOnTheirBoundaries) {
  const int w = 40, h = 40;
  std::vector<pixel_t> im(static_cast<size_t>(w) * h, 0.5f);
  Sift sift(0.5f, kSigma0, 1, kLevels, 0, -1, kLevels + 1);
  sift.setExactArithmetic(true);
  sift.process(im.data(), w, h);
  const Sift::Keypoint k = sift.getKeypoint(20, 20, 3.0f);
  sift.prepareGrad(k.o);
  std::vector<const Detail::Kernels*> versions = Detail::fastKernelTargets();
  versions.push_back(&Detail::exactKernels);
  for (int bin = 0; bin <= 36; ++bin) {
    const float boundary = static_cast<float>(2 * M_PI * bin / 36);
    for (float a : {std::nextafter(boundary, 0.0f), boundary, std::nextafter(boundary, 7.0f)}) {
      if (a < 0) continue;
      for (int s = sift.smin + 1; s <= sift.smax - 2; ++s)
        for (int i = 0; i < w * h; ++i) {
          sift.gradientLevel(k.o, s)[i] = 1;
          sift.gradientAngles(k.o, s)[i] = a;
        }
      std::vector<std::vector<float>> found;
      for (const Detail::Kernels* v : versions) {
        sift.kernels = v;
        float angles[4];
        const int n = sift.computeKeypointOrientations(angles, k);
        found.emplace_back(angles, angles + n);
      }
      for (size_t v = 0; v + 1 < versions.size(); ++v) {
        ASSERT_EQ(found[v].size(), found.back().size()) << versions[v]->name << " at " << a;
        for (size_t j = 0; j < found[v].size(); ++j)
          EXPECT_NEAR(found[v][j], found.back()[j], 1e-5) << versions[v]->name << " at " << a;
      }
    }
  }
}

// Each instruction set's gradient rows against the double-precision angle
// and the single-precision modulus; NaN where the level is not finite.
TEST(FastKernels, GradientRowsOfEveryInstructionSet) {
  const int w = 67, h = 23;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> level(0, 1);
  std::vector<pixel_t> L(static_cast<size_t>(w) * h);
  for (pixel_t& v : L) v = level(rng);
  L[5 * w + 9] = std::numeric_limits<pixel_t>::quiet_NaN();
  std::vector<pixel_t> wantM(L.size()), wantA(L.size());
  Detail::gradientRowsReference(wantM.data(), wantA.data(), L.data(), w, 1, h - 1, 1, w - 1);
  for (const Detail::Kernels* k : Detail::fastKernelTargets()) {
    SCOPED_TRACE(k->name);
    std::vector<pixel_t> M(L.size(), -1), A(L.size(), -1);
    k->gradientRows(M.data(), A.data(), L.data(), w, 1, h - 1, 1, w - 1);
    for (int y = 1; y < h - 1; ++y)
      for (int x = 1; x < w - 1; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (std::isnan(wantA[i])) {
          EXPECT_TRUE(std::isnan(A[i])) << x << " " << y;
          continue;
        }
        EXPECT_NEAR(M[i], wantM[i], 1e-6 * wantM[i]) << x << " " << y;
        EXPECT_LE(angleGap(A[i], wantA[i]), 1e-6) << x << " " << y;
      }
  }
}

}  // namespace
