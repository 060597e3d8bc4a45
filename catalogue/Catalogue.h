#ifndef TAVORIN_CATALOGUE_CATALOGUE_H
#define TAVORIN_CATALOGUE_CATALOGUE_H

// A catalogue of learned objects in an SQLite file (or in memory), and the
// operations every front end offers on it: the tavorin command, the HTTP
// server and the Python package all call these, and only map the errors'
// kinds to their own exit codes, HTTP statuses or exceptions.
//
// Objects and models are named by a reference string: a name first, then an
// ID written in decimal; "#N" always means the ID N. IDs are never given
// twice within a catalogue. Every change is one SQLite transaction that
// writes only what changed; a failed operation changes nothing.
//
// Threading. One Catalogue may be shared by many threads:
// - list, parameters, names and lookups read through their own connections
//   and run beside each other and beside a change (SQLite's WAL: readers see
//   the last committed state);
// - changes (learn, add-view, add-model, forget*, rename, setParameter,
//   import) take the catalogue's writer lock in turn, and SQLite's write lock,
//   which other processes share; a writer that waits longer than the busy
//   timeout fails as busy;
// - find works on a knowledge base loaded once and kept while the catalogue's
//   content is unchanged (a change by any process makes the next find load
//   again). Many finds run at once: each extracts with an extractor of its
//   own and recognises against the shared knowledge base under a reader
//   lock, through one internal function (Catalogue::recognise); loading it,
//   making its index current and every change take that lock exclusively.
// The keygroup ID counter is process-wide; the catalogue guards learning
// (and the service's text file operations) with one process-wide lock, so
// several catalogues may be used in one process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "catalogue/errors.h"
#include "catalogue/statelock.h"
#include "catalogue/types.h"

class CatalogueStore;
class KeypointExtractor;
class SiftMatch;
class SiftTavorin;
class keypoint;
class model;
class object;
struct CatalogueCounters;
struct ModelRow;
struct ViewRow;
enum class ViewOrigin;

struct CatalogueSettings {
  // How long a change waits for another process's change before failing as busy.
  std::chrono::milliseconds busyTimeout{30000};
  // Threads of each extraction (results are the same for any count); 0 for
  // every core of the machine.
  int extractionThreads = 0;
  // Called once a change has waited a second for another writer (to say so).
  std::function<void()> onWait;
};

// Test keypoints searched against a catalogue's knowledge base
// (Catalogue::searchKeypoints): per keypoint, in order, the squared
// descriptor distance of its nearest stored keypoint (+inf when none), and
// the number of keypoints stored. Holds the searched keypoints for
// Catalogue::recogniseSearched on the catalogue that made it (which must
// outlive it) and deletes them.
class KeypointSearch {
public:
  std::vector<double> nearest;
  size_t storedKeypoints = 0;

  KeypointSearch() = default;
  ~KeypointSearch();
  KeypointSearch(const KeypointSearch&) = delete;
  KeypointSearch& operator=(const KeypointSearch&) = delete;

private:
  friend class Catalogue;
  std::vector<keypoint*> keypoints_;
  long long generation_ = -1;  // the loaded state searched: its generation and load
  long long load_ = -1;
};

class Catalogue {
public:
  // Opens the catalogue file. For changes (`forChanges`) a missing file is
  // created; otherwise it is an error of kind notFound ("no database at
  // PATH") and nothing is created. A text database, an empty or foreign file
  // is refused (kind damaged) and left as it is.
  static CatalogueResult<std::unique_ptr<Catalogue>> open(const std::string& path, bool forChanges,
                                                          const CatalogueSettings& settings = {});
  // A catalogue that lives in memory only.
  static std::unique_ptr<Catalogue> inMemory(const CatalogueSettings& settings = {});

  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // The file, or empty for an in-memory catalogue.
  const std::string& path() const;

  // Closes the catalogue's connections to its file (which SQLite then tidies:
  // no journal is left beside it). Nothing but destruction may follow. A
  // program about to end may close and then skip the destruction, which
  // frees everything a large catalogue loaded.
  void close();

  // Each image becomes a new object with one model. Each image is first
  // recognised against the catalogue as the call finds it (one index build
  // per call, however many images): one that an object already matches with
  // a fit error of at most 3.2 (the merge limit), or whose pixels equal an
  // earlier image's of the same call, stops the call with nothing stored
  // (kind conflict, "IMAGE is already known as object N "NAME" (use
  // --allow-duplicate to learn it anyway)") unless options.allowDuplicate.
  CatalogueResult<std::vector<LearnedObject>> learn(const ImageSupply& images,
                                                    const ChangeOptions& options = {});
  // Merges each image into the object's best-fitting model when it fits with
  // an error of at most 3.2, else adds it as a new model of the object.
  CatalogueResult<std::vector<AddedView>> addView(const std::string& objectRef, const ImageSupply& images,
                                                  const ChangeOptions& options = {});
  // Adds each image as a new model of the object (with the duplicate check of learn).
  CatalogueResult<std::vector<AddedModel>> addModel(const std::string& objectRef, const ImageSupply& images,
                                                    const ChangeOptions& options = {});
  // Removes the object with everything learned into it. The image, when
  // given, is only stored (when the catalogue keeps images).
  CatalogueResult<ForgottenObject> forget(const std::string& objectRef, const CatalogueImage* image = nullptr,
                                          const ChangeOptions& options = {});
  CatalogueResult<ForgottenModel> forgetModel(const std::string& objectRef, const std::string& modelRef,
                                              const CatalogueImage* image = nullptr,
                                              const ChangeOptions& options = {});
  // Takes out what each image contributed to the object: the training image
  // with the same keypoints. An image that was not learned into the object
  // removes nothing and comes back with removed false.
  CatalogueResult<std::vector<ForgottenView>> forgetView(const std::string& objectRef, const ImageSupply& images,
                                                         const ChangeOptions& options = {});
  // Names are unique among objects, and among the models of an object; a
  // name holds no line end, at most 2047 bytes, and is not "#" and a number.
  CatalogueResult<Renamed> renameObject(const std::string& objectRef, const std::string& name,
                                        const ChangeOptions& options = {});
  CatalogueResult<Renamed> renameModel(const std::string& objectRef, const std::string& modelRef,
                                       const std::string& name, const ChangeOptions& options = {});

  CatalogueResult<Parameters> parameters();
  // probOfMatch within 0..1, errorThreshold at least 0, both finite.
  CatalogueResult<Parameters> setParameter(const std::string& name, double value,
                                           const ChangeOptions& options = {});

  CatalogueResult<CatalogueListing> list();

  // Recognises the objects (or only options.object) in each image. An image
  // that the supply cannot give is reported in its entry's error, the others
  // still recognised; only a failure of the catalogue itself fails the call.
  CatalogueResult<std::vector<ImageMatches>> find(const ImageSupply& images, const FindOptions& options = {});

  // Loads the knowledge base and builds its index now, as the first find
  // would; the number of keypoints stored.
  CatalogueResult<size_t> load();

  // Recognises keypoints handed in instead of an image: for the records of
  // an image's extraction (extractKeypointMarks' frames with the
  // descriptors), the answers and matches find gives for the image. The
  // entry's image is "keypoints", its size 0 x 0. With a shard context, as
  // one shard of a catalogue split over several files (see ShardContext);
  // a context with nothing elsewhere gives what no context gives.
  CatalogueResult<ImageMatches> findKeypoints(const KeypointRecords& keypoints, const FindOptions& options = {},
                                              const ShardContext* shard = nullptr);
  // findKeypoints in two rounds, for the shards of a catalogue: first the
  // search alone, whose nearest distances the shards exchange, then the
  // recognition of the searched keypoints with what the other shards hold.
  // A change between the two rounds makes the second search again.
  // recogniseSearched may be called more than once on one search.
  CatalogueResult<std::shared_ptr<KeypointSearch>> searchKeypoints(const KeypointRecords& keypoints);
  CatalogueResult<ImageMatches> recogniseSearched(const KeypointSearch& search, const ShardContext& shard,
                                                  const FindOptions& options = {});

  // Copies the objects (by ID, with their models and everything learned
  // into them, IDs kept) into a new catalogue file with this catalogue's
  // parameters and ID counters, so that it never gives an ID this one gave.
  // Stored images are not copied. The file appears whole or not at all; an
  // existing file is left as it is (kind conflict); an ID that no object
  // carries is kind notFound.
  CatalogueResult<CopiedObjects> copyObjects(const std::vector<int>& objectIDs, const std::string& file);

  // The ID the next learned object receives, and raising it: IDs below
  // `atLeast` are then never given (it is never lowered). Gives the next ID.
  CatalogueResult<int> nextObjectID();
  CatalogueResult<int> raiseNextObjectID(int atLeast, const ChangeOptions& options = {});

  // The whole catalogue as the service's text database file (the format of
  // SiftTavorin::saveToFile), with the stored images when it keeps them.
  CatalogueResult<TextExport> exportText(const std::string& file);
  // Reads a text database into this catalogue, which must hold no objects
  // and no images. A damaged file, or one with two objects (or two models of
  // an object) of one ID or parameters out of range, is refused whole.
  // Importing a file and exporting it again gives the same bytes for every
  // file the service itself reads back and saves unchanged.
  CatalogueResult<TextImport> importText(const std::string& file);

  // An object's or model's ID from a reference (kind notFound when none).
  CatalogueResult<int> objectID(const std::string& objectRef);
  CatalogueResult<int> modelID(const std::string& objectRef, const std::string& modelRef);

  // How many training images the recognition service holds in memory: none,
  // whatever was learned (images are stored in the catalogue when asked,
  // never kept in the service). For tests and monitoring.
  size_t serviceTrainingImages();

private:
  Catalogue();

  struct Prepared;
  struct Loaded;
  class Reader;
  class ExtractorLease;

  // The size of the image that set each model's frame, by (object, model) ID.
  typedef std::map<std::pair<int, int>, std::pair<int, int>> ModelFrames;
  // Object names by (object ID, -1), model names by (object ID, model ID).
  typedef std::map<std::pair<int, int>, std::string> CatalogueNames;

  // The one road of recognition: matches of an image's keypoints against
  // the loaded knowledge base (restricted to an object when objectID >= 0),
  // best fit first, with inliers and outlines when asked, and into `answers`
  // the answers made from the same recognition, best first (their supporting
  // keypoints when asked); names are left empty. Only reads the knowledge
  // base: the caller holds stateMutex_ shared, with the index current.
  // With a shard context, the keypoints searched already (searched) or not,
  // recognition is that of one shard among several (see ShardContext).
  std::vector<FoundMatch> recognise(std::vector<keypoint*>& keypoints, int objectID, bool inliers,
                                    const ModelFrames& frames, std::vector<FoundAnswer>& answers,
                                    const ShardContext* shard = nullptr, bool searched = false);
  // What a find prepared: the loaded state's generation, the object it is
  // restricted to (-1 for none), the models' frames and the names.
  struct Preparation {
    long long generation = -1;
    int objectID = -1;
    ModelFrames frames;
    CatalogueNames names;
  };
  void prepareFind(const FindOptions& options, Preparation& p);
  // Runs recognise-like work under the reader lock on the state prepared,
  // preparing again first whenever a change in this process came in between.
  void atPrepared(const FindOptions& options, Preparation& p, const std::function<void()>& work);
  // Names the entry's matches and answers as the prepared state named them.
  static void nameFound(const Preparation& p, ImageMatches& entry);
  // Makes the loaded knowledge base current for recognition (its content,
  // parameters and index) and reads what find needs with it in the same
  // transaction (the models' frame sizes, and the names its answers carry,
  // so that an answer never names the state after a change it did not see);
  // returns its generation. Takes stateMutex_ shared when all is current,
  // else exclusively while it makes it so.
  long long prepareRecognition(CatalogueStore& store, const FindOptions& options, int& objectID,
                               ModelFrames& frames, CatalogueNames& names);
  // Makes the loaded knowledge base that of the store's current content,
  // loading it when it is another; inside a transaction of the caller, who
  // holds stateMutex_.
  void ensureLoaded(CatalogueStore& store);
  // The threads of extraction and loading (settings, or every core).
  int workThreads() const;

  // Changes: a write transaction on the writer connection, the counters and
  // the option's image keeping applied; run() does the work; a failure rolls
  // back and, when the knowledge base was changed, drops it.
  void change(const ChangeOptions& options, bool usesKnowledgeBase,
              const std::function<void(CatalogueCounters&)>& run);

  // Training images: decoded and extracted before the write lock (extraction
  // under the process-wide lock, which extractInto expects held), extracted
  // again with pixels and scale space inside it when images are kept.
  bool willKeepImages(const ChangeOptions& options);
  std::vector<Prepared> prepare(const ImageSupply& images, bool extractNow, const ImageProgress& progress);
  void extractInto(Prepared& p, const CatalogueImage& image, bool keepImages);
  void completePrepared(const ImageSupply& images, size_t index, Prepared& p, bool keepImages,
                        const ImageProgress& progress);
  void numberKeypoints(Prepared& p, CatalogueCounters& counters);
  void storeImage(Prepared& p, CatalogueCounters& counters);
  void storeRemovalImage(const CatalogueImage& image, CatalogueCounters& counters);
  void checkDuplicate(const Prepared& p, const std::vector<Prepared>& prepared, size_t index,
                      const std::vector<int>& objectOf);

  // The training loop of learn, add-model and add-view (see training.cpp).
  struct Training;
  void train(const std::string& objectRef, const ImageSupply& images, const ChangeOptions& options,
             bool duplicateCheck, const std::function<int(Training&, Prepared&)>& learnOne);

  // Writing what learning made in the knowledge base.
  object* loadedObject(int id);
  model* writeMadeModel(Training& t, const Prepared& p, size_t keypointCount);
  void writeNewModel(model* m, const Prepared& p, ViewOrigin origin, size_t keypointCount,
                     CatalogueCounters& counters);
  void writeView(int64_t modelSeq, ViewOrigin origin, const Prepared& p, size_t keypointCount,
                 const SiftMatch* match);
  void writeTouchedModels(model* m, CatalogueCounters& counters);
  void removeView(const ModelRow& model, const ViewRow& view);

  std::unique_ptr<CatalogueStore> writer_;
  std::mutex writeMutex_;
  std::vector<std::unique_ptr<CatalogueStore>> readers_;  // idle reading connections
  std::mutex readersMutex_;
  StateLock stateMutex_;
  std::vector<std::unique_ptr<KeypointExtractor>> extractors_;  // idle extractors
  std::mutex extractorsMutex_;
  std::unique_ptr<Loaded> loaded_;
  CatalogueSettings settings_;
  std::string path_;
};

// Extraction only: the keypoints of an image, in extraction order, extracted
// on `threads` threads (0: every core).
CatalogueResult<std::vector<KeypointMark>> extractKeypointMarks(const CatalogueImage& image, int threads = 0);

#endif
