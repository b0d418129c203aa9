// Small building blocks shared by every layer: ASCII character classes and case folding,
// case-insensitive comparison, varints, big-endian integers, text-to-number conversion and
// overflow-checked 64-bit arithmetic.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

// ---- character tables (ASCII only; bytes >= 0x80 are never folded)
// Maps A..Z to a..z and every other byte to itself.
extern const unsigned char tavrin3UpperToLower[256];
// Class bits per byte: 0x01 space, 0x02 letter, 0x04 digit, 0x08 hex digit, 0x20 lower-case
// letter, 0x40 other identifier character ("$", "_", bytes >= 0x80), 0x80 quote (" ' [ `).
extern const unsigned char tavrin3CtypeMap[256];

inline bool tavrin3Isspace(int c) {
  return (tavrin3CtypeMap[(unsigned char)c] & 0x01) != 0;
}
inline bool tavrin3Isalpha(int c) {
  return (tavrin3CtypeMap[(unsigned char)c] & 0x02) != 0;
}
inline bool tavrin3Isdigit(int c) {
  return (tavrin3CtypeMap[(unsigned char)c] & 0x04) != 0;
}
inline bool tavrin3Isxdigit(int c) {
  return (tavrin3CtypeMap[(unsigned char)c] & 0x08) != 0;
}
inline bool tavrin3Isalnum(int c) {
  return (tavrin3CtypeMap[(unsigned char)c] & 0x06) != 0;
}
inline bool tavrin3Isidchar(int c) {
  return (tavrin3CtypeMap[(unsigned char)c] & 0x46) != 0;
}
inline bool tavrin3Isquote(int c) {
  return (tavrin3CtypeMap[(unsigned char)c] & 0x80) != 0;
}
inline int tavrin3Tolower(int c) {
  return tavrin3UpperToLower[(unsigned char)c];
}
inline int tavrin3Toupper(int c) {
  return (unsigned char)c - (tavrin3CtypeMap[(unsigned char)c] & 0x20);
}
// Value 0..15 of a hexadecimal digit character (the character must satisfy tavrin3Isxdigit).
inline u8 tavrin3HexToInt(int h) {
  h += 9 * (1 & (h >> 6));
  return (u8)(h & 0xf);
}

// ---- comparison and length
// Case-insensitive comparison (ASCII folding). Null a: -1 if b is non-null, else 0; null b: 1;
// else the difference of the folded bytes at the first mismatch (0 at the common end / after n).
int tavrin3StrICmp(const char* a, const char* b);
int tavrin3StrNICmp(const char* a, const char* b, int n);
// strlen masked to 30 bits (0 for null), so lengths always fit an int with room to add.
int tavrin3Strlen30(const char* z);

// ---- varints: 1..9 bytes, most significant group first; 9th byte carries 8 bits
inline constexpr int kMaxVarintLen = 9;
// Writes v at p (room for 9 bytes needed); returns the bytes written.
int tavrin3PutVarint(u8* p, u64 v);
// Reads a varint at p (up to 9 bytes are read); returns the bytes consumed.
u8 tavrin3GetVarint(const u8* p, u64* v);
// As tavrin3GetVarint with values of 2^32 and more saturated to 0xFFFFFFFF.
u8 tavrin3GetVarint32(const u8* p, u32* v);
// Reads a varint from the n bytes at p without reading past them (for data that may be
// damaged). Returns the bytes consumed, or 0 (and *v = 0) when the varint runs past the end.
u8 tavrin3GetVarintBounded(const u8* p, u32 n, u64* v);
// Bytes tavrin3PutVarint would write for v.
int tavrin3VarintLen(u64 v);

// ---- big-endian integers
inline u32 tavrin3Get2byte(const u8* p) {
  return (u32)(p[0] << 8 | p[1]);
}
inline void tavrin3Put2byte(u8* p, u32 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
inline u32 tavrin3Get4byte(const u8* p) {
  return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3];
}
inline void tavrin3Put4byte(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

// ---- text to number. `encoding`: 1 UTF-8, 2 UTF-16 little-endian, 3 UTF-16 big-endian.
inline constexpr u8 kEncUtf8 = 1;
inline constexpr u8 kEncUtf16le = 2;
inline constexpr u8 kEncUtf16be = 3;
// The library's only text-to-real conversion (rounded in quadruple precision). *out is always
// set. Returns 1/2/3 for a complete valid number (plain integer / with "." / with "." and
// exponent counted as 1 + 1 each), -1 for a valid real ("." or exponent) followed by garbage,
// 0 otherwise (no number, or an integer followed by garbage).
int tavrin3AtoF(const char* z, double* out, int length, u8 encoding);
// Text to i64. 0: complete and in range; -1: no digits; 1: trailing non-space text (or non-ASCII
// UTF-16); 2: out of range, *out clamped; 3: exactly 9223372036854775808 (*out = largest i64).
int tavrin3Atoi64(const char* z, i64* out, int length, u8 encoding);
// "0x"/"0X" text is hexadecimal taken as 64 bits (2 if more than 16 significant digits or a
// non-hex character follows, else 0); other text goes through tavrin3Atoi64 as UTF-8.
int tavrin3DecOrHexToI64(const char* z, i64* out);
// 1 and *out set if z begins with a 32-bit integer (decimal, or "0x" with bit 31 clear); text
// after the number is ignored. Otherwise 0 and *out unchanged.
int tavrin3GetInt32(const char* z, int* out);

// ---- overflow-checked arithmetic: 0 and *a updated, or 1 (overflow) and *a unchanged
[[nodiscard]] int tavrin3AddInt64(i64* a, i64 b);
[[nodiscard]] int tavrin3SubInt64(i64* a, i64 b);
[[nodiscard]] int tavrin3MulInt64(i64* a, i64 b);
