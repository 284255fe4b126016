#ifndef QUORLIX_PROPERTY_TABLE_H
#define QUORLIX_PROPERTY_TABLE_H

#include <cstdint>
#include <new>

#include "library_store/cquorlix.h"
#include "library_store/schema.h"

namespace quorlix::store {

// Runs work on the PROPERTY table inside its own BEGIN/COMMIT with the statuses the property operations
// share: 0 after COMMIT (last error emptied), -2 no connection, -1 no PROPERTY table, -3 database error, -4
// any other failure (otherFailure is its line). Every failure after BEGIN rolls back. With passMemory an
// exhausted allocation writes "CMemoryException " and passes on instead of counting as another failure.
template <typename Work>
int32_t InPropertyTransaction(CQuorlix& q, const char16_t* otherFailure, bool passMemory, Work work) {
  if (!q.m_db) return -2;
  bool begun = false;
  try {
    if (!q.m_db->tableExists(schema::kPropTable)) {
      q.SetMissingTable(schema::kPropTable);
      return -1;
    }
    q.m_db->begin();
    begun = true;
    work(*q.m_db);
    q.m_db->commit();
    q.m_errText.clear();
    return 0;
  } catch (const kestrane::sqlite3pp::SQLite3Exception& e) {
    q.SetDbError(e);
    if (begun) q.EndFailedTransaction(false);
    return -3;
  } catch (const std::bad_alloc&) {
    q.SetErrorText(passMemory ? u"CMemoryException \n" : otherFailure);
    if (begun) q.EndFailedTransaction(false);
    if (passMemory) throw;
    return -4;
  } catch (...) {
    q.SetErrorText(otherFailure);
    if (begun) q.EndFailedTransaction(false);
    return -4;
  }
}

}  // namespace quorlix::store

#endif
