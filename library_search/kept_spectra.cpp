#include "library_search/kept_spectra.h"

#include <algorithm>
#include <cstring>

#include "library_store/spectrum_forms.h"

namespace quorlix::search {

namespace {

constexpr size_t kPairs = quorlix::forms::kPrecursorPairs;

// The room a vector would take once it holds `more` further elements, grown as Grow grows it.
template <typename T>
size_t CapacityFor(const std::vector<T>& v, size_t more) {
  const size_t need = v.size() + more;
  return need <= v.capacity() ? v.capacity() : std::max(need, v.capacity() + v.capacity() / 2);
}

template <typename T>
size_t RoomOf(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// The number of leading precursor pairs that hold anything: a pair counts unless both values are all zero
// bits, so that a stored -0.0 comes back as it was.
uint16_t UsedPairs(const S_DATA_SP& rec) {
  size_t n = kPairs;
  while (n > 0) {
    uint64_t bits = 0;
    std::memcpy(&bits, &rec.PrecursorMZList[n - 1], sizeof bits);
    if (bits != 0 || rec.PrecursorSP_IDList[n - 1] != 0) break;
    --n;
  }
  return static_cast<uint16_t>(n);
}

// Grows by half at least, as CapacityFor counts it, so that the room never exceeds what the budget allowed.
template <typename T>
void Grow(std::vector<T>& v, size_t more) {
  const size_t capacity = CapacityFor(v, more);
  if (capacity != v.capacity()) v.reserve(capacity);
}

}  // namespace

size_t KeptSpectra::Bytes() const {
  return RoomOf(place_) + RoomOf(entries_) + RoomOf(mz_) + RoomOf(rel_) + RoomOf(intensity_) +
         RoomOf(pairMz_) + RoomOf(pairKey_) + texts_.capacity();
}

void KeptSpectra::Reset() {
  ++version_;
  index_ = FragmentIndex();
  indexed_ = false;
  stamp_ = FileStamp();
  refused_ = false;
  full_ = false;
  place_.clear();
  place_.shrink_to_fit();
  entries_ = {};
  emptied_ = 0;
  mz_ = {};
  rel_ = {};
  intensity_ = {};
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
  std::memcpy(rec.CASNo, texts_.data() + e.firstText, e.casLength);
  std::memcpy(rec.ColEnergy, texts_.data() + e.firstText + e.casLength, e.energyLength);
  rec.SpecPeakCount = static_cast<int32_t>(e.peakCount);
}

LibraryPeaks KeptSpectra::View(size_t row) const {
  const Entry& e = entries_[place_[row]];
  LibraryPeaks v;
  v.mz = mz_.data() + e.firstPeak;
  v.intensity = intensity_.data() + e.firstPeak;
  v.rel = rel_.data() + e.firstPeak;
  v.count = e.peakCount;
  return v;
}

void KeptSpectra::Read(size_t row, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks) const {
  ReadFields(row, rec);
  const Entry& e = entries_[place_[row]];
  peaks.resize(e.peakCount);
  for (size_t i = 0; i < e.peakCount; ++i) {
    S_SP_PEAK& p = peaks[i];
    p.Mz = mz_[e.firstPeak + i];
    p.Intensity = intensity_[e.firstPeak + i];
    p.RelIntensity = rel_[e.firstPeak + i];
    p.Value4 = 0;
  }
}

void KeptSpectra::Keep(size_t row, const S_DATA_SP& rec, const std::vector<S_SP_PEAK>& peaks,
                       bool plainTexts) {
  if (refused_ || full_ || !plainTexts || row >= place_.size() || place_[row] != kNone) return;
  const size_t peakCount = peaks.size();
  const uint16_t pairs = UsedPairs(rec);
  const size_t casLength = strnlen(rec.CASNo, sizeof rec.CASNo);
  const size_t energyLength = strnlen(rec.ColEnergy, sizeof rec.ColEnergy);
  if (peakCount > UINT32_MAX - mz_.size()) {
    full_ = true;
    return;
  }
  // The room once this spectrum is in, with every array grown as it will be.
  const size_t after = RoomOf(place_) + CapacityFor(entries_, 1) * sizeof(Entry) +
                       CapacityFor(mz_, peakCount) * (sizeof(double) * 2 + sizeof(int32_t)) +
                       CapacityFor(pairMz_, pairs) * (sizeof(double) + sizeof(uint32_t)) +
                       std::max(texts_.capacity(), texts_.size() + casLength + energyLength);
  if (after > kBudgetBytes) {
    full_ = true;
    return;
  }
  Grow(entries_, 1);
  Grow(mz_, peakCount);
  Grow(rel_, peakCount);
  Grow(intensity_, peakCount);
  Grow(pairMz_, pairs);
  Grow(pairKey_, pairs);
  Entry e{};
  e.firstPeak = static_cast<uint32_t>(mz_.size());
  e.peakCount = static_cast<uint32_t>(peakCount);
  e.firstPair = static_cast<uint32_t>(pairMz_.size());
  e.firstText = static_cast<uint32_t>(texts_.size());
  e.adductMass = rec.SpAdductMass;
  e.pairCount = pairs;
  e.msStage = rec.MSStage;
  e.casLength = static_cast<uint8_t>(casLength);
  e.energyLength = static_cast<uint8_t>(energyLength);
  for (const S_SP_PEAK& p : peaks) {
    mz_.push_back(p.Mz);
    rel_.push_back(p.RelIntensity);
    intensity_.push_back(p.Intensity);
  }
  pairMz_.insert(pairMz_.end(), rec.PrecursorMZList, rec.PrecursorMZList + pairs);
  pairKey_.insert(pairKey_.end(), rec.PrecursorSP_IDList, rec.PrecursorSP_IDList + pairs);
  texts_.append(rec.CASNo, casLength);
  texts_.append(rec.ColEnergy, energyLength);
  place_[row] = static_cast<uint32_t>(entries_.size());
  entries_.push_back(e);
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
  if (emptied_ < 4096 || emptied_ * 2 < entries_.size()) return;
  KeptSpectra live;
  live.stamp_ = stamp_;
  live.refused_ = refused_;
  live.place_.assign(place_.size(), kNone);
  std::vector<S_SP_PEAK> peaks;
  for (size_t row = 0; row < place_.size(); ++row) {
    if (place_[row] == kNone) continue;
    S_DATA_SP rec{};
    Read(row, rec, peaks);
    live.Keep(row, rec, peaks, true);
  }
  const uint64_t version = version_;
  *this = std::move(live);
  version_ = version + 1;
}

const FragmentIndex* KeptSpectra::Index() {
  if (KeptRows() * 2 < place_.size() || entries_.empty()) return nullptr;
  if (indexed_ && entries_.size() - index_.Spectra() <= index_.Spectra() / 10) return &index_;
  const size_t n = entries_.size();
  std::vector<uint32_t> first(n), count(n);
  std::vector<double> base(n);
  for (size_t e = 0; e < n; ++e) {
    first[e] = entries_[e].firstPeak;
    count[e] = entries_[e].peakCount;
    LibraryPeaks peaks;
    peaks.mz = mz_.data() + first[e];
    peaks.intensity = intensity_.data() + first[e];
    peaks.rel = rel_.data() + first[e];
    peaks.count = count[e];
    base[e] = BasePeakMz(peaks);
  }
  index_.Build({mz_.data(), first.data(), count.data(), base.data(), static_cast<uint32_t>(n)});
  indexed_ = true;
  ++version_;
  return &index_;
}

}  // namespace quorlix::search
