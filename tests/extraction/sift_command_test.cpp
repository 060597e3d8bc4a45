// The sift command on the user's files: an output file that cannot be
// written is an error, PGM headers with several comment lines and PNG and
// JPEG files are read, and --help names every option the command takes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavorin-images.h"
#include "util/testutil.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SiftCommand : public ::testing::Test {
protected:
  void SetUp() override {
    dir = testutil::makeTempDir();
    std::string error;
    ASSERT_TRUE(tavorin_tool::readGreyImage(testutil::samplePath("rocket.pgm"), image, error)) << error;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  // Runs the command with the arguments; its exit status, standard error in err.
  int run(const std::string& args, std::string* err = nullptr, std::string* out = nullptr) {
    const std::string cmd = std::string(SIFT_TOOL_PATH) + " " + args + " > " + path("out.txt") + " 2> " +
                            path("err.txt");
    const int status = std::system(cmd.c_str());
    if (err) *err = readFile(path("err.txt"));
    if (out) *out = readFile(path("out.txt"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir;
  tavorin_tool::GreyImage image;
};

TEST_F(SiftCommand, AnOutputFileThatCannotBeWrittenIsAnError) {
  std::string error;
  ASSERT_TRUE(tavorin_tool::writePgm(path("in.pgm"), image, error)) << error;
  std::string err;
  EXPECT_EQ(run("-o " + path("missing/out.key") + " " + path("in.pgm"), &err), 1);
  EXPECT_NE(err.find("Could not open output file '" + path("missing/out.key") + "'."), std::string::npos) << err;
  EXPECT_EQ(run("--prefix " + path("missing/") + " " + path("in.pgm"), &err), 1);
  EXPECT_NE(err.find("Could not open output file"), std::string::npos) << err;
  EXPECT_EQ(run(path("in.pgm"), &err), 0) << err;
  EXPECT_FALSE(readFile(path("in.key")).empty());
}

// Every form of the same pixels gives the same key file: a raw PGM, one whose
// header has several comment lines (as image converters write them), a plain
// PGM and a PNG; a JPEG (lossy) is read too.
TEST_F(SiftCommand, PgmWithCommentsPngAndJpegAreRead) {
  std::string error;
  ASSERT_TRUE(tavorin_tool::writePgm(path("raw.pgm"), image, error)) << error;
  {
    std::ofstream out(path("comments.pgm").c_str(), std::ios::binary);
    out << "P5\n# made by a converter\n# on some day\n" << image.width << " " << image.height
        << "\n# third comment\n# fourth\n255\n";
    out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  }
  ASSERT_TRUE(tavorin_tool::writePng(path("image.png"), image, 1, error)) << error;
  ASSERT_TRUE(tavorin_tool::writeJpeg(path("image.jpg"), image, 95, error)) << error;
  std::string err;
  ASSERT_EQ(run(path("raw.pgm"), &err), 0) << err;
  const std::string expected = readFile(path("raw.key"));
  ASSERT_FALSE(expected.empty());
  for (const char* name : {"comments.pgm", "image.png"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(run("-o " + path("got.key") + " " + path(name), &err), 0) << err;
    EXPECT_EQ(readFile(path("got.key")), expected);
  }
  // The sample itself is a plain PGM with a comment.
  ASSERT_EQ(run("-o " + path("got.key") + " " + testutil::samplePath("rocket.pgm"), &err), 0) << err;
  EXPECT_EQ(readFile(path("got.key")), expected);
  ASSERT_EQ(run(path("image.jpg"), &err), 0) << err;
  EXPECT_GT(readFile(path("image.jpg.key")).size(), expected.size() / 2);
  // A file that is no image: exit 1, the reason named.
  std::ofstream(path("text.pgm").c_str()) << "not an image\n";
  EXPECT_EQ(run(path("text.pgm"), &err), 1);
  EXPECT_NE(err.find("Error processing '" + path("text.pgm") + "': Could not read the image: "), std::string::npos)
      << err;
}

TEST_F(SiftCommand, HelpNamesEveryOptionItTakes) {
  std::string out;
  ASSERT_EQ(run("--help", nullptr, &out), 0);
  // The options the command parses, each with its short form where it has one.
  const std::vector<std::string> options = {
      "-v, --verbose", "-h, --help", "-o, --output", "-p, --prefix", "-b, --binary", "-k, --keypoints",
      "--save-gss", "-O, --octaves", "-S, --levels", "-f, --first-octave", "-t, --threshold",
      "-e, --edge-threshold", "--magnif", "--no-descriptors", "--no-orientations", "--stable-order",
      "--unnormalized", "--floating-point", "--exact"};
  for (const std::string& o : options) EXPECT_NE(out.find(o), std::string::npos) << o;
  // Each one listed is taken: none gives an unknown-option error.
  std::string error;
  ASSERT_TRUE(tavorin_tool::writePgm(path("in.pgm"), image, error)) << error;
  std::ofstream(path("frames.txt").c_str()) << "10 10 2 0\n";
  const std::vector<std::string> runs = {
      "--verbose", "--binary", "--keypoints " + path("frames.txt"), "--save-gss -O 1", "--octaves 2", "--levels 2",
      "--first-octave 0", "--threshold 0.01", "--edge-threshold 8", "--magnif 2", "--no-descriptors",
      "--no-orientations", "--stable-order", "--unnormalized", "--floating-point", "--exact",
      "--prefix " + dir + "/"};
  for (const std::string& r : runs) {
    std::string err;
    EXPECT_EQ(run(r + " " + path("in.pgm"), &err), 0) << r << ": " << err;
  }
}

}  // namespace
