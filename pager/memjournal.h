// Journals held in memory: the journal of "memory" mode and statement sub-journals, which turn
// into a real file once they grow past a spill threshold.
#pragma once

#include "api/tavrin3.h"

inline constexpr int MEMJOURNAL_DEFAULT_CHUNK = 1016;  // + the next pointer = 1024-byte chunks

// Bytes the file object of a memory journal needs (the pager reserves the larger of this and
// the VFS's file size for each journal slot).
int memjrnlSize();
// Opens `file` (storage of memjrnlSize() or the VFS file size, whichever is larger).
// threshold 0: a real file through the VFS right away; < 0: memory only, never spills;
// > 0: memory until a write would end past `threshold` bytes, then the file `name` (null: a
// temporary file) with `flags`.
[[nodiscard]] int memjrnlOpen(tavrin3_vfs* vfs, const char* name, tavrin3_file* file, int flags, int threshold);
// A pure in-memory journal with chunks of `chunkSize` bytes (<= 0: the default).
void memjrnlOpenMemory(tavrin3_file* file, int chunkSize);
// True while `file` is still held in memory.
int memjrnlIsInMemory(tavrin3_file* file);
