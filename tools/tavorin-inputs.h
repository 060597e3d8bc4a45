#ifndef TAVORIN_TOOLS_TAVORIN_INPUTS_H
#define TAVORIN_TOOLS_TAVORIN_INPUTS_H

// The files a tavorin command reads and writes besides the catalogue: the
// images it is given (directories stand for their image files), decoded
// before the catalogue is touched, and the pictures --draw writes.

#include <cstddef>
#include <string>
#include <vector>

#include "catalogue/types.h"
#include "tavorin-images.h"

namespace tavorin_tool {

// Each directory among the arguments replaced by its image files (.pgm,
// .pnm, .png, .jpg, .jpeg in any case, not hidden), sorted by name. A
// directory without any is a usage error.
std::vector<std::string> expandDirectories(const std::vector<std::string>& args);

// What a command reads of an image: files declaring more than maxPixels
// are refused before decoding; images above resizePixels (0: none) are
// shrunk to at most that many before extraction.
struct ImageLimits {
  long long maxPixels = 50000000;
  long long resizePixels = 0;
};

// The images of a command. Every file is decoded when loaded, so that an
// unreadable one is known before anything is locked or changed; the decoded
// pixels are kept while they are few (else the catalogue's requests decode
// the file again, and a file that no longer decodes the same fails then).
// The catalogue sees the images shrunk as the limits say; positions in them
// go back to the file's pixels through toOriginal.
class ImageFiles {
public:
  explicit ImageFiles(const ImageLimits& limits = ImageLimits()) : limits_(limits) {}
  // Decodes every file. Strict: the first that cannot be read ends the
  // command (exit status 2, naming it). Lenient (find): each failure is kept
  // for its file.
  void load(const std::vector<std::string>& paths, bool strict);
  size_t size() const { return entries_.size(); }
  const std::string& path(size_t i) const { return entries_[i].path; }
  bool readable(size_t i) const { return entries_[i].problem.empty(); }
  // Why image i cannot be read (empty when it can).
  const std::string& problem(size_t i) const { return entries_[i].problem; }
  size_t readableCount() const;
  // The supply the catalogue's operations take.
  ImageSupply supply();
  // The pixels of image i at the file's own size, for drawing.
  const GreyImage& grey(size_t i);
  // The factor image i was shrunk by (1 when it was not).
  double factor(size_t i) const { return entries_[i].factor; }
  // The file's own size (0 x 0 when it cannot be read).
  int width(size_t i) const { return entries_[i].width; }
  int height(size_t i) const { return entries_[i].height; }

private:
  struct Entry {
    std::string path;
    std::string problem;
    bool kept = false;
    double factor = 1.0;
    int width = 0, height = 0;
    GreyImage image;
  };
  CatalogueError fetch(size_t index, CatalogueImage& out);
  // Decodes entry e's file (shrunk when `shrunk`) into out; false with the
  // reason in `error`.
  bool decode(Entry& e, bool shrunk, GreyImage& out, std::string& error);

  ImageLimits limits_;
  std::vector<Entry> entries_;
  GreyImage scratch_;
};

// Positions in an image shrunk by `factor` moved to the file's pixels: the
// matches' and answers' poses, homographies, outlines and keypoints, and
// the image's size.
void toOriginal(ImageMatches& image, double factor, int width, int height);
void toOriginal(std::vector<KeypointMark>& marks, double factor);

// OUT for one image; OUT-k before the extension for image k of several.
std::string drawPath(const std::string& out, size_t index, size_t count);
// Refuses a picture path that reaches the catalogue or its journal files.
void checkPicturePath(const std::string& out, const std::string& database);
void writePicture(const Picture& picture, const std::string& path);

}  // namespace tavorin_tool

#endif
