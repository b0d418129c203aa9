// The fault-injecting test VFS (see fault_vfs.h).
#include "test/support/fault_vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace tavrin_test {

namespace {

// A write or truncate that has not reached the file yet.
struct HeldOp {
  // For a truncate, `data` stays empty, which is why byte counts over held ops such as heldBytes()
  // need no special case for it.
  bool isTruncate;
  i64 offset;  // truncate: the new size
  // An owned copy of the caller's bytes, because the op outlives the call that wrote them.
  std::vector<u8> data;
};

// What a file told about its device when a write was held: the unit a power loss destroys, and
// whether bytes outside a written range are safe.
struct Geometry {
  // Never zero or negative, since faultWrite() replaces such an answer with 512; damageSectors()
  // divides by it.
  i64 sectorSize;
  bool safeOverwrite;
};

// One failNth() rule. `n` is 1-based and `seen` counts the calls that matched so far, so with n =
// 2 the first match passes and the second fails; a persistent rule also fails the third and later
// ones, a plain one lets them through.
struct Fault {
  FaultOp op;
  int n;
  int rc;
  bool persistent;
  // Empty matches every file; otherwise the file's name has to end with it.
  std::string suffix;
  int seen;
};

struct FileState {
  int id;
  std::string name;
  bool holdable;  // named and not deleted on close: its writes can be lost
  std::unique_ptr<std::max_align_t[]> realStorage;
  tavrin3_file* real;
  bool realOpen;
  bool dead;      // its process "died" in crash()
  bool syncsDir;  // its first sync also syncs its directory (a journal opened to be created)
};

// A name whose directory entry changed (created or deleted) since its directory was last
// synced: what a power loss brings back.
struct EntryChange {
  bool existed;               // the entry existed when its directory was last synced
  std::vector<u8> content;    // the file's synced content then (when it existed)
};

// The object handed out to callers: the methods pointer first, as for every file.
struct FaultFile {
  // Callers see this object as a tavrin3_file and the code casts back and forth, which works only
  // while `methods` is the first member. The VFS announces sizeof(FaultFile) as its file size, so
  // callers reserve exactly this much.
  const tavrin3_io_methods* methods;
  FileState* state;
  FaultVfs::State* owner;
};

// One per bit of FaultOp, bits 0 to 14. It sizes the counters and the name table, so a new kind
// needs a higher value here and a new name in faultOpName().
constexpr int kOpKinds = 15;

// Turns a single-bit kind into an array index: 0x4 gives 2. The argument must not be zero, for
// which __builtin_ctz is undefined.
int opIndex(FaultOp op) {
  return __builtin_ctz(unsigned(op));
}

std::string directoryOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

bool existsOnDisk(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

std::string lastElement(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The size test comes first because the subtraction would wrap around for a suffix longer than the
// string.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

struct FaultVfs::State {
  std::recursive_mutex mu;
  tavrin3_vfs vfs{};
  tavrin3_vfs* base = nullptr;
  std::string name;
  bool tracing = true;
  std::vector<FaultEvent> events;
  int counts[kOpKinds] = {};
  std::vector<Fault> faults;
  int fired = 0;
  bool holding = false;
  std::map<std::string, std::vector<HeldOp>> held;
  std::map<std::string, Geometry> geometry;  // per file with held writes
  std::map<std::string, EntryChange> entries;  // while holding: entries not yet made durable
  // The kinds that count towards the crash point, as a bit set; 0 means none is armed. The call
  // that brings `crashSeen` up to `crashN` is the one that crashes.
  unsigned crashMask = 0;
  int crashN = 0;
  int crashSeen = 0;
  // Set when the crash point is hit. From then on before() fails every call it sees, until crash()
  // clears it.
  bool crashed = false;
  int nextFileId = 1;
  // All files open through this VFS. crash() needs them to close the real files and to find one
  // through which held changes can be applied.
  std::set<FileState*> files;

  static State* of(tavrin3_vfs* vfs) { return static_cast<State*>(vfs->appData); }
  static FileState* fileOf(tavrin3_file* file) { return reinterpret_cast<FaultFile*>(file)->state; }

  // Counts the call and decides its fate before it runs: a non-zero result means "return this
  // without calling the wrapped VFS".
  int before(FaultOp op, const std::string& file) {
    // Counted before any decision, so calls that are made to fail, or come after the crash point,
    // are included in count().
    counts[opIndex(op)]++;
    if (crashed) return TAVRIN_IO_ERROR;
    if (crashMask & op) {
      // The crashing call itself fails and never reaches the wrapped VFS. With crashAt(kOpWrite |
      // kOpSync, 3), the sequence write, sync, write dies on the second write.
      if (++crashSeen == crashN) {
        crashed = true;
        return TAVRIN_IO_ERROR;
      }
    }
    int rc = 0;
    // The loop goes on after a rule has fired so that every matching rule keeps counting. If
    // several fire on one call, the one added first supplies the code.
    for (Fault& f : faults) {
      if (f.op != op || (!f.suffix.empty() && !endsWith(file, f.suffix))) continue;
      f.seen++;
      if (rc == 0 && (f.seen == f.n || (f.persistent && f.seen > f.n))) rc = f.rc;
    }
    // Counts failed calls, not rules: two rules firing on the same call add one. Failures from the
    // crash point are not included.
    if (rc != 0) fired++;
    return rc;
  }

  // Called after the operation so that the event carries its result. The meaning of `offset`,
  // `amount` and `flags` depends on the kind: a truncate passes its new size as offset, a lock
  // passes its level as flags.
  void record(FaultOp op, int fileId, const std::string& file, i64 offset, i64 amount, int flags, int rc) {
    if (tracing) events.push_back(FaultEvent{op, fileId, file, offset, amount, flags, rc});
  }

  // The size the file has for this process, held changes included.
  int logicalSize(FileState* f, i64* size) {
    // Starts from the size on disk and replays the held ops in order. With 100 bytes on disk, a
    // held write of 50 at 200 makes it 250, and a held truncate to 120 after that makes it 120. A
    // write can only grow the size; a truncate sets it either way.
    tavrin3_int64 disk = 0;
    const int rc = f->real->methods->xFileSize(f->real, &disk);
    if (rc != TAVRIN_OK) return rc;
    i64 n = disk;
    auto it = held.find(f->name);
    if (it != held.end()) {
      for (const HeldOp& op : it->second) {
        n = op.isTruncate ? op.offset : std::max<i64>(n, op.offset + i64(op.data.size()));
      }
    }
    *size = n;
    return TAVRIN_OK;
  }

  // Reads what this process should see: the disk's bytes with the held ops laid over them in
  // order. The result is judged by the logical size, not by what the wrapped read returned.
  int readHeld(FileState* f, void* buf, int n, i64 offset) {
    auto it = held.find(f->name);
    if (it == held.end() || it->second.empty()) return f->real->methods->xRead(f->real, buf, n, offset);
    i64 size = 0;
    int rc = logicalSize(f, &size);
    if (rc != TAVRIN_OK) return rc;
    rc = f->real->methods->xRead(f->real, buf, n, offset);
    // A short read is no failure yet, because held writes past the end of the disk file may supply
    // the missing bytes.
    if (rc != TAVRIN_OK && rc != TAVRIN_IO_ERROR_SHORT_READ) return rc;
    u8* out = static_cast<u8*>(buf);
    const i64 end = offset + n;
    for (const HeldOp& op : it->second) {
      if (op.isTruncate) {
        // Everything in the window from the new size on becomes zero, so data cut off does not
        // reappear if a later write extends the file again. That later write then puts its own
        // bytes over the zeros.
        if (op.offset < end) {
          const i64 from = std::max(op.offset, offset);
          memset(out + (from - offset), 0, size_t(end - from));
        }
        continue;
      }
      // The overlap of the window and the write. Reading 100 bytes at 100 over a held write of 100
      // bytes at 150 gives lo = 150 and hi = 200: the first 50 held bytes go to out + 50.
      const i64 lo = std::max(offset, op.offset);
      const i64 hi = std::min(end, op.offset + i64(op.data.size()));
      if (lo < hi) memcpy(out + (lo - offset), op.data.data() + (lo - op.offset), size_t(hi - lo));
    }
    if (end <= size) return TAVRIN_OK;
    // The maximum covers a read that starts beyond the end: then the whole buffer is zeroed, not
    // memory in front of it.
    const i64 from = std::max(size, offset);
    memset(out + (from - offset), 0, size_t(end - from));
    return TAVRIN_IO_ERROR_SHORT_READ;
  }

  // Remembers the durable state of `name` before its entry changes (first change only).
  void noteEntryChange(const std::string& name, bool existed);
  // A sync of `dir` makes every entry change in it durable.
  void directorySynced(const std::string& dir) {
    for (auto it = entries.begin(); it != entries.end();) {
      it = directoryOf(it->first) == dir ? entries.erase(it) : std::next(it);
    }
  }
  // Power loss: entry changes not made durable are undone (DropUnsynced) or undone at random.
  void undoEntryChanges(bool all, std::mt19937_64& rng);

  // Applies a file's held changes through its open file (a sync).
  int flushHeld(FileState* f) {
    auto it = held.find(f->name);
    if (it == held.end()) return TAVRIN_OK;
    // The ops are taken out of the map before they are applied. If one fails, its code is returned
    // at once and the remaining ops are neither applied nor held any longer.
    std::vector<HeldOp> ops = std::move(it->second);
    held.erase(it);
    for (const HeldOp& op : ops) {
      const int rc = op.isTruncate
                         ? f->real->methods->xTruncate(f->real, op.offset)
                         : f->real->methods->xWrite(f->real, op.data.data(), int(op.data.size()), op.offset);
      if (rc != TAVRIN_OK) return rc;
    }
    return TAVRIN_OK;
  }
};

namespace {

FaultVfs::State* stateOfFile(tavrin3_file* file) {
  return reinterpret_cast<FaultFile*>(file)->owner;
}

// ---------------------------------------------------------------- file methods

int faultClose(tavrin3_file* file) {
  // Releases the handle whatever result it reports: an injected error changes only the return
  // value, and the real file is closed all the same. Held changes are not flushed here; they stay
  // under the file's name.
  FaultVfs::State* s = stateOfFile(file);
  std::lock_guard<std::recursive_mutex> g(s->mu);
  FileState* f = FaultVfs::State::fileOf(file);
  // After crash() the close is neither counted nor subject to faults, since it only tidies up a
  // handle of the dead process.
  int rc = f->dead ? 0 : s->before(kOpClose, f->name);
  if (rc == TAVRIN_IO_ERROR && s->crashed) rc = TAVRIN_OK;  // a dying process closes everything
  if (f->realOpen) {
    f->real->methods->xClose(f->real);
    f->realOpen = false;
  }
  s->record(kOpClose, f->id, f->name, 0, 0, 0, rc);
  s->files.erase(f);
  delete f;
  // Leaves the caller's object marked as not open. `f` is gone by now, so this must not go through
  // it.
  file->methods = nullptr;
  return rc;
}

// Common prologue of the methods below: dead files fail, then crash points and faults.
#define FAULT_FILE_PROLOGUE(kind)                 \
  FaultVfs::State* s = stateOfFile(file);         \
  std::lock_guard<std::recursive_mutex> g(s->mu); \
  FileState* f = FaultVfs::State::fileOf(file);   \
  int rc = f->dead ? TAVRIN_IO_ERROR : s->before(kind, f->name)

int faultRead(tavrin3_file* file, void* buf, int n, tavrin3_int64 offset) {
  FAULT_FILE_PROLOGUE(kOpRead);
  if (rc == 0) {
    rc = s->readHeld(f, buf, n, offset);
  } else if (n > 0) {
    // Callers may use the buffer after a short read, which promises zeros past the data.
    memset(buf, 0, size_t(n));
  }
  s->record(kOpRead, f->id, f->name, offset, n, 0, rc);
  return rc;
}

int faultWrite(tavrin3_file* file, const void* buf, int n, tavrin3_int64 offset) {
  FAULT_FILE_PROLOGUE(kOpWrite);
  if (rc == 0) {
    // A held write reports success although nothing has reached the file. Files without a name or
    // deleted on close go straight through, as nothing of them is expected to remain after a
    // crash.
    if (s->holding && f->holdable) {
      const u8* p = static_cast<const u8*>(buf);
      s->held[f->name].push_back(HeldOp{false, offset, std::vector<u8>(p, p + n)});
      const tavrin3_io_methods* m = f->real->methods;
      // An absent method means the defaults a caller assumes: 4096-byte sectors, no promises.
      const int sector = m->xSectorSize ? m->xSectorSize(f->real) : 4096;
      const int caps = m->xDeviceCharacteristics ? m->xDeviceCharacteristics(f->real) : 0;
      // Asked for now rather than in crash(), because the file may be closed by then while its
      // writes are still held.
      s->geometry[f->name] = Geometry{sector > 0 ? sector : 512, (caps & TAVRIN_DEVCAP_SAFE_OVERWRITE) != 0};
    } else {
      rc = f->real->methods->xWrite(f->real, buf, n, offset);
    }
  }
  s->record(kOpWrite, f->id, f->name, offset, n, 0, rc);
  return rc;
}

int faultTruncate(tavrin3_file* file, tavrin3_int64 size) {
  FAULT_FILE_PROLOGUE(kOpTruncate);
  if (rc == 0) {
    if (s->holding && f->holdable) {
      s->held[f->name].push_back(HeldOp{true, size, {}});
    } else {
      rc = f->real->methods->xTruncate(f->real, size);
    }
  }
  s->record(kOpTruncate, f->id, f->name, size, 0, 0, rc);
  return rc;
}

int faultSync(tavrin3_file* file, int flags) {
  FAULT_FILE_PROLOGUE(kOpSync);
  if (rc == 0) rc = s->flushHeld(f);
  if (rc == 0) rc = f->real->methods->xSync(f->real, flags);
  if (rc == 0 && f->syncsDir) {
    // As the Unix VFS does: the first sync of a journal it was asked to create syncs the
    // directory too, which makes every entry change there durable.
    f->syncsDir = false;
    s->directorySynced(directoryOf(f->name));
  }
  s->record(kOpSync, f->id, f->name, 0, 0, flags, rc);
  return rc;
}

// Reports the logical size, so a caller that has just extended the file sees the extension even
// while it is held. On failure it stores 0.
int faultFileSize(tavrin3_file* file, tavrin3_int64* size) {
  FAULT_FILE_PROLOGUE(kOpFileSize);
  i64 n = 0;
  if (rc == 0) rc = s->logicalSize(f, &n);
  *size = rc == 0 ? n : 0;
  s->record(kOpFileSize, f->id, f->name, 0, 0, 0, rc);
  return rc;
}

int faultLock(tavrin3_file* file, int level) {
  FAULT_FILE_PROLOGUE(kOpLock);
  if (rc == 0) rc = f->real->methods->xLock(f->real, level);
  s->record(kOpLock, f->id, f->name, 0, 0, level, rc);
  return rc;
}

int faultUnlock(tavrin3_file* file, int level) {
  FAULT_FILE_PROLOGUE(kOpUnlock);
  if (rc == 0) rc = f->real->methods->xUnlock(f->real, level);
  s->record(kOpUnlock, f->id, f->name, 0, 0, level, rc);
  return rc;
}

// The answer is recorded in the trace's flags field; it is 0 if the call was made to fail.
int faultCheckReservedLock(tavrin3_file* file, int* result) {
  FAULT_FILE_PROLOGUE(kOpCheckReservedLock);
  *result = 0;
  if (rc == 0) rc = f->real->methods->xCheckReservedLock(f->real, result);
  s->record(kOpCheckReservedLock, f->id, f->name, 0, 0, *result, rc);
  return rc;
}

int faultFileControl(tavrin3_file* file, int op, void* arg) {
  FAULT_FILE_PROLOGUE(kOpFileControl);
  if (rc == 0) {
    if (op == TAVRIN_FILECTL_VFS_NAMES) {
      // Report this layer in front of the wrapped one, as a stack of VFSes does.
      rc = f->real->methods->xFileControl(f->real, op, arg);
      char** names = static_cast<char**>(arg);
      if (rc == TAVRIN_OK && *names) {
        // Built with the library's allocator, as the string it replaces is released with
        // tavrin3_free() and whoever receives the new one can treat it the same way.
        char* both = tavrin3_mprintf("%s/%s", s->name.c_str(), *names);
        tavrin3_free(*names);
        *names = both;
      }
    } else {
      rc = f->real->methods->xFileControl(f->real, op, arg);
    }
  }
  s->record(kOpFileControl, f->id, f->name, 0, 0, op, rc);
  return rc;
}

// Not counted, traced or made to fail. Once crash() has closed the real file, the fixed answer is
// given without calling it.
int faultSectorSize(tavrin3_file* file) {
  FaultVfs::State* s = stateOfFile(file);
  std::lock_guard<std::recursive_mutex> g(s->mu);
  FileState* f = FaultVfs::State::fileOf(file);
  return f->realOpen && f->real->methods->xSectorSize ? f->real->methods->xSectorSize(f->real) : 512;
}

int faultDeviceCharacteristics(tavrin3_file* file) {
  FaultVfs::State* s = stateOfFile(file);
  std::lock_guard<std::recursive_mutex> g(s->mu);
  FileState* f = FaultVfs::State::fileOf(file);
  return f->realOpen && f->real->methods->xDeviceCharacteristics
             ? f->real->methods->xDeviceCharacteristics(f->real)
             : 0;
}

// Mapping, locking and unmapping shared memory share one kind, so a fault or crash point on kOpShm
// counts them together. The trace shows the region as offset and the region size as amount.
int faultShmMap(tavrin3_file* file, int region, int regionSize, int extend, void volatile** out) {
  FAULT_FILE_PROLOGUE(kOpShm);
  *out = nullptr;
  if (rc == 0) rc = f->real->methods->xShmMap(f->real, region, regionSize, extend, out);
  s->record(kOpShm, f->id, f->name, region, regionSize, extend, rc);
  return rc;
}

int faultShmLock(tavrin3_file* file, int offset, int n, int flags) {
  FAULT_FILE_PROLOGUE(kOpShm);
  if (rc == 0) rc = f->real->methods->xShmLock(f->real, offset, n, flags);
  s->record(kOpShm, f->id, f->name, offset, n, flags, rc);
  return rc;
}

// Returns nothing, so it cannot report a fault; it is therefore neither counted nor traced.
void faultShmBarrier(tavrin3_file* file) {
  FaultVfs::State* s = stateOfFile(file);
  std::lock_guard<std::recursive_mutex> g(s->mu);
  FileState* f = FaultVfs::State::fileOf(file);
  if (f->realOpen) f->real->methods->xShmBarrier(f->real);
}

int faultShmUnmap(tavrin3_file* file, int deleteFlag) {
  FAULT_FILE_PROLOGUE(kOpShm);
  if (rc == 0) rc = f->real->methods->xShmUnmap(f->real, deleteFlag);
  s->record(kOpShm, f->id, f->name, 0, 0, deleteFlag, rc);
  return rc;
}

int faultFetch(tavrin3_file* file, tavrin3_int64 offset, int n, void** out) {
  FaultVfs::State* s = stateOfFile(file);
  std::lock_guard<std::recursive_mutex> g(s->mu);
  FileState* f = FaultVfs::State::fileOf(file);
  *out = nullptr;
  // A mapping shows the file as it is on disk; while writes are held it would show stale pages.
  if (f->dead || s->crashed || s->holding || f->real->methods->version < 3 || !f->real->methods->xFetch)
    return TAVRIN_OK;
  return f->real->methods->xFetch(f->real, offset, n, out);
}

// Goes by `realOpen` alone, not by `crashed` or `holding`: a mapping handed out earlier must still
// be given back after the crash point was hit or holding was switched on.
int faultUnfetch(tavrin3_file* file, tavrin3_int64 offset, void* p) {
  FaultVfs::State* s = stateOfFile(file);
  std::lock_guard<std::recursive_mutex> g(s->mu);
  FileState* f = FaultVfs::State::fileOf(file);
  if (!f->realOpen || f->real->methods->version < 3 || !f->real->methods->xUnfetch) return TAVRIN_OK;
  return f->real->methods->xUnfetch(f->real, offset, p);
}

// Filled by position, so the order must match the declaration of tavrin3_io_methods. The leading 3
// is the version that includes fetch and unfetch.
constexpr tavrin3_io_methods kFullMethods = {
    3,
    faultClose,
    faultRead,
    faultWrite,
    faultTruncate,
    faultSync,
    faultFileSize,
    faultLock,
    faultUnlock,
    faultCheckReservedLock,
    faultFileControl,
    faultSectorSize,
    faultDeviceCharacteristics,
    faultShmMap,
    faultShmLock,
    faultShmBarrier,
    faultShmUnmap,
    faultFetch,
    faultUnfetch,
};

// The wrapper offers only the optional methods the wrapped file has, so that callers take the
// same paths through it as through the real file.
constexpr tavrin3_io_methods withoutShm(tavrin3_io_methods m) {
  // The four are removed together; faultOpen() looks only at xShmMap to decide whether the wrapped
  // file has them.
  m.xShmMap = nullptr;
  m.xShmLock = nullptr;
  m.xShmBarrier = nullptr;
  m.xShmUnmap = nullptr;
  return m;
}
// For wrapped files older than version 2, which have neither the shared-memory methods nor fetch.
// The version is lowered as well as the pointers cleared, so either check by a caller gives the
// same answer.
constexpr tavrin3_io_methods asVersion1(tavrin3_io_methods m) {
  m = withoutShm(m);
  m.version = 1;
  m.xFetch = nullptr;
  m.xUnfetch = nullptr;
  return m;
}
constexpr tavrin3_io_methods kNoShmMethods = withoutShm(kFullMethods);
constexpr tavrin3_io_methods kVersion1Methods = asVersion1(kFullMethods);

// ---------------------------------------------------------------- VFS methods

int faultOpen(tavrin3_vfs* vfs, const char* name, tavrin3_file* file, int flags, int* outFlags) {
  FaultVfs::State* s = FaultVfs::State::of(vfs);
  std::lock_guard<std::recursive_mutex> g(s->mu);
  file->methods = nullptr;
  const std::string fileName = name ? name : "";
  int rc = s->before(kOpOpen, fileName);
  auto f = std::make_unique<FileState>();
  f->id = s->nextFileId++;
  f->name = fileName;
  f->holdable = name != nullptr && !(flags & TAVRIN_OPEN_DELETE_ON_CLOSE);
  const int kind = flags & (TAVRIN_OPEN_MAIN_JOURNAL | TAVRIN_OPEN_SUPER_JOURNAL | TAVRIN_OPEN_WAL);
  f->syncsDir = (flags & TAVRIN_OPEN_CREATE) && kind != 0;
  const bool creates = rc == 0 && f->holdable && (flags & TAVRIN_OPEN_CREATE) && !existsOnDisk(fileName);
  if (rc == 0) {
    const size_t words =
        (size_t(s->base->fileSize) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    f->realStorage = std::make_unique<std::max_align_t[]>(words + 1);
    f->real = reinterpret_cast<tavrin3_file*>(f->realStorage.get());
    memset(f->real, 0, words * sizeof(std::max_align_t));
    rc = s->base->xOpen(s->base, name, f->real, flags, outFlags);
    if (rc == TAVRIN_OK && f->real->methods == nullptr) rc = TAVRIN_CANNOT_OPEN;
  }
  s->record(kOpOpen, rc == 0 ? f->id : 0, fileName, 0, 0, flags, rc);
  if (rc != 0) return rc;
  if (creates && existsOnDisk(fileName)) s->noteEntryChange(fileName, false);
  f->realOpen = true;
  const tavrin3_io_methods* real = f->real->methods;
  const tavrin3_io_methods* methods = real->version < 2 ? &kVersion1Methods
                                      : real->xShmMap   ? &kFullMethods
                                                        : &kNoShmMethods;
  FileState* raw = f.release();
  s->files.insert(raw);
  FaultFile* out = reinterpret_cast<FaultFile*>(file);
  out->state = raw;
  out->owner = s;
  out->methods = methods;
  return TAVRIN_OK;
}

int faultDelete(tavrin3_vfs* vfs, const char* name, int syncDir) {
  FaultVfs::State* s = FaultVfs::State::of(vfs);
  std::lock_guard<std::recursive_mutex> g(s->mu);
  int rc = s->before(kOpDelete, name);
  if (rc == 0) {
    const bool existed = existsOnDisk(name);
    if (existed) s->noteEntryChange(name, true);
    rc = s->base->xDelete(s->base, name, syncDir);
    // A file that is still there keeps what was written to it.
    if (rc == TAVRIN_OK || rc == TAVRIN_IO_ERROR_DELETE_NOENT) s->held.erase(name);
    // The Unix VFS syncs the directory after the unlink when asked to.
    if (rc == TAVRIN_OK && syncDir) s->directorySynced(directoryOf(name));
  }
  s->record(kOpDelete, 0, name, 0, 0, syncDir, rc);
  return rc;
}

int faultAccess(tavrin3_vfs* vfs, const char* name, int kind, int* result) {
  FaultVfs::State* s = FaultVfs::State::of(vfs);
  std::lock_guard<std::recursive_mutex> g(s->mu);
  *result = 0;
  int rc = s->before(kOpAccess, name);
  if (rc == 0) {
    rc = s->base->xAccess(s->base, name, kind, result);
    // A file whose first bytes are still held exists for this process.
    if (rc == 0 && kind == TAVRIN_ACCESS_EXISTS && !*result) {
      // The wrapped VFS says there is no such file, so the size is worked out from 0 using the
      // held ops alone. If they end in a truncate to 0, the file still does not exist.
      auto it = s->held.find(name);
      if (it != s->held.end()) {
        i64 size = 0;
        for (const HeldOp& op : it->second)
          size = op.isTruncate ? op.offset : std::max<i64>(size, op.offset + i64(op.data.size()));
        *result = size > 0;
      }
    }
  }
  s->record(kOpAccess, 0, name, 0, 0, kind, rc);
  return rc;
}

int faultFullPathname(tavrin3_vfs* vfs, const char* name, int size, char* out) {
  FaultVfs::State* s = FaultVfs::State::of(vfs);
  std::lock_guard<std::recursive_mutex> g(s->mu);
  int rc = s->before(kOpFullPathname, name);
  if (rc == 0) rc = s->base->xFullPathname(s->base, name, size, out);
  s->record(kOpFullPathname, 0, name, 0, 0, 0, rc);
  return rc;
}

// The calls below go straight through without the lock, counters, trace or faults; `base` does not
// change after construction. Each passes the wrapped VFS as first argument, because its methods
// expect their own object and not this one.
tavrin3_vfs* baseOf(tavrin3_vfs* vfs) {
  return FaultVfs::State::of(vfs)->base;
}

void* faultDlOpen(tavrin3_vfs* vfs, const char* name) {
  return baseOf(vfs)->xDlOpen(baseOf(vfs), name);
}
void faultDlError(tavrin3_vfs* vfs, int n, char* out) {
  baseOf(vfs)->xDlError(baseOf(vfs), n, out);
}
void (*faultDlSym(tavrin3_vfs* vfs, void* h, const char* sym))(void) {
  return baseOf(vfs)->xDlSym(baseOf(vfs), h, sym);
}
void faultDlClose(tavrin3_vfs* vfs, void* h) {
  baseOf(vfs)->xDlClose(baseOf(vfs), h);
}
int faultRandomness(tavrin3_vfs* vfs, int n, char* out) {
  return baseOf(vfs)->xRandomness(baseOf(vfs), n, out);
}
int faultSleep(tavrin3_vfs* vfs, int us) {
  return baseOf(vfs)->xSleep(baseOf(vfs), us);
}
int faultCurrentTime(tavrin3_vfs* vfs, double* t) {
  return baseOf(vfs)->xCurrentTime(baseOf(vfs), t);
}
int faultGetLastError(tavrin3_vfs* vfs, int n, char* out) {
  return baseOf(vfs)->xGetLastError(baseOf(vfs), n, out);
}
int faultCurrentTimeInt64(tavrin3_vfs* vfs, tavrin3_int64* t) {
  return baseOf(vfs)->xCurrentTimeInt64(baseOf(vfs), t);
}
int faultSetSystemCall(tavrin3_vfs* vfs, const char* name, tavrin3_syscall_ptr p) {
  return baseOf(vfs)->xSetSystemCall(baseOf(vfs), name, p);
}
tavrin3_syscall_ptr faultGetSystemCall(tavrin3_vfs* vfs, const char* name) {
  return baseOf(vfs)->xGetSystemCall(baseOf(vfs), name);
}
const char* faultNextSystemCall(tavrin3_vfs* vfs, const char* name) {
  return baseOf(vfs)->xNextSystemCall(baseOf(vfs), name);
}

// Where crash() applies the held changes of one file: through a file of the wrapped VFS, so that
// the POSIX locks other connections of this process hold on it survive (a plain close() of any
// descriptor of the file would drop them all). That is an open file of this VFS by the same name
// or, if there is none, the file opened afresh through the wrapped VFS; failing both, a plain
// descriptor.
class CrashTarget {
 public:
  CrashTarget(FaultVfs::State* s, const std::string& name);
  ~CrashTarget();
  // The destructor closes what was opened here, so a copy would close it a second time.
  CrashTarget(const CrashTarget&) = delete;
  CrashTarget& operator=(const CrashTarget&) = delete;

  // Has to be checked before any other method is used; without a file and a descriptor the calls
  // would run on descriptor -1.
  bool ok() const { return file_ != nullptr || fd_ >= 0; }
  // Writes the bytes [from, to) of a held write.
  void write(const HeldOp& op, i64 from, i64 to);
  void write(const u8* data, i64 n, i64 offset);
  bool truncate(i64 size);
  // The whole file as it is on disk now.
  bool readAll(std::vector<u8>* out);

 private:
  tavrin3_file* file_ = nullptr;
  // Also tells who owns `file_`: empty means it was borrowed from an open FileState and must not
  // be closed here. Declared as max_align_t elements for alignment.
  std::vector<std::max_align_t> storage_;  // a file opened here
  int fd_ = -1;
};

CrashTarget::CrashTarget(FaultVfs::State* s, const std::string& name) {
  for (FileState* f : s->files) {
    if (f->realOpen && f->name == name) {
      file_ = f->real;
      return;
    }
  }
  // Rounding down and adding one always gives enough room. resize() zeroes the elements, so
  // `methods` is null unless the open sets it.
  storage_.resize(size_t(s->base->fileSize) / sizeof(std::max_align_t) + 1);
  tavrin3_file* fresh = reinterpret_cast<tavrin3_file*>(storage_.data());
  int outFlags = 0;
  // As a main database, whatever the file is: that is the kind whose close respects the locks.
  const int flags = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_MAIN_DB;
  if (s->base->xOpen(s->base, name.c_str(), fresh, flags, &outFlags) == TAVRIN_OK && fresh->methods) {
    file_ = fresh;
    return;
  }
  // Without O_CREAT, so a file that no longer exists is not brought back: ok() is then false and
  // crash() skips its held changes.
  fd_ = open(name.c_str(), O_RDWR | O_CLOEXEC);
}

CrashTarget::~CrashTarget() {
  if (fd_ >= 0) close(fd_);
  if (file_ && !storage_.empty()) file_->methods->xClose(file_);
}

void CrashTarget::write(const HeldOp& op, i64 from, i64 to) {
  if (from >= to) return;
  // The held data begins at op.offset in the file. For an op at 1000, writing from 1024 starts 24
  // bytes into the data.
  write(op.data.data() + (from - op.offset), to - from, from);
}

void CrashTarget::write(const u8* data, i64 n, i64 offset) {
  if (n <= 0) return;
  if (file_) {
    (void)file_->methods->xWrite(file_, data, int(n), offset);
  } else {
    (void)pwrite(fd_, data, size_t(n), off_t(offset));
  }
}

// Returns false if the size cannot be found or fewer bytes than that arrive, so a caller never
// works from a partial image.
bool CrashTarget::readAll(std::vector<u8>* out) {
  i64 size = 0;
  if (file_) {
    tavrin3_int64 n = 0;
    if (file_->methods->xFileSize(file_, &n) != TAVRIN_OK) return false;
    size = n;
  } else {
    const off_t end = lseek(fd_, 0, SEEK_END);
    if (end < 0) return false;
    size = end;
  }
  out->assign(size_t(size), 0);
  if (size == 0) return true;
  if (file_) return file_->methods->xRead(file_, out->data(), int(size), 0) == TAVRIN_OK;
  return pread(fd_, out->data(), size_t(size), 0) == ssize_t(size);
}

}  // namespace

void FaultVfs::State::noteEntryChange(const std::string& name, bool existed) {
  if (!holding || entries.count(name)) return;
  EntryChange e{existed, {}};
  if (existed) {
    // What the disk holds now is what was synced: held writes have not reached it.
    CrashTarget target(this, name);
    if (target.ok()) (void)target.readAll(&e.content);
  }
  entries.emplace(name, std::move(e));
}

void FaultVfs::State::undoEntryChanges(bool all, std::mt19937_64& rng) {
  for (auto& [name, e] : entries) {
    if (!all && (rng() & 1)) continue;  // this change happened to reach the disk
    if (!e.existed) {
      (void)unlink(name.c_str());
      continue;
    }
    if (!existsOnDisk(name)) {
      // The entry comes back with the file it named; nobody holds a lock on a new inode.
      const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    CrashTarget target(this, name);
    if (!target.ok() || !target.truncate(0)) continue;
    target.write(e.content.data(), i64(e.content.size()), 0);
  }
}

namespace {

// The in-memory counterpart of a held op. A truncate may also lengthen the image, and a write past
// its end fills the gap with zeros, as a file would.
void applyToImage(std::vector<u8>& image, const HeldOp& op) {
  if (op.isTruncate) {
    image.resize(size_t(op.offset), 0);
    return;
  }
  const size_t end = size_t(op.offset) + op.data.size();
  if (image.size() < end) image.resize(end, 0);
  std::copy(op.data.begin(), op.data.end(), image.begin() + long(op.offset));
}

// Power loss on a device without safe overwrite (see CrashMode): decides every touched sector
// of one file from its old image (the disk) and its new one (every held change applied), then
// puts the result on the disk.
void damageSectors(CrashTarget& target, const std::vector<HeldOp>& ops, i64 sector, bool inOrder,
                   std::mt19937_64& rng) {
  // `ops` must not be empty, as the last op is examined below. An unreadable file is left as it is
  // on disk.
  std::vector<u8> disk;
  if (!target.readAll(&disk)) return;
  std::vector<u8> old = disk;
  size_t from = 0;
  if (inOrder) {
    // Everything but the last change reached the disk intact.
    for (; from + 1 < ops.size(); from++) applyToImage(old, ops[from]);
  }
  std::vector<u8> now = old;
  std::set<i64> touched;  // sector numbers
  // In order, only the last op is looked at here. Out of order, all of them are, and any of their
  // sectors may have gone wrong.
  for (size_t i = from; i < ops.size(); i++) {
    applyToImage(now, ops[i]);
    if (ops[i].isTruncate || ops[i].data.empty()) continue;
    const i64 end = ops[i].offset + i64(ops[i].data.size());
    // Whole sectors are at risk, not just the bytes written. With 512-byte sectors, a write of 100
    // bytes at 1000 touches sectors 1 and 2, so bytes 512 to 1535 can be damaged, including
    // neighbours the write never covered.
    for (i64 at = ops[i].offset / sector; at * sector < end; at++) touched.insert(at);
  }
  // The length is metadata: it may or may not have followed the data.
  const bool newLength = inOrder ? !ops.back().isTruncate || (rng() & 1) : (rng() & 1) != 0;
  // Fixes the length. If the old length is kept, sectors beyond it are skipped in the loop below,
  // and one that straddles the end is cut to it.
  std::vector<u8> result = newLength ? now : old;
  if (inOrder && ops.back().isTruncate) touched.clear();
  for (const i64 at : touched) {
    const size_t lo = size_t(at * sector);
    const size_t hi = std::min(result.size(), size_t((at + 1) * sector));
    if (lo >= hi) continue;
    // In order, the last write never arrives whole: its sectors are old or garbage.
    const unsigned fate = inOrder ? 1 + unsigned(rng() % 2) : unsigned(rng() % 3);
    for (size_t b = lo; b < hi; b++) {
      // Fate 0 takes the new contents, 1 the old and 2 random bytes. Where the chosen image is
      // shorter than the result, zeros stand in.
      if (fate == 0) {
        result[b] = b < now.size() ? now[b] : 0;
      } else if (fate == 1) {
        result[b] = b < old.size() ? old[b] : 0;
      } else {
        result[b] = u8(rng());
      }
    }
  }
  // Only shrinking needs a truncate. A longer result grows the file through the writes below,
  // because bytes past the disk's end always count as different.
  if (result.size() < disk.size() && !target.truncate(i64(result.size()))) return;
  // Only what differs from the disk is written (the file may hold other connections' pages).
  for (size_t b = 0; b < result.size();) {
    if (b < disk.size() && result[b] == disk[b]) {
      b++;
      continue;
    }
    // Extends the run up to the next byte that already matches the disk. If only bytes 10 to 19
    // differ, a single write of 10 bytes at 10 is made.
    size_t e = b;
    while (e < result.size() && !(e < disk.size() && result[e] == disk[e])) e++;
    target.write(result.data() + b, i64(e - b), i64(b));
    b = e;
  }
}

// The result matters to the callers: both stop working on the file if it fails, since what follows
// relies on the new length.
bool CrashTarget::truncate(i64 size) {
  if (file_) return file_->methods->xTruncate(file_, size) == TAVRIN_OK;
  return ftruncate(fd_, off_t(size)) == 0;
}

}  // namespace

const char* faultOpName(FaultOp op) {
  // In the order of the FaultOp bits, as opIndex() picks the entry.
  static constexpr const char* kNames[kOpKinds] = {
      "open",        "close",    "read",   "write",        "truncate",
      "sync",        "fileSize", "lock",   "unlock",       "checkReservedLock",
      "fileControl", "delete",   "access", "fullPathname", "shm",
  };
  const unsigned bits = unsigned(op);
  // Accepts exactly one bit within the table. For 6, 6 & 5 is 4, so a combination yields "?". This
  // also keeps zero away from opIndex().
  if (bits == 0 || (bits & (bits - 1)) != 0 || bits > (1u << (kOpKinds - 1))) return "?";
  return kNames[opIndex(op)];
}

FaultVfs::FaultVfs(const char* name, const char* base, bool makeDefault) : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->name = name;
  s->base = tavrin3_vfs_find(base);
  tavrin3_vfs& v = s->vfs;
  v.version = s->base ? s->base->version : 3;
  // Just the small wrapper. The wrapped file's object is allocated separately in faultOpen(), so
  // its size does not enter here.
  v.fileSize = int(sizeof(FaultFile));
  v.maxPathname = s->base ? s->base->maxPathname : 512;
  v.name = s->name.c_str();
  v.appData = s;
  v.xOpen = faultOpen;
  v.xDelete = faultDelete;
  v.xAccess = faultAccess;
  v.xFullPathname = faultFullPathname;
  v.xDlOpen = faultDlOpen;
  v.xDlError = faultDlError;
  v.xDlSym = faultDlSym;
  v.xDlClose = faultDlClose;
  v.xRandomness = faultRandomness;
  v.xSleep = faultSleep;
  v.xCurrentTime = faultCurrentTime;
  v.xGetLastError = faultGetLastError;
  v.xCurrentTimeInt64 = faultCurrentTimeInt64;
  v.xSetSystemCall = faultSetSystemCall;
  v.xGetSystemCall = faultGetSystemCall;
  v.xNextSystemCall = faultNextSystemCall;
  if (s->base) (void)tavrin3_vfs_register(&v, makeDefault);
}

// Unregisters while the State still exists. Every open handle points to that State, so files have
// to be closed before this object is destroyed.
FaultVfs::~FaultVfs() {
  (void)tavrin3_vfs_unregister(&state_->vfs);
}

tavrin3_vfs* FaultVfs::vfs() {
  return state_->base ? &state_->vfs : nullptr;
}
const char* FaultVfs::name() const {
  return state_->name.c_str();
}

void FaultVfs::setTracing(bool on) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->tracing = on;
}

// Returns a copy, so callers can walk it without the lock while other threads add events.
std::vector<FaultEvent> FaultVfs::trace() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return state_->events;
}

void FaultVfs::clearTrace() {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->events.clear();
}

std::vector<std::string> FaultVfs::formatTrace(unsigned mask) const {
  std::vector<std::string> lines;
  for (const FaultEvent& e : trace()) {
    if (!(e.op & mask)) continue;
    std::string line = std::string(faultOpName(e.op)) + " " + lastElement(e.file);
    char buf[96];
    switch (e.op) {
      case kOpRead:
      case kOpWrite:
        snprintf(buf, sizeof buf, " @%lld+%lld", (long long)e.offset, (long long)e.amount);
        break;
      case kOpTruncate:
        snprintf(buf, sizeof buf, " size=%lld", (long long)e.offset);
        break;
      case kOpOpen:
        snprintf(buf, sizeof buf, " flags=0x%x", unsigned(e.flags));
        break;
      case kOpSync:
        snprintf(buf, sizeof buf, " flags=%d", e.flags);
        break;
      case kOpLock:
      case kOpUnlock:
        snprintf(buf, sizeof buf, " level=%d", e.flags);
        break;
      case kOpFileControl:
        snprintf(buf, sizeof buf, " op=%d", e.flags);
        break;
      case kOpDelete:
        snprintf(buf, sizeof buf, " syncDir=%d", e.flags);
        break;
      case kOpAccess:
        snprintf(buf, sizeof buf, " kind=%d", e.flags);
        break;
      default:
        // An empty string, because `buf` is appended below for every kind.
        buf[0] = 0;
    }
    line += buf;
    if (e.rc != 0) line += " rc=" + std::to_string(e.rc);
    lines.push_back(line);
  }
  return lines;
}

int FaultVfs::count(unsigned mask) const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  int n = 0;
  for (int i = 0; i < kOpKinds; i++) {
    if (mask & (1u << i)) n += state_->counts[i];
  }
  return n;
}

// Leaves fault rules and the crash point alone; they keep their own counters.
void FaultVfs::resetCounts() {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  for (int& c : state_->counts) c = 0;
}

// The rule counts from now on: calls made before it was added do not matter. Rules accumulate
// until clearFaults().
void FaultVfs::failNth(FaultOp op, int n, int rc, bool persistent, const std::string& fileSuffix) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->faults.push_back(Fault{op, n, rc, persistent, fileSuffix, 0});
}

// Returns how many calls failed since the last clear and starts again at 0, so a test can tell
// whether its fault was reached at all.
int FaultVfs::clearFaults() {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->faults.clear();
  const int fired = state_->fired;
  state_->fired = 0;
  return fired;
}

int FaultVfs::faultsFired() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return state_->fired;
}

// Affects later writes and truncates only. What is already held stays held after switching off,
// until a sync, a delete or crash().
void FaultVfs::holdUnsyncedWrites(bool on) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->holding = on;
}

bool FaultVfs::holdingWrites() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return state_->holding;
}

// Adds up the bytes of all held writes; bytes overwritten twice count twice, and truncates add
// nothing.
i64 FaultVfs::heldBytes() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  i64 n = 0;
  for (const auto& [name, ops] : state_->held) {
    for (const HeldOp& op : ops) n += i64(op.data.size());
  }
  return n;
}

// Counting starts afresh with each call. An `n` of 0 never triggers, as the first matching call
// already makes the count 1.
void FaultVfs::crashAt(unsigned mask, int n) {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  state_->crashMask = mask;
  state_->crashN = n;
  state_->crashSeen = 0;
}

bool FaultVfs::crashed() const {
  std::lock_guard<std::recursive_mutex> g(state_->mu);
  return state_->crashed;
}

void FaultVfs::crash(CrashMode crashMode, u64 seed, int sectorSize) {
  State* s = state_.get();
  std::lock_guard<std::recursive_mutex> g(s->mu);
  std::mt19937_64 rng(seed);
  const i64 sector = sectorSize > 0 ? sectorSize : 512;
  for (auto& [name, ops] : s->held) {
    if (crashMode == CrashMode::DropUnsynced || ops.empty()) continue;
    CrashTarget target(s, name);
    if (!target.ok()) continue;
    CrashMode mode = crashMode;
    if (mode == CrashMode::SectorsDamaged || mode == CrashMode::LastSectorDamaged) {
      auto geo = s->geometry.find(name);
      if (geo != s->geometry.end() && !geo->second.safeOverwrite) {
        damageSectors(target, ops, geo->second.sectorSize, mode == CrashMode::LastSectorDamaged, rng);
        continue;
      }
      // A safe-overwrite device loses only bytes that were being written.
      mode = mode == CrashMode::SectorsDamaged ? CrashMode::SomeSectors : CrashMode::TearLast;
    }
    for (size_t i = 0; i < ops.size(); i++) {
      const HeldOp& op = ops[i];
      const bool last = i + 1 == ops.size();
      if (op.isTruncate) {
        const bool apply =
            mode == CrashMode::KeepAll || (mode == CrashMode::TearLast && !last) || (rng() & 1);
        if (apply && !target.truncate(op.offset)) break;
        continue;
      }
      const i64 begin = op.offset;
      const i64 end = op.offset + i64(op.data.size());
      if (mode == CrashMode::KeepAll || (mode == CrashMode::TearLast && !last)) {
        target.write(op, begin, end);
      } else if (mode == CrashMode::TearLast) {
        // Only a prefix reaches the disk, never the whole write.
        const i64 keep = op.data.size() > 1 ? i64(rng() % (op.data.size())) : 0;
        target.write(op, begin, begin + keep);
      } else {
        for (i64 at = begin; at < end;) {
          const i64 next = std::min(end, (at / sector + 1) * sector);
          if (rng() & 1) target.write(op, at, next);
          at = next;
        }
      }
    }
  }
  s->held.clear();
  s->geometry.clear();
  for (FileState* f : s->files) {
    if (f->realOpen) {
      f->real->methods->xClose(f->real);
      f->realOpen = false;
    }
    f->dead = true;
  }
  if (crashMode != CrashMode::KeepAll) s->undoEntryChanges(crashMode == CrashMode::DropUnsynced, rng);
  s->entries.clear();
  s->crashed = false;
  s->crashMask = 0;
  s->crashN = 0;
  s->crashSeen = 0;
  s->holding = false;
}

}  // namespace tavrin_test
