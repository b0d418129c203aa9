// INSERT: rows from VALUES, a SELECT or DEFAULT VALUES into a table with its indexes, under the
// statement's conflict action, with upsert clauses, AUTOINCREMENT and RETURNING.
#include "sql/dml_int.h"
#include "sql/select.h"
#include "sql/tree_dump.h"

namespace {

// Whether the program coded so far (from address start) reads table's B-tree: a SELECT that
// reads its own target must be copied out before the first row goes in.
bool readsTable(Vdbe* v, int start, int iDb, Table* table) {
  int end = tavrin3VdbeCurrentAddr(v);
  for (int addr = start; addr < end; addr++) {
    VdbeInstruction* op = tavrin3VdbeGetOp(v, addr);
    if (op->opcode == OP_OpenRead && op->p3 == iDb) {
      if ((Pgno)op->p2 == table->rootPage) return true;
      for (Index* x = table->indexes; x; x = x->next) {
        if ((Pgno)op->p2 == x->rootPage) return true;
      }
    }
  }
  return false;
}

// The AUTOINCREMENT bookkeeping of one table for one statement: registers holding the table name,
// the largest rowid seen, and the rowid of its tavrin_sequence row (NULL when there is none).
struct AutoInc {
  int regName;
  int regMax;
  int regSeqRowid;
  Table* seq;
  int iDb;
};

// Loads the sequence value of table into regMax (0 without a row). Returns false after an
// error ("corrupt" sequence table).
bool autoIncBegin(Parse* parse, Table* table, int iDb, AutoInc* ai) {
  tavrin3_db* db = parse->db;
  Schema* schema = db->databases[iDb].schema;
  Table* seq = schema ? schema->sequenceTable : nullptr;
  if (seq == nullptr || !tavrin3HasRowid(seq) || seq->columnCount != 2 || !tavrin3IsOrdinaryTable(seq)) {
    parse->nErr++;
    parse->rc = TAVRIN_MALFORMED | (2 << 8);
    return false;
  }
  Vdbe* v = tavrin3GetVdbe(parse);
  ai->seq = seq;
  ai->iDb = iDb;
  ai->regName = ++parse->nMem;
  ai->regMax = ++parse->nMem;
  ai->regSeqRowid = ++parse->nMem;
  tavrin3VdbeLoadString(v, ai->regName, table->name);
  tavrin3VdbeAddOp2(v, OP_Integer, 0, ai->regMax);
  tavrin3VdbeAddOp2(v, OP_Null, 0, ai->regSeqRowid);
  int cur = parse->nTab++;
  tavrin3OpenTable(parse, cur, iDb, seq, OP_OpenRead);
  int tmp = tavrin3GetTempReg(parse);
  int done = tavrin3VdbeMakeLabel(parse);
  int top = tavrin3VdbeAddOp2(v, OP_Rewind, cur, done);
  int next = tavrin3VdbeMakeLabel(parse);
  tavrin3VdbeAddOp3(v, OP_Column, cur, 0, tmp);
  tavrin3VdbeAddOp3(v, OP_Ne, ai->regName, next, tmp);
  tavrin3VdbeAddOp2(v, OP_Rowid, cur, ai->regSeqRowid);
  tavrin3VdbeAddOp3(v, OP_Column, cur, 1, ai->regMax);
  tavrin3VdbeAddOp2(v, OP_Goto, 0, done);
  tavrin3VdbeResolveLabel(v, next);
  tavrin3VdbeAddOp2(v, OP_Next, cur, top + 1);
  tavrin3VdbeResolveLabel(v, done);
  tavrin3VdbeAddOp1(v, OP_Close, cur);
  tavrin3ReleaseTempReg(parse, tmp);
  return true;
}

// Writes the largest rowid back when it grew past the value read.
void autoIncrementEnd(Parse* parse, const AutoInc& ai, int regStart) {
  Vdbe* v = tavrin3GetVdbe(parse);
  int skip = tavrin3VdbeMakeLabel(parse);
  tavrin3VdbeAddOp3(v, OP_Le, regStart, skip, ai.regMax);
  int cur = parse->nTab++;
  tavrin3OpenTable(parse, cur, ai.iDb, ai.seq, OP_OpenWrite);
  int have = tavrin3VdbeAddOp1(v, OP_NotNull, ai.regSeqRowid);
  tavrin3VdbeAddOp2(v, OP_NewRowid, cur, ai.regSeqRowid);
  tavrin3VdbeJumpHere(v, have);
  int rec = tavrin3GetTempReg(parse);
  tavrin3VdbeAddOp3(v, OP_MakeRecord, ai.regName, 2, rec);
  tavrin3VdbeAddOp3(v, OP_Insert, cur, rec, ai.regSeqRowid);
  tavrin3VdbeChangeP5(v, OPFLAG_APPEND);
  tavrin3VdbeAddOp1(v, OP_Close, cur);
  tavrin3ReleaseTempReg(parse, rec);
  tavrin3VdbeResolveLabel(v, skip);
}

// ---- INSERT INTO t1 SELECT * FROM t2 by copying records

// Whether index src of the source table can fill index dest: same key columns (and expressions),
// collations, sort orders and partial WHERE.
bool xferCompatibleIndex(Parse* parse, Index* dest, Index* src) {
  if (dest->keyCount != src->keyCount || dest->columnCount != src->columnCount) return false;
  if (dest->onError != src->onError && dest->onError != OE_None && src->onError == OE_None) {
    return false;
  }
  for (int i = 0; i < src->keyCount; i++) {
    if (src->keyColumns[i] != dest->keyColumns[i]) return false;
    if (src->keyColumns[i] == XN_EXPR) {
      if (tavrin3ExprCompare(parse, src->expressions->items[i].expr, dest->expressions->items[i].expr, -1) !=
          0) {
        return false;
      }
    }
    if ((src->sortOrders ? src->sortOrders[i] : 0) != (dest->sortOrders ? dest->sortOrders[i] : 0)) {
      return false;
    }
    const char* a = src->collations ? src->collations[i] : nullptr;
    const char* b = dest->collations ? dest->collations[i] : nullptr;
    if ((a == nullptr) != (b == nullptr) || (a && tavrin3_stricmp(a, b) != 0)) return false;
  }
  if ((src->partialWhere == nullptr) != (dest->partialWhere == nullptr)) return false;
  if (src->partialWhere && tavrin3ExprCompare(parse, src->partialWhere, dest->partialWhere, -1) != 0) {
    return false;
  }
  return true;
}

bool sameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return tavrin3_stricmp(a, b) == 0;
}

// Copies every row (and index entry) of the source table of `select` into dest when the two
// tables have the same shape. *done: the statement is complete; false when the ordinary insertion
// must run (the shapes differ, or dest may hold rows that could conflict: then the copy is
// coded for an empty dest only and the ordinary code follows for the other case).
void insertTransfer(Parse* parse, Table* dest, Select* select, u8 onError, int iDb, bool* done) {
  *done = false;
  tavrin3_db* db = parse->db;
  if (select->from == nullptr || select->from->count != 1 || select->where || select->orderBy ||
      select->groupBy || select->having || select->limit || select->prior || (select->flags & SF_Distinct) ||
      select->with || select->windowDefs) {
    return;
  }
  if (select->result == nullptr || select->result->count != 1 || select->result->items[0].expr == nullptr ||
      select->result->items[0].expr->op != TK_ASTERISK) {
    return;
  }
  SrcItem* item = &select->from->items[0];
  if (item->select || item->name == nullptr || (item->itemFlags & SRC_TabFunc)) return;
  if ((db->flags & DBOPT_COUNT_ROWS) != 0) return;
  if ((db->flags & DBOPT_FOREIGN_KEYS) && dest->u.table.foreignKeys) return;
  Table* src = tavrin3FindTable(db, item->name, item->database);
  if (src == nullptr || src == dest || !tavrin3IsOrdinaryTable(src) || !tavrin3IsOrdinaryTable(dest)) {
    return;
  }
  if (tavrin3HasRowid(src) != tavrin3HasRowid(dest)) return;
  if (src->columnCount != dest->columnCount || src->rowidAlias != dest->rowidAlias) return;
  if ((dest->flags & TF_STRICT) && !(src->flags & TF_STRICT)) return;
  for (int i = 0; i < dest->columnCount; i++) {
    const ColumnDef& d = dest->columns[i];
    const ColumnDef& s = src->columns[i];
    if ((d.flags & COLFLAG_GENERATED) != (s.flags & COLFLAG_GENERATED)) return;
    if (d.flags & COLFLAG_GENERATED) {
      if (tavrin3ExprCompare(parse, tavrin3DmlColumnExpr(src, i), tavrin3DmlColumnExpr(dest, i), -1)) {
        return;
      }
    }
    if (d.affinity != s.affinity) return;
    if (!sameText(tavrin3ColumnColl(&d), tavrin3ColumnColl(&s))) return;
    if (d.notNull && !s.notNull) return;
    if (i > 0 && !(d.flags & COLFLAG_GENERATED)) {
      Expr* a = tavrin3DmlColumnExpr(dest, i);
      Expr* b = tavrin3DmlColumnExpr(src, i);
      if ((a == nullptr) != (b == nullptr)) return;
      if (a && tavrin3ExprCompare(parse, a, b, -1) != 0) return;
    }
  }
  bool destHasUnique = false;
  for (Index* x = dest->indexes; x; x = x->next) {
    if (tavrin3IsUniqueIndex(x)) destHasUnique = true;
    Index* match = nullptr;
    for (Index* y = src->indexes; y && !match; y = y->next) {
      if (xferCompatibleIndex(parse, x, y)) match = y;
    }
    if (match == nullptr) return;
  }
  if (!(db->flags & DBOPT_IGNORE_CHECKS) && tavrin3ExprListCompare(src->checks, dest->checks, -1) != 0) {
    return;
  }

  if (onError == OE_Default) onError = dest->keyConflict;
  if (onError == OE_Default || onError == OE_None) onError = OE_Abort;
  Vdbe* v = tavrin3GetVdbe(parse);
  int srcDb = tavrin3DmlDbOf(db, src);
  tavrin3CodeVerifySchema(parse, srcDb);
  int iSrc = parse->nTab++;
  int iDest = parse->nTab++;
  int regData = ++parse->nMem;
  int regRowid = ++parse->nMem;
  tavrin3OpenTable(parse, iDest, iDb, dest, OP_OpenWrite);
  tavrin3MultiWrite(parse);

  int emptyDestTest = 0;
  if ((dest->indexes && dest->rowidAlias < 0) || destHasUnique ||
      (onError != OE_Abort && onError != OE_Rollback)) {
    // The copy cannot meet a conflict only when dest is empty.
    int addr = tavrin3VdbeAddOp2(v, OP_Rewind, iDest, 0);
    emptyDestTest = tavrin3VdbeAddOp0(v, OP_Goto);
    tavrin3VdbeJumpHere(v, addr);
  }
  AutoInc autoInc{};
  int regAutoStart = 0;
  if ((dest->flags & TF_AUTOINCREMENT) && !(db->schemaFlags & SCHEMAFLAG_VACUUM)) {
    if (!autoIncBegin(parse, dest, iDb, &autoInc)) return;
    regAutoStart = ++parse->nMem;
    tavrin3VdbeAddOp2(v, OP_SCopy, autoInc.regMax, regAutoStart);
  }
  u16 change = parse->nested ? 0 : OPFLAG_NCHANGE;
  if (tavrin3HasRowid(src)) {
    tavrin3OpenTable(parse, iSrc, srcDb, src, OP_OpenRead);
    int addr1 = tavrin3VdbeAddOp2(v, OP_Rewind, iSrc, 0);
    if (dest->indexes || dest->rowidAlias >= 0) {
      tavrin3VdbeAddOp2(v, OP_Rowid, iSrc, regRowid);
      int ok = tavrin3VdbeMakeLabel(parse);
      tavrin3VdbeAddOp3(v, OP_NotExists, iDest, ok, regRowid);
      if (onError == OE_Abort) tavrin3MayAbort(parse);
      tavrin3RowidConstraint(parse, onError, dest);
      tavrin3VdbeResolveLabel(v, ok);
    } else {
      tavrin3VdbeAddOp3(v, OP_NewRowid, iDest, regRowid, autoInc.regMax);
    }
    if (autoInc.regMax) tavrin3VdbeAddOp2(v, OP_MemMax, autoInc.regMax, regRowid);
    tavrin3VdbeAddOp3(v, OP_RowData, iSrc, regData, 1);
    tavrin3VdbeAddOp3(v, OP_Insert, iDest, regData, regRowid);
    tavrin3VdbeAppendP4(v, dest, P4_TABLE);
    tavrin3VdbeChangeP5(v, change | OPFLAG_LASTROWID | OPFLAG_APPEND);
    tavrin3VdbeAddOp2(v, OP_Next, iSrc, addr1 + 1);
    tavrin3VdbeJumpHere(v, addr1);
    tavrin3VdbeAddOp1(v, OP_Close, iSrc);
    tavrin3VdbeAddOp1(v, OP_Close, iDest);
  }
  for (Index* x = dest->indexes; x; x = x->next) {
    Index* y = src->indexes;
    while (y && !xferCompatibleIndex(parse, x, y)) y = y->next;
    if (y == nullptr) break;
    tavrin3VdbeAddOp3(v, OP_OpenRead, iSrc, (int)y->rootPage, srcDb);
    if (KeyInfo* k = tavrin3KeyInfoOfIndex(parse, y)) tavrin3VdbeSetP4KeyInfoRef(v, k);
    tavrin3VdbeAddOp3(v, OP_OpenWrite, iDest, (int)x->rootPage, iDb);
    if (KeyInfo* k = tavrin3KeyInfoOfIndex(parse, x)) tavrin3VdbeSetP4KeyInfoRef(v, k);
    int addr1 = tavrin3VdbeAddOp2(v, OP_Rewind, iSrc, 0);
    tavrin3VdbeAddOp3(v, OP_RowData, iSrc, regData, 1);
    tavrin3VdbeAddOp2(v, OP_IdxInsert, iDest, regData);
    u16 flags = OPFLAG_APPEND;
    if (tavrin3IsPrimaryKeyIndex(x) && !tavrin3HasRowid(dest)) flags |= change;
    tavrin3VdbeChangeP5(v, flags);
    tavrin3VdbeAddOp2(v, OP_Next, iSrc, addr1 + 1);
    tavrin3VdbeJumpHere(v, addr1);
    tavrin3VdbeAddOp1(v, OP_Close, iSrc);
    tavrin3VdbeAddOp1(v, OP_Close, iDest);
  }
  if (autoInc.regMax) autoIncrementEnd(parse, autoInc, regAutoStart);
  if (emptyDestTest) {
    // dest was empty and the copy is complete: the ordinary insertion below is for the other case.
    tavrin3VdbeAddOp2(v, OP_Halt, TAVRIN_OK, 0);
    tavrin3VdbeJumpHere(v, emptyDestTest);
    tavrin3VdbeAddOp1(v, OP_Close, iDest);
    return;
  }
  *done = true;
}

// Everything tavrin3Insert owns, freed on every path.
struct InsertTrees {
  tavrin3_db* db;
  SrcList* table;
  Select* select;
  ExprList* values;
  IdList* columns;
  Upsert* upsert;
  int* indexRegs = nullptr;
  int* columnMap = nullptr;
  UpsertTarget* upserts = nullptr;
  ~InsertTrees() {
    tavrin3SrcListDelete(db, table);
    tavrin3SelectDelete(db, select);
    tavrin3ExprListDelete(db, values);
    tavrin3IdListDelete(db, columns);
    tavrin3UpsertDelete(db, upsert);
    tavrin3DbFree(db, indexRegs);
    tavrin3DbFree(db, columnMap);
    tavrin3DbFree(db, upserts);
  }
};

}  // namespace

void tavrin3Insert(Parse* parse, SrcList* tableList, Select* select, IdList* columns, int onErrorIn,
                   Upsert* upsert) {
  if (parse->treeOut) {
    tavrin3DumpInsert(parse, tableList, select, columns, onErrorIn, upsert);
    return;
  }
  tavrin3_db* db = parse->db;
  InsertTrees own{db, tableList, select, nullptr, columns, upsert};
  u8 onError = (u8)onErrorIn;
  if (parse->nErr || db->mallocFailed) return;

  // A single VALUES row is coded in place; several rows and a SELECT run as a co-routine.
  ExprList* values = nullptr;
  if (select && (select->flags & SF_Values) && select->prior == nullptr &&
      (select->from == nullptr || select->from->count == 0)) {
    values = own.values = select->result;
    select->result = nullptr;
    tavrin3SelectDelete(db, select);
    select = own.select = nullptr;
  }

  Table* table = tavrin3DmlLocateTarget(parse, tableList);
  if (table == nullptr) return;
  int iDb = tavrin3DmlDbOf(db, table);
  Trigger* triggers = tavrin3DmlTriggersExist(parse, table, TK_INSERT, nullptr);
  if (tavrin3AuthCheck(parse, TAVRIN_AUTH_INSERT, table->name, nullptr, db->databases[iDb].name) ==
      TAVRIN_DENY) {
    return;
  }
  if (tavrin3IsReadOnly(parse, table, triggers)) return;
  if (tavrin3IsView(table)) {
    // INSERT into a view runs its INSTEAD OF triggers, which come with the trigger support.
    tavrin3ErrorMsg(parse, "cannot modify %s because it is a view", table->name);
    return;
  }
  if (upsert && tavrin3IsView(table)) {
    tavrin3ErrorMsg(parse, "cannot UPSERT a view");
    return;
  }

  Vdbe* v = tavrin3GetVdbe(parse);
  if (v == nullptr) return;
  if (!parse->nested) tavrin3VdbeCountChanges(v);
  tavrin3BeginWriteOperation(parse, select != nullptr || triggers != nullptr, iDb);

  // INSERT INTO t SELECT * FROM u copies records when the two tables have the same shape.
  if (select && columns == nullptr && triggers == nullptr && upsert == nullptr &&
      parse->returning == nullptr && parse->nWiths == 0) {
    bool done = false;
    insertTransfer(parse, table, select, onError, iDb, &done);
    if (done || parse->nErr) return;
  }

  int nCol = table->columnCount;
  SrcItem* item = &tableList->items[0];
  tavrin3SrcListAssignCursors(parse, tableList);

  // The column list: for each table column the position of its value, or -1.
  int* columnMap = own.columnMap = static_cast<int*>(tavrin3DbMallocRaw(db, sizeof(int) * (u64)(nCol + 1)));
  if (columnMap == nullptr) return;
  int ipkColumn = -1;  // position of the rowid's value
  bool inOrder = true;
  for (int i = 0; i < nCol; i++) columnMap[i] = -1;
  if (columns) {
    for (int k = 0; k < columns->count; k++) {
      const char* name = columns->items[k].name;
      int j = tavrin3ColumnIndex(table, name);
      if (j >= 0) {
        if (table->columns[j].flags & COLFLAG_GENERATED) {
          tavrin3ErrorMsg(parse, "cannot INSERT into generated column \"%s\"", table->columns[j].name);
          return;
        }
        if (j != k) inOrder = false;
        columnMap[j] = k;
        if (j == table->rowidAlias) ipkColumn = k;
      } else if (tavrin3HasRowid(table) && tavrin3IsRowidName(name)) {
        ipkColumn = k;
        inOrder = false;
      } else {
        tavrin3ErrorMsg(parse, "table %S has no column named %s", item, name);
        return;
      }
    }
  }

  // The source of rows.
  int regYield = 0;       // co-routine of the SELECT
  int regFromSelect = 0;  // its result registers
  int srcTab = -1;        // ephemeral copy of the SELECT's rows, when one is needed
  int nValues = 0;
  if (select) {
    regYield = ++parse->nMem;
    int addrTop = tavrin3VdbeCurrentAddr(v) + 1;
    tavrin3VdbeAddOp3(v, OP_InitCoroutine, regYield, 0, addrTop);
    SelectDestination dest;
    tavrin3SelectDestInit(&dest, DEST_Coroutine, regYield);
    int start = tavrin3VdbeCurrentAddr(v);
    if (tavrin3Select(parse, select, &dest) || parse->nErr || db->mallocFailed) return;
    regFromSelect = dest.firstReg;
    tavrin3VdbeAddOp1(v, OP_EndCoroutine, regYield);
    tavrin3VdbeJumpHere(v, addrTop - 1);
    nValues = select->result ? select->result->count : 0;
    if (triggers || readsTable(v, start, iDb, table)) {
      // Copy the rows out first: the insertions must not be seen by the SELECT.
      srcTab = parse->nTab++;
      int regRec = tavrin3GetTempReg(parse);
      int regTmp = tavrin3GetTempReg(parse);
      tavrin3VdbeAddOp2(v, OP_OpenEphemeral, srcTab, nValues);
      int addrL = tavrin3VdbeAddOp1(v, OP_Yield, regYield);
      tavrin3VdbeAddOp3(v, OP_MakeRecord, regFromSelect, nValues, regRec);
      tavrin3VdbeAddOp2(v, OP_NewRowid, srcTab, regTmp);
      tavrin3VdbeAddOp3(v, OP_Insert, srcTab, regRec, regTmp);
      tavrin3VdbeAddOp2(v, OP_Goto, 0, addrL);
      tavrin3VdbeJumpHere(v, addrL);
      tavrin3ReleaseTempReg(parse, regRec);
      tavrin3ReleaseTempReg(parse, regTmp);
    }
  } else if (values) {
    nValues = values->count;
    if (tavrin3DmlResolve(parse, nullptr, nullptr, values, 0)) return;
  }

  // The number of values must match the columns named, or the columns that take values.
  int nHidden = 0;
  for (int i = 0; i < nCol; i++) {
    if (table->columns[i].flags & (COLFLAG_HIDDEN | COLFLAG_GENERATED)) nHidden++;
  }
  if (columns == nullptr && nValues > 0 && nValues != nCol - nHidden) {
    tavrin3ErrorMsg(parse, "table %S has %d columns but %d values were supplied", item, nCol - nHidden,
                    nValues);
    return;
  }
  if (columns && nValues != columns->count) {
    tavrin3ErrorMsg(parse, "%d values for %d columns", nValues, columns->count);
    return;
  }
  if (columns == nullptr) {
    int k = 0;
    for (int i = 0; i < nCol; i++) {
      if (table->columns[i].flags & (COLFLAG_HIDDEN | COLFLAG_GENERATED)) continue;
      if (nValues > 0) {
        columnMap[i] = k;
        if (i == table->rowidAlias) ipkColumn = k;
        if (i != k) inOrder = false;
      }
      k++;
    }
  }
  (void)inOrder;

  // Registers: the row count, then the new row block (rowid, columns).
  int regRowCount = 0;
  if ((db->flags & DBOPT_COUNT_ROWS) && !parse->nested) {
    regRowCount = ++parse->nMem;
    tavrin3VdbeAddOp2(v, OP_Integer, 0, regRowCount);
  }
  int regRowid = parse->nMem + 1;
  parse->nMem += nCol + 1;
  int regData = regRowid + 1;

  AutoInc autoInc{};
  int regAutoStart = 0;
  if ((table->flags & TF_AUTOINCREMENT) && !(db->schemaFlags & SCHEMAFLAG_VACUUM)) {
    if (!autoIncBegin(parse, table, iDb, &autoInc)) return;
    regAutoStart = ++parse->nMem;
    tavrin3VdbeAddOp2(v, OP_SCopy, autoInc.regMax, regAutoStart);
  }

  int nIdx = tavrin3DmlIndexCount(table);
  int* indexRegs = own.indexRegs = static_cast<int*>(tavrin3DbMallocZero(db, sizeof(int) * (u64)(nIdx + 1)));
  if (indexRegs == nullptr) return;
  for (int i = 0; i < nIdx; i++) indexRegs[i] = 1;
  tavrin3DmlAllocIndexRegs(parse, table, indexRegs);
  if (nIdx > 0 || select) tavrin3MultiWrite(parse);

  int dataCur, firstIndexCur;
  tavrin3OpenTableAndIndices(parse, table, OP_OpenWrite, 0, item->cursor, &dataCur, &firstIndexCur);

  DmlContext ctx{};
  ctx.table = table;
  ctx.target = tableList;
  ctx.dataCur = dataCur;
  ctx.firstIndexCur = firstIndexCur;
  ctx.regNewData = regRowid;
  DmlContextScope scope(parse, &ctx);
  if (upsert) {
    if (tavrin3UpsertAnalyzeTargets(parse, &ctx, upsert)) return;
    own.upserts = ctx.upserts;
  }
  tavrin3ReturningBegin(parse, &ctx);
  if (parse->nErr) return;

  // The loop over the source rows.
  int addrCont = 0, addrInsTop = 0;
  int endOfLoop = tavrin3VdbeMakeLabel(parse);
  if (srcTab >= 0) {
    addrInsTop = tavrin3VdbeAddOp1(v, OP_Rewind, srcTab);
    addrCont = tavrin3VdbeCurrentAddr(v);
  } else if (select) {
    addrInsTop = addrCont = tavrin3VdbeAddOp1(v, OP_Yield, regYield);
  }

  // The value of source position k into register reg.
  auto codeValue = [&](int k, int reg) {
    if (srcTab >= 0) {
      tavrin3VdbeAddOp3(v, OP_Column, srcTab, k, reg);
    } else if (select) {
      tavrin3VdbeAddOp2(v, OP_SCopy, regFromSelect + k, reg);
    } else {
      tavrin3ExprCode(parse, values->items[k].expr, reg);
    }
  };

  // Columns.
  for (int i = 0; i < nCol; i++) {
    const ColumnDef& col = table->columns[i];
    int reg = regData + tavrin3DmlStoragePos(table, i);
    if (col.flags & COLFLAG_GENERATED) continue;  // computed below
    if (i == table->rowidAlias) {
      // The record stores NULL for the rowid alias; its value is the rowid.
      tavrin3VdbeAddOp2(v, OP_Null, 0, reg);
      continue;
    }
    int k = columnMap[i];
    if (k < 0 || nValues == 0) {
      Expr* dflt = tavrin3DmlColumnExpr(table, i);
      if (dflt) {
        tavrin3ExprCodeFactorable(parse, dflt, reg);
      } else {
        tavrin3VdbeAddOp2(v, OP_Null, 0, reg);
      }
    } else {
      codeValue(k, reg);
    }
  }

  // The rowid: the value given for it, else a new one.
  bool appendBias = false;
  if (!tavrin3HasRowid(table)) {
    tavrin3VdbeAddOp2(v, OP_Null, 0, regRowid);
  } else if (ipkColumn >= 0 && nValues > 0) {
    codeValue(ipkColumn, regRowid);
    int isSet = tavrin3VdbeAddOp1(v, OP_NotNull, regRowid);
    tavrin3VdbeAddOp3(v, OP_NewRowid, dataCur, regRowid, autoInc.regMax);
    int past = tavrin3VdbeAddOp0(v, OP_Goto);
    tavrin3VdbeJumpHere(v, isSet);
    tavrin3VdbeAddOp1(v, OP_MustBeInt, regRowid);
    tavrin3VdbeJumpHere(v, past);
  } else {
    tavrin3VdbeAddOp3(v, OP_NewRowid, dataCur, regRowid, autoInc.regMax);
    appendBias = true;
  }
  if (autoInc.regMax) tavrin3VdbeAddOp2(v, OP_MemMax, autoInc.regMax, regRowid);

  tavrin3ComputeGeneratedColumns(parse, regData, table);

  // BEFORE INSERT triggers attach here.
  int useSeek = 0;
  tavrin3GenerateConstraintChecks(parse, table, indexRegs, dataCur, firstIndexCur, regRowid, 0,
                                  ipkColumn >= 0 && nValues > 0, onError, endOfLoop, &useSeek, nullptr,
                                  upsert);
  // Foreign-key checks of the new row attach here.
  tavrin3CompleteInsertion(parse, table, dataCur, firstIndexCur, regRowid, indexRegs, false,
                           appendBias && !useSeek, useSeek != 0);
  if (regRowCount) tavrin3VdbeAddOp2(v, OP_AddImm, regRowCount, 1);
  tavrin3ReturningRow(parse, &ctx, regRowid);
  // AFTER INSERT triggers attach here.

  tavrin3VdbeResolveLabel(v, endOfLoop);
  if (srcTab >= 0) {
    tavrin3VdbeAddOp2(v, OP_Next, srcTab, addrCont);
    tavrin3VdbeJumpHere(v, addrInsTop);
  } else if (select) {
    tavrin3VdbeAddOp2(v, OP_Goto, 0, addrCont);
    tavrin3VdbeJumpHere(v, addrInsTop);
  }

  if (autoInc.regMax) autoIncrementEnd(parse, autoInc, regAutoStart);
  if (regRowCount) tavrin3CodeChangeCount(v, regRowCount, "rows inserted");
  tavrin3ReturningEnd(parse, &ctx);
}
