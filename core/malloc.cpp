// The default allocator, process-wide allocation with accounting and heap limits, and the public
// memory functions.
#include "core/malloc.h"

#include <cstdlib>
#include <cstring>

#include "core/global.h"
#include "core/mutex.h"

namespace {

// Process-wide allocator state; zeroed at shutdown (the counters live on, see status.cpp).
struct MemGlobals {
  tavrin3_mutex* mutex;  // static memory mutex, null without core mutexes
  i64 softLimit;         // 0 = none
  i64 hardLimit;         // 0 = none
  // Set when a request would bring usage to the soft limit or beyond. Accessed atomically because
  // tavrin3HeapNearlyFull reads it without the mutex.
  int nearlyFull;
};
MemGlobals mem;

// A depth rather than a flag, so benign sections can nest. It is process-wide: a section opened by
// one thread is visible to the others.
int benignDepth = 0;

// ---- default allocator: an 8-byte header holding the requested size precedes each block.

}  // namespace

// The methods are public through TAVRIN_CONFIG_GET_ALLOCATOR, so a caller may hand them sizes the
// library itself never passes: a negative size fails (it would wrap to a block smaller than its
// header) and resizing null allocates.
void* tavrin3MemMalloc(int n) {
  // Widened to size_t before the header is added, so the sum is not computed in int. A request for
  // 5000 bytes asks malloc for 5008.
  auto* block = n < 0 ? nullptr : static_cast<i64*>(malloc(static_cast<size_t>(n) + 8));
  if (block == nullptr) {
    tavrin3_log(TAVRIN_NO_MEMORY, "failed to allocate %u bytes of memory", n);
    return nullptr;
  }
  block[0] = n;
  return block + 1;
}

void tavrin3MemFree(void* p) {
  if (p == nullptr) return;
  // Steps back over the header to the address malloc returned.
  free(static_cast<i64*>(p) - 1);
}

int tavrin3MemSize(void* p) {
  if (p == nullptr) return 0;
  return static_cast<int>(static_cast<u32>(static_cast<i64*>(p)[-1]));
}

void* tavrin3MemRealloc(void* p, int n) {
  if (p == nullptr) return tavrin3MemMalloc(n);
  int old = tavrin3MemSize(p);
  // When realloc fails, the old block and its header remain valid, so the caller still owns p.
  auto* block = n < 0 ? nullptr : static_cast<i64*>(realloc(static_cast<i64*>(p) - 1, static_cast<size_t>(n) + 8));
  if (block == nullptr) {
    tavrin3_log(TAVRIN_NO_MEMORY, "failed memory resize %u to %u bytes", old, n);
    return nullptr;
  }
  // realloc carried the old size over in the header, so it has to be replaced.
  block[0] = n;
  return block + 1;
}

// Rounds up to a multiple of 8: 5 becomes 8, 8 stays, 3001 becomes 3008.
int tavrin3MemRoundup(int n) { return static_cast<int>((static_cast<u32>(n) + 7) & ~7u); }

namespace {
int memInit(void*) { return TAVRIN_OK; }
void memShutdown(void*) {}
}  // namespace

void tavrin3MemSetDefault() {
  tavrin3Config.allocator = tavrin3_mem_methods{
      tavrin3MemMalloc, tavrin3MemFree, tavrin3MemRealloc, tavrin3MemSize, tavrin3MemRoundup,
      memInit,          memShutdown,    nullptr,
  };
}

int tavrin3MallocInit() {
  GlobalConfig& cfg = tavrin3Config;
  // An allocator configured beforehand is kept; the default fills in only when none is set.
  if (cfg.allocator.xMalloc == nullptr) tavrin3MemSetDefault();
  mem = MemGlobals{};
  mem.mutex = cfg.coreMutex ? tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_MEM) : nullptr;
  // A page buffer that is missing, has slots under 512 bytes or has no slots is dropped here, so
  // later code sees either a usable one or none.
  if (cfg.pageBuffer == nullptr || cfg.pageBufferSlotSize < 512 || cfg.pageBufferSlotCount < 1) {
    cfg.pageBuffer = nullptr;
    cfg.pageBufferSlotSize = 0;
  }
  int rc = cfg.allocator.xInit != nullptr ? cfg.allocator.xInit(cfg.allocator.appData) : TAVRIN_OK;
  // A failed start leaves no mutex or limits behind.
  if (rc != TAVRIN_OK) mem = MemGlobals{};
  return rc;
}

void tavrin3MallocEnd() {
  if (tavrin3Config.allocator.xShutdown != nullptr) tavrin3Config.allocator.xShutdown(tavrin3Config.allocator.appData);
  mem = MemGlobals{};
}

tavrin3_mutex* tavrin3MallocMutex() { return mem.mutex; }

bool tavrin3HeapNearlyFull() { return __atomic_load_n(&mem.nearlyFull, __ATOMIC_RELAXED) != 0; }

void* tavrin3Malloc(u64 n) {
  // Rejected before the narrowing to int below. Neither case reaches the allocator.
  if (n == 0 || n >= kMaxAllocation) return nullptr;
  const tavrin3_mem_methods& a = tavrin3Config.allocator;
  int bytes = static_cast<int>(n);
  // Without statistics there is no usage figure to compare, so the heap limits do not apply.
  if (!tavrin3Config.memStatus) return a.xMalloc(bytes);

  MutexGuard guard(mem.mutex);
  int full = a.xRoundup(bytes);
  tavrin3StatusHighwater(TAVRIN_STATUS_MALLOC_SIZE, bytes);
  if (mem.softLimit > 0) {
    i64 used = tavrin3StatusValue(TAVRIN_STATUS_MEMORY_USED);
    // With a soft limit of 1000 and 900 bytes used, a rounded request of 104 gets here, as 900 >=
    // 896. The soft limit only raises the flag; the request fails only at the hard limit. Testing
    // that inside this branch is enough because the limit setters keep the soft limit non-zero and
    // no higher than a hard limit that is set.
    if (used >= mem.softLimit - full) {
      __atomic_store_n(&mem.nearlyFull, 1, __ATOMIC_RELAXED);
      // The place where memory could be released for the request; nothing is released yet.
      tavrin3_mutex_leave(mem.mutex);
      // Taken again because the guard releases it on return. Usage is read afresh below, since
      // other threads may have allocated in between.
      tavrin3_mutex_enter(mem.mutex);
      if (mem.hardLimit > 0 && tavrin3StatusValue(TAVRIN_STATUS_MEMORY_USED) >= mem.hardLimit - full) return nullptr;
    } else {
      __atomic_store_n(&mem.nearlyFull, 0, __ATOMIC_RELAXED);
    }
  }
  void* p = a.xMalloc(full);
  if (p != nullptr) {
    // Adds the size the allocator reports for the block, the same figure tavrin3_free subtracts.
    tavrin3StatusUp(TAVRIN_STATUS_MEMORY_USED, a.xSize(p));
    tavrin3StatusUp(TAVRIN_STATUS_MALLOC_COUNT, 1);
  }
  return p;
}

void* tavrin3MallocZero(u64 n) {
  void* p = tavrin3Malloc(n);
  if (p != nullptr) memset(p, 0, n);
  return p;
}

int tavrin3MallocSize(const void* p) {
  if (p == nullptr) return 0;
  return tavrin3Config.allocator.xSize(const_cast<void*>(p));
}

void* tavrin3Realloc(void* p, u64 n) {
  if (p == nullptr) return tavrin3Malloc(n);
  // Null means success here: p is gone. The other null results below leave p allocated.
  if (n == 0) {
    tavrin3_free(p);
    return nullptr;
  }
  if (n >= kMaxAllocation) return nullptr;
  const tavrin3_mem_methods& a = tavrin3Config.allocator;
  int old = a.xSize(p);
  int full = a.xRoundup(static_cast<int>(n));
  // Sizes that round to the same value need no work: with the default rounding, going from 17 to
  // 20 bytes stays at 24.
  if (old == full) return p;
  if (!tavrin3Config.memStatus) return a.xRealloc(p, full);

  MutexGuard guard(mem.mutex);
  tavrin3StatusHighwater(TAVRIN_STATUS_MALLOC_SIZE, static_cast<int>(n));
  i64 delta = static_cast<i64>(full) - old;
  // Only growth is checked against the limits. With no soft limit the comparison holds trivially,
  // but then there is no hard limit either and the request goes on.
  if (delta > 0 && tavrin3StatusValue(TAVRIN_STATUS_MEMORY_USED) >= mem.softLimit - delta) {
    if (mem.softLimit > 0) {
      tavrin3_mutex_leave(mem.mutex);
      tavrin3_mutex_enter(mem.mutex);
    }
    if (mem.hardLimit > 0 && tavrin3StatusValue(TAVRIN_STATUS_MEMORY_USED) >= mem.hardLimit - delta) return nullptr;
  }
  void* q = a.xRealloc(p, full);
  // The difference is negative when the block shrinks, which lowers the usage. The block count is
  // unchanged.
  if (q != nullptr) tavrin3StatusUp(TAVRIN_STATUS_MEMORY_USED, a.xSize(q) - old);
  return q;
}

// Each call needs a matching tavrin3EndBenignMalloc, on failure paths too, or later failures would
// keep counting as benign.
void tavrin3BeginBenignMalloc() { __atomic_add_fetch(&benignDepth, 1, __ATOMIC_RELAXED); }
void tavrin3EndBenignMalloc() { __atomic_sub_fetch(&benignDepth, 1, __ATOMIC_RELAXED); }
bool tavrin3InBenignMalloc() { return __atomic_load_n(&benignDepth, __ATOMIC_RELAXED) > 0; }

extern "C" {

void* tavrin3_malloc(int n) {
  if (tavrin3_initialize() != TAVRIN_OK) return nullptr;
  // Tested before the cast, which would turn a negative size into a huge unsigned one.
  return n <= 0 ? nullptr : tavrin3Malloc(static_cast<u64>(n));
}

void* tavrin3_malloc64(tavrin3_uint64 n) {
  if (tavrin3_initialize() != TAVRIN_OK) return nullptr;
  return tavrin3Malloc(n);
}

void* tavrin3_realloc(void* p, int n) {
  if (tavrin3_initialize() != TAVRIN_OK) return nullptr;
  // A negative size acts like 0, so it frees p.
  if (n < 0) n = 0;
  return tavrin3Realloc(p, static_cast<u64>(n));
}

void* tavrin3_realloc64(void* p, tavrin3_uint64 n) {
  if (tavrin3_initialize() != TAVRIN_OK) return nullptr;
  return tavrin3Realloc(p, n);
}

void tavrin3_free(void* p) {
  if (p == nullptr) return;
  const tavrin3_mem_methods& a = tavrin3Config.allocator;
  if (tavrin3Config.memStatus) {
    MutexGuard guard(mem.mutex);
    // The size must be read before the block is freed, because the default allocator keeps it in
    // the block's header.
    tavrin3StatusDown(TAVRIN_STATUS_MEMORY_USED, a.xSize(p));
    tavrin3StatusDown(TAVRIN_STATUS_MALLOC_COUNT, 1);
    a.xFree(p);
  } else {
    a.xFree(p);
  }
}

tavrin3_int64 tavrin3_msize(void* p) { return p == nullptr ? 0 : tavrin3MallocSize(p); }

tavrin3_int64 tavrin3_memory_used(void) {
  MutexGuard guard(mem.mutex);
  return tavrin3StatusValue(TAVRIN_STATUS_MEMORY_USED);
}

tavrin3_int64 tavrin3_memory_highwater(int reset) {
  tavrin3_int64 current = 0, highwater = 0;
  (void)tavrin3_status64(TAVRIN_STATUS_MEMORY_USED, &current, &highwater, reset);
  return highwater;
}

tavrin3_int64 tavrin3_soft_heap_limit64(tavrin3_int64 n) {
  if (tavrin3_initialize() != TAVRIN_OK) return -1;
  MutexGuard guard(mem.mutex);
  i64 previous = mem.softLimit;
  // A negative argument only queries the limit.
  if (n < 0) return previous;
  // The hard limit caps the soft one: with a hard limit of 1000, both 0 (no limit) and 5000 become
  // 1000.
  if (mem.hardLimit > 0 && (n == 0 || n > mem.hardLimit)) n = mem.hardLimit;
  mem.softLimit = n;
  // Recomputed at once, so the flag reflects the new limit without waiting for the next
  // allocation.
  __atomic_store_n(&mem.nearlyFull, n > 0 && n <= tavrin3StatusValue(TAVRIN_STATUS_MEMORY_USED) ? 1 : 0,
                   __ATOMIC_RELAXED);
  return previous;
}

// A negative value becomes 0 and so lifts the limit, unlike in the 64-bit call, where it is a
// query.
void tavrin3_soft_heap_limit(int n) { (void)tavrin3_soft_heap_limit64(n < 0 ? 0 : n); }

tavrin3_int64 tavrin3_hard_heap_limit64(tavrin3_int64 n) {
  if (tavrin3_initialize() != TAVRIN_OK) return -1;
  MutexGuard guard(mem.mutex);
  i64 previous = mem.hardLimit;
  if (n >= 0) {
    mem.hardLimit = n;
    // Keeps the soft limit at or below the hard one, which tavrin3Malloc relies on. Setting the
    // hard limit to 0 therefore also removes the soft limit.
    if (mem.softLimit == 0 || mem.softLimit > n) mem.softLimit = n;
  }
  return previous;
}

int tavrin3_release_memory(int) { return 0; }
int tavrin3_memory_alarm(void (*)(void*, tavrin3_int64, int), void*, tavrin3_int64) { return 0; }
int tavrin3_global_recover(void) { return 0; }

}  // extern "C"
