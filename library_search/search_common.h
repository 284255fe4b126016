#ifndef QUORLIX_SEARCH_COMMON_H
#define QUORLIX_SEARCH_COMMON_H

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "library_search/scoring.h"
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
  int64_t hostColListsSchema_ = -1;
};

// The object's m/z kernel (made when there is none), built for the tolerance of a file: SimilaritySearch's
// (small weights dropped) or searchSP's (kept). One built before for the same kind and tolerance is taken as
// it is.
double* MzKernelFor(CQuorlix& q, bool keepSmall, double tolerance);
void EnsureMzKernel(CQuorlix& q);

// Reads spectrum `key` of the open file with GetDataSP and gives its packed buffer back at once, also when
// the read failed half-way: the fixed fields stay in `rec`, the peaks are copied into `peaks` and
// rec.SpecPeakList points at them; every other pointer of `rec` is null. Returns GetDataSP's status; a
// failing file or memory leaves as its exception (CQuorlix::ReadSpectrum).
int32_t ReadCandidate(CQuorlix& q, uint32_t key, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks);

class CandidateReader;
struct RowDirectory;
class KeptSpectra;
class FragmentIndex;

// A spectrum's peaks as three arrays, for the scorer.
struct PeakArrays {
  std::vector<double> mz, rel;
  std::vector<int32_t> intensity;
};

// Which kept spectra one search reads and scores, as the fragment index found them: those marked. With sums,
// an orderly spectrum (FragmentIndex::Orderly) is decided by its presence sum instead.
struct FragmentMarks {
  bool active = false;
  uint64_t version = 0;
  uint32_t spectra = 0;
  std::vector<uint64_t> bits;
  bool sums = false;
  std::vector<double> sum;
  const FragmentIndex* index = nullptr;
};
// What a search does with a candidate: read and score it, pass over it (its pair cannot score above 0), or
// score it from its sum.
enum class Candidate { kRead, kPass, kSum };
// A candidate key's place among the keys, and what is done with it.
struct CandidateVisit {
  size_t at;
  Candidate kind;
  double sum;
};

// A search reads its candidates through the fragment index when they are at least this many.
constexpr intptr_t kFragmentIndexCandidates = 2048;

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
  // The reader whose statements let go of the file whenever the transaction is handed back.
  void Attach(CandidateReader* reader) { reader_ = reader; }

 private:
  void Restart() noexcept;
  CQuorlix& q_;
  CandidateReader* reader_ = nullptr;
  bool own_ = false;
  uint64_t generation_ = 0;
  static constexpr uint32_t kClockEvery = 16;
  uint32_t rows_ = 0;
  std::chrono::steady_clock::time_point since_;
};

// Reads spectra of the open file for scoring, with GetDataSP's statuses and last-error lines for a row that
// cannot be read; a failing file or memory leaves as its exception, for the call to report. Where the
// file's MSMSSP has the library's own columns, only the columns that scoring reads are read, and the checks
// of GetDataSP are made once per file stamp; otherwise each spectrum is read whole with GetDataSP. Where the
// keys of the file ascend with its rows, a row is reached by its rowid, and keys that the caller expects in
// ascending order over most of the table are read with one scan in the table's order.
class CandidateReader {
 public:
  CandidateReader(CQuorlix& q, ReadSession& session);
  ~CandidateReader();
  CandidateReader(const CandidateReader&) = delete;
  CandidateReader& operator=(const CandidateReader&) = delete;
  // The keys the caller will read next, in this order; they must stay valid while it reads them.
  void Expect(const uint32_t* keys, size_t count);
  // The fields of `rec` that scoring reads (the others are zero), and its peaks in `peaks`, which
  // rec.SpecPeakList points at.
  int32_t Read(uint32_t key, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks);
  // The same for a record the caller zeroed before its first read, of which only those fields are written;
  // `view` receives the peaks, which lie in what the connection keeps or the reader holds (valid until the
  // next read), or in `peaks`. rec.SpecPeakList is set only for peaks in `peaks`.
  int32_t ReadForScoring(uint32_t key, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks, LibraryPeaks* view);
  // The identified-peak keys of spectrum `key` (of its last row, as GetDataSP leaves them).
  int32_t ReadCitedPeaks(uint32_t key, std::vector<int32_t>& keys);
  // The keys of the directory from 1 to `largest`, ascending: the distinct stored keys in that range. False
  // when there is no directory (the caller reads them).
  bool KeysFromDirectory(int32_t largest, std::vector<uint32_t>& keys);
  // Marks, through the fragment index, the kept spectra whose pair with the query (its peaks `query`, scored
  // by `scorer`) may score above 0, or sums their presence scores; inactive marks when there is no index.
  void MarkFragments(const PairScorer& scorer, const std::vector<S_SP_PEAK>& query, FragmentMarks& marks);
  // Whether the marks still describe the kept spectra, after a transaction that began anew.
  bool MarksHold(FragmentMarks& marks);
  // The places of the keys in the order of their rows, for keys that do not ascend, of a file with a
  // directory whose spectra are mostly not kept; false (and nothing) otherwise. The walk stops where a read
  // would end it (a key above the largest): that key comes last, those after it are left out.
  bool RowOrder(const uint32_t* keys, size_t count, std::vector<size_t>& order);
  // The keys that are not passed over, in their order: a kept spectrum whose pair cannot score above 0 is
  // passed over, one decided by its sum comes with it (kSum), and every other key is read (kRead), also each
  // one a read would refuse.
  void ClassifyAll(const uint32_t* keys, size_t count, FragmentMarks& marks,
                   std::vector<CandidateVisit>& visits) const;
  // A wait for another connection's lock ran out: the file is not read any further (every read fails at
  // once), so that no operation waits more than once for a file.
  bool Blocked() const { return blocked_; }
  // No statement of the reader holds the file from here until its next read.
  void Pause() noexcept;

  // How one column list is read: by key, by rowid, or, for the keys the caller expects, with a statement that
  // walks the rows in rowid order and seeks only where the next key is not the next row.
  struct Source {
    const char16_t* byKey;
    const char16_t* byRowid;
    const char16_t* walk;
    kestrane::sqlite3pp::SQLite3StatementPtr key, rowid, walker;
    size_t at = static_cast<size_t>(-1);  // the directory row the walker stands on
    size_t expected = 0;                  // expected keys read so far
  };

 private:
  // GetDataSP's checks for the key, and the file's facts once per transaction: 0 to read on, or the status.
  int32_t Check(uint32_t key);
  // The file's facts, layout, directory and kept spectra, once per transaction.
  void Refresh();
  void SumFragments(const FragmentIndex& index, const PairScorer& scorer, FragmentMarks& marks);
  // The statement positioned on the key's row (found: 0; no row -2), by scan, rowid or key; `each` runs for
  // every row the statement yields. `row` receives the key's directory row (kNoRow without one); with
  // `fromMemory`, a row whose spectrum is kept is not read (found: 1).
  template <typename Each>
  int32_t Fetch(Source& src, uint32_t key, Each each, size_t* row = nullptr, bool fromMemory = false);
  template <typename Work>
  int32_t Guarded(Work work);

  CQuorlix& q_;
  ReadSession& session_;
  uint64_t waitsBefore_ = 0;
  bool blocked_ = false;
  uint64_t checkedIn_ = UINT64_MAX;
  bool tableThere_ = false;
  bool lean_ = false;
  uint32_t largest_ = 0;
  const RowDirectory* dir_ = nullptr;
  // What scoring reads of the spectra, kept row for row with the directory; null without one.
  KeptSpectra* spectra_ = nullptr;
  bool madeDirectory_ = false;
  const uint32_t* expected_ = nullptr;
  size_t expectedCount_ = 0;
  Source scoring_, cited_;
  PeakArrays arrays_;
};

// The candidate keys of one file in their order, less those the fragment marks pass over: each key that the
// search reads and scores, with how it scores it. Where the marks stop describing the file (another program
// changed it between two transactions) every key from there on is read.
//
// Without marks, keys that do not ascend are walked in the order of their rows where the file is read rather
// than kept (one pass along the table instead of a seek per key): the caller then offers the hits in the
// keys' order, by the place that Next gives.
class CandidateWalk {
 public:
  CandidateWalk(CandidateReader& reader, const uint32_t* keys, size_t count, FragmentMarks& marks);
  bool Next(uint32_t* key, Candidate* kind, double* sum, size_t* at = nullptr);
  // The walk goes by rows, not in the keys' order.
  bool ByRows() const { return !order_.empty(); }
  // The keys in the order they are walked, for CandidateReader::Expect.
  const uint32_t* WalkedKeys() const { return ByRows() ? walked_.data() : keys_; }
  size_t WalkedCount() const { return ByRows() ? walked_.size() : count_; }

 private:
  CandidateReader& reader_;
  const uint32_t* keys_;
  size_t count_;
  FragmentMarks& marks_;
  std::vector<CandidateVisit> visits_;
  size_t nextVisit_ = 0;
  size_t next_ = 0;  // the first key not yet walked past
  std::vector<size_t> order_;
  std::vector<uint32_t> walked_;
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
