// A sparse set of indexes 1..size (page numbers): a bitmap when small, else a hash set that splits
// into sub-vectors as it fills. Each node is exactly 512 bytes.
#pragma once

#include "core/types.h"

struct Bitvec;

// A vector for indexes 1..size, or null when memory is short. Free with tavrin3BitvecDestroy.
Bitvec* tavrin3BitvecCreate(u32 size);
// Adds index i (1..size). TAVRIN_NO_MEMORY when a node cannot be allocated; values already
// stored stay. An index of 0 or above size is ignored (TAVRIN_OK).
[[nodiscard]] int tavrin3BitvecSet(Bitvec* vec, u32 i);
// Whether index i is in the set; false for a null vector, i == 0 or i > size.
bool tavrin3BitvecTest(const Bitvec* vec, u32 i);
// Removes index i (no allocation). Null vector, 0 or out-of-range index: nothing happens.
void tavrin3BitvecClear(Bitvec* vec, u32 i);
// Frees vec and its sub-vectors (null ok).
void tavrin3BitvecDestroy(Bitvec* vec);
// The size vec was created with.
u32 tavrin3BitvecSize(const Bitvec* vec);
