/*
 * Peaks and scoring fields of spectra already read are held in arrays that grow at the end,
 * reached from a directory row through place_ to an entry, and from there to its chunk, precursor
 * pairs and texts. Sync must size place_ before Keep can add a row, and the read methods index
 * unchecked, so Has must hold for the row. Follow leaves a changed row's old entry behind until
 * Compact copies the live ones together. The fragment index goes by entry number, so renumbering
 * the entries discards it and raises version_.
 */
#include "library_search/kept_spectra.h"

#include <algorithm>
#include <cstring>

#include "library_store/spectrum_forms.h"

namespace quorlix::search {

namespace {

constexpr size_t kPairs = quorlix::forms::kPrecursorPairs;

template <typename T>
size_t RoomOf(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// The number of leading precursor pairs that hold anything: a pair counts unless both values are all zero
// bits, so that a stored -0.0 comes back as it was.
uint16_t UsedPairs(const S_DATA_SP& rec) {
  size_t n = kPairs;
  // Counting down from the end keeps an empty pair that lies between used ones: with pairs 0 and 2
  // filled, n stops at 3 and positions are kept.
  while (n > 0) {
    uint64_t bits = 0;
    std::memcpy(&bits, &rec.PrecursorMZList[n - 1], sizeof bits);
    if (bits != 0 || rec.PrecursorSP_IDList[n - 1] != 0) break;
    --n;
  }
  return static_cast<uint16_t>(n);
}

}  // namespace

// Counts capacity rather than size, and a chunk in full from its first peak: 65536 * (8 + 8 + 4) =
// 1310720 bytes.
size_t KeptSpectra::Bytes() const {
  return RoomOf(place_) + RoomOf(entries_) + chunks_.size() * sizeof(Chunk) + RoomOf(chunks_) +
         RoomOf(pairMz_) + RoomOf(pairKey_) + texts_.capacity();
}

void KeptSpectra::Reset() {
  ++version_;
  index_ = FragmentIndex();
  indexed_ = false;
  stamp_ = FileStamp();
  refused_ = false;
  place_.clear();
  place_.shrink_to_fit();
  entries_ = {};
  emptied_ = 0;
  keptBytes_ = 0;
  chunks_.clear();
  chunks_.shrink_to_fit();
  // Stands for a full last chunk while there is none, so that the first Keep with peaks opens one.
  chunkUsed_ = kChunkPeaks;
  pairMz_ = {};
  pairKey_ = {};
  texts_ = std::string();
}

void KeptSpectra::Drop() { Reset(); }

void KeptSpectra::ReadFields(size_t row, S_DATA_SP& rec) const {
  const Entry& e = entries_[place_[row]];
  for (size_t i = 0; i < e.pairCount; ++i) {
    rec.PrecursorMZList[i] = pairMz_[e.firstPair + i];
    rec.PrecursorSP_IDList[i] = pairKey_[e.firstPair + i];
  }
  rec.MSStage = e.msStage;
  rec.SpAdductMass = e.adductMass;
  // No NUL is copied; a shorter text ends where it should only because the caller zeroed rec.
  std::memcpy(rec.CASNo, texts_.data() + e.firstText, e.casLength);
  std::memcpy(rec.ColEnergy, texts_.data() + e.firstText + e.casLength, e.energyLength);
  rec.SpecPeakCount = static_cast<int32_t>(e.peakCount);
}

LibraryPeaks KeptSpectra::PeaksOf(const Entry& e) const {
  LibraryPeaks v;
  v.count = e.peakCount;
  if (e.peakCount == 0) return v;
  // A firstPeak of 65546 is place 10 of chunk 1. Spectra without peaks returned above, as there
  // may be no chunk at all.
  const Chunk& c = *chunks_[e.firstPeak / kChunkPeaks];
  const uint32_t at = e.firstPeak % kChunkPeaks;
  v.mz = c.mz + at;
  v.intensity = c.intensity + at;
  v.rel = c.rel + at;
  return v;
}

LibraryPeaks KeptSpectra::View(size_t row) const { return PeaksOf(entries_[place_[row]]); }

void KeptSpectra::Read(size_t row, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks) const {
  ReadFields(row, rec);
  CopyPeaks(View(row), peaks);
}

void KeptSpectra::Keep(size_t row, const S_DATA_SP& rec, const LibraryPeaks& peaks, bool plainTexts) {
  if (refused_ || !plainTexts || row >= place_.size() || place_[row] != kNone) return;
  const size_t peakCount = peaks.count;
  if (peakCount > kChunkPeaks) return;
  // With 65000 peaks used, a spectrum of 1000 would reach 66000, past 65536, so it opens a new
  // chunk and the last 536 places stay unused.
  const bool newChunk = peakCount > 0 && chunkUsed_ + peakCount > kChunkPeaks;
  if (newChunk && Bytes() + sizeof(Chunk) > kBudgetBytes) {
    // The budget holds no more: what is kept serves, nothing is added.
    refused_ = true;
    return;
  }
  const uint16_t pairs = UsedPairs(rec);
  const size_t casLength = strnlen(rec.CASNo, sizeof rec.CASNo);
  const size_t energyLength = strnlen(rec.ColEnergy, sizeof rec.ColEnergy);
  if (newChunk) {
    chunks_.push_back(std::make_unique<Chunk>());
    chunkUsed_ = 0;
  }
  Entry e{};
  e.firstPeak = peakCount == 0 ? 0 : static_cast<uint32_t>(chunks_.size() - 1) * kChunkPeaks + chunkUsed_;
  e.peakCount = static_cast<uint32_t>(peakCount);
  e.firstPair = static_cast<uint32_t>(pairMz_.size());
  e.firstText = static_cast<uint32_t>(texts_.size());
  e.adductMass = rec.SpAdductMass;
  e.pairCount = pairs;
  e.msStage = rec.MSStage;
  e.casLength = static_cast<uint8_t>(casLength);
  e.energyLength = static_cast<uint8_t>(energyLength);
  pairMz_.insert(pairMz_.end(), rec.PrecursorMZList, rec.PrecursorMZList + pairs);
  pairKey_.insert(pairKey_.end(), rec.PrecursorSP_IDList, rec.PrecursorSP_IDList + pairs);
  texts_.append(rec.CASNo, casLength);
  texts_.append(rec.ColEnergy, energyLength);
  entries_.push_back(e);
  if (peakCount > 0) {
    Chunk& c = *chunks_.back();
    for (size_t i = 0; i < peakCount; ++i) {
      c.mz[chunkUsed_ + i] = peaks.list ? peaks.list[i].Mz : peaks.mz[i];
      c.rel[chunkUsed_ + i] = peaks.list ? peaks.list[i].RelIntensity : peaks.rel[i];
      c.intensity[chunkUsed_ + i] = peaks.list ? peaks.list[i].Intensity : peaks.intensity[i];
    }
    chunkUsed_ += static_cast<uint32_t>(peakCount);
  }
  place_[row] = static_cast<uint32_t>(entries_.size() - 1);
  keptBytes_ += sizeof(Entry) + peakCount * (2 * sizeof(double) + sizeof(int32_t)) +
                pairs * (sizeof(double) + sizeof(uint32_t)) + casLength + energyLength;
  // A file whose spectra at this rate would not all fit keeps none of them: a part kept would cost the room
  // and leave most reads to the file all the same.
  const size_t kept = entries_.size();
  // If 1024 entries hold 1 MiB, that is 1024 bytes each; 100000 rows would then take 102400000
  // bytes, over the budget of 67108864, and everything is dropped.
  if (kept % kForesightRows == 0 &&
      static_cast<double>(keptBytes_) / static_cast<double>(kept) * static_cast<double>(place_.size()) +
              static_cast<double>(RoomOf(place_)) >
          static_cast<double>(kBudgetBytes)) {
    // Reset clears the stamp and the rows. Both are put back, or the next Sync would see a
    // mismatch, clear refused_ and start filling again.
    const FileStamp stamp = stamp_;
    const size_t rows = place_.size();
    Reset();
    place_.assign(rows, kNone);
    stamp_ = stamp;
    refused_ = true;
  }
}

bool KeptSpectra::Follow(CQuorlix::Database::OwnChange::Kind kind, size_t row) {
  using OwnChange = CQuorlix::Database::OwnChange;
  switch (kind) {
    case OwnChange::kInsert:
      place_.push_back(kNone);
      return true;
    case OwnChange::kDelete:
    case OwnChange::kUpdate:
      if (row == kNoRow) return true;
      if (row >= place_.size()) return false;
      if (place_[row] != kNone) ++emptied_;
      // Erasing moves later rows down by one, as row numbers do in the directory; entry numbers
      // stay, so the index still points at the right peaks.
      if (kind == OwnChange::kDelete)
        place_.erase(place_.begin() + static_cast<ptrdiff_t>(row));
      else
        place_[row] = kNone;
      Compact();
      return true;
    default:
      return false;
  }
}

void KeptSpectra::Compact() {
  // With 5000 emptied, 9000 entries are compacted (10000 >= 9000), but 11000 are left as they are.
  if (emptied_ < 4096 || emptied_ * 2 < entries_.size()) return;
  KeptSpectra live;
  live.stamp_ = stamp_;
  live.place_.assign(place_.size(), kNone);
  for (size_t row = 0; row < place_.size(); ++row) {
    if (place_[row] == kNone) continue;
    S_DATA_SP rec{};
    ReadFields(row, rec);
    live.Keep(row, rec, View(row), true);
  }
  // Set only after the copying, because Keep adds nothing once refused_ is true.
  live.refused_ = refused_;
  const uint64_t version = version_;
  *this = std::move(live);
  // The new object counted from its own zero; going on from the old number makes holders of former
  // entry numbers notice the change.
  version_ = version + 1;
}

const FragmentIndex* KeptSpectra::Index() {
  if (KeptRows() * 2 < place_.size() || entries_.empty()) return nullptr;
  // An index of 1000 spectra serves up to 1100 entries and is rebuilt at 1101. The subtraction
  // cannot wrap, since whatever shrinks entries_ also clears indexed_.
  if (indexed_ && entries_.size() - index_.Spectra() <= index_.Spectra() / 10) return &index_;
  const size_t n = entries_.size();
  std::vector<const double*> mz(n);
  std::vector<uint32_t> count(n);
  std::vector<double> base(n);
  for (size_t e = 0; e < n; ++e) {
    const LibraryPeaks peaks = PeaksOf(entries_[e]);
    mz[e] = peaks.mz;
    count[e] = static_cast<uint32_t>(peaks.count);
    base[e] = BasePeakMz(peaks);
  }
  index_.Build({mz.data(), count.data(), base.data(), static_cast<uint32_t>(n)});
  indexed_ = true;
  ++version_;
  return &index_;
}

}  // namespace quorlix::search
