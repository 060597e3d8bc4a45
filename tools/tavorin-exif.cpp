// EXIF orientation: the tag found in a JPEG's APP1 segment, the pixel turns
// it asks for, and a minimal segment carrying it.

#include "tavorin-exif.h"

#include <cstdint>

namespace tavorin_tool {

namespace {

// Finds the orientation in JPEG bytes, applies it to pixels and builds a segment that carries it.
// jpegOrientation walks the marker segments up to the first with the Exif signature and hands the
// rest of that segment to orientationInTiff, which reads the directory through Tiff. Malformed
// data met on the way gives 1, a value orientPixels leaves alone.
const int kOrientationTag = 0x0112;
const int kShortType = 3;

// A TIFF structure in one byte order, bounds-checked: every read outside it
// answers false.
class Tiff {
public:
  // Keeps the pointer without copying, so the bytes must outlive the object. Call readOrder()
  // first: the other reads depend on the byte order it sets.
  Tiff(const unsigned char* data, size_t size) : data_(data), size_(size) {}

  bool readOrder() {
    if (size_ < 8) return false;
    if (data_[0] == 'I' && data_[1] == 'I') little_ = true;
    else if (data_[0] == 'M' && data_[1] == 'M') little_ = false;
    else return false;
    uint32_t magic;
    return read16(2, &magic) && magic == 42;
  }
  bool read16(size_t at, uint32_t* out) const {
    // Subtracts instead of testing at + 2, which could wrap for a huge offset. With 8 bytes,
    // offset 6 passes and 7 fails.
    if (at > size_ || size_ - at < 2) return false;
    *out = little_ ? data_[at] | (data_[at + 1] << 8) : (data_[at] << 8) | data_[at + 1];
    return true;
  }
  bool read32(size_t at, uint32_t* out) const {
    uint32_t a, b;
    if (!read16(at, &a) || !read16(at + 2, &b)) return false;
    *out = little_ ? a | (b << 16) : (a << 16) | b;
    return true;
  }

private:
  const unsigned char* data_;
  size_t size_;
  bool little_ = true;
};

int orientationInTiff(const unsigned char* data, size_t size) {
  Tiff tiff(data, size);
  uint32_t directory, count;
  if (!tiff.readOrder() || !tiff.read32(4, &directory) || !tiff.read16(directory, &count))
    return 1;
  for (uint32_t i = 0; i < count; ++i) {
    // Entries are 12 bytes each after a 2-byte count: in a directory at 8, entry 1 starts at 8 + 2
    // + 12 = 22.
    const size_t entry = static_cast<size_t>(directory) + 2 + 12 * static_cast<size_t>(i);
    uint32_t tag, type, n, value;
    // A SHORT sits in the first two bytes of the 4-byte value field in either byte order, so 16
    // bits are read at offset 8.
    if (!tiff.read16(entry, &tag) || !tiff.read16(entry + 2, &type) ||
        !tiff.read32(entry + 4, &n) || !tiff.read16(entry + 8, &value))
      return 1;
    if (tag != kOrientationTag) continue;
    if (type != kShortType || n < 1 || value < 1 || value > 8) return 1;
    return static_cast<int>(value);
  }
  return 1;
}

}  // namespace

int jpegOrientation(const unsigned char* data, size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 1;
  size_t i = 2;
  while (i + 1 < size) {
    if (data[i] != 0xFF) return 1;  // not a marker where one must be
    const unsigned char marker = data[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // image data or end: no EXIF before
    if (i + 3 >= size) return 1;
    const size_t length = (static_cast<size_t>(data[i + 2]) << 8) | data[i + 3];
    // The length counts its own two bytes but not the marker, so it is at least 2 and must fit in
    // what follows the marker.
    if (length < 2 || length > size - i - 2) return 1;
    const unsigned char* payload = data + i + 4;
    const size_t payloadSize = length - 2;
    static const unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    // APP1 segments can hold other data, such as XMP; those are stepped over.
    if (marker == 0xE1 && payloadSize >= 6) {
      bool exif = true;
      for (int k = 0; k < 6; ++k) exif = exif && payload[k] == kExif[k];
      if (exif) return orientationInTiff(payload + 6, payloadSize - 6);
    }
    i += 2 + length;
  }
  return 1;
}

void orientPixels(int orientation, int channels, int& width, int& height,
                  std::vector<unsigned char>& pixels) {
  if (orientation < 2 || orientation > 8 || channels < 1 || width < 1 || height < 1) return;
  const bool swap = orientation >= 5;
  const int w = swap ? height : width, h = swap ? width : height;
  const size_t c = static_cast<size_t>(channels);
  std::vector<unsigned char> out(pixels.size());
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      // The stored pixel (x, y) that shows at (i, j) once upright.
      int x = i, y = j;
      // For orientation 6 with 3 by 2 stored pixels the result is 2 by 3, and its top left (0, 0)
      // takes stored (0, 1), the bottom left: a clockwise turn.
      switch (orientation) {
        case 2: x = width - 1 - i; y = j; break;
        case 3: x = width - 1 - i; y = height - 1 - j; break;
        case 4: x = i; y = height - 1 - j; break;
        case 5: x = j; y = i; break;
        case 6: x = j; y = height - 1 - i; break;
        case 7: x = width - 1 - j; y = height - 1 - i; break;
        case 8: x = width - 1 - j; y = i; break;
      }
      const unsigned char* from = &pixels[(static_cast<size_t>(y) * width + x) * c];
      unsigned char* to = &out[(static_cast<size_t>(j) * w + i) * c];
      for (size_t k = 0; k < c; ++k) to[k] = from[k];
    }
  }
  // A separate buffer is needed because turning in place would overwrite pixels still to be read.
  // Width and height change last, as the loop uses the stored size.
  pixels.swap(out);
  width = w;
  height = h;
}

std::string exifOrientationSegment(int orientation) {
  // "Exif\0\0", a little-endian TIFF header, one directory of one entry
  // (orientation, SHORT, 1 value) and no next directory.
  const unsigned char body[] = {'E', 'x', 'i', 'f', 0, 0,
                                'I', 'I', 42, 0, 8, 0, 0, 0,
                                1, 0,
                                0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                static_cast<unsigned char>(orientation), 0, 0, 0,
                                0, 0, 0, 0};
  // The body has 32 bytes, so the length is 34, written high byte first as 0x00 0x22.
  const size_t length = sizeof body + 2;
  std::string segment = {static_cast<char>(0xFF), static_cast<char>(0xE1),
                         static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
  segment.append(reinterpret_cast<const char*>(body), sizeof body);
  return segment;
}

}  // namespace tavorin_tool
