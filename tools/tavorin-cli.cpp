// The tavorin command line: parsing, the checks of options and argument
// counts, and the help texts.

#include "tavorin-cli.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace tavorin_tool {

namespace {

// Printed by helpText for an empty topic. Some figures repeat limits that the parser enforces: the
// 268435456 pixels under --max-pixels are the 1LL << 28 in parseCommandLine. Nothing ties the two
// together, so a changed option or limit has to be changed here as well.
const char* kMainHelp =
    "Usage: tavorin [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Learns objects from grey images and recognises them by their SIFT features.\n"
    "The objects live in a catalogue, an SQLite database file; every change is\n"
    "one transaction that writes only what changed.\n"
    "\n"
    "Commands:\n"
    "  learn IMAGE|DIR... [--name NAME] [--allow-duplicate]\n"
    "                                     each image becomes a new object\n"
    "  add-view OBJECT IMAGE...           merge each image into the object's best\n"
    "                                     model, or add it as a new model\n"
    "  add-model OBJECT IMAGE... [--allow-duplicate]\n"
    "                                     add each image as a new model of the object\n"
    "  find IMAGE... [--object OBJECT] [--draw OUT]\n"
    "                                     recognise the learned objects in images\n"
    "  forget OBJECT [--image IMAGE]      remove an object\n"
    "  forget-model OBJECT MODEL [--image IMAGE]\n"
    "                                     remove one model of an object\n"
    "  forget-view OBJECT IMAGE...        take out what each image contributed\n"
    "  list                               objects, models and parameters\n"
    "  rename OBJECT NAME                 name an object\n"
    "  rename OBJECT MODEL NAME           name a model of an object\n"
    "  set NAME VALUE                     set probOfMatch or errorThreshold\n"
    "  get [NAME]                         print one parameter or both\n"
    "  export FILE                        write the catalogue as a text database\n"
    "  import FILE                        read a text database into an empty catalogue\n"
    "  keypoints IMAGE... [--draw OUT]    extract keypoints only\n"
    "  serve [--listen HOST:PORT] [--token-file FILE]\n"
    "                                     answer requests over HTTP, the catalogue\n"
    "                                     loaded once\n"
    "  help [COMMAND]                     this text, or a command's\n"
    "\n"
    "Options (anywhere on the line):\n"
    "  --db FILE          the catalogue (default tavorin.db in the current directory);\n"
    "                     commands that change it create it, others need it\n"
    "  --json             print the result as one JSON document\n"
    "  --quiet            hide the library's progress text and the per-image progress\n"
    "  --keep-images      store the training images and their scale spaces in the\n"
    "                     catalogue from now on (for export to inspection tools)\n"
    "  --drop-images      delete the stored images and store none from now on\n"
    "  --allow-duplicate  learn an image although an object already matches it\n"
    "  --threads N        threads of each extraction (default: every core); the\n"
    "                     results are the same for any number\n"
    "  --exact            extract on the exact path: the same keypoints on every\n"
    "                     processor, more slowly (the default stays within a\n"
    "                     tested tolerance of it)\n"
    "  --max-pixels N     refuse images that declare more than N pixels before\n"
    "                     decoding them (default 50000000, at most 268435456)\n"
    "  --resize PIXELS    shrink images of more than PIXELS pixels to about that\n"
    "                     many before extraction; find reports poses, outlines\n"
    "                     and keypoints in the file's own pixels, and a model\n"
    "                     learned from a shrunk image keeps its frame\n"
    "  --help             help for the command\n"
    "\n"
    "OBJECT and MODEL are names or IDs: a name is looked up first, then a number\n"
    "as an ID; #N always means the ID N. IDs are never given twice. IMAGE is a\n"
    "PGM (plain or raw), PNG or JPEG file, converted to 8-bit grey.\n"
    "\n"
    "A change waits up to 30 s for another command changing the same catalogue\n"
    "and then fails with \"database is busy\"; reading commands never wait.\n"
    "\n"
    "Exit status: 0 success (find: at least one match), 1 find found nothing or\n"
    "forget-view found an image that was not learned into the object, 2 usage\n"
    "error, unreadable image, missing, busy or damaged database.\n";

// Help by command name. Only helpText looks here; parseCommandLine does not, so a command without
// an entry still parses but has no help topic. The options described should agree with
// kValueOptions and kDuplicateCommands, which decide what checkCommandOptions accepts: --draw, for
// instance, is described under find and keypoints, the two commands in its set.
const std::map<std::string, std::string> kCommandHelp = {
    {"learn",
     "Usage: tavorin learn IMAGE|DIR... [--name NAME] [--allow-duplicate]\n"
     "\n"
     "Each image becomes a new object with one model. A directory stands for\n"
     "its image files (.pgm, .pnm, .png, .jpg, .jpeg), sorted by name. The\n"
     "object is named NAME (one image only) or else after the image file\n"
     "(cat.pgm gives \"cat\"; a name already taken gets a suffix, \"cat-2\").\n"
     "Each image is first recognised against the catalogue: when an object\n"
     "already matches it with a fit error of at most 3.2, nothing is learned and\n"
     "the command fails, unless --allow-duplicate. Prints the new object IDs.\n"},
    {"add-view",
     "Usage: tavorin add-view OBJECT IMAGE...\n"
     "\n"
     "Matches each image against the catalogue. When one of the object's\n"
     "models fits it with a fit error of at most 3.2, the image is merged into\n"
     "that model; otherwise it becomes a new model of the object. Prints which,\n"
     "with the fitted pose (the transform from the model frame to the image).\n"},
    {"add-model",
     "Usage: tavorin add-model OBJECT IMAGE... [--allow-duplicate]\n"
     "\n"
     "Adds each image as a new model (view) of the object. An image that an\n"
     "object already matches with a fit error of at most 3.2 is refused, unless\n"
     "--allow-duplicate. Prints the model IDs.\n"},
    {"find",
     "Usage: tavorin find IMAGE... [--object OBJECT] [--draw OUT]\n"
     "\n"
     "Recognises the learned objects (or only OBJECT) in each image and prints\n"
     "one answer per object instance, best first (most probable, then most\n"
     "supporting pairs, then lowest fit error; matches of one object whose\n"
     "outlines overlap by more than half are one answer): object and model with\n"
     "their names, probability, fit error, the similarity pose of the model in\n"
     "the image (scale, orientation in degrees and radians, column and row\n"
     "translation: image x = s*cos(o)*X - s*sin(o)*Y + column, y = s*sin(o)*X +\n"
     "s*cos(o)*Y + row for a model point (X, Y)), the score (-log10 of the\n"
     "chance that the support is accidental; above 2 is below 1 %), the pairs\n"
     "supporting the similarity (inliers) and, after refinement, the outline\n"
     "(support), and the outline: the model's training image mapped into the\n"
     "image by a plane homography (or by the similarity where no plausible\n"
     "homography holds), four corners clockwise from the model's top-left.\n"
     "With --json each answer also gives the homography (3 x 3, row-major),\n"
     "the model box outlined and the model's training-image size.\n"
     "--draw OUT writes the image (in colour when it is) with each answer's\n"
     "outline and supporting keypoints, as PNG, or PGM when OUT ends in .pgm.\n"
     "With several images, OUT-1, OUT-2, ... (before the extension) are\n"
     "written.\n"
     "An image that cannot be read is named in the result and the others are\n"
     "still recognised.\n"
     "Exit status 0 when at least one match was found, 1 when none, 2 when no\n"
     "image could be read.\n"},
    {"forget",
     "Usage: tavorin forget OBJECT [--image IMAGE]\n"
     "\n"
     "Removes the object. --image names an image of it; it is stored with the\n"
     "catalogue's images when those are kept, and otherwise not needed.\n"},
    {"forget-model",
     "Usage: tavorin forget-model OBJECT MODEL [--image IMAGE]\n"
     "\n"
     "Removes one model of the object with all its features. --image names an\n"
     "image of that model; it is stored with the catalogue's images when those\n"
     "are kept, and does not change what is removed.\n"},
    {"forget-view",
     "Usage: tavorin forget-view OBJECT IMAGE...\n"
     "\n"
     "For each image, finds the training image of the object with the same\n"
     "keypoints and takes out exactly what it contributed (its keypoints, the\n"
     "keygroups only it filled, one image of its model's count). An image that\n"
     "was not learned into the object removes nothing; then the exit status\n"
     "is 1.\n"},
    {"list",
     "Usage: tavorin list\n"
     "\n"
     "Prints every object and its models with names, training-image counts,\n"
     "keypoint counts and the size of the image that set each model's frame\n"
     "(when known), the stored images and the two parameters.\n"},
    {"rename",
     "Usage: tavorin rename OBJECT NAME\n"
     "       tavorin rename OBJECT MODEL NAME\n"
     "\n"
     "Names an object (names are unique among objects) or a model (unique among\n"
     "the object's models). A name holds no line end and at most 2047 bytes,\n"
     "and is not '#' and a number (which names an ID).\n"},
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
    {"export",
     "Usage: tavorin export FILE\n"
     "\n"
     "Writes the whole catalogue as a text database, the file format of the\n"
     "library's saveToFile and loadFile (and the Java bridge's), with the\n"
     "stored images when the catalogue keeps them. FILE is replaced whole.\n"},
    {"import",
     "Usage: tavorin import FILE\n"
     "\n"
     "Reads a text database (saveToFile's format) into the catalogue, which\n"
     "must hold no objects; it is created when missing. A damaged file, one with\n"
     "two objects of one ID or parameters out of range, is refused whole and\n"
     "nothing changes. Exporting again gives the same file.\n"},
    {"keypoints",
     "Usage: tavorin keypoints IMAGE... [--draw OUT]\n"
     "\n"
     "Extracts the keypoints of each image and prints their count (with --json\n"
     "also each keypoint's position, scale and orientation). Uses no catalogue.\n"
     "--draw OUT writes the image with every keypoint marked (PNG, or PGM when\n"
     "OUT ends in .pgm; OUT-1, OUT-2, ... for several images).\n"},
    {"serve",
     "Usage: tavorin serve [--db FILE] [--listen HOST:PORT] [--threads N]\n"
     "                     [--token-file FILE] [--max-body SIZE] [--queue N]\n"
     "                     [--read-timeout SECONDS]\n"
     "\n"
     "Answers HTTP/1.1 requests with JSON, the catalogue opened once and its\n"
     "knowledge base kept in memory. Every change is written to the database\n"
     "in the same transactions as the commands', so other commands see it at\n"
     "once. Endpoints (OBJECT and MODEL as for the commands; images in the\n"
     "request body, PGM, PNG or JPEG):\n"
     "  POST   /find[?object=OBJECT]            recognise the image\n"
     "  GET    /objects                         the listing\n"
     "  POST   /objects[?name=NAME][&allowDuplicate=true]\n"
     "                                          learn the image as a new object\n"
     "  GET    /objects/OBJECT                  one object\n"
     "  PATCH  /objects/OBJECT                  rename: {\"name\": \"NEW\"}\n"
     "  DELETE /objects/OBJECT                  forget\n"
     "  POST   /objects/OBJECT/views            add-view\n"
     "  POST   /objects/OBJECT/models[?allowDuplicate=true]\n"
     "                                          add-model\n"
     "  PATCH  /objects/OBJECT/models/MODEL     rename a model: {\"name\": \"NEW\"}\n"
     "  DELETE /objects/OBJECT/models/MODEL     forget-model\n"
     "  GET    /parameters                      both parameters\n"
     "  PUT    /parameters/NAME                 set one: {\"value\": NUMBER}\n"
     "  GET    /health, GET /metrics            readiness and counts; Prometheus text\n"
     "The image endpoints take image=LABEL, how answers name the image.\n"
     "\n"
     "  --listen HOST:PORT  the address (default 127.0.0.1:8080; port 0 takes a\n"
     "                      free one). Addresses other than loopback need\n"
     "                      --token-file.\n"
     "  --token-file FILE   every request must send \"Authorization: Bearer TOKEN\",\n"
     "                      TOKEN the file's content; the file must be readable by\n"
     "                      its owner only\n"
     "  --threads N         requests worked on at once (default: one per core); each\n"
     "                      extraction then runs on cores / N threads\n"
     "  --queue N           requests that may wait for a worker (default 64); more\n"
     "                      are answered 503 with Retry-After\n"
     "  --max-body SIZE     the largest request body (default 64M)\n"
     "  --read-timeout S    the longest a request may take to arrive (default 30)\n"
     "\n"
     "Errors are JSON ({\"error\", \"kind\", \"status\"}): 400 a bad request or\n"
     "image, 401 no or a wrong token, 404 no such object, 409 a taken name or a\n"
     "known image, 503 busy. One line per request goes to standard error.\n"
     "SIGTERM or SIGINT stops it: running requests finish, the database is\n"
     "closed, exit status 0.\n"},
    {"help", "Usage: tavorin help [COMMAND]\n"},
};

// Options that take a value, and the commands that accept each.
const std::map<std::string, std::set<std::string>> kValueOptions = {
    {"--name", {"learn"}},
    {"--object", {"find"}},
    {"--draw", {"find", "keypoints"}},
    {"--image", {"forget", "forget-model"}},
    {"--listen", {"serve"}},
    {"--token-file", {"serve"}},
    {"--max-body", {"serve"}},
    {"--queue", {"serve"}},
    {"--read-timeout", {"serve"}},
};

const std::set<std::string> kDuplicateCommands = {"learn", "add-model"};

// Tells a negative number from an option, so that -5 can be given as a plain argument, for example
// as the VALUE of set. Without it parseCommandLine would report -5 as an unknown option. The whole
// string has to parse: -1.5 and -2e3 pass, -5x does not.
bool looksLikeNumber(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  char* end = nullptr;
  // strtod stores where it stopped. If it could convert nothing, as with --json or -h, end stays
  // at the leading '-', so the test below fails and the argument goes on to be read as an option.
  std::strtod(s.c_str(), &end);
  return end != nullptr && *end == '\0';
}

}  // namespace

// Throws, so it never returns: the checks below rely on this and have no return after the call.
// The true in the second field marks an error in how the command was typed, which is the one
// difference from failure().
void usageError(const std::string& message) { throw ToolError{message, true}; }
void failure(const std::string& message) { throw ToolError{message, false}; }

// Formats as printf does, into a std::string. A first pass writes to a stack buffer and learns the
// full length; only a result too long for it needs a second pass, into a string of the right size.
// The arguments must match fmt as for printf, so a std::string has to be passed as its c_str().
std::string format(const char* fmt, ...) {
  char small[512];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) return std::string();
  // Strictly less, because the terminator needs a byte too: 511 characters fit in small, while 512
  // come out cut by one and take the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // One byte more than the text, for the terminator that vsnprintf writes; the resize below takes
  // it off again, so size() is the length of the text.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up args, so the list has to be started afresh; reading on from the
  // old one would be undefined.
  va_start(args, fmt);
  std::vsnprintf(&big[0], big.size(), fmt, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  return big;
}

// Walks argv once, sorts each argument into positionals and options, and throws through usageError
// at the first bad one. Options may stand before, between or after the positionals; only at the
// end is the first positional split off as the command. Whether an option suits that command is
// therefore left to checkCommandOptions. For example, 'tavorin --json find a.png --draw=o.png'
// sets json and gives the command find, the args {a.png} and the value o.png under --draw.
Options parseCommandLine(int argc, char** argv) {
  Options options;
  bool optionsEnded = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Positional are: everything after '--', an empty string, whatever does not start with '-', a
    // lone '-', and negative numbers. As optionsEnded is tested first, a second '--' is kept as an
    // argument, and a file named -x.png can be given after the first.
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
    // Only long options are split, and at the first '=', so --name=a=b gives the value a=b. A
    // short form such as -h=1 stays whole and ends as an unknown option. An empty value, as in
    // --object=, still sets hasValue, so the next argument is not taken in its place.
    size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // Flags are handled before the options with values because they must not consume the next
    // argument: in '--json find' the word find stays a positional. A new flag needs an entry here
    // and a line below that stores it; with the entry alone it would be accepted and have no
    // effect.
    static const std::set<std::string> kFlags = {"--json", "--quiet", "--keep-images", "--drop-images",
                                                 "--allow-duplicate", "--help", "-h", "--exact"};
    if (kFlags.count(name)) {
      if (hasValue) usageError("option " + name + " takes no value");
      if (name == "--json") options.json = true;
      if (name == "--quiet") options.quiet = true;
      if (name == "--keep-images") options.keepImages = true;
      if (name == "--drop-images") options.dropImages = true;
      if (name == "--allow-duplicate") options.allowDuplicate = true;
      if (name == "--exact") options.exact = true;
      if (name == "--help" || name == "-h") options.help = true;
      continue;
    }
    // The four options named here are not tied to a command and have fields of their own; the
    // others come from kValueOptions. This check also ensures that each key put into
    // options.values exists in that table, which the at() in checkCommandOptions depends on.
    if (name != "--db" && name != "--threads" && name != "--max-pixels" && name != "--resize" &&
        kValueOptions.count(name) == 0)
      usageError("unknown option " + name);
    if (!hasValue) {
      if (i + 1 >= argc) usageError("option " + name + " needs a value");
      // The next argument is taken as it stands, even if it starts with '-', and ++i keeps the
      // loop from seeing it again. So '--name --json' sets the name to --json.
      value = argv[++i];
    }
    if (name == "--db") {
      // Reached by --db= or by an empty argument after --db. When --db is repeated the last one
      // holds, unlike the options kept in values below.
      if (value.empty()) usageError("--db needs a file name");
      options.db = value;
    } else if (name == "--threads") {
      char* end = nullptr;
      // strtol stops at the first character it cannot use, so the check of *end refuses 8x and
      // 2.5. A number too large for long comes back as LONG_MAX and fails the upper limit, so
      // errno need not be read; that limit also keeps the cast to int lossless.
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 1024)
        usageError("--threads takes a number of threads from 1 to 1024");
      options.threads = static_cast<int>(n);
    } else if (name == "--max-pixels" || name == "--resize") {
      char* end = nullptr;
      // Both options share the range 1 to 1LL << 28, which the message spells out as 268435456. A
      // number too large for long long comes back as LLONG_MAX and is refused. The conditional
      // further down picks which of the two fields is assigned, so they must have the same type.
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > (1LL << 28))
        usageError(name + " takes a number of pixels from 1 to 268435456");
      (name == "--max-pixels" ? options.maxPixels : options.resizePixels) = n;
    } else {
      // A repeat is refused, not overwritten. Both spellings end in the same key, so --name=a
      // followed by --name b is caught too.
      if (options.values.count(name)) usageError("option " + name + " given twice");
      options.values[name] = value;
    }
  }
  if (!positional.empty()) {
    options.command = positional.front();
    options.args.assign(positional.begin() + 1, positional.end());
  }
  // Tested after the loop so that the order of the two flags does not matter.
  if (options.keepImages && options.dropImages)
    usageError("--keep-images and --drop-images exclude each other");
  return options;
}

// The second stage, run on what parseCommandLine returned, once the command is known. It covers
// the options in values and --allow-duplicate; the rest, such as --json, --threads or --exact,
// pass here with every command.
void checkCommandOptions(const Options& options) {
  for (const auto& entry : options.values) {
    const std::set<std::string>& allowed = kValueOptions.at(entry.first);
    if (allowed.count(options.command) == 0)
      usageError("option " + entry.first + " does not apply to '" + options.command + "'");
  }
  if (options.allowDuplicate && kDuplicateCommands.count(options.command) == 0)
    usageError("option --allow-duplicate does not apply to '" + options.command + "'");
}

// Checks the number of arguments after the command, both bounds included. SIZE_MAX as most means
// no upper limit: n cannot exceed it, and the message then says 'at least'. With least 2 and most
// 3, a rename with one argument gives "'rename' takes 2 to 3 arguments, got 1".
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

// Returns false for an unknown topic and leaves text as it was, so the caller has to test the
// result before printing. An empty topic stands for the main help.
bool helpText(const std::string& topic, std::string& text) {
  if (topic.empty()) {
    text = kMainHelp;
    return true;
  }
  auto it = kCommandHelp.find(topic);
  if (it == kCommandHelp.end()) return false;
  text = it->second;
  return true;
}

}  // namespace tavorin_tool
