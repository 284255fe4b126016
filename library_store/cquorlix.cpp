#include "library_store/cquorlix.h"

#include <cstdlib>
#include <string>

#include "library_store/row_statements.h"
#include "platform/memory.h"

using kestrane::sqlite3pp::SQLite3Exception;

CQuorlix::CQuorlix() = default;

CQuorlix::~CQuorlix() {
  // Closing the connection lets SQLite roll back whatever transaction is still open.
  m_db.reset();
  FreeAllBuffers();
  m_mzKernel.reset();
  m_peakWork.reset();
  m_peakWorkCap = 0;
}

void CQuorlix::Dispose() { delete this; }

bool CQuorlix::IsOpenDB() { return m_db != nullptr && !m_path.empty(); }

void CQuorlix::CloseDB() {
  if (!IsOpenDB()) return;
  m_db.reset();
  m_errText.clear();
  m_path.clear();
}

void CQuorlix::Release(void* buffer) {
  if (buffer) {
    if (m_buffers.erase(buffer)) std::free(buffer);
    return;
  }
  FreeAllBuffers();
  m_mzKernel.reset();
  m_db.reset();
  ClearColumnLists();
  m_path.clear();
}

int32_t CQuorlix::ClearLastError() {
  m_errText.clear();
  return 0;
}

int32_t CQuorlix::GetMaxSP_ID() {
  int32_t m = getMax_ID(0);
  return m > 0 ? m : 0;
}

int32_t CQuorlix::GetMaxPK_ID() {
  int32_t m = getMax_ID(1);
  return m > 0 ? m : 0;
}

void* CQuorlix::NewBuffer(size_t bytes) {
  void* p = quorlix::platform::AllocOrThrow(bytes);
  try {
    m_buffers.insert(p);
  } catch (...) {
    std::free(p);
    throw CMemoryException();
  }
  m_lastBuffer = p;
  return p;
}

void CQuorlix::SetDbError(const SQLite3Exception& e, const std::u16string& details, bool lineFeed) {
  std::u16string t = quorlix::store::DecimalText(e.errorCode());
  t.push_back(u':');
  // Each byte of the message widened to one character.
  for (const char* m = e.what(); *m; ++m) t.push_back(static_cast<char16_t>(static_cast<unsigned char>(*m)));
  t += details;
  if (lineFeed) t.push_back(u'\n');
  m_errText = std::move(t);
}

void CQuorlix::SetMissingTable(const std::u16string& table) {
  m_errText = u"error : not exist " + table + u" table\n";
}

void CQuorlix::EndFailedTransaction(bool commitFirst) noexcept {
  if (!m_db) return;
  try {
    if (commitFirst)
      m_db->commit();
    else
      m_db->rollback();
  } catch (...) {
  }
  if (m_db->inTransaction()) {
    try {
      m_db->rollback();
    } catch (...) {
    }
  }
}

void CQuorlix::FreeAllBuffers() {
  for (void* p : m_buffers) std::free(p);
  m_buffers.clear();
  m_lastBuffer = nullptr;
}

void CQuorlix::ClearColumnLists() {
  m_spColNames.clear();
  m_spColTypes.clear();
  m_pkColNames.clear();
  m_pkColTypes.clear();
  m_atColNames.clear();
  m_atColTypes.clear();
  m_propColNames.clear();
  m_propColTypes.clear();
  m_colListsSchema = -1;
}
