// A test-only SQLite VFS over the default one that fails a chosen write,
// sync or truncate of the database or its journal, so every failure step of
// an append can be shown to roll back. Registered as the default VFS by
// the test binary only; unarmed, it passes every call through.
//
//   FaultVfs& vfs = FaultVfs::Install();
//   vfs.Arm(FaultVfs::Op::kSync, 2, SQLITE_IOERR_FSYNC);  // the 2nd sync from now fails
#pragma once

#include <sqlite3.h>

namespace morix::journal {

class FaultVfs {
 public:
  enum class Op { kWrite, kSync, kTruncate };

  // Registers the layer as the default VFS once and returns it.
  static FaultVfs& Install();

  // The `nth` call of `op` from now (1 first) returns `code`; the calls
  // before and after it pass.
  void Arm(Op op, int nth, int code);
  void Disarm();
  // Calls of `op` since the last Arm or ResetCounts.
  int calls(Op op) const;
  void ResetCounts();
  // Whether an armed failure was delivered.
  bool fired() const { return fired_; }

  // Used by the layer's methods.
  int Intercept(Op op);

 private:
  int counts_[3] = {0, 0, 0};
  Op armed_op_ = Op::kWrite;
  int armed_nth_ = 0;  // 0: nothing armed
  int armed_code_ = SQLITE_OK;
  bool fired_ = false;
};

}  // namespace morix::journal
