#include "library_search/kept_file.h"

#include <cctype>
#include <string>
#include <string_view>

#include "library_store/schema.h"

namespace quorlix::search {

using kestrane::sqlite3pp::SQLite3StatementPtr;
using OwnChange = CQuorlix::Database::OwnChange;

void KeptFile::Forget() noexcept {
  factsStamp = FileStamp();
  layoutSchema = -1;
  indexPlanSchema = -1;
  everyPlanSchema = -1;
  shapeSchema = -1;
  directory.Drop();
  columns.Drop();
  spectra.Drop();
}

KeptFile& KeptFileOf(CQuorlix::Database& db) {
  auto& kept = db.kept();
  if (!kept) kept = std::make_unique<KeptFile>();
  return static_cast<KeptFile&>(*kept);
}

void RaiseCacheOnceWarm(CQuorlix::Database& db) noexcept {
  auto* f = static_cast<KeptFile*>(db.kept().get());
  if (!f || f->cacheRaised || f->columns.byType.empty()) return;
  try {
    db.exec("PRAGMA cache_size = -" + std::to_string(kWarmCacheKiB));
    f->cacheRaised = true;
  } catch (...) {
  }
}

void ReadFacts(CQuorlix::Database& db, const FileStamp& now, bool* table, uint32_t* largest) {
  KeptFile& f = KeptFileOf(db);
  if (!(f.factsStamp == now)) {
    f.factsStamp = FileStamp();
    f.table = db.tableExists(u"MSMSSP");
    f.largest = f.table ? static_cast<uint32_t>(db.execScalar(u"select max(SP_ID) from MSMSSP")) : 0;
    f.factsStamp = now;
  }
  *table = f.table;
  *largest = f.largest;
}

bool HasOwnLayout(CQuorlix::Database& db, const FileStamp& now) {
  KeptFile& f = KeptFileOf(db);
  if (f.layoutSchema == now.schemaVersion) return f.ownLayout;
  bool own = false;
  try {
    // A kept statement's column names are those of the schema it was compiled under: a step brings them up
    // to a schema that another program has changed since.
    SQLite3StatementPtr st = db.prepare(u"SELECT * from MSMSSP ");
    st->step();
    const int32_t count = st->columnCount();
    own = count == static_cast<int32_t>(std::size(quorlix::schema::kSpColumns));
    for (int32_t i = 0; own && i < count; ++i) {
      const char16_t* name = st->columnName16(i);
      own = name && std::u16string_view(name) == quorlix::schema::kSpColumns[i].name;
    }
  } catch (...) {
    own = false;
  }
  f.ownLayout = own;
  f.layoutSchema = now.schemaVersion;
  return own;
}

namespace {

// The affinity that a declared column type gives, as SQLite derives it: whether the column turns a number
// written as text into that number, as an integer where it is one.
bool IntegerOrNumericAffinity(std::string type) {
  for (char& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto has = [&type](const char* part) { return type.find(part) != std::string::npos; };
  if (has("INT")) return true;
  if (has("CHAR") || has("CLOB") || has("TEXT") || has("BLOB") || type.empty()) return false;
  return !(has("REAL") || has("FLOA") || has("DOUB"));
}

// Whether every change that the object's own statements make to MSMSSP shows in the change counts: a table
// with rowids, whose key column takes the key the delete writes as text as that integer, and no trigger or
// REPLACE conflict clause, which would change rows beside the statement's (a REPLACE deletes rows that no
// count ever shows).
bool OwnWritesShowExactly(CQuorlix::Database& db) {
  SQLite3StatementPtr st = db.prepare(u"SELECT sql FROM sqlite_master WHERE type='table' AND name='MSMSSP'");
  if (!st->step()) return false;
  const char* text = st->columnText(0);
  std::string sql = text ? text : "";
  st.reset();
  for (char& ch : sql) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (sql.compare(0, 12, "CREATE TABLE") != 0 || sql.find("REPLACE") != std::string::npos ||
      sql.find("WITHOUT") != std::string::npos)
    return false;
  if (db.execScalar(u"SELECT count(*) FROM sqlite_master WHERE type='trigger'") != 0) return false;
  st = db.prepare(u"SELECT type FROM pragma_table_info('MSMSSP') WHERE name='SP_ID'");
  if (!st->step()) return false;
  const char* type = st->columnText(0);
  return IntegerOrNumericAffinity(type ? type : "");
}

}  // namespace

void KeptFile::Follow(CQuorlix::Database& db, const OwnChange& change) noexcept {
  const FileStamp& before = change.before;
  const FileStamp& after = change.after;
  try {
    // Nothing changed (a delete that met no row): all that is kept still describes the file.
    if (after == before) return;
    const bool ofSpectra = std::u16string_view(change.table) == u"MSMSSP";
    // A trigger or a foreign key that changed more rows than the statements did: nothing here can tell which.
    if ((ofSpectra && change.kind == OwnChange::kOther) ||
        after.totalChanges - before.totalChanges != change.direct ||
        after.dataVersion != before.dataVersion) {
      Forget();
      return;
    }
    if (ofSpectra) {
      if (shapeSchema != before.schemaVersion) {
        shapeSchema = -1;
        ownWritesShow = OwnWritesShowExactly(db);
        shapeSchema = before.schemaVersion;
      }
      if (!ownWritesShow) {
        Forget();
        return;
      }
    }
    if (factsStamp == before) {
      factsStamp = FileStamp();
      if (ofSpectra && change.kind != OwnChange::kUpdate)
        largest = static_cast<uint32_t>(db.execScalar(u"select max(SP_ID) from MSMSSP"));
      factsStamp = after;
    }
    // Writes of rows leave the layout of MSMSSP as it was; the scratch table of a replacement is another
    // table.
    if (layoutSchema == before.schemaVersion) layoutSchema = after.schemaVersion;
    if (indexPlanSchema == before.schemaVersion) indexPlanSchema = after.schemaVersion;
    if (everyPlanSchema == before.schemaVersion) everyPlanSchema = after.schemaVersion;
    if (shapeSchema == before.schemaVersion) shapeSchema = after.schemaVersion;
    if (directory.stamp == before) {
      // The changed key's row as it was, for the kept spectra, which go row for row with the directory.
      const bool inKeyRange = change.key >= INT32_MIN && change.key <= INT32_MAX;
      const size_t row = ofSpectra && directory.usable && inKeyRange
                             ? directory.dir.Find(static_cast<int32_t>(change.key))
                             : kNoRow;
      if (!ofSpectra || directory.Follow(change)) {
        directory.stamp = after;
        if (spectra.stamp() == before && (!ofSpectra || spectra.Follow(change.kind, row)))
          spectra.CarryTo(after);
        else
          spectra.Drop();
      } else {
        directory.Drop();
        spectra.Drop();
      }
    } else {
      spectra.Drop();
    }
    columns.Follow(db, change, ofSpectra);
  } catch (...) {
    Forget();
  }
}

}  // namespace quorlix::search
