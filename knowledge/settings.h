#ifndef TAVORIN_KNOWLEDGE_SETTINGS_H
#define TAVORIN_KNOWLEDGE_SETTINGS_H

// The knowledge base's settings: every constant that steers learning and
// recognition or bounds what the knowledge base accepts, with its unit and
// the stage it acts in. (The two parameters a caller sets at run time,
// "probOfMatch" and "errorThreshold", take their defaults from here; the
// service's merge limit is the service's, service/settings.h.)

#include <cstddef>

namespace KnowledgeSettings {

// ------------------------------------------------------------- parameters
// Model matching keeps a candidate only when its probability of a true match
// is at least "probOfMatch" and its fit error (test-image pixels) at most
// "errorThreshold"; these are the values of a new knowledge base.
constexpr double kDefaultProbOfMatch = 0.9;
constexpr double kDefaultErrorThreshold = 16.0;

// ------------------------------------------------------- keypoint matching
// Nearest stored keypoints asked of the k-d tree per test keypoint (the
// length of its bestMatches and bestSqDists).
constexpr int kNeighbours = 10;
// k-d tree leaves searched beyond the first one (best-bin-first budget).
constexpr int kLeafBudget = 20;
// Ratio test: a match is kept when (second distance) x kRatio >= (nearest
// distance), both descriptor distances (square roots). 0.85.
constexpr double kRatio = 0.85;

// ---------------------------------------------------------- model matching
// Test matches a model needs before it is clustered at all.
constexpr std::size_t kMinModelMatches = 5;
// Inlier pairs that a fitted transform needs: fewer fail the fit (transform
// fitting) and are never scored (model matching).
constexpr std::size_t kMinInliers = 4;
// Probability of a match: a test keypoint falls on a model by accident with
// p = (the model's keypoints / all stored keypoints) x kAccidentalShare (1/64).
constexpr double kAccidentalShare = 0.015625;
// The prior probability of a true match: P = kMatchPrior / (h + kMatchPrior),
// h the chance of the inliers found (or more) by accident.
constexpr double kMatchPrior = 0.01;

// ---------------------------------------------------------- Hough clustering
// Orientation bins, radians: pi/6 (30 degrees).
constexpr double kOrientationBin = 0.5235987755982988;
// Location bins, pixels: the scale bin s (a power of two) times
// kLocationBinImage x kLocationBinShare, 80 s, evaluated in that order.
constexpr double kLocationBinImage = 320;
constexpr double kLocationBinShare = 0.25;
// Votes a bin needs to be fitted as a cluster.
constexpr std::size_t kMinClusterVotes = 3;
// Speed only, no effect on any result: while voting, the keypoints of the
// pair this many ahead are fetched into the cache, and the stored keypoint's
// keygroup of the pair kGroupLookahead ahead.
constexpr std::size_t kKeypointLookahead = 8;
constexpr std::size_t kGroupLookahead = 4;

// ---------------------------------------------------------- transform fitting
// Inlier tolerances of the first stage: distance between a test keypoint and
// its stored keypoint mapped through the transform (test-image pixels), scale
// disagreement (a factor, either way) and rotation residual (radians, 30
// degrees, either way). Stage i (1 to kFitStages) divides all three by i:
// 80, 40, 80/3 pixels; 4, 2, 4/3; 30, 15, 10 degrees.
constexpr double kFitDistance = 80;
constexpr double kFitScale = 4;
constexpr double kFitAngle = kOrientationBin;
constexpr int kFitStages = 3;
// Fit-and-rebuild rounds of one stage at most (a stage ends earlier when the
// fit stops changing).
constexpr int kFitRounds = 100;
// Indices of remembered inlier sets that one Hough call keeps at most before
// it starts afresh: bounds its memory whatever the input (2^22).
constexpr std::size_t kFitMemory = std::size_t(1) << 22;

// ----------------------------------------------------------------- learning
// A new model's keygroup is linked to keygroups of the models of the first
// kLinkedCandidates candidates, at most kMaxLinks links per keygroup.
constexpr std::size_t kLinkedCandidates = 3;
constexpr int kMaxLinks = 3;

// ------------------------------------------------------- knowledge-base files
// (The longest name is the records', RecordSettings::kMaxNameLength.)
// A section whose IDs would make match tables (objects x models per object)
// of more lists than this is refused: two such tables are made for every
// recognition, and 2^20 lists is far beyond any real store (ten thousand
// objects of a hundred models each).
constexpr long long kMaxMatchTableLists = 1LL << 20;

}  // namespace KnowledgeSettings

#endif
