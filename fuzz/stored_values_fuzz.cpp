// The parsers of stored values: the BLOB decoders, the hexadecimal, polarity, key-list, decimal and date
// texts, and the round trips of the encoders. Stored bytes come in a block of exactly their size.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "library_store/spectrum_forms.h"

namespace forms = quorlix::forms;
using qxfuzz::ExactBytes;
using qxfuzz::SameBits;

namespace {

// Turns each fuzzer input into one of four checks on the stored-value forms. Blobs and the first
// half of each step in Texts feed arbitrary bytes to the parsers and check bounds and untouched
// outputs; PeakRoundTrip, Dates and the rest of Texts encode a value and demand it back. All draw
// from one FuzzedDataProvider, so fixed-size values must be taken before ConsumeRemainingBytes
// empties it.
void Blobs(FuzzedDataProvider& in) {
  const std::vector<unsigned char> raw = in.ConsumeRemainingBytes<unsigned char>();
  ExactBytes b(raw.data(), raw.size());
  // Counts whole doubles only: 30 bytes give 3, and the last 6 bytes belong to none.
  const size_t doubles = b.size() / 8;

  double ret[forms::kRetIndexCount];
  // The marker shows which entries the decoder left alone. Entry i comes from double i + 1, so 3
  // doubles fill entries 0 and 1 and the rest must still hold -7.
  for (double& v : ret) v = -7.0;
  forms::DecodeRetIndex(b.data(), b.size(), ret);
  for (size_t i = 0; i < forms::kRetIndexCount; ++i)
    FUZZ_CHECK(i + 1 < doubles ? SameBits(ret[i], forms::GetDoubleLE(b.data() + 8 * (i + 1)))
                               : ret[i] == -7.0);

  // Nonzero starts prove that a blob of fewer than three doubles makes the decoder write zeros,
  // not merely skip the outputs.
  double first = 1, second = 2;
  int8_t third = 3;
  forms::DecodeScanCondition(b.data(), b.size(), &first, &second, &third);
  if (doubles < 3) FUZZ_CHECK(first == 0 && second == 0 && third == 0);

  double mz[forms::kPrecursorPairs];
  uint32_t ids[forms::kPrecursorPairs];
  for (size_t k = 0; k < forms::kPrecursorPairs; ++k) {
    mz[k] = -1;
    ids[k] = 7;
  }
  const size_t pairs = forms::DecodePrecursorInfo(b.data(), b.size(), mz, ids);
  // One double precedes the pairs, so 6 doubles allow at most 2. With no doubles the unsigned
  // subtraction would wrap, hence the separate case.
  FUZZ_CHECK(pairs <= forms::kPrecursorPairs && (doubles == 0 || pairs <= (doubles - 1) / 2));
  for (size_t k = pairs; k < forms::kPrecursorPairs; ++k) FUZZ_CHECK(mz[k] == -1 && ids[k] == 7);

  const size_t image = forms::ImageByteCount(b.size());
  // A nonzero image size must leave out exactly 8 bytes: a 20-byte blob gives 12 or 0.
  FUZZ_CHECK(image == 0 || image + 8 == b.size());

  std::vector<double> work(doubles);
  forms::ReadDoublesLE(b.data(), doubles, work.data());
  const size_t peaks = forms::PeakCount(doubles);
  // One leading double, then four per peak: 10 doubles hold at most 2 peaks, and peak 1 has its
  // m/z at index 5.
  FUZZ_CHECK(doubles == 0 || 4 * peaks + 1 <= doubles);
  for (size_t k = 0; k < peaks; ++k) {
    const S_SP_PEAK p = forms::PeakAt(work.data(), k);
    // Compared by bits because arbitrary bytes can form a NaN, which never equals itself.
    FUZZ_CHECK(SameBits(p.Mz, work[1 + 4 * k]) && SameBits(p.RelIntensity, work[3 + 4 * k]));
  }
}

void PeakRoundTrip(FuzzedDataProvider& in) {
  std::vector<S_SP_PEAK> peaks = qxfuzz::Peaks(in, 300);
  const forms::Blob blob = forms::EncodeSpecPeak(peaks.data(), static_cast<int32_t>(peaks.size()));
  ExactBytes b(blob.data(), blob.size());
  const size_t doubles = b.size() / 8;
  std::vector<double> work(doubles);
  forms::ReadDoublesLE(b.data(), doubles, work.data());
  // PeakCount sees only the number of doubles, so the blob's length alone must give the count
  // back.
  FUZZ_CHECK(forms::PeakCount(doubles) == peaks.size());
  for (size_t k = 0; k < peaks.size(); ++k) {
    const S_SP_PEAK p = forms::PeakAt(work.data(), k);
    FUZZ_CHECK(SameBits(p.Mz, peaks[k].Mz) && p.Intensity == peaks[k].Intensity &&
               SameBits(p.RelIntensity, peaks[k].RelIntensity) && p.Value4 == peaks[k].Value4);
  }

  double mz[forms::kPrecursorPairs];
  uint32_t ids[forms::kPrecursorPairs];
  for (size_t k = 0; k < forms::kPrecursorPairs; ++k) {
    mz[k] = in.ConsumeFloatingPoint<double>();
    ids[k] = in.ConsumeIntegral<uint32_t>();
  }
  const forms::Blob info = forms::EncodePrecursorInfo(mz, ids);
  double mzBack[forms::kPrecursorPairs];
  uint32_t idsBack[forms::kPrecursorPairs];
  // Every pair must count, even one whose id is 0. This check comes before the comparison because
  // the two output arrays start uninitialised.
  FUZZ_CHECK(forms::DecodePrecursorInfo(info.data(), info.size(), mzBack, idsBack) == forms::kPrecursorPairs);
  for (size_t k = 0; k < forms::kPrecursorPairs; ++k)
    FUZZ_CHECK(SameBits(mz[k], mzBack[k]) && ids[k] == idsBack[k]);

  const int8_t third = in.ConsumeIntegral<int8_t>();
  const forms::Blob scan = forms::EncodeScanCondition(1.5, -2.5, third);
  double a = 0, c = 0;
  int8_t t = 0;
  forms::DecodeScanCondition(scan.data(), scan.size(), &a, &c, &t);
  FUZZ_CHECK(a == 1.5 && c == -2.5 && t == third);
}

void Texts(FuzzedDataProvider& in) {
  const uint32_t number = in.ConsumeIntegral<uint32_t>();
  const std::vector<unsigned char> raw = in.ConsumeRemainingBytes<unsigned char>();
  ExactBytes b(raw.data(), raw.size());

  uint32_t v = 12345;
  // A failed parse must leave the output as it was.
  if (!forms::ParseHex(b.chars(), b.size(), &v)) FUZZ_CHECK(v == 12345);
  const std::u16string hex = forms::HexText(number);
  const std::string narrow(hex.begin(), hex.end());
  FUZZ_CHECK(forms::ParseHex(narrow.data(), narrow.size(), &v) && v == number);

  const std::vector<int32_t> keys = forms::ParseKeyList(b.chars(), b.size());
  size_t blanks = 0;
  for (size_t i = 0; i < b.size(); ++i) blanks += b.chars()[i] == ' ';
  // Keys need a blank between them: two blanks allow at most three keys.
  FUZZ_CHECK(keys.size() <= blanks + 1);
  const std::u16string list = forms::KeyListText(keys.data(), keys.size());
  const std::string listNarrow(list.begin(), list.end());
  FUZZ_CHECK(forms::ParseKeyList(listNarrow.data(), listNarrow.size()) == keys);

  const int32_t d = forms::LeadingDecimal(b.chars(), b.size());
  const std::string dec = std::to_string(d);
  // Whatever number the arbitrary text gave, its plain decimal form, minus sign included, must
  // read back the same.
  FUZZ_CHECK(forms::LeadingDecimal(dec.data(), dec.size()) == d);

  const std::vector<char16_t> units = qxfuzz::Utf16Units(raw);
  // The block is sized in bytes, while the parsers below take a count of 16-bit units.
  ExactBytes u(units.data(), units.size() * sizeof(char16_t));
  const auto* wide = reinterpret_cast<const char16_t*>(u.data());
  // The result is unused; the call only exercises reading within the block.
  forms::LeadingDecimal(wide, units.size());
  const int16_t polarity = forms::ParsePolarity(wide, units.size());
  FUZZ_CHECK(polarity >= -1 && polarity <= 1);

  // A date text that reads as an instant is written back as the same instant.
  const uint64_t ft = forms::ParseDateText(wide, units.size());
  // 0 means that no instant was read, so there is nothing to write back.
  if (ft != 0) {
    std::u16string again;
    FUZZ_CHECK(forms::DateText(ft, &again));
    FUZZ_CHECK(forms::ParseDateText(again.data(), again.size()) == ft);
  }
}

void Dates(FuzzedDataProvider& in) {
  const uint64_t ft = in.ConsumeIntegral<uint64_t>();
  std::u16string text;
  // Values that DateText refuses end the run without a check.
  if (!forms::DateText(ft, &text)) return;
  // A second is 10000000 units of 100 ns, so 25000000 must come back as 20000000.
  const uint64_t back = forms::ParseDateText(text.data(), text.size());
  // The text holds whole seconds; in UTC nothing else changes.
  FUZZ_CHECK(ft == 0 ? back == 0 : back == ft - ft % 10000000);
}

}  // namespace

// In a zone with daylight saving, a repeated local hour could give two instants the same text and
// break the date round trips.
QXFUZZ_RUN_IN_UTC

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The range includes both ends, so default handles 3. Changing it sends saved inputs to other
  // branches.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      Blobs(in);
      break;
    case 1:
      PeakRoundTrip(in);
      break;
    case 2:
      Texts(in);
      break;
    default:
      Dates(in);
      break;
  }
  return 0;
}
