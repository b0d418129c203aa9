// Types shared by the sorter's files: the sorter object, its tasks, runs on temporary files and
// the merge tree that reads them back. Not for use outside vm/sorter*.cpp and their tests.
#pragma once

#include <pthread.h>

#include <atomic>

#include "vm/sorter.h"

struct SorterTask;
struct MergeEngine;
struct IncrMerger;

// One record held in memory. Inside the contiguous buffer the link is the buffer offset of the
// next entry (the entry at offset 0 is always the last), elsewhere a pointer; the record bytes
// follow the header.
struct SorterEntry {
  int recordLength;
  union {
    SorterEntry* next;
    i64 offset;
  } link;
  u8* record() { return reinterpret_cast<u8*>(this + 1); }
};
static_assert(sizeof(SorterEntry) == 16);

struct SorterEntryList {
  SorterEntry* head;   // newest first while collecting; smallest first once sorted
  u8* buffer;          // contiguous buffer the entries live in, or null (entries allocated alone)
  i64 runBytes;        // bytes the entries will take as a run (length varints included)
};

// Compares two records; key2Cached says the task's scratch key already holds record 2 decoded
// (set once it does), so a run of comparisons against one record decodes it once.
using SorterCompareFn = int (*)(SorterTask* task, bool* key2Cached, const u8* key1, int n1, const u8* key2, int n2);

// A temporary file and the offset its written data ends at.
struct SorterTempFile {
  tavrin3_file* file;
  i64 end;
};

// A unit of work, run by a worker thread or in the calling thread. A worker touches only its
// own task.
struct SorterTask {
  VdbeSorter* sorter;
  pthread_t thread;
  u8 hasThread;               // a thread was started and is not joined yet
  u8 done;                    // the thread finished its work (atomic access; it may still need joining)
  int (*work)(void* arg);     // what the thread runs, and its argument
  void* workArg;
  int workRc;                 // the thread's result, read after joining
  UnpackedKey* scratch;       // decoded record 2 of comparisons (global allocator)
  SorterEntryList list;       // the list this task is writing as a run
  int runCount;               // runs written to `file`
  SorterCompareFn compare;    // chosen for the records this task sorts or merges
  SorterTempFile file;        // the run file
  SorterTempFile mergeFile;   // regions of the incremental mergers that run without a thread
};

// Reads one run (or one merger chunk) from a temporary file, a page-size block at a time or
// through a memory mapping.
struct PmaReader {
  i64 readOffset;
  i64 endOffset;
  u8* buffer;              // one page, or null while mapped
  const u8* map;           // mapped image of the file from offset 0, or null
  i64 mapSize;
  u8* assembly;            // keys that straddle blocks are put together here
  int assemblySize;
  const u8* key;           // current record, null at end
  int keyLength;
  tavrin3_file* file;      // null at end
  IncrMerger* incr;        // feeds this reader chunk by chunk, or null
};

// A tournament over `treeSize` readers: tree[1] is the index of the reader with the smallest key.
struct MergeEngine {
  int treeSize;            // power of two, at least 2
  SorterTask* task;        // whose comparison and scratch key are used
  int* tree;
  PmaReader* readers;
};

// Turns a merge engine into chunks of records in a temporary file, read by one PmaReader.
struct IncrMerger {
  SorterTask* task;
  MergeEngine* merger;
  i64 startOffset;         // without a thread: region of the task's merge file
  i64 chunkBytes;          // a chunk holds at most this many bytes
  u8 useThread;
  u8 eof;
  u8 started;              // the first chunk has been asked for
  SorterTempFile files[2]; // [0] being read, [1] being filled
};

struct VdbeSorter {
  int minRunBytes;
  int maxRunBytes;         // 0: never write a run
  int maxKeyBytes;
  int pageSize;
  PmaReader* reader;       // root reader of a threaded merge, or null
  MergeEngine* merger;     // root engine of a single-task merge, or null
  tavrin3_db* db;
  KeyInfo* keyInfo;        // own copy, connection cleared
  UnpackedKey* compareKey; // for tavrin3VdbeSorterCompare, allocated on first use
  SorterEntryList list;
  int bufferUsed;
  int bufferSize;
  u8 usePma;
  u8 eof;
  u8 useThreads;
  u8 prevTask;
  u8 taskCount;
  u8 typeMask;
  tavrin3_vfs* vfs;        // for temporary files
  i64 mmapLimit;           // files ending within it are read through a mapping
  SorterTask tasks[1];     // taskCount entries
};

// typeMask bits.
inline constexpr u8 kSorterTypeInt = 1;
inline constexpr u8 kSorterTypeText = 2;

// Test hook: while positive, starting a worker thread fails (and counts down).
extern std::atomic<int> tavrin3SorterThreadFaults;

// ---- sorter.cpp
// Sorts list in place with task's comparison (entries with equal keys keep insertion order).
[[nodiscard]] int vdbeSorterSort(SorterTask* task, SorterEntryList* list);
// Allocates the task's scratch key if it has none (TAVRIN_NO_MEMORY).
[[nodiscard]] int vdbeSorterEnsureScratch(SorterTask* task);
// True when p lies inside list's contiguous buffer.
bool vdbeSorterInBuffer(const VdbeSorter* sorter, const SorterEntryList* list, const void* p);
// The comparison for the given type mask.
SorterCompareFn vdbeSorterChooseCompare(u8 typeMask);

// ---- sorter_merge.cpp
// Writes the list as one sorted run at the end of the task's run file and empties it.
[[nodiscard]] int vdbeSorterListToPMA(SorterTask* task, SorterEntryList* list);
// Starts work(arg) on task's thread; when no thread can be started the work runs at once and its
// result is returned (TAVRIN_OK otherwise).
[[nodiscard]] int vdbeSorterStartThread(SorterTask* task, int (*work)(void*), void* arg);
// Joins task's thread if it has one and returns its result (TAVRIN_OK without a thread).
[[nodiscard]] int vdbeSorterJoinThread(SorterTask* task);
// Builds and primes the merge of every run written: sorter->merger (one task) or sorter->reader.
[[nodiscard]] int vdbeSorterSetupMerge(VdbeSorter* sorter);
// One step of the merge; *eof set at the end.
[[nodiscard]] int vdbeSorterMergeNext(VdbeSorter* sorter, int* eof);
// The current record of the merge.
const u8* vdbeSorterMergeKey(const VdbeSorter* sorter, int* length);
// Frees the merge tree, its readers and mergers (threads must be joined).
void vdbeSorterFreeMerge(VdbeSorter* sorter);
// Closes a task's files and frees its scratch and list (thread must be joined).
void vdbeSorterTaskCleanup(SorterTask* task);
