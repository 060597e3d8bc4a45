#ifndef TAVORIN_EXTRACTION_SIFT_DRIVER_H
#define TAVORIN_EXTRACTION_SIFT_DRIVER_H

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "extraction/extractor.h"
#include "extraction/sift.h"

// Runs a whole extraction under control of a command-line-style argument vector
// (see the usage text of "--help"): loads each image (a PGM file, or with
// "--image-provided" the caller's row-major array of width x height samples in
// [0, 1]), builds the scale space, detects keypoints or reads them from a file,
// computes orientations and descriptors and writes the keypoint, descriptor and
// scale-space files asked for. Results are appended, never cleared:
//  - records: 134 doubles per output record (x, y, sigma in input pixels,
//    orientation in radians, level, octave, 128 encoded descriptor values), or
//    6 with "--no-descriptors";
//  - *count: set to 0, then one more per record whose descriptor was output;
//  - gss: per octave, levels 0 to S-1, each {width, height, samples 0-255}.
// Returns the engine of the last image, which the caller deletes; null after
// "--help" or an error, which is printed on standard error and, when error is
// given, put there too (as printed, without the line ends; emptied on
// success). Nothing throws out of it. Besides the options of the usage text,
// "--exact" runs the exact path (see SiftEngine::setExactArithmetic) whatever
// the process-wide choice. argv's pointers may be reordered by the
// option parser. Not reentrant: the option parser's state is process-wide,
// so one driver call at a time in the process (SiftEngine::Extractor in
// extractor.h extracts reentrantly, without an argument vector).
SiftEngine::Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                             std::vector<std::vector<std::vector<int>>>& gss, SiftEngine::pixel_t* image,
                             int width, int height, std::string* error);
SiftEngine::Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                             std::vector<std::vector<std::vector<int>>>& gss, SiftEngine::pixel_t* image,
                             int width, int height);
SiftEngine::Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                             std::vector<std::vector<std::vector<int>>>& gss);
// These two discard the scale space (none is made).
SiftEngine::Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records);
SiftEngine::Sift* siftdriver(int argc, char** argv, int* count);

// What a program running the driver on its own files may change: how image
// names become images, the usage text, and whether a key file that does not
// open is an error. The defaults are the driver's own behaviour.
struct SiftDriverSettings {
  // Loads the named image into samples (width x height, row by row, 0 to 1);
  // false with why set (the driver's message follows "Error processing
  // 'name': "). Empty: the driver reads PGM files itself.
  std::function<bool(const std::string& name, std::vector<SiftEngine::pixel_t>& samples, int& width, int& height,
                     std::string& why)>
      loadImage;
  // Prints the usage text for "--help" (program is argv[0]); null: the driver's.
  void (*printUsage)(const char* program) = nullptr;
  // A key file that cannot be opened stops the run as an error ("Could not
  // open output file 'NAME'.") instead of being skipped.
  bool keypointFileRequired = false;
  // Each record as it is complete, instead of appended to records (which
  // then holds at most the record being made); empty: appended.
  SiftEngine::RecordTaker takeRecord;
};

// The image-file form with those settings; gss may be null (no scale space
// is made). Otherwise as above.
SiftEngine::Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                             std::vector<std::vector<std::vector<int>>>* gss, const SiftDriverSettings& settings,
                             std::string* error);

// True when the calling thread's last siftdriver call returned null because it
// printed the usage text, not because of an error.
bool siftdriverShowedHelp();

// Ascending sigma: the order of keypoints read from a file.
bool cmpKeypoints(const std::pair<SiftEngine::Sift::Keypoint, float>& a,
                  const std::pair<SiftEngine::Sift::Keypoint, float>& b);

// Encodes one 128-value descriptor, adds 1 to *count, appends the encoded
// values to records and, if write, writes them to os. Bytes by default: the low
// 8 bits of 512 * value truncated to a 16-bit integer (no saturation); with
// floatingPoint the values themselves. binary writes raw bytes (floats
// big-endian), otherwise each value follows one space.
std::ostream& insertDescriptor(std::ostream& os, const float* descr, bool binary, bool floatingPoint, int* count,
                               std::vector<double>* records, bool write);
std::ostream& insertDescriptor(std::ostream& os, const float* descr, bool binary, bool floatingPoint, int* count,
                               std::vector<double>* records);

// name without a trailing extension compared case-insensitively; unchanged when
// it does not end with it (or extension is empty).
std::string removeExtension(std::string name, std::string extension);
bool ciIsEqual(char a, char b);

#endif
