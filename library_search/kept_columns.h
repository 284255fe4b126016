#ifndef QUORLIX_KEPT_COLUMNS_H
#define QUORLIX_KEPT_COLUMNS_H

#include <cstdint>
#include <map>
#include <vector>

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

// The column-test values of every row of MSMSSP for one condition type, in the order a scan of the whole table
// gives the rows, as they were when the stamp was read.
struct KeptColumn {
  FileStamp stamp;
  std::vector<int32_t> keys;     // column 0 of each row, as the index search reads it
  std::vector<uint32_t> starts;  // the values of row i are values[starts[i] .. starts[i + 1])
  std::vector<int32_t> values;
  // Every key is the integer that a statement restricted to that key finds, so that rows can be looked up by key.
  bool exactKeys = true;
  // Row numbers ordered by key, rows of one key in scan order; made when a restricted run first needs them.
  std::vector<uint32_t> byKey;

  size_t Rows() const { return keys.size(); }
  // Row numbers of `key` in scan order.
  std::pair<const uint32_t*, const uint32_t*> RowsOf(int32_t key);
};

// The kept columns of one connection, by condition type.
struct KeptColumns : CQuorlix::Database::Kept {
  std::map<int16_t, KeptColumn> columns;
  // The kept column of `type` when its stamp is `now`; null otherwise (a stale one is dropped).
  KeptColumn* Find(int16_t type, const FileStamp& now);
};

// The connection's kept columns, made when there are none yet.
KeptColumns& KeptColumnsOf(CQuorlix::Database& db);

}  // namespace quorlix::search

#endif
