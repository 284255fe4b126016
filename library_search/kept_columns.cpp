#include "library_search/kept_columns.h"

#include <algorithm>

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
    std::stable_sort(byKey.begin(), byKey.end(), [this](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  }
  const auto first = std::lower_bound(byKey.begin(), byKey.end(), key,
                                      [this](uint32_t row, int32_t k) { return keys[row] < k; });
  const auto last = std::upper_bound(first, byKey.end(), key,
                                     [this](int32_t k, uint32_t row) { return k < keys[row]; });
  return {byKey.data() + (first - byKey.begin()), byKey.data() + (last - byKey.begin())};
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

}  // namespace quorlix::search
