// The formatting loop and its conversions (integers, reals in quadruple precision, strings, SQL
// quoting, characters, tokens), plus the allocating and fixed-buffer entry points.
#include <cstdint>
#include <cstring>

#include "api/connection.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "core/quad.h"
#include "core/util.h"

namespace {

enum Kind : u8 {
  kRadix,      // o x X
  kDecimal,    // d i u (the only ones that take ",")
  kOrdinal,    // r
  kPointer,    // p
  kFloat,      // f
  kExp,        // e E
  kGeneric,    // g G
  kString,     // s
  kDynString,  // z
  kPercent,    // %
  kChar,       // c
  kSize,       // n
  kSqlBody,    // q
  kSqlQuoted,  // Q
  kSqlIdent,   // w
  kToken,      // T
  kSrcItem,    // S
};

struct Conversion {
  char letter;
  u8 base;
  bool isSigned;
  Kind kind;
  u8 charset;  // offset into kDigits (digits), or of the exponent letter for reals
  u8 prefix;   // offset into kPrefix of the "#" prefix (0: none)
};

// From this precision on, an integer's digits (with sign, prefix and separators) may not fit the
// work buffer.
constexpr int kWideIntPrecision = 37;

constexpr char kDigits[] = "0123456789ABCDEF0123456789abcdef";
// Alternate-form prefixes, stored reversed because they are written from the end: "0", "0x", "0X".
constexpr char kPrefix[] = "-x0\000X0";

constexpr Conversion kConversions[] = {
    {'d', 10, true, kDecimal, 0, 0},   {'s', 0, false, kString, 0, 0},   {'g', 0, true, kGeneric, 30, 0},
    {'z', 0, false, kDynString, 0, 0}, {'q', 0, false, kSqlBody, 0, 0},  {'Q', 0, false, kSqlQuoted, 0, 0},
    {'w', 0, false, kSqlIdent, 0, 0},  {'c', 0, false, kChar, 0, 0},     {'o', 8, false, kRadix, 0, 2},
    {'u', 10, false, kDecimal, 0, 0},  {'x', 16, false, kRadix, 16, 1},  {'X', 16, false, kRadix, 0, 4},
    {'f', 0, true, kFloat, 0, 0},      {'e', 0, true, kExp, 30, 0},      {'E', 0, true, kExp, 14, 0},
    {'G', 0, true, kGeneric, 14, 0},   {'i', 10, true, kDecimal, 0, 0},  {'n', 0, false, kSize, 0, 0},
    {'%', 0, false, kPercent, 0, 0},   {'p', 16, false, kPointer, 0, 1}, {'T', 0, false, kToken, 0, 0},
    {'S', 0, false, kSrcItem, 0, 0},   {'r', 10, true, kOrdinal, 0, 0},
};
static_assert(sizeof(kConversions) / sizeof(kConversions[0]) == 23);

const Conversion* findConversion(char c) {
  for (const Conversion& k : kConversions) {
    if (k.letter == c) return &k;
  }
  return nullptr;
}

// Where the arguments come from: a va_list, or an SQL argument list.
struct ArgSource {
  va_list* ap;
  PrintfArguments* sql;

  tavrin3_value* next() {
    if (sql->used >= sql->count) return nullptr;
    return sql->values[sql->used++];
  }
  i64 sqlInt() {
    tavrin3_value* v = next();
    return v && sql->reader && sql->reader->toInt64 ? sql->reader->toInt64(v) : 0;
  }
  double sqlDouble() {
    tavrin3_value* v = next();
    return v && sql->reader && sql->reader->toDouble ? sql->reader->toDouble(v) : 0.0;
  }
  const char* sqlText() {
    tavrin3_value* v = next();
    return v && sql->reader && sql->reader->toText ? sql->reader->toText(v) : nullptr;
  }
  int intArg() { return sql ? (int)sqlInt() : va_arg(*ap, int); }
};

// A temporary buffer for a conversion wider than the work buffer; null (with the builder's error
// set) when it would pass the builder's limit or memory is short.
char* tempBuffer(tavrin3_str* p, i64 n) {
  if (p->error) return nullptr;
  i64 limit = p->maxCapacity;
  // A fixed builder keeps at most its capacity of the text; the slack covers the margin of the
  // size estimates, so that a conversion whose text would fit is never refused.
  if (limit == 0 && (p->printfFlags & PRINTF_TEMPBUF)) limit = (i64)p->capacity + kPrintfBufferSize;
  if (n > limit) {
    tavrin3StrAccumSetError(p, TAVRIN_TOO_BIG);
    return nullptr;
  }
  char* z = (char*)tavrin3DbMallocRaw(p->db, (u64)n);
  if (z == nullptr) tavrin3StrAccumSetError(p, TAVRIN_NO_MEMORY);
  return z;
}

// The digits of a quad 0 <= v < 10, one at a time: each step takes the integer part and
// multiplies the rest by 10 in quadruple precision. The value is kept as v * 2^112 in a 128-bit
// integer (exact, since a quad below 10 is a multiple of 2^-112) and the product is rounded to 113
// significant bits, nearest-even, exactly as the quad multiplication rounds, which is several
// times faster than the compiler's software quad arithmetic. At most `count` significant digits
// are produced; later positions print "0".
class DigitSource {
 public:
  DigitSource(Quad v, int count) : k_((unsigned __int128)(v * kOne)), count_(count) {}
  char next() {
    if (count_ <= 0) return '0';
    count_--;
    int d = (int)(k_ >> 112);
    if (d > 9) d = 9;
    k_ -= (unsigned __int128)d << 112;
    k_ *= 10;  // below 10 * 2^112 < 2^116: no overflow
    if (k_ >> 113) {
      int bits = 128 - __builtin_clzll((u64)(k_ >> 64));
      int shift = bits - 113;  // 1..3
      unsigned __int128 rem = k_ & ((((unsigned __int128)1) << shift) - 1);
      unsigned __int128 half = ((unsigned __int128)1) << (shift - 1);
      k_ -= rem;
      if (rem > half || (rem == half && ((k_ >> shift) & 1))) k_ += ((unsigned __int128)1) << shift;
    }
    return (char)('0' + d);
  }

 private:
  static constexpr Quad kOne = 5192296858534827628530496329220096.0Q;  // 2^112
  unsigned __int128 k_;
  int count_;
};

// 0.5 * 10^-p in quadruple precision. Every power of ten is applied (a precision of 4096 or more
// must not wrap around to a coarse rounder that would change visible digits); once the rounder
// has underflowed to zero further factors change nothing, which bounds the loop.
Quad realRounder(int p) {
  static const Quad kRound[10] = {5.0e-1Q, 5.0e-2Q, 5.0e-3Q, 5.0e-4Q, 5.0e-5Q,
                                  5.0e-6Q, 5.0e-7Q, 5.0e-8Q, 5.0e-9Q, 5.0e-10Q};
  Quad r = kRound[p % 10];
  for (int i = p; i >= 10 && r != 0; i -= 10) r *= 1.0e-10Q;
  return r;
}

// Biased binary exponent of x as a double, minus 1023.
int binaryExponent(double x) {
  u64 bits;
  memcpy(&bits, &x, sizeof bits);
  return (int)((bits >> 52) & 0x7ff) - 1023;
}

// Writes "Inf" into buf after the sign or blank prefix (0 for none); returns the length.
int writeInfinity(char* buf, char prefix) {
  int k = 0;
  if (prefix) buf[k++] = prefix;
  memcpy(buf + k, "Inf", 3);
  return k + 3;
}

struct Flags {
  bool left = false;     // "-"
  char prefix = 0;       // "+" or " "
  bool alt = false;      // "#"
  bool alt2 = false;     // "!"
  bool zeroPad = false;  // "0"
  char thousands = 0;    // ","
  int longFlag = 0;      // 1 "l", 2 "ll"
  int width = 0;
  int precision = -1;
};

// Bytes of the UTF-8 character starting at z (lead byte plus its continuation bytes).
const unsigned char* skipUtf8(const unsigned char* z) {
  if (*z++ >= 0xc0) {
    while ((*z & 0xc0) == 0x80) z++;
  }
  return z;
}

// How formatCore goes on after a conversion: write its text padded to the width, go straight to
// the next one (the builder adopted a %z string), or stop (the conversion refused or failed).
enum class Step { kWrite, kSkip, kStop };

// The text of one conversion: `length` bytes at `text`, in the work buffer, a temporary buffer
// (`extra`) or a %z string (`freeAfter`); both are freed once the text is written. `kind` is the
// conversion as finally done (%g becomes %e or %f, an SQL %z becomes %s).
struct Piece {
  char* text = nullptr;
  int length = 0;
  char* extra = nullptr;
  char* freeAfter = nullptr;
  Kind kind = kPercent;
};

// Reads the flags, width, precision and length modifier after a "%"; *fmt is left on the
// conversion letter, which is returned (0 at the end of the text).
char parseSpec(const char** fmtp, ArgSource& args, Flags& f) {
  const char* fmt = *fmtp;
  char c = *fmt;
  bool done = false;
  do {
    switch (c) {
      case '-':
        f.left = true;
        break;
      case '+':
        f.prefix = '+';
        break;
      case ' ':
        f.prefix = ' ';
        break;
      case '#':
        f.alt = true;
        break;
      case '!':
        f.alt2 = true;
        break;
      case '0':
        f.zeroPad = true;
        break;
      case ',':
        f.thousands = ',';
        break;
      case 'l':
        f.longFlag = 1;
        c = *++fmt;
        if (c == 'l') {
          c = *++fmt;
          f.longFlag = 2;
        }
        done = true;
        break;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        unsigned wx = (unsigned)(c - '0');
        while ((c = *++fmt) >= '0' && c <= '9') wx = wx * 10 + (unsigned)(c - '0');
        f.width = (int)(wx & 0x7fffffff);
        if (c != '.' && c != 'l') {
          done = true;
        } else {
          fmt--;
        }
        break;
      }
      case '*': {
        int w = args.intArg();
        if (w < 0) {
          f.left = true;
          w = w >= -2147483647 ? -w : 0;
        }
        f.width = w;
        if ((c = fmt[1]) != '.' && c != 'l') {
          c = *++fmt;
          done = true;
        }
        break;
      }
      case '.': {
        c = *++fmt;
        if (c == '*') {
          int px = args.intArg();
          if (px < 0) px = px >= -2147483647 ? -px : -1;
          f.precision = px;
          c = *++fmt;
        } else {
          unsigned px = 0;
          while (c >= '0' && c <= '9') {
            px = px * 10 + (unsigned)(c - '0');
            c = *++fmt;
          }
          f.precision = (int)(px & 0x7fffffff);
        }
        if (c == 'l') {
          --fmt;
        } else {
          done = true;
        }
        break;
      }
      default:
        done = true;
        break;
    }
  } while (!done && (c = *++fmt) != 0);

  *fmtp = fmt;
  return c;
}

// %d %i %u %o %x %X %p %r: digits written backwards from the end of the buffer, with zero
// padding, thousands separators, sign and "#" prefix.
Step convertInteger(tavrin3_str* p, Flags& f, const Conversion* info, ArgSource& args, char* buf, Piece& pc) {
  const bool sqlMode = args.sql != nullptr;
  const Kind kind = info->kind;
  char* bufpt = buf;
  int length = 0;
  u64 value;
  char prefix = 0;
  if (kind == kPointer) {
    value = sqlMode ? (u64)args.sqlInt() : (u64)(uintptr_t)va_arg(*args.ap, void*);
  } else if (info->isSigned) {
    i64 v;
    if (sqlMode) {
      v = args.sqlInt();
    } else if (f.longFlag == 2) {
      v = va_arg(*args.ap, long long);
    } else if (f.longFlag == 1) {
      v = va_arg(*args.ap, long);
    } else {
      v = va_arg(*args.ap, int);
    }
    if (v < 0) {
      value = (u64)0 - (u64)v;  // the most negative value keeps its bit pattern
      prefix = '-';
    } else {
      value = (u64)v;
      prefix = f.prefix;
    }
  } else {
    if (sqlMode) {
      value = (u64)args.sqlInt();
    } else if (f.longFlag == 2) {
      value = va_arg(*args.ap, unsigned long long);
    } else if (f.longFlag == 1) {
      value = va_arg(*args.ap, unsigned long);
    } else {
      value = va_arg(*args.ap, unsigned int);
    }
  }
  if (value == 0) f.alt = false;
  if (kind != kDecimal) f.thousands = 0;
  int precision = f.precision;
  if (f.zeroPad && precision < f.width - (prefix != 0)) precision = f.width - (prefix != 0);
  char* out = buf;
  i64 outSize = kPrintfBufferSize;
  if (precision >= kWideIntPrecision) {
    outSize = (i64)precision + 10;
    if (f.thousands) outSize += precision / 3;
    out = pc.extra = tempBuffer(p, outSize);
    if (out == nullptr) return Step::kStop;
  }
  // Written backwards from the end; bufpt is the first character so far.
  char* end = &out[outSize - 1];
  *end = 0;
  bufpt = end;
  if (kind == kOrdinal) {
    int x = (int)(value % 10);
    if (x >= 4 || (value / 10) % 10 == 1) x = 0;
    *(--bufpt) = "thstndrd"[x * 2 + 1];
    *(--bufpt) = "thstndrd"[x * 2];
  }
  const char* cset = &kDigits[info->charset];
  u64 base = info->base;
  do {
    *(--bufpt) = cset[value % base];
    value /= base;
  } while (value > 0);
  length = (int)(end - bufpt);
  while (precision > length) {
    *(--bufpt) = '0';
    length++;
  }
  if (f.thousands) {
    // Move the digits left by the number of separators, dropping one in after each group.
    int nn = (length - 1) / 3;
    int ix = (length - 1) % 3 + 1;
    bufpt -= nn;
    for (int idx = 0; nn > 0; idx++) {
      bufpt[idx] = bufpt[idx + nn];
      ix--;
      if (ix == 0) {
        bufpt[++idx] = f.thousands;
        nn--;
        ix = 3;
      }
    }
  }
  if (prefix) *(--bufpt) = prefix;
  if (f.alt && info->prefix) {
    for (const char* pre = &kPrefix[info->prefix]; *pre; pre++) *(--bufpt) = *pre;
  }
  length = (int)(end - bufpt);
  pc.text = bufpt;
  pc.length = length;
  return Step::kWrite;
}

// %f %e %E %g %G: the value in quadruple precision, scaled to one digit before the point,
// rounded, then its digits, point, exponent and zero padding.
Step convertReal(tavrin3_str* p, Flags& f, const Conversion* info, ArgSource& args, char* buf, Piece& pc) {
  const bool sqlMode = args.sql != nullptr;
  Kind kind = info->kind;
  char* bufpt = buf;
  int length = 0;
  double real = sqlMode ? args.sqlDouble() : va_arg(*args.ap, double);
  int precision = f.precision < 0 ? 6 : f.precision;
  if (precision > 100000000) precision = 100000000;
  char prefix;
  if (real < 0) {
    real = -real;
    prefix = '-';
  } else {
    prefix = f.prefix;
  }
  if (kind == kGeneric && precision > 0) precision--;
  Quad rounder = realRounder(precision);
  Quad v = real;
  if (kind == kFloat) {
    // A value whose digits end near the last printed place gets a nudge of a few units in
    // the 16th digit, so that 1.0005 (stored as 1.000499999...) prints as 1.001.
    if (precision + binaryExponent(real) / 3 < 15) rounder += v * 3e-16Q;
    v += rounder;
  }
  if (__builtin_isnan(real)) {
    pc.text = (char*)"NaN";
    pc.length = 3;
    return Step::kWrite;
  }
  if (__builtin_isinf(real)) {
    // Infinity never reaches the scaling loops below.
    pc.text = buf;
    pc.length = writeInfinity(buf, prefix);
    return Step::kWrite;
  }
  int exp = 0;
  if (v > 0) {
    while (v >= 1e100Q && exp <= 350) {
      v /= 1e100Q;
      exp += 100;
    }
    while (v >= 1e10Q && exp <= 350) {
      v /= 1e10Q;
      exp += 10;
    }
    while (v >= 10 && exp <= 350) {
      v /= 10;
      exp++;
    }
    while (v < 1e-8Q) {
      v *= 1e8Q;
      exp -= 8;
    }
    while (v < 1) {
      v *= 10;
      exp--;
    }
    if (exp > 350) {  // not reachable from a finite double; kept as a guard
      pc.text = buf;
      pc.length = writeInfinity(buf, prefix);
      return Step::kWrite;
    }
  }
  if (kind != kFloat) {
    v += rounder;
    if (v >= 10) {
      v *= 1.0e-1Q;
      exp++;
    }
  }
  bool removeZeros;
  if (kind == kGeneric) {
    removeZeros = !f.alt;
    if (exp < -4 || exp > precision) {
      kind = kExp;
    } else {
      precision = precision - exp;
      kind = kFloat;
    }
  } else {
    removeZeros = f.alt2;
  }
  int e2 = kind == kExp ? 0 : exp;
  // Space padding is appended outside the buffer; only zero padding is written into it.
  i64 need = (i64)(e2 > 0 ? e2 : 0) + precision;
  if (f.zeroPad && f.width > need) need = f.width;
  need += 15;
  char* out = buf;
  if (need > kPrintfBufferSize) {
    out = pc.extra = tempBuffer(p, need);
    if (out == nullptr) return Step::kStop;
  }
  bufpt = out;
  DigitSource digits(v, 16 + (f.alt2 ? 10 : 0));
  if (prefix) *(bufpt++) = prefix;
  if (e2 < 0) {
    *(bufpt++) = '0';
  } else {
    for (; e2 >= 0; e2--) *(bufpt++) = digits.next();
  }
  bool point = precision > 0 || f.alt || f.alt2;
  if (point) *(bufpt++) = '.';
  for (e2++; e2 < 0; precision--, e2++) *(bufpt++) = '0';
  while ((precision--) > 0) *(bufpt++) = digits.next();
  if (removeZeros && point) {
    while (bufpt[-1] == '0') *(--bufpt) = 0;
    if (bufpt[-1] == '.') {
      if (f.alt2) {
        *(bufpt++) = '0';
      } else {
        *(--bufpt) = 0;
      }
    }
  }
  if (kind == kExp) {
    *(bufpt++) = kDigits[info->charset];
    if (exp < 0) {
      *(bufpt++) = '-';
      exp = -exp;
    } else {
      *(bufpt++) = '+';
    }
    if (exp >= 100) {
      *(bufpt++) = (char)(exp / 100 + '0');
      exp %= 100;
    }
    *(bufpt++) = (char)(exp / 10 + '0');
    *(bufpt++) = (char)(exp % 10 + '0');
  }
  *bufpt = 0;
  length = (int)(bufpt - out);
  bufpt = out;
  if (f.zeroPad && !f.left && length < f.width) {
    int pad = f.width - length;
    for (int i = f.width; i >= pad; i--) bufpt[i] = bufpt[i - pad];
    int i = prefix != 0;
    while (pad--) bufpt[i++] = '0';
    length = f.width;
  }
  pc.text = bufpt;
  pc.length = length;
  pc.kind = kind;
  return Step::kWrite;
}

// %c: one character (UTF-8 encoded), repeated `precision` times by doubling what is written.
Step convertChar(tavrin3_str* p, Flags& f, ArgSource& args, char* buf, Piece& pc) {
  const bool sqlMode = args.sql != nullptr;
  char* bufpt = buf;
  int length = 0;
  if (sqlMode) {
    const unsigned char* text = (const unsigned char*)args.sqlText();
    length = 1;
    buf[0] = 0;
    if (text != nullptr) {
      buf[0] = (char)text[0];
      if (text[0] >= 0xc0) {
        while (length < 4 && (text[length] & 0xc0) == 0x80) {
          buf[length] = (char)text[length];
          length++;
        }
      }
    }
  } else {
    unsigned ch = va_arg(*args.ap, unsigned int);
    if (ch < 0x80) {
      buf[0] = (char)ch;
      length = 1;
    } else if (ch < 0x800) {
      buf[0] = (char)(0xc0 + ((ch >> 6) & 0x1f));
      buf[1] = (char)(0x80 + (ch & 0x3f));
      length = 2;
    } else if (ch < 0x10000) {
      buf[0] = (char)(0xe0 + ((ch >> 12) & 0x0f));
      buf[1] = (char)(0x80 + ((ch >> 6) & 0x3f));
      buf[2] = (char)(0x80 + (ch & 0x3f));
      length = 3;
    } else {
      buf[0] = (char)(0xf0 + ((ch >> 18) & 0x07));
      buf[1] = (char)(0x80 + ((ch >> 12) & 0x3f));
      buf[2] = (char)(0x80 + ((ch >> 6) & 0x3f));
      buf[3] = (char)(0x80 + (ch & 0x3f));
      length = 4;
    }
  }
  if (f.precision > 1) {
    // Repetitions double the text already written until enough copies are there.
    int precision = f.precision;
    i64 prior = 1;
    f.width -= precision - 1;
    if (f.width > 1 && !f.left) {
      tavrin3_str_appendchar(p, f.width - 1, ' ');
      f.width = 0;
    }
    tavrin3_str_append(p, buf, length);
    precision--;
    while (precision > 1 && !p->error) {
      if (prior > precision - 1) prior = precision - 1;
      i64 copyBytes = length * prior;
      // Enlarge first: growth may move the text being copied. A full fixed buffer grants
      // only its room, which still takes the leading part of the copies.
      i64 granted = copyBytes;
      if (copyBytes + p->length >= p->capacity) granted = tavrin3StrAccumEnlarge(p, copyBytes);
      if (granted <= 0 || copyBytes > p->length) break;
      memcpy(&p->buffer[p->length], &p->buffer[p->length - copyBytes], (size_t)granted);
      p->length += (u32)granted;
      precision -= (int)prior;
      prior *= 2;
    }
  }
  bufpt = buf;
  f.alt2 = true;  // the width counts characters
  pc.text = bufpt;
  pc.length = length;
  return Step::kWrite;
}

// %s %z: the string (its first `precision` bytes, or characters with "!"); %z frees it after,
// or hands its memory to an empty builder.
Step convertString(tavrin3_str* p, Flags& f, const Conversion* info, ArgSource& args, Piece& pc) {
  const bool sqlMode = args.sql != nullptr;
  Kind kind = info->kind;
  char* bufpt = nullptr;
  int length = 0;
  // An SQL argument is never the caller's to free: %z takes it like %s.
  if (sqlMode) {
    bufpt = (char*)args.sqlText();
    kind = kString;
  } else {
    bufpt = va_arg(*args.ap, char*);
  }
  if (bufpt == nullptr) {
    bufpt = (char*)"";
  } else if (kind == kDynString) {
    if (p->length == 0 && !p->error && !(p->maxCapacity == 0) && f.width == 0 && f.precision < 0) {
      u64 n = strlen(bufpt);
      if (n < p->maxCapacity) {
        // Adopt the string's memory as the builder's text instead of copying it.
        if (p->printfFlags & PRINTF_MALLOCED) tavrin3DbFree(p->db, p->buffer);
        p->buffer = bufpt;
        u32 size = (u32)tavrin3DbMallocSize(p->db, bufpt);
        p->capacity = size < p->maxCapacity ? size : p->maxCapacity;
        p->length = (u32)n;
        p->printfFlags |= PRINTF_MALLOCED;
        return Step::kSkip;
      }
    }
    pc.freeAfter = bufpt;
  }
  if (f.precision >= 0) {
    if (f.alt2) {
      const unsigned char* z = (const unsigned char*)bufpt;
      for (int k = f.precision; k > 0 && *z; k--) z = skipUtf8(z);
      length = (int)(z - (const unsigned char*)bufpt);
    } else {
      for (length = 0; length < f.precision && bufpt[length]; length++) {
      }
    }
  } else {
    length = (int)(0x7fffffff & strlen(bufpt));
  }
  pc.text = bufpt;
  pc.length = length;
  pc.kind = kind;
  return Step::kWrite;
}

// %q %Q %w: the text with its quote character doubled; %Q adds the quotes, or writes NULL.
Step convertSqlText(tavrin3_str* p, Flags& f, const Conversion* info, ArgSource& args, char* buf, Piece& pc) {
  const bool sqlMode = args.sql != nullptr;
  const Kind kind = info->kind;
  char* bufpt = buf;
  int length = 0;
  char q = kind == kSqlIdent ? '"' : '\'';
  const char* arg = sqlMode ? args.sqlText() : va_arg(*args.ap, const char*);
  bool isNull = arg == nullptr;
  if (isNull) arg = kind == kSqlQuoted ? "NULL" : "(NULL)";
  i64 i = 0, quotes = 0;
  for (i64 k = f.precision; k != 0 && arg[i] != 0; i++, k--) {
    if (arg[i] == q) quotes++;
    if (f.alt2 && (arg[i] & 0xc0) == 0xc0) {
      while ((arg[i + 1] & 0xc0) == 0x80) i++;
    }
  }
  bool quote = !isNull && kind == kSqlQuoted;
  i64 need = i + quotes + 3;
  char* out = buf;
  if (need > kPrintfBufferSize) {
    out = pc.extra = tempBuffer(p, need);
    if (out == nullptr) return Step::kStop;
  }
  i64 j = 0;
  if (quote) out[j++] = q;
  for (i64 k = 0; k < i; k++) {
    out[j++] = arg[k];
    if (arg[k] == q) out[j++] = q;
  }
  if (quote) out[j++] = q;
  out[j] = 0;
  bufpt = out;
  length = (int)j;
  pc.text = bufpt;
  pc.length = length;
  return Step::kWrite;
}

// %T (a token, or with "#" an expression) and %S (a source item): internal builders only, written
// straight through the printing hooks.
Step convertToken(tavrin3_str* p, Flags& f, ArgSource& args) {
  const bool sqlMode = args.sql != nullptr;
  if (!(p->printfFlags & PRINTF_INTERNAL) || sqlMode) return Step::kStop;
  if (f.alt) {
    const void* expr = va_arg(*args.ap, const void*);
    if (tavrin3PrintfHooks.appendExpr != nullptr && expr != nullptr) tavrin3PrintfHooks.appendExpr(p, expr);
  } else {
    const Token* token = va_arg(*args.ap, const Token*);
    if (token != nullptr && token->z != nullptr && token->n > 0) {
      tavrin3_str_append(p, token->z, (int)token->n);
      if (tavrin3PrintfHooks.tokenSeen != nullptr && p->db != nullptr)
        tavrin3PrintfHooks.tokenSeen(p->db, token);
    }
  }
  f.width = 0;
  return Step::kWrite;
}

Step convertSrcItem(tavrin3_str* p, Flags& f, ArgSource& args) {
  const bool sqlMode = args.sql != nullptr;
  if (!(p->printfFlags & PRINTF_INTERNAL) || sqlMode) return Step::kStop;
  const void* item = va_arg(*args.ap, const void*);
  if (tavrin3PrintfHooks.appendSrcItem != nullptr && item != nullptr) {
    tavrin3PrintfHooks.appendSrcItem(p, item, !f.alt2);
  }
  f.width = 0;
  return Step::kWrite;
}

// Writes a conversion's text padded with spaces to the width, on the side the flags ask.
void writePadded(tavrin3_str* p, Flags& f, const Piece& pc) {
  const char* bufpt = pc.text;
  const int length = pc.length;
  const Kind kind = pc.kind;
  // Width counts characters for "!" strings and for %c: continuation bytes widen it. Quoted
  // text keeps a width in bytes ("!" there only counts its precision in characters).
  if (f.alt2 && f.width > 0 && (kind == kString || kind == kDynString || kind == kChar)) {
    int extraBytes = 0;
    for (int k = length - 1; k >= 0; k--) {
      if ((bufpt[k] & 0xc0) == 0x80) extraBytes++;
    }
    f.width = extraBytes > INT32_MAX - f.width ? INT32_MAX : f.width + extraBytes;
  }
  int pad = f.width - length;
  if (pad > 0) {
    if (!f.left) tavrin3_str_appendchar(p, pad, ' ');
    tavrin3_str_append(p, bufpt, length);
    if (f.left) tavrin3_str_appendchar(p, pad, ' ');
  } else {
    tavrin3_str_append(p, bufpt, length);
  }
}

void formatCore(tavrin3_str* p, const char* fmt, ArgSource& args) {
  char buf[kPrintfBufferSize];
  const bool sqlMode = args.sql != nullptr;
  for (; *fmt; fmt++) {
    char c = *fmt;
    if (c != '%') {
      const char* run = fmt;
      while (*fmt && *fmt != '%') fmt++;
      tavrin3_str_append(p, run, (int)(fmt - run));
      if (*fmt == 0) break;
    }
    if (*++fmt == 0) {
      tavrin3_str_append(p, "%", 1);
      break;
    }
    Flags f;
    c = parseSpec(&fmt, args, f);
    const Conversion* info = findConversion(c);
    if (info == nullptr) return;  // unknown letter (or end of text): stop, keeping what was written

    Piece pc;
    pc.text = buf;
    pc.kind = info->kind;
    Step step = Step::kWrite;
    switch (info->kind) {
      case kPointer:
      case kRadix:
      case kDecimal:
      case kOrdinal:
        step = convertInteger(p, f, info, args, buf, pc);
        break;
      case kFloat:
      case kExp:
      case kGeneric:
        step = convertReal(p, f, info, args, buf, pc);
        break;
      case kSize:
        if (!sqlMode) *(va_arg(*args.ap, int*)) = (int)p->length;
        f.width = 0;
        pc.length = 0;
        break;
      case kPercent:
        buf[0] = '%';
        pc.length = 1;
        break;
      case kChar:
        step = convertChar(p, f, args, buf, pc);
        break;
      case kString:
      case kDynString:
        step = convertString(p, f, info, args, pc);
        break;
      case kSqlBody:
      case kSqlQuoted:
      case kSqlIdent:
        step = convertSqlText(p, f, info, args, buf, pc);
        break;
      case kToken:
        step = convertToken(p, f, args);
        pc.length = 0;
        break;
      case kSrcItem:
        step = convertSrcItem(p, f, args);
        pc.length = 0;
        break;
    }
    if (step == Step::kStop) return;
    if (step == Step::kSkip) continue;
    writePadded(p, f, pc);
    if (pc.extra != nullptr) tavrin3DbFree(p->db, pc.extra);
    if (pc.freeAfter != nullptr) tavrin3DbFree(p->db, pc.freeAfter);
  }
}

}  // namespace

void tavrin3StrAccumFormatSql(tavrin3_str* p, const char* format, PrintfArguments* sqlArgs) {
  if (p == nullptr || p == &tavrin3OomStr || format == nullptr || sqlArgs == nullptr) return;
  ArgSource args{nullptr, sqlArgs};
  formatCore(p, format, args);
}

extern "C" {

void tavrin3_str_vappendf(tavrin3_str* p, const char* format, va_list ap) {
  if (p == nullptr || p == &tavrin3OomStr || format == nullptr) return;
  va_list copy;
  va_copy(copy, ap);
  ArgSource args{&copy, nullptr};
  if (p->printfFlags & PRINTF_SQLFUNC) args.sql = va_arg(copy, PrintfArguments*);
  if (!(p->printfFlags & PRINTF_SQLFUNC) || args.sql != nullptr) formatCore(p, format, args);
  va_end(copy);
}

char* tavrin3_vmprintf(const char* format, va_list ap) {
  if (format == nullptr) {
    (void)TAVRIN_MISUSE_BKPT;
    return nullptr;
  }
  if (tavrin3_initialize() != TAVRIN_OK) return nullptr;
  char base[kPrintfBufferSize];
  tavrin3_str acc;
  tavrin3StrAccumInit(&acc, nullptr, base, sizeof base, (int)kStrMaxLength);
  tavrin3_str_vappendf(&acc, format, ap);
  return tavrin3StrAccumFinish(&acc);
}

char* tavrin3_mprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = tavrin3_vmprintf(format, ap);
  va_end(ap);
  return z;
}

char* tavrin3_vsnprintf(int n, char* buf, const char* format, va_list ap) {
  if (n <= 0) return buf;
  if (buf == nullptr || format == nullptr) {
    (void)TAVRIN_MISUSE_BKPT;
    if (buf) buf[0] = 0;
    return buf;
  }
  tavrin3_str acc;
  tavrin3StrAccumInit(&acc, nullptr, buf, n, 0);
  // Before start-up there is no allocator to take a temporary buffer from: a wide conversion then
  // ends the text, as in any fixed buffer.
  if (tavrin3IsInitialized()) acc.printfFlags |= PRINTF_TEMPBUF;
  tavrin3_str_vappendf(&acc, format, ap);
  buf[acc.length] = 0;
  return buf;
}

char* tavrin3_snprintf(int n, char* buf, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = tavrin3_vsnprintf(n, buf, format, ap);
  va_end(ap);
  return z;
}

}  // extern "C"

char* tavrin3VMPrintf(tavrin3_db* db, const char* format, va_list ap) {
  char base[kPrintfBufferSize];
  int limit = db->limits[TAVRIN_LIMIT_LENGTH] > 0 ? db->limits[TAVRIN_LIMIT_LENGTH] : (int)kStrMaxLength;
  tavrin3_str acc;
  tavrin3StrAccumInit(&acc, db, base, sizeof base, limit);
  acc.printfFlags = PRINTF_INTERNAL;
  tavrin3_str_vappendf(&acc, format, ap);
  char* z = tavrin3StrAccumFinish(&acc);
  if (acc.error == TAVRIN_NO_MEMORY) tavrin3OomFault(db);
  return z;
}

char* tavrin3MPrintf(tavrin3_db* db, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = tavrin3VMPrintf(db, format, ap);
  va_end(ap);
  return z;
}
