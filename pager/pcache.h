// The generic page cache: the pager's view of which page images are in memory. It keeps a
// CachedPage header per page (number, flags, references, dirty-list links), the dirty list in
// recency order with a hint for pages that can be written without a journal sync, and reaches
// storage only through the process-wide page-cache methods (built in: pcache1).
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

struct Pager;
struct PageCache;

// Page flags. Exactly one of PAGE_CLEAN and PAGE_DIRTY is set on every cached page.
inline constexpr u16 PAGE_CLEAN = 0x01;       // not on the dirty list
inline constexpr u16 PAGE_DIRTY = 0x02;       // on the dirty list
inline constexpr u16 PAGE_WRITEABLE = 0x04;   // journalled as needed; the caller may change it
inline constexpr u16 PAGE_NEED_SYNC = 0x08;   // the journal must be synced before this page is written
inline constexpr u16 PAGE_DONT_WRITE = 0x10;  // content of no value (a free page): never written
inline constexpr u16 PAGE_MMAP = 0x20;        // image lies in a memory map; not in the cache at all
inline constexpr u16 PAGE_WAL_APPEND = 0x40;  // appended to the log in this transaction

// The header of one cached page; it lives in the front of the page-cache slot's extra area and
// is followed by the caller's own extra area.
struct CachedPage {
  tavrin3_pcache_page* base;  // the slot it belongs to; null in a slot never initialised
  void* data;                 // page image
  void* extra;                // caller's extra area, just past this header
  PageCache* cache;
  CachedPage* dirty;          // link of a list returned by tavrin3PcacheDirtyList
  Pager* pager;               // set by the pager on first use
  Pgno pgno;
  u16 flags;
  i16 nRef;
  CachedPage* dirtyNext;      // towards the tail (older)
  CachedPage* dirtyPrev;      // towards the head (newer)
};

// Stress callback: asked to write `page` out so that the cache can reuse its slot.
using PcacheStress = int (*)(void* arg, CachedPage* page);

struct PageCache {
  CachedPage* dirtyHead;  // most recently dirtied or re-queued
  CachedPage* dirtyTail;  // least recently dirtied
  // No page from the tail up to this one is both unreferenced and free of PAGE_NEED_SYNC.
  CachedPage* synced;
  i32 nRefSum;
  i32 szCache;  // >= 0 pages, < 0 KiB
  i32 szSpill;  // pages
  u32 szPage;   // 1 until the first real page size is set
  u32 szExtra;
  u8 purgeable;
  u8 createMode;  // create flag of ordinary fetches: 1 while a purgeable cache has dirty pages, else 2
  PcacheStress xStress;
  void* stressArg;
  tavrin3_pcache* instance;
};

// Bytes of header the generic layer keeps in each slot's extra area before the caller's.
inline constexpr u32 PCACHE_HEADER_SIZE = (sizeof(CachedPage) + 7) & ~7u;

// Opens `cache` (storage owned by the caller) and creates its first instance.
[[nodiscard]] int pcacheOpen(int szPage, int szExtra, int purgeable, PcacheStress xStress, void* stressArg,
                             PageCache* cache);
// Replaces the instance with one of the new page size; every cached page is lost. On failure
// (no memory) the old instance, its pages and size stay.
[[nodiscard]] int pcacheSetPageSize(PageCache* cache, int szPage);
void pcacheClose(PageCache* cache);
// Drops every page (page 1 stays, zeroed, if some page is still referenced).
void pcacheClear(PageCache* cache);

// Looks `pgno` up; createFlag 3 may create a slot, 0 only finds. Null means absent or (with
// create) that the cache wants a spill first: call pcacheGetStress.
tavrin3_pcache_page* pcacheGet(PageCache* cache, Pgno pgno, int createFlag);
// Spills one dirty page if that helps, then fetches with create flag 2. No memory: TAVRIN_NO_MEMORY.
[[nodiscard]] int pcacheGetStress(PageCache* cache, Pgno pgno, tavrin3_pcache_page** out);
// Turns a slot from pcacheGet/pcacheGetStress into a referenced CachedPage.
CachedPage* pcacheGetFinish(PageCache* cache, Pgno pgno, tavrin3_pcache_page* base);

void tavrin3PcacheRelease(CachedPage* page);
void pcacheRef(CachedPage* page);
// Removes a page referenced exactly once from the cache, dirty or not.
void pcacheDrop(CachedPage* page);
void pcacheMakeDirty(CachedPage* page);
void pcacheMakeClean(CachedPage* page);
void pcacheCleanAll(PageCache* cache);
void pcacheClearWritable(PageCache* cache);
void pcacheClearSyncFlags(PageCache* cache);
// The dirty pages chained through CachedPage::dirty in ascending page order; the dirty list
// itself is left as it is.
CachedPage* tavrin3PcacheDirtyList(PageCache* cache);
// Renumbers `page` to `newPgno`; a page already cached under that number is discarded first.
void tavrin3PcacheMove(CachedPage* page, Pgno newPgno);
// Drops every page numbered above `pgno`.
void tavrin3PcacheTruncate(PageCache* cache, Pgno pgno);

int pcacheRefCount(PageCache* cache);
int pcachePageRefcount(CachedPage* page);
int pcachePageCount(PageCache* cache);
int pcacheCachePages(PageCache* cache);  // the effective page limit
void pcacheSetCacheSize(PageCache* cache, int size);
// Sets the spill size (0 only queries); returns the larger of cache pages and spill size.
int pcacheSetSpillSize(PageCache* cache, int size);
void pcacheShrink(PageCache* cache);
// Number of dirty pages (for the commit rule of temporary databases).
int pcacheDirtyCount(PageCache* cache);

// ---------------------------------------------------------------- built-in cache (pcache1)

// The built-in methods record (what tavrin3PCacheSetDefault installs).
const tavrin3_pcache_methods* tavrin3Pcache1Methods();
// Page-sized block from the page buffer if one fits, else the heap; null if out of memory.
void* pcache1Alloc(int size);
void pcache1Free(void* p);
// Page-buffer state, for tests and status reports.
struct Pcache1BufferState {
  int slotSize;
  int slotCount;
  int freeCount;
  int reserve;
  int underPressure;
};
Pcache1BufferState pcache1BufferState();
