// Affinity rules: declared type names, comparisons.
#include "sql/affinity.h"

#include "core/util.h"

namespace {

constexpr u32 word(char a, char b, char c, char d) {
  return ((u32)(u8)a << 24) | ((u32)(u8)b << 16) | ((u32)(u8)c << 8) | (u32)(u8)d;
}

}  // namespace

char tavrin3AffinityOfType(const char* type, u8* sizeEstimate) {
  if (sizeEstimate) *sizeEstimate = 1;
  if (type == nullptr || type[0] == 0) return AFF_BLOB;
  char affinity = AFF_NUMERIC;
  u32 h = 0;
  const char* sizeFrom = nullptr;  // where the width of a CHAR(n) or BLOB(n) may start
  const char* p = type;
  for (; *p; p++) {
    h = (h << 8) + (u8)tavrin3Tolower(*p);
    if (h == word('c', 'h', 'a', 'r')) {
      affinity = AFF_TEXT;
      sizeFrom = p + 1;
    } else if (h == word('c', 'l', 'o', 'b') || h == word('t', 'e', 'x', 't')) {
      affinity = AFF_TEXT;
    } else if (h == word('b', 'l', 'o', 'b') && (affinity == AFF_NUMERIC || affinity == AFF_REAL)) {
      affinity = AFF_BLOB;
      if (p[1] == '(') sizeFrom = p + 1;
    } else if ((h == word('r', 'e', 'a', 'l') || h == word('f', 'l', 'o', 'a') ||
                h == word('d', 'o', 'u', 'b')) &&
               affinity == AFF_NUMERIC) {
      affinity = AFF_REAL;
    } else if ((h & 0x00ffffff) == ((u32)'i' << 16 | (u32)'n' << 8 | (u32)'t')) {
      return AFF_INTEGER;
    }
  }
  if (sizeEstimate && affinity <= AFF_TEXT) {
    int v = 16;
    if (sizeFrom) {
      v = 0;
      for (const char* q = sizeFrom; *q; q++) {
        if (tavrin3Isdigit(*q)) {
          while (tavrin3Isdigit(*q) && v < 100000) v = v * 10 + (*q++ - '0');
          break;
        }
      }
    }
    int estimate = v / 4 + 1;
    *sizeEstimate = (u8)(estimate > 255 ? 255 : estimate);
  }
  return affinity;
}

char tavrin3CompareAffinityOf(char left, char right) {
  if (left > AFF_NONE && right > AFF_NONE) {
    if (tavrin3IsNumericAffinity(left) || tavrin3IsNumericAffinity(right)) return AFF_NUMERIC;
    return AFF_BLOB;
  }
  if (left <= AFF_NONE && right <= AFF_NONE) return AFF_NONE;
  return left > AFF_NONE ? left : right;
}
