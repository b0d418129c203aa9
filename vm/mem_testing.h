// Test helpers for the value layer: a cell that releases itself, and cell constructors.
#pragma once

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
