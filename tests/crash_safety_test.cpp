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

#include "library_store/cquorlix.h"
#include "reliability_support.h"
#include "test_support.h"

// A child process adds and replaces spectra in one keyed library file and is killed at random moments. After every
// kill the file opens with its key, is sound, and every spectrum the child was told about reads back whole.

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

bool WriteAll(int fd, const void* data, size_t n) {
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

// The child: never returns. Reports a ready byte once the file is open, then each add after it returned its key,
// and each replacement before and after it ran. Exit codes other than death by the parent's signal are failures.
[[noreturn]] void RunWriter(const std::string& path, int fd, int firstSample, uint32_t seed) {
  CQuorlix* q = new CQuorlix();
  if (q->OpenDB(path.c_str(), kKey) != 0) _exit(2);
  if (!WriteAll(fd, "r", 1)) _exit(3);
  std::mt19937 rng(seed);
  int sample = firstSample;
  for (;;) {
    SampleSpectrum added(++sample);
    const int32_t key = q->addDataSP(&added.rec);
    if (key <= 0) _exit(4);
    Message m{kAdded, static_cast<uint32_t>(key), sample};
    if (!WriteAll(fd, &m, sizeof m)) _exit(3);
    if (rng() % 3 == 0) {
      const uint32_t target = 1 + static_cast<uint32_t>(rng() % static_cast<uint32_t>(key));
      SampleSpectrum replacement(++sample);
      Message start{kReplacing, target, sample};
      if (!WriteAll(fd, &start, sizeof start)) _exit(3);
      if (q->repDataSP(target, &replacement.rec) != 0) _exit(5);
      Message done{kReplaced, target, sample};
      if (!WriteAll(fd, &done, sizeof done)) _exit(3);
    }
  }
}

// Samples a key may hold: the one last known to be stored, and one whose replacement was under way at the kill.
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
  int64_t reportedAdds = 0, reportedReplacements = 0, rowsChecked = 0, midWrite = 0;
  for (int cycle = 0; cycle < kKills; ++cycle) {
    SCOPED_TRACE("kill " + std::to_string(cycle + 1));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      RunWriter(path, fds[1], (cycle + 1) * 100000, static_cast<uint32_t>(rng()));
    }
    close(fds[1]);
    char ready = 0;
    const ssize_t got = read(fds[0], &ready, 1);
    if (got == 1) {
      const long ms = static_cast<long>(rng() % 100);
      timespec pause{ms / 1000, (ms % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    std::vector<char> bytes;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    close(fds[0]);
    ASSERT_EQ(got, 1) << "the writer did not open the file";
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL)
        << "the writer ended by itself, exit code " << (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);

    // A journal left behind means the kill fell inside a write transaction, which the next open rolls back.
    std::error_code ec;
    if (std::filesystem::file_size(path + "-journal", ec) > 0 && !ec) ++midWrite;

    // A report cut by the kill is dropped: its operation may or may not have finished.
    for (size_t at = 0; at + sizeof(Message) <= bytes.size(); at += sizeof(Message)) {
      Message m;
      std::memcpy(&m, bytes.data() + at, sizeof m);
      Expected& e = expected[m.key];
      if (m.kind == kAdded) {
        e = Expected{m.sample, -1};
        ++reportedAdds;
      } else if (m.kind == kReplacing) {
        e.pending = m.sample;
      } else {
        e = Expected{m.sample, -1};
        ++reportedReplacements;
      }
    }

    qxtest::LibPtr q = qxtest::NewLib();
    ASSERT_EQ(q->OpenDB(path.c_str(), kKey), 0) << "the file does not open after the kill";
    ASSERT_EQ(qxrel::IntegrityCheck(q->m_db->handle()), "ok");
    int32_t* keys = nullptr;
    const int32_t count = q->getIDList(0, &keys);
    ASSERT_GE(count, 0);
    std::set<uint32_t> present(keys, keys + count);
    for (auto& [key, e] : expected) {
      SCOPED_TRACE("key " + std::to_string(key));
      EXPECT_TRUE(present.count(key)) << "a reported spectrum is gone";
    }
    // Every row, reported or not, is one whole sample; a reported key holds what was reported for it.
    for (uint32_t key : present) {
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
      // An add whose report the kill cut is known from now on, so that a later replacement of it is checked
      // against what the row held.
      expected[key] = Expected{s, -1};
      q->Release(rec.Buffer);
    }
  }
  std::printf("  %d kills survived (%lld inside a write); %lld adds and %lld replacements reported, %lld rows read "
              "back whole\n",
              kKills, static_cast<long long>(midWrite), static_cast<long long>(reportedAdds),
              static_cast<long long>(reportedReplacements), static_cast<long long>(rowsChecked));
  EXPECT_GT(reportedAdds, 0) << "the kills came too early to test anything";
}

}  // namespace
