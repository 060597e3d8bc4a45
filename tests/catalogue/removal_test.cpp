// Removals change the loaded knowledge base in place: after forget,
// forget-model and forget-view a catalogue that had loaded its file answers
// every image exactly as a catalogue opened anew on the changed file does
// (every match and answer, all numbers bit for bit), without loading again;
// and a removal that fails leaves the answers as they were.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "catalogue_helpers.h"

using cataloguetest::Images;
using cataloguetest::Sample;
using cataloguetest::TempDir;
using cataloguetest::recordsOf;

namespace {

// The order matters: learned into an empty catalogue it gives coffee the ID 0 and camera the ID 4,
// the cases below mean it by first and last object, and makeBase picks samples by the same index
// (1 the cat, 3 the rocket, 4 the camera).
const std::vector<std::string> kFive = {"coffee.pgm", "cat.pgm", "astronaut.pgm", "rocket.pgm", "camera.pgm"};

// A part of a sample, as another training or test image of it.
Sample cropOf(const Sample& s, int left, int top, int width, int height) {
  Sample c;
  c.label = s.label + "-crop";
  c.width = width;
  c.height = height;
  // The rectangle must lie inside the sample, since rows are copied by plain offsets: 60, 65, 240,
  // 200 needs a source of at least 300 by 265 pixels.
  for (int y = top; y < top + height; ++y)
    c.pixels.insert(c.pixels.end(), s.pixels.begin() + y * s.width + left,
                    s.pixels.begin() + y * s.width + left + width);
  return c;
}

// A sample turned a quarter clockwise.
Sample turned(const Sample& s) {
  Sample t;
  t.label = s.label + "-turned";
  t.width = s.height;
  t.height = s.width;
  t.pixels.resize(s.pixels.size());
  // Row y of the result is column y of the source, read from the bottom up. For a source 3 wide
  // and 2 high the first row takes the source pixels 3 and 0, so the bottom left corner comes to
  // the top left.
  for (int y = 0; y < t.height; ++y)
    for (int x = 0; x < t.width; ++x) t.pixels[y * t.width + x] = s.pixels[(s.height - 1 - x) * s.width + y];
  return t;
}

// A sample at half its size, each pixel the mean of four.
Sample halved(const Sample& s) {
  Sample h;
  h.label = s.label + "-half";
  h.width = s.width / 2;
  h.height = s.height / 2;
  for (int y = 0; y < h.height; ++y)
    for (int x = 0; x < h.width; ++x) {
      // Integer halving has dropped an odd last column or row, so p[s.width + 1] stays inside the
      // sample. The 2 added to the sum rounds to nearest: 1, 2, 2, 2 give (7 + 2) / 4 = 2, where 7
      // / 4 would give 1.
      const unsigned char* p = &s.pixels[2 * y * s.width + 2 * x];
      h.pixels.push_back(static_cast<unsigned char>((p[0] + p[1] + p[s.width] + p[s.width + 1] + 2) / 4));
    }
  return h;
}

std::string exact(double v) {
  char text[40];
  // Finite doubles that differ in a single bit give different text, even 0 and -0, which a decimal
  // format of few digits would hide.
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

void writeMarks(std::ostringstream& out, const std::vector<KeypointMark>& marks) {
  out << "[";
  for (const KeypointMark& m : marks)
    out << "[" << exact(m.x) << "," << exact(m.y) << "," << exact(m.scale) << "," << exact(m.orientation) << "]";
  out << "]";
}

void writePose(std::ostringstream& out, const Pose& p) {
  out << "\"pose\":[" << exact(p.scale) << "," << exact(p.orientation) << "," << exact(p.columnTranslation) << ","
      << exact(p.rowTranslation) << "]";
}

// Everything an entry of find says, numbers in hexadecimal (every bit).
std::string dump(const ImageMatches& e) {
  std::ostringstream out;
  // The text is compared, not parsed, so names go in unescaped. The line break after each match
  // and answer lets gtest's diff of two dumps point at the entry that differs.
  out << "{\"image\":\"" << e.image << "\",\"error\":\"" << e.error.message << "\",\"matches\":[";
  for (const FoundMatch& m : e.matches) {
    out << "{\"object\":" << m.objectID << ",\"name\":\"" << m.objectName << "\",\"model\":" << m.modelID
        << ",\"modelName\":\"" << m.modelName << "\",\"p\":" << exact(m.probability) << ",\"error\":"
        << exact(m.error) << ",";
    writePose(out, m.pose);
    out << ",\"inliers\":";
    writeMarks(out, m.inliers);
    out << ",\"outline\":" << m.hasOutline;
    // Written even when hasOutline is false, so these eight numbers must agree between two
    // catalogues in that case too.
    for (int c = 0; c < 4; ++c) out << "," << exact(m.outlineX[c]) << "," << exact(m.outlineY[c]);
    out << "}\n";
  }
  out << "],\"answers\":[";
  for (const FoundAnswer& a : e.answers) {
    out << "{\"object\":" << a.objectID << ",\"name\":\"" << a.objectName << "\",\"model\":" << a.modelID
        << ",\"modelName\":\"" << a.modelName << "\",\"p\":" << exact(a.probability) << ",\"error\":"
        << exact(a.error) << ",\"score\":" << exact(a.score) << ",";
    writePose(out, a.pose);
    out << ",\"inliers\":" << a.inliers << ",\"support\":" << a.support << ",\"homography\":"
        << a.homographyOutline << ",\"merged\":" << a.merged << ",\"size\":[" << a.imageWidth << ","
        << a.imageHeight << "],\"numbers\":[";
    for (double v : a.homography) out << exact(v) << ",";
    for (double v : a.corners) out << exact(v) << ",";
    for (double v : a.modelBox) out << exact(v) << ",";
    out << "],\"marks\":";
    writeMarks(out, a.supportMarks);
    out << "}\n";
  }
  out << "]}\n";
  return out.str();
}

// The test images: the samples, parts of them, one turned, one halved.
struct Tests {
  // Used by position: 1 is the cat and 6 the scene. The gravel is not among the objects of
  // makeBase, so it stands for an image of nothing learned.
  Images samples{{"coffee.pgm", "cat.pgm", "astronaut.pgm", "rocket.pgm", "camera.pgm", "gravel.pgm", "scene.pgm"}};
  std::vector<Sample> made;
  std::vector<KeypointRecords> records;

  Tests() {
    const std::vector<Sample>& s = samples.samples;
    made.push_back(cropOf(s[1], 40, 30, 200, 180));
    made.push_back(cropOf(s[6], s[6].width / 3, s[6].height / 4, s[6].width / 2, s[6].height / 2));
    made.push_back(turned(s[6]));
    made.push_back(halved(s[6]));
    // The seven samples come first and the four made images after them, so an index into the
    // samples is good for the records as well.
    for (const CatalogueImage& i : samples.images) records.push_back(recordsOf(i));
    for (const Sample& m : made) records.push_back(recordsOf(m.image()));
  }
};

const Tests& tests() {
  // Built on first use and kept for the whole run: keypoints are extracted once and each catalogue
  // gets the very same records, so a difference in answers comes from the catalogue and not from
  // the extraction.
  static const Tests t;
  return t;
}

// The answers of the catalogue for every test image: each image's records,
// and the scene itself (extracted by find), with the support.
std::string answersOf(Catalogue& c) {
  FindOptions support;
  support.inliers = true;
  std::string all;
  const Tests& t = tests();
  for (const KeypointRecords& r : t.records) {
    CatalogueResult<ImageMatches> found = c.findKeypoints(r, support);
    EXPECT_TRUE(found.ok()) << found.error.message;
    all += dump(found.value);
  }
  return all;
}

std::string answersOfFresh(const std::string& file) {
  CatalogueResult<std::unique_ptr<Catalogue>> fresh = Catalogue::open(file, false);
  EXPECT_TRUE(fresh.ok()) << fresh.error.message;
  // When opening fails, the empty string differs from a real dump, which has at least its brackets
  // for each image, so a comparison with it fails too.
  return fresh.ok() ? answersOf(*fresh.value) : std::string();
}

void copyFile(const std::string& from, const std::string& to) {
  // Copies the one database file and not the -wal and -shm files that lie beside it while a
  // catalogue has it open, so the source must be closed by then. makeBase's catalogue is closed
  // when that method returns.
  cataloguetest::writeFile(to, cataloguetest::readFile(from));
}

class CatalogueRemoval : public TempDir {
protected:
  // Five objects; the cat with a merged view, the coffee with a second model
  // (linked to the first) and the camera with a turned view as a model of
  // its own (merged or not, as it fits).
  void makeBase() {
    // A failing ASSERT leaves just this method, not the test that called it, which is why the
    // tests ask HasFatalFailure right afterwards.
    std::unique_ptr<Catalogue> c = openFile("base.db");
    Images five(kFive);
    ASSERT_TRUE(c->learn(five.supply()).ok());
    catCrop = cropOf(five.samples[1], 0, 0, 240, 200);
    CatalogueResult<std::vector<AddedView>> merged = c->addView("cat", ImageSupply::of({catCrop.image()}));
    ASSERT_TRUE(merged.ok()) << merged.error.message;
    // The cases that forget the merged view, or the view it went into, mean what their names say
    // only if the crop did merge.
    ASSERT_TRUE(merged.value[0].merged);
    ChangeOptions anyway;
    // The same coffee image was learned a few lines above, so this one is a duplicate on purpose.
    anyway.allowDuplicate = true;
    coffee = five.samples[0];
    ASSERT_TRUE(c->addModel("coffee", ImageSupply::of({coffee.image()}), anyway).ok());
    cameraTurned = turned(five.samples[4]);
    ASSERT_TRUE(c->addView("camera", ImageSupply::of({cameraTurned.image()})).ok());
    cat = five.samples[1];
    rocket = five.samples[3];
  }

  // Kept because forgetView is told which view to remove by its image: the tests must hand in the
  // same pixels again after the local samples of makeBase are gone.
  Sample catCrop, coffee, cameraTurned, cat, rocket;
};

}  // namespace

TEST_F(CatalogueRemoval, InPlaceAnswersAsAFreshLoadOfTheChangedFile) {
  makeBase();
  ASSERT_FALSE(HasFatalFailure());
  typedef std::function<void(Catalogue&)> Steps;
  // ASSERT_TRUE returns from this lambda alone, so a step that fails is marked as a fatal failure
  // while the code after it still runs.
  auto ok = [](bool done, const std::string& message) { ASSERT_TRUE(done) << message; };
  auto forget = [ok](const std::string& ref) {
    // The reference is captured by value, because the step runs later in the loop, when the
    // temporary string it was made from no longer exists.
    return [ok, ref](Catalogue& c) {
      CatalogueResult<ForgottenObject> r = c.forget(ref);
      ok(r.ok(), r.error.message);
    };
  };
  auto forgetModel = [ok](const std::string& ref, const std::string& model) {
    return [ok, ref, model](Catalogue& c) {
      CatalogueResult<ForgottenModel> r = c.forgetModel(ref, model);
      ok(r.ok(), r.error.message);
    };
  };
  auto forgetView = [ok](const std::string& ref, const Sample* image) {
    return [ok, ref, image](Catalogue& c) {
      CatalogueResult<std::vector<ForgottenView>> r = c.forgetView(ref, ImageSupply::of({image->image()}));
      ok(r.ok(), r.error.message);
      // The check above does not stop this lambda, so r.ok() is asked again before value[0] is
      // touched.
      ok(r.ok() && r.value[0].removed, "nothing was removed");
    };
  };
  // Taking Steps rather than a template type lets calls nest: both(both(a, b), c) runs a, then b,
  // then c on the same catalogue.
  auto both = [](Steps a, Steps b) {
    return [a, b](Catalogue& c) {
      a(c);
      b(c);
    };
  };
  // Throws the text away; it is there to make the catalogue answer between two changes, so that
  // the second change meets a state that has already been used.
  auto find = [](Catalogue& c) { answersOf(c); };
  auto learn = [ok](const Sample* image) {
    return [ok, image](Catalogue& c) {
      ChangeOptions anyway;
      anyway.allowDuplicate = true;
      CatalogueResult<std::vector<LearnedObject>> r = c.learn(ImageSupply::of({image->image()}), anyway);
      ok(r.ok(), r.error.message);
    };
  };
  auto addView = [ok](const std::string& ref, const Sample* image) {
    return [ok, ref, image](Catalogue& c) {
      CatalogueResult<std::vector<AddedView>> r = c.addView(ref, ImageSupply::of({image->image()}));
      ok(r.ok(), r.error.message);
    };
  };
  auto addModel = [ok](const std::string& ref, const Sample* image) {
    return [ok, ref, image](Catalogue& c) {
      ChangeOptions anyway;
      anyway.allowDuplicate = true;
      CatalogueResult<std::vector<AddedModel>> r = c.addModel(ref, ImageSupply::of({image->image()}), anyway);
      ok(r.ok(), r.error.message);
    };
  };
  // The steps hold a pointer to this sample, so it has to outlive the table of cases.
  const Sample catLower = cropOf(cat, 60, 65, 240, 200);
  // Each removal changes the answers, but taking out what this process
  // just learned restores them.
  const struct {
    const char* name;
    Steps steps;
    // Whether the answers afterwards equal those of the untouched base. The false cases thus also
    // prove that the step had an effect, without which the comparison with a fresh load would show
    // little.
    bool restores;
  } cases[] = {
      {"forget the first object (two models)", forget("coffee"), false},
      {"forget an object in the middle", forget("astronaut"), false},
      {"forget the last object", forget("camera"), false},
      {"forget the second model of the coffee", forgetModel("coffee", "#1"), false},
      {"forget the first model of the coffee (linked from the second)", forgetModel("coffee", "#0"), false},
      {"forget the merged view of the cat", forgetView("cat", &catCrop), false},
      {"forget the view the cat's merged view went into", forgetView("cat", &cat), false},
      {"forget the view that made the second coffee model", forgetView("coffee", &coffee), false},
      {"forget the camera's turned view", forgetView("camera", &cameraTurned), false},
      {"two removals before a find", both(forget("rocket"), forgetModel("coffee", "#0")), false},
      {"a removal, a find, a removal", both(both(forget("cat"), find), forgetView("coffee", &coffee)), false},
      {"a removal, then learning", both(forget("rocket"), both(learn(&rocket), forget("astronaut"))), false},
      {"learning after a removal and a find", both(both(forget("cat"), find), learn(&cat)), false},
      {"a view merged in this process, then forgotten",
       both(addView("cat", &catLower), forgetView("cat", &catLower)), true},
      {"a model added in this process, then forgotten",
       both(addModel("rocket", &rocket), forgetModel("rocket", "#1")), true},
  };
  const std::string before = answersOfFresh(path("base.db"));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = path("case.db");
    // The catalogue of the previous case was closed at the end of its round, so the file can be
    // replaced by a new copy of the base.
    std::remove(file.c_str());
    copyFile(path("base.db"), file);
    CatalogueResult<std::unique_ptr<Catalogue>> opened = Catalogue::open(file, true);
    ASSERT_TRUE(opened.ok()) << opened.error.message;
    Catalogue& c = *opened.value;
    // Loads before the steps, so that the removals meet a knowledge base in memory and the load
    // counter stands at 1.
    ASSERT_TRUE(c.load().ok());
    k.steps(c);
    // Asked before the counter is read: a change that merely dropped the loaded state would make
    // this find load again, and the counter would show 2.
    const std::string inPlace = answersOf(c);
    EXPECT_EQ(k.restores, before == inPlace);
    EXPECT_EQ(1, c.knowledgeBaseLoads()) << "the removal loaded the knowledge base again";
    EXPECT_EQ(answersOfFresh(file), inPlace);
  }
}

TEST_F(CatalogueRemoval, AFailedRemovalLeavesTheAnswersAsBefore) {
  makeBase();
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<Catalogue> c = openFile("base.db");
  const std::string before = answersOf(*c);
  ChangeOptions stopped;
  // Cancels at the first time of asking. The cat, the coffee's second model and the cat's crop do
  // exist, so the usage errors below come from the cancelling and not from a wrong reference.
  stopped.cancelled = []() { return true; };
  EXPECT_EQ(CatalogueErrorKind::usage, c->forget("cat", nullptr, stopped).error.kind);
  EXPECT_EQ(before, answersOf(*c));
  EXPECT_EQ(CatalogueErrorKind::usage, c->forgetModel("coffee", "#1", nullptr, stopped).error.kind);
  EXPECT_EQ(before, answersOf(*c));
  EXPECT_EQ(CatalogueErrorKind::usage, c->forgetView("cat", ImageSupply::of({catCrop.image()}), stopped).error.kind);
  EXPECT_EQ(before, answersOf(*c));
  EXPECT_EQ(CatalogueErrorKind::notFound, c->forget("no such object").error.kind);
  EXPECT_EQ(before, answersOf(*c));
  // The file must be as untouched as the loaded state, so a fresh catalogue is asked too.
  EXPECT_EQ(before, answersOfFresh(path("base.db")));
}

// A find whose reading began before a change of this process committed used
// to load the state before the change (the next find then loaded again):
// under finds on many threads a learn and a forget cost two loads each.
TEST_F(CatalogueRemoval, FindsBesideChangesNeverLoadAgain) {
  makeBase();
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<Catalogue> c = openFile("base.db");
  ASSERT_TRUE(c->load().ok());
  const KeypointRecords& scene = tests().records[6];
  std::atomic<bool> done(false);
  std::vector<std::thread> finders;
  for (int i = 0; i < 6; ++i)
    finders.emplace_back([&]() {
      while (!done) EXPECT_TRUE(c->findKeypoints(scene).ok());
    });
  ChangeOptions anyway;
  anyway.allowDuplicate = true;
  for (int round = 0; round < 4; ++round) {
    CatalogueResult<std::vector<LearnedObject>> learned = c->learn(ImageSupply::of({rocket.image()}), anyway);
    ASSERT_TRUE(learned.ok()) << learned.error.message;
    // Forgets by the ID that learn returned, so the copy just learned goes and the rocket of the
    // base stays.
    ASSERT_TRUE(c->forget("#" + std::to_string(learned.value[0].objectID)).ok());
  }
  done = true;
  // Joined before the counter is read, so that a load made by a find still under way is counted.
  for (std::thread& t : finders) t.join();
  // The one load before the threads started, in spite of four learns and four forgets.
  EXPECT_EQ(1, c->knowledgeBaseLoads());
  EXPECT_EQ(answersOfFresh(path("base.db")), answersOf(*c));
}
