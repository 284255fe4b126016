// A chain of three conditions (a compound-name text match, a TheoryMW range, an MS stage range) through
// IndexSearch_Ind, against the same selection as one plain SQL statement with the three predicates, on the same
// connection and library file.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "library_store/cquorlix.h"

namespace {

using qxbench::CacheDir;
using qxbench::LibPtr;

std::vector<unsigned char> Doubles(const std::vector<double>& values) {
  std::vector<unsigned char> out;
  out.reserve(values.size() * 8);
  for (double d : values) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<unsigned char>(bits >> (8 * b)));
  }
  return out;
}

// Rows in the stored forms of the store, with a peak list of realistic size so that a table scan reads as much as
// it would in a real library.
void Generate(CQuorlix& q, int32_t spectra) {
  static const char* const kSuffixes[] = {"ine", "ol", "ate", "ide", "one", "ane", "ene", "yl", "ic acid", "ose"};
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> mw(50.0, 1000.0);
  std::uniform_int_distribution<int> stage(1, 3), peaks(10, 60), suffix(0, 9);
  q.m_db->begin();
  for (int32_t id = 1; id <= spectra; ++id) {
    auto st = q.m_db->prepare(
        u"INSERT INTO MSMSSP (SP_ID, CompName, Synonym, CompForm, TheoryMW, CASNo, CompClass, RT, PrecursorInfo, "
        u"ColEnergy, Polarity, MSStage, ChargeState, DataFilePath, AcqDateTime, SpecPeak) "
        u"VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    const double mass = mw(rng);
    std::string name = "Compound " + std::to_string(id) + kSuffixes[suffix(rng)];
    std::vector<double> precursor{32.0, mass + 1.007276, 0.0};
    precursor.resize(33, 0.0);
    const int p = peaks(rng);
    std::vector<double> peakList{4.0 * p};
    for (int k = 0; k < p; ++k) {
      peakList.push_back(50.0 + k * 7.5);
      peakList.push_back(1000.0 + k);
      peakList.push_back(100.0 * k / p);
      peakList.push_back(0.0);
    }
    std::vector<unsigned char> precursorBlob = Doubles(precursor), peakBlob = Doubles(peakList);
    st->bindInt(1, id);
    st->bindText(2, CQuorlix::AnsiToWide(name.c_str()));
    st->bindText(3, u"");
    st->bindText(4, u"C10H12N2O");
    st->bindDouble(5, mass);
    st->bindText(6, u"50-00-0");
    st->bindText(7, u"1a");
    st->bindInt(8, 60000 + id % 600000);
    st->bindBlob(9, precursorBlob.data(), static_cast<int32_t>(precursorBlob.size()));
    st->bindText(10, u"35.0");
    st->bindText(11, u"POSITIVE");
    st->bindInt(12, stage(rng));
    st->bindInt(13, 1);
    st->bindText(14, u"/data/run.raw");
    st->bindText(15, u"2015.06.03 14:05:09");
    st->bindBlob(16, peakBlob.data(), static_cast<int32_t>(peakBlob.size()));
    st->step();
  }
  q.m_db->commit();
}

// Made once per size; later runs reuse the file.
CQuorlix& Library(int32_t spectra) {
  static std::map<int32_t, LibPtr> libs;
  LibPtr& q = libs[spectra];
  if (!q) {
    std::string path = CacheDir() + "/index_search_" + std::to_string(spectra) + ".vtl";
    q.reset(new CQuorlix());
    if (q->OpenDB(path.c_str(), "") != 0) {
      std::fprintf(stderr, "cannot open %s\n", path.c_str());
      std::exit(1);
    }
    if (q->GetMaxSP_ID() != spectra) {
      q->m_db->exec("DELETE FROM MSMSSP;");
      Generate(*q, spectra);
    }
  }
  return *q;
}

S_SEARCH_COND Cond(int16_t type) {
  S_SEARCH_COND c;
  std::memset(&c, 0, sizeof c);
  c.nType = type;
  return c;
}

std::vector<S_SEARCH_COND> Chain() {
  std::vector<S_SEARCH_COND> conds{Cond(3), Cond(5), Cond(15)};
  std::strcpy(conds[0].szText, "ine");  // LIKE
  conds[1].dValue1 = 200.0;
  conds[1].dValue2 = 400.0;
  conds[2].nValue1 = 2;
  conds[2].nValue2 = 2;
  return conds;
}

void BM_ConditionChain(benchmark::State& state) {
  CQuorlix& q = Library(static_cast<int32_t>(state.range(0)));
  const std::vector<S_SEARCH_COND> conds = Chain();
  int32_t cancel = 0;
  size_t hits = 0;
  for (auto _ : state) {
    CArray<uint32_t, uint32_t> ids;
    for (int32_t k = 1; k <= 3; ++k)
      if (q.IndexSearch_Ind(conds.data(), k, &ids, &cancel) != 0) state.SkipWithError("IndexSearch_Ind failed");
    hits = static_cast<size_t>(ids.GetSize());
    benchmark::DoNotOptimize(ids.GetData());
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_PlainStatement(benchmark::State& state) {
  CQuorlix& q = Library(static_cast<int32_t>(state.range(0)));
  size_t hits = 0;
  for (auto _ : state) {
    std::vector<uint32_t> ids;
    q.m_db->begin();
    auto st = q.m_db->prepare(
        u"SELECT SP_ID from MSMSSP WHERE CompName LIKE ? AND TheoryMW BETWEEN 200.000000 AND 400.000000 "
        u"AND MSStage BETWEEN 2 AND 2");
    st->bindText(1, u"%ine%");
    while (st->step()) ids.push_back(static_cast<uint32_t>(st->columnInt(0)));
    st.reset();
    q.m_db->commit();
    hits = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["hits"] = static_cast<double>(hits);
}

BENCHMARK(BM_ConditionChain)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainStatement)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Prints the usual table, then the ratio of the chain to the plain statement for each size.
// With repetitions the mean counts.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "mean")
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* size : {"10000", "100000"}) {
      auto chain = times_.find(std::string("BM_ConditionChain/") + size);
      auto plain = times_.find(std::string("BM_PlainStatement/") + size);
      if (chain != times_.end() && plain != times_.end() && plain->second > 0)
        std::printf("ratio chain / plain statement, %s spectra: %.2f\n", size, chain->second / plain->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
