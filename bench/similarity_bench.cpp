// SimilaritySearch and searchSP, each beside two references in the same run: the floor, the cheapest plain
// SQLite path to the same hits (a connection of its own with the page cache size that the library's
// connection has at that point, statements prepared once, only the columns the score needs, and a lean copy
// of the score written in the benchmark), and the in-memory bound (every spectrum's peaks in flat arrays
// ordered by precursor, the same window, precursor check and lean score). Both must find the library's top
// hits with its scores; a line whose references differ says so loudly.
//  - generated libraries of 10,000 to 1,000,000 spectra of 100 peaks: one query with every spectrum a
//    candidate or narrowed by a TheoryMW range, and a batch of 100 precursor-window queries (type 13,
//    +-0.01 Da, intensity mode 4, precursor check);
//  - the library of the MassBank MS2 records (when /work/shared/data holds them), queried with perturbed
//    copies of 100 of its own spectra: the window batch, and open searches (every spectrum a candidate, no
//    precursor check) in modes 4 and 1, forward and reverse, also on the set four times over with shifted
//    masses;
//  - a whole user process, one object that searches and writes, and a writer on another connection during a
//    search of the largest library.
// Each run counts the first search of a new object apart from the warm repeats, with the peak resident
// memory, its growth and what stays resident. The digests of all hits (key, score, match percentage) close
// the output with the table of ratios, minima and medians of the repeats: equal digests before and after a
// change of the library mean unchanged results.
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
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_libraries.h"
#include "bench/bench_support.h"
#include "bench/floors.h"
#include "bench/lean_score.h"

namespace {

using qxbench::Clock;
using qxbench::Row;
using qxbench::Rows;
using qxbench::Seconds;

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

// ---- hits of the three sides

// Key and reported score of each hit, best first.
using Hits = std::vector<std::pair<uint32_t, int32_t>>;

Hits HitsOf(const S_SIMSEARCH_RESULT& result) {
  Hits h;
  for (uint16_t i = 0; i < result.hitCount; ++i) h.emplace_back(result.hits[i].SP_ID, result.hits[i].score);
  return h;
}

Hits HitsOf(const qxbench::lean::TopHits& top) {
  Hits h;
  for (const auto& hit : top.hits()) h.emplace_back(hit.key, qxbench::lean::HitScore(hit.total));
  return h;
}

// ---- batches of queries, each side in its own repeats

// A query of a batch: the record the library gets, the window's condition list (empty: every spectrum a
// candidate) and bounds, and the InChIKey that its top hit should carry.
struct BatchQuery {
  std::vector<S_MASS_QUERYPEAK> peaks;
  S_MASS_QUERYREC rec;
  S_SEARCH_CONDLIST conds;
  double low = 0.0, high = 0.0;
  std::string inchi;
};

BatchQuery MakeQuery(const Row& source, std::vector<S_MASS_QUERYPEAK> peaks, double halfWindow) {
  BatchQuery q;
  q.peaks = std::move(peaks);
  q.rec = QueryRecord(q.peaks, source.precursor);
  q.conds = S_SEARCH_CONDLIST{};
  q.inchi = source.inchi;
  if (halfWindow > 0.0) {
    q.low = source.precursor - halfWindow;
    q.high = source.precursor + halfWindow;
    q.conds.nCount = 1;
    q.conds.Conds[0].nType = 13;
    q.conds.Conds[0].dValue1 = q.low;
    q.conds.Conds[0].dValue2 = q.high;
  }
  return q;
}

// One side of a batch benchmark. `start` runs before each repeat (a new object, a new connection, or the
// arrays made once); `query` runs query i and gives its hits. A side held in memory runs its repeats after
// the others', so that their memory figures leave its arrays out, and `finish` frees them.
struct BatchSide {
  qxbench::Side side;
  std::function<void()> start;
  std::function<Hits(size_t)> query;
  bool firstCall = false;  // the first query after `start` is a first call on a new object or connection
  bool heldInMemory = false;
  std::function<void()> finish;
  // A warm batch: run once after the first call, untimed, so that the timed pass finds what it left.
  std::function<void()> prime;
};

// Where a batch's figures go; null lines are left out. `perCandidate` needs the candidates per query,
// `inchiOf` (when set) gives the InChIKey of a key, for the count of right top hits.
struct BatchLines {
  qxbench::Line* first = nullptr;
  qxbench::Line* perQuery = nullptr;
  qxbench::Line* perCandidate = nullptr;
  qxbench::Line* all = nullptr;
  double candidatesPerQuery = 0.0;
  std::function<std::string(uint32_t)> inchiOf;
};

// The library's hits of every query in its last repeat, and what the other sides agreed with.
struct Agreement {
  std::vector<Hits> library;
  int right[qxbench::kSides] = {};
  size_t compared[qxbench::kSides] = {}, differ[qxbench::kSides] = {};
  Hits firstDiffer[qxbench::kSides][2];

  void Check(qxbench::Side side, size_t query, const Hits& hits) {
    if (side == qxbench::kLibrary || query >= library.size()) return;
    ++compared[side];
    if (hits == library[query]) return;
    if (differ[side]++ == 0) {
      firstDiffer[side][0] = library[query];
      firstDiffer[side][1] = hits;
    }
  }
  std::string Text() const {
    std::string same, text;
    for (int side = 1; side < qxbench::kSides; ++side) {
      if (compared[side] == 0) continue;
      if (differ[side] == 0) {
        const char* name = qxbench::SideName(static_cast<qxbench::Side>(side));
        same += same.empty() ? name : std::string(" and ") + name;
        continue;
      }
      char part[200];
      const Hits& a = firstDiffer[side][0];
      const Hits& b = firstDiffer[side][1];
      std::snprintf(part, sizeof part,
                    "; %s: TOP HITS OR SCORES DIFFER FROM THE LIBRARY'S in %zu/%zu queries (first: %zu hits, "
                    "top %u/%d against %zu hits, top %u/%d)",
                    qxbench::SideName(static_cast<qxbench::Side>(side)), differ[side], compared[side],
                    a.size(), a.empty() ? 0u : a[0].first, a.empty() ? 0 : a[0].second, b.size(),
                    b.empty() ? 0u : b[0].first, b.empty() ? 0 : b[0].second);
      text += part;
    }
    return (same.empty() ? "" : same + ": same top hits and scores") + text;
  }
};

void RunRepeat(BatchSide& s, const std::vector<BatchQuery>& queries, const BatchLines& lines,
               Agreement& agreement, qxbench::Measure& worst) {
  s.start();
  if (s.firstCall && lines.first) {
    Hits hits;
    const qxbench::Measure m = qxbench::Measured([&] { hits = s.query(0); });
    lines.first->Add(s.side, m.seconds * 1e3);
    if (s.side == qxbench::kLibrary) lines.first->note = "library " + qxbench::MemoryText(m);
  }
  if (s.prime) s.prime();
  std::vector<Hits> all(queries.size());
  std::vector<double> seconds(queries.size());
  const qxbench::Measure m = qxbench::Measured([&] {
    for (size_t i = 0; i < queries.size(); ++i) {
      const auto t0 = Clock::now();
      all[i] = s.query(i);
      seconds[i] = Seconds(t0);
    }
  });
  double total = 0.0;
  for (double v : seconds) total += v;
  for (size_t i = 0; i < queries.size(); ++i) {
    if (lines.perQuery) lines.perQuery->Add(s.side, seconds[i] * 1e3);
  }
  if (lines.perCandidate)
    lines.perCandidate->Add(s.side,
                            total / (static_cast<double>(queries.size()) * lines.candidatesPerQuery) * 1e6);
  if (lines.all) lines.all->Add(s.side, total);
  if (m.peakMb >= worst.peakMb) worst = m;
  if (lines.inchiOf) {
    int right = 0;
    for (size_t i = 0; i < queries.size(); ++i)
      right += !all[i].empty() && lines.inchiOf(all[i][0].first) == queries[i].inchi;
    agreement.right[s.side] = right;
  }
  if (s.side == qxbench::kLibrary) agreement.library = all;
  for (size_t i = 0; i < queries.size(); ++i) agreement.Check(s.side, i, all[i]);
}

// Runs every side: those read from files in each of the benchmark's repeats, then those held in memory for as
// many repeats. The library side comes first. Returns the worst memory figure of each side.
std::vector<qxbench::Measure> RunBatch(benchmark::State& state, std::vector<BatchSide>& sides,
                                       const std::vector<BatchQuery>& queries, const BatchLines& lines,
                                       Agreement& agreement) {
  std::vector<qxbench::Measure> worst(qxbench::kSides);
  int repeats = 0;
  for (auto _ : state) {
    ++repeats;
    double librarySeconds = 0.0;
    for (BatchSide& s : sides) {
      if (s.heldInMemory) continue;
      const auto t0 = Clock::now();
      RunRepeat(s, queries, lines, agreement, worst[s.side]);
      if (s.side == qxbench::kLibrary) librarySeconds = Seconds(t0);
    }
    state.SetIterationTime(librarySeconds);
  }
  for (BatchSide& s : sides) {
    if (!s.heldInMemory) continue;
    for (int r = 0; r < repeats; ++r) RunRepeat(s, queries, lines, agreement, worst[s.side]);
    if (s.finish) s.finish();
  }
  return worst;
}

// The library's side: a new object on `path` before each repeat, each query through `search`, whose results
// go into `digest` (one digest per repeat, recorded under operation and label).
BatchSide LibrarySide(const std::string& path, qxbench::LibPtr& q,
                      const std::function<int32_t(CQuorlix&, size_t, S_SIMSEARCH_RESULT&)>& search,
                      const std::string& operation, const std::string& label, size_t queries) {
  auto digest = std::make_shared<qxbench::HitDigest>();
  auto count = std::make_shared<size_t>(0);
  BatchSide s;
  s.side = qxbench::kLibrary;
  s.firstCall = true;
  s.start = [&q, path, digest, count] {
    q.reset();
    q = qxbench::OpenOrExit(path);
    *digest = qxbench::HitDigest();
    *count = 0;
  };
  s.query = [&q, search, digest, count, operation, label, queries](size_t i) {
    S_SIMSEARCH_RESULT result{};
    if (search(*q, i, result) != 0) {
      std::fprintf(stderr, "%s: the search failed\n", operation.c_str());
      std::exit(1);
    }
    Hits hits = HitsOf(result);
    // The first call of a repeat is not part of the batch's digest.
    if ((*count)++ > 0 || queries == 0) {
      digest->Add(result);
      if (*count == queries + 1) qxbench::RecordDigest(operation, label, *digest);
    }
    q->Release(result.hits);
    return hits;
  };
  return s;
}

// The floor's side: a new connection before each repeat, whose first query runs with a new connection's
// cache, the others with the cache size of the library's connection (read after the library's repeat).
BatchSide FloorSide(const std::string& path, std::unique_ptr<qxbench::SqliteFloor>& floor,
                    const std::function<sqlite3*()>& library, Rows rows, const qxbench::lean::Score& score,
                    const std::vector<qxbench::lean::Score::Query>& leanQueries,
                    const std::vector<BatchQuery>& queries, int64_t* libraryCache) {
  BatchSide s;
  s.side = qxbench::kFloor;
  s.firstCall = true;
  auto calls = std::make_shared<size_t>(0);
  s.start = [&floor, path, library, libraryCache, calls] {
    if (sqlite3* db = library()) *libraryCache = qxbench::CacheSetting(db);
    floor = std::make_unique<qxbench::SqliteFloor>(path);
    *calls = 0;
  };
  s.query = [&floor, &score, &leanQueries, &queries, rows, libraryCache, calls](size_t i) {
    if ((*calls)++ == 1) qxbench::SetCacheSetting(floor->handle(), *libraryCache);
    qxbench::lean::TopHits top;
    floor->Search(rows, queries[i].low, queries[i].high, score, leanQueries[i], top);
    return HitsOf(top);
  };
  return s;
}

// The bound's side: the arrays made once, before its first repeat, and freed after its last.
BatchSide BoundSide(const std::string& path, std::unique_ptr<qxbench::MemoryBound>& bound, Rows rows,
                    const qxbench::lean::Score& score,
                    const std::vector<qxbench::lean::Score::Query>& leanQueries,
                    const std::vector<BatchQuery>& queries, std::string* note) {
  BatchSide s;
  s.side = qxbench::kBound;
  s.heldInMemory = true;
  auto scratch = std::make_shared<qxbench::lean::Scratch>();
  s.start = [&bound, path, note] {
    if (bound) return;
    bound = std::make_unique<qxbench::MemoryBound>(path);
    char text[96];
    std::snprintf(text, sizeof text, "bound: %.0f MB of arrays, made in %.1f s", bound->Megabytes(),
                  bound->buildSeconds);
    *note = text;
  };
  s.query = [&bound, &score, &leanQueries, &queries, rows, scratch](size_t i) {
    qxbench::lean::TopHits top;
    bound->Search(rows, queries[i].low, queries[i].high, score, leanQueries[i], top, *scratch);
    return HitsOf(top);
  };
  s.finish = [&bound] { bound.reset(); };
  return s;
}

// ---- what one batch benchmark compares

// The library file, the queries with their lean forms, the rows the floor reads, whether the bound takes
// part, and the library's search of query i.
struct BatchSpec {
  std::string path, operation, label;
  std::vector<BatchQuery> queries;
  qxbench::lean::Settings settings;
  std::vector<qxbench::lean::Score::Query> lean;  // made from `queries` when left empty
  Rows rows = Rows::kEvery;
  bool bound = true;
  // The timed pass follows an untimed one on the same object and connection: a warm batch.
  bool warm = false;
  std::function<int32_t(CQuorlix&, size_t, S_SIMSEARCH_RESULT&)> search;
};

// What the sides of a batch hold between their repeats.
struct BatchContext {
  explicit BatchContext(BatchSpec& spec) : spec(spec), score(spec.settings) {
    if (spec.lean.empty())
      for (const BatchQuery& q : spec.queries) spec.lean.push_back(score.Prepare(q.rec));
  }
  BatchSpec& spec;
  qxbench::lean::Score score;
  qxbench::LibPtr library;
  std::unique_ptr<qxbench::SqliteFloor> floor;
  std::unique_ptr<qxbench::MemoryBound> bound;
  int64_t libraryCache = 0;
  std::string boundNote;

  // The library, its floor and (when the batch asks for it) the bound.
  std::vector<BatchSide> Sides() {
    std::vector<BatchSide> sides;
    sides.push_back(
        LibrarySide(spec.path, library, spec.search, spec.operation, spec.label, spec.queries.size()));
    sides.push_back(FloorSide(
        spec.path, floor, [this] { return library ? library->m_db->handle() : nullptr; }, spec.rows, score,
        spec.lean, spec.queries, &libraryCache));
    if (spec.bound)
      sides.push_back(BoundSide(spec.path, bound, spec.rows, score, spec.lean, spec.queries, &boundNote));
    if (spec.warm) {
      sides[0].prime = [this] {
        for (size_t i = 0; i < spec.queries.size(); ++i) {
          S_SIMSEARCH_RESULT result{};
          if (spec.search(*library, i, result) == 0) library->Release(result.hits);
        }
      };
      const std::function<Hits(size_t)> floorQuery = sides[1].query;
      sides[1].prime = [this, floorQuery] {
        for (size_t i = 0; i < spec.queries.size(); ++i) floorQuery(i);
      };
    }
    return sides;
  }
};

// SimilaritySearch of query i of `queries` against the one file at `path`.
std::function<int32_t(CQuorlix&, size_t, S_SIMSEARCH_RESULT&)> SimilarityOf(
    const S_SIMSEARCH_PARAM& param, const std::string& path, std::vector<BatchQuery>& queries) {
  auto files = std::make_shared<CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&>>();
  S_MASS_VTLFILE file = FileEntry(path);
  files->Add(file);
  auto p = std::make_shared<S_SIMSEARCH_PARAM>(param);
  return [files, p, &queries](CQuorlix& q, size_t i, S_SIMSEARCH_RESULT& result) {
    int32_t cancel = 0;
    return q.SimilaritySearch(p.get(), files.get(), &queries[i].conds, &queries[i].rec, 1, 0, &result,
                              &cancel);
  };
}

// Runs the sides and writes the notes: the memory of the library's and the floor's batches, whether the
// floor's and the bound's hits equal the library's, the right top hits, the bound's size.
void RunAndNote(benchmark::State& state, BatchContext& ctx, std::vector<BatchSide>& sides,
                const BatchLines& lines, qxbench::Line& noted) {
  Agreement agreement;
  const std::vector<qxbench::Measure> worst = RunBatch(state, sides, ctx.spec.queries, lines, agreement);
  std::string note = "library " + qxbench::MemoryText(worst[qxbench::kLibrary]) + ", floor " +
                     qxbench::MemoryText(worst[qxbench::kFloor]);
  if (lines.inchiOf) {
    char right[96];
    std::snprintf(right, sizeof right, "; top hit's InChIKey right %d/%zu (floor %d",
                  agreement.right[qxbench::kLibrary], ctx.spec.queries.size(),
                  agreement.right[qxbench::kFloor]);
    note += right;
    if (agreement.compared[qxbench::kBound] > 0)
      note += ", bound " + std::to_string(agreement.right[qxbench::kBound]);
    note += ")";
  }
  const std::string agreed = agreement.Text();
  if (!agreed.empty()) note += (agreed[0] == ';' ? "" : "; ") + agreed;
  if (!ctx.boundNote.empty()) note += "; " + ctx.boundNote;
  const int64_t cache = ctx.libraryCache;
  note += "; floor's warm cache as the library's: " +
          (cache < 0 ? std::to_string(-cache) + " KiB" : std::to_string(cache) + " pages");
  noted.note = note;
  state.counters["peak_rss_MB"] = worst[qxbench::kLibrary].peakMb;
  state.counters["rss_growth_MB"] = worst[qxbench::kLibrary].growthMb;
  state.counters["floor_differs"] = static_cast<double>(agreement.differ[qxbench::kFloor]);
  state.counters["bound_differs"] = static_cast<double>(agreement.differ[qxbench::kBound]);
}

size_t CountRows(const std::string& path, Rows rows, double low, double high) {
  qxbench::SqliteFloor counter(path);
  const char* sql = rows == Rows::kTheoryMwRange
                        ? "SELECT count(*) FROM MSMSSP WHERE TheoryMW BETWEEN ?1 AND ?2"
                        : "SELECT count(*) FROM MSMSSP";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(counter.handle(), sql, -1, &st, nullptr);
  if (rows == Rows::kTheoryMwRange) {
    sqlite3_bind_double(st, 1, low);
    sqlite3_bind_double(st, 2, high);
  }
  const size_t n =
      st && sqlite3_step(st) == SQLITE_ROW ? static_cast<size_t>(sqlite3_column_int64(st, 0)) : 0;
  sqlite3_finalize(st);
  return n;
}

std::string SyntheticInchi(uint32_t key) { return "SYNTHETIC-" + std::to_string(key); }

// ---- generated libraries

const char* const kSimilarityNoCondition = "SimilaritySearch, no condition";

// The query of a generated library: a perturbed copy of its middle spectrum, which every side must rank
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

// One search per repeat (after the first search of the new object), each side per candidate.
void RunSingle(benchmark::State& state, BatchSpec& spec, size_t candidates) {
  BatchContext ctx(spec);
  std::vector<BatchSide> sides = ctx.Sides();
  BatchLines lines;
  lines.first = &qxbench::SummaryLine(spec.operation + ", first search on a new object", spec.label, "ms");
  lines.perCandidate = &qxbench::SummaryLine(spec.operation + ", per candidate", spec.label, "us", "<=1.5x");
  lines.candidatesPerQuery = static_cast<double>(candidates);
  lines.inchiOf = SyntheticInchi;
  RunAndNote(state, ctx, sides, lines, *lines.perCandidate);
  state.counters["candidates"] = static_cast<double>(candidates);
}

// range(0): spectra; range(1): 0 no condition, 1 a TheoryMW range over a tenth of the masses.
void BM_SimilaritySearch(benchmark::State& state) {
  const int32_t spectra = static_cast<int32_t>(state.range(0));
  const bool narrowed = state.range(1) != 0;
  TargetQuery query(spectra);
  BatchSpec spec;
  spec.path = qxbench::SyntheticLibrary(spectra);
  spec.operation = narrowed ? "SimilaritySearch, TheoryMW range" : kSimilarityNoCondition;
  spec.label = std::to_string(spectra);
  spec.queries.push_back(MakeQuery(query.target, query.peaks, 0.0));
  BatchQuery& q = spec.queries.back();
  if (narrowed) {
    q.low = std::floor(query.target.mass / 10.0) * 10.0;
    q.high = q.low + 90.0;
    q.conds.nCount = 1;
    q.conds.Conds[0].nType = 5;
    q.conds.Conds[0].dValue1 = q.low;
    q.conds.Conds[0].dValue2 = q.high;
    spec.rows = Rows::kTheoryMwRange;
    spec.bound = false;
  }
  spec.settings = qxbench::lean::SimilaritySettings(1, false, false, kTolerance);
  spec.search = SimilarityOf(SearchParam(1, false), spec.path, spec.queries);
  RunSingle(state, spec, CountRows(spec.path, spec.rows, q.low, q.high));
}

void BM_SearchSP(benchmark::State& state) {
  const int32_t spectra = static_cast<int32_t>(state.range(0));
  const TargetQuery stored(spectra);
  BatchSpec spec;
  spec.path = qxbench::SyntheticLibrary(spectra);
  spec.operation = "searchSP";
  spec.label = std::to_string(spectra);
  spec.queries.push_back(MakeQuery(stored.target, stored.peaks, 0.0));

  auto peaks = std::make_shared<std::vector<S_SP_PEAK>>();
  for (const S_MASS_QUERYPEAK& p : stored.peaks) {
    S_SP_PEAK sp{};
    sp.Mz = p.mz / 10000.0;
    sp.Intensity = p.intensity;
    sp.RelIntensity = 1.0;
    peaks->push_back(sp);
  }
  auto query = std::make_shared<S_DATA_SP>();
  std::memset(static_cast<void*>(query.get()), 0, sizeof *query);
  query->MSStage = 2;
  query->PrecursorMZList[0] = stored.target.precursor;
  query->SpecPeakCount = static_cast<int32_t>(peaks->size());
  query->SpecPeakList = peaks->data();
  auto param = std::make_shared<S_SEARCHSP_PARAM>();
  std::memset(static_cast<void*>(param.get()), 0, sizeof *param);
  param->maxHits = 10;
  S_SIMSEARCH_COND& entry = param->entries[0];
  std::snprintf(entry.path, sizeof entry.path, "%s", spec.path.c_str());
  entry.tolerance = kTolerance;
  entry.intensityMode = 1;

  spec.settings = qxbench::lean::SearchSPSettings(1, false, entry.tolerance);
  const qxbench::lean::Score score(spec.settings);
  spec.lean.push_back(score.Prepare(*peaks, query->PrecursorMZList[0]));
  spec.search = [peaks, query, param](CQuorlix& q, size_t, S_SIMSEARCH_RESULT& result) {
    return q.searchSP(query.get(), param.get(), &result);
  };
  RunSingle(state, spec, static_cast<size_t>(spectra));
}

// range(0): spectra. 100 perturbed copies of spectra picked at random, each with its precursor window of
// +-0.01 Da as condition 13, intensity mode 4, precursor check.
void BM_WindowBatch(benchmark::State& state) {
  const int32_t spectra = static_cast<int32_t>(state.range(0));
  BatchSpec spec;
  spec.path = qxbench::SyntheticLibrary(spectra);
  spec.operation = "window batch (type 13 +-0.010 Da), mode 4";
  spec.label = std::to_string(spectra);
  std::mt19937 rng(31);
  std::uniform_int_distribution<uint32_t> pick(1, static_cast<uint32_t>(spectra));
  for (int i = 0; i < 100; ++i) {
    const Row source = qxbench::SyntheticRow(pick(rng));
    spec.queries.push_back(MakeQuery(source, Perturbed(source.peaks, rng), 0.01));
  }
  spec.rows = Rows::kPrecursorRange;
  spec.settings = qxbench::lean::SimilaritySettings(4, true, false, kTolerance);
  spec.search = SimilarityOf(SearchParam(4, true), spec.path, spec.queries);
  spec.warm = true;
  BatchContext ctx(spec);
  std::vector<BatchSide> sides = ctx.Sides();
  BatchLines lines;
  lines.first = &qxbench::SummaryLine(spec.operation + ", first query on a new object", spec.label, "ms");
  lines.perQuery = &qxbench::SummaryLine(spec.operation + ", per query, warm", spec.label, "ms");
  lines.all = &qxbench::SummaryLine(spec.operation + ", 100 queries, warm", spec.label, "s", "<=1.2x");
  lines.inchiOf = SyntheticInchi;
  RunAndNote(state, ctx, sides, lines, *lines.all);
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

// A query of the MassBank benchmarks with its precursor window of +-halfWindow Da as condition 13 (no
// condition for 0).
struct WindowQuery {
  S_MASS_QUERYREC rec;
  S_SEARCH_CONDLIST conds;
};

WindowQuery WindowOf(Query& query, double halfWindow = 0.01) {
  BatchQuery b = MakeQuery(*query.source, {}, halfWindow);
  WindowQuery w;
  w.rec = QueryRecord(query.peaks, query.source->precursor);
  w.conds = b.conds;
  return w;
}

std::vector<BatchQuery> MassBankBatch(const qxbench::MassBank& bank, size_t count, double halfWindow) {
  std::vector<BatchQuery> out;
  for (const Query& q : MassBankQueries(bank)) {
    if (out.size() == count) break;
    out.push_back(MakeQuery(*q.source, q.peaks, halfWindow));
  }
  return out;
}

// The InChIKey of a key of the real set or of its fourfold copy.
std::function<std::string(uint32_t)> BankInchi(const qxbench::MassBank& bank) {
  return [&bank](uint32_t key) {
    return key == 0 ? std::string() : bank.ms2[(key - 1) % bank.ms2.size()].inchi;
  };
}

// range(0): 0 every spectrum a candidate, else a precursor window of +-range(0)/1000 Da as condition 13 with
// the precursor check; range(1): intensity mode; range(2): how many of the 100 queries.
void BM_MassBankQueries(benchmark::State& state) {
  const qxbench::MassBank* bank = qxbench::LoadMassBank();
  if (!bank) return state.SkipWithError("massbank-permissive.msp.gz not found");
  const double halfWindow = static_cast<double>(state.range(0)) / 1000.0;
  const bool window = halfWindow > 0.0;
  const uint16_t mode = static_cast<uint16_t>(state.range(1));
  BatchSpec spec;
  spec.path = bank->path;
  spec.label = bank->Label();
  spec.queries = MassBankBatch(*bank, static_cast<size_t>(state.range(2)), halfWindow);
  char operation[96];
  if (window)
    std::snprintf(operation, sizeof operation, "MassBank SimilaritySearch +-%.3f Da (type 13), mode %u",
                  halfWindow, mode);
  else
    std::snprintf(operation, sizeof operation, "MassBank SimilaritySearch no condition, mode %u", mode);
  spec.operation = operation;
  spec.rows = window ? Rows::kPrecursorRange : Rows::kEvery;
  spec.settings = qxbench::lean::SimilaritySettings(mode, window, false, kTolerance);
  spec.search = SimilarityOf(SearchParam(mode, window), spec.path, spec.queries);
  spec.warm = window;

  const bool target = window && state.range(0) == 10 && mode == 4;
  const std::string total = std::to_string(spec.queries.size()) + " queries";
  BatchContext ctx(spec);
  std::vector<BatchSide> sides = ctx.Sides();
  BatchLines lines;
  lines.first = &qxbench::SummaryLine(spec.operation + ", first query on a new object", spec.label, "ms");
  if (window)
    lines.perQuery = &qxbench::SummaryLine(spec.operation + ", per query, warm", spec.label, "ms",
                                           target ? "<=3x bound" : "");
  else
    lines.perCandidate =
        &qxbench::SummaryLine(spec.operation + ", per candidate", spec.label, "us", "<=1.5x");
  lines.all = &qxbench::SummaryLine(spec.operation + ", " + total + (window ? ", warm" : ""), spec.label, "s",
                                    target ? "<=3x bound" : "");
  lines.candidatesPerQuery = static_cast<double>(bank->ms2.size());
  lines.inchiOf = BankInchi(*bank);
  RunAndNote(state, ctx, sides, lines, *lines.all);
}

// Open search: every spectrum a candidate, no precursor check. range(0): 0 the real set, 1 the set four
// times over; range(1): intensity mode; range(2): 1 reverse search; range(3): how many of the 100 queries.
void BM_OpenSearch(benchmark::State& state) {
  const qxbench::MassBank* bank = qxbench::LoadMassBank();
  if (!bank) return state.SkipWithError("massbank-permissive.msp.gz not found");
  const bool fourfold = state.range(0) != 0;
  const uint16_t mode = static_cast<uint16_t>(state.range(1));
  const bool reverse = state.range(2) != 0;
  BatchSpec spec;
  spec.path = fourfold ? qxbench::MassBankFourfold(*bank) : bank->path;
  spec.label = fourfold ? "MassBank x4 " + std::to_string(4 * bank->ms2.size()) : bank->Label();
  spec.queries = MassBankBatch(*bank, static_cast<size_t>(state.range(3)), 0.0);
  spec.operation = "open search, mode " + std::to_string(mode) + (reverse ? ", reverse" : ", forward");
  spec.settings = qxbench::lean::SimilaritySettings(mode, false, reverse, kTolerance);
  S_SIMSEARCH_PARAM param = SearchParam(mode, false);
  param.reverseSearch = reverse ? 1 : 0;
  spec.search = SimilarityOf(param, spec.path, spec.queries);

  BatchContext ctx(spec);
  std::vector<BatchSide> sides = ctx.Sides();
  // The same search reading every candidate, on an object of its own.
  qxbench::LibPtr scanObject;
  const auto search = spec.search;
  sides.push_back(LibrarySide(
      spec.path, scanObject,
      [search](CQuorlix& q, size_t i, S_SIMSEARCH_RESULT& r) {
        q.m_fragmentIndex = false;
        return search(q, i, r);
      },
      spec.operation + ", scan", spec.label, spec.queries.size()));
  sides.back().side = qxbench::kScan;
  BatchLines lines;
  lines.first = &qxbench::SummaryLine(spec.operation + ", first query on a new object", spec.label, "ms");
  lines.perQuery = &qxbench::SummaryLine(spec.operation + ", per query", spec.label, "ms");
  lines.perCandidate = &qxbench::SummaryLine(spec.operation + ", per candidate", spec.label, "us");
  lines.candidatesPerQuery = static_cast<double>(CountRows(spec.path, Rows::kEvery, 0.0, 0.0));
  lines.inchiOf = BankInchi(*bank);
  RunAndNote(state, ctx, sides, lines, *lines.perQuery);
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
// answers in one process: a new connection, its statements prepared once, per query an indexed PrecursorMZ
// select scored with the lean score (the first with a new connection's page cache, the others with the cache
// size the library's connection had), and a keyed select of the top row.
void BM_UserProcess(benchmark::State& state) {
  const qxbench::MassBank* bank = qxbench::LoadMassBank();
  if (!bank) return state.SkipWithError("massbank-permissive.msp.gz not found");
  std::vector<Query> queries = MassBankQueries(*bank);
  const std::vector<BatchQuery> batch = MassBankBatch(*bank, queries.size(), 0.01);
  S_SIMSEARCH_PARAM param = SearchParam(4, true);
  S_MASS_VTLFILE file = FileEntry(bank->path);
  const qxbench::lean::Score score(qxbench::lean::SimilaritySettings(4, true, false, kTolerance));
  std::vector<qxbench::lean::Score::Query> lean;
  for (const BatchQuery& q : batch) lean.push_back(score.Prepare(q.rec));
  qxbench::Line& line = qxbench::SummaryLine("one user process: open, 100 window queries, top-hit reads",
                                             bank->Label(), "ms", "<=0.6x before");
  qxbench::HitDigest digest;
  double peak = 0.0, floorPeak = 0.0;
  size_t differ = 0;
  for (auto _ : state) {
    qxbench::ResetPeakRss();
    digest = qxbench::HitDigest();
    std::vector<uint32_t> tops;
    int64_t cache = 0;
    double asideSeconds = 0.0;
    auto t0 = Clock::now();
    {
      qxbench::LibPtr q = qxbench::OpenOrExit(bank->path);
      CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> files;
      files.Add(file);
      for (Query& query : queries) {
        WindowQuery w = WindowOf(query);
        tops.push_back(SearchRound(*q, param, files, w));
        digest.Mix(tops.back());
      }
      // Read for the floor, not part of the process.
      const auto aside = Clock::now();
      cache = qxbench::CacheSetting(q->m_db->handle());
      asideSeconds = Seconds(aside);
    }
    const double libraryMs = (Seconds(t0) - asideSeconds) * 1e3;
    peak = std::max(peak, qxbench::StatusMb("VmHWM:"));

    qxbench::ResetPeakRss();
    t0 = Clock::now();
    differ = 0;
    {
      qxbench::SqliteFloor floor(bank->path);
      sqlite3_stmt* row = nullptr;
      sqlite3_prepare_v2(floor.handle(), "select * from MSMSSP where SP_ID = ?", -1, &row, nullptr);
      for (size_t i = 0; i < batch.size(); ++i) {
        if (i == 1) qxbench::SetCacheSetting(floor.handle(), cache);
        qxbench::lean::TopHits top;
        floor.Search(Rows::kPrecursorRange, batch[i].low, batch[i].high, score, lean[i], top);
        const uint32_t key = top.hits().empty() ? 0 : top.hits()[0].key;
        differ += key != tops[i];
        if (key == 0) continue;
        sqlite3_bind_int64(row, 1, key);
        if (sqlite3_step(row) == SQLITE_ROW)
          for (int c = 0; c < sqlite3_column_count(row); ++c)
            benchmark::DoNotOptimize(sqlite3_column_blob(row, c));
        sqlite3_reset(row);
      }
      sqlite3_finalize(row);
    }
    const double floorMs = Seconds(t0) * 1e3;
    floorPeak = std::max(floorPeak, qxbench::StatusMb("VmHWM:"));
    line.Add(qxbench::kLibrary, libraryMs);
    line.Add(qxbench::kFloor, floorMs);
    state.SetIterationTime(libraryMs / 1e3);
  }
  qxbench::RecordDigest(line.operation, bank->Label(), digest);
  char note[224];
  std::snprintf(
      note, sizeof note,
      "floor: new connection, indexed PrecursorMZ selects, lean score; peak RSS %.0f MB, floor %.0f MB; "
      "%s",
      peak, floorPeak, differ ? "FLOOR'S TOP HITS DIFFER FROM THE LIBRARY'S" : "same top hits");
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
    benchmark::RegisterBenchmark("BM_WindowBatch", BM_WindowBatch)
        ->Arg(n)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  // The real set; every spectrum a candidate costs a tenth of a second or more per query, so those runs take
  // fewer queries.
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
  for (int64_t fourfold : {0, 1}) {
    for (int64_t mode : {4, 1}) {
      for (int64_t reverse : {0, 1}) {
        benchmark::RegisterBenchmark("BM_OpenSearch", BM_OpenSearch)
            ->Args({fourfold, mode, reverse, fourfold ? 10 : 20})
            ->Iterations(fourfold ? 2 : 3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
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
