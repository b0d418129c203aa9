// The built-in page cache's records and the pieces of its fetch and unpin that the generic
// cache calls inline while the built-in methods are installed (a cache hit then costs one
// hash-chain walk and no indirect call).
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

struct DefaultCache;

struct CacheSlot {
  tavrin3_pcache_page page;  // image and extra pointers; the image lies just before this header
  u32 key;
  u16 isBulkLocal;
  u16 isAnchor;
  CacheSlot* next;  // hash chain (or free slot list)
  DefaultCache* cache;
  CacheSlot* lruNext;  // non-null exactly while unpinned
  CacheSlot* lruPrev;
};

struct CacheGroup {
  tavrin3_mutex* mutex;
  u32 maxPage;
  u32 minPage;
  u32 maxPinned;
  u32 purgeableCount;
  CacheSlot lru;
};

struct DefaultCache {
  CacheGroup* group;
  u32* purgeableCount;
  int szPage;
  int szExtra;
  int szAlloc;
  int purgeable;
  u32 minPage;
  u32 maxPage;
  u32 n90pct;
  u32 maxKey;
  u32 dummyCount;
  u32 recyclable;
  u32 pageCount;
  u32 hashSize;  // a power of two (256 doubled), so a bucket is the key's low bits
  CacheSlot** hash;
  CacheSlot* freeSlots;
  void* bulk;
};

// The built-in methods, by address: the generic cache compares the installed ones against them.
tavrin3_pcache_page* pcache1Fetch(tavrin3_pcache* p, unsigned key, int createFlag);
void pcache1Unpin(tavrin3_pcache* p, tavrin3_pcache_page* page, int discard);

inline u32 pcache1Bucket(const DefaultCache* c, u32 key) { return key & (c->hashSize - 1); }

// The slot holding `key`, or null; changes nothing.
inline CacheSlot* pcache1Find(const DefaultCache* c, u32 key) {
  CacheSlot* s = c->hash[pcache1Bucket(c, key)];
  while (s && s->key != key) s = s->next;
  return s;
}

// Takes an unpinned slot off the LRU list (pins it).
inline void pcache1LruUnlink(CacheSlot* s) {
  s->lruPrev->lruNext = s->lruNext;
  s->lruNext->lruPrev = s->lruPrev;
  s->lruNext = nullptr;
  s->lruPrev = nullptr;
  s->cache->recyclable--;
}

// pcache1Unpin with discard 0; the slot is freed only when the group is over its page budget.
inline void pcache1UnpinKeep(DefaultCache* c, CacheSlot* s) {
  CacheGroup* grp = c->group;
  if (grp->purgeableCount <= grp->maxPage) {
    s->lruPrev = &grp->lru;
    s->lruNext = grp->lru.lruNext;
    grp->lru.lruNext->lruPrev = s;
    grp->lru.lruNext = s;
    c->recyclable++;
  } else {
    pcache1Unpin(reinterpret_cast<tavrin3_pcache*>(c), &s->page, 0);
  }
}
