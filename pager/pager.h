// The pager: one database file as an array of fixed-size pages numbered from 1, with
// transactions made atomic by the rollback journal. This is the interface the B-tree layer
// (and backup, blob I/O) uses. All calls on one pager are made under its owner's B-tree mutex;
// the pager takes no mutex itself.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

struct Pager;
struct CachedPage;
struct Bitvec;

// Open mode bits of tavrin3PagerOpen.
inline constexpr int PAGER_OMIT_JOURNAL = 0x0001;  // no rollback journal at all (journal mode "off")
inline constexpr int PAGER_MEMORY = 0x0002;        // in-memory database: pages never leave the cache

// Locking modes (tavrin3PagerLockingMode).
inline constexpr int PAGER_LOCKINGMODE_QUERY = -1;
inline constexpr int PAGER_LOCKINGMODE_NORMAL = 0;
inline constexpr int PAGER_LOCKINGMODE_EXCLUSIVE = 1;

// Journal modes; the numbers are the indexes of the journal-mode pragma's name table.
inline constexpr int PAGER_JOURNALMODE_QUERY = -1;
inline constexpr int PAGER_JOURNALMODE_DELETE = 0;
inline constexpr int PAGER_JOURNALMODE_PERSIST = 1;
inline constexpr int PAGER_JOURNALMODE_OFF = 2;
inline constexpr int PAGER_JOURNALMODE_TRUNCATE = 3;
inline constexpr int PAGER_JOURNALMODE_MEMORY = 4;
inline constexpr int PAGER_JOURNALMODE_WAL = 5;

// Fetch flags of tavrin3PagerGet.
inline constexpr int FETCH_NO_CONTENT = 0x01;  // caller overwrites the whole page: do not read it
inline constexpr int FETCH_READ_ONLY = 0x02;   // a read-only (memory-mapped) image is acceptable

// tavrin3PagerSetFlags: the low three bits are the synchronous level + 1, ORed with these bits.
inline constexpr int PAGER_SYNCHRONOUS_OFF = 0x01;
inline constexpr int PAGER_SYNCHRONOUS_NORMAL = 0x02;
inline constexpr int PAGER_SYNCHRONOUS_FULL = 0x03;
inline constexpr int PAGER_SYNCHRONOUS_EXTRA = 0x04;
inline constexpr int PAGER_SYNCHRONOUS_MASK = 0x07;
inline constexpr int PAGER_FULLFSYNC = 0x08;
inline constexpr int PAGER_CKPT_FULLFSYNC = 0x10;
inline constexpr int PAGER_CACHESPILL = 0x20;

// Savepoint operations (tavrin3PagerSavepoint).
inline constexpr int PAGER_SAVEPOINT_RELEASE = 1;
inline constexpr int PAGER_SAVEPOINT_ROLLBACK = 2;

// Pager states, as reported by tavrin3PagerState (tests and assertions of the layers above).
inline constexpr int PAGER_STATE_OPEN = 0;
inline constexpr int PAGER_STATE_READER = 1;
inline constexpr int PAGER_STATE_WRITER_STARTED = 2;
inline constexpr int PAGER_STATE_WRITER_CACHE_CHANGED = 3;
inline constexpr int PAGER_STATE_WRITER_FILE_CHANGED = 4;
inline constexpr int PAGER_STATE_WRITER_FINISHED = 5;
inline constexpr int PAGER_STATE_ERROR = 6;

// Called on a cached page whose content was reloaded during a rollback.
using PagerReinit = void (*)(CachedPage* page);
// Busy handler: returns non-zero to retry the lock.
using PagerBusyHandler = int (*)(void* arg);

// ---------------------------------------------------------------- open, close, settings

// Opens a pager on `fileName` (null or "" = temporary database, ":memory:"-style in-memory
// databases pass PAGER_MEMORY) through `vfs`. `extraBytes` is the size of the caller's per-page
// area (tavrin3PagerGetExtra). `openFlags` are the VFS open flags. On success *out owns the pager
// (close it with tavrin3PagerClose); on failure *out is null and nothing stays open.
[[nodiscard]] int tavrin3PagerOpen(tavrin3_vfs* vfs, Pager** out, const char* fileName, int extraBytes, int mode,
                                   int openFlags, PagerReinit reinit);
// Rolls back an open transaction, closes every file and frees the pager. `db` may be null.
void tavrin3PagerClose(Pager* pager, tavrin3_db* db);

// Sets the page size to *pageSize if allowed (no page referenced; an in-memory database only
// while empty); *pageSize receives the size in effect. `reserve` < 0 keeps the reserved bytes.
[[nodiscard]] int tavrin3PagerSetPagesize(Pager* pager, u32* pageSize, int reserve);
// Reads the first n bytes of the database file into buf (zeros past the end). Needs no lock.
[[nodiscard]] int tavrin3PagerReadFileheader(Pager* pager, int n, unsigned char* buf);

void tavrin3PagerSetFlags(Pager* pager, unsigned flags);
void tavrin3PagerSetCacheSize(Pager* pager, int size);
// The number of pages the cache aims to hold (the size setting in pages).
int tavrin3PagerCachePages(Pager* pager);
// Returns the effective spill limit in pages.
int tavrin3PagerSetSpillSize(Pager* pager, int size);
void tavrin3PagerShrink(Pager* pager);
void tavrin3PagerSetMmapLimit(Pager* pager, i64 limit);
void tavrin3PagerSetBusyHandler(Pager* pager, PagerBusyHandler handler, void* arg);
// n > 0 sets the largest page number allowed (never below the current size); returns the limit.
Pgno tavrin3PagerMaxPageCount(Pager* pager, Pgno n);
// Journal size limit in bytes after a commit in persist/exclusive mode; -1 none; < -1 queries.
i64 tavrin3PagerJournalSizeLimit(Pager* pager, i64 limit);
// Returns the locking mode in effect after applying `mode` (PAGER_LOCKINGMODE_*).
int tavrin3PagerLockingMode(Pager* pager, int mode);
// Changes the journal mode if allowed; returns the mode in effect.
int tavrin3PagerSetJournalMode(Pager* pager, int mode);
int tavrin3PagerGetJournalMode(Pager* pager);
// True when the journal mode may be changed now (no journal open and no write in progress).
int tavrin3PagerOkToChangeJournalMode(Pager* pager);

// ---------------------------------------------------------------- transactions

// Begins a read transaction: takes the shared lock, rolls back a hot journal, and drops the cache
// if the file changed since the last read. Failure leaves the pager unlocked.
[[nodiscard]] int tavrin3PagerSharedLock(Pager* pager);
// Begins a write transaction (needs a read transaction). `exclusive` also waits for the
// exclusive lock; `subjInMemory` keeps statement sub-journals in memory.
[[nodiscard]] int tavrin3PagerBegin(Pager* pager, int exclusive, int subjInMemory);
// Takes the exclusive database lock now (commit of several databases takes them all first).
[[nodiscard]] int tavrin3PagerExclusiveLock(Pager* pager);
// Phase one: journal synced, pages written, database synced. `superJournal` (or null) is the
// super-journal name recorded in this journal; `noSync` skips the database sync.
[[nodiscard]] int tavrin3PagerCommitPhaseOne(Pager* pager, const char* superJournal, int noSync);
// Phase two: finalises the journal (the commit point of a single-database transaction).
[[nodiscard]] int tavrin3PagerCommitPhaseTwo(Pager* pager);
// Undoes the write transaction; the pager stays a reader.
[[nodiscard]] int tavrin3PagerRollback(Pager* pager);
// Syncs the database file (used by the B-tree after phase one when the caller deferred it).
[[nodiscard]] int tavrin3PagerSync(Pager* pager, const char* superJournal);
// Opens savepoint levels until there are n of them (n greater than the current count).
[[nodiscard]] int tavrin3PagerOpenSavepoint(Pager* pager, int n);
// Releases (op 1) or rolls back (op 2) savepoint `index` and all later ones; index -1 with a
// rollback undoes the whole transaction but keeps it open.
[[nodiscard]] int tavrin3PagerSavepoint(Pager* pager, int op, int index);

// ---------------------------------------------------------------- pages

// Fetches page `pgno` (>= 1) with one reference owned by the caller. On failure *out is null.
[[nodiscard]] int tavrin3PagerGet(Pager* pager, Pgno pgno, CachedPage** out, int flags);
// The cached page `pgno` with a new reference, or null; never does I/O.
CachedPage* tavrin3PagerLookup(Pager* pager, Pgno pgno);
void tavrin3PagerRef(CachedPage* page);
// Drops one reference (null is allowed). The last reference of the last page ends an idle read.
void tavrin3PagerUnref(CachedPage* page);
void tavrin3PagerUnrefNotNull(CachedPage* page);
// Releases page 1 and, if no page is referenced any more, ends the read transaction.
void tavrin3PagerUnrefPageOne(CachedPage* page);
// Makes the page writable, journalling its old content first. Needs a write transaction.
[[nodiscard]] int tavrin3PagerWrite(CachedPage* page);
// Marks a dirty page as not worth writing (a free page whose content is of no value).
void tavrin3PagerDontWrite(CachedPage* page);
int tavrin3PagerIswriteable(CachedPage* page);
// Gives page `page` the number `pgno` (auto-vacuum relocation). `isCommit` is set when called
// during the commit's own relocation pass.
[[nodiscard]] int tavrin3PagerMovePage(Pager* pager, CachedPage* page, Pgno pgno, int isCommit);
// The database will have `nPage` pages at commit.
void tavrin3PagerTruncateImage(Pager* pager, Pgno nPage);
// Number of pages the database has (or will have at commit). Needs a read transaction.
void tavrin3PagerPagecount(Pager* pager, int* nPage);

void* tavrin3PagerGetData(CachedPage* page);
void* tavrin3PagerGetExtra(CachedPage* page);
Pgno tavrin3PagerPagenumber(CachedPage* page);
int tavrin3PagerPageRefcount(CachedPage* page);

// ---------------------------------------------------------------- accessors

int tavrin3PagerRefcount(Pager* pager);  // total references held on cached pages
int tavrin3PagerMemUsed(Pager* pager);
int tavrin3PagerState(Pager* pager);
int tavrin3PagerErrorCode(Pager* pager);  // the sticky error, 0 when none
int tavrin3PagerIsreadonly(Pager* pager);
int tavrin3PagerIsMemdb(Pager* pager);
u32 tavrin3PagerDataVersion(Pager* pager);
tavrin3_file* tavrin3PagerFile(Pager* pager);
tavrin3_file* tavrin3PagerJrnlFile(Pager* pager);
tavrin3_vfs* tavrin3PagerVfs(Pager* pager);
// The database path ("" for temporary and in-memory databases when nullIfMemDb is set).
const char* tavrin3PagerFilename(Pager* pager, int nullIfMemDb);
const char* tavrin3PagerJournalname(Pager* pager);
// A scratch buffer of page size + 8 bytes, owned by the pager, for short-lived use.
void* tavrin3PagerTempSpace(Pager* pager);
// Cache statistics: op is TAVRIN_DB_STATUS_CACHE_HIT/MISS/WRITE/SPILL; reset clears it.
void tavrin3PagerCacheStat(Pager* pager, int op, int reset, int* value);
// Drops every unreferenced cached page (the next read transaction rereads them).
void tavrin3PagerClearCache(Pager* pager);

// ---------------------------------------------------------------- write-ahead log
// The log itself comes later; until then no pager is ever in "wal" mode.

int tavrin3PagerWalSupported(Pager* pager);
[[nodiscard]] int tavrin3PagerCheckpoint(Pager* pager, tavrin3_db* db, int mode, int* nLog, int* nCkpt);

// ---------------------------------------------------------------- transactions over several databases
// The statement-halt logic commits a write transaction that changed several databases as:
// tavrin3PagerSuperJournalCreate, phase one on every database with the returned name,
// tavrin3PagerSuperJournalCommit (the commit point), phase two on every database. Once any phase
// one has run, a failure must leave the super-journal in place (tavrin3PagerSuperJournalFree
// only frees the name): it is what makes the other databases roll back.

// Creates the super-journal beside `mainPath` listing the journals of `pagers` (n of them; those
// of temporary and in-memory databases are left out) and syncs it. On success *outName owns the
// name (free with tavrin3PagerSuperJournalFree); on failure nothing is left on disk.
[[nodiscard]] int tavrin3PagerSuperJournalCreate(tavrin3_vfs* vfs, const char* mainPath, Pager* const* pagers, int n,
                                                 char** outName);
// Deletes the super-journal with a directory sync: every database of the transaction is then
// committed. Frees the name whatever the outcome.
[[nodiscard]] int tavrin3PagerSuperJournalCommit(tavrin3_vfs* vfs, char* name);
void tavrin3PagerSuperJournalFree(char* name);

// The pager that handed `name` (its database, journal or log name) to a VFS: the names live in
// the pager's own block behind a pointer to it and four zero bytes.
Pager* tavrin3PagerFromName(const char* name);
