// A save is on disk before it counts: the new file is synced before it is
// renamed over the target, and the directory after the rename. This binary
// interposes fsync and rename for the whole process (the library included)
// and records every call a save makes, in order.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "service/SiftTavorin.h"
#include "util/testutil.h"

namespace {

struct SyncEvent {
  bool isRename = false;
  bool failed = false;  // fstat or stat of the subject failed
  dev_t device = 0;
  ino_t inode = 0;      // the synced file, or the file renamed
  bool isDirectory = false;
  off_t size = 0;       // of the synced file at the moment of the sync
  std::string to;       // rename: the new name
};

std::vector<SyncEvent>* recording = nullptr;
// When set, fsync of a directory fails with this error instead of syncing.
int directorySyncError = 0;

template <typename F>
F realFunction(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = realFunction<int (*)(int)>("fsync");
  if (recording != nullptr) {
    SyncEvent e;
    struct stat st;
    e.failed = fstat(fd, &st) != 0;
    if (!e.failed) {
      e.device = st.st_dev;
      e.inode = st.st_ino;
      e.isDirectory = S_ISDIR(st.st_mode);
      e.size = st.st_size;
    }
    recording->push_back(e);
  }
  struct stat st;
  if (directorySyncError != 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = directorySyncError;
    return -1;
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = realFunction<int (*)(const char*, const char*)>("rename");
  if (recording != nullptr) {
    SyncEvent e;
    e.isRename = true;
    struct stat st;
    e.failed = stat(from, &st) != 0;
    if (!e.failed) {
      e.device = st.st_dev;
      e.inode = st.st_ino;
    }
    e.to = to;
    recording->push_back(e);
  }
  return real(from, to);
}

namespace {

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

struct stat statOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st;
}

// Saves with recording on; the calls to fsync and rename in order.
std::vector<SyncEvent> recordSave(SiftTavorin& service, const std::string& fileName) {
  std::vector<SyncEvent> events;
  recording = &events;
  const bool saved = service.saveToFile(fileName.c_str(), true);
  recording = nullptr;
  EXPECT_TRUE(saved) << service.lastError();
  return events;
}

// The order a durable replacement needs: the complete new file synced, then
// renamed to the target, then the target's directory synced.
void expectSyncedReplacement(const std::vector<SyncEvent>& events, const std::string& target,
                             const std::string& directory, const char* what) {
  size_t renameAt = events.size();
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].isRename && events[i].to == target) renameAt = i;
  ASSERT_LT(renameAt, events.size()) << what << ": the file is renamed to the target";
  const SyncEvent& renamed = events[renameAt];
  ASSERT_FALSE(renamed.failed) << what;

  const struct stat now = statOf(target);
  EXPECT_EQ(renamed.inode, now.st_ino) << what << ": the renamed file is the target now";
  bool fileSynced = false;
  for (size_t i = 0; i < renameAt; ++i) {
    const SyncEvent& e = events[i];
    if (!e.isRename && !e.failed && e.device == renamed.device && e.inode == renamed.inode) {
      fileSynced = true;
      EXPECT_EQ(now.st_size, e.size) << what << ": the file is complete when it is synced";
    }
  }
  EXPECT_TRUE(fileSynced) << what << ": the new file is synced before the rename";

  const struct stat dir = statOf(directory);
  bool directorySynced = false;
  for (size_t i = renameAt + 1; i < events.size(); ++i) {
    const SyncEvent& e = events[i];
    if (!e.isRename && !e.failed && e.isDirectory && e.device == dir.st_dev && e.inode == dir.st_ino)
      directorySynced = true;
  }
  EXPECT_TRUE(directorySynced) << what << ": the directory is synced after the rename";
}

TEST(SaveSync, TheFileIsSyncedBeforeTheRenameAndTheDirectoryAfterIt) {
  const std::string dir = testutil::makeTempDir();
  SiftTavorin service;
  std::vector<keypoint*> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(testutil::randomKeypoint(10.0 * i, 5.0 * i, 2.0, 0.1));
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, service.train_addNewObject(keys));
  testing::internal::GetCapturedStdout();

  const std::string target = dir + "/tavorin.db";
  expectSyncedReplacement(recordSave(service, target), target, dir, "a new file");
  ASSERT_TRUE(service.setObjectName(0, "cup"));  // the next save differs
  expectSyncedReplacement(recordSave(service, target), target, dir, "a file replaced");

  // A name without a folder lives in the working directory.
  char* previous = getcwd(nullptr, 0);
  ASSERT_NE(nullptr, previous);
  ASSERT_EQ(0, chdir(dir.c_str()));
  std::vector<SyncEvent> relative = recordSave(service, "relative.db");
  ASSERT_EQ(0, chdir(previous));
  std::free(previous);
  // The library saves to the resolved name when the file exists, else to the
  // name as given: either way the file now lies in dir.
  bool renamedThere = false;
  for (SyncEvent& e : relative)
    if (e.isRename) {
      renamedThere = e.to == "relative.db" || e.to == dir + "/relative.db";
      e.to = dir + "/relative.db";
    }
  EXPECT_TRUE(renamedThere);
  expectSyncedReplacement(relative, dir + "/relative.db", dir, "a name without a folder");
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(SaveSync, ADirectoryThatDoesNotSyncIsReportedUnlessItCannotSyncAtAll) {
  const std::string dir = testutil::makeTempDir();
  const std::string target = dir + "/tavorin.db";
  SiftTavorin service;
  // A file system that cannot sync directories (EINVAL) has nothing to lose.
  directorySyncError = EINVAL;
  EXPECT_TRUE(service.saveToFile(target.c_str(), true)) << service.lastError();
  // An I/O error: the file is in place, but the caller learns it may not last.
  directorySyncError = EIO;
  testing::internal::CaptureStderr();
  const bool saved = service.saveToFile(target.c_str(), false);
  const std::string err = testing::internal::GetCapturedStderr();
  directorySyncError = 0;
  EXPECT_FALSE(saved);
  EXPECT_EQ("cannot save the database to '" + target +
                "': the file was replaced, but flushing its directory to disk failed: "
                "Input/output error, so the new file may not survive a crash",
            service.lastError());
  EXPECT_EQ("siftTavorin: " + service.lastError() + "\n", err);
  EXPECT_EQ("0", readFirstLine(target)) << "the new file (without images) is the one in place";
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
