// The README's example in C++: the steps of demo_c_host.c through the interface CExportQuorlix. Usage:
// first_search [LIBRARY_FILE] (default first_search.vtl), a file that does not exist yet: the example makes
// it and removes it at the end.
#include <quorlix/quorlix.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <utility>
#include <vector>

static std::vector<S_SP_PEAK> Peaks(std::initializer_list<std::pair<double, int>> list) {
  std::vector<S_SP_PEAK> peaks;
  for (auto [mz, intensity] : list) {
    S_SP_PEAK p{};
    p.Mz = mz;
    p.Intensity = intensity;
    p.RelIntensity = intensity / 1000.0;
    peaks.push_back(p);
  }
  return peaks;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "first_search.vtl";
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    std::fprintf(stderr, "c++ example: %s exists: name a new file, which the example makes and removes\n",
                 path);
    return 2;
  }
  std::setlocale(LC_CTYPE, "");  // texts pass through the thread's character set: take the user's

  // A new library object (CreateInstance is Quorlix_Create under another name); OpenDB creates the file. The
  // empty key makes a plain, unencrypted SQLite file.
  CExportQuorlix* lib = CreateInstance();
  if (!lib) return 1;
  if (lib->OpenDB(path, "") != 0) {
    lib->Dispose();
    return 1;
  }

  // One reference spectrum: theobromine, MS2 of the precursor at m/z 181.0720.
  std::vector<S_SP_PEAK> ref_peaks = Peaks({{110.0713, 330}, {138.0662, 1000}, {163.0615, 120}});
  S_DATA_SP ref{};
  std::strcpy(ref.CompName, "Theobromine");
  std::strcpy(ref.CompForm, "C7H8N4O2");
  std::strcpy(ref.CASNo, "83-67-0");
  ref.MSStage = 2;
  ref.PrecursorMZList[0] = 181.0720;
  ref.SpecPeakCount = static_cast<int32_t>(ref_peaks.size());
  ref.SpecPeakList = ref_peaks.data();
  const int key = lib->addDataSP(&ref);  // the new spectrum's SP_ID, or a negative status
  std::printf("c++ example: created the plain library file %s with theobromine as spectrum %d\n", path, key);

  // A measured spectrum: slightly shifted m/z values, other intensities and one noise peak (at m/z 95).
  std::vector<S_SP_PEAK> q_peaks = Peaks({{95.0000, 30}, {110.0716, 280}, {138.0660, 1000}, {163.0619, 150}});
  S_DATA_SP query{};
  query.MSStage = 2;
  query.PrecursorMZList[0] = 181.0723;
  query.SpecPeakCount = static_cast<int32_t>(q_peaks.size());
  query.SpecPeakList = q_peaks.data();

  // One file, peaks within 0.01 Da matched by presence (intensity mode 1), every score kept, at most 5 hits.
  S_SEARCHSP_PARAM param{};
  param.maxHits = 5;
  std::snprintf(param.entries[0].path, sizeof param.entries[0].path, "%s", path);
  param.entries[0].tolerance = 0.01;
  param.entries[0].intensityMode = 1;
  S_SIMSEARCH_RESULT result{};
  const int st = lib->searchSP(&query, &param, &result);
  std::printf("c++ example: searched %s: status %d, %d hit(s)\n", path, st, result.hitCount);

  // The top hit, read back by its key. The hit array and the record's buffer are the library's until
  // released.
  const bool found = key > 0 && st == 0 && result.hitCount > 0;
  if (found) {
    S_DATA_SP top{};
    top.SP_ID = result.hits[0].SP_ID;
    if (lib->GetDataSP(&top) == 0) {
      std::printf("c++ example: top hit: spectrum %u, %s (%s, CAS %s), score %d on the scale 0 to 100\n",
                  top.SP_ID, top.CompName, top.CompForm, top.CASNo, result.hits[0].score);
      lib->Release(top.Buffer);
    }
  }
  if (st == 0) lib->Release(result.hits);

  lib->Dispose();
  std::remove(path);
  std::printf("c++ example: removed %s\n", path);
  return found ? 0 : 1;
}
