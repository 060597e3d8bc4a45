/*
 * Checks the small record types on hand-built values: keypoints, keypoint pairs, keygroups, models
 * and objects, along with angle wrapping and integer-to-text conversion. Most expectations are
 * exact, since the inputs give results that doubles hold without rounding; a tolerance appears
 * only where an angle is reduced. The id counters are shared by the whole process, so the tests
 * that check them first set a known start value. Records mostly live on the stack and are linked
 * by plain pointers, so the test body keeps them alive while they are compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "records/angle.h"
#include "records/general.h"
#include "records/keygroup.h"
#include "records/keypoint.h"
#include "records/keypointpair.h"
#include "records/model.h"
#include "records/object.h"
#include "util/testutil.h"

namespace {

const double kPi = 3.141592653589793;

TEST(KeypointIds, DefaultConstructorsTakeConsecutiveIdsExplicitOnesDoNot) {
  setKeypointID(0);
  EXPECT_EQ(getNewKeypointID(), 0);
  EXPECT_EQ(getNewKeypointID(), 1);
  EXPECT_EQ(getKeypointID(), 2);
  keypoint a, b;
  EXPECT_EQ(a.getID(), 2);
  EXPECT_EQ(b.getID(), 3);
  keypoint c(77);
  EXPECT_EQ(c.getID(), 77);
  // The counter started at 0; two direct calls and two default constructions moved it to 4, while
  // reading it and building c(77) did not.
  EXPECT_EQ(getKeypointID(), 4);
}

TEST(Keypoint, DefaultsMatchTheRecordLayout) {
  keypoint k(5);
  EXPECT_EQ(k.group, nullptr);
  EXPECT_EQ(k.modelX, -1.0);
  EXPECT_EQ(k.imageOrientation, -1.0);
  EXPECT_EQ(k.scaleIndex, 1);
  EXPECT_EQ(k.octave, 1);
  EXPECT_EQ(k.modelImageIndex, -1);
  EXPECT_EQ(k.matchedKeypoint, nullptr);
  EXPECT_FALSE(k.inlier);
  EXPECT_TRUE(k.desc.empty());
}

TEST(Keypoint, SqDistIsZeroToItselfAndSymmetric) {
  keypoint* a = testutil::randomKeypoint();
  keypoint* b = testutil::randomKeypoint();
  EXPECT_EQ(a->sqDist(*a), 0.0);
  // Exact equality holds because swapping the operands only flips the sign of each difference,
  // which squaring removes.
  EXPECT_EQ(a->sqDist(*b), b->sqDist(*a));
  double expected = 0;
  for (int i = 0; i < 128; ++i) expected += (a->desc[i] - b->desc[i]) * (a->desc[i] - b->desc[i]);
  EXPECT_DOUBLE_EQ(a->sqDist(*b), expected);
  delete a;
  delete b;
}

TEST(Keypoint, PrintWritesEightLabelledLinesAndTheDescriptor) {
  keypoint k(1);
  k.desc.assign(128, 0.5);
  testing::internal::CaptureStdout();
  k.print();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("modelX:           -1\n"), 0u);
  EXPECT_NE(out.find("imageOrientation: -1\ndesc: (0.5, "), std::string::npos);
  // Eight labelled lines plus the descriptor line, each ended by a newline.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9);
  EXPECT_EQ(out.substr(out.size() - 7), ", 0.5)\n");
}

struct WrapCase {
  double modelOrientation;
  double imageOrientation;
  double expected;
};

TEST(KeypointPair, OrientationDifferenceWrapsIntoHalfOpenInterval) {
  // The difference is model minus image, wrapped into (-pi, pi]: 0 - pi becomes pi, and 1.5 pi - 0
  // loses a full turn to give -0.5 pi.
  const WrapCase cases[] = {
      {kPi, 0, kPi}, {0, kPi, kPi}, {1.5 * kPi, 0, -0.5 * kPi}, {0, 1.5 * kPi, 0.5 * kPi}, {0.25, 0.5, -0.25}};
  for (const WrapCase& c : cases) {
    keypoint t(1), s(2);
    t.imageX = 10; t.imageY = 20; t.imageScale = 2; t.imageOrientation = c.imageOrientation;
    s.modelX = 13; s.modelY = 16; s.modelScale = 4; s.modelOrientation = c.modelOrientation;
    keypointPair p(&t, &s);
    EXPECT_NEAR(p.deltaOrientation, c.expected, 1e-12) << c.modelOrientation << " " << c.imageOrientation;
    EXPECT_EQ(p.deltaX, 3);
    EXPECT_EQ(p.deltaY, -4);
    EXPECT_EQ(p.scaleRatio, 2);
    double dx, dy, sc, o;
    p.getBackwardTransform(&dx, &dy, &sc, &o);
    EXPECT_EQ(dx, -3);
    EXPECT_EQ(dy, 4);
    EXPECT_EQ(sc, 0.5);
    // The negated angle is not wrapped again, so a difference of pi comes back as -pi, outside the
    // half-open interval.
    EXPECT_EQ(o, -p.deltaOrientation);
    keypointPair copy(&p);
    EXPECT_EQ(copy.getKey1(), &t);
    EXPECT_EQ(copy.getKey2(), &s);
    EXPECT_EQ(copy.deltaOrientation, p.deltaOrientation);
  }
}

// Orientations read from files can be infinite or huge; wrapping must end.
TEST(KeypointPair, NonFiniteOrientationGivesNaNInsteadOfLoopingForever) {
  keypoint t(1), s(2);
  t.imageScale = 1;
  s.modelScale = 1;
  t.imageOrientation = 0;
  s.modelOrientation = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(keypointPair(&t, &s).deltaOrientation));
  EXPECT_NEAR(wrapAngle(1e300), std::remainder(1e300, 6.283185307179586), 1e-9);
  EXPECT_LE(std::fabs(wrapAngle(-1e12)), kPi);
  // std::remainder alone would leave -pi unchanged here, so the open lower end needs its own
  // handling in wrapAngle.
  EXPECT_EQ(wrapAngle(-kPi), kPi);
}

TEST(Keygroup, IdsNeighboursAndBestMatch) {
  keygroupID = 10;
  keygroup a, b;
  EXPECT_EQ(a.getID(), 10);
  EXPECT_EQ(b.getID(), 11);
  keygroup c(99);
  EXPECT_EQ(keygroupID, 12);
  EXPECT_FALSE(a.isNeighbor(&a));
  EXPECT_FALSE(a.isNeighbor(&b));
  a.neighbors.push_back(&b);
  EXPECT_TRUE(a.isNeighbor(&b));

  double d = 0;
  keypoint q(1);
  q.desc.assign(128, 0.0);
  // An empty group yields null and overwrites the distance, here 0, with infinity.
  EXPECT_EQ(a.bestMatchInGroup(&q, &d), nullptr);
  EXPECT_TRUE(std::isinf(d));

  keypoint p1(2), p2(3), p3(4);
  p1.desc.assign(128, 0.0); p1.desc[0] = 2;
  p2.desc.assign(128, 0.0); p2.desc[1] = 2;  // same distance as p1: the earlier wins
  p3.desc.assign(128, 0.0); p3.desc[2] = 3;
  // Squared distances to q in list order are 9, 4 and 4, so a later keypoint replaces the best
  // only when strictly closer.
  a.keypoints = {&p3, &p1, &p2};
  EXPECT_EQ(a.bestMatchInGroup(&q, &d), &p1);
  EXPECT_EQ(d, 4.0);
}

TEST(Keygroup, CompareToSumsIntegerPartsOfSquaredDistances) {
  keypoint a1(1), a2(2), a3(3), b1(4), b2(5), b3(6);
  for (keypoint* k : {&a1, &a2, &a3, &b1, &b2, &b3}) k->desc.assign(128, 0.0);
  b1.desc[0] = std::sqrt(0.6);
  b2.desc[0] = std::sqrt(0.7);
  b3.desc[0] = std::sqrt(1.5);
  keygroup g(1), h(2), same(3);
  g.keypoints = {&a1, &a2, &a3};
  h.keypoints = {&b1, &b2, &b3};
  same.keypoints = {&a1, &a2, &a3};
  EXPECT_EQ(g.compareTo(&same), 0);
  // Each distance is truncated before adding: 0.6, 0.7 and 1.5 give 0 + 0 + 1 = 1, whereas
  // truncating their sum, 2.8, would give 2.
  EXPECT_EQ(g.compareTo(&h), 1);
  EXPECT_EQ(g.compareTo(&h.keypoints), 1);
}

TEST(ModelAndObject, NamesAndLookup) {
  model m(3);
  EXPECT_EQ(m.getName(), "model_unnamed");
  EXPECT_EQ(m.imageCount, 0);
  m.setName("");
  EXPECT_EQ(m.getName(), "");
  object o(2);
  EXPECT_EQ(o.getName(), "object_unnamed");
  EXPECT_EQ(o.modelExists(0), nullptr);
  // Both models have id 0, so the lookup must return the earlier one in the list.
  model first(0), second(0);
  o.models = {&first, &second};
  EXPECT_EQ(o.modelExists(0), &first);
  EXPECT_EQ(o.modelExists(1), nullptr);
}

struct ItoaCase {
  int value;
  int base;
  const char* text;
};

TEST(General, ItoaTable) {
  // Bases outside 2 to 16 give an empty string, and a minus sign is written only in base 10, so -7
  // in base 2 is "111". The smallest int has a magnitude of 2^31, which an int cannot hold.
  const ItoaCase cases[] = {{0, 10, "0"},    {10, 1, ""},     {10, 17, ""},  {-7, 2, "111"},
                            {-255, 10, "-255"}, {255, 16, "ff"}, {-255, 16, "ff"},
                            {2147483647, 10, "2147483647"}, {-2147483647 - 1, 2, "10000000000000000000000000000000"}};
  for (const ItoaCase& c : cases) {
    // The longest result is 32 binary digits plus the terminator.
    char buffer[40];
    testing::internal::CaptureStdout();
    itoa(c.value, buffer, c.base);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(buffer, c.text) << c.value << " base " << c.base;
    if (c.base >= 2 && c.base <= 16) {
      EXPECT_EQ(out, "reverse... done\n");
    }
  }
}

}  // namespace
