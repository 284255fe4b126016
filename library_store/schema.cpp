/*
 * Builds and runs the CREATE statements for a library file's tables and indexes. Both methods
 * return nothing and hand a database error to SetDbError instead of throwing it. Creating one of
 * the four known tables also extends the column lists kept in the object, from which row inserts
 * and replacements build their statements.
 */
#include "library_store/schema.h"

#include "library_store/cquorlix.h"

using kestrane::sqlite3pp::SQLite3Exception;

void CQuorlix::CreateTable(const std::u16string& table, const std::vector<std::u16string>& names,
                           const std::vector<int32_t>& types) {
  if (!m_db) return;
  std::vector<std::u16string>* nameList = nullptr;
  std::vector<int32_t>* typeList = nullptr;
  // Any other table name leaves both pointers null: the table is created, but no list records its
  // columns.
  if (table == quorlix::schema::kSpTable) {
    nameList = &m_spColNames;
    typeList = &m_spColTypes;
  } else if (table == quorlix::schema::kPkTable) {
    nameList = &m_pkColNames;
    typeList = &m_pkColTypes;
  } else if (table == quorlix::schema::kAtTable) {
    nameList = &m_atColNames;
    typeList = &m_atColTypes;
  } else if (table == quorlix::schema::kPropTable) {
    nameList = &m_propColNames;
    typeList = &m_propColTypes;
  }
  std::u16string sql = u"CREATE TABLE " + table + u" ( ";
  // The shorter list decides: three names with two types give two columns.
  for (size_t i = 0; i < names.size() && i < types.size(); ++i) {
    if (i) sql += u" ,";
    sql += u"'" + names[i] + u"' " + quorlix::schema::DeclaredType(types[i]);
    // The lists grow before the statement runs, so they keep the columns even when it fails.
    if (nameList) {
      nameList->push_back(names[i]);
      typeList->push_back(types[i]);
    }
  }
  sql += u");";
  try {
    m_db->prepare(sql)->step();
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
  }
}

// The index is named after the column alone, so PK_ID gives PK_IDindex. SQLite keeps index names
// unique within a database, so a second table's column of the same name ends in SetDbError.
void CQuorlix::CreateIndex(const std::u16string& table, const std::u16string& column) {
  if (!m_db) return;
  std::u16string sql = u"CREATE INDEX '" + column + u"index' ON " + table + u"('" + column + u"');";
  try {
    m_db->prepare(sql)->step();
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
  }
}
