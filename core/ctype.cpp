// ASCII character classes, case folding and case-insensitive comparison.
#include <array>
#include <cstring>

#include "core/util.h"

namespace {

// Only 'A' to 'Z' move, by 32, so 'A' (65) becomes 97. Every other byte, 0x80 and up included,
// maps to itself, which keeps folding independent of the locale.
constexpr std::array<unsigned char, 256> makeUpperToLower() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = (unsigned char)((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return t;
}

// Each class is its own bit and a byte can hold several: 'a' gets 0x02 | 0x08 | 0x20 = 0x2a, '7'
// gets 0x0c and ']' gets 0.
constexpr std::array<unsigned char, 256> makeCtypeMap() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++) {
    unsigned char bits = 0;
    if (c == ' ' || (c >= '\t' && c <= '\r')) bits |= 0x01;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) bits |= 0x02;
    if (c >= '0' && c <= '9') bits |= 0x04 | 0x08;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) bits |= 0x08;
    if (c >= 'a' && c <= 'z') bits |= 0x20;
    // Letters and digits do not get this bit, so a test for identifier characters must also look
    // at 0x02 and 0x04.
    if (c == '$' || c == '_' || c >= 0x80) bits |= 0x40;
    if (c == '"' || c == '\'' || c == '[' || c == '`') bits |= 0x80;
    t[c] = bits;
  }
  return t;
}

constexpr auto kUpperToLower = makeUpperToLower();
constexpr auto kCtypeMap = makeCtypeMap();

}  // namespace

// Plain arrays (not std::array) so the declarations in util.h stay C-compatible in shape.
#define TAVRIN_TABLE_ROW(t, i) t[i], t[i + 1], t[i + 2], t[i + 3], t[i + 4], t[i + 5], t[i + 6], t[i + 7]
#define TAVRIN_TABLE_64(t, i)                                                                \
  TAVRIN_TABLE_ROW(t, i), TAVRIN_TABLE_ROW(t, i + 8), TAVRIN_TABLE_ROW(t, i + 16),           \
      TAVRIN_TABLE_ROW(t, i + 24), TAVRIN_TABLE_ROW(t, i + 32), TAVRIN_TABLE_ROW(t, i + 40), \
      TAVRIN_TABLE_ROW(t, i + 48), TAVRIN_TABLE_ROW(t, i + 56)
#define TAVRIN_TABLE_256(t) \
  TAVRIN_TABLE_64(t, 0), TAVRIN_TABLE_64(t, 64), TAVRIN_TABLE_64(t, 128), TAVRIN_TABLE_64(t, 192)

const unsigned char tavrin3UpperToLower[256] = {TAVRIN_TABLE_256(kUpperToLower)};
const unsigned char tavrin3CtypeMap[256] = {TAVRIN_TABLE_256(kCtypeMap)};

// A null string sorts before any other, even an empty one. The loop tests only x for the end: if y
// ends first, its 0 differs from x's byte and stops the loop, so "abc" against "ab" returns 99 -
// 0.
int tavrin3StrICmp(const char* a, const char* b) {
  if (a == nullptr) return b ? -1 : 0;
  if (b == nullptr) return 1;
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  while (*x && tavrin3UpperToLower[*x] == tavrin3UpperToLower[*y]) {
    x++;
    y++;
  }
  return tavrin3UpperToLower[*x] - tavrin3UpperToLower[*y];
}

// The null rules apply before n is looked at; after them, an n of 0 or less compares equal.
int tavrin3StrNICmp(const char* a, const char* b, int n) {
  if (a == nullptr) return b ? -1 : 0;
  if (b == nullptr) return 1;
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  for (; n > 0; n--, x++, y++) {
    if (tavrin3UpperToLower[*x] != tavrin3UpperToLower[*y]) {
      return tavrin3UpperToLower[*x] - tavrin3UpperToLower[*y];
    }
    // Both strings end here, since the folded bytes were equal; going on would read past the
    // terminators.
    if (*x == 0) break;
  }
  return 0;
}

// The mask keeps the result non-negative as an int; lengths above 0x3fffffff lose their high bits.
int tavrin3Strlen30(const char* z) {
  return z ? (int)(0x3fffffff & strlen(z)) : 0;
}

extern "C" {
int tavrin3_stricmp(const char* a, const char* b) {
  return tavrin3StrICmp(a, b);
}
int tavrin3_strnicmp(const char* a, const char* b, int n) {
  return tavrin3StrNICmp(a, b, n);
}
}
