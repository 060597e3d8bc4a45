#ifndef TAVORIN_CATALOGUE_STORE_H
#define TAVORIN_CATALOGUE_STORE_H

// The catalogue's SQLite file: opening (creating a new file atomically,
// refusing text databases and foreign files), the counters row, the rows of
// objects, models and views, loading a knowledge base for recognition or in
// full, and writing back exactly the records a change made or touched.
// Every call runs inside a transaction the caller holds; failures throw
// CatalogueFailure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/blobs.h"
#include "catalogue/sqlite.h"
#include "catalogue/types.h"
#include "knowledge/KnowledgeBase.h"

struct CatalogueCounters {
  int64_t generation = 0;
  int nextObjectID = 0;
  int nextKeypointID = 0;
  int nextKeygroupID = 0;
  int64_t nextGroupSeq = 0;
  int maxModelCount = 0;
  bool keepsImages = false;
  int nextImageID = 0;
};

struct ObjectRow {
  int64_t seq = -1;
  int id = -1;
  std::string name;
  int nextModelID = 0;
};

struct ModelRow {
  int64_t seq = -1;
  int objectID = -1;
  int id = -1;
  std::string name;
  int imageCount = 0;
  int keygroupCount = 0;
  int frameWidth = 0;
  int frameHeight = 0;
};

// How a training image entered its model (the views.origin column).
enum class ViewOrigin { newObject = 0, newModel = 1, merged = 2, imported = 3 };

struct ViewRow {
  int64_t seq = -1;
  int64_t modelSeq = -1;
  ViewOrigin origin = ViewOrigin::newObject;
  size_t keypointCount = 0;
  int width = 0;  // 0: not known
  int height = 0;
  Pose pose;  // merged views only
  double error = 0.0;
  double probability = 0.0;
};

// The store-wide places (seqs) of a model's keygroups, in the model's order,
// kept as runs of consecutive places: the keygroups an image makes get their
// places in a row, so a loaded store holds a few numbers per model instead
// of one per keygroup.
class GroupPlaces {
public:
  GroupPlaces() = default;
  explicit GroupPlaces(const std::vector<int64_t>& seqs);
  size_t size() const { return size_; }
  // The place of the i-th keygroup; std::out_of_range past the end.
  int64_t at(size_t i) const;
  void push_back(int64_t seq);
  // Keeps the first n places (n at most size()).
  void truncate(size_t n);
  void clear();
  std::vector<int64_t> all() const;
  // The heap block of the runs, for memory reports.
  const std::vector<std::pair<int64_t, size_t>>& runs() const { return runs_; }

private:
  // (first place, index of its keygroup) per run, by index.
  std::vector<std::pair<int64_t, size_t>> runs_;
  size_t size_ = 0;
};

// Where the records of a loaded knowledge base live in the store: each
// model's row and the store-wide places of its keygroups, in the model's
// order. Changes append keygroups at the end of a model, so the first
// groupSeqs.size() keygroups of a model are those already stored.
struct ModelPlace {
  int64_t seq = -1;
  GroupPlaces groupSeqs;
};
typedef std::unordered_map<const model*, ModelPlace> ModelPlaces;

// What a load is for: recognition and learning need the records and the
// index; a text export needs every link as well, and the store's list order
// of keygroups.
enum class LoadPurpose { recognition, full };

// A stored training image.
struct StoredImage {
  int id = -1;
  int width = 0;
  int height = 0;
  std::string pixels;
  std::vector<std::vector<std::vector<int>>> scaleSpace;
  std::vector<int> keypointIDs;
};

// A new, empty catalogue file under a temporary name beside path, which it
// returns; placeCatalogueFile then gives it the name path (an existing file
// there is kept, and the new one dropped, when mayExist; otherwise it fails
// as a conflict) and removes the temporary name.
std::string makeCatalogueFile(const std::string& path);
void placeCatalogueFile(const std::string& temp, const std::string& path, bool mayExist);

// What copyObjects copied.
struct CopyCounts {
  size_t objects = 0;
  size_t models = 0;
  size_t keypoints = 0;
  size_t outsideLinks = 0;
};

class CatalogueStore {
public:
  // Opens the file, created with the schema when missing and `create` is
  // set; an empty path opens an in-memory catalogue. Refuses a missing file
  // when not creating ("no database at PATH"), an empty or foreign file, a
  // text database (naming `tavorin import`), and catalogues of newer
  // versions.
  void open(const std::string& path, bool create, std::chrono::milliseconds busyTimeout,
            std::function<void()> onWait);
  SqlConnection& db() { return db_; }
  const std::string& path() const { return path_; }
  // "PATH" or "the in-memory catalogue", for messages.
  std::string where() const;

  // The schema is checked (and an older one migrated) inside the first
  // transaction of each kind; call after beginning one.
  void checkSchema(bool writing);

  CatalogueCounters counters();
  void writeCounters(const CatalogueCounters& c);
  Parameters parameters();
  void setParameter(const std::string& name, double value);

  // Lookups; false when there is no such row.
  bool objectByID(int id, ObjectRow& out);
  // The first object (in list order) with the name.
  bool objectByName(const std::string& name, ObjectRow& out);
  bool modelByID(int objectID, int id, ModelRow& out);
  bool modelByName(int objectID, const std::string& name, ModelRow& out);
  std::vector<ModelRow> modelsOf(int objectID);
  std::vector<ViewRow> viewsOf(int64_t modelSeq);
  // The names of an object and one of its models; empty when missing.
  std::string objectName(int objectID);
  std::string modelName(int objectID, int modelID);

  std::vector<ObjectSummary> summaries();
  size_t storedImageCount();

  // Replaces kb's whole content by the store's (parameters, records, links,
  // largest model count), its index left stale for the next search to build,
  // and fills places.
  // Decodes keypoints on `threads` threads, and sets the knowledge base to build
  // its index on as many.
  void loadKnowledgeBase(KnowledgeBase& kb, LoadPurpose purpose, ModelPlaces& places, int threads = 1);
  // The keypoints of one view, in order, each with its keygroup ID; the
  // caller owns (and deletes) them.
  std::vector<keypoint*> viewKeypoints(int64_t viewSeq, std::vector<DecodedKeypointLinks>& links);
  GroupList groups(int64_t modelSeq);

  // Writing. Object, model and view rows; the keygroups blob of a model is
  // written whole from the model's list (seqs gives the stored places of its
  // first keygroups, new ones get places from counters).
  int64_t insertObject(const object& o, int nextModelID);
  void setObjectNextModelID(int objectID, int next);
  void renameObject(int objectID, const std::string& name);
  int64_t insertModel(const model& m, int frameWidth, int frameHeight);
  void updateModel(int64_t seq, int imageCount, int keygroupCount);
  void renameModel(int64_t seq, const std::string& name);
  // seqs is extended by the places given to the model's new keygroups.
  void writeGroups(int64_t modelSeq, const model& m, GroupPlaces& seqs,
                   CatalogueCounters& counters);
  void writeGroups(int64_t modelSeq, const GroupList& groups);
  int64_t insertView(const ViewRow& view, const std::vector<keypoint*>& keypoints);
  void deleteView(int64_t viewSeq);
  void deleteModel(int64_t modelSeq);
  void deleteObject(int objectID);

  // Copies the objects' rows (with their models, keygroups, views and
  // keypoints, IDs as they are), the counters but the images' and the
  // parameters into the empty catalogue file `target`, attached to this
  // connection meanwhile (no transaction may be open). Stored images are not
  // copied. Kind notFound for an ID that no object carries.
  CopyCounts copyObjectsInto(const std::vector<int>& objectIDs, const std::string& target);

  void insertImage(const StoredImage& image);
  void deleteImages();
  // Every stored image, in order, for an export.
  std::vector<StoredImage> images();

private:
  SqlConnection db_;
  std::string path_;
};

#endif
