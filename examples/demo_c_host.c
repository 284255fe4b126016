/* Demo host in C: creates a library file, adds spectra through the object's table of operations, reads one
 * back and identifies a measured spectrum with searchSP. It sees only the public header and the shared
 * library. */
#include <quorlix/quorlix.h>
#include <stdio.h>
#include <string.h>

#define MAX_PEAKS 4

typedef struct Compound {
  const char* name;
  const char* formula;
  const char* cas;
  double precursor;
  int peak_count;
  double mz[MAX_PEAKS];
  int intensity[MAX_PEAKS];
} Compound;

static const Compound kCompounds[] = {
    {"Caffeine",
     "C8H10N4O2",
     "58-08-2",
     195.0877,
     4,
     {138.0662, 110.0713, 123.0427, 83.0604},
     {1000, 210, 90, 60}},
    {"Theobromine", "C7H8N4O2", "83-67-0", 181.0720, 3, {163.0615, 138.0662, 110.0713}, {120, 1000, 330}},
    {"Paracetamol", "C8H9NO2", "103-90-2", 152.0706, 3, {110.0600, 93.0335, 65.0386}, {1000, 280, 150}},
    {"Nicotine",
     "C10H14N2",
     "54-11-5",
     163.1230,
     4,
     {132.0808, 130.0651, 106.0651, 84.0808},
     {1000, 420, 390, 610}},
};

static void fill_peaks(S_SP_PEAK* peaks, int count, const double* mz, const int* intensity) {
  memset(peaks, 0, sizeof(S_SP_PEAK) * (size_t)count);
  for (int i = 0; i < count; ++i) {
    peaks[i].Mz = mz[i];
    peaks[i].Intensity = intensity[i];
    peaks[i].RelIntensity = intensity[i] / 1000.0;
  }
}

static int fail(CExportQuorlix* lib, const char* what, int status) {
  fprintf(stderr, "c demo: %s failed with status %d\n", what, status);
  Quorlix_Dispose(lib);
  return 1;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "demo_c_library.vtl";
  remove(path);

  CExportQuorlix* lib = Quorlix_Create();
  if (lib == NULL) return 1;
  const CExportQuorlixVtbl* op = lib->lpVtbl;
  int st = Quorlix_OpenDB(lib, path, "");
  if (st != 0) return fail(lib, "OpenDB", st);
  printf("c demo: created library %s\n", path);

  for (size_t i = 0; i < sizeof kCompounds / sizeof kCompounds[0]; ++i) {
    const Compound* c = &kCompounds[i];
    S_SP_PEAK peaks[MAX_PEAKS];
    fill_peaks(peaks, c->peak_count, c->mz, c->intensity);
    S_DATA_SP rec;
    memset(&rec, 0, sizeof rec);
    snprintf(rec.CompName, sizeof rec.CompName, "%s", c->name);
    snprintf(rec.CompForm, sizeof rec.CompForm, "%s", c->formula);
    snprintf(rec.CASNo, sizeof rec.CASNo, "%s", c->cas);
    rec.MSStage = 2;
    rec.PrecursorMZList[0] = c->precursor;
    rec.SpecPeakCount = c->peak_count;
    rec.SpecPeakList = peaks;
    st = op->addDataSP(lib, &rec);
    if (st < 1) return fail(lib, "addDataSP", st);
  }
  printf("stored %d spectra\n", op->GetMaxSP_ID(lib));

  S_DATA_SP back;
  memset(&back, 0, sizeof back);
  back.SP_ID = 2;
  st = Quorlix_GetDataSP(lib, &back);
  if (st != 0) return fail(lib, "GetDataSP", st);
  printf("spectrum %u: %s, %s, CAS %s, precursor %.4f, peaks", back.SP_ID, back.CompName, back.CompForm,
         back.CASNo, back.PrecursorMZList[0]);
  for (int i = 0; i < back.SpecPeakCount; ++i) {
    /* The peaks lie at a byte offset of the packed buffer: copy each out rather than load it through the
     * pointer. */
    S_SP_PEAK peak;
    memcpy(&peak, (const unsigned char*)back.SpecPeakList + sizeof peak * (size_t)i, sizeof peak);
    printf(" %.4f (%d)", peak.Mz, peak.Intensity);
  }
  printf("\n");
  Quorlix_Release(lib, back.Buffer);

  /* A measured spectrum of theobromine: slightly shifted m/z values, other intensities, one noise peak. */
  static const double measured_mz[MAX_PEAKS] = {163.0619, 138.0660, 110.0716, 95.0000};
  static const int measured_intensity[MAX_PEAKS] = {150, 1000, 280, 30};
  S_SP_PEAK measured[MAX_PEAKS];
  fill_peaks(measured, MAX_PEAKS, measured_mz, measured_intensity);
  S_DATA_SP query;
  memset(&query, 0, sizeof query);
  query.MSStage = 2;
  query.PrecursorMZList[0] = 181.0723;
  query.SpecPeakCount = MAX_PEAKS;
  query.SpecPeakList = measured;

  S_SEARCHSP_PARAM param;
  memset(&param, 0, sizeof param);
  param.maxHits = 3;
  snprintf(param.entries[0].path, sizeof param.entries[0].path, "%s", path);
  param.entries[0].tolerance = 0.01;
  param.entries[0].intensityMode = 1; /* presence of peaks */
  S_SIMSEARCH_RESULT result;
  memset(&result, 0, sizeof result);
  st = op->searchSP(lib, &query, &param, &result);
  if (st != 0) return fail(lib, "searchSP", st);
  printf("searchSP: %d hit(s)\n", result.hitCount);
  for (int i = 0; i < result.hitCount; ++i) {
    S_DATA_SP hit;
    memset(&hit, 0, sizeof hit);
    hit.SP_ID = result.hits[i].SP_ID;
    const char* name = Quorlix_GetDataSP(lib, &hit) == 0 ? hit.CompName : "?";
    printf("  #%d  score %3d  spectrum %u  %s\n", i + 1, result.hits[i].score, result.hits[i].SP_ID, name);
    if (hit.Buffer != NULL) Quorlix_Release(lib, hit.Buffer);
  }
  Quorlix_Release(lib, result.hits);

  Quorlix_Dispose(lib);
  remove(path);
  return 0;
}
