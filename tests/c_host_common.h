/* Shared by the plain-C hosts (each is its own program). */
#ifndef QUORLIX_TESTS_C_HOST_COMMON_H
#define QUORLIX_TESTS_C_HOST_COMMON_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: FAILED: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* A missing symbol is counted as a failure; the caller decides whether to go on. */
static void* find_symbol(void* lib, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == NULL) {
    fprintf(stderr, "FAILED: %s missing: %s\n", name, dlerror());
    ++failures;
  }
  return sym;
}

/* Fills path with DIR/file_name, where DIR is a fresh folder under $TMPDIR (or /tmp) kept in dir. */
static int make_temp_file_path(const char* prefix, const char* file_name, char* dir, size_t dir_size,
                               char* path, size_t path_size) {
  const char* tmp = getenv("TMPDIR");
  snprintf(dir, dir_size, "%s/%s.XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/tmp", prefix);
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return -1;
  }
  snprintf(path, path_size, "%s/%s", dir, file_name);
  return 0;
}

static int report(const char* program) {
  if (failures != 0) {
    fprintf(stderr, "%s: %d check(s) failed\n", program, failures);
    return 1;
  }
  printf("%s: all checks passed\n", program);
  return 0;
}

#endif
