// The extraction driver: runs the engine under control of an argument
// vector, image by image, with its files, and hands the results back.
#include "extraction/sift-driver.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>

#include "extraction/basename.h"
#include "extraction/sift-driver-options.h"
#include "extraction/sift-emit.h"
#include "extraction/sift-internal.h"
#include "extraction/sift-keyfile.h"
#include "extraction/sift-settings.h"

using SiftEngine::Exception;
using SiftEngine::Sift;
namespace Detail = SiftEngine::Detail;
namespace Settings = SiftEngine::Settings;

namespace {

// Per thread, so that drivers on several threads each answer for their own run.
thread_local bool helpShown = false;

const char* yesNo(bool b) { return b ? "yes" : "no"; }

// Prints an error of the run, and hands it to the caller.
void fail(std::string* error, const std::string& printed, const std::string& message) {
  std::cerr << printed << std::endl;
  if (error) *error = message;
}

// Writes levels 0 to S - 1 of each octave, one file per level; any level outside that range is
// left out. Octave -1, level 2 of the stem cat goes to cat.-1.2.pgm. A file that cannot be opened
// ends the whole image.
void saveScaleSpace(const Sift& sift, const std::string& stem, bool verbose) {
  if (verbose) std::cout << "sift: saving Gaussian scale space" << std::endl;
  for (int o = sift.omin; o < sift.omin + sift.O; ++o) {
    for (int s = 0; s < sift.S; ++s) {
      std::ostringstream fn;
      fn << stem << "." << o << "." << s << ".pgm";
      if (verbose)
        std::cout << "sift:   octave " << std::setw(3) << o << " level " << std::setw(3) << s << " to '" << fn.str()
                  << "' ..." << std::flush;
      Detail::OutputFile file;
      if (!file.open(fn.str())) throw Exception("Could not open '" + fn.str() + "'");
      SiftEngine::insertPgm(file.stream, sift.getLevel(o, s), sift.getOctaveWidth(o), sift.getOctaveHeight(o));
      file.close();
      if (verbose) std::cout << " done." << std::endl;
    }
  }
}

// One image of the run: loads it, builds its engine (which replaces *sift),
// writes its files and emits its records.
void runImage(const Detail::DriverOptions& opt, const SiftDriverSettings& settings, const std::string& name,
              SiftEngine::pixel_t* image, int width, int height, int* count, std::vector<double>* records,
              SiftEngine::HandedBackScaleSpace* gss, Sift*& sift) {
  const SiftEngine::ExtractionOptions& x = opt.extraction;
  std::string keyName = opt.outputFilename;
  // Without --output the name comes from the image, so that several images can be processed in one
  // run. The prefix is joined as plain text, so a directory needs its closing slash, as in /tmp/.
  if (keyName.empty()) {
    keyName = opt.prefix.empty() ? name : opt.prefix + pathBasename(name.c_str());
    keyName = removeExtension(keyName, ".pgm") + ".key";
  }
  const std::string stem = removeExtension(keyName, ".key");
  const std::string descName = stem + ".desc";

  if (opt.verbose) std::cout << "sift: loading PGM image '" << name << "' ..." << std::flush;
  // buffer only points at the samples. Their owner is the caller, loaded or pixels, and the latter
  // two live until the end of this function, past the call to process.
  SiftEngine::PgmBuffer buffer = {0, 0, nullptr};
  std::unique_ptr<SiftEngine::pixel_t[]> pixels;
  std::vector<SiftEngine::pixel_t> loaded;
  if (opt.imageProvided) {
    // The engine only reads the samples, so the caller's array serves as it is.
    buffer.width = width;
    buffer.height = height;
    buffer.data = image;
  } else if (settings.loadImage) {
    std::string why;
    if (!settings.loadImage(name, loaded, buffer.width, buffer.height, why)) throw Exception(why);
    buffer.data = loaded.data();
  } else {
    std::ifstream in(name.c_str(), std::ios::binary);
    if (!in) throw Exception("Could not open '" + name + "'.");
    try {
      SiftEngine::extractPgm(in, buffer);
    } catch (const Exception& e) {
      throw Exception("PGM read error: " + e.msg);
    }
    pixels.reset(buffer.data);
  }
  if (opt.verbose) {
    std::cout << " read " << buffer.width << " x " << buffer.height << " pixels" << std::endl;
    std::cout << "sift: computing Gaussian scale space" << std::endl;
  }

  // The engine of the previous image goes before the next is built, so two are not held at once.
  // The pointer is cleared because runDriver deletes it if something below throws; a stale one
  // would be deleted twice.
  delete sift;
  sift = nullptr;
  std::unique_ptr<Sift> engine = Detail::engineFor(x, buffer.width, buffer.height);
  if (opt.exact) engine->setExactArithmetic(true);
  if (opt.verbose) {
    std::cout << "sift:   number of octaves     : " << engine->octavesRequested << std::endl;
    std::cout << "sift:   first octave          : " << x.firstOctave << std::endl;
    std::cout << "sift:   levels per octave     : " << x.levels << std::endl;
  }
  // Until this has succeeded the local pointer owns the engine and frees it on an exception. From
  // the release on, runDriver's pointer does.
  engine->process(buffer.data, buffer.width, buffer.height);
  sift = engine.release();
  if (opt.verbose) std::cout << "sift: Gaussian scale space completed" << std::endl;

  if (opt.saveGss) saveScaleSpace(*sift, stem, opt.verbose);
  if (gss)
    for (int o = sift->omin; o < sift->omin + sift->O; ++o) Detail::handBackOctave(*sift, o, *gss, nullptr);

  // With --keypoints the detector does not run, and the frames of the file take the place of
  // sift->keypoints below.
  if (!opt.haveKeypoints) {
    if (opt.verbose) {
      std::cout << "sift: running detector  " << std::endl;
      std::cout << "sift:   threshold             : " << x.threshold << std::endl;
      std::cout << "sift:   edge-threshold        : " << x.edgeThreshold << std::endl;
    }
    sift->detectKeypoints(x.threshold, x.edgeThreshold);
    if (opt.verbose)
      std::cout << "sift: detector completed with " << sift->keypoints.size() << " keypoints" << std::endl;
  }

  if (opt.verbose) {
    std::cout << "sift: ";
    if (opt.noDescriptors && !opt.noOrientations) std::cout << "computing keypoint orientations";
    else if (!opt.noDescriptors && opt.noOrientations) std::cout << "computing keypoint descriptors";
    else if (!opt.noDescriptors && !opt.noOrientations) std::cout << "computing orientations and descriptors";
    else std::cout << "finalizing";
    std::cout << std::endl;
  }

  Detail::OutputFile keyFile;
  const bool keyOpen = keyFile.open(keyName);
  // A key file that cannot be opened is an error only when the settings demand one. Otherwise the
  // run goes on, and the results still reach the caller through the count and the records or the
  // callback.
  if (keyOpen) {
    keyFile.stream << std::fixed;
  } else if (settings.keypointFileRequired) {
    throw Exception("Could not open output file '" + keyName + "'.");
  } else if (opt.verbose) {
    std::cout << "Could not open output file '" << keyName << "'.";
  }
  if (opt.verbose) {
    // setprecision stays in force on std::cout, so the former value is put back below.
    const std::streamsize precision = std::cout.precision();
    std::cout << "sift:   write keypoints to    : '" << keyName << "'" << std::endl
              << "sift:   floating point descr. : " << yesNo(opt.floatingPoint) << std::endl
              << "sift:   binary descr.         : " << yesNo(opt.binary) << std::endl
              << "sift:   unnormalized descr.   : " << yesNo(opt.unnormalized) << std::endl
              << "sift:   descr. magnif.        : " << std::setprecision(3) << sift->magnif << std::endl;
    std::cout.precision(precision);
  }

  std::ifstream keypointsIn;
  if (opt.haveKeypoints) {
    keypointsIn.open(opt.keypointsFilename.c_str());
    if (!keypointsIn) throw Exception("Could not open keypoints file '" + opt.keypointsFilename + "'.");
    if (opt.verbose) std::cout << "sift:   read keypoints from   : '" << opt.keypointsFilename << "'" << std::endl;
  }
  Detail::OutputFile descFile;
  if (opt.binary) {
    if (!descFile.open(descName)) throw Exception("Could not open descriptors file '" + descName + "'.");
    if (opt.verbose) std::cout << "sift:   write descriptors to  : '" << descName << "'" << std::endl;
  }

  // Keypoints read from the file, in the order of their scales, or detected.
  std::vector<Sift::Keypoint> frameKeypoints;
  std::vector<float> frameAngles;
  if (opt.haveKeypoints) {
    std::vector<std::pair<Sift::Keypoint, float>> frames;
    Detail::readKeypointFrames(keypointsIn, *sift, frames);
    // Keypoints that compare equal keep the order of the file, as the sort is stable. Each angle
    // travels with its keypoint through the sort, and only then are the two split into arrays with
    // matching indices.
    if (!opt.stableOrder) std::stable_sort(frames.begin(), frames.end(), cmpKeypoints);
    for (const auto& f : frames) {
      frameKeypoints.push_back(f.first);
      frameAngles.push_back(f.second);
    }
  }
  const std::vector<Sift::Keypoint>& keypoints = opt.haveKeypoints ? frameKeypoints : sift->keypoints;

  // Room for every record at once (a detected keypoint gives at most four),
  // so the vector never moves what it holds; pages not written stay unused.
  // Where that much cannot be had, the vector grows as it goes instead.
  if (!settings.takeRecord) {
    const size_t perRecord = opt.haveKeypoints || !opt.noDescriptors ? Settings::recordValues : Settings::frameValues;
    // With orientations, 1000 detected keypoints reserve room for 4000 records. A keypoint from a
    // file, or one without orientations, counts once.
    const size_t most = keypoints.size() * (opt.haveKeypoints || opt.noOrientations ? 1 : Settings::maxOrientations);
    try {
      // Divides rather than multiplies, so the test itself cannot overflow. records may already
      // hold the results of earlier images, hence the sizes added and subtracted.
      if (most <= (records->max_size() - records->size()) / perRecord)
        records->reserve(records->size() + most * perRecord);
    } catch (const std::bad_alloc&) {
    }
  }

  Detail::RecordOutput out;
  out.keyStream = keyOpen ? &keyFile.stream : nullptr;
  out.plainText = keyOpen && Detail::plainNumberStream(keyFile.stream);
  out.descStream = &descFile.stream;
  out.binary = opt.binary != 0;
  out.count = count;
  out.records = records;
  if (settings.takeRecord) out.take = &settings.takeRecord;
  Detail::emitKeypoints(*sift, keypoints.data(), opt.haveKeypoints ? frameAngles.data() : nullptr, keypoints.size(),
                        x, out);

  keyFile.close();
  descFile.close();
  keypointsIn.close();
  if (opt.verbose) std::cout << "sift: job completed" << std::endl;
}

// The common body of the siftdriver forms. The arguments are checked first, so a faulty call
// touches no image. Then the images run in turn, each replacing the engine before it, and the last
// engine is returned for the caller to delete. Null means an error or the help text. count is
// reset, but records is not cleared.
Sift* runDriver(int argc, char** argv, int* count, std::vector<double>* records, SiftEngine::HandedBackScaleSpace* gss, SiftEngine::pixel_t* image, int width, int height,
                const SiftDriverSettings& settings, std::string* error) {
  // Reset on every call, so that siftdriverShowedHelp speaks of the latest run on this thread.
  helpShown = false;
  if (error) error->clear();
  if (count) *count = 0;

  Detail::DriverOptions opt;
  int next = 0;
  try {
    if (!count || !records) throw Exception("Invalid argument: the count and record pointers must not be null.");
    if (argc < 1 || !argv) throw Exception("No input image specfied.");
    // Checked ahead of the parser, since getopt_long and the file names read the words as strings.
    for (int i = 0; i < argc; ++i)
      if (!argv[i]) throw Exception("Invalid argument: null word in the argument vector.");
    next = Detail::parseDriverOptions(argc, argv, opt, settings.printUsage);
    if (next < 0) {
      helpShown = true;
      return nullptr;
    }
    if (argc - next < 1) throw Exception("No input image specfied.");
    if (!opt.outputFilename.empty()) {
      // One name can serve only one image: a second would overwrite the key file of the first.
      if (opt.binary || argc - next > 1) throw Exception("--output cannot be used with multiple images or --binary.");
      if (!opt.prefix.empty()) throw Exception("--output cannot be used in combination with --prefix.");
    }
    // The product is taken in 64 bits: 65536 x 65536 is 2^32, which does not fit an int and could
    // slip past the limit.
    if (opt.imageProvided &&
        (!image || width < 1 || height < 1 || static_cast<int64_t>(width) * height > Settings::maxPixels))
      throw Exception("Invalid argument: --image-provided needs an image array of 1 x 1 to 2^28 pixels.");
  } catch (const Exception& e) {
    fail(error, "sift: error: " + e.msg, e.msg);
    return nullptr;
  } catch (const std::exception& e) {
    fail(error, std::string("sift: error: ") + e.what(), e.what());
    return nullptr;
  } catch (...) {
    fail(error, "sift: error: unexpected failure", "unexpected failure");
    return nullptr;
  }

  Sift* sift = nullptr;
  bool providedDone = false;
  // With --image-provided the loop runs once: the first name only serves for file names and
  // messages, and further names are not used.
  while ((next < argc && !opt.imageProvided) || (opt.imageProvided && !providedDone)) {
    const std::string name = argv[next++];
    std::string message;
    try {
      providedDone = opt.imageProvided != 0;
      runImage(opt, settings, name, image, width, height, count, records, gss, sift);
      continue;
    } catch (const Exception& e) {
      message = e.msg;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unexpected failure";
    }
    // The first failure ends the run, and the remaining images are not tried. The engine is
    // deleted here, as the caller gets null; it may be null already.
    const std::string text = "Error processing '" + name + "': " + message;
    std::cerr << std::endl;
    fail(error, text, text);
    delete sift;
    return nullptr;
  }
  return sift;
}

}  // namespace

// Lets a caller tell the null of --help from the null of an error. It must be asked on the thread
// that made the run.
bool siftdriverShowedHelp() { return helpShown; }

// The one form that takes settings. It passes no image array, so --image-provided is refused as an
// error. gss may be null.
Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                 std::vector<std::vector<std::vector<int>>>* gss, const SiftDriverSettings& settings,
                 std::string* error) {
  return runDriver(argc, argv, count, records, gss, nullptr, 0, 0, settings, error);
}

// image, width and height matter only together with --image-provided; without it the images are
// loaded by name and the array is ignored.
Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                 std::vector<std::vector<std::vector<int>>>& gss, SiftEngine::pixel_t* image, int width, int height,
                 std::string* error) {
  return runDriver(argc, argv, count, records, &gss, image, width, height, SiftDriverSettings(), error);
}

// Errors show only on standard error and as a null return.
Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                 std::vector<std::vector<std::vector<int>>>& gss, SiftEngine::pixel_t* image, int width,
                 int height) {
  return siftdriver(argc, argv, count, records, gss, image, width, height, nullptr);
}

Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                 std::vector<std::vector<std::vector<int>>>& gss) {
  return siftdriver(argc, argv, count, records, gss, nullptr, 0, 0);
}

// The two short forms discard the scale space, so none is made.
Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records) {
  return runDriver(argc, argv, count, records, nullptr, nullptr, 0, 0, SiftDriverSettings(), nullptr);
}

Sift* siftdriver(int argc, char** argv, int* count) {
  // The records are made and dropped; the count, the files and the returned engine remain for the
  // caller.
  std::vector<double> records;
  return siftdriver(argc, argv, count, &records);
}
