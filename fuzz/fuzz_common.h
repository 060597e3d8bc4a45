#ifndef TAVORIN_FUZZ_FUZZ_COMMON_H
#define TAVORIN_FUZZ_FUZZ_COMMON_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

// A small knowledge-base section as the service saves it: one object with
// one model, keygroup and keypoint. The database target appends it to its
// service header.
#define TAVORIN_FUZZ_KB_SECTION \
  "5\n2\nprobOfMatch\n0.5\nerrorThreshold\n12\n" \
  "1\n3\nmug\n1\n0\t\n" \
  "1\n0\n3\n1\nmodel_unnamed\n1\n4\t\n" \
  "1\n4\n3\t0\n0\n\n1\n2\t\n" \
  "1\n2\n3\t0\t4\n1.0\t2.0\t1.5\t0.5\t1\t0\n1.0\t2.0\t1.5\t0.5\n0\n0\n0\n\n128\n" \
  "0.1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t" \
  "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t" \
  "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t" \
  "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0.2\t\n" \
  "1\n"

namespace fuzz {

// The whole content of a file.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of this process under the temporary folder that each input is
// written to, for readers that take a path or a file stream. Removed at exit.
class InputFile {
public:
  explicit InputFile(const char* suffix) {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavorin-fuzz-" +
            std::to_string(static_cast<long>(getpid())) + suffix;
  }
  ~InputFile() { std::remove(path_.c_str()); }

  // Replaces the file's content; false if it could not be written.
  bool write(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// A broken invariant is a finding: stop here so libFuzzer keeps the input.
inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzz

#endif
