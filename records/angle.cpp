// Wrapping of angle differences into (-pi, pi].

#include "records/angle.h"

#include <cmath>
#include <limits>

#include "records/settings.h"

using RecordSettings::kPi;
using RecordSettings::kTwoPi;

// Works in two stages, a remainder beyond 4*pi and then steps of 2*pi; -pi comes out as pi.
double wrapAngle(double a) {
  if (!std::isfinite(a)) return std::numeric_limits<double>::quiet_NaN();
  if (std::fabs(a) > 4 * kPi) a = std::remainder(a, kTwoPi);
  while (a > kPi) a -= kTwoPi;
  while (a <= -kPi) a += kTwoPi;
  return a;
}
