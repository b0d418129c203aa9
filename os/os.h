// The operating-system layer as the rest of the library sees it: thin wrappers that call a VFS or
// an open file through its method tables, the lock-byte positions, and the start-up hooks.
// Every file handed to these wrappers is a tavrin3_file whose methods pointer is either null
// (never opened, or closed) or valid. Public VFS functions (tavrin3_vfs_find, ...) are in
// api/tavrin3.h.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

// Offset of the pending byte in a database file. The reserved byte follows it, then the 510
// shared bytes. A variable (not a constant) so that tests can move the lock page into reach of
// small files; it must only change while no database file is open.
extern u32 tavrin3PendingByte;
inline i64 tavrin3OsPendingByte() {
  return tavrin3PendingByte;
}
inline i64 tavrin3OsReservedByte() {
  return i64(tavrin3PendingByte) + 1;
}
inline i64 tavrin3OsSharedFirst() {
  return i64(tavrin3PendingByte) + 2;
}
inline constexpr int TAVRIN_SHARED_SIZE = 510;

// Largest path a built-in Unix VFS accepts, terminator included.
inline constexpr int TAVRIN_UNIX_MAX_PATHNAME = 512;

// ---------------------------------------------------------------- files

// Opens `name` (null: a temporary file) into `file`, which must have vfs->fileSize bytes. On
// failure the file's methods pointer is null and nothing needs closing; *outFlags (may be null)
// gets the flags the file was opened with.
[[nodiscard]] int tavrin3OsOpen(tavrin3_vfs* vfs, const char* name, tavrin3_file* file, int flags,
                                int* outFlags);
// Allocates a file object for `vfs` and opens it; on success *out owns it (tavrin3OsCloseFree),
// on failure *out is null and nothing is left allocated.
[[nodiscard]] int tavrin3OsOpenMalloc(tavrin3_vfs* vfs, const char* name, tavrin3_file** out, int flags,
                                      int* outFlags);
// Closes the file if open (a closed file is left alone) and marks it closed.
void tavrin3OsClose(tavrin3_file* file);
// Closes and frees a file from tavrin3OsOpenMalloc (null is allowed).
void tavrin3OsCloseFree(tavrin3_file* file);

[[nodiscard]] int tavrin3OsRead(tavrin3_file* file, void* buf, int n, i64 offset);
[[nodiscard]] int tavrin3OsWrite(tavrin3_file* file, const void* buf, int n, i64 offset);
[[nodiscard]] int tavrin3OsTruncate(tavrin3_file* file, i64 size);
// flags: TAVRIN_SYNC_NORMAL or TAVRIN_SYNC_FULL, optionally | TAVRIN_SYNC_DATAONLY; 0 = no sync.
[[nodiscard]] int tavrin3OsSync(tavrin3_file* file, int flags);
[[nodiscard]] int tavrin3OsFileSize(tavrin3_file* file, i64* size);
[[nodiscard]] int tavrin3OsLock(tavrin3_file* file, int level);
[[nodiscard]] int tavrin3OsUnlock(tavrin3_file* file, int level);
[[nodiscard]] int tavrin3OsCheckReservedLock(tavrin3_file* file, int* result);
// Sends a file control whose result matters to the caller.
[[nodiscard]] int tavrin3OsFileControl(tavrin3_file* file, int op, void* arg);
// Sends a file control that is only a hint (size hint, map size, ...): the result is ignored.
void tavrin3OsFileControlHint(tavrin3_file* file, int op, void* arg);
int tavrin3OsSectorSize(tavrin3_file* file);
int tavrin3OsDeviceCharacteristics(tavrin3_file* file);

// Shared memory (write-ahead log index); a file whose methods have no shmMap slot cannot use it.
[[nodiscard]] int tavrin3OsShmMap(tavrin3_file* file, int region, int regionSize, int extend,
                                  void volatile** out);
[[nodiscard]] int tavrin3OsShmLock(tavrin3_file* file, int offset, int n, int flags);
void tavrin3OsShmBarrier(tavrin3_file* file);
[[nodiscard]] int tavrin3OsShmUnmap(tavrin3_file* file, int deleteFlag);

// Memory-mapped reads: *out is a read-only pointer to n bytes at offset, or null when the file
// cannot map them (methods version < 3 included). A non-null pointer is released by Unfetch.
[[nodiscard]] int tavrin3OsFetch(tavrin3_file* file, i64 offset, int n, void** out);
[[nodiscard]] int tavrin3OsUnfetch(tavrin3_file* file, i64 offset, void* p);

// ---------------------------------------------------------------- names and the process

[[nodiscard]] int tavrin3OsDelete(tavrin3_vfs* vfs, const char* name, int syncDir);
// kind: TAVRIN_ACCESS_EXISTS, _READWRITE or _READ. On failure *result is 0.
[[nodiscard]] int tavrin3OsAccess(tavrin3_vfs* vfs, const char* name, int kind, int* result);
// out must have `size` bytes (at least vfs->maxPathname).
[[nodiscard]] int tavrin3OsFullPathname(tavrin3_vfs* vfs, const char* name, int size, char* out);
void* tavrin3OsDlOpen(tavrin3_vfs* vfs, const char* name);
void tavrin3OsDlError(tavrin3_vfs* vfs, int size, char* out);
void (*tavrin3OsDlSym(tavrin3_vfs* vfs, void* handle, const char* symbol))(void);
void tavrin3OsDlClose(tavrin3_vfs* vfs, void* handle);
int tavrin3OsRandomness(tavrin3_vfs* vfs, int n, char* out);
// Returns the microseconds actually slept.
int tavrin3OsSleep(tavrin3_vfs* vfs, int microseconds);
int tavrin3OsGetLastError(tavrin3_vfs* vfs);
// Milliseconds since the Julian epoch (uses the 64-bit slot when the VFS has one).
[[nodiscard]] int tavrin3OsCurrentTimeInt64(tavrin3_vfs* vfs, i64* ms);

// ---------------------------------------------------------------- file controls answered above the file

// What tavrin3_file_control knows about one database of a connection.
struct FileControlTarget {
  tavrin3_file* file;     // the database file (methods may be null: not open)
  tavrin3_file* journal;  // the journal or write-ahead log file, or null
  tavrin3_vfs* vfs;       // the VFS the database was opened with
  // Answers the ops that need the pager or the B-tree (data version, reserved bytes, ...);
  // TAVRIN_UNKNOWN_OP passes the op on. May be null.
  int (*above)(void* owner, int op, void* arg);
  void* owner;
};
// Finds the target of database `dbName` (null: "main") of `db`; TAVRIN_ERROR if there is none.
// Installed on the connection (tavrin3_db::fileControlLookup) by the layer that attaches databases.
using FileControlLookup = int (*)(tavrin3_db* db, const char* dbName, FileControlTarget* out);
// Answers FILECTL_FILE_HANDLE, FILECTL_VFS and FILECTL_JOURNAL_FILE from `target` (after giving
// `above` the first word) and sends every other op to the database file. A file that is not open
// answers TAVRIN_UNKNOWN_OP.
[[nodiscard]] int tavrin3OsFileControlTarget(const FileControlTarget& target, int op, void* arg);
