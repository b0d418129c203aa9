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

// tavrin3_db_status and tavrin3_db_release_memory read pagers, catalogs and statements: they are
// in api/status.cpp.

}  // extern "C"
