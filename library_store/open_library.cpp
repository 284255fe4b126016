#include <clocale>
#include <cstdlib>
#include <string>

#include "library_store/cquorlix.h"
#include "library_store/property_table.h"
#include "library_store/schema.h"
#include "platform/memory.h"

using kestrane::sqlite3pp::SQLite3Exception;
namespace schema = quorlix::schema;

namespace {

// The file name SQLite opens for a UTF-16 path (it hands the file system UTF-8); the existence test must look at
// the same file, or an existing library in a non-UTF-8 locale would be taken for a missing one.
std::string FileSystemName(const std::u16string& path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char32_t c = path[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < path.size() && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The leading number of a version text in the C runtime's manner: the locale's decimal point, rounded to float.
float VersionNumber(std::string text) {
  const char* point = std::localeconv()->decimal_point;
  if (point && point[0] != '\0' && point[0] != '.')
    for (char& c : text)
      if (c == '.') c = point[0];
  return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

void Run(CQuorlix::Database& db, const std::u16string& sql) { db.prepare(sql)->step(); }

}  // namespace

int32_t CQuorlix::OpenDB(const char* path, const char* key) {
  if (!path || !key) return -1;
  if (IsOpenDB()) CloseDB();
  try {
    OpenOrCreateDB(path, key);
  } catch (...) {
    return -1;
  }
  return 0;
}

void CQuorlix::OpenOrCreateDB(std::string path, std::string key) {
  m_errText.clear();
  try {
    if (path.empty()) path = "Drovik.vtl";
    std::u16string widePath = AnsiToWide(path.c_str());
    bool exists = quorlix::platform::FileExists(FileSystemName(widePath).c_str());
    m_db.reset();
    m_db = std::make_unique<Database>(widePath, key);
    ClearColumnLists();
    if (!exists) {
      CreateTable(schema::kSpTable, schema::ColumnNames(schema::kSpColumns), schema::ColumnTypes(schema::kSpColumns));
      for (const char16_t* column : {u"SP_ID", u"CompName", u"TheoryMW", u"CompForm", u"PrecursorMZ"})
        CreateIndex(schema::kSpTable, column);
      CreateTable(schema::kPkTable, schema::ColumnNames(schema::kPkColumns), schema::ColumnTypes(schema::kPkColumns));
      CreateIndex(schema::kPkTable, u"PK_ID");
      CreateIndex(schema::kPkTable, u"MesuredMass");
      CreateTable(schema::kAtTable, schema::ColumnNames(schema::kAtColumns), schema::ColumnTypes(schema::kAtColumns));
      CreateIndex(schema::kAtTable, u"AtomicNo");
      CreateIndex(schema::kAtTable, u"AtomicSymbol");
      CreateTable(schema::kPropTable, schema::ColumnNames(schema::kPropColumns),
                  schema::ColumnTypes(schema::kPropColumns));
      InsertPropertyRow('R');
    } else {
      addPropTbl_SpTblColumn(m_db.get());
      ReadTableColumns(schema::kSpTable, m_spColNames, m_spColTypes);
      ReadTableColumns(schema::kPkTable, m_pkColNames, m_pkColTypes);
      ReadTableColumns(schema::kAtTable, m_atColNames, m_atColTypes);
    }
    m_path = path;
    m_errText.clear();
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
    throw;
  } catch (const std::bad_alloc&) {
    m_errText = u"CMemoryException \n";
    throw;
  } catch (...) {
    m_errText = u"any excwption \n";
    throw;
  }
}

int32_t CQuorlix::addPropTbl_SpTblColumn(Database* db) {
  bool begun = false;
  try {
    if (!db->tableExists(schema::kPropTable)) {
      // PROPERTY, its row and the three columns of the version it states appear together or not at all.
      db->begin();
      begun = true;
      CreateTable(schema::kPropTable, schema::ColumnNames(schema::kPropColumns),
                  schema::ColumnTypes(schema::kPropColumns));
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
    SetDbError(e);
    m_errText.insert(0, u"exception ");
    if (begun) EndFailedTransaction(false);
    throw;
  } catch (...) {
    m_errText = u"exception @ addPropTbl_SpTblColumn\n";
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
    std::string authorText, commentText, versionText;
    if (status == 0) {
      authorText = author;
      commentText = comment;
      versionText = version;
    }
    // The properties were read for this test only: give their buffer back rather than leave it to the host.
    if (author) Release(author);
    if (1.1 > static_cast<double>(VersionNumber(versionText)) && table == schema::kSpTable) {
      Run(*m_db, u"ALTER TABLE MSMSSP ADD COLUMN MultiColEnergy TEXT DEFAULT ''");
      SetLibraryProperty(libType, authorText.c_str(), commentText.c_str(), "1.1");
    }
    auto st = m_db->prepare(u"SELECT * from " + table + u" ");
    st->step();
    for (int32_t i = 0; i < st->columnCount(); ++i) {
      names.push_back(WideOrEmpty(st->columnName16(i)));
      types.push_back(st->columnType(i));
    }
  } catch (const SQLite3Exception&) {
  }
  if (types.empty() || types[0] != schema::kInteger) {
    if (table == schema::kSpTable) types = schema::BuiltinSpTypes();
    else if (table == schema::kPkTable) types = schema::BuiltinPkTypes();
    else if (table == schema::kAtTable) types = schema::BuiltinAtTypes();
  }
  m_errText.clear();
}

int32_t CQuorlix::InsertPropertyRow(char libType) {
  return quorlix::store::InPropertyTransaction(*this, u"exception : InsertPropertyRow\n", false, [&](Database& db) {
    // Only the library's own type characters and version text reach this statement.
    const char type[2] = {libType, '\0'};
    Run(db, u"INSERT INTO PROPERTY VALUES('" + AnsiToWide(type) + u"','','','" + m_version + u"')");
  });
}
