// Aggregate queries: the columns and calls an aggregate SELECT needs, their accumulators, GROUP
// BY (rows in group order from the loops, or collected in a sorting index first), HAVING, and
// the shortcuts for count(*) and a lone min()/max().
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "func/function.h"
#include "sql/build.h"
#include "sql/expr_code.h"
#include "sql/prepare.h"
#include "sql/resolve.h"
#include "sql/schema.h"
#include "sql/select_int.h"
#include "sql/tree_build.h"
#include "vm/coll_seq.h"
#include "vm/record.h"
#include "vm/vdbe.h"

int tavrin3AggRegister(Parse* parse, const Expr* e) {
  for (AggInfo* a = parse->aggInfo; a; a = a->outer) {
    if (e->op == TK_AGG_FUNCTION) {
      for (int i = 0; i < a->nFunc; i++) {
        if (a->funcs[i].expr == e) return a->funcs[i].reg;
      }
    } else if (e->op == TK_AGG_COLUMN) {
      for (int i = 0; i < a->nColumn; i++) {
        if (a->columns[i].cursor == e->cursor && a->columns[i].column == e->column) return a->columns[i].reg;
      }
    }
  }
  if (e->op != TK_AGG_FUNCTION) return -1;
  // A copy made while coding (x of x BETWEEN a AND b is coded once through a copy) is not the
  // node the analysis recorded: an equal call of the same aggregate has the same value.
  for (AggInfo* a = parse->aggInfo; a; a = a->outer) {
    for (int i = 0; i < a->nFunc; i++) {
      if (tavrin3ExprCompare(parse, a->funcs[i].expr, e, -1) == 0) return a->funcs[i].reg;
    }
  }
  return -1;
}

void tavrin3AggInfoFree(tavrin3_db* db, AggInfo* info) {
  if (!info) return;
  tavrin3DbFree(db, info->columns);
  tavrin3DbFree(db, info->funcs);
  tavrin3DbFree(db, info);
}

namespace {

struct AggBuild {
  Parse* parse;
  Select* select;
  AggInfo* info;
  bool failed;
};

bool cursorOfThisLevel(const Select* p, int cursor) {
  if (!p->from) return false;
  for (int i = 0; i < p->from->count; i++) {
    if (p->from->items[i].cursor == cursor) return true;
  }
  return false;
}

template <typename T>
bool growArray(tavrin3_db* db, T** array, int n) {
  if ((n & (n - 1)) != 0 && n != 0) return true;  // grow at powers of two
  int cap = n ? n * 2 : 4;
  T* grown = static_cast<T*>(tavrin3DbRealloc(db, *array, sizeof(T) * cap));
  if (!grown) return false;
  *array = grown;
  return true;
}

int analyzeAggExpr(Walker* w, Expr* e) {
  auto* b = static_cast<AggBuild*>(w->u.ptr);
  AggInfo* info = b->info;
  tavrin3_db* db = b->parse->db;
  if ((e->op == TK_COLUMN || e->op == TK_AGG_COLUMN) && cursorOfThisLevel(b->select, e->cursor)) {
    int k = 0;
    for (; k < info->nColumn; k++) {
      if (info->columns[k].cursor == e->cursor && info->columns[k].column == e->column) break;
    }
    if (k == info->nColumn) {
      if (!growArray(db, &info->columns, info->nColumn)) {
        b->failed = true;
        return WRC_Abort;
      }
      AggColumn* col = &info->columns[info->nColumn++];
      col->table = e->windowOrTable.table;
      col->cursor = e->cursor;
      col->column = e->column;
      col->reg = 0;
      col->sorterColumn = -1;
      col->expr = nullptr;
    }
    e->op = TK_AGG_COLUMN;
    e->aggIndex = static_cast<i16>(k);
    return WRC_Prune;
  }
  if (e->op == TK_AGG_FUNCTION && e->op2 == w->walkerDepth) {
    ExprList* args = (e->flags & EP_xIsSelect) ? nullptr : e->listOrSelect.list;
    int nArg = args ? args->count : 0;
    if ((e->flags & EP_Distinct) && nArg != 1) {
      tavrin3ErrorMsg(b->parse, "DISTINCT aggregates must have exactly one argument");
      b->failed = true;
      return WRC_Abort;
    }
    int k = 0;
    for (; k < info->nFunc; k++) {
      if (info->funcs[k].expr == e) break;
    }
    if (k == info->nFunc) {
      if (!growArray(db, &info->funcs, info->nFunc)) {
        b->failed = true;
        return WRC_Abort;
      }
      AggFunc* f = &info->funcs[info->nFunc++];
      f->expr = e;
      f->def = tavrin3FindFunction(db, e->value.token, nArg, db->encoding, 0);
      f->reg = 0;
      f->distinctCursor = -1;
      f->argRegs = 0;
      if (!f->def) {
        tavrin3ErrorMsg(b->parse, "unknown function: %s()", e->value.token);
        b->failed = true;
        return WRC_Abort;
      }
    }
    e->aggIndex = static_cast<i16>(k);
    return WRC_Continue;  // the arguments' columns are aggregate columns too
  }
  return WRC_Continue;
}

int analyzeAggSelect(Walker* w, Select*) {
  w->walkerDepth++;
  return WRC_Continue;
}
void analyzeAggSelectEnd(Walker* w, Select*) { w->walkerDepth--; }

AggInfo* buildAggInfo(Parse* parse, Select* p) {
  tavrin3_db* db = parse->db;
  AggInfo* info = static_cast<AggInfo*>(tavrin3DbMallocZero(db, sizeof(AggInfo)));
  if (!info) return nullptr;
  info->select = p;
  info->groupBy = p->groupBy;
  info->sortingCursor = -1;
  AggBuild b{parse, p, info, false};
  Walker w{};
  w.parse = parse;
  w.exprCallback = analyzeAggExpr;
  w.selectCallback = analyzeAggSelect;
  w.selectCallback2 = analyzeAggSelectEnd;
  w.u.ptr = &b;
  tavrin3WalkExprList(&w, p->result);
  if (!b.failed) tavrin3WalkExpr(&w, p->having);
  if (!b.failed) tavrin3WalkExprList(&w, p->orderBy);
  if (b.failed || db->mallocFailed) {
    tavrin3AggInfoFree(db, info);
    return nullptr;
  }
  // Registers: one per aggregate column and one accumulator per function.
  info->firstReg = parse->nMem + 1;
  for (int i = 0; i < info->nColumn; i++) info->columns[i].reg = ++parse->nMem;
  for (int i = 0; i < info->nFunc; i++) info->funcs[i].reg = ++parse->nMem;
  return info;
}

Expr* aggFilter(const Expr* e) {
  if ((e->flags & EP_WinFunc) && e->windowOrTable.window) return e->windowOrTable.window->filter;
  return nullptr;
}

void resetAccumulator(Parse* parse, AggInfo* info) {
  Vdbe* v = parse->vdbe;
  int n = info->nColumn + info->nFunc;
  if (n == 0) return;
  tavrin3VdbeAddOp3(v, OP_Null, 0, info->firstReg, info->firstReg + n - 1);
  for (int i = 0; i < info->nFunc; i++) {
    AggFunc* f = &info->funcs[i];
    if (f->distinctCursor < 0) continue;
    ExprList* args = f->expr->listOrSelect.list;
    KeyInfo* key = tavrin3KeyInfoFromExprList(parse, args, 0, 0);
    tavrin3VdbeAddOp4(v, OP_OpenEphemeral, f->distinctCursor, 1, 0, reinterpret_cast<const char*>(key), P4_KEYINFO);
  }
}

// Loads every aggregate column of the current row: from the sorting index when grouping through
// it, else from the tables.
void loadAggColumns(Parse* parse, AggInfo* info) {
  Vdbe* v = parse->vdbe;
  for (int i = 0; i < info->nColumn; i++) {
    AggColumn* col = &info->columns[i];
    if (info->useSortingIdx) {
      tavrin3VdbeAddOp3(v, OP_Column, info->pseudoCursor, col->sorterColumn, col->reg);
    } else {
      tavrin3ExprCodeGetColumnOfTable(v, col->table, col->cursor, col->column, col->reg);
    }
  }
}

void updateAccumulator(Parse* parse, AggInfo* info, int regSkipNull) {
  Vdbe* v = parse->vdbe;
  for (int i = 0; i < info->nFunc; i++) {
    AggFunc* f = &info->funcs[i];
    Expr* e = f->expr;
    ExprList* args = (e->flags & EP_xIsSelect) ? nullptr : e->listOrSelect.list;
    int nArg = args ? args->count : 0;
    int next = tavrin3VdbeMakeLabel(parse);
    Expr* filter = aggFilter(e);
    if (filter) tavrin3ExprIfFalse(parse, filter, next, JUMP_IF_NULL);
    int regArgs = 0;
    if (nArg) {
      regArgs = tavrin3GetTempRange(parse, nArg);
      tavrin3ExprCodeExprList(parse, args, regArgs, 0, 0);
    }
    if (regSkipNull && nArg) tavrin3VdbeAddOp2(v, OP_IsNull, regArgs, next);
    if (f->distinctCursor >= 0) {
      int r = tavrin3GetTempReg(parse);
      tavrin3VdbeAddOp4Int(v, OP_Found, f->distinctCursor, next, regArgs, 1);
      tavrin3VdbeAddOp3(v, OP_MakeRecord, regArgs, 1, r);
      tavrin3VdbeAddOp4Int(v, OP_IdxInsert, f->distinctCursor, r, regArgs, 1);
      tavrin3ReleaseTempReg(parse, r);
    }
    if (f->def->flags & FUNC_NEEDS_COLLATION) {
      CollSeq* coll = nullptr;
      for (int j = 0; j < nArg && !coll; j++) coll = tavrin3ExprCollSeq(parse, args->items[j].expr);
      if (!coll) coll = parse->db->defaultCollSeq;
      tavrin3VdbeAddOp4(v, OP_CollSeq, 0, 0, 0, reinterpret_cast<const char*>(coll), P4_COLLSEQ);
    }
    tavrin3VdbeAddOp3(v, OP_AggStep, 0, regArgs, f->reg);
    tavrin3VdbeAppendP4(v, f->def, P4_FUNCDEF);
    tavrin3VdbeChangeP5(v, static_cast<u16>(nArg));
    if (nArg) tavrin3ReleaseTempRange(parse, regArgs, nArg);
    tavrin3VdbeResolveLabel(v, next);
  }
}

void finalizeAggFunctions(Parse* parse, AggInfo* info) {
  Vdbe* v = parse->vdbe;
  for (int i = 0; i < info->nFunc; i++) {
    AggFunc* f = &info->funcs[i];
    ExprList* args = (f->expr->flags & EP_xIsSelect) ? nullptr : f->expr->listOrSelect.list;
    tavrin3VdbeAddOp2(v, OP_AggFinal, f->reg, args ? args->count : 0);
    tavrin3VdbeAppendP4(v, f->def, P4_FUNCDEF);
  }
}

void openDistinctAggregates(Parse* parse, AggInfo* info) {
  for (int i = 0; i < info->nFunc; i++) {
    AggFunc* f = &info->funcs[i];
    if (!(f->expr->flags & EP_Distinct)) continue;
    f->distinctCursor = parse->nTab++;
    tavrin3VdbeExplain(parse, 0, "USE TEMP B-TREE FOR %s(DISTINCT)", f->def->name);
  }
}

// count(*) alone over one ordinary table: the B-tree's entry count.
bool isSimpleCount(Select* p, AggInfo* info) {
  if (p->where || p->groupBy || !p->from || p->from->count != 1 || p->result->count != 1) return false;
  if (info->nFunc != 1 || info->nColumn != 0) return false;
  SrcItem* item = &p->from->items[0];
  if (item->select || !item->table || !tavrin3IsOrdinaryTable(item->table)) return false;
  if (item->itemFlags & (SRC_IndexedBy | SRC_NotIndexed)) return false;
  Expr* e = tavrin3ExprSkipCollate(p->result->items[0].expr);
  if (e != info->funcs[0].expr) return false;
  AggFunc* f = &info->funcs[0];
  if (!(f->def->flags & FUNC_COUNT)) return false;
  if ((e->flags & (EP_Distinct | EP_WinFunc)) || (e->listOrSelect.list && e->listOrSelect.list->count)) return false;
  return true;
}

// A lone min(x) or max(x): the loops may deliver x in order so that the first value wins.
u16 minMaxFlag(Select* p, AggInfo* info) {
  if (p->groupBy || info->nFunc != 1) return 0;
  AggFunc* f = &info->funcs[0];
  Expr* e = f->expr;
  if (!(f->def->flags & FUNC_MIN_MAX)) return 0;
  if ((e->flags & (EP_Distinct | EP_WinFunc | EP_xIsSelect)) || !e->listOrSelect.list ||
      e->listOrSelect.list->count != 1) {
    return 0;
  }
  const char* name = f->def->name;
  if (tavrin3_stricmp(name, "min") == 0) return WHERE_OrderByMin;
  if (tavrin3_stricmp(name, "max") == 0) return WHERE_OrderByMax;
  return 0;
}

}  // namespace

int selectAggregate(Parse* parse, Select* p, SelectDestination* dest, SortCtx* sort, int endLabel) {
  tavrin3_db* db = parse->db;
  Vdbe* v = parse->vdbe;
  AggInfo* info = buildAggInfo(parse, p);
  if (!info) return 1;
  info->outer = parse->aggInfo;
  parse->aggInfo = info;
  openDistinctAggregates(parse, info);
  SrcList* from = p->from;
  ExprList* groupBy = p->groupBy;
  int rc = 0;

  if (groupBy) {
    int nGroupBy = groupBy->count;
    int useFlag = ++parse->nMem;
    int abortFlag = ++parse->nMem;
    int regOutput = ++parse->nMem;
    int regReset = ++parse->nMem;
    int prevKey = parse->nMem + 1;
    parse->nMem += nGroupBy;
    int curKey = parse->nMem + 1;
    parse->nMem += nGroupBy;
    int lblOutput = tavrin3VdbeMakeLabel(parse);
    int lblReset = tavrin3VdbeMakeLabel(parse);
    int lblEnd = tavrin3VdbeMakeLabel(parse);
    // The sorting index, made a no-op when the loops deliver the groups in order.
    info->sortingCursor = parse->nTab++;
    // The sorter record holds the GROUP BY terms, then each aggregate column that is not
    // already one of those terms (a plain column grouped on is read back from the key).
    int nExtra = 0;
    for (int i = 0; i < info->nColumn; i++) {
      AggColumn* col = &info->columns[i];
      col->sorterColumn = -1;
      for (int j = 0; j < nGroupBy; j++) {
        const Expr* g = groupBy->items[j].expr;
        if (g && (g->op == TK_COLUMN || g->op == TK_AGG_COLUMN) && g->cursor == col->cursor &&
            g->column == col->column) {
          col->sorterColumn = j;
          break;
        }
      }
      if (col->sorterColumn < 0) col->sorterColumn = nGroupBy + nExtra++;
    }
    info->nSortingColumns = nGroupBy + nExtra;
    KeyInfo* key = tavrin3KeyInfoFromExprList(parse, groupBy, 0, nExtra);
    int addrSortOpen = tavrin3VdbeAddOp4(v, OP_SorterOpen, info->sortingCursor, info->nSortingColumns, 0,
                                         reinterpret_cast<const char*>(key), P4_KEYINFO);
    DistinctCtx distinct{};
    DistinctCtx* distinctPtr = nullptr;
    if (p->flags & SF_Distinct) {
      selectOpenDistinct(parse, &distinct, p->result);
      distinctPtr = &distinct;
    }
    tavrin3VdbeAddOp2(v, OP_Integer, 0, abortFlag);
    tavrin3VdbeAddOp2(v, OP_Integer, 0, useFlag);
    tavrin3VdbeAddOp3(v, OP_Null, 0, prevKey, prevKey + nGroupBy - 1);
    tavrin3VdbeAddOp2(v, OP_Gosub, regReset, lblReset);
    // A converted DISTINCT needs its groups in ascending order (it stands for an ORDER BY too),
    // so the loops must deliver the direction as well.
    u16 groupFlags = (p->flags & SF_Converted) ? WHERE_SortByGroup : (WHERE_GroupBy | WHERE_SortByGroup);
    WhereInfo* w = tavrin3WhereBegin(parse, from, p->where, groupBy, nullptr, p, groupFlags, 0);
    if (!w) {
      rc = 1;
      goto done;
    }
    {
      bool ordered = tavrin3WhereIsOrdered(w) == nGroupBy;
      int addrTop = 0;
      if (!ordered) {
        tavrin3VdbeExplain(parse, 0, "USE TEMP B-TREE FOR %s", (p->flags & SF_Converted) ? "DISTINCT" : "GROUP BY");
        int n = info->nSortingColumns;
        int regBase = parse->nMem + 1;
        parse->nMem += n;
        tavrin3ExprCodeExprList(parse, groupBy, regBase, 0, 0);
        for (int i = 0; i < info->nColumn; i++) {
          AggColumn* col = &info->columns[i];
          if (col->sorterColumn < nGroupBy) continue;
          tavrin3ExprCodeGetColumnOfTable(v, col->table, col->cursor, col->column, regBase + col->sorterColumn);
        }
        int regRecord = tavrin3GetTempReg(parse);
        tavrin3VdbeAddOp3(v, OP_MakeRecord, regBase, n, regRecord);
        tavrin3VdbeAddOp2(v, OP_SorterInsert, info->sortingCursor, regRecord);
        tavrin3ReleaseTempReg(parse, regRecord);
        tavrin3WhereEnd(w);
        w = nullptr;
        info->useSortingIdx = 1;
        // The sorted records are read through a pseudo cursor.
        info->pseudoCursor = parse->nTab++;
        int regSortOut = ++parse->nMem;
        tavrin3VdbeAddOp3(v, OP_OpenPseudo, info->pseudoCursor, regSortOut, n);
        tavrin3VdbeAddOp2(v, OP_SorterSort, info->sortingCursor, lblEnd);
        addrTop = tavrin3VdbeCurrentAddr(v);
        tavrin3VdbeAddOp3(v, OP_SorterData, info->sortingCursor, regSortOut, info->pseudoCursor);
        for (int j = 0; j < nGroupBy; j++) tavrin3VdbeAddOp3(v, OP_Column, info->pseudoCursor, j, curKey + j);
      } else {
        tavrin3VdbeChangeToNoop(v, addrSortOpen);
        for (int j = 0; j < nGroupBy; j++) tavrin3ExprCode(parse, groupBy->items[j].expr, curKey + j);
      }
      // A new group: output the finished one, then reset the accumulators.
      KeyInfo* cmpKey = tavrin3KeyInfoFromExprList(parse, groupBy, 0, 0);
      tavrin3VdbeAddOp4(v, OP_Compare, prevKey, curKey, nGroupBy, reinterpret_cast<const char*>(cmpKey),
                        P4_KEYINFO);
      int addrJump = tavrin3VdbeCurrentAddr(v);
      tavrin3VdbeAddOp3(v, OP_Jump, addrJump + 1, 0, addrJump + 1);
      tavrin3VdbeAddOp3(v, OP_Move, curKey, prevKey, nGroupBy);
      tavrin3VdbeAddOp2(v, OP_Gosub, regOutput, lblOutput);
      tavrin3VdbeAddOp2(v, OP_IfPos, abortFlag, lblEnd);
      tavrin3VdbeAddOp2(v, OP_Gosub, regReset, lblReset);
      tavrin3VdbeJumpHere(v, addrJump);
      loadAggColumns(parse, info);
      updateAccumulator(parse, info, 0);
      tavrin3VdbeAddOp2(v, OP_Integer, 1, useFlag);
      if (info->useSortingIdx) {
        tavrin3VdbeAddOp2(v, OP_SorterNext, info->sortingCursor, addrTop);
      } else {
        tavrin3WhereEnd(w);
      }
      tavrin3VdbeAddOp2(v, OP_Gosub, regOutput, lblOutput);
      tavrin3VdbeAddOp2(v, OP_Goto, 0, lblEnd);

      // Output subroutine: one row for the finished group, if it had rows and passes HAVING.
      int lblSetAbort = tavrin3VdbeMakeLabel(parse);
      tavrin3VdbeResolveLabel(v, lblOutput);
      int addrOutputStart = tavrin3VdbeCurrentAddr(v);
      tavrin3VdbeAddOp2(v, OP_IfPos, useFlag, addrOutputStart + 2);
      tavrin3VdbeAddOp1(v, OP_Return, regOutput);
      finalizeAggFunctions(parse, info);
      if (p->having) tavrin3ExprIfFalse(parse, p->having, addrOutputStart + 1, JUMP_IF_NULL);
      selectInnerLoop(parse, p, -1, sort, distinctPtr, dest, addrOutputStart + 1, lblSetAbort);
      tavrin3VdbeAddOp1(v, OP_Return, regOutput);
      tavrin3VdbeResolveLabel(v, lblSetAbort);
      tavrin3VdbeAddOp2(v, OP_Integer, 1, abortFlag);
      tavrin3VdbeAddOp1(v, OP_Return, regOutput);

      // Reset subroutine.
      tavrin3VdbeResolveLabel(v, lblReset);
      resetAccumulator(parse, info);
      tavrin3VdbeAddOp2(v, OP_Integer, 0, useFlag);
      tavrin3VdbeAddOp1(v, OP_Return, regReset);
      tavrin3VdbeResolveLabel(v, lblEnd);
    }
  } else if (isSimpleCount(p, info)) {
    SrcItem* item = &from->items[0];
    Table* table = item->table;
    int iDb = tavrin3SchemaToIndex(db, table->schema);
    if (iDb < 0) iDb = 0;
    tavrin3CodeVerifySchema(parse, iDb);
    Index* best = nullptr;
    if (tavrin3HasRowid(table)) {
      for (Index* x = table->indexes; x; x = x->next) {
        if (x->partialWhere) continue;
        if (x->widthEstimate < table->widthEstimate && (!best || x->widthEstimate < best->widthEstimate)) best = x;
      }
    }
    int cursor = parse->nTab++;
    if (best) {
      tavrin3VdbeAddOp3(v, OP_OpenRead, cursor, static_cast<int>(best->rootPage), iDb);
      KeyInfo* key = tavrin3IndexKeyInfo(parse, best);
      if (key) tavrin3VdbeSetP4KeyInfoRef(v, key);
    } else {
      tavrin3OpenTable(parse, cursor, iDb, table, OP_OpenRead);
    }
    tavrin3VdbeAddOp2(v, OP_Count, cursor, info->funcs[0].reg);
    tavrin3VdbeAddOp1(v, OP_Close, cursor);
    tavrin3VdbeExplain(parse, 0, "SCAN %s%s%s", table->name, best ? " USING COVERING INDEX " : "",
                       best ? best->name : "");
    if (p->having) tavrin3ExprIfFalse(parse, p->having, endLabel, JUMP_IF_NULL);
    selectInnerLoop(parse, p, -1, nullptr, nullptr, dest, endLabel, endLabel);
  } else {
    resetAccumulator(parse, info);
    u16 minMax = minMaxFlag(p, info);
    ExprList* minMaxOrder = nullptr;
    if (minMax) {
      Expr* arg = info->funcs[0].expr->listOrSelect.list->items[0].expr;
      minMaxOrder = tavrin3ExprListAppend(parse, nullptr, tavrin3ExprDup(db, arg, 0));
      if (minMaxOrder) minMaxOrder->items[0].sortFlags = minMax == WHERE_OrderByMax ? SORT_Desc : 0;
      // The copy's columns read the tables, not the aggregate registers.
      if (minMaxOrder) {
        Expr* x = minMaxOrder->items[0].expr;
        struct Undo {
          static int cb(Walker*, Expr* e) {
            if (e->op == TK_AGG_COLUMN) e->op = TK_COLUMN;
            return WRC_Continue;
          }
        };
        Walker uw{};
        uw.exprCallback = Undo::cb;
        tavrin3WalkExpr(&uw, x);
      }
    }
    WhereInfo* w = tavrin3WhereBegin(parse, from, p->where, minMaxOrder, nullptr, p, minMax, 0);
    if (!w) {
      tavrin3ExprListDelete(db, minMaxOrder);
      rc = 1;
      goto done;
    }
    {
    bool early = minMax && tavrin3WhereIsOrdered(w) >= 1;
    loadAggColumns(parse, info);
    // With the values in order the first non-NULL one is the answer (NULLs sort first).
    int skipNull = early ? 1 : 0;
    int next = tavrin3VdbeMakeLabel(parse);
    if (early) {
      Expr* arg = info->funcs[0].expr->listOrSelect.list->items[0].expr;
      int r = tavrin3GetTempReg(parse);
      tavrin3ExprCode(parse, arg, r);
      tavrin3VdbeAddOp2(v, OP_IsNull, r, next);
      tavrin3ReleaseTempReg(parse, r);
      skipNull = 0;
    }
    updateAccumulator(parse, info, skipNull);
    if (early) tavrin3VdbeAddOp2(v, OP_Goto, 0, tavrin3WhereBreakLabel(w));
    tavrin3VdbeResolveLabel(v, next);
    tavrin3WhereEnd(w);
    tavrin3ExprListDelete(db, minMaxOrder);
    finalizeAggFunctions(parse, info);
    // HAVING without GROUP BY stays a test of the one result row.
    if (p->having) tavrin3ExprIfFalse(parse, p->having, endLabel, JUMP_IF_NULL);
    selectInnerLoop(parse, p, -1, nullptr, nullptr, dest, endLabel, endLabel);
    }
  }
done:
  parse->aggInfo = info->outer;
  tavrin3AggInfoFree(db, info);
  return rc || parse->nErr ? 1 : 0;
}
