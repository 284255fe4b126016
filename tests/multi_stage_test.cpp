/*
 * Checks how the score of a multi-stage candidate grows by the scores of its precursor spectra.
 * The fixture stores spectra with evenly spaced peaks, Prepare turns the queries into the input of
 * the scoring, and Candidate makes a record by hand, so that LoadPrecursorChain and
 * ScorePrecursorStages can be called without a whole search. One test also runs the search end to
 * end to see the same numbers as final hits. Prepare must run before Score because it puts the m/z
 * kernel into the library object; the tests that just load a chain do without it.
 */
#include <cstring>

#include "library_search/scoring.h"
#include "library_search/similarity_search.h"
#include "similarity_fixtures.h"
#include "test_support.h"

namespace {

using qxsim::AddSpectrum;
using qxsim::FileList;
using qxsim::Hit;
using qxsim::Ladder;
using qxsim::PresenceParam;
using qxsim::QuerySet;
using qxsim::SpectrumDef;
using std::vector;

// What SimilaritySearch hands the multi-stage score for one library file.
struct Stages {
  // Runs parallel to recs: index i in both belongs to query i.
  vector<vector<S_SP_PEAK>> peaks;
  vector<S_DATA_SP> recs;
  S_SIMSEARCH_COND block;
};

// The kernel goes into the library object while the block stays in the result, and both must come
// from the same tolerance. Preparing again replaces the kernel for earlier results too.
Stages Prepare(CQuorlix& q, QuerySet& queries, const S_SIMSEARCH_PARAM& param, float tolerance) {
  q.m_mzKernel.reset(new double[quorlix::kMzKernelSize]);
  quorlix::BuildMzKernel(tolerance, q.m_mzKernel.get());
  Stages st;
  for (int32_t i = 0; i < queries.count(); ++i) {
    st.peaks.push_back(quorlix::search::MakeQueryPeaks(&queries.data()[i], param));
    quorlix::SortPeaksByMass(st.peaks.back());
    // The record takes its peak count from the prepared list, so the peaks have to be made first.
    st.recs.push_back(
        quorlix::search::MakeQueryRecord(queries.data()[i], i, st.peaks.back().size(), param, 0));
  }
  st.block = quorlix::search::MakeScoringBlock(param, queries.data()[0], queries.count());
  S_MASS_VTLFILE file{};
  file.tolerance = tolerance;
  quorlix::search::SetFileScoring(st.block, file);
  return st;
}

// A candidate record as the search holds it after ReversePrecursorPairs.
S_DATA_SP Candidate(uint16_t stage, double precursor, vector<uint32_t> keys) {
  // Zeroing matters because the first zero key ends the precursor chain. Keys are given nearest
  // precursor first, so {2, 1} means the MS2 spectrum and then the MS1 spectrum.
  S_DATA_SP c;
  std::memset(static_cast<void*>(&c), 0, sizeof c);
  c.MSStage = stage;
  c.PrecursorMZList[0] = precursor;
  for (size_t i = 0; i < keys.size(); ++i) c.PrecursorSP_IDList[i] = keys[i];
  return c;
}

class MultiStageTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the library object goes before the directory that
  // holds its file.
  qxtest::TempDir dir;
  std::string lib = dir.file("lib.vtl");
  qxtest::LibPtr q = qxtest::OpenLib(lib);

  // The chain starts with one empty entry standing for the candidate itself, which is why each
  // expected list begins with key 0.
  vector<uint32_t> ChainKeys(const S_DATA_SP& candidate, int32_t cancel = 0) {
    vector<CQuorlix::ScoredSpectrum> chain(1);
    q->LoadPrecursorChain(candidate, chain, &cancel);
    EXPECT_EQ(q->BufferCount(), 0u) << "the precursor spectra keep no block";
    vector<uint32_t> keys;
    for (const auto& s : chain) keys.push_back(s.rec.SP_ID);
    return keys;
  }

  // Scoring may change the block while it works, but must hand it back byte for byte, as the same
  // block serves the next candidate.
  double Score(Stages& st, const S_DATA_SP& c, double s, const char* colEnergy = "0.0", int32_t cancel = 0) {
    const S_SIMSEARCH_COND before = st.block;
    const double result = q->ScorePrecursorStages(c, s, st.recs, st.peaks, st.block, colEnergy, false, false,
                                                  0.0, 0.0, &cancel);
    EXPECT_EQ(std::memcmp(&before, &st.block, sizeof before), 0) << "the block is restored";
    EXPECT_EQ(q->BufferCount(), 0u);
    return result;
  }

  // The three-query example: an MS1 spectrum (key 1), an MS2 spectrum of its precursor 300.0 (key 2) sharing
  // 4 of the MS2 query's 5 peaks, and an MS3 spectrum through both (key 3) sharing 9 of the MS3 query's 10
  // peaks.
  void AddMs3Family() {
    // Keys are given out in the order of the adds, and the later spectra cite them, so this order
    // must stay MS1, MS2, MS3.
    SpectrumDef ms1;
    ms1.stage = 1;
    ms1.peaks = Ladder(50.0, 1.0, 5);
    AddSpectrum(*q, ms1);
    SpectrumDef ms2;
    ms2.precursors = {{300.0, 1}};
    ms2.peaks = Ladder(200.0, 1.0, 4);
    ms2.colEnergy = "0.0";  // what the MS2 query's energy formats to
    AddSpectrum(*q, ms2);
    SpectrumDef ms3;
    ms3.stage = 3;
    // Stored pairs run from the earliest precursor to the nearest one, the reverse of the order
    // Candidate uses.
    ms3.precursors = {{300.0, 1}, {150.0, 2}};
    ms3.peaks = Ladder(100.0, 1.0, 9);
    AddSpectrum(*q, ms3);
  }
  QuerySet Ms3Queries() {
    QuerySet queries;
    // The searched query comes first, since the scoring block is built from query 0; its precursor
    // stages follow downwards.
    queries.Add(3, {300.0, 150.0}, Ladder(100.0, 1.0, 10));
    queries.Add(2, {300.0}, Ladder(200.0, 1.0, 5));
    queries.Add(1, {}, Ladder(50.0, 1.0, 5));
    return queries;
  }
};

TEST_F(MultiStageTest, ChainFollowsThePrecursorKeysUpToTheFirstZero) {
  // The spectrum with key n gets n peaks, so a peak count tells which spectrum was loaded: key 5
  // has 5 peaks, at 100.0 to 104.0.
  for (int i = 0; i < 12; ++i) {
    SpectrumDef d;
    d.peaks = Ladder(100.0, 1.0, i + 1);
    AddSpectrum(*q, d);
  }
  EXPECT_EQ(ChainKeys(Candidate(3, 150.0, {12, 7})), (vector<uint32_t>{0, 12, 7}));
  EXPECT_EQ(ChainKeys(Candidate(3, 150.0, {12, 0, 9})), (vector<uint32_t>{0, 12}));
  EXPECT_EQ(ChainKeys(Candidate(3, 150.0, {12, 40, 7})), (vector<uint32_t>{0, 12, 7}));  // 40 does not exist
  // A cancel value of 2 stops the loading before the first precursor.
  EXPECT_EQ(ChainKeys(Candidate(3, 150.0, {12, 7}), 2), (vector<uint32_t>{0}));

  vector<CQuorlix::ScoredSpectrum> chain(1);
  int32_t cancel = 0;
  q->LoadPrecursorChain(Candidate(3, 150.0, {5}), chain, &cancel);
  ASSERT_EQ(chain.size(), 2u);
  ASSERT_EQ(chain[1].peaks.size(), 5u);
  EXPECT_EQ(chain[1].rec.SpecPeakCount, 5);
  EXPECT_EQ(chain[1].peaks[4].Mz, 104.0);
}

// The m/z of the second pair decides whether anything is reversed. In the gap case the three set
// pairs are written in reverse into the first three places, and the fourth place keeps its old
// 300.0, so that pair appears twice.
TEST_F(MultiStageTest, ChainSpectraGetEverySetPairReversed) {
  using Pairs = vector<std::pair<double, uint32_t>>;
  struct Case {
    const char* name;
    Pairs stored;
    Pairs loaded;  // the first four pairs after loading
  } cases[] = {
      {"two pairs", {{100.0, 7}, {200.0, 9}}, {{200.0, 9}, {100.0, 7}, {0.0, 0}, {0.0, 0}}},
      {"a gap",
       {{100.0, 7}, {200.0, 9}, {0.0, 0}, {300.0, 11}},
       {{300.0, 11}, {200.0, 9}, {100.0, 7}, {300.0, 11}}},
      {"second pair unset",
       {{100.0, 7}, {0.0, 0}, {300.0, 11}},
       {{100.0, 7}, {0.0, 0}, {300.0, 11}, {0.0, 0}}},
      {"one pair", {{100.0, 7}}, {{100.0, 7}, {0.0, 0}, {0.0, 0}, {0.0, 0}}},
      // ReversePrecursorPairs would keep this one: its second key is 0.
      {"second key 0", {{100.0, 7}, {200.0, 0}}, {{200.0, 0}, {100.0, 7}, {0.0, 0}, {0.0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpectrumDef d;
    d.peaks = Ladder(100.0, 1.0, 3);
    d.precursors = c.stored;
    // The cases share one library, so the key comes from the add and is not assumed.
    const uint32_t key = static_cast<uint32_t>(AddSpectrum(*q, d));
    vector<CQuorlix::ScoredSpectrum> chain(1);
    int32_t cancel = 0;
    q->LoadPrecursorChain(Candidate(3, 150.0, {key}), chain, &cancel);
    ASSERT_EQ(chain.size(), 2u);
    Pairs loaded;
    for (int i = 0; i < 4; ++i)
      loaded.push_back({chain[1].rec.PrecursorMZList[i], chain[1].rec.PrecursorSP_IDList[i]});
    EXPECT_EQ(loaded, c.loaded);
  }
}

TEST_F(MultiStageTest, ThreeQueryExampleAddsTheMs2Score) {
  AddMs3Family();
  QuerySet queries = Ms3Queries();
  S_SIMSEARCH_PARAM param = PresenceParam();
  Stages st = Prepare(*q, queries, param, 0.01f);
  const S_DATA_SP c = Candidate(3, 150.0, {2, 1});
  // Only the MS2 query meets a precursor spectrum of its stage: 90 + 80.
  EXPECT_NEAR(Score(st, c, 90.0), 170.0, 1e-9);

  // Its own score is 0, yet the MS2 stage still brings 80, so it is a hit as well.
  SpectrumDef unmatched;  // an MS3 spectrum whose own peaks share nothing with the query
  unmatched.stage = 3;
  unmatched.precursors = {{300.0, 1}, {150.0, 2}};
  unmatched.peaks = Ladder(600.0, 1.0, 3);
  AddSpectrum(*q, unmatched);
  FileList files;
  files.Add(lib);
  // 170 x 100 / 2 + 0.5 gives 85; the precursor stages alone give 80 x 100 / 2 + 0.5, 40. The MS1 and MS2
  // spectra are of another stage than the first query.
  qxsim::SearchRun run = qxsim::RunSearch(*q, param, files, queries);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.hits, (vector<Hit>{{85, 3}, {40, 4}}));
}

// The start score of 90 must come back unchanged unless the candidate passes each check; 170 shows
// that the 80 of the MS2 stage was added. At tolerance 0.5 the fifth MS2 query peak, 204.0, still
// misses the library peak at 203.0, so the 80 holds here too.
TEST_F(MultiStageTest, CandidatesThatDoNotTakePartKeepTheirScore) {
  AddMs3Family();
  QuerySet queries = Ms3Queries();
  S_SIMSEARCH_PARAM param = PresenceParam();
  Stages st = Prepare(*q, queries, param, 0.5f);

  struct Case {
    const char* name;
    S_DATA_SP candidate;
    uint8_t checkPrecursor;
    uint8_t checkColEnergy;
    const char* colEnergy;
    int32_t cancel;
    double expected;
  } cases[] = {
      {"takes part", Candidate(3, 150.0, {2, 1}), 0, 0, "0.0", 0, 170.0},
      {"another stage", Candidate(2, 150.0, {2, 1}), 0, 0, "0.0", 0, 90.0},
      {"no precursor key", Candidate(3, 150.0, {}), 0, 0, "0.0", 0, 90.0},
      {"precursor within the tolerance", Candidate(3, 150.5, {2, 1}), 1, 0, "0.0", 0, 170.0},
      {"precursor beyond the tolerance", Candidate(3, 150.6, {2, 1}), 1, 0, "0.0", 0, 90.0},
      {"precursors that no longer exist", Candidate(3, 150.0, {20, 21}), 0, 0, "0.0", 0, 90.0},
      {"cancelled", Candidate(3, 150.0, {2, 1}), 0, 0, "0.0", 2, 90.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags are set for each case so that a precursor mismatch counts just where the case asks
    // for it. The limit itself is inside: 150.5 passes and 150.6 does not.
    st.block.checkPrecursor = c.checkPrecursor;
    st.block.checkColEnergy = c.checkColEnergy;
    EXPECT_NEAR(Score(st, c.candidate, 90.0, c.colEnergy, c.cancel), c.expected, 1e-9);
  }

  S_DATA_SP withEnergy = Candidate(3, 150.0, {2, 1});
  std::snprintf(withEnergy.ColEnergy, sizeof withEnergy.ColEnergy, "35.0");
  st.block.checkPrecursor = 0;
  st.block.checkColEnergy = 1;
  EXPECT_NEAR(Score(st, withEnergy, 90.0, "35.0"), 170.0, 1e-9);
  // Energies are compared as text, so "35" does not match "35.0" although the numbers are equal.
  EXPECT_NEAR(Score(st, withEnergy, 90.0, "35"), 90.0, 1e-9);

  QuerySet two;
  two.Add(3, {300.0, 150.0}, Ladder(100.0, 1.0, 10));
  two.Add(2, {300.0}, Ladder(200.0, 1.0, 5));
  // An MS3 and an MS2 query without an MS1 query leave multiStage at 0, and the matching MS2
  // spectrum adds nothing.
  Stages twoStages = Prepare(*q, two, param, 0.5f);
  EXPECT_EQ(twoStages.block.multiStage, 0);
  EXPECT_NEAR(Score(twoStages, Candidate(3, 150.0, {2, 1}), 90.0), 90.0, 1e-9);
}

// Here the precursor spectrum is tested, not the candidate, whose own precursor of 200.0 fits
// exactly. Starting from 0.0, the result is the MS2 stage alone: 5 of 5 peaks give 100 at 400.5,
// and 400.6 is too far from 400.0 to count.
TEST_F(MultiStageTest, PrecursorSpectraMustLieWithinTheToleranceOfTheQuery) {
  for (double precursor : {400.5, 400.6}) {
    SpectrumDef d;
    d.precursors = {{precursor, 0}};
    d.peaks = Ladder(200.0, 1.0, 5);
    AddSpectrum(*q, d);
  }
  QuerySet queries;
  queries.Add(3, {400.0, 200.0}, Ladder(100.0, 1.0, 4));
  queries.Add(2, {400.0}, Ladder(200.0, 1.0, 5));
  queries.Add(1, {}, Ladder(50.0, 1.0, 5));
  S_SIMSEARCH_PARAM param = PresenceParam();
  Stages st = Prepare(*q, queries, param, 0.5f);
  EXPECT_NEAR(Score(st, Candidate(3, 200.0, {1}), 0.0), 100.0, 1e-9);
  EXPECT_NEAR(Score(st, Candidate(3, 200.0, {2}), 0.0), 0.0, 1e-9);
}

}  // namespace
