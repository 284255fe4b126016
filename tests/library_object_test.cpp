/*
 * Covers a library object's life from creation through Release, CloseDB and reopening, and the
 * error text it writes when memory is gone. Tests that need no file work on an object from NewLib,
 * while the OpenLibrary fixture adds a directory for real library files. The memory test arms one
 * shared fault plan around a single call and disarms it before anything is checked, since the
 * checks allocate too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "fault_vfs.h"
#include "library_store/cquorlix.h"
#include "test_support.h"

namespace {

using qxtest::LibPtr;

TEST(LibraryObject, NewObjectIsClosedAndInert) {
  LibPtr q = qxtest::NewLib();
  EXPECT_FALSE(q->IsOpenDB());
  EXPECT_EQ(q->GetMaxSP_ID(), 0);
  EXPECT_EQ(q->GetMaxPK_ID(), 0);
  int local = 0;
  q->Release(&local);  // never handed out: nothing happens
  q->CloseDB();
  EXPECT_EQ(q->m_version, u"1.1");
  EXPECT_EQ(q->m_mzKernel, nullptr);
  EXPECT_EQ(q->m_peakWork, nullptr);
  EXPECT_EQ(q->m_peakWorkCap, 0);
}

TEST(LibraryObject, ReleaseFreesEachBlockOnceAndKeepsTheRest) {
  LibPtr q = qxtest::NewLib();
  void* a = q->NewBuffer(16);
  // A request for zero bytes still yields a counted block with an address of its own.
  void* b = q->NewBuffer(0);
  EXPECT_EQ(q->m_lastBuffer, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(q->BufferCount(), 2u);
  q->Release(a);
  q->Release(a);  // already released: nothing happens
  EXPECT_EQ(q->BufferCount(), 1u);
  q->m_errText = u"kept";
  // Null means everything: the one block still held goes, taking the count from 1 to 0, but the
  // error text is not touched.
  q->Release(nullptr);
  EXPECT_EQ(q->BufferCount(), 0u);
  EXPECT_EQ(q->m_errText, u"kept");
}

TEST(LibraryObject, ReleaseStaysCheapAfterManyReleases) {
  // A host reading and releasing blocks one by one must not leave a growing list behind.
  LibPtr q = qxtest::NewLib();
  for (int i = 0; i < 10000; ++i) q->Release(q->NewBuffer(8));
  EXPECT_EQ(q->BufferCount(), 0u);
}

// Handlers write their lines when memory may have run out: with every C++ allocation failing, a line is
// written whole within the room the text keeps and cut to that room beyond it, in its message, its ending
// kept; with memory it is written whole. A new object that cannot have its room is not made.
TEST(LibraryObject, ExhaustedMemoryStillGivesErrorLines) {
  qxfault::Plan& plan = qxfault::MemoryPlan();
  plan.Reset();
  plan.operatorNew = true;
  // Allocation number from and those after it fail while f runs. Disarming straight after f lets
  // the expectations and the strings they build allocate again.
  auto exhausted = [&plan](const std::function<void()>& f, int64_t from = 1) {
    plan.Arm(from, true);
    f();
    plan.Disarm();
  };
  // Without the object's memory, and without its room.
  for (int64_t from : {1, 2}) {
    // Starts as a non-null dummy, so a null afterwards can only have come from CreateInstance.
    CExportQuorlix* none = reinterpret_cast<CExportQuorlix*>(1);
    exhausted([&] { none = CreateInstance(); }, from);
    EXPECT_EQ(none, nullptr) << "from allocation " << from;
  }

  LibPtr q = qxtest::NewLib();
  exhausted([&] { q->SetMissingTable(u"MSMSSP"); });
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSSP table\n");
  // INT64_MIN has the longest decimal form of its type, 20 characters with the sign, and must be
  // formatted without allocating.
  exhausted([&] { q->SetErrorText({u"exception : rec=", INT64_MIN, u" ", 0, u"\n"}); });
  EXPECT_EQ(q->m_errText, u"exception : rec=-9223372036854775808 0\n");

  // With 1000 characters the database error line is 3 + 1000 + 1 = 1004 long, more than the room a
  // new object keeps.
  const kestrane::sqlite3pp::SQLite3Exception longError(19, std::string(1000, 'm'));
  const std::u16string message = u"19:" + std::u16string(1000, u'm');
  const struct {
    const char* name;
    std::function<void(CQuorlix&)> write;
    std::u16string line, ending;
  } forms[] = {
      {"database error", [&](CQuorlix& r) { r.SetDbError(longError); }, message + u"\n", u"\n"},
      {"database error with details",
       [&](CQuorlix& r) {
         r.SetDbError(longError, {u" [", u"x"}, {u"]"});
       },
       message + u" [x]", u"]"},
      {"pieces",
       [&](CQuorlix& r) {
         r.SetErrorText({u"exception ", longError, u"\n"});
       },
       u"exception " + message + u"\n", u"\n"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    LibPtr r = qxtest::NewLib();
    exhausted([&] { form.write(*r); });
    // Shows that an allocation was really refused, so the short line below is due to the shortage.
    EXPECT_GT(plan.injected, 0);
    const std::u16string cut = r->m_errText;
    ASSERT_GT(cut.size(), form.ending.size());
    EXPECT_LT(cut.size(), form.line.size());
    // Length of the cut line without its ending. These characters must equal the start of the full
    // line, so the loss falls inside the message.
    const size_t body = cut.size() - form.ending.size();
    EXPECT_EQ(cut.substr(body), form.ending);
    EXPECT_EQ(form.line.compare(0, body, cut, 0, body), 0) << "not the line's beginning";
    // The same object writes the line whole once memory is back, so a shortage leaves no lasting
    // mark on it.
    form.write(*r);
    EXPECT_EQ(r->m_errText, form.line);
  }
}

class OpenLibrary : public ::testing::Test {
 protected:
  qxtest::TempDir dir;
};

TEST_F(OpenLibrary, ReleaseWithNullClosesButKeepsErrorText) {
  LibPtr q = qxtest::OpenLib(dir.file("a.vtl"));
  ASSERT_TRUE(q->IsOpenDB());
  // Gives the object a kernel, so that the null check below shows Release freeing it.
  q->m_mzKernel.reset(new double[101]);
  q->m_errText = u"x";
  q->Release(nullptr);
  EXPECT_FALSE(q->IsOpenDB());
  EXPECT_EQ(q->m_db, nullptr);
  EXPECT_TRUE(q->m_spColNames.empty());
  EXPECT_TRUE(q->m_spColTypes.empty());
  EXPECT_TRUE(q->m_path.empty());
  EXPECT_EQ(q->m_mzKernel, nullptr);
  EXPECT_EQ(q->m_errText, u"x");
  EXPECT_EQ(q->OpenDB(dir.file("a.vtl").c_str(), ""), 0);  // usable again
  EXPECT_TRUE(q->IsOpenDB());
}

TEST_F(OpenLibrary, CloseKeepsBlocksAndColumnLists) {
  LibPtr q = qxtest::OpenLib(dir.file("a.vtl"));
  char* block = static_cast<char*>(q->NewBuffer(6));
  std::memcpy(block, "hello", 6);
  q->m_errText = u"x";
  q->CloseDB();
  EXPECT_FALSE(q->IsOpenDB());
  // Unlike Release(nullptr), CloseDB clears the error text but leaves the column lists and
  // handed-out blocks.
  EXPECT_TRUE(q->m_errText.empty());
  EXPECT_TRUE(q->m_path.empty());
  EXPECT_EQ(q->m_spColNames.size(), 66u);
  EXPECT_STREQ(block, "hello");
  EXPECT_EQ(q->BufferCount(), 1u);
}

TEST_F(OpenLibrary, HalfOpenObjectIsNotOpenAndCloseLeavesTheConnection) {
  std::string path = dir.file("k.vtl");
  { LibPtr k = qxtest::OpenLib(path, "key"); }
  LibPtr q = qxtest::NewLib();
  EXPECT_EQ(q->OpenDB(path.c_str(), "wrong"), -1);
  EXPECT_FALSE(q->IsOpenDB());
  // After a wrong key m_db is set although the library is not open, so only IsOpenDB tells whether
  // it can be used.
  EXPECT_NE(q->m_db, nullptr);
  q->CloseDB();
  EXPECT_NE(q->m_db, nullptr);
  EXPECT_EQ(q->OpenDB(path.c_str(), "key"), 0);
  EXPECT_TRUE(q->IsOpenDB());
}

}  // namespace
