#ifndef QUORLIX_KEPT_SPECTRA_H
#define QUORLIX_KEPT_SPECTRA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "library_search/fragment_index.h"
#include "library_search/row_directory.h"
#include "library_search/scoring.h"
#include "library_store/cquorlix.h"

// What scoring reads of a library spectrum (its peaks, precursors, stage, adduct mass, CAS number and
// collision energy), kept in flat arrays for the rows of the directory that searches have read, so that the
// next search scores them without reading the file. It serves while its stamp is the directory's, row for
// row: an own insert adds a row that holds nothing yet, an own delete takes the row out, an own replacement
// empties it; anything that drops the directory drops it too.
namespace quorlix::search {

class KeptSpectra {
 public:
  // The most a connection keeps for one file, counted in the room its arrays take.
  static constexpr size_t kBudgetBytes = size_t{64} << 20;
  // A file larger than this many budgets would only ever be kept in part: none of it is kept.
  static constexpr int64_t kLargestFileBudgets = 8;

  // Under the directory's stamp `now` with `rows` rows: what is kept stays when it was kept under `now`;
  // otherwise it starts empty. `fileBytes` is the file's size, read only then.
  template <typename FileBytes>
  void Sync(const FileStamp& now, size_t rows, FileBytes fileBytes) {
    if (stamp_ == now && place_.size() == rows) return;
    Reset();
    place_.assign(rows, kNone);
    refused_ = fileBytes() > kLargestFileBudgets * static_cast<int64_t>(kBudgetBytes);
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
  // Keeps what a read of row `row` gave, when it fits the budget. `plainTexts`: the CAS number and collision
  // energy were ASCII, so that their fields are the same in every character set.
  void Keep(size_t row, const S_DATA_SP& rec, const std::vector<S_SP_PEAK>& peaks, bool plainTexts);
  // Follows an own change that the directory followed; `row` is the changed key's row before the change
  // (kNoRow for none). False when it cannot.
  bool Follow(CQuorlix::Database::OwnChange::Kind kind, size_t row);
  void CarryTo(const FileStamp& after) { stamp_ = after; }
  void Drop();
  // Room the arrays take, and the index's.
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
    uint32_t firstPeak;
    uint32_t peakCount;
    uint32_t firstPair;
    uint32_t firstText;
    double adductMass;
    uint16_t pairCount;
    uint16_t msStage;
    uint8_t casLength;
    uint8_t energyLength;
  };
  void Reset();
  // Takes out the entries that no row names any more, when they hold much of the room.
  void Compact();

  FileStamp stamp_;
  bool refused_ = false;
  bool full_ = false;
  std::vector<uint32_t> place_;  // by directory row: index into entries_, or kNone
  std::vector<Entry> entries_;
  size_t emptied_ = 0;  // entries no row names
  std::vector<double> mz_, rel_;
  std::vector<int32_t> intensity_;
  FragmentIndex index_;
  bool indexed_ = false;
  uint64_t version_ = 0;
  std::vector<double> pairMz_;
  std::vector<uint32_t> pairKey_;
  std::string texts_;
};

}  // namespace quorlix::search

#endif
