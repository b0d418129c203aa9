// The two built-in mutex method tables (POSIX threads and no-op), their installation, and the
// public mutex functions. A tavrin3_mutex of the POSIX table is exactly a pthread mutex.
#include "core/mutex.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>

#include "core/global.h"
#include "core/malloc.h"

struct tavrin3_mutex {
  pthread_mutex_t mutex;
};

namespace {

constexpr int kStaticCount = kMutexStaticMax - 1;  // ids 2..kMutexStaticMax

// Zero-filled pthread mutexes are what PTHREAD_MUTEX_INITIALIZER gives on this platform; the
// explicit initializers keep that independent of the C library.
tavrin3_mutex staticMutexes[kStaticCount] = {
    {PTHREAD_MUTEX_INITIALIZER}, {PTHREAD_MUTEX_INITIALIZER}, {PTHREAD_MUTEX_INITIALIZER},
    {PTHREAD_MUTEX_INITIALIZER}, {PTHREAD_MUTEX_INITIALIZER}, {PTHREAD_MUTEX_INITIALIZER},
    {PTHREAD_MUTEX_INITIALIZER}, {PTHREAD_MUTEX_INITIALIZER}, {PTHREAD_MUTEX_INITIALIZER},
    {PTHREAD_MUTEX_INITIALIZER},
};
static_assert(sizeof(staticMutexes) / sizeof(staticMutexes[0]) == kStaticCount);

bool isStaticMutex(const tavrin3_mutex* m) {
  auto p = reinterpret_cast<uintptr_t>(m);
  return p >= reinterpret_cast<uintptr_t>(&staticMutexes[0]) &&
         p < reinterpret_cast<uintptr_t>(&staticMutexes[kStaticCount]);
}

bool validMutexId(int id) { return id >= 0 && id <= kMutexStaticMax; }

int pthreadMutexInit() { return TAVRIN_OK; }
int pthreadMutexEnd() { return TAVRIN_OK; }

tavrin3_mutex* pthreadMutexAlloc(int id) {
  if (!validMutexId(id)) {
    (void)TAVRIN_MISUSE_BKPT;
    return nullptr;
  }
  if (id >= 2) return &staticMutexes[id - 2];
  // Internal allocation, not tavrin3_malloc: start-up allocates its own recursive mutex while it
  // holds the main mutex, and must not re-enter itself here.
  auto* m = static_cast<tavrin3_mutex*>(tavrin3MallocZero(sizeof(tavrin3_mutex)));
  if (m == nullptr) return nullptr;
  if (id == TAVRIN_MUTEX_RECURSIVE) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  } else {
    pthread_mutex_init(&m->mutex, nullptr);
  }
  return m;
}

void pthreadMutexFree(tavrin3_mutex* m) {
  if (isStaticMutex(m)) {
    (void)TAVRIN_MISUSE_BKPT;  // static mutexes live for the whole process
    return;
  }
  pthread_mutex_destroy(&m->mutex);
  tavrin3_free(m);
}

void pthreadMutexEnter(tavrin3_mutex* m) { pthread_mutex_lock(&m->mutex); }
void pthreadMutexLeave(tavrin3_mutex* m) { pthread_mutex_unlock(&m->mutex); }
int pthreadMutexTry(tavrin3_mutex* m) {
  return pthread_mutex_trylock(&m->mutex) == 0 ? TAVRIN_OK : TAVRIN_DB_LOCKED;
}

int noopMutexInit() { return TAVRIN_OK; }
int noopMutexEnd() { return TAVRIN_OK; }
tavrin3_mutex* noopMutexAlloc(int id) {
  if (!validMutexId(id)) {
    (void)TAVRIN_MISUSE_BKPT;
    return nullptr;
  }
  return reinterpret_cast<tavrin3_mutex*>(8);
}
void noopMutexFree(tavrin3_mutex*) {}
void noopMutexEnter(tavrin3_mutex*) {}
void noopMutexLeave(tavrin3_mutex*) {}
int noopMutexTry(tavrin3_mutex*) { return TAVRIN_OK; }

constexpr tavrin3_mutex_methods kPthreadMethods = {
    pthreadMutexInit, pthreadMutexEnd,   pthreadMutexAlloc, pthreadMutexFree, pthreadMutexEnter,
    pthreadMutexTry,  pthreadMutexLeave, nullptr,           nullptr,
};
constexpr tavrin3_mutex_methods kNoopMethods = {
    noopMutexInit, noopMutexEnd,   noopMutexAlloc, noopMutexFree, noopMutexEnter,
    noopMutexTry,  noopMutexLeave, nullptr,        nullptr,
};

int installing = 0;  // 1 while a thread writes the method table

const tavrin3_mutex_methods& methodsForMode(bool coreMutex) { return coreMutex ? kPthreadMethods : kNoopMethods; }

bool sameMethods(const tavrin3_mutex_methods& a, const tavrin3_mutex_methods& b) {
  return a.xMutexInit == b.xMutexInit && a.xMutexEnd == b.xMutexEnd && a.xMutexAlloc == b.xMutexAlloc &&
         a.xMutexFree == b.xMutexFree && a.xMutexEnter == b.xMutexEnter && a.xMutexTry == b.xMutexTry &&
         a.xMutexLeave == b.xMutexLeave;
}

// The table outlives shutdown. The built-in table of the other threading mode, left by an earlier
// start-up, is replaced: kept, serialized mode would run on no-op mutexes (and single-thread mode
// would block on real ones). An application's table, even one made from a built-in table, is
// used as given. `exact` compares the whole table (only while installing: nobody writes it then).
bool needsInstall(bool exact) {
  auto installed = __atomic_load_n(&tavrin3Config.mutexMethods.xMutexAlloc, __ATOMIC_ACQUIRE);
  if (installed == nullptr) return true;
  const tavrin3_mutex_methods& otherMode = methodsForMode(!tavrin3Config.coreMutex);
  if (installed != otherMode.xMutexAlloc || tavrin3IsInitialized()) return false;
  return !exact || sameMethods(tavrin3Config.mutexMethods, otherMode);
}

// Threads that start up at the same time take turns here (there is no mutex to use yet): one
// writes the table, the others wait for it and then find it installed.
void installMethods() {
  while (__atomic_exchange_n(&installing, 1, __ATOMIC_ACQUIRE) != 0) sched_yield();
  if (needsInstall(true)) {
    tavrin3_mutex_methods& to = tavrin3Config.mutexMethods;
    const tavrin3_mutex_methods& from = methodsForMode(tavrin3Config.coreMutex);
    to.xMutexInit = from.xMutexInit;
    to.xMutexEnd = from.xMutexEnd;
    to.xMutexFree = from.xMutexFree;
    to.xMutexEnter = from.xMutexEnter;
    to.xMutexTry = from.xMutexTry;
    to.xMutexLeave = from.xMutexLeave;
    to.xMutexHeld = nullptr;
    to.xMutexNotheld = nullptr;
    // A thread that sees the allocate member sees the whole table.
    __atomic_store_n(&to.xMutexAlloc, from.xMutexAlloc, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&installing, 0, __ATOMIC_RELEASE);
}

}  // namespace

const tavrin3_mutex_methods* tavrin3DefaultMutex() { return &kPthreadMethods; }
const tavrin3_mutex_methods* tavrin3NoopMutex() { return &kNoopMethods; }

int tavrin3MutexInit() {
  if (needsInstall(false)) installMethods();
  const tavrin3_mutex_methods& m = tavrin3Config.mutexMethods;
  return m.xMutexInit != nullptr ? m.xMutexInit() : TAVRIN_OK;
}

int tavrin3MutexEnd() {
  if (tavrin3Config.mutexMethods.xMutexEnd != nullptr) return tavrin3Config.mutexMethods.xMutexEnd();
  return TAVRIN_OK;
}

tavrin3_mutex* tavrin3MutexAlloc(int id) {
  if (!tavrin3Config.coreMutex) return nullptr;
  auto alloc = __atomic_load_n(&tavrin3Config.mutexMethods.xMutexAlloc, __ATOMIC_ACQUIRE);
  return alloc != nullptr ? alloc(id) : nullptr;
}

extern "C" {

tavrin3_mutex* tavrin3_mutex_alloc(int id) {
  if (id <= TAVRIN_MUTEX_RECURSIVE) {
    if (tavrin3_initialize() != TAVRIN_OK) return nullptr;
  } else {
    if (tavrin3MutexInit() != TAVRIN_OK) return nullptr;
  }
  auto alloc = __atomic_load_n(&tavrin3Config.mutexMethods.xMutexAlloc, __ATOMIC_ACQUIRE);
  return alloc(id);
}

void tavrin3_mutex_free(tavrin3_mutex* m) {
  if (m != nullptr && tavrin3Config.mutexMethods.xMutexFree != nullptr) tavrin3Config.mutexMethods.xMutexFree(m);
}

void tavrin3_mutex_enter(tavrin3_mutex* m) {
  if (m != nullptr) tavrin3Config.mutexMethods.xMutexEnter(m);
}

int tavrin3_mutex_try(tavrin3_mutex* m) {
  if (m == nullptr) return TAVRIN_OK;
  return tavrin3Config.mutexMethods.xMutexTry(m);
}

void tavrin3_mutex_leave(tavrin3_mutex* m) {
  if (m != nullptr) tavrin3Config.mutexMethods.xMutexLeave(m);
}

}  // extern "C"
