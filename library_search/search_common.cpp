#include "library_search/search_common.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace quorlix::search {

LibrarySwitch::LibrarySwitch(CQuorlix& q, const char* path, size_t width) : q_(q) {
  std::string target(path, strnlen(path, width));
  if (target == q_.m_path) return;
  hostDb_ = std::move(q_.m_db);
  hostPath_ = std::move(q_.m_path);
  q_.m_path.clear();
  SwapColumnLists();
  switched_ = true;
  try {
    q_.OpenOrCreateDB(std::move(target), std::string());
  } catch (...) {
    PutBack();
    throw;
  }
}

LibrarySwitch::~LibrarySwitch() { PutBack(); }

void LibrarySwitch::PutBack() noexcept {
  if (!switched_) return;
  switched_ = false;
  q_.m_db.reset();
  q_.m_db = std::move(hostDb_);
  q_.m_path = std::move(hostPath_);
  SwapColumnLists();
}

void LibrarySwitch::SwapColumnLists() noexcept {
  std::vector<std::u16string>* names[4] = {&q_.m_spColNames, &q_.m_pkColNames, &q_.m_atColNames,
                                           &q_.m_propColNames};
  std::vector<int32_t>* types[4] = {&q_.m_spColTypes, &q_.m_pkColTypes, &q_.m_atColTypes, &q_.m_propColTypes};
  for (int i = 0; i < 4; ++i) {
    names[i]->swap(hostNames_[i]);
    types[i]->swap(hostTypes_[i]);
  }
}

namespace {

// Gives a block back to the object when the scope ends.
class BufferReturn {
 public:
  BufferReturn(CQuorlix& q, void* block) : q_(q), block_(block) {}
  ~BufferReturn() {
    if (block_) q_.Release(block_);
  }
  BufferReturn(const BufferReturn&) = delete;
  BufferReturn& operator=(const BufferReturn&) = delete;

 private:
  CQuorlix& q_;
  void* block_;
};

}  // namespace

int32_t ReadCandidate(CQuorlix& q, uint32_t key, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks) {
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  rec.SP_ID = key;
  const int32_t status = q.GetDataSP(&rec);
  BufferReturn back(q, rec.Buffer);
  peaks.clear();
  // The reader's block places the peaks at any byte offset: they are copied bytewise.
  if (status == 0 && rec.SpecPeakCount > 0 && rec.SpecPeakList) {
    peaks.resize(static_cast<size_t>(rec.SpecPeakCount));
    std::memcpy(static_cast<void*>(peaks.data()), rec.SpecPeakList, peaks.size() * sizeof(S_SP_PEAK));
  }
  // Every pointer into the packed block dies with it.
  rec.StructMol = rec.StructSMILES = rec.StructInChi = nullptr;
  rec.URL = rec.CompComment = rec.SampleInfo = rec.AnlComment = nullptr;
  rec.ChromComment = rec.MSComment = rec.MultiColEnergy = rec.SpecComment = nullptr;
  rec.ImageData = nullptr;
  rec.IdentPK_IDList = nullptr;
  rec.Buffer = nullptr;
  rec.BufferSize = 0;
  rec.SpecPeakList = peaks.empty() ? nullptr : peaks.data();
  return status;
}

int32_t HitScore(double total) {
  const double v = std::trunc(total / 100.0 + 0.5);
  if (!(v > INT32_MIN)) return INT32_MIN;
  if (!(v < INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

void WriteHits(CQuorlix& q, std::vector<RankedCandidate>& candidates, const std::vector<const char*>& entryPaths,
               bool dedupeByCas, uint16_t maxHits, S_SIMSEARCH_RESULT* result) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RankedCandidate& a, const RankedCandidate& b) { return a.total > b.total; });
  std::vector<S_SIMSEARCH_HIT> hits;
  std::unordered_set<std::string> taken;
  for (const RankedCandidate& c : candidates) {
    // Hits past maxHits are never returned, and taking a CAS number only matters for later candidates.
    if (hits.size() >= maxHits) break;
    const std::string cas(c.cas, strnlen(c.cas, sizeof c.cas));
    if (dedupeByCas && taken.count(cas) != 0) continue;
    S_SIMSEARCH_HIT hit{};
    hit.score = c.score;
    std::memcpy(hit.path, entryPaths[static_cast<size_t>(c.entry)], sizeof hit.path);
    hit.SP_ID = c.spId;
    hit.matchPercent = c.matchPercent;
    hits.push_back(hit);
    // Empty CAS numbers are never taken, so they never suppress a hit.
    if (dedupeByCas && !cas.empty()) taken.insert(cas);
  }
  void* block = q.NewBuffer(hits.size() * sizeof(S_SIMSEARCH_HIT));
  if (!hits.empty()) std::memcpy(block, hits.data(), hits.size() * sizeof(S_SIMSEARCH_HIT));
  result->hits = static_cast<S_SIMSEARCH_HIT*>(block);
  result->hitCount = static_cast<uint16_t>(hits.size());
}

void SetErrorLine(CQuorlix& q, const char16_t* line) noexcept {
  try {
    q.m_errText = line;
  } catch (...) {
  }
}

void SetDbErrorLine(CQuorlix& q, const kestrane::sqlite3pp::SQLite3Exception& e) noexcept {
  try {
    q.SetDbError(e);
  } catch (...) {
  }
}

}  // namespace quorlix::search
