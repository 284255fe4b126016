// SimilaritySearch and searchSP over generated libraries of 10,000 to 1,000,000 spectra of 100 peaks, per
// candidate, each beside its floor in the same run: a plain read of the same rows in one statement (one read
// transaction) of the columns that scoring needs, decoded and scored with the same ScoreSpectrumPair, block
// and kernel. Every run shows its peak resident memory and its growth over the memory before it. On the
// library of the MassBank MS2 records (when /work/shared/data holds them), queried with perturbed copies of
// 100 of its own spectra: SimilaritySearch with a precursor window as a type-13 condition (+-0.01 Da,
// intensity mode 4, precursor check), per query and per 100 queries, and with every spectrum a candidate, per
// candidate. Last, a writer: addDataSP on another object and connection, on another thread, during a search
// of the largest library, with its longest and median wait. The digests of all hits (key, score, match
// percentage) close the output with the table of ratios, minima and medians of the repeats: equal digests
// before and after a change of the library mean unchanged results.
//
// Libraries are made once in ~/.cache/quorlix-bench. QUORLIX_BENCH_MAX_SPECTRA (default 1000000) caps the
// sizes.
//   build/bench/similarity_bench
//   build/bench/similarity_bench --benchmark_filter=MassBank          the real set only
//   QUORLIX_BENCH_MAX_SPECTRA=100000 build/bench/similarity_bench     a quick run

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_libraries.h"
#include "bench/bench_support.h"
#include "library_search/scoring.h"
#include "library_search/similarity_search.h"
#include "library_store/spectrum_forms.h"

namespace {

using qxbench::Clock;
using qxbench::Row;
using qxbench::Seconds;
namespace forms = quorlix::forms;

constexpr float kTolerance = 0.01f;

// A measured copy of a spectrum: m/z with noise of sigma 0.001, intensities scaled by 0.8 to 1.2.
std::vector<S_MASS_QUERYPEAK> Perturbed(const std::vector<S_SP_PEAK>& peaks, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, 0.001);
  std::uniform_real_distribution<double> scale(0.8, 1.2);
  std::vector<S_MASS_QUERYPEAK> out;
  for (const S_SP_PEAK& p : peaks) {
    const double mz = p.Mz + noise(rng);
    const double in = std::max(1.0, p.Intensity * scale(rng));
    out.push_back(
        {static_cast<int32_t>(std::lround(mz * 10000.0)), static_cast<int32_t>(std::lround(in)), 0});
  }
  return out;
}

S_MASS_QUERYREC QueryRecord(std::vector<S_MASS_QUERYPEAK>& peaks, double precursor) {
  S_MASS_QUERYREC rec;
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  rec.msStage = 2;
  rec.precursorMz[0] = static_cast<int32_t>(std::lround(precursor * 10000.0));
  rec.peakCount = static_cast<uint32_t>(peaks.size());
  rec.peaks = peaks.data();
  return rec;
}

// ---- the floor

struct Best {
  double score = -2.0;
  uint32_t key = 0;
  std::string inchi;
};

// One SELECT of the peaks (and what the comparison needs) over the rows, each decoded and scored with the
// same pair score, block and kernel as the search; the best row wins, of equal scores the lowest key, as in
// the searches. No ORDER BY: sorting the selected rows would cost the floor a temporary table.
Best PlainScan(sqlite3* db, const char* where, const std::vector<S_SP_PEAK>& queryPeaks,
               const S_DATA_SP& queryRec, const S_SIMSEARCH_COND& block, const double* kernel, size_t* rows,
               bool withInchi) {
  std::string sql = withInchi ? "SELECT SP_ID, SpecPeak, PrecursorMZ, StructInChi FROM MSMSSP"
                              : "SELECT SP_ID, SpecPeak, PrecursorMZ FROM MSMSSP";
  sql += where;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "plain scan: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  S_DATA_SP rec;
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  rec.MSStage = 2;
  std::vector<double> values;
  std::vector<S_SP_PEAK> peaks;
  quorlix::PairScoreScratch scratch;
  Best best;
  size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++n;
    const int bytes = sqlite3_column_bytes(st, 1);
    values.resize(static_cast<size_t>(bytes) / 8);
    forms::ReadDoublesLE(sqlite3_column_blob(st, 1), values.size(), values.data());
    peaks.resize(forms::PeakCount(values.size()));
    for (size_t k = 0; k < peaks.size(); ++k) peaks[k] = forms::PeakAt(values.data(), k);
    rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
    rec.SpecPeakList = peaks.data();
    rec.PrecursorMZList[0] = sqlite3_column_double(st, 2);
    double percent = 0.0, refCount = 0.0;
    const double s = quorlix::ScoreSpectrumPair(kernel, queryPeaks, block, &queryRec, &rec, percent, false,
                                                refCount, false, 0.0, 0.0, scratch);
    const uint32_t key = static_cast<uint32_t>(sqlite3_column_int(st, 0));
    if (s > best.score || (s == best.score && key < best.key)) {
      best.score = s;
      best.key = key;
      if (withInchi) {
        const unsigned char* t = sqlite3_column_text(st, 3);
        best.inchi = t ? reinterpret_cast<const char*>(t) : "";
      }
    }
  }
  sqlite3_finalize(st);
  if (rows) *rows = n;
  return best;
}

// The floor's own connection to a library file, opened once: it shares no page cache with the library's, so
// that neither reads what the other has just read.
sqlite3* FloorConnection(const std::string& path) {
  static std::map<std::string, sqlite3*> open;
  sqlite3*& db = open[path];
  if (!db && sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "floor connection: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  return db;
}

// What SimilaritySearch scores with: the query's peak list and record, the block and the kernel of one file.
struct Scoring {
  std::vector<S_SP_PEAK> peaks;
  S_DATA_SP rec;
  S_SIMSEARCH_COND block;
  double kernel[quorlix::kMzKernelSize];
};

Scoring ScoringOf(const S_SIMSEARCH_PARAM& param, const S_MASS_QUERYREC& query, const S_MASS_VTLFILE& file) {
  Scoring s;
  s.peaks = quorlix::search::MakeQueryPeaks(&query, param);
  quorlix::SortPeaksByMass(s.peaks);
  s.rec = quorlix::search::MakeQueryRecord(query, 0, s.peaks.size(), param, 0);
  s.block = quorlix::search::MakeScoringBlock(param, query, 1);
  quorlix::search::SetFileScoring(s.block, file);
  quorlix::BuildMzKernel(file.tolerance, s.kernel);
  return s;
}

S_SIMSEARCH_PARAM SearchParam(uint16_t intensityMode, bool checkPrecursor) {
  S_SIMSEARCH_PARAM p;
  std::memset(static_cast<void*>(&p), 0, sizeof p);
  p.maxHits = 10;
  p.intensityMode = intensityMode;
  p.checkPrecursor = checkPrecursor;
  return p;
}

S_MASS_VTLFILE FileEntry(const std::string& path) {
  S_MASS_VTLFILE f;
  std::memset(static_cast<void*>(&f), 0, sizeof f);
  std::snprintf(f.path, sizeof f.path, "%s", path.c_str());
  f.tolerance = kTolerance;
  return f;
}

// ---- memory

struct Measure {
  double seconds = 0.0;
  double peakMb = 0.0;    // the high-water mark during the work
  double growthMb = 0.0;  // that mark over the resident memory before it
};

Measure Measured(const std::function<void()>& work) {
  const double before = qxbench::StatusMb("VmRSS:");
  qxbench::ResetPeakRss();
  const auto t0 = Clock::now();
  work();
  Measure m;
  m.seconds = Seconds(t0);
  m.peakMb = qxbench::StatusMb("VmHWM:");
  m.growthMb = m.peakMb - before;
  return m;
}

std::string MemoryNote(const Measure& search, const Measure& floor) {
  char note[128];
  std::snprintf(note, sizeof note, "peak RSS %.0f MB (+%.1f), floor %.0f MB (+%.1f)", search.peakMb,
                search.growthMb, floor.peakMb, floor.growthMb);
  return note;
}

// ---- generated libraries

const char* const kSimilarityNoCondition = "SimilaritySearch, no condition";

// The query of a generated library: a perturbed copy of its middle spectrum, which both sides must rank
// first.
struct TargetQuery {
  uint32_t key;
  Row target;
  std::vector<S_MASS_QUERYPEAK> peaks;
  S_MASS_QUERYREC rec;

  explicit TargetQuery(int32_t spectra)
      : key(static_cast<uint32_t>(spectra / 2)), target(qxbench::SyntheticRow(key)) {
    std::mt19937 rng(7);
    peaks = Perturbed(target.peaks, rng);
    rec = QueryRecord(peaks, target.precursor);
  }
  TargetQuery(const TargetQuery&) = delete;
  TargetQuery& operator=(const TargetQuery&) = delete;
};

// One repeat per iteration: the search, then the floor over the same rows, each per candidate, with their
// memory. `expectedTop` is the key that both must rank first.
void CompareSearch(benchmark::State& state, CQuorlix& q, const std::string& operation,
                   const std::string& size, uint32_t expectedTop,
                   const std::function<int32_t(S_SIMSEARCH_RESULT&)>& search,
                   const std::function<Best(size_t*)>& floor) {
  qxbench::Line& line = qxbench::SummaryLine(operation + ", per candidate", size, "us", "<=1.5x");
  bool topOk = true;
  Measure worst, worstFloor;
  size_t rows = 0;
  for (auto _ : state) {
    S_SIMSEARCH_RESULT result{};
    int32_t status = 0;
    const Measure s = Measured([&] { status = search(result); });
    if (status != 0) return state.SkipWithError("search failed");
    qxbench::HitDigest digest;
    digest.Add(result);
    qxbench::RecordDigest(operation, size, digest);
    const uint32_t top = result.hitCount ? result.hits[0].SP_ID : 0;
    q.Release(result.hits);
    Best plain;
    const Measure p = Measured([&] { plain = floor(&rows); });
    topOk = topOk && top == expectedTop && plain.key == expectedTop;
    line.Add(qxbench::kLibrary, s.seconds / static_cast<double>(rows) * 1e6);
    line.Add(qxbench::kFloor, p.seconds / static_cast<double>(rows) * 1e6);
    if (s.peakMb >= worst.peakMb) worst = s;
    if (p.peakMb >= worstFloor.peakMb) worstFloor = p;
    state.SetIterationTime(s.seconds);
  }
  line.note = MemoryNote(worst, worstFloor) + (topOk ? "" : "; TOP HIT IS NOT THE TARGET");
  state.counters["candidates"] = static_cast<double>(rows);
  state.counters["peak_rss_MB"] = worst.peakMb;
  state.counters["rss_growth_MB"] = worst.growthMb;
  state.counters["top_is_target"] = topOk;
}

// range(0): spectra; range(1): 0 no condition, 1 a TheoryMW range over a tenth of the masses.
void BM_SimilaritySearch(benchmark::State& state) {
  const int32_t spectra = static_cast<int32_t>(state.range(0));
  const bool narrowed = state.range(1) != 0;
  const std::string& path = qxbench::SyntheticLibrary(spectra);
  qxbench::LibPtr q = qxbench::OpenOrExit(path);

  TargetQuery query(spectra);
  S_SIMSEARCH_PARAM param = SearchParam(1, false);
  S_SEARCH_CONDLIST conds{};
  const double low = std::floor(query.target.mass / 10.0) * 10.0;
  const double high = low + 90.0;
  if (narrowed) {
    conds.nCount = 1;
    conds.Conds[0].nType = 5;
    conds.Conds[0].dValue1 = low;
    conds.Conds[0].dValue2 = high;
  }
  char where[128] = "";
  if (narrowed) std::snprintf(where, sizeof where, " WHERE TheoryMW BETWEEN %f AND %f", low, high);
  CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> files;
  S_MASS_VTLFILE file = FileEntry(path);
  files.Add(file);
  const Scoring scoring = ScoringOf(param, query.rec, file);

  CompareSearch(
      state, *q, narrowed ? "SimilaritySearch, TheoryMW range" : kSimilarityNoCondition,
      std::to_string(spectra), query.key,
      [&](S_SIMSEARCH_RESULT& result) {
        int32_t cancel = 0;
        return q->SimilaritySearch(&param, &files, &conds, &query.rec, 1, 0, &result, &cancel);
      },
      [&](size_t* rows) {
        return PlainScan(FloorConnection(path), where, scoring.peaks, scoring.rec, scoring.block,
                         scoring.kernel, rows, false);
      });
}

void BM_SearchSP(benchmark::State& state) {
  const int32_t spectra = static_cast<int32_t>(state.range(0));
  const std::string& path = qxbench::SyntheticLibrary(spectra);
  qxbench::LibPtr q = qxbench::OpenOrExit(path);

  const TargetQuery stored(spectra);
  std::vector<S_SP_PEAK> peaks;
  for (const S_MASS_QUERYPEAK& p : stored.peaks) {
    S_SP_PEAK sp{};
    sp.Mz = p.mz / 10000.0;
    sp.Intensity = p.intensity;
    sp.RelIntensity = 1.0;
    peaks.push_back(sp);
  }
  S_DATA_SP query;
  std::memset(static_cast<void*>(&query), 0, sizeof query);
  query.MSStage = 2;
  query.PrecursorMZList[0] = stored.target.precursor;
  query.SpecPeakCount = static_cast<int32_t>(peaks.size());
  query.SpecPeakList = peaks.data();
  auto param = std::make_unique<S_SEARCHSP_PARAM>();
  std::memset(static_cast<void*>(param.get()), 0, sizeof *param);
  param->maxHits = 10;
  S_SIMSEARCH_COND& entry = param->entries[0];
  std::snprintf(entry.path, sizeof entry.path, "%s", path.c_str());
  entry.tolerance = kTolerance;
  entry.intensityMode = 1;

  std::vector<S_SP_PEAK> sorted = peaks;
  quorlix::SortPeaksByMass(sorted);
  double kernel[quorlix::kMzKernelSize];
  quorlix::BuildMzKernelKeepSmall(entry.tolerance, kernel);
  CompareSearch(
      state, *q, "searchSP", std::to_string(spectra), stored.key,
      [&](S_SIMSEARCH_RESULT& result) { return q->searchSP(&query, param.get(), &result); },
      [&](size_t* rows) {
        return PlainScan(FloorConnection(path), "", sorted, query, entry, kernel, rows, false);
      });
}

// ---- MassBank

// 100 of its spectra, each perturbed once: the same queries in every repeat and every run.
struct Query {
  const Row* source;
  std::vector<S_MASS_QUERYPEAK> peaks;
};

const std::vector<Query>& MassBankQueries(const qxbench::MassBank& bank) {
  static std::vector<Query> queries;
  if (!queries.empty()) return queries;
  std::mt19937 rng(20240531);
  std::uniform_int_distribution<size_t> pick(0, bank.ms2.size() - 1);
  std::set<size_t> chosen;
  while (chosen.size() < 100) chosen.insert(pick(rng));
  for (size_t index : chosen) queries.push_back({&bank.ms2[index], Perturbed(bank.ms2[index].peaks, rng)});
  return queries;
}

// A query of the MassBank benchmarks with its precursor window of +-halfWindow Da as condition 13, and the
// floor's WHERE clause for the same window (no condition and no clause for 0).
struct WindowQuery {
  S_MASS_QUERYREC rec;
  S_SEARCH_CONDLIST conds;
  char where[128];
};

WindowQuery WindowOf(Query& query, double halfWindow = 0.01) {
  const Row& r = *query.source;
  WindowQuery w;
  w.rec = QueryRecord(query.peaks, r.precursor);
  w.conds = S_SEARCH_CONDLIST{};
  w.where[0] = '\0';
  if (halfWindow <= 0.0) return w;
  w.conds.nCount = 1;
  w.conds.Conds[0].nType = 13;
  w.conds.Conds[0].dValue1 = r.precursor - halfWindow;
  w.conds.Conds[0].dValue2 = r.precursor + halfWindow;
  std::snprintf(w.where, sizeof w.where, " WHERE PrecursorMZ BETWEEN %f AND %f", r.precursor - halfWindow,
                r.precursor + halfWindow);
  return w;
}

// range(0): 0 every spectrum a candidate, else a precursor window of +-range(0)/1000 Da as condition 13 with
// the precursor check; range(1): intensity mode; range(2): how many of the 100 queries.
void BM_MassBankQueries(benchmark::State& state) {
  const qxbench::MassBank* bank = qxbench::LoadMassBank();
  if (!bank) return state.SkipWithError("massbank-permissive.msp.gz not found");
  const double halfWindow = static_cast<double>(state.range(0)) / 1000.0;
  const bool window = halfWindow > 0.0;
  const uint16_t mode = static_cast<uint16_t>(state.range(1));
  std::vector<Query> queries = MassBankQueries(*bank);
  queries.resize(std::min(queries.size(), static_cast<size_t>(state.range(2))));
  qxbench::LibPtr q = qxbench::OpenOrExit(bank->path);

  S_SIMSEARCH_PARAM param = SearchParam(mode, window);
  CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> files;
  S_MASS_VTLFILE file = FileEntry(bank->path);
  files.Add(file);
  char operation[96];
  if (window)
    std::snprintf(operation, sizeof operation, "MassBank SimilaritySearch +-%.3f Da (type 13), mode %u",
                  halfWindow, mode);
  else
    std::snprintf(operation, sizeof operation, "MassBank SimilaritySearch no condition, mode %u", mode);
  const std::string label = bank->Label();
  const bool target = window && state.range(0) == 10 && mode == 4;
  const std::string total = std::to_string(queries.size()) + " queries";
  qxbench::Line& perQuery =
      window
          ? qxbench::SummaryLine(std::string(operation) + ", per query", label, "ms", target ? "<1.2 ms" : "")
          : qxbench::SummaryLine(std::string(operation) + ", per candidate", label, "us", "<=1.5x");
  qxbench::Line& all =
      qxbench::SummaryLine(std::string(operation) + ", " + total, label, "s", target ? "<0.12 s" : "");

  int searchRight = 0, plainRight = 0, runs = 0;
  double worstGrowth = 0.0, worstPeak = 0.0;
  for (auto _ : state) {
    double searchSec = 0.0, plainSec = 0.0;
    qxbench::HitDigest digest;
    searchRight = plainRight = 0;
    qxbench::ResetPeakRss();
    const double rssBefore = qxbench::StatusMb("VmRSS:");
    // The library's pass over every query, then the floor's on its own connection: neither reads the rows
    // that the other has just read.
    for (Query& query : queries) {
      const Row& r = *query.source;
      WindowQuery w = WindowOf(query, halfWindow);
      int32_t cancel = 0;
      S_SIMSEARCH_RESULT result{};
      auto t0 = Clock::now();
      if (q->SimilaritySearch(&param, &files, &w.conds, &w.rec, 1, 0, &result, &cancel) != 0)
        return state.SkipWithError("search");
      const double seconds = Seconds(t0);
      searchSec += seconds;
      if (window) perQuery.Add(qxbench::kLibrary, seconds * 1e3);
      digest.Add(result);
      if (result.hitCount > 0) {
        S_DATA_SP hit;
        std::memset(static_cast<void*>(&hit), 0, sizeof hit);
        hit.SP_ID = result.hits[0].SP_ID;
        if (q->GetDataSP(&hit) == 0 && hit.StructInChi) searchRight += r.inchi == hit.StructInChi;
        q->Release(hit.Buffer);
      }
      q->Release(result.hits);
    }
    for (Query& query : queries) {
      const Row& r = *query.source;
      WindowQuery w = WindowOf(query, halfWindow);
      const auto t0 = Clock::now();
      const Scoring scoring = ScoringOf(param, w.rec, file);
      const Best plain = PlainScan(FloorConnection(bank->path), w.where, scoring.peaks, scoring.rec,
                                   scoring.block, scoring.kernel, nullptr, true);
      const double plainSeconds = Seconds(t0);
      plainSec += plainSeconds;
      if (window) perQuery.Add(qxbench::kFloor, plainSeconds * 1e3);
      plainRight += plain.score > 0.0 && plain.inchi == r.inchi;
    }
    ++runs;
    if (!window) {
      const double candidates = static_cast<double>(queries.size() * bank->ms2.size());
      perQuery.Add(qxbench::kLibrary, searchSec / candidates * 1e6);
      perQuery.Add(qxbench::kFloor, plainSec / candidates * 1e6);
    }
    all.Add(qxbench::kLibrary, searchSec);
    all.Add(qxbench::kFloor, plainSec);
    qxbench::RecordDigest(operation, label, digest);
    worstPeak = std::max(worstPeak, qxbench::StatusMb("VmHWM:"));
    worstGrowth = std::max(worstGrowth, qxbench::StatusMb("VmHWM:") - rssBefore);
    state.SetIterationTime(searchSec);
  }
  char note[160];
  std::snprintf(note, sizeof note, "top hit's InChIKey right %d/%zu (floor %d); peak RSS %.0f MB (+%.1f)%s",
                searchRight, queries.size(), plainRight, worstPeak, worstGrowth,
                window ? "; floor: indexed PrecursorMZ select, same scoring" : "");
  all.note = note;
  state.counters["ms_per_query"] =
      all.samples[qxbench::kLibrary].back() / static_cast<double>(queries.size()) * 1e3;
  state.counters["top_hit_inchikey"] = static_cast<double>(searchRight) / static_cast<double>(queries.size());
}

// ---- a writer on another connection

// range(0): spectra. The writer adds a spectrum every 10 ms while a search without conditions runs, retrying
// a refused add every millisecond; a wait lasts from the first attempt to the add that succeeds. The floor is
// the same add with no search running. The added rows are deleted afterwards.
void BM_WriterDuringSearch(benchmark::State& state) {
  const int32_t spectra = static_cast<int32_t>(state.range(0));
  const std::string label = std::to_string(spectra);
  const std::string& path = qxbench::SyntheticLibrary(spectra);
  const std::string cleanup = "DELETE FROM MSMSSP WHERE SP_ID > " + label;
  qxbench::LibPtr writer = qxbench::OpenOrExit(path);
  qxbench::ExecOrExit(*writer, cleanup);
  qxbench::LibPtr q = qxbench::OpenOrExit(path);

  // Its peaks lie beyond every m/z of the library and the query: whether or not the search reads the added
  // rows, they score nothing, and the hits must stay those of the search without the writer.
  Row extra = qxbench::SyntheticRow(static_cast<uint32_t>(spectra) + 1);
  for (S_SP_PEAK& p : extra.peaks) p.Mz += 5000.0;
  extra.precursor += 5000.0;
  std::vector<S_SP_PEAK> extraPeaks;
  std::string extraInchi;
  const S_DATA_SP added = qxbench::RecordOf(extra, extraPeaks, extraInchi);
  qxbench::Line& longest =
      qxbench::SummaryLine("writer's addDataSP during SimilaritySearch, longest wait", label, "ms");
  qxbench::Line& median =
      qxbench::SummaryLine("writer's addDataSP during SimilaritySearch, median wait", label, "ms");
  // The first add of an object is left out: it pays once for what the object sets up.
  std::vector<double> idle;
  for (int i = 0; i <= 50; ++i) {
    const auto t0 = Clock::now();
    if (writer->addDataSP(&added) <= 0) return state.SkipWithError("addDataSP failed without a search");
    if (i > 0) idle.push_back(Seconds(t0) * 1e3);
  }
  qxbench::ExecOrExit(*writer, cleanup);
  std::sort(idle.begin(), idle.end());

  TargetQuery query(spectra);
  S_SIMSEARCH_PARAM param = SearchParam(1, false);
  S_SEARCH_CONDLIST conds{};
  CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> files;
  S_MASS_VTLFILE file = FileEntry(path);
  files.Add(file);

  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::vector<double> waits;
    int refused = 0, unfinished = 0;
    std::thread adder([&] {
      while (!done) {
        const auto t0 = Clock::now();
        int afterDone = 0;
        bool ok = true;
        while (writer->addDataSP(&added) <= 0) {
          ++refused;
          if (done && ++afterDone > 5000) {
            ok = false;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waits.push_back(Seconds(t0) * 1e3);
        unfinished += !ok;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    int32_t cancel = 0;
    S_SIMSEARCH_RESULT result{};
    const auto t0 = Clock::now();
    const int32_t status = q->SimilaritySearch(&param, &files, &conds, &query.rec, 1, 0, &result, &cancel);
    const double searchSec = Seconds(t0);
    done = true;
    adder.join();
    qxbench::ExecOrExit(*writer, cleanup);
    state.SetIterationTime(searchSec);
    if (status != 0 || waits.empty()) return state.SkipWithError("search failed or no add was tried");

    qxbench::HitDigest digest;
    digest.Add(result);
    q->Release(result.hits);
    const qxbench::HitDigest* alone = qxbench::FindDigest(kSimilarityNoCondition, label);
    const std::vector<double>& aloneUs =
        qxbench::SummaryLine(std::string(kSimilarityNoCondition) + ", per candidate", label, "us")
            .samples[qxbench::kLibrary];
    std::sort(waits.begin(), waits.end());
    longest.Add(qxbench::kLibrary, waits.back());
    longest.Add(qxbench::kFloor, idle.back());
    median.Add(qxbench::kLibrary, waits[waits.size() / 2]);
    median.Add(qxbench::kFloor, idle[idle.size() / 2]);
    char alonePart[48] = "";
    if (!aloneUs.empty())
      std::snprintf(alonePart, sizeof alonePart, " (alone %.1f s)",
                    *std::min_element(aloneUs.begin(), aloneUs.end()) * spectra / 1e6);
    char note[256];
    std::snprintf(note, sizeof note, "search %.1f s%s; %zu adds, %d refused attempts%s; hits %s", searchSec,
                  alonePart, waits.size(), refused, unfinished ? ", SOME NEVER SUCCEEDED" : "",
                  !alone                         ? "not compared (run BM_SimilaritySearch first)"
                  : alone->value == digest.value ? "as without the writer"
                                                 : "DIFFER FROM THE SEARCH WITHOUT THE WRITER");
    longest.note = note;
    median.note = "floor: the same add with no search running";
    state.counters["adds"] = static_cast<double>(waits.size());
    state.counters["longest_wait_ms"] = waits.back();
  }
}

// ---- whole host sessions on the MassBank library

// One round of a host: the window search, then the top hit read whole. Returns the top hit's key (0: none).
uint32_t SearchRound(CQuorlix& q, const S_SIMSEARCH_PARAM& param,
                     CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&>& files, WindowQuery& w) {
  S_SIMSEARCH_PARAM p = param;
  int32_t cancel = 0;
  S_SIMSEARCH_RESULT result{};
  if (q.SimilaritySearch(&p, &files, &w.conds, &w.rec, 1, 0, &result, &cancel) != 0) std::exit(1);
  const uint32_t top = result.hitCount ? result.hits[0].SP_ID : 0;
  q.Release(result.hits);
  if (top) {
    S_DATA_SP hit;
    std::memset(static_cast<void*>(&hit), 0, sizeof hit);
    hit.SP_ID = top;
    if (q.GetDataSP(&hit) != 0) std::exit(1);
    q.Release(hit.Buffer);
  }
  return top;
}

// A whole user process: a new object opens the library, runs the 100 window queries (the first one on an
// object that keeps nothing yet) and reads each top hit. The floor is the cheapest plain way to the same
// answers in one process: a new connection, per query an indexed PrecursorMZ select decoded and scored the
// same way, and a keyed select of the top row.
void BM_UserProcess(benchmark::State& state) {
  const qxbench::MassBank* bank = qxbench::LoadMassBank();
  if (!bank) return state.SkipWithError("massbank-permissive.msp.gz not found");
  std::vector<Query> queries = MassBankQueries(*bank);
  S_SIMSEARCH_PARAM param = SearchParam(4, true);
  S_MASS_VTLFILE file = FileEntry(bank->path);
  qxbench::Line& line = qxbench::SummaryLine("one user process: open, 100 window queries, top-hit reads",
                                             bank->Label(), "ms", "<=0.6x before");
  qxbench::HitDigest digest;
  double peak = 0.0;
  for (auto _ : state) {
    qxbench::ResetPeakRss();
    digest = qxbench::HitDigest();
    auto t0 = Clock::now();
    {
      qxbench::LibPtr q = qxbench::OpenOrExit(bank->path);
      CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> files;
      files.Add(file);
      for (Query& query : queries) {
        WindowQuery w = WindowOf(query);
        digest.Mix(SearchRound(*q, param, files, w));
      }
    }
    const double libraryMs = Seconds(t0) * 1e3;
    peak = std::max(peak, qxbench::StatusMb("VmHWM:"));

    t0 = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(bank->path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::exit(1);
    sqlite3_stmt* row = nullptr;
    for (Query& query : queries) {
      WindowQuery w = WindowOf(query);
      const Scoring scoring = ScoringOf(param, w.rec, file);
      const Best best =
          PlainScan(db, w.where, scoring.peaks, scoring.rec, scoring.block, scoring.kernel, nullptr, false);
      if (best.score <= 0.0) continue;
      if (!row) sqlite3_prepare_v2(db, "select * from MSMSSP where SP_ID = ?", -1, &row, nullptr);
      sqlite3_bind_int64(row, 1, best.key);
      if (sqlite3_step(row) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(row); ++i)
          benchmark::DoNotOptimize(sqlite3_column_blob(row, i));
      sqlite3_reset(row);
    }
    sqlite3_finalize(row);
    sqlite3_close(db);
    const double floorMs = Seconds(t0) * 1e3;
    line.Add(qxbench::kLibrary, libraryMs);
    line.Add(qxbench::kFloor, floorMs);
    state.SetIterationTime(libraryMs / 1e3);
  }
  qxbench::RecordDigest(line.operation, bank->Label(), digest);
  char note[160];
  std::snprintf(note, sizeof note,
                "floor: new connection, indexed PrecursorMZ selects, same scoring; peak RSS %.0f MB", peak);
  line.note = note;
}

// One object that searches and writes, as a host that adds its new spectra does: a window search and a
// top-hit read every round, an add every range(0) rounds, a replacement and a delete every 2 * range(0), on a
// copy of the MassBank library; against the same rounds without the writes, on the same object, run first (so
// that both find the object's kept values made). The writes' own cost, timed apart, is in the note.
void BM_SearchAndWrite(benchmark::State& state) {
  const qxbench::MassBank* bank = qxbench::LoadMassBank();
  if (!bank) return state.SkipWithError("massbank-permissive.msp.gz not found");
  const int every = static_cast<int>(state.range(0));
  constexpr int kRounds = 2000;
  std::vector<Query> queries = MassBankQueries(*bank);
  S_SIMSEARCH_PARAM param = SearchParam(4, true);
  const std::string copy = qxbench::CacheDir() + "/massbank_search_and_write.vtl";
  S_MASS_VTLFILE file = FileEntry(copy);
  char operation[96];
  std::snprintf(operation, sizeof operation, "one object searching and writing, a write every %d rounds",
                every);
  qxbench::Line& line = qxbench::SummaryLine(operation, bank->Label(), "ms", every == 10 ? "<=1.5x" : "");
  double writesMs = 0.0;
  int writes = 0;
  for (auto _ : state) {
    std::remove(copy.c_str());
    {
      std::ifstream in(bank->path, std::ios::binary);
      std::ofstream out(copy, std::ios::binary);
      out << in.rdbuf();
    }
    qxbench::LibPtr q = qxbench::OpenOrExit(copy);
    CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> files;
    files.Add(file);
    std::mt19937 rng(5);
    auto t0 = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
      WindowQuery w = WindowOf(queries[static_cast<size_t>(round) % queries.size()]);
      SearchRound(*q, param, files, w);
    }
    const double plainMs = Seconds(t0) * 1e3 / kRounds;
    writesMs = 0.0;
    writes = 0;
    t0 = Clock::now();
    for (int round = 1; round <= kRounds; ++round) {
      WindowQuery w = WindowOf(queries[static_cast<size_t>(round) % queries.size()]);
      SearchRound(*q, param, files, w);
      if (round % every != 0) continue;
      const auto w0 = Clock::now();
      std::vector<S_SP_PEAK> peaks;
      std::string inchi;
      const S_DATA_SP rec = qxbench::RecordOf(bank->ms2[rng() % bank->ms2.size()], peaks, inchi);
      if (q->addDataSP(&rec) <= 0) std::exit(1);
      ++writes;
      if (round % (2 * every) == 0) {
        const uint32_t largest = static_cast<uint32_t>(q->GetMaxSP_ID());
        if (q->repDataSP(1 + rng() % largest, &rec) != 0 || q->delDataSP(1 + rng() % largest) != 0)
          std::exit(1);
        writes += 2;
      }
      writesMs += Seconds(w0) * 1e3;
    }
    const double mixedMs = Seconds(t0) * 1e3 / kRounds;
    line.Add(qxbench::kLibrary, mixedMs);
    line.Add(qxbench::kFloor, plainMs);
    state.SetIterationTime(mixedMs * kRounds / 1e3);
  }
  std::remove(copy.c_str());
  char note[160];
  std::snprintf(note, sizeof note,
                "floor: the same rounds without writes; the %d writes themselves %.2f ms/round", writes,
                writesMs / kRounds);
  line.note = note;
}

const bool registered = [] {
  int64_t largest = 0;
  for (int64_t n : {10000, 100000, 1000000}) {
    if (n > qxbench::MaxSpectra()) continue;
    largest = n;
    const int repeats = n <= 10000 ? 5 : 3;
    for (int64_t narrowed : {0, 1}) {
      benchmark::RegisterBenchmark("BM_SimilaritySearch", BM_SimilaritySearch)
          ->Args({n, narrowed})
          ->Iterations(repeats)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_SearchSP", BM_SearchSP)
        ->Arg(n)
        ->Iterations(repeats)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  // The real set; every spectrum a candidate costs seconds per query, so that run takes 10 queries in one
  // mode.
  struct MassBankRun {
    int64_t milliDa, mode, queries, repeats;
  };
  for (const MassBankRun& r : {MassBankRun{10, 4, 100, 3}, {20, 1, 100, 1}, {20, 3, 100, 1}, {0, 3, 10, 1}}) {
    benchmark::RegisterBenchmark("BM_MassBankQueries", BM_MassBankQueries)
        ->Args({r.milliDa, r.mode, r.queries})
        ->Iterations(r.repeats)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_UserProcess", BM_UserProcess)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  for (int64_t every : {10, 100}) {
    benchmark::RegisterBenchmark("BM_SearchAndWrite", BM_SearchAndWrite)
        ->Arg(every)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  if (largest > 0) {
    benchmark::RegisterBenchmark("BM_WriterDuringSearch", BM_WriterDuringSearch)
        ->Arg(largest)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) { return qxbench::RunAndSummarize(argc, argv); }
