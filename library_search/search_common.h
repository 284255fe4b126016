#ifndef QUORLIX_SEARCH_COMMON_H
#define QUORLIX_SEARCH_COMMON_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "library_store/cquorlix.h"

// What the two similarity searches share: the cancel flag, the switch to another library file, reading a
// candidate without keeping its packed buffer, and the ranking of scored candidates into the object-owned hit
// buffer.
namespace quorlix::search {

// The host may set the flag from another thread while a search runs, so every read is a fresh load that the
// compiler can neither hoist out of a loop nor merge with another.
inline int32_t ReadCancel(const int32_t* cancel) {
  return __atomic_load_n(static_cast<const volatile int32_t*>(cancel), __ATOMIC_RELAXED);
}

// For its lifetime, points the object at the library file `path` (a caller's fixed field, read up to its
// first NUL) opened with the empty key, unless that is the open file (compared byte for byte). The host's
// connection and path are put back when the guard ends, however it ends, also when opening the other file
// throws; the other file's connection is closed. The host's column lists are put back with it.
class LibrarySwitch {
 public:
  LibrarySwitch(CQuorlix& q, const char* path, size_t width);
  ~LibrarySwitch();
  LibrarySwitch(const LibrarySwitch&) = delete;
  LibrarySwitch& operator=(const LibrarySwitch&) = delete;

 private:
  void PutBack() noexcept;
  void SwapColumnLists() noexcept;

  CQuorlix& q_;
  bool switched_ = false;
  std::unique_ptr<CQuorlix::Database> hostDb_;
  std::string hostPath_;
  // The host's column lists come back with its connection: the adds and replacements of the host's file must
  // not work from another file's layout.
  std::vector<std::u16string> hostNames_[4];
  std::vector<int32_t> hostTypes_[4];
};

// Reads spectrum `key` of the open file with GetDataSP and gives its packed buffer back at once, also when
// the read failed half-way: the fixed fields stay in `rec`, the peaks are copied into `peaks` and
// rec.SpecPeakList points at them; every other pointer of `rec` is null. Returns GetDataSP's status.
int32_t ReadCandidate(CQuorlix& q, uint32_t key, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks);

// The read transaction that a search holds on the open library file while it reads many rows. It is handed
// back after every kReadLockMs of work, so that a writer on another connection never waits long behind the
// search, and begun again when SQLite ended it after an error; the search goes on from the next row either
// way.
class ReadSession {
 public:
  static constexpr int kReadLockMs = 50;
  explicit ReadSession(CQuorlix& q);
  ~ReadSession();
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;
  // Before each row. Never throws: without a transaction the reads still run, each statement on its own.
  void Breathe() noexcept;
  // Changes whenever the transaction begins anew: what was read under the old one may have changed since.
  uint64_t generation() const { return generation_; }

 private:
  void Restart() noexcept;
  CQuorlix& q_;
  bool own_ = false;
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point since_;
};

// Reads spectra of the open file for scoring, with GetDataSP's statuses and last-error lines. Where the
// file's MSMSSP has the library's own columns, only the columns that scoring reads are read, with one kept
// statement, and the checks of GetDataSP run once per transaction; otherwise each spectrum is read whole with
// GetDataSP.
class CandidateReader {
 public:
  CandidateReader(CQuorlix& q, const ReadSession& session);
  // The fields of `rec` that scoring reads (the others are zero), and its peaks in `peaks`, which
  // rec.SpecPeakList points at.
  int32_t Read(uint32_t key, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks);
  // The identified-peak keys of spectrum `key` (of its last row, as GetDataSP leaves them).
  int32_t ReadCitedPeaks(uint32_t key, std::vector<int32_t>& keys);

 private:
  // GetDataSP's checks for the key: 0 to read on, or the status.
  int32_t Check(uint32_t key);
  template <typename Work>
  int32_t Guarded(Work work);

  CQuorlix& q_;
  const ReadSession& session_;
  bool lean_ = false;
  uint64_t checkedIn_ = UINT64_MAX;
  bool tableThere_ = false;
  uint32_t largest_ = 0;
  std::vector<double> values_;
  // Held for the reader's life and reset after every row read, so that it holds no lock between reads.
  kestrane::sqlite3pp::SQLite3StatementPtr scoring_;
};

// A candidate that will become a hit unless a better one with the same CAS number comes first. Rejected
// candidates are never kept: they cannot yield a hit, and a taken CAS number only ever comes from a hit.
struct RankedCandidate {
  double total;
  int32_t score;
  uint32_t spId;
  int32_t entry;  // index into the entry paths the hits are written with
  int16_t matchPercent;
  char cas[16];  // the record's CASNo field as read; not necessarily NUL-terminated
};

// The hits of a search: ranked by total, largest first, equal totals in the order they were offered; with
// dedupeByCas at most one per non-empty CAS number; at most maxHits. Only the best maxHits candidates are
// kept, however many are offered: one outside them can neither become a hit nor keep another out, since a CAS
// number only ever suppresses candidates that rank below it.
class HitCollector {
 public:
  HitCollector(uint16_t maxHits, bool dedupeByCas) : maxHits_(maxHits), dedupe_(dedupeByCas) {}
  void Offer(const RankedCandidate& c);
  // The hits into one new object-owned buffer (also when there are none), which the result header then names.
  void Write(CQuorlix& q, const std::vector<const char*>& entryPaths, S_SIMSEARCH_RESULT* result) const;

 private:
  struct Entry {
    RankedCandidate c;
    uint64_t order;
  };
  struct Ranks {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.c.total > b.c.total || (a.c.total == b.c.total && a.order < b.order);
    }
  };
  using Set = std::set<Entry, Ranks>;
  uint16_t maxHits_;
  bool dedupe_;
  uint64_t offered_ = 0;
  Set best_;
  std::unordered_map<std::string, Set::iterator> byCas_;
};

// trunc(total / 100 + 0.5), the hit score; totals beyond the int32 range saturate.
int32_t HitScore(double total);

}  // namespace quorlix::search

#endif
