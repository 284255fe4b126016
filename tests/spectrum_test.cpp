/*
 * Checks how a spectrum record travels through the library: addDataSP turns an S_DATA_SP into a
 * row of MSMSSP, and GetDataSP turns the row back into a record whose texts, peaks, keys and image
 * share one block. The fixture opens a library object on a file in a temporary directory, under a
 * fixed time zone because dates are stored as local time. Rows are also read and altered with
 * plain SQL, so an encoding error that the reader happens to undo still shows. Caller records only
 * point at their lists and texts, so that storage must outlive the call.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "library_store/spectrum_forms.h"
#include "test_support.h"

namespace {

using qxtest::ExecSql;
using qxtest::LibPtr;
using qxtest::QuerySql;
namespace forms = quorlix::forms;
using qxtest::UtcFileTime;

// A POSIX rule string carries its own offsets and changeover dates, so it needs no zone file:
// UTC+1 in winter, UTC+2 from the last Sunday of March to the last Sunday of October.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Stored bytes built independently of the library's encoders.
std::vector<uint8_t> Doubles(std::initializer_list<double> values) {
  // Each double becomes its eight IEEE bytes, lowest first, whatever the byte order of the host:
  // 1.0 has the bits 0x3FF0000000000000 and gives 00 00 00 00 00 00 F0 3F.
  std::vector<uint8_t> b;
  for (double v : values) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return b;
}

// N is deduced from the array, so the check leaves room for the closing NUL. A text that is too
// long fails the test, but the assertion leaves only this function and the caller carries on with
// the field unchanged.
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

// Bounded by the array, so a field filled to its last byte without a NUL can be read too.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// A spectrum record with every field set, and the storage its pointers point to.
struct FullSpectrum {
  // rec points into the members below. A copy of the whole struct would still point into the
  // original, and resizing a vector or text after construction would leave rec with stale
  // pointers.
  S_DATA_SP rec{};
  std::string texts[11];
  std::vector<S_SP_PEAK> peaks;
  std::vector<int32_t> keys{12, 34, -5};
  std::vector<uint8_t> image;

  FullSpectrum() {
    Put(rec.CompName, std::string(255, 'n'));  // exactly fills the field
    Put(rec.Synonym, "1,3,7-trimethylxanthine; guaranine");
    rec.TheoryMW = 194.080376;
    Put(rec.CompForm, "C8H10N4O2");
    rec.UsedStructForm = -3;
    Put(rec.CASNo, "58-08-2");
    // The fifteen flags get the letters A to O, all different, so a column that is swapped with
    // its neighbour shows up in the comparison.
    char c = 'A';
    for (char* f : {&rec.NISTNo, &rec.IUPACNo, &rec.Contributor, &rec.TrapColumn, &rec.ColumnTemp, &rec.Flow,
                    &rec.Eluent, &rec.MobilePhase, &rec.Gradient, &rec.MSType, &rec.DetectMode,
                    &rec.PrecursorIsolation, &rec.DissociationType, &rec.Solvent, &rec.Label})
      *f = c++;
    rec.CompClass = 255;
    Put(rec.Inst, "LC-ESI-QTOF");
    Put(rec.Manufacturer, "Acme");
    Put(rec.DataFilePath, "/data/run 17/caffeine.raw");
    Put(rec.AcqUserName, "operator");
    // A UTC moment in summer, so the stored local text must be two hours ahead: 12:05:09 becomes
    // 14:05:09.
    rec.AcqDateTime = forms::MakeFileTime(UtcFileTime(2015, 6, 30, 12, 5, 9));
    Put(rec.Column, "C18 2.1x100mm");
    rec.RT = -1234;
    rec.LogPow = -0.07;
    // Runs from -3 to 10.5 in steps of 1.5. These values are exact in binary, so they can be
    // compared with plain equality.
    for (int i = 0; i < 10; ++i) rec.RetIndex[i] = 1.5 * i - 3;
    Put(rec.Ionization, "ESI");
    rec.ScanCondition1 = 0.5;
    rec.ScanCondition2 = -0.25;
    rec.ScanCondition3 = -7;
    Put(rec.ColEnergy, " 35.0 eV ");  // stored exactly as written
    Put(rec.ColGas, "N2");
    Put(rec.ColGasPressure, "1.5e-3");
    rec.Polarity = 1;
    Put(rec.DetVol, "1700");
    rec.LMCO = 50.5;
    rec.AdductType = 0x1234abcdu;
    for (int k = 0; k < 16; ++k) {
      rec.PrecursorMZList[k] = 100.25 + k;
      rec.PrecursorSP_IDList[k] = static_cast<uint32_t>(k + 1);
    }
    rec.PrecursorSP_IDList[0] = 3000000000u;  // above the int32 range
    rec.BPMass = 195.0877;
    // The third and sixth members stay 0 because a stored peak consists of four values: Mz,
    // Intensity, RelIntensity and Value4. The negative intensity and the Value4 above the int32
    // range check that both pass through a double unchanged.
    peaks = {{138.0662, 999, 0, 99.9, 7, 0},
             {110.0713, -5, 0, 12.5, 0, 0},
             {195.0877, 42, 0, 0.5, 4000000000u, 0}};
    rec.SpecPeakCount = 3;
    rec.SpecPeakList = peaks.data();
    rec.SpectrumHash = 12.5;
    rec.IdentPK_IDCount = 3;
    rec.IdentPK_IDList = keys.data();
    rec.MSStage = 65535;
    rec.ChargeState = -2;
    rec.IntegSP_ID = -77;
    rec.SpAdductMass = 1.007276;
    rec.QueryColEnergy = 35;
    rec.NoOfPeaks = 500;
    Put(rec.IdentMethod, "MS/MS library");
    for (size_t i = 0; i < 20; ++i) image.push_back(static_cast<uint8_t>(i * 13));
    rec.ImageSize = 20;
    rec.ImageData = image.data();
    // An array of member pointers lets one loop fill the eleven free texts. Its order is also the
    // order in which texts are numbered.
    char* S_DATA_SP::*const fields[11] = {
        &S_DATA_SP::StructMol,   &S_DATA_SP::StructSMILES,  &S_DATA_SP::StructInChi,
        &S_DATA_SP::URL,         &S_DATA_SP::CompComment,   &S_DATA_SP::SampleInfo,
        &S_DATA_SP::AnlComment,  &S_DATA_SP::ChromComment,  &S_DATA_SP::MSComment,
        &S_DATA_SP::SpecComment, &S_DATA_SP::MultiColEnergy};
    for (int i = 0; i < 11; ++i) {
      // Lengths differ, so a wrong offset in the block read back cannot go unnoticed. Text 0 has
      // 12 characters, text 10 has 1013; with a NUL each, the eleven take 5644 bytes.
      texts[i] = "free text " + std::to_string(i) + "\n" + std::string(100 * i, static_cast<char>('a' + i));
      rec.*fields[i] = &texts[i][0];
    }
  }
};

class Spectra : public ::testing::Test {
 protected:
  void SetUp() override { q = qxtest::OpenLib(path()); }
  std::string path() const { return dir.file("spectra.vtl"); }

  // Reads key into a fresh record; the status is checked.
  S_DATA_SP Read(uint32_t key, int32_t status = 0) {
    S_DATA_SP out{};
    out.SP_ID = key;
    // A wrong status is recorded but does not stop the test, so the record comes back even after a
    // failed read. Its Buffer is listed by the library object, which must therefore stay alive
    // while the pointers are used.
    EXPECT_EQ(q->GetDataSP(&out), status) << "key " << key;
    return out;
  }

  // The name is pasted into the SQL, so an expression such as length(ImageData) works as well as a
  // plain column.
  qxtest::SqlValue Column(const std::string& column, int32_t key = 1) {
    return QuerySql(*q, "select " + column + " from MSMSSP where SP_ID = " + std::to_string(key));
  }

  // Writes past the library's encoders, over the same connection, to give the reader blobs that
  // addDataSP would not produce.
  void SetBlob(const std::string& column, const std::vector<uint8_t>& bytes, int32_t key = 1) {
    sqlite3_stmt* st = nullptr;
    std::string sql = "update MSMSSP set " + column + " = ? where SP_ID = " + std::to_string(key);
    ASSERT_EQ(sqlite3_prepare_v2(q->m_db->handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the vector need not outlive the bind.
    sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  int64_t Rows() { return QuerySql(*q, "select count(*) from MSMSSP").integer; }

  // Members are built from top to bottom and destroyed in reverse: the zone is set before a
  // library is opened, and the library goes before the directory that holds its file.
  qxtest::ScopedTZ tz{kCentralEurope};
  qxtest::TempDir dir;
  LibPtr q;
};

// The end of the block counts as inside, because an area with no elements may start exactly there.
// With eleven empty texts and no peaks, keys or image, the key list starts at 11 + 32 = 43, which
// is also the block's size.
bool Inside(const void* p, const S_DATA_SP& r) {
  const char* b = static_cast<const char*>(r.Buffer);
  const char* c = static_cast<const char*>(p);
  return c >= b && c <= b + r.BufferSize;
}

// Expands to two initializers, the name for the failure trace and the member pointer, so the two
// cannot drift apart.
#define FIELD(f) #f, &S_DATA_SP::f

TEST_F(Spectra, EveryFieldRoundTrips) {
  FullSpectrum in;
  ASSERT_EQ(q->addDataSP(&in.rec), 1);
  S_DATA_SP out{};
  out.SP_ID = 1;
  // A value unlike the 35 in the stored record, to show that the reader leaves this field as the
  // caller set it.
  out.QueryColEnergy = 9.5;
  ASSERT_EQ(q->GetDataSP(&out), 0);
  const S_DATA_SP& r = in.rec;

  // These arrays differ in length, and so in type, so no single member pointer type fits them.
  // Each lambda fixes its own length through FieldText, and without captures it converts to a
  // plain function pointer.
  struct Fixed {
    const char* name;
    std::string (*text)(const S_DATA_SP&);
  };
  // clang-format off
#define FIXED(f) {#f, [](const S_DATA_SP& s) { return FieldText(s.f); }}
  // clang-format on
  const Fixed fixed[] = {FIXED(CompName),       FIXED(Synonym),      FIXED(CompForm),     FIXED(CASNo),
                         FIXED(Inst),           FIXED(Manufacturer), FIXED(DataFilePath), FIXED(AcqUserName),
                         FIXED(Column),         FIXED(Ionization),   FIXED(ColEnergy),    FIXED(ColGas),
                         FIXED(ColGasPressure), FIXED(DetVol),       FIXED(IdentMethod)};
#undef FIXED
  for (const Fixed& f : fixed) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.text(out), f.text(r));
  }

  struct OneChar {
    const char* name;
    char S_DATA_SP::*field;
  } chars[] = {{FIELD(NISTNo)},           {FIELD(IUPACNo)}, {FIELD(Contributor)}, {FIELD(TrapColumn)},
               {FIELD(ColumnTemp)},       {FIELD(Flow)},    {FIELD(Eluent)},      {FIELD(MobilePhase)},
               {FIELD(Gradient)},         {FIELD(MSType)},  {FIELD(DetectMode)},  {FIELD(PrecursorIsolation)},
               {FIELD(DissociationType)}, {FIELD(Solvent)}, {FIELD(Label)}};
  for (const OneChar& c : chars) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(out.*c.field, r.*c.field);
  }

  struct Free {
    const char* name;
    char* S_DATA_SP::*field;
  } frees[] = {{FIELD(StructMol)},   {FIELD(StructSMILES)}, {FIELD(StructInChi)},   {FIELD(URL)},
               {FIELD(CompComment)}, {FIELD(SampleInfo)},   {FIELD(AnlComment)},    {FIELD(ChromComment)},
               {FIELD(MSComment)},   {FIELD(SpecComment)},  {FIELD(MultiColEnergy)}};
  for (const Free& f : frees) {
    SCOPED_TRACE(f.name);
    ASSERT_NE(out.*f.field, nullptr);
    EXPECT_STREQ(out.*f.field, r.*f.field);
    // Equal text is not enough: the pointer must lead into the new block, not back to the storage
    // of the input record.
    EXPECT_TRUE(Inside(out.*f.field, out));
  }

  struct Real {
    const char* name;
    double S_DATA_SP::*field;
  } reals[] = {{FIELD(TheoryMW)},     {FIELD(LogPow)},         {FIELD(LMCO)},          {FIELD(BPMass)},
               {FIELD(SpAdductMass)}, {FIELD(ScanCondition1)}, {FIELD(ScanCondition2)}};
  for (const Real& f : reals) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(out.*f.field, r.*f.field);
  }

  // Integers, hexadecimal, polarity and the date.
  EXPECT_EQ(out.RT, r.RT);
  EXPECT_EQ(out.MSStage, r.MSStage);
  EXPECT_EQ(out.ChargeState, r.ChargeState);
  EXPECT_EQ(out.IntegSP_ID, r.IntegSP_ID);
  EXPECT_EQ(out.UsedStructForm, r.UsedStructForm);
  EXPECT_EQ(out.ScanCondition3, r.ScanCondition3);
  EXPECT_EQ(out.CompClass, r.CompClass);
  EXPECT_EQ(out.AdductType, r.AdductType);
  EXPECT_EQ(out.Polarity, r.Polarity);
  // Compared as 64-bit values. The stored text has whole seconds, so only a time without a
  // fraction, like this one, can come back equal.
  EXPECT_EQ(forms::FileTimeValue(out.AcqDateTime), forms::FileTimeValue(r.AcqDateTime));
  EXPECT_EQ(out.NoOfPeaks, r.NoOfPeaks);  // 500 is above the peak count, so it is kept

  // Arrays and lists.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out.RetIndex[i], r.RetIndex[i]) << "RetIndex " << i;
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(out.PrecursorMZList[k], r.PrecursorMZList[k]) << "pair " << k;
    EXPECT_EQ(out.PrecursorSP_IDList[k], r.PrecursorSP_IDList[k]) << "pair " << k;
  }
  ASSERT_EQ(out.SpecPeakCount, 3);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    // The peak area follows the texts without padding, at offset 5644 here, which is no multiple
    // of eight. Peaks and keys are therefore fetched through LoadPeak and LoadKey and not by
    // indexing the pointer.
    S_SP_PEAK p = forms::LoadPeak(out.SpecPeakList, k);
    EXPECT_EQ(p.Mz, in.peaks[k].Mz);
    EXPECT_EQ(p.Intensity, in.peaks[k].Intensity);
    EXPECT_EQ(p.RelIntensity, in.peaks[k].RelIntensity);
    EXPECT_EQ(p.Value4, in.peaks[k].Value4);
  }
  ASSERT_EQ(out.IdentPK_IDCount, 3);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(forms::LoadKey(out.IdentPK_IDList, k), in.keys[k]);
  ASSERT_EQ(out.ImageSize, 20u);
  EXPECT_EQ(std::vector<uint8_t>(out.ImageData, out.ImageData + 20), in.image);

  // The documented exceptions: the hash, the untouched query energy and the pointers into the new block, laid
  // out as texts, a peak area of 32 bytes per stored double (13 here), the keys, the image.
  EXPECT_EQ(out.SpectrumHash, 0);
  EXPECT_EQ(out.QueryColEnergy, 9.5);
  size_t textBytes = 0;
  for (const std::string& t : in.texts) textBytes += t.size() + 1;
  // The 13 doubles are the leading count and four values for each of three peaks. In numbers: 5644
  // + 416 + 12 + 20 = 6092 bytes.
  EXPECT_EQ(out.BufferSize, static_cast<int32_t>(textBytes + 32 * 13 + 4 * 3 + 20));
  EXPECT_EQ(out.StructMol, out.Buffer);
  EXPECT_EQ(reinterpret_cast<char*>(out.SpecPeakList), static_cast<char*>(out.Buffer) + textBytes);
  // The offsets follow from the areas before each one: 416 is 32 * 13 for the peaks, and 428 adds
  // the three four-byte keys.
  EXPECT_EQ(reinterpret_cast<char*>(out.IdentPK_IDList), static_cast<char*>(out.Buffer) + textBytes + 416);
  EXPECT_EQ(reinterpret_cast<char*>(out.ImageData), static_cast<char*>(out.Buffer) + textBytes + 428);
  EXPECT_EQ(q->m_lastBuffer, out.Buffer);
  EXPECT_EQ(q->m_errText, u"");
  EXPECT_FALSE(q->m_db->inTransaction());

  // A second read gives an equal record in a second block; both stay listed.
  const size_t blocks = q->BufferCount();
  S_DATA_SP again = Read(1);
  EXPECT_NE(again.Buffer, out.Buffer);
  EXPECT_STREQ(again.SpecComment, out.SpecComment);
  EXPECT_EQ(q->BufferCount(), blocks + 1);
}
#undef FIELD

// NoOfPeaks is stored as the larger of the record's own value and its peak count, and the image
// blob carries an eight-byte length in front of its bytes.
TEST_F(Spectra, ComputedValuesAndSmallImages) {
  struct Case {
    const char* name;
    int32_t peaks;
    uint16_t noOfPeaks;
    uint32_t imageSize;
    int64_t storedNoOfPeaks;
    uint32_t readImageSize;
  } cases[] = {
      {"no peaks keep the record's count", 0, 7, 0, 7, 0},
      {"three peaks above a count of 0", 3, 0, 5, 3, 0},  // an image under 8 bytes reads back as none
      {"a larger count is kept", 3, 500, 8, 500, 8},
  };
  FullSpectrum full;
  int32_t key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A shallow copy: its pointers still lead into full, which outlives the loop, so each case can
    // change counts without touching the others.
    S_DATA_SP rec = full.rec;
    rec.SpecPeakCount = c.peaks;
    rec.SpecPeakList = c.peaks ? full.peaks.data() : nullptr;
    rec.NoOfPeaks = c.noOfPeaks;
    rec.ImageSize = c.imageSize;
    rec.ImageData = c.imageSize ? full.image.data() : nullptr;
    // The case's position gives the expected key, since keys in a new table count up from 1.
    ASSERT_EQ(key = q->addDataSP(&rec), static_cast<int32_t>(&c - cases) + 1);
    EXPECT_EQ(Column("NoOfPeaks", key).integer, c.storedNoOfPeaks);
    // The length prefix is stored even for an image of no bytes. Five image bytes make a blob of
    // 13, which reads back as no image; eight make 16 and are returned.
    EXPECT_EQ(Column("length(ImageData)", key).integer, 8 + static_cast<int64_t>(c.imageSize));
    S_DATA_SP out{};
    out.SP_ID = static_cast<uint32_t>(key);
    // The address of a local serves as a marker: if the reader wrote the pointer for a missing
    // image, the comparison below would fail.
    uint8_t sentinel = 0;
    out.ImageData = &sentinel;
    ASSERT_EQ(q->GetDataSP(&out), 0);
    EXPECT_EQ(out.ImageSize, c.readImageSize);
    if (c.readImageSize == 0) {
      EXPECT_EQ(out.ImageData, &sentinel);  // left as the caller had it
    }
    EXPECT_EQ(out.SpecPeakCount, c.peaks);
    EXPECT_TRUE(Inside(out.SpecPeakList, out));  // also without peaks
    EXPECT_EQ(out.NoOfPeaks, static_cast<uint16_t>(c.storedNoOfPeaks));
  }
}

TEST_F(Spectra, StoredFormsInTheFile) {
  FullSpectrum full;
  // The log has to exist before the add, or the INSERT would run unrecorded.
  qxtest::StatementLog log(q->m_db->handle());
  ASSERT_EQ(q->addDataSP(&full.rec), 1);
  std::string insert = "INSERT INTO MSMSSP VALUES(?";
  // One placeholder stands in the text already and the loop adds 65, which makes 66, one for each
  // bound column.
  for (int i = 1; i < 66; ++i) insert += ",?";
  EXPECT_TRUE(log.ran(insert + ");"));

  const S_DATA_SP& r = full.rec;
  struct Text {
    const char* column;
    std::string stored;
  } texts[] = {
      {"CompClass", "ff"},
      {"AdductType", "1234abcd"},
      {"Polarity", "NEGATIVE"},
      {"IdentPK_ID", "12 34 -5 "},
      {"AcqDateTime", "2015.06.30 14:05:09"},
      {"NISTNo", "A"},  // one character, although its neighbours hold letters too
      {"Label", "O"},
      {"CASNo", "58-08-2"},
      {"ColEnergy", " 35.0 eV "},
      {"CompName", std::string(255, 'n')},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.column);
    qxtest::SqlValue v = Column(t.column);
    EXPECT_EQ(v.type, SQLITE_TEXT);
    EXPECT_EQ(v.text, t.stored);
  }

  struct Number {
    const char* column;
    int type;
    double value;
  } numbers[] = {
      {"SpectrumHash", SQLITE_INTEGER, 0},
      {"NoOfPeaks", SQLITE_INTEGER, 500},
      {"RT", SQLITE_FLOAT, -1234},
      {"PrecursorMZ", SQLITE_FLOAT, 100.25},
      {"PrecursorSP_ID", SQLITE_INTEGER, -1294967296},  // pair 0's key as a signed 32-bit value
      {"MSStage", SQLITE_INTEGER, 65535},
      {"ChargeState", SQLITE_INTEGER, -2},
      {"UsedStructForm", SQLITE_INTEGER, -3},
      {"IntegSP_ID", SQLITE_INTEGER, -77},
  };
  for (const Number& n : numbers) {
    SCOPED_TRACE(n.column);
    qxtest::SqlValue v = Column(n.column);
    EXPECT_EQ(v.type, n.type);
    // Integer columns are compared through their real value too; the type check above is what
    // tells RT, an integer in the record but stored as REAL, from the others.
    EXPECT_EQ(v.real, n.value);
  }

  // The leading number counts the doubles that follow, not the bytes: 10 here, 11 doubles or 88
  // bytes in all.
  std::vector<uint8_t> retIndex = Doubles({10});
  for (double v : r.RetIndex) {
    std::vector<uint8_t> d = Doubles({v});
    retIndex.insert(retIndex.end(), d.begin(), d.end());
  }
  // 32 stands for 16 pairs of two doubles. Here the key of pair 0 keeps its unsigned value
  // 3000000000, whereas the plain column holds the same 32 bits as -1294967296.
  std::vector<uint8_t> precursors = Doubles({32});
  for (int k = 0; k < 16; ++k) {
    std::vector<uint8_t> d = Doubles({r.PrecursorMZList[k], static_cast<double>(r.PrecursorSP_IDList[k])});
    precursors.insert(precursors.end(), d.begin(), d.end());
  }
  std::vector<uint8_t> peaks =
      Doubles({12, 138.0662, 999, 99.9, 7, 110.0713, -5, 12.5, 0, 195.0877, 42, 0.5, 4000000000.0});
  // The image length is a double as well, but raw bytes follow it, so this blob has 8 + 20 = 28
  // bytes.
  std::vector<uint8_t> image = Doubles({20});
  image.insert(image.end(), full.image.begin(), full.image.end());
  struct Bytes {
    const char* column;
    std::vector<uint8_t> stored;
  } blobs[] = {
      {"RetIndex", retIndex},        {"ScanCondition", Doubles({3, 0.5, -0.25, -7})},
      {"PrecursorInfo", precursors}, {"SpecPeak", peaks},
      {"ImageData", image},
  };
  for (const Bytes& b : blobs) {
    SCOPED_TRACE(b.column);
    EXPECT_EQ(Column(b.column).blob, b.stored);
  }
}

TEST_F(Spectra, EmptyAndAbsentValuesAreEmptyTexts) {
  S_DATA_SP rec{};
  // A zeroed record would mean POSITIVE; -1 is what gives the empty text.
  rec.Polarity = -1;
  ASSERT_EQ(q->addDataSP(&rec), 1);
  for (const char* column :
       {"SpecComment", "StructMol", "NISTNo", "IdentPK_ID", "AcqDateTime", "Polarity", "CompName"}) {
    SCOPED_TRACE(column);
    qxtest::SqlValue v = Column(column);
    EXPECT_EQ(v.type, SQLITE_TEXT);
    EXPECT_EQ(v.text, "");
  }
  EXPECT_EQ(Column("CompClass").text, "0");
  // A list without elements is still a blob of eight bytes holding the count 0, not NULL.
  EXPECT_EQ(Column("SpecPeak").blob, Doubles({0}));
  EXPECT_EQ(Column("ImageData").blob, Doubles({0}));
  S_DATA_SP out = Read(1);
  EXPECT_EQ(forms::FileTimeValue(out.AcqDateTime), 0u);
  EXPECT_EQ(out.Polarity, -1);
  EXPECT_EQ(out.IdentPK_IDCount, 0);
  EXPECT_TRUE(Inside(out.IdentPK_IDList, out));
  EXPECT_STREQ(out.SpecComment, "");
}

// Only 0 and 1 survive as themselves. Another value, such as 2, is stored as an empty text and
// comes back as -1.
TEST_F(Spectra, PolarityTexts) {
  struct Case {
    int16_t polarity;
    const char* stored;
    int16_t read;
  } cases[] = {{0, "POSITIVE", 0}, {1, "NEGATIVE", 1}, {-1, "", -1}, {2, "", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.polarity);
    S_DATA_SP rec{};
    rec.Polarity = c.polarity;
    int32_t key = q->addDataSP(&rec);
    ASSERT_GT(key, 0);
    EXPECT_EQ(Column("Polarity", key).text, c.stored);
    EXPECT_EQ(Read(static_cast<uint32_t>(key)).Polarity, c.read);
  }
}

// The fixed-width fields of a caller's record end at their first NUL or at the end of the field: a field
// filled to its last byte is stored without the bytes that follow it in the record.
TEST_F(Spectra, FullFixedFieldsStopAtTheirEnd) {
  S_DATA_SP rec{};
  // No NUL is left in the field, so only its declared width of 16 can end the text.
  std::memset(rec.CASNo, 'C', sizeof rec.CASNo);
  rec.NISTNo = 'X';
  rec.IUPACNo = 'Y';
  std::memset(rec.AcqUserName, 'U', sizeof rec.AcqUserName);  // ImageSize follows it
  uint8_t image[3] = {1, 2, 3};
  rec.ImageSize = 3;
  rec.ImageData = image;
  std::memset(rec.IdentMethod, 'M', sizeof rec.IdentMethod);
  std::memset(rec._unused12, 'Z', sizeof rec._unused12);
  // None of the four bytes is zero, so this value could not end a text that ran on into it.
  rec.BufferSize = 0x41414141;
  ASSERT_EQ(q->addDataSP(&rec), 1);
  EXPECT_EQ(Column("CASNo").text, std::string(16, 'C'));
  EXPECT_EQ(Column("AcqUserName").text, std::string(32, 'U'));
  EXPECT_EQ(Column("IdentMethod").text, std::string(16, 'M'));
  // Read back into the same width, the text is cut to the field and ended.
  S_DATA_SP out = Read(1);
  // The column holds 16 characters, but the reader keeps the last byte for the NUL, so 15 come
  // back.
  EXPECT_EQ(FieldText(out.CASNo), std::string(15, 'C'));
  EXPECT_EQ(out.CASNo[15], '\0');
}

// The text carries no offset, so writing and reading must happen in the same zone and both must
// apply the rule valid at that date. New York is four hours behind UTC in July 1965, five in
// January 1965, and 4:56:02 behind in 1850, before standard time: 12:00:00 becomes 07:03:58.
TEST_F(Spectra, DatesKeepTheirTimeInEverySeasonAndYear) {
  const bool haveZoneFile = std::ifstream("/usr/share/zoneinfo/America/New_York").good();
  struct Case {
    const char* name;
    const char* tz;
    uint64_t ft;
    const char* stored;
  } cases[] = {
      {"summer", kCentralEurope, UtcFileTime(2015, 6, 30, 12, 5, 9), "2015.06.30 14:05:09"},
      {"winter", kCentralEurope, UtcFileTime(2015, 1, 15, 12, 0, 0), "2015.01.15 13:00:00"},
      {"1965 summer", "America/New_York", UtcFileTime(1965, 7, 1, 12, 0, 0), "1965.07.01 08:00:00"},
      {"1965 winter", "America/New_York", UtcFileTime(1965, 1, 15, 12, 0, 0), "1965.01.15 07:00:00"},
      {"1850", "America/New_York", UtcFileTime(1850, 7, 1, 12, 0, 0), "1850.07.01 07:03:58"},
      {"1850 winter", kCentralEurope, UtcFileTime(1850, 1, 1, 12, 0, 0), "1850.01.01 13:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with the rule string share one pointer, so comparing addresses is enough. The named
    // zone needs the system's zone files, and its cases are skipped where these are absent.
    if (c.tz != kCentralEurope && !haveZoneFile) continue;
    // Replaces the fixture's zone for this case only. It stays in force for the read below, which
    // needs it to turn the local text back into UTC.
    qxtest::ScopedTZ zone(c.tz);
    S_DATA_SP rec{};
    rec.AcqDateTime = forms::MakeFileTime(c.ft);
    int32_t key = q->addDataSP(&rec);
    ASSERT_GT(key, 0);
    EXPECT_EQ(Column("AcqDateTime", key).text, c.stored);
    EXPECT_EQ(forms::FileTimeValue(Read(static_cast<uint32_t>(key)).AcqDateTime), c.ft);
  }
}

TEST_F(Spectra, DateWithTheHighestBitSetFailsTheAdd) {
  S_DATA_SP rec{};
  rec.AcqDateTime = forms::MakeFileTime(1ULL << 63);
  EXPECT_EQ(q->addDataSP(&rec), -4);
  EXPECT_EQ(q->m_errText, u"addDataSP : exception occur\n");
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(q->m_db->inTransaction());
  // With a valid date the same record goes in under key 1, so the failed add used up no key and
  // left the object usable.
  rec.AcqDateTime = forms::MakeFileTime(0);
  EXPECT_EQ(q->addDataSP(&rec), 1);
}

// The reader tells a key above the largest stored one (-3) from a key that is merely missing (-2).
// Neither touches m_errText, while a successful read clears it.
TEST_F(Spectra, ReaderStatusesAndTexts) {
  qxtest::StatementLog log(q->m_db->handle());
  q->m_errText = u"old";
  Read(1, -3);  // empty table
  Read(0, -2);
  EXPECT_EQ(q->m_errText, u"old");
  for (int i = 0; i < 3; ++i) {
    S_DATA_SP rec{};
    ASSERT_EQ(q->addDataSP(&rec), i + 1);
  }
  // Leaves keys 1 and 3, so 2 is a gap below the largest key and 4 lies beyond it.
  ASSERT_EQ(q->delDataSP(2), 0);
  q->m_errText = u"old";
  Read(2, -2);
  Read(4, -3);
  // As a signed number this key would be negative and so below the largest key.
  Read(0x80000000u, -3);  // compared unsigned
  Read(0, -2);
  EXPECT_EQ(q->m_errText, u"old");
  EXPECT_EQ(q->GetDataSP(nullptr), -1);
  Read(3);
  EXPECT_EQ(q->m_errText, u"");
  for (const char* text : {"select max(SP_ID) from MSMSSP", "select SP_ID from MSMSSP where SP_ID=3",
                           "select * from MSMSSP where SP_ID = 3", "BEGIN;", "COMMIT;"})
    EXPECT_TRUE(log.ran(text)) << text;
  // No index serves it: the first read of an object would wait for a pass over every row.
  EXPECT_FALSE(log.ran("select max(NoOfPeaks) from MSMSSP"));

  ExecSql(*q, "drop table MSMSSP");
  Read(1, -1);
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSSP table\n");
  S_DATA_SP rec{};
  // Cleared so that the text checked next must come from the add, not from the read before it.
  q->m_errText.clear();
  EXPECT_EQ(q->addDataSP(&rec), -1);
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSSP table\n");

  // An object that has opened no file: the read and the add both fail, with different statuses.
  LibPtr closed = qxtest::NewLib();
  EXPECT_EQ(closed->GetDataSP(&rec), -1);
  EXPECT_EQ(closed->addDataSP(&rec), -2);
}

TEST_F(Spectra, NullAndForeignStoredValues) {
  // The row starts out valid, and SQL then puts NULL, or text and numbers the library did not
  // write, into its columns.
  S_DATA_SP rec{};
  ASSERT_EQ(q->addDataSP(&rec), 1);
  ExecSql(*q,
          "update MSMSSP set CompName = NULL, NISTNo = NULL, CompClass = NULL, AcqDateTime = NULL, Polarity "
          "= NULL, "
          "IdentPK_ID = NULL, StructMol = NULL, SpecPeak = NULL, ImageData = NULL, AdductType = 'zz', "
          "RT = 12.9, SpectrumHash = 5");
  S_DATA_SP out{};
  out.SP_ID = 1;
  // Marks the caller's record so that a field the reader empties can be told from one it leaves
  // alone: texts are emptied by NULL, while hexadecimal fields keep the caller's value for NULL
  // and for text that is no number.
  std::memcpy(out.CompName, "caller", 7);
  out.NISTNo = 'q';
  out.CompClass = 0x77;
  out.AdductType = 0x99;
  ASSERT_EQ(q->GetDataSP(&out), 0);
  EXPECT_EQ(FieldText(out.CompName), "");
  EXPECT_EQ(out.NISTNo, 0);
  EXPECT_EQ(out.CompClass, 0x77u);  // no number: the caller's value stays
  EXPECT_EQ(out.AdductType, 0x99u);
  EXPECT_EQ(out.Polarity, -1);
  EXPECT_EQ(out.IdentPK_IDCount, 0);
  EXPECT_EQ(out.SpecPeakCount, 0);
  EXPECT_EQ(forms::FileTimeValue(out.AcqDateTime), 0u);
  EXPECT_STREQ(out.StructMol, "");
  // The fraction of 12.9 is cut off, not rounded.
  EXPECT_EQ(out.RT, 12);
  EXPECT_EQ(out.SpectrumHash, 5);

  struct Case {
    const char* set;
    int32_t compClass;
    int16_t polarity;
    std::vector<int32_t> keys;
  } cases[] = {
      {"CompClass = 'FF', Polarity = 'positive', IdentPK_ID = '12  34 '", 255, 1, {12, 0, 34}},
      {"CompClass = '0x1f', Polarity = 'POSITIVE', IdentPK_ID = '7'", 31, 0, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ExecSql(*q, std::string("update MSMSSP set ") + c.set);
    S_DATA_SP o = Read(1);
    EXPECT_EQ(o.CompClass, static_cast<uint32_t>(c.compClass));
    EXPECT_EQ(o.Polarity, c.polarity);
    ASSERT_EQ(o.IdentPK_IDCount, static_cast<int32_t>(c.keys.size()));
    for (size_t k = 0; k < c.keys.size(); ++k) EXPECT_EQ(forms::LoadKey(o.IdentPK_IDList, k), c.keys[k]);
  }
}

TEST_F(Spectra, ShortBlobsFillWhatTheyReach) {
  FullSpectrum full;
  ASSERT_EQ(q->addDataSP(&full.rec), 1);
  // The count promises ten values but two are there. The reader goes by the bytes present and
  // leaves the rest of the array alone.
  SetBlob("RetIndex", Doubles({10, 7.5, 8.5}));
  // One of three values is present, and the expectations below show that it is not taken over:
  // ScanCondition1 stays 0, not 1.
  SetBlob("ScanCondition", Doubles({3, 1}));
  SetBlob("PrecursorInfo", Doubles({32, 0.0, 5, 222.5, 6, 333.5}));  // pair 0 empty, half of pair 2
  ExecSql(*q, "update MSMSSP set PrecursorMZ = 300.5, PrecursorSP_ID = 9");
  std::vector<uint8_t> peaks = Doubles({12});
  for (int k = 0; k < 3; ++k) {
    std::vector<uint8_t> p = Doubles({100.0 + k, 10.0 * k, 0.5, 1.0 + k});
    peaks.insert(peaks.end(), p.begin(), p.end());
  }
  peaks.resize(peaks.size() + 5);  // a ragged tail is no double
  SetBlob("SpecPeak", peaks);
  // One byte short of the 16 that make up the length and the smallest image that is returned.
  SetBlob("ImageData", std::vector<uint8_t>(15, 1));

  S_DATA_SP out{};
  out.SP_ID = 1;
  // Values that do not occur in the blobs, so an untouched element can be told from one that was
  // read.
  for (double& v : out.RetIndex) v = -1;
  for (int k = 0; k < 16; ++k) {
    out.PrecursorMZList[k] = -1;
    out.PrecursorSP_IDList[k] = 99;
  }
  ASSERT_EQ(q->GetDataSP(&out), 0);
  EXPECT_EQ(out.RetIndex[0], 7.5);
  EXPECT_EQ(out.RetIndex[1], 8.5);
  EXPECT_EQ(out.RetIndex[2], -1);
  EXPECT_EQ(out.ScanCondition1, 0);
  EXPECT_EQ(out.ScanCondition3, 0);
  // Pair 0 falls back on the two plain columns.
  EXPECT_EQ(out.PrecursorMZList[0], 300.5);
  EXPECT_EQ(out.PrecursorSP_IDList[0], 9u);
  EXPECT_EQ(out.PrecursorMZList[1], 222.5);
  EXPECT_EQ(out.PrecursorSP_IDList[1], 6u);
  EXPECT_EQ(out.PrecursorMZList[2], -1);
  ASSERT_EQ(out.SpecPeakCount, 3);
  EXPECT_EQ(forms::LoadPeak(out.SpecPeakList, 2).Value4, 3u);
  EXPECT_EQ(out.ImageSize, 0u);
  size_t textBytes = 0;
  for (const std::string& t : full.texts) textBytes += t.size() + 1;
  // No image is counted: 5644 + 416 + 12 = 6072 bytes. The five ragged bytes add nothing either.
  EXPECT_EQ(out.BufferSize, static_cast<int32_t>(textBytes + 416 + 12));  // 13 doubles reserve 416 bytes
}

// The first capacity holds the first row read (four doubles a peak and the count), in steps of 20000 from
// 40000; no stored count is consulted, so no read has to visit every row.
TEST_F(Spectra, PeakWorkBufferIsSizedByTheFirstRowRead) {
  std::vector<S_SP_PEAK> peaks(15000);
  struct Case {
    int32_t peaks;
    // Counted in doubles. 9999 peaks need 4 * 9999 + 1 = 39997 and fit into 40000; 10000 need
    // 40001 and take the next step, 60000. In the same way 14999 need 59997, and 15000 need 60001
    // and take 80000.
    int32_t capacity;
  } cases[] = {{0, 40000}, {9999, 40000}, {10000, 60000}, {14999, 60000}, {15000, 80000}};
  uint32_t key = 0;
  for (const Case& c : cases) {
    S_DATA_SP rec{};
    rec.SpecPeakCount = c.peaks;
    rec.SpecPeakList = peaks.data();
    ASSERT_EQ(q->addDataSP(&rec), static_cast<int32_t>(++key));
  }
  // A large stored count on another row changes nothing.
  ExecSql(*q, "update MSMSSP set NoOfPeaks = 65535 where SP_ID = 1");
  key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peaks);
    // The first read sets the capacity, so each case needs an object that has not read yet.
    LibPtr fresh = qxtest::OpenLib(path());
    S_DATA_SP out{};
    out.SP_ID = ++key;
    ASSERT_EQ(fresh->GetDataSP(&out), 0);
    EXPECT_EQ(out.SpecPeakCount, c.peaks);
    EXPECT_EQ(fresh->m_peakWorkCap, c.capacity);
  }
}

TEST_F(Spectra, PeakWorkBufferGrowsAndKeepsNoStalePeaks) {
  std::vector<S_SP_PEAK> big(12000);
  for (uint32_t k = 0; k < big.size(); ++k)
    big[k] = {1.0 + k, static_cast<int32_t>(k), 0, 0.5, 1000000u + k, 0};
  S_DATA_SP rec{};
  rec.SpecPeakCount = 2;
  rec.SpecPeakList = big.data();
  ASSERT_EQ(q->addDataSP(&rec), 1);
  rec.SpecPeakCount = 12000;
  ASSERT_EQ(q->addDataSP(&rec), 2);
  ExecSql(*q, "update MSMSSP set NoOfPeaks = 0");  // the first sizing sees no large spectrum

  S_DATA_SP small = Read(1);
  EXPECT_EQ(q->m_peakWorkCap, 40000);
  S_DATA_SP large = Read(2);
  EXPECT_EQ(q->m_peakWorkCap, 60000);  // 48001 doubles
  ASSERT_EQ(large.SpecPeakCount, 12000);
  EXPECT_EQ(forms::LoadPeak(large.SpecPeakList, 11999).Value4, 1011999u);
  // The buffer now holds the large row's data and does not shrink. The small row must still give
  // two peaks, with its own values.
  small = Read(1);
  EXPECT_EQ(q->m_peakWorkCap, 60000);
  ASSERT_EQ(small.SpecPeakCount, 2);
  EXPECT_EQ(forms::LoadPeak(small.SpecPeakList, 1).Value4, 1000001u);
}

// A row is read by column position and the INSERT takes its number of placeholders from the table
// as it was at opening, so a changed table affects the two directions differently.
TEST_F(Spectra, TablesWithOtherColumnCounts) {
  S_DATA_SP rec{};
  ASSERT_EQ(q->addDataSP(&rec), 1);
  ExecSql(*q, "alter table MSMSSP drop column MultiColEnergy");
  S_DATA_SP out{};
  out.SP_ID = 1;
  std::memcpy(out.CompName, "caller", 7);
  EXPECT_EQ(q->GetDataSP(&out), -1);
  EXPECT_EQ(q->m_errText, u"1000:Invalid column index. 0 0\n");
  EXPECT_FALSE(q->m_db->inTransaction());
  // A failed read can therefore leave the record partly overwritten; the caller's earlier contents
  // are not restored.
  EXPECT_EQ(FieldText(out.CompName), "");  // filled before the failing column

  // Reopened, the statement has 65 placeholders and the 66th bind fails.
  q = qxtest::OpenLib(path());
  EXPECT_EQ(q->addDataSP(&rec), -3);
  EXPECT_EQ(q->m_errText, u"25:column index out of range\n");
  EXPECT_FALSE(q->m_db->inTransaction());
  // The one row is from the add at the start; the failed insert left nothing behind.
  EXPECT_EQ(Rows(), 1);

  // More columns than the binds: the extra ones stay NULL.
  ExecSql(*q, "alter table MSMSSP add column MultiColEnergy TEXT");
  ExecSql(*q, "alter table MSMSSP add column Extra TEXT");
  q = qxtest::OpenLib(path());
  EXPECT_EQ(q->addDataSP(&rec), 2);
  EXPECT_EQ(Column("Extra", 2).type, SQLITE_NULL);
  EXPECT_EQ(Column("MultiColEnergy", 2).text, "");
}

// The add looks up the largest key before it opens a transaction, so when that query fails there
// is nothing to roll back.
TEST_F(Spectra, UnreadableLargestKeyFailsTheAddBeforeItsTransaction) {
  ExecSql(*q, "alter table MSMSSP rename column SP_ID to X");
  qxtest::StatementLog log(q->m_db->handle());
  S_DATA_SP rec{};
  EXPECT_EQ(q->addDataSP(&rec), -2);
  EXPECT_EQ(q->m_errText, u"1:no such column: SP_ID\n");
  EXPECT_FALSE(log.ran("BEGIN;"));
  // Counting rows does not name the key column, so it still works after the rename.
  EXPECT_EQ(Rows(), 0);
}

// A count that is negative, or positive without a pointer, ends the add with -4 and an unchanged
// table, as does a null record.
TEST_F(Spectra, BrokenCountsFailWithoutAnInsert) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and so convert to this function pointer. Each one breaks a
    // single field of a zeroed record that would otherwise be accepted.
    void (*spoil)(S_DATA_SP&);
  } cases[] = {
      {"negative peak count", [](S_DATA_SP& r) { r.SpecPeakCount = -1; }},
      {"peaks without a list", [](S_DATA_SP& r) { r.SpecPeakCount = 2; }},
      {"negative key count", [](S_DATA_SP& r) { r.IdentPK_IDCount = -1; }},
      {"keys without a list", [](S_DATA_SP& r) { r.IdentPK_IDCount = 2; }},
      {"image without bytes", [](S_DATA_SP& r) { r.ImageSize = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S_DATA_SP rec{};
    c.spoil(rec);
    EXPECT_EQ(q->addDataSP(&rec), -4);
    EXPECT_EQ(q->m_errText, u"addDataSP : exception occur\n");
    EXPECT_FALSE(q->m_db->inTransaction());
  }
  EXPECT_EQ(q->addDataSP(nullptr), -4);
  EXPECT_EQ(Rows(), 0);
}

}  // namespace
