#include "library_search/kept_columns.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "library_search/kept_file.h"
#include "library_search/search_common.h"

namespace quorlix::search {

using kestrane::sqlite3pp::SQLite3Exception;
using kestrane::sqlite3pp::SQLite3Statement;
using kestrane::sqlite3pp::SQLite3StatementPtr;
using OwnChange = CQuorlix::Database::OwnChange;

std::pair<const uint32_t*, const uint32_t*> KeptColumn::RowsOf(int32_t key) {
  if (followable) {
    // One row at most, found by its ascending key.
    const size_t row = RowOfKey(key);
    if (row == kNoRow) return {nullptr, nullptr};
    found = static_cast<uint32_t>(row);
    return {&found, &found + 1};
  }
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

size_t KeptColumn::RowOfKey(int32_t key) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  return it != keys.end() && *it == key ? static_cast<size_t>(it - keys.begin()) : kNoRow;
}

const char* KeptColumn::TextAt(uint32_t row) const {
  if (kinds[row] == 0) return nullptr;
  return texts.data() + (row == 0 ? 0 : textEnds[row - 1]);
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
  auto it = byType.find(type);
  if (it == byType.end()) return nullptr;
  if (it->second.stamp == now) return &it->second;
  byType.erase(it);
  return nullptr;
}

void KeptColumns::Drop() {
  byType.clear();
  restrictedRuns.clear();
}

namespace {

// Which rows of a kept column pass one condition. A text match takes its pattern in UTF-8, as SQLite reads
// the bound pattern.
class Passing {
 public:
  Passing(const KeptColumn& column, const S_SEARCH_COND& cond, double low, double high,
          const std::string& pattern = std::string())
      : column_(column), cond_(cond), low_(low), high_(high), pattern_(pattern), glob_(cond.nValue1 == 1) {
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
      case KeptForm::kText:
        return MatchesText(column_.TextAt(row));
      default:
        return false;
    }
  }

  // A NULL text matches nothing.
  bool MatchesText(const char* text) const {
    if (!text) return false;
    return glob_ ? kestrane::sqlite3pp::MatchesGlob(pattern_.c_str(), text)
                 : kestrane::sqlite3pp::MatchesLike(pattern_.c_str(), text);
  }

 private:
  const KeptColumn& column_;
  const S_SEARCH_COND& cond_;
  double low_, high_;
  std::string pattern_;
  bool glob_;
  std::vector<uint32_t> rows_;
};

// The pattern of a text match in UTF-8, as SQLite reads it once bound; false when SQLite would refuse it as
// too long (the statement then fails as it does).
bool TextPattern(CQuorlix::Database& db, const S_SEARCH_COND& cond, std::string* pattern) {
  const ConditionSql q = BuildConditionSql(&cond, 0);
  if (!q.hasPattern) return false;
  *pattern = db.utf8Of(q.pattern);
  return static_cast<int64_t>(pattern->size()) <= db.likePatternLimit();
}

// Values come in row order; a stable sort by value alone then orders them by value, then row. Four passes of
// a byte each over the value (its sign bit turned, so that the unsigned order is the signed one).
void SortByValue(std::vector<std::pair<int32_t, uint32_t>>& v) {
  std::vector<std::pair<int32_t, uint32_t>> other(v.size());
  for (int shift = 0; shift < 32; shift += 8) {
    size_t count[257] = {};
    auto digit = [shift](const std::pair<int32_t, uint32_t>& e) {
      return ((static_cast<uint32_t>(e.first) ^ 0x80000000u) >> shift) & 0xffu;
    };
    for (const auto& e : v) ++count[digit(e) + 1];
    for (size_t d = 1; d < 257; ++d) count[d] += count[d - 1];
    for (const auto& e : v) other[count[digit(e)]++] = e;
    v.swap(other);
  }
}

std::u16string KeptStatement(int16_t type, const char16_t* tail) {
  return u"SELECT SP_ID," + std::u16string(KeptColumnName(type)) + tail;
}

// Appends one row's values to a kept column (its sorted values placed later by the caller).
void AppendRowValues(KeptColumn& out, int16_t type, const SQLite3Statement& st, uint32_t row,
                     std::vector<int32_t>& values) {
  if (out.form == KeptForm::kNumeric) {
    out.AddNumber(ReadNumericValue(st, 1));
    return;
  }
  if (out.form == KeptForm::kText) {
    const char* text = st.columnText(1);
    out.kinds.push_back(text ? 1 : 0);
    if (text) out.texts.append(text, std::strlen(text) + 1);
    if (out.texts.size() > UINT32_MAX) throw std::length_error("kept texts");
    out.textEnds.push_back(static_cast<uint32_t>(out.texts.size()));
    return;
  }
  values.clear();
  AppendColumnValues(type, st, values);
  if (out.form == KeptForm::kRange) {
    for (int32_t v : values) out.sorted.emplace_back(v, row);
  } else {
    out.halves.insert(out.halves.end(), values.begin(), values.end());
  }
}

// Keeps the values of the condition's type with one scan of the whole table; false when the flag cut it short
// (then nothing is kept). An unrestricted column test passes `emit`: the scan then yields the run's keys as
// the statement does, the flag read after each row. Where the file has the library's own layout the scan also
// sees each row's rowid, and makes the directory of the file when it has none.
bool Keep(CQuorlix::Database& db, const S_SEARCH_COND& cond, const FileStamp& now, KeptColumn& out,
          std::vector<uint32_t>* emit, const int32_t* cancel, const Passing* text) {
  out = KeptColumn();
  out.stamp = now;
  out.form = KeptFormOf(cond.nType);
  KeptFile& file = KeptFileOf(db);
  bool withRowid = HasOwnLayout(db, now);
  SQLite3StatementPtr st;
  if (withRowid) {
    try {
      st = db.prepare(KeptStatement(cond.nType, u",rowid from MSMSSP"));
    } catch (const SQLite3Exception& e) {
      if (e.errorCode() != 1) throw;
      withRowid = false;
    }
  }
  if (!withRowid) {
    out.followable = false;
    st = db.prepare(KeptStatement(cond.nType, u" from MSMSSP"));
  }
  const bool makeDirectory = withRowid && !(file.directory.stamp == now);
  DirectoryBuilder builder;
  std::vector<int32_t> values;
  int64_t lastRowid = INT64_MIN;
  int32_t lo = 0, hi = 0;
  if (out.form == KeptForm::kRange) ColumnTestRange(cond, &lo, &hi);
  while (st->step()) {
    if (ReadCancel(cancel) != 0) return false;
    int32_t key = 0;
    const bool exact = ExactKey(*st, 0, &key);
    const uint32_t row = static_cast<uint32_t>(out.keys.size());
    if (withRowid) {
      const int64_t rowid = st->columnInt64(2);
      if (makeDirectory) builder.Add(key, exact, rowid);
      if (!exact || rowid <= lastRowid || (!out.keys.empty() && key <= out.keys.back()))
        out.followable = false;
      lastRowid = rowid;
    }
    out.keys.push_back(key);
    out.exactKeys = out.exactKeys && exact;
    const size_t sortedBefore = out.sorted.size();
    AppendRowValues(out, cond.nType, *st, row, values);
    if (!emit || key == 0) continue;
    bool passes = false;
    if (out.form == KeptForm::kRange) {
      for (size_t i = sortedBefore; i < out.sorted.size() && !passes; ++i)
        passes = lo <= out.sorted[i].first && out.sorted[i].first <= hi;
    } else if (out.form == KeptForm::kEqual) {
      passes = PassesColumnValues(cond, values.data(), values.size());
    } else if (out.form == KeptForm::kText && text) {
      passes = text->MatchesText(out.TextAt(row));
    }
    if (passes) emit->push_back(static_cast<uint32_t>(key));
  }
  if (makeDirectory) builder.Publish(file.directory, now);
  SortByValue(out.sorted);
  out.keys.shrink_to_fit();
  out.sorted.shrink_to_fit();
  out.halves.shrink_to_fit();
  out.kinds.shrink_to_fit();
  out.payloads.shrink_to_fit();
  out.texts.shrink_to_fit();
  out.textEnds.shrink_to_fit();
  return true;
}

// The values of the one row of `key` as the kept column's scan reads them; false when there is not exactly
// one such row.
bool ReadKeyRow(CQuorlix::Database& db, int16_t type, int32_t key, KeptColumn& into, uint32_t row,
                std::vector<int32_t>& values) {
  SQLite3StatementPtr st = db.prepare(KeptStatement(type, u" from MSMSSP WHERE SP_ID = ?"));
  st->bindInt(1, key);
  if (!st->step()) return false;
  AppendRowValues(into, type, *st, row, values);
  return !st->step();
}

// Takes row `row` out of a column, or (with `replacement`) puts the one row of `replacement` in its place.
// The sorted values keep their order without sorting again: later rows move down by one together.
void ReplaceRowValues(KeptColumn& c, uint32_t row, const KeptColumn* replacement) {
  if (c.form == KeptForm::kRange) {
    auto& s = c.sorted;
    s.erase(std::remove_if(s.begin(), s.end(), [row](const auto& v) { return v.second == row; }), s.end());
    if (replacement) {
      for (const auto& v : replacement->sorted) s.insert(std::upper_bound(s.begin(), s.end(), v), v);
    } else {
      for (auto& v : s)
        if (v.second > row) --v.second;
    }
  } else if (c.form == KeptForm::kEqual) {
    auto at = c.halves.begin() + 2 * static_cast<ptrdiff_t>(row);
    if (replacement) {
      at[0] = replacement->halves[0];
      at[1] = replacement->halves[1];
    } else {
      c.halves.erase(at, at + 2);
    }
  } else if (c.form == KeptForm::kNumeric) {
    if (replacement) {
      c.kinds[row] = replacement->kinds[0];
      c.payloads[row] = replacement->payloads[0];
    } else {
      c.kinds.erase(c.kinds.begin() + row);
      c.payloads.erase(c.payloads.begin() + row);
    }
  } else if (c.form == KeptForm::kText) {
    const uint32_t start = row == 0 ? 0 : c.textEnds[row - 1];
    const uint32_t end = c.textEnds[row];
    const std::string with = replacement ? replacement->texts : std::string();
    c.texts.replace(start, end - start, with);
    const int64_t shift = static_cast<int64_t>(with.size()) - (end - start);
    for (size_t i = row; i < c.textEnds.size(); ++i)
      c.textEnds[i] = static_cast<uint32_t>(c.textEnds[i] + shift);
    if (replacement) {
      c.kinds[row] = replacement->kinds[0];
    } else {
      c.kinds.erase(c.kinds.begin() + row);
      c.textEnds.erase(c.textEnds.begin() + row);
    }
  }
  if (!replacement) c.keys.erase(c.keys.begin() + row);
  c.byKey.clear();
}

// Carries one kept column over an own change of MSMSSP; false when it cannot follow it exactly. `lastRow`:
// an inserted row is the table's last in rowid order, so that a scan in rowid order meets it last.
bool FollowColumn(CQuorlix::Database& db, int16_t type, KeptColumn& c, const OwnChange& change,
                  bool lastRow) {
  if (!c.followable || change.key < INT32_MIN || change.key > INT32_MAX) return false;
  const int32_t key = static_cast<int32_t>(change.key);
  // A statement selected by key changes the key's one row or, where there is none, nothing.
  const size_t at = c.RowOfKey(key);
  if (change.kind != OwnChange::kInsert && change.rows != (at == kNoRow ? 0 : 1)) return false;
  std::vector<int32_t> values;
  KeptColumn one;
  one.form = c.form;
  switch (change.kind) {
    case OwnChange::kInsert: {
      if (change.rows != 1 || (!c.keys.empty() && key <= c.keys.back()) || !lastRow) return false;
      const uint32_t row = static_cast<uint32_t>(c.keys.size());
      if (!ReadKeyRow(db, type, key, one, row, values)) return false;
      c.keys.push_back(key);
      if (c.form == KeptForm::kRange) {
        for (const auto& v : one.sorted)
          c.sorted.insert(std::upper_bound(c.sorted.begin(), c.sorted.end(), v), v);
      } else if (c.form == KeptForm::kEqual) {
        c.halves.insert(c.halves.end(), one.halves.begin(), one.halves.end());
      } else if (c.form == KeptForm::kText) {
        c.kinds.push_back(one.kinds[0]);
        c.texts += one.texts;
        if (c.texts.size() > UINT32_MAX) return false;
        c.textEnds.push_back(static_cast<uint32_t>(c.texts.size()));
      } else {
        c.kinds.push_back(one.kinds[0]);
        c.payloads.push_back(one.payloads[0]);
      }
      c.byKey.clear();
      return c.form != KeptForm::kEqual || one.halves.size() == 2;
    }
    case OwnChange::kUpdate: {
      if (at == kNoRow) return true;
      if (!ReadKeyRow(db, type, key, one, static_cast<uint32_t>(at), values)) return false;
      if (c.form == KeptForm::kEqual && one.halves.size() != 2) return false;
      ReplaceRowValues(c, static_cast<uint32_t>(at), &one);
      return true;
    }
    case OwnChange::kDelete: {
      if (at != kNoRow) ReplaceRowValues(c, static_cast<uint32_t>(at), nullptr);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void KeptColumns::Follow(CQuorlix::Database& db, const OwnChange& change, bool spectra) {
  // A new rowid is one above the largest unless that is the largest there can be; then it may fall
  // anywhere.
  bool lastRow = false;
  if (spectra && change.kind == OwnChange::kInsert && !byType.empty())
    lastRow = db.execScalar64(u"SELECT max(rowid) FROM MSMSSP") == change.rowid;
  for (auto it = byType.begin(); it != byType.end();) {
    KeptColumn& c = it->second;
    if (c.stamp == change.before && (!spectra || FollowColumn(db, it->first, c, change, lastRow))) {
      c.stamp = change.after;
      ++it;
    } else {
      it = byType.erase(it);
    }
  }
  for (auto& run : restrictedRuns)
    if (run.second == change.before) run.second = change.after;
}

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

  std::string pattern;
  if (form == KeptForm::kText && !TextPattern(db, cond, &pattern)) return false;

  KeptFile& kept = KeptFileOf(db);
  const FileStamp now = db.stamp();
  KeptColumn* column = kept.columns.Find(cond.nType, now);
  if (!column) {
    KeptColumn fresh;
    auto seen = kept.columns.restrictedRuns.find(cond.nType);
    const bool again = seen != kept.columns.restrictedRuns.end() && seen->second == now;
    // Keeping every row's text costs a first run more than the statement's own match: texts are kept the
    // second time their type runs on the unchanged file, as values for a caller's keys are.
    if (unrestricted && (form != KeptForm::kText || again)) {
      const Passing text(fresh, cond, low, high, pattern);
      if (Keep(db, cond, now, fresh, &found, cancel, &text)) {
        kept.columns.byType[cond.nType] = std::move(fresh);
        kept.columns.restrictedRuns.erase(cond.nType);
      }
      return true;
    }
    if (!again) {
      kept.columns.restrictedRuns[cond.nType] = now;
      return false;
    }
    // The flag cut the scan short: the run ends with nothing gathered, as one stopped before its first key.
    if (!Keep(db, cond, now, fresh, nullptr, cancel, nullptr)) return true;
    kept.columns.restrictedRuns.erase(cond.nType);
    column = &(kept.columns.byType[cond.nType] = std::move(fresh));
  }

  const Passing passing(*column, cond, low, high, pattern);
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
