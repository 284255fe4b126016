/*
 * Tests adding and reading peak records and chemical elements, down to the layout of the memory
 * block that a read returns. Records go in through addDataPK or addDataAT and come back through
 * GetDataPK or GetDataAT, while direct SQL checks what was stored or plants rows that the add
 * methods would not write. A read takes its key from the record passed in, fills the fixed fields
 * in place and points the variable-length ones into one new block held by the library object.
 * Further tests pin down the status codes, the error texts and the end of the transaction after a
 * failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "test_support.h"

namespace {

using qxtest::LibPtr;
using qxtest::QuerySql;

// Each test gets a fresh library file in its own directory. Tests that change the schema reopen it
// before relying on the column lists.
class PeakElementTest : public ::testing::Test {
 protected:
  void SetUp() override { q = qxtest::OpenLib(path()); }
  std::string path() const { return dir.file("lib.vtl"); }
  // Reopens the file so that the object's column lists follow a schema changed behind its back.
  void Reopen() { ASSERT_EQ(q->OpenDB(path().c_str(), ""), 0); }

  // Declared before q so that the library object is destroyed first.
  qxtest::TempDir dir;
  LibPtr q;
};

// The text fields are non-const pointers but hold literals here, so the add may read them and must
// not write through them.
S_DATA_PK MakePeak() {
  S_DATA_PK p{};
  p.PK_ID = 77;  // ignored by the add
  p.MesuredMass = 181.0707;
  p.TheoryMass = 181.0712;
  p.StructMol = const_cast<char*>("molf");
  p.StructSMILES = const_cast<char*>("C1CCCCC1");
  p.StructInChi = const_cast<char*>("");
  p.PeakComment = const_cast<char*>("note");
  std::strcpy(p.IonicForm, "[M+H]+");
  p.ChargeState = -2;
  std::strcpy(p.Adduct, "H");
  p.MonoPK_ID = 5;
  return p;
}

TEST_F(PeakElementTest, PeakRoundTripPacksTextsInOrder) {
  S_DATA_PK in = MakePeak();
  ASSERT_EQ(q->addDataPK(&in), 1);
  ASSERT_EQ(q->addDataPK(&in), 2);  // consecutive whatever PK_ID holds
  EXPECT_TRUE(q->m_errText.empty());
  // UsedStructForm is left out by the add and stays NULL, while an empty text that was given is
  // stored as text; typeof tells the two apart.
  EXPECT_EQ(QuerySql(*q, "select UsedStructForm from MSMSPK where PK_ID=1").type, SQLITE_NULL);
  EXPECT_EQ(QuerySql(*q, "select typeof(StructInChi) from MSMSPK where PK_ID=1").text, "text");

  const size_t before = q->BufferCount();
  S_DATA_PK out{};
  out.PK_ID = 2;
  ASSERT_EQ(q->GetDataPK(&out), 0);
  EXPECT_EQ(out.PK_ID, 2u);
  EXPECT_DOUBLE_EQ(out.MesuredMass, 181.0707);
  EXPECT_DOUBLE_EQ(out.TheoryMass, 181.0712);
  EXPECT_STREQ(out.IonicForm, "[M+H]+");
  EXPECT_STREQ(out.Adduct, "H");
  EXPECT_EQ(out.ChargeState, -2);
  EXPECT_EQ(out.MonoPK_ID, 5);
  // Texts of 4, 8, 0 and 4 bytes, each with its NUL byte.
  auto* block = static_cast<char*>(out.Buffer);
  // 4 + 8 + 0 + 4 characters and four NUL bytes make 20, which puts the texts at offsets 0, 5, 14
  // and 15.
  EXPECT_EQ(out.BufferSize, 20);
  EXPECT_EQ(out.StructMol, block);
  EXPECT_EQ(out.StructSMILES, block + 5);
  EXPECT_EQ(out.StructInChi, block + 14);
  EXPECT_EQ(out.PeakComment, block + 15);
  EXPECT_STREQ(out.StructMol, "molf");
  EXPECT_STREQ(out.StructSMILES, "C1CCCCC1");
  EXPECT_STREQ(out.StructInChi, "");
  EXPECT_STREQ(out.PeakComment, "note");
  EXPECT_EQ(q->m_lastBuffer, out.Buffer);

  S_DATA_PK again{};
  again.PK_ID = 2;
  ASSERT_EQ(q->GetDataPK(&again), 0);
  // Reading the same key again gives a new block and leaves the first one valid, so a caller can
  // hold several results at once.
  EXPECT_NE(again.Buffer, out.Buffer);
  EXPECT_EQ(q->BufferCount(), before + 2);
}

TEST_F(PeakElementTest, PeakWriterReadsFixedFieldsNoFurtherThanTheirEnd) {
  S_DATA_PK in = MakePeak();
  in.PeakComment = nullptr;
  std::memset(in.IonicForm, 'A', sizeof in.IonicForm);  // no NUL inside the field
  // Both bytes of 0x4242 are the letter B, so a read running on from IonicForm into this field
  // would show up as extra letters after the 64 As.
  in.ChargeState = 0x4242;
  ASSERT_EQ(q->addDataPK(&in), 1);
  EXPECT_EQ(QuerySql(*q, "select IonicForm from MSMSPK").text, std::string(64, 'A'));
  // A null text pointer is stored as empty text, not as NULL.
  qxtest::SqlValue comment = QuerySql(*q, "select PeakComment from MSMSPK");
  EXPECT_EQ(comment.type, SQLITE_TEXT);
  EXPECT_EQ(comment.text, "");
}

TEST_F(PeakElementTest, PeakReaderHandlesNullAndOversizedColumns) {
  qxtest::ExecSql(*q, "INSERT INTO MSMSPK (PK_ID) VALUES (1)");
  qxtest::ExecSql(*q, "INSERT INTO MSMSPK (PK_ID, IonicForm, ChargeState) VALUES (2, '" +
                          std::string(70, 'x') + "', 70000)");
  S_DATA_PK out{};
  out.PK_ID = 1;
  ASSERT_EQ(q->GetDataPK(&out), 0);
  // NULL columns read as empty strings, and each still takes its NUL byte: four texts, four bytes.
  EXPECT_EQ(out.BufferSize, 4);
  EXPECT_STREQ(out.StructMol, "");
  EXPECT_STREQ(out.StructSMILES, "");
  EXPECT_STREQ(out.StructInChi, "");
  EXPECT_STREQ(out.PeakComment, "");
  EXPECT_STREQ(out.IonicForm, "");
  EXPECT_DOUBLE_EQ(out.MesuredMass, 0.0);

  out = S_DATA_PK{};
  out.PK_ID = 2;
  ASSERT_EQ(q->GetDataPK(&out), 0);
  // The field holds 64 bytes, so 63 of the 70 characters fit before the NUL.
  EXPECT_EQ(std::string(out.IonicForm), std::string(63, 'x'));
  // The value wraps to 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(out.ChargeState, static_cast<int16_t>(70000 - 65536));
}

// For reads, -3 means a key above the largest one, -2 a key not above it that has no row, and -1 a
// null record, a missing table or a closed object. Key 0 is therefore -2 even in an empty table.
TEST_F(PeakElementTest, PeakStatuses) {
  S_DATA_PK rec{};
  rec.PK_ID = 1;
  EXPECT_EQ(q->GetDataPK(&rec), -3);  // empty table
  rec.PK_ID = 0;
  EXPECT_EQ(q->GetDataPK(&rec), -2);
  EXPECT_EQ(q->GetDataPK(nullptr), -1);

  S_DATA_PK in = MakePeak();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q->addDataPK(&in), i + 1);
  rec.PK_ID = 4;
  EXPECT_EQ(q->GetDataPK(&rec), -3);
  // The largest key is given out again once its row is gone.
  ASSERT_EQ(q->delDataPK(3), 0);
  // The next key is the largest present plus one, so deleting row 3 frees that number, while the
  // gap left by row 2 is not filled.
  EXPECT_EQ(q->addDataPK(&in), 3);
  ASSERT_EQ(q->delDataPK(2), 0);
  q->m_errText = u"kept";
  rec.PK_ID = 2;
  EXPECT_EQ(q->GetDataPK(&rec), -2);
  // A key that is not found is no error: the earlier text stays and the record gets no block.
  EXPECT_EQ(q->m_errText, u"kept");
  EXPECT_EQ(rec.Buffer, nullptr);

  qxtest::ExecSql(*q, "DROP TABLE MSMSPK");
  rec.PK_ID = 1;
  EXPECT_EQ(q->GetDataPK(&rec), -1);
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSPK table\n");
  // Cleared so that the next check proves the add wrote the text itself.
  q->m_errText.clear();
  EXPECT_EQ(q->addDataPK(&in), -1);
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSPK table\n");

  LibPtr closed = qxtest::NewLib();
  EXPECT_EQ(closed->GetDataPK(&rec), -1);
  EXPECT_EQ(closed->addDataPK(&in), -2);
}

// The table lacks the UsedStructForm and PeakComment columns, so reading or binding fails halfway.
// Both calls must still end their transaction, because SQLite does not nest them and the next
// BEGIN would fail.
TEST_F(PeakElementTest, ShortPeakTableFailsAndEndsTheTransaction) {
  qxtest::ExecSql(*q,
                  "DROP TABLE MSMSPK; CREATE TABLE MSMSPK (PK_ID INTEGER, MesuredMass REAL, TheoryMass REAL, "
                  "StructMol TEXT, StructSMILES TEXT, StructInChi TEXT, IonicForm TEXT, ChargeState INTEGER, "
                  "Adduct TEXT, MonoPK_ID INTEGER); INSERT INTO MSMSPK (PK_ID) VALUES (1);");
  Reopen();
  S_DATA_PK rec{};
  rec.PK_ID = 1;
  EXPECT_EQ(q->GetDataPK(&rec), -1);
  EXPECT_EQ(q->m_errText, u"1000:Invalid column index. 0\n");
  EXPECT_FALSE(q->m_db->inTransaction());

  S_DATA_PK in = MakePeak();
  EXPECT_EQ(q->addDataPK(&in), -3);
  // 25 is SQLITE_RANGE, the result of binding a parameter that the statement does not have.
  EXPECT_EQ(q->m_errText.substr(0, 3), u"25:");
  EXPECT_FALSE(q->m_db->inTransaction());
  EXPECT_EQ(QuerySql(*q, "select count(*) from MSMSPK").integer, 1);
}

// The next key would be 2147483648, one more than a signed 32-bit integer holds, so both adds
// refuse with -4 and the tables keep their one row each.
TEST_F(PeakElementTest, LargestStorableKeyLeavesNoNextKey) {
  qxtest::ExecSql(
      *q, "INSERT INTO MSMSPK (PK_ID) VALUES (2147483647); INSERT INTO ATOM (AtomicNo) VALUES (2147483647)");
  S_DATA_PK peak = MakePeak();
  EXPECT_EQ(q->addDataPK(&peak), -4);
  EXPECT_EQ(q->m_errText, u"addDataPK : exception occur\n");
  S_DATA_AT atom{};
  EXPECT_EQ(q->addDataAT(&atom), -4);
  EXPECT_EQ(q->m_errText, u"addDataAT: exception occur\n");
  EXPECT_EQ(QuerySql(*q, "select (select count(*) from MSMSPK) + (select count(*) from ATOM)").integer, 2);
}

// ---- elements

std::vector<uint8_t> Doubles(const std::vector<double>& values) {
  // The bytes are copied unchanged, so NaN and infinities survive and a test can cut the result in
  // the middle of a value.
  std::vector<uint8_t> b(values.size() * 8);
  std::memcpy(b.data(), values.data(), b.size());  // the build machine is little-endian, as the files are
  return b;
}

// Writes the row directly, past addDataAT, so that the isotope count and the blob can contradict
// each other.
void InsertAtom(CQuorlix& q, int key, const char* symbol, int count, const std::vector<uint8_t>& blob,
                const char* comment = "") {
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(q.m_db->handle(), "INSERT INTO ATOM VALUES(?,?,1.5,?,?,?)", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_int(st, 1, key);
  sqlite3_bind_text(st, 2, symbol, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 3, count);
  // Binding a null pointer would store NULL, and data() of an empty vector may be null; the ""
  // with length 0 stores an empty blob instead.
  sqlite3_bind_blob(st, 4, blob.empty() ? "" : static_cast<const void*>(blob.data()),
                    static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 5, comment, -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
}

// The entries follow a text of arbitrary length and may be unaligned, so fields are copied out by
// offset; access through the struct pointer would be undefined behaviour.
uint16_t U16At(const S_AT_ISOTOPE* entries, size_t i, size_t offset) {
  uint16_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(entries) + sizeof(S_AT_ISOTOPE) * i + offset, sizeof v);
  return v;
}

double RealAt(const S_AT_ISOTOPE* entries, size_t i, size_t offset) {
  double v;
  std::memcpy(&v, reinterpret_cast<const char*>(entries) + sizeof(S_AT_ISOTOPE) * i + offset, sizeof v);
  return v;
}

// The blob starts with the number of values after it, here 2 isotopes x 5 = 10.0, followed by five
// doubles per isotope in the order IsoInt1, IsoInt2, IsoReal1, IsoReal2, IsoInt3.
TEST_F(PeakElementTest, ElementRoundTripLaysOutTheBlock) {
  S_AT_ISOTOPE iso[2] = {};
  iso[0].IsoInt1 = 0;
  iso[0].IsoInt2 = 65535;
  iso[0].IsoReal1 = 22.98977;
  iso[0].IsoReal2 = 100.0;
  iso[0].IsoInt3 = 23;
  iso[1].IsoInt1 = 1;
  iso[1].IsoInt2 = 2;
  iso[1].IsoReal1 = -0.5;
  iso[1].IsoReal2 = 1e-9;
  iso[1].IsoInt3 = 65535;
  S_DATA_AT in{};
  in.AtomicNo = 99;  // ignored by the add
  std::strcpy(in.AtomicSymbol, "Na");
  in.StandardAtomicWeight = 22.990;
  in.NoOfIsotopes = 2;
  in.Isotopes = iso;
  in.ElementComment = const_cast<char*>("0123456789");
  ASSERT_EQ(q->addDataAT(&in), 1);
  ASSERT_EQ(q->addDataAT(&in), 2);
  EXPECT_TRUE(q->m_errText.empty());

  std::vector<uint8_t> stored = QuerySql(*q, "select Isotopes from ATOM where AtomicNo=1").blob;
  EXPECT_EQ(stored, Doubles({10.0, 0, 65535, 22.98977, 100.0, 23, 1, 2, -0.5, 1e-9, 65535}));

  const size_t before = q->BufferCount();
  S_DATA_AT out{};
  out.AtomicNo = 1;
  ASSERT_EQ(q->GetDataAT(&out), 0);
  EXPECT_EQ(q->BufferCount(), before + 1);
  EXPECT_EQ(out.AtomicNo, 1);
  EXPECT_STREQ(out.AtomicSymbol, "Na");
  EXPECT_DOUBLE_EQ(out.StandardAtomicWeight, 22.990);
  EXPECT_EQ(out.NoOfIsotopes, 2);
  auto* block = static_cast<char*>(out.Buffer);
  EXPECT_EQ(out.ElementComment, block);
  EXPECT_STREQ(out.ElementComment, "0123456789");
  // Ten characters and the NUL. The isotope entries start right behind them with no padding, 32
  // bytes each: 11 + 2 x 32 = 75.
  EXPECT_EQ(out.TextSize, 11);
  // Entries at offsets 11 and 43 of a 75-byte block, unaligned.
  EXPECT_EQ(reinterpret_cast<char*>(out.Isotopes), block + 11);
  EXPECT_EQ(U16At(out.Isotopes, 0, offsetof(S_AT_ISOTOPE, IsoInt1)), 0);
  EXPECT_EQ(U16At(out.Isotopes, 0, offsetof(S_AT_ISOTOPE, IsoInt2)), 65535);
  EXPECT_EQ(RealAt(out.Isotopes, 0, offsetof(S_AT_ISOTOPE, IsoReal1)), 22.98977);
  EXPECT_EQ(RealAt(out.Isotopes, 0, offsetof(S_AT_ISOTOPE, IsoReal2)), 100.0);
  EXPECT_EQ(U16At(out.Isotopes, 0, offsetof(S_AT_ISOTOPE, IsoInt3)), 23);
  uint16_t second;
  // Reads at the fixed offset 43, not through sizeof, so a changed entry size is noticed.
  std::memcpy(&second, block + 43, sizeof second);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(U16At(out.Isotopes, 1, offsetof(S_AT_ISOTOPE, IsoInt1)), 1);
  EXPECT_EQ(U16At(out.Isotopes, 1, offsetof(S_AT_ISOTOPE, IsoInt2)), 2);
  EXPECT_EQ(RealAt(out.Isotopes, 1, offsetof(S_AT_ISOTOPE, IsoReal1)), -0.5);
  EXPECT_EQ(RealAt(out.Isotopes, 1, offsetof(S_AT_ISOTOPE, IsoReal2)), 1e-9);
  EXPECT_EQ(U16At(out.Isotopes, 1, offsetof(S_AT_ISOTOPE, IsoInt3)), 65535);
}

TEST_F(PeakElementTest, ElementWithoutIsotopes) {
  S_DATA_AT in{};
  std::memcpy(in.AtomicSymbol, "Heav", 4);  // no NUL inside the field: cut at its end
  in.StandardAtomicWeight = 4.0026;
  ASSERT_EQ(q->addDataAT(&in), 1);
  // Without isotopes the blob is still one double, the count 0.0.
  EXPECT_EQ(QuerySql(*q, "select Isotopes from ATOM").blob, Doubles({0.0}));
  EXPECT_EQ(QuerySql(*q, "select AtomicSymbol from ATOM").text, "Heav");
  EXPECT_EQ(QuerySql(*q, "select ElementComment from ATOM").text, "");

  S_DATA_AT out{};
  out.AtomicNo = 1;
  ASSERT_EQ(q->GetDataAT(&out), 0);
  EXPECT_EQ(out.NoOfIsotopes, 0);
  EXPECT_EQ(out.TextSize, 1);
  // The pointer is set even with no entries and then points just past the text, so NoOfIsotopes
  // has to be checked before using it.
  EXPECT_EQ(reinterpret_cast<char*>(out.Isotopes), static_cast<char*>(out.Buffer) + 1);
  EXPECT_STREQ(out.AtomicSymbol, "Hea");  // a stored symbol of four bytes comes back as three
}

// The NoOfIsotopes column sets how many entries are returned, and the blob's length sets how many
// values are filled in; the leading count plays no part. A 16-bit field takes the value without
// its fraction, modulo 65536: 70000.9 becomes 70000 and then 4464, and -2.5 becomes -2 and then
// 65534. NaN, infinities and numbers beyond the 64-bit range, such as 9.3e18, give 0, since
// converting them directly is undefined in C++.
TEST_F(PeakElementTest, IsotopeBlobIsReadByItsLengthAndConvertedSafely) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int count;
    std::vector<uint8_t> blob;
    // Expected values of the entries, five per entry; entries beyond are left zero.
    std::vector<double> expect;
  } cases[] = {
      {"count above the blob",
       3,
       Doubles({10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0}},
      {"count below the blob", 1, Doubles({10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), {1, 2, 3, 4, 5}},
      {"leading count ignored", 1, Doubles({99, 1, 2, 3, 4, 5}), {1, 2, 3, 4, 5}},
      {"ends inside an entry", 2, Doubles({5, 1, 2, 3, 4, 5, 6, 7, 8}), {1, 2, 3, 4, 5, 6, 7, 8, 0, 0}},
      {"partial double dropped",
       1,
       [] {
         auto b = Doubles({5, 1, 2});
         // Five stray bytes after three whole doubles; they must not turn into a fourth value.
         b.resize(b.size() + 5, 0xff);
         return b;
       }(),
       {1, 2, 0, 0, 0}},
      {"shorter than a double", 1, std::vector<uint8_t>(7, 0x40), {0, 0, 0, 0, 0}},
      {"empty", 1, {}, {0, 0, 0, 0, 0}},
      {"wrapping 16-bit values",
       2,
       Doubles({10, -1.0, 65536 + 7, 0, 0, 70000.9, -65536, -2.5, 0, 0, 131071}),
       {65535, 7, 0, 0, 4464, 0, 65534, 0, 0, 65535}},
      {"values no 16-bit field can hold",
       2,
       Doubles({10, nan, inf, nan, inf, -inf, 1e300, -1e300, 0, 0, 9.3e18}),
       {0, 0, nan, inf, 0, 0, 0, 0, 0, 0}},
  };
  int key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InsertAtom(*q, ++key, "X", c.count, c.blob);
    S_DATA_AT out{};
    out.AtomicNo = static_cast<uint16_t>(key);
    ASSERT_EQ(q->GetDataAT(&out), 0);
    ASSERT_EQ(out.NoOfIsotopes, c.count);
    for (size_t v = 0; v < c.expect.size(); ++v) {
      // The expected values are a flat list: v = 13 is entry 2, field 3, which is IsoReal2.
      const size_t entry = v / 5;
      static const size_t kOffsets[5] = {offsetof(S_AT_ISOTOPE, IsoInt1), offsetof(S_AT_ISOTOPE, IsoInt2),
                                         offsetof(S_AT_ISOTOPE, IsoReal1), offsetof(S_AT_ISOTOPE, IsoReal2),
                                         offsetof(S_AT_ISOTOPE, IsoInt3)};
      const size_t offset = kOffsets[v % 5];
      const bool real = v % 5 == 2 || v % 5 == 3;
      SCOPED_TRACE(v);
      if (!real) {
        EXPECT_EQ(U16At(out.Isotopes, entry, offset), c.expect[v]);
      } else if (std::isnan(c.expect[v])) {
        // NaN compares unequal to itself, so it needs its own test.
        EXPECT_TRUE(std::isnan(RealAt(out.Isotopes, entry, offset)));
      } else {
        EXPECT_EQ(RealAt(out.Isotopes, entry, offset), c.expect[v]);
      }
    }
  }
}

// The read codes follow the same scheme as for peaks. The add differs by -4 for a null record or
// for a count without an array, both turned away before a row is written.
TEST_F(PeakElementTest, ElementStatuses) {
  S_DATA_AT rec{};
  rec.AtomicNo = 1;
  EXPECT_EQ(q->GetDataAT(&rec), -3);  // empty table
  rec.AtomicNo = 0;
  EXPECT_EQ(q->GetDataAT(&rec), -2);
  EXPECT_EQ(q->GetDataAT(nullptr), -1);

  S_DATA_AT in{};
  std::strcpy(in.AtomicSymbol, "C");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q->addDataAT(&in), i + 1);
  ASSERT_EQ(q->delDataAT(3), 0);
  EXPECT_EQ(q->addDataAT(&in), 3);
  ASSERT_EQ(q->delDataAT(2), 0);
  q->m_errText = u"kept";
  rec.AtomicNo = 2;
  EXPECT_EQ(q->GetDataAT(&rec), -2);
  rec.AtomicNo = 4;
  EXPECT_EQ(q->GetDataAT(&rec), -3);
  EXPECT_EQ(q->m_errText, u"kept");
  EXPECT_EQ(rec.Buffer, nullptr);

  // Isotopes announced without an array: nothing is read or inserted.
  in.NoOfIsotopes = 1;
  EXPECT_EQ(q->addDataAT(&in), -4);
  EXPECT_EQ(q->addDataAT(nullptr), -4);
  // Keys 1 and 3 are left after the deletions, so neither refused add left a row.
  EXPECT_EQ(QuerySql(*q, "select count(*) from ATOM").integer, 2);

  qxtest::ExecSql(*q, "DROP TABLE ATOM");
  // Back to 0, or the call would not get as far as the missing table.
  in.NoOfIsotopes = 0;
  EXPECT_EQ(q->addDataAT(&in), -1);
  EXPECT_EQ(q->m_errText, u"error : not exist ATOM table\n");
  q->m_errText.clear();
  rec.AtomicNo = 1;
  EXPECT_EQ(q->GetDataAT(&rec), -1);
  EXPECT_EQ(q->m_errText, u"error : not exist ATOM table\n");

  LibPtr closed = qxtest::NewLib();
  EXPECT_EQ(closed->GetDataAT(&rec), -1);
  EXPECT_EQ(closed->addDataAT(&in), -2);
}

// The table lacks ElementComment, the last column. The read fails there after the earlier fields
// were filled in, so after -1 the record can be partly written and must not be taken as a result.
TEST_F(PeakElementTest, ShortAtomTableFailsAndEndsTheTransaction) {
  qxtest::ExecSql(*q,
                  "DROP TABLE ATOM; CREATE TABLE ATOM (AtomicNo INTEGER, AtomicSymbol TEXT, "
                  "StandardAtomicWeight REAL, NoOfIsotopes INTEGER, Isotopes BLOB); "
                  "INSERT INTO ATOM VALUES (1, 'H', 1.008, 0, x'');");
  Reopen();
  S_DATA_AT rec{};
  rec.AtomicNo = 1;
  EXPECT_EQ(q->GetDataAT(&rec), -1);
  EXPECT_EQ(q->m_errText, u"1000:Invalid column index.\n");
  EXPECT_FALSE(q->m_db->inTransaction());
  EXPECT_STREQ(rec.AtomicSymbol, "H");  // fields read before the failure keep their values

  S_DATA_AT in{};
  std::strcpy(in.AtomicSymbol, "He");
  EXPECT_EQ(q->addDataAT(&in), -3);
  EXPECT_EQ(q->m_errText.substr(0, 3), u"25:");
  EXPECT_FALSE(q->m_db->inTransaction());
  // The row stored beforehand is still the only one: the failed add left nothing behind.
  EXPECT_EQ(QuerySql(*q, "select count(*) from ATOM").integer, 1);
}

}  // namespace
