// The Pager record and the functions shared between pager.cpp (object, locks, page access,
// page writing) and journal.cpp (journal format, commit, rollback, savepoints).
#pragma once

#include "core/bitvec.h"
#include "pager/pager.h"
#include "pager/pcache.h"

inline constexpr u8 LOCK_UNKNOWN = 5;  // an unlock failed in the error state: real level unknown

inline constexpr u8 SPILLFLAG_OFF = 0x01;          // spilling switched off by the connection
inline constexpr u8 SPILLFLAG_ROLLBACK = 0x02;     // rollback in progress
inline constexpr u8 SPILLFLAG_NOSYNC = 0x04;       // inside a multi-page sector journalling

inline constexpr u32 PAGER_MAX_PGNO = 1073741823;
inline constexpr i64 PENDING_BYTE = 0x40000000;
inline constexpr int DEFAULT_PAGE_SIZE = 4096;
inline constexpr int MAX_DEFAULT_PAGE_SIZE = 8192;
inline constexpr int MAX_PAGE_SIZE = 65536;
inline constexpr int DEFAULT_SECTOR_SIZE = 4096;
inline constexpr int JOURNAL_HDR_FIXED = 28;          // bytes of a journal header that carry data
inline constexpr u32 JOURNAL_COUNT_TO_EOF = 0xffffffff;
inline constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

struct PagerSavepoint {
  i64 offset;      // journal offset when opened
  i64 hdrOffset;   // first journal header written after it was opened; 0 if none yet
  Bitvec* inSavepoint;
  Pgno orig;       // database size when opened
  u32 subRec;      // sub-journal record count when opened
  int noTruncate;  // truncate-on-release cleared
  u32 walData[4];
};

using PageGetter = int (*)(Pager*, Pgno, CachedPage**, int);

struct Pager {
  tavrin3_vfs* vfs;
  u8 exclusiveMode;
  u8 journalMode;
  u8 useJournal;
  u8 noSync;
  u8 fullSync;
  u8 extraSync;
  u8 syncFlags;
  u8 walSyncFlags;
  u8 tempFile;
  u8 noLock;
  u8 readOnly;
  u8 memDb;
  u8 memVfs;
  u8 state;
  u8 lock;
  u8 changeCountDone;
  u8 setSuper;
  u8 doNotSpill;
  u8 subjInMemory;
  u8 useMmap;
  u8 hasHeldSharedLock;
  u8 changeCounterSet;  // changeCounter holds this transaction's value
  u32 changeCounter;
  Pgno dbSize;
  Pgno dbOrigSize;
  Pgno dbFileSize;
  Pgno dbHintSize;
  int errCode;
  int nRec;
  u32 cksumInit;
  u32 nSubRec;
  Bitvec* inJournal;
  tavrin3_file* fd;
  tavrin3_file* jfd;
  tavrin3_file* sjfd;
  i64 journalOff;
  i64 journalHdr;
  void* backups;  // online backups reading this database (none yet)
  PagerSavepoint* savepoints;
  int nSavepoint;
  u32 dataVersion;
  u8 fileVersion[16];
  int nMmapOut;
  i64 mmapLimit;
  CachedPage* mmapFree;
  u16 extraBytes;
  i16 reserveBytes;
  u32 vfsFlags;
  u32 sectorSize;
  Pgno maxPgno;
  Pgno lockBytePgno;
  i64 pageSize;
  i64 journalSizeLimit;
  char* fileName;
  char* journalName;
  char* walName;
  PagerBusyHandler busyHandler;
  void* busyArg;
  int stat[4];  // hits, misses, writes, spills
  PagerReinit reinit;
  PageGetter getter;
  char* tmpSpace;
  PageCache* pcache;
  void* wal;
};

inline constexpr int PAGER_STAT_HIT = 0;
inline constexpr int PAGER_STAT_MISS = 1;
inline constexpr int PAGER_STAT_WRITE = 2;
inline constexpr int PAGER_STAT_SPILL = 3;

inline bool isOpen(const tavrin3_file* f) { return f->methods != nullptr; }
inline bool pagerUseWal(const Pager* p) { return p->wal != nullptr; }
// Disk full and I/O errors leave the file or the cache in doubt. Running out of memory inside a
// journal object (reported as an I/O error by the file layer) does not: nothing was changed yet.
inline bool isFatal(int rc) {
  return rc != TAVRIN_IO_ERROR_NO_MEMORY && ((rc & 0xff) == TAVRIN_FULL || (rc & 0xff) == TAVRIN_IO_ERROR);
}
// What callers of the pager see for an out-of-memory failure of a journal or file object.
inline int pagerNoMem(int rc) { return rc == TAVRIN_IO_ERROR_NO_MEMORY ? TAVRIN_NO_MEMORY : rc; }

// ---------------------------------------------------------------- pager.cpp

// Records a FULL or IO_ERROR result as the sticky error; returns rc unchanged.
int pagerError(Pager* p, int rc);
[[nodiscard]] int pagerLockDb(Pager* p, int level);
[[nodiscard]] int pagerUnlockDb(Pager* p, int level);
// Waits for `level` through the busy handler.
[[nodiscard]] int pagerWaitOnLock(Pager* p, int level);
void pagerResetCache(Pager* p);
void pagerUnlock(Pager* p);
void pagerUnlockAndRollback(Pager* p);
void pagerFixMaplimit(Pager* p);
void setGetterMethod(Pager* p);
void setSectorSize(Pager* p);
// Writes the chain of pages (linked through CachedPage::dirty, ascending) to the database file.
[[nodiscard]] int pagerWritePagelist(Pager* p, CachedPage* list);
void pagerWriteChangeCounter(Pager* p, CachedPage* page1);
[[nodiscard]] int pagerGetPage(Pager* p, Pgno pgno, CachedPage** out, int flags);
// The database size from the file (or log); needs at least a shared lock.
[[nodiscard]] int pagerPagecount(Pager* p, Pgno* out);
[[nodiscard]] int pagerSyncDatabase(Pager* p, const char* super);
// Opens the journal file for the first write of a transaction and writes its first header.
[[nodiscard]] int pagerOpenJournal(Pager* p);
[[nodiscard]] int pagerWriteOne(CachedPage* page);

// ---------------------------------------------------------------- journal.cpp

[[nodiscard]] int writeJournalHdr(Pager* p);
[[nodiscard]] int syncJournal(Pager* p, int newHdr);
[[nodiscard]] int pagerAddPageToRollbackJournal(CachedPage* page);
[[nodiscard]] int subjournalPageIfRequired(CachedPage* page);
bool subjRequiresPage(CachedPage* page);
[[nodiscard]] int pagerEndTransaction(Pager* p, int hasSuper, int isCommit);
[[nodiscard]] int pagerPlayback(Pager* p, int isHot);
[[nodiscard]] int pagerTruncate(Pager* p, Pgno nPage);
void releaseAllSavepoints(Pager* p);
// Reads the super-journal name recorded at the end of journal `f` into buf (capacity n, always
// zero-terminated; empty when absent or damaged).
[[nodiscard]] int readSuperJournal(tavrin3_file* f, char* buf, u32 n);
// Length of the super-journal name recorded at the end of journal `f` (0 when there is none);
// its checksum is not checked yet.
[[nodiscard]] int superJournalLength(tavrin3_file* f, u32* len);
u32 pagerCksum(const Pager* p, const u8* data);
// True if `name` has the form this library gives super-journals: a database path followed by
// "-mj", six hex digits, "9" and two hex digits.
bool isSuperJournalName(const char* name);

// Journal integers are 4-byte big-endian.
inline u32 get4(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}
inline void put4(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}
[[nodiscard]] int read32(tavrin3_file* f, i64 off, u32* out);
[[nodiscard]] int write32(tavrin3_file* f, i64 off, u32 v);
