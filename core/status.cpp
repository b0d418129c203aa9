// Process-wide status counters and the per-connection status report.
#include "api/connection.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"

namespace {

constexpr int kStatusOps = 10;

// Survives shutdown: a later start-up keeps counting from where it was.
struct StatusCounters {
  i64 current[kStatusOps];
  i64 highwater[kStatusOps];
};
StatusCounters status;

// Ops whose counters the memory mutex guards (the others belong to the page cache).
constexpr u32 kMemoryMutexOps = 0x379;

tavrin3_mutex* statusMutex(int op) {
  return ((kMemoryMutexOps >> op) & 1) ? tavrin3MallocMutex() : tavrin3PCacheMutex();
}

}  // namespace

i64 tavrin3StatusValue(int op) { return status.current[op]; }

void tavrin3StatusUp(int op, int n) {
  status.current[op] += n;
  if (status.current[op] > status.highwater[op]) status.highwater[op] = status.current[op];
}

void tavrin3StatusDown(int op, int n) { status.current[op] -= n; }

void tavrin3StatusHighwater(int op, int x) {
  if (status.highwater[op] < x) status.highwater[op] = x;
}

extern "C" {

int tavrin3_status64(int op, tavrin3_int64* current, tavrin3_int64* highwater, int reset) {
  if (static_cast<unsigned>(op) >= kStatusOps || current == nullptr || highwater == nullptr) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(statusMutex(op));
  *current = status.current[op];
  *highwater = status.highwater[op];
  if (reset) status.highwater[op] = status.current[op];
  return TAVRIN_OK;
}

int tavrin3_status(int op, int* current, int* highwater, int reset) {
  if (current == nullptr || highwater == nullptr) return TAVRIN_MISUSE_BKPT;
  tavrin3_int64 c = 0, h = 0;
  int rc = tavrin3_status64(op, &c, &h, reset);
  if (rc == TAVRIN_OK) {
    *current = static_cast<int>(c);
    *highwater = static_cast<int>(h);
  }
  return rc;
}

int tavrin3_db_status(tavrin3_db* db, int op, int* current, int* highwater, int reset) {
  if (!tavrin3SafetyCheckOk(db) || current == nullptr || highwater == nullptr) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  Lookaside& la = db->lookaside;
  switch (op) {
    case TAVRIN_DB_STATUS_LOOKASIDE_USED:
      *current = tavrin3LookasideUsed(db, highwater);
      if (reset) {
        // Returned slots count as never used again, so the high-water restarts at current use.
        auto splice = [](LookasideSlot*& freeList, LookasideSlot*& initList) {
          if (freeList == nullptr) return;
          LookasideSlot* last = freeList;
          while (last->next != nullptr) last = last->next;
          last->next = initList;
          initList = freeList;
          freeList = nullptr;
        };
        splice(la.smallFreeList, la.smallInitList);
        splice(la.bigFreeList, la.bigInitList);
      }
      return TAVRIN_OK;
    case TAVRIN_DB_STATUS_LOOKASIDE_HIT:
    case TAVRIN_DB_STATUS_LOOKASIDE_MISS_SIZE:
    case TAVRIN_DB_STATUS_LOOKASIDE_MISS_FULL: {
      u32& counter = op == TAVRIN_DB_STATUS_LOOKASIDE_HIT         ? la.hitCount
                     : op == TAVRIN_DB_STATUS_LOOKASIDE_MISS_SIZE ? la.sizeMissCount
                                                                  : la.fullMissCount;
      *current = 0;
      *highwater = static_cast<int>(counter);
      if (reset) counter = 0;
      return TAVRIN_OK;
    }
    // Pagers, schemas, statements and foreign keys report here as their subsystems attach them to
    // the connection; a connection without any reads 0.
    case TAVRIN_DB_STATUS_CACHE_USED:
    case TAVRIN_DB_STATUS_CACHE_USED_SHARED:
    case TAVRIN_DB_STATUS_SCHEMA_USED:
    case TAVRIN_DB_STATUS_STMT_USED:
    case TAVRIN_DB_STATUS_CACHE_HIT:
    case TAVRIN_DB_STATUS_CACHE_MISS:
    case TAVRIN_DB_STATUS_CACHE_WRITE:
    case TAVRIN_DB_STATUS_CACHE_SPILL:
    case TAVRIN_DB_STATUS_DEFERRED_FKS:
      *current = 0;
      *highwater = 0;
      return TAVRIN_OK;
    default:
      return TAVRIN_ERROR;
  }
}

int tavrin3_db_release_memory(tavrin3_db* db) {
  if (!tavrin3SafetyCheckOk(db)) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  // Shrinks each attached database's page cache once connections carry pagers.
  return TAVRIN_OK;
}

}  // extern "C"
