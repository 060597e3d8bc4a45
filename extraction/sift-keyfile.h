#ifndef TAVORIN_EXTRACTION_SIFT_KEYFILE_H
#define TAVORIN_EXTRACTION_SIFT_KEYFILE_H

// The driver's files: opening output files safely, the text of keypoint
// lines, and reading keypoint frames back. Internal (not installed).
#include <ext/stdio_filebuf.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "extraction/sift.h"

namespace SiftEngine {
namespace Detail {

// An output file opened without following a symbolic link at its final
// component. A new file gets mode 0600; an existing one is used only when it is
// a regular file of the caller with a single link. A planted link or foreign
// file at a predictable path (a scratch file in a shared directory) thus never
// redirects the write.
//
// An existing file is written over in place and cut to the written length
// when it is closed, instead of being emptied first: rewriting the same file
// on every run then reuses its cached pages rather than freeing and
// allocating them again. The closed file holds exactly the bytes written.
class OutputFile {
public:
  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False (nothing opened) when the file cannot be opened or is refused.
  bool open(const std::string& name);
  bool isOpen() const { return buffer_ != nullptr; }
  // Flushes, cuts the file to what was written and closes it; a failure
  // marks stream as failed.
  void close();

  std::ostream stream;

private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
  int fd_;
};

// One keypoint line built in memory, written to the stream at flush: numbers
// that formatFixed cannot take (not finite, or too large) go through the
// stream itself, after the text before them.
class LineText {
public:
  explicit LineText(std::ostream& os) : os_(os), end_(text_) {}
  void fixed(float value, int decimals);
  void text(const char* s);
  // " b" for each of the 128 bytes.
  void descriptorBytes(const unsigned char* bytes);
  void flush();

private:
  std::ostream& os_;
  char text_[1024];  // four numbers of at most 21 characters, separators, 128 bytes, line end
  char* end_;
};

// Reads keypoint frames: x, y, sigma, orientation per line, the rest of the
// line ignored; a last line without its line end is not used. Throws
// Exception("Error reading keypoints file.") for a line that does not parse.
void readKeypointFrames(std::istream& in, const Sift& sift, std::vector<std::pair<Sift::Keypoint, float>>& out);

}  // namespace Detail
}  // namespace SiftEngine

#endif
