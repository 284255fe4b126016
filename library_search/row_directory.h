#ifndef QUORLIX_ROW_DIRECTORY_H
#define QUORLIX_ROW_DIRECTORY_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "library_store/cquorlix.h"

// Where each spectrum's row of MSMSSP lies, for files whose keys are exact integers that strictly ascend with
// the rowid, as adds make them: a key's row is then reached by its rowid alone.
namespace quorlix::search {

using FileStamp = CQuorlix::Database::Stamp;
constexpr size_t kNoRow = static_cast<size_t>(-1);

// Every row of MSMSSP by key; a scan in rowid order meets the keys in ascending order.
struct RowDirectory {
  std::vector<int32_t> keys;
  std::vector<int64_t> rowids;
  size_t Find(int32_t key) const {
    // Files whose keys run without gaps from their first key find a key at its own place.
    if (!keys.empty()) {
      const int64_t at = int64_t{key} - keys.front();
      if (at >= 0 && at < static_cast<int64_t>(keys.size()) && keys[static_cast<size_t>(at)] == key)
        return static_cast<size_t>(at);
    }
    return Search(key);
  }
  size_t Search(int32_t key) const;
};

// The directory as the connection keeps it. Valid while `stamp` is the file's; an own insert of the next key
// at the end, an own delete and an own replacement carry it over to the new stamp, anything else drops it.
struct KeptDirectory {
  FileStamp stamp;      // unset: not made under any stamp
  bool usable = false;  // made, and the file's keys allow one
  RowDirectory dir;
  const RowDirectory* Current(const FileStamp& now) const { return stamp == now && usable ? &dir : nullptr; }
  // Follows an own change of MSMSSP made under `stamp`; false when the directory cannot (it is then dropped).
  bool Follow(const CQuorlix::Database::OwnChange& change);
  void Drop();
};

// A row's key as the directory holds it: an integer within the key range, the number that a statement bound
// to that key finds.
bool ExactKey(const kestrane::sqlite3pp::SQLite3Statement& st, int32_t col, int32_t* key);

// Gathers a directory row by row; it stands only when every key is exact and keys and rowids strictly ascend.
class DirectoryBuilder {
 public:
  void Add(int32_t key, bool exact, int64_t rowid);
  void Publish(KeptDirectory& into, const FileStamp& now);

 private:
  bool ok_ = true;
  RowDirectory dir_;
};

// The directory under `now`, made with one pass over the key index when `make` and there is none yet; null
// when the file's keys do not allow one.
const RowDirectory* Directory(CQuorlix::Database& db, const FileStamp& now, bool make);

// Runs an unrestricted range condition that an index serves (TheoryMW) on the index alone: the rows come from
// the index in the statement's order, their keys from the directory, so that no row is read. False when the
// run is left to the statement: no directory made yet, or a plan that would not take the same index the same
// way.
bool RunThroughIndex(CQuorlix::Database& db, const S_SEARCH_COND& cond, const std::vector<uint32_t>& prior,
                     std::vector<uint32_t>& found, const int32_t* cancel);

// Runs the condition that selects every spectrum (none, or type 0) unrestricted, from the directory, when
// the statement would meet the rows in the directory's order. False when the run is left to the statement.
bool RunEverySpectrum(CQuorlix::Database& db, const S_SEARCH_COND* cond, const std::vector<uint32_t>& prior,
                      std::vector<uint32_t>& found, const int32_t* cancel);

}  // namespace quorlix::search

#endif
