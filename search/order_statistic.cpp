// The order statistic that finds split values: the plain median of medians
// (computePositionK) and the fast selection the double build uses, which
// gives the same value.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "search/KDTree.h"
#include "search/kdtree_internal.h"

namespace {

// Median of medians works on groups of this many values.
const int kGroup = 5;

// A total order for the order statistic: NaN sorts after every number and
// equals itself, so partitions always make progress.
bool lessNaNLast(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }
bool equalNaNLast(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The k-th smallest of a group of at most kGroup values.
double smallGroupPosition(std::vector<double>& values, size_t k) {
  std::sort(values.begin(), values.end(), lessNaNLast);
  return values[k];
}

}  // namespace

double computePositionK(std::vector<double> values, int k) {
  const int size = static_cast<int>(values.size());
  if (k >= size) {
    std::cout << "!size " << size << " >= posK " << k << std::endl;
    if (size == 0) return std::nan("");
    k = size - 1;  // the largest value
  }
  if (k < 0) {
    if (size == 0) return std::nan("");
    k = 0;
  }
  if (size <= kGroup) return smallGroupPosition(values, static_cast<size_t>(k));

  std::vector<double> medians;
  medians.reserve(size / kGroup + 1);
  for (int start = 0; start < size; start += kGroup) {
    const int count = std::min(kGroup, size - start);
    std::vector<double> group(values.begin() + start, values.begin() + start + count);
    medians.push_back(smallGroupPosition(group, count / 2));
  }
  const double pivot = computePositionK(medians, static_cast<int>(medians.size()) / 2);

  std::vector<double> smaller, greater;
  int equal = 0;
  for (double v : values) {
    if (lessNaNLast(v, pivot))
      smaller.push_back(v);
    else if (equalNaNLast(v, pivot))
      ++equal;
    else
      greater.push_back(v);
  }
  const int numSmaller = static_cast<int>(smaller.size());
  if (k < numSmaller) return computePositionK(std::move(smaller), k);
  if (k < numSmaller + equal) return pivot;
  return computePositionK(std::move(greater), k - numSmaller - equal);
}

double kdtree::selectPositionK(const std::vector<double>& values, int k, bool ambiguousBits,
                               std::vector<double>& scratch) {
  if (ambiguousBits) return computePositionK(values, k);
  scratch.assign(values.begin(), values.end());
  std::nth_element(scratch.begin(), scratch.begin() + k, scratch.end(), lessNaNLast);
  return scratch[k];
}

void computePositionKExample() {
  const int kValues = 200;  // values below kValues, as many of them
  std::vector<double> values;
  for (int i = 0; i < kValues; ++i) {
    values.push_back(static_cast<double>(std::rand() % kValues));
    std::cout << values.back() << "\t";
  }
  std::cout << "\n\n\n";
  for (int k = 0; k < kValues; ++k) std::cout << computePositionK(values, k) << "\t";
  std::cout << "\n";
}
