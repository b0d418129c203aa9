// Opening a database file as a B-tree, the per-connection handle and the shared state, read and
// write transactions with page-1 validation, two-phase commit, rollback with cursor tripping,
// savepoints, meta values, page-size settings, shared-cache table locks and the B-tree mutex.
#include <cstring>

#include "btree/btree_int.h"
#include "core/bitvec.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "os/os.h"
#include "pager/pcache.h"

namespace {

// Turns an open database file into a B-tree shared by one or more connection handles, and decides
// when each handle may read or write it. A Btree is one connection's handle; a SharedBtree holds
// the pager, page 1, the page count, the lock list and the cursors that its handles have in
// common. Beginning a transaction makes lockBtree check page 1 and keep it pinned in bt->page1;
// ending the last transaction lets it go, so the next one checks it again. A commit runs phase
// one, then phase two, and both commit and rollback finish in btreeEndTransaction. Sharable
// handles guard this state with a nested mutex, taken through BtreeLock.
constexpr char kMagic[16] = "Tavrin format 3";

// The process-wide list of shared caches; changed under the static main mutex.
SharedBtree* sharedCacheList = nullptr;

// Passed to the pager as its page-reload callback. The parsed fields no longer match the page
// bytes, so they are dropped; they are rebuilt at once only if there is more than one reference to
// the page, otherwise the cleared flag leaves the page unparsed.
void pageReinit(CachedPage* dbPage) {
  BtreePage* p = btreePageFromDbPage(dbPage);
  if (p->initialised) {
    p->initialised = 0;
    if (tavrin3PagerPageRefcount(dbPage) > 1) (void)btreeInitPage(p);
  }
}

// The pager's busy handler: the callback of the connection now using the shared state decides.
int btreeInvokeBusyHandler(void* arg) {
  SharedBtree* bt = static_cast<SharedBtree*>(arg);
  return bt->db ? tavrin3InvokeBusyHandler(&bt->db->busyHandler) : 0;
}

// Must run again after each change of usableSize, because all payload limits derive from it. The
// cap of 127 keeps max1bytePayload to lengths that fit in seven bits.
void computeLimits(SharedBtree* bt) {
  btreePayloadLimits(bt->usableSize, false, &bt->maxLocal, &bt->minLocal);
  btreePayloadLimits(bt->usableSize, true, &bt->maxLeaf, &bt->minLeaf);
  bt->max1bytePayload = static_cast<u8>(bt->maxLocal > 127 ? 127 : bt->maxLocal);
}

void freeTempSpace(SharedBtree* bt) {
  if (bt->tmpSpace) {
    pcache1Free(bt->tmpSpace - 4);
    bt->tmpSpace = nullptr;
  }
  tavrin3_free(bt->balanceWork);
  bt->balanceWork = nullptr;
  bt->balanceWorkSize = 0;
  for (u8*& space : bt->balanceSpace) {
    if (space) pcache1Free(space);
    space = nullptr;
  }
}

// Page 1 stays pinned while some handle has a transaction open. Once bt->page1 is null, the next
// tavrin3BtreeBeginTrans must go through lockBtree and read the header afresh.
void unlockBtreeIfUnused(SharedBtree* bt) {
  if (bt->inTransaction == TRANS_NONE && bt->page1) {
    BtreePage* p1 = bt->page1;
    bt->page1 = nullptr;
    releasePageOne(p1);
  }
}

// Validates page 1 and starts the pager's read transaction. Returns with bt->page1 null (and
// TAVRIN_OK) when the page size had to change: the caller reads page 1 again.
int lockBtree(SharedBtree* bt) {
  int rc = tavrin3PagerSharedLock(bt->pager);
  if (rc != TAVRIN_OK) return rc;
  BtreePage* page1;
  rc = btreeGetPage(bt, 1, &page1, 0);
  if (rc != TAVRIN_OK) return rc;
  u8* data = page1->data;
  u32 nPage = tavrin3Get4byte(&data[28]);
  int filePages = 0;
  tavrin3PagerPagecount(bt->pager, &filePages);
  u32 nPageFile = static_cast<u32>(filePages);
  // The page count at byte 28 is used only if the counter at byte 24 equals its copy at byte 92. A
  // difference means the file was changed without updating the count, so the real file size is
  // taken instead.
  if (nPage == 0 || std::memcmp(&data[24], &data[92], 4) != 0) nPage = nPageFile;
  // A count of zero skips the whole header check below, which lets a database with a damaged
  // header be opened in order to be reset.
  if (btreeDbFlags(bt) & DBFLAG_RESET_DATABASE) nPage = 0;
  if (nPage > 0) {
    if (std::memcmp(data, kMagic, 16) != 0) goto not_a_db;
    if (data[18] > 2) bt->btsFlags |= BTS_READ_ONLY;
    if (data[19] > 2) goto not_a_db;
    // tavrin3BtreeSetVersion sets BTS_NO_WAL while it changes these format bytes back to 1;
    // without that flag it could not open the file it is to convert.
    if (data[19] == 2 && !(bt->btsFlags & BTS_NO_WAL)) {
      // A WAL database: this pager has no log support, so the file cannot be opened.
      releasePageOne(page1);
      return TAVRIN_CANTOPEN_BKPT;
    }
    if (data[21] != 64 || data[22] != 32 || data[23] != 32) goto not_a_db;
    // Bytes 0x10 0x00 give 4096. The size 65536 does not fit in two bytes and is stored as 0x00
    // 0x01, which the shift by 16 turns into 65536.
    u32 pageSize = (static_cast<u32>(data[16]) << 8) | (static_cast<u32>(data[17]) << 16);
    if (((pageSize - 1) & pageSize) != 0 || pageSize > 65536 || pageSize <= 256) goto not_a_db;
    u32 usable = pageSize - data[20];
    if (pageSize != bt->pageSize) {
      // Page 1 was read at the wrong size and has to be released first, since the pager does not
      // change its page size while pages are referenced.
      releasePageOne(page1);
      const u32 oldPageSize = bt->pageSize;
      const u32 oldUsable = bt->usableSize;
      bt->usableSize = usable;
      bt->pageSize = pageSize;
      freeTempSpace(bt);
      rc = tavrin3PagerSetPagesize(bt->pager, &bt->pageSize, static_cast<int>(pageSize - usable));
      if (rc == TAVRIN_OK && bt->pageSize == pageSize) return TAVRIN_OK;
      // The pager kept its size (pages still referenced, or an in-memory database with content
      // written at that size): reading again would meet the same header forever. The header
      // disagrees with the pages, so nothing can be read consistently.
      bt->usableSize = oldUsable;
      if (rc == TAVRIN_OK && bt->pageSize == oldPageSize) {
        u32 keep = oldPageSize;
        (void)tavrin3PagerSetPagesize(bt->pager, &keep, static_cast<int>(oldPageSize - oldUsable));
      }
      return rc != TAVRIN_OK ? rc : TAVRIN_CORRUPT_BKPT;
    }
    // A header that claims more pages than the file holds means a truncated or damaged file. Only
    // a connection with a writable schema and without defensive mode may go on, using the file's
    // real size.
    if (nPage > nPageFile) {
      u64 f = btreeDbFlags(bt);
      if ((f & DBFLAG_WRITABLE_SCHEMA) && !(f & DBFLAG_DEFENSIVE)) {
        nPage = nPageFile;
      } else {
        releasePageOne(page1);
        return TAVRIN_CORRUPT_BKPT;
      }
    }
    // The smallest usable size is 480 bytes, so a 512-byte page may reserve at most 32 bytes.
    if (usable < 480) goto not_a_db;
    bt->pageSize = pageSize;
    bt->usableSize = usable;
    // Meta value i is stored at byte 36 + 4 * i, so these two flags come from bytes 52 and 64.
    bt->autoVacuum = tavrin3Get4byte(&data[36 + 4 * 4]) ? 1 : 0;
    bt->incrVacuum = tavrin3Get4byte(&data[36 + 7 * 4]) ? 1 : 0;
  }
  computeLimits(bt);
  bt->page1 = page1;
  bt->pageCount = nPage;
  return TAVRIN_OK;
not_a_db:
  releasePageOne(page1);
  return TAVRIN_NOT_A_DB;
}

// Checks for a conflict but takes no lock; btreeLockTable does that. Read locks of several handles
// can coexist, while a read and a write lock on one table conflict. Two write locks have equal
// kinds and pass here, so keeping out a second writer is left to the bt->writer test in
// tavrin3BtreeBeginTrans.
int querySharedCacheTableLock(Btree* p, Pgno table, u8 kind) {
  SharedBtree* bt = p->bt;
  if (!p->sharable) return TAVRIN_OK;
  if (bt->writer != p && (bt->btsFlags & BTS_EXCLUSIVE)) return TAVRIN_TABLE_LOCKED_SHARED_CACHE;
  for (TableLock* it = bt->locks; it; it = it->next) {
    if (it->owner != p && it->table == table && it->kind != kind) {
      if (kind == WRITE_LOCK) bt->btsFlags |= BTS_PENDING;
      return TAVRIN_TABLE_LOCKED_SHARED_CACHE;
    }
  }
  return TAVRIN_OK;
}

void clearAllSharedCacheTableLocks(Btree* p) {
  SharedBtree* bt = p->bt;
  TableLock** it = &bt->locks;
  while (*it) {
    TableLock* lock = *it;
    if (lock->owner == p) {
      *it = lock->next;
      // The lock for table 1 is a member of the handle, not a heap block, so it is unlinked but
      // must not be freed.
      if (lock != &p->lock) tavrin3_free(lock);
    } else {
      it = &lock->next;
    }
  }
  if (bt->writer == p) {
    bt->writer = nullptr;
    bt->btsFlags &= static_cast<u16>(~(BTS_EXCLUSIVE | BTS_PENDING));
  } else if (bt->transactionCount == 2) {
    bt->btsFlags &= static_cast<u16>(~BTS_PENDING);
  }
}

// Used when a handle gives up writing but goes on reading. Its locks stay in the list as read
// locks, so other handles still cannot write the tables it reads.
void downgradeAllSharedCacheTableLocks(Btree* p) {
  SharedBtree* bt = p->bt;
  if (bt->writer == p) {
    bt->writer = nullptr;
    bt->btsFlags &= static_cast<u16>(~(BTS_EXCLUSIVE | BTS_PENDING));
    for (TableLock* it = bt->locks; it; it = it->next) it->kind = READ_LOCK;
  }
}

// Common end of commit and rollback. A handle whose connection runs more than one statement falls
// back to a read transaction and keeps page 1 pinned. Otherwise its locks go and the count drops,
// and inTransaction must become TRANS_NONE before unlockBtreeIfUnused, which would otherwise keep
// page 1.
void btreeEndTransaction(Btree* p) {
  SharedBtree* bt = p->bt;
  tavrin3_db* db = p->db;
  bt->truncateAtCommit = 0;
  if (p->inTrans > TRANS_NONE && db && db->vdbeExecCount > 1) {
    // Other statements still read: keep a read transaction.
    downgradeAllSharedCacheTableLocks(p);
    p->inTrans = TRANS_READ;
  } else {
    if (p->inTrans != TRANS_NONE) {
      clearAllSharedCacheTableLocks(p);
      bt->transactionCount--;
      if (bt->transactionCount == 0) bt->inTransaction = TRANS_NONE;
    }
    p->inTrans = TRANS_NONE;
    unlockBtreeIfUnused(bt);
  }
}

void clearHasContent(SharedBtree* bt) {
  tavrin3BitvecDestroy(bt->hasContent);
  bt->hasContent = nullptr;
}

// Takes the count from page 1 and falls back to the pager's file size when the header field is
// zero. Rollbacks use it because pages added since then are gone.
void setPageCountFromPage1(SharedBtree* bt, BtreePage* page1) {
  u32 n = tavrin3Get4byte(&page1->data[28]);
  if (n == 0) {
    int count = 0;
    tavrin3PagerPagecount(bt->pager, &count);
    n = static_cast<u32>(count);
  }
  bt->pageCount = n;
}

// Inserts the handle so that the connection's list stays sorted by the address of the shared
// state. btreeLockCarefully and btreeEnterAll take mutexes in list order, so a handle in the wrong
// place would bring back the risk of deadlock.
void linkSharable(Btree* p) {
  tavrin3_db* db = p->db;
  if (!db) return;
  Btree** it = &db->sharableBtrees;
  Btree* prev = nullptr;
  while (*it && (*it)->bt < p->bt) {
    prev = *it;
    it = &(*it)->next;
  }
  p->next = *it;
  p->prev = prev;
  if (*it) (*it)->prev = p;
  *it = p;
}

void unlinkSharable(Btree* p) {
  if (!p->sharable || !p->db) return;
  if (p->prev) {
    p->prev->next = p->next;
  } else if (p->db->sharableBtrees == p) {
    p->db->sharableBtrees = p->next;
  }
  if (p->next) p->next->prev = p->prev;
  p->next = p->prev = nullptr;
}

}  // namespace

void btreeUnlockIfUnused(SharedBtree* bt) { unlockBtreeIfUnused(bt); }

// ---------------------------------------------------------------- has-content vector

int btreeSetHasContent(SharedBtree* bt, Pgno pgno) {
  // The vector is created on first use and sized to the page count of that moment. With 100 pages,
  // marking page 101 records nothing, yet btreeGetHasContent still answers true for it because it
  // lies beyond the vector.
  if (!bt->hasContent) {
    bt->hasContent = tavrin3BitvecCreate(bt->pageCount);
    if (!bt->hasContent) return TAVRIN_NO_MEMORY;
  }
  if (pgno <= tavrin3BitvecSize(bt->hasContent)) return tavrin3BitvecSet(bt->hasContent, pgno);
  return TAVRIN_OK;
}

// Answers false for every page while no vector exists, which is the state after each commit or
// rollback of a write transaction.
bool btreeGetHasContent(SharedBtree* bt, Pgno pgno) {
  Bitvec* v = bt->hasContent;
  return v && (pgno > tavrin3BitvecSize(v) || tavrin3BitvecTest(v, pgno));
}

// ---------------------------------------------------------------- busy handler

int tavrin3InvokeBusyHandler(BusyHandler* h) {
  // A count of -1 records that the callback has refused. Further calls then return 0 without
  // asking it again, until the count is set anew.
  if (h->callback == nullptr || h->count < 0) return 0;
  int retry = h->callback(h->arg, h->count);
  if (retry == 0) {
    h->count = -1;
  } else {
    h->count++;
  }
  return retry;
}

// ---------------------------------------------------------------- mutex

namespace {

// bt->db names the connection now using the shared state, and btreeInvokeBusyHandler asks that
// connection's handler. It is therefore set only once the mutex is held.
void lockBtreeMutex(Btree* p) {
  tavrin3_mutex_enter(p->bt->mutex);
  p->bt->db = p->db;
  p->locked = 1;
}

void unlockBtreeMutex(Btree* p) {
  p->locked = 0;
  tavrin3_mutex_leave(p->bt->mutex);
}

// Shared-state mutexes are taken in ascending address order (the order of the connection's
// list). When this one is busy, the mutexes of later handles are given up before blocking, so
// two connections can never each hold a mutex the other waits for.
void btreeLockCarefully(Btree* p) {
  if (tavrin3_mutex_try(p->bt->mutex) == TAVRIN_OK) {
    p->bt->db = p->db;
    p->locked = 1;
    return;
  }
  for (Btree* later = p->next; later; later = later->next) {
    if (later->locked) unlockBtreeMutex(later);
  }
  lockBtreeMutex(p);
  // The handles released above still have wantToLock above zero and are locked again in list
  // order. Another connection may have changed their shared state in the meantime.
  for (Btree* later = p->next; later; later = later->next) {
    if (later->wantToLock) lockBtreeMutex(later);
  }
}

}  // namespace

// Calls nest: tavrin3BtreeCommit enters, and phase one enters again, so wantToLock goes 1, 2, 1, 0
// and the mutex itself is taken once. A handle that is not sharable has its shared state to itself
// and needs no mutex.
void btreeEnter(Btree* p) {
  if (!p->sharable) return;
  p->wantToLock++;
  if (p->locked) return;
  btreeLockCarefully(p);
}

void btreeLeave(Btree* p) {
  if (!p->sharable) return;
  if (--p->wantToLock == 0) unlockBtreeMutex(p);
}

// Follows the list, which is in ascending address order, so taking several mutexes keeps to the
// locking order.
void btreeEnterAll(tavrin3_db* db) {
  if (!db) return;
  for (Btree* p = db->sharableBtrees; p; p = p->next) btreeEnter(p);
}

void btreeLeaveAll(tavrin3_db* db) {
  if (!db) return;
  for (Btree* p = db->sharableBtrees; p; p = p->next) btreeLeave(p);
}

// Without a callback all free pages are to be removed. A callback may ask for fewer, and an answer
// above freePages is cut down to it.
unsigned btreeAutovacPagesToFree(SharedBtree* bt, Pgno dbPages, Pgno freePages) {
  tavrin3_db* db = bt->db;
  if (!db || !db->autovacPages) return freePages;
  // Attached databases do not exist yet: every B-tree of a connection is its main database.
  unsigned n = db->autovacPages(db->autovacPagesArg, "main", dbPages, freePages, bt->pageSize);
  return n > freePages ? freePages : n;
}

namespace {
// Holds the handle's mutex for a scope, so each early return releases it. Copying is deleted
// because a copy would leave twice for one enter.
struct BtreeLock {
  explicit BtreeLock(Btree* p) : p_(p) { btreeEnter(p_); }
  ~BtreeLock() { btreeLeave(p_); }
  BtreeLock(const BtreeLock&) = delete;
  BtreeLock& operator=(const BtreeLock&) = delete;
  Btree* p_;
};
}  // namespace

// ---------------------------------------------------------------- open and close

int tavrin3BtreeOpen(tavrin3_vfs* vfs, const char* fileName, tavrin3_db* db, Btree** out, int flags, int vfsFlags) {
  *out = nullptr;
  bool isTemp = fileName == nullptr || fileName[0] == 0;
  bool isMemory = (fileName && std::strcmp(fileName, ":memory:") == 0) || (vfsFlags & TAVRIN_OPEN_MEMORY) != 0;
  if (isMemory) flags |= BTREE_MEMORY;
  if ((vfsFlags & TAVRIN_OPEN_MAIN_DB) && (isMemory || isTemp)) {
    vfsFlags = (vfsFlags & ~TAVRIN_OPEN_MAIN_DB) | TAVRIN_OPEN_TEMP_DB;
  }
  auto* p = static_cast<Btree*>(tavrin3MallocZero(sizeof(Btree)));
  if (!p) return TAVRIN_NO_MEMORY;
  p->db = db;
  p->lock.owner = p;
  p->lock.table = 1;
  p->lock.kind = READ_LOCK;
  p->readOnly = (vfsFlags & TAVRIN_OPEN_READ_ONLY) ? 1 : 0;
  SharedBtree* bt = nullptr;
  int rc = TAVRIN_OK;
  const bool wantShared =
      !isTemp && (!isMemory || (vfsFlags & TAVRIN_OPEN_URI)) && (vfsFlags & TAVRIN_OPEN_SHARED_CACHE);
  // Held from looking for an existing shared state until a new one is on the list, so that two
  // connections opening one file at once cannot each create a shared state for it.
  MutexGuard openGuard(wantShared ? tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_OPEN) : nullptr);

  if (wantShared) {
    p->sharable = 1;
    int size = vfs->maxPathname + 1;
    char* full = static_cast<char*>(tavrin3MallocZero(static_cast<u64>(size)));
    if (!full) {
      tavrin3_free(p);
      return TAVRIN_NO_MEMORY;
    }
    if (isMemory) {
      std::strncpy(full, fileName, static_cast<size_t>(size - 1));
    } else {
      rc = tavrin3OsFullPathname(vfs, fileName, size, full);
      if ((rc & 0xff) == TAVRIN_OK) rc = TAVRIN_OK;
      if (rc != TAVRIN_OK) {
        tavrin3_free(full);
        tavrin3_free(p);
        return rc;
      }
    }
    {
      MutexGuard mainGuard(tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_MAIN));
      for (SharedBtree* it = sharedCacheList; it; it = it->next) {
        if (std::strcmp(full, it->fullPath) == 0 && tavrin3PagerVfs(it->pager) == vfs) {
          for (Btree* h = db ? db->sharableBtrees : nullptr; h; h = h->next) {
            if (h->bt == it) {
              tavrin3_free(full);
              tavrin3_free(p);
              return TAVRIN_CONSTRAINT_FAILED;
            }
          }
          p->bt = it;
          it->refCount++;
          break;
        }
      }
    }
    if (p->bt) {
      tavrin3_free(full);
    } else {
      bt = static_cast<SharedBtree*>(tavrin3MallocZero(sizeof(SharedBtree)));
      if (!bt) {
        tavrin3_free(full);
        tavrin3_free(p);
        return TAVRIN_NO_MEMORY;
      }
      bt->fullPath = full;
    }
  } else {
    bt = static_cast<SharedBtree*>(tavrin3MallocZero(sizeof(SharedBtree)));
    if (!bt) {
      tavrin3_free(p);
      return TAVRIN_NO_MEMORY;
    }
  }

  if (bt) {
    rc = tavrin3PagerOpen(vfs, &bt->pager, fileName, static_cast<int>(sizeof(BtreePage)), flags & 3, vfsFlags,
                          pageReinit);
    u8 header[100];
    if (rc == TAVRIN_OK) rc = tavrin3PagerReadFileheader(bt->pager, sizeof(header), header);
    if (rc != TAVRIN_OK) {
      if (bt->pager) tavrin3PagerClose(bt->pager, db);
      tavrin3_free(bt->fullPath);
      tavrin3_free(bt);
      tavrin3_free(p);
      return rc;
    }
    bt->openFlags = static_cast<u8>(flags);
    bt->db = db;
    tavrin3PagerSetBusyHandler(bt->pager, btreeInvokeBusyHandler, bt);
    p->bt = bt;
    if (tavrin3PagerIsreadonly(bt->pager)) bt->btsFlags |= BTS_READ_ONLY;
    u32 pageSize = (static_cast<u32>(header[16]) << 8) | (static_cast<u32>(header[17]) << 16);
    int reserve = 0;
    if (pageSize < 512 || pageSize > 65536 || ((pageSize - 1) & pageSize) != 0) {
      pageSize = 0;
    } else {
      reserve = header[20];
      bt->btsFlags |= BTS_PAGESIZE_FIXED;
      bt->autoVacuum = tavrin3Get4byte(&header[36 + 4 * 4]) ? 1 : 0;
      bt->incrVacuum = tavrin3Get4byte(&header[36 + 7 * 4]) ? 1 : 0;
    }
    bt->pageSize = pageSize;
    rc = tavrin3PagerSetPagesize(bt->pager, &bt->pageSize, reserve);
    if (rc != TAVRIN_OK) {
      tavrin3PagerClose(bt->pager, db);
      tavrin3_free(bt->fullPath);
      tavrin3_free(bt);
      tavrin3_free(p);
      return rc;
    }
    bt->usableSize = bt->pageSize - static_cast<u32>(reserve);
    computeLimits(bt);
    if (p->sharable) {
      bt->refCount = 1;
      bt->mutex = tavrin3MutexAlloc(TAVRIN_MUTEX_FAST);
      if (!bt->mutex && tavrin3Config.coreMutex) {
        tavrin3PagerClose(bt->pager, db);
        tavrin3_free(bt->fullPath);
        tavrin3_free(bt);
        tavrin3_free(p);
        return TAVRIN_NO_MEMORY;
      }
      MutexGuard mainGuard(tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_MAIN));
      bt->next = sharedCacheList;
      sharedCacheList = bt;
    }
  }
  if (p->sharable) linkSharable(p);
  if (!p->bt->schema) tavrin3PagerSetCacheSize(p->bt->pager, -2000);
  if (p->bt->pager && db) {
    tavrin3_db* owner = db;
    tavrin3OsFileControlHint(tavrin3PagerFile(p->bt->pager), 30, &owner);
  }
  *out = p;
  return TAVRIN_OK;
}

// Open work is rolled back first. Then the last handle frees the shared state, while earlier ones
// only lower the count; a handle that is not sharable is the sole owner and counts as last.
int tavrin3BtreeClose(Btree* p) {
  SharedBtree* bt = p->bt;
  btreeEnter(p);
  (void)tavrin3BtreeRollback(p, TAVRIN_OK, 0);
  btreeLeave(p);
  bool last = true;
  if (p->sharable) {
    // Counting down and unlinking happen under one hold of the mutex, so tavrin3BtreeOpen cannot
    // pick up a state whose count has reached zero.
    MutexGuard mainGuard(tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_MAIN));
    bt->refCount--;
    last = bt->refCount <= 0;
    if (last) {
      for (SharedBtree** it = &sharedCacheList; *it; it = &(*it)->next) {
        if (*it == bt) {
          *it = bt->next;
          break;
        }
      }
    }
  }
  if (last) {
    if (bt->mutex) tavrin3_mutex_free(bt->mutex);
    tavrin3PagerClose(bt->pager, p->db);
    // freeSchema releases what the schema holds; the block itself was allocated in btreeSchema and
    // is freed separately.
    if (bt->freeSchema && bt->schema) bt->freeSchema(bt->schema);
    tavrin3_free(bt->schema);
    freeTempSpace(bt);
    tavrin3_free(bt->fullPath);
    tavrin3_free(bt);
  }
  // p->bt may already be freed here. unlinkSharable works only with the handle's own links and
  // does not touch it.
  unlinkSharable(p);
  tavrin3_free(p);
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- transactions

int tavrin3BtreeBeginTrans(Btree* p, int wrflag, int* schemaVersion) {
  BtreeLock guard(p);
  SharedBtree* bt = p->bt;
  int rc = TAVRIN_OK;
  if (p->inTrans == TRANS_WRITE || (p->inTrans == TRANS_READ && !wrflag)) goto trans_begun;
  if ((btreeDbFlags(bt) & DBFLAG_RESET_DATABASE) && !tavrin3PagerIsreadonly(bt->pager)) {
    bt->btsFlags &= static_cast<u16>(~BTS_READ_ONLY);
  }
  // The handle's own read-only flag counts even when the shared state may be written by others.
  if (wrflag && ((bt->btsFlags & BTS_READ_ONLY) || p->readOnly)) return TAVRIN_READ_ONLY;
  if (p->sharable) {
    if (wrflag && ((bt->writer && bt->writer != p) || (bt->btsFlags & BTS_PENDING))) {
      return TAVRIN_TABLE_LOCKED_SHARED_CACHE;
    }
    if (wrflag > 1) {
      for (TableLock* it = bt->locks; it; it = it->next) {
        if (it->owner != p) return TAVRIN_TABLE_LOCKED_SHARED_CACHE;
      }
    }
    rc = querySharedCacheTableLock(p, 1, READ_LOCK);
    if (rc != TAVRIN_OK) return rc;
  }
  do {
    // Each attempt starts afresh: a busy result of the previous one must not end this one.
    rc = TAVRIN_OK;
    bool loaded = bt->page1 != nullptr;
    while (bt->page1 == nullptr && rc == TAVRIN_OK) rc = lockBtree(bt);
    if (rc == TAVRIN_OK && !loaded && bt->inTransaction == TRANS_NONE) {
      bt->btsFlags &= static_cast<u16>(~BTS_INITIALLY_EMPTY);
      if (bt->pageCount == 0) bt->btsFlags |= BTS_INITIALLY_EMPTY;
    }
    if (rc == TAVRIN_OK && wrflag) {
      if (bt->btsFlags & BTS_READ_ONLY) {
        rc = TAVRIN_READ_ONLY;
      } else {
        rc = tavrin3PagerBegin(bt->pager, wrflag > 1, 0);
        if (rc == TAVRIN_OK) {
          rc = newDatabase(bt);
        } else if (rc == TAVRIN_DB_LOCKED_SNAPSHOT && bt->inTransaction == TRANS_NONE) {
          rc = TAVRIN_DB_LOCKED;
        }
      }
    }
    if (rc != TAVRIN_OK) unlockBtreeIfUnused(bt);
  } while ((rc & 0xff) == TAVRIN_DB_LOCKED && bt->inTransaction == TRANS_NONE && btreeInvokeBusyHandler(bt));

  if (rc == TAVRIN_OK) {
    if (p->inTrans == TRANS_NONE) {
      bt->transactionCount++;
      if (p->sharable) {
        p->lock.kind = READ_LOCK;
        p->lock.next = bt->locks;
        bt->locks = &p->lock;
      }
    }
    p->inTrans = wrflag ? TRANS_WRITE : TRANS_READ;
    if (p->inTrans > bt->inTransaction) bt->inTransaction = p->inTrans;
    if (wrflag) {
      bt->writer = p;
      bt->btsFlags &= static_cast<u16>(~BTS_EXCLUSIVE);
      if (wrflag > 1) bt->btsFlags |= BTS_EXCLUSIVE;
      BtreePage* p1 = bt->page1;
      if (bt->pageCount != tavrin3Get4byte(&p1->data[28])) {
        rc = tavrin3PagerWrite(p1->dbPage);
        if (rc == TAVRIN_OK) tavrin3Put4byte(&p1->data[28], bt->pageCount);
      }
    }
  }
trans_begun:
  if (rc == TAVRIN_OK) {
    if (schemaVersion) *schemaVersion = static_cast<int>(tavrin3Get4byte(&bt->page1->data[40]));
    // Savepoints the connection opened before this write transaction (or since it began) get
    // their pager levels now, so that rolling one back has a starting point to return to.
    if (wrflag && p->db && p->db->savepointCount > 0) {
      rc = tavrin3PagerOpenSavepoint(bt->pager, p->db->savepointCount);
    }
  }
  return rc;
}

// Makes the changes durable but does not end the transaction, so p->inTrans is left alone and the
// caller can still roll back. Auto-vacuum has to come first, because it moves pages and settles
// the final size that the pager commits.
int tavrin3BtreeCommitPhaseOne(Btree* p, const char* superJournal) {
  int rc = TAVRIN_OK;
  if (p->inTrans == TRANS_WRITE) {
    BtreeLock guard(p);
    SharedBtree* bt = p->bt;
    if (bt->autoVacuum) {
      rc = btreeAutoVacuumCommit(p);
      if (rc != TAVRIN_OK) return rc;
      if (bt->truncateAtCommit) tavrin3PagerTruncateImage(bt->pager, bt->pageCount);
    }
    rc = tavrin3PagerCommitPhaseOne(bt->pager, superJournal, 0);
  }
  return rc;
}

// Ends the transaction after phase one. If the pager fails, the handle stays in its write
// transaction, unless cleanupOnly is set, in which case the state is wound down regardless.
int tavrin3BtreeCommitPhaseTwo(Btree* p, int cleanupOnly) {
  if (p->inTrans == TRANS_NONE) return TAVRIN_OK;
  BtreeLock guard(p);
  SharedBtree* bt = p->bt;
  if (p->inTrans == TRANS_WRITE) {
    int rc = tavrin3PagerCommitPhaseTwo(bt->pager);
    if (rc != TAVRIN_OK && !cleanupOnly) return rc;
    // The count of open transactions drops once, in btreeEndTransaction; dropping it here too
    // would leave the shared state believing no transaction ever ends.
    bt->inTransaction = TRANS_READ;
    clearHasContent(bt);
  }
  btreeEndTransaction(p);
  return TAVRIN_OK;
}

// Holding the mutex across both phases keeps other handles of the shared state from getting in
// between them.
int tavrin3BtreeCommit(Btree* p) {
  BtreeLock guard(p);
  int rc = tavrin3BtreeCommitPhaseOne(p, nullptr);
  if (rc == TAVRIN_OK) rc = tavrin3BtreeCommitPhaseTwo(p, 0);
  return rc;
}

// Acts on the cursors of all handles of the shared state, not just those of p. With writeOnly,
// read cursors save their position and can carry on later; the others go to CURSOR_FAULT with
// errCode kept in skipNext. If saving fails, every cursor is tripped with that error.
int tavrin3BtreeTripAllCursors(Btree* p, int errCode, int writeOnly) {
  int rc = TAVRIN_OK;
  BtreeLock guard(p);
  for (BtreeCursor* c = p->bt->cursors; c; c = c->next) {
    if (writeOnly && !(c->curFlags & BTCF_WRITE)) {
      if (c->state == CURSOR_VALID || c->state == CURSOR_SKIPNEXT) {
        rc = btreeSaveCursorPosition(c);
        if (rc != TAVRIN_OK) {
          (void)tavrin3BtreeTripAllCursors(p, rc, 0);
          return rc;
        }
      }
    } else {
      btreeReleaseAllCursorPages(c);
      tavrin3_free(c->key);
      c->key = nullptr;
      c->state = CURSOR_FAULT;
      c->skipNext = errCode;
    }
    btreeReleaseAllCursorPages(c);
  }
  return rc;
}

// With a tripCode of TAVRIN_OK, cursors are saved so that they survive; if saving fails, that
// error trips them all. Cursors let go of their pages before the pager restores the old content.
// Without a write transaction only the common ending runs, which is what tavrin3BtreeClose relies
// on for idle handles.
int tavrin3BtreeRollback(Btree* p, int tripCode, int writeOnly) {
  BtreeLock guard(p);
  SharedBtree* bt = p->bt;
  int rc = TAVRIN_OK;
  if (tripCode == TAVRIN_OK) {
    rc = tripCode = saveAllCursors(bt, 0, nullptr);
    if (rc != TAVRIN_OK) writeOnly = 0;
  }
  if (tripCode) {
    int rc2 = tavrin3BtreeTripAllCursors(p, tripCode, writeOnly);
    if (rc2 != TAVRIN_OK) rc = tripCode = rc2;
  }
  if (p->inTrans == TRANS_WRITE) {
    int rc2 = tavrin3PagerRollback(bt->pager);
    if (rc2 != TAVRIN_OK) rc = rc2;
    BtreePage* page1;
    // The count in memory may include pages that the rollback removed, so it is read again from
    // the restored page 1.
    if (btreeGetPage(bt, 1, &page1, 0) == TAVRIN_OK) {
      setPageCountFromPage1(bt, page1);
      releasePageOne(page1);
    }
    bt->inTransaction = TRANS_READ;
    clearHasContent(bt);
  }
  btreeEndTransaction(p);
  return rc;
}

int btreeBeginStmt(Btree* p, int statement) {
  BtreeLock guard(p);
  // Outside a write transaction there is nothing to undo, so no savepoint is opened.
  if (p->inTrans != TRANS_WRITE) return TAVRIN_OK;
  return tavrin3PagerOpenSavepoint(p->bt->pager, statement);
}

int tavrin3BtreeSavepoint(Btree* p, int op, int index) {
  int rc = TAVRIN_OK;
  if (p && p->inTrans == TRANS_WRITE) {
    BtreeLock guard(p);
    SharedBtree* bt = p->bt;
    // Restoring pages would invalidate what the cursors point at, so their positions are saved
    // first; if that fails, the savepoint is not touched.
    if (op == SAVEPOINT_ROLLBACK) rc = saveAllCursors(bt, 0, nullptr);
    if (rc == TAVRIN_OK) rc = tavrin3PagerSavepoint(bt->pager, op, index);
    if (rc == TAVRIN_OK) {
      // A negative index undoes the whole transaction. If the database was empty when it began,
      // the count returns to 0 so that newDatabase sees an empty database again.
      if (index < 0 && (bt->btsFlags & BTS_INITIALLY_EMPTY)) bt->pageCount = 0;
      rc = newDatabase(bt);
      setPageCountFromPage1(bt, bt->page1);
    }
  }
  return rc;
}

// ---------------------------------------------------------------- meta values and settings

void btreeGetMeta(Btree* p, int idx, u32* value) {
  // The data version is not a stored meta value; it is the pager's counter plus the handle's own.
  // Others come from the pinned page 1, so without a transaction, or with an index outside 0 to
  // 15, the result is 0.
  BtreeLock guard(p);
  SharedBtree* bt = p->bt;
  if (idx == BTREE_DATA_VERSION) {
    *value = tavrin3PagerDataVersion(bt->pager) + p->dataVersion;
  } else if (bt->page1 && idx >= 0 && idx < 16) {
    *value = tavrin3Get4byte(&bt->page1->data[36 + 4 * idx]);
  } else {
    *value = 0;
  }
}

int tavrin3BtreeUpdateMeta(Btree* p, int idx, u32 value) {
  BtreeLock guard(p);
  SharedBtree* bt = p->bt;
  // Index 0 can be read through btreeGetMeta but not set here. Index 15 is bytes 96 to 99, the end
  // of the 100-byte header.
  if (p->inTrans != TRANS_WRITE || idx < 1 || idx > 15) return TAVRIN_MISUSE_BKPT;
  int rc = tavrin3PagerWrite(bt->page1->dbPage);
  if (rc == TAVRIN_OK) {
    tavrin3Put4byte(&bt->page1->data[36 + 4 * idx], value);
    // The cached flag must follow the header, because lockBtree reads it only when page 1 is
    // loaded.
    if (idx == BTREE_INCR_VACUUM) bt->incrVacuum = static_cast<u8>(value ? 1 : 0);
  }
  return rc;
}

// Looks at the format bytes in a read transaction and takes an exclusive one only if they differ.
// The data pointer stays valid through the upgrade because page 1 remains pinned. The transaction
// is left open for the caller to commit.
int tavrin3BtreeSetVersion(Btree* p, int version) {
  SharedBtree* bt = p->bt;
  if (version == 1) bt->btsFlags |= BTS_NO_WAL;
  int rc = tavrin3BtreeBeginTrans(p, 0, nullptr);
  if (rc == TAVRIN_OK) {
    u8* data = bt->page1->data;
    if (data[18] != version || data[19] != version) {
      rc = tavrin3BtreeBeginTrans(p, 2, nullptr);
      if (rc == TAVRIN_OK) rc = tavrin3PagerWrite(bt->page1->dbPage);
      if (rc == TAVRIN_OK) {
        data[18] = static_cast<u8>(version);
        data[19] = static_cast<u8>(version);
      }
    }
  }
  bt->btsFlags &= static_cast<u16>(~BTS_NO_WAL);
  return rc;
}

int tavrin3BtreeSetPageSize(Btree* p, int pageSize, int reserve, int fix) {
  BtreeLock guard(p);
  SharedBtree* bt = p->bt;
  if (reserve < 0) reserve = bt->reserveWanted;
  bt->reserveWanted = static_cast<u8>(reserve);
  // The reserve can grow but not shrink: with 4096-byte pages and 4084 usable, x is 12, and a
  // request for 8 becomes 12. The wish is stored even when the fixed page size leads to a refusal.
  int x = static_cast<int>(bt->pageSize - bt->usableSize);
  if (reserve < x) reserve = x;
  if (bt->btsFlags & BTS_PAGESIZE_FIXED) return TAVRIN_READ_ONLY;
  if (pageSize >= 512 && pageSize <= 65536 && ((pageSize - 1) & pageSize) == 0) {
    // A 512-byte page with more than 32 reserved bytes would leave fewer than the 480 that
    // lockBtree demands, so the page size is doubled.
    if (reserve > 32 && pageSize == 512) pageSize = 1024;
    bt->pageSize = static_cast<u32>(pageSize);
    freeTempSpace(bt);
  }
  int rc = tavrin3PagerSetPagesize(bt->pager, &bt->pageSize, reserve);
  bt->usableSize = bt->pageSize - static_cast<u32>(reserve);
  computeLimits(bt);
  if (fix) bt->btsFlags |= BTS_PAGESIZE_FIXED;
  return rc;
}

int btreeGetPageSize(Btree* p) { return static_cast<int>(p->bt->pageSize); }

int btreeGetReserve(Btree* p) {
  BtreeLock guard(p);
  int n = static_cast<int>(p->bt->pageSize - p->bt->usableSize);
  return n > p->bt->reserveWanted ? n : p->bt->reserveWanted;
}

// Once the page size is fixed, auto-vacuum can no longer be switched on or off, but changing
// between full and incremental is still allowed.
int btreeSetAutoVacuum(Btree* p, int autoVacuum) {
  BtreeLock guard(p);
  SharedBtree* bt = p->bt;
  u8 av = static_cast<u8>(autoVacuum ? 1 : 0);
  if ((bt->btsFlags & BTS_PAGESIZE_FIXED) && av != bt->autoVacuum) return TAVRIN_READ_ONLY;
  bt->autoVacuum = av;
  bt->incrVacuum = static_cast<u8>(autoVacuum == BTREE_AUTOVACUUM_INCR ? 1 : 0);
  return TAVRIN_OK;
}

int btreeGetAutoVacuum(Btree* p) {
  SharedBtree* bt = p->bt;
  return !bt->autoVacuum ? BTREE_AUTOVACUUM_NONE : !bt->incrVacuum ? BTREE_AUTOVACUUM_FULL : BTREE_AUTOVACUUM_INCR;
}

// A negative newFlag only queries. The division turns the flag bits back into the numbers 0, 1 and
// 2 that newFlag takes, which requires BTS_OVERWRITE to be twice BTS_SECURE_DELETE.
int btreeSecureDelete(Btree* p, int newFlag) {
  BtreeLock guard(p);
  SharedBtree* bt = p->bt;
  if (newFlag >= 0) {
    bt->btsFlags &= static_cast<u16>(~BTS_FAST_SECURE);
    if (newFlag == 1) bt->btsFlags |= BTS_SECURE_DELETE;
    if (newFlag == 2) bt->btsFlags |= BTS_OVERWRITE;
  }
  return (bt->btsFlags & BTS_FAST_SECURE) / BTS_SECURE_DELETE;
}

// Returns the count cached when page 1 was loaded; without an open transaction another process may
// have changed the file since.
Pgno btreeLastPage(Btree* p) { return p->bt->pageCount; }
Pgno btreeMaxPageCount(Btree* p, Pgno n) { return tavrin3PagerMaxPageCount(p->bt->pager, n); }
void btreeSetCacheSize(Btree* p, int pages) { tavrin3PagerSetCacheSize(p->bt->pager, pages); }
int tavrin3BtreeSetSpillSize(Btree* p, int pages) { return tavrin3PagerSetSpillSize(p->bt->pager, pages); }
void btreeSetMmapLimit(Btree* p, i64 limit) { tavrin3PagerSetMmapLimit(p->bt->pager, limit); }
void tavrin3BtreeSetPagerFlags(Btree* p, unsigned flags) { tavrin3PagerSetFlags(p->bt->pager, flags); }
int btreeTxnState(Btree* p) { return p ? p->inTrans : 0; }
Pager* btreePager(Btree* p) { return p->bt->pager; }
const char* btreeGetFilename(Btree* p) { return tavrin3PagerFilename(p->bt->pager, 1); }
const char* btreeGetJournalname(Btree* p) { return tavrin3PagerJournalname(p->bt->pager); }
int btreeIsReadonly(Btree* p) { return (p->bt->btsFlags & BTS_READ_ONLY) || p->readOnly; }

// The first call with a positive size allocates a zeroed schema for all handles of the shared
// state, and later sizes are ignored. A size of 0 only asks for it, and null means that none
// exists or memory ran out.
void* btreeSchema(Btree* p, int size, void (*freeSchema)(void*)) {
  BtreeLock guard(p);
  SharedBtree* bt = p->bt;
  if (!bt->schema && size > 0) {
    bt->schema = tavrin3MallocZero(static_cast<u64>(size));
    bt->freeSchema = freeSchema;
  }
  return bt->schema;
}

int tavrin3BtreeCheckpoint(Btree* p, int mode, int* nLog, int* nCkpt) {
  BtreeLock guard(p);
  // Looks at the shared state, so a transaction of another handle also prevents the checkpoint.
  if (p->bt->inTransaction != TRANS_NONE) return TAVRIN_TABLE_LOCKED;
  return tavrin3PagerCheckpoint(p->bt->pager, p->db, mode, nLog, nCkpt);
}

// ---------------------------------------------------------------- table locks

int btreeLockTable(Btree* p, Pgno table, int isWrite) {
  if (!p->sharable) return TAVRIN_OK;
  BtreeLock guard(p);
  u8 kind = isWrite ? WRITE_LOCK : READ_LOCK;
  int rc = querySharedCacheTableLock(p, table, kind);
  if (rc != TAVRIN_OK) return rc;
  SharedBtree* bt = p->bt;
  TableLock* lock = nullptr;
  for (TableLock* it = bt->locks; it; it = it->next) {
    if (it->table == table && it->owner == p) {
      lock = it;
      break;
    }
  }
  if (!lock) {
    lock = static_cast<TableLock*>(tavrin3MallocZero(sizeof(TableLock)));
    if (!lock) return TAVRIN_NO_MEMORY;
    lock->table = table;
    lock->owner = p;
    lock->next = bt->locks;
    bt->locks = lock;
  }
  // A lock is only ever raised here: asking to read a table already locked for writing keeps the
  // write lock. It lasts until the transaction ends or is downgraded.
  if (kind > lock->kind) lock->kind = kind;
  return TAVRIN_OK;
}

// Reports whether another handle stands in the way of reading table 1, without taking a lock.
int btreeSchemaLocked(Btree* p) {
  BtreeLock guard(p);
  return querySharedCacheTableLock(p, 1, READ_LOCK);
}

// Only stores the setting; handles already open stay as they are, since sharing is decided in
// tavrin3BtreeOpen from the flags it is given.
int tavrin3_enable_shared_cache(int enable) {
  tavrin3Config.sharedCacheEnabled = enable;
  return TAVRIN_OK;
}
