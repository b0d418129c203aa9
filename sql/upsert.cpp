// INSERT ... ON CONFLICT: matching each clause's target to a unique constraint, choosing the
// clause for a conflict, and the DO UPDATE of the conflicting row.
#include "core/printf.h"
#include "sql/dml_int.h"

namespace {

// Whether target term e names index column ii of index (a column, or an equal expression), with
// a compatible collation.
bool termMatches(Parse* parse, Expr* e, Index* index, int ii, int cursor) {
  const char* coll = nullptr;
  Expr* inner = e;
  while (inner && inner->op == TK_COLLATE) {
    if (coll == nullptr) coll = inner->value.token;
    inner = inner->left;
  }
  if (inner == nullptr) return false;
  i16 col = index->keyColumns[ii];
  if (col == XN_EXPR) {
    Expr* want = index->expressions ? index->expressions->items[ii].expr : nullptr;
    if (want == nullptr || tavrin3ExprCompare(parse, inner, want, cursor) != 0) return false;
  } else if (inner->op != TK_COLUMN || inner->column != col) {
    return false;
  }
  if (coll) {
    const char* idxColl = index->collations ? index->collations[ii] : nullptr;
    if (idxColl == nullptr) idxColl = "BINARY";
    if (tavrin3_stricmp(coll, idxColl) != 0) return false;
  }
  return true;
}

// The columns of an "excluded.x" reference become the registers of the row that failed to go in.
struct Excluded {
  Parse* parse;
  Table* table;
  int regRow;
};

int excludedCallback(Walker* w, Expr* e) {
  auto* ex = static_cast<Excluded*>(w->u.ptr);
  if (e->op != TK_DOT || e->left == nullptr || e->right == nullptr) return WRC_Continue;
  if (e->left->op != TK_ID || tavrin3_stricmp(e->left->value.token, "excluded") != 0) {
    return WRC_Continue;
  }
  if (e->right->op != TK_ID) return WRC_Continue;
  const char* name = e->right->value.token;
  int col = tavrin3ColumnIndex(ex->table, name);
  int reg;
  if (col >= 0 && col != ex->table->rowidAlias) {
    reg = ex->regRow + 1 + tavrin3DmlStoragePos(ex->table, col);
  } else if (col == ex->table->rowidAlias && col >= 0) {
    reg = ex->regRow;
  } else if (tavrin3IsRowidName(name) && tavrin3HasRowid(ex->table)) {
    reg = ex->regRow;
    col = -1;
  } else {
    tavrin3ErrorMsg(ex->parse, "no such column: excluded.%s", name);
    return WRC_Abort;
  }
  tavrin3_db* db = ex->parse->db;
  tavrin3ExprDelete(db, e->left);
  tavrin3ExprDelete(db, e->right);
  e->left = e->right = nullptr;
  e->op = TK_REGISTER;
  e->op2 = TK_COLUMN;
  e->cursor = reg;
  e->column = (i16)col;
  e->windowOrTable.table = ex->table;
  e->affinity = col >= 0 ? ex->table->columns[col].affinity : AFF_INTEGER;
  e->flags |= EP_Leaf;
  return WRC_Prune;
}

void excludedToRegisters(Parse* parse, Table* table, int regRow, Expr* e, ExprList* list) {
  Excluded ex{parse, table, regRow};
  Walker w{};
  w.parse = parse;
  w.exprCallback = excludedCallback;
  w.u.ptr = &ex;
  if (e) (void)tavrin3WalkExpr(&w, e);
  if (list) (void)tavrin3WalkExprList(&w, list);
}

}  // namespace

int tavrin3UpsertAnalyzeTargets(Parse* parse, DmlContext* ctx, Upsert* upsert) {
  tavrin3_db* db = parse->db;
  Table* table = ctx->table;
  int n = 0;
  for (Upsert* u = upsert; u; u = u->next) n++;
  ctx->upserts = static_cast<UpsertTarget*>(tavrin3DbMallocZero(db, sizeof(UpsertTarget) * (u64)n));
  if (ctx->upserts == nullptr) return 1;
  ctx->nUpserts = n;
  int cursor = ctx->target->items[0].cursor;
  int k = 0;
  for (Upsert* u = upsert; u; u = u->next, k++) {
    UpsertTarget* t = &ctx->upserts[k];
    t->clause = u;
    if (u->isDoUpdate || u->set) {
      excludedToRegisters(parse, table, ctx->regNewData, u->where, u->set);
      if (parse->nErr) return 1;
      if (tavrin3DmlResolve(parse, ctx->target, u->where, u->set, 0)) return 1;
    }
    if (u->target == nullptr) {
      t->noTarget = true;
      continue;
    }
    for (int j = 0; j < u->target->count; j++) {
      const ExprListItem& item = u->target->items[j];
      if (item.itemFlags & ELIST_NullsWritten) {
        tavrin3ErrorMsg(parse, "unsupported use of NULLS %s",
                        (item.sortFlags & SORT_BigNull) ? "LAST" : "FIRST");
        return 1;
      }
    }
    if (tavrin3DmlResolve(parse, ctx->target, u->targetWhere, u->target, 0)) return 1;
    if (u->target->count == 1 && tavrin3HasRowid(table)) {
      Expr* e = tavrin3ExprSkipCollate(u->target->items[0].expr);
      if (e && e->op == TK_COLUMN && (e->column < 0 || e->column == table->rowidAlias)) {
        t->isRowid = true;
        continue;
      }
    }
    for (Index* x = table->indexes; x && t->index == nullptr; x = x->next) {
      if (!tavrin3IsUniqueIndex(x) || x->keyCount != u->target->count) continue;
      if (x->partialWhere) {
        if (u->targetWhere == nullptr) continue;
        if (tavrin3ExprCompare(parse, u->targetWhere, x->partialWhere, cursor) != 0) continue;
      }
      bool all = true;
      for (int ii = 0; ii < x->keyCount && all; ii++) {
        bool found = false;
        for (int jj = 0; jj < u->target->count && !found; jj++) {
          found = termMatches(parse, u->target->items[jj].expr, x, ii, cursor);
        }
        all = found;
      }
      if (all) t->index = x;
    }
    if (t->index == nullptr) {
      char* prefix = n > 1 ? tavrin3MPrintf(db, "%r ", k + 1) : nullptr;
      tavrin3ErrorMsg(parse, "%sON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint",
                      prefix ? prefix : "");
      tavrin3DbFree(db, prefix);
      return 1;
    }
  }
  return 0;
}

u8 tavrin3UpsertAction(const DmlContext* ctx, const Index* index, Upsert** clause) {
  const UpsertTarget* chosen = nullptr;
  for (int k = 0; k < ctx->nUpserts && chosen == nullptr; k++) {
    const UpsertTarget& t = ctx->upserts[k];
    if (t.noTarget) continue;
    if (index ? t.index == index : t.isRowid) chosen = &t;
  }
  for (int k = 0; k < ctx->nUpserts && chosen == nullptr; k++) {
    if (ctx->upserts[k].noTarget) chosen = &ctx->upserts[k];
  }
  if (chosen == nullptr) return OE_Default;
  *clause = chosen->clause;
  return chosen->clause->isDoUpdate || chosen->clause->set ? OE_Update : (u8)OE_Ignore;
}

// Column numbers of the SET items (update.cpp).
int tavrin3DmlSetColumns(Parse* parse, Table* table, ExprList* set, int* setOfColumn,
                         int* rowidItem, int* changed, bool isUpsert);

void tavrin3UpsertDoUpdate(Parse* parse, Upsert* upsert, Table* table, Index* index, int cur) {
  tavrin3_db* db = parse->db;
  DmlContext* ctx = parse->dml;
  Vdbe* v = tavrin3GetVdbe(parse);
  if (ctx == nullptr || upsert == nullptr) return;
  int nCol = table->columnCount;
  int nIdx = tavrin3DmlIndexCount(table);
  int* setOfColumn = static_cast<int*>(tavrin3DbMallocRaw(db, sizeof(int) * (u64)(nCol + 1)));
  int* changed = static_cast<int*>(tavrin3DbMallocRaw(db, sizeof(int) * (u64)(nCol + 1)));
  int* indexRegs = static_cast<int*>(tavrin3DbMallocZero(db, sizeof(int) * (u64)(nIdx + 1)));
  if (setOfColumn && changed && indexRegs) {
    int rowidItem = -1;
    if (tavrin3DmlSetColumns(parse, table, upsert->set, setOfColumn, &rowidItem, changed, true) == 0) {
      bool rowidChanged = rowidItem >= 0;
      int i = 0;
      for (Index* x = table->indexes; x; x = x->next, i++) {
        indexRegs[i] = tavrin3DmlIndexTouched(table, x, changed, rowidChanged) ? 1 : 0;
      }
      tavrin3DmlAllocIndexRegs(parse, table, indexRegs);
      int regOldRowid = ++parse->nMem;
      int regNew = parse->nMem + 1;
      parse->nMem += nCol + 1;
      int dataCur = ctx->dataCur;
      if (index && tavrin3HasRowid(table)) {
        int found = tavrin3VdbeMakeLabel(parse);
        int missing = tavrin3VdbeMakeLabel(parse);
        tavrin3VdbeAddOp2(v, OP_IdxRowid, cur, regOldRowid);
        tavrin3VdbeAddOp3(v, OP_NotExists, dataCur, missing, regOldRowid);
        tavrin3VdbeAddOp2(v, OP_Goto, 0, found);
        tavrin3VdbeResolveLabel(v, missing);
        tavrin3VdbeAddOp4(v, OP_Halt, TAVRIN_MALFORMED, OE_Abort, 0, "corrupt database",
                          P4_STATIC);
        tavrin3VdbeResolveLabel(v, found);
      } else {
        tavrin3VdbeAddOp2(v, OP_Rowid, dataCur, regOldRowid);
      }
      int skip = tavrin3VdbeMakeLabel(parse);
      if (upsert->where) tavrin3ExprIfFalseDup(parse, upsert->where, skip, JUMP_IF_NULL);
      UpdateRowPlan plan{};
      plan.table = table;
      plan.dataCur = dataCur;
      plan.firstIndexCur = ctx->firstIndexCur;
      plan.set = upsert->set;
      plan.setOfColumn = setOfColumn;
      plan.rowidItem = rowidItem;
      plan.indexRegs = indexRegs;
      plan.changed = changed;
      plan.onError = OE_Abort;
      plan.regOldRowid = regOldRowid;
      plan.regNewData = regNew;
      plan.countIt = true;
      plan.returning = ctx->returning ? ctx : nullptr;
      // The row being inserted is not the statement's DO UPDATE target any more: its own
      // constraint checks run without the upsert clauses.
      DmlContext* saved = parse->dml;
      parse->dml = nullptr;
      tavrin3DmlUpdateRow(parse, &plan, skip);
      parse->dml = saved;
      tavrin3VdbeResolveLabel(v, skip);
    }
  }
  tavrin3DbFree(db, setOfColumn);
  tavrin3DbFree(db, changed);
  tavrin3DbFree(db, indexRegs);
}
