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
#include "service/imagekeys.h"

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

// ---------------------------------------------------------------- loading

// Reads whitespace-separated integers; any token that is not wholly a decimal
// integer in range, or the end of the file, is a failure that names what was
// being read.
class NumberReader {
public:
  explicit NumberReader(std::istream& in) : in_(in) {}

  bool read(long long low, long long high, long long& value, const char* what) {
    if (!(in_ >> token_)) return fail(std::string("the file ends before ") + what);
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
    if (error_.empty()) error_ = message;
    return false;
  }

  const std::string& error() const { return error_; }

  // Bytes from here to the end of the file, or -1 when the stream cannot tell.
  long long bytesLeft() {
    std::streambuf* buf = in_.rdbuf();
    if (buf == nullptr || !in_.good()) return -1;
    const std::streampos here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
    if (here == std::streampos(-1)) return -1;
    const std::streampos end = buf->pubseekoff(0, std::ios::end, std::ios::in);
    buf->pubseekpos(here, std::ios::in);
    if (end == std::streampos(-1) || end < here) return -1;
    return static_cast<long long>(end - here);
  }

private:
  std::istream& in_;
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
  // Each pixel takes a digit and a separator: a header promising more than
  // the rest of the file can hold fails before its pixels are allocated.
  const long long left = reader.bytesLeft();
  if (pixelCount > 0 && left >= 0 && left < 2 * pixelCount - 1)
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
  clearTestState();
  if (fileName == nullptr || fileName[0] == '\0') {
    std::cerr << "siftTavorin: cannot save the database: no file name given" << std::endl;
    return false;
  }
  // The file the name finally refers to: a symbolic link stays a link and
  // the file it leads to is the one replaced. Anything but a regular file (a
  // device such as /dev/full, a pipe, a directory) is refused, as renaming
  // over it would put a regular file in its place.
  std::string target = fileName;
  struct stat st;
  if (lstat(fileName, &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = realpath(fileName, nullptr);
    if (resolved == nullptr) {
      std::cerr << "siftTavorin: cannot save the database to '" << fileName
                << "': cannot follow the symbolic link: " << errnoText() << std::endl;
      return false;
    }
    target = resolved;
    std::free(resolved);
  }
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    std::cerr << "siftTavorin: cannot save the database to '" << fileName
              << "': it is not a regular file; nothing was changed" << std::endl;
    return false;
  }
  // Everything goes to a temporary file beside the target, which replaces the
  // target only once it is complete, so a failed save leaves the old file.
  std::string temp = target + ".XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    std::cerr << "siftTavorin: cannot save the database to '" << fileName
              << "': cannot create a file beside it: " << errnoText() << std::endl;
    return false;
  }
  close(fd);
  std::string failure;
  {
    std::ofstream out(temp.c_str(), std::ios::out | std::ios::trunc);
    if (!out) {
      failure = "cannot open '" + temp + "' for writing";
    } else {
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
      if (!out) failure = "writing failed";
      out.close();
      if (failure.empty() && out.fail()) failure = "closing failed";
    }
  }
  if (failure.empty()) {
    const int sync = open(temp.c_str(), O_RDONLY);
    if (sync < 0 || fsync(sync) != 0) failure = "flushing to disk failed: " + errnoText();
    if (sync >= 0) close(sync);
  }
  if (failure.empty() && chmod(temp.c_str(), targetMode(target.c_str())) != 0)
    failure = "setting the file mode failed: " + errnoText();
  if (failure.empty() && std::rename(temp.c_str(), target.c_str()) != 0)
    failure = "cannot replace the file: " + errnoText();
  if (!failure.empty()) {
    std::remove(temp.c_str());
    std::cerr << "siftTavorin: cannot save the database to '" << fileName << "': " << failure
              << "; nothing was changed" << std::endl;
    return false;
  }
  return true;
}

bool SiftTavorin::loadFile(const char* fileName) {
  if (fileName == nullptr || fileName[0] == '\0') {
    std::cerr << "siftTavorin: cannot load a database: no file name given" << std::endl;
    return false;
  }
  auto refuse = [&](const std::string& why) {
    std::cerr << "siftTavorin: cannot load the database '" << fileName << "': " << why
              << "; the service is unchanged" << std::endl;
    return false;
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

  // The knowledge base reads into a fresh store; the counters it sets are
  // put back when the section does not read.
  const int savedKeypointID = keypointID;
  const int savedKeygroupID = keygroupID;
  KnowledgeBase fresh;
  bool kbRead = false;
  std::string kbOutput;
  {
    StdoutCapture capture;
    try {
      kbRead = fresh.readFromFile(in);
    } catch (const std::exception& e) {
      std::cerr << "siftTavorin: reading the knowledge base failed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "siftTavorin: reading the knowledge base failed" << std::endl;
    }
    kbOutput = capture.release();
  }
  if (!kbRead) {
    keypointID = savedKeypointID;
    keygroupID = savedKeygroupID;
    std::cout << kbOutput << std::flush;
    return refuse("its knowledge-base section does not read");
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
