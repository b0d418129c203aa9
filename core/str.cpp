// The string builder: growth within a capacity limit, appends, finishing, and the exported
// tavrin3_str_* functions.
#include <cstring>

#include "api/connection.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "core/util.h"

tavrin3_str tavrin3OomStr = {nullptr, nullptr, 0, 0, 0, TAVRIN_NO_MEMORY, 0};
PrintfSqlHooks tavrin3PrintfHooks = {nullptr, nullptr, nullptr, nullptr};

namespace {

// A zero limit marks a builder that must stay in the caller's buffer: text that does not fit is
// cut off instead of moving to allocated memory.
bool isFixed(const tavrin3_str* p) {
  return p->maxCapacity == 0;
}

// Copies only as many bytes as the enlarge call grants: all n after growth, the remaining room of
// a fixed buffer, or 0 on error. With a fixed capacity of 10 and length 6, appending 8 bytes
// copies 3 and leaves one byte for the terminator.
void enlargeAndAppend(tavrin3_str* p, const char* z, int n) {
  n = tavrin3StrAccumEnlarge(p, n);
  if (n > 0) {
    memcpy(&p->buffer[p->length], z, (size_t)n);
    p->length += (u32)n;
  }
}

// Copies text that is still in the caller's stack buffer into allocated memory.
char* strAccumFinishRealloc(tavrin3_str* p) {
  char* z = (char*)tavrin3DbMallocRaw(p->db, (u64)p->length + 1);
  if (z == nullptr) {
    // The builder is growable here, so this also drops its pointer to the caller's buffer.
    tavrin3StrAccumSetError(p, TAVRIN_NO_MEMORY);
    return nullptr;
  }
  // The extra byte is the terminator, which tavrin3StrAccumFinish writes before calling here.
  memcpy(z, p->buffer, (size_t)p->length + 1);
  p->buffer = z;
  p->printfFlags |= PRINTF_MALLOCED;
  return z;
}

}  // namespace

void tavrin3StrAccumInit(tavrin3_str* str, tavrin3_db* db, char* buf, int n, int maxCapacity) {
  str->db = db;
  str->buffer = buf;
  str->capacity = n > 0 ? (u32)n : 0;
  str->maxCapacity = maxCapacity > 0 ? (u32)maxCapacity : 0;
  // A stack buffer larger than the limit must not let longer text through.
  if (str->maxCapacity > 0 && str->capacity > str->maxCapacity) str->capacity = str->maxCapacity;
  str->length = 0;
  str->error = 0;
  str->printfFlags = 0;
}

// Frees the buffer only if the builder allocated it. The error and the limit stay as they were, so
// a builder that has failed keeps refusing appends after a reset.
void tavrin3StrAccumReset(tavrin3_str* p) {
  if (p == &tavrin3OomStr) return;
  if (p->printfFlags & PRINTF_MALLOCED) {
    tavrin3DbFree(p->db, p->buffer);
    p->printfFlags &= (u8)~PRINTF_MALLOCED;
  }
  p->buffer = nullptr;
  p->capacity = 0;
  p->length = 0;
}

void tavrin3StrAccumSetError(tavrin3_str* p, u8 error) {
  if (p == &tavrin3OomStr) return;
  p->error = error;
  // A fixed buffer keeps its (truncated) text; a growable one discards it.
  if (error != 0 && !isFixed(p)) tavrin3StrAccumReset(p);
  if (error == TAVRIN_TOO_BIG && p->db != nullptr && tavrin3PrintfHooks.tooBig != nullptr) {
    tavrin3PrintfHooks.tooBig(p->db);
  }
}

// Makes room for n more bytes plus a terminator and returns how many the caller may now write,
// which can be fewer than n. Once an error is set the answer is always 0.
int tavrin3StrAccumEnlarge(tavrin3_str* p, i64 n) {
  if (p->error) return 0;
  if (isFixed(p)) {
    tavrin3StrAccumSetError(p, TAVRIN_TOO_BIG);
    // Signed 64-bit arithmetic lets a zero-capacity buffer give -1 here instead of wrapping to a
    // huge unsigned value.
    i64 room = (i64)p->capacity - p->length - 1;
    return room > 0 ? (int)room : 0;
  }
  // Text in the caller's buffer must not reach the reallocator, so null requests a new block and
  // the text is copied over further down.
  char* old = (p->printfFlags & PRINTF_MALLOCED) ? p->buffer : nullptr;
  i64 want = (i64)p->length + n + 1;
  // With length 100 and n 20, want is 121 and becomes 221 if the limit allows. Under a limit of
  // 150 it stays 121, so the spare space is given up before the append is refused.
  if (want + p->length <= p->maxCapacity) want += p->length;  // roughly double
  if (want > p->maxCapacity) {
    tavrin3StrAccumSetError(p, TAVRIN_TOO_BIG);
    return 0;
  }
  char* fresh =
      p->db ? (char*)tavrin3DbRealloc(p->db, old, (u64)want) : (char*)tavrin3Realloc(old, (u64)want);
  if (fresh == nullptr) {
    tavrin3StrAccumSetError(p, TAVRIN_NO_MEMORY);  // frees the old buffer, which is still valid
    return 0;
  }
  if (old == nullptr && p->length > 0) memcpy(fresh, p->buffer, p->length);
  p->buffer = fresh;
  // The block may be larger than asked for; the limit still holds for the text.
  i64 real = p->db ? tavrin3DbMallocSize(p->db, fresh) : tavrin3MallocSize(fresh);
  p->capacity = (u32)(real < p->maxCapacity ? real : p->maxCapacity);
  p->printfFlags |= PRINTF_MALLOCED;
  return (int)n;
}

// Terminates the text and returns it, or null if there is no buffer. A growable builder still
// using the caller's buffer gets an allocated copy, so its result outlives that buffer; a fixed
// one returns the caller's buffer itself.
char* tavrin3StrAccumFinish(tavrin3_str* p) {
  if (p->buffer == nullptr) return nullptr;
  p->buffer[p->length] = 0;
  if (!isFixed(p) && !(p->printfFlags & PRINTF_MALLOCED)) return strAccumFinishRealloc(p);
  return p->buffer;
}

extern "C" {

void tavrin3_str_append(tavrin3_str* p, const char* z, int n) {
  if (p == nullptr || z == nullptr || n <= 0 || p->error) return;
  // Reaching capacity exactly also counts as full, because one byte is kept for the terminator: at
  // capacity 10 and length 6, 3 bytes fit but 4 do not. The sum is 64-bit so it cannot wrap.
  if ((u64)p->length + (u64)n >= p->capacity) {
    enlargeAndAppend(p, z, n);
  } else {
    memcpy(&p->buffer[p->length], z, (size_t)n);
    p->length += (u32)n;
  }
}

void tavrin3_str_appendall(tavrin3_str* p, const char* z) {
  tavrin3_str_append(p, z, tavrin3Strlen30(z));
}

void tavrin3_str_appendchar(tavrin3_str* p, int n, char c) {
  if (p == nullptr || n <= 0 || p->error) return;
  // n is replaced by the granted count, so a fixed buffer is filled only up to its remaining room.
  if ((u64)p->length + (u64)n >= p->capacity && (n = tavrin3StrAccumEnlarge(p, n)) <= 0) return;
  memset(&p->buffer[p->length], (unsigned char)c, (size_t)n);
  p->length += (u32)n;
}

void tavrin3_str_appendf(tavrin3_str* p, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  tavrin3_str_vappendf(p, format, ap);
  va_end(ap);
}

// The connection only supplies the length limit. The builder itself gets a null connection, so its
// text comes from the general allocator.
tavrin3_str* tavrin3_str_new(tavrin3_db* db) {
  tavrin3_str* p = (tavrin3_str*)tavrin3_malloc64(sizeof(tavrin3_str));
  if (p == nullptr) return &tavrin3OomStr;
  int limit =
      db && db->limits[TAVRIN_LIMIT_LENGTH] > 0 ? db->limits[TAVRIN_LIMIT_LENGTH] : (int)kStrMaxLength;
  tavrin3StrAccumInit(p, nullptr, nullptr, 0, limit);
  return p;
}

// Frees the builder but not its text, which passes to the caller; p must not be used afterwards.
char* tavrin3_str_finish(tavrin3_str* p) {
  if (p == nullptr || p == &tavrin3OomStr) return nullptr;
  char* z = tavrin3StrAccumFinish(p);
  tavrin3_free(p);
  return z;
}

int tavrin3_str_errcode(tavrin3_str* p) {
  return p ? p->error : TAVRIN_NO_MEMORY;
}

int tavrin3_str_length(tavrin3_str* p) {
  return p ? (int)p->length : 0;
}

// The returned text still belongs to the builder, and a later append may move or free it.
char* tavrin3_str_value(tavrin3_str* p) {
  if (p == nullptr || p->length == 0) return nullptr;
  p->buffer[p->length] = 0;
  return p->buffer;
}

void tavrin3_str_reset(tavrin3_str* p) {
  if (p == nullptr) return;
  tavrin3StrAccumReset(p);
}

}  // extern "C"
