#include "extraction/sift-driver.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <exception>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <locale>
#include <memory>
#include <new>
#include <sstream>

#include "extraction/basename.h"
#include "extraction/sift-internal.h"

using SiftEngine::Exception;
using SiftEngine::Sift;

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

// Scale-space samples to 0-255, rounded, four at a time: NaN and values up to
// 0 become 0 (the comparison fails for them), values above 1 become 1, and
// the scaled value plus 0.5 is truncated toward zero.
void samplesToBytes(const float* in, int n, int* out) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 v = _mm_loadu_ps(in + i);
    v = _mm_and_ps(v, _mm_cmpgt_ps(v, zero));
    v = _mm_min_ps(v, one);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, scale), half)));
  }
  for (; i < n; ++i) {
    float v = in[i];
    if (!(v > 0)) v = 0;
    if (v > 1) v = 1;
    out[i] = static_cast<int>(v * 255.0f + 0.5f);
  }
}

}  // namespace Detail
}  // namespace SiftEngine

namespace {

bool helpShown = false;

// An output file opened without following a symbolic link at its final
// component. A new file gets mode 0600; an existing one is used only when it is
// a regular file of the caller with a single link. A planted link or foreign
// file at a predictable path (the scratch file lives in a shared directory)
// thus never redirects the write.
//
// An existing file is written over in place and cut to the written length
// when it is closed, instead of being emptied first: rewriting the scratch
// file of every extraction then reuses its cached pages rather than freeing
// and allocating them again, which cost more than all of the formatting. The
// closed file holds exactly the bytes written.
class OutputFile {
public:
  OutputFile() : stream(nullptr), fd_(-1) {}
  ~OutputFile() { close(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool open(const std::string& name) {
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
    buffer.reset(new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::out | std::ios::binary, 1 << 16));
    if (!buffer->is_open()) {
      buffer.reset();
      ::close(fd);
      return false;
    }
    fd_ = fd;
    stream.rdbuf(buffer.get());
    stream.clear();
    return true;
  }

  bool isOpen() const { return buffer != nullptr; }

  void close() {
    if (!buffer) return;
    stream.flush();
    // What lies past the written bytes is the old content: cut it off.
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || ftruncate(fd_, end) != 0) stream.setstate(std::ios::failbit);
    if (!buffer->close()) stream.setstate(std::ios::failbit);
    stream.rdbuf(nullptr);
    buffer.reset();
    fd_ = -1;
  }

  std::ostream stream;

private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer;
  int fd_;
};

template <class T>
T parseNumber(const char* text) {
  std::istringstream in(text ? text : "");
  T value;
  in >> value;
  if (in.fail()) throw Exception(std::string("Invalid argument '") + (text ? text : "") + "'.");
  return value;
}

void printUsage(const char* program) {
  std::ostream& o = std::cout;
  o << program << " [--verbose|=v] [--help|-h]" << std::endl
    << "     [--output|-o NAME] [--prefix|-p PREFIX] [--binary|-b] [--save-gss] " << std::endl
    << "     [--no-descriptors] [--no-orientations] " << std::endl
    << "     [--levels|-S NUMBER] [--octaves|-O NUMBER] [--first-octave|-f NUMBER] " << std::endl
    << "     [--threshold|-t NUMBER] [--edge-threshold|-e NUMBER] " << std::endl
    << "     [--floating-point] [--unnormalized] " << std::endl
    << "     IMAGE [IMAGE2 ...]" << std::endl
    << std::endl
    << "* Options *" << std::endl
    << " --verbose             Be verbose" << std::endl
    << " --help                Print this message" << std::endl
    << " --output=NAME         Write to this file" << std::endl
    << " --prefix=PREFIX       Derive output filename prefixing this string to the input file" << std::endl
    << " --binary              Write descriptors to a separate file in binary format" << std::endl
    << " --keypoints=FILE      Reads keypoint frames from here; do not run SIFT detector" << std::endl
    << " --save-gss            Save Gaussian scale space on disk" << std::endl
    << " --octaves=O           Number of octaves" << std::endl
    << " --levels=S            Number of levels per octave" << std::endl
    << " --first-octave=MINO   Index of the first octave" << std::endl
    << " --threshold=THR       Keypoint strength threhsold" << std::endl
    << " --magnif=MAG          Keypoint magnification" << std::endl
    << " --edge-threshold=THR  On-edge threshold" << std::endl
    << " --no-descriptors      Do not compute descriptors" << std::endl
    << " --no-orientations     Do not compute orientations" << std::endl
    << " --stable-order        Do not reorder keypoints" << std::endl
    << " --unnormalzied        Do not normalize descriptors" << std::endl
    << " --floating-point      Save floating point descriptors" << std::endl
    << std::endl
    << " * Examples *" << std::endl
    << program << " [OPTS...] image.pgm" << std::endl
    << program << " [OPTS...] image.pgm --output=file.key" << std::endl
    << program << " [OPTS...] image.pgm --keypoints=frames.key" << std::endl
    << program << " [OPTS...] *.pgm --prefix=/tmp/" << std::endl
    << program << " [OPTS...] *.pgm --prefix=/tmp/ --binary" << std::endl
    << std::endl
    << " * This build: "
    << "has slow accurate math"
    << " (fp datatype is '"
    << "float"
    << "') *" << std::endl;
}

const char* yesNo(bool b) { return b ? "yes" : "no"; }

// Sizes the image class accepts; larger arrays are refused before copying.
const int64_t maxPixels = int64_t(1) << 28;

struct Options {
  bool verbose = false;
  std::string outputFilename;
  std::string prefix;
  std::string keypointsFilename;
  bool haveKeypoints = false;
  int first = -1;
  int octaves = -1;
  int levels = 3;
  float threshold = static_cast<float>(0.04 / 3 / 2);  // rounded once: 0.0066666668
  float edgeThreshold = 10.0f;
  float magnif = 1.5f;
  int binary = 0;
  int noDescriptors = 0;
  int noOrientations = 0;
  int stableOrder = 0;
  int saveGss = 0;
  int unnormalized = 0;
  int floatingPoint = 0;
  int imageProvided = 0;
};

enum { optMagnif = 1000 };

// Returns false after "--help"; throws Exception for option errors.
bool parseOptions(int argc, char** argv, Options& opt) {
  const struct option longOptions[] = {
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"output", required_argument, nullptr, 'o'},
      {"prefix", required_argument, nullptr, 'p'},
      {"first-octave", required_argument, nullptr, 'f'},
      {"keypoints", required_argument, nullptr, 'k'},
      {"octaves", required_argument, nullptr, 'O'},
      {"levels", required_argument, nullptr, 'S'},
      {"threshold", required_argument, nullptr, 't'},
      {"edge-threshold", required_argument, nullptr, 'e'},
      {"magnif", required_argument, nullptr, optMagnif},
      {"binary", no_argument, nullptr, 'b'},
      {"no-descriptors", no_argument, &opt.noDescriptors, 1},
      {"no-orientations", no_argument, &opt.noOrientations, 1},
      {"stable-order", no_argument, &opt.stableOrder, 1},
      {"save-gss", no_argument, &opt.saveGss, 1},
      {"unnormalized", no_argument, &opt.unnormalized, 1},
      {"floating-point", no_argument, &opt.floatingPoint, 1},
      {"image-provided", no_argument, &opt.imageProvided, 1},
      {nullptr, 0, nullptr, 0}};

  // Every call parses from the first argument again.
  optind = 0;
  opterr = 1;
  int c;
  while ((c = getopt_long(argc, argv, "vho:p:f:k:O:S:t:e:b", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'v': opt.verbose = true; break;
      case 'h': printUsage(argv[0]); return false;
      case 'o': opt.outputFilename = optarg; break;
      case 'p': opt.prefix = optarg; break;
      case 'f': opt.first = parseNumber<int>(optarg); break;
      case 'k':
        opt.keypointsFilename = optarg;
        opt.haveKeypoints = true;
        break;
      case 'O':
        opt.octaves = parseNumber<int>(optarg);
        if (opt.octaves < 1) throw Exception("The number of octaves cannot be smaller than one.");
        break;
      case 'S':
        opt.levels = parseNumber<int>(optarg);
        if (opt.levels < 1) throw Exception("The number of levels cannot be smaller than one.");
        // Keeps the level arithmetic (S + 1 and beyond) inside an int.
        if (opt.levels > INT_MAX / 8) throw Exception("The number of levels is too large.");
        break;
      case 't': opt.threshold = parseNumber<float>(optarg); break;
      case 'e': opt.edgeThreshold = parseNumber<float>(optarg); break;
      case optMagnif: opt.magnif = parseNumber<float>(optarg); break;
      case 'b': opt.binary = 1; break;
      case 0: break;  // a flag option
      case '?':
      default: {
        const int word = optind - 1;
        const char* arg = word >= 0 && word < argc ? argv[word] : "";
        throw Exception(std::string("Invalid option '") + arg + "'.");
      }
    }
  }
  return true;
}

// Reads keypoint frames: x, y, sigma, orientation per line, the rest of the line
// ignored; a last line without its line end is not used.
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

}  // namespace

bool siftdriverShowedHelp() { return helpShown; }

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

namespace {

// The byte encoding of 128 descriptor values, also appended to records.
// Four values at a time: the product truncated toward zero keeps its low
// 8 bits when it lies in the 16-bit range; out of range (or NaN) the 16-bit
// value is -32768, whose low 8 bits are 0, as a saturating conversion to the
// 16-bit type would not give.
void encodeDescriptorBytes(const float* descr, unsigned char* bytes, std::vector<double>* records) {
  const __m128 scale = _mm_set1_ps(512.0f), low = _mm_set1_ps(-32769.0f), high = _mm_set1_ps(32768.0f);
  const __m128i mask = _mm_set1_epi32(0xff);
  double values[128];
  for (int i = 0; i < 128; i += 4) {
    const __m128 product = _mm_mul_ps(scale, _mm_loadu_ps(descr + i));
    const __m128i inRange = _mm_castps_si128(_mm_and_ps(_mm_cmpgt_ps(product, low), _mm_cmplt_ps(product, high)));
    const __m128i b = _mm_and_si128(_mm_and_si128(_mm_cvttps_epi32(product), mask), inRange);
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), b);
    for (int l = 0; l < 4; ++l) bytes[i + l] = static_cast<unsigned char>(lanes[l]);
    _mm_storeu_pd(values + i, _mm_cvtepi32_pd(b));
    _mm_storeu_pd(values + i + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(b, 0x0e)));
  }
  records->insert(records->end(), values, values + 128);
}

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

// " b" for each of the 128 bytes; returns the end of the text (at most 512
// characters). Each byte's four characters are copied whole and the end moves
// by its length, so nothing is written at or past p + 4 * 128.
char* appendDescriptorText(char* p, const unsigned char* bytes) {
  const ByteText* texts = byteTexts();
  for (int i = 0; i < 128; ++i) {
    const ByteText& e = texts[bytes[i]];
    std::memcpy(p, e.text, 4);
    p += e.length;
  }
  return p;
}

}  // namespace

std::ostream& insertDescriptor(std::ostream& os, const float* descr, bool binary, bool floatingPoint, int* count,
                               std::vector<double>* records, bool write) {
  ++*count;
  if (floatingPoint) {
    for (int i = 0; i < 128; ++i) records->push_back(descr[i]);
    if (write) {
      if (binary) {
        unsigned char bytes[512];
        for (int i = 0; i < 128; ++i) {
          uint32_t bits;
          std::memcpy(&bits, &descr[i], 4);
          bytes[4 * i] = static_cast<unsigned char>(bits >> 24);
          bytes[4 * i + 1] = static_cast<unsigned char>(bits >> 16);
          bytes[4 * i + 2] = static_cast<unsigned char>(bits >> 8);
          bytes[4 * i + 3] = static_cast<unsigned char>(bits);
        }
        os.write(reinterpret_cast<const char*>(bytes), 512);
      } else {
        for (int i = 0; i < 128; ++i) os << ' ' << descr[i];
      }
    }
  } else {
    unsigned char bytes[128];
    encodeDescriptorBytes(descr, bytes, records);
    if (write) {
      if (binary) {
        os.write(reinterpret_cast<const char*>(bytes), 128);
      } else if (SiftEngine::Detail::plainNumberStream(os)) {
        char text[128 * 4];
        os.write(text, appendDescriptorText(text, bytes) - text);
      } else {
        for (int i = 0; i < 128; ++i) os << ' ' << static_cast<unsigned>(bytes[i]);
      }
    }
  }
  return os;
}

std::ostream& insertDescriptor(std::ostream& os, const float* descr, bool binary, bool floatingPoint, int* count,
                               std::vector<double>* records) {
  return insertDescriptor(os, descr, binary, floatingPoint, count, records, true);
}

namespace {

// One keypoint line built in memory: numbers that the fast formatter cannot
// take (not finite, or too large) go through the stream itself, after the
// text before them.
class LineText {
public:
  explicit LineText(std::ostream& os) : os_(os), end_(text_) {}
  void fixed(float value, int decimals) {
    const int n = SiftEngine::Detail::formatFixed(end_, value, decimals);
    if (n >= 0) {
      end_ += n;
    } else {
      flush();
      os_ << std::setprecision(decimals) << value;
    }
  }
  void text(const char* s) {
    while (*s) *end_++ = *s++;
  }
  void descriptorBytes(const unsigned char* bytes) { end_ = appendDescriptorText(end_, bytes); }
  void flush() {
    os_.write(text_, end_ - text_);
    end_ = text_;
  }

private:
  std::ostream& os_;
  char text_[1024];  // four numbers of at most 21 characters, separators, 128 bytes, line end
  char* end_;
};

void emitRecord(std::ostream& keyStream, bool keyOpen, bool plainText, OutputFile& descFile, const Options& opt,
                const char* sep, const Sift::Keypoint& kp, float angle, const float* descr, bool withDescriptor,
                int* count, std::vector<double>* records) {
  if (keyOpen && plainText && !(withDescriptor && !opt.binary && opt.floatingPoint)) {
    // The same bytes as the stream's fixed notation and decimal integers.
    LineText line(keyStream);
    line.fixed(kp.x, 2);
    line.text(sep);
    line.fixed(kp.y, 2);
    line.text(sep);
    line.fixed(kp.sigma, 2);
    line.text(sep);
    line.fixed(angle, 3);
    const double frame[6] = {kp.x, kp.y, kp.sigma, angle, static_cast<double>(kp.is), static_cast<double>(kp.o)};
    records->insert(records->end(), frame, frame + 6);
    if (withDescriptor) {
      if (opt.binary) {
        insertDescriptor(descFile.stream, descr, true, opt.floatingPoint != 0, count, records);
      } else {
        ++*count;
        unsigned char bytes[128];
        encodeDescriptorBytes(descr, bytes, records);
        line.descriptorBytes(bytes);
      }
    }
    line.text("\n");
    line.flush();
    return;
  }
  if (keyOpen) {
    keyStream << std::setprecision(2) << kp.x << sep << kp.y << sep << kp.sigma << sep << std::setprecision(3)
              << angle;
  }
  records->push_back(kp.x);
  records->push_back(kp.y);
  records->push_back(kp.sigma);
  records->push_back(angle);
  records->push_back(kp.is);
  records->push_back(kp.o);
  if (withDescriptor) {
    if (opt.binary)
      insertDescriptor(descFile.stream, descr, true, opt.floatingPoint != 0, count, records);
    else
      insertDescriptor(keyStream, descr, false, opt.floatingPoint != 0, count, records, keyOpen);
  }
  if (keyOpen) keyStream << "\n";
}

}  // namespace

namespace {

// Hands each record to sink as soon as it is complete; records then holds
// only the record being made.
void passRecord(SiftEngine::Detail::RecordSink* sink, std::vector<double>* records) {
  if (!sink) return;
  sink->take(records->data(), records->size());
  records->clear();
}

Sift* runDriver(int argc, char** argv, int* count, std::vector<double>* records,
                SiftEngine::Detail::RecordSink* sink, std::vector<std::vector<std::vector<int>>>& gss,
                SiftEngine::pixel_t* image, int width, int height) {
  helpShown = false;
  if (count) *count = 0;

  Options opt;
  try {
    if (!count || !records) throw Exception("Invalid argument: the count and record pointers must not be null.");
    if (argc < 1 || !argv) throw Exception("No input image specfied.");
    for (int i = 0; i < argc; ++i)
      if (!argv[i]) throw Exception("Invalid argument: null word in the argument vector.");
    if (!parseOptions(argc, argv, opt)) {
      helpShown = true;
      return nullptr;
    }
    if (argc - optind < 1) throw Exception("No input image specfied.");
    if (!opt.outputFilename.empty()) {
      if (opt.binary || argc - optind > 1) throw Exception("--output cannot be used with multiple images or --binary.");
      if (!opt.prefix.empty()) throw Exception("--output cannot be used in combination with --prefix.");
    }
    if (opt.imageProvided &&
        (!image || width < 1 || height < 1 || static_cast<int64_t>(width) * height > maxPixels))
      throw Exception("Invalid argument: --image-provided needs an image array of 1 x 1 to 2^28 pixels.");
  } catch (const Exception& e) {
    std::cerr << "sift: error: " << e.msg << std::endl;
    return nullptr;
  } catch (const std::exception& e) {
    std::cerr << "sift: error: " << e.what() << std::endl;
    return nullptr;
  } catch (...) {
    std::cerr << "sift: error: unexpected failure" << std::endl;
    return nullptr;
  }

  const int S = opt.levels;
  const int omin = opt.first;
  Sift* sift = nullptr;
  bool providedDone = false;
  int next = optind;
  while ((next < argc && !opt.imageProvided) || (opt.imageProvided && !providedDone)) {
    const std::string name = argv[next++];
    SiftEngine::PgmBuffer buffer = {0, 0, nullptr};
    std::unique_ptr<SiftEngine::pixel_t[]> pixels;
    try {
      std::string keyName = opt.outputFilename;
      if (keyName.empty()) {
        keyName = opt.prefix.empty() ? name : opt.prefix + pathBasename(name.c_str());
        keyName = removeExtension(keyName, ".pgm") + ".key";
      }
      const std::string stem = removeExtension(keyName, ".key");
      const std::string descName = stem + ".desc";

      if (opt.verbose) std::cout << "sift: loading PGM image '" << name << "' ..." << std::flush;
      if (opt.imageProvided) {
        // The engine only reads the samples, so the caller's array serves
        // as it is.
        buffer.width = width;
        buffer.height = height;
        buffer.data = image;
        providedDone = true;
      } else {
        std::ifstream in(name.c_str(), std::ios::binary);
        if (!in) throw Exception("Could not open '" + name + "'.");
        try {
          SiftEngine::extractPgm(in, buffer);
        } catch (const Exception& e) {
          throw Exception("PGM read error: " + e.msg);
        }
        pixels.reset(buffer.data);
      }
      if (opt.verbose) {
        std::cout << " read " << buffer.width << " x " << buffer.height << " pixels" << std::endl;
        std::cout << "sift: computing Gaussian scale space" << std::endl;
      }

      int O = opt.octaves;
      if (O == -1) {
        const int64_t autoO = static_cast<int64_t>(std::floor(std::log2(
                                  static_cast<double>(std::min(buffer.width, buffer.height))))) -
                              omin - 3;
        O = autoO < 1 ? 1 : (autoO > INT_MAX ? INT_MAX : static_cast<int>(autoO));
      }
      if (opt.verbose) {
        std::cout << "sift:   number of octaves     : " << O << std::endl;
        std::cout << "sift:   first octave          : " << omin << std::endl;
        std::cout << "sift:   levels per octave     : " << S << std::endl;
      }

      delete sift;
      sift = nullptr;
      // k in single precision; the product 1.6 * k is rounded once.
      const float k = std::pow(2.0f, 1.0f / S);
      sift = new Sift(buffer.data, buffer.width, buffer.height, 0.5f, static_cast<float>(1.6 * k), O, S, omin, -1,
                      S + 1);
      if (opt.verbose) std::cout << "sift: Gaussian scale space completed" << std::endl;

      if (opt.saveGss) {
        if (opt.verbose) std::cout << "sift: saving Gaussian scale space" << std::endl;
        for (int o = sift->omin; o < sift->omin + sift->O; ++o) {
          for (int s = 0; s < S; ++s) {
            std::ostringstream fn;
            fn << stem << "." << o << "." << s << ".pgm";
            if (opt.verbose)
              std::cout << "sift:   octave " << std::setw(3) << o << " level " << std::setw(3) << s << " to '"
                        << fn.str() << "' ..." << std::flush;
            OutputFile file;
            if (!file.open(fn.str())) throw Exception("Could not open '" + fn.str() + "'");
            SiftEngine::insertPgm(file.stream, sift->getLevel(o, s), sift->getOctaveWidth(o),
                                  sift->getOctaveHeight(o));
            file.close();
            if (opt.verbose) std::cout << " done." << std::endl;
          }
        }
      }

      for (int o = sift->omin; o < sift->omin + sift->O; ++o) {
        const int w = sift->getOctaveWidth(o), h = sift->getOctaveHeight(o);
        const long n = static_cast<long>(w) * h;
        std::vector<std::vector<int>> octave;
        for (int s = 0; s < S; ++s) {
          std::vector<int> level;
          level.reserve(n + 2);
          level.push_back(w);
          level.push_back(h);
          // Converted a block at a time into a small buffer, so the loop
          // vectorises and the level is written once.
          const SiftEngine::pixel_t* L = sift->getLevel(o, s);
          int block[1024];
          for (long i = 0; i < n; i += 1024) {
            const int m = static_cast<int>(std::min<long>(1024, n - i));
            SiftEngine::Detail::samplesToBytes(L + i, m, block);
            level.insert(level.end(), block, block + m);
          }
          octave.push_back(std::move(level));
        }
        gss.push_back(std::move(octave));
      }

      if (!opt.haveKeypoints) {
        if (opt.verbose) {
          std::cout << "sift: running detector  " << std::endl;
          std::cout << "sift:   threshold             : " << opt.threshold << std::endl;
          std::cout << "sift:   edge-threshold        : " << opt.edgeThreshold << std::endl;
        }
        sift->detectKeypoints(opt.threshold, opt.edgeThreshold);
        if (opt.verbose)
          std::cout << "sift: detector completed with " << sift->keypoints.size() << " keypoints" << std::endl;
      }

      sift->magnif = opt.magnif;
      sift->normalizeDescriptor = !opt.unnormalized;
      if (opt.verbose) {
        std::cout << "sift: ";
        if (opt.noDescriptors && !opt.noOrientations) std::cout << "computing keypoint orientations";
        else if (!opt.noDescriptors && opt.noOrientations) std::cout << "computing keypoint descriptors";
        else if (!opt.noDescriptors && !opt.noOrientations) std::cout << "computing orientations and descriptors";
        else std::cout << "finalizing";
        std::cout << std::endl;
      }

      OutputFile keyFile;
      const bool keyOpen = keyFile.open(keyName);
      if (keyOpen) {
        keyFile.stream << std::fixed;
      } else if (opt.verbose) {
        std::cout << "Could not open output file '" << keyName << "'.";
      }
      const bool plainText = keyOpen && SiftEngine::Detail::plainNumberStream(keyFile.stream);
      if (opt.verbose) {
        const std::streamsize precision = std::cout.precision();
        std::cout << "sift:   write keypoints to    : '" << keyName << "'" << std::endl
                  << "sift:   floating point descr. : " << yesNo(opt.floatingPoint) << std::endl
                  << "sift:   binary descr.         : " << yesNo(opt.binary) << std::endl
                  << "sift:   unnormalized descr.   : " << yesNo(opt.unnormalized) << std::endl
                  << "sift:   descr. magnif.        : " << std::setprecision(3) << sift->magnif << std::endl;
        std::cout.precision(precision);
      }

      std::ifstream keypointsIn;
      if (opt.haveKeypoints) {
        keypointsIn.open(opt.keypointsFilename.c_str());
        if (!keypointsIn)
          throw Exception("Could not open keypoints file '" + opt.keypointsFilename + "'.");
        if (opt.verbose) std::cout << "sift:   read keypoints from   : '" << opt.keypointsFilename << "'" << std::endl;
      }
      OutputFile descFile;
      if (opt.binary) {
        if (!descFile.open(descName)) throw Exception("Could not open descriptors file '" + descName + "'.");
        if (opt.verbose) std::cout << "sift:   write descriptors to  : '" << descName << "'" << std::endl;
      }

      std::vector<std::pair<Sift::Keypoint, float>> frames;
      if (opt.haveKeypoints) {
        readKeypointFrames(keypointsIn, *sift, frames);
        if (!opt.stableOrder) std::stable_sort(frames.begin(), frames.end(), cmpKeypoints);
      }
      // Room for every record at once (a detected keypoint gives at most four),
      // so the vector never moves what it holds; pages not written stay unused.
      // Where that much cannot be had, the vector grows as it goes instead.
      if (!sink) {
        const size_t perRecord = opt.haveKeypoints || !opt.noDescriptors ? 134 : 6;
        const size_t most = opt.haveKeypoints ? frames.size() : sift->keypoints.size() * (opt.noOrientations ? 1 : 4);
        try {
          if (most <= (records->max_size() - records->size()) / perRecord)
            records->reserve(records->size() + most * perRecord);
        } catch (const std::bad_alloc&) {
        }
      }

      float descr[128];
      if (!opt.haveKeypoints && !opt.noOrientations && !opt.noDescriptors &&
          SiftEngine::getExtractionThreads() > 1) {
        // The same work spread over threads: keypoints of one octave share the
        // gradient cache, which is prepared before the threads read it; each
        // keypoint's orientations and descriptors are computed on their own
        // and emitted afterwards in list order, so the output is unchanged.
        struct Described {
          int angleCount;  // -1 for a keypoint the engine cannot use
          float angles[4];
          float descr[4][128];
        };
        const std::vector<Sift::Keypoint>& keypoints = sift->keypoints;
        const size_t chunk = 1024;
        std::vector<Described> described(chunk);
        size_t start = 0;
        while (start < keypoints.size()) {
          size_t end = start;
          while (end < keypoints.size() && end - start < chunk && keypoints[end].o == keypoints[start].o) ++end;
          bool anyUsable = false;
          for (size_t i = start; i < end && !anyUsable; ++i) anyUsable = sift->isUsable(keypoints[i]);
          if (anyUsable) sift->prepareGrad(keypoints[start].o);
          SiftEngine::Detail::forEachRowBlock(static_cast<int>(end - start), [&](int first, int last) {
            for (int j = first; j < last; ++j) {
              const Sift::Keypoint& kp = keypoints[start + j];
              Described& d = described[j];
              if (!sift->isUsable(kp)) {
                d.angleCount = -1;
                continue;
              }
              d.angleCount = sift->computeKeypointOrientations(d.angles, kp);
              for (int a = 0; a < d.angleCount; ++a) {
                std::fill(d.descr[a], d.descr[a] + 128, 0.0f);
                sift->computeKeypointDescriptor(d.descr[a], kp, d.angles[a]);
              }
            }
          });
          for (size_t i = start; i < end; ++i) {
            const Described& d = described[i - start];
            if (d.angleCount < 0) {
              std::cerr << "!" << std::endl;  // what the orientation step reports for it
              continue;
            }
            for (int a = 0; a < d.angleCount; ++a) {
              emitRecord(keyFile.stream, keyOpen, plainText, descFile, opt, " ", keypoints[i], d.angles[a],
                         d.descr[a], true, count, records);
              passRecord(sink, records);
            }
          }
          start = end;
        }
      } else if (!opt.haveKeypoints) {
        for (const Sift::Keypoint& kp : sift->keypoints) {
          float angles[4];
          int nangles;
          if (opt.noOrientations) {
            nangles = 1;
            angles[0] = 0;
          } else {
            nangles = sift->computeKeypointOrientations(angles, kp);
          }
          for (int a = 0; a < nangles; ++a) {
            if (!opt.noDescriptors) {
              std::fill(descr, descr + 128, 0.0f);
              sift->computeKeypointDescriptor(descr, kp, angles[a]);
            }
            emitRecord(keyFile.stream, keyOpen, plainText, descFile, opt, " ", kp, angles[a], descr,
                       !opt.noDescriptors, count, records);
            passRecord(sink, records);
          }
        }
      } else {
        for (const auto& frame : frames) {
          // A frame outside the image gets no descriptor computed: zeros.
          std::fill(descr, descr + 128, 0.0f);
          sift->computeKeypointDescriptor(descr, frame.first, frame.second);
          emitRecord(keyFile.stream, keyOpen, plainText, descFile, opt, "  ", frame.first, frame.second, descr,
                     true, count, records);
          passRecord(sink, records);
        }
      }

      keyFile.close();
      descFile.close();
      keypointsIn.close();
      if (opt.verbose) std::cout << "sift: job completed" << std::endl;
    } catch (const Exception& e) {
      std::cerr << std::endl << "Error processing '" << name << "': " << e.msg << std::endl;
      delete sift;
      return nullptr;
    } catch (const std::exception& e) {
      std::cerr << std::endl << "Error processing '" << name << "': " << e.what() << std::endl;
      delete sift;
      return nullptr;
    } catch (...) {
      std::cerr << std::endl << "Error processing '" << name << "': unexpected failure" << std::endl;
      delete sift;
      return nullptr;
    }
  }
  return sift;
}

}  // namespace

Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                 std::vector<std::vector<std::vector<int>>>& gss, SiftEngine::pixel_t* image, int width,
                 int height) {
  return runDriver(argc, argv, count, records, nullptr, gss, image, width, height);
}

namespace SiftEngine {
namespace Detail {

Sift* siftdriverToSink(int argc, char** argv, int* count, RecordSink& sink,
                       std::vector<std::vector<std::vector<int>>>& gss, pixel_t* image, int width, int height) {
  std::vector<double> record;
  record.reserve(134);
  return runDriver(argc, argv, count, &record, &sink, gss, image, width, height);
}

}  // namespace Detail
}  // namespace SiftEngine

Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records,
                 std::vector<std::vector<std::vector<int>>>& gss) {
  return siftdriver(argc, argv, count, records, gss, nullptr, 0, 0);
}

Sift* siftdriver(int argc, char** argv, int* count, std::vector<double>* records) {
  std::vector<std::vector<std::vector<int>>> gss;
  return siftdriver(argc, argv, count, records, gss);
}

Sift* siftdriver(int argc, char** argv, int* count) {
  std::vector<double> records;
  return siftdriver(argc, argv, count, &records);
}
