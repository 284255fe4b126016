#include "library_search/fragment_index.h"

#include <algorithm>
#include <cmath>

namespace quorlix::search {

namespace {

// A peak's bin, or the count of bins for one the bins do not hold (NaN, infinite, negative or too large).
size_t BinOf(double mz, size_t bins) {
  if (!(mz >= 0.0)) return bins;
  const double b = std::floor(mz / FragmentIndex::kBinWidth);
  return b < static_cast<double>(bins) ? static_cast<size_t>(b) : bins;
}

// What the float offset of a peak and the product of a bin's number may be off by, and more: a peak this
// close to the edge of a window is taken.
constexpr double kSlack = 1e-6;

}  // namespace

void FragmentIndex::Build(const double* mz, const uint32_t* first, const uint32_t* count, uint32_t spectra) {
  spectra_ = spectra;
  double largest = 0.0;
  for (uint32_t s = 0; s < spectra; ++s)
    for (uint32_t k = first[s]; k < first[s] + count[s]; ++k)
      if (std::isfinite(mz[k]) && mz[k] > largest) largest = mz[k];
  const size_t bins = std::min(kMostBins, static_cast<size_t>(largest / kBinWidth) + 2);
  binStart_.assign(bins + 1, 0);
  unbinned_.clear();
  for (uint32_t s = 0; s < spectra; ++s) {
    bool outside = false;
    for (uint32_t k = first[s]; k < first[s] + count[s]; ++k) {
      const size_t b = BinOf(mz[k], bins);
      if (b == bins)
        outside = true;
      else
        ++binStart_[b + 1];
    }
    if (outside) unbinned_.push_back(s);
  }
  for (size_t b = 1; b <= bins; ++b) binStart_[b] += binStart_[b - 1];
  offset_.resize(binStart_[bins]);
  spectrum_.resize(binStart_[bins]);
  std::vector<uint32_t> next(binStart_.begin(), binStart_.end() - 1);
  for (uint32_t s = 0; s < spectra; ++s) {
    for (uint32_t k = first[s]; k < first[s] + count[s]; ++k) {
      const size_t b = BinOf(mz[k], bins);
      if (b == bins) continue;
      const uint32_t at = next[b]++;
      offset_[at] = static_cast<float>(mz[k] - static_cast<double>(b) * kBinWidth);
      spectrum_[at] = s;
    }
  }
}

void FragmentIndex::Mark(const double* mz, size_t n, double reach, std::vector<uint64_t>& marks) const {
  auto mark = [&marks](uint32_t s) { marks[s >> 6] |= uint64_t{1} << (s & 63); };
  for (uint32_t s : unbinned_) mark(s);
  const size_t bins = binStart_.empty() ? 0 : binStart_.size() - 1;
  for (size_t i = 0; i < n; ++i) {
    // A NaN or infinite query m/z lies within no distance of any peak.
    if (!std::isfinite(mz[i])) continue;
    const double lo = mz[i] - reach - kSlack;
    const double hi = mz[i] + reach + kSlack;
    if (hi < 0.0) continue;
    const size_t first = lo <= 0.0 ? 0 : BinOf(lo, bins);
    const size_t last = BinOf(hi, bins);
    for (size_t b = first; b < bins && b <= last; ++b) {
      const double start = static_cast<double>(b) * kBinWidth;
      for (uint32_t at = binStart_[b]; at < binStart_[b + 1]; ++at) {
        const double peak = start + offset_[at];
        if (peak >= lo && peak <= hi) mark(spectrum_[at]);
      }
    }
  }
}

size_t FragmentIndex::Bytes() const {
  return binStart_.capacity() * sizeof(uint32_t) + offset_.capacity() * sizeof(float) +
         spectrum_.capacity() * sizeof(uint32_t) + unbinned_.capacity() * sizeof(uint32_t);
}

}  // namespace quorlix::search
