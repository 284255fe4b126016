#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "library_store/property_table.h"
#include "library_store/schema.h"
#include "platform/memory.h"

using kestrane::sqlite3pp::SQLite3Exception;
namespace schema = quorlix::schema;

namespace {

// The leading number of a version text in the C runtime's manner: the locale's decimal point, rounded to
// float.
float VersionNumber(std::string text) {
  const char* point = std::localeconv()->decimal_point;
  if (point && point[0] != '\0' && point[0] != '.')
    for (char& c : text)
      if (c == '.') c = point[0];
  return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

void Run(CQuorlix::Database& db, const std::u16string& sql) { db.prepare(sql)->step(); }

// SQLite result codes (the library layer does not include the engine's header).
constexpr int32_t kSqlError = 1, kPerm = 3, kBusy = 5, kNoMem = 7, kReadOnly = 8, kIoErr = 10, kCorrupt = 11,
                  kFull = 13, kCantOpen = 14, kNotADb = 26;

// The file refuses to be written: read-only media, a read-only file, or a folder where no journal can be
// made.
bool CannotWrite(int32_t code) { return code == kPerm || code == kReadOnly || code == kCantOpen; }

// A refused statement (a table that exists, or is missing) is passed over; a failing file, disk or memory is
// not, and neither is a file that cannot take the update of its layout.
bool IsFault(int32_t code) {
  switch (code) {
    case kBusy:
    case kNoMem:
    case kIoErr:
    case kCorrupt:
    case kFull:
    case kNotADb:
      return true;
    default:
      return CannotWrite(code);
  }
}

// A file being made must come out whole: any error but a refused statement means it was not made.
bool SpoilsCreation(int32_t code) { return code != kSqlError; }

// Steps that swallow a database error leave its line "<code>:<message>\n"; this raises that error again when
// stops(code) says it must not be passed over, so that the caller's handler writes the very same line.
template <typename Stops>
void RaiseSwallowed(const std::u16string& line, Stops stops) {
  size_t i = 0;
  int32_t code = 0;
  while (i < line.size() && i < 9 && line[i] >= u'0' && line[i] <= u'9')
    code = code * 10 + (line[i++] - u'0');
  if (i == 0 || i == line.size() || line[i] != u':' || !stops(code)) return;
  size_t end = line.size();
  if (line[end - 1] == u'\n') --end;
  std::string message;
  // The line holds each byte of the message as one character.
  for (size_t k = i + 1; k < end; ++k) message.push_back(static_cast<char>(line[k]));
  throw SQLite3Exception(code, message);
}

bool SameColumnName(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return i == a.size() && !b[i];
}

bool HasColumn(CQuorlix::Database& db, const std::u16string& table, const char16_t* column) {
  // Prepared only: its columns are known without running it.
  auto st = db.prepare(u"SELECT * from " + table + u" ");
  for (int32_t i = 0; i < st->columnCount(); ++i)
    if (SameColumnName(CQuorlix::WideOrEmpty(st->columnName16(i)), column)) return true;
  return false;
}

// Ends the transaction of a library being made when the making fails. A file that this open created is taken
// away again: left behind, it would be taken for a library on the next open and fail there for good. A file
// that was there before (empty) stays, as empty as it was.
class CreationGuard {
 public:
  // The journal's name is made here: the destructor must not allocate, as it may run for a failed allocation.
  CreationGuard(CQuorlix& q, std::string createdFile)
      : q_(q), file_(std::move(createdFile)), journal_(file_.empty() ? std::string() : file_ + "-journal") {}
  CreationGuard(const CreationGuard&) = delete;
  CreationGuard& operator=(const CreationGuard&) = delete;
  ~CreationGuard() {
    if (done_) return;
    q_.EndFailedTransaction(false);
    if (file_.empty()) return;
    q_.m_db.reset();
    std::remove(file_.c_str());
    std::remove(journal_.c_str());
  }
  void Done() { done_ = true; }

 private:
  CQuorlix& q_;
  std::string file_;
  std::string journal_;
  bool done_ = false;
};

// No table, no index, nothing: once SQLite has rolled back what an interrupted creation left (the first read
// does that), such a file is no one's library.
bool HoldsNothing(CQuorlix::Database& db) {
  return db.execScalar(u"SELECT count(*) FROM sqlite_master") == 0;
}

}  // namespace

int32_t CQuorlix::OpenDB(const char* path, const char* key) {
  CallScope call(*this);
  if (!path || !key) return -1;
  if (IsOpenDB()) CloseDB();
  try {
    OpenOrCreateDB(path, key);
  } catch (const std::bad_alloc&) {
    // Also when not even the path could be copied, before the open could write its line.
    SetErrorText(u"CMemoryException \n");
    return -1;
  } catch (...) {
    return -1;
  }
  return 0;
}

void CQuorlix::OpenOrCreateDB(std::string path, std::string key) {
  m_errText.clear();
  try {
    if (path.empty()) path = "Drovik.vtl";
    const bool exists = quorlix::platform::FileExists(path.c_str());
    m_db.reset();
    // Opening the connection makes a missing file already.
    CreationGuard guard(*this, exists ? std::string() : path);
    m_db = std::make_unique<Database>(path, key);
    ClearColumnLists();
    if (!exists || HoldsNothing(*m_db)) {
      CreateLibrary();
      guard.Done();
      NoteColumnListsSchema();
    } else {
      guard.Done();
      try {
        addPropTbl_SpTblColumn(m_db.get());
        ReadTableColumns(schema::kSpTable, m_spColNames, m_spColTypes);
        ReadTableColumns(schema::kPkTable, m_pkColNames, m_pkColTypes);
        ReadTableColumns(schema::kAtTable, m_atColNames, m_atColTypes);
        NoteColumnListsSchema();
      } catch (const SQLite3Exception& e) {
        // An older layout that cannot be brought up to date is not opened at all: without the update its
        // spectra cannot be read, and a half-set connection would only report that later, as missing spectra.
        if (CannotWrite(e.errorCode())) m_db.reset();
        throw;
      }
    }
    // Moved, not copied: once the file is made, nothing may fail the open.
    m_path = std::move(path);
    m_errText.clear();
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
    throw;
  } catch (const std::bad_alloc&) {
    SetErrorText(u"CMemoryException \n");
    throw;
  } catch (...) {
    SetErrorText(u"any excwption \n");
    throw;
  }
}

void CQuorlix::CreateLibrary() {
  auto check = [this] { RaiseSwallowed(m_errText, SpoilsCreation); };
  // Each table, then the indexes on its columns, in the order every library file is made.
  auto make = [&](const char16_t* table, const std::vector<std::u16string>& names,
                  const std::vector<int32_t>& types, std::initializer_list<const char16_t*> indexed) {
    CreateTable(table, names, types);
    check();
    for (const char16_t* column : indexed) {
      CreateIndex(table, column);
      check();
    }
  };
  m_db->begin();
  make(schema::kSpTable, schema::ColumnNames(schema::kSpColumns), schema::ColumnTypes(schema::kSpColumns),
       {u"SP_ID", u"CompName", u"TheoryMW", u"CompForm", u"PrecursorMZ"});
  make(schema::kPkTable, schema::ColumnNames(schema::kPkColumns), schema::ColumnTypes(schema::kPkColumns),
       {u"PK_ID", u"MesuredMass"});
  make(schema::kAtTable, schema::ColumnNames(schema::kAtColumns), schema::ColumnTypes(schema::kAtColumns),
       {u"AtomicNo", u"AtomicSymbol"});
  make(schema::kPropTable, schema::ColumnNames(schema::kPropColumns),
       schema::ColumnTypes(schema::kPropColumns), {});
  // Only an exhausted allocation makes the row fail other than through the database.
  if (InsertPropertyRow('R') == -4) throw std::bad_alloc();
  check();
  m_db->commit();
}

int32_t CQuorlix::addPropTbl_SpTblColumn(Database* db) {
  bool begun = false;
  try {
    if (!db->tableExists(schema::kPropTable)) {
      // PROPERTY, its row and the three columns of the version it states appear together or not at all.
      db->begin();
      begun = true;
      m_errText.clear();
      CreateTable(schema::kPropTable, schema::ColumnNames(schema::kPropColumns),
                  schema::ColumnTypes(schema::kPropColumns));
      RaiseSwallowed(m_errText, IsFault);
      std::u16string insert = u"INSERT INTO PROPERTY VALUES(";
      insert += u"?";
      for (int i = 0; i < 3; ++i) insert += u",?";
      insert += u");";
      auto st = db->prepare(insert);
      st->bindText(1, u"1");
      st->bindText(2, u"");
      st->bindText(3, u"");
      st->bindDouble(4, 1.1);
      st->step();
      st.reset();
      Run(*db, u"ALTER TABLE MSMSSP ADD COLUMN UsedStructForm INTEGER DEFAULT(0)");
      Run(*db, u"ALTER TABLE MSMSSP ADD COLUMN SpAdductMass REAL DEFAULT(0.0)");
      Run(*db, u"ALTER TABLE MSMSSP ADD COLUMN MultiColEnergy TEXT DEFAULT ''");
      db->commit();
    } else if (db->execScalar(u"SELECT count(*) FROM PROPERTY") == 0) {
      InsertPropertyRow('1');
    }
    return 0;
  } catch (const SQLite3Exception& e) {
    SetErrorText({u"exception ", e, u"\n"});
    if (begun) EndFailedTransaction(false);
    throw;
  } catch (...) {
    SetErrorText(u"exception @ addPropTbl_SpTblColumn\n");
    if (begun) EndFailedTransaction(false);
    throw;
  }
}

void CQuorlix::ReadTableColumns(const std::u16string& table, std::vector<std::u16string>& names,
                                std::vector<int32_t>& types) {
  if (!m_db) return;
  try {
    char libType = '\0';
    char* author = nullptr;
    char* comment = nullptr;
    char* version = nullptr;
    int32_t status = GetLibraryProperty(&libType, &author, &comment, &version);
    if (status != 0) RaiseSwallowed(m_errText, IsFault);
    std::string authorText, commentText, versionText;
    if (status == 0) {
      authorText = author;
      commentText = comment;
      versionText = version;
    }
    // The properties were read for this test only: give their buffer back rather than leave it to the host.
    if (author) Release(author);
    if (1.1 > static_cast<double>(VersionNumber(versionText)) && table == schema::kSpTable) {
      // A column added by an update that was cut off before it wrote the version: the update is completed.
      // Without the properties it would blank them, so then the version is left as it is.
      const bool added = HasColumn(*m_db, table, u"MultiColEnergy");
      if (!added) Run(*m_db, u"ALTER TABLE MSMSSP ADD COLUMN MultiColEnergy TEXT DEFAULT ''");
      if ((!added || status == 0) &&
          SetLibraryProperty(libType, authorText.c_str(), commentText.c_str(), "1.1") != 0)
        RaiseSwallowed(m_errText, IsFault);
    }
  } catch (const SQLite3Exception& e) {
    // A missing or unreadable table leaves its lists to the built-in ones; a failing file fails the open.
    if (IsFault(e.errorCode())) throw;
    LoadColumnList(table, names, types, false);
    m_errText.clear();
    return;
  }
  LoadColumnList(table, names, types, true);
  m_errText.clear();
}

void CQuorlix::LoadColumnList(const std::u16string& table, std::vector<std::u16string>& names,
                              std::vector<int32_t>& types, bool read) {
  names.clear();
  types.clear();
  try {
    if (read) {
      auto st = m_db->prepare(u"SELECT * from " + table + u" ");
      st->step();
      for (int32_t i = 0; i < st->columnCount(); ++i) {
        names.push_back(WideOrEmpty(st->columnName16(i)));
        types.push_back(st->columnType(i));
      }
    }
  } catch (const SQLite3Exception& e) {
    if (IsFault(e.errorCode())) throw;
    names.clear();
    types.clear();
  }
  if (types.empty() || types[0] != schema::kInteger) {
    if (table == schema::kSpTable)
      types = schema::BuiltinSpTypes();
    else if (table == schema::kPkTable)
      types = schema::BuiltinPkTypes();
    else if (table == schema::kAtTable)
      types = schema::BuiltinAtTypes();
  }
}

void CQuorlix::CheckColumnPlaces(const std::u16string& table, const std::vector<std::u16string>& names) {
  const schema::Column* own = nullptr;
  size_t count = 0;
  if (table == schema::kSpTable) {
    own = schema::kSpColumns;
    count = std::size(schema::kSpColumns);
  } else if (table == schema::kPkTable) {
    own = schema::kPkColumns;
    count = std::size(schema::kPkColumns);
  } else if (table == schema::kAtTable) {
    own = schema::kAtColumns;
    count = std::size(schema::kAtColumns);
  }
  // Names the library does not know (a renamed column) take the value of their place, as they always have.
  auto narrow = [](const std::u16string& name) { return std::string(name.begin(), name.end()); };
  for (size_t i = 0; i < names.size(); ++i) {
    if (i < count && SameColumnName(names[i], own[i].name)) continue;
    for (size_t k = 0; k < count; ++k) {
      // Matched names are ASCII, like every name of the library's own.
      if (SameColumnName(names[i], own[k].name))
        throw SQLite3Exception(kSqlError, "columns of " + narrow(table) +
                                              " are not in the library's order: " + narrow(names[i]) +
                                              " is column " + std::to_string(i + 1) + ", not " +
                                              std::to_string(k + 1));
    }
  }
}

void CQuorlix::NoteColumnListsSchema() noexcept {
  // Unknown, the lists are read again before the first write: no open fails for want of the version.
  try {
    m_colListsSchema = m_db->schemaVersion();
  } catch (...) {
    m_colListsSchema = -1;
  }
}

void CQuorlix::RefreshColumnLists() {
  const int64_t version = m_db->schemaVersion();
  if (version == m_colListsSchema) return;
  m_colListsSchema = -1;
  LoadColumnList(schema::kSpTable, m_spColNames, m_spColTypes, true);
  LoadColumnList(schema::kPkTable, m_pkColNames, m_pkColTypes, true);
  LoadColumnList(schema::kAtTable, m_atColNames, m_atColTypes, true);
  m_colListsSchema = version;
}

int32_t CQuorlix::InsertPropertyRow(char libType) {
  const char16_t* const otherFailure = u"exception : InsertPropertyRow\n";
  auto insert = [&](Database& db) {
    // Only the library's own type characters and version text reach this statement.
    const char type[2] = {libType, '\0'};
    Run(db, u"INSERT INTO PROPERTY VALUES('" + AnsiToWide(type) + u"','','','" + m_version + u"')");
  };
  if (!m_db || !m_db->inTransaction())
    return quorlix::store::InPropertyTransaction(*this, otherFailure, false, insert);
  // Within a transaction that is not its own (a file being made) the row joins it; its owner ends it.
  try {
    if (!m_db->tableExists(schema::kPropTable)) {
      SetMissingTable(schema::kPropTable);
      return -1;
    }
    insert(*m_db);
    m_errText.clear();
    return 0;
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
    return -3;
  } catch (...) {
    SetErrorText(otherFailure);
    return -4;
  }
}
