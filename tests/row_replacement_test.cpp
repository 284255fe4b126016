/*
 * Checks repDataPK and repDataSP, which overwrite one row of MSMSPK or MSMSSP by way of a scratch
 * table. The record goes into a table named tmp, a single UPDATE copies it onto the target row,
 * and tmp is dropped, all in one transaction that a failure rolls back. The tests compare rows as
 * quoted text before and after, and provoke failures with shortened tables, triggers that refuse
 * the UPDATE and failing allocations. A test that changes the columns reopens the file before
 * replacing, because the object builds its statements from the column lists it holds.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault_vfs.h"
#include "library_store/cquorlix.h"
#include "test_support.h"

namespace {

using qxtest::ExecSql;
using qxtest::LibPtr;
using qxtest::QuerySql;

class RowReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override { q = qxtest::OpenLib(path()); }
  std::string path() const { return dir.file("lib.vtl"); }
  // Reopens the file so that the object's column lists follow a schema changed behind its back.
  void Reopen() { ASSERT_EQ(q->OpenDB(path().c_str(), ""), 0); }
  // Looks in the schema table, so a tmp left behind by a replacement shows up even if it is empty.
  bool HasTmp() { return QuerySql(*q, "select count(*) from sqlite_master where name='tmp'").integer == 1; }
  // The quote function writes NULL as a word and puts text in quotes, so one string shows both
  // values and kinds. Without it a single NULL column would turn the whole concatenation into
  // NULL.
  std::string PeakRow(int key) {
    return QuerySql(*q,
                    "select quote(MesuredMass)||quote(StructMol)||quote(Adduct)||quote(PeakComment)||"
                    "quote(UsedStructForm) from MSMSPK where PK_ID=" +
                        std::to_string(key))
        .text;
  }
  std::string SpectrumRow(int key) {
    return QuerySql(*q,
                    "select quote(CompName)||quote(NoOfPeaks)||quote(SpecPeak)||quote(SpecComment)||"
                    "quote(SpectrumHash) from MSMSSP where SP_ID=" +
                        std::to_string(key))
        .text;
  }

  // Declared before q because members are destroyed in reverse order: the object goes first, then
  // the directory that holds its file.
  qxtest::TempDir dir;
  LibPtr q;
};

// The record only points at the comment, so that string must outlive it; the adduct is copied into
// the record's own array.
S_DATA_PK Peak(double mass, const char* comment) {
  S_DATA_PK p{};
  p.MesuredMass = mass;
  p.StructMol = const_cast<char*>("mol");
  p.PeakComment = const_cast<char*>(comment);
  std::strcpy(p.Adduct, "Na");
  return p;
}

// The record's peak list points into this object's own array, so a copy would still refer to the
// peaks of the original. The defaults carry three peaks but a NoOfPeaks of 0, which lets a test
// tell which of the two was stored.
struct Spectrum {
  S_SP_PEAK peaks[3] = {{100.5, 10, 0, 1.0, 0, 0}, {200.5, 20, 0, 2.0, 0, 0}, {300.5, 30, 0, 3.0, 7, 0}};
  S_DATA_SP rec{};
  explicit Spectrum(const char* name, int32_t peakCount = 3, uint16_t noOfPeaks = 0) {
    std::strcpy(rec.CompName, name);
    rec.SP_ID = 999;       // never read
    rec.SpectrumHash = 5;  // never stored
    rec.SpecPeakCount = peakCount;
    rec.SpecPeakList = peaks;
    rec.NoOfPeaks = noOfPeaks;
    rec.SpecComment = const_cast<char*>("spec");
    rec.MSStage = 2;
  }
};

TEST_F(RowReplacementTest, PeakRowIsOverwrittenInPlace) {
  S_DATA_PK a = Peak(1.5, "first"), b = Peak(2.5, "second");
  ASSERT_EQ(q->addDataPK(&a), 1);
  ASSERT_EQ(q->addDataPK(&a), 2);
  // Sets the column in both rows. Row 1 must lose the 4 when it is replaced, and row 2 must keep
  // it.
  ExecSql(*q, "UPDATE MSMSPK SET UsedStructForm = 4");
  const std::string untouched = PeakRow(2);

  b.PK_ID = 2;  // never read
  // A stale text, to show that a successful replacement clears it.
  q->m_errText = u"old";
  ASSERT_EQ(q->repDataPK(1, &b), 0);
  EXPECT_TRUE(q->m_errText.empty());
  // Reads as mass 2.5, StructMol, Adduct, PeakComment and then UsedStructForm, whose 4 has become
  // NULL.
  EXPECT_EQ(PeakRow(1), "2.5'mol''Na''second'NULL");
  EXPECT_EQ(QuerySql(*q, "select count(*) from MSMSPK where PK_ID=1").integer, 1);
  EXPECT_EQ(PeakRow(2), untouched);
  EXPECT_FALSE(HasTmp());
}

TEST_F(RowReplacementTest, SpectrumRowIsOverwrittenInPlace) {
  Spectrum a("first"), b("second", 3, 0);
  ASSERT_EQ(q->addDataSP(&a.rec), 1);
  ASSERT_EQ(q->addDataSP(&a.rec), 2);
  const std::string untouched = SpectrumRow(2);
  EXPECT_EQ(QuerySql(*q, "select NoOfPeaks from MSMSSP where SP_ID=1").integer,
            3);  // the add stores the count

  ASSERT_EQ(q->repDataSP(1, &b.rec), 0);
  EXPECT_TRUE(q->m_errText.empty());
  EXPECT_EQ(QuerySql(*q, "select count(*) from MSMSSP where SP_ID=1").integer, 1);
  // The record's own NoOfPeaks, although it carries three peaks; the hash is never the record's.
  EXPECT_EQ(QuerySql(*q, "select NoOfPeaks from MSMSSP where SP_ID=1").integer, 0);
  // The record carries 5 in SpectrumHash, so a 5 here would mean that the field had been stored.
  EXPECT_EQ(QuerySql(*q, "select SpectrumHash from MSMSSP where SP_ID=1").integer, 0);
  EXPECT_EQ(SpectrumRow(2), untouched);
  EXPECT_FALSE(HasTmp());

  S_DATA_SP out{};
  out.SP_ID = 1;
  ASSERT_EQ(q->GetDataSP(&out), 0);
  EXPECT_STREQ(out.CompName, "second");
  EXPECT_STREQ(out.SpecComment, "spec");
  EXPECT_EQ(out.MSStage, 2);
  ASSERT_EQ(out.SpecPeakCount, 3);
  S_SP_PEAK last;
  // Copies the third peak out of the list as bytes, which makes no demand on the alignment of the
  // returned pointer.
  std::memcpy(&last, reinterpret_cast<const char*>(out.SpecPeakList) + 2 * sizeof(S_SP_PEAK), sizeof last);
  EXPECT_EQ(last.Mz, 300.5);
  EXPECT_EQ(last.Value4, 7u);
}

// The key is first tested against the range of the table, and only then does the UPDATE look for
// the row. A status of 0 therefore does not prove that a row was written. The same rules are run
// for spectra and peaks through one table of operations.
TEST_F(RowReplacementTest, KeyRules) {
  Spectrum s("s");
  S_DATA_PK p = Peak(1, "p");
  struct Op {
    const char* name;
    std::function<int32_t(uint32_t)> replace;
    std::function<int32_t()> add;
    std::function<int32_t(uint32_t)> del;
    std::function<std::string()> table;
  } ops[] = {
      {"spectra", [&](uint32_t k) { return q->repDataSP(k, &s.rec); }, [&] { return q->addDataSP(&s.rec); },
       [&](uint32_t k) { return q->delDataSP(k); },
       [&] { return QuerySql(*q, "select group_concat(SP_ID||CompName) from MSMSSP").text; }},
      {"peaks", [&](uint32_t k) { return q->repDataPK(k, &p); }, [&] { return q->addDataPK(&p); },
       [&](uint32_t k) { return q->delDataPK(k); },
       [&] { return QuerySql(*q, "select group_concat(PK_ID||PeakComment) from MSMSPK").text; }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.replace(1), -4);  // empty table
    EXPECT_EQ(op.replace(0), -4);
    ASSERT_EQ(op.add(), 1);
    ASSERT_EQ(op.add(), 2);
    ASSERT_EQ(op.add(), 3);
    // Leaves keys 1 and 3, so 2 is a gap inside the range and 4 is the first key beyond it.
    ASSERT_EQ(op.del(2), 0);
    const std::string before = op.table();
    EXPECT_EQ(op.replace(4), -4);
    // The largest unsigned key must be refused as too high, not be taken for -1 and pass the range
    // test.
    EXPECT_EQ(op.replace(0xFFFFFFFFu), -4);
    // Inside the range but naming no row: nothing changes.
    EXPECT_EQ(op.replace(0), 0);
    EXPECT_EQ(op.replace(2), 0);
    EXPECT_EQ(op.table(), before);
  }

  // Row 1 exists and the library is open, so the null record alone accounts for -6.
  EXPECT_EQ(q->repDataSP(1, nullptr), -6);
  EXPECT_EQ(q->repDataPK(1, nullptr), -6);
  ExecSql(*q, "DROP TABLE MSMSSP; DROP TABLE MSMSPK");
  EXPECT_EQ(q->repDataSP(1, &s.rec), -3);
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSSP table\n");
  EXPECT_EQ(q->repDataPK(1, &p), -3);
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSPK table\n");

  // A closed object answers -2 even though the record and key are good.
  LibPtr closed = qxtest::NewLib();
  EXPECT_EQ(closed->repDataSP(1, &s.rec), -2);
  EXPECT_EQ(closed->repDataPK(1, &p), -2);
}

TEST_F(RowReplacementTest, LeftoverScratchTableIsReplacedAndDropped) {
  S_DATA_PK a = Peak(1, "a"), b = Peak(2, "b");
  ASSERT_EQ(q->addDataPK(&a), 1);
  // This tmp has one column of another name. Unless it is dropped first, creating the scratch
  // table would fail on the name already in use.
  ExecSql(*q, "CREATE TABLE tmp (junk TEXT); INSERT INTO tmp VALUES ('x')");
  ASSERT_EQ(q->repDataPK(1, &b), 0);
  EXPECT_EQ(PeakRow(1), "2.0'mol''Na''b'NULL");
  EXPECT_FALSE(HasTmp());

  Spectrum s("s"), t("t");
  ASSERT_EQ(q->addDataSP(&s.rec), 1);
  ExecSql(*q, "CREATE TABLE tmp (junk TEXT)");
  ASSERT_EQ(q->repDataSP(1, &t.rec), 0);
  EXPECT_EQ(QuerySql(*q, "select CompName from MSMSSP").text, "t");
  EXPECT_FALSE(HasTmp());
}

TEST_F(RowReplacementTest, ShortTableFailsAfterBeginAndLeavesTheRow) {
  Spectrum s("kept");
  ASSERT_EQ(q->addDataSP(&s.rec), 1);
  S_DATA_PK p = Peak(1, "kept");
  ASSERT_EQ(q->addDataPK(&p), 1);
  // The INSERT into tmp has one parameter for each column the object knows. With columns gone,
  // binding the record's fields runs past the last parameter, which SQLite reports as error 25.
  ExecSql(*q,
          "ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy; ALTER TABLE MSMSPK DROP COLUMN UsedStructForm;"
          "ALTER TABLE MSMSPK DROP COLUMN PeakComment");
  Reopen();
  const std::string spectrum = SpectrumRow(1);
  // PeakRow reads two of the dropped columns, so the peak row needs a query of its own.
  // SpectrumRow does not read MultiColEnergy and still works.
  const std::string peakBefore =
      QuerySql(*q, "select quote(MesuredMass)||quote(Adduct) from MSMSPK where PK_ID=1").text;

  Spectrum t("new");
  EXPECT_EQ(q->repDataSP(1, &t.rec), -5);
  // No drop or UPDATE had run: empty brackets, and no line feed.
  EXPECT_EQ(q->m_errText, u"25:column index out of range []");
  EXPECT_FALSE(q->m_db->inTransaction());
  EXPECT_EQ(SpectrumRow(1), spectrum);

  // The failure took back the scratch table with everything else.
  EXPECT_FALSE(HasTmp());

  S_DATA_PK r = Peak(9, "new");
  EXPECT_EQ(q->repDataPK(1, &r), -5);
  // The two operations frame the statement differently: repDataPK uses single quotes and a line
  // feed, repDataSP brackets alone. Here the statement between them is empty.
  EXPECT_EQ(q->m_errText, u"25:column index out of range ''\n");
  EXPECT_FALSE(q->m_db->inTransaction());
  EXPECT_EQ(QuerySql(*q, "select quote(MesuredMass)||quote(Adduct) from MSMSPK where PK_ID=1").text,
            peakBefore);
  EXPECT_EQ(q->addDataSP(&t.rec), -3);  // a transaction of its own can begin (and fails on the short table)
  EXPECT_FALSE(q->m_db->inTransaction());
}

// The one statement that copies tmp onto the target row.
const std::u16string PeakUpdate =
    u"update MSMSPK set "
    u"('PK_ID','MesuredMass','TheoryMass','StructMol','StructSMILES','StructInChi','IonicForm',"
    u"'ChargeState','Adduct','MonoPK_ID','PeakComment','UsedStructForm')= (select "
    u"tmp.'PK_ID',tmp.'MesuredMass',"
    u"tmp.'TheoryMass',tmp.'StructMol',tmp.'StructSMILES',tmp.'StructInChi',tmp.'IonicForm',tmp.'ChargeState'"
    u","
    u"tmp.'Adduct',tmp.'MonoPK_ID',tmp.'PeakComment',tmp.'UsedStructForm' from tmp) where PK_ID=1";

// Builds the text expected from repDataSP. For the names A and B the columns are 'A','B' and the
// values tmp.'A',tmp.'B'. The names go in unchanged, so this suits names without quotes.
std::u16string SpectrumUpdateText(const std::vector<std::u16string>& names) {
  std::u16string columns, values;
  for (const std::u16string& n : names) {
    columns += (columns.empty() ? u"'" : u",'") + n + u"'";
    values += (values.empty() ? u"tmp.'" : u",tmp.'") + n + u"'";
  }
  return u"update MSMSSP set (" + columns + u")= (select " + values + u" from tmp) where SP_ID=1";
}

TEST_F(RowReplacementTest, FailureAmongTheUpdatesRollsTheWholeRowBack) {
  const std::u16string SpectrumUpdate = SpectrumUpdateText(q->m_spColNames);
  S_DATA_PK a = Peak(1.5, "old"), b = Peak(2.5, "new");
  ASSERT_EQ(q->addDataPK(&a), 1);
  Spectrum s("old"), t("new");
  ASSERT_EQ(q->addDataSP(&s.rec), 1);
  const std::string peak = PeakRow(1), spectrum = SpectrumRow(1);
  // Each trigger watches one column, but the UPDATE sets them all and so fires it. RAISE(ABORT)
  // comes back as SQLite's constraint error 19 with the given message.
  ExecSql(
      *q,
      "CREATE TRIGGER no_adduct BEFORE UPDATE OF Adduct ON MSMSPK BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER no_label BEFORE UPDATE OF Label ON MSMSSP BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  EXPECT_EQ(q->repDataPK(1, &b), -5);
  EXPECT_EQ(q->m_errText, u"19:refused '" + PeakUpdate + u"'\n");
  // The row is as it was, including the columns that the trigger does not watch.
  EXPECT_EQ(PeakRow(1), peak);
  EXPECT_FALSE(q->m_db->inTransaction());

  EXPECT_EQ(q->repDataSP(1, &t.rec), -5);
  EXPECT_EQ(q->m_errText, u"19:refused [" + SpectrumUpdate + u"]");
  EXPECT_EQ(SpectrumRow(1), spectrum);
  EXPECT_FALSE(q->m_db->inTransaction());

  ExecSql(*q, "DROP TRIGGER no_adduct; DROP TRIGGER no_label");
  // The same record goes in once the triggers are gone, so the failed attempts left nothing that
  // blocks the next one.
  EXPECT_EQ(q->repDataPK(1, &b), 0);
  EXPECT_EQ(PeakRow(1), "2.5'mol''Na''new'NULL");
  EXPECT_FALSE(HasTmp());
}

// The columns, but the first (the key), in which two rows differ by storage class or by exact value.
std::string DifferentColumns(CQuorlix& q, const std::string& table, const std::string& keyColumn, int key1,
                             int key2) {
  std::vector<std::string> rows[2];
  std::vector<std::string> names;
  for (int r = 0; r < 2; ++r) {
    sqlite3_stmt* st = nullptr;
    const std::string sql =
        "select * from " + table + " where " + keyColumn + " = " + std::to_string(r == 0 ? key1 : key2);
    // An EXPECT, because ASSERT can only be used in a function returning void. The test of st
    // below covers a statement that could not be prepared.
    EXPECT_EQ(sqlite3_prepare_v2(q.m_db->handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    if (st && sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 1; i < sqlite3_column_count(st); ++i) {
        if (r == 0) names.emplace_back(sqlite3_column_name(st, i));
        const int type = sqlite3_column_type(st, i);
        // The storage class is part of the value, so the integer 1 gives 1:1 and the text 1 gives
        // 3:1, and the two count as different.
        std::string value = std::to_string(type) + ":";
        if (type == SQLITE_FLOAT) {
          char real[32];
          // Seventeen significant digits tell any two different doubles apart.
          std::snprintf(real, sizeof real, "%.17g", sqlite3_column_double(st, i));
          value += real;
        } else if (const void* p = sqlite3_column_blob(st, i)) {
          // Other kinds are compared by their bytes. A NULL has no blob pointer and stays as its
          // type number alone.
          value.append(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)));
        }
        rows[r].push_back(value);
      }
    }
    sqlite3_finalize(st);
  }
  // A missing row gives a text that is not empty, so it cannot pass for two equal rows.
  if (rows[0].empty() || rows[0].size() != rows[1].size()) return "<rows missing>";
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    if (rows[0][i] != rows[1][i]) out += (out.empty() ? "" : " ") + names[i];
  return out;
}

// Another program puts a row first whose values are of other types than the library's (a text mass, no
// collision energy or adduct): a replacement still stores what an add of the same record stores, value for
// value, with the table's own column types.
TEST_F(RowReplacementTest, StoresWhatAnAddStoresWhateverRowIsFirst) {
  // Needs more than 15 significant digits, so a detour through shorter decimal text would change
  // it.
  constexpr double kMass = 189.6779500856535492;
  // NoOfPeaks equals the peak count here on purpose: an add stores the count and a replacement the
  // record's own field, and the rows would otherwise differ.
  Spectrum first("first"), s("replacement", 3, 3);
  s.rec.TheoryMW = kMass;
  // Text that looks like a number. A column with numeric affinity would store it as the number 35,
  // so it reveals a scratch table or target of the wrong type.
  std::strcpy(s.rec.ColEnergy, "35.0");
  S_DATA_PK a = Peak(1.5, "first"), b = Peak(kMass, "replacement");
  std::strcpy(b.Adduct, "35.0");
  ASSERT_EQ(q->addDataSP(&first.rec), 1);
  ASSERT_EQ(q->addDataPK(&a), 1);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Rowid 0 places these rows ahead of those already added when the table is scanned in rowid
  // order.
  EXPECT_EQ(
      sqlite3_exec(other,
                   "INSERT INTO MSMSSP (rowid, SP_ID, CompName, TheoryMW) VALUES (0, 0, 'x', 'unknown');"
                   "INSERT INTO MSMSPK (rowid, PK_ID, MesuredMass) VALUES (0, 0, 'unknown');",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(other);
  Reopen();

  ASSERT_EQ(q->repDataSP(1, &s.rec), 0);
  // The replacement filled row 1 and this add fills row 2 from the same record, which gives
  // DifferentColumns its pair.
  ASSERT_EQ(q->addDataSP(&s.rec), 2);
  EXPECT_EQ(QuerySql(*q, "select TheoryMW from MSMSSP where SP_ID = 1").real, kMass);
  EXPECT_EQ(QuerySql(*q, "select ColEnergy from MSMSSP where SP_ID = 1").text, "35.0");
  EXPECT_EQ(DifferentColumns(*q, "MSMSSP", "SP_ID", 1, 2), "");

  ASSERT_EQ(q->repDataPK(1, &b), 0);
  ASSERT_EQ(q->addDataPK(&b), 2);
  EXPECT_EQ(QuerySql(*q, "select MesuredMass from MSMSPK where PK_ID = 1").real, kMass);
  EXPECT_EQ(QuerySql(*q, "select Adduct from MSMSPK where PK_ID = 1").text, "35.0");
  EXPECT_EQ(DifferentColumns(*q, "MSMSPK", "PK_ID", 1, 2), "");
}

// A trigger calls it before it refuses an update: from then on, the C++ allocations of the process fail from
// the one the context's number gives (0: none fails).
void RunShortOfMemory(sqlite3_context* context, int, sqlite3_value**) {
  // Reads the number through a pointer into the test's loop, so the loop variable must outlive
  // every call.
  const int64_t at = *static_cast<const int64_t*>(sqlite3_user_data(context));
  if (at > 0) {
    qxfault::MemoryPlan().operatorNew = true;
    qxfault::MemoryPlan().Arm(at, true);
  }
  // The SELECT in the trigger discards the result; the call matters only for arming the plan.
  sqlite3_result_null(context);
}

// A failed replacement's line holds the statement it ran last, longer than the room that every object keeps
// for its last-error text. When there is no memory for more, the line is cut in the statement: it keeps its
// opening, and its ending (repDataPK's quote and line feed, repDataSP's bracket).
TEST_F(RowReplacementTest, ALineCutForWantOfMemoryKeepsItsEnding) {
  Spectrum s("old"), t("new");
  ASSERT_EQ(q->addDataSP(&s.rec), 1);
  S_DATA_PK a = Peak(1.5, "old"), b = Peak(2.5, "new");
  ASSERT_EQ(q->addDataPK(&a), 1);
  // This connection never registers short_of_memory. SQLite looks the function up when it prepares
  // an UPDATE, not when the trigger is created, so only the connection doing the replacement needs
  // it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other,
                         "CREATE TRIGGER refuse_pk BEFORE UPDATE ON MSMSPK BEGIN SELECT short_of_memory(); "
                         "SELECT RAISE(ABORT, 'refused'); END;"
                         "CREATE TRIGGER refuse_sp BEFORE UPDATE ON MSMSSP BEGIN SELECT short_of_memory(); "
                         "SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  const struct Case {
    const char* name;
    std::function<int32_t(CQuorlix&)> replace;
    std::u16string opening, ending;
  } cases[] = {
      {"repDataPK", [&](CQuorlix& r) { return r.repDataPK(1, &b); }, u"19:refused 'update MSMSPK set (",
       u"'\n"},
      {"repDataSP", [&](CQuorlix& r) { return r.repDataSP(1, &t.rec); }, u"19:refused [update MSMSSP set (",
       u"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t whole = 0;
    int cut = 0;
    // Round 0 fails nothing and gives the full length, so it has to come first. Rounds 1 to 8
    // start the shortage one allocation later each time, to strike at different points while the
    // line is being made.
    for (int64_t at = 0; at <= 8; ++at) {
      SCOPED_TRACE("failing from allocation " + std::to_string(at));
      // A new object for each round, so that no earlier long text has widened the room. The row
      // stays the same throughout, because the trigger refuses every UPDATE.
      LibPtr r = qxtest::OpenLib(path());
      // Functions belong to one connection, so each newly opened object needs its own
      // registration.
      ASSERT_EQ(sqlite3_create_function(r->m_db->handle(), "short_of_memory", 0, SQLITE_UTF8, &at,
                                        RunShortOfMemory, nullptr, nullptr),
                SQLITE_OK);
      const int32_t status = c.replace(*r);
      // Ends the shortage before the checks, which allocate strings of their own.
      qxfault::MemoryPlan().Reset();
      // Memory ran out before the database error could be had: the replacement's other failure.
      if (status == -6) continue;
      ASSERT_EQ(status, -5);
      const std::u16string& line = r->m_errText;
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(line.rfind(c.opening, 0), 0u) << std::string(line.begin(), line.end());
      ASSERT_GE(line.size(), c.ending.size());
      EXPECT_EQ(line.substr(line.size() - c.ending.size()), c.ending)
          << std::string(line.begin(), line.end());
      if (at == 0) whole = line.size();
      // Adds 1 for a line shorter than the whole one. Round 0 compares its line with itself and
      // adds nothing.
      cut += line.size() < whole;
    }
    // Without at least one shortened line the rounds would have shown nothing about cutting.
    EXPECT_GT(cut, 0) << "no line was cut";
  }
}

// Every statement text that the connection runs.
int CollectStatement(unsigned, void* texts, void* stmt, void*) {
  // The text is copied, since the statement may be finalized before the list is read. It is the
  // SQL as prepared, with question marks in place of bound values.
  static_cast<std::vector<std::string>*>(texts)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

TEST_F(RowReplacementTest, ColumnNamesAreQuotedAsIdentifiers) {
  S_DATA_PK a = Peak(1.5, "old"), b = Peak(2.5, "new");
  ASSERT_EQ(q->addDataPK(&a), 1);
  Spectrum s("old"), t("new");
  ASSERT_EQ(q->addDataSP(&s.rec), 1);
  // A file may declare any column name, quotes included.
  ExecSql(*q,
          "ALTER TABLE MSMSPK RENAME COLUMN PeakComment TO \"Peak'Comment\";"
          "ALTER TABLE MSMSSP RENAME COLUMN SpecComment TO \"x') from tmp; --\"");
  Reopen();

  std::vector<std::string> texts;
  // Set after Reopen, on the connection that the replacements will use.
  sqlite3_trace_v2(q->m_db->handle(), SQLITE_TRACE_STMT, CollectStatement, &texts);
  ASSERT_EQ(q->repDataPK(1, &b), 0);
  ASSERT_EQ(q->repDataSP(1, &t.rec), 0);
  // Stops collecting before the checks run queries of their own on this connection.
  sqlite3_trace_v2(q->m_db->handle(), 0, nullptr, nullptr);

  EXPECT_EQ(QuerySql(*q, "select \"Peak'Comment\" from MSMSPK").text, "new");
  // The name new followed by the comment spec, read from the renamed column, shows that its value
  // reached the right place.
  EXPECT_EQ(QuerySql(*q, "select CompName||\"x') from tmp; --\" from MSMSSP").text, "newspec");
  auto ran = [&texts](const std::string& sql) {
    return std::find(texts.begin(), texts.end(), sql) != texts.end();
  };
  // Ordinary names keep their plain single-quoted form.
  EXPECT_TRUE(
      ran("CREATE TABLE tmp ( 'PK_ID' ,'MesuredMass' ,'TheoryMass' ,'StructMol' ,'StructSMILES' ,"
          "'StructInChi' ,'IonicForm' ,'ChargeState' ,'Adduct' ,'MonoPK_ID' ,'Peak''Comment' ,"
          "'UsedStructForm');"));
  // Twelve parameters, one for each column in the CREATE TABLE above.
  EXPECT_TRUE(ran("INSERT INTO tmp VALUES(?,?,?,?,?,?,?,?,?,?,?,?);"));
  // Finds the name between commas in both the column list and the value list. This works for a
  // column that is neither first nor last, as both renamed ones are.
  auto ranUpdate = [&texts](const std::string& table, const std::string& quotedName) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.rfind("update " + table + " set (", 0) == 0 &&
             t.find("," + quotedName + ",") != std::string::npos &&
             t.find(",tmp." + quotedName + ",") != std::string::npos;
    });
  };
  EXPECT_TRUE(ranUpdate("MSMSPK", "'Peak''Comment'"));
  // The quote inside the name is doubled, so the rest of it, with its bracket and dashes, stays
  // part of the name and does not end the list.
  EXPECT_TRUE(ranUpdate("MSMSSP", "'x'') from tmp; --'"));
  EXPECT_TRUE(ran("drop table tmp"));
}

}  // namespace
