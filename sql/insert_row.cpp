// The row machinery shared by INSERT, UPDATE and DELETE: finding and opening the target table
// with its indexes, index key descriptions, inserting a checked row with its index entries, and
// the change count.
#include "sql/dml_int.h"

Table* tavrin3DmlLocateTarget(Parse* parse, SrcList* list) {
  if (list == nullptr || list->count < 1) return nullptr;
  SrcItem* item = &list->items[0];
  Table* table = tavrin3LocateTable(parse, 0, item->name, item->database);
  if (table == nullptr) return nullptr;
  // The item holds a reference of its own, released with the list.
  tavrin3DeleteTable(parse->db, item->table);
  item->table = tavrin3TableRef(table);
  item->schema = table->schema;
  return table;
}

int tavrin3DmlResolve(Parse* parse, SrcList* target, Expr* e, ExprList* list, u32 flags) {
  ResolveScope scope{};
  scope.parse = parse;
  scope.srcList = target;
  scope.flags = flags;
  if (e && tavrin3ResolveExprNames(&scope, e)) return 1;
  if (list && tavrin3ResolveExprListNames(&scope, list)) return 1;
  return parse->nErr ? 1 : 0;
}

namespace {

struct ToRegisters {
  Table* table;
  int cursor;
  int regRow;
};

int columnToRegister(Walker* w, Expr* e) {
  auto* to = static_cast<ToRegisters*>(w->u.ptr);
  if (e->op == TK_COLUMN && e->cursor == to->cursor) {
    int reg = e->column < 0 || e->column == to->table->rowidAlias
                  ? to->regRow
                  : to->regRow + 1 + tavrin3DmlStoragePos(to->table, e->column);
    e->op2 = TK_COLUMN;
    e->op = TK_REGISTER;
    e->cursor = reg;
  }
  return WRC_Continue;
}

}  // namespace

void tavrin3DmlColumnsToRegisters(Table* table, Expr* e, int cursor, int regRow) {
  if (e == nullptr) return;
  ToRegisters to{table, cursor, regRow};
  Walker w{};
  w.exprCallback = columnToRegister;
  w.selectCallback = tavrin3SelectWalkNoop;
  w.u.ptr = &to;
  (void)tavrin3WalkExpr(&w, e);
}

void tavrin3DmlAllocIndexRegs(Parse* parse, Table* table, int* indexRegs) {
  int i = 0;
  for (Index* x = table->indexes; x; x = x->next, i++) {
    if (indexRegs[i] == 0) continue;
    indexRegs[i] = parse->nMem + 1;
    parse->nMem += 1 + x->columnCount;
  }
}

int tavrin3OpenTableAndIndices(Parse* parse, Table* table, int openOp, u8 p5, int firstCursor,
                               int* dataCur, int* firstIndexCur) {
  Vdbe* v = tavrin3GetVdbe(parse);
  int iDb = tavrin3DmlDbOf(parse->db, table);
  if (firstCursor < 0) firstCursor = parse->nTab++;
  *dataCur = firstCursor;
  if (parse->nTab <= firstCursor) parse->nTab = firstCursor + 1;
  firstCursor = parse->nTab;
  // A WITHOUT ROWID table is read through its primary-key index opened here; the same index is
  // opened again below with the others for its key entries.
  tavrin3OpenTable(parse, *dataCur, iDb, table, openOp);
  *firstIndexCur = firstCursor;
  int i = 0;
  for (Index* x = table->indexes; x; x = x->next, i++) {
    int cur = firstCursor + i;
    tavrin3VdbeAddOp3(v, openOp, cur, (int)x->rootPage, iDb);
    KeyInfo* info = tavrin3KeyInfoOfIndex(parse, x);
    if (info) tavrin3VdbeSetP4KeyInfoRef(v, info);
    tavrin3VdbeChangeP5(v, p5);
  }
  if (firstCursor + i > parse->nTab) parse->nTab = firstCursor + i;
  return i;
}

void tavrin3CompleteInsertion(Parse* parse, Table* table, int dataCur, int firstIndexCur,
                              int regNewData, const int* indexRegs, bool isUpdate,
                              bool appendBias, bool useSeekResult) {
  Vdbe* v = tavrin3GetVdbe(parse);
  u16 change = parse->nested ? 0 : OPFLAG_NCHANGE;
  int i = 0;
  for (Index* x = table->indexes; x; x = x->next, i++) {
    if (indexRegs[i] == 0) continue;
    int skip = 0;
    if (x->partialWhere) skip = tavrin3VdbeAddOp1(v, OP_IsNull, indexRegs[i]);
    tavrin3VdbeAddOp4Int(v, OP_IdxInsert, firstIndexCur + i, indexRegs[i], indexRegs[i] + 1,
                         x->columnCount);
    u16 flags = 0;
    if (tavrin3IsPrimaryKeyIndex(x) && !tavrin3HasRowid(table)) {
      // The primary-key index holds the rows of a WITHOUT ROWID table.
      flags = change | (isUpdate ? OPFLAG_ISUPDATE : 0);
    }
    tavrin3VdbeChangeP5(v, flags);
    if (skip) tavrin3VdbeJumpHere(v, skip);
  }
  if (!tavrin3HasRowid(table)) return;
  int regRec = tavrin3GetTempReg(parse);
  tavrin3VdbeAddOp3(v, OP_MakeRecord, regNewData + 1, table->storedColumnCount, regRec);
  tavrin3VdbeAddOp3(v, OP_Insert, dataCur, regRec, regNewData);
  tavrin3VdbeAppendP4(v, table, P4_TABLE);
  u16 flags = change;
  flags |= isUpdate ? OPFLAG_ISUPDATE : OPFLAG_LASTROWID;
  if (appendBias) flags |= OPFLAG_APPEND;
  if (useSeekResult) flags |= OPFLAG_USESEEKRESULT;
  tavrin3VdbeChangeP5(v, flags);
  tavrin3ReleaseTempReg(parse, regRec);
}

void tavrin3CodeChangeCount(Vdbe* v, int reg, const char* label) {
  tavrin3VdbeAddOp0(v, OP_FkCheck);
  tavrin3VdbeAddOp2(v, OP_ResultRow, reg, 1);
  tavrin3VdbeSetNumCols(v, 1);
  (void)tavrin3VdbeSetColName(v, 0, 0, label, TAVRIN_STATIC);
}

Trigger* tavrin3DmlTriggersExist(Parse* parse, Table* table, int op, ExprList* changes) {
  (void)parse, (void)table, (void)op, (void)changes;
  return nullptr;
}

bool tavrin3DmlForeignKeysNeeded(Parse* parse, Table* table, const int* changed,
                                 bool rowidChanged) {
  (void)parse, (void)table, (void)changed, (void)rowidChanged;
  return false;
}
