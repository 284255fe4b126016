#ifndef QUORLIX_KEPT_FILE_H
#define QUORLIX_KEPT_FILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "library_search/conditions.h"
#include "library_store/cquorlix.h"

// What a connection keeps about its library file between operations, so that what does not change is not
// read again: the checks of GetDataSP, the column layout, where each spectrum's row lies and the values that
// condition types test. Each part serves only while the file's stamp is the one it was made under; the
// connection's own writes carry the parts over to the new stamp where they can follow the change exactly.
namespace quorlix::search {

using FileStamp = CQuorlix::Database::Stamp;
constexpr size_t kNoRow = static_cast<size_t>(-1);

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

// Every row of MSMSSP by key, for a file whose keys are exact integers that strictly ascend with the rowid,
// as adds make them: a key's row is reached by its rowid alone, and a scan in rowid order meets the keys in
// ascending order.
struct RowDirectory {
  std::vector<int32_t> keys;
  std::vector<int64_t> rowids;
  size_t Find(int32_t key) const;
};

struct KeptFile : CQuorlix::Database::Kept {
  // GetDataSP's checks: whether MSMSSP exists, and its largest key as the reader compares keys with it.
  FileStamp factsStamp;
  bool table = false;
  uint32_t largest = 0;
  // Whether MSMSSP has exactly the library's own columns in their order, for this schema version.
  int64_t layoutSchema = -1;
  bool ownLayout = false;
  // The directory when dirUsable; made under dirStamp (unset: not made).
  FileStamp dirStamp;
  bool dirUsable = false;
  RowDirectory dir;
  std::map<int16_t, KeptColumn> columns;
  // Whether the range statement of TheoryMW and its rowid-only form take the same index the same way, for
  // this schema version.
  int64_t indexPlanSchema = -1;
  bool indexPlanSame = false;
  // The stamp of the last run restricted to a caller's keys that found no kept values, by type: a second such
  // run on the unchanged file keeps them, since the runs are seen to repeat.
  std::map<int16_t, FileStamp> restrictedRuns;

  // Whether every change the object's own writes make to MSMSSP shows in the change counts, so that they can
  // be followed, for this schema version.
  int64_t shapeSchema = -1;
  bool ownWritesShow = false;

  // Whether the connection's page cache has been made large enough to keep a batch's pages.
  bool cacheRaised = false;

  // The kept column of `type` when its stamp is `now`; null otherwise (a stale one is dropped).
  KeptColumn* Find(int16_t type, const FileStamp& now);
  void Follow(CQuorlix::Database& db, const CQuorlix::Database::OwnChange& change) noexcept override;
  void Forget() noexcept;
};

// The connection's kept file, made when there is none yet.
KeptFile& KeptFileOf(CQuorlix::Database& db);

// Once the connection keeps a condition's values (so that the scan a first query needs is behind it, and the
// host runs queries that read a few rows each), its page cache grows to kWarmCacheKiB, so that the pages of a
// batch of queries stay for the next batch.
constexpr int kWarmCacheKiB = 16384;
void RaiseCacheOnceWarm(CQuorlix::Database& db) noexcept;

// Inside a read transaction, under the stamp `now`: the table test and the largest key of GetDataSP.
void ReadFacts(CQuorlix::Database& db, const FileStamp& now, bool* table, uint32_t* largest);
// Whether MSMSSP declares exactly the library's own columns in their order, so that a column read by name is
// the one GetDataSP reads by position; derived again whenever the schema has changed.
bool HasOwnLayout(CQuorlix::Database& db, const FileStamp& now);
// The directory under `now`, made with one pass over the key index when `make` and there is none yet; null
// when the file's keys do not allow one.
const RowDirectory* Directory(CQuorlix::Database& db, const FileStamp& now, bool make);

// Runs a condition whose values can be kept, inside the caller's read transaction, with the keys and order of
// the statements: from the values kept while the file is unchanged; over the whole table with a scan that
// keeps the column tests' values; over a caller's keys after keeping the values the second time such a run
// comes. False when the run is left to the statements.
bool RunKeptCondition(CQuorlix::Database& db, const S_SEARCH_COND& cond, const std::vector<uint32_t>& prior,
                      std::vector<uint32_t>& found, const int32_t* cancel);

// Runs an unrestricted range condition that an index serves (TheoryMW) on the index alone: the rows come from
// the index in the statement's order, their keys from the directory, so that no row is read. False when the
// run is left to the statement: no directory made yet, or a plan that would not take the same index the same
// way.
bool RunThroughIndex(CQuorlix::Database& db, const S_SEARCH_COND& cond, const std::vector<uint32_t>& prior,
                     std::vector<uint32_t>& found, const int32_t* cancel);

}  // namespace quorlix::search

#endif
