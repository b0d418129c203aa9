// Reading, writing, syncing, sizing and memory-mapping an open Unix file, its file controls, and
// the method tables of the Unix VFSes.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "core/printf.h"
#include "os/os.h"
#include "os/unix_file.h"
#include "os/unix_syscall.h"

namespace {

// Serves reads, writes, syncs and size changes on an open file through its descriptor, helped by
// an optional read-only memory mapping. Callers arrive through one of three method tables, which
// share the data methods but differ in locking and closing. Reads copy what the mapping covers and
// take the rest from the descriptor, while writes use the descriptor alone. mmapSize is the usable
// part of the mapping, mmapSizeActual the length still to be unmapped, and mmapLimit the ceiling,
// where zero turns mapping off. fetchCount counts pointers lent by unixFetch; except at close, the
// mapping is not moved or dropped while it is above zero.
UnixFile* unixFileOf(tavrin3_file* file) {
  return reinterpret_cast<UnixFile*>(file);
}

// One write call never asks for more than this; larger requests loop.
constexpr int kMaxWriteChunk = 0x1ffff;

// Reads up to n bytes at offset with seek-then-read. Returns the bytes read (fewer at end of
// file) or -1 with the error saved in the file.
int seekAndRead(UnixFile* file, i64 offset, void* buf, int n) {
  int done = 0;
  u8* out = static_cast<u8*>(buf);
  while (done < n) {
    // The seek and the read are two calls sharing the descriptor's position, so two threads must
    // not run them on the same descriptor at once.
    if (lseek(file->fd, offset + done, SEEK_SET) != offset + done) {
      storeLastErrno(file, errno);
      return -1;
    }
    const ssize_t got = unixOsRead(file->fd, out + done, size_t(n - done));
    if (got < 0) {
      // Nothing was transferred and done is unchanged, so the loop seeks to the same place and
      // tries again.
      if (errno == EINTR) continue;
      storeLastErrno(file, errno);
      return -1;
    }
    // Zero means end of file; unixRead turns the short count into zero fill.
    if (got == 0) break;
    done += int(got);
  }
  return done;
}

// Writes n bytes at offset in calls of at most kMaxWriteChunk bytes. Returns the bytes written;
// fewer than n means the last call failed (*error holds errno, 0 when it wrote nothing).
int seekAndWrite(UnixFile* file, i64 offset, const void* buf, int n, int* error) {
  int done = 0;
  const u8* in = static_cast<const u8*>(buf);
  *error = 0;
  while (done < n) {
    if (lseek(file->fd, offset + done, SEEK_SET) != offset + done) {
      *error = errno;
      return done;
    }
    // A request for 300000 bytes goes out as 131071, 131071 and 37858. A short write advances done
    // by what was accepted, and the next pass seeks to match.
    const int chunk = std::min(n - done, kMaxWriteChunk);
    const ssize_t wrote = unixOsWrite(file->fd, in + done, size_t(chunk));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return done;
    }
    if (wrote == 0) return done;  // no progress: treat like a full device rather than spin
    done += int(wrote);
  }
  return done;
}

// Repeats the call while a signal interrupts it. After any other failure errno is still set for
// the caller to store.
int robustFtruncate(int fd, i64 size) {
  int rc;
  do {
    rc = unixOsFtruncate(fd, off_t(size));
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Replaces the current mapping, if there is one, with one of newSize bytes. The caller must ensure
// newSize is positive and no fetched pointers are outstanding, because the address may change.
void unixRemapfile(UnixFile* file, i64 newSize) {
  const char* failedCall = "mmap";
  void* mapped = nullptr;
  bool triedRemap = false;
  if (file->mapAddr) {
    u8* original = static_cast<u8*>(file->mapAddr);
    const i64 pageSize = unixOsGetpagesize();
    // Only whole usable pages are handed to mremap: with 4096-byte pages and mmapSize 10000, reuse
    // is 8192. The tail beyond that is unmapped first, including anything unixTruncate cut from
    // mmapSize but left mapped.
    const i64 reuse = pageSize > 0 ? (file->mmapSize / pageSize) * pageSize : 0;
    if (reuse > 0) {
      if (reuse != file->mmapSizeActual) unixOsMunmap(original + reuse, size_t(file->mmapSizeActual - reuse));
      failedCall = "mremap";
      triedRemap = true;
      mapped = unixOsMremap(original, size_t(reuse), size_t(newSize), MREMAP_MAYMOVE, nullptr);
      if (mapped == MAP_FAILED) {
        // A failed mremap leaves the old range mapped, so it has to be released here before its
        // address is forgotten.
        unixOsMunmap(original, size_t(reuse));
        mapped = nullptr;
      }
    } else {
      unixOsMunmap(original, size_t(file->mmapSizeActual));
    }
    // Cleared before the outcome is known, so that a failure below leaves the file consistently
    // unmapped.
    file->mapAddr = nullptr;
    file->mmapSize = 0;
    file->mmapSizeActual = 0;
  }
  if (!triedRemap) {
    mapped = unixOsMmap(nullptr, size_t(newSize), PROT_READ, MAP_SHARED, file->fd, 0);
    if (mapped == MAP_FAILED) mapped = nullptr;
  }
  if (mapped == nullptr) {
    // Mapping is an optimisation: reads fall back to the descriptor.
    unixLogError(TAVRIN_OK, failedCall, file->path);
    // A zero limit stops further attempts: unixFetch skips mapping and unixMapfile clamps any size
    // to zero, until TAVRIN_FILECTL_MAP_SIZE sets a new limit.
    file->mmapLimit = 0;
    return;
  }
  file->mapAddr = mapped;
  file->mmapSize = newSize;
  file->mmapSizeActual = newSize;
}

// FILECTL_SIZE_HINT: grows the file in chunks by touching the last byte of every block, and
// extends the mapping.
int fcntlSizeHint(UnixFile* file, i64 n) {
  if (file->chunkSize > 0) {
    struct stat st;
    if (unixOsFstat(file->fd, &st) != 0) {
      storeLastErrno(file, errno);
      return TAVRIN_IO_ERROR_FSTAT;
    }
    // Rounds up to a whole chunk: n = 10000 with a chunk of 16384 gives 16384.
    const i64 newSize = ((n + file->chunkSize - 1) / file->chunkSize) * file->chunkSize;
    if (newSize > st.st_size) {
      const i64 block = st.st_blksize > 0 ? i64(st.st_blksize) : 4096;
      int error = 0;
      // Starts at the last byte of the block holding the current end, which is never inside
      // existing data. Growing from 5000 to 16384 with 4096-byte blocks writes at 8191 and 12287
      // here, then at 16383 below.
      for (i64 at = (st.st_size / block) * block + block - 1; at < newSize - 1; at += block) {
        if (seekAndWrite(file, at, "", 1, &error) != 1) return TAVRIN_IO_ERROR_WRITE;
      }
      if (seekAndWrite(file, newSize - 1, "", 1, &error) != 1) return TAVRIN_IO_ERROR_WRITE;
    }
  }
  // The file must reach n before it is mapped that far, since touching mapped pages beyond the end
  // of the file raises SIGBUS. With a chunk size set, the step above has already ensured this.
  if (file->mmapLimit > 0 && n > file->mmapSize) {
    if (file->chunkSize <= 0) {
      // The mapping may cover less than the file (its limit): a hint announces growth, so a
      // file that is already longer than n keeps every byte.
      struct stat st;
      if (unixOsFstat(file->fd, &st) != 0) {
        storeLastErrno(file, errno);
        return TAVRIN_IO_ERROR_FSTAT;
      }
      if (st.st_size < n && robustFtruncate(file->fd, n) != 0) {
        storeLastErrno(file, errno);
        return unixLogError(TAVRIN_IO_ERROR_TRUNCATE, "ftruncate", file->path);
      }
    }
    return unixMapfile(file, n);
  }
  return TAVRIN_OK;
}

// FILECTL_KEEP_LOG / FILECTL_SAFE_OVERWRITE: < 0 reads the flag, 0 clears, > 0 sets.
void modeBit(UnixFile* file, u16 mask, int* arg) {
  if (*arg < 0) {
    *arg = (file->ctrlFlags & mask) != 0;
  } else if (*arg == 0) {
    file->ctrlFlags &= u16(~mask);
  } else {
    file->ctrlFlags |= mask;
  }
}

}  // namespace

void storeLastErrno(UnixFile* file, int error) {
  file->lastErrno = error;
}

// Logs a failed call with its errno and returns code, so callers can log and return in one
// statement. errno is put back afterwards because logging may change it.
int unixLogErrorAtLine(int code, const char* call, const char* path, int line) {
  const int error = errno;
  tavrin3_log(code, "os_unix:%d: (%d) %s(%s) - %s", line, error, call, path ? path : "", "");
  errno = error;
  return code;
}

// Closes once and only logs a failure. Retrying would be wrong on Linux, where the descriptor is
// released even when close reports EINTR and its number may already belong to another open. file
// may be null.
void robust_close(UnixFile* file, int fd, int line) {
  if (unixOsClose(fd) != 0)
    unixLogErrorAtLine(TAVRIN_IO_ERROR_CLOSE, "close", file ? file->path : nullptr, line);
}

// Unmaps by mmapSizeActual, because unixTruncate may have lowered mmapSize. It does not look at
// fetchCount; that check is left to the callers.
void unixUnmapfile(UnixFile* file) {
  if (file->mapAddr) {
    unixOsMunmap(file->mapAddr, size_t(file->mmapSizeActual));
    file->mapAddr = nullptr;
    file->mmapSizeActual = 0;
  }
  file->mmapSize = 0;
}

// Brings the mapping to size bytes, or to the whole file when size is negative, capped by
// mmapLimit. TAVRIN_OK does not promise a mapping: pinned pointers, a zero size or a failed mmap
// also return it, so callers must look at mapAddr or mmapSize.
int unixMapfile(UnixFile* file, i64 size) {
  if (file->fetchCount > 0) return TAVRIN_OK;  // outstanding pointers pin the mapping
  if (size < 0) {
    struct stat st;
    if (unixOsFstat(file->fd, &st) != 0) {
      storeLastErrno(file, errno);
      return TAVRIN_IO_ERROR_FSTAT;
    }
    size = st.st_size;
  }
  if (size > file->mmapLimit) size = file->mmapLimit;
  if (size == file->mmapSize) return TAVRIN_OK;
  if (size <= 0) {
    unixUnmapfile(file);
  } else {
    unixRemapfile(file, size);
  }
  return TAVRIN_OK;
}

// Last step of the close methods. fd is already -1 when unixClose has parked the descriptor for
// later closing. The final memset wipes every field, so lockingContext and the inode reference
// must be released beforehand.
int closeUnixFile(tavrin3_file* id) {
  UnixFile* file = unixFileOf(id);
  unixUnmapfile(file);
  if (file->fd >= 0) {
    robust_close(file, file->fd, __LINE__);
    file->fd = -1;
  }
  tavrin3_free(file->spare);
  memset(file, 0, sizeof(UnixFile));
  return TAVRIN_OK;
}

int unixRead(tavrin3_file* id, void* buf, int n, tavrin3_int64 offset) {
  UnixFile* file = unixFileOf(id);
  u8* out = static_cast<u8*>(buf);
  if (n <= 0) return TAVRIN_OK;
  // A negative offset must never index the mapping; the seek below refuses it.
  if (offset >= 0 && offset < file->mmapSize) {
    const i64 inMap = std::min<i64>(n, file->mmapSize - offset);
    memcpy(out, static_cast<const u8*>(file->mapAddr) + offset, size_t(inMap));
    if (inMap == n) return TAVRIN_OK;
    out += inMap;
    n -= int(inMap);
    offset += inMap;
  }
  const int got = seekAndRead(file, offset, out, n);
  if (got == n) return TAVRIN_OK;
  if (got < 0) {
    const int error = file->lastErrno;
    const int rc = (error == ERANGE || error == EIO || error == ENXIO) ? TAVRIN_IO_ERROR_CORRUPT_FS
                                                                       : TAVRIN_IO_ERROR_READ;
    return unixLogError(rc, "read", file->path);
  }
  storeLastErrno(file, 0);
  // The missing tail is zeroed, so the caller gets a fully defined buffer along with the
  // short-read code.
  memset(out + got, 0, size_t(n - got));
  return TAVRIN_IO_ERROR_SHORT_READ;
}

// Reports a partial write as a failure even though some bytes may have reached the file. ENOSPC
// and a write that makes no progress both become TAVRIN_FULL, with lastErrno cleared.
int unixWrite(tavrin3_file* id, const void* buf, int n, tavrin3_int64 offset) {
  UnixFile* file = unixFileOf(id);
  if (n <= 0) return TAVRIN_OK;
  int error = 0;
  const int wrote = seekAndWrite(file, offset, buf, n, &error);
  if (wrote == n) return TAVRIN_OK;
  if (error != 0 && error != ENOSPC) {
    storeLastErrno(file, error);
    errno = error;
    return unixLogError(TAVRIN_IO_ERROR_WRITE, "write", file->path);
  }
  storeLastErrno(file, 0);
  return TAVRIN_FULL;
}

int unixTruncate(tavrin3_file* id, tavrin3_int64 size) {
  UnixFile* file = unixFileOf(id);
  // Rounds up like the size hint, so the file can end longer than asked: 5000 with a chunk of 4096
  // becomes 8192.
  if (file->chunkSize > 0) size = ((size + file->chunkSize - 1) / file->chunkSize) * file->chunkSize;
  if (robustFtruncate(file->fd, size) != 0) {
    storeLastErrno(file, errno);
    return unixLogError(TAVRIN_IO_ERROR_TRUNCATE, "ftruncate", file->path);
  }
  // Pages past the new end must no longer be read through the mapping. Only the usable size
  // shrinks; mmapSizeActual keeps the length for the later munmap.
  if (size < file->mmapSize) file->mmapSize = size;
  return TAVRIN_OK;
}

// The second argument is ignored, so each call performs the same fsync.
int unixSync(tavrin3_file* id, int) {
  UnixFile* file = unixFileOf(id);
  if (fsync(file->fd) != 0) {
    storeLastErrno(file, errno);
    return unixLogError(TAVRIN_IO_ERROR_FSYNC, "full_fsync", file->path);
  }
  if (file->ctrlFlags & UNIXFILE_DIRSYNC) {
    // A newly created journal is only durable once its directory entry is.
    int dirFd = -1;
    if (unixOsOpenDirectory(file->path, &dirFd) == TAVRIN_OK) {
      (void)fsync(dirFd);
      robust_close(file, dirFd, __LINE__);
    }
    // The directory is handled once per file; later syncs skip it.
    file->ctrlFlags &= u16(~UNIXFILE_DIRSYNC);
  }
  return TAVRIN_OK;
}

// A file of exactly one byte is reported as empty. On failure the size is set to 0 as well.
int unixFileSize(tavrin3_file* id, tavrin3_int64* size) {
  UnixFile* file = unixFileOf(id);
  struct stat st;
  if (unixOsFstat(file->fd, &st) != 0) {
    storeLastErrno(file, errno);
    *size = 0;
    return TAVRIN_IO_ERROR_FSTAT;
  }
  *size = st.st_size == 1 ? 0 : i64(st.st_size);
  return TAVRIN_OK;
}

// The type behind arg depends on op: int for flags and states, i64 for sizes, char* for names.
// Returned names are allocated here and pass to the caller.
int unixFileControl(tavrin3_file* id, int op, void* arg) {
  UnixFile* file = unixFileOf(id);
  switch (op) {
    case TAVRIN_FILECTL_LOCK_STATE:
      *static_cast<int*>(arg) = file->lockLevel;
      return TAVRIN_OK;
    case TAVRIN_FILECTL_LAST_ERROR_NUMBER:
      *static_cast<int*>(arg) = file->lastErrno;
      return TAVRIN_OK;
    case TAVRIN_FILECTL_CHUNK_SIZE:
      file->chunkSize = *static_cast<int*>(arg);
      return TAVRIN_OK;
    case TAVRIN_FILECTL_SIZE_HINT:
      return fcntlSizeHint(file, *static_cast<i64*>(arg));
    case TAVRIN_FILECTL_KEEP_LOG:
      modeBit(file, UNIXFILE_KEEP_LOG, static_cast<int*>(arg));
      return TAVRIN_OK;
    case TAVRIN_FILECTL_SAFE_OVERWRITE:
      modeBit(file, UNIXFILE_PSOW, static_cast<int*>(arg));
      return TAVRIN_OK;
    case TAVRIN_FILECTL_VFS_NAMES:
      *static_cast<char**>(arg) = tavrin3_mprintf("%s", file->vfs->name);
      return TAVRIN_OK;
    case TAVRIN_FILECTL_TEMP_NAME: {
      char* name = static_cast<char*>(tavrin3Malloc(u64(file->vfs->maxPathname)));
      *static_cast<char**>(arg) = nullptr;
      if (name == nullptr) return TAVRIN_NO_MEMORY;
      const int rc = unixGetTempname(file->vfs->maxPathname, name);
      if (rc != TAVRIN_OK) {
        tavrin3_free(name);
        return rc;
      }
      *static_cast<char**>(arg) = name;
      return TAVRIN_OK;
    }
    case TAVRIN_FILECTL_MAP_SIZE: {
      i64 newLimit = *static_cast<i64*>(arg);
      // The request is capped by the global limit, and arg then receives the previous limit. A
      // negative value therefore only queries.
      if (newLimit > tavrin3Config.mmapLimit) newLimit = tavrin3Config.mmapLimit;
      *static_cast<i64*>(arg) = file->mmapLimit;
      // With pointers into the mapping outstanding the limit changes but the mapping stays.
      if (newLimit >= 0 && newLimit != file->mmapLimit) {
        file->mmapLimit = newLimit;
        // An existing mapping is dropped and rebuilt from the file's current size under the new
        // limit. Without one, nothing is mapped until a later fetch or size hint.
        if (file->mmapSize > 0 && file->fetchCount == 0) {
          unixUnmapfile(file);
          if (newLimit > 0) return unixMapfile(file, -1);
        }
      }
      return TAVRIN_OK;
    }
    case TAVRIN_FILECTL_MOVED:
      *static_cast<int*>(arg) = fileHasMoved(file);
      return TAVRIN_OK;
    case TAVRIN_FILECTL_OTHER_READER:
      *static_cast<int*>(arg) = 0;  // no shared memory open: no reader to know of
      return TAVRIN_OK;
    default:
      return TAVRIN_UNKNOWN_OP;
  }
}

int unixSectorSize(tavrin3_file* id) {
  UnixFile* file = unixFileOf(id);
  // Zero means not yet determined. UNIXFILE_PSOW is read only on this first call, so changing it
  // later leaves the cached characteristics as they are.
  if (file->sectorSize == 0) {
    file->sectorSize = 4096;
    file->deviceCharacteristics = (file->ctrlFlags & UNIXFILE_PSOW) ? TAVRIN_DEVCAP_SAFE_OVERWRITE : 0;
  }
  return file->sectorSize;
}

int unixDeviceCharacteristics(tavrin3_file* id) {
  (void)unixSectorSize(id);
  return unixFileOf(id)->deviceCharacteristics;
}

// Lends a pointer into the mapping if the entire range lies inside it. TAVRIN_OK with a null *out
// means the caller must use unixRead: with mmapSize 8192, 4096 bytes at 4096 are lent, but 500 at
// 8000 are not.
int unixFetch(tavrin3_file* id, tavrin3_int64 offset, int n, void** out) {
  UnixFile* file = unixFileOf(id);
  *out = nullptr;
  if (file->mmapLimit > 0) {
    if (file->mapAddr == nullptr) {
      const int rc = unixMapfile(file, -1);
      if (rc != TAVRIN_OK) return rc;
    }
    if (offset >= 0 && n >= 0 && file->mmapSize >= offset + n) {
      *out = static_cast<u8*>(file->mapAddr) + offset;
      file->fetchCount++;
    }
  }
  return TAVRIN_OK;
}

// A non-null p gives back one pointer from unixFetch. A null p asks for the mapping to be dropped,
// which happens only when no pointers are outstanding.
int unixUnfetch(tavrin3_file* id, tavrin3_int64, void* p) {
  UnixFile* file = unixFileOf(id);
  if (p) {
    file->fetchCount--;
  } else if (file->fetchCount == 0) {
    unixUnmapfile(file);
  }
  return TAVRIN_OK;
}

// Entries are positional and must follow the member order of tavrin3_io_methods. These lock
// methods need file->inode to be set.
const tavrin3_io_methods posixIoMethods = {
    3,
    unixClose,
    unixRead,
    unixWrite,
    unixTruncate,
    unixSync,
    unixFileSize,
    unixLock,
    unixUnlock,
    unixCheckReservedLock,
    unixFileControl,
    unixSectorSize,
    unixDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // shared memory comes with the log index
    unixFetch,
    unixUnfetch,
};

namespace {
int nolockLock(tavrin3_file*, int) {
  return TAVRIN_OK;
}
int nolockUnlock(tavrin3_file*, int) {
  return TAVRIN_OK;
}
}  // namespace

// Locking always succeeds without recording a level, and closing goes straight to closeUnixFile,
// so no inode record is needed.
const tavrin3_io_methods nolockIoMethods = {
    3,
    nolockClose,
    unixRead,
    unixWrite,
    unixTruncate,
    unixSync,
    unixFileSize,
    nolockLock,
    nolockUnlock,
    nolockCheckReservedLock,
    unixFileControl,
    unixSectorSize,
    unixDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    unixFetch,
    unixUnfetch,
};

// Version 1, without fetch methods. dotlockClose must stay paired with this table, as it removes
// the lock directory and frees lockingContext before the record is wiped.
const tavrin3_io_methods dotlockIoMethods = {
    1,
    dotlockClose,
    unixRead,
    unixWrite,
    unixTruncate,
    unixSync,
    unixFileSize,
    dotlockLock,
    dotlockUnlock,
    dotlockCheckReservedLock,
    unixFileControl,
    unixSectorSize,
    unixDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
