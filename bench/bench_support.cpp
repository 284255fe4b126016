/*
 * Gives the benchmarks their shared services: opening libraries, reading process memory, and
 * collecting timings and hit digests for a closing report. Benchmarks add figures to table lines
 * and record digests under an operation and a size; both live in function-local statics until
 * RunAndSummarize prints them after the last benchmark. The collections have no lock, so they must
 * be used from one thread at a time. A failed open or SQL statement ends the program.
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

void ResetPeakRss() {
  // The text is flushed when the stream is destroyed on return. A failed open or write passes
  // silently and leaves the old peak in place.
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double StatusMb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    // `field` includes its colon; one more character, the separator, is skipped, and atof stops
    // before the "kB" unit. 204800 kB gives 200.0, and a field that is not found gives 0.0.
    if (line.compare(0, n, field) == 0) return std::atof(line.c_str() + n + 1) / 1024.0;
  }
  return 0.0;
}

void Line::Add(Side side, double value, int64_t iterationCount) {
  // With counts 1, 10, 10 the first sample is dropped when 10 arrives and the other two stay; a
  // later count of 1 would be ignored.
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

// Holds the first digest recorded; later ones are only compared with it, and `varies` is never
// cleared.
struct DigestEntry {
  HitDigest digest;
  bool varies = false;
};
std::map<std::pair<std::string, std::string>, DigestEntry>& Digests() {
  static std::map<std::pair<std::string, std::string>, DigestEntry> digests;
  return digests;
}
// The map iterates in sorted order, so this list keeps the order of first recording for printing.
std::vector<std::pair<std::string, std::string>>& DigestOrder() {
  static std::vector<std::pair<std::string, std::string>> order;
  return order;
}

// Takes a copy because it sorts. The list must not be empty, or the index n / 2 - 1 would wrap; 4,
// 1, 3, 2 gives 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::string Figure(double v) {
  char text[32];
  std::snprintf(text, sizeof text, v >= 100.0 ? "%.1f" : v >= 1.0 ? "%.2f" : "%.4f", v);
  return text;
}

void PrintSummary() {
  if (Lines().empty()) return;
  // The starting widths are the lengths of the headings "operation" and "size".
  size_t opWidth = 9, sizeWidth = 4;
  for (const Line& l : Lines()) {
    opWidth = std::max(opWidth, l.operation.size());
    sizeWidth = std::max(sizeWidth, l.size.size());
  }
  const int ow = static_cast<int>(opWidth), sw = static_cast<int>(sizeWidth);
  std::printf("\n%-*s  %-*s %-4s %3s %11s %11s %11s %11s %8s %8s  %-9s %s\n", ow, "operation", sw, "size",
              "unit", "n", "lib median", "lib min", "floor med", "floor min", "ratio", "ratio min", "target",
              "notes");
  for (const Line& l : Lines()) {
    const std::vector<double>& lib = l.samples[kLibrary];
    const std::vector<double>& floor = l.samples[kFloor];
    // A line can exist without samples, for example when its benchmark stopped early.
    if (lib.empty() && floor.empty()) continue;
    std::string cells[6] = {"-", "-", "-", "-", "-", "-"};
    if (!lib.empty()) cells[0] = Figure(Median(lib)), cells[1] = Figure(Min(lib));
    if (!floor.empty()) cells[2] = Figure(Median(floor)), cells[3] = Figure(Min(floor));
    // Both sides and a floor above zero are needed to divide; medians of 3.0 and 2.0 print as
    // "1.50x".
    if (!lib.empty() && !floor.empty() && Median(floor) > 0.0 && Min(floor) > 0.0) {
      char ratio[2][32];
      std::snprintf(ratio[0], sizeof ratio[0], "%.2fx", Median(lib) / Median(floor));
      std::snprintf(ratio[1], sizeof ratio[1], "%.2fx", Min(lib) / Min(floor));
      cells[4] = ratio[0];
      cells[5] = ratio[1];
    }
    std::printf("%-*s  %-*s %-4s %3zu %11s %11s %11s %11s %8s %8s  %-9s %s\n", ow, l.operation.c_str(), sw,
                l.size.c_str(), l.unit.c_str(), std::max(lib.size(), floor.size()), cells[0].c_str(),
                cells[1].c_str(), cells[2].c_str(), cells[3].c_str(), cells[4].c_str(), cells[5].c_str(),
                l.target.c_str(), l.note.c_str());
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

// Operation and size identify a line; on later calls the unit and target passed are ignored.
Line& SummaryLine(const std::string& operation, const std::string& size, const char* unit,
                  const char* target) {
  for (Line& l : Lines()) {
    if (l.operation == operation && l.size == size) return l;
  }
  Lines().push_back(Line{operation, size, unit, target, "", {}, {0, 0}});
  return Lines().back();
}

// Bytes are taken lowest first by shifting, so the machine's byte order does not affect the value;
// the product wraps modulo 2^64.
void HitDigest::Mix(uint64_t word) {
  for (int b = 0; b < 8; ++b) {
    value ^= (word >> (8 * b)) & 0xff;
    value *= 1099511628211ULL;
  }
}

void HitDigest::Add(const S_SIMSEARCH_RESULT& result) {
  ++queries;
  // Mixing the count first marks where each query begins, so the same hits split 2 and 1 or 1 and
  // 2 digest differently.
  Mix(result.hitCount);
  for (uint16_t i = 0; i < result.hitCount; ++i) {
    const S_SIMSEARCH_HIT& h = result.hits[i];
    Mix(h.SP_ID);
    // The unsigned casts fix the width before widening to 64 bits: a match percentage of -1 mixes
    // as 65535, not as 64 one bits.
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

const HitDigest* FindDigest(const std::string& operation, const std::string& size) {
  auto found = Digests().find(std::make_pair(operation, size));
  return found == Digests().end() ? nullptr : &found->second.digest;
}

int RunAndSummarize(int argc, char** argv) {
  // Initialize removes the framework's own flags from argv, so whatever remains is unrecognised
  // and ends the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}

}  // namespace qxbench
