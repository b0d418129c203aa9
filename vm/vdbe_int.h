// Records and helpers shared by the files of the program object and the interpreter only.
#pragma once

#include "api/connection.h"
#include "sql/schema.h"
#include "vm/vdbe.h"

struct Btree;

// One SAVEPOINT of the connection (newest first in tavrin3_db::savepoints).
struct Savepoint {
  char* name;            // owned, in the same allocation
  i64 deferredCount;     // the connection's deferred counters when it opened
  i64 deferredImmediateCount;
  Savepoint* next;
};

// The attached databases.
inline int vdbeDbCount(tavrin3_db* db) { return db->nDb; }
inline DbEntry* vdbeDb(tavrin3_db* db, int i) { return i >= 0 && i < db->nDb ? &db->databases[i] : nullptr; }
// Where temporary storage lives when the build does not say otherwise: 0 always files, 1 files
// unless temp_store is MEMORY, 2 memory unless temp_store is FILE, 3 always memory.
inline constexpr int kTempStoreBuildDefault = 1;

// Temporary storage is in memory for the build default `buildDefault` and the connection's
// temp_store setting `tempStore` (0 default, 1 file, 2 memory).
constexpr bool vdbeTempInMemory(int buildDefault, int tempStore) {
  return (buildDefault == 1 && tempStore == 2) || (buildDefault == 2 && tempStore != 1) || buildDefault == 3;
}
inline bool vdbeTempInMemory(const tavrin3_db* db) { return vdbeTempInMemory(kTempStoreBuildDefault, db->tempStore); }

// Flags catalog i for reloading.
void vdbeResetSchema(tavrin3_db* db, int i);

// Name of a table of the catalog (update hook, listing).
inline const char* vdbeTableName(const Table* table) { return table ? table->name : nullptr; }

// Standard text of a result code (tavrin3_errstr).
const char* vdbeErrStr(int rc);

// Frees p4 by its kind.
void vdbeFreeP4(tavrin3_db* db, int p4type, void* p4);
// Frees an instruction array with every p4.
void vdbeFreeInstructions(tavrin3_db* db, VdbeInstruction* ops, int count);

// A cursor for slot `slot` with room for fieldCount fields, carved from the slot's register.
VdbeCursor* vdbeAllocateCursor(Vdbe* v, int slot, int fieldCount, u8 kind);
// Closes every cursor of the current frame's arrays.
void vdbeCloseAllCursors(Vdbe* v);
// Releases registers [0, n) of array regs (keeps nothing).
void vdbeReleaseRegisters(Mem* regs, int n);
// Frees frames waiting for deletion.
void vdbeDeleteFrames(Vdbe* v);
// Statement sub-transaction close: SAVEPOINT_RELEASE or SAVEPOINT_ROLLBACK.
[[nodiscard]] int vdbeCloseStatement(Vdbe* v, int op);
// Discards all savepoints of the connection.
void vdbeCloseSavepoints(tavrin3_db* db);
// Savepoint operation op (SAVEPOINT_BEGIN, _RELEASE, _ROLLBACK) of savepoint `level` on every
// virtual table in the transaction whose module has savepoints (version 2 or later).
[[nodiscard]] int vdbeVtabSavepoint(tavrin3_db* db, int op, int level);
// Rows of the EXPLAIN listing rendering of p4 into a fresh string (owned, tavrin3DbFree).
char* vdbeDisplayP4(tavrin3_db* db, const VdbeInstruction* op);
// Whether the progress/interrupt check at a jump asks to stop.
