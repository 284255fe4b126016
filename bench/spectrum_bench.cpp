// Writing and reading spectra through addDataSP and GetDataSP + Release, each beside its plain SQLite floor
// on the same connection and file, in libraries of 1,000, 10,000 and 100,000 spectra of 100 peaks and in the
// MassBank MS2 library (when /work/shared/data holds it):
//  - write: the same 66 stored values inserted with one prepared INSERT, one transaction per row (as the add
//    commits each row), with synchronous FULL and OFF;
//  - read, plain and keyed (encrypted) files: the same rows selected by key with one prepared `select *`,
//  bound,
//    stepped and reset, every column fetched.
// Libraries are filled once into ~/.cache/quorlix-bench and opened once per run (a keyed open costs a key
// derivation); rows that a write benchmark adds are deleted again when it ends. QUORLIX_BENCH_MAX_SPECTRA
// caps the sizes. A table of per-spectrum costs, ratios, minima and medians of the repeats closes the output.
//
// Also the first GetDataSP of a new object, against a keyed select on a new connection, in the MassBank
// library and a generated library of 1,000,000 spectra.
//
//   build/bench/spectrum_bench                               everything
//   build/bench/spectrum_bench --benchmark_filter='Get|Select'  the reads only

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_libraries.h"
#include "bench/bench_support.h"
#include "library_store/cquorlix.h"
#include "library_store/spectrum_forms.h"

namespace {

using qxbench::Clock;
using qxbench::LibPtr;

constexpr int kPeaks = 100;

std::string LibraryPath(int64_t spectra, bool keyed) {
  return qxbench::CacheDir() + "/spectra-" + std::to_string(spectra) + (keyed ? "-keyed" : "") + ".vtl";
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

// A library under test: `spectra` generated rows, or the MassBank library for 0.
struct Library {
  LibPtr q;
  int64_t spectra = 0;
  std::string path, label;
};

void DeleteAddedRows(CQuorlix& q, int64_t spectra) {
  qxbench::ExecOrExit(q, "delete from MSMSSP where SP_ID > " + std::to_string(spectra));
}

// Fills a generated library through addDataSP on first use, removing rows an interrupted run left behind.
LibPtr OpenGenerated(int64_t spectra, bool keyed) {
  const std::string path = LibraryPath(spectra, keyed);
  const char* key = keyed ? qxbench::kBenchKey : "";
  LibPtr q = qxbench::OpenOrExit(path, key);
  DeleteAddedRows(*q, spectra);
  const int64_t have = Scalar(*q, "select count(*) from MSMSSP");
  if (have >= spectra) return q;
  std::fprintf(stderr, "filling %s with %lld spectra (once)\n", path.c_str(),
               static_cast<long long>(spectra));
  qxbench::ExecOrExit(*q, "PRAGMA synchronous=OFF");
  for (int64_t i = have; i < spectra; ++i) {
    Spectrum s(static_cast<uint32_t>(i));
    if (q->addDataSP(&s.rec) <= 0) std::exit(1);
  }
  q.reset();
  return qxbench::OpenOrExit(path, key);
}

// Reads the file once so that every benchmark of a library starts from the page cache.
void WarmPageCache(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  while (f.read(chunk.data(), chunk.size()) || f.gcount() > 0) {
  }
}

// Opened once per run and kept; null when the MassBank file is absent.
Library* Open(int64_t spectra, bool keyed) {
  static std::map<std::pair<int64_t, bool>, Library> libraries;
  Library& lib = libraries[{spectra, keyed}];
  if (lib.q) return &lib;
  if (spectra == 0) {
    const qxbench::MassBank* bank = qxbench::LoadMassBank(keyed);
    if (!bank) return nullptr;
    lib.path = keyed ? bank->keyedPath : bank->path;
    lib.q = qxbench::OpenOrExit(lib.path, keyed ? qxbench::kBenchKey : "");
    lib.spectra = static_cast<int64_t>(bank->ms2.size());
    lib.label = bank->Label();
  } else {
    lib.path = LibraryPath(spectra, keyed);
    lib.q = OpenGenerated(spectra, keyed);
    lib.spectra = spectra;
    lib.label = std::to_string(spectra);
  }
  WarmPageCache(lib.path);
  return &lib;
}

// Microseconds per spectrum of one repeat, into the benchmark's counters and the closing table.
void Record(benchmark::State& state, qxbench::Line& line, qxbench::Side side, Clock::duration elapsed) {
  const double us = std::chrono::duration<double, std::micro>(elapsed).count() / state.iterations();
  state.counters["us_per_spectrum"] = us;
  line.Add(side, us, static_cast<int64_t>(state.iterations()));
}

qxbench::Line& WriteLine(const Library& lib, bool sync) {
  return qxbench::SummaryLine(sync ? "addDataSP (synchronous FULL)" : "addDataSP (synchronous OFF)",
                              lib.label, "us");
}

qxbench::Line& ReadLine(const Library& lib, bool keyed) {
  return qxbench::SummaryLine(keyed ? "GetDataSP+Release, keyed file" : "GetDataSP+Release, plain file",
                              lib.label, "us", "<=1.2x");
}

void SetSync(CQuorlix& q, bool sync) {
  qxbench::ExecOrExit(q, sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
}

// range(0): spectra; range(1): 1 synchronous FULL, 0 OFF.
void BM_AddDataSP(benchmark::State& state) {
  const bool sync = state.range(1) != 0;
  Library* lib = Open(state.range(0), false);
  CQuorlix& q = *lib->q;
  SetSync(q, sync);
  Spectrum s(424242);
  auto start = Clock::now();
  for (auto _ : state) {
    if (q.addDataSP(&s.rec) <= 0) state.SkipWithError("addDataSP failed");
  }
  Record(state, WriteLine(*lib, sync), qxbench::kLibrary, Clock::now() - start);
  DeleteAddedRows(q, lib->spectra);
}

void BM_InsertBaseline(benchmark::State& state) {
  const bool sync = state.range(1) != 0;
  Library* lib = Open(state.range(0), false);
  CQuorlix& q = *lib->q;
  sqlite3* db = q.m_db->handle();
  // The 66 values exactly as the library stored them, taken from a row that it wrote.
  Spectrum s(424242);
  const int32_t templateKey = q.addDataSP(&s.rec);
  std::vector<sqlite3_value*> values;
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(db, ("select * from MSMSSP where SP_ID = " + std::to_string(templateKey)).c_str(), -1,
                     &row, nullptr);
  if (sqlite3_step(row) != SQLITE_ROW) std::abort();
  for (int i = 0; i < sqlite3_column_count(row); ++i)
    values.push_back(sqlite3_value_dup(sqlite3_column_value(row, i)));
  sqlite3_finalize(row);
  DeleteAddedRows(q, lib->spectra);
  SetSync(q, sync);

  std::string sql = "INSERT INTO MSMSSP VALUES(?";
  for (size_t i = 1; i < values.size(); ++i) sql += ",?";
  sql += ")";
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr);
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  int64_t key = lib->spectra;
  auto start = Clock::now();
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
  Record(state, WriteLine(*lib, sync), qxbench::kFloor, Clock::now() - start);
  sqlite3_finalize(insert);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  for (sqlite3_value* v : values) sqlite3_value_free(v);
  DeleteAddedRows(q, lib->spectra);
}

// Every column of the row the statement stands on, fetched as the reader fetches them.
size_t FetchRow(sqlite3_stmt* st) {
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
  return sum;
}

// range(0): spectra (0: MassBank); range(1): 1 keyed file.
void BM_GetDataSP(benchmark::State& state) {
  const bool keyed = state.range(1) != 0;
  Library* lib = Open(state.range(0), keyed);
  if (!lib) return state.SkipWithError("massbank-permissive.msp.gz not found");
  CQuorlix& q = *lib->q;
  qxbench::Line& line = ReadLine(*lib, keyed);
  // The first read of an object sizes its peak work buffer with max(NoOfPeaks), a scan of the whole table: a
  // once-per-object cost, shown apart.
  static std::set<CQuorlix*> warmed;
  if (warmed.insert(&q).second) {
    const auto first = Clock::now();
    S_DATA_SP warm{};
    warm.SP_ID = 1;
    if (q.GetDataSP(&warm) != 0) return state.SkipWithError("GetDataSP failed");
    q.Release(warm.Buffer);
    char note[64];
    std::snprintf(note, sizeof note, "first read of the object %.1f ms", qxbench::Seconds(first) * 1e3);
    line.note = note;
  }
  const bool generated = state.range(0) != 0;
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> key(1, static_cast<uint32_t>(lib->spectra));
  auto start = Clock::now();
  for (auto _ : state) {
    S_DATA_SP rec{};
    rec.SP_ID = key(rng);
    if (q.GetDataSP(&rec) != 0 || (generated && rec.SpecPeakCount != kPeaks))
      state.SkipWithError("GetDataSP failed");
    q.Release(rec.Buffer);
  }
  Record(state, line, qxbench::kLibrary, Clock::now() - start);
}

void BM_SelectBaseline(benchmark::State& state) {
  const bool keyed = state.range(1) != 0;
  Library* lib = Open(state.range(0), keyed);
  if (!lib) return state.SkipWithError("massbank-permissive.msp.gz not found");
  sqlite3* db = lib->q->m_db->handle();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select * from MSMSSP where SP_ID = ?", -1, &st, nullptr);
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> key(1, static_cast<uint32_t>(lib->spectra));
  auto start = Clock::now();
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, key(rng));
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("no row");
    benchmark::DoNotOptimize(FetchRow(st));
    sqlite3_reset(st);
  }
  Record(state, ReadLine(*lib, keyed), qxbench::kFloor, Clock::now() - start);
  sqlite3_finalize(st);
}

// The first GetDataSP of a new object on an opened file, against the cheapest plain way to the same row: a
// keyed select on a new connection, its prepare (which reads the schema) included. Each repeat opens anew and
// reads another key; the opens themselves are shown apart. range(0): the MassBank library (0) or a generated
// library of that many spectra.
void BM_FirstRead(benchmark::State& state) {
  std::string path, label;
  int64_t spectra = state.range(0);
  if (spectra == 0) {
    const qxbench::MassBank* bank = qxbench::LoadMassBank();
    if (!bank) return state.SkipWithError("massbank-permissive.msp.gz not found");
    path = bank->path;
    label = bank->Label();
    spectra = static_cast<int64_t>(bank->ms2.size());
  } else {
    path = qxbench::SyntheticLibrary(static_cast<int32_t>(spectra));
    label = std::to_string(spectra);
  }
  WarmPageCache(path);
  qxbench::Line& line = qxbench::SummaryLine("first GetDataSP of a new object", label, "ms", "<=3x");
  std::mt19937 rng(11);
  std::uniform_int_distribution<uint32_t> key(1, static_cast<uint32_t>(spectra));
  double openMs = 0.0, connectMs = 0.0;
  for (auto _ : state) {
    const uint32_t k = key(rng);
    auto t0 = Clock::now();
    LibPtr q = qxbench::OpenOrExit(path);
    openMs = std::max(openMs, qxbench::Seconds(t0) * 1e3);
    t0 = Clock::now();
    S_DATA_SP rec{};
    rec.SP_ID = k;
    if (q->GetDataSP(&rec) != 0) return state.SkipWithError("GetDataSP failed");
    q->Release(rec.Buffer);
    const double libraryMs = qxbench::Seconds(t0) * 1e3;
    q.reset();

    t0 = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      return state.SkipWithError("open failed");
    connectMs = std::max(connectMs, qxbench::Seconds(t0) * 1e3);
    t0 = Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select * from MSMSSP where SP_ID = ?", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, k);
    if (sqlite3_step(st) != SQLITE_ROW) return state.SkipWithError("no row");
    benchmark::DoNotOptimize(FetchRow(st));
    sqlite3_finalize(st);
    const double floorMs = qxbench::Seconds(t0) * 1e3;
    sqlite3_close(db);
    line.Add(qxbench::kLibrary, libraryMs);
    line.Add(qxbench::kFloor, floorMs);
    state.SetIterationTime(libraryMs / 1e3);
  }
  char note[128];
  std::snprintf(note, sizeof note, "opens apart: OpenDB up to %.2f ms, sqlite3_open_v2 up to %.2f ms", openMs,
                connectMs);
  line.note = note;
}

// Each library and its floor run next to each other. Writes grow the library by one row per iteration: a
// fixed count keeps the smallest library near its size.
const bool registered = [] {
  std::vector<int64_t> sizes;
  for (int64_t n : {1000, 10000, 100000})
    if (n <= qxbench::MaxSpectra()) sizes.push_back(n);
  sizes.push_back(0);
  auto add = [](const char* name, void (*fn)(benchmark::State&), int64_t n, int64_t flag) {
    return benchmark::RegisterBenchmark(name, fn)->Args({n, flag})->Unit(benchmark::kMicrosecond);
  };
  for (int64_t n : {int64_t{0}, int64_t{1000000}}) {
    if (n > qxbench::MaxSpectra()) continue;
    benchmark::RegisterBenchmark("BM_FirstRead", BM_FirstRead)
        ->Arg(n)
        ->Iterations(7)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int64_t n : sizes) {
    for (int64_t sync : {1, 0}) {
      if (n == 0) continue;
      add("BM_AddDataSP", BM_AddDataSP, n, sync)->Iterations(500)->Repetitions(3);
      add("BM_InsertBaseline", BM_InsertBaseline, n, sync)->Iterations(500)->Repetitions(3);
    }
    for (int64_t keyed : {0, 1}) {
      add("BM_GetDataSP", BM_GetDataSP, n, keyed)->Repetitions(5);
      add("BM_SelectBaseline", BM_SelectBaseline, n, keyed)->Repetitions(5);
    }
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) { return qxbench::RunAndSummarize(argc, argv); }
