// The index search's conditions: the tests done in code on a row's stored value, fed through a small
// in-memory statement as the search feeds them (a text, a BLOB, a number or NULL in column 1), the CAS and
// date parsers against texts made from known numbers, and the statements built from any condition record.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "library_search/conditions.h"
#include "library_store/schema.h"
#include "sqlite_access/sqlite3pp.h"

namespace search = quorlix::search;
using kestrane::sqlite3pp::SQLite3Database;
using kestrane::sqlite3pp::SQLite3Exception;

namespace {

// One database for the whole run, made on first use and never deleted. The table takes its columns
// from the schema, so that the built statements find the names they refer to.
SQLite3Database& Db() {
  static SQLite3Database* db = [] {
    auto* d = new SQLite3Database(":memory:", "");
    std::u16string create = u"CREATE TABLE MSMSSP (";
    bool first = true;
    for (const auto& c : quorlix::schema::kSpColumns) {
      if (!first) create += u", ";
      first = false;
      create += std::u16string(u"'") + c.name + u"' " + quorlix::schema::DeclaredType(c.type);
    }
    d->prepare(create + u")")->step();
    // A single row with a CAS number and a date in the stored text form, which gives the
    // statements a row to match.
    d->prepare(
         u"INSERT INTO MSMSSP (SP_ID, CASNo, CompName, AcqDateTime) VALUES (1, '50-99-7', 'x', "
         u"'2015.06.30 14:05:09')")
        ->step();
    return d;
  }();
  return *db;
}

// The condition types that ColumnTest picks from. Statements reaches others, since it takes the
// type from raw input, and asks HasColumnTest first.
const int16_t kColumnTypes[] = {2, 7, 10, 13, 14, 19, 25};

void ColumnTest(FuzzedDataProvider& in) {
  S_SEARCH_COND cond{};
  cond.nType = kColumnTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kColumnTypes) - 1)];
  cond.nValue1 = in.ConsumeIntegral<int32_t>();
  cond.nValue2 = in.ConsumeIntegral<int32_t>();
  cond.dValue1 = in.ConsumeFloatingPoint<double>();
  cond.dValue2 = in.ConsumeFloatingPoint<double>();
  const int kind = in.ConsumeIntegralInRange(0, 4);
  // Has to be the last read from the input, because it leaves nothing for later ones.
  const std::vector<unsigned char> raw = in.ConsumeRemainingBytes<unsigned char>();

  // Column 0 is a constant filler, so the bound value lands in column 1, where the column test
  // reads it. Parameters count from 1 and columns from 0.
  auto st = Db().prepare(u"SELECT 1, ?1");
  switch (kind) {
    case 0: {
      std::vector<char16_t> units = qxfuzz::Utf16Units(raw);
      st->bindText(1, std::u16string(units.begin(), units.end()));
      break;
    }
    case 1:
      // An empty vector's data pointer need not be null, so an empty value is passed as an
      // explicit null with size 0.
      st->bindBlob(1, raw.empty() ? nullptr : raw.data(), static_cast<int32_t>(raw.size()));
      break;
    case 2: {
      int64_t v = 0;
      // Fewer than eight bytes leave the rest of v zero: on a little-endian machine the single
      // byte 05 gives 5.
      if (!raw.empty()) std::memcpy(&v, raw.data(), std::min(raw.size(), sizeof v));
      st->bindInt64(1, v);
      break;
    }
    case 3: {
      double v = 0;
      if (!raw.empty()) std::memcpy(&v, raw.data(), std::min(raw.size(), sizeof v));
      st->bindDouble(1, v);
      break;
    }
    default:
      break;  // NULL
  }
  FUZZ_CHECK(st->step());
  search::TestConditionColumn(cond, *st);

  // The plain-value tests on the same bytes, the BLOB in a block of its own size.
  qxfuzz::ExactBytes b(raw.data(), raw.size());
  // The results of these calls are not checked, as arbitrary bytes have no known answer; only a
  // crash or a bad read counts. KnownTexts checks the values.
  search::TestPrecursorMz(cond.dValue1, cond.dValue2, b.data(), static_cast<int32_t>(b.size()));
  search::TestPrecursorKey(cond.nValue1, cond.nValue2, b.data(), static_cast<int32_t>(b.size()));
  std::vector<char16_t> units = qxfuzz::Utf16Units(raw);
  const std::u16string_view text(units.data(), units.size());
  search::TestCas(cond.nValue1, cond.nValue2, text);
  search::TestClass(cond.nValue1, text);
  search::TestCollisionEnergy(cond.dValue1, cond.dValue2, text);
  int32_t date = 0;
  search::DateValue(text, &date);
  search::FindFirstNonDigit(text);
}

// Widens char by char, which is right for the ASCII digits and separators printed here.
std::u16string Widen(const char* s) { return std::u16string(s, s + std::strlen(s)); }

void KnownTexts(FuzzedDataProvider& in) {
  const uint32_t g1 = in.ConsumeIntegralInRange<uint32_t>(0, 999999999);
  const uint32_t g2 = in.ConsumeIntegralInRange<uint32_t>(0, 999999999);
  const uint32_t g3 = in.ConsumeIntegralInRange<uint32_t>(0, 999999999);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%u-%u-%u", g1, g2, g3);
  // The last group counts ones, the middle one tens and the first thousands: 50-99-7 gives 50000 +
  // 990 + 7 = 50997. Groups of up to nine digits pass 32 bits, hence the 64-bit sum.
  const int64_t cas = int64_t{g1} * 1000 + int64_t{g2} * 10 + g3;
  FUZZ_CHECK(search::CasDigitsValue(Widen(buf)) == cas);
  // The host splits the value into a high half and a signed low half.
  const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(cas));
  // Subtracting the signed low half first makes up for its sign. For 3000000000 the low half is
  // -1294967296, the difference is 4294967296 and the high half 1, so that high * 2^32 + low gives
  // the value back.
  const int32_t high = static_cast<int32_t>((cas - low) >> 32);
  FUZZ_CHECK(search::TestCas(high, low, Widen(buf)));

  // The day runs to 31 in every month, so DateValue is expected to take 2015.02.31 as well.
  const int y = in.ConsumeIntegralInRange(1000, 9999), mo = in.ConsumeIntegralInRange(1, 12),
            d = in.ConsumeIntegralInRange(1, 31), h = in.ConsumeIntegralInRange(0, 23),
            mi = in.ConsumeIntegralInRange(0, 59), s = in.ConsumeIntegralInRange(0, 59);
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  int32_t value = 0;
  // The date is packed as decimal digits and the time is dropped: 2015.06.30 gives 20150630.
  FUZZ_CHECK(search::DateValue(Widen(buf), &value) && value == y * 10000 + mo * 100 + d);
  // Both bounds are inclusive, so a range of one day matches that day and the range one higher
  // does not.
  FUZZ_CHECK(search::TestDate(value, value, Widen(buf)) &&
             !search::TestDate(value + 1, value + 1, Widen(buf)));
}

// Any condition record gives a statement that SQLite takes or refuses, never one that the caller's text
// shapes.
void Statements(FuzzedDataProvider& in) {
  S_SEARCH_COND cond;
  std::vector<unsigned char> raw = in.ConsumeBytes<unsigned char>(sizeof cond);
  // The input may run out early; the missing bytes become zeros and the copy below always has a
  // full record.
  raw.resize(sizeof cond);
  std::memcpy(&cond, raw.data(), sizeof cond);
  // Brings about half the records close to the small type numbers. The remainder keeps its sign,
  // so the type lies between -26 and 26.
  if (in.ConsumeBool()) cond.nType = static_cast<int16_t>(cond.nType % 27);
  const uint32_t prior = in.ConsumeIntegral<uint32_t>();
  const search::ConditionSql built = search::BuildConditionSql(&cond, prior);
  S_SEARCH_COND blank = cond;
  std::memset(blank.szText, 0, sizeof blank.szText);
  // The same record without its text must give the same SQL, which shows that the text is passed
  // only through Bind.
  FUZZ_CHECK(search::BuildConditionSql(&blank, prior).sql == built.sql);
  // No SQL for this condition means there is nothing to run.
  if (built.sql.empty()) return;
  try {
    auto st = Db().prepare(built.sql);
    built.Bind(*st);
    while (st->step()) {
      // The column test runs on real result rows here, and only for types that have one.
      if (search::HasColumnTest(cond.nType)) search::TestConditionColumn(cond, *st);
    }
  } catch (const SQLite3Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      ColumnTest(in);
      break;
    case 1:
      KnownTexts(in);
      break;
    default:
      Statements(in);
      break;
  }
  return 0;
}
