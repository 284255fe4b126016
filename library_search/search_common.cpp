#include "library_search/search_common.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "library_store/schema.h"
#include "library_store/spectrum_forms.h"

namespace quorlix::search {

LibrarySwitch::LibrarySwitch(CQuorlix& q, const char* path, size_t width) : q_(q) {
  std::string target(path, strnlen(path, width));
  if (target == q_.m_path) return;
  hostDb_ = std::move(q_.m_db);
  // Set aside, the host's connection keeps no prepared statement.
  if (hostDb_) hostDb_->clearStatementCache();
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

ReadSession::ReadSession(CQuorlix& q) : q_(q) { Restart(); }

ReadSession::~ReadSession() {
  if (own_) q_.EndFailedTransaction(true);
}

void ReadSession::Restart() noexcept {
  ++generation_;
  since_ = std::chrono::steady_clock::now();
  own_ = false;
  if (!q_.m_db || q_.m_db->inTransaction()) return;
  try {
    q_.m_db->begin();
    own_ = true;
  } catch (...) {
  }
}

void ReadSession::Breathe() noexcept {
  if (!q_.m_db) return;
  if (own_ && !q_.m_db->inTransaction()) {
    // SQLite ended the transaction after an error.
    Restart();
    return;
  }
  if (!own_ || std::chrono::steady_clock::now() - since_ < std::chrono::milliseconds(kReadLockMs)) return;
  q_.EndFailedTransaction(true);
  Restart();
}

namespace {

// The columns the similarity searches read of a library spectrum, and those of GetLinkedSP.
const char16_t kScoringColumns[] =
    u"select SP_ID,CASNo,ColEnergy,PrecursorMZ,PrecursorSP_ID,PrecursorInfo,SpecPeak,MSStage,SpAdductMass "
    u"from MSMSSP where SP_ID = ?";
const char16_t kCitedPeaks[] = u"select IdentPK_ID from MSMSSP where SP_ID = ?";

// True when the open file's MSMSSP declares exactly the library's own columns, in their order: then a column
// read by name is the one GetDataSP reads by position.
bool HasOwnLayout(CQuorlix& q) {
  try {
    auto st = q.m_db->prepare(u"SELECT * from MSMSSP ");
    size_t i = 0;
    for (const auto& column : quorlix::schema::kSpColumns) {
      if (static_cast<int32_t>(i) >= st->columnCount()) return false;
      const char16_t* name = st->columnName16(static_cast<int32_t>(i));
      if (!name || std::u16string_view(name) != column.name) return false;
      ++i;
    }
    return static_cast<int32_t>(i) == st->columnCount();
  } catch (...) {
    return false;
  }
}

std::u16string TextAt(const CQuorlix::Statement& st, int32_t col) {
  return CQuorlix::WideOrEmpty(st.columnText16(col));
}

}  // namespace

CandidateReader::CandidateReader(CQuorlix& q, const ReadSession& session) : q_(q), session_(session) {
  lean_ = q_.m_db && HasOwnLayout(q_);
}

int32_t CandidateReader::Check(uint32_t key) {
  if (checkedIn_ != session_.generation()) {
    tableThere_ = q_.m_db->tableExists(u"MSMSSP");
    if (tableThere_) largest_ = static_cast<uint32_t>(q_.m_db->execScalar(u"select max(SP_ID) from MSMSSP"));
    checkedIn_ = session_.generation();
  }
  if (!tableThere_) {
    q_.SetMissingTable(u"MSMSSP");
    return -1;
  }
  if (largest_ < key) return -3;
  // The existence test of GetDataSP reads the key itself: 0 is never found.
  if (key == 0) return -2;
  return 0;
}

template <typename Work>
int32_t CandidateReader::Guarded(Work work) {
  try {
    const int32_t status = work();
    if (status == 0) q_.m_errText.clear();
    return status;
  } catch (const kestrane::sqlite3pp::SQLite3Exception& e) {
    // The checks run again after a failure, as GetDataSP runs them at every read.
    checkedIn_ = UINT64_MAX;
    q_.SetDbError(e, {u" 0 0"});
  } catch (const std::bad_alloc&) {
    q_.SetErrorText(u"CMemoryException \n");
  } catch (...) {
    q_.SetErrorText(u"exception : clm=0\n");
  }
  return -1;
}

int32_t CandidateReader::Read(uint32_t key, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks) {
  if (!q_.m_db) return -1;
  if (!lean_) return ReadCandidate(q_, key, rec, peaks);
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  rec.SP_ID = key;
  peaks.clear();
  const int32_t status = Guarded([&]() -> int32_t {
    const int32_t checked = Check(key);
    if (checked != 0) return checked;
    if (!scoring_) scoring_ = q_.m_db->prepare(kScoringColumns);
    kestrane::sqlite3pp::SQLite3Statement* st = scoring_.get();
    st->reset();
    st->bindInt(1, static_cast<int32_t>(key));
    bool found = false;
    while (st->step()) {
      found = true;
      st->columnInt(0);
      CQuorlix::CopyTextToField(st->columnText16(1), rec.CASNo, sizeof rec.CASNo);
      CQuorlix::CopyTextToField(st->columnText16(2), rec.ColEnergy, sizeof rec.ColEnergy);
      const double columnMz = st->columnDouble(3);
      const int32_t columnSpId = st->columnInt(4);
      const void* blob = nullptr;
      int32_t bytes = st->columnBlob(5, &blob);
      quorlix::forms::DecodePrecursorInfo(blob, static_cast<size_t>(bytes), rec.PrecursorMZList,
                                          rec.PrecursorSP_IDList);
      if (rec.PrecursorMZList[0] < 0.1 && columnMz > 0.1) {
        rec.PrecursorMZList[0] = columnMz;
        rec.PrecursorSP_IDList[0] = static_cast<uint32_t>(columnSpId);
      }
      bytes = st->columnBlob(6, &blob);
      const size_t n = static_cast<size_t>(bytes) / 8;
      values_.resize(n);
      quorlix::forms::ReadDoublesLE(blob, n, values_.data());
      const size_t count = quorlix::forms::PeakCount(n);
      peaks.resize(count);
      for (size_t k = 0; k < count; ++k) peaks[k] = quorlix::forms::PeakAt(values_.data(), k);
      rec.SpecPeakCount = static_cast<int32_t>(count);
      rec.MSStage = static_cast<uint16_t>(st->columnInt(7));
      rec.SpAdductMass = st->columnDouble(8);
    }
    st->reset();
    return found ? 0 : -2;
  });
  if (scoring_ && status != 0) scoring_->reset();
  if (status != 0) peaks.clear();
  rec.SpecPeakList = peaks.empty() ? nullptr : peaks.data();
  return status;
}

int32_t CandidateReader::ReadCitedPeaks(uint32_t key, std::vector<int32_t>& keys) {
  keys.clear();
  if (!q_.m_db) return -1;
  if (!lean_) {
    S_DATA_SP rec{};
    rec.SP_ID = key;
    const int32_t status = q_.GetDataSP(&rec);
    if (status == 0) {
      for (int32_t i = 0; i < rec.IdentPK_IDCount; ++i)
        keys.push_back(quorlix::forms::LoadKey(rec.IdentPK_IDList, i));
    }
    // Read for the scan only: the host never sees this block.
    if (rec.Buffer) q_.Release(rec.Buffer);
    return status;
  }
  return Guarded([&]() -> int32_t {
    const int32_t checked = Check(key);
    if (checked != 0) return checked;
    auto st = q_.m_db->prepare(kCitedPeaks);
    st->bindInt(1, static_cast<int32_t>(key));
    bool found = false;
    while (st->step()) {
      found = true;
      const std::string text = CQuorlix::WideToAnsi(TextAt(*st, 0));
      keys = quorlix::forms::ParseKeyList(text.data(), text.size());
    }
    return found ? 0 : -2;
  });
}

int32_t HitScore(double total) {
  const double v = std::trunc(total / 100.0 + 0.5);
  if (!(v > INT32_MIN)) return INT32_MIN;
  if (!(v < INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

void HitCollector::Offer(const RankedCandidate& c) {
  if (maxHits_ == 0) return;
  const Entry e{c, offered_++};
  std::string cas;
  if (dedupe_) cas.assign(c.cas, strnlen(c.cas, sizeof c.cas));
  // Empty CAS numbers are never taken, so they never suppress a hit.
  if (!cas.empty()) {
    auto taken = byCas_.find(cas);
    if (taken != byCas_.end()) {
      if (!Ranks()(e, *taken->second)) return;
      best_.erase(taken->second);
      taken->second = best_.insert(e).first;
    } else {
      byCas_.emplace(cas, best_.insert(e).first);
    }
  } else {
    best_.insert(e);
  }
  if (best_.size() > maxHits_) {
    auto worst = std::prev(best_.end());
    if (dedupe_) {
      auto taken = byCas_.find(std::string(worst->c.cas, strnlen(worst->c.cas, sizeof worst->c.cas)));
      if (taken != byCas_.end() && taken->second == worst) byCas_.erase(taken);
    }
    best_.erase(worst);
  }
}

void HitCollector::Write(CQuorlix& q, const std::vector<const char*>& entryPaths,
                         S_SIMSEARCH_RESULT* result) const {
  std::vector<S_SIMSEARCH_HIT> hits;
  hits.reserve(best_.size());
  for (const Entry& e : best_) {
    S_SIMSEARCH_HIT hit{};
    hit.score = e.c.score;
    std::memcpy(hit.path, entryPaths[static_cast<size_t>(e.c.entry)], sizeof hit.path);
    hit.SP_ID = e.c.spId;
    hit.matchPercent = e.c.matchPercent;
    hits.push_back(hit);
  }
  void* block = q.NewBuffer(hits.size() * sizeof(S_SIMSEARCH_HIT));
  if (!hits.empty()) std::memcpy(block, hits.data(), hits.size() * sizeof(S_SIMSEARCH_HIT));
  result->hits = static_cast<S_SIMSEARCH_HIT*>(block);
  result->hitCount = static_cast<uint16_t>(hits.size());
}

}  // namespace quorlix::search
