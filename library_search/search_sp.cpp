#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "library_search/scoring.h"
#include "library_search/search_common.h"
#include "library_store/cquorlix.h"

using kestrane::sqlite3pp::SQLite3Exception;
using quorlix::search::RankedCandidate;

namespace {

constexpr int kEntries = 16;

// The whole-number part of a positive total as an unsigned 32-bit value; totals beyond its range saturate.
uint32_t WholePart(double total) {
  if (!(total < 4294967296.0)) return UINT32_MAX;
  return static_cast<uint32_t>(total);
}

// The whole-number part of the matched-peak percentage; not a number gives 0.
int16_t WholePercent(double percent) {
  if (!(percent > INT16_MIN - 1.0)) return std::isnan(percent) ? 0 : INT16_MIN;
  if (!(percent < INT16_MAX + 1.0)) return INT16_MAX;
  return static_cast<int16_t>(percent);
}

// Scores every spectrum of the open file, in key order up to the largest key, each as soon as it is read.
void SearchFile(CQuorlix& q, const std::vector<S_SP_PEAK>& queryPeaks, const S_DATA_SP& queryRec,
                const S_SIMSEARCH_COND& entry, int32_t entryIndex, quorlix::search::HitCollector& hits) {
  quorlix::search::LibrarySwitch connection(q, entry.path, sizeof entry.path);
  quorlix::search::MzKernelFor(q, true, entry.tolerance);
  // Hosts give the relative threshold in percent of the base peak; the pair score works on the 0..10000
  // scale.
  S_SIMSEARCH_COND block = entry;
  if (block.thresholdMode == 1) block.relThreshold = entry.relThreshold * 100.0;

  quorlix::search::ReadSession session(q);
  quorlix::search::CandidateReader reader(q, session);
  std::vector<uint32_t> keys;
  try {
    int32_t largest = 0;
    // The directory's keys are the stored ones where it stands.
    if (q.m_db && q.LargestKey(0, &largest) && !reader.KeysFromDirectory(largest, keys))
      keys = q.StoredSpectrumKeys(largest);
  } catch (const SQLite3Exception& e) {
    // A file locked past the wait, or one whose MSMSSP SQLite refuses to read, has no candidates; a failing
    // file ends the call.
    if (e.isFault()) throw;
  }
  S_DATA_SP rec;
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  std::vector<S_SP_PEAK> peaks;
  quorlix::LibraryPeaks view;
  quorlix::PairScorer scorer(q.m_mzKernel.get(), queryPeaks, block, queryRec, false, false, 0.0, 0.0);
  reader.Expect(keys.data(), keys.size());
  // Many spectra: those that share no fragment with the query are passed over, as their pair cannot score.
  quorlix::search::FragmentMarks marks;
  if (q.m_fragmentIndex && keys.size() >= static_cast<size_t>(quorlix::search::kFragmentIndexCandidates))
    reader.MarkFragments(scorer, queryPeaks, marks);
  quorlix::search::CandidateWalk walk(reader, keys.data(), keys.size(), marks);
  uint32_t key = 0;
  double sum = 0.0;
  quorlix::search::Candidate candidate = quorlix::search::Candidate::kRead;
  for (;;) {
    session.Breathe();
    if (!walk.Next(&key, &candidate, &sum)) break;
    const int32_t status = reader.ReadForScoring(key, rec, peaks, &view);
    // A lock that another program holds past the wait ends the file, as one held before the call does.
    if (status == -3 || reader.Blocked()) break;
    if (status != 0) continue;
    quorlix::ReversePrecursorPairs(rec);

    double percent = 0.0;
    double refCount = 0.0;
    const double score = candidate == quorlix::search::Candidate::kSum
                             ? scorer.ScoreFromSum(rec, sum, percent, refCount)
                             : scorer.Score(rec, view, percent, refCount);
    // A rejected pair (-1.0) gives -100: the score is not clamped at 0.
    const double total = score * 100.0;
    const bool accepted = total > 0.0 && WholePart(total) >= entry.minScore;
    // Compared with the unrounded total, unlike SimilaritySearch.
    if (!accepted || !(total > static_cast<double>(entry.minScore))) continue;
    RankedCandidate c{};
    c.total = total;
    c.score = quorlix::search::HitScore(total);
    c.spId = rec.SP_ID;
    c.entry = entryIndex;
    c.matchPercent = WholePercent(percent);
    std::memcpy(c.cas, rec.CASNo, sizeof c.cas);
    hits.Offer(c);
  }
}

}  // namespace

int32_t CQuorlix::searchSP(S_DATA_SP* query, S_SEARCHSP_PARAM* param, S_SIMSEARCH_RESULT* result) {
  CallScope call(*this);
  // A missing parameter block is refused like a missing query rather than read.
  if (!query || !param || !result || query->SpecPeakCount == 0) return -1;
  if (!query->SpecPeakList) return 0;

  try {
    // The caller's peaks may come from a reader's block, at any byte offset.
    std::vector<S_SP_PEAK> queryPeaks(query->SpecPeakCount > 0 ? static_cast<size_t>(query->SpecPeakCount)
                                                               : 0);
    if (!queryPeaks.empty())
      std::memcpy(static_cast<void*>(queryPeaks.data()), query->SpecPeakList,
                  queryPeaks.size() * sizeof(S_SP_PEAK));
    quorlix::SortPeaksByMass(queryPeaks);

    quorlix::search::EnsureMzKernel(*this);

    S_DATA_SP queryRec;
    std::memcpy(static_cast<void*>(&queryRec), query, sizeof queryRec);
    quorlix::ReversePrecursorPairs(queryRec);

    quorlix::search::HitCollector hits(param->maxHits, param->dedupeByCas == 1);
    std::vector<const char*> paths(kEntries);
    for (int32_t e = 0; e < kEntries; ++e) {
      const S_SIMSEARCH_COND& entry = param->entries[e];
      paths[static_cast<size_t>(e)] = entry.path;
      if (entry.path[0] == '\0') continue;
      SearchFile(*this, queryPeaks, queryRec, entry, e, hits);
    }

    hits.Write(*this, paths, result);
    m_errText.clear();
    return 0;
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
    return -3;
  } catch (const std::bad_alloc&) {
    SetErrorText(u"CMemoryException \n");
    throw;
  } catch (...) {
    SetErrorText(u"exception : searchSP=\n");
    return -4;
  }
}
