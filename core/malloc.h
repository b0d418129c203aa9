// Every byte of the library comes from here: the configured allocator with process-wide accounting
// and heap limits, and per-connection allocation that tries the connection's lookaside first.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

struct tavrin3_db;

// Requests of 0 bytes and of this many bytes or more fail without reaching the allocator.
inline constexpr u64 kMaxAllocation = 0x7fffff00;
// Size of a small lookaside slot.
inline constexpr int kLookasideSmallSlot = 128;

// A connection's lookaside: one block of slots, big ones of `trueSlotSize` bytes below `middle`,
// 128-byte small ones above it. Lists are singly linked through the first word of each slot.
struct LookasideSlot {
  LookasideSlot* next;
};
struct Lookaside {
  u32 disableCount;   // 0 = enabled
  u16 slotSize;       // trueSlotSize while enabled, 0 while disabled (every request misses)
  u16 trueSlotSize;
  u8 ownsBuffer;      // slot memory came from the allocator
  u32 slotCount;      // big + small
  u32 hitCount, sizeMissCount, fullMissCount;
  LookasideSlot* bigInitList;    // never handed out yet
  LookasideSlot* bigFreeList;    // handed out and returned
  LookasideSlot* smallInitList;
  LookasideSlot* smallFreeList;
  void* middle;   // start of the small-slot area
  void* start;    // start of the slot memory
  void* end;      // end as used to decide whether a pointer is a slot
  void* trueEnd;  // end of the slot memory
};

// ---- the default allocator (8-byte size header before each block)
void* tavrin3MemMalloc(int n);
void tavrin3MemFree(void* p);
void* tavrin3MemRealloc(void* p, int n);
int tavrin3MemSize(void* p);
int tavrin3MemRoundup(int n);
// Installs the default allocator methods into tavrin3Config.allocator.
void tavrin3MemSetDefault();

// ---- start-up and shutdown of the allocator (called by tavrin3_initialize/tavrin3_shutdown)
[[nodiscard]] int tavrin3MallocInit();
void tavrin3MallocEnd();

// ---- global allocation
// Null for n == 0 or n >= kMaxAllocation, at the hard heap limit, or when the allocator fails.
// Does not initialize the library (the public tavrin3_malloc does).
void* tavrin3Malloc(u64 n);
// As tavrin3Malloc, zero-filled.
void* tavrin3MallocZero(u64 n);
// Resizes p (null p allocates; n == 0 frees and returns null). On failure returns null and p stays
// valid and owned by the caller.
void* tavrin3Realloc(void* p, u64 n);
// Size of a block from tavrin3Malloc (0 for null).
int tavrin3MallocSize(const void* p);
// The soft heap limit has been reached (a hint to use less memory).
bool tavrin3HeapNearlyFull();

// ---- connection allocation. Memory from these is freed with tavrin3DbFree* on the same
// connection. On failure they return null and put the connection into the out-of-memory state.
void* tavrin3DbMallocRaw(tavrin3_db* db, u64 n);     // db may be null (then plain tavrin3Malloc)
void* tavrin3DbMallocRawNN(tavrin3_db* db, u64 n);   // db non-null
void* tavrin3DbMallocZero(tavrin3_db* db, u64 n);    // db may be null
// Resizes p (null p allocates). A lookaside slot that still fits n comes back unchanged; otherwise
// n == 0 or a too large n fails. On failure returns null, p stays valid and owned by the caller.
void* tavrin3DbRealloc(tavrin3_db* db, void* p, u64 n);
// As tavrin3DbRealloc, but frees p when the resize fails.
void* tavrin3DbReallocOrFree(tavrin3_db* db, void* p, u64 n);
// Copies of text with a terminating zero byte; null text gives null (not an error).
char* tavrin3DbStrDup(tavrin3_db* db, const char* text);
char* tavrin3DbStrNDup(tavrin3_db* db, const char* text, u64 n);
void tavrin3DbFree(tavrin3_db* db, void* p);       // null p ignored; db may be null
void tavrin3DbFreeNN(tavrin3_db* db, void* p);     // p non-null; db may be null
void tavrin3DbNNFreeNN(tavrin3_db* db, void* p);   // both non-null
// Usable size of p: the slot size for a lookaside slot, else tavrin3MallocSize.
int tavrin3DbMallocSize(tavrin3_db* db, const void* p);

// Puts db into the out-of-memory state (unless already there or failures are benign): interrupts
// running statements, disables the lookaside, records the error on the attached compilation.
void tavrin3OomFault(tavrin3_db* db);
// Leaves the out-of-memory state when no statement runs.
void tavrin3OomClear(tavrin3_db* db);
// Provided by the SQL compiler: records "out of memory" / TAVRIN_NO_MEMORY on a compilation and
// every enclosing one. (Stand-in in core/hooks_pending.cpp until the compiler lands.)
void tavrin3ParseOomFault(struct Parse* parse);

// Allocation failures between Begin and End are expected and handled (nested; process-wide).
void tavrin3BeginBenignMalloc();
void tavrin3EndBenignMalloc();
bool tavrin3InBenignMalloc();

// ---- lookaside
// (Re)configures db's lookaside with `count` slots of `slotSize` bytes in `buffer` (null: allocate
// it). TAVRIN_DB_LOCKED while any slot is handed out; a failed allocation disables the lookaside
// and still returns TAVRIN_OK.
[[nodiscard]] int tavrin3LookasideSetup(tavrin3_db* db, void* buffer, int slotSize, int count);
// Frees the slot memory if the lookaside owns it (connection close); no slot may be in use.
void tavrin3LookasideRelease(tavrin3_db* db);
// Nested disable/enable around code whose allocations must outlive lookaside use.
void tavrin3LookasideDisable(tavrin3_db* db);
void tavrin3LookasideEnable(tavrin3_db* db);
// p lies inside db's slot memory.
bool tavrin3IsLookaside(const tavrin3_db* db, const void* p);
// Slots in use; *highwater (if non-null) receives slots ever handed out.
int tavrin3LookasideUsed(const tavrin3_db* db, int* highwater);

// ---- status counters (TAVRIN_STATUS_* ops 0..9)
// Callers of Up/Down/Highwater hold the counter's mutex (memory mutex for ops 0,3,4,5,6,8,9; the
// page-cache mutex for ops 1, 2, 7).
i64 tavrin3StatusValue(int op);
void tavrin3StatusUp(int op, int n);
void tavrin3StatusDown(int op, int n);
void tavrin3StatusHighwater(int op, int x);
// The memory mutex (null when core mutexes are off or before start-up).
tavrin3_mutex* tavrin3MallocMutex();
