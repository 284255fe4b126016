/* The README's example: creates a library file, adds one reference spectrum, searches the file with a
 * measured spectrum and reads the top hit. Usage: demo_c_host [LIBRARY_FILE] (default demo_c_library.vtl), a
 * file that does not exist yet: the demo makes it and removes it at the end. */
#include <locale.h>
#include <quorlix/quorlix.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h> /* access */

static void set_peaks(S_SP_PEAK* peaks, int n, const double* mz, const int* intensity) {
  memset(peaks, 0, sizeof(S_SP_PEAK) * (size_t)n);
  for (int i = 0; i < n; ++i) {
    peaks[i].Mz = mz[i];
    peaks[i].Intensity = intensity[i];
    peaks[i].RelIntensity = intensity[i] / 1000.0;
  }
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "demo_c_library.vtl";
  if (access(path, F_OK) == 0) {
    fprintf(stderr, "c demo: %s exists: name a new file, which the demo makes and removes\n", path);
    return 2;
  }
  setlocale(LC_CTYPE, ""); /* texts pass through the thread's character set: take the user's */

  /* A new library object (Quorlix_Create is CreateInstance under another name); OpenDB creates the file. The
   * empty key makes a plain, unencrypted SQLite file. */
  CExportQuorlix* lib = Quorlix_Create();
  if (lib == NULL) return 1;
  if (Quorlix_OpenDB(lib, path, "") != 0) {
    Quorlix_Dispose(lib);
    return 1;
  }
  /* Adding and searching have no exported function: they go through the object's table of operations. */
  const CExportQuorlixVtbl* op = lib->lpVtbl;

  /* One reference spectrum: theobromine, MS2 of the precursor at m/z 181.0720. */
  static const double ref_mz[3] = {110.0713, 138.0662, 163.0615};
  static const int ref_intensity[3] = {330, 1000, 120};
  S_SP_PEAK ref_peaks[3];
  set_peaks(ref_peaks, 3, ref_mz, ref_intensity);
  S_DATA_SP ref;
  memset(&ref, 0, sizeof ref);
  strcpy(ref.CompName, "Theobromine");
  strcpy(ref.CompForm, "C7H8N4O2");
  strcpy(ref.CASNo, "83-67-0");
  ref.MSStage = 2;
  ref.PrecursorMZList[0] = 181.0720;
  ref.SpecPeakCount = 3;
  ref.SpecPeakList = ref_peaks;
  int key = op->addDataSP(lib, &ref); /* the new spectrum's SP_ID, or a negative status */
  printf("c demo: created the plain library file %s with theobromine as spectrum %d\n", path, key);

  /* A measured spectrum: slightly shifted m/z values, other intensities and one noise peak (at m/z 95). */
  static const double q_mz[4] = {95.0000, 110.0716, 138.0660, 163.0619};
  static const int q_intensity[4] = {30, 280, 1000, 150};
  S_SP_PEAK q_peaks[4];
  set_peaks(q_peaks, 4, q_mz, q_intensity);
  S_DATA_SP query;
  memset(&query, 0, sizeof query);
  query.MSStage = 2;
  query.PrecursorMZList[0] = 181.0723;
  query.SpecPeakCount = 4;
  query.SpecPeakList = q_peaks;

  /* searchSP scores the query against every spectrum of each named file: here one file, peaks within 0.01 Da
   * matched by presence (intensity mode 1), no threshold, every score kept (minScore 0), at most 5 hits. */
  S_SEARCHSP_PARAM param;
  memset(&param, 0, sizeof param);
  param.maxHits = 5;
  snprintf(param.entries[0].path, sizeof param.entries[0].path, "%s", path);
  param.entries[0].tolerance = 0.01;
  param.entries[0].intensityMode = 1;
  S_SIMSEARCH_RESULT result;
  memset(&result, 0, sizeof result);
  int st = op->searchSP(lib, &query, &param, &result);
  printf("c demo: searched %s for a measured MS2 spectrum of 4 peaks (precursor m/z 181.0723)\n", path);
  printf("c demo: peaks matched by presence within 0.01 Da: status %d, %d hit(s)\n", st, result.hitCount);

  /* The top hit, read back by its key. The hit array and the record's buffer are the library's until
   * released. */
  if (st == 0 && result.hitCount > 0) {
    S_DATA_SP top;
    memset(&top, 0, sizeof top);
    top.SP_ID = result.hits[0].SP_ID;
    if (Quorlix_GetDataSP(lib, &top) == 0) {
      printf("c demo: top hit: spectrum %u, %s (%s, CAS %s), score %d on the scale 0 to 100\n", top.SP_ID,
             top.CompName, top.CompForm, top.CASNo, result.hits[0].score);
      Quorlix_Release(lib, top.Buffer);
    }
  }
  if (st == 0) Quorlix_Release(lib, result.hits);

  Quorlix_Dispose(lib);
  remove(path);
  printf("c demo: removed %s\n", path);
  return key > 0 && st == 0 && result.hitCount > 0 ? 0 : 1;
}
