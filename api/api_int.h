// Shared inside api/: the pieces of opening, closing and statement handling that more than one
// file of the folder uses.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

struct tavrin3_db;
struct FileControlTarget;

// Parses an open call's file name into the filename layout (four zero bytes, the database name,
// name/value pairs, an empty name). Recognises "vfs", "cache" and "mode"; *flags is updated.
// On success *fileOut is the database name inside a block freed with tavrin3FreeUriName and
// *vfsOut the VFS. On failure the code, and in *errOut a message (tavrin3_free).
[[nodiscard]] int tavrin3ParseUri(const char* defaultVfs, const char* name, unsigned* flags, tavrin3_vfs** vfsOut,
                                  char** fileOut, char** errOut);
void tavrin3FreeUriName(char* name);

// With the connection mutex held: frees a zombie connection that has no statements left, and
// releases the mutex in every case.
void tavrin3LeaveMutexAndCloseZombie(tavrin3_db* db);

// The connection's tavrin3_file_control lookup: the files of the database named dbName (null:
// main).
int tavrin3ConnectionFileControlLookup(tavrin3_db* db, const char* dbName, FileControlTarget* out);
