// The connection record (tavrin3_db). Each subsystem adds the fields it needs in its own marked
// section below; keep the frame section as it is, since the allocator and error reporting read it.
#pragma once

#include "api/tavrin3.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/types.h"

struct Parse;

// openState values. A connection is usable when open; sick-or-ok when open, sick or busy.
inline constexpr u8 kDbStateOpen = 0x76;
inline constexpr u8 kDbStateSick = 0xBA;
inline constexpr u8 kDbStateBusy = 0x6D;
inline constexpr u8 kDbStateZombie = 0xA7;
inline constexpr u8 kDbStateClosed = 0xCE;
inline constexpr u8 kDbStateError = 0xD5;

// The busy callback of a connection: called with the number of retries so far; non-zero asks
// for another attempt. `count` is -1 once the callback gave up within the current statement.
struct BusyHandler {
  int (*callback)(void* arg, int retries);
  void* arg;
  int count;
};

// Called at an auto-vacuum commit with (arg, schema name, database pages, free pages, page
// size); returns how many free pages to remove (capped at the free count; 0 = none this time).
using AutovacPagesCallback = unsigned (*)(void* arg, const char* schema, unsigned dbPages, unsigned freePages,
                                          unsigned pageSize);

struct tavrin3_db {
  // ---------------------------------------------------------------- frame
  tavrin3_vfs* vfs;             // operating-system interface for its files
  tavrin3_mutex* mutex;         // recursive connection mutex; null when not thread-safe
  u64 flags;                    // option flags
  int errCode;                  // last result code (extended)
  u32 errMask;                  // 0xff, or 0xffffffff with extended result codes
  char* errMsg;                 // message of the last error (owned, tavrin3DbFree), or null
  u8 encoding;                  // text encoding of the main database
  u8 openState;                 // kDbState*
  u8 mallocFailed;              // out-of-memory state
  u8 benignMalloc;              // allocation failures are expected; do not enter the OOM state
  int vdbeExecCount;            // statements currently executing
  int isInterrupted;            // set from any thread: use __atomic_load_n/__atomic_store_n
  Parse* parse;                 // compilation currently running on this connection, or null
  int* bytesFreedCounter;       // when set, frees only add to it (memory measurement)
  int limits[kLimitCount];
  Lookaside lookaside;

  // ---------------------------------------------------------------- os
  // How tavrin3_file_control finds a database's files (os/os.h); null until databases can be
  // attached, when every file control answers TAVRIN_ERROR.
  int (*fileControlLookup)(tavrin3_db* db, const char* dbName, struct FileControlTarget* out);

  // ---------------------------------------------------------------- pager / btree
  // btree: the connection's shared-cache handles, in ascending order of their shared state.
  struct Btree* sharableBtrees;
  // btree: asked whether to retry a locked file (tavrin3InvokeBusyHandler).
  BusyHandler busyHandler;
  // btree: how many free pages a full auto-vacuum commit removes; null frees them all.
  AutovacPagesCallback autovacPages;
  void* autovacPagesArg;
  void (*autovacPagesDestructor)(void*);

  // ---------------------------------------------------------------- vm
  struct Vdbe* vdbeList;        // all statements of the connection, newest first
  int activeVdbeCount;          // statements between their first step and halt
  int writeVdbeCount;           // of those, the ones that write
  int readVdbeCount;            // of those, the ones that read
  struct Savepoint* savepoints; // open savepoints, newest first
  int savepointCount;
  int statementCount;           // open statement sub-transactions
  u8 autoCommit;                // 1 outside an explicit transaction
  u8 isTransactionSavepoint;    // the outermost savepoint started the transaction
  u8 schemaChanged;             // the schema changed in the current transaction
  u8 corruptReadOnly;           // corruption seen in this transaction: commit must fail
  u8 deferForeignKeys;          // PRAGMA defer_foreign_keys in force for this transaction
  u8 queryOnly;                 // PRAGMA query_only
  u8 vtabSyncing;               // virtual tables are syncing (commit in progress)
  u8 schemaLoading;             // a schema load is in progress (rollback leaves schemas alone)
  i64 deferredCount;            // deferred foreign-key violations
  i64 deferredImmediateCount;   // deferred violations that count as immediate
  i64 changeCount;              // rows changed by the last statement
  i64 totalChangeCount;         // rows changed since the connection opened
  i64 lastRowid;                // last insert rowid
  // Callbacks the interpreter makes; set through the connection interface.
  int (*progressCallback)(void*);
  void* progressArg;
  unsigned progressOps;         // instructions between progress calls, 0 = none
  int (*commitHook)(void*);
  void* commitHookArg;
  void (*rollbackHook)(void*);
  void* rollbackHookArg;
  void (*updateHook)(void*, int, const char*, const char*, i64);
  void* updateHookArg;
  u32 traceMask;                // TAVRIN_TRACE_* bits
  int (*traceCallback)(u32, void*, void*, void*);
  void* traceArg;
  void (*legacyTrace)(void*, const char*);
  void* legacyTraceArg;
  int nestingDepth;             // nested tavrin3_exec depth (trace prefix)
  struct VTable** vtabTransactions;  // virtual tables in the current transaction
  int vtabTransactionCount;
  i64 onceGeneration;           // statements run since open (Init's p1)
  int triggerDepth;             // frames of trigger programs currently running

  // ---------------------------------------------------------------- sorter
  // Largest temporary sorter file read through a memory mapping; 0 turns mapping off. Opening
  // a connection sets it to the configuration's memory-map limit.
  i64 maxSorterMmap;

  // ---------------------------------------------------------------- sql
  u32 optimizationFlags;        // optimisations switched off (kOpt* bits)

  // ---------------------------------------------------------------- schema

  // ---------------------------------------------------------------- code generators

  // ---------------------------------------------------------------- func

  // ---------------------------------------------------------------- api
};

// Handle checks done first by every connection-level entry point. They log "API call with %s
// database connection pointer" ("NULL", "unopened" for sick/busy, "invalid" otherwise) followed by
// a misuse report when the check fails.
// Usable: the state is open.
bool tavrin3SafetyCheckOk(tavrin3_db* db);
// Sick-or-ok: open, sick or busy (no report for those; a null handle is reported as "NULL").
bool tavrin3SafetyCheckSickOrOk(tavrin3_db* db);

// Records `code` as the connection's last error and drops any stored message.
void tavrin3Error(tavrin3_db* db, int code);
// Records `code` with a formatted message (null format: no message). An allocation failure leaves
// the code without a message.
void tavrin3ErrorWithMsg(tavrin3_db* db, int code, const char* format, ...);

// Asks the busy callback whether to retry: 0 without a callback or once it gave up in this
// statement (count -1); otherwise its answer, with the count raised on a retry and set to -1 on
// a refusal. The statement layer resets the count to 0 at the start of each step.
int tavrin3InvokeBusyHandler(BusyHandler* handler);
