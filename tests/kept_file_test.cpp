#include "library_search/kept_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "library_store/cquorlix.h"
#include "library_store/schema.h"
#include "reliability_support.h"
#include "test_support.h"

// What a connection keeps about its file follows the object's own adds, replacements and deletes: after any
// run of them it holds exactly what an object opened afresh makes with its scans, and it is still in use
// rather than made again.

namespace {

using namespace quorlix::search;
using qxrel::SampleSpectrum;

S_SEARCH_COND Cond(int16_t type, int32_t v1 = 0, int32_t v2 = 0, double d1 = 0, double d2 = 0,
                   const char* text = "") {
  S_SEARCH_COND c{};
  c.nType = type;
  c.nValue1 = v1;
  c.nValue2 = v2;
  c.dValue1 = d1;
  c.dValue2 = d2;
  std::snprintf(c.szText, sizeof c.szText, "%s", text);
  return c;
}

// A condition of every type whose values are kept.
const std::vector<S_SEARCH_COND>& KeptConditions() {
  static const std::vector<S_SEARCH_COND> conds = {
      Cond(2, 0, 53031),
      Cond(10, 0, 100000),
      Cond(13, 0, 0, 180, 200),
      Cond(14, 1, 50),
      Cond(25, 0, 99999999),
      Cond(1, 1, 1000),
      Cond(5, 0, 0, 100, 400),
      Cond(15, 1, 2),
      Cond(16, -5, 5),
      Cond(3, 0, 0, 0, 0, "trum 1"),
      Cond(6, 1, 0, 0, 0, "C[6-8]H1?O"),
  };
  return conds;
}

// Runs every kept condition the way that makes it kept (twice for the numeric ones, restricted, and the text
// matches), and a search that makes the directory; returns the keys each condition found, as text.
std::string RunKeptConditions(CQuorlix& q, const std::string& path) {
  std::string out;
  int32_t cancel = 0;
  for (const S_SEARCH_COND& c : KeptConditions()) {
    const bool numeric = KeptFormOf(c.nType) == KeptForm::kNumeric;
    const bool twice = numeric || KeptFormOf(c.nType) == KeptForm::kText;
    for (int run = 0; run < (twice ? 2 : 1); ++run) {
      CArray<uint32_t, uint32_t> ids;
      if (numeric)
        for (uint32_t k = 1; k <= 60; ++k) ids.Add(k);
      EXPECT_EQ(q.IndexSearch_Ind(&c, 1, &ids, &cancel), 0);
      if (run > 0 || !twice) {
        out += std::to_string(c.nType) + ":";
        for (intptr_t i = 0; i < ids.GetSize(); ++i) out += " " + std::to_string(ids[i]);
        out += "\n";
      }
    }
  }
  S_SEARCHSP_PARAM param = qxrel::OneFileSpParam(path, 3);
  SampleSpectrum query(3);
  S_SIMSEARCH_RESULT result{};
  EXPECT_EQ(q.searchSP(&query.rec, &param, &result), 0);
  for (int i = 0; i < result.hitCount; ++i) out += " " + std::to_string(result.hits[i].SP_ID);
  q.Release(result.hits);
  return out;
}

// Everything the connection keeps, as text, with whether each part is current under the file's stamp.
std::string Kept(CQuorlix& q) {
  KeptFile& f = KeptFileOf(*q.m_db);
  q.m_db->begin();
  const FileStamp now = q.m_db->stamp();
  q.m_db->commit();
  std::string out = "facts " + std::string(f.factsStamp == now ? "current " : "stale ") +
                    std::to_string(f.table) + " " + std::to_string(f.largest) + "\n";
  out +=
      "directory " + std::string(f.directory.stamp == now && f.directory.usable ? "current" : "absent") + ":";
  for (size_t i = 0; i < f.directory.dir.keys.size(); ++i)
    out += " " + std::to_string(f.directory.dir.keys[i]) + "@" + std::to_string(f.directory.dir.rowids[i]);
  out += "\n";
  for (const S_SEARCH_COND& c : KeptConditions()) {
    auto it = f.columns.byType.find(c.nType);
    out += "type " + std::to_string(c.nType) + " ";
    if (it == f.columns.byType.end()) {
      out += "absent\n";
      continue;
    }
    const KeptColumn& k = it->second;
    out += std::string(k.stamp == now ? "current" : "stale") + " exact " + std::to_string(k.exactKeys) +
           " followable " + std::to_string(k.followable) + " keys";
    for (int32_t key : k.keys) out += " " + std::to_string(key);
    out += " sorted";
    for (const auto& v : k.sorted) out += " " + std::to_string(v.first) + "/" + std::to_string(v.second);
    out += " halves";
    for (int32_t h : k.halves) out += " " + std::to_string(h);
    out += " numbers";
    for (size_t i = 0; i < k.payloads.size(); ++i)
      out += " " + std::to_string(k.kinds[i]) + ":" + std::to_string(k.payloads[i]);
    out += " texts";
    for (uint32_t row = 0; row < k.textEnds.size(); ++row)
      out += std::string(" '") + (k.TextAt(row) ? k.TextAt(row) : "NULL") + "'";
    out += "\n";
  }
  return out;
}

// The spectra the connection keeps for scoring, row for row with the directory, as text.
std::string KeptSpectraText(CQuorlix& q) {
  KeptFile& f = KeptFileOf(*q.m_db);
  q.m_db->begin();
  const FileStamp now = q.m_db->stamp();
  q.m_db->commit();
  const RowDirectory* dir = f.directory.Current(now);
  if (!dir || !(f.spectra.stamp() == now)) return "no kept spectra";
  std::string out;
  std::vector<S_SP_PEAK> peaks;
  for (size_t row = 0; row < dir->keys.size(); ++row) {
    out += std::to_string(dir->keys[row]) + ":";
    if (!f.spectra.Has(row)) {
      out += " -\n";
      continue;
    }
    S_DATA_SP rec{};
    f.spectra.Read(row, rec, peaks);
    out += " " + std::string(rec.CASNo) + " '" + rec.ColEnergy + "' stage " + std::to_string(rec.MSStage) +
           " adduct " + std::to_string(rec.SpAdductMass) + " precursors";
    for (int i = 0; i < 16; ++i)
      out += " " + std::to_string(rec.PrecursorMZList[i]) + "/" + std::to_string(rec.PrecursorSP_IDList[i]);
    out += " peaks";
    for (const S_SP_PEAK& p : peaks)
      out += " " + std::to_string(p.Mz) + "/" + std::to_string(p.Intensity) + "/" +
             std::to_string(p.RelIntensity);
    out += "\n";
  }
  return out;
}

// A sample whose kept values vary with `n` (precursors, retention time, CAS number, stage, charge).
struct Sample {
  explicit Sample(int n) : s(n, 10) {
    s.rec.PrecursorMZList[1] = 170.0 + n % 40;
    s.rec.PrecursorSP_IDList[1] = static_cast<uint32_t>(n % 50);
    s.rec.ChargeState = static_cast<int16_t>(n % 7 - 3);
  }
  SampleSpectrum s;
};

// Samples 1 .. count, under keys 1 .. count.
void AddSamples(CQuorlix& q, int count) {
  for (int n = 1; n <= count; ++n) {
    Sample sample(n);
    ASSERT_EQ(q.addDataSP(&sample.s.rec), n);
  }
}

TEST(KeptFile, FollowsTheObjectsOwnWritesExactly) {
  qxtest::ScopedTZ tz("UTC");
  for (const char* key : {"", "kept file key"}) {
    SCOPED_TRACE(*key ? "keyed file" : "plain file");
    qxtest::TempDir dir;
    const std::string path = dir.file("kept.vtl");
    qxtest::LibPtr q = qxtest::OpenLib(path, key);
    AddSamples(*q, 40);
    RunKeptConditions(*q, path);

    std::mt19937 rng(2026);
    int next = 100;
    for (int step = 0; step < 150; ++step) {
      const uint32_t largest = static_cast<uint32_t>(q->GetMaxSP_ID());
      const uint32_t some = 1 + rng() % largest;
      Sample sample(next++);
      switch (rng() % 5) {
        case 0:
        case 1:
          EXPECT_GT(q->addDataSP(&sample.s.rec), 0);
          break;
        case 2:
          EXPECT_EQ(q->repDataSP(some, &sample.s.rec), 0);
          break;
        case 3:
          EXPECT_EQ(q->delDataSP(some), 0);
          break;
        default: {
          // Peaks are another table: they change nothing that is kept about the spectra.
          S_DATA_PK peak{};
          EXPECT_GT(q->addDataPK(&peak), 0);
          break;
        }
      }
    }
    const std::string followed = Kept(*q);
    EXPECT_EQ(followed.find("stale"), std::string::npos) << followed;
    EXPECT_EQ(followed.find("absent"), std::string::npos) << followed;
    const std::string answers = RunKeptConditions(*q, path);
    // The rows the writes emptied or added are read again by the search above; those they left are followed.
    const std::string spectra = KeptSpectraText(*q);
    EXPECT_EQ(spectra.find(" -\n"), std::string::npos) << spectra;

    qxtest::LibPtr fresh = qxtest::OpenLib(path, key);
    EXPECT_EQ(RunKeptConditions(*fresh, path), answers);
    EXPECT_EQ(Kept(*fresh), followed);
    EXPECT_EQ(KeptSpectraText(*fresh), spectra);
  }
}

// A change that the object cannot follow exactly, a trigger's, drops what is kept: the answers are a fresh
// object's.
TEST(KeptFile, ATriggersChangesAreNotFollowed) {
  qxtest::TempDir dir;
  const std::string path = dir.file("trigger.vtl");
  qxtest::LibPtr q = qxtest::OpenLib(path);
  AddSamples(*q, 20);
  {
    qxrel::RawDb other(path);
    ASSERT_EQ(sqlite3_exec(other.get(),
                           "CREATE TRIGGER t AFTER INSERT ON MSMSPK BEGIN "
                           "UPDATE MSMSSP SET PrecursorInfo = NULL, CASNo = '', RT = 0, MSStage = 9 "
                           "WHERE SP_ID = 5; DELETE FROM MSMSSP WHERE SP_ID = 6; END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  RunKeptConditions(*q, path);
  S_DATA_PK peak{};
  ASSERT_EQ(q->addDataPK(&peak), 1);
  Sample sample(77);
  ASSERT_EQ(q->addDataSP(&sample.s.rec), 21);
  qxtest::LibPtr fresh = qxtest::OpenLib(path);
  EXPECT_EQ(RunKeptConditions(*q, path), RunKeptConditions(*fresh, path));
}

// Peaks that another program changes are read again: the kept ones are of the file as it was.
TEST(KeptFile, PeaksChangedByAnotherProgramAreReadAgain) {
  qxtest::TempDir dir;
  const std::string path = dir.file("peaks.vtl");
  qxtest::LibPtr q = qxtest::OpenLib(path);
  AddSamples(*q, 12);
  auto hits = [&path](CQuorlix& lib) {
    S_SEARCHSP_PARAM param = qxrel::OneFileSpParam(path, 12);
    param.entries[0].intensityMode = 4;
    SampleSpectrum query(3, 10);
    S_SIMSEARCH_RESULT result{};
    EXPECT_EQ(lib.searchSP(&query.rec, &param, &result), 0);
    std::string out;
    for (int i = 0; i < result.hitCount; ++i)
      out += " " + std::to_string(result.hits[i].SP_ID) + "/" + std::to_string(result.hits[i].score);
    lib.Release(result.hits);
    return out;
  };
  const std::string before = hits(*q);
  {
    qxrel::RawDb other(path);
    ASSERT_EQ(sqlite3_exec(other.get(), "UPDATE MSMSSP SET SpecPeak = NULL WHERE SP_ID = 9", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  const std::string warm = hits(*q);
  qxtest::LibPtr fresh = qxtest::OpenLib(path);
  EXPECT_EQ(warm, hits(*fresh));
  EXPECT_NE(warm, before);
}

// MSMSSP made again by another program, its rows in rowid order: `key` declares SP_ID, `constraint` ends the
// column list, `tail` follows it.
std::string RebuiltTable(const std::string& key, const std::string& constraint, const std::string& tail) {
  std::string columns;
  for (const quorlix::schema::Column& c : quorlix::schema::kSpColumns) {
    std::string name, type;
    for (const char16_t* p = c.name; *p; ++p) name.push_back(static_cast<char>(*p));
    for (const char16_t* p = quorlix::schema::DeclaredType(c.type); *p; ++p)
      type.push_back(static_cast<char>(*p));
    columns += (columns.empty() ? "" : ", ") + ("\"" + name + "\" ") + (name == "SP_ID" ? key : type);
  }
  return "CREATE TABLE R (" + columns + constraint + ")" + tail +
         "; INSERT INTO R SELECT * FROM MSMSSP ORDER BY rowid; DROP TABLE MSMSSP; ALTER TABLE R RENAME TO "
         "MSMSSP;";
}

// Everything kept, and a search narrowed by TheoryMW whose hits tie (every spectrum has the same peaks), so
// that the order of its candidates decides which ten come out.
std::string Answers(CQuorlix& q, const std::string& path) {
  std::string out = RunKeptConditions(q, path) + "\nTheoryMW:";
  SampleSpectrum peaks(3);
  qxrel::SampleQuery query(peaks);
  S_SEARCH_CONDLIST conds{};
  conds.nCount = 1;
  conds.Conds[0] = Cond(5, 0, 0, 0, 1000);
  S_SIMSEARCH_RESULT result{};
  const int32_t status = qxrel::SearchOneFile(q, path, conds, query.rec, result);
  out += " status " + std::to_string(status);
  for (int i = 0; status == 0 && i < result.hitCount; ++i) out += " " + std::to_string(result.hits[i].SP_ID);
  if (status == 0) q.Release(result.hits);
  return out;
}

// Another program changes the file so that the object's own writes change other rows than they say, or none,
// or so that what was decided under the old schema no longer holds: an object that kept values before
// answers, after its own writes, as an object opened afresh.
TEST(KeptFile, OwnWritesAfterAnotherProgramsChangeAnswerAsAFreshObject) {
  qxtest::ScopedTZ tz("UTC");
  const struct Case {
    const char* name;
    std::string change;
    bool addAndReplace;  // else a delete
  } cases[] = {
      {"a trigger that ignores deletes",
       "CREATE TRIGGER t BEFORE DELETE ON MSMSSP BEGIN SELECT RAISE(IGNORE); END;", false},
      {"SP_ID without a type", RebuiltTable("", "", ""), false},
      {"names unique, a conflict replaces",
       RebuiltTable("INTEGER", ", UNIQUE(CompName) ON CONFLICT REPLACE", ""), true},
      {"the TheoryMW index on (CompName, TheoryMW)",
       "DROP INDEX TheoryMWindex; CREATE INDEX TheoryMWindex ON MSMSSP(CompName, TheoryMW);", false},
      {"without rowids", RebuiltTable("INTEGER", ", PRIMARY KEY(SP_ID)", " WITHOUT ROWID"), true},
  };
  for (const char* key : {"", "changed file key"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (*key ? ", keyed file" : ", plain file"));
      qxtest::TempDir dir;
      const std::string path = dir.file("changed.vtl");
      qxtest::LibPtr q = qxtest::OpenLib(path, key);
      SampleSpectrum common(3);
      for (int n = 1; n <= 20; ++n) {
        Sample sample(n);
        // Names descend as keys ascend, so that an index on the name orders rows unlike the table.
        std::snprintf(sample.s.rec.CompName, sizeof sample.s.rec.CompName, "name %02d", 21 - n);
        sample.s.rec.SpecPeakList = common.peaks.data();
        sample.s.rec.SpecPeakCount = common.rec.SpecPeakCount;
        ASSERT_EQ(q->addDataSP(&sample.s.rec), n);
      }
      Answers(*q, path);
      Answers(*q, path);
      {
        qxrel::RawDb other(path, key);
        ASSERT_EQ(sqlite3_exec(other.get(), c.change.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(other.get());
      }
      // Kept again under the changed schema, so that the writes below have something to follow.
      Answers(*q, path);
      if (c.addAndReplace) {
        Sample sample(30);
        std::snprintf(sample.s.rec.CompName, sizeof sample.s.rec.CompName, "name %02d", 21 - 7);
        EXPECT_GT(q->addDataSP(&sample.s.rec), 0);
        std::snprintf(sample.s.rec.CompName, sizeof sample.s.rec.CompName, "name %02d", 21 - 8);
        EXPECT_EQ(q->repDataSP(3, &sample.s.rec), 0);
      } else {
        EXPECT_EQ(q->delDataSP(5), 0);
      }
      const std::string warm = Answers(*q, path);
      qxtest::LibPtr fresh = qxtest::OpenLib(path, key);
      EXPECT_EQ(warm, Answers(*fresh, path));
    }
}

}  // namespace
