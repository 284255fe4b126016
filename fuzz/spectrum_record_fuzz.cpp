// Spectrum records as a host hands them in, every field from the input and the counts within their documented
// limits: addDataSP stores them and GetDataSP gives back every value, except what the stored forms cannot
// keep.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "library_store/cquorlix.h"

using qxfuzz::SameBits;

namespace {

// One in-memory library serves all inputs. Each run deletes the spectrum it added, so no state
// builds up from one input to the next.
CQuorlix& Library() {
  static CQuorlix* q = [] {
    auto* lib = new CQuorlix();
    FUZZ_CHECK(lib->OpenDB(":memory:", "") == 0);
    return lib;
  }();
  return *q;
}

// The length may be the full N, which leaves the field without a closing NUL, so the store is also
// tested on unterminated fields. If the input gives fewer bytes, the resize pads with zeros.
template <size_t N>
void Fill(FuzzedDataProvider& in, char (&field)[N]) {
  std::vector<char> bytes = in.ConsumeBytes<char>(in.ConsumeIntegralInRange<size_t>(0, N));
  bytes.resize(N, '\0');
  std::memcpy(field, bytes.data(), N);
}

// What a fixed field reads back as: its text up to the first NUL, cut to width - 1 bytes.
template <size_t N>
bool SameField(const char (&wrote)[N], const char (&got)[N]) {
  // The search for the NUL is bounded because the field may have none: eight letters in a field of
  // width 8 are expected back as the first seven.
  const size_t n = std::min(strnlen(wrote, N), N - 1);
  return strnlen(got, N) == n && std::memcmp(wrote, got, n) == 0;
}

// A REAL column keeps a double, except that NaN is stored as NULL.
bool SameReal(double wrote, double got) { return std::isnan(wrote) ? got == 0.0 : wrote == got; }

// A null pointer written is expected back as an empty text, never as null, since the text read
// goes straight to strcmp.
bool SameText(const char* wrote, const char* got) { return std::strcmp(wrote ? wrote : "", got) == 0; }

}  // namespace

QXFUZZ_RUN_IN_UTC

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  S_DATA_SP rec;
  // Whatever is not set below stays zero, including SpectrumHash, which is expected back as 0.
  std::memset(&rec, 0, sizeof rec);
  Fill(in, rec.CompName);
  Fill(in, rec.Synonym);
  Fill(in, rec.CompForm);
  Fill(in, rec.CASNo);
  Fill(in, rec.Inst);
  Fill(in, rec.DataFilePath);
  Fill(in, rec.Column);
  Fill(in, rec.Ionization);
  Fill(in, rec.ColEnergy);
  Fill(in, rec.DetVol);
  Fill(in, rec.IdentMethod);
  rec.NISTNo = in.ConsumeIntegral<char>();
  rec.Label = in.ConsumeIntegral<char>();
  rec.Solvent = in.ConsumeIntegral<char>();
  rec.TheoryMW = in.ConsumeFloatingPoint<double>();
  rec.LogPow = in.ConsumeFloatingPoint<double>();
  rec.BPMass = in.ConsumeFloatingPoint<double>();
  rec.SpAdductMass = in.ConsumeFloatingPoint<double>();
  rec.CompClass = in.ConsumeIntegral<uint32_t>();
  rec.AdductType = in.ConsumeIntegral<uint32_t>();
  rec.Polarity = in.ConsumeIntegral<int16_t>();
  rec.RT = in.ConsumeIntegral<int32_t>();
  rec.MSStage = in.ConsumeIntegral<uint16_t>();
  rec.ChargeState = in.ConsumeIntegral<int16_t>();
  rec.IntegSP_ID = in.ConsumeIntegral<int32_t>();
  rec.UsedStructForm = in.ConsumeIntegral<int16_t>();
  rec.NoOfPeaks = in.ConsumeIntegral<uint16_t>();
  rec.ScanCondition1 = in.ConsumeFloatingPoint<double>();
  rec.ScanCondition2 = in.ConsumeFloatingPoint<double>();
  rec.ScanCondition3 = in.ConsumeIntegral<int8_t>();
  for (double& v : rec.RetIndex) v = in.ConsumeFloatingPoint<double>();
  // Pairs past this count stay zero in both lists, and the check below still compares all 16.
  const size_t pairs = in.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t k = 0; k < pairs; ++k) {
    rec.PrecursorMZList[k] = in.ConsumeFloatingPoint<double>();
    rec.PrecursorSP_IDList[k] = in.ConsumeIntegral<uint32_t>();
  }
  uint64_t ft = in.ConsumeIntegral<uint64_t>();
  // The unit is 100 ns from the start of 1601, so the limit is 4e10 seconds, or roughly 1267
  // years, which ends in the 29th century.
  if (in.ConsumeBool()) ft %= 400000000000000000ULL;  // mostly instants a time zone can express
  rec.AcqDateTime = FILETIME{static_cast<uint32_t>(ft), static_cast<uint32_t>(ft >> 32)};

  // Holds the characters that the record's pointers lead to; it has to outlive both the add and
  // the comparison at the end.
  std::string texts[11];
  // The order must match gotTexts below, as the two arrays are compared index by index.
  char** fields[11] = {&rec.StructMol,   &rec.StructSMILES, &rec.StructInChi,   &rec.URL,
                       &rec.CompComment, &rec.SampleInfo,   &rec.AnlComment,    &rec.ChromComment,
                       &rec.MSComment,   &rec.SpecComment,  &rec.MultiColEnergy};
  for (int i = 0; i < 11; ++i) {
    if (in.ConsumeBool()) continue;  // a null pointer is an empty text
    // The string may contain a NUL. Only the part before it counts, as SameText compares with
    // strcmp.
    texts[i] = in.ConsumeRandomLengthString(300);
    *fields[i] = const_cast<char*>(texts[i].c_str());
  }

  std::vector<S_SP_PEAK> peaks = qxfuzz::Peaks(in, 2000);
  rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
  // A count of zero goes with a null pointer, here and for the keys and the image below.
  rec.SpecPeakList = peaks.empty() ? nullptr : peaks.data();
  std::vector<int32_t> keys(in.ConsumeIntegralInRange<size_t>(0, 200));
  for (int32_t& k : keys) k = in.ConsumeIntegral<int32_t>();
  rec.IdentPK_IDCount = static_cast<int32_t>(keys.size());
  rec.IdentPK_IDList = keys.empty() ? nullptr : keys.data();
  std::vector<uint8_t> image = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4096));
  rec.ImageSize = static_cast<uint32_t>(image.size());
  rec.ImageData = image.empty() ? nullptr : image.data();

  CQuorlix& q = Library();
  const int32_t key = q.addDataSP(&rec);
  // Only a date that no local time can express fails a record within the limits.
  FUZZ_CHECK(key > 0 || key == -4);
  // Nothing was given a key, so there is nothing to read back or delete.
  if (key < 0) return 0;

  S_DATA_SP got;
  // A filler other than zero, so that a field GetDataSP forgets to write does not pass as a
  // correct zero. The key is set after it, or it would be overwritten.
  std::memset(&got, 0xA5, sizeof got);
  got.SP_ID = static_cast<uint32_t>(key);
  FUZZ_CHECK(q.GetDataSP(&got) == 0);
  FUZZ_CHECK(SameField(rec.CompName, got.CompName) && SameField(rec.Synonym, got.Synonym) &&
             SameField(rec.CompForm, got.CompForm) && SameField(rec.CASNo, got.CASNo) &&
             SameField(rec.Inst, got.Inst) && SameField(rec.DataFilePath, got.DataFilePath) &&
             SameField(rec.Column, got.Column) && SameField(rec.Ionization, got.Ionization) &&
             SameField(rec.ColEnergy, got.ColEnergy) && SameField(rec.DetVol, got.DetVol) &&
             SameField(rec.IdentMethod, got.IdentMethod));
  FUZZ_CHECK(got.NISTNo == rec.NISTNo && got.Label == rec.Label && got.Solvent == rec.Solvent);
  FUZZ_CHECK(SameReal(rec.TheoryMW, got.TheoryMW) && SameReal(rec.LogPow, got.LogPow) &&
             SameReal(rec.BPMass, got.BPMass) && SameReal(rec.SpAdductMass, got.SpAdductMass));
  FUZZ_CHECK(got.CompClass == rec.CompClass && got.AdductType == rec.AdductType);
  // Only 0 and 1 are kept; any other polarity, such as 5, reads back as -1.
  FUZZ_CHECK(got.Polarity == (rec.Polarity == 0 || rec.Polarity == 1 ? rec.Polarity : -1));
  FUZZ_CHECK(got.RT == rec.RT && got.MSStage == rec.MSStage && got.ChargeState == rec.ChargeState &&
             got.IntegSP_ID == rec.IntegSP_ID && got.UsedStructForm == rec.UsedStructForm);
  // The larger of the stated number and the real peak count is expected: 3 with a list of 10 gives
  // 10, while 500 with the same list stays 500.
  FUZZ_CHECK(got.NoOfPeaks == static_cast<uint16_t>(std::max<uint32_t>(rec.NoOfPeaks, peaks.size())));
  FUZZ_CHECK(got.SpectrumHash == 0);
  // Compared bit by bit, so even the sign of a zero has to survive, which SameReal does not ask of
  // the columns above.
  FUZZ_CHECK(SameBits(got.ScanCondition1, rec.ScanCondition1) &&
             SameBits(got.ScanCondition2, rec.ScanCondition2) && got.ScanCondition3 == rec.ScanCondition3);
  for (int i = 0; i < 10; ++i) FUZZ_CHECK(SameBits(got.RetIndex[i], rec.RetIndex[i]));
  for (int k = 0; k < 16; ++k) {
    // The first precursor is the exception: if it was NaN, any value is accepted in its place.
    FUZZ_CHECK(SameBits(got.PrecursorMZList[k], rec.PrecursorMZList[k]) ||
               (k == 0 && std::isnan(rec.PrecursorMZList[0])));
    FUZZ_CHECK(got.PrecursorSP_IDList[k] == rec.PrecursorSP_IDList[k]);
  }
  const uint64_t back =
      static_cast<uint64_t>(got.AcqDateTime.dwHighDateTime) << 32 | got.AcqDateTime.dwLowDateTime;
  // The stored date keeps whole seconds, and 10000000 units of 100 ns make one second: 123456789
  // comes back as 120000000. This equality also needs the run in UTC.
  FUZZ_CHECK(back == ft - ft % 10000000);

  const char* gotTexts[11] = {got.StructMol,   got.StructSMILES, got.StructInChi,   got.URL,
                              got.CompComment, got.SampleInfo,   got.AnlComment,    got.ChromComment,
                              got.MSComment,   got.SpecComment,  got.MultiColEnergy};
  for (int i = 0; i < 11; ++i) FUZZ_CHECK(SameText(*fields[i], gotTexts[i]));
  FUZZ_CHECK(got.SpecPeakCount == rec.SpecPeakCount);
  for (size_t k = 0; k < peaks.size(); ++k) {
    S_SP_PEAK p;
    // Stored peaks lie 32 bytes apart in a packed buffer that may not be aligned for doubles, so
    // each is copied out before its fields are read.
    std::memcpy(&p, reinterpret_cast<const unsigned char*>(got.SpecPeakList) + 32 * k, sizeof p);
    // Field by field, so that padding bytes in the struct play no part.
    FUZZ_CHECK(SameBits(p.Mz, peaks[k].Mz) && p.Intensity == peaks[k].Intensity &&
               SameBits(p.RelIntensity, peaks[k].RelIntensity) && p.Value4 == peaks[k].Value4);
  }
  FUZZ_CHECK(got.IdentPK_IDCount == rec.IdentPK_IDCount);
  // Four bytes per key. The empty case is settled first, as the list pointer then need not be
  // valid.
  FUZZ_CHECK(keys.empty() || std::memcmp(got.IdentPK_IDList, keys.data(), 4 * keys.size()) == 0);
  // An image shorter than 8 bytes is expected back as no image: 7 bytes give size 0, 8 bytes come
  // back whole.
  if (image.size() >= 8) {
    FUZZ_CHECK(got.ImageSize == image.size() && std::memcmp(got.ImageData, image.data(), image.size()) == 0);
  } else {
    FUZZ_CHECK(got.ImageSize == 0);
  }
  // Comes after every comparison, because the pointers in got lead into this buffer.
  q.Release(got.Buffer);
  // The largest key deleted, the next add takes it again: the table never grows.
  FUZZ_CHECK(q.delDataSP(static_cast<uint32_t>(key)) == 0);
  return 0;
}
