// Reentrant recognition: the two matching stages over a knowledge base that
// is only read, with the tables and candidates in the caller's result.

#include "knowledge/recognition.h"

#include <exception>
#include <new>

#include "knowledge/matching.h"

namespace {

// Runs fill (which files the matches into result) with the tables made
// first; a failure leaves result empty with `error` saying why.
template <typename Fill>
bool guardedRecognition(const KnowledgeBase& kb, recognitionResult& result, Fill fill) {
  try {
    result.storedMatches = kb.makeMatchTable();
    result.testMatches = result.storedMatches;
    fill();
  } catch (const std::exception& e) {
    result.clear();
    result.error = std::string("recognition failed: ") + e.what();
    return false;
  } catch (...) {
    result.clear();
    result.error = "recognition failed";
    return false;
  }
  return true;
}

}  // namespace

recognitionResult::recognitionResult() {}

recognitionResult::~recognitionResult() { clear(); }

void recognitionResult::clear() {
  for (KnowledgeBase::modelMatchingInfo* c : candidates) delete c;
  candidates.clear();
  storedMatches.clear();
  testMatches.clear();
  error.clear();
}

bool recognise(const KnowledgeBase& kb, std::vector<keypoint*>& testKeypoints,
               bool restrictToObject, int objectID, recognitionResult& result,
               IndexView view) {
  result.clear();
  const bool lastBuilt = view == IndexView::lastBuilt;
  if (lastBuilt ? !kb.lastBuildSearchable() : !kb.indexIsCurrent()) {
    // Searching would mean building the index, which writes the knowledge base.
    result.error = lastBuilt ? "the last build of the index holds removed records: build it first"
                             : "the index is stale: build it first (ensureIndex)";
    return false;
  }
  const size_t stored = lastBuilt ? kb.kdTree->keypoints.size() : kb.keypoints.size();
  return guardedRecognition(kb, result, [&]() {
    matchKeypointsIn(kb.kdTree, &testKeypoints, result.storedMatches, result.testMatches,
                     restrictToObject, restrictToObject ? objectID : -1);
    matchModelsIn(kb, stored, static_cast<int>(testKeypoints.size()), result.storedMatches,
                  result.testMatches, result.candidates);
  });
}

bool searchForRecognition(const KnowledgeBase& kb, std::vector<keypoint*>& testKeypoints,
                          std::string& error) {
  error.clear();
  if (!kb.indexIsCurrent()) {
    error = "the index is stale: build it first (ensureIndex)";
    return false;
  }
  try {
    searchKeypointsIn(kb.kdTree, &testKeypoints);
  } catch (const std::exception& e) {
    error = std::string("the search failed: ") + e.what();
    return false;
  } catch (...) {
    error = "the search failed";
    return false;
  }
  return true;
}

bool recogniseSearched(const KnowledgeBase& kb, std::vector<keypoint*>& testKeypoints,
                       bool restrictToObject, int objectID, const recognitionElsewhere& elsewhere,
                       recognitionResult& result) {
  result.clear();
  if (!kb.indexIsCurrent()) {
    // The keypoints were searched against an index that is no longer there.
    result.error = "the index is stale: build it first (ensureIndex)";
    return false;
  }
  const size_t stored = elsewhere.storedCount > 0 ? elsewhere.storedCount : kb.keypoints.size();
  return guardedRecognition(kb, result, [&]() {
    fileKeypointMatchesIn(&testKeypoints, elsewhere.nearestSqDists, result.storedMatches,
                          result.testMatches, restrictToObject, restrictToObject ? objectID : -1);
    matchModelsIn(kb, stored, static_cast<int>(testKeypoints.size()), result.storedMatches,
                  result.testMatches, result.candidates);
  });
}
