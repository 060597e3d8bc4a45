// tavorin's commands on the catalogue (see tavorin-commands.h).

#include "tavorin-commands.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "catalogue/Catalogue.h"
#include "listener.h"
#include "tavorin-inputs.h"

namespace tavorin_tool {

namespace {

// Runs one tavorin command and turns its outcome into an exit status. runCommand looks the command
// up in kCommands and hands its function a Session, which carries the options, the result channel,
// the commit flag and, once open() has run, the catalogue. The functions check their arguments
// first and load any images before opening the catalogue, so bad input ends the command early
// through usageError or failure. Changing commands set state.committed between the checked
// catalogue call and the printing. The keypoints and serve commands do not call open() at all.
enum class DatabaseUse { none, reads, changes };

// Holds references to runCommand's arguments, so it must not outlive that call. The catalogue
// pointer stays null until open() succeeds, and runCommand relies on that to know whether there is
// something to close.
struct Session {
  Options& options;
  ResultChannel& results;
  CommandState& state;
  Output output;
  std::unique_ptr<Catalogue> catalogue;

  Session(Options& o, ResultChannel& r, CommandState& s)
      : options(o), results(r), state(s), output(r.out(), o.json, o.db) {}

  void open(DatabaseUse use) {
    CatalogueSettings settings;
    // The waiting message below states this limit as "at most 30 s"; change both together.
    settings.busyTimeout = std::chrono::seconds(30);
    settings.extractionThreads = options.threads;
    // The callback captures its own copy of the path, so it does not depend on the options still
    // being there when it is called.
    const std::string db = options.db;
    settings.onWait = [db]() {
      note() << "tavorin: waiting for another command to finish changing " << db << " (at most 30 s)"
             << std::endl;
    };
    CatalogueResult<std::unique_ptr<Catalogue>> r = Catalogue::open(db, use == DatabaseUse::changes, settings);
    // Must come before the move: on an error the command ends here and the catalogue pointer stays
    // null.
    check(r.error);
    catalogue = std::move(r.value);
  }

  // Ends the command for a failed operation.
  static void check(const CatalogueError& e) {
    // Call this right after each catalogue operation, before its value is used. Usage errors get
    // the pointer to --help, other kinds end as plain failures.
    if (!e.failed()) return;
    if (e.kind == CatalogueErrorKind::usage) usageError(e.message);
    failure(e.message);
  }

  ImageLimits imageLimits() const {
    ImageLimits limits;
    limits.maxPixels = options.maxPixels;
    limits.resizePixels = options.resizePixels;
    return limits;
  }

  // Pass null for files when the command handles no series of images; progress() then gives back
  // an empty callback.
  ChangeOptions changeOptions(ImageFiles* files) {
    ChangeOptions o;
    // The order decides: keepImages wins if both flags are set, and with neither the catalogue is
    // told to go on as before.
    o.images = options.keepImages ? ImageKeeping::keep
               : options.dropImages ? ImageKeeping::drop
                                    : ImageKeeping::asBefore;
    o.allowDuplicate = options.allowDuplicate;
    o.progress = progress(files);
    return o;
  }

  // "image k of n" with the time taken, when several images are handled.
  ImageProgress progress(ImageFiles* files) {
    // An empty callback means no reporting, so whoever calls it directly must test it first, as
    // cmdKeypoints does.
    if (options.quiet || files == nullptr || files->size() < 2) return ImageProgress();
    // Keeps the bare pointer, so the ImageFiles must live as long as the callback may be called.
    // The index counts from 0: index 0 of 3 files prints "image 1 of 3".
    return [files](size_t index, double seconds) {
      note() << format("tavorin: image %zu of %zu (%s): %.2f s", index + 1, files->size(),
                       files->path(index).c_str(), seconds)
             << std::endl;
    };
  }
};

// Needs first to be at most the number of arguments; the callers pass 1 after expectArgs has
// required two.
std::vector<std::string> argsFrom(const Options& options, size_t first) {
  return std::vector<std::string>(options.args.begin() + static_cast<std::ptrdiff_t>(first), options.args.end());
}

void checkName(const std::string& name) {
  // The catalogue says the same; saying it first spares opening the database.
  if (name.empty()) usageError("a name must not be empty");
  if (name.find_first_of("\r\n") != std::string::npos) usageError("a name must not hold a line end");
  // Counts bytes, not characters: 1024 two-byte UTF-8 characters make 2048 bytes and are refused.
  if (name.size() > 2047) usageError("a name holds at most 2047 bytes");
}

void checkParameterName(const std::string& name) {
  if (name != "probOfMatch" && name != "errorThreshold")
    usageError("unknown parameter '" + name + "' (probOfMatch or errorThreshold)");
}

// ---------------------------------------------------------------- training

int cmdLearn(Session& s) {
  expectArgs(s.options, 1, SIZE_MAX);
  // Expanded before the --name check, which must count images rather than arguments: one directory
  // that expands to three paths is refused together with --name.
  const std::vector<std::string> paths = expandDirectories(s.options.args);
  const bool named = s.options.has("--name");
  if (named) {
    if (paths.size() > 1) usageError("--name names one object; give one image");
    checkName(s.options.value("--name"));
  }
  ImageFiles files(s.imageLimits());
  // The commands that pass true here do not look at readable() afterwards; cmdFind passes false
  // and sorts out the unreadable images itself.
  files.load(paths, true);
  s.open(DatabaseUse::changes);
  ChangeOptions o = s.changeOptions(&files);
  if (named) o.names = {s.options.value("--name")};
  CatalogueResult<std::vector<LearnedObject>> r = s.catalogue->learn(files.supply(), o);
  Session::check(r.error);
  // Set before printing, because from here on the change stands even if the output fails.
  s.state.committed = true;
  s.output.learned(r.value);
  // An object without keypoints has still been learned, so this only warns and the status stays 0.
  for (const LearnedObject& l : r.value)
    if (l.keypoints == 0)
      note() << "tavorin: warning: no keypoints in '" << l.image << "'; its object cannot be recognised" << std::endl;
  return 0;
}

int cmdAddView(Session& s) {
  expectArgs(s.options, 2, SIZE_MAX);
  ImageFiles files(s.imageLimits());
  files.load(argsFrom(s.options, 1), true);
  s.open(DatabaseUse::changes);
  CatalogueResult<std::vector<AddedView>> r =
      s.catalogue->addView(s.options.args[0], files.supply(), s.changeOptions(&files));
  Session::check(r.error);
  s.state.committed = true;
  s.output.addedViews(r.value);
  return 0;
}

int cmdAddModel(Session& s) {
  expectArgs(s.options, 2, SIZE_MAX);
  ImageFiles files(s.imageLimits());
  files.load(argsFrom(s.options, 1), true);
  s.open(DatabaseUse::changes);
  CatalogueResult<std::vector<AddedModel>> r =
      s.catalogue->addModel(s.options.args[0], files.supply(), s.changeOptions(&files));
  Session::check(r.error);
  s.state.committed = true;
  s.output.addedModels(r.value);
  return 0;
}

// ---------------------------------------------------------------- recognition

// Each answer's outline and its supporting keypoints, on the image as
// decoded in colour (a grey image stays grey), the best answer drawn last.
void drawAnswers(const std::string& file, const GreyImage& grey, const ImageMatches& image,
                 const std::string& path) {
  Picture picture;
  std::string error;
  // The colour picture is used only if it can be read and has the grey image's size; otherwise the
  // grey image is drawn on. The sizes are compared only after a successful read.
  if (!readPicture(file, picture, error) || picture.width != grey.width || picture.height != grey.height)
    picture = Picture::fromGrey(grey, 1.0);
  picture.dim(0.7);
  // Counts down with an unsigned index: three answers give 2, 1, 0, and an empty list skips the
  // body. The colour follows the answer's own index, so the drawing order does not affect it.
  for (size_t i = image.answers.size(); i-- > 0;) {
    const FoundAnswer& a = image.answers[i];
    const unsigned char* c = colour(i);
    for (const KeypointMark& k : a.supportMarks) picture.drawMarker(k.x, k.y, k.scale, k.orientation, c);
    // Drawn after this answer's markers so that they do not cover its outline.
    picture.drawOutline(a.corners, c);
  }
  writePicture(picture, path);
}

int cmdFind(Session& s) {
  expectArgs(s.options, 1, SIZE_MAX);
  ImageFiles files(s.imageLimits());
  files.load(s.options.args, false);
  // An unreadable image is reported and passed over; the command gives up only when none can be
  // read.
  for (size_t i = 0; i < files.size(); ++i)
    if (!files.readable(i)) note() << "tavorin: " << files.problem(i) << std::endl;
  if (files.readableCount() == 0) failure("no image could be read");
  const bool draw = s.options.has("--draw");
  // Has one entry per file even without --draw, because the loop over the results clears entries
  // by index. Without --draw the list is emptied before printing.
  std::vector<std::string> pictures(files.size());
  if (draw)
    for (size_t i = 0; i < files.size(); ++i) {
      // Every picture path is worked out and checked before the catalogue opens, so a refused path
      // costs no search.
      pictures[i] = drawPath(s.options.value("--draw"), i, files.size());
      checkPicturePath(pictures[i], s.options.db);
    }
  s.open(DatabaseUse::reads);
  FindOptions o;
  if (s.options.has("--object")) o.object = s.options.value("--object");
  o.inliers = draw;
  o.progress = s.progress(&files);
  CatalogueResult<std::vector<ImageMatches>> r = s.catalogue->find(files.supply(), o);
  Session::check(r.error);
  size_t total = 0, read = 0;
  // Uses the same index for results and files, so the results must come in the order of the
  // supply.
  for (size_t i = 0; i < r.value.size(); ++i) {
    ImageMatches& image = r.value[i];
    if (!image.error.failed()) toOriginal(image, files.factor(i), files.width(i), files.height(i));
    // A second test rather than an else: toOriginal takes the image by reference, so an error left
    // there would be handled like one from the search.
    if (image.error.failed()) {
      // Unreadable files were already reported before the search; this keeps them from being named
      // twice.
      if (files.readable(i)) note() << "tavorin: " << image.error.message << std::endl;
      pictures[i].clear();
      continue;
    }
    ++read;
    total += image.answers.size();
    if (draw) drawAnswers(files.path(i), files.grey(i), image, pictures[i]);
  }
  if (!draw) pictures.clear();
  // Searching no image at all is a failure with status 2, unlike searching some and finding
  // nothing, which returns 1.
  if (read == 0) failure("no image could be read");
  // Looks only for an explanation of the empty result, so a failed listing is ignored.
  if (total == 0) {
    CatalogueResult<CatalogueListing> listing = s.catalogue->list();
    if (listing.ok() && listing.value.objects.empty())
      note() << "tavorin: '" << s.options.db << "' holds no objects" << std::endl;
  }
  s.output.found(r.value, pictures);
  return total > 0 ? 0 : 1;
}

// ---------------------------------------------------------------- removal

int cmdForget(Session& s) {
  expectArgs(s.options, 1, 1);
  ImageFiles files(s.imageLimits());
  if (s.options.has("--image")) files.load({s.options.value("--image")}, true);
  s.open(DatabaseUse::changes);
  CatalogueImage image;
  if (files.size() > 0) Session::check(files.supply().fetch(0, image));
  // Without --image no file was loaded, size() is 0 and a null pointer is passed instead of the
  // image.
  CatalogueResult<ForgottenObject> r =
      s.catalogue->forget(s.options.args[0], files.size() > 0 ? &image : nullptr, s.changeOptions(nullptr));
  Session::check(r.error);
  s.state.committed = true;
  s.output.forgotten(r.value);
  return 0;
}

int cmdForgetModel(Session& s) {
  expectArgs(s.options, 2, 2);
  ImageFiles files(s.imageLimits());
  if (s.options.has("--image")) files.load({s.options.value("--image")}, true);
  s.open(DatabaseUse::changes);
  CatalogueImage image;
  if (files.size() > 0) Session::check(files.supply().fetch(0, image));
  CatalogueResult<ForgottenModel> r = s.catalogue->forgetModel(
      s.options.args[0], s.options.args[1], files.size() > 0 ? &image : nullptr, s.changeOptions(nullptr));
  Session::check(r.error);
  s.state.committed = true;
  s.output.forgottenModel(r.value);
  return 0;
}

int cmdForgetView(Session& s) {
  expectArgs(s.options, 2, SIZE_MAX);
  ImageFiles files(s.imageLimits());
  files.load(argsFrom(s.options, 1), true);
  s.open(DatabaseUse::changes);
  CatalogueResult<std::vector<ForgottenView>> r =
      s.catalogue->forgetView(s.options.args[0], files.supply(), s.changeOptions(&files));
  Session::check(r.error);
  s.state.committed = true;
  // One image that was not learned is enough for status 1, though the other removals stand: with
  // three images and one unknown, two views go, one note is printed and 1 is returned.
  int status = 0;
  for (const ForgottenView& v : r.value)
    if (!v.removed) {
      note() << "tavorin: " << v.image << " was not learned into " << s.options.args[0] << std::endl;
      status = 1;
    }
  s.output.forgottenViews(r.value);
  return status;
}

// ---------------------------------------------------------------- names, parameters, listing

int cmdList(Session& s) {
  expectArgs(s.options, 0, 0);
  s.open(DatabaseUse::reads);
  CatalogueResult<CatalogueListing> r = s.catalogue->list();
  Session::check(r.error);
  s.output.listing(r.value);
  return 0;
}

int cmdRename(Session& s) {
  expectArgs(s.options, 2, 3);
  // The new name is last in both forms: args[1] when renaming an object, args[2] when renaming a
  // model. Only this name goes through checkName.
  const std::string& name = s.options.args.back();
  checkName(name);
  s.open(DatabaseUse::changes);
  CatalogueResult<Renamed> r =
      s.options.args.size() == 2
          ? s.catalogue->renameObject(s.options.args[0], name, s.changeOptions(nullptr))
          : s.catalogue->renameModel(s.options.args[0], s.options.args[1], name, s.changeOptions(nullptr));
  Session::check(r.error);
  s.state.committed = true;
  s.output.renamed(r.value);
  return 0;
}

int cmdSet(Session& s) {
  expectArgs(s.options, 2, 2);
  const std::string& name = s.options.args[0];
  checkParameterName(name);
  const std::string& text = s.options.args[1];
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: for "0.5x" strtod stops at the x. Empty text needs its own
  // test, since end then points at the terminator. The isfinite test refuses "inf", "1e999" and
  // "nan"; a nan would slip through the range comparisons below, which are false for it.
  if (text.empty() || *end != '\0' || !std::isfinite(value)) usageError("'" + text + "' is not a number");
  if (name == "probOfMatch" && (value < 0 || value > 1)) usageError("probOfMatch lies between 0 and 1");
  if (name == "errorThreshold" && value < 0) usageError("errorThreshold is at least 0");
  s.open(DatabaseUse::changes);
  CatalogueResult<Parameters> r = s.catalogue->setParameter(name, value, s.changeOptions(nullptr));
  Session::check(r.error);
  s.state.committed = true;
  s.output.parameterSet(name, value);
  return 0;
}

int cmdGet(Session& s) {
  expectArgs(s.options, 0, 1);
  // Without an argument both parameters are printed; a valid argument narrows the list to itself.
  std::vector<std::string> names{"probOfMatch", "errorThreshold"};
  if (!s.options.args.empty()) {
    checkParameterName(s.options.args[0]);
    names = {s.options.args[0]};
  }
  s.open(DatabaseUse::reads);
  CatalogueResult<Parameters> r = s.catalogue->parameters();
  Session::check(r.error);
  s.output.parameters(r.value, names);
  return 0;
}

// ---------------------------------------------------------------- text databases and extraction

int cmdExport(Session& s) {
  expectArgs(s.options, 1, 1);
  s.open(DatabaseUse::reads);
  CatalogueResult<TextExport> r = s.catalogue->exportText(s.options.args[0]);
  Session::check(r.error);
  s.output.exported(r.value);
  return 0;
}

int cmdImport(Session& s) {
  expectArgs(s.options, 1, 1);
  s.open(DatabaseUse::changes);
  CatalogueResult<TextImport> r = s.catalogue->importText(s.options.args[0]);
  Session::check(r.error);
  s.state.committed = true;
  s.output.imported(r.value);
  return 0;
}

int cmdKeypoints(Session& s) {
  expectArgs(s.options, 1, SIZE_MAX);
  const bool draw = s.options.has("--draw");
  ImageFiles files(s.imageLimits());
  files.load(s.options.args, true);
  ImageProgress progress = s.progress(&files);
  const ImageSupply supply = files.supply();
  std::vector<KeypointsOfImage> results;
  for (size_t i = 0; i < files.size(); ++i) {
    // The time reported covers fetching the image and extracting its keypoints, not the drawing.
    const auto start = std::chrono::steady_clock::now();
    CatalogueImage image;
    Session::check(supply.fetch(i, image));
    CatalogueResult<std::vector<KeypointMark>> marks = extractKeypointMarks(image, s.options.threads);
    Session::check(marks.error);
    if (progress) progress(i, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    KeypointsOfImage entry;
    entry.image = files.path(i);
    entry.width = files.width(i);
    entry.height = files.height(i);
    entry.keypoints = std::move(marks.value);
    toOriginal(entry.keypoints, files.factor(i));
    if (draw) {
      entry.picture = drawPath(s.options.value("--draw"), i, files.size());
      Picture picture = Picture::fromGrey(files.grey(i), 0.7);
      for (const KeypointMark& k : entry.keypoints) picture.drawMarker(k.x, k.y, k.scale, k.orientation, colour(0));
      writePicture(picture, entry.picture);
    }
    // Results are printed together after the loop, so a failure on a later image prints none,
    // while pictures already written remain.
    results.push_back(std::move(entry));
  }
  s.output.keypoints(results);
  return 0;
}

// ---------------------------------------------------------------- the HTTP service

long parseCount(const std::string& option, const std::string& text, long least, long most) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  // Refuses trailing text such as "12x". On overflow strtol returns the largest or smallest long,
  // which the range test catches as long as the bounds given are narrower than long itself.
  if (text.empty() || *end != '\0' || n < least || n > most)
    usageError(option + " takes a number from " + std::to_string(least) + " to " + std::to_string(most));
  return n;
}

int cmdServe(Session& s) {
  expectArgs(s.options, 0, 0);
  tavorin_server::ServeSettings settings;
  settings.database = s.options.db;
  settings.workers = static_cast<size_t>(s.options.threads);
  settings.maxPixels = s.options.maxPixels;
  std::string error;
  // Each option left out keeps the default that ServeSettings starts with.
  if (s.options.has("--listen") &&
      !tavorin_server::parseListen(s.options.value("--listen"), settings.host, settings.port, error))
    usageError(error);
  if (s.options.has("--max-body") && !tavorin_server::parseByteSize(s.options.value("--max-body"), settings.maxBody, error))
    usageError("--max-body: " + error);
  if (s.options.has("--queue")) settings.queue = static_cast<size_t>(parseCount("--queue", s.options.value("--queue"), 0, 100000));
  if (s.options.has("--read-timeout"))
    settings.readTimeout = static_cast<double>(parseCount("--read-timeout", s.options.value("--read-timeout"), 1, 3600));
  if (s.options.has("--token-file")) settings.tokenFile = s.options.value("--token-file");
  const int status = tavorin_server::runServer(settings, error);
  // Status 2 comes with a message in error and ends as a failure; other values become the exit
  // status as they are.
  if (status == 2) failure(error);
  return status;
}

struct Command {
  int (*run)(Session&);
};

// Keyed by the exact command word. "help" is absent because runCommand handles it before the
// lookup.
const std::map<std::string, Command> kCommands = {
    {"learn", {cmdLearn}},         {"add-view", {cmdAddView}},   {"add-model", {cmdAddModel}},
    {"find", {cmdFind}},           {"forget", {cmdForget}},      {"forget-model", {cmdForgetModel}},
    {"forget-view", {cmdForgetView}}, {"list", {cmdList}},       {"rename", {cmdRename}},
    {"set", {cmdSet}},             {"get", {cmdGet}},            {"export", {cmdExport}},
    {"import", {cmdImport}},       {"keypoints", {cmdKeypoints}}, {"serve", {cmdServe}},
};

int showHelp(ResultChannel& results, const std::string& topic) {
  std::string text;
  if (!helpText(topic, text)) usageError("unknown command '" + topic + "'");
  results.out() << text;
  return 0;
}

}  // namespace

Catalogue* endingCatalogue = nullptr;

int runCommand(Options& options, ResultChannel& results, CommandState& state) {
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
  // Checked before --help, so an unknown command is an error even when help was asked for.
  if (it == kCommands.end()) usageError("unknown command '" + options.command + "'");
  // Comes before the option check, so --help works even beside options the command does not take.
  if (options.help) return showHelp(results, options.command);
  checkCommandOptions(options);
  Session session(options, results, state);
  // If the command throws, the lines below are skipped and the Session's destructor frees the
  // catalogue in the ordinary way.
  const int status = it->second.run(session);
  if (session.catalogue) {
    // The process ends now: the catalogue's file is closed, and what it
    // loaded (seconds of freeing for a large one) goes with the process,
    // still reachable from here.
    session.catalogue->close();
    // Without release() the unique_ptr would free the catalogue when the Session goes out of
    // scope.
    endingCatalogue = session.catalogue.release();
  }
  return status;
}

}  // namespace tavorin_tool
