// The external sorter behind a sorter cursor. It takes any number of records (index keys, all
// compared with one KeyInfo) and hands them back in ascending key order. Small inputs are sorted
// in memory; larger ones are written as sorted runs to temporary files and merged, optionally by
// worker threads. Every function is called by the connection's own thread (the one holding the
// connection mutex); workers are started and joined only from inside these calls.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"
#include "vm/record.h"
#include "vm/vdbe_mem.h"

struct VdbeSorter;

// What the sorter reads once, at creation, about the connection's main database and temporary
// storage. The interpreter fills it from the main B-tree and the connection's settings.
struct SorterSettings {
  int pageSize;       // page size of the main database (another value than 512..65536 means 4096)
  i64 cacheSize;      // cache size of the main schema: > 0 pages, < 0 -K means K KiB (-2000 default)
  u8 tempInMemory;    // temporary storage is in memory (temp_store MEMORY): never write a run,
                      // start no worker
};

// The most worker threads one sorter runs, whatever the limit asks.
inline constexpr int kSorterMaxWorkerThreads = 8;

// SorterOpen. Creates a sorter for records compared with keyInfo (copied; the caller keeps its
// reference). keyFieldOverride (the opcode's p3), when non-zero and no worker thread is used,
// becomes the copy's key-field count. Worker threads: db->limits[TAVRIN_LIMIT_WORKER_THREADS],
// none when temporary storage is in memory or library mutexes are off. Temporary files come from
// db->vfs; reading them through memory mapping is bounded by db->maxSorterMmap.
// On success *out owns the sorter (tavrin3VdbeSorterClose); on failure *out is null and
// TAVRIN_NO_MEMORY is returned.
[[nodiscard]] int tavrin3VdbeSorterInit(tavrin3_db* db, KeyInfo* keyInfo, int keyFieldOverride,
                                        const SorterSettings& settings, VdbeSorter** out);

// SorterInsert. Adds the record held in `record` (a blob cell; a pending zero tail is expanded in
// the cell first). Only before tavrin3VdbeSorterRewind (or after a reset). May write a run to a
// temporary file or hand one to a worker. Returns TAVRIN_OK, TAVRIN_NO_MEMORY, a VFS error, or
// the error of a worker that finished since the last call.
[[nodiscard]] int tavrin3VdbeSorterWrite(VdbeSorter* sorter, Mem* record);

// SorterSort / Sort. Ends input and positions the sorter on its smallest record; *isEmpty is 1
// when there is none (then the sorter is at end), else 0. Meant once per input phase: a second
// call starts over only when runs were written (records stepped past in memory are gone). On
// failure *isEmpty is 1 and the sorter must only be reset or closed.
[[nodiscard]] int tavrin3VdbeSorterRewind(VdbeSorter* sorter, int* isEmpty);

// SorterNext. Advances to the next record in key order: TAVRIN_OK on a record, TAVRIN_DONE past
// the last one, or an error (TAVRIN_NO_MEMORY, a VFS error, TAVRIN_MALFORMED for a damaged run).
// Only after a successful rewind.
[[nodiscard]] int tavrin3VdbeSorterNext(VdbeSorter* sorter);

// SorterData. Copies the current record into `out` as a blob owned by the cell. Only while the
// sorter is on a record. Returns TAVRIN_OK or TAVRIN_NO_MEMORY (out NULL).
[[nodiscard]] int tavrin3VdbeSorterRowkey(const VdbeSorter* sorter, Mem* out);

// SorterCompare. Compares the first keyFieldCount fields of the current record with the record
// in `record` (a blob cell): *result is 0 when they are equal, non-zero when they differ; a NULL
// in any of the compared fields of the current record always counts as different. Only while
// the sorter is on a record. Returns TAVRIN_OK, TAVRIN_NO_MEMORY, or TAVRIN_MALFORMED when the
// record in `record` is damaged (*result unchanged on failure).
[[nodiscard]] int tavrin3VdbeSorterCompare(VdbeSorter* sorter, const Mem* record, int keyFieldCount, int* result);

// ResetSorter. Joins every worker, closes the temporary files and drops every record; the sorter
// is back in its input phase, keeping its contiguous buffer for reuse.
void tavrin3VdbeSorterReset(VdbeSorter* sorter);

// Closing the cursor: resets and frees the sorter with its KeyInfo copy (null is ignored).
void tavrin3VdbeSorterClose(VdbeSorter* sorter);
