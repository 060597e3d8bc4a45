// The service's database file: a header with the stored images, then the
// knowledge-base section.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "image/PGMImg.h"
#include "service/SiftTavorin.h"
#include "service/internal.h"
#include "service/settings.h"

namespace {

// ---------------------------------------------------------------- saving

void writeImage(std::ofstream& out, SIFTImage& image) {
  const ImageBuffer& b = image.buffer;
  out << image.id << std::endl;
  out << b.width << " " << b.height << std::endl;
  if (b.pixels != nullptr && b.width > 0 && b.height > 0) {
    const size_t n = static_cast<size_t>(b.width) * static_cast<size_t>(b.height);
    for (size_t i = 0; i < n; ++i) out << static_cast<unsigned>(b.pixels[i]) << " ";
  }
  out << std::endl;
  out << static_cast<unsigned long>(image.gaussianSpace.size()) << std::endl;
  for (const std::vector<std::vector<int>>& octave : image.gaussianSpace) {
    out << static_cast<unsigned long>(octave.size()) << std::endl;
    for (const std::vector<int>& level : octave) {
      out << static_cast<unsigned long>(level.size()) << std::endl;
      for (int v : level) out << v << " ";
    }
    out << std::endl;
  }
  out << static_cast<unsigned long>(image.keypoints.size()) << std::endl;
  for (keypoint* k : image.keypoints) out << (k ? k->getID() : -1) << " ";
  out << std::endl;
}

std::string errnoText() { return std::strerror(errno); }

// The mode a newly created file would get, or the target's own when it exists.
mode_t targetMode(const char* fileName) {
  struct stat st;
  if (stat(fileName, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Flushes the directory that holds path (a rename in it) to disk; the reason
// when that fails. A file system that cannot sync directories (EINVAL) has
// nothing to flush.
std::string syncDirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "its directory could not be opened to flush it: " + errnoText();
  std::string why;
  if (fsync(fd) != 0 && errno != EINVAL) why = "flushing its directory to disk failed: " + errnoText();
  close(fd);
  return why;
}

// ---------------------------------------------------------------- loading

// Reads blank-separated integers from the stream's buffer, counting lines;
// any token that is not wholly a decimal integer in range, or the end of the
// file, is a failure that names the line and what was being read.
class NumberReader {
public:
  explicit NumberReader(std::istream& in) : in_(in), buf_(in.rdbuf()), size_(-1), line_(1) {
    const std::streampos here = in_.tellg();
    if (here == std::streampos(-1)) return;  // not seekable: no bound
    if (in_.seekg(0, std::ios::end)) {
      const std::streampos end = in_.tellg();
      if (end != std::streampos(-1)) size_ = static_cast<long long>(end);
    }
    in_.clear();
    in_.seekg(here);
  }

  // Bytes between the read position and the end of the file; LLONG_MAX when
  // the stream cannot tell.
  long long bytesLeft() {
    const std::streampos here = in_.tellg();
    if (size_ < 0 || here == std::streampos(-1)) return LLONG_MAX;
    return size_ - static_cast<long long>(here);
  }

  bool read(long long low, long long high, long long& value, const char* what) {
    if (!nextToken()) return fail(std::string("the file ends before ") + what);
    // Bounded, so that a file without blanks (a device, binary data) cannot
    // grow one token without end.
    if (token_.size() > static_cast<size_t>(ServiceSettings::kMaxNumberChars))
      return fail(std::string("a ") + what + " longer than " +
                  std::to_string(ServiceSettings::kMaxNumberChars) + " characters is no number");
    const char* first = token_.data();
    const char* last = first + token_.size();
    auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc() || result.ptr != last)
      return fail(std::string("'") + token_ + "' is not a valid " + what);
    if (value < low || value > high)
      return fail(std::string(what) + " " + token_ + " is out of range");
    return true;
  }

  bool readInt(int low, int& value, const char* what) {
    long long v = 0;
    if (!read(low, INT_MAX, v, what)) return false;
    value = static_cast<int>(v);
    return true;
  }

  bool fail(const std::string& message) {
    if (error_.empty()) error_ = "line " + std::to_string(line_) + ": " + message;
    return false;
  }

  const std::string& error() const { return error_; }

  // Skips blanks and line ends; the line on which the next token starts.
  int nextLine() {
    skipBlanks();
    return line_;
  }

private:
  static bool isSpace(int c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  }

  int skipBlanks() {
    int c = buf_ ? buf_->sgetc() : kEnd;
    while (c != kEnd && isSpace(c)) {
      if (c == '\n') ++line_;
      c = buf_->snextc();
    }
    return c;
  }

  // The next blank-separated token, at most one character longer than any
  // number may be; false at the end of the file.
  bool nextToken() {
    token_.clear();
    int c = skipBlanks();
    if (c == kEnd) return false;
    while (c != kEnd && !isSpace(c) &&
           token_.size() <= static_cast<size_t>(ServiceSettings::kMaxNumberChars)) {
      token_.push_back(static_cast<char>(c));
      c = buf_->snextc();
    }
    return true;
  }

  static constexpr int kEnd = std::char_traits<char>::eof();
  std::istream& in_;
  std::streambuf* buf_;
  long long size_;
  int line_;
  std::string token_;
  std::string error_;
};

struct LoadedImages {
  std::vector<SIFTImage*> images;
  std::vector<std::vector<int>> keypointIDs;  // one list per image, in file order
  ~LoadedImages() {
    for (SIFTImage* image : images) {
      image->clearImage();
      delete image;
    }
  }
};

bool readImage(NumberReader& reader, std::ostringstream& log, int nextImageID,
               std::unordered_set<int>& seenIDs, LoadedImages& loaded) {
  int id = 0;
  if (!reader.readInt(0, id, "image ID")) return false;
  if (id >= nextImageID || !seenIDs.insert(id).second)
    return reader.fail("image ID " + std::to_string(id) +
                       " repeats or is not below the next image ID " + std::to_string(nextImageID));
  SIFTImage* image = new SIFTImage(id);
  loaded.images.push_back(image);  // freed by loaded on failure

  log << "\tReading ImageBuffer\n";
  int width = 0, height = 0;
  if (!reader.readInt(0, width, "image width") || !reader.readInt(0, height, "image height"))
    return false;
  const long long pixelCount = static_cast<long long>(width) * height;
  if (pixelCount > PGMImg::maxPixels)
    return reader.fail("image size " + std::to_string(width) + " x " + std::to_string(height) +
                       " is too large");
  // Each pixel takes at least a digit and a blank: a size the rest of the
  // file cannot hold is refused before its pixels are allocated.
  if (pixelCount > reader.bytesLeft() / 2 + 1)
    return reader.fail("image size " + std::to_string(width) + " x " + std::to_string(height) +
                       " is more than the rest of the file holds");
  log << "\t\t" << height << "x" << width << "\n";
  image->buffer.width = width;
  image->buffer.height = height;
  if (pixelCount > 0) {
    image->buffer.pixels = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(pixelCount)));
    if (image->buffer.pixels == nullptr) return reader.fail("no memory for the image's pixels");
    for (long long i = 0; i < pixelCount; ++i) {
      long long v = 0;
      if (!reader.read(0, UINT_MAX, v, "pixel value")) return false;
      image->buffer.pixels[i] = static_cast<unsigned char>(v & 0xff);
    }
  }

  log << "\tReading Gaussian Space\n";
  int octaves = 0;
  if (!reader.readInt(0, octaves, "octave count")) return false;
  log << "\t\tnumOctaves = " << octaves << "\n";
  for (int o = 0; o < octaves; ++o) {
    int levels = 0;
    if (!reader.readInt(0, levels, "level count")) return false;
    image->gaussianSpace.emplace_back();
    for (int l = 0; l < levels; ++l) {
      int values = 0;
      if (!reader.readInt(0, values, "level value count")) return false;
      std::vector<int> level;
      for (int i = 0; i < values; ++i) {
        long long v = 0;
        if (!reader.read(INT_MIN, INT_MAX, v, "scale-space value")) return false;
        level.push_back(static_cast<int>(v));
      }
      image->gaussianSpace.back().push_back(std::move(level));
    }
  }

  log << "\tReading keypoint IDs\n";
  int idCount = 0;
  if (!reader.readInt(0, idCount, "keypoint ID count")) return false;
  std::vector<int> ids;
  for (int i = 0; i < idCount; ++i) {
    long long v = 0;
    if (!reader.read(INT_MIN, INT_MAX, v, "keypoint ID")) return false;
    ids.push_back(static_cast<int>(v));
  }
  loaded.keypointIDs.push_back(std::move(ids));
  return true;
}

// The knowledge base's reason for refusing its section, without the words
// that say what the service's message says already.
std::string knowledgeSectionFault(std::string message) {
  const std::string said = "Cannot read the knowledge base: ";
  if (message.compare(0, said.size(), said) == 0) message.erase(0, said.size());
  if (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

// Collects what the knowledge base prints on standard output while reading,
// so that it can be shown in order with the service's own progress text.
class StdoutCapture {
public:
  StdoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { release(); }
  std::string release() {
    if (previous_ != nullptr) {
      std::cout.rdbuf(previous_);
      previous_ = nullptr;
    }
    return buffer_.str();
  }

private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

}  // namespace

bool SiftTavorin::saveToFile(const char* fileName, bool saveImages) {
  const Call call(*this);
  clearTestState();
  if (fileName == nullptr || fileName[0] == '\0')
    return report("cannot save the database: no file name given");
  const std::string failure = std::string("cannot save the database to '") + fileName + "': ";
  // The whole database into an open stream; the reason when it fails.
  auto writeAll = [&](std::ofstream& out) -> std::string {
    out.precision(8);
    out.setf(std::ios::fixed | std::ios::showpoint);
    out << (saveImages ? 1 : 0) << std::endl;
    if (saveImages) {
      out << nextImageID << std::endl;
      out << static_cast<unsigned long>(imageDatabase.size()) << std::endl;
      for (SIFTImage* image : imageDatabase) {
        writeImage(out, *image);
        if (!out) break;
      }
    }
    if (out) knowledgeBase.saveToFile(out);
    out.flush();
    if (!out) return "writing failed";
    out.close();
    if (out.fail()) return "closing failed";
    return std::string();
  };

  // A symbolic link is followed: the file it names is replaced and the link
  // stays. A target that is no regular file (a pipe, a device) cannot be
  // replaced by renaming, and renaming over it would destroy it: it is
  // written directly.
  std::string target = fileName;
  if (char* real = realpath(fileName, nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat targetStat;
  if (stat(target.c_str(), &targetStat) == 0 && !S_ISREG(targetStat.st_mode) &&
      !S_ISDIR(targetStat.st_mode)) {
    std::ofstream out(target.c_str(), std::ios::out | std::ios::trunc);
    const std::string why = out ? writeAll(out) : "cannot open it for writing";
    if (why.empty()) return true;
    return report(failure + why);
  }

  // Everything goes to a temporary file beside the target, which replaces the
  // target only once it is complete and on disk, so a failed save (or a crash
  // at any point) leaves the old file or the new one, never a part.
  std::string temp = target + ".XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) return report(failure + "cannot create a file beside it: " + errnoText());
  close(fd);
  std::string why;
  {
    std::ofstream out(temp.c_str(), std::ios::out | std::ios::trunc);
    why = out ? writeAll(out) : "cannot open '" + temp + "' for writing";
  }
  if (why.empty()) {
    const int sync = open(temp.c_str(), O_RDONLY);
    if (sync < 0 || fsync(sync) != 0) why = "flushing to disk failed: " + errnoText();
    if (sync >= 0) close(sync);
  }
  if (why.empty() && chmod(temp.c_str(), targetMode(target.c_str())) != 0)
    why = "setting the file mode failed: " + errnoText();
  if (why.empty() && std::rename(temp.c_str(), target.c_str()) != 0)
    why = "cannot replace the file: " + errnoText();
  if (!why.empty()) {
    std::remove(temp.c_str());
    return report(failure + why + "; nothing was changed");
  }
  // The rename lives in the directory: until the directory is on disk too, a
  // crash may bring back the old file.
  why = syncDirectoryOf(target);
  if (!why.empty())
    return report(failure + "the file was replaced, but " + why +
                  ", so the new file may not survive a crash");
  return true;
}

bool SiftTavorin::loadFile(const char* fileName) {
  const Call call(*this);
  if (fileName == nullptr || fileName[0] == '\0')
    return report("cannot load a database: no file name given");
  auto refuse = [&](const std::string& why) {
    return report(std::string("cannot load the database '") + fileName + "': " + why +
                  "; the service is unchanged");
  };
  std::ifstream in(fileName);
  if (!in) return refuse("cannot open it: " + errnoText());

  // The whole file is read into local records first; the service changes
  // only when all of it has been read, so the progress text waits too.
  std::ostringstream log;
  log << "Loading SiftTavorin database from " << fileName << "\n";
  NumberReader reader(in);
  long long flag = 0;
  if (!reader.read(0, 1, flag, "image flag")) return refuse(reader.error());
  int loadedNextImageID = nextImageID;
  LoadedImages loaded;
  if (flag == 1) {
    if (!reader.readInt(0, loadedNextImageID, "next image ID")) return refuse(reader.error());
    int count = 0;
    if (!reader.readInt(0, count, "image count")) return refuse(reader.error());
    log << "Number of images: " << count << "\n";
    std::unordered_set<int> seenIDs;
    for (int i = 0; i < count; ++i) {
      log << "Reading SIFTImage #" << i << "\n";
      if (!readImage(reader, log, loadedNextImageID, seenIDs, loaded)) return refuse(reader.error());
    }
  }
  log << "Reading Knowledgebase\n";
  const int kbLine = reader.nextLine();

  // The knowledge base reads into a fresh store; the counters it sets are
  // put back when the section does not read.
  const int savedKeypointID = keypointID;
  const int savedKeygroupID = keygroupID;
  KnowledgeBase fresh;
  bool kbRead = false;
  std::string kbOutput;
  std::string kbFault;
  {
    StdoutCapture capture;
    try {
      kbRead = fresh.readFromFile(in);
    } catch (const std::exception& e) {
      kbFault = e.what();
    } catch (...) {
      kbFault = "an unknown fault";
    }
    kbOutput = capture.release();
  }
  if (!kbRead) {
    keypointID = savedKeypointID;
    keygroupID = savedKeygroupID;
    std::cout << kbOutput << std::flush;
    if (kbFault.empty()) kbFault = knowledgeSectionFault(fresh.lastError());
    return refuse("its knowledge-base section (from line " + std::to_string(kbLine) +
                  ") does not read" + (kbFault.empty() ? std::string() : ": " + kbFault));
  }
  log << kbOutput;
  log << "Check: imageDatabase.size() == " << loaded.images.size()
      << "; keypointIDs.size() == " << loaded.keypointIDs.size() << "\n";

  // Each saved ID names the first stored keypoint that carries it.
  std::unordered_map<int, keypoint*> byID;
  byID.reserve(fresh.keypoints.size());
  for (keypoint* k : fresh.keypoints) byID.emplace(k->getID(), k);
  for (size_t i = 0; i < loaded.images.size(); ++i) {
    log << "Linking imageDatabase[" << i << "]\n";
    for (int id : loaded.keypointIDs[i]) {
      auto found = byID.find(id);
      if (found != byID.end()) loaded.images[i]->keypoints.push_back(found->second);
    }
  }

  // Commit. The test keypoints are unhooked while the stored keypoints they
  // point at still live; keypoints that only the old images held go after
  // the old store.
  clearTestState();
  const std::vector<keypoint*> orphans = keypointsOnlyImagesHold(imageDatabase, knowledgeBase);
  for (SIFTImage* image : imageDatabase) {
    image->clearImage();
    delete image;
  }
  imageDatabase.clear();
  imageDatabase.swap(loaded.images);  // loaded now holds nothing to free
  knowledgeBase.swapContents(fresh);
  fresh.cleanUpMemory();
  for (keypoint* k : orphans) delete k;
  if (flag == 1) nextImageID = loadedNextImageID;

  std::cout << log.str() << std::flush;
  return true;
}
