#ifndef QUORLIX_BENCH_SUPPORT_H
#define QUORLIX_BENCH_SUPPORT_H

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"

namespace qxbench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Library object disposed of at the end of the scope.
struct LibDeleter {
  void operator()(CQuorlix* q) const { q->Dispose(); }
};
using LibPtr = std::unique_ptr<CQuorlix, LibDeleter>;

// The key of every keyed (encrypted) library the benchmarks make.
inline constexpr const char* kBenchKey = "quorlix-bench-key";

// ~/.cache/quorlix-bench (or /tmp/.cache/quorlix-bench without a home): generated libraries are kept there,
// outside the repository, and made once.
inline std::string CacheDir() {
  const char* home = std::getenv("HOME");
  std::string dir = std::string(home && *home ? home : "/tmp") + "/.cache";
  mkdir(dir.c_str(), 0755);
  dir += "/quorlix-bench";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// QUORLIX_BENCH_MAX_SPECTRA caps the generated library sizes (default 1,000,000), for a quick run.
inline int64_t MaxSpectra() {
  const char* v = std::getenv("QUORLIX_BENCH_MAX_SPECTRA");
  return v && *v ? std::atoll(v) : 1000000;
}

// Opens a library file or ends the program: a benchmark without its library measures nothing.
LibPtr OpenOrExit(const std::string& path, const char* key = "");

// Runs `sql` on the object's connection or ends the program.
void ExecOrExit(CQuorlix& q, const std::string& sql);

// ---- memory (Linux)

// The high-water mark of resident memory starts again from the current size.
void ResetPeakRss();
// "VmHWM:" (peak) or "VmRSS:" (current) of /proc/self/status, in MB.
double StatusMb(const char* field);

// One piece of work with its time and memory.
struct Measure {
  double seconds = 0.0;
  double peakMb = 0.0;    // the high-water mark during the work
  double growthMb = 0.0;  // that mark over the resident memory before it
  double keptMb = 0.0;    // resident memory after the work over that before it
};
Measure Measured(const std::function<void()>& work);
// "peak RSS 40 MB (+2.1, kept +1.5)".
std::string MemoryText(const Measure& m);

// ---- the closing table

// The columns of a line: the library, its plain-SQLite floor and the in-memory bound. A side added here gets
// its columns and its ratio to the library in the table.
// The library, its plain-SQLite floor, the in-memory bound, and the library that reads every candidate (its
// fragment index off).
enum Side { kLibrary, kFloor, kBound, kScan, kSides };
// "library", "floor", "bound", "scan".
const char* SideName(Side side);

// One line of the table: each side a list of repeats in one unit.
struct Line {
  std::string operation, size, unit, target, note;
  std::vector<double> samples[kSides];
  int64_t iterations[kSides] = {};

  // One repeat's figure. The framework first runs a benchmark with fewer iterations to size it: only the
  // repeats with the largest iteration count seen are kept.
  void Add(Side side, double value, int64_t iterationCount = 1);
};

// The line of `operation` at `size`, made on first use; lines print in that order.
Line& SummaryLine(const std::string& operation, const std::string& size, const char* unit,
                  const char* target = "");

// ---- hits

// FNV-1a over every hit of a run, in order: key, score and match percentage of each, and each query's hit
// count (for an index search: its keys). Paths are left out so that the figure is the same on every machine.
struct HitDigest {
  uint64_t value = 1469598103934665603ULL;
  size_t queries = 0;
  size_t hits = 0;
  void Add(const S_SIMSEARCH_RESULT& result);
  // The keys an index search found, as one query.
  void AddKeys(const uint32_t* keys, size_t count);
  void Mix(uint64_t word);
};

// Keeps the digest of a run for the closing list; repeats that disagree are marked.
void RecordDigest(const std::string& operation, const std::string& size, const HitDigest& digest);
// The digest recorded for the line, if any.
const HitDigest* FindDigest(const std::string& operation, const std::string& size);

// Runs the benchmarks that the command line selects, then prints the table and the digests.
int RunAndSummarize(int argc, char** argv);

}  // namespace qxbench

#endif
