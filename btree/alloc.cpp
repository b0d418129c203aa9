// Pages for the trees: allocation from the freelist (any page, an exact page, or one at or
// below a limit) or by growing the file, freeing onto the freelist, moving a page with every
// pointer to it rewritten, auto-vacuum at commit and step by step, and creating, clearing and
// dropping whole trees.
#include <cstring>

#include "btree/btree_int.h"
#include "core/malloc.h"

namespace {

// Moves pages between the trees, the freelist and the end of the file while keeping the records
// about them in step: page 1 holds the page count at offset 28, the first freelist trunk at 32 and
// the free count at 36, and an auto-vacuum file also has a pointer map naming the page that points
// to a given page. Allocation tries the freelist before growing the file. Vacuum empties the file
// from its last page downward, using allocation to find a target and relocation to carry the page
// there. Creating and dropping trees use the same relocation to keep roots together at the front.
// Pages are made writable through the pager before their bytes change.
int modifyPagePointer(BtreePage* p, Pgno from, Pgno to, u8 type) {
  // Here the pointing page is itself an overflow page: its first four bytes are the next page
  // number and it has no cells. The old value is compared first, so a mismatch changes nothing.
  if (type == PTRMAP_OVERFLOW2) {
    if (tavrin3Get4byte(p->data) != from) return TAVRIN_CORRUPT_BKPT;
    tavrin3Put4byte(p->data, to);
    return TAVRIN_OK;
  }
  if (!p->initialised) {
    int rc = btreeInitPage(p);
    if (rc != TAVRIN_OK) return rc;
  }
  int nCell = p->cellCount;
  int usable = static_cast<int>(p->bt->usableSize);
  for (int i = 0; i < nCell; i++) {
    u8* cell = findCell(p, i);
    if (type == PTRMAP_OVERFLOW1) {
      ParsedCell info;
      p->parseCellFn(p, cell, &info);
      // Only a cell whose payload does not fit locally has an overflow chain; the number of its
      // first page is the last four bytes of the cell.
      if (info.localSize < info.payloadSize) {
        if (cell + info.cellSize > p->data + usable) return TAVRIN_CORRUPT_BKPT;
        if (from == tavrin3Get4byte(cell + info.cellSize - 4)) {
          tavrin3Put4byte(cell + info.cellSize - 4, to);
          return TAVRIN_OK;
        }
      }
    } else {
      if (cell + 4 > p->data + usable) return TAVRIN_CORRUPT_BKPT;
      if (tavrin3Get4byte(cell) == from) {
        tavrin3Put4byte(cell, to);
        return TAVRIN_OK;
      }
    }
  }
  // No cell matched. For a tree child one place is left, the right-most child pointer in the page
  // header, which belongs to no cell.
  if (type != PTRMAP_BTREE || tavrin3Get4byte(&p->data[p->hdrOffset + 8]) != from) return TAVRIN_CORRUPT_BKPT;
  tavrin3Put4byte(&p->data[p->hdrOffset + 8], to);
  return TAVRIN_OK;
}

// Empties lastPage so that the file can end before it. With commit set, the caller discards the
// whole freelist and sets the page count itself; without it, the freelist must stay correct and
// the count is lowered here. TAVRIN_DONE means no free page is left to move into.
int incrVacuumStep(SharedBtree* bt, Pgno finalSize, Pgno lastPage, int commit) {
  if (!ptrmapIsPage(bt, lastPage) && lastPage != lockBytePage(bt)) {
    u32 freeCount = tavrin3Get4byte(&bt->page1->data[36]);
    if (freeCount == 0) return TAVRIN_DONE;
    u8 type;
    Pgno ptrPage;
    int rc = ptrmapGet(bt, lastPage, &type, &ptrPage);
    if (rc != TAVRIN_OK) return rc;
    if (type == PTRMAP_ROOTPAGE) return TAVRIN_CORRUPT_BKPT;
    if (type == PTRMAP_FREEPAGE) {
      // A page about to be cut off must leave the freelist. With commit set it can stay linked,
      // because btreeAutoVacuumCommit zeroes the list head and count at the end.
      if (!commit) {
        BtreePage* freePg;
        Pgno freePgno;
        rc = allocateBtreePage(bt, &freePg, &freePgno, lastPage, ALLOC_EXACT);
        if (rc != TAVRIN_OK) return rc;
        releasePage(freePg);
      }
    } else {
      BtreePage* last;
      rc = btreeGetPage(bt, lastPage, &last, 0);
      if (rc != TAVRIN_OK) return rc;
      // With commit set, the loop takes free pages until one lies within finalSize: for finalSize
      // 7, getting 9 and then 5 drops 9 and uses 5. Page 9 keeps its free entry in the pointer
      // map, so the step for it finds nothing to move. Without commit, the search itself is
      // limited to finalSize.
      u8 mode = commit ? ALLOC_ANY : ALLOC_AT_OR_BELOW;
      Pgno nearby = commit ? 0 : finalSize;
      Pgno freePgno;
      do {
        BtreePage* freePg;
        Pgno before = btreePagecount(bt);
        rc = allocateBtreePage(bt, &freePg, &freePgno, nearby, mode);
        if (rc != TAVRIN_OK) {
          releasePage(last);
          return rc;
        }
        releasePage(freePg);
        // A number above the old page count means that the file grew, although the free count
        // promised a page on the list.
        if (freePgno > before) {
          releasePage(last);
          return TAVRIN_CORRUPT_BKPT;
        }
      } while (commit && freePgno > finalSize);
      rc = relocatePage(bt, last, type, ptrPage, freePgno, commit);
      releasePage(last);
      if (rc != TAVRIN_OK) return rc;
    }
  }
  if (!commit) {
    // The file must not end on a pointer-map or lock-byte page. With 1024-byte pages, where 207 is
    // a map page, emptying 208 leaves 206 as the last page.
    do {
      lastPage--;
    } while (lastPage == lockBytePage(bt) || ptrmapIsPage(bt, lastPage));
    bt->truncateAtCommit = 1;
    bt->pageCount = lastPage;
  }
  return TAVRIN_OK;
}

// depth counts the pages above this one: a tree deeper than a cursor can descend is damage, and
// stopping there keeps a long chain of interior pages from exhausting the stack.
int clearDatabasePage(SharedBtree* bt, Pgno pgno, int freePageFlag, i64* changes, int depth = 0) {
  if (pgno > btreePagecount(bt) || depth >= BTCURSOR_MAX_DEPTH) return TAVRIN_CORRUPT_BKPT;
  BtreePage* page;
  int rc = getAndInitPage(bt, pgno, &page, nullptr, 0);
  if (rc != TAVRIN_OK) return rc;
  // One reference is the one just taken, and page 1 has another through bt->page1. More than that
  // means that the page is in use elsewhere, for instance reached by two paths.
  if (!(bt->openFlags & BTREE_SINGLE) && tavrin3PagerPageRefcount(page->dbPage) != 1 + (pgno == 1 ? 1 : 0)) {
    releasePage(page);
    return TAVRIN_CORRUPT_BKPT;
  }
  int hdr = page->hdrOffset;
  for (int i = 0; i < page->cellCount; i++) {
    u8* cell = findCell(page, i);
    if (!page->leaf) {
      Pgno child = cell + 4 <= page->dataEnd ? tavrin3Get4byte(cell) : 0;
      rc = clearDatabasePage(bt, child, 1, changes, depth + 1);
      if (rc != TAVRIN_OK) goto cleardatabasepage_out;
    }
    ParsedCell info;
    page->parseCellFn(page, cell, &info);
    if (info.localSize != info.payloadSize) {
      rc = clearCellOverflow(page, cell, &info);
      if (rc != TAVRIN_OK) goto cleardatabasepage_out;
    }
  }
  if (!page->leaf) {
    rc = clearDatabasePage(bt, tavrin3Get4byte(&page->data[hdr + 8]), 1, changes, depth + 1);
    if (rc != TAVRIN_OK) goto cleardatabasepage_out;
    // In an intKey tree the rows are in the leaves, so interior cells are not counted. One
    // interior cell over leaves of 3 and 4 entries gives 7 here, but 8 in an index tree, whose
    // interior cells are entries too.
    if (page->intKey) changes = nullptr;
  }
  if (changes) *changes += page->cellCount;
  if (freePageFlag) {
    freePage(page, &rc);
  } else if ((rc = tavrin3PagerWrite(page->dbPage)) == TAVRIN_OK) {
    // The type flags are kept and only the leaf flag is added, so the emptied root stays the same
    // kind of tree.
    zeroPage(page, page->data[hdr] | PTF_LEAF);
  }
cleardatabasepage_out:
  releasePage(page);
  return rc;
}

}  // namespace

// Fetches a page that nobody else may hold, such as one from the freelist. A second reference
// shows that a supposedly free page is in use. On success, initialised is cleared so that the old
// decoded header is not reused; on failure *out is null.
int btreeGetUnusedPage(SharedBtree* bt, Pgno pgno, BtreePage** out, int flags) {
  int rc = btreeGetPage(bt, pgno, out, flags);
  if (rc == TAVRIN_OK) {
    if (tavrin3PagerPageRefcount((*out)->dbPage) > 1) {
      releasePage(*out);
      *out = nullptr;
      return TAVRIN_CORRUPT_BKPT;
    }
    (*out)->initialised = 0;
  } else {
    *out = nullptr;
  }
  return rc;
}

// A freelist trunk holds the next trunk at offset 0, its leaf count at 4 and the leaf page numbers
// from 8. On success the page is writable and the caller owns one reference, but its contents are
// not set up. With ALLOC_EXACT another page may come back when nearby is not free, so callers that
// need that very page must compare *pgnoOut.
int allocateBtreePage(SharedBtree* bt, BtreePage** out, Pgno* pgnoOut, Pgno nearby, u8 mode) {
  *out = nullptr;
  BtreePage* page1 = bt->page1;
  u32 mxPage = btreePagecount(bt);
  u32 n = tavrin3Get4byte(&page1->data[36]);
  int rc;
  // Page 1 is never free, so the free count has to stay below the page count.
  if (n >= mxPage) return TAVRIN_CORRUPT_BKPT;
  if (n > 0) {
    bool searchList = false;
    if (mode == ALLOC_EXACT) {
      if (nearby <= mxPage) {
        u8 type;
        rc = ptrmapGet(bt, nearby, &type, nullptr);
        if (rc != TAVRIN_OK) return rc;
        // The list is walked for an exact page only when the pointer map says it is free;
        // otherwise the request is served like ALLOC_ANY.
        if (type == PTRMAP_FREEPAGE) searchList = true;
      }
    } else if (mode == ALLOC_AT_OR_BELOW) {
      searchList = true;
    }
    rc = tavrin3PagerWrite(page1->dbPage);
    if (rc != TAVRIN_OK) return rc;
    tavrin3Put4byte(&page1->data[36], n - 1);
    BtreePage* trunk = nullptr;
    BtreePage* prevTrunk = nullptr;
    u32 iTrunk = 0;
    u32 visited = 0;
    do {
      prevTrunk = trunk;
      if (prevTrunk) {
        iTrunk = tavrin3Get4byte(&prevTrunk->data[0]);
      } else {
        iTrunk = tavrin3Get4byte(&page1->data[32]);
      }
      // The visit limit ends a list that loops back on itself. With n = 2, three trunks can be
      // read and the fourth attempt is corruption.
      if (iTrunk > mxPage || visited++ > n) {
        rc = TAVRIN_CORRUPT_BKPT;
      } else {
        rc = btreeGetUnusedPage(bt, iTrunk, &trunk, 0);
      }
      if (rc != TAVRIN_OK) {
        // At this point trunk may still be the same pointer as prevTrunk; clearing it keeps the
        // shared exit from releasing one reference twice.
        trunk = nullptr;
        goto end_allocate_page;
      }
      u32 k = tavrin3Get4byte(&trunk->data[4]);
      if (k == 0 && !searchList) {
        // The trunk has no leaves: it is the page handed out.
        rc = tavrin3PagerWrite(trunk->dbPage);
        if (rc != TAVRIN_OK) goto end_allocate_page;
        *pgnoOut = iTrunk;
        std::memcpy(&page1->data[32], &trunk->data[0], 4);
        *out = trunk;
        // The reference now belongs to the caller through *out, so the exit code must not release
        // it.
        trunk = nullptr;
      } else if (k > bt->usableSize / 4 - 2) {
        // A page of 1024 usable bytes holds 256 four-byte numbers; the next pointer and the count
        // take two, which leaves at most 254 leaves.
        rc = TAVRIN_CORRUPT_BKPT;
        goto end_allocate_page;
      } else if (searchList && (nearby == iTrunk || (iTrunk < nearby && mode == ALLOC_AT_OR_BELOW))) {
        // The trunk itself is wanted.
        *pgnoOut = iTrunk;
        searchList = false;
        rc = tavrin3PagerWrite(trunk->dbPage);
        if (rc != TAVRIN_OK) goto end_allocate_page;
        if (k == 0) {
          if (!prevTrunk) {
            std::memcpy(&page1->data[32], &trunk->data[0], 4);
          } else {
            rc = tavrin3PagerWrite(prevTrunk->dbPage);
            if (rc != TAVRIN_OK) goto end_allocate_page;
            std::memcpy(&prevTrunk->data[0], &trunk->data[0], 4);
          }
        } else {
          // The first leaf takes the trunk's place.
          Pgno newTrunkNo = tavrin3Get4byte(&trunk->data[8]);
          // This number comes from the file and is checked before the page is fetched and written
          // as a trunk.
          if (newTrunkNo > mxPage) {
            rc = TAVRIN_CORRUPT_BKPT;
            goto end_allocate_page;
          }
          BtreePage* newTrunk;
          rc = btreeGetUnusedPage(bt, newTrunkNo, &newTrunk, 0);
          if (rc != TAVRIN_OK) goto end_allocate_page;
          rc = tavrin3PagerWrite(newTrunk->dbPage);
          if (rc != TAVRIN_OK) {
            releasePage(newTrunk);
            goto end_allocate_page;
          }
          // The successor inherits the next pointer and the other leaves, moved down one slot.
          // Trunk 5 with leaves 9 and 20 becomes trunk 9 with the one leaf 20.
          std::memcpy(&newTrunk->data[0], &trunk->data[0], 4);
          tavrin3Put4byte(&newTrunk->data[4], k - 1);
          std::memcpy(&newTrunk->data[8], &trunk->data[12], (k - 1) * 4);
          releasePage(newTrunk);
          if (!prevTrunk) {
            tavrin3Put4byte(&page1->data[32], newTrunkNo);
          } else {
            rc = tavrin3PagerWrite(prevTrunk->dbPage);
            if (rc != TAVRIN_OK) goto end_allocate_page;
            tavrin3Put4byte(&prevTrunk->data[0], newTrunkNo);
          }
        }
        *out = trunk;
        trunk = nullptr;
      } else if (k > 0) {
        u8* data = trunk->data;
        u32 closest = 0;
        if (nearby > 0) {
          if (mode == ALLOC_AT_OR_BELOW) {
            // The first leaf that qualifies is enough. If none does, closest stays 0, the test
            // further down rejects that leaf, and the search goes on to the next trunk.
            for (u32 i = 0; i < k; i++) {
              if (tavrin3Get4byte(&data[8 + i * 4]) <= nearby) {
                closest = i;
                break;
              }
            }
          } else {
            // The unsigned difference is read as signed to get a distance. For nearby 13 and
            // leaves 9, 14 and 20 the distances are 4, 1 and 7, so 14 is chosen; a tie keeps the
            // earlier leaf.
            i32 dist = static_cast<i32>(tavrin3Get4byte(&data[8]) - nearby);
            if (dist < 0) dist = -dist;
            for (u32 i = 1; i < k; i++) {
              i32 d2 = static_cast<i32>(tavrin3Get4byte(&data[8 + i * 4]) - nearby);
              if (d2 < 0) d2 = -d2;
              if (d2 < dist) {
                closest = i;
                dist = d2;
              }
            }
          }
        }
        Pgno leafNo = tavrin3Get4byte(&data[8 + closest * 4]);
        if (leafNo > mxPage || leafNo < 2) {
          rc = TAVRIN_CORRUPT_BKPT;
          goto end_allocate_page;
        }
        if (!searchList || leafNo == nearby || (leafNo < nearby && mode == ALLOC_AT_OR_BELOW)) {
          *pgnoOut = leafNo;
          rc = tavrin3PagerWrite(trunk->dbPage);
          if (rc != TAVRIN_OK) goto end_allocate_page;
          // Leaf order carries no meaning, so the last number fills the hole. With k = 3 and
          // closest = 1, the number at offset 16 moves to offset 12. If the last leaf is taken,
          // lowering the count is enough.
          if (closest < k - 1) std::memcpy(&data[8 + closest * 4], &data[4 + k * 4], 4);
          tavrin3Put4byte(&data[4], k - 1);
          // Reading the old bytes is skipped unless freePage2 recorded the page through
          // btreeSetHasContent.
          int noContent = !btreeGetHasContent(bt, leafNo) ? FETCH_NO_CONTENT : 0;
          rc = btreeGetUnusedPage(bt, leafNo, out, noContent);
          if (rc == TAVRIN_OK) {
            rc = tavrin3PagerWrite((*out)->dbPage);
            if (rc != TAVRIN_OK) {
              releasePage(*out);
              *out = nullptr;
            }
          }
          searchList = false;
        }
      }
      // The current trunk is kept for the next round, because unlinking its successor has to
      // rewrite its next pointer.
      releasePage(prevTrunk);
      prevTrunk = nullptr;
    } while (searchList);
  end_allocate_page:
    releasePage(trunk);
    releasePage(prevTrunk);
    return rc;
  }

  // Grow the file.
  int noContent = bt->truncateAtCommit ? 0 : FETCH_NO_CONTENT;
  rc = tavrin3PagerWrite(page1->dbPage);
  if (rc != TAVRIN_OK) return rc;
  bt->pageCount++;
  // The lock-byte page holds no data and is stepped over: with 4096-byte pages, growth from 262144
  // goes to 262146.
  if (bt->pageCount == lockBytePage(bt)) bt->pageCount++;
  if (bt->autoVacuum && ptrmapIsPage(bt, bt->pageCount)) {
    // A fresh pointer-map page, all zero.
    BtreePage* map;
    rc = btreeGetUnusedPage(bt, bt->pageCount, &map, noContent);
    if (rc == TAVRIN_OK) {
      rc = tavrin3PagerWrite(map->dbPage);
      releasePage(map);
    }
    if (rc != TAVRIN_OK) return rc;
    // The map page takes the number just added, so the caller gets the one after it. With
    // 1024-byte pages a file of 206 pages gains map page 207 and hands out 208.
    bt->pageCount++;
    if (bt->pageCount == lockBytePage(bt)) bt->pageCount++;
  }
  tavrin3Put4byte(&page1->data[28], bt->pageCount);
  *pgnoOut = bt->pageCount;
  rc = btreeGetUnusedPage(bt, *pgnoOut, out, noContent);
  if (rc != TAVRIN_OK) return rc;
  rc = tavrin3PagerWrite((*out)->dbPage);
  if (rc != TAVRIN_OK) {
    releasePage(*out);
    *out = nullptr;
  }
  return rc;
}

// Puts a page on the freelist, as a leaf of the first trunk or as a new first trunk. memPage may
// be null when the caller has only the number. The reference taken here is separate from the
// caller's, who still releases their own.
int freePage2(SharedBtree* bt, BtreePage* memPage, Pgno pgno) {
  BtreePage* page1 = bt->page1;
  if (pgno < 2 || pgno > btreePagecount(bt)) return TAVRIN_CORRUPT_BKPT;
  BtreePage* page;
  if (memPage) {
    page = memPage;
    tavrin3PagerRef(page->dbPage);
  } else {
    page = btreePageLookup(bt, pgno);
  }
  BtreePage* trunk = nullptr;
  int rc = tavrin3PagerWrite(page1->dbPage);
  if (rc != TAVRIN_OK) goto freepage_out;
  {
    u32 nFree = tavrin3Get4byte(&page1->data[36]);
    tavrin3Put4byte(&page1->data[36], nFree + 1);
    if (bt->btsFlags & BTS_SECURE_DELETE) {
      // Zeroing needs the page in memory, so it is loaded here even if the lookup found nothing.
      if (!page) {
        rc = btreeGetPage(bt, pgno, &page, 0);
        if (rc != TAVRIN_OK) goto freepage_out;
      }
      rc = tavrin3PagerWrite(page->dbPage);
      if (rc != TAVRIN_OK) goto freepage_out;
      std::memset(page->data, 0, bt->pageSize);
    }
    if (bt->autoVacuum) {
      ptrmapPut(bt, pgno, PTRMAP_FREEPAGE, 0, &rc);
      if (rc != TAVRIN_OK) goto freepage_out;
    }
    if (nFree != 0) {
      Pgno trunkNo = tavrin3Get4byte(&page1->data[32]);
      if (trunkNo > btreePagecount(bt)) {
        rc = TAVRIN_CORRUPT_BKPT;
        goto freepage_out;
      }
      rc = btreeGetPage(bt, trunkNo, &trunk, 0);
      if (rc != TAVRIN_OK) goto freepage_out;
      u32 nLeaf = tavrin3Get4byte(&trunk->data[4]);
      if (nLeaf > bt->usableSize / 4 - 2) {
        rc = TAVRIN_CORRUPT_BKPT;
        goto freepage_out;
      }
      // Adding stops earlier than reading allows: with 1024 usable bytes a trunk with 248 leaves
      // takes no more, although up to 254 are accepted.
      if (nLeaf < bt->usableSize / 4 - 8) {
        // Room on the first trunk: the freed page becomes a leaf; its content is of no value.
        rc = tavrin3PagerWrite(trunk->dbPage);
        if (rc == TAVRIN_OK) {
          tavrin3Put4byte(&trunk->data[4], nLeaf + 1);
          tavrin3Put4byte(&trunk->data[8 + nLeaf * 4], pgno);
          // With secure delete on, the zeros written above have to reach the file, so the write is
          // not skipped.
          if (page && !(bt->btsFlags & BTS_SECURE_DELETE)) tavrin3PagerDontWrite(page->dbPage);
          rc = btreeSetHasContent(bt, pgno);
        }
        goto freepage_out;
      }
    }
    // The page becomes the new first trunk.
    if (!page) {
      rc = btreeGetPage(bt, pgno, &page, 0);
      if (rc != TAVRIN_OK) goto freepage_out;
    }
    rc = tavrin3PagerWrite(page->dbPage);
    if (rc != TAVRIN_OK) goto freepage_out;
    // The old head is copied into the new trunk before page 1 is pointed at it; in the other order
    // the rest of the list would be lost.
    tavrin3Put4byte(page->data, tavrin3Get4byte(&page1->data[32]));
    tavrin3Put4byte(&page->data[4], 0);
    tavrin3Put4byte(&page1->data[32], pgno);
  }
freepage_out:
  // The decoded header no longer describes this page, so its next user has to initialise it again.
  if (page) page->initialised = 0;
  releasePage(page);
  releasePage(trunk);
  return rc;
}

// Does nothing once *rc holds an error, so it can follow earlier steps unchecked. The caller's
// reference to p stays.
void freePage(BtreePage* p, int* rc) {
  if (*rc == TAVRIN_OK) *rc = freePage2(p->bt, p, p->pgno);
}

// Rewrites the pointer-map entries of the pages that p leads to, its children and overflow chains,
// so that they name p->pgno. After a move, that field must already hold the new number.
int setChildPtrmaps(BtreePage* p) {
  SharedBtree* bt = p->bt;
  Pgno pgno = p->pgno;
  int rc = p->initialised ? TAVRIN_OK : btreeInitPage(p);
  if (rc != TAVRIN_OK) return rc;
  for (int i = 0; i < p->cellCount; i++) {
    u8* cell = findCell(p, i);
    ptrmapPutOvflPtr(p, p, cell, &rc);
    if (!p->leaf) ptrmapPut(bt, cell + 4 <= p->dataEnd ? tavrin3Get4byte(cell) : 0, PTRMAP_BTREE, pgno, &rc);
  }
  if (!p->leaf) ptrmapPut(bt, tavrin3Get4byte(&p->data[p->hdrOffset + 8]), PTRMAP_BTREE, pgno, &rc);
  return rc;
}

// The order matters: the pager moves the page, the pages it leads to learn its new number, and
// then the page pointing at it is changed and the map entry for the new place is written.
int relocatePage(SharedBtree* bt, BtreePage* page, u8 type, Pgno ptrPage, Pgno freePgno, int isCommit) {
  Pgno lastPgno = page->pgno;
  // Pages 1 and 2 stay where they are: page 1 is the file header, and in an auto-vacuum file page
  // 2 is the first map page.
  if (lastPgno < 3) return TAVRIN_CORRUPT_BKPT;
  int rc = tavrin3PagerMovePage(bt->pager, page->dbPage, freePgno, isCommit);
  if (rc != TAVRIN_OK) return rc;
  page->pgno = freePgno;
  if (type == PTRMAP_BTREE || type == PTRMAP_ROOTPAGE) {
    rc = setChildPtrmaps(page);
    if (rc != TAVRIN_OK) return rc;
  } else {
    // An overflow page leads to at most one page, the next in its chain, whose map entry names its
    // predecessor.
    Pgno next = tavrin3Get4byte(page->data);
    if (next != 0) {
      ptrmapPut(bt, next, PTRMAP_OVERFLOW2, freePgno, &rc);
      if (rc != TAVRIN_OK) return rc;
    }
  }
  // No page in the trees points to a root. In btreeDropTable the target number was a root already,
  // so its map entry still fits, and the new number is reported to the caller instead.
  if (type != PTRMAP_ROOTPAGE) {
    BtreePage* ptr;
    rc = btreeGetPage(bt, ptrPage, &ptr, 0);
    if (rc != TAVRIN_OK) return rc;
    rc = tavrin3PagerWrite(ptr->dbPage);
    if (rc != TAVRIN_OK) {
      releasePage(ptr);
      return rc;
    }
    rc = modifyPagePointer(ptr, lastPgno, freePgno, type);
    releasePage(ptr);
    if (rc == TAVRIN_OK) ptrmapPut(bt, freePgno, type, ptrPage, &rc);
  }
  return rc;
}

Pgno btreeFinalSize(SharedBtree* bt, Pgno origSize, Pgno freePages) {
  int entries = static_cast<int>(bt->usableSize / 5);
  Pgno ptrmapOrig = ptrmapPageno(bt, origSize);
  // Counts the map pages that are no longer needed. For 1024-byte pages there are 204 entries
  // each: size 210 with 3 free pages and last map page 207 gives (3 - 210 + 207 + 204) / 204 = 1,
  // so the result is 210 - 3 - 1 = 206. The unsigned subtraction may wrap, but the sum comes back
  // into range.
  Pgno mapPages = (freePages - origSize + ptrmapOrig + static_cast<Pgno>(entries)) / static_cast<Pgno>(entries);
  Pgno fin = origSize - freePages - mapPages;
  // When the cut crosses the lock-byte page, that page goes too although it was not counted as
  // free, so the file ends one page earlier.
  if (origSize > lockBytePage(bt) && fin < lockBytePage(bt)) fin--;
  while (ptrmapIsPage(bt, fin) || fin == lockBytePage(bt)) fin--;
  return fin;
}

int btreeIncrVacuum(Btree* p) {
  SharedBtree* bt = p->bt;
  btreeEnter(p);
  int rc;
  if (!bt->autoVacuum) {
    rc = TAVRIN_DONE;
  } else {
    Pgno origSize = btreePagecount(bt);
    Pgno freeCount = tavrin3Get4byte(&bt->page1->data[36]);
    Pgno fin = btreeFinalSize(bt, origSize, freeCount);
    if (origSize < fin || freeCount >= origSize) {
      rc = TAVRIN_CORRUPT_BKPT;
    } else if (freeCount > 0) {
      // Moving pages makes cursor positions and cached overflow page numbers stale, so both are
      // given up before the step.
      rc = saveAllCursors(bt, 0, nullptr);
      if (rc == TAVRIN_OK) {
        invalidateAllOverflowCache(bt);
        rc = incrVacuumStep(bt, fin, origSize, 0);
      }
      if (rc == TAVRIN_OK) rc = tavrin3PagerWrite(bt->page1->dbPage);
      if (rc == TAVRIN_OK) tavrin3Put4byte(&bt->page1->data[28], bt->pageCount);
    } else {
      rc = TAVRIN_DONE;
    }
  }
  btreeLeave(p);
  return rc;
}

int btreeAutoVacuumCommit(Btree* p) {
  SharedBtree* bt = p->bt;
  int rc = TAVRIN_OK;
  invalidateAllOverflowCache(bt);
  if (bt->incrVacuum) return TAVRIN_OK;
  Pgno origSize = btreePagecount(bt);
  if (ptrmapIsPage(bt, origSize) || origSize == lockBytePage(bt)) return TAVRIN_CORRUPT_BKPT;
  Pgno freeCount = tavrin3Get4byte(&bt->page1->data[36]);
  if (freeCount == 0) return TAVRIN_OK;
  Pgno toFree = btreeAutovacPagesToFree(bt, origSize, freeCount);
  if (toFree == 0) return TAVRIN_OK;
  Pgno fin = btreeFinalSize(bt, origSize, toFree);
  if (fin > origSize) return TAVRIN_CORRUPT_BKPT;
  if (fin < origSize) rc = saveAllCursors(bt, 0, nullptr);
  // Takes one page per round from the end: size 10 with 3 pages to free ends at 7, after steps for
  // 10, 9 and 8. TAVRIN_DONE ends it early when the freelist runs out.
  for (Pgno last = origSize; last > fin && rc == TAVRIN_OK; last--) {
    rc = incrVacuumStep(bt, fin, last, toFree == freeCount);
  }
  if (rc == TAVRIN_DONE || rc == TAVRIN_OK) {
    rc = tavrin3PagerWrite(bt->page1->dbPage);
    if (rc == TAVRIN_OK) {
      // When all free pages were to go, none remains within the new size, so the list is emptied
      // at once. Otherwise the steps have kept it correct.
      if (toFree == freeCount) {
        tavrin3Put4byte(&bt->page1->data[32], 0);
        tavrin3Put4byte(&bt->page1->data[36], 0);
      }
      tavrin3Put4byte(&bt->page1->data[28], fin);
      bt->truncateAtCommit = 1;
      bt->pageCount = fin;
    }
  }
  // Pages may already have moved and pointers changed, so a failure undoes the whole transaction.
  if (rc != TAVRIN_OK) (void)tavrin3PagerRollback(bt->pager);
  return rc;
}

// ---------------------------------------------------------------- whole trees

int tavrin3BtreeCreateTable(Btree* p, Pgno* rootOut, int flags) {
  btreeEnter(p);
  SharedBtree* bt = p->bt;
  BtreePage* root = nullptr;
  Pgno rootNo = 0;
  int rc;
  *rootOut = 0;
  if (p->inTrans != TRANS_WRITE) {
    btreeLeave(p);
    return TAVRIN_READ_ONLY;
  }
  if (!bt->autoVacuum) {
    rc = allocateBtreePage(bt, &root, &rootNo, 1, ALLOC_ANY);
    if (rc != TAVRIN_OK) {
      btreeLeave(p);
      return rc;
    }
  } else {
    invalidateAllOverflowCache(bt);
    u32 meta;
    btreeGetMeta(p, BTREE_LARGEST_ROOT_PAGE, &meta);
    // Roots sit together at the front, so the new one goes right after the largest, past any map
    // or lock-byte page. With root 3 and a row's overflow pages 4 and 5, the new root is 4 and the
    // old page 4 moves to 6.
    rootNo = meta;
    if (rootNo > btreePagecount(bt)) {
      btreeLeave(p);
      return TAVRIN_CORRUPT_BKPT;
    }
    rootNo++;
    while (ptrmapIsPage(bt, rootNo) || rootNo == lockBytePage(bt)) rootNo++;
    BtreePage* moved;
    Pgno movedNo;
    rc = allocateBtreePage(bt, &moved, &movedNo, rootNo, ALLOC_EXACT);
    if (rc != TAVRIN_OK) {
      btreeLeave(p);
      return rc;
    }
    if (movedNo != rootNo) {
      // Page rootNo holds something else: move it to the page just allocated.
      rc = saveAllCursors(bt, 0, nullptr);
      releasePage(moved);
      if (rc != TAVRIN_OK) {
        btreeLeave(p);
        return rc;
      }
      rc = btreeGetPage(bt, rootNo, &root, 0);
      if (rc != TAVRIN_OK) {
        btreeLeave(p);
        return rc;
      }
      u8 type = 0;
      Pgno ptrPage = 0;
      rc = ptrmapGet(bt, rootNo, &type, &ptrPage);
      // A root above the recorded largest, or a free page that the exact request did not return,
      // contradicts the file's own records.
      if (rc == TAVRIN_OK && (type == PTRMAP_ROOTPAGE || type == PTRMAP_FREEPAGE)) rc = TAVRIN_CORRUPT_BKPT;
      if (rc == TAVRIN_OK) rc = relocatePage(bt, root, type, ptrPage, movedNo, 0);
      releasePage(root);
      root = nullptr;
      // After the move the old page object stands for movedNo, so rootNo has to be fetched afresh.
      if (rc == TAVRIN_OK) rc = btreeGetPage(bt, rootNo, &root, 0);
      if (rc == TAVRIN_OK) rc = tavrin3PagerWrite(root->dbPage);
      if (rc != TAVRIN_OK) {
        releasePage(root);
        btreeLeave(p);
        return rc;
      }
    } else {
      root = moved;
    }
    ptrmapPut(bt, rootNo, PTRMAP_ROOTPAGE, 0, &rc);
    if (rc == TAVRIN_OK) rc = tavrin3BtreeUpdateMeta(p, BTREE_LARGEST_ROOT_PAGE, rootNo);
    if (rc != TAVRIN_OK) {
      releasePage(root);
      btreeLeave(p);
      return rc;
    }
  }
  zeroPage(root, (flags & BTREE_INTKEY) ? (PTF_INTKEY | PTF_LEAFDATA | PTF_LEAF) : (PTF_ZERODATA | PTF_LEAF));
  releasePage(root);
  *rootOut = rootNo;
  btreeLeave(p);
  return TAVRIN_OK;
}

// Empties the tree but keeps its root page. If changes is not null, the number of removed entries
// is added to it, not stored over it.
int tavrin3BtreeClearTable(Btree* p, Pgno root, i64* changes) {
  btreeEnter(p);
  SharedBtree* bt = p->bt;
  int rc = saveAllCursors(bt, root, nullptr);
  if (rc == TAVRIN_OK) {
    invalidateIncrblobCursors(p, root, 0, 1);
    rc = clearDatabasePage(bt, root, 0, changes);
  }
  btreeLeave(p);
  return rc;
}

int btreeDropTable(Btree* p, Pgno table, Pgno* moved) {
  btreeEnter(p);
  SharedBtree* bt = p->bt;
  *moved = 0;
  if (table > btreePagecount(bt) || table < 2) {
    btreeLeave(p);
    return TAVRIN_CORRUPT_BKPT;
  }
  int rc = tavrin3BtreeClearTable(p, table, nullptr);
  BtreePage* page = nullptr;
  if (rc == TAVRIN_OK) rc = btreeGetPage(bt, table, &page, 0);
  if (rc != TAVRIN_OK) {
    btreeLeave(p);
    return rc;
  }
  if (bt->autoVacuum) {
    u32 maxRoot;
    btreeGetMeta(p, BTREE_LARGEST_ROOT_PAGE, &maxRoot);
    if (table == maxRoot) {
      freePage(page, &rc);
      releasePage(page);
    } else {
      // The last root moves into the dropped one's place; the caller renumbers its schema row.
      releasePage(page);
      BtreePage* last;
      rc = btreeGetPage(bt, maxRoot, &last, 0);
      if (rc == TAVRIN_OK) {
        // With roots 3, 4 and 5, dropping 3 puts the tree of 5 into page 3, frees page 5, reports
        // 5 in *moved and records 4 as the largest root.
        rc = relocatePage(bt, last, PTRMAP_ROOTPAGE, 0, table, 0);
        releasePage(last);
      }
      // The earlier page object now stands for the dropped table's number; page maxRoot is fetched
      // again so that the vacated page is the one freed.
      if (rc == TAVRIN_OK) rc = btreeGetPage(bt, maxRoot, &last, 0);
      if (rc == TAVRIN_OK) {
        freePage(last, &rc);
        releasePage(last);
        *moved = maxRoot;
      }
    }
    if (rc == TAVRIN_OK) {
      do {
        maxRoot--;
      } while (maxRoot == lockBytePage(bt) || ptrmapIsPage(bt, maxRoot));
      rc = tavrin3BtreeUpdateMeta(p, BTREE_LARGEST_ROOT_PAGE, maxRoot);
    }
  } else {
    freePage(page, &rc);
    releasePage(page);
  }
  btreeLeave(p);
  return rc;
}
