#ifndef QUORLIX_ROW_STATEMENTS_H
#define QUORLIX_ROW_STATEMENTS_H

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"

namespace quorlix::store {

// A transaction for one operation's reads. Begin() runs BEGIN unless the connection is inside a transaction
// already (a search that reads many rows holds one, which the read then joins); End() commits what Begin()
// began.
class ReadTransaction {
 public:
  explicit ReadTransaction(CQuorlix::Database& db) : db_(db) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  void Begin() {
    if (db_.inTransaction()) return;
    db_.begin();
    own_ = true;
  }
  void End() {
    if (!own_) return;
    db_.commit();
    own_ = false;
  }
  // After a failure: COMMIT (commitFirst) or ROLLBACK of what Begin() began, never throwing.
  void EndAfterFailure(CQuorlix& q, bool commitFirst) noexcept {
    if (!own_) return;
    own_ = false;
    q.EndFailedTransaction(commitFirst);
  }
  bool began() const { return own_; }

 private:
  CQuorlix::Database& db_;
  bool own_ = false;
};

// Tells what the connection keeps about its file of one write that the object makes, so that the kept values
// follow the change instead of being made again. Made under the write lock, before the change; Tell() runs
// inside the transaction, before COMMIT; a COMMIT that then fails drops everything kept (Failed()).
class OwnWrite {
 public:
  using Change = CQuorlix::Database::OwnChange;
  explicit OwnWrite(CQuorlix::Database& db) : db_(db) {
    if (db_.kept()) before_ = db_.stamp();
  }
  void Tell(Change::Kind kind, const char16_t* table, int64_t key, int64_t rowid, int64_t direct,
            int64_t rows) {
    if (!db_.kept()) return;
    Change c;
    c.kind = kind;
    c.table = table;
    c.key = key;
    c.rowid = rowid;
    c.direct = direct;
    c.rows = rows;
    c.before = before_;
    // Own commits leave data_version as it is; the schema cannot change once the write lock is held.
    c.after.dataVersion = before_.dataVersion;
    c.after.totalChanges = db_.totalChanges();
    c.after.schemaVersion = db_.schemaVersion();
    told_ = true;
    db_.kept()->Follow(db_, c);
  }
  void Failed() noexcept {
    if (told_) db_.kept().reset();
  }

 private:
  CQuorlix::Database& db_;
  CQuorlix::Database::Stamp before_;
  bool told_ = false;
};

// A number as the "%d" form of a statement text or a last-error line.
inline std::u16string DecimalText(int64_t value) {
  std::u16string t;
  for (char c : std::to_string(value)) t.push_back(static_cast<char16_t>(c));
  return t;
}

// "INSERT INTO <table> VALUES(?,?,...);" with one placeholder per column; no placeholder for none.
inline std::u16string InsertStatement(const std::u16string& table, size_t columns) {
  std::u16string sql = u"INSERT INTO " + table + u" VALUES(";
  for (size_t i = 0; i < columns; ++i) sql += i == 0 ? u"?" : u",?";
  return sql + u");";
}

// Inserts one row under the table's largest key plus one, in a transaction of its own, and returns that key:
// the statuses of the add operations (-1 table missing, -2 largest key unreadable, -3 database error, -4 any
// other failure, after which otherFailure is the last-error line). bind(statement, key) binds the row's
// values; `columns` is the table's column list, which gives the statement one placeholder per column.
template <typename Bind>
int32_t AddRow(CQuorlix& q, const char16_t* table, int32_t selector,
               const std::vector<std::u16string>& columns, const char16_t* otherFailure, Bind bind) {
  bool inTransaction = false;
  // Once the row is inserted only COMMIT can fail; the handler then rolls back, or its COMMIT would store a
  // row that the status disowns.
  bool inserted = false;
  try {
    if (!q.m_db->tableExists(table)) {
      q.SetMissingTable(table);
      return -1;
    }
    // The write lock comes before the largest key is read: no other writer can then take the same key before
    // this row is in.
    q.m_db->beginImmediate();
    inTransaction = true;
    OwnWrite own(*q.m_db);
    int32_t m = q.getMax_ID(selector);
    if (m == -1) m = 0;
    if (m < 0) {
      q.EndFailedTransaction(true);
      return -2;
    }
    // The largest storable key leaves no next key.
    if (m == std::numeric_limits<int32_t>::max()) throw std::overflow_error("key");

    q.RefreshColumnLists();
    q.CheckColumnPlaces(table, columns);
    kestrane::sqlite3pp::SQLite3StatementPtr st = q.m_db->prepare(InsertStatement(table, columns.size()));
    bind(*st, m + 1);
    st->step();
    inserted = true;
    own.Tell(OwnWrite::Change::kInsert, table, m + 1, q.m_db->lastInsertRowid(), q.m_db->changes(),
             q.m_db->changes());
    try {
      q.m_db->commit();
    } catch (...) {
      own.Failed();
      throw;
    }
    inTransaction = false;
    q.m_errText.clear();
    return m + 1;
  } catch (const kestrane::sqlite3pp::SQLite3Exception& e) {
    q.SetDbError(e);
    if (inTransaction) q.EndFailedTransaction(!inserted);
    return -3;
  } catch (...) {
    q.SetErrorText(otherFailure);
    if (inTransaction) q.EndFailedTransaction(!inserted);
    return -4;
  }
}

// A reader's work after its argument checks, all in one read transaction: the missing-table line and -1,
// otherwise read(stage), which returns the status and keeps the stage current. A failure ends the transaction
// with COMMIT and gives -1 with its line (the stage follows a database error's line when stageInDbError); an
// exhausted allocation leaves as the memory exception.
template <typename Read>
int32_t ReadRow(CQuorlix& q, const char16_t* table, bool stageInDbError, Read read) {
  ReadTransaction transaction(*q.m_db);
  int stage = 0;
  try {
    transaction.Begin();
    if (!q.m_db->tableExists(table)) {
      q.SetMissingTable(table);
      transaction.End();
      return -1;
    }
    const int32_t status = read(stage);
    transaction.End();
    if (status == 0) q.m_errText.clear();
    return status;
  } catch (const kestrane::sqlite3pp::SQLite3Exception& e) {
    if (stageInDbError)
      q.SetDbError(e, {}, {u" ", stage, u"\n"});
    else
      q.SetDbError(e);
  } catch (const std::bad_alloc&) {
    q.SetErrorText(u"CMemoryException \n");
    transaction.EndAfterFailure(q, true);
    throw;
  } catch (...) {
    q.SetErrorText({u"exception : rec=", stage, u"\n"});
  }
  transaction.EndAfterFailure(q, true);
  return -1;
}

}  // namespace quorlix::store

#endif
