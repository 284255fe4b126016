#include <cstring>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "library_store/row_statements.h"

using kestrane::sqlite3pp::SQLite3Exception;
using kestrane::sqlite3pp::SQLite3StatementPtr;
using quorlix::store::DecimalText;

namespace {

struct KeyTable {
  const char16_t* table;
  const char16_t* key;
};

// Table selector 0, 1, 2.
const KeyTable kKeyTables[3] = {{u"MSMSSP", u"SP_ID"}, {u"MSMSPK", u"PK_ID"}, {u"ATOM", u"AtomicNo"}};

// Null for a selector outside 0 to 2, which each caller turns into its own status: -1 in getMax_ID
// and getIDList, -6 in delData.
const KeyTable* SelectTable(int32_t table) { return table >= 0 && table < 3 ? &kKeyTables[table] : nullptr; }

}  // namespace

bool CQuorlix::LargestKey(int32_t table, int32_t* largest) {
  const KeyTable* t = SelectTable(table);
  if (!m_db->tableExists(t->table)) {
    SetMissingTable(t->table);
    return false;
  }
  *largest = m_db->execScalar(u"select max(" + std::u16string(t->key) + u") from " + t->table);
  return true;
}

int32_t CQuorlix::getMax_ID(int32_t table) {
  CallScope call(*this);
  if (!m_db) return -5;
  if (!SelectTable(table)) return -1;
  try {
    int32_t m = 0;
    if (!LargestKey(table, &m)) return -1;
    m_errText.clear();
    return m;
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
    return -3;
  } catch (...) {
    SetErrorText(u"exception : getMax_ID\n");
    return -4;
  }
}

int32_t CQuorlix::getIDList(int32_t table, int32_t** list) {
  CallScope call(*this);
  if (!m_db) return -5;
  const KeyTable* t = SelectTable(table);
  if (!t) return -1;
  // Nothing may be written through a missing out-pointer.
  if (!list) return -4;
  bool inTransaction = false;
  try {
    if (!m_db->tableExists(t->table)) {
      SetMissingTable(t->table);
      return -1;
    }
    std::vector<int32_t> keys;
    {
      SQLite3StatementPtr st = m_db->prepare(u"select " + std::u16string(t->key) + u" from " + t->table);
      m_db->begin();
      inTransaction = true;
      while (st->step()) {
        int32_t k = st->columnInt(0);
        if (k != 0) keys.push_back(k);
      }
      m_db->commit();
      inTransaction = false;
    }
    void* block = NewBuffer(keys.size() * sizeof(int32_t));
    if (!keys.empty()) std::memcpy(block, keys.data(), keys.size() * sizeof(int32_t));
    *list = static_cast<int32_t*>(block);
    m_errText.clear();
    return static_cast<int32_t>(keys.size());
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
    if (inTransaction) EndFailedTransaction(true);
    return -3;
  } catch (const std::bad_alloc&) {
    SetErrorText(u"CMemoryException \n");
    if (inTransaction) EndFailedTransaction(true);
    throw CMemoryException();
  } catch (...) {
    SetErrorText(u"exception : getIDList\n");
    if (inTransaction) EndFailedTransaction(true);
    return -4;
  }
}

int32_t CQuorlix::delData(uint32_t key, int32_t table) {
  if (!m_db) return -2;
  const KeyTable* t = SelectTable(table);
  if (!t) return -6;
  bool inTransaction = false;
  try {
    if (!m_db->tableExists(t->table)) {
      SetMissingTable(t->table);
      return -3;
    }
    int32_t m = getMax_ID(table);
    if (m < 1 || key > static_cast<uint32_t>(m)) return -4;
    std::u16string sql = u"delete from " + std::u16string(t->table) + u" " + u" where \"" + t->key +
                         u"\" = \"" + DecimalText(static_cast<int32_t>(key)) + u"\"";
    // What the connection keeps about the file follows the delete, which then runs under the write lock so
    // that the change it follows is exactly this one.
    if (m_db->kept()) {
      m_db->beginImmediate();
      inTransaction = true;
    }
    quorlix::store::OwnWrite own(*m_db);
    m_db->prepare(sql)->step();
    if (inTransaction) {
      own.Tell(quorlix::store::OwnWrite::Change::kDelete, t->table, static_cast<int32_t>(key), 0,
               m_db->changes(), m_db->changes());
      try {
        m_db->commit();
      } catch (...) {
        own.Failed();
        throw;
      }
      inTransaction = false;
    }
    m_errText.clear();
    return 0;
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
    if (inTransaction) EndFailedTransaction(false);
    return -5;
  } catch (...) {
    SetErrorText(u"delData : exception occur\n");
    if (inTransaction) EndFailedTransaction(false);
    return -6;
  }
}

int32_t CQuorlix::delDataSP(uint32_t spId) {
  CallScope call(*this);
  return delData(spId, 0);
}
int32_t CQuorlix::delDataPK(uint32_t pkId) {
  CallScope call(*this);
  return delData(pkId, 1);
}
int32_t CQuorlix::delDataAT(uint16_t atomicNo) {
  CallScope call(*this);
  return delData(atomicNo, 2);
}

std::vector<uint32_t> CQuorlix::StoredSpectrumKeys(int32_t largest) {
  std::vector<uint32_t> keys;
  if (!m_db || largest < 1) return keys;
  try {
    SQLite3StatementPtr st = m_db->prepare(u"select distinct SP_ID from MSMSSP where SP_ID between 1 and " +
                                           DecimalText(largest) + u" order by SP_ID");
    while (st->step()) {
      const int32_t k = st->columnInt(0);
      if (k >= 1 && (keys.empty() || static_cast<uint32_t>(k) > keys.back()))
        keys.push_back(static_cast<uint32_t>(k));
    }
  } catch (const SQLite3Exception& e) {
    // A key index that SQLite reports damaged ends the walk with what it gave, as a damaged row is passed
    // over; a failing file or memory, or a lock, is for the caller to report.
    if (e.isFault() || e.isLockTimeout()) throw;
  }
  return keys;
}
