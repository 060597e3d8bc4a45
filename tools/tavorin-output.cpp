// tavorin's results as text and as JSON, and the channel that keeps
// standard output for the result alone.

#include "tavorin-output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "tavorin-cli.h"
#include "tavorin-json.h"

namespace tavorin_tool {

namespace {

// Prints command results as text or JSON and keeps other output away from the real standard
// output. ResultChannel::open saves that descriptor and points descriptor 1 elsewhere, so it has
// to run before any code that may print; the result then gathers in the channel's text until
// flush() writes it to the saved descriptor. Output's methods branch on json_ to dump one document
// or format lines, into the stream given at construction. Match colours are looked up by a match's
// place in its image's answers.
const double kPi = 3.14159265358979323846;

// Entry k here and entry k of kColourNames describe one colour, (255, 60, 60) being "red". Both
// tables are indexed modulo the length of this one, so a colour must be added to both at the same
// place, or a lookup could run past the end of the names.
const unsigned char kColours[][3] = {{255, 60, 60},  {60, 230, 60},  {255, 220, 0},   {0, 220, 255},
                                     {255, 60, 255}, {255, 150, 0},  {150, 150, 255}, {255, 255, 255}};
const size_t kColourCount = sizeof kColours / sizeof kColours[0];
const char* const kColourNames[] = {"red", "green", "yellow", "cyan", "magenta", "orange", "blue", "white"};

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

std::string poseText(const Pose& p) {
  return format("scale %.4f, orientation %.2f deg (%.4f rad), translation %.2f, %.2f", p.scale,
                p.orientation * 180.0 / kPi, p.orientation, p.columnTranslation, p.rowTranslation);
}

// Zero takes the suffix too: "0 objects", "1 object", "2 objects".
const char* plural(size_t n, const char* many) { return n == 1 ? "" : many; }

}  // namespace

// ---------------------------------------------------------------- channel

void ResultChannel::open(bool quiet) {
  // Text buffered so far belongs to the old standard output, so it must leave the buffers before
  // descriptor 1 changes; otherwise it would come out on the new target.
  std::cout.flush();
  std::fflush(stdout);
  // Keeps a second descriptor for the real standard output, which must be taken before dup2
  // replaces descriptor 1.
  resultFd_ = ::dup(STDOUT_FILENO);
  int target = quiet ? ::open("/dev/null", O_WRONLY) : ::dup(STDERR_FILENO);
  // If descriptor 1 was closed at the start, open() may return 1 itself; the target is then
  // already in place and closing it would undo that. A failed open or dup leaves descriptor 1 as
  // it was.
  if (target >= 0 && target != STDOUT_FILENO) {
    ::dup2(target, STDOUT_FILENO);
    ::close(target);
  }
}

// Drains the stdio and iostream buffers first, so that late library text goes to the redirected
// descriptor 1 before the result is written. An empty result writes nothing and returns true.
bool ResultChannel::flush() {
  std::cout.flush();
  std::fflush(stdout);
  std::string all = text_.str();
  // Cleared before writing, so a second call does not repeat the result, and a failed write cannot
  // be retried by calling again.
  text_.str(std::string());
  int fd = resultFd_ >= 0 ? resultFd_ : STDOUT_FILENO;
  size_t done = 0;
  // write() may take only part of the data: if 4 of 10 bytes go out, the next round starts at byte
  // 4 with 6 left. An interrupted call is repeated; another error, or a write of nothing, ends
  // with false.
  while (done < all.size()) {
    ssize_t n = ::write(fd, all.data() + done, all.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// After open() without quiet, descriptor 1 and standard error lead to the same place, but standard
// output is buffered. Flushing it first keeps earlier library text ahead of the note.
std::ostream& note() {
  std::cout.flush();
  std::fflush(stdout);
  return std::cerr;
}

// The index wraps: with eight colours, index 8 is "red" again, like index 0.
const char* colourName(size_t index) { return kColourNames[index % kColourCount]; }
const unsigned char* colour(size_t index) { return kColours[index % kColourCount]; }

// ---------------------------------------------------------------- training

void Output::learned(const std::vector<LearnedObject>& objects) {
  if (json_) {
    out_ << learnedJson(objects).dump(2) << "\n";
    return;
  }
  for (const LearnedObject& o : objects)
    out_ << format("object %d %s: learned from %s (%zu keypoints)", o.objectID, inQuotes(o.name).c_str(),
                   o.image.c_str(), o.keypoints)
         << "\n";
}

void Output::addedViews(const std::vector<AddedView>& views) {
  if (json_) {
    out_ << addedViewsJson(views).dump(2) << "\n";
    return;
  }
  for (const AddedView& v : views) {
    // The 3.2 in the second message is fixed text, not taken from the view, so it does not follow
    // the errorThreshold parameter.
    if (v.merged)
      out_ << format("%s: merged into model %d %s of object %d (fit error %.3f; %s)", v.image.c_str(), v.modelID,
                     inQuotes(v.modelName).c_str(), v.objectID, v.error, poseText(v.pose).c_str())
           << "\n";
    else
      out_ << format("%s: added as new model %d of object %d (no model of it fitted with a fit error of at "
                     "most 3.2)",
                     v.image.c_str(), v.modelID, v.objectID)
           << "\n";
  }
}

void Output::addedModels(const std::vector<AddedModel>& models) {
  if (json_) {
    out_ << addedModelsJson(models).dump(2) << "\n";
    return;
  }
  for (const AddedModel& m : models)
    out_ << format("%s: new model %d of object %d (%zu keypoints)", m.image.c_str(), m.modelID, m.objectID,
                   m.keypoints)
         << "\n";
}

// ---------------------------------------------------------------- removal

void Output::forgotten(const ForgottenObject& o) {
  if (json_)
    out_ << forgottenJson(o).dump(2) << "\n";
  else
    out_ << format("forgot object %d %s", o.objectID, inQuotes(o.name).c_str()) << "\n";
}

void Output::forgottenModel(const ForgottenModel& m) {
  if (json_)
    out_ << forgottenModelJson(m).dump(2) << "\n";
  else
    out_ << format("forgot model %d %s of object %d", m.modelID, inQuotes(m.modelName).c_str(), m.objectID)
         << "\n";
}

void Output::forgottenViews(const std::vector<ForgottenView>& views) {
  if (json_) {
    out_ << forgottenViewsJson(views).dump(2) << "\n";
    return;
  }
  for (const ForgottenView& v : views) {
    // Tested first, since a view that was not removed has no model, keypoints or fit to report;
    // the JSON form leaves the same fields out.
    if (!v.removed)
      out_ << format("%s: was not learned into object %d; nothing removed", v.image.c_str(), v.objectID) << "\n";
    else if (v.merged)
      out_ << format("%s: removed from model %d of object %d (%zu keypoints; fit error %.3f; %s)", v.image.c_str(),
                     v.modelID, v.objectID, v.keypoints, v.error, poseText(v.pose).c_str())
           << "\n";
    else
      out_ << format("%s: removed from model %d of object %d (%zu keypoints)", v.image.c_str(), v.modelID,
                     v.objectID, v.keypoints)
           << "\n";
  }
}

// ---------------------------------------------------------------- names and parameters

void Output::renamed(const Renamed& r) {
  if (json_)
    out_ << renamedJson(r).dump(2) << "\n";
  else if (r.modelID < 0)
    out_ << format("object %d is now %s", r.objectID, inQuotes(r.name).c_str()) << "\n";
  else
    out_ << format("model %d of object %d is now %s", r.modelID, r.objectID, inQuotes(r.name).c_str()) << "\n";
}

void Output::parameterSet(const std::string& name, double value) {
  if (json_)
    out_ << parameterSetJson(name, value).dump(2) << "\n";
  else
    out_ << name << " " << format("%g", value) << "\n";
}

// A single name prints the bare value, such as "0.5", while several print one "name value" line
// each, in the order given.
void Output::parameters(const Parameters& p, const std::vector<std::string>& names) {
  if (json_) {
    out_ << parametersJson(p, names).dump(2) << "\n";
    return;
  }
  for (const std::string& name : names) {
    const double value = name == "probOfMatch" ? p.probOfMatch : p.errorThreshold;
    if (names.size() == 1)
      out_ << format("%g", value) << "\n";
    else
      out_ << name << " " << format("%g", value) << "\n";
  }
}

void Output::listing(const CatalogueListing& l) {
  if (json_) {
    out_ << listingJson(l, database_).dump(2) << "\n";
    return;
  }
  out_ << format("database %s: %zu object%s", database_.c_str(), l.objects.size(), plural(l.objects.size(), "s"))
       << "\n";
  for (const ObjectSummary& o : l.objects) {
    out_ << format("object %d %s: %zu model%s, %d image%s, %zu keypoints", o.objectID, inQuotes(o.name).c_str(),
                   o.models.size(), plural(o.models.size(), "s"), o.images, o.images == 1 ? "" : "s", o.keypoints)
         << "\n";
    // A frame size that is not positive is left off the line, where the JSON form writes null.
    for (const ModelSummary& m : o.models)
      out_ << format("  model %d %s: %d image%s, %zu keypoints in %zu keygroups", m.modelID, inQuotes(m.name).c_str(),
                     m.images, m.images == 1 ? "" : "s", m.keypoints, m.keygroups)
           << (m.frameWidth > 0 && m.frameHeight > 0 ? format(", image %d x %d", m.frameWidth, m.frameHeight) : "")
           << "\n";
  }
  if (l.keepsImages)
    out_ << format("stored images: %zu", l.storedImages) << "\n";
  else
    out_ << "stored images: none (the database keeps no images)\n";
  out_ << format("probOfMatch %g, errorThreshold %g", l.parameters.probOfMatch, l.parameters.errorThreshold) << "\n";
}

// ---------------------------------------------------------------- recognition and extraction

// The answer of find: per image its answers, best first (most probable,
// then most supporting pairs, then lowest fit error; one per object instance).
void Output::found(const std::vector<ImageMatches>& images, const std::vector<std::string>& pictures) {
  if (json_) {
    Json results = Json::array();
    for (size_t i = 0; i < images.size(); ++i) {
      Json entry = imageMatchesJson(images[i]);
      // pictures may be shorter than images: the index test guards the access, and a missing path
      // counts as not drawn.
      if (i < pictures.size() && !pictures[i].empty()) {
        // This reference points into entry, whose ordered storage is a vector. Adding the
        // "picture" key may move that storage, so the colours have to be set before it.
        Json& matches = entry["matches"];
        for (size_t r = 0; r < matches.size(); ++r) matches[r]["colour"] = colourName(r);
        entry["picture"] = utf8Safe(pictures[i]);
      }
      results.push_back(entry);
    }
    out_ << Json{{"command", "find"}, {"images", results}}.dump(2) << "\n";
    return;
  }
  for (size_t i = 0; i < images.size(); ++i) {
    const ImageMatches& image = images[i];
    if (image.error.failed()) {
      out_ << format("%s: not read: %s", image.image.c_str(), image.error.message.c_str()) << "\n";
      continue;
    }
    const bool drawn = i < pictures.size() && !pictures[i].empty();
    const size_t n = image.answers.size();
    out_ << format("%s: %zu match%s%s", image.image.c_str(), n, n == 1 ? "" : "es", n == 0 ? "" : ", best first")
         << "\n";
    // The heading's spacing follows the widths in the row format below, so change them together.
    // Those widths pad but do not cut: an objectText longer than 17 characters pushes the rest of
    // its row to the right.
    if (n > 0)
      out_ << "  #  object            model             probability  fit error  scale   "
              "orientation deg / rad   column    row  score  inliers  support  outline\n";
    // r counts from 0 for the colour but is shown as r + 1, so row 1 gets colourName(0), "red".
    for (size_t r = 0; r < n; ++r) {
      const FoundAnswer& a = image.answers[r];
      const std::string objectText = std::to_string(a.objectID) + " " + a.objectName;
      const std::string modelText = std::to_string(a.modelID) + " " + a.modelName;
      out_ << format("  %-2zu %-17s %-17s %-12.6f %-10.4f %-7.4f %8.2f / %-8.4f %8.2f %8.2f %6.1f %8d %8d  %s", r + 1,
                     objectText.c_str(), modelText.c_str(), a.probability, a.error, a.pose.scale,
                     a.pose.orientation * 180.0 / kPi, a.pose.orientation, a.pose.columnTranslation,
                     a.pose.rowTranslation, a.score, a.inliers, a.support,
                     a.homographyOutline ? "homography" : "similarity");
      if (drawn) out_ << "  (" << colourName(r) << ")";
      out_ << "\n";
      out_ << format("     corners (%.1f, %.1f) (%.1f, %.1f) (%.1f, %.1f) (%.1f, %.1f)", a.corners[0], a.corners[1],
                     a.corners[2], a.corners[3], a.corners[4], a.corners[5], a.corners[6], a.corners[7]);
      if (a.merged > 0) out_ << format("; %d more match%s of it merged", a.merged, a.merged == 1 ? "" : "es");
      out_ << "\n";
    }
    if (drawn) out_ << "  picture: " << pictures[i] << "\n";
  }
}

void Output::keypoints(const std::vector<KeypointsOfImage>& images) {
  if (json_) {
    Json results = Json::array();
    for (const KeypointsOfImage& image : images) {
      Json list = Json::array();
      for (const KeypointMark& k : image.keypoints)
        list.push_back(Json{{"x", k.x}, {"y", k.y}, {"scale", k.scale}, {"orientation", k.orientation}});
      Json entry{{"image", utf8Safe(image.image)},
                 {"width", image.width},
                 {"height", image.height},
                 {"count", image.keypoints.size()}};
      // The picture key goes between count and keypoints, which is why the list is assigned only
      // afterwards; it is absent when nothing was drawn.
      if (!image.picture.empty()) entry["picture"] = utf8Safe(image.picture);
      entry["keypoints"] = list;
      results.push_back(entry);
    }
    out_ << Json{{"command", "keypoints"}, {"images", results}}.dump(2) << "\n";
    return;
  }
  // Text mode gives only the number of keypoints; their positions appear in the JSON form alone.
  for (const KeypointsOfImage& image : images) {
    out_ << format("%s: %zu keypoints (%d x %d)", image.image.c_str(), image.keypoints.size(), image.width,
                   image.height)
         << "\n";
    if (!image.picture.empty()) out_ << "  picture: " << image.picture << "\n";
  }
}

// ---------------------------------------------------------------- text databases

void Output::exported(const TextExport& e) {
  if (json_)
    out_ << exportedJson(e).dump(2) << "\n";
  else
    out_ << format("exported %zu object%s (%zu keypoints, %zu stored image%s) to %s", e.objects,
                   plural(e.objects, "s"), e.keypoints, e.images, plural(e.images, "s"), e.file.c_str())
         << "\n";
}

// The target name comes from database_, set at construction; the import result supplies the file
// and the counts.
void Output::imported(const TextImport& i) {
  if (json_)
    out_ << importedJson(i, database_).dump(2) << "\n";
  else
    out_ << format("imported %zu object%s, %zu model%s, %zu keypoints and %zu stored image%s from %s into %s",
                   i.objects, plural(i.objects, "s"), i.models, plural(i.models, "s"), i.keypoints, i.images,
                   plural(i.images, "s"), i.file.c_str(), database_.c_str())
         << "\n";
}

}  // namespace tavorin_tool
