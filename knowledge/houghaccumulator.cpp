// Hough clustering: the pose bins a correspondence votes for, the
// accumulator that collects the votes per bin (in the order of the slot table
// that decides which cluster is tried first), and getBestHoughTransforms,
// which fits every bin of three or more votes and keeps the distinct results.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <newmat/newmat.h>

#include "knowledge/Hashtable.h"
#include "knowledge/HoughHash.h"
#include "knowledge/KnowledgeBase.h"
#include "knowledge/clusterfit.h"
#include "knowledge/hough.h"
#include "knowledge/houghcommon.h"
#include "knowledge/settings.h"
#include "records/keygroup.h"
#include "records/keypointpair.h"

using houghDetail::bitsOf;
using houghDetail::ChainIndex;
using houghDetail::ClusterFitter;
using houghDetail::ClusterOutcome;
using houghDetail::kNaN;
using houghDetail::mix;
using houghDetail::transformMatrix;

namespace {

using KnowledgeSettings::kOrientationBin;

// Lower edge of the bin of width w holding v; truncation toward zero, so for
// a negative v this is the edge above it. Done in double so that no value can
// overflow an integer; + 0.0 turns a negative zero into zero.
double binEdge(double v, double w) { return std::trunc(v / w) * w + 0.0; }

bool sameTransform(const NEWMAT::Matrix& x, const double y[4]) {
  if (x.Nrows() != 4 || x.Ncols() != 1) return false;
  for (int r = 0; r < 4; ++r)
    if (x.element(r, 0) != y[r]) return false;
  return true;
}

uint64_t sequenceHash(const int* v, size_t n) {
  uint64_t h = n;
  for (size_t i = 0; i < n; ++i) h = mix(h, static_cast<uint64_t>(v[i]));
  return h;
}

}  // namespace

void houghVoteBins(double bx, double by, double bs, double bo, ::model* m,
                   HoughKey out[kHoughVotes]) {
  double scales[2];
  if (!(bs > 0) || !std::isfinite(bs)) {
    // The halving and doubling below would not end (or not mean anything).
    scales[0] = scales[1] = kNaN;
  } else if (bs < 1) {
    double v = 1;
    while (v > bs) v *= 0.5;
    scales[0] = v;
    scales[1] = 2 * v;
  } else {
    double v = 1;
    while (bs > v) v *= 2;
    scales[0] = v / 2;
    scales[1] = v;
  }
  const double o0 = binEdge(bo, kOrientationBin);
  const double orientations[2] = {o0, o0 + kOrientationBin};

  int next = 0;
  for (double s : scales) {
    const double width = s * KnowledgeSettings::kLocationBinImage * KnowledgeSettings::kLocationBinShare;
    const double x0 = binEdge(bx, width);
    const double y0 = binEdge(by, width);
    const double xs[2] = {x0, x0 + width};
    const double ys[2] = {y0, y0 + width};
    for (double o : orientations)
      for (double x : xs)
        for (double y : ys) {
          HoughKey& key = out[next++];
          key.model = m;
          key.xBin = x;
          key.yBin = y;
          key.scaleBin = s;
          key.orientationBin = o;
        }
  }
}

namespace {

// The pairings the clusters of one Hough call leave on their test keypoints,
// collected in order and written at the end per test keypoint: every
// keypoint's lists get the same entries in the same order, but each keypoint
// is visited once rather than once per cluster (they lie all over memory).
class PairingLog {
public:
  // pairs: all the pairs, each at base[i].
  PairingLog(const std::vector<keypointPair*>& pairs, const keypointPair* base)
      : pairs_(pairs), base_(base), group_(pairs.size()) {
    // Pairs with the same test keypoint share a group; mix(0, .) is one to
    // one, so equal hashes mean equal keypoints.
    ChainIndex byKeypoint;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const uint64_t h = mix(0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pairs[i]->key1)));
      const int earlier = byKeypoint.head(h);
      if (earlier >= 0) {
        assert(pairs[earlier]->key1 == pairs[i]->key1);
        group_[i] = group_[earlier];
      } else {
        group_[i] = static_cast<int>(firstOfGroup_.size());
        firstOfGroup_.push_back(static_cast<int>(i));
        byKeypoint.push(h, static_cast<int>(i));
      }
    }
  }

  void add(const ClusterOutcome& done) {
    for (keypointPair* p : done.inliers) events_.push_back(Event{static_cast<int>(p - base_), done.error});
  }

  void write() {
    const size_t groups = firstOfGroup_.size();
    std::vector<int> start(groups + 1, 0);
    for (const Event& e : events_) ++start[group_[e.pair] + 1];
    for (size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
    std::vector<int> order(events_.size());
    {
      std::vector<int> next(start.begin(), start.end() - 1);
      for (size_t k = 0; k < events_.size(); ++k) order[next[group_[events_[k].pair]]++] = static_cast<int>(k);
    }
    for (size_t g = 0; g < groups; ++g) {
      if (start[g] == start[g + 1]) continue;
      keypoint* test = pairs_[firstOfGroup_[g]]->key1;
      const size_t more = static_cast<size_t>(start[g + 1] - start[g]);
      test->transformMatches.reserve(test->transformMatches.size() + more);
      test->transformErrors.reserve(test->transformErrors.size() + more);
      for (int k = start[g]; k < start[g + 1]; ++k) {
        const Event& e = events_[order[k]];
        test->transformMatches.push_back(pairs_[e.pair]->key2);
        test->transformErrors.push_back(e.error);
      }
    }
    events_.clear();
  }

private:
  struct Event {
    int pair;
    double error;
  };
  const std::vector<keypointPair*>& pairs_;
  const keypointPair* base_;
  std::vector<int> group_;         // per pair
  std::vector<int> firstOfGroup_;  // per group: its first pair
  std::vector<Event> events_;
};

// The Hough accumulator. Bins are found through a hash map of their own;
// where each bin would sit in the open-addressing table of slots (which
// decides the order in which clusters are tried) is worked out alongside:
// the table's probe walks and growth are replayed on a map of used slots,
// with no key comparisons, since a key only ever enters once. For each home
// slot the walk resumes where the last walk from it ended: slots are never
// freed, so every probe before that point is still taken.
class Accumulator {
public:
  Accumulator()
      : primeIndex_(kInitialPrimeIndex), tableSize_(primes[kInitialPrimeIndex]), used_(0) {
    slots_.assign(tableSize_, -1);
    resume_.assign(tableSize_, 0);
    index_.assign(1024, -1);
    indexHashes_.assign(1024, 0);
  }

  // The bin of the key (made when new), or -1 when the table has no slot
  // left for a new key (then its vote is lost, as the table would lose it).
  // h is keyHash(key).
  int binOf(const HoughKey& key, uint64_t h) {
    size_t mask = index_.size() - 1;
    size_t at = static_cast<size_t>(h) & mask;
    while (index_[at] >= 0) {
      // Equal keys hash alike: only a bin of the same hash is compared
      // (HoughKeyEquals, inline).
      if (indexHashes_[at] == h) {
        const HoughKey& k = keys_[index_[at]];
        if (k.model == key.model && k.xBin == key.xBin && k.yBin == key.yBin &&
            k.scaleBin == key.scaleBin && k.orientationBin == key.orientationBin)
          return index_[at];
      }
      at = (at + 1) & mask;
    }
    // A new key: take its slot in the table, growing it first as insert does.
    if (used_ + 1 >= tableSize_ / 2 && primeIndex_ + 1 < kPrimeCount) grow();
    const int slotHash = hashHoughKey(const_cast<HoughKey*>(&key));
    const int slot = place(slotHash);
    if (slot < 0) return -1;
    const int bin = static_cast<int>(keys_.size());
    keys_.push_back(key);
    slotHashes_.push_back(slotHash);
    slots_[slot] = bin;
    ++used_;
    index_[at] = bin;
    indexHashes_[at] = h;
    keyHashes_.push_back(h);
    if (keys_.size() * 2 > index_.size()) growIndex();
    return bin;
  }

  int bins() const { return static_cast<int>(keys_.size()); }

  // The bins in the order of their slots.
  std::vector<int> slotOrder() const {
    std::vector<int> order;
    order.reserve(keys_.size());
    for (int b : slots_)
      if (b >= 0) order.push_back(b);
    return order;
  }

  // Equal doubles must hash alike: a zero is hashed as +0.
  static uint64_t keyBits(double v) { return bitsOf(v == 0 ? 0.0 : v); }
  // Model, scale, orientation, x, y: the nesting of a pair's votes, so that
  // the sixteen share their prefixes (see voteHashes).
  static uint64_t keyHash(const HoughKey& k) {
    uint64_t h = reinterpret_cast<uintptr_t>(k.model);
    h = mix(h, keyBits(k.scaleBin));
    h = mix(h, keyBits(k.orientationBin));
    h = mix(h, keyBits(k.xBin));
    h = mix(h, keyBits(k.yBin));
    return h;
  }

  // keyHash of each key; a prefix equal to the previous key's is not mixed
  // again.
  static void voteHashes(const HoughKey* keys, int n, uint64_t* out) {
    uint64_t hs = 0, ho = 0, hx = 0;
    uint64_t s = 0, o = 0, x = 0;
    const ::model* m = nullptr;
    for (int i = 0; i < n; ++i) {
      const HoughKey& k = keys[i];
      const uint64_t ks = keyBits(k.scaleBin), ko = keyBits(k.orientationBin),
                     kx = keyBits(k.xBin);
      int level = 4;  // the first part that differs from the previous key
      if (i == 0 || k.model != m) level = 0;
      else if (ks != s) level = 1;
      else if (ko != o) level = 2;
      else if (kx != x) level = 3;
      if (level <= 0) m = k.model;
      if (level <= 1) hs = mix(reinterpret_cast<uintptr_t>(k.model), s = ks);
      if (level <= 2) ho = mix(hs, o = ko);
      if (level <= 3) hx = mix(ho, x = kx);
      out[i] = mix(hx, keyBits(k.yBin));
    }
  }

private:

  int home(int hash) const {
    int h = hash % tableSize_;
    if (h < 0) h += tableSize_;
    return h;
  }

  // The first unused slot of the probe sequence from the hash's home.
  int place(int hash) {
    const int h = home(hash);
    for (long long i = resume_[h]; i < tableSize_; ++i) {
      const int s = static_cast<int>((h + i * i) % tableSize_);
      if (slots_[s] < 0) {
        resume_[h] = static_cast<int>(i + 1);
        return s;
      }
    }
    resume_[h] = tableSize_;
    return -1;
  }

  void grow() {
    std::cout << "RESIZING!\n";
    std::vector<int> old;
    old.swap(slots_);
    ++primeIndex_;
    tableSize_ = primes[primeIndex_];
    slots_.assign(tableSize_, -1);
    resume_.assign(tableSize_, 0);
    used_ = 0;
    for (int b : old) {
      if (b < 0) continue;
      const int s = place(slotHashes_[b]);
      if (s < 0) continue;
      slots_[s] = b;
      ++used_;
    }
  }

  void growIndex() {
    index_.assign(index_.size() * 2, -1);
    indexHashes_.assign(index_.size(), 0);
    const size_t mask = index_.size() - 1;
    for (size_t b = 0; b < keys_.size(); ++b) {
      size_t at = static_cast<size_t>(keyHashes_[b]) & mask;
      while (index_[at] >= 0) at = (at + 1) & mask;
      index_[at] = static_cast<int>(b);
      indexHashes_[at] = keyHashes_[b];
    }
  }

  int primeIndex_;
  int tableSize_;
  int used_;
  std::vector<int> slots_;   // bin in each slot, -1 for an unused slot
  std::vector<int> resume_;  // per home slot: the probe to start from
  std::vector<HoughKey> keys_;
  std::vector<int> slotHashes_;
  std::vector<int> index_;   // bins by key hash, linear probing
  std::vector<uint64_t> indexHashes_;  // parallel to index_: the key hashes
  std::vector<uint64_t> keyHashes_;    // per bin
};

}  // namespace

void houghTransformsWith(const houghKernels& kernels, std::vector<NEWMAT::Matrix>* transforms,
                         std::vector<keypoint*> testKeypoints,
                         std::vector<keypoint*> storedKeypoints, std::vector<double>* errors,
                         std::vector<std::vector<keypointPair*>*>* pairLists) {
  if (!transforms || !errors || !pairLists) return;
  transforms->clear();
  errors->clear();
  pairLists->clear();

  const size_t count = std::min(testKeypoints.size(), storedKeypoints.size());
  // The pairs themselves in one block (reserved, so they never move).
  std::vector<keypointPair> pairStore;
  std::unique_ptr<PairingLog> log;  // until it is written
  std::vector<keypointPair*> pairs;
  try {
    pairStore.reserve(count);
    pairs.reserve(count);
    Accumulator accumulator;
    // Votes as (bin, pair), in voting order.
    std::vector<std::pair<int, int>> votes;
    votes.reserve(count * kHoughVotes);
    for (size_t k = 0; k < count; ++k) {
      // The keypoints lie all over memory and are rarely in cache after the
      // index search: fetched a few pairs ahead (their geometry, then the
      // stored keypoint's keygroup).
      const size_t near = k + KnowledgeSettings::kGroupLookahead;
      const size_t far = k + KnowledgeSettings::kKeypointLookahead;
      if (far < count) {
        for (const keypoint* ahead : {testKeypoints[far], storedKeypoints[far]})
          if (ahead) {
            __builtin_prefetch(&ahead->group);
            __builtin_prefetch(&ahead->imageOrientation);
          }
      }
      // (Read only where the pair below reads it too.)
      if (near < count && testKeypoints[near] && storedKeypoints[near] &&
          storedKeypoints[near]->group)
        __builtin_prefetch(storedKeypoints[near]->group);
      keypoint* t = testKeypoints[k];
      keypoint* s = storedKeypoints[k];
      if (!t || !s) continue;
      pairStore.emplace_back(t, s);
      keypointPair* pair = &pairStore.back();
      pairs.push_back(pair);
      const int index = static_cast<int>(pairs.size()) - 1;
      double bx, by, bs, bo;
      pair->getBackwardTransform(&bx, &by, &bs, &bo);
      HoughKey keys[kHoughVotes];
      houghVoteBins(bx, by, bs, bo, s->group ? s->group->parentModel : nullptr, keys);
      uint64_t hashes[kHoughVotes];
      Accumulator::voteHashes(keys, kHoughVotes, hashes);
      for (int v = 0; v < kHoughVotes; ++v) {
        const HoughKey& vote = keys[v];
        // A bin with a not-a-number edge equals no other: it keeps this single
        // vote, can never be tried, and is not worth a slot.
        if (std::isnan(vote.xBin) || std::isnan(vote.yBin) || std::isnan(vote.scaleBin) ||
            std::isnan(vote.orientationBin))
          continue;
        const int bin = accumulator.binOf(vote, hashes[v]);
        if (bin >= 0) votes.emplace_back(bin, index);
      }
    }

    // Each bin's pairs in voting order, as one array of ranges.
    const int binCount = accumulator.bins();
    std::vector<int> start(binCount + 1, 0);
    for (const auto& v : votes) ++start[v.first + 1];
    for (int b = 0; b < binCount; ++b) start[b + 1] += start[b];
    std::vector<int> members(votes.size());
    {
      std::vector<int> next(start.begin(), start.end() - 1);
      for (const auto& v : votes) members[next[v.first]++] = v.second;
    }
    std::vector<std::pair<int, int>>().swap(votes);

    // Neighbouring bins often hold the very same pairs; fitting is determined
    // by its starting set, so such a cluster only repeats its effects on the
    // test keypoints, and its transform would be dropped as a duplicate.
    ClusterFitter fitter(pairs, kernels);
    log.reset(new PairingLog(pairs, pairStore.data()));
    std::vector<std::unique_ptr<ClusterOutcome>> outcomes;
    std::vector<int> outcomeBin;  // the bin each outcome was fitted from
    std::vector<int> outcomeSameHash;  // the outcome before it with the same bin hash
    ChainIndex outcomesByBin;
    const ClusterOutcome* lastFlags = nullptr;  // the flags the test keypoints end with
    std::vector<keypointPair*> initial;
    for (int bin : accumulator.slotOrder()) {
      const int* first = members.data() + start[bin];
      const size_t size = static_cast<size_t>(start[bin + 1] - start[bin]);
      if (size < KnowledgeSettings::kMinClusterVotes) continue;
      const uint64_t h = sequenceHash(first, size);
      const ClusterOutcome* done = nullptr;
      for (int o = outcomesByBin.head(h); o >= 0; o = outcomeSameHash[o]) {
        const int b = outcomeBin[o];
        if (static_cast<size_t>(start[b + 1] - start[b]) == size &&
            std::equal(first, first + size, members.data() + start[b])) {
          done = outcomes[o].get();
          break;
        }
      }
      if (done) {
        if (done->rebuilt) lastFlags = done;
        log->add(*done);
        continue;
      }

      initial.clear();
      for (size_t i = 0; i < size; ++i) initial.push_back(pairs[first[i]]);
      outcomes.emplace_back(new ClusterOutcome());
      ClusterOutcome& fitted = *outcomes.back();
      fitter.run(initial, fitted, first);
      outcomeSameHash.push_back(outcomesByBin.push(h, static_cast<int>(outcomes.size()) - 1));
      outcomeBin.push_back(bin);
      if (fitted.rebuilt) lastFlags = &fitted;
      log->add(fitted);

      const std::vector<keypointPair*>& S = fitted.inliers;
      if (S.size() >= KnowledgeSettings::kMinInliers && fitted.error >= 0) {
        bool seen = false;
        for (const NEWMAT::Matrix& earlier : *transforms)
          if (sameTransform(earlier, fitted.x)) {
            seen = true;
            break;
          }
        if (!seen) {
          size_t j = 0;
          while (j < pairLists->size() && (*pairLists)[j]->size() > S.size()) ++j;
          std::vector<keypointPair*>* copy = new std::vector<keypointPair*>();
          copy->reserve(S.size());
          for (keypointPair* p : S) copy->push_back(new keypointPair(p->key1, p->key2));
          transforms->insert(transforms->begin() + j, transformMatrix(fitted.x));
          errors->insert(errors->begin() + j, fitted.error);
          pairLists->insert(pairLists->begin() + j, copy);
        }
      }
    }
    // Every rebuild overwrites the flags of all the pairs' test keypoints and
    // nothing reads them before the end, so only the last one is written.
    if (lastFlags) writeInlierFlags(*lastFlags, pairs);
    PairingLog* done = log.release();
    std::unique_ptr<PairingLog> owned(done);
    done->write();
  } catch (...) {
    // Only running out of memory can get here; the clusters not yet tried
    // are dropped (the pairings of those tried are still written when the
    // memory allows).
    if (log) {
      try {
        log->write();
      } catch (...) {
      }
    }
  }
}