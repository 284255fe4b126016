#include "library_store/cquorlix.h"

#include <cstring>
#include <new>
#include <vector>

using kestrane::sqlite3pp::SQLite3Exception;

int32_t CQuorlix::GetLinkedSP(int32_t pkId, uint32_t** spIds) {
  if (pkId == 0) return -1;
  try {
    const int32_t m = getMax_ID(1);
    if (m == -1) return -6;
    if (m == -5) return -4;
    if (m < 0) return -5;
    if (m == 0) return -2;
    if (pkId > m) return -3;

    std::vector<uint32_t> found;
    const int32_t s = getMax_ID(0);
    for (uint32_t key : StoredSpectrumKeys(s)) {
      S_DATA_SP rec{};
      rec.SP_ID = key;
      const int32_t status = GetDataSP(&rec);
      if (status == 0) {
        // The key list follows the texts and peaks without alignment padding.
        const auto* keys = reinterpret_cast<const unsigned char*>(rec.IdentPK_IDList);
        for (int32_t i = 0; i < rec.IdentPK_IDCount; ++i) {
          int32_t k;
          std::memcpy(&k, keys + sizeof k * i, sizeof k);
          if (k == pkId) {
            found.push_back(rec.SP_ID);
            break;
          }
        }
      }
      // Read for the scan only: the host never sees this block.
      if (rec.Buffer) Release(rec.Buffer);
    }
    if (found.empty()) return 0;
    // Without a place for the array the count alone is reported.
    if (spIds) {
      void* block = NewBuffer(sizeof(uint32_t) * found.size());
      std::memcpy(block, found.data(), sizeof(uint32_t) * found.size());
      *spIds = static_cast<uint32_t*>(block);
    }
    return static_cast<int32_t>(found.size());
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
  } catch (const std::bad_alloc&) {
    m_errText = u"CMemoryException \n";
    throw;
  } catch (...) {
    m_errText = u"GetLinkedSP : exception occur\n";
  }
  return -5;
}

int32_t CQuorlix::GetMaxMassStage() {
  if (!m_db) return -2;
  try {
    if (!m_db->tableExists(u"MSMSSP")) {
      SetMissingTable(u"MSMSSP");
      return -1;
    }
    const int32_t stage = m_db->execScalar(u"select max( MSStage ) from MSMSSP");
    m_errText.clear();
    return static_cast<uint16_t>(stage);
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
    return -3;
  } catch (...) {
    m_errText = u"GetMaxMassStage : exception occure\n";
    return -4;
  }
}
