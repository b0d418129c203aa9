// Types shared by the Unix VFS sources: the file object, the per-inode lock record, and the
// helpers the lock, I/O and VFS code call across files. Internal to os/.
#pragma once

#include <sys/types.h>

#include "api/tavrin3.h"
#include "core/types.h"

struct InodeInfo;
struct ShmLink;

// A descriptor whose close is deferred because its inode still holds POSIX locks.
struct UnusedFd {
  int fd;
  int flags;  // the open flags it was opened with (read-only or read-write)
  UnusedFd* next;
};

// Control flags of a UnixFile.
inline constexpr u16 UNIXFILE_EXCL = 0x01;      // exclusive-process locking ("unix-excl")
inline constexpr u16 UNIXFILE_RDONLY = 0x02;    // opened read-only
inline constexpr u16 UNIXFILE_KEEP_LOG = 0x04;  // keep the write-ahead log after the last close
inline constexpr u16 UNIXFILE_DIRSYNC = 0x08;   // sync the directory at the next sync
inline constexpr u16 UNIXFILE_PSOW = 0x10;      // powersafe overwrite
inline constexpr u16 UNIXFILE_DELETE = 0x20;    // delete on close (already unlinked)
inline constexpr u16 UNIXFILE_URI = 0x40;       // the name carries URI parameters
inline constexpr u16 UNIXFILE_NOLOCK = 0x80;    // no locking (every file but a main database)

// The file object of the four Unix VFSes.
struct UnixFile {
  const tavrin3_io_methods* methods;
  tavrin3_vfs* vfs;
  InodeInfo* inode;  // posix locking only; null otherwise
  int fd;
  u8 lockLevel;
  u16 ctrlFlags;
  int lastErrno;
  void* lockingContext;  // dotfile: the lock directory's path (owned)
  UnusedFd* spare;       // record used to park the descriptor at close (main databases)
  const char* path;      // the caller's name (not copied); null for temporary files
  ShmLink* shm;
  int chunkSize;       // 0 = none
  int fetchCount;      // outstanding pointers into the mapping
  i64 mmapSize;        // bytes of the file the mapping covers
  i64 mmapSizeActual;  // bytes actually mapped
  i64 mmapLimit;       // 0 = no mapping for this file
  void* mapAddr;
  int sectorSize;  // 0 = not computed yet
  int deviceCharacteristics;
};
static_assert(sizeof(void*) != 8 || sizeof(UnixFile) == 120,
              "the file object is 120 bytes on 64-bit systems");

// One per (device, inode) opened by the process, in a list guarded by the static mutex 11.
struct InodeInfo {
  dev_t dev;
  ino_t ino;
  tavrin3_mutex* mutex;  // guards every field below it
  int sharedCount;       // files of this inode holding a shared lock
  int lockCount;         // locks held through any file of this inode
  u8 lockLevel;          // the strongest level held
  u8 processLock;        // "unix-excl": the whole shared range is held for the process
  UnusedFd* unused;      // descriptors whose close waits for the last lock to go
  int refCount;          // open files
  void* shmNode;
  InodeInfo* next;
  InodeInfo* prev;
};
static_assert(sizeof(void*) != 8 || sizeof(InodeInfo) == 80,
              "the inode record is 80 bytes on 64-bit systems");

// The static mutex 11 (null in single-thread mode or before start-up).
void unixEnterMutex();
void unixLeaveMutex();
tavrin3_mutex* unixBigLock();

// Logs "os_unix:%d: (%d) %s(%s) - %s" with the current errno and returns `code`.
int unixLogErrorAtLine(int code, const char* call, const char* path, int line);
#define unixLogError(code, call, path) unixLogErrorAtLine((code), (call), (path), __LINE__)

// open() with close-on-exec that never returns descriptors 0..2; see the open algorithm.
int robust_open(const char* path, int flags, mode_t mode);
// Closes fd, logging a failure against `file`'s path (file may be null).
void robust_close(UnixFile* file, int fd, int line);
void storeLastErrno(UnixFile* file, int error);

// The method tables.
extern const tavrin3_io_methods posixIoMethods;
extern const tavrin3_io_methods nolockIoMethods;
extern const tavrin3_io_methods dotlockIoMethods;

// Lock side (unix_lock.cpp).
int unixLock(tavrin3_file* file, int level);
int unixUnlock(tavrin3_file* file, int level);
int unixCheckReservedLock(tavrin3_file* file, int* result);
int unixClose(tavrin3_file* file);
int dotlockLock(tavrin3_file* file, int level);
int dotlockUnlock(tavrin3_file* file, int level);
int dotlockCheckReservedLock(tavrin3_file* file, int* result);
int dotlockClose(tavrin3_file* file);
int nolockClose(tavrin3_file* file);
int nolockCheckReservedLock(tavrin3_file* file, int* result);
// Finds or creates the inode record of file->fd (under the static mutex 11).
int findInodeInfo(UnixFile* file, InodeInfo** out);
// Takes a parked descriptor of `path` opened with the same read-only/read-write bits, or null.
UnusedFd* findReusableFd(const char* path, int flags);
void verifyDbFile(UnixFile* file);
// 1 if the file's name no longer leads to its inode (0 for files without a name or already
// deleted on purpose).
int fileHasMoved(UnixFile* file);

// I/O side (unix_io.cpp).
int unixRead(tavrin3_file* file, void* buf, int n, tavrin3_int64 offset);
int unixWrite(tavrin3_file* file, const void* buf, int n, tavrin3_int64 offset);
int unixTruncate(tavrin3_file* file, tavrin3_int64 size);
int unixSync(tavrin3_file* file, int flags);
int unixFileSize(tavrin3_file* file, tavrin3_int64* size);
int unixFileControl(tavrin3_file* file, int op, void* arg);
int unixSectorSize(tavrin3_file* file);
int unixDeviceCharacteristics(tavrin3_file* file);
int unixFetch(tavrin3_file* file, tavrin3_int64 offset, int n, void** out);
int unixUnfetch(tavrin3_file* file, tavrin3_int64 offset, void* p);
int unixMapfile(UnixFile* file, i64 size);
void unixUnmapfile(UnixFile* file);
// Unmaps, closes the descriptor, frees the spare record and zeroes the object.
int closeUnixFile(tavrin3_file* file);

// VFS side (unix_vfs.cpp).
int unixGetTempname(int size, char* out);
// The temporary-directory list: [0] TAVRIN_TMPDIR, [1] TMPDIR, then fixed entries.
inline constexpr int kTempDirCount = 6;
extern const char* unixTempDirs[kTempDirCount];
// The first usable temporary directory, or null.
const char* unixTempFileDir();
int unixOpenDirectory(const char* path, int* fd);
int unixFullPathname(tavrin3_vfs* vfs, const char* name, int size, char* out);
int unixSleep(tavrin3_vfs* vfs, int microseconds);
// Registers the four Unix VFS records (tavrin3_os_init).
int unixRegisterVfses();
