#include "library_search/row_directory.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "library_search/conditions.h"
#include "library_search/kept_file.h"
#include "library_search/search_common.h"

namespace quorlix::search {

using kestrane::sqlite3pp::SQLite3Exception;
using kestrane::sqlite3pp::SQLite3Statement;
using kestrane::sqlite3pp::SQLite3StatementPtr;
using OwnChange = CQuorlix::Database::OwnChange;

size_t RowDirectory::Search(int32_t key) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  return it != keys.end() && *it == key ? static_cast<size_t>(it - keys.begin()) : kNoRow;
}

bool ExactKey(const SQLite3Statement& st, int32_t col, int32_t* key) {
  *key = st.columnInt(col);
  return st.columnType(col) == 1 && st.columnInt64(col) == *key;
}

void DirectoryBuilder::Add(int32_t key, bool exact, int64_t rowid) {
  if (!ok_) return;
  if (!exact || (!dir_.keys.empty() && (key <= dir_.keys.back() || rowid <= dir_.rowids.back()))) {
    ok_ = false;
    dir_ = RowDirectory();
    return;
  }
  dir_.keys.push_back(key);
  dir_.rowids.push_back(rowid);
}

void DirectoryBuilder::Publish(KeptDirectory& into, const FileStamp& now) {
  into.usable = ok_;
  into.dir = ok_ ? std::move(dir_) : RowDirectory();
  into.dir.keys.shrink_to_fit();
  into.dir.rowids.shrink_to_fit();
  into.stamp = now;
}

void KeptDirectory::Drop() {
  stamp = FileStamp();
  usable = false;
  dir = RowDirectory();
}

bool KeptDirectory::Follow(const OwnChange& change) {
  if (!usable) return true;
  const bool inKeyRange = change.key >= INT32_MIN && change.key <= INT32_MAX;
  const int32_t key = static_cast<int32_t>(change.key);
  switch (change.kind) {
    case OwnChange::kInsert:
      if (!inKeyRange || change.rows != 1 ||
          (!dir.keys.empty() && (key <= dir.keys.back() || change.rowid <= dir.rowids.back())))
        return false;
      dir.keys.push_back(key);
      dir.rowids.push_back(change.rowid);
      return true;
    case OwnChange::kDelete: {
      // A statement selected by key changes the key's one row or, where there is none, nothing.
      const size_t row = inKeyRange ? dir.Find(key) : kNoRow;
      if (change.rows != (row == kNoRow ? 0 : 1)) return false;
      if (row != kNoRow) {
        dir.keys.erase(dir.keys.begin() + static_cast<ptrdiff_t>(row));
        dir.rowids.erase(dir.rowids.begin() + static_cast<ptrdiff_t>(row));
      }
      return true;
    }
    case OwnChange::kUpdate:
      return change.rows == (inKeyRange && dir.Find(key) != kNoRow ? 1 : 0);
    default:
      return false;
  }
}

const RowDirectory* Directory(CQuorlix::Database& db, const FileStamp& now, bool make) {
  KeptDirectory& d = KeptFileOf(db).directory;
  if (d.stamp == now) return d.usable ? &d.dir : nullptr;
  if (!make) return nullptr;
  d.Drop();
  if (!HasOwnLayout(db, now)) {
    d.stamp = now;
    return nullptr;
  }
  DirectoryBuilder builder;
  try {
    // The key index answers this in key order without reading the rows.
    SQLite3StatementPtr st = db.prepare(u"SELECT SP_ID,rowid FROM MSMSSP ORDER BY SP_ID,rowid");
    while (st->step()) {
      int32_t key = 0;
      const bool exact = ExactKey(*st, 0, &key);
      builder.Add(key, exact, st->columnInt64(1));
    }
  } catch (const SQLite3Exception& e) {
    // A table without rowids, say: no directory. A failing read is the read's failure.
    if (e.errorCode() != 1) throw;
    d.stamp = now;
    return nullptr;
  }
  builder.Publish(d, now);
  return d.Current(now);
}

namespace {

// The plan's lines, as EXPLAIN QUERY PLAN gives them.
std::u16string PlanOf(CQuorlix::Database& db, const std::u16string& sql) {
  std::u16string plan;
  SQLite3StatementPtr st = db.prepare(u"EXPLAIN QUERY PLAN " + sql);
  while (st->step()) {
    const char16_t* detail = st->columnText16(3);
    plan += detail ? detail : u"";
    plan += u"\n";
  }
  return plan;
}

}  // namespace

bool RunThroughIndex(CQuorlix::Database& db, const S_SEARCH_COND& cond, const std::vector<uint32_t>& prior,
                     std::vector<uint32_t>& found, const int32_t* cancel) {
  if (cond.nType != 5 || prior.size() != 1 || prior[0] != 0) return false;
  ConditionSql q = BuildConditionSql(&cond, 0);
  // A bound that is no finite number stays in the statement, which SQLite refuses.
  if (q.values.size() != 2) return false;
  const FileStamp now = db.stamp();
  // Only a directory already made: for one narrow range its pass over every key would cost more than the rows
  // it spares. A search whose candidates pay for it makes it.
  const RowDirectory* dir = Directory(db, now, false);
  if (!dir) return false;
  const std::u16string select = u"SELECT SP_ID ";
  if (q.sql.compare(0, select.size(), select) != 0) return false;
  const std::u16string byRowid = u"SELECT rowid " + q.sql.substr(select.size());
  KeptFile& f = KeptFileOf(db);
  if (f.indexPlanSchema != now.schemaVersion) {
    std::u16string plan = PlanOf(db, q.sql);
    std::u16string covering = PlanOf(db, byRowid);
    const std::u16string word = u"USING COVERING INDEX ";
    const size_t at = covering.find(word);
    if (at != std::u16string::npos) covering.replace(at, word.size(), u"USING INDEX ");
    f.indexPlanSame = plan == covering && plan.find(u"USING INDEX ") != std::u16string::npos;
    f.indexPlanSchema = now.schemaVersion;
  }
  if (!f.indexPlanSame) return false;
  q.ReadBounds(db);
  SQLite3StatementPtr st = db.prepare(byRowid);
  q.Bind(*st);
  while (st->step()) {
    if (ReadCancel(cancel) != 0) break;
    const int64_t rowid = st->columnInt64(0);
    const auto it = std::lower_bound(dir->rowids.begin(), dir->rowids.end(), rowid);
    // The directory holds every row of the stamp: a row it lacks would be a fault of the file's reading.
    if (it == dir->rowids.end() || *it != rowid)
      throw SQLite3Exception(SQLite3Exception::kMisuse, "Invalid column index.");
    const int32_t key = dir->keys[static_cast<size_t>(it - dir->rowids.begin())];
    if (key != 0) found.push_back(static_cast<uint32_t>(key));
  }
  return true;
}

bool RunEverySpectrum(CQuorlix::Database& db, const S_SEARCH_COND* cond, const std::vector<uint32_t>& prior,
                      std::vector<uint32_t>& found, const int32_t* cancel) {
  if ((cond && cond->nType != 0) || prior.size() != 1 || prior[0] != 0) return false;
  const FileStamp now = db.stamp();
  const RowDirectory* dir = Directory(db, now, false);
  if (!dir) return false;
  KeptFile& f = KeptFileOf(db);
  if (f.everyPlanSchema != now.schemaVersion) {
    // The table in rowid order, or the library's own index of the key alone: both meet the directory's
    // keys in its order. Any other index would give its own order.
    const std::u16string plan = PlanOf(db, BuildConditionSql(cond, 0).sql);
    bool inOrder = plan == u"SCAN MSMSSP\n";
    if (plan == u"SCAN MSMSSP USING COVERING INDEX SP_IDindex\n") {
      SQLite3StatementPtr st =
          db.prepare(u"SELECT sql FROM sqlite_master WHERE type='index' AND name='SP_IDindex'");
      const char16_t* sql = st->step() ? st->columnText16(0) : nullptr;
      inOrder = sql && std::u16string_view(sql) == u"CREATE INDEX 'SP_IDindex' ON MSMSSP('SP_ID')";
    }
    f.everyPlanInOrder = inOrder;
    f.everyPlanSchema = now.schemaVersion;
  }
  if (!f.everyPlanInOrder) return false;
  for (int32_t key : dir->keys) {
    if (ReadCancel(cancel) != 0) break;
    if (key != 0) found.push_back(static_cast<uint32_t>(key));
  }
  return true;
}

}  // namespace quorlix::search
