// repDataSP and repDataPK of large rows against addDataSP and addDataPK of the same rows, in the same run: a
// spectrum with a 10 MB comment, one with 1,000,000 peaks, one with a 100 MB image, and a peak with a 10 MB
// comment. A replacement should cost about what an add of the same row costs.
//
//   build/bench/replacement_bench [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Owns the storage that the record from RecordOf points into, so it must outlive that record and
// keep its buffers unchanged while the record is in use.
struct LargeRow {
  const char* name;
  std::string comment;
  std::vector<S_SP_PEAK> peaks;
  std::vector<uint8_t> image;
};

// Fills just one of comment, peaks and image, so that each row measures one kind of large value;
// any number other than 0 or 1 gives the image row.
LargeRow MakeRow(int which) {
  LargeRow r;
  switch (which) {
    case 0:
      r.name = "spectrum, 10 MB text";
      r.comment.assign(10u << 20, 'c');
      break;
    case 1:
      r.name = "spectrum, 1M peaks";
      r.peaks.resize(1000000);
      // Masses rise steadily and intensities repeat every 1,000 peaks: the last peak, k = 999,999,
      // gets m/z 1049.999 and intensity 999.
      for (size_t k = 0; k < r.peaks.size(); ++k)
        r.peaks[k] = {50.0 + k * 0.001, static_cast<int32_t>(k % 1000), 0, 1.0, 0, 0};
      break;
    default:
      r.name = "spectrum, 100 MB image";
      r.image.assign(100u << 20, 0x5a);
      break;
  }
  return r;
}

// Copies only the name; the other values are borrowed from r, and an empty one becomes a null
// pointer with a count or size of 0.
S_DATA_SP RecordOf(LargeRow& r) {
  S_DATA_SP rec{};
  std::snprintf(rec.CompName, sizeof rec.CompName, "%s", r.name);
  // No length goes with the comment, so its end is marked by the terminating null that std::string
  // keeps after its data.
  rec.SpecComment = r.comment.empty() ? nullptr : r.comment.data();
  rec.SpecPeakCount = static_cast<int32_t>(r.peaks.size());
  rec.SpecPeakList = r.peaks.empty() ? nullptr : r.peaks.data();
  rec.ImageSize = static_cast<uint32_t>(r.image.size());
  rec.ImageData = r.image.empty() ? nullptr : r.image.data();
  return rec;
}

struct Figures {
  std::vector<double> add, replace;
};
// Samples accumulate over all repetitions: with 3 iterations and --benchmark_repetitions=5, a row
// ends with 15 adds and 15 replacements.
std::map<std::string, Figures>& Results() {
  static std::map<std::string, Figures> results;
  return results;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process id keeps two runs at the same time from sharing a file.
std::string TempLibrary(const char* name) {
  return qxbench::CacheDir() + "/replacement-" + name + "-" + std::to_string(getpid()) + ".vtl";
}

// Each iteration adds the row to a new library and replaces it with itself; add and replacement are timed
// apart.
template <typename Add, typename Replace>
void AddThenReplace(benchmark::State& state, const std::string& row, const char* file, Add add,
                    Replace replace) {
  const std::string path = TempLibrary(file);
  for (auto _ : state) {
    // A file left by the previous iteration would already hold a row, and the add would then not
    // return the key 1 that is checked below.
    std::remove(path.c_str());
    qxbench::LibPtr q(new CQuorlix());
    if (q->OpenDB(path.c_str(), "") != 0) state.SkipWithError("open");
    auto t0 = Clock::now();
    const int32_t key = add(*q);
    auto t1 = Clock::now();
    const int32_t status = replace(*q, static_cast<uint32_t>(key));
    auto t2 = Clock::now();
    if (key != 1 || status != 0) state.SkipWithError("add or replacement failed");
    Results()[row].add.push_back(Seconds(t1 - t0));
    Results()[row].replace.push_back(Seconds(t2 - t1));
    // Only the replacement counts as the benchmark's own time; the add's time shows up in the
    // closing table alone.
    state.SetIterationTime(Seconds(t2 - t1));
  }
  std::remove(path.c_str());
}

void BM_ReplaceSpectrum(benchmark::State& state) {
  LargeRow row = MakeRow(static_cast<int>(state.range(0)));
  S_DATA_SP rec = RecordOf(row);
  AddThenReplace(
      state, row.name, "sp", [&](CQuorlix& q) { return q.addDataSP(&rec); },
      [&](CQuorlix& q, uint32_t key) { return q.repDataSP(key, &rec); });
}
BENCHMARK(BM_ReplaceSpectrum)
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReplacePeak(benchmark::State& state) {
  std::string comment(10u << 20, 'p');
  S_DATA_PK rec{};
  rec.MesuredMass = 100.5;
  rec.PeakComment = comment.data();
  AddThenReplace(
      state, "peak, 10 MB text", "pk", [&](CQuorlix& q) { return q.addDataPK(&rec); },
      [&](CQuorlix& q, uint32_t key) { return q.repDataPK(key, &rec); });
}
BENCHMARK(BM_ReplacePeak)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Takes a copy, so sorting leaves the stored samples in order. Three samples give the middle one,
// four give index 2, the upper of the two middle ones.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void PrintSummary() {
  std::printf("\n%-24s %12s %12s %12s %12s %8s\n", "row", "add min s", "add med s", "repl min s",
              "repl med s", "ratio");
  for (const auto& [name, f] : Results()) {
    // Dereferencing the minimum needs a non-empty list, which holds because a row enters the map
    // only when AddThenReplace stores its first sample.
    const double addMin = *std::min_element(f.add.begin(), f.add.end());
    const double replMin = *std::min_element(f.replace.begin(), f.replace.end());
    // The ratio divides the medians, replacement by add: 0.060 s against 0.050 s prints 1.20.
    std::printf("%-24s %12.3f %12.3f %12.3f %12.3f %8.2f\n", name.c_str(), addMin, Median(f.add), replMin,
                Median(f.replace), Median(f.replace) / Median(f.add));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
