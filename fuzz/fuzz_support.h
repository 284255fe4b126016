#ifndef QUORLIX_FUZZ_SUPPORT_H
#define QUORLIX_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorlix/quorlix.h"

// A property that fails stops the fuzzer with a report, like a crash, so that its input is kept.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Local time is UTC for the target, so that a stored date text names the instant itself.
#define QXFUZZ_RUN_IN_UTC                              \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    setenv("TZ", "UTC", 1);                            \
    return 0;                                          \
  }

namespace qxfuzz {

inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The bytes in a block of exactly their size, so that reading one byte too far is caught.
class ExactBytes {
 public:
  ExactBytes(const void* data, size_t size)
      : block_(size ? static_cast<unsigned char*>(std::malloc(size)) : nullptr), size_(size) {
    if (size) std::memcpy(block_, data, size);
  }
  ~ExactBytes() { std::free(block_); }
  ExactBytes(const ExactBytes&) = delete;
  ExactBytes& operator=(const ExactBytes&) = delete;
  const unsigned char* data() const { return block_; }
  const char* chars() const { return reinterpret_cast<const char*>(block_); }
  size_t size() const { return size_; }

 private:
  unsigned char* block_;
  size_t size_;
};

// The bytes read as UTF-16 code units (an odd last byte is dropped).
inline std::vector<char16_t> Utf16Units(const std::vector<unsigned char>& bytes) {
  std::vector<char16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(bytes[2 * i] | static_cast<unsigned>(bytes[2 * i + 1]) << 8);
  return out;
}

// Up to `most` peaks, every field from the input.
inline std::vector<S_SP_PEAK> Peaks(FuzzedDataProvider& in, size_t most) {
  std::vector<S_SP_PEAK> peaks(in.ConsumeIntegralInRange<size_t>(0, most));
  for (S_SP_PEAK& p : peaks) {
    p = S_SP_PEAK{};
    p.Mz = in.ConsumeFloatingPoint<double>();
    p.Intensity = in.ConsumeIntegral<int32_t>();
    p.RelIntensity = in.ConsumeFloatingPoint<double>();
    p.Value4 = in.ConsumeIntegral<uint32_t>();
  }
  return peaks;
}

}  // namespace qxfuzz

#endif
