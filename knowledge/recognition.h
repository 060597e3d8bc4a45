#ifndef TAVORIN_KNOWLEDGE_RECOGNITION_H
#define TAVORIN_KNOWLEDGE_RECOGNITION_H

// Recognition against a knowledge base that is only read: keypoint matching
// and model matching for one list of test keypoints, with everything it makes
// held by the caller's result. Many threads may recognise against one
// knowledge base at once, each with its own test keypoints and result, while
// nothing changes the knowledge base (changes take the callers' writer lock,
// under which they also run KnowledgeBase::ensureIndex before searches
// resume).

#include <string>
#include <vector>

#include "knowledge/KnowledgeBase.h"

// What one recognition made. Owns the candidates (with their transforms and
// pairs) and deletes them; the match tables are its own. Pointers inside
// (models, stored keypoints, test keypoints) are not owned: stored records
// stay valid while the knowledge base is not changed, test keypoints while the
// caller keeps them.
class recognitionResult {
public:
  // Per object ID, per model ID: the stored keypoints matched and, parallel,
  // the test keypoints matched to them (KnowledgeBase::keypointMatching).
  MatchTable storedMatches;
  MatchTable testMatches;
  // The accepted candidates, lowest fit error first (KnowledgeBase::modelMatching).
  std::vector<KnowledgeBase::modelMatchingInfo*> candidates;
  // Why the last recognition into this record failed; empty when it ran.
  std::string error;

  recognitionResult();
  ~recognitionResult();
  recognitionResult(const recognitionResult&) = delete;
  recognitionResult& operator=(const recognitionResult&) = delete;
  // Deletes the candidates and empties everything.
  void clear();
};

// Keypoint matching (restricted to object objectID when restrictToObject),
// then model matching of testKeypoints against kb, into result (cleared
// first): the very candidates, in the same order and with the same numbers,
// that KnowledgeBase::keypointMatching and modelMatching give, and so that
// SiftTavorin::findInImage reports. Writes only the test keypoints (their
// search results, transform matches and inlier flags) and result: nothing in
// kb, its stored records or its index, and not the format of standard output.
// The service's links from test keypoints to the best candidate's stored
// keypoints are the caller's to make, under its writer lock.
//
// Precondition: the index is current (kb.indexIsCurrent()), or with
// IndexView::lastBuilt, the last build is searchable (kb.lastBuildSearchable());
// otherwise nothing is searched and the call fails. Fails too (empty result)
// when memory runs out. False with result.error saying why; true otherwise.
bool recognise(const KnowledgeBase& kb, std::vector<keypoint*>& testKeypoints,
               bool restrictToObject, int objectID, recognitionResult& result,
               IndexView view = IndexView::current);

// Recognition in one of several knowledge bases that together hold a
// catalogue's objects (shards), as if they were one: what the others hold.
struct recognitionElsewhere {
  // The stored keypoints of all of them together, which the probability of a
  // match counts; 0 for this knowledge base's own count.
  size_t storedCount = 0;
  // Per test keypoint, in order, the squared distance of the nearest keypoint
  // stored in the others (+inf for none); see fileKeypointMatchesIn
  // (knowledge/matching.h). Null: none elsewhere. Not owned.
  const std::vector<double>* nearestSqDists = nullptr;
};

// The search alone: every test keypoint's nearest stored keypoints (its
// bestSqDists and bestMatches), nothing filed. The preconditions of
// recognise (IndexView::current); false with error saying why.
bool searchForRecognition(const KnowledgeBase& kb, std::vector<keypoint*>& testKeypoints,
                          std::string& error);

// The rest of recognise for test keypoints that searchForRecognition
// searched against kb as it stands now (nothing changed since): the ratio
// test and filing with what lies elsewhere, then model matching with the
// stored count given there. With nothing elsewhere (a default record) the
// two calls give exactly what recognise gives.
bool recogniseSearched(const KnowledgeBase& kb, std::vector<keypoint*>& testKeypoints,
                       bool restrictToObject, int objectID, const recognitionElsewhere& elsewhere,
                       recognitionResult& result);

#endif
