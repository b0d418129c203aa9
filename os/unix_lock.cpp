// Database locking for the Unix VFSes: POSIX advisory record locks on the lock bytes, counted per
// inode so that several connections of one process can share a file, and the dotfile and no-lock
// variants. See os/README.md for the protocol.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "os/os.h"
#include "os/unix_file.h"
#include "os/unix_syscall.h"

namespace {

InodeInfo* inodeList = nullptr;  // guarded by the static mutex 11

int lockErrorCode(int error, int ioError) {
  switch (error) {
    case EACCES:
    case EAGAIN:
    case ETIMEDOUT:
    case EBUSY:
    case EINTR:
    case ENOLCK:
      return TAVRIN_DB_LOCKED;
    case EPERM:
      return TAVRIN_PERMISSION_DENIED;
    default:
      return ioError;
  }
}

UnixFile* unixFileOf(tavrin3_file* file) {
  return reinterpret_cast<UnixFile*>(file);
}

// Every record lock goes through here. In exclusive-process mode the whole shared range is taken
// once for the inode and every later request is answered by that.
int unixFileLock(UnixFile* file, struct flock* lock) {
  InodeInfo* inode = file->inode;
  if ((file->ctrlFlags & (UNIXFILE_EXCL | UNIXFILE_RDONLY)) == UNIXFILE_EXCL) {
    if (inode->processLock) return 0;
    struct flock whole {};
    whole.l_whence = SEEK_SET;
    whole.l_start = tavrin3OsSharedFirst();
    whole.l_len = TAVRIN_SHARED_SIZE;
    whole.l_type = F_WRLCK;
    int rc = unixOsFcntl(file->fd, F_SETLK, &whole);
    if (rc < 0) return rc;
    inode->processLock = 1;
    inode->lockCount++;
    return 0;
  }
  return unixOsFcntl(file->fd, F_SETLK, lock);
}

struct flock byteRange(short type, i64 start, i64 len) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = len;
  return lock;
}

void closePendingFds(UnixFile* file) {
  InodeInfo* inode = file->inode;
  UnusedFd* next;
  for (UnusedFd* p = inode->unused; p; p = next) {
    next = p->next;
    robust_close(file, p->fd, __LINE__);
    tavrin3_free(p);
  }
  inode->unused = nullptr;
}

// Drops one reference of the file's inode record; the last one frees it (under mutex 11).
void releaseInodeInfo(UnixFile* file) {
  InodeInfo* inode = file->inode;
  if (inode == nullptr) return;
  inode->refCount--;
  if (inode->refCount == 0) {
    tavrin3_mutex_enter(inode->mutex);
    closePendingFds(file);
    tavrin3_mutex_leave(inode->mutex);
    if (inode->prev) {
      inode->prev->next = inode->next;
    } else {
      inodeList = inode->next;
    }
    if (inode->next) inode->next->prev = inode->prev;
    tavrin3_mutex_free(inode->mutex);
    tavrin3_free(inode);
  }
  file->inode = nullptr;
}

// Parks the file's descriptor on its inode's pending list (in its spare record) so that closing
// it cannot drop the locks other files of this process hold on the inode.
void setPendingFd(UnixFile* file) {
  InodeInfo* inode = file->inode;
  UnusedFd* p = file->spare;
  p->next = inode->unused;
  inode->unused = p;
  file->fd = -1;
  file->spare = nullptr;
}

}  // namespace

int findInodeInfo(UnixFile* file, InodeInfo** out) {
  struct stat st;
  if (unixOsFstat(file->fd, &st) != 0) {
    storeLastErrno(file, errno);
    return TAVRIN_IO_ERROR;
  }
  InodeInfo* inode = inodeList;
  while (inode && (inode->dev != st.st_dev || inode->ino != st.st_ino)) inode = inode->next;
  if (inode == nullptr) {
    inode = static_cast<InodeInfo*>(tavrin3MallocZero(sizeof(InodeInfo)));
    if (inode == nullptr) return TAVRIN_NO_MEMORY;
    if (tavrin3Config.coreMutex) {
      inode->mutex = tavrin3MutexAlloc(TAVRIN_MUTEX_FAST);
      if (inode->mutex == nullptr) {
        tavrin3_free(inode);
        return TAVRIN_NO_MEMORY;
      }
    }
    inode->dev = st.st_dev;
    inode->ino = st.st_ino;
    inode->refCount = 1;
    inode->next = inodeList;
    inode->prev = nullptr;
    if (inodeList) inodeList->prev = inode;
    inodeList = inode;
  } else {
    inode->refCount++;
  }
  *out = inode;
  return TAVRIN_OK;
}

UnusedFd* findReusableFd(const char* path, int flags) {
  struct stat st;
  UnusedFd* found = nullptr;
  unixEnterMutex();
  if (unixOsStat(path, &st) == 0) {
    InodeInfo* inode = inodeList;
    while (inode && (inode->dev != st.st_dev || inode->ino != st.st_ino)) inode = inode->next;
    if (inode) {
      MutexGuard guard(inode->mutex);
      const int mode = flags & (TAVRIN_OPEN_READ_ONLY | TAVRIN_OPEN_READ_WRITE);
      for (UnusedFd** pp = &inode->unused; *pp; pp = &(*pp)->next) {
        if ((*pp)->flags == mode) {
          found = *pp;
          *pp = found->next;
          break;
        }
      }
    }
  }
  unixLeaveMutex();
  return found;
}

int fileHasMoved(UnixFile* file) {
  if (file->path == nullptr || (file->ctrlFlags & UNIXFILE_DELETE)) return 0;
  dev_t dev;
  ino_t ino;
  struct stat st;
  if (file->inode) {
    dev = file->inode->dev;
    ino = file->inode->ino;
  } else {
    // Dotfile and no-lock files keep no inode record; the descriptor says the same.
    if (unixOsFstat(file->fd, &st) != 0) return 0;
    dev = st.st_dev;
    ino = st.st_ino;
  }
  return unixOsStat(file->path, &st) != 0 || st.st_ino != ino || st.st_dev != dev;
}

void verifyDbFile(UnixFile* file) {
  // A delete-on-close file was unlinked by its open: that is no warning sign.
  if (file->ctrlFlags & (UNIXFILE_NOLOCK | UNIXFILE_DELETE)) return;
  const char* path = file->path ? file->path : "";
  struct stat st;
  if (unixOsFstat(file->fd, &st) != 0) {
    tavrin3_log(TAVRIN_WARNING, "cannot fstat db file %s", path);
    return;
  }
  if (st.st_nlink == 0) {
    tavrin3_log(TAVRIN_WARNING, "file unlinked while open: %s", path);
    return;
  }
  if (st.st_nlink > 1) {
    tavrin3_log(TAVRIN_WARNING, "multiple links to file: %s", path);
    return;
  }
  if (fileHasMoved(file)) tavrin3_log(TAVRIN_WARNING, "file renamed while open: %s", path);
}

int unixCheckReservedLock(tavrin3_file* id, int* result) {
  UnixFile* file = unixFileOf(id);
  int rc = TAVRIN_OK;
  int reserved = 0;
  InodeInfo* inode = file->inode;
  MutexGuard guard(inode->mutex);
  if (inode->lockLevel > TAVRIN_LOCK_SHARED) reserved = 1;
  if (!reserved && !inode->processLock) {
    struct flock lock = byteRange(F_WRLCK, tavrin3OsReservedByte(), 1);
    if (unixOsFcntl(file->fd, F_GETLK, &lock) != 0) {
      rc = TAVRIN_IO_ERROR_CHECK_RESERVED_LOCK;
      storeLastErrno(file, errno);
    } else if (lock.l_type != F_UNLCK) {
      reserved = 1;
    }
  }
  *result = reserved;
  return rc;
}

int unixLock(tavrin3_file* id, int level) {
  UnixFile* file = unixFileOf(id);
  if (file->lockLevel >= level) return TAVRIN_OK;
  InodeInfo* inode = file->inode;
  MutexGuard guard(inode->mutex);

  // Another file of this process holds a different level: only a shared lock may join it, and
  // not once a writer is on its way to exclusive.
  if (file->lockLevel != inode->lockLevel &&
      (inode->lockLevel >= TAVRIN_LOCK_PENDING || level > TAVRIN_LOCK_SHARED)) {
    return TAVRIN_DB_LOCKED;
  }
  if (level == TAVRIN_LOCK_SHARED &&
      (inode->lockLevel == TAVRIN_LOCK_SHARED || inode->lockLevel == TAVRIN_LOCK_RESERVED)) {
    file->lockLevel = TAVRIN_LOCK_SHARED;
    inode->sharedCount++;
    inode->lockCount++;
    return TAVRIN_OK;
  }

  // The pending byte keeps new readers out while a writer waits for the old ones to leave; a
  // new reader holds it (read-locked) only while it takes the shared range.
  if (level == TAVRIN_LOCK_SHARED ||
      (level == TAVRIN_LOCK_EXCLUSIVE && file->lockLevel < TAVRIN_LOCK_PENDING)) {
    struct flock lock = byteRange(level == TAVRIN_LOCK_SHARED ? F_RDLCK : F_WRLCK, tavrin3OsPendingByte(), 1);
    if (unixFileLock(file, &lock) != 0) {
      const int error = errno;
      const int rc = lockErrorCode(error, TAVRIN_IO_ERROR_LOCK);
      if (rc != TAVRIN_DB_LOCKED) storeLastErrno(file, error);
      return rc;
    }
    if (level == TAVRIN_LOCK_EXCLUSIVE) {
      file->lockLevel = TAVRIN_LOCK_PENDING;
      inode->lockLevel = TAVRIN_LOCK_PENDING;
    }
  }

  int rc = TAVRIN_OK;
  if (level == TAVRIN_LOCK_SHARED) {
    int error = 0;
    struct flock lock = byteRange(F_RDLCK, tavrin3OsSharedFirst(), TAVRIN_SHARED_SIZE);
    if (unixFileLock(file, &lock) != 0) {
      error = errno;
      rc = lockErrorCode(error, TAVRIN_IO_ERROR_LOCK);
    }
    struct flock pending = byteRange(F_UNLCK, tavrin3OsPendingByte(), 1);
    if (unixFileLock(file, &pending) != 0 && rc == TAVRIN_OK) {
      error = errno;
      rc = TAVRIN_IO_ERROR_UNLOCK;
    }
    if (rc != TAVRIN_OK) {
      if (rc != TAVRIN_DB_LOCKED) storeLastErrno(file, error);
      return rc;
    }
    file->lockLevel = TAVRIN_LOCK_SHARED;
    inode->lockLevel = TAVRIN_LOCK_SHARED;
    inode->lockCount++;
    inode->sharedCount = 1;
    return TAVRIN_OK;
  }
  if (level == TAVRIN_LOCK_EXCLUSIVE && inode->sharedCount > 1) {
    // Another connection of this process still reads: its shared lock is ours too at the
    // system level, so only the counters can tell, and the answer is busy.
    rc = TAVRIN_DB_LOCKED;
  } else {
    struct flock lock = level == TAVRIN_LOCK_RESERVED
                            ? byteRange(F_WRLCK, tavrin3OsReservedByte(), 1)
                            : byteRange(F_WRLCK, tavrin3OsSharedFirst(), TAVRIN_SHARED_SIZE);
    if (unixFileLock(file, &lock) != 0) {
      const int error = errno;
      rc = lockErrorCode(error, TAVRIN_IO_ERROR_LOCK);
      if (rc != TAVRIN_DB_LOCKED) storeLastErrno(file, error);
    }
  }
  if (rc == TAVRIN_OK) {
    file->lockLevel = u8(level);
    inode->lockLevel = u8(level);
  } else if (level == TAVRIN_LOCK_EXCLUSIVE) {
    file->lockLevel = TAVRIN_LOCK_PENDING;
    inode->lockLevel = TAVRIN_LOCK_PENDING;
  }
  return rc;
}

int unixUnlock(tavrin3_file* id, int level) {
  UnixFile* file = unixFileOf(id);
  if (file->lockLevel <= level) return TAVRIN_OK;
  InodeInfo* inode = file->inode;
  int rc = TAVRIN_OK;
  {
    MutexGuard guard(inode->mutex);
    if (file->lockLevel > TAVRIN_LOCK_SHARED) {
      if (level == TAVRIN_LOCK_SHARED) {
        struct flock lock = byteRange(F_RDLCK, tavrin3OsSharedFirst(), TAVRIN_SHARED_SIZE);
        if (unixFileLock(file, &lock) != 0) {
          storeLastErrno(file, errno);
          return TAVRIN_IO_ERROR_READ_LOCK;
        }
      }
      struct flock lock = byteRange(F_UNLCK, tavrin3OsPendingByte(), 2);
      if (unixFileLock(file, &lock) != 0) {
        storeLastErrno(file, errno);
        return TAVRIN_IO_ERROR_UNLOCK;
      }
      inode->lockLevel = TAVRIN_LOCK_SHARED;
    }
    if (level == TAVRIN_LOCK_NONE) {
      inode->sharedCount--;
      if (inode->sharedCount == 0) {
        struct flock lock = byteRange(F_UNLCK, 0, 0);
        if (unixFileLock(file, &lock) == 0) {
          inode->lockLevel = TAVRIN_LOCK_NONE;
        } else {
          rc = TAVRIN_IO_ERROR_UNLOCK;
          storeLastErrno(file, errno);
          inode->lockLevel = TAVRIN_LOCK_NONE;
          file->lockLevel = TAVRIN_LOCK_NONE;
        }
      }
      inode->lockCount--;
      if (inode->lockCount == 0) closePendingFds(file);
    }
  }
  if (rc == TAVRIN_OK) file->lockLevel = u8(level);
  return rc;
}

int unixClose(tavrin3_file* id) {
  UnixFile* file = unixFileOf(id);
  verifyDbFile(file);
  (void)unixUnlock(id, TAVRIN_LOCK_NONE);
  unixEnterMutex();
  if (file->inode) {
    {
      MutexGuard guard(file->inode->mutex);
      if (file->inode->lockCount > 0 && file->spare) setPendingFd(file);
    }
    releaseInodeInfo(file);
  }
  closeUnixFile(id);
  unixLeaveMutex();
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- no locking

int nolockCheckReservedLock(tavrin3_file*, int* result) {
  *result = 0;
  return TAVRIN_OK;
}

int nolockClose(tavrin3_file* id) {
  return closeUnixFile(id);
}

// ---------------------------------------------------------------- dotfile locking
// Any lock level is a directory named like the database plus ".lock": a shared lock therefore
// excludes every other connection, which is the price of working where record locks do not.

int dotlockCheckReservedLock(tavrin3_file* id, int* result) {
  UnixFile* file = unixFileOf(id);
  *result = unixOsAccess(static_cast<const char*>(file->lockingContext), F_OK) == 0;
  return TAVRIN_OK;
}

int dotlockLock(tavrin3_file* id, int level) {
  UnixFile* file = unixFileOf(id);
  const char* lockPath = static_cast<const char*>(file->lockingContext);
  if (file->lockLevel >= level) return TAVRIN_OK;  // a lock request never lowers the level
  if (file->lockLevel > TAVRIN_LOCK_NONE) {
    file->lockLevel = u8(level);
    utimes(lockPath, nullptr);  // shows other processes that the holder is alive
    return TAVRIN_OK;
  }
  if (unixOsMkdir(lockPath, 0777) < 0) {
    const int error = errno;
    if (error == EEXIST) return TAVRIN_DB_LOCKED;
    const int rc = lockErrorCode(error, TAVRIN_IO_ERROR_LOCK);
    if (rc != TAVRIN_DB_LOCKED) storeLastErrno(file, error);
    return rc;
  }
  file->lockLevel = u8(level);
  return TAVRIN_OK;
}

int dotlockUnlock(tavrin3_file* id, int level) {
  UnixFile* file = unixFileOf(id);
  if (file->lockLevel <= level) return TAVRIN_OK;
  if (level == TAVRIN_LOCK_SHARED) {
    file->lockLevel = TAVRIN_LOCK_SHARED;
    return TAVRIN_OK;
  }
  if (unixOsRmdir(static_cast<const char*>(file->lockingContext)) < 0) {
    const int error = errno;
    if (error != ENOENT) {
      storeLastErrno(file, error);
      return TAVRIN_IO_ERROR_UNLOCK;
    }
  }
  file->lockLevel = TAVRIN_LOCK_NONE;
  return TAVRIN_OK;
}

int dotlockClose(tavrin3_file* id) {
  UnixFile* file = unixFileOf(id);
  (void)dotlockUnlock(id, TAVRIN_LOCK_NONE);
  tavrin3_free(file->lockingContext);
  file->lockingContext = nullptr;
  return closeUnixFile(id);
}
