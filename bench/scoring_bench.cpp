// Pair-score throughput against a plain greedy cosine score of the same peak lists (the floor column) and, in
// intensity modes 1 and 4, against the benchmarks' lean copy of the same score (the bound column, which must
// give the same scores), with 20, 100 and 1,000 peaks, in intensity modes 0, 1 and 4, with and without a
// scratch reused across pairs; a table of nanoseconds per pair (ratios, min and median of the repeats) closes
// the output.
//
//   build/bench/scoring_bench
//   build/bench/scoring_bench --benchmark_filter='peaks:100/'

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/lean_score.h"
#include "library_search/scoring.h"

namespace {

using quorlix::ScoreSpectrumPair;
using qxbench::Clock;

constexpr int kModes[] = {0, 1, 4};

constexpr double kTolerance = 0.3;
// Enough distinct library spectra per size (about 50,000 peaks in all) that neither the caches nor the branch
// predictor can learn the whole workload, as in a search over a real library.
constexpr size_t kPeaksPerWorkload = 50000;

S_SP_PEAK MakePeak(double mz, int32_t intensity) {
  S_SP_PEAK p{};
  p.Mz = mz;
  p.Intensity = intensity;
  return p;
}

void SetRelative(std::vector<S_SP_PEAK>& peaks) {
  int32_t largest = 1;
  for (const S_SP_PEAK& p : peaks) largest = std::max(largest, p.Intensity);
  for (S_SP_PEAK& p : peaks) p.RelIntensity = static_cast<double>(p.Intensity) / largest;
}

// A query of n peaks (about one per Da) and library spectra derived from it: peaks shifted within the
// tolerance, a fifth dropped, a fifth of unrelated peaks added.
struct Workload {
  std::vector<S_SP_PEAK> query;
  std::unique_ptr<S_DATA_SP> queryRec = std::make_unique<S_DATA_SP>();
  std::vector<std::vector<S_SP_PEAK>> libraries;
  std::vector<std::unique_ptr<S_DATA_SP>> libraryRecs;

  explicit Workload(size_t n) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> gap(0.2, 1.8);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int32_t> intensity(10, 100000);
    double mz = 50.0;
    for (size_t i = 0; i < n; ++i) {
      mz += gap(rng);
      query.push_back(MakePeak(mz, intensity(rng)));
    }
    SetRelative(query);
    queryRec->PrecursorMZList[0] = mz + 20.0;

    const size_t variants = std::max<size_t>(16, kPeaksPerWorkload / n);
    for (size_t v = 0; v < variants; ++v) {
      std::vector<S_SP_PEAK> lib;
      for (const S_SP_PEAK& p : query) {
        if (unit(rng) < 0.2) continue;
        lib.push_back(
            MakePeak(p.Mz + (unit(rng) - 0.5) * 0.4, static_cast<int32_t>(p.Intensity * (0.5 + unit(rng)))));
      }
      for (size_t i = 0; i < n / 5; ++i)
        lib.push_back(MakePeak(50.0 + unit(rng) * (mz - 50.0), intensity(rng)));
      std::sort(lib.begin(), lib.end(), [](const S_SP_PEAK& a, const S_SP_PEAK& b) { return a.Mz < b.Mz; });
      SetRelative(lib);
      libraries.push_back(std::move(lib));
    }
    for (std::vector<S_SP_PEAK>& lib : libraries) {
      auto rec = std::make_unique<S_DATA_SP>();
      rec->SpecPeakCount = static_cast<int32_t>(lib.size());
      rec->SpecPeakList = lib.data();
      rec->PrecursorMZList[0] = queryRec->PrecursorMZList[0] + 0.1;
      libraryRecs.push_back(std::move(rec));
    }
  }
};

const Workload& WorkloadFor(size_t n) {
  static const Workload w20(20), w100(100), w1000(1000);
  return n == 20 ? w20 : n == 100 ? w100 : w1000;
}

// The baseline: all peak pairs within the tolerance, taken greedily by intensity product, normalised.
double GreedyCosine(const std::vector<S_SP_PEAK>& a, const S_SP_PEAK* b, size_t nb, double tolerance) {
  struct Pair {
    double product;
    uint32_t i;
    uint32_t j;
  };
  std::vector<Pair> pairs;
  size_t lo = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    while (lo < nb && b[lo].Mz < a[i].Mz - tolerance) ++lo;
    for (size_t j = lo; j < nb && b[j].Mz <= a[i].Mz + tolerance; ++j) {
      pairs.push_back({static_cast<double>(a[i].Intensity) * b[j].Intensity, static_cast<uint32_t>(i),
                       static_cast<uint32_t>(j)});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.product > y.product; });
  std::vector<char> usedA(a.size()), usedB(nb);
  double dot = 0.0;
  for (const Pair& p : pairs) {
    if (usedA[p.i] || usedB[p.j]) continue;
    usedA[p.i] = usedB[p.j] = 1;
    dot += p.product;
  }
  double normA = 0.0, normB = 0.0;
  for (const S_SP_PEAK& p : a) normA += static_cast<double>(p.Intensity) * p.Intensity;
  for (size_t j = 0; j < nb; ++j) normB += static_cast<double>(b[j].Intensity) * b[j].Intensity;
  return dot / std::sqrt(normA * normB);
}

double NanosecondsPerPair(benchmark::State& state, Clock::time_point start) {
  state.SetItemsProcessed(state.iterations());
  return qxbench::Seconds(start) * 1e9 / static_cast<double>(state.iterations());
}

// One repeat's figure into the table; range(0) is the peak count.
qxbench::Line& RecordPairs(benchmark::State& state, double ns, int mode, bool reuse, qxbench::Side side) {
  const std::string operation =
      "ScoreSpectrumPair mode " + std::to_string(mode) + (reuse ? ", one scratch" : "");
  qxbench::Line& line = qxbench::SummaryLine(operation, std::to_string(state.range(0)) + " peaks", "ns");
  line.Add(side, ns, static_cast<int64_t>(state.iterations()));
  return line;
}

// Arguments: peak count, intensity mode, and 1 to reuse one scratch for all pairs as a search does.
void BM_ScoreSpectrumPair(benchmark::State& state) {
  const Workload& w = WorkloadFor(static_cast<size_t>(state.range(0)));
  const bool reuse = state.range(2) != 0;
  quorlix::PairScoreScratch scratch;
  S_SIMSEARCH_COND cond{};
  cond.tolerance = kTolerance;
  cond.intensityMode = static_cast<uint16_t>(state.range(1));
  cond.checkPrecursor = 1;
  double kernel[quorlix::kMzKernelSize];
  quorlix::BuildMzKernel(kTolerance, kernel);
  double percent = 0.0;
  double refCount = 0.0;
  size_t v = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const S_DATA_SP* lib = w.libraryRecs[v].get();
    const double score = reuse ? ScoreSpectrumPair(kernel, w.query, cond, w.queryRec.get(), lib, percent,
                                                   false, refCount, false, 0.0, 0.0, scratch)
                               : ScoreSpectrumPair(kernel, w.query, cond, w.queryRec.get(), lib, percent,
                                                   false, refCount, false, 0.0, 0.0);
    benchmark::DoNotOptimize(score);
    v = (v + 1) % w.libraryRecs.size();
  }
  RecordPairs(state, NanosecondsPerPair(state, start), static_cast<int>(state.range(1)), reuse,
              qxbench::kLibrary);
}
BENCHMARK(BM_ScoreSpectrumPair)
    ->ArgNames({"peaks", "mode", "scratch"})
    ->ArgsProduct({{20, 100, 1000}, {0, 1, 4}, {0, 1}})
    ->Repetitions(3);

void BM_GreedyCosineBaseline(benchmark::State& state) {
  const Workload& w = WorkloadFor(static_cast<size_t>(state.range(0)));
  size_t v = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const S_DATA_SP& lib = *w.libraryRecs[v];
    const double score =
        GreedyCosine(w.query, lib.SpecPeakList, static_cast<size_t>(lib.SpecPeakCount), kTolerance);
    benchmark::DoNotOptimize(score);
    v = (v + 1) % w.libraryRecs.size();
  }
  // The same floor serves every mode and scratch choice of the size.
  const double ns = NanosecondsPerPair(state, start);
  for (int mode : kModes)
    for (bool reuse : {false, true}) RecordPairs(state, ns, mode, reuse, qxbench::kFloor);
}
BENCHMARK(BM_GreedyCosineBaseline)->ArgName("peaks")->Arg(20)->Arg(100)->Arg(1000)->Repetitions(3);

// The lean copy over the same pairs, the library spectra taken apart into m/z and sizes beforehand (the pair
// score gets them as peak structs). Arguments: peak count, intensity mode (1 or 4).
void BM_LeanScore(benchmark::State& state) {
  const Workload& w = WorkloadFor(static_cast<size_t>(state.range(0)));
  const int mode = static_cast<int>(state.range(1));
  qxbench::lean::Settings settings;
  settings.mode = mode;
  settings.checkPrecursor = true;
  settings.kernelTolerance = settings.tolerance = kTolerance;
  const qxbench::lean::Score lean(settings);
  const qxbench::lean::Score::Query query = lean.Prepare(w.query, w.queryRec->PrecursorMZList[0]);
  std::vector<std::vector<double>> mz(w.libraryRecs.size()), size(w.libraryRecs.size());
  std::vector<qxbench::lean::Spectrum> spectra;
  for (size_t v = 0; v < w.libraryRecs.size(); ++v) {
    const S_DATA_SP& rec = *w.libraryRecs[v];
    for (int32_t k = 0; k < rec.SpecPeakCount; ++k) {
      const S_SP_PEAK& p = rec.SpecPeakList[k];
      mz[v].push_back(p.Mz);
      size[v].push_back(static_cast<double>(p.Intensity) > p.RelIntensity ? p.Intensity : p.RelIntensity);
    }
    spectra.push_back({mz[v].data(), size[v].data(), mz[v].size(), rec.PrecursorMZList[0]});
  }
  // The same scores as the pair score, pair by pair.
  S_SIMSEARCH_COND cond{};
  cond.tolerance = kTolerance;
  cond.intensityMode = static_cast<uint16_t>(mode);
  cond.checkPrecursor = 1;
  double kernel[quorlix::kMzKernelSize];
  quorlix::BuildMzKernel(kTolerance, kernel);
  qxbench::lean::Scratch scratch;
  size_t differ = 0;
  for (size_t v = 0; v < spectra.size(); ++v) {
    double percent = 0.0, refCount = 0.0;
    const double library = ScoreSpectrumPair(kernel, w.query, cond, w.queryRec.get(), w.libraryRecs[v].get(),
                                             percent, false, refCount, false, 0.0, 0.0);
    differ += library != lean.Of(query, spectra[v], scratch);
  }
  size_t v = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(lean.Of(query, spectra[v], scratch));
    v = (v + 1) % spectra.size();
  }
  const double ns = NanosecondsPerPair(state, start);
  for (bool reuse : {false, true}) {
    RecordPairs(state, ns, mode, reuse, qxbench::kBound).note =
        differ ? "LEAN SCORES DIFFER FROM THE PAIR SCORE in " + std::to_string(differ) + " pairs"
               : "bound: the lean copy, same scores";
  }
}
BENCHMARK(BM_LeanScore)->ArgNames({"peaks", "mode"})->ArgsProduct({{20, 100, 1000}, {1, 4}})->Repetitions(3);

}  // namespace

int main(int argc, char** argv) { return qxbench::RunAndSummarize(argc, argv); }
