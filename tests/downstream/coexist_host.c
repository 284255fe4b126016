/* A host that has the system SQLite (libsqlite3.so.0) beside the installed library, loaded in the order its
 * build chose: both linked, in either order (MODE linked), or one linked and the other loaded at run time
 * (MODE load-library LIBRARY, MODE load-sqlite). The host's sqlite3_* names reach the system SQLite and never
 * the library's engine; the library keeps to its own engine: a keyed file stays unreadable to the system
 * SQLite and opens with its key only, and a plain file reads the same in both. Usage: coexist_host MODE
 * FOLDER [LIBRARY] */
#define _GNU_SOURCE
#include <quorlix/quorlix.h>
#include <string.h>

#include "../c_host_common.h"

#define SQLITE_OK 0
#define SQLITE_NOTADB 26

typedef struct sqlite3 sqlite3;
typedef int (*callback_fn)(void* arg, int n, char** values, char** names);

static void* need(void* scope, const char* name) {
  void* sym = find_symbol(scope, name);
  if (sym == NULL) exit(1);
  return sym;
}

static struct {
  int (*open)(const char* path, sqlite3** db);
  int (*exec)(sqlite3* db, const char* sql, callback_fn callback, void* arg, char** errmsg);
  int (*close)(sqlite3* db);
} sys;

static int keep_first_value(void* arg, int n, char** values, char** names) {
  (void)names;
  if (n > 0 && values[0] != NULL) snprintf((char*)arg, 32, "%s", values[0]);
  return 0;
}

/* What the system SQLite gives for a query of one value on the file: its result code, and the value in
 * `value`. */
static int system_query(const char* path, const char* sql, char* value) {
  sqlite3* db = NULL;
  value[0] = '\0';
  int rc = sys.open(path, &db);
  if (rc == SQLITE_OK) rc = sys.exec(db, sql, keep_first_value, value, NULL);
  sys.close(db);
  return rc;
}

static int add_spectrum(CExportQuorlix* (*create)(void), void (*dispose)(CExportQuorlix*), const char* path,
                        const char* key) {
  CExportQuorlix* obj = create();
  if (obj == NULL) return -1;
  S_SP_PEAK peak;
  memset(&peak, 0, sizeof peak);
  peak.Mz = 100.0;
  peak.Intensity = 10;
  S_DATA_SP rec;
  memset(&rec, 0, sizeof rec);
  rec.SpecPeakCount = 1;
  rec.SpecPeakList = &peak;
  int added = obj->lpVtbl->OpenDB(obj, path, key) == 0 ? obj->lpVtbl->addDataSP(obj, &rec) : -1;
  dispose(obj);
  return added;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* mode = argv[1];
  /* What the host links is found in its default scope (RTLD_DEFAULT, a null handle), what it loads in the
   * handle. */
  void* library = RTLD_DEFAULT;
  void* sqlite = RTLD_DEFAULT;
  void* loaded = NULL;
  if (strcmp(mode, "load-library") == 0 && argc == 4) {
    loaded = library = dlopen(argv[3], RTLD_NOW | RTLD_GLOBAL);
  } else if (strcmp(mode, "load-sqlite") == 0) {
    loaded = sqlite = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
  } else if (strcmp(mode, "linked") != 0) {
    return 2;
  }
  if (strcmp(mode, "linked") != 0 && loaded == NULL) {
    fprintf(stderr, "FAILED: dlopen: %s\n", dlerror());
    return 1;
  }
  CExportQuorlix* (*create)(void) = (CExportQuorlix * (*)(void)) need(library, "Quorlix_Create");
  void (*dispose)(CExportQuorlix*) = (void (*)(CExportQuorlix*))need(library, "Quorlix_Dispose");
  sys.open = (int (*)(const char*, sqlite3**))need(sqlite, "sqlite3_open");
  sys.exec = (int (*)(sqlite3*, const char*, callback_fn, void*, char**))need(sqlite, "sqlite3_exec");
  sys.close = (int (*)(sqlite3*))need(sqlite, "sqlite3_close");
  /* The system SQLite has no sqlite3_key: finding one would mean the library's engine is visible to the host.
   */
  CHECK(dlsym(RTLD_DEFAULT, "sqlite3_key") == NULL);

  char keyed[4096], plain[4096], value[32];
  snprintf(keyed, sizeof keyed, "%s/keyed.vtl", argv[2]);
  snprintf(plain, sizeof plain, "%s/plain.vtl", argv[2]);
  remove(keyed);
  remove(plain);

  CHECK(add_spectrum(create, dispose, keyed, "coexist key") == 1);
  CHECK(system_query(keyed, "SELECT count(*) FROM sqlite_master;", value) == SQLITE_NOTADB);
  CHECK(add_spectrum(create, dispose, keyed, "coexist key") == 2);
  CHECK(add_spectrum(create, dispose, keyed, "another key") == -1);

  CHECK(add_spectrum(create, dispose, plain, "") == 1);
  CHECK(system_query(plain, "SELECT count(*) FROM MSMSSP;", value) == SQLITE_OK && strcmp(value, "1") == 0);

  remove(keyed);
  remove(plain);
  return report("coexist_host");
}
