/* The library must keep to its own embedded SQLCipher when the host has already loaded the system SQLite
 * globally: the file it writes with a key is encrypted, and keyed opens work and fail as they should.
 * Usage: coexist_test path/to/libquorlix.so */
#include <string.h>

#include "c_host_common.h"
#include "quorlix/quorlix.h"

#define SQLITE_OK 0
#define SQLITE_NOTADB 26

typedef struct sqlite3 sqlite3;
typedef int (*open_fn)(const char* path, sqlite3** db);
typedef int (*exec_fn)(sqlite3* db, const char* sql, void* callback, void* arg, char** errmsg);
typedef const char* (*errmsg_fn)(sqlite3* db);
typedef int (*close_fn)(sqlite3* db);

static void* need(void* lib, const char* name) {
  void* sym = find_symbol(lib, name);
  if (sym == NULL) exit(1);
  return sym;
}

/* What a plain SQLite client sees when it reads the file. */
static void check_unreadable_by_system_sqlite(void* sys, const char* path) {
  open_fn sqlite3_open = (open_fn)need(sys, "sqlite3_open");
  exec_fn sqlite3_exec = (exec_fn)need(sys, "sqlite3_exec");
  errmsg_fn sqlite3_errmsg = (errmsg_fn)need(sys, "sqlite3_errmsg");
  close_fn sqlite3_close = (close_fn)need(sys, "sqlite3_close");

  sqlite3* db = NULL;
  CHECK(sqlite3_open(path, &db) == SQLITE_OK);
  int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", NULL, NULL, NULL);
  if (rc != SQLITE_NOTADB || strcmp(sqlite3_errmsg(db), "file is not a database") != 0) {
    fprintf(stderr, "FAILED: system SQLite read the keyed file: rc=%d, %s\n", rc, sqlite3_errmsg(db));
    ++failures;
  }
  sqlite3_close(db);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s path/to/libquorlix.so\n", argv[0]);
    return 2;
  }
  void* sys = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (sys == NULL) {
    fprintf(stderr, "FAILED: system SQLite not loadable: %s\n", dlerror());
    return 1;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "FAILED: dlopen: %s\n", dlerror());
    return 1;
  }
  __typeof__(&Quorlix_Create) create = (__typeof__(create))need(lib, "Quorlix_Create");
  __typeof__(&Quorlix_OpenDB) open_db = (__typeof__(open_db))need(lib, "Quorlix_OpenDB");
  __typeof__(&Quorlix_Dispose) dispose = (__typeof__(dispose))need(lib, "Quorlix_Dispose");

  char dir[4096], path[4200];
  if (make_temp_file_path("coexist_test", "keyed.vtl", dir, sizeof dir, path, sizeof path) != 0) return 1;

  CExportQuorlix* obj = create();
  CHECK(obj != NULL);
  CHECK(open_db(obj, path, "coexist-key") == 0);
  dispose(obj);
  CHECK(access(path, F_OK) == 0);

  check_unreadable_by_system_sqlite(sys, path);

  obj = create();
  CHECK(open_db(obj, path, "coexist-key") == 0);
  CHECK(open_db(obj, path, "another-key") == -1);
  dispose(obj);

  unlink(path);
  rmdir(dir);
  dlclose(lib);
  dlclose(sys);
  return report("coexist_test");
}
