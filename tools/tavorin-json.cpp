// The JSON form of catalogue results (see tavorin-json.h).

#include "tavorin-json.h"

#include <cstdio>

namespace tavorin_tool {

namespace {

// Turns catalogue results into ordered JSON values without writing to a stream or keeping state.
// Builders for whole commands put a "command" field first, and share helpers for the parts that
// recur, such as a pose, an image's fields or a single answer. Names and file names pass through
// text() and so utf8Safe, because the library's dump() throws by default on a string that is not
// UTF-8. Fields come out in the order they are added, so moving an assignment changes the output.
const double kPi = 3.14159265358979323846;

// A string for JSON: never an encoding error, whatever the bytes.
Json text(const std::string& s) { return Json(utf8Safe(s)); }

// Orientation is held in radians and given twice, as stored and converted: 1.5708 comes out as
// about 90 degrees.
Json poseJson(const Pose& p) {
  return Json{{"scale", p.scale},
              {"orientation", p.orientation},
              {"orientationDegrees", p.orientation * 180.0 / kPi},
              {"columnTranslation", p.columnTranslation},
              {"rowTranslation", p.rowTranslation}};
}

// Adds to the caller's object in place, so these fields land after those already set there.
void imageFields(Json& j, const std::string& image, int imageID) {
  j["image"] = text(image);
  // Image IDs mean something only where the images are stored.
  if (imageID >= 0) j["imageID"] = imageID;
}

// A model's training-image size, or null when it is not known.
Json imageSizeJson(int width, int height) {
  // One missing side is enough for null: 640 x 0 gives null, not a half-known size.
  if (width < 1 || height < 1) return Json(nullptr);
  return Json{{"width", width}, {"height", height}};
}

Json answerJson(const FoundAnswer& a) {
  Json j{{"objectID", a.objectID},         {"objectName", text(a.objectName)}, {"modelID", a.modelID},
         {"modelName", text(a.modelName)}, {"probability", a.probability},     {"score", a.score},
         {"error", a.error}};
  // The pose fields are copied into the answer itself, not nested under "pose" as for views.
  // insert() keeps a key that is already there, so a new field set above must not reuse a pose
  // field's name.
  Json pose = poseJson(a.pose);
  j.insert(pose.begin(), pose.end());
  Json corners = Json::array();
  for (int c = 0; c < 4; ++c) corners.push_back(Json::array({a.corners[2 * c], a.corners[2 * c + 1]}));
  j["inliers"] = a.inliers;
  j["support"] = a.support;
  j["outline"] = a.homographyOutline ? "homography" : "similarity";
  j["corners"] = corners;
  j["homography"] = std::vector<double>(a.homography, a.homography + 9);
  j["modelBox"] = std::vector<double>(a.modelBox, a.modelBox + 4);
  j["imageSize"] = imageSizeJson(a.imageWidth, a.imageHeight);
  j["merged"] = a.merged;
  return j;
}

}  // namespace

// Walks the bytes once: the lead byte gives the expected length and the top bits of the code
// point, the following bytes are checked and folded in, and then either the sequence is copied
// unchanged or its first byte is escaped. For C3 28, C3 asks for a continuation byte but 28 is not
// one, so the result is \xC3 followed by a plain "(".
std::string utf8Safe(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    size_t len = 0;
    unsigned int cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xc2 && c <= 0xdf) {
      // C0 and C1 are outside this range because they could only start overlong forms, so the
      // range check further down need not cover two-byte sequences.
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    }
    // A lead byte matching no range still has len 0 and fails here. The length test also keeps the
    // loop below from reading past the end when a sequence is cut off.
    bool valid = len > 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) valid = false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10ffff))))
      valid = false;
    if (!valid) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
      // Only one byte is skipped, so the bytes after it are judged afresh: the surrogate ED A0 80
      // becomes three escapes, while a valid character after a stray byte survives.
      ++i;
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------- training

Json learnedJson(const std::vector<LearnedObject>& objects) {
  Json list = Json::array();
  for (const LearnedObject& o : objects) {
    Json j{{"objectID", o.objectID}, {"name", text(o.name)}, {"keypoints", o.keypoints}, {"modelID", o.modelID}};
    imageFields(j, o.image, o.imageID);
    list.push_back(j);
  }
  return Json{{"command", "learn"}, {"objects", list}};
}

Json addedViewsJson(const std::vector<AddedView>& views) {
  Json list = Json::array();
  for (const AddedView& v : views) {
    Json j{{"objectID", v.objectID},
           {"modelID", v.modelID},
           {"modelName", text(v.modelName)},
           {"merged", v.merged},
           {"keypoints", v.keypoints}};
    // Fit data is added only for a view merged into a model; otherwise the keys are absent, not
    // null.
    if (v.merged) {
      j["error"] = v.error;
      j["probability"] = v.probability;
      j["pose"] = poseJson(v.pose);
    }
    imageFields(j, v.image, v.imageID);
    list.push_back(j);
  }
  return Json{{"command", "add-view"}, {"views", list}};
}

Json addedModelsJson(const std::vector<AddedModel>& models) {
  Json list = Json::array();
  for (const AddedModel& m : models) {
    Json j{{"objectID", m.objectID}, {"modelID", m.modelID}, {"modelName", text(m.modelName)},
           {"keypoints", m.keypoints}};
    imageFields(j, m.image, m.imageID);
    list.push_back(j);
  }
  return Json{{"command", "add-model"}, {"models", list}};
}

// ---------------------------------------------------------------- removal

Json forgottenJson(const ForgottenObject& o) {
  return Json{{"command", "forget"}, {"objectID", o.objectID}, {"name", text(o.name)}};
}

Json forgottenModelJson(const ForgottenModel& m) {
  return Json{{"command", "forget-model"},
              {"objectID", m.objectID},
              {"modelID", m.modelID},
              {"modelName", text(m.modelName)}};
}

Json forgottenViewsJson(const std::vector<ForgottenView>& views) {
  Json list = Json::array();
  for (const ForgottenView& v : views) {
    Json j{{"objectID", v.objectID}, {"removed", v.removed}, {"image", text(v.image)}};
    // A view that was not removed carries only objectID, removed and image, and the fit appears
    // only for a removed view that had been merged.
    if (v.removed) {
      j["modelID"] = v.modelID;
      j["keypoints"] = v.keypoints;
      if (v.merged) {
        j["error"] = v.error;
        j["pose"] = poseJson(v.pose);
      }
    }
    list.push_back(j);
  }
  return Json{{"command", "forget-view"}, {"views", list}};
}

// ---------------------------------------------------------------- names, parameters, listing

Json renamedJson(const Renamed& r) {
  Json j{{"command", "rename"}, {"objectID", r.objectID}, {"name", text(r.name)}};
  // A negative modelID means the object itself was renamed; Output::renamed makes the same
  // distinction.
  if (r.modelID >= 0) j["modelID"] = r.modelID;
  return j;
}

Json parameterSetJson(const std::string& name, double value) {
  return Json{{"command", "set"}, {"name", name}, {"value", value}};
}

Json parametersJson(const Parameters& p, const std::vector<std::string>& names) {
  Json j{{"command", "get"}};
  // Any name other than probOfMatch receives errorThreshold under its own key, so names must be
  // checked before they get here.
  for (const std::string& name : names) j[name] = name == "probOfMatch" ? p.probOfMatch : p.errorThreshold;
  return j;
}

Json objectSummaryJson(const ObjectSummary& o) {
  Json models = Json::array();
  for (const ModelSummary& m : o.models)
    models.push_back(Json{{"modelID", m.modelID},
                          {"name", text(m.name)},
                          {"images", m.images},
                          {"keygroups", m.keygroups},
                          {"keypoints", m.keypoints},
                          {"imageSize", imageSizeJson(m.frameWidth, m.frameHeight)}});
  return Json{{"objectID", o.objectID},
              {"name", text(o.name)},
              {"images", o.images},
              {"keypoints", o.keypoints},
              {"models", models}};
}

Json listingJson(const CatalogueListing& l, const std::string& database) {
  Json objects = Json::array();
  for (const ObjectSummary& o : l.objects) objects.push_back(objectSummaryJson(o));
  return Json{{"command", "list"},
              {"database", text(database)},
              {"exists", true},
              {"storedImages", l.storedImages},
              {"keepsImages", l.keepsImages},
              {"objects", objects},
              {"parameters",
               Json{{"probOfMatch", l.parameters.probOfMatch}, {"errorThreshold", l.parameters.errorThreshold}}}};
}

// ---------------------------------------------------------------- recognition

// The answers, best first (most probable, then most supporting pairs, then
// lowest fit error; one per object instance). Further fields of the answers
// go here; the command and the server both show them.
Json imageMatchesJson(const ImageMatches& image) {
  // Element r of this array is answer r; Output::found relies on that when it adds colours by
  // position. The key is present even when there are no answers.
  Json list = Json::array();
  for (const FoundAnswer& a : image.answers) list.push_back(answerJson(a));
  Json entry{{"image", text(image.image)}, {"matches", list}};
  if (image.error.failed()) entry["error"] = text(image.error.message);
  return entry;
}

// ---------------------------------------------------------------- text databases

Json exportedJson(const TextExport& e) {
  return Json{{"command", "export"}, {"file", text(e.file)}, {"objects", e.objects},
              {"keypoints", e.keypoints}, {"images", e.images}};
}

Json importedJson(const TextImport& i, const std::string& database) {
  return Json{{"command", "import"}, {"file", text(i.file)}, {"database", text(database)}, {"objects", i.objects},
              {"models", i.models},  {"keypoints", i.keypoints}, {"images", i.images}};
}

}  // namespace tavorin_tool
