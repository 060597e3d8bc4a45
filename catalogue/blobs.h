#ifndef TAVORIN_CATALOGUE_BLOBS_H
#define TAVORIN_CATALOGUE_BLOBS_H

// The compact byte forms in which the catalogue stores what a row cannot
// hold as columns: the keypoints of one training image (view), the keygroups
// of one model, a stored image's scale space and keypoint IDs. Every number
// comes back bit for bit: descriptors are one byte a value when all 128 are
// whole numbers 0..255 (as extraction gives them), doubles otherwise; frame
// values are floats only when the float holds the double exactly. Decoders
// check every length and range and report a damaged blob by returning false.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class keypoint;
class keygroup;

// Appends little-endian numbers and LEB128 varints to a byte string.
class BlobWriter {
public:
  void byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void varint(uint64_t v);
  void signedVarint(int64_t v) { varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void f32(float v);
  void f64(double v);
  void raw(const void* data, size_t size) { out_.append(static_cast<const char*>(data), size); }
  std::string& bytes() { return out_; }

private:
  std::string out_;
};

// Reads what BlobWriter wrote; any read past the end or out of range makes
// ok() false for good (and returns zeros), so callers check once at the end.
class BlobReader {
public:
  BlobReader(const unsigned char* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t byte();
  uint64_t varint();
  int64_t signedVarint() {
    const uint64_t v = varint();
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
  }
  // A signed varint that must fit an int.
  int intValue();
  // A signed varint of magnitude at most 2^40: a difference of two IDs or places.
  int64_t delta();
  // A count that must be at most `limit` (and so at most what the rest of
  // the blob can hold when the caller passes that).
  size_t count(size_t limit);
  float f32();
  double f64();
  const unsigned char* raw(size_t size);
  size_t left() const { return ok_ ? static_cast<size_t>(end_ - p_) : 0; }
  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && p_ == end_; }
  void fail() { ok_ = false; }

private:
  const unsigned char* p_;
  const unsigned char* end_;
  bool ok_ = true;
};

// The keypoints of one view, in list order: ID, keygroup ID (within the
// view's model), both frames, detector level and octave, the matched
// keypoint's ID when set, and the descriptor (exactly 128 values; shorter or
// longer descriptors are stored as 128, as the knowledge base keeps them).
std::string encodeViewKeypoints(const std::vector<keypoint*>& keypoints);

// One decoded keypoint record besides the keypoint itself.
struct DecodedKeypointLinks {
  int groupID;
  bool matched;
  int matchedID;
};

// Appends new keypoints (IDs as stored, the counter untouched) and their
// links to the two vectors. False, with nothing appended, for a damaged blob.
bool decodeViewKeypoints(const unsigned char* data, size_t size, std::vector<keypoint*>& out,
                         std::vector<DecodedKeypointLinks>& links);

// A neighbour link as the text format names it: object, model and keygroup ID.
struct NeighbourRef {
  int objectID;
  int modelID;
  int groupID;
};

// The keygroups of one model in the model's order: each one's ID, its place
// in the store's list of all keygroups (seq) and its neighbour links.
struct GroupList {
  std::vector<int> ids;
  std::vector<int64_t> seqs;
  std::vector<size_t> neighbourStart;  // ids.size() + 1 offsets into neighbours
  std::vector<NeighbourRef> neighbours;
};

// The list of a model's keygroups in memory, their places given by seqs
// (parallel to the model's keygroups). Neighbours whose keygroup or model has
// no object (a record taken out of the store) cannot be named and are left
// out, as the text format would.
GroupList groupListOf(const std::vector<keygroup*>& groups, const std::vector<int64_t>& seqs);
std::string encodeGroups(const GroupList& groups);
bool decodeGroups(const unsigned char* data, size_t size, GroupList& out);

// A Gaussian scale space (per octave, per level, a list of ints) and a list
// of keypoint IDs, for stored training images.
std::string encodeScaleSpace(const std::vector<std::vector<std::vector<int>>>& space);
bool decodeScaleSpace(const unsigned char* data, size_t size,
                      std::vector<std::vector<std::vector<int>>>& out);
std::string encodeIDs(const std::vector<int>& ids);
bool decodeIDs(const unsigned char* data, size_t size, std::vector<int>& out);

#endif
