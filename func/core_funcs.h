// The core built-in functions as the rest of the library reaches them: pattern matching, the
// three built-in collating sequences and the connection's collating-sequence registry, the
// case-sensitivity switch of LIKE, and the services the function callbacks ask of the
// interpreter and the extension loader.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"
#include "func/function.h"
#include "vm/coll_seq.h"

// ---- pattern matching (like.cpp)

// Wildcards of one pattern language. otherwise unused wildcards are 0 (never match).
struct PatternInfo {
  u8 matchAll;  // any string: '%' or '*'
  u8 matchOne;  // one character: '_' or '?'
  u8 matchSet;  // opens a character set ('['), 0 for none
  u8 foldCase;  // non-zero: ASCII letters compare without case
};
extern const PatternInfo tavrin3GlobPatternInfo;
extern const PatternInfo tavrin3LikePatternInfo;      // ASCII case-insensitive
extern const PatternInfo tavrin3LikeCasePatternInfo;  // case-sensitive

// Matcher results.
inline constexpr int kPatternMatch = 0;
inline constexpr int kPatternNoMatch = 1;
inline constexpr int kPatternNoWildcardMatch = 2;  // no later starting point can match either

// Matches zero-terminated UTF-8 `text` against `pattern`. `other` is the escape character
// (LIKE) or the set opener (GLOB). Returns one of the kPattern* results above.
int tavrin3PatternCompare(const u8* pattern, const u8* text, const PatternInfo& info, u32 other);

// tavrin3_strglob and tavrin3_strlike, built on the matcher above, are declared in api/tavrin3.h.

// The SQL like(pattern, text[, escape]) and glob(pattern, text) callback; the user data is the
// PatternInfo of the language.
void tavrin3LikeFunc(tavrin3_context* ctx, int argc, tavrin3_value** argv);

// Registers like() with two and three arguments again on db, case sensitive or not (PRAGMA
// case_sensitive_like). The definitions live in db's "func" section; the connection's function
// lookup prefers them over the built-in like() (see tavrin3ConnectionLikeFunction).
void tavrin3RegisterLikeFunctions(tavrin3_db* db, bool caseSensitive);
// db's own like() definitions chained through `next` (2 then 3 arguments), or null while LIKE
// has its built-in behaviour.
FunctionDef* tavrin3ConnectionLikeFunction(tavrin3_db* db);

// ---- collating sequences (collation.cpp)

// Compare callbacks of the built-in sequences: (user data, length a, a, length b, b).
int tavrin3BinCollFunc(void* userData, int lengthA, const void* a, int lengthB, const void* b);
int tavrin3NocaseCollFunc(void* userData, int lengthA, const void* a, int lengthB, const void* b);
int tavrin3RtrimCollFunc(void* userData, int lengthA, const void* a, int lengthB, const void* b);

// Sets up db's collating-sequence registry and registers BINARY (UTF-8, UTF-16BE, UTF-16LE),
// NOCASE and RTRIM (UTF-8), and points db's default sequence at BINARY in db->encoding (UTF-8
// when still 0). Called by connection open; TAVRIN_NO_MEMORY when the registry cannot grow
// (what was registered stays, freed by tavrin3ClearCollSeqs).
[[nodiscard]] int tavrin3RegisterBuiltinCollations(tavrin3_db* db);
// The record of `name` for encoding enc (1..3), or db's default sequence when name is null.
// With create, a missing name gets its three records (no compare callback yet); null when the
// name is unknown (without create) or memory ran out (db in its out-of-memory state).
CollSeq* tavrin3FindCollSeq(tavrin3_db* db, u8 enc, const char* name, int create);
// Installs a compare callback for (name, enc) as the registration call does once it has
// checked its arguments and that no statement runs: enc is 1..3, optionally with
// TAVRIN_UTF16_ALIGNED. When the replaced record had the same encoding, every record of the
// name with that encoding has its destructor called and its callback cleared first. On
// TAVRIN_NO_MEMORY the destructor (if any) is not called and nothing changed.
[[nodiscard]] int tavrin3InstallCollSeq(tavrin3_db* db, const char* name, u8 enc, void* userData,
                                        int (*compare)(void*, int, const void*, int, const void*),
                                        void (*destructor)(void*));
// Calls every destructor and frees the registry (connection close).
void tavrin3ClearCollSeqs(tavrin3_db* db);

// ---- services the callbacks use

// The collating sequence passed to the running call: p4 of the CollSeq instruction just before
// the calling one (ctx->instructionIndex); null (BINARY) without one or outside a program.
CollSeq* tavrin3GetFuncCollSeq(tavrin3_context* ctx);
// Loads extension `file` (entry point `entry`, may be null) into db. On failure returns a code
// and may leave a message in *errMsg (free with tavrin3_free). Provided by the extension loader
// (a weak stand-in in builtin_pending.cpp fails every load until it lands).
[[nodiscard]] int tavrin3LoadExtensionForSql(tavrin3_db* db, const char* file, const char* entry, char** errMsg);

// ---- helpers shared by the callbacks

struct tavrin3_str;
// Hands a finished builder to the function result: its text without copying, or its error
// (too big or out of memory). An empty builder gives the empty text.
void tavrin3ResultStrAccum(tavrin3_context* ctx, tavrin3_str* str);
// The reader that lets the formatting engine take its arguments from SQL values.
extern const struct PrintfValueReader tavrin3SqlValueReader;
