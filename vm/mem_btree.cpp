// Cursor payloads as cells: the generic payload copy reading through the B-tree.
#include "vm/mem_btree.h"

#include "vm/record.h"

namespace {

int readCursorPayload(void* source, u32 offset, u32 amount, void* out) {
  return tavrin3BtreePayloadChecked(static_cast<BtreeCursor*>(source), offset, amount, out);
}

}  // namespace

int tavrin3VdbeMemFromBtree(BtreeCursor* cur, u32 offset, u32 amount, Mem* mem) {
  return tavrin3VdbeMemFromPayload(readCursorPayload, cur, tavrin3BtreeMaxRecordSize(cur), offset, amount,
                                   mem);
}
