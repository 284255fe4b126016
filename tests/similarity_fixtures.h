#ifndef QUORLIX_SIMILARITY_FIXTURES_H
#define QUORLIX_SIMILARITY_FIXTURES_H

// Library files and query records for the tests of the two similarity searches and the multi-stage score.
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace qxsim {

struct Peak {
  double mz;
  int32_t intensity;
};

// n peaks from `first`, `step` apart, all of one intensity.
inline std::vector<Peak> Ladder(double first, double step, int n, int32_t intensity = 1000) {
  std::vector<Peak> peaks;
  for (int i = 0; i < n; ++i) peaks.push_back({first + i * step, intensity});
  return peaks;
}

struct SpectrumDef {
  std::vector<Peak> peaks;
  uint16_t stage = 2;
  std::vector<std::pair<double, uint32_t>> precursors;  // (m/z, key) pairs in stored order
  std::string cas;
  std::string colEnergy;
  std::string inchi;
};

// Adds the spectrum with addDataSP and returns its key.
inline int32_t AddSpectrum(CQuorlix& q, const SpectrumDef& d) {
  S_DATA_SP rec;
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  std::snprintf(rec.CASNo, sizeof rec.CASNo, "%s", d.cas.c_str());
  std::snprintf(rec.ColEnergy, sizeof rec.ColEnergy, "%s", d.colEnergy.c_str());
  std::snprintf(rec.CompName, sizeof rec.CompName, "compound");
  std::string inchi = d.inchi;
  rec.StructInChi = inchi.data();
  rec.MSStage = d.stage;
  for (size_t i = 0; i < d.precursors.size() && i < 16; ++i) {
    rec.PrecursorMZList[i] = d.precursors[i].first;
    rec.PrecursorSP_IDList[i] = d.precursors[i].second;
  }
  std::vector<S_SP_PEAK> peaks;
  int32_t largest = 1;
  for (const Peak& p : d.peaks) largest = std::max(largest, p.intensity);
  for (const Peak& p : d.peaks) {
    S_SP_PEAK sp{};
    sp.Mz = p.mz;
    sp.Intensity = p.intensity;
    sp.RelIntensity = static_cast<double>(p.intensity) / largest;
    peaks.push_back(sp);
  }
  rec.SpecPeakCount = static_cast<int32_t>(peaks.size());
  rec.SpecPeakList = peaks.data();
  const int32_t key = q.addDataSP(&rec);
  EXPECT_GT(key, 0) << "addDataSP";
  return key;
}

// Doubles the spectra of the open file `times` times with one statement each (new keys above the largest),
// for files too large to fill one addDataSP at a time.
inline void DuplicateSpectra(CQuorlix& q, int times) {
  std::string columns;
  for (size_t i = 1; i < q.m_spColNames.size(); ++i) {
    columns += ",";
    for (char16_t c : q.m_spColNames[i]) columns.push_back(static_cast<char>(c));
  }
  for (int i = 0; i < times; ++i) {
    qxtest::ExecSql(q, "INSERT INTO MSMSSP SELECT SP_ID + (SELECT max(SP_ID) FROM MSMSSP)" + columns +
                           " FROM MSMSSP ORDER BY SP_ID");
  }
}

// Query records as a host builds them, with their peak arrays kept alive beside them.
class QuerySet {
 public:
  // precursors: m/z of MS stages 1, 2, ... (0 for none).
  S_MASS_QUERYREC& Add(uint16_t stage, std::vector<double> precursors, const std::vector<Peak>& peaks,
                       double colEnergy = 0.0) {
    S_MASS_QUERYREC rec;
    std::memset(static_cast<void*>(&rec), 0, sizeof rec);
    rec.msStage = stage;
    for (size_t i = 0; i < precursors.size() && i < 9; ++i)
      rec.precursorMz[i] = static_cast<int32_t>(precursors[i] * 10000.0 + 0.5);
    rec.colEnergy = colEnergy;
    std::vector<S_MASS_QUERYPEAK>& stored = peaks_.emplace_back();
    for (const Peak& p : peaks)
      stored.push_back({static_cast<int32_t>(p.mz * 10000.0 + 0.5), p.intensity, 0});
    rec.peakCount = static_cast<uint32_t>(stored.size());
    recs_.push_back(rec);
    for (size_t i = 0; i < recs_.size(); ++i) recs_[i].peaks = peaks_[i].empty() ? nullptr : peaks_[i].data();
    return recs_.back();
  }
  S_MASS_QUERYREC* data() { return recs_.data(); }
  int32_t count() const { return static_cast<int32_t>(recs_.size()); }

 private:
  std::vector<S_MASS_QUERYREC> recs_;
  std::deque<std::vector<S_MASS_QUERYPEAK>> peaks_;
};

struct FileList {
  CArray<S_MASS_VTLFILE, S_MASS_VTLFILE&> files;
  void Add(const std::string& path, int32_t minScore = 0, float tolerance = 0.01f) {
    S_MASS_VTLFILE f;
    std::memset(static_cast<void*>(&f), 0, sizeof f);
    std::snprintf(f.path, sizeof f.path, "%s", path.c_str());
    f.minScore = minScore;
    f.tolerance = tolerance;
    files.Add(f);
  }
};

// Presence of peaks: a hit's score is the share of reference peaks that found a partner.
inline S_SIMSEARCH_PARAM PresenceParam(uint16_t maxHits = 50) {
  S_SIMSEARCH_PARAM p;
  std::memset(static_cast<void*>(&p), 0, sizeof p);
  p.maxHits = maxHits;
  p.intensityMode = 1;
  return p;
}

struct Hit {
  int32_t score;
  uint32_t spId;
  bool operator==(const Hit& o) const { return score == o.score && spId == o.spId; }
};
inline std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << "{" << h.score << ", " << h.spId << "}";
}

struct SearchRun {
  int32_t status = 0;
  S_SIMSEARCH_RESULT result{};
  std::vector<Hit> hits;
  std::vector<std::string> paths;
};

// The header's fields before a run, so that a run that must not write it can be told apart.
inline S_SIMSEARCH_RESULT UntouchedHeader() {
  S_SIMSEARCH_RESULT r{};
  r.hitCount = 777;
  r.hits = reinterpret_cast<S_SIMSEARCH_HIT*>(0x1234);
  return r;
}

// Collects the hits of a finished run. Every block the run used besides the hit buffer must have gone back.
inline void CollectHits(CQuorlix& q, size_t buffersBefore, SearchRun& run) {
  const bool written = run.result.hits != UntouchedHeader().hits;
  EXPECT_EQ(q.BufferCount(), buffersBefore + (written ? 1 : 0)) << "blocks left behind";
  if (!written) return;
  for (int i = 0; i < run.result.hitCount; ++i) {
    run.hits.push_back({run.result.hits[i].score, run.result.hits[i].SP_ID});
    run.paths.emplace_back(run.result.hits[i].path, strnlen(run.result.hits[i].path, 260));
  }
}

inline SearchRun RunSearch(CQuorlix& q, S_SIMSEARCH_PARAM& param, FileList& files, QuerySet& queries,
                           S_SEARCH_CONDLIST* conds = nullptr, int32_t cancel = 0,
                           uint16_t offsetSelector = 0) {
  S_SEARCH_CONDLIST none{};
  SearchRun run;
  run.result = UntouchedHeader();
  const size_t before = q.BufferCount();
  run.status = q.SimilaritySearch(&param, &files.files, conds ? conds : &none, queries.data(),
                                  queries.count(), offsetSelector, &run.result, &cancel);
  CollectHits(q, before, run);
  return run;
}

}  // namespace qxsim

#endif
