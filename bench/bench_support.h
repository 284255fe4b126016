#ifndef QUORLIX_BENCH_SUPPORT_H
#define QUORLIX_BENCH_SUPPORT_H

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "library_store/cquorlix.h"

namespace qxbench {

// Library object disposed of at the end of the scope.
struct LibDeleter {
  void operator()(CQuorlix* q) const { q->Dispose(); }
};
using LibPtr = std::unique_ptr<CQuorlix, LibDeleter>;

// ~/.cache/quorlix-bench (or /tmp/.cache/quorlix-bench without a home): generated libraries are kept there,
// outside the repository, and made once.
inline std::string CacheDir() {
  const char* home = std::getenv("HOME");
  std::string dir = std::string(home && *home ? home : "/tmp") + "/.cache";
  mkdir(dir.c_str(), 0755);
  dir += "/quorlix-bench";
  mkdir(dir.c_str(), 0755);
  return dir;
}

}  // namespace qxbench

#endif
