#include "tavorin-images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

// The decoders and encoders are compiled in stb-impl.cpp, with only the
// formats the tools accept built in. PGM is read by the code below so that
// plain and raw files scale their grey values the same way.
#include "tavorin-exif.h"
#include "stb-config.h"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace tavorin_tool {

namespace {

// Larger images would not be worth extracting and could exhaust memory.
const long long kMaxPixels = 1LL << 28;

// Larger files are refused rather than read: a device or a pipe may not end.
const size_t kMaxFileBytes = static_cast<size_t>(1) << 30;

// Only regular files are read (a symbolic link to one is followed): a FIFO
// or a device may never end or never start, so it is refused at once, before
// any read can block.
bool readWholeFile(const std::string& path, std::string& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = std::string("cannot read: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file (a pipe, socket or device)";
    ::close(fd);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    error = "file is larger than 1 GiB";
    return false;
  }
  bytes.clear();
  bytes.reserve(static_cast<size_t>(st.st_size));
  char chunk[1 << 16];
  bool failed = false, tooLarge = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      tooLarge = true;
      break;
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (tooLarge) {
    bytes.clear();
    error = "file is larger than 1 GiB";
    return false;
  }
  if (failed) {
    error = "read error";
    return false;
  }
  return true;
}

// Reads the PGM header tokens with '#' comments allowed between them, as the
// format permits; `pos` ends on the single white-space byte after maxval.
class PnmHeaderReader {
public:
  PnmHeaderReader(const std::string& bytes, size_t pos) : bytes_(bytes), pos_(pos) {}

  bool readNumber(long long& value) {
    skipSpaceAndComments();
    if (pos_ >= bytes_.size() || !std::isdigit(static_cast<unsigned char>(bytes_[pos_])))
      return false;
    value = 0;
    while (pos_ < bytes_.size() && std::isdigit(static_cast<unsigned char>(bytes_[pos_]))) {
      value = value * 10 + (bytes_[pos_] - '0');
      if (value > (1LL << 40)) return false;
      ++pos_;
    }
    return true;
  }
  size_t position() const { return pos_; }

private:
  void skipSpaceAndComments() {
    while (pos_ < bytes_.size()) {
      unsigned char c = static_cast<unsigned char>(bytes_[pos_]);
      if (c == '#') {
        while (pos_ < bytes_.size() && bytes_[pos_] != '\n') ++pos_;
      } else if (std::isspace(c)) {
        ++pos_;
      } else {
        break;
      }
    }
  }
  const std::string& bytes_;
  size_t pos_;
};

std::string overLimit(long long width, long long height, long long limit) {
  char text[160];
  std::snprintf(text, sizeof text, "image size %lld x %lld (%.1f megapixels) is more than the limit of %lld pixels",
                width, height, static_cast<double>(width) * height / 1e6, limit);
  return text;
}

unsigned char scaleToByte(long long value, long long maxVal) {
  if (maxVal == 255) return static_cast<unsigned char>(value);
  return static_cast<unsigned char>((value * 255 + maxVal / 2) / maxVal);
}

bool decodePgm(const std::string& bytes, GreyImage& out, std::string& error, long long limit) {
  bool plain = bytes[1] == '2';
  PnmHeaderReader header(bytes, 2);
  long long width = 0, height = 0, maxVal = 0;
  if (!header.readNumber(width) || !header.readNumber(height) || !header.readNumber(maxVal)) {
    error = "PGM header is incomplete or malformed";
    return false;
  }
  if (width <= 0 || height <= 0) {
    error = "PGM image has no pixels (" + std::to_string(width) + " x " +
            std::to_string(height) + ")";
    return false;
  }
  // Each side is bounded first so that the product cannot overflow.
  if (width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels) {
    error = "PGM image is too large (" + std::to_string(width) + " x " +
            std::to_string(height) + ")";
    return false;
  }
  if (width * height > limit) {
    error = overLimit(width, height, limit);
    return false;
  }
  if (maxVal < 1 || maxVal > 65535) {
    error = "PGM maximum grey value " + std::to_string(maxVal) + " is outside 1..65535";
    return false;
  }
  size_t count = static_cast<size_t>(width * height);
  std::vector<unsigned char> pixels(count);
  size_t pos = header.position();
  if (plain) {
    PnmHeaderReader samples(bytes, pos);
    for (size_t i = 0; i < count; ++i) {
      long long value = 0;
      if (!samples.readNumber(value)) {
        error = "PGM pixel data ends or is not a number at pixel " + std::to_string(i) +
                " of " + std::to_string(count);
        return false;
      }
      if (value > maxVal) {
        error = "PGM pixel " + std::to_string(i) + " is " + std::to_string(value) +
                ", above the maximum " + std::to_string(maxVal);
        return false;
      }
      pixels[i] = scaleToByte(value, maxVal);
    }
  } else {
    // Exactly one white-space byte separates the header from the samples.
    if (pos >= bytes.size() || !std::isspace(static_cast<unsigned char>(bytes[pos]))) {
      error = "PGM header is not followed by pixel data";
      return false;
    }
    ++pos;
    size_t bytesPerSample = maxVal > 255 ? 2 : 1;
    if (bytes.size() - pos < count * bytesPerSample) {
      error = "PGM pixel data is truncated (" + std::to_string(bytes.size() - pos) + " of " +
              std::to_string(count * bytesPerSample) + " bytes)";
      return false;
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    for (size_t i = 0; i < count; ++i) {
      long long value = bytesPerSample == 2 ? (data[2 * i] << 8) | data[2 * i + 1] : data[i];
      if (value > maxVal) {
        error = "PGM pixel " + std::to_string(i) + " is " + std::to_string(value) +
                ", above the maximum " + std::to_string(maxVal);
        return false;
      }
      pixels[i] = scaleToByte(value, maxVal);
    }
  }
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.pixels.swap(pixels);
  return true;
}

bool endsWithPgm(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".pgm";
}

// Written to a new file beside the target and renamed over it when
// complete: a symbolic link at the target is replaced, never followed, and a
// failed write leaves what was there.
bool writeBytes(const std::string& path, const std::string& bytes, std::string& error) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = std::string("cannot open for writing: ") + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    error = "write error";
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = std::string("cannot replace the file: ") + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void appendToString(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

// stb_image 2.27 (the Debian package) writes past its Huffman arrays when a
// JPEG table declares more than 256 codes. Such a file is corrupt anyway, so
// its tables are checked here, the way the decoder will walk them, before the
// decoder sees it: every marker segment by its length, entropy-coded data up
// to the next marker, fill bytes (0xFF) before any marker, the start-of-image
// marker included, as the decoder accepts them.
bool jpegHuffmanTablesFit(const std::string& bytes) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i + 1 < n) {
    if (b[i] != 0xFF) {  // entropy-coded data
      ++i;
      continue;
    }
    const unsigned char m = b[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // stuffing, TEM, RSTn, SOI
      i += 2;
      continue;
    }
    if (m == 0xD9) return true;   // end of image
    if (i + 3 >= n) return true;  // truncated: the decoder refuses it
    const size_t length = (static_cast<size_t>(b[i + 2]) << 8) | b[i + 3];
    if (m == 0xC4) {
      long long left = static_cast<long long>(length) - 2;
      size_t p = i + 4;
      while (left > 0) {
        long long codes = 0;
        for (size_t k = 1; k <= 16; ++k) codes += p + k < n ? b[p + k] : 0;
        if (codes > 256) return false;
        p += 17 + static_cast<size_t>(codes);
        left -= 17 + codes;
      }
    }
    i += 2 + length;
  }
  return true;
}

// stb_image 2.27 grows its buffer to a PNG data chunk's declared length
// before it reads the chunk, so a few bytes declaring a 2 GB chunk make it
// ask for 2 GB. A chunk longer than the rest of the file is corrupt anyway:
// the chunk lengths are checked before the decoder sees the file.
bool pngChunksFit(const std::string& bytes) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t pos = 8;  // after the signature
  while (pos + 8 <= n) {
    const size_t length = (static_cast<size_t>(b[pos]) << 24) | (static_cast<size_t>(b[pos + 1]) << 16) |
                          (static_cast<size_t>(b[pos + 2]) << 8) | b[pos + 3];
    if (length > n - pos - 8) return false;  // its data (and checksum) cannot follow
    if (std::memcmp(b + pos + 4, "IEND", 4) == 0) return true;
    pos += 12 + length;
  }
  return true;  // truncated: the decoder refuses it
}

}  // namespace

namespace {

// Decodes a PNG or JPEG file's bytes into `channels` bytes a pixel (1 grey,
// 3 RGB), turned upright by a JPEG's EXIF orientation.
bool decodeStb(const std::string& bytes, int channels, int& width, int& height,
               std::vector<unsigned char>& pixels, std::string& error, long long limit) {
  if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      !jpegHuffmanTablesFit(bytes)) {
    error = "not a PGM, PNG or JPEG image that can be decoded (corrupt JPEG: a Huffman table "
            "declares more than 256 codes)";
    return false;
  }
  if (bytes.size() >= 8 && static_cast<unsigned char>(bytes[0]) == 0x89 && bytes[1] == 'P' &&
      !pngChunksFit(bytes)) {
    error = "not a PGM, PNG or JPEG image that can be decoded (corrupt PNG: a chunk is longer "
            "than the file)";
    return false;
  }
  int stored = 0;
  // The header's size first: a few corrupt bytes can declare an image that
  // would take minutes and gigabytes to decode, only to be refused after.
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &width, &height, &stored) &&
      static_cast<long long>(width) * height > kMaxPixels) {
    error = "image size " + std::to_string(width) + " x " + std::to_string(height) +
            " is not usable";
    return false;
  }
  if (static_cast<long long>(width) * height > limit) {
    error = overLimit(width, height, limit);
    return false;
  }
  unsigned char* data = stbi_load_from_memory(
      reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
      &height, &stored, channels);
  if (data == nullptr) {
    const char* reason = stbi_failure_reason();
    error = std::string("not a PGM, PNG or JPEG image that can be decoded (") +
            (reason ? reason : "unknown reason") + ")";
    return false;
  }
  if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > kMaxPixels) {
    stbi_image_free(data);
    error = "image size " + std::to_string(width) + " x " + std::to_string(height) +
            " is not usable";
    return false;
  }
  pixels.assign(data, data + static_cast<size_t>(width) * height * channels);
  stbi_image_free(data);
  orientPixels(jpegOrientation(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
               channels, width, height, pixels);
  return true;
}

bool isPgm(const std::string& bytes) {
  return bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '2' || bytes[1] == '5');
}

}  // namespace

bool readGreyImage(const std::string& path, GreyImage& out, std::string& error, long long maxPixels) {
  out = GreyImage();
  std::string bytes;
  if (!readWholeFile(path, bytes, error)) return false;
  return decodeGreyImage(bytes, out, error, maxPixels);
}

bool decodeGreyImage(const std::string& bytes, GreyImage& out, std::string& error, long long maxPixels) {
  out = GreyImage();
  if (bytes.size() > kMaxFileBytes) {
    error = "image data is larger than 1 GiB";
    return false;
  }
  if (isPgm(bytes)) return decodePgm(bytes, out, error, maxPixels);
  GreyImage image;
  if (!decodeStb(bytes, 1, image.width, image.height, image.pixels, error, maxPixels)) return false;
  out = std::move(image);
  return true;
}

bool readPicture(const std::string& path, Picture& out, std::string& error, long long maxPixels) {
  out = Picture();
  std::string bytes;
  if (!readWholeFile(path, bytes, error)) return false;
  if (isPgm(bytes)) {
    GreyImage grey;
    if (!decodePgm(bytes, grey, error, maxPixels)) return false;
    out = Picture::fromGrey(grey, 1.0);
    return true;
  }
  Picture picture;
  if (!decodeStb(bytes, 3, picture.width, picture.height, picture.rgb, error, maxPixels)) return false;
  out = std::move(picture);
  return true;
}

namespace {

// Source pixels [first, last) of each output pixel along one axis, with
// the weights of the end pixels (partly covered ones).
struct Span {
  int first, last;
  double firstWeight, lastWeight;
};

std::vector<Span> spans(int source, int size, double factor) {
  std::vector<Span> out(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) {
    const double a = i / factor, b = std::min(static_cast<double>(source), (i + 1) / factor);
    Span& s = out[static_cast<size_t>(i)];
    s.first = static_cast<int>(std::floor(a));
    s.last = std::min(source, static_cast<int>(std::ceil(b)));
    if (s.last <= s.first) s.last = s.first + 1;
    s.firstWeight = std::min(b, s.first + 1.0) - a;
    s.lastWeight = s.last - 1 == s.first ? s.firstWeight : b - (s.last - 1);
  }
  return out;
}

}  // namespace

GreyImage shrink(const GreyImage& image, double factor) {
  if (!(factor > 0.0) || factor >= 1.0 || image.width <= 0 || image.height <= 0) return image;
  GreyImage out;
  out.width = std::max(1, static_cast<int>(std::floor(image.width * factor)));
  out.height = std::max(1, static_cast<int>(std::floor(image.height * factor)));
  const std::vector<Span> cols = spans(image.width, out.width, factor);
  const std::vector<Span> rows = spans(image.height, out.height, factor);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height);
  std::vector<double> row(static_cast<size_t>(out.width));
  for (int j = 0; j < out.height; ++j) {
    const Span& r = rows[static_cast<size_t>(j)];
    std::fill(row.begin(), row.end(), 0.0);
    double rowWeights = 0.0;
    for (int y = r.first; y < r.last; ++y) {
      const double wy = y == r.first ? r.firstWeight : y == r.last - 1 ? r.lastWeight : 1.0;
      rowWeights += wy;
      const unsigned char* src = image.pixels.data() + static_cast<size_t>(y) * image.width;
      for (int i = 0; i < out.width; ++i) {
        const Span& c = cols[static_cast<size_t>(i)];
        double sum = 0.0;
        for (int x = c.first; x < c.last; ++x)
          sum += src[x] * (x == c.first ? c.firstWeight : x == c.last - 1 ? c.lastWeight : 1.0);
        row[static_cast<size_t>(i)] += wy * sum;
      }
    }
    for (int i = 0; i < out.width; ++i) {
      const Span& c = cols[static_cast<size_t>(i)];
      double colWeights = 0.0;
      for (int x = c.first; x < c.last; ++x)
        colWeights += x == c.first ? c.firstWeight : x == c.last - 1 ? c.lastWeight : 1.0;
      const double v = row[static_cast<size_t>(i)] / (rowWeights * colWeights);
      out.pixels[static_cast<size_t>(j) * out.width + i] =
          static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::round(v))));
    }
  }
  return out;
}

bool writePgm(const std::string& path, const GreyImage& image, std::string& error) {
  std::string bytes = "P5\n" + std::to_string(image.width) + " " +
                      std::to_string(image.height) + "\n255\n";
  bytes.append(image.pixels.begin(), image.pixels.end());
  return writeBytes(path, bytes, error);
}

bool writePng(const std::string& path, const GreyImage& image, int channels,
              std::string& error) {
  if (channels != 1 && channels != 3) {
    error = "PNG channels must be 1 or 3";
    return false;
  }
  std::vector<unsigned char> samples;
  samples.reserve(image.pixels.size() * channels);
  for (unsigned char v : image.pixels)
    for (int c = 0; c < channels; ++c) samples.push_back(v);
  std::string bytes;
  if (!stbi_write_png_to_func(appendToString, &bytes, image.width, image.height, channels,
                              samples.data(), image.width * channels)) {
    error = "PNG encoding failed";
    return false;
  }
  return writeBytes(path, bytes, error);
}

bool writeJpeg(const std::string& path, const GreyImage& image, int quality,
               std::string& error, int orientation) {
  std::string bytes;
  if (!stbi_write_jpg_to_func(appendToString, &bytes, image.width, image.height, 1,
                              image.pixels.data(), quality)) {
    error = "JPEG encoding failed";
    return false;
  }
  if (orientation >= 1 && orientation <= 8 && bytes.size() >= 2)
    bytes.insert(2, exifOrientationSegment(orientation));
  return writeBytes(path, bytes, error);
}

Picture Picture::fromGrey(const GreyImage& grey, double dim) {
  Picture picture;
  picture.width = grey.width;
  picture.height = grey.height;
  picture.rgb.resize(grey.pixels.size() * 3);
  for (size_t i = 0; i < grey.pixels.size(); ++i) {
    unsigned char v = static_cast<unsigned char>(grey.pixels[i] * dim + 0.5);
    picture.rgb[3 * i] = picture.rgb[3 * i + 1] = picture.rgb[3 * i + 2] = v;
  }
  return picture;
}

void Picture::dim(double factor) {
  for (unsigned char& v : rgb) v = static_cast<unsigned char>(v * factor + 0.5);
}

void Picture::setPixel(int x, int y, const unsigned char colour[3]) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  unsigned char* p = &rgb[3 * (static_cast<size_t>(y) * width + x)];
  p[0] = colour[0];
  p[1] = colour[1];
  p[2] = colour[2];
}

void Picture::drawLine(double x0, double y0, double x1, double y1,
                       const unsigned char colour[3]) {
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
    return;
  // Clip to the picture (with a pixel of margin) first, so that a line from
  // far away costs no more than one across the picture (Liang-Barsky).
  double dx = x1 - x0, dy = y1 - y0;
  double t0 = 0, t1 = 1;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x0 + 1, width - x0, y0 + 1, height - y0};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return;
      continue;
    }
    double t = q[i] / p[i];
    if (p[i] < 0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
    if (t0 > t1) return;
  }
  double cx0 = x0 + t0 * dx, cy0 = y0 + t0 * dy;
  double cdx = (t1 - t0) * dx, cdy = (t1 - t0) * dy;
  double steps = std::max(1.0, std::ceil(std::max(std::fabs(cdx), std::fabs(cdy))));
  for (int i = 0; i <= static_cast<int>(steps); ++i) {
    double t = i / steps;
    double px = std::floor(cx0 + t * cdx + 0.5), py = std::floor(cy0 + t * cdy + 0.5);
    if (px < 0 || py < 0 || px >= width || py >= height) continue;
    setPixel(static_cast<int>(px), static_cast<int>(py), colour);
  }
}

void Picture::drawOutline(const double corners[8], const unsigned char colour[3]) {
  for (int c = 0; c < 4; ++c) {
    const int d = (c + 1) % 4;
    const double x0 = corners[2 * c], y0 = corners[2 * c + 1];
    const double x1 = corners[2 * d], y1 = corners[2 * d + 1];
    drawLine(x0, y0, x1, y1, colour);
    drawLine(x0 + 1, y0, x1 + 1, y1, colour);
    drawLine(x0, y0 + 1, x1, y1 + 1, colour);
  }
  if (!std::isfinite(corners[0]) || !std::isfinite(corners[1])) return;
  if (std::fabs(corners[0]) > 1e9 || std::fabs(corners[1]) > 1e9) return;
  const int cx = static_cast<int>(std::floor(corners[0] + 0.5));
  const int cy = static_cast<int>(std::floor(corners[1] + 0.5));
  for (int y = cy - 2; y <= cy + 2; ++y)
    for (int x = cx - 2; x <= cx + 2; ++x) setPixel(x, y, colour);
}

void Picture::drawMarker(double x, double y, double scale, double orientation,
                         const unsigned char colour[3]) {
  const double kPi = 3.14159265358979323846;
  double h = 2.0 * scale;
  double cx[4], cy[4];
  const double corners[4] = {kPi / 4, 3 * kPi / 4, -3 * kPi / 4, -kPi / 4};
  for (int i = 0; i < 4; ++i) {
    cx[i] = x - h * std::cos(orientation + corners[i]);
    cy[i] = y - h * std::sin(orientation + corners[i]);
  }
  for (int i = 0; i < 4; ++i) drawLine(cx[i], cy[i], cx[(i + 1) % 4], cy[(i + 1) % 4], colour);
  drawLine(x, y, (cx[0] + cx[3]) / 2, (cy[0] + cy[3]) / 2, colour);
}

bool Picture::write(const std::string& path, std::string& error) const {
  if (width <= 0 || height <= 0) {
    error = "nothing to draw";
    return false;
  }
  if (endsWithPgm(path)) {
    GreyImage grey;
    grey.width = width;
    grey.height = height;
    grey.pixels.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < grey.pixels.size(); ++i)
      grey.pixels[i] = lumaOf(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    return writePgm(path, grey, error);
  }
  std::string bytes;
  if (!stbi_write_png_to_func(appendToString, &bytes, width, height, 3, rgb.data(), width * 3)) {
    error = "PNG encoding failed";
    return false;
  }
  return writeBytes(path, bytes, error);
}

}  // namespace tavorin_tool
