// What an SQL function call sees: its context record (where the result goes), the function
// definition, and the auxiliary data the call may leave for later calls of the same instruction.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"
#include "func/function.h"
#include "vm/vdbe_mem.h"

struct tavrin3_context {
  Mem* result;           // the cell the result setters write
  FunctionDef* func;     // the definition being called
  Mem* accumulator;      // aggregate accumulator cell (aggregates only)
  Vdbe* vdbe;            // calling program, or null outside a program
  int instructionIndex;  // the calling instruction (auxiliary data is keyed by it)
  int errorState;        // 0 none, a result code, or -1 (auxiliary data was set)
  u8 encoding;           // text encoding the function works in
  u8 skipFlag;
  u8 argCount;
  Mem* args[];           // argCount argument cells
};

// Auxiliary data of one argument of one call site.
struct AuxData {
  int instructionIndex;
  int argIndex;
  void* p;
  void (*destructor)(void*);
  AuxData* next;
};

// Runs the finalizer of def for the accumulator mem; mem receives the result. Returns the
// context's error state (0 when the finalizer reported no error).
int tavrin3VdbeMemFinalize(Mem* mem, FunctionDef* def);

// Frees the auxiliary data of *list: everything when instructionIndex < 0; otherwise the nodes
// of that instruction whose argument index is >= 32 or whose bit in mask is clear (arguments
// that are not constant).
void tavrin3VdbeDeleteAuxData(tavrin3_db* db, AuxData** list, int instructionIndex, int mask);
