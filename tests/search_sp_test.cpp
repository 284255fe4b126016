/*
 * Runs searchSP on small library files built on the spot and checks the hits, the status and what
 * the call leaves behind in the library object. Most tests fill a file with ladders of equally
 * spaced peaks, so that a score is simply the share of query peaks that find a partner, then set
 * entries of the parameter block and go through RunSP. RunSP preloads the result header with
 * marker values, which lets a test tell a header that was written from one that was left alone.
 */
#include <cmath>
#include <cstring>

#include "platform/memory.h"
#include "similarity_fixtures.h"
#include "test_support.h"

namespace {

using qxsim::AddSpectrum;
using qxsim::Hit;
using qxsim::Ladder;
using qxsim::SearchRun;
using qxsim::SpectrumDef;
using std::vector;

// A query spectrum record with its own peak array.
struct SpQuery {
  // rec.SpecPeakList points into peaks, so the pointer is taken after the last push_back. A copied
  // SpQuery would still point at the peaks of its source.
  S_DATA_SP rec;
  vector<S_SP_PEAK> peaks;
  explicit SpQuery(const vector<qxsim::Peak>& list) {
    std::memset(static_cast<void*>(&rec), 0, sizeof rec);
    rec.MSStage = 2;
    for (const qxsim::Peak& p : list) {
      S_SP_PEAK sp{};
      sp.Mz = p.mz;
      sp.Intensity = p.intensity;
      sp.RelIntensity = p.intensity / 1000.0;
      peaks.push_back(sp);
    }
    rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
    rec.SpecPeakList = peaks.data();
  }
};

S_SEARCHSP_PARAM* NewParam(uint16_t maxHits = 50) {
  auto* p = new S_SEARCHSP_PARAM;
  // Zero bytes leave every entry with an empty path, so a test searches just the entries it sets,
  // at whatever index. The caller owns the block.
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  p->maxHits = maxHits;
  return p;
}

void SetEntry(S_SEARCHSP_PARAM& param, int i, const std::string& path, uint32_t minScore = 0,
              double tolerance = 0.01) {
  // Just these four fields are written; a threshold set in an earlier round stays in the entry.
  // Mode 1 counts matched peaks whatever their size.
  S_SIMSEARCH_COND& e = param.entries[i];
  std::snprintf(e.path, sizeof e.path, "%s", path.c_str());
  e.minScore = minScore;
  e.tolerance = tolerance;
  e.intensityMode = 1;
}

SearchRun RunSP(CQuorlix& q, SpQuery& query, S_SEARCHSP_PARAM& param) {
  SearchRun run;
  run.result = qxsim::UntouchedHeader();
  // Counted anew before each run, because the hit buffer of an earlier run is not released here
  // and would otherwise look like a block left behind.
  const size_t before = q.BufferCount();
  run.status = q.searchSP(&query.rec, &param, &run.result);
  qxsim::CollectHits(q, before, run);
  return run;
}

class SearchSpTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the library object goes before
  // the folder object that its file lies in.
  qxtest::TempDir dir;
  std::string lib = dir.file("lib.vtl");
  qxtest::LibPtr q = qxtest::OpenLib(lib);
  std::unique_ptr<S_SEARCHSP_PARAM> param{NewParam()};

  int32_t AddShared(int k) {
    SpectrumDef d;
    d.peaks = Ladder(100.0, 1.0, k);
    return AddSpectrum(*q, d);
  }
};

TEST_F(SearchSpTest, EveryKeyUpToTheLargestIsACandidate) {
  for (int i = 0; i < 5; ++i) AddShared(4);
  // Keys 1, 3 and 5 remain. A loop bounded by the number of records, 3, would miss key 5.
  ASSERT_EQ(q->delDataSP(2), 0);
  ASSERT_EQ(q->delDataSP(4), 0);
  SpQuery query(Ladder(100.0, 1.0, 4));
  SetEntry(*param, 0, lib);
  SearchRun run = RunSP(*q, query, *param);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.hits, (vector<Hit>{{100, 1}, {100, 3}, {100, 5}}));
  ASSERT_EQ(run.result.hitCount, 3);
  EXPECT_EQ(run.result.hits[0].matchPercent, 0);
  EXPECT_EQ(run.paths[0], lib);
}

TEST_F(SearchSpTest, MinScoreIsComparedWithTheUnroundedTotal) {
  AddShared(1);
  SpQuery half(Ladder(100.0, 1.0, 2));  // T = 5000
  struct Case {
    uint32_t minScore;
    vector<Hit> hits;
  } cases[] = {{5000, {}}, {4999, {{50, 1}}}, {0, {{50, 1}}}};
  // One match out of two gives 1 / 2 * 10000 = 5000. The limit is on that same scale and must be
  // exceeded: 5000 yields nothing, 4999 yields score 50.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minScore);
    SetEntry(*param, 0, lib, c.minScore);
    EXPECT_EQ(RunSP(*q, half, *param).hits, c.hits);
  }
  // A total of 40 still gives a hit, with score 0.
  SpQuery wide(Ladder(100.0, 1.0, 250));
  SetEntry(*param, 0, lib, 0);
  EXPECT_EQ(RunSP(*q, wide, *param).hits, (vector<Hit>{{0, 1}}));
}

TEST_F(SearchSpTest, RelativeThresholdIsGivenInPercent) {
  SpectrumDef d;
  d.peaks = {{100.0, 1000}, {101.0, 500}};
  AddSpectrum(*q, d);
  SpQuery query({{100.0, 1000}, {101.0, 500}, {102.0, 40}});
  query.rec.PrecursorMZList[0] = 100.0;
  query.rec.PrecursorSP_IDList[0] = 7;
  query.rec.PrecursorMZList[1] = 200.0;
  query.rec.PrecursorSP_IDList[1] = 9;
  const S_DATA_SP queryBefore = query.rec;

  struct Case {
    const char* name;
    uint16_t mode;
    double rel;
    int32_t abs;
    int32_t score;
  } cases[] = {
      {"none", 0, 0.0, 0, 67},
      {"relative 5 percent drops the 4 percent peak", 1, 5.0, 0, 100},
      {"relative 3 percent keeps it", 1, 3.0, 0, 67},
      {"absolute 100", 2, 0.0, 100, 100},
  };
  // The weakest query peak is 40 against a largest of 1000, or 4 percent. Kept, it finds no
  // partner and the score is 2 of 3; dropped, it is 2 of 2. Parameters and query are compared byte
  // by byte afterwards, since a caller may pass the same blocks again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEntry(*param, 0, lib);
    S_SIMSEARCH_COND& e = param->entries[0];
    e.thresholdMode = c.mode;
    if (c.mode == 2)
      e.absThreshold = c.abs;
    else
      e.relThreshold = c.rel;
    const S_SEARCHSP_PARAM paramBefore = *param;
    EXPECT_EQ(RunSP(*q, query, *param).hits, (vector<Hit>{{c.score, 1}}));
    EXPECT_EQ(RunSP(*q, query, *param).hits, (vector<Hit>{{c.score, 1}})) << "the same block again";
    EXPECT_EQ(std::memcmp(&paramBefore, param.get(), sizeof paramBefore), 0);
    EXPECT_EQ(std::memcmp(&queryBefore, &query.rec, sizeof queryBefore), 0);
  }
}

TEST_F(SearchSpTest, KernelKeepsSmallWeights) {
  AddShared(4);
  SpQuery query(Ladder(100.0, 1.0, 4));
  SetEntry(*param, 0, lib, 0, 0.3);
  RunSP(*q, query, *param);
  ASSERT_NE(q->m_mzKernel, nullptr);
  // These values fit exp(-((k - 50) / 3)^2): 3 steps from the centre give exp(-1) = 0.368, 4 steps
  // give exp(-16 / 9) = 0.169. Even slot 0, 50 steps out, has to stay above zero.
  EXPECT_NEAR(q->m_mzKernel[47], 0.368, 0.001);
  EXPECT_NEAR(q->m_mzKernel[46], 0.169, 0.001);
  EXPECT_NEAR(q->m_mzKernel[54], 0.169, 0.001);
  EXPECT_GT(q->m_mzKernel[0], 0.0);

  SetEntry(*param, 0, lib, 0, 0.0);
  RunSP(*q, query, *param);
  for (int k = 0; k < 101; ++k) EXPECT_EQ(q->m_mzKernel[k], k == 50 ? 1.0 : 0.0) << k;
}

TEST_F(SearchSpTest, FilesRankTogetherAndAMissingOneIsCreated) {
  AddShared(2);
  const std::string other = dir.file("other.vtl");
  const std::string missing = dir.file("missing.vtl");
  {
    qxtest::LibPtr o = qxtest::OpenLib(other);
    SpectrumDef d;
    d.peaks = Ladder(100.0, 1.0, 4);
    AddSpectrum(*o, d);
    d.peaks = Ladder(100.0, 1.0, 2);
    d.cas = "50-00-0";
    AddSpectrum(*o, d);
  }
  SpQuery query(Ladder(100.0, 1.0, 4));
  SetEntry(*param, 2, missing);
  SetEntry(*param, 5, lib);
  SetEntry(*param, 15, other);
  CQuorlix::Database* host = q->m_db.get();
  SearchRun run = RunSP(*q, query, *param);
  // Entries 2, 5 and 15 are searched and the gaps between them skipped. The tie at 50 follows the
  // entry order, so key 1 of lib (entry 5) comes before key 2 of other (entry 15).
  EXPECT_EQ(run.hits, (vector<Hit>{{100, 1}, {50, 1}, {50, 2}}));
  EXPECT_EQ(run.paths, (vector<std::string>{other, lib, other}));
  EXPECT_TRUE(quorlix::platform::FileExists(missing.c_str()));
  EXPECT_EQ(q->m_db.get(), host);
  EXPECT_EQ(q->m_path, lib);
}

TEST_F(SearchSpTest, EmptyListEmptiesTheLastErrorText) {
  SpQuery query(Ladder(100.0, 1.0, 4));
  q->m_errText = u"old\n";
  SearchRun run = RunSP(*q, query, *param);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.result.hitCount, 0);
  EXPECT_NE(run.result.hits, nullptr);
  EXPECT_EQ(q->m_errText, u"");
}

TEST_F(SearchSpTest, EarlyExitsChangeNothing) {
  SpQuery query(Ladder(100.0, 1.0, 4));
  SpQuery noCount(Ladder(100.0, 1.0, 4));
  noCount.rec.SpecPeakCount = 0;
  SpQuery noList(Ladder(100.0, 1.0, 4));
  noList.rec.SpecPeakList = nullptr;
  SetEntry(*param, 0, lib);
  S_SIMSEARCH_RESULT result = qxsim::UntouchedHeader();
  q->m_errText = u"kept\n";
  struct Case {
    const char* name;
    int32_t status;
    S_DATA_SP* query;
    S_SEARCHSP_PARAM* param;
    S_SIMSEARCH_RESULT* result;
  } cases[] = {
      {"null query", -1, nullptr, param.get(), &result},
      {"null parameters", -1, &query.rec, nullptr, &result},
      {"null result", -1, &query.rec, param.get(), nullptr},
      {"no peaks", -1, &noCount.rec, param.get(), &result},
      {"no peak list", 0, &noList.rec, param.get(), &result},
  };
  // A peak count of 0 is an error, -1, while a null list with a count of 4 ends with status 0. In
  // both cases the old error text survives, unlike in a search that really starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(q->searchSP(c.query, c.param, c.result), c.status);
    EXPECT_EQ(result.hitCount, 777);
    EXPECT_EQ(q->m_errText, u"kept\n");
    EXPECT_EQ(q->BufferCount(), 0u);
    EXPECT_EQ(q->m_mzKernel, nullptr);
  }
}

TEST(SearchSpKeyed, OpenLibraryIsSearchedAsItIsAndAKeyedFileFails) {
  qxtest::TempDir dir;
  const std::string keyed = dir.file("keyed.vtl");
  const std::string plain = dir.file("plain.vtl");
  SpQuery query(Ladder(100.0, 1.0, 4));
  std::unique_ptr<S_SEARCHSP_PARAM> param{NewParam()};
  SpectrumDef d;
  d.peaks = Ladder(100.0, 1.0, 4);
  {
    qxtest::LibPtr q = qxtest::OpenLib(keyed, "k3y");
    AddSpectrum(*q, d);
    SetEntry(*param, 0, keyed);
    EXPECT_EQ(RunSP(*q, query, *param).hits, (vector<Hit>{{100, 1}}));
  }
  qxtest::LibPtr q = qxtest::OpenLib(plain);
  AddSpectrum(*q, d);
  CQuorlix::Database* host = q->m_db.get();
  SetEntry(*param, 0, plain);
  SetEntry(*param, 1, keyed);
  SearchRun run = RunSP(*q, query, *param);
  EXPECT_EQ(run.status, -3);
  // The plain file comes first and holds a full match, yet no partial result is handed out: the
  // header keeps its marker count.
  EXPECT_EQ(run.result.hitCount, 777);
  EXPECT_EQ(q->m_errText, u"26:file is not a database\n");
  EXPECT_EQ(q->m_db.get(), host);
  EXPECT_EQ(q->m_path, plain);
  EXPECT_EQ(q->GetMaxSP_ID(), 1);
}

}  // namespace
