#include "image/PGMImg.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

const double kPi = 3.141592653589793;
// Marker coordinates beyond this are skipped: far outside any image, and the
// truncation to int stays defined.
const double kMaxDrawCoordinate = 1073741824.0;  // 2^30

// Pixels the array really holds; 0 for an empty or inconsistent image.
long long pixelCount(const PGMImg& img) {
  if (!img.pixels || img.width <= 0 || img.height <= 0) return 0;
  return static_cast<long long>(img.width) * img.height;
}

// Whether a width x height image stays within the limit (each side too, so
// sizes always fit in int).
bool sizeAllowed(long long w, long long h) {
  return w >= 0 && h >= 0 && w <= PGMImg::maxPixels && h <= PGMImg::maxPixels &&
         w * h <= PGMImg::maxPixels;
}

// A new w x h array filled with value; null when the image has no pixels or
// memory ran out (ok tells the two apart).
unsigned char* allocFilled(long long w, long long h, unsigned char value, bool& ok) {
  ok = true;
  const long long n = w * h;
  if (n == 0) return nullptr;
  unsigned char* p = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (!p) {
    ok = false;
    return nullptr;
  }
  std::memset(p, value, static_cast<size_t>(n));
  return p;
}

void replacePixels(PGMImg& img, unsigned char* newPixels, long long w, long long h) {
  assert(sizeAllowed(w, h));
  std::free(img.pixels);
  img.pixels = newPixels;
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
}

// Write by linear index, skipped outside.
inline void put(PGMImg& img, long long x, long long y, unsigned char value) {
  const long long i = x + y * img.width;
  if (i >= 0 && i < pixelCount(img)) img.pixels[i] = value;
}

// f = 2^trunc(levels), 1 when levels is below 1 (or not a number); capped at
// 2^62, far beyond any allowed size.
long long scaleFactor(double levels) {
  if (!(levels >= 1)) return 1;
  if (levels >= 62) return 1LL << 62;
  return 1LL << static_cast<int>(levels);
}

bool truncToInt(double v, int& out) {
  if (!(std::fabs(v) <= kMaxDrawCoordinate)) return false;
  out = static_cast<int>(v);
  return true;
}

inline bool isPgmSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Buffered character reader over a file, counting the bytes consumed.
class PgmReader {
public:
  explicit PgmReader(std::FILE* f) : file_(f) {}

  int peek() {
    if (pos_ == len_ && !refill()) return EOF;
    return buffer_[pos_];
  }
  void advance() {
    ++pos_;
    ++consumed_;
  }
  void skipSpace() {
    int c;
    while ((c = peek()) != EOF && isPgmSpace(c)) advance();
  }
  void skipLine() {
    int c;
    while ((c = peek()) != EOF) {
      advance();
      if (c == '\n') return;
    }
  }
  // The next token's first characters, at most maxLength of them.
  std::string tokenPrefix(size_t maxLength) {
    skipSpace();
    std::string s;
    int c;
    while (s.size() < maxLength && (c = peek()) != EOF && !isPgmSpace(c)) {
      s.push_back(static_cast<char>(c));
      advance();
    }
    return s;
  }

  enum Result { kNumber, kEnd, kNotNumber };
  // The next token as a decimal integer with optional sign. Magnitudes beyond
  // 2^40 saturate there, enough to tell any out-of-range value.
  Result number(long long& value) {
    skipSpace();
    int c = peek();
    if (c == EOF) return kEnd;
    bool negative = false;
    if (c == '+' || c == '-') {
      negative = c == '-';
      advance();
      c = peek();
    }
    if (c < '0' || c > '9') return kNotNumber;
    long long v = 0;
    while ((c = peek()) != EOF && !isPgmSpace(c)) {
      if (c < '0' || c > '9') return kNotNumber;
      v = std::min(v * 10 + (c - '0'), 1LL << 40);
      advance();
    }
    value = negative ? -v : v;
    return kNumber;
  }

  long long consumed() const { return consumed_; }

private:
  bool refill() {
    len_ = std::fread(buffer_, 1, sizeof buffer_, file_);
    pos_ = 0;
    return len_ > 0;
  }

  std::FILE* file_;
  unsigned char buffer_[1 << 16];
  size_t pos_ = 0;
  size_t len_ = 0;
  long long consumed_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads a plain PGM file into img (which is empty on entry); returns the
// message for the fault, empty on success.
std::string readPgm(const std::string& path, PGMImg& img) {
  const std::string notPgm = path + " is not ASCII PGM file\n";
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return notPgm;
  std::unique_ptr<PgmReader> in(new PgmReader(file.get()));

  if (in->tokenPrefix(3) != "P2") return notPgm;
  in->skipSpace();
  while (in->peek() == '#') {
    in->skipLine();
    in->skipSpace();
  }

  const std::string badSize = path + ": width or height is not a positive number\n";
  long long w = 0, h = 0, maxVal = 0;
  if (in->number(w) != PgmReader::kNumber || w <= 0) return badSize;
  if (in->number(h) != PgmReader::kNumber || h <= 0) return badSize;
  if (!sizeAllowed(w, h))
    return path + ": more than " + std::to_string(PGMImg::maxPixels) + " pixels\n";
  if (in->number(maxVal) != PgmReader::kNumber || maxVal <= 0)
    return path + ": maximum grey value is not a positive number\n";
  if (maxVal > 255) return "Unable to process non 8-bit PGM file\n";

  const long long n = w * h;
  const std::string shortList = path + ": fewer pixel values than width x height\n";
  // n values need n digits and n separators (one before the first); refuse a
  // file too short for that before allocating for its header's claim.
  struct stat st;
  if (fstat(fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<long long>(st.st_size) - in->consumed() < 2 * n)
    return shortList;

  unsigned char* p = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (!p) return path + ": not enough memory for its pixels\n";
  for (long long i = 0; i < n; ++i) {
    long long v = 0;
    const PgmReader::Result r = in->number(v);
    if (r != PgmReader::kNumber || v < INT_MIN || v > INT_MAX) {
      std::free(p);
      return r == PgmReader::kEnd ? shortList : path + ": pixel value is not an integer\n";
    }
    p[i] = static_cast<unsigned char>(v & 0xFF);
  }
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.maxVal = static_cast<int>(maxVal);
  img.pixels = p;
  return std::string();
}

void appendNumber(std::string& s, int v) {
  char digits[16];
  const int len = std::snprintf(digits, sizeof digits, "%d", v);
  s.append(digits, static_cast<size_t>(len));
}

}  // namespace

PGMImg::PGMImg() : width(0), height(0), maxVal(0), pixels(nullptr) {}

PGMImg::PGMImg(PGMImg* top, PGMImg* bottom, std::vector<keypointPair*>* pairs) : PGMImg() {
  if (!top || !bottom || pixelCount(*top) == 0 || pixelCount(*bottom) == 0) return;
  const long long w = std::max(top->width, bottom->width);
  const long long h = static_cast<long long>(top->height) + bottom->height;
  if (!sizeAllowed(w, h)) return;
  bool ok;
  unsigned char* p = allocFilled(w, h, 0, ok);
  if (!ok) return;
  replacePixels(*this, p, w, h);
  maxVal = 255;

  if (pairs) {
    for (keypointPair* pair : *pairs) {
      if (!pair) continue;
      if (pair->key2) top->drawKeypoint(pair->key2);
      if (pair->key1) bottom->drawKeypoint(pair->key1);
    }
  }
  for (int y = 0; y < top->height; ++y)
    std::memcpy(pixels + static_cast<long long>(y) * width,
                top->pixels + static_cast<long long>(y) * top->width, top->width);
  for (int y = 0; y < bottom->height; ++y)
    std::memcpy(pixels + (static_cast<long long>(y) + top->height) * width,
                bottom->pixels + static_cast<long long>(y) * bottom->width, bottom->width);
  if (pairs) {
    for (keypointPair* pair : *pairs) {
      if (!pair || !pair->key1 || !pair->key2) continue;
      int x0, y0, x1, y1;
      if (truncToInt(pair->key1->imageX, x0) &&
          truncToInt(top->height + pair->key1->imageY, y0) &&
          truncToInt(pair->key2->imageX, x1) && truncToInt(pair->key2->imageY, y1))
        drawLine(x0, y0, x1, y1, 127);
    }
  }
}

PGMImg::~PGMImg() { std::free(pixels); }

bool PGMImg::fromFile(std::string path) {
  std::free(pixels);
  pixels = nullptr;
  width = height = maxVal = 0;
  const std::string fault = readPgm(path, *this);
  fileName = path;
  if (fault.empty()) return true;
  std::cout << fault << std::flush;
  return false;
}

bool PGMImg::toFile(std::string path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::string text = "P2\n";
  appendNumber(text, width);
  text += ' ';
  appendNumber(text, height);
  text += '\n';
  appendNumber(text, maxVal);
  text += '\n';
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  for (int y = 0; ok && y < height; ++y) {
    text.clear();
    for (int x = 0; x < width; ++x) {
      appendNumber(text, getPixel(x, y));
      text += ' ';
    }
    text += '\n';
    ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  }
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

int PGMImg::getWidth() { return width; }
int PGMImg::getHeight() { return height; }

int PGMImg::getPixel(int x, int y) {
  const long long i = x + static_cast<long long>(y) * width;
  return i >= 0 && i < pixelCount(*this) ? pixels[i] : 0;
}

void PGMImg::setPixel(int x, int y, unsigned char value) { put(*this, x, y, value); }

void PGMImg::drawLine(int x0, int y0, int x1, int y1, unsigned char value) {
  const long long dx = static_cast<long long>(x1) - x0;
  const long long dy = static_cast<long long>(y1) - y0;
  if (std::llabs(dx) < std::llabs(dy)) {
    // dx / dy is the same from either end, so starting at the smaller y makes
    // the line independent of the order of its end points.
    const bool forward = y0 < y1;
    const long long yFirst = forward ? y0 : y1, yLast = forward ? y1 : y0;
    double column = (forward ? x0 : x1) + 0.5;
    const double step = static_cast<double>(dx) / static_cast<double>(dy);
    for (long long y = yFirst; y <= yLast; ++y) {
      put(*this, static_cast<long long>(column), y, value);
      column += step;
    }
  } else {
    const bool forward = x0 <= x1;
    const long long xFirst = forward ? x0 : x1, xLast = forward ? x1 : x0;
    double row = (forward ? y0 : y1) + 0.5;
    const double step = dx == 0 ? 0.0 : static_cast<double>(dy) / static_cast<double>(dx);
    for (long long x = xFirst; x <= xLast; ++x) {
      put(*this, x, static_cast<long long>(row), value);
      row += step;
    }
  }
}

void PGMImg::cropImage(int x0, int y0, int x1, int y1, unsigned char fill) {
  if (x1 < x0 || y1 < y0) return;
  const long long w = static_cast<long long>(x1) - x0 + 1;
  const long long h = static_cast<long long>(y1) - y0 + 1;
  if (!sizeAllowed(w, h)) return;
  bool ok;
  unsigned char* p = allocFilled(w, h, fill, ok);
  if (!ok) return;
  // Only pixels inside the old image in both coordinates are copied, so the
  // parts of the rectangle beyond any border keep the fill.
  if (pixelCount(*this) > 0) {
    const long long xs = std::max(x0, 0), xe = std::min(x1, width - 1);
    const long long ys = std::max(y0, 0), ye = std::min(y1, height - 1);
    for (long long y = ys; y <= ye && xs <= xe; ++y)
      std::memcpy(p + (xs - x0) + (y - y0) * w, pixels + xs + y * width,
                  static_cast<size_t>(xe - xs + 1));
  }
  replacePixels(*this, p, w, h);
}

void PGMImg::halfSize(double levels, unsigned char) {
  const long long f = scaleFactor(levels);
  const long long oldW = std::max(width, 0), oldH = std::max(height, 0);
  const long long w = oldW / f, h = oldH / f;
  bool ok;
  unsigned char* p = allocFilled(w, h, 0, ok);
  if (!ok) return;
  // Without pixels (only if a caller set the fields by hand) the result stays 0.
  if (p && pixelCount(*this) > 0) {
    const unsigned long long area = static_cast<unsigned long long>(f * f);
    for (long long y = 0; y < h; ++y) {
      for (long long x = 0; x < w; ++x) {
        unsigned long long sum = 0;
        for (long long by = 0; by < f; ++by) {
          const unsigned char* row = pixels + (y * f + by) * oldW + x * f;
          for (long long bx = 0; bx < f; ++bx) sum += row[bx];
        }
        p[x + y * w] = static_cast<unsigned char>(sum / area);
      }
    }
  }
  replacePixels(*this, p, w, h);
}

void PGMImg::doubleSize(double levels, unsigned char) {
  const long long f = scaleFactor(levels);
  if (f > maxPixels) return;
  const long long oldW = std::max(width, 0), oldH = std::max(height, 0);
  const long long w = oldW * f, h = oldH * f;
  if (!sizeAllowed(w, h)) return;
  bool ok;
  unsigned char* p = allocFilled(w, h, 0, ok);
  if (!ok) return;
  if (p && pixelCount(*this) > 0) {
    for (long long y = 0; y < h; ++y)
      for (long long x = 0; x < w; ++x) p[x + y * w] = pixels[x / f + (y / f) * oldW];
  }
  replacePixels(*this, p, w, h);
}

void PGMImg::translate(int dx, int dy, unsigned char fill) {
  const long long oldW = std::max(width, 0), oldH = std::max(height, 0);
  const long long w = oldW + std::llabs(static_cast<long long>(dx));
  const long long h = oldH + std::llabs(static_cast<long long>(dy));
  if (!sizeAllowed(w, h)) return;
  bool ok;
  unsigned char* p = allocFilled(w, h, fill, ok);
  if (!ok) return;
  if (pixelCount(*this) > 0) {
    const long long ox = std::max(dx, 0), oy = std::max(dy, 0);
    for (long long y = 0; y < oldH; ++y)
      std::memcpy(p + ox + (y + oy) * w, pixels + y * oldW, static_cast<size_t>(oldW));
  }
  replacePixels(*this, p, w, h);
}

void PGMImg::rotate(double angle, unsigned char fill) {
  if (!std::isfinite(angle)) return;
  const long long n = pixelCount(*this);
  if (n == 0) return;
  bool ok;
  unsigned char* p = allocFilled(width, height, fill, ok);
  if (!ok) return;
  const double cx = width * 0.5, cy = height * 0.5;
  for (long long y = 0; y < height; ++y) {
    for (long long x = 0; x < width; ++x) {
      if (x == cx && y == cy) {
        p[x + y * width] = pixels[width / 2 + static_cast<long long>(height / 2) * width];
        continue;
      }
      // Polar angle of the pixel about the centre, y upward; its source lies
      // angle further on, which turns the picture clockwise on screen.
      const double hx = x - cx, hy = cy - y;
      const double r = std::sqrt(hx * hx + hy * hy);
      const double phi = hy >= 0 ? std::acos(std::max(-1.0, std::min(1.0, hx / r)))
                                 : kPi + std::acos(std::max(-1.0, std::min(1.0, -hx / r)));
      const double sx = cx + r * std::cos(phi + angle);
      const double sy = cy - r * std::sin(phi + angle);
      const long long x0 = static_cast<long long>(sx), y0 = static_cast<long long>(sy);
      const double fx = sx - x0, fy = sy - y0;
      const long long idx[4] = {x0 + y0 * width, x0 + 1 + y0 * width, x0 + (y0 + 1) * width,
                                x0 + 1 + (y0 + 1) * width};
      const double weight[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
      double sumWeight = 0, sumValue = 0;
      for (int i = 0; i < 4; ++i) {
        if (idx[i] < 0 || idx[i] >= n) continue;
        sumWeight += weight[i];
        sumValue += weight[i] * pixels[idx[i]];
      }
      if (sumWeight == 0) continue;
      // Sources in the strip just left of or above the picture truncate to
      // its first column or row and extrapolate; clamping keeps such values
      // from wrapping round to the opposite grey.
      const double v = std::trunc(sumValue / sumWeight + 0.5);
      p[x + y * width] = static_cast<unsigned char>(std::max(0.0, std::min(255.0, v)));
    }
  }
  replacePixels(*this, p, width, height);
}

void PGMImg::drawKeypoint(keypoint* k) {
  if (!k) return;
  const double x = k->imageX, y = k->imageY, theta = k->imageOrientation;
  const double h = 2 * k->imageScale;
  const double corner[4] = {static_cast<double>(0.7853982f), static_cast<double>(2.3561945f),
                            -static_cast<double>(2.3561945f),
                            -static_cast<double>(0.7853982f)};
  double px[4], py[4];
  int ix[4], iy[4];
  for (int i = 0; i < 4; ++i) {
    px[i] = x - h * std::cos(theta + corner[i]);
    py[i] = y - h * std::sin(theta + corner[i]);
    if (!truncToInt(px[i], ix[i]) || !truncToInt(py[i], iy[i])) return;
  }
  int centreX, centreY, tipX, tipY;
  if (!truncToInt(x, centreX) || !truncToInt(y, centreY) ||
      !truncToInt((px[0] + px[3]) * 0.5, tipX) || !truncToInt((py[0] + py[3]) * 0.5, tipY))
    return;
  for (int i = 0; i < 4; ++i) drawLine(ix[i], iy[i], ix[(i + 1) % 4], iy[(i + 1) % 4], 0);
  drawLine(centreX, centreY, tipX, tipY, 0);
}

void PGMImg::drawKeypoints(std::vector<keypoint*> keypoints) {
  for (keypoint* k : keypoints) drawKeypoint(k);
}
