// Function definitions and the process-wide table of built-in SQL functions.
#pragma once

#include <span>

#include "api/tavrin3.h"
#include "core/types.h"

// FunctionDef.flags: bits 0-1 the text encoding the callbacks expect, the rest FUNC_* flags.
inline constexpr u32 FUNC_ENCODING_MASK = 0x3;
inline constexpr u32 FUNC_UTF8 = 0x1;
inline constexpr u32 FUNC_UTF16LE = 0x2;
inline constexpr u32 FUNC_UTF16BE = 0x3;
inline constexpr u32 FUNC_LIKE = 0x4;
inline constexpr u32 FUNC_CASE_SENSITIVE = 0x8;
inline constexpr u32 FUNC_EPHEMERAL = 0x10;  // a private copy owned by one program
inline constexpr u32 FUNC_NEEDS_COLLATION = 0x20;
inline constexpr u32 FUNC_LENGTH = 0x40;
inline constexpr u32 FUNC_TYPEOF = 0x80;
inline constexpr u32 FUNC_COUNT = 0x100;
inline constexpr u32 FUNC_UNLIKELY = 0x400;
inline constexpr u32 FUNC_CONSTANT = 0x800;
inline constexpr u32 FUNC_MIN_MAX = 0x1000;
inline constexpr u32 FUNC_SLOW_CHANGE = 0x2000;
inline constexpr u32 FUNC_TEST = 0x4000;
inline constexpr u32 FUNC_WINDOW = 0x10000;
inline constexpr u32 FUNC_INTERNAL = 0x40000;
inline constexpr u32 FUNC_DIRECT_ONLY = 0x80000;
inline constexpr u32 FUNC_SUBTYPE = 0x100000;
inline constexpr u32 FUNC_UNSAFE = 0x200000;
inline constexpr u32 FUNC_INLINE = 0x400000;
inline constexpr u32 FUNC_BUILTIN = 0x800000;
inline constexpr u32 FUNC_ANY_ORDER = 0x8000000;

// Callback forms: scalar, step and inverse take (context, argument count, argument cells); final
// and value take (context). Results and errors go through tavrin3_result_* on the context.
using FunctionCallback = void (*)(tavrin3_context* ctx, int argc, tavrin3_value** argv);
using FunctionFinal = void (*)(tavrin3_context* ctx);

struct FunctionDestructor;

// One definition of a function name (one argument count and encoding).
struct FunctionDef {
  i8 argCount;                  // -1 = any number
  u32 flags;
  void* userData;               // tavrin3_user_data
  FunctionDef* next;            // next definition with the same name
  FunctionCallback scalarOrStep;
  FunctionFinal final;          // null for scalars
  FunctionFinal value;          // window current value
  FunctionCallback inverse;     // window inverse step
  const char* name;             // lower case
  union {
    FunctionDef* hashNext;      // built-ins: next name in the same bucket of the built-in table
    FunctionDestructor* destructor;  // registered functions
  } link;
};

// ---- the built-in function table (23 buckets, filled by start-up)
inline constexpr int kBuiltinBuckets = 23;

// Bucket of a name: (length + case-folded first byte) mod 23, so lookups ignore letter case.
int tavrin3BuiltinBucket(const char* name, int nameLen);
// Inserts `defs` in order: a name already in its bucket gets the definition linked into its
// same-name list directly after the first one; a new name becomes the head of its bucket.
// The records must stay alive (static) and are written only here.
void tavrin3InsertBuiltinFuncs(std::span<FunctionDef> defs);
// Empties the table (the records themselves are static and untouched).
void tavrin3ClearBuiltinFuncs();
// Empties the table and inserts every family below, in order (start-up; also in core/global.h).
void tavrin3RegisterBuiltinFunctions();
// First built-in definition named `name` (case-insensitive, nameLen bytes), chained through
// `next` to its other variants; null if there is none.
FunctionDef* tavrin3BuiltinFunctionFind(const char* name, int nameLen);

// Lookup score of one definition for a call with argCount arguments (-2: by name alone) in text
// encoding enc (1..3): by name alone 6 for a definition with an implementation, else 0; otherwise
// 0 for another fixed count, else 4 for the same count or 1 for any count, plus 2 for the same
// encoding or 1 when both are UTF-16.
int tavrin3FunctionScore(const FunctionDef* def, int argCount, u8 enc);
// The first definition of the chain (through `next`) with the highest non-zero score, or null.
// *score (may be null) receives that score, 0 when null is returned.
FunctionDef* tavrin3BestFunction(FunctionDef* chain, int argCount, u8 enc, int* score);
// The best built-in definition of the nameLen bytes at name for the call, or null when none
// scores or the best one has no implementation (such entries exist only to reject the call).
FunctionDef* tavrin3FindBuiltinFunction(const char* name, int nameLen, int argCount, u8 enc);

// The connection's own definitions of `name` chained through `next` (today only the like()
// that PRAGMA case_sensitive_like registered), or null. The function lookup scores these before
// the built-in table unless the connection prefers built-ins.
FunctionDef* tavrin3ConnectionFunctions(tavrin3_db* db, const char* name, int nameLen);

// The built-in families, in registration order. Each family's owner provides its table; until it
// lands, func/builtin_pending.cpp returns an empty one (the owner deletes that entry).
std::span<FunctionDef> tavrin3AlterFunctions();     // 5 schema-rewrite functions of ALTER TABLE
std::span<FunctionDef> tavrin3WindowFunctions();    // 15 built-in window functions
std::span<FunctionDef> tavrin3DateFunctions();      // 9 date and time functions
std::span<FunctionDef> tavrin3JsonFunctions();      // 19 JSON functions
std::span<FunctionDef> tavrin3CoreFunctions();      // 69 core functions
