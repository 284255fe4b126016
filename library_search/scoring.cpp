#include "library_search/scoring.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace quorlix {
namespace {

constexpr int kPairs = 16;

using scoring_parts::KernelWeight;
using scoring_parts::TruncInt32;

// A strict weak order on doubles that also holds for NaN (NaN after every number), so sorting stays defined
// on whatever values a host sends.
bool Before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// When RelIntensity is not a number the comparison is false and that value is returned, which is
// why the sorting below uses Before.
double PeakSize(const S_SP_PEAK& p) {
  const double intensity = p.Intensity;
  return intensity > p.RelIntensity ? intensity : p.RelIntensity;
}

// Number of decimal places of the tolerance, counted in single precision as the kernel's step was chosen.
int DecimalScale(double tolerance) {
  if (!(tolerance >= 0.0)) return 0;
  // The added 1e-9 lets the loop end for a tolerance of 0, which would otherwise stay 0 however
  // often it is multiplied. A tolerance of 0.5 gives 1 place, 0.05 gives 2, and 1 or more gives 0.
  float x = static_cast<float>(tolerance + 1e-9);
  int d = 0;
  while (x < 1.0f) {
    x *= 10.0f;
    ++d;
  }
  return d;
}

// The kernel is a bell curve over 101 slots with distance 0 in slot 50 and one step per slot. For
// a tolerance of 0.5 the step is 0.1, so slot 55 holds exp(-1), about 0.368, and slot 56 holds
// exp(-1.44), about 0.237.
void FillMzKernel(double tolerance, double* kernel, bool dropSmall) {
  // A tolerance this close to 0 would make the exponent divide by almost nothing, so only the
  // centre slot gets a weight.
  if (tolerance < 1e-10) {
    std::fill(kernel, kernel + kMzKernelSize, 0.0);
    kernel[50] = 1.0;
    return;
  }
  const double step = std::pow(10.0, -DecimalScale(tolerance));
  for (int k = -50; k <= 50; ++k) {
    const double x = k * step;
    double v = std::exp(-(x * x) / (tolerance * tolerance));
    // The lookup multiplies by 3 and caps at 1, so dropping values below a third leaves only full
    // weights. With a tolerance of 0.5, slot 55 stays (3 * 0.368 is above 1) and slot 56 becomes
    // 0.
    if (dropSmall && 3.0 * v < 1.0) v = 0.0;
    kernel[k + 50] = v;
  }
}

// The threshold filter on a list of its own; the mode must be 0, 1 or 2.
void ApplyThreshold(std::vector<S_SP_PEAK>& peaks, const S_SIMSEARCH_COND& cond) {
  const size_t n = peaks.size();
  if (cond.thresholdMode == 1) {
    // The threshold is on a scale where the largest peak is 10000. With intensities 50 and 2000
    // the peaks come to 250 and 10000, so a threshold of 300 keeps only the second. Kept peaks
    // carry the scaled value on in RelIntensity.
    const double threshold = cond.relThreshold;
    if (threshold < 1e-7) return;
    int32_t maxIntensity = 0;
    double maxRel = 0.0;
    for (const S_SP_PEAK& p : peaks) {
      if (p.Intensity > maxIntensity) maxIntensity = p.Intensity;
      if (p.RelIntensity > maxRel) maxRel = p.RelIntensity;
    }
    // The relative values are used only if their largest reaches 0.9; otherwise the scale is
    // worked out from Intensity. If that is 0 throughout, 0/0 compares false and no peak is kept.
    const bool byRel = maxRel >= 0.9;
    // Kept peaks are moved forward within the same list. The write position never passes the read
    // position, so no unread peak is overwritten.
    size_t kept = 0;
    for (const S_SP_PEAK& p : peaks) {
      const double rel = byRel
                             ? p.RelIntensity / maxRel * 10000.0
                             : static_cast<double>(p.Intensity) / static_cast<double>(maxIntensity) * 10000.0;
      if (rel > threshold) {
        peaks[kept] = p;
        peaks[kept++].RelIntensity = rel;
      }
    }
    peaks.resize(kept);
  } else if (cond.thresholdMode == 2) {
    const int32_t threshold = cond.absThreshold;
    if (threshold == 0) return;
    double sum = 0.0;
    for (const S_SP_PEAK& p : peaks) sum += p.Intensity;
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (const S_SP_PEAK& p : peaks) squares += (p.Intensity - mean) * (p.Intensity - mean);
    // Without spread no peak stands out: all of them pass, as peaks of intensity 0.
    const bool flat = squares / static_cast<double>(n) < 1.0;
    size_t kept = 0;
    for (const S_SP_PEAK& p : peaks) {
      const int32_t intensity = flat ? 0 : p.Intensity;
      // Intensity 0 passes whatever the threshold, which is what carries a flat list through; a
      // peak that really has intensity 0 passes with it.
      if (intensity > threshold || intensity == 0) {
        peaks[kept] = p;
        peaks[kept++].Intensity = intensity;
      }
    }
    peaks.resize(kept);
  }
}

bool KnownThresholdMode(const S_SIMSEARCH_COND& cond) { return cond.thresholdMode <= 2; }

// Items are written field by field in place: building a temporary item and copying it makes the copy wait for
// the two stores (a store-forwarding stall per item).
void AppendItem(std::vector<S_SCORE_ITEM>& items, double mz, int32_t intensity) {
  S_SCORE_ITEM& item = items.emplace_back();
  item.Mz = mz;
  item.Intensity = intensity;
}

// Level-difference weights by table selector; differences of 5 never occur with levels of 3 or 5 groups.
constexpr double kUnitLevelWeights[6] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
constexpr double kThreeLevelWeights[6] = {1.0, 0.66, 0.33, 0.0, 0.0, 0.0};
constexpr double kFiveLevelWeights[6] = {1.0, 0.8, 0.6, 0.4, 0.2, 0.0};

const double* LevelWeights(int tableSelector) {
  if (tableSelector == 3) return kThreeLevelWeights;
  if (tableSelector == 5) return kFiveLevelWeights;
  return kUnitLevelWeights;
}

// The interval is open at both ends. The second test serves a tolerance of 0, where the bounds
// nearly coincide and a mass differing only by rounding would fall outside them.
bool InWindow(double mz, double lo, double hi) {
  return (mz > lo && mz < hi) || (std::fabs(mz - lo) < 1e-8 && std::fabs(mz - hi) < 1e-8);
}

// Scales to 1000 for the base and rounds: 2 of 3 gives 667 and 1 of 3 gives 333. A base of 0 gives
// 0 instead of a division by zero.
int32_t Rescale(int32_t intensity, uint32_t base) {
  if (base == 0) return 0;
  return TruncInt32(intensity / static_cast<double>(base) * 1000.0 + 0.5);
}

uint32_t LargestUnsigned(const std::vector<S_SCORE_ITEM>& items) {
  uint32_t largest = 0;
  for (const S_SCORE_ITEM& item : items) largest = std::max(largest, static_cast<uint32_t>(item.Intensity));
  return largest;
}

// The precursor that stands in when no pair matched: the smallest of entry 0 and every entry of at least 0.1.
double FallbackPrecursor(const S_DATA_SP& rec, double offset) {
  // Later entries can only lower entry 0. If entry 0 is 0 it stays the smallest, and the record
  // then counts as one without a precursor unless a negative offset lifts it.
  double smallest = rec.PrecursorMZList[0];
  for (int i = 0; i < kPairs; ++i) {
    const double mz = rec.PrecursorMZList[i];
    if (mz >= 0.1 && mz < smallest) smallest = mz;
  }
  return smallest - offset;
}

double Offset(const S_SIMSEARCH_COND& cond, const S_DATA_SP& rec) {
  return cond.subtractOffset && std::fabs(rec.SpAdductMass) > 0.001 ? rec.SpAdductMass : 0.0;
}

// The precursors a pair is compared at: the largest query precursor that has a library partner within the
// tolerance, or each side's fallback. False when the precursor check rejects the pair.
bool PairPrecursors(const S_SIMSEARCH_COND& cond, const S_DATA_SP& q, const S_DATA_SP& c, double offQ,
                    double offC, double t, double& bestQ, double& bestC) {
  for (int i = 0; i < kPairs && !(q.PrecursorMZList[i] < 0.0001); ++i) {
    const double qMz = q.PrecursorMZList[i] - offQ;
    for (int k = 0; k < kPairs && !(c.PrecursorMZList[k] < 0.0001); ++k) {
      const double cMz = c.PrecursorMZList[k] - offC;
      if (std::fabs(cMz - qMz) - t < 1e-8 && qMz > 0.0 && qMz > bestQ) {
        bestQ = qMz;
        bestC = cMz;
      }
    }
  }
  if (bestQ < 0.0001) bestQ = FallbackPrecursor(q, offQ);
  if (bestC < 0.0001) bestC = FallbackPrecursor(c, offC);
  if (!cond.checkPrecursor) return true;
  if (bestQ > 0.0 && bestC > 0.0) return std::fabs(bestQ - bestC) - t < 1e-8;
  return cond.noPrecursorPass == 1 && bestQ < 1e-6 && bestC < 1e-6;
}

bool SameColEnergy(double queryEnergy, const char (&libraryText)[32]) {
  // The text must match the one-decimal form exactly: an energy of 35 matches "35.0" but not "35".
  // The buffer holds even the largest double, which needs a little over 300 characters in this
  // format.
  char formatted[400];
  std::snprintf(formatted, sizeof formatted, "%.1f", queryEnergy);
  const size_t length = strnlen(libraryText, sizeof libraryText);
  return std::strlen(formatted) == length && std::memcmp(formatted, libraryText, length) == 0;
}

// Replaces both intensity fields by a level, from groups+1 for the largest peaks down to 2 for the
// smallest. Seven peaks in 3 groups are split 3, 2, 2 and get the levels 4, 4, 4, 3, 3, 2, 2 from
// the largest down.
void RankLevels(std::vector<S_SP_PEAK>& peaks, uint32_t groups,
                std::vector<std::pair<double, size_t>>& order) {
  const size_t n = peaks.size();
  if (n == 0 || groups == 0) return;
  if (n != 1) {
    double sum = 0.0;
    for (const S_SP_PEAK& p : peaks) sum += PeakSize(p);
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (const S_SP_PEAK& p : peaks) squares += (PeakSize(p) - mean) * (PeakSize(p) - mean);
    // A standard deviation below 1 means there is nothing to rank, so all peaks share the one
    // level `groups`.
    if (std::sqrt(squares / static_cast<double>(n)) < 1.0) {
      for (S_SP_PEAK& p : peaks) {
        p.Intensity = static_cast<int32_t>(groups);
        p.RelIntensity = groups;
      }
      return;
    }
  }

  // Ordering (size, index) pairs gives the stable order by size without a merge buffer.
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = {PeakSize(peaks[i]), i};
  std::sort(order.begin(), order.end(),
            [](const std::pair<double, size_t>& a, const std::pair<double, size_t>& b) {
              // Both directions are tested before the index decides, so that equal sizes, and
              // sizes that are not numbers, still have one fixed order. As the walk below starts
              // at the back, the later of two equal peaks is placed first and may get the higher
              // level.
              if (Before(a.first, b.first)) return true;
              if (Before(b.first, a.first)) return false;
              return a.second < b.second;
            });

  // Group k (1 at the top) takes q+1 peaks while k/N does not exceed r/N; the comparison is made in single
  // precision, as the group sizes were always computed.
  const size_t q = n / groups;
  const size_t r = n % groups;
  const float inverse = 1.0f / static_cast<float>(groups);
  const float remainder = static_cast<float>(r) / static_cast<float>(groups);
  auto groupSize = [&](uint32_t k) -> int64_t {
    // The slack of 0.001 absorbs single precision rounding where k equals r, so that group r still
    // takes its extra peak.
    return static_cast<float>(k) * inverse - remainder < 0.001f ? static_cast<int64_t>(q) + 1
                                                                : static_cast<int64_t>(q);
  };
  // Walking from the largest size down, the group only moves towards the bottom; group N takes what is left.
  uint32_t g = 1;
  int64_t above = groupSize(1);  // peaks in groups 1..g
  for (size_t t = n; t-- > 0;) {
    while (g < groups && (static_cast<int64_t>(n) - above) > static_cast<int64_t>(t)) {
      ++g;
      if (g < groups) above += groupSize(g);
    }
    const int32_t level = static_cast<int32_t>(groups - g + 2);
    S_SP_PEAK& p = peaks[order[t].second];
    p.Intensity = level;
    p.RelIntensity = level;
  }
}

// With a precursor of at least 1, each peak also enters as its distance from the precursor, at the
// same size: for precursor 500, a peak at 200 adds an item at 300. Distances below 1 are not
// added. Items are appended, so `out` must arrive empty.
void BuildScoringList(const std::vector<S_SP_PEAK>& in, std::vector<S_SCORE_ITEM>& out, double precursorMz,
                      std::vector<S_SCORE_ITEM>& work) {
  // Written as a negation so that a precursor that is not a number also takes this plain path. The
  // items keep the input's order, so the peaks must already ascend by mass.
  if (!(precursorMz >= 1.0)) {
    out.reserve(in.size());
    for (const S_SP_PEAK& p : in) AppendItem(out, p.Mz, TruncInt32(PeakSize(p)));
    return;
  }
  work.clear();
  work.reserve(2 * in.size());
  for (const S_SP_PEAK& p : in) {
    const int32_t size = TruncInt32(PeakSize(p));
    AppendItem(work, p.Mz, size);
    if (precursorMz - p.Mz >= 1.0) AppendItem(work, precursorMz - p.Mz, size);
  }
  std::stable_sort(work.begin(), work.end(),
                   [](const S_SCORE_ITEM& a, const S_SCORE_ITEM& b) { return Before(a.Mz, b.Mz); });
  out.reserve(work.size());
  for (size_t i = 0; i < work.size(); ++i) {
    // Of neighbours closer than 0.001 only the last survives, and the sizes are not added up.
    // Closeness is judged link by link: 100.0000, 100.0008 and 100.0016 leave just 100.0016.
    if (i + 1 < work.size() && std::fabs(work[i + 1].Mz - work[i].Mz) < 0.001) continue;
    out.push_back(work[i]);
  }
}

// The intensity-difference score of the library's items in `lib`, which it cuts and rescales in place; `qry`
// receives the rescaled query part. A forward comparison may pass the query rescaled to its largest item and
// the sum of its rescaled intensities, which depend on the query alone.
double IntensityDifferenceOf(const std::vector<S_SCORE_ITEM>& query, std::vector<S_SCORE_ITEM>& lib,
                             bool reverse, double tolerance, std::vector<S_SCORE_ITEM>& qry,
                             const std::vector<S_SCORE_ITEM>* rescaled, double rescaledSum) {
  if (query.empty() || lib.empty()) return -1.0;
  const double t = tolerance;
  const double lowest = query[0].Mz;

  qry.clear();
  if (lowest - t - lib[0].Mz > 1e-8) {
    lib.erase(std::remove_if(lib.begin(), lib.end(),
                             [&](const S_SCORE_ITEM& item) { return lowest - t - item.Mz > 1e-8; }),
              lib.end());
  }
  if (lib.empty()) return -1.0;

  uint32_t base = 0;
  double baseMz = 0.0;
  for (const S_SCORE_ITEM& item : lib) {
    if (static_cast<uint32_t>(item.Intensity) > base) {
      base = static_cast<uint32_t>(item.Intensity);
      baseMz = item.Mz;
    }
  }
  const uint32_t queryLargest = !reverse && rescaled ? 0 : LargestUnsigned(query);
  const bool baseMatched = std::any_of(query.begin(), query.end(), [&](const S_SCORE_ITEM& item) {
    return item.Mz - t - baseMz < 1e-8 && baseMz - item.Mz - t < 1e-8;
  });
  if (!baseMatched) return -1.0;

  size_t baseRow = 0;
  for (size_t j = 0; j < lib.size(); ++j) {
    lib[j].Intensity = Rescale(lib[j].Intensity, base);
    if (lib[j].Intensity > lib[baseRow].Intensity) baseRow = j;
  }

  if (!reverse && rescaled) {
    // Already done once for every library spectrum.
  } else if (!reverse) {
    qry.reserve(query.size());
    for (const S_SCORE_ITEM& item : query) AppendItem(qry, item.Mz, Rescale(item.Intensity, queryLargest));
  } else {
    // Each row starts at the last query item taken. Items passed over as too low stay too low for every later
    // row (the rows ascend), so `low` lets later rows skip them without changing what is taken.
    size_t from = 0;
    size_t low = 0;
    for (size_t j = 0; j < lib.size(); ++j) {
      const double rowMz = lib[j].Mz;
      bool leading = true;
      for (size_t i = std::max(from, low); i < query.size(); ++i) {
        const double mz = query[i].Mz;
        if (mz - rowMz - t > 1e-8) break;
        if (mz - rowMz + t < -1e-8) {
          if (leading) low = i + 1;
          continue;
        }
        leading = false;
        const int32_t intensity = Rescale(query[i].Intensity, queryLargest);
        AppendItem(qry, mz, intensity);
        from = i;
        if (j == baseRow && intensity <= 3) return -1.0;
      }
    }
  }
  const std::vector<S_SCORE_ITEM>& qryItems = !reverse && rescaled ? *rescaled : qry;
  if (qryItems.empty()) return -1.0;

  // The query's part of the sum first, as the whole sum is taken.
  double sumAll = 0.0;
  if (!reverse && rescaled) {
    sumAll = rescaledSum;
  } else {
    for (const S_SCORE_ITEM& item : qry) sumAll += item.Intensity;
  }
  for (const S_SCORE_ITEM& item : lib) sumAll += item.Intensity;

  double diff = 0.0;
  size_t i = 0;
  size_t j = 0;
  while (i < qryItems.size() && j < lib.size()) {
    const S_SCORE_ITEM& a = qryItems[i];
    const S_SCORE_ITEM& b = lib[j];
    if (a.Mz - t - b.Mz < 1e-8 && b.Mz - a.Mz - t < 1e-8) {
      diff += std::llabs(static_cast<int64_t>(a.Intensity) - b.Intensity) / 2.0;
      ++i;
      ++j;
    } else if (b.Mz > a.Mz) {
      diff += a.Intensity;
      ++i;
    } else {
      diff += b.Intensity;
      ++j;
    }
  }
  for (; i < qryItems.size(); ++i) diff += qryItems[i].Intensity;
  for (; j < lib.size(); ++j) diff += lib[j].Intensity;

  const int32_t score = TruncInt32((1.0 - diff / sumAll) * 100.0 + 0.5);
  return static_cast<uint16_t>(static_cast<uint32_t>(score));
}

// The same on a copy of the library's items: `lib` and `qry` receive the rescaled library and query parts.
double IntensityDifference(const std::vector<S_SCORE_ITEM>& query, const std::vector<S_SCORE_ITEM>& library,
                           bool reverse, double tolerance, std::vector<S_SCORE_ITEM>& lib,
                           std::vector<S_SCORE_ITEM>& qry) {
  if (query.empty() || library.empty()) return -1.0;
  lib = library;
  return IntensityDifferenceOf(query, lib, reverse, tolerance, qry, nullptr, 0.0);
}

}  // namespace

void BuildMzKernel(double tolerance, double* kernel101) { FillMzKernel(tolerance, kernel101, true); }

// The tails beyond the tolerance stay, so a distance a little past it still earns part of a
// weight: for tolerance 0.5, slot 56 gives 3 * 0.237, about 0.71, where BuildMzKernel gives 0.
void BuildMzKernelKeepSmall(double tolerance, double* kernel101) {
  FillMzKernel(tolerance, kernel101, false);
}

void SortPeaksByMass(std::vector<S_SP_PEAK>& peaks) {
  bool sorted = true;
  for (size_t i = 1; i < peaks.size() && sorted; ++i) sorted = !(peaks[i - 1].Mz > peaks[i].Mz);
  if (sorted) return;
  // The sort is stable because BuildScoringList, when it merges, keeps the last of several peaks
  // at one mass; their order decides which size survives.
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const S_SP_PEAK& a, const S_SP_PEAK& b) { return Before(a.Mz, b.Mz); });
}

// `out` must arrive empty. On false it has not been touched.
bool FilterPeaksByThreshold(const std::vector<S_SP_PEAK>& in, std::vector<S_SP_PEAK>& out,
                            const S_SIMSEARCH_COND& cond) {
  if (in.empty() || !out.empty() || !KnownThresholdMode(cond)) return false;
  out = in;
  ApplyThreshold(out, cond);
  return true;
}

// Mode 1 makes all peaks equal and mode 2 takes natural logarithms, where Intensity loses its
// fraction: 1000 becomes 6. Other modes change nothing, but an empty list still gives false, which
// ScoreSpectrumPair turns into a rejection.
bool ApplyIntensityMode(std::vector<S_SP_PEAK>& peaks, const S_SIMSEARCH_COND& cond) {
  if (peaks.empty()) return false;
  if (cond.intensityMode == 1) {
    for (S_SP_PEAK& p : peaks) {
      p.Intensity = 1;
      p.RelIntensity = 1.0;
    }
  } else if (cond.intensityMode == 2) {
    for (S_SP_PEAK& p : peaks) {
      p.RelIntensity = p.RelIntensity > 0.0 ? std::log(p.RelIntensity) : 0.0;
      p.Intensity = p.Intensity > 0 ? TruncInt32(std::log(static_cast<double>(p.Intensity))) : 0;
    }
  }
  return true;
}

void RankIntensityLevels(std::vector<S_SP_PEAK>& peaks, uint32_t groups) {
  std::vector<std::pair<double, size_t>> order;
  RankLevels(peaks, groups, order);
}

void MakeScoringList(const std::vector<S_SP_PEAK>& in, std::vector<S_SCORE_ITEM>& out, double precursorMz) {
  if (in.empty() || !out.empty()) return;
  std::vector<S_SCORE_ITEM> work;
  BuildScoringList(in, out, precursorMz, work);
}

namespace {

// ScoreMatchedPeaks with the kernel's scale and nudge, which depend on t alone, worked out by the caller.
double MatchedPeaksTotal(const double* mzKernel, const std::vector<S_SCORE_ITEM>& reference,
                         const std::vector<S_SCORE_ITEM>& other, double t, double scale, double nudge,
                         int tableSelector, bool levelWeights) {
  const double* weights = LevelWeights(tableSelector);
  const size_t nA = reference.size();
  const size_t nB = other.size();

  double sum = 0.0;
  size_t start = 0;
  for (size_t i = 0; i < nA; ++i) {
    const double mz = reference[i].Mz;
    const double lo = mz - 10.0 * t - 1e-13;
    const double hi = mz + 10.0 * t + 1e-13;
    // Both lists are sorted, so what lies below this window lies below every later one: the search never
    // moves back, and it stops at the first item above the window.
    while (start < nB && !InWindow(other[start].Mz, lo, hi) && !(other[start].Mz >= hi)) ++start;
    if (start == nB || !InWindow(other[start].Mz, lo, hi)) continue;
    size_t last = start;
    while (last + 1 < nB && other[last + 1].Mz - hi <= 1e-8) ++last;

    const double prevMz = i > 0 ? reference[i - 1].Mz : 0.0;
    const double nextMz = i + 1 < nA ? reference[i + 1].Mz : 0.0;
    double best = 0.0;
    for (size_t j = start; j <= last; ++j) {
      const double candidate = other[j].Mz;
      const double dist = std::fabs(candidate - mz);
      const double toPrev = i > 0 ? std::fabs(candidate - prevMz) : 100.0;
      const double toNext = i + 1 < nA ? std::fabs(candidate - nextMz) : 100.0;
      if (toPrev < dist || toNext < dist) continue;

      const double w = KernelWeight(mzKernel, t, scale, nudge, dist);
      double v = w;
      if (levelWeights) {
        const int64_t diff = std::llabs(static_cast<int64_t>(reference[i].Intensity) - other[j].Intensity);
        v = diff < 6 ? w * weights[diff] : 0.0;
      }
      if (v > best) best = v;
    }
    sum += best;
  }
  return sum;
}

}  // namespace

void ScoreMatchedPeaks(const double* mzKernel, const std::vector<S_SCORE_ITEM>& reference,
                       const std::vector<S_SCORE_ITEM>& other, double tolerance, int tableSelector,
                       bool levelWeights, int intensityMode, double& total) {
  if (mzKernel == nullptr || intensityMode == 4) return;
  const double t = tolerance;
  const double scale = 1.0 / std::pow(10.0, -DecimalScale(t));
  total = MatchedPeaksTotal(mzKernel, reference, other, t, scale, 1e-7 / scale, tableSelector, levelWeights);
}

double ScoreByIntensityDifference(const std::vector<S_SCORE_ITEM>& query,
                                  const std::vector<S_SCORE_ITEM>& library, bool reverse, double tolerance) {
  std::vector<S_SCORE_ITEM> lib;
  std::vector<S_SCORE_ITEM> qry;
  return IntensityDifference(query, library, reverse, tolerance, lib, qry);
}

double ScoreSpectrumPair(const double* mzKernel, const std::vector<S_SP_PEAK>& queryPeaks,
                         const S_SIMSEARCH_COND& cond, const S_DATA_SP* queryRec, const S_DATA_SP* libraryRec,
                         double& matchPercent, bool reverse, double& refCount, bool window, double windowLow,
                         double windowHigh) {
  // A caller scoring many pairs should pass its own scratch to the other overload, which reuses
  // the buffers instead of allocating them for each pair.
  PairScoreScratch scratch;
  return ScoreSpectrumPair(mzKernel, queryPeaks, cond, queryRec, libraryRec, matchPercent, reverse, refCount,
                           window, windowLow, windowHigh, scratch);
}

double ScoreSpectrumPair(const double* mzKernel, const std::vector<S_SP_PEAK>& queryPeaks,
                         const S_SIMSEARCH_COND& cond, const S_DATA_SP* queryRec, const S_DATA_SP* libraryRec,
                         double& matchPercent, bool reverse, double& refCount, bool window, double windowLow,
                         double windowHigh, PairScoreScratch& scratch) {
  // A record that claims peaks but has no list is treated like one without peaks.
  if (queryPeaks.empty() || queryRec == nullptr || libraryRec == nullptr || libraryRec->SpecPeakCount <= 0 ||
      libraryRec->SpecPeakList == nullptr) {
    return -1.0;
  }
  const S_DATA_SP& q = *queryRec;
  const S_DATA_SP& c = *libraryRec;
  const double t = cond.tolerance - std::trunc(cond.tolerance);
  const double offQ = Offset(cond, q);
  const double offC = Offset(cond, c);

  double bestQ = 0.0;
  double bestC = 0.0;
  if (!PairPrecursors(cond, q, c, offQ, offC, t, bestQ, bestC)) return -1.0;
  if (cond.checkColEnergy && !SameColEnergy(q.QueryColEnergy, c.ColEnergy)) return -1.0;

  const S_SP_PEAK* libBegin = c.SpecPeakList;
  const S_SP_PEAK* libEnd = libBegin + c.SpecPeakCount;
  std::vector<S_SP_PEAK>& libPeaks = scratch.libraryPeaks;
  libPeaks.clear();
  if (window) {
    const double low = c.PrecursorMZList[0] + windowLow;
    const double high = c.PrecursorMZList[0] + windowHigh;
    libPeaks.reserve(static_cast<size_t>(c.SpecPeakCount));
    std::copy_if(libBegin, libEnd, std::back_inserter(libPeaks),
                 [&](const S_SP_PEAK& p) { return !(low < p.Mz && p.Mz < high); });
  } else {
    libPeaks.assign(libBegin, libEnd);
  }
  SortPeaksByMass(libPeaks);

  // The filter runs on the lists themselves (the same result as filtering into fresh ones); an unknown
  // threshold mode leaves both sides empty.
  std::vector<S_SP_PEAK>& qryPeaks = scratch.queryPeaks;
  qryPeaks.clear();
  if (KnownThresholdMode(cond)) {
    qryPeaks.assign(queryPeaks.begin(), queryPeaks.end());
    ApplyThreshold(qryPeaks, cond);
    if (!libPeaks.empty()) ApplyThreshold(libPeaks, cond);
  } else {
    libPeaks.clear();
  }

  const int mode = cond.intensityMode;
  // A query without any intensity has none to compare: the reverse comparison rejects it at the library's
  // base peak, and the forward one must not score it either.
  if (mode == 4 && std::none_of(queryPeaks.begin(), queryPeaks.end(), [](const S_SP_PEAK& p) {
        return p.Intensity != 0 || p.RelIntensity > 0.0;
      })) {
    return -1.0;
  }
  if (mode != 0) {
    if (!ApplyIntensityMode(qryPeaks, cond) || !ApplyIntensityMode(libPeaks, cond)) return -1.0;
    if (mode == 3 || mode == 5) {
      RankLevels(qryPeaks, static_cast<uint32_t>(mode), scratch.ranks);
      RankLevels(libPeaks, static_cast<uint32_t>(mode), scratch.ranks);
    } else if (mode > 5) {
      return -1.0;
    }
  }

  if (cond.subtractOffset) {
    for (S_SP_PEAK& p : qryPeaks) p.Mz -= offQ;
    for (S_SP_PEAK& p : libPeaks) p.Mz -= offC;
  }

  std::vector<S_SCORE_ITEM>& qryItems = scratch.queryItems;
  std::vector<S_SCORE_ITEM>& libItems = scratch.libraryItems;
  qryItems.clear();
  libItems.clear();
  if (!qryPeaks.empty()) BuildScoringList(qryPeaks, qryItems, cond.neutralLoss ? bestQ : 0.0, scratch.work);
  if (!libPeaks.empty()) BuildScoringList(libPeaks, libItems, cond.neutralLoss ? bestC : 0.0, scratch.work);

  double score;
  if (mode == 4) {
    score = IntensityDifference(qryItems, libItems, reverse, t, scratch.work, scratch.work2);
  } else {
    const std::vector<S_SCORE_ITEM>& a = reverse ? libItems : qryItems;
    const std::vector<S_SCORE_ITEM>& b = reverse ? qryItems : libItems;
    const int selector = mode == 2 || mode == 3 || mode == 5 ? mode : 0;
    double total = 0.0;
    ScoreMatchedPeaks(mzKernel, a, b, t, selector, mode != 1, mode, total);
    const double n = static_cast<double>(a.size());
    refCount = n;
    score = total / (n / 100.0);
  }

  // No count of matched peaks is kept, so the percentage is 0 (not a number once the filter left no query
  // peak).
  matchPercent = 0.0 * 100.0 / static_cast<double>(qryPeaks.size());
  if (cond.addPercent == 1) score += matchPercent;
  return score;
}

PairScorer::PairScorer(const double* mzKernel, const std::vector<S_SP_PEAK>& queryPeaks,
                       const S_SIMSEARCH_COND& cond, const S_DATA_SP& queryRec, bool reverse, bool window,
                       double windowLow, double windowHigh)
    : kernel_(mzKernel),
      queryPeaks_(queryPeaks),
      cond_(cond),
      queryRec_(queryRec),
      reverse_(reverse),
      window_(window),
      windowLow_(windowLow),
      windowHigh_(windowHigh) {
  t_ = cond.tolerance - std::trunc(cond.tolerance);
  scale_ = 1.0 / std::pow(10.0, -DecimalScale(t_));
  nudge_ = 1e-7 / scale_;
  queryOffset_ = Offset(cond, queryRec);
  std::snprintf(queryEnergy_, sizeof queryEnergy_, "%.1f", queryRec.QueryColEnergy);
  queryEnergyLength_ = std::strlen(queryEnergy_);
  const int mode = cond.intensityMode;
  fast_ = !window && cond.thresholdMode == 0 && !cond.neutralLoss &&
          (mode == 0 || mode == 1 || mode == 2 || mode == 4) && !queryPeaks.empty();
  if (!fast_) return;
  queryWithoutIntensity_ = std::none_of(queryPeaks.begin(), queryPeaks.end(), [](const S_SP_PEAK& p) {
    return p.Intensity != 0 || p.RelIntensity > 0.0;
  });
  // The query's side as ScoreSpectrumPair prepares it for every pair: no threshold, then the intensity mode
  // and the offset.
  std::vector<S_SP_PEAK> peaks(queryPeaks);
  if (mode != 0) ApplyIntensityMode(peaks, cond);
  if (cond.subtractOffset)
    for (S_SP_PEAK& p : peaks) p.Mz -= queryOffset_;
  BuildScoringList(peaks, queryItems_, 0.0, work_);
  queryCount_ = peaks.size();
  if (mode == 4 && !reverse) {
    const uint32_t largest = LargestUnsigned(queryItems_);
    for (const S_SCORE_ITEM& item : queryItems_)
      AppendItem(rescaledQuery_, item.Mz, Rescale(item.Intensity, largest));
    for (const S_SCORE_ITEM& item : rescaledQuery_) rescaledSum_ += item.Intensity;
  }
}

double PairScorer::General(const S_DATA_SP& library, const LibraryPeaks& peaks, double& matchPercent,
                           double& refCount) {
  if (peaks.list && peaks.list == library.SpecPeakList &&
      static_cast<size_t>(library.SpecPeakCount) == peaks.count)
    return ScoreSpectrumPair(kernel_, queryPeaks_, cond_, &queryRec_, &library, matchPercent, reverse_,
                             refCount, window_, windowLow_, windowHigh_, scratch_);
  CopyPeaks(peaks, libraryList_);
  S_DATA_SP rec = library;
  rec.SpecPeakList = libraryList_.data();
  rec.SpecPeakCount = static_cast<int32_t>(libraryList_.size());
  return ScoreSpectrumPair(kernel_, queryPeaks_, cond_, &queryRec_, &rec, matchPercent, reverse_, refCount,
                           window_, windowLow_, windowHigh_, scratch_);
}

double PairScorer::Score(const S_DATA_SP& library, const LibraryPeaks& peaks, double& matchPercent,
                         double& refCount) {
  if (queryPeaks_.empty() || peaks.count == 0) return -1.0;
  if (!fast_) return General(library, peaks, matchPercent, refCount);
  const auto mzAt = [&peaks](size_t i) { return peaks.list ? peaks.list[i].Mz : peaks.mz[i]; };
  // A list out of order is sorted first: left to the general path.
  for (size_t i = 1; i < peaks.count; ++i)
    if (mzAt(i - 1) > mzAt(i)) return General(library, peaks, matchPercent, refCount);

  const S_DATA_SP& q = queryRec_;
  const S_DATA_SP& c = library;
  const double t = t_;
  const double offQ = queryOffset_;
  const double offC = Offset(cond_, c);
  double bestQ = 0.0;
  double bestC = 0.0;
  if (!PairPrecursors(cond_, q, c, offQ, offC, t, bestQ, bestC)) return -1.0;
  if (cond_.checkColEnergy && !SameEnergyAsQuery(c)) return -1.0;
  const int mode = cond_.intensityMode;
  if (mode == 4 && queryWithoutIntensity_) return -1.0;

  // The library's side: each peak's size as the intensity mode leaves it, its m/z less the offset.
  std::vector<S_SCORE_ITEM>& lib = libraryItems_;
  lib.clear();
  lib.reserve(peaks.count);
  const bool subtract = cond_.subtractOffset;
  for (size_t i = 0; i < peaks.count; ++i) {
    int32_t intensity = peaks.list ? peaks.list[i].Intensity : peaks.intensity[i];
    double rel = peaks.list ? peaks.list[i].RelIntensity : peaks.rel[i];
    if (mode == 1) {
      intensity = 1;
      rel = 1.0;
    } else if (mode == 2) {
      rel = rel > 0.0 ? std::log(rel) : 0.0;
      intensity = intensity > 0 ? TruncInt32(std::log(static_cast<double>(intensity))) : 0;
    }
    const double size = intensity > rel ? intensity : rel;
    AppendItem(lib, subtract ? mzAt(i) - offC : mzAt(i), TruncInt32(size));
  }

  double score;
  if (mode == 4) {
    score = IntensityDifferenceOf(queryItems_, lib, reverse_, t, work2_, &rescaledQuery_, rescaledSum_);
  } else {
    const std::vector<S_SCORE_ITEM>& a = reverse_ ? lib : queryItems_;
    const std::vector<S_SCORE_ITEM>& b = reverse_ ? queryItems_ : lib;
    const int selector = mode == 2 ? 2 : 0;
    const double total =
        kernel_ ? MatchedPeaksTotal(kernel_, a, b, t, scale_, nudge_, selector, mode != 1) : 0.0;
    const double n = static_cast<double>(a.size());
    refCount = n;
    score = total / (n / 100.0);
  }
  matchPercent = 0.0 * 100.0 / static_cast<double>(queryCount_);
  if (cond_.addPercent == 1) score += matchPercent;
  return score;
}

void CopyPeaks(const LibraryPeaks& peaks, std::vector<S_SP_PEAK>& out) {
  if (peaks.list) {
    out.assign(peaks.list, peaks.list + peaks.count);
    return;
  }
  out.resize(peaks.count);
  for (size_t i = 0; i < peaks.count; ++i) {
    S_SP_PEAK& p = out[i];
    p.Mz = peaks.mz[i];
    p.Intensity = peaks.intensity[i];
    p.RelIntensity = peaks.rel[i];
    p.Value4 = 0;
  }
}

double BasePeakMz(const LibraryPeaks& peaks) {
  uint32_t base = 0;
  double baseMz = 0.0;
  for (size_t i = 0; i < peaks.count; ++i) {
    const int32_t intensity = peaks.list ? peaks.list[i].Intensity : peaks.intensity[i];
    const double rel = peaks.list ? peaks.list[i].RelIntensity : peaks.rel[i];
    const double size = intensity > rel ? intensity : rel;
    const uint32_t sized = static_cast<uint32_t>(TruncInt32(size));
    if (sized > base) {
      base = sized;
      baseMz = peaks.list ? peaks.list[i].Mz : peaks.mz[i];
    }
  }
  return baseMz;
}

double PairScorer::BaseCutBelow() const {
  return queryItems_.empty() ? -HUGE_VAL : queryItems_[0].Mz - t_ - 1e-8;
}

bool PairScorer::SumsFromIndex() const {
  // Presence scoring compares the query's items with the library's peaks as they are; every peak the index
  // finds within the reach must lie inside the window of 10 t, so that the whole score is in what it finds.
  const double reach = Reach();
  if (!(fast_ && cond_.intensityMode == 1 && t_ >= 1e-6 && reach >= 0.0 && reach + 1e-5 < 10.0 * t_))
    return false;
  // Reversed, the query's items are the partners: the window's walk over them holds only for finite ones.
  return !reverse_ || std::all_of(queryItems_.begin(), queryItems_.end(),
                                  [](const S_SCORE_ITEM& item) { return std::isfinite(item.Mz); });
}

double PairScorer::ScoreFromSum(const S_DATA_SP& library, double total, double& matchPercent,
                                double& refCount) {
  const S_DATA_SP& c = library;
  double bestQ = 0.0;
  double bestC = 0.0;
  if (!PairPrecursors(cond_, queryRec_, c, queryOffset_, Offset(cond_, c), t_, bestQ, bestC)) return -1.0;
  if (cond_.checkColEnergy && !SameEnergyAsQuery(c)) return -1.0;
  const double n =
      static_cast<double>(reverse_ ? static_cast<size_t>(library.SpecPeakCount) : queryItems_.size());
  refCount = n;
  double score = total / (n / 100.0);
  matchPercent = 0.0 * 100.0 / static_cast<double>(queryCount_);
  if (cond_.addPercent == 1) score += matchPercent;
  return score;
}

bool PairScorer::SameEnergyAsQuery(const S_DATA_SP& library) const {
  return strnlen(library.ColEnergy, sizeof library.ColEnergy) == queryEnergyLength_ &&
         std::memcmp(queryEnergy_, library.ColEnergy, queryEnergyLength_) == 0;
}

double PairScorer::Reach() const {
  const double t = t_;
  const int mode = cond_.intensityMode;
  if (cond_.neutralLoss || cond_.subtractOffset || mode > 5 || !std::isfinite(t) || !kernel_) return -1.0;
  // Mode 4 scores only a pair whose library base peak has a query peak within t.
  if (mode == 4) return t + 1e-8;
  // Otherwise a library item counts only with a weight above 0: within t (and the weight's 1e-8), or where
  // the kernel entry its distance falls on is above 0; and never outside the window of 10 t.
  int top = kMzKernelSize - 1;
  while (top >= 50 && !(kernel_[top] > 0.0)) --top;
  for (int k = 50; k <= top; ++k)
    if (!std::isfinite(kernel_[k])) return -1.0;
  const double byKernel = top < 50 ? 0.0 : (top - 49) / scale_;
  return std::min(std::max(t + 1e-8, byKernel), 10.0 * t + 2e-8);
}

void ReversePrecursorPairs(S_DATA_SP& rec) {
  // Here a pair counts only with both values set, and the run ends at the first that lacks one:
  // ids 4, 5, 6, 0 with m/z set for the first three become 6, 5, 4, 0. Entries past the run stay
  // where they are.
  if (rec.PrecursorMZList[1] == 0.0 || rec.PrecursorSP_IDList[1] == 0) return;
  int run = 0;
  while (run < kPairs && rec.PrecursorMZList[run] != 0.0 && rec.PrecursorSP_IDList[run] != 0) ++run;
  if (run < 2) return;
  std::reverse(rec.PrecursorMZList, rec.PrecursorMZList + run);
  std::reverse(rec.PrecursorSP_IDList, rec.PrecursorSP_IDList + run);
}

}  // namespace quorlix
