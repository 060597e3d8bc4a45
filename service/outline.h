#ifndef TAVORIN_SERVICE_OUTLINE_H
#define TAVORIN_SERVICE_OUTLINE_H

// The geometry of answer outlines: quadrilaterals in image coordinates (x to
// the right, y down) given as x0, y0, x1, y1, ... clockwise on screen, which
// is the positive sense of the shoelace formula in these coordinates.

// Signed area by the shoelace formula: positive when clockwise on screen.
double outlineArea(const double* corners, int count);

// Whether the four corners form a convex quadrilateral, clockwise on screen,
// with no three corners on one line.
bool convexClockwise(const double corners[8]);

// Area of the intersection of two convex clockwise quadrilaterals (one
// clipped by the other's edges in turn).
double overlapArea(const double a[8], const double b[8]);

#endif
