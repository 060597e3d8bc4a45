// Keypoints handed in for recognition, as a shard's actor receives them from
// the network: arbitrary records (frames, descriptors, the nearest distances
// of other shards, the stored count of all shards) recognised against an
// in-memory catalogue that holds a learned object, in one round and in the
// two rounds of a shard. Records out of range are refused as usage errors;
// any others are recognised with well-formed answers, the two rounds without
// anything elsewhere answer as one round, and the catalogue stays as it was.
//
// Input: a flag byte (1: descriptors as float32 values, else bytes; 2: a
// float32 nearest distance elsewhere per keypoint; 4: restricted to the
// object), a uint16 stored count elsewhere, then per keypoint x, y, sigma
// and orientation as float32, its descriptor and its distance elsewhere.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/Catalogue.h"
#include "fuzz/fuzz_catalogue.h"

namespace {

class Reader {
public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool has(size_t n) const { return static_cast<size_t>(end_ - p_) >= n; }
  uint8_t byte() { return has(1) ? *p_++ : 0; }
  float f32() {
    float v = 0;
    if (has(4)) {
      std::memcpy(&v, p_, 4);
      p_ += 4;
    }
    return v;
  }

private:
  const uint8_t* p_;
  const uint8_t* end_;
};

bool wellFormed(const ImageMatches& m) {
  for (const FoundAnswer& a : m.answers) {
    if (!(a.probability >= 0 && a.probability <= 1) || !std::isfinite(a.error) || !(a.score >= 0) ||
        a.support < 0 || a.inliers < 0 || a.objectID != 0)
      return false;
    for (double c : a.corners)
      if (std::isinf(c)) return false;
  }
  return m.answers.size() <= m.matches.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CatalogueSettings one;
  one.extractionThreads = 1;
  std::unique_ptr<Catalogue> catalogue = Catalogue::inMemory(one);
  fuzz::check(catalogue->importText(fuzz::baseCatalogue().path()).ok(), "the base catalogue imports");
  const CatalogueResult<CatalogueListing> before = catalogue->list();

  Reader in(data, size);
  const uint8_t flags = in.byte();
  const size_t storedElsewhere = static_cast<size_t>(in.byte()) << 8 | in.byte();
  KeypointRecords records;
  ShardContext shard;
  const size_t descriptorBytes = flags & 1 ? 128 * 4 : 128;
  const size_t recordBytes = 16 + descriptorBytes + (flags & 2 ? 4 : 0);
  while (in.has(recordBytes) && records.marks.size() < 512) {
    KeypointMark m;
    m.x = in.f32();
    m.y = in.f32();
    m.scale = in.f32();
    m.orientation = in.f32();
    records.marks.push_back(m);
    for (int i = 0; i < 128; ++i) records.descriptors.push_back(flags & 1 ? in.f32() : in.byte());
    if (flags & 2) shard.nearestElsewhere.push_back(in.f32());
  }
  FindOptions options;
  if (flags & 4) options.object = "#0";

  const CatalogueResult<ImageMatches> alone = catalogue->findKeypoints(records, options);
  const CatalogueResult<std::shared_ptr<KeypointSearch>> search = catalogue->searchKeypoints(records);
  fuzz::check(alone.ok() == search.ok(), "one round and two refuse the same records");
  if (!alone.ok()) {
    fuzz::check(alone.error.kind == CatalogueErrorKind::usage, "records are refused as usage errors");
    return 0;
  }
  fuzz::check(wellFormed(alone.value), "the answers are well formed");
  fuzz::check(search.value->nearest.size() == records.marks.size(), "a nearest distance per keypoint");
  const CatalogueResult<ImageMatches> two = catalogue->recogniseSearched(*search.value, ShardContext(), options);
  fuzz::check(two.ok() && two.value.answers.size() == alone.value.answers.size(),
              "two rounds with nothing elsewhere answer as one");
  for (size_t i = 0; i < two.value.answers.size(); ++i)
    fuzz::check(std::memcmp(&two.value.answers[i].probability, &alone.value.answers[i].probability,
                            sizeof(double)) == 0,
                "with the same numbers");
  shard.storedKeypoints = search.value->storedKeypoints + storedElsewhere;
  const CatalogueResult<ImageMatches> shared = catalogue->recogniseSearched(*search.value, shard, options);
  fuzz::check(shared.ok() && wellFormed(shared.value), "with others elsewhere, well-formed answers");
  const CatalogueResult<CatalogueListing> after = catalogue->list();
  fuzz::check(before.ok() && after.ok() && after.value.objects.size() == before.value.objects.size() &&
                  after.value.objects[0].keypoints == before.value.objects[0].keypoints,
              "the catalogue stays as it was");
  return 0;
}
