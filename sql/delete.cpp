// DELETE: removal of the rows of a table that match a WHERE clause. Without a WHERE clause (and
// nothing to run per row) the table's B-trees are cleared; otherwise the keys of the matching rows
// are collected first and the rows deleted in a second pass.
#include <cstring>

#include "sql/dml_int.h"
#include "sql/select.h"
#include "sql/tree_dump.h"

namespace {

struct DeleteTrees {
  tavrin3_db* db;
  SrcList* list;
  Expr* where;
  ExprList* orderBy;
  Expr* limit;
  ~DeleteTrees() {
    tavrin3SrcListDelete(db, list);
    tavrin3ExprDelete(db, where);
    tavrin3ExprListDelete(db, orderBy);
    tavrin3ExprDelete(db, limit);
  }
};

Index* primaryKeyOf(Table* table) {
  for (Index* x = table->indexes; x; x = x->next) {
    if (tavrin3IsPrimaryKeyIndex(x)) return x;
  }
  return nullptr;
}

}  // namespace

void tavrin3MaterializeView(Parse* parse, Table* view, Expr* where, ExprList* orderBy, Expr* limit,
                            int cursor) {
  tavrin3_db* db = parse->db;
  int iDb = tavrin3DmlDbOf(db, view);
  const char* dbName = db->databases[iDb].name;
  Token name1{dbName, (unsigned)strlen(dbName)};
  Token name2{view->name, (unsigned)strlen(view->name)};
  SrcList* from = tavrin3SrcListAppend(parse, nullptr, &name1, &name2);
  if (from == nullptr || from->count != 1) {
    tavrin3SrcListDelete(db, from);
    return;
  }
  ExprList* all = tavrin3ExprListAppend(parse, nullptr, tavrin3Expr(db, TK_ASTERISK, nullptr));
  Select* select = tavrin3SelectNew(parse, all, from, tavrin3ExprDup(db, where, 0), nullptr, nullptr,
                                    tavrin3ExprListDup(db, orderBy, 0), 0, tavrin3ExprDup(db, limit, 0));
  if (select == nullptr) return;
  SelectDestination dest;
  tavrin3SelectDestInit(&dest, DEST_EphemTab, cursor);
  (void)tavrin3Select(parse, select, &dest);
  tavrin3SelectDelete(db, select);
}

void tavrin3DeleteFrom(Parse* parse, SrcList* tableList, Expr* where, ExprList* orderBy, Expr* limit) {
  if (parse->treeOut) {
    tavrin3DumpDeleteFrom(parse, tableList, where, orderBy, limit);
    return;
  }
  tavrin3_db* db = parse->db;
  DeleteTrees own{db, tableList, where, orderBy, limit};
  if (parse->nErr || db->mallocFailed || tableList == nullptr) return;

  Table* table = tavrin3DmlLocateTarget(parse, tableList);
  if (table == nullptr) return;
  Trigger* triggers = tavrin3DmlTriggersExist(parse, table, TK_DELETE, nullptr);
  if (tavrin3IsReadOnly(parse, table, triggers)) return;
  if (tavrin3IsView(table)) {
    tavrin3ErrorMsg(parse, "cannot modify %s because it is a view", table->name);
    return;
  }
  int iDb = tavrin3DmlDbOf(db, table);
  if (tavrin3AuthCheck(parse, TAVRIN_AUTH_DELETE, table->name, nullptr, db->databases[iDb].name) ==
      TAVRIN_DENY) {
    return;
  }
  tavrin3SrcListAssignCursors(parse, tableList);
  int tabCur = tableList->items[0].cursor;
  if (tavrin3DmlResolve(parse, tableList, where, nullptr, 0)) return;

  Vdbe* v = tavrin3GetVdbe(parse);
  if (v == nullptr) return;
  if (!parse->nested) tavrin3VdbeCountChanges(v);
  tavrin3BeginWriteOperation(parse, 1, iDb);

  int regRowCount = 0;
  if ((db->flags & DBOPT_COUNT_ROWS) && !parse->nested) {
    regRowCount = ++parse->nMem;
    tavrin3VdbeAddOp2(v, OP_Integer, 0, regRowCount);
  }

  DmlContext ctx{};
  ctx.table = table;
  ctx.target = tableList;
  ctx.dataCur = tabCur;
  DmlContextScope scope(parse, &ctx);
  tavrin3ReturningBegin(parse, &ctx);
  if (parse->nErr) return;

  bool fkWork = tavrin3DmlForeignKeysNeeded(parse, table, nullptr, false);
  if (where == nullptr && triggers == nullptr && !fkWork && ctx.returning == nullptr &&
      tavrin3IsOrdinaryTable(table)) {
    // Every row goes: clear the B-trees, counting the rows of the table's own B-tree.
    tavrin3VdbeAddOp3(v, OP_Clear, (int)table->rootPage, iDb,
                      regRowCount ? regRowCount : (parse->nested ? 0 : -1));
    for (Index* x = table->indexes; x; x = x->next) {
      if (tavrin3IsPrimaryKeyIndex(x) && !tavrin3HasRowid(table)) continue;
      tavrin3VdbeAddOp2(v, OP_Clear, (int)x->rootPage, iDb);
    }
    tavrin3MultiWrite(parse);
  } else {
    // First pass: the keys of the matching rows.
    Index* pk = tavrin3HasRowid(table) ? nullptr : primaryKeyOf(table);
    int nKey = pk ? pk->keyCount : 1;
    int regKey = parse->nMem + 1;
    parse->nMem += nKey;
    int rowSet = 0, keyTab = -1;
    if (pk == nullptr) {
      rowSet = ++parse->nMem;
      tavrin3VdbeAddOp2(v, OP_Null, 0, rowSet);
    } else {
      keyTab = parse->nTab++;
      tavrin3VdbeAddOp2(v, OP_OpenEphemeral, keyTab, nKey);
    }
    // A WHERE that names one row of a rowid table deletes it in one pass, where the loop finds
    // it (RETURNING, triggers and foreign keys need the row first).
    bool tryOnePass = pk == nullptr && triggers == nullptr && !fkWork && ctx.returning == nullptr;
    int nIdx = tavrin3DmlIndexCount(table);
    int onePassIdx = 0;
    if (tryOnePass) {
      onePassIdx = parse->nTab;
      parse->nTab += nIdx;
    }
    WhereInfo* w =
        tavrin3WhereBegin(parse, tableList, where, nullptr, nullptr, nullptr,
                          (u16)(WHERE_DuplicatesOk | (tryOnePass ? WHERE_OnePassDesired : 0)), onePassIdx);
    if (w == nullptr) return;
    int onePassCur[2] = {-1, -1};
    int mode = tryOnePass ? tavrin3WhereOkOnePass(w, onePassCur) : ONEPASS_OFF;
    if (mode == ONEPASS_SINGLE && onePassCur[0] == tabCur) {
      tavrin3ExprCodeGetColumnOfTable(v, table, tabCur, -1, regKey);
      int i2 = 0;
      for (Index* x = table->indexes; x; x = x->next, i2++) {
        if (onePassIdx + i2 == onePassCur[1]) continue;
        tavrin3VdbeAddOp3(v, OP_OpenWrite, onePassIdx + i2, (int)x->rootPage, iDb);
        if (KeyInfo* k = tavrin3KeyInfoOfIndex(parse, x)) tavrin3VdbeSetP4KeyInfoRef(v, k);
      }
      tavrin3GenerateRowDelete(parse, table, triggers, tabCur, onePassIdx, regKey, 1, true, OE_Default,
                               ONEPASS_SINGLE, -1);
      if (regRowCount) tavrin3VdbeAddOp2(v, OP_AddImm, regRowCount, 1);
      tavrin3WhereEnd(w);
      if (regRowCount) tavrin3CodeChangeCount(v, regRowCount, "rows deleted");
      tavrin3ReturningEnd(parse, &ctx);
      return;
    }
    if (pk == nullptr) {
      tavrin3ExprCodeGetColumnOfTable(v, table, tabCur, -1, regKey);
      tavrin3VdbeAddOp2(v, OP_RowSetAdd, rowSet, regKey);
    } else {
      for (int k = 0; k < nKey; k++) {
        tavrin3ExprCodeGetColumnOfTable(v, table, tabCur, pk->keyColumns[k], regKey + k);
      }
      int rec = tavrin3GetTempReg(parse);
      int rowid = tavrin3GetTempReg(parse);
      tavrin3VdbeAddOp3(v, OP_MakeRecord, regKey, nKey, rec);
      tavrin3VdbeAddOp2(v, OP_NewRowid, keyTab, rowid);
      tavrin3VdbeAddOp3(v, OP_Insert, keyTab, rec, rowid);
      tavrin3ReleaseTempReg(parse, rec);
      tavrin3ReleaseTempReg(parse, rowid);
    }
    tavrin3WhereEnd(w);
    if (parse->nErr) return;

    // Second pass: each row with its index entries.
    tavrin3MultiWrite(parse);
    int dataCur, firstIndexCur;
    tavrin3OpenTableAndIndices(parse, table, OP_OpenWrite, 0, tabCur, &dataCur, &firstIndexCur);
    int end = tavrin3VdbeMakeLabel(parse);
    int top;
    if (rowSet) {
      top = tavrin3VdbeAddOp3(v, OP_RowSetRead, rowSet, end, regKey);
    } else {
      tavrin3VdbeAddOp2(v, OP_Rewind, keyTab, end);
      top = tavrin3VdbeCurrentAddr(v);
      for (int k = 0; k < nKey; k++) tavrin3VdbeAddOp3(v, OP_Column, keyTab, k, regKey + k);
    }
    int next = tavrin3VdbeMakeLabel(parse);
    if (ctx.returning) {
      // The old row is what RETURNING reports: load it before it goes.
      int regOld = parse->nMem + 1;
      parse->nMem += table->columnCount + 1;
      if (rowSet) {
        tavrin3VdbeAddOp3(v, OP_NotExists, dataCur, next, regKey);
      } else {
        tavrin3VdbeAddOp4Int(v, OP_NotFound, dataCur, next, regKey, nKey);
      }
      tavrin3VdbeAddOp2(v, rowSet ? OP_Copy : OP_Null, rowSet ? regKey : 0, regOld);
      for (int i = 0; i < table->columnCount; i++) {
        tavrin3ExprCodeGetColumnOfTable(v, table, dataCur, i, regOld + 1 + tavrin3DmlStoragePos(table, i));
      }
      tavrin3ReturningRow(parse, &ctx, regOld);
    }
    tavrin3GenerateRowDelete(parse, table, triggers, dataCur, firstIndexCur, regKey, (i16)nKey, true,
                             OE_Default, ONEPASS_OFF, -1);
    if (regRowCount) {
      // GenerateRowDelete skips rows already gone; a row that reached here was deleted.
      tavrin3VdbeAddOp2(v, OP_AddImm, regRowCount, 1);
    }
    tavrin3VdbeResolveLabel(v, next);
    if (rowSet) {
      tavrin3VdbeAddOp2(v, OP_Goto, 0, top);
    } else {
      tavrin3VdbeAddOp2(v, OP_Next, keyTab, top);
    }
    tavrin3VdbeResolveLabel(v, end);
  }

  if (regRowCount) tavrin3CodeChangeCount(v, regRowCount, "rows deleted");
  tavrin3ReturningEnd(parse, &ctx);
}
