// Compound SELECTs (UNION ALL, UNION, EXCEPT, INTERSECT), VALUES lists of several rows, ORDER BY
// and LIMIT on a whole compound, and recursive common table expressions.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "sql/expr_code.h"
#include "sql/prepare.h"
#include "sql/resolve.h"
#include "sql/schema.h"
#include "sql/select_int.h"
#include "sql/tree_build.h"
#include "core/util.h"
#include "vm/coll_seq.h"
#include "vm/record.h"
#include "vm/vdbe.h"

namespace {

const char* compoundOpName(int op) {
  switch (op) {
    case SELECT_ALL: return "UNION ALL";
    case SELECT_INTERSECT: return "INTERSECT";
    case SELECT_EXCEPT: return "EXCEPT";
    default: return "UNION";
  }
}

// Whether e states a collation: a COLLATE, or a column declared with one (a column without one
// reports the default).
bool statesCollation(const Expr* e, bool explicitOnly) {
  if (!e) return false;
  if (e->flags & EP_Collate) return true;
  if (explicitOnly) return false;
  if ((e->op == TK_COLUMN || e->op == TK_AGG_COLUMN) && e->windowOrTable.table && e->column >= 0 &&
      e->column < e->windowOrTable.table->columnCount) {
    return (e->windowOrTable.table->columns[e->column].flags & COLFLAG_HASCOLL) != 0;
  }
  return true;
}

CollSeq* compoundCollSeqPass(Parse* parse, Select* p, int i, bool explicitOnly) {
  CollSeq* coll = nullptr;
  if (p->prior) coll = compoundCollSeqPass(parse, p->prior, i, explicitOnly);
  if (coll || !p->result || i >= p->result->count) return coll;
  Expr* e = p->result->items[i].expr;
  return statesCollation(e, explicitOnly) ? tavrin3ExprCollSeq(parse, e) : nullptr;
}

// Collation of result column i of a compound: an explicit COLLATE of the leftmost arm that has
// one, else the declared collation of the leftmost arm whose column has one.
CollSeq* compoundCollSeq(Parse* parse, Select* p, int i) {
  CollSeq* coll = compoundCollSeqPass(parse, p, i, true);
  return coll ? coll : compoundCollSeqPass(parse, p, i, false);
}

KeyInfo* compoundKeyInfo(Parse* parse, Select* p, int n) {
  KeyInfo* info = tavrin3KeyInfoAlloc(parse->db, n, 1);
  if (!info) return nullptr;
  for (int i = 0; i < n; i++) {
    CollSeq* coll = compoundCollSeq(parse, p, i);
    info->collations[i] = coll ? coll : parse->db->defaultCollSeq;
  }
  return info;
}

// Compiles one arm (p without its prior arms, ORDER BY and LIMIT) for dest.
int compileArm(Parse* parse, Select* arm, SelectDestination* dest) {
  Select* prior = arm->prior;
  Expr* limit = arm->limit;
  ExprList* orderBy = arm->orderBy;
  arm->prior = nullptr;
  arm->limit = nullptr;
  arm->orderBy = nullptr;
  int rc = tavrin3Select(parse, arm, dest);
  arm->prior = prior;
  arm->limit = limit;
  arm->orderBy = orderBy;
  return rc;
}

bool isRecursiveReference(const SrcItem* item) {
  if (item->itemFlags & SRC_IsRecursive) return true;
  const Table* t = item->table;
  return !item->select && t && tavrin3IsOrdinaryTable(t) && t->rootPage == 0 && (t->flags & TF_EPHEMERAL);
}

bool armIsRecursive(const Select* s) {
  if (s->flags & SF_Recursive) {
    if (!s->from) return false;
  }
  if (!s->from) return false;
  for (int i = 0; i < s->from->count; i++) {
    if (isRecursiveReference(&s->from->items[i])) return true;
  }
  return false;
}

// A recursive CTE body: some arm reads the CTE's current row and some arm before it does not.
bool isRecursiveQuery(Select* p) {
  if (!(p->flags & SF_Recursive) && !armIsRecursive(p)) return false;
  if (!armIsRecursive(p)) return false;
  for (Select* s = p->prior; s; s = s->prior) {
    if (!armIsRecursive(s)) return true;
  }
  return false;
}

int generateWithRecursiveQuery(Parse* parse, Select* p, SelectDestination* dest) {
  tavrin3_db* db = parse->db;
  Vdbe* v = parse->vdbe;
  if (p->windows) {
    tavrin3ErrorMsg(parse, "cannot use window functions in recursive queries");
    return 1;
  }
  if (tavrin3AuthCheck(parse, kAuthRecursive, nullptr, nullptr, nullptr) != TAVRIN_OK) return 1;
  // The recursive arms run from firstRec to p; the arms before firstRec fill the queue first.
  Select* firstRec = p;
  for (;;) {
    if (firstRec->groupBy || (firstRec->flags & SF_Aggregate)) {
      tavrin3ErrorMsg(parse, "recursive aggregate queries not supported");
      return 1;
    }
    if (firstRec->op != SELECT_ALL && firstRec->op != SELECT_UNION) break;
    if (!firstRec->prior || !armIsRecursive(firstRec->prior)) break;
    firstRec = firstRec->prior;
  }
  int current = -1;
  for (int i = 0; p->from && i < p->from->count; i++) {
    if (isRecursiveReference(&p->from->items[i])) current = p->from->items[i].cursor;
  }
  if (current < 0) {
    tavrin3ErrorMsg(parse, "no query solution");
    return 1;
  }
  int nCol = p->result->count;
  int addrBreak = tavrin3VdbeMakeLabel(parse);
  selectComputeLimitRegisters(parse, p, addrBreak);
  Expr* limit = p->limit;
  ExprList* orderBy = p->orderBy;
  p->limit = nullptr;
  p->orderBy = nullptr;
  int regLimit = p->limitReg, regOffset = p->offsetReg;
  p->limitReg = p->offsetReg = 0;

  int regCurrent = ++parse->nMem;
  tavrin3VdbeAddOp3(v, OP_OpenPseudo, current, regCurrent, nCol);
  int queue = parse->nTab++;
  int distinct = parse->nTab++;  // queue + 1, as the distinct kinds expect
  bool isUnion = firstRec->op == SELECT_UNION;
  SelectDestination destQueue;
  tavrin3SelectDestInit(&destQueue, isUnion ? DEST_DistQueue : DEST_Queue, queue);
  if (orderBy) {
    KeyInfo* key = tavrin3KeyInfoFromExprList(parse, orderBy, 0, 1 + nCol);
    tavrin3VdbeAddOp4(v, OP_OpenEphemeral, queue, orderBy->count + 1 + nCol, 0, reinterpret_cast<const char*>(key),
                      P4_KEYINFO);
    destQueue.orderBy = orderBy;
  } else {
    tavrin3VdbeAddOp2(v, OP_OpenEphemeral, queue, nCol);
  }
  if (isUnion) {
    KeyInfo* key = compoundKeyInfo(parse, p, nCol);
    tavrin3VdbeAddOp4(v, OP_OpenEphemeral, distinct, nCol, 0, reinterpret_cast<const char*>(key), P4_KEYINFO);
  }

  Select* setup = firstRec->prior;
  firstRec->prior = nullptr;
  tavrin3VdbeExplain(parse, 1, "SETUP");
  int rc = tavrin3Select(parse, setup, &destQueue);
  tavrin3VdbeExplainPop(parse);
  if (rc == 0) {
    // Take the lowest entry of the queue, make it the current row, output it and run the
    // recursive arms, which add rows to the queue.
    int addrTop = tavrin3VdbeAddOp2(v, OP_Rewind, queue, addrBreak);
    tavrin3VdbeAddOp1(v, OP_NullRow, current);
    if (orderBy) {
      int nKey = orderBy->count;
      int r = parse->nMem + 1;
      parse->nMem += nCol;
      for (int i = 0; i < nCol; i++) tavrin3VdbeAddOp3(v, OP_Column, queue, nKey + 1 + i, r + i);
      tavrin3VdbeAddOp3(v, OP_MakeRecord, r, nCol, regCurrent);
    } else {
      tavrin3VdbeAddOp2(v, OP_RowData, queue, regCurrent);
    }
    tavrin3VdbeAddOp1(v, OP_Delete, queue);
    int addrCont = tavrin3VdbeMakeLabel(parse);
    p->limitReg = regLimit;
    p->offsetReg = regOffset;
    selectInnerLoop(parse, p, current, nullptr, nullptr, dest, addrCont, addrBreak);
    p->limitReg = p->offsetReg = 0;
    tavrin3VdbeResolveLabel(v, addrCont);
    tavrin3VdbeExplain(parse, 1, "RECURSIVE STEP");
    u32 savedFlags = p->flags;
    p->flags &= ~SF_Recursive;
    rc = tavrin3Select(parse, p, &destQueue);
    p->flags = savedFlags;
    tavrin3VdbeExplainPop(parse);
    tavrin3VdbeAddOp2(v, OP_Goto, 0, addrTop);
    tavrin3VdbeResolveLabel(v, addrBreak);
  }
  firstRec->prior = setup;
  p->limit = limit;
  p->orderBy = orderBy;
  p->selectRowEst = 320;
  (void)db;
  return rc;
}

int multiSelectImpl(Parse* parse, Select* p, SelectDestination* dest, bool outermost);

// ---- ORDER BY on a compound: merging two sorted co-routines

// A set operator ordered under a collation other than its columns' own cannot be merged (rows
// equal under the column's collation need not meet in the ORDER BY's order): its rows are
// collected in a table first, then sorted.
int sortCollectedCompound(Parse* parse, Select* p, SelectDestination* dest) {
  Vdbe* v = parse->vdbe;
  int nCol = p->result->count;
  int endLabel = tavrin3VdbeMakeLabel(parse);
  int rows = parse->nTab++;
  tavrin3VdbeAddOp2(v, OP_OpenEphemeral, rows, nCol);
  ExprList* orderBy = p->orderBy;
  Expr* limit = p->limit;
  p->orderBy = nullptr;
  p->limit = nullptr;
  SelectDestination fifo;
  tavrin3SelectDestInit(&fifo, DEST_Fifo, rows);
  int rc = multiSelectImpl(parse, p, &fifo, true);
  p->orderBy = orderBy;
  p->limit = limit;
  if (rc) return rc;
  selectComputeLimitRegisters(parse, p, endLabel);
  // Sort key: the ORDER BY terms, which name result columns.
  SortCtx sort{};
  sort.orderBy = orderBy;
  sort.cursor = parse->nTab++;
  sort.nData = nCol;
  KeyInfo* key = tavrin3KeyInfoAlloc(parse->db, orderBy->count, 1 + nCol);
  if (!key) return 1;
  for (int i = 0; i < orderBy->count; i++) {
    ExprListItem* item = &orderBy->items[i];
    CollSeq* coll = nullptr;
    if (item->expr && (item->expr->flags & EP_Collate)) coll = tavrin3ExprCollSeq(parse, item->expr);
    int col = item->u.x.orderByCol;
    if (!coll && col > 0) coll = compoundCollSeq(parse, p, col - 1);
    key->collations[i] = coll ? coll : parse->db->defaultCollSeq;
    key->sortFlags[i] = static_cast<u8>((item->sortFlags & SORT_Desc ? KEYINFO_ORDER_DESC : 0) |
                                        (item->sortFlags & SORT_BigNull ? KEYINFO_ORDER_BIGNULL : 0));
  }
  sort.addrOpen = tavrin3VdbeAddOp4(v, OP_OpenEphemeral, sort.cursor, orderBy->count + 1 + nCol, 0,
                                    reinterpret_cast<const char*>(key), P4_KEYINFO);
  sort.labelDone = tavrin3VdbeMakeLabel(parse);
  selectSorterLimit(parse, p, &sort);
  tavrin3VdbeExplain(parse, 0, "USE TEMP B-TREE FOR %s", "ORDER BY");
  int regRow = parse->nMem + 1;
  parse->nMem += nCol;
  int nKey = orderBy->count;
  int regBase = parse->nMem + 1;
  parse->nMem += nKey + 1 + nCol;
  int addrDone = tavrin3VdbeMakeLabel(parse);
  tavrin3VdbeAddOp2(v, OP_Rewind, rows, addrDone);
  int addrTop = tavrin3VdbeCurrentAddr(v);
  for (int i = 0; i < nCol; i++) tavrin3VdbeAddOp3(v, OP_Column, rows, i, regRow + i);
  for (int i = 0; i < nKey; i++) {
    int col = orderBy->items[i].u.x.orderByCol;
    if (col > 0 && col <= nCol) {
      tavrin3VdbeAddOp2(v, OP_Copy, regRow + col - 1, regBase + i);
    } else {
      tavrin3ExprCode(parse, orderBy->items[i].expr, regBase + i);
    }
  }
  tavrin3VdbeAddOp2(v, OP_Sequence, sort.cursor, regBase + nKey);
  tavrin3VdbeAddOp3(v, OP_Copy, regRow, regBase + nKey + 1, nCol - 1);
  int addrSkip = 0;
  if (sort.regCount) {
    int addr = tavrin3VdbeAddOp1(v, OP_IfNotZero, sort.regCount);
    tavrin3VdbeAddOp1(v, OP_Last, sort.cursor);
    addrSkip = tavrin3VdbeAddOp4Int(v, OP_IdxLE, sort.cursor, 0, regBase, nKey);
    tavrin3VdbeAddOp1(v, OP_Delete, sort.cursor);
    tavrin3VdbeJumpHere(v, addr);
  }
  int regRecord = tavrin3GetTempReg(parse);
  tavrin3VdbeAddOp3(v, OP_MakeRecord, regBase, nKey + 1 + nCol, regRecord);
  tavrin3VdbeAddOp4Int(v, OP_IdxInsert, sort.cursor, regRecord, regBase, nKey + 1 + nCol);
  tavrin3ReleaseTempReg(parse, regRecord);
  if (addrSkip) tavrin3VdbeJumpHere(v, addrSkip);
  tavrin3VdbeAddOp2(v, OP_Next, rows, addrTop);
  tavrin3VdbeResolveLabel(v, addrDone);
  selectSortTail(parse, p, &sort, dest, nCol);
  tavrin3VdbeResolveLabel(v, endLabel);
  return parse->nErr ? 1 : 0;
}


// One term of the merge key: a result column (0-based), its collation and sort flags.
struct MergeTerm {
  int column;
  CollSeq* coll;
  u8 sortFlags;
};

bool sameCollation(const CollSeq* a, const CollSeq* b) {
  const char* x = a ? a->name : "BINARY";
  const char* y = b ? b->name : "BINARY";
  return tavrin3StrICmp(x, y) == 0;
}

// The compound that owns arm p (arms of a left-deep chain point to the arm after them).
Select* compoundTop(Select* p) {
  while (p->next) p = p->next;
  return p;
}

// The ORDER BY terms of one side: result column numbers under the key's collations, as the
// resolver leaves a compound's ORDER BY. For a simple SELECT the numbers become copies of its
// result expressions. Null after an error.
ExprList* sideOrderBy(Parse* parse, Select* side, bool isSimple, const MergeTerm* terms, int n) {
  tavrin3_db* db = parse->db;
  ExprList* list = nullptr;
  for (int i = 0; i < n; i++) {
    Expr* e = tavrin3ExprInt32(db, terms[i].column + 1);
    if (e) e = tavrin3ExprAddCollateString(parse, e, terms[i].coll ? terms[i].coll->name : "BINARY");
    list = tavrin3ExprListAppend(parse, list, e);
    if (!list || db->mallocFailed) {
      tavrin3ExprListDelete(db, list);
      return nullptr;
    }
    list->items[i].sortFlags = terms[i].sortFlags;
    list->items[i].u.x.orderByCol = static_cast<u16>(terms[i].column + 1);
  }
  if (isSimple && tavrin3ResolveOrderGroupBy(parse, side, list, "ORDER")) {
    tavrin3ExprListDelete(db, list);
    return nullptr;
  }
  return list;
}

// Codes side as a co-routine (register regAddr) that yields its rows in the order of list;
// fills dest with where each row lies. Returns nonzero after an error.
int codeMergeSide(Parse* parse, Select* side, ExprList* list, Expr* sideLimit, int regAddr, SelectDestination* dest,
                  bool isRight) {
  Vdbe* v = parse->vdbe;
  int addrInit = tavrin3VdbeAddOp3(v, OP_InitCoroutine, regAddr, 0, tavrin3VdbeCurrentAddr(v) + 1);
  tavrin3SelectDestInit(dest, DEST_Coroutine, regAddr);
  Select* prior = side->prior;
  Expr* limit = side->limit;
  ExprList* orderBy = side->orderBy;
  int limitReg = side->limitReg, offsetReg = side->offsetReg;
  // The right side is the compound's last arm: it runs alone, without the compound's LIMIT
  // (sideLimit, when given, bounds the rows it needs to deliver).
  if (isRight) side->prior = nullptr;
  side->limit = sideLimit;
  side->limitReg = side->offsetReg = 0;
  side->orderBy = list;
  tavrin3VdbeExplain(parse, 1, "%s", isRight ? "RIGHT" : "LEFT");
  int rc = tavrin3Select(parse, side, dest);
  tavrin3VdbeExplainPop(parse);
  side->prior = prior;
  side->limit = limit;
  side->orderBy = orderBy;
  side->limitReg = limitReg;
  side->offsetReg = offsetReg;
  tavrin3VdbeAddOp1(v, OP_EndCoroutine, regAddr);
  tavrin3VdbeJumpHere(v, addrInit);
  // No temporary register may be shared with the code running between two yields.
  tavrin3ClearTempRegCache(parse);
  return rc || parse->nErr ? 1 : 0;
}

// The subroutine that outputs the current row of one side (registers reg, nCol of them): for
// the set operators it first skips a row equal to the previous one output (regPrev, while
// regFirst is 1), then OFFSET, the destination and LIMIT. Returns its address.
int codeMergeOutput(Parse* parse, Select* p, SelectDestination* dest, int reg, int nCol, int regReturn,
                    KeyInfo* dupKey, int regPrev, int regFirst, int labelEnd) {
  Vdbe* v = parse->vdbe;
  int addr = tavrin3VdbeCurrentAddr(v);
  int labelReturn = tavrin3VdbeMakeLabel(parse);
  if (dupKey) {
    int labelNew = tavrin3VdbeMakeLabel(parse);
    tavrin3VdbeAddOp2(v, OP_If, regFirst, labelNew);
    tavrin3VdbeAddOp4(v, OP_Compare, reg, regPrev, nCol, reinterpret_cast<const char*>(tavrin3KeyInfoRef(dupKey)),
                      P4_KEYINFO);
    tavrin3VdbeAddOp3(v, OP_Jump, labelNew, labelReturn, labelNew);
    tavrin3VdbeResolveLabel(v, labelNew);
    tavrin3VdbeAddOp2(v, OP_Integer, 0, regFirst);
    tavrin3VdbeAddOp3(v, OP_Copy, reg, regPrev, nCol - 1);
  }
  selectCodeOffset(v, p->offsetReg, labelReturn);
  if (dest->kind == DEST_Coroutine && !dest->firstReg) {
    dest->firstReg = parse->nMem + 1;
    dest->nRegs = nCol;
    parse->nMem += nCol;
  }
  selectDeliverRow(parse, dest, reg, nCol);
  if (p->limitReg) tavrin3VdbeAddOp2(v, OP_DecrJumpZero, p->limitReg, labelEnd);
  tavrin3VdbeResolveLabel(v, labelReturn);
  tavrin3VdbeAddOp1(v, OP_Return, regReturn);
  return addr;
}

// A compound with ORDER BY. The left side (the arms before the last, itself merged when it is a
// compound) and the last arm each run as a co-routine delivering its rows sorted on the ORDER BY,
// extended by the other result columns for the set operators so that equal rows meet. The
// smaller of the two current rows goes first; UNION ALL outputs both sides, UNION skips rows
// equal to the last one output, EXCEPT outputs left rows without an equal right row and
// INTERSECT left rows with one. LIMIT and OFFSET apply to the merged rows.
int multiSelectOrderBy(Parse* parse, Select* p, SelectDestination* dest) {
  tavrin3_db* db = parse->db;
  Vdbe* v = parse->vdbe;
  Select* left = p->prior;
  Select* top = compoundTop(p);
  ExprList* orderBy = p->orderBy;
  int nCol = p->result->count;
  u8 op = p->op;
  bool isSet = op != SELECT_ALL;

  int nTerm = 0;
  MergeTerm* terms =
      static_cast<MergeTerm*>(tavrin3DbMallocRaw(db, sizeof(MergeTerm) * static_cast<u64>(orderBy->count + nCol)));
  if (!terms) return 1;
  struct Free {
    tavrin3_db* db;
    MergeTerm* terms;
    ExprList* a = nullptr;
    ExprList* b = nullptr;
    ~Free() {
      tavrin3DbFree(db, terms);
      tavrin3ExprListDelete(db, a);
      tavrin3ExprListDelete(db, b);
    }
  } own{db, terms};
  for (int i = 0; i < orderBy->count; i++) {
    ExprListItem* item = &orderBy->items[i];
    int col = item->u.x.orderByCol;
    if (col < 1 || col > nCol) {
      tavrin3ErrorMsg(parse, "%r ORDER BY term does not match any column in the result set", i + 1);
      return 1;
    }
    CollSeq* coll = nullptr;
    if (item->expr && (item->expr->flags & EP_Collate)) coll = tavrin3ExprCollSeq(parse, item->expr);
    if (!coll) coll = compoundCollSeq(parse, top, col - 1);
    terms[nTerm++] = MergeTerm{col - 1, coll, item->sortFlags};
  }
  if (isSet) {
    for (int i = 0; i < nTerm; i++) {
      if (!sameCollation(terms[i].coll, compoundCollSeq(parse, top, terms[i].column))) {
        return sortCollectedCompound(parse, p, dest);
      }
    }
    // Every column under the compound's own collation, so that rows equal in the key are equal.
    for (int j = 0; j < nCol; j++) {
      CollSeq* coll = compoundCollSeq(parse, top, j);
      bool present = false;
      for (int i = 0; i < nTerm && !present; i++) {
        present = terms[i].column == j && sameCollation(terms[i].coll, coll);
      }
      if (!present) terms[nTerm++] = MergeTerm{j, coll, 0};
    }
  }

  // The comparison of the two current rows, through the permutation of the key's columns.
  KeyInfo* key = tavrin3KeyInfoAlloc(db, nTerm, 0);
  u32* perm = static_cast<u32*>(tavrin3DbMallocRaw(db, sizeof(u32) * static_cast<u64>(nTerm + 1)));
  KeyInfo* dupKey = isSet ? tavrin3KeyInfoAlloc(db, nCol, 0) : nullptr;
  if (!key || !perm || (isSet && !dupKey)) {
    tavrin3KeyInfoUnref(key);
    tavrin3KeyInfoUnref(dupKey);
    tavrin3DbFree(db, perm);
    return 1;
  }
  perm[0] = static_cast<u32>(nTerm);
  for (int i = 0; i < nTerm; i++) {
    perm[i + 1] = static_cast<u32>(terms[i].column);
    key->collations[i] = terms[i].coll;
    key->sortFlags[i] = static_cast<u8>((terms[i].sortFlags & SORT_Desc ? KEYINFO_ORDER_DESC : 0) |
                                        (terms[i].sortFlags & SORT_BigNull ? KEYINFO_ORDER_BIGNULL : 0));
  }
  for (int j = 0; isSet && j < nCol; j++) dupKey->collations[j] = compoundCollSeq(parse, top, j);

  own.a = sideOrderBy(parse, left, left->prior == nullptr, terms, nTerm);
  own.b = own.a ? sideOrderBy(parse, p, true, terms, nTerm) : nullptr;
  if (!own.b) {
    tavrin3KeyInfoUnref(key);
    tavrin3KeyInfoUnref(dupKey);
    tavrin3DbFree(db, perm);
    return 1;
  }

  int labelEnd = tavrin3VdbeMakeLabel(parse);
  int regAddrA = ++parse->nMem;
  int regAddrB = ++parse->nMem;
  int regOutA = ++parse->nMem;
  int regOutB = ++parse->nMem;
  int regFirst = 0, regPrev = 0;
  if (isSet) {
    regFirst = ++parse->nMem;
    regPrev = parse->nMem + 1;
    parse->nMem += nCol;
    tavrin3VdbeAddOp2(v, OP_Integer, 1, regFirst);
  }

  // LIMIT and OFFSET of the merged rows. For UNION ALL neither side need deliver more than
  // limit + offset rows, which lets each keep only that many in its sort.
  selectComputeLimitRegisters(parse, p, labelEnd);
  Expr* sideLimit = nullptr;
  if (op == SELECT_ALL && p->limitReg) {
    Expr* reg = tavrin3Expr(db, TK_REGISTER, nullptr);
    if (reg) reg->cursor = p->offsetReg ? p->offsetReg + 1 : p->limitReg;
    sideLimit = tavrin3PExpr(parse, TK_LIMIT, reg, nullptr);
  }
  tavrin3VdbeExplain(parse, 1, "MERGE (%s)", compoundOpName(op));
  SelectDestination destA, destB;
  int rc = codeMergeSide(parse, left, own.a, sideLimit, regAddrA, &destA, false);
  if (rc == 0) rc = codeMergeSide(parse, p, own.b, sideLimit, regAddrB, &destB, true);
  tavrin3ExprDelete(db, sideLimit);
  tavrin3VdbeExplainPop(parse);
  if (rc == 0 && (!destA.firstReg || !destB.firstReg)) rc = 1;
  if (rc) {
    tavrin3KeyInfoUnref(key);
    tavrin3KeyInfoUnref(dupKey);
    tavrin3DbFree(db, perm);
    return 1;
  }
  i16 estA = left->selectRowEst, estB = p->selectRowEst;
  if (op == SELECT_EXCEPT) {
    p->selectRowEst = estA;
  } else if (op == SELECT_INTERSECT) {
    p->selectRowEst = estA < estB ? estA : estB;
  } else {
    p->selectRowEst = tavrin3LogScaleAdd(estA, estB);
  }

  int regA = destA.firstReg, regB = destB.firstReg;
  int addrSkip = tavrin3VdbeAddOp0(v, OP_Goto);
  bool outputsB = op == SELECT_ALL || op == SELECT_UNION;
  int addrOutA = codeMergeOutput(parse, p, dest, regA, nCol, regOutA, dupKey, regPrev, regFirst, labelEnd);
  int addrOutB =
      outputsB ? codeMergeOutput(parse, p, dest, regB, nCol, regOutB, dupKey, regPrev, regFirst, labelEnd) : 0;
  tavrin3KeyInfoUnref(dupKey);
  tavrin3VdbeJumpHere(v, addrSkip);

  // Labels: the current A row is pending while B ran out, and the other way round.
  int labelDrainA = tavrin3VdbeMakeLabel(parse);   // output A, then the rest of A
  int labelFetchB = tavrin3VdbeMakeLabel(parse);   // the rest of B (none read yet)
  int labelDrainB = tavrin3VdbeMakeLabel(parse);   // output B, then the rest of B
  int labelCompare = tavrin3VdbeMakeLabel(parse);
  bool drainsA = op != SELECT_INTERSECT;
  int aEmpty = outputsB ? labelFetchB : labelEnd;
  int aDone = outputsB ? labelDrainB : labelEnd;
  int bDone = drainsA ? labelDrainA : labelEnd;

  tavrin3VdbeAddOp2(v, OP_Yield, regAddrA, aEmpty);
  tavrin3VdbeAddOp2(v, OP_Yield, regAddrB, bDone);
  tavrin3VdbeResolveLabel(v, labelCompare);
  int labelLess = tavrin3VdbeMakeLabel(parse);
  int labelEqual = tavrin3VdbeMakeLabel(parse);
  int labelGreater = tavrin3VdbeMakeLabel(parse);
  tavrin3VdbeAddOp4(v, OP_Permutation, 0, 0, 0, reinterpret_cast<const char*>(perm), P4_INTARRAY);
  tavrin3VdbeAddOp4(v, OP_Compare, regA, regB, nTerm, reinterpret_cast<const char*>(key), P4_KEYINFO);
  tavrin3VdbeChangeP5(v, 0x01);
  tavrin3VdbeAddOp3(v, OP_Jump, labelLess, labelEqual, labelGreater);

  // Advances side A (or B) after outputting its row when `output`, back to the comparison.
  auto step = [&](bool isA, bool output) {
    if (output) tavrin3VdbeAddOp2(v, OP_Gosub, isA ? regOutA : regOutB, isA ? addrOutA : addrOutB);
    tavrin3VdbeAddOp2(v, OP_Yield, isA ? regAddrA : regAddrB, isA ? aDone : bDone);
    tavrin3VdbeAddOp2(v, OP_Goto, 0, labelCompare);
  };
  tavrin3VdbeResolveLabel(v, labelLess);
  step(true, op != SELECT_INTERSECT);
  tavrin3VdbeResolveLabel(v, labelEqual);
  step(true, op != SELECT_EXCEPT);
  tavrin3VdbeResolveLabel(v, labelGreater);
  step(false, outputsB);

  if (drainsA) {
    tavrin3VdbeResolveLabel(v, labelDrainA);
    int top = tavrin3VdbeAddOp2(v, OP_Gosub, regOutA, addrOutA);
    tavrin3VdbeAddOp2(v, OP_Yield, regAddrA, labelEnd);
    tavrin3VdbeAddOp2(v, OP_Goto, 0, top);
  }
  if (outputsB) {
    tavrin3VdbeResolveLabel(v, labelFetchB);
    int fetch = tavrin3VdbeAddOp2(v, OP_Yield, regAddrB, labelEnd);
    tavrin3VdbeResolveLabel(v, labelDrainB);
    tavrin3VdbeAddOp2(v, OP_Gosub, regOutB, addrOutB);
    tavrin3VdbeAddOp2(v, OP_Goto, 0, fetch);
  }
  tavrin3VdbeResolveLabel(v, labelEnd);
  return parse->nErr ? 1 : 0;
}

int multiSelectImpl(Parse* parse, Select* p, SelectDestination* dest, bool outermost) {
  Vdbe* v = parse->vdbe;
  Select* prior = p->prior;
  int nCol = p->result->count;
  int rc = 0;
  // The table of a materialized compound is opened once here; its arms then add to it.
  if (dest->kind == DEST_EphemTab && outermost) {
    tavrin3VdbeAddOp2(v, OP_OpenEphemeral, dest->param1, nCol);
    dest->kind = DEST_Table;
  }
  // VALUES (...), (...): one row each, no loops.
  if ((p->flags & SF_MultiValue) && !p->orderBy && !p->limit) {
    int n = 0;
    for (Select* s = p; s; s = s->prior) n++;
    tavrin3VdbeExplain(parse, 0, "SCAN %d CONSTANT ROW%s", n, n > 1 ? "S" : "");
    // Rows go out leftmost first: walk the chain into a stack of the allocation size n.
    Select** order = static_cast<Select**>(tavrin3DbMallocRaw(parse->db, sizeof(Select*) * n));
    if (!order) return 1;
    int k = n;
    for (Select* s = p; s; s = s->prior) order[--k] = s;
    int endLabel = tavrin3VdbeMakeLabel(parse);
    for (int i = 0; i < n; i++) {
      int next = tavrin3VdbeMakeLabel(parse);
      selectInnerLoop(parse, order[i], -1, nullptr, nullptr, dest, next, endLabel);
      tavrin3VdbeResolveLabel(v, next);
    }
    tavrin3VdbeResolveLabel(v, endLabel);
    tavrin3DbFree(parse->db, order);
    return parse->nErr ? 1 : 0;
  }
  if (outermost && isRecursiveQuery(p)) return generateWithRecursiveQuery(parse, p, dest);
  if (p->orderBy && outermost) return multiSelectOrderBy(parse, p, dest);

  if (!prior->prior) {
    tavrin3VdbeExplain(parse, 1, "COMPOUND QUERY");
    tavrin3VdbeExplain(parse, 1, "LEFT-MOST SUBQUERY");
  }
  auto compileLeft = [&](SelectDestination* d) -> int {
    if (prior->prior) return multiSelectImpl(parse, prior, d, false);
    int r = compileArm(parse, prior, d);
    tavrin3VdbeExplainPop(parse);  // LEFT-MOST SUBQUERY
    return r;
  };
  int endLabel = tavrin3VdbeMakeLabel(parse);
  switch (p->op) {
    case SELECT_ALL: {
      if (outermost) selectComputeLimitRegisters(parse, p, endLabel);
      prior->limitReg = p->limitReg;
      prior->offsetReg = p->offsetReg;
      rc = compileLeft(dest);
      prior->limitReg = prior->offsetReg = 0;
      if (rc) break;
      int addrSkip = 0;
      if (p->limitReg) addrSkip = tavrin3VdbeAddOp1(v, OP_IfNot, p->limitReg);
      tavrin3VdbeExplain(parse, 1, "UNION ALL");
      rc = compileArm(parse, p, dest);
      tavrin3VdbeExplainPop(parse);
      if (addrSkip) tavrin3VdbeJumpHere(v, addrSkip);
      p->selectRowEst = tavrin3LogScaleAdd(p->selectRowEst, prior->selectRowEst);
      break;
    }
    case SELECT_UNION:
    case SELECT_EXCEPT: {
      int unionTab;
      // Rows going into a union set already can use that set directly.
      bool ownTab = !(dest->kind == DEST_Union && !p->limit);
      if (!ownTab) {
        unionTab = dest->param1;
      } else {
        unionTab = parse->nTab++;
        KeyInfo* key = compoundKeyInfo(parse, p, nCol);
        tavrin3VdbeAddOp4(v, OP_OpenEphemeral, unionTab, nCol, 0, reinterpret_cast<const char*>(key), P4_KEYINFO);
      }
      SelectDestination left;
      tavrin3SelectDestInit(&left, DEST_Union, unionTab);
      rc = compileLeft(&left);
      if (rc) break;
      SelectDestination right;
      tavrin3SelectDestInit(&right, p->op == SELECT_EXCEPT ? DEST_Except : DEST_Union, unionTab);
      tavrin3VdbeExplain(parse, 1, "%s USING TEMP B-TREE", compoundOpName(p->op));
      rc = compileArm(parse, p, &right);
      tavrin3VdbeExplainPop(parse);
      if (rc) break;
      if (ownTab) {
        int brk = tavrin3VdbeMakeLabel(parse);
        if (outermost) selectComputeLimitRegisters(parse, p, brk);
        int cont = tavrin3VdbeMakeLabel(parse);
        tavrin3VdbeAddOp2(v, OP_Rewind, unionTab, brk);
        int top = tavrin3VdbeCurrentAddr(v);
        selectInnerLoop(parse, p, unionTab, nullptr, nullptr, dest, cont, brk);
        tavrin3VdbeResolveLabel(v, cont);
        tavrin3VdbeAddOp2(v, OP_Next, unionTab, top);
        tavrin3VdbeResolveLabel(v, brk);
        tavrin3VdbeAddOp1(v, OP_Close, unionTab);
      }
      break;
    }
    default: {  // INTERSECT
      int tab1 = parse->nTab++;
      int tab2 = parse->nTab++;
      KeyInfo* key1 = compoundKeyInfo(parse, p, nCol);
      tavrin3VdbeAddOp4(v, OP_OpenEphemeral, tab1, nCol, 0, reinterpret_cast<const char*>(key1), P4_KEYINFO);
      SelectDestination left;
      tavrin3SelectDestInit(&left, DEST_Union, tab1);
      rc = compileLeft(&left);
      if (rc) break;
      KeyInfo* key2 = compoundKeyInfo(parse, p, nCol);
      tavrin3VdbeAddOp4(v, OP_OpenEphemeral, tab2, nCol, 0, reinterpret_cast<const char*>(key2), P4_KEYINFO);
      SelectDestination right;
      tavrin3SelectDestInit(&right, DEST_Union, tab2);
      tavrin3VdbeExplain(parse, 1, "%s USING TEMP B-TREE", compoundOpName(p->op));
      rc = compileArm(parse, p, &right);
      tavrin3VdbeExplainPop(parse);
      if (rc) break;
      int brk = tavrin3VdbeMakeLabel(parse);
      if (outermost) selectComputeLimitRegisters(parse, p, brk);
      int cont = tavrin3VdbeMakeLabel(parse);
      tavrin3VdbeAddOp2(v, OP_Rewind, tab1, brk);
      int top = tavrin3VdbeCurrentAddr(v);
      int r1 = tavrin3GetTempReg(parse);
      tavrin3VdbeAddOp2(v, OP_RowData, tab1, r1);
      tavrin3VdbeAddOp4Int(v, OP_NotFound, tab2, cont, r1, 0);
      tavrin3ReleaseTempReg(parse, r1);
      selectInnerLoop(parse, p, tab1, nullptr, nullptr, dest, cont, brk);
      tavrin3VdbeResolveLabel(v, cont);
      tavrin3VdbeAddOp2(v, OP_Next, tab1, top);
      tavrin3VdbeResolveLabel(v, brk);
      tavrin3VdbeAddOp1(v, OP_Close, tab2);
      tavrin3VdbeAddOp1(v, OP_Close, tab1);
      break;
    }
  }
  tavrin3VdbeResolveLabel(v, endLabel);
  if (outermost) tavrin3VdbeExplainPop(parse);  // COMPOUND QUERY
  return rc || parse->nErr ? 1 : 0;
}

}  // namespace

int selectMultiSelect(Parse* parse, Select* p, SelectDestination* dest) {
  return multiSelectImpl(parse, p, dest, true);
}
