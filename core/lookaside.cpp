// Allocation on behalf of a connection: lookaside slots first, then the global allocator with the
// connection's out-of-memory state.
#include <cstring>

#include "api/connection.h"
#include "core/global.h"
#include "core/malloc.h"

namespace {

inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Largest slot size a u16 can describe, kept a multiple of 8.
constexpr int kMaxSlotSize = 65528;

// Takes the head of the list, or yields null and leaves an empty list alone. The reference
// parameter lets one helper serve the four lists.
LookasideSlot* pop(LookasideSlot*& list) {
  LookasideSlot* slot = list;
  if (slot != nullptr) list = slot->next;
  return slot;
}

// The link overwrites the first word of the block, so its content is lost here. Last in, first
// out: a recently freed slot is reused first.
void push(LookasideSlot*& list, void* p) {
  auto* slot = static_cast<LookasideSlot*>(p);
  slot->next = list;
  list = slot;
}

u32 listLength(const LookasideSlot* slot) {
  u32 n = 0;
  for (; slot != nullptr; slot = slot->next) n++;
  return n;
}

// Size of a block as connection-level frees account for it.
int allocationSize(const tavrin3_db* db, const void* p) {
  // The bounds are trueEnd and trueSlotSize, not slotSize, so slots are still measured correctly
  // while the lookaside is disabled and slotSize is 0. The result is the capacity of the slot: a
  // 100-byte request in a small slot counts as 128.
  const Lookaside& la = db->lookaside;
  if (addr(p) >= addr(la.middle) && addr(p) < addr(la.trueEnd)) return kLookasideSmallSlot;
  if (addr(p) >= addr(la.start) && addr(p) < addr(la.middle)) return la.trueSlotSize;
  return tavrin3MallocSize(p);
}

// A request for 0 bytes ends here too: tavrin3Malloc returns null for it, and the connection
// enters the out-of-memory state.
void* dbMallocRawFinish(tavrin3_db* db, u64 n) {
  void* p = tavrin3Malloc(n);
  if (p == nullptr) tavrin3OomFault(db);
  return p;
}

// Empties the lookaside (the hit and miss counters survive reconfiguration).
void resetLookaside(Lookaside& la) {
  // Clears ownsBuffer and start as well, so memory the connection owns has to be released before
  // this runs.
  Lookaside fresh{};
  fresh.hitCount = la.hitCount;
  fresh.sizeMissCount = la.sizeMissCount;
  fresh.fullMissCount = la.fullMissCount;
  la = fresh;
}

void disableLookaside(Lookaside& la) {
  resetLookaside(la);
  la.disableCount = 1;
}

}  // namespace

void* tavrin3DbMallocRawNN(tavrin3_db* db, u64 n) {
  Lookaside& la = db->lookaside;
  // A disabled lookaside has slotSize 0, so this one comparison also turns away every request
  // while it is disabled. Only an enabled one counts the miss.
  if (n > la.slotSize || n == 0) {
    if (la.disableCount == 0) {
      la.sizeMissCount++;
    } else if (db->mallocFailed) {
      return nullptr;
    }
    return dbMallocRawFinish(db, n);
  }
  LookasideSlot* slot = nullptr;
  // Recycled slots go first, and the init lists are touched only when those run out. The init
  // lists therefore hold slots that were never handed out, which is what tavrin3LookasideUsed
  // derives its peak from. A small request falls through to the big slots when both small lists
  // are empty.
  if (n <= kLookasideSmallSlot) {
    slot = pop(la.smallFreeList);
    if (slot == nullptr) slot = pop(la.smallInitList);
  }
  if (slot == nullptr) {
    slot = pop(la.bigFreeList);
    if (slot == nullptr) slot = pop(la.bigInitList);
  }
  if (slot != nullptr) {
    la.hitCount++;
    return slot;
  }
  la.fullMissCount++;
  return dbMallocRawFinish(db, n);
}

void* tavrin3DbMallocRaw(tavrin3_db* db, u64 n) {
  return db != nullptr ? tavrin3DbMallocRawNN(db, n) : tavrin3Malloc(n);
}

void* tavrin3DbMallocZero(tavrin3_db* db, u64 n) {
  void* p = tavrin3DbMallocRaw(db, n);
  // Clears the n requested bytes only; the rest of a larger slot keeps its old content.
  if (p != nullptr) memset(p, 0, n);
  return p;
}

void* tavrin3DbRealloc(tavrin3_db* db, void* p, u64 n) {
  if (p == nullptr) return tavrin3DbMallocRaw(db, n);
  // A resize to 0 bytes fails like a 0-byte request and keeps p: tavrin3Realloc would free p, and
  // a caller told that p survives a failure (tavrin3DbReallocOrFree) would free it a second time.
  if (db == nullptr) return n == 0 ? nullptr : tavrin3Realloc(p, n);
  const Lookaside& la = db->lookaside;
  // A slot that is large enough is kept in place, even in the out-of-memory state, because these
  // tests come before the mallocFailed check.
  if (addr(p) < addr(la.end)) {
    if (addr(p) >= addr(la.middle)) {
      if (n <= kLookasideSmallSlot) return p;
    } else if (addr(p) >= addr(la.start)) {
      if (n <= la.trueSlotSize) return p;
    }
  }
  if (db->mallocFailed) return nullptr;
  if (tavrin3IsLookaside(db, p)) {
    void* q = tavrin3DbMallocRawNN(db, n);
    if (q != nullptr) {
      // Reaching this point means n exceeds the old slot's size, so copying the whole old slot
      // fits the new block. Growing a small slot to 600 bytes copies 128. If the allocation fails,
      // p is left untouched.
      memcpy(q, p, allocationSize(db, p));
      tavrin3DbFreeNN(db, p);
    }
    return q;
  }
  void* q = n == 0 ? nullptr : tavrin3Realloc(p, n);
  if (q == nullptr) tavrin3OomFault(db);
  return q;
}

// For callers that overwrite their only pointer with the result: on failure the old block is freed
// here, so it cannot leak.
void* tavrin3DbReallocOrFree(tavrin3_db* db, void* p, u64 n) {
  void* q = tavrin3DbRealloc(db, p, n);
  if (q == nullptr) tavrin3DbFree(db, p);
  return q;
}

char* tavrin3DbStrDup(tavrin3_db* db, const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(tavrin3DbMallocRaw(db, n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

char* tavrin3DbStrNDup(tavrin3_db* db, const char* text, u64 n) {
  if (text == nullptr) return nullptr;
  auto* copy = static_cast<char*>(tavrin3DbMallocRaw(db, n + 1));
  if (copy != nullptr) {
    // Copies exactly n bytes without looking for a terminator, so text must have n readable bytes.
    memcpy(copy, text, n);
    copy[n] = 0;
  }
  return copy;
}

void tavrin3DbFreeNN(tavrin3_db* db, void* p) {
  if (db != nullptr) {
    // Measuring must not touch the free lists: the object being measured stays alive, and a slot
    // pushed here would be handed out a second time.
    if (db->bytesFreedCounter != nullptr) {
      *db->bytesFreedCounter += allocationSize(db, p);
      return;
    }
    Lookaside& la = db->lookaside;
    // This range does not depend on slotSize, so slots return to their lists even while the
    // lookaside is disabled. Without a lookaside, end is null and the block goes to tavrin3_free.
    if (addr(p) < addr(la.end)) {
      if (addr(p) >= addr(la.middle)) {
        push(la.smallFreeList, p);
        return;
      }
      if (addr(p) >= addr(la.start)) {
        push(la.bigFreeList, p);
        return;
      }
    }
  }
  tavrin3_free(p);
}

void tavrin3DbNNFreeNN(tavrin3_db* db, void* p) { tavrin3DbFreeNN(db, p); }

void tavrin3DbFree(tavrin3_db* db, void* p) {
  if (p != nullptr) tavrin3DbFreeNN(db, p);
}

int tavrin3DbMallocSize(tavrin3_db* db, const void* p) {
  if (p == nullptr) return 0;
  if (db == nullptr) return tavrin3MallocSize(p);
  return allocationSize(db, p);
}

bool tavrin3IsLookaside(const tavrin3_db* db, const void* p) {
  return addr(p) >= addr(db->lookaside.start) && addr(p) < addr(db->lookaside.trueEnd);
}

void tavrin3OomFault(tavrin3_db* db) {
  // The early return keeps repeated failures from raising disableCount again; tavrin3OomClear
  // lowers it just once. Failures marked benign leave no trace on the connection.
  if (db->mallocFailed || db->benignMalloc) return;
  db->mallocFailed = 1;
  if (db->vdbeExecCount > 0) __atomic_store_n(&db->isInterrupted, 1, __ATOMIC_RELAXED);
  tavrin3LookasideDisable(db);
  if (db->parse != nullptr) tavrin3ParseOomFault(db->parse);
}

void tavrin3OomClear(tavrin3_db* db) {
  // While a statement is executing the state stays, so the statement can still notice the failure
  // and the interrupt.
  if (!db->mallocFailed || db->vdbeExecCount != 0) return;
  db->mallocFailed = 0;
  __atomic_store_n(&db->isInterrupted, 0, __ATOMIC_RELAXED);
  tavrin3LookasideEnable(db);
}

// Calls nest, each needing its own tavrin3LookasideEnable. Slots already handed out stay valid.
void tavrin3LookasideDisable(tavrin3_db* db) {
  db->lookaside.disableCount++;
  db->lookaside.slotSize = 0;
}

void tavrin3LookasideEnable(tavrin3_db* db) {
  Lookaside& la = db->lookaside;
  if (la.disableCount > 0) la.disableCount--;
  la.slotSize = la.disableCount == 0 ? la.trueSlotSize : 0;
}

int tavrin3LookasideUsed(const tavrin3_db* db, int* highwater) {
  const Lookaside& la = db->lookaside;
  // With 123 slots, 20 in use and 10 returned, the init lists hold 93: the peak is 123 - 93 = 30
  // and the current use 30 - 10 = 20. Every list is walked, so the cost grows with the slot count.
  u32 notUsed = listLength(la.bigInitList) + listLength(la.smallInitList);
  if (highwater != nullptr) *highwater = static_cast<int>(la.slotCount - notUsed);
  notUsed += listLength(la.bigFreeList) + listLength(la.smallFreeList);
  return static_cast<int>(la.slotCount - notUsed);
}

int tavrin3LookasideSetup(tavrin3_db* db, void* buffer, int slotSize, int count) {
  Lookaside& la = db->lookaside;
  // Changing the layout would leave pointers to slots in use dangling, so the request is refused
  // before anything is modified.
  if (tavrin3LookasideUsed(db, nullptr) > 0) return TAVRIN_DB_LOCKED;
  tavrin3LookasideRelease(db);

  // Rounds down to a multiple of 8, so 300 becomes 296. Sizes up to 15, negative ones included,
  // end up as 0 and disable the lookaside.
  slotSize &= ~7;
  if (slotSize <= 8) slotSize = 0;
  // The slot size is kept in 16 bits; a larger one would hand out slots smaller than requested.
  if (slotSize > kMaxSlotSize) slotSize = kMaxSlotSize;
  if (slotSize == 0 || count <= 0) {
    disableLookaside(la);
    return TAVRIN_OK;
  }

  // Widened before multiplying, since the product can exceed an int.
  i64 total = static_cast<i64>(slotSize) * count;
  void* memory = buffer;
  if (memory != nullptr) {
    // Slots are linked through their first word: a caller's buffer is used from its first
    // 8-byte boundary on.
    i64 skip = static_cast<i64>(-addr(buffer) & 7);
    memory = static_cast<char*>(buffer) + skip;
    total -= skip;
  } else {
    // Running without slots is acceptable, so a failure here is declared benign and only disables
    // the lookaside.
    tavrin3BeginBenignMalloc();
    memory = tavrin3Malloc(static_cast<u64>(total));
    tavrin3EndBenignMalloc();
    if (memory != nullptr) total = tavrin3MallocSize(memory);
  }
  if (memory == nullptr) {
    disableLookaside(la);
    return TAVRIN_OK;
  }

  i64 big, small;
  // Each big slot is budgeted together with three small ones, and the remainder is cut into small
  // slots too. For 1200 x 40: 48000 / 1584 gives 30 big slots, and the remaining 12000 bytes give
  // 93 small ones.
  if (slotSize >= 3 * kLookasideSmallSlot) {
    big = total / (slotSize + 3 * kLookasideSmallSlot);
    small = (total - slotSize * big) / kLookasideSmallSlot;
  } else if (slotSize >= 2 * kLookasideSmallSlot) {
    big = total / (slotSize + kLookasideSmallSlot);
    small = (total - slotSize * big) / kLookasideSmallSlot;
  } else {
    big = total / slotSize;
    small = 0;
  }

  resetLookaside(la);
  char* p = static_cast<char*>(memory);
  // Big slots fill start to middle and small ones middle to end. Other functions tell the two
  // kinds apart by address alone, so this order must hold.
  la.start = p;
  for (i64 i = 0; i < big; i++, p += slotSize) push(la.bigInitList, p);
  la.middle = p;
  for (i64 i = 0; i < small; i++, p += kLookasideSmallSlot) push(la.smallInitList, p);
  la.end = la.trueEnd = p;
  la.disableCount = 0;
  la.slotSize = la.trueSlotSize = static_cast<u16>(slotSize);
  la.ownsBuffer = buffer == nullptr;
  la.slotCount = static_cast<u32>(big + small);
  return TAVRIN_OK;
}

void tavrin3LookasideRelease(tavrin3_db* db) {
  Lookaside& la = db->lookaside;
  // No slot may be in use any more. Clearing ownsBuffer and the pointers makes a second call
  // harmless.
  if (la.ownsBuffer) tavrin3_free(la.start);
  la.ownsBuffer = 0;
  la.start = la.middle = la.end = la.trueEnd = nullptr;
  la.bigInitList = la.bigFreeList = la.smallInitList = la.smallFreeList = nullptr;
  la.slotCount = 0;
}
