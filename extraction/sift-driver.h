#ifndef TAVORIN_EXTRACTION_SIFT_DRIVER_H
#define TAVORIN_EXTRACTION_SIFT_DRIVER_H

#include <ostream>
#include <string>
#include <utility>
#include <vector>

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
// "--help" or an error, which is printed on standard error. Nothing throws out
// of it. argv's pointers may be reordered by the option parser. Not reentrant:
// the option parser's state is process-wide.
SiftEngine::Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                             std::vector<std::vector<std::vector<int>>>& gss, SiftEngine::pixel_t* image,
                             int width, int height);
SiftEngine::Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                             std::vector<std::vector<std::vector<int>>>& gss);
SiftEngine::Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records);
SiftEngine::Sift* siftdriver(int argc, char** argv, int* count);

// True when the last siftdriver call returned null because it printed the usage
// text, not because of an error.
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
