// Fixed-width integer names used throughout the library, and the page-number type.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;

// Page numbers are unsigned 32-bit and start at 1; 0 means "no page".
using Pgno = u32;

#define TAVRIN_LARGEST_INT64 (0xffffffff | (((i64)0x7fffffff) << 32))
#define TAVRIN_SMALLEST_INT64 (((i64)-1) - TAVRIN_LARGEST_INT64)
