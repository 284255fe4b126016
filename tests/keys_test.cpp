/*
 * Checks how a CQuorlix object finds the largest key of a table, lists its keys, deletes by key
 * and numbers new spectra. The fixture opens a library file in a temporary directory for each
 * test, which then shapes the tables through the object's own calls or raw SQL. Selectors 0, 1 and
 * 2 stand for MSMSSP, MSMSPK and ATOM. Status codes belong to each method: without a connection
 * getMax_ID and getIDList return -5, but the deletes return -2. Many tests first set m_errText to
 * "old" to see whether a call clears it, replaces it or leaves it alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "test_support.h"

namespace {

using qxtest::ExecSql;
using qxtest::LibPtr;
using qxtest::QuerySql;

class Keys : public ::testing::Test {
 protected:
  void SetUp() override { q = qxtest::OpenLib(dir.file("keys.vtl")); }

  int32_t AddSpectrum() {
    S_DATA_SP rec{};
    rec.SP_ID = 999;  // never used: the key comes from the table
    return q->addDataSP(&rec);
  }

  // Copies the keys out, so callers need not handle the returned block. The pointer must be set
  // even when the count is 0.
  std::vector<int32_t> IdList(int32_t table) {
    int32_t* list = nullptr;
    int32_t n = q->getIDList(table, &list);
    EXPECT_GE(n, 0) << "getIDList " << table;
    EXPECT_NE(list, nullptr);
    return n > 0 ? std::vector<int32_t>(list, list + n) : std::vector<int32_t>();
  }

  int64_t Count(const std::string& table) { return QuerySql(*q, "select count(*) from " + table).integer; }

  // Declared before q, so it is destroyed after it: the object goes before the directory that
  // holds its file.
  qxtest::TempDir dir;
  LibPtr q;
};

TEST_F(Keys, StatementTexts) {
  for (int i = 0; i < 12; ++i) ASSERT_EQ(AddSpectrum(), i + 1);
  // Attached after the adds, so that only the calls below are recorded.
  qxtest::StatementLog log(q->m_db->handle());
  EXPECT_EQ(q->getMax_ID(0), 12);
  EXPECT_EQ(q->getMax_ID(1), 0);
  EXPECT_EQ(q->getMax_ID(2), 0);
  IdList(0);
  IdList(1);
  IdList(2);
  EXPECT_EQ(q->delDataSP(12), 0);
  for (const char* text :
       {"select max(SP_ID) from MSMSSP", "select max(PK_ID) from MSMSPK", "select max(AtomicNo) from ATOM",
        "select SP_ID from MSMSSP", "select PK_ID from MSMSPK", "select AtomicNo from ATOM",
        "delete from MSMSSP  where \"SP_ID\" = \"12\""}) {
    EXPECT_TRUE(log.ran(text)) << text;
  }
  // SQLite reads the double-quoted "12" as a string when no column has that name; the count shows
  // that it still matched the row.
  EXPECT_EQ(Count("MSMSSP"), 11);
}

TEST_F(Keys, LargestKey) {
  q->m_errText = u"old";
  EXPECT_EQ(q->getMax_ID(0), 0);  // empty table
  EXPECT_EQ(q->m_errText, u"");
  q->m_errText = u"old";
  // An unknown selector is refused before the error text is cleared, so "old" survives.
  EXPECT_EQ(q->getMax_ID(3), -1);
  EXPECT_EQ(q->getMax_ID(-1), -1);
  EXPECT_EQ(q->m_errText, u"old");

  ExecSql(*q, "drop table MSMSPK");
  // A missing table returns -1 like an unknown selector; only the error text tells them apart.
  EXPECT_EQ(q->getMax_ID(1), -1);
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSPK table\n");

  ExecSql(*q, "alter table ATOM rename column AtomicNo to Z");
  // The table exists but its query fails, so the text is SQLite's error code, a colon and its
  // message.
  EXPECT_EQ(q->getMax_ID(2), -3);
  EXPECT_EQ(q->m_errText, u"1:no such column: AtomicNo\n");

  LibPtr closed = qxtest::NewLib();
  closed->m_errText = u"old";
  EXPECT_EQ(closed->getMax_ID(7), -5);  // no connection comes before the selector
  EXPECT_EQ(closed->m_errText, u"old");
}

TEST_F(Keys, KeyListsLeaveOutZeroAndEmptyTablesStillGetABlock) {
  for (int i = 0; i < 3; ++i) AddSpectrum();
  ASSERT_EQ(q->delDataSP(2), 0);
  EXPECT_EQ(IdList(0), (std::vector<int32_t>{1, 3}));

  // Only zero and NULL drop out: the negative key -2 stays in the list.
  ExecSql(*q, "insert into MSMSPK (PK_ID) values (5), (0), (NULL), (-2)");
  std::vector<int32_t> pk = IdList(1);  // in the order SQLite returns them
  std::sort(pk.begin(), pk.end());
  EXPECT_EQ(pk, (std::vector<int32_t>{-2, 5}));

  // An empty table gives a count of 0 but still registers one buffer, which the caller has to
  // release.
  const size_t before = q->BufferCount();
  int32_t* list = nullptr;
  q->m_errText = u"old";
  EXPECT_EQ(q->getIDList(2, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(q->m_lastBuffer, list);
  EXPECT_EQ(q->BufferCount(), before + 1);
  EXPECT_EQ(q->m_errText, u"");
  q->Release(list);
  EXPECT_EQ(q->BufferCount(), before);
  EXPECT_FALSE(q->m_db->inTransaction());
}

TEST_F(Keys, KeyListFailures) {
  // A recognisable non-null value that is never dereferenced: it shows that failing calls leave
  // the output pointer alone.
  int32_t* const untouched = reinterpret_cast<int32_t*>(0x10);
  int32_t* list = untouched;
  q->m_errText = u"old";
  EXPECT_EQ(q->getIDList(3, &list), -1);
  EXPECT_EQ(q->getIDList(0, nullptr), -4);
  EXPECT_EQ(q->m_errText, u"old");

  ExecSql(*q, "drop table ATOM");
  EXPECT_EQ(q->getIDList(2, &list), -1);
  EXPECT_EQ(q->m_errText, u"error : not exist ATOM table\n");

  ExecSql(*q, "alter table MSMSSP rename column SP_ID to X");
  EXPECT_EQ(q->getIDList(0, &list), -3);
  EXPECT_EQ(q->m_errText, u"1:no such column: SP_ID\n");
  EXPECT_EQ(list, untouched);
  EXPECT_FALSE(q->m_db->inTransaction());

  LibPtr closed = qxtest::NewLib();
  // Selector 9 is invalid too, so -5 shows that the connection is checked first.
  EXPECT_EQ(closed->getIDList(9, &list), -5);
}

TEST_F(Keys, DeleteChecksTheRangeButNotTheRow) {
  q->m_errText = u"old";
  // Key 0 is refused while the table is empty, yet accepted below once the largest key is 3.
  EXPECT_EQ(q->delDataSP(0), -4);  // empty table
  EXPECT_EQ(q->m_errText, u"");    // from the getMax_ID that found it empty
  for (int i = 0; i < 3; ++i) AddSpectrum();
  struct Case {
    // Read as signed, 0xffffffff would be -1 and pass a comparison with the largest key 3.
    uint32_t key;
    int32_t status;
    int64_t rowsLeft;
  } cases[] = {
      {4, -4, 3},            // largest plus one
      {0xffffffffu, -4, 3},  // compared unsigned
      {0, 0, 3},             // in range, no such row
      {2, 0, 2},
      {2, 0, 2},  // already gone
  };
  // The cases share one table and depend on their order: the second delete of key 2 needs the
  // first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(q->delDataSP(c.key), c.status);
    EXPECT_EQ(Count("MSMSSP"), c.rowsLeft);
  }
}

TEST_F(Keys, DeleteEachTable) {
  ExecSql(*q, "insert into ATOM (AtomicNo, AtomicSymbol) values (6, 'C'), (7, 'N'), (8, 'O')");
  ExecSql(*q, "insert into MSMSPK (PK_ID) values (1), (2)");
  EXPECT_EQ(q->delDataAT(7), 0);
  EXPECT_EQ(QuerySql(*q, "select group_concat(AtomicNo) from ATOM").text, "6,8");
  EXPECT_EQ(q->delDataPK(1), 0);
  // Key 2 is still the largest, so 3 is out of range.
  EXPECT_EQ(q->delDataPK(3), -4);
  EXPECT_EQ(IdList(1), (std::vector<int32_t>{2}));
}

TEST_F(Keys, DeleteFailures) {
  ExecSql(*q, "drop table MSMSPK");
  EXPECT_EQ(q->delDataPK(1), -3);
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSPK table\n");

  // A failing largest-key query counts as out of range and keeps its own line.
  ExecSql(*q, "alter table ATOM rename column AtomicNo to Z");
  EXPECT_EQ(q->delDataAT(1), -4);
  EXPECT_EQ(q->m_errText, u"1:no such column: AtomicNo\n");

  // The delete itself fails: a trigger refuses it.
  AddSpectrum();
  // The abort undoes the delete, so the row remains; 19 is SQLite's constraint error and "kept"
  // the trigger's message.
  ExecSql(*q, "create trigger no_delete before delete on MSMSSP begin select raise(abort, 'kept'); end");
  EXPECT_EQ(q->delDataSP(1), -5);
  EXPECT_EQ(q->m_errText, u"19:kept\n");
  EXPECT_EQ(Count("MSMSSP"), 1);

  LibPtr closed = qxtest::NewLib();
  EXPECT_EQ(closed->delDataSP(1), -2);
  EXPECT_EQ(closed->delDataAT(1), -2);
}

// A new key is the largest present plus one: deleting 3 leaves 2, so 3 comes again, while deleting
// 2 leaves 3, so 4 follows.
TEST_F(Keys, AddReusesTheLargestKeyOnlyAfterItIsDeleted) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(AddSpectrum(), i + 1);
  ASSERT_EQ(q->delDataSP(3), 0);
  EXPECT_EQ(AddSpectrum(), 3);
  ASSERT_EQ(q->delDataSP(2), 0);
  EXPECT_EQ(AddSpectrum(), 4);  // keys below the largest are never given out again
  EXPECT_EQ(q->GetMaxSP_ID(), 4);
}

}  // namespace
