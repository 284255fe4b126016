/*
 * Opens libraries for the benchmarks, measures time and memory, and gathers figures and hit
 * digests for a closing report. Benchmarks obtain a line from SummaryLine, add samples to it and
 * may record a digest; RunAndSummarize runs them all and then prints what was gathered. The
 * gathered data sits in function-local statics without locks, so it must be recorded from one
 * thread at a time.
 */
#include "bench/bench_support.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <utility>

namespace qxbench {

LibPtr OpenOrExit(const std::string& path, const char* key) {
  LibPtr q(new CQuorlix());
  if (q->OpenDB(path.c_str(), key) != 0) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  return q;
}

void ExecOrExit(CQuorlix& q, const std::string& sql) {
  if (sqlite3_exec(q.m_db->handle(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(q.m_db->handle()));
    std::exit(1);
  }
}

// On Linux, writing 5 to clear_refs sets VmHWM back to the current resident size. A failed write
// goes unreported, and the mark then still holds an earlier peak.
void ResetPeakRss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// `field` must include the colon; one more character, the tab after it, is skipped. The kernel
// reports kB, so a value of 2048 gives 2.0. A field that is not found gives 0.0.
double StatusMb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) return std::atof(line.c_str() + n + 1) / 1024.0;
  }
  return 0.0;
}

const char* SideName(Side side) {
  static const char* const names[kSides] = {"library", "floor", "bound", "scan"};
  return names[side];
}

Measure Measured(const std::function<void()>& work) {
  // Memory is read and the mark reset before the clock starts, and the time is taken before memory
  // is read again, so the /proc access is not timed. With 100 MB before, a peak of 140 and 110
  // after, growth is 40 and kept is 10; kept is negative when the work released memory.
  const double before = StatusMb("VmRSS:");
  ResetPeakRss();
  const auto t0 = Clock::now();
  work();
  Measure m;
  m.seconds = Seconds(t0);
  m.peakMb = StatusMb("VmHWM:");
  m.growthMb = m.peakMb - before;
  m.keptMb = StatusMb("VmRSS:") - before;
  return m;
}

std::string MemoryText(const Measure& m) {
  char text[96];
  std::snprintf(text, sizeof text, "peak RSS %.0f MB (+%.1f, kept %+.1f)", m.peakMb, m.growthMb, m.keptMb);
  return text;
}

// A larger count discards the samples so far and a smaller one is ignored: counts 1, 50, 50 leave
// two samples.
void Line::Add(Side side, double value, int64_t iterationCount) {
  if (iterationCount > iterations[side]) {
    iterations[side] = iterationCount;
    samples[side].clear();
  }
  if (iterationCount == iterations[side]) samples[side].push_back(value);
}

namespace {

// A deque keeps the references handed out valid while lines are added.
std::deque<Line>& Lines() {
  static std::deque<Line> lines;
  return lines;
}

struct DigestEntry {
  HitDigest digest;
  bool varies = false;
};
std::map<std::pair<std::string, std::string>, DigestEntry>& Digests() {
  static std::map<std::pair<std::string, std::string>, DigestEntry> digests;
  return digests;
}
// The map sorts by name, so this list remembers the order of first recording for the printout.
std::vector<std::pair<std::string, std::string>>& DigestOrder() {
  static std::vector<std::pair<std::string, std::string>> order;
  return order;
}

// Takes a copy because it sorts. The list must not be empty; an even count averages the middle
// two, so 1, 3, 4, 10 gives 3.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Fewer decimals for larger values: 123.456 prints as 123.5, 1.234 as 1.23 and 0.01234 as 0.0123.
std::string Figure(double v) {
  char text[32];
  std::snprintf(text, sizeof text, v >= 100.0 ? "%.1f" : v >= 1.0 ? "%.2f" : "%.4f", v);
  return text;
}

// The table's column heads.
const char* const kSideHeads[kSides] = {"lib", "floor", "bound", "scan"};

// Above 1 the library's figure is the larger one: 3 against 2 gives "1.50x". A side without
// samples gives a dash, as does a divisor that is zero, negative or NaN.
std::string Ratio(const std::vector<double>& lib, const std::vector<double>& other, bool median) {
  if (lib.empty() || other.empty()) return "-";
  const double a = median ? Median(lib) : Min(lib), b = median ? Median(other) : Min(other);
  if (!(b > 0.0)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", a / b);
  return text;
}

// Per side its median and minimum, then per other side the library's ratio to it (medians, minima).
void PrintSummary() {
  if (Lines().empty()) return;
  // The starting widths are the lengths of the heads "operation" and "size".
  size_t opWidth = 9, sizeWidth = 4;
  for (const Line& l : Lines()) {
    opWidth = std::max(opWidth, l.operation.size());
    sizeWidth = std::max(sizeWidth, l.size.size());
  }
  const int ow = static_cast<int>(opWidth), sw = static_cast<int>(sizeWidth);
  std::printf("\n%-*s  %-*s %-4s %3s", ow, "operation", sw, "size", "unit", "n");
  for (int side = 0; side < kSides; ++side)
    std::printf(" %10s %10s", (std::string(kSideHeads[side]) + " med").c_str(),
                (std::string(kSideHeads[side]) + " min").c_str());
  for (int side = 1; side < kSides; ++side)
    std::printf(" %9s %9s", (std::string("lib/") + kSideHeads[side]).c_str(), "(min)");
  std::printf("  %-9s %s\n", "target", "notes");
  for (const Line& l : Lines()) {
    // Sides may hold different numbers of repeats; the table shows the largest, and a line without
    // samples on any side is left out.
    size_t n = 0;
    for (const std::vector<double>& v : l.samples) n = std::max(n, v.size());
    if (n == 0) continue;
    std::printf("%-*s  %-*s %-4s %3zu", ow, l.operation.c_str(), sw, l.size.c_str(), l.unit.c_str(), n);
    for (const std::vector<double>& v : l.samples)
      std::printf(" %10s %10s", v.empty() ? "-" : Figure(Median(v)).c_str(),
                  v.empty() ? "-" : Figure(Min(v)).c_str());
    for (int side = 1; side < kSides; ++side)
      std::printf(" %9s %9s", Ratio(l.samples[kLibrary], l.samples[side], true).c_str(),
                  Ratio(l.samples[kLibrary], l.samples[side], false).c_str());
    std::printf("  %-9s %s\n", l.target.c_str(), l.note.c_str());
  }
  if (DigestOrder().empty()) return;
  std::printf(
      "\nhit digests (every query's hits in order: key, score, match %%; of an index search: its keys)\n");
  for (const auto& key : DigestOrder()) {
    const DigestEntry& e = Digests()[key];
    std::printf("%-*s  %-*s %016llx  %zu queries, %zu hits%s\n", ow, key.first.c_str(), sw,
                key.second.c_str(), static_cast<unsigned long long>(e.digest.value), e.digest.queries,
                e.digest.hits, e.varies ? "  DIFFERS BETWEEN REPEATS" : "");
  }
}

}  // namespace

Line& SummaryLine(const std::string& operation, const std::string& size, const char* unit,
                  const char* target) {
  // A line is identified by operation and size alone, so unit and target from the first call stand
  // and those of later calls are ignored.
  for (Line& l : Lines()) {
    if (l.operation == operation && l.size == size) return l;
  }
  Lines().push_back(Line{operation, size, unit, target, "", {}, {}});
  return Lines().back();
}

// Takes the bytes by shifting, lowest first, so the digest does not depend on the machine's byte
// order.
void HitDigest::Mix(uint64_t word) {
  for (int b = 0; b < 8; ++b) {
    value ^= (word >> (8 * b)) & 0xff;
    value *= 1099511628211ULL;
  }
}

void HitDigest::Add(const S_SIMSEARCH_RESULT& result) {
  ++queries;
  // Mixing the count in first ties hits to their query: one hit then two differs from two then
  // one, and a query without hits still changes the value.
  Mix(result.hitCount);
  for (uint16_t i = 0; i < result.hitCount; ++i) {
    const S_SIMSEARCH_HIT& h = result.hits[i];
    Mix(h.SP_ID);
    Mix(static_cast<uint32_t>(h.score));
    Mix(static_cast<uint16_t>(h.matchPercent));
    ++hits;
  }
}

void HitDigest::AddKeys(const uint32_t* keys, size_t count) {
  ++queries;
  Mix(count);
  for (size_t i = 0; i < count; ++i) Mix(keys[i]);
  hits += count;
}

// The first digest stays as the reference. Later runs are compared by value only, and once marked
// as varying an entry stays so.
void RecordDigest(const std::string& operation, const std::string& size, const HitDigest& digest) {
  const auto key = std::make_pair(operation, size);
  auto found = Digests().find(key);
  if (found == Digests().end()) {
    Digests()[key] = DigestEntry{digest, false};
    DigestOrder().push_back(key);
  } else if (found->second.digest.value != digest.value) {
    found->second.varies = true;
  }
}

// The pointer stays valid because entries are never removed from the map.
const HitDigest* FindDigest(const std::string& operation, const std::string& size) {
  auto found = Digests().find(std::make_pair(operation, size));
  return found == Digests().end() ? nullptr : &found->second.digest;
}

int RunAndSummarize(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; anything left over ends the run before a
  // benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}

}  // namespace qxbench
