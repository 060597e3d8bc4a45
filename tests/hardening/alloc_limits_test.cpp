// Headers and counts that promise absurd amounts of data are refused before
// anything of that size is allocated. Each reader runs in a child process in
// which a single request above the ceiling ends the child on the spot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>

#include "alloc_probe.h"
#include "extraction/sift.h"
#include "image/PGMImg.h"
#include "knowledge/KnowledgeBase.h"
#include "service/SiftTavorin.h"
#include "util/testutil.h"

namespace {

const std::size_t kCeiling = 64u << 20;  // far above anything a refused file needs

struct HostileFile {
  const char* what;
  std::string content;
};

class AllocLimits : public ::testing::Test {
protected:
  void SetUp() override { dir_ = testutil::makeTempDir(); }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The reader returns false, and no single request exceeded the ceiling.
  void expectRefusedCheaply(const char* what, const std::function<bool()>& reader) {
    const probe::Outcome o = probe::runWithCeiling(kCeiling, reader);
    EXPECT_FALSE(o.largeRequest) << what << ": asked for " << o.largestRequest << " bytes at once";
    EXPECT_TRUE(o.finished) << what << ": " << o.failure;
    EXPECT_FALSE(o.result) << what << ": accepted";
  }

  std::string dir_;
};

TEST_F(AllocLimits, ProbeCatchesALargeRequest) {
  // The fence itself: a reader that does allocate 2^31 bytes is caught.
  const probe::Outcome o = probe::runWithCeiling(kCeiling, [] {
    void* volatile p = std::malloc(size_t(1) << 31);
    std::free(p);
    return false;
  });
  EXPECT_TRUE(o.largeRequest);
  EXPECT_FALSE(o.finished);

  // ... and so is one made inside the library: a legal 2^28-pixel image.
  const std::string path = write("one.pgm", "P2\n1 1\n255\n7\n");
  const probe::Outcome lib = probe::runWithCeiling(kCeiling, [&] {
    PGMImg img;
    img.fromFile(path);
    img.doubleSize(14, 0);
    return img.width == 16384;
  });
  EXPECT_TRUE(lib.largeRequest);
  EXPECT_EQ(lib.largestRequest, size_t(1) << 28);
}

TEST_F(AllocLimits, PgmHeadersPromisingHugeImages) {
  const HostileFile files[] = {
      {"2^31 pixels", "P2\n65536 32768\n255\n1 2 3\n"},
      {"product overflowing 32 bits", "P2\n46341 46341\n255\n0 0\n"},
      {"sides at the int limit", "P2\n2147483647 2147483647\n255\n7\n"},
      {"width beyond int", "P2\n4294967296 1\n255\n7\n"},
      {"2^28 pixels promised, three given", "P2\n16384 16384\n255\n0 0 0\n"},
      {"one long row, nothing given", "P2\n268435456 1\n255\n"},
  };
  for (const HostileFile& f : files) {
    const std::string path = write("hostile.pgm", f.content);
    expectRefusedCheaply(f.what, [&] {
      PGMImg img;
      return img.fromFile(path) || img.pixels != nullptr;
    });
  }
}

TEST_F(AllocLimits, EnginePgmHeadersPromisingHugeImages) {
  const HostileFile files[] = {
      {"2^31 pixels, plain", "P2\n65536 32768\n255\n1 2 3\n"},
      {"2^31 pixels, raw", "P5\n65536 32768\n255\nabc"},
      {"product overflowing 32 bits", "P5\n46341 46341\n255\nab"},
      {"2^28 pixels promised, three given, raw", "P5\n16384 16384\n255\nabc"},
      {"2^28 pixels promised, three given, plain", "P2\n16384 16384\n255\n0 0 0\n"},
      {"one long row, nothing given", "P5\n268435456 1\n255\n"},
  };
  for (const HostileFile& f : files) {
    const std::string path = write("hostile.pgm", f.content);
    expectRefusedCheaply(f.what, [&] {
      std::ifstream in(path, std::ios::binary);
      SiftEngine::PgmBuffer buffer = {0, 0, nullptr};
      try {
        SiftEngine::extractPgm(in, buffer);
      } catch (const SiftEngine::Exception&) {
        return false;
      }
      delete[] buffer.data;
      return true;
    });
  }
}

// A one-keypoint knowledge-base section; the fields are the ones the cases
// below make hostile.
struct Section {
  std::string objectCount = "1", objectID = "3", modelCount = "1", modelID = "0";
  std::string groupCount = "1", neighbourCount = "0", groupKeyCount = "1";
  std::string keypointCount = "1", matchedByCount = "0", descriptorCount = "128";
  std::string maxModelCount = "1";

  std::string text() const {
    std::string desc;
    for (int i = 0; i < 128; ++i) desc += "0\t";
    return "5\n2\nprobOfMatch\n0.5\nerrorThreshold\n12\n" + objectCount + "\n" + objectID +
           "\nmug\n1\n" + modelID + "\t\n" + modelCount + "\n" + modelID + "\n" + objectID +
           "\n1\nmodel_unnamed\n1\n4\t\n" + groupCount + "\n4\n" + objectID + "\t" + modelID +
           "\n" + neighbourCount + "\n\n" + groupKeyCount + "\n2\t\n" + keypointCount + "\n2\n" +
           objectID + "\t" + modelID + "\t4\n1.0\t2.0\t1.5\t0.5\t1\t0\n1.0\t2.0\t1.5\t0.5\n0\n0\n" +
           matchedByCount + "\n\n" + descriptorCount + "\n" + desc + "\n" + maxModelCount + "\n";
  }
};

TEST_F(AllocLimits, KnowledgeBaseSectionsPromisingHugeStores) {
  const std::string billions = "4000000000";
  struct Case {
    const char* what;
    std::string Section::*field;
    std::string value;
  } cases[] = {
      {"billions of objects", &Section::objectCount, billions},
      {"billions of models", &Section::modelCount, billions},
      {"billions of keygroups", &Section::groupCount, billions},
      {"billions of neighbours", &Section::neighbourCount, billions},
      {"billions of keypoints of a keygroup", &Section::groupKeyCount, billions},
      {"billions of keypoints", &Section::keypointCount, billions},
      {"billions of matching keypoints", &Section::matchedByCount, billions},
      {"billions of descriptor values", &Section::descriptorCount, billions},
      {"a count beyond 64 bits", &Section::keypointCount, "99999999999999999999999"},
      // Recognition sizes its match tables from the largest IDs and the
      // largest model count: the file must not be able to promise billions.
      {"an object ID near the int limit", &Section::objectID, "2147483647"},
      {"an object ID in the billions", &Section::objectID, "2000000000"},
      {"a model ID in the billions", &Section::modelID, "2000000000"},
      {"a largest model count in the billions", &Section::maxModelCount, "2000000000"},
  };
  {
    // A largest model count in the billions with no objects at all: the
    // match table's row is still built once.
    const std::string path = write("no-objects.kb",
                                   "0\n0\n0\n0\n0\n0\n721474836\n");
    expectRefusedCheaply("a largest model count in the billions without objects", [&] {
      KnowledgeBase kb;
      std::ifstream in(path);
      if (!kb.readFromFile(in)) return false;
      MatchTable stored = kb.makeMatchTable();
      return true;
    });
  }
  {
    // The unaltered section reads, so each case below fails for its own field.
    const std::string path = write("good.kb", Section().text());
    KnowledgeBase kb;
    std::ifstream in(path);
    ASSERT_TRUE(kb.readFromFile(in));
    ASSERT_EQ(1u, kb.keypoints.size());
  }
  for (const Case& c : cases) {
    Section s;
    s.*(c.field) = c.value;
    const std::string path = write("hostile.kb", s.text());
    expectRefusedCheaply(c.what, [&] {
      KnowledgeBase kb;
      std::ifstream in(path);
      if (!kb.readFromFile(in)) return false;
      // Accepted: what a recognition would allocate for it comes next.
      MatchTable stored = kb.makeMatchTable();
      return true;
    });
  }
}

TEST_F(AllocLimits, DatabasesPromisingHugeImagesOrCounts) {
  const std::string kb = Section().text();
  // One image record: ID 0, the size, pixels, octaves, levels, keypoint IDs.
  auto image = [](const std::string& size, const std::string& pixels, const std::string& octaves) {
    return "0\n" + size + "\n" + pixels + "\n" + octaves + "\n";
  };
  const std::string goodImage = image("2 1", "7 9 ", "1\n1\n4\n2 1 10 11 \n") + "1\n2 \n";
  const HostileFile files[] = {
      {"billions of images", "1\n1\n4000000000\n" + goodImage + kb},
      {"2^31 pixels", "1\n1\n1\n" + image("65536 32768", "1 2 3", "0")},
      {"2^28 pixels promised, three given", "1\n1\n1\n" + image("16384 16384", "1 2 3", "0")},
      {"2^28 pixels promised, none given", "1\n1\n1\n0\n16384 16384\n"},
      {"billions of octaves", "1\n1\n1\n" + image("2 1", "7 9 ", "2000000000\n0\n0")},
      {"billions of levels", "1\n1\n1\n" + image("2 1", "7 9 ", "1\n2000000000\n0")},
      {"billions of level values", "1\n1\n1\n" + image("2 1", "7 9 ", "1\n1\n2000000000\n1 2")},
      {"billions of keypoint IDs", "1\n1\n1\n" + image("2 1", "7 9 ", "0") + "2000000000\n1 2\n" + kb},
      {"a knowledge base promising billions of keypoints", "0\n" + [] {
         Section s;
         s.keypointCount = "4000000000";
         return s.text();
       }()},
  };
  {
    // The same database with sane numbers loads.
    const std::string path = write("good.db", "1\n1\n1\n" + goodImage + kb);
    SiftTavorin service;
    ASSERT_TRUE(service.loadFile(path.c_str()));
    ASSERT_EQ(1u, service.imageDatabase.size());
  }
  for (const HostileFile& f : files) {
    const std::string path = write("hostile.db", f.content);
    expectRefusedCheaply(f.what, [&] {
      SiftTavorin service;
      return service.loadFile(path.c_str());
    });
  }
}

}  // namespace
