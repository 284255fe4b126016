/*
 * Checks the library's index search at three levels: the SQL text and match pattern built for a
 * condition, the tests applied to stored column values, and whole searches over a small library
 * file. A condition becomes a statement with at most one bound pattern; for several types the
 * fetched column is then tested in C++, and the surviving keys replace the caller's set. The
 * fixture tests share one opened library and a cancel flag, and they check status, keys, last
 * error and transaction state together. The last two tests compare answers from kept column values
 * with those of a fresh object and change the file between runs.
 */
#include <gtest/gtest.h>
#include <locale.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "library_search/conditions.h"
#include "test_support.h"

namespace {

using namespace quorlix::search;
using Keys = std::vector<uint32_t>;

// Builds a condition from just the fields a case needs; the rest are zero, so an unset bound is 0
// and an unset text is empty. The numeric fields mean different things per type: for the text
// types nValue1 picks the match mode, for ranges the two values are the bounds.
S_SEARCH_COND Cond(int16_t type, int32_t v1 = 0, int32_t v2 = 0, double d1 = 0, double d2 = 0,
                   const char* text = "") {
  S_SEARCH_COND c;
  std::memset(&c, 0, sizeof c);
  c.nType = type;
  c.nValue1 = v1;
  c.nValue2 = v2;
  c.dValue1 = d1;
  c.dValue2 = d2;
  // strncpy fills the rest of the field with zeros, but writes no terminator when the text is as
  // long as the field or longer. Readers of szText therefore have to stop at the field's size.
  std::strncpy(c.szText, text, sizeof c.szText);
  return c;
}

// Writes each double as eight bytes, lowest byte first, whatever the byte order of the machine
// running the test. 1.0 has the bits 3FF0000000000000 and becomes six zero bytes, then F0 and 3F.
std::vector<unsigned char> Doubles(const std::vector<double>& values) {
  std::vector<unsigned char> out;
  for (double d : values) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<unsigned char>(bits >> (8 * b)));
  }
  return out;
}

// The stored PrecursorInfo form: 32.0, then sixteen (m/z, key) pairs, unused ones 0.
std::vector<unsigned char> PrecursorInfo(const std::vector<std::pair<double, uint32_t>>& pairs) {
  // The leading 32.0 equals the number of doubles that follow, so the result is 33 doubles or 264
  // bytes. For the pairs (0, 0) and (150.5, 1) the list starts 32, 0, 0, 150.5, 1 and ends with 28
  // zeros. Pairs after the sixteenth are dropped.
  std::vector<double> d{32.0};
  for (size_t k = 0; k < 16; ++k) {
    d.push_back(k < pairs.size() ? pairs[k].first : 0.0);
    d.push_back(k < pairs.size() ? static_cast<double>(pairs[k].second) : 0.0);
  }
  return Doubles(d);
}

// Puts the calling thread into a loaded locale for the scope, and frees it afterwards.
class ScopedLocale {
 public:
  // Takes ownership of the locale. A null one, from a newlocale that failed, leaves the thread's
  // locale as it is and makes ok() false, so the caller can skip its test.
  explicit ScopedLocale(locale_t loc) : loc_(loc), old_(loc ? uselocale(loc) : nullptr) {}
  ~ScopedLocale() {
    if (loc_) {
      // The thread has to leave the locale before it is freed: freeing a locale that is still in
      // use is undefined.
      uselocale(old_);
      freelocale(loc_);
    }
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool ok() const { return loc_ != nullptr; }

 private:
  locale_t loc_;
  locale_t old_;
};

// Compares complete statement texts, spaces included. With a prior key and a range there are two
// spaces after WHERE, since the key's part is put in front of the condition's own.
TEST(BuildConditionSql, StatementTexts) {
  struct Case {
    const char* name;
    S_SEARCH_COND cond;
    // 0 stands for no restriction to a key. Other values are written as a signed 32-bit number, so
    // 4294967295 appears in the text as -1.
    uint32_t prior;
    std::u16string sql;
  };
  // Bounds of type 5 are printed with six decimals, so 1.2345678 becomes 1.234568. A polarity code
  // other than 0 and 1 gives a statement that breaks off after the equals sign;
  // FailuresEmptyTheSet shows what a search makes of it.
  const Case cases[] = {
      {"type 0", Cond(0), 0, u"SELECT SP_ID from MSMSSP"},
      {"type 0 prior", Cond(0), 7, u"SELECT SP_ID from MSMSSP WHERE SP_ID = 7"},
      {"key range prior", Cond(1, 1, 50), 7,
       u"SELECT SP_ID from MSMSSP WHERE  SP_ID = 7 AND SP_ID BETWEEN 1 AND 50"},
      {"key range", Cond(1, 1, 50), 0, u"SELECT SP_ID from MSMSSP WHERE SP_ID BETWEEN 1 AND 50"},
      {"prior above int32", Cond(1, -5, 5), 4294967295u,
       u"SELECT SP_ID from MSMSSP WHERE  SP_ID = -1 AND SP_ID BETWEEN -5 AND 5"},
      {"cas", Cond(2), 0, u"SELECT SP_ID,CASNo from MSMSSP"},
      {"cas prior", Cond(2), 7, u"SELECT SP_ID,CASNo from MSMSSP WHERE SP_ID = 7"},
      {"class", Cond(7), 0, u"SELECT SP_ID, CompClass from MSMSSP"},
      {"rt prior", Cond(10), 7, u"SELECT SP_ID, RT from MSMSSP WHERE SP_ID = 7"},
      {"precursor mz", Cond(13), 0, u"SELECT SP_ID,PrecursorInfo from MSMSSP"},
      {"precursor key", Cond(14), 3, u"SELECT SP_ID,PrecursorInfo from MSMSSP WHERE SP_ID = 3"},
      {"energy", Cond(19), 0, u"SELECT SP_ID, ColEnergy from MSMSSP"},
      {"date", Cond(25), 0, u"SELECT SP_ID,AcqDateTime from MSMSSP"},
      {"theory mw six decimals", Cond(5, 0, 0, 1.2345678, 1000), 0,
       u"SELECT SP_ID from MSMSSP WHERE TheoryMW BETWEEN 1.234568 AND 1000.000000"},
      {"theory mw prior", Cond(5, 0, 0, -0.5, 2.25), 9,
       u"SELECT SP_ID from MSMSSP WHERE  SP_ID = 9 AND TheoryMW BETWEEN -0.500000 AND 2.250000"},
      {"ms stage", Cond(15, -3, 7), 0, u"SELECT SP_ID from MSMSSP WHERE MSStage BETWEEN -3 AND 7"},
      {"charge", Cond(16, -2, -1), 0, u"SELECT SP_ID from MSMSSP WHERE ChargeState BETWEEN -2 AND -1"},
      {"positive", Cond(21, 0), 0, u"SELECT SP_ID from MSMSSP WHERE Polarity = 'POSITIVE'"},
      {"negative prior", Cond(21, 1), 2,
       u"SELECT SP_ID from MSMSSP WHERE  SP_ID = 2 AND Polarity = 'NEGATIVE'"},
      {"polarity code 2", Cond(21, 2), 0, u"SELECT SP_ID from MSMSSP WHERE Polarity = "},
      {"name glob", Cond(3, 1, 0, 0, 0, "Ala"), 0, u"SELECT SP_ID from MSMSSP WHERE CompName GLOB ?"},
      {"synonym like", Cond(4, 0, 0, 0, 0, "x"), 0, u"SELECT SP_ID from MSMSSP WHERE Synonym LIKE ?"},
      {"formula like mode 2", Cond(6, 2), 0, u"SELECT SP_ID from MSMSSP WHERE CompForm LIKE ?"},
      {"path glob prior", Cond(23, 1), 7,
       u"SELECT SP_ID from MSMSSP WHERE  SP_ID = 7 AND DataFilePath GLOB ?"},
      {"quote stays out of the text", Cond(3, 0, 0, 0, 0, "O'Brien'; DROP TABLE MSMSSP; --"), 0,
       u"SELECT SP_ID from MSMSSP WHERE CompName LIKE ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConditionSql q = BuildConditionSql(&c.cond, c.prior);
    EXPECT_EQ(q.Text(), c.sql);
    // These four types carry a question mark in their text and so need a pattern to bind. The
    // user's text travels in that pattern and not in the SQL, which is why the quote case has the
    // same statement as a plain name.
    const bool textMatch = c.cond.nType == 3 || c.cond.nType == 4 || c.cond.nType == 6 || c.cond.nType == 23;
    EXPECT_EQ(q.hasPattern, textMatch);
  }
  // A null condition gives the same statements as type 0, with and without a prior key.
  EXPECT_EQ(BuildConditionSql(nullptr, 0).Text(), u"SELECT SP_ID from MSMSSP");
  EXPECT_EQ(BuildConditionSql(nullptr, 12).Text(), u"SELECT SP_ID from MSMSSP WHERE SP_ID = 12");
}

// An empty statement is how the builder says that a type selects nothing. The values include
// neighbours of the known types and both ends of the 16-bit range, and a prior key must not bring
// a statement back.
TEST(BuildConditionSql, TypesWithoutStatementSelectNothing) {
  for (int16_t type : {8, 9, 11, 12, 17, 18, 20, 22, 24, -1, -32768, 26, 32767}) {
    SCOPED_TRACE(type);
    S_SEARCH_COND c = Cond(type, 1, 2, 3, 4, "x");
    for (uint32_t prior : {0u, 5u}) {
      ConditionSql q = BuildConditionSql(&c, prior);
      EXPECT_TRUE(q.sql.empty());
      EXPECT_FALSE(q.hasPattern);
    }
  }
}

// Returns the bound text alone. The prior key is 0 here because it goes into the SQL text.
std::u16string Pattern(const S_SEARCH_COND& c) { return BuildConditionSql(&c, 0).pattern; }

// Mode 1 wraps the text in asterisks for GLOB; the other modes tried, 0 and -1, wrap it in percent
// signs for LIKE. Wildcards inside the text are not escaped, so they stay active: a LIKE search
// for n_s also finds "n's".
TEST(BuildConditionSql, MatchPatterns) {
  EXPECT_EQ(Pattern(Cond(3, 1, 0, 0, 0, "Ala")), u"*Ala*");
  EXPECT_EQ(Pattern(Cond(3, 0, 0, 0, 0, "Ala")), u"%Ala%");
  EXPECT_EQ(Pattern(Cond(23, -1, 0, 0, 0, "it's 50%_")), u"%it's 50%_%");
  EXPECT_EQ(Pattern(Cond(6, 1, 0, 0, 0, "")), u"**");

  // A text that fills the whole field without a terminator is read to the field's end, not beyond.
  S_SEARCH_COND full = Cond(4, 1);
  // Overwrites the terminator too, so nothing inside the field marks the end of the text.
  std::memset(full.szText, 'a', sizeof full.szText);
  std::u16string p = Pattern(full);
  // 304 characters of the field plus one wildcard at each end make 306.
  ASSERT_EQ(p.size(), 306u);
  EXPECT_EQ(p, u"*" + std::u16string(304, u'a') + u"*");
}

TEST(BuildConditionSql, PatternUsesTheThreadCharacterSet) {
  // The narrow text of a condition is converted with the calling thread's character set, so the
  // locale has to be in force before the pattern is built. Where the system lacks it, the test is
  // skipped and does not fail.
  qxtest::ScopedThreadLocale gbk("zh_CN.GBK");
  if (!gbk.ok()) GTEST_SKIP() << "zh_CN.GBK not available";
  // B0 A2 is one double-byte character in GBK.
  EXPECT_EQ(Pattern(Cond(3, 1, 0, 0, 0, "\xB0\xA2")), u"*\u963F*");
}

// Printing a double follows the thread's LC_NUMERIC. With a decimal comma a bound would read
// 1,500000 in the SQL, so the builder has to give a full stop under such a locale as well.
TEST(BuildConditionSql, BoundsKeepAFullStopUnderADecimalCommaLocale) {
  qxtest::TempDir dir;
  // Compiles the locale into the temporary directory, so the test doesn't depend on which locales
  // the machine has installed.
  std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir.file("de_DE.UTF-8") + "' >/dev/null 2>&1";
  // localedef can report a non-zero status for mere warnings although it wrote its output. The
  // test gives up only when the numeric category's file is absent too.
  if (std::system(cmd.c_str()) != 0 && !std::ifstream(dir.file("de_DE.UTF-8/LC_NUMERIC")))
    GTEST_SKIP() << "cannot build de_DE.UTF-8";
  const char* oldPath = getenv("LOCPATH");
  // Copied before setenv, because the pointer from getenv may no longer be valid once the variable
  // is changed.
  std::string saved = oldPath ? oldPath : "";
  setenv("LOCPATH", dir.path().c_str(), 1);
  // LOCPATH is consulted while the locale is loaded, so the variable can be put back directly
  // afterwards, before any skip can leave the test.
  locale_t de = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  if (oldPath)
    setenv("LOCPATH", saved.c_str(), 1);
  else
    unsetenv("LOCPATH");
  ScopedLocale scope(de);
  if (!scope.ok()) GTEST_SKIP() << "de_DE.UTF-8 not loadable";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  // Proves that the decimal comma is in force. Without this check the test would pass for no
  // reason if the locale had no effect.
  ASSERT_STREQ(probe, "1,5");
  S_SEARCH_COND c = Cond(5, 0, 0, 1.5, 2);
  EXPECT_EQ(BuildConditionSql(&c, 0).Text(),
            u"SELECT SP_ID from MSMSSP WHERE TheoryMW BETWEEN 1.500000 AND 2.000000");
}

// The result is the index of the first character outside 0 to 9, or npos when there is none, which
// covers the empty text. A sign counts as a non-digit, so "-1" gives 0.
TEST(FindFirstNonDigit, Positions) {
  const size_t none = std::u16string_view::npos;
  EXPECT_EQ(FindFirstNonDigit(u""), none);
  EXPECT_EQ(FindFirstNonDigit(u"1234567890"), none);
  EXPECT_EQ(FindFirstNonDigit(u"12a3"), 2u);
  EXPECT_EQ(FindFirstNonDigit(u"-1"), 0u);
  EXPECT_EQ(FindFirstNonDigit(u"08\n"), 2u);
  EXPECT_EQ(FindFirstNonDigit(u"\u0661\u0662"), 0u);  // digits of another script are no digits here
  EXPECT_EQ(FindFirstNonDigit(u"\uFF11"), 0u);
}

// The three groups combine as first * 1000 + middle * 10 + last: 56-41-7 gives 56000 + 410 + 7 =
// 56417. In 56a-4x1-7 the groups are cut to 56, 4 and 7, which gives 56047.
TEST(ColumnTests, CasNumber) {
  struct Case {
    std::u16string text;
    // The wanted number is high * 2^32 + low, with low added as a signed value. 123456789000 is
    // therefore 29 * 4294967296 - 1097262584, with a high part one greater than a plain split into
    // two halves would give.
    int32_t high, low;
    bool pass;
  };
  const Case cases[] = {
      {u"56-41-7", 0, 56417, true},
      {u"56-41-7", 0, 56418, false},
      {u"302-08-1", 0, 302081, true},  // the middle group 08 reads as 8
      {u"56-41-7\n", 0, 56417, true},
      {u"56-41", 0, 56410, true},  // a missing group is empty
      {u"56", 0, 56000, true},
      {u"56a-4x1-7 ", 0, 56047, true},  // each group cut at its first non-digit
      {u"", 0, 0, true},
      {u"--", 0, 0, true},
      {u"9999999-99-9", 2, 1410065407, true},         // 9999999999 = 2 * 2^32 + 1410065407
      {u"1234567890123-0-0", 29, -1097262584, true},  // at most 9 digits a group: 123456789000
      {u"56-41-7", INT32_MIN, INT32_MIN, false},
      {u"56-41-7", -1, -1, false},
  };
  for (const Case& c : cases) {
    // Narrows each UTF-16 unit to one char. That is good enough for a label in the failure output,
    // though characters outside ASCII come out mangled.
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(TestCas(c.high, c.low, c.text), c.pass);
  }
}

// The stored text is read as a hexadecimal number and passes when it shares at least one bit with
// the mask. 1a is binary 11010: mask 2 meets it and mask 1 does not. A text without a hexadecimal
// number passes no mask, not even -1, which has all bits set.
TEST(ColumnTests, CompoundClass) {
  struct Case {
    std::u16string text;
    int32_t mask;
    bool pass;
  };
  const Case cases[] = {
      {u"1a", 2, true},
      {u"1a", 1, false},
      {u"FF", 0x80, true},
      {u"  0x10", 0x10, true},
      {u"-1", INT32_MIN, true},  // "%x" takes a sign: -1 is all bits
      {u"zz", -1, false},
      {u"", -1, false},
      {u"0x", -1, false},
      {u"fffffffff1", 1, true},         // only the low 32 bits count
      {u"0000000000000001", 1, false},  // the 16-byte field keeps 15 characters
      {u"000000000000001", 1, true},
      {u"8\u963F", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(TestClass(c.mask, c.text), c.pass);
  }
}

// The value and both bounds are scaled before they are compared. The results fit (v + 30) / 60
// with the fraction dropped: 35 gives 65 / 60 = 1, 25 gives 55 / 60 = 0, and -40 gives -10 / 60 =
// 0, so it lies within the scaled bounds 0 and 0.
TEST(ColumnTests, RetentionTimeScale) {
  EXPECT_TRUE(TestRetentionTime(40, 80, 35));   // all three scale to 1
  EXPECT_FALSE(TestRetentionTime(40, 80, 25));  // scales to 0
  EXPECT_TRUE(TestRetentionTime(0, 0, 29));
  EXPECT_FALSE(TestRetentionTime(0, 0, 31));
  EXPECT_TRUE(TestRetentionTime(-29, 29, -40));  // toward zero
  // The ends of the 32-bit range have to scale without wrapping round, or the widest range would
  // refuse its own limits.
  EXPECT_TRUE(TestRetentionTime(INT32_MIN, INT32_MAX, INT32_MAX));
  EXPECT_TRUE(TestRetentionTime(INT32_MIN, INT32_MAX, INT32_MIN));
  EXPECT_FALSE(TestRetentionTime(200, 40, 100));  // the bounds are not put in order
}

// After the leading count the m/z values stand at the odd positions 1, 3, 5 and the keys at the
// even ones. The reader is bound by the blob's real length as well as by the count: the first case
// announces 32 doubles and holds four.
TEST(ColumnTests, PrecursorMz) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<unsigned char> blob;
    double lo, hi;
    bool pass;
  };
  // Comparison is in units of 1/10000: 300.00004 is 3000000.4 such units and still meets the bound
  // 300. A value of 0 marks an unused pair, so it fails even for the range -1 to 1. Fifteen bytes
  // hold one whole double, the count, and so no m/z.
  const Case cases[] = {
      {"first pair", Doubles({32, 300.5, 0, 0, 0}), 300, 301, true},
      {"second pair", Doubles({32, 0, 0, 150.5, 1}), 150, 151, true},
      {"outside", Doubles({32, 300.5, 0}), 301, 400, false},
      {"keys are not m/z", Doubles({32, 0, 300.5}), 300, 301, false},
      {"m/z 0 never passes", Doubles({32, 0, 0}), -1, 1, false},
      {"scaled to 1/10000", Doubles({32, 300.00004}), 300, 300, true},
      {"count only", Doubles({32}), -1e9, 1e9, false},
      {"two doubles", Doubles({1, 7}), 7, 7, true},
      {"ragged tail ignored",
       [] {
         auto b = Doubles({1, 7});
         b.resize(15);
         return b;
       }(),
       7, 7, false},
      {"nan", Doubles({2, nan, 5}), -1e9, 1e9, false},
      {"huge", Doubles({1, 1e300}), 0, 1e300, true},
      {"empty", {}, -1e9, 1e9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TestPrecursorMz(c.lo, c.hi, c.blob.empty() ? nullptr : c.blob.data(),
                              static_cast<int32_t>(c.blob.size())),
              c.pass);
  }
  std::vector<unsigned char> b = Doubles({1, 7});
  // A negative length, or a null pointer with a positive length, counts as an empty blob and must
  // not be read.
  EXPECT_FALSE(TestPrecursorMz(7, 7, b.data(), -16));
  EXPECT_FALSE(TestPrecursorMz(7, 7, nullptr, 16));
}

// Uses the same layout as the m/z test but reads the second value of each pair, so a blob of two
// doubles has an m/z and no key. Keys are stored as doubles and turned into 32-bit integers before
// the comparison: -3.7 becomes -3.
TEST(ColumnTests, PrecursorKey) {
  struct Case {
    const char* name;
    std::vector<unsigned char> blob;
    int32_t lo, hi;
    bool pass;
  };
  const Case cases[] = {
      {"first key", Doubles({32, 300.5, 7, 0, 0}), 7, 7, true},
      {"second key", Doubles({32, 0, 0, 150.5, 9}), 8, 10, true},
      {"m/z is no key", Doubles({32, 7, 0}), 7, 7, false},
      {"key 0 never passes", Doubles({32, 1, 0}), -1, 1, false},
      {"two doubles only", Doubles({1, 7}), INT32_MIN, INT32_MAX, false},
      {"truncated", Doubles({2, 0, -3.7}), -3, -3, true},
      {"above int32 saturates", Doubles({2, 0, 4294967295.0}), INT32_MAX, INT32_MAX, true},
      {"nan", Doubles({2, 0, std::nan("")}), INT32_MIN, INT32_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TestPrecursorKey(c.lo, c.hi, c.blob.data(), static_cast<int32_t>(c.blob.size())), c.pass);
  }
}

// Signs are dropped from the value and from both bounds, and the bounds may come in either order,
// so -35 lies between 40 and 30. The comparison is in tenths: 35.04 becomes 350 and meets a bound
// of 35, 35.06 becomes 351 and does not. A text without a number reads as 0, which is why "none"
// passes 0 to 5.
TEST(ColumnTests, CollisionEnergy) {
  struct Case {
    std::u16string text;
    double lo, hi;
    bool pass;
  };
  const Case cases[] = {
      {u"35.0", 30, 40, true},
      {u"-35", 30, 40, true},
      {u"-35", 40, 30, true},  // bounds in either order
      {u"35", -40, -30, true},
      {u"36", 40, 30, true},
      {u"41", 30, 40, false},
      {u"35.04", 35, 35, true},  // tenths, rounded half up
      {u"35.06", 35, 35, false},
      {u"  12.5eV", 12.5, 12.5, true},
      {u"none", 30, 40, false},
      {u"none", 0, 5, true},
      {u"", 0, 0, true},
      {u"1e309", 0, 1e300, true},
      {u"nan", 0, 1, true},
      {u"0000000000000000000000000000000035", 3, 4, false},  // the 32-byte field keeps 31 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(TestCollisionEnergy(c.lo, c.hi, c.text), c.pass);
  }
}

// A date becomes year * 10000 + month * 100 + day, so 2015.06.03 is 20150603 and the year -2015
// gives -20150000 + 603 = -20149397. The layout decides whether a text is a date at all: the time
// must be there, and a third character in the seconds spoils it, while letters in the right places
// still pass and read as 0.
TEST(ColumnTests, AcquisitionDate) {
  struct Case {
    std::u16string text;
    bool isDate;
    int32_t value;
  };
  const Case cases[] = {
      {u"2015.06.03 14:05:09", true, 20150603},
      {u"2015.06.03 00:00:00", true, 20150603},
      {u"2015.06.03 14:05:9", true, 20150603},
      {u"2015.06.03 14:05:09\nrest", true, 20150603},
      {u" 2015.6.3 1:2:3", true, 20150603},
      {u"-2015.06.03 14:05:09", true, -20149397},
      {u"99999999999.01.01 00:00:00", true, INT32_MAX},
      {u"2015.06.03 14:05:090", false, 0},
      {u"2015.06.03 14:05", false, 0},
      {u"2015.06.03", false, 0},
      {u"2015.06.0", false, 0},
      {u"2,015.06.03 14:05:09", false, 0},
      {u"0", false, 0},
      {u"", false, 0},
      {u"..........", false, 0},
      {u"abcd.ef.gh ij:kl:mn", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // A start value that no case expects, so a result left unwritten for a valid date shows up as
    // a mismatch.
    int32_t v = -7;
    EXPECT_EQ(DateValue(c.text, &v), c.isDate);
    if (c.isDate) {
      EXPECT_EQ(v, c.value);
    }
  }
  // Both ends of the range are included and the time of day plays no part. A text that is no date
  // fails even the widest range.
  EXPECT_TRUE(TestDate(20150601, 20150630, u"2015.06.03 23:59:59"));
  EXPECT_TRUE(TestDate(20150603, 20150603, u"2015.06.03 00:00:00"));
  EXPECT_FALSE(TestDate(20150604, 20150630, u"2015.06.03 00:00:00"));
  EXPECT_FALSE(TestDate(INT32_MIN, INT32_MAX, u"0"));
}

// One stored row in the types the columns receive. The texts are narrow and are converted when the
// row is inserted.
struct Row {
  int32_t id;
  const char* name;
  const char* synonym;
  const char* formula;
  double theoryMW;
  const char* cas;
  const char* compClass;
  int32_t rt;
  std::vector<unsigned char> precursorInfo;
  const char* colEnergy;
  const char* polarity;
  int32_t msStage;
  int32_t chargeState;
  const char* dataFilePath;
  const char* acqDateTime;
};

// Writes the row straight through the connection, so the tests can store key 0, a second row under
// a used key or a malformed date. The bind numbers start at 1 and follow the column list of the
// statement; a new column has to be added in both places.
void Insert(CQuorlix& q, const Row& r) {
  auto st = q.m_db->prepare(
      u"INSERT INTO MSMSSP (SP_ID, CompName, Synonym, CompForm, TheoryMW, CASNo, CompClass, RT, "
      u"PrecursorInfo, "
      u"ColEnergy, Polarity, MSStage, ChargeState, DataFilePath, AcqDateTime) "
      u"VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  st->bindInt(1, r.id);
  st->bindText(2, CQuorlix::AnsiToWide(r.name));
  st->bindText(3, CQuorlix::AnsiToWide(r.synonym));
  st->bindText(4, CQuorlix::AnsiToWide(r.formula));
  st->bindDouble(5, r.theoryMW);
  st->bindText(6, CQuorlix::AnsiToWide(r.cas));
  st->bindText(7, CQuorlix::AnsiToWide(r.compClass));
  st->bindInt(8, r.rt);
  st->bindBlob(9, r.precursorInfo.data(), static_cast<int32_t>(r.precursorInfo.size()));
  st->bindText(10, CQuorlix::AnsiToWide(r.colEnergy));
  st->bindText(11, CQuorlix::AnsiToWide(r.polarity));
  st->bindInt(12, r.msStage);
  st->bindInt(13, r.chargeState);
  st->bindText(14, CQuorlix::AnsiToWide(r.dataFilePath));
  st->bindText(15, CQuorlix::AnsiToWide(r.acqDateTime));
  st->step();
}

// Replaces whatever the set held, so a set can be reused after a run has filled it.
void Fill(CArray<uint32_t, uint32_t>& set, const Keys& keys) {
  set.RemoveAll();
  for (uint32_t k : keys) set.Add(k);
}

// Copies the keys in the order the set holds them. Cases where the order is part of the result
// compare this directly, the others sort it first.
Keys Contents(const CArray<uint32_t, uint32_t>& set) {
  return Keys(set.GetData(), set.GetData() + set.GetSize());
}

Keys Sorted(Keys k) {
  std::sort(k.begin(), k.end());
  return k;
}

// Four spectra with the stored forms of the store, a row with only its key, and a row with key 0 that matches
// what spectrum 1 matches and must never be taken.
class IndexSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q = qxtest::OpenLib(dir.file("lib.vtl"));
    ASSERT_TRUE(q->IsOpenDB());
    const Row alanine{1,
                      "Alanine",
                      "2-aminopropanoic acid",
                      "C3H7NO2",
                      89.047678,
                      "56-41-7",
                      "1a",
                      35,
                      PrecursorInfo({{90.0549, 0}}),
                      "35.0",
                      "POSITIVE",
                      2,
                      1,
                      "/data/run_01.raw",
                      "2015.06.03 14:05:09"};
    Row zero = alanine;
    zero.id = 0;
    Insert(*q, alanine);
    // Its m/z and its key sit in the second pair, behind an unused first one, so a reader that
    // stops at the first zero would miss this row. The negative energy and the file path with an
    // apostrophe and wildcards are there for the same kind of check.
    Insert(*q, {2, "alanine", "L-alanine", "C3H7NO2", 89.05, "302-08-1", "2", 25,
                PrecursorInfo({{0.0, 0}, {150.5, 1}}), "-35", "NEGATIVE", 3, -1,
                "C:\\runs\\it's 100%_done.raw", "2015.06.30 23:59:59"});
    // Holds values that don't parse: a class that isn't hexadecimal, an energy without a number, a
    // blob with a count but no pairs, and a date whose seconds have three characters.
    Insert(*q, {3, "O'Brien's 50% mix", "", "C6H6", 300.0, "9999999-99-9", "zz", 120000, Doubles({32.0}),
                "none", "", 1, 0, "/data/run_02.raw", "2015.07.01 00:00:000"});
    // The columns left out are NULL. Tests made in C++ read them as 0 or empty, so key 4 is found
    // by retention time 0 and by energy 0, while a range inside the SQL, such as charge 0 to 0,
    // doesn't match it.
    q->m_db->exec("INSERT INTO MSMSSP (SP_ID) VALUES (4);");
    Insert(*q, zero);
  }

  // Runs with the fixture's own flag as the cancel flag. The set is both input and output: its
  // keys restrict the run and are then replaced by the result.
  int32_t Run(const S_SEARCH_COND* conds, int32_t k, CArray<uint32_t, uint32_t>& set) {
    return q->IndexSearch_Ind(conds, k, &set, &flag);
  }

  // Declared before the library so that it is destroyed after it: the file is closed before its
  // directory goes away.
  qxtest::TempDir dir;
  qxtest::LibPtr q;
  int32_t flag = 0;
};

TEST_F(IndexSearchTest, EveryConditionTypeOverTheWholeTable) {
  struct Case {
    const char* name;
    S_SEARCH_COND cond;
    Keys expected;
  };
  // Each case starts from an empty set, which with k = 1 means the whole table. Retention time 40
  // to 80 finds key 1 because 35 scales to the same value as the bounds; class mask 2 finds keys 1
  // and 2, as 1a and 2 both have that bit.
  const Case cases[] = {
      {"all", Cond(0), {1, 2, 3, 4}},
      {"key range", Cond(1, 2, 3), {2, 3}},
      {"key range from 0", Cond(1, 0, 100), {1, 2, 3, 4}},
      {"key range empty", Cond(1, 10, 20), {}},
      {"cas", Cond(2, 0, 56417), {1}},
      {"cas middle group 08", Cond(2, 0, 302081), {2}},
      {"cas above 32 bits", Cond(2, 2, 1410065407), {3}},
      {"cas 0 is a missing number", Cond(2, 0, 0), {4}},
      {"cas no match", Cond(2, 0, 56418), {}},
      {"name glob", Cond(3, 1, 0, 0, 0, "Ala"), {1}},
      {"name glob lower", Cond(3, 1, 0, 0, 0, "ala"), {2}},
      {"name like", Cond(3, 0, 0, 0, 0, "Ala"), {1, 2}},
      {"name like mode 2", Cond(3, 2, 0, 0, 0, "ALA"), {1, 2}},
      {"name apostrophe", Cond(3, 1, 0, 0, 0, "'"), {3}},
      {"name glob class", Cond(3, 1, 0, 0, 0, "[Aa]lanine"), {1, 2}},
      {"name like underscore", Cond(3, 0, 0, 0, 0, "n_s"), {3}},
      {"name glob underscore is literal", Cond(3, 1, 0, 0, 0, "n_s"), {}},
      {"name glob percent is literal", Cond(3, 1, 0, 0, 0, "50%"), {3}},
      {"name injection is data", Cond(3, 0, 0, 0, 0, "'; DROP TABLE MSMSSP; --"), {}},
      {"name empty text", Cond(3, 1, 0, 0, 0, ""), {1, 2, 3}},
      {"name no match", Cond(3, 0, 0, 0, 0, "xyz"), {}},
      {"synonym glob", Cond(4, 1, 0, 0, 0, "amino"), {1}},
      {"synonym glob case", Cond(4, 1, 0, 0, 0, "Amino"), {}},
      {"synonym like", Cond(4, 0, 0, 0, 0, "AMINO"), {1}},
      {"theory mw", Cond(5, 0, 0, 89.0, 89.048), {1}},
      {"theory mw both", Cond(5, 0, 0, 89.0, 90.0), {1, 2}},
      {"theory mw six decimals", Cond(5, 0, 0, 89.0476781, 89.0476789), {1}},
      {"theory mw none", Cond(5, 0, 0, 500, 600), {}},
      {"formula glob", Cond(6, 1, 0, 0, 0, "C3H7"), {1, 2}},
      {"formula glob case", Cond(6, 1, 0, 0, 0, "c3h7"), {}},
      {"formula like", Cond(6, 0, 0, 0, 0, "c3h7"), {1, 2}},
      {"class mask 2", Cond(7, 2), {1, 2}},
      {"class mask 16", Cond(7, 16), {1}},
      {"class mask 1", Cond(7, 1), {}},
      {"rt 35 in 40..80", Cond(10, 40, 80), {1}},
      {"rt scaled 0", Cond(10, 0, 0), {2, 4}},
      {"rt 120000", Cond(10, 119990, 120010), {3}},
      {"precursor mz", Cond(13, 0, 0, 90, 91), {1}},
      {"precursor mz second pair", Cond(13, 0, 0, 150, 151), {2}},
      {"precursor mz 0 never", Cond(13, 0, 0, 0, 0), {}},
      {"precursor key", Cond(14, 1, 1), {2}},
      {"precursor key 0 never", Cond(14, 0, 0), {}},
      {"ms stage", Cond(15, 2, 3), {1, 2}},
      {"ms stage none", Cond(15, 4, 9), {}},
      {"charge", Cond(16, -1, -1), {2}},
      {"charge 0", Cond(16, 0, 0), {3}},
      {"charge none", Cond(16, 5, 6), {}},
      {"energy", Cond(19, 0, 0, 30, 40), {1, 2}},
      {"energy reversed", Cond(19, 0, 0, 40, 30), {1, 2}},
      {"energy no number", Cond(19, 0, 0, 0, 0), {3, 4}},
      {"energy none", Cond(19, 0, 0, 36, 40), {}},
      {"positive", Cond(21, 0), {1}},
      {"negative", Cond(21, 1), {2}},
      {"path like", Cond(23, 0, 0, 0, 0, "it's"), {2}},
      {"path glob literal wildcards", Cond(23, 1, 0, 0, 0, "%_d"), {2}},
      {"path like underscore", Cond(23, 0, 0, 0, 0, "RUN_0"), {1, 3}},
      {"path glob case", Cond(23, 1, 0, 0, 0, "RUN"), {}},
      {"date month", Cond(25, 20150601, 20150630), {1, 2}},
      {"date day", Cond(25, 20150603, 20150603), {1}},
      {"date three-character second", Cond(25, 20150701, 20151231), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CArray<uint32_t, uint32_t> set;
    ASSERT_EQ(Run(&c.cond, 1, set), 0) << std::string(q->m_errText.begin(), q->m_errText.end());
    // Sorted because the order of a whole-table run is not what this test is about.
    EXPECT_EQ(Sorted(Contents(set)), c.expected);
  }
  // A type without a statement counts as a successful run that finds nothing: the status is 0 and
  // the caller's keys are removed, not kept.
  for (int16_t type : {8, 9, 11, 12, 17, 18, 20, 22, 24, -1, 26}) {
    SCOPED_TRACE(type);
    S_SEARCH_COND c = Cond(type, 0, 100, 0, 1000, "a");
    CArray<uint32_t, uint32_t> set;
    Fill(set, {1, 2});
    EXPECT_EQ(Run(&c, 1, set), 0);
    EXPECT_EQ(set.GetSize(), 0);
  }
  EXPECT_FALSE(q->m_db->inTransaction());
}

TEST_F(IndexSearchTest, NoConditionTakesEveryNonZeroKey) {
  CArray<uint32_t, uint32_t> set;
  EXPECT_EQ(Run(nullptr, 0, set), 0);
  EXPECT_EQ(Sorted(Contents(set)), (Keys{1, 2, 3, 4}));
  // A 0 in the caller's set is the placeholder for no restriction: that prior key yields the whole table.
  Fill(set, {3, 0, 9});
  EXPECT_EQ(Run(nullptr, 0, set), 0);
  // Key 3 finds itself, the 0 adds the four keys of the table, and 9 has no row and adds nothing.
  // The results are appended without removing duplicates, so 3 appears twice.
  EXPECT_EQ(Contents(set), (Keys{3, 1, 2, 3, 4}));
}

// The prior keys are worked through in the caller's order, and a key listed twice is answered
// twice. Keys without a row, or whose row fails the condition, drop out and the others keep their
// places.
TEST_F(IndexSearchTest, CallerSetRestrictsAndKeepsOrderAndDuplicates) {
  S_SEARCH_COND all = Cond(0);
  CArray<uint32_t, uint32_t> set;
  Fill(set, {3, 1, 3, 99, 2});  // 99 no longer exists
  EXPECT_EQ(Run(&all, 1, set), 0);
  EXPECT_EQ(Contents(set), (Keys{3, 1, 3, 2}));

  S_SEARCH_COND formula = Cond(6, 1, 0, 0, 0, "C3H7");
  Fill(set, {2, 3, 1, 2});
  EXPECT_EQ(Run(&formula, 1, set), 0);
  EXPECT_EQ(Contents(set), (Keys{2, 1, 2}));

  S_SEARCH_COND energy = Cond(19, 0, 0, 30, 40);  // a column test with prior keys
  Fill(set, {4, 2, 1});
  EXPECT_EQ(Run(&energy, 1, set), 0);
  EXPECT_EQ(Contents(set), (Keys{2, 1}));
}

// The set is carried from one call to the next, so each call starts from the keys the last one
// left: 1 and 2 after the formula, 2 after the MS stage and the polarity, none after the key
// range. An empty set means the whole table for k = 1, but for a higher k it means that nothing is
// left.
TEST_F(IndexSearchTest, ChainedConditionsCombineWithAnd) {
  const S_SEARCH_COND conds[] = {Cond(6, 0, 0, 0, 0, "c3h7"), Cond(15, 3, 3), Cond(21, 1), Cond(1, 1, 1),
                                 Cond(21, 2)};
  CArray<uint32_t, uint32_t> set;
  EXPECT_EQ(Run(conds, 1, set), 0);
  EXPECT_EQ(Sorted(Contents(set)), (Keys{1, 2}));
  EXPECT_EQ(Run(conds, 2, set), 0);
  EXPECT_EQ(Contents(set), (Keys{2}));
  EXPECT_EQ(Run(conds, 3, set), 0);
  EXPECT_EQ(Contents(set), (Keys{2}));
  EXPECT_EQ(Run(conds, 4, set), 0);
  EXPECT_EQ(set.GetSize(), 0);
  // Nothing left: the failing fifth condition is not even run.
  q->m_errText = u"kept";
  // A run that succeeds empties the last error, so the unchanged text shows that the call returned
  // before it did any work.
  EXPECT_EQ(Run(conds, 5, set), 0);
  EXPECT_EQ(q->m_errText, u"kept");
}

// Separates two kinds of early return: bad arguments give -5, while a flag of 1 or an empty set
// with k above 1 gives 0. In both kinds the set and the last error keep their contents.
TEST_F(IndexSearchTest, ArgumentFaultsAndEarlyReturnsTouchNothing) {
  const S_SEARCH_COND conds[] = {Cond(0), Cond(0)};
  CArray<uint32_t, uint32_t> set;
  CArray<uint32_t, uint32_t> empty;
  int32_t one = 1;
  struct Case {
    const char* name;
    const S_SEARCH_COND* conds;
    int32_t k;
    CArray<uint32_t, uint32_t>* ids;
    int32_t* cancel;
    int32_t status;
  };
  const Case cases[] = {
      {"cancel null", conds, 1, &set, nullptr, -5},        {"ids null", conds, 1, nullptr, &flag, -5},
      {"conds with k 0", conds, 0, &set, &flag, -5},       {"conds with k -1", conds, -1, &set, &flag, -5},
      {"no conds with k 1", nullptr, 1, &set, &flag, -5},  {"flag 1", conds, 1, &set, &one, 0},
      {"flag 1 without conds", nullptr, 0, &set, &one, 0}, {"k 2 and empty set", conds, 2, &empty, &flag, 0},
  };
  q->m_db->exec("DROP TABLE MSMSSP;");  // anything that reached the database would fail
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for every case, so a change made by one case can't hide in the next.
    Fill(set, {5, 6});
    q->m_errText = u"kept";
    EXPECT_EQ(q->IndexSearch_Ind(c.conds, c.k, c.ids, c.cancel), c.status);
    EXPECT_EQ(Contents(set), (Keys{5, 6}));
    EXPECT_EQ(empty.GetSize(), 0);
    EXPECT_EQ(q->m_errText, u"kept");
  }
}

TEST_F(IndexSearchTest, SuccessEmptiesTheLastErrorAndEndsTheTransaction) {
  S_SEARCH_COND c = Cond(1, 1, 2);
  CArray<uint32_t, uint32_t> set;
  q->m_errText = u"old";
  EXPECT_EQ(Run(&c, 1, set), 0);
  EXPECT_EQ(q->m_errText, u"");
  EXPECT_FALSE(q->m_db->inTransaction());
}

// Status -3 stands for a statement that SQLite refused, -1 for a missing table and -2 for a
// library that isn't open. In all three the set ends up empty, so stale keys can't be taken for a
// result.
TEST_F(IndexSearchTest, FailuresEmptyTheSet) {
  CArray<uint32_t, uint32_t> set;

  S_SEARCH_COND badPolarity = Cond(21, 2);
  Fill(set, {1, 2});
  EXPECT_EQ(Run(&badPolarity, 1, set), -3);
  EXPECT_EQ(set.GetSize(), 0);
  // The text is SQLite's result code, here 1 for a general error, then a colon, its message and a
  // line break.
  EXPECT_EQ(q->m_errText, u"1:incomplete input\n");
  EXPECT_FALSE(q->m_db->inTransaction());
  // The failed run has just emptied the set, so this second call covers the whole table.
  EXPECT_EQ(Run(&badPolarity, 1, set), -3);  // also over the whole table

  // A bound that is no number stays in the text, which SQLite refuses as before.
  S_SEARCH_COND infinite = Cond(5, 0, 0, -std::numeric_limits<double>::infinity(), 1000);
  Fill(set, {1, 2});
  EXPECT_EQ(Run(&infinite, 1, set), -3);
  EXPECT_EQ(set.GetSize(), 0);
  EXPECT_EQ(q->m_errText, u"1:no such column: inf\n");

  S_SEARCH_COND all = Cond(0);
  q->m_db->exec("DROP TABLE MSMSSP;");
  Fill(set, {1, 2});
  EXPECT_EQ(Run(&all, 1, set), -1);
  EXPECT_EQ(set.GetSize(), 0);
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSSP table\n");

  // This object has never opened a file. Its set is emptied like that of the other failures, but
  // its last error stays as it was.
  qxtest::LibPtr closed = qxtest::NewLib();
  closed->m_errText = u"kept";
  Fill(set, {1, 2});
  EXPECT_EQ(closed->IndexSearch_Ind(&all, 1, &set, &flag), -2);
  EXPECT_EQ(set.GetSize(), 0);
  EXPECT_EQ(closed->m_errText, u"kept");
  // No library either, but the flag returns first.
  int32_t one = 1;
  Fill(set, {1, 2});
  EXPECT_EQ(closed->IndexSearch_Ind(&all, 1, &set, &one), 0);
  EXPECT_EQ(Contents(set), (Keys{1, 2}));
}

// On entry only the value 1 returns with the set untouched. With 2 the run starts, finds the flag
// raised before it takes a key, and ends like a success without results: the set and the last
// error are emptied and the transaction is closed.
TEST_F(IndexSearchTest, OtherNonZeroFlagOnEntryGivesAnEmptyRun) {
  S_SEARCH_COND all = Cond(0);
  CArray<uint32_t, uint32_t> set;
  Fill(set, {1, 2});
  flag = 2;
  q->m_errText = u"old";
  EXPECT_EQ(Run(&all, 1, set), 0);
  EXPECT_EQ(set.GetSize(), 0);
  EXPECT_EQ(q->m_errText, u"");
  EXPECT_FALSE(q->m_db->inTransaction());
}

// At this level an empty key list is a bad argument, -5, whereas IndexSearch_Ind accepts an empty
// set for k = 1. The flag is looked at first: with 1 the same empty list gives 0, and a filled
// list is left unchanged.
TEST_F(IndexSearchTest, RunIndexConditionEarlyResults) {
  S_SEARCH_COND all = Cond(0);
  int32_t one = 1;
  Keys keys;
  EXPECT_EQ(q->RunIndexCondition(&all, keys, &one), 0);
  EXPECT_EQ(q->RunIndexCondition(&all, keys, &flag), -5);
  keys = {2, 7};
  EXPECT_EQ(q->RunIndexCondition(&all, keys, &one), 0);
  EXPECT_EQ(keys, (Keys{2, 7}));
  EXPECT_EQ(q->RunIndexCondition(&all, keys, &flag), 0);
  EXPECT_EQ(keys, (Keys{2}));
  EXPECT_EQ(qxtest::NewLib()->RunIndexCondition(&all, keys, &flag), -2);
}

// The search thread pauses inside SQLite, through the progress handler, until another thread has raised the
// flag; the run then ends at the next point where it reads the flag.
struct PauseOnce {
  int calls = 0;
  // The number of the handler call at which the search stops and waits.
  int after = 0;
  std::promise<void> reached;
  int32_t* flag = nullptr;
};

int PauseUntilCancelled(void* arg) {
  auto* p = static_cast<PauseOnce*>(arg);
  // Equality, not "at least", so the promise is fulfilled once: a second set_value would throw
  // inside SQLite's callback.
  if (++p->calls == p->after) {
    p->reached.set_value();
    while (__atomic_load_n(p->flag, __ATOMIC_RELAXED) == 0) std::this_thread::yield();
  }
  // A non-zero result would make SQLite interrupt the statement. Returning 0 lets it go on, so the
  // run can end early only by reading the flag itself.
  return 0;
}

TEST_F(IndexSearchTest, FlagRaisedByAnotherThreadStopsTheRun) {
  const int32_t n = 3000;
  q->m_db->exec("DELETE FROM MSMSSP;");
  q->m_db->begin();
  // Keys are inserted in ascending order and all have MS stage 2, so an undisturbed run would
  // return exactly the list built below.
  for (int32_t id = 1; id <= n; ++id) {
    auto ins = q->m_db->prepare(u"INSERT INTO MSMSSP (SP_ID, MSStage) VALUES (?, 2)");
    ins->bindInt(1, id);
    ins->step();
  }
  q->m_db->commit();
  Keys all;
  for (int32_t id = 1; id <= n; ++id) all.push_back(static_cast<uint32_t>(id));

  // One statement per prior key (the flag is seen before a key), and one statement over the whole table (the
  // flag is seen after a row).
  for (bool perKey : {true, false}) {
    SCOPED_TRACE(perKey ? "caller's keys" : "whole table");
    CArray<uint32_t, uint32_t> set;
    if (perKey) Fill(set, all);
    flag = 0;
    PauseOnce pause;
    // The handler is set to run about once per instruction of SQLite's virtual machine. 5000 is
    // less than two instructions for each of the 3000 keys, so the pause comes well before the
    // end, yet late enough for some keys to have been found. The checks on the size of the result
    // guard both sides.
    pause.after = 5000;
    pause.flag = &flag;
    // Taken before the thread starts, so the promise itself is touched by the searching thread
    // alone.
    std::future<void> reached = pause.reached.get_future();
    std::thread host([&] {
      reached.wait();
      // Written atomically because the searching thread reads the flag at the same moment.
      __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
    });
    sqlite3_progress_handler(q->m_db->handle(), 1, PauseUntilCancelled, &pause);
    S_SEARCH_COND stage = Cond(15, 2, 2);
    int32_t status = Run(&stage, 1, set);
    // Removed before the pause object goes out of scope, as the connection would otherwise keep a
    // pointer to it.
    sqlite3_progress_handler(q->m_db->handle(), 0, nullptr, nullptr);
    // If the run ended before the chosen call, nobody has fulfilled the promise, and the join
    // below would wait for ever.
    if (pause.calls < pause.after) pause.reached.set_value();  // lets the host thread go
    // Joined before the first ASSERT: an early return with the thread still joinable would end the
    // whole test program.
    host.join();

    EXPECT_EQ(status, 0);
    ASSERT_GE(pause.calls, pause.after) << "the run ended before the flag was raised";
    Keys found = Contents(set);
    EXPECT_GT(found.size(), 0u);
    // Fewer keys than the table holds, and those equal to the start of the full list: the run
    // stopped part way and kept what it had found up to then, in order.
    EXPECT_LT(found.size(), all.size());
    EXPECT_TRUE(std::equal(found.begin(), found.end(), all.begin())) << "the keys found before the flag";
    EXPECT_FALSE(q->m_db->inTransaction());
  }
}

}  // namespace

namespace {

// Conditions of types 2, 10, 13, 14 and 25 and the text matches 3, 4, 6 and 23 are answered from values kept
// after a scan of the whole table, and those of types 1, 5, 15 and 16 over a caller's keys from values kept
// the second time such a run comes: over the whole table and over a caller's keys (duplicates, missing keys
// and 0 among them) they give the keys, in the order, that the statements give, whatever the stored values
// are; a key that no statement finds by its value (5.5) leaves the runs over a caller's keys to the
// statements.
TEST_F(IndexSearchTest, KeptColumnValuesGiveWhatTheStatementsGive) {
  // A second row under key 2, so that the order within one key shows; stored values of every kind.
  Insert(*q, {2, "twice", "", "", 1.0, "56-41-7", "1", 36, PrecursorInfo({{150.51, 3}}), "1", "", 2, 0, "",
              "2015.06.04 00:00:00"});
  // Texts, fractions and blobs in number columns, and numbers and blobs in text columns, follow
  // SQLite's own comparison rules, which the kept values have to reproduce. 9007199254740993 is
  // 2^53 + 1, which a double can't hold exactly.
  q->m_db->exec(
      "INSERT INTO MSMSSP (SP_ID, TheoryMW, MSStage, ChargeState) VALUES (6, 'abc', 2.5, '1x');"
      "INSERT INTO MSMSSP (SP_ID, TheoryMW, MSStage, ChargeState) VALUES (7, 300, x'02', 9007199254740993);"
      "INSERT INTO MSMSSP (SP_ID, TheoryMW, MSStage, ChargeState) VALUES (8, 89.047678, 3, -1);"
      "UPDATE MSMSSP SET CompName = 'ALANINE-Ä', Synonym = 12.5, CompForm = x'43364836' WHERE SP_ID = 6;"
      "UPDATE MSMSSP SET CompName = 'ala[n]ine', DataFilePath = 'C:\\data\\*.raw' WHERE SP_ID = 7;");
  // Several conditions of one type follow each other on the same object, so a later one can
  // already be answered from values that an earlier one left. A reversed range, 3 to 2, and
  // patterns with wildcards and bracket classes are included.
  const S_SEARCH_COND conds[] = {Cond(2, 0, 56417),
                                 Cond(2, 0, 302081),
                                 Cond(10, 40, 80),
                                 Cond(10, 0, 0),
                                 Cond(13, 0, 0, 90, 91),
                                 Cond(13, 0, 0, 150, 151),
                                 Cond(13, 0, 0, 0, 1e9),
                                 Cond(14, 1, 3),
                                 Cond(14, 0, 0),
                                 Cond(25, 20150601, 20150630),
                                 Cond(25, 20150701, 20150731),
                                 Cond(1, 2, 6),
                                 Cond(1, -5, 1),
                                 Cond(5, 0, 0, 89.0476775, 89.0476785),
                                 Cond(5, 0, 0, 1, 1000),
                                 Cond(5, 0, 0, 300, 300),
                                 Cond(15, 2, 2),
                                 Cond(15, 3, 2),
                                 Cond(16, -1, 1),
                                 Cond(16, 1, 2147483647),
                                 Cond(3, 0, 0, 0, 0, "ala"),
                                 Cond(3, 1, 0, 0, 0, "ala"),
                                 Cond(3, 1, 0, 0, 0, "[A-Z]L?N"),
                                 Cond(3, 0, 0, 0, 0, "n_n"),
                                 Cond(3, 0, 0, 0, 0, "50% mix"),
                                 Cond(3, 1, 0, 0, 0, "[[]n]"),
                                 Cond(4, 0, 0, 0, 0, ""),
                                 Cond(4, 0, 0, 0, 0, "2."),
                                 Cond(6, 0, 0, 0, 0, "c6"),
                                 Cond(6, 1, 0, 0, 0, "C6"),
                                 Cond(23, 0, 0, 0, 0, "it's 100"),
                                 Cond(23, 1, 0, 0, 0, "\\*.")};
  // Unsorted, with key 2 three times and key 9 without a row, so that order, repeats and gaps all
  // show in the result.
  const Keys callers = {3, 2, 2, 9, 1, 4, 6, 7, 8, 2};
  const Keys callersWithZero = {3, 0, 2};
  // The plain pass has to come first: the row with key 5.5 stays in the file once it has been
  // inserted.
  for (bool inexact : {false, true}) {
    if (inexact) q->m_db->exec("INSERT INTO MSMSSP (SP_ID, TheoryMW, MSStage) VALUES (5.5, 100, 2)");
    for (const S_SEARCH_COND& c : conds) {
      SCOPED_TRACE(std::string(inexact ? "with key 5.5, " : "") + "type " + std::to_string(c.nType) + " " +
                   std::to_string(c.nValue1) + " " + std::to_string(c.dValue1));
      for (const Keys& prior : {callers, callersWithZero}) {
        // A fresh object keeps nothing: its runs are the statements'.
        qxtest::LibPtr fresh = qxtest::OpenLib(dir.file("lib.vtl"));
        CArray<uint32_t, uint32_t> byStatements, whole;
        Fill(byStatements, prior);
        // Taken before the whole-table run on the same object, since that scan may leave kept
        // values behind, and this result has to come from the statements.
        ASSERT_EQ(fresh->IndexSearch_Ind(&c, 1, &byStatements, &flag), 0);
        ASSERT_EQ(fresh->IndexSearch_Ind(&c, 1, &whole, &flag), 0);
        // Over the whole table: the scan that keeps the values, then the kept values.
        for (int run = 0; run < 2; ++run) {
          CArray<uint32_t, uint32_t> set;
          ASSERT_EQ(Run(&c, 1, set), 0);
          // Compared without sorting: kept values have to give the same order as the statement,
          // not just the same keys.
          EXPECT_EQ(Contents(set), Contents(whole)) << "run " << run;
        }
        // Over the caller's keys: statements, the run that keeps the values, the kept values.
        for (int run = 0; run < 3; ++run) {
          CArray<uint32_t, uint32_t> set;
          Fill(set, prior);
          ASSERT_EQ(Run(&c, 1, set), 0);
          EXPECT_EQ(Contents(set), Contents(byStatements)) << "run " << run;
        }
      }
      EXPECT_FALSE(q->m_db->inTransaction());
    }
  }
}

// Kept values serve only an unchanged file: a change by another object, by another process, by the object
// itself or to the schema is seen by the next run.
TEST_F(IndexSearchTest, KeptColumnValuesFollowEveryChange) {
  const std::string path = dir.file("lib.vtl");
  const S_SEARCH_COND window = Cond(13, 0, 0, 150, 151);
  // Every call begins with an empty set and so covers the whole table, the case in which values of
  // this type are kept.
  auto run = [&] {
    CArray<uint32_t, uint32_t> set;
    EXPECT_EQ(Run(&window, 1, set), 0);
    return Contents(set);
  };
  EXPECT_EQ(run(), (Keys{2}));
  // The first run scans the table and the second can answer from the values it kept, so there is
  // something to go stale before the changes below begin.
  EXPECT_EQ(run(), (Keys{2}));

  qxtest::LibPtr other = qxtest::OpenLib(path);
  Insert(*other, {7, "seven", "", "", 1.0, "", "", 0, PrecursorInfo({{150.7, 0}}), "", "", 2, 0, "", ""});
  EXPECT_EQ(run(), (Keys{2, 7}));

  // This row goes in through the searching object's own connection, a change that has to be
  // noticed just like one from another connection.
  Insert(*q, {8, "eight", "", "", 1.0, "", "", 0, PrecursorInfo({{150.8, 0}}), "", "", 2, 0, "", ""});
  EXPECT_EQ(run(), (Keys{2, 7, 8}));

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the file with an object of its own, because SQLite connections must not be
    // carried across a fork. The parent's objects are left alone.
    CQuorlix* child = new CQuorlix();
    // _exit skips destructors, so the child doesn't close the parent's connections or remove its
    // temporary directory. The status is 0 only if both the opening and the deletion succeeded.
    _exit(child->OpenDB(path.c_str(), "") == 0 && child->delDataSP(7) == 0 ? 0 : 1);
  }
  int status = 0;
  // Waits for the child to end, so its deletion is in the file before the next run looks.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(run(), (Keys{2, 8}));

  // The schema changed through the object's own connection: the column is gone, and the run fails as the
  // statement does.
  q->m_db->exec("ALTER TABLE MSMSSP RENAME COLUMN PrecursorInfo TO Other");
  CArray<uint32_t, uint32_t> set;
  // The kept values could still answer this condition; status -3 shows that the run noticed the
  // schema change and went back to the statement.
  EXPECT_EQ(Run(&window, 1, set), -3);
  EXPECT_EQ(q->m_errText, u"1:no such column: PrecursorInfo\n");
}

}  // namespace
