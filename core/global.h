// The process-wide configuration record, start-up state, and the misuse/corruption/open-failure
// reports every subsystem raises. Also declares the hooks start-up calls in later subsystems.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

// Error log callback: (logArg, result code, message text).
using LogCallback = void (*)(void* arg, int code, const char* message);
// Replacement for the platform's local-time conversion: (const time_t*, struct tm*) -> 0 on success.
using LocaltimeHook = int (*)(const void* timeIn, void* tmOut);

// One static instance, tavrin3Config. Changed only by tavrin3_config before start-up; read without
// locks afterwards. The start-up flags are touched only by tavrin3_initialize/tavrin3_shutdown.
struct GlobalConfig {
  int memStatus;             // keep memory-usage counters and heap limits
  u8 coreMutex;              // library mutexes in use (multi-thread or serialized)
  u8 fullMutex;              // connections get their own mutex (serialized)
  u8 openUri;                // open calls interpret file names as URIs
  u8 useCoveringIndexScan;   // planner may scan a covering index
  u8 smallMalloc;            // avoid large allocations
  u8 extraSchemaChecks;      // extra checks while reading the schema
  int lookasideSlotSize;     // default lookaside slot size for new connections
  int lookasideSlotCount;    // default lookaside slot count for new connections
  int stmtJournalSpill;      // statement-journal bytes kept in memory
  tavrin3_mem_methods allocator;
  tavrin3_mutex_methods mutexMethods;
  tavrin3_pcache_methods pageCacheMethods;
  i64 mmapSize;              // default memory-map size
  i64 mmapLimit;             // largest memory-map size any file may use
  void* pageBuffer;          // caller-supplied page-cache slot memory
  int pageBufferSlotSize;
  int pageBufferSlotCount;   // without a buffer: the page cache's initial size hint
  int sharedCacheEnabled;
  int minPmaPages;           // minimum sorter run, in pages
  int isInit;                // start-up completed (read with acquire ordering)
  int inProgress;            // start-up body running on some thread
  int isMutexInit;
  int isMallocInit;
  int isPageCacheInit;
  int initMutexRefs;         // threads inside start-up holding a reference to initMutex
  tavrin3_mutex* initMutex;  // recursive; lives only while some thread is inside start-up
  LogCallback logCallback;
  void* logArg;
  i64 maxMemdbSize;          // default size limit of a deserialized in-memory database
  int localtimeFault;
  LocaltimeHook altLocaltime;
  int onceResetThreshold;
  int prngSeed;
};

extern GlobalConfig tavrin3Config;

// True once start-up has completed (acquire load of isInit).
bool tavrin3IsInitialized();

// Reports through tavrin3_log ("%s at line %d of [%.10s]") and return the code to hand upwards:
// TAVRIN_MALFORMED ("database corruption"), TAVRIN_MISUSE ("misuse"), TAVRIN_CANNOT_OPEN
// ("cannot open file"). `line` is the detecting site's source line.
int tavrin3CorruptError(int line);
int tavrin3MisuseError(int line);
int tavrin3CantOpenError(int line);
#define TAVRIN_CORRUPT_BKPT tavrin3CorruptError(__LINE__)
#define TAVRIN_MISUSE_BKPT tavrin3MisuseError(__LINE__)
#define TAVRIN_CANTOPEN_BKPT tavrin3CantOpenError(__LINE__)

// Number of per-connection run-time limits, and the fixed hard upper bound of limit `id`
// (TAVRIN_LIMIT_*); -1 for an id outside 0..11, negative ids included.
inline constexpr int kLimitCount = 12;
int tavrin3LimitHardMax(int id);
// Applies the limit-setting rule to limits[id]: returns the previous value, or -1 (and changes
// nothing) for a bad id; a negative value only reads; larger than the hard bound is clamped; 0
// for TAVRIN_LIMIT_LENGTH becomes 1.
int tavrin3LimitApply(int* limits, int id, int newValue);

// The 36 compile-option strings, in order.
inline constexpr int kCompileOptionCount = 36;

// Hooks start-up and shutdown call in later subsystems. Until the owning subsystem lands,
// core/hooks_pending.cpp holds stand-ins; the owner deletes its entries there.
// os:      tavrin3_os_init(), tavrin3_os_end(), tavrin3_vfs_find/register/unregister (api/tavrin3.h)
// os:      registers the in-memory database VFS on top of the default VFS, without making it the
//          default (start-up, after tavrin3_os_init); TAVRIN_ERROR when there is no default VFS.
[[nodiscard]] int tavrin3MemdbVfsInit();
// pager:   installs the built-in page cache into tavrin3Config.pageCacheMethods.
void tavrin3PCacheSetDefault();
// pager:   hands the configured page buffer (may be null) to the built-in page cache.
void tavrin3PCacheBufferSetup(void* buf, int slotSize, int slotCount);
// pager:   the mutex guarding the page-cache status counters (ops 1, 2, 7); may be null.
tavrin3_mutex* tavrin3PCacheMutex();
// api:     clears the list of automatic extensions (called at shutdown).
void tavrin3AutoExtensionReset();
// func:    clears the built-in function table and registers every built-in function.
void tavrin3RegisterBuiltinFunctions();
