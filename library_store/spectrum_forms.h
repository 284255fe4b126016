#ifndef QUORLIX_SPECTRUM_FORMS_H
#define QUORLIX_SPECTRUM_FORMS_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quorlix/quorlix.h"

// Stored forms of the MSMSSP columns that are not plain values: the five BLOBs (little-endian doubles, the
// count of the values first), the hexadecimal, polarity, key-list and date texts. Decoders take the stored
// bytes as they come from the file (pointer and length, possibly short, empty or hostile) and never read
// outside them.
namespace quorlix::forms {

using Blob = std::vector<uint8_t>;

constexpr size_t kRetIndexCount = 10;
constexpr size_t kPrecursorPairs = 16;
// The peak and image BLOBs are bound with a signed 32-bit byte count.
constexpr int32_t kMaxPeaks = (INT32_MAX - 8) / 32;
constexpr uint32_t kMaxImageBytes = INT32_MAX - 8;

void PutDoubleLE(uint8_t* out, double value);
inline double GetDoubleLE(const uint8_t* in) {
  uint64_t bits = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(&bits, in, sizeof bits);
#else
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(in[i]) << (8 * i);
#endif
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
// The first `count` doubles of a stored array into `out`; the caller makes sure the bytes hold them.
void ReadDoublesLE(const void* blob, size_t count, double* out);

// Stored doubles back into integer fields. Values in range truncate toward zero; the others are defined
// rather than undefined: TruncToInt32 clamps (NaN gives 0); Low32OfTrunc and Low8OfTrunc keep the low bits of
// the value truncated to 64 bits, and give 0 for NaN and for magnitudes of 2^63 or more.
inline int32_t TruncToInt32(double value) {
  if (value != value) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}
inline uint32_t Low32OfTrunc(double value) {
  // 2^63 itself is outside int64; every double below it in magnitude truncates exactly.
  if (!(value < 9223372036854775808.0 && value > -9223372036854775808.0)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value)));
}
int8_t Low8OfTrunc(double value);

// Encoders. EncodeSpecPeak and EncodeImage throw std::invalid_argument for a negative count or a missing
// array and std::length_error beyond the bindable size; they read the array only when the count is above 0.
Blob EncodeRetIndex(const double (&values)[kRetIndexCount]);
Blob EncodeScanCondition(double first, double second, int8_t third);
Blob EncodePrecursorInfo(const double (&mz)[kPrecursorPairs], const uint32_t (&ids)[kPrecursorPairs]);
Blob EncodeSpecPeak(const S_SP_PEAK* peaks, int32_t count);
Blob EncodeImage(const uint8_t* bytes, uint32_t size);

// Decoders: fields the stored values do not reach keep what they held.
void DecodeRetIndex(const void* blob, size_t bytes, double (&values)[kRetIndexCount]);
// Fewer than three doubles set all three values to 0.
void DecodeScanCondition(const void* blob, size_t bytes, double* first, double* second, int8_t* third);
// Returns the number of complete pairs read (at most 16).
size_t DecodePrecursorInfo(const void* blob, size_t bytes, double (&mz)[kPrecursorPairs],
                           uint32_t (&ids)[kPrecursorPairs]);
// Image bytes of a stored image, which start at offset 8; 0 below 16 bytes (the leading count is not
// consulted).
size_t ImageByteCount(size_t bytes);
// Peaks held by `doubles` stored values: (n - 1) / 4, 0 for none.
size_t PeakCount(size_t doubles);
// Peak k of stored values: values 1 + 4k .. 4 + 4k (the count value is not consulted); the caller makes sure
// they exist.
inline S_SP_PEAK PeakAt(const double* values, size_t k) {
  const double* v = values + 1 + 4 * k;
  S_SP_PEAK p{};
  p.Mz = v[0];
  p.Intensity = TruncToInt32(v[1]);
  p.RelIntensity = v[2];
  p.Value4 = Low32OfTrunc(v[3]);
  return p;
}

// "%x": lower-case, no prefix, no leading zeros.
std::u16string HexText(uint32_t value);
// "%x" scanning of at most the first 15 bytes: blanks, a sign and a 0x prefix are accepted, digits of either
// case, up to the first other character; wider values keep their low 32 bits. False when no number begins the
// text.
bool ParseHex(const char* text, size_t length, uint32_t* value);

// "POSITIVE" for 0, "NEGATIVE" for 1, empty for anything else.
std::u16string PolarityText(int16_t polarity);
// Empty gives -1, exactly "POSITIVE" 0, any other text 1.
int16_t ParsePolarity(const char16_t* text, size_t length);

// Each key "%d" and one blank, the last one included.
std::u16string KeyListText(const int32_t* keys, size_t count);
// Split at every blank; each piece's leading decimal number (0 for none) is one key; a blank at the very end
// starts no further piece.
std::vector<int32_t> ParseKeyList(const char* text, size_t length);

// The C library's decimal conversion of a text's leading number: blanks, a sign, digits; clamped to int32.
int32_t LeadingDecimal(const char* text, size_t length);
int32_t LeadingDecimal(const char16_t* text, size_t length);

// The local time of a UTC FILETIME as "%04d.%02d.%02d %02d:%02d:%02d"; 0 gives the empty text. False when the
// highest bit is set or the local time cannot be computed.
bool DateText(uint64_t fileTime, std::u16string* text);
// A stored date text back to a UTC FILETIME, with the daylight-saving rule of that date; 0 for no date or a
// text that forms no valid time.
uint64_t ParseDateText(const char16_t* text, size_t length);

// The reader's block places peaks and keys at arbitrary byte offsets, so they are read bytewise.
inline S_SP_PEAK LoadPeak(const S_SP_PEAK* list, size_t k) {
  S_SP_PEAK p;
  std::memcpy(&p, reinterpret_cast<const unsigned char*>(list) + k * sizeof p, sizeof p);
  return p;
}
inline int32_t LoadKey(const int32_t* list, size_t k) {
  int32_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(list) + k * sizeof v, sizeof v);
  return v;
}

inline uint64_t FileTimeValue(const FILETIME& ft) {
  return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}
inline FILETIME MakeFileTime(uint64_t value) {
  return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

}  // namespace quorlix::forms

#endif
