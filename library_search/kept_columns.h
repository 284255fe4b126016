#ifndef QUORLIX_KEPT_COLUMNS_H
#define QUORLIX_KEPT_COLUMNS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "library_search/conditions.h"
#include "library_search/row_directory.h"

// The values that condition types test, kept for every row of MSMSSP so that a condition can be run again
// from memory while the file is unchanged.
namespace quorlix::search {

// The values one condition type reads of every row of MSMSSP, in the order of a scan of the whole table, as
// they were when the stamp was read.
struct KeptColumn {
  FileStamp stamp;
  KeptForm form = KeptForm::kNone;
  std::vector<int32_t> keys;  // column 0 of each row, as the index search reads it
  // Every key is the integer that a statement restricted to that key finds, so that rows can be looked up by
  // key.
  bool exactKeys = true;
  // The scan came in rowid order with exact keys that strictly ascend: a key has one row, found by binary
  // search, and a row added under a larger key and rowid belongs at the end.
  bool followable = true;
  // kRange: every value with its row, ordered by value, then row.
  std::vector<std::pair<int32_t, uint32_t>> sorted;
  // kEqual: the two halves of each row's value.
  std::vector<int32_t> halves;
  // kNumeric: each row's value, its kind apart from its eight bytes (the integer, or the real's bits).
  std::vector<uint8_t> kinds;
  std::vector<int64_t> payloads;
  // kText: each row's text in UTF-8, NUL-ended, one after the other; where each ends (past its NUL); whether
  // it was NULL (kind 0).
  std::string texts;
  std::vector<uint32_t> textEnds;
  // Row numbers ordered by key, rows of one key in scan order; made when a restricted run first needs them
  // (a followable column needs none).
  std::vector<uint32_t> byKey;
  uint32_t found = 0;

  size_t Rows() const { return keys.size(); }
  void AddNumber(const NumericValue& v);
  NumericValue NumberAt(uint32_t row) const;
  std::pair<const uint32_t*, const uint32_t*> RowsOf(int32_t key);
  // The text of a kText row; null for NULL.
  const char* TextAt(uint32_t row) const;
  // The row of `key` in a followable column; kNoRow when there is none.
  size_t RowOfKey(int32_t key) const;
};

// The kept columns of a connection by condition type. A column serves only under the stamp it was made under;
// an own write carries a followable column over to the new stamp (its one changed row read again), anything
// else drops it.
struct KeptColumns {
  std::map<int16_t, KeptColumn> byType;
  // The stamp of the last run that found no kept values and left the run to the statement, by type (a run
  // restricted to a caller's keys, or a text match): a second such run on the unchanged file keeps them,
  // since the runs are seen to repeat.
  std::map<int16_t, FileStamp> restrictedRuns;

  // The kept column of `type` when its stamp is `now`; null otherwise (a stale one is dropped).
  KeptColumn* Find(int16_t type, const FileStamp& now);
  // Follows an own change made under `change.before`. `spectra`: the change was to MSMSSP.
  void Follow(CQuorlix::Database& db, const CQuorlix::Database::OwnChange& change, bool spectra);
  void Drop();
};

// Runs a condition whose values can be kept, inside the caller's read transaction, with the keys and order of
// the statements: from the values kept while the file is unchanged; over the whole table with a scan that
// keeps the column tests' values; over a caller's keys after keeping the values the second time such a run
// comes. False when the run is left to the statements.
bool RunKeptCondition(CQuorlix::Database& db, const S_SEARCH_COND& cond, const std::vector<uint32_t>& prior,
                      std::vector<uint32_t>& found, const int32_t* cancel);

}  // namespace quorlix::search

#endif
