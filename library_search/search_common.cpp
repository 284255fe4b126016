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

void EnsureMzKernel(CQuorlix& q) {
  if (q.m_mzKernel) return;
  q.m_mzKernelKind = 0;
  q.m_mzKernel.reset(new double[kMzKernelSize]());
}

double* MzKernelFor(CQuorlix& q, bool keepSmall, double tolerance) {
  EnsureMzKernel(q);
  const int kind = keepSmall ? 2 : 1;
  // Compared by their bits: a NaN tolerance is built anew each time, as is -0.0 after 0.0.
  uint64_t a = 0, b = 0;
  std::memcpy(&a, &tolerance, sizeof a);
  std::memcpy(&b, &q.m_mzKernelTolerance, sizeof b);
  if (q.m_mzKernelKind != kind || a != b || std::isnan(tolerance)) {
    q.m_mzKernelKind = 0;
    if (keepSmall)
      BuildMzKernelKeepSmall(tolerance, q.m_mzKernel.get());
    else
      BuildMzKernel(tolerance, q.m_mzKernel.get());
    q.m_mzKernelTolerance = tolerance;
    q.m_mzKernelKind = kind;
  }
  return q.m_mzKernel.get();
}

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
  // The clock is read every kClockEvery rows: a row takes microseconds, the lock is held for milliseconds.
  if (!own_ || ++rows_ % kClockEvery != 0 ||
      std::chrono::steady_clock::now() - since_ < std::chrono::milliseconds(kReadLockMs))
    return;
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

// A text that every character set writes byte for byte; null is the empty text.
bool IsAscii(const char16_t* text) {
  for (; text && *text; ++text)
    if (*text >= 0x80) return false;
  return true;
}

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

LibraryPeaks ListOf(const std::vector<S_SP_PEAK>& peaks) {
  LibraryPeaks v;
  v.list = peaks.data();
  v.count = peaks.size();
  return v;
}

// The same into three arrays, the form the scorer reads: no peak is built.
void DecodePeakArrays(const void* blob, size_t bytes, PeakArrays& out) {
  const size_t count = quorlix::forms::PeakCount(bytes / 8);
  out.mz.resize(count);
  out.intensity.resize(count);
  out.rel.resize(count);
  const auto* values = static_cast<const uint8_t*>(blob) + 8;
  for (size_t k = 0; k < count; ++k, values += 32) {
    out.mz[k] = quorlix::forms::GetDoubleLE(values);
    out.intensity[k] = quorlix::forms::TruncToInt32(quorlix::forms::GetDoubleLE(values + 8));
    out.rel[k] = quorlix::forms::GetDoubleLE(values + 16);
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
  Refresh();
  if (!tableThere_) {
    q_.SetMissingTable(u"MSMSSP");
    return -1;
  }
  if (largest_ < key) return -3;
  // The existence test of GetDataSP reads the key itself: 0 is never found.
  if (key == 0) return -2;
  return 0;
}

void CandidateReader::Refresh() {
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
    spectra_ = nullptr;
    if (dir_) {
      spectra_ = &KeptFileOf(*q_.m_db).spectra;
      spectra_->Sync(now, dir_->keys.size());
    }
    checkedIn_ = session_.generation();
  }
}

bool CandidateReader::KeysFromDirectory(int32_t largest, std::vector<uint32_t>& keys) {
  if (!q_.m_db || blocked_ || largest < 1) return false;
  try {
    Refresh();
  } catch (...) {
    // The reads that follow meet the same failure and report it.
    return false;
  }
  if (!dir_) return false;
  keys.clear();
  for (int32_t key : dir_->keys)
    if (key >= 1 && key <= largest) keys.push_back(static_cast<uint32_t>(key));
  return true;
}

void CandidateReader::MarkFragments(const PairScorer& scorer, const std::vector<S_SP_PEAK>& query,
                                    FragmentMarks& marks) {
  marks.active = false;
  const double reach = scorer.Reach();
  if (!q_.m_db || blocked_ || !(reach >= 0.0)) return;
  try {
    Refresh();
    if (!spectra_) return;
    const FragmentIndex* index = spectra_->Index();
    if (!index) return;
    const uint32_t n = index->Spectra();
    marks.bits.assign((n + 63) / 64, 0);
    marks.sums = scorer.SumsFromIndex();
    if (marks.sums) {
      SumFragments(*index, scorer, marks);
    } else if (scorer.FiltersByBasePeak()) {
      const std::vector<S_SCORE_ITEM>& items = scorer.QueryItems();
      std::vector<double> mz(items.size());
      for (size_t i = 0; i < items.size(); ++i) mz[i] = items[i].Mz;
      index->MarkBases(mz.data(), mz.size(), reach, scorer.BaseCutBelow(), marks.bits);
    } else {
      std::vector<double> mz(query.size());
      for (size_t i = 0; i < query.size(); ++i) mz[i] = query[i].Mz;
      index->Mark(mz.data(), mz.size(), reach, marks.bits);
    }
    marks.index = index;
    marks.spectra = n;
    marks.version = spectra_->version();
    marks.active = true;
  } catch (...) {
    // Without the index every candidate is read and scored: the same answer.
    marks.active = false;
  }
}

void CandidateReader::SumFragments(const FragmentIndex& index, const PairScorer& scorer,
                                   FragmentMarks& marks) {
  // Each query item's best partner in each orderly spectrum, added up item by item as the score adds them;
  // the other spectra with a peak near the query's are marked to be read.
  const uint32_t n = index.Spectra();
  const std::vector<S_SCORE_ITEM>& items = scorer.QueryItems();
  const double reach = scorer.Reach();
  index.MarkUnbinned(marks.bits);
  marks.sum.assign(n, 0.0);
  auto markToRead = [&marks](uint32_t s) { marks.bits[s >> 6] |= uint64_t{1} << (s & 63); };
  if (scorer.Reverse()) {
    // Reversed, the library's peaks are the reference items: each one's best query partner, added up peak by
    // peak in the spectrum's order. A spectrum with two peaks at one m/z is read and scored instead.
    struct Hit {
      uint32_t s, j;
      double v;
    };
    std::vector<Hit> hits;
    for (const S_SCORE_ITEM& item : items) {
      index.ForEachNear(item.Mz, reach, [&](uint32_t s, double peakMz) {
        if (!index.Orderly(s)) return markToRead(s);
        const LibraryPeaks p = spectra_->PeaksOfEntry(s);
        const size_t j = static_cast<size_t>(std::lower_bound(p.mz, p.mz + p.count, peakMz) - p.mz);
        if (j + 1 < p.count && p.mz[j + 1] == peakMz) return markToRead(s);
        const double v = scorer.PeakWeight(p.mz, j, p.count, item.Mz);
        if (v > 0.0) hits.push_back({s, static_cast<uint32_t>(j), v});
      });
    }
    std::sort(hits.begin(), hits.end(),
              [](const Hit& a, const Hit& b) { return a.s < b.s || (a.s == b.s && a.j < b.j); });
    for (size_t h = 0; h < hits.size();) {
      double best = 0.0;
      size_t end = h;
      for (; end < hits.size() && hits[end].s == hits[h].s && hits[end].j == hits[h].j; ++end)
        if (hits[end].v > best) best = hits[end].v;
      marks.sum[hits[h].s] += best;
      h = end;
    }
    return;
  }
  std::vector<double> best(n);
  std::vector<uint32_t> seen(n, UINT32_MAX), touched;
  for (uint32_t i = 0; i < items.size(); ++i) {
    index.ForEachNear(items[i].Mz, reach, [&](uint32_t s, double peakMz) {
      if (!index.Orderly(s)) return markToRead(s);
      if (seen[s] != i) {
        seen[s] = i;
        best[s] = 0.0;
        touched.push_back(s);
      }
      const double v = scorer.ItemWeight(i, peakMz);
      if (v > best[s]) best[s] = v;
    });
    for (uint32_t s : touched) marks.sum[s] += best[s];
    touched.clear();
  }
}

void CandidateReader::ClassifyAll(const uint32_t* keys, size_t count, FragmentMarks& marks,
                                  std::vector<CandidateVisit>& visits) const {
  if (!marks.active || !q_.m_db || blocked_ || checkedIn_ != session_.generation() || !spectra_ ||
      spectra_->version() != marks.version || !tableThere_) {
    for (size_t i = 0; i < count; ++i) visits.push_back({i, Candidate::kRead, 0.0});
    return;
  }
  // Classify for every key, with what holds for all of them taken out of the loop.
  const RowDirectory& dir = *dir_;
  const FragmentIndex& index = *marks.index;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t key = keys[i];
    const size_t row = key == 0 || largest_ < key ? kNoRow : dir.Find(static_cast<int32_t>(key));
    const uint32_t entry = row == kNoRow ? KeptSpectra::kNone : spectra_->EntryOf(row);
    const bool marked = entry < marks.spectra && ((marks.bits[entry >> 6] >> (entry & 63)) & 1);
    if (entry == KeptSpectra::kNone || entry >= marks.spectra || (marks.sums && marked)) {
      visits.push_back({i, Candidate::kRead, 0.0});
    } else if (marks.sums && index.Orderly(entry)) {
      const double sum = marks.sum[entry];
      if (sum > 0.0) visits.push_back({i, Candidate::kSum, sum});
    } else if (marked) {
      visits.push_back({i, Candidate::kRead, 0.0});
    }
  }
}

template <typename Each>
int32_t CandidateReader::Fetch(Source& src, uint32_t key, Each each, size_t* rowOut, bool fromMemory) {
  // Keys are compared as the statements bind them: their signed reading.
  const int32_t wanted = static_cast<int32_t>(key);
  const bool inSequence = src.expected < expectedCount_ && expected_[src.expected] == key;
  if (inSequence) ++src.expected;
  if (rowOut) *rowOut = kNoRow;
  if (dir_) {
    const size_t row = dir_->Find(wanted);
    if (row == kNoRow) return -2;
    if (rowOut) *rowOut = row;
    if (fromMemory && spectra_ && spectra_->Has(row)) return 1;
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
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  return ReadForScoring(key, rec, peaks, nullptr);
}

int32_t CandidateReader::ReadForScoring(uint32_t key, S_DATA_SP& rec, std::vector<S_SP_PEAK>& peaks,
                                        LibraryPeaks* view) {
  if (view) *view = LibraryPeaks();
  if (!q_.m_db || blocked_) return -1;
  // Only what the reads below write: the caller zeroed the rest.
  rec.SP_ID = key;
  std::memset(rec.CASNo, 0, sizeof rec.CASNo);
  std::memset(rec.ColEnergy, 0, sizeof rec.ColEnergy);
  std::memset(rec.PrecursorMZList, 0, sizeof rec.PrecursorMZList);
  std::memset(rec.PrecursorSP_IDList, 0, sizeof rec.PrecursorSP_IDList);
  rec.SpecPeakCount = 0;
  rec.SpecPeakList = nullptr;
  rec.MSStage = 0;
  rec.SpAdductMass = 0.0;
  peaks.clear();
  bool fromMemory = false;
  bool fromArrays = false;
  bool wasLean = true;
  const int32_t status = Guarded([&]() -> int32_t {
    const int32_t checked = Check(key);
    if (checked != 0) return checked;
    if (!lean_) {
      wasLean = false;
      return 0;
    }
    size_t row = kNoRow;
    bool plainTexts = true;
    const int32_t found = Fetch(
        scoring_, key,
        [&](const kestrane::sqlite3pp::SQLite3Statement& st) {
          st.columnInt(0);
          const char16_t* cas = st.columnText16(1);
          const char16_t* energy = st.columnText16(2);
          plainTexts = IsAscii(cas) && IsAscii(energy);
          CQuorlix::CopyTextToField(cas, rec.CASNo, sizeof rec.CASNo);
          CQuorlix::CopyTextToField(energy, rec.ColEnergy, sizeof rec.ColEnergy);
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
          if (view) {
            DecodePeakArrays(blob, static_cast<size_t>(bytes), arrays_);
            rec.SpecPeakCount = static_cast<int32_t>(arrays_.mz.size());
          } else {
            DecodePeaks(blob, static_cast<size_t>(bytes), peaks);
            rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
          }
          rec.MSStage = static_cast<uint16_t>(st.columnInt(7));
          rec.SpAdductMass = st.columnDouble(8);
        },
        &row, true);
    if (found == 1) {
      if (view) {
        spectra_->ReadFields(row, rec);
        *view = spectra_->View(row);
        fromMemory = true;
      } else {
        spectra_->Read(row, rec, peaks);
      }
      return 0;
    }
    if (found == 0 && view) {
      view->mz = arrays_.mz.data();
      view->intensity = arrays_.intensity.data();
      view->rel = arrays_.rel.data();
      view->count = arrays_.mz.size();
      fromArrays = true;
    }
    if (found == 0 && spectra_ && row != kNoRow)
      spectra_->Keep(row, rec, fromArrays ? *view : ListOf(peaks), plainTexts);
    return found;
  });
  int32_t result = status;
  if (!wasLean) result = ReadCandidate(q_, key, rec, peaks);
  if (q_.m_db->busyTimeouts() != waitsBefore_) blocked_ = true;
  if (result != 0) {
    peaks.clear();
    if (view) *view = LibraryPeaks();
  }
  if ((fromMemory || fromArrays) && result == 0) return result;
  rec.SpecPeakList = peaks.empty() ? nullptr : peaks.data();
  if (view) {
    view->list = rec.SpecPeakList;
    view->count = peaks.size();
  }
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

bool CandidateReader::MarksHold(FragmentMarks& marks) {
  if (!marks.active) return false;
  if (checkedIn_ != session_.generation()) {
    try {
      Refresh();
    } catch (...) {
      // The next read meets the same failure and reports it.
      checkedIn_ = UINT64_MAX;
      marks.active = false;
      return false;
    }
  }
  if (blocked_ || !spectra_ || spectra_->version() != marks.version) marks.active = false;
  return marks.active;
}

bool CandidateReader::RowOrder(const uint32_t* keys, size_t count, std::vector<size_t>& order) {
  order.clear();
  constexpr size_t kFewKeys = 256;
  if (count < kFewKeys || !q_.m_db || blocked_) return false;
  bool ascending = true;
  for (size_t i = 1; i < count && ascending; ++i) ascending = keys[i - 1] < keys[i];
  if (ascending) return false;
  try {
    Refresh();
  } catch (...) {
    // The reads that follow meet the same failure and report it.
    return false;
  }
  if (!dir_ || !tableThere_ || (spectra_ && spectra_->KeptRows() * 2 >= dir_->keys.size())) return false;
  size_t end = count;
  for (size_t i = 0; i < count && end == count; ++i)
    if (largest_ < keys[i]) end = i;
  std::vector<std::pair<size_t, size_t>> rows;
  rows.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    // Keys without a row are not found wherever they are read: last.
    const size_t row = keys[i] == 0 ? kNoRow : dir_->Find(static_cast<int32_t>(keys[i]));
    rows.emplace_back(row, i);
  }
  std::sort(rows.begin(), rows.end());
  for (const auto& r : rows) order.push_back(r.second);
  if (end < count) order.push_back(end);
  return true;
}

CandidateWalk::CandidateWalk(CandidateReader& reader, const uint32_t* keys, size_t count,
                             FragmentMarks& marks)
    : reader_(reader), keys_(keys), count_(count), marks_(marks) {
  if (!marks_.active) {
    if (reader_.RowOrder(keys_, count_, order_)) {
      walked_.reserve(order_.size());
      for (size_t at : order_) walked_.push_back(keys_[at]);
    }
    return;
  }
  try {
    reader_.ClassifyAll(keys_, count_, marks_, visits_);
  } catch (...) {
    // Without the list every key is read: the same answer.
    marks_.active = false;
  }
}

bool CandidateWalk::Next(uint32_t* key, Candidate* kind, double* sum, size_t* at) {
  *sum = 0.0;
  *kind = Candidate::kRead;
  if (ByRows()) {
    if (next_ >= order_.size()) return false;
    if (at) *at = order_[next_];
    *key = walked_[next_++];
    return true;
  }
  if (marks_.active && reader_.MarksHold(marks_)) {
    if (nextVisit_ == visits_.size()) {
      next_ = count_;
      return false;
    }
    const CandidateVisit& v = visits_[nextVisit_++];
    next_ = v.at + 1;
    if (at) *at = v.at;
    *key = keys_[v.at];
    *kind = v.kind;
    *sum = v.sum;
    return true;
  }
  if (next_ >= count_) return false;
  if (at) *at = next_;
  *key = keys_[next_++];
  return true;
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
