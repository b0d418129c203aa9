// Conversions between the types of a cell: numbers to text, text to numbers, affinity, CAST.
#include <array>
#include <cstdint>
#include <cstring>

#include "api/connection.h"
#include "core/util.h"
#include "vm/vdbe_mem.h"

namespace {

// This is exact as a double, whereas the largest i64 is not and would round up to it.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Writes the decimal digits of v into buf (at least 21 bytes) with a terminator; returns length.
int renderInt64(i64 v, char* buf) {
  // The digits come out lowest first and are copied back in reverse. A magnitude of 2^63 has 19
  // digits, so sign and terminator bring the need of buf to 21 bytes.
  char digits[24];
  // The magnitude is computed unsigned so that the smallest integer has one.
  u64 u = v < 0 ? (~static_cast<u64>(v)) + 1 : static_cast<u64>(v);
  int n = 0;
  // The body runs once even for zero, which therefore renders as "0" and not as an empty string.
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  int len = 0;
  if (v < 0) buf[len++] = '-';
  while (n) buf[len++] = digits[--n];
  buf[len] = 0;
  return len;
}

// The parser's status is dropped on purpose: whatever number the text starts with is the answer,
// so "12abc" gives 12 and "abc" gives 0.
i64 memIntValue(const Mem* mem) {
  i64 value = 0;
  if (mem->data) (void)tavrin3Atoi64(mem->data, &value, mem->length, mem->encoding);
  return value;
}

double memRealValue(const Mem* mem) {
  double value = 0.0;
  if (mem->data) (void)tavrin3AtoF(mem->data, &value, mem->length, mem->encoding);
  return value;
}

void setTypeFlag(Mem* mem, u16 type) {
  mem->flags = static_cast<u16>((mem->flags & MEM_KeepStorage) | type);
}

}  // namespace

// NaN is tested first because it fails both range checks and would reach the cast, which is
// undefined for it. Out-of-range values clamp, and the rest truncate toward zero, so -2.9 gives
// -2.
i64 tavrin3DoubleToInt64(double r) {
  if (r != r) return 0;
  if (r <= -kTwoPow63) return TAVRIN_SMALLEST_INT64;
  if (r >= kTwoPow63) return TAVRIN_LARGEST_INT64;
  return static_cast<i64>(r);
}

// The range runs from -2^51 up to but not including 2^51, where every integer converts to double
// exactly. A zero r is accepted whatever i is, so i should come from r itself, as it does in the
// callers here.
bool tavrin3RealSameAsInt(double r, i64 i) {
  return r == 0.0 || (i >= -2251799813685248LL && i < 2251799813685248LL && static_cast<double>(i) == r);
}

// Expects a cell that holds a number: without MEM_Int or MEM_IntReal, numeric.r is read. Digits
// are always rendered as UTF-8 first and translated afterwards if enc asks for it. Without force
// the cell keeps its number beside the text.
int tavrin3VdbeMemStringify(Mem* mem, u8 enc, bool force) {
  constexpr int kBufferSize = 32;
  if (tavrin3VdbeMemClearAndResize(mem, kBufferSize)) {
    mem->encoding = 0;
    return TAVRIN_NO_MEMORY;
  }
  int len;
  if (mem->flags & MEM_Int) {
    len = renderInt64(mem->numeric.i, mem->data);
  } else {
    // An IntReal is printed as a real, so 2 becomes "2.0" and not "2".
    const double r = (mem->flags & MEM_IntReal) ? static_cast<double>(mem->numeric.i) : mem->numeric.r;
    tavrin3_snprintf(kBufferSize, mem->data, "%!.15g", r);
    len = static_cast<int>(std::strlen(mem->data));
  }
  mem->length = len & 0x3fffffff;
  mem->encoding = TAVRIN_UTF8;
  mem->flags |= MEM_Text | MEM_Terminated;
  if (force) mem->flags &= ~(MEM_Int | MEM_Real | MEM_IntReal);
  if (enc != TAVRIN_UTF8) return tavrin3VdbeMemTranslate(mem, enc);
  return TAVRIN_OK;
}

// Converts the cell in place and returns a pointer to its own bytes, so the pointer lasts only as
// long as the cell is left unchanged. A null result stands for NULL, an undefined register or a
// failed conversion alike.
const void* tavrin3ValueText(Mem* mem, u8 enc) {
  const u8 want = enc & ~TAVRIN_UTF16_ALIGNED_BIT;
  if (mem->flags & MEM_Null) return nullptr;
  if (mem->flags & MEM_StrOrBlob) {
    if (tavrin3VdbeMemExpandBlob(mem)) return nullptr;
    mem->flags |= MEM_Text;
    // The status can be ignored here because the final line compares encodings and returns null if
    // the translation did not happen.
    if (mem->encoding != want) (void)tavrin3VdbeMemTranslate(mem, want);
    if ((enc & TAVRIN_UTF16_ALIGNED_BIT) && (reinterpret_cast<uintptr_t>(mem->data) & 1)) {
      if (tavrin3VdbeMemMakeWriteable(mem)) return nullptr;
    }
    if (tavrin3VdbeMemNulTerminate(mem)) return nullptr;
  } else if (mem->flags & MEM_Numeric) {
    if (tavrin3VdbeMemStringify(mem, want, false)) return nullptr;
  } else {
    return nullptr;  // an undefined register has no text
  }
  return mem->encoding == want ? mem->data : nullptr;
}

// May convert the cell: a number, or text in the other encoding family, goes through
// tavrin3ValueText. The number 12 takes 2 bytes in UTF-8 and 4 in UTF-16. A zero tail is counted
// without being expanded.
int tavrin3ValueBytes(Mem* mem, u8 enc) {
  const u16 flags = mem->flags;
  if ((flags & MEM_Text) && mem->encoding == enc) return mem->length;
  // Both UTF-16 orders take the same number of bytes.
  if ((flags & MEM_Text) && enc != TAVRIN_UTF8 && mem->encoding != TAVRIN_UTF8) return mem->length;
  if (flags & MEM_Blob) {
    return (flags & MEM_ZeroTail) ? mem->length + mem->numeric.zeroCount : mem->length;
  }
  if (flags & MEM_Null) return 0;
  return tavrin3ValueText(mem, enc) ? mem->length : 0;
}

// The number is preferred when a cell carries both number and text. Text goes straight to the
// integer parser and not through a double, so 9007199254740993 keeps its last digit.
i64 tavrin3VdbeIntValue(const Mem* mem) {
  const u16 flags = mem->flags;
  if (flags & (MEM_Int | MEM_IntReal)) return mem->numeric.i;
  if (flags & MEM_Real) return tavrin3DoubleToInt64(mem->numeric.r);
  if ((flags & MEM_StrOrBlob) && mem->data) return memIntValue(mem);
  return 0;
}

double tavrin3VdbeRealValue(Mem* mem) {
  const u16 flags = mem->flags;
  if (flags & MEM_Real) return mem->numeric.r;
  if (flags & (MEM_Int | MEM_IntReal)) return static_cast<double>(mem->numeric.i);
  if (flags & MEM_StrOrBlob) return memRealValue(mem);
  return 0.0;
}

void tavrin3VdbeIntegerAffinity(Mem* mem) {
  if (mem->flags & MEM_IntReal) {
    setTypeFlag(mem, MEM_Int);
  } else if (mem->flags & MEM_Real) {
    const double r = mem->numeric.r;
    const i64 ix = tavrin3DoubleToInt64(r);
    // Equality alone is not enough at the ends. A real of 2^63 clamps to the largest integer,
    // which converts back to 2^63 and would look equal, so both limits are excluded and such
    // values stay real.
    if (r == static_cast<double>(ix) && ix > TAVRIN_SMALLEST_INT64 && ix < TAVRIN_LARGEST_INT64) {
      mem->numeric.i = ix;
      setTypeFlag(mem, MEM_Int);
    }
  }
}

void tavrin3VdbeApplyNumericAffinity(Mem* mem, bool tryInt) {
  if (!mem->data) return;
  double r = 0.0;
  const int rc = tavrin3AtoF(mem->data, &r, mem->length, mem->encoding);
  // Text that is not a number as a whole, such as "12abc", keeps its type here.
  if (rc <= 0) return;
  i64 ix = tavrin3DoubleToInt64(r);
  // The second parse rescues large integers. For "9007199254740993" the double is
  // 9007199254740992, beyond the 2^51 range, so ix is overwritten with the exact digits.
  if (rc == 1 && (tavrin3RealSameAsInt(r, ix) || tavrin3Atoi64(mem->data, &ix, mem->length, mem->encoding) == 0)) {
    mem->numeric.i = ix;
    mem->flags |= MEM_Int;
  } else {
    mem->numeric.r = r;
    mem->flags |= MEM_Real;
    if (tryInt) tavrin3VdbeIntegerAffinity(mem);
  }
  mem->flags &= ~MEM_Text;
}

int tavrin3VdbeApplyAffinity(Mem* mem, char affinity, u8 enc) {
  // The affinity codes are ordered, and the integer and real affinities also take this branch.
  // Real affinity therefore turns 2.0 into the integer 2. Blobs and NULL pass through unchanged.
  if (affinity >= TAVRIN_AFF_NUMERIC) {
    if (mem->flags & MEM_Int) return TAVRIN_OK;
    if (mem->flags & (MEM_Real | MEM_IntReal)) {
      tavrin3VdbeIntegerAffinity(mem);
    } else if (mem->flags & MEM_Text) {
      tavrin3VdbeApplyNumericAffinity(mem, true);
    }
  } else if (affinity == TAVRIN_AFF_TEXT) {
    if (!(mem->flags & MEM_Text) && (mem->flags & MEM_Numeric)) {
      if (int rc = tavrin3VdbeMemStringify(mem, enc, true)) return rc;
    }
    mem->flags &= ~MEM_Numeric;
  }
  return TAVRIN_OK;
}

// Puts the value in numeric but leaves the flags alone, so the caller must go by the returned
// type. If the zero tail cannot be expanded, the operand counts as integer 0.
u16 tavrin3VdbeMemNumericType(Mem* mem) {
  if (tavrin3VdbeMemExpandBlob(mem)) {
    mem->numeric.i = 0;
    return MEM_Int;
  }
  double r = 0.0;
  i64 ix = 0;
  const char* z = mem->data ? mem->data : "";
  const int rc = tavrin3AtoF(z, &r, mem->length, mem->encoding);
  if (rc == 0) {
    if (tavrin3Atoi64(z, &ix, mem->length, mem->encoding) <= 1) {
      mem->numeric.i = ix;
      return MEM_Int;
    }
  } else if (rc == 1 && tavrin3Atoi64(z, &ix, mem->length, mem->encoding) == 0) {
    mem->numeric.i = ix;
    return MEM_Int;
  }
  mem->numeric.r = r;
  return MEM_Real;
}

int tavrin3VdbeMemNumerify(Mem* mem) {
  if (!(mem->flags & (MEM_Numeric | MEM_Null)) && (mem->flags & MEM_StrOrBlob)) {
    double r = 0.0;
    i64 ix = 0;
    const char* z = mem->data ? mem->data : "";
    const int rc = tavrin3AtoF(z, &r, mem->length, mem->encoding);
    // The -2 marks text with no integer reading, which is then judged by its double: "1e5" gives
    // 100000.0 and ends as an integer, while "2.5" stays real.
    const int irc = (rc == 0 || rc == 1) ? tavrin3Atoi64(z, &ix, mem->length, mem->encoding) : -2;
    u16 type;
    if (irc == 0 || irc == 1) {
      mem->numeric.i = ix;
      type = MEM_Int;
    } else if (tavrin3RealSameAsInt(r, ix = tavrin3DoubleToInt64(r))) {
      mem->numeric.i = ix;
      type = MEM_Int;
    } else {
      mem->numeric.r = r;
      type = MEM_Real;
    }
    mem->flags = static_cast<u16>((mem->flags & ~(MEM_TypeMask | MEM_ZeroTail)) | type);
  }
  mem->flags &= ~(MEM_Text | MEM_Blob | MEM_ZeroTail);
  return TAVRIN_OK;
}

int tavrin3VdbeMemCast(Mem* mem, char affinity, u8 enc) {
  if (mem->flags & MEM_Null) return TAVRIN_OK;
  // Every target reads the bytes, so the zeros of a zero tail are made real first.
  if (int rc = tavrin3VdbeMemExpandBlob(mem)) return rc;
  switch (affinity) {
    case TAVRIN_AFF_BLOB:
      if (mem->flags & MEM_Blob) {
        mem->flags &= 0xf250;
      } else {
        if (int rc = tavrin3VdbeApplyAffinity(mem, TAVRIN_AFF_TEXT, enc)) return rc;
        // A number becomes a blob by way of its text, so the integer 12 yields the two bytes "12".
        if (mem->flags & MEM_Text) setTypeFlag(mem, MEM_Blob);
      }
      return TAVRIN_OK;
    case TAVRIN_AFF_NUMERIC:
      return tavrin3VdbeMemNumerify(mem);
    case TAVRIN_AFF_INTEGER: {
      // The value must be read before the flags are replaced, since they tell the reader what the
      // cell holds.
      const i64 v = tavrin3VdbeIntValue(mem);
      mem->numeric.i = v;
      setTypeFlag(mem, MEM_Int);
      return TAVRIN_OK;
    }
    case TAVRIN_AFF_REAL: {
      const double v = tavrin3VdbeRealValue(mem);
      mem->numeric.r = v;
      setTypeFlag(mem, MEM_Real);
      return TAVRIN_OK;
    }
    default: {
      // The bytes of a blob are taken as text as they are, with no conversion of their content.
      if (mem->flags & MEM_Blob) mem->flags |= MEM_Text;
      if (!(mem->flags & MEM_Text) && (mem->flags & MEM_Numeric)) {
        if (int rc = tavrin3VdbeMemStringify(mem, enc, true)) return rc;
      }
      mem->flags &= 0xfbc3;
      // UTF-16 works in two-byte units, so an odd last byte is cut off before translation.
      if (enc != TAVRIN_UTF8) mem->length &= ~1;
      if (int rc = tavrin3VdbeMemTranslate(mem, enc)) return rc;
      return tavrin3VdbeMemNulTerminate(mem);
    }
  }
}

namespace {

// Public type code for each combination of the six type bits.
constexpr int typeOfBits(unsigned bits) {
  if (bits & MEM_Null) return TAVRIN_NULL;
  if ((bits & MEM_Int) && !(bits & MEM_IntReal)) return TAVRIN_INTEGER;
  // An IntReal that also carries text reports as text, whereas an Int or Real with text still
  // reports as a number.
  if (bits == (MEM_IntReal | MEM_Text) || bits == (MEM_IntReal | MEM_Text | MEM_Blob)) return TAVRIN_TEXT;
  if (bits & (MEM_Real | MEM_IntReal)) return TAVRIN_FLOAT;
  if (bits & MEM_Text) return TAVRIN_TEXT;
  return TAVRIN_BLOB;
}

constexpr auto kTypeTable = [] {
  std::array<u8, 64> table{};
  for (unsigned i = 0; i < 64; i++) table[i] = static_cast<u8>(typeOfBits(i));
  return table;
}();

}  // namespace

// The mask keeps storage and other flags out of the index, which stays within the 64 entries.
int tavrin3MemTypeOfFlags(u16 flags) { return kTypeTable[flags & MEM_TypeMask]; }
