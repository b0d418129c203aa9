// Subqueries in expressions (scalar, EXISTS) and the IN operator.
//
// IN answers in three values: the left side is in the set (fall through), not in it (ifFalse) or
// unknown (ifNull). A NULL on the left is unknown against a non-empty set and false against an
// empty one; a left value not found is unknown when the set holds a NULL that could equal it.
#include <cstring>

#include "core/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "sql/build.h"
#include "sql/expr_int.h"
#include "sql/prepare.h"
#include "sql/schema.h"
#include "sql/select.h"
#include "sql/tree_build.h"
#include "vm/coll_seq.h"
#include "vm/record.h"
#include "vm/vdbe.h"

// ---- subroutine records

SubroutineRecord* tavrin3FindSubroutine(Parse* parse, const Expr* node) {
  for (int i = 0; i < parse->nSubroutine; i++) {
    if (parse->subroutines[i].node == node) return &parse->subroutines[i];
  }
  return nullptr;
}

SubroutineRecord* tavrin3AddSubroutine(Parse* parse, const Expr* node) {
  auto* grown = static_cast<SubroutineRecord*>(tavrin3DbRealloc(
      parse->db, parse->subroutines, sizeof(SubroutineRecord) * (u64)(parse->nSubroutine + 1)));
  if (grown == nullptr) return nullptr;
  parse->subroutines = grown;
  SubroutineRecord* rec = &grown[parse->nSubroutine++];
  memset(rec, 0, sizeof(*rec));
  rec->node = node;
  return rec;
}

void tavrin3ExprParseCleanup(Parse* parse) {
  tavrin3_db* db = parse->db;
  tavrin3ExprListDelete(db, parse->constExprs);
  parse->constExprs = nullptr;
  tavrin3DbFree(db, parse->subroutines);
  parse->subroutines = nullptr;
  parse->nSubroutine = 0;
  if (parse->newTable) {
    // A template never entered the catalog: it must not unlink anything from the schema's
    // hashes when it goes.
    parse->newTable->schema = nullptr;
    tavrin3DeleteTable(db, parse->newTable);
    parse->newTable = nullptr;
  }
}

// ---- scalar subqueries and EXISTS

namespace {

// LIMIT 1 for a subquery that needs one row: with no LIMIT, LIMIT 1; with LIMIT x, x<>0.
void forceLimitOne(Parse* parse, Select* s) {
  tavrin3_db* db = parse->db;
  if (s->limit == nullptr) {
    s->limit = tavrin3PExpr(parse, TK_LIMIT, tavrin3ExprInt32(db, 1), nullptr);
  } else if (s->limit->left) {
    s->limit->left = tavrin3PExpr(parse, TK_NE, s->limit->left, tavrin3ExprInt32(db, 0));
  }
}

}  // namespace

int tavrin3CodeSubselect(Parse* parse, Expr* e) {
  Vdbe* v = parse->vdbe;
  if (v == nullptr || !(e->flags & EP_xIsSelect) || e->listOrSelect.select == nullptr) return 0;
  Select* s = e->listOrSelect.select;
  if (SubroutineRecord* rec = tavrin3FindSubroutine(parse, e)) {
    tavrin3VdbeExplain(parse, 0, "REUSE SUBQUERY %d", s->selectId);
    tavrin3VdbeAddOp2(v, OP_Gosub, rec->returnReg, rec->address);
    return rec->resultReg;
  }
  bool correlated = (e->flags & EP_VarSelect) != 0;
  int returnReg = ++parse->nMem;
  int address = tavrin3VdbeAddOp2(v, OP_BeginSubrtn, 0, returnReg) + 1;
  int addrOnce = correlated ? 0 : tavrin3VdbeAddOp0(v, OP_Once);
  tavrin3VdbeExplain(parse, 1, "%sSCALAR SUBQUERY %d", correlated ? "CORRELATED " : "",
                     s->selectId);
  SelectDestination dest;
  int nReg = s->result ? s->result->count : 1;
  if (e->op == TK_EXISTS) {
    tavrin3SelectDestInit(&dest, DEST_Exists, ++parse->nMem);
    tavrin3VdbeAddOp2(v, OP_Integer, 0, dest.param1);
  } else {
    tavrin3SelectDestInit(&dest, DEST_Mem, parse->nMem + 1);
    parse->nMem += nReg;
    dest.nRegs = nReg;
    tavrin3VdbeAddOp3(v, OP_Null, 0, dest.param1, dest.param1 + nReg - 1);
  }
  forceLimitOne(parse, s);
  // The subroutine's body is compiled on its own: temporary registers of the caller must not be
  // reused inside, since it may run from other places later.
  tavrin3ClearTempRegCache(parse);
  if (tavrin3Select(parse, s, &dest)) {
    e->op = TK_ERROR;
    tavrin3VdbeExplainPop(parse);
    return 0;
  }
  tavrin3VdbeExplainPop(parse);
  if (addrOnce) tavrin3VdbeJumpHere(v, addrOnce);
  tavrin3VdbeAddOp3(v, OP_Return, returnReg, address, 1);
  tavrin3ClearTempRegCache(parse);
  if (SubroutineRecord* rec = tavrin3AddSubroutine(parse, e)) {
    rec->address = address;
    rec->returnReg = returnReg;
    rec->resultReg = dest.param1;
  }
  e->flags |= EP_Subrtn;
  return dest.param1;
}

// ---- IN

int tavrin3ExprCheckIN(Parse* parse, Expr* in) {
  int n = tavrin3ExprVectorSize(in->left);
  if ((in->flags & EP_xIsSelect) && in->listOrSelect.select) {
    Select* s = in->listOrSelect.select;
    int got = s->result ? s->result->count : 0;
    if (got != n) {
      tavrin3ErrorMsg(parse, "sub-select returns %d columns - expected %d", got, n);
      return 1;
    }
  } else if (n != 1) {
    tavrin3ErrorMsg(parse, "row value misused");
    return 1;
  } else if (ExprList* list = in->listOrSelect.list) {
    for (int i = 0; i < list->count; i++) {
      if (tavrin3ExprIsVector(list->items[i].expr)) {
        tavrin3ErrorMsg(parse, "row value misused");
        return 1;
      }
    }
  }
  return 0;
}

namespace {

// The affinity string used to store and look up the left side of `in`: per column, the affinity
// of the comparison of the left value with the right side's column.
char* inAffinity(Parse* parse, Expr* in) {
  Expr* left = in->left;
  int n = tavrin3ExprVectorSize(left);
  char* aff = static_cast<char*>(tavrin3DbMallocRawNN(parse->db, (u64)n + 1));
  if (aff == nullptr) return nullptr;
  Select* s = (in->flags & EP_xIsSelect) ? in->listOrSelect.select : nullptr;
  for (int i = 0; i < n; i++) {
    Expr* l = tavrin3VectorFieldSubexpr(left, i);
    char a = tavrin3ExprAffinity(l);
    if (s && s->result && i < s->result->count) {
      aff[i] = tavrin3CompareAffinity(s->result->items[i].expr, a);
    } else {
      aff[i] = a;
    }
    if (aff[i] <= AFF_NONE) aff[i] = AFF_BLOB;
  }
  aff[n] = 0;
  return aff;
}

// Right side is SELECT rowid FROM t (nothing else): the table itself answers.
Table* rowidLookupTable(Select* s) {
  if (s == nullptr || s->prior || (s->flags & SF_Distinct) || s->limit || s->where ||
      s->groupBy || s->having || s->with) {
    return nullptr;
  }
  if (s->from == nullptr || s->from->count != 1 || s->from->items[0].select) return nullptr;
  if (s->result == nullptr || s->result->count != 1) return nullptr;
  Table* t = s->from->items[0].table;
  Expr* col = s->result->items[0].expr;
  if (t == nullptr || !tavrin3IsOrdinaryTable(t) || !tavrin3HasRowid(t)) return nullptr;
  if (col == nullptr || col->op != TK_COLUMN || col->column >= 0 ||
      col->cursor != s->from->items[0].cursor) {
    return nullptr;
  }
  return t;
}

// Right side is SELECT col FROM t (nothing else): *column receives col. Null otherwise.
Table* singleColumnTable(Select* s, int* column) {
  if (s == nullptr || s->prior || (s->flags & (SF_Distinct | SF_Aggregate)) || s->limit || s->where ||
      s->groupBy || s->having || s->with) {
    return nullptr;
  }
  if (s->from == nullptr || s->from->count != 1 || s->from->items[0].select) return nullptr;
  if (s->result == nullptr || s->result->count != 1) return nullptr;
  Table* t = s->from->items[0].table;
  Expr* col = s->result->items[0].expr;
  if (t == nullptr || !tavrin3IsOrdinaryTable(t)) return nullptr;
  if (col == nullptr || col->op != TK_COLUMN || col->column < 0 || col->cursor != s->from->items[0].cursor) {
    return nullptr;
  }
  *column = col->column;
  return t;
}

}  // namespace

void tavrin3CodeRhsOfIN(Parse* parse, Expr* in, int cursor) {
  Vdbe* v = parse->vdbe;
  tavrin3_db* db = parse->db;
  bool isSelect = (in->flags & EP_xIsSelect) != 0;
  bool correlated = isSelect && (in->flags & EP_VarSelect);
  if (!correlated) {
    if (SubroutineRecord* rec = tavrin3FindSubroutine(parse, in)) {
      // The first use may not have run yet (a branch of an OR loop that found no row): call the
      // filler (it runs once) before taking a second cursor on its table.
      if (isSelect) tavrin3VdbeExplain(parse, 0, "REUSE LIST SUBQUERY %d", in->listOrSelect.select->selectId);
      tavrin3VdbeAddOp2(v, OP_Gosub, rec->returnReg, rec->address);
      tavrin3VdbeAddOp2(v, OP_OpenDup, cursor, rec->resultReg);
      return;
    }
  }
  int returnReg = 0, address = 0, addrOnce = 0;
  if (!correlated) {
    returnReg = ++parse->nMem;
    address = tavrin3VdbeAddOp2(v, OP_BeginSubrtn, 0, returnReg) + 1;
    addrOnce = tavrin3VdbeAddOp0(v, OP_Once);
  }
  Expr* left = in->left;
  int n = tavrin3ExprVectorSize(left);
  int addrOpen = tavrin3VdbeAddOp2(v, OP_OpenEphemeral, cursor, n);
  KeyInfo* keyInfo = tavrin3KeyInfoAlloc(db, n, 1);
  tavrin3ClearTempRegCache(parse);
  if (isSelect) {
    Select* s = in->listOrSelect.select;
    tavrin3VdbeExplain(parse, 1, "%sLIST SUBQUERY %d", correlated ? "CORRELATED " : "", s->selectId);
    SelectDestination dest;
    tavrin3SelectDestInit(&dest, DEST_Set, cursor);
    dest.affinity = inAffinity(parse, in);
    if (keyInfo && s->result) {
      for (int i = 0; i < n && i < s->result->count; i++) {
        keyInfo->collations[i] = tavrin3BinaryCompareCollSeq(
            parse, tavrin3VectorFieldSubexpr(left, i), s->result->items[i].expr);
      }
    }
    int failed = tavrin3Select(parse, s, &dest);
    tavrin3DbFree(db, dest.affinity);
    tavrin3VdbeExplainPop(parse);
    if (failed) {
      tavrin3KeyInfoUnref(keyInfo);
      return;
    }
  } else if (ExprList* list = in->listOrSelect.list) {
    char aff = tavrin3ExprAffinity(left);
    if (aff <= AFF_NONE) aff = AFF_BLOB;
    if (aff == AFF_REAL) aff = AFF_NUMERIC;
    static const char kAff[] = "A\0B\0C\0D\0E";
    const char* affStr = &kAff[(aff - AFF_BLOB) * 2];
    if (keyInfo) keyInfo->collations[0] = tavrin3ExprCollSeq(parse, left);
    int r1 = tavrin3GetTempReg(parse);
    int r2 = tavrin3GetTempReg(parse);
    for (int i = 0; i < list->count; i++) {
      Expr* element = list->items[i].expr;
      // A list that depends on the row must be rebuilt every time.
      if (addrOnce && !tavrin3ExprIsConstant(element)) {
        tavrin3VdbeChangeToNoop(v, addrOnce);
        addrOnce = 0;
        correlated = true;
      }
      tavrin3ExprCode(parse, element, r1);
      tavrin3VdbeAddOp4(v, OP_MakeRecord, r1, 1, r2, affStr, P4_STATIC);
      tavrin3VdbeAddOp4Int(v, OP_IdxInsert, cursor, r2, r1, 1);
    }
    tavrin3ReleaseTempReg(parse, r1);
    tavrin3ReleaseTempReg(parse, r2);
  }
  if (keyInfo) {
    tavrin3VdbeChangeP4(v, addrOpen, reinterpret_cast<const char*>(keyInfo), P4_KEYINFO);
  }
  if (addrOnce) tavrin3VdbeJumpHere(v, addrOnce);
  if (returnReg) {
    tavrin3VdbeAddOp3(v, OP_Return, returnReg, address, 1);
    if (!correlated) {
      if (SubroutineRecord* rec = tavrin3AddSubroutine(parse, in)) {
        rec->address = address;
        rec->returnReg = returnReg;
        rec->resultReg = cursor;
      }
    }
  }
  tavrin3ClearTempRegCache(parse);
}

int tavrin3FindInIndex(Parse* parse, Expr* in, u32 flags, int* rhsHasNull, int* columnMap,
                       int* cursorOut) {
  Vdbe* v = parse->vdbe;
  int cursor = parse->nTab++;
  int n = tavrin3ExprVectorSize(in->left);
  int kind = 0;
  if (columnMap) {
    for (int i = 0; i < n; i++) columnMap[i] = i;
  }
  if (rhsHasNull) *rhsHasNull = 0;
  bool isSelect = (in->flags & EP_xIsSelect) != 0;
  if (isSelect && !(in->flags & EP_VarSelect)) {
    if (Table* t = rowidLookupTable(in->listOrSelect.select)) {
      int iDb = tavrin3SchemaToIndex(parse->db, t->schema);
      tavrin3CodeVerifySchema(parse, iDb);
      int addrOnce = tavrin3VdbeAddOp0(v, OP_Once);
      tavrin3OpenTable(parse, cursor, iDb, t, OP_OpenRead);
      tavrin3VdbeJumpHere(v, addrOnce);
      tavrin3VdbeExplain(parse, 0, "USING ROWID SEARCH ON TABLE %s FOR IN-OPERATOR", t->name);
      *cursorOut = cursor;
      return IN_INDEX_ROWID;
    }
  }
  if (isSelect && !(in->flags & EP_VarSelect) && n == 1) {
    // An index of the table whose first column is the one selected answers directly, when its
    // collation is the comparison's and its affinity leaves the comparison unchanged. A caller
    // that loops over the values needs each value once: a unique single-column key.
    int column = -1;
    Select* s = in->listOrSelect.select;
    if (Table* t = singleColumnTable(s, &column)) {
      Expr* colExpr = s->result->items[0].expr;
      CollSeq* want = tavrin3BinaryCompareCollSeq(parse, in->left, colExpr);
      const char* wantName = want && want->name ? want->name : "BINARY";
      for (Index* x = t->indexes; x; x = x->next) {
        if (x->keyColumns[0] != column || x->partialWhere || x->columnCount >= 63) continue;
        if (x->sortOrders[0]) continue;
        if ((flags & IN_INDEX_LOOP) && !(x->onError != OE_None && x->keyCount == 1)) continue;
        const char* coll = x->collations[0] ? x->collations[0] : "BINARY";
        if (tavrin3StrICmp(coll, wantName) != 0) continue;
        if (!tavrin3IndexAffinityOk(in, t->columns[column].affinity)) continue;
        int iDb = tavrin3SchemaToIndex(parse->db, t->schema);
        tavrin3CodeVerifySchema(parse, iDb);
        int addrOnce = tavrin3VdbeAddOp0(v, OP_Once);
        tavrin3VdbeAddOp3(v, OP_OpenRead, cursor, (int)x->rootPage, iDb);
        tavrin3VdbeSetP4KeyInfoRef(v, tavrin3KeyInfoOfIndex(parse, x));
        tavrin3VdbeExplain(parse, 0, "USING INDEX %s FOR IN-OPERATOR", x->name);
        tavrin3VdbeJumpHere(v, addrOnce);
        if (rhsHasNull && t->columns[column].notNull == OE_None) {
          // NULLs sort first in an ascending index.
          int reg = ++parse->nMem;
          tavrin3VdbeAddOp2(v, OP_Integer, 0, reg);
          int addr = tavrin3VdbeAddOp1(v, OP_Rewind, cursor);
          tavrin3VdbeAddOp3(v, OP_Column, cursor, 0, reg);
          tavrin3VdbeChangeP5(v, 0x80);
          tavrin3VdbeJumpHere(v, addr);
          *rhsHasNull = reg;
        }
        *cursorOut = cursor;
        return IN_INDEX_INDEX_ASC;
      }
    }
  }
  bool listConstant = !isSelect && in->listOrSelect.list;
  for (int i = 0; listConstant && i < in->listOrSelect.list->count; i++) {
    listConstant = tavrin3ExprIsConstant(in->listOrSelect.list->items[i].expr);
  }
  if (!isSelect && (flags & IN_INDEX_NOOP_OK) && in->listOrSelect.list &&
      (!listConstant || in->listOrSelect.list->count <= 2)) {
    *cursorOut = cursor;
    return IN_INDEX_NOOP;
  }
  kind = IN_INDEX_EPH;
  tavrin3CodeRhsOfIN(parse, in, cursor);
  if (rhsHasNull) {
    // The index sorts NULL first: its first entry says whether the right side holds one.
    int reg = ++parse->nMem;
    tavrin3VdbeAddOp2(v, OP_Integer, 0, reg);
    int addr = tavrin3VdbeAddOp1(v, OP_Rewind, cursor);
    tavrin3VdbeAddOp3(v, OP_Column, cursor, 0, reg);
    tavrin3VdbeChangeP5(v, 0x80);
    tavrin3VdbeJumpHere(v, addr);
    *rhsHasNull = reg;
  }
  *cursorOut = cursor;
  return kind;
}

namespace {

// Scans the set of cursor `cursor` (nCol columns) for an entry that could equal the values in
// regs: every column equal or NULL on one side. Such an entry makes the answer NULL; jumps to
// ifNull when one exists, else to ifFalse.
void scanForPossibleMatch(Parse* parse, int cursor, int regs, int nCol, int ifFalse,
                          int ifNull) {
  Vdbe* v = parse->vdbe;
  int col = tavrin3GetTempReg(parse);
  int addrRewind = tavrin3VdbeAddOp1(v, OP_Rewind, cursor);
  int top = tavrin3VdbeCurrentAddr(v);
  int next = tavrin3VdbeMakeLabel(parse);
  for (int i = 0; i < nCol; i++) {
    tavrin3VdbeAddOp3(v, OP_Column, cursor, i, col);
    // Ne without the null flag jumps only when both values are present and differ.
    tavrin3VdbeAddOp3(v, OP_Ne, regs + i, next, col);
  }
  tavrin3VdbeAddOp2(v, OP_Goto, 0, ifNull);
  tavrin3VdbeResolveLabel(v, next);
  tavrin3VdbeAddOp2(v, OP_Next, cursor, top);
  tavrin3VdbeJumpHere(v, addrRewind);
  tavrin3VdbeAddOp2(v, OP_Goto, 0, ifFalse);
  tavrin3ReleaseTempReg(parse, col);
}

}  // namespace

void tavrin3ExprCodeIN(Parse* parse, Expr* in, int ifFalse, int ifNull) {
  Vdbe* v = parse->vdbe;
  tavrin3_db* db = parse->db;
  if (v == nullptr || tavrin3ExprCheckIN(parse, in)) return;
  Expr* left = in->left;
  int n = tavrin3ExprVectorSize(left);
  char* aff = inAffinity(parse, in);
  if (aff == nullptr) return;
  int map[64];
  int* columnMap = n <= 64 ? map : nullptr;
  int rhsHasNull = 0;
  int cursor = 0;
  bool wantNull = ifNull != ifFalse;
  int kind = tavrin3FindInIndex(parse, in, IN_INDEX_MEMBERSHIP | IN_INDEX_NOOP_OK,
                                wantNull ? &rhsHasNull : nullptr, columnMap, &cursor);

  // The left side into n consecutive registers.
  int lhs = tavrin3GetTempRange(parse, n);
  if (left->op == TK_VECTOR) {
    for (int i = 0; i < n; i++) tavrin3ExprCode(parse, left->listOrSelect.list->items[i].expr, lhs + i);
  } else if (n > 1) {
    int base = tavrin3CodeSubselect(parse, left);
    for (int i = 0; i < n; i++) tavrin3VdbeAddOp2(v, OP_SCopy, base + i, lhs + i);
  } else {
    tavrin3ExprCode(parse, left, lhs);
  }

  if (kind == IN_INDEX_NOOP) {
    ExprList* list = in->listOrSelect.list;
    CollSeq* coll = tavrin3ExprCollSeq(parse, left);
    int found = tavrin3VdbeMakeLabel(parse);
    int seenNull = 0;
    if (wantNull) {
      seenNull = tavrin3GetTempReg(parse);
      tavrin3VdbeAddOp2(v, OP_SCopy, lhs, seenNull);
    }
    for (int i = 0; i < list->count; i++) {
      Expr* element = list->items[i].expr;
      int temp = 0;
      int r = tavrin3ExprCodeTemp(parse, element, &temp);
      if (seenNull && tavrin3ExprCanBeNull(element)) {
        tavrin3VdbeAddOp3(v, OP_BitAnd, seenNull, r, seenNull);
      }
      char a = tavrin3CompareAffinity(element, tavrin3ExprAffinity(left));
      if (i < list->count - 1 || wantNull) {
        tavrin3VdbeAddOp4(v, OP_Eq, r, found, lhs, reinterpret_cast<const char*>(coll), P4_COLLSEQ);
        tavrin3VdbeChangeP5(v, (u8)a);
      } else {
        tavrin3VdbeAddOp4(v, OP_Ne, r, ifFalse, lhs, reinterpret_cast<const char*>(coll), P4_COLLSEQ);
        tavrin3VdbeChangeP5(v, (u16)((u8)a | CMP_JUMP_IF_NULL));
      }
      tavrin3ReleaseTempReg(parse, temp);
    }
    if (seenNull) {
      tavrin3VdbeAddOp2(v, OP_IsNull, seenNull, ifNull);
      tavrin3VdbeAddOp2(v, OP_Goto, 0, ifFalse);
      tavrin3ReleaseTempReg(parse, seenNull);
    }
    tavrin3VdbeResolveLabel(v, found);
    tavrin3ReleaseTempRange(parse, lhs, n);
    tavrin3DbFree(db, aff);
    return;
  }

  int done = tavrin3VdbeMakeLabel(parse);
  // A NULL on the left: unknown against a non-empty set, false against an empty one.
  int lhsNull = 0;
  for (int i = 0; i < n; i++) {
    Expr* l = tavrin3VectorFieldSubexpr(left, i);
    if (!tavrin3ExprCanBeNull(l)) continue;
    if (lhsNull == 0) lhsNull = tavrin3VdbeMakeLabel(parse);
    tavrin3VdbeAddOp2(v, OP_IsNull, lhs + i, lhsNull);
  }

  if (kind == IN_INDEX_ROWID) {
    // Rowids are never NULL: a value that is not an integer is simply absent.
    tavrin3VdbeAddOp2(v, OP_MustBeInt, lhs, ifFalse);
    tavrin3VdbeAddOp3(v, OP_SeekRowid, cursor, ifFalse, lhs);
    tavrin3VdbeAddOp2(v, OP_Goto, 0, done);
  } else {
    tavrin3VdbeAddOp2(v, OP_Affinity, lhs, n);
    tavrin3VdbeChangeP4(v, -1, aff, n);
    if (!wantNull) {
      tavrin3VdbeAddOp4Int(v, OP_NotFound, cursor, ifFalse, lhs, n);
      tavrin3VdbeAddOp2(v, OP_Goto, 0, done);
    } else {
      tavrin3VdbeAddOp4Int(v, OP_Found, cursor, done, lhs, n);
      if (n == 1) {
        // Not found: unknown when the set holds a NULL (its first entry, NULLs sorting first).
        if (rhsHasNull) tavrin3VdbeAddOp2(v, OP_NotNull, rhsHasNull, ifFalse);
        tavrin3VdbeAddOp2(v, OP_Goto, 0, rhsHasNull ? ifNull : ifFalse);
      } else {
        scanForPossibleMatch(parse, cursor, lhs, n, ifFalse, ifNull);
      }
    }
  }

  if (lhsNull) {
    tavrin3VdbeResolveLabel(v, lhsNull);
    if (!wantNull) {
      tavrin3VdbeAddOp2(v, OP_Goto, 0, ifFalse);
    } else if (n == 1) {
      tavrin3VdbeAddOp2(v, OP_Rewind, cursor, ifFalse);
      tavrin3VdbeAddOp2(v, OP_Goto, 0, ifNull);
    } else {
      scanForPossibleMatch(parse, cursor, lhs, n, ifFalse, ifNull);
    }
  }
  tavrin3VdbeResolveLabel(v, done);
  tavrin3ReleaseTempRange(parse, lhs, n);
  tavrin3DbFree(db, aff);
}

// Until the SELECT compiler is linked in, a subquery in an expression is reported instead of
// compiled; the compiler's own definition replaces this one.
__attribute__((weak)) int tavrin3Select(Parse* parse, Select*, SelectDestination*) {
  tavrin3ErrorMsg(parse, "subqueries are not supported yet");
  return 1;
}
