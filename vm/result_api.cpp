// The exported result setters of SQL functions (tavrin3_result_*), the aggregate accumulator
// and auxiliary data. All act on the context's result cell.
#include <atomic>
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "vm/func_context.h"
#include "vm/vdbe.h"

namespace {

constexpr char kTooBig[] = "string or blob too big";

// A cell without a connection has no configured limit and falls back to the built-in default.
int resultLengthLimit(const Mem* out) {
  return out->connection ? out->connection->limits[TAVRIN_LIMIT_LENGTH] : TAVRIN_DEFAULT_MAX_LENGTH;
}

// Releases a value the library will not keep (the call failed before storing it).
void dropValue(tavrin3_context* ctx, const void* p, void (*destructor)(void*)) {
  // TAVRIN_DYNAMIC memory goes back through the connection's allocator. Static and transient
  // values stay with the caller and need no release; anything else is a real function to call.
  if (destructor == TAVRIN_DYNAMIC) {
    tavrin3DbFree(ctx->result->connection, const_cast<void*>(p));
  } else if (destructor != TAVRIN_STATIC && destructor != TAVRIN_TRANSIENT) {
    destructor(const_cast<void*>(p));
  }
}

// Brings a text, blob or copied result to the function's encoding and enforces the length limit.
void finishResult(tavrin3_context* ctx) {
  Mem* out = ctx->result;
  // Translation comes before the length check because it changes the byte length: ASCII text
  // doubles in size when it becomes UTF-16.
  if (tavrin3VdbeMemTranslate(out, ctx->encoding) != TAVRIN_OK) {
    tavrin3_result_error_nomem(ctx);
    return;
  }
  i64 n = out->length;
  // A zero tail is not part of length but counts towards the limit: 10 stored bytes with 5 pending
  // zeros measure 15. Numbers are exempt, since their length field means nothing.
  if (out->flags & MEM_ZeroTail) n += out->numeric.zeroCount;
  if ((out->flags & MEM_StrOrBlob) && n > resultLengthLimit(out)) tavrin3_result_error_toobig(ctx);
}

// Common path of the text and blob setters; blobs come in with enc 0. A failure other than
// TAVRIN_TOO_BIG is reported as out of memory.
void setResultStr(tavrin3_context* ctx, const void* s, i64 n, u8 enc, void (*destructor)(void*)) {
  const int rc = tavrin3VdbeMemSetStr(ctx->result, static_cast<const char*>(s), n, enc, destructor);
  if (rc == TAVRIN_TOO_BIG) {
    tavrin3_result_error_toobig(ctx);
  } else if (rc != TAVRIN_OK) {
    tavrin3_result_error_nomem(ctx);
  } else {
    finishResult(ctx);
  }
}

}  // namespace

void tavrin3_result_null(tavrin3_context* ctx) { tavrin3VdbeMemSetNull(ctx->result); }
void tavrin3_result_int(tavrin3_context* ctx, int value) { tavrin3VdbeMemSetInt64(ctx->result, value); }
void tavrin3_result_int64(tavrin3_context* ctx, tavrin3_int64 value) { tavrin3VdbeMemSetInt64(ctx->result, value); }
void tavrin3_result_double(tavrin3_context* ctx, double value) { tavrin3VdbeMemSetDouble(ctx->result, value); }

void tavrin3_result_text(tavrin3_context* ctx, const char* s, int n, void (*destructor)(void*)) {
  setResultStr(ctx, s, n, TAVRIN_UTF8, destructor);
}

void tavrin3_result_text64(tavrin3_context* ctx, const char* s, tavrin3_uint64 n, void (*destructor)(void*),
                           unsigned char encoding) {
  // The generic UTF-16 value must become the native order first, or the next line would take it
  // for an unknown encoding and treat the text as UTF-8.
  if (encoding == TAVRIN_UTF16) encoding = TAVRIN_UTF16NATIVE;
  if (encoding != TAVRIN_UTF16LE && encoding != TAVRIN_UTF16BE) encoding = TAVRIN_UTF8;
  // UTF-16 text is cut to whole two-byte units, so 7 bytes become 6.
  if (encoding != TAVRIN_UTF8) n &= ~static_cast<tavrin3_uint64>(1);
  // Lengths from 2^31 up do not fit a signed 32-bit int. The value never reaches the setter in
  // that case, so its destructor has to be run here.
  if (n >= 0x80000000ULL) {
    dropValue(ctx, s, destructor);
    tavrin3_result_error_toobig(ctx);
    return;
  }
  setResultStr(ctx, s, static_cast<i64>(n), encoding, destructor);
}

void tavrin3_result_text16(tavrin3_context* ctx, const void* s, int n, void (*destructor)(void*)) {
  // A negative length asks for reading up to the terminator and is passed on unchanged; other
  // lengths are rounded down to whole units.
  setResultStr(ctx, s, n < 0 ? n : (n & ~1), TAVRIN_UTF16NATIVE, destructor);
}
void tavrin3_result_text16le(tavrin3_context* ctx, const void* s, int n, void (*destructor)(void*)) {
  setResultStr(ctx, s, n < 0 ? n : (n & ~1), TAVRIN_UTF16LE, destructor);
}
void tavrin3_result_text16be(tavrin3_context* ctx, const void* s, int n, void (*destructor)(void*)) {
  setResultStr(ctx, s, n < 0 ? n : (n & ~1), TAVRIN_UTF16BE, destructor);
}

void tavrin3_result_blob(tavrin3_context* ctx, const void* p, int n, void (*destructor)(void*)) {
  // A blob has no terminator to search for, so a negative length cannot be resolved and is refused
  // as too big.
  if (n < 0) {
    dropValue(ctx, p, destructor);
    tavrin3_result_error_toobig(ctx);
    return;
  }
  setResultStr(ctx, p, n, 0, destructor);
}

void tavrin3_result_blob64(tavrin3_context* ctx, const void* p, tavrin3_uint64 n, void (*destructor)(void*)) {
  if (n >= 0x80000000ULL) {
    dropValue(ctx, p, destructor);
    tavrin3_result_error_toobig(ctx);
    return;
  }
  setResultStr(ctx, p, static_cast<i64>(n), 0, destructor);
}

// Negative sizes become an empty blob. Cast directly, -1 would turn into a huge unsigned number
// and be refused.
void tavrin3_result_zeroblob(tavrin3_context* ctx, int n) {
  (void)tavrin3_result_zeroblob64(ctx, n > 0 ? static_cast<tavrin3_uint64>(n) : 0);
}

int tavrin3_result_zeroblob64(tavrin3_context* ctx, tavrin3_uint64 n) {
  // The comparison is done in 64 bits before the size is narrowed to int, so a large n cannot wrap
  // into a small one. A refusal is both stored in the context and returned.
  if (n > static_cast<tavrin3_uint64>(resultLengthLimit(ctx->result))) {
    tavrin3_result_error_toobig(ctx);
    return TAVRIN_TOO_BIG;
  }
  tavrin3VdbeMemSetZeroBlob(ctx->result, static_cast<int>(n));
  return TAVRIN_OK;
}

void tavrin3_result_value(tavrin3_context* ctx, tavrin3_value* v) {
  if (tavrin3VdbeMemCopy(ctx->result, v) != TAVRIN_OK) {
    tavrin3_result_error_nomem(ctx);
    return;
  }
  // The source value may have another encoding or exceed this connection's limit, so a copy gets
  // the same treatment as a new string.
  finishResult(ctx);
}

void tavrin3_result_pointer(tavrin3_context* ctx, void* p, const char* typeName, void (*destructor)(void*)) {
  tavrin3VdbeMemSetPointer(ctx->result, p, typeName, destructor);
}

void tavrin3_result_subtype(tavrin3_context* ctx, unsigned int subtype) {
  // Just the low 8 bits are kept: 0x1FF is stored as 0xFF. The value already in the cell is not
  // replaced.
  ctx->result->subtype = static_cast<u8>(subtype);
  ctx->result->flags |= MEM_Subtype;
}

void tavrin3_result_error(tavrin3_context* ctx, const char* msg, int n) {
  // The error state is set apart from the message, so the call counts as failed even if storing
  // the text fails. The message is passed as transient, leaving the caller's buffer in the
  // caller's hands.
  ctx->errorState = TAVRIN_ERROR;
  (void)tavrin3VdbeMemSetStr(ctx->result, msg, n, TAVRIN_UTF8, TAVRIN_TRANSIENT);
}

void tavrin3_result_error16(tavrin3_context* ctx, const void* msg, int n) {
  ctx->errorState = TAVRIN_ERROR;
  (void)tavrin3VdbeMemSetStr(ctx->result, static_cast<const char*>(msg), n, TAVRIN_UTF16NATIVE, TAVRIN_TRANSIENT);
}

void tavrin3_result_error_code(tavrin3_context* ctx, int code) {
  // Zero would read as "no error set", so code 0 is recorded as -1. The standard text is filled in
  // just for a NULL result, which keeps a message set earlier. Call this after
  // tavrin3_result_error to combine both: in the reverse order, that function would overwrite the
  // code with TAVRIN_ERROR.
  ctx->errorState = code ? code : -1;
  if (ctx->result->flags & MEM_Null) {
    (void)tavrin3VdbeMemSetStr(ctx->result, tavrin3_errstr(code), -1, TAVRIN_UTF8, TAVRIN_STATIC);
  }
}

void tavrin3_result_error_toobig(tavrin3_context* ctx) {
  ctx->errorState = TAVRIN_TOO_BIG;
  (void)tavrin3VdbeMemSetStr(ctx->result, kTooBig, -1, TAVRIN_UTF8, TAVRIN_STATIC);
}

void tavrin3_result_error_nomem(tavrin3_context* ctx) {
  // The result becomes NULL with no message, as storing text might itself need memory.
  tavrin3VdbeMemSetNull(ctx->result);
  ctx->errorState = TAVRIN_NO_MEMORY;
  if (ctx->result->connection) tavrin3OomFault(ctx->result->connection);
}

void* tavrin3_aggregate_context(tavrin3_context* ctx, int n) {
  Mem* acc = ctx->accumulator;
  if (!acc) return nullptr;
  // Once allocated, the same block is returned for each later call and n is ignored. The first
  // call with a positive n therefore fixes the size.
  if (acc->flags & MEM_AggContext) return acc->data;
  // Asking with n of 0 or less does not allocate. A finaliser can use this to find out that no
  // step ever created the state: it gets nullptr.
  if (n <= 0) {
    tavrin3VdbeMemSetNull(acc);
    acc->data = nullptr;
    return nullptr;
  }
  if (tavrin3VdbeMemClearAndResize(acc, n) != TAVRIN_OK) return nullptr;
  acc->flags = MEM_AggContext;
  acc->numeric.def = ctx->func;
  // The function can rely on counters and pointers in its state starting out as zero.
  std::memset(acc->data, 0, static_cast<size_t>(n));
  return acc->data;
}

void* tavrin3_get_auxdata(tavrin3_context* ctx, int argIndex) {
  if (!ctx->vdbe) return nullptr;
  std::atomic_thread_fence(std::memory_order_acquire);
  for (AuxData* a = ctx->vdbe->auxData; a; a = a->next) {
    // Data under a non-negative index belongs to one call site, so argument 0 at instruction 12 is
    // not seen at instruction 20. A negative index is shared by the whole statement.
    if (a->argIndex == argIndex && (argIndex < 0 || a->instructionIndex == ctx->instructionIndex)) return a->p;
  }
  return nullptr;
}

void tavrin3_set_auxdata(tavrin3_context* ctx, int argIndex, void* p, void (*destructor)(void*)) {
  Vdbe* vdbe = ctx->vdbe;
  if (!vdbe) {
    // Ownership of p passes to this function even when nothing can be stored. The destructor runs
    // at once here and on allocation failure, so a caller must fetch the data again before using
    // it.
    if (destructor) destructor(p);
    return;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  AuxData* node = vdbe->auxData;
  while (node && !(node->argIndex == argIndex && (argIndex < 0 || node->instructionIndex == ctx->instructionIndex))) {
    node = node->next;
  }
  if (!node) {
    node = static_cast<AuxData*>(tavrin3DbMallocZero(vdbe->connection, sizeof(AuxData)));
    if (!node) {
      if (destructor) destructor(p);
      return;
    }
    node->instructionIndex = ctx->instructionIndex;
    node->argIndex = argIndex;
    node->next = vdbe->auxData;
    vdbe->auxData = node;
  } else if (node->destructor) {
    // An entry with the same key is reused: its old value is destroyed before the new one replaces
    // it, and the list does not grow.
    node->destructor(node->p);
  }
  node->p = p;
  node->destructor = destructor;
  // Tells the caller to drop auxiliary data of arguments that are not constant.
  if (ctx->errorState == 0) ctx->errorState = -1;
  std::atomic_thread_fence(std::memory_order_release);
}

void tavrin3VdbeDeleteAuxData(tavrin3_db* db, AuxData** list, int instructionIndex, int mask) {
  while (*list) {
    AuxData* node = *list;
    // A negative instruction index clears the whole list. Otherwise just entries of that
    // instruction are dropped, unless their argument's bit is set in mask: mask 5 keeps arguments
    // 0 and 2 and drops 1. Arguments above 31 have no bit and are dropped, and the order of the
    // tests keeps the shift in range. Negative indexes survive.
    const bool drop = instructionIndex < 0 || (node->instructionIndex == instructionIndex && node->argIndex >= 0 &&
                                               (node->argIndex > 31 || !(mask & (1u << node->argIndex))));
    if (drop) {
      if (node->destructor) node->destructor(node->p);
      *list = node->next;
      tavrin3DbFree(db, node);
    } else {
      // list points at the link that leads to the current node, so removing the head needs no
      // special case. It moves on just when a node is kept.
      list = &node->next;
    }
  }
}

void* tavrin3_user_data(tavrin3_context* ctx) { return ctx->func ? ctx->func->userData : nullptr; }

tavrin3_db* tavrin3_context_db_handle(tavrin3_context* ctx) { return ctx->result->connection; }
