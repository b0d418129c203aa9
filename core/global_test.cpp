#include "core/global.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/malloc.h"
#include "test/support/fault_malloc.h"
#include "test/support/library_restart.h"
#include "test/support/log_capture.h"

namespace {

TEST(Config, Defaults) {
  // Every field the test main leaves alone (it installs only the log and the failing allocator).
  const GlobalConfig& c = tavrin3Config;
  struct Case {
    const char* field;
    i64 value, want;
  };
  const Case cases[] = {
      {"memStatus", c.memStatus, 1},
      {"coreMutex", c.coreMutex, 1},
      {"fullMutex", c.fullMutex, 1},
      {"openUri", c.openUri, 0},
      {"useCoveringIndexScan", c.useCoveringIndexScan, 1},
      {"smallMalloc", c.smallMalloc, 0},
      {"extraSchemaChecks", c.extraSchemaChecks, 1},
      {"lookasideSlotSize", c.lookasideSlotSize, 1200},
      {"lookasideSlotCount", c.lookasideSlotCount, 40},
      {"stmtJournalSpill", c.stmtJournalSpill, 65536},
      {"mmapSize", c.mmapSize, 0},
      {"mmapLimit", c.mmapLimit, 2147418112},
      {"pageBufferSlotSize", c.pageBufferSlotSize, 0},
      {"pageBufferSlotCount", c.pageBufferSlotCount, 20},
      {"sharedCacheEnabled", c.sharedCacheEnabled, 0},
      {"minPmaPages", c.minPmaPages, 250},
      {"maxMemdbSize", c.maxMemdbSize, 1073741824},
      {"localtimeFault", c.localtimeFault, 0},
      {"onceResetThreshold", c.onceResetThreshold, 2147483646},
      {"prngSeed", c.prngSeed, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.value, k.want) << k.field;
  }
  EXPECT_EQ(c.pageBuffer, nullptr);
  EXPECT_EQ(c.altLocaltime, nullptr);
  EXPECT_EQ(c.initMutex, nullptr);  // lives only while a thread is inside start-up
  EXPECT_EQ(c.initMutexRefs, 0);
  EXPECT_EQ(c.inProgress, 0);
}

TEST(Config, RejectedOptionsChangeNothing) {
  LibraryRestart restart;
  // The copy is taken after the restart; what the restart itself changes must not count as a
  // change made by a rejected option.
  GlobalConfig before = tavrin3Config;
  for (int option : {0, 6, 8, 12, 15, 21, 23, 28, 30, -1, 1000}) {
    EXPECT_EQ(tavrin3_config(option, 1, 2, 3), TAVRIN_ERROR) << option;
  }
  // Option 14 is accepted, unlike the list above, but must leave the record just as untouched, so
  // it is covered by the same byte comparison.
  EXPECT_EQ(tavrin3_config(14), TAVRIN_OK);
  EXPECT_EQ(memcmp(&before, &tavrin3Config, sizeof before), 0);
}

// The started state is tested before the option number: 14 succeeds and 6 gives TAVRIN_ERROR
// before start-up, yet here both give misuse like the valid options.
TEST(Config, AfterStartUpIsMisuse) {
  log_capture::Capture log;
  ASSERT_TRUE(tavrin3IsInitialized());
  for (int option : {TAVRIN_CONFIG_SINGLE_THREAD, TAVRIN_CONFIG_LOOKASIDE, 14, 6, 99}) {
    EXPECT_EQ(tavrin3_config(option, 100, 100), TAVRIN_MISUSE) << option;
  }
  // The lookaside call passed 100, so 1200 shows that the refusal came before anything was stored.
  EXPECT_EQ(tavrin3Config.lookasideSlotSize, 1200);
  EXPECT_EQ(log.count("misuse at line ", TAVRIN_MISUSE), 5);
  EXPECT_EQ(log.count("of [5a0c1e9b7d]"), 5) << log.text();
}

TEST(Config, NullRecordPointersAreMisuse) {
  LibraryRestart restart;
  log_capture::Capture log;
  GlobalConfig before = tavrin3Config;
  // These seven options take a pointer to a record or an output variable. Null must be refused in
  // both directions, storing and fetching, with one report for each call.
  for (int option : {TAVRIN_CONFIG_ALLOCATOR, TAVRIN_CONFIG_GET_ALLOCATOR, TAVRIN_CONFIG_MUTEX,
                     TAVRIN_CONFIG_GET_MUTEX, TAVRIN_CONFIG_PAGE_CACHE, TAVRIN_CONFIG_GET_PAGE_CACHE,
                     TAVRIN_CONFIG_PAGE_CACHE_HEADER_SIZE}) {
    EXPECT_EQ(tavrin3_config(option, nullptr), TAVRIN_MISUSE) << option;
  }
  EXPECT_EQ(log.count("misuse at line"), 7);
  EXPECT_EQ(memcmp(&before, &tavrin3Config, sizeof before), 0);
}

TEST(Config, OptionsReachTheirFields) {
  LibraryRestart restart;
  GlobalConfig& c = tavrin3Config;
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_MULTI_THREAD), TAVRIN_OK);
  // Packs both flags into one number, coreMutex as tens and fullMutex as units: 10 is
  // multi-thread, 0 is single-thread and 11 is serialized.
  EXPECT_EQ(c.coreMutex * 10 + c.fullMutex, 10);
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_SINGLE_THREAD), TAVRIN_OK);
  EXPECT_EQ(c.coreMutex * 10 + c.fullMutex, 0);
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_SERIALIZED), TAVRIN_OK);
  EXPECT_EQ(c.coreMutex * 10 + c.fullMutex, 11);

  char buffer[8];
  // The option only records the pointer and the two numbers. The 8-byte array could not hold 7
  // slots of 1024 bytes, so start-up must not be run with this setting.
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_PAGE_BUFFER, buffer, 1024, 7), TAVRIN_OK);
  EXPECT_EQ(c.pageBuffer, buffer);
  EXPECT_EQ(c.pageBufferSlotSize, 1024);
  EXPECT_EQ(c.pageBufferSlotCount, 7);
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_LOOKASIDE, 512, 9), TAVRIN_OK);
  EXPECT_EQ(c.lookasideSlotSize, 512);
  EXPECT_EQ(c.lookasideSlotCount, 9);
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_URI, 0x101), TAVRIN_OK);
  EXPECT_EQ(c.openUri, 1);  // stored as a byte
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_COVERING_INDEX_SCAN, 0), TAVRIN_OK);
  EXPECT_EQ(c.useCoveringIndexScan, 0);
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_SMALL_ALLOCATIONS, 1), TAVRIN_OK);
  EXPECT_EQ(c.smallMalloc, 1);
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_SORTER_RUN_SIZE, 77), TAVRIN_OK);
  EXPECT_EQ(c.minPmaPages, 77);
  // A negative spill size is kept as given, not clamped to zero or replaced by the default.
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_STATEMENT_JOURNAL_SPILL, -1), TAVRIN_OK);
  EXPECT_EQ(c.stmtJournalSpill, -1);
  // The cast fixes the argument's type at 64 bits, which variable arguments need. The value
  // exceeds 32 bits, so a narrower read would show up as 705032704.
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_MEMORY_DB_MAX_SIZE, (tavrin3_int64)5000000000LL), TAVRIN_OK);
  EXPECT_EQ(c.maxMemdbSize, 5000000000LL);
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_MEMORY_STATUS, 0), TAVRIN_OK);
  EXPECT_EQ(c.memStatus, 0);

  int header = 0;
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_PAGE_CACHE_HEADER_SIZE, &header), TAVRIN_OK);
  EXPECT_EQ(header, 264);

  // Fetching copies the whole method record out, so the result must equal the configured one byte
  // for byte.
  tavrin3_mutex_methods got{};
  EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_GET_MUTEX, &got), TAVRIN_OK);
  EXPECT_EQ(memcmp(&got, &c.mutexMethods, sizeof got), 0);
}

// The limit has to be settled before the size. A negative or too large limit becomes 2147418112, a
// negative size becomes the default 0, and then the size is cut to the limit. With size 5000000000
// and limit 100 both end at 100; with the largest size and the smallest limit both end at
// 2147418112.
TEST(Config, MapSizeIsClampedToTheLimit) {
  struct Case {
    i64 size, limit, wantSize, wantLimit;
  };
  const Case cases[] = {
      {-1, -1, 0, 2147418112},
      {5000000000LL, 100, 100, 100},
      {50, 0x80000000LL, 50, 2147418112},
      {0, 10, 0, 10},
      {2147418112, 2147418112, 2147418112, 2147418112},
      {TAVRIN_LARGEST_INT64, TAVRIN_SMALLEST_INT64, 2147418112, 2147418112},
  };
  LibraryRestart restart;
  for (const Case& c : cases) {
    // Both values travel as variable arguments, so their type must be exactly the 64-bit one the
    // option reads.
    EXPECT_EQ(tavrin3_config(TAVRIN_CONFIG_MAP_SIZE, (tavrin3_int64)c.size, (tavrin3_int64)c.limit), TAVRIN_OK);
    EXPECT_EQ(tavrin3Config.mmapSize, c.wantSize) << c.size << " " << c.limit;
    EXPECT_EQ(tavrin3Config.mmapLimit, c.wantLimit) << c.size << " " << c.limit;
  }
}

TEST(ResultCodes, Messages) {
  struct Case {
    int code;
    const char* want;
  };
  const Case cases[] = {
      {0, "not an error"},
      {1, "SQL logic error"},
      {2, "unknown error"},
      {7, "out of memory"},
      {16, "unknown error"},
      {21, "bad parameter or other API misuse"},
      {22, "unknown error"},
      {24, "unknown error"},
      {28, "warning message"},
      {29, "unknown error"},
      {255, "unknown error"},
      {100, "another row available"},
      {101, "no more rows available"},
      {266, "disk I/O error"},
      {516, "abort due to ROLLBACK"},
      {4, "query aborted"},
      {(3 << 8) | 100, "unknown error"},  // only code 100 itself has that text; a low byte of 100 is past the table
      {-1, "unknown error"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(tavrin3_errstr(c.code), c.want) << c.code;
  }
}

TEST(CompileOptions, MatchingRules) {
  struct Case {
    const char* name;
    int want;
  };
  const Case cases[] = {
      {"MAX_PAGE_SIZE", 1},     {"max_page_size", 1},   {"TAVRIN_MAX_PAGE_SIZE", 1},
      {"tavrin_Max_Page_Size", 1}, {"MAX_PAGE", 0},     {"THREADSAFE=", 0},
      {"THREADSAFE=1", 1},      {"THREADSAFE", 1},      {"THREADSAFE=2", 0},
      {"DEFAULT_AUTOVACUUM", 1}, {"MAX_PAGE_SIZE=65536", 1}, {"MAX_PAGE_SIZE=655", 0},
      {"", 0},                  {"TAVRIN_", 0},         {"SYSTEM_MALLOC_X", 0},
      {"MUTEX_PTHREADS", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin3_compileoption_used(c.name), c.want) << c.name;
  }
  EXPECT_EQ(tavrin3_compileoption_used(nullptr), 0);

  EXPECT_STREQ(tavrin3_compileoption_get(0), "ATOMIC_INTRINSICS=1");
  EXPECT_STREQ(tavrin3_compileoption_get(26), "MAX_PAGE_SIZE=65536");
  EXPECT_STREQ(tavrin3_compileoption_get(35), "THREADSAFE=1");
  EXPECT_EQ(tavrin3_compileoption_get(36), nullptr);
  EXPECT_EQ(tavrin3_compileoption_get(-1), nullptr);
  EXPECT_EQ(tavrin3_compileoption_get(INT_MIN), nullptr);
}

TEST(Log, TruncatesToTheFixedBuffer) {
  log_capture::Capture log;
  std::string longText(300, 'x');
  tavrin3_log(TAVRIN_WARNING, "%s", longText.c_str());
  // A short message after the overlong one shows that no text is left over from the previous call.
  tavrin3_log(TAVRIN_NOTICE, "code %d", 27);
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].code, TAVRIN_WARNING);
  EXPECT_EQ(entries[0].message, std::string(209, 'x'));
  EXPECT_EQ(entries[1].message, "code 27");
}

TEST(Log, NeverAllocates) {
  // The log runs inside the allocator: even conversions wider than the work buffer, which other
  // fixed builders widen into a temporary buffer, must not allocate here.
  log_capture::Capture log;
  fault_malloc::Armed count(1000000);  // only counts calls
  tavrin3_log(TAVRIN_WARNING, "wide %.100f", 1.0);
  tavrin3_log(TAVRIN_WARNING, "padded %300d|", 5);
  tavrin3_log(TAVRIN_WARNING, "text %s", std::string(500, 'y').c_str());
  // A zero here means the library allocator was not entered at all; the std::string arguments use
  // the C++ heap and are not counted.
  EXPECT_EQ(fault_malloc::calls(), 0);
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  // Only the start is fixed, since the test leaves open how many of the 100 decimals are written.
  EXPECT_EQ(entries[0].message.rfind("wide ", 0), 0u) << entries[0].message;
  EXPECT_LE(entries[1].message.size(), 209u);
  // The limit covers the whole message, not one conversion: 5 characters of "text " plus 204 of
  // the argument make 209.
  EXPECT_EQ(entries[2].message, "text " + std::string(204, 'y'));
}

TEST(Log, WithoutCallbackDoesNothing) {
  LibraryRestart restart;
  log_capture::Capture log;
  // Must come after the Capture is constructed, so that the null callback is the setting in force
  // when the messages are raised.
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_LOG, nullptr, nullptr), TAVRIN_OK);
  tavrin3_log(TAVRIN_ERROR, "nobody hears this");
  // The report still returns its code with no listener, because callers hand that value upwards.
  EXPECT_EQ(tavrin3CorruptError(1), TAVRIN_MALFORMED);
  EXPECT_TRUE(log.entries().empty());
}

TEST(Reports, KindWordCodeAndCheckInPrefix) {
  log_capture::Capture log;
  EXPECT_EQ(tavrin3CorruptError(42), TAVRIN_MALFORMED);
  EXPECT_EQ(tavrin3MisuseError(7), TAVRIN_MISUSE);
  EXPECT_EQ(tavrin3CantOpenError(1234), TAVRIN_CANNOT_OPEN);
  // The macro reports its own source line, so the next statement must stay directly below this
  // one; a line inserted between them breaks the last check.
  int line = __LINE__ + 1;
  EXPECT_EQ(TAVRIN_CORRUPT_BKPT, TAVRIN_MALFORMED);
  auto e = log.entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].code, TAVRIN_MALFORMED);
  EXPECT_EQ(e[0].message, "database corruption at line 42 of [5a0c1e9b7d]");
  EXPECT_EQ(e[1].code, TAVRIN_MISUSE);
  EXPECT_EQ(e[1].message, "misuse at line 7 of [5a0c1e9b7d]");
  EXPECT_EQ(e[2].code, TAVRIN_CANNOT_OPEN);
  EXPECT_EQ(e[2].message, "cannot open file at line 1234 of [5a0c1e9b7d]");
  EXPECT_EQ(e[3].message, "database corruption at line " + std::to_string(line) + " of [5a0c1e9b7d]");
}

TEST(Limits, HardBoundsAndSettingRules) {
  const int bounds[] = {1000000000, 1000000000, 2000, 1000, 500, 250000000, 127, 10, 50000, 32766, 1000, 8};
  for (int id = 0; id < kLimitCount; id++) {
    EXPECT_EQ(tavrin3LimitHardMax(id), bounds[id]) << id;
  }
  for (int id : {-1, 12, 13, INT_MIN, INT_MAX}) {
    EXPECT_EQ(tavrin3LimitHardMax(id), -1) << id;
  }

  struct Case {
    int id, value, wantReturn, wantStored;
  };
  const Case cases[] = {
      {TAVRIN_LIMIT_LENGTH, 0, 5, 1},         {TAVRIN_LIMIT_COLUMN, 5000, 5, 2000},
      {TAVRIN_LIMIT_COLUMN, 0, 5, 0},         {TAVRIN_LIMIT_ATTACHED, -1, 5, 5},
      {TAVRIN_LIMIT_WORKER_THREADS, 3, 5, 3}, {TAVRIN_LIMIT_WORKER_THREADS, INT_MAX, 5, 8},
      {12, 1, -1, -1},                        {-1, 1, -1, -1},
      {INT_MIN, 1, -1, -1},
  };
  for (const Case& c : cases) {
    int limits[kLimitCount];
    for (int& l : limits) l = 5;
    EXPECT_EQ(tavrin3LimitApply(limits, c.id, c.value), c.wantReturn) << c.id << " " << c.value;
    if (c.wantStored >= 0) {
      EXPECT_EQ(limits[c.id], c.wantStored) << c.id << " " << c.value;
    }
    for (int id = 0; id < kLimitCount; id++) {
      if (id != c.id) {
        EXPECT_EQ(limits[id], 5) << "limit " << id << " touched by " << c.id;
      }
    }
  }
}

TEST(StartUp, SecondCallIsImmediate) {
  ASSERT_TRUE(tavrin3IsInitialized());
  fault_malloc::Armed armed(1);  // any allocation would now fail
  EXPECT_EQ(tavrin3_initialize(), TAVRIN_OK);
  EXPECT_EQ(fault_malloc::calls(), 0);
}

TEST(StartUp, ShutdownAndRestartKeepTheConfiguration) {
  LibraryRestart restart;
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_LOOKASIDE, 256, 3), TAVRIN_OK);
  ASSERT_EQ(tavrin3_initialize(), TAVRIN_OK);
  EXPECT_TRUE(tavrin3IsInitialized());
  EXPECT_EQ(tavrin3_shutdown(), TAVRIN_OK);
  EXPECT_FALSE(tavrin3IsInitialized());
  // The sum is zero only when none of these flags is left set, so the next start-up runs each of
  // these steps again.
  EXPECT_EQ(tavrin3Config.isMallocInit + tavrin3Config.isMutexInit + tavrin3Config.isPageCacheInit, 0);
  EXPECT_EQ(tavrin3_shutdown(), TAVRIN_OK);  // a second shutdown finds nothing to undo
  ASSERT_EQ(tavrin3_initialize(), TAVRIN_OK);
  EXPECT_EQ(tavrin3Config.lookasideSlotSize, 256);
  EXPECT_EQ(tavrin3Config.lookasideSlotCount, 3);
  EXPECT_EQ(tavrin3Config.initMutex, nullptr);
  EXPECT_EQ(tavrin3Config.initMutexRefs, 0);
}

TEST(StartUp, DiscardsAnUnusablePageBuffer) {
  struct Case {
    int slotSize, slotCount;
    bool kept;
  };
  // 512 is the smallest slot size accepted: 511 is dropped despite four slots, and 1024 is dropped
  // because there are none.
  const Case cases[] = {{512, 1, true}, {511, 4, false}, {1024, 0, false}};
  static char buffer[1024];
  for (const Case& c : cases) {
    // Restarting inside the loop is needed because the previous pass started the library, after
    // which the buffer option would be refused.
    LibraryRestart restart;
    ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_PAGE_BUFFER, buffer, c.slotSize, c.slotCount), TAVRIN_OK);
    ASSERT_EQ(tavrin3_initialize(), TAVRIN_OK);
    EXPECT_EQ(tavrin3Config.pageBuffer, c.kept ? buffer : nullptr) << c.slotSize;
    EXPECT_EQ(tavrin3Config.pageBufferSlotSize, c.kept ? c.slotSize : 0) << c.slotSize;
  }
}

TEST(StartUp, OutOfMemoryAtEveryStep) {
  LibraryRestart restart;
  // Each attempt shuts down first. A failed start-up can leave earlier steps done, such as the
  // mutex system, and those would be skipped next time without exercising their allocations.
  int runs = fault_malloc::runUntilSuccess([] {
    (void)tavrin3_shutdown();
    return tavrin3_initialize();
  });
  EXPECT_GE(runs, 2);  // at least the start-up mutex and the probe allocation
  EXPECT_TRUE(tavrin3IsInitialized());
}

// Page-cache methods whose init can fail on request and which re-enter start-up like the real
// subsystems do (through the allocator).
std::atomic<int> pcacheInitResult{TAVRIN_OK};
std::atomic<int> pcacheInitCalls{0};
std::atomic<int> pcacheShutdownCalls{0};
// Allocating here also proves that the allocator is ready before the page cache is started. The
// nested failure returns a code the test does not ask for, so it cannot be mistaken for the
// requested result.
int reentrantPcacheInit(void*) {
  pcacheInitCalls++;
  if (tavrin3_initialize() != TAVRIN_OK) return TAVRIN_INTERNAL;  // nested: must be a no-op
  void* p = tavrin3_malloc(16);
  if (p == nullptr) return TAVRIN_NO_MEMORY;
  tavrin3_free(p);
  return pcacheInitResult.load();
}
void countingPcacheShutdown(void*) { pcacheShutdownCalls++; }

TEST(StartUp, PageCacheFailureIsRetriedAndNestedCallsReturnAtOnce) {
  LibraryRestart restart;
  tavrin3_pcache_methods methods{};
  methods.version = 1;
  methods.xInit = reentrantPcacheInit;
  methods.xShutdown = countingPcacheShutdown;
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_PAGE_CACHE, &methods), TAVRIN_OK);
  pcacheInitCalls = 0;
  pcacheShutdownCalls = 0;

  // The failure must come back unchanged and clear inProgress; a flag left set would make the next
  // call look nested and return without doing the work.
  pcacheInitResult = TAVRIN_IO_ERROR;
  EXPECT_EQ(tavrin3_initialize(), TAVRIN_IO_ERROR);
  EXPECT_FALSE(tavrin3IsInitialized());
  EXPECT_EQ(tavrin3Config.inProgress, 0);
  EXPECT_EQ(tavrin3Config.isPageCacheInit, 0);
  EXPECT_EQ(tavrin3Config.initMutex, nullptr);

  pcacheInitResult = TAVRIN_OK;
  EXPECT_EQ(tavrin3_initialize(), TAVRIN_OK);
  EXPECT_TRUE(tavrin3IsInitialized());
  // One failed and one successful attempt make two init calls.
  EXPECT_EQ(pcacheInitCalls.load(), 2);
  EXPECT_EQ(tavrin3_shutdown(), TAVRIN_OK);
  // Only the successful init is paired with a shutdown; the failed one left isPageCacheInit at 0.
  EXPECT_EQ(pcacheShutdownCalls.load(), 1);
}

TEST(StartUp, InMemoryVfsNeedsADefaultVfs) {
  std::vector<tavrin3_vfs*> registered;  // default first
  // Finding by null returns the current default, so removing it repeatedly empties the registry
  // while recording the order.
  while (tavrin3_vfs* vfs = tavrin3_vfs_find(nullptr)) {
    registered.push_back(vfs);
    ASSERT_EQ(tavrin3_vfs_unregister(vfs), TAVRIN_OK);
  }
  EXPECT_EQ(tavrin3MemdbVfsInit(), TAVRIN_ERROR);
  // Each VFS is registered as the default, so going backwards leaves the original default in place
  // last. With A then B recorded, B is registered first and A ends as the default.
  for (auto it = registered.rbegin(); it != registered.rend(); ++it) {
    ASSERT_EQ(tavrin3_vfs_register(*it, 1), TAVRIN_OK);
  }
  ASSERT_FALSE(registered.empty());
  EXPECT_EQ(tavrin3_vfs_find(nullptr), registered.front());
  EXPECT_EQ(tavrin3MemdbVfsInit(), TAVRIN_OK);
}

int failingAllocatorInit(void*) { return TAVRIN_FULL; }
int failingMutexInit() { return TAVRIN_LOCK_PROTOCOL; }

TEST(StartUp, AllocatorAndMutexInitFailuresAreReturned) {
  {
    LibraryRestart restart;
    tavrin3_mem_methods a{};
    ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_GET_ALLOCATOR, &a), TAVRIN_OK);
    // Only the init method is replaced; the rest stays the installed allocator, so the failure can
    // come from this one step.
    a.xInit = failingAllocatorInit;
    ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_ALLOCATOR, &a), TAVRIN_OK);
    EXPECT_EQ(tavrin3_initialize(), TAVRIN_FULL);
    EXPECT_EQ(tavrin3Config.isMallocInit, 0);
    // Mutexes are started before the allocator, and that step is kept when the allocator fails.
    EXPECT_EQ(tavrin3Config.isMutexInit, 1);
    EXPECT_EQ(tavrin3MallocMutex(), nullptr);  // allocator state zeroed
  }
  {
    LibraryRestart restart;
    tavrin3_mutex_methods m = tavrin3Config.mutexMethods;
    m.xMutexInit = failingMutexInit;
    ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_MUTEX, &m), TAVRIN_OK);
    EXPECT_EQ(tavrin3_initialize(), TAVRIN_LOCK_PROTOCOL);
    // A mutex failure stops start-up before the allocator is reached, so neither flag is set.
    EXPECT_EQ(tavrin3Config.isMutexInit + tavrin3Config.isMallocInit, 0);
  }
}

TEST(StartUp, ManyThreadsAtOnce) {
  for (int round = 0; round < 20; round++) {
    LibraryRestart restart;
    // Every other round the threads also race to install the mutex methods on first use.
    if (round % 2 == 1) tavrin3Config.mutexMethods = tavrin3_mutex_methods{};
    // Threads spin on this gate until all eight exist, which makes their first initialize calls
    // overlap.
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (tavrin3_initialize() != TAVRIN_OK) failures++;
        void* p = tavrin3_malloc(100);  // start-up must be complete when initialize returns
        if (p == nullptr || !tavrin3IsInitialized()) failures++;
        tavrin3_free(p);
      });
    }
    go = true;
    // Joining must come before the checks and before the locals go out of scope, since the threads
    // use them by reference.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << "round " << round;
    // The last thread to leave start-up releases the mutex, so after the joins neither it nor a
    // reference may remain.
    EXPECT_EQ(tavrin3Config.initMutex, nullptr);
    EXPECT_EQ(tavrin3Config.initMutexRefs, 0);
    EXPECT_EQ(tavrin3Config.inProgress, 0);
  }
}

TEST(Version, Identification) {
  EXPECT_STREQ(tavrin3_libversion(), "3.0.0");
  EXPECT_EQ(tavrin3_libversion_number(), 3000000);
  const char* id = tavrin3_sourceid();
  // A 10-character date, a space, an 8-character time, a space and 64 more characters: 84 in
  // total. The checks below test separators, not the date itself.
  ASSERT_EQ(strlen(id), 10u + 1 + 8 + 1 + 64);
  EXPECT_EQ(id[4], '-');
  EXPECT_EQ(id[10], ' ');
  EXPECT_EQ(id[13], ':');
  EXPECT_EQ(id[19], ' ');
  EXPECT_EQ(tavrin3_threadsafe(), 1);
  EXPECT_EQ(tavrin3_test_control(1234, 1, 2), 0);
}

}  // namespace
