#include "library_search/kept_columns.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "library_search/search_common.h"

namespace quorlix::search {

FileStamp ReadFileStamp(CQuorlix::Database& db) {
  FileStamp s;
  s.dataVersion = db.execScalar(u"PRAGMA data_version");
  s.schemaVersion = db.execScalar(u"PRAGMA schema_version");
  s.totalChanges = db.totalChanges();
  return s;
}

std::pair<const uint32_t*, const uint32_t*> KeptColumn::RowsOf(int32_t key) {
  if (byKey.size() != keys.size()) {
    byKey.resize(keys.size());
    for (uint32_t i = 0; i < byKey.size(); ++i) byKey[i] = i;
    std::stable_sort(byKey.begin(), byKey.end(),
                     [this](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  }
  const auto first = std::lower_bound(byKey.begin(), byKey.end(), key,
                                      [this](uint32_t row, int32_t k) { return keys[row] < k; });
  const auto last =
      std::upper_bound(first, byKey.end(), key, [this](int32_t k, uint32_t row) { return k < keys[row]; });
  return {byKey.data() + (first - byKey.begin()), byKey.data() + (last - byKey.begin())};
}

void KeptColumn::AddNumber(const NumericValue& v) {
  kinds.push_back(v.kind);
  int64_t bits = v.integer;
  if (v.kind == 2) std::memcpy(&bits, &v.real, sizeof bits);
  payloads.push_back(bits);
}

NumericValue KeptColumn::NumberAt(uint32_t row) const {
  NumericValue v;
  v.kind = kinds[row];
  if (v.kind == 2) {
    std::memcpy(&v.real, &payloads[row], sizeof v.real);
  } else {
    v.integer = payloads[row];
  }
  return v;
}

KeptColumn* KeptColumns::Find(int16_t type, const FileStamp& now) {
  auto it = columns.find(type);
  if (it == columns.end()) return nullptr;
  if (it->second.stamp == now) return &it->second;
  columns.erase(it);
  return nullptr;
}

KeptColumns& KeptColumnsOf(CQuorlix::Database& db) {
  auto& kept = db.kept();
  if (!kept) kept = std::make_unique<KeptColumns>();
  return static_cast<KeptColumns&>(*kept);
}

namespace {

// Which rows of a kept column pass one condition.
class Passing {
 public:
  Passing(const KeptColumn& column, const S_SEARCH_COND& cond, double low, double high)
      : column_(column), cond_(cond), low_(low), high_(high) {
    if (column.form != KeptForm::kRange) return;
    // The rows with a value in the range, found through the sorted values.
    int32_t lo = 0, hi = 0;
    ColumnTestRange(cond, &lo, &hi);
    if (lo > hi) return;
    const auto& s = column.sorted;
    auto first = std::lower_bound(s.begin(), s.end(), std::make_pair(lo, uint32_t{0}));
    auto last = std::upper_bound(first, s.end(), std::make_pair(hi, std::numeric_limits<uint32_t>::max()));
    for (auto it = first; it != last; ++it) rows_.push_back(it->second);
    std::sort(rows_.begin(), rows_.end());
    rows_.erase(std::unique(rows_.begin(), rows_.end()), rows_.end());
  }

  // The passing rows in scan order, for a kRange column.
  const std::vector<uint32_t>& RangeRows() const { return rows_; }

  bool Passes(uint32_t row) const {
    switch (column_.form) {
      case KeptForm::kRange:
        return std::binary_search(rows_.begin(), rows_.end(), row);
      case KeptForm::kEqual:
        return PassesColumnValues(cond_, column_.halves.data() + 2 * size_t{row}, 2);
      case KeptForm::kNumeric:
        return NumericBetween(cond_, column_.NumberAt(row), low_, high_);
      default:
        return false;
    }
  }

 private:
  const KeptColumn& column_;
  const S_SEARCH_COND& cond_;
  double low_, high_;
  std::vector<uint32_t> rows_;
};

// Keeps the values of the condition's type with one scan of the whole table; false when the flag cut it short
// (then nothing is kept). An unrestricted column test passes `emit`: the scan then yields the run's keys as
// the statement does, the flag read after each row.
bool Keep(CQuorlix::Database& db, const S_SEARCH_COND& cond, const FileStamp& now, KeptColumn& out,
          std::vector<uint32_t>* emit, const int32_t* cancel) {
  out = KeptColumn();
  out.stamp = now;
  out.form = KeptFormOf(cond.nType);
  const std::u16string sql =
      out.form == KeptForm::kNumeric
          ? u"SELECT SP_ID," + std::u16string(NumericColumn(cond.nType)) + u" from MSMSSP"
          : BuildConditionSql(&cond, 0).sql;
  kestrane::sqlite3pp::SQLite3StatementPtr st = db.prepare(sql);
  std::vector<int32_t> values;
  int32_t lo = 0, hi = 0;
  if (out.form == KeptForm::kRange) ColumnTestRange(cond, &lo, &hi);
  while (st->step()) {
    if (ReadCancel(cancel) != 0) return false;
    const int32_t key = st->columnInt(0);
    const uint32_t row = static_cast<uint32_t>(out.keys.size());
    out.keys.push_back(key);
    if (out.exactKeys) out.exactKeys = st->columnType(0) == 1 && st->columnInt64(0) == key;
    if (out.form == KeptForm::kNumeric) {
      out.AddNumber(ReadNumericValue(*st, 1));
      continue;
    }
    values.clear();
    AppendColumnValues(cond.nType, *st, values);
    bool passes = false;
    if (out.form == KeptForm::kRange) {
      for (int32_t v : values) {
        out.sorted.emplace_back(v, row);
        passes = passes || (lo <= v && v <= hi);
      }
    } else {
      out.halves.insert(out.halves.end(), values.begin(), values.end());
      passes = PassesColumnValues(cond, values.data(), values.size());
    }
    if (emit && key != 0 && passes) emit->push_back(static_cast<uint32_t>(key));
  }
  std::sort(out.sorted.begin(), out.sorted.end());
  out.keys.shrink_to_fit();
  out.sorted.shrink_to_fit();
  out.halves.shrink_to_fit();
  out.kinds.shrink_to_fit();
  out.payloads.shrink_to_fit();
  return true;
}

}  // namespace

bool RunKeptCondition(CQuorlix::Database& db, const S_SEARCH_COND& cond, const std::vector<uint32_t>& prior,
                      std::vector<uint32_t>& found, const int32_t* cancel) {
  const KeptForm form = KeptFormOf(cond.nType);
  if (form == KeptForm::kNone) return false;
  const bool unrestricted = prior.size() == 1 && prior[0] == 0;
  // The order of an unrestricted predicate is the plan's (an index may give it): left to the statement.
  const bool anyZero = std::find(prior.begin(), prior.end(), 0u) != prior.end();
  if (form == KeptForm::kNumeric && anyZero) return false;
  double low = 0.0, high = 0.0;
  if (form == KeptForm::kNumeric && cond.nType == 5) {
    ConditionSql whole = BuildConditionSql(&cond, 0);
    // A bound that is no finite number stays in the statement, which SQLite refuses.
    if (whole.values.size() != 2) return false;
    whole.ReadBounds(db);
    low = whole.values[0].real;
    high = whole.values[1].real;
  }

  KeptColumns& kept = KeptColumnsOf(db);
  const FileStamp now = ReadFileStamp(db);
  KeptColumn* column = kept.Find(cond.nType, now);
  if (!column) {
    KeptColumn fresh;
    if (unrestricted) {
      if (Keep(db, cond, now, fresh, &found, cancel)) kept.columns[cond.nType] = std::move(fresh);
      return true;
    }
    auto seen = kept.restrictedRuns.find(cond.nType);
    if (seen == kept.restrictedRuns.end() || !(seen->second == now)) {
      kept.restrictedRuns[cond.nType] = now;
      return false;
    }
    // The flag cut the scan short: the run ends with nothing gathered, as one stopped before its first key.
    if (!Keep(db, cond, now, fresh, nullptr, cancel)) return true;
    kept.restrictedRuns.erase(cond.nType);
    column = &(kept.columns[cond.nType] = std::move(fresh));
  }

  const Passing passing(*column, cond, low, high);
  auto take = [&](uint32_t row) {
    const int32_t key = column->keys[row];
    if (key != 0 && passing.Passes(row)) found.push_back(static_cast<uint32_t>(key));
  };
  // The whole table in scan order, as the column test's statement reads it.
  auto all = [&] {
    if (form == KeptForm::kRange) {
      for (uint32_t row : passing.RangeRows()) {
        if (ReadCancel(cancel) != 0) return;
        if (column->keys[row] != 0) found.push_back(static_cast<uint32_t>(column->keys[row]));
      }
      return;
    }
    for (uint32_t row = 0; row < column->Rows() && ReadCancel(cancel) == 0; ++row) take(row);
  };
  if (unrestricted) {
    all();
    return true;
  }
  if (!column->exactKeys) return false;
  for (uint32_t key : prior) {
    if (ReadCancel(cancel) != 0) break;
    if (key == 0) {
      all();
      continue;
    }
    // Looked up as the statement binds it: the signed reading of the key.
    const auto rows = column->RowsOf(static_cast<int32_t>(key));
    for (const uint32_t* row = rows.first; row != rows.second && ReadCancel(cancel) == 0; ++row) take(*row);
  }
  return true;
}

}  // namespace quorlix::search
