#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "library_store/cquorlix.h"
#include "library_store/spectrum_forms.h"
#include "reliability_support.h"
#include "test_support.h"

// Inputs that the fuzz targets of fuzz/ found, kept as plain tests.

namespace {

namespace forms = quorlix::forms;

// The reader takes years up to 30827 only, so the writer must not store a later one: a spectrum dated in the
// year 30828 would come back without its date.
TEST(FuzzFindings, DateOfTheLastYearIsStoredOnlyWhenItReadsBack) {
  qxtest::ScopedTZ tz("UTC");
  const uint64_t ft = 9223371431264387071ULL;  // 30828-09-13 09:58:46 UTC, as the fuzzer found it
  std::u16string text;
  if (forms::DateText(ft, &text)) {
    EXPECT_EQ(forms::ParseDateText(text.data(), text.size()), ft - ft % 10000000);
  }

  qxtest::TempDir dir;
  qxtest::LibPtr q = qxtest::OpenLib(dir.file("dates.vtl"));
  qxrel::SampleSpectrum s(1);
  s.rec.AcqDateTime = forms::MakeFileTime(ft);
  const int32_t key = q->addDataSP(&s.rec);
  // Either the date cannot be stored, or it comes back.
  if (key > 0) {
    S_DATA_SP back{};
    back.SP_ID = static_cast<uint32_t>(key);
    ASSERT_EQ(q->GetDataSP(&back), 0);
    EXPECT_EQ(forms::FileTimeValue(back.AcqDateTime), ft - ft % 10000000);
  } else {
    EXPECT_EQ(key, -4);
  }
}

}  // namespace
