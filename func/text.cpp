// The text and blob functions: length, instr, substr, trim, replace, upper, lower, hex, unicode,
// char, quote, printf, zeroblob, randomblob, typeof and subtype.
#include <cstdint>
#include <cstring>

#include "core/malloc.h"
#include "core/printf.h"
#include "core/util.h"
#include "func/core_funcs.h"
#include "func/func_internal.h"

namespace func {

const u8 kUtf8LeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

int writeUtf8(u8* out, u32 c) {
  if (c < 0x80) {
    out[0] = static_cast<u8>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<u8>(0xC0 | (c >> 6));
    out[1] = static_cast<u8>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<u8>(0xE0 | (c >> 12));
    out[1] = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<u8>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<u8>(0xF0 | ((c >> 18) & 0x07));
  out[1] = static_cast<u8>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<u8>(0x80 | (c & 0x3F));
  return 4;
}

void* contextMalloc(tavrin3_context* ctx, i64 n) {
  if (n > lengthLimit(ctx)) {
    tavrin3_result_error_toobig(ctx);
    return nullptr;
  }
  void* p = tavrin3DbMallocRaw(contextDb(ctx), static_cast<u64>(n > 0 ? n : 1));
  if (p == nullptr) tavrin3_result_error_nomem(ctx);
  return p;
}

namespace {

inline bool isNull(tavrin3_value* v) { return tavrin3_value_type(v) == TAVRIN_NULL; }


// Characters in z before its end or its first zero byte.
int charCount(const u8* z, const u8* end) {
  int n = 0;
  while (z < end && *z != 0) {
    z = skipUtf8(z, end);
    n++;
  }
  return n;
}

// Takes over a buffer from the connection's allocator as the text (or blob) result.
void resultOwned(tavrin3_context* ctx, u8* p, i64 n, bool blob) {
  if (blob) {
    tavrin3_result_blob64(ctx, p, static_cast<tavrin3_uint64>(n), TAVRIN_DYNAMIC);
  } else {
    tavrin3_result_text64(ctx, reinterpret_cast<char*>(p), static_cast<tavrin3_uint64>(n), TAVRIN_DYNAMIC,
                          TAVRIN_UTF8);
  }
}

void freeIn(tavrin3_context* ctx, void* p) { tavrin3DbFree(contextDb(ctx), p); }

}  // namespace

void lengthFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  switch (tavrin3_value_type(argv[0])) {
    case TAVRIN_BLOB:
      tavrin3_result_int(ctx, tavrin3_value_bytes(argv[0]));
      return;
    case TAVRIN_NULL:
      return;
    default: {
      TextView t;
      if (!readText(ctx, argv[0], &t)) return;
      tavrin3_result_int(ctx, charCount(t.z, t.z + t.n));
    }
  }
}

void instrFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  const int typeHaystack = tavrin3_value_type(argv[0]);
  const int typeNeedle = tavrin3_value_type(argv[1]);
  if (typeHaystack == TAVRIN_NULL || typeNeedle == TAVRIN_NULL) return;
  tavrin3_value* copyHaystack = nullptr;
  tavrin3_value* copyNeedle = nullptr;
  const u8* haystack;
  const u8* needle;
  int nHaystack, nNeedle;
  bool isText = true;
  if (typeHaystack == TAVRIN_BLOB && typeNeedle == TAVRIN_BLOB) {
    haystack = static_cast<const u8*>(tavrin3_value_blob(argv[0]));
    nHaystack = tavrin3_value_bytes(argv[0]);
    needle = static_cast<const u8*>(tavrin3_value_blob(argv[1]));
    nNeedle = tavrin3_value_bytes(argv[1]);
    isText = false;
  } else if (typeHaystack != TAVRIN_BLOB && typeNeedle != TAVRIN_BLOB) {
    haystack = tavrin3_value_text(argv[0]);
    nHaystack = tavrin3_value_bytes(argv[0]);
    needle = tavrin3_value_text(argv[1]);
    nNeedle = tavrin3_value_bytes(argv[1]);
  } else {
    // Reading a blob as text would change the argument cell; read copies instead.
    copyHaystack = tavrin3_value_dup(argv[0]);
    copyNeedle = tavrin3_value_dup(argv[1]);
    haystack = copyHaystack ? tavrin3_value_text(copyHaystack) : nullptr;
    nHaystack = copyHaystack ? tavrin3_value_bytes(copyHaystack) : 0;
    needle = copyNeedle ? tavrin3_value_text(copyNeedle) : nullptr;
    nNeedle = copyNeedle ? tavrin3_value_bytes(copyNeedle) : 0;
  }
  // Text of a non-NULL value is never null but for memory; a blob is null only when empty.
  const bool failed = isText ? (haystack == nullptr || needle == nullptr)
                             : ((nHaystack > 0 && haystack == nullptr) || (nNeedle > 0 && needle == nullptr));
  if (failed) {
    tavrin3_result_error_nomem(ctx);
    tavrin3_value_free(copyHaystack);
    tavrin3_value_free(copyNeedle);
    return;
  }
  int position = 1;
  if (nNeedle > 0) {
    const u8 first = needle[0];
    while (nNeedle <= nHaystack && (haystack[0] != first || memcmp(haystack, needle, static_cast<size_t>(nNeedle)) != 0)) {
      position++;
      do {
        haystack++;
        nHaystack--;
      } while (isText && nHaystack > 0 && (haystack[0] & 0xC0) == 0x80);
    }
    if (nNeedle > nHaystack) position = 0;
  }
  tavrin3_result_int(ctx, position);
  tavrin3_value_free(copyHaystack);
  tavrin3_value_free(copyNeedle);
}

void substrFunc(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  if (isNull(argv[1]) || (argc == 3 && isNull(argv[2]))) return;
  const bool blob = tavrin3_value_type(argv[0]) == TAVRIN_BLOB;
  i64 p1 = static_cast<int>(static_cast<u32>(tavrin3_value_int64(argv[1])));
  const u8* z;
  i64 length = 0;
  int n;
  if (blob) {
    n = tavrin3_value_bytes(argv[0]);
    z = static_cast<const u8*>(tavrin3_value_blob(argv[0]));
    length = n;
    if (z == nullptr && n > 0) {
      tavrin3_result_error_nomem(ctx);
      return;
    }
  } else {
    TextView t;
    if (!readText(ctx, argv[0], &t)) return;
    z = t.z;
    n = t.n;
    if (p1 < 0) length = charCount(z, z + n);
  }
  i64 p2;
  bool negativeLength = false;
  if (argc == 3) {
    p2 = static_cast<int>(static_cast<u32>(tavrin3_value_int64(argv[2])));
    if (p2 < 0) {
      p2 = -p2;
      negativeLength = true;
    }
  } else {
    p2 = lengthLimit(ctx);
  }
  if (p1 < 0) {
    p1 += length;
    if (p1 < 0) {
      p2 += p1;
      if (p2 < 0) p2 = 0;
      p1 = 0;
    }
  } else if (p1 > 0) {
    p1--;
  } else if (p2 > 0) {
    p2--;
  }
  if (negativeLength) {
    p1 -= p2;
    if (p1 < 0) {
      p2 += p1;
      p1 = 0;
    }
  }
  if (blob) {
    if (p1 >= length) {
      p1 = 0;
      p2 = 0;
    } else if (p2 > length - p1) {
      p2 = length - p1;
    }
    tavrin3_result_blob64(ctx, p2 > 0 ? static_cast<const void*>(z + p1) : "", static_cast<tavrin3_uint64>(p2), TAVRIN_TRANSIENT);
    return;
  }
  const u8* end = z + n;
  while (z < end && *z != 0 && p1 > 0) {
    z = skipUtf8(z, end);
    p1--;
  }
  const u8* stop = z;
  while (stop < end && *stop != 0 && p2 > 0) {
    stop = skipUtf8(stop, end);
    p2--;
  }
  tavrin3_result_text64(ctx, reinterpret_cast<const char*>(z), static_cast<tavrin3_uint64>(stop - z),
                        TAVRIN_TRANSIENT, TAVRIN_UTF8);
}

void trimFunc(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  TextView in;
  if (!readText(ctx, argv[0], &in)) return;
  static const u8 kSpace[] = {' '};
  const u8* oneChar[1] = {kSpace};
  int oneLength[1] = {1};
  const u8** chars = oneChar;
  int* lengths = oneLength;
  int nChar = 1;
  void* allocated = nullptr;
  if (argc == 2) {
    TextView set;
    if (!readText(ctx, argv[1], &set)) return;
    nChar = 0;
    for (const u8* p = set.z; p < set.z + set.n; p = skipUtf8(p, set.z + set.n)) nChar++;
    if (nChar > 0) {
      allocated = contextMalloc(ctx, static_cast<i64>(nChar) * static_cast<i64>(sizeof(u8*) + sizeof(int)));
      if (allocated == nullptr) return;
      chars = static_cast<const u8**>(allocated);
      lengths = reinterpret_cast<int*>(&chars[nChar]);
      int i = 0;
      for (const u8* p = set.z; p < set.z + set.n; i++) {
        const u8* next = skipUtf8(p, set.z + set.n);
        chars[i] = p;
        lengths[i] = static_cast<int>(next - p);
        p = next;
      }
    }
  }
  const u8* z = in.z;
  int n = in.n;
  if (nChar > 0) {
    const auto flags = reinterpret_cast<uintptr_t>(tavrin3_user_data(ctx));
    if (flags & 1) {
      while (n > 0) {
        int k = 0;
        while (k < nChar && !(lengths[k] <= n && memcmp(z, chars[k], static_cast<size_t>(lengths[k])) == 0)) k++;
        if (k >= nChar) break;
        z += lengths[k];
        n -= lengths[k];
      }
    }
    if (flags & 2) {
      while (n > 0) {
        int k = 0;
        while (k < nChar &&
               !(lengths[k] <= n && memcmp(z + n - lengths[k], chars[k], static_cast<size_t>(lengths[k])) == 0)) {
          k++;
        }
        if (k >= nChar) break;
        n -= lengths[k];
      }
    }
  }
  freeIn(ctx, allocated);
  tavrin3_result_text(ctx, reinterpret_cast<const char*>(z), n, TAVRIN_TRANSIENT);
}

void replaceFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  TextView str, pattern, rep;
  if (!readText(ctx, argv[0], &str) || !readText(ctx, argv[1], &pattern)) return;
  if (pattern.n == 0) {
    tavrin3_result_value(ctx, argv[0]);
    return;
  }
  if (!readText(ctx, argv[2], &rep)) return;
  // The texts were read in argument order; reading a later argument never moves an earlier one.
  const i64 limit = lengthLimit(ctx);
  const i64 lastStart = static_cast<i64>(str.n) - pattern.n;
  auto occursAt = [&](i64 i) {
    return str.z[i] == pattern.z[0] && memcmp(&str.z[i], pattern.z, static_cast<size_t>(pattern.n)) == 0;
  };
  i64 outSize = static_cast<i64>(str.n) + 1;
  if (outSize > limit) {
    tavrin3_result_error_toobig(ctx);
    return;
  }
  if (rep.n > pattern.n) {
    // Counting the occurrences first gives the exact size: a result past the limit is refused
    // before anything is allocated, and the buffer is allocated once.
    i64 count = 0;
    for (i64 i = 0; i <= lastStart; i++) {
      if (occursAt(i)) {
        count++;
        i += pattern.n - 1;
      }
    }
    outSize += count * (rep.n - pattern.n);
    if (outSize - 1 > limit) {
      tavrin3_result_error_toobig(ctx);
      return;
    }
  }
  // outSize counts the terminator; only the text itself is held to the limit.
  auto* out = static_cast<u8*>(tavrin3DbMallocRaw(contextDb(ctx), static_cast<u64>(outSize)));
  if (out == nullptr) {
    tavrin3_result_error_nomem(ctx);
    return;
  }
  i64 i = 0, j = 0;
  for (; i <= lastStart; i++) {
    if (!occursAt(i)) {
      out[j++] = str.z[i];
      continue;
    }
    memcpy(&out[j], rep.z, static_cast<size_t>(rep.n));
    j += rep.n;
    i += pattern.n - 1;
  }
  const i64 tail = str.n - i;
  if (tail > 0) {
    memcpy(&out[j], &str.z[i], static_cast<size_t>(tail));
    j += tail;
  }
  out[j] = 0;
  resultOwned(ctx, out, j, false);
}

namespace {

template <bool kUpper>
void changeCase(tavrin3_context* ctx, tavrin3_value* v) {
  TextView t;
  if (!readText(ctx, v, &t)) return;
  auto* out = static_cast<u8*>(contextMalloc(ctx, static_cast<i64>(t.n) + 1));
  if (out == nullptr) return;
  for (int i = 0; i < t.n; i++) {
    out[i] = static_cast<u8>(kUpper ? tavrin3Toupper(t.z[i]) : tavrin3Tolower(t.z[i]));
  }
  out[t.n] = 0;
  resultOwned(ctx, out, t.n, false);
}

}  // namespace

void upperFunc(tavrin3_context* ctx, int, tavrin3_value** argv) { changeCase<true>(ctx, argv[0]); }
void lowerFunc(tavrin3_context* ctx, int, tavrin3_value** argv) { changeCase<false>(ctx, argv[0]); }

void hexFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  static const char kDigits[] = "0123456789ABCDEF";
  // The size is known before a zero-filled blob is expanded, so an oversized one costs nothing.
  const int n = tavrin3_value_bytes(argv[0]);
  auto* out = static_cast<u8*>(contextMalloc(ctx, static_cast<i64>(n) * 2 + 1));
  if (out == nullptr) return;
  const auto* p = static_cast<const u8*>(tavrin3_value_blob(argv[0]));
  if (p == nullptr && n > 0) {
    freeIn(ctx, out);
    tavrin3_result_error_nomem(ctx);
    return;
  }
  for (int i = 0; i < n; i++) {
    out[2 * i] = static_cast<u8>(kDigits[p[i] >> 4]);
    out[2 * i + 1] = static_cast<u8>(kDigits[p[i] & 0xF]);
  }
  out[2 * static_cast<i64>(n)] = 0;
  resultOwned(ctx, out, 2 * static_cast<i64>(n), false);
}

void unicodeFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  TextView t;
  if (!readText(ctx, argv[0], &t) || t.n == 0) return;
  const u8* z = t.z;
  tavrin3_result_int(ctx, static_cast<int>(readUtf8(&z, t.z + t.n)));
}

void charFunc(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  auto* out = static_cast<u8*>(tavrin3DbMallocRaw(contextDb(ctx), static_cast<u64>(argc) * 4 + 1));
  if (out == nullptr) {
    tavrin3_result_error_nomem(ctx);
    return;
  }
  i64 n = 0;
  for (int i = 0; i < argc; i++) {
    i64 x = tavrin3_value_int64(argv[i]);
    if (x < 0 || x > 0x10FFFF) x = 0xFFFD;
    n += writeUtf8(out + n, static_cast<u32>(x));
  }
  out[n] = 0;
  resultOwned(ctx, out, n, false);
}

void quoteFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  tavrin3_str str;
  tavrin3StrAccumInit(&str, contextDb(ctx), nullptr, 0, lengthLimit(ctx));
  tavrin3_value* v = argv[0];
  switch (tavrin3_value_type(v)) {
    case TAVRIN_INTEGER:
      tavrin3_str_appendf(&str, "%lld", static_cast<long long>(tavrin3_value_int64(v)));
      break;
    case TAVRIN_FLOAT: {
      const double r = tavrin3_value_double(v);
      tavrin3_str_appendf(&str, "%!.15g", r);
      double back = 0;
      if (str.error == 0 && str.buffer != nullptr) {
        (void)tavrin3AtoF(str.buffer, &back, static_cast<int>(str.length), kEncUtf8);
      }
      // Fifteen digits do not always give the same double back; twenty always do.
      if (str.error == 0 && back != r) {
        tavrin3StrAccumReset(&str);
        tavrin3_str_appendf(&str, "%!.20e", r);
      }
      break;
    }
    case TAVRIN_TEXT: {
      const auto* z = reinterpret_cast<const char*>(tavrin3_value_text(v));
      if (z == nullptr) {
        tavrin3StrAccumSetError(&str, TAVRIN_NO_MEMORY);
      } else {
        tavrin3_str_appendf(&str, "%Q", z);
      }
      break;
    }
    case TAVRIN_BLOB: {
      static const char kDigits[] = "0123456789ABCDEF";
      const int n = tavrin3_value_bytes(v);
      if (tavrin3StrAccumEnlarge(&str, 2 * static_cast<i64>(n) + 4) <= 0) break;
      const auto* p = static_cast<const u8*>(tavrin3_value_blob(v));
      if (p == nullptr && n > 0) {
        tavrin3StrAccumSetError(&str, TAVRIN_NO_MEMORY);
      } else {
        char* out = str.buffer + str.length;
        *out++ = 'X';
        *out++ = '\'';
        for (int i = 0; i < n; i++) {
          *out++ = kDigits[p[i] >> 4];
          *out++ = kDigits[p[i] & 0xF];
        }
        *out++ = '\'';
        str.length = static_cast<u32>(out - str.buffer);
      }
      break;
    }
    default:
      tavrin3_str_append(&str, "NULL", 4);
      break;
  }
  tavrin3ResultStrAccum(ctx, &str);
}

namespace {

// The fewest bytes the format writes with these arguments: its literal text, every width, and
// the precision of %c (repetitions) and of the integer conversions (digits). The engine grows its
// buffer step by step while it repeats a character, so a result known to pass the length limit
// is refused here before that growth allocates anything.
i64 formatLowerBound(const char* format, int argc, tavrin3_value** argv) {
  int next = 0;
  auto intArgument = [&]() -> int { return next < argc ? static_cast<int>(tavrin3_value_int64(argv[next++])) : 0; };
  i64 total = 0;
  for (const char* p = format; *p; p++) {
    if (*p != '%') {
      total++;
      continue;
    }
    if (*++p == 0) return total + 1;
    while (*p != 0 && strchr("-+ #!0,", *p) != nullptr) p++;
    i64 width = 0;
    if (*p == '*') {
      const int w = intArgument();
      width = w == INT32_MIN ? 0 : (w < 0 ? -static_cast<i64>(w) : w);
      p++;
    } else {
      while (tavrin3Isdigit(*p)) width = (width * 10 + (*p++ - '0')) & 0x7fffffff;
    }
    i64 precision = -1;
    if (*p == '.') {
      p++;
      if (*p == '*') {
        const int v = intArgument();
        precision = v == INT32_MIN ? -1 : (v < 0 ? -static_cast<i64>(v) : v);
        p++;
      } else {
        precision = 0;
        while (tavrin3Isdigit(*p)) precision = (precision * 10 + (*p++ - '0')) & 0x7fffffff;
      }
    }
    while (*p == 'l') p++;
    i64 least = 0;
    switch (*p) {
      case '%':
        total++;
        continue;
      case 'n':
        continue;  // consumes nothing from SQL arguments
      case 'c':
        next++;
        least = precision > 1 ? precision : 1;
        break;
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        next++;
        least = precision > 1 ? precision : 1;
        break;
      case 'f': case 'e': case 'E': case 'g': case 'G': case 's': case 'z': case 'q': case 'Q': case 'w':
      case 'p': case 'r':
        next++;
        break;
      default:
        return total;  // formatting stops here (internal or unknown conversion, or the end)
    }
    total += width > least ? width : least;
  }
  return total;
}

}  // namespace

void printfFunc(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  TextView f;
  if (argc < 1 || !readText(ctx, argv[0], &f)) return;
  const char* format = reinterpret_cast<const char*>(f.z);
  if (formatLowerBound(format, argc - 1, argv + 1) > lengthLimit(ctx)) {
    tavrin3_result_error_toobig(ctx);
    return;
  }
  PrintfArguments args{argc - 1, 0, argv + 1, &tavrin3SqlValueReader};
  tavrin3_str str;
  tavrin3StrAccumInit(&str, contextDb(ctx), nullptr, 0, lengthLimit(ctx));
  tavrin3StrAccumFormatSql(&str, format, &args);
  tavrin3ResultStrAccum(ctx, &str);
}

void zeroblobFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  i64 n = tavrin3_value_int64(argv[0]);
  if (n < 0) n = 0;
  (void)tavrin3_result_zeroblob64(ctx, static_cast<tavrin3_uint64>(n));
}

void randomBlob(tavrin3_context* ctx, int, tavrin3_value** argv) {
  i64 n = tavrin3_value_int64(argv[0]);
  if (n < 1) n = 1;
  auto* p = static_cast<u8*>(contextMalloc(ctx, n));
  if (p == nullptr) return;
  tavrin3_randomness(static_cast<int>(n), p);
  resultOwned(ctx, p, n, true);
}

void typeofFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  static const char* const kNames[] = {"integer", "real", "text", "blob", "null"};
  const int type = tavrin3_value_type(argv[0]);
  tavrin3_result_text(ctx, kNames[(type - 1) % 5], -1, TAVRIN_STATIC);
}

void subtypeFunc(tavrin3_context* ctx, int, tavrin3_value** argv) {
  tavrin3_result_int(ctx, static_cast<int>(tavrin3_value_subtype(argv[0])));
}

}  // namespace func

namespace {

i64 readInt64(tavrin3_value* v) { return tavrin3_value_int64(v); }
double readDouble(tavrin3_value* v) { return tavrin3_value_double(v); }
const char* readText(tavrin3_value* v) { return reinterpret_cast<const char*>(tavrin3_value_text(v)); }

}  // namespace

const PrintfValueReader tavrin3SqlValueReader = {readInt64, readDouble, readText};

void tavrin3ResultStrAccum(tavrin3_context* ctx, tavrin3_str* str) {
  if (str->error != 0) {
    const u8 error = str->error;
    tavrin3StrAccumReset(str);
    if (error == TAVRIN_TOO_BIG) {
      tavrin3_result_error_toobig(ctx);
    } else {
      tavrin3_result_error_nomem(ctx);
    }
    return;
  }
  const u32 n = str->length;
  char* z = tavrin3StrAccumFinish(str);
  if (z == nullptr) {
    if (str->error != 0) {
      tavrin3_result_error_nomem(ctx);
    } else {
      tavrin3_result_text(ctx, "", 0, TAVRIN_STATIC);
    }
    return;
  }
  tavrin3_result_text64(ctx, z, n, TAVRIN_DYNAMIC, TAVRIN_UTF8);
}
