// Types shared inside the B-tree layer: the decoded page (BtreePage), a parsed cell (ParsedCell),
// the shared and per-connection handles (SharedBtree, Btree), cursors (BtreeCursor), and the
// page-level helpers every file of the layer uses.
#pragma once

#include "api/connection.h"
#include "btree/btree.h"
#include "core/global.h"
#include "core/types.h"
#include "core/util.h"
#include "pager/pager.h"

struct Bitvec;
struct BtreePage;
struct CachedPage;
struct tavrin3_mutex;

// Largest tree depth; descending from the last level is corruption.
inline constexpr int BTCURSOR_MAX_DEPTH = 20;

// Page type flag bits.
inline constexpr u8 PTF_INTKEY = 0x01;
inline constexpr u8 PTF_ZERODATA = 0x02;
inline constexpr u8 PTF_LEAFDATA = 0x04;
inline constexpr u8 PTF_LEAF = 0x08;

// Pointer-map entry types.
inline constexpr u8 PTRMAP_ROOTPAGE = 1;
inline constexpr u8 PTRMAP_FREEPAGE = 2;
inline constexpr u8 PTRMAP_OVERFLOW1 = 3;
inline constexpr u8 PTRMAP_OVERFLOW2 = 4;
inline constexpr u8 PTRMAP_BTREE = 5;

// SharedBtree flag bits.
inline constexpr u16 BTS_READ_ONLY = 0x0001;
inline constexpr u16 BTS_PAGESIZE_FIXED = 0x0002;
inline constexpr u16 BTS_SECURE_DELETE = 0x0004;
inline constexpr u16 BTS_OVERWRITE = 0x0008;
inline constexpr u16 BTS_FAST_SECURE = 0x000c;
inline constexpr u16 BTS_INITIALLY_EMPTY = 0x0010;
inline constexpr u16 BTS_NO_WAL = 0x0020;
inline constexpr u16 BTS_EXCLUSIVE = 0x0040;
inline constexpr u16 BTS_PENDING = 0x0080;

// Connection option flags the layer reads.
inline constexpr u64 DBFLAG_WRITABLE_SCHEMA = 0x00000001;
inline constexpr u64 DBFLAG_CELL_SIZE_CHECK = 0x00200000;
inline constexpr u64 DBFLAG_DEFENSIVE = 0x10000000;
inline constexpr u64 DBFLAG_RESET_DATABASE = 0x02000000;
inline constexpr u64 DBFLAG_READ_UNCOMMITTED = 0x00000400;

// Cursor states.
inline constexpr u8 CURSOR_VALID = 0;
inline constexpr u8 CURSOR_INVALID = 1;
inline constexpr u8 CURSOR_SKIPNEXT = 2;
inline constexpr u8 CURSOR_REQUIRESEEK = 3;
inline constexpr u8 CURSOR_FAULT = 4;

// Cursor flag bits.
inline constexpr u8 BTCF_WRITE = 0x01;
inline constexpr u8 BTCF_VALID_KEY = 0x02;
inline constexpr u8 BTCF_VALID_OVFL = 0x04;
inline constexpr u8 BTCF_AT_LAST = 0x08;
inline constexpr u8 BTCF_INCRBLOB = 0x10;
inline constexpr u8 BTCF_MULTIPLE = 0x20;
inline constexpr u8 BTCF_PINNED = 0x40;

// Allocation modes.
inline constexpr u8 ALLOC_ANY = 0;
inline constexpr u8 ALLOC_EXACT = 1;
inline constexpr u8 ALLOC_AT_OR_BELOW = 2;

// Table-lock kinds.
inline constexpr u8 READ_LOCK = 1;
inline constexpr u8 WRITE_LOCK = 2;

struct ParsedCell {
  i64 key;          // rowid (tables) or payload size (indexes)
  u8* payload;      // first byte of the local payload
  u32 payloadSize;  // whole payload, local and overflow
  u16 localSize;    // payload bytes stored in the cell
  u16 cellSize;     // bytes the cell occupies on its page
};

// The decoded form of a B-tree page, kept in the pager's extra area of the page. The first byte
// is zeroed by the page cache when a slot gets a new page, so `initialised` starts false.
struct BtreePage {
  u8 initialised;
  u8 intKey;           // table B-tree
  u8 tableLeaf;        // leaf of a table B-tree (cells carry row payloads)
  Pgno pgno;
  u8 leaf;
  u8 hdrOffset;        // 100 on page 1, else 0
  u8 childPtrSize;     // 4 on interior pages, 0 on leaves
  u8 max1bytePayload;  // largest payload whose size varint takes one byte
  u8 overflowCount;    // cells held outside the page until balancing
  u16 maxLocal;
  u16 minLocal;
  u16 cellOffset;      // start of the cell pointer array
  int freeBytes;       // -1 until btreeComputeFreeSpace
  u16 cellCount;
  u16 maskPage;        // page size - 1
  u16 overflowIndex[4];
  u8* overflowCell[4];
  SharedBtree* bt;
  u8* data;            // the page image
  u8* dataEnd;         // one past the image
  u8* cellIdx;         // the cell pointer array
  u8* dataOfst;        // data + childPtrSize
  CachedPage* dbPage;
  u16 (*cellSizeFn)(BtreePage*, u8*);
  void (*parseCellFn)(BtreePage*, u8*, ParsedCell*);
};

struct TableLock {
  Btree* owner;
  Pgno table;
  u8 kind;
  TableLock* next;
};

struct SharedBtree {
  Pager* pager;
  tavrin3_db* db;             // connection currently using it
  BtreeCursor* cursors;       // every open cursor
  BtreePage* page1;           // while a transaction is open
  u8 openFlags;
  u8 autoVacuum;
  u8 incrVacuum;
  u8 truncateAtCommit;
  u8 inTransaction;
  u8 max1bytePayload;
  u8 reserveWanted;
  u16 btsFlags;
  u16 maxLocal;               // index pages
  u16 minLocal;
  u16 maxLeaf;                // table leaves
  u16 minLeaf;
  u32 pageSize;
  u32 usableSize;
  int transactionCount;       // handles with a transaction open
  u32 pageCount;              // database size in pages
  void* schema;
  void (*freeSchema)(void*);
  tavrin3_mutex* mutex;       // shared caches only
  Bitvec* hasContent;         // pages that became freelist leaves in this transaction
  int refCount;
  SharedBtree* next;          // process-wide list of shared caches
  TableLock* locks;
  Btree* writer;
  u8* tmpSpace;               // one cell; 4 spare bytes in front
  // Balancing scratch kept between balances (freed with tmpSpace): the cell arrays and page
  // image of one redistribution, and the overflow buffers of two consecutive levels (a parent's
  // overflow cells may point into the buffer of the level below until the parent is balanced).
  u8* balanceWork;
  u64 balanceWorkSize;
  u8* balanceSpace[2];
  int preformatSize;
  char* fullPath;             // shared caches: the key of the process-wide list
};

struct Btree {
  tavrin3_db* db;
  SharedBtree* bt;
  u8 inTrans;
  u8 sharable;
  u8 locked;
  u8 hasIncrblobCur;
  u8 readOnly;                // this connection may not write, whatever the shared state allows
  int wantToLock;
  int backupCount;
  u32 dataVersion;
  Btree* next;
  Btree* prev;
  TableLock lock;             // read lock on table 1, embedded
};

struct BtreeCursor {
  u8 state;
  u8 curFlags;
  u8 curPagerFlags;
  u8 hints;
  int skipNext;
  Btree* btree;
  Pgno* overflow;             // overflow page cache
  void* key;                  // saved index key
  SharedBtree* bt;
  BtreeCursor* next;
  ParsedCell info;
  i64 nKey;                   // saved key length, or the table key
  Pgno rootPage;
  i8 depth;                   // -1: no page held
  u8 curIntKey;
  u16 ix;
  u16 idxStack[BTCURSOR_MAX_DEPTH - 1];
  KeyInfo* keyInfo;
  BtreePage* page;
  BtreePage* pageStack[BTCURSOR_MAX_DEPTH - 1];
  int overflowAlloc;          // entries allocated in `overflow`
  // During a seek from the root: the pages of the previous path below the root (spare[i] was
  // at depth i + 1), reused when the new path passes through them.
  BtreePage* spare[BTCURSOR_MAX_DEPTH - 1];
  int spareCount;
  // Read cursors: interior pages of earlier paths, held off the path in slots by page number
  // (kInteriorSlots, allocated on first use), so that a seek through them touches no shared
  // page-cache state. Released with the cursor's other pages.
  BtreePage** interior;
  int interiorSlots;          // slots in `interior`: fewer for small caches (a sixteenth of it)
  u32 descents;               // seeks that started again from the root (for tests and benchmarks)
};

// ---------------------------------------------------------------- small helpers

inline u8* findCell(BtreePage* p, int i) {
  return p->data + (p->maskPage & tavrin3Get2byte(&p->cellIdx[2 * i]));
}
inline u8* findCellPastPtr(BtreePage* p, int i) {
  return p->dataOfst + (p->maskPage & tavrin3Get2byte(&p->cellIdx[2 * i]));
}
// The child number at the start of an interior cell lying in an image that ends at `end`; 0 (no
// page has it) when a damaged pointer puts the cell so near the end that the number runs past.
inline Pgno btreeChildPgno(const u8* cell, const u8* end) { return cell + 4 <= end ? tavrin3Get4byte(cell) : 0; }
inline BtreePage* btreePageFromDbPage(CachedPage* dbPage) {
  return static_cast<BtreePage*>(tavrin3PagerGetExtra(dbPage));
}
inline Pgno lockBytePage(const SharedBtree* bt) { return static_cast<Pgno>(0x40000000u / bt->pageSize + 1); }
inline bool isSecureOrFast(const SharedBtree* bt) { return (bt->btsFlags & BTS_FAST_SECURE) != 0; }

// ---------------------------------------------------------------- format.cpp

[[nodiscard]] int btreeInitPage(BtreePage* p);
[[nodiscard]] int btreeCellSizeCheck(BtreePage* p);
[[nodiscard]] int btreeComputeFreeSpace(BtreePage* p);
void zeroPage(BtreePage* p, int flags);
[[nodiscard]] int newDatabase(SharedBtree* bt);
// Binds page `pgno` of the image `dbPage` to its BtreePage (not yet decoded).
BtreePage* btreePageFromDbPageBind(CachedPage* dbPage, Pgno pgno, SharedBtree* bt);
void btreeParseCellPtr(BtreePage* p, u8* cell, ParsedCell* info);
void btreeParseCellPtrNoPayload(BtreePage* p, u8* cell, ParsedCell* info);
void btreeParseCellPtrIndex(BtreePage* p, u8* cell, ParsedCell* info);
void btreeParseCellAdjustSizeForOverflow(BtreePage* p, u8* cell, ParsedCell* info);
void btreeParseCell(BtreePage* p, int i, ParsedCell* info);
u16 cellSizePtrTableLeaf(BtreePage* p, u8* cell);
u16 cellSizePtrNoPayload(BtreePage* p, u8* cell);
u16 cellSizePtr(BtreePage* p, u8* cell);
// The payload limits of a page kind for usable size u (X, M of the layout).
void btreePayloadLimits(u32 usable, bool tableLeaf, u16* maxLocal, u16* minLocal);
// Local payload bytes of a payload of `size` bytes on page p.
u32 btreeLocalPayload(const BtreePage* p, u32 size);
// Pointer-map helpers.
Pgno ptrmapPageno(const SharedBtree* bt, Pgno pgno);
inline bool ptrmapIsPage(const SharedBtree* bt, Pgno pgno) { return ptrmapPageno(bt, pgno) == pgno; }
[[nodiscard]] int ptrmapGet(SharedBtree* bt, Pgno key, u8* type, Pgno* parent);
void ptrmapPut(SharedBtree* bt, Pgno key, u8 type, Pgno parent, int* rc);
void ptrmapPutOvflPtr(BtreePage* p, BtreePage* parent, u8* cell, int* rc);

// Page references.
[[nodiscard]] int btreeGetPage(SharedBtree* bt, Pgno pgno, BtreePage** out, int flags);
BtreePage* btreePageLookup(SharedBtree* bt, Pgno pgno);
[[nodiscard]] int getAndInitPage(SharedBtree* bt, Pgno pgno, BtreePage** out, BtreeCursor* cur, int flags);
void releasePage(BtreePage* p);
void releasePageNotNull(BtreePage* p);
void releasePageOne(BtreePage* p);
Pgno btreePagecount(SharedBtree* bt);

// ---------------------------------------------------------------- insert.cpp (cell space)

void insertCell(BtreePage* p, int i, u8* cell, int size, u8* temp, Pgno child, int* rc);
void dropCell(BtreePage* p, int idx, int size, int* rc);
[[nodiscard]] int freeSpace(BtreePage* p, int start, int size);
u8* pageFindSlot(BtreePage* p, int size, int* rc);
[[nodiscard]] int defragmentPage(BtreePage* p, int maxFrag);
[[nodiscard]] int clearCellOverflow(BtreePage* p, u8* cell, ParsedCell* info);

// ---------------------------------------------------------------- cursor.cpp

[[nodiscard]] int moveToRoot(BtreeCursor* cur);
[[nodiscard]] int saveCursorsOnList(BtreeCursor* first, Pgno root, BtreeCursor* except);
[[nodiscard]] int saveAllCursors(SharedBtree* bt, Pgno root, BtreeCursor* except);
[[nodiscard]] int saveCursorKey(BtreeCursor* cur);
[[nodiscard]] int btreeRestoreCursorPosition(BtreeCursor* cur);
void btreeReleaseAllCursorPages(BtreeCursor* cur);
[[nodiscard]] int btreeSaveCursorPosition(BtreeCursor* cur);
void getCellInfo(BtreeCursor* cur);
[[nodiscard]] int accessPayload(BtreeCursor* cur, u32 offset, u32 amount, u8* buf, int writeOp);
[[nodiscard]] int getOverflowPage(SharedBtree* bt, Pgno ovfl, BtreePage** out, Pgno* next);
[[nodiscard]] int btreeMoveto(BtreeCursor* cur, const void* key, i64 nKey, int bias, int* result);
void invalidateIncrblobCursors(Btree* p, Pgno root, i64 rowid, int isClearTable);
void invalidateAllOverflowCache(SharedBtree* bt);
[[nodiscard]] int btreeNext(BtreeCursor* cur);
[[nodiscard]] int btreePrevious(BtreeCursor* cur);
inline int restoreCursorIfNeeded(BtreeCursor* cur) {
  return cur->state >= CURSOR_REQUIRESEEK ? btreeRestoreCursorPosition(cur) : TAVRIN_OK;
}

// ---------------------------------------------------------------- balance.cpp

[[nodiscard]] int balance(BtreeCursor* cur);

// ---------------------------------------------------------------- alloc.cpp

[[nodiscard]] int allocateBtreePage(SharedBtree* bt, BtreePage** out, Pgno* pgno, Pgno nearby, u8 mode);
[[nodiscard]] int btreeGetUnusedPage(SharedBtree* bt, Pgno pgno, BtreePage** out, int flags);
[[nodiscard]] int freePage2(SharedBtree* bt, BtreePage* memPage, Pgno pgno);
void freePage(BtreePage* p, int* rc);
[[nodiscard]] int relocatePage(SharedBtree* bt, BtreePage* page, u8 type, Pgno ptrPage, Pgno freePgno, int isCommit);
[[nodiscard]] int setChildPtrmaps(BtreePage* p);
[[nodiscard]] int btreeAutoVacuumCommit(Btree* p);
Pgno btreeFinalSize(SharedBtree* bt, Pgno origSize, Pgno freePages);

// ---------------------------------------------------------------- trans.cpp

void btreeUnlockIfUnused(SharedBtree* bt);
[[nodiscard]] int btreeSetHasContent(SharedBtree* bt, Pgno pgno);
bool btreeGetHasContent(SharedBtree* bt, Pgno pgno);
// How many of `freePages` free pages an auto-vacuum commit removes: the connection's callback
// decides (capped at freePages), all of them without one.
unsigned btreeAutovacPagesToFree(SharedBtree* bt, Pgno dbPages, Pgno freePages);
// The connection option flags (0 without a connection).
inline u64 btreeDbFlags(const SharedBtree* bt) { return bt->db ? bt->db->flags : 0; }
