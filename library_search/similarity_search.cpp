#include "library_search/similarity_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "library_search/scoring.h"
#include "library_search/search_common.h"
#include "library_store/cquorlix.h"

using kestrane::sqlite3pp::SQLite3Exception;
using quorlix::search::RankedCandidate;
using quorlix::search::ReadCancel;

namespace quorlix::search {

std::vector<S_SP_PEAK> MakeQueryPeaks(const S_MASS_QUERYREC* query, const S_SIMSEARCH_PARAM& param) {
  std::vector<S_SP_PEAK> peaks;
  if (!query || !query->peaks) return peaks;
  const S_MASS_QUERYPEAK* stored = query->peaks;
  const uint32_t n = query->peakCount;

  bool window = param.usePrecursorWindow == 1;
  double low = 0.0;
  double high = 0.0;
  if (window) {
    // The centre is the precursor of the highest stage given.
    double centre = query->basePrecursorMz / 10000.0;
    if (query->precursorMz[0] > 0) {
      // The walk stops at the first entry that is not positive, so a gap hides the stages behind
      // it: 5000000, 3000000, 0, 2000000 gives index 1 and a centre of 300.0.
      int last = 0;
      while (last + 1 < 9 && query->precursorMz[last + 1] > 0) ++last;
      centre = query->precursorMz[last] / 10000.0;
    }
    low = centre + param.windowLow;
    high = centre + param.windowHigh;
  }

  int32_t largest = 0;
  peaks.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Taken before the window test, so a peak that is left out still sets the scale: with 200 left
    // out, a peak of 50 gets 0.25, not 1.
    largest = std::max(largest, stored[i].intensity);
    S_SP_PEAK p{};
    p.Mz = stored[i].mz / 10000.0;
    p.Intensity = stored[i].intensity;
    if (window && low < p.Mz && p.Mz < high) continue;
    peaks.push_back(p);
  }
  // Intensities that are all 0 have no relative size: 0 rather than 0 / 0, which no later step could order or
  // compare.
  for (S_SP_PEAK& p : peaks) {
    const double rel = static_cast<double>(p.Intensity) / static_cast<double>(largest);
    p.RelIntensity = std::isnan(rel) ? 0.0 : rel;
  }
  return peaks;
}

S_DATA_SP MakeQueryRecord(const S_MASS_QUERYREC& query, int32_t index, size_t peakCount,
                          const S_SIMSEARCH_PARAM& param, uint16_t offsetSelector) {
  S_DATA_SP rec;
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  rec.SP_ID = static_cast<uint32_t>(index);
  rec.SpecPeakCount = static_cast<int32_t>(peakCount);
  rec.MSStage = query.msStage;
  rec.SpAdductMass = offsetSelector == 0 ? param.offsetMass0 : param.offsetMass1;
  rec.QueryColEnergy = query.colEnergy;
  int k = 0;
  // Stages without a precursor are skipped and the others packed from index 0: 5000000, 3000000
  // and then zeros become 300.0, 500.0, and the rest of the list stays 0 from the memset.
  for (int stage = 8; stage >= 0; --stage) {
    if (query.precursorMz[stage] != 0) rec.PrecursorMZList[k++] = query.precursorMz[stage] / 10000.0;
  }
  return rec;
}

S_SIMSEARCH_COND MakeScoringBlock(const S_SIMSEARCH_PARAM& param, const S_MASS_QUERYREC& firstQuery,
                                  int32_t queryCount) {
  S_SIMSEARCH_COND b;
  std::memset(static_cast<void*>(&b), 0, sizeof b);
  if (param.useThreshold == 1)
    b.thresholdMode = param.thresholdKind == 0 ? 2 : param.thresholdKind == 1 ? 1 : 0;
  // The same eight bytes serve both threshold modes: the scaled double first, then the integer over its low
  // half.
  b.relThreshold = static_cast<double>(param.threshold) * 100.0;
  std::memcpy(reinterpret_cast<char*>(&b) + offsetof(S_SIMSEARCH_COND, relThreshold), &param.threshold,
              sizeof param.threshold);
  b.intensityMode = param.intensityMode;
  b.subtractOffset = param.subtractOffset != 0;
  b.neutralLoss = param.neutralLoss != 0;
  b.addPercent = param.addPercent != 0;
  // A first-stage spectrum has no precursor ion and no collision energy to compare, so both checks
  // stay off for it whatever the parameters ask.
  const bool firstStage = firstQuery.msStage == 1;
  b.checkPrecursor = !firstStage && param.checkPrecursor != 0;
  b.checkColEnergy = !firstStage && param.checkColEnergy != 0;
  b.multiStage = queryCount > 2;
  b.useExtraSpectra = 0;
  b.reserved300 = 10;
  b.noPrecursorPass = queryCount == 1 && param.noPrecursorPass != 0;
  b.noPrecursorPassNext = queryCount == 1 && param.noPrecursorPassNext != 0;
  b.compareStage = 1;
  return b;
}

void SetFileScoring(S_SIMSEARCH_COND& block, const S_MASS_VTLFILE& file) {
  block.minScore = static_cast<uint32_t>(file.minScore);
  const double t = file.tolerance;
  // Rounds to six decimals, which removes the tail of a value that came from single precision:
  // 0.300000012 becomes 0.3. The mass kernel is built from the unrounded tolerance.
  block.tolerance = std::trunc(t * 1000000.0 + 0.5) / 1000000.0;
}

}  // namespace quorlix::search

namespace {

// Everything of one call that the library files share.
struct SearchState {
  const S_SIMSEARCH_PARAM& param;
  const S_SEARCH_CONDLIST& conds;
  std::vector<std::vector<S_SP_PEAK>> queryPeaks;
  std::vector<S_DATA_SP> queryRecs;
  S_SIMSEARCH_COND block;
  char colEnergy[32];
  int32_t* cancel;
  quorlix::search::HitCollector& hits;
};

// The candidate keys of the open file, narrowed condition by condition; false when the file cannot be
// searched (no MSMSSP, a condition or table that SQLite refuses, a lock held past the wait). A failing file
// or memory leaves as its exception.
bool FindCandidates(CQuorlix& q, const S_SEARCH_CONDLIST& conds, CArray<uint32_t, uint32_t>& keys,
                    int32_t* cancel) {
  if (conds.nCount <= 0) return q.IndexSearch(nullptr, 0, &keys, cancel, true) >= 0;
  const int32_t last = std::min<int32_t>(conds.nCount, QX_MAX_SEARCH_CONDS);
  for (int32_t k = 1; k <= last; ++k) {
    if (q.IndexSearch(conds.Conds, k, &keys, cancel, true) < 0) return false;
  }
  return true;
}

// Scores every candidate of one library file as soon as it is read, so that no more than one candidate is
// held however large the file is.
void SearchFile(CQuorlix& q, SearchState& s, const S_MASS_VTLFILE& file, int32_t entry) {
  quorlix::search::LibrarySwitch connection(q, file.path, sizeof file.path);
  quorlix::search::MzKernelFor(q, false, static_cast<double>(file.tolerance));
  quorlix::search::SetFileScoring(s.block, file);

  // The candidates are found and read under one read transaction, handed back now and then.
  quorlix::search::ReadSession session(q);
  CArray<uint32_t, uint32_t> keys;
  if (!FindCandidates(q, s.conds, keys, s.cancel)) return;
  quorlix::search::CandidateReader reader(q, session);

  const S_SIMSEARCH_PARAM& p = s.param;
  const bool reverse = p.reverseSearch == 1;
  const bool window = p.usePrecursorWindow == 1;
  const double queryCount = static_cast<double>(s.queryRecs.size());
  S_DATA_SP rec;
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  std::vector<S_SP_PEAK> peaks;
  quorlix::LibraryPeaks view;
  quorlix::PairScorer scorer(q.m_mzKernel.get(), s.queryPeaks[0], s.block, s.queryRecs[0], reverse, window,
                             p.windowLow, p.windowHigh);
  reader.Expect(keys.GetData(), static_cast<size_t>(keys.GetSize()));
  // Many candidates: those that share no fragment with the query are passed over, as their pair cannot
  // score. Precursor stages may score a candidate whose own peaks do not: never then.
  quorlix::search::FragmentMarks marks;
  if (q.m_fragmentIndex && !s.block.multiStage && keys.GetSize() >= quorlix::search::kFragmentIndexCandidates)
    reader.MarkFragments(scorer, s.queryPeaks[0], marks);
  quorlix::search::CandidateWalk walk(reader, keys.GetData(), static_cast<size_t>(keys.GetSize()), marks);
  if (walk.ByRows()) reader.Expect(walk.WalkedKeys(), walk.WalkedCount());
  // Walked by rows, the hits wait for their keys' order: equal totals rank in that order.
  std::vector<std::pair<size_t, RankedCandidate>> byPlace;
  uint32_t key = 0;
  size_t at = 0;
  double sum = 0.0;
  quorlix::search::Candidate candidate = quorlix::search::Candidate::kRead;
  while (ReadCancel(s.cancel) == 0) {
    session.Breathe();
    if (!walk.Next(&key, &candidate, &sum, &at)) break;
    const int32_t status = reader.ReadForScoring(key, rec, peaks, &view);
    // A lock that another program holds past the wait ends the file, as one held before the call does.
    if (status == -3 || reader.Blocked()) break;
    if (status != 0) continue;
    quorlix::ReversePrecursorPairs(rec);
    if (ReadCancel(s.cancel) != 0) break;

    double score = 0.0;
    if (rec.MSStage == s.queryRecs[0].MSStage) {
      double percent = 0.0;
      double refCount = 0.0;
      score = candidate == quorlix::search::Candidate::kSum ? scorer.ScoreFromSum(rec, sum, percent, refCount)
                                                            : scorer.Score(rec, view, percent, refCount);
      if (score < 0.0) score = 0.0;
    }
    score = q.ScorePrecursorStages(rec, score, s.queryRecs, s.queryPeaks, s.block, s.colEnergy, reverse,
                                   window, p.windowLow, p.windowHigh, s.cancel, &reader);
    double total = score * 100.0;
    if (queryCount > 1 && total > 0.0) total = total / (queryCount - 1) + 0.5;

    const bool accepted = total > 0.0 && total / 100.0 + 0.5 >= static_cast<double>(s.block.minScore);
    if (!accepted || !(total / 100.0 + 0.5 > static_cast<double>(file.minScore))) continue;
    const int32_t hitScore = quorlix::search::HitScore(total);
    if (hitScore == 0) continue;
    RankedCandidate c{};
    c.total = total;
    c.score = hitScore;
    c.spId = rec.SP_ID;
    c.entry = entry;
    std::memcpy(c.cas, rec.CASNo, sizeof c.cas);
    if (walk.ByRows())
      byPlace.emplace_back(at, c);
    else
      s.hits.Offer(c);
  }
  std::stable_sort(byPlace.begin(), byPlace.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& placed : byPlace) s.hits.Offer(placed.second);
}

}  // namespace

int32_t CQuorlix::SimilaritySearch(S_SIMSEARCH_PARAM* param, CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&>* libs,
                                   S_SEARCH_CONDLIST* conds, S_MASS_QUERYREC* queries, int32_t queryCount,
                                   uint16_t offsetSelector, S_SIMSEARCH_RESULT* result, int32_t* cancel) {
  CallScope call(*this);
  if (!param || !libs || !conds || !queries || !result || !cancel || queryCount < 1) return -1;
  if (ReadCancel(cancel) == 1) return 0;
  if (queries[0].peakCount == 0) return 0;

  try {
    quorlix::search::EnsureMzKernel(*this);

    quorlix::search::HitCollector hits(param->maxHits, param->dedupeByCas == 1);
    SearchState s{*param, *conds, {}, {}, {}, {}, cancel, hits};
    s.queryPeaks.reserve(static_cast<size_t>(queryCount));
    s.queryRecs.reserve(static_cast<size_t>(queryCount));
    for (int32_t i = 0; i < queryCount; ++i) {
      s.queryPeaks.push_back(quorlix::search::MakeQueryPeaks(&queries[i], *param));
      quorlix::SortPeaksByMass(s.queryPeaks.back());
      s.queryRecs.push_back(quorlix::search::MakeQueryRecord(queries[i], i, s.queryPeaks.back().size(),
                                                             *param, offsetSelector));
    }
    s.block = quorlix::search::MakeScoringBlock(*param, queries[0], queryCount);
    std::snprintf(s.colEnergy, sizeof s.colEnergy, "%.1f", queries[0].colEnergy);

    const intptr_t fileCount = libs->GetSize();
    std::vector<const char*> paths(static_cast<size_t>(fileCount > 0 ? fileCount : 0));
    for (intptr_t i = 0; i < fileCount && ReadCancel(cancel) == 0; ++i) {
      const S_MASS_VTLFILE& file = libs->ElementAt(i);
      paths[static_cast<size_t>(i)] = file.path;
      if (file.path[0] == '\0') continue;
      SearchFile(*this, s, file, static_cast<int32_t>(i));
    }

    hits.Write(*this, paths, result);
    return 0;
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
    return -3;
  } catch (const std::bad_alloc&) {
    SetErrorText(u"CMemoryException SimilaritySearch\n");
    return -4;
  } catch (...) {
    SetErrorText(u"exception : SimilaritySearch\n");
    return -4;
  }
}
