#ifndef QUORLIX_SCORING_H
#define QUORLIX_SCORING_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "quorlix/quorlix.h"

// Spectrum scoring: the preparation of peak lists, the two peak-matching scores and the pair score that the
// similarity searches run per candidate. Nothing here touches a database or keeps state; the only shared
// input is the m/z kernel (101 doubles, entry 50 for distance 0), which the searches build once per library
// file.
namespace quorlix {

// One entry of a scoring list: a fragment or neutral-loss m/z and the peak's size truncated toward zero.
struct S_SCORE_ITEM {
  double Mz;
  int32_t Intensity;
};

inline constexpr int kMzKernelSize = 101;

// Small steps that the pair score and the searches that work out parts of it share.
namespace scoring_parts {

// Truncation toward zero as the x86 conversion does it: NaN and values outside the int32 range give
// INT32_MIN. Several results depend on that (an intensity-difference score over an empty total comes out as
// 0).
inline int32_t TruncInt32(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The weight of a partner `dist` away, by the kernel's entry for that distance (scale and nudge as
// ScoreMatchedPeaks derives them from t): within t it counts whole.
inline double KernelWeight(const double* kernel, double t, double scale, double nudge, double dist) {
  const int64_t raw = static_cast<int64_t>(TruncInt32((dist + nudge) * scale + 0.999999)) + 50;
  const int idx = static_cast<int>(raw < 0 ? 0 : raw > kMzKernelSize - 1 ? kMzKernelSize - 1 : raw);
  double w = 3.0 * kernel[idx] < 1.0 ? 3.0 * kernel[idx] : 1.0;
  if (dist - t > 1e-8 && w > 0.99999 && idx < kMzKernelSize - 1) {
    w = 3.0 * kernel[idx + 1];
  } else if (dist - t < 1e-8 && w < 0.99999 && idx > 0) {
    w = 1.0;
  }
  return w;
}

}  // namespace scoring_parts

// The kernel of SimilaritySearch: weights whose triple is below 1 are set to 0.
void BuildMzKernel(double tolerance, double* kernel101);
// The kernel of searchSP: every weight is kept, so partners a little beyond the tolerance still count partly.
void BuildMzKernelKeepSmall(double tolerance, double* kernel101);

// Stable by ascending m/z; a list that is already in order is not touched.
void SortPeaksByMass(std::vector<S_SP_PEAK>& peaks);

// Fills `out` (which must be empty) with the peaks of `in` that pass the condition's threshold. False, with
// `out` unchanged, for an empty input, a non-empty output or an unknown threshold mode.
bool FilterPeaksByThreshold(const std::vector<S_SP_PEAK>& in, std::vector<S_SP_PEAK>& out,
                            const S_SIMSEARCH_COND& cond);

// Presence (mode 1) or logarithm (mode 2) intensities; other modes leave the list as it is. False for an
// empty list.
bool ApplyIntensityMode(std::vector<S_SP_PEAK>& peaks, const S_SIMSEARCH_COND& cond);

// Replaces intensity and relative intensity of every peak by its level among `groups` groups of sizes (N+1
// for the largest sizes down to 2); a list without spread gets N everywhere. A group count of 0 leaves the
// list unchanged.
void RankIntensityLevels(std::vector<S_SP_PEAK>& peaks, uint32_t groups);

// Fills `out` (which must be empty) from `in`. With a precursor of 1.0 or more, neutral-loss items are added
// and the result is sorted and thinned so that no two neighbours lie closer than 0.001.
void MakeScoringList(const std::vector<S_SP_PEAK>& in, std::vector<S_SCORE_ITEM>& out, double precursorMz);

// Sum over the reference items of the weight of their best partner in `other`. Both lists sorted by m/z.
// Without a kernel (null) or in intensity mode 4, `total` is left as the caller set it.
void ScoreMatchedPeaks(const double* mzKernel, const std::vector<S_SCORE_ITEM>& reference,
                       const std::vector<S_SCORE_ITEM>& other, double tolerance, int tableSelector,
                       bool levelWeights, int intensityMode, double& total);

// Intensity-difference score 0..100 of a query and a library list (both sorted by m/z), or -1.0 when the pair
// cannot be scored.
double ScoreByIntensityDifference(const std::vector<S_SCORE_ITEM>& query,
                                  const std::vector<S_SCORE_ITEM>& library, bool reverse, double tolerance);

// Working lists of ScoreSpectrumPair. A search that passes the same one for all its candidates saves the
// allocations of each call; results never depend on what it held before.
struct PairScoreScratch {
  std::vector<S_SP_PEAK> queryPeaks;
  std::vector<S_SP_PEAK> libraryPeaks;
  std::vector<S_SCORE_ITEM> queryItems;
  std::vector<S_SCORE_ITEM> libraryItems;
  std::vector<S_SCORE_ITEM> work;
  std::vector<S_SCORE_ITEM> work2;
  std::vector<std::pair<double, size_t>> ranks;
};

// Similarity percentage of a query spectrum (peaks sorted by m/z) and a library spectrum, or -1.0 for a
// rejected pair. matchPercent is written on every path that reaches scoring, refCount except in intensity
// mode 4.
double ScoreSpectrumPair(const double* mzKernel, const std::vector<S_SP_PEAK>& queryPeaks,
                         const S_SIMSEARCH_COND& cond, const S_DATA_SP* queryRec, const S_DATA_SP* libraryRec,
                         double& matchPercent, bool reverse, double& refCount, bool window, double windowLow,
                         double windowHigh);
double ScoreSpectrumPair(const double* mzKernel, const std::vector<S_SP_PEAK>& queryPeaks,
                         const S_SIMSEARCH_COND& cond, const S_DATA_SP* queryRec, const S_DATA_SP* libraryRec,
                         double& matchPercent, bool reverse, double& refCount, bool window, double windowLow,
                         double windowHigh, PairScoreScratch& scratch);

// A library spectrum's peaks as scoring reads them: an array of peaks, or three arrays of their m/z values,
// intensities and relative intensities.
struct LibraryPeaks {
  const S_SP_PEAK* list = nullptr;
  const double* mz = nullptr;
  const int32_t* intensity = nullptr;
  const double* rel = nullptr;
  size_t count = 0;
};

// The peaks as a list (the fourth value of each is 0 where they come from the three arrays).
void CopyPeaks(const LibraryPeaks& peaks, std::vector<S_SP_PEAK>& out);

// The m/z of the base peak that the intensity-difference score finds in a library list taken as it is (no
// threshold, no window, none of it cut): the first of the largest sizes, 0 when every size is 0.
double BasePeakMz(const LibraryPeaks& peaks);

// The pair score of one query against the spectra of a library file: what depends only on the query and the
// settings is worked out once, and the library side of the common settings (no precursor window, threshold
// or neutral losses; intensity mode 0, 1, 2 or 4) is built without copies. Every result is
// ScoreSpectrumPair's for the same pair. The query's peaks, record and kernel must outlive the scorer.
class PairScorer {
 public:
  PairScorer(const double* mzKernel, const std::vector<S_SP_PEAK>& queryPeaks, const S_SIMSEARCH_COND& cond,
             const S_DATA_SP& queryRec, bool reverse, bool window, double windowLow, double windowHigh);
  // `library` is the library record; `peaks` its peaks (library.SpecPeakList and SpecPeakCount are read only
  // when `peaks` holds no list).
  double Score(const S_DATA_SP& library, const LibraryPeaks& peaks, double& matchPercent, double& refCount);
  // The farthest a library peak may lie from every query peak with the pair still scoring above 0, for
  // settings that compare peaks at their own m/z; negative where no such bound holds (neutral losses,
  // offset masses, an unknown mode or a tolerance that is no number).
  double Reach() const;
  // Presence scores: the score is the sum over the reference items (the query's, or reversed the library's)
  // of the weight of their best partner, which an index of the library's peaks can add up by itself;
  // ScoreFromSum then gives the pair score.
  bool SumsFromIndex() const;
  // Intensity difference without threshold or window: a pair scores only when the library's base peak, which
  // is BasePeakMz unless the cut below the query's lowest item took it, has a query item within Reach.
  // Library base peaks below BaseCutBelow may have been cut.
  bool FiltersByBasePeak() const { return fast_ && cond_.intensityMode == 4; }
  double BaseCutBelow() const;
  const std::vector<S_SCORE_ITEM>& QueryItems() const { return queryItems_; }
  bool Reverse() const { return reverse_; }
  // Reversed: the weight query item `mz` gives library peak j of the n ascending m/z values, 0 when it is
  // nearer a neighbour of the peak.
  double PeakWeight(const double* libraryMz, size_t j, size_t n, double mz) const {
    return PartnerWeight(mz, libraryMz[j], j > 0 ? &libraryMz[j - 1] : nullptr,
                         j + 1 < n ? &libraryMz[j + 1] : nullptr);
  }
  // The weight a library peak at `mz` gives query item i, 0 when it is nearer a neighbour of the item.
  double ItemWeight(size_t i, double mz) const {
    const std::vector<S_SCORE_ITEM>& ref = queryItems_;
    return PartnerWeight(mz, ref[i].Mz, i > 0 ? &ref[i - 1].Mz : nullptr,
                         i + 1 < ref.size() ? &ref[i + 1].Mz : nullptr);
  }
  // The pair score of a library spectrum whose peaks sum to `total` (above 0) for the query's items.
  double ScoreFromSum(const S_DATA_SP& library, double total, double& matchPercent, double& refCount);

 private:
  double General(const S_DATA_SP& library, const LibraryPeaks& peaks, double& matchPercent, double& refCount);
  // The weight of a partner at `mz` for a reference item at `at` whose neighbours lie at *prev and *next
  // (null: none, counted 100 away, as ScoreMatchedPeaks counts them): 0 when a neighbour is nearer.
  double PartnerWeight(double mz, double at, const double* prev, const double* next) const {
    const double dist = std::fabs(mz - at);
    const double toPrev = prev ? std::fabs(mz - *prev) : 100.0;
    const double toNext = next ? std::fabs(mz - *next) : 100.0;
    if (toPrev < dist || toNext < dist) return 0.0;
    return scoring_parts::KernelWeight(kernel_, t_, scale_, nudge_, dist);
  }
  bool SameEnergyAsQuery(const S_DATA_SP& library) const;

  const double* kernel_;
  const std::vector<S_SP_PEAK>& queryPeaks_;
  S_SIMSEARCH_COND cond_;
  const S_DATA_SP& queryRec_;
  bool reverse_, window_;
  double windowLow_, windowHigh_;
  double t_ = 0.0;
  double scale_ = 1.0, nudge_ = 0.0;  // of the kernel's distances, as ScoreMatchedPeaks takes them
  double queryOffset_ = 0.0;
  char queryEnergy_[400] = {};
  size_t queryEnergyLength_ = 0;
  bool fast_ = false;
  bool queryWithoutIntensity_ = false;
  std::vector<S_SCORE_ITEM> queryItems_;
  size_t queryCount_ = 0;
  // Mode 4, forward: the query's items rescaled to its largest, and the sum of their intensities.
  std::vector<S_SCORE_ITEM> rescaledQuery_;
  double rescaledSum_ = 0.0;
  std::vector<S_SCORE_ITEM> libraryItems_, work_, work2_;
  std::vector<S_SP_PEAK> libraryList_;
  PairScoreScratch scratch_;
};

// Reverses the leading run of set precursor pairs, so that entry 0 names the nearest precursor.
void ReversePrecursorPairs(S_DATA_SP& rec);

}  // namespace quorlix

#endif  // QUORLIX_SCORING_H
