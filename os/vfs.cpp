// The VFS registry, the OS-layer wrappers the rest of the library calls, tavrin3_sleep, and the
// file controls answered above the file.
#include <string.h>

#include <climits>

#include "api/connection.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "os/os.h"

u32 tavrin3PendingByte = 0x40000000;

namespace {

// Linked through each record's own `next` field. The head is the default VFS.
tavrin3_vfs* vfsList = nullptr;  // guarded by the static main mutex

tavrin3_mutex* mainMutex() {
  return tavrin3Config.coreMutex ? tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_MAIN) : nullptr;
}

// Does nothing when the record is not in the list. Removing the head makes its successor the
// default. The caller holds the main mutex.
void vfsUnlink(tavrin3_vfs* vfs) {
  if (vfs == nullptr || vfsList == nullptr) return;
  if (vfsList == vfs) {
    vfsList = vfs->next;
    return;
  }
  for (tavrin3_vfs* p = vfsList; p->next; p = p->next) {
    if (p->next == vfs) {
      p->next = vfs->next;
      return;
    }
  }
}

}  // namespace

// A null name returns the default VFS. The result is the registered record itself, or null if the
// name is unknown or initialization fails.
tavrin3_vfs* tavrin3_vfs_find(const char* name) {
  if (tavrin3_initialize() != TAVRIN_OK) return nullptr;
  MutexGuard guard(mainMutex());
  tavrin3_vfs* p = vfsList;
  if (name) {
    while (p && strcmp(name, p->name) != 0) p = p->next;
  }
  return p;
}

int tavrin3_vfs_register(tavrin3_vfs* vfs, int makeDefault) {
  const int rc = tavrin3_initialize();
  if (rc != TAVRIN_OK) return rc;
  if (vfs == nullptr) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(mainMutex());
  // Removing the record first lets a registered VFS be registered again, for instance to make it
  // the default; linking it twice would corrupt the list.
  vfsUnlink(vfs);
  if (makeDefault || vfsList == nullptr) {
    vfs->next = vfsList;
    vfsList = vfs;
  } else {
    // Goes second, so the default is kept: with A, B in the list, adding C gives A, C, B, whereas
    // makeDefault gives C, A, B.
    vfs->next = vfsList->next;
    vfsList->next = vfs;
  }
  return TAVRIN_OK;
}

int tavrin3_vfs_unregister(tavrin3_vfs* vfs) {
  const int rc = tavrin3_initialize();
  if (rc != TAVRIN_OK) return rc;
  MutexGuard guard(mainMutex());
  vfsUnlink(vfs);
  return TAVRIN_OK;
}

// Returns the milliseconds the VFS says it slept, which may exceed the request: the Unix VFS turns
// 10 ms into a full second and 1000 is returned.
int tavrin3_sleep(int ms) {
  if (tavrin3_initialize() != TAVRIN_OK) return 0;
  tavrin3_vfs* vfs = tavrin3_vfs_find(nullptr);
  if (vfs == nullptr || ms <= 0) return 0;
  // ms * 1000 overflows an int above ~2147 seconds: clamp instead of wrapping negative.
  const i64 us = i64(ms) * 1000;
  return tavrin3OsSleep(vfs, us > INT_MAX ? INT_MAX : int(us)) / 1000;
}

// ---------------------------------------------------------------- files

int tavrin3OsOpen(tavrin3_vfs* vfs, const char* name, tavrin3_file* file, int flags, int* outFlags) {
  // Gives xOpen a valid place for the resulting flags even when the caller does not want them.
  int ignored = 0;
  const int rc = vfs->xOpen(vfs, name, file, flags, outFlags ? outFlags : &ignored);
  // Marks the file as not open, so that tavrin3OsClose on it does nothing.
  if (rc != TAVRIN_OK) file->methods = nullptr;
  return rc;
}

int tavrin3OsOpenMalloc(tavrin3_vfs* vfs, const char* name, tavrin3_file** out, int flags, int* outFlags) {
  *out = nullptr;
  // The VFS decides how large its file objects are. The block starts zeroed, and after success the
  // caller owns it and releases it with tavrin3OsCloseFree.
  tavrin3_file* file = static_cast<tavrin3_file*>(tavrin3MallocZero(u64(vfs->fileSize)));
  if (file == nullptr) return TAVRIN_NO_MEMORY;
  const int rc = tavrin3OsOpen(vfs, name, file, flags, outFlags);
  if (rc != TAVRIN_OK) {
    tavrin3_free(file);
    return rc;
  }
  *out = file;
  return TAVRIN_OK;
}

// Clearing `methods` makes a second close harmless. The result of xClose is dropped, so a caller
// that needs durability must sync first.
void tavrin3OsClose(tavrin3_file* file) {
  if (file->methods) {
    (void)file->methods->xClose(file);
    file->methods = nullptr;
  }
}

void tavrin3OsCloseFree(tavrin3_file* file) {
  if (file == nullptr) return;
  tavrin3OsClose(file);
  tavrin3_free(file);
}

// Like most wrappers here, this expects an open file: `methods` is used without a test.
int tavrin3OsRead(tavrin3_file* file, void* buf, int n, i64 offset) {
  return file->methods->xRead(file, buf, n, offset);
}
int tavrin3OsWrite(tavrin3_file* file, const void* buf, int n, i64 offset) {
  return file->methods->xWrite(file, buf, n, offset);
}
int tavrin3OsTruncate(tavrin3_file* file, i64 size) {
  return file->methods->xTruncate(file, size);
}
int tavrin3OsSync(tavrin3_file* file, int flags) {
  // Flags of 0 mean that no sync is wanted, which counts as success.
  return flags ? file->methods->xSync(file, flags) : TAVRIN_OK;
}
int tavrin3OsFileSize(tavrin3_file* file, i64* size) {
  // The method writes to a local of the public integer type, and `*size` is set even on failure.
  tavrin3_int64 n = 0;
  const int rc = file->methods->xFileSize(file, &n);
  *size = n;
  return rc;
}
int tavrin3OsLock(tavrin3_file* file, int level) {
  return file->methods->xLock(file, level);
}
int tavrin3OsUnlock(tavrin3_file* file, int level) {
  return file->methods->xUnlock(file, level);
}
int tavrin3OsCheckReservedLock(tavrin3_file* file, int* result) {
  *result = 0;
  return file->methods->xCheckReservedLock(file, result);
}
int tavrin3OsFileControl(tavrin3_file* file, int op, void* arg) {
  return file->methods->xFileControl(file, op, arg);
}
// For advice whose outcome does not matter: an unopened file is skipped and the result is ignored,
// unlike tavrin3OsFileControl, which needs an open file.
void tavrin3OsFileControlHint(tavrin3_file* file, int op, void* arg) {
  if (file->methods) (void)file->methods->xFileControl(file, op, arg);
}
// This method and the next are optional; the defaults are 4096 bytes and no special
// characteristics.
int tavrin3OsSectorSize(tavrin3_file* file) {
  return file->methods->xSectorSize ? file->methods->xSectorSize(file) : 4096;
}
int tavrin3OsDeviceCharacteristics(tavrin3_file* file) {
  return file->methods->xDeviceCharacteristics ? file->methods->xDeviceCharacteristics(file) : 0;
}

int tavrin3OsShmMap(tavrin3_file* file, int region, int regionSize, int extend, void volatile** out) {
  *out = nullptr;
  // Shared memory arrived with version 2 of the methods, and the version is tested first because
  // an older table may not contain the later fields. The lock, barrier and unmap wrappers repeat
  // no such test, so they belong after a successful map.
  if (file->methods->version < 2 || file->methods->xShmMap == nullptr) return TAVRIN_IO_ERROR_SHM_MAP;
  return file->methods->xShmMap(file, region, regionSize, extend, out);
}
int tavrin3OsShmLock(tavrin3_file* file, int offset, int n, int flags) {
  return file->methods->xShmLock(file, offset, n, flags);
}
void tavrin3OsShmBarrier(tavrin3_file* file) {
  file->methods->xShmBarrier(file);
}
int tavrin3OsShmUnmap(tavrin3_file* file, int deleteFlag) {
  return file->methods->xShmUnmap(file, deleteFlag);
}

int tavrin3OsFetch(tavrin3_file* file, i64 offset, int n, void** out) {
  *out = nullptr;
  // No support for mapped reads is not an error: success with a null `*out` tells the caller to
  // use tavrin3OsRead instead.
  if (file->methods->version < 3 || file->methods->xFetch == nullptr) return TAVRIN_OK;
  return file->methods->xFetch(file, offset, n, out);
}
int tavrin3OsUnfetch(tavrin3_file* file, i64 offset, void* p) {
  if (file->methods->version < 3 || file->methods->xUnfetch == nullptr) return TAVRIN_OK;
  return file->methods->xUnfetch(file, offset, p);
}

// ---------------------------------------------------------------- names and the process

int tavrin3OsDelete(tavrin3_vfs* vfs, const char* name, int syncDir) {
  return vfs->xDelete ? vfs->xDelete(vfs, name, syncDir) : TAVRIN_OK;
}
int tavrin3OsAccess(tavrin3_vfs* vfs, const char* name, int kind, int* result) {
  *result = 0;
  const int rc = vfs->xAccess(vfs, name, kind, result);
  // An error is never mistaken for "exists", even if the method wrote a result before failing.
  if (rc != TAVRIN_OK) *result = 0;
  return rc;
}
int tavrin3OsFullPathname(tavrin3_vfs* vfs, const char* name, int size, char* out) {
  // Leaves an empty text in `out` if the method fails without writing, so `size` must be at least
  // 1.
  out[0] = 0;
  return vfs->xFullPathname(vfs, name, size, out);
}
void* tavrin3OsDlOpen(tavrin3_vfs* vfs, const char* name) {
  return vfs->xDlOpen(vfs, name);
}
void tavrin3OsDlError(tavrin3_vfs* vfs, int size, char* out) {
  vfs->xDlError(vfs, size, out);
}
void (*tavrin3OsDlSym(tavrin3_vfs* vfs, void* handle, const char* symbol))(void) {
  return vfs->xDlSym(vfs, handle, symbol);
}
void tavrin3OsDlClose(tavrin3_vfs* vfs, void* handle) {
  vfs->xDlClose(vfs, handle);
}
int tavrin3OsRandomness(tavrin3_vfs* vfs, int n, char* out) {
  return vfs->xRandomness(vfs, n, out);
}
int tavrin3OsSleep(tavrin3_vfs* vfs, int microseconds) {
  return vfs->xSleep(vfs, microseconds);
}
int tavrin3OsGetLastError(tavrin3_vfs* vfs) {
  return vfs->xGetLastError ? vfs->xGetLastError(vfs, 0, nullptr) : 0;
}
int tavrin3OsCurrentTimeInt64(tavrin3_vfs* vfs, i64* ms) {
  // The millisecond clock needs version 2. Otherwise the day count is converted: 2440587.5 days
  // times 86400000 gives 210866760000000 ms.
  if (vfs->version >= 2 && vfs->xCurrentTimeInt64) {
    tavrin3_int64 now = 0;
    const int rc = vfs->xCurrentTimeInt64(vfs, &now);
    *ms = now;
    return rc;
  }
  double day = 0;
  const int rc = vfs->xCurrentTime(vfs, &day);
  *ms = i64(day * 86400000.0);
  return rc;
}

// ---------------------------------------------------------------- file controls

int tavrin3OsFileControlTarget(const FileControlTarget& target, int op, void* arg) {
  if (target.above) {
    const int rc = target.above(target.owner, op, arg);
    if (rc != TAVRIN_UNKNOWN_OP) return rc;
  }
  switch (op) {
    case TAVRIN_FILECTL_FILE_HANDLE:
      *static_cast<tavrin3_file**>(arg) = target.file;
      return TAVRIN_OK;
    case TAVRIN_FILECTL_VFS:
      *static_cast<tavrin3_vfs**>(arg) = target.vfs;
      return TAVRIN_OK;
    case TAVRIN_FILECTL_JOURNAL_FILE:
      *static_cast<tavrin3_file**>(arg) = target.journal;
      return TAVRIN_OK;
    default:
      // With no open file there is nobody left to ask, so the operation is reported as unknown.
      if (target.file == nullptr || target.file->methods == nullptr) return TAVRIN_UNKNOWN_OP;
      return target.file->methods->xFileControl(target.file, op, arg);
  }
}

int tavrin3_file_control(tavrin3_db* db, const char* dbName, int op, void* arg) {
  // The handle is checked before its mutex is touched, since an unusable handle may have none. The
  // mutex is then held through the lookup and the operation, so the target stays valid.
  if (!tavrin3SafetyCheckOk(db)) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  FileControlTarget target{};
  // A name that the lookup cannot resolve gives TAVRIN_ERROR, distinct from the TAVRIN_UNKNOWN_OP
  // of an operation nobody handles.
  if (db->fileControlLookup == nullptr || db->fileControlLookup(db, dbName, &target) != TAVRIN_OK) {
    return TAVRIN_ERROR;
  }
  return tavrin3OsFileControlTarget(target, op, arg);
}
