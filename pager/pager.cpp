// The pager object: opening, lock levels, read transactions with hot-journal recovery, page
// fetch, making pages writable, spilling, writing pages back, and the settings.
#include "pager/pager.h"

#include <cstring>

#include "core/global.h"
#include "core/malloc.h"
#include "core/util.h"
#include "os/os.h"
#include "pager/memjournal.h"
#include "pager/pager_int.h"
#include "pager/pcache_int.h"

namespace {

// Only flags inside this mask reach the VFS open call. TAVRIN_OPEN_NOFOLLOW lies outside it and is
// acted on here, when the path is resolved.
constexpr int kVfsFlagMask = 0x0087f7f;
constexpr int TAVRIN_OPEN_NOFOLLOW = 0x01000000;
constexpr int kDevcapImmutable = 0x2000;

// Adding 7 and clearing the low three bits gives the next multiple of 8: 13 becomes 20 and then
// 16, while 16 becomes 23 and then 16 again. The parts of the pager's single allocation are spaced
// with it so that each starts aligned.
i64 roundUp8(i64 n) { return (n + 7) & ~static_cast<i64>(7); }

// Serves as the getter while errCode is set, so every fetch fails with the stored error and the
// cache is not consulted until pagerUnlock clears it.
int getPageError(Pager* p, Pgno, CachedPage** out, int) {
  *out = nullptr;
  return p->errCode;
}

int getPageNormal(Pager* p, Pgno pgno, CachedPage** out, int flags) {
  return pagerGetPage(p, pgno, out, flags);
}

// A header for a page whose image lies in the file's memory map; such pages never enter the
// cache. Headers are kept on a free list (linked through `dirty`) for reuse.
int pagerAcquireMapPage(Pager* p, Pgno pgno, void* data, CachedPage** out) {
  CachedPage* pg = p->mmapFree;
  if (pg) {
    p->mmapFree = pg->dirty;
    // A recycled header still carries the extra bytes of its previous page. A fresh one comes
    // zeroed from the allocator, so both paths hand out cleared extra space.
    std::memset(static_cast<u8*>(pg->extra), 0, p->extraBytes);
  } else {
    pg = static_cast<CachedPage*>(tavrin3MallocZero(PCACHE_HEADER_SIZE + static_cast<u64>(p->extraBytes) + 8));
    if (pg == nullptr) {
      (void)tavrin3OsUnfetch(p->fd, static_cast<i64>(pgno - 1) * p->pageSize, data);
      *out = nullptr;
      return TAVRIN_NO_MEMORY;
    }
    // Header and extra bytes share one block, so freeing the header frees both.
    pg->extra = reinterpret_cast<u8*>(pg) + PCACHE_HEADER_SIZE;
  }
  pg->dirty = nullptr;
  pg->base = nullptr;
  pg->cache = nullptr;
  // PAGE_MMAP tells the reference functions to count on the header itself and not go through the
  // cache.
  pg->flags = PAGE_MMAP;
  pg->nRef = 1;
  pg->pager = p;
  pg->pgno = pgno;
  pg->data = data;
  // Counts mapped pages still in use. pagerUnlockIfUnused needs it because the cache's own
  // reference sum knows nothing of these pages.
  p->nMmapOut++;
  *out = pg;
  return TAVRIN_OK;
}

// Runs when the last reference goes. The header is kept on the free list for reuse, and only the
// mapping reference is given back to the file.
void pagerReleaseMapPage(CachedPage* pg) {
  Pager* p = pg->pager;
  p->nMmapOut--;
  pg->dirty = p->mmapFree;
  p->mmapFree = pg;
  (void)tavrin3OsUnfetch(p->fd, static_cast<i64>(pg->pgno - 1) * p->pageSize, pg->data);
}

void pagerFreeMapHdrs(Pager* p) {
  for (CachedPage* pg = p->mmapFree; pg;) {
    // The link lives inside the header, so it has to be read before the header is freed.
    CachedPage* next = pg->dirty;
    tavrin3_free(pg);
    pg = next;
  }
  p->mmapFree = nullptr;
}

// Tries to hand out a page straight from the file's memory map and falls back to pagerGetPage when
// the page is not eligible, lies past dbSize, or the file returns no mapping for it.
int getPageMMap(Pager* p, Pgno pgno, CachedPage** out, int flags) {
  *out = nullptr;
  if (pgno == 0) return TAVRIN_CORRUPT_BKPT;
  // Writers need cache pages; page 1 is always cached (its header is rewritten at commit).
  const bool mapOk = pgno > 1 && (p->state == PAGER_STATE_READER || (flags & FETCH_READ_ONLY));
  if (mapOk && pgno <= p->dbSize) {
    void* data = nullptr;
    int rc = tavrin3OsFetch(p->fd, static_cast<i64>(pgno - 1) * p->pageSize, static_cast<int>(p->pageSize), &data);
    if (rc != TAVRIN_OK) return rc;
    if (data) {
      CachedPage* pg = nullptr;
      // Once a write transaction is open, or for a temporary file, the cache may hold a newer
      // image than the file. That copy wins, and the mapping just obtained is released.
      if (p->state > PAGER_STATE_READER || p->tempFile) pg = tavrin3PagerLookup(p, pgno);
      if (pg) {
        (void)tavrin3OsUnfetch(p->fd, static_cast<i64>(pgno - 1) * p->pageSize, data);
        *out = pg;
        return TAVRIN_OK;
      }
      return pagerAcquireMapPage(p, pgno, data, out);
    }
  }
  return pagerGetPage(p, pgno, out, flags);
}

// A boolean URI parameter from the block after the database name.
bool uriBoolean(const char* params, const char* key) {
  if (params == nullptr) return false;
  while (*params) {
    const char* value = params + std::strlen(params) + 1;
    if (std::strcmp(params, key) == 0) {
      if (tavrin3StrICmp(value, "1") == 0 || tavrin3StrICmp(value, "yes") == 0 || tavrin3StrICmp(value, "true") == 0 ||
          tavrin3StrICmp(value, "on") == 0) {
        return true;
      }
      return false;
    }
    params = value + std::strlen(value) + 1;
  }
  return false;
}

// Syncs a journal found hot and takes its size as the current header offset.
int pagerSyncHotJournal(Pager* p) {
  int rc = TAVRIN_OK;
  if (!p->noSync) rc = tavrin3OsSync(p->jfd, TAVRIN_SYNC_NORMAL);
  if (rc == TAVRIN_OK) rc = tavrin3OsFileSize(p->jfd, &p->journalHdr);
  return rc;
}

// Does a journal exist that a crashed writer left behind? *hot := 1 if so.
int hasHotJournal(Pager* p, int* hot) {
  *hot = 0;
  const bool jrnlOpen = isOpen(p->jfd);
  int exists = 1;
  int rc = TAVRIN_OK;
  if (!jrnlOpen) rc = tavrin3OsAccess(p->vfs, p->journalName, TAVRIN_ACCESS_EXISTS, &exists);
  if (rc != TAVRIN_OK || !exists) return rc;
  int locked = 0;
  // A reserved lock means a live writer owns the journal, so it must not be rolled back.
  rc = tavrin3OsCheckReservedLock(p->fd, &locked);
  if (rc != TAVRIN_OK || locked) return rc;
  Pgno nPage = 0;
  rc = pagerPagecount(p, &nPage);
  if (rc != TAVRIN_OK) return rc;
  if (nPage == 0 && !jrnlOpen) {
    // A journal beside an empty database is stale: delete it under a reserved lock.
    tavrin3BeginBenignMalloc();
    if (pagerLockDb(p, TAVRIN_LOCK_RESERVED) == TAVRIN_OK) {
      (void)tavrin3OsDelete(p->vfs, p->journalName, 0);
      if (!p->exclusiveMode) (void)pagerUnlockDb(p, TAVRIN_LOCK_SHARED);
    }
    tavrin3EndBenignMalloc();
    return TAVRIN_OK;
  }
  if (!jrnlOpen) {
    int f = TAVRIN_OPEN_READ_ONLY | TAVRIN_OPEN_MAIN_JOURNAL;
    rc = tavrin3OsOpen(p->vfs, p->journalName, p->jfd, f, &f);
  }
  if (rc == TAVRIN_OK) {
    u8 first = 0;
    rc = tavrin3OsRead(p->jfd, &first, 1, 0);
    // An empty journal file has no first byte to read. It is treated like one whose header was
    // zeroed, which is not hot.
    if (rc == TAVRIN_IO_ERROR_SHORT_READ) {
      first = 0;
      rc = TAVRIN_OK;
    }
    // Closes only what this function opened. The caller reopens the journal for writing if it has
    // to be played back.
    if (!jrnlOpen) tavrin3OsClose(p->jfd);
    *hot = first != 0;
  } else if (rc == TAVRIN_CANNOT_OPEN) {
    // Someone else may be deleting it; treating it as hot makes the caller look again under the
    // exclusive lock, which settles the question.
    *hot = 1;
    rc = TAVRIN_OK;
  }
  return rc;
}

// Reads page `pg` from the database file.
int readDbPage(CachedPage* pg) {
  Pager* p = pg->pager;
  i64 off = static_cast<i64>(pg->pgno - 1) * p->pageSize;
  int rc = tavrin3OsRead(p->fd, pg->data, static_cast<int>(p->pageSize), off);
  // A page that lies partly or wholly past the end of the file is not an error here.
  if (rc == TAVRIN_IO_ERROR_SHORT_READ) rc = TAVRIN_OK;
  if (pg->pgno == 1) {
    if (rc != TAVRIN_OK) {
      // After a failed read of page 1 the stored version is filled with 0xff so that it is
      // unlikely to match the file. The next shared lock then sees a difference and throws the
      // cache away.
      std::memset(p->fileVersion, 0xff, sizeof(p->fileVersion));
    } else {
      // These bytes, from offset 24 of page 1, start with the change counter.
      // tavrin3PagerSharedLock compares them with the file to learn whether the cache is still
      // current.
      std::memcpy(p->fileVersion, static_cast<u8*>(pg->data) + 24, sizeof(p->fileVersion));
    }
  }
  return rc;
}

// Marks a page as already saved in each open savepoint that covers it, so its old content will not
// be copied to the sub-journal. The result of setting a bit can be ignored: a bit left unset only
// means that the page is saved after all.
void addToSavepoints(Pager* p, Pgno pgno) {
  for (int i = 0; i < p->nSavepoint; i++) {
    PagerSavepoint* s = &p->savepoints[i];
    if (pgno <= s->orig && s->inSavepoint) (void)tavrin3BitvecSet(s->inSavepoint, pgno);
  }
}

// Dropping the last page reference is what ends a transaction. A writer must therefore keep at
// least one page referenced until it commits, or its changes are rolled back here.
void pagerUnlockIfUnused(Pager* p) {
  if (p->nMmapOut == 0 && p->pcache->nRefSum == 0) pagerUnlockAndRollback(p);
}

// The cache calls this to have a dirty page written out so that its slot can be reused. Returning
// TAVRIN_OK without writing is allowed: the page stays dirty and the cache has to manage without
// that slot.
int pagerStress(void* arg, CachedPage* pg) {
  Pager* p = static_cast<Pager*>(arg);
  if (p->errCode) return TAVRIN_OK;
  if (p->doNotSpill &&
      ((p->doNotSpill & (SPILLFLAG_ROLLBACK | SPILLFLAG_OFF)) != 0 || (pg->flags & PAGE_NEED_SYNC) != 0)) {
    return TAVRIN_OK;
  }
  // While one sector's pages are being journalled nothing is written, whether or not the page
  // needs a sync: a page the transaction added to that sector needs none of its own, yet writing
  // it on a device without safe overwrite may destroy its neighbours, whose journal records are
  // not synced yet (they all get PAGE_NEED_SYNC only once the whole sector is journalled). The
  // cache goes over its limit by at most the pages of one sector meanwhile.
  if (p->doNotSpill & SPILLFLAG_NOSYNC) return TAVRIN_OK;
  p->stat[PAGER_STAT_SPILL]++;
  // pagerWritePagelist follows the dirty links, so the link is cut to make this page a list of
  // one.
  pg->dirty = nullptr;
  int rc = TAVRIN_OK;
  // The journal must be durable before the database file is first changed, otherwise a crash could
  // leave overwritten pages with no saved originals.
  if ((pg->flags & PAGE_NEED_SYNC) || p->state == PAGER_STATE_WRITER_CACHE_CHANGED) rc = syncJournal(p, 1);
  if (rc == TAVRIN_OK) rc = pagerWritePagelist(p, pg);
  // Only a page that was really written may be marked clean, since a clean page can be discarded.
  if (rc == TAVRIN_OK) pcacheMakeClean(pg);
  return pagerError(p, rc);
}

// No name is passed, and the file is created exclusively and deleted on close, so nothing has to
// be removed later.
int pagerOpentemp(Pager* p, tavrin3_file* f, int vfsFlags) {
  vfsFlags |= TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_EXCLUSIVE | TAVRIN_OPEN_DELETE_ON_CLOSE;
  return tavrin3OsOpen(p->vfs, nullptr, f, vfsFlags, nullptr);
}

// Asked before a journal is created. If the database file has been renamed, a journal made under
// the old name would not be found by whoever opens the file under its new one. A VFS that does not
// know the question counts as "not moved".
int databaseIsUnmoved(Pager* p) {
  if (p->tempFile || p->dbSize == 0) return TAVRIN_OK;
  int moved = 0;
  int rc = tavrin3OsFileControl(p->fd, TAVRIN_FILECTL_MOVED, &moved);
  if (rc == TAVRIN_UNKNOWN_OP) return TAVRIN_OK;
  if (rc == TAVRIN_OK && moved) return TAVRIN_READ_ONLY_DB_MOVED;
  return rc;
}

// Journals every page of the sector holding `pg` so that a torn sector write can be undone.
int pagerWriteLargeSector(CachedPage* pg) {
  Pager* p = pg->pager;
  const Pgno perSector = static_cast<Pgno>(p->sectorSize / p->pageSize);
  // Blocks spilling until the whole sector is handled. Each error inside the loops still reaches
  // the end of the function, where the flag is taken off again.
  p->doNotSpill |= SPILLFLAG_NOSYNC;
  // Finds the first page of the sector; the mask needs perSector to be a power of two. With
  // 4096-byte sectors and 1024-byte pages, perSector is 4 and page 6 gives (5 & ~3) + 1 = 5, so
  // the sector holds pages 5 to 8.
  const Pgno first = ((pg->pgno - 1) & ~(perSector - 1)) + 1;
  Pgno n;
  // Limits the range to pages that exist or are about to. For page 6 in a database of 7 pages, n
  // is 7 + 1 - 5 = 3, covering pages 5 to 7. If page 10 is being added to a database of 9, first
  // is 9 and n is 2, covering 9 and 10.
  if (pg->pgno > p->dbSize) {
    n = pg->pgno - first + 1;
  } else if (first + perSector - 1 > p->dbSize) {
    n = p->dbSize + 1 - first;
  } else {
    n = perSector;
  }
  int rc = TAVRIN_OK;
  bool needSync = false;
  for (Pgno i = 0; i < n && rc == TAVRIN_OK; i++) {
    Pgno q = first + i;
    // The requested page always goes through pagerWriteOne, even if it is already journalled,
    // because it must also become dirty and writeable. Neighbours take this path only when they
    // have no journal record yet.
    if (q == pg->pgno || !tavrin3BitvecTest(p->inJournal, q)) {
      // The page that holds the lock byte carries no data, and fetching it would be reported as
      // corruption.
      if (q != p->lockBytePgno) {
        CachedPage* page = nullptr;
        rc = tavrin3PagerGet(p, q, &page, 0);
        if (rc == TAVRIN_OK) {
          rc = pagerWriteOne(page);
          if (page->flags & PAGE_NEED_SYNC) needSync = true;
          tavrin3PagerUnrefNotNull(page);
        }
      }
    } else {
      // A neighbour that is already journalled needs no new record. It is only looked up in the
      // cache to see whether its record still waits for a sync.
      CachedPage* page = tavrin3PagerLookup(p, q);
      if (page) {
        if (page->flags & PAGE_NEED_SYNC) needSync = true;
        tavrin3PagerUnrefNotNull(page);
      }
    }
  }
  // If any page of the sector must wait for a journal sync, all of them must: writing one would
  // rewrite the whole sector on the device.
  if (rc == TAVRIN_OK && needSync) {
    for (Pgno i = 0; i < n; i++) {
      CachedPage* page = tavrin3PagerLookup(p, first + i);
      if (page) {
        page->flags |= PAGE_NEED_SYNC;
        tavrin3PagerUnrefNotNull(page);
      }
    }
  }
  p->doNotSpill &= static_cast<u8>(~SPILLFLAG_NOSYNC);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------- errors and locks

int pagerError(Pager* p, int rc) {
  if (isFatal(rc)) {
    p->errCode = rc;
    p->state = PAGER_STATE_ERROR;
    setGetterMethod(p);
  }
  return rc;
}

// Only ever raises the lock: asking for a level already held succeeds without a call to the file.
// With noLock set, the level is recorded but no lock is taken.
int pagerLockDb(Pager* p, int level) {
  int rc = TAVRIN_OK;
  if (p->lock < level || p->lock == LOCK_UNKNOWN) {
    rc = p->noLock ? TAVRIN_OK : tavrin3OsLock(p->fd, level);
    // An unknown level stays unknown until exclusive is reached: only then is the real level
    // certain, and the hot-journal check relies on seeing "unknown" until that happens.
    if (rc == TAVRIN_OK && (p->lock != LOCK_UNKNOWN || level == TAVRIN_LOCK_EXCLUSIVE)) {
      p->lock = static_cast<u8>(level);
    }
  }
  return rc;
}

int pagerUnlockDb(Pager* p, int level) {
  int rc = TAVRIN_OK;
  if (isOpen(p->fd)) {
    rc = p->noLock ? TAVRIN_OK : tavrin3OsUnlock(p->fd, level);
    // An unknown level is left unknown, since a successful unlock here is not taken as proof of
    // what is held.
    if (p->lock != LOCK_UNKNOWN) p->lock = static_cast<u8>(level);
  }
  return rc;
}

// Retries for as long as the lock is refused as busy and the busy handler returns non-zero.
// Without a handler the first refusal is returned.
int pagerWaitOnLock(Pager* p, int level) {
  int rc;
  do {
    rc = pagerLockDb(p, level);
  } while (rc == TAVRIN_DB_LOCKED && p->busyHandler && p->busyHandler(p->busyArg));
  return rc;
}

// Has to run whenever errCode or useMmap changes, because tavrin3PagerGet calls the stored getter
// without checking either. An error takes precedence over mapping.
void setGetterMethod(Pager* p) {
  p->getter = p->errCode ? getPageError : p->useMmap ? getPageMMap : getPageNormal;
}

void pagerFixMaplimit(Pager* p) {
  // File methods below version 3 have no page mapping calls, so useMmap stays as it is for them.
  if (!isOpen(p->fd) || p->fd->methods->version < 3) return;
  i64 limit = p->mmapLimit;
  p->useMmap = limit > 0 ? 1 : 0;
  setGetterMethod(p);
  tavrin3OsFileControlHint(p->fd, TAVRIN_FILECTL_MAP_SIZE, &limit);
}

// The sector size decides whether tavrin3PagerWrite journals single pages or whole sectors.
// Temporary files need no protection against torn writes and safe-overwrite devices do not damage
// neighbouring bytes, so both get 512. A reported size under 32 is taken as unusable and replaced
// by 512, and a huge one is capped at MAX_PAGE_SIZE.
void setSectorSize(Pager* p) {
  if (p->tempFile || !isOpen(p->fd) ||
      (tavrin3OsDeviceCharacteristics(p->fd) & TAVRIN_DEVCAP_SAFE_OVERWRITE) != 0) {
    p->sectorSize = 512;
    return;
  }
  int s = tavrin3OsSectorSize(p->fd);
  if (s < 32) s = 512;
  if (s > MAX_PAGE_SIZE) s = MAX_PAGE_SIZE;
  p->sectorSize = static_cast<u32>(s);
}

void pagerResetCache(Pager* p) {
  // The counter changes with each reset, so a caller that remembered the old value can tell that
  // pages it saw may be out of date.
  p->dataVersion++;
  pcacheClear(p->pcache);
}

// Returns the pager to its resting state: savepoints and journal bitmap are dropped, the lock is
// released unless the mode is exclusive, and a stored error is cleared. It rolls nothing back
// itself, so a caller with an open write transaction goes through pagerUnlockAndRollback.
void pagerUnlock(Pager* p) {
  tavrin3BitvecDestroy(p->inJournal);
  p->inJournal = nullptr;
  releaseAllSavepoints(p);
  if (!p->exclusiveMode) {
    int dc = isOpen(p->fd) ? tavrin3OsDeviceCharacteristics(p->fd) : 0;
    // The journal file stays open only if the device cannot delete open files and the journal mode
    // has bit 0 set and bit 2 clear.
    if ((dc & TAVRIN_DEVCAP_UNDELETABLE_WHEN_OPEN) == 0 || (p->journalMode & 5) != 1) tavrin3OsClose(p->jfd);
    int rc = pagerUnlockDb(p, TAVRIN_LOCK_NONE);
    // If the unlock fails in the error state, the real lock level can no longer be known. The next
    // tavrin3PagerSharedLock must then go up to exclusive before it can rely on anything.
    if (rc != TAVRIN_OK && p->state == PAGER_STATE_ERROR) p->lock = LOCK_UNKNOWN;
    p->state = PAGER_STATE_OPEN;
  }
  if (p->errCode) {
    // After an error the cache may disagree with the file, so it is emptied. A temporary file
    // keeps its cache, which may hold the only copy of its pages.
    if (!p->tempFile) {
      pagerResetCache(p);
      p->changeCountDone = 0;
      p->state = PAGER_STATE_OPEN;
    } else {
      p->state = isOpen(p->jfd) ? PAGER_STATE_OPEN : PAGER_STATE_READER;
    }
    if (p->useMmap && isOpen(p->fd)) (void)tavrin3OsUnfetch(p->fd, 0, nullptr);
    p->errCode = TAVRIN_OK;
    setGetterMethod(p);
  }
  p->journalOff = 0;
  p->journalHdr = 0;
  p->setSuper = 0;
  p->changeCounterSet = 0;
}

// In the error state no rollback is tried, because the cached state cannot be relied on. A journal
// file left on disk is found hot and played back at a later shared lock.
void pagerUnlockAndRollback(Pager* p) {
  if (p->state != PAGER_STATE_ERROR && p->state != PAGER_STATE_OPEN) {
    if (p->state >= PAGER_STATE_WRITER_STARTED) {
      tavrin3BeginBenignMalloc();
      (void)tavrin3PagerRollback(p);
      tavrin3EndBenignMalloc();
    } else if (!p->exclusiveMode) {
      (void)pagerEndTransaction(p, 0, 0);
    }
  }
  pagerUnlock(p);
}

int pagerPagecount(Pager* p, Pgno* out) {
  *out = 0;
  i64 n = 0;
  if (isOpen(p->fd)) {
    int rc = tavrin3OsFileSize(p->fd, &n);
    if (rc != TAVRIN_OK) return rc;
  }
  // Rounds up, so a partial last page counts: 4097 bytes with 4096-byte pages give 8192 / 4096 =
  // 2.
  i64 pages = (n + p->pageSize - 1) / p->pageSize;
  if (pages > 0xffffffffLL) pages = 0xffffffffLL;
  // A file already larger than the configured limit raises the limit, otherwise its own pages
  // would be refused as too many.
  if (static_cast<u64>(pages) > p->maxPgno) p->maxPgno = static_cast<Pgno>(pages);
  *out = static_cast<Pgno>(pages);
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- open and close

int tavrin3PagerOpen(tavrin3_vfs* vfs, Pager** out, const char* fileName, int extraBytes, int mode, int vfsFlags,
                     PagerReinit reinit) {
  *out = nullptr;
  const bool memDb = (mode & PAGER_MEMORY) != 0;
  char* path = nullptr;
  int nPath = 0;
  const char* uri = nullptr;
  int nUri = 0;
  int rc = TAVRIN_OK;

  if (fileName && fileName[0] && !memDb) {
    const int maxPath = vfs->maxPathname + 1;
    path = static_cast<char*>(tavrin3Malloc(static_cast<u64>(maxPath) * 2));
    if (path == nullptr) return TAVRIN_NO_MEMORY;
    path[0] = 0;
    rc = tavrin3OsFullPathname(vfs, fileName, maxPath, path);
    if (rc == TAVRIN_OK_SYMBOLIC_LINK) {
      rc = (vfsFlags & TAVRIN_OPEN_NOFOLLOW) ? TAVRIN_CANNOT_OPEN_SYMLINK : TAVRIN_OK;
    }
    if (rc == TAVRIN_OK) {
      nPath = tavrin3Strlen30(path);
      // Leaves room for the 8 characters of "-journal". With a maximum of 512, a path of 504 is
      // accepted and one of 505 gives 513 and is refused.
      if (nPath + 8 > vfs->maxPathname) rc = TAVRIN_CANTOPEN_BKPT;
    }
    if (rc != TAVRIN_OK) {
      tavrin3_free(path);
      return rc;
    }
    if (vfsFlags & TAVRIN_OPEN_URI) {
      // The URI parameters directly follow the file name's zero byte. The loop steps over key and
      // value pairs up to the empty key, so nUri covers all pairs but not the closing zero.
      uri = fileName + std::strlen(fileName) + 1;
      const char* z = uri;
      while (*z) {
        z += std::strlen(z) + 1;  // key
        z += std::strlen(z) + 1;  // value
      }
      nUri = static_cast<int>(z - uri);
    }
  }

  const i64 szFile = roundUp8(vfs->fileSize);
  // A journal slot may hold either a VFS file or an in-memory journal, so it gets the larger of
  // the two sizes.
  i64 szJournal = vfs->fileSize > memjrnlSize() ? vfs->fileSize : memjrnlSize();
  szJournal = roundUp8(szJournal);
  // Four zero bytes, then the database name, the URI parameters, the journal name and the log name
  // with their terminators, and two spare bytes. A path of 10 characters without parameters needs
  // 4 + 11 + 1 + 19 + 15 + 2 = 52.
  const i64 szNames = 4 + nPath + 1 + nUri + 1 + nPath + 8 + 1 + nPath + 4 + 1 + 2;
  const i64 total = roundUp8(sizeof(Pager)) + roundUp8(sizeof(PageCache)) + szFile + 2 * szJournal +
                    static_cast<i64>(sizeof(Pager*)) + szNames;
  // The zeroed block supplies the terminators of all the names, which are copied in without their
  // own.
  u8* block = static_cast<u8*>(tavrin3MallocZero(static_cast<u64>(total)));
  if (block == nullptr) {
    tavrin3_free(path);
    return TAVRIN_NO_MEMORY;
  }
  Pager* p = reinterpret_cast<Pager*>(block);
  u8* at = block + roundUp8(sizeof(Pager));
  p->pcache = reinterpret_cast<PageCache*>(at);
  at += roundUp8(sizeof(PageCache));
  p->fd = reinterpret_cast<tavrin3_file*>(at);
  at += szFile;
  p->sjfd = reinterpret_cast<tavrin3_file*>(at);
  at += szJournal;
  p->jfd = reinterpret_cast<tavrin3_file*>(at);
  at += szJournal;
  // The pager's own address is stored just before the four zero bytes in front of the name.
  // tavrin3PagerFromName depends on exactly this layout.
  std::memcpy(at, &p, sizeof(p));
  at += sizeof(Pager*);
  at += 4;  // zero bytes in front of the name
  p->fileName = reinterpret_cast<char*>(at);
  if (nPath) std::memcpy(at, path, static_cast<size_t>(nPath));
  at += nPath + 1;
  if (nUri) std::memcpy(at, uri, static_cast<size_t>(nUri));
  at += nUri + 1;
  p->journalName = reinterpret_cast<char*>(at);
  if (nPath) {
    std::memcpy(at, path, static_cast<size_t>(nPath));
    std::memcpy(at + nPath, "-journal", 8);
  }
  at += nPath + 8 + 1;
  p->walName = reinterpret_cast<char*>(at);
  if (nPath) {
    std::memcpy(at, path, static_cast<size_t>(nPath));
    std::memcpy(at + nPath, "-wal", 4);
  }
  tavrin3_free(path);
  const char* uriParams = nUri ? p->fileName + nPath + 1 : nullptr;

  p->vfs = vfs;
  p->vfsFlags = static_cast<u32>(vfsFlags);
  p->memDb = memDb ? 1 : 0;
  u32 szPageDflt = DEFAULT_PAGE_SIZE;
  bool actLikeTemp = true;
  if (nPath) {
    int fout = 0;
    rc = tavrin3OsOpen(vfs, p->fileName, p->fd, vfsFlags & kVfsFlagMask, &fout);
    p->memVfs = (fout & TAVRIN_OPEN_MEMORY) ? 1 : 0;
    p->readOnly = (fout & TAVRIN_OPEN_READ_ONLY) ? 1 : 0;
    if (rc == TAVRIN_OK) {
      actLikeTemp = false;
      if (!p->readOnly) {
        setSectorSize(p);
        // A new database gets pages at least as large as a sector, up to MAX_DEFAULT_PAGE_SIZE, so
        // that one page write does not touch a neighbour's bytes.
        if (szPageDflt < p->sectorSize) {
          szPageDflt = p->sectorSize > MAX_DEFAULT_PAGE_SIZE ? MAX_DEFAULT_PAGE_SIZE : p->sectorSize;
        }
      }
      p->noLock = uriBoolean(uriParams, "nolock") ? 1 : 0;
      // A file that cannot change needs neither locks nor a check for hot journals. It is handled
      // like a temporary file, but read-only.
      if ((tavrin3OsDeviceCharacteristics(p->fd) & kDevcapImmutable) || uriBoolean(uriParams, "immutable")) {
        vfsFlags |= TAVRIN_OPEN_READ_ONLY;
        p->vfsFlags = static_cast<u32>(vfsFlags);
        actLikeTemp = true;
      }
    }
  }
  if (rc == TAVRIN_OK && actLikeTemp) {
    p->tempFile = 1;
    // Starting as a reader with an exclusive lock on record makes tavrin3PagerSharedLock skip its
    // locking and recovery work for these files.
    p->state = PAGER_STATE_READER;
    p->lock = TAVRIN_LOCK_EXCLUSIVE;
    p->noLock = 1;
    p->readOnly = (vfsFlags & TAVRIN_OPEN_READ_ONLY) ? 1 : 0;
  }
  if (rc == TAVRIN_OK) {
    // An in-memory database gets no stress callback: its pages exist only in the cache and have
    // nowhere to be spilled.
    rc = pcacheOpen(static_cast<int>(szPageDflt), extraBytes, !memDb, memDb ? nullptr : pagerStress, p, p->pcache);
  }
  if (rc == TAVRIN_OK) rc = tavrin3PagerSetPagesize(p, &szPageDflt, -1);
  if (rc != TAVRIN_OK) {
    tavrin3OsClose(p->fd);
    pcacheClose(p->pcache);
    pcache1Free(p->tmpSpace);
    tavrin3_free(p);
    return rc;
  }

  p->useJournal = (mode & PAGER_OMIT_JOURNAL) ? 0 : 1;
  if (p->tempFile) {
    p->exclusiveMode = 1;
    p->noSync = 1;
    p->changeCountDone = 1;
  } else {
    p->fullSync = 1;
    p->extraSync = 0;
    p->syncFlags = TAVRIN_SYNC_NORMAL;
    p->walSyncFlags = TAVRIN_SYNC_NORMAL | (TAVRIN_SYNC_NORMAL << 2);
  }
  p->extraBytes = static_cast<u16>(extraBytes);
  p->journalSizeLimit = -1;
  p->maxPgno = PAGER_MAX_PGNO;
  // Repeated because tempFile is settled only now, and because the earlier call is skipped for
  // read-only files.
  setSectorSize(p);
  if (!p->useJournal) {
    p->journalMode = PAGER_JOURNALMODE_OFF;
  } else if (memDb || p->memVfs) {
    p->journalMode = PAGER_JOURNALMODE_MEMORY;
  } else {
    p->journalMode = PAGER_JOURNALMODE_DELETE;
  }
  p->reinit = reinit;
  setGetterMethod(p);
  *out = p;
  return TAVRIN_OK;
}

void tavrin3PagerClose(Pager* p, tavrin3_db*) {
  tavrin3BeginBenignMalloc();
  pagerFreeMapHdrs(p);
  // Exclusive mode would make pagerUnlock keep the lock and the journal, so it is switched off
  // before the final unlock.
  p->exclusiveMode = 0;
  pagerResetCache(p);
  if (p->memDb) {
    pagerUnlock(p);
  } else {
    // The journal is synced before the rollback that may follow. If the sync fails fatally, the
    // pager enters the error state and the rollback is skipped, leaving the journal for the next
    // connection to play back.
    if (isOpen(p->jfd)) pagerError(p, pagerSyncHotJournal(p));
    pagerUnlockAndRollback(p);
  }
  tavrin3EndBenignMalloc();
  tavrin3OsClose(p->jfd);
  tavrin3OsClose(p->sjfd);
  tavrin3OsClose(p->fd);
  pcache1Free(p->tmpSpace);
  pcacheClose(p->pcache);
  tavrin3_free(p);
}

// Changes the page size only while no page is referenced and, for an in-memory database, while it
// is still empty. Otherwise the request is ignored without an error, so callers must read
// *pageSize afterwards to learn the size in effect. A negative reserve keeps the current one.
int tavrin3PagerSetPagesize(Pager* p, u32* pageSize, int reserve) {
  int rc = TAVRIN_OK;
  const u32 size = *pageSize;
  if ((!p->memDb || p->dbSize == 0) && pcacheRefCount(p->pcache) == 0 && size != 0 &&
      static_cast<i64>(size) != p->pageSize) {
    i64 nByte = 0;
    // In the open state no lock is held and the size could change at any moment, so dbSize becomes
    // 0 here and is counted at the next shared lock.
    if (p->state > PAGER_STATE_OPEN && isOpen(p->fd)) rc = tavrin3OsFileSize(p->fd, &nByte);
    char* fresh = nullptr;
    if (rc == TAVRIN_OK) {
      // The new buffer is allocated before the cache is reset, so running out of memory here
      // leaves the old page size fully usable.
      fresh = static_cast<char*>(pcache1Alloc(static_cast<int>(size) + 8));
      if (fresh == nullptr) {
        rc = TAVRIN_NO_MEMORY;
      } else {
        std::memset(fresh + size, 0, 8);
      }
    }
    if (rc == TAVRIN_OK) {
      pagerResetCache(p);
      rc = pcacheSetPageSize(p->pcache, static_cast<int>(size));
    }
    if (rc == TAVRIN_OK) {
      pcache1Free(p->tmpSpace);
      p->tmpSpace = fresh;
      p->dbSize = static_cast<Pgno>((nByte + size - 1) / size);
      p->pageSize = size;
      // Number of the page that contains the pending lock byte, which must never hold data. It
      // depends on the page size: a byte at offset 10000 with 4096-byte pages would give 10000 /
      // 4096 + 1 = 3.
      p->lockBytePgno = static_cast<Pgno>(tavrin3OsPendingByte() / size) + 1;
    } else {
      pcache1Free(fresh);
    }
  }
  *pageSize = static_cast<u32>(p->pageSize);
  if (rc == TAVRIN_OK) {
    if (reserve < 0) reserve = p->reserveBytes;
    p->reserveBytes = static_cast<i16>(reserve);
    pagerFixMaplimit(p);
  }
  return rc;
}

// The buffer is cleared first, so an unopened file yields zeros and a short read is no error.
int tavrin3PagerReadFileheader(Pager* p, int n, unsigned char* buf) {
  std::memset(buf, 0, static_cast<size_t>(n));
  if (!isOpen(p->fd)) return TAVRIN_OK;
  int rc = tavrin3OsRead(p->fd, buf, n, 0);
  return rc == TAVRIN_IO_ERROR_SHORT_READ ? TAVRIN_OK : rc;
}

// ---------------------------------------------------------------- settings

void tavrin3PagerSetFlags(Pager* p, unsigned flags) {
  const unsigned level = flags & PAGER_SYNCHRONOUS_MASK;
  if (p->tempFile) {
    p->noSync = 1;
    p->fullSync = 0;
    p->extraSync = 0;
  } else {
    p->noSync = level == PAGER_SYNCHRONOUS_OFF ? 1 : 0;
    p->fullSync = level >= PAGER_SYNCHRONOUS_FULL ? 1 : 0;
    p->extraSync = level == PAGER_SYNCHRONOUS_EXTRA ? 1 : 0;
  }
  if (p->noSync) {
    p->syncFlags = 0;
  } else if (flags & PAGER_FULLFSYNC) {
    p->syncFlags = TAVRIN_SYNC_FULL;
  } else {
    p->syncFlags = TAVRIN_SYNC_NORMAL;
  }
  // Holds two sets of sync flags, one in the low bits and one shifted up by 2. The low set is
  // filled only with fullSync, and PAGER_CKPT_FULLFSYNC strengthens only the shifted one. With
  // syncing off both stay zero.
  p->walSyncFlags = static_cast<u8>(p->syncFlags << 2);
  if (p->fullSync) p->walSyncFlags |= p->syncFlags;
  if ((flags & PAGER_CKPT_FULLFSYNC) && !p->noSync) p->walSyncFlags |= (TAVRIN_SYNC_FULL << 2);
  if (flags & PAGER_CACHESPILL) {
    p->doNotSpill &= static_cast<u8>(~SPILLFLAG_OFF);
  } else {
    p->doNotSpill |= SPILLFLAG_OFF;
  }
}

void tavrin3PagerSetCacheSize(Pager* p, int size) { pcacheSetCacheSize(p->pcache, size); }
int tavrin3PagerSetSpillSize(Pager* p, int size) { return pcacheSetSpillSize(p->pcache, size); }
void tavrin3PagerShrink(Pager* p) { pcacheShrink(p->pcache); }

void tavrin3PagerSetMmapLimit(Pager* p, i64 limit) {
  p->mmapLimit = limit;
  pagerFixMaplimit(p);
}

void tavrin3PagerSetBusyHandler(Pager* p, PagerBusyHandler handler, void* arg) {
  p->busyHandler = handler;
  p->busyArg = arg;
  if (isOpen(p->fd)) {
    void* pair[2] = {reinterpret_cast<void*>(handler), arg};
    tavrin3OsFileControlHint(p->fd, TAVRIN_FILECTL_BUSY_HANDLER, pair);
  }
}

// Zero only asks for the current limit. A limit below the present size is raised to dbSize, so
// existing pages stay within it.
Pgno tavrin3PagerMaxPageCount(Pager* p, Pgno n) {
  if (n > 0) p->maxPgno = n > p->dbSize ? n : p->dbSize;
  return p->maxPgno;
}

// Values below -1 only query. -1 is the default set at opening.
i64 tavrin3PagerJournalSizeLimit(Pager* p, i64 limit) {
  if (limit >= -1) p->journalSizeLimit = limit;
  return p->journalSizeLimit;
}

// A negative mode only queries. Temporary files stay in exclusive mode whatever is asked.
int tavrin3PagerLockingMode(Pager* p, int mode) {
  if (mode >= 0 && !p->tempFile) p->exclusiveMode = static_cast<u8>(mode);
  return p->exclusiveMode;
}

int tavrin3PagerGetJournalMode(Pager* p) { return p->journalMode; }

// The mode must not change once the transaction has modified cached pages or the open journal has
// content, since a rollback still depends on that journal.
int tavrin3PagerOkToChangeJournalMode(Pager* p) {
  if (p->state >= PAGER_STATE_WRITER_CACHE_CHANGED) return 0;
  if (isOpen(p->jfd) && p->journalOff > 0) return 0;
  return 1;
}

// Returns the mode in effect afterwards, which is the old one if the request was refused. Callers
// have to compare it with what they asked for.
int tavrin3PagerSetJournalMode(Pager* p, int mode) {
  if (mode < 0 || mode > PAGER_JOURNALMODE_WAL) return p->journalMode;
  // The log comes with a later layer; until then "wal" is refused.
  if (mode == PAGER_JOURNALMODE_WAL) return p->journalMode;
  if (p->memDb && mode != PAGER_JOURNALMODE_MEMORY && mode != PAGER_JOURNALMODE_OFF) return p->journalMode;
  const int old = p->journalMode;
  if (mode != old) {
    p->journalMode = static_cast<u8>(mode);
    // The old mode is one that can leave a journal file behind after a transaction and the new one
    // is not, so the leftover file is deleted.
    if (!p->exclusiveMode && (old & 5) == 1 && (mode & 1) == 0) {
      tavrin3OsClose(p->jfd);
      if (p->lock >= TAVRIN_LOCK_RESERVED) {
        (void)tavrin3OsDelete(p->vfs, p->journalName, 0);
      } else {
        int rc = TAVRIN_OK;
        // Deleting needs a reserved lock, or the journal of another connection's running
        // transaction could be removed. The starting state is remembered so that the lock can go
        // back to where it was. From the open state, the shared lock also plays back a hot journal
        // before the file is deleted.
        const int state = p->state;
        if (state == PAGER_STATE_OPEN) rc = tavrin3PagerSharedLock(p);
        if (p->state == PAGER_STATE_READER) rc = pagerLockDb(p, TAVRIN_LOCK_RESERVED);
        if (rc == TAVRIN_OK) (void)tavrin3OsDelete(p->vfs, p->journalName, 0);
        if (rc == TAVRIN_OK && state == PAGER_STATE_READER) {
          (void)pagerUnlockDb(p, TAVRIN_LOCK_SHARED);
        } else if (state == PAGER_STATE_OPEN) {
          pagerUnlock(p);
        }
      }
    } else if (mode == PAGER_JOURNALMODE_OFF) {
      tavrin3OsClose(p->jfd);
    }
  }
  return p->journalMode;
}

// ---------------------------------------------------------------- read transactions

int tavrin3PagerSharedLock(Pager* p) {
  int rc = TAVRIN_OK;
  if (p->state == PAGER_STATE_OPEN) {
    rc = pagerWaitOnLock(p, TAVRIN_LOCK_SHARED);
    if (rc != TAVRIN_OK) goto failed;
    {
      // Starts as 1 because the check is skipped when the lock is above shared or unknown. The
      // exclusive branch below then has to settle the matter.
      int hot = 1;
      if (p->lock <= TAVRIN_LOCK_SHARED) {
        rc = hasHotJournal(p, &hot);
        if (rc != TAVRIN_OK) goto failed;
      }
      if (hot) {
        if (p->readOnly) {
          rc = TAVRIN_READ_ONLY_ROLLBACK;
          goto failed;
        }
        // This lock is tried once, without the busy handler. Another connection may be recovering
        // the same journal while holding a shared lock, and two that waited for each other would
        // never finish.
        rc = pagerLockDb(p, TAVRIN_LOCK_EXCLUSIVE);
        if (rc != TAVRIN_OK) goto failed;
        // Whatever this pager's own journal mode, a crashed writer's journal is rolled back:
        // left alone it would show a half-written file to this reader and to its writes.
        if (!isOpen(p->jfd)) {
          int exists = 0;
          rc = tavrin3OsAccess(p->vfs, p->journalName, TAVRIN_ACCESS_EXISTS, &exists);
          if (rc == TAVRIN_OK && exists) {
            int fout = 0;
            rc = tavrin3OsOpen(p->vfs, p->journalName, p->jfd, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_MAIN_JOURNAL,
                               &fout);
            // Playback must be able to finish off the journal. A file that could only be opened
            // for reading would stay hot and be replayed again and again.
            if (rc == TAVRIN_OK && (fout & TAVRIN_OPEN_READ_ONLY)) {
              rc = TAVRIN_CANTOPEN_BKPT;
              tavrin3OsClose(p->jfd);
            }
          }
        }
        if (rc == TAVRIN_OK && isOpen(p->jfd)) {
          rc = pagerSyncHotJournal(p);
          if (rc == TAVRIN_OK) {
            rc = pagerPlayback(p, !p->tempFile);
            // Back to the open state, so that the page count is taken afresh from the restored
            // file below.
            p->state = PAGER_STATE_OPEN;
          }
        } else if (rc == TAVRIN_OK && !p->exclusiveMode) {
          (void)pagerUnlockDb(p, TAVRIN_LOCK_SHARED);
        }
        if (rc != TAVRIN_OK) {
          pagerError(p, rc);
          goto failed;
        }
      }
    }
    // The cache may have survived from an earlier read transaction while others were free to
    // write. Comparing the 16 bytes at offset 24 with the remembered ones shows whether the file
    // has changed. A file too short for them counts as all zeros.
    if (!p->tempFile && p->hasHeldSharedLock) {
      u8 version[16];
      rc = tavrin3OsRead(p->fd, version, sizeof(version), 24);
      if (rc == TAVRIN_IO_ERROR_SHORT_READ) {
        std::memset(version, 0, sizeof(version));
        rc = TAVRIN_OK;
      }
      if (rc != TAVRIN_OK) goto failed;
      if (std::memcmp(p->fileVersion, version, sizeof(version)) != 0) {
        pagerResetCache(p);
        if (p->useMmap) (void)tavrin3OsUnfetch(p->fd, 0, nullptr);
      }
    }
    if (!p->tempFile) {
      int exists = 0;
      rc = tavrin3OsAccess(p->vfs, p->walName, TAVRIN_ACCESS_EXISTS, &exists);
      if (rc != TAVRIN_OK) goto failed;
      if (exists) {
        Pgno nPage = 0;
        rc = pagerPagecount(p, &nPage);
        if (rc != TAVRIN_OK) goto failed;
        // A log beside an empty database has nothing to belong to and is removed.
        if (nPage == 0) {
          (void)tavrin3OsDelete(p->vfs, p->walName, 0);
        } else {
          // A log beside a non-empty database holds committed pages this pager cannot read yet.
          rc = TAVRIN_CANTOPEN_BKPT;
          goto failed;
        }
      } else if (p->journalMode == PAGER_JOURNALMODE_WAL) {
        p->journalMode = PAGER_JOURNALMODE_DELETE;
      }
    }
  }
  if (!p->tempFile && p->state == PAGER_STATE_OPEN) rc = pagerPagecount(p, &p->dbSize);

failed:
  rc = pagerNoMem(rc);
  if (rc != TAVRIN_OK) {
    pagerUnlock(p);
  } else {
    p->state = p->state == PAGER_STATE_OPEN ? PAGER_STATE_READER : p->state;
    p->hasHeldSharedLock = 1;
  }
  return rc;
}

// ---------------------------------------------------------------- pages

namespace {

// Everything but the plain cache hit: corruption checks, creating a slot (spilling first if the
// cache asks for it), reading or zeroing the image, and the cleanup of a failed fetch.
[[gnu::noinline]] int pagerGetPageSlow(Pager* p, Pgno pgno, CachedPage** out, int flags) {
  *out = nullptr;
  if (pgno == 0) return TAVRIN_CORRUPT_BKPT;
  tavrin3_pcache_page* base = pcacheGet(p->pcache, pgno, 3);
  if (base == nullptr) {
    int rc = pcacheGetStress(p->pcache, pgno, &base);
    if (rc != TAVRIN_OK) {
      pagerUnlockIfUnused(p);
      return rc;
    }
  }
  CachedPage* pg = pcacheGetFinish(p->pcache, pgno, base);
  const bool noContent = (flags & FETCH_NO_CONTENT) != 0;
  // An attached page is a normal hit. A request without content goes on even then, so that the
  // page is zeroed and marked as not needing a journal record.
  if (pg->pager && !noContent) {
    p->stat[PAGER_STAT_HIT]++;
    *out = pg;
    return TAVRIN_OK;
  }
  int rc = TAVRIN_OK;
  if (pgno == p->lockBytePgno) {
    rc = TAVRIN_CORRUPT_BKPT;
  } else {
    pg->pager = p;
    // Pages past the end of the database, or of a file not yet opened, have no stored image and
    // start as zeros.
    if (!isOpen(p->fd) || p->dbSize < pgno || noContent) {
      if (pgno > p->maxPgno) {
        rc = TAVRIN_FULL;
      } else {
        if (noContent) {
          tavrin3BeginBenignMalloc();
          // The caller has declared the old content worthless, so the page is marked as journalled
          // although no record was written. If setting the bit fails, the page is merely
          // journalled when it is next written.
          if (pgno <= p->dbOrigSize && p->inJournal) (void)tavrin3BitvecSet(p->inJournal, pgno);
          addToSavepoints(p, pgno);
          tavrin3EndBenignMalloc();
        }
        std::memset(pg->data, 0, static_cast<size_t>(p->pageSize));
      }
    } else {
      p->stat[PAGER_STAT_MISS]++;
      rc = readDbPage(pg);
    }
  }
  if (rc != TAVRIN_OK) {
    // The only reference is this one, so the half-built page is discarded; left in the cache, it
    // would pass for a valid hit next time. If others hold it, only this reference is given up.
    if (pg->nRef == 1) {
      pcacheDrop(pg);
    } else {
      tavrin3PcacheRelease(pg);
    }
    pagerUnlockIfUnused(p);
    return rc;
  }
  *out = pg;
  return TAVRIN_OK;
}

}  // namespace

int pagerGetPage(Pager* p, Pgno pgno, CachedPage** out, int flags) {
  // Page 0 and requests without content need the checks in pagerGetPageSlow, so they skip the
  // quick lookup.
  if (pgno != 0 && (flags & FETCH_NO_CONTENT) == 0) {
    // Most fetches find the page cached and attached; that needs no more than this.
    if (CachedPage* pg = pcacheFetchHit(p->pcache, pgno)) {
      p->stat[PAGER_STAT_HIT]++;
      *out = pg;
      return TAVRIN_OK;
    }
  }
  return pagerGetPageSlow(p, pgno, out, flags);
}

int tavrin3PagerCachePages(Pager* p) { return pcacheCachePages(p->pcache); }

int tavrin3PagerGet(Pager* p, Pgno pgno, CachedPage** out, int flags) {
  return pagerNoMem(p->getter(p, pgno, out, flags));
}

// Finds a page only if it is already cached and never reads the file. A page that is returned
// carries a new reference, which the caller must give back.
CachedPage* tavrin3PagerLookup(Pager* p, Pgno pgno) {
  tavrin3_pcache_page* base = pcacheGet(p->pcache, pgno, 0);
  if (base == nullptr) return nullptr;
  // A slot the generic layer never initialised holds no page of this pager.
  if (static_cast<CachedPage*>(base->extra)->base == nullptr) return nullptr;
  return pcacheGetFinish(p->pcache, pgno, base);
}

void tavrin3PagerRef(CachedPage* pg) {
  if (pg->flags & PAGE_MMAP) {
    pg->nRef++;
  } else {
    pcacheRef(pg);
  }
}

void tavrin3PagerUnrefNotNull(CachedPage* pg) {
  // Read before the release, after which the header may be reused or freed.
  Pager* p = pg->pager;
  if (pg->flags & PAGE_MMAP) {
    if (--pg->nRef == 0) pagerReleaseMapPage(pg);
  } else {
    pcacheReleaseInline(pg);
  }
  if (p) pagerUnlockIfUnused(p);
}

void tavrin3PagerUnref(CachedPage* pg) {
  if (pg) tavrin3PagerUnrefNotNull(pg);
}

void tavrin3PagerUnrefPageOne(CachedPage* pg) { tavrin3PagerUnrefNotNull(pg); }

// Runs at the first page write of a transaction, not at its start, so a write transaction that
// changes nothing creates no journal. On success the pager moves to the cache-changed state even
// with journalling off. On failure the bitmap is dropped and the state stays, so the next write
// tries again.
int pagerOpenJournal(Pager* p) {
  int rc = TAVRIN_OK;
  if (p->journalMode != PAGER_JOURNALMODE_OFF) {
    // One bit per page of the database as it stands, set once that page needs no further record in
    // this transaction.
    p->inJournal = tavrin3BitvecCreate(p->dbSize);
    if (p->inJournal == nullptr) return TAVRIN_NO_MEMORY;
    // A journal kept open from an earlier transaction is reused, with its counters and offsets
    // reset below.
    if (!isOpen(p->jfd)) {
      if (p->journalMode == PAGER_JOURNALMODE_MEMORY) {
        memjrnlOpenMemory(p->jfd, -1);
      } else {
        int flags = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE;
        int spill = 0;
        if (p->tempFile) {
          flags |= TAVRIN_OPEN_DELETE_ON_CLOSE | TAVRIN_OPEN_TEMP_JOURNAL | TAVRIN_OPEN_EXCLUSIVE;
          spill = tavrin3Config.stmtJournalSpill;
        } else {
          flags |= TAVRIN_OPEN_MAIN_JOURNAL;
        }
        rc = databaseIsUnmoved(p);
        if (rc == TAVRIN_OK) rc = memjrnlOpen(p->vfs, p->tempFile ? nullptr : p->journalName, p->jfd, flags, spill);
      }
    }
    if (rc == TAVRIN_OK) {
      p->nRec = 0;
      p->journalOff = 0;
      p->setSuper = 0;
      p->journalHdr = 0;
      rc = writeJournalHdr(p);
    }
  }
  if (rc != TAVRIN_OK) {
    tavrin3BitvecDestroy(p->inJournal);
    p->inJournal = nullptr;
    p->journalOff = 0;
  } else {
    p->state = PAGER_STATE_WRITER_CACHE_CHANGED;
  }
  return rc;
}

// Makes one page writable: opens the journal if needed, marks the page dirty, saves its old image,
// and grows the database if the page lies past its end.
int pagerWriteOne(CachedPage* pg) {
  Pager* p = pg->pager;
  if (p->state == PAGER_STATE_WRITER_STARTED) {
    int rc = pagerOpenJournal(p);
    if (rc != TAVRIN_OK) return rc;
  }
  pcacheMakeDirty(pg);
  if (p->inJournal && !tavrin3BitvecTest(p->inJournal, pg->pgno)) {
    // Only pages that existed when the transaction began have an old image to save. A new page
    // gets no record but must wait for the journal sync, unless the file has already been changed,
    // which means that the sync is behind it.
    if (pg->pgno <= p->dbOrigSize) {
      int rc = pagerAddPageToRollbackJournal(pg);
      if (rc != TAVRIN_OK) return rc;
    } else if (p->state != PAGER_STATE_WRITER_FILE_CHANGED) {
      pg->flags |= PAGE_NEED_SYNC;
    }
  }
  // Set only after the journal step has succeeded, because tavrin3PagerWrite takes the flag as
  // proof that the old image is taken care of.
  pg->flags |= PAGE_WRITEABLE;
  if (p->nSavepoint > 0) {
    int rc = subjournalPageIfRequired(pg);
    if (rc != TAVRIN_OK) return rc;
  }
  if (p->dbSize < pg->pgno) p->dbSize = pg->pgno;
  return TAVRIN_OK;
}

int tavrin3PagerWrite(CachedPage* pg) {
  Pager* p = pg->pager;
  // Quick path for a page already prepared in this transaction; only a savepoint opened since then
  // may need its image. The size test matters after tavrin3PagerTruncateImage: a page now past the
  // end must take the full path so that dbSize grows again.
  if ((pg->flags & PAGE_WRITEABLE) && p->dbSize >= pg->pgno) {
    return p->nSavepoint ? pagerNoMem(subjournalPageIfRequired(pg)) : TAVRIN_OK;
  }
  if (p->errCode) return p->errCode;
  // Writing requires a transaction started by tavrin3PagerBegin.
  if (p->state < PAGER_STATE_WRITER_STARTED) return TAVRIN_MISUSE_BKPT;
  if (p->sectorSize > static_cast<u32>(p->pageSize)) return pagerNoMem(pagerWriteLargeSector(pg));
  return pagerNoMem(pagerWriteOne(pg));
}

int tavrin3PagerIswriteable(CachedPage* pg) { return (pg->flags & PAGE_WRITEABLE) != 0; }

// Lets pagerWritePagelist skip a dirty page whose content no longer matters. Clearing
// PAGE_WRITEABLE sends a later write through the full path again. With a savepoint open nothing is
// done, since a rollback to it may need the content.
void tavrin3PagerDontWrite(CachedPage* pg) {
  Pager* p = pg->pager;
  if (!p->tempFile && (pg->flags & PAGE_DIRTY) && p->nSavepoint == 0) {
    pg->flags |= PAGE_DONT_WRITE;
    pg->flags &= static_cast<u16>(~PAGE_WRITEABLE);
  }
}

void pagerWriteChangeCounter(Pager* p, CachedPage* pg) {
  u8* data = static_cast<u8*>(pg->data);
  // One value per transaction, however often page 1 is written (a spill, then the commit).
  if (!p->changeCounterSet) {
    p->changeCounter = get4(p->fileVersion) + 1;
    p->changeCounterSet = 1;
  }
  const u32 counter = p->changeCounter;
  put4(data + 24, counter);
  put4(data + 92, counter);
  put4(data + 96, TAVRIN_VERSION_NUMBER);
}

int pagerWritePagelist(Pager* p, CachedPage* list) {
  int rc = TAVRIN_OK;
  if (!isOpen(p->fd)) rc = pagerOpentemp(p, p->fd, static_cast<int>(p->vfsFlags));
  if (rc == TAVRIN_OK && p->dbHintSize < p->dbSize && (list->dirty || list->pgno > p->dbHintSize)) {
    i64 sz = p->pageSize * p->dbSize;
    tavrin3OsFileControlHint(p->fd, TAVRIN_FILECTL_SIZE_HINT, &sz);
    p->dbHintSize = p->dbSize;
  }
  // Pages of adjacent numbers go to the file as one write request each run (up to kRunBytes),
  // copied into a buffer: a large commit then costs a few hundred calls, not two per page.
  // Without memory for the buffer every page is written on its own, which is only slower.
  constexpr i64 kRunBytes = 256 * 1024;
  const i64 pageSize = p->pageSize;
  u8* run = nullptr;
  if (list && list->dirty && pageSize * 2 <= kRunBytes) {
    tavrin3BeginBenignMalloc();
    run = static_cast<u8*>(tavrin3Malloc(kRunBytes));
    tavrin3EndBenignMalloc();
  }
  Pgno runFirst = 0;  // first page number in the buffer
  i64 runBytes = 0;
  auto flush = [&]() {
    int r = TAVRIN_OK;
    if (runBytes > 0) r = tavrin3OsWrite(p->fd, run, static_cast<int>(runBytes), static_cast<i64>(runFirst - 1) * pageSize);
    runBytes = 0;
    return r;
  };
  for (; rc == TAVRIN_OK && list; list = list->dirty) {
    const Pgno pgno = list->pgno;
    if (pgno > p->dbSize || (list->flags & PAGE_DONT_WRITE)) continue;
    if (pgno == 1) pagerWriteChangeCounter(p, list);
    if (run) {
      if (runBytes > 0 && (pgno != runFirst + runBytes / pageSize || runBytes + pageSize > kRunBytes)) rc = flush();
      if (rc == TAVRIN_OK) {
        if (runBytes == 0) runFirst = pgno;
        std::memcpy(run + runBytes, list->data, static_cast<size_t>(pageSize));
        runBytes += pageSize;
      }
    } else {
      rc = tavrin3OsWrite(p->fd, list->data, static_cast<int>(pageSize), static_cast<i64>(pgno - 1) * pageSize);
    }
    if (pgno == 1) std::memcpy(p->fileVersion, static_cast<u8*>(list->data) + 24, sizeof(p->fileVersion));
    if (pgno > p->dbFileSize) p->dbFileSize = pgno;
    p->stat[PAGER_STAT_WRITE]++;
  }
  if (rc == TAVRIN_OK && run) rc = flush();
  tavrin3_free(run);
  return rc;
}

int pagerSyncDatabase(Pager* p, const char* super) {
  if (!isOpen(p->fd)) return TAVRIN_OK;
  // The VFS is told of the sync point even when syncing is off. One that does not know the request
  // is not treated as failing.
  int rc = tavrin3OsFileControl(p->fd, TAVRIN_FILECTL_SYNC, const_cast<char*>(super));
  if (rc == TAVRIN_UNKNOWN_OP) rc = TAVRIN_OK;
  if (rc == TAVRIN_OK && !p->noSync) rc = tavrin3OsSync(p->fd, p->syncFlags);
  return rc;
}

int tavrin3PagerSync(Pager* p, const char* super) { return pagerSyncDatabase(p, super); }

// Gives a cached page a new number, replacing whatever page had that number. The journal and
// savepoint guarantees belong to page numbers, not to the moving header, so most of the steps
// carry them over.
int tavrin3PagerMovePage(Pager* p, CachedPage* pg, Pgno pgno, int isCommit) {
  if (p->tempFile) {
    int rc = tavrin3PagerWrite(pg);
    if (rc != TAVRIN_OK) return rc;
  }
  // An open savepoint may still need the image under the old number, so it has to be saved before
  // the number changes.
  if ((pg->flags & PAGE_DIRTY) && subjRequiresPage(pg)) {
    int rc = subjournalPageIfRequired(pg);
    if (rc != TAVRIN_OK) return rc;
  }
  Pgno needSyncPgno = 0;
  // The old number's journal record is not synced yet. The flag travels with the header, so the
  // old number is remembered here and gets a flagged page of its own below.
  if ((pg->flags & PAGE_NEED_SYNC) && !isCommit) needSyncPgno = pg->pgno;
  pg->flags &= static_cast<u16>(~PAGE_NEED_SYNC);
  CachedPage* free = tavrin3PagerLookup(p, pgno);
  if (free) {
    // The lookup itself holds one reference. A second means that somebody is using the page to be
    // replaced, which a sound database does not lead to.
    if (free->nRef > 1) {
      tavrin3PagerUnrefNotNull(free);
      return TAVRIN_CORRUPT_BKPT;
    }
    // If the replaced page was waiting for a journal sync, its successor under the same number
    // must wait as well.
    pg->flags |= free->flags & PAGE_NEED_SYNC;
    if (p->tempFile) {
      // The replaced page of a temporary file is kept and swapped into the freed number. Moving
      // page 9 to 4 with dbSize 9 parks the old page 4 at 10, moves 9 to 4, and then moves 10 to
      // 9.
      tavrin3PcacheMove(free, p->dbSize + 1);
    } else {
      pcacheDrop(free);
      free = nullptr;
    }
  }
  const Pgno origPgno = pg->pgno;
  tavrin3PcacheMove(pg, pgno);
  pcacheMakeDirty(pg);
  if (p->tempFile && free) {
    tavrin3PcacheMove(free, origPgno);
    tavrin3PagerUnrefNotNull(free);
  }
  if (needSyncPgno) {
    CachedPage* old = nullptr;
    int rc = tavrin3PagerGet(p, needSyncPgno, &old, 0);
    if (rc != TAVRIN_OK) {
      // Without a page to carry the flag, the old number is taken out of the bitmap. Its next
      // write then journals it again and brings back the wait for a sync.
      if (needSyncPgno <= p->dbOrigSize && p->inJournal) {
        tavrin3BitvecClear(p->inJournal, needSyncPgno);
      }
      return rc;
    }
    old->flags |= PAGE_NEED_SYNC;
    pcacheMakeDirty(old);
    tavrin3PagerUnrefNotNull(old);
  }
  return TAVRIN_OK;
}

// Changes only the size in memory. Cached pages past it are left out by pagerWritePagelist, and
// the file is not touched here.
void tavrin3PagerTruncateImage(Pager* p, Pgno nPage) { p->dbSize = nPage; }

void tavrin3PagerPagecount(Pager* p, int* nPage) { *nPage = static_cast<int>(p->dbSize); }

// Starts a write transaction on top of a read transaction. If one is already running, only
// subjInMemory is updated. The journal is opened later, by the first page write.
int tavrin3PagerBegin(Pager* p, int exclusive, int subjInMemory) {
  if (p->errCode) return p->errCode;
  int rc = TAVRIN_OK;
  p->subjInMemory = static_cast<u8>(subjInMemory);
  if (p->state == PAGER_STATE_READER) {
    // A refused reserved lock is returned at once, without the busy handler; only the wait for
    // exclusive uses it.
    rc = pagerLockDb(p, TAVRIN_LOCK_RESERVED);
    if (rc == TAVRIN_OK && exclusive) rc = pagerWaitOnLock(p, TAVRIN_LOCK_EXCLUSIVE);
    if (rc == TAVRIN_OK) {
      p->state = PAGER_STATE_WRITER_STARTED;
      // All three sizes start equal and then part: dbOrigSize stays as the size to return to on
      // rollback, dbFileSize follows the highest page written, and dbHintSize the size last
      // announced to the VFS.
      p->dbHintSize = p->dbSize;
      p->dbFileSize = p->dbSize;
      p->dbOrigSize = p->dbSize;
      p->journalOff = 0;
    }
  }
  return rc;
}

int tavrin3PagerExclusiveLock(Pager* p) {
  int rc = p->errCode;
  if (rc == TAVRIN_OK) rc = pagerWaitOnLock(p, TAVRIN_LOCK_EXCLUSIVE);
  return rc;
}

// ---------------------------------------------------------------- accessors

void* tavrin3PagerGetData(CachedPage* pg) { return pg->data; }
void* tavrin3PagerGetExtra(CachedPage* pg) { return pg->extra; }
Pgno tavrin3PagerPagenumber(CachedPage* pg) { return pg->pgno; }
int tavrin3PagerPageRefcount(CachedPage* pg) { return pg->nRef; }
int tavrin3PagerRefcount(Pager* p) { return pcacheRefCount(p->pcache); }
int tavrin3PagerMemUsed(Pager* p) {
  return pcachePageCount(p->pcache) * static_cast<int>(p->pageSize + p->extraBytes + PCACHE_HEADER_SIZE);
}
int tavrin3PagerState(Pager* p) { return p->state; }
int tavrin3PagerErrorCode(Pager* p) { return p->errCode; }
int tavrin3PagerIsreadonly(Pager* p) { return p->readOnly; }
int tavrin3PagerIsMemdb(Pager* p) { return p->memDb || p->memVfs; }
u32 tavrin3PagerDataVersion(Pager* p) { return p->dataVersion; }
tavrin3_file* tavrin3PagerFile(Pager* p) { return p->fd; }
tavrin3_file* tavrin3PagerJrnlFile(Pager* p) { return p->jfd; }
tavrin3_vfs* tavrin3PagerVfs(Pager* p) { return p->vfs; }
const char* tavrin3PagerFilename(Pager* p, int nullIfMemDb) {
  static const char kEmpty[4] = {0, 0, 0, 0};
  return (nullIfMemDb && (p->memDb || p->memVfs)) ? &kEmpty[2] : p->fileName;
}
const char* tavrin3PagerJournalname(Pager* p) { return p->journalName; }
void* tavrin3PagerTempSpace(Pager* p) { return p->tmpSpace; }

// Adds to *value and does not set it, so a caller can sum over several pagers. An unknown op
// leaves *value untouched.
void tavrin3PagerCacheStat(Pager* p, int op, int reset, int* value) {
  int i;
  switch (op) {
    case TAVRIN_DB_STATUS_CACHE_HIT: i = PAGER_STAT_HIT; break;
    case TAVRIN_DB_STATUS_CACHE_MISS: i = PAGER_STAT_MISS; break;
    case TAVRIN_DB_STATUS_CACHE_WRITE: i = PAGER_STAT_WRITE; break;
    case TAVRIN_DB_STATUS_CACHE_SPILL: i = PAGER_STAT_SPILL; break;
    default: return;
  }
  *value += p->stat[i];
  if (reset) p->stat[i] = 0;
}

void tavrin3PagerClearCache(Pager* p) {
  // Skipped for in-memory and temporary databases, whose cache may hold the only copy of their
  // pages.
  if (!p->memDb && p->tempFile == 0) pagerResetCache(p);
}

// Walks back from a name to the four zero bytes in front of the database name and reads the pager
// address stored before them. It also works from the journal and log names, since less than four
// zero bytes in a row separate the strings in between. The argument must be one of this pager's
// own name pointers, not a copy.
Pager* tavrin3PagerFromName(const char* name) {
  const char* z = name;
  while (z[-1] != 0 || z[-2] != 0 || z[-3] != 0 || z[-4] != 0) z--;
  Pager* p;
  std::memcpy(&p, z - 4 - sizeof(Pager*), sizeof(p));
  return p;
}

int tavrin3PagerWalSupported(Pager*) { return 0; }

int tavrin3PagerCheckpoint(Pager*, tavrin3_db*, int, int* nLog, int* nCkpt) {
  if (nLog) *nLog = -1;
  if (nCkpt) *nCkpt = -1;
  return TAVRIN_OK;
}
