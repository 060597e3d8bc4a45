// computePositionK against sorting: every size and position, large inputs,
// the known cases, out-of-range positions, NaN, and its demonstration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "search/KDTree.h"
#include "util/testutil.h"

// Positions count from zero, so position k must equal sorted[k]. The values are whole numbers that
// a double holds exactly, which is why exact equality is safe here.
TEST(ComputePositionK, AgreesWithSortingForEverySizeAndPosition) {
  testutil::seed(5);
  // Few distinct values make many ties, wide ones make none.
  for (int range : {3, 1000000}) {
    for (int size = 1; size <= 80; ++size) {
      std::uniform_int_distribution<int> value(0, range - 1);
      std::vector<double> values(size);
      // Subtracting half the range brings in negative values: range 3 gives -1, 0 and 1, and range
      // 1000000 gives -500000 to 499999.
      for (double& v : values) v = value(testutil::rng()) - range / 2;
      std::vector<double> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      for (int k = 0; k < size; ++k)
        ASSERT_EQ(computePositionK(values, k), sorted[k]) << "size " << size << " k " << k;
    }
  }
}

TEST(ComputePositionK, LargeInputsInEveryOrder) {
  testutil::seed(6);
  std::vector<double> values(5003);
  for (double& v : values) v = testutil::randomDescriptor()[0];
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> reversed(sorted.rbegin(), sorted.rend());
  // With 5003 values the positions are the two smallest, the median 2501 with its lower neighbour,
  // and the two largest, 5002 being the last valid one.
  for (const std::vector<double>* input : {&values, &sorted, &reversed})
    for (int k : {0, 1, 2500, 2501, 5001, 5002}) EXPECT_EQ(computePositionK(*input, k), sorted[k]);
}

TEST(ComputePositionK, KnownCases) {
  EXPECT_EQ(computePositionK({1, 2, 3, 4, 5, 6, 7}, 3), 4);
  EXPECT_EQ(computePositionK({7, 6, 5, 4, 3, 2, 1}, 3), 4);
  // With all values equal, no comparison can separate them, yet each position must still return
  // 2.5.
  for (int k = 0; k < 11; ++k) EXPECT_EQ(computePositionK(std::vector<double>(11, 2.5), k), 2.5);
  EXPECT_EQ(computePositionK({9, -3}, 1), 9);
  EXPECT_EQ(computePositionK({9, -3}, 0), -3);
}

TEST(ComputePositionK, OutOfRangePositionReportsAndGivesTheLargest) {
  // Capturing has to start before the call, because the message is printed during it, and each
  // capture is closed by its own GetCapturedStdout before the next one starts.
  testing::internal::CaptureStdout();
  // Three values have positions 0 to 2, so 3 is the first one past the end.
  const double result = computePositionK({3, 1, 2}, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "!size 3 >= posK 3\n");
  EXPECT_EQ(result, 3);

  testing::internal::CaptureStdout();
  EXPECT_EQ(computePositionK({5, 4, 8, 1, 1, 0, 7, 2}, 100), 8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "!size 8 >= posK 100\n");

  testing::internal::CaptureStdout();
  // An empty input makes even position 0 out of range and has no largest value to fall back on, so
  // the result is NaN, which only isnan can check since NaN never equals itself.
  EXPECT_TRUE(std::isnan(computePositionK({}, 0)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "!size 0 >= posK 0\n");
}

TEST(ComputePositionK, NegativePositionGivesTheSmallest) {
  EXPECT_EQ(computePositionK({4, 2, 9, 1, 3, 8, 5}, -1), 1);
}

TEST(ComputePositionK, NotANumberSortsLastAndDoesNotStall) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Four NaNs are mixed with the numbers 0 to 6, so position k holds the value k up to 6, and
  // positions 7 to 10 fall among the NaNs.
  std::vector<double> values = {nan, 4, nan, 1, 3, nan, 2, 0, nan, 5, 6};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(computePositionK(values, k), k);
  for (int k = 7; k < 11; ++k) EXPECT_TRUE(std::isnan(computePositionK(values, k)));
  EXPECT_TRUE(std::isnan(computePositionK(std::vector<double>(9, nan), 4)));
}

TEST(ComputePositionK, ExamplePrintsTheValuesThenTheirOrderStatistics) {
  testing::internal::CaptureStdout();
  computePositionKExample();
  const std::string out = testing::internal::GetCapturedStdout();
  const size_t gap = out.find("\n\n\n");
  // Stopping here matters: npos + 3 would wrap round to 2 and the second part would start inside
  // the first.
  ASSERT_NE(gap, std::string::npos);
  std::istringstream firstPart(out.substr(0, gap)), secondPart(out.substr(gap + 3));
  std::vector<double> values, ordered;
  for (double v; firstPart >> v;) values.push_back(v);
  for (double v; secondPart >> v;) ordered.push_back(v);
  ASSERT_EQ(values.size(), 200u);
  for (double v : values) EXPECT_TRUE(v >= 0 && v < 200);
  std::sort(values.begin(), values.end());
  // Equality of the vectors also proves that the second part holds exactly 200 numbers, without a
  // check of its own.
  EXPECT_EQ(ordered, values);
  EXPECT_EQ(out.back(), '\n');
}
