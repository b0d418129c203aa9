// Loading a cell from the payload of a B-tree cursor's current entry.
#pragma once

#include "btree/btree.h"
#include "vm/vdbe_mem.h"

// Copies amount bytes of the cursor's current payload from offset into mem's own buffer (a zero
// byte after, flags Blob), reading across overflow pages. A stretch beyond the database's size
// (page size x page count) is corruption. Returns TAVRIN_OK, TAVRIN_MALFORMED, TAVRIN_NO_MEMORY
// or the B-tree's error; mem is NULL on failure.
[[nodiscard]] int tavrin3VdbeMemFromBtree(BtreeCursor* cur, u32 offset, u32 amount, Mem* mem);
