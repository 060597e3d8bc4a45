#ifndef TAVORIN_TOOLS_TAVORIN_EXIF_H
#define TAVORIN_TOOLS_TAVORIN_EXIF_H

// The EXIF orientation of JPEG files (the tag cameras and phones write to
// say how the stored pixels must be turned to stand upright), read and
// applied to decoded pixels, and written for making test files.

#include <cstddef>
#include <string>
#include <vector>

namespace tavorin_tool {

// The orientation (1..8) of a JPEG file's first EXIF segment: tag 0x0112 of
// its first image directory. 1 (upright as stored) for anything else: not a
// JPEG, no EXIF segment before the image data, a missing or malformed tag, a
// value outside 1..8. Reads only within the given bytes.
int jpegOrientation(const unsigned char* data, size_t size);

// Turns decoded pixels (rows from the top, `channels` bytes a pixel) upright
// for the orientation: 2 mirror left-right, 3 turn 180 degrees, 4 mirror
// top-bottom, 5 transpose, 6 turn 90 degrees clockwise, 7 transverse, 8 turn
// 90 degrees anticlockwise; 5 to 8 swap width and height. Other values
// leave the pixels as they are.
void orientPixels(int orientation, int channels, int& width, int& height,
                  std::vector<unsigned char>& pixels);

// A JPEG APP1 segment (marker included) holding an EXIF directory with the
// orientation tag alone, to be placed after a file's start-of-image marker.
std::string exifOrientationSegment(int orientation);

}  // namespace tavorin_tool

#endif
