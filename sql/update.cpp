// UPDATE: changes to the rows of a table that match a WHERE clause, optionally joined with a
// FROM clause. The rows are found first (their keys collected), then changed one by one, so
// that the changes never disturb the search.
#include "sql/build.h"
#include "sql/dml_int.h"
#include "sql/resolve.h"
#include "sql/select.h"
#include "sql/tree_dump.h"

int tavrin3DmlSetColumns(Parse* parse, Table* table, ExprList* set, int* setOfColumn, int* rowidItem,
                         int* changed, bool isUpsert) {
  (void)isUpsert;
  int nCol = table->columnCount;
  for (int i = 0; i <= nCol; i++) setOfColumn[i] = changed[i] = -1;
  *rowidItem = -1;
  if (set == nullptr) return 0;
  bool any = false;
  for (int k = 0; k < set->count; k++) {
    const char* name = set->items[k].name;
    if (name == nullptr) continue;
    int j = tavrin3ColumnIndex(table, name);
    if (j >= 0) {
      if (table->columns[j].flags & COLFLAG_GENERATED) {
        tavrin3ErrorMsg(parse, "cannot UPDATE generated column \"%s\"", table->columns[j].name);
        return 1;
      }
      if (j == table->rowidAlias) {
        *rowidItem = k;
        changed[nCol] = k;
      }
      setOfColumn[j] = k;
      changed[j] = k;
      any = true;
    } else if (tavrin3HasRowid(table) && tavrin3IsRowidName(name)) {
      *rowidItem = k;
      changed[nCol] = k;
      any = true;
    } else {
      tavrin3ErrorMsg(parse, "no such column: %s", name);
      return 1;
    }
  }
  // Generated columns follow the columns they are computed from.
  if (any && (table->flags & TF_HASGENERATED)) {
    for (int i = 0; i < nCol; i++) {
      if (table->columns[i].flags & COLFLAG_GENERATED) changed[i] = set->count;
    }
  }
  // A WITHOUT ROWID table's key changes when a primary-key column does.
  if (!tavrin3HasRowid(table)) {
    for (int i = 0; i < nCol; i++) {
      if ((table->columns[i].flags & COLFLAG_PRIMKEY) && changed[i] >= 0) changed[nCol] = changed[i];
    }
  }
  return 0;
}

namespace {

// Codes SET item k into reg. An element of (a, b) = (SELECT ...) reaches the one subquery through
// the first element of its group, which owns it.
void codeSetItem(Parse* parse, ExprList* set, int k, int reg) {
  Expr* e = set->items[k].expr;
  if (e && e->op == TK_SELECT_COLUMN && e->left == nullptr) {
    int first = k - e->column;
    Expr* owner = first >= 0 && first < set->count ? set->items[first].expr : nullptr;
    if (owner && owner->op == TK_SELECT_COLUMN && owner->right) {
      e->left = owner->right;
      tavrin3ExprCode(parse, e, reg);
      e->left = nullptr;
      return;
    }
  }
  tavrin3ExprCode(parse, e, reg);
}

bool mayReplace(Table* table, u8 onError) {
  if (onError == OE_Replace) return true;
  if (onError != OE_Default) return false;
  if (table->keyConflict == OE_Replace) return true;
  for (Index* x = table->indexes; x; x = x->next) {
    if (x->onError == OE_Replace) return true;
  }
  return false;
}

Index* primaryKeyOf(Table* table) {
  for (Index* x = table->indexes; x; x = x->next) {
    if (tavrin3IsPrimaryKeyIndex(x)) return x;
  }
  return nullptr;
}

}  // namespace

void tavrin3DmlUpdateRow(Parse* parse, const UpdateRowPlan* plan, int skipDest) {
  Vdbe* v = tavrin3GetVdbe(parse);
  Table* table = plan->table;
  int nCol = table->columnCount;
  int regNew = plan->regNewData;
  int dataCur = plan->dataCur;
  bool rowidChanged = plan->changed[nCol] >= 0;

  auto setValue = [&](int k, int reg) {
    if (plan->setFromCursor >= 0) {
      tavrin3VdbeAddOp3(v, OP_Column, plan->setFromCursor, plan->setFromOffset + k, reg);
    } else {
      codeSetItem(parse, plan->set, k, reg);
    }
  };

  // The old row of a WITHOUT ROWID table: its key identifies the row in the unique checks.
  int regOld = plan->regOldRowid;
  if (!tavrin3HasRowid(table)) {
    regOld = parse->nMem + 1;
    parse->nMem += nCol + 1;
    tavrin3VdbeAddOp2(v, OP_Null, 0, regOld);
    for (int i = 0; i < nCol; i++) {
      if (table->columns[i].flags & COLFLAG_VIRTUAL) continue;
      tavrin3ExprCodeGetColumnOfTable(v, table, dataCur, i, regOld + 1 + tavrin3DmlStoragePos(table, i));
    }
  }

  // The new row: changed columns from SET, the others from the old row.
  if (!tavrin3HasRowid(table)) {
    tavrin3VdbeAddOp2(v, OP_Null, 0, regNew);
  } else if (plan->rowidItem >= 0) {
    setValue(plan->rowidItem, regNew);
    tavrin3VdbeAddOp1(v, OP_MustBeInt, regNew);
  } else {
    tavrin3VdbeAddOp2(v, OP_Copy, plan->regOldRowid, regNew);
  }
  for (int i = 0; i < nCol; i++) {
    const ColumnDef& col = table->columns[i];
    if (col.flags & COLFLAG_GENERATED) continue;
    int reg = regNew + 1 + tavrin3DmlStoragePos(table, i);
    if (i == table->rowidAlias) {
      tavrin3VdbeAddOp2(v, OP_Null, 0, reg);
    } else if (plan->setOfColumn[i] >= 0) {
      setValue(plan->setOfColumn[i], reg);
    } else if (!tavrin3HasRowid(table)) {
      tavrin3VdbeAddOp2(v, OP_SCopy, regOld + 1 + tavrin3DmlStoragePos(table, i), reg);
    } else {
      tavrin3ExprCodeGetColumnOfTable(v, table, dataCur, i, reg);
    }
  }
  tavrin3ComputeGeneratedColumns(parse, regNew + 1, table);

  // BEFORE UPDATE triggers attach here.
  int useSeek = 0;
  tavrin3GenerateConstraintChecks(parse, table, plan->indexRegs, dataCur, plan->firstIndexCur, regNew, regOld,
                                  rowidChanged, plan->onError, skipDest, &useSeek, plan->changed, nullptr);
  // Foreign-key checks of the old and new keys attach here.

  // The checks may have moved the table cursor (the rowid test, a REPLACE): back to the row.
  if (rowidChanged || mayReplace(table, plan->onError)) {
    if (tavrin3HasRowid(table)) {
      tavrin3VdbeAddOp3(v, OP_NotExists, dataCur, skipDest, plan->regOldRowid);
    } else {
      Index* pk = primaryKeyOf(table);
      int n = pk ? pk->keyCount : 0;
      int base = tavrin3GetTempRange(parse, n);
      for (int k = 0; k < n; k++) {
        tavrin3VdbeAddOp2(v, OP_SCopy, regOld + 1 + tavrin3DmlStoragePos(table, pk->keyColumns[k]), base + k);
      }
      tavrin3VdbeAddOp4Int(v, OP_NotFound, dataCur, skipDest, base, n);
      tavrin3ReleaseTempRange(parse, base, n);
    }
  }
  tavrin3GenerateRowIndexDelete(parse, table, dataCur, plan->firstIndexCur, plan->indexRegs, -1);
  if (rowidChanged || !tavrin3HasRowid(table)) {
    tavrin3VdbeAddOp2(v, OP_Delete, dataCur, 0);
  }
  tavrin3CompleteInsertion(parse, table, dataCur, plan->firstIndexCur, regNew, plan->indexRegs, true, false,
                           false);
  if (plan->regRowCount) tavrin3VdbeAddOp2(v, OP_AddImm, plan->regRowCount, 1);
  if (plan->returning) tavrin3ReturningRow(parse, plan->returning, regNew);
  // Foreign-key actions and AFTER UPDATE triggers attach here.
}

namespace {

struct UpdateTrees {
  tavrin3_db* db;
  SrcList* list;
  ExprList* set;
  Expr* where;
  ExprList* orderBy;
  Expr* limit;
  Upsert* upsert;
  SrcList* from;
  int* setOfColumn = nullptr;
  int* changed = nullptr;
  int* indexRegs = nullptr;
  ~UpdateTrees() {
    tavrin3SrcListDelete(db, list);
    tavrin3ExprListDelete(db, set);
    tavrin3ExprDelete(db, where);
    tavrin3ExprListDelete(db, orderBy);
    tavrin3ExprDelete(db, limit);
    tavrin3UpsertDelete(db, upsert);
    tavrin3SrcListDelete(db, from);
    tavrin3DbFree(db, setOfColumn);
    tavrin3DbFree(db, changed);
    tavrin3DbFree(db, indexRegs);
  }
};

// A reference to column `name` of the target item (by its alias or table name).
Expr* targetColumn(Parse* parse, SrcItem* target, const char* name) {
  tavrin3_db* db = parse->db;
  const char* qualifier = target->alias ? target->alias : target->name;
  return tavrin3PExpr(parse, TK_DOT, tavrin3Expr(db, TK_ID, qualifier), tavrin3Expr(db, TK_ID, name));
}

// The target followed by copies of the FROM items, as one new list; null when memory ran out.
// A FROM clause with a RIGHT or FULL join is joined to the target as one nested item: its
// unmatched right rows belong to the FROM clause's join, not to a join with the target.
SrcList* joinTargetWithFrom(Parse* parse, const SrcList* target, const SrcList* from) {
  tavrin3_db* db = parse->db;
  SrcList* t = tavrin3SrcListDup(db, target, 0);
  SrcList* f = tavrin3SrcListDup(db, from, 0);
  if (t && f) {
    // The first joined row of a target row is the one used: a FROM subquery's ORDER BY decides
    // which, so it is kept.
    for (int i = 0; i < f->count; i++) {
      if (f->items[i].select) f->items[i].select->flags |= SF_OrderByReqd;
    }
    bool rightJoin = false;
    for (int i = 1; i < f->count; i++) {
      if (f->items[i].joinType & JT_RIGHT) rightJoin = true;
    }
    if (rightJoin) {
      SrcPrefix prefix{t, JT_INNER};
      OnOrUsing none{};
      SrcList* list = tavrin3SrcListAppendNested(parse, prefix, f, nullptr, &none);
      if (list) {
        for (int i = 0; i < list->count; i++) list->items[i].cursor = -1;
        list->items[list->count - 1].joinType = JT_INNER;
      }
      return list;
    }
  }
  SrcList* list = nullptr;
  if (t && f) {
    int n = t->count + f->count;
    list = static_cast<SrcList*>(tavrin3DbMallocZero(db, sizeof(SrcList) + sizeof(SrcItem) * (u64)n));
  }
  if (list == nullptr) {
    tavrin3SrcListDelete(db, t);
    tavrin3SrcListDelete(db, f);
    return nullptr;
  }
  list->count = list->capacity = t->count + f->count;
  for (int i = 0; i < t->count; i++) list->items[i] = t->items[i];
  for (int i = 0; i < f->count; i++) list->items[t->count + i] = f->items[i];
  for (int i = 0; i < list->count; i++) list->items[i].cursor = -1;
  // The first FROM item is joined to the target as by a comma.
  if (list->items[t->count].joinType == 0) list->items[t->count].joinType = JT_INNER;
  tavrin3DbFreeNN(db, t);
  tavrin3DbFreeNN(db, f);
  return list;
}

// The FROM clause of an UPDATE may not name the target again, by its alias or (without one) its
// table name: the joined row could not tell which of the two a column belongs to.
int checkFromNamesTarget(Parse* parse, const SrcItem* target, const SrcList* from) {
  const char* name = target->alias ? target->alias : target->name;
  for (int i = 0; name && i < from->count; i++) {
    const SrcItem* item = &from->items[i];
    const char* other = item->alias ? item->alias : item->name;
    if (other && tavrin3_stricmp(other, name) == 0) {
      tavrin3ErrorMsg(parse, "target object/alias may not appear in FROM clause: %s", other);
      return 1;
    }
  }
  return 0;
}

// (a, b) = (SELECT ...) in the result list of the joined SELECT: every part points (borrowed) at
// the subquery its group's first part owns, so that the subquery runs once per joined row. With
// link false the pointers are cleared again before the list is freed.
void linkRowValueParts(ExprList* result, int first, bool link) {
  Expr* owner = nullptr;
  for (int k = first; result && k < result->count; k++) {
    Expr* e = result->items[k].expr;
    if (!e || e->op != TK_SELECT_COLUMN) continue;
    if (e->column == 0) owner = e->right;
    e->left = link ? owner : nullptr;
  }
}

}  // namespace

void tavrin3Update(Parse* parse, SrcList* tableList, ExprList* set, Expr* where, int onErrorIn,
                   ExprList* orderBy, Expr* limit, Upsert* upsert, SrcList* from) {
  if (parse->treeOut) {
    tavrin3DumpUpdate(parse, tableList, set, where, onErrorIn, orderBy, limit, upsert, from);
    return;
  }
  tavrin3_db* db = parse->db;
  UpdateTrees own{db, tableList, set, where, orderBy, limit, upsert, from};
  u8 onError = (u8)onErrorIn;
  if (parse->nErr || db->mallocFailed || tableList == nullptr) return;

  Table* table = tavrin3DmlLocateTarget(parse, tableList);
  if (table == nullptr) return;
  Trigger* triggers = tavrin3DmlTriggersExist(parse, table, TK_UPDATE, set);
  if (tavrin3IsReadOnly(parse, table, triggers)) return;
  if (tavrin3IsView(table)) {
    tavrin3ErrorMsg(parse, "cannot modify %s because it is a view", table->name);
    return;
  }
  int iDb = tavrin3DmlDbOf(db, table);
  int nCol = table->columnCount;
  int nIdx = tavrin3DmlIndexCount(table);

  bool withFrom = from && from->count > 0;
  SrcList* list = tableList;
  tavrin3SrcListAssignCursors(parse, list);
  int tabCur = list->items[0].cursor;

  int* setOfColumn = own.setOfColumn =
      static_cast<int*>(tavrin3DbMallocRaw(db, sizeof(int) * (u64)(nCol + 1)));
  int* changed = own.changed = static_cast<int*>(tavrin3DbMallocRaw(db, sizeof(int) * (u64)(nCol + 1)));
  int* indexRegs = own.indexRegs = static_cast<int*>(tavrin3DbMallocZero(db, sizeof(int) * (u64)(nIdx + 1)));
  if (setOfColumn == nullptr || changed == nullptr || indexRegs == nullptr) return;
  int rowidItem = -1;
  if (tavrin3DmlSetColumns(parse, table, set, setOfColumn, &rowidItem, changed, false)) return;
  // With FROM, the SET values and WHERE are computed by a SELECT over the join (compiled below),
  // which resolves them itself.
  if (!withFrom && tavrin3DmlResolve(parse, list, where, set, 0)) return;
  bool rowidChanged = changed[nCol] >= 0;

  Vdbe* v = tavrin3GetVdbe(parse);
  if (v == nullptr) return;
  if (!parse->nested) tavrin3VdbeCountChanges(v);
  tavrin3BeginWriteOperation(parse, 1, iDb);

  int i = 0;
  for (Index* x = table->indexes; x; x = x->next, i++) {
    indexRegs[i] = tavrin3DmlIndexTouched(table, x, changed, rowidChanged) ? 1 : 0;
  }
  tavrin3DmlAllocIndexRegs(parse, table, indexRegs);

  int regRowCount = 0;
  if ((db->flags & DBOPT_COUNT_ROWS) && !parse->nested) {
    regRowCount = ++parse->nMem;
    tavrin3VdbeAddOp2(v, OP_Integer, 0, regRowCount);
  }
  int regOldRowid = ++parse->nMem;
  int regNew = parse->nMem + 1;
  parse->nMem += nCol + 1;

  DmlContext ctx{};
  ctx.table = table;
  ctx.target = list;
  ctx.dataCur = tabCur;
  DmlContextScope scope(parse, &ctx);
  tavrin3ReturningBegin(parse, &ctx);
  if (parse->nErr) return;

  // First pass: the keys of the rows to change (with the new values, for UPDATE ... FROM,
  // which are computed while the joined rows are at hand).
  Index* pk = tavrin3HasRowid(table) ? nullptr : primaryKeyOf(table);
  int nKey = pk ? pk->keyCount : 1;
  int rowSet = 0, keyTab = -1;
  int nStored = nKey + (withFrom ? set->count : 0);
  if (pk == nullptr && !withFrom) {
    rowSet = ++parse->nMem;
    tavrin3VdbeAddOp2(v, OP_Null, 0, rowSet);
  } else if (withFrom && pk) {
    // Keyed by the primary key under its collations, so that a target row is stored once.
    keyTab = parse->nTab++;
    KeyInfo* pkKey = tavrin3KeyInfoOfIndex(parse, pk);
    KeyInfo* key = pkKey ? tavrin3KeyInfoAlloc(db, nKey, nStored - nKey) : nullptr;
    for (int k = 0; key && k < nKey; k++) {
      key->collations[k] = pkKey->collations[k];
      key->sortFlags[k] = pkKey->sortFlags[k];
    }
    tavrin3KeyInfoUnref(pkKey);
    if (key == nullptr) return;
    tavrin3VdbeAddOp4(v, OP_OpenEphemeral, keyTab, nStored, 0, reinterpret_cast<const char*>(key), P4_KEYINFO);
  } else {
    keyTab = parse->nTab++;
    tavrin3VdbeAddOp2(v, OP_OpenEphemeral, keyTab, nStored);
  }
  if (withFrom) {
    if (checkFromNamesTarget(parse, &list->items[0], from)) return;
    // SELECT <target key>, <SET values> FROM target, <FROM items> WHERE <where>
    ExprList* result = nullptr;
    for (int k = 0; k < nKey; k++) {
      const char* name = pk ? table->columns[pk->keyColumns[k]].name : "rowid";
      result = tavrin3ExprListAppend(parse, result, targetColumn(parse, &list->items[0], name));
    }
    for (int k = 0; k < set->count; k++) {
      result = tavrin3ExprListAppend(parse, result, tavrin3ExprDup(db, set->items[k].expr, 0));
    }
    SrcList* joined = joinTargetWithFrom(parse, tableList, from);
    Select* select = tavrin3SelectNew(parse, result, joined, tavrin3ExprDup(db, where, 0), nullptr, nullptr,
                                      nullptr, 0, nullptr);
    if (select == nullptr || parse->nErr) {
      tavrin3SelectDelete(db, select);
      return;
    }
    // Names first, while each row-value subquery hangs off one part only.
    tavrin3SelectPrep(parse, select, nullptr);
    if (parse->nErr || db->mallocFailed) {
      tavrin3SelectDelete(db, select);
      return;
    }
    linkRowValueParts(select->result, nKey, true);
    // One stored row per target row, however many joined rows match it.
    SelectDestination dest;
    tavrin3SelectDestInit(&dest, DEST_UpdateFrom, keyTab);
    dest.param2 = pk ? nKey : 0;
    int failed = tavrin3Select(parse, select, &dest);
    linkRowValueParts(select->result, nKey, false);
    tavrin3SelectDelete(db, select);
    if (failed || parse->nErr) return;
  } else {
    // A WHERE that names one row of a rowid table is done in one pass: the row is changed where
    // the loop finds it.
    bool tryOnePass = rowSet != 0 && triggers == nullptr &&
                      !tavrin3DmlForeignKeysNeeded(parse, table, changed, rowidChanged);
    int onePassIdx = 0;
    if (tryOnePass) {
      onePassIdx = parse->nTab;
      parse->nTab += nIdx;
    }
    WhereInfo* w = tavrin3WhereBegin(parse, list, where, nullptr, nullptr, nullptr,
                                     tryOnePass ? WHERE_OnePassDesired : 0, onePassIdx);
    if (w == nullptr) return;
    int onePassCur[2] = {-1, -1};
    int mode = tryOnePass ? tavrin3WhereOkOnePass(w, onePassCur) : ONEPASS_OFF;
    if (mode == ONEPASS_SINGLE && onePassCur[0] == tabCur) {
      tavrin3ExprCodeGetColumnOfTable(v, table, tabCur, -1, regOldRowid);
      int iDbOfTable = tavrin3DmlDbOf(db, table);
      int i2 = 0;
      for (Index* x = table->indexes; x; x = x->next, i2++) {
        if (onePassIdx + i2 == onePassCur[1]) continue;
        tavrin3VdbeAddOp3(v, OP_OpenWrite, onePassIdx + i2, (int)x->rootPage, iDbOfTable);
        if (KeyInfo* k = tavrin3KeyInfoOfIndex(parse, x)) tavrin3VdbeSetP4KeyInfoRef(v, k);
      }
      UpdateRowPlan one{};
      one.table = table;
      one.dataCur = tabCur;
      one.firstIndexCur = onePassIdx;
      one.set = set;
      one.setOfColumn = setOfColumn;
      one.rowidItem = rowidItem;
      one.indexRegs = indexRegs;
      one.changed = changed;
      one.onError = onError;
      one.regOldRowid = regOldRowid;
      one.regNewData = regNew;
      one.countIt = true;
      one.regRowCount = regRowCount;
      one.returning = ctx.returning ? &ctx : nullptr;
      tavrin3DmlUpdateRow(parse, &one, tavrin3WhereContinueLabel(w));
      tavrin3WhereEnd(w);
      if (regRowCount) tavrin3CodeChangeCount(v, regRowCount, "rows updated");
      tavrin3ReturningEnd(parse, &ctx);
      return;
    }
    if (rowSet) {
      tavrin3ExprCodeGetColumnOfTable(v, table, tabCur, -1, regOldRowid);
      tavrin3VdbeAddOp2(v, OP_RowSetAdd, rowSet, regOldRowid);
    } else {
      int base = tavrin3GetTempRange(parse, nKey);
      for (int k = 0; k < nKey; k++) {
        tavrin3ExprCodeGetColumnOfTable(v, table, tabCur, pk->keyColumns[k], base + k);
      }
      int rec = tavrin3GetTempReg(parse);
      int rowid = tavrin3GetTempReg(parse);
      tavrin3VdbeAddOp3(v, OP_MakeRecord, base, nKey, rec);
      tavrin3VdbeAddOp2(v, OP_NewRowid, keyTab, rowid);
      tavrin3VdbeAddOp3(v, OP_Insert, keyTab, rec, rowid);
      tavrin3ReleaseTempReg(parse, rec);
      tavrin3ReleaseTempReg(parse, rowid);
      tavrin3ReleaseTempRange(parse, base, nKey);
    }
    tavrin3WhereEnd(w);
  }
  if (parse->nErr) return;

  // Second pass: position on each row and change it.
  tavrin3MultiWrite(parse);
  int dataCur, firstIndexCur;
  tavrin3OpenTableAndIndices(parse, table, OP_OpenWrite, 0, tabCur, &dataCur, &firstIndexCur);
  int end = tavrin3VdbeMakeLabel(parse);
  int next = tavrin3VdbeMakeLabel(parse);
  int top;
  if (rowSet) {
    top = tavrin3VdbeAddOp3(v, OP_RowSetRead, rowSet, end, regOldRowid);
    tavrin3VdbeAddOp3(v, OP_NotExists, dataCur, next, regOldRowid);
  } else {
    tavrin3VdbeAddOp2(v, OP_Rewind, keyTab, end);
    top = tavrin3VdbeCurrentAddr(v);
    int base = tavrin3GetTempRange(parse, nKey);
    for (int k = 0; k < nKey; k++) tavrin3VdbeAddOp3(v, OP_Column, keyTab, k, base + k);
    if (pk) {
      tavrin3VdbeAddOp4Int(v, OP_NotFound, dataCur, next, base, nKey);
    } else {
      tavrin3VdbeAddOp2(v, OP_SCopy, base, regOldRowid);
      tavrin3VdbeAddOp3(v, OP_NotExists, dataCur, next, regOldRowid);
    }
    tavrin3ReleaseTempRange(parse, base, nKey);
  }
  UpdateRowPlan plan{};
  plan.table = table;
  plan.dataCur = dataCur;
  plan.firstIndexCur = firstIndexCur;
  plan.set = set;
  plan.setOfColumn = setOfColumn;
  plan.rowidItem = rowidItem;
  plan.indexRegs = indexRegs;
  plan.changed = changed;
  plan.onError = onError;
  plan.regOldRowid = regOldRowid;
  plan.regNewData = regNew;
  plan.countIt = true;
  plan.regRowCount = regRowCount;
  plan.returning = ctx.returning ? &ctx : nullptr;
  if (withFrom) {
    // The new values were stored after the key in the first pass.
    plan.setFromCursor = keyTab;
    plan.setFromOffset = nKey;
  }
  tavrin3DmlUpdateRow(parse, &plan, next);
  tavrin3VdbeResolveLabel(v, next);
  if (rowSet) {
    tavrin3VdbeAddOp2(v, OP_Goto, 0, top);
  } else {
    tavrin3VdbeAddOp2(v, OP_Next, keyTab, top);
  }
  tavrin3VdbeResolveLabel(v, end);

  if (regRowCount) tavrin3CodeChangeCount(v, regRowCount, "rows updated");
  tavrin3ReturningEnd(parse, &ctx);
}
