// Answers from recognition's candidates: refinement and outline per
// candidate, the score, the ranking and the merging of one instance's matches.

#include "service/Answer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_map>

#include "image/PGMImg.h"
#include "knowledge/recognition.h"
#include "service/SiftTavorin.h"
#include "service/internal.h"
#include "service/outline.h"
#include "service/refinement.h"

namespace {

// The list at (o, m) of a table, or null when the table has no such entry.
const std::vector<keypoint*>* tableList(const MatchTable& table, int o, int m) {
  if (o < 0 || m < 0 || static_cast<size_t>(o) >= table.size()) return nullptr;
  const std::vector<std::vector<keypoint*>>& row = table[static_cast<size_t>(o)];
  if (static_cast<size_t>(m) >= row.size()) return nullptr;
  return &row[static_cast<size_t>(m)];
}

size_t storedCount(const model& m) {
  size_t n = 0;
  for (const keygroup* g : m.keygroups)
    if (g) n += g->keypoints.size();
  return n;
}

// log10 of the chance that n or more of m trials succeed, each with
// probability p: the binomial tail, summed in logarithms so that it neither
// underflows nor saturates.
double log10Tail(int n, int m, double p) {
  // The ends are settled before any logarithm is taken: no successes asked for is certain (log 0),
  // p of 0 or NaN gives the lowest finite double, and p of 1 or more is certain again. An n above
  // m is counted as m.
  if (n <= 0) return 0;
  if (n > m) n = m;
  if (!(p > 0)) return -std::numeric_limits<double>::max();
  if (!(p < 1)) return 0;
  // log1p keeps the digits of a tiny p that computing 1 - p first would round away.
  const double lp = std::log(p), lq = std::log1p(-p);
  const double lm = std::lgamma(m + 1.0);
  double largest = -std::numeric_limits<double>::infinity(), sum = 0;
  for (int k = n; k <= m; ++k) {
    // The logarithm of C(m, k) p^k (1 - p)^(m - k), with lgamma(x + 1) standing for log x!. For n
    // = m = 2 and p = 0.1 the only term is log 0.01, so the function returns -2.
    const double t = lm - std::lgamma(k + 1.0) - std::lgamma(m - k + 1.0) + k * lp + (m - k) * lq;
    if (t > largest) {
      // The sum is kept in units of the largest term so far, so a new largest rescales what was
      // added before. On the first term, exp(-infinity) is 0 and the sum starts at 1.
      sum = sum * std::exp(largest - t) + 1;
      largest = t;
    } else {
      sum += std::exp(t - largest);
      // Past the largest term they only fall; below e^-40 of it they do not count.
      if (t < largest - 40) break;
    }
  }
  return (largest + std::log(sum)) / std::log(10.0);
}

AnswerPair answerPair(const keypoint& test, const keypoint& stored) {
  return AnswerPair{test.imageX,           test.imageY,  test.imageScale,
                    test.imageOrientation, stored.modelX, stored.modelY};
}

// Gives each test keypoint a number, the same every time it is met.
class TestNumbers {
public:
  // emplace leaves a known keypoint's number alone; a new one gets the map's size before the
  // insertion, so numbers run 0, 1, 2 and so on in order of first meeting.
  int of(const keypoint* k) { return numbers_.emplace(k, static_cast<int>(numbers_.size())).first->second; }

private:
  std::unordered_map<const keypoint*, int> numbers_;
};

bool answerOf(const KnowledgeBase& kb, int testCount, const MatchTable& storedMatches,
              const MatchTable& testMatches, const KnowledgeBase::modelMatchingInfo& c,
              const ModelImageSizes& sizes, const AnswerOptions& options, TestNumbers& numbers,
              Answer& answer) {
  // A candidate without a model, a parent object or a transform of at least four rows yields no
  // answer; makeAnswers then leaves it out and goes on with the next.
  const model* m = c.model;
  if (!m || !m->parentObject || !c.transform || c.transform->Nrows() < 4 ||
      c.transform->Ncols() < 1)
    return false;
  const NEWMAT::Matrix& t = *c.transform;
  // NEWMAT counts rows and columns from 1, so these are the first four entries of the first
  // column, which the row check above guarantees.
  const double similarity[4] = {t(1, 1), t(2, 1), t(3, 1), t(4, 1)};
  answer.objectID = m->parentObject->id;
  answer.modelID = m->id;
  answer.objectName = m->parentObject->name;
  answer.modelName = m->name;
  answer.probability = c.probability;
  answer.error = c.error;
  similarityPose(c, answer.scale, answer.orientation, answer.columnTranslation,
                 answer.rowTranslation);

  // The outlined rectangle is the training image when its size is known, else the box of the
  // stored keypoints, else all zeros when no keypoint has a finite position.
  auto size = sizes.find(std::make_pair(answer.objectID, answer.modelID));
  if (size != sizes.end() && size->second.width >= 1 && size->second.height >= 1) {
    answer.imageWidth = size->second.width;
    answer.imageHeight = size->second.height;
    const double box[4] = {0, 0, static_cast<double>(answer.imageWidth),
                           static_cast<double>(answer.imageHeight)};
    std::copy(box, box + 4, answer.modelBox);
  } else if (!storedKeypointBox(*m, answer.modelBox)) {
    std::fill(answer.modelBox, answer.modelBox + 4, 0.0);
  }

  std::vector<pointPair> inliers;
  std::vector<const keypointPair*> inlierPairs;
  if (c.pairs) {
    for (const keypointPair* p : *c.pairs) {
      if (!p || !p->key1 || !p->key2) continue;
      // Model position first, image position second, the same order as in the tentative pairs
      // below: key2 is the stored keypoint and key1 the test keypoint.
      inliers.push_back(pointPair{p->key2->modelX, p->key2->modelY, p->key1->imageX, p->key1->imageY});
      inlierPairs.push_back(p);
    }
  }
  answer.inliers = static_cast<int>(c.pairs ? c.pairs->size() : 0);

  std::vector<tentativePair> tentative;
  std::vector<std::pair<const keypoint*, const keypoint*>> tentativeKeys;
  const std::vector<keypoint*>* T = tableList(testMatches, answer.objectID, answer.modelID);
  const std::vector<keypoint*>* S = tableList(storedMatches, answer.objectID, answer.modelID);
  if (T && S) {
    // The two lists run in parallel: entry i of one is matched with entry i of the other. The
    // shorter length bounds the walk should they differ.
    const size_t n = std::min(T->size(), S->size());
    tentative.reserve(n);
    tentativeKeys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const keypoint* test = (*T)[i];
      const keypoint* stored = (*S)[i];
      if (!test || !stored) continue;
      // One test keypoint may occur in several tentative pairs. Its number travels with each, so
      // that refinement can tell distinct test keypoints from repeated ones.
      tentative.push_back(tentativePair{
          pointPair{stored->modelX, stored->modelY, test->imageX, test->imageY}, numbers.of(test)});
      // Pushed together with tentative, past the same null check, so that an index into one is
      // valid in the other; the support indices read below rely on it.
      tentativeKeys.emplace_back(test, stored);
    }
  }

  const refinement r = refineOutline(inliers, tentative, similarity, answer.modelBox, options);
  std::copy(r.modelToImage, r.modelToImage + 9, answer.homography);
  // Read more easily with h8 = 1, as a similarity's matrix is, wherever the
  // model's origin maps in front.
  double norm = 0;
  for (double v : answer.homography) norm += v * v;
  // A homography is defined only up to a factor, so h8 is judged against the matrix's norm, not by
  // its absolute size. Where it is negative or nearly 0, dividing would flip the sign of w or blow
  // the entries up, and the matrix stays as refinement gave it.
  if (answer.homography[8] > 1e-12 * std::sqrt(norm)) {
    const double h8 = answer.homography[8];
    for (double& v : answer.homography) v /= h8;
    answer.homography[8] = 1;
  }
  std::copy(r.corners, r.corners + 8, answer.corners);
  answer.pairs.clear();
  if (r.homographyStands) {
    answer.outline = Answer::homographyOutline;
    answer.support = static_cast<int>(r.support.size());
    // The support holds indices into the tentative pairs, which are turned back into keypoints
    // here. An answer may thus list pairs that were not among the similarity's inliers.
    for (int i : r.support) {
      const auto& keys = tentativeKeys[static_cast<size_t>(i)];
      answer.pairs.push_back(answerPair(*keys.first, *keys.second));
    }
  } else {
    answer.outline = Answer::similarityOutline;
    answer.support = answer.inliers;
    for (const keypointPair* p : inlierPairs) answer.pairs.push_back(answerPair(*p->key1, *p->key2));
  }

  const double stored =
      static_cast<double>(options.storedKeypoints > 0 ? options.storedKeypoints : kb.keypoints.size());
  // The chance of an accidental agreement grows with the model's share of all stored keypoints:
  // 1000 of 100000 gives 0.01 * 0.015625 = 0.00015625. Passing a whole catalogue's count keeps
  // scores from different shards comparable.
  const double p = stored > 0 ? static_cast<double>(storedCount(*m)) / stored * 0.015625 : 0;
  answer.score = supportScore(answer.support, testCount, p);
  return true;
}

}  // namespace

Answer::Answer()
    : objectID(-1), modelID(-1), probability(0), error(0), score(0), scale(1), orientation(0),
      columnTranslation(0), rowTranslation(0), inliers(0), support(0),
      outline(similarityOutline), homography{1, 0, 0, 0, 1, 0, 0, 0, 1},
      corners{0, 0, 0, 0, 0, 0, 0, 0}, modelBox{0, 0, 0, 0}, imageWidth(0), imageHeight(0),
      merged(0) {}

std::vector<Answer> makeAnswers(const KnowledgeBase& kb,
                                const std::vector<keypoint*>& testKeypoints,
                                const MatchTable& storedMatches, const MatchTable& testMatches,
                                const std::vector<KnowledgeBase::modelMatchingInfo*>& candidates,
                                const ModelImageSizes& sizes, const AnswerOptions& options) {
  std::vector<Answer> answers;
  answers.reserve(candidates.size());
  // One numbering serves all candidates of the call, so a test keypoint has the same number in
  // each of them.
  TestNumbers numbers;
  for (const KnowledgeBase::modelMatchingInfo* c : candidates) {
    if (!c) continue;
    Answer answer;
    if (answerOf(kb, static_cast<int>(testKeypoints.size()), storedMatches, testMatches, *c,
                 sizes, options, numbers, answer))
      answers.push_back(std::move(answer));
  }
  // Ranking must come first: merging keeps the earliest answer of an instance, which is the best
  // one only in a ranked list.
  rankAnswers(answers);
  mergeAnswers(answers, options);
  return answers;
}

bool storedKeypointBox(const model& m, double box[4]) {
  bool any = false;
  for (const keygroup* g : m.keygroups) {
    if (!g) continue;
    for (const keypoint* k : g->keypoints) {
      if (!k || !std::isfinite(k->modelX) || !std::isfinite(k->modelY)) continue;
      // The first finite keypoint sets all four sides, so no made-up starting value can widen the
      // box, and the caller's box stays untouched when there is none.
      if (!any) {
        box[0] = box[2] = k->modelX;
        box[1] = box[3] = k->modelY;
        any = true;
      }
      box[0] = std::min(box[0], k->modelX);
      box[1] = std::min(box[1], k->modelY);
      box[2] = std::max(box[2], k->modelX);
      box[3] = std::max(box[3], k->modelY);
    }
  }
  return any;
}

double supportScore(int support, int testKeypoints, double p) {
  // The logarithm of a chance is at most 0, so its negative is the score; a tail of 10^-12 scores
  // 12. The maximum removes a negative zero and any rounding that puts the tail slightly above 1.
  return std::max(0.0, -log10Tail(support, testKeypoints, p));
}

void rankAnswers(std::vector<Answer>& answers) {
  std::stable_sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) {
    // Support decides only between exactly equal probabilities, and error only when support is
    // equal too. The stable sort leaves full ties in candidate order, which keeps the result
    // repeatable.
    if (a.probability != b.probability) return a.probability > b.probability;
    if (a.support != b.support) return a.support > b.support;
    return a.error < b.error;
  });
}

void mergeAnswers(std::vector<Answer>& answers, const AnswerOptions& options) {
  std::vector<Answer> kept;
  kept.reserve(answers.size());
  for (Answer& answer : answers) {
    const double area = outlineArea(answer.corners, 4);
    Answer* into = nullptr;
    for (Answer& k : kept) {
      // Only the object is compared, not the model, so matches of two models of one object can
      // merge into one instance.
      if (k.objectID != answer.objectID) continue;
      const double smaller = std::min(area, outlineArea(k.corners, 4));
      // Measured against the smaller outline, so that a small one lying inside a large one merges.
      // With areas 100 and 400 and mergeOverlap 0.5, an overlap above 50 is enough. An outline
      // without area never merges.
      if (smaller > 0 && overlapArea(answer.corners, k.corners) > options.mergeOverlap * smaller) {
        into = &k;
        break;
      }
    }
    if (into) {
      // Counts the answer itself and those it had already absorbed, so the total stays right when
      // merged answers are merged again. Its pairs and outline are dropped.
      into->merged += 1 + answer.merged;
    } else {
      kept.push_back(std::move(answer));
    }
  }
  answers.swap(kept);
}

bool findAnswers(KnowledgeBase& kb, std::vector<keypoint*>& keypoints, bool restrictToObject,
                 int objectID, const ModelImageSizes& sizes, std::vector<Answer>& answers,
                 std::string& error, const AnswerOptions& options) {
  answers.clear();
  error.clear();
  try {
    // Has to precede recognition, which searches the index; this is where a stale one is rebuilt.
    kb.ensureIndex();
    recognitionResult result;
    if (!recognise(kb, keypoints, restrictToObject, restrictToObject ? objectID : -1, result)) {
      error = "recognition failed: " + result.error;
      return false;
    }
    // Answers copy names and coordinates and hold no keypoint pointers, so they outlive both the
    // recognition result and the test keypoints.
    answers = makeAnswers(kb, keypoints, result.storedMatches, result.testMatches,
                          result.candidates, sizes, options);
    return true;
  } catch (const std::exception& e) {
    error = std::string("answers failed: ") + e.what();
  } catch (...) {
    error = "answers failed";
  }
  // Both handlers fall through to here, so a failure by exception also leaves the list empty.
  answers.clear();
  return false;
}

bool findAnswers(SiftTavorin& service, const ImageBuffer& image, bool restrictToObject,
                 int objectID, const ModelImageSizes& sizes, std::vector<Answer>& answers,
                 std::string& error, const AnswerOptions& options) {
  answers.clear();
  // The width is widened before multiplying, since the product can exceed an int: 70000 x 70000 is
  // 4.9 billion.
  if (image.pixels == nullptr || image.width < 1 || image.height < 1 ||
      static_cast<long long>(image.width) * image.height > PGMImg::maxPixels) {
    error = "the image holds no usable pixels (" + std::to_string(image.width) + " x " +
            std::to_string(image.height) + ")";
    return false;
  }
  // Checked before extraction, so that an unknown ID costs no image work.
  if (restrictToObject && !service.knowledgeBase.objectExists(objectID)) {
    error = "no object with ID " + std::to_string(objectID);
    return false;
  }
  // No scale space is wanted, so none is made; an extraction that fails is
  // a failure, not an image without keypoints.
  std::vector<keypoint*> keypoints;
  std::string why;
  // A failed extraction appends nothing, so there are no keypoints to delete on this return.
  if (!service.extractor.extract(image, keypoints, nullptr, &why)) {
    error = "extraction failed: " + why;
    return false;
  }
  // The keypoint form turns exceptions from recognition into a false return, so the deletion below
  // runs on failure as well as success.
  const bool ok = findAnswers(service.knowledgeBase, keypoints, restrictToObject, objectID, sizes,
                              answers, error, options);
  for (keypoint* k : keypoints) delete k;
  return ok;
}
