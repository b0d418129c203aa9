// Balancing: after an insert leaves a page with overflow cells, or a delete leaves it more than
// two thirds empty, restore the tree's shape from the cursor's page upwards: grow the root, add a
// right sibling for rowid appends, or redistribute a page and up to two neighbours over up to
// five pages; an empty root takes over the content of its only child.
#include <cstring>

#include "btree/btree_int.h"
#include "core/malloc.h"
#include "pager/pcache.h"

namespace {

constexpr int kMaxNew = 5;  // pages one redistribution may produce
constexpr int kMaxOld = 3;  // siblings one redistribution takes

struct CellBatch {
  int nCell;
  BtreePage* ref;         // sizes the cells
  u8** cells;
  u16* sizes;             // 0 = not computed yet
  u8* ends[2 * kMaxOld];  // cells below limits[k] come from a source ending at ends[k]
  int limits[2 * kMaxOld];
};

u16 cachedCellSize(CellBatch* b, int i) {
  if (b->sizes[i] == 0) b->sizes[i] = b->ref->cellSizeFn(b->ref, b->cells[i]);
  return b->sizes[i];
}

int sourceIndex(const CellBatch* b, int i) {
  int k = 0;
  while (k < 2 * kMaxOld - 1 && b->limits[k] <= i) k++;
  return k;
}

// Lays page p out anew with batch cells first .. first + count - 1.
int rebuildPage(CellBatch* b, int first, int count, BtreePage* p) {
  u8 hdr = p->hdrOffset;
  u8* data = p->data;
  int usable = static_cast<int>(p->bt->usableSize);
  u8* end = &data[usable];
  u8* cellPtr = p->cellIdx;
  u8* tmp = static_cast<u8*>(tavrin3PagerTempSpace(p->bt->pager));
  int j = static_cast<int>(tavrin3Get2byte(&data[hdr + 5]));
  if (j > usable) j = 0;
  std::memcpy(&tmp[j], &data[j], static_cast<size_t>(usable - j));
  u8* dst = end;
  int k = sourceIndex(b, first);
  u8* srcEnd = b->ends[k];
  for (int i = first; i < first + count; i++) {
    u8* cell = b->cells[i];
    u16 size = cachedCellSize(b, i);
    if (cell >= &data[j] && cell < end) {
      if (cell + size > end) return TAVRIN_CORRUPT_BKPT;
      cell = &tmp[cell - data];
    } else if (cell < srcEnd && cell + size > srcEnd) {
      return TAVRIN_CORRUPT_BKPT;
    }
    dst -= size;
    tavrin3Put2byte(cellPtr, static_cast<u32>(dst - data));
    cellPtr += 2;
    if (dst < cellPtr) return TAVRIN_CORRUPT_BKPT;
    std::memmove(dst, cell, size);
    if (i + 1 < first + count && b->limits[k] <= i + 1) {
      k = sourceIndex(b, i + 1);
      srcEnd = b->ends[k];
    }
  }
  p->cellCount = static_cast<u16>(count);
  p->overflowCount = 0;
  tavrin3Put2byte(&data[hdr + 1], 0);
  tavrin3Put2byte(&data[hdr + 3], p->cellCount);
  tavrin3Put2byte(&data[hdr + 5], static_cast<u32>(dst - data));
  data[hdr + 7] = 0;
  return TAVRIN_OK;
}

// Frees the batch cells first .. first + count - 1 that lie in page p's cell area; cells that
// adjoin in memory are freed as one stretch. Returns the number of cells found on the page, or
// -1 (with *rc set) when the page's free list is damaged.
int freeCellRun(BtreePage* p, int first, int count, CellBatch* b, int* rc) {
  u8* data = p->data;
  u8* end = &data[p->bt->usableSize];
  u8* start = &data[p->hdrOffset + 8 + p->childPtrSize];
  constexpr int kRuns = 10;
  int runStart[kRuns];
  int runEnd[kRuns];
  int nRun = 0;
  int found = 0;
  auto flush = [&]() {
    for (int j = 0; j < nRun && *rc == TAVRIN_OK; j++) *rc = freeSpace(p, runStart[j], runEnd[j] - runStart[j]);
    nRun = 0;
    return *rc == TAVRIN_OK;
  };
  for (int i = first; i < first + count; i++) {
    u8* cell = b->cells[i];
    if (cell < start || cell >= end) continue;
    int ofst = static_cast<int>(cell - data);
    int after = ofst + cachedCellSize(b, i);
    if (&data[after] > end) {
      *rc = TAVRIN_CORRUPT_BKPT;
      return -1;
    }
    int j = 0;
    for (; j < nRun; j++) {
      if (runStart[j] == after) {
        runStart[j] = ofst;
        break;
      }
      if (runEnd[j] == ofst) {
        runEnd[j] = after;
        break;
      }
    }
    if (j == nRun) {
      if (nRun == kRuns && !flush()) return -1;
      runStart[nRun] = ofst;
      runEnd[nRun] = after;
      nRun++;
    }
    found++;
  }
  return flush() ? found : -1;
}

// Places batch cells first .. first + count - 1 on page p, writing their pointers from `slot`
// on: into freeblocks when the page has any, else below *content (which moves down, never
// below `arrayEnd`). Returns 1 when the cells do not fit or a cell straddles its source's end.
int pageInsertArray(BtreePage* p, u8* arrayEnd, u8** content, u8* slot, int first, int count, CellBatch* b) {
  if (count <= 0) return 0;
  u8* data = p->data;
  u8 hdr = p->hdrOffset;
  u8* top = *content;
  int k = sourceIndex(b, first);
  u8* srcEnd = b->ends[k];
  for (int i = first; i < first + count; i++) {
    if (b->limits[k] <= i) {
      k = sourceIndex(b, i);
      srcEnd = b->ends[k];
    }
    int size = cachedCellSize(b, i);
    u8* cell = b->cells[i];
    if (cell < srcEnd && cell + size > srcEnd) return 1;
    u8* dst = nullptr;
    if (data[hdr + 1] != 0 || data[hdr + 2] != 0) {
      int rc = TAVRIN_OK;
      dst = pageFindSlot(p, size, &rc);
      if (rc != TAVRIN_OK) return 1;
    }
    if (dst == nullptr) {
      if (top - arrayEnd < size) return 1;
      top -= size;
      dst = top;
    }
    std::memmove(dst, cell, static_cast<size_t>(size));
    tavrin3Put2byte(slot, static_cast<u32>(dst - data));
    slot += 2;
  }
  *content = top;
  return 0;
}

// Turns page p, which holds batch cells oldFirst .. oldFirst + cells + overflow cells - 1, into
// one holding newFirst .. newFirst + newCount - 1, keeping the cells that stay where they are.
// Falls back to laying the page out anew when the cells do not fit in place.
int editPageCells(BtreePage* p, int oldFirst, int newFirst, int newCount, CellBatch* b) {
  u8* data = p->data;
  u8 hdr = p->hdrOffset;
  u8* arrayEnd = &p->cellIdx[2 * newCount];
  int nCell = p->cellCount;
  int oldEnd = oldFirst + p->cellCount + p->overflowCount;
  int newEnd = newFirst + newCount;
  int rc = TAVRIN_OK;
  if (oldFirst < newFirst) {
    int shift = freeCellRun(p, oldFirst, newFirst - oldFirst, b, &rc);
    if (shift < 0) return rc;
    if (shift > nCell) return TAVRIN_CORRUPT_BKPT;
    std::memmove(p->cellIdx, &p->cellIdx[2 * shift], static_cast<size_t>(2 * (nCell - shift)));
    nCell -= shift;
  }
  if (newEnd < oldEnd) {
    int tail = freeCellRun(p, newEnd, oldEnd - newEnd, b, &rc);
    if (tail < 0) return rc;
    if (tail > nCell) return TAVRIN_CORRUPT_BKPT;
    nCell -= tail;
  }
  {
    int top = static_cast<int>(tavrin3Get2byte(&data[hdr + 5]));
    if (top == 0) top = 65536;
    u8* content = &data[top];
    if (content < arrayEnd || content > p->dataEnd) goto rebuild;
    if (newFirst < oldFirst) {
      int add = newCount < oldFirst - newFirst ? newCount : oldFirst - newFirst;
      std::memmove(&p->cellIdx[2 * add], p->cellIdx, static_cast<size_t>(2 * nCell));
      if (pageInsertArray(p, arrayEnd, &content, p->cellIdx, newFirst, add, b)) goto rebuild;
      nCell += add;
    }
    for (int i = 0; i < p->overflowCount; i++) {
      int at = oldFirst + p->overflowIndex[i] - newFirst;
      if (at < 0 || at >= newCount) continue;
      u8* slot = &p->cellIdx[2 * at];
      if (nCell > at) std::memmove(&slot[2], slot, static_cast<size_t>(2 * (nCell - at)));
      nCell++;
      if (pageInsertArray(p, arrayEnd, &content, slot, at + newFirst, 1, b)) goto rebuild;
    }
    if (nCell > newCount) goto rebuild;
    if (pageInsertArray(p, arrayEnd, &content, &p->cellIdx[2 * nCell], newFirst + nCell, newCount - nCell, b)) {
      goto rebuild;
    }
    p->cellCount = static_cast<u16>(newCount);
    p->overflowCount = 0;
    tavrin3Put2byte(&data[hdr + 3], p->cellCount);
    tavrin3Put2byte(&data[hdr + 5], static_cast<u32>(content - data));
    return TAVRIN_OK;
  }
rebuild:
  for (int i = newFirst; i < newEnd; i++) (void)cachedCellSize(b, i);
  return rebuildPage(b, newFirst, newCount, p);
}

// Swaps the page numbers of two writable pages in the page cache, through the lock-byte page's
// number (which no page ever uses). The cache flags (journal sync state) belong to the number,
// so they stay with it.
void swapPageNumbers(BtreePage* x, BtreePage* y) {
  CachedPage* a = x->dbPage;
  CachedPage* c = y->dbPage;
  Pgno na = a->pgno;
  Pgno nc = c->pgno;
  u16 fa = a->flags;
  a->flags = c->flags;
  c->flags = fa;
  tavrin3PcacheMove(a, lockBytePage(x->bt));
  tavrin3PcacheMove(c, na);
  tavrin3PcacheMove(a, nc);
  x->pgno = nc;
  y->pgno = na;
}

void copyPageNode(BtreePage* from, BtreePage* to, int* rc) {
  if (*rc != TAVRIN_OK) return;
  SharedBtree* bt = from->bt;
  int usable = static_cast<int>(bt->usableSize);
  int fromHdr = from->hdrOffset;
  int toHdr = to->pgno == 1 ? 100 : 0;
  int content = static_cast<int>(tavrin3Get2byte(&from->data[fromHdr + 5]));
  if (content == 0) content = 65536;
  int arrayEnd = from->cellOffset + 2 * from->cellCount;
  if (content > usable || arrayEnd - fromHdr + toHdr > content) {
    *rc = TAVRIN_CORRUPT_BKPT;
    return;
  }
  std::memcpy(&to->data[content], &from->data[content], static_cast<size_t>(usable - content));
  std::memmove(&to->data[toHdr], &from->data[fromHdr], static_cast<size_t>(arrayEnd - fromHdr));
  to->initialised = 0;
  int r = btreeInitPage(to);
  if (r == TAVRIN_OK) r = btreeComputeFreeSpace(to);
  if (r != TAVRIN_OK) {
    *rc = r;
    return;
  }
  if (bt->autoVacuum) *rc = setChildPtrmaps(to);
}

int balanceGrowRoot(BtreePage* root, BtreePage** out) {
  SharedBtree* bt = root->bt;
  BtreePage* child = nullptr;
  Pgno pgnoChild = 0;
  int rc = tavrin3PagerWrite(root->dbPage);
  if (rc == TAVRIN_OK) rc = allocateBtreePage(bt, &child, &pgnoChild, root->pgno, ALLOC_ANY);
  copyPageNode(root, child, &rc);
  if (bt->autoVacuum) ptrmapPut(bt, pgnoChild, PTRMAP_BTREE, root->pgno, &rc);
  if (rc != TAVRIN_OK) {
    *out = nullptr;
    releasePage(child);
    return rc;
  }
  std::memcpy(child->overflowIndex, root->overflowIndex, root->overflowCount * sizeof(root->overflowIndex[0]));
  std::memcpy(child->overflowCell, root->overflowCell, root->overflowCount * sizeof(root->overflowCell[0]));
  child->overflowCount = root->overflowCount;
  zeroPage(root, child->data[0] & ~PTF_LEAF);
  tavrin3Put4byte(&root->data[root->hdrOffset + 8], pgnoChild);
  *out = child;
  return TAVRIN_OK;
}

int balanceAppendSibling(BtreePage* parent, BtreePage* page, u8* space) {
  SharedBtree* bt = page->bt;
  if (page->cellCount == 0) return TAVRIN_CORRUPT_BKPT;
  BtreePage* fresh;
  Pgno pgnoNew;
  int rc = allocateBtreePage(bt, &fresh, &pgnoNew, 0, ALLOC_ANY);
  if (rc != TAVRIN_OK) return rc;
  u8* out = &space[4];
  u8* cell = page->overflowCell[0];
  u16 size = page->cellSizeFn(page, cell);
  zeroPage(fresh, PTF_INTKEY | PTF_LEAFDATA | PTF_LEAF);
  CellBatch b;
  std::memset(&b, 0, sizeof(b));
  b.nCell = 1;
  b.ref = fresh;
  b.cells = &cell;
  b.sizes = &size;
  b.ends[0] = page->dataEnd;
  b.limits[0] = 2;
  for (int k = 1; k < 2 * kMaxOld; k++) b.limits[k] = 1 << 30;
  rc = rebuildPage(&b, 0, 1, fresh);
  if (rc != TAVRIN_OK) {
    releasePageNotNull(fresh);
    return rc;
  }
  fresh->freeBytes = static_cast<int>(bt->usableSize) - fresh->cellOffset - 2 - size;
  if (bt->autoVacuum) {
    ptrmapPut(bt, pgnoNew, PTRMAP_BTREE, parent->pgno, &rc);
    if (size > fresh->minLocal) ptrmapPutOvflPtr(fresh, fresh, cell, &rc);
  }
  // The divider: a child pointer slot and the rowid of the page's last cell. The rowid is
  // decoded by the parser, which stays inside the image when a damaged pointer puts the cell
  // in its last bytes.
  ParsedCell lastInfo;
  page->parseCellFn(page, findCell(page, page->cellCount - 1), &lastInfo);
  out += tavrin3PutVarint(out, static_cast<u64>(lastInfo.key));
  insertCell(parent, parent->cellCount, space, static_cast<int>(out - space), nullptr, page->pgno, &rc);
  tavrin3Put4byte(&parent->data[parent->hdrOffset + 8], pgnoNew);
  releasePageNotNull(fresh);
  return rc;
}

// The state of one redistribution, shared by its steps (balanceSiblings runs them in order).
struct Rebalance {
  BtreePage* parent;
  int parentIdx;
  u8* ovflSpace;  // a page-sized buffer for dividers (and, with secure delete, their copies)
  int isRoot;
  int bulk;
  SharedBtree* bt;
  int usable;
  BtreePage* apOld[kMaxOld] = {};
  BtreePage* apNew[kMaxNew] = {};
  Pgno oldPgno[kMaxOld] = {};
  u8* apDiv[kMaxOld - 1] = {};
  int cntNew[kMaxNew + 1] = {};
  int cntOld[kMaxNew + 1] = {};
  int szNew[kMaxNew + 1] = {};
  int nOld = 0;
  int nNew = 0;
  int k = 0;      // pages the cells are distributed over
  int nxDiv = 0;  // the parent's first divider of the siblings
  u8* pRight = nullptr;
  int maxCells = 0;
  CellBatch b;
  u8* work = nullptr;
  int ovflSpaceUsed = 0;
  int leafCorrection = 0;
  int leafData = 0;
  u8 pageFlags = 0;
  Pgno oldRightChild = 0;
  int usableSpace = 0;
};

// Step 1: the siblings (up to three around the child at parentIdx) are loaded and their
// dividers taken out of the parent (copied aside when dropping would zero them).
int loadSiblings(Rebalance& r) {
  BtreePage* parent = r.parent;
  SharedBtree* bt = r.bt;
  int i = parent->overflowCount + parent->cellCount;
  if (i < 2) {
    r.nxDiv = 0;
  } else {
    if (r.parentIdx == 0) {
      r.nxDiv = 0;
    } else if (r.parentIdx == i) {
      r.nxDiv = i - 2 + r.bulk;
    } else {
      r.nxDiv = r.parentIdx - 1;
    }
    i = 2 - r.bulk;
  }
  r.nOld = i + 1;
  if (i + r.nxDiv - parent->overflowCount == parent->cellCount) {
    r.pRight = &parent->data[parent->hdrOffset + 8];
  } else {
    r.pRight = findCell(parent, i + r.nxDiv - parent->overflowCount);
    // The right-most sibling's number is read here and rewritten at the end: a damaged pointer
    // must not put those four bytes past the cell area.
    if (r.pRight + 4 > parent->data + r.usable) return TAVRIN_CORRUPT_BKPT;
  }
  Pgno pgno = tavrin3Get4byte(r.pRight);
  r.maxCells = 0;
  for (;;) {
    int rc = getAndInitPage(bt, pgno, &r.apOld[i], nullptr, 0);
    if (rc == TAVRIN_OK && r.apOld[i]->freeBytes < 0) rc = btreeComputeFreeSpace(r.apOld[i]);
    if (rc != TAVRIN_OK) return rc;
    r.maxCells += r.apOld[i]->cellCount + 4;
    r.oldPgno[i] = r.apOld[i]->pgno;
    if (i-- == 0) break;
    if (parent->overflowCount && i + r.nxDiv == parent->overflowIndex[0]) {
      r.apDiv[i] = parent->overflowCell[0];
      pgno = tavrin3Get4byte(r.apDiv[i]);
      r.szNew[i] = parent->cellSizeFn(parent, r.apDiv[i]);
      parent->overflowCount = 0;
    } else {
      int idx = i + r.nxDiv - parent->overflowCount;
      if (idx >= parent->cellCount) return TAVRIN_CORRUPT_BKPT;
      r.apDiv[i] = findCell(parent, idx);
      // An interior cell is at least 5 bytes, so once it ends inside the cell area its child
      // number can be read.
      r.szNew[i] = parent->cellSizeFn(parent, r.apDiv[i]);
      if (r.apDiv[i] + r.szNew[i] > parent->data + r.usable) return TAVRIN_CORRUPT_BKPT;
      pgno = tavrin3Get4byte(r.apDiv[i]);
      if (isSecureOrFast(bt)) {
        // Dropping zeroes the cell, so keep a copy at the same offset of the spare buffer.
        int off = static_cast<int>(r.apDiv[i] - parent->data);
        std::memcpy(&r.ovflSpace[off], r.apDiv[i], static_cast<size_t>(r.szNew[i]));
        r.apDiv[i] = &r.ovflSpace[off];
      }
      int rc2 = TAVRIN_OK;
      dropCell(parent, idx, r.szNew[i], &rc2);
      if (rc2 != TAVRIN_OK) return rc2;
    }
  }
  return TAVRIN_OK;
}

// Step 2: every cell of the siblings, their overflow cells and (except on table leaves) the
// dividers between them, in order, into one batch; cells stay where they lie.
int gatherCells(Rebalance& r) {
  SharedBtree* bt = r.bt;
  CellBatch& b = r.b;
  r.maxCells = (r.maxCells + 3) & ~3;
  u64 szScratch = static_cast<u64>(r.maxCells) * (sizeof(u8*) + sizeof(u16)) + bt->pageSize;
  if (bt->balanceWorkSize < szScratch) {
    tavrin3_free(bt->balanceWork);
    bt->balanceWork = static_cast<u8*>(tavrin3Malloc(szScratch));
    bt->balanceWorkSize = bt->balanceWork ? szScratch : 0;
  }
  if (!bt->balanceWork) return TAVRIN_NO_MEMORY;
  r.work = bt->balanceWork;
  b.cells = reinterpret_cast<u8**>(r.work);
  b.sizes = reinterpret_cast<u16*>(&b.cells[r.maxCells]);
  u8* space1 = reinterpret_cast<u8*>(&b.sizes[r.maxCells]);
  int space1Used = 0;
  b.ref = r.apOld[0];
  r.leafCorrection = r.apOld[0]->leaf * 4;
  r.leafData = r.apOld[0]->tableLeaf;
  r.pageFlags = r.apOld[0]->data[0];
  r.oldRightChild = 0;
  for (int i = 0; i < r.nOld; i++) {
    BtreePage* old = r.apOld[i];
    // The cells are gathered where they lie: pages are rewritten in an order that never
    // overwrites a cell still to be moved.
    u8* copy = old->data;
    if (old->data[0] != r.pageFlags) return TAVRIN_CORRUPT_BKPT;
    int limit = old->cellCount;
    if (b.nCell + limit + old->overflowCount + 1 > r.maxCells) return TAVRIN_CORRUPT_BKPT;
    std::memset(&b.sizes[b.nCell], 0, sizeof(u16) * static_cast<size_t>(limit + old->overflowCount + 1));
    u8* piCell = copy + old->cellOffset;
    if (old->overflowCount > 0) {
      if (limit < old->overflowIndex[0]) return TAVRIN_CORRUPT_BKPT;
      limit = old->overflowIndex[0];
      for (int j = 0; j < limit; j++) {
        b.cells[b.nCell++] = copy + (old->maskPage & tavrin3Get2byte(piCell));
        piCell += 2;
      }
      for (int j = 0; j < old->overflowCount; j++) b.cells[b.nCell++] = old->overflowCell[j];
    }
    u8* piEnd = copy + old->cellOffset + 2 * old->cellCount;
    while (piCell < piEnd) {
      b.cells[b.nCell++] = copy + (old->maskPage & tavrin3Get2byte(piCell));
      piCell += 2;
    }
    r.cntOld[i] = b.nCell;
    if (i == r.nOld - 1 && !old->leaf) r.oldRightChild = tavrin3Get4byte(&copy[8]);
    if (i < r.nOld - 1 && !r.leafData) {
      int sz = r.szNew[i];
      if (space1Used + sz + 4 > static_cast<int>(bt->pageSize)) return TAVRIN_CORRUPT_BKPT;
      u8* temp = &space1[space1Used];
      space1Used += sz;
      std::memcpy(temp, r.apDiv[i], static_cast<size_t>(sz));
      b.cells[b.nCell] = temp + r.leafCorrection;
      b.sizes[b.nCell] = static_cast<u16>(sz - r.leafCorrection);
      if (!old->leaf) {
        std::memcpy(b.cells[b.nCell], &copy[8], 4);
      } else {
        while (b.sizes[b.nCell] < 4) {
          space1[space1Used++] = 0;
          b.sizes[b.nCell]++;
        }
      }
      b.nCell++;
    }
  }
  b.cells[b.nCell] = nullptr;

  r.usableSpace = r.usable - 12 + r.leafCorrection;
  int k = 0;
  for (int i = 0; i < r.nOld; i++, k++) {
    BtreePage* old = r.apOld[i];
    b.ends[k] = old->dataEnd;
    b.limits[k] = r.cntOld[i];
    if (k && b.limits[k] == b.limits[k - 1]) k--;
    if (!r.leafData) {
      k++;
      b.ends[k] = r.parent->dataEnd;
      b.limits[k] = r.cntOld[i] + 1;
    }
    r.szNew[i] = r.usableSpace - old->freeBytes;
    for (int j = 0; j < old->overflowCount; j++) r.szNew[i] += 2 + old->cellSizeFn(old, old->overflowCell[j]);
    r.cntNew[i] = r.cntOld[i];
  }
  for (; k < 2 * kMaxOld; k++) b.limits[k] = 1 << 30;
  return TAVRIN_OK;
}

// Step 3: how many cells each new page takes: each as full as it may be, left to right, then
// evened out from the right.
int distributeCells(Rebalance& r) {
  CellBatch& b = r.b;
  int* szNew = r.szNew;
  int* cntNew = r.cntNew;
  const int leafData = r.leafData;
  int k = r.nOld;
  for (int i = 0; i < k; i++) {
    while (szNew[i] > r.usableSpace) {
      if (i + 1 >= k) {
        k = i + 2;
        if (k > kMaxNew) return TAVRIN_CORRUPT_BKPT;
        szNew[k - 1] = 0;
        cntNew[k - 1] = b.nCell;
      }
      if (cntNew[i] < 1) return TAVRIN_CORRUPT_BKPT;
      int sz = 2 + cachedCellSize(&b, cntNew[i] - 1);
      szNew[i] -= sz;
      if (!leafData) sz = cntNew[i] < b.nCell ? 2 + cachedCellSize(&b, cntNew[i]) : 0;
      szNew[i + 1] += sz;
      cntNew[i]--;
    }
    while (cntNew[i] < b.nCell) {
      int sz = 2 + cachedCellSize(&b, cntNew[i]);
      if (szNew[i] + sz > r.usableSpace) break;
      szNew[i] += sz;
      cntNew[i]++;
      if (!leafData) sz = cntNew[i] < b.nCell ? 2 + cachedCellSize(&b, cntNew[i]) : 0;
      szNew[i + 1] -= sz;
    }
    if (cntNew[i] >= b.nCell) {
      k = i + 1;
    } else if (cntNew[i] <= (i > 0 ? cntNew[i - 1] : 0)) {
      return TAVRIN_CORRUPT_BKPT;
    }
  }
  // Even out from the right: the right-most page takes cells while it stays no larger than
  // its left neighbour.
  for (int i = k - 1; i > 0; i--) {
    int szRight = szNew[i];
    int szLeft = szNew[i - 1];
    int rIdx = cntNew[i - 1] - 1;
    int d = rIdx + 1 - leafData;
    if (d < 0 || d >= b.nCell) return TAVRIN_CORRUPT_BKPT;
    (void)cachedCellSize(&b, d);
    do {
      int szR = cachedCellSize(&b, rIdx);
      int szD = b.sizes[d];
      if (szRight != 0 && (r.bulk || szRight + szD + 2 > szLeft - (szR + (i == k - 1 ? 0 : 2)))) break;
      szRight += szD + 2;
      szLeft -= szR + 2;
      cntNew[i - 1] = rIdx;
      rIdx--;
      d--;
    } while (rIdx >= 0);
    szNew[i] = szRight;
    szNew[i - 1] = szLeft;
    if (cntNew[i - 1] <= (i > 1 ? cntNew[i - 2] : 0)) return TAVRIN_CORRUPT_BKPT;
  }
  r.k = k;
  return TAVRIN_OK;
}

// Step 4: the pages: old siblings first (made writable), then newly allocated ones; page
// numbers then ascend from left to right, so that a scan reads the file forwards (the pages
// keep their content and trade numbers).
int assignPages(Rebalance& r) {
  SharedBtree* bt = r.bt;
  Pgno pgno = r.apOld[0]->pgno;
  for (int i = 0; i < r.k; i++) {
    if (i < r.nOld) {
      BtreePage* page = r.apNew[i] = r.apOld[i];
      r.apOld[i] = nullptr;
      r.nNew++;
      int rc = tavrin3PagerWrite(page->dbPage);
      if (rc == TAVRIN_OK &&
          tavrin3PagerPageRefcount(page->dbPage) != 1 + (i == r.parentIdx - r.nxDiv ? 1 : 0)) {
        rc = TAVRIN_CORRUPT_BKPT;
      }
      if (rc != TAVRIN_OK) return rc;
    } else {
      BtreePage* page;
      int rc = allocateBtreePage(bt, &page, &pgno, r.bulk ? 1 : pgno, ALLOC_ANY);
      if (rc != TAVRIN_OK) return rc;
      zeroPage(page, r.pageFlags);
      r.apNew[i] = page;
      r.nNew++;
      r.cntOld[i] = r.b.nCell;
      if (bt->autoVacuum) {
        ptrmapPut(bt, page->pgno, PTRMAP_BTREE, r.parent->pgno, &rc);
        if (rc != TAVRIN_OK) return rc;
      }
    }
  }
  for (int i = 0; i < r.nNew; i++) {
    int best = i;
    for (int j = i + 1; j < r.nNew; j++) {
      if (r.apNew[j]->pgno < r.apNew[best]->pgno) best = j;
    }
    if (best != i) swapPageNumbers(r.apNew[i], r.apNew[best]);
  }
  tavrin3Put4byte(r.pRight, r.apNew[r.nNew - 1]->pgno);
  if (!(r.pageFlags & PTF_LEAF)) tavrin3Put4byte(&r.apNew[r.nNew - 1]->data[8], r.oldRightChild);
  return TAVRIN_OK;
}

// Step 5 (auto-vacuum): a cell that changes page number, or that was a divider or an overflow
// cell, points its child and its overflow chain at its new page. A cell that stays on the page
// number it came from needs nothing.
int updatePointerMaps(Rebalance& r) {
  SharedBtree* bt = r.bt;
  CellBatch& b = r.b;
  int rc = TAVRIN_OK;
  int iOld = 0;
  int iNew = 0;
  BtreePage* from = r.apNew[0];
  for (int i = 0; i < b.nCell; i++) {
    u8* cell = b.cells[i];
    // Past old page iOld's cells: the divider after it counts as the next page's.
    while (iOld < r.nOld - 1 && i == r.cntOld[iOld]) {
      iOld++;
      from = iOld < r.nNew ? r.apNew[iOld] : r.apOld[iOld];
    }
    if (i == r.cntNew[iNew]) {
      iNew++;
      if (!r.leafData) continue;  // becomes a divider of the parent
    }
    BtreePage* to = r.apNew[iNew];
    bool fromPage = cell >= from->data && cell < from->dataEnd;
    if (iOld >= r.nNew || to->pgno != r.oldPgno[iOld] || !fromPage) {
      if (!r.leafCorrection) {
        // A cell still on its page may sit in the image's last bytes; 0 makes the map
        // update report corruption.
        Pgno child = fromPage ? btreeChildPgno(cell, from->dataEnd) : tavrin3Get4byte(cell);
        ptrmapPut(bt, child, PTRMAP_BTREE, to->pgno, &rc);
      }
      if (cachedCellSize(&b, i) > to->minLocal) ptrmapPutOvflPtr(fromPage ? from : to, to, cell, &rc);
      if (rc != TAVRIN_OK) return rc;
    }
  }
  return TAVRIN_OK;
}

// Step 6: the new dividers go into the parent (on table leaves a divider is the rowid of the
// left page's last cell).
int insertDividers(Rebalance& r) {
  BtreePage* parent = r.parent;
  CellBatch& b = r.b;
  for (int i = 0; i < r.nNew - 1; i++) {
    BtreePage* page = r.apNew[i];
    int j = r.cntNew[i];
    u8* cell = b.cells[j];
    int sz = b.sizes[j] + r.leafCorrection;
    u8* temp = &r.ovflSpace[r.ovflSpaceUsed];
    if (!page->leaf) {
      // The divider still lies where it was gathered; its child number must too.
      u8* srcEnd = b.ends[sourceIndex(&b, j)];
      if (cell < srcEnd && cell + 4 > srcEnd) return TAVRIN_CORRUPT_BKPT;
      std::memcpy(&page->data[8], cell, 4);
    } else if (r.leafData) {
      ParsedCell info;
      j--;
      page->parseCellFn(page, b.cells[j], &info);
      cell = temp;
      sz = 4 + tavrin3PutVarint(&cell[4], static_cast<u64>(info.key));
      temp = nullptr;
    } else {
      cell -= 4;
      if (b.sizes[j] == 4) sz = parent->cellSizeFn(parent, cell);
    }
    if (r.ovflSpaceUsed + sz > static_cast<int>(r.bt->pageSize)) return TAVRIN_CORRUPT_BKPT;
    r.ovflSpaceUsed += sz;
    u8* srcEnd = b.ends[sourceIndex(&b, j)];
    if (cell < srcEnd && cell + sz > srcEnd) return TAVRIN_CORRUPT_BKPT;
    int rc = TAVRIN_OK;
    insertCell(parent, r.nxDiv + i, cell, sz, temp, page->pgno, &rc);
    if (rc != TAVRIN_OK) return rc;
  }
  return TAVRIN_OK;
}

// Step 7: the pages are rewritten in place. Going down from the right, a page is done once its
// left neighbour takes none of its cells; going up, the rest follow. So a page gives away cells
// only after their new page holds them.
int rewritePages(Rebalance& r) {
  bool done[kMaxNew] = {};
  for (int pass = 1 - r.nNew; pass < r.nNew; pass++) {
    int j = pass < 0 ? -pass : pass;
    if (done[j]) continue;
    if (pass < 0 && r.cntOld[j - 1] < r.cntNew[j - 1]) continue;
    int first = j == 0 ? 0 : r.cntNew[j - 1] + !r.leafData;
    int count = r.cntNew[j] - first;
    int oldFirst = j == 0 ? 0 : j < r.nOld ? r.cntOld[j - 1] + !r.leafData : r.b.nCell;
    if (count < 0) return TAVRIN_CORRUPT_BKPT;
    int rc = editPageCells(r.apNew[j], oldFirst, first, count, &r.b);
    if (rc != TAVRIN_OK) return rc;
    r.apNew[j]->freeBytes = r.usableSpace - r.szNew[j];
    done[j] = true;
  }
  return TAVRIN_OK;
}

// Step 8: a root whose only child fits into it takes the child's content (the tree loses a
// level); otherwise, with auto-vacuum, right children point back at their pages. Siblings no
// longer needed are freed.
int finishRebalance(Rebalance& r) {
  SharedBtree* bt = r.bt;
  BtreePage* parent = r.parent;
  int rc = TAVRIN_OK;
  if (r.isRoot && parent->cellCount == 0 && parent->overflowCount == 0 && r.nNew == 1 &&
      parent->hdrOffset <= r.apNew[0]->freeBytes) {
    rc = defragmentPage(r.apNew[0], -1);
    copyPageNode(r.apNew[0], parent, &rc);
    freePage(r.apNew[0], &rc);
  } else if (bt->autoVacuum && !r.leafCorrection) {
    for (int i = 0; i < r.nNew && rc == TAVRIN_OK; i++) {
      ptrmapPut(bt, tavrin3Get4byte(&r.apNew[i]->data[8]), PTRMAP_BTREE, r.apNew[i]->pgno, &rc);
    }
  }
  for (int i = r.nNew; i < r.nOld; i++) freePage(r.apOld[i], &rc);
  return rc;
}

int balanceSiblings(BtreePage* parent, int parentIdx, u8* ovflSpace, int isRoot, int bulk) {
  Rebalance r;
  r.parent = parent;
  r.parentIdx = parentIdx;
  r.ovflSpace = ovflSpace;
  r.isRoot = isRoot;
  r.bulk = bulk;
  r.bt = parent->bt;
  r.usable = static_cast<int>(r.bt->usableSize);
  std::memset(&r.b, 0, sizeof(r.b));
  int rc = loadSiblings(r);
  if (rc == TAVRIN_OK) rc = gatherCells(r);
  if (rc == TAVRIN_OK) rc = distributeCells(r);
  if (rc == TAVRIN_OK) rc = assignPages(r);
  if (rc == TAVRIN_OK && r.bt->autoVacuum) rc = updatePointerMaps(r);
  if (rc == TAVRIN_OK) rc = insertDividers(r);
  if (rc == TAVRIN_OK) rc = rewritePages(r);
  if (rc == TAVRIN_OK) rc = finishRebalance(r);
  for (int i = 0; i < r.nOld; i++) releasePage(r.apOld[i]);
  for (int i = 0; i < r.nNew; i++) releasePage(r.apNew[i]);
  return rc;
}

bool anotherValidCursor(BtreeCursor* cur) {
  for (BtreeCursor* o = cur->bt->cursors; o; o = o->next) {
    if (o != cur && o->state == CURSOR_VALID && o->page == cur->page) return true;
  }
  return false;
}

}  // namespace

int balance(BtreeCursor* cur) {
  int rc = TAVRIN_OK;
  u8 quickSpace[16];
  int level = 0;  // which of the two kept overflow buffers this level uses
  int usable = static_cast<int>(cur->bt->usableSize);
  do {
    BtreePage* page = cur->page;
    if (page->freeBytes < 0) {
      rc = btreeComputeFreeSpace(page);
      if (rc != TAVRIN_OK) break;
    }
    if (page->overflowCount == 0 && page->freeBytes * 3 <= usable * 2) break;
    int depth = cur->depth;
    if (depth == 0) {
      if (!page->overflowCount) break;
      if (anotherValidCursor(cur)) {
        rc = TAVRIN_CORRUPT_BKPT;
        break;
      }
      rc = balanceGrowRoot(page, &cur->pageStack[1]);
      if (rc == TAVRIN_OK) {
        cur->depth = 1;
        cur->ix = 0;
        cur->idxStack[0] = 0;
        cur->pageStack[0] = page;
        cur->page = cur->pageStack[1];
      }
    } else if (tavrin3PagerPageRefcount(page->dbPage) > 1) {
      rc = TAVRIN_CORRUPT_BKPT;
    } else {
      BtreePage* parent = cur->pageStack[depth - 1];
      int parentIdx = cur->idxStack[depth - 1];
      rc = tavrin3PagerWrite(parent->dbPage);
      if (rc == TAVRIN_OK && parent->freeBytes < 0) rc = btreeComputeFreeSpace(parent);
      if (rc == TAVRIN_OK) {
        if (page->tableLeaf && page->overflowCount == 1 && page->overflowIndex[0] == page->cellCount &&
            parent->pgno != 1 && parent->cellCount == parentIdx) {
          rc = balanceAppendSibling(parent, page, quickSpace);
        } else {
          // The parent's overflow cells may point into the previous level's buffer: the two
          // levels use different ones.
          u8*& space = cur->bt->balanceSpace[level];
          if (!space) space = static_cast<u8*>(pcache1Alloc(static_cast<int>(cur->bt->pageSize)));
          if (!space) {
            rc = TAVRIN_NO_MEMORY;
          } else {
            rc = balanceSiblings(parent, parentIdx, space, depth == 1, (cur->hints & BTREE_HINT_BULKLOAD) ? 1 : 0);
          }
          level ^= 1;
        }
      }
      page->overflowCount = 0;
      releasePage(page);
      cur->depth--;
      cur->page = cur->pageStack[cur->depth];
    }
  } while (rc == TAVRIN_OK);
  return rc;
}
