/*
 * Turns one search condition into a SQLite statement over MSMSSP and decides in code whether a row
 * meets it. BuildConditionSql chooses between a plain key selection, a key plus one column to be
 * tested in code, and a predicate that SQLite evaluates; ReadBounds and then Bind make the result
 * ready to run. TestConditionColumn judges the rows of the second kind. For the range and CAS
 * types it does so in two steps, AppendColumnValues and PassesColumnValues, so that values read
 * once can be tested again without the row. The switches over the type number have to agree with
 * one another.
 */
#include "library_search/conditions.h"

#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "library_store/cquorlix.h"
#include "library_store/spectrum_forms.h"

namespace quorlix::search {

namespace {

using forms::GetDoubleLE;
using forms::LeadingDecimal;
using forms::ParseHex;
using forms::TruncToInt32;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs vsnprintf twice, first to measure and then to write. The first pass uses up args, so the
// second needs its own copy. The string is made one larger for the terminating NUL and then cut
// back; a failed or empty format gives an empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

// "%lf", but always with a full stop: a locale's decimal comma would change what the statement means.
std::string FormatBound(double value) {
  // Six decimals are kept, so a bound of 100.1234567 becomes 100.123457, and that rounded number
  // is what rows are compared with.
  std::string text = Format("%lf", value);
  const char* point = std::localeconv()->decimal_point;
  if (point && *point && std::strcmp(point, ".") != 0) {
    size_t at = text.find(point);
    if (at != std::string::npos) text.replace(at, std::strlen(point), ".");
  }
  return text;
}

// Form C: the key and the column that the code-side test reads.
const char* ColumnStatement(int type) {
  // The key has to stay column 0 and the tested value column 1, since the row tests read by
  // position. The types listed here are the same as in HasColumnTest.
  switch (type) {
    case 2:
      return "SELECT SP_ID,CASNo from MSMSSP";
    case 7:
      return "SELECT SP_ID, CompClass from MSMSSP";
    case 10:
      return "SELECT SP_ID, RT from MSMSSP";
    case 13:
    case 14:
      return "SELECT SP_ID,PrecursorInfo from MSMSSP";
    case 19:
      return "SELECT SP_ID, ColEnergy from MSMSSP";
    case 25:
      return "SELECT SP_ID,AcqDateTime from MSMSSP";
    default:
      return nullptr;
  }
}

// The trailing space separates the name from the GLOB or LIKE that WherePredicate appends. Null
// means that the type has no text match.
const char* TextMatchColumn(int type) {
  switch (type) {
    case 3:
      return "CompName ";
    case 4:
      return "Synonym ";
    case 6:
      return "CompForm ";
    case 23:
      return "DataFilePath ";
    default:
      return nullptr;
  }
}

std::string IntegerParameter(int32_t value, ConditionSql* out) {
  out->values.push_back({true, value, {}});
  return "?";
}

// A bound that is not finite goes into the statement as its text and adds no value, so the number
// of question marks and the number of values stay equal.
std::string BoundParameter(double value, ConditionSql* out) {
  std::string text = FormatBound(value);
  if (!std::isfinite(value)) return text;
  out->values.push_back({false, 0, CQuorlix::AnsiToWide(text.c_str())});
  return "?";
}

// Form W: the predicate behind the WHERE prefix; false for the types that select nothing.
bool WherePredicate(const S_SEARCH_COND& cond, std::string* predicate, ConditionSql* out) {
  // The parameters are numbered in the order they are made.
  auto integers = [&](const char* column) {
    *predicate = std::string(column) + " BETWEEN " + IntegerParameter(cond.nValue1, out);
    *predicate += " AND " + IntegerParameter(cond.nValue2, out);
    return true;
  };
  // The low and the high bound are added in separate statements because C++ does not fix the order
  // in which the operands of one + expression are evaluated. Made in the wrong order, the two
  // bounds would be bound the wrong way round.
  switch (cond.nType) {
    case 1:
      return integers("SP_ID");
    case 5:
      *predicate = "TheoryMW BETWEEN " + BoundParameter(cond.dValue1, out);
      *predicate += " AND " + BoundParameter(cond.dValue2, out);
      return true;
    case 15:
      return integers("MSStage");
    case 16:
      return integers("ChargeState");
    case 21:
      // Any other code leaves the predicate unfinished; SQLite refuses the statement.
      *predicate = "Polarity = ";
      if (cond.nValue1 == 0)
        *predicate += "'POSITIVE'";
      else if (cond.nValue1 == 1)
        *predicate += "'NEGATIVE'";
      return true;
    default:
      break;
  }
  const char* column = TextMatchColumn(cond.nType);
  if (!column) return false;
  // GLOB distinguishes upper and lower case, while SQLite's LIKE by default ignores it for ASCII
  // letters.
  const bool glob = cond.nValue1 == 1;
  *predicate = std::string(column) + (glob ? "GLOB ?" : "LIKE ?");
  // The caller's text is only ever bound; its wildcards keep their meaning for the operator.
  const char* wild = glob ? "*" : "%";
  std::string pattern = wild;
  // The length is limited to the array, so a text that fills szText without a NUL is still read
  // within bounds. An empty text leaves two wildcards, which match every value that is not NULL.
  pattern.append(cond.szText, strnlen(cond.szText, sizeof cond.szText));
  pattern += wild;
  out->pattern = CQuorlix::AnsiToWide(pattern.c_str());
  out->hasPattern = true;
  return true;
}

// A view must not be built from a null pointer, so a NULL column is turned into an empty text
// first.
std::u16string_view TextOrEmpty(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

// The text as the store's fixed-width copy puts it into a field of the given width (NUL-ended, at most width
// - 1 bytes in the thread's character set).
template <size_t N>
void ToField(std::u16string_view text, char (&field)[N]) {
  std::memset(field, 0, N);
  CQuorlix::CopyTextToField(std::u16string(text), field, static_cast<int32_t>(N));
  // Together with the clearing above, this guarantees that strlen and strtod stop inside the field
  // whatever the copy wrote.
  field[N - 1] = '\0';
}

// The index is not checked here: the caller keeps it below the number of whole 8-byte values in
// the blob.
double DoubleAt(const void* blob, int32_t index) {
  return GetDoubleLE(static_cast<const uint8_t*>(blob) + static_cast<size_t>(index) * 8);
}

// Splits at the next separator: the part before it, and the rest behind it (empty when there is none).
std::u16string_view CutAt(std::u16string_view* rest, char16_t separator) {
  // With no separator, at is npos and substr returns the whole rest. "50-00-0" cut at "-" gives
  // "50" and leaves "00-0". Both views point into the caller's text and are valid as long as that
  // is.
  size_t at = rest->find(separator);
  std::u16string_view part = rest->substr(0, at);
  *rest = at == std::u16string_view::npos ? std::u16string_view() : rest->substr(at + 1);
  return part;
}

}  // namespace

// Type 1 with bounds 100 and 200 and prior key 7 gives "SP_ID = ?" joined by AND to "SP_ID BETWEEN
// ? AND ?", with the values 7, 100, 200. The statement text depends on whether there is a prior
// key, not on which one, so a caller can replace the first value and run the same statement again.
ConditionSql BuildConditionSql(const S_SEARCH_COND* cond, uint32_t priorKey) {
  ConditionSql out;
  // Keys are bound as signed 32-bit numbers, as the key column is read.
  const std::string restriction = " SP_ID = ?";
  // A key of 4294967295 is bound as -1.
  const ConditionSql::Value key{true, static_cast<int32_t>(priorKey), {}};
  std::string sql;
  const int type = cond ? cond->nType : 0;
  if (type == 0) {
    sql = "SELECT SP_ID from MSMSSP";
    if (priorKey != 0) {
      sql += " WHERE" + restriction;
      out.values.push_back(key);
    }
  } else if (const char* column = ColumnStatement(type)) {
    sql = column;
    if (priorKey != 0) {
      sql += " WHERE" + restriction;
      out.values.push_back(key);
    }
  } else {
    std::string predicate;
    // The predicate's values are collected apart because the key's placeholder comes before them
    // in the statement. RunIndexCondition also relies on the key being values[0].
    ConditionSql bounds;
    // The sql is still empty at this point, which tells the caller that the condition selects
    // nothing.
    if (!WherePredicate(*cond, &predicate, &bounds)) return out;
    sql = "SELECT SP_ID from MSMSSP WHERE ";
    if (priorKey != 0) {
      sql += restriction + " AND ";
      out.values.push_back(key);
    }
    sql += predicate;
    out.values.insert(out.values.end(), bounds.values.begin(), bounds.values.end());
    out.pattern = std::move(bounds.pattern);
    out.hasPattern = bounds.hasPattern;
  }
  out.sql = CQuorlix::AnsiToWide(sql.c_str());
  return out;
}

void ConditionSql::ReadBounds(kestrane::sqlite3pp::SQLite3Database& db) {
  for (Value& v : values) {
    // Values already read are skipped, so a second call runs no statement.
    if (v.integer || v.read) continue;
    // The comparison reads a bound text with the same conversion as a number written in the statement.
    auto st = db.prepare(u"SELECT CAST(? AS REAL)");
    st->bindText(1, v.text);
    st->step();
    v.real = st->columnDouble(0);
    v.read = true;
  }
}

void ConditionSql::Bind(kestrane::sqlite3pp::SQLite3Statement& st) const {
  int index = 1;
  for (const Value& v : values) {
    if (v.integer) {
      st.bindInt(index++, v.number);
    } else if (v.read) {
      st.bindDouble(index++, v.real);
    } else {
      st.bindText(index++, v.text);
    }
  }
  // After the loop index is one past the last value, which is the pattern's place as the last
  // placeholder in the statement.
  if (hasPattern) st.bindText(index, pattern);
}

std::u16string ConditionSql::Text() const {
  std::u16string out;
  size_t next = 0;
  for (char16_t c : sql) {
    // Question marks are matched to values from left to right. Once the values are used up, the
    // pattern's own mark is copied unchanged, so a type 4 condition without a prior key still ends
    // in "LIKE ?".
    if (c != u'?' || next >= values.size()) {
      out.push_back(c);
      continue;
    }
    const Value& v = values[next++];
    out += v.integer ? CQuorlix::AnsiToWide(Format("%d", v.number).c_str()) : v.text;
  }
  return out;
}

// A type added here also needs a statement in ColumnStatement; otherwise the row has no column 1
// for the test to read.
bool HasColumnTest(int16_t type) {
  switch (type) {
    case 2:
    case 7:
    case 10:
    case 13:
    case 14:
    case 19:
    case 25:
      return true;
    default:
      return false;
  }
}

namespace {

// Divides by 60 and rounds to the nearest whole number for x of zero or more. Bounds and stored
// values both pass through it, so the comparison is as coarse as the result: 95 gives 2.08 and 100
// gives 2.17, both cut to 2, and a stored 95 therefore meets a low bound of 100.
int32_t RetentionScale(int32_t x) { return TruncToInt32(x / 60000.0 * 1000.0 + 0.5); }

// The nonzero values the precursor tests visit: m/z times 10000 at odd positions, keys at even ones from 2.
void PrecursorValues(const void* blob, int32_t bytes, bool keys, std::vector<int32_t>& out) {
  if (bytes <= 0 || !blob) return;
  // Bytes after the last whole double are ignored. A blob of 40 bytes holds five values: the m/z
  // test visits positions 1 and 3, the key test 2 and 4.
  const int32_t n = bytes / 8;
  for (int32_t i = keys ? 2 : 1; i < n; i += 2) {
    const double d = DoubleAt(blob, i);
    const int32_t v = TruncToInt32(keys ? d : d * 10000.0);
    // Zero is tested after the conversion, so an m/z below 0.0001 is dropped as well. A range that
    // includes 0 is therefore not met by such entries.
    if (v != 0) out.push_back(v);
  }
}

// Both ends are included. Bounds in reversed order are not swapped and match nothing.
bool AnyWithin(int32_t low, int32_t high, const int32_t* values, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (low <= values[i] && values[i] <= high) return true;
  return false;
}

// The CAS value in two halves, high first.
void AppendCas(int64_t value, std::vector<int32_t>& out) {
  // 5000000000 is stored as 1 and 705032704. A low half of 2^31 or more appears as a negative
  // number, which PassesColumnValues undoes by casting back to unsigned.
  const uint64_t v = static_cast<uint64_t>(value);
  out.push_back(static_cast<int32_t>(static_cast<uint32_t>(v >> 32)));
  out.push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));
}

}  // namespace

// Types 7 and 19 are tested in code but give kNone, because their text passes through ToField and
// so depends on the thread's character set. TestConditionColumn uses this result to choose its
// path.
KeptForm KeptFormOf(int16_t type) {
  switch (type) {
    case 10:
    case 13:
    case 14:
    case 25:
      return KeptForm::kRange;
    case 2:
      return KeptForm::kEqual;
    case 1:
    case 5:
    case 15:
    case 16:
      return KeptForm::kNumeric;
    case 3:
    case 4:
    case 6:
    case 23:
      return KeptForm::kText;
    default:
      return KeptForm::kNone;
  }
}

// The scaling has to match PassesColumnValues and AppendColumnValues, or kept values and freshly
// read rows would give different answers. For type 13 a bound of 500.25 becomes 5002500; types 14
// and 25 use the integer bounds unchanged.
void ColumnTestRange(const S_SEARCH_COND& cond, int32_t* low, int32_t* high) {
  switch (cond.nType) {
    case 10:
      *low = RetentionScale(cond.nValue1);
      *high = RetentionScale(cond.nValue2);
      break;
    case 13:
      *low = TruncToInt32(cond.dValue1 * 10000.0);
      *high = TruncToInt32(cond.dValue2 * 10000.0);
      break;
    default:
      *low = cond.nValue1;
      *high = cond.nValue2;
      break;
  }
}

// The cases are SQLite's type codes for integer and floating point. NULL, text and blob leave kind
// at 0, which NumericBetween rejects.
NumericValue ReadNumericValue(const kestrane::sqlite3pp::SQLite3Statement& row, int32_t col) {
  NumericValue v;
  switch (row.columnType(col)) {
    case 1:
      v.kind = 1;
      v.integer = row.columnInt64(col);
      break;
    case 2:
      v.kind = 2;
      v.real = row.columnDouble(col);
      break;
    default:
      break;
  }
  return v;
}

// These names have to be the columns that WherePredicate compares for the same types.
const char16_t* NumericColumn(int16_t type) {
  switch (type) {
    case 1:
      return u"SP_ID";
    case 5:
      return u"TheoryMW";
    case 15:
      return u"MSStage";
    case 16:
      return u"ChargeState";
    default:
      return nullptr;
  }
}

const char16_t* KeptColumnName(int16_t type) {
  switch (type) {
    case 2:
      return u"CASNo";
    case 10:
      return u"RT";
    case 13:
    case 14:
      return u"PrecursorInfo";
    case 25:
      return u"AcqDateTime";
    case 3:
      return u"CompName";
    case 4:
      return u"Synonym";
    case 6:
      return u"CompForm";
    case 23:
      return u"DataFilePath";
    default:
      return NumericColumn(type);
  }
}

namespace {

// -1, 0 or 1 as the integer lies below, at or above the real, exactly (SQLite's comparison of the two).
int CompareIntegerReal(int64_t i, double r) {
  if (std::isnan(r)) return 1;
  // Both range checks must come before the cast below, since converting a double outside the int64
  // range is undefined behaviour.
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  // The whole parts are compared as integers because a double cannot hold every int64: 2^53 + 1
  // against the real 2^53 correctly gives 1, although as doubles the two would be equal.
  const int64_t y = static_cast<int64_t>(r);
  if (i < y) return -1;
  if (i > y) return 1;
  // Reached when i equals the truncated real, so just the fraction is left to decide: 5 against
  // 5.5 gives -1, and -5 against -5.5 gives 1.
  const double s = static_cast<double>(i);
  return s < r ? -1 : s > r ? 1 : 0;
}

// The sign of v compared with the integer bound b.
int CompareWithInteger(const NumericValue& v, int64_t b) {
  if (v.kind == 1) return v.integer < b ? -1 : v.integer > b ? 1 : 0;
  // The arguments are the other way round here, so the sign is reversed.
  return -CompareIntegerReal(b, v.real);
}

int CompareWithReal(const NumericValue& v, double b) {
  if (v.kind == 1) return CompareIntegerReal(v.integer, b);
  return v.real < b ? -1 : v.real > b ? 1 : 0;
}

}  // namespace

// lowBound and highBound matter for type 5 alone; the other numeric types take their bounds from
// cond. Both ends are included.
bool NumericBetween(const S_SEARCH_COND& cond, const NumericValue& v, double lowBound, double highBound) {
  if (v.kind == 0) return false;
  if (cond.nType == 5) return CompareWithReal(v, lowBound) >= 0 && CompareWithReal(v, highBound) <= 0;
  return CompareWithInteger(v, cond.nValue1) >= 0 && CompareWithInteger(v, cond.nValue2) <= 0;
}

// Adds to the end of values without clearing it. A CAS row gives two numbers, a date one or none,
// and a precursor blob as many as it has nonzero entries.
void AppendColumnValues(int16_t type, const kestrane::sqlite3pp::SQLite3Statement& row,
                        std::vector<int32_t>& values) {
  const void* blob = nullptr;
  switch (type) {
    case 2:
      AppendCas(CasDigitsValue(TextOrEmpty(row.columnText16(1))), values);
      break;
    case 10:
      values.push_back(RetentionScale(row.columnInt(1)));
      break;
    case 13:
    case 14: {
      // The values are copied out at once, because SQLite keeps a column's blob pointer valid only
      // until the statement moves on or the column is converted.
      const int32_t bytes = row.columnBlob(1, &blob);
      PrecursorValues(blob, bytes, type == 14, values);
      break;
    }
    case 25: {
      int32_t v = 0;
      if (DateValue(TextOrEmpty(row.columnText16(1)), &v)) values.push_back(v);
      break;
    }
    default:
      break;
  }
}

bool PassesColumnValues(const S_SEARCH_COND& cond, const int32_t* values, size_t count) {
  switch (cond.nType) {
    case 2: {
      if (count != 2) return false;
      const uint64_t stored =
          static_cast<uint64_t>(static_cast<uint32_t>(values[0])) << 32 | static_cast<uint32_t>(values[1]);
      // The low half is sign-extended before the addition, so a negative one borrows from the high
      // half: high 1 and low -1 give 4294967295, which equals the stored halves 0 and -1.
      const uint64_t expected = (static_cast<uint64_t>(static_cast<uint32_t>(cond.nValue1)) << 32) +
                                static_cast<uint64_t>(static_cast<int64_t>(cond.nValue2));
      return stored == expected;
    }
    case 10:
      return AnyWithin(RetentionScale(cond.nValue1), RetentionScale(cond.nValue2), values, count);
    case 13:
      return AnyWithin(TruncToInt32(cond.dValue1 * 10000.0), TruncToInt32(cond.dValue2 * 10000.0), values,
                       count);
    case 14:
    case 25:
      return AnyWithin(cond.nValue1, cond.nValue2, values, count);
    default:
      return false;
  }
}

bool TestConditionColumn(const S_SEARCH_COND& cond, const kestrane::sqlite3pp::SQLite3Statement& row) {
  const KeptForm form = KeptFormOf(cond.nType);
  if (form == KeptForm::kRange || form == KeptForm::kEqual) {
    std::vector<int32_t> values;
    AppendColumnValues(cond.nType, row, values);
    return PassesColumnValues(cond, values.data(), values.size());
  }
  switch (cond.nType) {
    case 7:
      return TestClass(cond.nValue1, TextOrEmpty(row.columnText16(1)));
    case 19:
      return TestCollisionEnergy(cond.dValue1, cond.dValue2, TextOrEmpty(row.columnText16(1)));
    default:
      return true;
  }
}

// The npos result can go straight to substr as a length, where it keeps the whole text.
size_t FindFirstNonDigit(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] < u'0' || text[i] > u'9') return i;
  return std::u16string_view::npos;
}

int64_t CasDigitsValue(std::u16string_view text) {
  std::u16string_view rest = text;
  std::u16string_view groups[3];
  groups[0] = CutAt(&rest, u'-');
  groups[1] = CutAt(&rest, u'-');
  // "7732-18-5" splits into 7732, 18 and 5 and gives 7732000 + 180 + 5 = 7732185. An empty group,
  // or one that does not begin with a digit, counts as 0.
  groups[2] = rest.substr(0, rest.find(u'\n'));
  int64_t value[3] = {0, 0, 0};
  for (int g = 0; g < 3; ++g) {
    std::u16string_view digits = groups[g].substr(0, FindFirstNonDigit(groups[g]));
    // The group passes through a 10-byte field: at most 9 digits stay.
    digits = digits.substr(0, 9);
    // Nine digits per group keep the sum far inside the int64 range.
    for (char16_t c : digits) value[g] = value[g] * 10 + (c - u'0');
  }
  return value[0] * 1000 + value[1] * 10 + value[2];
}

bool TestCas(int32_t high, int32_t low, std::u16string_view text) {
  // high * 2^32 + low in 64-bit two's complement, computed unsigned so that no value overflows.
  S_SEARCH_COND cond{};
  cond.nType = 2;
  cond.nValue1 = high;
  cond.nValue2 = low;
  std::vector<int32_t> values;
  AppendCas(CasDigitsValue(text), values);
  return PassesColumnValues(cond, values.data(), values.size());
}

bool TestClass(int32_t mask, std::u16string_view text) {
  char field[16];
  ToField(text, field);
  uint32_t value = 0;
  if (!ParseHex(field, std::strlen(field), &value)) value = 0;
  // One common bit is enough: a stored 6 passes mask 2 but not mask 1. A text that cannot be
  // parsed counts as 0 and passes no mask, and a mask of 0 lets no row pass.
  return (value & static_cast<uint32_t>(mask)) != 0;
}

bool TestRetentionTime(int32_t low, int32_t high, int32_t rt) {
  const int32_t v = RetentionScale(rt);
  return RetentionScale(low) <= v && v <= RetentionScale(high);
}

bool TestPrecursorMz(double low, double high, const void* blob, int32_t bytes) {
  std::vector<int32_t> values;
  PrecursorValues(blob, bytes, false, values);
  return AnyWithin(TruncToInt32(low * 10000.0), TruncToInt32(high * 10000.0), values.data(), values.size());
}

bool TestPrecursorKey(int32_t low, int32_t high, const void* blob, int32_t bytes) {
  std::vector<int32_t> values;
  PrecursorValues(blob, bytes, true, values);
  return AnyWithin(low, high, values.data(), values.size());
}

bool TestCollisionEnergy(double low, double high, std::u16string_view text) {
  char field[32];
  ToField(text, field);
  auto scale = [](double x) {
    // The sign is dropped before rounding, because adding 0.5 and truncating rounds to the nearest
    // tenth only for numbers of zero or more. -25.34 becomes 253.
    if (x < 0) x *= -1.0;
    return TruncToInt32(x * 10.0 + 0.5);
  };
  const int32_t e = scale(std::strtod(field, nullptr));
  int32_t lo = scale(low);
  int32_t hi = scale(high);
  // Dropping the signs can reverse the bounds: -30 and -20 become 300 and 200. After the swap a
  // stored "25", scaled to 250, lies between them.
  if (lo > hi) std::swap(lo, hi);
  return lo <= e && e <= hi;
}

// "2012.03.15 10:20:30" gives 20120315. The time adds nothing to the number, but its seconds must
// be there. When the result is false, *value is left as it was.
bool DateValue(std::u16string_view text, int32_t* value) {
  if (text.size() <= 9 || text == u"0" || text.substr(0, 2) == u"2,") return false;
  std::u16string_view rest = text;
  const std::u16string_view year = CutAt(&rest, u'.');
  const std::u16string_view month = CutAt(&rest, u'.');
  const std::u16string_view day = CutAt(&rest, u' ');
  CutAt(&rest, u':');  // hour
  CutAt(&rest, u':');  // minute
  const std::u16string_view second = rest.substr(0, rest.find(u'\n'));
  // A date without a time leaves the seconds empty and is refused, and so are seconds with a
  // fraction such as "30.5".
  if (second.empty() || second.size() > 2) return false;
  auto number = [](std::u16string_view part) { return int64_t{LeadingDecimal(part.data(), part.size())}; };
  // The sum is formed in 64 bits, so a huge year is clamped to the int32 range instead of
  // overflowing.
  const int64_t v = number(year) * 10000 + number(month) * 100 + number(day);
  *value = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
  return true;
}

bool TestDate(int32_t low, int32_t high, std::u16string_view text) {
  int32_t v = 0;
  return DateValue(text, &v) && AnyWithin(low, high, &v, 1);
}

}  // namespace quorlix::search
