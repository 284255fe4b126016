#ifndef QUORLIX_BENCH_LEAN_SCORE_H
#define QUORLIX_BENCH_LEAN_SCORE_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "quorlix/quorlix.h"

// The similarity score written out again for the floors and the in-memory bound, as lean as the benchmarks'
// settings allow: intensity modes 1, 3 and 4, no threshold, no offsets, no neutral losses, no precursor
// window, forward or reverse, with or without the precursor check, the kernel of SimilaritySearch or of
// searchSP. Library spectra are taken as the benchmark libraries hold them: MS stage 2 with one precursor.
// Within those settings it gives exactly the library's scores and hits; everything that depends only on the
// settings is made once per run, everything that depends only on the query once per query.
namespace qxbench::lean {

struct Settings {
  int mode = 4;
  bool reverse = false;
  bool checkPrecursor = false;
  // searchSP: the kernel keeps its small weights, and hits of a score below 0.5 are kept.
  bool searchSP = false;
  // The kernel is built from the tolerance as the caller gave it, the score compares with the block's.
  double kernelTolerance = 0.01;
  double tolerance = 0.01;
};

// SimilaritySearch with one query of stage 2 against a file of tolerance `fileTolerance`.
Settings SimilaritySettings(int mode, bool checkPrecursor, bool reverse, float fileTolerance);
// searchSP with one entry of tolerance `tolerance`.
Settings SearchSPSettings(int mode, bool checkPrecursor, double tolerance);

// A library spectrum: its peaks' m/z and sizes (the larger of intensity and relative intensity) in stored
// order, and its precursor m/z.
struct Spectrum {
  const double* mz;
  const double* size;
  size_t count;
  double precursor;
};

// Working lists reused across candidates.
struct Scratch {
  std::vector<size_t> order;
  std::vector<double> mz, size;
  std::vector<int32_t> items, rescaled, reverseItems;
  std::vector<double> reverseMz;
  std::vector<std::pair<double, size_t>> ranks;
};

class Score {
 public:
  explicit Score(const Settings& settings);

  // What the score reads of one query.
  struct Query {
    double precursor = 0.0;
    std::vector<double> mz;         // ascending
    std::vector<int32_t> items;     // the items' sizes in the mode: 1, a level, or the truncated size
    std::vector<int32_t> rescaled;  // mode 4: items scaled to the largest, 0..1000
    uint32_t largest = 0;
    double rescaledSum = 0.0;
    bool noIntensity = false;  // mode 4 rejects a query without any intensity
  };
  // The query's peaks in any order.
  Query Prepare(const std::vector<S_SP_PEAK>& peaks, double precursor) const;
  // A SimilaritySearch query record (stage 0 precursor and peaks, no precursor window).
  Query Prepare(const S_MASS_QUERYREC& rec) const;

  // The pair score, or -1.0 for a rejected pair.
  double Of(const Query& q, const Spectrum& c, Scratch& s) const;
  // The hit's total when the score makes one, else a negative value.
  double HitTotal(double score) const;
  const Settings& settings() const { return s_; }

 private:
  double Matched(const double* mzA, const int32_t* inA, size_t nA, const double* mzB, const int32_t* inB,
                 size_t nB) const;
  double IntensityDifference(const Query& q, const double* mz, const int32_t* in, size_t n, Scratch& s) const;

  Settings s_;
  double kernel_[101];
  double scale_, nudge_;
  const double* weights_;
};

// trunc(total / 100 + 0.5), saturated: the score a hit reports.
int32_t HitScore(double total);

// The best hits of a search, ranked as the library ranks them: by total, equal totals in the order the
// library meets the candidates, given as `rank` (their key where it meets them in key order).
class TopHits {
 public:
  explicit TopHits(size_t most = 10) : most_(most) {}
  void Offer(uint32_t key, double total, uint64_t rank);
  struct Hit {
    uint32_t key;
    double total;
    uint64_t rank;
  };
  const std::vector<Hit>& hits() const { return hits_; }

 private:
  size_t most_;
  std::vector<Hit> hits_;
};

}  // namespace qxbench::lean

#endif
