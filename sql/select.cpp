// SELECT compilation: the order of work for one SELECT (preparation, FROM subqueries, the loops,
// DISTINCT, ORDER BY through a sorting index, LIMIT/OFFSET) and the inner loop that delivers a
// row to its destination. Aggregates are in select_agg.cpp, compounds and recursive common
// table expressions in select_compound.cpp.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "sql/build.h"
#include "sql/expr_code.h"
#include "sql/prepare.h"
#include "sql/resolve.h"
#include "sql/schema.h"
#include "sql/select_int.h"
#include "sql/tree_build.h"
#include "sql/where.h"
#include "vm/coll_seq.h"
#include "vm/record.h"
#include "vm/vdbe.h"

void tavrin3SelectDestInit(SelectDestination* dest, int kind, int param1) {
  dest->kind = static_cast<u8>(kind);
  dest->param1 = param1;
  dest->param2 = 0;
  dest->affinity = nullptr;
  dest->firstReg = 0;
  dest->nRegs = 0;
  dest->orderBy = nullptr;
}

KeyInfo* tavrin3KeyInfoFromExprList(Parse* parse, ExprList* list, int start, int extra) {
  tavrin3_db* db = parse->db;
  int n = list->count - start;
  KeyInfo* info = tavrin3KeyInfoAlloc(db, n, extra + 1);
  if (!info) return nullptr;
  for (int i = 0; i < n; i++) {
    ExprListItem* item = &list->items[start + i];
    CollSeq* coll = tavrin3ExprNNCollSeq(parse, item->expr);
    info->collations[i] = coll;
    info->sortFlags[i] = static_cast<u8>((item->sortFlags & SORT_Desc ? KEYINFO_ORDER_DESC : 0) |
                                         (item->sortFlags & SORT_BigNull ? KEYINFO_ORDER_BIGNULL : 0));
  }
  return info;
}

// ---------------------------------------------------------------- result-column names

namespace {

const char* columnNameOf(const Expr* e) {
  const Table* t = e->windowOrTable.table;
  if (!t) return nullptr;
  int c = e->column;
  if (c < 0) c = t->rowidAlias;
  if (c < 0) return "rowid";
  if (c >= t->columnCount) return nullptr;
  return t->columns[c].name;
}

}  // namespace

void tavrin3GenerateColumnNames(Parse* parse, Select* select) {
  if (parse->columnNamesSet || parse->explain) return;
  Vdbe* v = tavrin3GetVdbe(parse);
  if (!v) return;
  tavrin3_db* db = parse->db;
  while (select->prior) select = select->prior;
  ExprList* list = select->result;
  if (!list) return;
  parse->columnNamesSet = 1;
  bool fullNames = (db->flags & kFlagFullColNames) != 0;
  bool shortNames = (db->flags & kFlagShortColNames) != 0;
  tavrin3VdbeSetNumCols(v, list->count);
  for (int i = 0; i < list->count; i++) {
    ExprListItem* item = &list->items[i];
    Expr* e = item->expr;
    char* name = nullptr;
    if (item->name && !(item->itemFlags & (ELIST_NameSpan | ELIST_NameTabCol))) {
      name = tavrin3DbStrDup(db, item->name);
    } else if (e && (e->op == TK_COLUMN || e->op == TK_AGG_COLUMN) && e->windowOrTable.table &&
               (fullNames || shortNames)) {
      const char* col = columnNameOf(e);
      if (fullNames && col) {
        name = tavrin3MPrintf(db, "%s.%s", e->windowOrTable.table->name, col);
      } else if (col) {
        name = tavrin3DbStrDup(db, col);
      }
    }
    if (!name) {
      name = item->name ? tavrin3DbStrDup(db, item->name) : tavrin3MPrintf(db, "column%d", i + 1);
    }
    if (!name) return;
    int rc = tavrin3VdbeSetColName(v, i, 0, name, TAVRIN_TRANSIENT);
    tavrin3DbFree(db, name);
    if (rc) return;
    // Declared type: that of the underlying table column.
    const char* type = nullptr;
    if (e && (e->op == TK_COLUMN || e->op == TK_AGG_COLUMN) && e->windowOrTable.table) {
      const Table* t = e->windowOrTable.table;
      int c = e->column < 0 ? t->rowidAlias : e->column;
      if (c >= 0 && c < t->columnCount) type = tavrin3ColumnType(&t->columns[c], nullptr);
      if (e->column < 0 && c < 0) type = "INTEGER";
    }
    if (type) {
      rc = tavrin3VdbeSetColName(v, i, 1, type, TAVRIN_TRANSIENT);
      if (rc) return;
    }
  }
}

// ---------------------------------------------------------------- LIMIT and OFFSET

void selectComputeLimitRegisters(Parse* parse, Select* p, int breakLabel) {
  if (p->limitReg || !p->limit) return;
  Vdbe* v = parse->vdbe;
  Expr* limit = p->limit;
  int reg = p->limitReg = ++parse->nMem;
  int n = 0;
  if (tavrin3ExprIsInteger(limit->left, &n)) {
    tavrin3VdbeAddOp2(v, OP_Integer, n, reg);
    if (n == 0) {
      tavrin3VdbeAddOp2(v, OP_Goto, 0, breakLabel);
    } else if (n >= 0 && p->selectRowEst > tavrin3LogScale(static_cast<u64>(n))) {
      p->selectRowEst = tavrin3LogScale(static_cast<u64>(n));
      p->flags |= SF_FixedLimit;
    }
  } else {
    tavrin3ExprCode(parse, limit->left, reg);
    tavrin3VdbeAddOp1(v, OP_MustBeInt, reg);
    tavrin3VdbeAddOp2(v, OP_IfNot, reg, breakLabel);
  }
  if (limit->right) {
    int off = p->offsetReg = ++parse->nMem;
    ++parse->nMem;  // limit + offset
    tavrin3ExprCode(parse, limit->right, off);
    tavrin3VdbeAddOp1(v, OP_MustBeInt, off);
    tavrin3VdbeAddOp3(v, OP_OffsetLimit, reg, off + 1, off);
  }
}

void selectCodeOffset(Vdbe* v, int offsetReg, int continueLabel) {
  if (offsetReg > 0) tavrin3VdbeAddOp3(v, OP_IfPos, offsetReg, continueLabel, 1);
}

// ---------------------------------------------------------------- DISTINCT

void selectOpenDistinct(Parse* parse, DistinctCtx* d, ExprList* list) {
  Vdbe* v = parse->vdbe;
  d->cursor = parse->nTab++;
  d->type = WHERE_DISTINCT_UNORDERED;
  KeyInfo* key = tavrin3KeyInfoFromExprList(parse, list, 0, 0);
  d->addrOpen = tavrin3VdbeAddOp4(v, OP_OpenEphemeral, d->cursor, list->count, 0, reinterpret_cast<const char*>(key),
                                  P4_KEYINFO);
  d->regFirst = 0;
  d->regPrev = 0;
}

// Skips the row in regs [reg, reg+n) to `skip` when seen before.
void selectCodeDistinct(Parse* parse, DistinctCtx* d, ExprList* list, int n, int reg, int skip) {
  Vdbe* v = parse->vdbe;
  switch (d->type) {
    case WHERE_DISTINCT_UNIQUE:
      break;
    case WHERE_DISTINCT_ORDERED: {
      if (!d->regPrev) {
        d->regPrev = parse->nMem + 1;
        parse->nMem += n;
        d->regFirst = ++parse->nMem;
        // Set before the loops: the first row is always new, whatever its values.
        tavrin3VdbeChangeToNoop(v, d->addrOpen);  // frees the index's key description
        VdbeInstruction* op = tavrin3VdbeGetOp(v, d->addrOpen);
        op->opcode = OP_Integer;
        op->p1 = 1;
        op->p2 = d->regFirst;
        op->p3 = 0;
        op->p5 = 0;
      }
      int lblNew = tavrin3VdbeMakeLabel(parse);
      tavrin3VdbeAddOp2(v, OP_If, d->regFirst, lblNew);
      for (int i = 0; i < n; i++) {
        CollSeq* coll = tavrin3ExprCollSeq(parse, list->items[i].expr);
        if (i < n - 1) {
          tavrin3VdbeAddOp3(v, OP_Ne, reg + i, lblNew, d->regPrev + i);
        } else {
          tavrin3VdbeAddOp3(v, OP_Eq, reg + i, skip, d->regPrev + i);
        }
        if (coll) tavrin3VdbeAppendP4(v, coll, P4_COLLSEQ);
        tavrin3VdbeChangeP5(v, CMP_NULL_EQ);
      }
      tavrin3VdbeResolveLabel(v, lblNew);
      tavrin3VdbeAddOp2(v, OP_Integer, 0, d->regFirst);
      tavrin3VdbeAddOp3(v, OP_Copy, reg, d->regPrev, n - 1);
      break;
    }
    default: {
      int r1 = tavrin3GetTempReg(parse);
      tavrin3VdbeAddOp4Int(v, OP_Found, d->cursor, skip, reg, n);
      tavrin3VdbeAddOp3(v, OP_MakeRecord, reg, n, r1);
      tavrin3VdbeAddOp4Int(v, OP_IdxInsert, d->cursor, r1, reg, n);
      tavrin3ReleaseTempReg(parse, r1);
      break;
    }
  }
}

// After planning: an index that is not needed becomes a no-op.
void selectFixDistinct(Parse* parse, DistinctCtx* d) {
  if (d->type != WHERE_DISTINCT_UNORDERED && d->type != WHERE_DISTINCT_ORDERED) {
    tavrin3VdbeChangeToNoop(parse->vdbe, d->addrOpen);
  }
}

// ---------------------------------------------------------------- ORDER BY

void selectOpenSorter(Parse* parse, Select* p, SortCtx* sort, int nResult) {
  Vdbe* v = parse->vdbe;
  sort->orderBy = p->orderBy;
  sort->cursor = parse->nTab++;
  sort->nOBSat = 0;
  sort->nData = nResult;
  sort->regCount = 0;
  sort->regReturn = 0;
  sort->labelOutput = 0;
  int nExpr = p->orderBy->count;
  // Room for the prefix of a run, should the loops deliver one: NULL before the first row, which
  // is also what a first run whose prefix is NULL compares equal to.
  sort->regPrefix = parse->nMem + 1;
  parse->nMem += nExpr;
  sort->addrPrefixInit = nExpr > 1 ? tavrin3VdbeAddOp3(v, OP_Null, 0, sort->regPrefix, sort->regPrefix + nExpr - 1) : -1;
  KeyInfo* key = tavrin3KeyInfoFromExprList(parse, p->orderBy, 0, 1 + nResult);
  // Without a LIMIT every row is kept: the external sorter. With one, an ephemeral index whose
  // largest entry can be dropped when a smaller row arrives.
  sort->useSorter = p->limit == nullptr;
  sort->addrOpen = tavrin3VdbeAddOp4(v, sort->useSorter ? OP_SorterOpen : OP_OpenEphemeral, sort->cursor,
                                     nExpr + 1 + nResult, 0, reinterpret_cast<const char*>(key), P4_KEYINFO);
  sort->labelDone = tavrin3VdbeMakeLabel(parse);
  sort->keyHoldsResult = 1;
}

namespace {

// The field of the sorter record that already holds result column j (a sorted ORDER BY term
// that is the same expression), or -1 when the column is stored after the key.
int sortKeyFieldOf(Parse* parse, const SortCtx* sort, Select* p, int j) {
  if (!sort->keyHoldsResult) return -1;
  const Expr* e = p->result->items[j].expr;
  for (int i = sort->nOBSat; e && i < sort->orderBy->count; i++) {
    const Expr* term = tavrin3ExprSkipCollate(sort->orderBy->items[i].expr);
    if (term && tavrin3ExprCompare(parse, term, e, -1) == 0) return i - sort->nOBSat;
  }
  return -1;
}

// regCount = the rows still to skip (OFFSET) plus the rows still to output (LIMIT), or -1 for
// no bound.
void codeSorterCount(Vdbe* v, Select* p, SortCtx* sort) {
  if (p->offsetReg) {
    tavrin3VdbeAddOp3(v, OP_OffsetLimit, p->limitReg, sort->regCount, p->offsetReg);
  } else {
    tavrin3VdbeAddOp2(v, OP_SCopy, p->limitReg, sort->regCount);
  }
}

}  // namespace

void selectSorterLimit(Parse* parse, Select* p, SortCtx* sort) {
  if (!p->limitReg || sort->useSorter) return;
  // A register of its own: the LIMIT register is counted down by the output.
  sort->regCount = ++parse->nMem;
  codeSorterCount(parse->vdbe, p, sort);
}

void selectSorterPrefix(Parse* parse, SortCtx* sort, int nOBSat) {
  Vdbe* v = parse->vdbe;
  int nExpr = sort->orderBy->count;
  if (nOBSat <= 0 || nOBSat >= nExpr) return;
  sort->nOBSat = nOBSat;
  KeyInfo* key = tavrin3KeyInfoFromExprList(parse, sort->orderBy, nOBSat, 1 + sort->nData);
  tavrin3VdbeChangeP4(v, sort->addrOpen, reinterpret_cast<const char*>(key), P4_KEYINFO);
  VdbeInstruction* open = tavrin3VdbeGetOp(v, sort->addrOpen);
  open->p2 = nExpr - nOBSat + 1 + sort->nData;
  sort->regReturn = ++parse->nMem;
  sort->labelOutput = tavrin3VdbeMakeLabel(parse);
}

void selectPushOntoSorter(Parse* parse, SortCtx* sort, Select* p, int regData, int nData, int breakLabel) {
  Vdbe* v = parse->vdbe;
  ExprList* ob = sort->orderBy;
  int nExpr = ob->count;
  int nOBSat = sort->nOBSat;
  // Only the result columns the key does not hold follow it.
  int nStored = 0;
  for (int j = 0; j < nData; j++) {
    if (sortKeyFieldOf(parse, sort, p, j) < 0) nStored++;
  }
  int nBase = nExpr + 1 + nStored;
  int regBase = parse->nMem + 1;
  parse->nMem += nBase;
  tavrin3ExprCodeExprList(parse, ob, regBase, 0, 0);
  if (sort->useSorter) {
    tavrin3VdbeAddOp2(v, OP_Null, 0, regBase + nExpr);
  } else {
    tavrin3VdbeAddOp2(v, OP_Sequence, sort->cursor, regBase + nExpr);
  }
  if (nOBSat > 0) {
    // A new prefix: the run collected so far goes out sorted and the index starts empty. Once
    // the LIMIT is used up no later run can contribute.
    KeyInfo* prefixKey = tavrin3KeyInfoFromExprList(parse, ob, 0, 0);
    int labelSame = tavrin3VdbeMakeLabel(parse);
    int labelNew = tavrin3VdbeMakeLabel(parse);
    tavrin3VdbeAddOp4(v, OP_Compare, regBase, sort->regPrefix, nOBSat, reinterpret_cast<const char*>(prefixKey),
                      P4_KEYINFO);
    tavrin3VdbeAddOp3(v, OP_Jump, labelNew, labelSame, labelNew);
    tavrin3VdbeResolveLabel(v, labelNew);
    tavrin3VdbeAddOp2(v, OP_Gosub, sort->regReturn, sort->labelOutput);
    tavrin3VdbeAddOp1(v, OP_ResetSorter, sort->cursor);
    if (p->limitReg) tavrin3VdbeAddOp2(v, OP_IfNot, p->limitReg, breakLabel);
    if (sort->regCount) codeSorterCount(v, p, sort);
    tavrin3VdbeAddOp3(v, OP_Copy, regBase, sort->regPrefix, nOBSat - 1);
    tavrin3VdbeResolveLabel(v, labelSame);
  }
  int regKey = regBase + nOBSat;
  int nKey = nBase - nOBSat;
  int addrSkip = 0;
  if (sort->regCount) {
    // Keep at most limit + offset rows: a row not smaller than the largest kept one is dropped,
    // otherwise the largest one makes room for it.
    int addr = tavrin3VdbeAddOp1(v, OP_IfNotZero, sort->regCount);
    tavrin3VdbeAddOp1(v, OP_Last, sort->cursor);
    addrSkip = tavrin3VdbeAddOp4Int(v, OP_IdxLE, sort->cursor, 0, regKey, nExpr - nOBSat);
    tavrin3VdbeAddOp1(v, OP_Delete, sort->cursor);
    tavrin3VdbeJumpHere(v, addr);
  }
  // The rest of the row is only made for rows that enter the index.
  if (nStored == nData && regData >= 0) {
    if (nData > 0) tavrin3VdbeAddOp3(v, OP_Copy, regData, regBase + nExpr + 1, nData - 1);
  } else {
    for (int j = 0, slot = regBase + nExpr + 1; j < nData; j++) {
      if (sortKeyFieldOf(parse, sort, p, j) >= 0) continue;
      if (regData < 0) {
        tavrin3ExprCode(parse, p->result->items[j].expr, slot++);
      } else {
        tavrin3VdbeAddOp2(v, OP_Copy, regData + j, slot++);
      }
    }
  }
  int regRecord = tavrin3GetTempReg(parse);
  tavrin3VdbeAddOp3(v, OP_MakeRecord, regKey, nKey, regRecord);
  if (sort->useSorter) {
    tavrin3VdbeAddOp2(v, OP_SorterInsert, sort->cursor, regRecord);
  } else {
    tavrin3VdbeAddOp4Int(v, OP_IdxInsert, sort->cursor, regRecord, regKey, nKey);
  }
  tavrin3ReleaseTempReg(parse, regRecord);
  if (addrSkip) tavrin3VdbeJumpHere(v, addrSkip);
}

// Delivers the row in regs [reg, reg+n) to dest (the kinds that may follow a sort).
void selectDeliverRow(Parse* parse, SelectDestination* dest, int reg, int n) {
  Vdbe* v = parse->vdbe;
  switch (dest->kind) {
    case DEST_EphemTab:
    case DEST_Fifo:
    case DEST_Table:
    case DEST_DistFifo: {
      int r1 = tavrin3GetTempReg(parse);
      int r2 = tavrin3GetTempReg(parse);
      int skip = 0;
      tavrin3VdbeAddOp3(v, OP_MakeRecord, reg, n, r1);
      if (dest->affinity && (dest->kind == DEST_EphemTab || dest->kind == DEST_Table)) {
        tavrin3VdbeChangeP4(v, -1, dest->affinity, static_cast<int>(std::strlen(dest->affinity)));
      }
      if (dest->kind == DEST_DistFifo) {
        skip = tavrin3VdbeAddOp4Int(v, OP_Found, dest->param1 + 1, 0, r1, 0);
        tavrin3VdbeAddOp4Int(v, OP_IdxInsert, dest->param1 + 1, r1, reg, n);
      }
      tavrin3VdbeAddOp2(v, OP_NewRowid, dest->param1, r2);
      tavrin3VdbeAddOp3(v, OP_Insert, dest->param1, r1, r2);
      tavrin3VdbeChangeP5(v, 0x08);
      if (skip) tavrin3VdbeJumpHere(v, skip);
      tavrin3ReleaseTempReg(parse, r2);
      tavrin3ReleaseTempReg(parse, r1);
      break;
    }
    case DEST_Set: {
      int r1 = tavrin3GetTempReg(parse);
      tavrin3VdbeAddOp3(v, OP_MakeRecord, reg, n, r1);
      if (dest->affinity) tavrin3VdbeChangeP4(v, -1, dest->affinity, n);
      tavrin3VdbeAddOp4Int(v, OP_IdxInsert, dest->param1, r1, reg, n);
      tavrin3ReleaseTempReg(parse, r1);
      break;
    }
    case DEST_Union: {
      int r1 = tavrin3GetTempReg(parse);
      tavrin3VdbeAddOp3(v, OP_MakeRecord, reg, n, r1);
      tavrin3VdbeAddOp4Int(v, OP_IdxInsert, dest->param1, r1, reg, n);
      tavrin3ReleaseTempReg(parse, r1);
      break;
    }
    case DEST_Except:
      tavrin3VdbeAddOp3(v, OP_IdxDelete, dest->param1, reg, n);
      break;
    case DEST_Exists:
      tavrin3VdbeAddOp2(v, OP_Integer, 1, dest->param1);
      break;
    case DEST_Discard:
      break;
    case DEST_Mem:
      if (reg != dest->param1) tavrin3VdbeAddOp3(v, OP_Copy, reg, dest->param1, n - 1);
      break;
    case DEST_Coroutine:
      if (dest->firstReg && reg != dest->firstReg) tavrin3VdbeAddOp3(v, OP_Copy, reg, dest->firstReg, n - 1);
      if (dest->affinity) {
        // A FROM subquery's rows take its columns' affinities, as a materialized table's would
        // (the string stops before trailing columns that have none).
        int len = static_cast<int>(std::strlen(dest->affinity));
        if (len > n) len = n;
        if (len > 0) tavrin3VdbeAddOp4(v, OP_Affinity, dest->firstReg ? dest->firstReg : reg, len, 0, dest->affinity, len);
      }
      tavrin3VdbeAddOp1(v, OP_Yield, dest->param1);
      break;
    case DEST_Queue:
    case DEST_DistQueue: {
      // Queue record: [ORDER BY key..., sequence, row...] in an index, or the row in a table.
      int skip = 0;
      if (dest->kind == DEST_DistQueue) {
        int r = tavrin3GetTempReg(parse);
        tavrin3VdbeAddOp3(v, OP_MakeRecord, reg, n, r);
        skip = tavrin3VdbeAddOp4Int(v, OP_Found, dest->param1 + 1, 0, r, 0);
        tavrin3VdbeAddOp4Int(v, OP_IdxInsert, dest->param1 + 1, r, reg, n);
        tavrin3ReleaseTempReg(parse, r);
      }
      ExprList* so = dest->orderBy;
      int r1 = tavrin3GetTempReg(parse);
      if (so) {
        int nKey = so->count;
        int r2 = parse->nMem + 1;
        parse->nMem += nKey + 1 + n;
        for (int i = 0; i < nKey; i++) {
          int col = so->items[i].u.x.orderByCol;
          if (col > 0 && col <= n) {
            tavrin3VdbeAddOp2(v, OP_Copy, reg + col - 1, r2 + i);
          } else {
            tavrin3VdbeAddOp2(v, OP_Null, 0, r2 + i);
          }
        }
        tavrin3VdbeAddOp2(v, OP_Sequence, dest->param1, r2 + nKey);
        tavrin3VdbeAddOp3(v, OP_Copy, reg, r2 + nKey + 1, n - 1);
        tavrin3VdbeAddOp3(v, OP_MakeRecord, r2, nKey + 1 + n, r1);
        tavrin3VdbeAddOp4Int(v, OP_IdxInsert, dest->param1, r1, r2, nKey + 1 + n);
      } else {
        int r2 = tavrin3GetTempReg(parse);
        tavrin3VdbeAddOp3(v, OP_MakeRecord, reg, n, r1);
        tavrin3VdbeAddOp2(v, OP_NewRowid, dest->param1, r2);
        tavrin3VdbeAddOp3(v, OP_Insert, dest->param1, r1, r2);
        tavrin3VdbeChangeP5(v, 0x08);
        tavrin3ReleaseTempReg(parse, r2);
      }
      tavrin3ReleaseTempReg(parse, r1);
      if (skip) tavrin3VdbeJumpHere(v, skip);
      break;
    }
    case DEST_UpdateFrom: {
      // Keyed by the target row: its rowid in the first column (param2 0) or its primary key in
      // the first param2 columns. The first joined row of a target row is the one kept.
      int r1 = tavrin3GetTempReg(parse);
      int skip;
      if (dest->param2 == 0) {
        int addrNew = tavrin3VdbeMakeLabel(parse);
        tavrin3VdbeAddOp3(v, OP_NotExists, dest->param1, addrNew, reg);
        skip = tavrin3VdbeAddOp0(v, OP_Goto);
        tavrin3VdbeResolveLabel(v, addrNew);
        tavrin3VdbeAddOp3(v, OP_MakeRecord, reg, n, r1);
        tavrin3VdbeAddOp3(v, OP_Insert, dest->param1, r1, reg);
      } else {
        skip = tavrin3VdbeAddOp4Int(v, OP_Found, dest->param1, 0, reg, dest->param2);
        tavrin3VdbeAddOp3(v, OP_MakeRecord, reg, n, r1);
        tavrin3VdbeAddOp4Int(v, OP_IdxInsert, dest->param1, r1, reg, n);
      }
      tavrin3VdbeJumpHere(v, skip);
      tavrin3ReleaseTempReg(parse, r1);
      break;
    }
    default:  // DEST_Output
      tavrin3VdbeAddOp2(v, OP_ResultRow, reg, n);
      break;
  }
}

void selectSortTail(Parse* parse, Select* p, SortCtx* sort, SelectDestination* dest, int nColumn) {
  Vdbe* v = parse->vdbe;
  int addrBreak = sort->labelDone;
  int addrContinue = tavrin3VdbeMakeLabel(parse);
  int nKey = sort->orderBy->count - sort->nOBSat;
  int readCursor = sort->cursor;
  int labelAfter = 0;
  if (sort->nOBSat > 0) {
    // The last run; the output is a subroutine that each change of prefix calls too.
    labelAfter = tavrin3VdbeMakeLabel(parse);
    // Called from inside the loops: no register the loops released may serve it.
    tavrin3ClearTempRegCache(parse);
    tavrin3VdbeAddOp2(v, OP_Gosub, sort->regReturn, sort->labelOutput);
    tavrin3VdbeAddOp2(v, OP_Goto, 0, labelAfter);
    tavrin3VdbeResolveLabel(v, sort->labelOutput);
  }
  int addrTop;
  if (sort->useSorter) {
    readCursor = parse->nTab++;
    int regSortOut = ++parse->nMem;
    tavrin3VdbeAddOp3(v, OP_OpenPseudo, readCursor, regSortOut, nKey + 1 + nColumn);
    tavrin3VdbeAddOp2(v, OP_SorterSort, sort->cursor, addrBreak);
    addrTop = tavrin3VdbeCurrentAddr(v);
    tavrin3VdbeAddOp3(v, OP_SorterData, sort->cursor, regSortOut, readCursor);
  } else {
    tavrin3VdbeAddOp2(v, OP_Sort, sort->cursor, addrBreak);
    addrTop = tavrin3VdbeCurrentAddr(v);
  }
  selectCodeOffset(v, p->offsetReg, addrContinue);
  int regRow;
  if (dest->kind == DEST_Mem) {
    regRow = dest->param1;
  } else {
    regRow = parse->nMem + 1;
    parse->nMem += nColumn;
  }
  for (int i = 0, stored = 0; i < nColumn; i++) {
    int field = sortKeyFieldOf(parse, sort, p, i);
    tavrin3VdbeAddOp3(v, OP_Column, readCursor, field >= 0 ? field : nKey + 1 + stored++, regRow + i);
  }
  if (dest->kind == DEST_Coroutine && !dest->firstReg) {
    dest->firstReg = regRow;
    dest->nRegs = nColumn;
  }
  selectDeliverRow(parse, dest, regRow, nColumn);
  if (p->limitReg) tavrin3VdbeAddOp2(v, OP_DecrJumpZero, p->limitReg, addrBreak);
  tavrin3VdbeResolveLabel(v, addrContinue);
  tavrin3VdbeAddOp2(v, sort->useSorter ? OP_SorterNext : OP_Next, sort->cursor, addrTop);
  tavrin3VdbeResolveLabel(v, addrBreak);
  if (labelAfter) {
    tavrin3VdbeAddOp1(v, OP_Return, sort->regReturn);
    tavrin3VdbeResolveLabel(v, labelAfter);
  }
}

// ---------------------------------------------------------------- the inner loop

void selectInnerLoop(Parse* parse, Select* p, int srcTab, SortCtx* sort, DistinctCtx* distinct,
                     SelectDestination* dest, int continueLabel, int breakLabel) {
  Vdbe* v = parse->vdbe;
  int nResult = p->result->count;
  bool hasDistinct = distinct && distinct->type != WHERE_DISTINCT_NOOP;
  if (!sort && !hasDistinct) selectCodeOffset(v, p->offsetReg, continueLabel);
  int reg;
  if (dest->kind == DEST_Mem && !sort) {
    reg = dest->param1;
    dest->firstReg = reg;
    dest->nRegs = nResult;
  } else if (dest->firstReg == 0 || dest->kind != DEST_Coroutine || sort) {
    reg = parse->nMem + 1;
    parse->nMem += nResult;
    // Sorted rows reach a co-routine from the sorted output, which may run between two rows of
    // the loops (runs of a partial sort): these registers must stay the loops' own then.
    bool sortedCoroutine = sort && dest->kind == DEST_Coroutine;
    if (!sortedCoroutine && (dest->kind == DEST_Coroutine || dest->kind == DEST_Output || dest->firstReg == 0)) {
      dest->firstReg = reg;
      dest->nRegs = nResult;
    }
  } else {
    reg = dest->firstReg;
  }
  bool sortable = dest->kind == DEST_Output || dest->kind == DEST_Coroutine || dest->kind == DEST_Mem ||
                  dest->kind == DEST_Set || dest->kind == DEST_Fifo || dest->kind == DEST_EphemTab ||
                  dest->kind == DEST_Table || dest->kind == DEST_DistFifo || dest->kind == DEST_Queue ||
                  dest->kind == DEST_DistQueue;
  // With a LIMIT most rows may never enter the sorting index: their result columns are only
  // computed once they do.
  if (sort && sortable && sort->regCount && !hasDistinct && srcTab < 0) {
    selectPushOntoSorter(parse, sort, p, -1, nResult, breakLabel);
    return;
  }
  if (srcTab >= 0) {
    for (int i = 0; i < nResult; i++) tavrin3VdbeAddOp3(v, OP_Column, srcTab, i, reg + i);
  } else {
    u8 flags = (dest->kind == DEST_Mem || dest->kind == DEST_Output || dest->kind == DEST_Coroutine)
                   ? EXPR_CODE_COPY
                   : 0;
    tavrin3ExprCodeExprList(parse, p->result, reg, 0, flags);
  }
  if (hasDistinct) {
    selectCodeDistinct(parse, distinct, p->result, nResult, reg, continueLabel);
    if (!sort) selectCodeOffset(v, p->offsetReg, continueLabel);
  }
  if (sort && sortable) {
    selectPushOntoSorter(parse, sort, p, reg, nResult, breakLabel);
    return;
  }
  selectDeliverRow(parse, dest, reg, nResult);
  if (p->limitReg) tavrin3VdbeAddOp2(v, OP_DecrJumpZero, p->limitReg, breakLabel);
}

// ---------------------------------------------------------------- FROM subqueries

namespace {

struct CorrelationScan {
  int nInner;
  int inner[256];
  bool overflow;
  bool correlated;
};

void collectCursors(Select* s, CorrelationScan* scan) {
  for (; s; s = s->prior) {
    if (!s->from) continue;
    for (int i = 0; i < s->from->count; i++) {
      if (scan->nInner < 256) {
        scan->inner[scan->nInner++] = s->from->items[i].cursor;
      } else {
        scan->overflow = true;
      }
      collectCursors(s->from->items[i].select, scan);
    }
  }
}

int correlationExpr(Walker* w, Expr* e) {
  auto* scan = static_cast<CorrelationScan*>(w->u.ptr);
  if (e->op == TK_COLUMN || e->op == TK_AGG_COLUMN) {
    bool inside = false;
    for (int i = 0; i < scan->nInner; i++) {
      if (scan->inner[i] == e->cursor) inside = true;
    }
    if (!inside && e->cursor >= 0) {
      scan->correlated = true;
      return WRC_Abort;
    }
  }
  return WRC_Continue;
}

int correlationSelect(Walker* w, Select* s) {
  auto* scan = static_cast<CorrelationScan*>(w->u.ptr);
  collectCursors(s, scan);  // nested subqueries may add cursors of their own
  return WRC_Continue;
}

}  // namespace

bool selectIsCorrelated(Parse* parse, Select* s) {
  CorrelationScan scan{};
  collectCursors(s, &scan);
  if (scan.overflow) return true;
  Walker w{};
  w.parse = parse;
  w.exprCallback = correlationExpr;
  w.selectCallback = correlationSelect;
  w.u.ptr = &scan;
  tavrin3WalkSelect(&w, s);
  return scan.correlated || scan.overflow;
}

namespace {

// The ORDER BY of a FROM subquery cannot matter when nothing depends on the order of its rows.
void dropUselessSubqueryOrderBy(Parse* parse, Select* outer, SrcItem* item) {
  Select* sub = item->select;
  if (!sub->orderBy || sub->limit || sub->prior) return;
  if (sub->flags & (SF_Aggregate | SF_OrderByReqd)) return;
  if (!(outer->orderBy || outer->from->count > 1)) return;
  if (parse->db->optimizationFlags & 0x40000) return;
  tavrin3ExprListDelete(parse->db, sub->orderBy);
  sub->orderBy = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- the entry points

int tavrin3Select(Parse* parse, Select* p, SelectDestination* dest) {
  tavrin3_db* db = parse->db;
  Vdbe* v = tavrin3GetVdbe(parse);
  if (!p || !v || parse->nErr || db->mallocFailed) return 1;
  if (tavrin3AuthCheck(parse, kAuthSelect, nullptr, nullptr, nullptr) != TAVRIN_OK) return 1;
  if (!(p->flags & SF_Expanded)) selectMarkCteHints(p);
  if (dest->kind <= DEST_DistQueue) {
    tavrin3ExprListDelete(db, p->orderBy);
    p->orderBy = nullptr;
    p->flags &= ~SF_Distinct;
  }
  tavrin3SelectPrep(parse, p, nullptr);
  if (parse->nErr || db->mallocFailed) return 1;
  if (db->authorizer && p->from) {
    // A table read for none of its columns (count(*), a join that only filters) is still read.
    for (int i = 0; i < p->from->count; i++) {
      SrcItem* item = &p->from->items[i];
      Table* t = item->table;
      if (item->select || !t || !tavrin3IsOrdinaryTable(t) || item->colUsed != 0) continue;
      if (tavrin3AuthReadColumn(parse, t, "") == TAVRIN_DENY) return 1;
    }
  }
  if (dest->kind == DEST_Output) tavrin3GenerateColumnNames(parse, p);
  if (p->windows || p->windowDefs) {
    tavrin3ErrorMsg(parse, "window functions are not supported yet");
    return 1;
  }
  if (p->prior) return selectMultiSelect(parse, p, dest);

  bool isAgg = p->groupBy || selectHasAggregate(p);
  // The FROM clause may change shape here: joins simplified, subqueries merged into p (the
  // item then replaced by the subquery's own items, which are looked at in turn).
  selectSimplifyJoins(parse, p);
  for (int i = 0; p->from && i < p->from->count; i++) {
    SrcItem* item = &p->from->items[i];
    Select* sub = item->select;
    if (!sub) continue;
    if (item->table && item->table->columnCount != sub->result->count) {
      tavrin3ErrorMsg(parse, "expected %d columns for '%s' but got %d", item->table->columnCount,
                      item->table->name, sub->result->count);
      return 1;
    }
    dropUselessSubqueryOrderBy(parse, p, item);
    if (selectFlattenSubquery(parse, p, i, isAgg, dest->kind <= DEST_DistQueue)) {
      i = -1;
      continue;
    }
    if (selectFlattenUnionAll(parse, p, i, isAgg)) return selectMultiSelect(parse, p, dest);
    if (parse->nErr || db->mallocFailed) return 1;
  }
  selectPropagateConstants(parse, p);
  SrcList* from = p->from;
  int nFrom = from ? from->count : 0;
  for (int i = 0; i < nFrom; i++) {
    if (!from->items[i].select) continue;
    if (selectCodeFromSubquery(parse, p, i)) return 1;
  }

  // SELECT DISTINCT with an ORDER BY equal to its result list: one grouping serves both.
  if ((p->flags & SF_Distinct) && !isAgg && p->orderBy && p->orderBy->count == p->result->count &&
      tavrin3ExprListCompare(p->orderBy, p->result, -1) == 0) {
    bool ascending = true;
    for (int i = 0; i < p->orderBy->count; i++) {
      if (p->orderBy->items[i].sortFlags) ascending = false;
    }
    ExprList* groupBy = ascending ? tavrin3ExprListDup(parse->db, p->result, 0) : nullptr;
    if (groupBy) {
      p->groupBy = groupBy;
      p->flags &= ~SF_Distinct;
      p->flags |= SF_Converted;
      isAgg = true;
    }
  }
  if (isAgg) p->flags |= SF_Aggregate;
  if (p->having && !isAgg) {
    tavrin3ErrorMsg(parse, "HAVING clause on a non-aggregate query");
    return 1;
  }
  int endLabel = tavrin3VdbeMakeLabel(parse);
  if (p->selectRowEst == 0) p->selectRowEst = 200;

  SortCtx sort{};
  SortCtx* sortPtr = nullptr;
  // A converted DISTINCT delivers its groups in the ORDER BY's (ascending) order already.
  if (p->orderBy && !(isAgg && !p->groupBy) && !(p->flags & SF_Converted)) {
    selectOpenSorter(parse, p, &sort, p->result->count);
    sortPtr = &sort;
  }
  if (dest->kind == DEST_EphemTab) {
    tavrin3VdbeAddOp2(v, OP_OpenEphemeral, dest->param1, p->result->count);
  }
  selectComputeLimitRegisters(parse, p, endLabel);
  if (sortPtr) selectSorterLimit(parse, p, sortPtr);

  DistinctCtx distinct{};
  DistinctCtx* distinctPtr = nullptr;
  if ((p->flags & SF_Distinct) && !isAgg) {
    selectOpenDistinct(parse, &distinct, p->result);
    distinctPtr = &distinct;
  }

  if (!isAgg) {
    u16 flags = distinctPtr ? WHERE_WantDistinct : 0;
    if (p->limitReg && sortPtr) flags |= WHERE_UseLimit;
    WhereInfo* w = tavrin3WhereBegin(parse, from, p->where, p->orderBy, p->result, p, flags,
                                     p->limitReg ? p->selectRowEst : 0);
    if (!w) return 1;
    if (p->selectRowEst > tavrin3WhereOutputRowCount(w)) p->selectRowEst = tavrin3WhereOutputRowCount(w);
    if (distinctPtr) {
      distinct.type = static_cast<u8>(tavrin3WhereIsDistinct(w));
      if (distinct.type == WHERE_DISTINCT_NOOP) distinct.type = WHERE_DISTINCT_UNORDERED;
      selectFixDistinct(parse, &distinct);
    }
    int nOBSat = sortPtr ? tavrin3WhereIsOrdered(w) : 0;
    bool sortOpened = sortPtr != nullptr;
    if (sortPtr && nOBSat == p->orderBy->count) {
      // The loops deliver the order: no sorting index.
      tavrin3VdbeChangeToNoop(v, sort.addrOpen);
      sortPtr = nullptr;
    } else if (sortPtr) {
      selectSorterPrefix(parse, sortPtr, nOBSat);
      tavrin3VdbeExplain(parse, 0, "USE TEMP B-TREE FOR %s", sort.nOBSat ? "RIGHT PART OF ORDER BY" : "ORDER BY");
    }
    if (sortOpened && !sort.nOBSat && sort.addrPrefixInit >= 0) tavrin3VdbeChangeToNoop(v, sort.addrPrefixInit);
    if (distinctPtr && distinct.type == WHERE_DISTINCT_UNORDERED) {
      tavrin3VdbeExplain(parse, 0, "USE TEMP B-TREE FOR %s", "DISTINCT");
    }
    selectInnerLoop(parse, p, -1, sortPtr, distinctPtr, dest, tavrin3WhereContinueLabel(w),
                    tavrin3WhereBreakLabel(w));
    tavrin3WhereEnd(w);
  } else {
    if (sortPtr && sort.addrPrefixInit >= 0) tavrin3VdbeChangeToNoop(v, sort.addrPrefixInit);
    if (selectAggregate(parse, p, dest, sortPtr, endLabel)) return 1;
    if (sortPtr) tavrin3VdbeExplain(parse, 0, "USE TEMP B-TREE FOR %s", "ORDER BY");
  }
  if (sortPtr) selectSortTail(parse, p, sortPtr, dest, p->result->count);
  tavrin3VdbeResolveLabel(v, endLabel);
  return parse->nErr ? 1 : 0;
}

namespace {

struct AggScan {
  int depth;
  bool found;
};

int aggScanExpr(Walker* w, Expr* e) {
  if (e->op == TK_AGG_FUNCTION && e->op2 == w->walkerDepth) {
    static_cast<AggScan*>(w->u.ptr)->found = true;
    return WRC_Abort;
  }
  return WRC_Continue;
}

int aggScanSelect(Walker* w, Select*) {
  w->walkerDepth++;
  return WRC_Continue;
}

void aggScanSelectEnd(Walker* w, Select*) { w->walkerDepth--; }

}  // namespace

bool selectHasAggregate(Select* p) {
  AggScan scan{};
  Walker w{};
  w.exprCallback = aggScanExpr;
  w.selectCallback = aggScanSelect;
  w.selectCallback2 = aggScanSelectEnd;
  w.walkerDepth = 0;
  w.u.ptr = &scan;
  tavrin3WalkExprList(&w, p->result);
  if (!scan.found) tavrin3WalkExpr(&w, p->having);
  if (!scan.found) tavrin3WalkExprList(&w, p->orderBy);
  return scan.found;
}


