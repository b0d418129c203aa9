// The hot paths of the generic page cache, inline for the pager: a cache hit and the release of
// a reference. While the built-in cache is installed they reach it by direct (inlined) calls;
// with any other page-cache methods they take the general, indirect way.
#pragma once

#include "core/global.h"
#include "pager/pcache.h"
#include "pager/pcache1_int.h"

// Re-queues a dirty page whose last reference went (out of line: a write transaction's path).
void pcacheDirtyRequeue(CachedPage* page);

inline bool pcacheBuiltinFetch() { return tavrin3Config.pageCacheMethods.xFetch == pcache1Fetch; }
inline bool pcacheBuiltinUnpin() { return tavrin3Config.pageCacheMethods.xUnpin == pcache1Unpin; }

// The page `pgno` if the built-in cache holds it already set up and attached to a pager, now
// referenced (as pcacheGet + pcacheGetFinish would leave it); null, with nothing changed, when
// the fetch must take the general path.
inline CachedPage* pcacheFetchHit(PageCache* c, Pgno pgno) {
  if (!pcacheBuiltinFetch()) return nullptr;
  auto* dc = reinterpret_cast<DefaultCache*>(c->instance);
  CacheSlot* s = pcache1Find(dc, pgno);
  if (s == nullptr) return nullptr;
  auto* pg = static_cast<CachedPage*>(s->page.extra);
  // The caller reads the image's header next; start loading it while the LRU links are mended.
  __builtin_prefetch(s->page.buf);
  if (pg->base == nullptr || pg->pager == nullptr) return nullptr;
  if (s->lruNext) pcache1LruUnlink(s);
  c->nRefSum++;
  pg->nRef++;
  return pg;
}

// Returns a clean, unreferenced page's slot to the cache's methods.
inline void pcacheUnpinPage(CachedPage* p) {
  PageCache* c = p->cache;
  if (!c->purgeable) return;
  if (pcacheBuiltinUnpin()) {
    pcache1UnpinKeep(reinterpret_cast<DefaultCache*>(c->instance), reinterpret_cast<CacheSlot*>(p->base));
  } else {
    tavrin3Config.pageCacheMethods.xUnpin(c->instance, p->base, 0);
  }
}

// Drops one reference; the last one unpins a clean page or re-queues a dirty one.
inline void pcacheReleaseInline(CachedPage* p) {
  PageCache* c = p->cache;
  c->nRefSum--;
  if (--p->nRef == 0) {
    if (p->flags & PAGE_CLEAN) {
      pcacheUnpinPage(p);
    } else {
      pcacheDirtyRequeue(p);
    }
  }
}
