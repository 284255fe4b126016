// Demo host: creates a keyed library file, fills it with a few spectra, reads them back and identifies a
// measured spectrum with the exported similarity search. It uses only the exported functions and the
// interface. Usage: demo_host [LIBRARY_FILE] (default demo_library.vtl), a file that does not exist yet: the
// demo makes it and removes it again.
#include <quorlix/quorlix.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// One row of the demo table. The precursor and the peaks are plain m/z values held as doubles,
// while the measured spectrum in main gives the same quantities as integers in units of 0.0001.
struct Compound {
  const char* name;
  const char* formula;
  const char* cas;
  double precursor;
  // Pairs of m/z and intensity. The strongest peak of each compound is written as 1000, so the
  // division by 1000 in main gives it a relative intensity of 1.0, and caffeine's 210 becomes
  // 0.21.
  std::vector<std::pair<double, int>> peaks;
};

// The peaks follow no fixed m/z order and reach addDataSP in the order written here.
const std::vector<Compound> kCompounds = {
    {"Caffeine",
     "C8H10N4O2",
     "58-08-2",
     195.0877,
     {{138.0662, 1000}, {110.0713, 210}, {123.0427, 90}, {83.0604, 60}}},
    {"Theobromine", "C7H8N4O2", "83-67-0", 181.0720, {{163.0615, 120}, {138.0662, 1000}, {110.0713, 330}}},
    {"Paracetamol", "C8H9NO2", "103-90-2", 152.0706, {{110.0600, 1000}, {93.0335, 280}, {65.0386, 150}}},
    {"Nicotine",
     "C10H14N2",
     "54-11-5",
     163.1230,
     {{132.0808, 1000}, {130.0651, 420}, {106.0651, 390}, {84.0808, 610}}},
    {"Glucose", "C6H12O6", "50-99-7", 203.0526, {{185.0420, 310}, {143.0315, 1000}, {113.0209, 450}}},
};

// A fresh random key for the demo file: nothing secret is written into the program.
std::string RandomKey() {
  unsigned char raw[16] = {};
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (f) {
    if (std::fread(raw, 1, sizeof raw, f) != sizeof raw) std::memset(raw, 0x5a, sizeof raw);
    std::fclose(f);
  }
  std::string key;
  // Two hex digits and the closing NUL.
  char hex[3];
  // The bytes have to be unsigned: a negative char would be widened with its sign and give "ff"
  // for each value from 0x80 up. The 16 bytes become 32 digits.
  for (unsigned char c : raw) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    key += hex;
  }
  return key;
}

// Removes the demo's file when the demo ends, however it ends; made only once the demo knows it makes the
// file.
struct MadeFile {
  std::string path;
  ~MadeFile() { std::remove(path.c_str()); }
};

// Works before and after the library file is open, because Quorlix_Dispose closes an open file
// first. The caller must not touch lib afterwards; main returns the 1 as its exit code.
int Fail(CExportQuorlix* lib, const char* what, int status) {
  std::fprintf(stderr, "demo: %s failed with status %d\n", what, status);
  Quorlix_Dispose(lib);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "demo_library.vtl";
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    std::fprintf(stderr, "demo: %s exists: name a new file, which the demo makes and removes\n",
                 path.c_str());
    return 2;
  }
  std::setlocale(LC_CTYPE, "");  // texts pass through the thread's character set: take the user's
  std::string key = RandomKey();
  const MadeFile made{path};

  CExportQuorlix* lib = CreateInstance();
  if (!lib) return 1;
  int st = Quorlix_OpenDB(lib, path.c_str(), key.c_str());
  if (st != 0) return Fail(lib, "OpenDB", st);
  std::printf("created keyed library %s\n", path.c_str());

  st = lib->SetLibraryProperty('R', "Quorlix demo", "five reference spectra", "1.1");
  if (st != 0) return Fail(lib, "SetLibraryProperty", st);
  char type = 0;
  char *author = nullptr, *comment = nullptr, *version = nullptr;
  st = lib->GetLibraryProperty(&type, &author, &comment, &version);
  if (st != 0) return Fail(lib, "GetLibraryProperty", st);
  std::printf("properties: type %c, author \"%s\", comment \"%s\", version %s\n", type, author, comment,
              version);
  Quorlix_Release(lib, author);

  for (const Compound& c : kCompounds) {
    S_DATA_SP rec{};
    std::snprintf(rec.CompName, sizeof rec.CompName, "%s", c.name);
    std::snprintf(rec.CompForm, sizeof rec.CompForm, "%s", c.formula);
    std::snprintf(rec.CASNo, sizeof rec.CASNo, "%s", c.cas);
    std::snprintf(rec.ColEnergy, sizeof rec.ColEnergy, "35.0");
    rec.MSStage = 2;
    rec.Polarity = 0;
    rec.PrecursorMZList[0] = c.precursor;
    std::vector<S_SP_PEAK> peaks;
    for (auto [mz, in] : c.peaks) {
      S_SP_PEAK p{};
      p.Mz = mz;
      p.Intensity = in;
      p.RelIntensity = in / 1000.0;
      peaks.push_back(p);
    }
    rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
    rec.SpecPeakList = peaks.data();
    st = lib->addDataSP(&rec);
    if (st < 1) return Fail(lib, "addDataSP", st);
  }

  int32_t last = lib->GetMaxSP_ID();
  std::printf("stored %d spectra\n", last);
  for (int32_t id = 1; id <= last; ++id) {
    S_DATA_SP rec{};
    rec.SP_ID = static_cast<uint32_t>(id);
    st = Quorlix_GetDataSP(lib, &rec);
    if (st != 0) return Fail(lib, "GetDataSP", st);
    // The peaks lie at a byte offset of the packed buffer: copy them out rather than load them through the
    // pointer.
    const auto* bytes = reinterpret_cast<const unsigned char*>(rec.SpecPeakList);
    S_SP_PEAK first{}, last{};
    if (rec.SpecPeakCount > 0) {
      std::memcpy(&first, bytes, sizeof first);
      std::memcpy(&last, bytes + sizeof last * static_cast<size_t>(rec.SpecPeakCount - 1), sizeof last);
    }
    std::printf("  %2d  %-12s %-10s CAS %-9s precursor %.4f, %d peaks: first at m/z %.4f, last at m/z %.4f\n",
                id, rec.CompName, rec.CompForm, rec.CASNo, rec.PrecursorMZList[0], rec.SpecPeakCount,
                first.Mz, last.Mz);
    Quorlix_Release(lib, rec.Buffer);
  }

  // A measured spectrum of nicotine: slightly shifted m/z values, other intensities, one noise peak.
  std::vector<S_MASS_SPECPEAK> measured = {
      {840812, 580}, {1060647, 400}, {1300655, 450}, {1320803, 1000}, {1500000, 40}};
  S_MASS_QUERYSPEC query{};
  query.precursorMz[0] = 1631232;
  query.msStage = 2;
  query.colEnergy = 35.0;
  query.peakCount = static_cast<int32_t>(measured.size());
  query.peaks = measured.data();

  S_MASS_VTLFILE files[5] = {};
  std::snprintf(files[0].path, sizeof files[0].path, "%s", path.c_str());
  files[0].minScore = 10;
  files[0].tolerance = 0.01f;

  S_SIMSEARCH_PARAM param{};
  param.maxHits = 3;
  param.intensityMode = 1;  // presence of peaks
  S_SEARCH_CONDLIST conds{};
  S_SIMSEARCH_RESULT result{};
  st = Quorlix_SimilaritySearch(lib, &param, files, &conds, &query, 1, 0, &result);
  if (st != 0) return Fail(lib, "SimilaritySearch", st);
  std::printf(
      "similarity search: a measured nicotine spectrum (MS2, %d peaks, precursor m/z %.4f) against %s,\n"
      "  peaks matched by presence within %.2f Da, minimum score %d: %d hit(s), on the scale 0 (no query\n"
      "  peak matched) to 100 (every query peak matched)\n",
      query.peakCount, query.precursorMz[0] / 10000.0, path.c_str(), files[0].tolerance, files[0].minScore,
      result.hitCount);
  for (int i = 0; i < result.hitCount; ++i) {
    S_DATA_SP rec{};
    rec.SP_ID = result.hits[i].SP_ID;
    const char* name = Quorlix_GetDataSP(lib, &rec) == 0 ? rec.CompName : "?";
    std::printf("  #%d  score %3d  spectrum %u  %s\n", i + 1, result.hits[i].score, result.hits[i].SP_ID,
                name);
    if (rec.Buffer) Quorlix_Release(lib, rec.Buffer);
  }
  Quorlix_Release(lib, result.hits);
  Quorlix_Dispose(lib);
  std::printf("removing the keyed library file %s\n", path.c_str());
  return 0;
}
