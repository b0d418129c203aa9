// Stand-in SQL values for the formatting engine's SQL-argument mode: each value carries what all
// three readers return, so a conversion reads a defined value whatever type it asks for.
#pragma once

#include "core/printf.h"
#include "core/types.h"

namespace printf_values {

struct FakeValue {
  i64 i;
  double d;
  const char* text;  // null reads as SQL NULL
};

inline tavrin3_value* asValue(FakeValue* v) { return reinterpret_cast<tavrin3_value*>(v); }
inline FakeValue* fromValue(tavrin3_value* v) { return reinterpret_cast<FakeValue*>(v); }

inline const PrintfValueReader kReader = {
    [](tavrin3_value* v) { return fromValue(v)->i; },
    [](tavrin3_value* v) { return fromValue(v)->d; },
    [](tavrin3_value* v) { return fromValue(v)->text; },
};

}  // namespace printf_values
