#include "sqlite_access/sqlite3pp.h"

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1  // declares sqlite3_key
#endif
#include <sqlite3.h>

#include <mutex>
#include <thread>

namespace kestrane::sqlite3pp {

namespace {
std::string ErrorMessage(sqlite3* db) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  return m ? m : "out of memory";
}

// The engine's first initialisation is not safe against itself: objects opened on several threads at once
// would race inside it.
void InitializeEngineOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_initialize(); });
}
}  // namespace

SQLite3Exception SQLite3Exception::LockTimeout() {
  return SQLite3Exception(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY));
}

bool SQLite3Exception::isLockTimeout() const noexcept { return (code & 0xff) == SQLITE_BUSY; }

bool SQLite3Exception::isFault() const noexcept {
  if (code == kMisuse) return false;
  switch (code & 0xff) {
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

void SQLite3StatementDeleter::operator()(SQLite3Statement* s) const noexcept {
  if (s->m_lent) {
    // Back to the cache: nothing of this use may hold a lock or a value into the next one.
    sqlite3_reset(s->m_stmt);
    sqlite3_clear_bindings(s->m_stmt);
    s->m_lent = false;
    if (s->m_cached) return;
  }
  delete s;
}

SQLite3Statement::~SQLite3Statement() {
  if (m_stmt) sqlite3_finalize(m_stmt);
}

bool SQLite3Statement::step() {
  if (!m_canStep) throw SQLite3Exception(SQLite3Exception::kMisuse, "Prepared Statement can't step.");
  if (m_writes) m_owner->m_stampValid = false;
  int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_DONE) {
    m_canStep = false;
  } else if (rc != SQLITE_ROW) {
    throw SQLite3Exception(rc, ErrorMessage(m_db));
  }
  m_columnCount = sqlite3_column_count(m_stmt);
  return m_canStep;
}

void SQLite3Statement::reset() noexcept {
  if (!m_stmt) return;
  sqlite3_reset(m_stmt);
  sqlite3_clear_bindings(m_stmt);
  m_canStep = true;
}

void SQLite3Statement::checkColumnIndex(int32_t index) const {
  if (index < 0 || index >= m_columnCount)
    throw SQLite3Exception(SQLite3Exception::kMisuse, "Invalid column index.");
}

void SQLite3Statement::checkResult(int rc) const {
  if (rc != SQLITE_OK) throw SQLite3Exception(rc, ErrorMessage(m_db));
}

void SQLite3Statement::bindInt(int index, int32_t value) {
  checkResult(sqlite3_bind_int(m_stmt, index, value));
}

void SQLite3Statement::bindInt64(int index, int64_t value) {
  checkResult(sqlite3_bind_int64(m_stmt, index, value));
}

void SQLite3Statement::bindDouble(int index, double value) {
  checkResult(sqlite3_bind_double(m_stmt, index, value));
}

void SQLite3Statement::bindText(int index, const std::u16string& text) {
  checkResult(sqlite3_bind_text16(m_stmt, index, text.c_str(), -1, SQLITE_TRANSIENT));
}

void SQLite3Statement::bindBlob(int index, const void* data, int32_t bytes) {
  checkResult(sqlite3_bind_blob(m_stmt, index, data, bytes, SQLITE_TRANSIENT));
}

int32_t SQLite3Statement::columnInt(int32_t index) const {
  checkColumnIndex(index);
  return sqlite3_column_int(m_stmt, index);
}

int64_t SQLite3Statement::columnInt64(int32_t index) const {
  checkColumnIndex(index);
  return sqlite3_column_int64(m_stmt, index);
}

double SQLite3Statement::columnDouble(int32_t index) const {
  checkColumnIndex(index);
  return sqlite3_column_double(m_stmt, index);
}

const char16_t* SQLite3Statement::columnText16(int32_t index) const {
  checkColumnIndex(index);
  return static_cast<const char16_t*>(sqlite3_column_text16(m_stmt, index));
}

int32_t SQLite3Statement::columnBlob(int32_t index, const void** data) const {
  checkColumnIndex(index);
  // The blob pointer is fetched first so that the byte count describes it (SQLite's documented order).
  const void* p = sqlite3_column_blob(m_stmt, index);
  int32_t n = sqlite3_column_bytes(m_stmt, index);
  *data = n > 0 ? p : nullptr;
  return n > 0 ? n : 0;
}

const char* SQLite3Statement::columnText(int32_t index) const {
  checkColumnIndex(index);
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
  // Null for a value that is there means its conversion ran out of memory.
  if (!text && sqlite3_column_type(m_stmt, index) != SQLITE_NULL)
    throw SQLite3Exception(SQLITE_NOMEM, ErrorMessage(m_db));
  return text;
}

const char16_t* SQLite3Statement::columnName16(int32_t index) const {
  checkColumnIndex(index);
  return static_cast<const char16_t*>(sqlite3_column_name16(m_stmt, index));
}

int SQLite3Statement::columnType(int32_t index) const {
  checkColumnIndex(index);
  return sqlite3_column_type(m_stmt, index);
}

SQLite3Database::SQLite3Database(const std::string& path, const std::string& key) {
  InitializeEngineOnce();
  auto check = [this](int rc) {
    if (rc == SQLITE_OK) return;
    // Closed however the message is had: a failed copy of it must not leave the connection open.
    struct Close {
      sqlite3*& db;
      sqlite3_stmt* (&transaction)[4];
      ~Close() {
        for (sqlite3_stmt*& s : transaction) {
          sqlite3_finalize(s);
          s = nullptr;
        }
        sqlite3_close(db);
        db = nullptr;
      }
    } close{m_db, m_transaction};
    throw SQLite3Exception(rc, ErrorMessage(m_db));
  };
  // No conversion: a file name on Linux is a string of bytes, and any re-encoding could name another file.
  // Calls on one library object never overlap and a connection belongs to one object: SQLite's own locking of
  // every call would only cost time.
  check(sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr));
  // The engine refuses a key of length 0; the empty key means a plain file.
  if (!key.empty()) check(sqlite3_key(m_db, key.data(), static_cast<int>(key.size())));
  // Library files keep their texts in UTF-16; the pragma only chooses the encoding of a file not yet written
  // and reads nothing from it.
  check(sqlite3_exec(m_db, "PRAGMA encoding = 'UTF-16le'", nullptr, nullptr, nullptr));
  sqlite3_busy_handler(m_db, &SQLite3Database::OnBusy, this);
  // Compiled while memory is there: a failure that exhausted it must still be able to end its transaction.
  const char* const commands[] = {"BEGIN;", "BEGIN IMMEDIATE;", "COMMIT;", "ROLLBACK;"};
  for (int i = 0; i < 4; ++i)
    check(sqlite3_prepare_v3(m_db, commands[i], -1, SQLITE_PREPARE_PERSISTENT, &m_transaction[i], nullptr));
}

// SQLite's own handler sleeps in steps that grow to 100 ms, and keeps counting calls rather than time: beside
// a writer that commits without pause it never finds the lock free. This one polls often and keeps to the
// budget by the clock. SQLite counts afresh for every lock request, and a large write asks at every cache
// spill and again at COMMIT: the budget is the call's, and only the time spent waiting uses it up, so that a
// long search that waits now and then keeps its file.
int SQLite3Database::OnBusy(void* self, int) {
  auto* db = static_cast<SQLite3Database*>(self);
  if (db->m_waited >= std::chrono::milliseconds(kBusyTimeoutMs)) {
    ++db->m_busyTimeouts;
    return 0;
  }
  const auto before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::microseconds(kBusyPollUs));
  db->m_waited += std::chrono::steady_clock::now() - before;
  return 1;
}

SQLite3Database::~SQLite3Database() {
  m_keptData.reset();
  clearStatementCache();
  for (sqlite3_stmt*& s : m_transaction) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  sqlite3_close(m_db);
  m_db = nullptr;
}

void SQLite3Database::clearStatementCache() noexcept {
  for (auto& entry : m_kept) {
    SQLite3Statement* s = entry.second.release();
    // A statement still lent out is finalized by its owner.
    s->m_cached = false;
    if (!s->m_lent) delete s;
  }
  m_kept.clear();
}

void SQLite3Database::fail(int rc) const { throw SQLite3Exception(rc, ErrorMessage(m_db)); }

SQLite3StatementPtr SQLite3Database::prepare(const std::u16string& sql) {
  ++m_uses;
  auto found = m_kept.find(sql);
  if (found != m_kept.end() && !found->second->m_lent) {
    SQLite3Statement* s = found->second.get();
    s->m_lent = true;
    s->m_canStep = true;
    s->m_lastUse = m_uses;
    s->m_columnCount = sqlite3_column_count(s->m_stmt);
    return SQLite3StatementPtr(s);
  }
  SQLite3StatementPtr s(new SQLite3Statement(m_db, this));
  const bool keep = found == m_kept.end();
  int rc =
      sqlite3_prepare16_v3(m_db, sql.c_str(), -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &s->m_stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  if (!s->m_stmt) {
    // Empty text or a comment only: nothing to run, and nothing to step.
    s->m_canStep = false;
    return s;
  }
  s->m_columnCount = sqlite3_column_count(s->m_stmt);
  s->m_writes = !sqlite3_stmt_readonly(s->m_stmt);
  if (keep) {
    if (m_kept.size() >= kKeptStatements) {
      auto oldest = m_kept.end();
      for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
        if (!it->second->m_lent &&
            (oldest == m_kept.end() || it->second->m_lastUse < oldest->second->m_lastUse))
          oldest = it;
      if (oldest == m_kept.end()) return s;
      m_kept.erase(oldest);
    }
    try {
      s->m_cached = true;
      s->m_lent = true;
      s->m_lastUse = m_uses;
      m_kept.emplace(sql, SQLite3StatementPtr(s.get()));
    } catch (...) {
      // No room to keep it: it is used once, as an uncached statement.
      s->m_cached = false;
      s->m_lent = false;
    }
  }
  return s;
}

int32_t SQLite3Database::exec(const std::string& sql) {
  m_stampValid = false;
  char* err = nullptr;
  int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : ErrorMessage(m_db);
    sqlite3_free(err);
    throw SQLite3Exception(rc, msg);
  }
  return sqlite3_changes(m_db);
}

void SQLite3Database::runTransactionCommand(int which) {
  m_stampValid = false;
  sqlite3_stmt* s = m_transaction[which];
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(rc);
}

void SQLite3Database::begin() {
  endStranded();
  runTransactionCommand(0);
}

void SQLite3Database::beginImmediate() {
  endStranded();
  runTransactionCommand(1);
}

void SQLite3Database::endStranded() {
  if (!m_stranded) return;
  if (!sqlite3_get_autocommit(m_db)) runTransactionCommand(3);
  m_stranded = false;
}
void SQLite3Database::commit() { runTransactionCommand(2); }
void SQLite3Database::rollback() { runTransactionCommand(3); }

namespace {
int32_t FirstValue(SQLite3Statement& s) {
  if (!s.handle()) throw SQLite3Exception(SQLite3Exception::kMisuse, "Invalid column index.");
  bool row = s.step();
  s.checkColumnIndex(0);
  return row ? sqlite3_column_int(s.handle(), 0) : 0;
}
}  // namespace

int32_t SQLite3Database::execScalar(const std::u16string& query) { return FirstValue(*prepare(query)); }

int64_t SQLite3Database::execScalar64(const std::u16string& query) {
  SQLite3StatementPtr s = prepare(query);
  if (!s->handle()) throw SQLite3Exception(SQLite3Exception::kMisuse, "Invalid column index.");
  bool row = s->step();
  s->checkColumnIndex(0);
  return row ? sqlite3_column_int64(s->handle(), 0) : 0;
}

int32_t SQLite3Database::execScalar(const std::u16string& query, int32_t value) {
  SQLite3StatementPtr s = prepare(query);
  if (s->handle()) s->bindInt(1, value);
  return FirstValue(*s);
}

SQLite3StatementPtr SQLite3Database::execQuery(const std::u16string& sql) {
  SQLite3StatementPtr s = prepare(sql);
  if (s->m_canStep) s->step();
  return s;
}

bool SQLite3Database::tableExists(const std::u16string& name) {
  SQLite3StatementPtr s = prepare(u"SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;");
  s->bindText(1, name);
  s->step();
  s->checkColumnIndex(0);
  return sqlite3_column_int(s->m_stmt, 0) >= 1;
}

bool MatchesLike(const char* pattern, const char* text) { return sqlite3_strlike(pattern, text, 0) == 0; }

bool MatchesGlob(const char* pattern, const char* text) { return sqlite3_strglob(pattern, text) == 0; }

std::string SQLite3Database::utf8Of(const std::u16string& text) {
  SQLite3StatementPtr s = prepare(u"SELECT ?");
  s->bindText(1, text);
  s->step();
  const char* t = s->columnText(0);
  return t ? t : "";
}

int32_t SQLite3Database::likePatternLimit() const {
  return sqlite3_limit(m_db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
}

SQLite3Database::Stamp SQLite3Database::stamp() {
  // Within one transaction only this connection can change the file, and its changes either move the change
  // count or ran a statement that may write.
  const bool inside = !sqlite3_get_autocommit(m_db);
  if (inside && m_stampValid && m_stampKept.totalChanges == totalChanges()) return m_stampKept;
  Stamp s;
  s.dataVersion = execScalar64(u"PRAGMA data_version");
  s.schemaVersion = schemaVersion();
  s.totalChanges = totalChanges();
  m_stampKept = s;
  m_stampValid = inside;
  return s;
}

int64_t SQLite3Database::schemaVersion() {
  const int64_t version = execScalar64(u"PRAGMA schema_version");
  // SQLite compiles a kept statement again after a schema change only when it runs, and an EXPLAIN not even
  // then: the kept ones are let go, so that a statement prepared under this version fails (or plans) at its
  // prepare as it would on a new connection.
  if (version != m_schemaSeen) {
    clearStatementCache();
    m_schemaSeen = version;
  }
  return version;
}

bool SQLite3Database::inTransaction() const { return m_db && !sqlite3_get_autocommit(m_db) && !m_stranded; }

void SQLite3Database::strand() noexcept {
  m_stampValid = false;
  if (!m_db || sqlite3_get_autocommit(m_db)) return;
  sqlite3_db_release_memory(m_db);
  sqlite3_step(m_transaction[3]);
  sqlite3_reset(m_transaction[3]);
  m_stranded = !sqlite3_get_autocommit(m_db);
}

int64_t SQLite3Database::changes() const { return m_db ? sqlite3_changes64(m_db) : 0; }

int64_t SQLite3Database::lastInsertRowid() const { return m_db ? sqlite3_last_insert_rowid(m_db) : 0; }

int64_t SQLite3Database::totalChanges() const { return m_db ? sqlite3_total_changes64(m_db) : 0; }

}  // namespace kestrane::sqlite3pp
