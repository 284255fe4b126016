#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "library_search/search_common.h"
#include "library_store/cquorlix.h"

using kestrane::sqlite3pp::SQLite3Exception;

int32_t CQuorlix::GetLinkedSP(int32_t pkId, uint32_t** spIds) {
  CallScope call(*this);
  if (pkId == 0) return -1;
  try {
    const int32_t m = getMax_ID(1);
    if (m == -1) return -6;
    if (m == -5) return -4;
    if (m < 0) return -5;
    if (m == 0) return -2;
    if (pkId > m) return -3;

    std::vector<uint32_t> found;
    {
      quorlix::search::ReadSession session(*this);
      // Without MSMSSP no spectrum cites the peak; any failure to read it leaves for the handlers.
      int32_t s = 0;
      const std::vector<uint32_t> keys = LargestKey(0, &s) ? StoredSpectrumKeys(s) : std::vector<uint32_t>();
      quorlix::search::CandidateReader reader(*this, session);
      std::vector<int32_t> cited;
      reader.Expect(keys.data(), keys.size());
      for (uint32_t key : keys) {
        session.Breathe();
        if (reader.ReadCitedPeaks(key, cited) == 0 &&
            std::find(cited.begin(), cited.end(), pkId) != cited.end())
          found.push_back(key);
        // A list that misses what a lock kept from being read is no answer: the call fails as it does under
        // a lock held before it.
        if (reader.Blocked()) {
          SetDbError(kestrane::sqlite3pp::SQLite3Exception::LockTimeout());
          return -5;
        }
      }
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
    SetErrorText(u"CMemoryException \n");
    throw;
  } catch (...) {
    SetErrorText(u"GetLinkedSP : exception occur\n");
  }
  return -5;
}

int32_t CQuorlix::GetMaxMassStage() {
  CallScope call(*this);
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
    SetErrorText(u"GetMaxMassStage : exception occure\n");
    return -4;
  }
}
