/* A C host built against an installed library: adds a spectrum through the table of operations and reads it
 * back through the exports. Usage: consumer path/of/a/new/library.vtl */
#include <quorlix/quorlix.h>
#include <stdio.h>
#include <string.h>

#if defined(PACKAGE_MAJOR) &&                                                            \
    (QUORLIX_VERSION_MAJOR != PACKAGE_MAJOR || QUORLIX_VERSION_MINOR != PACKAGE_MINOR || \
     QUORLIX_VERSION_PATCH != PACKAGE_PATCH)
#error "the installed header and the installed package differ in version"
#endif

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  CExportQuorlix* obj = Quorlix_Create();
  if (obj == NULL) return 1;
  int ok = Quorlix_OpenDB(obj, argv[1], "") == 0;

  S_SP_PEAK peak;
  memset(&peak, 0, sizeof peak);
  peak.Mz = 100.0;
  peak.Intensity = 10;
  S_DATA_SP rec;
  memset(&rec, 0, sizeof rec);
  strcpy(rec.CompName, "downstream");
  rec.SpecPeakCount = 1;
  rec.SpecPeakList = &peak;
  ok = ok && obj->lpVtbl->addDataSP(obj, &rec) == 1;

  S_DATA_SP back;
  memset(&back, 0, sizeof back);
  back.SP_ID = 1;
  ok = ok && Quorlix_GetDataSP(obj, &back) == 0 && strcmp(back.CompName, "downstream") == 0;
  if (back.Buffer != NULL) Quorlix_Release(obj, back.Buffer);
  Quorlix_Dispose(obj);
  remove(argv[1]);
  puts(ok ? "consumer.c: ok" : "consumer.c: FAILED");
  return ok ? 0 : 1;
}
