// Shared inside the data-change generators (insert*, update*, delete*, upsert*, returning*,
// constraint*): result codes of the constraints, flags of the row opcodes, the storage order of
// columns, and the per-statement state an INSERT hands to the upsert and RETURNING code.
#pragma once

#include "api/tavrin3.h"
#include "core/connection.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "sql/parse_ctx.h"
#include "sql/parse_tree.h"
#include "sql/schema.h"
#include "sql/statements.h"

// The program header and the expression header each have had their own copies of names that the
// parse tree, the statement list and the catalog define (conflict actions, savepoint operations,
// affinity letters), with the same values. Those are included above; any copy met below is
// renamed out of the way, and nothing is renamed once the copies are gone.
#define OE_None vdbeOE_None
#define OE_Rollback vdbeOE_Rollback
#define OE_Abort vdbeOE_Abort
#define OE_Fail vdbeOE_Fail
#define OE_Ignore vdbeOE_Ignore
#define OE_Replace vdbeOE_Replace
#define SAVEPOINT_BEGIN vdbeSAVEPOINT_BEGIN
#define SAVEPOINT_RELEASE vdbeSAVEPOINT_RELEASE
#define SAVEPOINT_ROLLBACK vdbeSAVEPOINT_ROLLBACK
#define AFF_NONE exprAFF_NONE
#define AFF_BLOB exprAFF_BLOB
#define AFF_TEXT exprAFF_TEXT
#define AFF_NUMERIC exprAFF_NUMERIC
#define AFF_INTEGER exprAFF_INTEGER
#define AFF_REAL exprAFF_REAL
#define tavrin3IsNumericAffinity exprIsNumericAffinity
#include "vm/vdbe.h"
#include "vm/record.h"
#include "sql/expr_code.h"
#undef OE_None
#undef OE_Rollback
#undef OE_Abort
#undef OE_Fail
#undef OE_Ignore
#undef OE_Replace
#undef SAVEPOINT_BEGIN
#undef SAVEPOINT_RELEASE
#undef SAVEPOINT_ROLLBACK
#undef AFF_NONE
#undef AFF_BLOB
#undef AFF_TEXT
#undef AFF_NUMERIC
#undef AFF_INTEGER
#undef AFF_REAL
#undef tavrin3IsNumericAffinity

#include "sql/dml.h"
#include "sql/prepare.h"
#include "sql/resolve.h"
#include "sql/schema.h"
#include "sql/tree_build.h"
#include "sql/where.h"

// Extended result codes of failed constraints (Halt p1).
inline constexpr int kConstraintCheck = TAVRIN_CONSTRAINT_FAILED | (1 << 8);
inline constexpr int kConstraintNotNull = TAVRIN_CONSTRAINT_FAILED | (5 << 8);
inline constexpr int kConstraintPrimaryKey = TAVRIN_CONSTRAINT_FAILED | (6 << 8);
inline constexpr int kConstraintUnique = TAVRIN_CONSTRAINT_FAILED | (8 << 8);
inline constexpr int kConstraintRowid = TAVRIN_CONSTRAINT_FAILED | (10 << 8);

// p5 flags of Insert, IdxInsert and Delete.
inline constexpr u16 OPFLAG_NCHANGE = 0x01;        // count the change
inline constexpr u16 OPFLAG_SAVEPOSITION = 0x02;   // keep the cursor where it was
inline constexpr u16 OPFLAG_ISUPDATE = 0x04;       // the insertion is an UPDATE
inline constexpr u16 OPFLAG_APPEND = 0x08;         // the key goes last
inline constexpr u16 OPFLAG_USESEEKRESULT = 0x10;  // the cursor is already where the key goes
inline constexpr u16 OPFLAG_LASTROWID = 0x20;      // set the connection's last insert rowid
inline constexpr u16 OPFLAG_FORDELETE = 0x08;      // OpenWrite: the cursor only deletes

// Position of column i in a row block and in the record: stored columns in table order, then
// the virtual generated columns.
inline int tavrin3DmlStoragePos(const Table* t, int i) {
  return tavrin3TableColumnToStorage(t, i);
}

// The default (or generated) expression of column i, or null.
inline Expr* tavrin3DmlColumnExpr(const Table* t, int i) {
  const ColumnDef& c = t->columns[i];
  if (c.defaultIndex == 0 || t->kind != TABTYP_NORM) return nullptr;
  ExprList* list = t->u.table.defaults;
  if (list == nullptr || c.defaultIndex > list->count) return nullptr;
  return list->items[c.defaultIndex - 1].expr;
}

inline int tavrin3DmlIndexCount(const Table* t) {
  int n = 0;
  for (Index* x = t->indexes; x; x = x->next) n++;
  return n;
}

// Database index of a table's schema.
inline int tavrin3DmlDbOf(tavrin3_db* db, const Table* t) {
  return tavrin3SchemaToIndex(db, t->schema);
}

// An ON CONFLICT clause of an INSERT after its target was matched: the clause, and the
// constraint it stands for (index, or the rowid; neither for a clause without target).
struct UpsertTarget {
  Upsert* clause;
  Index* index;
  bool isRowid;
  bool noTarget;
};

// What the upsert DO UPDATE and RETURNING code needs from the statement being compiled. One lives
// on the stack of tavrin3Insert / tavrin3Update / tavrin3DeleteFrom; parse->dml points at it.
struct DmlContext {
  Table* table;
  SrcList* target;  // the one-item FROM list of the target table
  int dataCur;      // cursor of the table (the target item's cursor)
  int firstIndexCur;
  int regNewData;         // row block of the row being inserted (excluded.*)
  UpsertTarget* upserts;  // analysed ON CONFLICT clauses, nUpserts of them
  int nUpserts;
  // RETURNING: the ephemeral table collecting the rows and the resolved list (owned by the
  // Parse's Returning record).
  int returningCur;
  int returningRow;  // the row block the list reads (each row is copied there)
  int returningReg;  // first register of one returned row
  ExprList* returning;
};

// Makes ctx the Parse's current data change while the scope lasts (RETURNING and the constraint
// code read it), then puts back the one that was current before.
class DmlContextScope {
 public:
  DmlContextScope(Parse* parse, DmlContext* ctx) : parse_(parse), saved_(parse->dml) { parse->dml = ctx; }
  ~DmlContextScope() { parse_->dml = saved_; }
  DmlContextScope(const DmlContextScope&) = delete;
  DmlContextScope& operator=(const DmlContextScope&) = delete;

 private:
  Parse* parse_;
  DmlContext* saved_;
};

// Finds the target of a data change: the one item of list; an error is left in parse when it is
// absent. Sets the item's table.
Table* tavrin3DmlLocateTarget(Parse* parse, SrcList* list);

// Resolves e (or list) against the one-item FROM list target (columns of the target table read
// through target's cursor). Returns nonzero after an error.
int tavrin3DmlResolve(Parse* parse, SrcList* target, Expr* e, ExprList* list, u32 flags);

// Rewrites, in place, every column of cursor `cursor` in e into a register of the row block at
// regRow (rowid at regRow, column i at regRow + 1 + storage position).
void tavrin3DmlColumnsToRegisters(Table* table, Expr* e, int cursor, int regRow);

// Codes the key of index into the columnCount registers after regRecord and its record into
// regRecord; the row is the register block parse->iSelfTab names (< 0), else cursor's row.
void tavrin3DmlIndexKeyInto(Parse* parse, Index* index, int cursor, int regRecord);

// Whether an UPDATE with the per-column map `changed` (null: everything changes) must
// rewrite index's entries.
bool tavrin3DmlIndexTouched(Table* table, Index* index, const int* changed, bool rowidChanged);

// Allocates the key registers of every index whose indexRegs[i] is nonzero: indexRegs[i]
// becomes a register for the record followed by columnCount registers for the key.
void tavrin3DmlAllocIndexRegs(Parse* parse, Table* table, int* indexRegs);

// The per-row part of an UPDATE shared with the upsert DO UPDATE: for the row dataCur is on
// (rowid in regOldRowid), computes the new row from set (items resolved, with per-column map
// setOfColumn: item index or -1, and rowidItem for the rowid or -1), checks constraints under
// onError and writes the row. Rows to skip jump to skipDest.
struct UpdateRowPlan {
  Table* table;
  int dataCur;
  int firstIndexCur;
  ExprList* set;
  const int* setOfColumn;  // per column
  int rowidItem;           // SET item of the rowid, or -1
  int* indexRegs;          // per index: nonzero when the index may change (allocated regs)
  const int* changed;      // per column plus one for the rowid: >= 0 when it changes
  u8 onError;
  int regOldRowid;
  int regNewData;  // new row block (rowid, columns)
  bool countIt;
  DmlContext* returning;   // RETURNING sink, or null
  int regRowCount = 0;     // count of changed rows (count_changes), or 0
  int setFromCursor = -1;  // UPDATE ... FROM: SET item k is column setFromOffset + k of it
  int setFromOffset = 0;
};
void tavrin3DmlUpdateRow(Parse* parse, const UpdateRowPlan* plan, int skipDest);

// RETURNING (returning.cpp). Begin: resolves parse->returning against the target and opens the
// collecting table (no-op without RETURNING). Row: evaluates the list for the row block at
// regRow and stores it. End: outputs the collected rows (after the statement's changes).
void tavrin3ReturningBegin(Parse* parse, DmlContext* ctx);
void tavrin3ReturningRow(Parse* parse, DmlContext* ctx, int regRow);
void tavrin3ReturningEnd(Parse* parse, DmlContext* ctx);

// Upsert (upsert.cpp): matches every ON CONFLICT target to a constraint of the table; fills
// ctx->upserts. Returns nonzero after an error.
int tavrin3UpsertAnalyzeTargets(Parse* parse, DmlContext* ctx, Upsert* upsert);
// The action for a conflict on index (null: the rowid): OE_Update, OE_Ignore, or OE_Default when
// no clause applies; *clause receives the clause.
u8 tavrin3UpsertAction(const DmlContext* ctx, const Index* index, Upsert** clause);

// Trigger and foreign-key plug-in points. The triggers and foreign-key enforcement of a later
// stage attach here; for now no trigger matches and no foreign key needs work.
Trigger* tavrin3DmlTriggersExist(Parse* parse, Table* table, int op, ExprList* changes);
bool tavrin3DmlForeignKeysNeeded(Parse* parse, Table* table, const int* changed, bool rowidChanged);
