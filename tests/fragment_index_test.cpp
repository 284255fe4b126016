/*
 * Random searches run twice on one CQuorlix object, first with m_fragmentIndex set and then
 * cleared, and the two outcomes are compared as text. A single seeded generator supplies the
 * files, writes, queries and settings, and a copy of its state replays a search exactly. Between
 * batches of searches the file is changed, through the object itself and, in the unkeyed test,
 * through a separate SQLite connection, so whatever the object holds from earlier searches has to
 * keep up. The last test uses no randomness: it ties the scores so that candidate order alone
 * decides the ranking.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "reliability_support.h"
#include "test_support.h"

// A search with many candidates passes over the kept spectra that share no fragment with the query, or sums
// their presence scores from the index: its hits, scores, percentages, order and status are those of the
// search that reads and scores every candidate, whatever the settings, the queries and the files, also after
// the object's own writes and another program's.

namespace {

// Copying an Rng copies its whole state, so the copy yields the same draws as the original;
// CompareSearches depends on this. Uniform builds its distribution anew on each call, so no state
// is held outside rng_.
class Rng {
 public:
  explicit Rng(uint32_t seed) : rng_(seed) {}
  // n must be positive, since the remainder by zero is undefined. Pick(1) returns 0 but still uses
  // up a draw.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool OneIn(int n) { return Pick(n) == 0; }
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

 private:
  std::mt19937 rng_;
};

// Peaks on a shared grid, so that spectra share fragments often; now and then out of order, NaN, beyond
// every bin, or without intensity.
std::vector<S_SP_PEAK> RandomPeaks(Rng& r, int count) {
  std::vector<S_SP_PEAK> peaks;
  for (int i = 0; i < count; ++i) {
    S_SP_PEAK p{};
    // Grid points run from 40.0 to 638.5 in steps of 1.5. Two peaks of one point differ by at most
    // 0.03 and peaks of neighbouring points by at least 1.47, so the smaller tolerances in
    // RandomSearch fall inside the jitter while 0.3 covers it without reaching the next point.
    p.Mz = 40.0 + r.Pick(400) * 1.5 + r.Uniform(-0.015, 0.015);
    if (r.OneIn(300)) p.Mz = std::nan("");
    if (r.OneIn(300)) p.Mz = 20000.0 + r.Pick(10);
    p.Intensity = r.OneIn(15) ? 0 : 1 + r.Pick(10000);
    p.RelIntensity = r.OneIn(3) ? p.Intensity / 10.0 : 0.0;
    peaks.push_back(p);
  }
  // About one list in twenty stays in drawing order. The rest go through an insertion sort, which
  // is well defined even with NaN: a comparison with NaN is false, so the swapping stops there and
  // peaks on either side of it may stay unsorted. std::sort requires a strict weak ordering, which
  // NaN breaks.
  if (!r.OneIn(20)) {
    for (size_t i = 1; i < peaks.size(); ++i)
      for (size_t j = i; j > 0 && peaks[j - 1].Mz > peaks[j].Mz; --j) std::swap(peaks[j - 1], peaks[j]);
  }
  return peaks;
}

// The record only points at the local peak list, so the list has to live until addDataSP returns.
// A failed ASSERT leaves this function alone; the caller's loop goes on.
void AddRandomSpectrum(CQuorlix& q, Rng& r) {
  std::vector<S_SP_PEAK> peaks = RandomPeaks(r, r.OneIn(30) ? 0 : 1 + r.Pick(25));
  S_DATA_SP rec{};
  std::snprintf(rec.CompName, sizeof rec.CompName, "compound %d", r.Pick(100000));
  // There are 40 * 100 * 10 = 40000 possible numbers, few enough for spectra to share one, which
  // gives dedupeByCas something to drop.
  std::snprintf(rec.CASNo, sizeof rec.CASNo, "%d-%02d-%d", 50 + r.Pick(40), r.Pick(100), r.Pick(10));
  std::snprintf(rec.ColEnergy, sizeof rec.ColEnergy, "%s", r.OneIn(2) ? "35.0" : "20");
  rec.TheoryMW = 100.0 + r.Pick(500);
  rec.MSStage = static_cast<uint16_t>(r.OneIn(10) ? 3 : 2);
  // RandomQuery and the searchSP record draw precursors from the same 300 values, 100.0 to 249.5
  // in steps of 0.5, so exact matches occur by chance.
  rec.PrecursorMZList[0] = 100.0 + r.Pick(300) * 0.5;
  rec.SpAdductMass = r.OneIn(4) ? 1.007 : 0.0;
  rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
  rec.SpecPeakList = peaks.data();
  ASSERT_GT(q.addDataSP(&rec), 0);
}

// A file of `count` random spectra, written fast: the durability of these adds is not what is tested.
void MakeFile(const std::string& path, const char* key, int count, Rng& r) {
  qxtest::LibPtr q = qxtest::OpenLib(path, key);
  // SQLite keeps this setting per connection, not in the file, so each test sets it again on the
  // object it opens.
  q->m_db->exec("PRAGMA synchronous = OFF");
  for (int i = 0; i < count; ++i) AddRandomSpectrum(*q, r);
}

S_SIMSEARCH_PARAM RandomParam(Rng& r) {
  S_SIMSEARCH_PARAM p{};
  p.maxHits = static_cast<uint16_t>(1 + r.Pick(40));
  // Five times in six the mode is 1 or 4, evenly; otherwise it is any value from 0 to 6.
  p.intensityMode = static_cast<uint16_t>(r.OneIn(6) ? r.Pick(7) : (r.OneIn(2) ? 1 : 4));
  p.reverseSearch = static_cast<uint16_t>(r.OneIn(3));
  p.dedupeByCas = static_cast<uint16_t>(r.OneIn(3));
  p.checkPrecursor = static_cast<uint16_t>(r.OneIn(4));
  p.checkColEnergy = static_cast<uint16_t>(r.OneIn(8));
  p.useThreshold = static_cast<uint16_t>(r.OneIn(5));
  p.thresholdKind = static_cast<uint16_t>(r.Pick(2));
  p.threshold = r.Pick(30);
  p.usePrecursorWindow = static_cast<uint16_t>(r.OneIn(8));
  // The low bound lies in -9..0 and the high one in 0..9, so the window is never inverted, though
  // it can be 0..0.
  p.windowLow = static_cast<int16_t>(-r.Pick(10));
  p.windowHigh = static_cast<int16_t>(r.Pick(10));
  p.subtractOffset = static_cast<uint16_t>(r.OneIn(8));
  p.neutralLoss = static_cast<uint16_t>(r.OneIn(8));
  p.addPercent = static_cast<uint16_t>(r.OneIn(8));
  p.offsetMass0 = r.OneIn(2) ? 1.007f : 0.0f;
  return p;
}

// rec.peaks points into this object's own vector, so copying a Query, or growing peaks after rec
// is filled, leaves a rec that points at the wrong storage.
struct Query {
  std::vector<S_MASS_QUERYPEAK> peaks;
  S_MASS_QUERYREC rec;
};

// Query masses are integers of m/z times 10000, truncated: 41.5 becomes 415000. NaN has to be
// filtered out first because converting it to an integer is undefined. If no peak is left, a
// single one at m/z 100 stands in, so a query has at least one peak.
void RandomQuery(Rng& r, Query& q) {
  q.peaks.clear();
  for (const S_SP_PEAK& p : RandomPeaks(r, 1 + r.Pick(20)))
    if (std::isfinite(p.Mz) && p.Mz < 20000.0)
      q.peaks.push_back({static_cast<int32_t>(p.Mz * 10000.0), p.Intensity, 0});
  if (q.peaks.empty()) q.peaks.push_back({1000000, 10, 0});
  q.rec = S_MASS_QUERYREC{};
  q.rec.msStage = 2;
  q.rec.precursorMz[0] = static_cast<int32_t>((100.0 + r.Pick(300) * 0.5) * 10000.0);
  q.rec.colEnergy = 35.0;
  q.rec.peakCount = static_cast<uint32_t>(q.peaks.size());
  // Taken after the last push_back, which may have moved the storage.
  q.rec.peaks = q.peaks.data();
}

// Hits are written in result order, so a difference in ranking alone makes the texts differ. The
// path is included because the same SP_ID can occur in several files. With a nonzero status the
// result is neither read nor released.
std::string Hits(int32_t status, CQuorlix& q, S_SIMSEARCH_RESULT& result) {
  std::string out = "status " + std::to_string(status) + ":";
  if (status != 0) return out;
  for (int i = 0; i < result.hitCount; ++i) {
    const S_SIMSEARCH_HIT& h = result.hits[i];
    out += " " + std::string(h.path) + "#" + std::to_string(h.SP_ID) + "/" + std::to_string(h.score) + "/" +
           std::to_string(h.matchPercent);
  }
  q.Release(result.hits);
  return out;
}

// One random search of `files` (the open one first), as text: SimilaritySearch through its slot or the
// exported function, or searchSP.
std::string RandomSearch(CQuorlix& q, Rng& r, const std::vector<std::string>& files, Query* queries) {
  // Kinds 0 to 2 call the member SimilaritySearch, 3 the exported function and 4 searchSP. Every
  // choice comes from r and none from a search's outcome, so equal generator states give equal
  // searches.
  const int kind = r.Pick(5);
  const float tolerances[] = {0.01f, 0.01f, 0.005f, 0.3f, 0.02f};
  if (kind == 4) {
    S_SEARCHSP_PARAM param{};
    param.maxHits = static_cast<uint16_t>(1 + r.Pick(40));
    param.dedupeByCas = static_cast<uint8_t>(r.OneIn(3));
    for (size_t f = 0; f < files.size(); ++f) {
      S_SIMSEARCH_COND& e = param.entries[f];
      std::snprintf(e.path, sizeof e.path, "%s", files[f].c_str());
      e.tolerance = tolerances[r.Pick(5)];
      e.intensityMode = static_cast<uint16_t>(r.OneIn(5) ? r.Pick(7) : (r.OneIn(2) ? 1 : 4));
      e.thresholdMode = static_cast<uint8_t>(r.OneIn(5) ? r.Pick(3) : 0);
      e.relThreshold = r.Pick(30);
      e.checkPrecursor = r.OneIn(4);
      e.minScore = static_cast<uint32_t>(r.OneIn(3) ? r.Pick(5000) : 0);
    }
    std::vector<S_SP_PEAK> peaks = RandomPeaks(r, 1 + r.Pick(20));
    S_DATA_SP rec{};
    rec.MSStage = 2;
    rec.PrecursorMZList[0] = 100.0 + r.Pick(300) * 0.5;
    rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
    rec.SpecPeakList = peaks.data();
    S_SIMSEARCH_RESULT result{};
    // Hits takes the result by reference and its body runs after all arguments are evaluated, so
    // it sees what searchSP filled in.
    return "searchSP " + Hits(q.searchSP(&rec, &param, &result), q, result);
  }
  S_SIMSEARCH_PARAM param = RandomParam(r);
  // The caller's array must hold at least three queries.
  const int queryCount = r.OneIn(6) ? 3 : 1;
  for (int i = 0; i < queryCount; ++i) RandomQuery(r, queries[i]);
  S_SEARCH_CONDLIST conds{};
  if (r.OneIn(3)) {
    // Added spectra have a TheoryMW of 100 to 599. A lower bound of 100 to 149 therefore cuts off
    // at most about a tenth of that range and the upper bound nothing, so the candidates stay
    // numerous.
    conds.nCount = 1;
    conds.Conds[0].nType = 5;
    conds.Conds[0].dValue1 = 100.0 + r.Pick(50);
    conds.Conds[0].dValue2 = 600.0;
  }
  S_MASS_VTLFILE entries[5]{};
  for (size_t f = 0; f < files.size(); ++f) {
    std::snprintf(entries[f].path, sizeof entries[f].path, "%s", files[f].c_str());
    entries[f].tolerance = tolerances[r.Pick(5)];
    entries[f].minScore = r.OneIn(3) ? r.Pick(60) : 0;
  }
  S_SIMSEARCH_RESULT result{};
  if (kind == 3) {
    std::vector<S_MASS_QUERYSPEC> specs(static_cast<size_t>(queryCount));
    std::vector<std::vector<S_MASS_SPECPEAK>> peaks(static_cast<size_t>(queryCount));
    for (int i = 0; i < queryCount; ++i) {
      S_MASS_QUERYSPEC& s = specs[static_cast<size_t>(i)];
      s = S_MASS_QUERYSPEC{};
      std::memcpy(s.precursorMz, queries[i].rec.precursorMz, sizeof s.precursorMz);
      s.msStage = queries[i].rec.msStage;
      s.colEnergy = queries[i].rec.colEnergy;
      for (const S_MASS_QUERYPEAK& p : queries[i].peaks)
        peaks[static_cast<size_t>(i)].push_back({p.mz, p.intensity});
      s.peakCount = static_cast<int32_t>(peaks[static_cast<size_t>(i)].size());
      // The outer vector got its full size beforehand and this list is complete, so the pointer
      // holds until the call below.
      s.peaks = peaks[static_cast<size_t>(i)].data();
    }
    const int32_t status =
        Quorlix_SimilaritySearch(&q, &param, entries, &conds, specs.data(), queryCount, 0, &result);
    return "export " + Hits(status, q, result);
  }
  CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> list;
  for (size_t f = 0; f < files.size(); ++f) list.Add(entries[f]);
  // These are shallow copies: their peaks still belong to queries, which must outlive the search.
  std::vector<S_MASS_QUERYREC> recs;
  for (int i = 0; i < queryCount; ++i) recs.push_back(queries[i].rec);
  int32_t cancel = 0;
  const int32_t status =
      q.SimilaritySearch(&param, &list, &conds, recs.data(), queryCount, 0, &result, &cancel);
  return "SimilaritySearch " + Hits(status, q, result);
}

// The same random search with the index and without it, on one object.
void CompareSearches(CQuorlix& q, Rng& r, const std::vector<std::string>& files, int searches) {
  Query queries[3];
  for (int n = 0; n < searches; ++n) {
    // The copy is taken before the first run, so the second repeats its draws while r moves on to
    // a new search for the next pass.
    Rng again = r;
    q.m_fragmentIndex = true;
    const std::string indexed = RandomSearch(q, r, files, queries);
    q.m_fragmentIndex = false;
    const std::string scanned = RandomSearch(q, again, files, queries);
    // Restored before the assertion, which returns on failure, so the object is left with the
    // index on either way.
    q.m_fragmentIndex = true;
    ASSERT_EQ(indexed, scanned) << "search " << n;
  }
}

void OwnWrites(CQuorlix& q, Rng& r, int writes) {
  for (int w = 0; w < writes; ++w) {
    // Read again for each write, since adds and deletes can change it. A picked key may already
    // have been deleted; replacing or deleting it is still expected to return 0.
    const uint32_t largest = static_cast<uint32_t>(q.GetMaxSP_ID());
    switch (r.Pick(3)) {
      case 0:
        AddRandomSpectrum(q, r);
        break;
      case 1: {
        std::vector<S_SP_PEAK> peaks = RandomPeaks(r, 1 + r.Pick(20));
        S_DATA_SP rec{};
        rec.MSStage = 2;
        rec.PrecursorMZList[0] = 150.0;
        rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
        rec.SpecPeakList = peaks.data();
        EXPECT_EQ(q.repDataSP(1 + static_cast<uint32_t>(r.Pick(static_cast<int>(largest))), &rec), 0);
        break;
      }
      default:
        EXPECT_EQ(q.delDataSP(1 + static_cast<uint32_t>(r.Pick(static_cast<int>(largest)))), 0);
        break;
    }
  }
}

TEST(FragmentIndex, SearchesAnswerAsTheyDoWithoutIt) {
  qxtest::ScopedTZ tz("UTC");
  qxtest::TempDir dir;
  Rng r(20261229);
  const std::vector<std::string> files = {dir.file("open.vtl"), dir.file("second.vtl"),
                                          dir.file("third.vtl")};
  MakeFile(files[0], "", 3000, r);
  MakeFile(files[1], "", 600, r);
  MakeFile(files[2], "", 300, r);
  qxtest::LibPtr q = qxtest::OpenLib(files[0]);
  q->m_db->exec("PRAGMA synchronous = OFF");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CompareSearches(*q, r, {files[0]}, 300);
    CompareSearches(*q, r, files, 30);
    OwnWrites(*q, r, 20);
    {
      // Another program's change between searches: the kept spectra are read again.
      qxrel::RawDb other(files[0]);
      // Either key may be gone by now. A missing source gives NULL peaks and a missing target
      // changes no row, and the statement succeeds in both cases.
      const std::string sql = "UPDATE MSMSSP SET SpecPeak = (SELECT SpecPeak FROM MSMSSP WHERE SP_ID = " +
                              std::to_string(1 + r.Pick(2000)) +
                              ") WHERE SP_ID = " + std::to_string(1 + r.Pick(2000));
      ASSERT_EQ(sqlite3_exec(other.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
  }
}

TEST(FragmentIndex, KeyedFileSearchesAnswerAsTheyDoWithoutIt) {
  qxtest::TempDir dir;
  Rng r(77);
  const std::string path = dir.file("keyed.vtl");
  MakeFile(path, "fragment key", 2500, r);
  qxtest::LibPtr q = qxtest::OpenLib(path, "fragment key");
  q->m_db->exec("PRAGMA synchronous = OFF");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CompareSearches(*q, r, {path}, 200);
    OwnWrites(*q, r, 20);
  }
}

}  // namespace

// Candidates that come in another order than their rows (a TheoryMW range, in the index's order) are read
// along the table on an object that keeps none of them yet, and their hits rank as the candidates' order
// says: equal scores in that order, a CAS number taken by the first.
TEST(SearchOrder, CandidatesReadByRowsRankInTheirOrder) {
  qxtest::TempDir dir;
  const std::string path = dir.file("order.vtl");
  {
    qxtest::LibPtr q = qxtest::OpenLib(path);
    q->m_db->exec("PRAGMA synchronous = OFF");
    qxrel::SampleSpectrum peaks(3, 12);
    for (int n = 1; n <= 600; ++n) {
      S_DATA_SP rec = peaks.rec;
      // Key 1 gets 1999 and key 600 gets 1400, so ascending TheoryMW is exactly descending key
      // order, while the shared peaks make the scores equal.
      rec.TheoryMW = 2000.0 - n;
      std::snprintf(rec.CASNo, sizeof rec.CASNo, "%d-00-0", 50 + n % 7);
      ASSERT_EQ(q->addDataSP(&rec), n);
    }
  }
  qxrel::SampleSpectrum peaks(3, 12);
  qxrel::SampleQuery query(peaks);
  S_SEARCH_CONDLIST conds{};
  conds.nCount = 1;
  conds.Conds[0].nType = 5;
  // The range covers all masses from 1400 to 1999, so it excludes no spectrum and serves to set
  // the candidates' order.
  conds.Conds[0].dValue1 = 0.0;
  conds.Conds[0].dValue2 = 5000.0;
  auto search = [&](CQuorlix& q, uint16_t dedupe) {
    S_SIMSEARCH_PARAM param{};
    param.maxHits = 40;
    param.intensityMode = 1;
    param.dedupeByCas = dedupe;
    CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> files;
    qxrel::AddLibraryFile(files, path, 0.01f);
    int32_t cancel = 0;
    S_SIMSEARCH_RESULT result{};
    const int32_t status = q.SimilaritySearch(&param, &files, &conds, &query.rec, 1, 0, &result, &cancel);
    return Hits(status, q, result);
  };
  for (uint16_t dedupe : {uint16_t{0}, uint16_t{1}}) {
    SCOPED_TRACE(dedupe ? "one hit per CAS number" : "every hit");
    // A new object for each setting, so that its first search starts with nothing kept and its
    // second can use what the first one kept.
    qxtest::LibPtr q = qxtest::OpenLib(path);
    const std::string byRows = search(*q, dedupe);
    const std::string kept = search(*q, dedupe);
    EXPECT_EQ(byRows, kept);
    // The lightest TheoryMW first: the last key leads.
    EXPECT_NE(byRows.find("#600/"), std::string::npos) << byRows;
    // Keys 600 and 599 carry different CAS numbers (600 % 7 = 5 gives 55, 599 % 7 = 4 gives 54),
    // so the order of the two can be checked with deduplication too.
    EXPECT_LT(byRows.find("#600/"), byRows.find("#599/")) << byRows;
  }
}
