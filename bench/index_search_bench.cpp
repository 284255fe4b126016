// Index searches through IndexSearch_Ind, each beside its plain SQLite floor on the same connection and file:
//  - a chain of three conditions (a compound-name text match, a TheoryMW range, an MS stage range) against
//  one
//    statement with the three predicates, in generated libraries of 10,000 and 100,000 spectra and in the
//    MassBank MS2 library;
//  - the precursor m/z condition (type 13, a window of +-0.01 Da) on an unchanged file: the first query of a
//  new
//    connection against a raw scan of PrecursorInfo with the same test, then every later query (other
//    windows) on that connection, in the MassBank library and generated libraries of 10,000 to 1,000,000
//    spectra.
// Libraries are made once in ~/.cache/quorlix-bench; QUORLIX_BENCH_MAX_SPECTRA caps the sizes. A table of
// ratios, minima and medians of the repeats and the digests of the keys found close the output.
//
//   build/bench/index_search_bench
//   build/bench/index_search_bench --benchmark_filter=Precursor    the type-13 condition only

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_libraries.h"
#include "bench/bench_support.h"
#include "library_store/cquorlix.h"
#include "library_store/spectrum_forms.h"

namespace {

using qxbench::Clock;
using qxbench::LibPtr;

std::vector<unsigned char> Doubles(const std::vector<double>& values) {
  std::vector<unsigned char> out;
  out.reserve(values.size() * 8);
  for (double d : values) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<unsigned char>(bits >> (8 * b)));
  }
  return out;
}

// Rows in the stored forms of the store, with a peak list of realistic size so that a table scan reads as
// much as it would in a real library.
void Generate(CQuorlix& q, int32_t spectra) {
  static const char* const kSuffixes[] = {"ine", "ol",  "ate", "ide",     "one",
                                          "ane", "ene", "yl",  "ic acid", "ose"};
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> mw(50.0, 1000.0);
  std::uniform_int_distribution<int> stage(1, 3), peaks(10, 60), suffix(0, 9);
  q.m_db->begin();
  for (int32_t id = 1; id <= spectra; ++id) {
    auto st = q.m_db->prepare(
        u"INSERT INTO MSMSSP (SP_ID, CompName, Synonym, CompForm, TheoryMW, CASNo, CompClass, RT, "
        u"PrecursorInfo, "
        u"ColEnergy, Polarity, MSStage, ChargeState, DataFilePath, AcqDateTime, SpecPeak) "
        u"VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    const double mass = mw(rng);
    std::string name = "Compound " + std::to_string(id) + kSuffixes[suffix(rng)];
    std::vector<double> precursor{32.0, mass + 1.007276, 0.0};
    precursor.resize(33, 0.0);
    const int p = peaks(rng);
    std::vector<double> peakList{4.0 * p};
    for (int k = 0; k < p; ++k) {
      peakList.push_back(50.0 + k * 7.5);
      peakList.push_back(1000.0 + k);
      peakList.push_back(100.0 * k / p);
      peakList.push_back(0.0);
    }
    std::vector<unsigned char> precursorBlob = Doubles(precursor), peakBlob = Doubles(peakList);
    st->bindInt(1, id);
    st->bindText(2, CQuorlix::AnsiToWide(name.c_str()));
    st->bindText(3, u"");
    st->bindText(4, u"C10H12N2O");
    st->bindDouble(5, mass);
    st->bindText(6, u"50-00-0");
    st->bindText(7, u"1a");
    st->bindInt(8, 60000 + id % 600000);
    st->bindBlob(9, precursorBlob.data(), static_cast<int32_t>(precursorBlob.size()));
    st->bindText(10, u"35.0");
    st->bindText(11, u"POSITIVE");
    st->bindInt(12, stage(rng));
    st->bindInt(13, 1);
    st->bindText(14, u"/data/run.raw");
    st->bindText(15, u"2015.06.03 14:05:09");
    st->bindBlob(16, peakBlob.data(), static_cast<int32_t>(peakBlob.size()));
    st->step();
  }
  q.m_db->commit();
}

struct Library {
  LibPtr q;
  std::string label;
};

// The chain's library of `spectra` generated rows (made once per size), or the MassBank library for 0; opened
// once per run. Null when the MassBank file is absent.
Library* ChainLibrary(int32_t spectra) {
  static std::map<int32_t, Library> libs;
  Library& lib = libs[spectra];
  if (lib.q) return &lib;
  if (spectra == 0) {
    const qxbench::MassBank* bank = qxbench::LoadMassBank();
    if (!bank) return nullptr;
    lib.q = qxbench::OpenOrExit(bank->path);
    lib.label = bank->Label();
    return &lib;
  }
  lib.q = qxbench::OpenOrExit(qxbench::CacheDir() + "/index_search_" + std::to_string(spectra) + ".vtl");
  lib.label = std::to_string(spectra);
  if (lib.q->GetMaxSP_ID() != spectra) {
    lib.q->m_db->exec("DELETE FROM MSMSSP;");
    Generate(*lib.q, spectra);
  }
  return &lib;
}

S_SEARCH_COND Cond(int16_t type) {
  S_SEARCH_COND c;
  std::memset(&c, 0, sizeof c);
  c.nType = type;
  return c;
}

std::vector<S_SEARCH_COND> Chain() {
  std::vector<S_SEARCH_COND> conds{Cond(3), Cond(5), Cond(15)};
  std::strcpy(conds[0].szText, "ine");  // LIKE
  conds[1].dValue1 = 200.0;
  conds[1].dValue2 = 400.0;
  conds[2].nValue1 = 2;
  conds[2].nValue2 = 2;
  return conds;
}

qxbench::Line& ChainLine(const Library& lib) {
  return qxbench::SummaryLine("index search, chain of 3 conditions", lib.label, "ms", "<=2x");
}

void RecordChain(benchmark::State& state, const Library& lib, qxbench::Side side, Clock::time_point start,
                 size_t hits) {
  const double ms = qxbench::Seconds(start) * 1e3 / static_cast<double>(state.iterations());
  ChainLine(lib).Add(side, ms, static_cast<int64_t>(state.iterations()));
  state.counters["hits"] = static_cast<double>(hits);
}

// range(0): spectra of a generated library, 0 the MassBank library.
void BM_ConditionChain(benchmark::State& state) {
  Library* lib = ChainLibrary(static_cast<int32_t>(state.range(0)));
  if (!lib) return state.SkipWithError("massbank-permissive.msp.gz not found");
  const std::vector<S_SEARCH_COND> conds = Chain();
  int32_t cancel = 0;
  CArray<uint32_t, uint32_t> ids;
  const auto start = Clock::now();
  for (auto _ : state) {
    ids.RemoveAll();
    for (int32_t k = 1; k <= 3; ++k)
      if (lib->q->IndexSearch_Ind(conds.data(), k, &ids, &cancel) != 0)
        state.SkipWithError("IndexSearch_Ind failed");
    benchmark::DoNotOptimize(ids.GetData());
  }
  RecordChain(state, *lib, qxbench::kLibrary, start, static_cast<size_t>(ids.GetSize()));
  qxbench::HitDigest digest;
  digest.AddKeys(ids.GetData(), static_cast<size_t>(ids.GetSize()));
  qxbench::RecordDigest(ChainLine(*lib).operation, lib->label, digest);
}

// The floor: one statement with the three predicates, prepared once, stepped to its end and reset.
void BM_PlainStatement(benchmark::State& state) {
  Library* lib = ChainLibrary(static_cast<int32_t>(state.range(0)));
  if (!lib) return state.SkipWithError("massbank-permissive.msp.gz not found");
  sqlite3* db = lib->q->m_db->handle();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(
          db,
          "SELECT SP_ID FROM MSMSSP WHERE CompName LIKE '%ine%' AND TheoryMW BETWEEN 200.0 AND 400.0 "
          "AND MSStage BETWEEN 2 AND 2",
          -1, &st, nullptr) != SQLITE_OK)
    return state.SkipWithError(sqlite3_errmsg(db));
  std::vector<uint32_t> ids;
  const auto start = Clock::now();
  for (auto _ : state) {
    ids.clear();
    while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(static_cast<uint32_t>(sqlite3_column_int(st, 0)));
    sqlite3_reset(st);
    benchmark::DoNotOptimize(ids.data());
  }
  RecordChain(state, *lib, qxbench::kFloor, start, ids.size());
  sqlite3_finalize(st);
}

// ---- the precursor m/z condition

constexpr double kWindow = 0.01;
constexpr int kLaterQueries = 20;

// The raw scan: every row's PrecursorInfo read and tested as the condition tests it (m/z values at the odd
// places, truncated to 1/10000, 0 meaning none).
std::vector<uint32_t> ScanPrecursorInfo(CQuorlix& q, double low, double high) {
  sqlite3* db = q.m_db->handle();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT SP_ID, PrecursorInfo FROM MSMSSP", -1, &st, nullptr);
  const int64_t lo = static_cast<int64_t>(low * 10000.0), hi = static_cast<int64_t>(high * 10000.0);
  std::vector<double> values;
  std::vector<uint32_t> keys;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const uint32_t key = static_cast<uint32_t>(sqlite3_column_int(st, 0));
    const void* blob = sqlite3_column_blob(st, 1);
    values.resize(static_cast<size_t>(sqlite3_column_bytes(st, 1)) / 8);
    if (key == 0 || !blob || values.size() <= 1) continue;
    quorlix::forms::ReadDoublesLE(blob, values.size(), values.data());
    for (size_t i = 1; i < values.size(); i += 2) {
      const int64_t m = static_cast<int64_t>(values[i] * 10000.0);
      if (m != 0 && lo <= m && m <= hi) {
        keys.push_back(key);
        break;
      }
    }
  }
  sqlite3_finalize(st);
  return keys;
}

// range(0): spectra of a generated library, 0 the MassBank library. Each repeat opens a new connection, so
// that its first query finds nothing kept from before.
void BM_PrecursorCondition(benchmark::State& state) {
  const int32_t spectra = static_cast<int32_t>(state.range(0));
  std::string path, label;
  std::vector<double> centres;
  std::mt19937 rng(99);
  if (spectra == 0) {
    const qxbench::MassBank* bank = qxbench::LoadMassBank();
    if (!bank) return state.SkipWithError("massbank-permissive.msp.gz not found");
    path = bank->path;
    label = bank->Label();
    std::uniform_int_distribution<size_t> pick(0, bank->ms2.size() - 1);
    for (int i = 0; i <= kLaterQueries; ++i) centres.push_back(bank->ms2[pick(rng)].precursor);
  } else {
    path = qxbench::SyntheticLibrary(spectra);
    label = std::to_string(spectra);
    std::uniform_int_distribution<uint32_t> pick(1, static_cast<uint32_t>(spectra));
    for (int i = 0; i <= kLaterQueries; ++i) centres.push_back(qxbench::SyntheticRow(pick(rng)).precursor);
  }
  const char* laterTarget = spectra <= 64248 ? "<1 ms" : spectra >= 1000000 ? "<10 ms" : "";
  qxbench::Line& first = qxbench::SummaryLine("type-13 condition, first query", label, "ms", "<=1.2x");
  qxbench::Line& later =
      qxbench::SummaryLine("type-13 condition, each later query", label, "ms", laterTarget);

  for (auto _ : state) {
    LibPtr q = qxbench::OpenOrExit(path);
    auto t0 = Clock::now();
    const std::vector<uint32_t> scanned = ScanPrecursorInfo(*q, centres[0] - kWindow, centres[0] + kWindow);
    const double scanMs = qxbench::Seconds(t0) * 1e3;
    first.Add(qxbench::kFloor, scanMs);
    later.Add(qxbench::kFloor, scanMs);

    qxbench::HitDigest digest;
    int32_t cancel = 0;
    for (size_t i = 0; i < centres.size(); ++i) {
      S_SEARCH_COND cond = Cond(13);
      cond.dValue1 = centres[i] - kWindow;
      cond.dValue2 = centres[i] + kWindow;
      CArray<uint32_t, uint32_t> ids;
      t0 = Clock::now();
      if (q->IndexSearch_Ind(&cond, 1, &ids, &cancel) != 0)
        return state.SkipWithError("IndexSearch_Ind failed");
      const double ms = qxbench::Seconds(t0) * 1e3;
      digest.AddKeys(ids.GetData(), static_cast<size_t>(ids.GetSize()));
      if (i == 0) {
        first.Add(qxbench::kLibrary, ms);
        state.SetIterationTime(ms / 1e3);
        const bool same = std::vector<uint32_t>(ids.GetData(), ids.GetData() + ids.GetSize()) == scanned;
        first.note = same ? "same keys as the scan" : "KEYS DIFFER FROM THE SCAN";
      } else {
        later.Add(qxbench::kLibrary, ms);
      }
    }
    qxbench::RecordDigest(first.operation, label, digest);
  }
  later.note = "floor: the raw scan; " + std::to_string(kLaterQueries) + " queries per repeat";
}

const bool registered = [] {
  std::vector<int64_t> chainSizes{0};
  for (int64_t n : {10000, 100000})
    if (n <= qxbench::MaxSpectra()) chainSizes.push_back(n);
  for (int64_t n : chainSizes) {
    benchmark::RegisterBenchmark("BM_ConditionChain", BM_ConditionChain)
        ->Arg(n)
        ->Repetitions(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PlainStatement", BM_PlainStatement)
        ->Arg(n)
        ->Repetitions(5)
        ->Unit(benchmark::kMillisecond);
  }
  std::vector<int64_t> precursorSizes{0};
  for (int64_t n : {10000, 100000, 1000000})
    if (n <= qxbench::MaxSpectra()) precursorSizes.push_back(n);
  for (int64_t n : precursorSizes) {
    benchmark::RegisterBenchmark("BM_PrecursorCondition", BM_PrecursorCondition)
        ->Arg(n)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) { return qxbench::RunAndSummarize(argc, argv); }
