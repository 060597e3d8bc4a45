#ifndef TAVORIN_KNOWLEDGE_MATCHING_H
#define TAVORIN_KNOWLEDGE_MATCHING_H

// Internal to the knowledge base (not installed): the two stages of matching
// as functions that only read the store and the index (they write the test
// keypoints, the match tables and the results), shared by the knowledge
// base's own operations and the reentrant recognition; and the score of model
// matching, exposed so that it can be checked on its own.

#include <cstddef>
#include <vector>

#include "knowledge/KnowledgeBase.h"

// Keypoint matching of the test keypoints through index (null: as if nothing
// were stored). Gives the number of test keypoints.
int matchKeypointsIn(KDTree* index, std::vector<keypoint*>* testKeypoints,
                     MatchTable& storedMatches, MatchTable& testMatches, bool restrictToObject,
                     int objectID);

// Keypoint matching in its two steps, for a knowledge base that holds part
// of a catalogue's objects (one shard of several): the search of every test
// keypoint (its bestSqDists and bestMatches, nothing filed), and then the
// ratio test and filing of the searched keypoints. nearestElsewhere, when
// given, holds per test keypoint (in order) the squared distance of the
// nearest keypoint stored in the other knowledge bases: a keypoint nearer
// there than here is not matched here, and otherwise that keypoint takes
// its place among the neighbours the ratio test looks at. Without it (or
// with +inf everywhere) the two steps give exactly what matchKeypointsIn gives.
void searchKeypointsIn(KDTree* index, std::vector<keypoint*>* testKeypoints);
int fileKeypointMatchesIn(std::vector<keypoint*>* testKeypoints, const std::vector<double>* nearestElsewhere,
                          MatchTable& storedMatches, MatchTable& testMatches, bool restrictToObject,
                          int objectID);

// Model matching over the tables; storedCount is the number of stored
// keypoints that the probability of a match counts. True when at least one
// probability was computed.
bool matchModelsIn(const KnowledgeBase& kb, size_t storedCount, int numTestKeypoints,
                   MatchTable& storedMatches, MatchTable& testMatches,
                   std::vector<KnowledgeBase::modelMatchingInfo*>& results);

// Probability that a fit with n inliers among m test keypoints is a true match,
// when each test keypoint falls on the model by accident with probability p:
// kMatchPrior / (h + kMatchPrior) (knowledge/settings.h), h the chance of n or
// more accidental hits (0 when n >= m).
// Binomial terms whose coefficient does not fit in a double are left out.
double probabilityOfMatch(double p, int m, int n);

#endif
