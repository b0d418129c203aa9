// The system-call table of the Unix VFSes.
#include "os/unix_syscall.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

// open() is variadic, and calling a variadic function through a pointer of a non-variadic type is
// undefined. This wrapper gives the table entry the fixed signature that unixOsOpen casts back to.
int posixOpen(const char* path, int flags, int mode) {
  return open(path, flags, mode);
}
// fcntl() is variadic as well, so it gets the same treatment: the third argument travels as a
// pointer whatever the command.
int posixFcntl(int fd, int cmd, void* arg) {
  return fcntl(fd, cmd, arg);
}
int posixGetpagesize() {
  return int(sysconf(_SC_PAGESIZE));
}
// mremap() takes its last argument through an ellipsis, so it too needs a fixed signature before
// it can sit in the table.
void* posixMremap(void* addr, size_t oldLen, size_t newLen, int flags, void* newAddr) {
  return mremap(addr, oldLen, newLen, flags, newAddr);
}
// Declared ahead of its body because the table below needs its address, while the function it
// forwards to has external linkage and is declared only after this namespace closes.
int posixOpenDirectoryEntry(const char* path, int* fd);

// One row of the table. Calls go through `current`; once `saved` is set it is not changed again,
// so the default can be restored after several overrides.
struct UnixSyscall {
  const char* name;
  tavrin3_syscall_ptr current;
  tavrin3_syscall_ptr saved;  // the function before the first override; null until then
};

// Erases a function's type so that different signatures fit in one table. C++ allows the round
// trip, but the pointer must be cast back to its exact original type before it is called.
template <typename F>
tavrin3_syscall_ptr asPtr(F f) {
  return reinterpret_cast<tavrin3_syscall_ptr>(f);
}

// The rows must stay in the order of UnixSyscallId: call() indexes by id, while the three
// functions at the end search by name. A missing row would leave a null name at the end for strcmp
// to read. The casts on stat, fstat and lstat select one exact signature before the type is
// erased.
UnixSyscall syscalls[kSysCount] = {
    {"open", asPtr(&posixOpen), nullptr},
    {"close", asPtr(&close), nullptr},
    {"access", asPtr(&access), nullptr},
    {"getcwd", asPtr(&getcwd), nullptr},
    {"stat", asPtr(static_cast<int (*)(const char*, struct stat*)>(&stat)), nullptr},
    {"fstat", asPtr(static_cast<int (*)(int, struct stat*)>(&fstat)), nullptr},
    {"ftruncate", asPtr(&ftruncate), nullptr},
    {"fcntl", asPtr(&posixFcntl), nullptr},
    {"read", asPtr(&read), nullptr},
    {"pread", nullptr, nullptr},
    {"pread64", nullptr, nullptr},
    {"write", asPtr(&write), nullptr},
    {"pwrite", nullptr, nullptr},
    {"pwrite64", nullptr, nullptr},
    {"fchmod", asPtr(&fchmod), nullptr},
    {"fallocate", nullptr, nullptr},
    {"unlink", asPtr(&unlink), nullptr},
    {"openDirectory", asPtr(&posixOpenDirectoryEntry), nullptr},
    {"mkdir", asPtr(&mkdir), nullptr},
    {"rmdir", asPtr(&rmdir), nullptr},
    {"fchown", asPtr(&fchown), nullptr},
    {"geteuid", asPtr(&geteuid), nullptr},
    {"mmap", asPtr(&mmap), nullptr},
    {"munmap", asPtr(&munmap), nullptr},
    {"mremap", asPtr(&posixMremap), nullptr},
    {"getpagesize", asPtr(&posixGetpagesize), nullptr},
    {"readlink", asPtr(&readlink), nullptr},
    {"lstat", asPtr(static_cast<int (*)(const char*, struct stat*)>(&lstat)), nullptr},
    {"ioctl", nullptr, nullptr},
};

// A placeholder has no function at all: neither a current one nor a saved one.
bool isPlaceholder(const UnixSyscall& s) {
  return s.current == nullptr && s.saved == nullptr;
}

// F must match the signature the row was built with, since the compiler cannot check it here.
// There is no null test, so a placeholder's id must not be passed.
template <typename F>
F call(int id) {
  return reinterpret_cast<F>(syscalls[id].current);
}

}  // namespace

// Defined with the Unix file code; reached only through the table.
int unixOpenDirectory(const char* path, int* fd);
namespace {
int posixOpenDirectoryEntry(const char* path, int* fd) {
  return unixOpenDirectory(path, fd);
}
}  // namespace

// Like the wrappers below, this reads `current` on each call, so an override takes effect with the
// very next call.
int unixOsOpen(const char* path, int flags, int mode) {
  return call<int (*)(const char*, int, int)>(kSysOpen)(path, flags, mode);
}
int unixOsClose(int fd) {
  return call<int (*)(int)>(kSysClose)(fd);
}
int unixOsAccess(const char* path, int mode) {
  return call<int (*)(const char*, int)>(kSysAccess)(path, mode);
}
char* unixOsGetcwd(char* buf, size_t size) {
  return call<char* (*)(char*, size_t)>(kSysGetcwd)(buf, size);
}
int unixOsStat(const char* path, struct stat* out) {
  return call<int (*)(const char*, struct stat*)>(kSysStat)(path, out);
}
int unixOsFstat(int fd, struct stat* out) {
  return call<int (*)(int, struct stat*)>(kSysFstat)(fd, out);
}
int unixOsFtruncate(int fd, off_t size) {
  return call<int (*)(int, off_t)>(kSysFtruncate)(fd, size);
}
int unixOsFcntl(int fd, int cmd, void* arg) {
  return call<int (*)(int, int, void*)>(kSysFcntl)(fd, cmd, arg);
}
ssize_t unixOsRead(int fd, void* buf, size_t n) {
  return call<ssize_t (*)(int, void*, size_t)>(kSysRead)(fd, buf, n);
}
ssize_t unixOsWrite(int fd, const void* buf, size_t n) {
  return call<ssize_t (*)(int, const void*, size_t)>(kSysWrite)(fd, buf, n);
}
int unixOsFchmod(int fd, mode_t mode) {
  return call<int (*)(int, mode_t)>(kSysFchmod)(fd, mode);
}
int unixOsUnlink(const char* path) {
  return call<int (*)(const char*)>(kSysUnlink)(path);
}
// Unlike its neighbours, this yields a library result code, not -1 with errno, and hands the
// descriptor back through `fd`.
int unixOsOpenDirectory(const char* path, int* fd) {
  return call<int (*)(const char*, int*)>(kSysOpenDirectory)(path, fd);
}
int unixOsMkdir(const char* path, mode_t mode) {
  return call<int (*)(const char*, mode_t)>(kSysMkdir)(path, mode);
}
int unixOsRmdir(const char* path) {
  return call<int (*)(const char*)>(kSysRmdir)(path);
}
int unixOsFchown(int fd, uid_t uid, gid_t gid) {
  return call<int (*)(int, uid_t, gid_t)>(kSysFchown)(fd, uid, gid);
}
uid_t unixOsGeteuid() {
  return call<uid_t (*)()>(kSysGeteuid)();
}
void* unixOsMmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return call<void* (*)(void*, size_t, int, int, int, off_t)>(kSysMmap)(addr, len, prot, flags, fd, offset);
}
int unixOsMunmap(void* addr, size_t len) {
  return call<int (*)(void*, size_t)>(kSysMunmap)(addr, len);
}
void* unixOsMremap(void* addr, size_t oldLen, size_t newLen, int flags, void* newAddr) {
  return call<void* (*)(void*, size_t, size_t, int, void*)>(kSysMremap)(addr, oldLen, newLen, flags, newAddr);
}
int unixOsGetpagesize() {
  return call<int (*)()>(kSysGetpagesize)();
}
ssize_t unixOsReadlink(const char* path, char* buf, size_t n) {
  return call<ssize_t (*)(const char*, char*, size_t)>(kSysReadlink)(path, buf, n);
}
int unixOsLstat(const char* path, struct stat* out) {
  return call<int (*)(const char*, struct stat*)>(kSysLstat)(path, out);
}

// A null name restores the rows that were ever overridden; a null `p` restores just the named one.
// A name not in the table gives TAVRIN_UNKNOWN_OP.
int unixSetSystemCall(tavrin3_vfs*, const char* name, tavrin3_syscall_ptr p) {
  if (name == nullptr) {
    for (UnixSyscall& s : syscalls) {
      if (s.saved) s.current = s.saved;
    }
    return TAVRIN_OK;
  }
  for (UnixSyscall& s : syscalls) {
    if (strcmp(name, s.name) != 0) continue;
    if (isPlaceholder(s)) return TAVRIN_OK;  // never called, so there is nothing to replace
    // Only the first override records the default. With default D, setting A and then B leaves
    // saved = D and current = B, and a null `p` then brings back D, not A.
    if (s.saved == nullptr) s.saved = s.current;
    s.current = p ? p : s.saved;
    return TAVRIN_OK;
  }
  return TAVRIN_UNKNOWN_OP;
}

// Reports the function in force, so an override is returned in place of the default. Null stands
// both for an unknown name and for a placeholder.
tavrin3_syscall_ptr unixGetSystemCall(tavrin3_vfs*, const char* name) {
  if (name == nullptr) return nullptr;
  for (const UnixSyscall& s : syscalls) {
    if (strcmp(name, s.name) == 0) return s.current;
  }
  return nullptr;
}

// Steps through the rows that have a function, starting at the first when `name` is null. After
// "read" (row 8), rows 9 and 10 are placeholders, so the result is "write" (row 11).
const char* unixNextSystemCall(tavrin3_vfs*, const char* name) {
  int i = -1;
  if (name) {
    // The search stops one short of the end, so an unknown name leaves i at the last row; the i++
    // below then moves past the table and the result is null.
    for (i = 0; i < kSysCount - 1; i++) {
      if (strcmp(name, syscalls[i].name) == 0) break;
    }
  }
  for (i++; i < kSysCount; i++) {
    if (syscalls[i].current) return syscalls[i].name;
  }
  return nullptr;
}
