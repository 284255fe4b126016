#ifndef QUORLIX_TEST_RELIABILITY_SUPPORT_H
#define QUORLIX_TEST_RELIABILITY_SUPPORT_H

// Shared by the fault, crash and damaged-file suites: spectra whose every value follows from one number, so
// that a row read back can be checked for being whole, and file-level checks on a raw connection.

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quorlix/quorlix.h"

namespace qxrel {

// 2015-06-30 14:05:09 UTC; round-trips exactly when the time zone is UTC.
constexpr uint64_t kSampleTime = (1435673109ULL + 11644473600ULL) * 10000000ULL;

// A spectrum made from the number n, with pointers into its own storage (so it is neither copied nor moved).
// The peak list spans several database pages, so that writing it takes many file operations.
class SampleSpectrum {
 public:
  explicit SampleSpectrum(int n, int peakCount = -1) {
    rec = S_DATA_SP{};
    std::snprintf(rec.CompName, sizeof rec.CompName, "spectrum %d", n);
    std::snprintf(rec.CompForm, sizeof rec.CompForm, "C%dH%dO6", 6 + n % 5, 12 + n % 7);
    std::snprintf(rec.CASNo, sizeof rec.CASNo, "%d-%02d-%d", 50 + n % 10000, n % 100, n % 10);
    rec.TheoryMW = 180.0 + n * 0.5;
    rec.CompClass = 0x100u + static_cast<uint32_t>(n);
    rec.Polarity = static_cast<int16_t>(n % 2);
    rec.MSStage = static_cast<uint16_t>(1 + n % 3);
    rec.RT = 1000 * n;
    rec.PrecursorMZList[0] = 181.0 + n;
    rec.PrecursorSP_IDList[0] = static_cast<uint32_t>(n);
    rec.AcqDateTime = FILETIME{static_cast<uint32_t>(kSampleTime), static_cast<uint32_t>(kSampleTime >> 32)};
    const int count = peakCount >= 0 ? peakCount : 150 + (n * 37) % 200;
    peaks.resize(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) peaks[static_cast<size_t>(k)] = Peak(n, k);
    rec.SpecPeakCount = count;
    rec.SpecPeakList = peaks.data();
    comment = "comment " + std::to_string(n) + std::string(static_cast<size_t>(100 + n % 50), 'c');
    smiles = "OC[C@H]1OC(O)[C@H](O)" + std::to_string(n);
    rec.SpecComment = const_cast<char*>(comment.c_str());
    rec.StructSMILES = const_cast<char*>(smiles.c_str());
    for (int i = 0; i < 3; ++i) keys[i] = n + i;
    rec.IdentPK_IDCount = 3;
    rec.IdentPK_IDList = keys;
    for (size_t i = 0; i < sizeof image; ++i) image[i] = static_cast<uint8_t>(n * 7 + i);
    rec.ImageSize = sizeof image;
    rec.ImageData = image;
  }
  SampleSpectrum(const SampleSpectrum&) = delete;
  SampleSpectrum& operator=(const SampleSpectrum&) = delete;

  static S_SP_PEAK Peak(int n, int k) {
    S_SP_PEAK p{};
    p.Mz = 50.0 + k * 1.25 + n * 0.001;
    p.Intensity = (k * 131 + n) % 10000;
    p.RelIntensity = p.Intensity / 100.0;
    p.Value4 = static_cast<uint32_t>(k ^ n);
    return p;
  }

  S_DATA_SP rec;
  std::vector<S_SP_PEAK> peaks;
  std::string comment, smiles;
  int32_t keys[3];
  uint8_t image[24];
};

// A sample's peaks as the query of a similarity search (m/z times 10000, rounded), with the sample's stage.
struct SampleQuery {
  explicit SampleQuery(const SampleSpectrum& s) {
    for (const S_SP_PEAK& p : s.peaks)
      peaks.push_back({static_cast<int32_t>(p.Mz * 10000.0 + 0.5), p.Intensity, 0});
    rec = S_MASS_QUERYREC{};
    rec.msStage = s.rec.MSStage;
    rec.peakCount = static_cast<uint32_t>(peaks.size());
    rec.peaks = peaks.data();
  }
  SampleQuery(const SampleQuery&) = delete;
  SampleQuery& operator=(const SampleQuery&) = delete;
  std::vector<S_MASS_QUERYPEAK> peaks;
  S_MASS_QUERYREC rec;
};

// Adds one library file to the file list of a similarity search.
inline void AddLibraryFile(CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&>& files, const std::string& path,
                           float tolerance) {
  S_MASS_VTLFILE file{};
  std::snprintf(file.path, sizeof file.path, "%s", path.c_str());
  file.tolerance = tolerance;
  files.Add(file);
}

// SimilaritySearch of one query over the one library file `path`: presence scoring (intensity mode 1), 10
// hits, 0.01 Da.
inline int32_t SearchOneFile(CExportQuorlix& q, const std::string& path, S_SEARCH_CONDLIST& conds,
                             S_MASS_QUERYREC& query, S_SIMSEARCH_RESULT& result) {
  S_SIMSEARCH_PARAM param{};
  param.maxHits = 10;
  param.intensityMode = 1;
  CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> files;
  AddLibraryFile(files, path, 0.01f);
  int32_t cancel = 0;
  return q.SimilaritySearch(&param, &files, &conds, &query, 1, 0, &result, &cancel);
}

// searchSP's parameter block for the one library file `path`: presence scoring (intensity mode 1), 0.01 Da.
inline S_SEARCHSP_PARAM OneFileSpParam(const std::string& path, uint16_t maxHits) {
  S_SEARCHSP_PARAM param{};
  param.maxHits = maxHits;
  std::snprintf(param.entries[0].path, sizeof param.entries[0].path, "%s", path.c_str());
  param.entries[0].tolerance = 0.01;
  param.entries[0].intensityMode = 1;
  return param;
}

// Writes all n bytes to a pipe or file; false when it fails.
inline bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Everything that can still be read from a pipe, which is then closed.
inline std::vector<char> ReadAll(int fd) {
  std::vector<char> bytes;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  close(fd);
  return bytes;
}

// The number a record read back was made from; -1 when its name is not a sample's.
inline int SampleNumber(const S_DATA_SP& got) {
  int n = -1;
  char tail = 0;
  if (std::sscanf(got.CompName, "spectrum %d%c", &n, &tail) != 1) return -1;
  return n;
}

// Empty when the record read back holds every value of the sample it names; otherwise what differs.
inline std::string SampleMismatch(const S_DATA_SP& got) {
  const int n = SampleNumber(got);
  if (n < 0)
    return std::string("not a sample: '") + std::string(got.CompName, strnlen(got.CompName, 256)) + "'";
  SampleSpectrum want(n);
  const S_DATA_SP& w = want.rec;
  auto text = [](const char* p) { return std::string(p ? p : "<null>"); };
  if (std::strcmp(got.CompForm, w.CompForm) != 0) return "CompForm";
  if (std::strcmp(got.CASNo, w.CASNo) != 0) return "CASNo";
  if (got.TheoryMW != w.TheoryMW || got.CompClass != w.CompClass || got.Polarity != w.Polarity ||
      got.MSStage != w.MSStage || got.RT != w.RT)
    return "numbers";
  if (got.PrecursorMZList[0] != w.PrecursorMZList[0] || got.PrecursorSP_IDList[0] != w.PrecursorSP_IDList[0])
    return "precursor";
  if (got.AcqDateTime.dwLowDateTime != w.AcqDateTime.dwLowDateTime ||
      got.AcqDateTime.dwHighDateTime != w.AcqDateTime.dwHighDateTime)
    return "date";
  if (got.SpecPeakCount != w.SpecPeakCount) return "peak count " + std::to_string(got.SpecPeakCount);
  for (int k = 0; k < w.SpecPeakCount; ++k) {
    S_SP_PEAK p;
    std::memcpy(&p, reinterpret_cast<const unsigned char*>(got.SpecPeakList) + 32 * static_cast<size_t>(k),
                32);
    const S_SP_PEAK e = want.peaks[static_cast<size_t>(k)];
    if (p.Mz != e.Mz || p.Intensity != e.Intensity || p.RelIntensity != e.RelIntensity ||
        p.Value4 != e.Value4)
      return "peak " + std::to_string(k);
  }
  if (text(got.SpecComment) != want.comment) return "SpecComment";
  if (text(got.StructSMILES) != want.smiles) return "StructSMILES";
  if (got.IdentPK_IDCount != 3) return "key count";
  for (int i = 0; i < 3; ++i) {
    int32_t k;
    std::memcpy(&k, reinterpret_cast<const unsigned char*>(got.IdentPK_IDList) + 4 * i, 4);
    if (k != want.keys[i]) return "key " + std::to_string(i);
  }
  if (got.ImageSize != sizeof want.image || !got.ImageData ||
      std::memcmp(got.ImageData, want.image, sizeof want.image) != 0)
    return "image";
  return "";
}

// "ok", or what the integrity check (or the attempt to run it) reported.
inline std::string IntegrityCheck(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK)
    return std::string("prepare: ") + sqlite3_errmsg(db);
  std::string out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!out.empty()) out += "; ";
    const unsigned char* t = sqlite3_column_text(st, 0);
    out += t ? reinterpret_cast<const char*>(t) : "NULL";
  }
  if (rc != SQLITE_DONE) out += std::string(" step: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return out;
}

// A raw connection to a file, closed at the end of the scope; an empty key opens it plain.
class RawDb {
 public:
  explicit RawDb(const std::string& path, const std::string& key = "") {
    rc_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc_ == SQLITE_OK && !key.empty()) rc_ = sqlite3_key(db_, key.data(), static_cast<int>(key.size()));
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

}  // namespace qxrel

#endif
