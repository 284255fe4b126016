/*
 * Adds the scores of precursor spectra to the score a candidate already has. ScorePrecursorStages
 * first applies gates that hand the score back unchanged, then LoadPrecursorChain reads the
 * spectra the candidate names as precursors, and each fitting pair of query and chain spectrum
 * goes through ScoreSpectrumPair. The condition block is altered while this runs and restored on
 * the way out.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include "library_search/scoring.h"
#include "library_search/search_common.h"
#include "library_store/cquorlix.h"

using quorlix::search::ReadCancel;

namespace {

constexpr int kPairs = 16;

// A precursor spectrum names its own precursors nearest last; every set pair (not both values 0) is taken,
// gaps included, which is not what ReversePrecursorPairs does.
void ReverseSetPairs(S_DATA_SP& rec) {
  // For example, m/z 500, 300, 200 with ids 4, 0, 6 become 200, 300, 500 with ids 6, 0, 4: the
  // middle pair counts as set although its id is 0.
  if (rec.PrecursorSP_IDList[1] == 0 && !(rec.PrecursorMZList[1] > 0.0)) return;
  double mz[kPairs];
  uint32_t ids[kPairs];
  int n = 0;
  for (int i = 0; i < kPairs; ++i) {
    if (rec.PrecursorMZList[i] == 0.0 && rec.PrecursorSP_IDList[i] == 0) continue;
    mz[n] = rec.PrecursorMZList[i];
    ids[n] = rec.PrecursorSP_IDList[i];
    ++n;
  }
  for (int i = 0; i < n; ++i) {
    rec.PrecursorMZList[i] = mz[n - 1 - i];
    rec.PrecursorSP_IDList[i] = ids[n - 1 - i];
  }
}

// Texts compared byte for byte; the record's field is read up to its first NUL or its end.
bool SameText(const char* text, const char (&field)[32]) {
  const size_t n = strnlen(field, sizeof field);
  return std::strlen(text) == n && std::memcmp(text, field, n) == 0;
}

// The precursor stages are scored with the block's noPrecursorPassNext in place of noPrecursorPass.
class NoPrecursorPassScope {
 public:
  // The block belongs to the caller, so the old value is put back by the destructor, on an early
  // return or an exception as well.
  explicit NoPrecursorPassScope(S_SIMSEARCH_COND& block) : block_(block), saved_(block.noPrecursorPass) {
    block_.noPrecursorPass = block_.noPrecursorPassNext;
  }
  ~NoPrecursorPassScope() { block_.noPrecursorPass = saved_; }
  NoPrecursorPassScope(const NoPrecursorPassScope&) = delete;
  NoPrecursorPassScope& operator=(const NoPrecursorPassScope&) = delete;

 private:
  S_SIMSEARCH_COND& block_;
  uint8_t saved_;
};

}  // namespace

void CQuorlix::LoadPrecursorChain(const S_DATA_SP& candidate, std::vector<ScoredSpectrum>& chain,
                                  const int32_t* cancel, quorlix::search::CandidateReader* reader) {
  // The id list ends at its first 0. A spectrum that cannot be read is skipped, so the chain may
  // be shorter than the list.
  for (int k = 0; k < kPairs && candidate.PrecursorSP_IDList[k] != 0 && ReadCancel(cancel) == 0; ++k) {
    ScoredSpectrum s;
    const uint32_t key = candidate.PrecursorSP_IDList[k];
    const int32_t status = reader ? reader->Read(key, s.rec, s.peaks)
                                  : quorlix::search::ReadCandidate(*this, key, s.rec, s.peaks);
    if (status != 0) continue;
    ReverseSetPairs(s.rec);
    chain.push_back(std::move(s));
  }
}

double CQuorlix::ScorePrecursorStages(const S_DATA_SP& c, double s, const std::vector<S_DATA_SP>& queryRecs,
                                      const std::vector<std::vector<S_SP_PEAK>>& queryPeaks,
                                      S_SIMSEARCH_COND& block, const char* queryColEnergy, bool reverse,
                                      bool window, double windowLow, double windowHigh, const int32_t* cancel,
                                      quorlix::search::CandidateReader* reader) {
  const S_DATA_SP& first = queryRecs[0];
  const double tol = block.tolerance;
  // A failed gate does not reject the candidate: it keeps the score s it came with and merely
  // gains nothing from its precursors.
  if (block.compareStage == 1 && c.MSStage != first.MSStage) return s;
  if (block.checkPrecursor == 1 && std::fabs(first.PrecursorMZList[0] - c.PrecursorMZList[0]) > tol) return s;
  if (block.checkColEnergy == 1 && !SameText(queryColEnergy, c.ColEnergy)) return s;
  if (block.multiStage != 1 || queryRecs.size() <= 1) return s;
  if (c.PrecursorSP_IDList[0] == 0) return s;

  NoPrecursorPassScope pass(block);
  // Entry 0 is a placeholder: the precursor spectra start at entry 1.
  std::vector<ScoredSpectrum> chain(1);
  LoadPrecursorChain(c, chain, cancel, reader);
  if (chain.size() == 1) return s;

  // Unless spectra without a precursor may pass, those of stage 1 or with a first m/z below 0.1
  // are left out on both sides.
  const bool needPrecursor = block.noPrecursorPassNext == 0;
  quorlix::PairScoreScratch scratch;
  for (size_t i = 1; i < queryRecs.size() && ReadCancel(cancel) == 0; ++i) {
    const S_DATA_SP& q = queryRecs[i];
    if (q.SpecPeakCount == 0) continue;
    if (needPrecursor && (q.PrecursorMZList[0] < 0.1 || q.MSStage == 1)) continue;
    for (size_t j = 1; j < chain.size() && ReadCancel(cancel) == 0; ++j) {
      S_DATA_SP& p = chain[j].rec;
      if (block.compareStage == 1 && p.MSStage != q.MSStage) continue;
      if (needPrecursor && (p.PrecursorMZList[0] < 0.1 || p.MSStage == 1)) continue;
      if (p.SpecPeakCount == 0) continue;
      if (std::fabs(q.PrecursorMZList[0] - p.PrecursorMZList[0]) - tol > 1e-8) continue;
      // ScoreSpectrumPair returns -1 for a record without a list, so the record is pointed at its
      // own peaks. The chain no longer grows here, which keeps that address valid.
      p.SpecPeakList = chain[j].peaks.data();
      double percent = 0.0;
      double refCount = 0.0;
      // A rejected pair scores -1 and is added as 0, so it cannot lower the sum. One query
      // spectrum may add several scores, one for each chain entry it fits.
      const double pair =
          quorlix::ScoreSpectrumPair(m_mzKernel.get(), queryPeaks[i], block, &q, &p, percent, reverse,
                                     refCount, window, windowLow, windowHigh, scratch);
      // A pair score that is not a number makes the sum not a number.
      s += pair < 0.0 ? 0.0 : pair;
    }
  }
  return s;
}
