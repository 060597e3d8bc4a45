// Encoders and checked decoders of the catalogue's blobs (see blobs.h).

#include "catalogue/blobs.h"

#include <climits>
#include <cstring>
#include <memory>

#include "records/keygroup.h"
#include "records/keypoint.h"
#include "records/model.h"
#include "records/object.h"

namespace {

// Each encoder starts its blob with one of these format bytes and the matching decoder refuses any
// other value. None of them is 0, the value byte() returns when there is nothing to read, so an
// empty blob is refused by the same test.
const uint8_t kViewFormat = 1;
const uint8_t kGroupsFormat = 1;
const uint8_t kSpaceFormat = 1;
const uint8_t kIDsFormat = 1;
const size_t kDescriptorLength = 128;

// Flags of a keypoint record.
const uint8_t kModelFrameIsImageFrame = 1;  // model fields equal the image fields bit for bit
const uint8_t kDescriptorBytes = 2;
const uint8_t kHasMatch = 4;
const uint8_t kImageFloats = 8;
const uint8_t kModelFloats = 16;
// The sum of the five flags above (1 + 2 + 4 + 8 + 16). A new flag must be added here too, or the
// decoder fails every record that carries it.
const uint8_t kKnownFlags = 31;

// Compares representations, not values: 0.0 and -0.0 differ here though == calls them equal, and a
// NaN equals its own copy. The shorter encodings are chosen with this test, so decoding restores
// the exact bits.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// True when every value survives the trip to float and back unchanged: 0.5 does, 0.1 does not.
bool fitsFloat(const double* v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!sameBits(static_cast<double>(static_cast<float>(v[i])), v[i])) return false;
  return true;
}

// A descriptor value that one byte holds exactly (not -0.0, not 0.5).
bool descriptorFitsBytes(const std::vector<double>& d) {
  for (size_t i = 0; i < kDescriptorLength; ++i) {
    const double v = i < d.size() ? d[i] : 0.0;
    // Written as a negated range so that NaN fails too, and tested before the cast below, because
    // converting an out-of-range double to uint8_t is undefined.
    if (!(v >= 0.0 && v <= 255.0)) return false;
    if (!sameBits(static_cast<double>(static_cast<uint8_t>(v)), v)) return false;
  }
  return true;
}

// The four values share one width, 16 bytes as floats or 32 as doubles, so a single value that
// needs a double widens the whole frame. The choice is kept in the record's flags, which
// readFrame's caller must consult.
void writeFrame(BlobWriter& w, const double* v, bool floats) {
  for (int i = 0; i < 4; ++i) {
    if (floats)
      w.f32(static_cast<float>(v[i]));
    else
      w.f64(v[i]);
  }
}

void readFrame(BlobReader& r, double* v, bool floats) {
  for (int i = 0; i < 4; ++i) v[i] = floats ? static_cast<double>(r.f32()) : r.f64();
}

}  // namespace

// Seven bits per byte, lowest first, with the top bit set on every byte but the last. 300 becomes
// 0xAC 0x02: its low seven bits, 0x2C, with the top bit added, then the remaining 2.
void BlobWriter::varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void BlobWriter::f32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Shifting fixes the order as lowest byte first whatever the machine's own byte order, so a
  // catalogue file can move between machines.
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void BlobWriter::f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

// Failure is sticky: once ok_ is false every later read gives 0 and does not advance. Decoders can
// therefore read several fields in a row and check once, before the values are used.
uint8_t BlobReader::byte() {
  if (!ok_ || p_ == end_) {
    ok_ = false;
    return 0;
  }
  return *p_++;
}

uint64_t BlobReader::varint() {
  uint64_t v = 0;
  // At most ten bytes are read (shifts 0 to 63). A tenth byte that still announces another one
  // fails the reader instead of shifting past the width of v.
  for (int shift = 0; shift < 64; shift += 7) {
    const uint8_t b = byte();
    if (!ok_) return 0;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  ok_ = false;
  return 0;
}

int BlobReader::intValue() {
  const int64_t v = signedVarint();
  if (v < INT_MIN || v > INT_MAX) {
    ok_ = false;
    return 0;
  }
  return static_cast<int>(v);
}

// Bounds a stored difference to 2^40 either way, so that adding it to an ID in int range cannot
// overflow int64_t. The callers can then compute the sum first and test it against the int range
// afterwards.
int64_t BlobReader::delta() {
  const int64_t v = signedVarint();
  const int64_t limit = static_cast<int64_t>(1) << 40;
  if (v < -limit || v > limit) {
    ok_ = false;
    return 0;
  }
  return v;
}

// Reads an element count that sizes a reserve or a loop. Callers pass the most elements the
// remaining bytes could hold, so a damaged count fails here before memory is requested for it; the
// 0 returned then leaves their loops empty.
size_t BlobReader::count(size_t limit) {
  const uint64_t v = varint();
  if (v > limit) {
    ok_ = false;
    return 0;
  }
  return static_cast<size_t>(v);
}

float BlobReader::f32() {
  const unsigned char* b = raw(4);
  if (!b) return 0.0f;
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(b[i]) << (8 * i);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

double BlobReader::f64() {
  const unsigned char* b = raw(8);
  if (!b) return 0.0;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(b[i]) << (8 * i);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

const unsigned char* BlobReader::raw(size_t size) {
  // Compares with the bytes left instead of forming p_ + size, which could point past the buffer.
  // The pointer returned refers into the caller's data and lives only as long as that does.
  if (!ok_ || static_cast<size_t>(end_ - p_) < size) {
    ok_ = false;
    return nullptr;
  }
  const unsigned char* start = p_;
  p_ += size;
  return start;
}

// ---------------------------------------------------------------- keypoints of a view

std::string encodeViewKeypoints(const std::vector<keypoint*>& keypoints) {
  // Record layout: flags, ID and group differences, image frame, scale index, octave, model frame
  // unless it equals the image frame, model image index, match difference if any, descriptor.
  // decodeViewKeypoints reads in this same order, so a change on one side needs the other and a
  // new format byte.
  BlobWriter w;
  w.byte(kViewFormat);
  w.varint(keypoints.size());
  int64_t previousID = -1, previousGroup = -1;
  for (const keypoint* k : keypoints) {
    const double image[4] = {k->imageX, k->imageY, k->imageScale, k->imageOrientation};
    const double model[4] = {k->modelX, k->modelY, k->modelScale, k->modelOrientation};
    uint8_t flags = 0;
    bool sameFrame = true;
    for (int i = 0; i < 4; ++i) sameFrame = sameFrame && sameBits(image[i], model[i]);
    if (sameFrame) flags |= kModelFrameIsImageFrame;
    if (descriptorFitsBytes(k->desc)) flags |= kDescriptorBytes;
    if (k->matchedKeypoint != nullptr) flags |= kHasMatch;
    if (fitsFloat(image, 4)) flags |= kImageFloats;
    if (!sameFrame && fitsFloat(model, 4)) flags |= kModelFloats;
    w.byte(flags);
    const int groupID = k->group ? k->group->id : -1;
    // IDs are stored as the distance from the one expected next, which keeps consecutive runs to
    // zeros: 5, 6, 7 is written as 5, 0, 0. The difference is signed, so any order of IDs can be
    // stored.
    w.signedVarint(static_cast<int64_t>(k->id) - (previousID + 1));
    w.signedVarint(static_cast<int64_t>(groupID) - (previousGroup + 1));
    previousID = k->id;
    previousGroup = groupID;
    writeFrame(w, image, (flags & kImageFloats) != 0);
    w.signedVarint(k->scaleIndex);
    w.signedVarint(k->octave);
    if (!sameFrame) writeFrame(w, model, (flags & kModelFloats) != 0);
    w.signedVarint(k->modelImageIndex);
    // The match is stored by ID, relative to this keypoint's own ID, since a pointer means nothing
    // in a file.
    if (flags & kHasMatch) w.signedVarint(static_cast<int64_t>(k->matchedKeypoint->id) - k->id);
    if (flags & kDescriptorBytes) {
      unsigned char bytes[kDescriptorLength];
      for (size_t i = 0; i < kDescriptorLength; ++i)
        bytes[i] = static_cast<unsigned char>(i < k->desc.size() ? k->desc[i] : 0.0);
      w.raw(bytes, sizeof bytes);
    } else {
      for (size_t i = 0; i < kDescriptorLength; ++i) w.f64(i < k->desc.size() ? k->desc[i] : 0.0);
    }
  }
  return w.bytes();
}

// Appends to out and links in step, one link per keypoint. Group and match come back only as IDs
// in links, for the caller to turn into pointers. On failure both vectors get back their former
// length; on success the caller owns the new keypoints.
bool decodeViewKeypoints(const unsigned char* data, size_t size, std::vector<keypoint*>& out,
                         std::vector<DecodedKeypointLinks>& links) {
  BlobReader r(data, size);
  if (r.byte() != kViewFormat) return false;
  // Every record takes at least 1 + 1 + 1 + 16 + 1 + 1 + 1 + 128 bytes.
  const size_t n = r.count(r.left() / 150);
  if (!r.ok()) return false;
  const size_t firstOut = out.size(), firstLink = links.size();
  out.reserve(firstOut + n);
  links.reserve(firstLink + n);
  int64_t previousID = -1, previousGroup = -1;
  for (size_t i = 0; i < n && r.ok(); ++i) {
    const uint8_t flags = r.byte();
    if (flags & ~kKnownFlags) r.fail();
    const int64_t id = previousID + 1 + r.delta();
    const int64_t group = previousGroup + 1 + r.delta();
    if (id < INT_MIN || id > INT_MAX || group < INT_MIN || group > INT_MAX) r.fail();
    // Must come before the narrowing of id to int and before the previous values are updated from
    // a bad record.
    if (!r.ok()) break;
    previousID = id;
    previousGroup = group;
    std::unique_ptr<keypoint> k(new keypoint(static_cast<int>(id)));
    double image[4], model[4];
    readFrame(r, image, (flags & kImageFloats) != 0);
    k->scaleIndex = r.intValue();
    k->octave = r.intValue();
    if (flags & kModelFrameIsImageFrame)
      std::memcpy(model, image, sizeof image);
    else
      readFrame(r, model, (flags & kModelFloats) != 0);
    k->imageX = image[0];
    k->imageY = image[1];
    k->imageScale = image[2];
    k->imageOrientation = image[3];
    k->modelX = model[0];
    k->modelY = model[1];
    k->modelScale = model[2];
    k->modelOrientation = model[3];
    k->modelImageIndex = r.intValue();
    DecodedKeypointLinks link{static_cast<int>(group), false, 0};
    if (flags & kHasMatch) {
      const int64_t matched = id + r.delta();
      if (matched < INT_MIN || matched > INT_MAX) r.fail();
      link.matched = true;
      link.matchedID = static_cast<int>(matched);
    }
    k->desc.resize(kDescriptorLength);
    if (flags & kDescriptorBytes) {
      const unsigned char* bytes = r.raw(kDescriptorLength);
      if (bytes)
        for (size_t j = 0; j < kDescriptorLength; ++j) k->desc[j] = bytes[j];
    } else {
      for (size_t j = 0; j < kDescriptorLength; ++j) k->desc[j] = r.f64();
    }
    if (!r.ok()) break;
    // Until here the unique_ptr frees a record that broke off halfway. The reserves above mean
    // neither push_back reallocates, so nothing can throw between the release and the pointer
    // being stored.
    out.push_back(k.release());
    links.push_back(link);
  }
  // Bytes left over after the last record count as damage, like a record cut short. Only what this
  // call appended is deleted; keypoints that were in out before stay.
  if (!r.atEnd()) {
    for (size_t i = firstOut; i < out.size(); ++i) delete out[i];
    out.resize(firstOut);
    links.resize(firstLink);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- keygroups of a model

GroupList groupListOf(const std::vector<keygroup*>& groups, const std::vector<int64_t>& seqs) {
  // Flattens the groups into parallel arrays. The neighbours of group i lie from neighbourStart[i]
  // up to neighbourStart[i + 1], so that array has one entry more than ids: groups with 2, 0 and 1
  // neighbours give 0, 2, 2, 3. seqs needs an entry for each group, or at() throws.
  GroupList list;
  list.ids.reserve(groups.size());
  list.seqs.reserve(groups.size());
  list.neighbourStart.reserve(groups.size() + 1);
  for (size_t i = 0; i < groups.size(); ++i) {
    const keygroup* g = groups[i];
    list.ids.push_back(g->id);
    list.seqs.push_back(seqs.at(i));
    list.neighbourStart.push_back(list.neighbours.size());
    for (const keygroup* h : g->neighbors) {
      // A neighbour is stored by its object, model and group IDs, so one that is not attached to a
      // model and an object cannot be named and is dropped.
      if (h == nullptr || h->parentModel == nullptr || h->parentModel->parentObject == nullptr)
        continue;
      list.neighbours.push_back(
          NeighbourRef{h->parentModel->parentObject->id, h->parentModel->id, h->id});
    }
  }
  list.neighbourStart.push_back(list.neighbours.size());
  return list;
}

std::string encodeGroups(const GroupList& groups) {
  BlobWriter w;
  w.byte(kGroupsFormat);
  w.varint(groups.ids.size());
  int64_t previousID = -1, previousSeq = -1;
  for (size_t i = 0; i < groups.ids.size(); ++i) {
    w.signedVarint(static_cast<int64_t>(groups.ids[i]) - (previousID + 1));
    w.signedVarint(groups.seqs[i] - (previousSeq + 1));
    previousID = groups.ids[i];
    previousSeq = groups.seqs[i];
    const size_t first = groups.neighbourStart[i], last = groups.neighbourStart[i + 1];
    w.varint(last - first);
    for (size_t j = first; j < last; ++j) {
      w.signedVarint(groups.neighbours[j].objectID);
      w.signedVarint(groups.neighbours[j].modelID);
      w.signedVarint(groups.neighbours[j].groupID);
    }
  }
  return w.bytes();
}

bool decodeGroups(const unsigned char* data, size_t size, GroupList& out) {
  out = GroupList();
  BlobReader r(data, size);
  if (r.byte() != kGroupsFormat) return false;
  // A group takes at least three bytes (ID, sequence and neighbour count), and so does a neighbour
  // with its three IDs; hence the same divisor for both counts.
  const size_t n = r.count(r.left() / 3);
  out.ids.reserve(n);
  out.seqs.reserve(n);
  out.neighbourStart.reserve(n + 1);
  int64_t previousID = -1, previousSeq = -1;
  for (size_t i = 0; i < n && r.ok(); ++i) {
    const int64_t id = previousID + 1 + r.delta();
    const int64_t seq = previousSeq + 1 + r.delta();
    if (id < INT_MIN || id > INT_MAX || seq < 0) r.fail();
    previousID = id;
    previousSeq = seq;
    out.ids.push_back(static_cast<int>(id));
    out.seqs.push_back(seq);
    out.neighbourStart.push_back(out.neighbours.size());
    const size_t links = r.count(r.left() / 3);
    for (size_t j = 0; j < links && r.ok(); ++j) {
      NeighbourRef ref;
      ref.objectID = r.intValue();
      ref.modelID = r.intValue();
      ref.groupID = r.intValue();
      out.neighbours.push_back(ref);
    }
  }
  // Closes the last group's range, as groupListOf does; without it neighbourStart[i + 1] would be
  // missing for the last group.
  out.neighbourStart.push_back(out.neighbours.size());
  if (!r.atEnd()) {
    out = GroupList();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- stored images

std::string encodeScaleSpace(const std::vector<std::vector<std::vector<int>>>& space) {
  BlobWriter w;
  w.byte(kSpaceFormat);
  w.varint(space.size());
  for (const auto& octave : space) {
    w.varint(octave.size());
    for (const auto& level : octave) {
      w.varint(level.size());
      for (int v : level) w.signedVarint(v);
    }
  }
  return w.bytes();
}

bool decodeScaleSpace(const unsigned char* data, size_t size,
                      std::vector<std::vector<std::vector<int>>>& out) {
  out.clear();
  BlobReader r(data, size);
  if (r.byte() != kSpaceFormat) return false;
  // Each octave, level and value takes at least one byte, so the bytes left bound the count at all
  // three depths.
  const size_t octaves = r.count(r.left());
  for (size_t o = 0; o < octaves && r.ok(); ++o) {
    out.emplace_back();
    const size_t levels = r.count(r.left());
    for (size_t l = 0; l < levels && r.ok(); ++l) {
      out.back().emplace_back();
      std::vector<int>& values = out.back().back();
      const size_t n = r.count(r.left());
      values.reserve(n);
      for (size_t i = 0; i < n && r.ok(); ++i) values.push_back(r.intValue());
    }
  }
  if (!r.atEnd()) {
    out.clear();
    return false;
  }
  return true;
}

std::string encodeIDs(const std::vector<int>& ids) {
  BlobWriter w;
  w.byte(kIDsFormat);
  w.varint(ids.size());
  int64_t previous = -1;
  for (int id : ids) {
    // Order and repeats are kept: 3, 4, 4 is written as 3, 0, -1.
    w.signedVarint(static_cast<int64_t>(id) - (previous + 1));
    previous = id;
  }
  return w.bytes();
}

bool decodeIDs(const unsigned char* data, size_t size, std::vector<int>& out) {
  out.clear();
  BlobReader r(data, size);
  if (r.byte() != kIDsFormat) return false;
  const size_t n = r.count(r.left());
  out.reserve(n);
  int64_t previous = -1;
  for (size_t i = 0; i < n && r.ok(); ++i) {
    const int64_t id = previous + 1 + r.delta();
    if (id < INT_MIN || id > INT_MAX) r.fail();
    previous = id;
    out.push_back(static_cast<int>(id));
  }
  // Refuses the list as a whole, so the caller never sees the IDs read before the damage.
  if (!r.atEnd()) {
    out.clear();
    return false;
  }
  return true;
}
