/*
 * Turns one spectrum record into the 66 bound values of an MSMSSP row and adds it as a new row.
 * addDataSP checks its preconditions and gives AddRow a callback, which passes the statement and
 * the key on to BindSpectrum. Fixed fields, single characters, free texts and BLOBs each go
 * through their own small helper. A record that cannot be encoded ends the binding with an
 * exception.
 */
#include <stdexcept>
#include <string>

#include "library_store/cquorlix.h"
#include "library_store/row_statements.h"
#include "library_store/spectrum_forms.h"

namespace forms = quorlix::forms;

namespace {

using Statement = CQuorlix::Statement;

template <size_t N>
void BindField(Statement& st, int index, const char (&field)[N]) {
  // N comes from the array type, so a field filled to its last byte without a NUL is still read
  // within its bounds.
  st.bindText(index, CQuorlix::FieldToWide(field, N));
}

// One character, no NUL of its own; 0 is the empty text.
void BindChar(Statement& st, int index, char c) {
  // AnsiToWide measures with strlen, so the second element has to end the text.
  const char text[2] = {c, 0};
  st.bindText(index, CQuorlix::AnsiToWide(text));
}

// A null pointer becomes the empty text in AnsiToWide, so callers need no check.
void BindFree(Statement& st, int index, const char* text) { st.bindText(index, CQuorlix::AnsiToWide(text)); }

void BindBlob(Statement& st, int index, const forms::Blob& b) {
  // The cast cannot overflow: the peak and image encoders throw beyond the bindable size.
  st.bindBlob(index, b.data(), static_cast<int32_t>(b.size()));
}

}  // namespace

// Parameters count from 1 and the reader's columns from 0: CompName is bound at 2 and read from
// column 1. Changing one side alone shifts the fields.
void CQuorlix::BindSpectrum(Statement& st, const S_DATA_SP& rec, int32_t key, bool replacing) {
  st.bindInt(1, key);
  BindField(st, 2, rec.CompName);
  BindField(st, 3, rec.Synonym);
  st.bindDouble(4, rec.TheoryMW);
  BindField(st, 5, rec.CompForm);
  BindFree(st, 6, rec.StructMol);
  BindFree(st, 7, rec.StructSMILES);
  BindFree(st, 8, rec.StructInChi);
  BindField(st, 9, rec.CASNo);
  BindChar(st, 10, rec.NISTNo);
  BindChar(st, 11, rec.IUPACNo);
  BindChar(st, 12, rec.Contributor);
  st.bindText(13, forms::HexText(rec.CompClass));
  BindFree(st, 14, rec.URL);
  BindFree(st, 15, rec.CompComment);
  BindField(st, 16, rec.Inst);
  BindField(st, 17, rec.Manufacturer);
  BindField(st, 18, rec.DataFilePath);
  BindBlob(st, 19, forms::EncodeImage(rec.ImageData, rec.ImageSize));
  BindField(st, 20, rec.AcqUserName);
  std::u16string date;
  // A time of 0 passes and stores the empty text.
  if (!forms::DateText(forms::FileTimeValue(rec.AcqDateTime), &date)) throw std::out_of_range("AcqDateTime");
  st.bindText(21, date);
  BindFree(st, 22, rec.SampleInfo);
  BindFree(st, 23, rec.AnlComment);
  BindField(st, 24, rec.Column);
  BindChar(st, 25, rec.TrapColumn);
  BindChar(st, 26, rec.ColumnTemp);
  BindChar(st, 27, rec.Flow);
  BindChar(st, 28, rec.Eluent);
  BindChar(st, 29, rec.MobilePhase);
  BindChar(st, 30, rec.Gradient);
  st.bindInt(31, rec.RT);  // the column's REAL affinity stores it as a real number
  st.bindDouble(32, rec.LogPow);
  BindBlob(st, 33, forms::EncodeRetIndex(rec.RetIndex));
  BindFree(st, 34, rec.ChromComment);
  BindChar(st, 35, rec.MSType);
  BindChar(st, 36, rec.DetectMode);
  BindField(st, 37, rec.Ionization);
  BindChar(st, 38, rec.PrecursorIsolation);
  BindBlob(st, 39, forms::EncodeScanCondition(rec.ScanCondition1, rec.ScanCondition2, rec.ScanCondition3));
  st.bindDouble(40, rec.LMCO);
  BindChar(st, 41, rec.DissociationType);
  BindField(st, 42, rec.ColEnergy);
  BindField(st, 43, rec.ColGas);
  BindField(st, 44, rec.ColGasPressure);
  // Values other than 0 and 1 are stored as empty text and read back as -1.
  st.bindText(45, forms::PolarityText(rec.Polarity));
  BindChar(st, 46, rec.Solvent);
  BindField(st, 47, rec.DetVol);
  BindFree(st, 48, rec.MSComment);
  st.bindText(49, forms::HexText(rec.AdductType));
  st.bindDouble(50, rec.PrecursorMZList[0]);
  // The cast keeps the bits: 4294967295 is stored as -1, and the reader casts it back.
  st.bindInt(51, static_cast<int32_t>(rec.PrecursorSP_IDList[0]));
  BindBlob(st, 52, forms::EncodePrecursorInfo(rec.PrecursorMZList, rec.PrecursorSP_IDList));
  st.bindDouble(53, rec.BPMass);
  BindBlob(st, 54, forms::EncodeSpecPeak(rec.SpecPeakList, rec.SpecPeakCount));
  // The stored hash is always 0: the record's value is not kept.
  st.bindInt(55, ClearLastError());
  // Checked before the cast to size_t, which would turn -1 into a huge count.
  if (rec.IdentPK_IDCount < 0 || (rec.IdentPK_IDCount > 0 && !rec.IdentPK_IDList))
    throw std::invalid_argument("IdentPK_IDList");
  st.bindText(56, forms::KeyListText(rec.IdentPK_IDList, static_cast<size_t>(rec.IdentPK_IDCount)));
  st.bindInt(57, rec.MSStage);
  st.bindInt(58, rec.ChargeState);
  st.bindInt(59, rec.IntegSP_ID);
  BindChar(st, 60, rec.Label);
  BindFree(st, 61, rec.SpecComment);
  if (replacing) {
    st.bindInt(62, rec.NoOfPeaks);
  } else {
    // EncodeSpecPeak has already rejected a negative count, so the cast keeps the value. A new row
    // takes the larger number: NoOfPeaks 5 with 120 listed peaks stores 120, while replacing
    // stores 5.
    const uint32_t peaks = static_cast<uint32_t>(rec.SpecPeakCount);
    st.bindInt64(62, rec.NoOfPeaks > peaks ? rec.NoOfPeaks : peaks);
  }
  BindField(st, 63, rec.IdentMethod);
  st.bindInt(64, rec.UsedStructForm);
  st.bindDouble(65, rec.SpAdductMass);
  BindFree(st, 66, rec.MultiColEnergy);
}

int32_t CQuorlix::addDataSP(const S_DATA_SP* rec) {
  CallScope call(*this);
  if (!m_db) return -2;
  if (!rec) return -4;
  // The row's key comes from AddRow; the record's own SP_ID is not bound.
  return quorlix::store::AddRow(
      *this, u"MSMSSP", 0, m_spColNames, u"addDataSP : exception occur\n",
      [this, rec](Statement& st, int32_t key) { BindSpectrum(st, *rec, key, false); });
}
