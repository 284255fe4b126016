#include <cstring>

#include "library_store/cquorlix.h"
#include "library_store/property_table.h"

using quorlix::store::InPropertyTransaction;

int32_t CQuorlix::GetLibraryProperty(char* libType, char** author, char** libComment, char** dbVer) {
  CallScope call(*this);
  // Nothing may be written through a missing out-pointer.
  if (m_db && (!libType || !author || !libComment || !dbVer)) return -4;
  return InPropertyTransaction(*this, u"exception : GetLibraryProperty\n", true, [&](Database& db) {
    std::string authorText, commentText, versionText;
    {
      // Only the first row counts; a table without rows reads as four NULL values.
      auto st = db.prepare(u"select * from PROPERTY");
      st->step();
      CopyTextToField(WideOrEmpty(st->columnText16(0)), libType, 1);
      authorText = WideToAnsi(WideOrEmpty(st->columnText16(1)));
      commentText = WideToAnsi(WideOrEmpty(st->columnText16(2)));
      versionText = WideToAnsi(WideOrEmpty(st->columnText16(3)));
    }
    size_t a = authorText.size(), c = commentText.size(), v = versionText.size();
    char* block = static_cast<char*>(NewBuffer(a + c + v + 3));
    std::memcpy(block, authorText.c_str(), a + 1);
    std::memcpy(block + a + 1, commentText.c_str(), c + 1);
    std::memcpy(block + a + c + 2, versionText.c_str(), v + 1);
    *author = block;
    *libComment = block + a + 1;
    *dbVer = block + a + c + 2;
  });
}

int32_t CQuorlix::SetLibraryProperty(char libType, const char* author, const char* libComment,
                                     const char* dbVer) {
  CallScope call(*this);
  return InPropertyTransaction(*this, u"exception : SetLibraryProperty\n", false, [&](Database& db) {
    auto st = db.prepare(u"UPDATE PROPERTY SET LibType = ?, Author = ?, LibComment = ?, DBVer = ?;");
    const char type[2] = {libType, '\0'};
    st->bindText(1, AnsiToWide(type));
    st->bindText(2, AnsiToWide(author));
    st->bindText(3, AnsiToWide(libComment));
    // Bound as text: the column's REAL affinity stores a numeric text as its number, anything else as given.
    st->bindText(4, AnsiToWide(dbVer));
    st->step();
  });
}
