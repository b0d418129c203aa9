// Cursors: the path from the root to one entry, seeks by rowid and by record, steps in both
// directions, payload access across overflow chains with a per-cursor cache of overflow page
// numbers, and saving a position as a key so that the tree may change underneath.
#include <cstring>

#include "btree/btree_int.h"
#include "core/malloc.h"
#include "pager/pcache.h"
#include "vm/record.h"

namespace {

// Moves a cursor through a B-tree and reads or overwrites the entry under it. The current page and
// index sit in page and ix, the ancestors in pageStack and idxStack, and depth counts those
// ancestors, with -1 for no pages held. Seeks and steps are built from moveToRoot, moveToChild and
// moveToParent, which drop the cached cell in info as they go; getCellInfo parses it again on
// demand. Before a tree changes, saveAllCursors turns positions into keys, and the next use seeks
// back to them, so the state field has to be looked at before the page.
struct CursorLock {
  explicit CursorLock(Btree* p) : p_(p) { btreeEnter(p_); }
  ~CursorLock() { btreeLeave(p_); }
  CursorLock(const CursorLock&) = delete;
  CursorLock& operator=(const CursorLock&) = delete;
  Btree* p_;
};

// One buffer serves the whole shared B-tree and is created by the first write cursor. The stored
// pointer lies 4 bytes into the allocation, so whoever frees it must step back by 4.
int allocateTempSpace(SharedBtree* bt) {
  if (bt->tmpSpace) return TAVRIN_OK;
  u8* base = static_cast<u8*>(pcache1Alloc(static_cast<int>(bt->pageSize)));
  if (!base) return TAVRIN_NO_MEMORY;
  std::memset(base, 0, 8);
  bt->tmpSpace = base + 4;
  return TAVRIN_OK;
}

void clearCursor(BtreeCursor* cur) {
  tavrin3_free(cur->key);
  cur->key = nullptr;
  cur->state = CURSOR_INVALID;
}

constexpr int kInteriorSlots = 64;

// Keeps interior page p (referenced by the cursor, off its path) in its slot for later seeks,
// releasing what the slot held; a leaf, a write cursor's page, or no memory: released now. Write
// cursors keep none: their balancing would let go of them every few inserts anyway, and it
// counts the references to the pages it rewrites.
void stashInterior(BtreeCursor* cur, BtreePage* p) {
  if (p->leaf || !(cur->curPagerFlags & FETCH_READ_ONLY)) {
    releasePageNotNull(p);
    return;
  }
  if (!cur->interior) {
    // Held pages stay pinned: a small cache gives a cursor few of them, or none.
    int slots = tavrin3PagerCachePages(cur->bt->pager) / 16;
    if (slots > kInteriorSlots) slots = kInteriorSlots;
    if (slots > 0) {
      tavrin3BeginBenignMalloc();
      cur->interior = static_cast<BtreePage**>(tavrin3MallocZero(sizeof(BtreePage*) * static_cast<u64>(slots)));
      tavrin3EndBenignMalloc();
    }
    if (!cur->interior) {
      releasePageNotNull(p);
      return;
    }
    cur->interiorSlots = slots;
  }
  BtreePage*& slot = cur->interior[p->pgno % static_cast<u32>(cur->interiorSlots)];
  if (slot == p) {
    releasePageNotNull(p);  // already held there once
    return;
  }
  if (slot) releasePageNotNull(slot);
  slot = p;
}

// The held interior page `child`, taken out of its slot (the caller owns the reference), if it
// is still fit to descend through. One that is not is released: the page is then fetched anew
// and never referenced twice by this cursor.
BtreePage* takeInterior(BtreeCursor* cur, Pgno child) {
  if (!cur->interior) return nullptr;
  BtreePage*& slot = cur->interior[child % static_cast<u32>(cur->interiorSlots)];
  BtreePage* s = slot;
  if (!s || s->pgno != child) return nullptr;
  slot = nullptr;
  if (s->initialised && !s->leaf && s->cellCount > 0 && s->intKey == cur->curIntKey) return s;
  releasePageNotNull(s);
  return nullptr;
}

void releaseHeldInterior(BtreeCursor* cur) {
  if (!cur->interior) return;
  for (int i = 0; i < cur->interiorSlots; i++) {
    if (cur->interior[i]) releasePageNotNull(cur->interior[i]);
    cur->interior[i] = nullptr;
  }
}

// Drops the spares from index `from` on: kept as held interior pages (stash) or released.
void releaseSpares(BtreeCursor* cur, int from, bool stash = false) {
  for (int i = from; i < cur->spareCount; i++) {
    if (cur->spare[i]) {
      if (stash) {
        stashInterior(cur, cur->spare[i]);
      } else {
        releasePageNotNull(cur->spare[i]);
      }
    }
    cur->spare[i] = nullptr;
  }
  if (cur->spareCount > from) cur->spareCount = from;
}

// Drops the spare pages of a seek on every way out of it (the interior ones stay held).
struct SpareGuard {
  explicit SpareGuard(BtreeCursor* cur) : cur_(cur) {}
  ~SpareGuard() { releaseSpares(cur_, 0, true); }
  SpareGuard(const SpareGuard&) = delete;
  SpareGuard& operator=(const SpareGuard&) = delete;
  BtreeCursor* cur_;
};

// The child page number at the start of an interior cell of p (0 when it would run past the image).
Pgno childOf(const BtreePage* p, const u8* cell) { return btreeChildPgno(cell, p->dataEnd); }

// The previous path's page at the child's depth, if it is that child and still fit to descend,
// else the child from the held interior pages; null when neither has it.
BtreePage* takeSpare(BtreeCursor* cur, Pgno child) {
  int at = cur->depth;
  if (cur->spareCount <= at) return takeInterior(cur, child);
  BtreePage* s = cur->spare[at];
  if (s && s->pgno == child && s->initialised && s->cellCount > 0 && s->intKey == cur->curIntKey) {
    cur->spare[at] = nullptr;
    return s;
  }
  releaseSpares(cur, at, true);
  return takeInterior(cur, child);
}

// Descends one level, pushing the current page and index. If the child cannot be loaded, the push
// is undone and the cursor stands on the parent again, so that depth still tells exactly which
// pages are held and must be released.
int moveToChild(BtreeCursor* cur, Pgno child) {
  if (cur->depth >= BTCURSOR_MAX_DEPTH - 1) return TAVRIN_CORRUPT_BKPT;
  cur->info.cellSize = 0;
  cur->curFlags &= static_cast<u8>(~(BTCF_VALID_KEY | BTCF_VALID_OVFL));
  // Has to run before depth changes, because takeSpare picks its slot by the current depth.
  BtreePage* spare = takeSpare(cur, child);
  cur->idxStack[cur->depth] = cur->ix;
  cur->pageStack[cur->depth] = cur->page;
  cur->ix = 0;
  cur->depth++;
  if (spare) {
    cur->page = spare;
    return TAVRIN_OK;
  }
  int rc = getAndInitPage(cur->bt, child, &cur->page, cur, cur->curPagerFlags);
  if (rc != TAVRIN_OK) {
    cur->depth--;
    cur->page = cur->pageStack[cur->depth];
    cur->ix = cur->idxStack[cur->depth];
  }
  return rc;
}

// Requires depth above 0. The restored ix is the index of the child just left, which is what lets
// btreeNext and btreePrevious go on from there.
void moveToParent(BtreeCursor* cur) {
  cur->info.cellSize = 0;
  cur->curFlags &= static_cast<u8>(~(BTCF_VALID_KEY | BTCF_VALID_OVFL));
  cur->ix = cur->idxStack[cur->depth - 1];
  BtreePage* leaf = cur->page;
  cur->depth--;
  cur->page = cur->pageStack[cur->depth];
  releasePageNotNull(leaf);
}

// Starts with the child at the current ix, not at 0; moveToChild sets ix to 0 for the levels
// below. Callers can therefore place ix on an interior cell and get the first entry of its left
// subtree.
int moveToLeftmost(BtreeCursor* cur) {
  int rc = TAVRIN_OK;
  BtreePage* p;
  while (rc == TAVRIN_OK && !(p = cur->page)->leaf) {
    Pgno child = childOf(p, findCell(p, cur->ix));
    rc = moveToChild(cur, child);
  }
  return rc;
}

int moveToRightmost(BtreeCursor* cur) {
  int rc = TAVRIN_OK;
  BtreePage* p;
  while (!(p = cur->page)->leaf) {
    Pgno child = tavrin3Get4byte(&p->data[p->hdrOffset + 8]);
    // An index equal to cellCount stands for the right child. cursorOnLastPage and the climb in
    // btreeNext depend on this convention.
    cur->ix = p->cellCount;
    rc = moveToChild(cur, child);
    if (rc != TAVRIN_OK) return rc;
  }
  cur->ix = static_cast<u16>(cur->page->cellCount - 1);
  return TAVRIN_OK;
}

int saveCursorPosition(BtreeCursor* cur) {
  if (cur->curFlags & BTCF_PINNED) return TAVRIN_CONSTRAINT_FAILED_PINNED;
  // A pending skipNext must survive the save: restoring overwrites it only if the new seek misses
  // the key. For other states an old value would wrongly suppress a step, so it is reset.
  if (cur->state == CURSOR_SKIPNEXT) {
    cur->state = CURSOR_VALID;
  } else {
    cur->skipNext = 0;
  }
  int rc = saveCursorKey(cur);
  if (rc == TAVRIN_OK) {
    // The pages are let go only after the key has been copied out of them.
    btreeReleaseAllCursorPages(cur);
    cur->state = CURSOR_REQUIRESEEK;
  }
  cur->curFlags &= static_cast<u8>(~(BTCF_VALID_KEY | BTCF_VALID_OVFL | BTCF_AT_LAST));
  return rc;
}

// Copies between the caller's buffer and a stretch of a page (writing makes the page writable).
int copyPayload(u8* payload, u8* buf, u32 n, int writeOp, CachedPage* dbPage) {
  // The pager must be told before the bytes change, so that it can keep the old content for a
  // rollback.
  if (writeOp) {
    int rc = tavrin3PagerWrite(dbPage);
    if (rc != TAVRIN_OK) return rc;
    std::memcpy(payload, buf, n);
  } else {
    std::memcpy(buf, payload, n);
  }
  return TAVRIN_OK;
}

// True when the cursor stands on the tree's last leaf (every ancestor on its right-most child).
bool cursorOnLastPage(BtreeCursor* cur) {
  for (int i = 0; i < cur->depth; i++) {
    if (cur->idxStack[i] < cur->pageStack[i]->cellCount) return false;
  }
  return true;
}

// Compares cell i of a leaf with the key in place; cells that would need their overflow pages
// count as greater (the caller then takes the slow path).
int indexCellCompare(BtreeCursor* cur, int i, UnpackedKey* key, RecordCompare cmp) {
  BtreePage* p = cur->page;
  u8* cell = findCellPastPtr(p, i);
  u8* limit = p->data + p->bt->usableSize;
  if (cell + 2 > limit) return 99;
  int n = cell[0];
  if (n <= p->max1bytePayload) {
    if (cell + 1 + n > limit) return 99;
    return cmp(n, cell + 1, key);
  }
  // Handles a two-byte length: 0x81 0x05 gives (1 << 7) + 5 = 133. Longer lengths, and payloads
  // above maxLocal, fall through to 99.
  if (!(cell[1] & 0x80)) {
    n = ((n & 0x7f) << 7) + cell[1];
    if (n <= p->maxLocal && cell + 2 + n <= limit) return cmp(n, cell + 2, key);
  }
  return 99;
}

}  // namespace

int btreeCursorSize() { return static_cast<int>(sizeof(BtreeCursor)); }
void btreeCursorZero(BtreeCursor* cur) { std::memset(cur, 0, sizeof(*cur)); }

// Needs an open transaction, and a write transaction for a write cursor. The caller supplies the
// memory, and the cursor is linked into bt->cursors, so btreeCloseCursor must run before that
// memory goes away.
int btreeCursor(Btree* p, Pgno root, int wrFlag, KeyInfo* keyInfo, BtreeCursor* cur) {
  CursorLock guard(p);
  SharedBtree* bt = p->bt;
  if (p->inTrans == TRANS_NONE) return TAVRIN_MISUSE_BKPT;
  if (wrFlag && (p->inTrans != TRANS_WRITE || (bt->btsFlags & BTS_READ_ONLY))) return TAVRIN_READ_ONLY;
  if (root == 0) return TAVRIN_CORRUPT_BKPT;
  // Page 1 of an empty database does not exist yet. Root 0 makes moveToRoot answer TAVRIN_EMPTY
  // instead of trying to load it.
  if (root == 1 && btreePagecount(bt) == 0) root = 0;
  if (wrFlag) {
    int rc = allocateTempSpace(bt);
    if (rc != TAVRIN_OK) return rc;
  }
  btreeCursorZero(cur);
  cur->rootPage = root;
  cur->depth = -1;
  cur->keyInfo = keyInfo;
  cur->btree = p;
  cur->bt = bt;
  // Cursors that share a root mark each other with BTCF_MULTIPLE. saveAllCursors takes the mark
  // off again when it finds no other cursor to save.
  for (BtreeCursor* x = bt->cursors; x; x = x->next) {
    if (x->rootPage == root) {
      x->curFlags |= BTCF_MULTIPLE;
      cur->curFlags = BTCF_MULTIPLE;
    }
  }
  cur->next = bt->cursors;
  bt->cursors = cur;
  cur->state = CURSOR_INVALID;
  if (wrFlag) {
    cur->curFlags |= BTCF_WRITE;
    cur->curPagerFlags = 0;
  } else {
    cur->curPagerFlags = FETCH_READ_ONLY;
  }
  return TAVRIN_OK;
}

void btreeCloseCursor(BtreeCursor* cur) {
  Btree* p = cur->btree;
  if (!p) return;
  SharedBtree* bt = cur->bt;
  btreeEnter(p);
  for (BtreeCursor** it = &bt->cursors; *it; it = &(*it)->next) {
    if (*it == cur) {
      *it = cur->next;
      break;
    }
  }
  btreeReleaseAllCursorPages(cur);
  btreeUnlockIfUnused(bt);
  tavrin3_free(cur->overflow);
  tavrin3_free(cur->key);
  tavrin3_free(cur->interior);
  cur->interior = nullptr;
  cur->overflow = nullptr;
  cur->key = nullptr;
  cur->btree = nullptr;
  bool closeAll = (bt->openFlags & BTREE_SINGLE) && bt->cursors == nullptr;
  btreeLeave(p);
  if (closeAll) (void)tavrin3BtreeClose(p);
}

void btreeCursorHint(BtreeCursor* cur, u8 hints) { cur->hints = hints; }
void btreeIncrblobCursor(BtreeCursor* cur) {
  cur->curFlags |= BTCF_INCRBLOB;
  cur->btree->hasIncrblobCur = 1;
}
// While pinned, a cursor refuses to be saved, so saveCursorPosition returns an error to whoever
// wanted to change the tree.
void btreePinCursor(BtreeCursor* cur, int pin) {
  if (pin) {
    cur->curFlags |= BTCF_PINNED;
  } else {
    cur->curFlags &= static_cast<u8>(~BTCF_PINNED);
  }
}

void btreeReleaseAllCursorPages(BtreeCursor* cur) {
  releaseSpares(cur, 0);
  releaseHeldInterior(cur);
  if (cur->depth >= 0) {
    for (int i = 0; i < cur->depth; i++) releasePageNotNull(cur->pageStack[i]);
    releasePageNotNull(cur->page);
    cur->depth = -1;
  }
}

// ---------------------------------------------------------------- saving positions

int saveCursorKey(BtreeCursor* cur) {
  // A table position is just its rowid. cur->key is not set here, and btreeMoveto takes a null key
  // as the sign to seek by rowid.
  if (cur->curIntKey) {
    cur->nKey = btreeIntegerKey(cur);
    return TAVRIN_OK;
  }
  getCellInfo(cur);
  cur->nKey = cur->info.payloadSize;
  // No payload is longer than the database: a larger size is damage, not a reason to allocate.
  if (static_cast<u64>(cur->nKey) > tavrin3BtreeMaxRecordSize(cur)) return TAVRIN_CORRUPT_BKPT;
  u8* key = static_cast<u8*>(tavrin3Malloc(static_cast<u64>(cur->nKey) + 17 + 1));
  if (!key) return TAVRIN_NO_MEMORY;
  int rc = accessPayload(cur, 0, static_cast<u32>(cur->nKey), key, 0);
  if (rc == TAVRIN_OK) {
    // The zeroed tail means that a decoder running slightly past the end of a damaged record meets
    // zeros.
    std::memset(key + cur->nKey, 0, 17);
    cur->key = key;
  } else {
    tavrin3_free(key);
  }
  return rc;
}

// Cursors without a position to save may still hold pages, which are released as well. An error
// stops the loop, leaving later cursors in the list unsaved, so the caller must not go on with its
// change.
int saveCursorsOnList(BtreeCursor* first, Pgno root, BtreeCursor* except) {
  for (BtreeCursor* c = first; c; c = c->next) {
    if (c != except && (root == 0 || c->rootPage == root)) {
      if (c->state == CURSOR_VALID || c->state == CURSOR_SKIPNEXT) {
        int rc = saveCursorPosition(c);
        if (rc != TAVRIN_OK) return rc;
      } else {
        btreeReleaseAllCursorPages(c);
      }
    }
  }
  return TAVRIN_OK;
}

// Root 0 selects every tree. The first loop only looks for a cursor other than except; if there is
// none, except is alone and loses its BTCF_MULTIPLE mark.
int saveAllCursors(SharedBtree* bt, Pgno root, BtreeCursor* except) {
  BtreeCursor* c = bt->cursors;
  for (; c; c = c->next) {
    if (c != except && (root == 0 || c->rootPage == root)) break;
  }
  if (c) return saveCursorsOnList(c, root, except);
  if (except) except->curFlags &= static_cast<u8>(~BTCF_MULTIPLE);
  return TAVRIN_OK;
}

int btreeSaveCursorPosition(BtreeCursor* cur) { return saveCursorPosition(cur); }

int btreeMoveto(BtreeCursor* cur, const void* key, i64 nKey, int bias, int* result) {
  if (!key) return tavrin3BtreeTableMoveto(cur, nKey, bias, result);
  KeyInfo* info = cur->keyInfo;
  UnpackedKey* idx = tavrin3VdbeAllocUnpackedKey(info);
  if (!idx) return TAVRIN_NO_MEMORY;
  tavrin3VdbeRecordUnpack(info, static_cast<int>(nKey), key, idx);
  int rc;
  // The unpacked record must have at least one field and no more than the index defines. Both
  // outcomes meet again below so that idx is freed.
  if (idx->fieldCount == 0 || idx->fieldCount > info->allFieldCount) {
    rc = TAVRIN_CORRUPT_BKPT;
  } else {
    rc = tavrin3BtreeIndexMoveto(cur, idx, result);
  }
  tavrin3VdbeFreeUnpackedKey(info->connection, idx);
  return rc;
}

int btreeRestoreCursorPosition(BtreeCursor* cur) {
  // In the fault state skipNext does not hold a direction but the error code to return.
  if (cur->state == CURSOR_FAULT) return cur->skipNext;
  // Set before the seek because moveToRoot calls clearCursor for a cursor that still requires one,
  // which would free the very key being looked for.
  cur->state = CURSOR_INVALID;
  int skip = 0;
  int rc = btreeMoveto(cur, cur->key, cur->nKey, 0, &skip);
  if (rc == TAVRIN_OK) {
    tavrin3_free(cur->key);
    cur->key = nullptr;
    // A nonzero skip means the saved entry is gone and the cursor stands on a neighbour, positive
    // for a larger one. If key 5 was deleted and the seek lands on 7, btreeNext stays on 7, while
    // btreePrevious steps back from it.
    if (skip) cur->skipNext = skip;
    if (cur->skipNext && cur->state == CURSOR_VALID) cur->state = CURSOR_SKIPNEXT;
  }
  return rc;
}

int btreeCursorHasMoved(BtreeCursor* cur) { return cur->state != CURSOR_VALID; }

// Reports a different row whenever the cursor is not exactly on its old entry: the entry vanished,
// the tree is empty, or restoring failed.
int btreeCursorRestore(BtreeCursor* cur, int* differentRow) {
  int rc = restoreCursorIfNeeded(cur);
  if (rc != TAVRIN_OK) {
    *differentRow = 1;
    return rc;
  }
  *differentRow = cur->state != CURSOR_VALID;
  return TAVRIN_OK;
}

void invalidateIncrblobCursors(Btree* p, Pgno root, i64 rowid, int isClearTable) {
  if (!p->hasIncrblobCur) return;
  // The flag is rebuilt by the scan, so it falls to 0 once no such cursor is left and later calls
  // return at once.
  p->hasIncrblobCur = 0;
  for (BtreeCursor* c = p->bt->cursors; c; c = c->next) {
    if (c->curFlags & BTCF_INCRBLOB) {
      p->hasIncrblobCur = 1;
      if (c->rootPage == root && (isClearTable || c->info.key == rowid)) c->state = CURSOR_INVALID;
    }
  }
}

void invalidateAllOverflowCache(SharedBtree* bt) {
  // Only the flag is dropped. The array stays allocated, and accessPayload zeroes the part it
  // needs before the next use.
  for (BtreeCursor* c = bt->cursors; c; c = c->next) c->curFlags &= static_cast<u8>(~BTCF_VALID_OVFL);
}

// ---------------------------------------------------------------- moving

int moveToRoot(BtreeCursor* cur) {
  int rc = TAVRIN_OK;
  if (cur->depth >= 0) {
    if (cur->depth) {
      // Releases from the bottom up but keeps the root. At depth 2 the current page goes, then
      // pageStack[1], and pageStack[0] becomes the current page without being fetched again.
      releasePageNotNull(cur->page);
      while (--cur->depth) releasePageNotNull(cur->pageStack[cur->depth]);
      cur->page = cur->pageStack[0];
    }
  } else if (cur->rootPage == 0) {
    cur->state = CURSOR_INVALID;
    return TAVRIN_EMPTY;
  } else {
    if (cur->state >= CURSOR_REQUIRESEEK) {
      if (cur->state == CURSOR_FAULT) return cur->skipNext;
      clearCursor(cur);
    }
    rc = getAndInitPage(cur->bt, cur->rootPage, &cur->page, nullptr, cur->curPagerFlags);
    if (rc != TAVRIN_OK) {
      cur->state = CURSOR_INVALID;
      return rc;
    }
    cur->depth = 0;
    cur->curIntKey = cur->page->intKey;
  }
  BtreePage* root = cur->page;
  // Tables are keyed by rowid and have no keyInfo, while indexes have one. A root of the other
  // kind would have its cells misread.
  if (!root->initialised || root->intKey != (cur->keyInfo == nullptr)) return TAVRIN_CORRUPT_BKPT;
  cur->ix = 0;
  cur->info.cellSize = 0;
  cur->curFlags &= static_cast<u8>(~(BTCF_AT_LAST | BTCF_VALID_KEY | BTCF_VALID_OVFL));
  if (root->cellCount > 0) {
    cur->state = CURSOR_VALID;
  } else if (!root->leaf) {
    // Only page 1 may be an empty interior page (its content moved into a child that did
    // not fit the 100 bytes fewer page 1 offers).
    if (root->pgno != 1) return TAVRIN_CORRUPT_BKPT;
    Pgno child = tavrin3Get4byte(&root->data[root->hdrOffset + 8]);
    cur->state = CURSOR_VALID;
    rc = moveToChild(cur, child);
  } else {
    cur->state = CURSOR_INVALID;
    rc = TAVRIN_EMPTY;
  }
  return rc;
}

// As moveToRoot, but keeps the pages below the root as spares for the descent that follows
// (random seeks mostly pass through the same interior pages).
static int moveToRootForSeek(BtreeCursor* cur) {
  cur->descents++;
  if (cur->depth > 0 && cur->spareCount == 0) {
    for (int i = 1; i < cur->depth; i++) cur->spare[i - 1] = cur->pageStack[i];
    cur->spare[cur->depth - 1] = cur->page;
    cur->spareCount = cur->depth;
    cur->page = cur->pageStack[0];
    cur->depth = 0;
  }
  return moveToRoot(cur);
}

// An empty tree is not an error here: TAVRIN_EMPTY becomes *empty = 1 with TAVRIN_OK. On a real
// error *empty is not set.
int btreeFirst(BtreeCursor* cur, int* empty) {
  CursorLock guard(cur->btree);
  int rc = moveToRoot(cur);
  if (rc == TAVRIN_OK) {
    *empty = 0;
    rc = moveToLeftmost(cur);
  } else if (rc == TAVRIN_EMPTY) {
    *empty = 1;
    rc = TAVRIN_OK;
  }
  return rc;
}

int btreeLast(BtreeCursor* cur, int* empty) {
  CursorLock guard(cur->btree);
  // BTCF_AT_LAST is cleared by the moves that may leave the last entry, so a repeated call can
  // skip the descent.
  if (cur->state == CURSOR_VALID && (cur->curFlags & BTCF_AT_LAST)) {
    *empty = 0;
    return TAVRIN_OK;
  }
  int rc = moveToRoot(cur);
  if (rc == TAVRIN_OK) {
    *empty = 0;
    rc = moveToRightmost(cur);
    if (rc == TAVRIN_OK) {
      cur->curFlags |= BTCF_AT_LAST;
    } else {
      cur->curFlags &= static_cast<u8>(~BTCF_AT_LAST);
    }
  } else if (rc == TAVRIN_EMPTY) {
    *empty = 1;
    rc = TAVRIN_OK;
  }
  return rc;
}

int tavrin3BtreeTableMoveto(BtreeCursor* cur, i64 intKey, int biasRight, int* result) {
  if (cur->state == CURSOR_VALID && (cur->curFlags & BTCF_VALID_KEY)) {
    if (cur->info.key == intKey) {
      *result = 0;
      return TAVRIN_OK;
    }
    if (cur->info.key < intKey) {
      if (cur->curFlags & BTCF_AT_LAST) {
        *result = -1;
        return TAVRIN_OK;
      }
      if (cur->info.key + 1 == intKey) {
        *result = 0;
        // btreeStepNext forgets the parsed cell of the row left behind, so the key read next
        // is the new row's.
        int rc = btreeStepNext(cur);
        if (rc == TAVRIN_OK) {
          getCellInfo(cur);
          if (cur->info.key == intKey) return TAVRIN_OK;
        } else if (rc != TAVRIN_DONE) {
          return rc;
        }
      }
    }
  }
  SpareGuard spares(cur);
  int rc = moveToRootForSeek(cur);
  if (rc != TAVRIN_OK) {
    if (rc == TAVRIN_EMPTY) {
      *result = -1;
      return TAVRIN_OK;
    }
    return rc;
  }
  for (;;) {
    BtreePage* p = cur->page;
    int lwr = 0;
    int upr = p->cellCount - 1;
    int idx = biasRight ? upr : upr >> 1;
    int c = 0;
    bool descend = false;
    for (;;) {
      u8* cell = findCellPastPtr(p, idx);
      // Both cells the next probe may take start loading while this one is compared: the
      // search waits for one miss per step instead of two in a row.
      if (idx > lwr) __builtin_prefetch(findCellPastPtr(p, (lwr + idx - 1) >> 1));
      if (idx < upr) __builtin_prefetch(findCellPastPtr(p, (idx + 1 + upr) >> 1));
      if (p->tableLeaf) {
        while (0x80 <= *cell++) {
          if (cell >= p->dataEnd) return TAVRIN_CORRUPT_BKPT;
        }
      }
      // Rowids of up to three varint bytes (below 2^21) are decoded inline. A damaged cell
      // whose rowid would run past the image is decoded from a zero-padded copy.
      i64 cellKey;
      u8 padded[9];
      if (p->dataEnd - cell < 9) {
        std::memset(padded, 0, sizeof(padded));
        if (cell < p->dataEnd) std::memcpy(padded, cell, static_cast<size_t>(p->dataEnd - cell));
        cell = padded;
      }
      if (cell[0] < 0x80) {
        cellKey = cell[0];
      } else if (cell[1] < 0x80) {
        cellKey = (static_cast<i64>(cell[0] & 0x7f) << 7) | cell[1];
      } else if (cell[2] < 0x80) {
        cellKey = (static_cast<i64>(cell[0] & 0x7f) << 14) | (static_cast<i64>(cell[1] & 0x7f) << 7) | cell[2];
      } else {
        u64 key;
        tavrin3GetVarint(cell, &key);
        cellKey = static_cast<i64>(key);
      }
      if (cellKey < intKey) {
        lwr = idx + 1;
        if (lwr > upr) {
          c = -1;
          break;
        }
      } else if (cellKey > intKey) {
        upr = idx - 1;
        if (lwr > upr) {
          c = 1;
          break;
        }
      } else {
        cur->ix = static_cast<u16>(idx);
        if (!p->leaf) {
          lwr = idx;
          descend = true;
          break;
        }
        cur->curFlags |= BTCF_VALID_KEY;
        cur->info.key = cellKey;
        cur->info.cellSize = 0;
        *result = 0;
        return TAVRIN_OK;
      }
      idx = (lwr + upr) >> 1;
    }
    if (!descend && p->leaf) {
      cur->ix = static_cast<u16>(idx);
      *result = c;
      cur->info.cellSize = 0;
      return TAVRIN_OK;
    }
    Pgno child =
        lwr >= p->cellCount ? tavrin3Get4byte(&p->data[p->hdrOffset + 8]) : childOf(p, findCell(p, lwr));
    cur->ix = static_cast<u16>(lwr);
    rc = moveToChild(cur, child);
    if (rc != TAVRIN_OK) break;
  }
  cur->info.cellSize = 0;
  return rc;
}

int tavrin3BtreeIndexMoveto(BtreeCursor* cur, UnpackedKey* key, int* result) {
  RecordCompare cmp = tavrin3VdbeFindCompare(key);
  key->errorCode = 0;
  int rc;
  bool bypassRoot = false;
  if (cur->state == CURSOR_VALID && cur->page->leaf && cursorOnLastPage(cur)) {
    int c;
    if (cur->ix == cur->page->cellCount - 1 && (c = indexCellCompare(cur, cur->ix, key, cmp)) <= 0 &&
        key->errorCode == 0) {
      *result = c;
      return TAVRIN_OK;
    }
    if (cur->depth > 0 && (c = indexCellCompare(cur, 0, key, cmp)) <= 0 && key->errorCode == 0) {
      // The search below starts on this leaf without passing moveToRoot: drop what was cached
      // for the entry the cursor stood on (its parsed cell, its overflow pages, being the last
      // entry), or the first spilled probe would be read through that entry's chain.
      cur->info.cellSize = 0;
      cur->curFlags &= static_cast<u8>(~(BTCF_VALID_KEY | BTCF_VALID_OVFL | BTCF_AT_LAST));
      if (!cur->page->initialised) return TAVRIN_CORRUPT_BKPT;
      bypassRoot = true;
    } else {
      key->errorCode = 0;
    }
  }
  SpareGuard spares(cur);
  if (!bypassRoot) {
    rc = moveToRootForSeek(cur);
    if (rc != TAVRIN_OK) {
      if (rc == TAVRIN_EMPTY) {
        *result = -1;
        return TAVRIN_OK;
      }
      return rc;
    }
  }
  SharedBtree* bt = cur->bt;
  for (;;) {
    BtreePage* p = cur->page;
    int lwr = 0;
    int upr = p->cellCount - 1;
    int idx = upr >> 1;
    int c = 0;
    u8* limit = p->data + bt->usableSize;
    for (;;) {
      u8* cell = findCellPastPtr(p, idx);
      int n = cell + 2 <= limit ? cell[0] : 0xff;
      if (n <= p->max1bytePayload && cell + 1 + n <= limit) {
        c = cmp(n, cell + 1, key);
      } else if (cell + 2 <= limit && !(cell[1] & 0x80) && (n = ((n & 0x7f) << 7) + cell[1]) <= p->maxLocal &&
                 cell + 2 + n <= limit) {
        c = cmp(n, cell + 2, key);
      } else {
        // accessPayload reads the parsed cell of the cursor, so parse this probe into it.
        p->parseCellFn(p, cell - p->childPtrSize, &cur->info);
        i64 size = cur->info.key;
        if (size < 2 || size > static_cast<i64>(bt->usableSize) * btreePagecount(bt)) {
          rc = TAVRIN_CORRUPT_BKPT;
          goto done;
        }
        u8* cellKey = static_cast<u8*>(tavrin3Malloc(static_cast<u64>(size) + 18));
        if (!cellKey) {
          rc = TAVRIN_NO_MEMORY;
          goto done;
        }
        cur->ix = static_cast<u16>(idx);
        rc = accessPayload(cur, 0, static_cast<u32>(size), cellKey, 0);
        std::memset(cellKey + size, 0, 18);
        cur->curFlags &= static_cast<u8>(~BTCF_VALID_OVFL);
        if (rc != TAVRIN_OK) {
          tavrin3_free(cellKey);
          goto done;
        }
        c = tavrin3VdbeRecordCompare(static_cast<int>(size), cellKey, key);
        tavrin3_free(cellKey);
      }
      if (c < 0) {
        lwr = idx + 1;
      } else if (c > 0) {
        upr = idx - 1;
      } else {
        *result = 0;
        rc = TAVRIN_OK;
        cur->ix = static_cast<u16>(idx);
        if (key->errorCode) rc = TAVRIN_CORRUPT_BKPT;
        goto done;
      }
      if (lwr > upr) break;
      idx = (lwr + upr) >> 1;
    }
    if (p->leaf) {
      cur->ix = static_cast<u16>(idx);
      *result = c;
      rc = TAVRIN_OK;
      goto done;
    }
    Pgno child =
        lwr >= p->cellCount ? tavrin3Get4byte(&p->data[p->hdrOffset + 8]) : childOf(p, findCell(p, lwr));
    cur->ix = static_cast<u16>(lwr);
    rc = moveToChild(cur, child);
    if (rc != TAVRIN_OK) break;
  }
done:
  cur->info.cellSize = 0;
  return rc;
}

// Returns TAVRIN_DONE past the last entry and leaves the cursor invalid. A cursor that was
// restored onto the following entry does not step, since it already stands on the answer.
int btreeNext(BtreeCursor* cur) {
  if (cur->state != CURSOR_VALID) {
    int rc = restoreCursorIfNeeded(cur);
    if (rc != TAVRIN_OK) return rc;
    if (cur->state == CURSOR_INVALID) return TAVRIN_DONE;
    if (cur->state == CURSOR_SKIPNEXT) {
      cur->state = CURSOR_VALID;
      if (cur->skipNext > 0) return TAVRIN_OK;
    }
  }
  BtreePage* p = cur->page;
  int idx = ++cur->ix;
  if (!p->initialised) return TAVRIN_CORRUPT_BKPT;
  if (idx >= p->cellCount) {
    if (!p->leaf) {
      int rc = moveToChild(cur, tavrin3Get4byte(&p->data[p->hdrOffset + 8]));
      if (rc != TAVRIN_OK) return rc;
      return moveToLeftmost(cur);
    }
    // Climbs until an ancestor has a cell to the right of the child just finished. A parent left
    // through its right child has ix equal to cellCount and is passed over as well.
    do {
      if (cur->depth == 0) {
        cur->state = CURSOR_INVALID;
        return TAVRIN_DONE;
      }
      moveToParent(cur);
      p = cur->page;
    } while (cur->ix >= p->cellCount);
    // In an index that interior cell is the next entry. In a table it holds no row, so another
    // step leads to the first leaf entry behind it.
    if (p->intKey) return btreeStepNext(cur);
    return TAVRIN_OK;
  }
  if (p->leaf) return TAVRIN_OK;
  return moveToLeftmost(cur);
}

int btreeStepNext(BtreeCursor* cur) {
  cur->info.cellSize = 0;
  cur->curFlags &= static_cast<u8>(~(BTCF_VALID_KEY | BTCF_VALID_OVFL));
  if (cur->state != CURSOR_VALID) return btreeNext(cur);
  BtreePage* p = cur->page;
  if (++cur->ix >= p->cellCount) {
    // btreeNext advances ix itself, so the increment is taken back to avoid skipping an entry.
    cur->ix--;
    return btreeNext(cur);
  }
  if (p->leaf) return TAVRIN_OK;
  return moveToLeftmost(cur);
}

int btreePrevious(BtreeCursor* cur) {
  if (cur->state != CURSOR_VALID) {
    int rc = restoreCursorIfNeeded(cur);
    if (rc != TAVRIN_OK) return rc;
    if (cur->state == CURSOR_INVALID) return TAVRIN_DONE;
    if (cur->state == CURSOR_SKIPNEXT) {
      cur->state = CURSOR_VALID;
      if (cur->skipNext < 0) return TAVRIN_OK;
    }
  }
  BtreePage* p = cur->page;
  if (!p->initialised) return TAVRIN_CORRUPT_BKPT;
  // Only an index cursor rests on an interior cell. The entry before it is the largest one in the
  // cell's left subtree.
  if (!p->leaf) {
    int rc = moveToChild(cur, childOf(p, findCell(p, cur->ix)));
    if (rc != TAVRIN_OK) return rc;
    return moveToRightmost(cur);
  }
  // Climbing from the first child leaves ix at 0 and goes on; from child 3 it stops, and the
  // decrement below selects cell 2, the entry or separator just before that child.
  while (cur->ix == 0) {
    if (cur->depth == 0) {
      cur->state = CURSOR_INVALID;
      return TAVRIN_DONE;
    }
    moveToParent(cur);
  }
  cur->ix--;
  p = cur->page;
  if (p->intKey && !p->leaf) return btreeStepPrev(cur);
  return TAVRIN_OK;
}

int btreeStepPrev(BtreeCursor* cur) {
  cur->curFlags &= static_cast<u8>(~(BTCF_AT_LAST | BTCF_VALID_OVFL | BTCF_VALID_KEY));
  cur->info.cellSize = 0;
  if (cur->state != CURSOR_VALID || cur->ix == 0 || !cur->page->leaf) return btreePrevious(cur);
  cur->ix--;
  return TAVRIN_OK;
}

int btreeEof(BtreeCursor* cur) { return cur->state != CURSOR_VALID; }
u32 btreeCursorDescents(BtreeCursor* cur) { return cur->descents; }

// ---------------------------------------------------------------- payload

void getCellInfo(BtreeCursor* cur) {
  // A cellSize of 0 is the mark for nothing parsed, which is why code that moves the cursor resets
  // that one field.
  if (cur->info.cellSize == 0) {
    btreeParseCell(cur->page, cur->ix, &cur->info);
    cur->curFlags |= BTCF_VALID_KEY;
  }
}

i64 btreeIntegerKey(BtreeCursor* cur) {
  getCellInfo(cur);
  return cur->info.key;
}

u32 btreePayloadSize(BtreeCursor* cur) {
  getCellInfo(cur);
  return cur->info.payloadSize;
}

// Finds the page after ovfl in a chain. If the pointer map already confirms the guess, rc carries
// TAVRIN_DONE inside the function to bypass the read, and *out, when asked for, is null despite
// the TAVRIN_OK result.
int getOverflowPage(SharedBtree* bt, Pgno ovfl, BtreePage** out, Pgno* next) {
  Pgno nextPage = 0;
  BtreePage* page = nullptr;
  int rc = TAVRIN_OK;
  if (bt->autoVacuum) {
    // The next page usually follows directly; its pointer-map entry confirms it without
    // reading this page.
    Pgno guess = ovfl + 1;
    while (ptrmapIsPage(bt, guess) || guess == lockBytePage(bt)) guess++;
    if (guess <= btreePagecount(bt)) {
      u8 type;
      Pgno parent;
      rc = ptrmapGet(bt, guess, &type, &parent);
      if (rc == TAVRIN_OK && type == PTRMAP_OVERFLOW2 && parent == ovfl) {
        nextPage = guess;
        rc = TAVRIN_DONE;
      }
    }
  }
  if (rc == TAVRIN_OK) {
    rc = btreeGetPage(bt, ovfl, &page, out ? 0 : FETCH_READ_ONLY);
    if (rc == TAVRIN_OK) nextPage = tavrin3Get4byte(page->data);
  }
  *next = nextPage;
  if (out) {
    *out = page;
  } else {
    releasePage(page);
  }
  return rc == TAVRIN_DONE ? TAVRIN_OK : rc;
}

// Copies amount bytes from offset on, in or out, first from the part inside the cell and then
// along the overflow chain. The page numbers met are kept in cur->overflow so that later calls for
// the same entry can start in the middle. A chain that ends before amount is used up is reported
// as damage.
int accessPayload(BtreeCursor* cur, u32 offset, u32 amount, u8* buf, int writeOp) {
  BtreePage* p = cur->page;
  SharedBtree* bt = cur->bt;
  if (cur->ix >= p->cellCount) return TAVRIN_CORRUPT_BKPT;
  getCellInfo(cur);
  u8* payload = cur->info.payload;
  // The unsigned difference also catches a payload pointer below the page, which turns into a huge
  // value.
  if (static_cast<u64>(payload - p->data) > bt->usableSize - cur->info.localSize) return TAVRIN_CORRUPT_BKPT;
  // A spilled payload's first overflow page number follows the local part inside the cell.
  if (cur->info.localSize < cur->info.payloadSize &&
      static_cast<u64>(payload - p->data) + cur->info.localSize + 4 > bt->usableSize) {
    return TAVRIN_CORRUPT_BKPT;
  }
  int rc = TAVRIN_OK;
  if (offset < cur->info.localSize) {
    u32 a = amount;
    // With 300 local bytes, offset 100 and amount 500, this copies 200 here and leaves 300 to be
    // taken from the start of the chain.
    if (a + offset > cur->info.localSize) a = cur->info.localSize - offset;
    rc = copyPayload(payload + offset, buf, a, writeOp, p->dbPage);
    offset = 0;
    buf += a;
    amount -= a;
  } else {
    offset -= cur->info.localSize;
  }
  if (rc == TAVRIN_OK && amount > 0) {
    u32 ovflSize = bt->usableSize - 4;
    Pgno nextPage = tavrin3Get4byte(payload + cur->info.localSize);
    u64 chain = (static_cast<u64>(cur->info.payloadSize) - cur->info.localSize + ovflSize - 1) / ovflSize;
    // A chain longer than the database is damage; sizing the cache for it could take megabytes.
    if (chain > btreePagecount(bt)) return TAVRIN_CORRUPT_BKPT;
    int nOvfl = static_cast<int>(chain);
    int iIdx = 0;
    if (!(cur->curFlags & BTCF_VALID_OVFL)) {
      if (nOvfl > cur->overflowAlloc || !cur->overflow) {
        auto* grown = static_cast<Pgno*>(tavrin3Realloc(cur->overflow, sizeof(Pgno) * static_cast<u64>(nOvfl) * 2));
        if (!grown) return TAVRIN_NO_MEMORY;
        cur->overflow = grown;
        cur->overflowAlloc = nOvfl * 2;
      }
      // Zero means that the page number at that position is not known yet.
      std::memset(cur->overflow, 0, sizeof(Pgno) * static_cast<size_t>(nOvfl));
      cur->curFlags |= BTCF_VALID_OVFL;
    } else if (offset / ovflSize < static_cast<u32>(nOvfl) && cur->overflow[offset / ovflSize]) {
      // Jumps straight to a page visited before: with 1020 bytes per page, offset 2500 is index 2
      // with 460 bytes left to skip.
      iIdx = static_cast<int>(offset / ovflSize);
      nextPage = cur->overflow[iIdx];
      offset %= ovflSize;
    }
    for (; rc == TAVRIN_OK && amount > 0 && nextPage; iIdx++) {
      // The index limit also ends a chain that loops back on itself.
      if (nextPage > btreePagecount(bt) || iIdx >= nOvfl) return TAVRIN_CORRUPT_BKPT;
      // Writing through a damaged chain must not reach page 1 or a live tree page.
      if (writeOp && nextPage < 2) return TAVRIN_CORRUPT_BKPT;
      cur->overflow[iIdx] = nextPage;
      if (offset >= ovflSize) {
        // A page that is skipped entirely contributes just the number of its successor, which the
        // cache may already hold.
        if (iIdx + 1 < nOvfl && cur->overflow[iIdx + 1]) {
          nextPage = cur->overflow[iIdx + 1];
        } else {
          rc = getOverflowPage(bt, nextPage, nullptr, &nextPage);
        }
        offset -= ovflSize;
      } else {
        u32 a = amount;
        if (a + offset > ovflSize) a = ovflSize - offset;
        CachedPage* dbPage;
        rc = tavrin3PagerGet(bt->pager, nextPage, &dbPage, writeOp ? 0 : FETCH_READ_ONLY);
        if (rc == TAVRIN_OK) {
          // A page that someone else holds, or that is set up as a tree page, is not a plain
          // overflow page, so the write is refused.
          if (writeOp && (tavrin3PagerPageRefcount(dbPage) != 1 || btreePageFromDbPage(dbPage)->initialised)) {
            tavrin3PagerUnref(dbPage);
            return TAVRIN_CORRUPT_BKPT;
          }
          u8* data = static_cast<u8*>(tavrin3PagerGetData(dbPage));
          nextPage = tavrin3Get4byte(data);
          rc = copyPayload(data + offset + 4, buf, a, writeOp, dbPage);
          tavrin3PagerUnref(dbPage);
          offset = 0;
        }
        amount -= a;
        if (amount == 0) return rc;
        buf += a;
      }
    }
  }
  if (rc == TAVRIN_OK && amount > 0) return TAVRIN_CORRUPT_BKPT;
  return rc;
}

int tavrin3BtreePayloadChecked(BtreeCursor* cur, u32 offset, u32 amount, void* buf) {
  CursorLock guard(cur->btree);
  if (cur->state != CURSOR_VALID) {
    if (cur->state == CURSOR_INVALID) return TAVRIN_ABORTED;
    int rc = btreeRestoreCursorPosition(cur);
    if (rc != TAVRIN_OK) return rc;
    if (cur->state != CURSOR_VALID && cur->state != CURSOR_SKIPNEXT) return TAVRIN_ABORTED;
  }
  getCellInfo(cur);
  // Added in 64 bits because a 32-bit sum of offset and amount could wrap and pass the test.
  if (static_cast<u64>(offset) + amount > cur->info.payloadSize) return TAVRIN_CORRUPT_BKPT;
  return accessPayload(cur, offset, amount, static_cast<u8*>(buf), 0);
}

u64 tavrin3BtreeMaxRecordSize(BtreeCursor* cur) {
  return static_cast<u64>(cur->bt->pageSize) * btreePagecount(cur->bt);
}

// Gives direct access to the local part without copying. The pointer leads into the page, so it is
// good only while the cursor stays there, and *available can be less than the payload size.
const void* btreePayloadFetch(BtreeCursor* cur, u32* available) {
  getCellInfo(cur);
  i64 room = cur->page->dataEnd - cur->info.payload;
  if (room < 0) room = 0;
  u32 n = cur->info.localSize;
  if (static_cast<i64>(n) > room) n = static_cast<u32>(room);
  *available = n;
  return cur->info.payload;
}

// Overwrites bytes of the current entry in place and cannot change its length. Other cursors on
// the same tree are saved first so that they give up their pages. The const is cast away only to
// share accessPayload, which reads from the buffer when writing.
int tavrin3BtreePutData(BtreeCursor* cur, u32 offset, u32 amount, const void* data) {
  CursorLock guard(cur->btree);
  int rc = restoreCursorIfNeeded(cur);
  if (rc != TAVRIN_OK) return rc;
  if (cur->state != CURSOR_VALID) return TAVRIN_ABORTED;
  rc = saveAllCursors(cur->bt, cur->rootPage, cur);
  if (rc != TAVRIN_OK) return rc;
  if (!(cur->curFlags & BTCF_WRITE)) return TAVRIN_READ_ONLY;
  getCellInfo(cur);
  if (static_cast<u64>(offset) + amount > cur->info.payloadSize) return TAVRIN_CORRUPT_BKPT;
  return accessPayload(cur, offset, amount, static_cast<u8*>(const_cast<void*>(data)), 1);
}
