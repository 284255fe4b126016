#ifndef QUORLIX_FRAGMENT_INDEX_H
#define QUORLIX_FRAGMENT_INDEX_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Every kept peak by m/z, in bins of kBinWidth Da, with the kept spectrum it belongs to: a search with many
// candidates finds the spectra that have a peak near one of the query's and scores only those, since a pair
// without such a peak never scores above 0.
namespace quorlix::search {

class FragmentIndex {
 public:
  static constexpr double kBinWidth = 0.01;
  // m/z values from 0 up to this many bins are binned; the spectra of any other peak are always marked.
  static constexpr size_t kMostBins = size_t{1} << 20;
  // What a distance may be off by in its last bits, and more: a peak this close to the edge of a reach is
  // taken.
  static constexpr double kSlack = 1e-6;

  // The kept spectra 0, 1, ... `spectra` - 1: spectrum s's m/z values are mz[s][0 .. count[s] - 1]; base[s]
  // is the m/z of its base peak.
  struct Input {
    const double* const* mz;
    const uint32_t* count;
    const double* base;
    uint32_t spectra;
  };
  void Build(const Input& in);
  uint32_t Spectra() const { return spectra_; }
  // Every m/z finite, binned and in ascending order.
  bool Orderly(uint32_t s) const { return (orderly_[s >> 6] >> (s & 63)) & 1; }
  // each(spectrum, peakMz) for every binned peak within `reach` of mz (a little more is taken, never less).
  template <typename Each>
  void ForEachNear(double mz, double reach, Each each) const;
  // Sets the bit of every spectrum with a peak within `reach` of one of the n m/z values, and of every
  // spectrum with a peak the bins do not hold. `marks` has a bit for each spectrum of the index.
  void Mark(const double* mz, size_t n, double reach, std::vector<uint64_t>& marks) const;
  // Sets the bit of every spectrum with a peak the bins do not hold.
  void MarkUnbinned(std::vector<uint64_t>& marks) const {
    for (uint32_t s : unbinned_) Set(marks, s);
  }
  // Sets the bit of every spectrum that Mark would set, except the orderly ones whose base peak lies neither
  // within `reach` of one of the n m/z values nor below `cutBelow`.
  void MarkBases(const double* mz, size_t n, double reach, double cutBelow,
                 std::vector<uint64_t>& marks) const;
  size_t Bytes() const;

 private:
  static void Set(std::vector<uint64_t>& bits, uint32_t s) { bits[s >> 6] |= uint64_t{1} << (s & 63); }
  size_t Bins() const { return binStart_.empty() ? 0 : binStart_.size() - 1; }

  uint32_t spectra_ = 0;
  std::vector<uint32_t> binStart_;  // bins + 1 starts into the peaks below
  std::vector<double> mz_;          // each peak's m/z
  std::vector<uint32_t> spectrum_;  // each peak's spectrum
  std::vector<uint32_t> unbinned_;  // spectra with a peak outside the bins
  std::vector<uint64_t> orderly_;
  std::vector<std::pair<double, uint32_t>> bases_;  // the orderly spectra by the m/z of their base peak
};

template <typename Each>
void FragmentIndex::ForEachNear(double mz, double reach, Each each) const {
  // A NaN or infinite m/z lies within no distance of any peak.
  if (!std::isfinite(mz)) return;
  const double lo = mz - reach - kSlack;
  const double hi = mz + reach + kSlack;
  const size_t bins = Bins();
  if (!(hi >= 0.0) || bins == 0) return;
  const double firstBin = std::floor((lo > 0.0 ? lo : 0.0) / kBinWidth);
  const double lastBin = std::floor(hi / kBinWidth);
  if (!(firstBin < static_cast<double>(bins))) return;
  const size_t last = lastBin < static_cast<double>(bins) ? static_cast<size_t>(lastBin) : bins - 1;
  const uint32_t end = binStart_[last + 1];
  for (uint32_t at = binStart_[static_cast<size_t>(firstBin)]; at < end; ++at) {
    const double peak = mz_[at];
    if (peak >= lo && peak <= hi) each(spectrum_[at], peak);
  }
}

}  // namespace quorlix::search

#endif
