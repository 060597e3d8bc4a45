// The catalogue's SQLite file: opening and creating it, its rows, and the
// loading of a knowledge base from them (see store.h).

#include "catalogue/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "catalogue/schema.h"
#include "records/keygroup.h"
#include "records/keypoint.h"
#include "records/model.h"
#include "records/object.h"

namespace {

// Moves a catalogue between its database rows and the linked objects, models, keygroups and
// keypoints of a KnowledgeBase. open() must come first: it makes a missing file if asked, then
// tests the file's type, header and schema before the rows are used. loadKnowledgeBase() reads
// parents before children and resolves links by ID once their targets exist, while the writing
// methods each change the rows of one record. These methods start no transaction of their own once
// the store is open, so a caller that needs several changes to count as one must hold a
// SqlTransaction around them. Rows that cannot be decoded end the operation as damaged.
std::string errnoText() { return std::strerror(errno); }

// What the first bytes of an existing file say it is: an SQLite file, the
// service's text database, or anything else.
void checkFileKind(const std::string& path, const char* head, size_t n) {
  if (n == 0) throwCatalogueError(CatalogueErrorKind::damaged, path + " is an empty file, not a Tavorin catalogue");
  static const char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  // Sixteen bytes take in the terminating NUL. A shorter file cannot match and goes on to the text
  // test.
  if (n >= 16 && std::memcmp(head, kMagic, 16) == 0) return;
  // The service's text database starts with its image flag, 0 or 1, on a line.
  size_t i = 0;
  while (i < n && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r')) ++i;
  // The bound i + 1 < n keeps the second read inside the buffer. With the bytes "  1\n", i stops
  // at 2 and the newline after the 1 makes it a text database; "12" fails, since a 2 follows the
  // flag.
  if (i + 1 < n && (head[i] == '0' || head[i] == '1') &&
      (head[i + 1] == '\n' || head[i + 1] == '\r' || head[i + 1] == ' '))
    throwCatalogueError(CatalogueErrorKind::damaged,
                        path + " is a text database of the recognition service, not a catalogue; "
                               "'tavorin import' reads it into one (it is left as it is)");
  throwCatalogueError(CatalogueErrorKind::damaged, path + " is not a Tavorin catalogue (left as it is)");
}

// Flushes the directory entry, without which a new name may be lost in a power failure even though
// the file's data is on disk. "cat.db" syncs ".", "/cat.db" syncs "/", and "/a/cat.db" syncs "/a".
// Failure is ignored, because the catalogue itself is already in place.
void syncDirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A new catalogue appears whole or not at all: it is made under a temporary
// name beside the target and linked to the target's name, which fails when
// another command made one first (and then that one is used). Commands that
// start on a missing database at once thus never see a half-made file.
void createCatalogueFile(const std::string& path) {
  const std::string temp = makeCatalogueFile(path);
  placeCatalogueFile(temp, path, true);
}

}  // namespace

// Builds a complete, empty catalogue under a temporary name and returns that name. The caller then
// owns the file and passes it to placeCatalogueFile(), which removes the temporary name whether or
// not it succeeds.
std::string makeCatalogueFile(const std::string& path) {
  std::string temp;
  int fd = -1;
  // For process 4242 the names tried are path.new-4242-0, path.new-4242-1 and so on, up to 99. A
  // name that exists already, perhaps left by a killed process, moves on to the next; another
  // error ends the search at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    // O_EXCL makes the call fail on an existing name, so a file that belongs to something else is
    // not reused. The umask still narrows the mode 0666.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      throwCatalogueError(CatalogueErrorKind::io, "cannot create the database " + path + ": " + errnoText());
  }
  if (fd < 0)
    throwCatalogueError(CatalogueErrorKind::io, "cannot create the database " + path + ": no free temporary name");
  ::close(fd);
  try {
    SqlConnection c;
    // The file exists by now, so create is false; SQLite treats an empty file as a new database. A
    // timeout of 0 is enough, because the name was made for this call alone.
    c.open(temp, false, std::chrono::milliseconds(0), nullptr);
    // The page size has to be set before the first page is written and before WAL mode, after
    // which SQLite does not change it.
    c.exec(("PRAGMA page_size = " + std::to_string(kCataloguePageSize)).c_str());
    c.exec("PRAGMA journal_mode = WAL");
    c.exec("PRAGMA synchronous = FULL");
    SqlTransaction t(c, true);
    createCatalogueSchema(c);
    t.commit();
    // Closing the last connection moves the WAL's contents into the main file, so that one file
    // can be linked to its final name. The transaction has committed, so its destructor does not
    // touch the closed handle.
    c.close();
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  return temp;
}

// Gives the finished file its real name with link(), which fails on an existing target where
// rename() would replace it. When mayExist is true an existing target counts as success and the
// new file is simply dropped; otherwise it is a conflict.
void placeCatalogueFile(const std::string& temp, const std::string& path, bool mayExist) {
  if (::link(temp.c_str(), path.c_str()) != 0 && (errno != EEXIST || !mayExist)) {
    // errno is read before unlink() can overwrite it.
    const bool exists = errno == EEXIST;
    const std::string why = errnoText();
    ::unlink(temp.c_str());
    if (exists)
      throwCatalogueError(CatalogueErrorKind::conflict, path + " exists already (left as it is)");
    throwCatalogueError(CatalogueErrorKind::io, "cannot create the database " + path + ": " + why);
  }
  ::unlink(temp.c_str());
  syncDirectoryOf(path);
}

namespace {

// Where a new file for the path is to be made: a symbolic link's target
// (a dangling link is how a second name of a not yet existing catalogue looks).
std::string creationPath(const std::string& path) {
  // Following the link matters because link() onto a dangling symbolic link fails with EEXIST,
  // which would pass for a catalogue made by another command. It also puts the temporary file
  // beside the real target, on the same file system, as a hard link requires.
  std::string p = path;
  // The bound of 40 ends a cycle of links.
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // Some file systems report a link size of 0, so 255 bytes are allowed then. readlink() adds no
    // NUL, which is why the string is built from n.
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size() - 1);
    if (n <= 0) return p;
    std::string next(target.data(), static_cast<size_t>(n));
    // A relative target counts from the link's own directory: /data/cat.db pointing to real/cat.db
    // gives /data/real/cat.db.
    if (next[0] != '/') {
      const size_t slash = p.find_last_of('/');
      if (slash != std::string::npos) next = p.substr(0, slash + 1) + next;
    }
    p = next;
  }
  return p;
}

// A model's keygroups by ID; the first keygroup of an ID wins, as in the text format.
class GroupFinder {
public:
  // IDs that strictly rise are searched in the model's own list, at no extra memory; otherwise a
  // sorted copy is made. IDs 3, 7, 7 need the copy, since equal neighbours also clear sorted_. The
  // finder keeps a reference, so the list must outlive it and stay unchanged.
  explicit GroupFinder(const std::vector<keygroup*>& groups) : groups_(groups) {
    for (size_t i = 1; i < groups.size() && sorted_; ++i)
      if (groups[i - 1]->id >= groups[i]->id) sorted_ = false;
    if (!sorted_) {
      index_.reserve(groups.size());
      for (keygroup* g : groups) index_.push_back(std::make_pair(g->id, g));
      // A stable sort leaves the first of two equal IDs in front, where lower_bound finds it.
      std::stable_sort(index_.begin(), index_.end(),
                       [](const std::pair<int, keygroup*>& a, const std::pair<int, keygroup*>& b) {
                         return a.first < b.first;
                       });
    }
  }
  keygroup* find(int id) const {
    if (sorted_) {
      auto it = std::lower_bound(groups_.begin(), groups_.end(), id,
                                 [](const keygroup* g, int v) { return g->id < v; });
      return it != groups_.end() && (*it)->id == id ? *it : nullptr;
    }
    auto it = std::lower_bound(index_.begin(), index_.end(), id,
                               [](const std::pair<int, keygroup*>& p, int v) { return p.first < v; });
    return it != index_.end() && it->first == id ? it->second : nullptr;
  }

private:
  const std::vector<keygroup*>& groups_;
  bool sorted_ = true;
  std::vector<std::pair<int, keygroup*>> index_;
};

// Views are decoded in batches of about this many blob bytes.
const size_t kBatchBytes = size_t(16) << 20;

// The keypoint blobs of a batch of views, decoded on several threads: a
// large load is mostly the allocation of one keypoint and one descriptor per
// stored keypoint (fresh pages), and threads take those side by side. The
// keypoints not yet taken (entries left non-null) are deleted by clear().
struct ViewBatch {
  enum State : char { waiting, decoded, damaged, noMemory };
  std::vector<model*> models;
  std::vector<std::string> blobs;
  std::vector<std::vector<keypoint*>> keypoints;
  std::vector<std::vector<DecodedKeypointLinks>> links;
  // One element per view, which threads may write side by side because each is a separate object
  // in memory.
  std::vector<State> state;
  size_t bytes = 0;

  ~ViewBatch() { clear(); }

  // Copies the blob, since SQLite's pointer to it ends with the next step of the statement.
  void add(model* m, const unsigned char* data, size_t size) {
    models.push_back(m);
    blobs.emplace_back(reinterpret_cast<const char*>(data), size);
    bytes += size;
  }

  // Decodes the views into keypoints, links and state, which run parallel to models. The three are
  // given their full size before a thread starts, so no slot moves, and each view is written by
  // one thread, so no lock is needed.
  void decode(int threads) {
    const size_t n = models.size();
    keypoints.assign(n, std::vector<keypoint*>());
    links.assign(n, std::vector<DecodedKeypointLinks>());
    state.assign(n, waiting);
    std::atomic<size_t> next(0);
    auto work = [&]() {
      // The atomic counter hands out each view once: with three views the threads draw 0, 1 and 2
      // between them, and a draw of 3 or more ends a loop.
      for (size_t v; (v = next++) < n;) {
        try {
          state[v] = decodeViewKeypoints(reinterpret_cast<const unsigned char*>(blobs[v].data()), blobs[v].size(),
                                         keypoints[v], links[v])
                         ? decoded
                         : damaged;
        } catch (const std::bad_alloc&) {
          // An exception that left a helper thread would end the process, so the failure is
          // recorded here and thrown again by the loading thread.
          state[v] = noMemory;
        }
      }
    };
    std::vector<std::thread> helpers;
    // The calling thread counts as one: 3 views and 8 threads want 3, so two helpers start. An
    // empty batch starts none, and work() returns at once.
    const size_t wanted = std::min<size_t>(n, static_cast<size_t>(std::max(1, threads)));
    try {
      for (size_t t = 1; t < wanted; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than asked: the ones made and this one do the work.
    }
    work();
    // The helpers use next and work by reference, so they must end before this function returns.
    for (std::thread& t : helpers) t.join();
  }

  // Taken keypoints were set to null by the loader, and deleting null does nothing, so only those
  // still owned here are freed.
  void clear() {
    for (std::vector<keypoint*>& list : keypoints)
      for (keypoint* k : list) delete k;
    models.clear();
    blobs.clear();
    keypoints.clear();
    links.clear();
    state.clear();
    bytes = 0;
  }
};

uint64_t pairKey(int a, int b) {
  // Going through uint32_t keeps a negative b from spreading its sign into the upper half: (2, 5)
  // gives 0x0000000200000005 and (1, -1) gives 0x00000001FFFFFFFF, so two different pairs cannot
  // share a key.
  return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
}

// Gives back a list's room beyond a sixteenth of its size.
template <class T>
void dropSpareRoom(std::vector<T>& list) {
  // With 1600 entries up to 100 spare places are kept; 150 spare ones lead to a shrink. The small
  // allowance avoids copying a large list for little gain.
  if (list.capacity() - list.size() > list.size() / 16) list.shrink_to_fit();
}

// Throws on each call, and callers rely on that: they go on as if the row were good after the
// check.
void damagedRow(const std::string& where, const std::string& what) {
  throwCatalogueError(CatalogueErrorKind::damaged, "the database " + where + " is damaged: " + what);
}

}  // namespace

// ---------------------------------------------------------------- keygroup places

GroupPlaces::GroupPlaces(const std::vector<int64_t>& seqs) {
  // Stores sequence numbers as runs of consecutive values, each a pair of first number and
  // starting index. The list 10, 11, 12, 40, 41 becomes (10, 0) and (40, 3) with size_ 5, so long
  // unbroken stretches cost one pair.
  for (int64_t seq : seqs) push_back(seq);
  runs_.shrink_to_fit();
}

int64_t GroupPlaces::at(size_t i) const {
  if (i >= size_) throw std::out_of_range("keygroup place " + std::to_string(i) + " of " + std::to_string(size_));
  // Finds the first run that starts after i and steps back to the one holding it. For index 4 in
  // the runs (10, 0) and (40, 3) that is the second, and 40 + (4 - 3) gives 41. The range check
  // above ensures that there is a run to step back to.
  auto run = std::upper_bound(runs_.begin(), runs_.end(), i,
                              [](size_t index, const std::pair<int64_t, size_t>& r) { return index < r.second; });
  --run;  // the first run starts at 0
  return run->first + static_cast<int64_t>(i - run->second);
}

void GroupPlaces::push_back(int64_t seq) {
  // A number that continues the last run needs no new pair: after (40, 3) with size_ 5 the
  // expected value is 40 + (5 - 3) = 42, so 42 only raises size_, while 50 adds (50, 5).
  if (runs_.empty() || runs_.back().first + static_cast<int64_t>(size_ - runs_.back().second) != seq)
    runs_.push_back(std::make_pair(seq, size_));
  ++size_;
}

// Drops runs that start at or past n; size_ alone shortens the run that is left. With runs at 0
// and 3, truncate(3) removes the second and truncate(4) keeps both.
void GroupPlaces::truncate(size_t n) {
  if (n >= size_) return;
  while (!runs_.empty() && runs_.back().second >= n) runs_.pop_back();
  size_ = n;
}

void GroupPlaces::clear() {
  runs_.clear();
  size_ = 0;
}

std::vector<int64_t> GroupPlaces::all() const {
  std::vector<int64_t> out;
  out.reserve(size_);
  for (size_t r = 0; r < runs_.size(); ++r) {
    // A run ends where the next begins, and the last one ends at size_.
    const size_t end = r + 1 < runs_.size() ? runs_[r + 1].second : size_;
    for (size_t i = runs_[r].second; i < end; ++i) out.push_back(runs_[r].first + static_cast<int64_t>(i - runs_[r].second));
  }
  return out;
}

// ---------------------------------------------------------------- opening

void CatalogueStore::open(const std::string& path, bool create, std::chrono::milliseconds busyTimeout,
                          std::function<void()> onWait) {
  path_ = path;
  if (path.empty()) {
    // An in-memory database starts empty each time, so the schema is made at once and the file
    // tests below do not apply.
    db_.open("", true, busyTimeout, nullptr);
    SqlTransaction t(db_, true);
    createCatalogueSchema(db_);
    t.commit();
    return;
  }
  struct stat st;
  // stat() follows links, so a dangling link gives ENOENT and is handled as a missing catalogue.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      throwCatalogueError(CatalogueErrorKind::io, "cannot reach the database " + path + ": " + errnoText());
    if (!create) throwCatalogueError(CatalogueErrorKind::notFound, "no database at " + path);
    createCatalogueFile(creationPath(path));
    // The first stat() failed and left st without values. The file now there may be this call's
    // own or one that another command placed first.
    if (::stat(path.c_str(), &st) != 0)
      throwCatalogueError(CatalogueErrorKind::io, "cannot reach the database " + path + ": " + errnoText());
  }
  if (S_ISDIR(st.st_mode))
    throwCatalogueError(CatalogueErrorKind::damaged, path + " is a directory, not a Tavorin catalogue");
  if (!S_ISREG(st.st_mode))
    throwCatalogueError(CatalogueErrorKind::damaged, path + " is not a regular file, not a Tavorin catalogue");
  // SQLite would accept an empty file as a new database, so it has to be refused before the open.
  if (st.st_size == 0)
    throwCatalogueError(CatalogueErrorKind::damaged, path + " is an empty file, not a Tavorin catalogue");
  // Never through a descriptor of our own (see readHeader).
  db_.open(path, false, busyTimeout, std::move(onWait));
  char head[64];
  const size_t n = db_.readHeader(head, sizeof head);
  try {
    checkFileKind(path, head, n);
  } catch (...) {
    // Closes the connection so that the store does not stay open on a file that is no catalogue.
    db_.close();
    throw;
  }
  // SQLite keeps this setting per connection, not in the file, so it is set on each open.
  db_.exec("PRAGMA synchronous = FULL");
  // Nothing is written to a file before it is known to be a catalogue.
  checkCatalogueSchema(db_, false, true);
  // WAL mode is recorded in the file, so it is changed only when it differs. The statement that
  // reads it is reset first, since an unfinished read would block the change.
  if (create) {
    SqlStatement mode(db_, "PRAGMA journal_mode");
    const std::string current = mode.step() ? mode.bytes(0) : std::string();
    mode.reset();
    if (current != "wal") db_.exec("PRAGMA journal_mode = WAL");
  }
}

std::string CatalogueStore::where() const { return path_.empty() ? "the in-memory catalogue" : path_; }

void CatalogueStore::checkSchema(bool writing) { checkCatalogueSchema(db_, writing); }

// ---------------------------------------------------------------- counters and parameters

CatalogueCounters CatalogueStore::counters() {
  SqlStatement s(db_,
                 "SELECT generation, next_object_id, next_keypoint_id, next_keygroup_id, next_group_seq, "
                 "max_model_count, keeps_images, next_image_id FROM catalogue WHERE singleton = 1");
  if (!s.step()) damagedRow(where(), "its catalogue row is missing");
  CatalogueCounters c;
  c.generation = s.integer(0);
  // Columns hold 64-bit values, while these counters are int. A value below 0 or above INT_MAX is
  // reported as damage instead of being cut to a wrong ID.
  auto asInt = [&](int column) -> int {
    const int64_t v = s.integer(column);
    if (v < 0 || v > INT_MAX) damagedRow(where(), "a counter is out of range");
    return static_cast<int>(v);
  };
  c.nextObjectID = asInt(1);
  c.nextKeypointID = asInt(2);
  c.nextKeygroupID = asInt(3);
  c.nextGroupSeq = s.integer(4);
  c.maxModelCount = asInt(5);
  c.keepsImages = s.integer(6) != 0;
  c.nextImageID = asInt(7);
  return c;
}

// Writes all the counters at once, so the argument should come from counters() within the same
// write transaction; an older copy would undo numbers given out since.
void CatalogueStore::writeCounters(const CatalogueCounters& c) {
  SqlStatement s(db_,
                 "UPDATE catalogue SET generation = ?, next_object_id = ?, next_keypoint_id = ?, "
                 "next_keygroup_id = ?, next_group_seq = ?, max_model_count = ?, keeps_images = ?, "
                 "next_image_id = ? WHERE singleton = 1");
  s.bind(1, c.generation).bind(2, c.nextObjectID).bind(3, c.nextKeypointID).bind(4, c.nextKeygroupID);
  s.bind(5, c.nextGroupSeq).bind(6, c.maxModelCount).bind(7, c.keepsImages ? 1 : 0).bind(8, c.nextImageID);
  s.run();
}

Parameters CatalogueStore::parameters() {
  Parameters p;
  SqlStatement s(db_, "SELECT name, value FROM parameters");
  // A parameter without a row keeps the value that Parameters starts with, and other names are
  // passed over.
  while (s.step()) {
    const std::string name = s.bytes(0);
    if (name == "probOfMatch") p.probOfMatch = s.real(1);
    if (name == "errorThreshold") p.errorThreshold = s.real(1);
  }
  return p;
}

void CatalogueStore::setParameter(const std::string& name, double value) {
  SqlStatement s(db_, "INSERT OR REPLACE INTO parameters (name, value) VALUES (?, ?)");
  s.bindText(1, name).bind(2, value);
  s.run();
}

// ---------------------------------------------------------------- lookups

namespace {

// readObject() and readModel() take columns by position, so their indexes must change together
// with these lists.
const char* const kObjectColumns = "SELECT seq, id, name, next_model_id FROM objects ";
const char* const kModelColumns =
    "SELECT seq, object_id, id, name, image_count, keygroup_count, frame_width, frame_height FROM models ";

bool readObject(SqlStatement& s, ObjectRow& out) {
  if (!s.step()) return false;
  out.seq = s.integer(0);
  out.id = static_cast<int>(s.integer(1));
  out.name = s.bytes(2);
  out.nextModelID = static_cast<int>(s.integer(3));
  return true;
}

bool readModel(SqlStatement& s, ModelRow& out) {
  if (!s.step()) return false;
  out.seq = s.integer(0);
  out.objectID = static_cast<int>(s.integer(1));
  out.id = static_cast<int>(s.integer(2));
  out.name = s.bytes(3);
  out.imageCount = static_cast<int>(s.integer(4));
  out.keygroupCount = static_cast<int>(s.integer(5));
  // NULL means that no frame size was stored and is read as 0; insertModel() writes NULL unless
  // both sides are positive.
  out.frameWidth = s.isNull(6) ? 0 : static_cast<int>(s.integer(6));
  out.frameHeight = s.isNull(7) ? 0 : static_cast<int>(s.integer(7));
  return true;
}

}  // namespace

bool CatalogueStore::objectByID(int id, ObjectRow& out) {
  SqlStatement s(db_, (std::string(kObjectColumns) + "WHERE id = ?").c_str());
  s.bind(1, id);
  return readObject(s, out);
}

bool CatalogueStore::objectByName(const std::string& name, ObjectRow& out) {
  // If several objects share a name, the one with the lowest seq is taken. The name is bound as a
  // blob because insertObject() stores it so, and SQLite does not treat a text and a blob as equal
  // even when their bytes match.
  SqlStatement s(db_, (std::string(kObjectColumns) + "WHERE name = ? ORDER BY seq LIMIT 1").c_str());
  s.bindBlob(1, name);
  return readObject(s, out);
}

bool CatalogueStore::modelByID(int objectID, int id, ModelRow& out) {
  SqlStatement s(db_, (std::string(kModelColumns) + "WHERE object_id = ? AND id = ?").c_str());
  s.bind(1, objectID).bind(2, id);
  return readModel(s, out);
}

bool CatalogueStore::modelByName(int objectID, const std::string& name, ModelRow& out) {
  // Follows the same rule as objectByName(): lowest seq first, and a blob compared with a blob.
  SqlStatement s(db_, (std::string(kModelColumns) + "WHERE object_id = ? AND name = ? ORDER BY seq LIMIT 1").c_str());
  s.bind(1, objectID).bindBlob(2, name);
  return readModel(s, out);
}

std::vector<ModelRow> CatalogueStore::modelsOf(int objectID) {
  SqlStatement s(db_, (std::string(kModelColumns) + "WHERE object_id = ? ORDER BY seq").c_str());
  s.bind(1, objectID);
  std::vector<ModelRow> rows;
  ModelRow row;
  while (readModel(s, row)) rows.push_back(row);
  return rows;
}

std::vector<ViewRow> CatalogueStore::viewsOf(int64_t modelSeq) {
  SqlStatement s(db_,
                 "SELECT seq, model_seq, origin, keypoint_count, width, height, scale, orientation, "
                 "column_translation, row_translation, fit_error, probability FROM views "
                 "WHERE model_seq = ? ORDER BY seq");
  s.bind(1, modelSeq);
  std::vector<ViewRow> rows;
  while (s.step()) {
    ViewRow v;
    v.seq = s.integer(0);
    v.modelSeq = s.integer(1);
    const int64_t origin = s.integer(2);
    // A number outside 0 to 3 is read as imported, so that no invalid enum value gets out.
    v.origin = origin >= 0 && origin <= 3 ? static_cast<ViewOrigin>(origin) : ViewOrigin::imported;
    // A negative count becomes 0; cast directly to size_t, -1 would turn into a huge number.
    v.keypointCount = static_cast<size_t>(std::max<int64_t>(0, s.integer(3)));
    v.width = s.isNull(4) ? 0 : static_cast<int>(s.integer(4));
    v.height = s.isNull(5) ? 0 : static_cast<int>(s.integer(5));
    // insertView() leaves the pose, error and probability NULL for views that were not merged, and
    // SQLite reads NULL as 0.0.
    v.pose.scale = s.real(6);
    v.pose.orientation = s.real(7);
    v.pose.columnTranslation = s.real(8);
    v.pose.rowTranslation = s.real(9);
    v.error = s.real(10);
    v.probability = s.real(11);
    rows.push_back(v);
  }
  return rows;
}

std::string CatalogueStore::objectName(int objectID) {
  ObjectRow row;
  // A missing object and one with an empty name give the same result; objectByID() tells them
  // apart.
  return objectByID(objectID, row) ? row.name : std::string();
}

std::string CatalogueStore::modelName(int objectID, int modelID) {
  ModelRow row;
  return modelByID(objectID, modelID, row) ? row.name : std::string();
}

std::vector<ObjectSummary> CatalogueStore::summaries() {
  std::vector<ObjectSummary> objects;
  // Holds positions and not addresses, because the vector moves its elements as it grows.
  std::unordered_map<int, size_t> byID;
  {
    SqlStatement s(db_, "SELECT id, name FROM objects ORDER BY seq");
    while (s.step()) {
      ObjectSummary o;
      o.objectID = static_cast<int>(s.integer(0));
      o.name = s.bytes(1);
      byID.emplace(o.objectID, objects.size());
      objects.push_back(o);
    }
  }
  // COALESCE turns the NULL sum of a model without views into 0. The rows come in model order and
  // are sorted to their objects through byID, which also adds up the object totals.
  SqlStatement s(db_,
                 "SELECT m.object_id, m.id, m.name, m.image_count, m.keygroup_count, m.frame_width, "
                 "m.frame_height, (SELECT COALESCE(SUM(v.keypoint_count), 0) FROM views v "
                 "WHERE v.model_seq = m.seq) FROM models m ORDER BY m.seq");
  while (s.step()) {
    auto it = byID.find(static_cast<int>(s.integer(0)));
    if (it == byID.end()) continue;
    ModelSummary m;
    m.modelID = static_cast<int>(s.integer(1));
    m.name = s.bytes(2);
    m.images = static_cast<int>(s.integer(3));
    m.keygroups = static_cast<size_t>(std::max<int64_t>(0, s.integer(4)));
    m.frameWidth = s.isNull(5) ? 0 : static_cast<int>(s.integer(5));
    m.frameHeight = s.isNull(6) ? 0 : static_cast<int>(s.integer(6));
    m.keypoints = static_cast<size_t>(std::max<int64_t>(0, s.integer(7)));
    ObjectSummary& o = objects[it->second];
    o.images += m.images;
    o.keypoints += m.keypoints;
    o.models.push_back(m);
  }
  return objects;
}

size_t CatalogueStore::storedImageCount() {
  SqlStatement s(db_, "SELECT COUNT(*) FROM images");
  return s.step() ? static_cast<size_t>(s.integer(0)) : 0;
}

// ---------------------------------------------------------------- loading

void CatalogueStore::loadKnowledgeBase(KnowledgeBase& kb, LoadPurpose purpose, ModelPlaces& places, int threads) {
  kb.cleanUpMemory();
  // The index over what is loaded is built on as many threads.
  kb.setIndexThreads(threads);
  // The keys are model pointers, which would otherwise still name models of an earlier load.
  places.clear();
  const Parameters p = parameters();
  kb.setParameter("probOfMatch", p.probOfMatch);
  kb.setParameter("errorThreshold", p.errorThreshold);
  const CatalogueCounters c = counters();
  kb.maxModelCount = c.maxModelCount;

  std::unordered_map<int, object*> objectsByID;
  {
    SqlStatement s(db_, "SELECT id, name FROM objects ORDER BY seq");
    while (s.step()) {
      object* o = new object(static_cast<int>(s.integer(0)));
      o->name = s.bytes(1);
      kb.objects.push_back(o);
      objectsByID.emplace(o->id, o);
    }
  }
  std::unordered_map<int64_t, model*> modelsBySeq;
  std::unordered_map<uint64_t, model*> modelsByIDs;
  {
    SqlStatement s(db_, "SELECT seq, object_id, id, name, image_count FROM models ORDER BY seq");
    while (s.step()) {
      auto it = objectsByID.find(static_cast<int>(s.integer(1)));
      // A model whose object has no row is left out, and with it its keygroups and views, whose
      // seq is then not found in modelsBySeq.
      if (it == objectsByID.end()) continue;
      model* m = new model(static_cast<int>(s.integer(2)));
      m->name = s.bytes(3);
      m->imageCount = static_cast<int>(s.integer(4));
      m->parentObject = it->second;
      it->second->models.push_back(m);
      kb.models.push_back(m);
      // Keygroup and view rows name their model by seq, while neighbour links name it by object
      // and model ID together, hence the two maps.
      modelsBySeq.emplace(s.integer(0), m);
      modelsByIDs.emplace(pairKey(it->second->id, m->id), m);
      places[m].seq = s.integer(0);
    }
  }

  // Keygroups (each owned by the store's list as soon as it is made, with its
  // place in groupSeq), their neighbour links held until every keygroup is known.
  std::vector<int64_t> groupSeq;
  // Each entry is a keygroup with its half-open range in refs. The links cannot be set yet,
  // because a neighbour may belong to a model whose row comes later.
  std::vector<std::pair<keygroup*, std::pair<size_t, size_t>>> pending;
  std::vector<NeighbourRef> refs;
  {
    // Room for the keygroups the models count, as far as the blobs can hold
    // them (3 bytes at least each): a damaged count reserves no more.
    SqlStatement total(db_,
                       "SELECT (SELECT COALESCE(SUM(keygroup_count), 0) FROM models), "
                       "(SELECT COALESCE(SUM(LENGTH(data)), 0) FROM keygroups)");
    // If the models count 1,000,000 keygroups but the blobs hold 3000 bytes, room for 1000 is
    // reserved. It is a hint for speed; the list still grows as needed.
    if (total.step())
      kb.keygroups.reserve(static_cast<size_t>(
          std::max<int64_t>(0, std::min(total.integer(0), total.integer(1) / 3))));
  }
  {
    SqlStatement s(db_, "SELECT model_seq, data FROM keygroups");
    GroupList list;
    while (s.step()) {
      auto it = modelsBySeq.find(s.integer(0));
      if (it == modelsBySeq.end()) continue;
      model* m = it->second;
      size_t size = 0;
      const unsigned char* data = s.blob(1, size);
      if (!decodeGroups(data, size, list))
        damagedRow(where(), "the keygroups of model " + std::to_string(m->id) + " of object " +
                                std::to_string(m->parentObject->id) + " cannot be read");
      ModelPlace& place = places[m];
      m->keygroups.reserve(list.ids.size());
      for (size_t i = 0; i < list.ids.size(); ++i) {
        keygroup* g = new keygroup(list.ids[i]);
        kb.keygroups.push_back(g);
        groupSeq.push_back(list.seqs[i]);
        g->parentModel = m;
        m->keygroups.push_back(g);
        // neighbourStart has one entry more than ids. Starts of 0, 2, 2, 5 give the first keygroup
        // two neighbours, the second none and the third three; the second adds nothing to pending.
        const size_t first = refs.size();
        refs.insert(refs.end(), list.neighbours.begin() + list.neighbourStart[i],
                    list.neighbours.begin() + list.neighbourStart[i + 1]);
        if (refs.size() > first) pending.push_back(std::make_pair(g, std::make_pair(first, refs.size())));
      }
      // Kept in the order of m->keygroups, so that writeGroups() can later store each keygroup
      // with the number it had.
      place.groupSeqs = GroupPlaces(list.seqs);
    }
  }
  if (purpose == LoadPurpose::full) {
    // The store's list order, as a text database lists the keygroups.
    std::vector<size_t> order(kb.keygroups.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes, because groupSeq and kb.keygroups run in parallel: numbers 5, 2, 9 give the
    // order 1, 0, 2. Other load purposes keep the order in which the rows were read.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return groupSeq[a] < groupSeq[b]; });
    std::vector<keygroup*> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(kb.keygroups[i]);
    kb.keygroups.swap(sorted);
  }
  // Swapping with an empty vector gives the memory back before the keypoints need it; clear()
  // would keep the capacity.
  std::vector<int64_t>().swap(groupSeq);

  std::unordered_map<const model*, GroupFinder> finders;
  finders.reserve(kb.models.size());
  // Built once the keygroup lists are complete, since each finder refers to its model's list and
  // has already tested or indexed it.
  for (model* m : kb.models) finders.emplace(m, GroupFinder(m->keygroups));
  auto findGroup = [&](const model* m, int id) -> keygroup* {  // for the neighbour links
    auto it = finders.find(m);
    return it == finders.end() ? nullptr : it->second.find(id);
  };

  for (const auto& link : pending) {
    for (size_t j = link.second.first; j < link.second.second; ++j) {
      // A reference to a model or keygroup that is not loaded is dropped without an error.
      auto it = modelsByIDs.find(pairKey(refs[j].objectID, refs[j].modelID));
      keygroup* h = it == modelsByIDs.end() ? nullptr : findGroup(it->second, refs[j].groupID);
      if (h) link.first->neighbors.push_back(h);
    }
  }
  std::vector<NeighbourRef>().swap(refs);

  // Keypoints, view by view in list order.
  {
    // Room for the keypoints the views count, as far as the blobs can hold
    // them (150 bytes at least each).
    SqlStatement total(db_,
                       "SELECT (SELECT COALESCE(SUM(keypoint_count), 0) FROM views), "
                       "(SELECT COALESCE(SUM(LENGTH(data)), 0) FROM view_keypoints)");
    if (total.step())
      kb.keypoints.reserve(static_cast<size_t>(
          std::max<int64_t>(0, std::min(total.integer(0), total.integer(1) / 150))));
  }
  // Matches are kept as IDs for now, because the matched keypoint may be in a view that is read
  // later.
  std::vector<std::pair<keypoint*, int>> matched;
  {
    SqlStatement s(db_,
                   "SELECT v.model_seq, k.data FROM views v JOIN view_keypoints k ON k.view_seq = v.seq "
                   "ORDER BY v.seq");
    ViewBatch batch;
    // Threads do the decoding, but the keypoints are put in the lists here, on one thread and in
    // view order, so the result does not depend on thread timing.
    auto link = [&]() {
      batch.decode(threads);
      for (size_t v = 0; v < batch.models.size(); ++v) {
        // If this or a damaged view ends the load, the batch's destructor deletes the keypoints
        // not yet taken.
        if (batch.state[v] == ViewBatch::noMemory) throw std::bad_alloc();
        if (batch.state[v] != ViewBatch::decoded)
          damagedRow(where(), "the keypoints of a view of model " + std::to_string(batch.models[v]->id) +
                                  " of object " + std::to_string(batch.models[v]->parentObject->id) +
                                  " cannot be read");
        std::vector<keypoint*>& decoded = batch.keypoints[v];
        const std::vector<DecodedKeypointLinks>& links = batch.links[v];
        // at() cannot miss, since a batch holds only models from kb.models. Looking the finder up
        // once per view saves a map lookup for each keypoint.
        const GroupFinder* finder = &finders.at(batch.models[v]);
        for (size_t i = 0; i < decoded.size(); ++i) {
          keypoint* k = decoded[i];
          // Ownership leaves the batch here. If the entry stayed set, clear() would delete a
          // keypoint that the lists still use.
          decoded[i] = nullptr;
          keygroup* g = finder->find(links[i].groupID);
          if (g == nullptr) {
            delete k;  // its keygroup is gone, as the text format drops it
            continue;
          }
          k->group = g;
          g->keypoints.push_back(k);
          kb.keypoints.push_back(k);
          if (purpose == LoadPurpose::full && links[i].matched) matched.push_back(std::make_pair(k, links[i].matchedID));
        }
      }
      batch.clear();
    };
    while (s.step()) {
      auto it = modelsBySeq.find(s.integer(0));
      if (it == modelsBySeq.end()) continue;
      size_t size = 0;
      const unsigned char* data = s.blob(1, size);
      batch.add(it->second, data, size);
      // Bounds the memory for copied blobs. The test comes after the add, so 15 MiB followed by a
      // view of 3 MiB is decoded as one batch of 18 MiB.
      if (batch.bytes >= kBatchBytes) link();
    }
    // Handles the views left below the limit; an empty batch passes through without effect.
    link();
  }

  // Matched links as the text format resolves them: every stored keypoint of
  // the ID lists the keypoint, and the last of them becomes its match.
  if (!matched.empty()) {
    // Lists every loaded keypoint by ID, so it is built only if there is a match to resolve.
    std::unordered_map<int, std::vector<keypoint*>> byID;
    for (keypoint* k : kb.keypoints) byID[k->id].push_back(k);
    for (const auto& link : matched) {
      auto it = byID.find(link.second);
      if (it == byID.end()) continue;
      for (keypoint* m : it->second) {
        // If keypoints a and b, in that order, both have ID 7 and k matched 7, both list k in
        // matchedBy, and k's matchedKeypoint ends as b.
        m->matchedBy.push_back(link.first);
        link.first->matchedKeypoint = m;
      }
    }
  }

  kb.markIndexRemovals();  // the records were put in the lists directly
  // Records dropped with a missing parent (or counts of a damaged file) leave
  // room that a store of millions should not keep.
  dropSpareRoom(kb.keypoints);
  dropSpareRoom(kb.keygroups);

  // Match tables sized by maxModelCount + 1 must hold every model ID.
  for (object* o : kb.objects) {
    kb.maxModelCount = std::max(kb.maxModelCount, static_cast<int>(o->models.size()));
    // With a stored maximum of 5, an object whose models have IDs 0 and 9 raises it to 10. An ID
    // of INT_MAX is passed over, since adding 1 would overflow.
    for (model* m : o->models)
      if (m->id >= kb.maxModelCount && m->id < INT_MAX) kb.maxModelCount = m->id + 1;
  }
  // Every recognition makes two match tables of (largest object ID + 1) x
  // (largest model count + 1) lists: IDs that would make them absurd come
  // from a damaged file, not from learning.
  long long objectEntries = static_cast<long long>(kb.objects.size());
  for (object* o : kb.objects) objectEntries = std::max(objectEntries, o->id + 1LL);
  // The product is taken in 64 bits, so large IDs cannot wrap below the limit. A largest object ID
  // of 999,999 with a maximum of 20 needs 1,000,000 x 21 = 21,000,000 lists, more than 16,777,216,
  // and is refused.
  if (std::max(objectEntries, 1LL) * (kb.maxModelCount + 1LL) > (1LL << 24)) {
    kb.cleanUpMemory();
    damagedRow(where(), "its object IDs and model counts would need match tables of more than 2^24 lists");
  }
}

// Returns raw keypoints that the caller has to delete or hand on, with links in the same order. A
// view without a keypoint row gives two empty lists.
std::vector<keypoint*> CatalogueStore::viewKeypoints(int64_t viewSeq, std::vector<DecodedKeypointLinks>& links) {
  SqlStatement s(db_, "SELECT data FROM view_keypoints WHERE view_seq = ?");
  s.bind(1, viewSeq);
  std::vector<keypoint*> out;
  links.clear();
  if (!s.step()) return out;
  size_t size = 0;
  const unsigned char* data = s.blob(0, size);
  if (!decodeViewKeypoints(data, size, out, links)) damagedRow(where(), "the keypoints of a view cannot be read");
  return out;
}

GroupList CatalogueStore::groups(int64_t modelSeq) {
  SqlStatement s(db_, "SELECT data FROM keygroups WHERE model_seq = ?");
  s.bind(1, modelSeq);
  GroupList list;
  if (!s.step()) {
    // The list of starts is one longer than the list of keygroups, so even an empty one needs its
    // 0; loops that read neighbourStart[i + 1] depend on it.
    list.neighbourStart.push_back(0);
    return list;
  }
  size_t size = 0;
  const unsigned char* data = s.blob(0, size);
  if (!decodeGroups(data, size, list)) damagedRow(where(), "the keygroups of a model cannot be read");
  return list;
}

// ---------------------------------------------------------------- writing

int64_t CatalogueStore::insertObject(const object& o, int nextModelID) {
  SqlStatement s(db_, "INSERT INTO objects (id, name, next_model_id) VALUES (?, ?, ?)");
  s.bind(1, o.id).bindBlob(2, o.name).bind(3, nextModelID);
  s.run();
  return db_.lastInsertRowid();
}

void CatalogueStore::setObjectNextModelID(int objectID, int next) {
  // MAX keeps the counter from falling: with 8 stored, a next of 5 leaves 8, so an ID already
  // given out is not given again.
  SqlStatement s(db_, "UPDATE objects SET next_model_id = MAX(next_model_id, ?) WHERE id = ?");
  s.bind(1, next).bind(2, objectID);
  s.run();
}

void CatalogueStore::renameObject(int objectID, const std::string& name) {
  SqlStatement s(db_, "UPDATE objects SET name = ? WHERE id = ?");
  s.bindBlob(1, name).bind(2, objectID);
  s.run();
}

int64_t CatalogueStore::insertModel(const model& m, int frameWidth, int frameHeight) {
  SqlStatement s(db_,
                 "INSERT INTO models (object_id, id, name, image_count, keygroup_count, frame_width, "
                 "frame_height) VALUES (?, ?, ?, ?, ?, ?, ?)");
  // The object's ID comes from parentObject, which must be set before the call.
  s.bind(1, m.parentObject->id).bind(2, m.id).bindBlob(3, m.name).bind(4, m.imageCount);
  s.bind(5, static_cast<int64_t>(m.keygroups.size()));
  if (frameWidth > 0 && frameHeight > 0)
    s.bind(6, frameWidth).bind(7, frameHeight);
  else
    s.bindNull(6).bindNull(7);
  s.run();
  return db_.lastInsertRowid();
}

void CatalogueStore::updateModel(int64_t seq, int imageCount, int keygroupCount) {
  SqlStatement s(db_, "UPDATE models SET image_count = ?, keygroup_count = ? WHERE seq = ?");
  s.bind(1, imageCount).bind(2, keygroupCount).bind(3, seq);
  s.run();
}

void CatalogueStore::renameModel(int64_t seq, const std::string& name) {
  SqlStatement s(db_, "UPDATE models SET name = ? WHERE seq = ?");
  s.bindBlob(1, name).bind(2, seq);
  s.run();
}

// Brings the sequence numbers to the model's keygroup count. Five numbers for seven keygroups with
// nextGroupSeq at 90 gain 90 and 91, and the counter becomes 92. The caller must then store the
// counters, or the same numbers would be given out again. Surplus numbers are cut from the end, so
// the earlier ones stay with their keygroups.
void CatalogueStore::writeGroups(int64_t modelSeq, const model& m, GroupPlaces& seqs,
                                 CatalogueCounters& counters) {
  if (seqs.size() > m.keygroups.size()) seqs.truncate(m.keygroups.size());
  while (seqs.size() < m.keygroups.size()) seqs.push_back(counters.nextGroupSeq++);
  writeGroups(modelSeq, groupListOf(m.keygroups, seqs.all()));
}

void CatalogueStore::writeGroups(int64_t modelSeq, const GroupList& groups) {
  // A model's keygroups are one blob, so a change to a single keygroup rewrites the whole list.
  SqlStatement s(db_, "INSERT OR REPLACE INTO keygroups (model_seq, data) VALUES (?, ?)");
  s.bind(1, modelSeq).bindBlob(2, encodeGroups(groups));
  s.run();
}

int64_t CatalogueStore::insertView(const ViewRow& view, const std::vector<keypoint*>& keypoints) {
  SqlStatement s(db_,
                 "INSERT INTO views (model_seq, origin, keypoint_count, width, height, scale, orientation, "
                 "column_translation, row_translation, fit_error, probability) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The count comes from the keypoints passed in, not from view.keypointCount, so it agrees with
  // the blob written below. view.seq is not used either; the new one is returned.
  s.bind(1, view.modelSeq).bind(2, static_cast<int>(view.origin)).bind(3, static_cast<int64_t>(keypoints.size()));
  if (view.width > 0 && view.height > 0)
    s.bind(4, view.width).bind(5, view.height);
  else
    s.bindNull(4).bindNull(5);
  // Only a merged view was fitted to a model and has these values. For others the six columns, 6
  // to 11, are bound to NULL.
  if (view.origin == ViewOrigin::merged) {
    s.bind(6, view.pose.scale).bind(7, view.pose.orientation).bind(8, view.pose.columnTranslation);
    s.bind(9, view.pose.rowTranslation).bind(10, view.error).bind(11, view.probability);
  } else {
    for (int i = 6; i <= 11; ++i) s.bindNull(i);
  }
  s.run();
  // Read before the next insert, which may replace the connection's last rowid.
  const int64_t seq = db_.lastInsertRowid();
  SqlStatement k(db_, "INSERT INTO view_keypoints (view_seq, data) VALUES (?, ?)");
  k.bind(1, seq).bindBlob(2, encodeViewKeypoints(keypoints));
  k.run();
  return seq;
}

void CatalogueStore::deleteView(int64_t viewSeq) {
  SqlStatement k(db_, "DELETE FROM view_keypoints WHERE view_seq = ?");
  k.bind(1, viewSeq);
  k.run();
  SqlStatement v(db_, "DELETE FROM views WHERE seq = ?");
  v.bind(1, viewSeq);
  v.run();
}

void CatalogueStore::deleteModel(int64_t modelSeq) {
  // The order matters: the first step finds the keypoint rows through the views, so with the views
  // gone it would match nothing and leave those rows behind. Each statement takes the model's seq
  // as its one parameter.
  static const char* const kSteps[] = {
      "DELETE FROM view_keypoints WHERE view_seq IN (SELECT seq FROM views WHERE model_seq = ?)",
      "DELETE FROM views WHERE model_seq = ?", "DELETE FROM keygroups WHERE model_seq = ?",
      "DELETE FROM models WHERE seq = ?"};
  for (const char* sql : kSteps) {
    SqlStatement s(db_, sql);
    s.bind(1, modelSeq);
    s.run();
  }
}

void CatalogueStore::deleteObject(int objectID) {
  // modelsOf() returns a finished list, so no query is still reading the models table while its
  // rows are deleted.
  for (const ModelRow& m : modelsOf(objectID)) deleteModel(m.seq);
  SqlStatement s(db_, "DELETE FROM objects WHERE id = ?");
  s.bind(1, objectID);
  s.run();
}

// ---------------------------------------------------------------- stored images

void CatalogueStore::insertImage(const StoredImage& image) {
  SqlStatement s(db_,
                 "INSERT INTO images (id, width, height, pixels, scale_space, keypoint_ids) "
                 "VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(1, image.id).bind(2, image.width).bind(3, image.height).bindBlob(4, image.pixels);
  // bindBlob() has SQLite copy the bytes, so these encoded strings may be temporaries.
  s.bindBlob(5, encodeScaleSpace(image.scaleSpace)).bindBlob(6, encodeIDs(image.keypointIDs));
  s.run();
}

void CatalogueStore::deleteImages() { db_.exec("DELETE FROM images"); }

std::vector<StoredImage> CatalogueStore::images() {
  std::vector<StoredImage> out;
  SqlStatement s(db_, "SELECT id, width, height, pixels, scale_space, keypoint_ids FROM images ORDER BY seq");
  while (s.step()) {
    StoredImage image;
    image.id = static_cast<int>(s.integer(0));
    image.width = static_cast<int>(s.integer(1));
    image.height = static_cast<int>(s.integer(2));
    image.pixels = s.bytes(3);
    size_t size = 0;
    // Each blob is decoded before the next column is asked for, and size is set anew by each
    // blob() call.
    const unsigned char* space = s.blob(4, size);
    if (!decodeScaleSpace(space, size, image.scaleSpace)) damagedRow(where(), "a stored image's scale space cannot be read");
    const unsigned char* ids = s.blob(5, size);
    if (!decodeIDs(ids, size, image.keypointIDs)) damagedRow(where(), "a stored image's keypoint list cannot be read");
    // Signs are tested first, because a negative side cast to size_t would become huge. One byte
    // per pixel is expected: 640 x 480 needs exactly 307,200 bytes.
    if (image.width < 0 || image.height < 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height))
      damagedRow(where(), "a stored image's pixels do not match its size");
    out.push_back(std::move(image));
  }
  return out;
}
