#ifndef TAVORIN_FUZZ_FUZZ_COMMON_H
#define TAVORIN_FUZZ_FUZZ_COMMON_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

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
