// The generic page cache over the process-wide page-cache methods.
#include "pager/pcache.h"

#include <cstring>

#include "core/global.h"
#include "pager/pcache_int.h"

namespace {

// Keeps page headers, reference counts and dirty state on top of a replaceable slot store. A
// lookup goes through pcacheGet, then pcacheGetStress if that gives null and a slot is required,
// then pcacheGetFinish, which adds the reference. Changing a page puts it on the dirty list and
// cleaning takes it off. That list sets createMode, which makes ordinary fetches cautious while a
// spill could help, and supplies the candidates for spilling.
const tavrin3_pcache_methods& methods() { return tavrin3Config.pageCacheMethods; }

// ---------------------------------------------------------------- dirty list

void pcacheDirtyRemove(CachedPage* p) {
  PageCache* c = p->cache;
  // The hint steps towards the head, as the pages behind it were already passed over; left alone
  // it would point at a page no longer on the list.
  if (c->synced == p) c->synced = p->dirtyPrev;
  if (p->dirtyNext) {
    p->dirtyNext->dirtyPrev = p->dirtyPrev;
  } else {
    c->dirtyTail = p->dirtyPrev;
  }
  if (p->dirtyPrev) {
    p->dirtyPrev->dirtyNext = p->dirtyNext;
  } else {
    c->dirtyHead = p->dirtyNext;
  }
  p->dirtyNext = nullptr;
  p->dirtyPrev = nullptr;
  if (c->dirtyHead == nullptr) c->createMode = 2;
}

void pcacheDirtyAddHead(CachedPage* p) {
  PageCache* c = p->cache;
  p->dirtyPrev = nullptr;
  p->dirtyNext = c->dirtyHead;
  if (c->dirtyHead) {
    c->dirtyHead->dirtyPrev = p;
  } else {
    c->dirtyTail = p;
    if (c->purgeable) c->createMode = 1;
  }
  c->dirtyHead = p;
  if (c->synced == nullptr && (p->flags & PAGE_NEED_SYNC) == 0) c->synced = p;
}

void pcacheDirtyMoveToHead(CachedPage* p) {
  pcacheDirtyRemove(p);
  pcacheDirtyAddHead(p);
}

void pcacheUnpin(CachedPage* p) { pcacheUnpinPage(p); }

// ---------------------------------------------------------------- sorting

CachedPage* pcacheMergeDirtyList(CachedPage* a, CachedPage* b) {
  CachedPage head;
  CachedPage* tail = &head;
  while (a && b) {
    if (a->pgno < b->pgno) {
      tail->dirty = a;
      tail = a;
      a = a->dirty;
    } else {
      tail->dirty = b;
      tail = b;
      b = b->dirty;
    }
  }
  tail->dirty = a ? a : b;
  return head.dirty;
}

// Bottom-up merge sort: bucket i holds a sorted run of 2^i pages.
CachedPage* pcacheSortDirtyList(CachedPage* in) {
  constexpr int kBuckets = 32;
  CachedPage* bucket[kBuckets] = {};
  while (in) {
    CachedPage* p = in;
    in = p->dirty;
    p->dirty = nullptr;
    int i = 0;
    // Works like a binary counter: the third page waits in bucket 0 while the first two sit merged
    // in bucket 1, and a fourth carries both runs into bucket 2.
    for (; i < kBuckets - 1; i++) {
      if (bucket[i] == nullptr) {
        bucket[i] = p;
        break;
      }
      p = pcacheMergeDirtyList(bucket[i], p);
      bucket[i] = nullptr;
    }
    if (i == kBuckets - 1) bucket[i] = pcacheMergeDirtyList(bucket[i], p);
  }
  CachedPage* p = bucket[0];
  for (int i = 1; i < kBuckets; i++) {
    if (bucket[i] == nullptr) continue;
    p = p ? pcacheMergeDirtyList(p, bucket[i]) : bucket[i];
  }
  return p;
}

}  // namespace

// ---------------------------------------------------------------- open and size

int pcacheOpen(int szPage, int szExtra, int purgeable, PcacheStress xStress, void* stressArg, PageCache* c) {
  std::memset(c, 0, sizeof(*c));
  // Nonzero placeholder: pcacheSetPageSize returns at once on a page size of 0 and would create no
  // instance.
  c->szPage = 1;
  c->szExtra = static_cast<u32>(szExtra);
  c->purgeable = purgeable ? 1 : 0;
  c->createMode = 2;
  c->xStress = xStress;
  c->stressArg = stressArg;
  c->szCache = 100;
  c->szSpill = 1;
  return pcacheSetPageSize(c, szPage);
}

// The new instance is built before the old one is destroyed, so a failed creation changes nothing.
// The dirty list and reference total are not reset here, so no page may be dirty or referenced at
// the call.
int pcacheSetPageSize(PageCache* c, int szPage) {
  if (c->szPage == 0) return TAVRIN_OK;
  tavrin3_pcache* fresh =
      methods().xCreate(szPage, static_cast<int>(c->szExtra + PCACHE_HEADER_SIZE), c->purgeable);
  if (fresh == nullptr) return TAVRIN_NO_MEMORY;
  c->szPage = static_cast<u32>(szPage);
  methods().xCachesize(fresh, pcacheCachePages(c));
  if (c->instance) methods().xDestroy(c->instance);
  c->instance = fresh;
  return TAVRIN_OK;
}

void pcacheClose(PageCache* c) {
  if (c->instance) methods().xDestroy(c->instance);
  c->instance = nullptr;
}

void pcacheClear(PageCache* c) { tavrin3PcacheTruncate(c, 0); }

int pcacheCachePages(PageCache* c) {
  if (c->szCache >= 0) return c->szCache;
  // With szCache -2000, 4096-byte pages and 136 extra bytes this is 2048000 / 4232 = 483 pages.
  i64 n = (-1024 * static_cast<i64>(c->szCache)) / (static_cast<i64>(c->szPage) + c->szExtra);
  if (n > 1000000000) n = 1000000000;
  return static_cast<int>(n);
}

void pcacheSetCacheSize(PageCache* c, int size) {
  c->szCache = size;
  if (c->instance) methods().xCachesize(c->instance, pcacheCachePages(c));
}

int pcacheSetSpillSize(PageCache* c, int size) {
  if (size != 0) {
    if (size < 0) {
      // Converted once, with the current page size, and stored as pages; a negative szCache keeps
      // its KiB form and is converted anew on use.
      i64 n = (-1024 * static_cast<i64>(size)) / (static_cast<i64>(c->szPage) + c->szExtra);
      size = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
    }
    c->szSpill = size;
  }
  int pages = pcacheCachePages(c);
  return pages > c->szSpill ? pages : c->szSpill;
}

void pcacheShrink(PageCache* c) {
  if (c->instance) methods().xShrink(c->instance);
}

// ---------------------------------------------------------------- fetch

tavrin3_pcache_page* pcacheGet(PageCache* c, Pgno pgno, int createFlag) {
  // Flag 3 becomes 1 while a purgeable cache has dirty pages and 2 otherwise; 0 stays a pure
  // lookup.
  return methods().xFetch(c->instance, pgno, createFlag & c->createMode);
}

int pcacheGetStress(PageCache* c, Pgno pgno, tavrin3_pcache_page** out) {
  *out = nullptr;
  if (c->createMode != 2 && methods().xPagecount(c->instance) > c->szSpill) {
    // Prefer a page whose write needs no journal sync; remember where the search ended so that
    // repeated spills do not rescan the list.
    CachedPage* p = c->synced;
    while (p && (p->nRef || (p->flags & PAGE_NEED_SYNC))) p = p->dirtyPrev;
    c->synced = p;
    if (p == nullptr) {
      for (p = c->dirtyTail; p && p->nRef; p = p->dirtyPrev) {
      }
    }
    if (p) {
      int rc = c->xStress(c->stressArg, p);
      // A locked database just means the page could not be written now, and the fetch below may
      // then grow the cache past its spill size. Other errors end the request without a slot.
      if (rc != TAVRIN_OK && rc != TAVRIN_DB_LOCKED) return rc;
    }
  }
  *out = methods().xFetch(c->instance, pgno, 2);
  return *out ? TAVRIN_OK : TAVRIN_NO_MEMORY;
}

namespace {
CachedPage* pcacheFetchFinishWithInit(PageCache* c, Pgno pgno, tavrin3_pcache_page* base) {
  auto* p = static_cast<CachedPage*>(base->extra);
  std::memset(p, 0, sizeof(*p));
  p->base = base;
  p->data = base->buf;
  p->extra = reinterpret_cast<u8*>(p) + PCACHE_HEADER_SIZE;
  std::memset(p->extra, 0, 8 <= c->szExtra ? 8 : c->szExtra);
  p->cache = c;
  p->pgno = pgno;
  p->flags = PAGE_CLEAN;
  return p;
}
}  // namespace

CachedPage* pcacheGetFinish(PageCache* c, Pgno pgno, tavrin3_pcache_page* base) {
  auto* p = static_cast<CachedPage*>(base->extra);
  // A null base marks a newly assigned slot: the built-in fetch zeroes the first 8 bytes of extra,
  // where base lies. On a hit the header keeps its flags and dirty links.
  if (p->base == nullptr) p = pcacheFetchFinishWithInit(c, pgno, base);
  c->nRefSum++;
  p->nRef++;
  return p;
}

// ---------------------------------------------------------------- references and flags

void tavrin3PcacheRelease(CachedPage* p) { pcacheReleaseInline(p); }

void pcacheDirtyRequeue(CachedPage* p) { pcacheDirtyMoveToHead(p); }

void pcacheRef(CachedPage* p) {
  p->nRef++;
  p->cache->nRefSum++;
}

void pcacheDrop(CachedPage* p) {
  if (p->flags & PAGE_DIRTY) pcacheDirtyRemove(p);
  // The slot goes away with its header, so nRef is not lowered; the cache-wide total still has to
  // give back the one reference.
  p->cache->nRefSum--;
  methods().xUnpin(p->cache->instance, p->base, 1);
}

void pcacheMakeDirty(CachedPage* p) {
  if (p->flags & (PAGE_CLEAN | PAGE_DONT_WRITE)) {
    p->flags &= static_cast<u16>(~PAGE_DONT_WRITE);
    if (p->flags & PAGE_CLEAN) {
      p->flags ^= (PAGE_DIRTY | PAGE_CLEAN);
      pcacheDirtyAddHead(p);
    }
  }
}

void pcacheMakeClean(CachedPage* p) {
  pcacheDirtyRemove(p);
  p->flags &= static_cast<u16>(~(PAGE_DIRTY | PAGE_NEED_SYNC | PAGE_WRITEABLE));
  p->flags |= PAGE_CLEAN;
  // An unreferenced dirty page was kept pinned so that its slot could not be reused before the
  // write; once clean it can be let go.
  if (p->nRef == 0) pcacheUnpin(p);
}

void pcacheCleanAll(PageCache* c) {
  while (c->dirtyHead) pcacheMakeClean(c->dirtyHead);
}

void pcacheClearWritable(PageCache* c) {
  for (CachedPage* p = c->dirtyHead; p; p = p->dirtyNext) {
    p->flags &= static_cast<u16>(~(PAGE_NEED_SYNC | PAGE_WRITEABLE));
  }
  // No dirty page needs a sync any more, so pages the search had passed over may now qualify and
  // it restarts at the tail.
  c->synced = c->dirtyTail;
}

void pcacheClearSyncFlags(PageCache* c) {
  for (CachedPage* p = c->dirtyHead; p; p = p->dirtyNext) p->flags &= static_cast<u16>(~PAGE_NEED_SYNC);
  c->synced = c->dirtyTail;
}

CachedPage* tavrin3PcacheDirtyList(PageCache* c) {
  for (CachedPage* p = c->dirtyHead; p; p = p->dirtyNext) p->dirty = p->dirtyNext;
  return pcacheSortDirtyList(c->dirtyHead);
}

void tavrin3PcacheMove(CachedPage* p, Pgno newPgno) {
  PageCache* c = p->cache;
  tavrin3_pcache_page* other = methods().xFetch(c->instance, newPgno, 0);
  if (other) {
    CachedPage* x = static_cast<CachedPage*>(other->extra);
    if (x->base == nullptr) {
      // A recycled slot that never became a page: just discard it.
      methods().xUnpin(c->instance, other, 1);
    } else {
      // pcacheDrop gives back one reference, so one is taken first to keep nRefSum balanced. The
      // displaced page must have had none, and newPgno must differ from the page's own number, or
      // the page would discard itself.
      pcacheRef(x);
      pcacheDrop(x);
    }
  }
  methods().xRekey(c->instance, p->base, p->pgno, newPgno);
  p->pgno = newPgno;
  if ((p->flags & PAGE_DIRTY) && (p->flags & PAGE_NEED_SYNC)) pcacheDirtyMoveToHead(p);
}

void tavrin3PcacheTruncate(PageCache* c, Pgno pgno) {
  if (c->instance == nullptr) return;
  CachedPage* next;
  for (CachedPage* p = c->dirtyHead; p; p = next) {
    // Read first, because cleaning unlinks the page and may release its slot.
    next = p->dirtyNext;
    if (p->pgno > pgno) pcacheMakeClean(p);
  }
  if (pgno == 0 && c->nRefSum) {
    tavrin3_pcache_page* page1 = methods().xFetch(c->instance, 1, 0);
    if (page1) {
      std::memset(page1->buf, 0, c->szPage);
      pgno = 1;
    }
  }
  // xTruncate drops keys from its limit upwards, so keeping pages 1 to 5 passes 6; when page 1 is
  // kept zeroed the limit is 2.
  methods().xTruncate(c->instance, pgno + 1);
}

int pcacheRefCount(PageCache* c) { return c->nRefSum; }
int pcachePageRefcount(CachedPage* p) { return p->nRef; }
int pcachePageCount(PageCache* c) { return c->instance ? methods().xPagecount(c->instance) : 0; }

int pcacheDirtyCount(PageCache* c) {
  int n = 0;
  for (CachedPage* p = c->dirtyHead; p; p = p->dirtyNext) n++;
  return n;
}
