// Affinity rules of comparisons and the flag byte of the comparison opcodes. The affinity letters
// and the declared-type rule live with the catalog (sql/schema.h).
#pragma once

#include "core/types.h"
#include "sql/schema.h"

// AFF_MASK keeps the affinity part of a comparison's flag byte.
inline constexpr u16 AFF_MASK = 0x47;

// Flags of the comparison opcodes' p5, beside the affinity.
inline constexpr u16 CMP_JUMP_IF_NULL = 0x10;  // jump when either operand is NULL
inline constexpr u16 CMP_NULL_EQ = 0x80;       // NULL equals NULL (IS / IS NOT)

// Affinity of a declared type text (null or empty: BLOB) with its size estimate in units of 4
// bytes plus one, capped at 255. `sizeEstimate` may be null.
char tavrin3AffinityOfType(const char* type, u8* sizeEstimate);

// Affinity under which two operands are compared: NUMERIC when both have an affinity and either
// is numeric, BLOB when both have a non-numeric one, the one present when only one has one, else
// AFF_NONE.
char tavrin3CompareAffinityOf(char left, char right);
