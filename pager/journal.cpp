// The rollback journal: header and page records, syncing, both commit phases, ending a
// transaction per journal mode, rollback and hot-journal playback, savepoints with their
// sub-journal, and the super-journal of transactions spanning several databases.
#include <cstring>

#include "core/global.h"
#include "core/malloc.h"
#include "os/os.h"
#include "pager/memjournal.h"
#include "pager/pager_int.h"

namespace {

bool endsWith(const char* z, const char* suffix) {
  const size_t n = std::strlen(z), k = std::strlen(suffix);
  return n >= k && std::strcmp(z + n - k, suffix) == 0;
}

i64 journalHdrOffset(const Pager* p) {
  const i64 s = p->sectorSize;
  return p->journalOff ? ((p->journalOff - 1) / s + 1) * s : 0;
}

i64 journalRecordSize(const Pager* p) { return p->pageSize + 8; }

int addToSavepoints(Pager* p, Pgno pgno) {
  int rc = TAVRIN_OK;
  for (int i = 0; i < p->nSavepoint; i++) {
    PagerSavepoint* s = &p->savepoints[i];
    if (pgno <= s->orig) rc |= tavrin3BitvecSet(s->inSavepoint, pgno);
  }
  return rc;
}

// True when the caller's temporary database should be written out at commit (an ordinary file
// always is; a temporary one only once a quarter of its cache is dirty).
bool pagerFlushOnCommit(Pager* p, int isCommit) {
  if (!p->tempFile) return true;
  if (!isCommit) return false;
  if (!isOpen(p->fd)) return false;
  const int cachePages = pcacheCachePages(p->pcache);
  return cachePages > 0 && static_cast<i64>(pcacheDirtyCount(p->pcache)) * 100 / cachePages >= 25;
}

int zeroJournalHdr(Pager* p, bool doTruncate) {
  int rc = TAVRIN_OK;
  if (p->journalOff) {
    const i64 limit = p->journalSizeLimit;
    if (doTruncate || limit == 0) {
      rc = tavrin3OsTruncate(p->jfd, 0);
    } else {
      static const u8 kZero[JOURNAL_HDR_FIXED] = {};
      rc = tavrin3OsWrite(p->jfd, kZero, sizeof(kZero), 0);
    }
    if (rc == TAVRIN_OK && !p->noSync) rc = tavrin3OsSync(p->jfd, TAVRIN_SYNC_DATAONLY | p->syncFlags);
    if (rc == TAVRIN_OK && limit > 0) {
      i64 sz = 0;
      rc = tavrin3OsFileSize(p->jfd, &sz);
      if (rc == TAVRIN_OK && sz > limit) rc = tavrin3OsTruncate(p->jfd, limit);
    }
  }
  return rc;
}

// Reads the header at the next sector boundary. TAVRIN_DONE: no valid header there.
int readJournalHdr(Pager* p, int isHot, i64 szJ, u32* nRec, u32* dbSize) {
  p->journalOff = journalHdrOffset(p);
  const i64 hdrOff = p->journalOff;
  // At offset 0 the writer's sector size is not known yet: require only the bytes that carry
  // the header's fields, then measure with the sector size the header itself records.
  const i64 need = hdrOff == 0 ? JOURNAL_HDR_FIXED : p->sectorSize;
  if (hdrOff + need > szJ) return TAVRIN_DONE;
  u8 hdr[JOURNAL_HDR_FIXED];
  int rc = tavrin3OsRead(p->jfd, hdr, sizeof(hdr), hdrOff);
  if (rc == TAVRIN_IO_ERROR_SHORT_READ) return TAVRIN_DONE;
  if (rc != TAVRIN_OK) return rc;
  if ((isHot || hdrOff != p->journalHdr) && std::memcmp(hdr, kJournalMagic, 8) != 0) return TAVRIN_DONE;
  *nRec = get4(hdr + 8);
  p->cksumInit = get4(hdr + 12);
  *dbSize = get4(hdr + 16);
  if (hdrOff == 0) {
    u32 sector = get4(hdr + 20);
    u32 pageSize = get4(hdr + 24);
    if (pageSize == 0) pageSize = static_cast<u32>(p->pageSize);
    if (pageSize < 512 || pageSize > MAX_PAGE_SIZE || (pageSize & (pageSize - 1)) != 0 || sector < 32 ||
        sector > MAX_PAGE_SIZE || (sector & (sector - 1)) != 0) {
      return TAVRIN_DONE;
    }
    if (hdrOff + sector > szJ) return TAVRIN_DONE;
    u32 want = pageSize;
    rc = tavrin3PagerSetPagesize(p, &want, -1);
    if (rc != TAVRIN_OK) return rc;
    // Records of another page size cannot be applied while pages are referenced.
    if (want != pageSize) return TAVRIN_CORRUPT_BKPT;
    p->sectorSize = sector;
  }
  p->journalOff += p->sectorSize;
  return TAVRIN_OK;
}

// Plays back one record at *off of the main journal (isMain) or the sub-journal.
int playbackOnePage(Pager* p, i64* off, Bitvec* done, int isMain, int isSavepoint) {
  u8* data = reinterpret_cast<u8*>(p->tmpSpace);
  tavrin3_file* jfd = isMain ? p->jfd : p->sjfd;
  u32 pgno = 0;
  int rc = read32(jfd, *off, &pgno);
  if (rc != TAVRIN_OK) return rc;
  rc = tavrin3OsRead(jfd, data, static_cast<int>(p->pageSize), *off + 4);
  if (rc != TAVRIN_OK) return rc;
  *off += p->pageSize + 4 + (isMain ? 4 : 0);
  if (pgno == 0 || pgno == p->lockBytePgno) return TAVRIN_DONE;
  if (pgno > p->dbSize || (done && tavrin3BitvecTest(done, pgno))) return TAVRIN_OK;
  if (isMain) {
    u32 cksum = 0;
    rc = read32(jfd, *off - 4, &cksum);
    if (rc != TAVRIN_OK) return rc;
    if (!isSavepoint && pagerCksum(p, data) != cksum) return TAVRIN_DONE;
  }
  if (done) {
    rc = tavrin3BitvecSet(done, pgno);
    if (rc != TAVRIN_OK) return rc;
  }
  if (pgno == 1) p->reserveBytes = data[20];

  CachedPage* pg = nullptr;
  if (tavrin3_pcache_page* base = pcacheGet(p->pcache, pgno, 0)) {
    auto* cp = static_cast<CachedPage*>(base->extra);
    if (cp->base) pg = pcacheGetFinish(p->pcache, pgno, base);
  }
  const bool synced = isMain ? (p->noSync || *off <= p->journalHdr) : (pg == nullptr || !(pg->flags & PAGE_NEED_SYNC));
  if (isOpen(p->fd) && (p->state >= PAGER_STATE_WRITER_FILE_CHANGED || p->state == PAGER_STATE_OPEN) && synced) {
    rc = tavrin3OsWrite(p->fd, data, static_cast<int>(p->pageSize), static_cast<i64>(pgno - 1) * p->pageSize);
    if (pgno > p->dbFileSize) p->dbFileSize = pgno;
  } else if (!isMain && pg == nullptr) {
    // The page must be restored in the cache and written later: fetch it without spilling,
    // as a spill now could write a page the sub-journal has yet to restore.
    p->doNotSpill |= SPILLFLAG_ROLLBACK;
    rc = tavrin3PagerGet(p, pgno, &pg, FETCH_NO_CONTENT);
    p->doNotSpill &= static_cast<u8>(~SPILLFLAG_ROLLBACK);
    if (rc != TAVRIN_OK) return rc;
    pcacheMakeDirty(pg);
  }
  if (pg) {
    std::memcpy(pg->data, data, static_cast<size_t>(p->pageSize));
    if (p->reinit) p->reinit(pg);
    if (pgno == 1) std::memcpy(p->fileVersion, data + 24, sizeof(p->fileVersion));
    tavrin3PcacheRelease(pg);
  }
  return rc;
}

// Deletes super-journal `super` unless another database's journal still points at it. The name
// must have the library's form, and the file must list this pager's journal: a crafted journal
// can then never make the pager read or delete files it did not create.
int pagerDeleteSuperJournal(Pager* p, const char* super) {
  if (!isSuperJournalName(super)) return TAVRIN_OK;
  tavrin3_file* file = nullptr;
  int rc = tavrin3OsOpenMalloc(p->vfs, super, &file, TAVRIN_OPEN_READ_ONLY | TAVRIN_OPEN_SUPER_JOURNAL, nullptr);
  if (rc != TAVRIN_OK) return rc;
  i64 size = 0;
  rc = tavrin3OsFileSize(file, &size);
  if (rc != TAVRIN_OK || size > 0x7fff0000) {
    tavrin3OsCloseFree(file);
    return rc;
  }
  tavrin3_file* child = nullptr;
  // A child's pointer matters only if it equals `super`, so room for that name is enough: any
  // other name, longer ones included, means the child belongs to another transaction.
  const u32 cap = static_cast<u32>(std::strlen(super)) + 2;
  char* list = static_cast<char*>(tavrin3MallocZero(static_cast<u64>(size) + 2 + cap));
  if (list == nullptr) {
    tavrin3OsCloseFree(file);
    return TAVRIN_NO_MEMORY;
  }
  char* ptr = list + size + 2;
  bool listsMe = false;
  bool inUse = false;
  if (size > 0) rc = tavrin3OsRead(file, list, static_cast<int>(size), 0);
  for (char* z = list; rc == TAVRIN_OK && z < list + size && !inUse; z += std::strlen(z) + 1) {
    if (*z == 0 || !endsWith(z, "-journal")) continue;
    if (std::strcmp(z, p->journalName) == 0) listsMe = true;
    int exists = 0;
    rc = tavrin3OsAccess(p->vfs, z, TAVRIN_ACCESS_EXISTS, &exists);
    if (rc != TAVRIN_OK || !exists) continue;
    rc = tavrin3OsOpenMalloc(p->vfs, z, &child, TAVRIN_OPEN_READ_ONLY | TAVRIN_OPEN_MAIN_JOURNAL, nullptr);
    if (rc != TAVRIN_OK) break;
    rc = readSuperJournal(child, ptr, cap);
    tavrin3OsCloseFree(child);
    child = nullptr;
    if (rc == TAVRIN_OK && ptr[0] && std::strcmp(ptr, super) == 0) inUse = true;
  }
  tavrin3OsCloseFree(file);
  if (rc == TAVRIN_OK && listsMe && !inUse) rc = tavrin3OsDelete(p->vfs, super, 0);
  tavrin3_free(list);
  return rc;
}

int writeSuperJournal(Pager* p, const char* super) {
  if (super == nullptr || p->journalMode == PAGER_JOURNALMODE_MEMORY || !isOpen(p->jfd)) return TAVRIN_OK;
  p->setSuper = 1;
  const u32 n = static_cast<u32>(std::strlen(super));
  u32 cksum = 0;
  for (u32 i = 0; i < n; i++) cksum += static_cast<u8>(super[i]);
  if (p->fullSync) p->journalOff = journalHdrOffset(p);
  const i64 off = p->journalOff;
  int rc = write32(p->jfd, off, p->lockBytePgno);
  if (rc == TAVRIN_OK) rc = tavrin3OsWrite(p->jfd, super, static_cast<int>(n), off + 4);
  if (rc == TAVRIN_OK) rc = write32(p->jfd, off + 4 + n, n);
  if (rc == TAVRIN_OK) rc = write32(p->jfd, off + 8 + n, cksum);
  if (rc == TAVRIN_OK) rc = tavrin3OsWrite(p->jfd, kJournalMagic, 8, off + 12 + n);
  if (rc != TAVRIN_OK) return rc;
  p->journalOff += n + 20;
  i64 size = 0;
  rc = tavrin3OsFileSize(p->jfd, &size);
  if (rc == TAVRIN_OK && size > p->journalOff) rc = tavrin3OsTruncate(p->jfd, p->journalOff);
  return rc;
}

int pagerIncrChangeCounter(Pager* p) {
  if (p->changeCountDone || p->dbSize == 0) return TAVRIN_OK;
  CachedPage* page1 = nullptr;
  int rc = tavrin3PagerGet(p, 1, &page1, 0);
  if (rc == TAVRIN_OK) rc = tavrin3PagerWrite(page1);
  if (rc == TAVRIN_OK) {
    pagerWriteChangeCounter(p, page1);
    p->changeCountDone = 1;
  }
  tavrin3PagerUnref(page1);
  return rc;
}

// The super-journal name recorded at the end of the journal, if it has the library's own form;
// else "". It is placed behind four zero bytes (the VFS may look there), in the pager's buffer
// when it fits and otherwise in a block *heap the caller frees. A valid name is as long as the
// longest path plus its suffix, which can exceed a small page: cutting it to the buffer would
// make a committed multi-database transaction look like a single-database one and undo it.
int pagerReadSuperName(Pager* p, char** out, char** heap) {
  *heap = nullptr;
  std::memset(p->tmpSpace, 0, 6);
  *out = p->tmpSpace + 4;
  u32 len = 0;
  int rc = superJournalLength(p->jfd, &len);
  // Names this library forms are a path the VFS accepts followed by a 12-byte suffix.
  if (rc != TAVRIN_OK || len == 0 || len > static_cast<u32>(p->vfs->maxPathname) + 12) return rc;
  const u32 need = len + 2;
  char* buf = p->tmpSpace + 4;
  if (need > p->pageSize + 4) {
    char* block = static_cast<char*>(tavrin3MallocZero(4 + static_cast<u64>(need)));
    if (block == nullptr) return TAVRIN_NO_MEMORY;
    *heap = block;
    buf = block + 4;
    *out = buf;
  }
  rc = readSuperJournal(p->jfd, buf, need);
  if (rc == TAVRIN_OK && buf[0] && !isSuperJournalName(buf)) buf[0] = 0;
  return rc;
}

int pagerPlaybackSavepoint(Pager* p, PagerSavepoint* sp) {
  const i64 szJ = p->journalOff;
  Bitvec* done = nullptr;
  if (sp) {
    done = tavrin3BitvecCreate(sp->orig);
    if (done == nullptr) return TAVRIN_NO_MEMORY;
  }
  p->dbSize = sp ? sp->orig : p->dbOrigSize;
  p->changeCountDone = p->tempFile;
  int rc = TAVRIN_OK;
  if (sp) {
    const i64 hdrOff = sp->hdrOffset ? sp->hdrOffset : szJ;
    p->journalOff = sp->offset;
    while (rc == TAVRIN_OK && p->journalOff < hdrOff) rc = playbackOnePage(p, &p->journalOff, done, 1, 1);
  } else {
    p->journalOff = 0;
  }
  while (rc == TAVRIN_OK && p->journalOff < szJ) {
    u32 nRec = 0, dummy = 0;
    rc = readJournalHdr(p, 0, szJ, &nRec, &dummy);
    if (rc != TAVRIN_OK) break;
    if (nRec == 0 && p->journalHdr + p->sectorSize == p->journalOff) {
      nRec = static_cast<u32>((szJ - p->journalOff) / journalRecordSize(p));
    }
    for (u32 i = 0; rc == TAVRIN_OK && i < nRec && p->journalOff < szJ; i++) {
      rc = playbackOnePage(p, &p->journalOff, done, 1, 1);
    }
  }
  if (rc == TAVRIN_DONE) rc = TAVRIN_OK;
  if (sp && rc == TAVRIN_OK) {
    i64 off = static_cast<i64>(sp->subRec) * (p->pageSize + 4);
    for (u32 i = sp->subRec; rc == TAVRIN_OK && i < p->nSubRec; i++) rc = playbackOnePage(p, &off, done, 0, 1);
    if (rc == TAVRIN_DONE) rc = TAVRIN_OK;
  }
  tavrin3BitvecDestroy(done);
  if (rc == TAVRIN_OK) p->journalOff = szJ;
  return rc;
}

}  // namespace

// ---------------------------------------------------------------- small helpers

int read32(tavrin3_file* f, i64 off, u32* out) {
  u8 b[4];
  int rc = tavrin3OsRead(f, b, 4, off);
  *out = rc == TAVRIN_OK ? get4(b) : 0;
  return rc;
}

int write32(tavrin3_file* f, i64 off, u32 v) {
  u8 b[4];
  put4(b, v);
  return tavrin3OsWrite(f, b, 4, off);
}

u32 pagerCksum(const Pager* p, const u8* data) {
  u32 cksum = p->cksumInit;
  for (i64 i = p->pageSize - 200; i > 0; i -= 200) cksum += data[i];
  return cksum;
}

bool isSuperJournalName(const char* name) {
  const size_t n = std::strlen(name);
  if (n <= 12) return false;
  const char* z = name + n - 12;
  if (std::strncmp(z, "-mj", 3) != 0 || z[9] != '9') return false;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  for (int i = 3; i < 12; i++) {
    if (i != 9 && !hex(z[i])) return false;
  }
  return true;
}

int superJournalLength(tavrin3_file* f, u32* len) {
  *len = 0;
  i64 size = 0;
  int rc = tavrin3OsFileSize(f, &size);
  if (rc != TAVRIN_OK || size < 16) return rc;
  u8 tail[16];
  rc = tavrin3OsRead(f, tail, 16, size - 16);
  if (rc != TAVRIN_OK) return rc;
  const u32 n = get4(tail);
  if (n <= size - 16 && std::memcmp(tail + 8, kJournalMagic, 8) == 0) *len = n;
  return TAVRIN_OK;
}

int readSuperJournal(tavrin3_file* f, char* buf, u32 n) {
  buf[0] = 0;
  if (n < 2) return TAVRIN_OK;
  i64 size = 0;
  int rc = tavrin3OsFileSize(f, &size);
  if (rc != TAVRIN_OK || size < 16) return rc;
  u8 tail[16];
  rc = tavrin3OsRead(f, tail, 16, size - 16);
  if (rc != TAVRIN_OK) return rc;
  const u32 len = get4(tail);
  const u32 cksum = get4(tail + 4);
  // The name and its two terminating zeros must fit the caller's buffer.
  if (len == 0 || static_cast<u64>(len) + 2 > n || len > size - 16 || std::memcmp(tail + 8, kJournalMagic, 8) != 0) {
    return TAVRIN_OK;
  }
  rc = tavrin3OsRead(f, buf, static_cast<int>(len), size - 16 - len);
  if (rc != TAVRIN_OK) {
    buf[0] = 0;
    return rc;
  }
  u32 sum = 0;
  for (u32 i = 0; i < len; i++) sum += static_cast<u8>(buf[i]);
  u32 end = sum == cksum ? len : 0;
  buf[end] = 0;
  buf[end + 1] = 0;
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- journal records

int writeJournalHdr(Pager* p) {
  const i64 nHeader = p->pageSize < p->sectorSize ? p->pageSize : p->sectorSize;
  for (int i = 0; i < p->nSavepoint; i++) {
    if (p->savepoints[i].hdrOffset == 0) p->savepoints[i].hdrOffset = p->journalOff;
  }
  p->journalHdr = p->journalOff = journalHdrOffset(p);
  u8* hdr = reinterpret_cast<u8*>(p->tmpSpace);
  std::memset(hdr, 0, static_cast<size_t>(nHeader));
  const int dc = isOpen(p->fd) ? tavrin3OsDeviceCharacteristics(p->fd) : 0;
  if (p->noSync || p->journalMode == PAGER_JOURNALMODE_MEMORY || (dc & TAVRIN_DEVCAP_SAFE_APPEND)) {
    // Nobody will rewrite this header after a sync: mark it valid now, records up to the end.
    std::memcpy(hdr, kJournalMagic, 8);
    put4(hdr + 8, JOURNAL_COUNT_TO_EOF);
  }
  tavrin3_randomness(4, &p->cksumInit);
  put4(hdr + 12, p->cksumInit);
  put4(hdr + 16, p->dbOrigSize);
  put4(hdr + 20, p->sectorSize);
  put4(hdr + 24, static_cast<u32>(p->pageSize));
  int rc = TAVRIN_OK;
  // A sector larger than the page is written piece by piece: the header fields in the first
  // piece, zeros in the rest of the sector.
  for (i64 written = 0; rc == TAVRIN_OK && written < p->sectorSize; written += nHeader) {
    rc = tavrin3OsWrite(p->jfd, hdr, static_cast<int>(nHeader), p->journalOff);
    p->journalOff += nHeader;
    if (written == 0) std::memset(hdr, 0, JOURNAL_HDR_FIXED);
  }
  return rc;
}

int pagerAddPageToRollbackJournal(CachedPage* pg) {
  Pager* p = pg->pager;
  const u8* data = static_cast<const u8*>(pg->data);
  const u32 cksum = pagerCksum(p, data);
  pg->flags |= PAGE_NEED_SYNC;
  int rc = write32(p->jfd, p->journalOff, pg->pgno);
  if (rc == TAVRIN_OK) rc = tavrin3OsWrite(p->jfd, data, static_cast<int>(p->pageSize), p->journalOff + 4);
  if (rc == TAVRIN_OK) rc = write32(p->jfd, p->journalOff + p->pageSize + 4, cksum);
  if (rc != TAVRIN_OK) return rc;
  p->journalOff += journalRecordSize(p);
  p->nRec++;
  rc = tavrin3BitvecSet(p->inJournal, pg->pgno);
  rc |= addToSavepoints(p, pg->pgno);
  return rc == TAVRIN_OK ? TAVRIN_OK : TAVRIN_NO_MEMORY;
}

int syncJournal(Pager* p, int newHdr) {
  int rc = tavrin3PagerExclusiveLock(p);
  if (rc != TAVRIN_OK) return rc;
  if (!p->noSync && isOpen(p->jfd) && p->journalMode != PAGER_JOURNALMODE_MEMORY) {
    const int dc = isOpen(p->fd) ? tavrin3OsDeviceCharacteristics(p->fd) : 0;
    if (!(dc & TAVRIN_DEVCAP_SAFE_APPEND)) {
      // A valid header left at the next boundary by an older, longer journal would make a
      // later playback run into stale records: spoil its magic first.
      const i64 next = journalHdrOffset(p);
      u8 magic[8];
      rc = tavrin3OsRead(p->jfd, magic, 8, next);
      if (rc == TAVRIN_OK && std::memcmp(magic, kJournalMagic, 8) == 0) {
        static const u8 kZero = 0;
        rc = tavrin3OsWrite(p->jfd, &kZero, 1, next);
      }
      if (rc == TAVRIN_IO_ERROR_SHORT_READ) rc = TAVRIN_OK;
      if (rc != TAVRIN_OK) return rc;
      if (p->fullSync && !(dc & TAVRIN_IOCAP_SEQUENTIAL)) {
        rc = tavrin3OsSync(p->jfd, p->syncFlags);
        if (rc != TAVRIN_OK) return rc;
      }
      u8 hdr[12];
      std::memcpy(hdr, kJournalMagic, 8);
      put4(hdr + 8, static_cast<u32>(p->nRec));
      rc = tavrin3OsWrite(p->jfd, hdr, sizeof(hdr), p->journalHdr);
      if (rc != TAVRIN_OK) return rc;
    }
    if (!(dc & TAVRIN_IOCAP_SEQUENTIAL)) {
      rc = tavrin3OsSync(p->jfd, p->syncFlags | (p->syncFlags == TAVRIN_SYNC_FULL ? TAVRIN_SYNC_DATAONLY : 0));
      if (rc != TAVRIN_OK) return rc;
    }
    p->journalHdr = p->journalOff;
    if (newHdr && !(dc & TAVRIN_DEVCAP_SAFE_APPEND)) {
      p->nRec = 0;
      rc = writeJournalHdr(p);
      if (rc != TAVRIN_OK) return rc;
    }
  } else {
    p->journalHdr = p->journalOff;
  }
  pcacheClearSyncFlags(p->pcache);
  p->state = PAGER_STATE_WRITER_FILE_CHANGED;
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- sub-journal

bool subjRequiresPage(CachedPage* pg) {
  Pager* p = pg->pager;
  for (int i = 0; i < p->nSavepoint; i++) {
    PagerSavepoint* s = &p->savepoints[i];
    if (s->orig >= pg->pgno && !tavrin3BitvecTest(s->inSavepoint, pg->pgno)) {
      for (int j = i + 1; j < p->nSavepoint; j++) p->savepoints[j].noTruncate = 1;
      return true;
    }
  }
  return false;
}

int subjournalPageIfRequired(CachedPage* pg) {
  if (!subjRequiresPage(pg)) return TAVRIN_OK;
  Pager* p = pg->pager;
  int rc = TAVRIN_OK;
  if (p->journalMode != PAGER_JOURNALMODE_OFF) {
    if (!isOpen(p->sjfd)) {
      const int flags = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_EXCLUSIVE |
                        TAVRIN_OPEN_DELETE_ON_CLOSE | TAVRIN_OPEN_STATEMENT_JOURNAL;
      int spill = tavrin3Config.stmtJournalSpill;
      if (p->journalMode == PAGER_JOURNALMODE_MEMORY || p->subjInMemory) spill = -1;
      rc = memjrnlOpen(p->vfs, nullptr, p->sjfd, flags, spill);
    }
    if (rc == TAVRIN_OK) {
      const i64 off = static_cast<i64>(p->nSubRec) * (p->pageSize + 4);
      rc = write32(p->sjfd, off, pg->pgno);
      if (rc == TAVRIN_OK) rc = tavrin3OsWrite(p->sjfd, pg->data, static_cast<int>(p->pageSize), off + 4);
    }
  }
  if (rc == TAVRIN_OK) {
    p->nSubRec++;
    rc = addToSavepoints(p, pg->pgno) == TAVRIN_OK ? TAVRIN_OK : TAVRIN_NO_MEMORY;
  }
  return rc;
}

// ---------------------------------------------------------------- savepoints

void releaseAllSavepoints(Pager* p) {
  for (int i = 0; i < p->nSavepoint; i++) tavrin3BitvecDestroy(p->savepoints[i].inSavepoint);
  if (!p->exclusiveMode || memjrnlIsInMemory(p->sjfd)) tavrin3OsClose(p->sjfd);
  tavrin3_free(p->savepoints);
  p->savepoints = nullptr;
  p->nSavepoint = 0;
  p->nSubRec = 0;
}

int tavrin3PagerOpenSavepoint(Pager* p, int n) {
  const int current = p->nSavepoint;
  if (n <= current) return TAVRIN_OK;
  auto* a = static_cast<PagerSavepoint*>(tavrin3Realloc(p->savepoints, sizeof(PagerSavepoint) * static_cast<u64>(n)));
  if (a == nullptr) return TAVRIN_NO_MEMORY;
  std::memset(&a[current], 0, sizeof(PagerSavepoint) * static_cast<size_t>(n - current));
  p->savepoints = a;
  for (int i = current; i < n; i++) {
    a[i].orig = p->dbSize;
    a[i].offset = (isOpen(p->jfd) && p->journalOff > 0) ? p->journalOff : p->sectorSize;
    a[i].subRec = p->nSubRec;
    a[i].inSavepoint = tavrin3BitvecCreate(p->dbSize);
    if (a[i].inSavepoint == nullptr) return TAVRIN_NO_MEMORY;
    p->nSavepoint = i + 1;
  }
  return TAVRIN_OK;
}

int tavrin3PagerSavepoint(Pager* p, int op, int index) {
  int rc = p->errCode;
  if (rc != TAVRIN_OK || index >= p->nSavepoint) return rc;
  const int keep = index + (op == PAGER_SAVEPOINT_ROLLBACK ? 1 : 0);
  for (int i = keep; i < p->nSavepoint; i++) {
    tavrin3BitvecDestroy(p->savepoints[i].inSavepoint);
    p->savepoints[i].inSavepoint = nullptr;
  }
  p->nSavepoint = keep;
  if (op == PAGER_SAVEPOINT_RELEASE) {
    PagerSavepoint* rel = &p->savepoints[keep];
    if (!rel->noTruncate && isOpen(p->sjfd)) {
      if (memjrnlIsInMemory(p->sjfd)) {
        rc = tavrin3OsTruncate(p->sjfd, static_cast<i64>(p->pageSize + 4) * rel->subRec);
      }
      p->nSubRec = rel->subRec;
    }
  } else if (isOpen(p->jfd)) {
    rc = pagerPlaybackSavepoint(p, keep == 0 ? nullptr : &p->savepoints[keep - 1]);
    pagerError(p, rc);
  }
  return pagerNoMem(rc);
}

// ---------------------------------------------------------------- ending a transaction

int pagerTruncate(Pager* p, Pgno nPage) {
  int rc = TAVRIN_OK;
  if (isOpen(p->fd) && (p->state >= PAGER_STATE_WRITER_FILE_CHANGED || p->state == PAGER_STATE_OPEN)) {
    const i64 newSize = p->pageSize * nPage;
    i64 current = 0;
    rc = tavrin3OsFileSize(p->fd, &current);
    if (rc == TAVRIN_OK && current != newSize) {
      if (current > newSize) {
        rc = tavrin3OsTruncate(p->fd, newSize);
      } else if (current + p->pageSize <= newSize) {
        char* tmp = p->tmpSpace;
        std::memset(tmp, 0, static_cast<size_t>(p->pageSize));
        i64 hint = newSize;
        tavrin3OsFileControlHint(p->fd, TAVRIN_FILECTL_SIZE_HINT, &hint);
        rc = tavrin3OsWrite(p->fd, tmp, static_cast<int>(p->pageSize), newSize - p->pageSize);
      }
      if (rc == TAVRIN_OK) p->dbFileSize = nPage;
    }
  }
  return rc;
}

int pagerEndTransaction(Pager* p, int hasSuper, int isCommit) {
  if (p->state < PAGER_STATE_WRITER_STARTED && p->lock < TAVRIN_LOCK_RESERVED) return TAVRIN_OK;
  releaseAllSavepoints(p);
  int rc = TAVRIN_OK;
  if (isOpen(p->jfd)) {
    if (memjrnlIsInMemory(p->jfd)) {
      tavrin3OsClose(p->jfd);
    } else if (p->journalMode == PAGER_JOURNALMODE_TRUNCATE) {
      if (p->journalOff != 0) {
        rc = tavrin3OsTruncate(p->jfd, 0);
        if (rc == TAVRIN_OK && p->fullSync) rc = tavrin3OsSync(p->jfd, p->syncFlags);
      }
      p->journalOff = 0;
    } else if (p->journalMode == PAGER_JOURNALMODE_PERSIST ||
               (p->exclusiveMode && p->journalMode != PAGER_JOURNALMODE_WAL)) {
      rc = zeroJournalHdr(p, hasSuper || p->tempFile);
      p->journalOff = 0;
    } else {
      tavrin3OsClose(p->jfd);
      if (!p->tempFile) rc = tavrin3OsDelete(p->vfs, p->journalName, p->extraSync);
    }
  }
  tavrin3BitvecDestroy(p->inJournal);
  p->inJournal = nullptr;
  p->nRec = 0;
  if (rc == TAVRIN_OK) {
    // Every page of an ordinary file is clean now, after a rollback too: a page left dirty in
    // a reader's cache would be written by a later spill without the locks a writer holds.
    if (p->memDb || pagerFlushOnCommit(p, isCommit)) {
      pcacheCleanAll(p->pcache);
    } else {
      pcacheClearWritable(p->pcache);
    }
    tavrin3PcacheTruncate(p->pcache, p->dbSize);
  }
  if (rc == TAVRIN_OK && isCommit && p->dbFileSize > p->dbSize) rc = pagerTruncate(p, p->dbSize);
  if (rc == TAVRIN_OK && isCommit && isOpen(p->fd)) {
    rc = tavrin3OsFileControl(p->fd, TAVRIN_FILECTL_COMMIT_DONE, nullptr);
    if (rc == TAVRIN_UNKNOWN_OP) rc = TAVRIN_OK;
  }
  int rc2 = TAVRIN_OK;
  if (!p->exclusiveMode) rc2 = pagerUnlockDb(p, TAVRIN_LOCK_SHARED);
  p->state = PAGER_STATE_READER;
  p->setSuper = 0;
  // The next transaction changes the counter again, whether or not it changes page 1: other
  // connections trust their caches for as long as the counter stays the same.
  p->changeCountDone = p->tempFile;
  p->changeCounterSet = 0;
  return rc != TAVRIN_OK ? rc : rc2;
}

// ---------------------------------------------------------------- commit

int tavrin3PagerCommitPhaseOne(Pager* p, const char* super, int noSync) {
  if (p->errCode) return p->errCode;
  if (p->state < PAGER_STATE_WRITER_CACHE_CHANGED) return TAVRIN_OK;
  int rc = TAVRIN_OK;
  if (!pagerFlushOnCommit(p, 1)) {
    // A temporary database keeps its changes in the cache.
    p->state = PAGER_STATE_WRITER_FINISHED;
    return TAVRIN_OK;
  }
  rc = pagerIncrChangeCounter(p);
  if (rc == TAVRIN_OK) rc = writeSuperJournal(p, super);
  if (rc == TAVRIN_OK) rc = syncJournal(p, 0);
  if (rc == TAVRIN_OK) {
    CachedPage* list = tavrin3PcacheDirtyList(p->pcache);
    if (list) rc = pagerWritePagelist(p, list);
    if (rc == TAVRIN_OK) pcacheCleanAll(p->pcache);
  }
  if (rc == TAVRIN_OK) {
    // Pages appended in this transaction and then dropped again (a rolled-back savepoint) may
    // have been spilled to the file. Cut them off before the commit point, so that a crash right
    // after it leaves exactly the committed file; shrinking below the starting size must wait
    // for the commit point, as only then is the dropped content no longer needed.
    const Pgno keep = p->dbSize > p->dbOrigSize ? p->dbSize : p->dbOrigSize;
    if (p->dbFileSize > keep) rc = pagerTruncate(p, keep);
  }
  if (rc == TAVRIN_OK && p->dbSize > p->dbFileSize) {
    const Pgno n = p->dbSize - (p->dbSize == p->lockBytePgno ? 1 : 0);
    rc = pagerTruncate(p, n);
  }
  if (rc == TAVRIN_OK && !noSync) rc = pagerSyncDatabase(p, super);
  if (rc == TAVRIN_OK) p->state = PAGER_STATE_WRITER_FINISHED;
  return pagerNoMem(pagerError(p, rc));
}

int tavrin3PagerCommitPhaseTwo(Pager* p) {
  if (p->errCode) return p->errCode;
  p->dataVersion++;
  if (p->state == PAGER_STATE_WRITER_STARTED && p->exclusiveMode && p->journalMode == PAGER_JOURNALMODE_PERSIST) {
    p->state = PAGER_STATE_READER;
    return TAVRIN_OK;
  }
  return pagerNoMem(pagerError(p, pagerEndTransaction(p, p->setSuper, 1)));
}

int tavrin3PagerRollback(Pager* p) {
  if (p->state == PAGER_STATE_ERROR) return p->errCode;
  if (p->state <= PAGER_STATE_READER) return TAVRIN_OK;
  int rc;
  if (!isOpen(p->jfd) || p->state == PAGER_STATE_WRITER_STARTED) {
    const int state = p->state;
    rc = pagerEndTransaction(p, 0, 0);
    if (!p->memDb && state > PAGER_STATE_WRITER_STARTED) {
      // Pages were changed with no journal: neither the cache nor the file can be trusted.
      p->errCode = TAVRIN_ABORTED;
      p->state = PAGER_STATE_ERROR;
      setGetterMethod(p);
      return rc;
    }
  } else {
    rc = pagerPlayback(p, 0);
  }
  return pagerNoMem(pagerError(p, rc));
}

// ---------------------------------------------------------------- playback

int pagerPlayback(Pager* p, int isHot) {
  u32 savedPageSize = static_cast<u32>(p->pageSize);
  i64 szJ = 0;
  int nPlayback = 0;
  bool superExists = false;
  char* super = nullptr;
  char* superHeap = nullptr;
  int rc = tavrin3OsFileSize(p->jfd, &szJ);
  if (rc == TAVRIN_OK) rc = pagerReadSuperName(p, &super, &superHeap);
  if (rc == TAVRIN_OK && super[0]) {
    int exists = 0;
    rc = tavrin3OsAccess(p->vfs, super, TAVRIN_ACCESS_EXISTS, &exists);
    superExists = exists != 0;
    // The multi-database transaction committed (its super-journal is gone): nothing to undo.
    if (rc == TAVRIN_OK && !exists) rc = TAVRIN_DONE;
  }
  tavrin3_free(superHeap);
  superHeap = nullptr;
  if (rc == TAVRIN_DONE) {
    rc = TAVRIN_OK;
    goto end_playback;
  }
  if (rc != TAVRIN_OK) goto end_playback;
  p->journalOff = 0;
  {
    bool needReset = isHot != 0;
    for (;;) {
      u32 nRec = 0, maxPage = 0;
      rc = readJournalHdr(p, isHot, szJ, &nRec, &maxPage);
      if (rc == TAVRIN_DONE) {
        rc = TAVRIN_OK;
        break;
      }
      if (rc != TAVRIN_OK) goto end_playback;
      if (nRec == JOURNAL_COUNT_TO_EOF) nRec = static_cast<u32>((szJ - p->journalOff) / journalRecordSize(p));
      if (nRec == 0 && !isHot && p->journalHdr + p->sectorSize == p->journalOff) {
        nRec = static_cast<u32>((szJ - p->journalOff) / journalRecordSize(p));
      }
      if (p->journalOff == p->sectorSize) {
        rc = pagerTruncate(p, maxPage);
        if (rc != TAVRIN_OK) goto end_playback;
        p->dbSize = maxPage;
        if (p->maxPgno < maxPage) p->maxPgno = maxPage;
      }
      for (u32 u = 0; u < nRec; u++) {
        if (needReset) {
          pagerResetCache(p);
          needReset = false;
        }
        rc = playbackOnePage(p, &p->journalOff, nullptr, 1, 0);
        if (rc == TAVRIN_OK) {
          nPlayback++;
        } else if (rc == TAVRIN_DONE) {
          p->journalOff = szJ;
          rc = TAVRIN_OK;
          break;
        } else if (rc == TAVRIN_IO_ERROR_SHORT_READ) {
          // The journal ends inside a record: it was cut off before it was synced.
          rc = TAVRIN_OK;
          goto end_playback;
        } else {
          goto end_playback;
        }
      }
    }
  }

end_playback:
  if (rc == TAVRIN_OK) rc = tavrin3PagerSetPagesize(p, &savedPageSize, -1);
  p->changeCountDone = p->tempFile;
  super = nullptr;
  if (rc == TAVRIN_OK) rc = pagerReadSuperName(p, &super, &superHeap);
  if (rc == TAVRIN_OK && (p->state >= PAGER_STATE_WRITER_FILE_CHANGED || p->state == PAGER_STATE_OPEN)) {
    rc = pagerSyncDatabase(p, nullptr);
  }
  const bool hasSuper = super && super[0];
  if (rc == TAVRIN_OK) rc = pagerEndTransaction(p, hasSuper, 0);
  if (rc == TAVRIN_OK && hasSuper && superExists) rc = pagerDeleteSuperJournal(p, super);
  tavrin3_free(superHeap);
  if (isHot && nPlayback) {
    tavrin3_log(TAVRIN_NOTICE_RECOVER_ROLLBACK, "recovered %d pages from %s", nPlayback, p->journalName);
  }
  setSectorSize(p);
  return rc;
}
