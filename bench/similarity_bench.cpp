// SimilaritySearch and searchSP over generated libraries of 10,000 to 1,000,000 spectra of 100 peaks, each against a
// plain scan in the same run (one SELECT of the SpecPeak column over the same rows, decoded and scored with the same
// ScoreSpectrumPair), with the peak resident memory of every run; and both the search and the plain scan on a
// library of the MassBank MS2 records, queried with perturbed copies of its own spectra.
//
// Libraries are made once in ~/.cache/quorlix-bench. QUORLIX_BENCH_MAX_SPECTRA (default 1000000) caps the sizes.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "bench_support.h"
#include "library_search/scoring.h"
#include "library_search/similarity_search.h"
#include "library_store/schema.h"
#include "library_store/spectrum_forms.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace forms = quorlix::forms;

constexpr int kSyntheticPeaks = 100;
constexpr float kTolerance = 0.01f;
const char* const kMassBank = "/work/shared/data/massbank-permissive.msp.gz";

// ---- memory

// The high-water mark starts again from the current size (Linux: "5" to clear_refs).
void ResetPeakRss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double StatusMb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) return std::atof(line.c_str() + n + 1) / 1024.0;
  }
  return 0.0;
}

// ---- library files in the store's stored forms

struct Row {
  std::string name, formula, inchi, cas, colEnergy;
  double mass = 0.0;
  double precursor = 0.0;
  int16_t polarity = 0;
  std::vector<S_SP_PEAK> peaks;
};

int Column(const char16_t* name) {
  int i = 1;
  for (const auto& c : quorlix::schema::kSpColumns) {
    if (std::u16string(c.name) == name) return i;
    ++i;
  }
  std::fprintf(stderr, "no column\n");
  std::exit(1);
}

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

S_DATA_SP RecordOf(const Row& r, std::vector<S_SP_PEAK>& peaks, std::string& inchi) {
  S_DATA_SP rec;
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  std::snprintf(rec.CompName, sizeof rec.CompName, "%s", r.name.c_str());
  std::snprintf(rec.CompForm, sizeof rec.CompForm, "%s", r.formula.c_str());
  std::snprintf(rec.CASNo, sizeof rec.CASNo, "%s", r.cas.c_str());
  std::snprintf(rec.ColEnergy, sizeof rec.ColEnergy, "%s", r.colEnergy.c_str());
  inchi = r.inchi;
  rec.StructInChi = inchi.data();
  rec.TheoryMW = r.mass;
  rec.MSStage = 2;
  rec.Polarity = r.polarity;
  rec.PrecursorMZList[0] = r.precursor;
  peaks = r.peaks;
  rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
  rec.SpecPeakList = peaks.data();
  return rec;
}

// One row goes in through addDataSP and serves as the template of every column; the others are bulk inserts of the
// same stored forms, with the columns that differ between spectra bound per row.
void BuildLibrary(const std::string& path, const std::function<bool(Row&)>& next) {
  const std::string part = path + ".part";
  std::remove(part.c_str());
  qxbench::LibPtr q(new CQuorlix());
  if (q->OpenDB(part.c_str(), "") != 0) {
    std::fprintf(stderr, "cannot create %s\n", part.c_str());
    std::exit(1);
  }
  Row row;
  if (!next(row)) std::exit(1);
  {
    std::vector<S_SP_PEAK> peaks;
    std::string inchi;
    S_DATA_SP rec = RecordOf(row, peaks, inchi);
    if (q->addDataSP(&rec) != 1) std::exit(1);
  }
  sqlite3* db = q->m_db->handle();
  sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;", nullptr, nullptr, nullptr);

  const int columns = static_cast<int>(std::size(quorlix::schema::kSpColumns));
  std::vector<sqlite3_value*> templ(columns + 1, nullptr);
  {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT * FROM MSMSSP", -1, &st, nullptr), db, "template");
    Check(sqlite3_step(st), db, "template");
    for (int c = 1; c <= columns; ++c) templ[c] = sqlite3_value_dup(sqlite3_column_value(st, c - 1));
    sqlite3_finalize(st);
  }
  Check(sqlite3_exec(db, "DELETE FROM MSMSSP; BEGIN;", nullptr, nullptr, nullptr), db, "begin");
  std::string sql = "INSERT INTO MSMSSP VALUES(?";
  for (int c = 2; c <= columns; ++c) sql += ",?";
  sql += ")";
  sqlite3_stmt* ins = nullptr;
  Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &ins, nullptr), db, "insert");
  const int cId = Column(u"SP_ID"), cName = Column(u"CompName"), cMw = Column(u"TheoryMW"),
            cForm = Column(u"CompForm"), cInchi = Column(u"StructInChi"), cCas = Column(u"CASNo"),
            cEnergy = Column(u"ColEnergy"), cPol = Column(u"Polarity"), cPmz = Column(u"PrecursorMZ"),
            cInfo = Column(u"PrecursorInfo"), cBp = Column(u"BPMass"), cPeaks = Column(u"SpecPeak"),
            cCount = Column(u"NoOfPeaks");
  int32_t key = 0;
  do {
    ++key;
    for (int c = 1; c <= columns; ++c) sqlite3_bind_value(ins, c, templ[c]);
    sqlite3_bind_int(ins, cId, key);
    sqlite3_bind_text(ins, cName, row.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, cMw, row.mass);
    sqlite3_bind_text(ins, cForm, row.formula.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, cInchi, row.inchi.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, cCas, row.cas.substr(0, 15).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, cEnergy, row.colEnergy.substr(0, 31).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, cPol, row.polarity == 0 ? "POSITIVE" : "NEGATIVE", -1, SQLITE_STATIC);
    sqlite3_bind_double(ins, cPmz, row.precursor);
    double mz[16] = {row.precursor};
    uint32_t ids[16] = {};
    const forms::Blob info = forms::EncodePrecursorInfo(mz, ids);
    sqlite3_bind_blob(ins, cInfo, info.data(), static_cast<int>(info.size()), SQLITE_TRANSIENT);
    double base = 0.0;
    int32_t largest = -1;
    for (const S_SP_PEAK& p : row.peaks) {
      if (p.Intensity > largest) {
        largest = p.Intensity;
        base = p.Mz;
      }
    }
    sqlite3_bind_double(ins, cBp, base);
    const forms::Blob peaks = forms::EncodeSpecPeak(row.peaks.data(), static_cast<int32_t>(row.peaks.size()));
    sqlite3_bind_blob(ins, cPeaks, peaks.data(), static_cast<int>(peaks.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, cCount, static_cast<int>(row.peaks.size()));
    Check(sqlite3_step(ins), db, "insert row");
    sqlite3_reset(ins);
    if (key % 100000 == 0) std::fprintf(stderr, "  %d rows\n", key);
  } while (next(row));
  sqlite3_finalize(ins);
  Check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
  for (sqlite3_value* v : templ) sqlite3_value_free(v);
  q.reset();
  if (std::rename(part.c_str(), path.c_str()) != 0) std::exit(1);
}

// ---- synthetic spectra

// Spectrum `key` of the synthetic libraries, rebuilt from its key alone.
Row SyntheticRow(uint32_t key) {
  std::mt19937 rng(key * 2654435761u + 17u);
  std::uniform_real_distribution<double> mz(50.0, 1000.0), mass(100.0, 1000.0);
  std::uniform_int_distribution<int32_t> intensity(1, 10000);
  Row r;
  r.name = "synthetic " + std::to_string(key);
  r.formula = "C10H12N2O";
  r.inchi = "SYNTHETIC-" + std::to_string(key);
  r.cas = std::to_string(50 + key % 1000) + "-00-" + std::to_string(key % 10);
  r.colEnergy = "35.0";
  r.mass = mass(rng);
  r.precursor = r.mass + 1.007276;
  int32_t largest = 1;
  for (int i = 0; i < kSyntheticPeaks; ++i) {
    S_SP_PEAK p{};
    p.Mz = std::round(mz(rng) * 10000.0) / 10000.0;
    p.Intensity = intensity(rng);
    largest = std::max(largest, p.Intensity);
    r.peaks.push_back(p);
  }
  std::sort(r.peaks.begin(), r.peaks.end(), [](const S_SP_PEAK& a, const S_SP_PEAK& b) { return a.Mz < b.Mz; });
  for (S_SP_PEAK& p : r.peaks) p.RelIntensity = static_cast<double>(p.Intensity) / largest;
  return r;
}

const std::string& SyntheticLibrary(int32_t spectra) {
  static std::map<int32_t, std::string> paths;
  std::string& path = paths[spectra];
  if (path.empty()) {
    path = qxbench::CacheDir() + "/similarity_" + std::to_string(spectra) + "x100.vtl";
    if (access(path.c_str(), F_OK) != 0) {
      std::fprintf(stderr, "generating %s\n", path.c_str());
      const auto start = Clock::now();
      uint32_t key = 0;
      BuildLibrary(path, [&](Row& r) {
        if (key >= static_cast<uint32_t>(spectra)) return false;
        r = SyntheticRow(++key);
        return true;
      });
      std::fprintf(stderr, "generated in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  return path;
}

// A measured copy of a spectrum: m/z with noise of sigma 0.001, intensities scaled by 0.8 to 1.2.
std::vector<S_MASS_QUERYPEAK> Perturbed(const std::vector<S_SP_PEAK>& peaks, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, 0.001);
  std::uniform_real_distribution<double> scale(0.8, 1.2);
  std::vector<S_MASS_QUERYPEAK> out;
  for (const S_SP_PEAK& p : peaks) {
    const double mz = p.Mz + noise(rng);
    const double in = std::max(1.0, p.Intensity * scale(rng));
    out.push_back({static_cast<int32_t>(std::lround(mz * 10000.0)), static_cast<int32_t>(std::lround(in)), 0});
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

// ---- the plain scan

struct Best {
  double score = -2.0;
  uint32_t key = 0;
  std::string inchi;
};

// One SELECT of the peaks (and what the comparison needs) over the rows, each decoded and scored with the same pair
// score, block and kernel as the search; the best row wins, the first of equal scores.
Best PlainScan(CQuorlix& q, const char* where, const std::vector<S_SP_PEAK>& queryPeaks, const S_DATA_SP& queryRec,
               const S_SIMSEARCH_COND& block, const double* kernel, size_t* rows, bool withInchi) {
  sqlite3* db = q.m_db->handle();
  std::string sql = withInchi ? "SELECT SP_ID, SpecPeak, PrecursorMZ, StructInChi FROM MSMSSP"
                              : "SELECT SP_ID, SpecPeak, PrecursorMZ FROM MSMSSP";
  sql += where;
  sql += " ORDER BY SP_ID";  // equal scores then fall to the first key, as in the searches
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, "plain scan");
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
    const double s = quorlix::ScoreSpectrumPair(kernel, queryPeaks, block, &queryRec, &rec, percent, false, refCount,
                                                false, 0.0, 0.0, scratch);
    if (s > best.score) {
      best.score = s;
      best.key = static_cast<uint32_t>(sqlite3_column_int(st, 0));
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

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// ---- synthetic benchmarks

// Time per candidate of the search and of the plain scan, their ratio, and the memory of the timed runs.
void Report(benchmark::State& state, size_t rows, double searchSec, double plainSec, double rssBefore, bool topOk) {
  const double perCandidate = searchSec / static_cast<double>(state.iterations()) / static_cast<double>(rows);
  state.counters["candidates"] = static_cast<double>(rows);
  state.counters["us_per_candidate"] = perCandidate * 1e6;
  state.counters["plain_us_per_candidate"] = plainSec / static_cast<double>(rows) * 1e6;
  state.counters["ratio_vs_plain"] = perCandidate * static_cast<double>(rows) / plainSec;
  state.counters["peak_rss_MB"] = StatusMb("VmHWM:");
  state.counters["rss_growth_MB"] = StatusMb("VmHWM:") - rssBefore;
  state.counters["top_is_target"] = topOk;
}

// Runs the search once per iteration from a fresh memory high-water mark; the seconds spent in it, or -1 after a
// failed search. *top receives the key of the last run's best hit (0 for none).
double TimedRuns(benchmark::State& state, CQuorlix& q, uint32_t* top,
                 const std::function<int32_t(S_SIMSEARCH_RESULT&)>& search) {
  ResetPeakRss();
  double seconds = 0.0;
  for (auto _ : state) {
    S_SIMSEARCH_RESULT result{};
    const auto t0 = Clock::now();
    if (search(result) != 0) {
      state.SkipWithError("search failed");
      return -1.0;
    }
    seconds += Seconds(t0);
    *top = result.hitCount ? result.hits[0].SP_ID : 0;
    q.Release(result.hits);
  }
  return seconds;
}

// range(0): spectra; range(1): 0 no condition, 1 a TheoryMW range over a tenth of the masses.
void BM_SimilaritySearch(benchmark::State& state) {
  const int32_t spectra = static_cast<int32_t>(state.range(0));
  const bool narrowed = state.range(1) != 0;
  const std::string& path = SyntheticLibrary(spectra);
  qxbench::LibPtr q(new CQuorlix());
  if (q->OpenDB(path.c_str(), "") != 0) return state.SkipWithError("open");

  const Row target = SyntheticRow(static_cast<uint32_t>(spectra / 2));
  std::mt19937 rng(7);
  std::vector<S_MASS_QUERYPEAK> peaks = Perturbed(target.peaks, rng);
  S_MASS_QUERYREC query = QueryRecord(peaks, target.precursor);
  S_SIMSEARCH_PARAM param = SearchParam(1, false);
  S_SEARCH_CONDLIST conds{};
  const double low = std::floor(target.mass / 10.0) * 10.0;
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

  const Scoring scoring = ScoringOf(param, query, file);
  size_t rows = 0;
  const auto t0 = Clock::now();
  const Best plain = PlainScan(*q, where, scoring.peaks, scoring.rec, scoring.block, scoring.kernel, &rows, false);
  const double plainSec = Seconds(t0);

  const double rssBefore = StatusMb("VmRSS:");
  uint32_t top = 0;
  const double searchSec = TimedRuns(state, *q, &top, [&](S_SIMSEARCH_RESULT& result) {
    int32_t cancel = 0;
    return q->SimilaritySearch(&param, &files, &conds, &query, 1, 0, &result, &cancel);
  });
  if (searchSec < 0.0) return;
  Report(state, rows, searchSec, plainSec, rssBefore, top == static_cast<uint32_t>(spectra / 2) && plain.key == top);
}

void BM_SearchSP(benchmark::State& state) {
  const int32_t spectra = static_cast<int32_t>(state.range(0));
  const std::string& path = SyntheticLibrary(spectra);
  qxbench::LibPtr q(new CQuorlix());
  if (q->OpenDB(path.c_str(), "") != 0) return state.SkipWithError("open");

  const uint32_t targetKey = static_cast<uint32_t>(spectra / 2);
  const Row target = SyntheticRow(targetKey);
  std::mt19937 rng(7);
  std::vector<S_MASS_QUERYPEAK> stored = Perturbed(target.peaks, rng);
  std::vector<S_SP_PEAK> peaks;
  for (const S_MASS_QUERYPEAK& p : stored) {
    S_SP_PEAK sp{};
    sp.Mz = p.mz / 10000.0;
    sp.Intensity = p.intensity;
    sp.RelIntensity = 1.0;
    peaks.push_back(sp);
  }
  S_DATA_SP query;
  std::memset(static_cast<void*>(&query), 0, sizeof query);
  query.MSStage = 2;
  query.PrecursorMZList[0] = target.precursor;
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
  size_t rows = 0;
  const auto t0 = Clock::now();
  const Best plain = PlainScan(*q, "", sorted, query, entry, kernel, &rows, false);
  const double plainSec = Seconds(t0);

  const double rssBefore = StatusMb("VmRSS:");
  uint32_t top = 0;
  const double searchSec =
      TimedRuns(state, *q, &top, [&](S_SIMSEARCH_RESULT& result) { return q->searchSP(&query, param.get(), &result); });
  if (searchSec < 0.0) return;
  Report(state, rows, searchSec, plainSec, rssBefore, top == targetKey && plain.key == top);
}

// ---- MassBank

struct Record {
  Row row;
  bool ms2 = false;
};

std::vector<Record> ReadMsp(const char* path) {
  std::vector<Record> out;
  const std::string command = std::string("gzip -dc '") + path + "'";
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char line[4096];
  Record cur;
  bool open = false;
  auto finish = [&] {
    if (!open) return;
    int32_t largest = 1;
    for (const S_SP_PEAK& p : cur.row.peaks) largest = std::max(largest, p.Intensity);
    for (S_SP_PEAK& p : cur.row.peaks) p.RelIntensity = static_cast<double>(p.Intensity) / largest;
    out.push_back(std::move(cur));
    cur = Record();
    open = false;
  };
  auto value = [](const char* l, const char* key) -> const char* {
    const size_t n = std::strlen(key);
    return std::strncmp(l, key, n) == 0 ? l + n : nullptr;
  };
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0') {
      finish();
      continue;
    }
    open = true;
    const char* v;
    if ((v = value(line, "NAME: "))) cur.row.name = v;
    else if ((v = value(line, "PRECURSORMZ: "))) cur.row.precursor = std::atof(v);
    else if ((v = value(line, "SPECTRUMTYPE: "))) cur.ms2 = std::strcmp(v, "MS2") == 0;
    else if ((v = value(line, "IONMODE: "))) cur.row.polarity = std::strcmp(v, "Negative") == 0 ? 1 : 0;
    else if ((v = value(line, "FORMULA: "))) cur.row.formula = v;
    else if ((v = value(line, "EXACTMASS: "))) cur.row.mass = std::atof(v);
    else if ((v = value(line, "INCHIKEY: "))) cur.row.inchi = v;
    else if ((v = value(line, "CASNO: "))) cur.row.cas = v;
    else if ((v = value(line, "COLLISIONENERGY: "))) cur.row.colEnergy = v;
    else if (std::isdigit(static_cast<unsigned char>(line[0]))) {
      double mz = 0.0, in = 0.0;
      if (std::sscanf(line, "%lf %lf", &mz, &in) == 2) {
        S_SP_PEAK p{};
        p.Mz = mz;
        p.Intensity = static_cast<int32_t>(std::min(2.0e9, std::max(1.0, std::round(in))));
        cur.row.peaks.push_back(p);
      }
    }
  }
  finish();
  pclose(f);
  return out;
}

struct MassBank {
  std::vector<Record> ms2;  // in library key order: key i + 1
  std::string path;
};

// The MS2 records that carry peaks, a precursor and an InChIKey.
const MassBank* LoadMassBank() {
  static MassBank bank;
  static bool tried = false;
  if (tried) return bank.ms2.empty() ? nullptr : &bank;
  tried = true;
  if (access(kMassBank, R_OK) != 0) return nullptr;
  for (Record& r : ReadMsp(kMassBank)) {
    if (r.ms2 && !r.row.peaks.empty() && r.row.precursor > 0.0 && !r.row.inchi.empty()) bank.ms2.push_back(std::move(r));
  }
  bank.path = qxbench::CacheDir() + "/massbank_ms2_" + std::to_string(bank.ms2.size()) + ".vtl";
  if (access(bank.path.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "building %s\n", bank.path.c_str());
    size_t i = 0;
    BuildLibrary(bank.path, [&](Row& r) {
      if (i >= bank.ms2.size()) return false;
      r = bank.ms2[i++].row;
      return true;
    });
  }
  return &bank;
}

// range(0): 0 every spectrum a candidate, 1 the candidates of a precursor window (condition 13, 0.02 Da) with the
// precursor check; range(1): intensity mode.
void BM_MassBankQueries(benchmark::State& state) {
  const MassBank* bank = LoadMassBank();
  if (!bank) return state.SkipWithError("massbank-permissive.msp.gz not found");
  const bool window = state.range(0) != 0;
  const uint16_t mode = static_cast<uint16_t>(state.range(1));
  qxbench::LibPtr q(new CQuorlix());
  if (q->OpenDB(bank->path.c_str(), "") != 0) return state.SkipWithError("open");

  std::mt19937 rng(20240531);
  std::uniform_int_distribution<size_t> pick(0, bank->ms2.size() - 1);
  std::set<size_t> chosen;
  while (chosen.size() < 100) chosen.insert(pick(rng));

  S_SIMSEARCH_PARAM param = SearchParam(mode, window);
  CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> files;
  S_MASS_VTLFILE file = FileEntry(bank->path);
  files.Add(file);
  double searchSec = 0.0, plainSec = 0.0;
  int searchRight = 0, plainRight = 0, queries = 0;
  double rssBefore = StatusMb("VmRSS:");
  ResetPeakRss();
  for (auto _ : state) {
    for (size_t index : chosen) {
      const Row& r = bank->ms2[index].row;
      std::vector<S_MASS_QUERYPEAK> peaks = Perturbed(r.peaks, rng);
      S_MASS_QUERYREC query = QueryRecord(peaks, r.precursor);
      S_SEARCH_CONDLIST conds{};
      char where[128] = "";
      if (window) {
        conds.nCount = 1;
        conds.Conds[0].nType = 13;
        conds.Conds[0].dValue1 = r.precursor - 0.02;
        conds.Conds[0].dValue2 = r.precursor + 0.02;
        std::snprintf(where, sizeof where, " WHERE PrecursorMZ BETWEEN %f AND %f", r.precursor - 0.02,
                      r.precursor + 0.02);
      }
      int32_t cancel = 0;
      S_SIMSEARCH_RESULT result{};
      auto t0 = Clock::now();
      if (q->SimilaritySearch(&param, &files, &conds, &query, 1, 0, &result, &cancel) != 0)
        return state.SkipWithError("search");
      std::string topInchi;
      if (result.hitCount > 0) {
        S_DATA_SP hit;
        std::memset(static_cast<void*>(&hit), 0, sizeof hit);
        hit.SP_ID = result.hits[0].SP_ID;
        if (q->GetDataSP(&hit) == 0 && hit.StructInChi) topInchi = hit.StructInChi;
        q->Release(hit.Buffer);
      }
      searchSec += Seconds(t0);
      q->Release(result.hits);
      searchRight += topInchi == r.inchi;

      t0 = Clock::now();
      const Scoring scoring = ScoringOf(param, query, file);
      const Best plain = PlainScan(*q, where, scoring.peaks, scoring.rec, scoring.block, scoring.kernel, nullptr, true);
      plainSec += Seconds(t0);
      plainRight += plain.score > 0.0 && plain.inchi == r.inchi;
      ++queries;
    }
  }
  state.counters["library_spectra"] = static_cast<double>(bank->ms2.size());
  state.counters["ms_per_query"] = searchSec / queries * 1e3;
  state.counters["top_hit_inchikey"] = static_cast<double>(searchRight) / queries;
  state.counters["plain_ms_per_query"] = plainSec / queries * 1e3;
  state.counters["plain_top_inchikey"] = static_cast<double>(plainRight) / queries;
  state.counters["peak_rss_MB"] = StatusMb("VmHWM:");
  state.counters["rss_growth_MB"] = StatusMb("VmHWM:") - rssBefore;
}

int64_t MaxSpectra() {
  const char* v = std::getenv("QUORLIX_BENCH_MAX_SPECTRA");
  return v && *v ? std::atoll(v) : 1000000;
}

const bool registered = [] {
  for (int64_t n : {10000, 100000, 1000000}) {
    if (n > MaxSpectra()) continue;
    const int iterations = n <= 10000 ? 3 : 1;
    for (int64_t narrowed : {0, 1}) {
      benchmark::RegisterBenchmark("BM_SimilaritySearch", BM_SimilaritySearch)
          ->Args({n, narrowed})
          ->Iterations(iterations)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_SearchSP", BM_SearchSP)->Arg(n)->Iterations(iterations)->Unit(
        benchmark::kMillisecond);
  }
  // Every spectrum a candidate costs seconds per query: that run is made in one intensity mode only.
  for (auto [window, mode] : {std::pair<int64_t, int64_t>{1, 1}, {1, 3}, {0, 3}}) {
    benchmark::RegisterBenchmark("BM_MassBankQueries", BM_MassBankQueries)
        ->Args({window, mode})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
