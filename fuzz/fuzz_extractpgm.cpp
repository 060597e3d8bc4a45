// SiftEngine::extractPgm on arbitrary file content, through a file stream as
// the extraction driver reads its images. A malformed stream throws
// SiftEngine::Exception (nothing else) and leaves the buffer as it was; a
// read image has a size and finite samples.
#include <cmath>
#include <fstream>

#include "extraction/sift.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile file(".pgm");
  if (!file.write(data, size)) return 0;

  std::ifstream in(file.path(), std::ios::binary);
  SiftEngine::PgmBuffer buffer = {-7, -7, nullptr};
  try {
    SiftEngine::extractPgm(in, buffer);
  } catch (const SiftEngine::Exception& e) {
    fuzz::check(!e.msg.empty(), "an error says what it is");
    fuzz::check(buffer.width == -7 && buffer.height == -7 && buffer.data == nullptr,
                "a refused stream leaves the buffer unchanged");
    return 0;
  }
  fuzz::check(buffer.data != nullptr && buffer.width > 0 && buffer.height > 0,
              "a read image has a size and samples");
  const long long n = static_cast<long long>(buffer.width) * buffer.height;
  fuzz::check(n <= (1LL << 28), "a read image stays within the size limit");
  for (long long i = 0; i < n; ++i)
    fuzz::check(std::isfinite(buffer.data[i]), "every sample is a finite number");
  delete[] buffer.data;
  return 0;
}
