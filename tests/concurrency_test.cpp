#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault_vfs.h"
#include "library_store/cquorlix.h"
#include "reliability_support.h"
#include "similarity_fixtures.h"
#include "test_support.h"

// Several library objects on one file at once, as hosts run them: two writers on two threads or in two
// processes, and a searcher beside a process that keeps writing.

namespace {

using qxrel::SampleQuery;
using qxrel::SampleSpectrum;

constexpr const char* kKey = "concurrency key";

// Every fourth sample carries a comment of 1 MB, so that its add is slow between reading the largest key and
// inserting the row.
bool IsLarge(int sample) { return sample % 4 == 0; }
std::string CommentOf(int sample) {
  return IsLarge(sample) ? std::string(1 << 20, 'L') + std::to_string(sample)
                         : "small " + std::to_string(sample);
}

struct Added {
  int32_t key;  // the add's status: the new key, or a failure
  int32_t sample;
};

// One writer: its own object on the file, `count` samples from `first` on. An open that fails reports key 0.
std::vector<Added> AddSamples(const std::string& path, const char* key, int first, int count) {
  std::vector<Added> out;
  qxtest::LibPtr q = qxtest::NewLib();
  if (q->OpenDB(path.c_str(), key) != 0) return {{0, first}};
  for (int n = first; n < first + count; ++n) {
    SampleSpectrum s(n, 20);
    const std::string comment = CommentOf(n);
    s.rec.SpecComment = const_cast<char*>(comment.c_str());
    out.push_back({q->addDataSP(&s.rec), n});
  }
  return out;
}

// What a child writer reported through its pipe, once it has ended; false when it did not end cleanly.
bool Collect(int fd, pid_t pid, std::vector<Added>& out) {
  const std::vector<char> bytes = qxrel::ReadAll(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  for (size_t at = 0; at + sizeof(Added) <= bytes.size(); at += sizeof(Added)) {
    Added a;
    std::memcpy(&a, bytes.data() + at, sizeof a);
    out.push_back(a);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs two writers at once, on threads or in child processes, and returns what both reported.
std::vector<Added> RunTwoWriters(const std::string& path, const char* key, bool processes, int count) {
  std::vector<Added> all;
  if (!processes) {
    std::vector<Added> a, b;
    std::thread t1([&] { a = AddSamples(path, key, 1000, count); });
    std::thread t2([&] { b = AddSamples(path, key, 2000, count); });
    t1.join();
    t2.join();
    all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  int fds[2][2];
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    if (pipe(fds[w]) != 0) return {};
    pids[w] = fork();
    if (pids[w] < 0) return {};
    if (pids[w] == 0) {
      close(fds[w][0]);
      const std::vector<Added> mine = AddSamples(path, key, 1000 * (w + 1), count);
      _exit(qxrel::WriteAll(fds[w][1], mine.data(), mine.size() * sizeof(Added)) ? 0 : 3);
    }
    close(fds[w][1]);
  }
  for (int w = 0; w < 2; ++w) EXPECT_TRUE(Collect(fds[w][0], pids[w], all)) << "writer " << w;
  return all;
}

TEST(Concurrency, TwoWritersNeverShareAKey) {
  qxtest::ScopedTZ tz("UTC");
  constexpr int kRows = 100;
  struct Case {
    const char* name;
    const char* key;
    bool processes;
  } cases[] = {{"two threads", "", false},
               {"two processes", "", true},
               {"two threads, keyed file", kKey, false},
               {"two processes, keyed file", kKey, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir dir;
    const std::string path = dir.file("shared.vtl");
    qxtest::OpenLib(path, c.key).reset();

    const std::vector<Added> added = RunTwoWriters(path, c.key, c.processes, kRows);
    ASSERT_EQ(added.size(), 2u * kRows);
    std::map<int32_t, int32_t> byKey;
    for (const Added& a : added) {
      EXPECT_GT(a.key, 0) << "the add of sample " << a.sample << " failed";
      EXPECT_TRUE(byKey.emplace(a.key, a.sample).second) << "key " << a.key << " given twice";
    }

    qxtest::LibPtr q = qxtest::OpenLib(path, c.key);
    EXPECT_EQ(qxtest::QuerySql(*q,
                               "select count(*) from (select SP_ID from MSMSSP group by SP_ID "
                               "having count(*) > 1)")
                  .integer,
              0);
    EXPECT_EQ(qxtest::QuerySql(*q, "select count(*) from MSMSSP").integer, 2 * kRows);
    for (const auto& [key, sample] : byKey) {
      SCOPED_TRACE("key " + std::to_string(key));
      S_DATA_SP rec{};
      rec.SP_ID = static_cast<uint32_t>(key);
      ASSERT_EQ(q->GetDataSP(&rec), 0);
      EXPECT_EQ(qxrel::SampleNumber(rec), sample);
      EXPECT_EQ(std::string(rec.SpecComment), CommentOf(sample));
      q->Release(rec.Buffer);
    }
  }
}

// Replacements go through a scratch table of the file: two writers replacing rows at once, in two processes,
// must neither fail nor mix their rows, also when a scratch table was left in the file (by a writer killed
// while it replaced a row), which both would take away.
TEST(Concurrency, TwoWritersReplaceRowsAtOnce) {
  qxtest::ScopedTZ tz("UTC");
  qxtest::TempDir dir;
  const std::string path = dir.file("replace.vtl");
  {
    qxtest::LibPtr q = qxtest::OpenLib(path);
    qxtest::ExecSql(*q, "CREATE TABLE tmp (left TEXT)");
  }
  constexpr int kRows = 15, kRounds = 12;
  // Each writer reports (key, sample) for every row it added and then replaced, and a failure as key 0.
  pid_t pids[2];
  int fds[2][2];
  for (int w = 0; w < 2; ++w) {
    ASSERT_EQ(pipe(fds[w]), 0);
    pids[w] = fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      close(fds[w][0]);
      CQuorlix* q = new CQuorlix();
      if (q->OpenDB(path.c_str(), "") != 0) _exit(2);
      const int first = 10000 * (w + 1);
      std::vector<uint32_t> keys;
      for (int n = first; n < first + kRows; ++n) {
        SampleSpectrum s(n, 30);
        const int32_t key = q->addDataSP(&s.rec);
        if (key <= 0) _exit(3);
        keys.push_back(static_cast<uint32_t>(key));
      }
      std::vector<Added> last;
      for (int round = 1; round <= kRounds; ++round) {
        last.clear();
        for (size_t i = 0; i < keys.size(); ++i) {
          const int sample = first + 1000 * round + static_cast<int>(i);
          SampleSpectrum s(sample, 2);
          const int32_t status = q->repDataSP(keys[i], &s.rec);
          last.push_back({status == 0 ? static_cast<int32_t>(keys[i]) : 0, sample});
          if (status != 0) {
            qxrel::WriteAll(fds[w][1], last.data(), last.size() * sizeof(Added));
            _exit(4);
          }
        }
      }
      _exit(qxrel::WriteAll(fds[w][1], last.data(), last.size() * sizeof(Added)) ? 0 : 5);
    }
    close(fds[w][1]);
  }
  qxtest::LibPtr q = qxtest::OpenLib(path);
  for (int w = 0; w < 2; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    std::vector<Added> last;
    EXPECT_TRUE(Collect(fds[w][0], pids[w], last)) << "a replacement failed";
    for (const Added& a : last) {
      if (a.key <= 0) continue;
      S_DATA_SP rec{};
      rec.SP_ID = static_cast<uint32_t>(a.key);
      ASSERT_EQ(q->GetDataSP(&rec), 0);
      EXPECT_EQ(qxrel::SampleNumber(rec), a.sample) << "key " << a.key;
      q->Release(rec.Buffer);
    }
  }
  EXPECT_EQ(qxtest::QuerySql(*q, "select count(*) from sqlite_master where name = 'tmp'").integer, 0);
}

// A child that adds and deletes spectra of its own in a loop until it is killed, with a millisecond of other
// work after each; key 1 it never touches. Writes one byte once it has written.
[[noreturn]] void KeepWriting(const std::string& path, int ready) {
  CQuorlix* q = new CQuorlix();
  if (q->OpenDB(path.c_str(), "") != 0) _exit(2);
  bool told = false;
  for (int n = 2;; ++n) {
    qxsim::SpectrumDef d;
    d.peaks = qxsim::Ladder(300.0 + n % 50, 1.0, 30);
    const int32_t key = qxsim::AddSpectrum(*q, d);
    usleep(1000);
    if (key > 1) q->delDataSP(static_cast<uint32_t>(key));
    usleep(1000);
    if (!told && key > 1) told = qxrel::WriteAll(ready, "w", 1);
  }
}

// Reads and searches wait out the locks a writer holds for a moment, instead of reporting a spectrum that is
// there the whole time as missing.
TEST(Concurrency, SearchesFindTheirSpectrumWhileAnotherProcessWrites) {
  qxtest::TempDir dir;
  const std::string path = dir.file("busy.vtl");
  qxsim::SpectrumDef target;
  target.peaks = qxsim::Ladder(100.0, 1.0, 20);
  {
    qxtest::LibPtr q = qxtest::OpenLib(path);
    ASSERT_EQ(qxsim::AddSpectrum(*q, target), 1);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    KeepWriting(path, fds[1]);
  }
  close(fds[1]);
  char byte = 0;
  const bool writing = read(fds[0], &byte, 1) == 1;

  int searched = 0, found = 0, reads = 0;
  if (writing) {
    // The searcher's own library is another file, so that every search opens the busy one as well.
    qxtest::LibPtr q = qxtest::OpenLib(dir.file("own.vtl"));
    qxtest::LibPtr reader = qxtest::OpenLib(path);
    qxsim::QuerySet queries;
    queries.Add(2, {}, target.peaks);
    qxsim::FileList files;
    files.Add(path);
    S_SIMSEARCH_PARAM param = qxsim::PresenceParam();
    S_SEARCH_CONDLIST conds{};
    conds.nCount = 1;
    conds.Conds[0].nType = 1;  // the key range 1..1
    conds.Conds[0].nValue1 = 1;
    conds.Conds[0].nValue2 = 1;
    S_SEARCHSP_PARAM spParam = qxrel::OneFileSpParam(path, 5);
    std::vector<S_SP_PEAK> peaks;
    for (const qxsim::Peak& p : target.peaks) peaks.push_back({p.mz, p.intensity, 0, 1.0, 0, 0});
    S_DATA_SP query{};
    query.MSStage = 2;
    query.SpecPeakCount = static_cast<int32_t>(peaks.size());
    query.SpecPeakList = peaks.data();
    for (int i = 0; i < 100; ++i) {
      qxsim::SearchRun run = qxsim::RunSearch(*q, param, files, queries, &conds);
      ++searched;
      if (run.status == 0 && run.hits.size() == 1 && run.hits[0] == (qxsim::Hit{100, 1})) ++found;
      S_SIMSEARCH_RESULT result{};
      ++searched;
      if (q->searchSP(&query, &spParam, &result) == 0 && result.hitCount == 1 && result.hits[0].SP_ID == 1)
        ++found;
      q->Release(result.hits);
      S_DATA_SP rec{};
      rec.SP_ID = 1;
      if (reader->GetDataSP(&rec) == 0) ++reads;
      reader->Release(rec.Buffer);
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  ASSERT_TRUE(writing) << "the writer never wrote";
  EXPECT_EQ(found, searched);
  EXPECT_EQ(reads, 100);
  std::printf("  %d of %d searches found the spectrum beside the writer, %d of 100 reads read it\n", found,
              searched, reads);
}

}  // namespace

namespace {

// Between calls the library holds no lock on the file, whatever it keeps prepared: right after every reading
// operation another connection takes the file's exclusive lock without waiting.
TEST(Concurrency, NoLockIsHeldBetweenCalls) {
  qxtest::TempDir dir;
  const std::string path = dir.file("idle.vtl");
  qxtest::LibPtr q = qxtest::OpenLib(path);
  for (int n = 1; n <= 5; ++n) {
    SampleSpectrum s(n, 20);
    ASSERT_EQ(q->addDataSP(&s.rec), n);
    S_DATA_PK peak{};
    peak.MesuredMass = 100.0 + n;
    ASSERT_EQ(q->addDataPK(&peak), n);
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(other, 0);
  auto exclusive = [&](const char* after) {
    EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK)
        << "after " << after << ": " << sqlite3_errmsg(other);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  };
  S_DATA_SP rec{};
  rec.SP_ID = 3;
  ASSERT_EQ(q->GetDataSP(&rec), 0);
  exclusive("GetDataSP");
  S_SEARCH_COND cond{};
  cond.nType = 13;
  cond.dValue1 = 0;
  cond.dValue2 = 1000;
  for (int i = 0; i < 3; ++i) {
    CArray<uint32_t, uint32_t> ids;
    int32_t cancel = 0;
    ASSERT_EQ(q->IndexSearch_Ind(&cond, 1, &ids, &cancel), 0);
    exclusive("IndexSearch_Ind");
  }
  qxsim::QuerySet queries;
  std::vector<qxsim::Peak> peaks;
  for (const S_SP_PEAK& p : SampleSpectrum(3, 20).peaks) peaks.push_back({p.Mz, p.Intensity});
  queries.Add(1, {}, peaks);
  qxsim::FileList files;
  files.Add(path);
  S_SIMSEARCH_PARAM param = qxsim::PresenceParam();
  qxsim::SearchRun run = qxsim::RunSearch(*q, param, files, queries);
  ASSERT_EQ(run.status, 0);
  EXPECT_FALSE(run.hits.empty());
  exclusive("SimilaritySearch");
  uint32_t* linked = nullptr;
  EXPECT_EQ(q->GetLinkedSP(4, &linked), 3);
  exclusive("GetLinkedSP");
  double mass = 0;
  q->CalcTheoryMass("C6H12O6", &mass);
  exclusive("CalcTheoryMass");
  sqlite3_close(other);
}

}  // namespace

namespace {

// A process that takes the file's exclusive lock when `go` gives it a byte, says so on `told` ('L'), holds
// the lock for 20 s and then says 'R'.
[[noreturn]] void TakeLockWhenTold(const std::string& path, int go, int told) {
  qxfault::FilePlan().Disarm();
  char byte = 0;
  if (read(go, &byte, 1) != 1) _exit(2);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) _exit(3);
  sqlite3_busy_timeout(db, 30000);
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(4);
  qxrel::WriteAll(told, "L", 1);
  sleep(20);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  qxrel::WriteAll(told, "R", 1);
  _exit(0);
}

enum class LockedCall { kSimilaritySearch, kSearchSP, kGetLinkedSP };

class LockDuringCall : public ::testing::TestWithParam<LockedCall> {};

// Another program takes the file's lock a little way into a search and holds it for 20 s. The call waits for
// it once, ends its reading of the file when that wait runs out, and returns while the lock is still held,
// with the status it gives for a file locked before the call; it does not wait again for every spectrum left.
TEST_P(LockDuringCall, IsWaitedForOnceNotForEverySpectrumLeft) {
  qxtest::TempDir dir;
  const std::string path = dir.file("locked.vtl");
  qxfault::ScopedFaultVfs vfs;
  qxtest::LibPtr q = qxtest::OpenLib(path);
  SampleSpectrum s(1, 60);
  ASSERT_EQ(q->addDataSP(&s.rec), 1);
  for (int n = 1; n <= 3; ++n) {
    S_DATA_PK peak{};
    ASSERT_EQ(q->addDataPK(&peak), n);
  }
  qxsim::DuplicateSpectra(*q, 12);  // 4096 spectra

  int go[2], told[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(told), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(go[1]);
    close(told[0]);
    TakeLockWhenTold(path, go[0], told[1]);
  }
  close(go[0]);
  close(told[1]);

  // Every read from the file is slowed, so that the call lasts well beyond the moment the lock is taken.
  qxfault::Plan& plan = qxfault::FilePlan();
  plan.ops = qxfault::kRead;
  plan.readDelayUs = 300;
  plan.signalAt = 200;
  plan.signalFd = go[1];
  plan.Arm(0, false);
  const auto start = std::chrono::steady_clock::now();
  int32_t status = -99;
  SampleQuery query(s);
  switch (GetParam()) {
    case LockedCall::kSimilaritySearch: {
      qxsim::FileList files;
      files.Add(path);
      qxsim::QuerySet queries;
      std::vector<qxsim::Peak> peaks;
      for (const S_SP_PEAK& p : s.peaks) peaks.push_back({p.Mz, p.Intensity});
      queries.Add(s.rec.MSStage, {}, peaks);
      S_SIMSEARCH_PARAM param = qxsim::PresenceParam();
      status = qxsim::RunSearch(*q, param, files, queries).status;
      break;
    }
    case LockedCall::kSearchSP: {
      S_SEARCHSP_PARAM param = qxrel::OneFileSpParam(path, 5);
      S_SIMSEARCH_RESULT result{};
      status = q->searchSP(&s.rec, &param, &result);
      if (status == 0) q->Release(result.hits);
      break;
    }
    case LockedCall::kGetLinkedSP: {
      uint32_t* keys = nullptr;
      status = q->GetLinkedSP(2, &keys);
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  plan.Disarm();
  plan.Reset();

  // What the other program said by now: 'L' once it held the lock, 'R' once it let go.
  fcntl(told[0], F_SETFL, O_NONBLOCK);
  char said[4] = {};
  const ssize_t n = read(told[0], said, sizeof said);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(go[1]);
  close(told[0]);
  ASSERT_GE(n, 1) << "the lock was taken only after the call returned, after " << seconds << " s";
  EXPECT_EQ(std::string(said, static_cast<size_t>(n)), "L") << "the call outlasted the 20 s lock";
  if (GetParam() == LockedCall::kGetLinkedSP) {
    EXPECT_EQ(status, -5);
    EXPECT_EQ(q->m_errText, u"5:database is locked\n");
  } else {
    EXPECT_EQ(status, 0);
  }
  EXPECT_FALSE(q->m_db->inTransaction());
  std::printf("  the call returned %.1f s after it began\n", seconds);
}

INSTANTIATE_TEST_SUITE_P(Calls, LockDuringCall,
                         ::testing::Values(LockedCall::kSimilaritySearch, LockedCall::kSearchSP,
                                           LockedCall::kGetLinkedSP),
                         [](const ::testing::TestParamInfo<LockedCall>& info) {
                           switch (info.param) {
                             case LockedCall::kSimilaritySearch:
                               return std::string("SimilaritySearch");
                             case LockedCall::kSearchSP:
                               return std::string("searchSP");
                             default:
                               return std::string("GetLinkedSP");
                           }
                         });

// A process that holds a read transaction on the file, and with it the file's SHARED lock, for 9 s: it says
// 'L' on `told` once it holds it and 'R' once it has let go.
[[noreturn]] void HoldReadLock(const std::string& path, const std::string& key, int told) {
  qxrel::RawDb db(path, key);
  if (!db.ok() ||
      sqlite3_exec(db.get(), "BEGIN; SELECT count(*) FROM MSMSSP;", nullptr, nullptr, nullptr) != SQLITE_OK)
    _exit(3);
  qxrel::WriteAll(told, "L", 1);
  sleep(9);
  sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
  qxrel::WriteAll(told, "R", 1);
  _exit(0);
}

struct LockedWrite {
  const char* name;
  bool replace;  // repDataSP of spectrum 1, else addDataSP
  const char* key;
};

void PrintTo(const LockedWrite& w, std::ostream* os) { *os << w.name; }

class WriteUnderReadLock : public ::testing::TestWithParam<LockedWrite> {};

// A write of 16 MB asks for the file's exclusive lock at every cache spill and again at COMMIT. Beside
// another process's read lock, held from before the call for a little less than two budgets, all these waits
// share one budget: the write fails with its database-error status while the lock is still held, and leaves
// the file as it was.
TEST_P(WriteUnderReadLock, WaitsOneBudgetInAll) {
  const LockedWrite& c = GetParam();
  qxtest::ScopedTZ tz("UTC");
  qxtest::TempDir dir;
  const std::string path = dir.file("read-locked.vtl");
  const std::string rows = "select group_concat(SP_ID || ':' || length(SpecComment)) from MSMSSP";
  std::string before;
  {
    qxtest::LibPtr q = qxtest::OpenLib(path, c.key);
    SampleSpectrum s(1, 20);
    ASSERT_EQ(q->addDataSP(&s.rec), 1);
    before = qxtest::QuerySql(*q, rows).text;
  }
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(told[0]);
    HoldReadLock(path, c.key, told[1]);
  }
  close(told[1]);
  char byte = 0;
  const bool locked = read(told[0], &byte, 1) == 1 && byte == 'L';

  qxtest::LibPtr q = qxtest::OpenLib(path, c.key);
  SampleSpectrum large(2, 20);
  const std::string comment(8 << 20, 'c');
  large.rec.SpecComment = const_cast<char*>(comment.c_str());
  const auto start = std::chrono::steady_clock::now();
  const int32_t status = locked ? (c.replace ? q->repDataSP(1, &large.rec) : q->addDataSP(&large.rec)) : 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::u16string line = q->m_errText;

  fcntl(told[0], F_SETFL, O_NONBLOCK);
  char said[4] = {};
  const ssize_t n = read(told[0], said, sizeof said);
  int exited = 0;
  waitpid(pid, &exited, 0);
  close(told[0]);
  ASSERT_TRUE(locked) << "the other process took no read lock";
  EXPECT_EQ(status, c.replace ? -5 : -3);
  EXPECT_EQ(line.rfind(u"5:database is locked", 0), 0u) << std::string(line.begin(), line.end());
  EXPECT_EQ(n > 0 ? std::string(said, static_cast<size_t>(n)) : std::string(), "")
      << "the write outlasted the other process's lock";
  EXPECT_FALSE(q->m_db->inTransaction());
  // Its lock gone, the file is as it was, and the same write now goes through.
  ASSERT_TRUE(WIFEXITED(exited) && WEXITSTATUS(exited) == 0);
  EXPECT_EQ(qxtest::QuerySql(*q, rows).text, before);
  EXPECT_EQ(c.replace ? q->repDataSP(1, &large.rec) : q->addDataSP(&large.rec), c.replace ? 0 : 2);
  std::printf("  status %d after %.1f s\n", status, seconds);
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteUnderReadLock,
                         ::testing::Values(LockedWrite{"add", false, ""},
                                           LockedWrite{"replacement", true, ""},
                                           LockedWrite{"keyedAdd", false, kKey},
                                           LockedWrite{"keyedReplacement", true, kKey}),
                         [](const ::testing::TestParamInfo<LockedWrite>& info) { return info.param.name; });

// A process that adds small spectra without pause, until it is killed; it writes a byte once its first add is
// in.
[[noreturn]] void AddWithoutPause(const std::string& path, const char* key, int ready) {
  CQuorlix* q = new CQuorlix();
  if (q->OpenDB(path.c_str(), key) != 0) _exit(2);
  bool told = false;
  for (int n = 1;; ++n) {
    SampleSpectrum s(n, 5);
    const int32_t added = q->addDataSP(&s.rec);
    if (!told && added > 0) told = qxrel::WriteAll(ready, "w", 1);
  }
}

// Beside a writer that commits without pause, a second writer still gets its turn between the other's
// transactions: every one of its adds (100 kB each) succeeds, long before the five seconds run out.
TEST(Concurrency, AWriterGetsItsTurnBesideOneThatNeverPauses) {
  qxtest::ScopedTZ tz("UTC");
  for (const char* key : {"", kKey}) {
    SCOPED_TRACE(*key ? "keyed file" : "plain file");
    qxtest::TempDir dir;
    const std::string path = dir.file("busy.vtl");
    qxtest::OpenLib(path, key).reset();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      AddWithoutPause(path, key, fds[1]);
    }
    close(fds[1]);
    char byte = 0;
    const bool writing = read(fds[0], &byte, 1) == 1;
    close(fds[0]);

    qxtest::LibPtr q = qxtest::OpenLib(path, key);
    int succeeded = 0;
    double longest = 0.0, total = 0.0;
    const std::string comment(100 * 1024, 'c');
    for (int i = 0; writing && i < 20; ++i) {
      SampleSpectrum s(100000 + i, 20);
      s.rec.SpecComment = const_cast<char*>(comment.c_str());
      const auto t0 = std::chrono::steady_clock::now();
      const int32_t added = q->addDataSP(&s.rec);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      EXPECT_GT(added, 0) << "add " << i << " after " << seconds
                          << " s: " << std::string(q->m_errText.begin(), q->m_errText.end());
      succeeded += added > 0;
      longest = std::max(longest, seconds);
      total += seconds;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(writing) << "the other writer never wrote";
    std::printf("  %s: %d of 20 adds beside the writer succeeded, mean %.0f ms, longest %.0f ms\n",
                *key ? "keyed" : "plain", succeeded, total / 20 * 1e3, longest * 1e3);
  }
}

}  // namespace

namespace {

// Objects on six threads at once, each its own, on one file, as hosts may run them: every open, add, read and
// search succeeds. The test's process touches the engine first from these threads, so that a ThreadSanitizer
// build sees the engine's first initialisation race if it were left to them.
TEST(Threads, ObjectsOnSeveralThreadsShareNothing) {
  qxtest::TempDir dir;
  const std::string path = dir.file("threads.vtl");
  // The file is made by another process, so that this one has not yet initialised the engine.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CQuorlix* q = new CQuorlix();
    SampleSpectrum s(1, 20);
    _exit(q->OpenDB(path.c_str(), "") == 0 && q->addDataSP(&s.rec) == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<int> failures(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &path, &failures] {
      int& failed = failures[static_cast<size_t>(t)];
      for (int round = 0; round < 3; ++round) {
        CQuorlix* q = new CQuorlix();
        failed += q->OpenDB(path.c_str(), "") != 0;
        for (int i = 0; i < 3; ++i) {
          SampleSpectrum s(10 + t, 20);
          failed += q->addDataSP(&s.rec) <= 0;
          S_DATA_SP rec{};
          rec.SP_ID = 1;
          const int32_t read = q->GetDataSP(&rec);
          failed += read != 0;
          if (read == 0) q->Release(rec.Buffer);
          S_SEARCHSP_PARAM param = qxrel::OneFileSpParam(path, 3);
          S_SIMSEARCH_RESULT result{};
          const int32_t searched = q->searchSP(&s.rec, &param, &result);
          failed += searched != 0 || result.hitCount == 0;
          if (searched == 0) q->Release(result.hits);
          S_SEARCH_COND cond{};
          cond.nType = 13;
          cond.dValue1 = 0;
          cond.dValue2 = 1000;
          CArray<uint32_t, uint32_t> ids;
          int32_t cancel = 0;
          failed += q->IndexSearch_Ind(&cond, 1, &ids, &cancel) != 0 || ids.GetSize() == 0;
        }
        q->Dispose();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
