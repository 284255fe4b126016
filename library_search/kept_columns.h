#ifndef QUORLIX_KEPT_COLUMNS_H
#define QUORLIX_KEPT_COLUMNS_H

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "library_search/conditions.h"
#include "library_store/cquorlix.h"

namespace quorlix::search {

// What tells a file read before from a changed one: another connection's commits (PRAGMA data_version), this
// connection's own changes and the schema's version.
struct FileStamp {
  int64_t dataVersion = -1;
  int64_t totalChanges = -1;
  int64_t schemaVersion = -1;
  bool operator==(const FileStamp& o) const {
    return dataVersion == o.dataVersion && totalChanges == o.totalChanges && schemaVersion == o.schemaVersion;
  }
};
// Read inside the transaction whose reads it vouches for.
FileStamp ReadFileStamp(CQuorlix::Database& db);

// The values one condition type reads of every row of MSMSSP, in the order of a scan of the whole table, as
// they were when the stamp was read.
struct KeptColumn {
  FileStamp stamp;
  KeptForm form = KeptForm::kNone;
  std::vector<int32_t> keys;  // column 0 of each row, as the index search reads it
  // Every key is the integer that a statement restricted to that key finds, so that rows can be looked up by
  // key.
  bool exactKeys = true;
  // kRange: every value with its row, ordered by value, then row.
  std::vector<std::pair<int32_t, uint32_t>> sorted;
  // kEqual: the two halves of each row's value.
  std::vector<int32_t> halves;
  // kNumeric: each row's value, its kind apart from its eight bytes (the integer, or the real's bits).
  std::vector<uint8_t> kinds;
  std::vector<int64_t> payloads;
  // Row numbers ordered by key, rows of one key in scan order; made when a restricted run first needs them.
  std::vector<uint32_t> byKey;

  size_t Rows() const { return keys.size(); }
  void AddNumber(const NumericValue& v);
  NumericValue NumberAt(uint32_t row) const;
  std::pair<const uint32_t*, const uint32_t*> RowsOf(int32_t key);
};

// The kept columns of one connection, by condition type.
struct KeptColumns : CQuorlix::Database::Kept {
  std::map<int16_t, KeptColumn> columns;
  // The stamp of the last run restricted to a caller's keys that found no kept values, by type: a second such
  // run on the unchanged file keeps them, since the runs are seen to repeat.
  std::map<int16_t, FileStamp> restrictedRuns;
  // The kept column of `type` when its stamp is `now`; null otherwise (a stale one is dropped).
  KeptColumn* Find(int16_t type, const FileStamp& now);
};

// The connection's kept columns, made when there are none yet.
KeptColumns& KeptColumnsOf(CQuorlix::Database& db);

// Runs a condition whose values can be kept, inside the caller's read transaction, with the keys and order of
// the statements: from the values kept while the file is unchanged; over the whole table with a scan that
// keeps the column tests' values; over a caller's keys after keeping the values the second time such a run
// comes. False when the run is left to the statements.
bool RunKeptCondition(CQuorlix::Database& db, const S_SEARCH_COND& cond, const std::vector<uint32_t>& prior,
                      std::vector<uint32_t>& found, const int32_t* cancel);

}  // namespace quorlix::search

#endif
