// The connection record (tavrin3_db): every layer reads it, so it lives beside the frame. Each
// subsystem adds the fields it needs in its own marked section below; keep the frame section as it
// is, since the allocator and error reporting read it.
#pragma once

#include "api/tavrin3.h"
#include "core/global.h"
#include "core/hash.h"
#include "core/malloc.h"
#include "core/types.h"
#include "func/function.h"
#include "sql/schema.h"

struct Parse;
struct CollSeq;
struct Vdbe;
struct VdbeSavepoint;

// Option flags (tavrin3_db::flags). Each is consulted by the subsystem that owns its behaviour;
// tavrin3_db_config and the flag pragmas set them.
inline constexpr u64 DBOPT_WRITABLE_SCHEMA = 0x00000001;   // with 0x08000000: PRAGMA writable_schema
inline constexpr u64 DBOPT_LEGACY_FILE_FORMAT = 0x00000002;
inline constexpr u64 DBOPT_FULL_COLUMN_NAMES = 0x00000004;
inline constexpr u64 DBOPT_FULL_FSYNC = 0x00000008;
inline constexpr u64 DBOPT_CKPT_FULL_FSYNC = 0x00000010;
inline constexpr u64 DBOPT_SHORT_COLUMN_NAMES = 0x00000040;
inline constexpr u64 DBOPT_TRUSTED_SCHEMA = 0x00000080;
inline constexpr u64 DBOPT_NULL_CALLBACK = 0x00000100;      // exec calls back on an empty result
inline constexpr u64 DBOPT_IGNORE_CHECKS = 0x00000200;
inline constexpr u64 DBOPT_READ_UNCOMMITTED = 0x00000400;
inline constexpr u64 DBOPT_NO_CKPT_ON_CLOSE = 0x00000800;
inline constexpr u64 DBOPT_REVERSE_ORDER = 0x00001000;
inline constexpr u64 DBOPT_RECURSIVE_TRIGGERS = 0x00002000;
inline constexpr u64 DBOPT_FOREIGN_KEYS = 0x00004000;
inline constexpr u64 DBOPT_AUTO_INDEX = 0x00008000;
inline constexpr u64 DBOPT_LOAD_EXTENSION = 0x00010000;
inline constexpr u64 DBOPT_ENABLE_TRIGGER = 0x00040000;
inline constexpr u64 DBOPT_DEFER_FKS = 0x00080000;
inline constexpr u64 DBOPT_QUERY_ONLY = 0x00100000;
inline constexpr u64 DBOPT_CELL_SIZE_CHECK = 0x00200000;
inline constexpr u64 DBOPT_FTS3_TOKENIZER = 0x00400000;
inline constexpr u64 DBOPT_ENABLE_QPSG = 0x00800000;
inline constexpr u64 DBOPT_TRIGGER_EQP = 0x01000000;
inline constexpr u64 DBOPT_RESET_DATABASE = 0x02000000;
inline constexpr u64 DBOPT_LEGACY_ALTER = 0x04000000;
inline constexpr u64 DBOPT_NO_SCHEMA_ERROR = 0x08000000;    // with 0x01: PRAGMA writable_schema
inline constexpr u64 DBOPT_DEFENSIVE = 0x10000000;
inline constexpr u64 DBOPT_DQS_DDL = 0x20000000;
inline constexpr u64 DBOPT_DQS_DML = 0x40000000;
inline constexpr u64 DBOPT_ENABLE_VIEW = 0x80000000;
inline constexpr u64 DBOPT_COUNT_ROWS = 0x100000000ull;
inline constexpr u64 kDefaultOptionFlags = 0xe00480e0;

// Schema flags (tavrin3_db::schemaFlags).
// (The schema-changed-in-this-transaction state is the vm section's schemaChanged.)
inline constexpr u32 SCHEMAFLAG_PREFER_BUILTIN = 0x0002;  // built-in functions win over others
inline constexpr u32 SCHEMAFLAG_VACUUM = 0x0004;
inline constexpr u32 SCHEMAFLAG_VACUUM_INTO = 0x0008;
inline constexpr u32 SCHEMAFLAG_KNOWN_OK = 0x0010;        // every catalog is known to be current
inline constexpr u32 SCHEMAFLAG_ENCODING_FIXED = 0x0040;  // the connection's encoding is settled

// State of a schema load in progress (tavrin3_db::init): CREATE statements compiled while busy
// fill the catalog from the row being read instead of generating code.
struct SchemaInitState {
  Pgno newRoot;            // root page of the row being loaded
  u8 iDb;                  // database being loaded
  u8 busy;                 // a load is running
  u8 orphanTrigger;        // the trigger being loaded names a missing table (skipped quietly)
  u8 imposterTable;        // building an imposter table: no name checks
  const char** row;        // type, name, tbl_name of the row being loaded (null outside a load)
};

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
  // (The change counters and the last insert rowid are the func section's lastInsertRowid,
  // changes and totalChanges.)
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
  // The attached databases: 0 "main", 1 "temp", then ATTACHed ones. `databases` points at
  // builtinDatabases until a third is attached.
  DbEntry* databases;
  int nDb;
  DbEntry builtinDatabases[2];
  u32 schemaFlags;              // SCHEMAFLAG_*
  int schemaLockCount;          // while non-zero, catalogs are only marked for reset
  SchemaInitState init;
  // (The collating-sequence registry is the func section's collSeqs / defaultCollSeq.)
  // Asked for a missing collating sequence: (arg, db, encoding, name) in UTF-8 or UTF-16.
  void (*collationNeeded)(void*, tavrin3_db*, int, const char*);
  void (*collationNeeded16)(void*, tavrin3_db*, int, const void*);
  void* collationNeededArg;

  // ---------------------------------------------------------------- code generators
  // ANALYZE: entries of an index scanned before each skip ahead; 0 scans everything.
  int analysisLimit;

  // ---------------------------------------------------------------- func
  // Collating sequences by name (case-insensitive): each entry is an array of three CollSeq
  // records, UTF-8, UTF-16LE and UTF-16BE, sharing one copy of the name.
  HashTable collSeqs;
  CollSeq* defaultCollSeq;      // BINARY in the connection's encoding
  // like() with 2 and 3 arguments as PRAGMA case_sensitive_like registered them on this
  // connection (chained through next); used while likeRegistered is set.
  FunctionDef likeFuncs[2];
  u8 likeRegistered;
  // The last inserted rowid and the change counters: the interpreter and the connection layer
  // update them; last_insert_rowid(), changes() and total_changes() read them.
  i64 lastInsertRowid;
  i64 changes;
  i64 totalChanges;

  // ---------------------------------------------------------------- api
  u32 openFlags;                // flags given to open, after adjustment
  int errorOffset;              // byte offset of the error in the SQL text, -1 when none
  char* errMsg16;               // the last tavrin3_errmsg16 text (owned), or null
  int systemErrno;              // last operating-system error number
  int nextPageSize;             // page size for the next database created
  i64 mmapSize;                 // memory-map size for new databases
  i8 nextAutovacuum;            // -1: unchanged
  u8 tempStore;
  u8 defaultLockMode;
  u8 noSharedCache;             // the connection takes no B-tree mutexes
  u8 suppressErrors;
  int busyTimeout;              // milliseconds of the default busy callback
  // Authorizer: (arg, action, names...) -> TAVRIN_OK, TAVRIN_DENY or TAVRIN_IGNORE.
  int (*authorizer)(void*, int, const char*, const char*, const char*, const char*);
  void* authorizerArg;
  void (*profileCallback)(void*, const char*, tavrin3_uint64);  // legacy profile callback
  void* profileArg;
  int (*walHook)(void*, tavrin3_db*, const char*, int);
  void* walHookArg;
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
