// The driver's encodings of engine values: descriptor bytes and scale-space
// samples as integers 0-255, in the portable versions (which the x86 build
// checks its SSE2 versions against) and the fastest one this build has.
#include <cstdint>

#include "extraction/sift-internal.h"
#include "extraction/sift-settings.h"
#include "extraction/sift-simd.h"

namespace SiftEngine {
namespace Detail {

void encodeDescriptorPortable(const float* descr, unsigned char* bytes, double* values) {
  const float scale = Settings::descriptorByteScale;
  for (int i = 0; i < Settings::descriptorLength; ++i) {
    // Truncated toward zero to 16 bits, of which the low 8 count; a product
    // outside the 16-bit range (or NaN) gives -32768, whose low 8 bits are 0.
    const float product = scale * descr[i];
    const int b = product > -32769.0f && product < 32768.0f ? (static_cast<int>(product) & 0xff) : 0;
    bytes[i] = static_cast<unsigned char>(b);
    values[i] = b;
  }
}

void samplesToBytesPortable(const float* in, int n, int* out) {
  for (int i = 0; i < n; ++i) {
    float v = in[i];
    if (!(v > 0)) v = 0;
    if (v > 1) v = 1;
    out[i] = static_cast<int>(v * 255.0f + 0.5f);
  }
}

void encodeDescriptor(const float* descr, unsigned char* bytes, double* values) {
#if TAVORIN_X86_KERNELS
  encodeDescriptorSse2(descr, bytes, values);
#else
  encodeDescriptorPortable(descr, bytes, values);
#endif
}

void samplesToBytes(const float* in, int n, int* out) {
#if TAVORIN_X86_KERNELS
  samplesToBytesSse2(in, n, out);
#else
  samplesToBytesPortable(in, n, out);
#endif
}

}  // namespace Detail
}  // namespace SiftEngine
