/*
 * Build lays the peaks of all spectra out by m/z bin with a counting sort: one pass counts, a
 * second places. Mark and MarkBases then turn a query's peaks into bits, one per spectrum, and
 * only add bits to those already in `marks`. Both rely on the arrays of the last Build, and
 * `marks` must have no more words than `orderly_`.
 */
#include "library_search/fragment_index.h"

#include <algorithm>

namespace quorlix::search {

namespace {

// A peak's bin, or the count of bins for one the bins do not hold (NaN, infinite, negative or too large).
size_t BinOf(double mz, size_t bins) {
  // Written as a negation so that NaN, which fails every comparison, is turned away too.
  if (!(mz >= 0.0)) return bins;
  const double b = std::floor(mz / FragmentIndex::kBinWidth);
  // Compared as doubles before the cast, since converting an infinite or too large value to an
  // integer is undefined.
  return b < static_cast<double>(bins) ? static_cast<size_t>(b) : bins;
}

}  // namespace

void FragmentIndex::Build(const Input& in) {
  spectra_ = in.spectra;
  double largest = 0.0;
  for (uint32_t s = 0; s < in.spectra; ++s)
    for (uint32_t k = 0; k < in.count[s]; ++k)
      if (std::isfinite(in.mz[s][k]) && in.mz[s][k] > largest) largest = in.mz[s][k];
  const size_t bins = std::min(kMostBins, static_cast<size_t>(largest / kBinWidth) + 2);
  binStart_.assign(bins + 1, 0);
  unbinned_.clear();
  orderly_.assign((in.spectra + 63) / 64, 0);
  bases_.clear();
  for (uint32_t s = 0; s < in.spectra; ++s) {
    bool outside = false;
    bool ascending = true;
    const double* mz = in.mz[s];
    for (uint32_t k = 0; k < in.count[s]; ++k) {
      const size_t b = BinOf(mz[k], bins);
      if (b == bins)
        outside = true;
      else
        ++binStart_[b + 1];
      if (k > 0 && !(mz[k - 1] <= mz[k])) ascending = false;
    }
    if (outside) unbinned_.push_back(s);
    if (!outside && ascending) {
      Set(orderly_, s);
      bases_.emplace_back(in.base[s], s);
    }
  }
  std::sort(bases_.begin(), bases_.end());
  for (size_t b = 1; b <= bins; ++b) binStart_[b] += binStart_[b - 1];
  mz_.resize(binStart_[bins]);
  spectrum_.resize(binStart_[bins]);
  // A copy advances as bins fill, so `binStart_` keeps the starts that lookups need.
  std::vector<uint32_t> next(binStart_.begin(), binStart_.end() - 1);
  for (uint32_t s = 0; s < in.spectra; ++s) {
    const double* mz = in.mz[s];
    for (uint32_t k = 0; k < in.count[s]; ++k) {
      const size_t b = BinOf(mz[k], bins);
      if (b == bins) continue;
      // Within a bin peaks stand in spectrum order, not by m/z, which is why ForEachNear checks
      // every peak's distance.
      const uint32_t at = next[b]++;
      mz_[at] = mz[k];
      spectrum_[at] = s;
    }
  }
}

void FragmentIndex::Mark(const double* mz, size_t n, double reach, std::vector<uint64_t>& marks) const {
  MarkUnbinned(marks);
  for (size_t i = 0; i < n; ++i) ForEachNear(mz[i], reach, [&marks](uint32_t s, double) { Set(marks, s); });
}

void FragmentIndex::MarkBases(const double* mz, size_t n, double reach, double cutBelow,
                              std::vector<uint64_t>& marks) const {
  // A pair needs some library peak near a query peak in any case; of the orderly spectra only those whose
  // base peak is near one, or may have been cut (then another peak is the base), are left.
  std::vector<uint64_t> near(marks.size(), 0);
  Mark(mz, n, reach, near);
  std::vector<uint64_t> cut(marks.size(), 0);
  for (auto it = bases_.begin(); it != bases_.end() && it->first <= cutBelow + kSlack; ++it)
    Set(cut, it->second);
  // Spectra with unbinned peaks are never orderly, so their bits from Mark survive here.
  for (size_t w = 0; w < marks.size(); ++w) marks[w] |= near[w] & (~orderly_[w] | cut[w]);
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(mz[i])) continue;
    auto it =
        std::lower_bound(bases_.begin(), bases_.end(), std::make_pair(mz[i] - reach - kSlack, uint32_t{0}));
    for (; it != bases_.end() && it->first <= mz[i] + reach + kSlack; ++it) Set(marks, it->second);
  }
}

size_t FragmentIndex::Bytes() const {
  return binStart_.capacity() * sizeof(uint32_t) + mz_.capacity() * sizeof(double) +
         spectrum_.capacity() * sizeof(uint32_t) + unbinned_.capacity() * sizeof(uint32_t) +
         orderly_.capacity() * sizeof(uint64_t) + bases_.capacity() * sizeof(std::pair<double, uint32_t>);
}

}  // namespace quorlix::search
