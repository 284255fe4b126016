#ifndef QUORLIX_KEPT_SPECTRA_H
#define QUORLIX_KEPT_SPECTRA_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "library_search/fragment_index.h"
#include "library_search/row_directory.h"
#include "library_search/scoring.h"
#include "library_store/cquorlix.h"

// What scoring reads of a library spectrum (its peaks, precursors, stage, adduct mass, CAS number and
// collision energy), kept in flat arrays for the rows of the directory that searches have read, so that the
// next search scores them without reading the file; within kBudgetBytes per file, and only for a file whose
// spectra all fit it. It serves while its stamp is the directory's, row for
// row: an own insert adds a row that holds nothing yet, an own delete takes the row out, an own replacement
// empties it; anything that drops the directory drops it too.
namespace quorlix::search {

class KeptSpectra {
 public:
  // The most a connection keeps for one file, counted in the room its arrays take.
  static constexpr size_t kBudgetBytes = size_t{64} << 20;
  // Once this many rows are kept, and again at each further such count, the room all rows would take at the
  // same rate is foreseen: a file that would not fit the budget whole keeps nothing.
  static constexpr size_t kForesightRows = 1024;
  // Peaks are kept in chunks of this many, a spectrum's within one chunk; a spectrum with more is not kept.
  static constexpr uint32_t kChunkPeaks = uint32_t{1} << 16;

  // Under the directory's stamp `now` with `rows` rows: what is kept stays when it was kept under `now`;
  // otherwise it starts empty.
  void Sync(const FileStamp& now, size_t rows) {
    if (stamp_ == now && place_.size() == rows) return;
    Reset();
    place_.assign(rows, kNone);
    stamp_ = now;
  }
  const FileStamp& stamp() const { return stamp_; }
  bool Has(size_t row) const { return row < place_.size() && place_[row] != kNone; }
  // The kept fields of directory row `row` into `rec`, whose other fields the caller has zeroed, and its
  // peaks into `peaks`.
  void Read(size_t row, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks) const;
  // The same without the peaks, which `View` shows where they lie (valid until the next change of this).
  void ReadFields(size_t row, S_DATA_SP& rec) const;
  LibraryPeaks View(size_t row) const;
  // The peaks of kept spectrum `entry` (a number in the index).
  LibraryPeaks PeaksOfEntry(uint32_t entry) const { return PeaksOf(entries_[entry]); }
  // Keeps what a read of row `row` gave, when it fits the budget. `plainTexts`: the CAS number and collision
  // energy were ASCII, so that their fields are the same in every character set.
  void Keep(size_t row, const S_DATA_SP& rec, const LibraryPeaks& peaks, bool plainTexts);
  // Follows an own change that the directory followed; `row` is the changed key's row before the change
  // (kNoRow for none). False when it cannot.
  bool Follow(CQuorlix::Database::OwnChange::Kind kind, size_t row);
  void CarryTo(const FileStamp& after) { stamp_ = after; }
  void Drop();
  // Room the kept spectra take, and their index.
  size_t Bytes() const;
  size_t IndexBytes() const { return index_.Bytes(); }
  size_t KeptRows() const { return entries_.size() - emptied_; }

  static constexpr uint32_t kNone = UINT32_MAX;
  // The kept spectrum of directory row `row` (its number in the index), or kNone.
  uint32_t EntryOf(size_t row) const { return row < place_.size() ? place_[row] : kNone; }
  // The index of the kept peaks, made anew when spectra kept since it was made are more than a tenth of
  // those it holds; null while fewer than half the rows are kept. `version` changes whenever the index or the
  // numbers of the kept spectra change.
  const FragmentIndex* Index();
  uint64_t version() const { return version_; }

 private:
  struct Entry {
    uint32_t firstPeak;  // chunk * kChunkPeaks + place in the chunk
    uint32_t peakCount;
    uint32_t firstPair;
    uint32_t firstText;
    double adductMass;
    uint16_t pairCount;
    uint16_t msStage;
    uint8_t casLength;
    uint8_t energyLength;
  };
  struct Chunk {
    double mz[kChunkPeaks];
    double rel[kChunkPeaks];
    int32_t intensity[kChunkPeaks];
  };
  void Reset();
  // Takes out the entries that no row names any more, when they hold much of the room.
  void Compact();
  LibraryPeaks PeaksOf(const Entry& e) const;

  FileStamp stamp_;
  // Nothing more is kept for this stamp: the budget would not hold the file, or holds no more.
  bool refused_ = false;
  std::vector<uint32_t> place_;  // by directory row: index into entries_, or kNone
  std::vector<Entry> entries_;
  size_t emptied_ = 0;    // entries no row names
  size_t keptBytes_ = 0;  // what the entries hold, less the room the arrays keep in reserve
  std::vector<std::unique_ptr<Chunk>> chunks_;
  uint32_t chunkUsed_ = kChunkPeaks;  // peaks used in the last chunk
  FragmentIndex index_;
  bool indexed_ = false;
  uint64_t version_ = 0;
  std::vector<double> pairMz_;
  std::vector<uint32_t> pairKey_;
  std::string texts_;
};

}  // namespace quorlix::search

#endif
