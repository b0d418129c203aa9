// The B-tree layer's interface to the layers above: a database file opened as a set of B-trees
// (tables keyed by 64-bit rowid, indexes keyed by records), transactions on it, and cursors that
// seek, step, read, insert and delete. Everything runs inside the caller's connection; pages come
// from the pager below.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

struct Btree;
struct BtreeCursor;
struct SharedBtree;
struct KeyInfo;
struct UnpackedKey;
struct Pager;
struct Mem;

// Open flags of tavrin3BtreeOpen.
inline constexpr int BTREE_OMIT_JOURNAL = 1;  // no rollback journal
inline constexpr int BTREE_MEMORY = 2;        // in-memory database
inline constexpr int BTREE_SINGLE = 4;        // single-use database (closed with its last cursor)
inline constexpr int BTREE_UNORDERED = 8;     // no index ordering needed

// Transaction states (handle and shared).
inline constexpr u8 TRANS_NONE = 0;
inline constexpr u8 TRANS_READ = 1;
inline constexpr u8 TRANS_WRITE = 2;

// Flags of tavrin3BtreeCreateTable.
inline constexpr int BTREE_INTKEY = 1;    // table with integer keys
inline constexpr int BTREE_BLOBKEY = 2;   // index keyed by records

// Meta value indexes (header offset 36 + 4 * index).
inline constexpr int BTREE_FREE_PAGE_COUNT = 0;
inline constexpr int BTREE_SCHEMA_VERSION = 1;
inline constexpr int BTREE_FILE_FORMAT = 2;
inline constexpr int BTREE_DEFAULT_CACHE_SIZE = 3;
inline constexpr int BTREE_LARGEST_ROOT_PAGE = 4;
inline constexpr int BTREE_TEXT_ENCODING = 5;
inline constexpr int BTREE_USER_VERSION = 6;
inline constexpr int BTREE_INCR_VACUUM = 7;
inline constexpr int BTREE_APPLICATION_ID = 8;
inline constexpr int BTREE_DATA_VERSION = 15;

// Cursor open flags.
inline constexpr int BTREE_WRCSR = 0x04;  // write cursor

// Insert and delete flags.
inline constexpr int BTREE_SAVEPOSITION = 0x02;
inline constexpr int BTREE_AUXDELETE = 0x04;
inline constexpr int BTREE_APPEND = 0x08;
inline constexpr int BTREE_PREFORMAT = 0x80;

// Cursor hints.
inline constexpr u8 BTREE_HINT_BULKLOAD = 0x01;

// Savepoint operations.
inline constexpr int SAVEPOINT_RELEASE = 1;
inline constexpr int SAVEPOINT_ROLLBACK = 2;

// Auto-vacuum settings.
inline constexpr int BTREE_AUTOVACUUM_NONE = 0;
inline constexpr int BTREE_AUTOVACUUM_FULL = 1;
inline constexpr int BTREE_AUTOVACUUM_INCR = 2;

// The entry to insert. Tables: key is the rowid, data/dataLength/zeroTail the row. Indexes:
// keyRecord/key (its length) is the whole entry; values/valueCount may hold it unpacked.
struct InsertPayload {
  const void* keyRecord;
  i64 key;
  const void* data;
  Mem* values;
  u16 valueCount;
  int dataLength;
  int zeroTail;
};

// ---------------------------------------------------------------- handles and transactions

// Opens `fileName` (null or "" = temporary, ":memory:" = in memory) as a B-tree for connection db.
// flags: BTREE_*; vfsFlags: TAVRIN_OPEN_*. On success *out owns the handle; on failure *out is
// null and nothing stays open.
[[nodiscard]] int tavrin3BtreeOpen(tavrin3_vfs* vfs, const char* fileName, tavrin3_db* db, Btree** out, int flags,
                                   int vfsFlags);
// Rolls back any transaction, closes the cursors' pages and the file when the last handle goes.
int tavrin3BtreeClose(Btree* p);
// Begins a read (wrflag 0), write (1) or exclusive write (2) transaction. *schemaVersion (if
// given) receives meta 1. Busy files are retried through the connection's busy handler.
// For a write transaction the pager's savepoints are opened up to the connection's savepoint count.
[[nodiscard]] int tavrin3BtreeBeginTrans(Btree* p, int wrflag, int* schemaVersion);
// First commit phase of a write transaction (auto-vacuum, then the pager's phase one with the
// super-journal name or null); nothing to do without one. The transaction stays open.
[[nodiscard]] int tavrin3BtreeCommitPhaseOne(Btree* p, const char* superJournal);
// cleanupOnly: end the transaction even when the pager's phase two fails.
[[nodiscard]] int tavrin3BtreeCommitPhaseTwo(Btree* p, int cleanupOnly);
// Both phases; ends the transaction (a read transaction just ends).
[[nodiscard]] int tavrin3BtreeCommit(Btree* p);
// Rolls the transaction back and ends it. tripCode 0 saves cursor positions; otherwise cursors
// are put in the fault state with it (writeOnly: only write cursors). Returns the first error.
int tavrin3BtreeRollback(Btree* p, int tripCode, int writeOnly);
// Opens pager savepoints up to statement number `statement` (inside a write transaction).
[[nodiscard]] int btreeBeginStmt(Btree* p, int statement);
// op SAVEPOINT_RELEASE or SAVEPOINT_ROLLBACK of savepoint `index` (-1: the whole transaction).
[[nodiscard]] int tavrin3BtreeSavepoint(Btree* p, int op, int index);
// Puts every cursor of the shared state in the fault state with errCode (writeOnly: read cursors
// only save their positions). Returns the first error from saving a position.
int tavrin3BtreeTripAllCursors(Btree* p, int errCode, int writeOnly);

// Meta value idx (BTREE_*: header offset 36 + 4 * idx; BTREE_DATA_VERSION counts commits seen)
// into *value; 0 without a transaction.
void btreeGetMeta(Btree* p, int idx, u32* value);
// Sets meta value idx (1..15) inside a write transaction.
[[nodiscard]] int tavrin3BtreeUpdateMeta(Btree* p, int idx, u32 value);
// Sets the file format's read and write version bytes (1 rollback journal, 2 log), writing
// page 1 in a transaction of its own when they differ.
[[nodiscard]] int tavrin3BtreeSetVersion(Btree* p, int version);
// Page size (a power of two in 512..65536; other values keep it) and reserved bytes per page
// (negative: keep); refused with TAVRIN_READ_ONLY once the file fixes them. fix: fix them now.
[[nodiscard]] int tavrin3BtreeSetPageSize(Btree* p, int pageSize, int reserve, int fix);
// The page size in force (as set, or as the file has it).
int btreeGetPageSize(Btree* p);
// Reserved bytes per page: those of the file, or those asked for if more.
int btreeGetReserve(Btree* p);
// BTREE_AUTOVACUUM_*; refused with TAVRIN_READ_ONLY when the file has fixed another setting.
[[nodiscard]] int btreeSetAutoVacuum(Btree* p, int autoVacuum);
// BTREE_AUTOVACUUM_* in force.
int btreeGetAutoVacuum(Btree* p);
// Secure delete: 0 off, 1 zero freed content, 2 overwrite cells only; newFlag < 0 queries.
// Returns the setting now in force.
int btreeSecureDelete(Btree* p, int newFlag);
// The database size in pages (as of the open transaction).
Pgno btreeLastPage(Btree* p);
// Sets the page-count limit (0 queries); returns the limit in force.
Pgno btreeMaxPageCount(Btree* p, Pgno n);
// Page-cache size: pages if positive, kibibytes if negative.
void btreeSetCacheSize(Btree* p, int pages);
// Spill threshold in pages (0 queries); returns the threshold in force.
int tavrin3BtreeSetSpillSize(Btree* p, int pages);
// Largest memory-map size for the file (0: no mapping).
void btreeSetMmapLimit(Btree* p, i64 limit);
// Synchronous level and pager options (PAGER_SYNCHRONOUS_* | PAGER_* flags).
void tavrin3BtreeSetPagerFlags(Btree* p, unsigned flags);
// TRANS_NONE, TRANS_READ or TRANS_WRITE (TRANS_NONE for a null handle).
int btreeTxnState(Btree* p);
// The pager below; owned by the shared state.
Pager* btreePager(Btree* p);
// The database file's full name and its journal's name; owned by the pager.
const char* btreeGetFilename(Btree* p);
const char* btreeGetJournalname(Btree* p);
// True when this handle may not write (the file or the handle is read-only).
int btreeIsReadonly(Btree* p);
// The schema object, allocated zeroed on first request with `size` bytes and destructor `free`.
void* btreeSchema(Btree* p, int size, void (*freeSchema)(void*));
// Checkpoints the log (mode as the pager's); TAVRIN_TABLE_LOCKED while a transaction is open.
// *nLog and *nCkpt (if given) receive the frames in the log and those checkpointed.
[[nodiscard]] int tavrin3BtreeCheckpoint(Btree* p, int mode, int* nLog, int* nCkpt);

// Shared-cache table locks (a handle that is not sharable always succeeds). Takes a read or write
// lock on table root `table` for this handle's transaction, or TAVRIN_TABLE_LOCKED_SHARED_CACHE.
[[nodiscard]] int btreeLockTable(Btree* p, Pgno table, int isWrite);
// TAVRIN_OK when the schema table could be read-locked now; the locked code otherwise.
[[nodiscard]] int btreeSchemaLocked(Btree* p);
// The shared state's mutex of a sharable handle (nesting; no-op for other handles). Entering
// never deadlocks against another connection: see btreeEnterAll.
void btreeEnter(Btree* p);
void btreeLeave(Btree* p);
// Enters (leaves) every sharable handle of connection db, in ascending shared-state order.
void btreeEnterAll(tavrin3_db* db);
void btreeLeaveAll(tavrin3_db* db);

// ---------------------------------------------------------------- trees

// Creates an empty table (BTREE_INTKEY) or index (BTREE_BLOBKEY); *root receives its root page.
[[nodiscard]] int tavrin3BtreeCreateTable(Btree* p, Pgno* root, int flags);
// Deletes every entry of tree `root`; *changes (if given) grows by the entries removed.
[[nodiscard]] int tavrin3BtreeClearTable(Btree* p, Pgno root, i64* changes);
// Drops tree `root`. *moved receives the root page that was moved into its place (0 if none).
[[nodiscard]] int btreeDropTable(Btree* p, Pgno root, Pgno* moved);
// One incremental-vacuum step; TAVRIN_DONE when nothing is left to do.
[[nodiscard]] int btreeIncrVacuum(Btree* p);

// Checks the structure of the trees rooted at roots[0..n) and the freelist. Returns the report
// (owned by the caller, free with tavrin3_free) or null when nothing was found; *errors receives
// the number of problems. roots[0] == 0 asks for a partial check (see btree/README.md).
char* btreeIntegrityCheck(tavrin3_db* db, Btree* p, Pgno* roots, int n, int maxErrors, int* errors);

// ---------------------------------------------------------------- cursors

// Bytes of cursor storage the caller provides to btreeCursor.
int btreeCursorSize();
// Zeroes cursor storage (before btreeCursor, so that closing it is safe).
void btreeCursorZero(BtreeCursor* cur);
// Opens a cursor on tree `root` in `cur` (storage of btreeCursorSize() bytes). keyInfo is null
// for tables. Needs a transaction (a write transaction for BTREE_WRCSR).
[[nodiscard]] int btreeCursor(Btree* p, Pgno root, int wrFlag, KeyInfo* keyInfo, BtreeCursor* cur);
// Releases everything the cursor holds. Safe on zeroed storage.
void btreeCloseCursor(BtreeCursor* cur);
// BTREE_HINT_* for the inserts that follow (bulk load: fill pages completely).
void btreeCursorHint(BtreeCursor* cur, u8 hints);
// Moves to the first (last) entry; *empty is 1 (cursor invalid) when the tree is empty. btreeLast
// returns at once when the cursor already stands on the last entry (see README).
[[nodiscard]] int btreeFirst(BtreeCursor* cur, int* empty);
[[nodiscard]] int btreeLast(BtreeCursor* cur, int* empty);
// Moves to the entry with rowid key, or next to where it would be. *result: 0 found; < 0 the
// cursor is on a smaller entry; > 0 on a larger one. Empty table: cursor invalid, *result -1.
// biasRight: the key is probably the largest (start the search at the right). A seek for the
// cursor's key, the next rowid, or past the last entry is answered without a descent.
[[nodiscard]] int tavrin3BtreeTableMoveto(BtreeCursor* cur, i64 key, int biasRight, int* result);
// The same for an index, with a decoded search key; starts on the last leaf without a descent
// when the key belongs there.
[[nodiscard]] int tavrin3BtreeIndexMoveto(BtreeCursor* cur, UnpackedKey* key, int* result);
// TAVRIN_OK on the next (previous) entry, TAVRIN_DONE past the end.
[[nodiscard]] int btreeStepNext(BtreeCursor* cur);
[[nodiscard]] int btreeStepPrev(BtreeCursor* cur);
// True when the cursor points at no entry.
int btreeEof(BtreeCursor* cur);
// How many seeks of this cursor descended from the root (the others took a shortcut).
u32 btreeCursorDescents(BtreeCursor* cur);
// The rowid of the current entry (tables; the cursor must be valid).
i64 btreeIntegerKey(BtreeCursor* cur);
// Bytes of the current entry's payload, local and overflow (the cursor must be valid).
u32 btreePayloadSize(BtreeCursor* cur);
// Copies amount bytes of the payload from offset into buf; TAVRIN_ABORTED when the cursor has no
// entry, TAVRIN_MALFORMED past the payload's end.
[[nodiscard]] int tavrin3BtreePayloadChecked(BtreeCursor* cur, u32 offset, u32 amount, void* buf);
// Bytes in the database (page size x page count): no payload can be longer.
u64 tavrin3BtreeMaxRecordSize(BtreeCursor* cur);
// Pointer to the local payload (valid until the cursor moves); *available receives how many
// bytes may be read there.
const void* btreePayloadFetch(BtreeCursor* cur, u32* available);
// Incremental blob write into the current entry's payload (a write cursor; the range must lie
// inside the payload). Other cursors on the tree save their positions first.
[[nodiscard]] int tavrin3BtreePutData(BtreeCursor* cur, u32 offset, u32 amount, const void* data);
// Marks the cursor as an incremental-blob cursor: a change to its row invalidates it.
void btreeIncrblobCursor(BtreeCursor* cur);
// While pinned, saving the cursor's position fails (its page must stay where it is).
void btreePinCursor(BtreeCursor* cur, int pin);
// True when the cursor may no longer stand on the entry it last did (it needs restoring).
int btreeCursorHasMoved(BtreeCursor* cur);
// Seeks a cursor whose position was saved back to its key; *differentRow is 1 when it no longer
// stands on that entry.
[[nodiscard]] int btreeCursorRestore(BtreeCursor* cur, int* differentRow);

// Inserts the entry (a write cursor in a write transaction); seekResult is the result of a seek
// just made on this cursor for the same key (or 0: the insert seeks itself). Afterwards the
// cursor stands on the new entry, or needs a seek when balancing moved it (BTREE_SAVEPOSITION
// keeps its key for that).
[[nodiscard]] int tavrin3BtreeInsert(BtreeCursor* cur, const InsertPayload* x, int flags, int seekResult);
// Deletes the entry under the cursor; with BTREE_SAVEPOSITION the next step lands on the entry
// that followed it.
[[nodiscard]] int tavrin3BtreeDelete(BtreeCursor* cur, u8 flags);
// Builds a preformatted cell in the shared buffer from src's entry, for dest with rowid iKey.
[[nodiscard]] int btreeCopyRowCell(BtreeCursor* dest, BtreeCursor* src, i64 iKey);
