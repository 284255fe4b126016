#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fault_vfs.h"
#include "library_store/cquorlix.h"
#include "reliability_support.h"
#include "test_support.h"

// Two child processes add and replace spectra in one keyed library file at once and are killed at random
// moments. After every kill the file opens with its key, is sound, holds no key twice, and every spectrum a
// child was told about reads back whole. A creation cut off at any file operation leaves a path that opens as
// a library.

namespace {

using qxrel::SampleSpectrum;

constexpr const char* kKey = "crash safety key";

enum MessageKind : int32_t { kAdded = 1, kReplacing = 2, kReplaced = 3 };

// One report of the child, written in one piece (well below the pipe's atomic size).
struct Message {
  int32_t kind;
  uint32_t key;
  int32_t sample;
};

// The child: never returns. Reports a ready byte once the file is open, then each add after it returned its
// key, and each replacement before and after it ran. Exit codes other than death by the parent's signal are
// failures.
[[noreturn]] void RunWriter(const std::string& path, int fd, int go, int firstSample, uint32_t seed) {
  CQuorlix* q = new CQuorlix();
  if (q->OpenDB(path.c_str(), kKey) != 0) _exit(2);
  if (!qxrel::WriteAll(fd, "r", 1)) _exit(3);
  // Writing starts once every writer has opened the file: an open beside a writer that commits without pause
  // would wait long for its turn.
  char byte;
  if (read(go, &byte, 1) != 1) _exit(3);
  std::mt19937 rng(seed);
  int sample = firstSample;
  // Only its own rows are replaced, so that the reports about a key all come through one pipe, in order.
  std::vector<uint32_t> mine;
  for (;;) {
    SampleSpectrum added(++sample);
    const int32_t key = q->addDataSP(&added.rec);
    if (key <= 0) _exit(4);
    mine.push_back(static_cast<uint32_t>(key));
    Message m{kAdded, static_cast<uint32_t>(key), sample};
    if (!qxrel::WriteAll(fd, &m, sizeof m)) _exit(3);
    if (rng() % 3 == 0) {
      const uint32_t target = mine[rng() % mine.size()];
      SampleSpectrum replacement(++sample);
      Message start{kReplacing, target, sample};
      if (!qxrel::WriteAll(fd, &start, sizeof start)) _exit(3);
      if (q->repDataSP(target, &replacement.rec) != 0) _exit(5);
      Message done{kReplaced, target, sample};
      if (!qxrel::WriteAll(fd, &done, sizeof done)) _exit(3);
    }
  }
}

// Samples a key may hold: the one last known to be stored, and one whose replacement was under way at the
// kill.
struct Expected {
  int stored = -1;
  int pending = -1;
};

TEST(CrashSafety, KilledWriterLosesNothingItReported) {
  // Dates of the samples round-trip exactly in UTC; the child inherits the zone.
  qxtest::ScopedTZ tz("UTC");
  qxtest::TempDir dir;
  const std::string path = dir.file("crash.vtl");
  {
    qxtest::LibPtr q = qxtest::OpenLib(path, kKey);
    ASSERT_TRUE(q->IsOpenDB());
  }

  constexpr int kKills = 15;
  std::mt19937 rng(20251226);
  std::map<uint32_t, Expected> expected;
  std::set<uint32_t> checked;
  int64_t reportedAdds = 0, reportedReplacements = 0, rowsChecked = 0, midWrite = 0;
  for (int cycle = 0; cycle < kKills; ++cycle) {
    SCOPED_TRACE("kill " + std::to_string(cycle + 1));
    constexpr int kWriters = 2;
    int fds[kWriters][2];
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pids[kWriters];
    for (int w = 0; w < kWriters; ++w) {
      ASSERT_EQ(pipe(fds[w]), 0);
      const uint32_t seed = static_cast<uint32_t>(rng());
      pids[w] = fork();
      ASSERT_GE(pids[w], 0);
      if (pids[w] == 0) {
        close(fds[w][0]);
        close(go[1]);
        RunWriter(path, fds[w][1], go[0], (cycle * kWriters + w + 1) * 100000, seed);
      }
      close(fds[w][1]);
    }
    close(go[0]);
    bool ready = true;
    for (int w = 0; w < kWriters; ++w) {
      char byte = 0;
      ready = read(fds[w][0], &byte, 1) == 1 && ready;
    }
    EXPECT_TRUE(qxrel::WriteAll(go[1], "gg", kWriters));
    close(go[1]);
    // The writers die one after the other, each at a moment of its own.
    for (int w = 0; w < kWriters; ++w) {
      if (ready) {
        const long ms = static_cast<long>(rng() % 100);
        timespec pause{ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
      }
      kill(pids[w], SIGKILL);
    }
    for (int w = 0; w < kWriters; ++w) {
      int wstatus = 0;
      ASSERT_EQ(waitpid(pids[w], &wstatus, 0), pids[w]);
      const std::vector<char> bytes = qxrel::ReadAll(fds[w][0]);
      ASSERT_TRUE(ready) << "a writer did not open the file";
      ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL)
          << "writer " << w << " ended by itself, exit code "
          << (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);

      // A report cut by the kill is dropped: its operation may or may not have finished.
      for (size_t at = 0; at + sizeof(Message) <= bytes.size(); at += sizeof(Message)) {
        Message m;
        std::memcpy(&m, bytes.data() + at, sizeof m);
        Expected& e = expected[m.key];
        if (m.kind == kAdded) {
          EXPECT_EQ(e.stored, -1) << "key " << m.key << " was given out before";
          e = Expected{m.sample, -1};
          ++reportedAdds;
        } else if (m.kind == kReplacing) {
          e.pending = m.sample;
        } else {
          e = Expected{m.sample, -1};
          ++reportedReplacements;
        }
      }
    }

    // A journal left behind means a kill fell inside a write transaction, which the next open rolls back.
    std::error_code ec;
    if (std::filesystem::file_size(path + "-journal", ec) > 0 && !ec) ++midWrite;

    qxtest::LibPtr q = qxtest::NewLib();
    ASSERT_EQ(q->OpenDB(path.c_str(), kKey), 0) << "the file does not open after the kill";
    ASSERT_EQ(qxrel::IntegrityCheck(q->m_db->handle()), "ok");
    int32_t* keys = nullptr;
    const int32_t count = q->getIDList(0, &keys);
    ASSERT_GE(count, 0);
    std::set<uint32_t> present(keys, keys + count);
    EXPECT_EQ(present.size(), static_cast<size_t>(count)) << "a key is held twice";
    for (auto& [key, e] : expected) {
      SCOPED_TRACE("key " + std::to_string(key));
      EXPECT_TRUE(present.count(key)) << "a reported spectrum is gone";
    }
    // Every row, reported or not, is one whole sample; a reported key holds what was reported for it. Rows of
    // writers killed before were read back then and no writer touches them again: they are read once more
    // only after the last kill.
    for (uint32_t key : present) {
      if (cycle + 1 < kKills && !checked.insert(key).second) continue;
      SCOPED_TRACE("key " + std::to_string(key));
      S_DATA_SP rec{};
      rec.SP_ID = key;
      ASSERT_EQ(q->GetDataSP(&rec), 0);
      ++rowsChecked;
      EXPECT_EQ(qxrel::SampleMismatch(rec), "");
      const int s = qxrel::SampleNumber(rec);
      auto it = expected.find(key);
      if (it != expected.end()) {
        EXPECT_TRUE(s == it->second.stored || s == it->second.pending)
            << "holds sample " << s << ", reported " << it->second.stored;
      }
      // An add whose report the kill cut is known from now on: a later replacement of it is checked against
      // what the row held, and no later add may be given its key.
      expected[key] = Expected{s, -1};
      q->Release(rec.Buffer);
    }
  }
  std::printf(
      "  %d kills survived (%lld inside a write); %lld adds and %lld replacements reported, %lld rows read "
      "back whole\n",
      kKills, static_cast<long long>(midWrite), static_cast<long long>(reportedAdds),
      static_cast<long long>(reportedReplacements), static_cast<long long>(rowsChecked));
  EXPECT_GT(reportedAdds, 0) << "the kills came too early to test anything";
}

// A host killed while it creates a library, at each file operation of the creation in turn (every one for a
// plain file, a spread for a keyed one, whose every open takes its key derivation), leaves a path that opens
// as a library.
TEST(CrashSafety, KilledCreationLeavesAPathThatOpens) {
  qxtest::TempDir dir;
  const std::string path = dir.file("new.vtl");
  qxfault::ScopedFaultVfs vfs;
  qxfault::Plan& plan = qxfault::FilePlan();
  for (const char* key : {"", kKey}) {
    SCOPED_TRACE(*key ? "keyed" : "plain");
    auto clear = [&] {
      std::remove(path.c_str());
      std::remove((path + "-journal").c_str());
    };
    clear();
    plan.Arm(0, false);
    {
      qxtest::LibPtr q = qxtest::NewLib();
      ASSERT_EQ(q->OpenDB(path.c_str(), key), 0);
    }
    plan.Disarm();
    const int64_t points = plan.calls;
    ASSERT_GT(points, 3);
    const int64_t stride = *key ? points / 8 + 1 : 1;
    int killed = 0, leftEmpty = 0;
    for (int64_t at = 1; at <= points; at += stride) {
      SCOPED_TRACE("killed at file operation " + std::to_string(at) + " of " + std::to_string(points));
      clear();
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        plan.killInstead = true;
        plan.Arm(at, false);
        CQuorlix* q = new CQuorlix();
        q->OpenDB(path.c_str(), key);
        _exit(1);
      }
      int wstatus = 0;
      ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
      ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the creation was not cut off";
      ++killed;
      std::error_code ec;
      if (std::filesystem::exists(path) && std::filesystem::file_size(path, ec) == 0) ++leftEmpty;

      qxtest::LibPtr q = qxtest::NewLib();
      ASSERT_EQ(q->OpenDB(path.c_str(), key), 0) << std::string(q->m_errText.begin(), q->m_errText.end());
      EXPECT_EQ(q->m_spColNames.size(), 66u);
      EXPECT_EQ(qxrel::IntegrityCheck(q->m_db->handle()), "ok");
      SampleSpectrum s(1);
      EXPECT_EQ(q->addDataSP(&s.rec), 1);
      char type = 0;
      char *author, *comment, *version;
      ASSERT_EQ(q->GetLibraryProperty(&type, &author, &comment, &version), 0);
      EXPECT_STREQ(version, "1.1");
    }
    std::printf("  %s: %d kills during the creation, %d of them left an empty file\n",
                *key ? "keyed" : "plain", killed, leftEmpty);
  }
}

}  // namespace
