#ifndef TAVORIN_TOOLS_TAVORIN_IMAGES_H
#define TAVORIN_TOOLS_TAVORIN_IMAGES_H

// Image files for the command-line tools: decoding PGM (plain and raw), PNG
// and JPEG into 8-bit grey, and writing colour pictures for inspection. Kept
// out of the library, which only ever sees pixel buffers.

#include <string>
#include <vector>

namespace tavorin_tool {

// An 8-bit grey image; pixel (x, y) is pixels[x + y * width].
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

// Decodes the file into grey (colour is reduced to luma, alpha dropped,
// 16-bit samples and other maximum grey values are scaled to 0..255). The
// format is told by the file's content, not its name. A JPEG's EXIF
// orientation is applied, so the image is the upright one a viewer shows.
// On failure returns false with `error` saying what was wrong (without the
// file name) and leaves `out` empty. An image whose header declares more
// than maxPixels pixels is refused before it is decoded ("image size W x H
// (M megapixels) is more than the limit of N pixels"); 2^28 is the most any
// image may have.
const long long kMaxImagePixels = 1LL << 28;
bool readGreyImage(const std::string& path, GreyImage& out, std::string& error,
                   long long maxPixels = kMaxImagePixels);
// The same for a file's bytes already in memory (a request body, say): the
// same formats, checks and limits, the declared size refused before decoding.
bool decodeGreyImage(const std::string& bytes, GreyImage& out, std::string& error,
                     long long maxPixels = kMaxImagePixels);

// The grey value of a colour pixel as the decoder reduces colour to grey (an
// RGB or RGBA PNG): (77 r + 150 g + 29 b) / 256, rounded down. Front ends
// that take colour pixels of their own convert them with it, so that a
// picture gives the same grey as its file. (A colour JPEG is read as the
// luma it stores, which this only approximates.)
inline unsigned char lumaOf(unsigned r, unsigned g, unsigned b) {
  return static_cast<unsigned char>((77 * r + 150 * g + 29 * b) >> 8);
}

// Writes grey pixels as a raw ("P5") PGM file. False with `error` on failure.
bool writePgm(const std::string& path, const GreyImage& image, std::string& error);

// Grey pixels as PNG with 1 channel or 3 equal channels, and as JPEG of the
// given quality (1..100), with an EXIF orientation tag when orientation is
// 1..8 (the pixels are stored as given); for making test inputs. False with
// `error` on failure.
bool writePng(const std::string& path, const GreyImage& image, int channels, std::string& error);
bool writeJpeg(const std::string& path, const GreyImage& image, int quality, std::string& error,
               int orientation = 0);

// A colour picture to draw on: rgb holds 3 bytes per pixel, rows from the top.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;

  // The grey image in colour, its brightness scaled by `dim` (0..1) so that
  // drawn marks stand out.
  static Picture fromGrey(const GreyImage& grey, double dim);
  // Scales every sample's brightness by factor (0..1).
  void dim(double factor);

  void setPixel(int x, int y, const unsigned char colour[3]);
  // Straight line including both end points; parts outside are clipped.
  void drawLine(double x0, double y0, double x1, double y1, const unsigned char colour[3]);
  // A closed outline through four corners (x, y pairs), two pixels wide,
  // with a 5 x 5 block on the first corner so that its sense shows.
  void drawOutline(const double corners[8], const unsigned char colour[3]);
  // A keypoint marker: a square of half-diagonal 2 * scale turned by the
  // orientation (radians), and a stroke from the centre marking it.
  void drawMarker(double x, double y, double scale, double orientation,
                  const unsigned char colour[3]);

  // PGM (grey, luma of each pixel) when the name ends in ".pgm" (any case),
  // PNG otherwise. False with `error` on failure.
  bool write(const std::string& path, std::string& error) const;
};

// Decodes the file as the picture to draw on: the colour a PNG or JPEG holds
// (grey files give three equal channels, so grey stays grey; alpha is
// dropped), upright by a JPEG's EXIF orientation like readGreyImage, so both
// agree on every position. On failure false with `error`, and `out` empty.
bool readPicture(const std::string& path, Picture& out, std::string& error,
                 long long maxPixels = kMaxImagePixels);

// The image shrunk by `factor` (0 < factor <= 1) on both axes: floor(width *
// factor) x floor(height * factor) pixels (at least 1 x 1), output pixel
// (i, j) the mean of the source area [i / factor, (i + 1) / factor) x
// [j / factor, (j + 1) / factor), partly covered pixels weighted by their
// share. A position x in the result is (x + 0.5) / factor - 0.5 in the
// source. factor 1 gives the image unchanged.
GreyImage shrink(const GreyImage& image, double factor);

}  // namespace tavorin_tool

#endif
