#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_vfs.h"
#include "library_store/cquorlix.h"
#include "reliability_support.h"
#include "test_support.h"

// Every writing operation run with a fault at each successive point (file operation or allocation) until it
// passes without one. At each point: the status is a failure status of the operation or its success, no
// transaction is left open, the file is sound, and the file holds exactly the state before or exactly the
// state after the operation.

namespace {

namespace fs = std::filesystem;
using qxfault::Plan;
using qxrel::IntegrityCheck;
using qxrel::SampleSpectrum;

std::string Quoted(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    q.push_back(c);
    if (c == '"') q.push_back('"');
  }
  return q + "\"";
}

void AppendValue(std::string& out, sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      out += "i" + std::to_string(sqlite3_column_int64(st, i));
      break;
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(st, i);
      out += "f";
      out.append(reinterpret_cast<const char*>(&v), sizeof v);
      break;
    }
    case SQLITE_TEXT:
      out += "t'";
      out.append(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), sqlite3_column_bytes(st, i));
      out += "'";
      break;
    case SQLITE_BLOB: {
      // Taken first, so that the byte count describes it.
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      const int n = sqlite3_column_bytes(st, i);
      out += "b" + std::to_string(n) + ":";
      if (n > 0) out.append(p, static_cast<size_t>(n));
      break;
    }
    default:
      out += "null";
  }
  out += "|";
}

// Rows of a query, every value with its type; "<error ...>" when the query fails.
std::string QueryAll(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return "<error " + sql + ": " + sqlite3_errmsg(db) + ">";
  std::string out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) AppendValue(out, st, i);
    out += "\n";
  }
  if (rc != SQLITE_DONE) out += "<error " + sql + ": " + sqlite3_errmsg(db) + ">";
  sqlite3_finalize(st);
  return out;
}

// Everything an operation could change: the schema and every row of every table. The scratch table of the row
// replacement is left out: a failed replacement may leave it behind, and the next one drops it.
std::string Digest(sqlite3* db) {
  std::string out =
      QueryAll(db, "SELECT type, name, sql FROM sqlite_master WHERE name <> 'tmp' ORDER BY name");
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> tables;
  if (sqlite3_prepare_v2(
          db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'tmp' ORDER BY name", -1, &st,
          nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW)
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  for (const std::string& t : tables)
    out += t + ":\n" + QueryAll(db, "SELECT * FROM " + Quoted(t) + " ORDER BY rowid");
  return out;
}

constexpr const char* kNoFile = "<no file>";

// Digest of a file through a new connection, and its integrity check ("ok" for no file).
std::string FileDigest(const std::string& path, std::string* integrity) {
  if (!fs::exists(path)) {
    *integrity = "ok";
    return kNoFile;
  }
  qxrel::RawDb db(path);
  if (!db.ok()) {
    *integrity = "cannot open";
    return "<cannot open>";
  }
  *integrity = IntegrityCheck(db.get());
  return Digest(db.get());
}

struct SamplePeak {
  S_DATA_PK rec{};
  std::string mol, comment;
  explicit SamplePeak(int n)
      : mol("mol " + std::to_string(n)), comment(std::string(200, 'p') + std::to_string(n)) {
    rec.MesuredMass = 100.25 + n;
    rec.TheoryMass = 100.5 + n;
    rec.StructMol = const_cast<char*>(mol.c_str());
    rec.PeakComment = const_cast<char*>(comment.c_str());
    std::snprintf(rec.IonicForm, sizeof rec.IonicForm, "[M+H]+ %d", n);
    std::snprintf(rec.Adduct, sizeof rec.Adduct, "H");
    rec.ChargeState = static_cast<int16_t>(n % 3);
    rec.MonoPK_ID = n;
  }
};

struct SampleAtom {
  S_DATA_AT rec{};
  S_AT_ISOTOPE isotopes[2]{};
  std::string comment;
  explicit SampleAtom(int n) : comment("element " + std::to_string(n)) {
    std::snprintf(rec.AtomicSymbol, sizeof rec.AtomicSymbol, "X%c", 'a' + n % 26);
    rec.StandardAtomicWeight = 1.008 * n;
    for (int i = 0; i < 2; ++i) {
      isotopes[i].IsoInt1 = static_cast<uint16_t>(n + i);
      isotopes[i].IsoReal1 = n + 0.5 * i;
      isotopes[i].IsoInt3 = 7;
    }
    rec.NoOfIsotopes = 2;
    rec.Isotopes = isotopes;
    rec.ElementComment = const_cast<char*>(comment.c_str());
  }
};

enum class Start { kLibrary, kWithoutProperty, kVersion10, kEmptyFile, kNoFile };

struct Operation {
  const char* name;
  Start start;
  // The operation runs on an object that has the file open already; otherwise it is the open itself.
  bool openFirst;
  std::function<int32_t(CQuorlix&, const std::string&)> run;
  int32_t success;
  std::vector<int32_t> failures;
  // Where an exhausted C++ allocation lands: the operation's "other failure".
  int32_t otherFailure;
  // Runs as one transaction: the file holds exactly the old or the new state at every fault point.
  bool atomic = true;
  // An open whose migration committed may still fail while it reads the columns, leaving the new state.
  bool failureMayLeaveNewState = false;
};

struct Mode {
  const char* name;
  bool persistent;
  unsigned ops;
  bool diskFull;
  bool noMemoryToEnd;        // allocations keep failing until the operation returns
  bool operatorNew = false;  // the C++ operator new fails too, not only SQLite's allocations
};

const Mode kFileModes[] = {
    {"one failed read, write, sync or truncate", false, qxfault::kAnyFileOp, false, false},
    {"disk full from one write on", true, qxfault::kWrite, true, false},
    {"device failing from one file operation on", true, qxfault::kAnyFileOp, false, false},
};
const Mode kMemoryModes[] = {
    {"one failed allocation", false, 0, false, false},
    {"allocations failing from one on", true, 0, false, true},
    {"all allocations failing from one on, C++ ones too", true, 0, false, true, true},
};

struct Figures {
  int64_t points = 0;    // fault points tried (a fault was injected)
  int64_t failed = 0;    // the operation reported a failure
  int64_t torn = 0;      // the file held neither the old nor the new state
  int64_t unusable = 0;  // opened again without a fault, the file was no working library
  int64_t crippled = 0;  // the open reported success, but the object lacked column lists to write with
  int64_t leftOpen = 0;  // no memory was left even to roll back
};

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates of the sample spectra round-trip exactly in UTC.
    tz_ = std::make_unique<qxtest::ScopedTZ>("UTC");
    {
      qxtest::LibPtr q = qxtest::OpenLib(Path(Start::kLibrary));
      for (int n = 1; n <= 3; ++n) {
        SampleSpectrum s(n);
        ASSERT_EQ(q->addDataSP(&s.rec), n);
      }
      for (int n = 1; n <= 2; ++n) {
        SamplePeak p(n);
        ASSERT_EQ(q->addDataPK(&p.rec), n);
        SampleAtom a(n);
        ASSERT_EQ(q->addDataAT(&a.rec), n);
      }
    }
    std::ofstream(Path(Start::kEmptyFile)).close();
    fs::copy_file(Path(Start::kLibrary), Path(Start::kWithoutProperty));
    fs::copy_file(Path(Start::kLibrary), Path(Start::kVersion10));
    {
      qxrel::RawDb db(Path(Start::kWithoutProperty));
      ASSERT_EQ(sqlite3_exec(db.get(),
                             "DROP TABLE PROPERTY; ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy;"
                             "ALTER TABLE MSMSSP DROP COLUMN SpAdductMass;"
                             "ALTER TABLE MSMSSP DROP COLUMN UsedStructForm; VACUUM;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    {
      qxrel::RawDb db(Path(Start::kVersion10));
      ASSERT_EQ(sqlite3_exec(
                    db.get(),
                    "UPDATE PROPERTY SET DBVer = 1.0; ALTER TABLE MSMSSP DROP COLUMN MultiColEnergy; VACUUM;",
                    nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
  }

  std::string Path(Start s) const {
    switch (s) {
      case Start::kLibrary:
        return dir_.file("library.vtl");
      case Start::kWithoutProperty:
        return dir_.file("without-property.vtl");
      case Start::kVersion10:
        return dir_.file("version-1.0.vtl");
      case Start::kEmptyFile:
        return dir_.file("empty.vtl");
      case Start::kNoFile:
        break;
    }
    return "";
  }
  std::string Work() const { return dir_.file("work.vtl"); }

  void Prepare(const Operation& op) {
    fs::remove(Work());
    fs::remove(Work() + "-journal");
    if (op.start != Start::kNoFile) fs::copy_file(Path(op.start), Work());
  }

  // The operation run once without a fault: the state before, the state after and the number of fault points.
  void Reference(const Operation& op, const Mode& mode, Plan& plan, std::string* before, std::string* after,
                 int64_t* points) {
    std::string integrity;
    Prepare(op);
    *before = FileDigest(Work(), &integrity);
    qxtest::LibPtr q = qxtest::NewLib();
    if (op.openFirst) {
      ASSERT_EQ(q->OpenDB(Work().c_str(), ""), 0);
    }
    plan.ops = mode.ops;
    plan.operatorNew = mode.operatorNew;
    const std::string work = Work();
    plan.Arm(0, false);
    const int32_t status = op.run(*q, work);
    plan.Disarm();
    *points = plan.calls;
    ASSERT_EQ(status, op.success) << op.name;
    q.reset();
    *after = FileDigest(Work(), &integrity);
    ASSERT_EQ(integrity, "ok");
    ASSERT_NE(*before, *after) << op.name << " changes nothing";
  }

  // Runs the operation with the fault of the mode at each successive point, until a run meets no fault.
  Figures Sweep(const Operation& op, const Mode& mode, Plan& plan) {
    Figures fig;
    std::string before, after;
    int64_t total = 0;
    Reference(op, mode, plan, &before, &after, &total);
    if (HasFatalFailure()) return fig;
    // Every point near both ends (where the transaction begins and commits) and an even spread in between,
    // unless QUORLIX_EVERY_FAULT_POINT asks for all of them.
    constexpr int64_t kEnds = 60, kMiddle = 150;
    const bool every = std::getenv("QUORLIX_EVERY_FAULT_POINT") != nullptr;
    const int64_t stride = every || total <= 2 * kEnds + kMiddle ? 1 : (total - 2 * kEnds) / kMiddle + 1;
    // Clean runs of a replacement differ by a few allocations from one to the next (SQLite's own bookkeeping
    // around the scratch table), so a run may meet a fault a little beyond the reference count; far beyond it
    // means a loop.
    const int64_t slack = total / 100 + 16;
    for (int64_t at = 1;; at += (at > kEnds && at < total - kEnds) ? stride : 1) {
      if (at > total + slack) {
        ADD_FAILURE() << op.name << ": meets faults beyond the " << total << " points of a clean run";
        break;
      }
      SCOPED_TRACE(std::string(op.name) + ", " + mode.name + ", fault point " + std::to_string(at));
      Prepare(op);
      qxtest::LibPtr q = qxtest::NewLib();
      if (op.openFirst && q->OpenDB(Work().c_str(), "") != 0) {
        ADD_FAILURE() << "the starting file does not open";
        break;
      }
      plan.ops = mode.ops;
      plan.diskFull = mode.diskFull;
      plan.operatorNew = mode.operatorNew;
      const std::string work = Work();
      plan.Arm(at, mode.persistent);
      const int32_t status = op.run(*q, work);
      plan.Disarm();
      if (plan.injected == 0) {
        EXPECT_EQ(status, op.success);
        break;
      }
      ++fig.points;
      const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
      const int partsBefore = result->total_part_count();
      const bool failed = status != op.success;
      if (failed) {
        ++fig.failed;
        EXPECT_TRUE(std::find(op.failures.begin(), op.failures.end(), status) != op.failures.end() ||
                    (mode.operatorNew && status == op.otherFailure))
            << "status " << status;
        EXPECT_FALSE(q->m_errText.empty());
      }
      std::string expected = failed ? before : after;
      auto expectedState = [&](const std::string& state) {
        return state == expected || (failed && op.failureMayLeaveNewState && state == after);
      };
      if (q->m_db && !sqlite3_get_autocommit(q->m_db->handle()) && mode.noMemoryToEnd) {
        // Not even ROLLBACK could run without memory. Once memory is back, the object's next operation rolls
        // the stranded transaction back and succeeds, and the file holds exactly the new state.
        ++fig.leftOpen;
        if (failed && op.openFirst) {
          EXPECT_EQ(op.run(*q, Work()), op.success) << "after a stranded transaction";
          EXPECT_NE(sqlite3_get_autocommit(q->m_db->handle()), 0);
          expected = after;
        }
      } else {
        if (q->m_db) {
          sqlite3* db = q->m_db->handle();
          EXPECT_NE(sqlite3_get_autocommit(db), 0) << "transaction left open, status " << status;
          // What the library holds now, through its own connection.
          EXPECT_EQ(IntegrityCheck(db), "ok");
          const std::string held = Digest(db);
          if (op.atomic) {
            EXPECT_TRUE(expectedState(held)) << "status " << status << ", library holds "
                                             << (held == after ? "the new state" : "a mixture");
          }
        }
        // The object goes on working: done again without a fault, the operation succeeds.
        if (failed && op.openFirst) {
          EXPECT_EQ(op.run(*q, Work()), op.success);
          expected = after;
        }
        if (!op.openFirst && !failed &&
            (q->m_spColNames.size() != 66 || q->m_pkColNames.size() != 12 || q->m_atColNames.size() != 6))
          ++fig.crippled;
      }
      q.reset();
      std::string integrity;
      const std::string disk = FileDigest(Work(), &integrity);
      EXPECT_EQ(integrity, "ok");
      if (op.atomic) {
        EXPECT_TRUE(expectedState(disk)) << "file holds "
                                         << (disk == before  ? "the old state"
                                             : disk == after ? "the new state"
                                                             : "a mixture");
      } else if (disk != before && disk != after && !(failed && disk.empty())) {
        ++fig.torn;
      }
      if (!op.openFirst && disk != before && disk != after) {
        // Opened again without a fault, the file is a working library.
        qxtest::LibPtr again = qxtest::NewLib();
        SampleSpectrum s(9);
        if (again->OpenDB(Work().c_str(), "") != 0 || again->addDataSP(&s.rec) <= 0) ++fig.unusable;
      }
      // One report per sweep is enough.
      if (result->total_part_count() > partsBefore) break;
    }
    std::printf(
        "  %-32s %-42s %5lld points, %5lld failed; %lld torn, %lld unusable, %lld crippled, %lld left open\n",
        op.name, mode.name, static_cast<long long>(fig.points), static_cast<long long>(fig.failed),
        static_cast<long long>(fig.torn), static_cast<long long>(fig.unusable),
        static_cast<long long>(fig.crippled), static_cast<long long>(fig.leftOpen));
    return fig;
  }

  std::vector<Operation> Operations() {
    auto open = [](CQuorlix& q, const std::string& path) { return q.OpenDB(path.c_str(), ""); };
    std::vector<Operation> ops = {
        {"addDataSP",
         Start::kLibrary,
         true,
         [this](CQuorlix& q, const std::string&) { return q.addDataSP(&spectrum_->rec); },
         4,
         {-2, -3},
         -4},
        {"addDataPK",
         Start::kLibrary,
         true,
         [this](CQuorlix& q, const std::string&) { return q.addDataPK(&peak_->rec); },
         3,
         {-2, -3},
         -4},
        {"addDataAT",
         Start::kLibrary,
         true,
         [this](CQuorlix& q, const std::string&) { return q.addDataAT(&atom_->rec); },
         3,
         {-2, -3},
         -4},
        {"repDataSP",
         Start::kLibrary,
         true,
         [this](CQuorlix& q, const std::string&) { return q.repDataSP(2, &spectrum_->rec); },
         0,
         {-4, -5},
         -6},
        {"repDataPK",
         Start::kLibrary,
         true,
         [this](CQuorlix& q, const std::string&) { return q.repDataPK(1, &peak_->rec); },
         0,
         {-4, -5},
         -6},
        {"delDataSP",
         Start::kLibrary,
         true,
         [](CQuorlix& q, const std::string&) { return q.delDataSP(2); },
         0,
         {-4, -5},
         -6},
        {"delDataPK",
         Start::kLibrary,
         true,
         [](CQuorlix& q, const std::string&) { return q.delDataPK(1); },
         0,
         {-4, -5},
         -6},
        {"delDataAT",
         Start::kLibrary,
         true,
         [](CQuorlix& q, const std::string&) { return q.delDataAT(2); },
         0,
         {-4, -5},
         -6},
        {"SetLibraryProperty",
         Start::kLibrary,
         true,
         [](CQuorlix& q, const std::string&) {
           return q.SetLibraryProperty('U', "it's \"me\"", "a comment; long enough", "1.1");
         },
         0,
         {-3},
         -4},
        {"addDataSP after a lock is let go",
         Start::kLibrary,
         true,
         [this](CQuorlix& q, const std::string& path) { return AddAfterLock(q, path); },
         4,
         {-2, -3},
         -4},
        {"create a file", Start::kNoFile, false, open, 0, {-1}, -1},
        {"create in an empty file", Start::kEmptyFile, false, open, 0, {-1}, -1},
        {"migrate a file without PROPERTY", Start::kWithoutProperty, false, open, 0, {-1}, -1, true, true},
        {"migrate a file of version 1.0", Start::kVersion10, false, open, 0, {-1}, -1, false},
    };
    return ops;
  }

  // The add meets the write lock of another connection, which lets it go a moment later: the add waits it
  // out.
  int32_t AddAfterLock(CQuorlix& q, const std::string& path) {
    sqlite3* other = nullptr;
    sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // Closing lets the lock go even when no memory is left to commit.
    std::thread release;
    {
      qxfault::ScopedOwnAllocations own;
      release = std::thread([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sqlite3_close(other);
      });
    }
    const int32_t key = q.addDataSP(&spectrum_->rec);
    release.join();
    return key;
  }

  void SweepAll(const Mode* modes, size_t count, Plan& plan) {
    spectrum_ = std::make_unique<SampleSpectrum>(4);
    peak_ = std::make_unique<SamplePeak>(3);
    atom_ = std::make_unique<SampleAtom>(3);
    for (const Operation& op : Operations()) {
      for (size_t m = 0; m < count; ++m) {
        Sweep(op, modes[m], plan);
        if (HasFatalFailure()) return;
      }
    }
  }

  qxtest::TempDir dir_;
  std::unique_ptr<qxtest::ScopedTZ> tz_;
  std::unique_ptr<SampleSpectrum> spectrum_;
  std::unique_ptr<SamplePeak> peak_;
  std::unique_ptr<SampleAtom> atom_;
};

TEST_F(FaultInjection, FileOperationsFail) {
  qxfault::ScopedFaultVfs vfs;
  SweepAll(kFileModes, std::size(kFileModes), qxfault::FilePlan());
}

// A fault while a file is made, migrated or read must not leave a file that never opens again, nor an open
// that reports success without the column lists to write with.
TEST_F(FaultInjection, InterruptedOpenLeavesAWorkingLibrary) {
  qxfault::ScopedFaultVfs vfs;
  spectrum_ = std::make_unique<SampleSpectrum>(4);
  for (const Operation& op : Operations()) {
    if (op.openFirst) continue;
    const Figures fig = Sweep(op, kFileModes[0], qxfault::FilePlan());
    EXPECT_EQ(fig.unusable, 0) << op.name;
    EXPECT_EQ(fig.crippled, 0) << op.name;
  }
}

TEST_F(FaultInjection, AllocationsFail) {
  qxfault::ScopedFailingMalloc malloc;
  if (!malloc.installed()) GTEST_SKIP() << "this SQLite build takes no allocator";
  // Only for its cheap syncs; SQLite's start-up makes its own VFS the default again, so this comes second.
  qxfault::ScopedFaultVfs vfs;
  SweepAll(kMemoryModes, std::size(kMemoryModes), qxfault::MemoryPlan());
}

// The reading operations, with a fault at each successive point, on an object that has read once already (its
// statements and kept values in place) and on a fresh one: each returns its result or one of its failure
// statuses, leaves no transaction open and changes nothing, and run again without the fault it gives its
// result. The file is sound, so the searches and GetDataSP never pass over a row: they give the whole answer
// or fail as documented, with a last-error line, never a part of the answer as a success.
class ReadFaults : public FaultInjection {
 protected:
  struct Read {
    const char* name;
    std::function<std::string(CQuorlix&)> run;  // the status and what was read, as text
    // What run gives for each documented failure ("memory": the memory exception passed on); empty for the
    // reads that may pass over what they cannot read.
    std::vector<std::string> failures;
  };

  static std::string Hits(int32_t status, const S_SIMSEARCH_RESULT& r) {
    std::string out = std::to_string(status) + ":";
    if (status == 0)
      for (int i = 0; i < r.hitCount; ++i)
        out += " " + std::to_string(r.hits[i].SP_ID) + "/" + std::to_string(r.hits[i].score);
    return out;
  }

  // The similarity search of the sample query over the file, as text.
  std::string Search(CQuorlix& q, const std::string& path, S_SEARCH_CONDLIST& conds) {
    S_SIMSEARCH_RESULT result{};
    const int32_t status = qxrel::SearchOneFile(q, path, conds, similarQuery_->rec, result);
    qxfault::ScopedOwnAllocations own;
    const std::string out = Hits(status, result);
    if (status == 0) q.Release(result.hits);
    return out;
  }

  std::vector<Read> Reads() {
    const std::string path = Path(Start::kLibrary);
    return {
        {"GetDataSP",
         [](CQuorlix& q) {
           S_DATA_SP rec{};
           rec.SP_ID = 2;
           const int32_t status = q.GetDataSP(&rec);
           qxfault::ScopedOwnAllocations own;
           const std::string out = std::to_string(status) + (status == 0 ? qxrel::SampleMismatch(rec) : "");
           // Release with null would close the library.
           if (rec.Buffer) q.Release(rec.Buffer);
           return out;
         },
         {"-1"}},
        {"SimilaritySearch with a precursor window",
         [this, path](CQuorlix& q) {
           S_SEARCH_CONDLIST conds{};
           conds.nCount = 1;
           conds.Conds[0].nType = 13;
           conds.Conds[0].dValue1 = 100.0;
           conds.Conds[0].dValue2 = 200.0;
           return Search(q, path, conds);
         },
         {"-3:", "-4:"}},
        // Every spectrum a candidate: the rows are walked in rowid order.
        {"SimilaritySearch without a condition",
         [this, path](CQuorlix& q) {
           S_SEARCH_CONDLIST conds{};
           return Search(q, path, conds);
         },
         {"-3:", "-4:"}},
        // A TheoryMW range taken from its index alone, then a compound-name match from kept texts.
        {"IndexSearch_Ind through an index and kept texts",
         [](CQuorlix& q) {
           S_SEARCH_COND conds[2]{};
           conds[0].nType = 5;
           conds[0].dValue1 = 100.0;
           conds[0].dValue2 = 500.0;
           conds[1].nType = 3;
           std::snprintf(conds[1].szText, sizeof conds[1].szText, "spectrum");
           CArray<uint32_t, uint32_t> ids;
           int32_t cancel = 0;
           std::string out;
           for (int32_t k = 1; k <= 2; ++k) out += std::to_string(q.IndexSearch_Ind(conds, k, &ids, &cancel));
           CArray<uint32_t, uint32_t> names;
           out += std::to_string(q.IndexSearch_Ind(&conds[1], 1, &names, &cancel));
           qxfault::ScopedOwnAllocations own;
           for (intptr_t i = 0; i < ids.GetSize(); ++i) out += " " + std::to_string(ids[i]);
           for (intptr_t i = 0; i < names.GetSize(); ++i) out += " " + std::to_string(names[i]);
           return out;
         },
         {}},
        {"searchSP",
         [this, path](CQuorlix& q) {
           S_SEARCHSP_PARAM param = qxrel::OneFileSpParam(path, 10);
           S_SIMSEARCH_RESULT result{};
           int32_t status = -9;
           bool memory = false;
           try {
             status = q.searchSP(&searched_->rec, &param, &result);
           } catch (const std::bad_alloc&) {
             memory = true;
           }
           qxfault::ScopedOwnAllocations own;
           if (memory) return std::string("memory");
           const std::string out = Hits(status, result);
           if (status == 0) q.Release(result.hits);
           return out;
         },
         {"-3:", "memory"}},
        {"GetLinkedSP",
         [](CQuorlix& q) {
           uint32_t* keys = nullptr;
           int32_t n = -9;
           bool memory = false;
           try {
             n = q.GetLinkedSP(2, &keys);
           } catch (const std::bad_alloc&) {
             memory = true;
           }
           qxfault::ScopedOwnAllocations own;
           if (memory) return std::string("memory");
           std::string out = std::to_string(n) + ":";
           for (int32_t i = 0; i < n; ++i) out += " " + std::to_string(keys[i]);
           if (n > 0) q.Release(keys);
           return out;
         },
         {"-5:", "memory"}},
        {"CalcTheoryMass",
         [](CQuorlix& q) {
           double mass = 0;
           const int32_t status = q.CalcTheoryMass("XbXc2", &mass);
           qxfault::ScopedOwnAllocations own;
           return std::to_string(status) + ":" + std::to_string(mass);
         },
         {}},
    };
  }

  void SweepReads(const Mode& mode, Plan& plan) {
    // Made before any plan is armed: the queries are the test's, not the library's, allocations.
    similar_ = std::make_unique<SampleSpectrum>(2);
    similarQuery_ = std::make_unique<qxrel::SampleQuery>(*similar_);
    searched_ = std::make_unique<SampleSpectrum>(3);
    const std::string path = Path(Start::kLibrary);
    std::string integrity;
    const std::string before = FileDigest(path, &integrity);
    for (const Read& read : Reads()) {
      for (bool warm : {true, false}) {
        qxtest::LibPtr q = qxtest::NewLib();
        ASSERT_EQ(q->OpenDB(path.c_str(), ""), 0);
        const std::string expected = read.run(*q);
        ASSERT_TRUE(expected[0] >= '0' && expected[0] <= '9') << read.name << ": " << expected;
        plan.ops = mode.ops;
        plan.operatorNew = mode.operatorNew;
        plan.Arm(0, false);
        read.run(*q);
        plan.Disarm();
        const int64_t total = plan.calls;
        int64_t points = 0, failed = 0, leftOpen = 0;
        for (int64_t at = 1; at <= total + total / 100 + 16; ++at) {
          SCOPED_TRACE(std::string(read.name) + (warm ? ", warm" : ", fresh") + ", " + mode.name +
                       ", point " + std::to_string(at));
          qxtest::LibPtr r = qxtest::NewLib();
          ASSERT_EQ(r->OpenDB(path.c_str(), ""), 0);
          if (warm) read.run(*r);
          plan.ops = mode.ops;
          plan.diskFull = mode.diskFull;
          plan.operatorNew = mode.operatorNew;
          plan.Arm(at, mode.persistent);
          const std::string got = read.run(*r);
          plan.Disarm();
          if (plan.injected == 0) break;
          ++points;
          if (got != expected) {
            ++failed;
            if (!read.failures.empty()) {
              EXPECT_NE(std::find(read.failures.begin(), read.failures.end(), got), read.failures.end())
                  << "answered " << got << " where the answer is " << expected;
              EXPECT_FALSE(r->m_errText.empty()) << "failed without a last-error line: " << got;
            }
          }
          if (r->m_db && !sqlite3_get_autocommit(r->m_db->handle()) && mode.noMemoryToEnd) {
            // Not even the end of the read transaction could be compiled without memory.
            ++leftOpen;
          } else if (r->m_db) {
            EXPECT_NE(sqlite3_get_autocommit(r->m_db->handle()), 0) << "transaction left open: " << got;
          }
          // The object goes on working: without the fault the read gives its result again.
          EXPECT_EQ(read.run(*r), expected)
              << "after " << got << ", " << std::string(r->m_errText.begin(), r->m_errText.end());
          if (HasFailure()) return;
        }
        std::printf("  %-42s %-6s %-42s %5lld points, %5lld failed, %lld left open\n", read.name,
                    warm ? "warm" : "fresh", mode.name, static_cast<long long>(points),
                    static_cast<long long>(failed), static_cast<long long>(leftOpen));
      }
    }
    EXPECT_EQ(FileDigest(path, &integrity), before);
  }

  std::unique_ptr<SampleSpectrum> similar_, searched_;
  std::unique_ptr<qxrel::SampleQuery> similarQuery_;
};

TEST_F(ReadFaults, FileOperationsFail) {
  qxfault::ScopedFaultVfs vfs;
  for (const Mode& mode : kFileModes) SweepReads(mode, qxfault::FilePlan());
}

TEST_F(ReadFaults, AllocationsFail) {
  qxfault::ScopedFailingMalloc malloc;
  if (!malloc.installed()) GTEST_SKIP() << "this SQLite build takes no allocator";
  qxfault::ScopedFaultVfs vfs;
  SweepReads(kMemoryModes[0], qxfault::MemoryPlan());
  SweepReads(kMemoryModes[2], qxfault::MemoryPlan());
}

// Memory exhausted for good during one call: from allocation n on, every allocation of SQLite and of the C++
// operator new fails until the call returns. For each entry point, on a fresh object and on one that has made
// the call once, n goes over the allocations of a clean call: no trial may end the process, and each returns
// success or one of its failure statuses with a last-error line; the entry points documented to throw may
// instead pass the memory exception on, after the line "CMemoryException \n". The trials run in a child
// process, started again after a trial that ended it, so that those are counted.
class ExhaustedMemory : public FaultInjection {
 protected:
  struct Call {
    const char* name;
    // warmUp: the call made once before the trial, on a warm object.
    std::function<int32_t(CQuorlix&, bool warmUp)> run;
    std::vector<int32_t> failures;
    bool throws = false;  // "Memory: throws"
  };
  struct Report {
    int32_t trial;
    int32_t status;
    int32_t hasText;
    int32_t memoryLine;  // the last-error text is "CMemoryException \n"
  };
  static constexpr int32_t kNotReady = INT32_MIN, kMemoryPassedOn = INT32_MIN + 1;

  std::vector<Call> Calls() {
    auto getDataSP = [](CQuorlix& q, bool exported) {
      S_DATA_SP rec{};
      rec.SP_ID = 2;
      const int32_t status = exported ? Quorlix_GetDataSP(&q, &rec) : q.GetDataSP(&rec);
      if (rec.Buffer) q.Release(rec.Buffer);
      return status;
    };
    const std::vector<int32_t> add = {-2, -3, -4}, del = {-4, -5, -6}, max = {-3, -4};
    return {
        {"GetDataSP", [=](CQuorlix& q, bool) { return getDataSP(q, false); }, {-1}},
        {"Quorlix_GetDataSP", [=](CQuorlix& q, bool) { return getDataSP(q, true); }, {-1}},
        {"addDataAT", [this](CQuorlix& q, bool) { return q.addDataAT(&atom_->rec); }, add},
        {"addDataPK", [this](CQuorlix& q, bool) { return q.addDataPK(&peak_->rec); }, add},
        {"addDataSP", [this](CQuorlix& q, bool) { return q.addDataSP(&spectrum_->rec); }, add},
        // The warm-up deletes another row, so that the trial deletes one that is there.
        {"delDataAT", [](CQuorlix& q, bool warmUp) { return q.delDataAT(warmUp ? 1 : 2); }, del},
        {"delDataPK", [](CQuorlix& q, bool warmUp) { return q.delDataPK(warmUp ? 1 : 2); }, del},
        {"delDataSP", [](CQuorlix& q, bool warmUp) { return q.delDataSP(warmUp ? 1 : 2); }, del},
        {"getMax_ID", [](CQuorlix& q, bool) { return q.getMax_ID(0); }, max},
        // 0 also for a failure.
        {"GetMaxSP_ID", [](CQuorlix& q, bool) { return q.GetMaxSP_ID(); }, {}},
        {"GetMaxPK_ID", [](CQuorlix& q, bool) { return q.GetMaxPK_ID(); }, {}},
        {"GetMaxMassStage", [](CQuorlix& q, bool) { return q.GetMaxMassStage(); }, max},
        // An element that could not be read leaves the formula unreadable (-6).
        {"CalcTheoryMass",
         [](CQuorlix& q, bool) {
           double mass = 0;
           return q.CalcTheoryMass("XbXc2", &mass);
         },
         {-2, -3, -4, -5, -6}},
        {"SetLibraryProperty",
         [](CQuorlix& q, bool) { return q.SetLibraryProperty('U', "an author", "a comment", "1.1"); },
         {-3, -4}},
        {"repDataPK", [this](CQuorlix& q, bool) { return q.repDataPK(1, &peak_->rec); }, del},
        {"repDataSP", [this](CQuorlix& q, bool) { return q.repDataSP(2, &spectrum_->rec); }, del},
        {"GetDataPK",
         [](CQuorlix& q, bool) {
           S_DATA_PK rec{};
           rec.PK_ID = 2;
           const int32_t status = q.GetDataPK(&rec);
           if (rec.Buffer) q.Release(rec.Buffer);
           return status;
         },
         {-1},
         true},
        {"getIDList",
         [](CQuorlix& q, bool) {
           int32_t* list = nullptr;
           const int32_t n = q.getIDList(0, &list);
           if (n >= 0) q.Release(list);
           return n;
         },
         {-3, -4},
         true},
        {"GetLibraryProperty",
         [](CQuorlix& q, bool) {
           char type = 0;
           char *author = nullptr, *comment = nullptr, *version = nullptr;
           const int32_t status = q.GetLibraryProperty(&type, &author, &comment, &version);
           if (status == 0) q.Release(author);
           return status;
         },
         {-3, -4},
         true},
        {"GetLinkedSP",
         [](CQuorlix& q, bool) {
           uint32_t* keys = nullptr;
           const int32_t n = q.GetLinkedSP(2, &keys);
           if (n > 0) q.Release(keys);
           return n;
         },
         {-5},
         true},
        {"searchSP",
         [this](CQuorlix& q, bool) {
           S_SEARCHSP_PARAM param = qxrel::OneFileSpParam(q.m_path, 10);
           S_SIMSEARCH_RESULT result{};
           const int32_t status = q.searchSP(&spectrum_->rec, &param, &result);
           if (status == 0) q.Release(result.hits);
           return status;
         },
         {-3, -4},
         true},
    };
  }

  // A fresh copy of the library open on a new object, which has made the call once when warm.
  qxtest::LibPtr Ready(const Call& call, bool warm) {
    fs::remove(Work());
    fs::remove(Work() + "-journal");
    fs::copy_file(Path(Start::kLibrary), Work());
    qxtest::LibPtr q = qxtest::NewLib();
    if (q->OpenDB(Work().c_str(), "") != 0 || (warm && call.run(*q, true) < 0)) return nullptr;
    return q;
  }

  // Runs the trials from `first` on, reporting each through fd, and ends the process.
  [[noreturn]] void RunTrials(const Call& call, bool warm, const std::vector<int64_t>& points, size_t first,
                              int fd) {
    // A trial that ends the process needs no core file.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    qxfault::Plan& plan = qxfault::MemoryPlan();
    for (size_t i = first; i < points.size(); ++i) {
      Report r{static_cast<int32_t>(i), kNotReady, 0, 0};
      if (qxtest::LibPtr q = Ready(call, warm)) {
        plan.Arm(points[i], true);
        try {
          r.status = call.run(*q, false);
        } catch (const std::bad_alloc&) {
          if (!call.throws) _exit(3);
          r.status = kMemoryPassedOn;
        } catch (...) {
          // Through a C host's frames an exception ends the process all the same.
          _exit(3);
        }
        plan.Disarm();
        r.hasText = !q->m_errText.empty();
        r.memoryLine = q->m_errText == u"CMemoryException \n";
      }
      if (!qxrel::WriteAll(fd, &r, sizeof r)) _exit(2);
    }
    _exit(0);
  }

  void Sweep(const Call& call, bool warm) {
    qxfault::Plan& plan = qxfault::MemoryPlan();
    int64_t total = 0;
    {
      qxtest::LibPtr q = Ready(call, warm);
      ASSERT_TRUE(q) << "the starting object is not ready";
      plan.Arm(0, false);
      const int32_t status = call.run(*q, false);
      plan.Disarm();
      total = plan.calls;
      EXPECT_GE(status, 0) << "clean call";
    }
    // Every point near both ends and an even spread in between.
    constexpr int64_t kEnds = 60, kMiddle = 300;
    const int64_t stride = total <= 2 * kEnds + kMiddle ? 1 : (total - 2 * kEnds) / kMiddle + 1;
    std::vector<int64_t> points;
    for (int64_t at = 1; at <= total; at += (at > kEnds && at < total - kEnds) ? stride : 1)
      points.push_back(at);

    int64_t crashed = 0, wrong = 0, passedOn = 0;
    std::string firstWrong, crashedAt;
    for (size_t next = 0; next < points.size();) {
      int fds[2];
      if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        break;
      }
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        RunTrials(call, warm, points, next, fds[1]);
      }
      close(fds[1]);
      const std::vector<char> bytes = qxrel::ReadAll(fds[0]);
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      for (size_t at = 0; at + sizeof(Report) <= bytes.size(); at += sizeof(Report)) {
        Report r;
        std::memcpy(&r, bytes.data() + at, sizeof r);
        next = static_cast<size_t>(r.trial) + 1;
        const bool listed =
            std::find(call.failures.begin(), call.failures.end(), r.status) != call.failures.end();
        if (r.status == kMemoryPassedOn) {
          ++passedOn;
          if (!r.memoryLine && wrong++ == 0)
            firstWrong = "point " + std::to_string(points[static_cast<size_t>(r.trial)]) +
                         ": the memory exception without its line";
        } else if (r.status == kNotReady || (r.status < 0 && (!listed || !r.hasText))) {
          if (wrong++ == 0)
            firstWrong = "point " + std::to_string(points[static_cast<size_t>(r.trial)]) + ": status " +
                         std::to_string(r.status) + (r.hasText ? "" : " without a last-error line");
        }
      }
      if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        if (next >= points.size()) break;
        if (crashed++ < 5) crashedAt += " " + std::to_string(points[next]);
        ++next;
      }
    }
    std::printf(
        "  %-20s %-5s %4zu trials over %4lld allocations: %4lld ended the process, %4lld passed the "
        "memory exception on, %4lld gave another status or line\n",
        call.name, warm ? "warm" : "cold", points.size(), static_cast<long long>(total),
        static_cast<long long>(crashed), static_cast<long long>(passedOn), static_cast<long long>(wrong));
    EXPECT_EQ(wrong, 0) << "first at " << firstWrong;
    EXPECT_EQ(crashed, 0) << "at points" << crashedAt;
  }
};

TEST_F(ExhaustedMemory, NoCallEndsTheProcess) {
  qxfault::ScopedFailingMalloc malloc;
  if (!malloc.installed()) GTEST_SKIP() << "this SQLite build takes no allocator";
  qxfault::ScopedFaultVfs vfs;
  qxfault::MemoryPlan().operatorNew = true;
  spectrum_ = std::make_unique<SampleSpectrum>(4);
  peak_ = std::make_unique<SamplePeak>(3);
  atom_ = std::make_unique<SampleAtom>(3);
  for (const Call& call : Calls()) {
    for (bool warm : {false, true}) {
      SCOPED_TRACE(std::string(call.name) + (warm ? ", warm" : ", cold"));
      Sweep(call, warm);
    }
  }
}

}  // namespace
