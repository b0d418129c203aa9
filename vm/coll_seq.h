// A collating sequence as the value layer uses it: the comparison callback for one encoding.
// The registry of sequences (one record per name and encoding) lives with the connection.
#pragma once

#include "core/types.h"

struct CollSeq {
  char* name;
  u8 encoding;  // TAVRIN_UTF8, TAVRIN_UTF16LE or TAVRIN_UTF16BE, plus TAVRIN_UTF16_ALIGNED
  void* userData;
  // (userData, length a, bytes a, length b, bytes b) -> negative, 0 or positive.
  int (*compare)(void*, int, const void*, int, const void*);
  void (*destructor)(void*);  // called with userData when the sequence is replaced
};
