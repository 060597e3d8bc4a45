// The driver's files: safe opening of output files, the exact text of
// keypoint lines and descriptors (as a plain "C" stream writes it, built
// without the stream's per-number cost), the descriptor encoding, file
// names, and keypoint frames read back.
#include "extraction/sift-keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>

#include "extraction/sift-driver.h"
#include "extraction/sift-internal.h"
#include "extraction/sift-settings.h"

namespace SiftEngine {
namespace Detail {

bool plainNumberStream(const std::ostream& os) {
  const std::ios::fmtflags flags = os.flags();
  const std::ios::fmtflags base = flags & std::ios::basefield;
  return os.width() == 0 && (base == std::ios::dec || base == std::ios::fmtflags(0)) &&
         !(flags & (std::ios::showpos | std::ios::showpoint | std::ios::showbase)) &&
         os.getloc() == std::locale::classic() && std::fegetround() == FE_TONEAREST;
}

int formatFixed(char* out, float value, int decimals) {
  static const uint64_t scales[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  if (decimals < 0 || decimals > 6 || !std::isfinite(value)) return -1;
  // A float has 24 significant bits and 10^6 fewer than 20, so the product is
  // exact in double; rounding it to an integer, half to even like the stream
  // (which prints the exact value rounded in the current mode, nearest here),
  // gives the digits.
  const double scaled = std::fabs(static_cast<double>(value)) * static_cast<double>(scales[decimals]);
  if (!(scaled < 9007199254740992.0)) return -1;  // 2^53: beyond it the stream answers
  const uint64_t q = static_cast<uint64_t>(std::nearbyint(scaled));
  uint64_t whole = q / scales[decimals];
  uint64_t fraction = q % scales[decimals];
  char* p = out;
  if (std::signbit(value)) *p++ = '-';
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  while (n > 0) *p++ = digits[--n];
  if (decimals > 0) {
    *p++ = '.';
    for (int i = decimals - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    p += decimals;
  }
  return static_cast<int>(p - out);
}

namespace {

// " b" in decimal as a plain stream writes it, for every byte: four
// characters (unused ones are spaces) and how many of them count.
struct ByteText {
  char text[4];
  int length;
};

const ByteText* byteTexts() {
  static const std::vector<ByteText> table = [] {
    std::vector<ByteText> t(256);
    for (unsigned b = 0; b < 256; ++b) {
      ByteText& e = t[b];
      std::memset(e.text, ' ', sizeof e.text);
      char* p = e.text + 1;
      if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
      if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
      *p++ = static_cast<char>('0' + b % 10);
      e.length = static_cast<int>(p - e.text);
    }
    return t;
  }();
  return table.data();
}

}  // namespace

char* appendDescriptorText(char* p, const unsigned char* bytes) {
  const ByteText* texts = byteTexts();
  for (int i = 0; i < Settings::descriptorLength; ++i) {
    const ByteText& e = texts[bytes[i]];
    std::memcpy(p, e.text, 4);
    p += e.length;
  }
  return p;
}

OutputFile::OutputFile() : stream(nullptr), fd_(-1) {}

OutputFile::~OutputFile() { close(); }

bool OutputFile::open(const std::string& name) {
  close();
  // O_NONBLOCK: a FIFO planted at the path must not block the open.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // A larger buffer than the default: fewer, larger writes.
  try {
    buffer_.reset(new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::out | std::ios::binary,
                                                     Settings::outputBufferBytes));
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (!buffer_->is_open()) {
    buffer_.reset();
    ::close(fd);
    return false;
  }
  fd_ = fd;
  stream.rdbuf(buffer_.get());
  stream.clear();
  return true;
}

void OutputFile::close() {
  if (!buffer_) return;
  stream.flush();
  // What lies past the written bytes is the old content: cut it off.
  const off_t end = lseek(fd_, 0, SEEK_CUR);
  if (end < 0 || ftruncate(fd_, end) != 0) stream.setstate(std::ios::failbit);
  if (!buffer_->close()) stream.setstate(std::ios::failbit);
  stream.rdbuf(nullptr);
  buffer_.reset();
  fd_ = -1;
}

void LineText::fixed(float value, int decimals) {
  const int n = formatFixed(end_, value, decimals);
  if (n >= 0) {
    end_ += n;
  } else {
    flush();
    os_ << std::setprecision(decimals) << value;
  }
}

void LineText::text(const char* s) {
  while (*s) *end_++ = *s++;
}

void LineText::descriptorBytes(const unsigned char* bytes) { end_ = appendDescriptorText(end_, bytes); }

void LineText::flush() {
  os_.write(text_, end_ - text_);
  end_ = text_;
}

void readKeypointFrames(std::istream& in, const Sift& sift, std::vector<std::pair<Sift::Keypoint, float>>& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;
    std::istringstream fields(line);
    float x, y, sigma, th;
    fields >> x >> y >> sigma >> th;
    if (fields.fail()) throw Exception("Error reading keypoints file.");
    out.push_back(std::make_pair(sift.getKeypoint(x, y, sigma), th));
  }
}

}  // namespace Detail
}  // namespace SiftEngine

using SiftEngine::Sift;

bool cmpKeypoints(const std::pair<Sift::Keypoint, float>& a, const std::pair<Sift::Keypoint, float>& b) {
  return a.first.sigma < b.first.sigma;
}

bool ciIsEqual(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

std::string removeExtension(std::string name, std::string extension) {
  if (extension.empty() || name.size() < extension.size()) return name;
  const size_t start = name.size() - extension.size();
  for (size_t i = 0; i < extension.size(); ++i)
    if (!ciIsEqual(name[start + i], extension[i])) return name;
  return name.substr(0, start);
}

std::ostream& insertDescriptor(std::ostream& os, const float* descr, bool binary, bool floatingPoint, int* count,
                               std::vector<double>* records, bool write) {
  const int length = SiftEngine::Settings::descriptorLength;
  ++*count;
  if (floatingPoint) {
    for (int i = 0; i < length; ++i) records->push_back(descr[i]);
    if (write) {
      if (binary) {
        unsigned char bytes[4 * length];
        for (int i = 0; i < length; ++i) {
          uint32_t bits;
          std::memcpy(&bits, &descr[i], 4);
          bytes[4 * i] = static_cast<unsigned char>(bits >> 24);
          bytes[4 * i + 1] = static_cast<unsigned char>(bits >> 16);
          bytes[4 * i + 2] = static_cast<unsigned char>(bits >> 8);
          bytes[4 * i + 3] = static_cast<unsigned char>(bits);
        }
        os.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
      } else {
        for (int i = 0; i < length; ++i) os << ' ' << descr[i];
      }
    }
  } else {
    unsigned char bytes[length];
    double values[length];
    SiftEngine::Detail::encodeDescriptor(descr, bytes, values);
    records->insert(records->end(), values, values + length);
    if (write) {
      if (binary) {
        os.write(reinterpret_cast<const char*>(bytes), length);
      } else if (SiftEngine::Detail::plainNumberStream(os)) {
        char text[length * 4];
        os.write(text, SiftEngine::Detail::appendDescriptorText(text, bytes) - text);
      } else {
        for (int i = 0; i < length; ++i) os << ' ' << static_cast<unsigned>(bytes[i]);
      }
    }
  }
  return os;
}

std::ostream& insertDescriptor(std::ostream& os, const float* descr, bool binary, bool floatingPoint, int* count,
                               std::vector<double>* records) {
  return insertDescriptor(os, descr, binary, floatingPoint, count, records, true);
}
