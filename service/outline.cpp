// Areas, convexity and overlap of answer outlines.

#include "service/outline.h"

#include <cmath>
#include <vector>

namespace {

// z of (b - a) x (c - b): positive where the path a, b, c turns clockwise on
// screen (y down).
double turn(double ax, double ay, double bx, double by, double cx, double cy) {
  return (bx - ax) * (cy - by) - (by - ay) * (cx - bx);
}

}  // namespace

double outlineArea(const double* corners, int count) {
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    const int j = (i + 1) % count;
    sum += corners[2 * i] * corners[2 * j + 1] - corners[2 * j] * corners[2 * i + 1];
  }
  return sum / 2;
}

bool convexClockwise(const double c[8]) {
  for (int i = 0; i < 8; ++i)
    if (!std::isfinite(c[i])) return false;
  // Every turn clockwise; with a positive area that also rules out a
  // quadrilateral that winds around twice (impossible for four corners) or
  // crosses itself (which has turns of both senses).
  const double area = outlineArea(c, 4);
  if (!(area > 0)) return false;
  for (int i = 0; i < 4; ++i) {
    const int j = (i + 1) % 4, k = (i + 2) % 4;
    const double t = turn(c[2 * i], c[2 * i + 1], c[2 * j], c[2 * j + 1], c[2 * k], c[2 * k + 1]);
    // Relative to the area, so that a nearly straight corner counts as a line.
    if (!(t > 1e-9 * area)) return false;
  }
  return true;
}

double overlapArea(const double a[8], const double b[8]) {
  std::vector<double> poly(a, a + 8);
  // Clip by each edge of b: keep the side where the edge turns clockwise.
  for (int e = 0; e < 4 && !poly.empty(); ++e) {
    const double ex0 = b[2 * e], ey0 = b[2 * e + 1];
    const double ex1 = b[2 * ((e + 1) % 4)], ey1 = b[2 * ((e + 1) % 4) + 1];
    auto side = [&](double x, double y) { return turn(ex0, ey0, ex1, ey1, x, y); };
    std::vector<double> out;
    const size_t n = poly.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      const size_t j = (i + 1) % n;
      const double px = poly[2 * i], py = poly[2 * i + 1];
      const double qx = poly[2 * j], qy = poly[2 * j + 1];
      const double sp = side(px, py), sq = side(qx, qy);
      if (sp >= 0) {
        out.push_back(px);
        out.push_back(py);
      }
      if ((sp >= 0) != (sq >= 0)) {
        const double t = sp / (sp - sq);
        out.push_back(px + t * (qx - px));
        out.push_back(py + t * (qy - py));
      }
    }
    poly.swap(out);
  }
  if (poly.size() < 6) return 0;
  const double area = outlineArea(poly.data(), static_cast<int>(poly.size() / 2));
  return area > 0 ? area : 0;
}
