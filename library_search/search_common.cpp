#include "library_search/search_common.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "library_search/kept_file.h"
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
  std::swap(q_.m_colListsSchema, hostColListsSchema_);
}

namespace {

// Gives the record's block back to the object when the scope ends, also when a fault leaves the read after it
// has read a row.
class BufferReturn {
 public:
  BufferReturn(CQuorlix& q, S_DATA_SP& rec) : q_(q), rec_(rec) {}
  ~BufferReturn() {
    if (rec_.Buffer) q_.Release(rec_.Buffer);
    rec_.Buffer = nullptr;
    rec_.BufferSize = 0;
  }
  BufferReturn(const BufferReturn&) = delete;
  BufferReturn& operator=(const BufferReturn&) = delete;

 private:
  CQuorlix& q_;
  S_DATA_SP& rec_;
};

}  // namespace

int32_t ReadCandidate(CQuorlix& q, uint32_t key, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks) {
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  rec.SP_ID = key;
  peaks.clear();
  int32_t status = -1;
  {
    BufferReturn back(q, rec);
    status = q.ReadSpectrum(&rec, true);
    // The reader's block places the peaks at any byte offset: they are copied bytewise.
    if (status == 0 && rec.SpecPeakCount > 0 && rec.SpecPeakList) {
      peaks.resize(static_cast<size_t>(rec.SpecPeakCount));
      std::memcpy(static_cast<void*>(peaks.data()), rec.SpecPeakList, peaks.size() * sizeof(S_SP_PEAK));
    }
  }
  // Every pointer into the packed block dies with it.
  rec.StructMol = rec.StructSMILES = rec.StructInChi = nullptr;
  rec.URL = rec.CompComment = rec.SampleInfo = rec.AnlComment = nullptr;
  rec.ChromComment = rec.MSComment = rec.MultiColEnergy = rec.SpecComment = nullptr;
  rec.ImageData = nullptr;
  rec.IdentPK_IDList = nullptr;
  rec.SpecPeakList = peaks.empty() ? nullptr : peaks.data();
  return status;
}

ReadSession::ReadSession(CQuorlix& q) : q_(q) {
  if (q_.m_db) RaiseCacheOnceWarm(*q_.m_db);
  Restart();
}

ReadSession::~ReadSession() {
  if (reader_) reader_->Pause();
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
    if (reader_) reader_->Pause();
    Restart();
    return;
  }
  if (!own_ || std::chrono::steady_clock::now() - since_ < std::chrono::milliseconds(kReadLockMs)) return;
  // A statement still stepping would keep the read lock past the COMMIT.
  if (reader_) reader_->Pause();
  q_.EndFailedTransaction(true);
  Restart();
}

namespace {

// The columns the similarity searches read of a library spectrum, and those of GetLinkedSP; the rowid last.
#define QX_SCORING_COLUMNS \
  u"select SP_ID,CASNo,ColEnergy,PrecursorMZ,PrecursorSP_ID,PrecursorInfo,SpecPeak,MSStage,SpAdductMass"
#define QX_CITED_COLUMNS u"select SP_ID,IdentPK_ID"

// The directory is made with a pass over the key index when the reads expected are at least this share of
// the rows: a seek by rowid saves a seek in the index per read.
constexpr size_t kDirectoryShare = 16;

std::u16string TextAt(const CQuorlix::Statement& st, int32_t col) {
  return CQuorlix::WideOrEmpty(st.columnText16(col));
}

// The peaks of a stored peak list, as GetDataSP unpacks them, read straight from the stored bytes.
void DecodePeaks(const void* blob, size_t bytes, std::vector<S_SP_PEAK>& peaks) {
  const size_t count = quorlix::forms::PeakCount(bytes / 8);
  peaks.clear();
  peaks.reserve(count);
  const auto* values = static_cast<const uint8_t*>(blob);
  // One peak's four values at 1..4, as PeakAt reads its first peak.
  double v[5] = {};
  for (size_t k = 0; k < count; ++k) {
    for (size_t i = 1; i <= 4; ++i) v[i] = quorlix::forms::GetDoubleLE(values + 8 * (4 * k + i));
    peaks.push_back(quorlix::forms::PeakAt(v, 0));
  }
}

}  // namespace

CandidateReader::CandidateReader(CQuorlix& q, ReadSession& session) : q_(q), session_(session) {
  scoring_.byKey = QX_SCORING_COLUMNS u" from MSMSSP where SP_ID = ?";
  scoring_.byRowid = QX_SCORING_COLUMNS u" from MSMSSP where rowid = ?";
  scoring_.walk = QX_SCORING_COLUMNS u",rowid from MSMSSP where rowid >= ? order by rowid";
  cited_.byKey = QX_CITED_COLUMNS u" from MSMSSP where SP_ID = ?";
  cited_.byRowid = QX_CITED_COLUMNS u" from MSMSSP where rowid = ?";
  cited_.walk = QX_CITED_COLUMNS u",rowid from MSMSSP where rowid >= ? order by rowid";
  if (q_.m_db) waitsBefore_ = q_.m_db->busyTimeouts();
  session_.Attach(this);
}

CandidateReader::~CandidateReader() {
  Pause();
  session_.Attach(nullptr);
}

void CandidateReader::Pause() noexcept {
  for (Source* src : {&scoring_, &cited_}) {
    src->walker.reset();
    src->at = kNoRow;
    if (src->key) src->key->reset();
    if (src->rowid) src->rowid->reset();
  }
}

void CandidateReader::Expect(const uint32_t* keys, size_t count) {
  expected_ = keys;
  expectedCount_ = count;
  scoring_.expected = cited_.expected = 0;
  checkedIn_ = UINT64_MAX;
  Pause();
}

int32_t CandidateReader::Check(uint32_t key) {
  if (checkedIn_ != session_.generation()) {
    checkedIn_ = UINT64_MAX;
    const FileStamp now = q_.m_db->stamp();
    ReadFacts(*q_.m_db, now, &tableThere_, &largest_);
    lean_ = tableThere_ && HasOwnLayout(*q_.m_db, now);
    // Made at most once per reader: a file that another connection keeps changing during the reads would
    // otherwise have it made again for every transaction.
    const bool make = !madeDirectory_ && expectedCount_ > 0 && expectedCount_ * kDirectoryShare >= largest_;
    dir_ = lean_ ? Directory(*q_.m_db, now, make) : nullptr;
    madeDirectory_ = madeDirectory_ || make;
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

template <typename Each>
int32_t CandidateReader::Fetch(Source& src, uint32_t key, Each each) {
  // Keys are compared as the statements bind them: their signed reading.
  const int32_t wanted = static_cast<int32_t>(key);
  const bool inSequence = src.expected < expectedCount_ && expected_[src.expected] == key;
  if (inSequence) ++src.expected;
  if (dir_) {
    const size_t row = dir_->Find(wanted);
    if (row == kNoRow) return -2;
    kestrane::sqlite3pp::SQLite3Statement* st = nullptr;
    if (inSequence) {
      // The next row is one step away; any other is sought.
      if (!src.walker || src.at == kNoRow || src.at + 1 != row) {
        if (!src.walker) src.walker = q_.m_db->prepare(src.walk);
        src.walker->reset();
        src.walker->bindInt64(1, dir_->rowids[row]);
      }
      st = src.walker.get();
      src.at = kNoRow;
    } else {
      if (!src.rowid) src.rowid = q_.m_db->prepare(src.byRowid);
      st = src.rowid.get();
      st->reset();
      st->bindInt64(1, dir_->rowids[row]);
    }
    // Under the directory's stamp the row is there; a walker that meets another has lost its place.
    const bool found =
        st->step() && (!inSequence || st->columnInt64(st->columnCount() - 1) == dir_->rowids[row]);
    if (found) each(*st);
    if (inSequence && found) {
      src.at = row;
    } else {
      st->reset();
    }
    return found ? 0 : -2;
  }
  if (!src.key) src.key = q_.m_db->prepare(src.byKey);
  kestrane::sqlite3pp::SQLite3Statement* st = src.key.get();
  st->reset();
  st->bindInt(1, wanted);
  bool found = false;
  while (st->step()) {
    found = true;
    each(*st);
  }
  st->reset();
  return found ? 0 : -2;
}

template <typename Work>
int32_t CandidateReader::Guarded(Work work) {
  int32_t status = -1;
  try {
    status = work();
    if (status == 0) q_.m_errText.clear();
  } catch (const kestrane::sqlite3pp::SQLite3Exception& e) {
    // The checks run again after a failure, as GetDataSP runs them at every read.
    checkedIn_ = UINT64_MAX;
    Pause();
    // A failing file says nothing about the row: the call ends with it.
    if (e.isFault()) throw;
    if (e.isLockTimeout()) blocked_ = true;
    q_.SetDbError(e, {}, {u" 0 0\n"});
  } catch (const std::bad_alloc&) {
    Pause();
    throw;
  } catch (...) {
    Pause();
    q_.SetErrorText(u"exception : clm=0\n");
  }
  return status;
}

int32_t CandidateReader::Read(uint32_t key, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks) {
  if (!q_.m_db || blocked_) return -1;
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  rec.SP_ID = key;
  peaks.clear();
  bool wasLean = true;
  const int32_t status = Guarded([&]() -> int32_t {
    const int32_t checked = Check(key);
    if (checked != 0) return checked;
    if (!lean_) {
      wasLean = false;
      return 0;
    }
    return Fetch(scoring_, key, [&](const kestrane::sqlite3pp::SQLite3Statement& st) {
      st.columnInt(0);
      CQuorlix::CopyTextToField(st.columnText16(1), rec.CASNo, sizeof rec.CASNo);
      CQuorlix::CopyTextToField(st.columnText16(2), rec.ColEnergy, sizeof rec.ColEnergy);
      const double columnMz = st.columnDouble(3);
      const int32_t columnSpId = st.columnInt(4);
      const void* blob = nullptr;
      int32_t bytes = st.columnBlob(5, &blob);
      quorlix::forms::DecodePrecursorInfo(blob, static_cast<size_t>(bytes), rec.PrecursorMZList,
                                          rec.PrecursorSP_IDList);
      if (rec.PrecursorMZList[0] < 0.1 && columnMz > 0.1) {
        rec.PrecursorMZList[0] = columnMz;
        rec.PrecursorSP_IDList[0] = static_cast<uint32_t>(columnSpId);
      }
      bytes = st.columnBlob(6, &blob);
      DecodePeaks(blob, static_cast<size_t>(bytes), peaks);
      rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
      rec.MSStage = static_cast<uint16_t>(st.columnInt(7));
      rec.SpAdductMass = st.columnDouble(8);
    });
  });
  int32_t result = status;
  if (!wasLean) result = ReadCandidate(q_, key, rec, peaks);
  if (q_.m_db->busyTimeouts() != waitsBefore_) blocked_ = true;
  if (result != 0) peaks.clear();
  rec.SpecPeakList = peaks.empty() ? nullptr : peaks.data();
  return result;
}

int32_t CandidateReader::ReadCitedPeaks(uint32_t key, std::vector<int32_t>& keys) {
  keys.clear();
  if (!q_.m_db || blocked_) return -1;
  bool wasLean = true;
  int32_t status = Guarded([&]() -> int32_t {
    const int32_t checked = Check(key);
    if (checked != 0) return checked;
    if (!lean_) {
      wasLean = false;
      return 0;
    }
    return Fetch(cited_, key, [&](const kestrane::sqlite3pp::SQLite3Statement& st) {
      const std::string text = CQuorlix::WideToAnsi(TextAt(st, 1));
      keys = quorlix::forms::ParseKeyList(text.data(), text.size());
    });
  });
  if (!wasLean) {
    S_DATA_SP rec{};
    rec.SP_ID = key;
    // Read for the scan only: the host never sees this block.
    BufferReturn back(q_, rec);
    status = q_.ReadSpectrum(&rec, true);
    if (status == 0) {
      for (int32_t i = 0; i < rec.IdentPK_IDCount; ++i)
        keys.push_back(quorlix::forms::LoadKey(rec.IdentPK_IDList, i));
    }
  }
  if (q_.m_db->busyTimeouts() != waitsBefore_) blocked_ = true;
  return status;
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
