/*
 * Scores one query spectrum against candidate spectra and keeps the best totals. A Settings value
 * fixes the mode and tolerances; Score turns it into a kernel table, and Prepare turns the query
 * into sorted m/z values with one item per peak. Of then checks a candidate, sorts it if needed
 * and goes to Matched, or to IntensityDifference in mode 4. A result of -1 means no score.
 * HitTotal scales the result for TopHits, and the Scratch passed in holds working arrays that the
 * next call overwrites.
 */
#include "bench/lean_score.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qxbench::lean {

namespace {

// Every step below keeps the library's arithmetic and comparisons as they are (the 1e-8 margins, the order of
// sums, single precision where the library counts in it): the scores must be equal, not close.

int32_t TruncInt32(double v) {
  // The test is negated so that NaN fails it too; casting NaN or an out-of-range double to int32_t
  // is undefined.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// NaN sorts after every number. With a plain < a NaN would be equivalent to everything, which
// breaks the ordering std::sort requires.
bool Before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

double PeakSize(const S_SP_PEAK& p) {
  const double intensity = p.Intensity;
  return intensity > p.RelIntensity ? intensity : p.RelIntensity;
}

// Counts the multiplications by ten that bring the tolerance to 1 or more: 0.01 gives 2, 0.3 gives
// 1. The added 1e-9 absorbs single precision error and lets the loop end for a tolerance of 0.
int DecimalScale(double tolerance) {
  if (!(tolerance >= 0.0)) return 0;
  float x = static_cast<float>(tolerance + 1e-9);
  int d = 0;
  while (x < 1.0f) {
    x *= 10.0f;
    ++d;
  }
  return d;
}

bool InWindow(double mz, double lo, double hi) {
  // The second clause serves a tolerance of 0, where lo and hi nearly coincide and the open
  // interval would miss an m/z that differs by rounding.
  return (mz > lo && mz < hi) || (std::fabs(mz - lo) < 1e-8 && std::fabs(mz - hi) < 1e-8);
}

// Puts an intensity on a scale where the base is 1000, rounding halves up: 1 of 3 gives 333.
int32_t Rescale(int32_t intensity, uint32_t base) {
  if (base == 0) return 0;
  return TruncInt32(intensity / static_cast<double>(base) * 1000.0 + 0.5);
}

constexpr double kUnitWeights[6] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
// Indexed by how far apart two levels are: equal levels count fully, neighbours 0.66, two apart
// 0.33.
constexpr double kThreeLevelWeights[6] = {1.0, 0.66, 0.33, 0.0, 0.0, 0.0};

bool Sorted(const double* mz, size_t n) {
  for (size_t i = 1; i < n; ++i)
    if (mz[i - 1] > mz[i]) return false;
  return true;
}

// The levels of `groups` groups by size, the largest sizes at the top; without spread every peak gets
// `groups`.
void RankLevels(const double* size, size_t n, uint32_t groups, int32_t* level,
                std::vector<std::pair<double, size_t>>& order) {
  if (n == 0 || groups == 0) return;
  if (n != 1) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += size[i];
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (size_t i = 0; i < n; ++i) squares += (size[i] - mean) * (size[i] - mean);
    // The population standard deviation decides. A single peak skips this test and is ranked, so
    // with three groups it gets level 4, not 3.
    if (std::sqrt(squares / static_cast<double>(n)) < 1.0) {
      std::fill(level, level + n, static_cast<int32_t>(groups));
      return;
    }
  }
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = {size[i], i};
  std::sort(order.begin(), order.end(),
            [](const std::pair<double, size_t>& a, const std::pair<double, size_t>& b) {
              if (Before(a.first, b.first)) return true;
              if (Before(b.first, a.first)) return false;
              // Equal sizes keep peak order, and since levels are dealt from the end, the later of
              // two equal peaks is ranked higher.
              return a.second < b.second;
            });
  const size_t q = n / groups;
  const size_t r = n % groups;
  const float inverse = 1.0f / static_cast<float>(groups);
  const float remainder = static_cast<float>(r) / static_cast<float>(groups);
  auto groupSize = [&](uint32_t k) -> int64_t {
    // The first n % groups groups take one peak more. For 7 peaks in 3 groups the sizes are 3, 2
    // and 2.
    return static_cast<float>(k) * inverse - remainder < 0.001f ? static_cast<int64_t>(q) + 1
                                                                : static_cast<int64_t>(q);
  };
  uint32_t g = 1;
  int64_t above = groupSize(1);
  for (size_t t = n; t-- > 0;) {
    while (g < groups && (static_cast<int64_t>(n) - above) > static_cast<int64_t>(t)) {
      ++g;
      if (g < groups) above += groupSize(g);
    }
    // Levels run from groups + 1 down to 2: with 7 peaks in 3 groups the top three get 4, the next
    // two 3, the last two 2.
    level[order[t].second] = static_cast<int32_t>(groups - g + 2);
  }
}

// The sizes of one side as the mode scores them; mode 1 needs none.
void ModeItems(int mode, const double* size, size_t n, std::vector<int32_t>& items,
               std::vector<std::pair<double, size_t>>& ranks) {
  items.resize(n);
  if (mode == 3) {
    RankLevels(size, n, 3, items.data(), ranks);
  } else if (mode == 4) {
    for (size_t i = 0; i < n; ++i) items[i] = TruncInt32(size[i]);
  } else {
    std::fill(items.begin(), items.end(), 1);
  }
}

}  // namespace

Settings SimilaritySettings(int mode, bool checkPrecursor, bool reverse, float fileTolerance) {
  Settings s;
  s.mode = mode;
  s.checkPrecursor = checkPrecursor;
  s.reverse = reverse;
  s.kernelTolerance = static_cast<double>(fileTolerance);
  // Rounding to six decimals removes the float's excess digits, so 0.3f becomes 0.3. Only the
  // fractional part is kept as the matching tolerance, while the kernel uses the unrounded value.
  const double block = std::trunc(static_cast<double>(fileTolerance) * 1000000.0 + 0.5) / 1000000.0;
  s.tolerance = block - std::trunc(block);
  return s;
}

Settings SearchSPSettings(int mode, bool checkPrecursor, double tolerance) {
  Settings s;
  s.mode = mode;
  s.checkPrecursor = checkPrecursor;
  s.searchSP = true;
  s.kernelTolerance = tolerance;
  s.tolerance = tolerance - std::trunc(tolerance);
  return s;
}

Score::Score(const Settings& settings) : s_(settings) {
  const double tol = s_.kernelTolerance;
  // A tolerance near 0 would divide by zero below, so the table becomes a single spike at its
  // centre, entry 50.
  if (tol < 1e-10) {
    std::fill(kernel_, kernel_ + 101, 0.0);
    kernel_[50] = 1.0;
  } else {
    const double step = std::pow(10.0, -DecimalScale(tol));
    for (int k = -50; k <= 50; ++k) {
      const double x = k * step;
      double v = std::exp(-(x * x) / (tol * tol));
      // Outside searchSP, entries whose tripled value is under 1 are cut. At 0.01 the first step
      // (0.37) stays and the second (0.018) becomes 0.
      if (!s_.searchSP && 3.0 * v < 1.0) v = 0.0;
      kernel_[k + 50] = v;
    }
  }
  scale_ = 1.0 / std::pow(10.0, -DecimalScale(s_.tolerance));
  nudge_ = 1e-7 / scale_;
  weights_ = s_.mode == 3 ? kThreeLevelWeights : kUnitWeights;
}

Score::Query Score::Prepare(const std::vector<S_SP_PEAK>& peaks, double precursor) const {
  Query q;
  q.precursor = precursor;
  std::vector<S_SP_PEAK> sorted = peaks;
  std::vector<double> mz(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) mz[i] = sorted[i].Mz;
  if (!Sorted(mz.data(), mz.size()))
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const S_SP_PEAK& a, const S_SP_PEAK& b) { return Before(a.Mz, b.Mz); });
  std::vector<double> size;
  for (const S_SP_PEAK& p : sorted) {
    q.mz.push_back(p.Mz);
    size.push_back(PeakSize(p));
  }
  q.noIntensity = std::none_of(peaks.begin(), peaks.end(),
                               [](const S_SP_PEAK& p) { return p.Intensity != 0 || p.RelIntensity > 0.0; });
  std::vector<std::pair<double, size_t>> ranks;
  ModeItems(s_.mode, size.data(), size.size(), q.items, ranks);
  if (s_.mode == 4) {
    // Compared as unsigned, as IntensityDifference does for the candidate's base, so both sides
    // choose their base by the same rule.
    for (int32_t v : q.items) q.largest = std::max(q.largest, static_cast<uint32_t>(v));
    for (int32_t v : q.items) {
      q.rescaled.push_back(Rescale(v, q.largest));
      q.rescaledSum += q.rescaled.back();
    }
  }
  return q;
}

Score::Query Score::Prepare(const S_MASS_QUERYREC& rec) const {
  std::vector<S_SP_PEAK> peaks;
  int32_t largest = 0;
  for (uint32_t i = 0; rec.peaks && i < rec.peakCount; ++i) {
    largest = std::max(largest, rec.peaks[i].intensity);
    S_SP_PEAK p{};
    p.Mz = rec.peaks[i].mz / 10000.0;
    p.Intensity = rec.peaks[i].intensity;
    peaks.push_back(p);
  }
  for (S_SP_PEAK& p : peaks) {
    const double rel = static_cast<double>(p.Intensity) / static_cast<double>(largest);
    // When no intensity is above 0 the division can be 0/0; the NaN becomes 0.
    p.RelIntensity = std::isnan(rel) ? 0.0 : rel;
  }
  double precursor = 0.0;
  // The highest stage with a nonzero m/z supplies the precursor; if all nine are 0 it stays 0,
  // which fails the precursor check in Of.
  for (int stage = 8; stage >= 0 && precursor == 0.0; --stage)
    if (rec.precursorMz[stage] != 0) precursor = rec.precursorMz[stage] / 10000.0;
  return Prepare(peaks, precursor);
}

// Adds up, for each peak of A, its best weight among B's peaks in reach. Both sides must be sorted
// by m/z, because start only moves forward.
double Score::Matched(const double* mzA, const int32_t* inA, size_t nA, const double* mzB, const int32_t* inB,
                      size_t nB) const {
  const double t = s_.tolerance;
  const bool levels = s_.mode != 1;
  double sum = 0.0;
  size_t start = 0;
  for (size_t i = 0; i < nA; ++i) {
    const double mz = mzA[i];
    const double lo = mz - 10.0 * t - 1e-13;
    const double hi = mz + 10.0 * t + 1e-13;
    while (start < nB && !InWindow(mzB[start], lo, hi) && !(mzB[start] >= hi)) ++start;
    if (start == nB || !InWindow(mzB[start], lo, hi)) continue;
    size_t last = start;
    while (last + 1 < nB && mzB[last + 1] - hi <= 1e-8) ++last;
    const double prevMz = i > 0 ? mzA[i - 1] : 0.0;
    const double nextMz = i + 1 < nA ? mzA[i + 1] : 0.0;
    double best = 0.0;
    for (size_t j = start; j <= last; ++j) {
      const double candidate = mzB[j];
      const double dist = std::fabs(candidate - mz);
      // The 100.0 stands for a missing neighbour: it exceeds any distance in the window while the
      // tolerance is below 1, as both settings functions make it.
      const double toPrev = i > 0 ? std::fabs(candidate - prevMz) : 100.0;
      const double toNext = i + 1 < nA ? std::fabs(candidate - nextMz) : 100.0;
      // A candidate nearer to an adjacent peak of A is left to that peak; at equal distance both
      // may use it.
      if (toPrev < dist || toNext < dist) continue;
      // Rounds the distance up to whole steps from the centre. At tolerance 0.01, 0.004 gives
      // entry 51 and an exact match entry 50.
      const int64_t raw = static_cast<int64_t>(TruncInt32((dist + nudge_) * scale_ + 0.999999)) + 50;
      const int idx = static_cast<int>(std::clamp<int64_t>(raw, 0, 100));
      double w = std::min(1.0, 3.0 * kernel_[idx]);
      // Rounding up to steps can misjudge the tolerance edge. At 0.099, a distance of 0.0995 still
      // reads full weight, so the next entry gives 0.87. At 0.012, a distance of 0.011 reads 0.19
      // and is raised to 1.
      if (dist - t > 1e-8 && w > 0.99999 && idx < 100) {
        w = 3.0 * kernel_[idx + 1];
      } else if (dist - t < 1e-8 && w < 0.99999 && idx > 0) {
        w = 1.0;
      }
      double v = w;
      if (levels) {
        const int64_t diff = std::llabs(static_cast<int64_t>(inA[i]) - inB[j]);
        // The bound also protects the read, since the weight tables have six entries.
        v = diff < 6 ? w * weights_[diff] : 0.0;
      }
      if (v > best) best = v;
    }
    sum += best;
  }
  return sum;
}

// Compares rescaled intensities and returns a whole percentage, or -1 when the candidate's base
// peak has no query peak within tolerance. The query must have a peak, which Of checks first.
double Score::IntensityDifference(const Query& q, const double* mz, const int32_t* in, size_t n,
                                  Scratch& s) const {
  const double t = s_.tolerance;
  const double lowest = q.mz[0];
  // Sorted: the items cut below the query's lowest m/z are a leading run.
  size_t first = 0;
  while (first < n && lowest - t - mz[first] > 1e-8) ++first;
  if (first == n) return -1.0;
  mz += first;
  in += first;
  n -= first;

  uint32_t base = 0;
  double baseMz = 0.0;
  for (size_t j = 0; j < n; ++j) {
    if (static_cast<uint32_t>(in[j]) > base) {
      base = static_cast<uint32_t>(in[j]);
      baseMz = mz[j];
    }
  }
  const bool baseMatched = std::any_of(
      q.mz.begin(), q.mz.end(), [&](double m) { return m - t - baseMz < 1e-8 && baseMz - m - t < 1e-8; });
  if (!baseMatched) return -1.0;

  std::vector<int32_t>& lib = s.rescaled;
  lib.resize(n);
  size_t baseRow = 0;
  for (size_t j = 0; j < n; ++j) {
    lib[j] = Rescale(in[j], base);
    if (lib[j] > lib[baseRow]) baseRow = j;
  }

  const double* qMz = q.mz.data();
  const int32_t* qIn = q.rescaled.data();
  size_t qn = q.mz.size();
  double sumAll = q.rescaledSum;
  // In reverse, only query peaks within tolerance of a candidate peak count, so extra query peaks
  // cost nothing.
  if (s_.reverse) {
    s.reverseMz.clear();
    s.reverseItems.clear();
    size_t from = 0;
    size_t low = 0;
    for (size_t j = 0; j < n; ++j) {
      const double rowMz = mz[j];
      bool leading = true;
      for (size_t i = std::max(from, low); i < q.mz.size(); ++i) {
        const double m = q.mz[i];
        if (m - rowMz - t > 1e-8) break;
        if (m - rowMz + t < -1e-8) {
          if (leading) low = i + 1;
          continue;
        }
        leading = false;
        const int32_t intensity = q.rescaled[i];
        s.reverseMz.push_back(m);
        s.reverseItems.push_back(intensity);
        // The next row starts at this peak, not after it, so a query peak in reach of two rows can
        // be entered for both and counted twice.
        from = i;
        if (j == baseRow && intensity <= 3) return -1.0;
      }
    }
    qMz = s.reverseMz.data();
    qIn = s.reverseItems.data();
    qn = s.reverseMz.size();
    sumAll = 0.0;
    for (size_t i = 0; i < qn; ++i) sumAll += qIn[i];
  }
  if (qn == 0) return -1.0;
  for (size_t j = 0; j < n; ++j) sumAll += lib[j];

  double diff = 0.0;
  size_t i = 0;
  size_t j = 0;
  while (i < qn && j < n) {
    if (qMz[i] - t - mz[j] < 1e-8 && mz[j] - qMz[i] - t < 1e-8) {
      // A pair costs half its difference, an unpaired peak its whole intensity. Query 1000 and 500
      // against 1000 and 300 gives 100 of 2800, a score of 96.
      diff += std::llabs(static_cast<int64_t>(qIn[i]) - lib[j]) / 2.0;
      ++i;
      ++j;
    } else if (mz[j] > qMz[i]) {
      diff += qIn[i];
      ++i;
    } else {
      diff += lib[j];
      ++j;
    }
  }
  for (; i < qn; ++i) diff += qIn[i];
  for (; j < n; ++j) diff += lib[j];
  const int32_t score = TruncInt32((1.0 - diff / sumAll) * 100.0 + 0.5);
  // Only the low 16 bits are kept, so the INT32_MIN that TruncInt32 returns for NaN becomes 0.
  return static_cast<uint16_t>(static_cast<uint32_t>(score));
}

double Score::Of(const Query& q, const Spectrum& c, Scratch& s) const {
  if (q.mz.empty() || c.count == 0 || !c.mz) return -1.0;
  const double t = s_.tolerance;
  if (s_.checkPrecursor &&
      !(q.precursor > 0.0 && c.precursor > 0.0 && std::fabs(q.precursor - c.precursor) - t < 1e-8))
    return -1.0;
  if (s_.mode == 4 && q.noIntensity) return -1.0;

  const double* mz = c.mz;
  const double* size = c.size;
  const size_t n = c.count;
  // A sorted candidate is read in place; otherwise m/z and size are copied in the same order, so
  // that they stay paired.
  if (!Sorted(mz, n)) {
    s.order.resize(n);
    std::iota(s.order.begin(), s.order.end(), size_t{0});
    std::stable_sort(s.order.begin(), s.order.end(),
                     [&](size_t a, size_t b) { return Before(mz[a], mz[b]); });
    s.mz.resize(n);
    s.size.resize(n);
    for (size_t k = 0; k < n; ++k) {
      s.mz[k] = mz[s.order[k]];
      s.size[k] = size[s.order[k]];
    }
    mz = s.mz.data();
    size = s.size.data();
  }
  const int32_t* in = nullptr;
  if (s_.mode != 1) {
    ModeItems(s_.mode, size, n, s.items, s.ranks);
    in = s.items.data();
  }
  if (s_.mode == 4) return IntensityDifference(q, mz, in, n, s);
  const double total = s_.reverse ? Matched(mz, in, n, q.mz.data(), q.items.data(), q.mz.size())
                                  : Matched(q.mz.data(), q.items.data(), q.mz.size(), mz, in, n);
  // The divisor is the peak count of the side that drives Matched: 8 full matches for 10 query
  // peaks score 80.
  const double refs = static_cast<double>(s_.reverse ? n : q.mz.size());
  return total / (refs / 100.0);
}

double Score::HitTotal(double score) const {
  if (s_.searchSP) {
    const double total = score * 100.0;
    return total > 0.0 ? total : -1.0;
  }
  const double total = (score < 0.0 ? 0.0 : score) * 100.0;
  if (!(total > 0.0) || !(total / 100.0 + 0.5 >= 0.0) || !(total / 100.0 + 0.5 > 0.0)) return -1.0;
  // A total that rounds to 0 is no hit: a score of 0.4 gives -1, 0.5 gives 50. With searchSP any
  // positive total passes.
  return HitScore(total) == 0 ? -1.0 : total;
}

// Rounds halves up and saturates at the int32_t limits: 8049 gives 80, 8050 gives 81, NaN gives
// INT32_MIN.
int32_t HitScore(double total) {
  const double v = std::trunc(total / 100.0 + 0.5);
  if (!(v > INT32_MIN)) return INT32_MIN;
  if (!(v < INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// Keeps hits by falling total, then rising rank, with at most most_ entries. A total of -1 is not
// turned away here, so the caller has to filter it.
void TopHits::Offer(uint32_t key, double total, uint64_t rank) {
  if (most_ == 0) return;
  const auto at = std::find_if(hits_.begin(), hits_.end(), [&](const Hit& h) {
    return total > h.total || (total == h.total && rank < h.rank);
  });
  if (at == hits_.end() && hits_.size() >= most_) return;
  hits_.insert(at, Hit{key, total, rank});
  if (hits_.size() > most_) hits_.pop_back();
}

}  // namespace qxbench::lean
