// Plane homography fitting (normalised direct linear transform, then
// Levenberg-damped Gauss-Newton on the transfer error) and point mapping.

#include "knowledge/homography.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Dense>

namespace {

typedef Eigen::Matrix<double, 9, 9> Matrix9;
typedef Eigen::Matrix<double, 8, 8> Matrix8;
typedef Eigen::Matrix<double, 8, 1> Vector8;

// Relative size below which an eigenvalue of the normal matrix counts as
// zero: the solution is then not unique (fewer than four points in general
// position).
const double kNullTolerance = 1e-10;
// Least over largest variance of the normalised points below which they lie
// on one line: a strip a thousand times longer than it is wide.
const double kLineTolerance = 1e-6;

// The similarity that moves points to their centroid and scales them to a
// mean distance of sqrt(2): x' = s (x - cx). False when they all coincide or
// lie on one line.
bool normaliser(const std::vector<pointPair>& pairs, bool model, double* cx, double* cy,
                double* s) {
  const double n = static_cast<double>(pairs.size());
  double mx = 0, my = 0;
  for (const pointPair& p : pairs) {
    mx += model ? p.modelX : p.imageX;
    my += model ? p.modelY : p.imageY;
  }
  mx /= n;
  my /= n;
  double distance = 0, sxx = 0, syy = 0, sxy = 0;
  for (const pointPair& p : pairs) {
    const double dx = (model ? p.modelX : p.imageX) - mx;
    const double dy = (model ? p.modelY : p.imageY) - my;
    distance += std::sqrt(dx * dx + dy * dy);
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  distance /= n;
  if (!(distance > 0) || !std::isfinite(distance)) return false;
  // The eigenvalues of the scatter matrix: a vanishing least one means a line.
  const double mean = (sxx + syy) / 2;
  const double spread = std::sqrt((sxx - syy) * (sxx - syy) / 4 + sxy * sxy);
  const double least = mean - spread, largest = mean + spread;
  if (!(least > kLineTolerance * largest)) return false;
  *cx = mx;
  *cy = my;
  *s = std::sqrt(2.0) / distance;
  return true;
}

// out = T_image^-1 * Hn * T_model for the normalisers (cx, cy, s) of each side.
void denormalise(const double hn[9], double mcx, double mcy, double ms, double icx, double icy,
                 double is, double out[9]) {
  Eigen::Matrix3d Hn, Tm, TiInv;
  Hn << hn[0], hn[1], hn[2], hn[3], hn[4], hn[5], hn[6], hn[7], hn[8];
  Tm << ms, 0, -ms * mcx, 0, ms, -ms * mcy, 0, 0, 1;
  TiInv << 1 / is, 0, icx, 0, 1 / is, icy, 0, 0, 1;
  const Eigen::Matrix3d H = TiInv * Hn * Tm;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[3 * r + c] = H(r, c);
}

void normalise(const double h[9], double mcx, double mcy, double ms, double icx, double icy,
               double is, double out[9]) {
  Eigen::Matrix3d H, TmInv, Ti;
  H << h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8];
  TmInv << 1 / ms, 0, mcx, 0, 1 / ms, mcy, 0, 0, 1;
  Ti << is, 0, -is * icx, 0, is, -is * icy, 0, 0, 1;
  const Eigen::Matrix3d Hn = Ti * H * TmInv;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[3 * r + c] = Hn(r, c);
}

// Unit Frobenius norm, and the sign that puts (x, y) in front.
bool scaleAndOrient(double h[9], double x, double y) {
  double norm = 0;
  for (int i = 0; i < 9; ++i) norm += h[i] * h[i];
  norm = std::sqrt(norm);
  if (!(norm > 0) || !std::isfinite(norm)) return false;
  const double w = h[6] * x + h[7] * y + h[8];
  const double sign = w < 0 ? -1.0 : 1.0;
  for (int i = 0; i < 9; ++i) h[i] *= sign / norm;
  return true;
}

bool allFinite(const std::vector<pointPair>& pairs) {
  for (const pointPair& p : pairs)
    if (!std::isfinite(p.modelX) || !std::isfinite(p.modelY) || !std::isfinite(p.imageX) ||
        !std::isfinite(p.imageY))
      return false;
  return true;
}

void centroid(const std::vector<pointPair>& pairs, double* x, double* y) {
  double sx = 0, sy = 0;
  for (const pointPair& p : pairs) {
    sx += p.modelX;
    sy += p.modelY;
  }
  *x = sx / static_cast<double>(pairs.size());
  *y = sy / static_cast<double>(pairs.size());
}

// Sum of squared transfer errors of the normalised pairs under the
// normalised homography with h8 = 1; +infinity when a point does not map.
double transferCost(const std::vector<pointPair>& normalised, const Vector8& h) {
  double cost = 0;
  for (const pointPair& p : normalised) {
    const double w = h[6] * p.modelX + h[7] * p.modelY + 1;
    if (!(w > 0)) return std::numeric_limits<double>::infinity();
    const double u = (h[0] * p.modelX + h[1] * p.modelY + h[2]) / w;
    const double v = (h[3] * p.modelX + h[4] * p.modelY + h[5]) / w;
    cost += (u - p.imageX) * (u - p.imageX) + (v - p.imageY) * (v - p.imageY);
  }
  return std::isfinite(cost) ? cost : std::numeric_limits<double>::infinity();
}

}  // namespace

bool fitHomography(const std::vector<pointPair>& pairs, double modelToImage[9]) {
  if (pairs.size() < 4 || !allFinite(pairs)) return false;
  double mcx, mcy, ms, icx, icy, is;
  if (!normaliser(pairs, true, &mcx, &mcy, &ms) || !normaliser(pairs, false, &icx, &icy, &is))
    return false;

  // Normal matrix of the two linear equations per pair in the nine entries.
  Matrix9 normal = Matrix9::Zero();
  Eigen::Matrix<double, 9, 1> rx, ry;
  for (const pointPair& p : pairs) {
    const double x = ms * (p.modelX - mcx), y = ms * (p.modelY - mcy);
    const double u = is * (p.imageX - icx), v = is * (p.imageY - icy);
    rx << -x, -y, -1, 0, 0, 0, u * x, u * y, u;
    ry << 0, 0, 0, -x, -y, -1, v * x, v * y, v;
    normal.selfadjointView<Eigen::Lower>().rankUpdate(rx);
    normal.selfadjointView<Eigen::Lower>().rankUpdate(ry);
  }
  normal = normal.selfadjointView<Eigen::Lower>();
  Eigen::SelfAdjointEigenSolver<Matrix9> solver(normal);
  if (solver.info() != Eigen::Success) return false;
  const Eigen::Matrix<double, 9, 1> values = solver.eigenvalues();
  if (!(values[1] > kNullTolerance * values[8])) return false;

  double hn[9], h[9];
  for (int i = 0; i < 9; ++i) hn[i] = solver.eigenvectors()(i, 0);
  denormalise(hn, mcx, mcy, ms, icx, icy, is, h);
  double cx, cy;
  centroid(pairs, &cx, &cy);
  if (!scaleAndOrient(h, cx, cy)) return false;
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(h[i])) return false;
  for (int i = 0; i < 9; ++i) modelToImage[i] = h[i];
  return true;
}

bool refineHomography(const std::vector<pointPair>& pairs, double modelToImage[9],
                      int iterations) {
  if (pairs.size() < 4 || !allFinite(pairs)) return false;
  for (const pointPair& p : pairs) {
    double x, y;
    if (!mapThroughHomography(modelToImage, p.modelX, p.modelY, &x, &y)) return false;
  }
  // In normalised coordinates the image error is the pixel error times one
  // common factor, so the minimum is the same, and fixing h8 = 1 is safe:
  // h8 is w at the model centroid, which lies in front.
  double mcx, mcy, ms, icx, icy, is;
  if (!normaliser(pairs, true, &mcx, &mcy, &ms) || !normaliser(pairs, false, &icx, &icy, &is))
    return false;
  double hn[9];
  normalise(modelToImage, mcx, mcy, ms, icx, icy, is, hn);
  double scale = 0;
  for (int i = 0; i < 9; ++i) scale += hn[i] * hn[i];
  if (!(hn[8] > 1e-8 * std::sqrt(scale))) return false;
  Vector8 h;
  for (int i = 0; i < 8; ++i) h[i] = hn[i] / hn[8];

  std::vector<pointPair> normalised(pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) {
    normalised[k].modelX = ms * (pairs[k].modelX - mcx);
    normalised[k].modelY = ms * (pairs[k].modelY - mcy);
    normalised[k].imageX = is * (pairs[k].imageX - icx);
    normalised[k].imageY = is * (pairs[k].imageY - icy);
  }

  double cost = transferCost(normalised, h);
  if (!std::isfinite(cost)) return false;
  double damping = 1e-3;
  for (int it = 0; it < iterations && cost > 0; ++it) {
    Matrix8 jtj = Matrix8::Zero();
    Vector8 jtr = Vector8::Zero();
    for (const pointPair& p : normalised) {
      const double x = p.modelX, y = p.modelY;
      const double w = h[6] * x + h[7] * y + 1;
      const double u = (h[0] * x + h[1] * y + h[2]) / w;
      const double v = (h[3] * x + h[4] * y + h[5]) / w;
      Vector8 ju, jv;
      ju << x / w, y / w, 1 / w, 0, 0, 0, -u * x / w, -u * y / w;
      jv << 0, 0, 0, x / w, y / w, 1 / w, -v * x / w, -v * y / w;
      jtj.selfadjointView<Eigen::Lower>().rankUpdate(ju);
      jtj.selfadjointView<Eigen::Lower>().rankUpdate(jv);
      jtr += ju * (u - p.imageX) + jv * (v - p.imageY);
    }
    jtj = jtj.selfadjointView<Eigen::Lower>();
    Matrix8 damped = jtj;
    for (int i = 0; i < 8; ++i) damped(i, i) += damping * (jtj(i, i) > 0 ? jtj(i, i) : 1.0);
    const Vector8 step = damped.ldlt().solve(-jtr);
    if (!step.allFinite()) break;
    const Vector8 next = h + step;
    const double nextCost = transferCost(normalised, next);
    if (nextCost < cost) {
      const bool settled = cost - nextCost <= 1e-12 * cost;
      h = next;
      cost = nextCost;
      damping = std::max(damping / 10, 1e-12);
      if (settled) break;
    } else {
      damping *= 10;
      if (damping > 1e8) break;
    }
  }

  for (int i = 0; i < 8; ++i) hn[i] = h[i];
  hn[8] = 1;
  double out[9];
  denormalise(hn, mcx, mcy, ms, icx, icy, is, out);
  double cx, cy;
  centroid(pairs, &cx, &cy);
  if (!scaleAndOrient(out, cx, cy)) return false;
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(out[i])) return false;
  for (int i = 0; i < 9; ++i) modelToImage[i] = out[i];
  return true;
}

bool mapThroughHomography(const double h[9], double x, double y, double* imageX,
                          double* imageY) {
  const double w = h[6] * x + h[7] * y + h[8];
  if (!(w > 0)) return false;
  const double u = (h[0] * x + h[1] * y + h[2]) / w;
  const double v = (h[3] * x + h[4] * y + h[5]) / w;
  if (!std::isfinite(u) || !std::isfinite(v)) return false;
  *imageX = u;
  *imageY = v;
  return true;
}

double transferErrorSquared(const double h[9], const pointPair& pair) {
  double u, v;
  if (!mapThroughHomography(h, pair.modelX, pair.modelY, &u, &v))
    return std::numeric_limits<double>::infinity();
  return (u - pair.imageX) * (u - pair.imageX) + (v - pair.imageY) * (v - pair.imageY);
}

void similarityHomography(double a, double b, double tx, double ty, double h[9]) {
  const double values[9] = {a, -b, tx, b, a, ty, 0, 0, 1};
  for (int i = 0; i < 9; ++i) h[i] = values[i];
}
