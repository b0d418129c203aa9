// A fault-injecting VFS for tests. It wraps another VFS ("unix" by default) and can
//  - record a trace of every call with its arguments (file, offset, length, flags, level),
//  - fail the Nth call of a chosen kind with a chosen result code, once or from then on,
//  - simulate a crash or a power loss: writes that were not yet synced are held in memory (reads
//    of this process still see them), and crash() then drops them, applies some sectors of them,
//    tears the last one, or wrecks whole sectors around them on a device without safe
//    overwrite, and closes every file as a killed process would.
// Registered by tests only, never by the library. Test code: uses the standard library freely,
// and its own bookkeeping never goes through the library's allocator (so failing-allocator runs
// see only the allocations of the wrapped VFS). All members are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "core/types.h"

namespace tavrin_test {

// Kinds of call, as bits so that several kinds can be counted together (crashAt, count).
enum FaultOp : unsigned {
  kOpOpen = 1u << 0,
  kOpClose = 1u << 1,
  kOpRead = 1u << 2,
  kOpWrite = 1u << 3,
  kOpTruncate = 1u << 4,
  kOpSync = 1u << 5,
  kOpFileSize = 1u << 6,
  kOpLock = 1u << 7,
  kOpUnlock = 1u << 8,
  kOpCheckReservedLock = 1u << 9,
  kOpFileControl = 1u << 10,
  kOpDelete = 1u << 11,
  kOpAccess = 1u << 12,
  kOpFullPathname = 1u << 13,
  kOpShm = 1u << 14,  // shmMap, shmLock, shmUnmap
  kOpAll = (1u << 15) - 1,
};

// The name of a kind ("open", "write", ...), as used in formatted traces.
const char* faultOpName(FaultOp op);

// One recorded call.
struct FaultEvent {
  FaultOp op;
  int fileId;        // sequence number of the open file (from 1), 0 for delete/access/fullPathname
  std::string file;  // name given at open (or to delete/access); "" for temporary files
  i64 offset;        // read/write offset, truncate size; 0 otherwise
  i64 amount;        // read/write length; 0 otherwise
  int flags;         // open flags, sync flags, lock level, delete's syncDir, access kind, control op
  int rc;            // what the call returned
};

// How crash() treats the writes that were held because their file was not synced yet.
enum class CrashMode {
  KeepAll,       // the process died but the system survived: every write reaches the file
  DropUnsynced,  // power loss: nothing that was not synced reaches the file
  SomeSectors,   // power loss: each held write reaches the file sector by sector, a random subset
  TearLast,      // power loss: held writes reach the file in order, the last one only partly
  // Power loss on a device that rewrites whole sectors (its own sector size, as the file
  // reports it), so that a write in flight can destroy bytes it never touched:
  //  - SectorsDamaged: every sector that a held write touched ends up wholly old, wholly new
  //    (all held writes in it applied) or garbage, each at random; the file keeps its old or
  //    takes its new length;
  //  - LastSectorDamaged: held writes reach the file in order, but every sector the last one
  //    touched is left wholly old or garbage.
  // Files that report safe overwrite (TAVRIN_DEVCAP_SAFE_OVERWRITE) promise that nothing
  // outside a written range changes; for them these modes act as SomeSectors and TearLast.
  SectorsDamaged,
  LastSectorDamaged,
};

class FaultVfs {
 public:
  // Registers a VFS called `name` (never as the default unless makeDefault) wrapping `base`.
  // The library must be initialized. The base VFS must exist.
  explicit FaultVfs(const char* name = "fault", const char* base = "unix", bool makeDefault = false);
  // Unregisters. Files still open through it keep working until closed (they must be closed
  // before the object is destroyed).
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  tavrin3_vfs* vfs();
  const char* name() const;

  // ---- trace
  // Recording starts on; every call is appended.
  void setTracing(bool on);
  std::vector<FaultEvent> trace() const;
  void clearTrace();
  // The trace as lines "op file offset amount flags rc" (file as its last path element,
  // absent fields left out), keeping only the kinds in `mask`. Meant for EXPECT_EQ on a sequence,
  // e.g. "write db.x-journal @0+512", "sync db.x-journal flags=2", "lock db.x level=4".
  std::vector<std::string> formatTrace(unsigned mask = kOpAll) const;
  // Number of calls of the kinds in `mask` made since construction or resetCounts().
  int count(unsigned mask) const;
  void resetCounts();

  // ---- injected failures
  // The nth call (n >= 1, counted from now) whose kind is `op` and, if `fileSuffix` is not empty,
  // whose file name ends with it, fails with `rc` without reaching the wrapped VFS; with
  // `persistent` every later matching call fails too. A failed open leaves the file closed; a
  // failed read leaves zeros in the buffer (as a short read would).
  // Several faults may be armed at once.
  void failNth(FaultOp op, int n, int rc, bool persistent = false, const std::string& fileSuffix = "");
  // Disarms every fault; returns how many calls failed because of them since the last clear.
  int clearFaults();
  int faultsFired() const;

  // ---- crash and power loss
  // From now on, writes and truncates of named files are held until their file is synced (a sync
  // applies them in order, then syncs), or the file is deleted (which discards them). Reads and
  // sizes through this VFS see the held changes, so the process sees its own writes. Writes of
  // temporary and delete-on-close files are never held. Memory mapping is refused while holding.
  // A delete that fails keeps the file's held changes.
  void holdUnsyncedWrites(bool on = true);
  bool holdingWrites() const;
  // Number of bytes currently held, over all files.
  i64 heldBytes() const;
  // The process "dies" just before the nth call (counted from now) whose kind is in `mask`: that
  // call and every later call fail with TAVRIN_IO_ERROR without effect (close succeeds), so nothing
  // more reaches a file. Call crash() afterwards to decide the fate of held writes.
  void crashAt(unsigned mask, int n);
  bool crashed() const;
  // Ends the simulated process: applies held writes according to `mode` (random choices from
  // `seed`; for SomeSectors a sector is `sectorSize` bytes of the file, aligned, while the damage
  // modes use the sector size and device characteristics the file reported when it was written),
  // forgets them, and closes every open file's underlying file, releasing its locks. Held
  // changes reach the files through the wrapped VFS, never through a bare descriptor whose close
  // would also drop the POSIX locks that other connections of this process (not part of the
  // "dead" one) hold. Those file objects stay valid; every call on them fails with
  // TAVRIN_IO_ERROR except close, which succeeds. Afterwards the VFS is idle again (not crashed,
  // not holding) and new opens work as after a restart.
  void crash(CrashMode mode, u64 seed = 0, int sectorSize = 512);

  struct State;  // internal

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tavrin_test
