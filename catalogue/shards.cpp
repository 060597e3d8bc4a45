// Recognition of keypoints handed in (one round, or the two rounds of a
// catalogue split into shards), and what making and growing shards needs:
// loading at once, copying objects into a new file, the object ID counter.

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "catalogue/internal.h"
#include "knowledge/recognition.h"

namespace {

// Stands in KeypointSearch::nearest for a keypoint without a match, so a minimum taken with any
// real distance ignores it.
const double kInf = std::numeric_limits<double>::infinity();
const size_t kDescriptor = 128;

// Bounds of handed-in records, far beyond anything extraction gives, so
// that no later computation overflows or converts an infinite value.
const double kPositionLimit = 1073741824.0;  // 2^30
const double kOrientationLimit = 8.0;
const double kDescriptorLimit = 1048576.0;  // 2^20

// Both bounds are inclusive, and NaN and infinities are refused. A range starting at 0 therefore
// lets 0 itself through, which is why the scale needs a separate test for being above 0.
bool within(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

// The records as test keypoints (new'ed, the caller's), checked first.
std::vector<keypoint*> keypointsOf(const KeypointRecords& records) {
  // The descriptors are one flat array indexed by the number of marks, so this must hold before
  // any value is read: 3 marks need exactly 384 values. No marks with no values passes and gives
  // an empty list.
  if (records.descriptors.size() != records.marks.size() * kDescriptor)
    throwCatalogueError(CatalogueErrorKind::usage,
                        "keypoints need 128 descriptor values each: " + std::to_string(records.marks.size()) +
                            " keypoints with " + std::to_string(records.descriptors.size()) + " values");
  // Every record is checked before the first keypoint is allocated, so a refusal here has nothing
  // to free.
  for (size_t i = 0; i < records.marks.size(); ++i) {
    const KeypointMark& m = records.marks[i];
    if (!within(m.x, -kPositionLimit, kPositionLimit) || !within(m.y, -kPositionLimit, kPositionLimit) ||
        !within(m.scale, 0, kPositionLimit) || !(m.scale > 0) ||
        !within(m.orientation, -kOrientationLimit, kOrientationLimit))
      throwCatalogueError(CatalogueErrorKind::usage,
                          "keypoint " + std::to_string(i) +
                              " has a position, sigma or orientation out of range (or not finite)");
    for (size_t j = 0; j < kDescriptor; ++j)
      if (!within(records.descriptors[i * kDescriptor + j], -kDescriptorLimit, kDescriptorLimit))
        throwCatalogueError(CatalogueErrorKind::usage,
                            "keypoint " + std::to_string(i) + " has a descriptor value out of range (or not finite)");
  }
  std::vector<keypoint*> keypoints;
  // With the room reserved, push_back cannot reallocate and throw between a keypoint's allocation
  // and its entry in the list, so the handler below reaches each one.
  keypoints.reserve(records.marks.size());
  try {
    for (size_t i = 0; i < records.marks.size(); ++i) {
      // As the extractor makes them: both frames the image's.
      const KeypointMark& m = records.marks[i];
      keypoint* k = new keypoint();
      keypoints.push_back(k);
      k->imageX = k->modelX = m.x;
      k->imageY = k->modelY = m.y;
      k->imageScale = k->modelScale = m.scale;
      k->imageOrientation = k->modelOrientation = m.orientation;
      // Keypoint i owns the values from i * 128 on: keypoint 2 takes 256 to 383.
      const double* d = records.descriptors.data() + i * kDescriptor;
      k->desc.assign(d, d + kDescriptor);
    }
  } catch (...) {
    // The caller has not received the list yet, so its OwnedKeypoints could not free these.
    for (keypoint* k : keypoints) delete k;
    throw;
  }
  return keypoints;
}

// A fresh test keypoint with the search results of another: recognition
// writes its keypoints' match state, which a second round must not see.
keypoint* searchedCopy(const keypoint* k) {
  keypoint* c = frameCopy(k);
  c->bestSqDists = k->bestSqDists;
  c->bestMatches = k->bestMatches;
  return c;
}


// Deletes the keypoints it holds when it goes.
struct OwnedKeypoints {
  std::vector<keypoint*> list;
  ~OwnedKeypoints() { deleteKeypoints(list); }
};

// A null shard or an empty list of distances passes, as nothing is then known from elsewhere.
// Otherwise there must be one distance for each keypoint, matched by position.
void checkShard(const ShardContext* shard, size_t keypoints) {
  if (shard && !shard->nearestElsewhere.empty() && shard->nearestElsewhere.size() != keypoints)
    throwCatalogueError(CatalogueErrorKind::usage,
                        "the nearest distances elsewhere are " + std::to_string(shard->nearestElsewhere.size()) +
                            " values for " + std::to_string(keypoints) + " keypoints");
}

ImageMatches keypointsEntry() {
  ImageMatches entry;
  entry.image = "keypoints";
  return entry;
}

}  // namespace

// The search owns its keypoints for as long as it lives; recogniseSearched only copies them, so
// one search can serve several calls.
KeypointSearch::~KeypointSearch() { deleteKeypoints(keypoints_); }

// Goes through the same preparation as a find with default options, but its body only reads how
// many stored keypoints the loaded knowledge base holds.
CatalogueResult<size_t> Catalogue::load() {
  return catalogueCall<size_t>([&]() {
    Preparation p;
    prepareFind(FindOptions(), p);
    size_t stored = 0;
    atPrepared(FindOptions(), p, [&]() { stored = loaded_->service->knowledgeBase.keypoints.size(); });
    return stored;
  });
}

CatalogueResult<ImageMatches> Catalogue::findKeypoints(const KeypointRecords& records, const FindOptions& options,
                                                       const ShardContext* shard) {
  return catalogueCall<ImageMatches>([&]() {
    // The request is checked and converted before prepareFind, so malformed input fails without
    // any preparation of the knowledge base.
    checkShard(shard, records.marks.size());
    OwnedKeypoints keypoints;
    keypoints.list = keypointsOf(records);
    Preparation p;
    prepareFind(options, p);
    ImageMatches entry = keypointsEntry();
    atPrepared(options, p, [&]() {
      entry.matches = recognise(keypoints.list, p.objectID, options.inliers, p.frames, entry.answers, shard);
    });
    nameFound(p, entry);
    return entry;
  });
}

// The first of two rounds: searches the loaded knowledge base and keeps the results on the
// keypoints for recogniseSearched. The nearest list has one squared distance per record, in record
// order, the shape checkShard asks of nearestElsewhere.
CatalogueResult<std::shared_ptr<KeypointSearch>> Catalogue::searchKeypoints(const KeypointRecords& records) {
  return catalogueCall<std::shared_ptr<KeypointSearch>>([&]() {
    std::shared_ptr<KeypointSearch> search(new KeypointSearch());
    search->keypoints_ = keypointsOf(records);
    Preparation p;
    prepareFind(FindOptions(), p);
    atPrepared(FindOptions(), p, [&]() {
      const KnowledgeBase& kb = loaded_->service->knowledgeBase;
      std::string error;
      if (!searchForRecognition(kb, search->keypoints_, error))
        throwCatalogueError(CatalogueErrorKind::io, "the search failed: " + error);
      // Stamped in the same callback as the search, so that the two numbers name the very state
      // whose records the matches point to.
      search->generation_ = loaded_->generation;
      search->load_ = loaded_->loads;
      search->storedKeypoints = kb.keypoints.size();
    });
    search->nearest.reserve(search->keypoints_.size());
    for (const keypoint* k : search->keypoints_) {
      // A distance counts only with a stored record behind it: an empty match list, a null first
      // match or no distances gives infinity.
      const bool found = !k->bestMatches.empty() && k->bestMatches[0] != nullptr && !k->bestSqDists.empty();
      search->nearest.push_back(found ? k->bestSqDists[0] : kInf);
    }
    return search;
  });
}

// The second round: recognises from the results searchKeypoints kept, now with the distances found
// elsewhere, which must match the search's keypoints in number.
CatalogueResult<ImageMatches> Catalogue::recogniseSearched(const KeypointSearch& search, const ShardContext& shard,
                                                           const FindOptions& options) {
  return catalogueCall<ImageMatches>([&]() {
    checkShard(&shard, search.keypoints_.size());
    Preparation p;
    prepareFind(options, p);
    ImageMatches entry = keypointsEntry();
    atPrepared(options, p, [&]() {
      // The search's stored records are those of the state loaded now only
      // when neither a change nor a load came in between; else search again.
      const bool same = search.generation_ == loaded_->generation && search.load_ == loaded_->loads;
      OwnedKeypoints copies;
      copies.list.reserve(search.keypoints_.size());
      for (const keypoint* k : search.keypoints_) copies.list.push_back(searchedCopy(k));
      entry.matches = recognise(copies.list, p.objectID, options.inliers, p.frames, entry.answers, &shard, same);
    });
    nameFound(p, entry);
    return entry;
  });
}

// Builds the copy in a temporary catalogue, which takes the requested name only once all objects
// are copied.
CatalogueResult<CopiedObjects> Catalogue::copyObjects(const std::vector<int>& objectIDs, const std::string& file) {
  return catalogueCall<CopiedObjects>([&]() {
    if (file.empty()) throwCatalogueError(CatalogueErrorKind::usage, "no file named for the copy");
    struct stat st;
    // lstat does not follow links, so even a symbolic link whose target is gone counts as
    // existing.
    if (::lstat(file.c_str(), &st) == 0)
      throwCatalogueError(CatalogueErrorKind::conflict, file + " exists already (left as it is)");
    const std::string temp = makeCatalogueFile(file);
    CopiedObjects result;
    try {
      // Opened inside the try, so that a failure to open the source also removes the temporary
      // file.
      Reader reader(*this);
      const CopyCounts counts = reader.store().copyObjectsInto(objectIDs, temp);
      result.objects = counts.objects;
      result.models = counts.models;
      result.keypoints = counts.keypoints;
      result.outsideLinks = counts.outsideLinks;
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    placeCatalogueFile(temp, file, false);
    result.file = file;
    return result;
  });
}

CatalogueResult<int> Catalogue::nextObjectID() {
  return catalogueCall<int>([&]() {
    Reader reader(*this);
    // One transaction around both reads, so the schema checked is that of the state the counter
    // comes from.
    SqlTransaction t(reader.store().db(), false);
    reader.store().checkSchema(false);
    return reader.store().counters().nextObjectID;
  });
}

// Returns the counter as it stands afterwards, which may be above what was asked.
CatalogueResult<int> Catalogue::raiseNextObjectID(int atLeast, const ChangeOptions& options) {
  return catalogueCall<int>([&]() {
    if (atLeast < 0) throwCatalogueError(CatalogueErrorKind::usage, "object IDs are not negative");
    int next = 0;
    change(options, KnowledgeUse::none, [&](CatalogueCounters& counters) {
      // Only ever raised, since lowering it could give an ID twice: at 12, asking for 5 leaves 12
      // and asking for 100 gives 100. The generation is left alone here, as recognition does not
      // use this counter.
      counters.nextObjectID = std::max(counters.nextObjectID, atLeast);
      next = counters.nextObjectID;
    });
    return next;
  });
}
