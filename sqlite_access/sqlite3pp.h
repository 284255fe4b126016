#ifndef QUORLIX_SQLITE3PP_H
#define QUORLIX_SQLITE3PP_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

// Thin wrapper over the SQLite C interface. Every failing SQLite call becomes a thrown SQLite3Exception; the
// wrapper never returns an error code. A connection keeps the statements it prepared and hands them out
// again: a statement that goes back is reset and its bindings cleared, so that none holds a lock between
// uses.
namespace kestrane::sqlite3pp {

// SQLite's result code, or kMisuse for misuse of the wrapper, and a message.
class SQLite3Exception : public std::runtime_error {
 public:
  static constexpr int32_t kMisuse = 1000;
  SQLite3Exception(int32_t code, const std::string& message) : std::runtime_error(message), code(code) {}
  int32_t errorCode() const noexcept { return code; }
  // What a statement reports when a wait for another connection's lock runs out.
  static SQLite3Exception LockTimeout();
  bool isLockTimeout() const noexcept;
  // The file, the disk or memory failed (an I/O error, no memory, a full disk, a file that cannot be opened,
  // read or written as a database): not a statement that the file's schema refuses, a row that SQLite reports
  // damaged, nor another connection's lock.
  bool isFault() const noexcept;

 private:
  int32_t code;
};

class SQLite3Statement;
class SQLite3Database;

// SQLite's own matching of the LIKE operator (without ESCAPE, not case-sensitive for ASCII) and of GLOB, on
// UTF-8 texts.
bool MatchesLike(const char* pattern, const char* text);
bool MatchesGlob(const char* pattern, const char* text);

// Gives the statement back to its connection's cache (or finalizes it) when its owner goes out of scope.
struct SQLite3StatementDeleter {
  void operator()(SQLite3Statement* s) const noexcept;
};
using SQLite3StatementPtr = std::unique_ptr<SQLite3Statement, SQLite3StatementDeleter>;

// One prepared statement, from its preparation or its last reset to its end: stepped to its end at most once.
class SQLite3Statement {
 public:
  SQLite3Statement(const SQLite3Statement&) = delete;
  SQLite3Statement& operator=(const SQLite3Statement&) = delete;

  // True while a row is ready; throws 1000 "Prepared Statement can't step." once the end has been reported.
  bool step();
  // Back to before its first step, with its bindings cleared, for another use.
  void reset() noexcept;
  void checkColumnIndex(int32_t index) const;
  void checkResult(int rc) const;

  void bindInt(int index, int32_t value);
  void bindInt64(int index, int64_t value);
  void bindDouble(int index, double value);
  void bindText(int index, const std::u16string& text);       // SQLite copies the text
  void bindBlob(int index, const void* data, int32_t bytes);  // SQLite copies the bytes

  // Column reads of the current row; each checks the index first.
  int32_t columnInt(int32_t index) const;
  int64_t columnInt64(int32_t index) const;
  double columnDouble(int32_t index) const;
  // Null for NULL; valid until the next step or finalize.
  const char16_t* columnText16(int32_t index) const;
  // The value as UTF-8 text, as SQLite's own functions read it; null for NULL.
  const char* columnText(int32_t index) const;
  // Byte count; *data receives the bytes (null for NULL or an empty blob), valid until the next step.
  int32_t columnBlob(int32_t index, const void** data) const;
  const char16_t* columnName16(int32_t index) const;
  int columnType(int32_t index) const;

  int32_t columnCount() const { return m_columnCount; }
  bool canStep() const { return m_canStep; }
  sqlite3_stmt* handle() const { return m_stmt; }

 private:
  friend class SQLite3Database;
  friend struct SQLite3StatementDeleter;
  SQLite3Statement(sqlite3* db, SQLite3Database* owner) : m_db(db), m_owner(owner) {}
  ~SQLite3Statement();

  sqlite3_stmt* m_stmt = nullptr;
  sqlite3* m_db;
  SQLite3Database* m_owner;
  // It may write: each step lets go of the stamp the connection keeps for its transaction.
  bool m_writes = true;
  bool m_canStep = true;
  int32_t m_columnCount = 0;
  // Kept by the connection's cache; lent out while m_lent.
  bool m_cached = false;
  bool m_lent = false;
  uint64_t m_lastUse = 0;
};

// One open connection. The path is the host's file name, handed to the file system byte for byte whatever the
// locale. An empty key opens a plain SQLite file; any other key is applied with sqlite3_key. A wrong key
// shows as the failure of the first statement. A lock held by another connection is waited for, trying again
// every kBusyPollUs. All the waits from one startCall() to the next share one budget: kBusyTimeoutMs of
// waiting by the clock, which runs from the first of them on while a wait lasts. Once it is spent, the
// statement waiting fails with SQLITE_BUSY, and so does every later one that would have to wait.
class SQLite3Database {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  // Short enough that a writer gets its turn between the transactions of one that commits without pause.
  static constexpr int kBusyPollUs = 100;
  SQLite3Database(const std::string& path, const std::string& key);
  ~SQLite3Database();
  SQLite3Database(const SQLite3Database&) = delete;
  SQLite3Database& operator=(const SQLite3Database&) = delete;

  // Compiles the first statement of the text only, or lends the one compiled from the same text before.
  SQLite3StatementPtr prepare(const std::u16string& sql);
  // Finalizes every kept statement that is not lent out (lent ones are finalized when they come back).
  void clearStatementCache() noexcept;
  // Runs the text through sqlite3_exec; returns sqlite3_changes.
  int32_t exec(const std::string& sql);
  void begin();
  // Takes the write lock at once, so that what the transaction reads stays true until it commits.
  void beginImmediate();
  void commit();
  void rollback();
  // First column of the first row as an int32; 0 when there is no row or the value is NULL.
  int32_t execScalar(const std::u16string& query);
  int64_t execScalar64(const std::u16string& query);
  // A text as SQLite's functions see it once bound: in UTF-8, up to its first NUL.
  std::string utf8Of(const std::u16string& text);
  // The longest LIKE or GLOB pattern the connection takes, in UTF-8 bytes.
  int32_t likePatternLimit() const;
  // The same, with parameter 1 bound to `value`.
  int32_t execScalar(const std::u16string& query, int32_t value);
  // Prepared and stepped once.
  SQLite3StatementPtr execQuery(const std::u16string& sql);
  // Only tables count (not views or indexes); the name compares case-sensitively.
  bool tableExists(const std::u16string& name);

  // What tells the file as read before from a changed one: other connections' commits (PRAGMA data_version),
  // this connection's own changes and the schema's version.
  struct Stamp {
    int64_t dataVersion = -1;
    int64_t totalChanges = -1;
    int64_t schemaVersion = -1;
    bool operator==(const Stamp& o) const {
      return dataVersion == o.dataVersion && totalChanges == o.totalChanges &&
             schemaVersion == o.schemaVersion;
    }
    bool operator!=(const Stamp& o) const { return !(*this == o); }
  };
  // Read inside the transaction whose reads it vouches for; read once per transaction, until a statement
  // that may write runs on the connection.
  Stamp stamp();
  // A version other than the one read before lets go of every kept statement that is not lent out.
  int64_t schemaVersion();

  // True while a transaction is open on the connection that an operation may join: not one that a failure
  // left stranded.
  bool inTransaction() const;
  // A failure could not end its transaction (no memory even for ROLLBACK): the connection frees what memory
  // it can and tries again; if the transaction stays open, the next begin() rolls it back before it begins.
  void strand() noexcept;
  // Rows changed through this connection since it opened (sqlite3_total_changes64).
  int64_t totalChanges() const;
  // Rows changed by the last statement that changed rows (sqlite3_changes64), and the rowid of the last row
  // inserted.
  int64_t changes() const;
  int64_t lastInsertRowid() const;
  // Waits for another connection's lock that ran out of time since the connection opened.
  uint64_t busyTimeouts() const { return m_busyTimeouts; }
  // A new budget for lock waits.
  void startCall() noexcept { m_waited = {}; }
  sqlite3* handle() const { return m_db; }

  // A change that this connection made and committed, told to what is kept about the file so that it can
  // follow the change instead of being made again. `before` is the stamp read under the write lock before the
  // change, `after` the stamp the file has once it is committed.
  struct OwnChange {
    enum Kind { kInsert, kUpdate, kDelete, kOther };
    Kind kind = kOther;
    const char16_t* table = u"";
    int64_t key = 0;    // the key the statement selected, or gave the new row
    int64_t rowid = 0;  // the new row's (kInsert)
    // Rows the operation's own statements changed: more changes between the stamps (a trigger's, say) mean
    // that the change cannot be followed.
    int64_t direct = 0;
    // Of them, the rows of `table` that the statement selected by `key` inserted, updated or deleted.
    int64_t rows = 0;
    Stamp before, after;
  };

  // Whatever the library keeps about the file for this connection; it dies with the connection.
  struct Kept {
    virtual ~Kept() = default;
    // Must leave nothing behind that no longer describes the file.
    virtual void Follow(SQLite3Database& db, const OwnChange& change) noexcept = 0;
  };
  std::unique_ptr<Kept>& kept() { return m_keptData; }

 private:
  [[noreturn]] void fail(int rc) const;
  // BEGIN, BEGIN IMMEDIATE, COMMIT, ROLLBACK: prepared with the connection and held for its life.
  void runTransactionCommand(int which);
  void endStranded();
  sqlite3_stmt* m_transaction[4] = {};
  bool m_stranded = false;
  static int OnBusy(void* self, int attempts);
  sqlite3* m_db = nullptr;
  std::chrono::steady_clock::duration m_waited{};  // spent of the budget since startCall()
  uint64_t m_busyTimeouts = 0;
  // Statements by their text. Texts that carry per-call values would crowd it, so its size is bounded: the
  // least recently used statement that is not lent out makes room.
  static constexpr size_t kKeptStatements = 64;
  std::unordered_map<std::u16string, std::unique_ptr<SQLite3Statement, SQLite3StatementDeleter>> m_kept;
  uint64_t m_uses = 0;
  int64_t m_schemaSeen = -1;
  friend class SQLite3Statement;
  Stamp m_stampKept;
  bool m_stampValid = false;
  std::unique_ptr<Kept> m_keptData;
};

}  // namespace kestrane::sqlite3pp

#endif
