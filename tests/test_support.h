#ifndef QUORLIX_TEST_SUPPORT_H
#define QUORLIX_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <locale.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"

namespace qxtest {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "quorlix-XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Library object disposed of at the end of the scope.
struct LibDeleter {
  void operator()(CQuorlix* q) const { q->Dispose(); }
};
using LibPtr = std::unique_ptr<CQuorlix, LibDeleter>;
inline LibPtr NewLib() { return LibPtr(new CQuorlix()); }

// A library object with a new plain (empty-key) library file open.
inline LibPtr OpenLib(const std::string& path, const char* key = "") {
  LibPtr q = NewLib();
  EXPECT_EQ(q->OpenDB(path.c_str(), key), 0) << "open " << path;
  return q;
}

// Sets TZ for the scope and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Switches the calling thread's LC_CTYPE to a locale for the scope (the character set of the library's text
// conversions). ok() is false when the locale is not there; GBK is found through LOCPATH (ctest sets it).
class ScopedThreadLocale {
 public:
  explicit ScopedThreadLocale(const char* name) {
    loc_ = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (loc_) old_ = uselocale(loc_);
  }
  ~ScopedThreadLocale() {
    if (!loc_) return;
    uselocale(old_);
    freelocale(loc_);
  }
  ScopedThreadLocale(const ScopedThreadLocale&) = delete;
  ScopedThreadLocale& operator=(const ScopedThreadLocale&) = delete;
  bool ok() const { return loc_ != static_cast<locale_t>(0); }

 private:
  locale_t loc_ = static_cast<locale_t>(0);
  locale_t old_ = static_cast<locale_t>(0);
};

// Runs SQL on the library's own connection, for fixtures and inspection; fails the test on an error.
inline void ExecSql(CQuorlix& q, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(q.m_db->handle(), sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

// The first column of the first row of a query on the library's connection, as SQLite holds it (type NULL
// when there is no row).
struct SqlValue {
  int type = SQLITE_NULL;
  int64_t integer = 0;
  double real = 0;
  std::string text;
  std::vector<uint8_t> blob;
};
inline SqlValue QuerySql(CQuorlix& q, const std::string& sql) {
  SqlValue v;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(q.m_db->handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  if (st && sqlite3_step(st) == SQLITE_ROW) {
    v.type = sqlite3_column_type(st, 0);
    v.integer = sqlite3_column_int64(st, 0);
    v.real = sqlite3_column_double(st, 0);
    if (v.type == SQLITE_BLOB) {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
      v.blob.assign(p, p + sqlite3_column_bytes(st, 0));
    } else if (const unsigned char* t = sqlite3_column_text(st, 0)) {
      v.text = reinterpret_cast<const char*>(t);
    }
  }
  sqlite3_finalize(st);
  return v;
}

// The text of every statement that runs on a connection from now on (sqlite3_trace_v2), until the object
// goes: as prepared, and with its bound values written in (sqlite3_expanded_sql), as it would read had the
// values been part of it. ran() finds either.
class StatementLog {
 public:
  explicit StatementLog(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::Trace, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  const std::vector<std::string>& texts() const { return texts_; }
  bool ran(const std::string& text) const {
    for (const std::string& t : texts_)
      if (t == text) return true;
    for (const std::string& t : expanded_)
      if (t == text) return true;
    return false;
  }

 private:
  static int Trace(unsigned, void* self, void* stmt, void* sql) {
    auto* log = static_cast<StatementLog*>(self);
    log->texts_.emplace_back(static_cast<const char*>(sql));
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    log->expanded_.emplace_back(expanded ? expanded : static_cast<const char*>(sql));
    sqlite3_free(expanded);
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> texts_, expanded_;
};

// A UTC calendar time as a FILETIME (100 ns since 1601-01-01).
inline uint64_t UtcFileTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<uint64_t>(static_cast<int64_t>(timegm(&tm)) + 11644473600LL) * 10000000ULL;
}

}  // namespace qxtest

#endif
