// siftdriver's argument vector: the input is split at NUL bytes into words
// after the program name. The run happens in a private scratch directory
// holding two images and a keypoints file; words naming other directories
// are skipped, so nothing is written outside it, and everything a run writes
// is removed after it. The first byte picks the driver's form (with or
// without a provided image and a scale-space vector).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "extraction/sift-driver.h"
#include "fuzz/fuzz_common.h"

namespace {

const size_t kMaxWords = 24;
const size_t kMaxWordLength = 256;

// Words asking for a costly scale space are skipped: three digits or more (a
// hundred levels and up), or a first octave of -4 and below (the 16 x 16
// image upsampled 16 times and more). The driver does what they ask, in time
// and memory proportional to the request: not a fault, and it would starve
// the search.
bool costly(const std::string& w) {
  int digits = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const bool digit = w[i] >= '0' && w[i] <= '9';
    digits = digit ? digits + 1 : 0;
    if (digits >= 3) return true;
    if (w[i] == '-' && i + 1 < w.size() && w[i + 1] >= '0' && w[i + 1] <= '9' &&
        (w[i + 1] >= '4' || (i + 2 < w.size() && w[i + 2] >= '0' && w[i + 2] <= '9')))
      return true;
  }
  return false;
}

std::set<std::string> fixtures;

void writeFile(const char* name, const std::string& content) {
  std::FILE* f = std::fopen(name, "wb");
  fuzz::check(f != nullptr, "create a fixture");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  fixtures.insert(name);
}

void enterScratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavorin-fuzz-args-XXXXXX";
  fuzz::check(mkdtemp(&dir[0]) != nullptr, "make the scratch directory");
  fuzz::check(chdir(dir.c_str()) == 0, "enter the scratch directory");
  std::string a = "P5\n16 16\n255\n";
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) a.push_back(static_cast<char>((x * 37 + y * 11 + (x ^ y) * 9) % 256));
  writeFile("a.pgm", a);
  writeFile("b.pgm", "P2\n4 4\n255\n0 50 100 150\n200 250 0 50\n100 150 200 250\n0 0 255 255\n");
  writeFile("k", "4 4 1.6 0\n8 8 2.5 1\n");
}

// Everything in the scratch directory but the fixtures goes.
void cleanScratch() {
  DIR* d = opendir(".");
  if (!d) return;
  std::vector<std::string> extra;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && !fixtures.count(name)) extra.push_back(name);
  }
  closedir(d);
  for (const std::string& name : extra) std::remove(name.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    enterScratch();
    ready = true;
  }
  if (size < 1) return 0;
  const uint8_t form = data[0];
  std::vector<std::string> words = {"sift"};
  std::string word;
  for (size_t i = 1; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      if (word.find('/') != std::string::npos) return 0;  // stays in the scratch directory
      if (costly(word)) return 0;
      words.push_back(word);
      word.clear();
      if (words.size() > kMaxWords) return 0;
    } else {
      if (word.size() >= kMaxWordLength) return 0;
      word.push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  int count = -1;
  std::vector<double> records;
  std::vector<std::vector<std::vector<int>>> gss;
  std::vector<float> provided(12 * 10);
  for (size_t i = 0; i < provided.size(); ++i) provided[i] = static_cast<float>((i * 37) % 101) / 100.0f;
  SiftEngine::Sift* engine;
  if (form & 1)
    engine = siftdriver(argc, argv.data(), &count, &records, gss, provided.data(), 12, 10);
  else if (form & 2)
    engine = siftdriver(argc, argv.data(), &count, &records, gss);
  else
    engine = siftdriver(argc, argv.data(), &count, &records);
  cleanScratch();

  fuzz::check(count >= 0, "the count is set");
  if (!engine) return 0;
  fuzz::check(!siftdriverShowedHelp(), "help returns null");
  delete engine;
  fuzz::check(records.size() == static_cast<size_t>(134) * count ||
                  (count == 0 && records.size() % 6 == 0),
              "134 values per record with descriptors, 6 without");
  for (const auto& octave : gss)
    for (const auto& level : octave) {
      fuzz::check(level.size() >= 2, "a level starts with its size");
      fuzz::check(level.size() == 2 + static_cast<size_t>(level[0]) * level[1],
                  "a level holds width x height samples");
    }
  return 0;
}
