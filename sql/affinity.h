// Column affinities and the rules that derive them: from declared type names, for comparisons,
// and for the column strings that records are made with.
#pragma once

#include "core/types.h"

// Affinity letters. AFF_NONE sorts below AFF_BLOB and means "no affinity" (literals, most
// expressions); AFF_MASK keeps the affinity part of a comparison's flag byte.
inline constexpr char AFF_NONE = 0x40;
inline constexpr char AFF_BLOB = 'A';
inline constexpr char AFF_TEXT = 'B';
inline constexpr char AFF_NUMERIC = 'C';
inline constexpr char AFF_INTEGER = 'D';
inline constexpr char AFF_REAL = 'E';
inline constexpr u16 AFF_MASK = 0x47;

// Flags of the comparison opcodes' p5, beside the affinity.
inline constexpr u16 CMP_JUMP_IF_NULL = 0x10;  // jump when either operand is NULL
inline constexpr u16 CMP_NULL_EQ = 0x80;       // NULL equals NULL (IS / IS NOT)

// An affinity that converts values to numbers.
inline bool tavrin3IsNumericAffinity(char aff) { return aff >= AFF_NUMERIC; }

// The standard type names, numbered from 1 in this order ("ANY" 1 ... "TEXT" 6); 0 is a custom
// or absent type.
inline constexpr int kStdTypeCount = 6;
extern const char* const kStdTypeNames[kStdTypeCount];
extern const char kStdTypeAffinity[kStdTypeCount];

// The standard type (1..6) that `type` (n bytes) spells as a whole, ignoring case; 0 otherwise.
int tavrin3StdType(const char* type, int n);

// Affinity of a declared type text (null or empty: BLOB) with its size estimate in units of 4
// bytes plus one, capped at 255. `sizeEstimate` may be null.
char tavrin3AffinityOfType(const char* type, u8* sizeEstimate);

// Affinity under which two operands are compared: NUMERIC when both have an affinity and either
// is numeric, BLOB when both have a non-numeric one, the one present when only one has one, else
// AFF_NONE.
char tavrin3CompareAffinityOf(char left, char right);
