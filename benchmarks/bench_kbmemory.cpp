// What a stored keypoint costs in memory, split by what holds the bytes: the
// records, their descriptors and vectors, keygroups, models and objects, the
// store's lists, the k-d tree's parts and, for a catalogue load, the
// catalogue's own map. Over a million engine-like keypoints learned as the
// service learns them, and over a catalogue file as the service loads it
// (--catalogue PATH).

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "catalogue/store.h"
#include "knowledge/KnowledgeBase.h"
#include "records/footprint.h"
#include "service/settings.h"

namespace {

// Bytes the allocator has handed out and not had back (all arenas, mapped
// blocks included).
size_t allocatorInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Restarts the peak-RSS figure at the current RSS; false where unsupported.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  if (!clear) return false;
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// The block the allocator gives for a request of n bytes (glibc: a header
// word, 16-byte rounding, 32 bytes at least): for blocks whose address a
// container does not show.
size_t blockFor(size_t n) {
  const size_t chunk = (n + sizeof(size_t) + 15) & ~size_t(15);
  return std::max<size_t>(chunk, 32);
}

template <class T>
size_t spare(const std::vector<T>& v) {
  return (v.capacity() - v.size()) * sizeof(T);
}

// One holder's bytes and, of them, the capacity its vectors hold beyond
// their size.
struct Share {
  const char* what;
  size_t bytes = 0;
  size_t spareBytes = 0;
};

struct Split {
  std::vector<Share> rows;
  Share& row(const char* what) {
    for (Share& s : rows)
      if (s.what == what) return s;
    rows.push_back(Share{what, 0, 0});
    return rows.back();
  }
  template <class T>
  void vector(const char* what, const std::vector<T>& v) {
    Share& s = row(what);
    s.bytes += heapBytes(v);
    s.spareBytes += spare(v);
  }
  void block(const char* what, const void* p) { row(what).bytes += heapBlockBytes(p); }
  size_t total() const {
    size_t t = 0;
    for (const Share& s : rows) t += s.bytes;
    return t;
  }
};

// Every holder of the knowledge base's records and index.
Split splitOf(KnowledgeBase& kb) {
  Split s;
  const bool pooled = recordsArePooled();
  s.row("keypoint records").bytes += pooledKeypointBytes();
  for (const std::vector<keypoint*>* list : {&kb.keypoints, &kb.retiredKeypoints}) {
    for (keypoint* k : *list) {
      if (!pooled) s.block("keypoint records", k);
      s.vector("descriptors (desc)", k->desc);
      s.vector("bestSqDists", k->bestSqDists);
      s.vector("bestMatches", k->bestMatches);
      s.vector("matchedBy", k->matchedBy);
      s.vector("transformMatches", k->transformMatches);
      s.vector("transformErrors", k->transformErrors);
    }
  }
  s.row("keygroup records").bytes += pooledKeygroupBytes();
  for (const std::vector<keygroup*>* list : {&kb.keygroups, &kb.retiredKeygroups}) {
    for (keygroup* g : *list) {
      if (!pooled) s.block("keygroup records", g);
      s.vector("keygroup keypoint lists", g->keypoints);
      s.vector("keygroup neighbour lists", g->neighbors);
    }
  }
  const char* const models = "models and objects (with their lists, names)";
  for (model* m : kb.models) {
    s.block(models, m);
    s.vector(models, m->keygroups);
    s.row(models).bytes += heapBytes(m->name);
  }
  for (object* o : kb.objects) {
    s.block(models, o);
    s.vector(models, o->models);
    s.row(models).bytes += heapBytes(o->name);
  }
  const char* const lists = "the store's flat lists";
  s.vector(lists, kb.keypoints);
  s.vector(lists, kb.keygroups);
  s.vector(lists, kb.models);
  s.vector(lists, kb.objects);
  if (kb.kdTree) {
    const KDTree::Footprint f = kb.kdTree->footprint();
    s.row("k-d tree: node objects").bytes += f.nodes + heapBlockBytes(kb.kdTree);
    s.row("k-d tree: node lists (root's, filled ones)").bytes += f.lists;
    s.row("k-d tree: input positions").bytes += f.positions;
    s.row("k-d tree: array of nodes").bytes += f.nodeArray;
    s.row("k-d tree: 8-bit descriptor rows").bytes += f.rows;
  }
  return s;
}

void addPlaces(Split& s, const ModelPlaces& places) {
  Share& row = s.row("catalogue: model places (keygroup seqs)");
  row.bytes += blockFor(places.bucket_count() * sizeof(void*));
  for (const auto& p : places) {
    row.bytes += blockFor(sizeof(void*) + sizeof(p)) + heapBytes(p.second.groupSeqs.runs());
    row.spareBytes += spare(p.second.groupSeqs.runs());
  }
}

void print(const Split& s, size_t keypoints, size_t inUse, long rssKB, long peakKB) {
  const double n = static_cast<double>(std::max<size_t>(keypoints, 1));
  std::printf("%-46s %10s %10s %12s\n", "held by", "MB", "B / kp", "of it spare");
  for (const Share& r : s.rows) {
    if (r.bytes == 0) continue;
    std::printf("%-46s %10.1f %10.1f %12.1f\n", r.what, r.bytes / 1e6, r.bytes / n, r.spareBytes / n);
  }
  const size_t counted = s.total();
  const double other = static_cast<double>(inUse) - static_cast<double>(counted);
  std::printf("%-46s %10.1f %10.1f\n", "other (allocator in use, not counted above)", other / 1e6, other / n);
  std::printf("%-46s %10.1f %10.1f\n", "allocator in use (mallinfo2)", inUse / 1e6, inUse / n);
  std::printf("%-46s %10.1f %10.1f\n", "resident memory growth", rssKB * 1024.0 / 1e6, rssKB * 1024.0 / n);
  std::printf("%-46s %10.1f %10.1f\n", "peak resident memory growth", peakKB * 1024.0 / 1e6, peakKB * 1024.0 / n);
  std::fflush(stdout);
}

// A second photograph of a stored object: its keypoints moved by a
// similarity (scale 0.9, 0.3 radians, shifted), a few descriptor values off
// by a little.
std::vector<keypoint*> secondView(const model& m, std::mt19937& rng) {
  const double s = 0.9, c = std::cos(0.3), sn = std::sin(0.3);
  std::vector<keypoint*> keys;
  for (const keygroup* g : m.keygroups) {
    const keypoint* from = g->keypoints.front();
    keypoint* k = new keypoint();
    k->imageX = k->modelX = s * (c * from->modelX - sn * from->modelY) + 40;
    k->imageY = k->modelY = s * (sn * from->modelX + c * from->modelY) + 25;
    k->imageScale = k->modelScale = s * from->modelScale;
    k->imageOrientation = k->modelOrientation = from->modelOrientation + 0.3;
    k->desc = from->desc;
    for (double& v : k->desc)
      if (rng() % 5 == 0) v = std::min(255.0, std::max(0.0, v + static_cast<int>(rng() % 7) - 3));
    keys.push_back(k);
  }
  return keys;
}

// Learns the view into its object as the service's training does, matched
// against the index as last built: as one more view (add-view), merged into
// the best model when its fit error is at most the merge limit; as a new
// model (add-model, or add-view with a looser fit), its keygroups linked to
// those of the best models.
bool learnView(KnowledgeBase& kb, object* target, std::vector<keypoint*>& keys, bool asModel) {
  MatchTable stored = kb.makeMatchTable();
  MatchTable test = kb.makeMatchTable();
  kb.keypointMatching(&keys, stored, test, false, -1, IndexView::lastBuilt);
  std::vector<KnowledgeBase::modelMatchingInfo*> candidates;
  kb.modelMatching(static_cast<int>(keys.size()), stored, test, candidates, IndexView::lastBuilt);
  KnowledgeBase::modelMatchingInfo* best = nullptr;
  for (KnowledgeBase::modelMatchingInfo* c : candidates)
    if (!best && c->model->parentObject == target) best = c;
  const bool merge = !asModel && best && best->error <= ServiceSettings::kMergeErrorLimit;
  if (merge)
    kb.learn_toModel(&keys, best->model, best->transform);
  else
    kb.learn_newModel(&keys, target, candidates);
  for (KnowledgeBase::modelMatchingInfo* c : candidates) delete c;
  return merge;
}

// Objects of 400 to 1000 keypoints (700 on average) until there are
// `total`; every other object of the first tenth gets a second view through
// matching, which leaves its vectors on the keypoints: merged into the model
// (keygroups of two) or, every other one, as a new model whose keygroups are
// linked to the first.
void learnStore(KnowledgeBase& kb, size_t total, std::mt19937& rng, size_t& merged, size_t& newModels) {
  const size_t firstTenth = total / 10;
  bool viewsDone = false;
  merged = newModels = 0;
  while (kb.keypoints.size() < total) {
    const int n = static_cast<int>(std::min<size_t>(400 + rng() % 601, total - kb.keypoints.size()));
    std::vector<keypoint*> keys = bench::engineLikeKeypoints(n, rng);
    kb.learn_newObject(&keys);
    if (!viewsDone && kb.keypoints.size() >= firstTenth) {
      viewsDone = true;
      kb.ensureIndex();
      const std::vector<object*> objects = kb.objects;
      for (size_t i = 0; i < objects.size() && kb.keypoints.size() < total; i += 2) {
        std::vector<keypoint*> view = secondView(*objects[i]->models[0], rng);
        ++(learnView(kb, objects[i], view, i % 4 == 2) ? merged : newModels);
      }
    }
  }
}

void describeGroups(const KnowledgeBase& kb) {
  size_t shared = 0, links = 0;
  for (const keygroup* g : kb.keygroups) {
    if (g->keypoints.size() > 1) shared += g->keypoints.size();
    links += g->neighbors.size();
  }
  std::printf("%zu keypoints, %zu keygroups (%zu keypoints in groups of two or more), %zu neighbour links, "
              "%zu models, %zu objects\n",
              kb.keypoints.size(), kb.keygroups.size(), shared, links, kb.models.size(), kb.objects.size());
}

void syntheticStore() {
  const size_t total = bench::quick() ? 100000 : 1000000;
  std::mt19937 rng(7u);
  malloc_trim(0);
  const size_t inUseBefore = allocatorInUse();
  const long rssBefore = bench::residentKB();
  KnowledgeBase* kb = new KnowledgeBase();
  size_t merged = 0, newModels = 0;
  double learnSeconds, buildSeconds;
  long rssBuilt, peakBuild;
  {
    bench::QuietStdout quiet;
    const double t0 = bench::now();
    learnStore(*kb, total, rng, merged, newModels);
    const double t1 = bench::now();
    resetPeak();
    kb->ensureIndex();
    buildSeconds = bench::now() - t1;
    learnSeconds = t1 - t0;
    rssBuilt = bench::residentKB();
    peakBuild = bench::peakResidentKB();
  }
  std::printf("learned in %.1f s (second views through matching: %zu merged, %zu new models), "
              "index built in %.2f s\n",
              learnSeconds, merged, newModels, buildSeconds);
  describeGroups(*kb);
  print(splitOf(*kb), kb->keypoints.size(), allocatorInUse() - inUseBefore, rssBuilt - rssBefore,
        peakBuild - rssBefore);
  // The catalogue drops what matching left on the keypoints it stores.
  for (keypoint* k : kb->keypoints) {
    std::vector<double>().swap(k->bestSqDists);
    std::vector<keypoint*>().swap(k->bestMatches);
    std::vector<keypoint*>().swap(k->transformMatches);
    std::vector<double>().swap(k->transformErrors);
  }
  std::printf("%-46s %10.1f %10.1f\n", "in use without what matching left",
              (allocatorInUse() - inUseBefore) / 1e6,
              static_cast<double>(allocatorInUse() - inUseBefore) / kb->keypoints.size());
  delete kb;
}

void catalogueStore(const std::string& path) {
  malloc_trim(0);
  resetPeak();
  const size_t inUseBefore = allocatorInUse();
  const long rssBefore = bench::residentKB();
  CatalogueStore* store = new CatalogueStore();
  KnowledgeBase* kb = new KnowledgeBase();
  ModelPlaces places;
  double loadSeconds, buildSeconds;
  {
    bench::QuietStdout quiet;
    store->open(path, false, std::chrono::milliseconds(5000), nullptr);
    const double t0 = bench::now();
    {
      SqlTransaction t(store->db(), false);
      store->checkSchema(false);
      store->loadKnowledgeBase(*kb, LoadPurpose::recognition, places, 4);
    }
    const double t1 = bench::now();
    kb->ensureIndex();
    buildSeconds = bench::now() - t1;
    loadSeconds = t1 - t0;
  }
  std::printf("catalogue %s loaded for recognition in %.2f s (4 threads), index built in %.2f s\n",
              path.c_str(), loadSeconds, buildSeconds);
  describeGroups(*kb);
  Split s = splitOf(*kb);
  addPlaces(s, places);
  const long rssKB = bench::residentKB() - rssBefore;
  print(s, kb->keypoints.size(), allocatorInUse() - inUseBefore, rssKB,
        bench::peakResidentKB() - rssBefore);
  delete kb;
  delete store;
}

}  // namespace

TAVORIN_BENCH(kbmemory) {
  if (!bench::cataloguePath().empty()) {
    catalogueStore(bench::cataloguePath());
    return;
  }
  syntheticStore();
}
