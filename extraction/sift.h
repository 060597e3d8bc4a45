#ifndef TAVORIN_EXTRACTION_SIFT_H
#define TAVORIN_EXTRACTION_SIFT_H

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// The SIFT engine: Gaussian scale space, keypoint detection, orientations and
// descriptors of one single-precision grey image (samples 0 to 1). It stands
// alone; nothing here depends on the rest of the library.
//
// Units. Positions and scales of keypoints (x, y, sigma) are in input-image
// pixels, with (0, 0) the centre of the first pixel; grid positions (ix, iy)
// in samples of the keypoint's octave, whose period is 2^o input pixels;
// orientations in radians in [0, 2pi), measured from the +x (column) axis
// towards +y (row). Blur (sigman, sigma0, smoothing) is a standard deviation.
//
// Ownership. An engine owns its buffers and keypoints; images handed in are
// only read during the call. The PGM reader's arrays are the caller's.
//
// Failure. The engine reports nothing itself: memory it cannot have is
// std::bad_alloc (the engine then holds no image), argument checks of its own
// calls are debug assertions, and the PGM streams throw Exception.
//
// Threads. One engine is used by one thread at a time; engines share nothing
// but the process-wide defaults below (atomic), so engines on different
// threads run at once. The free functions are reentrant.
namespace SiftEngine {

typedef float pixel_t;  // image samples
typedef float float_t;  // working precision

// Error raised by the PGM streams and the extraction driver; the driver catches
// it and prints msg.
struct Exception {
  explicit Exception(const std::string& message) : msg(message) {}
  std::string msg;
};

// An image read from a PGM stream. data holds width * height samples row by row,
// allocated with new[] by the function that fills the record; its user releases
// it with delete[].
struct PgmBuffer {
  int width;
  int height;
  pixel_t* data;
};

// Reads one "P2" or "P5" PGM image of at most 8 bits into buffer. Throws
// Exception on a malformed stream; buffer is then left unchanged.
std::istream& extractPgm(std::istream& in, PgmBuffer& buffer);
// Writes im as a raw "P5" PGM, samples clamped to [0, 1] and scaled to 0-255.
std::ostream& insertPgm(std::ostream& out, const pixel_t* im, int width, int height);
// Copies width * height samples of data into a new array that buffer then owns;
// returns that array.
pixel_t* createPgmBufferFromArray(int width, int height, float* data, PgmBuffer& buffer);

// exp(-x) for 0 <= x <= 25, computed in double and rounded to single precision.
// Arguments above 25 (only reachable with tiny scales from outside keypoints)
// give exp(-25) rounded to single precision.
float_t fast_expn(float_t x);

// The arithmetic of new engines, process-wide (an extractor's own setting
// overrides it; each engine also has its own, see Sift::setExactArithmetic).
// false, the default, is the fast path: single-precision arctangent and
// window exp, fused multiply-adds where the processor has them, sums in
// several partial histograms. Its results lie within the tolerance the
// tests hold it to (scale-space levels within 1e-5 of the exact path's,
// keypoints at the same place and scale to 0.01 pixels and 0.1 %,
// orientations to 0.01 rad, descriptor bytes at most 2 apart, for all but a
// few in a thousand), and may differ in those bounds between instruction sets;
// on one processor they are the same for every thread count. true is the
// exact path, whose results are the same bits on every processor, thread
// count and build. Thread-safe; engines made earlier keep their choice.
void setExactArithmetic(bool exact);
bool getExactArithmetic();

// The process-wide default of the threads an extraction may use for its row
// loops and keypoints, for engines without a thread pool of their own (an
// extractor's own setting overrides it). 1, the default, keeps the work on
// the caller's thread; counts below 1 count as 1. Results are the same for
// every count. Thread-safe.
void setExtractionThreads(int count);
int getExtractionThreads();

// The process-wide default of the engine buffers (bytes) kept between
// extractions by each thread for engines without a buffer pool of their own
// (an extractor's own setting overrides it): the next image of the same size
// then writes into memory that is already mapped. 0 keeps nothing; negative
// counts count as 0. Thread-safe.
void setSpareBufferBytes(int64_t bytes);
int64_t getSpareBufferBytes();

namespace Detail {
struct Kernels;
class ThreadPool;
class BufferPool;
}  // namespace Detail

// One engine works on one image at a time and is used by one thread at a
// time; engines on different threads share nothing (their buffers come from
// their own pools, see buffers and threads). The engine owns its buffers and
// its keypoints; it is never copied.
class Sift {
public:
  // One keypoint; o, ix, iy, is locate it on the octave grid, x, y and sigma
  // are in input-image pixels, s is the fractional level index.
  struct Keypoint {
    int o;
    int ix;
    int iy;
    int is;
    float_t x;
    float_t y;
    float_t s;
    float_t sigma;
  };

  float_t sigman;  // blur already in the input, input pixels
  float_t sigma0;  // blur of level 0, in the octave's sampling period
  int O;           // octaves actually held (see process)
  int S;           // levels per octave
  int omin;        // first octave; negative upsamples the input
  int smin;        // first level held in each octave
  int smax;        // last level held in each octave
  int width;
  int height;
  float_t magnif;            // descriptor window magnification
  bool normalizeDescriptor;  // normalise (and clip at 0.2) descriptors
  // Scratch: the base level before its blur, then the gradient cache of
  // octave tempOctave: the modulus and angle planes of its level tempLevel
  // (from sample 0, the angles w h further), or after prepareGrad those of
  // every level smin + 1 to smax - 2 (level s from sample 2 (s - smin - 1) w h
  // on). With walking, null: see gradientLevel.
  pixel_t* temp;
  int64_t tempReserved;  // samples in temp
  bool tempIsGrad;       // the cache holds gradients of tempOctave (see gradTiles)
  int tempOctave;
  // Which tiles of the gradient cache's level hold their values: the windows
  // compute only what they read. All of them once gradComplete.
  std::vector<unsigned char> gradTiles;
  bool gradComplete;
  bool gradAllLevels;  // the cache holds every level of tempOctave (prepareGrad)
  pixel_t** octaves;  // O buffers, entry o - omin holds octave o
  pixel_t* filter;    // Gaussian kernel, grown on demand
  int filterReserved; // largest half-width the kernel buffer holds
  std::vector<Keypoint> keypoints;
  int octavesRequested;  // O as given; O may be smaller for tiny images
  int bufferWidth;       // shape of the allocated octave buffers (first octave)
  int bufferHeight;
  int bufferOctaves;
  // Which implementation of each hot component runs: the fast path's or the
  // exact path's as setExactArithmetic chose (from getExactArithmetic() when
  // the engine was made), or one a test chooses.
  const Detail::Kernels* kernels;
  // The pool whose threads run the row loops and from which buffers come and
  // to which they go back when the engine is done with them; null: the
  // calling thread's own (getExtractionThreads() threads, spare buffers up to
  // getSpareBufferBytes()). A given pool must outlive the engine.
  Detail::ThreadPool* threads;
  Detail::BufferPool* buffers;
  // Octaves one at a time and levels a few at a time (see walkOctave), in
  // one buffer of a few planes that every octave reuses.
  bool walking;
  int tempLevel;  // the level whose gradients the cache holds (unless gradAllLevels)

  // Builds the scale space of the width x height image im (only read). The
  // driver passes sigman = 0.5, sigma0 = 1.6 * 2^(1/S), smin = -1, smax = S + 1.
  Sift(const pixel_t* im, int width, int height, float_t sigman, float_t sigma0, int O, int S,
       int omin, int smin, int smax);
  // An engine with the parameters only: no image, no buffers; the caller
  // chooses kernels, pools and walking, then calls process or beginOctaves.
  Sift(float_t sigman, float_t sigma0, int O, int S, int omin, int smin, int smax);
  ~Sift();
  Sift(const Sift&) = delete;
  Sift& operator=(const Sift&) = delete;

  // The exact path (true) or the fast path (false) for what the engine
  // computes from now on (see SiftEngine::setExactArithmetic); a new engine
  // takes the process-wide choice. Set it before process or beginOctaves:
  // a scale space built on one path and described on the other lies within
  // the fast path's tolerance, not on the exact path.
  void setExactArithmetic(bool exact);
  bool exactArithmetic() const;

  // Recomputes the whole scale space for a new image with the stored parameters.
  // Octaves that would be empty are not built: O becomes the number of octaves
  // of at least 1 x 1 samples (0 for an empty image), at most the requested count.
  // Throws std::bad_alloc when the buffers cannot be had (or would not fit the
  // address space); the engine then holds no image.
  void process(const pixel_t* im, int width, int height);
  void prepareBuffers();
  // Gives every buffer back (to the pool, or frees it), leaving null pointers;
  // the keypoints stay.
  void freeBuffers();

  // The stages of process: beginOctaves stores the image size, chooses O,
  // sizes the buffers and makes level smin of octave omin (im is only read
  // during the call); buildOctave(o) makes levels smin + 1 to smax of octave
  // o from its level smin; startNextOctave(o) makes level smin of octave
  // o + 1 from octave o.
  void beginOctaves(const pixel_t* im, int width, int height);
  void buildOctave(int o);
  void startNextOctave(int o);
  // With walking, after beginOctaves, the whole of octave o a few levels at
  // a time, octaves in increasing order: each level is made when the first
  // scan needs it and its plane reused once no scan, descriptor or later
  // octave needs it, so at most five levels' worth of planes are held (six
  // when level smin + S falls below smax - 2). Calls built(s) as soon as
  // level s exists (every level, in increasing order); detects each scan
  // level s in turn (keypoints appended as detectOctave would) and calls
  // detected(first, end) with the range of keypoints it added, while level
  // s's gradients can be had; ends with level smin of octave o + 1 made. The
  // keypoints and their order are those of detectOctave.
  void walkOctave(int o, float_t threshold, float_t edgeThreshold, const std::function<void(int)>& built,
                  const std::function<void(size_t, size_t)>& detected);

  // Gaussian smoothing of standard deviation s (samples) of src into dst, with
  // replicated borders; temp holds at least width * height samples. dst may be src.
  void smooth(pixel_t* dst, pixel_t* temp, const pixel_t* src, int width, int height, float_t s);

  pixel_t* getLevel(int o, int s);
  const pixel_t* getLevel(int o, int s) const;
  int getOctaveWidth(int o) const;
  int getOctaveHeight(int o) const;

  // Replaces keypoints by the refined extrema of the difference of Gaussians,
  // octave by octave, then by level, row and column of the initial candidate.
  // Reads the levels only (the gradient cache stays as it was).
  void detectKeypoints(float_t threshold, float_t edgeThreshold);
  // Appends the refined extrema of octave o, in that order.
  void detectOctave(int o, float_t threshold, float_t edgeThreshold);
  // The same for the scan levels sFirst to sLast of octave o only (which
  // read the levels sFirst - 1 to sLast + 2).
  void detectLevels(int o, int sFirst, int sLast, float_t threshold, float_t edgeThreshold);
  // The record of a keypoint at input position (x, y) with scale sigma.
  Keypoint getKeypoint(float_t x, float_t y, float_t sigma) const;

  // Makes the cache hold the gradient modulus and angle of every level of
  // octave o (not with walking; the scratch grows to hold them).
  void prepareGrad(int o);
  // Makes the cache hold the gradients of the whole level s of octave o.
  void prepareGradLevel(int o, int s);
  // Makes the cache hold at least the gradients of level s of octave o on rows
  // [yFirst, yLast] and columns [xFirst, xLast] (interior samples), computing
  // only the tiles not yet there. Leaves the cache alone once the level is
  // complete, so threads may then read windows at once.
  void prepareGradWindow(int o, int s, int yFirst, int yLast, int xFirst, int xLast);
  // Where the cache keeps the gradients of level s of octave o: a plane of
  // moduli and one of angles, sample (x, y) at y w + x of each.
  pixel_t* gradientLevel(int o, int s);
  pixel_t* gradientAngles(int o, int s);
  // Writes up to four orientations (radians, [0, 2pi)) to angles[0..3] and
  // returns their number; 0 with a "!" line on standard error for an unusable
  // keypoint.
  int computeKeypointOrientations(float_t* angles, Keypoint keypoint);
  // Writes 128 descriptor values for orientation angle (radians) to descr;
  // leaves descr untouched for an unusable keypoint.
  void computeKeypointDescriptor(float_t* descr, Keypoint keypoint, float_t angle);

  // True when the keypoint's octave exists, its grid position lies inside the
  // octave, its level has gradients and its position and scale are finite
  // (scale positive). Detected keypoints always are.
  bool isUsable(const Keypoint& keypoint) const;

  // The pools in effect: the engine's own, else the calling thread's (null
  // when there is none: one thread; buffers freed instead of kept).
  Detail::ThreadPool* threadPool() const;
  Detail::BufferPool* bufferPool() const;

private:
  pixel_t* scratch(int o);  // the smoothing intermediate while octave o is built

  // The planes of walking: slots of the current octave's plane size from
  // region on, each holding a level, the smoothing intermediate or a
  // gradient plane.
  struct Walk {
    pixel_t* buffer = nullptr;
    int slots = 0;
    long region = 0;
    std::vector<int> levelSlot;  // per level s - smin of the current octave, or -1
    std::vector<char> used;      // per slot
    int tempSlot = -1;
    int gradSlot[2] = {-1, -1};  // moduli and angles of level tempLevel
  };
  Walk walk_;
  int walkSlots() const;
  void walkStart(int o, long region);
  int takeSlot();
  void releaseSlot(int& slot);
  pixel_t* slotPlane(int o, int slot);
  void walkBuildLevel(int o, int s);
};

namespace Detail {

extern const int expnTableSize;
extern const float_t expnTableMax;
extern float_t expnTable[];

// Fills expnTable when the library is loaded; nothing reads the table.
struct buildExpnTable {
  buildExpnTable();
};
extern buildExpnTable _buildExpnTable;

// Divides every element of [begin, end) by its L2 norm plus 2^-23.
void normalize_histogram(float_t* begin, float_t* end);

// Doubles every row of the width x height image src (odd samples are the means
// of their neighbours, the last sample repeats) and writes the result
// transposed: dst becomes height samples wide and 2 * width rows high.
void copyAndUpsampleRows(pixel_t* dst, const pixel_t* src, int width, int height);
// dst(x, y) = src(d * x, d * y) for the (width / d) x (height / d) samples.
void copyAndDownsample(pixel_t* dst, const pixel_t* src, int width, int height, int d);
void copy(pixel_t* dst, const pixel_t* src, int width, int height);

// Convolves each of the height rows of src (width samples) with the 2W + 1 taps
// of filter, replicating the end samples, and writes the rows transposed into
// dst (width rows of height samples).
void econvolve(pixel_t* dst, const pixel_t* src, int width, int height, const pixel_t* filter, int W);
// Runs body(first, end) over blocks covering rows [0, rows), on up to
// getExtractionThreads() threads of the calling thread's pool; the blocks are
// disjoint, so row loops whose rows are independent give the same results for
// any thread count. An exception of a block is rethrown on the caller's thread
// once every block has ended (the first one, in block order).
void forEachRowBlock(int rows, const std::function<void(int, int)>& body);

// Marker whose extraction from an input stream skips one "#" comment line.
struct _cmnt {};
extern _cmnt cmnt;
std::istream& operator>>(std::istream& in, _cmnt& marker);

}  // namespace Detail
}  // namespace SiftEngine

#endif
