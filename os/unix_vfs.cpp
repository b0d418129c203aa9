// The name-level side of the Unix VFSes: open with descriptor reuse and permission copying,
// delete, access, canonical path names, temporary names, randomness, sleep, time, dynamic
// loading, and the four VFS records.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "core/printf.h"
#include "os/os.h"
#include "os/unix_file.h"
#include "os/unix_syscall.h"

#ifndef O_LARGEFILE
#define O_LARGEFILE 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif

namespace {

// Guards the inode lookup in fillInUnixFile, the temporary-name search and the dlerror text. It
// stays null when core mutexes are configured off.
tavrin3_mutex* bigLock = nullptr;  // the static mutex 11, set by tavrin3_os_init
// The process that last drew randomness or opened a file; opens and seeding may run in several
// threads at once.
std::atomic<pid_t> randomnessPid{0};

// Where the value of URI parameter `key` is, or null: after the name's terminator come
// name/value pairs of zero-terminated texts, ended by an empty name.
const char* uriParameter(const char* name, const char* key) {
  // A null name, as a temporary file has, carries no parameters. Any other name must really be
  // followed by the parameter list or at least one more zero byte, because the walk reads past the
  // terminator.
  if (name == nullptr) return nullptr;
  const char* p = name + strlen(name) + 1;
  // For "a.db" followed by "psow", "0" and an empty text, the walk starts at "psow" and returns a
  // pointer to "0" inside the same buffer. Keys compare case-sensitively and the first match wins.
  while (*p) {
    const char* value = p + strlen(p) + 1;
    if (strcmp(p, key) == 0) return value;
    p = value + strlen(value) + 1;
  }
  return nullptr;
}

// Words are matched without regard to case, then whole decimal numbers: "10" is true and "00"
// false. Anything else, such as "1x" or "-1", gives `dflt`, exactly as a missing parameter does.
bool uriBoolean(const char* name, const char* key, bool dflt) {
  const char* v = uriParameter(name, key);
  if (v == nullptr) return dflt;
  static constexpr const char* kTrue[] = {"on", "yes", "true"};
  static constexpr const char* kFalse[] = {"off", "no", "false"};
  for (const char* t : kTrue) {
    if (strcasecmp(v, t) == 0) return true;
  }
  for (const char* f : kFalse) {
    if (strcasecmp(v, f) == 0) return false;
  }
  if (*v >= '0' && *v <= '9') {
    char* end = nullptr;
    const long long n = strtoll(v, &end, 10);
    if (*end == 0) return n != 0;
  }
  return dflt;
}

// Keeps just the nine permission bits. A failed stat is an error, so a journal whose database
// cannot be examined is not created with guessed permissions.
int getFileMode(const char* path, mode_t* mode, uid_t* uid, gid_t* gid) {
  struct stat st;
  if (unixOsStat(path, &st) != 0) return TAVRIN_IO_ERROR_FSTAT;
  *mode = st.st_mode & 0777;
  *uid = st.st_uid;
  *gid = st.st_gid;
  return TAVRIN_OK;
}

// The creation mode (and owner) of a new file: journals and logs copy their database's, so that
// every user who may write the database may also roll back its journal.
int findCreateFileMode(const char* path, int flags, mode_t* mode, uid_t* uid, gid_t* gid) {
  *mode = 0;
  *uid = 0;
  *gid = 0;
  // A mode left at 0 means no particular permissions: robust_open then creates with 0644 and does
  // not adjust the mode afterwards.
  if (flags & (TAVRIN_OPEN_WAL | TAVRIN_OPEN_MAIN_JOURNAL)) {
    // The database is the name up to its last "-", unless a "." follows that "-".
    for (size_t n = strlen(path); n > 0; n--) {
      // Scans backwards: "/d/app.db-journal" meets "-" first and copies the mode of "/d/app.db",
      // while "/d/app.nal" meets "." first and keeps mode 0.
      const char c = path[n - 1];
      if (c == '.') break;
      if (c == '-') {
        char db[TAVRIN_UNIX_MAX_PATHNAME + 1];
        // The n - 1 bytes before the "-" plus a terminator must fit in `db`.
        if (n - 1 > TAVRIN_UNIX_MAX_PATHNAME) return TAVRIN_IO_ERROR_FSTAT;
        memcpy(db, path, n - 1);
        db[n - 1] = 0;
        return getFileMode(db, mode, uid, gid);
      }
    }
    return TAVRIN_OK;
  }
  if (flags & TAVRIN_OPEN_DELETE_ON_CLOSE) {
    *mode = 0600;
    return TAVRIN_OK;
  }
  if (flags & TAVRIN_OPEN_URI) {
    // The "modeof" parameter names another file whose permissions and owner the new file takes
    // over.
    const char* modeOf = uriParameter(path, "modeof");
    if (modeOf) return getFileMode(modeOf, mode, uid, gid);
  }
  return TAVRIN_OK;
}

using UnixFinder = const tavrin3_io_methods* (*)(const char* path, UnixFile* file);
const tavrin3_io_methods* posixFinder(const char*, UnixFile*) {
  return &posixIoMethods;
}
const tavrin3_io_methods* nolockFinder(const char*, UnixFile*) {
  return &nolockIoMethods;
}
const tavrin3_io_methods* dotlockFinder(const char*, UnixFile*) {
  return &dotlockIoMethods;
}
// The VFS records' appData point at these.
UnixFinder posixFinderImpl = posixFinder;
UnixFinder nolockFinderImpl = nolockFinder;
UnixFinder dotlockFinderImpl = dotlockFinder;

// Fills in an opened file: control flags, methods, inode record or lock path. `lockName` is the
// name the file was opened under (the temporary name when path is null).
int fillInUnixFile(tavrin3_vfs* vfs, int fd, tavrin3_file* id, const char* path, const char* lockName,
                   u16 ctrlFlags) {
  // Takes over `fd`: on failure the descriptor is closed here, and unixOpen is left to free just
  // the spare record. The file must arrive zeroed, so that `methods` is still null if this fails.
  UnixFile* file = reinterpret_cast<UnixFile*>(id);
  file->fd = fd;
  file->vfs = vfs;
  file->path = path;
  file->ctrlFlags = ctrlFlags;
  file->mmapLimit = tavrin3Config.mmapSize;
  // The power-safe-overwrite flag is on unless the URI turns it off, as with psow=0.
  if ((ctrlFlags & UNIXFILE_URI) && !uriBoolean(path, "psow", true)) file->ctrlFlags &= u16(~UNIXFILE_PSOW);
  // "unix-excl" shares its finder with "unix", so the VFS name is what tells them apart here.
  if (strcmp(vfs->name, "unix-excl") == 0) file->ctrlFlags |= UNIXFILE_EXCL;

  const tavrin3_io_methods* methods;
  // Files other than main databases carry this flag and skip the VFS's own locking style.
  if (ctrlFlags & UNIXFILE_NOLOCK) {
    methods = &nolockIoMethods;
  } else {
    methods = (*static_cast<UnixFinder*>(vfs->appData))(path, file);
  }
  int rc = TAVRIN_OK;
  if (methods == &posixIoMethods) {
    // Inode records are looked up under the big mutex, since several threads may open files at
    // once.
    unixEnterMutex();
    rc = findInodeInfo(file, &file->inode);
    unixLeaveMutex();
  } else if (methods == &dotlockIoMethods) {
    // A file without a name locks beside its temporary name, which no other file shares.
    char* lockPath = tavrin3_mprintf("%s.lock", lockName);
    if (lockPath == nullptr) rc = TAVRIN_NO_MEMORY;
    // The heap string now belongs to the file as its locking context.
    file->lockingContext = lockPath;
  }
  if (rc != TAVRIN_OK) {
    robust_close(file, fd, __LINE__);
    file->fd = -1;
    return rc;
  }
  storeLastErrno(file, 0);
  // Set only once everything has succeeded: a non-null `methods` is what tavrin3OsClose takes as
  // the sign of an open file.
  file->methods = methods;
  verifyDbFile(file);
  return TAVRIN_OK;
}

// Opens in stages: a spare record or temporary name, a reused or new descriptor, then the
// immediate unlink of delete-on-close files, and finally fillInUnixFile. Each failure along the
// way must free the spare record, because the file is not yet marked open.
int unixOpen(tavrin3_vfs* vfs, const char* path, tavrin3_file* id, int flags, int* outFlags) {
  UnixFile* file = reinterpret_cast<UnixFile*>(id);
  // Isolates the bits that say what kind of file this is, so it can be compared directly with the
  // TAVRIN_OPEN_* type constants.
  const int fileType = flags & 0x0FFF00;
  const bool isExclusive = flags & TAVRIN_OPEN_EXCLUSIVE;
  // A null name is a temporary file, which nobody could ever delete later: it always goes away.
  const bool isDelete = (flags & TAVRIN_OPEN_DELETE_ON_CLOSE) || path == nullptr;
  const bool isCreate = flags & TAVRIN_OPEN_CREATE;
  bool isReadonly = flags & TAVRIN_OPEN_READ_ONLY;
  const bool isReadWrite = flags & TAVRIN_OPEN_READ_WRITE;
  const bool isNewJournal = isCreate && (fileType == TAVRIN_OPEN_SUPER_JOURNAL ||
                                         fileType == TAVRIN_OPEN_MAIN_JOURNAL || fileType == TAVRIN_OPEN_WAL);
  char tempName[TAVRIN_UNIX_MAX_PATHNAME + 2];

  // A forked child must not repeat its parent's random numbers (temporary names, salts).
  const pid_t pid = getpid();
  // The exchange both records this process and tells whether it changed. The first open sees 0 and
  // a forked child sees its parent's id; both reset the generator, and later opens in the same
  // process do not.
  if (randomnessPid.exchange(pid, std::memory_order_relaxed) != pid) tavrin3_randomness(0, nullptr);
  memset(file, 0, sizeof(UnixFile));
  file->fd = -1;

  if (fileType == TAVRIN_OPEN_MAIN_DB && path) {
    // A named main database gets a spare record either way: one that brings a reusable descriptor,
    // or a fresh one with fd -1, which leads to a real open below. Allocating before the open
    // means running out of memory leaves no descriptor to clean up.
    UnusedFd* unused = findReusableFd(path, flags);
    if (unused == nullptr) {
      unused = static_cast<UnusedFd*>(tavrin3Malloc(sizeof(UnusedFd)));
      if (unused == nullptr) return TAVRIN_NO_MEMORY;
      unused->fd = -1;
    }
    file->spare = unused;
  } else if (path == nullptr) {
    // The buffer has two bytes beyond the longest path because the generated name ends in two zero
    // bytes.
    const int rc = unixGetTempname(int(sizeof(tempName)), tempName);
    if (rc != TAVRIN_OK) return rc;
  }
  const char* openName = path ? path : tempName;

  int fd = file->spare ? file->spare->fd : -1;
  int openFlags = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool copiedMode = false;
  if (fd < 0) {
    openFlags = (isReadonly ? O_RDONLY : 0) | (isReadWrite ? O_RDWR : 0) | (isCreate ? O_CREAT : 0) |
                (isExclusive ? O_EXCL : 0) | O_NOFOLLOW | O_LARGEFILE;
    // Temporary files are private to this process whether or not the caller said delete-on-close.
    int rc = findCreateFileMode(openName, isDelete ? flags | TAVRIN_OPEN_DELETE_ON_CLOSE : flags, &mode, &uid,
                                &gid);
    if (rc != TAVRIN_OK) {
      tavrin3_free(file->spare);
      file->spare = nullptr;
      return rc;
    }
    // Remembered for the ownership copy after the open; a mode of 0 means there was no database to
    // copy from.
    copiedMode = (flags & (TAVRIN_OPEN_WAL | TAVRIN_OPEN_MAIN_JOURNAL)) && mode != 0;
    fd = robust_open(openName, openFlags, mode);
    if (fd < 0) {
      // The access check and the second open may overwrite errno, so the first error is kept and
      // put back before logging.
      const int error = errno;
      int access = 0;
      // Permission was refused and the journal does not exist, so the directory must be what
      // forbids it. The caller then gets TAVRIN_READ_ONLY_DIRECTORY and not a plain open failure.
      if (isNewJournal && error == EACCES && unixOsAccess(openName, F_OK) != 0) {
        access = -1;  // the directory forbids creating the journal
      } else if (isReadWrite && error != EISDIR) {
        // Falls back to read-only access. `flags` is rewritten too, so that *outFlags and the
        // spare record report the access actually obtained, and O_CREAT is dropped because a file
        // that cannot be written is of no use when new.
        flags = (flags & ~(TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE)) | TAVRIN_OPEN_READ_ONLY;
        openFlags &= ~(O_RDWR | O_CREAT);
        isReadonly = true;
        fd = robust_open(openName, openFlags, mode);
      }
      if (fd < 0) {
        tavrin3_free(file->spare);
        file->spare = nullptr;
        if (access < 0) return TAVRIN_READ_ONLY_DIRECTORY;
        errno = error;
        const int cantOpen = TAVRIN_CANTOPEN_BKPT;
        return unixLogError(cantOpen, "open", openName);
      }
    }
    // Handing a file to another owner needs privileges, so it is tried only as root. Without it, a
    // journal created by root could shut out the database's ordinary user. The result is ignored:
    // the open itself has succeeded.
    if (copiedMode && unixOsGeteuid() == 0) (void)unixOsFchown(fd, uid, gid);
  }
  if (outFlags) *outFlags = flags;
  if (file->spare) {
    // Keeps the descriptor with its access mode, which a later open needs to know before reusing
    // it.
    file->spare->fd = fd;
    file->spare->flags = flags & (TAVRIN_OPEN_READ_ONLY | TAVRIN_OPEN_READ_WRITE);
  }
  // Unix keeps an unlinked file's data until the last descriptor closes, so the name can go at
  // once and nothing remains even after a crash.
  if (isDelete) unixOsUnlink(openName);

  u16 ctrlFlags = 0;
  if (isDelete) ctrlFlags |= UNIXFILE_DELETE;
  if (isReadonly) ctrlFlags |= UNIXFILE_RDONLY;
  if (fileType != TAVRIN_OPEN_MAIN_DB) ctrlFlags |= UNIXFILE_NOLOCK;
  if (isNewJournal) ctrlFlags |= UNIXFILE_DIRSYNC;
  if (flags & TAVRIN_OPEN_URI) ctrlFlags |= UNIXFILE_URI;
  ctrlFlags |= UNIXFILE_PSOW;
  // A temporary file's name lives on this stack frame only; nothing needs it after the unlink.
  const int rc = fillInUnixFile(vfs, fd, id, path, openName, ctrlFlags);
  if (rc != TAVRIN_OK) {
    tavrin3_free(file->spare);
    file->spare = nullptr;
  }
  return rc;
}

// A file that was already gone has its own result code, so callers can treat it as harmless.
int unixDelete(tavrin3_vfs*, const char* path, int syncDir) {
  if (unixOsUnlink(path) == -1) {
    if (errno == ENOENT) return TAVRIN_IO_ERROR_DELETE_NOENT;
    return unixLogError(TAVRIN_IO_ERROR_DELETE, "unlink", path);
  }
  int rc = TAVRIN_OK;
  // Syncing the directory makes the removal itself durable. If the directory cannot be opened the
  // sync is skipped and the delete still succeeds; a failed fsync is reported.
  if (syncDir) {
    int fd = -1;
    if (unixOsOpenDirectory(path, &fd) == TAVRIN_OK) {
      if (fsync(fd) != 0) rc = unixLogError(TAVRIN_IO_ERROR_DIR_FSYNC, "fsync", path);
      robust_close(nullptr, fd, __LINE__);
    }
  }
  return rc;
}

int unixAccess(tavrin3_vfs*, const char* path, int kind, int* result) {
  if (kind == TAVRIN_ACCESS_EXISTS) {
    // An empty regular file counts as absent; directories and other non-regular files count as
    // present whatever their size. For the other kinds, both read and write access are required.
    struct stat st;
    *result = unixOsStat(path, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
  } else {
    *result = unixOsAccess(path, W_OK | R_OK) == 0;
  }
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- full path names

struct DbPath {
  int rc;
  int symlinks;  // links followed so far
  char* out;
  int size;  // capacity of out
  int used;
};

// The 202nd link is the first to fail, which ends a cycle of links.
constexpr int kMaxSymlinks = 201;

void appendAllPathElements(DbPath* path, const char* name);

// Adds one element and, if the result is a symbolic link, replaces it with the link's target.
void appendOnePathElement(DbPath* path, const char* elem, int n) {
  if (n == 0 || (n == 1 && elem[0] == '.')) return;
  if (n == 2 && elem[0] == '.' && elem[1] == '.') {
    // ".." with nothing left to remove is an error; the path does not simply stay at the root.
    if (path->used <= 1) {
      path->rc = TAVRIN_ERROR;
      return;
    }
    // Drops the last element: "/a/b" with used 4 stops at the "/" at index 2, leaving "/a".
    while (path->out[--path->used] != '/') {
    }
    return;
  }
  // Room for the "/", the element, a terminator and one spare byte. With size 16 and an empty
  // path, 13 characters fit and 14 fail.
  if (path->used + n + 2 >= path->size) {
    path->rc = TAVRIN_ERROR;
    return;
  }
  path->out[path->used++] = '/';
  memcpy(path->out + path->used, elem, size_t(n));
  path->used += n;
  // After an earlier failure the text is still collected, but the file system is no longer asked.
  if (path->rc != TAVRIN_OK) return;
  path->out[path->used] = 0;
  struct stat st;
  if (unixOsLstat(path->out, &st) != 0) {
    // A missing element is fine, because the database may be about to be created.
    if (errno != ENOENT) path->rc = unixLogError(TAVRIN_CANTOPEN_BKPT, "lstat", path->out);
    return;
  }
  if (!S_ISLNK(st.st_mode)) return;
  if (++path->symlinks > kMaxSymlinks) {
    path->rc = TAVRIN_CANTOPEN_BKPT;
    return;
  }
  // The target buffer lives on the heap: links nest up to kMaxSymlinks deep.
  constexpr int kLinkMax = 4096;
  char* target = static_cast<char*>(tavrin3Malloc(kLinkMax));
  if (target == nullptr) {
    path->rc = TAVRIN_NO_MEMORY;
    return;
  }
  const ssize_t got = unixOsReadlink(path->out, target, kLinkMax);
  // A result that fills the buffer may have been cut short, so it counts as a failure; this also
  // leaves room for the terminator.
  if (got <= 0 || got >= kLinkMax) {
    path->rc = unixLogError(TAVRIN_CANTOPEN_BKPT, "readlink", path->out);
  } else {
    target[got] = 0;
    if (target[0] == '/') {
      // An absolute target replaces everything collected so far.
      path->used = 0;
    } else {
      // Removes the link's name with its "/": for "/d/link", used goes from 7 to 2, so target "x"
      // becomes "/d/x".
      path->used -= n + 1;  // resolve against the link's directory
    }
    appendAllPathElements(path, target);
  }
  tavrin3_free(target);
}

// Splits at "/" and skips empty elements, so "a//b" gives "a" and "b".
void appendAllPathElements(DbPath* path, const char* name) {
  int i = 0;
  int j = 0;
  do {
    while (name[i] && name[i] != '/') i++;
    if (i > j) appendOnePathElement(path, name + j, i - j);
    j = i + 1;
  } while (name[i++]);
}

}  // namespace

void unixEnterMutex() {
  tavrin3_mutex_enter(bigLock);
}
void unixLeaveMutex() {
  tavrin3_mutex_leave(bigLock);
}
tavrin3_mutex* unixBigLock() {
  return bigLock;
}

// Searched in this order after tavrin3_temp_directory. The first two slots are filled from the
// environment by tavrin3_os_init; null slots are skipped.
const char* unixTempDirs[kTempDirCount] = {nullptr, nullptr, "/var/tmp", "/usr/tmp", "/tmp", "."};

int robust_open(const char* path, int flags, mode_t mode) {
  const mode_t createMode = mode ? mode : 0644;
  int fd;
  for (;;) {
    fd = unixOsOpen(path, flags | O_CLOEXEC, int(createMode));
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fd > 2) break;
    // Descriptors 0..2 are where stray prints land; a database there would be overwritten.
    if ((flags & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) unixOsUnlink(path);
    unixOsClose(fd);
    tavrin3_log(TAVRIN_WARNING, "attempt to open \"%s\" as file descriptor %d", path, fd);
    fd = -1;
    if (unixOsOpen("/dev/null", O_RDONLY, int(mode)) < 0) break;
  }
  if (fd >= 0 && mode != 0) {
    struct stat st;
    // Only a regular file takes the requested bits: a device reached through a link or a
    // redirected open (/dev/null when run as root) must keep the mode everyone else relies on.
    if (unixOsFstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 0777) != mode) {
      (void)unixOsFchmod(fd, mode);
    }
  }
  return fd;
}

// Cuts the path at its last "/": "/d/a.db" opens "/d", "/a.db" opens "/" and "a.db" opens ".". The
// caller closes the descriptor.
int unixOpenDirectory(const char* path, int* fd) {
  char dir[TAVRIN_UNIX_MAX_PATHNAME];
  const size_t n = path ? std::min(strlen(path), sizeof(dir) - 1) : 0;
  if (n) memcpy(dir, path, n);
  dir[n] = 0;
  size_t i = n;
  while (i > 0 && dir[i] != '/') i--;
  if (i > 0) {
    dir[i] = 0;
  } else {
    if (dir[0] != '/') dir[0] = '.';
    dir[1] = 0;
  }
  *fd = robust_open(dir, O_RDONLY, 0);
  if (*fd >= 0) return TAVRIN_OK;
  return unixLogError(TAVRIN_CANTOPEN_BKPT, "openDirectory", dir);
}

// A relative name is appended to the working directory, and both pass through the same link
// resolution. Success has two codes: TAVRIN_OK_SYMBOLIC_LINK says that at least one link was
// followed.
int unixFullPathname(tavrin3_vfs*, const char* name, int size, char* out) {
  DbPath path{TAVRIN_OK, 0, out, size, 0};
  if (name[0] != '/') {
    char cwd[4098];
    if (unixOsGetcwd(cwd, sizeof(cwd) - 2) == nullptr)
      return unixLogError(TAVRIN_CANTOPEN_BKPT, "getcwd", name);
    appendAllPathElements(&path, cwd);
  }
  appendAllPathElements(&path, name);
  out[path.used] = 0;
  if (path.rc == TAVRIN_NO_MEMORY) return TAVRIN_NO_MEMORY;
  // A result shorter than two bytes is empty or just "/", which cannot be a database file.
  if (path.rc != TAVRIN_OK || path.used < 2) return TAVRIN_CANTOPEN_BKPT;
  return path.symlinks ? TAVRIN_OK_SYMBOLIC_LINK : TAVRIN_OK;
}

// Returns the first candidate that is an existing directory with write and search permission, or
// null when the list runs out. The pointer is borrowed, not a copy.
const char* unixTempFileDir() {
  const char* dir = tavrin3_temp_directory;
  for (int i = 0;; i++) {
    struct stat st;
    if (dir && unixOsStat(dir, &st) == 0 && S_ISDIR(st.st_mode) && unixOsAccess(dir, W_OK | X_OK) == 0)
      return dir;
    if (i >= kTempDirCount) return nullptr;
    dir = unixTempDirs[i];
  }
}

int unixGetTempname(int size, char* out) {
  // Held for the whole search, so the directory text returned by unixTempFileDir is copied out
  // under the lock.
  MutexGuard guard(bigLock);
  if (size > 0) out[0] = 0;
  const char* dir = unixTempFileDir();
  if (dir == nullptr) return TAVRIN_IO_ERROR_TEMP_PATH;
  constexpr int kTries = 11;
  for (int tries = 0;; tries++) {
    u64 r = 0;
    tavrin3_randomness(int(sizeof(r)), &r);
    // The name is followed by two zero bytes: to a URI-parameter walker it has no parameters.
    const size_t need = strlen(dir) + strlen("/nirvat_") + 16 + 2;
    char name[TAVRIN_UNIX_MAX_PATHNAME + 64];
    if (need > sizeof(name)) return TAVRIN_ERROR;
    tavrin3_snprintf(int(sizeof(name)), name, "%s/nirvat_%llx", dir, (unsigned long long)r);
    const size_t len = strlen(name);
    // Up to 11 random names are tested before giving up. The length check counts both closing zero
    // bytes, so a 28-character name needs a buffer of 30.
    if (tries >= kTries || len + 2 > size_t(size)) return TAVRIN_ERROR;
    memcpy(out, name, len + 1);
    out[len + 1] = 0;
    if (unixOsAccess(out, F_OK) != 0) return TAVRIN_OK;
  }
}

// Sleeps in whole seconds, rounded up, and returns the time asked of the system: 1500 becomes one
// second and returns 1000000. Near INT_MAX the rounding gives 2148 seconds, so the returned value
// is capped.
int unixSleep(tavrin3_vfs*, int microseconds) {
  if (microseconds <= 0) return 0;
  const i64 seconds = (i64(microseconds) + 999999) / 1000000;
  sleep(unsigned(seconds));
  return int(std::min<i64>(seconds * 1000000, INT_MAX));
}

namespace {

void* unixDlOpen(tavrin3_vfs*, const char* name) {
  return dlopen(name, RTLD_NOW | RTLD_GLOBAL);
}

// With no pending error `out` is left untouched, so the caller should have initialised it.
void unixDlError(tavrin3_vfs*, int size, char* out) {
  MutexGuard guard(bigLock);
  const char* err = dlerror();
  if (err && size > 0) tavrin3_snprintf(size, out, "%s", err);
}

void (*unixDlSym(tavrin3_vfs*, void* handle, const char* symbol))(void) {
  return reinterpret_cast<void (*)(void)>(dlsym(handle, symbol));
}

void unixDlClose(tavrin3_vfs*, void* handle) {
  dlclose(handle);
}

// Returns how many bytes were supplied; the generator's process id is recorded first, so the next
// open in this process does not reset it again.
int unixRandomness(tavrin3_vfs*, int n, char* out) {
  if (n <= 0) return 0;
  memset(out, 0, size_t(n));
  const pid_t pid = getpid();
  randomnessPid.store(pid, std::memory_order_relaxed);
  const int fd = robust_open("/dev/urandom", O_RDONLY, 0);
  if (fd < 0) {
    // No entropy device: the time and the process id at least differ between runs. Never more
    // than the caller's n bytes.
    time_t t = time(nullptr);
    u8 fallback[12];
    memcpy(fallback, &t, 8);
    memcpy(fallback + 8, &pid, 4);
    // Eight bytes of time and four of process id make at most 12; the return value tells the
    // caller how few there are.
    const int k = std::min(n, 12);
    memcpy(out, fallback, size_t(k));
    return k;
  }
  int done = 0;
  while (done < n) {
    const ssize_t got = unixOsRead(fd, out + done, size_t(n - done));
    // A signal only interrupts the read; end of file or any other error ends the loop.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += int(got);
  }
  robust_close(nullptr, fd, __LINE__);
  return n;
}

int unixCurrentTimeInt64(tavrin3_vfs*, tavrin3_int64* ms) {
  constexpr i64 kUnixEpoch = 210866760000000;  // 1970-01-01 00:00 as ms since the Julian epoch
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  *ms = kUnixEpoch + i64(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  return TAVRIN_OK;
}

// The same clock in days: 210866760000000 ms at the Unix epoch becomes day 2440587.5.
int unixCurrentTime(tavrin3_vfs* vfs, double* julianDay) {
  tavrin3_int64 ms = 0;
  const int rc = unixCurrentTimeInt64(vfs, &ms);
  *julianDay = double(ms) / 86400000.0;
  return rc;
}

int unixGetLastError(tavrin3_vfs*, int, char*) {
  return errno;
}

// The initialiser is positional, so its order must follow the fields of tavrin3_vfs. The null is
// the `next` link, which registration fills in, and the finder's address becomes appData.
#define UNIX_VFS(name, finder)                                                                         \
  {                                                                                                    \
    3, int(sizeof(UnixFile)), TAVRIN_UNIX_MAX_PATHNAME, nullptr, name, &finder, unixOpen, unixDelete,  \
        unixAccess, unixFullPathname, unixDlOpen, unixDlError, unixDlSym, unixDlClose, unixRandomness, \
        unixSleep, unixCurrentTime, unixGetLastError, unixCurrentTimeInt64, unixSetSystemCall,         \
        unixGetSystemCall, unixNextSystemCall                                                          \
  }

// Static storage is required, since the registry links these records themselves into its list.
tavrin3_vfs unixVfses[] = {
    UNIX_VFS("unix", posixFinderImpl),
    UNIX_VFS("unix-none", nolockFinderImpl),
    UNIX_VFS("unix-dotfile", dotlockFinderImpl),
    UNIX_VFS("unix-excl", posixFinderImpl),
};

}  // namespace

// Only "unix" is registered as the default. A failure stops the loop, and records already
// registered stay in the list.
int unixRegisterVfses() {
  for (size_t i = 0; i < sizeof(unixVfses) / sizeof(unixVfses[0]); i++) {
    const int rc = tavrin3_vfs_register(&unixVfses[i], i == 0);
    if (rc != TAVRIN_OK) return rc;
  }
  return TAVRIN_OK;
}

// Start-up of the OS layer: the Unix VFSes, the static mutex 11 and the temporary directories.
int tavrin3_os_init(void) {
  // The records are registered before the mutex and directories are set up, so no file should be
  // opened until this function has returned.
  const int rc = unixRegisterVfses();
  if (rc != TAVRIN_OK) return rc;
  bigLock = tavrin3Config.coreMutex ? tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_VFS1) : nullptr;
  // Only getenv's pointers are kept, so these variables should not be changed while the library is
  // in use.
  unixTempDirs[0] = getenv("TAVRIN_TMPDIR");
  unixTempDirs[1] = getenv("TMPDIR");
  return TAVRIN_OK;
}

// Only the pointer is dropped, because the mutex is static; the VFS records stay registered.
int tavrin3_os_end(void) {
  bigLock = nullptr;
  return TAVRIN_OK;
}
