#ifndef QUORLIX_KEPT_FILE_H
#define QUORLIX_KEPT_FILE_H

#include <cstddef>
#include <cstdint>

#include "library_search/kept_columns.h"
#include "library_search/kept_spectra.h"
#include "library_search/row_directory.h"
#include "library_store/cquorlix.h"

// What a connection keeps about its library file between operations, so that what does not change is not
// read again: the checks of GetDataSP, the column layout, where each spectrum's row lies (row_directory.h)
// and the values that condition types test (kept_columns.h) and what scoring reads of each spectrum
// (kept_spectra.h). Each part serves only while the file's stamp, or
// its schema version, is the one it was made under; the connection's own writes carry the parts over to the
// new stamp where they can follow the change exactly, and drop them where they cannot.
namespace quorlix::search {

struct KeptFile : CQuorlix::Database::Kept {
  // GetDataSP's checks: whether MSMSSP exists, and its largest key as the reader compares keys with it.
  FileStamp factsStamp;
  bool table = false;
  uint32_t largest = 0;
  // Whether MSMSSP has exactly the library's own columns in their order, for this schema version.
  int64_t layoutSchema = -1;
  bool ownLayout = false;
  // Whether every change the object's own writes make to MSMSSP shows in the change counts, so that they can
  // be followed, for this schema version.
  int64_t shapeSchema = -1;
  bool ownWritesShow = false;
  // Whether the range statement of TheoryMW and its rowid-only form take the same index the same way, for
  // this schema version.
  int64_t indexPlanSchema = -1;
  bool indexPlanSame = false;
  // Whether the statement that selects every spectrum meets the rows in the directory's order, for this
  // schema version.
  int64_t everyPlanSchema = -1;
  bool everyPlanInOrder = false;
  KeptDirectory directory;
  KeptColumns columns;
  KeptSpectra spectra;

  // Whether the connection's page cache has been made large enough to keep a batch's pages.
  bool cacheRaised = false;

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

}  // namespace quorlix::search

#endif
