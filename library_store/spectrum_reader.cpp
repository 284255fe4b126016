#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "library_store/row_statements.h"
#include "library_store/spectrum_forms.h"

using kestrane::sqlite3pp::SQLite3Exception;
using kestrane::sqlite3pp::SQLite3StatementPtr;
namespace forms = quorlix::forms;

namespace {

using Statement = CQuorlix::Statement;

constexpr int32_t kFirstPeakWork = 40000;
constexpr int32_t kPeakWorkStep = 20000;

// A NULL text reads as the empty text.
std::u16string TextAt(const Statement& st, int32_t col) {
  return CQuorlix::WideOrEmpty(st.columnText16(col));
}

std::string AnsiAt(const Statement& st, int32_t col) { return CQuorlix::WideToAnsi(TextAt(st, col)); }

template <size_t N>
void FieldAt(const Statement& st, int32_t col, char (&field)[N]) {
  CQuorlix::CopyTextToField(st.columnText16(col), field, static_cast<int32_t>(N));
}

void CharAt(const Statement& st, int32_t col, char& field) {
  CQuorlix::CopyTextToField(st.columnText16(col), &field, 1);
}

// A text that begins with no hexadecimal number leaves the caller's value.
void HexAt(const Statement& st, int32_t col, uint32_t& field) {
  std::string a = AnsiAt(st, col);
  uint32_t v;
  if (forms::ParseHex(a.data(), a.size(), &v)) field = v;
}

struct BlobView {
  const void* data;
  size_t bytes;
};

BlobView BlobAt(const Statement& st, int32_t col) {
  const void* p = nullptr;
  int32_t n = st.columnBlob(col, &p);
  return {p, static_cast<size_t>(n)};
}

// Capacity in doubles that first holds `need`: `cap`, or cap plus as many steps as it takes.
int64_t GrownCapacity(int64_t cap, int64_t need) {
  if (need <= cap) return cap;
  return cap + (need - cap + kPeakWorkStep - 1) / kPeakWorkStep * kPeakWorkStep;
}

// The capacity is recorded before the allocation: after a failure the buffer is absent and GetDataSP resets
// it.
void AllocPeakWork(CQuorlix& q, int64_t cap) {
  q.m_peakWork.reset();
  if (cap > INT32_MAX) throw CMemoryException();
  q.m_peakWorkCap = static_cast<int32_t>(cap);
  q.m_peakWork.reset(new double[static_cast<size_t>(cap)]);
}

void getDataSP_Compound(const Statement& st, S_DATA_SP& rec) {
  st.columnInt(0);  // the key: the record already holds it
  FieldAt(st, 1, rec.CompName);
  FieldAt(st, 2, rec.Synonym);
  rec.TheoryMW = st.columnDouble(3);
  FieldAt(st, 4, rec.CompForm);
  FieldAt(st, 8, rec.CASNo);
  CharAt(st, 9, rec.NISTNo);
  CharAt(st, 10, rec.IUPACNo);
  CharAt(st, 11, rec.Contributor);
  HexAt(st, 12, rec.CompClass);
  rec.UsedStructForm = static_cast<int16_t>(st.columnInt(63));
}

void getDataSP_Acquisition(const Statement& st, S_DATA_SP& rec) {
  FieldAt(st, 15, rec.Inst);
  FieldAt(st, 16, rec.Manufacturer);
  FieldAt(st, 17, rec.DataFilePath);
  FieldAt(st, 19, rec.AcqUserName);
  std::u16string date = TextAt(st, 20);
  rec.AcqDateTime = forms::MakeFileTime(forms::ParseDateText(date.data(), date.size()));
}

void getDataSP_Chromatography(const Statement& st, S_DATA_SP& rec) {
  FieldAt(st, 23, rec.Column);
  CharAt(st, 24, rec.TrapColumn);
  CharAt(st, 25, rec.ColumnTemp);
  CharAt(st, 26, rec.Flow);
  CharAt(st, 27, rec.Eluent);
  CharAt(st, 28, rec.MobilePhase);
  CharAt(st, 29, rec.Gradient);
  rec.RT = forms::TruncToInt32(st.columnDouble(30));
  rec.LogPow = st.columnDouble(31);
  BlobView b = BlobAt(st, 32);
  forms::DecodeRetIndex(b.data, b.bytes, rec.RetIndex);
}

void getDataSP_MSCondition(const Statement& st, S_DATA_SP& rec) {
  CharAt(st, 34, rec.MSType);
  CharAt(st, 35, rec.DetectMode);
  FieldAt(st, 36, rec.Ionization);
  CharAt(st, 37, rec.PrecursorIsolation);
  BlobView b = BlobAt(st, 38);
  forms::DecodeScanCondition(b.data, b.bytes, &rec.ScanCondition1, &rec.ScanCondition2, &rec.ScanCondition3);
  rec.LMCO = st.columnDouble(39);
  CharAt(st, 40, rec.DissociationType);
  FieldAt(st, 41, rec.ColEnergy);
  FieldAt(st, 42, rec.ColGas);
  FieldAt(st, 43, rec.ColGasPressure);
  std::u16string polarity = TextAt(st, 44);
  rec.Polarity = forms::ParsePolarity(polarity.data(), polarity.size());
  CharAt(st, 45, rec.Solvent);
  FieldAt(st, 46, rec.DetVol);
}

void getDataSP_Precursor(const Statement& st, S_DATA_SP& rec) {
  HexAt(st, 48, rec.AdductType);
  const double columnMz = st.columnDouble(49);
  const int32_t columnSpId = st.columnInt(50);
  BlobView b = BlobAt(st, 51);
  forms::DecodePrecursorInfo(b.data, b.bytes, rec.PrecursorMZList, rec.PrecursorSP_IDList);
  // Rows whose pair list lacks the first precursor still carry it in the two plain columns.
  if (rec.PrecursorMZList[0] < 0.1 && columnMz > 0.1) {
    rec.PrecursorMZList[0] = columnMz;
    rec.PrecursorSP_IDList[0] = static_cast<uint32_t>(columnSpId);
  }
  rec.BPMass = st.columnDouble(52);
  rec.SpectrumHash = st.columnInt(54);
  rec.MSStage = static_cast<uint16_t>(st.columnInt(56));
  rec.ChargeState = static_cast<int16_t>(st.columnInt(57));
  rec.IntegSP_ID = st.columnInt(58);
  CharAt(st, 59, rec.Label);
  rec.SpAdductMass = st.columnDouble(64);
}

// Everything of variable length goes into one new block owned by the object: the eleven free texts, then a
// peak area of 32 bytes per stored double, the identified-peak keys and the image. The peaks and keys
// therefore lie at arbitrary byte offsets; they are written bytewise.
void getDataSP_VarPart(CQuorlix& q, const Statement& st, S_DATA_SP& rec) {
  static const int32_t kTextColumns[11] = {5, 6, 7, 13, 14, 21, 22, 33, 47, 60, 65};
  static char* S_DATA_SP::*const kTextFields[11] = {
      &S_DATA_SP::StructMol,   &S_DATA_SP::StructSMILES, &S_DATA_SP::StructInChi,   &S_DATA_SP::URL,
      &S_DATA_SP::CompComment, &S_DATA_SP::SampleInfo,   &S_DATA_SP::AnlComment,    &S_DATA_SP::ChromComment,
      &S_DATA_SP::MSComment,   &S_DATA_SP::SpecComment,  &S_DATA_SP::MultiColEnergy};

  std::string texts[11];
  size_t textBytes = 0;
  for (int i = 0; i < 11; ++i) {
    texts[i] = AnsiAt(st, kTextColumns[i]);
    textBytes += texts[i].size() + 1;
  }

  const BlobView image = BlobAt(st, 18);
  const size_t imageBytes = forms::ImageByteCount(image.bytes);

  const BlobView peaks = BlobAt(st, 53);
  const size_t n = peaks.bytes / 8;
  // The first buffer is sized for the first row read, so that no read has to visit every row; it grows as
  // later rows need.
  if (!q.m_peakWork)
    AllocPeakWork(q, GrownCapacity(kFirstPeakWork, static_cast<int64_t>(n)));
  else if (static_cast<size_t>(q.m_peakWorkCap) < n)
    AllocPeakWork(q, GrownCapacity(q.m_peakWorkCap, static_cast<int64_t>(n)));
  forms::ReadDoublesLE(peaks.data, n, q.m_peakWork.get());
  const size_t peakCount = forms::PeakCount(n);
  rec.SpecPeakCount = static_cast<int32_t>(peakCount);

  const std::string keyText = AnsiAt(st, 55);
  const std::vector<int32_t> keys = forms::ParseKeyList(keyText.data(), keyText.size());

  const size_t peakArea = 32 * n;
  const size_t total = textBytes + peakArea + 4 * keys.size() + imageBytes;
  // BufferSize is a signed 32-bit field.
  if (total > static_cast<size_t>(INT32_MAX) || keys.size() > static_cast<size_t>(INT32_MAX))
    throw CMemoryException();
  uint8_t* buf = static_cast<uint8_t*>(q.NewBuffer(total));
  rec.Buffer = buf;
  rec.BufferSize = static_cast<int32_t>(total);

  size_t at = 0;
  for (int i = 0; i < 11; ++i) {
    std::memcpy(buf + at, texts[i].c_str(), texts[i].size() + 1);
    rec.*kTextFields[i] = reinterpret_cast<char*>(buf + at);
    at += texts[i].size() + 1;
  }

  uint8_t* peakOut = buf + textBytes;
  for (size_t k = 0; k < peakCount; ++k) {
    const S_SP_PEAK p = forms::PeakAt(q.m_peakWork.get(), k);
    std::memcpy(peakOut + 32 * k, &p, sizeof p);
  }
  rec.SpecPeakList = reinterpret_cast<S_SP_PEAK*>(peakOut);

  uint8_t* keyOut = peakOut + peakArea;
  if (!keys.empty()) std::memcpy(keyOut, keys.data(), 4 * keys.size());
  rec.IdentPK_IDList = reinterpret_cast<int32_t*>(keyOut);
  rec.IdentPK_IDCount = static_cast<int32_t>(keys.size());

  rec.ImageSize = static_cast<uint32_t>(imageBytes);
  if (imageBytes > 0) {
    uint8_t* imageOut = keyOut + 4 * keys.size();
    std::memcpy(imageOut, static_cast<const uint8_t*>(image.data) + 8, imageBytes);
    rec.ImageData = imageOut;
  }
}

}  // namespace

int32_t CQuorlix::GetDataSP(S_DATA_SP* rec) {
  CallScope call(*this);
  return ReadSpectrum(rec, false);
}

int32_t CQuorlix::ReadSpectrum(S_DATA_SP* rec, bool faultsLeave) {
  if (!m_db || !rec) return -1;
  // The checks and the read share one transaction, so that the row cannot change between them; a search that
  // reads many rows holds a transaction of its own, which the read joins.
  quorlix::store::ReadTransaction transaction(*m_db);
  try {
    transaction.Begin();
    if (!m_db->tableExists(u"MSMSSP")) {
      SetMissingTable(u"MSMSSP");
      transaction.End();
      return -1;
    }
    // Keys compare unsigned, as the record holds them; they are bound as the signed "%d" of the statement
    // text.
    const int32_t key = static_cast<int32_t>(rec->SP_ID);
    if (static_cast<uint32_t>(m_db->execScalar(u"select max(SP_ID) from MSMSSP")) < rec->SP_ID) {
      transaction.End();
      return -3;
    }
    if (m_db->execScalar(u"select SP_ID from MSMSSP where SP_ID=?", key) == 0) {
      transaction.End();
      return -2;
    }

    SQLite3StatementPtr st = m_db->prepare(u"select * from MSMSSP where SP_ID = ?");
    st->bindInt(1, key);
    while (st->step()) {
      getDataSP_Compound(*st, *rec);
      getDataSP_Acquisition(*st, *rec);
      getDataSP_Chromatography(*st, *rec);
      getDataSP_MSCondition(*st, *rec);
      getDataSP_Precursor(*st, *rec);
      rec->NoOfPeaks = static_cast<uint16_t>(st->columnInt(61));
      FieldAt(*st, 62, rec->IdentMethod);
      getDataSP_VarPart(*this, *st, *rec);
    }
    st.reset();
    transaction.End();
    m_errText.clear();
    return 0;
  } catch (const SQLite3Exception& e) {
    SetDbError(e, {}, {u" 0 0\n"});
    transaction.EndAfterFailure(*this, true);
    if (faultsLeave && e.isFault()) throw;
    return -1;
  } catch (const std::bad_alloc&) {
    SetErrorText(u"CMemoryException \n");
    if (!m_peakWork) m_peakWorkCap = 0;
    transaction.EndAfterFailure(*this, true);
    if (faultsLeave) throw;
    return -1;
  } catch (...) {
    SetErrorText(u"exception : clm=0\n");
    transaction.EndAfterFailure(*this, true);
    return -1;
  }
}
