#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "quorlix/quorlix.h"

namespace {

// A virtual destructor would take two slots of its own and move Dispose and whatever follows it.
static_assert(!std::has_virtual_destructor<CExportQuorlix>::value, "the interface has no virtual destructor");
// Hosts end the object with Dispose; a delete through the interface does not compile.
static_assert(!std::is_destructible<CExportQuorlix>::value, "the interface's destructor is not public");

// What a C host's entry for a virtual operation must be: the same result and parameters, the object first.
template <class Member>
struct CEntryOf;
template <class R, class... A>
struct CEntryOf<R (CExportQuorlix::*)(A...)> {
  using type = R (*)(CExportQuorlix*, A...);
};

// On the Itanium C++ ABI a pointer to a virtual operation holds 1 + the operation's byte offset in the table.
template <class Member>
ptrdiff_t TableOffsetOf(Member member) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  static_assert(sizeof raw == sizeof member, "pointer to member function of two words");
  std::memcpy(&raw, &member, sizeof raw);
  return raw.ptr & 1 ? static_cast<ptrdiff_t>(raw.ptr - 1) : -1;
}

struct Slot {
  const char* name;
  size_t slot;
  size_t cOffset;       // of the entry in CExportQuorlixVtbl
  ptrdiff_t cppOffset;  // of the virtual operation in the object's table
};

template <class Entry, class Member>
Slot MakeSlot(const char* name, size_t slot, size_t cOffset, Member member) {
  static_assert(std::is_same<Entry, typename CEntryOf<Member>::type>::value,
                "a CExportQuorlixVtbl entry differs from its virtual operation");
  return {name, slot, cOffset, TableOffsetOf(member)};
}

#define QX_SLOT(op, n) \
  MakeSlot<decltype(CExportQuorlixVtbl::op)>(#op, n, offsetof(CExportQuorlixVtbl, op), &CExportQuorlix::op)

TEST(PublicHeader, CTableHoldsEachOperationInItsSlot) {
  const Slot slots[] = {
      QX_SLOT(addDataAT, 0),           QX_SLOT(addDataPK, 1),         QX_SLOT(addDataSP, 2),
      QX_SLOT(CalcTheoryMass, 3),      QX_SLOT(CloseDB, 4),           QX_SLOT(delDataAT, 5),
      QX_SLOT(delDataPK, 6),           QX_SLOT(delDataSP, 7),         QX_SLOT(GetDataPK, 8),
      QX_SLOT(GetDataSP, 9),           QX_SLOT(getIDList, 10),        QX_SLOT(GetLibraryProperty, 11),
      QX_SLOT(GetLinkedSP, 12),        QX_SLOT(getMax_ID, 13),        QX_SLOT(GetMaxMassStage, 14),
      QX_SLOT(GetMaxPK_ID, 15),        QX_SLOT(GetMaxSP_ID, 16),      QX_SLOT(IndexSearch_Ind, 17),
      QX_SLOT(IsOpenDB, 18),           QX_SLOT(OpenDB, 19),           QX_SLOT(Release, 20),
      QX_SLOT(repDataPK, 21),          QX_SLOT(repDataSP, 22),        QX_SLOT(searchSP, 23),
      QX_SLOT(SetLibraryProperty, 24), QX_SLOT(SimilaritySearch, 25), QX_SLOT(Dispose, 26),
  };
  ASSERT_EQ(sizeof slots / sizeof slots[0], sizeof(CExportQuorlixVtbl) / sizeof(void*));
  for (const Slot& s : slots) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.cOffset, s.slot * sizeof(void*));
    EXPECT_EQ(s.cppOffset, static_cast<ptrdiff_t>(s.slot * sizeof(void*)));
  }
}

TEST(PublicHeader, VersionMacrosAreTheProjectVersion) {
  const std::string header = std::to_string(QUORLIX_VERSION_MAJOR) + "." +
                             std::to_string(QUORLIX_VERSION_MINOR) + "." +
                             std::to_string(QUORLIX_VERSION_PATCH);
  EXPECT_EQ(header, QUORLIX_PROJECT_VERSION);
}

}  // namespace
