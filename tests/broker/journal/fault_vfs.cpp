/*
 * Puts a wrapper between SQLite and its default VFS. Install looks up the current default, fills a
 * method table and registers that table in its place; from then on SQLite opens files through
 * Open, which sets a wrapper in front of each real file. The write, truncate and sync wrappers
 * first ask Intercept on the one shared FaultVfs and reach the real file only when it returns
 * zero, while the other methods forward directly. Counts and the armed fault belong to the
 * process, not to a file, so calls on the database and on its journal are counted together.
 */
#include "broker/journal/fault_vfs.h"

#include <cstring>

namespace morix::journal {
namespace {

// Null until Install runs. The forwarding functions use it unchecked, so it has to be set before
// the layer is registered.
sqlite3_vfs* g_real = nullptr;
FaultVfs g_state;

// SQLite allocates the memory and passes it around as a sqlite3_file*, so base must stay the first
// member for the casts in Real and Open to hold.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;  // lives right behind this struct
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }
const sqlite3_io_methods* M(sqlite3_file* f) { return Real(f)->pMethods; }

int Close(sqlite3_file* f) { return M(f)->xClose(Real(f)); }
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return M(f)->xRead(Real(f), p, n, off); }
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  // A nonzero code returns before the real file is touched, so a failed write leaves no bytes
  // behind, not even some of them. An armed code of SQLITE_OK would let the call through.
  if (int rc = g_state.Intercept(FaultVfs::Op::kWrite)) return rc;
  return M(f)->xWrite(Real(f), p, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = g_state.Intercept(FaultVfs::Op::kTruncate)) return rc;
  return M(f)->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (int rc = g_state.Intercept(FaultVfs::Op::kSync)) return rc;
  return M(f)->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return M(f)->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int l) { return M(f)->xLock(Real(f), l); }
int Unlock(sqlite3_file* f, int l) { return M(f)->xUnlock(Real(f), l); }
int CheckReservedLock(sqlite3_file* f, int* out) { return M(f)->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return M(f)->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return M(f)->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return M(f)->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
  return M(f)->xShmMap(Real(f), pg, sz, extend, pp);
}
int ShmLock(sqlite3_file* f, int off, int n, int flags) { return M(f)->xShmLock(Real(f), off, n, flags); }
void ShmBarrier(sqlite3_file* f) { M(f)->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return M(f)->xShmUnmap(Real(f), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) { return M(f)->xFetch(Real(f), off, n, pp); }
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return M(f)->xUnfetch(Real(f), off, p); }

// The initializer is positional and must follow the member order of sqlite3_io_methods. Version 3
// tells SQLite that the shared-memory methods and Fetch/Unfetch are present.
const sqlite3_io_methods kMethods = {
    3,         Close,       Read,     Write,     Truncate,   Sync,        FileSize,
    Lock,      Unlock,      CheckReservedLock,   FileControl, SectorSize, DeviceCharacteristics,
    ShmMap,    ShmLock,     ShmBarrier,          ShmUnmap,    Fetch,      Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  // The real file object starts just past the wrapper, in the extra bytes that szOsFile asks for
  // in Install.
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  ff->base.pMethods = nullptr;
  int rc = g_real->xOpen(g_real, name, ff->real, flags, out_flags);
  // SQLite calls xClose even after a failed open if pMethods is set. The wrapper therefore follows
  // the real file's pMethods and not rc, so Close is forwarded exactly when there is a real file
  // to close.
  if (ff->real->pMethods) ff->base.pMethods = &kMethods;
  return rc;
}
int Delete(sqlite3_vfs*, const char* name, int sync) { return g_real->xDelete(g_real, name, sync); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* msg) { g_real->xDlError(g_real, n, msg); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int GetLastError(sqlite3_vfs*, int n, char* msg) { return g_real->xGetLastError(g_real, n, msg); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return g_real->xCurrentTimeInt64(g_real, t); }
int SetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return g_real->xSetSystemCall(g_real, name, p);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* name) { return g_real->xGetSystemCall(g_real, name); }
const char* NextSystemCall(sqlite3_vfs*, const char* name) { return g_real->xNextSystemCall(g_real, name); }

sqlite3_vfs g_vfs;

}  // namespace

FaultVfs& FaultVfs::Install() {
  // A second lookup would find this layer itself as the default, and every forwarded call would
  // then recurse without end. A repeated call only returns the shared state, with its counts and
  // armed fault kept.
  if (!g_real) {
    g_real = sqlite3_vfs_find(nullptr);
    std::memset(&g_vfs, 0, sizeof g_vfs);
    g_vfs.iVersion = 3;
    // Room for the wrapper and the real file together; with less, the real xOpen would write past
    // the allocation.
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "morix-fault";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    g_vfs.xSetSystemCall = SetSystemCall;
    g_vfs.xGetSystemCall = GetSystemCall;
    g_vfs.xNextSystemCall = NextSystemCall;
    // The 1 makes it the default, so connections that name no VFS go through it.
    sqlite3_vfs_register(&g_vfs, 1);
  }
  return g_state;
}

void FaultVfs::Arm(Op op, int nth, int code) {
  // Clears the counts of all three operations, so that nth is counted from here.
  ResetCounts();
  armed_op_ = op;
  armed_nth_ = nth;
  armed_code_ = code;
  fired_ = false;
}

// Leaves the counts and fired_ alone, so a test can still read them afterwards.
void FaultVfs::Disarm() { armed_nth_ = 0; }

int FaultVfs::calls(Op op) const { return counts_[static_cast<int>(op)]; }

void FaultVfs::ResetCounts() {
  for (int& c : counts_) c = 0;
}

int FaultVfs::Intercept(Op op) {
  int n = ++counts_[static_cast<int>(op)];
  // The call is counted before the comparison, and the match is exact, so the fault fires once.
  // After Arm(kWrite, 3, code), writes 1 and 2 pass, write 3 returns code, and write 4 passes
  // again.
  if (armed_nth_ != 0 && op == armed_op_ && n == armed_nth_) {
    fired_ = true;
    return armed_code_;
  }
  return SQLITE_OK;
}

}  // namespace morix::journal
