#ifndef TAVORIN_TOOLS_TAVORIN_OUTPUT_H
#define TAVORIN_TOOLS_TAVORIN_OUTPUT_H

// What tavorin prints: the result of each command as text or as one JSON
// document on standard output, and its own notes on standard error. Standard
// output carries only the result; the library's progress text is sent to
// standard error (or nowhere with --quiet). The JSON documents come from
// tavorin-json.h, which the HTTP server shares.

#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/types.h"

namespace tavorin_tool {

// Everything written to file descriptor 1 while the command runs goes to
// standard error or, with quiet, nowhere; the result is collected and
// written to the real standard output at the end.
class ResultChannel {
public:
  void open(bool quiet);
  std::ostringstream& out() { return text_; }
  void discard() { text_.str(std::string()); }
  // Writes the collected result; false when it could not be written.
  bool flush();

private:
  int resultFd_ = -1;
  std::ostringstream text_;
};

// The tool's own messages, on standard error after what the library wrote.
std::ostream& note();

// The colour names of drawn matches, by the match's place in the answer.
const char* colourName(size_t index);
const unsigned char* colour(size_t index);

struct KeypointsOfImage {
  std::string image;
  int width = 0;
  int height = 0;
  std::vector<KeypointMark> keypoints;
  std::string picture;  // empty when none was drawn
};

// One result printer per command, each writing text or JSON.
class Output {
public:
  Output(std::ostream& out, bool json, const std::string& database) : out_(out), json_(json), database_(database) {}

  void learned(const std::vector<LearnedObject>& objects);
  void addedViews(const std::vector<AddedView>& views);
  void addedModels(const std::vector<AddedModel>& models);
  void forgotten(const ForgottenObject& o);
  void forgottenModel(const ForgottenModel& m);
  void forgottenViews(const std::vector<ForgottenView>& views);
  void renamed(const Renamed& r);
  void parameterSet(const std::string& name, double value);
  void parameters(const Parameters& p, const std::vector<std::string>& names);
  void listing(const CatalogueListing& l);
  // pictures: one path per image, empty when none was drawn.
  void found(const std::vector<ImageMatches>& images, const std::vector<std::string>& pictures);
  void keypoints(const std::vector<KeypointsOfImage>& images);
  void exported(const TextExport& e);
  void imported(const TextImport& i);

private:
  std::ostream& out_;
  bool json_;
  std::string database_;
};

}  // namespace tavorin_tool

#endif
