// The catalogue's file: blobs that give every value back bit for bit and
// refuse every truncation, keygroup places kept as runs, the text database's
// round trip through import and export (byte for byte), damaged text files
// refused whole, files that are no catalogue refused untouched, a writer
// that waits in vain failing as busy, and a symbolic link reaching the same
// catalogue.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "catalogue/blobs.h"
#include "catalogue/store.h"
#include "catalogue_helpers.h"
#include "records/keygroup.h"
#include "records/model.h"
#include "records/object.h"
#include "service/SiftTavorin.h"

using cataloguetest::Images;
using cataloguetest::TempDir;
using cataloguetest::readFile;
using cataloguetest::writeFile;

namespace {

// Compares representation instead of value: with == a NaN would differ from itself and -0.0 would
// equal 0.0, and the keypoints below contain both.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Keypoints whose fields take every form the blob has: floats and doubles,
// equal and different frames, byte and double descriptors, -0.0, a NaN with
// a payload, matched links, IDs and keygroups out of order.
std::vector<keypoint*> awkwardKeypoints(keygroup* groups[3]) {
  // The caller owns the returned keypoints and deletes them; the groups stay the caller's as well
  // and are only pointed to.
  std::vector<keypoint*> out;
  double nan;
  // Copied bitwise so that the low bits of the NaN are known; an encoding that turned every NaN
  // into one standard NaN would be noticed.
  const uint64_t bits = 0x7ff8dead0000beefull;
  std::memcpy(&nan, &bits, sizeof nan);
  for (int i = 0; i < 12; ++i) {
    // Gives IDs 5, 6, 7, 997, 9, 10, 11, 993, 13, 14, 15, 989: short ascending runs broken by
    // jumps up and back down.
    keypoint* k = new keypoint(i % 4 == 3 ? 1000 - i : i + 5);
    k->group = groups[i % 3];
    // 10.25 fits a float exactly, while the longer fraction survives only as a double, so
    // neighbouring keypoints need different widths for the same field.
    k->imageX = i % 2 ? 10.25 : 10.123456789012345;
    k->imageY = i == 4 ? -0.0 : 3.5 * i;
    k->imageScale = i == 5 ? nan : 1.5;
    k->imageOrientation = -3.141592653589793 + i;
    k->scaleIndex = i - 3;
    k->octave = -1 + i % 3;
    if (i % 3 == 0) {
      // Keypoints 0, 3, 6 and 9 have a model frame equal to their image frame bit for bit; the
      // others differ, including keypoint 4, whose modelY is again -0.0.
      k->modelX = k->imageX;
      k->modelY = k->imageY;
      k->modelScale = k->imageScale;
      k->modelOrientation = k->imageOrientation;
    } else {
      k->modelX = k->imageX / 3;
      k->modelY = i % 2 ? 0.5 : k->imageY * 1.1;
      k->modelScale = 2.0;
      k->modelOrientation = 0.25;
    }
    k->modelImageIndex = i % 4;
    k->desc.assign(128, 0.0);
    // Odd keypoints get whole numbers from 0 to 255, for example (127 * 7 + 1) % 256 = 122 for i =
    // 1 and j = 127; even ones get fractions that no byte can hold.
    for (int j = 0; j < 128; ++j) k->desc[j] = i % 2 ? (j * 7 + i) % 256 : 0.001 * j + i;
    if (i == 6) k->desc[3] = -0.0;  // not a byte
    if (i == 7) k->desc.resize(130, 9.0);  // stored as 128 values
    out.push_back(k);
  }
  // One link points back in the list (to ID 5) and one points forward (to ID 989), so a link may
  // name a keypoint that is decoded later.
  out[2]->matchedKeypoint = out[0];
  out[9]->matchedKeypoint = out[11];
  return out;
}

// Adds nothing to TempDir; it gives the file-based tests below a suite name of their own.
class CatalogueFiles : public TempDir {};

// A text database of the five samples as the service writes it, with a
// merged view (matched links), a second model and, when asked, the images.
std::string serviceDatabase(const std::string& path, bool withImages) {
  SiftTavorin service;
  Images five({"coffee.pgm", "cat.pgm", "astronaut.pgm", "rocket.pgm", "camera.pgm"});
  for (size_t i = 0; i < five.images.size(); ++i) {
    unsigned id;
    // The returned ID is not used: naming by i relies on a new service numbering its objects 0, 1,
    // 2 and so on in training order.
    service.train_addNewObject(five.images[i].buffer, id);
    // Drops the first 8 characters of the label and the last 4, the ".pgm". The name "cat" for
    // object 1 matters, since the damaged-file test searches for that record.
    const std::string& label = five.samples[i].label;
    service.setObjectName(static_cast<int>(i), label.substr(8, label.size() - 12));
  }
  // With the five trained images, the second view of object 1 and the second model of object 0
  // make the 7 images that the import test expects.
  unsigned id;
  SiftMatch match;
  service.train_addToObject(1, five.images[1].buffer, id, match);
  service.train_addNewModel(0, five.images[0].buffer, id);
  service.setModelName(0, 1, "side");
  EXPECT_TRUE(service.saveToFile(path.c_str(), withImages));
  return readFile(path);
}

// What the service itself writes after reading the file.
std::string serviceResave(const std::string& from, const std::string& to) {
  SiftTavorin service;
  std::ostringstream progress;
  // Loading prints progress to std::cout, which is caught here to keep it out of the test output.
  // The old buffer must go back before progress is destroyed, or std::cout would point to a dead
  // buffer.
  std::streambuf* old = std::cout.rdbuf(progress.rdbuf());
  EXPECT_TRUE(service.loadFile(from.c_str()));
  std::cout.rdbuf(old);
  // A leading '1' marks a file saved with images, so the second save makes the same choice as the
  // first.
  EXPECT_TRUE(service.saveToFile(to.c_str(), readFile(from)[0] == '1'));
  return readFile(to);
}

// Flattens the listing and the parameters into one string, so that two states of a catalogue can
// be compared with a single ==. It covers names, IDs, counts and parameters, not the keypoint data
// itself.
std::string listingText(Catalogue& c) {
  CatalogueResult<CatalogueListing> l = c.list();
  EXPECT_TRUE(l.ok()) << l.error.message;
  std::string s = std::to_string(l.value.storedImages) + (l.value.keepsImages ? " keeps" : "");
  for (const ObjectSummary& o : l.value.objects) {
    s += "|" + std::to_string(o.objectID) + " " + o.name + " " + std::to_string(o.keypoints);
    for (const ModelSummary& m : o.models)
      s += " (" + std::to_string(m.modelID) + " " + m.name + " " + std::to_string(m.images) + " " +
           std::to_string(m.keygroups) + ")";
  }
  return s + "|" + std::to_string(l.value.parameters.probOfMatch) + " " +
         std::to_string(l.value.parameters.errorThreshold);
}

}  // namespace

// Keygroup places kept as runs answer as the plain list of them does, after
// appends that start new runs and after cuts inside a run and at its start.
TEST(CatalogueGroupPlaces, RunsAnswerAsTheListOfPlaces) {
  // Covers no places, one place, a single run, gaps, a step back, a repeated value, a negative
  // one, and steps of two, where no place continues the one before.
  const std::vector<std::vector<int64_t>> lists = {
      {}, {5}, {5, 6, 7}, {5, 6, 9, 10, 3, 4, 4, -2}, {0, 2, 4, 6}, {7, 8, 9, 10, 11, 12}};
  for (const std::vector<int64_t>& list : lists) {
    // Goes up to and including the full size, so the cuts range from keeping nothing to removing
    // nothing. For {5, 6, 7} with keep = 2, the result after the appends must be {5, 6, 100, 101}.
    for (size_t keep = 0; keep <= list.size(); ++keep) {
      GroupPlaces places(list);
      places.truncate(keep);
      // No list holds a value near 100, so 100 cannot continue the last run, while 101 continues
      // the one just begun.
      places.push_back(100);
      places.push_back(101);
      std::vector<int64_t> want(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep));
      want.push_back(100);
      want.push_back(101);
      ASSERT_EQ(places.size(), want.size());
      EXPECT_EQ(places.all(), want);
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(places.at(i), want[i]) << i;
      EXPECT_THROW(places.at(want.size()), std::out_of_range);
    }
  }
  // The checks above would also pass with one run per place; this one looks at the storage itself
  // and requires that 3 to 8 take a single run.
  GroupPlaces consecutive(std::vector<int64_t>{3, 4, 5, 6, 7, 8});
  EXPECT_EQ(consecutive.runs().size(), 1u);
  consecutive.clear();
  EXPECT_EQ(consecutive.size(), 0u);
  EXPECT_TRUE(consecutive.all().empty());
}

TEST(CatalogueBlobs, KeypointsComeBackBitForBit) {
  model m(4);
  // The group IDs are neither ascending nor small: 70000 does not fit 16 bits.
  keygroup* groups[3] = {new keygroup(7), new keygroup(3), new keygroup(70000)};
  std::vector<keypoint*> keys = awkwardKeypoints(groups);
  const std::string blob = encodeViewKeypoints(keys);
  std::vector<keypoint*> back;
  // Decoding cannot restore pointers, so the group and the match of back[i] come as IDs in
  // links[i]. The decoded keypoints belong to the caller, which deletes them at the end.
  std::vector<DecodedKeypointLinks> links;
  ASSERT_TRUE(decodeViewKeypoints(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), back, links));
  ASSERT_EQ(keys.size(), back.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const keypoint* a = keys[i];
    const keypoint* b = back[i];
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(a->group->id, links[i].groupID);
    // Goes through the eight frame fields by member pointer. EXPECT_EQ would fail on the NaN of
    // keypoint 5 and miss a lost sign on the -0.0 of keypoint 4.
    for (double keypoint::*f : {&keypoint::imageX, &keypoint::imageY, &keypoint::imageScale,
                                &keypoint::imageOrientation, &keypoint::modelX, &keypoint::modelY,
                                &keypoint::modelScale, &keypoint::modelOrientation})
      EXPECT_TRUE(sameBits(a->*f, b->*f)) << i;
    EXPECT_EQ(a->scaleIndex, b->scaleIndex);
    EXPECT_EQ(a->octave, b->octave);
    EXPECT_EQ(a->modelImageIndex, b->modelImageIndex);
    // Holds for keypoint 7 too, which went in with 130 values; the comparison covers the 128 that
    // are kept.
    ASSERT_EQ(128u, b->desc.size());
    for (size_t j = 0; j < 128; ++j) EXPECT_TRUE(sameBits(a->desc[j], b->desc[j])) << i << " " << j;
    EXPECT_EQ(a->matchedKeypoint != nullptr, links[i].matched);
    if (a->matchedKeypoint) {
      EXPECT_EQ(a->matchedKeypoint->id, links[i].matchedID);
    }
  }
  // Every cut of the blob is refused and appends nothing.
  for (size_t cut = 0; cut < blob.size(); ++cut) {
    std::vector<keypoint*> partial;
    std::vector<DecodedKeypointLinks> partialLinks;
    EXPECT_FALSE(decodeViewKeypoints(reinterpret_cast<const unsigned char*>(blob.data()), cut, partial, partialLinks))
        << cut;
    EXPECT_TRUE(partial.empty() && partialLinks.empty());
  }
  for (keypoint* k : keys) delete k;
  for (keypoint* k : back) delete k;
  for (keygroup* g : groups) delete g;
}

TEST(CatalogueBlobs, KeygroupsAndImagesComeBack) {
  object o(2), other(9);
  model m(1), n(0);
  // A neighbour is stored as object, model and group ID, found through these parent pointers: c
  // becomes 9, 0, 1 and b becomes 2, 1, 6.
  m.parentObject = &o;
  n.parentObject = &other;
  keygroup a(5), b(6), c(1);
  a.parentModel = b.parentModel = &m;
  c.parentModel = &n;
  a.neighbors = {&c, &b};
  c.neighbors = {&a};
  keygroup orphan(3);  // its model has no object: not nameable
  b.neighbors = {&orphan};
  const GroupList list = groupListOf({&a, &b}, {40, 12});
  const std::string blob = encodeGroups(list);
  GroupList back;
  ASSERT_TRUE(decodeGroups(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), back));
  EXPECT_EQ(std::vector<int>({5, 6}), back.ids);
  EXPECT_EQ(std::vector<int64_t>({40, 12}), back.seqs);
  // The neighbours of group i lie from neighbourStart[i] up to, not including, neighbourStart[i +
  // 1], so there is one entry more than groups. Here a has places 0 and 1, and b has none because
  // its only neighbour is the orphan.
  ASSERT_EQ(std::vector<size_t>({0, 2, 2}), back.neighbourStart);
  EXPECT_EQ(9, back.neighbours[0].objectID);
  EXPECT_EQ(0, back.neighbours[0].modelID);
  EXPECT_EQ(1, back.neighbours[0].groupID);
  EXPECT_EQ(6, back.neighbours[1].groupID);
  for (size_t cut = 0; cut < blob.size(); ++cut)
    EXPECT_FALSE(decodeGroups(reinterpret_cast<const unsigned char*>(blob.data()), cut, back)) << cut;

  // Has empty lists at two depths, negative values, and both ends of the int range side by side,
  // whose difference of 4294967295 does not fit 32 bits.
  const std::vector<std::vector<std::vector<int>>> space = {{{3, 1, 0, 255, -7}, {}}, {}, {{INT32_MIN, INT32_MAX}}};
  const std::string s = encodeScaleSpace(space);
  std::vector<std::vector<std::vector<int>>> spaceBack;
  ASSERT_TRUE(decodeScaleSpace(reinterpret_cast<const unsigned char*>(s.data()), s.size(), spaceBack));
  EXPECT_EQ(space, spaceBack);
  // A consecutive run, then a step back, the largest int and a negative value, so neither
  // ascending order nor positive IDs may be assumed.
  const std::vector<int> ids = {4, 5, 6, 2, INT32_MAX, -1};
  const std::string i = encodeIDs(ids);
  std::vector<int> idsBack;
  ASSERT_TRUE(decodeIDs(reinterpret_cast<const unsigned char*>(i.data()), i.size(), idsBack));
  EXPECT_EQ(ids, idsBack);
  EXPECT_FALSE(decodeIDs(reinterpret_cast<const unsigned char*>(i.data()), i.size() - 1, idsBack));
}

TEST_F(CatalogueFiles, ImportThenExportGivesTheSameBytes) {
  for (bool withImages : {false, true}) {
    SCOPED_TRACE(withImages ? "with images" : "without images");
    const std::string original = path(withImages ? "images.txt" : "plain.txt");
    serviceDatabase(original, withImages);
    // The service's own reading and saving is the reference (it rebuilds
    // reverse match links in list order).
    const std::string canonical = serviceResave(original, path("canonical.txt"));
    const std::string db = withImages ? "images.db" : "plain.db";
    std::unique_ptr<Catalogue> c = openFile(db);
    CatalogueResult<TextImport> imported = c->importText(original);
    ASSERT_TRUE(imported.ok()) << imported.error.message;
    EXPECT_EQ(5u, imported.value.objects);
    EXPECT_EQ(withImages ? 7u : 0u, imported.value.images);
    // Closing the first catalogue before the file is opened again makes the export depend on what
    // the import stored, not on what it still held in memory.
    c.reset();
    std::unique_ptr<Catalogue> again = openFile(db, false);
    CatalogueResult<TextExport> exported = again->exportText(path("exported.txt"));
    ASSERT_TRUE(exported.ok()) << exported.error.message;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both whole databases, as
    // EXPECT_EQ would.
    EXPECT_TRUE(readFile(path("exported.txt")) == canonical) << "export differs from the service's own save";
    // A canonical file comes back exactly.
    std::unique_ptr<Catalogue> third = openFile(withImages ? "third-images.db" : "third.db");
    ASSERT_TRUE(third->importText(path("canonical.txt")).ok());
    ASSERT_TRUE(third->exportText(path("again.txt")).ok());
    EXPECT_TRUE(readFile(path("again.txt")) == canonical);
  }
}

TEST_F(CatalogueFiles, DamagedTextDatabasesAreRefusedWhole) {
  const std::string good = serviceDatabase(path("good.txt"), false);
  std::vector<std::pair<std::string, std::string>> cases;
  for (int part = 1; part < 8; ++part) cases.push_back({"cut at " + std::to_string(part) + "/8", good.substr(0, good.size() * part / 8)});
  // Changes the first occurrence only. If the service writes its text differently one day, the
  // pattern is not found and the expectation inside names it, instead of an undamaged file passing
  // silently as a case.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  // Object records start "ID\nname\n": the cat (1) made a second object 0.
  cases.push_back({"two objects of one ID", replaced("\n1\ncat\n", "\n0\ncat\n")});
  cases.push_back({"probability NaN", replaced("probOfMatch\n0.90000000", "probOfMatch\nnan")});
  cases.push_back({"probability above 1", replaced("probOfMatch\n0.90000000", "probOfMatch\n2.00000000")});
  cases.push_back({"negative threshold", replaced("errorThreshold\n16.00000000", "errorThreshold\n-1.00000000")});
  cases.push_back({"not a database", "this is no database\n"});

  std::unique_ptr<Catalogue> c = openFile("target.db");
  // Differs from the 16 in the good file, so a refused import that had already taken over the
  // parameters would show in the listing even though no object was added.
  ASSERT_TRUE(c->setParameter("errorThreshold", 12).ok());
  const std::string before = listingText(*c);
  for (const auto& entry : cases) {
    writeFile(path("bad.txt"), entry.second);
    // All cases go to the same catalogue one after another, so anything a refused file left behind
    // would also upset the cases after it and the good import at the end.
    CatalogueResult<TextImport> r = c->importText(path("bad.txt"));
    EXPECT_FALSE(r.ok()) << entry.first;
    EXPECT_EQ(CatalogueErrorKind::damaged, r.error.kind) << entry.first << ": " << r.error.message;
    EXPECT_EQ(before, listingText(*c)) << entry.first;
  }
  // Still empty, so the good file imports; into a catalogue that holds
  // objects no file is imported.
  ASSERT_TRUE(c->importText(path("good.txt")).ok());
  CatalogueResult<TextImport> twice = c->importText(path("good.txt"));
  EXPECT_EQ(CatalogueErrorKind::conflict, twice.error.kind) << twice.error.message;
}

TEST_F(CatalogueFiles, WhatIsNoCatalogueIsRefusedAndLeftAsItIs) {
  // Reading a missing catalogue creates nothing.
  CatalogueResult<std::unique_ptr<Catalogue>> missing = Catalogue::open(path("missing.db"), false);
  EXPECT_EQ(CatalogueErrorKind::notFound, missing.error.kind);
  EXPECT_EQ("no database at " + path("missing.db"), missing.error.message);
  EXPECT_NE(0, ::access(path("missing.db").c_str(), F_OK));

  serviceDatabase(path("text.db"), false);
  writeFile(path("empty.db"), "");
  writeFile(path("junk.db"), "no database here\n");
  sqlite3* foreign = nullptr;
  // A valid SQLite database with a table of its own, so that recognising the file format alone is
  // not enough to accept it.
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path("foreign.db").c_str(), &foreign));
  sqlite3_exec(foreign, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
  sqlite3_close(foreign);
  {
    // Made by the catalogue itself and closed before the plain SQLite connection changes it, so
    // the raised user_version is all that sets it apart from a file that opens.
    std::unique_ptr<Catalogue> c = openFile("newer.db");
  }
  sqlite3* newer = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path("newer.db").c_str(), &newer));
  sqlite3_exec(newer, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(newer);
  ASSERT_EQ(0, ::mkdir(path("dir.db").c_str(), 0755));

  const struct {
    const char* file;
    const char* says;
  } cases[] = {{"text.db", "'tavorin import' reads it"}, {"empty.db", "empty file"},
               {"junk.db", "not a Tavorin catalogue"},   {"foreign.db", "another program"},
               {"newer.db", "newer version"},            {"dir.db", "directory"}};
  for (const auto& c : cases) {
    // A directory has no bytes to read, so its text stays empty and the comparison below passes
    // over it.
    const std::string before = c.file == std::string("dir.db") ? "" : readFile(path(c.file));
    // Opening for changes must refuse the file just as reading does; the bytes are compared after
    // both attempts.
    for (bool forChanges : {false, true}) {
      CatalogueResult<std::unique_ptr<Catalogue>> r = Catalogue::open(path(c.file), forChanges);
      EXPECT_EQ(CatalogueErrorKind::damaged, r.error.kind) << c.file;
      EXPECT_NE(std::string::npos, r.error.message.find(c.says)) << r.error.message;
    }
    if (!before.empty()) {
      EXPECT_TRUE(readFile(path(c.file)) == before) << c.file;
    }
  }
}

TEST_F(CatalogueFiles, AWriterThatWaitsTooLongFailsAsBusyWhileReadersGoOn) {
  {
    std::unique_ptr<Catalogue> c = openFile("busy.db");
    Images one({"camera.pgm"});
    ASSERT_TRUE(c->learn(one.supply()).ok());
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path("busy.db").c_str(), &other));
  // Takes SQLite's write lock at once, without changing anything, and holds it until the ROLLBACK
  // below. Other connections can still read meanwhile.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  CatalogueSettings settings;
  settings.busyTimeout = std::chrono::milliseconds(300);
  // Opening for changes must succeed while the other connection holds the write lock; only an
  // actual change has to wait for it.
  CatalogueResult<std::unique_ptr<Catalogue>> opened = Catalogue::open(path("busy.db"), true, settings);
  ASSERT_TRUE(opened.ok()) << opened.error.message;
  Catalogue& c = *opened.value;
  EXPECT_TRUE(c.list().ok());
  const auto start = std::chrono::steady_clock::now();
  CatalogueResult<Renamed> r = c.renameObject("camera", "photo");
  EXPECT_EQ(CatalogueErrorKind::busy, r.error.kind) << r.error.message;
  EXPECT_NE(std::string::npos, r.error.message.find("database is busy"));
  // Shows that the rename waited out its timeout and did not give up at the first refusal. The
  // steady clock keeps changes of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The same catalogue object works again once the lock is gone, and finding "camera" shows that
  // the failed rename had changed nothing.
  EXPECT_TRUE(c.renameObject("camera", "photo").ok());
}

TEST_F(CatalogueFiles, ASymbolicLinkReachesTheSameCatalogue) {
  // The relative target is resolved from the link's own directory. It does not exist yet, so
  // opening through the link has to create real.db, not replace the link.
  ASSERT_EQ(0, ::symlink("real.db", path("link.db").c_str()));
  Images two({"camera.pgm", "rocket.pgm"});
  CatalogueResult<std::unique_ptr<Catalogue>> viaLink = Catalogue::open(path("link.db"), true);
  ASSERT_TRUE(viaLink.ok()) << viaLink.error.message;
  ASSERT_TRUE(viaLink.value->learn(ImageSupply::of({two.images[0]})).ok());
  std::unique_ptr<Catalogue> real = openFile("real.db");
  ASSERT_TRUE(real->learn(ImageSupply::of({two.images[1]})).ok());
  // Both catalogues are still open, so the one opened through the link must notice the object that
  // was learned through the other.
  EXPECT_EQ(listingText(*real), listingText(*viaLink.value));
  EXPECT_EQ(2u, real->list().value.objects.size());
}

TEST_F(CatalogueFiles, AChangeByRootKeepsTheFilesOwnerAndMode) {
  // Only root can give files to another user, which the setup below needs; GTEST_SKIP also leaves
  // the test here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  {
    std::unique_ptr<Catalogue> c = openFile("owned.db");
  }
  const uid_t owner = 65534;  // nobody
  ASSERT_EQ(0, ::chown(dir_.c_str(), owner, owner));
  ASSERT_EQ(0, ::chown(path("owned.db").c_str(), owner, owner));
  ASSERT_EQ(0, ::chmod(path("owned.db").c_str(), 0640));
  {
    std::unique_ptr<Catalogue> c = openFile("owned.db");
    Images one({"camera.pgm"});
    ASSERT_TRUE(c->learn(one.supply()).ok());
    ASSERT_TRUE(c->renameObject("camera", "photo").ok());
    // Journal files made meanwhile belong to the file's owner too.
    struct stat wal;
    // Whether a write-ahead log exists at this moment is up to SQLite, so its owner is checked
    // only if the file is there.
    if (::stat(path("owned.db-wal").c_str(), &wal) == 0) {
      EXPECT_EQ(owner, wal.st_uid);
    }
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(path("owned.db").c_str(), &st));
  EXPECT_EQ(owner, st.st_uid);
  // The mask keeps the permission bits and drops the file type, which st_mode holds as well.
  EXPECT_EQ(0640u, st.st_mode & 0777);
  // SQLite removes the write-ahead log when the last connection closes, so the end of the block
  // above must have left none behind.
  EXPECT_NE(0, ::access(path("owned.db-wal").c_str(), F_OK));
}
