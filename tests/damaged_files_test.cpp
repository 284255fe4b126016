/*
 * Makes library files that are broken at byte, schema or value level and drives the library
 * through them, judging the returned statuses and the blocks it hands back. A fixture builds one
 * sound base library for each test; Try, TrySql and TryBytes turn a damaged copy of it into a run
 * of Battery, which collects keys first, then reads, searches and writes. The ExpectSound helpers
 * check pointers and terminators inside returned blocks, while a tally shared across the runs of a
 * test is printed at the end. The remaining tests skip the battery and assert exact results for
 * one particular kind of damage.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "reliability_support.h"
#include "test_support.h"

// Damaged and hostile library files: every operation of the library, run on whatever such a file gives,
// returns one of its failure statuses or a sound result, and never leaves a transaction open. Reading out of
// bounds and undefined behaviour are for the sanitizer build to catch.

namespace {

namespace fs = std::filesystem;
using qxrel::SampleSpectrum;

constexpr const char* kKey = "damaged files key";

// Binary mode keeps the bytes exact, so that offsets computed in the result match offsets in the
// file. A file that can't be opened gives an empty vector, not an error.
std::vector<char> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A BLOB literal of little-endian doubles.
std::string Doubles(std::initializer_list<double> values) {
  std::string out = "X'";
  // Two hex digits and the NUL that snprintf writes.
  char hex[3];
  for (double v : values) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) {
      // Shifting the integer takes the lowest byte first whatever the byte order of the host. 1.0
      // has the bits 3FF0000000000000 and so becomes X'000000000000F03F'.
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>((bits >> (8 * i)) & 0xFF));
      out += hex;
    }
  }
  return out + "'";
}

// True when the n bytes from p lie inside [start, start + size).
bool Inside(const void* start, int64_t size, const void* p, int64_t n) {
  const auto* s = static_cast<const unsigned char*>(start);
  const auto* q = static_cast<const unsigned char*>(p);
  // With n equal to 0 the pointer may be one past the last byte, so an empty list placed at the
  // very end of a block passes.
  return size >= 0 && n >= 0 && q >= s && q + n <= s + size;
}

// Sums every byte, so that reading a block the library claims to have filled is checked by the sanitizers.
unsigned Touch(const void* p, size_t n) {
  unsigned sum = 0;
  // The volatile access keeps the compiler from dropping reads whose sum no caller uses; without
  // them the sanitizers would have nothing to check.
  for (size_t i = 0; i < n; ++i) sum += static_cast<const volatile unsigned char*>(p)[i];
  return sum;
}

// N is deduced from the array itself, so the bound can't drift from the field's declared size.
// strnlen returns N when there is no NUL in the field, which fails the strict comparison.
template <size_t N>
void ExpectEnded(const char (&field)[N], const char* name) {
  EXPECT_LT(strnlen(field, N), N) << name << " has no NUL";
}

// A text the reader points into its block: it must start inside and end with a NUL inside.
void ExpectTextInside(const void* block, int64_t size, const char* text, const char* name) {
  // The assertion must come first: for a pointer outside the block, the room computed below would
  // be meaningless and memchr would itself read out of bounds. A failure here ends this helper
  // only; the caller goes on to its next check.
  ASSERT_TRUE(Inside(block, size, text, 1)) << name;
  // Bytes left from the text to the end of the block: a text at offset 90 of a 100-byte block has
  // 10, and its NUL must be among them.
  const size_t room = static_cast<size_t>(static_cast<const char*>(block) + size - text);
  EXPECT_NE(std::memchr(text, 0, room), nullptr) << name << " runs past the block";
}

// Checks a record that GetDataSP filled with success. The variable-length parts must lie inside
// the one block at Buffer, while the fixed char arrays in the record itself need just a
// terminator.
void ExpectSoundSpectrum(const S_DATA_SP& r) {
  ASSERT_NE(r.Buffer, nullptr);
  const int64_t size = r.BufferSize;
  // The whole claimed size is read before any pointer is looked at, so a BufferSize larger than
  // the real allocation shows up here.
  Touch(r.Buffer, static_cast<size_t>(size));
  const char* texts[] = {r.StructMol,   r.StructSMILES, r.StructInChi,   r.URL,
                         r.CompComment, r.SampleInfo,   r.AnlComment,    r.ChromComment,
                         r.MSComment,   r.SpecComment,  r.MultiColEnergy};
  for (const char* t : texts) ExpectTextInside(r.Buffer, size, t, "free text");
  ASSERT_GE(r.SpecPeakCount, 0);
  // A peak takes 32 bytes and a key 4. The product is formed in 64 bits because a count near
  // 2147483647 times 32 would overflow an int and might pass as a small size.
  EXPECT_TRUE(Inside(r.Buffer, size, r.SpecPeakList, 32 * int64_t{r.SpecPeakCount})) << "peaks";
  ASSERT_GE(r.IdentPK_IDCount, 0);
  EXPECT_TRUE(Inside(r.Buffer, size, r.IdentPK_IDList, 4 * int64_t{r.IdentPK_IDCount})) << "keys";
  // The image pointer is checked just when a size is given, so a record without an image may leave
  // it at any value.
  if (r.ImageSize > 0) {
    EXPECT_TRUE(Inside(r.Buffer, size, r.ImageData, r.ImageSize)) << "image";
  }
  ExpectEnded(r.CompName, "CompName");
  ExpectEnded(r.CompForm, "CompForm");
  ExpectEnded(r.CASNo, "CASNo");
  ExpectEnded(r.DataFilePath, "DataFilePath");
  ExpectEnded(r.ColEnergy, "ColEnergy");
  ExpectEnded(r.IdentMethod, "IdentMethod");
}

void ExpectSoundPeak(const S_DATA_PK& r) {
  ASSERT_NE(r.Buffer, nullptr);
  const char* texts[] = {r.StructMol, r.StructSMILES, r.StructInChi, r.PeakComment};
  for (const char* t : texts) ExpectTextInside(r.Buffer, r.BufferSize, t, "peak text");
  ExpectEnded(r.IonicForm, "IonicForm");
  ExpectEnded(r.Adduct, "Adduct");
}

void ExpectSoundAtom(const S_DATA_AT& r) {
  ASSERT_NE(r.Buffer, nullptr);
  // Even an empty comment takes one byte, its NUL, so a text size of 0 can't be right.
  ASSERT_GE(r.TextSize, 1);
  ExpectTextInside(r.Buffer, r.TextSize, r.ElementComment, "element comment");
  // The isotopes must start exactly where the text part ends; with a TextSize of 8 they begin at
  // byte 8 of the block. The next line then reads as many entries as NoOfIsotopes claims.
  EXPECT_EQ(reinterpret_cast<const char*>(r.Isotopes), static_cast<const char*>(r.Buffer) + r.TextSize);
  Touch(r.Isotopes, sizeof(S_AT_ISOTOPE) * r.NoOfIsotopes);
  ExpectEnded(r.AtomicSymbol, "AtomicSymbol");
}

void ExpectSoundHits(const S_SIMSEARCH_RESULT& result, uint16_t maxHits) {
  EXPECT_LE(result.hitCount, maxHits);
  // A null hit list is accepted as long as the count is 0.
  if (result.hitCount > 0) {
    ASSERT_NE(result.hits, nullptr);
  }
  for (uint32_t i = 0; i < result.hitCount; ++i) ExpectEnded(result.hits[i].path, "hit path");
}

// searchSP over the one library file `path`.
S_SEARCHSP_PARAM OneFileSearch(const std::string& path) {
  // Value initialisation zeroes the other entries, which leaves their paths empty.
  S_SEARCHSP_PARAM param{};
  param.maxHits = 20;
  // snprintf cuts a path that is too long and still ends it with a NUL, so the entry is never
  // unterminated.
  std::snprintf(param.entries[0].path, sizeof param.entries[0].path, "%s", path.c_str());
  param.entries[0].tolerance = 0.5;
  return param;
}

// Counts the checked calls and those that came back with a failure status. One tally is shared by
// reference among the batteries a test runs.
struct Tally {
  int64_t calls = 0;
  int64_t failures = 0;
};

// Runs every operation of the library on what the object has open, or half open after a failed open.
class Battery {
 public:
  // The object and the tally are held by reference and must outlive the battery. `intact` says
  // that the file is still well-formed for SQLite, in which case a spectrum added later must read
  // back exactly.
  Battery(CQuorlix& q, const std::string& path, bool intact, Tally& tally)
      : q_(q), path_(path), intact_(intact), tally_(tally) {}

  // The order matters: Keys fills the key lists that the readers and some writers use, and the
  // writers come last because they change the file, so the reads and searches meet the damage as
  // it was made.
  void Run() {
    Keys();
    Readers();
    Searches();
    Writers();
  }

 private:
  // Every status is a success (at least `lowest`) or one of the failures; no transaction is left open either
  // way.
  void Check(const std::string& what, int32_t status, int32_t lowest,
             std::initializer_list<int32_t> failures) {
    ++tally_.calls;
    // `lowest` is 0 for calls that report success or a count and 1 for calls that return a new
    // key. An addDataSP that returned 0 would therefore count as a failure and, not being in the
    // list, fail the test.
    if (status < lowest) {
      ++tally_.failures;
      bool known = false;
      for (int32_t f : failures) known = known || f == status;
      EXPECT_TRUE(known) << what << " returned " << status;
    }
    // A failed open may leave no database handle, and then there is no transaction to ask about.
    if (q_.m_db) {
      // sqlite3_get_autocommit returns 0 while a transaction is open, so a nonzero value means
      // that the call committed or rolled back what it began.
      EXPECT_NE(sqlite3_get_autocommit(q_.m_db->handle()), 0) << what << " left a transaction open";
    }
  }

  // The memory exception may pass on from the operations that document it; it counts as a failure here.
  template <typename F>
  int32_t Guarded(F f) {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      // This value passes Check only where the caller lists it. A call made without this wrapper
      // would let the exception out of the test instead.
      return std::numeric_limits<int32_t>::min();
    }
  }

  // Builds the keys to try for one table. Neither a failed listing nor a failed maximum ends it,
  // so there are at least the three fixed keys to work with.
  std::vector<uint32_t> KeysOf(int32_t table) {
    // Key 0 and two low keys go in front, whether or not the file has such rows. Writers depends
    // on there being exactly three: index 3 is the first key that came from the file.
    std::vector<uint32_t> keys = {0, 1, 2};
    int32_t* list = nullptr;
    const int32_t n = Guarded([&] { return q_.getIDList(table, &list); });
    Check("getIDList", n, 0, {-1, -3, -4, -5, std::numeric_limits<int32_t>::min()});
    if (n > 0) {
      // The whole list is read for the sanitizers, though at most 12 of its keys are kept to bound
      // the running time.
      Touch(list, sizeof(int32_t) * static_cast<size_t>(n));
      for (int32_t i = 0; i < n && i < 12; ++i) keys.push_back(static_cast<uint32_t>(list[i]));
    }
    const int32_t m = q_.getMax_ID(table);
    Check("getMax_ID", m, 0, {-1, -3, -4, -5});
    if (m >= 0) {
      keys.push_back(static_cast<uint32_t>(m));
      // One past the maximum tries a key beyond the rows. The cast comes before the addition: a
      // maximum of 2147483647 becomes 2147483648 without signed overflow.
      keys.push_back(static_cast<uint32_t>(m) + 1);
    }
    return keys;
  }

  void Keys() {
    sp_ = KeysOf(0);
    pk_ = KeysOf(1);
    at_ = KeysOf(2);
    // Table number 3 is outside the three used above. With a database handle the expected answer
    // is -1, without one it is -5.
    EXPECT_EQ(q_.getMax_ID(3), q_.m_db ? -1 : -5);
  }

  void Readers() {
    for (uint32_t key : sp_) {
      SCOPED_TRACE("spectrum " + std::to_string(key));
      S_DATA_SP rec{};
      // The same record carries the key in and the result out, so it is made anew for each key and
      // holds nothing from the read before.
      rec.SP_ID = key;
      const int32_t status = q_.GetDataSP(&rec);
      Check("GetDataSP", status, 0, {-1, -2, -3});
      // The record is judged on success only; after a failure its pointers are not looked at.
      if (status == 0) ExpectSoundSpectrum(rec);
    }
    for (uint32_t key : pk_) {
      SCOPED_TRACE("peak " + std::to_string(key));
      S_DATA_PK rec{};
      rec.PK_ID = key;
      const int32_t status = Guarded([&] { return q_.GetDataPK(&rec); });
      Check("GetDataPK", status, 0, {-1, -2, -3, std::numeric_limits<int32_t>::min()});
      if (status == 0) ExpectSoundPeak(rec);
    }
    for (uint32_t key : at_) {
      SCOPED_TRACE("element " + std::to_string(key));
      S_DATA_AT rec{};
      // The atomic number has 16 bits, so a larger key wraps: 65537 is tried as 1.
      rec.AtomicNo = static_cast<uint16_t>(key);
      const int32_t status = Guarded([&] { return q_.GetDataAT(&rec); });
      Check("GetDataAT", status, 0, {-1, -2, -3, std::numeric_limits<int32_t>::min()});
      if (status == 0) ExpectSoundAtom(rec);
    }
    char type = 0;
    char *author = nullptr, *comment = nullptr, *version = nullptr;
    const int32_t status = Guarded([&] { return q_.GetLibraryProperty(&type, &author, &comment, &version); });
    Check("GetLibraryProperty", status, 0, {-1, -2, -3, -4, std::numeric_limits<int32_t>::min()});
    // Reads from the first text across all three, so they are expected back to back in one block,
    // each with its NUL. For "a", "bc" and "1.1" that is 1 + 2 + 3 + 3 = 9 bytes.
    if (status == 0) Touch(author, std::strlen(author) + std::strlen(comment) + std::strlen(version) + 3);
  }

  void Searches() {
    double mass = 0;
    Check("CalcTheoryMass", q_.CalcTheoryMass("C6H12O6", &mass), 0, {-1, -2, -3, -4, -5, -6});
    Check("GetMaxMassStage", q_.GetMaxMassStage(), 0, {-1, -2, -3, -4});
    // One condition is filled with an integer range, a real range and a text at once, so the loop
    // can change the type alone and still give whichever value that type reads.
    for (int16_t type = 0; type <= 25; ++type) {
      SCOPED_TRACE("condition " + std::to_string(type));
      S_SEARCH_COND cond{};
      cond.nType = type;
      cond.nValue1 = 0;
      cond.nValue2 = 1000000;
      cond.dValue1 = 0.0;
      cond.dValue2 = 1000.0;
      std::strcpy(cond.szText, "C6");
      CArray<uint32_t, uint32_t> ids;
      int32_t cancel = 0;
      Check("IndexSearch_Ind", q_.IndexSearch_Ind(&cond, 1, &ids, &cancel), 0, {-1, -2, -3, -4, -5});
      // The result array is read even after a failure. An empty one gives a count of 0, and Touch
      // then reads nothing.
      Touch(ids.GetData(), sizeof(uint32_t) * static_cast<size_t>(ids.GetSize()));
    }
    uint32_t* linked = nullptr;
    const int32_t n = Guarded([&] { return q_.GetLinkedSP(1, &linked); });
    Check("GetLinkedSP", n, 0, {-1, -2, -3, -4, -5, -6, std::numeric_limits<int32_t>::min()});
    if (n > 0) Touch(linked, sizeof(uint32_t) * static_cast<size_t>(n));

    SampleSpectrum query(2);
    // The search is pointed at the damaged file itself, the same path the object was asked to
    // open.
    S_SEARCHSP_PARAM param = OneFileSearch(path_);
    S_SIMSEARCH_RESULT result{};
    const int32_t s = Guarded([&] { return q_.searchSP(&query.rec, &param, &result); });
    Check("searchSP", s, 0, {-1, -3, -4, std::numeric_limits<int32_t>::min()});
    if (s == 0) ExpectSoundHits(result, param.maxHits);

    S_SIMSEARCH_PARAM sim{};
    sim.maxHits = 20;
    CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> libs;
    S_MASS_VTLFILE file{};
    std::snprintf(file.path, sizeof file.path, "%s", path_.c_str());
    file.tolerance = 0.5f;
    libs.Add(file);
    S_SEARCH_CONDLIST conds{};
    std::vector<S_MASS_QUERYPEAK> peaks;
    // Twenty peaks in rising order, from 500000 with 100 up to 500000 + 12500 * 19 = 737500 with
    // 2000.
    for (int k = 0; k < 20; ++k) peaks.push_back({500000 + 12500 * k, 100 * (k + 1), 0});
    S_MASS_QUERYREC rec{};
    rec.msStage = 2;
    rec.peakCount = static_cast<uint32_t>(peaks.size());
    // The record points into the vector, so the peaks must be complete before this line and the
    // vector must outlive the search.
    rec.peaks = peaks.data();
    S_SIMSEARCH_RESULT simResult{};
    int32_t cancel = 0;
    const int32_t t = q_.SimilaritySearch(&sim, &libs, &conds, &rec, 1, 0, &simResult, &cancel);
    Check("SimilaritySearch", t, 0, {-1, -2, -3, -4, -5, -6, -7, -8});
    if (t == 0) ExpectSoundHits(simResult, sim.maxHits);
  }

  void Writers() {
    SampleSpectrum added(77);
    const int32_t key = q_.addDataSP(&added.rec);
    // A new key is at least 1, hence the lower bound; the key is then used to read the row back.
    Check("addDataSP", key, 1, {-1, -2, -3, -4});
    if (key > 0) {
      S_DATA_SP back{};
      back.SP_ID = static_cast<uint32_t>(key);
      const int32_t status = q_.GetDataSP(&back);
      Check("GetDataSP of the added spectrum", status, 0, {-1, -2, -3});
      if (status == 0) {
        ExpectSoundSpectrum(back);
        // On a file with flipped or missing bytes an added spectrum need only read back sound; its
        // content is compared when the file is still well-formed.
        if (intact_) {
          EXPECT_EQ(qxrel::SampleMismatch(back), "");
        }
      }
    }
    SampleSpectrum replacement(78);
    // Index 3 is the first key listed by the file, or its maximum if the listing gave none. If
    // both failed, the list has just the three fixed keys and key 1 is used.
    Check("repDataSP", q_.repDataSP(sp_.size() > 3 ? sp_[3] : 1, &replacement.rec), 0, {-2, -3, -4, -5, -6});

    // Fields not set here stay zero and their pointers null, so the writers also get records with
    // texts missing.
    S_DATA_PK peak{};
    peak.MesuredMass = 12.5;
    peak.StructMol = const_cast<char*>("mol");
    Check("addDataPK", q_.addDataPK(&peak), 1, {-1, -2, -3, -4});
    Check("repDataPK", q_.repDataPK(1, &peak), 0, {-2, -3, -4, -5, -6});
    S_DATA_AT atom{};
    std::strcpy(atom.AtomicSymbol, "Zz");
    Check("addDataAT", q_.addDataAT(&atom), 1, {-1, -2, -3, -4});
    Check("SetLibraryProperty", q_.SetLibraryProperty('D', "author", "comment", "1.1"), 0, {-1, -2, -3, -4});
    // Deletes run after the replacements, so the rows those aimed at have not been removed by this
    // battery. Index 4 is the second listed key when the file lists two or more.
    Check("delDataSP", q_.delDataSP(sp_.size() > 4 ? sp_[4] : 2), 0, {-2, -3, -4, -5, -6});
    Check("delDataPK", q_.delDataPK(1), 0, {-2, -3, -4, -5, -6});
    Check("delDataAT", q_.delDataAT(1), 0, {-2, -3, -4, -5, -6});
  }

  CQuorlix& q_;
  std::string path_;
  bool intact_;
  Tally& tally_;
  std::vector<uint32_t> sp_, pk_, at_;
};

// Gives every test its own directory and a freshly filled base library. The damage is done to
// copies, so cases within a test don't add up.
class DamagedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first row is written and held by the fixture until the test has ended.
    tz_ = std::make_unique<qxtest::ScopedTZ>("UTC");
    Fill(base_, "");
  }

  // A library of five spectra citing peaks, three peaks and the elements H, C and O.
  static void Fill(const std::string& path, const char* key) {
    qxtest::LibPtr q = qxtest::OpenLib(path, key);
    for (int n = 1; n <= 5; ++n) {
      SampleSpectrum s(n);
      // The returned keys are pinned to 1 to 5, and the peaks below to 1 to 3, because the SQL of
      // the tests names rows by these numbers.
      ASSERT_EQ(q->addDataSP(&s.rec), n);
    }
    for (int n = 1; n <= 3; ++n) {
      S_DATA_PK p{};
      p.MesuredMass = 100.0 * n;
      p.PeakComment = const_cast<char*>("peak");
      ASSERT_EQ(q->addDataPK(&p), n);
    }
    const struct {
      const char* symbol;
      double weight;
    } elements[] = {{"H", 1.008}, {"C", 12.011}, {"O", 15.999}};
    for (const auto& e : elements) {
      S_AT_ISOTOPE iso{};
      iso.IsoInt1 = 1;
      iso.IsoReal1 = e.weight;
      S_DATA_AT a{};
      std::strcpy(a.AtomicSymbol, e.symbol);
      a.StandardAtomicWeight = e.weight;
      a.NoOfIsotopes = 1;
      // The isotope lives on the stack for this pass of the loop, so the pointer is good just for
      // the call below.
      a.Isotopes = &iso;
      ASSERT_GT(q->addDataAT(&a), 0);
    }
  }

  // Opens the file (a failed open leaves the object as it is) and runs every operation.
  void Try(const std::string& name, const std::string& path, const char* key, bool intact) {
    SCOPED_TRACE(name);
    ++tried_;
    // A new object for every case, so no state left by one damaged file can hide or cause a
    // failure in the next.
    qxtest::LibPtr q = qxtest::NewLib();
    const int32_t status = q->OpenDB(path.c_str(), key);
    // An open has two permitted outcomes, 0 and -1; any other status fails the case, but the
    // battery still runs.
    EXPECT_TRUE(status == 0 || status == -1) << status;
    if (status == 0) ++opened_;
    if (q->m_db) {
      EXPECT_NE(sqlite3_get_autocommit(q->m_db->handle()), 0) << "the open left a transaction open";
    }
    Battery(*q, path, intact, tally_).Run();
  }

  // The base library changed by SQL run on a raw connection.
  void TrySql(const std::string& name, const std::string& sql) {
    const std::string path = dir_.file("case.vtl");
    // fs::copy_file throws when the target exists, so the file of the previous case has to go
    // first.
    fs::remove(path);
    fs::copy_file(base_, path);
    {
      qxrel::RawDb db(path);
      char* err = nullptr;
      // SQL that fails would leave a file other than the case describes, so the case stops here
      // and the library is not run on it.
      ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
          << name << ": " << (err ? err : "");
      // sqlite3_free accepts the null left by a successful exec.
      sqlite3_free(err);
    }
    // The change went through SQLite, so the pages are consistent and the battery may demand an
    // exact round trip.
    Try(name, path, "", true);
  }

  // The bytes of a library, changed, written to a file of their own.
  void TryBytes(const std::string& name, const std::vector<char>& bytes, const char* key = "") {
    const std::string path = dir_.file("bytes.vtl");
    fs::remove(path);
    // SQLite would take a journal left by an earlier case as belonging to the new file and could
    // roll its pages into the bytes under test.
    fs::remove(path + "-journal");
    WriteFile(path, bytes);
    Try(name, path, key, false);
  }

  void TearDown() override {
    // Tests that never call Try have nothing to report.
    if (tried_ == 0) return;
    std::printf("  %d damaged files tried (%d opened), %lld operations run, %lld of them failed\n", tried_,
                opened_, static_cast<long long>(tally_.calls), static_cast<long long>(tally_.failures));
  }

  // dir_ must stay declared before base_, whose initialiser calls it; members are initialised in
  // order of declaration.
  qxtest::TempDir dir_;
  std::unique_ptr<qxtest::ScopedTZ> tz_;
  std::string base_ = dir_.file("base.vtl");
  Tally tally_;
  int tried_ = 0;
  int opened_ = 0;
};

TEST_F(DamagedFiles, FlippedBytes) {
  const std::vector<char> good = ReadFile(base_);
  // Makes sure the file reaches well past the first 4096 bytes, so the two ranges below really
  // differ.
  ASSERT_GT(good.size(), 8192u);
  // A fixed seed gives the same damage on every run, so a trial number in a failure message can be
  // reproduced.
  std::mt19937 rng(4711);
  for (int trial = 0; trial < 90; ++trial) {
    std::vector<char> bytes = good;
    // A third of the trials hit the first page: the file header and the schema.
    const size_t range = trial % 3 == 0 ? 4096 : bytes.size();
    const int flips = 1 + static_cast<int>(rng() % 4);
    // The XOR value runs from 1 to 255 and never 0, so a single flip always changes its byte.
    for (int f = 0; f < flips; ++f) bytes[rng() % range] ^= static_cast<char>(1 + rng() % 255);
    TryBytes("plain, trial " + std::to_string(trial), bytes);
  }
}

TEST_F(DamagedFiles, FlippedBytesInAKeyedFile) {
  // Keyed opens are slow by design: few trials, each one open.
  const std::string keyed = dir_.file("keyed.vtl");
  Fill(keyed, kKey);
  const std::vector<char> good = ReadFile(keyed);
  std::mt19937 rng(815);
  // One place near the start, one at byte 4196 in the second 4096, one in the middle and the very
  // last byte.
  const size_t at[] = {20, 4096 + 100, good.size() / 2, good.size() - 1};
  for (size_t i = 0; i < std::size(at); ++i) {
    std::vector<char> bytes = good;
    bytes[at[i]] ^= static_cast<char>(1 + rng() % 255);
    TryBytes("keyed, byte " + std::to_string(at[i]), bytes, kKey);
  }
  std::vector<char> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  TryBytes("keyed, cut in half", cut, kKey);
}

TEST_F(DamagedFiles, TruncatedAndForeignFiles) {
  const std::vector<char> good = ReadFile(base_);
  // The sizes sit on and beside two borders: the 100 bytes of SQLite's file header, and multiples
  // of 4096. Size 0 is a case of its own, as SQLite takes an empty file for a new database.
  for (size_t size : {size_t{0}, size_t{1}, size_t{99}, size_t{100}, size_t{512}, size_t{4095}, size_t{4096},
                      size_t{4097}, size_t{8192}, good.size() / 2, good.size() - 4096, good.size() - 1}) {
    TryBytes("cut to " + std::to_string(size) + " bytes",
             std::vector<char>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)));
  }
  std::mt19937 rng(99);
  std::vector<char> noise(16384);
  for (char& c : noise) c = static_cast<char>(rng());
  TryBytes("random bytes", noise);
  TryBytes("zeros", std::vector<char>(8192, 0));
  const std::string text = "This is a text file, not a library.\n";
  TryBytes("a text file", std::vector<char>(text.begin(), text.end()));
  std::vector<char> header(good.begin(), good.begin() + 100);
  // resize keeps the 100 header bytes and fills the rest up to 8192.
  header.resize(8192, '\x5a');
  TryBytes("a valid header over garbage", header);
  // A hot journal of garbage beside a sound file.
  const std::string path = dir_.file("journal.vtl");
  fs::copy_file(base_, path);
  WriteFile(path + "-journal", noise);
  // Calls Try directly, because TryBytes writes its own file and deletes the journal beside it.
  Try("a garbage journal", path, "", false);
  const std::string folder = dir_.file("folder.vtl");
  fs::create_directory(folder);
  Try("a directory", folder, "", false);
}

// Each case runs on a fresh copy of the base. The duplicate and text keys can be inserted because
// the table doesn't enforce a unique integer key; otherwise TrySql would stop. The last case uses
// 4294967297, which is 2^32 + 1: cut to 32 bits it would be taken for key 1.
TEST_F(DamagedFiles, TablesOfAnotherShape) {
  const struct {
    const char* name;
    const char* sql;
  } cases[] = {
      {"MSMSSP with ten columns",
       "CREATE TABLE s2 AS SELECT SP_ID, CompName, Synonym, TheoryMW, CompForm, StructMol, StructSMILES, "
       "StructInChi, CASNo, NISTNo FROM MSMSSP; DROP TABLE MSMSSP; ALTER TABLE s2 RENAME TO MSMSSP;"},
      {"MSMSSP with one column",
       "DROP TABLE MSMSSP; CREATE TABLE MSMSSP (SP_ID INTEGER); INSERT INTO MSMSSP VALUES (1);"},
      {"MSMSSP with extra columns",
       "ALTER TABLE MSMSSP ADD COLUMN Extra1 TEXT DEFAULT 'x'; ALTER TABLE MSMSSP ADD COLUMN \"Extra 2\" "
       "BLOB;"},
      {"column names with quotes",
       "ALTER TABLE MSMSSP RENAME COLUMN SpecComment TO \"Spec'Comment\"\"\";"
       "ALTER TABLE MSMSSP ADD COLUMN \"it's \"\"quoted\"\"\" TEXT DEFAULT 'q';"
       "ALTER TABLE MSMSPK RENAME COLUMN PeakComment TO \"Peak'\"\"Comment\";"},
      {"MSMSSP without NoOfPeaks", "ALTER TABLE MSMSSP RENAME COLUMN NoOfPeaks TO PeakTotal;"},
      {"MSMSPK with five columns",
       "CREATE TABLE p2 AS SELECT PK_ID, MesuredMass, TheoryMass, StructMol, StructSMILES FROM MSMSPK; "
       "DROP TABLE MSMSPK; ALTER TABLE p2 RENAME TO MSMSPK;"},
      {"ATOM with three columns",
       "CREATE TABLE a2 AS SELECT AtomicNo, AtomicSymbol, StandardAtomicWeight FROM ATOM; DROP TABLE ATOM; "
       "ALTER TABLE a2 RENAME TO ATOM;"},
      {"PROPERTY with two columns",
       "DROP TABLE PROPERTY; CREATE TABLE PROPERTY (LibType TEXT, Author TEXT); INSERT INTO PROPERTY VALUES "
       "('R', 'a');"},
      {"no MSMSSP", "DROP TABLE MSMSSP;"},
      {"no MSMSPK", "DROP TABLE MSMSPK;"},
      {"no ATOM", "DROP TABLE ATOM;"},
      {"no PROPERTY while MSMSSP is new", "DROP TABLE PROPERTY;"},
      {"no tables", "DROP TABLE MSMSSP; DROP TABLE MSMSPK; DROP TABLE ATOM; DROP TABLE PROPERTY;"},
      {"MSMSSP is a view", "DROP TABLE MSMSSP; CREATE VIEW MSMSSP AS SELECT 1 AS SP_ID, 'v' AS CompName;"},
      {"a leftover tmp table", "CREATE TABLE tmp (a, b); INSERT INTO tmp VALUES (1, 2);"},
      {"duplicate keys", "INSERT INTO MSMSSP SELECT * FROM MSMSSP WHERE SP_ID = 2;"},
      {"keys of every type",
       "INSERT INTO MSMSSP (SP_ID, CompName) VALUES ('abc', 'text key'), (2.5, 'real key'), (-5, "
       "'negative'), "
       "(X'01', 'blob key'), (NULL, 'no key'), (3000, 'far key');"
       "INSERT INTO MSMSPK (PK_ID) VALUES ('p'), (-1), (NULL); INSERT INTO ATOM (AtomicNo) VALUES ('a'), "
       "(300);"},
      {"keys beyond 32 bits", "UPDATE MSMSSP SET SP_ID = 4294967297 WHERE SP_ID = 5;"},
  };
  for (const auto& c : cases) TrySql(c.name, c.sql);
}

// Names come from the file: quotes in them must stay part of the name in every statement built from them.
TEST_F(DamagedFiles, QuotedColumnNamesStayNames) {
  const std::string path = dir_.file("quoted.vtl");
  fs::copy_file(base_, path);
  {
    qxrel::RawDb db(path);
    ASSERT_EQ(sqlite3_exec(db.get(),
                           "ALTER TABLE MSMSSP ADD COLUMN \"it's \"\"quoted\"\"\" TEXT DEFAULT 'q';"
                           "ALTER TABLE MSMSPK RENAME COLUMN PeakComment TO \"Peak'\"\"Comment\";",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  qxtest::LibPtr q = qxtest::OpenLib(path);
  // The count includes the column added above, so the quoted name was read from the file as one
  // column.
  ASSERT_EQ(q->m_spColNames.size(), 67u);
  SampleSpectrum replacement(42);
  ASSERT_EQ(q->repDataSP(3, &replacement.rec), 0);
  S_DATA_SP back{};
  back.SP_ID = 3;
  ASSERT_EQ(q->GetDataSP(&back), 0);
  EXPECT_EQ(qxrel::SampleMismatch(back), "");
  // Shows that row 3 now holds the replacement and not sample 3, which Fill had stored there.
  EXPECT_EQ(qxrel::SampleNumber(back), 42);
  S_DATA_PK peak{};
  peak.PeakComment = const_cast<char*>("it's");
  ASSERT_EQ(q->repDataPK(2, &peak), 0);
  // In SQL a double quote inside a quoted name is doubled, so this reads the column named
  // Peak'"Comment. The value has a quote of its own, which must arrive unchanged.
  EXPECT_EQ(qxtest::QuerySql(*q, "SELECT \"Peak'\"\"Comment\" FROM MSMSPK WHERE PK_ID = 2").text, "it's");
  EXPECT_EQ(q->addDataSP(&replacement.rec), 6);
  // No table named tmp may remain after the replacements and the insert.
  EXPECT_EQ(qxtest::QuerySql(*q, "SELECT count(*) FROM sqlite_master WHERE name = 'tmp'").integer, 0);
}

// searchSP and GetLinkedSP visit the keys from 1 to the largest: one row keyed far above the others must not
// make them try every number in between.
TEST_F(DamagedFiles, WorkFollowsTheRowsNotTheLargestKey) {
  const std::string path = dir_.file("sparse.vtl");
  fs::copy_file(base_, path);
  {
    qxrel::RawDb db(path);
    ASSERT_EQ(
        sqlite3_exec(db.get(), "UPDATE MSMSSP SET SP_ID = 200000 WHERE SP_ID = 5", nullptr, nullptr, nullptr),
        SQLITE_OK);
  }
  qxtest::LibPtr q = qxtest::OpenLib(path);
  // Attached after the open, so the statements that opening takes are not counted.
  qxtest::StatementLog log(q->m_db->handle());
  uint32_t* linked = nullptr;
  // The status is not looked at here; the call is made for the statements it adds to the log.
  q->GetLinkedSP(1, &linked);
  SampleSpectrum query(2);
  S_SEARCHSP_PARAM param = OneFileSearch(path);
  S_SIMSEARCH_RESULT result{};
  EXPECT_EQ(q->searchSP(&query.rec, &param, &result), 0);
  // Five rows: a few statements per row and search, not per possible key.
  EXPECT_LT(log.texts().size(), 1000u);
}

TEST_F(DamagedFiles, ValuesOfTheWrongType) {
  // SQL has no literal for NaN, so it gets into the file as raw bytes through Doubles.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string manyBlanks(200000, ' ');
  const std::string longDate = "2015." + std::string(100000, '0') + "1.01 00:00:00";
  // SQLite keeps a value that doesn't fit the column's declared type as it is, which lets these
  // updates store texts and BLOBs in number columns. A peak BLOB is one count and then four
  // doubles per peak: {1e9, 100, 5, 0.5, 1} claims a billion peaks and holds one. The randomblob
  // contents differ from run to run, with fixed lengths: 8 * 13 + 3 = 107 bytes are 13 doubles and
  // 3 bytes over.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"every column NULL but the key",
       "INSERT INTO MSMSSP (SP_ID) VALUES (6); INSERT INTO MSMSPK (PK_ID) VALUES (4);"
       "INSERT INTO ATOM (AtomicNo) VALUES (4);"},
      {"texts in number columns",
       "UPDATE MSMSSP SET TheoryMW = 'abc', RT = 'x', LogPow = '', MSStage = 'huge', ChargeState = '-', "
       "NoOfPeaks = '12abc', SpectrumHash = 'zz', PrecursorSP_ID = 'q', PrecursorMZ = 'mz', IntegSP_ID = '', "
       "UsedStructForm = 'u', SpAdductMass = 'm', BPMass = 'b', LMCO = 'l' WHERE SP_ID = 2;"
       "UPDATE MSMSPK SET MesuredMass = 'm', ChargeState = 'c', MonoPK_ID = 'k' WHERE PK_ID = 2;"
       "UPDATE ATOM SET StandardAtomicWeight = 'w', NoOfIsotopes = 'n' WHERE AtomicNo = 2;"},
      {"BLOBs in text columns",
       "UPDATE MSMSSP SET CompName = X'00FF41', IdentPK_ID = X'31203220', AcqDateTime = X'323031352E', "
       "CompClass = X'6666', Polarity = X'00', SpecComment = X'FFFE00', CASNo = X'2D2D', ColEnergy = X'FF', "
       "NISTNo = X'' WHERE SP_ID = 2;"
       "UPDATE MSMSPK SET StructMol = X'FF00FF', IonicForm = X'00' WHERE PK_ID = 2;"
       "UPDATE ATOM SET AtomicSymbol = X'FFFFFFFFFF', ElementComment = X'00' WHERE AtomicNo = 2;"
       "UPDATE PROPERTY SET LibType = X'00', Author = X'FF', DBVer = X'00';"},
      {"texts and numbers in BLOB columns",
       "UPDATE MSMSSP SET SpecPeak = 'peaks', ImageData = 12, RetIndex = 1.5, PrecursorInfo = 'x', "
       "ScanCondition = -1 WHERE SP_ID = 2; UPDATE ATOM SET Isotopes = 'text' WHERE AtomicNo = 2;"},
      {"BLOBs too short",
       "UPDATE MSMSSP SET SpecPeak = X'0102', ImageData = X'0102030405', RetIndex = X'01', "
       "PrecursorInfo = X'01020304050607', ScanCondition = X'000000000000084000' WHERE SP_ID = 2;"
       "UPDATE MSMSSP SET SpecPeak = X'', ImageData = X'', RetIndex = X'', PrecursorInfo = X'', "
       "ScanCondition = X'' "
       "WHERE SP_ID = 3; UPDATE ATOM SET Isotopes = X'0102030405' WHERE AtomicNo = 2;"},
      {"BLOBs of part doubles",
       "UPDATE MSMSSP SET SpecPeak = randomblob(8 * 13 + 3), ImageData = randomblob(15), "
       "PrecursorInfo = randomblob(8 * 4 + 5), RetIndex = randomblob(8 * 30 + 1) WHERE SP_ID = 2;"
       "UPDATE ATOM SET Isotopes = randomblob(8 * 6 + 7) WHERE AtomicNo = 2;"},
      {"counts that disagree with lengths",
       "UPDATE MSMSSP SET SpecPeak = " + Doubles({1e9, 100.0, 5.0, 0.5, 1.0}) +
           ", ImageData = " + Doubles({1e9, 1.0, 2.0}) + ", PrecursorInfo = " + Doubles({-7.0, 300.5, 2.0}) +
           ", RetIndex = " + Doubles({1e300}) +
           " WHERE SP_ID = 2;"
           "UPDATE ATOM SET NoOfIsotopes = 65535, Isotopes = " +
           Doubles({500.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) +
           " WHERE AtomicNo = 2; UPDATE ATOM SET NoOfIsotopes = -1 WHERE AtomicNo = 3;"},
      {"huge counts", "UPDATE MSMSSP SET NoOfPeaks = 2147483647, IdentPK_ID = '" + manyBlanks +
                          "' WHERE SP_ID = 2;"
                          "UPDATE MSMSSP SET NoOfPeaks = -2147483648, SpecPeak = zeroblob(8 * (1 + 4 * "
                          "40000)) WHERE SP_ID = 3;"},
      {"a large stored peak count", "UPDATE MSMSSP SET NoOfPeaks = 1000000 WHERE SP_ID = 4;"},
      {"values that are not numbers",
       "UPDATE MSMSSP SET SpecPeak = " +
           Doubles({8.0, nan, inf, -inf, 1e300, -1e300, 4294967296.0, -1.0, nan}) +
           ", PrecursorInfo = " + Doubles({32.0, nan, inf, -inf, nan, 1e300, -1e300}) + ", ScanCondition = " +
           Doubles({3.0, nan, inf, 1e300}) + ", RetIndex = " + Doubles({10.0, nan, inf}) +
           ", TheoryMW = 1e308, RT = 1e300 WHERE SP_ID = 2;"
           "UPDATE ATOM SET StandardAtomicWeight = 1e308, Isotopes = " +
           Doubles({5.0, nan, -inf, inf, 1e300, -1.0}) + " WHERE AtomicNo = 2;"},
      {"hostile texts",
       "UPDATE MSMSSP SET AcqDateTime = '9999.99.99 99:99:99', CompClass = 'ffffffffffffffffffffffff', "
       "AdductType = '-1', Polarity = 'positive', "
       "CASNo = '123456789012345678901234567890-99999999999-999999', ColEnergy = '1e308', "
       "IdentPK_ID = '-2147483649 99999999999 x -0 ' WHERE SP_ID = 2;"
       "UPDATE MSMSSP SET AcqDateTime = '-2147483648.-1.-1 -1:-1:-1', CompClass = '0x', AdductType = 'zz' "
       "WHERE SP_ID = 3;"
       "UPDATE MSMSSP SET AcqDateTime = '" +
           longDate + "', CompName = '" + std::string(5000, 'n') +
           "', CASNo = '--', ColEnergy = '-nan' WHERE SP_ID = 4;"
           "UPDATE MSMSSP SET AcqDateTime = '2015.06.30 14:05:09\n', CompForm = 'C999999999999H(((' "
           "WHERE SP_ID = 5;"
           "UPDATE ATOM SET AtomicSymbol = 'Xxxxxxx' WHERE AtomicNo = 1;"},
      {"property values of every type",
       "UPDATE PROPERTY SET DBVer = 'abc', LibType = NULL; INSERT INTO PROPERTY VALUES (NULL, NULL, NULL, "
       "NULL);"
       "INSERT INTO PROPERTY VALUES (X'00', 1, 2.5, '9e999');"},
      {"an empty property table", "DELETE FROM PROPERTY;"},
      {"an old version beside its column", "UPDATE PROPERTY SET DBVer = 1.0;"},
  };
  for (const auto& c : cases) TrySql(c.first, c.second);
}

}  // namespace

namespace {

// One row whose stored peak count no peak list backs fails at most its own read: every other row reads back
// whole, the peak work buffer holds no more than the rows do, and both searches still find what the library
// holds.
TEST_F(DamagedFiles, OneAbsurdPeakCountSpoilsNoOtherRow) {
  // Believed as they stand, all three would need more than the 40000 doubles checked below: even
  // 65536 peaks of four doubles are 262144. Of the others, 2147483647 * 4 overflows 32 bits, while
  // 500000000 * 4 still fits but would mean 16 billion bytes.
  for (const char* count : {"2147483647", "500000000", "65536"}) {
    SCOPED_TRACE(std::string("NoOfPeaks = ") + count);
    const std::string path = dir_.file("absurd.vtl");
    fs::remove(path);
    fs::copy_file(base_, path);
    {
      qxrel::RawDb db(path);
      ASSERT_EQ(
          sqlite3_exec(db.get(),
                       (std::string("UPDATE MSMSSP SET NoOfPeaks = ") + count + " WHERE SP_ID = 3").c_str(),
                       nullptr, nullptr, nullptr),
          SQLITE_OK);
    }
    qxtest::LibPtr q = qxtest::OpenLib(path);
    for (uint32_t key = 1; key <= 5; ++key) {
      SCOPED_TRACE("key " + std::to_string(key));
      S_DATA_SP rec{};
      rec.SP_ID = key;
      // Row 3 must also return 0; it is just its content that isn't compared.
      ASSERT_EQ(q->GetDataSP(&rec), 0);
      if (key != 3) {
        EXPECT_EQ(qxrel::SampleMismatch(rec), "");
      }
      q->Release(rec.Buffer);
    }
    // The samples hold at most 350 peaks: the first capacity, 40000 doubles, holds them all.
    EXPECT_EQ(q->m_peakWorkCap, 40000);

    SampleSpectrum query(2);
    S_SEARCHSP_PARAM param = OneFileSearch(path);
    S_SIMSEARCH_RESULT result{};
    ASSERT_EQ(q->searchSP(&query.rec, &param, &result), 0);
    ASSERT_GE(result.hitCount, 1);
    // The query is sample 2, which Fill stored under key 2, so that row must come first.
    EXPECT_EQ(result.hits[0].SP_ID, 2u);

    S_SIMSEARCH_PARAM sim{};
    sim.maxHits = 20;
    sim.intensityMode = 1;
    CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> libs;
    qxrel::AddLibraryFile(libs, path, 0.01f);
    S_SEARCH_CONDLIST conds{};
    qxrel::SampleQuery rec(query);
    S_SIMSEARCH_RESULT simResult{};
    int32_t cancel = 0;
    ASSERT_EQ(q->SimilaritySearch(&sim, &libs, &conds, &rec.rec, 1, 0, &simResult, &cancel), 0);
    ASSERT_GE(simResult.hitCount, 1);
    EXPECT_EQ(simResult.hits[0].SP_ID, 2u);
    // The query record is made from the sample stored in the row, hence the full score.
    EXPECT_EQ(simResult.hits[0].score, 100);
  }
}

}  // namespace

namespace {

// A row that SQLite reports damaged is passed over, and only that row: the searches and the citation list
// answer from the other rows with success, as only a failing file or memory ends them.
TEST_F(DamagedFiles, ARowDamagedOnDiskIsPassedOver) {
  const std::string path = dir_.file("one-damaged-row.vtl");
  constexpr double kMark = 77.0;
  {
    // This object's scope ends before the file is read as bytes below, so the rows are on disk by
    // then.
    qxtest::LibPtr q = qxtest::OpenLib(path);
    for (int n = 1; n <= 3; ++n) {
      SampleSpectrum s(n);
      if (n == 3) {
        // Peaks enough for many overflow pages, each of them full of the mark.
        s.peaks.assign(2000, S_SP_PEAK{kMark, 5, 0, 0.5, 0, 0});
        // assign may move the vector's storage, so the record's pointer and count have to be set
        // again.
        s.rec.SpecPeakList = s.peaks.data();
        s.rec.SpecPeakCount = 2000;
      }
      ASSERT_EQ(q->addDataSP(&s.rec), n);
      S_DATA_PK p{};
      ASSERT_EQ(q->addDataPK(&p), n);
    }
  }
  // Every page full of spectrum 3's peaks is made to name a next page beyond the end of the file.
  std::vector<char> bytes = ReadFile(path);
  // SQLite's header holds the page size at bytes 16 and 17, high byte first: 0x10 0x00 gives 4096.
  const size_t pageSize =
      (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  char mark[8];
  std::memcpy(mark, &kMark, sizeof mark);
  int damaged = 0;
  for (size_t page = 0; page + pageSize <= bytes.size(); page += pageSize) {
    size_t marks = 0;
    // The first 4 bytes of an overflow page name the next page, so the scan starts after them. It
    // moves byte by byte because the doubles need not be aligned within a page.
    for (size_t i = page + 4; i + 8 <= page + pageSize; ++i) marks += std::memcmp(&bytes[i], mark, 8) == 0;
    // There is one mark per 32-byte peak, so a full page of 4096 bytes holds about 128; the limit
    // of 126 allows for the page link and a peak cut at the edge. Pages with fewer marks stay as
    // they are, which spares the other rows.
    if (marks < pageSize / 32 - 2) continue;
    std::memset(&bytes[page], 0xFF, 4);
    ++damaged;
  }
  // 2000 peaks take 64000 bytes, some 15 full pages, so finding fewer than two means the scan
  // missed them.
  ASSERT_GT(damaged, 1);
  WriteFile(path, bytes);

  qxtest::LibPtr q = qxtest::OpenLib(path);
  S_DATA_SP rec{};
  rec.SP_ID = 3;
  EXPECT_EQ(q->GetDataSP(&rec), -1);
  // 11 is SQLITE_CORRUPT, and rfind from position 0 tests whether the text begins with it. This
  // tells real damage from a row that merely wasn't found.
  EXPECT_EQ(q->m_errText.rfind(u"11:", 0), 0u) << "not reported damaged";

  SampleSpectrum s(1);
  qxrel::SampleQuery query(s);
  S_SEARCH_CONDLIST conds{};
  S_SIMSEARCH_RESULT similar{};
  ASSERT_EQ(qxrel::SearchOneFile(*q, path, conds, query.rec, similar), 0);
  // The last spectrum read was the damaged one.
  EXPECT_EQ(q->m_errText.rfind(u"11:", 0), 0u);
  S_SEARCHSP_PARAM param = OneFileSearch(path);
  S_SIMSEARCH_RESULT searched{};
  ASSERT_EQ(q->searchSP(&s.rec, &param, &searched), 0);
  // Both results must have the undamaged match first and no trace of row 3. The hits are released
  // here, after the last look at them.
  for (const S_SIMSEARCH_RESULT* r : {&similar, &searched}) {
    ASSERT_GE(r->hitCount, 1);
    EXPECT_EQ(r->hits[0].SP_ID, 1u);
    for (int i = 0; i < r->hitCount; ++i) EXPECT_NE(r->hits[i].SP_ID, 3u);
    q->Release(r->hits);
  }
  // Spectra 1, 2 and 3 cite peak 3.
  uint32_t* linked = nullptr;
  // A failure would be negative, so 2 means that row 3 was passed over and the count covers the
  // two readable spectra, listed in rising order.
  ASSERT_EQ(q->GetLinkedSP(3, &linked), 2);
  EXPECT_EQ(linked[0], 1u);
  EXPECT_EQ(linked[1], 2u);
}

}  // namespace
