#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "library_search/conditions.h"
#include "library_search/kept_file.h"
#include "library_search/search_common.h"
#include "library_store/cquorlix.h"
#include "library_store/row_statements.h"

using kestrane::sqlite3pp::SQLite3Exception;
using quorlix::search::BuildConditionSql;
using quorlix::search::ConditionSql;
using quorlix::search::HasColumnTest;
using quorlix::search::ReadCancel;
using quorlix::search::TestConditionColumn;

namespace {

const char16_t kIndexSearchFailure[] = u"exception : IndexSearch_Ind\n";

}  // namespace

int32_t CQuorlix::IndexSearch_Ind(const S_SEARCH_COND* conds, int32_t k, CArray<uint32_t, uint32_t>* ids,
                                  int32_t* cancel) {
  CallScope call(*this);
  return IndexSearch(conds, k, ids, cancel, false);
}

int32_t CQuorlix::IndexSearch(const S_SEARCH_COND* conds, int32_t k, CArray<uint32_t, uint32_t>* ids,
                              int32_t* cancel, bool faultsLeave) {
  if (!cancel || !ids) return -5;
  if (conds && k < 1) return -5;
  if (!conds && k > 0) return -5;
  if (ReadCancel(cancel) == 1) return 0;
  if (k > 1 && ids->GetSize() == 0) return 0;

  const bool unrestricted = k <= 1 && ids->GetSize() == 0;
  try {
    std::vector<uint32_t> keys;
    if (unrestricted) {
      keys.push_back(0);
    } else {
      keys.assign(ids->GetData(), ids->GetData() + ids->GetSize());
      ids->RemoveAll();
    }
    const S_SEARCH_COND* cond = conds ? &conds[k - 1] : nullptr;
    int32_t status = RunIndexCondition(cond, keys, cancel, faultsLeave);
    if (status < 0) return status;
    // A run that the flag stopped at once hands the prior keys back; the placeholder 0 was never one of the
    // set's. A completed run never yields 0, since rows with key 0 are never taken.
    if (unrestricted && keys.size() == 1 && keys[0] == 0) keys.clear();
    if (!keys.empty()) {
      ids->SetSize(static_cast<intptr_t>(keys.size()));
      std::memcpy(ids->GetData(), keys.data(), keys.size() * sizeof(uint32_t));
    }
    return 0;
  } catch (...) {
    // Only an exhausted allocation gets here (copying or growing a key list), or a fault that leaves.
    ids->RemoveAll();
    if (faultsLeave) throw;
    SetErrorText(kIndexSearchFailure);
    return -4;
  }
}

int32_t CQuorlix::RunIndexCondition(const S_SEARCH_COND* cond, std::vector<uint32_t>& keys, int32_t* cancel,
                                    bool faultsLeave) {
  if (ReadCancel(cancel) == 1) return 0;
  if (keys.empty()) return -5;
  if (!m_db) return -2;

  // A search that reads the candidates holds a read transaction already; the condition joins it.
  quorlix::store::ReadTransaction transaction(*m_db);
  try {
    // Inside a search's transaction the table test is one of the facts kept under the file's stamp.
    bool table = false;
    if (m_db->inTransaction()) {
      uint32_t largest = 0;
      quorlix::search::ReadFacts(*m_db, m_db->stamp(), &table, &largest);
    } else {
      table = m_db->tableExists(u"MSMSSP");
    }
    if (!table) {
      SetMissingTable(u"MSMSSP");
      return -1;
    }
    transaction.Begin();

    const bool tested = cond && HasColumnTest(cond->nType);
    std::vector<uint32_t> found;
    const bool kept = quorlix::search::RunEverySpectrum(*m_db, cond, keys, found, cancel) ||
                      (cond && (quorlix::search::RunKeptCondition(*m_db, *cond, keys, found, cancel) ||
                                quorlix::search::RunThroughIndex(*m_db, *cond, keys, found, cancel)));
    // One statement over the whole table and one for a single key, each made, prepared and its bounds read
    // once, then bound and run for every prior key.
    struct Form {
      ConditionSql q;
      kestrane::sqlite3pp::SQLite3StatementPtr st;
    } forms[2];
    for (size_t i = 0; !kept && i < keys.size(); ++i) {
      const uint32_t prior = keys[i];
      if (ReadCancel(cancel) != 0) break;
      Form& form = forms[prior != 0];
      if (!form.st) {
        form.q = BuildConditionSql(cond, prior);
        if (form.q.sql.empty()) break;
        form.q.ReadBounds(*m_db);
        form.st = m_db->prepare(form.q.sql);
      } else {
        form.st->reset();
      }
      // Bound as the key column is read: the signed reading of the key.
      if (prior != 0) form.q.values[0].number = static_cast<int32_t>(prior);
      form.q.Bind(*form.st);
      kestrane::sqlite3pp::SQLite3Statement* st = form.st.get();
      while (st->step()) {
        if (ReadCancel(cancel) != 0) break;
        const int32_t key = st->columnInt(0);
        if (key == 0) continue;
        if (tested && !TestConditionColumn(*cond, *st)) continue;
        found.push_back(static_cast<uint32_t>(key));
      }
    }

    transaction.End();
    keys = std::move(found);
    m_errText.clear();
    return 0;
  } catch (const SQLite3Exception& e) {
    SetDbError(e);
    transaction.EndAfterFailure(*this, false);
    if (faultsLeave && e.isFault()) throw;
    return -3;
  } catch (const std::bad_alloc&) {
    SetErrorText(kIndexSearchFailure);
    transaction.EndAfterFailure(*this, false);
    if (faultsLeave) throw;
    return -4;
  } catch (...) {
    SetErrorText(kIndexSearchFailure);
    transaction.EndAfterFailure(*this, false);
    return -4;
  }
}
