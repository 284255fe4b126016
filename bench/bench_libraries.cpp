/*
 * Turns spectra into library files for the benchmarks, taking them either from a gzipped MSP text
 * file or from a random generator seeded per spectrum. Each source is wrapped in a callback that
 * fills one row per call, and BuildLibrary pulls rows from it until it returns false. A build
 * writes under a temporary name and renames at the end, so a file found under its final name
 * counts as finished and is reused by later runs. Function-local statics keep the paths and the
 * parsed records for the life of the process.
 */
#include "bench/bench_libraries.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "bench/bench_support.h"
#include "library_store/schema.h"
#include "library_store/spectrum_forms.h"

namespace qxbench {

namespace {

namespace forms = quorlix::forms;

// SyntheticLibrary repeats this number as the "x100" in its file names. Change both together, or a
// cached file with the old peak count would be reused.
constexpr int kSyntheticPeaks = 100;
const char* const kMassBankFile = "/work/shared/data/massbank-permissive.msp.gz";

// Counts from 1 because SQLite numbers bind parameters from 1, so the result can be used directly
// in the INSERT of BuildLibrary, which has one parameter per schema column in schema order. An
// unknown name ends the program instead of letting a value land in the wrong column.
int Column(const char16_t* name) {
  int i = 1;
  for (const auto& c : quorlix::schema::kSpColumns) {
    if (std::u16string(c.name) == name) return i;
    ++i;
  }
  std::fprintf(stderr, "no column\n");
  std::exit(1);
}

// One test serves prepare, exec and step, since a step reports success as ROW or DONE and the
// others as OK.
void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The MS level stays outside the row because it only decides whether LoadMassBank keeps the
// record; it is never written to a library.
struct MspRecord {
  Row row;
  bool ms2 = false;
};

// Streams the text out of a gzip child process line by line. The path is put between single quotes
// in a shell command, so it must not contain one itself; the sole caller passes a constant. The
// list is empty when the pipe cannot be opened.
std::vector<MspRecord> ReadMsp(const char* path) {
  std::vector<MspRecord> out;
  const std::string command = std::string("gzip -dc '") + path + "'";
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char line[4096];
  MspRecord cur;
  bool open = false;
  // Closes the current record, and does nothing if no line was read since the last one, so several
  // blank lines in a row add no empty records. Relative intensities wait until here because they
  // need the largest peak: 50 and 200 become 0.25 and 1.0. Starting at 1 keeps the divisor above
  // zero.
  auto finish = [&] {
    if (!open) return;
    int32_t largest = 1;
    for (const S_SP_PEAK& p : cur.row.peaks) largest = std::max(largest, p.Intensity);
    for (S_SP_PEAK& p : cur.row.peaks) p.RelIntensity = static_cast<double>(p.Intensity) / largest;
    out.push_back(std::move(cur));
    // A moved-from row has unspecified contents, so the next record starts from a fresh one; this
    // also clears the MS level and the numbers.
    cur = MspRecord();
    open = false;
  };
  // Gives the text after the key, or null when the line starts otherwise. The comparison is
  // case-sensitive and includes the space after the colon.
  auto value = [](const char* l, const char* key) -> const char* {
    const size_t n = std::strlen(key);
    return std::strncmp(l, key, n) == 0 ? l + n : nullptr;
  };
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0') {
      finish();
      continue;
    }
    open = true;
    const char* v;
    if ((v = value(line, "NAME: ")))
      cur.row.name = v;
    else if ((v = value(line, "PRECURSORMZ: ")))
      cur.row.precursor = std::atof(v);
    else if ((v = value(line, "SPECTRUMTYPE: ")))
      cur.ms2 = std::strcmp(v, "MS2") == 0;
    else if ((v = value(line, "IONMODE: ")))
      cur.row.polarity = std::strcmp(v, "Negative") == 0 ? 1 : 0;
    else if ((v = value(line, "FORMULA: ")))
      cur.row.formula = v;
    else if ((v = value(line, "EXACTMASS: ")))
      cur.row.mass = std::atof(v);
    else if ((v = value(line, "INCHIKEY: ")))
      cur.row.inchi = v;
    else if ((v = value(line, "CASNO: ")))
      cur.row.cas = v;
    else if ((v = value(line, "COLLISIONENERGY: ")))
      cur.row.colEnergy = v;
    else if (std::isdigit(static_cast<unsigned char>(line[0]))) {
      // A line that starts with a digit is a peak: m/z, then intensity. Whatever follows the two
      // numbers is ignored, and a line without both is dropped.
      double mz = 0.0, in = 0.0;
      if (std::sscanf(line, "%lf %lf", &mz, &in) == 2) {
        S_SP_PEAK p{};
        p.Mz = mz;
        // Clamped before the cast so that the value fits int32_t and stays at least 1: 0.3 becomes
        // 1, 12.5 becomes 13, 5e9 becomes 2000000000.
        p.Intensity = static_cast<int32_t>(std::min(2.0e9, std::max(1.0, std::round(in))));
        cur.row.peaks.push_back(p);
      }
    }
  }
  // The last record may end with the file instead of a blank line.
  finish();
  pclose(f);
  return out;
}

void BuildMassBankLibrary(const MassBank& bank, const std::string& path, const char* key) {
  if (access(path.c_str(), F_OK) == 0) return;
  std::fprintf(stderr, "building %s\n", path.c_str());
  size_t i = 0;
  BuildLibrary(
      path,
      [&](Row& r) {
        if (i >= bank.ms2.size()) return false;
        r = bank.ms2[i++];
        return true;
      },
      key);
}

}  // namespace

// The caller's `peaks` and `inchi` must outlive the use of the record and must not be resized
// meanwhile. Texts longer than their field are cut and still terminated, and fields not set here
// stay zero from the memset.
S_DATA_SP RecordOf(const Row& r, std::vector<S_SP_PEAK>& peaks, std::string& inchi) {
  S_DATA_SP rec;
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  std::snprintf(rec.CompName, sizeof rec.CompName, "%s", r.name.c_str());
  std::snprintf(rec.CompForm, sizeof rec.CompForm, "%s", r.formula.c_str());
  std::snprintf(rec.CASNo, sizeof rec.CASNo, "%s", r.cas.c_str());
  std::snprintf(rec.ColEnergy, sizeof rec.ColEnergy, "%s", r.colEnergy.c_str());
  inchi = r.inchi;
  rec.StructInChi = inchi.data();
  rec.TheoryMW = r.mass;
  rec.MSStage = 2;
  rec.Polarity = r.polarity;
  rec.PrecursorMZList[0] = r.precursor;
  peaks = r.peaks;
  rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
  rec.SpecPeakList = peaks.data();
  return rec;
}

// One row goes in through addDataSP and serves as the template of every column; the others are bulk inserts
// of the same stored forms, with the columns that differ between spectra bound per row.
void BuildLibrary(const std::string& path, const std::function<bool(Row&)>& next, const char* key) {
  const std::string part = path + ".part";
  // Clears what an interrupted build left behind, so that the rows do not go into a half-filled
  // file.
  std::remove(part.c_str());
  LibPtr q = OpenOrExit(part, key);
  Row row;
  // Without a first row there is nothing to make the template from.
  if (!next(row)) std::exit(1);
  {
    std::vector<S_SP_PEAK> peaks;
    std::string inchi;
    S_DATA_SP rec = RecordOf(row, peaks, inchi);
    if (q->addDataSP(&rec) != 1) std::exit(1);
  }
  sqlite3* db = q->m_db->handle();
  // With the journal off SQLite cannot roll back, so a failed insert below ends the program and
  // leaves only the .part file.
  sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;", nullptr, nullptr, nullptr);

  const int columns = static_cast<int>(std::size(quorlix::schema::kSpColumns));
  // Slot 0 stays null so that the index equals the bind position; freeing a null value at the end
  // is harmless.
  std::vector<sqlite3_value*> templ(columns + 1, nullptr);
  {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT * FROM MSMSSP", -1, &st, nullptr), db, "template");
    Check(sqlite3_step(st), db, "template");
    // Column values belong to the statement and end with it, hence the copies.
    for (int c = 1; c <= columns; ++c) templ[c] = sqlite3_value_dup(sqlite3_column_value(st, c - 1));
    sqlite3_finalize(st);
  }
  // The added row goes away because the loop writes it again as key 1 from `row`, which still
  // holds the first spectrum.
  Check(sqlite3_exec(db, "DELETE FROM MSMSSP; BEGIN;", nullptr, nullptr, nullptr), db, "begin");
  std::string sql = "INSERT INTO MSMSSP VALUES(?";
  for (int c = 2; c <= columns; ++c) sql += ",?";
  sql += ")";
  sqlite3_stmt* ins = nullptr;
  Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &ins, nullptr), db, "insert");
  const int cId = Column(u"SP_ID"), cName = Column(u"CompName"), cMw = Column(u"TheoryMW"),
            cForm = Column(u"CompForm"), cInchi = Column(u"StructInChi"), cCas = Column(u"CASNo"),
            cEnergy = Column(u"ColEnergy"), cPol = Column(u"Polarity"), cPmz = Column(u"PrecursorMZ"),
            cInfo = Column(u"PrecursorInfo"), cBp = Column(u"BPMass"), cPeaks = Column(u"SpecPeak"),
            cCount = Column(u"NoOfPeaks");
  int32_t spId = 0;
  do {
    ++spId;
    // The template must be bound first: the binds below replace the columns that differ, and the
    // other order would give every spectrum the first one's values.
    for (int c = 1; c <= columns; ++c) sqlite3_bind_value(ins, c, templ[c]);
    sqlite3_bind_int(ins, cId, spId);
    sqlite3_bind_text(ins, cName, row.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, cMw, row.mass);
    sqlite3_bind_text(ins, cForm, row.formula.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, cInchi, row.inchi.c_str(), -1, SQLITE_TRANSIENT);
    // The substr result dies at the end of the statement, so SQLite has to take its own copy of
    // the text.
    sqlite3_bind_text(ins, cCas, row.cas.substr(0, 15).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, cEnergy, row.colEnergy.substr(0, 31).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, cPol, row.polarity == 0 ? "POSITIVE" : "NEGATIVE", -1, SQLITE_STATIC);
    sqlite3_bind_double(ins, cPmz, row.precursor);
    double mz[16] = {row.precursor};
    uint32_t ids[16] = {};
    const forms::Blob info = forms::EncodePrecursorInfo(mz, ids);
    sqlite3_bind_blob(ins, cInfo, info.data(), static_cast<int>(info.size()), SQLITE_TRANSIENT);
    double base = 0.0;
    // Starting at -1 lets even a peak of intensity 0 win, and the strict comparison keeps the
    // first of equally large peaks. Without peaks the base mass stays 0.0.
    int32_t largest = -1;
    for (const S_SP_PEAK& p : row.peaks) {
      if (p.Intensity > largest) {
        largest = p.Intensity;
        base = p.Mz;
      }
    }
    sqlite3_bind_double(ins, cBp, base);
    const forms::Blob peaks = forms::EncodeSpecPeak(row.peaks.data(), static_cast<int32_t>(row.peaks.size()));
    sqlite3_bind_blob(ins, cPeaks, peaks.data(), static_cast<int>(peaks.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, cCount, static_cast<int>(row.peaks.size()));
    Check(sqlite3_step(ins), db, "insert row");
    // A statement that has been stepped must be reset before it accepts new binds.
    sqlite3_reset(ins);
    if (spId % 100000 == 0) std::fprintf(stderr, "  %d rows\n", spId);
  } while (next(row));
  sqlite3_finalize(ins);
  Check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
  for (sqlite3_value* v : templ) sqlite3_value_free(v);
  // The library object is disposed of before the rename, while the file still has its temporary
  // name.
  q.reset();
  if (std::rename(part.c_str(), path.c_str()) != 0) std::exit(1);
}

Row SyntheticRow(uint32_t key) {
  // The product wraps modulo 2^32, and since the multiplier is odd, different keys give different
  // seeds. The order of the draws below is part of the result: moving one changes every spectrum,
  // while library files already in the cache keep the old ones.
  std::mt19937 rng(key * 2654435761u + 17u);
  std::uniform_real_distribution<double> mz(50.0, 1000.0), mass(100.0, 1000.0);
  std::uniform_int_distribution<int32_t> intensity(1, 10000);
  Row r;
  r.name = "synthetic " + std::to_string(key);
  r.formula = "C10H12N2O";
  r.inchi = "SYNTHETIC-" + std::to_string(key);
  r.cas = std::to_string(50 + key % 1000) + "-00-" + std::to_string(key % 10);
  r.colEnergy = "35.0";
  r.mass = mass(rng);
  r.precursor = r.mass + 1.007276;
  int32_t largest = 1;
  for (int i = 0; i < kSyntheticPeaks; ++i) {
    S_SP_PEAK p{};
    p.Mz = std::round(mz(rng) * 10000.0) / 10000.0;
    p.Intensity = intensity(rng);
    largest = std::max(largest, p.Intensity);
    r.peaks.push_back(p);
  }
  std::sort(r.peaks.begin(), r.peaks.end(),
            [](const S_SP_PEAK& a, const S_SP_PEAK& b) { return a.Mz < b.Mz; });
  for (S_SP_PEAK& p : r.peaks) p.RelIntensity = static_cast<double>(p.Intensity) / largest;
  return r;
}

const std::string& SyntheticLibrary(int32_t spectra) {
  static std::map<int32_t, std::string> paths;
  // An empty path marks a size not yet asked for in this process. References into a std::map
  // survive later insertions, so the returned one stays valid.
  std::string& path = paths[spectra];
  if (path.empty()) {
    path = CacheDir() + "/similarity_" + std::to_string(spectra) + "x100.vtl";
    if (access(path.c_str(), F_OK) != 0) {
      std::fprintf(stderr, "generating %s\n", path.c_str());
      const auto start = Clock::now();
      uint32_t key = 0;
      BuildLibrary(path, [&](Row& r) {
        if (key >= static_cast<uint32_t>(spectra)) return false;
        r = SyntheticRow(++key);
        return true;
      });
      std::fprintf(stderr, "generated in %.1f s\n", Seconds(start));
    }
  }
  return path;
}

const MassBank* LoadMassBank(bool keyed) {
  static MassBank bank;
  static bool tried = false;
  if (!tried) {
    // Set before the file is tested, so a missing file is looked for once; later calls then find
    // the bank empty and return null below.
    tried = true;
    if (access(kMassBankFile, R_OK) != 0) return nullptr;
    for (MspRecord& r : ReadMsp(kMassBankFile)) {
      if (r.ms2 && !r.row.peaks.empty() && r.row.precursor > 0.0 && !r.row.inchi.empty())
        bank.ms2.push_back(std::move(r.row));
    }
    // The record count is part of the name, so a source that yields another number of records gets
    // its own library.
    const std::string stem = CacheDir() + "/massbank_ms2_" + std::to_string(bank.ms2.size());
    bank.path = stem + ".vtl";
    bank.keyedPath = stem + "-keyed.vtl";
  }
  if (bank.ms2.empty()) return nullptr;
  BuildMassBankLibrary(bank, bank.path, "");
  if (keyed) BuildMassBankLibrary(bank, bank.keyedPath, kBenchKey);
  return &bank;
}

const std::string& MassBankFourfold(const MassBank& bank) {
  static std::string path;
  if (!path.empty()) return path;
  path = CacheDir() + "/massbank_ms2_" + std::to_string(bank.ms2.size()) + "x4.vtl";
  if (access(path.c_str(), F_OK) == 0) return path;
  std::fprintf(stderr, "building %s\n", path.c_str());
  size_t i = 0;
  BuildLibrary(path, [&](Row& r) {
    // `i` runs over four passes of the set: the quotient picks the shift, the remainder the
    // record. With 3 records, i = 7 is copy 2, record 1, shift 0.0071, and is stored under key 8.
    // The shift must be read before `i` is advanced.
    if (i >= 4 * bank.ms2.size()) return false;
    const double shift = kFourfoldShifts[i / bank.ms2.size()];
    r = bank.ms2[i++ % bank.ms2.size()];
    r.precursor += shift;
    for (S_SP_PEAK& p : r.peaks) p.Mz += shift;
    return true;
  });
  return path;
}

}  // namespace qxbench
