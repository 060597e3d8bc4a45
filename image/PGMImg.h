#ifndef TAVORIN_IMAGE_PGMIMG_H
#define TAVORIN_IMAGE_PGMIMG_H

#include <string>
#include <vector>

#include "records/keypoint.h"
#include "records/keypointpair.h"

// An 8-bit grey image read from and written to plain ("P2") PGM files, with
// drawing and geometric operations for inspection.
//
// Pixel (x, y) has the linear index x + y * width. Every pixel read and write
// of this class checks only that the linear index lies in [0, width * height):
// a read outside gives 0, a write outside is skipped, and an x outside
// [0, width) with a valid index reaches a pixel of a neighbouring row.
//
// The image owns its malloc'ed pixel array (null when it holds no pixels), so
// it cannot be copied. No image holds more than maxPixels pixels: files and
// operations that would exceed it are refused.
class PGMImg {
public:
  static constexpr int maxPixels = 1 << 28;

  int width;
  int height;
  int maxVal;              // from the file's header, written back unchanged
  unsigned char* pixels;   // width * height values, row by row from the top
  std::string fileName;    // the path given to the last fromFile

  // An empty image: 0 x 0, maxVal 0, no pixels, no file name.
  PGMImg();
  // The match picture: top above bottom, both from column 0, each pair's
  // key2 marked in top and key1 in bottom (both source images are drawn on),
  // and a grey (127) line joining the two markers of every pair. Stays empty
  // if either source holds no pixels or the picture would exceed maxPixels.
  // pairs may be null; nothing is owned.
  PGMImg(PGMImg* top, PGMImg* bottom, std::vector<keypointPair*>* pairs);
  ~PGMImg();
  PGMImg(const PGMImg&) = delete;
  PGMImg& operator=(const PGMImg&) = delete;

  // Reads a plain PGM file: "P2", comment lines only before the width, width,
  // height, maximum grey value (1..255), then width * height integers, each
  // kept as its low 8 bits (not rescaled). A file that cannot be opened or is
  // not such a file leaves the image empty (0 x 0) and prints one line on
  // standard output naming the file and the fault (except for a maximum above
  // 255, whose message has always been "Unable to process non 8-bit PGM
  // file"). A file too short for its header's size is refused before any
  // allocation. fileName is set to path either way. Returns whether the image
  // was read.
  bool fromFile(std::string path);
  // Writes the image as plain PGM, every pixel followed by one space and every
  // row by a line end. Prints nothing; returns false if the file could not be
  // written.
  bool toFile(std::string path);

  int getWidth();
  int getHeight();
  // The grey value, or 0 outside (by linear index).
  int getPixel(int x, int y);
  // Skipped outside (by linear index).
  void setPixel(int x, int y, unsigned char value);

  // A straight line including both end points, the same whichever end comes
  // first: stepped one pixel at a time along the longer axis from its smaller
  // end, the other coordinate advanced by the slope from its value + 0.5 and
  // truncated toward zero.
  void drawLine(int x0, int y0, int x1, int y1, unsigned char value);

  // The geometric operations replace pixels and size together and never touch
  // maxVal or fileName; one that is refused leaves the image unchanged.

  // Keeps the rectangle [x0, x1] x [y0, y1]; parts beyond the image take fill.
  // Refused when x1 < x0, y1 < y0 or the result exceeds maxPixels.
  void cropImage(int x0, int y0, int x1, int y1, unsigned char fill);
  // Shrinks by f = 2^trunc(levels) (1 when levels < 1): each new pixel is the
  // truncated mean of an f x f block; columns and rows beyond the last whole
  // block are dropped. The byte argument has no effect.
  void halfSize(double levels, unsigned char unused);
  // Grows by f as for halfSize, each pixel becoming an f x f block. Refused
  // when the result exceeds maxPixels. The byte argument has no effect.
  void doubleSize(double levels, unsigned char unused);
  // Grows by |dx| columns and |dy| rows of fill; a positive shift moves the
  // picture right or down, a negative one leaves it at the origin with the
  // band on the right or at the bottom. Refused when the result exceeds
  // maxPixels.
  void translate(int dx, int dy, unsigned char fill);
  // Turns the picture about (width / 2, height / 2) clockwise on screen (rows
  // growing downward) by angle radians, bilinearly interpolated; the size
  // stays and pixels whose source lies outside take fill. A non-finite angle
  // is refused.
  void rotate(double angle, unsigned char fill);

  // Draws the keypoint's marker in black: a square whose half-diagonal is
  // twice its image scale, turned by its image orientation, and a line from
  // its centre to the middle of one side. Keypoints with non-finite or huge
  // (beyond 2^30) marker coordinates are skipped.
  void drawKeypoint(keypoint* k);
  // Draws each keypoint's marker in order.
  void drawKeypoints(std::vector<keypoint*> keypoints);
};

#endif
