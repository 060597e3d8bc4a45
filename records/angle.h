#ifndef TAVORIN_RECORDS_ANGLE_H
#define TAVORIN_RECORDS_ANGLE_H

// Wraps an angle difference into (-pi, pi] by adding or subtracting 2*pi.
// A value that is not finite gives NaN rather than looping forever, and a
// huge one is first reduced by a remainder so the loops stay short.
double wrapAngle(double radians);

#endif
