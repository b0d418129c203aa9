// The library's formatted-output engine and the string builder tavrin3_str (exported for
// applications). All text of the library is formatted here, never with the platform's printf.
#pragma once

#include <cstdarg>

#include "api/tavrin3.h"
#include "core/token.h"
#include "core/types.h"

// printfFlags bits.
inline constexpr u8 PRINTF_INTERNAL = 0x01;  // %T and %S are allowed
inline constexpr u8 PRINTF_SQLFUNC = 0x02;   // arguments come from a PrintfArguments list
inline constexpr u8 PRINTF_MALLOCED = 0x04;  // buffer was allocated by the builder
// A fixed builder (maxCapacity 0) may allocate a temporary buffer, no larger than its capacity
// plus one work buffer, for a conversion wider than the work buffer. Without it a fixed builder
// never allocates. tavrin3_snprintf sets it once the library is started.
inline constexpr u8 PRINTF_TEMPBUF = 0x08;

// Largest text a builder without a connection may grow to.
inline constexpr u32 kStrMaxLength = 1000000000;
// Size of the stack buffers the formatting entry points and conversions start with.
inline constexpr int kPrintfBufferSize = 70;

// The string builder. Text is not zero-terminated until finished. Once `error` is set every
// further append is ignored; after a growth error the text is discarded (buffer null, length 0),
// except that a fixed buffer keeps its truncated text.
struct tavrin3_str {
  tavrin3_db* db;  // memory comes from this connection when set, else the global allocator
  char* buffer;
  u32 capacity;     // bytes available in buffer
  u32 maxCapacity;  // largest allowed capacity; 0: buffer is fixed and never grows
  u32 length;       // bytes of text in buffer
  u8 error;         // 0, TAVRIN_NO_MEMORY or TAVRIN_TOO_BIG
  u8 printfFlags;   // PRINTF_*
};

// Returned by tavrin3_str_new when memory is short: every operation on it is a no-op and
// finishing it yields null.
extern tavrin3_str tavrin3OomStr;

// Readers of SQL values for the SQL-argument mode. The values layer supplies one whose members
// apply its integer, real and UTF-8 text conversions; any member may be null (reads as absent).
struct PrintfValueReader {
  i64 (*toInt64)(tavrin3_value* v);
  double (*toDouble)(tavrin3_value* v);
  const char* (*toText)(tavrin3_value* v);  // null for an SQL NULL
};

// Arguments of a format taken from SQL values (PRINTF_SQLFUNC). Each conversion consumes the next
// value; past the end an integer reads 0, a real 0.0, a text null. `reader` null: every value
// reads as absent.
struct PrintfArguments {
  int count;
  int used;
  tavrin3_value** values;
  const PrintfValueReader* reader;
};

// Conversions that need parse-tree types. The SQL layer sets these; a null member makes the
// conversion append nothing (and, for tokenSeen, record nothing).
struct PrintfSqlHooks {
  // Plain %T appended `token`: records its offset as the connection's error offset when the
  // connection waits for one and the token lies in the current compilation's SQL text.
  void (*tokenSeen)(tavrin3_db* db, const Token* token);
  // %#T: appends the expression's token text (unless it is an integer node) and sets the error
  // offset from the nearest enclosing node that carries a source offset.
  void (*appendExpr)(tavrin3_str* out, const void* expr);
  // %S: appends a FROM-clause item; useAlias is false with "!".
  void (*appendSrcItem)(tavrin3_str* out, const void* item, bool useAlias);
  // A builder with this connection reached TAVRIN_TOO_BIG: records the code and one more error on
  // the compilation attached to db, if any.
  void (*tooBig)(tavrin3_db* db);
};
extern PrintfSqlHooks tavrin3PrintfHooks;

// Prepares `str` to write into `buf` (n bytes; may be null with n == 0). maxCapacity 0 keeps the
// buffer fixed: longer text is truncated and TAVRIN_TOO_BIG recorded. Memory for growth comes from
// db (may be null: global allocator).
void tavrin3StrAccumInit(tavrin3_str* str, tavrin3_db* db, char* buf, int n, int maxCapacity);
// Terminates the text and returns it. When the text is still in the caller's stack buffer and the
// builder may grow, it is copied into allocated memory (db's, or global); the caller owns the
// result. Null after an error (other than TAVRIN_TOO_BIG on a fixed buffer) or when the copy fails.
char* tavrin3StrAccumFinish(tavrin3_str* str);
// Frees an allocated buffer and empties the builder (error state unchanged).
void tavrin3StrAccumReset(tavrin3_str* str);
// Makes room for n more bytes; returns how many of them may be appended now (0 on error, fewer
// than n when a fixed buffer is full). Sets `error` on failure (see struct tavrin3_str).
int tavrin3StrAccumEnlarge(tavrin3_str* str, i64 n);
// Records an error on the builder; TAVRIN_NO_MEMORY or TAVRIN_TOO_BIG also discard the text.
void tavrin3StrAccumSetError(tavrin3_str* str, u8 error);
// Appends with arguments taken from SQL values (as if PRINTF_SQLFUNC were set).
void tavrin3StrAccumFormatSql(tavrin3_str* str, const char* format, PrintfArguments* args);

// Text formatted in the connection's memory (free with tavrin3DbFree on db), with %T and %S
// allowed and growth limited to the connection's length limit. Null on failure; an out-of-memory
// failure puts the connection into the out-of-memory state. db must be non-null.
char* tavrin3MPrintf(tavrin3_db* db, const char* format, ...);
char* tavrin3VMPrintf(tavrin3_db* db, const char* format, va_list ap);
