/*
 * Converts between the fields of a spectrum record and the byte and text forms kept in its
 * database columns. Encoders size a buffer up front and fill it by double index through PutDoubles
 * and PutDoubleLE, with the value count in slot 0; decoders work out the number of whole doubles
 * from the byte length, ignore slot 0 and start at slot 1. The text half pairs a formatter with a
 * parser for hexadecimal, polarity, key-list and date columns, and the two sides must change
 * together. The functions share no state, so they can be called in any order.
 */
#include "library_store/spectrum_forms.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/filetime.h"

namespace quorlix::forms {

namespace {

constexpr size_t kDouble = 8;

// The position counts doubles, not bytes, and is not checked: the caller must already have sized
// the buffer to at least (at + 1) * 8 bytes.
void PutDoubles(Blob& out, size_t at, double v) { PutDoubleLE(out.data() + at * kDouble, v); }

double DoubleAt(const void* blob, size_t i) {
  return GetDoubleLE(static_cast<const uint8_t*>(blob) + i * kDouble);
}

std::u16string Widen(const char* ascii) {
  std::u16string t;
  for (; *ascii; ++ascii) t.push_back(static_cast<char16_t>(static_cast<unsigned char>(*ascii)));
  return t;
}

// Covers the space and the range from tab to carriage return, independent of the C locale. A
// negative char converted to unsigned becomes a huge number and so is not blank.
bool IsBlank(unsigned c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One body serves both character widths. Parsing stops at the first non-digit, so "  -12abc" gives
// -12, while an empty text or a lone sign gives 0.
template <class Char>
int32_t LeadingDecimalOf(const Char* text, size_t length) {
  size_t i = 0;
  while (i < length && IsBlank(static_cast<unsigned>(text[i]))) ++i;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t v = 0;
  // The magnitude saturates just above the int32 range, so it cannot overflow however many digits follow.
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > INT64_C(1) << 32) v = INT64_C(1) << 32;
  }
  // The sign is applied before clamping because the range is lopsided: "-2147483648" comes out
  // exactly, whereas "2147483648" becomes 2147483647.
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Position of c in [from, length), or length.
size_t Find(const char16_t* text, size_t length, size_t from, char16_t c) {
  for (size_t i = from; i < length; ++i)
    if (text[i] == c) return i;
  return length;
}

}  // namespace

// Shifting the bit pattern, instead of copying memory, puts the lowest byte first whatever the
// host's byte order.
void PutDoubleLE(uint8_t* out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

void ReadDoublesLE(const void* blob, size_t count, double* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The stored order is the host's: a plain copy (a peak list can hold many thousands of values).
  if (count) std::memcpy(out, blob, count * kDouble);
#else
  for (size_t i = 0; i < count; ++i) out[i] = DoubleAt(blob, i);
#endif
}

int8_t Low8OfTrunc(double value) { return static_cast<int8_t>(static_cast<uint8_t>(Low32OfTrunc(value))); }

Blob EncodeRetIndex(const double (&values)[kRetIndexCount]) {
  Blob b((1 + kRetIndexCount) * kDouble);
  PutDoubles(b, 0, static_cast<double>(kRetIndexCount));
  for (size_t i = 0; i < kRetIndexCount; ++i) PutDoubles(b, 1 + i, values[i]);
  return b;
}

Blob EncodeScanCondition(double first, double second, int8_t third) {
  Blob b(4 * kDouble);
  PutDoubles(b, 0, 3.0);
  PutDoubles(b, 1, first);
  PutDoubles(b, 2, second);
  PutDoubles(b, 3, static_cast<double>(third));
  return b;
}

// Gives 33 doubles, 264 bytes, led by 32.0, since the leading count is of values and not pairs.
// Pair k sits at slots 1 + 2k and 2 + 2k, so pair 1 uses slots 3 and 4.
Blob EncodePrecursorInfo(const double (&mz)[kPrecursorPairs], const uint32_t (&ids)[kPrecursorPairs]) {
  Blob b((1 + 2 * kPrecursorPairs) * kDouble);
  PutDoubles(b, 0, 2.0 * kPrecursorPairs);
  for (size_t k = 0; k < kPrecursorPairs; ++k) {
    PutDoubles(b, 1 + 2 * k, mz[k]);
    PutDoubles(b, 2 + 2 * k, static_cast<double>(ids[k]));
  }
  return b;
}

Blob EncodeSpecPeak(const S_SP_PEAK* peaks, int32_t count) {
  // Must come before the size calculation, where a negative count cast to size_t would turn into
  // an enormous length.
  if (count < 0 || (count > 0 && !peaks)) throw std::invalid_argument("peak list");
  if (count > kMaxPeaks) throw std::length_error("peak list");
  // Four doubles of 8 bytes per peak after the leading count: two peaks take 72 bytes, and slot 0
  // holds 8.0.
  Blob b(kDouble + 32 * static_cast<size_t>(count));
  PutDoubles(b, 0, 4.0 * count);
  for (int32_t k = 0; k < count; ++k) {
    const size_t at = 1 + 4 * static_cast<size_t>(k);
    PutDoubles(b, at, peaks[k].Mz);
    PutDoubles(b, at + 1, static_cast<double>(peaks[k].Intensity));
    PutDoubles(b, at + 2, peaks[k].RelIntensity);
    PutDoubles(b, at + 3, static_cast<double>(peaks[k].Value4));
  }
  return b;
}

Blob EncodeImage(const uint8_t* bytes, uint32_t size) {
  if (size > 0 && !bytes) throw std::invalid_argument("image");
  if (size > kMaxImageBytes) throw std::length_error("image");
  Blob b(kDouble + size);
  PutDoubles(b, 0, static_cast<double>(size));
  if (size) std::memcpy(b.data() + kDouble, bytes, size);
  return b;
}

void DecodeRetIndex(const void* blob, size_t bytes, double (&values)[kRetIndexCount]) {
  const size_t n = bytes / kDouble;
  // A short blob fills only the front of the array: 24 bytes are three doubles, so values[0] and
  // values[1] are set and the rest stay as they were.
  for (size_t i = 1; i < n && i <= kRetIndexCount; ++i) values[i - 1] = DoubleAt(blob, i);
}

void DecodeScanCondition(const void* blob, size_t bytes, double* first, double* second, int8_t* third) {
  const size_t n = bytes / kDouble;
  // Slot 2 must exist for the first two values to be read. With exactly three doubles they are
  // taken and the third value becomes 0.
  if (n > 2) {
    *first = DoubleAt(blob, 1);
    *second = DoubleAt(blob, 2);
    *third = n > 3 ? Low8OfTrunc(DoubleAt(blob, 3)) : 0;
  } else {
    *first = 0;
    *second = 0;
    *third = 0;
  }
}

size_t DecodePrecursorInfo(const void* blob, size_t bytes, double (&mz)[kPrecursorPairs],
                           uint32_t (&ids)[kPrecursorPairs]) {
  const size_t n = bytes / kDouble;
  size_t k = 0;
  // Tests the slot of the pair's second half, so a pair cut in two is not read: four doubles give
  // one pair, and the lone value in slot 3 is ignored.
  for (; k < kPrecursorPairs && 2 + 2 * k < n; ++k) {
    mz[k] = DoubleAt(blob, 1 + 2 * k);
    ids[k] = Low32OfTrunc(DoubleAt(blob, 2 + 2 * k));
  }
  return k;
}

size_t ImageByteCount(size_t bytes) { return bytes >= 16 ? bytes - kDouble : 0; }

// The zero test keeps the unsigned subtraction from wrapping round. Leftover values are dropped: 9
// doubles hold two peaks, 8 hold one.
size_t PeakCount(size_t doubles) { return doubles ? (doubles - 1) / 4 : 0; }

std::u16string HexText(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", value);
  return Widen(buf);
}

bool ParseHex(const char* text, size_t length, uint32_t* value) {
  // Leading blanks, the sign and the prefix use up this allowance too, leaving fewer digits to be
  // read.
  if (length > 15) length = 15;
  size_t i = 0;
  while (i < length && IsBlank(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  bool number = false;
  if (i + 1 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    number = true;  // "0x" with no digit after it still reads as 0
    i += 2;
  }
  uint64_t v = 0;  // at most 15 digits: no overflow
  for (; i < length; ++i) {
    const char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    v = v * 16 + d;
    number = true;
  }
  if (!number) return false;
  // Negation wraps modulo 2^32, so "-1" gives 0xffffffff. The output is written only on success,
  // which lets a caller keep its earlier value.
  uint32_t low = static_cast<uint32_t>(v);
  *value = negative ? 0u - low : low;
  return true;
}

// Values other than 0 and 1 do not survive a round trip: 5 is stored as the empty text, which
// ParsePolarity reads as -1.
std::u16string PolarityText(int16_t polarity) {
  if (polarity == 0) return u"POSITIVE";
  if (polarity == 1) return u"NEGATIVE";
  return std::u16string();
}

int16_t ParsePolarity(const char16_t* text, size_t length) {
  if (length == 0) return -1;
  return std::u16string(text, length) == u"POSITIVE" ? 0 : 1;
}

std::u16string KeyListText(const int32_t* keys, size_t count) {
  std::u16string t;
  // The longest piece, "-2147483648 ", needs 13 bytes with its NUL.
  char buf[16];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "%d ", keys[i]);
    for (const char* c = buf; *c; ++c) t.push_back(static_cast<char16_t>(*c));
  }
  return t;
}

// "7 12 " gives 7 and 12, but "7  12" gives 7, 0 and 12, because the empty piece between two
// blanks counts as a key.
std::vector<int32_t> ParseKeyList(const char* text, size_t length) {
  std::vector<int32_t> keys;
  size_t pos = 0;
  while (pos < length) {
    const void* hit = std::memchr(text + pos, ' ', length - pos);
    const size_t blank = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text) : length;
    keys.push_back(LeadingDecimal(text + pos, blank - pos));
    // When no blank is left, this moves one past the length and ends the loop.
    pos = blank + 1;
  }
  return keys;
}

int32_t LeadingDecimal(const char* text, size_t length) { return LeadingDecimalOf(text, length); }
int32_t LeadingDecimal(const char16_t* text, size_t length) { return LeadingDecimalOf(text, length); }

// Leaves the output untouched on failure. The separators written here are the ones ParseDateText
// searches for, in the same order.
bool DateText(uint64_t fileTime, std::u16string* text) {
  if (fileTime == 0) {
    text->clear();
    return true;
  }
  platform::LocalDateTime t;
  if (!platform::FileTimeToLocal(fileTime, &t)) return false;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  *text = Widen(buf);
  return true;
}

uint64_t ParseDateText(const char16_t* text, size_t length) {
  // Also guarantees that the two characters tested next exist.
  if (length <= 9) return 0;  // the empty text and "0" included
  if (text[0] == u'2' && text[1] == u',') return 0;
  // Each part ends at its separator: year '.', month '.', day ' ', hour ':', minute ':'.
  static const char16_t kSeparators[5] = {u'.', u'.', u' ', u':', u':'};
  int parts[6];
  size_t from = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t at = Find(text, length, from, kSeparators[i]);
    // A missing separator rejects the whole text, so a date without a time gives 0.
    if (at == length) return 0;
    parts[i] = LeadingDecimal(text + from, at - from);
    from = at + 1;
  }
  // The seconds run to a line feed or the end of the text and must be one or two characters long;
  // "2021.03.04 05:06:07" leaves "07" here.
  const size_t end = Find(text, length, from, u'\n');
  if (end - from < 1 || end - from > 2) return 0;
  parts[5] = LeadingDecimal(text + from, end - from);
  uint64_t ft = 0;
  if (!platform::LocalToFileTime({parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]}, &ft)) return 0;
  return ft;
}

}  // namespace quorlix::forms
