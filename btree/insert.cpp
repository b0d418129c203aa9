// Changing a tree entry by entry: building cells with their overflow chains, inserting and
// deleting through a cursor, replacing a same-size entry in place (writing only the bytes that
// differ), and freeing overflow chains.
#include <algorithm>
#include <array>
#include <cstring>

#include "btree/btree_int.h"
#include "core/bitvec.h"
#include "core/malloc.h"
#include "vm/record.h"

namespace {

// Lays out the cell as child pointer space, varint header, local payload and, on a spill, the
// first overflow page number. The child pointer bytes stay unset here; tavrin3BtreeInsert copies
// them from the old cell when it replaces an interior entry. Overflow pages are allocated and
// filled as the payload runs on, so an error midway returns with part of the chain already
// allocated.
int btreeFillCell(BtreePage* p, u8* cell, const InsertPayload* x, int* outSize) {
  SharedBtree* bt = p->bt;
  int nHeader = p->childPtrSize;
  int nPayload, nSrc;
  const u8* src;
  // In a table the payload is the data plus its zero tail and the key goes into the header. In an
  // index the key record is itself the payload, and x->key holds its length.
  if (p->intKey) {
    nPayload = x->dataLength + x->zeroTail;
    src = static_cast<const u8*>(x->data);
    nSrc = x->dataLength;
    nHeader += tavrin3PutVarint(&cell[nHeader], static_cast<u64>(nPayload));
    nHeader += tavrin3PutVarint(&cell[nHeader], static_cast<u64>(x->key));
  } else {
    nSrc = nPayload = static_cast<int>(x->key);
    src = static_cast<const u8*>(x->keyRecord);
    nHeader += tavrin3PutVarint(&cell[nHeader], static_cast<u64>(nPayload));
  }
  u8* payload = &cell[nHeader];
  if (nPayload <= p->maxLocal) {
    // A cell takes at least 4 bytes, the same minimum tavrin3BtreeInsert applies to preformatted
    // cells: a 2-byte header with a 1-byte payload makes 3 and is rounded up.
    int n = nHeader + nPayload;
    if (n < 4) {
      n = 4;
      payload[nPayload] = 0;
    }
    *outSize = n;
    if (nSrc > 0) std::memcpy(payload, src, static_cast<size_t>(nSrc));
    std::memset(payload + nSrc, 0, static_cast<size_t>(nPayload - nSrc));
    return TAVRIN_OK;
  }
  // The 4 extra bytes hold the first overflow page number. With 1024 usable bytes, a payload of
  // 2144 of which 104 stay local and a 3-byte header, the cell is 111 bytes and the other 2040
  // fill two overflow pages of 1020.
  int spaceLeft = static_cast<int>(btreeLocalPayload(p, static_cast<u32>(nPayload)));
  *outSize = spaceLeft + nHeader + 4;
  // Where the next allocated page's number will be written: first the end of the cell, later the
  // first 4 bytes of the latest overflow page. That page is held in toRelease until its link is
  // filled in.
  u8* prior = &cell[nHeader + spaceLeft];
  BtreePage* toRelease = nullptr;
  Pgno pgnoOvfl = 0;
  int rc = TAVRIN_OK;
  for (;;) {
    // Each round copies one run that ends at the source's end or the space's end, whichever comes
    // first. With 50 source bytes and 104 of space, one round copies 50 and the next writes 54
    // zeros.
    int n = nPayload;
    if (n > spaceLeft) n = spaceLeft;
    if (nSrc >= n) {
      std::memcpy(payload, src, static_cast<size_t>(n));
    } else if (nSrc > 0) {
      n = nSrc;
      std::memcpy(payload, src, static_cast<size_t>(n));
    } else {
      std::memset(payload, 0, static_cast<size_t>(n));
    }
    nPayload -= n;
    // Tested before the space check, so a payload that ends exactly at a page's edge doesn't get
    // an empty page linked after it.
    if (nPayload <= 0) break;
    payload += n;
    src += n;
    nSrc -= n;
    spaceLeft -= n;
    if (spaceLeft == 0) {
      Pgno ptrmapParent = pgnoOvfl;
      BtreePage* ovfl = nullptr;
      // Asks for the page after the previous one, passing over pointer map pages and the lock byte
      // page, so that the chain lies in consecutive pages where possible. The number is only a
      // hint: the allocator stores the page it really gave in pgnoOvfl.
      if (bt->autoVacuum) {
        do {
          pgnoOvfl++;
        } while (ptrmapIsPage(bt, pgnoOvfl) || pgnoOvfl == lockBytePage(bt));
      }
      rc = allocateBtreePage(bt, &ovfl, &pgnoOvfl, pgnoOvfl, ALLOC_ANY);
      if (bt->autoVacuum && rc == TAVRIN_OK) {
        // The first overflow page has the tree page as its parent, each later one the overflow
        // page before it. ptrmapParent is 0 only for the first.
        u8 type = ptrmapParent ? PTRMAP_OVERFLOW2 : PTRMAP_OVERFLOW1;
        ptrmapPut(bt, pgnoOvfl, type, ptrmapParent ? ptrmapParent : p->pgno, &rc);
        if (rc != TAVRIN_OK) releasePage(ovfl);
      }
      if (rc != TAVRIN_OK) {
        releasePage(toRelease);
        return rc;
      }
      // The link must be written before toRelease is let go, because prior may point into that
      // page.
      tavrin3Put4byte(prior, pgnoOvfl);
      releasePage(toRelease);
      toRelease = ovfl;
      prior = ovfl->data;
      // Ends the chain here for now; the next round overwrites the 0 if another page follows.
      tavrin3Put4byte(prior, 0);
      payload = &ovfl->data[4];
      spaceLeft = static_cast<int>(bt->usableSize) - 4;
    }
  }
  releasePage(toRelease);
  return TAVRIN_OK;
}

// Writes one stretch of the payload, making the page writable only if a byte differs.
int btreeOverwriteContent(BtreePage* p, u8* dest, const InsertPayload* x, int offset, int amount) {
  // How much real data is left from offset on. Zero or less means the whole stretch lies in the
  // zero tail and is compared with zeros instead of a source.
  int nData = x->dataLength - offset;
  if (nData <= 0) {
    int i = 0;
    while (i < amount && dest[i] == 0) i++;
    if (i < amount) {
      int rc = tavrin3PagerWrite(p->dbPage);
      if (rc != TAVRIN_OK) return rc;
      std::memset(dest + i, 0, static_cast<size_t>(amount - i));
    }
    return TAVRIN_OK;
  }
  // The stretch straddles the end of the data. With dataLength 100, offset 0 and amount 104, the
  // recursive call handles the 4 zeros from offset 100, where nData is 0 so it goes no deeper, and
  // the code below handles the first 100 bytes.
  if (nData < amount) {
    int rc = btreeOverwriteContent(p, dest + nData, x, offset + nData, amount - nData);
    if (rc != TAVRIN_OK) return rc;
    amount = nData;
  }
  const u8* src = static_cast<const u8*>(x->data) + offset;
  if (std::memcmp(dest, src, static_cast<size_t>(amount)) != 0) {
    int rc = tavrin3PagerWrite(p->dbPage);
    if (rc != TAVRIN_OK) return rc;
    std::memmove(dest, src, static_cast<size_t>(amount));
  }
  return TAVRIN_OK;
}

// Replaces the payload of the cell at the cursor and leaves its header and chain links alone. The
// caller must have parsed the cell into cur->info and checked that the new total equals the old
// payload size; only then do the local split and the number of overflow pages still fit.
int btreeOverwriteCell(BtreeCursor* cur, const InsertPayload* x) {
  BtreePage* p = cur->page;
  SharedBtree* bt = cur->bt;
  int total = x->dataLength + x->zeroTail;
  ParsedCell& info = cur->info;
  if (info.payload < p->data + p->cellOffset || info.payload + info.localSize > p->dataEnd) {
    return TAVRIN_CORRUPT_BKPT;
  }
  // The overflow page number after a spilled local part lies within the usable area.
  if (info.localSize < total && info.payload + info.localSize + 4 > p->data + bt->usableSize) {
    return TAVRIN_CORRUPT_BKPT;
  }
  int rc = btreeOverwriteContent(p, info.payload, x, 0, info.localSize);
  if (rc != TAVRIN_OK) return rc;
  if (info.localSize == total) return TAVRIN_OK;
  int offset = info.localSize;
  Pgno ovfl = tavrin3Get4byte(info.payload + offset);
  int ovflPageSize = static_cast<int>(bt->usableSize) - 4;
  do {
    if (ovfl < 2 || ovfl > btreePagecount(bt)) return TAVRIN_CORRUPT_BKPT;
    BtreePage* page;
    rc = btreeGetPage(bt, ovfl, &page, 0);
    if (rc != TAVRIN_OK) return rc;
    // An overflow page belongs to one cell and is never parsed as a tree page. Another reference,
    // or a page already initialised, means the chain runs into a page used elsewhere, which must
    // not be overwritten.
    if (tavrin3PagerPageRefcount(page->dbPage) != 1 || page->initialised) {
      rc = TAVRIN_CORRUPT_BKPT;
    } else {
      // Picks up the next link while more pages follow, otherwise shortens the last stretch. For a
      // total of 2000 with 104 local bytes and 1020 per page, the first page takes 1020 and the
      // second 876.
      if (offset + ovflPageSize < total) {
        ovfl = tavrin3Get4byte(page->data);
      } else {
        ovflPageSize = total - offset;
      }
      rc = btreeOverwriteContent(page, page->data + 4, x, offset, ovflPageSize);
    }
    releasePageNotNull(page);
    if (rc != TAVRIN_OK) return rc;
    offset += ovflPageSize;
  } while (offset < total);
  return TAVRIN_OK;
}

// The pages of one overflow chain seen so far. A chain that comes back to one of them is damaged:
// walking on would free that page a second time, and the freelist would then hand it out twice.
// The pager's reference count cannot tell, since a freed page is no longer referenced. Short
// chains (almost all) are checked against a small local list; longer ones use a bit vector.
class ChainPages {
 public:
  ~ChainPages() { tavrin3BitvecDestroy(seen_); }
  // Prepares for a chain of count pages in a database of dbPages pages.
  [[nodiscard]] int init(u64 count, Pgno dbPages) {
    // The count decides the mode for the object's whole life: up to 16 pages go into the array,
    // beyond that the bit vector is used, sized by the database because its bits are page numbers.
    if (count <= few_.size()) return TAVRIN_OK;
    seen_ = tavrin3BitvecCreate(dbPages);
    return seen_ ? TAVRIN_OK : TAVRIN_NO_MEMORY;
  }
  bool contains(Pgno pgno) const {
    if (seen_) return tavrin3BitvecTest(seen_, pgno);
    // Searches only the filled slots, since the unused ones hold 0 and would match a next pointer
    // of 0.
    return std::find(few_.begin(), few_.begin() + n_, pgno) != few_.begin() + n_;
  }
  // The array has no bounds check of its own: the caller must not add more pages than the count it
  // gave to init.
  [[nodiscard]] int add(Pgno pgno) {
    if (seen_) return tavrin3BitvecSet(seen_, pgno);
    few_[n_++] = pgno;
    return TAVRIN_OK;
  }

 private:
  std::array<Pgno, 16> few_{};
  size_t n_ = 0;
  // Owned here; non-null also means that the bit vector is in use instead of the array.
  Bitvec* seen_ = nullptr;
};

}  // namespace

// Frees the overflow pages of a cell, but not the cell. Call it only when localSize differs from
// payloadSize, since the cell's last 4 bytes are read as a page number. The walk is driven by the
// count the sizes imply, not by a 0 link. When damage turns up midway, the pages before it are
// already freed and the caller has to roll back.
int clearCellOverflow(BtreePage* p, u8* cell, ParsedCell* info) {
  SharedBtree* bt = p->bt;
  if (cell + info->cellSize > p->dataEnd) return TAVRIN_CORRUPT_BKPT;
  Pgno ovfl = tavrin3Get4byte(cell + info->cellSize - 4);
  u32 ovflSize = bt->usableSize - 4;
  // Rounds up to whole pages: with 104 local bytes and 1020 per page, a payload of 2144 gives 2
  // and one of 2145 gives 3. The 64-bit sum cannot wrap for a payload size near the 32-bit limit.
  u64 count = (static_cast<u64>(info->payloadSize) - info->localSize + ovflSize - 1) / ovflSize;
  // A chain longer than the database cannot be walked without freeing some page twice.
  if (count > btreePagecount(bt)) return TAVRIN_CORRUPT_BKPT;
  ChainPages chain;
  int rc = chain.init(count, btreePagecount(bt));
  if (rc != TAVRIN_OK) return rc;
  while (count--) {
    if (ovfl < 2 || ovfl > btreePagecount(bt)) return TAVRIN_CORRUPT_BKPT;
    if (bt->autoVacuum) {
      // The pointer map knows the free pages: a chain page already there is shared with a cell
      // freed before (damage no per-chain set can see), and freeing it again would list it twice.
      u8 type;
      Pgno parent;
      rc = ptrmapGet(bt, ovfl, &type, &parent);
      if (rc != TAVRIN_OK) return rc;
      if (type == PTRMAP_FREEPAGE) return TAVRIN_CORRUPT_BKPT;
    }
    // No test for this page itself: the first one starts the set, each later one was already
    // tested as its predecessor's next.
    rc = chain.add(ovfl);
    if (rc != TAVRIN_OK) return rc;
    Pgno next = 0;
    BtreePage* page = nullptr;
    // The count is already lowered, so it is 0 on the last page, whose next pointer isn't needed
    // and whose content need not be fetched.
    if (count) {
      rc = getOverflowPage(bt, ovfl, &page, &next);
      if (rc != TAVRIN_OK) return rc;
      if (chain.contains(next)) {  // the chain loops (onto this page or an earlier one)
        releasePage(page);
        return TAVRIN_CORRUPT_BKPT;
      }
    }
    // If the page is in hand or in the cache, ours must be the sole reference. Any other holder
    // means it is in use elsewhere, and it is not freed.
    if ((page || (page = btreePageLookup(bt, ovfl)) != nullptr) && tavrin3PagerPageRefcount(page->dbPage) != 1) {
      rc = TAVRIN_CORRUPT_BKPT;
    } else {
      rc = freePage2(bt, page, ovfl);
    }
    if (page) releasePageNotNull(page);
    if (rc != TAVRIN_OK) return rc;
    ovfl = next;
  }
  return TAVRIN_OK;
}

int tavrin3BtreeInsert(BtreeCursor* cur, const InsertPayload* x, int flags, int seekResult) {
  Btree* p = cur->btree;
  SharedBtree* bt = cur->bt;
  int loc = seekResult;
  int rc;
  if (cur->state == CURSOR_FAULT) return cur->skipNext;
  if (!(cur->curFlags & BTCF_WRITE) || p->inTrans != TRANS_WRITE) return TAVRIN_READ_ONLY;
  if (cur->curFlags & BTCF_MULTIPLE) {
    rc = saveAllCursors(bt, cur->rootPage, cur);
    if (rc != TAVRIN_OK) return rc;
    if (loc && cur->depth < 0) return TAVRIN_CORRUPT_BKPT;
  }
  if (cur->state >= CURSOR_REQUIRESEEK) {
    rc = moveToRoot(cur);
    if (rc != TAVRIN_OK && rc != TAVRIN_EMPTY) return rc;
    loc = 0;
  }
  if (cur->keyInfo == nullptr) {
    invalidateIncrblobCursors(p, cur->rootPage, x->key, 0);
    if ((cur->curFlags & BTCF_VALID_KEY) && cur->state == CURSOR_VALID && x->key == cur->info.key) {
      if (cur->info.cellSize != 0 && cur->info.payloadSize == static_cast<u32>(x->dataLength + x->zeroTail)) {
        return btreeOverwriteCell(cur, x);
      }
      loc = 0;
    } else if (loc == 0) {
      rc = tavrin3BtreeTableMoveto(cur, x->key, (flags & BTREE_APPEND) != 0, &loc);
      if (rc != TAVRIN_OK) return rc;
      // The row exists with a payload of the same size: write only the bytes that differ.
      if (loc == 0 && cur->state == CURSOR_VALID && !(flags & BTREE_PREFORMAT)) {
        getCellInfo(cur);
        if (cur->info.payloadSize == static_cast<u32>(x->dataLength + x->zeroTail)) return btreeOverwriteCell(cur, x);
      }
    }
  } else {
    if (loc == 0 && !(flags & BTREE_SAVEPOSITION)) {
      if (x->valueCount) {
        UnpackedKey r;
        std::memset(&r, 0, sizeof(r));
        r.keyInfo = cur->keyInfo;
        r.values = x->values;
        r.fieldCount = x->valueCount;
        rc = tavrin3BtreeIndexMoveto(cur, &r, &loc);
      } else {
        rc = btreeMoveto(cur, x->keyRecord, x->key, (flags & BTREE_APPEND) != 0, &loc);
      }
      if (rc != TAVRIN_OK) return rc;
    }
    if (loc == 0 && cur->state == CURSOR_VALID) {
      getCellInfo(cur);
      if (cur->info.key == x->key) {
        InsertPayload x2 = *x;
        x2.data = x->keyRecord;
        x2.dataLength = static_cast<int>(x->key);
        x2.zeroTail = 0;
        return btreeOverwriteCell(cur, &x2);
      }
    }
  }
  if (cur->depth < 0) return TAVRIN_CORRUPT_BKPT;
  BtreePage* page = cur->page;
  if (page->freeBytes < 0) {
    if (cur->state > CURSOR_INVALID) return TAVRIN_CORRUPT_BKPT;
    rc = btreeComputeFreeSpace(page);
    if (rc != TAVRIN_OK) return rc;
  }
  u8* newCell = bt->tmpSpace;
  int szNew = 0;
  rc = TAVRIN_OK;
  if (flags & BTREE_PREFORMAT) {
    szNew = bt->preformatSize;
    if (szNew < 4) {
      szNew = 4;
      newCell[3] = 0;
    }
    if (bt->autoVacuum && szNew > page->maxLocal) {
      ParsedCell info;
      page->parseCellFn(page, newCell, &info);
      if (info.localSize != info.payloadSize) {
        Pgno ovfl = tavrin3Get4byte(&newCell[szNew - 4]);
        ptrmapPut(bt, ovfl, PTRMAP_OVERFLOW1, page->pgno, &rc);
        if (rc != TAVRIN_OK) return rc;
      }
    }
  } else {
    rc = btreeFillCell(page, newCell, x, &szNew);
    if (rc != TAVRIN_OK) return rc;
  }
  cur->info.cellSize = 0;
  int idx = cur->ix;
  if (loc == 0) {
    if (idx >= page->cellCount) return TAVRIN_CORRUPT_BKPT;
    rc = tavrin3PagerWrite(page->dbPage);
    if (rc != TAVRIN_OK) return rc;
    u8* oldCell = findCell(page, idx);
    if (!page->leaf) std::memcpy(newCell, oldCell, 4);
    ParsedCell info;
    page->parseCellFn(page, oldCell, &info);
    if (info.localSize != info.payloadSize) rc = clearCellOverflow(page, oldCell, &info);
    cur->curFlags &= static_cast<u8>(~BTCF_VALID_OVFL);
    if (rc != TAVRIN_OK) return rc;
    if (info.cellSize == szNew && info.localSize == info.payloadSize &&
        (!bt->autoVacuum || szNew < page->minLocal)) {
      if (oldCell < page->data + page->hdrOffset + 10) return TAVRIN_CORRUPT_BKPT;
      if (oldCell + szNew > page->dataEnd) return TAVRIN_CORRUPT_BKPT;
      std::memcpy(oldCell, newCell, static_cast<size_t>(szNew));
      return TAVRIN_OK;
    }
    dropCell(page, idx, info.cellSize, &rc);
    if (rc != TAVRIN_OK) return rc;
  } else if (loc < 0 && page->cellCount > 0) {
    idx = ++cur->ix;
  } else {
    // The new entry goes in front of the one the cursor stood on, so it is not the last.
    cur->curFlags &= static_cast<u8>(~BTCF_AT_LAST);
  }
  // The cursor now stands on the new entry: what it cached for the old one no longer holds.
  cur->curFlags &= static_cast<u8>(~(BTCF_VALID_KEY | BTCF_VALID_OVFL));
  insertCell(page, idx, newCell, szNew, nullptr, 0, &rc);
  if (rc != TAVRIN_OK) return rc;
  if (page->overflowCount) {
    cur->curFlags &= static_cast<u8>(~BTCF_VALID_KEY);
    rc = balance(cur);
    cur->page->overflowCount = 0;
    cur->state = CURSOR_INVALID;
    if ((flags & BTREE_SAVEPOSITION) && rc == TAVRIN_OK) {
      btreeReleaseAllCursorPages(cur);
      if (cur->keyInfo) {
        tavrin3_free(cur->key);
        cur->key = tavrin3Malloc(static_cast<u64>(x->key) + 1);
        if (!cur->key) return TAVRIN_NO_MEMORY;
        std::memcpy(cur->key, x->keyRecord, static_cast<size_t>(x->key));
      }
      cur->state = CURSOR_REQUIRESEEK;
      cur->nKey = x->key;
    }
  }
  return rc;
}

int tavrin3BtreeDelete(BtreeCursor* cur, u8 flags) {
  Btree* p = cur->btree;
  SharedBtree* bt = cur->bt;
  int rc;
  if (!(cur->curFlags & BTCF_WRITE) || p->inTrans != TRANS_WRITE) return TAVRIN_READ_ONLY;
  if (cur->state != CURSOR_VALID) {
    if (cur->state >= CURSOR_REQUIRESEEK) {
      rc = btreeRestoreCursorPosition(cur);
      if (rc != TAVRIN_OK || cur->state != CURSOR_VALID) return rc;
    } else {
      return TAVRIN_CORRUPT_BKPT;
    }
  }
  int cellDepth = cur->depth;
  int cellIdx = cur->ix;
  BtreePage* page = cur->page;
  if (page->cellCount <= cellIdx) return TAVRIN_CORRUPT_BKPT;
  u8* cell = findCell(page, cellIdx);
  if (page->freeBytes < 0) {
    rc = btreeComputeFreeSpace(page);
    if (rc != TAVRIN_OK) return rc;
  }
  if (cell < &page->cellIdx[2 * page->cellCount]) return TAVRIN_CORRUPT_BKPT;

  // 0: no position kept; 1: skip mode (the leaf stays as it is); 2: seek again from the key.
  int preserve = (flags & BTREE_SAVEPOSITION) ? 1 : 0;
  if (preserve) {
    if (!page->leaf || page->freeBytes + page->cellSizeFn(page, cell) + 2 > static_cast<int>(bt->usableSize * 2 / 3) ||
        page->cellCount == 1) {
      preserve = 2;
      rc = saveCursorKey(cur);
      if (rc != TAVRIN_OK) return rc;
    }
  }
  if (!page->leaf) {
    rc = btreeStepPrev(cur);
    if (rc != TAVRIN_OK) return rc;
  }
  if (cur->curFlags & BTCF_MULTIPLE) {
    rc = saveAllCursors(bt, cur->rootPage, cur);
    if (rc != TAVRIN_OK) return rc;
  }
  if (cur->keyInfo == nullptr) invalidateIncrblobCursors(p, cur->rootPage, cur->info.key, 0);
  rc = tavrin3PagerWrite(page->dbPage);
  if (rc != TAVRIN_OK) return rc;
  ParsedCell info;
  page->parseCellFn(page, cell, &info);
  if (info.localSize != info.payloadSize) rc = clearCellOverflow(page, cell, &info);
  dropCell(page, cellIdx, info.cellSize, &rc);
  if (rc != TAVRIN_OK) return rc;

  if (!page->leaf) {
    // The largest entry of the left subtree replaces the deleted interior cell.
    BtreePage* leaf = cur->page;
    if (leaf->freeBytes < 0) {
      rc = btreeComputeFreeSpace(leaf);
      if (rc != TAVRIN_OK) return rc;
    }
    Pgno n = cellDepth < cur->depth - 1 ? cur->pageStack[cellDepth + 1]->pgno : cur->page->pgno;
    u8* last = findCell(leaf, leaf->cellCount - 1);
    if (last < &leaf->data[4]) return TAVRIN_CORRUPT_BKPT;
    int nCell = leaf->cellSizeFn(leaf, last);
    u8* tmp = bt->tmpSpace;
    rc = tavrin3PagerWrite(leaf->dbPage);
    if (rc == TAVRIN_OK) insertCell(page, cellIdx, last - 4, nCell + 4, tmp, n, &rc);
    dropCell(leaf, leaf->cellCount - 1, nCell, &rc);
    if (rc != TAVRIN_OK) return rc;
  }
  if (cur->page->freeBytes * 3 > static_cast<int>(bt->usableSize) * 2) rc = balance(cur);
  if (rc == TAVRIN_OK && cur->depth > cellDepth) {
    releasePageNotNull(cur->page);
    cur->depth--;
    while (cur->depth > cellDepth) releasePage(cur->pageStack[cur->depth--]);
    cur->page = cur->pageStack[cur->depth];
    rc = balance(cur);
  }
  if (rc == TAVRIN_OK) {
    if (preserve == 1) {
      // The entry that followed the deleted one now sits at its index.
      cur->info.cellSize = 0;
      cur->curFlags &= static_cast<u8>(~(BTCF_VALID_KEY | BTCF_VALID_OVFL | BTCF_AT_LAST));
      cur->state = CURSOR_SKIPNEXT;
      if (cellIdx >= page->cellCount) {
        cur->skipNext = -1;
        cur->ix = static_cast<u16>(page->cellCount - 1);
      } else {
        cur->skipNext = 1;
      }
    } else {
      rc = moveToRoot(cur);
      if (preserve == 2) {
        btreeReleaseAllCursorPages(cur);
        cur->state = CURSOR_REQUIRESEEK;
      }
      if (rc == TAVRIN_EMPTY) rc = TAVRIN_OK;
    }
  }
  return rc;
}

// Builds a copy of the source row as a finished cell in the destination's tmpSpace, with its size
// in preformatSize. It doesn't insert it: a call to tavrin3BtreeInsert with BTREE_PREFORMAT has to
// follow before anything else uses that buffer.
int btreeCopyRowCell(BtreeCursor* dest, BtreeCursor* src, i64 iKey) {
  SharedBtree* bt = dest->bt;
  u8* out = bt->tmpSpace;
  if (!out || !(dest->curFlags & BTCF_WRITE)) return TAVRIN_READ_ONLY;
  if (src->state != CURSOR_VALID) return TAVRIN_CORRUPT_BKPT;
  // A destination page is needed only for its local payload limits, so the root will do, even an
  // empty one.
  if (dest->depth < 0) {
    int rc = moveToRoot(dest);
    if (rc != TAVRIN_OK && rc != TAVRIN_EMPTY) return rc;
    if (dest->depth < 0) return TAVRIN_CORRUPT_BKPT;
  }
  getCellInfo(src);
  const u8* in = src->info.payload;
  u32 nIn = src->info.localSize;
  const u32 total = src->info.payloadSize;
  if (in + nIn > src->page->dataEnd) return TAVRIN_CORRUPT_BKPT;
  // The first overflow page number follows the local part within the usable area.
  if (nIn < total && in + nIn + 4 > src->page->data + src->bt->usableSize) return TAVRIN_CORRUPT_BKPT;
  // A size beyond the source database is damage; streaming it would go round a looping chain
  // allocating pages until the file is full.
  if (total > static_cast<u64>(src->bt->usableSize - 4) * btreePagecount(src->bt)) return TAVRIN_CORRUPT_BKPT;
  int n = tavrin3PutVarint(out, total);
  if (dest->keyInfo == nullptr) n += tavrin3PutVarint(out + n, static_cast<u64>(iKey));
  BtreePage* page = dest->page;
  // Needs both: the source row has no overflow, and it also fits locally under the destination's
  // limit, which can differ with another page size.
  if (nIn == total && nIn <= page->maxLocal) {
    std::memcpy(out + n, in, nIn);
    bt->preformatSize = n + static_cast<int>(nIn);
    return TAVRIN_OK;
  }
  // Stream the payload from the source's local part and overflow pages into the new cell and
  // newly allocated overflow pages of the destination.
  const u32 local = btreeLocalPayload(page, total);
  bt->preformatSize = n + static_cast<int>(local) + (local < total ? 4 : 0);
  u8* dst = out + n;
  u32 room = local;
  u32 remaining = total;
  // Where the next new page's number goes: first the end of the cell, then the start of the latest
  // output page, as prior does in btreeFillCell.
  u8* slot = out + n + local;
  Pgno ovflIn = nIn < total ? tavrin3Get4byte(in + nIn) : 0;
  BtreePage* pageIn = nullptr;
  BtreePage* pageOut = nullptr;
  int rc = TAVRIN_OK;
  while (rc == TAVRIN_OK && remaining > 0) {
    // Input and output pages run out independently. A source page of 4096 usable bytes carries
    // 4092, which fills four destination pages of 1020 and puts 12 bytes into a fifth.
    if (nIn == 0) {
      if (ovflIn < 2 || ovflIn > btreePagecount(src->bt)) {
        rc = TAVRIN_CORRUPT_BKPT;
        break;
      }
      releasePage(pageIn);
      pageIn = nullptr;
      rc = btreeGetPage(src->bt, ovflIn, &pageIn, FETCH_READ_ONLY);
      if (rc != TAVRIN_OK) break;
      in = pageIn->data + 4;
      nIn = src->bt->usableSize - 4;
      ovflIn = tavrin3Get4byte(pageIn->data);
    }
    if (room == 0) {
      BtreePage* fresh = nullptr;
      Pgno pgnoNew = 0;
      rc = allocateBtreePage(bt, &fresh, &pgnoNew, 0, ALLOC_ANY);
      if (rc != TAVRIN_OK) break;
      tavrin3Put4byte(slot, pgnoNew);
      // The first new page gets no entry here, since its parent is the page that will take the
      // cell; tavrin3BtreeInsert adds it.
      if (bt->autoVacuum && pageOut) ptrmapPut(bt, pgnoNew, PTRMAP_OVERFLOW2, pageOut->pgno, &rc);
      releasePage(pageOut);
      pageOut = fresh;
      tavrin3Put4byte(pageOut->data, 0);
      slot = pageOut->data;
      dst = pageOut->data + 4;
      room = bt->usableSize - 4;
    }
    u32 c = nIn < room ? nIn : room;
    // Keeps the copy from running past the payload into unused bytes at the end of the last source
    // page.
    if (c > remaining) c = remaining;
    std::memcpy(dst, in, c);
    dst += c;
    in += c;
    nIn -= c;
    room -= c;
    remaining -= c;
  }
  releasePage(pageIn);
  releasePage(pageOut);
  return rc;
}
