#ifndef TAVORIN_SERVICE_ANSWER_H
#define TAVORIN_SERVICE_ANSWER_H

// Recognition answers a user can act on. Each accepted candidate of model
// matching is refined into a plane homography (support grown by guided
// matching over the model's tentative correspondences), outlined in the
// image, scored, ranked, and merged with the other matches of the same
// object instance. Recognition itself is only read: its candidates, their
// order (by fit error) and the SiftMatch records stay exactly as they are.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "image/ImageBuffer.h"
#include "knowledge/KnowledgeBase.h"

class SiftTavorin;

// The size of a model's training image, pixels.
struct ImageSize {
  int width = 0;
  int height = 0;
};

// Training-image sizes by (object ID, model ID); a model missing here (or
// with a size below 1 x 1) has an unknown size. The knowledge base does not
// hold them; the catalogue that stores the models does.
typedef std::map<std::pair<int, int>, ImageSize> ModelImageSizes;

// One correspondence supporting an answer: the test keypoint (image frame)
// and the stored keypoint's model-frame position.
struct AnswerPair {
  double imageX;
  double imageY;
  double imageScale;        // sigma, test-image pixels
  double imageOrientation;  // radians
  double modelX;
  double modelY;
};

// Tunables of refinement and merging; the defaults are what the tools use.
struct AnswerOptions {
  // Transfer error (test-image pixels) within which a tentative
  // correspondence supports a homography. The first rounds use 4 and 2
  // times this, so that a start fitted to part of the object reaches the rest.
  double supportTolerance = 3.0;
  // Rounds of guided matching and refitting at most; they end early once
  // the support stays the same at the final tolerance.
  int rounds = 20;
  bool gaussNewton = true;
  int gaussNewtonIterations = 10;
  // A homography needs this many supporting pairs (distinct test keypoints).
  int minimumSupport = 8;
  // Largest factor between the homography outline's area and the
  // similarity's (scale squared times the model rectangle's area), either way.
  double areaRatioLimit = 4.0;
  // Matches of one object whose outlines overlap by more than this share of
  // the smaller outline are one instance.
  double mergeOverlap = 0.5;
  // The stored keypoints that the score's chance of an accidental agreement
  // counts: 0 for the knowledge base's own; a knowledge base holding one
  // shard of a catalogue passes the whole catalogue's count.
  size_t storedKeypoints = 0;
};

// One answer: an object instance in the test image.
class Answer {
public:
  enum Outline { similarityOutline, homographyOutline };

  int objectID;
  int modelID;
  std::string objectName;
  std::string modelName;
  double probability;  // model matching's probability of match
  double error;        // the similarity's least-squares fit error
  // -log10 of the chance that `support` or more of the test keypoints agree
  // with the model by accident (the binomial tail of model matching's
  // probability, without its prior and without saturating at 1): 0 for no
  // evidence, above 10 for strong matches. Not capped.
  double score;
  // The similarity from the model frame to the test image, as SiftMatch
  // gives it (x = scale*cos(orientation)*X - scale*sin(orientation)*Y +
  // columnTranslation, and so on).
  double scale;
  double orientation;  // radians, in [-pi, pi]
  double columnTranslation;
  double rowTranslation;
  int inliers;  // pairs supporting the similarity (before refinement)
  int support;  // pairs supporting `homography` after refinement (== inliers
                // when the similarity's outline stands)
  Outline outline;  // which transform `homography` and `corners` come from
  // Model frame to test image, row-major, (x, y) -> ((h0 x + h1 y + h2) / w,
  // (h3 x + h4 y + h5) / w), w = h6 x + h7 y + h8: the refined homography,
  // or the similarity's matrix when the similarity's outline stands. Scaled
  // to h8 = 1 when the model's origin maps in front (w > 0 there), else to
  // unit norm with w > 0 over the supporting pairs.
  double homography[9];
  // modelBox mapped into the test image: x, y of its top-left, top-right,
  // bottom-right and bottom-left corners (clockwise on screen).
  double corners[8];
  // The model-frame rectangle outlined: left, top, right, bottom. The
  // training image (0, 0, width, height) when its size is known, else the
  // bounding box of the model's stored keypoints.
  double modelBox[4];
  int imageWidth;   // the model's training image size; 0 x 0 when unknown
  int imageHeight;
  int merged;       // other matches of this instance merged into the answer
  std::vector<AnswerPair> pairs;  // the `support` pairs

  // No object or model (-1), nothing supported, an identity transform.
  Answer();
};

// Answers for one test image from what recognition computed for it (see
// recognise in knowledge/recognition.h): the test keypoints, the two match
// tables and the accepted candidates, all only read (the candidates stay the
// caller's, in any order). Every candidate is refined and outlined; then the
// answers are ranked (see rankAnswers) and merged (see mergeAnswers). kb
// supplies the models' keypoint counts for the score; sizes the
// training-image sizes. Reads kb only, so threads may call it at once while
// nothing changes kb.
std::vector<Answer> makeAnswers(const KnowledgeBase& kb,
                                const std::vector<keypoint*>& testKeypoints,
                                const MatchTable& storedMatches, const MatchTable& testMatches,
                                const std::vector<KnowledgeBase::modelMatchingInfo*>& candidates,
                                const ModelImageSizes& sizes,
                                const AnswerOptions& options = AnswerOptions());

// The answers' order: most probable first, then most supporting pairs, then
// lowest fit error; ties keep their order. (Model matching and the service's
// SiftMatch lists keep their own order, lowest fit error first.)
void rankAnswers(std::vector<Answer>& answers);

// One answer per object instance: walking the ranked answers, each that
// shares its object with an answer kept before it and whose outline overlaps
// that answer's by more than options.mergeOverlap of the smaller outline is
// merged into it (counted in its `merged`); others are kept. Two instances
// of one object, side by side, stay two answers.
void mergeAnswers(std::vector<Answer>& answers, const AnswerOptions& options = AnswerOptions());

// The model-frame bounding box (left, top, right, bottom) of the model's
// stored keypoints: the outline of a model whose training-image size is not
// known. False, box untouched, when no keypoint has a finite position.
bool storedKeypointBox(const model& m, double box[4]);

// The score of `support` agreeing test keypoints among testKeypoints when
// each agrees by accident with probability p: -log10 of the binomial tail,
// the chance of `support` or more, summed in logarithms. 0 for no support.
double supportScore(int support, int testKeypoints, double p);

// Recognises the keypoints against the knowledge base (all objects, or only
// objectID when restrictToObject) and makes their answers into `answers`
// (emptied first). The keypoints stay the caller's; recognition writes its
// per-keypoint search results into them, and builds the index when it is
// stale (the one write to kb). Threads that share a knowledge base call
// recognise (knowledge/recognition.h) and makeAnswers instead, which only
// read it. False, with `error` saying why and no answers, when recognition
// fails.
bool findAnswers(KnowledgeBase& kb, std::vector<keypoint*>& keypoints, bool restrictToObject,
                 int objectID, const ModelImageSizes& sizes, std::vector<Answer>& answers,
                 std::string& error, const AnswerOptions& options = AnswerOptions());

// The image form: extracts the image's keypoints with the service (one call
// at a time per process, as for every service call), answers them and
// deletes them. The service's test image and test state are left as they
// were. False with `error` for an image without usable pixels, a restriction
// to an object the knowledge base does not hold, or a failed recognition.
bool findAnswers(SiftTavorin& service, const ImageBuffer& image, bool restrictToObject,
                 int objectID, const ModelImageSizes& sizes, std::vector<Answer>& answers,
                 std::string& error, const AnswerOptions& options = AnswerOptions());

#endif
