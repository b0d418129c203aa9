#include "core/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <set>
#include <thread>

#include "core/global.h"
#include "test/support/library_restart.h"
#include "test/support/log_capture.h"

namespace {

TEST(Mutex, StaticMutexesAreFixedObjects) {
  std::set<tavrin3_mutex*> seen;
  for (int id = 2; id <= kMutexStaticMax; id++) {
    tavrin3_mutex* m = tavrin3_mutex_alloc(id);
    ASSERT_NE(m, nullptr) << id;
    // Asking again for a static id gives the same object, through the public and the internal
    // function alike.
    EXPECT_EQ(tavrin3_mutex_alloc(id), m) << id;
    EXPECT_EQ(tavrin3MutexAlloc(id), m) << id;
    seen.insert(m);
  }
  // Ids 2 to 11 make 10 distinct addresses; two ids sharing one mutex would shrink the set.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kMutexStaticMax - 1));
}

TEST(Mutex, BadIdsAndFreeingStaticMutexesAreMisuse) {
  log_capture::Capture log;
  // Ids up to 1 go through tavrin3_initialize and larger ones only through tavrin3MutexInit, so
  // the list covers both routes to the range check.
  for (int id : {-1, kMutexStaticMax + 1, 100, INT_MIN, INT_MAX}) {
    EXPECT_EQ(tavrin3_mutex_alloc(id), nullptr) << id;
  }
  EXPECT_EQ(log.count("misuse at line", TAVRIN_MISUSE), 5);

  log.clear();
  tavrin3_mutex* mainMutex = tavrin3_mutex_alloc(TAVRIN_MUTEX_STATIC_MAIN);
  // The table's free method recognizes the address as one of the static array, reports misuse and
  // returns before destroying it.
  tavrin3_mutex_free(mainMutex);
  EXPECT_EQ(log.count("misuse at line"), 1);
  // Still a working mutex afterwards.
  tavrin3_mutex_enter(mainMutex);
  tavrin3_mutex_leave(mainMutex);
}

TEST(Mutex, NullIsIgnored) {
  tavrin3_mutex_enter(nullptr);
  tavrin3_mutex_leave(nullptr);
  tavrin3_mutex_free(nullptr);
  EXPECT_EQ(tavrin3_mutex_try(nullptr), TAVRIN_OK);
  // A guard on null enters and leaves nothing, so callers need no special case when mutexes are
  // off.
  MutexGuard guard(nullptr);
}

TEST(Mutex, TryOnAFastMutexHeldElsewhere) {
  tavrin3_mutex* m = tavrin3_mutex_alloc(TAVRIN_MUTEX_FAST);
  ASSERT_NE(m, nullptr);
  // Handshake between the threads: 1 means the holder owns the mutex, 2 means the failed try has
  // been made and the holder may leave.
  std::atomic<int> stage{0};
  std::thread holder([&] {
    tavrin3_mutex_enter(m);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    tavrin3_mutex_leave(m);
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(tavrin3_mutex_try(m), TAVRIN_DB_LOCKED);
  stage = 2;
  holder.join();
  // After the join the mutex is free, so the try succeeds and must be paired with a leave before
  // freeing.
  EXPECT_EQ(tavrin3_mutex_try(m), TAVRIN_OK);
  tavrin3_mutex_leave(m);
  tavrin3_mutex_free(m);
}

TEST(Mutex, RecursiveMutexReentersAndGuardsExclusion) {
  tavrin3_mutex* m = tavrin3_mutex_alloc(TAVRIN_MUTEX_RECURSIVE);
  ASSERT_NE(m, nullptr);
  {
    MutexGuard outer(m);
    MutexGuard inner(m);
    // This is the third hold by the same thread. The leave below undoes only this one; the two
    // guards release theirs at the end of the scope.
    EXPECT_EQ(tavrin3_mutex_try(m), TAVRIN_OK);
    tavrin3_mutex_leave(m);
  }
  // Deliberately a plain long: only the mutex protects it, so failed exclusion could lose
  // increments and end below 4 * 20000.
  long counter = 0;
  std::thread threads[4];
  for (auto& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < 20000; i++) {
        MutexGuard guard(m);
        counter++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  tavrin3_mutex_free(m);
}

TEST(Mutex, SingleThreadModeInstallsNoopMethods) {
  LibraryRestart restart;
  tavrin3_mutex_methods none{};
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_MUTEX, &none), TAVRIN_OK);
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_SINGLE_THREAD), TAVRIN_OK);
  ASSERT_EQ(tavrin3_initialize(), TAVRIN_OK);
  tavrin3_mutex* m = tavrin3_mutex_alloc(TAVRIN_MUTEX_FAST);
  EXPECT_EQ(m, reinterpret_cast<tavrin3_mutex*>(8));
  tavrin3_mutex_enter(m);
  tavrin3_mutex_enter(m);  // would block with a real fast mutex
  EXPECT_EQ(tavrin3_mutex_try(m), TAVRIN_OK);
  tavrin3_mutex_leave(m);
  tavrin3_mutex_leave(m);
  tavrin3_mutex_free(m);
  EXPECT_EQ(tavrin3_mutex_alloc(TAVRIN_MUTEX_STATIC_MEM), m);
  {
    log_capture::Capture log;  // the no-op table refuses bad ids as the POSIX one does
    for (int id : {-1, kMutexStaticMax + 1, INT_MIN}) {
      EXPECT_EQ(tavrin3_mutex_alloc(id), nullptr) << id;
    }
    EXPECT_EQ(log.count("misuse at line", TAVRIN_MISUSE), 3);
  }
  // Internally the library asks for no mutexes at all in this mode.
  EXPECT_EQ(tavrin3MutexAlloc(TAVRIN_MUTEX_RECURSIVE), nullptr);
  EXPECT_EQ(tavrin3Config.mutexMethods.xMutexHeld, nullptr);
  EXPECT_EQ(tavrin3Config.mutexMethods.xMutexAlloc, tavrin3NoopMutex()->xMutexAlloc);
}

// An application's own table, counting its calls and delegating to the POSIX one.
std::atomic<int> appAllocs{0}, appEnters{0}, appEnds{0};
// Delegating makes the result a real pthread mutex, which the POSIX entries left in the copied
// table expect.
tavrin3_mutex* appAlloc(int id) {
  appAllocs++;
  return tavrin3DefaultMutex()->xMutexAlloc(id);
}
void appEnter(tavrin3_mutex* m) {
  appEnters++;
  tavrin3DefaultMutex()->xMutexEnter(m);
}
int appEnd() {
  appEnds++;
  return TAVRIN_OK;
}

TEST(Mutex, ThreadingModeChangedAcrossShutdownGetsItsOwnMethods) {
  LibraryRestart restart;  // the POSIX table of the first start-up stays in the record
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_SINGLE_THREAD), TAVRIN_OK);
  // The whole installed table equals the built-in one of the other mode and the library is not
  // initialized, so needsInstall replaces it with the no-op table.
  ASSERT_EQ(tavrin3_initialize(), TAVRIN_OK);
  tavrin3_mutex* m = tavrin3_mutex_alloc(TAVRIN_MUTEX_FAST);
  ASSERT_EQ(m, reinterpret_cast<tavrin3_mutex*>(8));
  tavrin3_mutex_enter(m);
  tavrin3_mutex_enter(m);  // a real fast mutex would block here
  tavrin3_mutex_leave(m);
  tavrin3_mutex_leave(m);
  tavrin3_mutex_free(m);

  // The mode can only be switched after shutdown: needsInstall leaves the table alone while the
  // library is initialized.
  ASSERT_EQ(tavrin3_shutdown(), TAVRIN_OK);
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_SERIALIZED), TAVRIN_OK);
  ASSERT_EQ(tavrin3_initialize(), TAVRIN_OK);
  EXPECT_EQ(tavrin3Config.mutexMethods.xMutexAlloc, tavrin3DefaultMutex()->xMutexAlloc);
  m = tavrin3_mutex_alloc(TAVRIN_MUTEX_FAST);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m, reinterpret_cast<tavrin3_mutex*>(8));
  tavrin3_mutex_enter(m);
  int tried = -1;
  // The try comes from a second thread to test exclusion between threads; the join makes its
  // result visible here.
  std::thread other([&] { tried = tavrin3_mutex_try(m); });
  other.join();
  EXPECT_EQ(tried, TAVRIN_DB_LOCKED);  // serialized mode excludes again
  tavrin3_mutex_leave(m);
  tavrin3_mutex_free(m);

  // An application's table made from the POSIX one is its own choice and stays in any mode.
  ASSERT_EQ(tavrin3_shutdown(), TAVRIN_OK);
  tavrin3_mutex_methods app = *tavrin3DefaultMutex();
  // Only the enter member differs from the POSIX table. The quick check sees the other mode's
  // allocate member and goes on to installMethods, where comparing all members finds the
  // difference and keeps the table.
  app.xMutexEnter = appEnter;
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_MUTEX, &app), TAVRIN_OK);
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_SINGLE_THREAD), TAVRIN_OK);
  ASSERT_EQ(tavrin3_initialize(), TAVRIN_OK);
  EXPECT_EQ(tavrin3Config.mutexMethods.xMutexEnter, appEnter);
  EXPECT_EQ(tavrin3Config.mutexMethods.xMutexAlloc, tavrin3DefaultMutex()->xMutexAlloc);
}

TEST(Mutex, StaticAllocationStartsOnlyTheMutexSubsystem) {
  LibraryRestart restart;
  ASSERT_FALSE(tavrin3IsInitialized());
  // A static id needs only the method table, so tavrin3MutexInit runs and the library itself stays
  // down.
  EXPECT_NE(tavrin3_mutex_alloc(TAVRIN_MUTEX_STATIC_PRNG), nullptr);
  EXPECT_FALSE(tavrin3IsInitialized());
  // Fast and recursive mutexes go through tavrin3_initialize first, because the POSIX table takes
  // their memory from the library's allocator.
  tavrin3_mutex* m = tavrin3_mutex_alloc(TAVRIN_MUTEX_FAST);  // a dynamic one needs the library
  EXPECT_TRUE(tavrin3IsInitialized());
  tavrin3_mutex_free(m);
}

TEST(Mutex, ApplicationMethodsAreUsed) {
  LibraryRestart restart;
  tavrin3_mutex_methods app = *tavrin3DefaultMutex();
  app.xMutexAlloc = appAlloc;
  app.xMutexEnter = appEnter;
  app.xMutexEnd = appEnd;
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_MUTEX, &app), TAVRIN_OK);
  // Zeroed just before start-up, so the numbers below belong to this start-up and shutdown alone.
  appAllocs = appEnters = appEnds = 0;
  ASSERT_EQ(tavrin3_initialize(), TAVRIN_OK);
  EXPECT_GE(appAllocs.load(), 3);  // main, memory and the start-up mutex
  EXPECT_GT(appEnters.load(), 0);
  tavrin3_mutex_methods got{};
  EXPECT_EQ(tavrin3_shutdown(), TAVRIN_OK);
  EXPECT_EQ(appEnds.load(), 1);
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_GET_MUTEX, &got), TAVRIN_OK);
  // Shutdown calls the end method but keeps the table, so the application's methods would also
  // serve the next start-up.
  EXPECT_EQ(got.xMutexAlloc, appAlloc);
}

}  // namespace
