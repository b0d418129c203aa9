// Constraint checks of a new or changed row (NOT NULL, CHECK, the rowid and every unique index)
// with their conflict actions, generated columns, and the read-only rules of the targets.
#include "core/printf.h"
#include "sql/dml_int.h"

void tavrin3UniqueConstraint(Parse* parse, u8 onError, Index* index) {
  tavrin3_db* db = parse->db;
  Table* table = index->table;
  tavrin3_str* out = tavrin3_str_new(db);
  bool hasExpr = false;
  for (int j = 0; j < index->keyCount; j++) {
    if (index->keyColumns[j] == XN_EXPR) hasExpr = true;
  }
  if (hasExpr) {
    tavrin3_str_appendf(out, "index '%q'", index->name);
  } else {
    for (int j = 0; j < index->keyCount; j++) {
      i16 col = index->keyColumns[j];
      const char* name = col >= 0 ? table->columns[col].name : "rowid";
      tavrin3_str_appendf(out, "%s%s.%s", j ? ", " : "", table->name, name);
    }
  }
  char* msg = tavrin3_str_finish(out);
  if (msg == nullptr) {
    tavrin3OomFault(db);
    return;
  }
  char* owned = tavrin3DbStrDup(db, msg);
  tavrin3_free(msg);
  int code = tavrin3IsPrimaryKeyIndex(index) ? kConstraintPrimaryKey : kConstraintUnique;
  Vdbe* v = tavrin3GetVdbe(parse);
  tavrin3VdbeAddOp4(v, OP_Halt, code, onError, 0, owned, P4_DYNAMIC);
  tavrin3VdbeChangeP5(v, P5_ConstraintUnique);
}

void tavrin3RowidConstraint(Parse* parse, u8 onError, Table* table) {
  tavrin3_db* db = parse->db;
  char* msg;
  int code;
  if (table->rowidAlias >= 0) {
    msg = tavrin3MPrintf(db, "%s.%s", table->name, table->columns[table->rowidAlias].name);
    code = kConstraintPrimaryKey;
  } else {
    msg = tavrin3MPrintf(db, "%s.rowid", table->name);
    code = kConstraintRowid;
  }
  Vdbe* v = tavrin3GetVdbe(parse);
  tavrin3VdbeAddOp4(v, OP_Halt, code, onError, 0, msg, P4_DYNAMIC);
  tavrin3VdbeChangeP5(v, P5_ConstraintUnique);
}

bool tavrin3IsReadOnly(Parse* parse, Table* table, Trigger* viewTriggers) {
  tavrin3_db* db = parse->db;
  if (tavrin3IsVirtual(table)) {
    tavrin3ErrorMsg(parse, "table %s may not be modified", table->name);
    return true;
  }
  if (table->flags & (TF_READONLY | TF_SHADOW)) {
    bool schemaTable = (table->flags & TF_READONLY) != 0;
    bool writable = (db->flags & DBOPT_WRITABLE_SCHEMA) && !(db->flags & DBOPT_DEFENSIVE);
    if (schemaTable ? !(writable || parse->nested) : (db->flags & DBOPT_DEFENSIVE) != 0) {
      tavrin3ErrorMsg(parse, "table %s may not be modified", table->name);
      return true;
    }
  }
  if (tavrin3IsView(table) && viewTriggers == nullptr) {
    tavrin3ErrorMsg(parse, "cannot modify %s because it is a view", table->name);
    return true;
  }
  return false;
}

namespace {

struct ColumnUse {
  const int* changed;  // per column, then the rowid
  int nCol;
  bool rowidChanged;
  bool hit;
};

int columnUseCallback(Walker* w, Expr* e) {
  auto* use = static_cast<ColumnUse*>(w->u.ptr);
  if (e->op == TK_COLUMN) {
    if (e->column < 0) {
      if (use->rowidChanged) use->hit = true;
    } else if (e->column < use->nCol && use->changed[e->column] >= 0) {
      use->hit = true;
    }
  }
  return WRC_Continue;
}

// Whether e reads a column that the UPDATE changes.
bool usesChangedColumn(Table* table, Expr* e, const int* changed, bool rowidChanged) {
  ColumnUse use{changed, table->columnCount, rowidChanged, false};
  Walker w{};
  w.exprCallback = columnUseCallback;
  w.selectCallback = tavrin3SelectWalkNoop;
  w.u.ptr = &use;
  (void)tavrin3WalkExpr(&w, e);
  return use.hit;
}

// Whether index covers a changed column (or the rowid changes; expression and partial indexes
// count as covering everything).
bool indexTouched(Table* table, Index* index, const int* changed, bool rowidChanged) {
  if (rowidChanged) return true;
  if (index->partialWhere || index->expressions) return true;
  for (int j = 0; j < index->columnCount; j++) {
    i16 col = index->keyColumns[j];
    if (col >= 0 && changed[col] >= 0) return true;
    if (col >= 0 && (table->columns[col].flags & COLFLAG_GENERATED)) return true;
  }
  return false;
}

u8 effectiveAction(u8 statement, u8 own) {
  if (statement != OE_Default) return statement;
  if (own == OE_Default || own == OE_None) return OE_Abort;
  return own;
}

// Deletes the row dataCur is on (a REPLACE of a conflicting row): its index entries and the row,
// without counting it.
void deleteConflictingRow(Parse* parse, Table* table, int dataCur, int firstIndexCur) {
  Vdbe* v = tavrin3GetVdbe(parse);
  tavrin3MultiWrite(parse);
  tavrin3GenerateRowIndexDelete(parse, table, dataCur, firstIndexCur, nullptr, -1);
  tavrin3VdbeAddOp2(v, OP_Delete, dataCur, 0);
}

}  // namespace

bool tavrin3DmlIndexTouched(Table* table, Index* index, const int* changed, bool rowidChanged) {
  return changed == nullptr || indexTouched(table, index, changed, rowidChanged);
}

void tavrin3GenerateConstraintChecks(Parse* parse, Table* table, int* indexRegs, int dataCur,
                                     int firstIndexCur, int regNewData, int regOldData,
                                     bool rowidChanged, u8 onError, int ignoreDest,
                                     int* useSeekResult, const int* changed, Upsert* upsert) {
  tavrin3_db* db = parse->db;
  Vdbe* v = tavrin3GetVdbe(parse);
  bool isUpdate = regOldData != 0;
  DmlContext* ctx = upsert ? parse->dml : nullptr;
  *useSeekResult = 0;
  int savedSelf = parse->iSelfTab;
  parse->iSelfTab = -(regNewData + 1);

  // NOT NULL: stored columns first, generated ones after them.
  if (table->flags & TF_HASNOTNULL) {
    for (int pass = 0; pass < 2; pass++) {
      for (int i = 0; i < table->columnCount; i++) {
        const ColumnDef& col = table->columns[i];
        if (col.notNull == 0 || i == table->rowidAlias) continue;
        bool generated = (col.flags & COLFLAG_GENERATED) != 0;
        if (generated != (pass == 1)) continue;
        if (changed && !generated && changed[i] < 0) continue;
        u8 action = effectiveAction(onError, col.notNull);
        Expr* dflt = tavrin3DmlColumnExpr(table, i);
        if (action == OE_Replace && (dflt == nullptr || generated)) action = OE_Abort;
        int reg = regNewData + 1 + tavrin3DmlStoragePos(table, i);
        switch (action) {
          case OE_Replace: {
            int addr = tavrin3VdbeAddOp1(v, OP_NotNull, reg);
            tavrin3ExprCodeCopy(parse, dflt, reg);
            tavrin3VdbeJumpHere(v, addr);
            break;
          }
          case OE_Ignore:
            tavrin3VdbeAddOp2(v, OP_IsNull, reg, ignoreDest);
            break;
          default: {
            if (action == OE_Abort) tavrin3MayAbort(parse);
            char* msg = tavrin3MPrintf(db, "%s.%s", table->name, col.name);
            tavrin3VdbeAddOp4(v, OP_HaltIfNull, kConstraintNotNull, action, reg, msg, P4_DYNAMIC);
            tavrin3VdbeChangeP5(v, P5_ConstraintNotNull);
            break;
          }
        }
      }
    }
  }

  // CHECK constraints see the row in registers.
  if (table->checks && !(db->flags & DBOPT_IGNORE_CHECKS)) {
    ExprList* checks = table->checks;
    for (int k = 0; k < checks->count; k++) {
      Expr* e = checks->items[k].expr;
      if (changed && !usesChangedColumn(table, e, changed, rowidChanged)) continue;
      u8 action = effectiveAction(onError, OE_Abort);
      if (action == OE_Replace) action = OE_Abort;
      int ok = tavrin3VdbeMakeLabel(parse);
      tavrin3ExprIfTrue(parse, e, ok, JUMP_IF_NULL);
      if (action == OE_Ignore) {
        tavrin3VdbeAddOp2(v, OP_Goto, 0, ignoreDest);
      } else {
        if (action == OE_Abort) tavrin3MayAbort(parse);
        const char* name = checks->items[k].name ? checks->items[k].name : table->name;
        tavrin3VdbeAddOp4(v, OP_Halt, kConstraintCheck, action, 0, tavrin3DbStrDup(db, name),
                          P4_DYNAMIC);
        tavrin3VdbeChangeP5(v, P5_ConstraintCheck);
      }
      tavrin3VdbeResolveLabel(v, ok);
    }
  }

  // The stored values take their column affinities (or STRICT types) before keys are built.
  if (table->flags & TF_STRICT) {
    tavrin3VdbeAddOp2(v, OP_TypeCheck, regNewData + 1, table->storedColumnCount);
    tavrin3VdbeAppendP4(v, table, P4_TABLE);
  } else {
    tavrin3TableAffinity(v, table, regNewData + 1);
  }

  // The rowid.
  bool rowidChecked = false;
  bool mayMove = false;
  if (tavrin3HasRowid(table) && rowidChanged) {
    u8 action = effectiveAction(onError, table->keyConflict);
    Upsert* clause = nullptr;
    if (ctx) {
      u8 up = tavrin3UpsertAction(ctx, nullptr, &clause);
      if (up != OE_Default) action = up;
    }
    int ok = tavrin3VdbeMakeLabel(parse);
    if (isUpdate) tavrin3VdbeAddOp3(v, OP_Eq, regNewData, ok, regOldData);
    tavrin3VdbeAddOp3(v, OP_NotExists, dataCur, ok, regNewData);
    switch (action) {
      case OE_Ignore:
        tavrin3VdbeAddOp2(v, OP_Goto, 0, ignoreDest);
        break;
      case OE_Replace:
        deleteConflictingRow(parse, table, dataCur, firstIndexCur);
        mayMove = true;
        break;
      case OE_Update:
        tavrin3UpsertDoUpdate(parse, clause, table, nullptr, dataCur);
        tavrin3VdbeAddOp2(v, OP_Goto, 0, ignoreDest);
        break;
      default:
        if (action == OE_Abort) tavrin3MayAbort(parse);
        tavrin3RowidConstraint(parse, action, table);
        break;
    }
    tavrin3VdbeResolveLabel(v, ok);
    rowidChecked = true;
  }

  // Every index: its key for the row, and the uniqueness test of the unique ones.
  int i = 0;
  int regConflict = 0;
  bool anyUnique = false;
  for (Index* x = table->indexes; x; x = x->next, i++) {
    if (indexRegs[i] == 0) continue;
    int regRecord = indexRegs[i];
    int skip = 0;
    if (x->partialWhere) {
      tavrin3VdbeAddOp2(v, OP_Null, 0, regRecord);
      skip = tavrin3VdbeMakeLabel(parse);
      tavrin3ExprIfFalseDup(parse, x->partialWhere, skip, JUMP_IF_NULL);
    }
    tavrin3DmlIndexKeyInto(parse, x, dataCur, regRecord);
    bool pkOfWithoutRowid = tavrin3IsPrimaryKeyIndex(x) && !tavrin3HasRowid(table);
    if (x->onError != OE_None && (!pkOfWithoutRowid || rowidChanged || !isUpdate)) {
      anyUnique = true;
      u8 action = effectiveAction(onError, x->onError);
      Upsert* clause = nullptr;
      if (ctx) {
        u8 up = tavrin3UpsertAction(ctx, x, &clause);
        if (up != OE_Default) action = up;
      }
      int ok = tavrin3VdbeMakeLabel(parse);
      tavrin3VdbeAddOp4Int(v, OP_NoConflict, firstIndexCur + i, ok, regRecord + 1, x->keyCount);
      if (isUpdate || action == OE_Replace) {
        // The entry found may be the row being changed itself.
        if (tavrin3HasRowid(table)) {
          if (regConflict == 0) regConflict = ++parse->nMem;
          tavrin3VdbeAddOp2(v, OP_IdxRowid, firstIndexCur + i, regConflict);
          if (isUpdate) tavrin3VdbeAddOp3(v, OP_Eq, regConflict, ok, regOldData);
        } else if (isUpdate) {
          // WITHOUT ROWID: compare the primary key stored in the entry with the old one.
          Index* pk = nullptr;
          for (Index* y = table->indexes; y; y = y->next) {
            if (tavrin3IsPrimaryKeyIndex(y)) pk = y;
          }
          if (pk) {
            int notSame = tavrin3VdbeMakeLabel(parse);
            int tmp = tavrin3GetTempReg(parse);
            for (int k = 0; k < pk->keyCount; k++) {
              int pos = -1;
              for (int m = 0; m < x->columnCount; m++) {
                if (x->keyColumns[m] == pk->keyColumns[k]) pos = m;
              }
              if (pos < 0) continue;
              tavrin3VdbeAddOp3(v, OP_Column, firstIndexCur + i, pos, tmp);
              int oldReg = regOldData + 1 + tavrin3DmlStoragePos(table, pk->keyColumns[k]);
              tavrin3VdbeAddOp3(v, OP_Ne, tmp, notSame, oldReg);
              tavrin3VdbeChangeP5(v, CMP_JUMP_IF_NULL);
            }
            tavrin3ReleaseTempReg(parse, tmp);
            tavrin3VdbeAddOp2(v, OP_Goto, 0, ok);
            tavrin3VdbeResolveLabel(v, notSame);
          }
        }
      }
      switch (action) {
        case OE_Ignore:
          tavrin3VdbeAddOp2(v, OP_Goto, 0, ignoreDest);
          break;
        case OE_Replace:
          if (tavrin3HasRowid(table)) {
            int gone = tavrin3VdbeAddOp3(v, OP_NotExists, dataCur, 0, regConflict);
            deleteConflictingRow(parse, table, dataCur, firstIndexCur);
            tavrin3VdbeJumpHere(v, gone);
          } else {
            // Position the table on the conflicting entry's primary key, then delete it.
            Index* pk = nullptr;
            int pkCur = dataCur;
            for (Index* y = table->indexes; y; y = y->next) {
              if (tavrin3IsPrimaryKeyIndex(y)) pk = y;
            }
            int n = pk ? pk->keyCount : 0;
            int base = tavrin3GetTempRange(parse, n);
            for (int k = 0; k < n; k++) {
              int pos = 0;
              for (int m = 0; m < x->columnCount; m++) {
                if (x->keyColumns[m] == pk->keyColumns[k]) pos = m;
              }
              tavrin3VdbeAddOp3(v, OP_Column, firstIndexCur + i, pos, base + k);
            }
            int gone = tavrin3VdbeAddOp4Int(v, OP_NotFound, pkCur, 0, base, n);
            deleteConflictingRow(parse, table, pkCur, firstIndexCur);
            tavrin3VdbeJumpHere(v, gone);
            tavrin3ReleaseTempRange(parse, base, n);
          }
          mayMove = true;
          break;
        case OE_Update:
          tavrin3UpsertDoUpdate(parse, clause, table, x, firstIndexCur + i);
          tavrin3VdbeAddOp2(v, OP_Goto, 0, ignoreDest);
          break;
        default:
          if (action == OE_Abort) tavrin3MayAbort(parse);
          tavrin3UniqueConstraint(parse, action, x);
          break;
      }
      tavrin3VdbeResolveLabel(v, ok);
    }
    if (skip) tavrin3VdbeResolveLabel(v, skip);
  }
  parse->iSelfTab = savedSelf;
  // The insertion may reuse the rowid seek when nothing moved the table cursor since.
  *useSeekResult = rowidChecked && !mayMove && !anyUnique && !isUpdate;
}

namespace {

struct GenUse {
  Table* table;
  const bool* pending;
  bool blocked;
};

int genUseCallback(Walker* w, Expr* e) {
  auto* use = static_cast<GenUse*>(w->u.ptr);
  if ((e->op == TK_COLUMN || (e->op == TK_REGISTER && e->op2 == TK_COLUMN)) && e->column >= 0 &&
      e->column < use->table->columnCount && use->pending[e->column]) {
    use->blocked = true;
  }
  return WRC_Continue;
}

}  // namespace

void tavrin3ComputeGeneratedColumns(Parse* parse, int regFirstColumn, Table* table) {
  if ((table->flags & TF_HASGENERATED) == 0) return;
  tavrin3_db* db = parse->db;
  int n = table->columnCount;
  bool* pending = static_cast<bool*>(tavrin3DbMallocZero(db, (u64)n));
  if (pending == nullptr) return;
  int remaining = 0;
  for (int i = 0; i < n; i++) {
    if (table->columns[i].flags & COLFLAG_GENERATED) {
      pending[i] = true;
      remaining++;
    }
  }
  int savedSelf = parse->iSelfTab;
  parse->iSelfTab = -regFirstColumn;
  while (remaining > 0) {
    bool progress = false;
    for (int i = 0; i < n; i++) {
      if (!pending[i]) continue;
      Expr* e = tavrin3DmlColumnExpr(table, i);
      GenUse use{table, pending, false};
      Walker w{};
      w.exprCallback = genUseCallback;
      w.selectCallback = tavrin3SelectWalkNoop;
      w.u.ptr = &use;
      (void)tavrin3WalkExpr(&w, e);
      if (use.blocked) continue;
      tavrin3ExprCodeGeneratedColumn(parse, table, i,
                                     regFirstColumn + tavrin3DmlStoragePos(table, i));
      pending[i] = false;
      remaining--;
      progress = true;
    }
    if (!progress) {
      for (int i = 0; i < n; i++) {
        if (pending[i]) {
          tavrin3ErrorMsg(parse, "generated column loop on \"%s\"", table->columns[i].name);
          break;
        }
      }
      break;
    }
  }
  parse->iSelfTab = savedSelf;
  tavrin3DbFree(db, pending);
}
