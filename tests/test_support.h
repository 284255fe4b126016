#ifndef QUORLIX_TEST_SUPPORT_H
#define QUORLIX_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "library_store/cquorlix.h"

namespace qxtest {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "quorlix-XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Library object disposed of at the end of the scope.
struct LibDeleter {
  void operator()(CQuorlix* q) const { q->Dispose(); }
};
using LibPtr = std::unique_ptr<CQuorlix, LibDeleter>;
inline LibPtr NewLib() { return LibPtr(new CQuorlix()); }

// A library object with a new plain (empty-key) library file open.
inline LibPtr OpenLib(const std::string& path, const char* key = "") {
  LibPtr q = NewLib();
  EXPECT_EQ(q->OpenDB(path.c_str(), key), 0) << "open " << path;
  return q;
}

// Sets TZ for the scope and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace qxtest

#endif
