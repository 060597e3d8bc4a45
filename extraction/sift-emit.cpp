// The one loop that turns an engine's keypoints into records (orientations,
// descriptors, their encoding, the key file's lines), for the driver and the
// extractor, and the scale space handed back.
#include "extraction/sift-emit.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>

#include "extraction/sift-driver.h"
#include "extraction/sift-internal.h"
#include "extraction/sift-keyfile.h"
#include "extraction/sift-settings.h"
#include "extraction/sift-threads.h"

namespace SiftEngine {
namespace Detail {

namespace {

// Keypoints are cut into runs of neighbours sharing an octave and level; describe fills a
// Described for each, and emitDescribed passes it to emitRecord once per orientation. Computing is
// kept apart from output so that describe can run on pool threads, while the calling thread alone
// touches the streams, count and records of RecordOutput. Separately, handBackOctave copies
// finished scale-space levels out of the engine as integers, and engineFor turns the extraction
// options into an engine's constructor arguments.
const int descriptorLength = Settings::descriptorLength;

// One keypoint's orientations and their descriptors.
struct Described {
  int angleCount;  // -1 for a keypoint the engine cannot use
  // Only the first angleCount entries of both arrays are meaningful: a Described is reused for
  // later keypoints and keeps old values beyond them.
  float angles[Settings::maxOrientations];
  float descr[Settings::maxOrientations][descriptorLength];
};

// A given angle wins, then a fixed 0 when orientations are off, and otherwise the engine computes
// them. Only the last case can end with no record; the first two keep one orientation even for an
// unusable keypoint.
void describe(Sift& sift, const Sift::Keypoint& k, const float* angle, const ExtractionOptions& opt,
              Described& d) {
  // Must agree with the flag emitDescribed passes on, or emitRecord would read a descriptor that
  // was never filled.
  const bool withDescriptor = angle || opt.descriptors;
  if (angle) {
    d.angleCount = 1;
    d.angles[0] = *angle;
  } else if (!opt.orientations) {
    d.angleCount = 1;
    d.angles[0] = 0;
  } else if (!sift.isUsable(k)) {
    // Kept distinct from 0, which means no orientation was found and produces no message.
    d.angleCount = -1;
    return;
  } else {
    d.angleCount = sift.computeKeypointOrientations(d.angles, k);
  }
  if (!withDescriptor) return;
  for (int a = 0; a < d.angleCount; ++a) {
    // A keypoint the engine cannot use leaves zeros.
    std::fill(d.descr[a], d.descr[a] + descriptorLength, 0.0f);
    sift.computeKeypointDescriptor(d.descr[a], k, d.angles[a]);
  }
}

void emitRecord(RecordOutput& out, const char* sep, const Sift::Keypoint& kp, float angle, const float* descr,
                bool withDescriptor, bool floatingPoint) {
  std::ostream* key = out.keyStream;
  std::vector<double>* records = out.records;
  const double frame[Settings::frameValues] = {kp.x, kp.y, kp.sigma, angle, static_cast<double>(kp.is),
                                               static_cast<double>(kp.o)};
  // The exception is a descriptor of floating-point values inside the text line, which goes
  // through the stream in the other branch.
  if (key && out.plainText && !(withDescriptor && !out.binary && floatingPoint)) {
    // The same bytes as the stream's fixed notation and decimal integers.
    LineText line(*key);
    line.fixed(kp.x, Settings::keyPositionDecimals);
    line.text(sep);
    line.fixed(kp.y, Settings::keyPositionDecimals);
    line.text(sep);
    line.fixed(kp.sigma, Settings::keyPositionDecimals);
    line.text(sep);
    line.fixed(angle, Settings::keyOrientationDecimals);
    records->insert(records->end(), frame, frame + Settings::frameValues);
    if (withDescriptor) {
      if (out.binary) {
        // insertDescriptor raises the count and appends the values itself, so neither is done
        // here, unlike in the text case below.
        insertDescriptor(*out.descStream, descr, true, floatingPoint, out.count, records);
      } else {
        ++*out.count;
        unsigned char bytes[descriptorLength];
        double values[descriptorLength];
        // With the scale of 512, a value of 0.3 gives 153.6 and so 153, while 0.5 gives 256, whose
        // low 8 bits are 0.
        encodeDescriptor(descr, bytes, values);
        records->insert(records->end(), values, values + descriptorLength);
        line.descriptorBytes(bytes);
      }
    }
    line.text("\n");
    line.flush();
  } else {
    // The precision stays set on the stream, so every record must set it again for the position
    // before switching to the orientation's.
    if (key)
      *key << std::setprecision(Settings::keyPositionDecimals) << kp.x << sep << kp.y << sep << kp.sigma << sep
           << std::setprecision(Settings::keyOrientationDecimals) << angle;
    records->insert(records->end(), frame, frame + Settings::frameValues);
    if (withDescriptor) {
      if (out.binary) {
        insertDescriptor(*out.descStream, descr, true, floatingPoint, out.count, records);
      } else if (key) {
        insertDescriptor(*key, descr, false, floatingPoint, out.count, records, true);
      } else {
        // No file to write: the values alone, as insertDescriptor makes them.
        ++*out.count;
        if (floatingPoint) {
          records->insert(records->end(), descr, descr + descriptorLength);
        } else {
          unsigned char bytes[descriptorLength];
          double values[descriptorLength];
          encodeDescriptor(descr, bytes, values);
          records->insert(records->end(), values, values + descriptorLength);
        }
      }
    }
    if (key) *key << "\n";
  }
  // The whole vector is handed over, so it must hold nothing but this record. The pointer is good
  // only during the call; clearing keeps the capacity for the next record.
  if (out.take) {
    (*out.take)(records->data(), records->size());
    records->clear();
  }
}

void emitDescribed(RecordOutput& out, const Sift::Keypoint& k, const Described& d, bool given,
                   const ExtractionOptions& opt) {
  if (d.angleCount < 0) {
    std::cerr << "!" << std::endl;  // what the orientation step reports for it
    return;
  }
  for (int a = 0; a < d.angleCount; ++a)
    emitRecord(out, given ? "  " : " ", k, d.angles[a], d.descr[a], given || opt.descriptors, opt.floatingPoint);
}

}  // namespace

void emitKeypoints(Sift& sift, const Sift::Keypoint* keypoints, const float* angles, size_t n,
                   const ExtractionOptions& opt, RecordOutput& out) {
  ThreadPool* pool = sift.threadPool();
  const bool threaded = pool && pool->size() > 1;
  std::vector<Described> chunk;
  Described one;
  size_t start = 0;
  while (start < n) {
    // A chunk shares one gradient cache: one level of one octave.
    size_t end = start;
    const Sift::Keypoint& first = keypoints[start];
    // The first comparison is of a keypoint with itself, so a chunk has at least one and the outer
    // loop advances. Only neighbours are joined: levels 1, 1, 2, 1 of one octave make three
    // chunks.
    while (end < n && end - start < Settings::keypointChunk && keypoints[end].o == first.o &&
           keypoints[end].is == first.is)
      ++end;
    const int size = static_cast<int>(end - start);
    if (threaded && size >= 2 * Settings::minRowsPerThread) {
      // The threads only read the cache, so it is made whole before them.
      bool anyUsable = false;
      for (size_t i = start; i < end && !anyUsable; ++i) anyUsable = sift.isUsable(keypoints[i]);
      if (anyUsable) sift.prepareGradLevel(first.o, first.is);
      // Sized before the threads start, because each writes only its own element and a
      // reallocation would move them.
      chunk.resize(static_cast<size_t>(size));
      const auto describeBlock = [&](int b, int e) {
        for (int j = b; j < e; ++j)
          describe(sift, keypoints[start + j], angles ? angles + start + j : nullptr, opt, chunk[static_cast<size_t>(j)]);
      };
      forEachRowBlock(pool, size, describeBlock, Settings::minKeypointsPerBlock, Settings::blocksPerThread);
      // Reads every element, so it relies on all blocks being finished; going by index restores
      // the input order whichever thread ran first.
      for (size_t i = start; i < end; ++i) emitDescribed(out, keypoints[i], chunk[i - start], angles != nullptr, opt);
    } else {
      for (size_t i = start; i < end; ++i) {
        describe(sift, keypoints[i], angles ? angles + i : nullptr, opt, one);
        emitDescribed(out, keypoints[i], one, angles != nullptr, opt);
      }
    }
    start = end;
  }
}

void handBackLevel(const Sift& sift, int o, int s, std::vector<std::vector<int>>& octave,
                   HandedBackScaleSpace* recycle) {
  const int w = sift.getOctaveWidth(o), h = sift.getOctaveHeight(o);
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::vector<int> level;
  // The smallest recycled vector that holds the level, if any.
  if (recycle) {
    std::vector<int>* best = nullptr;
    // For a 640 x 480 level 307202 elements are needed, so of capacities 100, 400000 and 320000
    // the last is taken.
    for (std::vector<std::vector<int>>& old : *recycle)
      for (std::vector<int>& v : old)
        if (v.capacity() >= n + 2 && (!best || v.capacity() < best->capacity())) best = &v;
    if (best) {
      // The swap leaves the empty local vector in the recycled slot, so the same storage is not
      // picked twice.
      level.swap(*best);
      level.clear();
    }
  }
  level.reserve(n + 2);
  level.push_back(w);
  level.push_back(h);
  // Converted a block at a time into a small buffer, so the loop runs in
  // lanes and the level is written once.
  const pixel_t* L = sift.getLevel(o, s);
  int block[Settings::sampleConversionBlock];
  for (size_t i = 0; i < n; i += Settings::sampleConversionBlock) {
    const int m = static_cast<int>(std::min<size_t>(Settings::sampleConversionBlock, n - i));
    // A sample of 0.5 becomes 127.5 + 0.5, so 128.
    samplesToBytes(L + i, m, block);
    level.insert(level.end(), block, block + m);
  }
  octave.push_back(std::move(level));
}

// An octave's index in gss is its place in the order of calls, not o itself, which need not start
// at 0.
void handBackOctave(const Sift& sift, int o, HandedBackScaleSpace& gss, HandedBackScaleSpace* recycle) {
  std::vector<std::vector<int>> octave;
  for (int s = 0; s < sift.S; ++s) handBackLevel(sift, o, s, octave, recycle);
  gss.push_back(std::move(octave));
}

std::unique_ptr<Sift> engineFor(const ExtractionOptions& opt, int width, int height) {
  const int S = opt.levels;
  // The octave count depends on the image size only when left automatic.
  const int O = opt.octaves == Settings::autoOctaves ? automaticOctaves(width, height, opt.firstOctave) : opt.octaves;
  // k in single precision; the product 1.6 * k is rounded once.
  const float k = std::pow(2.0f, 1.0f / S);
  // With S = 3, k is about 1.26 and the base blur passed about 2.016.
  std::unique_ptr<Sift> sift(new Sift(Settings::inputBlur, static_cast<float>(Settings::baseBlur * k), O, S,
                                      opt.firstOctave, Settings::firstLevel, S + Settings::levelsAboveLast));
  sift->magnif = opt.magnif;
  sift->normalizeDescriptor = opt.normalize;
  return sift;
}

}  // namespace Detail
}  // namespace SiftEngine
