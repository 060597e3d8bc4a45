// The driver's argument vector: the option table, parsing with
// getopt_long, and the usage text.
#include "extraction/sift-driver-options.h"

#include <getopt.h>

#include <iostream>
#include <sstream>

#include "extraction/sift-settings.h"

namespace SiftEngine {
namespace Detail {

namespace {

// Reads one number with stream extraction. A null or empty text, a text that does not start with a
// number and a number out of the range of T all set the fail state and throw.
template <class T>
T parseNumber(const char* text) {
  std::istringstream in(text ? text : "");
  T value;
  in >> value;
  if (in.fail()) throw Exception(std::string("Invalid argument '") + (text ? text : "") + "'.");
  return value;
}

// Above every character code, so --magnif, which has no short letter, cannot clash with one in the
// switch.
enum { optMagnif = 1000 };

}  // namespace

void printDriverUsage(const char* program) {
  std::ostream& o = std::cout;
  o << program << " [--verbose|=v] [--help|-h]" << std::endl
    << "     [--output|-o NAME] [--prefix|-p PREFIX] [--binary|-b] [--save-gss] " << std::endl
    << "     [--no-descriptors] [--no-orientations] " << std::endl
    << "     [--levels|-S NUMBER] [--octaves|-O NUMBER] [--first-octave|-f NUMBER] " << std::endl
    << "     [--threshold|-t NUMBER] [--edge-threshold|-e NUMBER] " << std::endl
    << "     [--floating-point] [--unnormalized] " << std::endl
    << "     IMAGE [IMAGE2 ...]" << std::endl
    << std::endl
    << "* Options *" << std::endl
    << " --verbose             Be verbose" << std::endl
    << " --help                Print this message" << std::endl
    << " --output=NAME         Write to this file" << std::endl
    << " --prefix=PREFIX       Derive output filename prefixing this string to the input file" << std::endl
    << " --binary              Write descriptors to a separate file in binary format" << std::endl
    << " --keypoints=FILE      Reads keypoint frames from here; do not run SIFT detector" << std::endl
    << " --save-gss            Save Gaussian scale space on disk" << std::endl
    << " --octaves=O           Number of octaves" << std::endl
    << " --levels=S            Number of levels per octave" << std::endl
    << " --first-octave=MINO   Index of the first octave" << std::endl
    << " --threshold=THR       Keypoint strength threhsold" << std::endl
    << " --magnif=MAG          Keypoint magnification" << std::endl
    << " --edge-threshold=THR  On-edge threshold" << std::endl
    << " --no-descriptors      Do not compute descriptors" << std::endl
    << " --no-orientations     Do not compute orientations" << std::endl
    << " --stable-order        Do not reorder keypoints" << std::endl
    << " --unnormalzied        Do not normalize descriptors" << std::endl
    << " --floating-point      Save floating point descriptors" << std::endl
    << std::endl
    << " * Examples *" << std::endl
    << program << " [OPTS...] image.pgm" << std::endl
    << program << " [OPTS...] image.pgm --output=file.key" << std::endl
    << program << " [OPTS...] image.pgm --keypoints=frames.key" << std::endl
    << program << " [OPTS...] *.pgm --prefix=/tmp/" << std::endl
    << program << " [OPTS...] *.pgm --prefix=/tmp/ --binary" << std::endl
    << std::endl
    << " * This build: "
    << "has slow accurate math"
    << " (fp datatype is '"
    << "float"
    << "') *" << std::endl;
}

// By default GNU getopt_long reorders argv as it goes, so that image names mixed with options end
// up last. This is why one returned index is enough to find them, and why the array must be
// writable. Members that no option names keep their values, except the four extraction switches
// set at the end.
int parseDriverOptions(int argc, char** argv, DriverOptions& opt, void (*usage)(const char* program)) {
  // An entry with a null third field returns its letter, so --output and -o reach the same case.
  // The others store 1 through the pointer and return 0. The table holds addresses inside opt, so
  // it is built on each call and must not be static.
  const struct option longOptions[] = {
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"output", required_argument, nullptr, 'o'},
      {"prefix", required_argument, nullptr, 'p'},
      {"first-octave", required_argument, nullptr, 'f'},
      {"keypoints", required_argument, nullptr, 'k'},
      {"octaves", required_argument, nullptr, 'O'},
      {"levels", required_argument, nullptr, 'S'},
      {"threshold", required_argument, nullptr, 't'},
      {"edge-threshold", required_argument, nullptr, 'e'},
      {"magnif", required_argument, nullptr, optMagnif},
      {"binary", no_argument, nullptr, 'b'},
      {"no-descriptors", no_argument, &opt.noDescriptors, 1},
      {"no-orientations", no_argument, &opt.noOrientations, 1},
      {"stable-order", no_argument, &opt.stableOrder, 1},
      {"save-gss", no_argument, &opt.saveGss, 1},
      {"unnormalized", no_argument, &opt.unnormalized, 1},
      {"floating-point", no_argument, &opt.floatingPoint, 1},
      {"image-provided", no_argument, &opt.imageProvided, 1},
      {"exact", no_argument, &opt.exact, 1},
      {nullptr, 0, nullptr, 0}};

  ExtractionOptions& x = opt.extraction;
  // Every call parses from the first argument again.
  optind = 0;
  // With this set, getopt_long prints its own message on standard error before the exception below
  // is thrown.
  opterr = 1;
  int c;
  while ((c = getopt_long(argc, argv, "vho:p:f:k:O:S:t:e:b", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'v': opt.verbose = true; break;
      case 'h':
        (usage ? usage : printDriverUsage)(argv[0]);
        // The rest of argv is not looked at, and the extraction switches below are not set.
        return -1;
      case 'o': opt.outputFilename = optarg; break;
      case 'p': opt.prefix = optarg; break;
      // A required argument is taken even when it starts with a dash, so -f -1 gives octave -1.
      case 'f': x.firstOctave = parseNumber<int>(optarg); break;
      case 'k':
        opt.keypointsFilename = optarg;
        // Kept apart from the name, so that an empty name still counts as given.
        opt.haveKeypoints = true;
        break;
      case 'O':
        x.octaves = parseNumber<int>(optarg);
        if (x.octaves < 1) throw Exception("The number of octaves cannot be smaller than one.");
        break;
      case 'S':
        x.levels = parseNumber<int>(optarg);
        // Both ends are checked right after reading, so a count out of range does not reach the
        // engine.
        if (x.levels < 1) throw Exception("The number of levels cannot be smaller than one.");
        if (x.levels > Settings::maxLevels) throw Exception("The number of levels is too large.");
        break;
      case 't': x.threshold = parseNumber<float>(optarg); break;
      case 'e': x.edgeThreshold = parseNumber<float>(optarg); break;
      case optMagnif: x.magnif = parseNumber<float>(optarg); break;
      case 'b': opt.binary = 1; break;
      case 0: break;  // a flag option
      // Covers an unknown option as well as a missing argument. The index is tested before argv is
      // read, and gives an empty text when out of range.
      case '?':
      default: {
        const int word = optind - 1;
        const char* arg = word >= 0 && word < argc ? argv[word] : "";
        throw Exception(std::string("Invalid option '") + arg + "'.");
      }
    }
  }
  // The flags are stored as refusals and the extraction options as wishes, hence the negations.
  // They are turned over after the loop, when every flag has its final value.
  x.orientations = !opt.noOrientations;
  x.descriptors = !opt.noDescriptors;
  x.normalize = !opt.unnormalized;
  x.floatingPoint = opt.floatingPoint != 0;
  // Equals argc when no image was named; runDriver tests for that.
  return optind;
}

}  // namespace Detail
}  // namespace SiftEngine
