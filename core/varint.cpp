// Variable-length integers: 7 bits per byte with a continuation bit, most significant group
// first; a ninth byte carries a full 8 bits so that every u64 fits in 9 bytes.
#include "core/util.h"

int tavrin3PutVarint(u8* p, u64 v) {
  // A bit among the top eight means v needs more than the 56 bits that eight 7-bit groups hold, so
  // the last byte takes the low 8 bits whole.
  if (v & (((u64)0xff000000) << 32)) {
    p[8] = (u8)v;
    v >>= 8;
    for (int i = 7; i >= 0; i--) {
      p[i] = (u8)((v & 0x7f) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  u8 groups[9];
  int n = 0;
  // Groups come out lowest first and are reversed on writing; groups[0] ends up last, so it loses
  // the continuation bit. 300 gives 0xac, 0x82 and is stored as 0x82 0x2c. Testing at the end
  // gives zero its one byte.
  do {
    groups[n++] = (u8)((v & 0x7f) | 0x80);
    v >>= 7;
  } while (v != 0);
  groups[0] &= 0x7f;
  for (int i = 0, j = n - 1; j >= 0; j--, i++) p[i] = groups[j];
  return n;
}

u8 tavrin3GetVarint(const u8* p, u64* v) {
  u64 x = 0;
  for (int i = 0; i < 8; i++) {
    x = (x << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) {
      *v = x;
      return (u8)(i + 1);
    }
  }
  *v = (x << 8) | p[8];
  return 9;
}

u8 tavrin3GetVarint32(const u8* p, u32* v) {
  if (p[0] < 0x80) {
    *v = p[0];
    return 1;
  }
  if (p[1] < 0x80) {
    *v = (u32)(p[0] & 0x7f) << 7 | p[1];
    return 2;
  }
  if (p[2] < 0x80) {
    *v = (u32)(p[0] & 0x7f) << 14 | (u32)(p[1] & 0x7f) << 7 | p[2];
    return 3;
  }
  u64 x;
  u8 n = tavrin3GetVarint(p, &x);
  *v = x > 0xffffffff ? 0xffffffff : (u32)x;
  return n;
}

u8 tavrin3GetVarintBounded(const u8* p, u32 n, u64* v) {
  u64 x = 0;
  for (u32 i = 0; i < 8; i++) {
    if (i >= n) break;
    x = (x << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) {
      *v = x;
      return (u8)(i + 1);
    }
  }
  // Reached when the input ended early or all eight bytes had the continuation bit; a ninth byte
  // may be read only if n covers it.
  if (n < 9) {
    *v = 0;
    return 0;
  }
  *v = (x << 8) | p[8];
  return 9;
}

// Stops at 9 because the last byte of the longest form holds 8 bits; counting by sevens alone
// would give 10 for the largest values.
int tavrin3VarintLen(u64 v) {
  int n = 1;
  while ((v >>= 7) != 0 && n < 9) n++;
  return n;
}
