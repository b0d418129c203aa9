// Code for column references (tables, rows in registers, trigger rows, generated columns) and
// function calls.
#include <cstring>

#include "core/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "func/function.h"
#include "sql/build.h"
#include "sql/expr_int.h"
#include "sql/resolve.h"
#include "sql/schema.h"
#include "sql/tree_build.h"
#include "vm/vdbe.h"

// ---- columns

void tavrin3ExprCodeGetColumnOfTable(Vdbe* v, Table* table, int cursor, int column, int target) {
  if (column < 0 || (column == table->rowidAlias && tavrin3HasRowid(table))) {
    if (tavrin3IsVirtual(table)) {
      tavrin3VdbeAddOp3(v, OP_VColumn, cursor, column, target);
    } else {
      tavrin3VdbeAddOp2(v, OP_Rowid, cursor, target);
    }
    return;
  }
  if (tavrin3IsVirtual(table)) {
    tavrin3VdbeAddOp3(v, OP_VColumn, cursor, column, target);
    return;
  }
  const ColumnDef* col = &table->columns[column];
  if ((col->flags & COLFLAG_VIRTUAL) && v->parse) {
    Parse* parse = v->parse;
    int savedSelf = parse->iSelfTab;
    parse->iSelfTab = cursor + 1;
    tavrin3ExprCodeGeneratedColumn(parse, table, column, target);
    parse->iSelfTab = savedSelf;
    return;
  }
  int position;
  if (!tavrin3HasRowid(table)) {
    position = tavrin3TableColumnToIndex(tavrin3PrimaryKeyIndex(table), column);
  } else {
    position = tavrin3TableColumnToStorage(table, column);
  }
  tavrin3VdbeAddOp3(v, OP_Column, cursor, position, target);
  tavrin3ColumnDefaultP4(v, table, column);
  if (col->affinity == AFF_REAL) tavrin3VdbeAddOp1(v, OP_RealAffinity, target);
}

int tavrin3ExprCodeGetColumn(Parse* parse, Table* table, int column, int cursor, int target,
                             u8 p5) {
  tavrin3ExprCodeGetColumnOfTable(parse->vdbe, table, cursor, column, target);
  if (p5) {
    VdbeInstruction* op = tavrin3VdbeGetLastOp(parse->vdbe);
    if (op->opcode == OP_Column) op->p5 = p5;
  }
  return target;
}

void tavrin3ExprCodeGeneratedColumn(Parse* parse, Table* table, int column, int reg) {
  ColumnDef* col = &table->columns[column];
  if (col->flags & COLFLAG_BUSY) {
    tavrin3ErrorMsg(parse, "generated column loop on \"%s\"", col->name);
    return;
  }
  Expr* value = nullptr;
  if (col->defaultIndex > 0 && table->u.table.defaults &&
      col->defaultIndex <= table->u.table.defaults->count) {
    value = table->u.table.defaults->items[col->defaultIndex - 1].expr;
  }
  col->flags |= COLFLAG_BUSY;
  u8 factoring = parse->okConstFactor;
  parse->okConstFactor = 0;
  if (value) {
    tavrin3ExprCode(parse, value, reg);
  } else {
    tavrin3VdbeAddOp2(parse->vdbe, OP_Null, 0, reg);
  }
  parse->okConstFactor = factoring;
  col->flags &= (u16)~COLFLAG_BUSY;
  if (col->affinity >= AFF_TEXT) {
    char aff[2] = {col->affinity, 0};
    tavrin3VdbeAddOp2(parse->vdbe, OP_Affinity, reg, 1);
    tavrin3VdbeChangeP4(parse->vdbe, -1, aff, 1);
  }
}

int tavrin3ExprCodeColumnNode(Parse* parse, Expr* e, int target) {
  Vdbe* v = parse->vdbe;
  Table* table = e->windowOrTable.table;
  if (e->flags & EP_FixedCol) {
    // A column replaced by the constant it must equal: the constant with the column's affinity.
    int reg = tavrin3ExprCodeTarget(parse, e->left, target);
    char aff = tavrin3ExprAffinity(e);
    if (aff > AFF_BLOB) {
      char text[2] = {aff, 0};
      tavrin3VdbeAddOp2(v, OP_Affinity, reg, 1);
      tavrin3VdbeChangeP4(v, -1, text, 1);
    }
    return reg;
  }
  if (table == nullptr) {
    tavrin3VdbeAddOp2(v, OP_Null, 0, target);
    return target;
  }
  int cursor = e->cursor;
  int column = e->column;
  if (cursor < 0) {
    if (parse->iSelfTab < 0) {
      // The row is in registers (constraint checks of INSERT and UPDATE).
      int base = -parse->iSelfTab;
      if (column < 0 || column == table->rowidAlias) return base - 1;
      ColumnDef* col = &table->columns[column];
      int reg = base + tavrin3TableColumnToStorage(table, column);
      if (col->flags & COLFLAG_GENERATED) {
        if (col->flags & COLFLAG_BUSY) {
          tavrin3ErrorMsg(parse, "generated column loop on \"%s\"", col->name);
          return target;
        }
        if (col->flags & COLFLAG_VIRTUAL) {
          tavrin3ExprCodeGeneratedColumn(parse, table, column, target);
          return target;
        }
      }
      if (col->affinity == AFF_REAL) {
        tavrin3VdbeAddOp2(v, OP_SCopy, reg, target);
        tavrin3VdbeAddOp1(v, OP_RealAffinity, target);
        return target;
      }
      return reg;
    }
    cursor = parse->iSelfTab - 1;
  }
  return tavrin3ExprCodeGetColumn(parse, table, column, cursor, target, 0);
}

// ---- function calls

namespace {

// Small numbers in the user data of in-line functions.
constexpr intptr_t kInlineCoalesce = 0;
constexpr intptr_t kInlineIif = 5;
constexpr intptr_t kInlineLikelihood = 99;
constexpr intptr_t kInlineImpliesNonNullRow = 1;
constexpr intptr_t kInlineExprImpliesExpr = 2;
constexpr intptr_t kInlineExprCompare = 3;
constexpr intptr_t kInlineAffinity = 4;

int codeInline(Parse* parse, ExprList* args, int target, intptr_t kind) {
  Vdbe* v = parse->vdbe;
  tavrin3_db* db = parse->db;
  int n = args ? args->count : 0;
  switch (kind) {
    case kInlineCoalesce: {
      int end = tavrin3VdbeMakeLabel(parse);
      tavrin3ExprCode(parse, args->items[0].expr, target);
      for (int i = 1; i < n; i++) {
        tavrin3VdbeAddOp2(v, OP_NotNull, target, end);
        tavrin3ExprCode(parse, args->items[i].expr, target);
      }
      tavrin3VdbeResolveLabel(v, end);
      return target;
    }
    case kInlineIif: {
      // iif(c, a, b) is CASE WHEN c THEN a ELSE b END.
      Expr node;
      memset(&node, 0, sizeof(node));
      node.op = TK_CASE;
      node.listOrSelect.list = args;
      node.height = 2;
      tavrin3ExprCodeCase(parse, &node, target);
      return target;
    }
    case kInlineExprCompare:
      tavrin3VdbeAddOp2(v, OP_Integer,
                        n >= 2 ? tavrin3ExprCompare(nullptr, args->items[0].expr,
                                                    args->items[1].expr, -1)
                               : 0,
                        target);
      return target;
    case kInlineExprImpliesExpr:
    case kInlineImpliesNonNullRow:
      tavrin3VdbeAddOp2(v, OP_Integer, 0, target);
      return target;
    case kInlineAffinity: {
      static const char* const kNames[] = {"blob", "text", "numeric", "integer", "real"};
      char aff = n >= 1 ? tavrin3ExprAffinity(args->items[0].expr) : AFF_NONE;
      if (aff < AFF_BLOB) {
        tavrin3VdbeLoadString(v, target, "none");
      } else {
        tavrin3VdbeLoadString(v, target, kNames[aff - AFF_BLOB]);
      }
      return target;
    }
    case kInlineLikelihood:
    default:
      (void)db;
      return tavrin3ExprCodeTarget(parse, n ? args->items[0].expr : nullptr, target);
  }
}

}  // namespace

int tavrin3ExprCodeFunction(Parse* parse, Expr* e, int target) {
  Vdbe* v = parse->vdbe;
  tavrin3_db* db = parse->db;
  if (e->flags & EP_WinFunc) {
    // Window calls are coded by the window rewrite, which leaves the value in a register.
    int reg = tavrin3AggRegister(parse, e);
    if (reg >= 0) return reg;
    tavrin3ErrorMsg(parse, "misuse of window function %#T()", e);
    return target;
  }
  if (parse->okConstFactor && (e->flags & EP_ConstFunc) && tavrin3ExprIsConstantNotJoin(e)) {
    return tavrin3ExprCodeRunJustOnce(parse, e, -1);
  }
  ExprList* args = e->listOrSelect.list;
  int n = args ? args->count : 0;
  const char* name = e->value.token;
  FunctionDef* def = tavrin3FindFunction(db, name, n, db->encoding, 0);
  if (def == nullptr || def->final != nullptr) {
    tavrin3ErrorMsg(parse, "unknown function: %#T()", e);
    return target;
  }
  if (def->flags & FUNC_INLINE) {
    return codeInline(parse, args, target, reinterpret_cast<intptr_t>(def->userData));
  }
  u32 constMask = 0;
  for (int i = 0; i < n && i < 32; i++) {
    if (tavrin3ExprIsConstant(args->items[i].expr)) constMask |= 1u << i;
  }
  CollSeq* coll = nullptr;
  if (def->flags & FUNC_NEEDS_COLLATION) {
    for (int i = 0; i < n && coll == nullptr; i++) coll = tavrin3ExprCollSeq(parse, args->items[i].expr);
    if (coll == nullptr) coll = db->defaultCollSeq;
  }
  int first = 0;
  // Constant arguments are factored into the prologue, so their registers must be the call's
  // own for the whole program: temporary ones would be shared with later code.
  bool ownRegisters = constMask != 0 && parse->okConstFactor;
  if (n > 0) {
    if (ownRegisters) {
      first = parse->nMem + 1;
      parse->nMem += n;
    } else {
      first = tavrin3GetTempRange(parse, n);
    }
    int addr = tavrin3VdbeCurrentAddr(v);
    tavrin3ExprCodeExprList(parse, args, first, 0, EXPR_CODE_FACTOR);
    // length() and typeof() of a plain column need only its length or type.
    if (n == 1 && (def->flags & (FUNC_LENGTH | FUNC_TYPEOF)) && args->items[0].expr->op == TK_COLUMN &&
        tavrin3VdbeCurrentAddr(v) == addr + 1) {
      VdbeInstruction* op = tavrin3VdbeGetOp(v, addr);
      if (op->opcode == OP_Column) op->p5 = (def->flags & FUNC_LENGTH) ? 0x40 : 0x80;
    }
  }
  if (coll) tavrin3VdbeAddOp4(v, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char*>(coll), P4_COLLSEQ);
  tavrin3VdbeAddFunctionCall(parse, (int)constMask, first, target, n, def, e->op2 & NC_SelfRef);
  if (n > 0 && !ownRegisters) tavrin3ReleaseTempRange(parse, first, n);
  return target;
}
