#ifndef TAVORIN_KNOWLEDGE_KNOWLEDGEBASE_H
#define TAVORIN_KNOWLEDGE_KNOWLEDGEBASE_H

#include <fstream>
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
//              store, so the search rebuilds and reads the current index.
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
// themselves: callers
// serialise them with a writer lock and run ensureIndex under it before
// readers resume. Two knowledge bases share the process-wide keypoint and
// keygroup ID counters, so learning into two at once needs one lock too.
class KnowledgeBase {
public:
  // One accepted candidate match of a test image against a stored model.
  // Owns transform and pairs (with the pairs); never the model or keypoints.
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

  // Deletes every record, the index and every parameter.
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
  // IndexView); a caller passes the same view to both.
  int keypointMatching(std::vector<keypoint*>* keypoints, MatchTable& storedMatches,
                       MatchTable& testMatches, bool restrictToObject, int objectID,
                       IndexView view = IndexView::current);
  void modelMatching(int numTestKeypoints, MatchTable& storedMatches, MatchTable& testMatches,
                     std::vector<modelMatchingInfo*>& results,
                     IndexView view = IndexView::current);

  // Learning: each takes ownership of the keypoints it is given.
  object* learn_newObject(std::vector<keypoint*>* keypoints);
  model* learn_newModel(std::vector<keypoint*>* keypoints, object* target,
                        std::vector<modelMatchingInfo*> candidates);
  void learn_toModel(std::vector<keypoint*>* keypoints, model* target,
                     NEWMAT::Matrix* transform, double& scale, double& orientation,
                     double& translationX, double& translationY);
  void learn_toModel(std::vector<keypoint*>* keypoints, model* target,
                     NEWMAT::Matrix* transform);
  void learn(std::vector<keypoint*>& keypoints, matchInfo& result, bool toLearn);

  // Unlearning: the keypoints stay the caller's.
  object* unlearn_Object(std::vector<keypoint*>* keypoints, int objectID);
  model* unlearn_Model(std::vector<keypoint*>* keypoints, object* target,
                       std::vector<modelMatchingInfo*> candidates, int modelID);
  void unlearn_fromModel(std::vector<keypoint*>* keypoints, model* target,
                         NEWMAT::Matrix* transform, double& scale, double& orientation,
                         double& translationX, double& translationY);
  void unlearn_fromModel(std::vector<keypoint*>* keypoints, model* target,
                         NEWMAT::Matrix* transform);

  // The knowledge-base section of a database file.
  void saveToFile(std::ofstream& out);
  // Replaces the whole content by the section read from in. True when the
  // whole section read; otherwise one message on standard error, and the
  // store, keypointID and keygroupID are left exactly as they were. A section
  // whose IDs would make match tables of more than
  // KnowledgeSettings::kMaxMatchTableLists (2^20) lists is refused.
  bool readFromFile(std::ifstream& in);
  // Exchanges the whole content (records, index, parameters) with other.
  void swapContents(KnowledgeBase& other);

private:
  enum class IndexState { current, added, removed };
  IndexState indexState_;

  // Takes the given stored keypoints and keygroups out of the flat lists, out
  // of every remaining keygroup's neighbors and out of the matched links of
  // the remaining keypoints, and moves them to the retired lists.
  void retire(const std::vector<keypoint*>& keys, const std::vector<keygroup*>& groups);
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
