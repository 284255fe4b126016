#ifndef QUORLIX_CONDITIONS_H
#define QUORLIX_CONDITIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorlix/quorlix.h"
#include "sqlite_access/sqlite3pp.h"

// Search conditions of the index search: the statement of one condition for one prior key, and the tests done
// in code on a row's second column. The parsers take any stored value (NULL, empty, malformed, huge) without
// reading out of bounds and without undefined behaviour.
namespace quorlix::search {

// The statement of a condition. Numbers that the statement compares with are parameters, so that one prepared
// statement serves every prior key: the key and integer bounds bound as integers, double bounds as the number
// that SQLite reads from their "%lf" text (bounds that are no finite number stay in the text, where SQLite
// refuses them), and the match pattern of the text-match types as text.
struct ConditionSql {
  struct Value {
    bool integer;
    int32_t number;
    std::u16string text;  // a double bound as written; bound as this text until ReadBounds has read it
    bool read = false;
    double real = 0.0;
  };
  std::u16string sql;  // empty: the condition selects nothing
  std::vector<Value>
      values;              // parameters 1, 2, ... before the pattern; the prior key first when there is one
  std::u16string pattern;  // the match pattern, bound after the values when hasPattern
  bool hasPattern = false;

  // Reads each double bound's text the way SQLite reads a number in a statement, once, so that a statement
  // run for many keys compares with a number rather than converting a text at every row.
  void ReadBounds(kestrane::sqlite3pp::SQLite3Database& db);
  void Bind(kestrane::sqlite3pp::SQLite3Statement& st) const;
  // The statement with its values written in (not the pattern), as it reads had they been part of it.
  std::u16string Text() const;
};

// cond may be null (no condition: every spectrum). priorKey 0 means no restriction.
ConditionSql BuildConditionSql(const S_SEARCH_COND* cond, uint32_t priorKey);

// True for the types whose rows pass only through TestConditionColumn (2, 7, 10, 13, 14, 19, 25).
bool HasColumnTest(int16_t type);

// Tests column 1 of the current row; only for the types of HasColumnTest. A NULL text reads as empty, a NULL
// BLOB as zero bytes. Throws SQLite3Exception when the row has no column 1.
bool TestConditionColumn(const S_SEARCH_COND& cond, const kestrane::sqlite3pp::SQLite3Statement& row);

// ---- kept column values: the part of a condition that depends on the row alone, so that rows read once can
// be tested again from memory. Only for the types whose values owe nothing to the thread's character set or
// the locale's number format.
enum class KeptForm {
  kNone,
  kRange,    // column tests 10, 13, 14, 25: some value of the row within [low, high]
  kEqual,    // the CAS test, 2: the row's one value equal to the condition's
  kNumeric,  // the predicates 1, 5, 15, 16: the column's value BETWEEN the bounds, as SQLite compares
  kText,     // the text matches 3, 4, 6, 23: the column's text LIKE or GLOB the pattern, as SQLite matches
};
KeptForm KeptFormOf(int16_t type);
// Appends the values of the row's column 1 that the test of `type` compares; none when the row can never
// pass. TestConditionColumn runs through the same steps for these types.
void AppendColumnValues(int16_t type, const kestrane::sqlite3pp::SQLite3Statement& row,
                        std::vector<int32_t>& values);
// Whether a row with these values passes the condition.
bool PassesColumnValues(const S_SEARCH_COND& cond, const int32_t* values, size_t count);
// The range of a kRange condition: a row passes when one of its values lies within it.
void ColumnTestRange(const S_SEARCH_COND& cond, int32_t* low, int32_t* high);

// A column value as SQLite compares it with a number: integers and reals are numbers, anything else (NULL,
// text, blob) never lies between two numbers.
struct NumericValue {
  uint8_t kind = 0;  // 0 no number, 1 integer, 2 real
  int64_t integer = 0;
  double real = 0.0;
};
NumericValue ReadNumericValue(const kestrane::sqlite3pp::SQLite3Statement& row, int32_t col);
// The column that a kNumeric condition compares.
const char16_t* NumericColumn(int16_t type);
// The column whose values a kept condition type reads (its column 1); null for the other types.
const char16_t* KeptColumnName(int16_t type);
// Whether the value lies between the condition's bounds as the condition's statement compares them: the
// integer bounds of types 1, 15 and 16, the bounds of type 5 as SQLite read them (ConditionSql::ReadBounds).
bool NumericBetween(const S_SEARCH_COND& cond, const NumericValue& v, double lowBound, double highBound);

// Position of the first character that is not an ASCII digit; npos when there is none.
size_t FindFirstNonDigit(std::u16string_view text);

// ---- the column tests on plain values (what TestConditionColumn reads from the row). Doubles become
// integers toward zero, values beyond the int32 range clamped and NaN 0, so that every stored value has a
// defined result.

// Groups split at "-", "-" and a line feed or the end; each cut at its first non-digit, at most 9 digits
// kept: group1 * 1000 + group2 * 10 + group3.
int64_t CasDigitsValue(std::u16string_view text);
bool TestCas(int32_t high, int32_t low, std::u16string_view text);
bool TestClass(int32_t mask, std::u16string_view text);
bool TestRetentionTime(int32_t low, int32_t high, int32_t rt);
// blob may be null when bytes is 0 or less.
bool TestPrecursorMz(double low, double high, const void* blob, int32_t bytes);
bool TestPrecursorKey(int32_t low, int32_t high, const void* blob, int32_t bytes);
bool TestCollisionEnergy(double low, double high, std::u16string_view text);
// False when the text is no date; otherwise *value = year * 10000 + month * 100 + day.
bool DateValue(std::u16string_view text, int32_t* value);
bool TestDate(int32_t low, int32_t high, std::u16string_view text);

}  // namespace quorlix::search

#endif
