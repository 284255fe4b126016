#ifndef QUORLIX_BENCH_FLOORS_H
#define QUORLIX_BENCH_FLOORS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/lean_score.h"

struct sqlite3;
struct sqlite3_stmt;

// The two references a search is measured against: the cheapest plain SQLite path to the same hits (the
// floor), and the same scan over every spectrum held in flat arrays (the bound), both scoring with the lean
// copy of the score.
namespace qxbench {

// The page cache setting of a connection (PRAGMA cache_size: pages, or KiB when negative), so that a floor
// can have what the library's connection has at the same point.
int64_t CacheSetting(sqlite3* db);
void SetCacheSetting(sqlite3* db, int64_t setting);

// Which rows a floor or the bound scores.
enum class Rows { kEvery, kPrecursorRange, kTheoryMwRange };

// A read-only connection of its own (sharing no page cache with the library's) with its statements prepared
// once, at their first use: the columns the score needs of every row, of a PrecursorMZ range and of a
// TheoryMW range (both through their indexes).
class SqliteFloor {
 public:
  explicit SqliteFloor(const std::string& path);
  ~SqliteFloor();
  SqliteFloor(const SqliteFloor&) = delete;
  SqliteFloor& operator=(const SqliteFloor&) = delete;

  // The cache size that `library`'s connection has now.
  void MatchCache(sqlite3* library);
  // Scores the rows (bounds inclusive) into `hits`; returns how many rows were read.
  size_t Search(Rows rows, double low, double high, const lean::Score& score, const lean::Score::Query& query,
                lean::TopHits& hits);
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statements_[3] = {};
  std::vector<double> mz_, size_;
  lean::Scratch scratch_;
};

// Every spectrum's peaks (m/z and size in two arrays, an offset per spectrum) and precursor m/z, ordered by
// precursor (then key), read once from a library file.
class MemoryBound {
 public:
  explicit MemoryBound(const std::string& path);
  // Every spectrum (kEvery) or those whose precursor lies in low..high (found by binary search).
  size_t Search(Rows rows, double low, double high, const lean::Score& score, const lean::Score::Query& query,
                lean::TopHits& hits, lean::Scratch& scratch) const;
  double Megabytes() const;
  double buildSeconds = 0.0;
  size_t Spectra() const { return keys_.size(); }

 private:
  std::vector<double> precursor_;
  std::vector<uint32_t> keys_;
  std::vector<uint64_t> offsets_;  // spectrum i: peaks offsets_[i] .. offsets_[i + 1]
  std::vector<double> mz_, size_;
};

}  // namespace qxbench

#endif
