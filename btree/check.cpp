// The structural check of a database file: every page reached exactly once from the freelist or
// a tree root, every tree page decodes, cells and freeblocks cover each page without overlap
// and with the fragment count the header claims, rowids ascend, leaves share one depth, chain
// lengths match, and pointer-map entries are right. Problems become lines of a report; the
// check itself never fails on a damaged file.
#include <cstdarg>
#include <cstring>

#include "btree/btree_int.h"
#include "core/malloc.h"
#include "core/printf.h"

namespace {

// Audits a B-tree file under its lock, collecting messages instead of stopping at the first
// problem. btreeIntegrityCheck fills one state struct that the helpers share: a bitmap of pages
// seen, an error budget, the growing message and the prefix that says where a problem lies. It
// sends the freelist through checkList, then descends from the roots with checkTreePage, which
// recurses into children and hands overflow chains to checkList. The search for unused pages must
// come last because it reads the bitmap those steps filled. One heap serves the whole recursion,
// so a page may fill it only once its children are done.
struct IntegrityCheckState {
  SharedBtree* bt;
  Pager* pager;
  u8* pageRefs;
  Pgno pageCount;
  int errorBudget;
  int errorCount;
  int oom;
  const char* prefix;
  Pgno prefixPage;
  int prefixCell;
  tavrin3_str message;
  u32* heap;
  u32 heapCapacity;
  tavrin3_db* db;
  int depth;  // pages above the one being checked
};

// Spends one unit of the budget per message and stays silent at zero, which the loops elsewhere
// also test to stop early. The prefix is itself a format string fed with page and cell; one
// without conversions, such as "Main freelist: ", ignores both.
void checkAppendMsg(IntegrityCheckState* ck, const char* format, ...) {
  if (ck->errorBudget == 0) return;
  ck->errorBudget--;
  ck->errorCount++;
  if (ck->message.length) tavrin3_str_append(&ck->message, "\n", 1);
  if (ck->prefix) tavrin3_str_appendf(&ck->message, ck->prefix, ck->prefixPage, ck->prefixCell);
  va_list ap;
  va_start(ap, format);
  tavrin3_str_vappendf(&ck->message, format, ap);
  va_end(ap);
  if (ck->message.error == TAVRIN_NO_MEMORY) ck->oom = 1;
}

// One bit per page: page 10 is bit 2 of byte 1. There is no range test here, so the number must
// already lie within 1..pageCount.
bool pageReferenced(IntegrityCheckState* ck, Pgno pg) { return (ck->pageRefs[pg / 8] & (1 << (pg & 7))) != 0; }
void setPageReferenced(IntegrityCheckState* ck, Pgno pg) { ck->pageRefs[pg / 8] |= static_cast<u8>(1 << (pg & 7)); }

bool interrupted(IntegrityCheckState* ck) { return ck->db && __atomic_load_n(&ck->db->isInterrupted, __ATOMIC_RELAXED); }

// Claims a page for the caller; 1 means it must not be followed. Marking on the first visit is
// what stops a chain or tree that loops back on itself. An interrupt also returns 1, but adds no
// message and leaves the page unmarked.
int checkPageRef(IntegrityCheckState* ck, Pgno pg) {
  if (pg == 0 || pg > ck->pageCount) {
    checkAppendMsg(ck, "invalid page number %d", static_cast<int>(pg));
    return 1;
  }
  if (pageReferenced(ck, pg)) {
    checkAppendMsg(ck, "2nd reference to page %d", static_cast<int>(pg));
    return 1;
  }
  if (interrupted(ck)) return 1;
  setPageReferenced(ck, pg);
  return 0;
}

void checkPointerMapEntry(IntegrityCheckState* ck, Pgno child, u8 type, Pgno parent) {
  u8 gotType = 0;
  Pgno gotParent = 0;
  int rc = ptrmapGet(ck->bt, child, &gotType, &gotParent);
  if (rc != TAVRIN_OK) {
    // A memory failure says nothing about the file, so it also sets oom, which makes
    // btreeIntegrityCheck drop the report.
    if (rc == TAVRIN_NO_MEMORY || rc == TAVRIN_IO_ERROR_NO_MEMORY) ck->oom = 1;
    checkAppendMsg(ck, "Failed to read ptrmap key=%d", static_cast<int>(child));
    return;
  }
  if (gotType != type || gotParent != parent) {
    checkAppendMsg(ck, "Bad ptr map entry key=%d expected=(%d,%d) got=(%d,%d)", static_cast<int>(child), type,
                   static_cast<int>(parent), gotType, static_cast<int>(gotParent));
  }
}

// Follows a freelist or an overflow chain and compares its length with expected. remaining is
// signed so that a chain that is too long can take it below zero: with 1 expected and 2 found it
// ends at -1, and 1 - (-1) prints 2.
void checkList(IntegrityCheckState* ck, int isFreeList, Pgno page, u32 expected) {
  int errorsAtStart = ck->errorCount;
  i64 remaining = expected;
  SharedBtree* bt = ck->bt;
  while (page != 0 && ck->errorBudget) {
    if (checkPageRef(ck, page)) break;
    remaining--;
    CachedPage* dbPage;
    if (tavrin3PagerGet(ck->pager, page, &dbPage, 0) != TAVRIN_OK) {
      checkAppendMsg(ck, "failed to get page %d", static_cast<int>(page));
      break;
    }
    u8* data = static_cast<u8*>(tavrin3PagerGetData(dbPage));
    if (isFreeList) {
      // A freelist trunk page holds the next trunk's number, a leaf count, then leaf numbers from
      // byte 8. With 1024 usable bytes, 1024 / 4 - 2 = 254 numbers fit; a larger count would make
      // the loop read past the page.
      u32 n = tavrin3Get4byte(&data[4]);
      if (bt->autoVacuum) checkPointerMapEntry(ck, page, PTRMAP_FREEPAGE, 0);
      if (n > bt->usableSize / 4 - 2) {
        checkAppendMsg(ck, "freelist leaf count too big on page %d", static_cast<int>(page));
        remaining--;
      } else {
        for (u32 i = 0; i < n; i++) {
          Pgno leaf = tavrin3Get4byte(&data[8 + i * 4]);
          if (bt->autoVacuum) checkPointerMapEntry(ck, leaf, PTRMAP_FREEPAGE, 0);
          checkPageRef(ck, leaf);
        }
        remaining -= n;
      }
    } else if (bt->autoVacuum && remaining > 0) {
      // remaining was already lowered for this page, so a positive value means another page should
      // follow, and its map entry must name this page as parent.
      checkPointerMapEntry(ck, tavrin3Get4byte(data), PTRMAP_OVERFLOW2, page);
    }
    page = tavrin3Get4byte(data);
    tavrin3PagerUnref(dbPage);
  }
  // A walk cut short by a reported problem has a wrong length as a mere consequence, so the length
  // is mentioned only if the walk added no message.
  if (remaining && errorsAtStart == ck->errorCount) {
    checkAppendMsg(ck, "%s is %d but should be %d", isFreeList ? "size" : "overflow list length",
                   static_cast<int>(expected - remaining), static_cast<int>(expected));
  }
}

// The coverage heap: a binary min-heap in heap[1..heap[0]].
void heapInsert(IntegrityCheckState* ck, u32 x) {
  u32* heap = ck->heap;
  // Slot 0 holds the count, so heapCapacity - 1 is the last usable index. An entry beyond it is
  // dropped without a message.
  if (heap[0] + 1 >= ck->heapCapacity) return;
  u32 i = ++heap[0];
  heap[i] = x;
  while (i > 1) {
    u32 j = i / 2;
    if (heap[j] <= heap[i]) break;
    u32 t = heap[j];
    heap[j] = heap[i];
    heap[i] = t;
    i = j;
  }
}

// Moves the last entry to the top and sinks it. The vacated slot gets 0xffffffff so that, for a
// node with just a left child, heap[j + 1] compares as the larger and is not chosen.
bool heapPull(u32* heap, u32* out) {
  if (heap[0] == 0) return false;
  *out = heap[1];
  heap[1] = heap[heap[0]];
  heap[heap[0]] = 0xffffffff;
  heap[0]--;
  u32 i = 1;
  u32 j;
  while ((j = i * 2) <= heap[0]) {
    if (heap[j] > heap[j + 1]) j++;
    if (heap[i] < heap[j]) break;
    u32 t = heap[i];
    heap[i] = heap[j];
    heap[j] = t;
    i = j;
  }
  return true;
}

// Checks the subtree at pgno and returns its height, 0 for a leaf. Pages are read from right to
// left with maxKey as the falling upper limit for rowids. A child gets the address of the caller's
// maxKey as its minKey, so the lowest rowid of one subtree becomes the limit for whatever lies to
// its left.
int checkTreePage(IntegrityCheckState* ck, Pgno pgno, i64* minKey, i64 maxKey) {
  const char* savedPrefix = ck->prefix;
  Pgno savedPage = ck->prefixPage;
  int savedCell = ck->prefixCell;
  SharedBtree* bt = ck->bt;
  int usable = static_cast<int>(bt->usableSize);
  int depth = -1;
  bool coverage = true;
  u8 savedInit = 0;
  BtreePage* page = nullptr;
  if (ck->errorBudget == 0) return 0;
  // Runs before the prefix changes, so a repeated page is reported under the caller's prefix,
  // where the bad reference is.
  if (checkPageRef(ck, pgno)) return 0;
  ck->prefix = "Page %u: ";
  ck->prefixPage = pgno;
  // Cursors refuse trees deeper than this; a damaged chain of interior pages would otherwise
  // nest the walk as deep as the file is long.
  if (ck->depth >= BTCURSOR_MAX_DEPTH) {
    checkAppendMsg(ck, "tree is deeper than %d pages", BTCURSOR_MAX_DEPTH);
    ck->prefix = savedPrefix;
    ck->prefixPage = savedPage;
    ck->prefixCell = savedCell;
    return 0;
  }
  ck->depth++;
  int rc = btreeGetPage(bt, pgno, &page, 0);
  if (rc != TAVRIN_OK) {
    checkAppendMsg(ck, "unable to get the page. error code=%d", rc);
    depth = -1;
    goto end;
  }
  savedInit = page->initialised;
  page->initialised = 0;
  if ((rc = btreeInitPage(page)) != TAVRIN_OK) {
    checkAppendMsg(ck, "btreeInitPage() returns error code %d", rc);
    depth = -1;
    goto end;
  }
  if ((rc = btreeComputeFreeSpace(page)) != TAVRIN_OK) {
    checkAppendMsg(ck, "free space corruption");
    depth = -1;
    goto end;
  }
  {
    u8* data = page->data;
    int hdr = page->hdrOffset;
    ck->prefix = "On tree page %u cell %d: ";
    ck->prefixPage = pgno;
    ck->prefixCell = 0;
    int contentOffset = static_cast<int>(tavrin3Get2byte(&data[hdr + 5]));
    if (contentOffset == 0) contentOffset = 65536;
    int nCell = static_cast<int>(tavrin3Get2byte(&data[hdr + 3]));
    int cellStart = hdr + 12 - 4 * page->leaf;
    bool keyCanBeEqual = true;
    if (!page->leaf) {
      Pgno right = tavrin3Get4byte(&data[hdr + 8]);
      if (bt->autoVacuum) {
        ck->prefix = "On page %u at right child: ";
        checkPointerMapEntry(ck, right, PTRMAP_BTREE, pgno);
      }
      depth = checkTreePage(ck, right, &maxKey, maxKey);
      keyCanBeEqual = false;
    } else {
      ck->heap[0] = 0;
    }
    for (int i = nCell - 1; i >= 0 && ck->errorBudget; i--) {
      ck->prefix = "On tree page %u cell %d: ";
      ck->prefixCell = i;
      int pc = static_cast<int>(tavrin3Get2byte(&data[cellStart + 2 * i]));
      if (pc < contentOffset || pc > usable - 4) {
        checkAppendMsg(ck, "Offset %d out of range %d..%d", pc, contentOffset, usable - 4);
        // One cell without a usable position leaves the map of used bytes incomplete, so the
        // coverage check below is skipped for this page.
        coverage = false;
        continue;
      }
      u8* cell = &data[pc];
      ParsedCell info;
      page->parseCellFn(page, cell, &info);
      if (pc + info.cellSize > usable) {
        checkAppendMsg(ck, "Extends off end of page");
        coverage = false;
        continue;
      }
      if (page->intKey) {
        // The rightmost cell of a leaf may equal the limit, because an interior cell repeats the
        // largest rowid of its left child. After that the order is strict: with rowid 2 just
        // passed, a cell holding 9 is reported since 9 >= 2.
        if (keyCanBeEqual ? (info.key > maxKey) : (info.key >= maxKey)) {
          checkAppendMsg(ck, "Rowid %lld out of order", static_cast<long long>(info.key));
        }
        maxKey = info.key;
        keyCanBeEqual = false;
      }
      if (info.payloadSize > info.localSize) {
        // Rounds up to whole overflow pages, which carry 1020 bytes each when 1024 are usable:
        // 1020 spilled bytes give 2039 / 1020 = 1 page, 1021 give 2.
        u32 pages = (info.payloadSize - info.localSize + static_cast<u32>(usable) - 5) / (static_cast<u32>(usable) - 4);
        Pgno ovfl = tavrin3Get4byte(&cell[info.cellSize - 4]);
        if (bt->autoVacuum) checkPointerMapEntry(ck, ovfl, PTRMAP_OVERFLOW1, pgno);
        checkList(ck, 0, ovfl, pages);
      }
      if (!page->leaf) {
        Pgno child = tavrin3Get4byte(cell);
        if (bt->autoVacuum) checkPointerMapEntry(ck, child, PTRMAP_BTREE, pgno);
        int d2 = checkTreePage(ck, child, &maxKey, maxKey);
        keyCanBeEqual = false;
        if (d2 != depth) {
          checkAppendMsg(ck, "Child page depth differs");
          // The latest child becomes the new measure, so one odd child between two equal ones is
          // reported twice.
          depth = d2;
        }
      } else {
        // First byte in the high half, last byte in the low half, so the heap returns pieces by
        // position. A 32-byte cell at 992 becomes the pair 992, 1023.
        heapInsert(ck, (static_cast<u32>(pc) << 16) | static_cast<u32>(pc + info.cellSize - 1));
      }
    }
    *minKey = maxKey;
    ck->prefix = nullptr;
    if (coverage && ck->errorBudget > 0) {
      if (!page->leaf) {
        // The children used the same heap during the recursion, so an interior page starts over
        // and enters its cells only now.
        ck->heap[0] = 0;
        for (int i = nCell - 1; i >= 0; i--) {
          int pc = static_cast<int>(tavrin3Get2byte(&data[cellStart + 2 * i]));
          int size = page->cellSizeFn(page, &data[pc]);
          heapInsert(ck, (static_cast<u32>(pc) << 16) | static_cast<u32>(pc + size - 1));
        }
      }
      int i = static_cast<int>(tavrin3Get2byte(&data[hdr + 1]));
      while (i > 0) {
        int size = static_cast<int>(tavrin3Get2byte(&data[i + 2]));
        heapInsert(ck, (static_cast<u32>(i) << 16) | static_cast<u32>(i + size - 1));
        i = static_cast<int>(tavrin3Get2byte(&data[i]));
      }
      int nFrag = 0;
      // Starting one byte before the content area makes its first piece leave a gap of zero. Five
      // 32-byte cells filling 864..1023 start from prev 863 and add up to 0 fragment bytes, which
      // header byte 7 must match.
      u32 prev = static_cast<u32>(contentOffset - 1);
      u32 x;
      while (heapPull(ck->heap, &x)) {
        if ((prev & 0xffff) >= (x >> 16)) {
          checkAppendMsg(ck, "Multiple uses for byte %u of page %u", x >> 16, pgno);
          break;
        }
        nFrag += static_cast<int>((x >> 16) - (prev & 0xffff) - 1);
        prev = x;
      }
      nFrag += usable - static_cast<int>(prev & 0xffff) - 1;
      // Entries still in the heap mean the loop stopped at an overlap; the sum is then partial and
      // is not compared.
      if (ck->heap[0] == 0 && nFrag != data[hdr + 7]) {
        checkAppendMsg(ck, "Fragmentation of %d bytes reported as %d on page %u", nFrag, data[hdr + 7], pgno);
      }
    }
  }
end:
  ck->depth--;
  if (page) {
    // The flag was cleared to force a fresh decode. If that failed or a cell was out of place, the
    // page gets its earlier value back.
    if (!coverage || !page->initialised) page->initialised = savedInit;
    releasePage(page);
  }
  ck->prefix = savedPrefix;
  ck->prefixPage = savedPage;
  ck->prefixCell = savedCell;
  return depth + 1;
}

}  // namespace

// Returns null with *errors 0 when nothing was found, the report when there were problems, and
// null with *errors above 0 when memory ran out. A first root of 0 asks for a partial check, which
// skips the unused-page scan and the header comparisons; it covers the freelist only if the second
// root is 1.
char* btreeIntegrityCheck(tavrin3_db* db, Btree* p, Pgno* roots, int nRoot, int maxErrors, int* errors) {
  btreeEnter(p);
  SharedBtree* bt = p->bt;
  IntegrityCheckState ck;
  std::memset(&ck, 0, sizeof(ck));
  char buffer[100];
  ck.bt = bt;
  ck.pager = bt->pager;
  ck.db = db;
  ck.pageCount = btreePagecount(bt);
  ck.errorBudget = maxErrors;
  tavrin3StrAccumInit(&ck.message, nullptr, buffer, sizeof(buffer), 1000000000);
  ck.message.printfFlags = PRINTF_INTERNAL;
  *errors = 0;
  bool partial = nRoot > 0 && roots[0] == 0;
  bool checkFreelist = !partial || (nRoot > 1 && roots[1] == 1);
  if (ck.pageCount != 0 && bt->page1) {
    ck.pageRefs = static_cast<u8*>(tavrin3MallocZero(ck.pageCount / 8 + 1));
    ck.heapCapacity = bt->pageSize;
    ck.heap = static_cast<u32*>(tavrin3Malloc(sizeof(u32) * static_cast<u64>(ck.heapCapacity)));
    if (!ck.pageRefs || !ck.heap) {
      ck.oom = 1;
    } else {
      // The lock-byte page belongs to no tree or list. Marking it in advance keeps it out of the
      // unused pages and turns a reference to it into a reported second one.
      Pgno lockByte = lockBytePage(bt);
      if (lockByte <= ck.pageCount) setPageReferenced(&ck, lockByte);
      u8* header = bt->page1->data;
      if (checkFreelist) {
        ck.prefix = "Main freelist: ";
        checkList(&ck, 1, tavrin3Get4byte(&header[32]), tavrin3Get4byte(&header[36]));
        ck.prefix = nullptr;
      }
      if (!partial) {
        if (bt->autoVacuum) {
          Pgno mx = 0;
          for (int i = 0; i < nRoot; i++) {
            if (mx < roots[i]) mx = roots[i];
          }
          Pgno meta = tavrin3Get4byte(&header[36 + 4 * 4]);
          if (mx != meta) {
            checkAppendMsg(&ck, "max rootpage (%d) disagrees with header (%d)", static_cast<int>(mx),
                           static_cast<int>(meta));
          }
        } else if (tavrin3Get4byte(&header[36 + 7 * 4]) != 0) {
          checkAppendMsg(&ck, "incremental_vacuum enabled with a max rootpage of zero");
        }
      }
      u64 savedFlags = db ? db->flags : 0;
      if (db) db->flags &= ~DBFLAG_CELL_SIZE_CHECK;
      for (int i = 0; i < nRoot && ck.errorBudget; i++) {
        if (roots[i] == 0) continue;
        // Page 1 is left out because it has no pointer-map entry.
        if (bt->autoVacuum && roots[i] > 1 && !partial) checkPointerMapEntry(&ck, roots[i], PTRMAP_ROOTPAGE, 0);
        i64 notUsed;
        (void)checkTreePage(&ck, roots[i], &notUsed, TAVRIN_LARGEST_INT64);
      }
      if (db) db->flags = savedFlags;
      if (!partial) {
        // Relies on the roots naming every tree in the file; that is why a partial check cannot
        // run it. Pointer-map pages are the reverse case: they must be unmarked, since nothing
        // links to them.
        for (Pgno i = 1; i <= ck.pageCount && ck.errorBudget; i++) {
          bool isMap = bt->autoVacuum && ptrmapPageno(bt, i) == i;
          if (!pageReferenced(&ck, i) && !isMap) checkAppendMsg(&ck, "Page %d is never used", static_cast<int>(i));
          if (pageReferenced(&ck, i) && isMap) {
            checkAppendMsg(&ck, "Pointer map page %d is referenced", static_cast<int>(i));
          }
        }
      }
    }
  }
  tavrin3_free(ck.heap);
  tavrin3_free(ck.pageRefs);
  btreeLeave(p);
  if (ck.oom) {
    tavrin3StrAccumReset(&ck.message);
    *errors = ck.errorCount + 1;
    return nullptr;
  }
  *errors = ck.errorCount;
  if (ck.errorCount == 0) {
    tavrin3StrAccumReset(&ck.message);
    return nullptr;
  }
  return tavrin3StrAccumFinish(&ck.message);
}
