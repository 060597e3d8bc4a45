#ifndef TAVORIN_CATALOGUE_TYPES_H
#define TAVORIN_CATALOGUE_TYPES_H

// The records that catalogue operations take and give: images handed in,
// options of the changing operations, and one result record per operation.
// Plain values, copied freely; nothing here points into the catalogue.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/errors.h"
#include "image/ImageBuffer.h"

// A decoded 8-bit grey image. The pixels stay the caller's and are only read.
struct CatalogueImage {
  std::string label;   // how results and messages name the image (a file name)
  ImageBuffer buffer;  // width x height bytes, row by row
};

// Hands an operation its images one at a time, so that a long list need not
// be in memory at once. fetch fills `image` for index 0..count-1 (its pixels
// valid until the next call) or returns an error: a changing operation then
// stops and changes nothing; find reports the error for that image and goes on.
struct ImageSupply {
  size_t count = 0;
  std::function<CatalogueError(size_t index, CatalogueImage& image)> fetch;

  // A supply over images already decoded (kept alive by the caller).
  static ImageSupply of(const std::vector<CatalogueImage>& images);
};

// Called after each image of an operation with its index and the seconds it took.
typedef std::function<void(size_t index, double seconds)> ImageProgress;

// Whether training images are stored in the catalogue: as before (the
// catalogue's setting), from now on (--keep-images), or no longer, the
// stored ones deleted (--drop-images). Part of the operation's transaction.
enum class ImageKeeping { asBefore, keep, drop };

struct ChangeOptions {
  ImageKeeping images = ImageKeeping::asBefore;
  // learn, add-model: learn an image although an object already matches it.
  bool allowDuplicate = false;
  // learn, add-model, add-view: an image without keypoints stops the call
  // (kind usage) instead of becoming an object or model that nothing matches.
  bool requireKeypoints = false;
  // learn: the objects' names, one per image or none (then each is named
  // after its image's label: "dir/cat.png" gives "cat", "cat-2" when taken).
  // A given name must be free; a derived one gets the first free suffix.
  std::vector<std::string> names;
  ImageProgress progress;
  // Asked just before the change is committed (on the calling thread, with
  // the catalogue's locks held): true stops the call (kind usage), and
  // nothing is changed. For a front end whose user stopped a long call.
  std::function<bool()> cancelled;
};

// A similarity from a model's frame to an image: a point (X, Y) of the model
// maps to x = s cos(o) X - s sin(o) Y + column, y = s sin(o) X + s cos(o) Y + row.
// Pixels; orientation in radians.
struct Pose {
  double scale = 1.0;
  double orientation = 0.0;
  double columnTranslation = 0.0;
  double rowTranslation = 0.0;
};

struct LearnedObject {
  int objectID = -1;
  int modelID = -1;
  std::string name;
  size_t keypoints = 0;
  std::string image;  // the image's label
  int imageID = -1;   // the stored image's ID when images are kept, else -1
};

struct AddedView {
  int objectID = -1;
  int modelID = -1;
  std::string modelName;
  bool merged = false;  // merged into an existing model (else a new model)
  size_t keypoints = 0;
  double error = 0.0;        // merged only: fit error of the image to the model
  double probability = 0.0;  // merged only
  Pose pose;                 // merged only: model frame to the image
  std::string image;
  int imageID = -1;
};

struct AddedModel {
  int objectID = -1;
  int modelID = -1;
  std::string modelName;
  size_t keypoints = 0;
  std::string image;
  int imageID = -1;
};

struct ForgottenObject {
  int objectID = -1;
  std::string name;
};

struct ForgottenModel {
  int objectID = -1;
  int modelID = -1;
  std::string modelName;
};

// One image of forget-view: removed, or not learned into the object (then
// nothing was removed for it).
struct ForgottenView {
  int objectID = -1;
  std::string image;
  bool removed = false;
  int modelID = -1;
  size_t keypoints = 0;  // keypoints taken out
  bool merged = false;   // the view had been merged: error and pose are known
  double error = 0.0;
  Pose pose;
};

struct Renamed {
  int objectID = -1;
  int modelID = -1;  // -1 when the object was renamed
  std::string name;
};

struct Parameters {
  double probOfMatch = 0.9;
  double errorThreshold = 16.0;
};

struct ModelSummary {
  int modelID = -1;
  std::string name;
  int images = 0;
  size_t keygroups = 0;
  size_t keypoints = 0;
  int frameWidth = 0;  // the size of the image that set the model's frame; 0 when not known
  int frameHeight = 0;
};

struct ObjectSummary {
  int objectID = -1;
  std::string name;
  int images = 0;
  size_t keypoints = 0;
  std::vector<ModelSummary> models;
};

struct CatalogueListing {
  std::string database;  // the path, or empty for an in-memory catalogue
  bool keepsImages = false;
  size_t storedImages = 0;
  std::vector<ObjectSummary> objects;
  Parameters parameters;
};

// A keypoint's place in an image: pixels, sigma in pixels, radians.
struct KeypointMark {
  double x = 0.0;
  double y = 0.0;
  double scale = 0.0;
  double orientation = 0.0;
};

struct FoundMatch {
  int objectID = -1;
  std::string objectName;
  int modelID = -1;
  std::string modelName;
  double probability = 0.0;
  double error = 0.0;
  Pose pose;
  // Only when FindOptions::inliers: the test image's keypoints that support
  // the match, and the model's outline in the image (the rectangle of the
  // image that set the model's frame, or the box of its keypoints when that
  // size is not known), corners in order.
  std::vector<KeypointMark> inliers;
  bool hasOutline = false;
  double outlineX[4] = {0, 0, 0, 0};
  double outlineY[4] = {0, 0, 0, 0};
};

// One answer: an object instance in the image (service/Answer.h has the
// full contract). Recognition's accepted matches, each refined into a plane
// homography where one holds, outlined, scored, ranked (most probable, then
// most support, then lowest fit error) and merged per instance.
struct FoundAnswer {
  int objectID = -1;
  std::string objectName;
  int modelID = -1;
  std::string modelName;
  double probability = 0.0;  // model matching's probability of match
  double error = 0.0;        // the similarity's fit error
  // -log10 of the chance that the support arose by accident; above 2 is a
  // chance below 1 %.
  double score = 0.0;
  Pose pose;             // the similarity, model frame to the image
  int inliers = 0;       // pairs supporting the similarity
  int support = 0;       // pairs supporting the outline's transform after refinement
  bool homographyOutline = false;  // the outline comes from the homography (else the similarity)
  // Model frame to the image, row-major: (X, Y) -> ((h0 X + h1 Y + h2) / w,
  // (h3 X + h4 Y + h5) / w), w = h6 X + h7 Y + h8; the similarity's matrix
  // when the similarity's outline stands.
  double homography[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // modelBox mapped into the image: x, y of its top-left, top-right,
  // bottom-right and bottom-left corners (clockwise on screen).
  double corners[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // The model-frame rectangle outlined (left, top, right, bottom): the image
  // that set the model's frame, or the box of its keypoints when its size
  // (imageWidth x imageHeight, else 0 x 0) is not known.
  double modelBox[4] = {0, 0, 0, 0};
  int imageWidth = 0;
  int imageHeight = 0;
  int merged = 0;  // other matches of this instance merged into the answer
  // Only when FindOptions::inliers: the test keypoints of the support.
  std::vector<KeypointMark> supportMarks;
};

// The matches of one image, best fit first, or why the image was not read;
// and its answers, best first.
struct ImageMatches {
  std::string image;
  int width = 0;
  int height = 0;
  std::vector<FoundMatch> matches;
  std::vector<FoundAnswer> answers;
  CatalogueError error;
};

struct FindOptions {
  std::string object;  // when not empty: only this object (a name or #ID)
  bool inliers = false;
  ImageProgress progress;
};

struct TextExport {
  std::string file;
  size_t objects = 0;
  size_t keypoints = 0;
  size_t images = 0;
};

struct TextImport {
  std::string file;
  size_t objects = 0;
  size_t models = 0;
  size_t keypoints = 0;
  size_t images = 0;
};

// Test keypoints handed in instead of an image: extraction's records (the
// frames extractKeypointMarks gives, in its order) with their descriptors,
// 128 values a keypoint, keypoint after keypoint. Positions and sigma lie
// within 0..2^30 (sigma above 0), orientations within -8..8 radians,
// descriptor values within 0..2^20, all finite.
struct KeypointRecords {
  std::vector<KeypointMark> marks;
  std::vector<double> descriptors;  // 128 x marks.size()
};

// For recognition in a catalogue that holds one shard of a catalogue split
// over several files: what the other shards hold.
struct ShardContext {
  // The stored keypoints of all shards together, which the probability of a
  // match and the answers' scores count; 0 for this catalogue's own.
  size_t storedKeypoints = 0;
  // Per test keypoint, in order: the squared descriptor distance of the
  // nearest keypoint the other shards hold (+inf for none). A value below
  // this catalogue's own nearest (a negative one always) means the keypoint
  // matches in another shard and not here; otherwise that keypoint competes
  // in the ratio test. Empty: nothing elsewhere.
  std::vector<double> nearestElsewhere;
};

// What Catalogue::copyObjects wrote.
struct CopiedObjects {
  std::string file;
  size_t objects = 0;
  size_t models = 0;
  size_t keypoints = 0;
  // Keygroup links (made when a model was added to an object) to objects
  // that were not copied: kept as stored, passed over by the copy's loads.
  size_t outsideLinks = 0;
};

#endif
