/* Tavrin: an embeddable SQL database engine. The one public header: plain C, usable from C and C++.
 * Every exported function, handle type and constant of libtavrin3 is declared here.
 * Sections are owned by the subsystems that implement them; keep each addition inside its section. */
#ifndef TAVRIN3_H
#define TAVRIN3_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TAVRIN_BUILDING_LIBRARY)
/* Keeps the symbol exported even when the library is compiled with hidden visibility as the
   default. Programs that include this header without TAVRIN_BUILDING_LIBRARY get an empty macro. */
#define TAVRIN_API __attribute__((visibility("default")))
#else
#define TAVRIN_API
#endif

/* long long has at least 64 bits in both C and C++, unlike long, whose width differs between
   platforms. */
typedef long long int tavrin3_int64;
typedef unsigned long long int tavrin3_uint64;

/* ======================================================================= frame: version */
#define TAVRIN_VERSION "3.0.0"
/* The same version as TAVRIN_VERSION, as an integer that #if can compare. The two are separate
   literals, so they have to be changed together. */
#define TAVRIN_VERSION_NUMBER 3000000
#define TAVRIN_SOURCE_ID "2026-12-22 13:33:00 5a0c1e9b7d4f3a2e8c6b1d0f9e7a5c3b2d4f6e8a0c1b3d5f7e9a2c4b6d8f0a1c"

/* Declared without a bound, so the type is incomplete here: callers can read the text but cannot
   apply sizeof to it. */
TAVRIN_API extern const char tavrin3_version[];
TAVRIN_API extern char* tavrin3_temp_directory;
TAVRIN_API extern char* tavrin3_data_directory;

/* ======================================================================= frame: result codes */
#define TAVRIN_OK 0
/* Primary codes stay below 256, the highest being TAVRIN_DONE at 101. The low byte of a result
   code therefore identifies the primary code, which is what the 0xff error mask of a connection
   relies on. */
#define TAVRIN_ERROR 1
#define TAVRIN_INTERNAL 2
#define TAVRIN_PERMISSION_DENIED 3
#define TAVRIN_ABORTED 4
#define TAVRIN_DB_LOCKED 5
#define TAVRIN_TABLE_LOCKED 6
#define TAVRIN_NO_MEMORY 7
#define TAVRIN_READ_ONLY 8
#define TAVRIN_INTERRUPTED 9
#define TAVRIN_IO_ERROR 10
#define TAVRIN_MALFORMED 11
#define TAVRIN_UNKNOWN_OP 12
#define TAVRIN_FULL 13
#define TAVRIN_CANNOT_OPEN 14
#define TAVRIN_LOCK_PROTOCOL 15
#define TAVRIN_EMPTY 16
#define TAVRIN_SCHEMA_CHANGED 17
#define TAVRIN_TOO_BIG 18
#define TAVRIN_CONSTRAINT_FAILED 19
#define TAVRIN_TYPE_MISMATCH 20
#define TAVRIN_MISUSE 21
#define TAVRIN_NO_LARGE_FILE 22
#define TAVRIN_AUTH_DENIED 23
#define TAVRIN_FORMAT_ERROR 24
#define TAVRIN_RANGE 25
#define TAVRIN_NOT_A_DB 26
#define TAVRIN_NOTICE 27
#define TAVRIN_WARNING 28
#define TAVRIN_ROW 100
#define TAVRIN_DONE 101

/* Extended codes: primary + 256 * k. */
#define TAVRIN_DB_LOCKED_RECOVERY (TAVRIN_DB_LOCKED | (1 << 8))
/* Worked value: 5 | 2 << 8 = 5 + 512 = 517, and 517 & 0xff gives 5 (TAVRIN_DB_LOCKED) again. */
#define TAVRIN_DB_LOCKED_SNAPSHOT (TAVRIN_DB_LOCKED | (2 << 8))
/* This is 516, with the same k = 2 as TAVRIN_DB_LOCKED_SNAPSHOT (517). The upper part has a
   meaning only together with its primary code, so compare whole values. */
#define TAVRIN_ABORT_ROLLBACK (TAVRIN_ABORTED | (2 << 8))
/* k = 3 and 4 of TAVRIN_READ_ONLY are taken in the pager section below. Look there as well before
   giving out a new number. */
#define TAVRIN_READ_ONLY_CANNOT_INIT (TAVRIN_READ_ONLY | (5 << 8))
#define TAVRIN_READ_ONLY_DIRECTORY (TAVRIN_READ_ONLY | (6 << 8))
#define TAVRIN_NOTICE_RECOVER_WAL (TAVRIN_NOTICE | (1 << 8))
#define TAVRIN_IO_ERROR_READ (TAVRIN_IO_ERROR | (1 << 8))
#define TAVRIN_IO_ERROR_SHORT_READ (TAVRIN_IO_ERROR | (2 << 8))
#define TAVRIN_IO_ERROR_WRITE (TAVRIN_IO_ERROR | (3 << 8))
#define TAVRIN_IO_ERROR_FSYNC (TAVRIN_IO_ERROR | (4 << 8))
#define TAVRIN_IO_ERROR_DIR_FSYNC (TAVRIN_IO_ERROR | (5 << 8))
#define TAVRIN_IO_ERROR_TRUNCATE (TAVRIN_IO_ERROR | (6 << 8))
#define TAVRIN_IO_ERROR_FSTAT (TAVRIN_IO_ERROR | (7 << 8))
#define TAVRIN_IO_ERROR_UNLOCK (TAVRIN_IO_ERROR | (8 << 8))
#define TAVRIN_IO_ERROR_READ_LOCK (TAVRIN_IO_ERROR | (9 << 8))
#define TAVRIN_IO_ERROR_DELETE (TAVRIN_IO_ERROR | (10 << 8))
/* The numbers of this family have gaps (11, 17, 22 and 24 are not defined), so a range of k values
   cannot be assumed to be valid. */
#define TAVRIN_IO_ERROR_NO_MEMORY (TAVRIN_IO_ERROR | (12 << 8))
#define TAVRIN_IO_ERROR_ACCESS (TAVRIN_IO_ERROR | (13 << 8))
#define TAVRIN_IO_ERROR_CHECK_RESERVED_LOCK (TAVRIN_IO_ERROR | (14 << 8))
#define TAVRIN_IO_ERROR_LOCK (TAVRIN_IO_ERROR | (15 << 8))
#define TAVRIN_IO_ERROR_CLOSE (TAVRIN_IO_ERROR | (16 << 8))
#define TAVRIN_IO_ERROR_SHM_OPEN (TAVRIN_IO_ERROR | (18 << 8))
#define TAVRIN_IO_ERROR_SHM_SIZE (TAVRIN_IO_ERROR | (19 << 8))
#define TAVRIN_IO_ERROR_SHM_LOCK (TAVRIN_IO_ERROR | (20 << 8))
#define TAVRIN_IO_ERROR_SHM_MAP (TAVRIN_IO_ERROR | (21 << 8))
#define TAVRIN_IO_ERROR_DELETE_NOENT (TAVRIN_IO_ERROR | (23 << 8))
#define TAVRIN_IO_ERROR_TEMP_PATH (TAVRIN_IO_ERROR | (25 << 8))
#define TAVRIN_IO_ERROR_CORRUPT_FS (TAVRIN_IO_ERROR | (33 << 8))
/* Further extended codes are added by the subsystems that raise them, in their sections below. */

/* ======================================================================= frame: configuration */
#define TAVRIN_CONFIG_SINGLE_THREAD 1
/* Option numbers are the first argument of tavrin3_config and select what the arguments after it
   mean. They are not contiguous (6 and 8, for example, are not defined here), so treat them as
   names and do not loop over them. */
#define TAVRIN_CONFIG_MULTI_THREAD 2
#define TAVRIN_CONFIG_SERIALIZED 3
#define TAVRIN_CONFIG_ALLOCATOR 4
#define TAVRIN_CONFIG_GET_ALLOCATOR 5
#define TAVRIN_CONFIG_PAGE_BUFFER 7
#define TAVRIN_CONFIG_MEMORY_STATUS 9
#define TAVRIN_CONFIG_MUTEX 10
#define TAVRIN_CONFIG_GET_MUTEX 11
#define TAVRIN_CONFIG_LOOKASIDE 13
#define TAVRIN_CONFIG_LOG 16
#define TAVRIN_CONFIG_URI 17
#define TAVRIN_CONFIG_PAGE_CACHE 18
#define TAVRIN_CONFIG_GET_PAGE_CACHE 19
#define TAVRIN_CONFIG_COVERING_INDEX_SCAN 20
#define TAVRIN_CONFIG_MAP_SIZE 22
#define TAVRIN_CONFIG_PAGE_CACHE_HEADER_SIZE 24
#define TAVRIN_CONFIG_SORTER_RUN_SIZE 25
#define TAVRIN_CONFIG_STATEMENT_JOURNAL_SPILL 26
#define TAVRIN_CONFIG_SMALL_ALLOCATIONS 27
#define TAVRIN_CONFIG_MEMORY_DB_MAX_SIZE 29

/* Run-time limit categories (per connection, see tavrin3_limit). */
#define TAVRIN_LIMIT_LENGTH 0
/* The categories run from 0 to 11 without a gap, so they can serve directly as array indices.
   Inserting one in the middle would renumber the others for programs that are already compiled. */
#define TAVRIN_LIMIT_SQL_LENGTH 1
#define TAVRIN_LIMIT_COLUMN 2
#define TAVRIN_LIMIT_EXPR_DEPTH 3
#define TAVRIN_LIMIT_COMPOUND_SELECT 4
#define TAVRIN_LIMIT_VDBE_OP 5
#define TAVRIN_LIMIT_FUNCTION_ARG 6
#define TAVRIN_LIMIT_ATTACHED 7
#define TAVRIN_LIMIT_LIKE_PATTERN_LENGTH 8
#define TAVRIN_LIMIT_VARIABLE_NUMBER 9
#define TAVRIN_LIMIT_TRIGGER_DEPTH 10
#define TAVRIN_LIMIT_WORKER_THREADS 11

/* Handles. */
typedef struct tavrin3_db tavrin3_db;
/* The struct is left incomplete in this header, so applications can hold and pass pointers but
   cannot create a mutex themselves or look inside it. The fields can then change without breaking
   compiled callers. */
typedef struct tavrin3_mutex tavrin3_mutex;
typedef struct tavrin3_str tavrin3_str;
/* The tag and the typedef differ, yet both name one type: internal code can write Mem and the
   public functions tavrin3_value, and a pointer passes between them without a cast. */
typedef struct Mem tavrin3_value;
typedef struct tavrin3_context tavrin3_context;
/* Named early so that signatures can use it; this type, tavrin3_file and tavrin3_io_methods are
   completed in the os section, because applications may implement them. */
typedef struct tavrin3_vfs tavrin3_vfs;
typedef struct tavrin3_file tavrin3_file;
typedef struct tavrin3_io_methods tavrin3_io_methods;

/* Allocator methods (TAVRIN_CONFIG_ALLOCATOR). */
typedef struct tavrin3_mem_methods {
  /* Sizes are int in this table, while tavrin3_malloc64 accepts 64 bits. A request above
     2147483647 bytes cannot be expressed here and must not be narrowed silently on the way. */
  void* (*xMalloc)(int bytes);
  void (*xFree)(void* p);
  void* (*xRealloc)(void* p, int bytes);
  int (*xSize)(void* p);
  int (*xRoundup)(int bytes);
  int (*xInit)(void* appData);
  void (*xShutdown)(void* appData);
  /* Handed to xInit and xShutdown alone. The allocation methods have no context parameter, so an
     allocator that needs its state there must keep it somewhere it can reach by itself. */
  void* appData;
} tavrin3_mem_methods;

/* Mutex methods (TAVRIN_CONFIG_MUTEX). */
typedef struct tavrin3_mutex_methods {
  /* None of these methods takes a context pointer, so an implementation keeps its shared state in
     globals or inside the mutexes that it hands out. */
  int (*xMutexInit)(void);
  int (*xMutexEnd)(void);
  tavrin3_mutex* (*xMutexAlloc)(int id);
  void (*xMutexFree)(tavrin3_mutex* m);
  void (*xMutexEnter)(tavrin3_mutex* m);
  /* Entering returns nothing and so cannot report failure; this is the variant whose result the
     caller has to examine before touching the guarded data. */
  int (*xMutexTry)(tavrin3_mutex* m);
  void (*xMutexLeave)(tavrin3_mutex* m);
  int (*xMutexHeld)(tavrin3_mutex* m);
  int (*xMutexNotheld)(tavrin3_mutex* m);
} tavrin3_mutex_methods;

TAVRIN_API int tavrin3_initialize(void);
TAVRIN_API int tavrin3_shutdown(void);
/* The arguments after option are variadic, so the compiler does not check their types. Pass
   exactly the type the option expects: a plain 0 in place of a pointer, for instance, may have the
   wrong width on a 64-bit platform. */
TAVRIN_API int tavrin3_config(int option, ...);
/* Gives the generic text for a code, with no connection needed. tavrin3_errmsg falls back to it
   when no specific message is stored; TAVRIN_OK yields "not an error". */
TAVRIN_API const char* tavrin3_errstr(int code);
/* format takes printf-style conversions, so text from outside belongs in an argument behind "%s"
   and not in format itself. */
TAVRIN_API void tavrin3_log(int code, const char* format, ...);
TAVRIN_API int tavrin3_compileoption_used(const char* name);
TAVRIN_API const char* tavrin3_compileoption_get(int n);
TAVRIN_API const char* tavrin3_libversion(void);
TAVRIN_API int tavrin3_libversion_number(void);
TAVRIN_API const char* tavrin3_sourceid(void);
TAVRIN_API int tavrin3_threadsafe(void);
TAVRIN_API int tavrin3_test_control(int op, ...);

/* ======================================================================= frame: memory and status */
#define TAVRIN_STATUS_MEMORY_USED 0
/* These operations go to tavrin3_status and tavrin3_status64. They are numbered separately from
   TAVRIN_DB_STATUS_*: 1 here is page-cache use, while 1 there is TAVRIN_DB_STATUS_CACHE_USED. Both
   are plain ints, so the compiler does not notice a mix-up. */
#define TAVRIN_STATUS_PAGECACHE_USED 1
#define TAVRIN_STATUS_PAGECACHE_OVERFLOW 2
#define TAVRIN_STATUS_MALLOC_SIZE 5
#define TAVRIN_STATUS_PAGECACHE_SIZE 7
#define TAVRIN_STATUS_MALLOC_COUNT 9

#define TAVRIN_DB_STATUS_LOOKASIDE_USED 0
/* Operations for tavrin3_db_status, numbered 0 to 12 without a gap. Numbers outside that range,
   such as 13 or -1, are answered with TAVRIN_ERROR. */
#define TAVRIN_DB_STATUS_CACHE_USED 1
#define TAVRIN_DB_STATUS_SCHEMA_USED 2
#define TAVRIN_DB_STATUS_STMT_USED 3
#define TAVRIN_DB_STATUS_LOOKASIDE_HIT 4
#define TAVRIN_DB_STATUS_LOOKASIDE_MISS_SIZE 5
#define TAVRIN_DB_STATUS_LOOKASIDE_MISS_FULL 6
#define TAVRIN_DB_STATUS_CACHE_HIT 7
#define TAVRIN_DB_STATUS_CACHE_MISS 8
#define TAVRIN_DB_STATUS_CACHE_WRITE 9
#define TAVRIN_DB_STATUS_DEFERRED_FKS 10
#define TAVRIN_DB_STATUS_CACHE_USED_SHARED 11
#define TAVRIN_DB_STATUS_CACHE_SPILL 12

TAVRIN_API void* tavrin3_malloc(int n);
/* Takes an unsigned 64-bit size, so a size computed as size_t is not cut to int as it would be
   with tavrin3_malloc. */
TAVRIN_API void* tavrin3_malloc64(tavrin3_uint64 n);
TAVRIN_API void* tavrin3_realloc(void* p, int n);
TAVRIN_API void* tavrin3_realloc64(void* p, tavrin3_uint64 n);
TAVRIN_API void tavrin3_free(void* p);
TAVRIN_API tavrin3_int64 tavrin3_msize(void* p);
TAVRIN_API tavrin3_int64 tavrin3_memory_used(void);
TAVRIN_API tavrin3_int64 tavrin3_memory_highwater(int reset);
TAVRIN_API tavrin3_int64 tavrin3_soft_heap_limit64(tavrin3_int64 n);
TAVRIN_API void tavrin3_soft_heap_limit(int n);
TAVRIN_API tavrin3_int64 tavrin3_hard_heap_limit64(tavrin3_int64 n);
TAVRIN_API int tavrin3_release_memory(int n);
TAVRIN_API int tavrin3_memory_alarm(void (*callback)(void*, tavrin3_int64, int), void* arg, tavrin3_int64 n);
TAVRIN_API int tavrin3_global_recover(void);
TAVRIN_API int tavrin3_status(int op, int* current, int* highwater, int reset);
/* Delivers the counters in 64 bits. The int outputs of tavrin3_status cannot hold a value above
   2147483647, such as the memory use of a large process. */
TAVRIN_API int tavrin3_status64(int op, tavrin3_int64* current, tavrin3_int64* highwater, int reset);
/* Both outputs are written on success, including a 0 for a counter with nothing to report. A null
   current is refused with TAVRIN_MISUSE, as is a connection that is not open. */
TAVRIN_API int tavrin3_db_status(tavrin3_db* db, int op, int* current, int* highwater, int reset);
TAVRIN_API int tavrin3_db_release_memory(tavrin3_db* db);

/* ======================================================================= frame: mutexes */
#define TAVRIN_MUTEX_FAST 0
/* The kind used for a connection. tavrin3_errmsg takes the connection mutex itself, so a thread
   that already holds it through tavrin3_db_mutex must be able to enter it a second time without
   blocking on itself. */
#define TAVRIN_MUTEX_RECURSIVE 1
#define TAVRIN_MUTEX_STATIC_MAIN 2
#define TAVRIN_MUTEX_STATIC_MEM 3
#define TAVRIN_MUTEX_STATIC_OPEN 4
#define TAVRIN_MUTEX_STATIC_PRNG 5
#define TAVRIN_MUTEX_STATIC_LRU 6
#define TAVRIN_MUTEX_STATIC_PMEM 7
/* The numbering jumps from 7 to 11, so the static ids are not a dense range and cannot index an
   array without a check. */
#define TAVRIN_MUTEX_STATIC_VFS1 11

TAVRIN_API tavrin3_mutex* tavrin3_mutex_alloc(int id);
TAVRIN_API void tavrin3_mutex_free(tavrin3_mutex* m);
TAVRIN_API void tavrin3_mutex_enter(tavrin3_mutex* m);
TAVRIN_API int tavrin3_mutex_try(tavrin3_mutex* m);
TAVRIN_API void tavrin3_mutex_leave(tavrin3_mutex* m);
/* Null has two meanings: the handle was refused, which is also logged, or the connection works
   without a mutex. The mutex still belongs to the connection, so the caller may enter and leave it
   but must not free it. */
TAVRIN_API tavrin3_mutex* tavrin3_db_mutex(tavrin3_db* db);

/* ======================================================================= frame: strings */
TAVRIN_API tavrin3_str* tavrin3_str_new(tavrin3_db* db);
TAVRIN_API char* tavrin3_str_finish(tavrin3_str* p);
TAVRIN_API void tavrin3_str_append(tavrin3_str* p, const char* text, int n);
TAVRIN_API void tavrin3_str_appendall(tavrin3_str* p, const char* text);
TAVRIN_API void tavrin3_str_appendchar(tavrin3_str* p, int n, char c);
TAVRIN_API void tavrin3_str_appendf(tavrin3_str* p, const char* format, ...);
TAVRIN_API void tavrin3_str_vappendf(tavrin3_str* p, const char* format, va_list ap);
TAVRIN_API void tavrin3_str_reset(tavrin3_str* p);
TAVRIN_API int tavrin3_str_errcode(tavrin3_str* p);
TAVRIN_API int tavrin3_str_length(tavrin3_str* p);
TAVRIN_API char* tavrin3_str_value(tavrin3_str* p);
TAVRIN_API char* tavrin3_mprintf(const char* format, ...);
TAVRIN_API char* tavrin3_vmprintf(const char* format, va_list ap);
TAVRIN_API char* tavrin3_snprintf(int n, char* buf, const char* format, ...);
TAVRIN_API char* tavrin3_vsnprintf(int n, char* buf, const char* format, va_list ap);
TAVRIN_API int tavrin3_stricmp(const char* a, const char* b);
TAVRIN_API int tavrin3_strnicmp(const char* a, const char* b, int n);
/* 0 when text matches the GLOB pattern (case-sensitive; '*', '?', '[...]'), else non-zero. A
 * null text gives 1 unless the pattern is null too (then 0); a null pattern gives 1. */
TAVRIN_API int tavrin3_strglob(const char* pattern, const char* text);
/* The same for a LIKE pattern (case-insensitive for ASCII; '%', '_') with escape character
 * `escape` (0 for none). */
TAVRIN_API int tavrin3_strlike(const char* pattern, const char* text, unsigned int escape);
TAVRIN_API void tavrin3_randomness(int n, void* buf);

/* ======================================================================= os: VFS and files */
/* A full path name was found through at least one symbolic link. */
#define TAVRIN_OK_SYMBOLIC_LINK (TAVRIN_OK | (2 << 8))
#define TAVRIN_OPEN_READ_ONLY 0x00000001
#define TAVRIN_OPEN_READ_WRITE 0x00000002
#define TAVRIN_OPEN_CREATE 0x00000004
#define TAVRIN_OPEN_DELETE_ON_CLOSE 0x00000008
#define TAVRIN_OPEN_EXCLUSIVE 0x00000010
#define TAVRIN_OPEN_URI 0x00000040
#define TAVRIN_OPEN_MEMORY 0x00000080
#define TAVRIN_OPEN_MAIN_DB 0x00000100
#define TAVRIN_OPEN_TEMP_DB 0x00000200
#define TAVRIN_OPEN_TRANSIENT_DB 0x00000400
#define TAVRIN_OPEN_MAIN_JOURNAL 0x00000800
#define TAVRIN_OPEN_TEMP_JOURNAL 0x00001000
#define TAVRIN_OPEN_STATEMENT_JOURNAL 0x00002000
#define TAVRIN_OPEN_SUPER_JOURNAL 0x00004000
#define TAVRIN_OPEN_NO_MUTEX 0x00008000
#define TAVRIN_OPEN_FULL_MUTEX 0x00010000
#define TAVRIN_OPEN_SHARED_CACHE 0x00020000
#define TAVRIN_OPEN_PRIVATE_CACHE 0x00040000
#define TAVRIN_OPEN_WAL 0x00080000
#define TAVRIN_OPEN_EXTENDED_CODES 0x02000000

#define TAVRIN_LOCK_NONE 0
#define TAVRIN_LOCK_SHARED 1
#define TAVRIN_LOCK_RESERVED 2
#define TAVRIN_LOCK_PENDING 3
#define TAVRIN_LOCK_EXCLUSIVE 4

#define TAVRIN_SYNC_NORMAL 0x00002
#define TAVRIN_SYNC_FULL 0x00003
#define TAVRIN_SYNC_DATAONLY 0x00010

#define TAVRIN_DEVCAP_SAFE_APPEND 0x00000200
#define TAVRIN_IOCAP_SEQUENTIAL 0x00000400
#define TAVRIN_DEVCAP_UNDELETABLE_WHEN_OPEN 0x00000800
#define TAVRIN_DEVCAP_SAFE_OVERWRITE 0x00001000

#define TAVRIN_SHM_UNLOCK 1
#define TAVRIN_SHM_LOCK 2
#define TAVRIN_SHM_SHARED 4
#define TAVRIN_SHM_EXCLUSIVE 8

#define TAVRIN_FILECTL_LOCK_STATE 1
#define TAVRIN_FILECTL_LAST_ERROR_NUMBER 4
#define TAVRIN_FILECTL_SIZE_HINT 5
#define TAVRIN_FILECTL_CHUNK_SIZE 6
#define TAVRIN_FILECTL_FILE_HANDLE 7
#define TAVRIN_FILECTL_KEEP_LOG 10
#define TAVRIN_FILECTL_OVERWRITE 11
#define TAVRIN_FILECTL_VFS_NAMES 12
#define TAVRIN_FILECTL_SAFE_OVERWRITE 13
#define TAVRIN_FILECTL_PRAGMA 14
#define TAVRIN_FILECTL_BUSY_HANDLER 15
#define TAVRIN_FILECTL_TEMP_NAME 16
#define TAVRIN_FILECTL_MAP_SIZE 18
#define TAVRIN_FILECTL_MOVED 20
#define TAVRIN_FILECTL_SYNC 21
#define TAVRIN_FILECTL_COMMIT_DONE 22
#define TAVRIN_FILECTL_VFS 27
#define TAVRIN_FILECTL_JOURNAL_FILE 28
#define TAVRIN_FILECTL_OWNER_DB 30
#define TAVRIN_FILECTL_DATA_VERSION 35
#define TAVRIN_FCNTL_SIZE_LIMIT 36
#define TAVRIN_FILECTL_CHECKPOINT_END 37
#define TAVRIN_FILECTL_RESERVED_BYTES 38
#define TAVRIN_FILECTL_CHECKPOINT_BEGIN 39
#define TAVRIN_FILECTL_OTHER_READER 40

/* An open file; implementations extend it. A null methods pointer means not open. */
struct tavrin3_file {
  /* With this struct as the first member of an implementation's own file struct, a pointer to one
     converts to a pointer to the other, and the methods can get back to their private fields. */
  const struct tavrin3_io_methods* methods;
};

/* One table can serve many open files, since each method receives the file it works on and the
   table itself holds no per-file state. */
struct tavrin3_io_methods {
  int version;
  int (*xClose)(tavrin3_file* file);
  /* The offset has 64 bits but the length is an int, so files may exceed 2 GB while a single
     transfer may not. */
  int (*xRead)(tavrin3_file* file, void* buf, int n, tavrin3_int64 offset);
  int (*xWrite)(tavrin3_file* file, const void* buf, int n, tavrin3_int64 offset);
  int (*xTruncate)(tavrin3_file* file, tavrin3_int64 size);
  int (*xSync)(tavrin3_file* file, int flags);
  int (*xFileSize)(tavrin3_file* file, tavrin3_int64* size);
  int (*xLock)(tavrin3_file* file, int level);
  int (*xUnlock)(tavrin3_file* file, int level);
  /* The answer comes back through result, which keeps the return value free for an error code;
     test the return value before reading *result. */
  int (*xCheckReservedLock)(tavrin3_file* file, int* result);
  int (*xFileControl)(tavrin3_file* file, int op, void* arg);
  int (*xSectorSize)(tavrin3_file* file);
  int (*xDeviceCharacteristics)(tavrin3_file* file);
  /* The mapping is typed volatile because other users of the shared memory can change it at any
     moment, so the compiler must not keep earlier reads in registers. */
  int (*xShmMap)(tavrin3_file* file, int region, int regionSize, int extend, void volatile** out);
  int (*xShmLock)(tavrin3_file* file, int offset, int n, int flags);
  void (*xShmBarrier)(tavrin3_file* file);
  int (*xShmUnmap)(tavrin3_file* file, int deleteFlag);
  int (*xFetch)(tavrin3_file* file, tavrin3_int64 offset, int n, void** out);
  /* Takes the offset together with the pointer obtained from xFetch, so the caller has to remember
     both until it gives the range back. */
  int (*xUnfetch)(tavrin3_file* file, tavrin3_int64 offset, void* p);
};

/* A neutral type for function pointers of differing signatures. C and C++ allow the conversion,
   but the pointer must be cast back to its true type before it is called. */
typedef void (*tavrin3_syscall_ptr)(void);

struct tavrin3_vfs {
  int version;
  /* xOpen fills in a file object supplied by the caller and does not return a new one. As
     implementations extend tavrin3_file, the caller needs this size to reserve enough room. */
  int fileSize;
  int maxPathname;
  /* The link sits inside the record itself, so a record can be in one list at a time and must stay
     alive, at the same address, for as long as it is linked. */
  tavrin3_vfs* next;
  const char* name;
  void* appData;
  int (*xOpen)(tavrin3_vfs* vfs, const char* name, tavrin3_file* file, int flags, int* outFlags);
  int (*xDelete)(tavrin3_vfs* vfs, const char* name, int syncDir);
  int (*xAccess)(tavrin3_vfs* vfs, const char* name, int kind, int* result);
  /* A path reached through a symbolic link is reported with TAVRIN_OK_SYMBOLIC_LINK, which is 0 |
     512 = 512. A plain comparison with TAVRIN_OK would take this success for a failure, while the
     low byte is still 0. */
  int (*xFullPathname)(tavrin3_vfs* vfs, const char* name, int size, char* out);
  void* (*xDlOpen)(tavrin3_vfs* vfs, const char* name);
  void (*xDlError)(tavrin3_vfs* vfs, int size, char* out);
  /* Read from the inside out: xDlSym is a pointer to a function taking the VFS, a library handle
     and a symbol name, and returning a pointer to a void function without parameters. The caller
     casts that result to the real signature. */
  void (*(*xDlSym)(tavrin3_vfs* vfs, void* handle, const char* symbol))(void);
  void (*xDlClose)(tavrin3_vfs* vfs, void* handle);
  int (*xRandomness)(tavrin3_vfs* vfs, int n, char* out);
  int (*xSleep)(tavrin3_vfs* vfs, int microseconds);
  int (*xCurrentTime)(tavrin3_vfs* vfs, double* julianDay);
  int (*xGetLastError)(tavrin3_vfs* vfs, int n, char* out);
  int (*xCurrentTimeInt64)(tavrin3_vfs* vfs, tavrin3_int64* ms);
  int (*xSetSystemCall)(tavrin3_vfs* vfs, const char* name, tavrin3_syscall_ptr p);
  tavrin3_syscall_ptr (*xGetSystemCall)(tavrin3_vfs* vfs, const char* name);
  const char* (*xNextSystemCall)(tavrin3_vfs* vfs, const char* name);
};

/* Three separate values, not a mask: EXISTS is 0, so it cannot be detected with a bit test or
   added to another kind. */
#define TAVRIN_ACCESS_EXISTS 0
#define TAVRIN_ACCESS_READWRITE 1
#define TAVRIN_ACCESS_READ 2

TAVRIN_API tavrin3_vfs* tavrin3_vfs_find(const char* name);
TAVRIN_API int tavrin3_vfs_register(tavrin3_vfs* vfs, int makeDefault);
TAVRIN_API int tavrin3_vfs_unregister(tavrin3_vfs* vfs);
TAVRIN_API int tavrin3_os_init(void);
TAVRIN_API int tavrin3_os_end(void);
TAVRIN_API int tavrin3_sleep(int ms);
/* arg is passed without a type, and its meaning follows from op. While a connection has no lookup
   for its database files, the answer is TAVRIN_ERROR. */
TAVRIN_API int tavrin3_file_control(tavrin3_db* db, const char* dbName, int op, void* arg);
TAVRIN_API tavrin3_file* tavrin3_database_file_object(const char* name);

/* ======================================================================= pager: page cache */
/* Extended codes raised by the pager. */
#define TAVRIN_READ_ONLY_ROLLBACK (TAVRIN_READ_ONLY | (3 << 8))
/* 8 | 4 << 8 = 1032. With k = 3 just above, this fills the numbers before the 5 and 6 used in the
   frame section. */
#define TAVRIN_READ_ONLY_DB_MOVED (TAVRIN_READ_ONLY | (4 << 8))
#define TAVRIN_NOTICE_RECOVER_ROLLBACK (TAVRIN_NOTICE | (2 << 8))
#define TAVRIN_CANNOT_OPEN_SYMLINK (TAVRIN_CANNOT_OPEN | (6 << 8))

/* What a page-cache implementation hands out: the page image and the caller's extra area. */
typedef struct tavrin3_pcache tavrin3_pcache;
typedef struct tavrin3_pcache_page {
  /* The sizes of the two areas are fixed by the pageSize and extraSize given to xCreate; the
     record does not carry them, so its user must know them. */
  void* buf;
  void* extra;
} tavrin3_pcache_page;

/* Page-cache methods (TAVRIN_CONFIG_PAGE_CACHE); version 1 for the built-in cache. */
typedef struct tavrin3_pcache_methods {
  int version;
  void* arg;
  int (*xInit)(void* arg);
  void (*xShutdown)(void* arg);
  tavrin3_pcache* (*xCreate)(int pageSize, int extraSize, int purgeable);
  void (*xCachesize)(tavrin3_pcache* cache, int maxPages);
  int (*xPagecount)(tavrin3_pcache* cache);
  /* No size is passed, because a cache holds pages of the one size set at creation. Pages are told
     apart by key alone, within their own cache. */
  tavrin3_pcache_page* (*xFetch)(tavrin3_pcache* cache, unsigned key, int createFlag);
  void (*xUnpin)(tavrin3_pcache* cache, tavrin3_pcache_page* page, int discard);
  /* Both keys are passed because tavrin3_pcache_page exposes no key: the cache finds the old entry
     by oldKey and files the same page under newKey, so its buffers can stay where they are. */
  void (*xRekey)(tavrin3_pcache* cache, tavrin3_pcache_page* page, unsigned oldKey, unsigned newKey);
  void (*xTruncate)(tavrin3_pcache* cache, unsigned limit);
  void (*xDestroy)(tavrin3_pcache* cache);
  void (*xShrink)(tavrin3_pcache* cache);
} tavrin3_pcache_methods;

/* ======================================================================= btree: shared cache */
/* Extended codes raised by the B-tree layer. */
#define TAVRIN_TABLE_LOCKED_SHARED_CACHE (TAVRIN_TABLE_LOCKED | (1 << 8))
/* 19 | 11 << 8 = 19 + 2816 = 2835; a connection with the 0xff mask reports it as plain
   TAVRIN_CONSTRAINT_FAILED. */
#define TAVRIN_CONSTRAINT_FAILED_PINNED (TAVRIN_CONSTRAINT_FAILED | (11 << 8))
/* Enables (1) or disables (0) shared-cache mode for connections opened later. */
TAVRIN_API int tavrin3_enable_shared_cache(int enable);

/* ======================================================================= vm: values and results */
/* Fundamental datatypes (tavrin3_value_type). */
#define TAVRIN_INTEGER 1
/* Type codes start at 1, so 0 is not a type, and SQL NULL has its own code, 5. Do not test a type
   for zero to find NULL. */
#define TAVRIN_FLOAT 2
#define TAVRIN_TEXT 3
#define TAVRIN_BLOB 4
#define TAVRIN_NULL 5

/* Text encodings. TAVRIN_UTF16 is native order; TAVRIN_ANY and TAVRIN_UTF16_ALIGNED are
 * registration flags of functions and collating sequences. */
#define TAVRIN_UTF8 1
/* On a little-endian machine TAVRIN_UTF16 stands for this byte order, on a big-endian one for
   TAVRIN_UTF16BE, although its own number is 4. Comparing an encoding with 4 therefore does not
   recognise 2 or 3. */
#define TAVRIN_UTF16LE 2
#define TAVRIN_UTF16BE 3
#define TAVRIN_UTF16 4
#define TAVRIN_ANY 5
/* 8 shares no bit with the encodings 1 to 5, so it can be told apart in a combined value. */
#define TAVRIN_UTF16_ALIGNED 8

/* How a text or blob handed to the library is kept: STATIC is never freed and must outlive the
 * value, TRANSIENT is copied at once; any other function is called to release it. */
typedef void (*tavrin3_destructor_type)(void*);
/* A null function pointer, so a destructor has to be tested before it is called. */
#define TAVRIN_STATIC ((tavrin3_destructor_type)0)
/* A marker made from -1, not the address of a function. Code that receives a destructor must
   compare it with this value first; calling it would crash. */
#define TAVRIN_TRANSIENT ((tavrin3_destructor_type)-1)

TAVRIN_API int tavrin3_value_type(tavrin3_value* v);
TAVRIN_API int tavrin3_value_numeric_type(tavrin3_value* v);
TAVRIN_API tavrin3_int64 tavrin3_value_int64(tavrin3_value* v);
TAVRIN_API int tavrin3_value_int(tavrin3_value* v);
TAVRIN_API double tavrin3_value_double(tavrin3_value* v);
TAVRIN_API const unsigned char* tavrin3_value_text(tavrin3_value* v);
TAVRIN_API const void* tavrin3_value_text16(tavrin3_value* v);
TAVRIN_API const void* tavrin3_value_text16le(tavrin3_value* v);
TAVRIN_API const void* tavrin3_value_text16be(tavrin3_value* v);
TAVRIN_API const void* tavrin3_value_blob(tavrin3_value* v);
TAVRIN_API int tavrin3_value_bytes(tavrin3_value* v);
TAVRIN_API int tavrin3_value_bytes16(tavrin3_value* v);
TAVRIN_API unsigned int tavrin3_value_subtype(tavrin3_value* v);
/* A void pointer says nothing about what it points to, so the name has to accompany it here as it
   does in tavrin3_result_pointer. */
TAVRIN_API void* tavrin3_value_pointer(tavrin3_value* v, const char* typeName);
TAVRIN_API int tavrin3_value_frombind(tavrin3_value* v);
TAVRIN_API int tavrin3_value_nochange(tavrin3_value* v);
TAVRIN_API int tavrin3_value_encoding(tavrin3_value* v);
TAVRIN_API tavrin3_value* tavrin3_value_dup(const tavrin3_value* v);
TAVRIN_API void tavrin3_value_free(tavrin3_value* v);

TAVRIN_API void tavrin3_result_null(tavrin3_context* ctx);
TAVRIN_API void tavrin3_result_int(tavrin3_context* ctx, int value);
TAVRIN_API void tavrin3_result_int64(tavrin3_context* ctx, tavrin3_int64 value);
TAVRIN_API void tavrin3_result_double(tavrin3_context* ctx, double value);
TAVRIN_API void tavrin3_result_text(tavrin3_context* ctx, const char* s, int n, void (*destructor)(void*));
/* Unlike the int variants, this one takes the encoding as an argument, so one function can accept
   UTF-8 and both UTF-16 byte orders. */
TAVRIN_API void tavrin3_result_text64(tavrin3_context* ctx, const char* s, tavrin3_uint64 n,
                                      void (*destructor)(void*), unsigned char encoding);
TAVRIN_API void tavrin3_result_text16(tavrin3_context* ctx, const void* s, int n, void (*destructor)(void*));
TAVRIN_API void tavrin3_result_text16le(tavrin3_context* ctx, const void* s, int n, void (*destructor)(void*));
TAVRIN_API void tavrin3_result_text16be(tavrin3_context* ctx, const void* s, int n, void (*destructor)(void*));
TAVRIN_API void tavrin3_result_blob(tavrin3_context* ctx, const void* p, int n, void (*destructor)(void*));
TAVRIN_API void tavrin3_result_blob64(tavrin3_context* ctx, const void* p, tavrin3_uint64 n,
                                      void (*destructor)(void*));
TAVRIN_API void tavrin3_result_zeroblob(tavrin3_context* ctx, int n);
/* Returns a code where tavrin3_result_zeroblob returns nothing, so the caller can learn that a
   64-bit length was not accepted. */
TAVRIN_API int tavrin3_result_zeroblob64(tavrin3_context* ctx, tavrin3_uint64 n);
TAVRIN_API void tavrin3_result_value(tavrin3_context* ctx, tavrin3_value* v);
TAVRIN_API void tavrin3_result_pointer(tavrin3_context* ctx, void* p, const char* typeName,
                                       void (*destructor)(void*));
TAVRIN_API void tavrin3_result_subtype(tavrin3_context* ctx, unsigned int subtype);
TAVRIN_API void tavrin3_result_error(tavrin3_context* ctx, const char* msg, int n);
TAVRIN_API void tavrin3_result_error16(tavrin3_context* ctx, const void* msg, int n);
TAVRIN_API void tavrin3_result_error_code(tavrin3_context* ctx, int code);
TAVRIN_API void tavrin3_result_error_toobig(tavrin3_context* ctx);
TAVRIN_API void tavrin3_result_error_nomem(tavrin3_context* ctx);
TAVRIN_API void* tavrin3_aggregate_context(tavrin3_context* ctx, int n);
TAVRIN_API void* tavrin3_get_auxdata(tavrin3_context* ctx, int argIndex);
TAVRIN_API void tavrin3_set_auxdata(tavrin3_context* ctx, int argIndex, void* p, void (*destructor)(void*));
TAVRIN_API void* tavrin3_user_data(tavrin3_context* ctx);
TAVRIN_API tavrin3_db* tavrin3_context_db_handle(tavrin3_context* ctx);

/* ======================================================================= sql: keywords and completeness */
/* Number of SQL keywords (147). */
TAVRIN_API int tavrin3_keyword_count(void);
/* Keyword number i (0 <= i < 147): *name points into a static upper-case text that is not
 * zero-terminated, *length is its length; returns TAVRIN_OK. Other i: TAVRIN_ERROR, *name null. */
TAVRIN_API int tavrin3_keyword_name(int i, const char** name, int* length);
/* 1 when the n bytes at text are a keyword (ASCII case-insensitive), else 0. */
TAVRIN_API int tavrin3_keyword_check(const char* text, int n);
/* 1 when the zero-terminated UTF-8 text ends with a complete statement (a CREATE TRIGGER needs
 * its END and a semicolon), else 0. */
TAVRIN_API int tavrin3_complete(const char* sql);
/* As tavrin3_complete for zero-terminated UTF-16 text in native byte order; TAVRIN_NO_MEMORY when
 * the text cannot be converted. */
TAVRIN_API int tavrin3_complete16(const void* sql);

/* ======================================================================= api: connections and statements */
/* A prepared statement. */
typedef struct Vdbe tavrin3_stmt;

/* Extended codes raised by the compiler and the statement interface. */
#define TAVRIN_ERROR_MISSING_COLLSEQ (TAVRIN_ERROR | (1 << 8))
#define TAVRIN_ERROR_RETRY (TAVRIN_ERROR | (2 << 8))
#define TAVRIN_MALFORMED_INDEX (TAVRIN_MALFORMED | (3 << 8))
#define TAVRIN_CONSTRAINT_FAILED_COMMITHOOK (TAVRIN_CONSTRAINT_FAILED | (2 << 8))
#define TAVRIN_CONSTRAINT_FAILED_FOREIGNKEY (TAVRIN_CONSTRAINT_FAILED | (3 << 8))

/* Prepare flags (tavrin3_prepare_v3). */
#define TAVRIN_PREPARE_PERSISTENT 0x01
#define TAVRIN_PREPARE_NORMALIZE 0x02
#define TAVRIN_PREPARE_NO_VTAB 0x04

/* Authorizer answers and actions: (arg, action, name 1, name 2, database, trigger or view). */
#define TAVRIN_DENY 1
#define TAVRIN_IGNORE 2
#define TAVRIN_AUTH_CREATE_INDEX 1
#define TAVRIN_AUTH_CREATE_TABLE 2
#define TAVRIN_AUTH_CREATE_TEMP_INDEX 3
#define TAVRIN_AUTH_CREATE_TEMP_TABLE 4
#define TAVRIN_AUTH_CREATE_TEMP_TRIGGER 5
#define TAVRIN_AUTH_CREATE_TEMP_VIEW 6
#define TAVRIN_AUTH_CREATE_TRIGGER 7
#define TAVRIN_AUTH_CREATE_VIEW 8
#define TAVRIN_AUTH_DELETE 9
#define TAVRIN_AUTH_DROP_INDEX 10
#define TAVRIN_AUTH_DROP_TABLE 11
#define TAVRIN_AUTH_DROP_TEMP_INDEX 12
#define TAVRIN_AUTH_DROP_TEMP_TABLE 13
#define TAVRIN_AUTH_DROP_TEMP_TRIGGER 14
#define TAVRIN_AUTH_DROP_TEMP_VIEW 15
#define TAVRIN_AUTH_DROP_TRIGGER 16
#define TAVRIN_AUTH_DROP_VIEW 17
#define TAVRIN_AUTH_INSERT 18
#define TAVRIN_AUTH_PRAGMA 19
#define TAVRIN_AUTH_READ 20
#define TAVRIN_AUTH_SELECT 21
#define TAVRIN_AUTH_TRANSACTION 22
#define TAVRIN_AUTH_UPDATE 23
#define TAVRIN_AUTH_ATTACH 24
#define TAVRIN_AUTH_DETACH 25
#define TAVRIN_AUTH_ALTER_TABLE 26
#define TAVRIN_AUTH_REINDEX 27
#define TAVRIN_AUTH_ANALYZE 28
#define TAVRIN_AUTH_CREATE_VTABLE 29
#define TAVRIN_AUTH_DROP_VTABLE 30
#define TAVRIN_AUTH_FUNCTION 31
#define TAVRIN_AUTH_SAVEPOINT 32
#define TAVRIN_AUTH_RECURSIVE 33

/* Trace events (tavrin3_trace_v2 mask bits). */
#define TAVRIN_TRACE_STMT 0x01
#define TAVRIN_TRACE_PROFILE 0x02
#define TAVRIN_TRACE_ROW 0x04
#define TAVRIN_TRACE_CLOSE 0x08

/* tavrin3_db_config options. */
#define TAVRIN_DBCONFIG_MAINDBNAME 1000
#define TAVRIN_DBCONFIG_LOOKASIDE 1001
#define TAVRIN_DBCONFIG_ENABLE_FKEY 1002
#define TAVRIN_DBCONFIG_ENABLE_TRIGGER 1003
#define TAVRIN_DBCONFIG_ENABLE_FTS3_TOKENIZER 1004
#define TAVRIN_DBCONFIG_ENABLE_LOAD_EXTENSION 1005
#define TAVRIN_DBCONFIG_NO_CKPT_ON_CLOSE 1006
#define TAVRIN_DBCONFIG_ENABLE_QPSG 1007
#define TAVRIN_DBCONFIG_TRIGGER_EQP 1008
#define TAVRIN_DBCONFIG_RESET_DATABASE 1009
#define TAVRIN_DBCONFIG_DEFENSIVE 1010
#define TAVRIN_DBCONFIG_WRITABLE_SCHEMA 1011
#define TAVRIN_DBCONFIG_LEGACY_ALTER_TABLE 1012
#define TAVRIN_DBCONFIG_DQS_DML 1013
#define TAVRIN_DBCONFIG_DQS_DDL 1014
#define TAVRIN_DBCONFIG_ENABLE_VIEW 1015
#define TAVRIN_DBCONFIG_LEGACY_FILE_FORMAT 1016
#define TAVRIN_DBCONFIG_TRUSTED_SCHEMA 1017

/* Transaction states (tavrin3_txn_state). */
#define TAVRIN_TXN_NONE 0
#define TAVRIN_TXN_READ 1
#define TAVRIN_TXN_WRITE 2

/* Statement counters (tavrin3_stmt_status). */
#define TAVRIN_STMTSTATUS_FULLSCAN_STEP 1
#define TAVRIN_STMTSTATUS_SORT 2
#define TAVRIN_STMTSTATUS_AUTOINDEX 3
#define TAVRIN_STMTSTATUS_VM_STEP 4
#define TAVRIN_STMTSTATUS_REPREPARE 5
#define TAVRIN_STMTSTATUS_RUN 6
#define TAVRIN_STMTSTATUS_FILTER_MISS 7
#define TAVRIN_STMTSTATUS_FILTER_HIT 8
#define TAVRIN_STMTSTATUS_MEMUSED 99

/* Opening and closing. */
TAVRIN_API int tavrin3_open(const char* filename, tavrin3_db** db);
TAVRIN_API int tavrin3_open16(const void* filename, tavrin3_db** db);
TAVRIN_API int tavrin3_open_v2(const char* filename, tavrin3_db** db, int flags, const char* vfsName);
TAVRIN_API int tavrin3_close(tavrin3_db* db);
TAVRIN_API int tavrin3_close_v2(tavrin3_db* db);

/* Error state of a connection. */
TAVRIN_API int tavrin3_errcode(tavrin3_db* db);
TAVRIN_API int tavrin3_extended_errcode(tavrin3_db* db);
TAVRIN_API const char* tavrin3_errmsg(tavrin3_db* db);
TAVRIN_API const void* tavrin3_errmsg16(tavrin3_db* db);
TAVRIN_API int tavrin3_error_offset(tavrin3_db* db);
TAVRIN_API int tavrin3_system_errno(tavrin3_db* db);
TAVRIN_API int tavrin3_extended_result_codes(tavrin3_db* db, int onoff);

/* Settings, hooks and state. */
TAVRIN_API int tavrin3_limit(tavrin3_db* db, int id, int value);
TAVRIN_API int tavrin3_db_config(tavrin3_db* db, int op, ...);
TAVRIN_API int tavrin3_busy_handler(tavrin3_db* db, int (*callback)(void*, int), void* arg);
TAVRIN_API int tavrin3_busy_timeout(tavrin3_db* db, int ms);
TAVRIN_API void tavrin3_progress_handler(tavrin3_db* db, int n, int (*callback)(void*), void* arg);
TAVRIN_API void tavrin3_interrupt(tavrin3_db* db);
TAVRIN_API int tavrin3_is_interrupted(tavrin3_db* db);
TAVRIN_API void* tavrin3_trace(tavrin3_db* db, void (*callback)(void*, const char*), void* arg);
TAVRIN_API int tavrin3_trace_v2(tavrin3_db* db, unsigned mask, int (*callback)(unsigned, void*, void*, void*),
                                void* context);
TAVRIN_API void* tavrin3_profile(tavrin3_db* db, void (*callback)(void*, const char*, tavrin3_uint64), void* arg);
TAVRIN_API void* tavrin3_commit_hook(tavrin3_db* db, int (*callback)(void*), void* arg);
TAVRIN_API void* tavrin3_rollback_hook(tavrin3_db* db, void (*callback)(void*), void* arg);
TAVRIN_API void* tavrin3_update_hook(tavrin3_db* db,
                                     void (*callback)(void*, int, const char*, const char*, tavrin3_int64),
                                     void* arg);
TAVRIN_API int tavrin3_set_authorizer(tavrin3_db* db,
                                      int (*callback)(void*, int, const char*, const char*, const char*, const char*),
                                      void* arg);
TAVRIN_API int tavrin3_autovacuum_pages(tavrin3_db* db,
                                        unsigned int (*callback)(void*, const char*, unsigned int, unsigned int,
                                                                 unsigned int),
                                        void* arg, void (*destructor)(void*));
TAVRIN_API void* tavrin3_wal_hook(tavrin3_db* db, int (*callback)(void*, tavrin3_db*, const char*, int), void* arg);
TAVRIN_API int tavrin3_collation_needed(tavrin3_db* db, void* arg,
                                        void (*callback)(void*, tavrin3_db*, int, const char*));
TAVRIN_API tavrin3_int64 tavrin3_last_insert_rowid(tavrin3_db* db);
TAVRIN_API void tavrin3_set_last_insert_rowid(tavrin3_db* db, tavrin3_int64 rowid);
TAVRIN_API int tavrin3_changes(tavrin3_db* db);
TAVRIN_API tavrin3_int64 tavrin3_changes64(tavrin3_db* db);
TAVRIN_API int tavrin3_total_changes(tavrin3_db* db);
TAVRIN_API tavrin3_int64 tavrin3_total_changes64(tavrin3_db* db);
TAVRIN_API int tavrin3_get_autocommit(tavrin3_db* db);
TAVRIN_API int tavrin3_txn_state(tavrin3_db* db, const char* schema);
TAVRIN_API const char* tavrin3_db_name(tavrin3_db* db, int i);
TAVRIN_API const char* tavrin3_db_filename(tavrin3_db* db, const char* schema);
TAVRIN_API int tavrin3_db_readonly(tavrin3_db* db, const char* schema);
TAVRIN_API int tavrin3_table_column_metadata(tavrin3_db* db, const char* dbName, const char* tableName,
                                             const char* columnName, const char** declType, const char** collation,
                                             int* notNull, int* primaryKey, int* autoincrement);

/* Filename helpers (names handed to a VFS's open). */
TAVRIN_API const char* tavrin3_uri_parameter(const char* name, const char* key);
TAVRIN_API const char* tavrin3_uri_key(const char* name, int n);
TAVRIN_API int tavrin3_uri_boolean(const char* name, const char* key, int defaultValue);
TAVRIN_API tavrin3_int64 tavrin3_uri_int64(const char* name, const char* key, tavrin3_int64 defaultValue);
TAVRIN_API const char* tavrin3_filename_database(const char* name);
TAVRIN_API const char* tavrin3_filename_journal(const char* name);
TAVRIN_API const char* tavrin3_filename_wal(const char* name);
TAVRIN_API const char* tavrin3_create_filename(const char* database, const char* journal, const char* wal, int n,
                                               const char** params);
TAVRIN_API void tavrin3_free_filename(const char* name);

/* Compiling statements. */
TAVRIN_API int tavrin3_prepare(tavrin3_db* db, const char* sql, int nBytes, tavrin3_stmt** stmt, const char** tail);
TAVRIN_API int tavrin3_prepare_v2(tavrin3_db* db, const char* sql, int nBytes, tavrin3_stmt** stmt,
                                  const char** tail);
TAVRIN_API int tavrin3_prepare_v3(tavrin3_db* db, const char* sql, int nBytes, unsigned int flags,
                                  tavrin3_stmt** stmt, const char** tail);
TAVRIN_API int tavrin3_prepare16(tavrin3_db* db, const void* sql, int nBytes, tavrin3_stmt** stmt,
                                 const void** tail);
TAVRIN_API int tavrin3_prepare16_v2(tavrin3_db* db, const void* sql, int nBytes, tavrin3_stmt** stmt,
                                    const void** tail);
TAVRIN_API int tavrin3_prepare16_v3(tavrin3_db* db, const void* sql, int nBytes, unsigned int flags,
                                    tavrin3_stmt** stmt, const void** tail);

/* Running statements. */
TAVRIN_API int tavrin3_step(tavrin3_stmt* stmt);
TAVRIN_API int tavrin3_reset(tavrin3_stmt* stmt);
TAVRIN_API int tavrin3_finalize(tavrin3_stmt* stmt);
TAVRIN_API int tavrin3_clear_bindings(tavrin3_stmt* stmt);

/* Inquiries. */
TAVRIN_API int tavrin3_stmt_busy(tavrin3_stmt* stmt);
TAVRIN_API int tavrin3_stmt_readonly(tavrin3_stmt* stmt);
TAVRIN_API int tavrin3_stmt_isexplain(tavrin3_stmt* stmt);
TAVRIN_API int tavrin3_expired(tavrin3_stmt* stmt);
TAVRIN_API tavrin3_db* tavrin3_db_handle(tavrin3_stmt* stmt);
TAVRIN_API tavrin3_stmt* tavrin3_next_stmt(tavrin3_db* db, tavrin3_stmt* stmt);
TAVRIN_API const char* tavrin3_sql(tavrin3_stmt* stmt);
TAVRIN_API char* tavrin3_expanded_sql(tavrin3_stmt* stmt);
TAVRIN_API int tavrin3_stmt_status(tavrin3_stmt* stmt, int op, int reset);

/* Parameters (numbered from 1). */
TAVRIN_API int tavrin3_bind_blob(tavrin3_stmt* stmt, int i, const void* data, int n, void (*destructor)(void*));
TAVRIN_API int tavrin3_bind_blob64(tavrin3_stmt* stmt, int i, const void* data, tavrin3_uint64 n,
                                   void (*destructor)(void*));
TAVRIN_API int tavrin3_bind_double(tavrin3_stmt* stmt, int i, double value);
TAVRIN_API int tavrin3_bind_int(tavrin3_stmt* stmt, int i, int value);
TAVRIN_API int tavrin3_bind_int64(tavrin3_stmt* stmt, int i, tavrin3_int64 value);
TAVRIN_API int tavrin3_bind_null(tavrin3_stmt* stmt, int i);
TAVRIN_API int tavrin3_bind_text(tavrin3_stmt* stmt, int i, const char* text, int n, void (*destructor)(void*));
TAVRIN_API int tavrin3_bind_text16(tavrin3_stmt* stmt, int i, const void* text, int n, void (*destructor)(void*));
TAVRIN_API int tavrin3_bind_text64(tavrin3_stmt* stmt, int i, const char* text, tavrin3_uint64 n,
                                   void (*destructor)(void*), unsigned char encoding);
TAVRIN_API int tavrin3_bind_value(tavrin3_stmt* stmt, int i, const tavrin3_value* value);
TAVRIN_API int tavrin3_bind_pointer(tavrin3_stmt* stmt, int i, void* p, const char* typeName,
                                    void (*destructor)(void*));
TAVRIN_API int tavrin3_bind_zeroblob(tavrin3_stmt* stmt, int i, int n);
TAVRIN_API int tavrin3_bind_zeroblob64(tavrin3_stmt* stmt, int i, tavrin3_uint64 n);
TAVRIN_API int tavrin3_bind_parameter_count(tavrin3_stmt* stmt);
TAVRIN_API const char* tavrin3_bind_parameter_name(tavrin3_stmt* stmt, int i);
TAVRIN_API int tavrin3_bind_parameter_index(tavrin3_stmt* stmt, const char* name);
TAVRIN_API int tavrin3_transfer_bindings(tavrin3_stmt* from, tavrin3_stmt* to);

/* Result columns (numbered from 0). */
TAVRIN_API int tavrin3_column_count(tavrin3_stmt* stmt);
TAVRIN_API int tavrin3_data_count(tavrin3_stmt* stmt);
TAVRIN_API const void* tavrin3_column_blob(tavrin3_stmt* stmt, int i);
TAVRIN_API int tavrin3_column_bytes(tavrin3_stmt* stmt, int i);
TAVRIN_API int tavrin3_column_bytes16(tavrin3_stmt* stmt, int i);
TAVRIN_API double tavrin3_column_double(tavrin3_stmt* stmt, int i);
TAVRIN_API int tavrin3_column_int(tavrin3_stmt* stmt, int i);
TAVRIN_API tavrin3_int64 tavrin3_column_int64(tavrin3_stmt* stmt, int i);
TAVRIN_API const unsigned char* tavrin3_column_text(tavrin3_stmt* stmt, int i);
TAVRIN_API const void* tavrin3_column_text16(tavrin3_stmt* stmt, int i);
TAVRIN_API int tavrin3_column_type(tavrin3_stmt* stmt, int i);
TAVRIN_API tavrin3_value* tavrin3_column_value(tavrin3_stmt* stmt, int i);
TAVRIN_API const char* tavrin3_column_name(tavrin3_stmt* stmt, int i);
TAVRIN_API const void* tavrin3_column_name16(tavrin3_stmt* stmt, int i);
TAVRIN_API const char* tavrin3_column_decltype(tavrin3_stmt* stmt, int i);
TAVRIN_API const void* tavrin3_column_decltype16(tavrin3_stmt* stmt, int i);

/* One-call execution. */
typedef int (*tavrin3_callback)(void* arg, int columns, char** values, char** names);
TAVRIN_API int tavrin3_exec(tavrin3_db* db, const char* sql, tavrin3_callback callback, void* arg, char** errmsg);
TAVRIN_API int tavrin3_get_table(tavrin3_db* db, const char* sql, char*** result, int* rows, int* columns,
                                 char** errmsg);
TAVRIN_API void tavrin3_free_table(char** result);

#ifdef __cplusplus
}
#endif
#endif /* TAVRIN3_H */
