#ifndef TAVORIN_EXTRACTION_SIFT_DRIVER_OPTIONS_H
#define TAVORIN_EXTRACTION_SIFT_DRIVER_OPTIONS_H

// The driver's argument vector: its options, their parsing and the usage
// text. Internal (not installed).
#include <string>

#include "extraction/extractor.h"

namespace SiftEngine {
namespace Detail {

struct DriverOptions {
  ExtractionOptions extraction;
  bool verbose = false;
  std::string outputFilename;
  std::string prefix;
  std::string keypointsFilename;
  bool haveKeypoints = false;
  // Flags the option table sets to 1.
  int binary = 0;
  int noDescriptors = 0;
  int noOrientations = 0;
  int stableOrder = 0;
  int saveGss = 0;
  int unnormalized = 0;
  int floatingPoint = 0;
  int imageProvided = 0;
  // The exact path for this run (else the process-wide choice).
  int exact = 0;
};

// Parses argv with getopt_long (whose state is the process's: one parse at a
// time) into opt and returns the index of the first image name, or -1 after
// "--help" (when usage, given, prints the usage text instead of the driver's
// own). Throws Exception for an option error.
int parseDriverOptions(int argc, char** argv, DriverOptions& opt, void (*usage)(const char* program));

// The driver's usage text on standard output; program is argv[0].
void printDriverUsage(const char* program);

}  // namespace Detail
}  // namespace SiftEngine

#endif
