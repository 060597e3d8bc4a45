// Image arguments and pictures of the tavorin command (see tavorin-inputs.h).

#include "tavorin-inputs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "tavorin-cli.h"

namespace tavorin_tool {

namespace {

// Decoded pixels are kept up to this many in all; beyond it they are
// decoded again when needed, so a long list costs one image at a time.
const size_t kKeptPixels = size_t(256) << 20;

// A leading dot rules out hidden files and also the "." and ".." entries that readdir reports.
// Only the text after the last dot counts, in any case: "a.PNG" passes, "a.png.txt" does not.
bool isImageName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "pgm" || ext == "pnm" || ext == "png" || ext == "jpg" || ext == "jpeg";
}

// Device and inode numbers together identify a file, so two spellings of a path or two hard links
// compare equal.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::vector<std::string> expandDirectories(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    struct stat st;
    // A path that cannot be examined is passed on as it stands, so the error surfaces when the
    // image is read.
    if (::stat(arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.push_back(arg);
      continue;
    }
    DIR* dir = ::opendir(arg.c_str());
    if (dir == nullptr) failure("cannot read the directory '" + arg + "'");
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
      if (isImageName(e->d_name)) names.push_back(e->d_name);
    ::closedir(dir);
    // readdir promises no order; sorting keeps image indices repeatable between runs.
    std::sort(names.begin(), names.end());
    const std::string prefix = arg.empty() || arg.back() == '/' ? arg : arg + "/";
    size_t added = 0;
    for (const std::string& n : names) {
      struct stat f;
      // stat follows symbolic links, so a link to a regular file is accepted while a directory
      // named "x.png" is skipped.
      if (::stat((prefix + n).c_str(), &f) == 0 && S_ISREG(f.st_mode)) {
        out.push_back(prefix + n);
        ++added;
      }
    }
    if (added == 0) usageError("the directory '" + arg + "' holds no image files (.pgm, .png, .jpg)");
  }
  return out;
}

// Records the file's own size in the entry before any shrinking, and the factor even when `shrunk`
// is false, so callers can map positions back either way.
bool ImageFiles::decode(Entry& e, bool shrunk, GreyImage& out, std::string& error) {
  if (!readGreyImage(e.path, out, error, limits_.maxPixels)) {
    // Matches the wording built by overLimit in tavorin-images.cpp; the two must change together
    // or the hint disappears.
    if (error.find("is more than the limit") != std::string::npos)
      error += " (--max-pixels N reads larger images; with --resize PIXELS they are extracted smaller)";
    return false;
  }
  const double pixels = static_cast<double>(out.width) * out.height;
  e.width = out.width;
  e.height = out.height;
  e.factor = 1.0;
  if (limits_.resizePixels > 0 && pixels > static_cast<double>(limits_.resizePixels)) {
    // The square root spreads the reduction over both axes: 4000 x 1000 with a limit of 1,000,000
    // pixels gives sqrt(0.25) = 0.5, hence 2000 x 500.
    e.factor = std::sqrt(static_cast<double>(limits_.resizePixels) / pixels);
    if (shrunk) out = shrink(out, e.factor);
  }
  return true;
}

void ImageFiles::load(const std::vector<std::string>& paths, bool strict) {
  // Entries stay parallel to `paths`, unreadable files included, so an index means the same image
  // everywhere.
  entries_.assign(paths.size(), Entry());
  size_t kept = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    Entry& e = entries_[i];
    e.path = paths[i];
    GreyImage image;
    std::string error;
    if (!decode(e, true, image, error)) {
      if (strict) failure("cannot read image '" + paths[i] + "': " + error);
      e.problem = "cannot read image '" + paths[i] + "': " + error;
      continue;
    }
    // The budget counts pixels after shrinking. An image that does not fit is left to be decoded
    // again on demand, while a smaller one later in the list may still be kept.
    if (kept + image.pixels.size() <= kKeptPixels) {
      kept += image.pixels.size();
      e.image = std::move(image);
      e.kept = true;
    }
  }
}

size_t ImageFiles::readableCount() const {
  size_t n = 0;
  for (const Entry& e : entries_) n += e.problem.empty() ? 1 : 0;
  return n;
}

// Gives the image at full size, so a kept copy serves only if it was not shrunk. Otherwise the
// reference is to scratch_, which the next decoding call of grey or fetch overwrites.
const GreyImage& ImageFiles::grey(size_t i) {
  Entry& e = entries_[i];
  if (e.kept && e.factor == 1.0) return e.image;
  std::string error;
  if (!decode(e, false, scratch_, error)) failure("cannot read image '" + e.path + "': " + error);
  return scratch_;
}

CatalogueError ImageFiles::fetch(size_t index, CatalogueImage& out) {
  Entry& e = entries_[index];
  out.label = e.path;
  // A problem found by load is reported as a usage error; a file that decoded then but fails now
  // is an io error.
  if (!e.problem.empty()) return CatalogueError(CatalogueErrorKind::usage, e.problem);
  const GreyImage* image = &e.image;
  if (!e.kept) {
    std::string error;
    if (!decode(e, true, scratch_, error))
      return CatalogueError(CatalogueErrorKind::io, "cannot read image '" + e.path + "': " + error);
    image = &scratch_;
  }
  out.buffer.width = image->width;
  out.buffer.height = image->height;
  // The buffer borrows the pixels of the entry or of scratch_: they must be used before another
  // fetch or grey decodes into scratch_, or load replaces the entries.
  out.buffer.pixels = const_cast<unsigned char*>(image->pixels.data());
  return CatalogueError();
}

ImageSupply ImageFiles::supply() {
  ImageSupply s;
  s.count = entries_.size();
  // The callback holds `this`, so the supply must not outlive this object; its count is the one at
  // the time of the call.
  s.fetch = [this](size_t index, CatalogueImage& out) { return fetch(index, out); };
  return s;
}

// Numbers pictures from 1 when there are several: "out/a.png" with index 0 of 3 becomes
// "out/a-1.png".
std::string drawPath(const std::string& out, size_t index, size_t count) {
  if (count <= 1) return out;
  size_t slash = out.find_last_of('/');
  size_t dot = out.find_last_of('.');
  std::string suffix = "-" + std::to_string(index + 1);
  // A dot in a directory name or at the start of the file name begins no extension: "v1.2/out"
  // becomes "v1.2/out-1".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return out + suffix;
  return out.substr(0, dot) + suffix + out.substr(dot);
}

void checkPicturePath(const std::string& out, const std::string& database) {
  struct stat o;
  // A path that does not exist yet cannot be one of the database's files.
  if (::stat(out.c_str(), &o) != 0) return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat d;
    if (::stat((database + suffix).c_str(), &d) == 0 && sameFile(o, d))
      usageError("--draw " + out + " is the database " + database + "; choose another picture file");
  }
}

namespace {

// From a position in the shrunk image to the file's pixels.
double back(double v, double factor) { return (v + 0.5) / factor - 0.5; }

// Scale is a length, so it is divided without the half-pixel shift: at factor 0.5, x = 10 becomes
// 20.5 and scale 3 becomes 6.
void markToOriginal(KeypointMark& k, double factor) {
  k.x = back(k.x, factor);
  k.y = back(k.y, factor);
  k.scale /= factor;
}

// In scale * R * p + translation the half-pixel shift enters once, so the translation takes it and
// the scale is only divided.
void poseToOriginal(Pose& p, double factor) {
  p.scale /= factor;
  p.columnTranslation = back(p.columnTranslation, factor);
  p.rowTranslation = back(p.rowTranslation, factor);
}

}  // namespace

void toOriginal(std::vector<KeypointMark>& marks, double factor) {
  if (factor == 1.0) return;
  for (KeypointMark& k : marks) markToOriginal(k, factor);
}

// Must run once per result, since a second call would enlarge the positions again. The size is set
// even when nothing was shrunk.
void toOriginal(ImageMatches& image, double factor, int width, int height) {
  image.width = width;
  image.height = height;
  if (factor == 1.0) return;
  for (FoundMatch& m : image.matches) {
    poseToOriginal(m.pose, factor);
    toOriginal(m.inliers, factor);
    for (int c = 0; c < 4; ++c) {
      m.outlineX[c] = back(m.outlineX[c], factor);
      m.outlineY[c] = back(m.outlineY[c], factor);
    }
  }
  // The homography's rows go through the same map, x = (x' + 0.5) / f - 0.5:
  // its last row, and so its scaling, stays.
  const double shift = 0.5 / factor - 0.5;
  for (FoundAnswer& a : image.answers) {
    poseToOriginal(a.pose, factor);
    toOriginal(a.supportMarks, factor);
    for (int c = 0; c < 8; ++c) a.corners[c] = back(a.corners[c], factor);
    double* h = a.homography;
    // At factor 0.5 the shift is 0.5, so each of the first two rows becomes twice itself plus half
    // the last row.
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) h[3 * r + c] = h[3 * r + c] / factor + shift * h[6 + c];
  }
}

void writePicture(const Picture& picture, const std::string& path) {
  std::string error;
  if (!picture.write(path, error)) failure("cannot write picture '" + path + "': " + error);
}

}  // namespace tavorin_tool
