/* A plain C host: loads the library with dlopen and drives it only through the exported names and the
 * object's table of operations as the header declares it. Usage: c_host_test path/to/libquorlix.so */
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "c_host_common.h"
#include "quorlix/quorlix.h"

/* Nine entry points are resolved into this struct of typed pointers, and three test functions then
   run through it: calls on a null object, the open and close states of one object, and a full add,
   read, search and delete cycle. Each pointer takes its type from the header's own declaration, so
   a changed signature there reaches these calls. A failed CHECK only adds to the shared failure
   count, which report turns into the exit status. The last two tests use the same path, and main
   deletes the file between them. */
struct exports {
  __typeof__(&CreateInstance) create_instance;
  __typeof__(&Quorlix_Create) create;
  __typeof__(&Quorlix_OpenDB) open_db;
  __typeof__(&Quorlix_IsOpenDB) is_open_db;
  __typeof__(&Quorlix_CloseDB) close_db;
  __typeof__(&Quorlix_GetDataSP) get_data_sp;
  __typeof__(&Quorlix_Release) release;
  __typeof__(&Quorlix_SimilaritySearch) similarity_search;
  __typeof__(&Quorlix_Dispose) dispose;
};

/* Looks up all the names before answering, so one run lists every missing symbol. The count stands
   for this function's own result only while no check has failed earlier, so it must run first. */
static bool load_exports(void* lib, struct exports* x) {
  x->create_instance = (__typeof__(x->create_instance))find_symbol(lib, "CreateInstance");
  x->create = (__typeof__(x->create))find_symbol(lib, "Quorlix_Create");
  x->open_db = (__typeof__(x->open_db))find_symbol(lib, "Quorlix_OpenDB");
  x->is_open_db = (__typeof__(x->is_open_db))find_symbol(lib, "Quorlix_IsOpenDB");
  x->close_db = (__typeof__(x->close_db))find_symbol(lib, "Quorlix_CloseDB");
  x->get_data_sp = (__typeof__(x->get_data_sp))find_symbol(lib, "Quorlix_GetDataSP");
  x->release = (__typeof__(x->release))find_symbol(lib, "Quorlix_Release");
  x->similarity_search = (__typeof__(x->similarity_search))find_symbol(lib, "Quorlix_SimilaritySearch");
  x->dispose = (__typeof__(x->dispose))find_symbol(lib, "Quorlix_Dispose");
  return failures == 0;
}

static void test_null_object(const struct exports* x) {
  CHECK(x->open_db(NULL, "unused.vtl", "") == -1);
  CHECK(x->get_data_sp(NULL, NULL) == -1);
  CHECK(x->is_open_db(NULL) == 0);
  /* These three calls have no result to check; they pass by returning without a crash. */
  x->close_db(NULL);
  x->release(NULL, NULL);
  x->dispose(NULL);
}

static void test_slots(const struct exports* x, const char* path) {
  CExportQuorlix* obj = x->create_instance();
  CHECK(obj != NULL);
  if (obj == NULL) return;

  const CExportQuorlixVtbl* op = obj->lpVtbl;
  CHECK(!op->IsOpenDB(obj));
  /* With no file open the two calls answer differently: 0 from this one, the negative status -5
     from the next. */
  CHECK(op->GetMaxSP_ID(obj) == 0);
  CHECK(op->getMax_ID(obj, 0) == -5);
  op->Release(obj, NULL);
  CHECK(x->get_data_sp(obj, NULL) == -1);

  CHECK(op->OpenDB(obj, path, "") == 0);
  CHECK(op->IsOpenDB(obj));
  CHECK(x->is_open_db(obj) == 1);
  op->CloseDB(obj);
  CHECK(!op->IsOpenDB(obj));
  CHECK(x->is_open_db(obj) == 0);

  op->Dispose(obj);
}

/* Two spectra written through the table, read back through the export, listed by the index search through the
 * table's key array, then found by the exported similarity search. */
static void test_spectra_and_search(const struct exports* x, const char* path) {
  CExportQuorlix* obj = x->create();
  CHECK(obj != NULL);
  if (obj == NULL) return;
  CHECK(x->open_db(obj, path, "") == 0);

  S_SP_PEAK peaks[3];
  memset(peaks, 0, sizeof peaks);
  const double mz[3] = {91.0542, 119.0491, 147.0441};
  for (int i = 0; i < 3; ++i) {
    peaks[i].Mz = mz[i];
    peaks[i].Intensity = 100 * (i + 1);
    peaks[i].RelIntensity = (i + 1) / 3.0;
    peaks[i].Value4 = 7;
  }
  S_DATA_SP rec;
  memset(&rec, 0, sizeof rec);
  strcpy(rec.CompName, "Cinnamic acid");
  strcpy(rec.CASNo, "140-10-3");
  rec.MSStage = 2;
  rec.Polarity = 1;
  rec.PrecursorMZList[0] = 147.0452;
  rec.SpecPeakCount = 3;
  rec.SpecPeakList = peaks;
  const CExportQuorlixVtbl* op = obj->lpVtbl;
  /* An add returns the new key, so 1 and then 2 hold only on a file that starts without spectra. */
  CHECK(op->addDataSP(obj, &rec) == 1);
  strcpy(rec.CompName, "Other");
  /* rec still points at peaks, so the second add stores these changes. The third peak stays at
     147.0441, leaving the two spectra one peak in common. */
  peaks[0].Mz = 50.0;
  peaks[1].Mz = 60.0;
  CHECK(op->addDataSP(obj, &rec) == 2);

  S_DATA_SP back;
  memset(&back, 0, sizeof back);
  back.SP_ID = 1;
  CHECK(x->get_data_sp(obj, &back) == 0);
  CHECK(strcmp(back.CompName, "Cinnamic acid") == 0);
  CHECK(strcmp(back.CASNo, "140-10-3") == 0);
  /* NoOfPeaks was left at zero in rec, so the 3 read back is set by the library. */
  CHECK(back.Polarity == 1 && back.MSStage == 2 && back.SpecPeakCount == 3 && back.NoOfPeaks == 3);
  CHECK(back.PrecursorMZList[0] == 147.0452);
  CHECK(back.Buffer != NULL && back.SpecPeakList != NULL);
  if (back.SpecPeakList != NULL) {
    /* The peaks lie at the packed buffer's byte offset: copy them out instead of loading through the pointer.
     */
    S_SP_PEAK last;
    /* Skips two peaks to reach the third, whose intensity was set to 100 * 3 = 300. */
    memcpy(&last, (const char*)back.SpecPeakList + 2 * sizeof last, sizeof last);
    CHECK(last.Mz == mz[2] && last.Intensity == 300 && last.Value4 == 7);
  }
  x->release(obj, back.Buffer);
  /* Only keys 1 and 2 exist, so 3 is the first absent one. */
  back.SP_ID = 3;
  CHECK(x->get_data_sp(obj, &back) == -3);

  /* The library grows the host's array with realloc; the host frees what it ends with. */
  S_KEY_ARRAY ids;
  memset(&ids, 0, sizeof ids);
  int32_t cancel = 0;
  CHECK(op->IndexSearch_Ind(obj, NULL, 0, &ids, &cancel) == 0);
  CHECK(ids.nSize == 2 && ids.nMaxSize >= 2);
  /* In SQLite's row order, which the operation leaves open. */
  if (ids.nSize == 2)
    CHECK((ids.pData[0] == 1 && ids.pData[1] == 2) || (ids.pData[0] == 2 && ids.pData[1] == 1));
  free(ids.pData);

  /* Masses here are integers in units of 0.0001: 91.0542 becomes 910542. The intensities 10, 20,
     30 keep the 1:2:3 ratio of the stored 100, 200, 300. */
  S_MASS_SPECPEAK query_peaks[3] = {{910542, 10}, {1190491, 20}, {1470441, 30}};
  S_MASS_QUERYSPEC query;
  memset(&query, 0, sizeof query);
  query.msStage = 2;
  query.peakCount = 3;
  query.peaks = query_peaks;
  S_MASS_VTLFILE files[5];
  memset(files, 0, sizeof files);
  strcpy(files[0].path, path);
  files[0].tolerance = 0.01f;
  S_SIMSEARCH_PARAM param;
  memset(&param, 0, sizeof param);
  param.maxHits = 10;
  param.intensityMode = 1;
  S_SEARCH_CONDLIST conds;
  memset(&conds, 0, sizeof conds);
  S_SIMSEARCH_RESULT result;
  memset(&result, 0, sizeof result);
  CHECK(x->similarity_search(obj, &param, files, &conds, &query, 1, 0, &result) == 0);
  CHECK(result.hitCount >= 1);
  if (result.hitCount >= 1) {
    /* The spectrum with all three query peaks must rank first with score 100; the other may
       follow, hence the open upper count above. */
    CHECK(result.hits[0].SP_ID == 1 && result.hits[0].score == 100);
    CHECK(strcmp(result.hits[0].path, path) == 0);
  }
  x->release(obj, result.hits);

  /* Deleting the highest key brings the maximum back from 2 to 1. */
  CHECK(op->delDataSP(obj, 2) == 0);
  CHECK(op->GetMaxSP_ID(obj) == 1);
  x->dispose(obj);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s path/to/libquorlix.so\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "FAILED: dlopen: %s\n", dlerror());
    return 1;
  }
  struct exports x;
  if (!load_exports(lib, &x)) return 1;
  CHECK((void*)x.create_instance == (void*)x.create);

  char dir[4096], path[4200];
  if (make_temp_file_path("c_host_test", "library.vtl", dir, sizeof dir, path, sizeof path) != 0) return 1;

  test_null_object(&x);
  test_slots(&x, path);
  /* The next test expects its keys to start at 1, so it needs a new file. */
  unlink(path);
  test_spectra_and_search(&x, path);

  /* rmdir removes only an empty folder, so the file goes first. */
  unlink(path);
  rmdir(dir);
  dlclose(lib);
  return report("c_host_test");
}
