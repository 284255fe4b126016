/*
 * Pins the exact bytes and texts the forms functions produce and accept, so that a change to a
 * stored form shows up as a failed comparison. Binary forms start with a count held as a
 * little-endian double; encoder output is compared as a hex dump, while decoders get hand-built
 * blobs that may be cut short or too long. Text forms are checked in both directions, including
 * malformed input and values out of range. Date conversions go through local time, so those tests
 * set a time zone before the first conversion. The last test feeds random input to the decoders
 * and compares no results.
 */
#include "library_store/spectrum_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "test_support.h"

namespace forms = quorlix::forms;
using qxtest::UtcFileTime;

namespace {

// Writes two lowercase digits per byte in memory order, so a little-endian double appears lowest
// byte first: 3.0, whose bits are 0x4008000000000000, reads as 0000000000000840.
std::string Hex(const forms::Blob& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

// Packs the values back to back and adds no count of its own. A caller that wants a well-formed
// blob passes the count as the first value, which also lets a test state a count that disagrees
// with the length.
forms::Blob Doubles(std::initializer_list<double> values) {
  forms::Blob b(values.size() * 8);
  size_t i = 0;
  for (double v : values) forms::PutDoubleLE(b.data() + 8 * i++, v);
  return b;
}

// A refused time is reported through EXPECT_TRUE but does not stop the test; the caller then
// compares whatever text is left. A time of 0 counts as accepted and gives an empty text.
std::u16string DateTextOf(uint64_t ft) {
  std::u16string t;
  EXPECT_TRUE(forms::DateText(ft, &t));
  return t;
}

// The result is 0 when the text holds no date.
uint64_t ParseDate(const std::u16string& t) { return forms::ParseDateText(t.data(), t.size()); }

// Central Europe: UTC+1, UTC+2 from the last Sunday of March to the last Sunday of October. A rule string, so
// the tests need no zone files and the rule covers every year.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace

TEST(SpectrumForms, BlobBytes) {
  // The leading 3.0 counts the doubles after it and leaves itself out.
  EXPECT_EQ(Hex(forms::EncodeScanCondition(1.5, -1.0, -1)),
            "0000000000000840"    // 3.0
            "000000000000f83f"    // 1.5
            "000000000000f0bf"    // -1.0
            "000000000000f0bf");  // -1 widened

  S_SP_PEAK peak{};
  peak.Mz = 100.25;
  // Intensity and Value4 are given the same 32 bits, 0xffffffff. One must come out as -1.0 and the
  // other as 4294967295.0, so mixing up their signedness would show.
  peak.Intensity = -1;
  peak.RelIntensity = 1.5;
  peak.Value4 = 4294967295u;
  EXPECT_EQ(Hex(forms::EncodeSpecPeak(&peak, 1)),
            "0000000000001040"    // 4.0 values follow
            "0000000000105940"    // 100.25
            "000000000000f0bf"    // -1 (signed)
            "000000000000f83f"    // 1.5
            "0000e0ffffffef41");  // 4294967295 (unsigned)
  // A null pointer is accepted when the count is zero, and the blob is then just the eight bytes
  // of 0.0.
  EXPECT_EQ(Hex(forms::EncodeSpecPeak(nullptr, 0)), "0000000000000000");

  // For an image the count is in bytes, 5.0 here, and the bytes follow unconverted, not widened to
  // doubles.
  const uint8_t image[5] = {1, 2, 3, 0xfe, 0xff};
  EXPECT_EQ(Hex(forms::EncodeImage(image, 5)),
            "0000000000001440"
            "010203feff");
  EXPECT_EQ(Hex(forms::EncodeImage(nullptr, 0)), "0000000000000000");

  double ri[10];
  for (int i = 0; i < 10; ++i) ri[i] = i + 1;
  forms::Blob r = forms::EncodeRetIndex(ri);
  // 8 bytes of count plus 10 * 8 of entries. ASSERT is used because the substr calls below throw
  // if the dump is too short.
  ASSERT_EQ(r.size(), 88u);
  EXPECT_EQ(Hex(r).substr(0, 32),
            "0000000000002440"
            "000000000000f03f");                      // 10.0, then entry 0 = 1.0
  EXPECT_EQ(Hex(r).substr(160), "0000000000002440");  // entry 9 = 10.0

  double mz[16] = {};
  uint32_t ids[16] = {};
  mz[0] = 1.5;
  ids[0] = 4294967295u;
  ids[15] = 2;
  forms::Blob p = forms::EncodePrecursorInfo(mz, ids);
  // 8 bytes of count plus 16 pairs of two doubles. The count is 32.0 because it counts doubles,
  // not pairs. Pair 15 starts at byte 8 + 15 * 16 = 248, which is digit 496 of the dump.
  ASSERT_EQ(p.size(), 264u);
  EXPECT_EQ(Hex(p).substr(0, 48),
            "0000000000004040"
            "000000000000f83f"
            "0000e0ffffffef41");  // 32.0, pair 0
  EXPECT_EQ(Hex(p).substr(496),
            "0000000000000000"
            "0000000000000040");  // pair 15 = (0.0, 2.0), unused pairs too
}

TEST(SpectrumForms, EncodersRejectWhatCannotBeBound) {
  S_SP_PEAK peak{};
  EXPECT_THROW(forms::EncodeSpecPeak(&peak, -1), std::invalid_argument);
  EXPECT_THROW(forms::EncodeSpecPeak(nullptr, 1), std::invalid_argument);
  // Just one peak exists behind the pointer, so the limit has to be checked before any entry is
  // read. The oversized image below relies on the same order.
  EXPECT_THROW(forms::EncodeSpecPeak(&peak, forms::kMaxPeaks + 1), std::length_error);
  EXPECT_THROW(forms::EncodeImage(nullptr, 1), std::invalid_argument);
  EXPECT_THROW(forms::EncodeImage(reinterpret_cast<const uint8_t*>(&peak), forms::kMaxImageBytes + 1),
               std::length_error);
}

TEST(SpectrumForms, ShortAndLongBlobsFillWhatTheyReach) {
  double ri[10];
  for (double& v : ri) v = -7;
  // The first double is the count, so entry 0 is 1.5, the second value.
  forms::Blob three = Doubles({2, 1.5, 2.5});
  forms::DecodeRetIndex(three.data(), three.size(), ri);
  EXPECT_EQ(ri[0], 1.5);
  EXPECT_EQ(ri[1], 2.5);
  EXPECT_EQ(ri[2], -7);  // not reached: the caller's value stays
  forms::Blob twelve = Doubles({10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10.5});
  // 96 - 3 = 93 bytes hold 11 whole doubles: the count and entries 0 to 9. The cut-off 10.5 would
  // have been an eleventh entry, with no room in ri.
  forms::DecodeRetIndex(twelve.data(), twelve.size() - 3, ri);  // a ragged tail is no double
  EXPECT_EQ(ri[9], 9);
  forms::DecodeRetIndex(twelve.data(), 8, ri);  // the count alone changes nothing
  // This 0 is entry 0 written by the previous call.
  EXPECT_EQ(ri[0], 0);

  double a = 9, b = 9;
  int8_t c = 9;
  forms::Blob sc = Doubles({3, 1.25, 2.5, -3.9});
  forms::DecodeScanCondition(sc.data(), sc.size(), &a, &b, &c);
  EXPECT_EQ(a, 1.25);
  EXPECT_EQ(b, 2.5);
  // Truncation is toward zero, so -3.9 gives -3 and not -4.
  EXPECT_EQ(c, -3);
  // Unlike DecodeRetIndex, a missing value here is set to 0 instead of keeping what the caller
  // had.
  forms::DecodeScanCondition(sc.data(), 24, &a, &b, &c);
  EXPECT_EQ(c, 0);  // three doubles: no third value
  // 16 bytes still hold the count and 1.25, yet both outputs become 0: the first two values are
  // taken together or not at all.
  forms::DecodeScanCondition(sc.data(), 16, &a, &b, &c);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);

  double mz[16];
  uint32_t ids[16];
  for (int k = 0; k < 16; ++k) {
    mz[k] = -1;
    ids[k] = 99;
  }
  // The count claims 32 doubles but five follow. The byte length decides: two whole pairs are
  // written and 2 is returned.
  forms::Blob pi = Doubles({32, 100.5, 4294967295.0, 200.5, 7, 300.5});
  EXPECT_EQ(forms::DecodePrecursorInfo(pi.data(), pi.size(), mz, ids), 2u);
  EXPECT_EQ(mz[0], 100.5);
  EXPECT_EQ(ids[0], 4294967295u);
  EXPECT_EQ(mz[1], 200.5);
  EXPECT_EQ(ids[1], 7u);
  EXPECT_EQ(mz[2], -1);  // half a pair is no pair
  EXPECT_EQ(ids[2], 99u);

  // The argument is the blob's length in bytes. 16 leaves 16 - 8 = 8 image bytes, while 15 gives 0
  // rather than 7.
  EXPECT_EQ(forms::ImageByteCount(15), 0u);
  EXPECT_EQ(forms::ImageByteCount(16), 8u);
  // Here the argument is a number of doubles, count included: 13 gives (13 - 1) / 4 = 3. Zero is
  // tested because 0 - 1 would wrap in unsigned arithmetic.
  EXPECT_EQ(forms::PeakCount(0), 0u);
  EXPECT_EQ(forms::PeakCount(4), 0u);
  EXPECT_EQ(forms::PeakCount(5), 1u);
  EXPECT_EQ(forms::PeakCount(13), 3u);

  // Element 0 is the count, so peak 0 starts at element 1.
  double values[5] = {4, 50.5, -12.9, 0.5, 4294967296.0 + 5};
  S_SP_PEAK p = forms::PeakAt(values, 0);
  EXPECT_EQ(p.Mz, 50.5);
  EXPECT_EQ(p.Intensity, -12);
  EXPECT_EQ(p.RelIntensity, 0.5);
  EXPECT_EQ(p.Value4, 5u);  // the low 32 bits
}

TEST(SpectrumForms, DoubleToIntegerConversionsAreDefinedEverywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // In C++ a cast from double to an integer type that cannot hold the truncated value is
  // undefined, hence these helpers. TruncToInt32 clamps to the int32 range and turns NaN into 0.
  // The other two keep low bits: 300 is 0x12c, whose low byte 0x2c is 44, and -2147483649 leaves
  // 0x7fffffff. From 2^63 upward, and for infinities and NaN, they give 0.
  struct Case {
    double v;
    int32_t i32;
    uint32_t low32;
    int8_t low8;
  } cases[] = {
      {3.9, 3, 3, 3},
      {-3.9, -3, 0xfffffffdu, -3},
      {2147483647.9, INT32_MAX, 2147483647u, -1},
      {4294967295.0, INT32_MAX, 4294967295u, -1},
      {-2147483649.0, INT32_MIN, 2147483647u, -1},
      {300, 300, 300, 44},
      {1e300, INT32_MAX, 0, 0},
      {-1e300, INT32_MIN, 0, 0},
      {9223372036854775808.0, INT32_MAX, 0, 0},
      {inf, INT32_MAX, 0, 0},
      {-inf, INT32_MIN, 0, 0},
      {nan, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(forms::TruncToInt32(c.v), c.i32);
    EXPECT_EQ(forms::Low32OfTrunc(c.v), c.low32);
    EXPECT_EQ(forms::Low8OfTrunc(c.v), c.low8);
  }
}

TEST(SpectrumForms, HexTexts) {
  EXPECT_EQ(forms::HexText(255), u"ff");
  EXPECT_EQ(forms::HexText(0), u"0");
  EXPECT_EQ(forms::HexText(0xABCDEF12u), u"abcdef12");

  // Leading blanks, a sign and a 0x prefix are accepted, and parsing stops at the first character
  // that is no hex digit. A minus negates modulo 2^32, so "-1" is 0xffffffff. At least one digit
  // is needed for success.
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"ff", true, 255},
      {"FF", true, 255},
      {"0x1A", true, 26},
      {"0X1a", true, 26},
      {"  7f", true, 127},
      {"12g3", true, 0x12},
      {"-1", true, 0xffffffffu},
      {"0x", true, 0},
      {"zz", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"-", false, 0},
      {"g1", false, 0},
      {"123456789abcdef", true, 0x89abcdefu},  // wider than 32 bits: the low bits
      {"00000000000000ff", true, 0xf},         // only the first 15 characters count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The marker value shows that a failed parse leaves the output untouched.
    uint32_t v = 0xdeadbeef;
    EXPECT_EQ(forms::ParseHex(c.text, std::strlen(c.text), &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 0xdeadbeef);
  }
}

TEST(SpectrumForms, PolarityTexts) {
  EXPECT_EQ(forms::PolarityText(0), u"POSITIVE");
  EXPECT_EQ(forms::PolarityText(1), u"NEGATIVE");
  EXPECT_EQ(forms::PolarityText(-1), u"");
  EXPECT_EQ(forms::PolarityText(2), u"");
  // Parsing is an exact, case-sensitive match: empty text gives -1, "POSITIVE" gives 0 and any
  // other text here gives 1, even with just a trailing blank added.
  struct Case {
    std::u16string text;
    int16_t polarity;
  } cases[] = {{u"", -1}, {u"POSITIVE", 0}, {u"NEGATIVE", 1}, {u"positive", 1}, {u"POSITIVE ", 1}, {u"x", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(forms::ParsePolarity(c.text.data(), c.text.size()), c.polarity);
  }
}

TEST(SpectrumForms, KeyLists) {
  const int32_t keys[3] = {12, 34, -5};
  // Each key is followed by a blank, the last one too.
  EXPECT_EQ(forms::KeyListText(keys, 2), u"12 34 ");
  EXPECT_EQ(forms::KeyListText(keys, 3), u"12 34 -5 ");
  EXPECT_EQ(forms::KeyListText(keys, 0), u"");

  // A blank ends a key, so the trailing one adds no extra key, but a lone " " ends an empty piece
  // and yields one 0. Pieces without leading digits also count as 0, and values too large are
  // clamped to the int32 range.
  struct Case {
    const char* text;
    std::vector<int32_t> keys;
  } cases[] = {
      {"12 34 ", {12, 34}}, {"12  34 ", {12, 0, 34}},  // the empty piece between two blanks is a key 0
      {"12 34", {12, 34}},  {"", {}},
      {" ", {0}},           {"x 7 ", {0, 7}},
      {"7x 8", {7, 8}},     {"99999999999 -99999999999 ", {INT32_MAX, INT32_MIN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(forms::ParseKeyList(c.text, std::strlen(c.text)), c.keys);
  }
}

TEST(SpectrumForms, DateTextIsTheLocalTimeOfItsOwnSeason) {
  // New York kept daylight saving time in 1965 and local mean time (UTC-4:56:02) in 1850; the rule string
  // above has no rules before 1970 in the C library, so those years take the zone file.
  const bool haveZoneFile = std::ifstream("/usr/share/zoneinfo/America/New_York").good();
  // Texts are UTC shifted by the offset in force on that date: 12:05:09 plus two hours in summer
  // is 14:05:09, and 12:00:00 less 4:56:02 in 1850 is 07:03:58.
  struct Case {
    const char* name;
    const char* tz;
    uint64_t ft;
    std::u16string text;
  } cases[] = {
      {"summer", kCentralEurope, UtcFileTime(2015, 6, 30, 12, 5, 9), u"2015.06.30 14:05:09"},
      {"winter", kCentralEurope, UtcFileTime(2015, 1, 15, 12, 0, 0), u"2015.01.15 13:00:00"},
      {"before 1970 UTC", kCentralEurope, UtcFileTime(1969, 12, 31, 23, 59, 59), u"1970.01.01 00:59:59"},
      {"first days", kCentralEurope, UtcFileTime(1601, 1, 2, 0, 0, 0), u"1601.01.02 01:00:00"},
      {"far future", kCentralEurope, UtcFileTime(9999, 12, 31, 12, 0, 0), u"9999.12.31 13:00:00"},
      {"1965 summer", "America/New_York", UtcFileTime(1965, 7, 1, 12, 0, 0), u"1965.07.01 08:00:00"},
      {"1965 winter", "America/New_York", UtcFileTime(1965, 1, 15, 12, 0, 0), u"1965.01.15 07:00:00"},
      {"1850", "America/New_York", UtcFileTime(1850, 7, 1, 12, 0, 0), u"1850.07.01 07:03:58"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This compares pointers, not strings. It works because the rows store the constant itself; a
    // row with its own copy of the rule string would be taken for a zone-file row.
    if (c.tz != kCentralEurope && !haveZoneFile) continue;
    qxtest::ScopedTZ tz(c.tz);
    EXPECT_EQ(DateTextOf(c.ft), c.text);
    EXPECT_EQ(ParseDate(c.text), c.ft);  // both seasons come back unshifted
  }
  qxtest::ScopedTZ tz(kCentralEurope);
  EXPECT_EQ(DateTextOf(0), u"");
  std::u16string t = u"x";
  // A time with the top bit set is refused with false, unlike 0, which succeeds with an empty
  // text.
  EXPECT_FALSE(forms::DateText(1ULL << 63, &t));
  // Fractions of a second are not stored.
  EXPECT_EQ(DateTextOf(UtcFileTime(2015, 6, 30, 12, 5, 9) + 9999999), u"2015.06.30 14:05:09");
}

TEST(SpectrumForms, DateTextsThatHoldNoDate) {
  qxtest::ScopedTZ tz(kCentralEurope);
  // An expected 0 means the text is rejected. Accepted texts are read as local summer time, two
  // hours ahead of UTC, so 4:5:09 becomes 02:05:09.
  struct Case {
    std::u16string text;
    uint64_t ft;
  } cases[] = {
      {u"", 0},
      {u"0", 0},
      {u"123456789", 0},             // nine characters
      {u"2,000.01.01 00:00:00", 0},  // begins with "2,"
      {u"2015.06.30 14:05:009", 0},  // three-character seconds
      {u"2015.02.30 00:00:00", 0},   // no such day
      {u"2015.06.30 24:00:00", 0},
      {u"2015-06-30 14:05:09", 0},                                     // separators missing
      {u"1600.12.31 23:00:00", 0},                                     // before the FILETIME range
      {u"2015.06.30 14:05:9", UtcFileTime(2015, 6, 30, 12, 5, 9)},     // one-character seconds
      {u"2015.06.30 14:05:09\n", UtcFileTime(2015, 6, 30, 12, 5, 9)},  // a line feed ends the seconds
      {u"2015.6.3 4:5:09", UtcFileTime(2015, 6, 3, 2, 5, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(ParseDate(c.text), c.ft);
  }
}

TEST(SpectrumForms, LeadingDecimal) {
  const std::u16string cases[] = {u" 42x", u"-7", u"", u"+", u"99999999999"};
  // Reading skips leading blanks, takes a sign and stops at the first non-digit. No digits gives
  // 0, and overflow clamps to INT32_MAX.
  const int32_t expected[] = {42, -7, 0, 0, INT32_MAX};
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(forms::LeadingDecimal(cases[i].data(), cases[i].size()), expected[i]);
}

// The decoders read stored bytes as they come from a file: run them over exact-size copies of random bytes
// and random texts, so that a read past the end shows under the sanitizer build.
TEST(SpectrumForms, DecodersStayInsideTheirInput) {
  qxtest::ScopedTZ tz(kCentralEurope);
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  const char alphabet[] = "0123456789 .:,x\n-+";
  // The bounds are inclusive and sizeof counts the terminating zero, so - 2 gives the index of the
  // last real character.
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
  // Lengths up to 299 cover every remainder modulo 8 and go past 264 bytes, the size of a full
  // precursor blob.
  for (size_t n = 0; n < 300; ++n) {
    std::unique_ptr<uint8_t[]> blob(new uint8_t[n ? n : 1]);
    for (size_t i = 0; i < n; ++i) blob[i] = static_cast<uint8_t>(byte(rng));
    double ri[10], mz[16], a, b;
    uint32_t ids[16];
    int8_t c;
    forms::DecodeRetIndex(blob.get(), n, ri);
    forms::DecodeScanCondition(blob.get(), n, &a, &b, &c);
    forms::DecodePrecursorInfo(blob.get(), n, mz, ids);
    const size_t doubles = n / 8;
    std::unique_ptr<double[]> values(new double[doubles ? doubles : 1]);
    forms::ReadDoublesLE(blob.get(), doubles, values.get());
    // PeakAt is given no length, so PeakCount is what keeps its index inside the array.
    for (size_t k = 0; k < forms::PeakCount(doubles); ++k) forms::PeakAt(values.get(), k);

    std::unique_ptr<char[]> text(new char[n ? n : 1]);
    std::unique_ptr<char16_t[]> wide(new char16_t[n ? n : 1]);
    for (size_t i = 0; i < n; ++i) wide[i] = static_cast<char16_t>(text[i] = alphabet[pick(rng)]);
    uint32_t hex;
    forms::ParseHex(text.get(), n, &hex);
    forms::ParseKeyList(text.get(), n);
    forms::ParsePolarity(wide.get(), n);
    forms::ParseDateText(wide.get(), n);
    if (n > 12) {
      // Also the shape of a date with random digits in it.
      std::u16string d = u"2015.06.30 14:05:09";
      // About one digit in four (64 of 256) is redrawn and the separators stay, so these texts get
      // further into the parser than purely random ones.
      for (char16_t& ch : d)
        if (ch >= u'0' && ch <= u'9' && byte(rng) < 64) ch = static_cast<char16_t>(u'0' + byte(rng) % 10);
      forms::ParseDateText(d.data(), d.size());
    }
  }
}
