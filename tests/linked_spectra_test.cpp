#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "test_support.h"

namespace {

using qxtest::ExecSql;
using qxtest::LibPtr;

class LinkedSpectraTest : public ::testing::Test {
 protected:
  void SetUp() override { q = qxtest::OpenLib(dir.file("lib.vtl")); }
  // Rows as another writer could leave them: only the key and the identified-peak list are set.
  void AddSpectrum(int key, const char* identPeaks) {
    ExecSql(*q, "INSERT INTO MSMSSP (SP_ID, IdentPK_ID) VALUES (" + std::to_string(key) + ", '" + identPeaks +
                    "')");
  }
  void AddPeaks(int count) {
    for (int k = 1; k <= count; ++k)
      ExecSql(*q, "INSERT INTO MSMSPK (PK_ID) VALUES (" + std::to_string(k) + ")");
  }
  std::vector<uint32_t> Linked(int32_t pkId, int32_t* status) {
    uint32_t* ids = nullptr;
    *status = q->GetLinkedSP(pkId, &ids);
    return *status > 0 ? std::vector<uint32_t>(ids, ids + *status) : std::vector<uint32_t>();
  }

  qxtest::TempDir dir;
  LibPtr q;
};

TEST_F(LinkedSpectraTest, ListsCitingSpectraOnceInKeyOrder) {
  AddPeaks(20);
  AddSpectrum(1, "5 7 ");
  AddSpectrum(2, "7 ");
  AddSpectrum(3, "5 5 ");  // cited twice, listed once
  AddSpectrum(4, "15 ");
  AddSpectrum(5, "");
  AddSpectrum(6, "9 5 ");
  AddSpectrum(8, "5 ");  // key 7 never existed

  const size_t before = q->BufferCount();
  int32_t status = 0;
  EXPECT_EQ(Linked(5, &status), (std::vector<uint32_t>{1, 3, 6, 8}));
  EXPECT_EQ(status, 4);
  // Only the result stays with the object: the spectra read for the scan are given back.
  EXPECT_EQ(q->BufferCount(), before + 1);

  ASSERT_EQ(q->delDataSP(3), 0);
  EXPECT_EQ(Linked(5, &status), (std::vector<uint32_t>{1, 6, 8}));
  EXPECT_EQ(Linked(15, &status), (std::vector<uint32_t>{4}));

  // Without a place for the array the count alone comes back.
  EXPECT_EQ(q->GetLinkedSP(7, nullptr), 2);
}

TEST_F(LinkedSpectraTest, Statuses) {
  AddPeaks(3);
  AddSpectrum(1, "2 ");
  uint32_t marker = 0;
  uint32_t* ids = &marker;
  EXPECT_EQ(q->GetLinkedSP(0, &ids), -1);
  EXPECT_EQ(q->GetLinkedSP(4, &ids), -3);
  EXPECT_EQ(q->GetLinkedSP(-2, &ids), 0);  // passes the range test, matches nothing
  EXPECT_EQ(q->GetLinkedSP(3, &ids), 0);
  EXPECT_EQ(ids, &marker);

  ExecSql(*q, "DELETE FROM MSMSPK");
  EXPECT_EQ(q->GetLinkedSP(2, &ids), -2);  // although spectrum 1 cites 2
  ExecSql(*q, "DROP TABLE MSMSPK");
  EXPECT_EQ(q->GetLinkedSP(2, &ids), -6);
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSPK table\n");

  LibPtr closed = qxtest::NewLib();
  EXPECT_EQ(closed->GetLinkedSP(2, &ids), -4);
  EXPECT_EQ(ids, &marker);
}

TEST_F(LinkedSpectraTest, MaxMassStage) {
  EXPECT_EQ(q->GetMaxMassStage(), 0);  // no rows
  for (int stage : {2, 3, 1}) {
    ExecSql(*q, "INSERT INTO MSMSSP (SP_ID, MSStage) VALUES (" + std::to_string(stage) + ", " +
                    std::to_string(stage) + ")");
  }
  q->m_errText = u"old";
  EXPECT_EQ(q->GetMaxMassStage(), 3);
  EXPECT_TRUE(q->m_errText.empty());

  ExecSql(*q, "DROP TABLE MSMSSP");
  EXPECT_EQ(q->GetMaxMassStage(), -1);
  EXPECT_EQ(q->m_errText, u"error : not exist MSMSSP table\n");

  LibPtr closed = qxtest::NewLib();
  closed->m_errText = u"old";
  EXPECT_EQ(closed->GetMaxMassStage(), -2);
  EXPECT_EQ(closed->m_errText, u"old");
}

}  // namespace
