// The engine's own PGM streams: reading plain and raw 8-bit images into
// samples 0 to 1, writing raw ones, and wrapping a caller's array.
#include <cassert>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>

#include "extraction/sift-settings.h"
#include "extraction/sift.h"

namespace SiftEngine {

namespace Detail {

_cmnt cmnt;

std::istream& operator>>(std::istream& in, _cmnt&) {
  char c;
  in >> c;
  if (!in) return in;
  if (c == '#') {
    char line[Settings::pgmCommentLineBytes];
    in.getline(line, sizeof line);  // a longer comment fails the stream
  } else {
    in.putback(c);
  }
  return in;
}

}  // namespace Detail

namespace {

// The image class refuses images above 2^28 pixels; so does this reader, before
// it allocates anything.
const int64_t maxPixels = Settings::maxPixels;

std::string parseError(int width, int height, int maxval, long long pixel) {
  std::ostringstream msg;
  msg << "PGM parsing error file (width=" << width << " height=" << height << " maxval=" << maxval
      << " at pixel=" << pixel << ")";
  return msg.str();
}

// Bytes from the stream's position to its end, or -1 when it cannot tell
// (not seekable); the stream is left where it was.
long long bytesLeft(std::istream& in) {
  std::streambuf* buf = in.rdbuf();
  if (!buf || !in.good()) return -1;
  const std::streampos here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(-1)) return -1;
  const std::streampos end = buf->pubseekoff(0, std::ios::end, std::ios::in);
  buf->pubseekpos(here, std::ios::in);
  if (end == std::streampos(-1) || end < here) return -1;
  return static_cast<long long>(end - here);
}

}  // namespace

std::istream& extractPgm(std::istream& in, PgmBuffer& buffer) {
  char magic = 0, type = 0;
  in >> magic >> type;
  if (!in || magic != 'P' || (type != '2' && type != '5')) throw Exception("File is not in PGM format");

  int width = 0, height = 0, maxval = 0;
  in >> Detail::cmnt >> width >> Detail::cmnt >> height >> Detail::cmnt >> maxval;
  in.get();  // the single white space that ends the header

  if (maxval > 255) throw Exception("Only <= 8-bit per channel PGM files are supported");
  if (in.fail() || in.bad() || in.eof()) throw Exception("PGM header parsing error");
  // A zero maximum would divide every sample by zero.
  if (maxval < 1) throw Exception("PGM header parsing error");
  if (width < 1 || height < 1 || static_cast<int64_t>(width) * height > maxPixels) {
    std::ostringstream msg;
    msg << "PGM image size out of range (width=" << width << " height=" << height
        << "; at most 2^28 pixels)";
    throw Exception(msg.str());
  }

  const long n = static_cast<long>(width) * height;
  // A stream too short for its header's size cannot fill the image: it is
  // still read (without storing) for the exact message, so a few bytes
  // promising 2^28 pixels cost no gigabyte. Plain samples need a digit each
  // and a separator between them.
  const long long left = bytesLeft(in);
  const bool tooShort = left >= 0 && left < (type == '2' ? 2LL * n - 1 : static_cast<long long>(n));
  if (tooShort && type == '5') throw Exception(parseError(width, height, maxval, left));
  std::unique_ptr<pixel_t[]> data(tooShort ? nullptr : new pixel_t[n]);
  if (type == '2') {
    for (long i = 0; i < n; ++i) {
      int value;
      in >> value;
      if (in.fail()) throw Exception(parseError(width, height, maxval, i));
      if (data) data[i] = static_cast<pixel_t>(value) / static_cast<pixel_t>(maxval);
    }
    assert(data);  // a stream that held every sample was long enough
  } else {
    const std::streampos start = in.tellg();
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[n]);
    in.read(reinterpret_cast<char*>(bytes.get()), n);
    if (in.fail()) {
      const long long end = static_cast<long long>(in.tellg());  // -1 after a failed read
      throw Exception(parseError(width, height, maxval, end - static_cast<long long>(start)));
    }
    for (long i = 0; i < n; ++i) data[i] = static_cast<pixel_t>(bytes[i]) / 255.0f;
  }
  buffer.width = width;
  buffer.height = height;
  buffer.data = data.release();
  return in;
}

std::ostream& insertPgm(std::ostream& out, const pixel_t* im, int width, int height) {
  out << "P5" << "\n" << width << " " << height << "\n" << "255" << "\n";
  const long n = width > 0 && height > 0 ? static_cast<long>(width) * height : 0;
  for (long i = 0; i < n; ++i) {
    float_t v = im[i];
    if (!(v > 0)) v = 0;  // also NaN
    if (v > 1) v = 1;
    out.put(static_cast<char>(static_cast<unsigned char>(v * 255.0f)));
  }
  return out;
}

pixel_t* createPgmBufferFromArray(int width, int height, float* data, PgmBuffer& buffer) {
  if (width < 0 || height < 0 || !data) throw Exception("Invalid image array");
  const long n = static_cast<long>(width) * height;
  pixel_t* copy = new pixel_t[n];
  for (long i = 0; i < n; ++i) copy[i] = data[i];
  buffer.width = width;
  buffer.height = height;
  buffer.data = copy;
  return copy;
}

}  // namespace SiftEngine
