#include "records/angle.h"

#include <cmath>
#include <limits>

namespace {
const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;
}  // namespace

double wrapAngle(double a) {
  if (!std::isfinite(a)) return std::numeric_limits<double>::quiet_NaN();
  if (std::fabs(a) > 4 * kPi) a = std::remainder(a, kTwoPi);
  while (a > kPi) a -= kTwoPi;
  while (a <= -kPi) a += kTwoPi;
  return a;
}
