// Pieces of the interpreter shared between its files: the bodies of the less frequent opcodes
// live outside the main loop and report through these.
#pragma once

#include "vm/vdbe_int.h"

// Outcome of an out-of-line opcode body.
enum class OpResult {
  Next,       // continue with pc + 1
  Jump,       // continue at op->p2
  Skip,       // continue with pc + 2
  Error,      // rc holds the code (message, if any, already set)
  Return,     // leave Exec returning rc (pc already set as needed)
  NoMemory,
  TooBig,
};

// Register access: r[i] of the current frame.
inline Mem* vdbeReg(Vdbe* v, int i) { return &v->registers[i]; }

// Cursor opcodes (exec_cursor.cpp).
OpResult vdbeOpCursor(Vdbe* v, VdbeInstruction* op, int* rc);
// Transactions, schema and database-level opcodes (exec_txn.cpp).
OpResult vdbeOpTransaction(Vdbe* v, VdbeInstruction* op, int* rc);
// Column: the record of cursor p1, field p2, into r[p3].
OpResult vdbeOpColumn(Vdbe* v, VdbeInstruction* op, int* rc);
// Finishes a deferred seek of c (table cursor moved to its rowid).
[[nodiscard]] int vdbeFinishSeek(Vdbe* v, VdbeCursor* c);
// Index cursor: the rowid at the end of its current key.
[[nodiscard]] int vdbeIdxRowid(VdbeCursor* c, i64* rowid);
