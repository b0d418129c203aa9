// The configuration record, start-up and shutdown, result-code messages, the error log and the
// misuse/corruption/open-failure reports, compile options and run-time limit bounds.
#include "core/global.h"

#include <cstdarg>
#include <cstring>

#include "core/malloc.h"
#include "core/mutex.h"
#include "func/function.h"

#include "core/printf.h"
#include "core/util.h"

// Shutdown sets both pointers to null once the allocator has ended and does not free what they
// pointed to.
char* tavrin3_temp_directory = nullptr;
char* tavrin3_data_directory = nullptr;

// Holds both the settings and the progress flags of start-up. tavrin3_config changes settings only
// while isInit is 0, and shutdown clears the flags but leaves the settings, so they carry over to
// the next start-up. An empty method table means that none was chosen: a null xInit in
// pageCacheMethods, for example, makes start-up install the default page cache.
GlobalConfig tavrin3Config = {
    .memStatus = 1,
    .coreMutex = 1,
    .fullMutex = 1,
    .openUri = 0,
    .useCoveringIndexScan = 1,
    .smallMalloc = 0,
    .extraSchemaChecks = 1,
    .lookasideSlotSize = 1200,
    .lookasideSlotCount = 40,
    .stmtJournalSpill = 65536,
    .allocator = {},
    .mutexMethods = {},
    .pageCacheMethods = {},
    .mmapSize = 0,
    .mmapLimit = 0x7fff0000,
    .pageBuffer = nullptr,
    .pageBufferSlotSize = 0,
    .pageBufferSlotCount = 20,
    .sharedCacheEnabled = 0,
    .minPmaPages = 250,
    .isInit = 0,
    .inProgress = 0,
    .isMutexInit = 0,
    .isMallocInit = 0,
    .isPageCacheInit = 0,
    .initMutexRefs = 0,
    .initMutex = nullptr,
    .logCallback = nullptr,
    .logArg = nullptr,
    .maxMemdbSize = 1073741824,
    .localtimeFault = 0,
    .altLocaltime = nullptr,
    .onceResetThreshold = 2147483646,
    .prngSeed = 0,
};

// The acquire load pairs with the release store at the end of initializeBody: a thread that reads
// 1 here also sees everything start-up wrote before it, without taking a mutex.
bool tavrin3IsInitialized() { return __atomic_load_n(&tavrin3Config.isInit, __ATOMIC_ACQUIRE) != 0; }

namespace {

constexpr i64 kMaxMmapSize = 0x7fff0000;

// Expects a byte value of 0 to 255. A plain char can be negative above 0x7f and would miss the
// last test, so callers cast to unsigned char first.
bool isOptionNameChar(int c) { return tavrin3Isalnum(c) || c == '_' || c >= 0x80; }
constexpr int kPageCacheHeaderSize = 264;

// The body of start-up, run once under initMutex by the first thread to get there.
int initializeBody() {
  GlobalConfig& cfg = tavrin3Config;
  tavrin3RegisterBuiltinFunctions();
  // A start-up that failed later on leaves this flag set, so the next attempt does not initialize
  // the page cache twice.
  if (!cfg.isPageCacheInit) {
    if (cfg.pageCacheMethods.xInit == nullptr) tavrin3PCacheSetDefault();
    int rc = cfg.pageCacheMethods.xInit != nullptr ? cfg.pageCacheMethods.xInit(cfg.pageCacheMethods.arg)
                                                   : TAVRIN_OK;
    if (rc != TAVRIN_OK) return rc;
    cfg.isPageCacheInit = 1;
  }
  // Probe the allocator before the operating-system layer depends on it.
  void* probe = tavrin3Malloc(10);
  if (probe == nullptr) return TAVRIN_NO_MEMORY;
  tavrin3_free(probe);
  int rc = tavrin3_os_init();
  if (rc == TAVRIN_OK) rc = tavrin3MemdbVfsInit();
  if (rc != TAVRIN_OK) return rc;
  tavrin3PCacheBufferSetup(cfg.pageBuffer, cfg.pageBufferSlotSize, cfg.pageBufferSlotCount);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // Must stay the last step: once this is 1, other threads return from tavrin3_initialize at once,
  // without waiting on any mutex.
  __atomic_store_n(&cfg.isInit, 1, __ATOMIC_RELEASE);
  return TAVRIN_OK;
}

}  // namespace

extern "C" {

// Works in three stages: under the main mutex it readies the allocator and takes a reference on
// initMutex, under initMutex it runs initializeBody, and under the main mutex again it drops the
// reference. A failed attempt leaves isInit at 0, so a later call tries again and the flags skip
// the parts already up.
int tavrin3_initialize(void) {
  GlobalConfig& cfg = tavrin3Config;
  if (tavrin3IsInitialized()) return TAVRIN_OK;

  int rc = tavrin3MutexInit();
  if (rc != TAVRIN_OK) return rc;

  // Flags around the mutex subsystem and the allocator change under the main mutex; the body of
  // start-up runs under initMutex, which is recursive so that start-up may call itself.
  tavrin3_mutex* mainMutex = cfg.coreMutex ? tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_MAIN) : nullptr;
  tavrin3_mutex_enter(mainMutex);
  cfg.isMutexInit = 1;
  if (!cfg.isMallocInit) rc = tavrin3MallocInit();
  if (rc == TAVRIN_OK) {
    cfg.isMallocInit = 1;
    // The first thread in creates the mutex and later ones share it. With coreMutex 0 none is
    // created.
    if (cfg.initMutex == nullptr && cfg.coreMutex) {
      cfg.initMutex = tavrin3MutexAlloc(TAVRIN_MUTEX_RECURSIVE);
      if (cfg.initMutex == nullptr) rc = TAVRIN_NO_MEMORY;
    }
    // Counted before the main mutex is released, so that no other thread can free initMutex
    // between here and the enter below.
    if (rc == TAVRIN_OK) cfg.initMutexRefs++;
  }
  tavrin3_mutex_leave(mainMutex);
  if (rc != TAVRIN_OK) return rc;

  tavrin3_mutex_enter(cfg.initMutex);
  // A thread that waited for initMutex finds isInit set and skips the body. A nested call from
  // inside the body gets through the recursive mutex, finds inProgress set and returns TAVRIN_OK
  // although start-up is not finished yet.
  if (!cfg.isInit && !cfg.inProgress) {
    cfg.inProgress = 1;
    rc = initializeBody();
    cfg.inProgress = 0;
  }
  tavrin3_mutex_leave(cfg.initMutex);

  tavrin3_mutex_enter(mainMutex);
  cfg.initMutexRefs--;
  // The last thread out frees the mutex. With two threads starting up together the count goes 2,
  // 1, 0, and only the second one to leave gets here.
  if (cfg.initMutexRefs <= 0) {
    tavrin3_mutex* m = cfg.initMutex;
    cfg.initMutex = nullptr;
    cfg.initMutexRefs = 0;
    tavrin3_mutex_free(m);
  }
  tavrin3_mutex_leave(mainMutex);
  return rc;
}

// Undoes start-up in reverse order: operating-system layer, page cache, allocator, mutexes. Each
// part has its own flag, so a repeated call does nothing more and a start-up that stopped halfway
// is undone only as far as it got. No mutex is taken, so no other thread may be using the library
// meanwhile.
int tavrin3_shutdown(void) {
  GlobalConfig& cfg = tavrin3Config;
  if (cfg.isInit) {
    (void)tavrin3_os_end();
    tavrin3AutoExtensionReset();
    __atomic_store_n(&cfg.isInit, 0, __ATOMIC_RELEASE);
  }
  if (cfg.isPageCacheInit) {
    if (cfg.pageCacheMethods.xShutdown != nullptr) cfg.pageCacheMethods.xShutdown(cfg.pageCacheMethods.arg);
    cfg.isPageCacheInit = 0;
  }
  if (cfg.isMallocInit) {
    tavrin3MallocEnd();
    cfg.isMallocInit = 0;
    // These may point into memory of the allocator that has just ended, so they must not survive
    // into the next start-up.
    tavrin3_data_directory = nullptr;
    tavrin3_temp_directory = nullptr;
  }
  if (cfg.isMutexInit) {
    (void)tavrin3MutexEnd();
    cfg.isMutexInit = 0;
  }
  return TAVRIN_OK;
}

// Each option reads its arguments with fixed types, and the caller must pass exactly those:
// TAVRIN_CONFIG_MAP_SIZE reads two i64 values, so a plain int literal there is undefined behavior.
int tavrin3_config(int option, ...) {
  GlobalConfig& cfg = tavrin3Config;
  // Returns before va_start, so there is no va_end to call.
  if (cfg.isInit) return TAVRIN_MISUSE_BKPT;
  va_list ap;
  va_start(ap, option);
  int rc = TAVRIN_OK;
  // Options that read or write through a pointer: a null one is misuse, not a crash.
  switch (option) {
    case TAVRIN_CONFIG_ALLOCATOR:
    case TAVRIN_CONFIG_GET_ALLOCATOR:
    case TAVRIN_CONFIG_MUTEX:
    case TAVRIN_CONFIG_GET_MUTEX:
    case TAVRIN_CONFIG_PAGE_CACHE:
    case TAVRIN_CONFIG_GET_PAGE_CACHE:
    case TAVRIN_CONFIG_PAGE_CACHE_HEADER_SIZE: {
      va_list probe;
      // Looks at the argument through a copy, because va_arg moves the list on and the second
      // switch has to read the same pointer again.
      va_copy(probe, ap);
      bool isNull = va_arg(probe, void*) == nullptr;
      va_end(probe);
      if (isNull) {
        va_end(ap);
        return TAVRIN_MISUSE_BKPT;
      }
      break;
    }
    default:
      break;
  }
  switch (option) {
    case TAVRIN_CONFIG_SINGLE_THREAD:
      cfg.coreMutex = 0;
      cfg.fullMutex = 0;
      break;
    case TAVRIN_CONFIG_MULTI_THREAD:
      cfg.coreMutex = 1;
      cfg.fullMutex = 0;
      break;
    case TAVRIN_CONFIG_SERIALIZED:
      cfg.coreMutex = 1;
      cfg.fullMutex = 1;
      break;
    case TAVRIN_CONFIG_ALLOCATOR:
      // The table is copied, so the caller's struct need not outlive the call.
      cfg.allocator = *va_arg(ap, tavrin3_mem_methods*);
      break;
    case TAVRIN_CONFIG_GET_ALLOCATOR:
      // Fills in the default first when no allocator was chosen, so that the caller does not get
      // an empty table.
      if (cfg.allocator.xMalloc == nullptr) tavrin3MemSetDefault();
      *va_arg(ap, tavrin3_mem_methods*) = cfg.allocator;
      break;
    case TAVRIN_CONFIG_PAGE_BUFFER:
      // Only the pointer is kept, and start-up passes it on to the page cache, so the memory must
      // stay valid after this call.
      cfg.pageBuffer = va_arg(ap, void*);
      cfg.pageBufferSlotSize = va_arg(ap, int);
      cfg.pageBufferSlotCount = va_arg(ap, int);
      break;
    case TAVRIN_CONFIG_MEMORY_STATUS:
      cfg.memStatus = va_arg(ap, int);
      break;
    case TAVRIN_CONFIG_MUTEX:
      cfg.mutexMethods = *va_arg(ap, tavrin3_mutex_methods*);
      break;
    case TAVRIN_CONFIG_GET_MUTEX:
      *va_arg(ap, tavrin3_mutex_methods*) = cfg.mutexMethods;
      break;
    case TAVRIN_CONFIG_LOOKASIDE:
      cfg.lookasideSlotSize = va_arg(ap, int);
      cfg.lookasideSlotCount = va_arg(ap, int);
      break;
    // Accepted without effect: its arguments are not read and the result is TAVRIN_OK.
    case 14:
      break;
    case TAVRIN_CONFIG_LOG:
      cfg.logCallback = va_arg(ap, LogCallback);
      cfg.logArg = va_arg(ap, void*);
      break;
    case TAVRIN_CONFIG_URI:
      cfg.openUri = static_cast<u8>(va_arg(ap, int));
      break;
    case TAVRIN_CONFIG_PAGE_CACHE:
      cfg.pageCacheMethods = *va_arg(ap, tavrin3_pcache_methods*);
      break;
    case TAVRIN_CONFIG_GET_PAGE_CACHE:
      if (cfg.pageCacheMethods.xInit == nullptr) tavrin3PCacheSetDefault();
      *va_arg(ap, tavrin3_pcache_methods*) = cfg.pageCacheMethods;
      break;
    case TAVRIN_CONFIG_COVERING_INDEX_SCAN:
      cfg.useCoveringIndexScan = static_cast<u8>(va_arg(ap, int));
      break;
    case TAVRIN_CONFIG_MAP_SIZE: {
      i64 size = va_arg(ap, i64);
      i64 limit = va_arg(ap, i64);
      // The unsigned comparison also catches a negative limit: -1 turns into a huge value and
      // becomes kMaxMmapSize. The limit is settled first because size is then cut to it, so size
      // 100 with limit 50 stores 50.
      if (static_cast<u64>(limit) > static_cast<u64>(kMaxMmapSize)) limit = kMaxMmapSize;
      if (size < 1) size = 0;
      if (size > limit) size = limit;
      cfg.mmapSize = size;
      cfg.mmapLimit = limit;
      break;
    }
    case TAVRIN_CONFIG_PAGE_CACHE_HEADER_SIZE:
      *va_arg(ap, int*) = kPageCacheHeaderSize;
      break;
    case TAVRIN_CONFIG_SORTER_RUN_SIZE:
      cfg.minPmaPages = va_arg(ap, int);
      break;
    case TAVRIN_CONFIG_STATEMENT_JOURNAL_SPILL:
      cfg.stmtJournalSpill = va_arg(ap, int);
      break;
    case TAVRIN_CONFIG_SMALL_ALLOCATIONS:
      cfg.smallMalloc = static_cast<u8>(va_arg(ap, int));
      break;
    case TAVRIN_CONFIG_MEMORY_DB_MAX_SIZE:
      cfg.maxMemdbSize = va_arg(ap, i64);
      break;
    default:
      // An unknown option gives TAVRIN_ERROR, unlike the misuse code for a call that comes too
      // late or passes a null pointer.
      rc = TAVRIN_ERROR;
      break;
  }
  va_end(ap);
  return rc;
}

const char* tavrin3_errstr(int code) {
  static const char* const kMessages[] = {
      /* 0  */ "not an error",
      /* 1  */ "SQL logic error",
      /* 2  */ nullptr,
      /* 3  */ "access permission denied",
      /* 4  */ "query aborted",
      /* 5  */ "database is locked",
      /* 6  */ "database table is locked",
      /* 7  */ "out of memory",
      /* 8  */ "attempt to write a readonly database",
      /* 9  */ "interrupted",
      /* 10 */ "disk I/O error",
      /* 11 */ "database disk image is malformed",
      /* 12 */ "unknown operation",
      /* 13 */ "database or disk is full",
      /* 14 */ "unable to open database file",
      /* 15 */ "locking protocol",
      /* 16 */ nullptr,
      /* 17 */ "database schema has changed",
      /* 18 */ "string or blob too big",
      /* 19 */ "constraint failed",
      /* 20 */ "datatype mismatch",
      /* 21 */ "bad parameter or other API misuse",
      /* 22 */ nullptr,
      /* 23 */ "authorization denied",
      /* 24 */ nullptr,
      /* 25 */ "column index out of range",
      /* 26 */ "file is not a database",
      /* 27 */ "notification message",
      /* 28 */ "warning message",
  };
  constexpr int kCount = sizeof(kMessages) / sizeof(kMessages[0]);
  static_assert(kCount == 29);
  // These codes are matched whole, before the default branch cuts a code down to its low byte.
  switch (code) {
    case TAVRIN_ABORT_ROLLBACK:
      return "abort due to ROLLBACK";
    case TAVRIN_ROW:
      return "another row available";
    case TAVRIN_DONE:
      return "no more rows available";
    default: {
      // An extended code keeps its primary code in the low byte: 266 is 0x10a, so it gives entry
      // 10, "disk I/O error". A negative code also lands in 0..255.
      int primary = code & 0xff;
      // The mask has bits 2, 16, 22 and 24 set, the null entries of kMessages, so those codes give
      // "unknown error" and no null is returned. Change the mask together with the table. The
      // range test comes first and keeps the shift below 32.
      if (primary < kCount && ((0x1410004u >> primary) & 1) == 0) return kMessages[primary];
      return "unknown error";
    }
  }
}

void tavrin3_log(int code, const char* format, ...) {
  // Read once, so the null test and the call below use the same pointer.
  LogCallback callback = tavrin3Config.logCallback;
  if (callback == nullptr) return;
  // A fixed stack buffer and no allocation: this runs inside the allocator and under any lock.
  // A fixed builder (capacity 0 = never grows) truncates; its error state does not matter here.
  char buf[210];
  tavrin3_str acc;
  tavrin3StrAccumInit(&acc, nullptr, buf, sizeof(buf), 0);
  va_list ap;
  va_start(ap, format);
  tavrin3_str_vappendf(&acc, format, ap);
  va_end(ap);
  // The text is built in this function's stack buffer, so a callback that wants to keep it must
  // copy it.
  callback(tavrin3Config.logArg, code, tavrin3StrAccumFinish(&acc));
}

int tavrin3_compileoption_used(const char* name) {
  if (name == nullptr) return 0;
  // The prefix is optional and may be in any case.
  if (tavrin3StrNICmp(name, "TAVRIN_", 7) == 0) name += 7;
  int n = tavrin3Strlen30(name);
  for (int i = 0; i < kCompileOptionCount; i++) {
    const char* option = tavrin3_compileoption_get(i);
    // The option must end where the name does (at its end or at "=").
    if (tavrin3StrNICmp(option, name, n) == 0 && !isOptionNameChar(static_cast<unsigned char>(option[n]))) return 1;
  }
  return 0;
}

const char* tavrin3_compileoption_get(int n) {
  // More strings than kCompileOptionCount do not compile, and fewer leave null entries at the end,
  // so change the list and the count together.
  static const char* const kOptions[kCompileOptionCount] = {
      "ATOMIC_INTRINSICS=1",
      "COMPILER=clang-15.0.4",
      "DEFAULT_AUTOVACUUM",
      "DEFAULT_CACHE_SIZE=-2000",
      "DEFAULT_FILE_FORMAT=4",
      "DEFAULT_JOURNAL_SIZE_LIMIT=-1",
      "DEFAULT_MMAP_SIZE=0",
      "DEFAULT_PAGE_SIZE=4096",
      "DEFAULT_PCACHE_INITSZ=20",
      "DEFAULT_RECURSIVE_TRIGGERS",
      "DEFAULT_SECTOR_SIZE=4096",
      "DEFAULT_SYNCHRONOUS=2",
      "DEFAULT_WAL_AUTOCHECKPOINT=1000",
      "DEFAULT_WAL_SYNCHRONOUS=2",
      "DEFAULT_WORKER_THREADS=0",
      "MALLOC_SOFT_LIMIT=1024",
      "MAX_ATTACHED=10",
      "MAX_COLUMN=2000",
      "MAX_COMPOUND_SELECT=500",
      "MAX_DEFAULT_PAGE_SIZE=8192",
      "MAX_EXPR_DEPTH=1000",
      "MAX_FUNCTION_ARG=127",
      "MAX_LENGTH=1000000000",
      "MAX_LIKE_PATTERN_LENGTH=50000",
      "MAX_MMAP_SIZE=0x7fff0000",
      "MAX_PAGE_COUNT=1073741823",
      "MAX_PAGE_SIZE=65536",
      "MAX_SQL_LENGTH=1000000000",
      "MAX_TRIGGER_DEPTH=1000",
      "MAX_VARIABLE_NUMBER=32766",
      "MAX_VDBE_OP=250000000",
      "MAX_WORKER_THREADS=8",
      "MUTEX_PTHREADS",
      "SYSTEM_MALLOC",
      "TEMP_STORE=1",
      "THREADSAFE=1",
  };
  // The null lets a caller list the options by counting up from 0 until it gets one.
  if (n < 0 || n >= kCompileOptionCount) return nullptr;
  return kOptions[n];
}

int tavrin3_test_control(int, ...) { return 0; }

}  // extern "C"

namespace {

// Returns code unchanged, so a caller can log an error and return it in one expression.
int reportError(int code, int line, const char* kind) {
  // Skip the date and time of the source id so that the check-in id's first ten characters print.
  tavrin3_log(code, "%s at line %d of [%.10s]", kind, line, tavrin3_sourceid() + 20);
  return code;
}

// Indexed by limit id, so the order must follow the ids. The numbers repeat the MAX_ entries of
// kOptions, such as 32766 in MAX_VARIABLE_NUMBER, and the two must agree.
constexpr int kLimitHardMax[kLimitCount] = {
    1000000000, 1000000000, 2000, 1000, 500, 250000000, 127, 10, 50000, 32766, 1000, 8,
};

}  // namespace

int tavrin3CorruptError(int line) { return reportError(TAVRIN_MALFORMED, line, "database corruption"); }
int tavrin3MisuseError(int line) { return reportError(TAVRIN_MISUSE, line, "misuse"); }
int tavrin3CantOpenError(int line) { return reportError(TAVRIN_CANNOT_OPEN, line, "cannot open file"); }

// No bound is negative, so -1 can only mean an unknown id.
int tavrin3LimitHardMax(int id) {
  if (id < 0 || id >= kLimitCount) return -1;
  return kLimitHardMax[id];
}

// Returns the value from before the call, and a negative newValue only reads it. Asking for 5000
// at id 2 stores the bound 2000. The limits array must have kLimitCount entries; a bad id returns
// -1 and writes nothing.
int tavrin3LimitApply(int* limits, int id, int newValue) {
  if (id < 0 || id >= kLimitCount) return -1;
  int old = limits[id];
  if (newValue >= 0) {
    if (newValue > kLimitHardMax[id]) newValue = kLimitHardMax[id];
    // The length limit cannot go below 1, while the other limits may be set to 0.
    if (newValue == 0 && id == TAVRIN_LIMIT_LENGTH) newValue = 1;
    limits[id] = newValue;
  }
  return old;
}
