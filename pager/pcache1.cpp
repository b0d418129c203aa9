// The built-in page cache: per-cache hash tables of slots, an LRU list of unpinned slots shared
// by a group of caches, recycling of equal-size slots under page limits, a bulk first
// allocation, and the optional page buffer configured at start-up.
#include <cstring>

#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "pager/pcache.h"
#include "pager/pcache1_int.h"

namespace {

// Hands out slots that hold a page image, a CacheSlot and the caller's extra bytes in one block. A
// fetch tries the hash table; on a miss it may refuse, recycle the group's oldest unpinned slot,
// or take a new one from the bulk block, the page buffer or the heap. Unpinning puts a slot on the
// group's LRU list or discards it. Limits are kept per group, so caches sharing one can evict each
// other's slots. pcache1Init must run before the buffer setup, because it zeroes the shared state.
struct FreeBufferSlot {
  FreeBufferSlot* next;
};

struct DefaultCacheGlobals {
  CacheGroup group;
  int isInit;
  int separateCache;
  int initPages;
  int szSlot;
  int nSlot;
  int nReserve;
  void* start;
  void* end;
  tavrin3_mutex* mutex;
  FreeBufferSlot* freeList;
  int nFreeSlot;
  int underPressure;
};

DefaultCacheGlobals g;

constexpr int kSlotHeader = (sizeof(CacheSlot) + 7) & ~7;

// Guards the buffer's free list and the status counters. With core mutexes off the mutex is null
// and nothing is locked.
struct BufferLock {
  BufferLock() {
    if (g.mutex) tavrin3_mutex_enter(g.mutex);
  }
  ~BufferLock() {
    if (g.mutex) tavrin3_mutex_leave(g.mutex);
  }
  BufferLock(const BufferLock&) = delete;
  BufferLock& operator=(const BufferLock&) = delete;
};

bool inBuffer(void* p) { return g.start && p >= g.start && p < g.end; }

bool underMemoryPressure(DefaultCache* c) {
  if (g.nSlot && c->szPage + c->szExtra <= g.szSlot) return g.underPressure != 0;
  return tavrin3HeapNearlyFull() != 0;
}

// ---------------------------------------------------------------- slot storage

CacheSlot* slotAt(void* block, int szPage) {
  // The image comes first, so page.buf is also the address to free. With 4096-byte pages the
  // CacheSlot starts at offset 4096 and the extra area kSlotHeader bytes later.
  auto* s = reinterpret_cast<CacheSlot*>(static_cast<u8*>(block) + szPage);
  s->page.buf = block;
  s->page.extra = reinterpret_cast<u8*>(s) + kSlotHeader;
  return s;
}

bool initBulk(DefaultCache* c) {
  if (g.initPages == 0 || c->maxPage < 3) return false;
  // A positive initPages counts slots, a negative one KiB: -100 with 4400-byte slots gives 102400
  // bytes or 23 slots, and a maxPage of 10 cuts that to 44000 bytes.
  i64 sz = g.initPages > 0 ? static_cast<i64>(c->szAlloc) * g.initPages : -1024 * static_cast<i64>(g.initPages);
  if (sz > static_cast<i64>(c->szAlloc) * c->maxPage) sz = static_cast<i64>(c->szAlloc) * c->maxPage;
  tavrin3BeginBenignMalloc();
  void* block = tavrin3Malloc(static_cast<u64>(sz));
  tavrin3EndBenignMalloc();
  if (block == nullptr) return false;
  c->bulk = block;
  int n = static_cast<int>(tavrin3MallocSize(block) / c->szAlloc);
  u8* p = static_cast<u8*>(block);
  for (int i = 0; i < n; i++, p += c->szAlloc) {
    CacheSlot* s = slotAt(p, c->szPage);
    s->isBulkLocal = 1;
    s->isAnchor = 0;
    s->next = c->freeSlots;
    s->lruNext = nullptr;
    c->freeSlots = s;
  }
  return c->freeSlots != nullptr;
}

// Counts the new slot through purgeableCount, which points at a dummy in non-purgeable caches so
// that they do not use up the group's limit. Linking it into the hash table is left to the caller.
CacheSlot* allocSlot(DefaultCache* c, bool benign) {
  CacheSlot* s = nullptr;
  if (c->freeSlots == nullptr && c->pageCount == 0) initBulk(c);
  if (c->freeSlots) {
    s = c->freeSlots;
    c->freeSlots = s->next;
  } else {
    if (benign) tavrin3BeginBenignMalloc();
    void* block = pcache1Alloc(c->szAlloc);
    if (benign) tavrin3EndBenignMalloc();
    if (block == nullptr) return nullptr;
    s = slotAt(block, c->szPage);
    s->isBulkLocal = 0;
  }
  (*c->purgeableCount)++;
  return s;
}

// The slot must already be off its hash chain and the LRU list. A bulk slot is part of a larger
// block, so it returns to its cache's free list instead of being freed.
void freeSlot(CacheSlot* s) {
  DefaultCache* c = s->cache;
  if (s->isBulkLocal) {
    s->next = c->freeSlots;
    c->freeSlots = s;
  } else {
    pcache1Free(s->page.buf);
  }
  (*c->purgeableCount)--;
}

// ---------------------------------------------------------------- hash and LRU

void resizeHash(DefaultCache* c) {
  // Sizes are powers of two from 256 up, which the mask below needs. Doubling to 512 moves key 300
  // from bucket 44 to bucket 300.
  u32 n = c->hashSize * 2;
  if (n < 256) n = 256;
  if (c->hashSize) tavrin3BeginBenignMalloc();
  auto** fresh = static_cast<CacheSlot**>(tavrin3MallocZero(sizeof(CacheSlot*) * static_cast<u64>(n)));
  if (c->hashSize) tavrin3EndBenignMalloc();
  // With a table in place, failure costs just longer chains; on the first call it leaves hash
  // null, which pcache1Create checks.
  if (fresh == nullptr) return;
  for (u32 i = 0; i < c->hashSize; i++) {
    CacheSlot* next;
    for (CacheSlot* s = c->hash[i]; s; s = next) {
      next = s->next;
      u32 h = s->key & (n - 1);
      s->next = fresh[h];
      fresh[h] = s;
    }
  }
  tavrin3_free(c->hash);
  c->hash = fresh;
  c->hashSize = n;
}

void hashUnlink(CacheSlot* s) {
  DefaultCache* c = s->cache;
  CacheSlot** pp = &c->hash[pcache1Bucket(c, s->key)];
  while (*pp != s) pp = &(*pp)->next;
  *pp = s->next;
  c->pageCount--;
}

// Removes the slot from its cache and frees it.
void removeFromHash(CacheSlot* s) {
  hashUnlink(s);
  freeSlot(s);
}

// Evicts from the old end of the LRU list, which may hold slots of other caches in the group.
// Pinned slots are not on it, so the count can stay above the limit.
void enforceMaxPage(DefaultCache* c) {
  CacheGroup* grp = c->group;
  while (grp->purgeableCount > grp->maxPage && grp->lru.lruPrev != &grp->lru) {
    CacheSlot* s = grp->lru.lruPrev;
    pcache1LruUnlink(s);
    removeFromHash(s);
  }
  if (c->pageCount == 0 && c->bulk) {
    tavrin3_free(c->bulk);
    c->bulk = nullptr;
    c->freeSlots = nullptr;
  }
}

void truncateUnsafe(DefaultCache* c, u32 limit) {
  if (c->hashSize == 0) return;
  u32 h, stop;
  // If the doomed keys span no more than hashSize values, just their buckets are visited: keys 250
  // to 260 in a table of 256 lie in buckets 250 to 255 and 0 to 4. Otherwise the walk starts in
  // the middle and wraps round to the bucket before it, covering the table.
  if (c->maxKey - limit < c->hashSize) {
    h = pcache1Bucket(c, limit);
    stop = pcache1Bucket(c, c->maxKey);
  } else {
    h = c->hashSize / 2;
    stop = h - 1;
  }
  for (;;) {
    CacheSlot** pp = &c->hash[h];
    CacheSlot* s;
    while ((s = *pp) != nullptr) {
      if (s->key >= limit) {
        c->pageCount--;
        *pp = s->next;
        if (s->lruNext) pcache1LruUnlink(s);
        freeSlot(s);
      } else {
        pp = &s->next;
      }
    }
    if (h == stop) break;
    h = (h + 1) & (c->hashSize - 1);
  }
}

// ---------------------------------------------------------------- methods

int pcache1Init(void*) {
  std::memset(&g, 0, sizeof(g));
  g.separateCache = tavrin3Config.pageBuffer == nullptr || tavrin3Config.coreMutex;
  if (tavrin3Config.coreMutex) {
    g.group.mutex = tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_LRU);
    g.mutex = tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_PMEM);
  }
  // Bulk blocks are enabled with separate groups only, so recycling cannot carry a bulk slot into
  // another cache.
  if (g.separateCache && tavrin3Config.pageBufferSlotCount != 0 && tavrin3Config.pageBuffer == nullptr) {
    g.initPages = tavrin3Config.pageBufferSlotCount;
  }
  g.group.maxPinned = 10;
  g.isInit = 1;
  return TAVRIN_OK;
}

void pcache1Shutdown(void*) { std::memset(&g, 0, sizeof(g)); }

tavrin3_pcache* pcache1Create(int szPage, int szExtra, int purgeable) {
  u64 sz = sizeof(DefaultCache) + (g.separateCache ? sizeof(CacheGroup) : 0);
  auto* c = static_cast<DefaultCache*>(tavrin3MallocZero(sz));
  if (c == nullptr) return nullptr;
  CacheGroup* grp = g.separateCache ? reinterpret_cast<CacheGroup*>(c + 1) : &g.group;
  if (grp->lru.isAnchor == 0) {
    grp->lru.isAnchor = 1;
    grp->lru.lruNext = grp->lru.lruPrev = &grp->lru;
  }
  c->group = grp;
  c->szPage = szPage;
  c->szExtra = szExtra;
  c->szAlloc = szPage + szExtra + kSlotHeader;
  c->purgeable = purgeable ? 1 : 0;
  resizeHash(c);
  if (purgeable) {
    c->minPage = 10;
    grp->minPage += c->minPage;
    // Holds back the minimum of the other caches: two caches of 100 pages in one group give 200 +
    // 10 - 20 = 190, a single one 100.
    grp->maxPinned = grp->maxPage + 10 - grp->minPage;
    c->purgeableCount = &grp->purgeableCount;
  } else {
    c->purgeableCount = &c->dummyCount;
  }
  if (c->hash == nullptr) {
    if (purgeable) {
      grp->minPage -= c->minPage;
      grp->maxPinned = grp->maxPage + 10 - grp->minPage;
    }
    tavrin3_free(c);
    return nullptr;
  }
  return reinterpret_cast<tavrin3_pcache*>(c);
}

void pcache1Cachesize(tavrin3_pcache* p, int nMax) {
  auto* c = reinterpret_cast<DefaultCache*>(p);
  if (!c->purgeable) return;
  CacheGroup* grp = c->group;
  u32 n = nMax < 0 ? 0u : static_cast<u32>(nMax);
  u32 cap = 0x7fff0000u - grp->maxPage + c->maxPage;
  if (n > cap) n = cap;
  // Unsigned wraparound makes this work for shrinking too: a group of 300 whose cache goes from
  // 100 to 40 ends at 240.
  grp->maxPage += n - c->maxPage;
  grp->maxPinned = grp->maxPage + 10 - grp->minPage;
  c->maxPage = n;
  c->n90pct = static_cast<u32>(static_cast<u64>(n) * 9 / 10);
  enforceMaxPage(c);
}

int pcache1Pagecount(tavrin3_pcache* p) { return static_cast<int>(reinterpret_cast<DefaultCache*>(p)->pageCount); }

CacheSlot* fetchStage2(DefaultCache* c, u32 key, int createFlag) {
  CacheGroup* grp = c->group;
  u32 pinned = c->pageCount - c->recyclable;
  // Flag 1 accepts a refusal, and the null result tells the generic layer to try a spill and come
  // back with flag 2. For a cache of 100 pages in its own group, refusal starts at 90 pinned
  // slots, or earlier under memory pressure.
  if (createFlag == 1 &&
      (pinned >= grp->maxPinned || pinned >= c->n90pct || (underMemoryPressure(c) && c->recyclable < pinned))) {
    return nullptr;
  }
  if (c->pageCount >= c->hashSize) resizeHash(c);
  CacheSlot* s = nullptr;
  if (c->purgeable && grp->lru.lruPrev != &grp->lru &&
      (c->pageCount + 1 >= c->maxPage || underMemoryPressure(c))) {
    s = grp->lru.lruPrev;
    DefaultCache* owner = s->cache;
    hashUnlink(s);
    pcache1LruUnlink(s);
    if (owner->szAlloc != c->szAlloc) {
      freeSlot(s);
      s = nullptr;
    } else {
      // A recycled slot skips freeSlot and allocSlot, so the count is corrected here: by 1 if the
      // old owner was not purgeable, else by 0.
      grp->purgeableCount += static_cast<u32>(c->purgeable - owner->purgeable);
    }
  }
  if (s == nullptr) {
    s = allocSlot(c, createFlag == 1);
    if (s == nullptr) return nullptr;
  }
  c->pageCount++;
  s->key = key;
  u32 h = pcache1Bucket(c, key);
  s->next = c->hash[h];
  c->hash[h] = s;
  s->cache = c;
  s->lruNext = nullptr;
  s->lruPrev = nullptr;
  s->isAnchor = 0;
  // Makes CachedPage::base null in the generic layer's header, the sign by which pcacheGetFinish
  // knows a slot it must initialise.
  std::memset(s->page.extra, 0, 8);
  if (key > c->maxKey) c->maxKey = key;
  return s;
}

// oldKey must be the slot's present key, or the walk runs off the chain. No other slot may hold
// newKey; tavrin3PcacheMove discards such a page first.
void pcache1Rekey(tavrin3_pcache* p, tavrin3_pcache_page* page, unsigned oldKey, unsigned newKey) {
  auto* c = reinterpret_cast<DefaultCache*>(p);
  auto* s = reinterpret_cast<CacheSlot*>(page);
  CacheSlot** pp = &c->hash[pcache1Bucket(c, oldKey)];
  while (*pp != s) pp = &(*pp)->next;
  *pp = s->next;
  s->key = newKey;
  u32 h = pcache1Bucket(c, newKey);
  s->next = c->hash[h];
  c->hash[h] = s;
  if (newKey > c->maxKey) c->maxKey = newKey;
}

void pcache1Truncate(tavrin3_pcache* p, unsigned limit) {
  auto* c = reinterpret_cast<DefaultCache*>(p);
  if (limit <= c->maxKey) {
    truncateUnsafe(c, limit);
    // maxKey is an upper bound on the keys present. limit must be at least 1, as 0 would wrap.
    c->maxKey = limit - 1;
  }
}

void pcache1Destroy(tavrin3_pcache* p) {
  auto* c = reinterpret_cast<DefaultCache*>(p);
  CacheGroup* grp = c->group;
  if (c->pageCount) {
    truncateUnsafe(c, 0);
  }
  grp->maxPage -= c->maxPage;
  grp->minPage -= c->minPage;
  grp->maxPinned = grp->maxPage + 10 - grp->minPage;
  enforceMaxPage(c);
  tavrin3_free(c->bulk);
  tavrin3_free(c->hash);
  tavrin3_free(c);
}

void pcache1Shrink(tavrin3_pcache* p) {
  auto* c = reinterpret_cast<DefaultCache*>(p);
  if (!c->purgeable) return;
  CacheGroup* grp = c->group;
  u32 saved = grp->maxPage;
  // A limit of zero drains the group's unpinned slots, not just this cache's; pinned ones stay,
  // and the old limit is then restored.
  grp->maxPage = 0;
  enforceMaxPage(c);
  grp->maxPage = saved;
}

constexpr tavrin3_pcache_methods kMethods = {
    1,           nullptr,        pcache1Init,  pcache1Shutdown, pcache1Create, pcache1Cachesize, pcache1Pagecount,
    pcache1Fetch, pcache1Unpin, pcache1Rekey, pcache1Truncate, pcache1Destroy, pcache1Shrink,
};

}  // namespace

tavrin3_pcache_page* pcache1Fetch(tavrin3_pcache* p, unsigned key, int createFlag) {
  auto* c = reinterpret_cast<DefaultCache*>(p);
  CacheSlot* s = pcache1Find(c, key);
  if (s) {
    if (s->lruNext) pcache1LruUnlink(s);
    return &s->page;
  }
  if (createFlag == 0) return nullptr;
  s = fetchStage2(c, key, createFlag);
  return s ? &s->page : nullptr;
}

void pcache1Unpin(tavrin3_pcache* p, tavrin3_pcache_page* page, int discard) {
  auto* c = reinterpret_cast<DefaultCache*>(p);
  auto* s = reinterpret_cast<CacheSlot*>(page);
  CacheGroup* grp = c->group;
  // A kept slot enters at the new end of the list, furthest from eviction. While the group is over
  // its limit, the slot is freed at once instead.
  if (discard == 0 && grp->purgeableCount <= grp->maxPage) {
    s->lruPrev = &grp->lru;
    s->lruNext = grp->lru.lruNext;
    grp->lru.lruNext->lruPrev = s;
    grp->lru.lruNext = s;
    c->recyclable++;
  } else {
    removeFromHash(s);
  }
}

const tavrin3_pcache_methods* tavrin3Pcache1Methods() { return &kMethods; }

void tavrin3PCacheSetDefault() { tavrin3Config.pageCacheMethods = kMethods; }

tavrin3_mutex* tavrin3PCacheMutex() { return g.mutex; }

void tavrin3PCacheBufferSetup(void* buf, int size, int n) {
  if (buf == nullptr || n <= 0 || size < 8) {
    size = 0;
    n = 0;
    buf = nullptr;
  }
  size &= ~7;
  g.szSlot = size;
  g.nSlot = n;
  g.nFreeSlot = n;
  // Up to 90 slots the reserve is a tenth plus one, so 50 slots give 6; larger buffers reserve 10.
  g.nReserve = n > 90 ? 10 : n / 10 + 1;
  g.underPressure = 0;
  g.start = buf;
  g.freeList = nullptr;
  u8* p = static_cast<u8*>(buf);
  for (int i = 0; i < n; i++, p += size) {
    auto* f = reinterpret_cast<FreeBufferSlot*>(p);
    f->next = g.freeList;
    g.freeList = f;
  }
  g.end = p;
}

void* pcache1Alloc(int size) {
  void* p = nullptr;
  // Without a buffer szSlot is 0, so page requests go to the heap, as they do when the free list
  // is empty.
  if (size <= g.szSlot) {
    BufferLock lock;
    tavrin3StatusHighwater(TAVRIN_STATUS_PAGECACHE_SIZE, size);
    if (g.freeList) {
      p = g.freeList;
      g.freeList = g.freeList->next;
      g.nFreeSlot--;
      g.underPressure = g.nFreeSlot < g.nReserve;
      tavrin3StatusUp(TAVRIN_STATUS_PAGECACHE_USED, 1);
    }
  }
  if (p == nullptr) {
    p = tavrin3Malloc(static_cast<u64>(size));
    if (p) {
      BufferLock lock;
      tavrin3StatusHighwater(TAVRIN_STATUS_PAGECACHE_SIZE, size);
      tavrin3StatusUp(TAVRIN_STATUS_PAGECACHE_OVERFLOW, static_cast<int>(tavrin3MallocSize(p)));
    }
  }
  return p;
}

void pcache1Free(void* p) {
  if (p == nullptr) return;
  if (inBuffer(p)) {
    BufferLock lock;
    tavrin3StatusDown(TAVRIN_STATUS_PAGECACHE_USED, 1);
    auto* f = static_cast<FreeBufferSlot*>(p);
    f->next = g.freeList;
    g.freeList = f;
    g.nFreeSlot++;
    g.underPressure = g.nFreeSlot < g.nReserve;
  } else {
    {
      BufferLock lock;
      // Subtracts the block size that pcache1Alloc added, which has to be read before the block is
      // freed.
      tavrin3StatusDown(TAVRIN_STATUS_PAGECACHE_OVERFLOW, static_cast<int>(tavrin3MallocSize(p)));
    }
    tavrin3_free(p);
  }
}

Pcache1BufferState pcache1BufferState() {
  return {g.szSlot, g.nSlot, g.nFreeSlot, g.nReserve, g.underPressure};
}
