#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "library_store/schema.h"
#include "reliability_support.h"
#include "test_support.h"

// Another program changes the columns of MSMSSP under an object that has already read and searched the file:
// the object answers, reads and writes as an object opened afresh on the changed file does.

namespace {

namespace fs = std::filesystem;
using qxrel::SampleQuery;
using qxrel::SampleSpectrum;

// Runs `sql` on the file from another process.
void ChangeInAnotherProcess(const std::string& path, const std::string& sql) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    // _exit skips the exit handlers and stream flushing inherited from the test process; with
    // exit, buffered test output could appear twice.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // A failing ASSERT returns from this helper only, so the caller carries on with its next
  // statement.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
}

// Hits are listed in the order returned, so a different ranking shows as a different text. The hit
// array is released only for status 0; after any other status it is not touched.
std::string Hits(int32_t status, CQuorlix& q, S_SIMSEARCH_RESULT& r) {
  std::string out = std::to_string(status) + ":";
  if (status == 0) {
    for (int i = 0; i < r.hitCount; ++i)
      out += " " + std::to_string(r.hits[i].SP_ID) + "/" + std::to_string(r.hits[i].score);
    q.Release(r.hits);
  }
  return out;
}

// What every read and search of the object gives on the file at `path`, as text.
std::string ReadEverything(CQuorlix& q, const std::string& path) {
  // The path is never written to the text; otherwise results from two differently named files
  // could not compare equal.
  std::string out;
  SampleSpectrum s(3);
  SampleQuery query(s);
  for (int16_t type : {int16_t{0}, int16_t{13}}) {
    S_SEARCH_CONDLIST conds{};
    if (type != 0) {
      conds.nCount = 1;
      conds.Conds[0].nType = type;
      conds.Conds[0].dValue1 = 0;
      conds.Conds[0].dValue2 = 1000;
    }
    S_SIMSEARCH_RESULT result{};
    const int32_t status = qxrel::SearchOneFile(q, path, conds, query.rec, result);
    out += "SimilaritySearch type " + std::to_string(type) + " " + Hits(status, q, result) + "\n";
  }
  S_SEARCHSP_PARAM sp = qxrel::OneFileSpParam(path, 10);
  S_SIMSEARCH_RESULT result{};
  const int32_t status = q.searchSP(&s.rec, &sp, &result);
  out += "searchSP " + Hits(status, q, result) + "\n";
  uint32_t* linked = nullptr;
  const int32_t n = q.GetLinkedSP(4, &linked);
  out += "GetLinkedSP " + std::to_string(n) + ":";
  for (int32_t i = 0; i < n && linked; ++i) out += " " + std::to_string(linked[i]);
  out += "\n";
  // Key 2 is the row that the test replaces before the schema changes, so this loop also covers a
  // rewritten record.
  for (uint32_t key = 1; key <= 3; ++key) {
    S_DATA_SP rec{};
    rec.SP_ID = key;
    const int32_t read = q.GetDataSP(&rec);
    out += "GetDataSP " + std::to_string(key) + " " + std::to_string(read);
    if (read == 0) {
      out += " " + std::string(rec.CompName) + " " + std::string(rec.CASNo) + " peaks " +
             std::to_string(rec.SpecPeakCount) + " stage " + std::to_string(rec.MSStage);
      q.Release(rec.Buffer);
    }
    out += "\n";
  }
  return out;
}

// Every row of MSMSSP, as a digest of its bytes.
std::string Rows(const std::string& path) {
  qxrel::RawDb db(path);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db.get(), "SELECT * FROM MSMSSP ORDER BY rowid", -1, &st, nullptr) != SQLITE_OK)
    return sqlite3_errmsg(db.get());
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      // The blob pointer is fetched before the byte count, as SQLite advises, because the fetch
      // may convert the value. NULL and empty values both give a null pointer and add no bytes.
      const void* b = sqlite3_column_blob(st, i);
      out.append(static_cast<const char*>(b ? b : ""), static_cast<size_t>(sqlite3_column_bytes(st, i)));
      out += "|";
    }
    out += "\n";
  }
  sqlite3_finalize(st);
  uint64_t h = 1469598103934665603ULL;
  // The bytes are taken as unsigned, so values above 127 do not sign-extend, and the
  // multiplication after each xor makes the digest depend on byte order.
  for (unsigned char c : out) h = (h ^ c) * 1099511628211ULL;
  return std::to_string(out.size()) + " bytes, " + std::to_string(h);
}

// The statement that rebuilds MSMSSP with its columns in the opposite order.
std::string ReversedTable() {
  std::string columns;
  // Testing before decrementing lets the unsigned index run down to 0 without wrapping. Names are
  // narrowed character by character, which holds for ASCII names.
  for (size_t i = std::size(quorlix::schema::kSpColumns); i-- > 0;) {
    if (!columns.empty()) columns += ",";
    for (const char16_t* c = quorlix::schema::kSpColumns[i].name; *c; ++c)
      columns.push_back(static_cast<char>(*c));
  }
  // CREATE TABLE AS keeps values but not the primary key, constraints or defaults, so this case
  // changes more than the column order.
  return "CREATE TABLE R AS SELECT " + columns +
         " FROM MSMSSP ORDER BY rowid; DROP TABLE MSMSSP; "
         "ALTER TABLE R RENAME TO MSMSSP;";
}

// Two columns that trade their names, each keeping its place and its values.
const char kSwappedByName[] =
    "ALTER TABLE MSMSSP RENAME COLUMN SpecPeak TO Swap; ALTER TABLE MSMSSP RENAME COLUMN RetIndex TO "
    "SpecPeak; "
    "ALTER TABLE MSMSSP RENAME COLUMN Swap TO RetIndex";

// The file `base` holds eight spectra and eight peaks.
class SchemaChangedElsewhere : public ::testing::Test {
 protected:
  void SetUp() override {
    qxtest::LibPtr q = qxtest::OpenLib(base);
    for (int n = 1; n <= 8; ++n) {
      SampleSpectrum s(n);
      ASSERT_EQ(q->addDataSP(&s.rec), n);
      S_DATA_PK peak{};
      ASSERT_EQ(q->addDataPK(&peak), n);
    }
  }
  qxtest::ScopedTZ tz{"UTC"};
  qxtest::TempDir dir;
  const std::string base = dir.file("base.vtl");
};

TEST_F(SchemaChangedElsewhere, AnObjectThatReadBeforeAnswersAsAFreshOne) {
  const struct Case {
    const char* name;
    std::string sql;
  } cases[] = {
      {"CASNo renamed", "ALTER TABLE MSMSSP RENAME COLUMN CASNo TO CasNumber"},
      {"SpecPeak and RetIndex swapped by name", kSwappedByName},
      {"a column dropped", "ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy"},
      {"the columns in reverse order", ReversedTable()},
      {"a column added", "ALTER TABLE MSMSSP ADD COLUMN Extra TEXT"},
      {"a column renamed", "ALTER TABLE MSMSSP RENAME COLUMN Label TO Tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string warmPath = dir.file("warm.vtl"), freshPath = dir.file("fresh.vtl");
    fs::remove(warmPath);
    fs::remove(freshPath);
    fs::copy_file(base, warmPath);
    qxtest::LibPtr warm = qxtest::OpenLib(warmPath);
    const std::string before = ReadEverything(*warm, warmPath);
    SampleSpectrum added(20), replacement(21);
    ASSERT_EQ(warm->addDataSP(&added.rec), 9);
    ASSERT_EQ(warm->repDataSP(2, &replacement.rec), 0);

    ChangeInAnotherProcess(warmPath, c.sql);
    fs::copy_file(warmPath, freshPath);
    qxtest::LibPtr fresh = qxtest::OpenLib(freshPath);
    const std::string freshReads = ReadEverything(*fresh, freshPath);
    EXPECT_EQ(ReadEverything(*warm, warmPath), freshReads) << "before the change:\n" << before;
    // The same writes on both files leave them alike.
    EXPECT_EQ(warm->addDataSP(&added.rec), fresh->addDataSP(&added.rec));
    EXPECT_EQ(warm->repDataSP(3, &replacement.rec), fresh->repDataSP(3, &replacement.rec))
        << std::string(warm->m_errText.begin(), warm->m_errText.end());
    EXPECT_EQ(Rows(warmPath), Rows(freshPath));
  }
}

// The adds and replacements bind each value to the place of its column in the library's own order. Where
// another program has put columns of those names in other places, the values would land under other names:
// an object that read the file before and a fresh one both refuse the write, say which column is where, and
// leave the file as it was.
TEST_F(SchemaChangedElsewhere, WritesToColumnsOutOfPlaceAreRefused) {
  const struct Case {
    const char* name;
    std::string sql;
    std::u16string misplaced;
  } cases[] = {
      {"the columns in reverse order", ReversedTable(), u"MultiColEnergy is column 1, not 66"},
      {"SpecPeak and RetIndex swapped by name", kSwappedByName, u"SpecPeak is column 33, not 54"},
  };
  for (const Case& c : cases) {
    for (bool warm : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (warm ? ", warm" : ", fresh"));
      const std::string path = dir.file("changed.vtl");
      fs::remove(path);
      fs::copy_file(base, path);
      qxtest::LibPtr q = qxtest::OpenLib(path);
      SampleSpectrum added(20);
      if (warm) {
        ReadEverything(*q, path);
        ASSERT_EQ(q->addDataSP(&added.rec), 9);
      }
      ChangeInAnotherProcess(path, c.sql);
      if (!warm) q = qxtest::OpenLib(path);
      const std::string rows = Rows(path);
      const std::u16string line = u"1:columns of MSMSSP are not in the library's order: " + c.misplaced;
      EXPECT_EQ(q->addDataSP(&added.rec), -3);
      EXPECT_EQ(q->m_errText, line + u"\n");
      EXPECT_EQ(q->repDataSP(2, &added.rec), -5);
      EXPECT_EQ(q->m_errText, line + u" []");
      EXPECT_EQ(Rows(path), rows);
      EXPECT_FALSE(q->m_db->inTransaction());
    }
  }
}

}  // namespace
