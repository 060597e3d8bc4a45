// tavorin-bench-answers: the library's side of the answers benchmark
// (benchmarks/answers_bench.py). Learns the objects of a manifest, recognises
// its scenes and prints one JSON line per scene: the answers (object, outline
// corners, support, score) and the time of extraction, of matching (keypoint
// and model matching) and of making the answers (refinement, ranking,
// merging), each timed apart.
//
// Usage: tavorin-bench-answers MANIFEST.json
// The manifest: {"objects": [{"name": N, "path": P}, ...],
//                "scenes": [{"path": P}, ...],
//                "probOfMatch": p, "errorThreshold": e}   (the last two optional)

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench.h"
#include "knowledge/recognition.h"
#include "service/Answer.h"
#include "service/SiftTavorin.h"
#include "tavorin-images.h"

using json = nlohmann::json;

namespace {

// Reports a failure on stderr, which leaves stdout to the JSON lines; both callers then end the
// run with status 2.
bool readImage(const std::string& path, tavorin_tool::GreyImage& image) {
  std::string error;
  if (tavorin_tool::readGreyImage(path, image, error)) return true;
  std::cerr << "tavorin-bench-answers: cannot read '" << path << "': " << error << std::endl;
  return false;
}

// The result borrows the pixels: it points into the image's own storage, so the image must outlive
// it and its pixels must not be resized meanwhile.
ImageBuffer bufferOf(tavorin_tool::GreyImage& image) {
  ImageBuffer b;
  b.width = image.width;
  b.height = image.height;
  b.pixels = image.pixels.data();
  return b;
}

// Copies the fixed arrays whole, 8 corner values and 9 homography values. The similarity is
// positional: scale, orientation, column translation, row translation.
json answerJson(const Answer& a) {
  return json{{"objectID", a.objectID},
              {"objectName", a.objectName},
              {"modelID", a.modelID},
              {"probability", a.probability},
              {"error", a.error},
              {"score", a.score},
              {"inliers", a.inliers},
              {"support", a.support},
              {"merged", a.merged},
              {"similarity", {a.scale, a.orientation, a.columnTranslation, a.rowTranslation}},
              {"outline", a.outline == Answer::homographyOutline ? "homography" : "similarity"},
              {"corners", std::vector<double>(a.corners, a.corners + 8)},
              {"homography", std::vector<double>(a.homography, a.homography + 9)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MANIFEST.json\n", argv[0]);
    return 2;
  }
  json manifest;
  // A file that cannot be opened also ends up in the catch, because parsing the failed stream
  // throws. A missing "objects" or "scenes" key passes: the lookup below yields null, and looping
  // over null runs zero times.
  try {
    std::ifstream in(argv[1]);
    in >> manifest;
  } catch (const std::exception& e) {
    std::cerr << "tavorin-bench-answers: cannot read manifest: " << e.what() << std::endl;
    return 2;
  }

  SiftTavorin service;
  ModelImageSizes sizes;
  {
    // Training prints progress on std::cout, which would mix with the JSON lines; errors still
    // show, since std::cerr is not redirected.
    bench::QuietStdout quiet;
    for (const json& o : manifest["objects"]) {
      tavorin_tool::GreyImage image;
      if (!readImage(o["path"].get<std::string>(), image)) return 2;
      const int id = service.train_addNewObject(bufferOf(image));
      if (id < 0) return 2;
      service.setObjectName(id, o["name"].get<std::string>());
      sizes[{id, 0}] = ImageSize{image.width, image.height};
    }
  }
  // Set after the training loop, so the objects are learned with the service's own settings
  // whatever the manifest asks for.
  if (manifest.contains("probOfMatch"))
    service.setParameter("probOfMatch", manifest["probOfMatch"].get<double>());
  if (manifest.contains("errorThreshold"))
    service.setParameter("errorThreshold", manifest["errorThreshold"].get<double>());

  KnowledgeBase& kb = service.knowledgeBase;
  {
    bench::QuietStdout quiet;
    // Done ahead of the scenes so that the first one's matching time does not include building the
    // index.
    kb.ensureIndex();
  }
  for (const json& scene : manifest["scenes"]) {
    tavorin_tool::GreyImage image;
    const std::string path = scene["path"].get<std::string>();
    if (!readImage(path, image)) return 2;
    std::vector<keypoint*> keypoints;
    GaussianSpace space;
    recognitionResult result;
    std::vector<Answer> answers;
    double t0, t1, t2, t3;
    {
      // This scope must close before the JSON line is printed, or the line would go into the sink
      // as well.
      bench::QuietStdout quiet;
      t0 = bench::now();
      service.detectKeypoints(bufferOf(image), keypoints, space);
      t1 = bench::now();
      if (!recognise(kb, keypoints, false, -1, result)) {
        std::cerr << "tavorin-bench-answers: " << result.error << std::endl;
        return 2;
      }
      t2 = bench::now();
      // Works on the same keypoints and match tables that recognition filled, so the keypoints
      // have to stay alive until here.
      answers = makeAnswers(kb, keypoints, result.storedMatches, result.testMatches,
                            result.candidates, sizes);
      t3 = bench::now();
    }
    // The differences are seconds: clock readings of 10.00, 10.25, 10.30 and 10.31 give extraction
    // 0.25, matching 0.05 and answers 0.01.
    json list = json::array();
    for (const Answer& a : answers) list.push_back(answerJson(a));
    std::cout << json{{"scene", path},
                      {"keypoints", keypoints.size()},
                      {"candidates", result.candidates.size()},
                      {"extraction", t1 - t0},
                      {"matching", t2 - t1},
                      {"answers", t3 - t2},
                      {"results", list}}
                     .dump()
              << std::endl;
    // The keypoints handed back by the extraction are freed here, once per scene, after the
    // answers are printed.
    for (keypoint* k : keypoints) delete k;
  }
  return 0;
}
