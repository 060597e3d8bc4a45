#ifndef TAVORIN_TESTS_TESTUTIL_H
#define TAVORIN_TESTS_TESTUTIL_H

#include <random>
#include <string>
#include <vector>

#include "records/keypoint.h"

namespace testutil {

// The generator every test shares; reseed it in a test for reproducible data.
std::mt19937& rng();
void seed(unsigned value);

// A keypoint with 128 uniform descriptor values in [0, 1) and the given frame.
keypoint* randomKeypoint(double x = 0, double y = 0, double scale = 1, double orientation = 0);
std::vector<double> randomDescriptor();
void deleteAll(std::vector<keypoint*>& keypoints);

// Path of a file among the bundled sample images.
std::string samplePath(const std::string& name);
// A fresh directory under the system's temporary folder, removed by the caller.
std::string makeTempDir();

}  // namespace testutil

#endif
