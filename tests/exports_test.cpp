/*
 * Checks the exported functions at their edges: the two factory names, calls on a null object, and
 * null arguments, then takes one object through open, release, close and dispose, reading its
 * state after each step but the last.
 */
#include <gtest/gtest.h>

#include "quorlix/quorlix.h"
#include "test_support.h"

namespace {

TEST(Exports, FactoryNamesAreOneEntryPoint) {
  // Compares the functions' addresses, since each call returns a new object and the results could
  // not show this.
  EXPECT_EQ(reinterpret_cast<void*>(&CreateInstance), reinterpret_cast<void*>(&Quorlix_Create));
  CExportQuorlix* a = CreateInstance();
  CExportQuorlix* b = Quorlix_Create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);  // independent objects
  Quorlix_Dispose(a);
  Quorlix_Dispose(b);
}

TEST(Exports, NullObjectIsHarmless) {
  S_DATA_SP rec{};
  EXPECT_EQ(Quorlix_OpenDB(nullptr, "x", ""), -1);
  EXPECT_EQ(Quorlix_GetDataSP(nullptr, &rec), -1);
  EXPECT_EQ(Quorlix_IsOpenDB(nullptr), 0);
  // These three return nothing, so the test passes if they simply come back.
  Quorlix_CloseDB(nullptr);
  Quorlix_Release(nullptr, nullptr);
  Quorlix_Dispose(nullptr);
  S_SIMSEARCH_PARAM param{};
  S_SIMSEARCH_RESULT result{};
  EXPECT_EQ(Quorlix_SimilaritySearch(nullptr, &param, nullptr, nullptr, nullptr, 0, 0, &result), -1);
}

TEST(Exports, ForwardersOnAnOpenLibrary) {
  qxtest::TempDir dir;
  CExportQuorlix* p = CreateInstance();
  EXPECT_EQ(Quorlix_GetDataSP(p, nullptr), -1);
  EXPECT_EQ(Quorlix_OpenDB(p, nullptr, ""), -1);
  // A null third argument is refused, while the empty string on the next line is accepted for the
  // same path.
  EXPECT_EQ(Quorlix_OpenDB(p, dir.file("a.vtl").c_str(), nullptr), -1);
  EXPECT_EQ(Quorlix_OpenDB(p, dir.file("a.vtl").c_str(), ""), 0);
  EXPECT_EQ(Quorlix_IsOpenDB(p), 1);
  Quorlix_Release(p, nullptr);  // releases every block and closes the library
  EXPECT_EQ(Quorlix_IsOpenDB(p), 0);
  // The same object must open the file again after a release, and below after a close.
  EXPECT_EQ(Quorlix_OpenDB(p, dir.file("a.vtl").c_str(), ""), 0);
  Quorlix_CloseDB(p);
  EXPECT_EQ(Quorlix_IsOpenDB(p), 0);
  EXPECT_EQ(Quorlix_OpenDB(p, dir.file("a.vtl").c_str(), ""), 0);
  Quorlix_Dispose(p);  // open: closed first, then destroyed
}

}  // namespace
