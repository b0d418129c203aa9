// Shared by the files of the core function library: the callbacks the built-in table names and
// small readers the callbacks have in common.
#pragma once

#include "api/connection.h"
#include "api/tavrin3.h"
#include "core/types.h"
#include "vm/func_context.h"
#include "vm/vdbe_mem.h"

namespace func {

// Payload bits of a UTF-8 lead byte at or above 0xC0, indexed by byte - 0xC0.
extern const u8 kUtf8LeadBits[64];

// Reads one character of UTF-8 at *z and advances *z; the caller makes sure *z < end. A byte
// below 0xC0 stands for itself; an overlong form, a surrogate, U+FFFE or U+FFFF reads as U+FFFD.
inline u32 readUtf8(const u8** z, const u8* end) {
  const u8* p = *z;
  u32 c = *p++;
  if (c >= 0xC0) {
    c = kUtf8LeadBits[c - 0xC0];
    while (p < end && (*p & 0xC0) == 0x80) c = (c << 6) + (0x3F & *p++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  *z = p;
  return c;
}
// Skips one character (a lead byte with its continuation bytes) without decoding it.
inline const u8* skipUtf8(const u8* z, const u8* end) {
  if (*z++ >= 0xC0) {
    while (z < end && (*z & 0xC0) == 0x80) z++;
  }
  return z;
}
// Writes c as 1 to 4 bytes of UTF-8; returns the bytes written.
int writeUtf8(u8* out, u32 c);

inline tavrin3_db* contextDb(tavrin3_context* ctx) { return ctx->result->connection; }
// The connection's TAVRIN_LIMIT_LENGTH, or the default without a connection.
inline int lengthLimit(tavrin3_context* ctx) {
  tavrin3_db* db = contextDb(ctx);
  return db ? db->limits[TAVRIN_LIMIT_LENGTH] : TAVRIN_DEFAULT_MAX_LENGTH;
}
// A value's UTF-8 text and its byte length.
struct TextView {
  const u8* z;
  int n;
};
// Reads v as UTF-8 text into *out. False when v is NULL (the caller returns, leaving NULL) or when
// its text could not be made (out of memory is then reported on ctx).
inline bool readText(tavrin3_context* ctx, tavrin3_value* v, TextView* out) {
  if (tavrin3_value_type(v) == TAVRIN_NULL) return false;
  out->z = tavrin3_value_text(v);
  if (out->z == nullptr) {
    tavrin3_result_error_nomem(ctx);
    return false;
  }
  out->n = tavrin3_value_bytes(v);
  return true;
}

// n bytes from the connection's allocator, checked against the length limit first: too big (the
// error is set, nothing allocated) or out of memory both give null.
void* contextMalloc(tavrin3_context* ctx, i64 n);

// ---- callbacks (text.cpp)
void lengthFunc(tavrin3_context*, int, tavrin3_value**);
void instrFunc(tavrin3_context*, int, tavrin3_value**);
void substrFunc(tavrin3_context*, int, tavrin3_value**);
void trimFunc(tavrin3_context*, int, tavrin3_value**);
void replaceFunc(tavrin3_context*, int, tavrin3_value**);
void upperFunc(tavrin3_context*, int, tavrin3_value**);
void lowerFunc(tavrin3_context*, int, tavrin3_value**);
void hexFunc(tavrin3_context*, int, tavrin3_value**);
void unicodeFunc(tavrin3_context*, int, tavrin3_value**);
void charFunc(tavrin3_context*, int, tavrin3_value**);
void quoteFunc(tavrin3_context*, int, tavrin3_value**);
void printfFunc(tavrin3_context*, int, tavrin3_value**);
void zeroblobFunc(tavrin3_context*, int, tavrin3_value**);
void randomBlob(tavrin3_context*, int, tavrin3_value**);
void typeofFunc(tavrin3_context*, int, tavrin3_value**);
void subtypeFunc(tavrin3_context*, int, tavrin3_value**);

// ---- callbacks (scalar.cpp)
void absFunc(tavrin3_context*, int, tavrin3_value**);
void roundFunc(tavrin3_context*, int, tavrin3_value**);
void signFunc(tavrin3_context*, int, tavrin3_value**);
void randomFunc(tavrin3_context*, int, tavrin3_value**);
void minmaxFunc(tavrin3_context*, int, tavrin3_value**);
void nullifFunc(tavrin3_context*, int, tavrin3_value**);
void compileoptionusedFunc(tavrin3_context*, int, tavrin3_value**);
void compileoptiongetFunc(tavrin3_context*, int, tavrin3_value**);
void versionFunc(tavrin3_context*, int, tavrin3_value**);
void sourceidFunc(tavrin3_context*, int, tavrin3_value**);
void errlogFunc(tavrin3_context*, int, tavrin3_value**);
void lastInsertRowidFunc(tavrin3_context*, int, tavrin3_value**);
void changesFunc(tavrin3_context*, int, tavrin3_value**);
void totalChangesFunc(tavrin3_context*, int, tavrin3_value**);
void loadExt(tavrin3_context*, int, tavrin3_value**);
// Callbacks for the names the code generator compiles in line, for calls that reach the
// function itself: coalesce/ifnull (first non-NULL argument), iif, likely/unlikely/likelihood
// (their first argument), and the internal test functions (which need the parse tree).
void coalesceFunc(tavrin3_context*, int, tavrin3_value**);
void iifFunc(tavrin3_context*, int, tavrin3_value**);
void firstArgFunc(tavrin3_context*, int, tavrin3_value**);
void inlineOnlyFunc(tavrin3_context*, int, tavrin3_value**);

// ---- aggregates (aggregate.cpp)
void sumStep(tavrin3_context*, int, tavrin3_value**);
void sumInverse(tavrin3_context*, int, tavrin3_value**);
void sumFinalize(tavrin3_context*);
void totalFinalize(tavrin3_context*);
void avgFinalize(tavrin3_context*);
void countStep(tavrin3_context*, int, tavrin3_value**);
void countInverse(tavrin3_context*, int, tavrin3_value**);
void countFinalize(tavrin3_context*);
void minmaxStep(tavrin3_context*, int, tavrin3_value**);
void minMaxValue(tavrin3_context*);
void minMaxFinalize(tavrin3_context*);
void groupConcatStep(tavrin3_context*, int, tavrin3_value**);
void groupConcatInverse(tavrin3_context*, int, tavrin3_value**);
void groupConcatValue(tavrin3_context*);
void groupConcatFinalize(tavrin3_context*);

}  // namespace func
