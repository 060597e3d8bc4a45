#ifndef TAVORIN_EXTRACTION_SIFT_H
#define TAVORIN_EXTRACTION_SIFT_H

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// The SIFT engine: Gaussian scale space, keypoint detection, orientations and
// descriptors of one single-precision grey image (samples 0 to 1). It stands
// alone; nothing here depends on the rest of the library.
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

// Threads that extraction may use for its row loops (smoothing, gradients).
// 1, the default, keeps it on the caller's thread; counts below 1 count as 1.
// Results are the same for every count.
void setExtractionThreads(int count);
int getExtractionThreads();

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
  pixel_t* temp;             // scratch: smoothing intermediate, DoG or gradients
  int tempReserved;
  bool tempIsGrad;  // temp holds the gradients of tempOctave (see gradTiles)
  int tempOctave;
  // Which tiles of the gradient cache hold their values: the windows compute
  // only what they read. All of them once gradComplete.
  std::vector<unsigned char> gradTiles;
  bool gradComplete;
  pixel_t** octaves;  // O buffers, entry o - omin holds octave o
  pixel_t* filter;    // Gaussian kernel, grown on demand
  int filterReserved; // largest half-width the kernel buffer holds
  std::vector<Keypoint> keypoints;
  int octavesRequested;  // O as given; O may be smaller for tiny images
  int bufferWidth;       // shape of the allocated octave buffers (first octave)
  int bufferHeight;
  int bufferOctaves;

  // Builds the scale space of the width x height image im (only read). The
  // driver passes sigman = 0.5, sigma0 = 1.6 * 2^(1/S), smin = -1, smax = S + 1.
  Sift(const pixel_t* im, int width, int height, float_t sigman, float_t sigma0, int O, int S,
       int omin, int smin, int smax);
  ~Sift();
  Sift(const Sift&) = delete;
  Sift& operator=(const Sift&) = delete;

  // Recomputes the whole scale space for a new image with the stored parameters.
  // Octaves that would be empty are not built: O becomes the number of octaves
  // of at least 1 x 1 samples (0 for an empty image), at most the requested count.
  // Throws std::bad_alloc when the buffers would not fit in memory or an int.
  void process(const pixel_t* im, int width, int height);
  void prepareBuffers();
  void freeBuffers();

  // Gaussian smoothing of standard deviation s (samples) of src into dst, with
  // replicated borders; temp holds at least width * height samples. dst may be src.
  void smooth(pixel_t* dst, pixel_t* temp, const pixel_t* src, int width, int height, float_t s);

  pixel_t* getLevel(int o, int s);
  const pixel_t* getLevel(int o, int s) const;
  int getOctaveWidth(int o) const;
  int getOctaveHeight(int o) const;

  // Replaces keypoints by the refined extrema of the difference of Gaussians,
  // octave by octave, then by level, row and column of the initial candidate.
  void detectKeypoints(float_t threshold, float_t edgeThreshold);
  // The record of a keypoint at input position (x, y) with scale sigma.
  Keypoint getKeypoint(float_t x, float_t y, float_t sigma) const;

  // Makes temp hold the gradient modulus and angle of octave o.
  void prepareGrad(int o);
  // Makes temp hold at least the gradients of level s of octave o on rows
  // [yFirst, yLast] and columns [xFirst, xLast] (interior samples), computing
  // only the tiles not yet there. Leaves the cache alone after prepareGrad(o),
  // so threads may then read windows at once.
  void prepareGradWindow(int o, int s, int yFirst, int yLast, int xFirst, int xLast);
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
// getExtractionThreads() threads; the blocks are disjoint, so row loops whose
// rows are independent give the same results for any thread count.
void forEachRowBlock(int rows, const std::function<void(int, int)>& body);

// Marker whose extraction from an input stream skips one "#" comment line.
struct _cmnt {};
extern _cmnt cmnt;
std::istream& operator>>(std::istream& in, _cmnt& marker);

}  // namespace Detail
}  // namespace SiftEngine

#endif
