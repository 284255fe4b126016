/*
 * Checks the search of library files by one or more query spectra, from the ranked hits down to
 * the pieces they are made from. The first tests build small files whose scores can be worked out
 * by hand and run SimilaritySearch, mostly through RunSearch, which also counts the buffers left
 * behind. The next ones call the builders of query record, peak list and scoring block directly,
 * then the exported entry point and FreeQuerySpectrum. The last two compare two routes to one
 * answer on generated data: ranking candidates as they arrive against sorting them all, and
 * reading selected columns against reading whole spectra.
 */
#include "library_search/similarity_search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "exports/similarity_export.h"
#include "library_search/search_common.h"
#include "platform/memory.h"
#include "similarity_fixtures.h"
#include "test_support.h"

namespace {

using qxsim::AddSpectrum;
using qxsim::DuplicateSpectra;
using qxsim::FileList;
using qxsim::Hit;
using qxsim::Ladder;
using qxsim::PresenceParam;
using qxsim::QuerySet;
using qxsim::RunSearch;
using qxsim::SearchRun;
using qxsim::SpectrumDef;
using std::vector;

// A plain library file `lib.vtl` open in a fresh folder.
class SimilaritySearchTest : public ::testing::Test {
 protected:
  // The order matters: lib needs dir, q needs lib, and destruction runs backwards, so q is gone
  // before dir.
  qxtest::TempDir dir;
  std::string lib = dir.file("lib.vtl");
  qxtest::LibPtr q = qxtest::OpenLib(lib);

  // A query of `n` peaks at 100, 101, ... and the candidates that share the first k of them with it.
  QuerySet LadderQuery(int n, uint16_t stage = 2, vector<double> precursors = {}) {
    // Returning the set by value is fine because a move keeps the peak arrays where they are. A
    // copy would leave its records pointing at the arrays of the set it was copied from.
    QuerySet queries;
    queries.Add(stage, std::move(precursors), Ladder(100.0, 1.0, n));
    return queries;
  }
  int32_t AddShared(int k, int extra = 0, const std::string& cas = "") {
    SpectrumDef d;
    d.peaks = Ladder(100.0, 1.0, k);
    // The extra peaks start at 700, far from the ladder queries, so they find no partner and
    // change nothing but the number of peaks on the library side.
    for (const auto& p : Ladder(700.0, 1.0, extra)) d.peaks.push_back(p);
    d.cas = cas;
    return AddSpectrum(*q, d);
  }
};

TEST_F(SimilaritySearchTest, ForwardScoresTheQueryPeaksReverseTheLibraryPeaks) {
  AddShared(2, 3);  // 2 of the 4 query peaks, 2 of its own 5
  AddShared(4);
  QuerySet queries = LadderQuery(4);
  FileList files;
  files.Add(lib);
  S_SIMSEARCH_PARAM param = PresenceParam();

  SearchRun forward = RunSearch(*q, param, files, queries);
  ASSERT_EQ(forward.status, 0);
  EXPECT_EQ(forward.hits, (vector<Hit>{{100, 2}, {50, 1}}));
  EXPECT_EQ(forward.paths, (vector<std::string>{lib, lib}));

  // Now the divisor is the candidate's own peak count: key 1 falls from 2 / 4 to 2 / 5, while key
  // 2 stays at 4 / 4.
  param.reverseSearch = 1;
  SearchRun reverse = RunSearch(*q, param, files, queries);
  EXPECT_EQ(reverse.hits, (vector<Hit>{{100, 2}, {40, 1}}));
}

TEST_F(SimilaritySearchTest, PrecursorCheckRejectsCandidatesOutsideTheTolerance) {
  // All three match the query peaks fully, so the precursor alone decides. Against 400.0 with
  // tolerance 0.5, 400.2 is 0.2 away and passes, 401.0 is 1.0 away and fails. The third is stored
  // without a precursor and fails too once the check is on.
  for (double precursor : {400.2, 401.0, 0.0}) {
    SpectrumDef d;
    d.peaks = Ladder(100.0, 1.0, 4);
    if (precursor > 0) d.precursors = {{precursor, 0}};
    AddSpectrum(*q, d);
  }
  QuerySet queries = LadderQuery(4, 2, {400.0});
  FileList files;
  files.Add(lib, 0, 0.5f);
  S_SIMSEARCH_PARAM param = PresenceParam();

  EXPECT_EQ(RunSearch(*q, param, files, queries).hits, (vector<Hit>{{100, 1}, {100, 2}, {100, 3}}));
  param.checkPrecursor = 1;
  EXPECT_EQ(RunSearch(*q, param, files, queries).hits, (vector<Hit>{{100, 1}}));
}

TEST_F(SimilaritySearchTest, NeutralLossesScoreTheDistanceToThePrecursor) {
  SpectrumDef d;
  d.precursors = {{310.0, 0}};
  d.peaks = {{160.0, 1000}, {210.0, 1000}};  // losses 150 and 100
  AddSpectrum(*q, d);
  QuerySet queries;
  queries.Add(2, {300.0}, {{100.0, 1000}, {150.0, 1000}});  // losses 200 and 150
  FileList files;
  files.Add(lib);
  S_SIMSEARCH_PARAM param = PresenceParam();

  // As plain fragments, 100 and 150 have nothing near them in 160 and 210, so there is no hit at
  // all until the losses join in.
  EXPECT_TRUE(RunSearch(*q, param, files, queries).hits.empty());
  param.neutralLoss = 1;
  // Query items 100, 150, 200 (the loss 150 and the fragment 150 merge); 100 and 150 find partners.
  EXPECT_EQ(RunSearch(*q, param, files, queries).hits, (vector<Hit>{{67, 1}}));
}

TEST_F(SimilaritySearchTest, ThresholdFilterDropsSmallPeaksOfBothSides) {
  SpectrumDef d;
  d.peaks = {{100.0, 1000}, {101.0, 500}};
  AddSpectrum(*q, d);
  QuerySet queries;
  queries.Add(2, {}, {{100.0, 1000}, {101.0, 500}, {102.0, 50}});
  FileList files;
  files.Add(lib);

  struct Case {
    const char* name;
    uint16_t useThreshold;
    uint16_t kind;
    int32_t threshold;
    int32_t score;
  } cases[] = {
      {"off", 0, 0, 10, 67},
      {"relative 10 percent", 1, 1, 10, 100},
      {"relative 1 percent keeps the 5 percent peak", 1, 1, 1, 67},
      {"absolute 100", 1, 0, 100, 100},
      {"absolute 10", 1, 0, 10, 67},
      {"unknown kind", 1, 2, 10, 67},
      {"switch neither 0 nor 1", 2, 1, 10, 67},
  };
  // With 1000 as the largest peak, 10 percent is 100 and removes the query's 50, leaving 2 of 2; 1
  // percent is 10 and keeps it, leaving 2 of 3. The last two rows would give 100 if the filter
  // ran, so their 67 shows that an unknown kind or a switch of 2 leaves it off.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S_SIMSEARCH_PARAM param = PresenceParam();
    param.useThreshold = c.useThreshold;
    param.thresholdKind = c.kind;
    param.threshold = c.threshold;
    EXPECT_EQ(RunSearch(*q, param, files, queries).hits, (vector<Hit>{{c.score, 1}}));
  }
}

TEST_F(SimilaritySearchTest, EveryIntensityModeReachesThePairScore) {
  // Spectrum 1 repeats the query; spectrum 2 has its peaks with the intensities reversed.
  const vector<qxsim::Peak> peaks = {{100.0, 1000}, {200.0, 500}, {300.0, 100}};
  SpectrumDef same;
  same.peaks = peaks;
  AddSpectrum(*q, same);
  SpectrumDef reversed;
  reversed.peaks = {{100.0, 100}, {200.0, 500}, {300.0, 1000}};
  AddSpectrum(*q, reversed);
  QuerySet queries;
  queries.Add(2, {}, peaks);
  FileList files;
  files.Add(lib);

  struct Case {
    uint16_t mode;
    vector<Hit> hits;
  } cases[] = {
      {0, {{100, 1}, {33, 2}}},  // raw sizes: only the peak of equal size counts
      {1, {{100, 1}, {100, 2}}},
      {2, {{100, 1}, {100, 2}}},  // logarithms 6, 6, 4 against 4, 6, 6
      {3, {{100, 1}, {55, 2}}},   // three levels: 1 + 0.33 + 0.33 of 3
      {6, {}},
  };
  // Mode 3 pins the partial weight at 0.33: (1 + 0.33 + 0.33) / 3 is 55.3 and shows as 55, where
  // exact thirds would give 55.6 and show as 56. In mode 2 the natural logarithms 6.9, 6.2 and 4.6
  // count as 6, 6 and 4, and the pairs 6 against 4 still score in full. Mode 6 is not a known mode
  // and gives no hits instead of an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    S_SIMSEARCH_PARAM param = PresenceParam();
    param.intensityMode = c.mode;
    EXPECT_EQ(RunSearch(*q, param, files, queries).hits, c.hits);
  }
  // The other two modes: the identical spectrum still scores 100 and ranks first.
  for (uint16_t mode : {4, 5}) {
    SCOPED_TRACE(mode);
    S_SIMSEARCH_PARAM param = PresenceParam();
    param.intensityMode = mode;
    SearchRun run = RunSearch(*q, param, files, queries);
    // Stops the test here when there is no hit, since hits[0] is read next. The score of the
    // reversed spectrum is left open in these modes.
    ASSERT_FALSE(run.hits.empty());
    EXPECT_EQ(run.hits[0], (Hit{100, 1}));
  }
}

// A query whose intensities are all 0 carries no sizes: every score stays within 0..100, and the two
// directions of the intensity-difference mode treat it alike (neither scores it).
TEST_F(SimilaritySearchTest, QueryWithoutIntensitiesScoresWithinRangeBothWays) {
  SpectrumDef library;
  library.peaks = {{140.7185, 566}};
  AddSpectrum(*q, library);
  QuerySet queries;
  queries.Add(2, {}, {{140.7185, 0}});
  FileList files;
  files.Add(lib, 0, 0.3f);
  // In modes other than 4 a hit or no hit is equally acceptable, as long as a score that does
  // appear lies within 0 to 100.
  for (uint16_t mode = 0; mode <= 5; ++mode) {
    vector<Hit> both[2];
    for (int reverse = 0; reverse < 2; ++reverse) {
      SCOPED_TRACE("mode " + std::to_string(mode) + (reverse ? ", reverse" : ", forward"));
      S_SIMSEARCH_PARAM param = PresenceParam();
      param.intensityMode = mode;
      param.reverseSearch = static_cast<uint16_t>(reverse);
      SearchRun run = RunSearch(*q, param, files, queries);
      ASSERT_EQ(run.status, 0);
      for (const Hit& h : run.hits) {
        EXPECT_GE(h.score, 0);
        EXPECT_LE(h.score, 100);
      }
      both[reverse] = run.hits;
    }
    if (mode == 4) {
      EXPECT_TRUE(both[0].empty());
      EXPECT_TRUE(both[1].empty());
    }
  }
  // Any intensity at all scores as before.
  QuerySet some;
  // An intensity of 1 against 566 in the library is enough for a full score, so it is the zero
  // alone that keeps mode 4 from scoring.
  some.Add(2, {}, {{140.7185, 1}});
  S_SIMSEARCH_PARAM param = PresenceParam();
  param.intensityMode = 4;
  EXPECT_EQ(RunSearch(*q, param, files, some).hits, (vector<Hit>{{100, 1}}));
}

TEST_F(SimilaritySearchTest, MinScoreEdge) {
  AddShared(99, 0);   // 99 of 200: total 4950
  AddShared(100, 0);  // 100 of 200: total 5000
  QuerySet queries = LadderQuery(200);
  FileList files;
  files.Add(lib, 50);
  S_SIMSEARCH_PARAM param = PresenceParam();
  // 4950 is accepted (50.0 >= 50) but passed over in the ranking (50.0 is not above 50).
  EXPECT_EQ(RunSearch(*q, param, files, queries).hits, (vector<Hit>{{50, 2}}));
}

TEST_F(SimilaritySearchTest, MinScoreJustAboveFiftyGivesFifty) {
  // The figures fit a total divided by 100 with 0.5 added. Here 49.505 + 0.5 = 50.005 is above 50
  // and is cut to 50, whereas 99 of 200 gives 49.5 + 0.5 = 50.0, which is not above the limit. The
  // two tests together fix the edge from both sides.
  AddShared(50);
  QuerySet queries = LadderQuery(101);  // 50 of 101: total 4950.495...
  FileList files;
  files.Add(lib, 50);
  S_SIMSEARCH_PARAM param = PresenceParam();
  EXPECT_EQ(RunSearch(*q, param, files, queries).hits, (vector<Hit>{{50, 1}}));
}

TEST_F(SimilaritySearchTest, DedupeByCasKeepsTheBestOfEachNumberAndEveryEmptyOne) {
  AddShared(3, 0, "50-00-0");  // 75
  AddShared(4, 0, "50-00-0");  // 100
  AddShared(2, 0, "");         // 50
  AddShared(1, 0, "");         // 25
  AddShared(3, 0, "64-17-5");  // 75
  QuerySet queries = LadderQuery(4);
  FileList files;
  files.Add(lib);
  S_SIMSEARCH_PARAM param = PresenceParam();

  EXPECT_EQ(RunSearch(*q, param, files, queries).hits,
            (vector<Hit>{{100, 2}, {75, 1}, {75, 5}, {50, 3}, {25, 4}}));
  param.dedupeByCas = 1;
  // Key 1 goes because key 2 has the same number and a better score. Key 5 has the same score as
  // key 1 but another number, and the two spectra without a number do not displace each other.
  EXPECT_EQ(RunSearch(*q, param, files, queries).hits, (vector<Hit>{{100, 2}, {75, 5}, {50, 3}, {25, 4}}));
  // maxHits cuts after de-duplication.
  param.maxHits = 2;
  // Cutting first would take keys 2 and 1 and then lose key 1 as a duplicate, leaving one hit
  // where two are due.
  EXPECT_EQ(RunSearch(*q, param, files, queries).hits, (vector<Hit>{{100, 2}, {75, 5}}));
}

TEST_F(SimilaritySearchTest, EqualTotalsKeepFileOrderThenKeyOrder) {
  const std::string second = dir.file("second.vtl");
  {
    qxtest::LibPtr other = qxtest::OpenLib(second);
    SpectrumDef d;
    d.peaks = Ladder(100.0, 1.0, 4);
    AddSpectrum(*other, d);
    AddSpectrum(*other, d);
  }
  AddShared(4);
  AddShared(4);
  QuerySet queries = LadderQuery(4);
  FileList files;
  // The open library is listed second on purpose: it gets no precedence, and its keys 1 and 2
  // follow the equal keys of the other file.
  files.Add(second);
  files.Add(lib);
  S_SIMSEARCH_PARAM param = PresenceParam();
  SearchRun run = RunSearch(*q, param, files, queries);
  EXPECT_EQ(run.hits, (vector<Hit>{{100, 1}, {100, 2}, {100, 1}, {100, 2}}));
  EXPECT_EQ(run.paths, (vector<std::string>{second, second, lib, lib}));
}

TEST_F(SimilaritySearchTest, EmptyResultsStillGetAZeroLengthBuffer) {
  AddShared(4);
  QuerySet queries = LadderQuery(4);
  S_SIMSEARCH_PARAM param = PresenceParam();
  {
    SCOPED_TRACE("maxHits 0");
    FileList files;
    files.Add(lib);
    // The file does hold a full match, so it is the limit of 0 and not a lack of candidates that
    // empties the result.
    param.maxHits = 0;
    SearchRun run = RunSearch(*q, param, files, queries);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.result.hitCount, 0);
    EXPECT_NE(run.result.hits, nullptr);
  }
  {
    SCOPED_TRACE("every path empty");
    FileList files;
    files.Add("");
    files.Add("");
    // Raised again so that the empty paths, not the limit, are what leaves this result without
    // hits.
    param.maxHits = 10;
    SearchRun run = RunSearch(*q, param, files, queries);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.result.hitCount, 0);
    EXPECT_NE(run.result.hits, nullptr);
  }
}

TEST_F(SimilaritySearchTest, CandidatesOfAnotherStageGetNoHit) {
  SpectrumDef d;
  d.peaks = Ladder(100.0, 1.0, 4);
  // Its peaks equal those of the query, so with the precursor check off nothing but the stage, 3
  // against 2, can keep key 1 out.
  d.stage = 3;
  AddSpectrum(*q, d);
  AddShared(4);
  QuerySet queries = LadderQuery(4);
  FileList files;
  files.Add(lib);
  S_SIMSEARCH_PARAM param = PresenceParam();
  EXPECT_EQ(RunSearch(*q, param, files, queries).hits, (vector<Hit>{{100, 2}}));
}

TEST_F(SimilaritySearchTest, ConditionsNarrowTheCandidates) {
  for (int i = 0; i < 3; ++i) AddShared(4);
  QuerySet queries = LadderQuery(4);
  FileList files;
  files.Add(lib);
  S_SIMSEARCH_PARAM param = PresenceParam();
  S_SEARCH_CONDLIST conds{};
  conds.nCount = 2;
  conds.Conds[0].nType = 1;  // keys 2 to 3
  conds.Conds[0].nValue1 = 2;
  conds.Conds[0].nValue2 = 3;
  conds.Conds[1].nType = 1;  // keys 1 to 2
  conds.Conds[1].nValue1 = 1;
  conds.Conds[1].nValue2 = 2;
  // The ranges 2 to 3 and 1 to 2 have key 2 in common. Joining the conditions with OR would let
  // all three spectra through.
  EXPECT_EQ(RunSearch(*q, param, files, queries, &conds).hits, (vector<Hit>{{100, 2}}));
}

TEST_F(SimilaritySearchTest, TwoQueriesHalveNothingAndAddAHalf) {
  AddShared(3);  // 3 of 4: first stage 75
  QuerySet queries = LadderQuery(4);
  // This query also shares 3 of its 4 peaks but has stage 1. It adds 0.5 to the total and does not
  // enter the divisor; halving 7500 for two queries would show as 38 instead of 75.
  queries.Add(1, {}, Ladder(100.0, 1.0, 4));
  FileList files;
  files.Add(lib);
  S_SIMSEARCH_PARAM param = PresenceParam();
  // T = 7500 / 1 + 0.5.
  EXPECT_EQ(RunSearch(*q, param, files, queries).hits, (vector<Hit>{{75, 1}}));
}

TEST_F(SimilaritySearchTest, MissingFileIsCreatedEmptyAndTheHostFileComesBack) {
  AddShared(4);
  const std::string missing = dir.file("missing.vtl");
  QuerySet queries = LadderQuery(4);
  FileList files;
  files.Add(missing);
  files.Add(lib);
  S_SIMSEARCH_PARAM param = PresenceParam();
  // Comparing the pointer after the run tells whether the host's own database object was put back;
  // a file opened afresh under the same path would satisfy the path check alone.
  CQuorlix::Database* host = q->m_db.get();

  SearchRun run = RunSearch(*q, param, files, queries);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.hits, (vector<Hit>{{100, 1}}));
  EXPECT_EQ(run.paths, (vector<std::string>{lib}));
  EXPECT_TRUE(quorlix::platform::FileExists(missing.c_str()));
  EXPECT_EQ(q->m_db.get(), host);
  EXPECT_EQ(q->m_path, lib);
  EXPECT_EQ(q->GetMaxSP_ID(), 1);
}

TEST_F(SimilaritySearchTest, HostKeepsItsColumnListsAfterSearchingAnotherLayout) {
  // The other file's MSMSSP has one column more; the host's adds must still work from its own layout.
  const std::string other = dir.file("other.vtl");
  {
    qxtest::LibPtr o = qxtest::OpenLib(other);
    SpectrumDef d;
    d.peaks = Ladder(100.0, 1.0, 4);
    AddSpectrum(*o, d);
    qxtest::ExecSql(*o, "ALTER TABLE MSMSSP ADD COLUMN Extra TEXT");
  }
  const std::vector<std::u16string> names = q->m_spColNames;
  QuerySet queries = LadderQuery(4);
  FileList files;
  files.Add(other);
  S_SIMSEARCH_PARAM param = PresenceParam();
  SearchRun run = RunSearch(*q, param, files, queries);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.hits, (vector<Hit>{{100, 1}}));
  EXPECT_EQ(q->m_spColNames, names);
  // The host file is still empty, so key 1 proves that the add went there. The other file already
  // holds a spectrum with key 1 and would have handed out 2.
  EXPECT_EQ(AddShared(3), 1);
  S_DATA_SP back{};
  back.SP_ID = 1;
  ASSERT_EQ(q->GetDataSP(&back), 0);
  EXPECT_EQ(back.SpecPeakCount, 3);
  // The buffer filled by GetDataSP is the caller's to give back, so it is released once the peak
  // count has been read.
  q->Release(back.Buffer);
}

TEST_F(SimilaritySearchTest, KernelIsLeftForTheLastFileSearched) {
  AddShared(4);
  QuerySet queries = LadderQuery(4);
  S_SIMSEARCH_PARAM param = PresenceParam();
  struct Case {
    float tolerance;
    int firstNonZero;
  } cases[] = {{0.3f, 47}, {0.0f, 50}, {-0.5f, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tolerance);
    FileList files;
    files.Add(lib, 0, c.tolerance);
    // The entry with an empty path comes last to show that it is passed over and leaves the kernel
    // of the file before it in place.
    files.Add("");
    RunSearch(*q, param, files, queries);
    ASSERT_NE(q->m_mzKernel, nullptr);
    // For 0.3 the weights run from 47 to 53, three steps to each side, and slot 46 is already
    // zero. That differs from searchSP, which keeps the small weights further out. A tolerance of
    // zero or below leaves the centre alone.
    for (int k = 0; k < 101; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(q->m_mzKernel[k] != 0.0, k >= c.firstNonZero && k <= 100 - c.firstNonZero);
    }
    EXPECT_EQ(q->m_mzKernel[50], 1.0);
    if (c.firstNonZero == 47) {
      EXPECT_NEAR(q->m_mzKernel[47], 0.368, 0.001);
    }
  }
}

// Arguments are checked before anything changes; a flag of 1 on entry and an empty first query end at once.
TEST_F(SimilaritySearchTest, EarlyExitsLeaveEverythingAsItWas) {
  AddShared(4);
  QuerySet queries = LadderQuery(4);
  QuerySet noPeaks;
  noPeaks.Add(2, {}, {});
  FileList files;
  files.Add(lib);
  S_SIMSEARCH_PARAM param = PresenceParam();
  S_SEARCH_CONDLIST conds{};
  int32_t flag = 0;
  int32_t one = 1;
  S_SIMSEARCH_RESULT result = qxsim::UntouchedHeader();
  q->m_errText = u"kept\n";

  struct Case {
    const char* name;
    int32_t status;
    S_SIMSEARCH_PARAM* param;
    CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&>* libs;
    S_SEARCH_CONDLIST* conds;
    S_MASS_QUERYREC* queries;
    int32_t count;
    S_SIMSEARCH_RESULT* result;
    int32_t* cancel;
  } cases[] = {
      {"null param", -1, nullptr, &files.files, &conds, queries.data(), 1, &result, &flag},
      {"null libs", -1, &param, nullptr, &conds, queries.data(), 1, &result, &flag},
      {"null conds", -1, &param, &files.files, nullptr, queries.data(), 1, &result, &flag},
      {"null queries", -1, &param, &files.files, &conds, nullptr, 1, &result, &flag},
      {"null result", -1, &param, &files.files, &conds, queries.data(), 1, nullptr, &flag},
      {"null cancel", -1, &param, &files.files, &conds, queries.data(), 1, &result, nullptr},
      {"no queries", -1, &param, &files.files, &conds, queries.data(), 0, &result, &flag},
      {"cancel 1", 0, &param, &files.files, &conds, queries.data(), 1, &result, &one},
      {"first query without peaks", 0, &param, &files.files, &conds, noPeaks.data(), 1, &result, &flag},
  };
  // Status 0 also covers a flag of 1 and a first query without peaks, and neither writes the
  // header. A caller therefore cannot take status 0 as proof that hits was set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(q->SimilaritySearch(c.param, c.libs, c.conds, c.queries, c.count, 0, c.result, c.cancel),
              c.status);
    EXPECT_EQ(result.hitCount, 777);
    EXPECT_EQ(result.hits, qxsim::UntouchedHeader().hits);
    EXPECT_EQ(q->BufferCount(), 0u);
    EXPECT_EQ(q->m_mzKernel, nullptr);
    EXPECT_EQ(q->m_errText, u"kept\n");
  }
}

TEST_F(SimilaritySearchTest, CancelTwoOnEntryGivesAnEmptyResult) {
  AddShared(4);
  QuerySet queries = LadderQuery(4);
  FileList files;
  files.Add(lib);
  S_SIMSEARCH_PARAM param = PresenceParam();
  // Unlike a flag of 1, a flag of 2 lets the search finish in order: the header is written, with
  // no hits and a buffer that still has to be released.
  SearchRun run = RunSearch(*q, param, files, queries, nullptr, 2);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.result.hitCount, 0);
  EXPECT_NE(run.result.hits, nullptr);
}

// Whenever the flag arrives, the search ranks a prefix of the candidates and gives every other block back.
TEST_F(SimilaritySearchTest, CancelFromAnotherThreadRanksWhatWasScored) {
  AddShared(4);
  // Each round doubles the file: 1 * 2^11 = 2048, with keys 1 to 2048 and no gaps, which the loop
  // over the hits relies on.
  DuplicateSpectra(*q, 11);  // 2048 identical spectra
  const std::string second = dir.file("second.vtl");
  QuerySet queries = LadderQuery(4);
  FileList files;
  // This file does not exist yet, so it is created empty and contributes no candidates; all hits
  // come from lib.
  files.Add(second);
  files.Add(lib);
  // The limit lies above 2048, so a shorter list can come from the cancellation alone.
  S_SIMSEARCH_PARAM param = PresenceParam(5000);
  S_SEARCH_CONDLIST none{};
  S_SIMSEARCH_RESULT result = qxsim::UntouchedHeader();
  int32_t cancel = 0;
  // Holds the other thread back until the search is about to start, so that its delay is not used
  // up while the thread is being set up.
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    while (!started.load()) std::this_thread::yield();
    // Usually in the middle of the second file; the checks below hold wherever the flag arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Written atomically because the flag is a plain int32_t that this thread changes while the
    // search may be reading it.
    __atomic_store_n(&cancel, 2, __ATOMIC_RELAXED);
  });
  started.store(true);
  const int32_t status =
      q->SimilaritySearch(&param, &files.files, &none, queries.data(), queries.count(), 0, &result, &cancel);
  canceller.join();

  EXPECT_EQ(status, 0);
  ASSERT_NE(result.hits, qxsim::UntouchedHeader().hits);
  ASSERT_LE(result.hitCount, 2048);
  // Equal totals keep key order, so a prefix of the candidates shows as keys 1, 2, 3 and so on
  // without a gap. The loop also holds when the flag came before the first score.
  for (uint32_t i = 0; i < result.hitCount; ++i) {
    EXPECT_EQ(result.hits[i].SP_ID, i + 1);
    EXPECT_EQ(result.hits[i].score, 100);
  }
  EXPECT_EQ(q->BufferCount(), 1u);
  EXPECT_EQ(q->m_path, lib);
  EXPECT_EQ(q->GetMaxSP_ID(), 2048);
}

// Memory does not follow the size of the file: no block of a candidate outlives its scoring.
TEST_F(SimilaritySearchTest, CandidateBuffersGoBackWhileTheFileIsSearched) {
  AddShared(4);
  // 1 * 2^6 = 64 spectra, which stays under the limit of 100, so every candidate turns up as a
  // hit.
  DuplicateSpectra(*q, 6);
  QuerySet queries = LadderQuery(4);
  FileList files;
  files.Add(lib);
  S_SIMSEARCH_PARAM param = PresenceParam(100);
  SearchRun run = RunSearch(*q, param, files, queries);  // checks that only the hit buffer is left
  EXPECT_EQ(run.hits.size(), 64u);
}

TEST(SimilaritySearchKeyed, OpenLibraryIsSearchedAsItIsAndAKeyedFileFails) {
  qxtest::TempDir dir;
  const std::string keyed = dir.file("keyed.vtl");
  const std::string plain = dir.file("plain.vtl");
  qxsim::QuerySet queries;
  queries.Add(2, {}, Ladder(100.0, 1.0, 4));
  S_SIMSEARCH_PARAM param = PresenceParam();
  {
    // The keyed library open in the host: a switch with the empty key could not read it.
    qxtest::LibPtr q = qxtest::OpenLib(keyed, "k3y");
    SpectrumDef d;
    d.peaks = Ladder(100.0, 1.0, 4);
    AddSpectrum(*q, d);
    FileList files;
    files.Add(keyed);
    SearchRun run = RunSearch(*q, param, files, queries);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.hits, (vector<Hit>{{100, 1}}));
  }
  qxtest::LibPtr q = qxtest::OpenLib(plain);
  SpectrumDef d;
  d.peaks = Ladder(100.0, 1.0, 4);
  AddSpectrum(*q, d);
  CQuorlix::Database* host = q->m_db.get();
  FileList files;
  // The readable file comes first, so a candidate has been ranked when the second file fails. The
  // header must still be untouched, and the host must have its own file back and be able to read
  // it.
  files.Add(plain);
  files.Add(keyed);
  SearchRun run = RunSearch(*q, param, files, queries);
  EXPECT_EQ(run.status, -3);
  EXPECT_EQ(run.result.hitCount, 777);
  EXPECT_EQ(q->m_errText, u"26:file is not a database\n");
  EXPECT_EQ(q->m_db.get(), host);
  EXPECT_EQ(q->m_path, plain);
  EXPECT_TRUE(q->IsOpenDB());
  EXPECT_EQ(q->GetMaxSP_ID(), 1);
}

// ---- what the search builds from its arguments

TEST(SimilaritySearchInputs, QueryRecordListsPrecursorsHighestStageFirst) {
  S_MASS_QUERYREC query{};
  query.msStage = 3;
  query.precursorMz[0] = 4000000;
  query.precursorMz[1] = 1500000;
  // The values are in units of 1 / 10000, so slots 0, 1 and 3 are 400, 150 and 80. Filled from the
  // back with the zero left out, the list reads 80, 150, 400.
  query.precursorMz[3] = 800000;  // a gap does not stop the list
  query.colEnergy = 35.0;
  S_SIMSEARCH_PARAM param = PresenceParam();
  param.offsetMass0 = 1.5f;
  param.offsetMass1 = 2.5f;
  S_DATA_SP rec = quorlix::search::MakeQueryRecord(query, 2, 7, param, 0);
  EXPECT_EQ(rec.SP_ID, 2u);
  EXPECT_EQ(rec.SpecPeakCount, 7);
  EXPECT_EQ(rec.MSStage, 3);
  EXPECT_EQ(rec.SpAdductMass, 1.5);
  EXPECT_EQ(rec.QueryColEnergy, 35.0);
  EXPECT_EQ(rec.PrecursorMZList[0], 80.0);
  EXPECT_EQ(rec.PrecursorMZList[1], 150.0);
  EXPECT_EQ(rec.PrecursorMZList[2], 400.0);
  EXPECT_EQ(rec.PrecursorMZList[3], 0.0);
  EXPECT_EQ(rec.PrecursorSP_IDList[0], 0u);
  // The last argument picks the offset: 0 takes offsetMass0, 1 takes offsetMass1.
  EXPECT_EQ(quorlix::search::MakeQueryRecord(query, 0, 0, param, 1).SpAdductMass, 2.5);

  // The stage is 0 here and the precursor is still listed, so the list follows the values that are
  // set and not the stage.
  S_MASS_QUERYREC single{};
  single.precursorMz[0] = 4000000;
  EXPECT_EQ(quorlix::search::MakeQueryRecord(single, 0, 0, param, 0).PrecursorMZList[0], 400.0);
}

TEST(SimilaritySearchInputs, QueryPeaksDropTheWindowButNotFromTheBasePeak) {
  S_MASS_QUERYPEAK stored[] = {{3980000, 100, 7}, {3995000, 2000, 7}, {4020000, 500, 7}, {1000000, 1000, 7}};
  S_MASS_QUERYREC query{};
  query.precursorMz[0] = 3000000;
  query.precursorMz[1] = 4000000;  // the window sits on the last precursor of the run
  query.peakCount = 4;
  query.peaks = stored;
  S_SIMSEARCH_PARAM param = PresenceParam();
  param.usePrecursorWindow = 1;
  param.windowLow = -2;
  param.windowHigh = 2;

  vector<S_SP_PEAK> peaks = quorlix::search::MakeQueryPeaks(&query, param);
  ASSERT_EQ(peaks.size(), 3u);  // 399.5 lies strictly inside 398..402; 398.0 and 402.0 stay
  EXPECT_EQ(peaks[0].Mz, 398.0);
  EXPECT_EQ(peaks[1].Mz, 402.0);
  EXPECT_EQ(peaks[2].Mz, 100.0);  // stored order
  // The divisor 2000 belongs to the peak at 399.5 that the window removed. Taking the largest of
  // the remaining peaks, 1000, would double all relative sizes.
  EXPECT_EQ(peaks[0].RelIntensity, 100.0 / 2000.0);
  EXPECT_EQ(peaks[2].RelIntensity, 0.5);
  // The third stored field, 7 in every peak, is not carried over.
  EXPECT_EQ(peaks[2].Value4, 0u);

  query.precursorMz[0] = 0;
  // The window moves to 98 to 102 and now removes the peak at 100.0, although the second precursor
  // is still 400.0. A zero in the first slot ends the run before it starts.
  query.basePrecursorMz = 1000000;  // no first precursor: the base value centres the window
  peaks = quorlix::search::MakeQueryPeaks(&query, param);
  EXPECT_EQ(peaks.size(), 3u);
  EXPECT_EQ(peaks[2].Mz, 402.0);

  param.usePrecursorWindow = 0;
  EXPECT_EQ(quorlix::search::MakeQueryPeaks(&query, param).size(), 4u);
  EXPECT_TRUE(quorlix::search::MakeQueryPeaks(nullptr, param).empty());

  S_MASS_QUERYPEAK silent[] = {{1000000, 0, 0}};
  query.peaks = silent;
  query.peakCount = 1;
  // Without any intensity the relative size is 0, not 0 / 0.
  EXPECT_EQ(quorlix::search::MakeQueryPeaks(&query, param)[0].RelIntensity, 0.0);
}

TEST(SimilaritySearchInputs, ScoringBlockFromTheParameters) {
  S_MASS_QUERYREC ms2{};
  ms2.msStage = 2;
  S_MASS_QUERYREC ms1{};
  ms1.msStage = 1;
  S_SIMSEARCH_PARAM p = PresenceParam();
  p.useThreshold = 1;
  p.thresholdKind = 1;
  p.threshold = 5;
  // From here on the parameters get values other than 1 on purpose: each must reach the block as
  // exactly 1.
  p.subtractOffset = 7;
  p.neutralLoss = 2;
  p.addPercent = 3;
  p.checkPrecursor = 4;
  p.checkColEnergy = 5;
  p.noPrecursorPass = 9;
  p.noPrecursorPassNext = 9;

  S_SIMSEARCH_COND b = quorlix::search::MakeScoringBlock(p, ms2, 1);
  EXPECT_EQ(b.path[0], '\0');
  EXPECT_EQ(b.thresholdMode, 1);
  // 500.0 with the integer 5 written over its low four bytes.
  uint64_t bits;
  std::memcpy(&bits, &b.relThreshold, 8);
  uint64_t expected;
  const double scaled = 500.0;
  std::memcpy(&expected, &scaled, 8);
  // 500.0 has zeros in its lower 32 bits, so the 5 adds five units in the last place, about
  // 2.8e-13. The comparison is made on the bits because a rounded comparison would not see this.
  EXPECT_EQ(bits, (expected & 0xFFFFFFFF00000000ull) | 5u);
  EXPECT_EQ(b.absThreshold, 5);
  EXPECT_EQ(b.intensityMode, 1);
  EXPECT_EQ(b.subtractOffset, 1);
  EXPECT_EQ(b.neutralLoss, 1);
  EXPECT_EQ(b.addPercent, 1);
  EXPECT_EQ(b.checkPrecursor, 1);
  EXPECT_EQ(b.checkColEnergy, 1);
  EXPECT_EQ(b.multiStage, 0);
  EXPECT_EQ(b.reserved300, 10);
  EXPECT_EQ(b.noPrecursorPass, 1);
  EXPECT_EQ(b.noPrecursorPassNext, 1);
  EXPECT_EQ(b.compareStage, 1);

  // The parameters are unchanged; with a stage 1 query the precursor check, the energy check and
  // both passes go to 0 even though their switches are still set.
  b = quorlix::search::MakeScoringBlock(p, ms1, 3);
  EXPECT_EQ(b.checkPrecursor, 0);
  EXPECT_EQ(b.checkColEnergy, 0);
  EXPECT_EQ(b.multiStage, 1);
  EXPECT_EQ(b.noPrecursorPass, 0);
  EXPECT_EQ(b.noPrecursorPassNext, 0);

  struct Kind {
    uint16_t use, kind, mode;
  } kinds[] = {{0, 1, 0}, {1, 0, 2}, {1, 1, 1}, {1, 2, 0}, {2, 1, 0}};
  // Mode 1 stands for relative and 2 for absolute, the same numbers that the entries of searchSP
  // take. It needs a switch of exactly 1 together with kind 0 or 1; the other rows end in 0. The
  // trace shows both values as one number, so 12 means switch 1, kind 2.
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.use * 10 + k.kind);
    p.useThreshold = k.use;
    p.thresholdKind = k.kind;
    EXPECT_EQ(quorlix::search::MakeScoringBlock(p, ms2, 1).thresholdMode, k.mode);
  }

  S_MASS_VTLFILE file{};
  file.minScore = -1;
  file.tolerance = 0.3f;  // a little above 0.3 in single precision
  // 0.3f widened to double is about 0.300000012, so a plain cast would fail the next check: the
  // tolerance has to be rounded on the way. The negative limit goes through as its unsigned
  // wrap-around.
  quorlix::search::SetFileScoring(b, file);
  EXPECT_EQ(b.tolerance, 0.3);
  EXPECT_EQ(b.minScore, UINT32_MAX);
}

// ---- the exported search

class ExportedSimilaritySearchTest : public SimilaritySearchTest {
 protected:
  // The exported call takes no length for this array. The zeroed entries after the first have
  // empty paths and are passed over.
  S_MASS_VTLFILE libs[5] = {};
  S_SIMSEARCH_PARAM param = PresenceParam();
  S_SEARCH_CONDLIST conds{};
  S_SIMSEARCH_RESULT result = qxsim::UntouchedHeader();
  // Masses are in units of 1 / 10000, so these are the ladder peaks 100 to 103. spec.peaks points
  // into this vector, which must not grow once SetUp has run.
  vector<S_MASS_SPECPEAK> peaks = {{1000000, 1000}, {1010000, 1000}, {1020000, 1000}, {1030000, 1000}};
  S_MASS_QUERYSPEC spec{};

  void SetUp() override {
    // Key 1 matches 4 of 4 and key 2 matches 2 of 4, giving the scores 100 and 50.
    AddShared(4);
    AddShared(2);
    std::snprintf(libs[0].path, sizeof libs[0].path, "%s", lib.c_str());
    libs[0].tolerance = 0.01f;
    spec.msStage = 2;
    spec.peakCount = 4;
    spec.peaks = peaks.data();
  }
};

TEST_F(ExportedSimilaritySearchTest, SearchesTheOneEntryWithAPath) {
  ASSERT_EQ(Quorlix_SimilaritySearch(q.get(), &param, libs, &conds, &spec, 1, 0, &result), 0);
  ASSERT_EQ(result.hitCount, 2);
  EXPECT_EQ(result.hits[0].SP_ID, 1u);
  EXPECT_EQ(result.hits[0].score, 100);
  EXPECT_EQ(result.hits[1].score, 50);
  EXPECT_STREQ(result.hits[0].path, lib.c_str());
  // The hit buffer is the one block left; whatever the call needed to convert the spectra has been
  // given back.
  EXPECT_EQ(q->BufferCount(), 1u);
}

TEST_F(ExportedSimilaritySearchTest, BadArgumentsLeaveTheHeader) {
  S_MASS_QUERYSPEC noPeakArray = spec;
  noPeakArray.peaks = nullptr;
  S_MASS_QUERYSPEC emptyPeaks = spec;
  emptyPeaks.peakCount = 0;
  S_MASS_QUERYSPEC negativePeaks = spec;
  negativePeaks.peakCount = -1;
  // The first spectrum is valid, so the call has to look at the whole array before it starts to
  // search.
  S_MASS_QUERYSPEC second[2] = {spec, noPeakArray};

  struct Case {
    const char* name;
    int32_t status;
    CExportQuorlix* p;
    S_SIMSEARCH_PARAM* param;
    S_MASS_VTLFILE* libs;
    S_MASS_QUERYSPEC* specs;
    int32_t n;
  } cases[] = {
      {"null object", -1, nullptr, &param, libs, &spec, 1},
      {"null libs", -1, q.get(), &param, nullptr, &spec, 1},
      {"null specs", -1, q.get(), &param, libs, nullptr, 1},
      {"null param", -1, q.get(), nullptr, libs, &spec, 1},
      {"no spectra", -1, q.get(), &param, libs, &spec, 0},
      {"negative count", -4, q.get(), &param, libs, &spec, -1},
      {"count beyond the int32 byte size", -4, q.get(), &param, libs, &spec, INT32_MAX / 304 + 1},
      {"null peaks", -4, q.get(), &param, libs, &noPeakArray, 1},
      {"null peaks of a later spectrum", -4, q.get(), &param, libs, second, 2},
      {"negative peak count", -4, q.get(), &param, libs, &negativePeaks, 1},
      {"first spectrum without peaks", 0, q.get(), &param, libs, &emptyPeaks, 1},
  };
  // A count of 0 gives -1 but a negative one gives -4. For the large count, INT32_MAX / 304 + 1 is
  // 7064091, and 7064091 * 304 = 2147483664 is 17 above INT32_MAX. It has to be turned down before
  // the array is walked, because there is just one spectrum behind the pointer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quorlix_SimilaritySearch(c.p, c.param, c.libs, &conds, c.specs, c.n, 0, &result), c.status);
    EXPECT_EQ(result.hitCount, 777);
    EXPECT_EQ(q->BufferCount(), 0u);
  }
}

TEST(FreeQuerySpectrumTest, FreesEveryNamedBlockAndZeroesTheRecord) {
  S_MASS_QUERYREC rec;
  // A nonzero filling makes a field that was not cleared show up in the comparison with zero. It
  // also makes garbage of the pointers, so each one that the call may free is set below.
  std::memset(static_cast<void*>(&rec), 0x5a, sizeof rec);
  rec.peaks = static_cast<S_MASS_QUERYPEAK*>(CoTaskMemAlloc(24));
  for (void*& b : rec.extraBlocks1) b = CoTaskMemAlloc(8);
  // Null blocks are mixed with real ones, since a record need not use all its slots.
  for (void*& b : rec.extraBlocks2) b = nullptr;
  rec.extraBlocks2[2] = CoTaskMemAlloc(8);
  S_MASS_QUERYITEM items[3] = {};
  items[0].block24 = CoTaskMemAlloc(8);
  items[1].block32 = CoTaskMemAlloc(8);
  void* beyond = CoTaskMemAlloc(8);
  items[2].block24 = beyond;  // beyond itemCount: not this record's to free
  // The array itself is on the stack: the call may free the blocks that the items name and clear
  // those pointers, but must not free the array.
  rec.items = items;
  rec.itemCount = 2;

  FreeQuerySpectrum(&rec);  // the sanitizer build reports any block left
  const S_MASS_QUERYREC zero{};
  EXPECT_EQ(std::memcmp(&rec, &zero, sizeof rec), 0);
  EXPECT_EQ(items[0].block24, nullptr);
  EXPECT_EQ(items[1].block32, nullptr);
  EXPECT_EQ(items[2].block24, beyond);
  // A second call on the cleared record and a call with null must both do nothing, so a caller can
  // clean up twice.
  FreeQuerySpectrum(&rec);
  FreeQuerySpectrum(nullptr);
  EXPECT_EQ(std::memcmp(&rec, &zero, sizeof rec), 0);
  CoTaskMemFree(beyond);
}

}  // namespace

namespace {

// The ranking keeps only the best candidates as they come, yet must give what ranking every candidate at the
// end gives: by total, equal totals in the order offered, at most one per non-empty CAS number, at most
// maxHits.
TEST(HitRanking, KeepingOnlyTheBestGivesWhatRankingAllGives) {
  // The fixed seed gives the same trials in each run, so a trial number from a failure can be
  // followed up.
  std::mt19937 rng(99);
  qxtest::LibPtr q = qxtest::NewLib();
  const std::vector<const char*> paths = {"a.vtl", "b.vtl"};
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    // Limits run from 0 to 11 against 0 to 59 candidates, which takes in a limit of 0, no
    // candidates at all and many more candidates than places.
    const uint16_t maxHits = static_cast<uint16_t>(rng() % 12);
    const bool dedupe = rng() % 2 == 0;
    std::vector<quorlix::search::RankedCandidate> all;
    quorlix::search::HitCollector collector(maxHits, dedupe);
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      quorlix::search::RankedCandidate c{};
      c.total = 100.0 * static_cast<double>(1 + rng() % 8);  // many ties
      c.score = static_cast<int32_t>(c.total / 100);
      c.spId = static_cast<uint32_t>(i + 1);
      // Used by Write as an index into paths, so it must stay at 0 or 1.
      c.entry = static_cast<int32_t>(rng() % 2);
      // 0 leaves the number empty, which exempts the candidate from de-duplication; the other five
      // values repeat often enough to collide.
      const int cas = static_cast<int>(rng() % 6);
      if (cas > 0) std::snprintf(c.cas, sizeof c.cas, "%d-00-%d", cas, cas);
      if (cas == 5) std::memset(c.cas, '7', sizeof c.cas);  // a full field without its NUL
      all.push_back(c);
      collector.Offer(c);
    }
    // The sort has to be stable, because equal totals must keep the order in which they were
    // offered.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.total > b.total; });
    std::vector<uint32_t> expected;
    std::set<std::string> taken;
    for (const auto& c : all) {
      if (expected.size() >= maxHits) break;
      // The length is bounded by the field, as the number made of sevens has no NUL to stop at.
      const std::string cas(c.cas, strnlen(c.cas, sizeof c.cas));
      // The order of the tests matters: a number is entered in taken only when de-duplication is
      // on and it is not empty. A failed insert means that a better candidate with the same number
      // is already listed.
      if (dedupe && !cas.empty() && !taken.insert(cas).second) continue;
      expected.push_back(c.spId);
    }
    S_SIMSEARCH_RESULT result{};
    collector.Write(*q, paths, &result);
    std::vector<uint32_t> got;
    for (int i = 0; i < result.hitCount; ++i) got.push_back(result.hits[i].SP_ID);
    EXPECT_EQ(got, expected);
    // Released in each trial, including those without hits, as one library object serves all 300.
    q->Release(result.hits);
  }
}

}  // namespace

namespace {

// The searches read a file of the library's own layout through a statement of the columns that scoring needs,
// and any other file spectrum by spectrum with GetDataSP. Over one generated library, as it is and with a
// column appended (which takes the whole reads), every search gives the same hits: scores, keys and order.
TEST(SimilaritySearchReads, OnlyTheScoringColumnsGiveWhatWholeReadsGive) {
  qxtest::TempDir dir;
  const std::string own = dir.file("own.vtl"), other = dir.file("other.vtl");
  std::mt19937 rng(2024);
  std::vector<SpectrumDef> defs;
  {
    qxtest::LibPtr q = qxtest::OpenLib(own);
    for (int i = 0; i < 240; ++i) {
      SpectrumDef d;
      // 3 to 32 peaks between 60.0 and 459.9, in no particular order and possibly at equal masses.
      const int n = 3 + static_cast<int>(rng() % 30);
      for (int k = 0; k < n; ++k)
        d.peaks.push_back(
            {60.0 + static_cast<double>(rng() % 4000) * 0.1, static_cast<int32_t>(1 + rng() % 9000)});
      d.stage = static_cast<uint16_t>(1 + rng() % 3);
      const double precursor = 200.0 + static_cast<double>(rng() % 300) * 0.5;
      // Later spectra name earlier ones as their precursors, for the multi-stage scores.
      d.precursors.push_back(
          {precursor, i > 10 && rng() % 3 == 0 ? static_cast<uint32_t>(1 + rng() % i) : 0u});
      d.cas = rng() % 4 == 0 ? "" : std::to_string(50 + rng() % 20) + "-00-" + std::to_string(rng() % 10);
      d.colEnergy = rng() % 2 ? "35.0" : "20.0";
      // The expected keys 1 to 240 are what makes the precursor keys valid: a spectrum with key i
      // + 1 names one from 1 to i, so the reference points to an earlier record.
      ASSERT_EQ(AddSpectrum(*q, d), i + 1);
      defs.push_back(d);
    }
  }
  // Copied after the block above has closed the library, so both files hold the same spectra and a
  // difference in the hits can come from the way of reading alone.
  std::filesystem::copy_file(own, other);
  {
    qxtest::LibPtr q = qxtest::OpenLib(other);
    qxtest::ExecSql(*q, "ALTER TABLE MSMSSP ADD COLUMN Extra TEXT");
  }
  // The parameter block is taken by value and the library opened anew for each search, so the
  // second run sees nothing of the first.
  auto Search = [](const std::string& path, S_SIMSEARCH_PARAM param, QuerySet& queries,
                   S_SEARCH_CONDLIST* conds) {
    qxtest::LibPtr q = qxtest::OpenLib(path);
    FileList files;
    files.Add(path, 0, 0.3f);
    SearchRun run = RunSearch(*q, param, files, queries, conds);
    EXPECT_EQ(run.status, 0);
    return run.hits;
  };
  int compared = 0, hits = 0;
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE(trial);
    const SpectrumDef& target = defs[rng() % defs.size()];
    QuerySet queries;
    std::vector<qxsim::Peak> noisy;
    // A shift of 0.05 stays within the tolerance of 0.3, so the target still matches, but with
    // imperfect weights. Halving and adding 1 changes the sizes without letting one reach 0.
    for (const qxsim::Peak& p : target.peaks) noisy.push_back({p.mz + 0.05, p.intensity / 2 + 1});
    queries.Add(target.stage, {target.precursors[0].first}, noisy, trial % 2 ? 35.0 : 20.0);
    // In every third trial two more queries of stages 2 and 3 follow, which brings in the
    // multi-stage scores.
    if (trial % 3 == 0) queries.Add(2, {target.precursors[0].first}, defs[rng() % defs.size()].peaks);
    if (trial % 3 == 0) queries.Add(3, {target.precursors[0].first, 150.0}, defs[rng() % defs.size()].peaks);
    S_SIMSEARCH_PARAM param = PresenceParam(30);
    // The different divisors mix the settings over the 24 trials. Trial 3, for example, has
    // intensity mode 3, neutral losses, the energy check, the condition and three queries, without
    // reverse search or de-duplication.
    param.intensityMode = static_cast<uint16_t>(trial % 6);
    param.reverseSearch = static_cast<uint16_t>(trial % 4 == 1);
    param.checkPrecursor = static_cast<uint16_t>(trial % 5 == 2);
    param.checkColEnergy = static_cast<uint16_t>(trial % 7 == 3);
    param.neutralLoss = static_cast<uint16_t>(trial % 2);
    param.dedupeByCas = static_cast<uint16_t>(trial % 3 == 1);
    S_SEARCH_CONDLIST conds{};
    if (trial % 4 == 3) {
      conds.nCount = 1;
      conds.Conds[0].nType = 13;
      // A range 20 to each side of the target's own precursor, so the target stays among the
      // candidates.
      conds.Conds[0].dValue1 = target.precursors[0].first - 20.0;
      conds.Conds[0].dValue2 = target.precursors[0].first + 20.0;
    }
    const vector<Hit> a = Search(own, param, queries, &conds);
    // The comparison covers score, key and position, so a different order of equal totals fails as
    // well.
    EXPECT_EQ(a, Search(other, param, queries, &conds));
    ++compared;
    hits += static_cast<int>(a.size());

    // The same target goes through searchSP, which takes a single query record and has its
    // settings in the entry instead of separate arguments.
    S_SEARCHSP_PARAM sp{};
    sp.maxHits = 20;
    sp.dedupeByCas = param.dedupeByCas;
    S_SIMSEARCH_COND& entry = sp.entries[0];
    entry.tolerance = 0.3;
    entry.intensityMode = param.intensityMode;
    entry.checkPrecursor = static_cast<uint8_t>(param.checkPrecursor);
    std::vector<S_SP_PEAK> peaks;
    // 9000 is the largest intensity the generator can give, not the largest in this query. After
    // the halving the relative sizes reach at most 4501 / 9000, just over 0.5.
    for (const qxsim::Peak& p : noisy) peaks.push_back({p.mz, p.intensity, 0, p.intensity / 9000.0, 0, 0});
    S_DATA_SP query{};
    query.MSStage = target.stage;
    query.PrecursorMZList[0] = target.precursors[0].first;
    query.SpecPeakCount = static_cast<int32_t>(peaks.size());
    query.SpecPeakList = peaks.data();
    std::vector<vector<Hit>> byFile;
    for (const std::string& path : {own, other}) {
      qxtest::LibPtr q = qxtest::OpenLib(path);
      // Entry and open library name the same file in each round; everything else in the entry
      // stays equal for both.
      std::snprintf(entry.path, sizeof entry.path, "%s", path.c_str());
      S_SIMSEARCH_RESULT result{};
      EXPECT_EQ(q->searchSP(&query, &sp, &result), 0);
      vector<Hit> h;
      for (int i = 0; i < result.hitCount; ++i) h.push_back({result.hits[i].score, result.hits[i].SP_ID});
      byFile.push_back(h);
    }
    EXPECT_EQ(byFile[0], byFile[1]);
    hits += static_cast<int>(byFile[0].size());
  }
  // Two empty lists are equal too, so the test asks for more than one hit per trial on average.
  EXPECT_GT(hits, compared) << "the searches found too little to compare";
}

}  // namespace
