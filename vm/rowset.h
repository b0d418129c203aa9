// Row sets: a register's collection of 64-bit rowids, filled in batches, tested for membership
// across batches, and read back in ascending order without duplicates.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"
#include "vm/vdbe_mem.h"

struct RowSet;

// Turns mem into an empty row set (its old value is released). TAVRIN_NO_MEMORY leaves it NULL.
[[nodiscard]] int tavrin3RowSetInit(Mem* mem, tavrin3_db* db);
// The row set mem holds, or null.
RowSet* tavrin3RowSetOf(Mem* mem);
// Appends value to the pending entries. TAVRIN_NO_MEMORY when no entry could be allocated.
[[nodiscard]] int tavrin3RowSetInsert(RowSet* set, i64 value);
// Whether value was inserted under a batch before `batch` (entries pending since the previous
// batch number are first built into a search tree). batch is 0 only for a single-batch use.
bool tavrin3RowSetTest(RowSet* set, int batch, i64 value);
// Takes the smallest remaining value (duplicates dropped). False when the set is empty.
bool tavrin3RowSetNext(RowSet* set, i64* value);
