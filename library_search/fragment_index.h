#ifndef QUORLIX_FRAGMENT_INDEX_H
#define QUORLIX_FRAGMENT_INDEX_H

#include <cstddef>
#include <cstdint>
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

  // Peaks of spectra 0, 1, ... `spectra` - 1, each spectrum's m/z values at mz[first[s]] ..
  // mz[first[s] + count[s] - 1].
  void Build(const double* mz, const uint32_t* first, const uint32_t* count, uint32_t spectra);
  uint32_t Spectra() const { return spectra_; }
  // Sets the bit of every spectrum with a peak within `reach` of one of the n m/z values (a little more is
  // taken, never less), and of every spectrum with a peak the bins do not hold. `marks` has a bit for each
  // spectrum of the index.
  void Mark(const double* mz, size_t n, double reach, std::vector<uint64_t>& marks) const;
  size_t Bytes() const;

 private:
  uint32_t spectra_ = 0;
  std::vector<uint32_t> binStart_;  // bins + 1 starts into the peaks below
  std::vector<float> offset_;       // each peak's m/z less its bin's start
  std::vector<uint32_t> spectrum_;  // each peak's spectrum
  std::vector<uint32_t> unbinned_;  // spectra with a peak outside the bins
};

}  // namespace quorlix::search

#endif
