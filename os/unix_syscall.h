// The overridable table of system calls through which the Unix VFSes reach the operating system.
// Tests replace entries (setSystemCall on any Unix VFS record) to make a call fail; the table must
// only change while no file is open.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "api/tavrin3.h"
#include "core/types.h"

// The entries, in table order. Entries without a default function (positioned I/O, fallocate,
// ioctl) are placeholders: never called, never visible, and setting them changes nothing.
enum UnixSyscallId : int {
  kSysOpen,
  kSysClose,
  kSysAccess,
  kSysGetcwd,
  kSysStat,
  kSysFstat,
  kSysFtruncate,
  kSysFcntl,
  kSysRead,
  kSysPread,
  kSysPread64,
  kSysWrite,
  kSysPwrite,
  kSysPwrite64,
  kSysFchmod,
  kSysFallocate,
  kSysUnlink,
  kSysOpenDirectory,
  kSysMkdir,
  kSysRmdir,
  kSysFchown,
  kSysGeteuid,
  kSysMmap,
  kSysMunmap,
  kSysMremap,
  kSysGetpagesize,
  kSysReadlink,
  kSysLstat,
  kSysIoctl,
  kSysCount
};

// Typed calls through the table (the entry's current function).
int unixOsOpen(const char* path, int flags, int mode);
int unixOsClose(int fd);
int unixOsAccess(const char* path, int mode);
char* unixOsGetcwd(char* buf, size_t size);
int unixOsStat(const char* path, struct stat* out);
int unixOsFstat(int fd, struct stat* out);
int unixOsFtruncate(int fd, off_t size);
int unixOsFcntl(int fd, int cmd, void* arg);
ssize_t unixOsRead(int fd, void* buf, size_t n);
ssize_t unixOsWrite(int fd, const void* buf, size_t n);
int unixOsFchmod(int fd, mode_t mode);
int unixOsUnlink(const char* path);
// The library's own routine: opens the directory holding `path` read-only (see openDirectory).
int unixOsOpenDirectory(const char* path, int* fd);
int unixOsMkdir(const char* path, mode_t mode);
int unixOsRmdir(const char* path);
int unixOsFchown(int fd, uid_t uid, gid_t gid);
uid_t unixOsGeteuid();
void* unixOsMmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int unixOsMunmap(void* addr, size_t len);
void* unixOsMremap(void* addr, size_t oldLen, size_t newLen, int flags, void* newAddr);
int unixOsGetpagesize();
ssize_t unixOsReadlink(const char* path, char* buf, size_t n);
int unixOsLstat(const char* path, struct stat* out);

// The VFS slots setSystemCall, getSystemCall and nextSystemCall of every Unix VFS.
int unixSetSystemCall(tavrin3_vfs* vfs, const char* name, tavrin3_syscall_ptr p);
tavrin3_syscall_ptr unixGetSystemCall(tavrin3_vfs* vfs, const char* name);
const char* unixNextSystemCall(tavrin3_vfs* vfs, const char* name);
