#include "sqlite_access/sqlite3pp.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "test_support.h"

using kestrane::sqlite3pp::SQLite3Database;
using kestrane::sqlite3pp::SQLite3Exception;
using kestrane::sqlite3pp::SQLite3StatementPtr;

namespace {

#define EXPECT_SQLITE_THROW(stmt, code, text)      \
  do {                                             \
    try {                                          \
      stmt;                                        \
      ADD_FAILURE() << "no exception from " #stmt; \
    } catch (const SQLite3Exception& e) {          \
      EXPECT_EQ(e.errorCode(), code);              \
      if (*(text)) {                               \
        EXPECT_STREQ(e.what(), text);              \
      }                                            \
    }                                              \
  } while (0)

class AccessLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<SQLite3Database>(dir.file("a.db"), "");
    db->execQuery(u"CREATE TABLE t (a INTEGER, b TEXT, c BLOB, d REAL)");
  }
  qxtest::TempDir dir;
  std::unique_ptr<SQLite3Database> db;
};

TEST_F(AccessLayer, MisuseTextsAndCodes) {
  SQLite3StatementPtr s = db->prepare(u"SELECT a FROM t");
  EXPECT_FALSE(s->step());
  EXPECT_SQLITE_THROW(s->step(), 1000, "Prepared Statement can't step.");

  SQLite3StatementPtr r = db->prepare(u"SELECT 1, 2");
  ASSERT_TRUE(r->step());
  EXPECT_NO_THROW(r->checkColumnIndex(0));
  EXPECT_NO_THROW(r->checkColumnIndex(1));
  EXPECT_SQLITE_THROW(r->checkColumnIndex(-1), 1000, "Invalid column index.");
  EXPECT_SQLITE_THROW(r->checkColumnIndex(2), 1000, "Invalid column index.");
  EXPECT_SQLITE_THROW(r->columnInt(2), 1000, "Invalid column index.");
}

TEST_F(AccessLayer, ExecScalar) {
  EXPECT_EQ(db->execScalar(u"select max(a) from t"), 0);         // NULL of an empty table
  EXPECT_EQ(db->execScalar(u"select a from t where a = 5"), 0);  // no row
  db->execQuery(u"INSERT INTO t VALUES (7, 'x', NULL, 1.5)");
  EXPECT_EQ(db->execScalar(u"select max(a) from t"), 7);
  // A statement without result column runs, then fails the column check.
  EXPECT_SQLITE_THROW(db->execScalar(u"UPDATE t SET a = 9"), 1000, "Invalid column index.");
  EXPECT_EQ(db->execScalar(u"select a from t"), 9);
}

TEST_F(AccessLayer, TableExistsCountsTablesOnly) {
  db->execQuery(u"CREATE VIEW v AS SELECT a FROM t");
  db->execQuery(u"CREATE INDEX ix ON t(a)");
  EXPECT_TRUE(db->tableExists(u"t"));
  EXPECT_FALSE(db->tableExists(u"T"));
  EXPECT_FALSE(db->tableExists(u"v"));
  EXPECT_FALSE(db->tableExists(u"ix"));
  EXPECT_FALSE(db->tableExists(u"missing"));
}

TEST_F(AccessLayer, OnlyTheFirstStatementOfATextRuns) {
  db->execQuery(u"INSERT INTO t(a) VALUES (1); INSERT INTO t(a) VALUES (2);");
  EXPECT_EQ(db->execScalar(u"select count(*) from t"), 1);
}

TEST_F(AccessLayer, TransactionsAndExecErrors) {
  EXPECT_SQLITE_THROW(db->commit(), SQLITE_ERROR, "cannot commit - no transaction is active");
  EXPECT_FALSE(db->inTransaction());
  db->begin();
  EXPECT_TRUE(db->inTransaction());
  db->execQuery(u"INSERT INTO t(a) VALUES (1)");
  db->rollback();
  EXPECT_EQ(db->execScalar(u"select count(*) from t"), 0);
  EXPECT_SQLITE_THROW(db->prepare(u"SELEC nonsense"), SQLITE_ERROR, "");
}

TEST_F(AccessLayer, BindAndReadEveryKind) {
  SQLite3StatementPtr ins = db->prepare(u"INSERT INTO t VALUES (?, ?, ?, ?)");
  const unsigned char blob[3] = {1, 2, 0};
  ins->bindInt64(1, 5000000000LL);
  ins->bindText(2, u"\u00e9t\u00e9");
  ins->bindBlob(3, blob, 3);
  ins->bindDouble(4, 2.25);
  EXPECT_SQLITE_THROW(ins->bindInt(9, 1), SQLITE_RANGE, "column index out of range");
  EXPECT_FALSE(ins->step());

  SQLite3StatementPtr s = db->prepare(u"SELECT a, b, c, d, NULL FROM t");
  ASSERT_TRUE(s->step());
  EXPECT_EQ(s->columnCount(), 5);
  EXPECT_EQ(s->columnInt64(0), 5000000000LL);
  EXPECT_EQ(std::u16string(s->columnText16(1)), u"\u00e9t\u00e9");
  const void* data = nullptr;
  ASSERT_EQ(s->columnBlob(2, &data), 3);
  EXPECT_EQ(0, memcmp(data, blob, 3));
  EXPECT_DOUBLE_EQ(s->columnDouble(3), 2.25);
  EXPECT_EQ(s->columnText16(4), nullptr);
  EXPECT_EQ(s->columnBlob(4, &data), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(s->columnType(4), SQLITE_NULL);
  EXPECT_EQ(std::u16string(s->columnName16(1)), u"b");
  EXPECT_FALSE(s->step());
}

TEST(AccessLayerKeys, KeyedFileNeedsItsKey) {
  qxtest::TempDir dir;
  std::string path = dir.file("k.db");
  {
    SQLite3Database db(path, "secret");
    db.execQuery(u"CREATE TABLE t (a)");
    db.execQuery(u"INSERT INTO t VALUES (42)");
  }
  {
    SQLite3Database db(path, "secret");
    EXPECT_EQ(db.execScalar(u"select a from t"), 42);
  }
  {
    // A wrong key is found by the first statement, not by the open.
    SQLite3Database db(path, "other");
    EXPECT_SQLITE_THROW(db.tableExists(u"t"), SQLITE_NOTADB, "file is not a database");
  }
  {
    SQLite3Database db(path, "");
    EXPECT_SQLITE_THROW(db.tableExists(u"t"), SQLITE_NOTADB, "file is not a database");
  }
  // The file is no plain database: nothing of it is readable in the clear.
  std::ifstream f(dir.file("k.db"), std::ios::binary);
  std::string head(16, '\0');
  f.read(head.data(), 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
}

TEST(AccessLayerOpen, MissingFolderFailsOnOpen) {
  qxtest::TempDir dir;
  EXPECT_SQLITE_THROW(SQLite3Database(dir.file("no/such/dir/x.db"), ""), SQLITE_CANTOPEN, "");
}

}  // namespace
