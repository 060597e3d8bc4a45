// Faults around the database file: a save that cannot complete leaves the
// previous file as it was, and a load of a damaged file leaves the service as
// it was. The oracle for "unchanged" is the service's own saved form.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "image/ImageBuffer.h"
#include "image/PGMImg.h"
#include "service/SiftTavorin.h"
#include "util/testutil.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// A crop of a sample photograph around (cx, cy), as the service takes it.
ImageBuffer sampleCrop(const char* name, int cx, int cy, int half) {
  PGMImg img;
  EXPECT_TRUE(img.fromFile(testutil::samplePath(name)));
  img.cropImage(cx - half, cy - half, cx + half - 1, cy + half - 1, 128);
  ImageBuffer buffer;
  convertPGMImgToImageBuffer(img, buffer);
  return buffer;
}

class DatabaseFaults : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = testutil::makeTempDir();
    // Two small objects keep the database (images and scale spaces included)
    // small enough to load hundreds of times.
    train("coffee.pgm", 150, 130);
    train("cat.pgm", 150, 130);
    ASSERT_GT(service_.knowledgeBase.keypoints.size(), 10u);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void train(const char* name, int cx, int cy) {
    ImageBuffer b = sampleCrop(name, cx, cy, 40);
    ASSERT_GE(service_.train_addNewObject(b), 0) << name;
    std::free(b.pixels);
  }

  // The service's whole state, as it saves it.
  std::string state() {
    const std::string path = dir_ + "/state.db";
    EXPECT_TRUE(service_.saveToFile(path.c_str(), true));
    std::string bytes = slurp(path);
    std::remove(path.c_str());
    return bytes;
  }

  std::string dir_;
  SiftTavorin service_;
};

// Runs save in a child whose files may not grow beyond limitBytes: the write
// error a full disk gives, at a point inside the file. Returns the child's
// result (1 saved, 0 refused, -1 crashed); err gets its standard error
// (through a pipe, which the limit does not touch).
int saveWithFileSizeLimit(SiftTavorin& service, const std::string& target, rlim_t limitBytes,
                          std::string& err) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails with EFBIG
    struct rlimit rl = {limitBytes, limitBytes};
    setrlimit(RLIMIT_FSIZE, &rl);
    const bool ok = service.saveToFile(target.c_str(), true);
    _exit(ok ? 1 : 0);
  }
  close(fds[1]);
  err.clear();
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) err.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DatabaseFaults, SaveOntoAFullDiskKeepsThePreviousFile) {
  const std::string db = dir_ + "/tavorin.db";
  ASSERT_TRUE(service_.saveToFile(db.c_str(), true));
  const std::string previous = slurp(db);
  train("astronaut.pgm", 150, 120);  // the next save would differ and be longer
  const std::set<std::string> before = entries(dir_);

  // The disk fills at several points: early, halfway, just before the end.
  for (rlim_t limit : {rlim_t(1), rlim_t(previous.size() / 2), rlim_t(previous.size())}) {
    std::string err;
    EXPECT_EQ(0, saveWithFileSizeLimit(service_, db, limit, err)) << "limit " << limit;
    EXPECT_NE(std::string::npos, err.find(db)) << "the failure names the file: " << err;
    EXPECT_EQ(previous, slurp(db)) << "limit " << limit;
    EXPECT_EQ(before, entries(dir_)) << "nothing is left behind, limit " << limit;
  }
  // Without the limit the same save goes through.
  EXPECT_TRUE(service_.saveToFile(db.c_str(), true));
  EXPECT_NE(previous, slurp(db));
}

TEST_F(DatabaseFaults, SaveOntoAFullDeviceFailsAndLeavesIt) {
  // /dev/full itself when we may not write beside it; otherwise (as root) a
  // node of the same device in our own directory, so that a save that would
  // replace the node harms nothing but the test.
  std::string target = "/dev/full";
  if (geteuid() == 0) {
    target = dir_ + "/full";
    ASSERT_EQ(0, mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 7)));
  }
  const std::set<std::string> before = entries(dir_);
  testing::internal::CaptureStderr();
  const bool saved = service_.saveToFile(target.c_str(), true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(saved);
  EXPECT_NE(std::string::npos, err.find(target)) << err;
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is still a device";
  EXPECT_EQ(before, entries(dir_)) << "nothing is left behind";
}

TEST_F(DatabaseFaults, SaveThroughASymbolicLinkReplacesTheFileItLeadsTo) {
  const std::string real = dir_ + "/real.db";
  const std::string link = dir_ + "/link.db";
  spit(real, "old\n");
  ASSERT_EQ(0, symlink("real.db", link.c_str()));
  ASSERT_TRUE(service_.saveToFile(link.c_str(), true));
  struct stat st;
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is still a link";
  EXPECT_EQ(state(), slurp(real));
  EXPECT_EQ((std::set<std::string>{"link.db", "real.db"}), entries(dir_));
}

TEST_F(DatabaseFaults, EveryTruncationFailsAndLeavesTheServiceUnchanged) {
  const std::string original = state();
  ASSERT_GT(original.size(), 10000u);
  // A cut must take away at least one character that is not white space; a
  // file that only lost its final line end is still complete.
  const size_t lastToken = original.find_last_not_of(" \t\r\n");
  ASSERT_NE(std::string::npos, lastToken);
  std::set<size_t> cuts;
  const size_t spread = 240;
  for (size_t i = 0; i < spread; ++i) cuts.insert(i * lastToken / spread);
  for (size_t i = 0; i < 40 && i <= lastToken; ++i) {
    cuts.insert(i);               // the header, byte by byte
    cuts.insert(lastToken - i);   // the end of the knowledge-base section
  }
  // Around the start of the knowledge-base section (its parameter names).
  const size_t kb = original.find("probOfMatch");
  ASSERT_NE(std::string::npos, kb);
  for (size_t i = kb - std::min<size_t>(kb, 40); i < kb + 40; ++i) cuts.insert(i);
  ASSERT_GE(cuts.size(), 200u);

  const std::string path = dir_ + "/cut.db";
  const int nextImageID = service_.nextImageID;
  const size_t images = service_.imageDatabase.size();
  const size_t stored = service_.knowledgeBase.keypoints.size();
  const int counter = keypointID;
  size_t checked = 0;
  for (size_t cut : cuts) {
    spit(path, original.substr(0, cut));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const bool loaded = service_.loadFile(path.c_str());
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded) << "cut at " << cut << " of " << original.size();
    EXPECT_NE(std::string::npos, err.find(path)) << "cut at " << cut << ": " << err;
    ASSERT_EQ(nextImageID, service_.nextImageID) << "cut at " << cut;
    ASSERT_EQ(images, service_.imageDatabase.size()) << "cut at " << cut;
    ASSERT_EQ(stored, service_.knowledgeBase.keypoints.size()) << "cut at " << cut;
    ASSERT_EQ(counter, keypointID) << "cut at " << cut;
    // The whole state, byte for byte, at every tenth cut and the last.
    if (++checked % 10 == 0 || checked == cuts.size()) {
      ASSERT_EQ(original, state()) << "cut at " << cut;
    }
  }
  // The untruncated file loads, into the same state.
  spit(path, original);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(service_.loadFile(path.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(original, state());
}

}  // namespace
