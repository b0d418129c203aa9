// RETURNING: the values of each changed row are computed as the row is written and kept in an
// ephemeral table; they are returned once the statement has made all its changes.
#include "sql/dml_int.h"

namespace {

// The RETURNING list with "*" and "table.*" replaced by the table's columns.
ExprList* expandStars(Parse* parse, Table* table, ExprList* list) {
  tavrin3_db* db = parse->db;
  bool any = false;
  for (int k = 0; k < list->count; k++) {
    Expr* e = list->items[k].expr;
    if (e && (e->op == TK_ASTERISK || (e->op == TK_DOT && e->right && e->right->op == TK_ASTERISK))) {
      any = true;
    }
  }
  if (!any) return list;
  ExprList* out = nullptr;
  for (int k = 0; k < list->count; k++) {
    ExprListItem& item = list->items[k];
    Expr* e = item.expr;
    bool star = e && (e->op == TK_ASTERISK ||
                      (e->op == TK_DOT && e->right && e->right->op == TK_ASTERISK));
    if (!star) {
      out = tavrin3ExprListAppend(parse, out, e);
      item.expr = nullptr;
      if (out && item.name) {
        out->items[out->count - 1].name = item.name;
        out->items[out->count - 1].itemFlags = item.itemFlags;
        item.name = nullptr;
      }
      continue;
    }
    for (int i = 0; i < table->columnCount; i++) {
      if (table->columns[i].flags & COLFLAG_HIDDEN) continue;
      Expr* col = tavrin3Expr(db, TK_ID, table->columns[i].name);
      out = tavrin3ExprListAppend(parse, out, col);
      if (out) out->items[out->count - 1].name = tavrin3DbStrDup(db, table->columns[i].name);
    }
  }
  tavrin3ExprListDelete(db, list);
  return out;
}

}  // namespace

void tavrin3ReturningBegin(Parse* parse, DmlContext* ctx) {
  if (parse->returning == nullptr || parse->returning->list == nullptr) return;
  tavrin3_db* db = parse->db;
  Table* table = ctx->table;
  ExprList* list = expandStars(parse, table, parse->returning->list);
  parse->returning->list = list;
  if (list == nullptr || parse->nErr) return;
  if (tavrin3DmlResolve(parse, ctx->target, nullptr, list, 0)) return;
  Vdbe* v = tavrin3GetVdbe(parse);
  int n = list->count;
  // Each row is copied to one fixed block, which the list's column references read.
  int regRow = parse->nMem + 1;
  parse->nMem += table->columnCount + 1;
  int tabCur = ctx->target->items[0].cursor;
  for (int k = 0; k < n; k++) {
    tavrin3DmlColumnsToRegisters(table, list->items[k].expr, tabCur, regRow);
  }
  ctx->returning = list;
  ctx->returningRow = regRow;
  ctx->returningReg = parse->nMem + 1;
  parse->nMem += n;
  ctx->returningCur = parse->nTab++;
  tavrin3VdbeAddOp2(v, OP_OpenEphemeral, ctx->returningCur, n);
  tavrin3VdbeSetNumCols(v, n);
  for (int k = 0; k < n; k++) {
    const char* name = list->items[k].name;
    char* fallback = name ? nullptr : tavrin3MPrintf(db, "column%d", k + 1);
    (void)tavrin3VdbeSetColName(v, k, 0, name ? name : fallback, TAVRIN_TRANSIENT);
    tavrin3DbFree(db, fallback);
  }
}

void tavrin3ReturningRow(Parse* parse, DmlContext* ctx, int regRow) {
  if (ctx == nullptr || ctx->returning == nullptr) return;
  Vdbe* v = tavrin3GetVdbe(parse);
  ExprList* list = ctx->returning;
  int n = list->count;
  tavrin3VdbeAddOp3(v, OP_Copy, regRow, ctx->returningRow, ctx->table->columnCount);
  for (int k = 0; k < n; k++) tavrin3ExprCode(parse, list->items[k].expr, ctx->returningReg + k);
  int rec = tavrin3GetTempReg(parse);
  int rowid = tavrin3GetTempReg(parse);
  tavrin3VdbeAddOp3(v, OP_MakeRecord, ctx->returningReg, n, rec);
  tavrin3VdbeAddOp2(v, OP_NewRowid, ctx->returningCur, rowid);
  tavrin3VdbeAddOp3(v, OP_Insert, ctx->returningCur, rec, rowid);
  tavrin3ReleaseTempReg(parse, rec);
  tavrin3ReleaseTempReg(parse, rowid);
}

void tavrin3ReturningEnd(Parse* parse, DmlContext* ctx) {
  if (ctx->returning == nullptr) return;
  Vdbe* v = tavrin3GetVdbe(parse);
  int n = ctx->returning->count;
  int end = tavrin3VdbeMakeLabel(parse);
  tavrin3VdbeAddOp2(v, OP_Rewind, ctx->returningCur, end);
  int top = tavrin3VdbeCurrentAddr(v);
  for (int k = 0; k < n; k++) {
    tavrin3VdbeAddOp3(v, OP_Column, ctx->returningCur, k, ctx->returningReg + k);
  }
  tavrin3VdbeAddOp2(v, OP_ResultRow, ctx->returningReg, n);
  tavrin3VdbeAddOp2(v, OP_Next, ctx->returningCur, top);
  tavrin3VdbeResolveLabel(v, end);
}
