// Test helpers for the value layer: a cell that releases itself, cell constructors, bytes written
// as hex pairs, and an ASCII case-folding collation.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

#include "vm/vdbe_mem.h"

struct Cell {
  Mem m;
  explicit Cell(tavrin3_db* db = nullptr) { tavrin3VdbeMemInit(&m, db, MEM_Null); }
  ~Cell() { tavrin3VdbeMemRelease(&m); }
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;
  Mem* operator->() { return &m; }
  Mem* get() { return &m; }
};

inline void setInt(Mem* m, i64 v) { tavrin3VdbeMemSetInt64(m, v); }
inline void setReal(Mem* m, double v) { tavrin3VdbeMemSetDouble(m, v); }
inline void setIntReal(Mem* m, i64 v) {
  tavrin3VdbeMemSetInt64(m, v);
  m->flags = MEM_IntReal;
}
inline void setText(Mem* m, const std::string& s, u8 enc = TAVRIN_UTF8) {
  if (tavrin3VdbeMemSetStr(m, s.data(), static_cast<i64>(s.size()), enc, TAVRIN_TRANSIENT)) std::abort();
}
inline void setBlob(Mem* m, const std::string& s) {
  if (tavrin3VdbeMemSetStr(m, s.data(), static_cast<i64>(s.size()), 0, TAVRIN_TRANSIENT)) std::abort();
}

// The stored bytes of a text or blob cell.
inline std::string bytesOf(const Mem* m) { return m->length ? std::string(m->data, static_cast<size_t>(m->length)) : ""; }

// "41 00 FF" for the bytes 0x41 0x00 0xFF: upper-case pairs, one space between.
inline std::string hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The bytes of upper-case hex pairs; spaces between pairs are skipped.
inline std::string unhex(const char* h) {
  std::string out;
  for (const char* p = h; *p;) {
    if (*p == ' ') {
      p++;
      continue;
    }
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    out += static_cast<char>(v(p[0]) * 16 + v(p[1]));
    p += 2;
  }
  return out;
}

// A collating function folding ASCII case; a non-null user pointer is an int counting the calls.
inline int asciiNoCase(void* calls, int n1, const void* p1, int n2, const void* p2) {
  if (calls) ++*static_cast<int*>(calls);
  const auto* a = static_cast<const unsigned char*>(p1);
  const auto* b = static_cast<const unsigned char*>(p2);
  for (int i = 0; i < n1 && i < n2; i++) {
    const int d = std::tolower(a[i]) - std::tolower(b[i]);
    if (d) return d;
  }
  return n1 - n2;
}
