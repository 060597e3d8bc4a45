#ifndef TAVORIN_KNOWLEDGE_KNOWLEDGEBASE_H
#define TAVORIN_KNOWLEDGE_KNOWLEDGEBASE_H

// The knowledge base: the store of objects, models, keygroups and keypoints,
// its lazily rebuilt descriptor index and parameters, and the operations of
// matching, learning, unlearning and its file section, with their contracts.

#include <fstream>
#include <string>
#include <vector>

#include <newmat/newmat.h>

#include "knowledge/CharPtrHash.h"
#include "knowledge/Hashtable.h"
#include "knowledge/matchinfo.h"
#include "records/keygroup.h"
#include "records/keypoint.h"
#include "records/keypointpair.h"
#include "records/model.h"
#include "records/object.h"
#include "search/KDTree.h"

// Per object ID, per model ID, a list of keypoints (see KnowledgeBase::makeMatchTable).
typedef std::vector<std::vector<std::vector<keypoint*>>> MatchTable;

// Which index a search reads.
//  current   - the index over the stored keypoints as they are now, rebuilt
//              first when stale.
//  lastBuilt - the index as last built, not rebuilt: for callers that learn
//              many images and check each against the store as it stood at
//              that build. It holds the keypoints of that build, in its order;
//              everything else (keygroups and their links, models, objects)
//              is read as it is now, and the probability of a match counts
//              the stored keypoints of that build (so while only new objects
//              were learned since, the answers are those of a search right
//              after the build). Once anything was removed since the build
//              the old tree may point at records that are gone from the
//              store, so keypointMatching rebuilds and reads the current
//              index (and recognise, which builds nothing, refuses).
enum class IndexView { current, lastBuilt };

// The store of everything learned, its descriptor index and its parameters.
// Owns every object, model, keygroup and keypoint through the four flat lists;
// every link between records is non-owning.
//
// Threads. Calls that only read may run at once from many threads while no
// call changes anything: recognise (knowledge/recognition.h) on a current
// index, each thread with its own test keypoints and result; getParameter,
// objectExists, makeMatchTable, indexIsCurrent, lastBuildSearchable,
// saveToFile (each with its own stream). Every other call writes: learning,
// unlearning, readFromFile, setParameter, cleanUpMemory, rebuildKDTree and
// ensureIndex, and also keypointMatching and learn (which rebuild a stale
// index; learn links and may store the keypoints) and modelMatching (which
// sets the precision of standard output). Those need the knowledge base to
// themselves: callers serialise them with a writer lock and run ensureIndex
// under it before readers resume. Two knowledge bases share the process-wide
// keypoint and keygroup ID counters, so learning into two at once needs one
// lock too.
class KnowledgeBase {
public:
  // One accepted candidate match of a test image against a stored model.
  // Owns transform and pairs (with the pairs); never the model or keypoints.
  // Lists of them are the caller's, who deletes every record.
  class modelMatchingInfo {
  public:
    ::model* model;
    NEWMAT::Matrix* transform;  // 4x1 (a, b, tx, ty), model frame to test image
    std::vector<keypointPair*>* pairs;
    double error;
    double probability;
    modelMatchingInfo();
    ~modelMatchingInfo();
    modelMatchingInfo(const modelMatchingInfo&) = delete;
    modelMatchingInfo& operator=(const modelMatchingInfo&) = delete;
  };

  // The index as last built: current only while indexIsCurrent(); null after
  // cleanUpMemory and after a read until the next build. Code that searches
  // it runs ensureIndex() first (or searches IndexView::lastBuilt).
  KDTree* kdTree;
  Hashtable<double, CharPtrKey, hashCharPtrKey, CharPtrKeyEquals> parameters;
  std::vector<keypoint*> keypoints;
  std::vector<keygroup*> keygroups;
  std::vector<model*> models;
  std::vector<object*> objects;
  int maxModelCount;
  // Records taken out of the store by unlearning (and the records unlearning
  // returns). Nothing reaches them through the store any more, but callers may
  // still hold pointers to them (a stored image's keypoint list), so they stay
  // alive until cleanUpMemory deletes them.
  std::vector<keypoint*> retiredKeypoints;
  std::vector<keygroup*> retiredKeygroups;
  std::vector<model*> retiredModels;
  std::vector<object*> retiredObjects;

  KnowledgeBase();
  ~KnowledgeBase();
  KnowledgeBase(const KnowledgeBase&) = delete;
  KnowledgeBase& operator=(const KnowledgeBase&) = delete;

  // Deletes every record (retired ones included), the index and every
  // parameter; the index is then stale with removals.
  void cleanUpMemory();

  void setParameter(const char* name, double value);
  // 0.0 for a name that is not set.
  double getParameter(const char* name) const;
  int getNumParams();
  // The name at index 0 or 1 of paramList; null for any other index.
  const char* getParamList(int index);

  object* objectExists(int id);

  // The index is rebuilt lazily. Learning (every learn_ operation) only adds
  // records and marks the index stale; unlearning, reading a file and
  // cleanUpMemory remove records and mark it stale with removals. Nothing
  // that changes the store builds the index: the next search does
  // (keypointMatching, learn, recognise in knowledge/recognition.h), so that
  // learning many images builds it once, with the same keypoints in the same
  // order as building after every change would. A search on a stale index
  // therefore writes the knowledge base: concurrent searches need a current
  // index (ensureIndex under the writer's lock first).
  //
  // Builds the index over the current keypoints now, stale or not, with the
  // two progress lines "Rebuilding with N keys..", "Rebuilding complete".
  void rebuildKDTree();
  // Builds the index when it is stale; true when it did.
  bool ensureIndex();
  // The threads a build of the index may use (the calling one among them);
  // the tree is the same whatever their number. 1 unless set; values below 1
  // count as 1. A setting of this object, not of its content: clearing and
  // reading leave it as it is.
  void setIndexThreads(int threads);
  int indexThreads() const;
  bool indexIsCurrent() const;
  // Whether the last build's tree may still be searched: since it was built,
  // records were only added (so every keypoint it holds is alive and stored).
  bool lastBuildSearchable() const;
  // For code that changes the stored keypoints itself: records were added,
  // or (some) removed.
  void markIndexStale();
  void markIndexRemovals();

  // Identifiers: the largest stored ID + 1, so IDs never repeat after removals.
  int nextObjectID();
  int nextModelID(object* target);
  // An empty match table in which every object ID and model ID reachable
  // from stored records (and so from keypoints in the index) is a valid
  // index: max(objects, largest object ID + 1) entries, each with
  // max(maxModelCount, largest model ID + 1) + 1 lists. Callers make one
  // for the stored and one for the test side of a match.
  MatchTable makeMatchTable() const;

  // Matching (keypoint and model). Both read the index through view (see
  // IndexView); a caller passes the same view to both. The test keypoints
  // stay the caller's; keypoint matching writes their bestMatches and
  // bestSqDists, model matching their transformMatches, transformErrors and
  // inlier flags. Nothing reports a failure: out of memory, std::bad_alloc
  // leaves them.
  //
  // Files each test keypoint's match (and those propagated along keygroup
  // links) into the tables (made by makeMatchTable), restricted to objectID
  // when restrictToObject; rebuilds a stale index first unless view is
  // lastBuilt and the last build is searchable. Gives the number of test
  // keypoints.
  int keypointMatching(std::vector<keypoint*>* keypoints, MatchTable& storedMatches,
                       MatchTable& testMatches, bool restrictToObject, int objectID,
                       IndexView view = IndexView::current);
  // Clusters, fits and scores every model with enough matches, appends the
  // accepted candidates (new records, the caller's) to results and sorts all
  // of results by fit error, stable.
  void modelMatching(int numTestKeypoints, MatchTable& storedMatches, MatchTable& testMatches,
                     std::vector<modelMatchingInfo*>& results,
                     IndexView view = IndexView::current);

  // Failures. The operations below that can fail leave everything as it was
  // (the store, the index, the caller's keypoints and their ownership), print
  // one message on standard error and keep it as lastError(); a call of one
  // of them that succeeds empties it. A target must be a record of this
  // store (in models or objects), a transform a column (a, b, tx, ty) of at
  // least 4 x 1 finite entries whose scale (similarityScaleAndAngle) is
  // positive and finite.
  const std::string& lastError() const;

  // Learning. Each takes ownership of the keypoints it is given when it
  // succeeds (they become stored keypoints, deleted by cleanUpMemory), and
  // marks the index stale. learn_newModel and learn_toModel expect keypoints
  // that have just been matched (keypointMatching, modelMatching): they read
  // their bestMatches and transformMatches.
  //
  // A new object with one model of the keypoints; null when keypoints is
  // null. An empty list still makes the object and its model.
  object* learn_newObject(std::vector<keypoint*>* keypoints);
  // A new model of target, its keygroups linked to those of the first
  // candidates' models (candidates are only read); null when keypoints is
  // null or target is not a stored object.
  model* learn_newModel(std::vector<keypoint*>* keypoints, object* target,
                        std::vector<modelMatchingInfo*> candidates);
  // The keypoints as one more image of target, mapped into its frame through
  // the inverse of transform (model frame to image), which is only read; its
  // scale, rotation (radians) and translation (image pixels) are written to
  // the four references. False when keypoints is null, target is not a
  // stored model or transform is not usable; the references are then
  // untouched.
  bool learn_toModel(std::vector<keypoint*>* keypoints, model* target,
                     NEWMAT::Matrix* transform, double& scale, double& orientation,
                     double& translationX, double& translationY);
  bool learn_toModel(std::vector<keypoint*>* keypoints, model* target,
                     NEWMAT::Matrix* transform);
  // Matches the keypoints against the whole store (rebuilding a stale index)
  // and, when toLearn, learns them into the best candidate's model or as a
  // new object, describing the outcome in result (newly constructed). With
  // toLearn the keypoints become stored; without, they are deleted and the
  // vector emptied.
  void learn(std::vector<keypoint*>& keypoints, matchInfo& result, bool toLearn);

  // Unlearning. The keypoints stay the caller's. Records taken out of the
  // store and the records returned are kept on the retired lists (deleted by
  // cleanUpMemory), so pointers callers hold stay valid. Each marks the
  // index stale with removals when it took anything out.
  //
  // Takes the objects with the ID out of the store; gives a new object (not
  // stored) with one model of the keypoints; null when keypoints is null.
  object* unlearn_Object(std::vector<keypoint*>* keypoints, int objectID);
  // Takes target's models with the ID out of the store; gives a new model of
  // target (not stored) of the keypoints, linked to the first candidates'
  // keygroups on its own side only; null when keypoints is null or target is
  // not a stored object.
  model* unlearn_Model(std::vector<keypoint*>* keypoints, object* target,
                       std::vector<modelMatchingInfo*> candidates, int modelID);
  // Undoes one image of target: the stored keypoints of target that the
  // keypoints were matched to go, the keypoints are mapped into target's
  // frame through transform (written to the four references as learn_toModel
  // writes them) and target's image count drops by one. False when keypoints
  // is null, target is not a stored model or transform is not usable; the
  // references are then untouched.
  bool unlearn_fromModel(std::vector<keypoint*>* keypoints, model* target,
                         NEWMAT::Matrix* transform, double& scale, double& orientation,
                         double& translationX, double& translationY);
  bool unlearn_fromModel(std::vector<keypoint*>* keypoints, model* target,
                         NEWMAT::Matrix* transform);

  // Removal for a caller that keeps its own account of what is stored (the
  // catalogue, whose rows say what goes): quiet, making no records. Records
  // taken out go to the retired lists, and the index is marked stale with
  // removals, as unlearning does. False (with lastError) when target is not
  // a stored record.
  //
  // Takes target's models with the ID out of the store (what unlearn_Model
  // takes out).
  bool removeModels(object* target, int modelID);
  // Takes the given stored keypoints of target out of their keygroups and of
  // the store, and target's keygroups they leave empty (what unlearn_fromModel
  // takes out for the stored keypoints its image keypoints were matched to);
  // others given are ignored. The image count is the caller's to set.
  bool removeKeypoints(model* target, const std::vector<keypoint*>& stored);
  // Deletes the retired records, for callers that hold no pointers to them,
  // once the index holds none of them either (it is current); false, and
  // nothing deleted, while it is stale.
  bool deleteRetired();

  // The knowledge-base section of a database file, written in out's format
  // (the stream is not checked).
  void saveToFile(std::ofstream& out);
  // Replaces the whole content by the section read from in and marks the
  // index stale with removals. True when the whole section read; otherwise
  // the message (naming the line and the record) is printed and kept as
  // lastError(), and the store, keypointID and keygroupID are left exactly as
  // they were. A section whose IDs would make match tables of more than
  // KnowledgeSettings::kMaxMatchTableLists (2^20) lists is refused.
  bool readFromFile(std::ifstream& in);
  // Exchanges the whole content (records, index, parameters) with other.
  void swapContents(KnowledgeBase& other);

private:
  enum class IndexState { current, added, removed };
  IndexState indexState_;
  int indexThreads_ = 1;
  std::string lastError_;

  // Prints message on standard error, keeps it as lastError_; false.
  bool fail(const std::string& message);
  // Empty when target is a stored model (object), when transform is usable;
  // else what is wrong with it.
  std::string unusableTarget(const model* target) const;
  std::string unusableTarget(const object* target) const;
  static std::string unusableTransform(const NEWMAT::Matrix* transform);

  // Takes the given stored keypoints and keygroups out of the flat lists, out
  // of every remaining keygroup's neighbors and out of the matched links of
  // the remaining keypoints, and moves them to the retired lists.
  void retire(const std::vector<keypoint*>& keys, const std::vector<keygroup*>& groups);
  // The common parts of unlearning and removal (see removeModels, removeKeypoints).
  void takeOutModels(object* target, int modelID);
  void takeOutKeypoints(model* target, const std::vector<keypoint*>& stored);
};

// The parameters a knowledge-base file saves: "probOfMatch", "errorThreshold".
extern const char* paramList[2];

// Hough clustering and similarity fitting (model frame to test image).
void getBestHoughTransforms(std::vector<NEWMAT::Matrix>* transforms,
                            std::vector<keypoint*> testKeypoints,
                            std::vector<keypoint*> storedKeypoints, std::vector<double>* errors,
                            std::vector<std::vector<keypointPair*>*>* pairLists);
NEWMAT::Matrix getBestTransform2(std::vector<keypointPair*> allPairs,
                                 std::vector<keypointPair*> initialPairs, double* error,
                                 std::vector<keypointPair*>** inliers);
NEWMAT::Matrix leastSquareSolution(std::vector<keypointPair*> pairs, double* error);

// Binomial coefficient n over k; -0.0 for k < 0 or n <= 0.
double choose(int n, int k);

#endif
