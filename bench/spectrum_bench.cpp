// Writing and reading spectra of 100 peaks through addDataSP and GetDataSP + Release, in libraries of 1,000,
// 10,000 and 100,000 spectra, each against a plain SQLite baseline on the same connection and file:
//  - write: the same 66 stored values inserted with one prepared INSERT, one transaction per row (as the add
//    commits each row);
//  - read: the same row selected by key with one prepared statement, every column fetched.
// The libraries are filled once into ~/.cache/quorlix-bench and kept; rows that a write benchmark adds are
// deleted again when it ends. A summary of the per-spectrum cost and the ratios follows the usual output.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "library_store/cquorlix.h"
#include "library_store/spectrum_forms.h"

namespace {

using qxbench::CacheDir;
using qxbench::LibPtr;

constexpr int kPeaks = 100;

std::string LibraryPath(int64_t spectra) {
  return CacheDir() + "/spectra-" + std::to_string(spectra) + ".vtl";
}

void Exec(CQuorlix& q, const char* sql) {
  if (sqlite3_exec(q.m_db->handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(q.m_db->handle()));
    std::abort();
  }
}

int64_t Scalar(CQuorlix& q, const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(q.m_db->handle(), sql, -1, &st, nullptr);
  int64_t v = st && sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  return v;
}

// A spectrum as a host would hand it over: a few texts, a precursor, a date and 100 peaks.
struct Spectrum {
  S_DATA_SP rec{};
  std::vector<S_SP_PEAK> peaks;
  std::string smiles = "CN1C=NC2=C1C(=O)N(C(=O)N2C)C";
  std::string comment = "synthetic spectrum for the benchmark";

  explicit Spectrum(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> mz(50.0, 1000.0), rel(0.0, 100.0);
    std::snprintf(rec.CompName, sizeof rec.CompName, "Compound %u", seed);
    std::snprintf(rec.CompForm, sizeof rec.CompForm, "C8H10N4O2");
    std::snprintf(rec.CASNo, sizeof rec.CASNo, "58-08-2");
    std::snprintf(rec.Inst, sizeof rec.Inst, "LC-ESI-QTOF");
    std::snprintf(rec.ColEnergy, sizeof rec.ColEnergy, "35.0");
    rec.TheoryMW = 194.080376;
    rec.MSStage = 2;
    rec.Polarity = 0;
    rec.CompClass = 0x1a;
    rec.PrecursorMZList[0] = 195.0877;
    rec.AcqDateTime = quorlix::forms::MakeFileTime(130800000000000000ULL);
    rec.StructSMILES = &smiles[0];
    rec.SpecComment = &comment[0];
    for (int k = 0; k < kPeaks; ++k)
      peaks.push_back({mz(rng), static_cast<int32_t>(rel(rng) * 100), 0, rel(rng), 0, 0});
    rec.SpecPeakCount = kPeaks;
    rec.SpecPeakList = peaks.data();
    rec.NoOfPeaks = kPeaks;
  }
};

// Opens the library of `spectra` rows, filling it on first use and removing rows an interrupted run left
// behind.
LibPtr OpenLibrary(int64_t spectra) {
  LibPtr q(new CQuorlix());
  if (q->OpenDB(LibraryPath(spectra).c_str(), "") != 0) std::abort();
  Exec(*q, ("delete from MSMSSP where SP_ID > " + std::to_string(spectra)).c_str());
  int64_t have = Scalar(*q, "select count(*) from MSMSSP");
  if (have < spectra) {
    std::fprintf(stderr, "filling %s with %lld spectra (once)\n", LibraryPath(spectra).c_str(),
                 static_cast<long long>(spectra));
    Exec(*q, "PRAGMA synchronous=OFF");
    for (int64_t i = have; i < spectra; ++i) {
      Spectrum s(static_cast<uint32_t>(i));
      if (q->addDataSP(&s.rec) <= 0) std::abort();
    }
    q.reset(new CQuorlix());
    if (q->OpenDB(LibraryPath(spectra).c_str(), "") != 0) std::abort();
  }
  return q;
}

// Reads the file once so that every benchmark of a size starts from the page cache.
void WarmPageCache(int64_t spectra) {
  static std::map<int64_t, bool> warm;
  if (warm[spectra]) return;
  std::ifstream f(LibraryPath(spectra), std::ios::binary);
  std::vector<char> chunk(1 << 20);
  while (f.read(chunk.data(), chunk.size()) || f.gcount() > 0) {
  }
  warm[spectra] = true;
}

// Microseconds per spectrum of the repetitions of each benchmark, for the summary. The framework first runs a
// benchmark with fewer iterations to size it; only the runs with the final count are kept.
struct Runs {
  int64_t iterations = 0;
  std::vector<double> us;
};
std::map<std::string, Runs>& Results() {
  static std::map<std::string, Runs> r;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::duration elapsed) {
  const double us = std::chrono::duration<double, std::micro>(elapsed).count() / state.iterations();
  state.counters["us_per_spectrum"] = us;
  Runs& runs = Results()[name + "/" + std::to_string(state.range(0))];
  const int64_t iterations = static_cast<int64_t>(state.iterations());
  if (iterations > runs.iterations) runs = Runs{iterations, {}};
  if (iterations == runs.iterations) runs.us.push_back(us);
}

void DeleteAddedRows(CQuorlix& q, int64_t spectra) {
  Exec(q, ("delete from MSMSSP where SP_ID > " + std::to_string(spectra)).c_str());
}

void SetSync(CQuorlix& q, bool sync) { Exec(q, sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF"); }

void WriteLibrary(benchmark::State& state, bool sync) {
  const int64_t n = state.range(0);
  LibPtr q = OpenLibrary(n);
  WarmPageCache(n);
  SetSync(*q, sync);
  Spectrum s(424242);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (q->addDataSP(&s.rec) <= 0) state.SkipWithError("addDataSP failed");
  }
  Record(state, sync ? "write/library" : "write-nosync/library", std::chrono::steady_clock::now() - start);
  DeleteAddedRows(*q, n);
}

void WriteBaseline(benchmark::State& state, bool sync) {
  const int64_t n = state.range(0);
  LibPtr q = OpenLibrary(n);
  WarmPageCache(n);
  sqlite3* db = q->m_db->handle();
  // The 66 values exactly as the library stored them, taken from a row that it wrote.
  Spectrum s(424242);
  const int32_t templateKey = q->addDataSP(&s.rec);
  std::vector<sqlite3_value*> values;
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(db, ("select * from MSMSSP where SP_ID = " + std::to_string(templateKey)).c_str(), -1,
                     &row, nullptr);
  if (sqlite3_step(row) != SQLITE_ROW) std::abort();
  for (int i = 0; i < sqlite3_column_count(row); ++i)
    values.push_back(sqlite3_value_dup(sqlite3_column_value(row, i)));
  sqlite3_finalize(row);
  DeleteAddedRows(*q, n);
  SetSync(*q, sync);

  std::string sql = "INSERT INTO MSMSSP VALUES(?";
  for (size_t i = 1; i < values.size(); ++i) sql += ",?";
  sql += ")";
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr);
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  int64_t key = n;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_int64(insert, 1, ++key);
    for (size_t i = 1; i < values.size(); ++i) sqlite3_bind_value(insert, static_cast<int>(i + 1), values[i]);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(insert);
    if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(commit);
  }
  Record(state, sync ? "write/baseline" : "write-nosync/baseline", std::chrono::steady_clock::now() - start);
  sqlite3_finalize(insert);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  for (sqlite3_value* v : values) sqlite3_value_free(v);
  DeleteAddedRows(*q, n);
}

void BM_AddDataSP(benchmark::State& state) { WriteLibrary(state, true); }
void BM_InsertBaseline(benchmark::State& state) { WriteBaseline(state, true); }
void BM_AddDataSP_NoSync(benchmark::State& state) { WriteLibrary(state, false); }
void BM_InsertBaseline_NoSync(benchmark::State& state) { WriteBaseline(state, false); }

void BM_GetDataSP(benchmark::State& state) {
  const int64_t n = state.range(0);
  LibPtr q = OpenLibrary(n);
  WarmPageCache(n);
  // The first read of an object sizes its peak work buffer with max(NoOfPeaks), a scan of the whole table: a
  // once-per-object cost, shown apart.
  auto first = std::chrono::steady_clock::now();
  S_DATA_SP warm{};
  warm.SP_ID = 1;
  if (q->GetDataSP(&warm) != 0) state.SkipWithError("GetDataSP failed");
  q->Release(warm.Buffer);
  state.counters["first_read_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> key(1, static_cast<uint32_t>(n));
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    S_DATA_SP rec{};
    rec.SP_ID = key(rng);
    if (q->GetDataSP(&rec) != 0 || rec.SpecPeakCount != kPeaks) state.SkipWithError("GetDataSP failed");
    q->Release(rec.Buffer);
  }
  Record(state, "read/library", std::chrono::steady_clock::now() - start);
}

void BM_SelectBaseline(benchmark::State& state) {
  const int64_t n = state.range(0);
  LibPtr q = OpenLibrary(n);
  WarmPageCache(n);
  sqlite3* db = q->m_db->handle();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select * from MSMSSP where SP_ID = ?", -1, &st, nullptr);
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> key(1, static_cast<uint32_t>(n));
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, key(rng));
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("no row");
    size_t sum = 0;
    for (int i = 0, columns = sqlite3_column_count(st); i < columns; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_TEXT:
          sum += reinterpret_cast<uintptr_t>(sqlite3_column_text(st, i));
          break;
        case SQLITE_BLOB:
          sum += reinterpret_cast<uintptr_t>(sqlite3_column_blob(st, i));
          break;
        default:
          sum += static_cast<size_t>(sqlite3_column_double(st, i));
      }
      sum += static_cast<size_t>(sqlite3_column_bytes(st, i));
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_reset(st);
  }
  Record(state, "read/baseline", std::chrono::steady_clock::now() - start);
  sqlite3_finalize(st);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
}

// Writes grow the library by one row per iteration: a fixed count keeps the smallest library near its size.
// The summary takes the median of the repetitions.
BENCHMARK(BM_AddDataSP)->Apply(Sizes)->Iterations(500);
BENCHMARK(BM_InsertBaseline)->Apply(Sizes)->Iterations(500);
BENCHMARK(BM_AddDataSP_NoSync)->Apply(Sizes)->Iterations(500);
BENCHMARK(BM_InsertBaseline_NoSync)->Apply(Sizes)->Iterations(500);
BENCHMARK(BM_GetDataSP)->Apply(Sizes);
BENCHMARK(BM_SelectBaseline)->Apply(Sizes);

void PrintSummary() {
  std::printf("\n%-14s %10s %14s %14s %8s\n", "operation", "spectra", "library us", "baseline us", "ratio");
  for (const char* op : {"write", "write-nosync", "read"}) {
    for (int64_t n : {1000, 10000, 100000}) {
      const std::string suffix = "/" + std::to_string(n);
      auto lib = Results().find(std::string(op) + "/library" + suffix);
      auto base = Results().find(std::string(op) + "/baseline" + suffix);
      if (lib == Results().end() || base == Results().end()) continue;
      const double l = Median(lib->second.us), b = Median(base->second.us);
      std::printf("%-14s %10lld %14.2f %14.2f %8.2f\n", op, static_cast<long long>(n), l, b, l / b);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
