#ifndef QUORLIX_TEST_FAULT_VFS_H
#define QUORLIX_TEST_FAULT_VFS_H

// Fault injection through SQLite's own interfaces, for the test suite only: a VFS that wraps the default one
// and fails chosen file operations, and a memory allocator that fails chosen allocations (with operatorNew
// set, the test program's operator new as well: failing_new.cpp). Both count calls only while armed; a plan
// fails call number failAt (1-based) and, when persistent, every later one too.

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qxfault {

enum FileOp : unsigned { kRead = 1, kWrite = 2, kSync = 4, kTruncate = 8, kAnyFileOp = 15 };

struct Plan {
  // Read by every allocation on every thread, so the fields that change while armed are atomic; the others
  // are set only while disarmed.
  std::atomic<bool> armed{false};
  int64_t failAt = 0;
  bool persistent = false;
  unsigned ops = kAnyFileOp;  // file operations that count (the allocator ignores it)
  bool diskFull = false;      // failing writes report SQLITE_FULL instead of SQLITE_IOERR_WRITE
  bool readOnly = false;      // database files open read-only, as on read-only media (the file plan only)
  bool killInstead = false;   // the process dies at the failing file operation, as a killed host would
  bool operatorNew = false;   // the C++ operator new counts and fails too, as in real exhaustion (allocator)
  // The file plan only: every counted read first sleeps this long, as on a slow medium; at counted call
  // signalAt a byte is written to signalFd, so that another process can act at that point of an operation.
  int readDelayUs = 0;
  int64_t signalAt = 0;
  int signalFd = -1;
  std::atomic<int64_t> calls{0};            // counted calls so far
  std::atomic<int64_t> injected{0};         // failures returned so far
  std::atomic<bool> ownAllocations{false};  // the test's own work: operator new neither counts nor fails
  void Reset() {
    Disarm();
    failAt = 0;
    persistent = false;
    ops = kAnyFileOp;
    diskFull = readOnly = killInstead = operatorNew = false;
    readDelayUs = 0;
    signalAt = 0;
    signalFd = -1;
    ownAllocations = false;
    calls = 0;
    injected = 0;
  }
  void Arm(int64_t at, bool persist) {
    failAt = at;
    persistent = persist;
    calls = 0;
    injected = 0;
    armed.store(true, std::memory_order_release);
  }
  void Disarm() { armed.store(false, std::memory_order_release); }
  // Counts one call; true when it is to fail.
  bool Hit() {
    if (!armed.load(std::memory_order_acquire)) return false;
    const int64_t n = ++calls;
    const bool fail = failAt > 0 && (n == failAt || (persistent && n > failAt));
    if (fail) ++injected;
    return fail;
  }
  // The same for one C++ allocation, which counts only when the plan takes them in.
  bool HitNew() {
    return armed.load(std::memory_order_acquire) && operatorNew && !ownAllocations.load() && Hit();
  }
};

inline Plan& FilePlan() {
  static Plan plan;
  return plan;
}
inline Plan& MemoryPlan() {
  static Plan plan;
  return plan;
}

// The test's own work between the calls it runs with a plan armed (building records, writing out results):
// for the scope, its C++ allocations neither count nor fail.
class ScopedOwnAllocations {
 public:
  ScopedOwnAllocations() { MemoryPlan().ownAllocations = true; }
  ~ScopedOwnAllocations() { MemoryPlan().ownAllocations = false; }
  ScopedOwnAllocations(const ScopedOwnAllocations&) = delete;
  ScopedOwnAllocations& operator=(const ScopedOwnAllocations&) = delete;
};

namespace detail {

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;  // lies right behind this struct, in the space SQLite gives every file
};

inline sqlite3_vfs*& RealVfs() {
  static sqlite3_vfs* real = nullptr;
  return real;
}

inline sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

inline bool Fails(FileOp op) {
  Plan& p = FilePlan();
  if (!(p.ops & op)) return false;
  const bool armed = p.armed;
  if (op == kRead && p.readDelayUs > 0 && armed) usleep(static_cast<useconds_t>(p.readDelayUs));
  const bool fail = p.Hit();
  if (armed && p.signalAt > 0 && p.calls == p.signalAt && p.signalFd >= 0) {
    const char byte = 'S';
    if (write(p.signalFd, &byte, 1) != 1) p.signalFd = -1;
  }
  if (fail && p.killInstead) _exit(0);
  return fail;
}

inline int Close(sqlite3_file* f) {
  sqlite3_file* r = Real(f);
  int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
}
inline int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  if (Fails(kRead)) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xRead(Real(f), buf, n, at);
}
inline int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (Fails(kWrite)) return FilePlan().diskFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  return Real(f)->pMethods->xWrite(Real(f), buf, n, at);
}
inline int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (Fails(kTruncate)) return SQLITE_IOERR_TRUNCATE;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
// No power is lost in these tests, so the real sync is left out: it would only cost time.
inline int Sync(sqlite3_file*, int) { return Fails(kSync) ? SQLITE_IOERR_FSYNC : SQLITE_OK; }
inline int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
inline int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
inline int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
inline int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
inline int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
inline int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
inline int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
inline int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
inline int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
inline void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
inline int ShmUnmap(sqlite3_file* f, int deleteFlag) {
  return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
}
inline int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), at, n, out);
}
inline int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), at, p);
}

inline const sqlite3_io_methods* ShimMethods() {
  static const sqlite3_io_methods methods = {3,
                                             Close,
                                             Read,
                                             Write,
                                             Truncate,
                                             Sync,
                                             FileSize,
                                             Lock,
                                             Unlock,
                                             CheckReservedLock,
                                             FileControl,
                                             SectorSize,
                                             DeviceCharacteristics,
                                             ShmMap,
                                             ShmLock,
                                             ShmBarrier,
                                             ShmUnmap,
                                             Fetch,
                                             Unfetch};
  return &methods;
}

inline int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->base.pMethods = nullptr;
  // What the real VFS does when the medium refuses O_RDWR: the database is opened for reading only.
  if (FilePlan().readOnly && (flags & SQLITE_OPEN_MAIN_DB))
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  int rc = RealVfs()->xOpen(RealVfs(), name, shim->real, flags, outFlags);
  // SQLite closes a file whose open failed only when its methods are set.
  if (shim->real->pMethods) shim->base.pMethods = ShimMethods();
  return rc;
}
inline int Delete(sqlite3_vfs*, const char* name, int syncDir) {
  return RealVfs()->xDelete(RealVfs(), name, syncDir);
}
inline int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return RealVfs()->xAccess(RealVfs(), name, flags, out);
}
inline int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return RealVfs()->xFullPathname(RealVfs(), name, n, out);
}
inline void* DlOpen(sqlite3_vfs*, const char* name) { return RealVfs()->xDlOpen(RealVfs(), name); }
inline void DlError(sqlite3_vfs*, int n, char* out) { RealVfs()->xDlError(RealVfs(), n, out); }
inline void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return RealVfs()->xDlSym(RealVfs(), h, sym);
}
inline void DlClose(sqlite3_vfs*, void* h) { RealVfs()->xDlClose(RealVfs(), h); }
inline int Randomness(sqlite3_vfs*, int n, char* out) { return RealVfs()->xRandomness(RealVfs(), n, out); }
inline int Sleep(sqlite3_vfs*, int us) { return RealVfs()->xSleep(RealVfs(), us); }
inline int CurrentTime(sqlite3_vfs*, double* out) { return RealVfs()->xCurrentTime(RealVfs(), out); }
inline int GetLastError(sqlite3_vfs*, int n, char* out) {
  return RealVfs()->xGetLastError(RealVfs(), n, out);
}
inline int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return RealVfs()->xCurrentTimeInt64(RealVfs(), out);
}

// Lives as long as the process: connections opened through it may outlast its registration.
inline sqlite3_vfs* ShimVfs() {
  static sqlite3_vfs vfs;
  return &vfs;
}

}  // namespace detail

// Makes the fault VFS SQLite's default for the scope (the library's opens take the default) and unregisters
// it at the end. Connections opened through it must be closed before the scope ends.
class ScopedFaultVfs {
 public:
  ScopedFaultVfs() {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (!real) throw std::runtime_error("no default VFS");
    detail::RealVfs() = real;
    sqlite3_vfs* v = detail::ShimVfs();
    std::memset(v, 0, sizeof *v);
    v->iVersion = 2;
    v->szOsFile = static_cast<int>(sizeof(detail::ShimFile)) + real->szOsFile;
    v->mxPathname = real->mxPathname;
    v->zName = "quorlix-fault";
    v->xOpen = detail::Open;
    v->xDelete = detail::Delete;
    v->xAccess = detail::Access;
    v->xFullPathname = detail::FullPathname;
    v->xDlOpen = detail::DlOpen;
    v->xDlError = detail::DlError;
    v->xDlSym = detail::DlSym;
    v->xDlClose = detail::DlClose;
    v->xRandomness = detail::Randomness;
    v->xSleep = detail::Sleep;
    v->xCurrentTime = detail::CurrentTime;
    v->xGetLastError = detail::GetLastError;
    v->xCurrentTimeInt64 = detail::CurrentTimeInt64;
    FilePlan().Reset();
    if (sqlite3_vfs_register(v, 1) != SQLITE_OK) throw std::runtime_error("sqlite3_vfs_register failed");
  }
  ~ScopedFaultVfs() {
    FilePlan().Disarm();
    sqlite3_vfs_unregister(detail::ShimVfs());
    sqlite3_vfs_register(detail::RealVfs(), 1);
  }
  ScopedFaultVfs(const ScopedFaultVfs&) = delete;
  ScopedFaultVfs& operator=(const ScopedFaultVfs&) = delete;
};

namespace detail {

inline sqlite3_mem_methods& SavedMemory() {
  static sqlite3_mem_methods saved;
  return saved;
}
inline void* Malloc(int n) { return MemoryPlan().Hit() ? nullptr : SavedMemory().xMalloc(n); }
inline void Free(void* p) { SavedMemory().xFree(p); }
inline void* Realloc(void* p, int n) { return MemoryPlan().Hit() ? nullptr : SavedMemory().xRealloc(p, n); }
inline int Size(void* p) { return SavedMemory().xSize(p); }
inline int Roundup(int n) { return SavedMemory().xRoundup(n); }
inline int Init(void* app) { return SavedMemory().xInit(app); }
inline void Shutdown(void* app) { SavedMemory().xShutdown(app); }

}  // namespace detail

// Puts the failing allocator under SQLite for the scope: SQLite takes a new allocator only while it is shut
// down, so both ends shut it down and initialise it again. No connection may be open at either end. The
// allocator forwards to the one that was installed before, so blocks allocated earlier are freed by their own
// allocator.
class ScopedFailingMalloc {
 public:
  ScopedFailingMalloc() {
    MemoryPlan().Reset();
    if (sqlite3_shutdown() != SQLITE_OK) throw std::runtime_error("sqlite3_shutdown failed");
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &detail::SavedMemory());
    static sqlite3_mem_methods mine;
    mine = detail::SavedMemory();
    mine.xMalloc = detail::Malloc;
    mine.xFree = detail::Free;
    mine.xRealloc = detail::Realloc;
    mine.xSize = detail::Size;
    mine.xRoundup = detail::Roundup;
    mine.xInit = detail::Init;
    mine.xShutdown = detail::Shutdown;
    ok_ = sqlite3_config(SQLITE_CONFIG_MALLOC, &mine) == SQLITE_OK;
    // Without lookaside every small allocation of a statement reaches the allocator, and so can fail.
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    sqlite3_initialize();
  }
  ~ScopedFailingMalloc() {
    MemoryPlan().Disarm();
    sqlite3_shutdown();
    if (ok_) sqlite3_config(SQLITE_CONFIG_MALLOC, &detail::SavedMemory());
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 1200, 40);  // SQLite's default
    sqlite3_initialize();
  }
  ScopedFailingMalloc(const ScopedFailingMalloc&) = delete;
  ScopedFailingMalloc& operator=(const ScopedFailingMalloc&) = delete;
  // False when this SQLite build refused the allocator.
  bool installed() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace qxfault

#endif
