/*
 * Provides two baselines to compare the library's search with: one steps through rows with a plain
 * SQLite statement, the other scans arrays held in memory. Both pass their candidates through
 * Offer to the same kind of score and hit list, so they differ in how the spectra are reached.
 * SqliteFloor keeps its statements and decode buffers between searches, which ties an object to
 * one search at a time. MemoryBound reads the file once in its constructor, and its searches write
 * only to the caller's hits and scratch.
 */
#include "bench/floors.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "bench/bench_support.h"
#include "library_store/spectrum_forms.h"

namespace qxbench {

namespace forms = quorlix::forms;

namespace {

[[noreturn]] void Fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) Fail(db, sql);
  return st;
}

sqlite3* OpenReadOnly(const std::string& path) {
  sqlite3* db = nullptr;
  // SQLite normally hands back a connection even when opening fails, which is where Fail gets its
  // message from.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Fail(db, path.c_str());
  return db;
}

// A stored peak list as the reader unpacks it, reduced to what the score reads: m/z and size.
void DecodePeaks(const void* blob, int bytes, std::vector<double>& mz, std::vector<double>& size) {
  const size_t count = forms::PeakCount(static_cast<size_t>(bytes) / 8);
  const auto* v = static_cast<const uint8_t*>(blob);
  mz.resize(count);
  size.resize(count);
  for (size_t k = 0; k < count; ++k) {
    // The blob holds 8-byte values: one in front, then four per peak. Peak 0 therefore starts at
    // byte 8 and peak 2 at byte 72.
    const uint8_t* peak = v + 8 * (1 + 4 * k);
    mz[k] = forms::GetDoubleLE(peak);
    const double intensity = forms::TruncToInt32(forms::GetDoubleLE(peak + 8));
    const double rel = forms::GetDoubleLE(peak + 16);
    size[k] = intensity > rel ? intensity : rel;
  }
}

void Offer(const lean::Score& score, const lean::Score::Query& query, const lean::Spectrum& c, uint32_t key,
           uint64_t rank, lean::TopHits& hits, lean::Scratch& scratch) {
  // A negative total means that the candidate is no hit, so it never reaches the list; a total of
  // 0 does.
  const double total = score.HitTotal(score.Of(query, c, scratch));
  if (total >= 0.0) hits.Offer(key, total, rank);
}

// Indexed by the numeric value of Rows, so the order here must follow that of the enumeration.
const char* const kFloorStatements[3] = {
    "SELECT SP_ID, SpecPeak, PrecursorMZ FROM MSMSSP",
    "SELECT SP_ID, SpecPeak, PrecursorMZ FROM MSMSSP WHERE PrecursorMZ BETWEEN ?1 AND ?2",
    "SELECT SP_ID, SpecPeak, PrecursorMZ FROM MSMSSP WHERE TheoryMW BETWEEN ?1 AND ?2",
};

}  // namespace

// SQLite reports a positive number as pages and a negative one as KiB. SetCacheSetting takes the
// same form, so the value can be carried over without conversion.
int64_t CacheSetting(sqlite3* db) {
  sqlite3_stmt* st = Prepare(db, "PRAGMA cache_size");
  const int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  return v;
}

void SetCacheSetting(sqlite3* db, int64_t setting) {
  const std::string sql = "PRAGMA cache_size = " + std::to_string(setting);
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db, "cache size");
}

SqliteFloor::SqliteFloor(const std::string& path) : db_(OpenReadOnly(path)) {}

SqliteFloor::~SqliteFloor() {
  // sqlite3_close refuses a connection with open statements, so they go first. Slots never used
  // are null, which finalize accepts.
  for (sqlite3_stmt* st : statements_) sqlite3_finalize(st);
  sqlite3_close(db_);
}

void SqliteFloor::MatchCache(sqlite3* library) {
  const int64_t want = CacheSetting(library);
  if (CacheSetting(db_) != want) SetCacheSetting(db_, want);
}

// No ORDER BY: sorting the rows would cost the floor a temporary table. The library meets the rows of every
// spectrum and of a precursor window in key order, those of a TheoryMW range in the index's order, as the
// statement does.
size_t SqliteFloor::Search(Rows rows, double low, double high, const lean::Score& score,
                           const lean::Score::Query& query, lean::TopHits& hits) {
  // A reference to the slot, so the statement prepared on first use is kept for later searches.
  sqlite3_stmt*& st = statements_[static_cast<int>(rows)];
  if (!st) st = Prepare(db_, kFloorStatements[static_cast<int>(rows)]);
  const bool inKeyOrder = rows != Rows::kTheoryMwRange;
  if (rows != Rows::kEvery) {
    sqlite3_bind_double(st, 1, low);
    sqlite3_bind_double(st, 2, high);
  }
  size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++n;
    // The blob is only valid until the next step, so it is unpacked into the buffers now. The
    // spectrum below points into those buffers and must be scored before the next row overwrites
    // them.
    DecodePeaks(sqlite3_column_blob(st, 1), sqlite3_column_bytes(st, 1), mz_, size_);
    const lean::Spectrum c{mz_.data(), size_.data(), mz_.size(), sqlite3_column_double(st, 2)};
    const auto key = static_cast<uint32_t>(sqlite3_column_int(st, 0));
    // Rows that arrive in key order are ranked by key, those of a TheoryMW range by arrival: the
    // third row fetched gets rank 3.
    Offer(score, query, c, key, inKeyOrder ? key : n, hits, scratch_);
  }
  sqlite3_reset(st);
  return n;
}

// Reads the table twice. The first pass collects keys, precursors and peak counts, from which the
// sorted layout follows; the second unpacks each row straight into its final place, so the peaks
// are never held twice in full.
MemoryBound::MemoryBound(const std::string& path) {
  const auto start = Clock::now();
  sqlite3* db = OpenReadOnly(path);
  struct Entry {
    double precursor;
    uint32_t key;
    size_t peaks;
  };
  std::vector<Entry> entries;
  sqlite3_stmt* st = Prepare(db, "SELECT SP_ID, PrecursorMZ, length(SpecPeak) FROM MSMSSP");
  while (sqlite3_step(st) == SQLITE_ROW)
    entries.push_back({sqlite3_column_double(st, 1), static_cast<uint32_t>(sqlite3_column_int(st, 0)),
                       forms::PeakCount(static_cast<size_t>(sqlite3_column_int64(st, 2)) / 8)});
  sqlite3_finalize(st);

  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Equal precursors are ordered by key, which makes the layout definite.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].precursor < entries[b].precursor ||
           (entries[a].precursor == entries[b].precursor && entries[a].key < entries[b].key);
  });
  // Where each row's peaks go, in the order of the file's rows.
  std::vector<uint64_t> at(entries.size());
  offsets_.push_back(0);
  // `i` is a row's position in the file, the loop's order that of the sorted arrays. If row 0 has
  // precursor 300 and 2 peaks, and row 1 has 200 and 3 peaks, row 1 comes first: at = {3, 0} and
  // offsets_ = {0, 3, 5}. The extra last offset gives every spectrum an end.
  for (size_t i : order) {
    at[i] = offsets_.back();
    precursor_.push_back(entries[i].precursor);
    keys_.push_back(entries[i].key);
    offsets_.push_back(offsets_.back() + entries[i].peaks);
  }
  mz_.resize(offsets_.back());
  size_.resize(offsets_.back());

  st = Prepare(db, "SELECT SP_ID, SpecPeak FROM MSMSSP");
  std::vector<double> mz, size;
  size_t row = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // `at` is indexed by file position, so both passes must meet the rows in the same order;
    // otherwise peaks would land under another spectrum's key.
    if (row >= entries.size() || static_cast<uint32_t>(sqlite3_column_int(st, 0)) != entries[row].key)
      Fail(db, "the file changed while the bound was read");
    DecodePeaks(sqlite3_column_blob(st, 1), sqlite3_column_bytes(st, 1), mz, size);
    std::copy(mz.begin(), mz.end(), mz_.begin() + static_cast<ptrdiff_t>(at[row]));
    std::copy(size.begin(), size.end(), size_.begin() + static_cast<ptrdiff_t>(at[row]));
    ++row;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  buildSeconds = Seconds(start);
}

size_t MemoryBound::Search(Rows rows, double low, double high, const lean::Score& score,
                           const lean::Score::Query& query, lean::TopHits& hits,
                           lean::Scratch& scratch) const {
  size_t first = 0, last = keys_.size();
  // Any choice other than every row is taken as a range of precursor m/z, the order in which the
  // arrays are sorted.
  if (rows != Rows::kEvery) {
    // Both ends are included, as with BETWEEN: for precursors 100, 200, 200, 300 and the range 200
    // to 200, first is 1 and last is 3.
    first =
        static_cast<size_t>(std::lower_bound(precursor_.begin(), precursor_.end(), low) - precursor_.begin());
    last = static_cast<size_t>(std::upper_bound(precursor_.begin(), precursor_.end(), high) -
                               precursor_.begin());
  }
  for (size_t i = first; i < last; ++i) {
    const uint64_t from = offsets_[i];
    const lean::Spectrum c{mz_.data() + from, size_.data() + from,
                           static_cast<size_t>(offsets_[i + 1] - from), precursor_[i]};
    // The rank is the key, not the array position, because the arrays run in precursor order.
    Offer(score, query, c, keys_[i], keys_[i], hits, scratch);
  }
  return last - first;
}

double MemoryBound::Megabytes() const {
  // Counts the elements in use, not the vectors' spare capacity.
  const size_t bytes = (mz_.size() + size_.size() + precursor_.size()) * sizeof(double) +
                       keys_.size() * sizeof(uint32_t) + offsets_.size() * sizeof(uint64_t);
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace qxbench
