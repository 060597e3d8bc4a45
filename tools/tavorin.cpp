// tavorin: the command-line front end of the recognition service. It keeps the
// service's state in a database file, loaded at start and saved after every
// command that changes it, and prints only the command's result on standard
// output; the library's own progress text goes to standard error.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/SiftTavorin.h"
#include "tavorin-images.h"

using json = nlohmann::ordered_json;
using tavorin_tool::GreyImage;
using tavorin_tool::Picture;

namespace {

const double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Help texts

const char* kMainHelp =
    "Usage: tavorin [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Learns objects from grey images and recognises them by their SIFT features.\n"
    "The state lives in a database file, loaded at start and saved after every\n"
    "command that changes it.\n"
    "\n"
    "Commands:\n"
    "  learn IMAGE... [--name NAME]       each image becomes a new object\n"
    "  add-view OBJECT IMAGE...           merge each image into the object's best\n"
    "                                     model, or add it as a new model\n"
    "  add-model OBJECT IMAGE...          add each image as a new model of the object\n"
    "  find IMAGE... [--object OBJECT] [--draw OUT]\n"
    "                                     recognise the learned objects in images\n"
    "  forget OBJECT [--image IMAGE]      remove an object\n"
    "  forget-model OBJECT MODEL [--image IMAGE]\n"
    "                                     remove one model of an object\n"
    "  forget-view OBJECT IMAGE...        take the images' contribution out of the\n"
    "                                     object's best-fitting model\n"
    "  list                               objects, models and parameters\n"
    "  rename OBJECT NAME                 name an object\n"
    "  rename OBJECT MODEL NAME           name a model of an object\n"
    "  set NAME VALUE                     set probOfMatch or errorThreshold\n"
    "  get [NAME]                         print one parameter or both\n"
    "  keypoints IMAGE... [--draw OUT]    extract keypoints only\n"
    "  help [COMMAND]                     this text, or a command's\n"
    "\n"
    "Options (anywhere on the line):\n"
    "  --db FILE        database file (default tavorin.db in the current directory)\n"
    "  --json           print the result as one JSON document\n"
    "  --quiet          hide the library's progress text and the per-image progress\n"
    "  --keep-images    store the training images and their scale spaces in the\n"
    "                   database; once a database holds images it keeps them\n"
    "  --drop-images    save the database without images from now on\n"
    "  --help           help for the command\n"
    "\n"
    "Commands on one database take turns through the lock file DB.lock.\n"
    "\n"
    "OBJECT and MODEL are IDs or names (a number is taken as an ID). IMAGE is a\n"
    "PGM (plain or raw), PNG or JPEG file, converted to 8-bit grey.\n"
    "\n"
    "Exit status: 0 success (find: at least one match), 1 find found nothing,\n"
    "2 usage error, unreadable image or unreadable database.\n";

const std::map<std::string, std::string> kCommandHelp = {
    {"learn",
     "Usage: tavorin learn IMAGE... [--name NAME]\n"
     "\n"
     "Each image becomes a new object with one model. The object is named NAME\n"
     "(one image only) or else after the image file (cat.pgm gives \"cat\"; a\n"
     "name already taken gets a suffix, \"cat-2\"). Prints the new object IDs.\n"},
    {"add-view",
     "Usage: tavorin add-view OBJECT IMAGE...\n"
     "\n"
     "Matches each image against the knowledge base. When one of the object's\n"
     "models fits it with a fit error of at most 3.2, the image is merged into\n"
     "that model; otherwise it becomes a new model of the object. Prints which,\n"
     "with the fitted pose (the transform from the model frame to the image).\n"},
    {"add-model",
     "Usage: tavorin add-model OBJECT IMAGE...\n"
     "\n"
     "Adds each image as a new model (view) of the object. Prints the model IDs.\n"},
    {"find",
     "Usage: tavorin find IMAGE... [--object OBJECT] [--draw OUT]\n"
     "\n"
     "Recognises the learned objects (or only OBJECT) in each image and prints\n"
     "every match, best first: object and model with their names, probability,\n"
     "fit error, and the pose of the model in the image: scale, orientation\n"
     "(degrees and radians), column and row translation (image x = s*cos(o)*X\n"
     "- s*sin(o)*Y + column, y = s*sin(o)*X + s*cos(o)*Y + row for a model\n"
     "point (X, Y)).\n"
     "--draw OUT writes the image with each match's model outline and its\n"
     "inlier keypoints, as PNG, or PGM when OUT ends in .pgm. With several\n"
     "images, OUT-1, OUT-2, ... (before the extension) are written.\n"
     "Exit status 0 when at least one match was found, 1 when none.\n"},
    {"forget",
     "Usage: tavorin forget OBJECT [--image IMAGE]\n"
     "\n"
     "Removes the object. --image names an image of it; it is stored with the\n"
     "database's images when those are kept, and otherwise not needed.\n"},
    {"forget-model",
     "Usage: tavorin forget-model OBJECT MODEL [--image IMAGE]\n"
     "\n"
     "Removes one model of the object with all its features. --image names an\n"
     "image of that model, which is matched first as the library's removal call\n"
     "does; it does not change what is removed.\n"},
    {"forget-view",
     "Usage: tavorin forget-view OBJECT IMAGE...\n"
     "\n"
     "For each image, finds the object's best-fitting model; when it fits with\n"
     "a fit error of at most 3.2, the image's contribution is taken out of the\n"
     "model. Prints what was removed.\n"},
    {"list",
     "Usage: tavorin list\n"
     "\n"
     "Prints every object and its models with names, training-image counts and\n"
     "keypoint counts, the stored images and the two parameters.\n"},
    {"rename",
     "Usage: tavorin rename OBJECT NAME\n"
     "       tavorin rename OBJECT MODEL NAME\n"
     "\n"
     "Names an object (names are unique among objects) or a model (unique among\n"
     "the object's models). A name holds no line end and at most 2047 bytes.\n"},
    {"set",
     "Usage: tavorin set NAME VALUE\n"
     "\n"
     "Sets a matching parameter: probOfMatch (0 to 1, default 0.9), the least\n"
     "probability a match must reach, or errorThreshold (at least 0, default\n"
     "16), the largest fit error a match may have.\n"},
    {"get",
     "Usage: tavorin get [NAME]\n"
     "\n"
     "Prints the parameter probOfMatch or errorThreshold, or both.\n"},
    {"keypoints",
     "Usage: tavorin keypoints IMAGE... [--draw OUT]\n"
     "\n"
     "Extracts the keypoints of each image and prints their count (with --json\n"
     "also each keypoint's position, scale and orientation). Uses no database.\n"
     "--draw OUT writes the image with every keypoint marked (PNG, or PGM when\n"
     "OUT ends in .pgm; OUT-1, OUT-2, ... for several images).\n"},
    {"help", "Usage: tavorin help [COMMAND]\n"},
};

// ---------------------------------------------------------------------------
// Errors: every one ends the command with exit status 2 and a message.

struct ToolError {
  std::string message;
  bool usage;  // adds a pointer to --help
};

[[noreturn]] void usageError(const std::string& message) { throw ToolError{message, true}; }
[[noreturn]] void failure(const std::string& message) { throw ToolError{message, false}; }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char small[512];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, fmt);
  std::vsnprintf(&big[0], big.size(), fmt, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  return big;
}

// ---------------------------------------------------------------------------
// The command line

struct Options {
  std::string command;
  std::vector<std::string> args;
  std::string db = "tavorin.db";
  bool json = false;
  bool quiet = false;
  bool keepImages = false;
  bool dropImages = false;
  bool help = false;
  // Options of single commands, with whether they were given.
  std::map<std::string, std::string> values;
};

// Options that take a value, and the commands that accept each.
const std::map<std::string, std::set<std::string>> kValueOptions = {
    {"--name", {"learn"}},
    {"--object", {"find"}},
    {"--draw", {"find", "keypoints"}},
    {"--image", {"forget", "forget-model"}},
};

bool looksLikeNumber(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end != nullptr && *end == '\0';
}

Options parseCommandLine(int argc, char** argv) {
  Options options;
  bool optionsEnded = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-" || looksLikeNumber(arg)) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg, value;
    bool hasValue = false;
    size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    if (name == "--json" || name == "--quiet" || name == "--keep-images" ||
        name == "--drop-images" || name == "--help" || name == "-h") {
      if (hasValue) usageError("option " + name + " takes no value");
      if (name == "--json") options.json = true;
      if (name == "--quiet") options.quiet = true;
      if (name == "--keep-images") options.keepImages = true;
      if (name == "--drop-images") options.dropImages = true;
      if (name == "--help" || name == "-h") options.help = true;
      continue;
    }
    if (name != "--db" && kValueOptions.count(name) == 0) usageError("unknown option " + name);
    if (!hasValue) {
      if (i + 1 >= argc) usageError("option " + name + " needs a value");
      value = argv[++i];
    }
    if (name == "--db") {
      if (value.empty()) usageError("--db needs a file name");
      options.db = value;
    } else {
      if (options.values.count(name)) usageError("option " + name + " given twice");
      options.values[name] = value;
    }
  }
  if (!positional.empty()) {
    options.command = positional.front();
    options.args.assign(positional.begin() + 1, positional.end());
  }
  if (options.keepImages && options.dropImages)
    usageError("--keep-images and --drop-images exclude each other");
  return options;
}

void checkCommandOptions(const Options& options) {
  for (const auto& entry : options.values) {
    const std::set<std::string>& allowed = kValueOptions.at(entry.first);
    if (allowed.count(options.command) == 0)
      usageError("option " + entry.first + " does not apply to '" + options.command + "'");
  }
}

void expectArgs(const Options& options, size_t least, size_t most) {
  size_t n = options.args.size();
  if (n < least || n > most) {
    std::string what = least == most ? std::to_string(least)
                       : most == SIZE_MAX
                           ? "at least " + std::to_string(least)
                           : std::to_string(least) + " to " + std::to_string(most);
    usageError("'" + options.command + "' takes " + what + " argument" +
               (most == 1 && least == 1 ? "" : "s") + ", got " + std::to_string(n));
  }
}

// ---------------------------------------------------------------------------
// Standard output carries only the result. Everything the process writes to
// file descriptor 1 while the command runs (the library's progress text, by
// any route) goes to standard error or, with --quiet, nowhere; the result is
// collected and written to the original standard output at the end.

class ResultChannel {
public:
  void open(bool quiet) {
    std::cout.flush();
    std::fflush(stdout);
    resultFd_ = ::dup(STDOUT_FILENO);
    int target = quiet ? ::open("/dev/null", O_WRONLY) : ::dup(STDERR_FILENO);
    if (target >= 0 && target != STDOUT_FILENO) {
      ::dup2(target, STDOUT_FILENO);
      ::close(target);
    }
  }
  std::ostringstream& out() { return text_; }
  // Writes the collected result; false when it could not be written.
  bool flush() {
    std::cout.flush();
    std::fflush(stdout);
    std::string all = text_.str();
    text_.str(std::string());
    int fd = resultFd_ >= 0 ? resultFd_ : STDOUT_FILENO;
    size_t done = 0;
    while (done < all.size()) {
      ssize_t n = ::write(fd, all.data() + done, all.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

private:
  int resultFd_ = -1;
  std::ostringstream text_;
};

// Messages of the tool itself go to standard error after whatever the library
// has written so far, so that the two stay in order.
std::ostream& note() {
  std::cout.flush();
  std::fflush(stdout);
  return std::cerr;
}

// ---------------------------------------------------------------------------
// Images

struct InputImage {
  std::string path;
  GreyImage grey;

  ImageBuffer buffer() {
    ImageBuffer b;
    b.width = grey.width;
    b.height = grey.height;
    b.pixels = grey.pixels.data();
    return b;
  }
};

// Every image is decoded before anything is trained, so one bad file leaves
// the database as it was.
std::vector<InputImage> decodeImages(const std::vector<std::string>& paths) {
  std::vector<InputImage> images(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    images[i].path = paths[i];
    std::string error;
    if (!tavorin_tool::readGreyImage(paths[i], images[i].grey, error))
      failure("cannot read image '" + paths[i] + "': " + error);
  }
  return images;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

// OUT for one image; OUT-k before the extension for image k of several.
std::string drawPath(const std::string& out, size_t index, size_t count) {
  if (count <= 1) return out;
  size_t slash = out.find_last_of('/');
  size_t dot = out.find_last_of('.');
  std::string suffix = "-" + std::to_string(index + 1);
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return out + suffix;
  return out.substr(0, dot) + suffix + out.substr(dot);
}

// Shows "image k of n" with the time taken when several images are handled.
class Progress {
public:
  Progress(size_t count, bool quiet) : count_(count), quiet_(quiet) {}
  void start() { begin_ = std::chrono::steady_clock::now(); }
  void done(size_t index, const std::string& path) {
    if (quiet_ || count_ < 2) return;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
    note() << format("tavorin: image %zu of %zu (%s): %.2f s", index + 1, count_, path.c_str(),
                     seconds)
           << std::endl;
  }

private:
  size_t count_;
  bool quiet_;
  std::chrono::steady_clock::time_point begin_;
};

const unsigned char kColours[][3] = {{255, 60, 60},  {60, 230, 60},  {255, 220, 0},
                                     {0, 220, 255},  {255, 60, 255}, {255, 150, 0},
                                     {150, 150, 255}, {255, 255, 255}};
const size_t kColourCount = sizeof kColours / sizeof kColours[0];
const char* kColourNames[] = {"red",  "green",  "yellow", "cyan",
                              "magenta", "orange", "blue", "white"};

void writePicture(const Picture& picture, const std::string& path) {
  std::string error;
  if (!picture.write(path, error)) failure("cannot write picture '" + path + "': " + error);
}

// ---------------------------------------------------------------------------
// The service and its database

struct Session {
  Options& options;
  ResultChannel& results;
  SiftTavorin service;
  bool dbExisted = false;
  bool dbHadImages = false;

  Session(Options& o, ResultChannel& r) : options(o), results(r) {}

  std::ostream& out() { return results.out(); }

  void loadDatabase() {
    const std::string& db = options.db;
    struct stat st;
    if (::stat(db.c_str(), &st) != 0) {
      if (errno == ENOENT) return;
      failure("cannot read database '" + db + "': " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) failure("database '" + db + "' is not a regular file");
    std::ifstream probe(db);
    if (!probe) failure("cannot read database '" + db + "': " + std::strerror(errno));
    // The first token says whether the file holds images, which later saves keep.
    std::string flag;
    probe >> flag;
    probe.close();
    if (flag != "0" && flag != "1")
      failure("database '" + db + "' is not a Tavorin database (left unchanged)");
    if (!service.loadFile(db.c_str()))
      failure("cannot read database '" + db + "': it is damaged or not a Tavorin database "
              "(left unchanged)");
    dbExisted = true;
    dbHadImages = flag == "1";
  }

  bool keepImages() const {
    if (options.dropImages) return false;
    return options.keepImages || dbHadImages;
  }

  void saveDatabase() {
    if (!service.saveToFile(options.db.c_str(), keepImages()))
      failure("cannot save database '" + options.db + "'");
  }

  object* findObject(const std::string& ref) {
    char* end = nullptr;
    errno = 0;
    long id = std::strtol(ref.c_str(), &end, 10);
    if (!ref.empty() && *end == '\0' && errno == 0) {
      object* o = id >= INT32_MIN && id <= INT32_MAX
                      ? service.knowledgeBase.objectExists(static_cast<int>(id))
                      : nullptr;
      if (o == nullptr) failure("no object with ID " + ref + " in '" + options.db + "'");
      return o;
    }
    for (object* o : service.knowledgeBase.objects)
      if (o->name == ref) return o;
    failure("no object named '" + ref + "' in '" + options.db + "'");
  }

  model* findModel(object* o, const std::string& ref) {
    char* end = nullptr;
    errno = 0;
    long id = std::strtol(ref.c_str(), &end, 10);
    if (!ref.empty() && *end == '\0' && errno == 0) {
      model* m = id >= INT32_MIN && id <= INT32_MAX ? o->modelExists(static_cast<int>(id))
                                                     : nullptr;
      if (m == nullptr) failure(format("object %d has no model with ID %s", o->id, ref.c_str()));
      return m;
    }
    for (model* m : o->models)
      if (m->name == ref) return m;
    failure(format("object %d has no model named '%s'", o->id, ref.c_str()));
  }

  size_t storedKeypointCount(unsigned imageID) {
    std::vector<keypoint*> list;
    service.trainImage_getKeypoints(imageID, list);
    return list.size();
  }

  // JSON of a stored image, with its ID only when the database keeps images
  // (otherwise IDs start again at every command and mean nothing).
  void addImageFields(json& j, const InputImage& image, unsigned imageID) {
    j["image"] = image.path;
    if (keepImages()) j["imageID"] = imageID;
  }
};

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

json poseJson(const SiftMatch& m) {
  return json{{"scale", m.scale},
              {"orientation", m.orientation},
              {"orientationDegrees", m.orientation * 180.0 / kPi},
              {"columnTranslation", m.columnTranslation},
              {"rowTranslation", m.rowTranslation}};
}

std::string poseText(const SiftMatch& m) {
  return format("scale %.4f, orientation %.2f deg (%.4f rad), translation %.2f, %.2f", m.scale,
                m.orientation * 180.0 / kPi, m.orientation, m.columnTranslation,
                m.rowTranslation);
}

// ---------------------------------------------------------------------------
// Commands

void validateName(const std::string& name) {
  if (name.empty()) usageError("a name must not be empty");
  if (name.find('\n') != std::string::npos || name.find('\r') != std::string::npos)
    usageError("a name must not hold a line end");
  if (name.size() > 2047) usageError("a name holds at most 2047 bytes");
}

int cmdLearn(Session& s) {
  expectArgs(s.options, 1, SIZE_MAX);
  bool named = s.options.values.count("--name") != 0;
  std::string name = named ? s.options.values["--name"] : std::string();
  if (named) {
    if (s.options.args.size() > 1) usageError("--name names one object; give one image");
    validateName(name);
    if (s.service.getObjectID(name) >= 0) failure("an object is already named '" + name + "'");
  }
  std::vector<InputImage> images = decodeImages(s.options.args);
  json learned = json::array();
  Progress progress(images.size(), s.options.quiet);
  for (size_t i = 0; i < images.size(); ++i) {
    progress.start();
    unsigned imageID = 0;
    int objectID = s.service.train_addNewObject(images[i].buffer(), imageID);
    if (objectID < 0) failure("could not learn '" + images[i].path + "'");
    std::string wanted = named ? name : baseName(images[i].path);
    bool ok = s.service.setObjectName(objectID, wanted);
    for (int k = 2; !ok && !named && k < 1000; ++k)
      ok = s.service.setObjectName(objectID, wanted + "-" + std::to_string(k));
    object* o = s.service.knowledgeBase.objectExists(objectID);
    size_t keypoints = s.storedKeypointCount(imageID);
    progress.done(i, images[i].path);
    json j{{"objectID", objectID}, {"name", s.service.getObjectName(objectID)},
           {"keypoints", keypoints}};
    if (o != nullptr && !o->models.empty()) j["modelID"] = o->models.front()->id;
    s.addImageFields(j, images[i], imageID);
    learned.push_back(j);
  }
  s.saveDatabase();
  if (s.options.json) {
    s.out() << json{{"command", "learn"}, {"objects", learned}}.dump(2) << "\n";
  } else {
    for (const json& j : learned) {
      s.out() << format("object %d %s: learned from %s (%zu keypoints)",
                        j["objectID"].get<int>(), inQuotes(j["name"].get<std::string>()).c_str(),
                        j["image"].get<std::string>().c_str(), j["keypoints"].get<size_t>())
              << "\n";
    }
  }
  for (const json& j : learned)
    if (j["keypoints"].get<size_t>() == 0)
      note() << "tavorin: warning: no keypoints in '" << j["image"].get<std::string>()
             << "'; its object cannot be recognised" << std::endl;
  return 0;
}

std::set<int> modelIDs(object* o) {
  std::set<int> ids;
  for (model* m : o->models) ids.insert(m->id);
  return ids;
}

int cmdAddView(Session& s) {
  expectArgs(s.options, 2, SIZE_MAX);
  object* o = s.findObject(s.options.args[0]);
  int objectID = o->id;
  std::vector<InputImage> images =
      decodeImages(std::vector<std::string>(s.options.args.begin() + 1, s.options.args.end()));
  json views = json::array();
  Progress progress(images.size(), s.options.quiet);
  for (size_t i = 0; i < images.size(); ++i) {
    progress.start();
    std::set<int> before = modelIDs(o);
    SiftMatch match;
    unsigned imageID = 0;
    int modelID = s.service.train_addToObject(objectID, images[i].buffer(), imageID, match);
    if (modelID < 0) failure("could not add '" + images[i].path + "'");
    progress.done(i, images[i].path);
    bool merged = before.count(modelID) != 0;
    json j{{"objectID", objectID},
           {"modelID", modelID},
           {"modelName", s.service.getModelName(objectID, modelID)},
           {"merged", merged},
           {"keypoints", s.storedKeypointCount(imageID)}};
    if (merged) {
      j["error"] = match.error;
      j["probability"] = match.probOfMatch;
      j["pose"] = poseJson(match);
    }
    s.addImageFields(j, images[i], imageID);
    views.push_back(j);
    if (!s.options.json) {
      if (merged)
        s.out() << format("%s: merged into model %d %s of object %d (fit error %.3f; %s)",
                          images[i].path.c_str(), modelID,
                          inQuotes(s.service.getModelName(objectID, modelID)).c_str(), objectID,
                          match.error, poseText(match).c_str())
                << "\n";
      else
        s.out() << format("%s: added as new model %d of object %d (no model of it fitted "
                          "with a fit error of at most 3.2)",
                          images[i].path.c_str(), modelID, objectID)
                << "\n";
    }
  }
  s.saveDatabase();
  if (s.options.json)
    s.out() << json{{"command", "add-view"}, {"views", views}}.dump(2) << "\n";
  return 0;
}

int cmdAddModel(Session& s) {
  expectArgs(s.options, 2, SIZE_MAX);
  object* o = s.findObject(s.options.args[0]);
  int objectID = o->id;
  std::vector<InputImage> images =
      decodeImages(std::vector<std::string>(s.options.args.begin() + 1, s.options.args.end()));
  json models = json::array();
  Progress progress(images.size(), s.options.quiet);
  for (size_t i = 0; i < images.size(); ++i) {
    progress.start();
    unsigned imageID = 0;
    int modelID = s.service.train_addNewModel(objectID, images[i].buffer(), imageID);
    if (modelID < 0) failure("could not add '" + images[i].path + "'");
    progress.done(i, images[i].path);
    json j{{"objectID", objectID},
           {"modelID", modelID},
           {"modelName", s.service.getModelName(objectID, modelID)},
           {"keypoints", s.storedKeypointCount(imageID)}};
    s.addImageFields(j, images[i], imageID);
    models.push_back(j);
    if (!s.options.json)
      s.out() << format("%s: new model %d of object %d (%zu keypoints)", images[i].path.c_str(),
                        modelID, objectID, j["keypoints"].get<size_t>())
              << "\n";
  }
  s.saveDatabase();
  if (s.options.json)
    s.out() << json{{"command", "add-model"}, {"models", models}}.dump(2) << "\n";
  return 0;
}

// The model-frame bounding box of a model's stored keypoints: its outline,
// since the database need not hold the training image itself.
bool modelBox(model* m, double box[4]) {
  bool any = false;
  for (keygroup* g : m->keygroups) {
    for (keypoint* k : g->keypoints) {
      if (!std::isfinite(k->modelX) || !std::isfinite(k->modelY)) continue;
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

// Draws each match's model outline and inlier keypoints. The service hands
// out no keypoint pairs, so the test keypoints are matched once more against
// the knowledge base (the same deterministic steps recognition ran) to learn
// which of them support each match.
void drawMatches(Session& s, const InputImage& image, const std::vector<SiftMatch*>& matches,
                 bool restrictToObject, int objectID, const std::string& path) {
  Picture picture = Picture::fromGrey(image.grey, 0.7);
  KnowledgeBase& kb = s.service.knowledgeBase;
  std::vector<keypoint*> testKeypoints;
  s.service.testImage_getKeypoints(testKeypoints);
  std::vector<KnowledgeBase::modelMatchingInfo*> candidates;
  try {
    MatchTable storedMatches = kb.makeMatchTable();
    MatchTable testMatches = kb.makeMatchTable();
    kb.keypointMatching(&testKeypoints, storedMatches, testMatches, restrictToObject,
                        objectID);
    kb.modelMatching(static_cast<int>(testKeypoints.size()), storedMatches, testMatches,
                     candidates);
  } catch (...) {
    // Without pairs the picture still shows the outlines.
  }
  for (size_t i = matches.size(); i-- > 0;) {
    const SiftMatch& m = *matches[i];
    const unsigned char* colour = kColours[i % kColourCount];
    object* o = kb.objectExists(m.objectID);
    model* md = o ? o->modelExists(m.modelID) : nullptr;
    for (KnowledgeBase::modelMatchingInfo* c : candidates) {
      if (c->model != md || c->pairs == nullptr) continue;
      for (keypointPair* p : *c->pairs)
        if (p->key1)
          picture.drawMarker(p->key1->imageX, p->key1->imageY, p->key1->imageScale,
                             p->key1->imageOrientation, colour);
      break;
    }
    double box[4];
    if (md == nullptr || !modelBox(md, box)) continue;
    double a = m.scale * std::cos(m.orientation), b = m.scale * std::sin(m.orientation);
    double cornersX[4] = {box[0], box[2], box[2], box[0]};
    double cornersY[4] = {box[1], box[1], box[3], box[3]};
    double x[4], y[4];
    for (int c = 0; c < 4; ++c) {
      x[c] = a * cornersX[c] - b * cornersY[c] + m.columnTranslation;
      y[c] = b * cornersX[c] + a * cornersY[c] + m.rowTranslation;
    }
    // Two pixels wide, so the outline shows on large pictures.
    for (int c = 0; c < 4; ++c) {
      int d = (c + 1) % 4;
      for (double off = 0; off <= 1; off += 1) {
        picture.drawLine(x[c] + off, y[c], x[d] + off, y[d], colour);
        picture.drawLine(x[c], y[c] + off, x[d], y[d] + off, colour);
      }
    }
  }
  for (KnowledgeBase::modelMatchingInfo* c : candidates) delete c;
  writePicture(picture, path);
}

int cmdFind(Session& s) {
  expectArgs(s.options, 1, SIZE_MAX);
  bool restrictToObject = s.options.values.count("--object") != 0;
  int objectID = -1;
  if (restrictToObject) objectID = s.findObject(s.options.values["--object"])->id;
  bool draw = s.options.values.count("--draw") != 0;
  std::vector<InputImage> images = decodeImages(s.options.args);
  if (s.service.knowledgeBase.objects.empty())
    note() << "tavorin: '" << s.options.db << "' holds no objects"
           << (s.dbExisted ? "" : " (no such file yet)") << std::endl;
  json results = json::array();
  size_t total = 0;
  Progress progress(images.size(), s.options.quiet);
  for (size_t i = 0; i < images.size(); ++i) {
    progress.start();
    std::vector<SiftMatch*> matches;
    if (restrictToObject)
      s.service.findObjectInImage(objectID, images[i].buffer(), matches);
    else
      s.service.findAllObjectsInImage(images[i].buffer(), matches);
    json list = json::array();
    for (size_t r = 0; r < matches.size(); ++r) {
      const SiftMatch& m = *matches[r];
      json j{{"objectID", m.objectID},
             {"objectName", s.service.getObjectName(m.objectID)},
             {"modelID", m.modelID},
             {"modelName", s.service.getModelName(m.objectID, m.modelID)},
             {"probability", m.probOfMatch},
             {"error", m.error}};
      json pose = poseJson(m);
      j.insert(pose.begin(), pose.end());
      if (draw) j["colour"] = kColourNames[r % kColourCount];
      list.push_back(j);
    }
    std::string picturePath;
    if (draw) {
      picturePath = drawPath(s.options.values["--draw"], i, images.size());
      drawMatches(s, images[i], matches, restrictToObject, objectID, picturePath);
    }
    progress.done(i, images[i].path);
    total += matches.size();
    json entry{{"image", images[i].path}, {"matches", list}};
    if (draw) entry["picture"] = picturePath;
    results.push_back(entry);
    if (!s.options.json) {
      s.out() << format("%s: %zu match%s%s", images[i].path.c_str(), matches.size(),
                        matches.size() == 1 ? "" : "es", matches.empty() ? "" : ", best first")
              << "\n";
      if (!matches.empty())
        s.out() << "  #  object            model             probability  fit error  scale   "
                   "orientation deg / rad   column    row\n";
      for (size_t r = 0; r < matches.size(); ++r) {
        const SiftMatch& m = *matches[r];
        std::string objectText =
            std::to_string(m.objectID) + " " + s.service.getObjectName(m.objectID);
        std::string modelText =
            std::to_string(m.modelID) + " " + s.service.getModelName(m.objectID, m.modelID);
        s.out() << format("  %-2zu %-17s %-17s %-12.6f %-10.4f %-7.4f %8.2f / %-8.4f %8.2f "
                          "%8.2f",
                          r + 1, objectText.c_str(), modelText.c_str(), m.probOfMatch, m.error,
                          m.scale, m.orientation * 180.0 / kPi, m.orientation,
                          m.columnTranslation, m.rowTranslation);
        if (draw) s.out() << "  (" << kColourNames[r % kColourCount] << ")";
        s.out() << "\n";
      }
      if (draw) s.out() << "  picture: " << picturePath << "\n";
    }
    for (SiftMatch* m : matches) delete m;
  }
  if (s.options.json)
    s.out() << json{{"command", "find"}, {"images", results}}.dump(2) << "\n";
  return total > 0 ? 0 : 1;
}

int cmdForget(Session& s) {
  expectArgs(s.options, 1, 1);
  object* o = s.findObject(s.options.args[0]);
  int objectID = o->id;
  std::string name = o->name;
  bool withImage = s.options.values.count("--image") != 0;
  if (withImage) {
    std::vector<InputImage> images = decodeImages({s.options.values["--image"]});
    unsigned imageID = 0;
    s.service.train_removeObject(images[0].buffer(), imageID, objectID);
  } else {
    std::vector<keypoint*> none;
    s.service.train_removeObject(none, objectID);
  }
  if (s.service.knowledgeBase.objectExists(objectID) != nullptr)
    failure(format("object %d was not removed", objectID));
  s.saveDatabase();
  if (s.options.json)
    s.out() << json{{"command", "forget"}, {"objectID", objectID}, {"name", name}}.dump(2)
            << "\n";
  else
    s.out() << format("forgot object %d %s", objectID, inQuotes(name).c_str()) << "\n";
  return 0;
}

int cmdForgetModel(Session& s) {
  expectArgs(s.options, 2, 2);
  object* o = s.findObject(s.options.args[0]);
  model* m = s.findModel(o, s.options.args[1]);
  int objectID = o->id, modelID = m->id;
  std::string name = m->name;
  if (s.options.values.count("--image")) {
    std::vector<InputImage> images = decodeImages({s.options.values["--image"]});
    unsigned imageID = 0;
    s.service.train_removeModel(objectID, images[0].buffer(), imageID, modelID);
  } else {
    std::vector<keypoint*> none;
    s.service.train_removeModel(objectID, none, o, modelID);
  }
  if (o->modelExists(modelID) != nullptr)
    failure(format("model %d of object %d was not removed", modelID, objectID));
  s.saveDatabase();
  if (s.options.json)
    s.out() << json{{"command", "forget-model"},
                    {"objectID", objectID},
                    {"modelID", modelID},
                    {"modelName", name}}
                   .dump(2)
            << "\n";
  else
    s.out() << format("forgot model %d %s of object %d", modelID, inQuotes(name).c_str(),
                      objectID)
            << "\n";
  return 0;
}

int cmdForgetView(Session& s) {
  expectArgs(s.options, 2, SIZE_MAX);
  object* o = s.findObject(s.options.args[0]);
  int objectID = o->id;
  std::vector<InputImage> images =
      decodeImages(std::vector<std::string>(s.options.args.begin() + 1, s.options.args.end()));
  json views = json::array();
  Progress progress(images.size(), s.options.quiet);
  for (size_t i = 0; i < images.size(); ++i) {
    progress.start();
    SiftMatch match;  // stays objectID -1 when nothing was removed
    unsigned imageID = 0;
    s.service.train_removefromObject(objectID, images[i].buffer(), imageID, match);
    progress.done(i, images[i].path);
    bool removed = match.objectID >= 0;
    json j{{"objectID", objectID}, {"removed", removed}, {"image", images[i].path}};
    if (removed) {
      j["modelID"] = match.modelID;
      j["error"] = match.error;
      j["pose"] = poseJson(match);
    }
    views.push_back(j);
    if (!s.options.json) {
      if (removed)
        s.out() << format("%s: removed from model %d of object %d (fit error %.3f; %s)",
                          images[i].path.c_str(), match.modelID, objectID, match.error,
                          poseText(match).c_str())
                << "\n";
      else
        s.out() << format("%s: no model of object %d fitted with a fit error of at most 3.2; "
                          "nothing removed",
                          images[i].path.c_str(), objectID)
                << "\n";
    }
  }
  s.saveDatabase();
  if (s.options.json)
    s.out() << json{{"command", "forget-view"}, {"views", views}}.dump(2) << "\n";
  return 0;
}

size_t modelKeypointCount(model* m) {
  size_t n = 0;
  for (keygroup* g : m->keygroups) n += g->keypoints.size();
  return n;
}

int cmdList(Session& s) {
  expectArgs(s.options, 0, 0);
  KnowledgeBase& kb = s.service.knowledgeBase;
  json objects = json::array();
  for (object* o : kb.objects) {
    json models = json::array();
    size_t objectKeypoints = 0;
    int objectImages = 0;
    for (model* m : o->models) {
      size_t n = modelKeypointCount(m);
      objectKeypoints += n;
      objectImages += m->imageCount;
      models.push_back(json{{"modelID", m->id},
                            {"name", m->name},
                            {"images", m->imageCount},
                            {"keygroups", m->keygroups.size()},
                            {"keypoints", n}});
    }
    objects.push_back(json{{"objectID", o->id},
                           {"name", o->name},
                           {"images", objectImages},
                           {"keypoints", objectKeypoints},
                           {"models", models}});
  }
  json parameters{{"probOfMatch", s.service.getParameter("probOfMatch")},
                  {"errorThreshold", s.service.getParameter("errorThreshold")}};
  if (s.options.json) {
    s.out() << json{{"command", "list"},
                    {"database", s.options.db},
                    {"exists", s.dbExisted},
                    {"storedImages", s.service.imageDatabase.size()},
                    {"keepsImages", s.dbHadImages},
                    {"objects", objects},
                    {"parameters", parameters}}
                   .dump(2)
            << "\n";
    return 0;
  }
  std::ostream& out = s.out();
  out << format("database %s: %zu object%s", s.options.db.c_str(), kb.objects.size(),
                kb.objects.size() == 1 ? "" : "s");
  if (!s.dbExisted) out << " (no such file yet)";
  out << "\n";
  for (const json& o : objects) {
    out << format("object %d %s: %zu model%s, %d image%s, %zu keypoints",
                  o["objectID"].get<int>(), inQuotes(o["name"].get<std::string>()).c_str(),
                  o["models"].size(), o["models"].size() == 1 ? "" : "s",
                  o["images"].get<int>(), o["images"].get<int>() == 1 ? "" : "s",
                  o["keypoints"].get<size_t>())
        << "\n";
    for (const json& m : o["models"])
      out << format("  model %d %s: %d image%s, %zu keypoints in %zu keygroups",
                    m["modelID"].get<int>(), inQuotes(m["name"].get<std::string>()).c_str(),
                    m["images"].get<int>(), m["images"].get<int>() == 1 ? "" : "s",
                    m["keypoints"].get<size_t>(), m["keygroups"].get<size_t>())
          << "\n";
  }
  if (s.dbHadImages)
    out << format("stored images: %zu", s.service.imageDatabase.size()) << "\n";
  else
    out << "stored images: none (the database keeps no images)\n";
  out << format("probOfMatch %g, errorThreshold %g", parameters["probOfMatch"].get<double>(),
                parameters["errorThreshold"].get<double>())
      << "\n";
  return 0;
}

int cmdRename(Session& s) {
  expectArgs(s.options, 2, 3);
  object* o = s.findObject(s.options.args[0]);
  int objectID = o->id;
  const std::string& name = s.options.args.back();
  validateName(name);
  json j{{"command", "rename"}, {"objectID", objectID}, {"name", name}};
  if (s.options.args.size() == 2) {
    if (!s.service.setObjectName(objectID, name))
      failure("cannot name object " + std::to_string(objectID) + " '" + name +
              "': an object already carries that name");
    if (!s.options.json)
      s.out() << format("object %d is now %s", objectID, inQuotes(name).c_str()) << "\n";
  } else {
    int modelID = s.findModel(o, s.options.args[1])->id;
    if (!s.service.setModelName(objectID, modelID, name))
      failure(format("cannot name model %d of object %d '%s': a model of that object already "
                     "carries that name",
                     modelID, objectID, name.c_str()));
    j["modelID"] = modelID;
    if (!s.options.json)
      s.out() << format("model %d of object %d is now %s", modelID, objectID,
                        inQuotes(name).c_str())
              << "\n";
  }
  s.saveDatabase();
  if (s.options.json) s.out() << j.dump(2) << "\n";
  return 0;
}

void checkParameterName(const std::string& name) {
  if (name != "probOfMatch" && name != "errorThreshold")
    usageError("unknown parameter '" + name + "' (probOfMatch or errorThreshold)");
}

int cmdSet(Session& s) {
  expectArgs(s.options, 2, 2);
  const std::string& name = s.options.args[0];
  checkParameterName(name);
  const std::string& text = s.options.args[1];
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value))
    usageError("'" + text + "' is not a number");
  if (name == "probOfMatch" && (value < 0 || value > 1))
    usageError("probOfMatch lies between 0 and 1");
  if (name == "errorThreshold" && value < 0) usageError("errorThreshold is at least 0");
  s.service.setParameter(name.c_str(), value);
  s.saveDatabase();
  if (s.options.json)
    s.out() << json{{"command", "set"}, {"name", name}, {"value", value}}.dump(2) << "\n";
  else
    s.out() << name << " " << format("%g", value) << "\n";
  return 0;
}

int cmdGet(Session& s) {
  expectArgs(s.options, 0, 1);
  std::vector<std::string> names{"probOfMatch", "errorThreshold"};
  if (!s.options.args.empty()) {
    checkParameterName(s.options.args[0]);
    names = {s.options.args[0]};
  }
  json j{{"command", "get"}};
  for (const std::string& name : names) {
    double value = s.service.getParameter(name.c_str());
    j[name] = value;
    if (!s.options.json) {
      if (names.size() == 1)
        s.out() << format("%g", value) << "\n";
      else
        s.out() << name << " " << format("%g", value) << "\n";
    }
  }
  if (s.options.json) s.out() << j.dump(2) << "\n";
  return 0;
}

int cmdKeypoints(Session& s) {
  expectArgs(s.options, 1, SIZE_MAX);
  bool draw = s.options.values.count("--draw") != 0;
  std::vector<InputImage> images = decodeImages(s.options.args);
  json results = json::array();
  Progress progress(images.size(), s.options.quiet);
  for (size_t i = 0; i < images.size(); ++i) {
    progress.start();
    std::vector<keypoint*> keypoints;
    GaussianSpace space;
    s.service.detectKeypoints(images[i].buffer(), keypoints, space);
    progress.done(i, images[i].path);
    json list = json::array();
    for (keypoint* k : keypoints)
      list.push_back(json{{"x", k->imageX},
                          {"y", k->imageY},
                          {"scale", k->imageScale},
                          {"orientation", k->imageOrientation}});
    json entry{{"image", images[i].path},
               {"width", images[i].grey.width},
               {"height", images[i].grey.height},
               {"count", keypoints.size()}};
    if (draw) {
      std::string path = drawPath(s.options.values["--draw"], i, images.size());
      Picture picture = Picture::fromGrey(images[i].grey, 0.7);
      for (keypoint* k : keypoints)
        picture.drawMarker(k->imageX, k->imageY, k->imageScale, k->imageOrientation,
                           kColours[0]);
      writePicture(picture, path);
      entry["picture"] = path;
    }
    if (!s.options.json) {
      s.out() << format("%s: %zu keypoints (%d x %d)", images[i].path.c_str(), keypoints.size(),
                        images[i].grey.width, images[i].grey.height)
              << "\n";
      if (draw) s.out() << "  picture: " << entry["picture"].get<std::string>() << "\n";
    }
    entry["keypoints"] = list;
    results.push_back(entry);
    for (keypoint* k : keypoints) delete k;
  }
  if (s.options.json)
    s.out() << json{{"command", "keypoints"}, {"images", results}}.dump(2) << "\n";
  return 0;
}

enum class DatabaseUse { none, reads, changes };

struct Command {
  int (*run)(Session&);
  DatabaseUse database;
};

const std::map<std::string, Command> kCommands = {
    {"learn", {cmdLearn, DatabaseUse::changes}},
    {"add-view", {cmdAddView, DatabaseUse::changes}},
    {"add-model", {cmdAddModel, DatabaseUse::changes}},
    {"find", {cmdFind, DatabaseUse::reads}},
    {"forget", {cmdForget, DatabaseUse::changes}},
    {"forget-model", {cmdForgetModel, DatabaseUse::changes}},
    {"forget-view", {cmdForgetView, DatabaseUse::changes}},
    {"list", {cmdList, DatabaseUse::reads}},
    {"rename", {cmdRename, DatabaseUse::changes}},
    {"set", {cmdSet, DatabaseUse::changes}},
    {"get", {cmdGet, DatabaseUse::reads}},
    {"keypoints", {cmdKeypoints, DatabaseUse::none}},
};

// Commands on one database take turns: each loads, changes and saves the
// whole file, so two at once would lose the changes of the first to save. The
// lock is a file beside the database ("DB.lock"), held until the process
// ends; readers share it. Where no lock file can be made (a read-only
// folder) the command goes on without it.
void lockDatabase(const std::string& db, bool exclusive) {
  int fd = ::open((db + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
  }
  // Left open on purpose: closing it would release the lock.
}

int showHelp(ResultChannel& results, const std::string& topic) {
  if (topic.empty()) {
    results.out() << kMainHelp;
  } else {
    auto it = kCommandHelp.find(topic);
    if (it == kCommandHelp.end()) usageError("unknown command '" + topic + "'");
    results.out() << it->second;
  }
  return 0;
}

int run(int argc, char** argv, ResultChannel& results) {
  Options options;
  try {
    options = parseCommandLine(argc, argv);
  } catch (const ToolError&) {
    results.open(false);
    throw;
  }
  results.open(options.quiet);
  if (options.command.empty()) {
    if (options.help) return showHelp(results, "");
    usageError("no command given");
  }
  if (options.command == "help") {
    if (options.help) return showHelp(results, "help");
    if (options.args.size() > 1) usageError("'help' takes at most one command");
    return showHelp(results, options.args.empty() ? "" : options.args[0]);
  }
  auto it = kCommands.find(options.command);
  if (it == kCommands.end()) usageError("unknown command '" + options.command + "'");
  if (options.help) return showHelp(results, options.command);
  checkCommandOptions(options);

  Session session(options, results);
  if (it->second.database != DatabaseUse::none) {
    lockDatabase(options.db, it->second.database == DatabaseUse::changes);
    session.loadDatabase();
  }
  return it->second.run(session);
}

}  // namespace

int main(int argc, char** argv) {
  ResultChannel results;
  int status = 2;
  try {
    status = run(argc, argv, results);
  } catch (const ToolError& e) {
    note() << "tavorin: " << e.message << std::endl;
    if (e.usage) std::cerr << "Try 'tavorin --help'." << std::endl;
    // A failed command prints no partial result.
    results.out().str(std::string());
    status = 2;
  } catch (const std::exception& e) {
    note() << "tavorin: " << e.what() << std::endl;
    results.out().str(std::string());
    status = 2;
  }
  if (!results.flush()) {
    std::cerr << "tavorin: cannot write to standard output" << std::endl;
    if (status == 0) status = 2;
  }
  return status;
}
