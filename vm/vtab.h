// The records through which the interpreter drives a virtual-table module: the module's entry
// points, the header of each instance and cursor, and the per-connection handle a program names
// in its p4. The module registry, constructors and planning belong to the virtual-table layer;
// these records are what its cursors and transactions need from the interpreter's side.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

struct tavrin3_vtab;
struct tavrin3_vtab_cursor;
struct tavrin3_index_info;

// Supplied and owned by the application: a version, then 23 entry points in this order.
struct tavrin3_module {
  int iVersion;
  int (*xCreate)(tavrin3_db*, void* clientData, int argc, const char* const* argv, tavrin3_vtab** out,
                 char** err);
  int (*xConnect)(tavrin3_db*, void* clientData, int argc, const char* const* argv, tavrin3_vtab** out,
                  char** err);
  int (*xBestIndex)(tavrin3_vtab*, tavrin3_index_info*);
  int (*xDisconnect)(tavrin3_vtab*);
  int (*xDestroy)(tavrin3_vtab*);
  int (*xOpen)(tavrin3_vtab*, tavrin3_vtab_cursor** out);
  int (*xClose)(tavrin3_vtab_cursor*);
  int (*xFilter)(tavrin3_vtab_cursor*, int planNumber, const char* planString, int argc, tavrin3_value** argv);
  int (*xNext)(tavrin3_vtab_cursor*);
  int (*xEof)(tavrin3_vtab_cursor*);
  int (*xColumn)(tavrin3_vtab_cursor*, tavrin3_context*, int column);
  int (*xRowid)(tavrin3_vtab_cursor*, tavrin3_int64* rowid);
  int (*xUpdate)(tavrin3_vtab*, int argc, tavrin3_value** argv, tavrin3_int64* rowid);
  int (*xBegin)(tavrin3_vtab*);
  int (*xSync)(tavrin3_vtab*);
  int (*xCommit)(tavrin3_vtab*);
  int (*xRollback)(tavrin3_vtab*);
  int (*xFindFunction)(tavrin3_vtab*, int argc, const char* name,
                       void (**func)(tavrin3_context*, int, tavrin3_value**), void** arg);
  int (*xRename)(tavrin3_vtab*, const char* newName);
  // Version 2 and later.
  int (*xSavepoint)(tavrin3_vtab*, int level);
  int (*xRelease)(tavrin3_vtab*, int level);
  int (*xRollbackTo)(tavrin3_vtab*, int level);
  // Version 3 and later.
  int (*xShadowName)(const char* suffix);
};

// Header of every instance (module data follows).
struct tavrin3_vtab {
  const tavrin3_module* pModule;
  int nRef;       // open cursors
  char* zErrMsg;  // left by the module (tavrin3_malloc); taken over after each call
};

// Header of every cursor.
struct tavrin3_vtab_cursor {
  tavrin3_vtab* pVtab;
};

// The value a module receives for an IN constraint it handles whole (VInitIn): the values are
// the keys of an ephemeral index, read through `cursor` into `out`.
struct BtreeCursor;
struct Mem;
struct ValueList {
  BtreeCursor* cursor;
  Mem* out;
};
inline constexpr char kValueListType[] = "ValueList";  // one address in every translation unit

struct RegisteredModule;

// One connection's handle on one virtual table (the p4 of VOpen, VUpdate, VBegin, ...).
struct VTable {
  tavrin3_db* db;
  RegisteredModule* module;
  tavrin3_vtab* instance;
  u32 refCount;
  u8 constraintSupport;  // the module reports constraint violations for ON CONFLICT handling
  u8 risk;               // 0 low, 1 normal, 2 high
  int savepointLevel;    // savepoint level at which it joined the transaction
  VTable* next;
};
