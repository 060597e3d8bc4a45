// Keypoint matching (nearest stored keypoint, ratio test, propagation along
// keygroup links) and model matching (Hough clustering, fitting and scoring
// of every model that collected enough matches).

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <limits>
#include <vector>

#include <newmat/newmat.h>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/matching.h"
#include "knowledge/settings.h"
#include "records/settings.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using KnowledgeSettings::kLeafBudget;
using KnowledgeSettings::kMinModelMatches;
using KnowledgeSettings::kNeighbours;
using KnowledgeSettings::kRatio;

// binom(n, k) with 0 <= k <= n, as the product of u+1 .. n (u = max(k, n-k))
// in extended precision divided by (n-u)!. False when the product exceeds the
// largest double; the product only grows, so it stops there.
bool binomial(int n, int k, long double* out) {
  const int u = k > n - k ? k : n - k;
  long double b = 1;
  for (int i = u + 1; i <= n; ++i) {
    b *= i;
    if (b > DBL_MAX) return false;
  }
  long double f = 1;
  for (int i = 2; i <= n - u; ++i) f *= i;
  *out = b / f;
  return true;
}

// Appends one match when (o, m) is a valid index of both tables; stored IDs
// and caller-sized tables can disagree, and nothing may land outside them.
void file(MatchTable& storedMatches, MatchTable& testMatches, int o, int m, keypoint* stored,
          keypoint* test) {
  if (o < 0 || m < 0) return;
  const size_t oi = static_cast<size_t>(o), mi = static_cast<size_t>(m);
  if (oi >= storedMatches.size() || oi >= testMatches.size()) return;
  if (mi >= storedMatches[oi].size() || mi >= testMatches[oi].size()) return;
  storedMatches[oi][mi].push_back(stored);
  testMatches[oi][mi].push_back(test);
}

model* modelOf(keypoint* k) { return k && k->group ? k->group->parentModel : nullptr; }

double errorOf(const KnowledgeBase::modelMatchingInfo* r) { return r ? r->error : kNaN; }

}  // namespace

double choose(int n, int k) {
  if (k < 0 || n <= 0) return -0.0;
  if (k > n) return 0.0;  // no way to pick more than there are
  long double b;
  if (!binomial(n, k, &b)) return kInf;
  return static_cast<double>(b);
}

double probabilityOfMatch(double p, int m, int n) {
  double h = n < m ? std::pow(p, m) : 0.0;
  for (int kk = m - 1; kk >= n && kk >= 0; --kk) {
    long double b;
    if (!binomial(m, kk, &b)) {
      // binomial(m, kk) takes the very steps of binomial(m, m - kk) (both
      // multiply u+1 .. m, u = max(kk, m - kk)), and its product grows with
      // d = min(kk, m - kk): one more factor, at least m/2 >= 2, where the
      // rounding of extended precision moves it by far less than a factor of
      // two. So once the coefficient at distance d from an end is out of
      // range, so is every one nearer the middle: the walk skips to d - 1.
      const int d = m - kk;
      if (d <= kk) kk = d;
      continue;
    }
    h = h + static_cast<double>(b) * std::pow(p, kk) * std::pow(1 - p, m - kk);
  }
  return KnowledgeSettings::kMatchPrior / (h + KnowledgeSettings::kMatchPrior);
}

namespace {

// Step one of keypoint matching for one test keypoint: its nearest stored
// keypoints, nearest first, into its bestSqDists and bestMatches.
void searchOne(KDTree* index, keypoint* k) {
  if (index && k->desc.size() >= RecordSettings::kDescriptorLength) {
    index->getBestNKeypointMatch(*k, kLeafBudget, kNeighbours);
  } else {
    // No index, or a descriptor too short to compare: as if nothing were stored.
    k->bestSqDists.assign(kNeighbours, kInf);
    k->bestMatches.assign(kNeighbours, nullptr);
  }
}

// The rest for one searched test keypoint: the ratio test and the filing of
// its match and of the propagated ones. elsewhere is the squared distance of
// the nearest keypoint stored in other knowledge bases (+inf when there are
// none): below the nearest one here, the keypoint matches there and not
// here; else it competes in the ratio test as a neighbour in its place.
void fileOne(keypoint* k, double elsewhere, MatchTable& storedMatches, MatchTable& testMatches,
             bool restrictToObject, int objectID) {
  keypoint* b = k->bestMatches.empty() ? nullptr : k->bestMatches[0];
  if (!b) return;
  if (elsewhere < k->bestSqDists[0]) return;
  // The search filed b with k->sqDist(*b) itself (or the same value from
  // the 8-bit rows), so its first distance is that.
  const double d1 = std::sqrt(k->bestSqDists[0]);

  // Keypoints of b's own keygroup (the same feature in another training
  // image of b's model) and of keygroups linked to it (the same feature in
  // another model) are not competitors: counting them would reject every
  // feature of a model that received a second, similar view.
  keygroup* bGroup = b->group;
  double d2 = kInf;
  const size_t found = std::min(k->bestMatches.size(), k->bestSqDists.size());
  for (size_t i = 1; i < static_cast<size_t>(kNeighbours) && i < found; ++i) {
    if (elsewhere < k->bestSqDists[i]) {
      d2 = std::sqrt(elsewhere);
      break;
    }
    keypoint* q = k->bestMatches[i];
    if (!q) break;
    if (bGroup && (q->group == bGroup || bGroup->isNeighbor(q->group))) continue;
    d2 = std::sqrt(k->bestSqDists[i]);
    break;
  }
  if (!(d2 * kRatio >= d1)) return;

  model* bModel = modelOf(b);
  object* bObject = bModel ? bModel->parentObject : nullptr;
  if (!bObject) return;
  const int o = bObject->getID();
  if (restrictToObject && o != objectID) return;
  file(storedMatches, testMatches, o, bModel->getID(), b, k);

  // Propagated matches: the nearest keypoint of each linked keygroup, filed
  // under the model and object that keypoint belongs to, with no ratio test.
  for (keygroup* h : bGroup->neighbors) {
    if (!h) continue;
    double unused;
    keypoint* q = h->bestMatchInGroup(k, &unused);
    if (!q) continue;  // a keygroup with no keypoints offers no match
    model* qModel = q->group ? q->group->parentModel : h->parentModel;
    object* qObject = qModel ? qModel->parentObject : nullptr;
    if (!qObject) continue;
    if (restrictToObject && qObject->getID() != objectID) continue;
    file(storedMatches, testMatches, qObject->getID(), qModel->getID(), q, k);
  }
}

}  // namespace

int matchKeypointsIn(KDTree* index, std::vector<keypoint*>* testKeypoints,
                     MatchTable& storedMatches, MatchTable& testMatches, bool restrictToObject,
                     int objectID) {
  if (!testKeypoints) return 0;
  for (keypoint* k : *testKeypoints) {
    if (!k) continue;
    searchOne(index, k);
    fileOne(k, kInf, storedMatches, testMatches, restrictToObject, objectID);
  }
  return static_cast<int>(testKeypoints->size());
}

void searchKeypointsIn(KDTree* index, std::vector<keypoint*>* testKeypoints) {
  if (!testKeypoints) return;
  for (keypoint* k : *testKeypoints)
    if (k) searchOne(index, k);
}

int fileKeypointMatchesIn(std::vector<keypoint*>* testKeypoints, const std::vector<double>* nearestElsewhere,
                          MatchTable& storedMatches, MatchTable& testMatches, bool restrictToObject,
                          int objectID) {
  if (!testKeypoints) return 0;
  for (size_t i = 0; i < testKeypoints->size(); ++i) {
    keypoint* k = (*testKeypoints)[i];
    if (!k) continue;
    const double elsewhere =
        nearestElsewhere && i < nearestElsewhere->size() ? (*nearestElsewhere)[i] : kInf;
    fileOne(k, elsewhere, storedMatches, testMatches, restrictToObject, objectID);
  }
  return static_cast<int>(testKeypoints->size());
}

int KnowledgeBase::keypointMatching(std::vector<keypoint*>* testKeypoints,
                                    MatchTable& storedMatches, MatchTable& testMatches,
                                    bool restrictToObject, int objectID, IndexView view) {
  if (!testKeypoints) return 0;
  if (view != IndexView::lastBuilt || !lastBuildSearchable()) ensureIndex();
  return matchKeypointsIn(kdTree, testKeypoints, storedMatches, testMatches, restrictToObject,
                          objectID);
}

bool matchModelsIn(const KnowledgeBase& kb, size_t storedCount, int numTestKeypoints,
                   MatchTable& storedMatches, MatchTable& testMatches,
                   std::vector<KnowledgeBase::modelMatchingInfo*>& results) {
  typedef KnowledgeBase::modelMatchingInfo modelMatchingInfo;
  const double prob = kb.getParameter("probOfMatch");
  const double threshold = kb.getParameter("errorThreshold");
  bool scored = false;

  // The entries worth clustering, found by one size check per table entry;
  // everything after this is proportional to the entries found.
  const size_t rows = std::min(storedMatches.size(), testMatches.size());
  std::vector<std::vector<int>> fullModels;  // per object ID with entries: the model IDs
  std::vector<int> rowOf;                    // object ID -> index into fullModels, or -1
  for (size_t o = 0; o < rows; ++o) {
    const size_t cols = std::min(storedMatches[o].size(), testMatches[o].size());
    for (size_t m = 0; m < cols; ++m) {
      if (testMatches[o][m].size() < kMinModelMatches) continue;
      if (rowOf.empty()) rowOf.assign(rows, -1);
      if (rowOf[o] < 0) {
        rowOf[o] = static_cast<int>(fullModels.size());
        fullModels.emplace_back();
      }
      fullModels[rowOf[o]].push_back(static_cast<int>(m));
    }
  }

  if (!fullModels.empty()) {
    const double stored = static_cast<double>(storedCount);
    // Objects in list order, then their models in list order, as a walk over
    // every model would meet them; only objects with a full entry go further.
    for (object* O : kb.objects) {
      if (!O || O->models.empty()) continue;
      const int oid = O->getID();
      if (oid < 0 || static_cast<size_t>(oid) >= rows || rowOf[oid] < 0) continue;
      const std::vector<int>& full = fullModels[rowOf[oid]];
      for (model* M : O->models) {
        if (!M) continue;
        const int mid = M->getID();
        bool wanted = false;
        for (int f : full)
          if (f == mid) wanted = true;
        if (!wanted) continue;

        std::vector<keypoint*>& T = testMatches[oid][mid];
        std::vector<keypoint*>& S = storedMatches[oid][mid];
        std::vector<NEWMAT::Matrix> transforms;
        std::vector<double> errors;
        std::vector<std::vector<keypointPair*>*> pairLists;
        getBestHoughTransforms(&transforms, T, S, &errors, &pairLists);
        if (pairLists.empty()) continue;

        size_t total = 0;
        for (keygroup* g : M->keygroups)
          if (g) total += g->keypoints.size();
        const double p = static_cast<double>(total) / stored * KnowledgeSettings::kAccidentalShare;

        for (size_t k = 0; k < pairLists.size(); ++k) {
          const int n = static_cast<int>(pairLists[k]->size());
          const double P = probabilityOfMatch(p, numTestKeypoints, n);
          scored = true;
          const double e = errors[k];
          if (P >= prob && static_cast<size_t>(n) >= KnowledgeSettings::kMinInliers &&
              e <= threshold) {
            modelMatchingInfo* info = new modelMatchingInfo();
            info->model = M;
            info->transform = new NEWMAT::Matrix(transforms[k]);
            info->pairs = pairLists[k];
            info->error = e;
            info->probability = P;
            results.push_back(info);
          } else {
            for (keypointPair* pair : *pairLists[k]) delete pair;
            delete pairLists[k];
          }
        }
      }
    }
  }

  // Bubble sort by error: stable, so equal errors keep their order of discovery.
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (size_t i = 1; i < results.size(); ++i) {
      if (errorOf(results[i - 1]) > errorOf(results[i])) {
        std::swap(results[i - 1], results[i]);
        swapped = true;
      }
    }
  }
  return scored;
}

void KnowledgeBase::modelMatching(int numTestKeypoints, MatchTable& storedMatches,
                                  MatchTable& testMatches,
                                  std::vector<modelMatchingInfo*>& results, IndexView view) {
  const size_t stored = view == IndexView::lastBuilt && lastBuildSearchable()
                            ? kdTree->keypoints.size()
                            : keypoints.size();
  // Every score sets the precision of standard output, as scoring always has.
  if (matchModelsIn(*this, stored, numTestKeypoints, storedMatches, testMatches, results))
    std::cout.precision(6);
}
