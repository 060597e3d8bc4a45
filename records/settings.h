#ifndef TAVORIN_RECORDS_SETTINGS_H
#define TAVORIN_RECORDS_SETTINGS_H

// The records' fixed sizes and the angle constants that every subsystem
// working on records shares.

#include <cstddef>

namespace RecordSettings {

// Values in a descriptor. The distance (keypoint::sqDist) and printing read
// exactly this many; the knowledge base stores and files exactly this many.
constexpr std::size_t kDescriptorLength = 128;

// Names (object, model, parameter): characters of a name line of the
// knowledge-base file at most; longer names are cut to it.
constexpr std::size_t kMaxNameLength = 2047;

// Angles are radians; differences are wrapped into (-pi, pi] (wrapAngle).
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

}  // namespace RecordSettings

#endif
