#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "library_store/row_statements.h"

using kestrane::sqlite3pp::SQLite3Exception;
using kestrane::sqlite3pp::SQLite3StatementPtr;
using quorlix::store::DecimalText;
using quorlix::store::InsertStatement;

namespace {

// Column names come from the library file, which may declare any name: inside the single quotes of the
// statement texts every embedded quote is doubled, so a name can never end its quotes early.
std::u16string QuotedName(const std::u16string& name) {
  std::u16string q = u"'";
  for (char16_t c : name) {
    q.push_back(c);
    if (c == u'\'') q.push_back(u'\'');
  }
  q.push_back(u'\'');
  return q;
}

// What differs between the two replacements.
struct Target {
  const char16_t* table;
  const char16_t* keyColumn;
  int32_t selector;
  const std::vector<std::u16string>& names;
  // The last drop or UPDATE is quoted between these in a database-error line.
  const char16_t* quoteOpen;
  const char16_t* quoteClose;
  bool lineFeed;
  const char16_t* otherFailure;
};

// Inserts the record as the one row of tmp, then copies it onto the target row, all in one transaction that
// is rolled back on any failure, so the row is either wholly replaced or left as it was.
template <typename Bind>
int32_t ReplaceRow(CQuorlix& q, uint32_t key, const Target& t, Bind bind) {
  bool inTransaction = false;
  std::u16string last;
  try {
    if (!q.m_db->tableExists(t.table)) {
      q.SetMissingTable(t.table);
      return -3;
    }
    const int32_t m = q.getMax_ID(t.selector);
    if (m < 1 || static_cast<uint32_t>(m) < key) return -4;
    const std::u16string keyText = DecimalText(static_cast<int32_t>(key));
    auto run = [&q](const std::u16string& sql) { q.m_db->prepare(sql)->step(); };

    // The scratch table is the file's, not the connection's: one writer at a time may use it, so the whole
    // replacement holds the write lock from before its first look at tmp, and a failure leaves no tmp behind.
    q.m_db->beginImmediate();
    inTransaction = true;
    q.RefreshColumnLists();
    q.CheckColumnPlaces(t.table, t.names);
    const int64_t listsSchema = q.m_colListsSchema;
    quorlix::store::OwnWrite own(*q.m_db);
    // Left behind in the file by another program, or by a replacement that failed before this was so.
    if (q.m_db->tableExists(u"tmp")) {
      last = u"drop table tmp";
      run(last);
    }
    // No declared types: tmp keeps each bound value as it is, and the UPDATE gives it the target column's own
    // affinity, exactly as an add's INSERT does, whatever the values of the table's first row.
    std::u16string create = u"CREATE TABLE tmp ( ";
    for (size_t i = 0; i < t.names.size(); ++i) create += (i > 0 ? u" ," : u"") + QuotedName(t.names[i]);
    run(create + u");");

    SQLite3StatementPtr insert = q.m_db->prepare(InsertStatement(u"tmp", t.names.size()));
    bind(*insert, static_cast<int32_t>(key));
    insert->step();
    int64_t direct = q.m_db->changes();
    // One statement sets every column from the one row of tmp: a row is rewritten once, not once per column.
    std::u16string columns, values;
    for (size_t i = 0; i < t.names.size(); ++i) {
      const std::u16string name = QuotedName(t.names[i]);
      columns += (i ? u"," : u"") + name;
      values += (i ? u",tmp." : u"tmp.") + name;
    }
    last = std::u16string(u"update ") + t.table + u" set (" + columns + u")= (select " + values +
           u" from tmp) where " + t.keyColumn + u"=" + keyText;
    run(last);
    const int64_t updated = q.m_db->changes();
    direct += updated;
    last = u"drop table tmp";
    run(last);
    own.Tell(quorlix::store::OwnWrite::Change::kUpdate, t.table, static_cast<int32_t>(key), 0, direct,
             updated);
    // The scratch table moves the schema version on; the lists still describe the tables.
    const int64_t schemaAfter = q.m_db->schemaVersion();
    try {
      q.m_db->commit();
    } catch (...) {
      own.Failed();
      throw;
    }
    if (q.m_colListsSchema == listsSchema) q.m_colListsSchema = schemaAfter;
    inTransaction = false;
    q.m_errText.clear();
    return 0;
  } catch (const SQLite3Exception& e) {
    q.SetDbError(e, {t.quoteOpen, last}, {t.quoteClose, t.lineFeed ? u"\n" : u""});
    if (inTransaction) q.EndFailedTransaction(false);
    return -5;
  } catch (...) {
    q.SetErrorText(t.otherFailure);
    if (inTransaction) q.EndFailedTransaction(false);
    return -6;
  }
}

}  // namespace

int32_t CQuorlix::repDataSP(uint32_t spId, const S_DATA_SP* rec) {
  CallScope call(*this);
  if (!m_db) return -2;
  if (!rec) return -6;
  const Target t{u"MSMSSP", u"SP_ID", 0, m_spColNames, u" [", u"]", false, u"repDataSP : exception occur\n"};
  return ReplaceRow(*this, spId, t, [this, rec](Statement& st, int32_t key) {
    BindSpectrum(st, *rec, key, /*replacing=*/true);
  });
}

int32_t CQuorlix::repDataPK(uint32_t pkId, const S_DATA_PK* rec) {
  CallScope call(*this);
  if (!m_db) return -2;
  if (!rec) return -6;
  const Target t{u"MSMSPK", u"PK_ID", 1, m_pkColNames, u" '", u"'", true, u"repDataPK : exception occur\n"};
  return ReplaceRow(*this, pkId, t, [this, rec](Statement& st, int32_t key) { BindPeak(st, *rec, key); });
}
