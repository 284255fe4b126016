// Index searches through IndexSearch_Ind, each beside its plain SQLite floor:
//  - a chain of three conditions (a compound-name text match, a TheoryMW range, an MS stage range) against
//  one
//    statement with the three predicates, in generated libraries of 10,000 and 100,000 spectra and in the
//    MassBank MS2 library: warm repeats on one object against the statement prepared once on its connection,
//    and the first chain of a new object against the statement prepared and stepped on a new connection;
//  - the precursor m/z condition (type 13, a window of +-0.01 Da) on an unchanged file: the first query of a
//    new object against a raw scan of PrecursorInfo with the same test on a new connection, then every later
//    query (other windows) on that object against the same scan prepared once, with the library connection's
//    cache size, in the MassBank library and generated libraries of 10,000 to 1,000,000 spectra.
// Libraries are made once in ~/.cache/quorlix-bench; QUORLIX_BENCH_MAX_SPECTRA caps the sizes. A table of
// ratios, minima and medians of the repeats and the digests of the keys found close the output.
//
//   build/bench/index_search_bench
//   build/bench/index_search_bench --benchmark_filter=Precursor    the type-13 condition only

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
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
#include "bench/floors.h"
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
  std::string path, label;
};

S_SEARCH_COND Cond(int16_t type);
std::vector<S_SEARCH_COND> Chain();

// The chain's three calls, each narrowing what the one before left; false when one failed.
bool RunChain(CQuorlix& q, const std::vector<S_SEARCH_COND>& conds, CArray<uint32_t, uint32_t>& ids) {
  int32_t cancel = 0;
  ids.RemoveAll();
  for (int32_t k = 1; k <= 3; ++k)
    if (q.IndexSearch_Ind(conds.data(), k, &ids, &cancel) != 0) return false;
  return true;
}

// The chain's library of `spectra` generated rows (made once per size), or the MassBank library for 0; opened
// once per run, its first chain run at once so that the repeats are warm. Null when the MassBank file is
// absent.
Library* ChainLibrary(int32_t spectra) {
  static std::map<int32_t, Library> libs;
  Library& lib = libs[spectra];
  if (lib.q) return &lib;
  if (spectra == 0) {
    const qxbench::MassBank* bank = qxbench::LoadMassBank();
    if (!bank) return nullptr;
    lib.path = bank->path;
    lib.label = bank->Label();
  } else {
    lib.path = qxbench::CacheDir() + "/index_search_" + std::to_string(spectra) + ".vtl";
    lib.label = std::to_string(spectra);
  }
  lib.q = qxbench::OpenOrExit(lib.path);
  if (spectra != 0 && lib.q->GetMaxSP_ID() != spectra) {
    lib.q->m_db->exec("DELETE FROM MSMSSP;");
    Generate(*lib.q, spectra);
  }
  CArray<uint32_t, uint32_t> ids;
  RunChain(*lib.q, Chain(), ids);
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
  CArray<uint32_t, uint32_t> ids;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!RunChain(*lib->q, conds, ids)) state.SkipWithError("IndexSearch_Ind failed");
    benchmark::DoNotOptimize(ids.GetData());
  }
  RecordChain(state, *lib, qxbench::kLibrary, start, static_cast<size_t>(ids.GetSize()));
  qxbench::HitDigest digest;
  digest.AddKeys(ids.GetData(), static_cast<size_t>(ids.GetSize()));
  qxbench::RecordDigest(ChainLine(*lib).operation, lib->label, digest);
}

const char* const kChainStatement =
    "SELECT SP_ID FROM MSMSSP WHERE CompName LIKE '%ine%' AND TheoryMW BETWEEN 200.0 AND 400.0 "
    "AND MSStage BETWEEN 2 AND 2";

// The floor: one statement with the three predicates, prepared once, stepped to its end and reset, on the
// library's own connection (so with its page cache).
void BM_PlainStatement(benchmark::State& state) {
  Library* lib = ChainLibrary(static_cast<int32_t>(state.range(0)));
  if (!lib) return state.SkipWithError("massbank-permissive.msp.gz not found");
  sqlite3* db = lib->q->m_db->handle();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kChainStatement, -1, &st, nullptr) != SQLITE_OK)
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

// The first chain of a new object on the file (the open itself timed apart), against the same statement on a
// new connection, its prepare (which reads the schema) included; each repeat opens anew. range(0) as above.
void BM_FirstConditionChain(benchmark::State& state) {
  Library* lib = ChainLibrary(static_cast<int32_t>(state.range(0)));
  if (!lib) return state.SkipWithError("massbank-permissive.msp.gz not found");
  const std::vector<S_SEARCH_COND> conds = Chain();
  qxbench::Line& line = qxbench::SummaryLine("index search, chain of 3 conditions, first of a new object",
                                             lib->label, "ms", "<=1.0x before");
  double openMs = 0.0;
  qxbench::Measure worst;
  size_t hits = 0;
  bool same = true;
  for (auto _ : state) {
    auto t0 = Clock::now();
    LibPtr q = qxbench::OpenOrExit(lib->path);
    openMs = std::max(openMs, qxbench::Seconds(t0) * 1e3);
    CArray<uint32_t, uint32_t> ids;
    bool ok = true;
    const qxbench::Measure m = qxbench::Measured([&] { ok = RunChain(*q, conds, ids); });
    if (!ok) return state.SkipWithError("IndexSearch_Ind failed");
    if (m.peakMb >= worst.peakMb) worst = m;
    q.reset();

    std::vector<uint32_t> keys;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(lib->path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      return state.SkipWithError("open failed");
    t0 = Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kChainStatement, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) keys.push_back(static_cast<uint32_t>(sqlite3_column_int(st, 0)));
    sqlite3_finalize(st);
    const double floorMs = qxbench::Seconds(t0) * 1e3;
    sqlite3_close(db);
    hits = keys.size();
    // The statement's plan picks its own order: the keys are compared as sets.
    std::vector<uint32_t> chained(ids.GetData(), ids.GetData() + ids.GetSize());
    std::sort(keys.begin(), keys.end());
    std::sort(chained.begin(), chained.end());
    same = same && keys == chained;
    line.Add(qxbench::kLibrary, m.seconds * 1e3);
    line.Add(qxbench::kFloor, floorMs);
    state.SetIterationTime(m.seconds);
  }
  char note[192];
  std::snprintf(note, sizeof note,
                "floor: new connection, prepare and step; OpenDB apart, up to %.2f ms; %s; %s", openMs,
                qxbench::MemoryText(worst).c_str(),
                same ? "same keys as the statement" : "KEYS DIFFER FROM THE STATEMENT'S");
  line.note = note;
  state.counters["hits"] = static_cast<double>(hits);
}

// ---- the precursor m/z condition

constexpr double kWindow = 0.01;
constexpr int kLaterQueries = 20;

// The raw scan: every row's PrecursorInfo read and tested as the condition tests it (m/z values at the odd
// places, truncated to 1/10000, 0 meaning none), with its statement prepared at the first scan of the
// connection and kept.
std::vector<uint32_t> ScanPrecursorInfo(sqlite3* db, sqlite3_stmt*& st, double low, double high) {
  if (!st) sqlite3_prepare_v2(db, "SELECT SP_ID, PrecursorInfo FROM MSMSSP", -1, &st, nullptr);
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
  sqlite3_reset(st);
  return keys;
}

// range(0): spectra of a generated library, 0 the MassBank library. Each repeat opens a new object, so that
// its first query finds nothing kept from before; the floor scans on a new connection of its own, first with
// a new connection's page cache, then, for each later window, with the cache size of the library's
// connection.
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
    qxbench::HitDigest digest;
    int32_t cancel = 0;
    std::vector<std::vector<uint32_t>> found;
    for (size_t i = 0; i < centres.size(); ++i) {
      S_SEARCH_COND cond = Cond(13);
      cond.dValue1 = centres[i] - kWindow;
      cond.dValue2 = centres[i] + kWindow;
      CArray<uint32_t, uint32_t> ids;
      const auto t0 = Clock::now();
      if (q->IndexSearch_Ind(&cond, 1, &ids, &cancel) != 0)
        return state.SkipWithError("IndexSearch_Ind failed");
      const double ms = qxbench::Seconds(t0) * 1e3;
      digest.AddKeys(ids.GetData(), static_cast<size_t>(ids.GetSize()));
      found.emplace_back(ids.GetData(), ids.GetData() + ids.GetSize());
      if (i == 0) {
        first.Add(qxbench::kLibrary, ms);
        state.SetIterationTime(ms / 1e3);
      } else {
        later.Add(qxbench::kLibrary, ms);
      }
    }
    qxbench::RecordDigest(first.operation, label, digest);
    const int64_t cache = qxbench::CacheSetting(q->m_db->handle());

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      return state.SkipWithError("open failed");
    sqlite3_stmt* scan = nullptr;
    bool same = true;
    for (size_t i = 0; i < centres.size(); ++i) {
      if (i == 1) qxbench::SetCacheSetting(db, cache);
      const auto t0 = Clock::now();
      same = same && ScanPrecursorInfo(db, scan, centres[i] - kWindow, centres[i] + kWindow) == found[i];
      (i == 0 ? first : later).Add(qxbench::kFloor, qxbench::Seconds(t0) * 1e3);
    }
    sqlite3_finalize(scan);
    sqlite3_close(db);
    first.note = same ? "same keys as the scan" : "KEYS DIFFER FROM THE SCAN";
  }
  later.note = "floor: the raw scan, prepared once; " + std::to_string(kLaterQueries) + " queries per repeat";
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
    benchmark::RegisterBenchmark("BM_FirstConditionChain", BM_FirstConditionChain)
        ->Arg(n)
        ->Iterations(7)
        ->UseManualTime()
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
