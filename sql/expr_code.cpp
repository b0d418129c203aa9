// Value generation for expressions: every node kind into a register.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "func/function.h"
#include "sql/build.h"
#include "sql/expr_code.h"
#include "sql/expr_int.h"
#include "sql/resolve.h"
#include "sql/tree_build.h"
#include "vm/vdbe.h"

namespace {

// Integer literal, optionally negated, into reg.
void codeInteger(Parse* parse, Expr* e, bool negate, int reg) {
  Vdbe* v = parse->vdbe;
  if (e->flags & EP_IntValue) {
    int value = e->value.intValue;
    if (negate) value = -value;  // |value| < 2^31 so this cannot overflow
    tavrin3VdbeAddOp2(v, OP_Integer, value, reg);
    return;
  }
  const char* z = e->value.token;
  i64 value = 0;
  int c = tavrin3DecOrHexToI64(z, &value);
  if ((c == 3 && !negate) || c == 2 || (negate && value == INT64_MIN)) {
    if (tavrin3StrNICmp(z, "0x", 2) == 0) {
      tavrin3ErrorMsg(parse, "hex literal too big: %s%#T", negate ? "-" : "", e);
      return;
    }
    // A decimal too large for 64 bits is a real (9223372036854775808 only when negated is not).
    double r = 0;
    tavrin3AtoF(z, &r, tavrin3Strlen30(z), TAVRIN_UTF8);
    if (negate) r = -r;
    tavrin3VdbeAddOp4Dup8(v, OP_Real, 0, reg, 0, &r, P4_REAL);
    return;
  }
  if (negate) value = c == 3 ? INT64_MIN : -value;
  tavrin3VdbeAddOp4Dup8(v, OP_Int64, 0, reg, 0, &value, P4_INT64);
}

void codeReal(Vdbe* v, const char* z, bool negate, int reg) {
  if (z == nullptr) return;
  double r = 0;
  tavrin3AtoF(z, &r, tavrin3Strlen30(z), TAVRIN_UTF8);
  if (negate) r = -r;
  tavrin3VdbeAddOp4Dup8(v, OP_Real, 0, reg, 0, &r, P4_REAL);
}

// x'hex' literal into reg.
void codeBlob(Parse* parse, const Expr* e, int reg) {
  const char* z = e->value.token + 2;  // after x'
  int n = tavrin3Strlen30(z) - 1;      // without the closing quote
  int bytes = n / 2;
  char* blob = static_cast<char*>(tavrin3DbMallocRawNN(parse->db, (u64)bytes + 1));
  if (blob == nullptr) return;
  for (int i = 0; i < bytes; i++) {
    blob[i] = (char)((tavrin3HexToInt(z[2 * i]) << 4) | tavrin3HexToInt(z[2 * i + 1]));
  }
  blob[bytes] = 0;
  tavrin3VdbeAddOp4(parse->vdbe, OP_Blob, bytes, reg, 0, blob, P4_DYNAMIC);
}

// Copies a value that ended up in `in` into target.
void copyInto(Parse* parse, int in, int target, bool deep) {
  if (in != target) tavrin3VdbeAddOp2(parse->vdbe, deep ? OP_Copy : OP_SCopy, in, target);
}

}  // namespace

// ---- comparisons

int tavrin3CodeCompare(Parse* parse, Expr* left, Expr* right, int opcode, int in1, int in2,
                       int dest, int jumpIfNull, bool commuted) {
  CollSeq* coll = commuted ? tavrin3BinaryCompareCollSeq(parse, right, left)
                           : tavrin3BinaryCompareCollSeq(parse, left, right);
  char aff = tavrin3CompareAffinityOf(tavrin3ExprAffinity(left), tavrin3ExprAffinity(right));
  int addr = tavrin3VdbeAddOp4(parse->vdbe, opcode, in2, dest, in1,
                               reinterpret_cast<const char*>(coll), P4_COLLSEQ);
  u16 p5 = (u16)((u8)aff | (u16)jumpIfNull);
  if (aff == AFF_NONE) p5 = (u16)jumpIfNull | (u16)(u8)AFF_NONE;
  tavrin3VdbeChangeP5(parse->vdbe, p5);
  return addr;
}

// ---- the value of an expression

int tavrin3ExprCodeTarget(Parse* parse, Expr* e, int target) {
  Vdbe* v = parse->vdbe;
  tavrin3_db* db = parse->db;
  if (v == nullptr) return target;
  if (e == nullptr || db->mallocFailed) {
    tavrin3VdbeAddOp2(v, OP_Null, 0, target);
    return target;
  }
  int inReg = target;
  int temp1 = 0, temp2 = 0;
  switch (e->op) {
    case TK_AGG_COLUMN:
    case TK_AGG_FUNCTION: {
      int reg = tavrin3AggRegister(parse, e);
      if (reg < 0) {
        if (e->op == TK_AGG_FUNCTION) {
          tavrin3ErrorMsg(parse, "misuse of aggregate: %#T()", e);
        } else if (e->windowOrTable.table) {
          // A column outside any aggregate loop: read it from its table as usual.
          return tavrin3ExprCodeGetColumn(parse, e->windowOrTable.table, e->column, e->cursor,
                                          target, 0);
        } else {
          tavrin3VdbeAddOp2(v, OP_Null, 0, target);
        }
        return target;
      }
      return reg;
    }
    case TK_COLUMN:
      return tavrin3ExprCodeColumnNode(parse, e, target);
    case TK_TRIGGER: {
      // new.x / old.x: an argument of the trigger program, old row first, each row its rowid
      // followed by its stored columns.
      Table* t = e->windowOrTable.table;
      int position = e->column < 0 ? -1 : tavrin3TableColumnToStorage(t, e->column);
      int p1 = e->cursor * (t->columnCount + 1) + 1 + position;
      tavrin3VdbeAddOp2(v, OP_Param, p1, target);
      if (e->column >= 0 && t->columns[e->column].affinity == AFF_REAL) {
        tavrin3VdbeAddOp1(v, OP_RealAffinity, target);
      }
      return target;
    }
    case TK_INTEGER:
      codeInteger(parse, e, false, target);
      return target;
    case TK_TRUEFALSE:
      tavrin3VdbeAddOp2(v, OP_Integer, tavrin3ExprTruthValue(e) ? 1 : 0, target);
      return target;
    case TK_FLOAT:
      codeReal(v, e->value.token, false, target);
      return target;
    case TK_STRING:
      tavrin3VdbeLoadString(v, target, e->value.token);
      return target;
    case TK_BLOB:
      codeBlob(parse, e, target);
      return target;
    case TK_NULL:
      tavrin3VdbeAddOp2(v, OP_Null, 0, target);
      return target;
    case TK_VARIABLE:
      tavrin3VdbeAddOp2(v, OP_Variable, e->column, target);
      return target;
    case TK_REGISTER:
      return e->cursor;
    case TK_CAST: {
      inReg = tavrin3ExprCodeTarget(parse, e->left, target);
      copyInto(parse, inReg, target, false);
      tavrin3VdbeAddOp2(v, OP_Cast, target, (u8)tavrin3AffinityOfType(e->value.token, nullptr));
      return target;
    }
    case TK_IS:
    case TK_ISNOT:
    case TK_LT:
    case TK_LE:
    case TK_GT:
    case TK_GE:
    case TK_NE:
    case TK_EQ: {
      Expr* left = e->left;
      if (tavrin3ExprIsVector(left)) {
        tavrin3CodeVectorCompare(parse, e, target);
        return target;
      }
      int r1 = tavrin3ExprCodeTemp(parse, left, &temp1);
      int r2 = tavrin3ExprCodeTemp(parse, e->right, &temp2);
      bool isIs = e->op == TK_IS || e->op == TK_ISNOT;
      int opcode = e->op == TK_IS ? (int)OP_Eq : e->op == TK_ISNOT ? (int)OP_Ne : (int)e->op;
      // target may hold an operand when the caller reuses registers; compute elsewhere then.
      int out = (r1 == target || r2 == target) ? tavrin3GetTempReg(parse) : target;
      tavrin3VdbeAddOp2(v, OP_Integer, 1, out);
      int addr = tavrin3VdbeCurrentAddr(v);
      tavrin3CodeCompare(parse, left, e->right, opcode, r1, r2, addr + 2,
                         isIs ? CMP_NULL_EQ : 0, (e->flags & EP_Commuted) != 0);
      if (isIs) {
        tavrin3VdbeAddOp2(v, OP_Integer, 0, out);
      } else {
        tavrin3VdbeAddOp3(v, OP_ZeroOrNull, r1, out, r2);
      }
      if (out != target) {
        tavrin3VdbeAddOp2(v, OP_Copy, out, target);
        tavrin3ReleaseTempReg(parse, out);
      }
      break;
    }
    case TK_AND:
    case TK_OR:
    case TK_PLUS:
    case TK_STAR:
    case TK_MINUS:
    case TK_REM:
    case TK_BITAND:
    case TK_BITOR:
    case TK_SLASH:
    case TK_LSHIFT:
    case TK_RSHIFT:
    case TK_CONCAT: {
      int r1 = tavrin3ExprCodeTemp(parse, e->left, &temp1);
      int r2 = tavrin3ExprCodeTemp(parse, e->right, &temp2);
      tavrin3VdbeAddOp3(v, e->op, r2, r1, target);
      break;
    }
    case TK_UMINUS: {
      Expr* left = e->left;
      if (left->op == TK_INTEGER) {
        codeInteger(parse, left, true, target);
        return target;
      }
      if (left->op == TK_FLOAT) {
        codeReal(v, left->value.token, true, target);
        return target;
      }
      Expr zero;
      memset(&zero, 0, sizeof(zero));
      zero.op = TK_INTEGER;
      zero.flags = EP_IntValue | EP_Leaf | EP_IsFalse;
      zero.value.intValue = 0;
      zero.height = 1;
      int r1 = tavrin3ExprCodeTemp(parse, &zero, &temp1);
      int r2 = tavrin3ExprCodeTemp(parse, left, &temp2);
      tavrin3VdbeAddOp3(v, OP_Subtract, r2, r1, target);
      break;
    }
    case TK_BITNOT:
    case TK_NOT: {
      int r1 = tavrin3ExprCodeTemp(parse, e->left, &temp1);
      tavrin3VdbeAddOp2(v, e->op, r1, target);
      break;
    }
    case TK_TRUTH: {
      // e->right is TRUE or FALSE; op2 is TK_IS or TK_ISNOT.
      int r1 = tavrin3ExprCodeTemp(parse, e->left, &temp1);
      bool isTrue = tavrin3ExprTruthValue(e->right);
      bool isNot = e->op2 == TK_ISNOT;
      // p4 inverts the truth of a non-NULL operand exactly when one of "the constant is TRUE"
      // and "the operator is IS" holds; p3 is the answer for a NULL operand, which the
      // interpreter stores as it is: true only for the IS NOT forms.
      tavrin3VdbeAddOp4Int(v, OP_IsTrue, r1, target, isNot ? 1 : 0, (isTrue != !isNot) ? 1 : 0);
      break;
    }
    case TK_ISNULL:
    case TK_NOTNULL: {
      tavrin3VdbeAddOp2(v, OP_Integer, 1, target);
      int r1 = tavrin3ExprCodeTemp(parse, e->left, &temp1);
      int addr = tavrin3VdbeAddOp1(v, e->op, r1);
      tavrin3VdbeAddOp2(v, OP_Integer, 0, target);
      tavrin3VdbeJumpHere(v, addr);
      break;
    }
    case TK_FUNCTION:
      return tavrin3ExprCodeFunction(parse, e, target);
    case TK_EXISTS:
    case TK_SELECT: {
      if (parse->db->mallocFailed) return 0;
      if (e->op == TK_SELECT && (e->flags & EP_xIsSelect) && e->listOrSelect.select) {
        int n = e->listOrSelect.select->result ? e->listOrSelect.select->result->count : 1;
        if (n != 1) {
          tavrin3ErrorMsg(parse, "sub-select returns %d columns - expected %d", n, 1);
          return target;
        }
      }
      return tavrin3CodeSubselect(parse, e);
    }
    case TK_SELECT_COLUMN: {
      Expr* sub = e->left;
      if (sub->op != TK_SELECT) return tavrin3ExprCodeTarget(parse, sub, target);
      // The subquery is coded once; its registers stay valid for every element.
      if (sub->op2 == 0) {
        sub->cursor = tavrin3CodeSubselect(parse, sub);
        sub->op2 = 1;
      }
      int n = sub->listOrSelect.select && sub->listOrSelect.select->result
                  ? sub->listOrSelect.select->result->count
                  : 0;
      if (e->joinOrOffset.offset != n && e->joinOrOffset.offset > 0) {
        tavrin3ErrorMsg(parse, "%d columns assigned %d values", e->joinOrOffset.offset, n);
        return target;
      }
      return sub->cursor + e->column;
    }
    case TK_IN: {
      int destIfFalse = tavrin3VdbeMakeLabel(parse);
      int destIfNull = tavrin3VdbeMakeLabel(parse);
      tavrin3VdbeAddOp2(v, OP_Null, 0, target);
      tavrin3ExprCodeIN(parse, e, destIfFalse, destIfNull);
      tavrin3VdbeAddOp2(v, OP_Integer, 1, target);
      tavrin3VdbeResolveLabel(v, destIfFalse);
      tavrin3VdbeAddOp2(v, OP_AddImm, target, 0);
      tavrin3VdbeResolveLabel(v, destIfNull);
      return target;
    }
    case TK_BETWEEN:
      tavrin3ExprCodeBetween(parse, e, target, nullptr, 0);
      return target;
    case TK_SPAN:
    case TK_COLLATE:
    case TK_UPLUS:
      return tavrin3ExprCodeTarget(parse, e->left, target);
    case TK_IF_NULL_ROW: {
      u8 factoring = parse->okConstFactor;
      parse->okConstFactor = 0;
      int addr = tavrin3VdbeAddOp3(v, OP_IfNullRow, e->cursor, 0, target);
      inReg = tavrin3ExprCodeTarget(parse, e->left, target);
      copyInto(parse, inReg, target, false);
      tavrin3VdbeJumpHere(v, addr);
      parse->okConstFactor = factoring;
      return target;
    }
    case TK_CASE:
      tavrin3ExprCodeCase(parse, e, target);
      return target;
    case TK_RAISE:
      tavrin3ExprCodeRaise(parse, e);
      tavrin3VdbeAddOp2(v, OP_Null, 0, target);
      return target;
    case TK_VECTOR:
      tavrin3ErrorMsg(parse, "row value misused");
      return target;
    default:
      tavrin3VdbeAddOp2(v, OP_Null, 0, target);
      return target;
  }
  tavrin3ReleaseTempReg(parse, temp1);
  tavrin3ReleaseTempReg(parse, temp2);
  return inReg;
}

void tavrin3ExprCode(Parse* parse, Expr* e, int target) {
  if (parse->vdbe == nullptr) return;
  if (e && e->op == TK_VECTOR) {
    tavrin3ErrorMsg(parse, "row value misused");
    return;
  }
  int inReg = tavrin3ExprCodeTarget(parse, e, target);
  if (inReg != target) {
    // A value in a register that belongs to someone else (a column or a factored constant) is
    // shared; a subquery's result is copied in full since later code may change it.
    Expr* x = e ? tavrin3ExprSkipCollateAndLikely(e) : nullptr;
    bool deep = x && (x->op == TK_SELECT || x->op == TK_SELECT_COLUMN || x->op == TK_REGISTER);
    copyInto(parse, inReg, target, deep);
  }
}

void tavrin3ExprCodeCopy(Parse* parse, Expr* e, int target) {
  if (parse->vdbe == nullptr) return;
  int inReg = tavrin3ExprCodeTarget(parse, e, target);
  copyInto(parse, inReg, target, true);
}

int tavrin3ExprCodeTemp(Parse* parse, Expr* e, int* tempReg) {
  Expr* x = e ? tavrin3ExprSkipCollateAndLikely(e) : nullptr;
  if (parse->okConstFactor && x && x->op != TK_REGISTER && tavrin3ExprIsConstantNotJoin(x)) {
    *tempReg = 0;
    return tavrin3ExprCodeRunJustOnce(parse, e, -1);
  }
  int reg = tavrin3GetTempReg(parse);
  int got = tavrin3ExprCodeTarget(parse, e, reg);
  if (got == reg) {
    *tempReg = reg;
  } else {
    tavrin3ReleaseTempReg(parse, reg);
    *tempReg = 0;
  }
  return got;
}

void tavrin3ExprCodeFactorable(Parse* parse, Expr* e, int target) {
  if (parse->okConstFactor && tavrin3ExprIsConstantNotJoin(e)) {
    tavrin3ExprCodeRunJustOnce(parse, e, target);
  } else {
    tavrin3ExprCodeCopy(parse, e, target);
  }
}

int tavrin3ExprCodeRunJustOnce(Parse* parse, Expr* e, int reg) {
  tavrin3_db* db = parse->db;
  ExprList* list = parse->constExprs;
  if (reg < 0 && list) {
    for (int i = 0; i < list->count; i++) {
      const ExprListItem& item = list->items[i];
      if ((item.itemFlags & ELIST_Reusable) && tavrin3ExprCompare(nullptr, item.expr, e, -1) == 0) {
        return item.u.reg;
      }
    }
  }
  Expr* copy = tavrin3ExprDup(db, e, 0);
  if (copy == nullptr) return reg < 0 ? ++parse->nMem : reg;
  if (copy->flags & EP_HasFunc) {
    // A function call is coded in place behind Once: its value is computed at the first pass of
    // this point rather than in the prologue, where a failing call would fail even a statement
    // that never reaches it.
    Vdbe* v = parse->vdbe;
    int addr = tavrin3VdbeAddOp0(v, OP_Once);
    u8 factoring = parse->okConstFactor;
    parse->okConstFactor = 0;
    if (reg < 0) reg = ++parse->nMem;
    if (!db->mallocFailed) tavrin3ExprCode(parse, copy, reg);
    parse->okConstFactor = factoring;
    tavrin3VdbeJumpHere(v, addr);
    tavrin3ExprDelete(db, copy);
    return reg;
  }
  bool reusable = reg < 0;
  if (reg < 0) reg = ++parse->nMem;
  list = tavrin3ExprListAppend(parse, list, copy);
  if (list) {
    ExprListItem& item = list->items[list->count - 1];
    item.u.reg = reg;
    if (reusable) item.itemFlags |= ELIST_Reusable;
  }
  parse->constExprs = list;
  return reg;
}

void tavrin3ExprCodeConstants(Parse* parse) {
  ExprList* list = parse->constExprs;
  if (list == nullptr) return;
  parse->constExprs = nullptr;
  u8 factoring = parse->okConstFactor;
  parse->okConstFactor = 0;
  for (int i = 0; i < list->count; i++) {
    tavrin3ExprCode(parse, list->items[i].expr, list->items[i].u.reg);
  }
  parse->okConstFactor = factoring;
  tavrin3ExprListDelete(parse->db, list);
}

int tavrin3ExprCodeExprList(Parse* parse, ExprList* list, int target, int srcReg, u8 flags) {
  if (list == nullptr) return 0;
  Vdbe* v = parse->vdbe;
  u8 copyOp = (flags & EXPR_CODE_COPY) ? OP_Copy : OP_SCopy;
  if (!parse->okConstFactor) flags &= (u8)~EXPR_CODE_FACTOR;
  int n = list->count;
  for (int i = 0; i < n; i++) {
    Expr* e = list->items[i].expr;
    int j = (flags & EXPR_CODE_REF) ? list->items[i].u.x.orderByCol : 0;
    if (j > 0) {
      if (flags & EXPR_CODE_OMIT_REF) {
        i--;
        n--;
      } else {
        tavrin3VdbeAddOp2(v, copyOp, j + srcReg - 1, target + i);
      }
    } else if ((flags & EXPR_CODE_FACTOR) && tavrin3ExprIsConstantNotJoin(e)) {
      tavrin3ExprCodeRunJustOnce(parse, e, target + i);
    } else {
      int inReg = tavrin3ExprCodeTarget(parse, e, target + i);
      if (inReg != target + i) {
        VdbeInstruction* last = tavrin3VdbeGetLastOp(v);
        // Consecutive shallow copies merge into one Copy of several registers when possible.
        if (copyOp == OP_Copy && last->opcode == OP_Copy && last->p1 + last->p3 + 1 == inReg &&
            last->p2 + last->p3 + 1 == target + i && last->p5 == 0) {
          last->p3++;
        } else {
          tavrin3VdbeAddOp2(v, copyOp, inReg, target + i);
        }
      }
    }
  }
  return n;
}

// ---- CASE

void tavrin3ExprCodeCase(Parse* parse, Expr* e, int target) {
  Vdbe* v = parse->vdbe;
  tavrin3_db* db = parse->db;
  ExprList* pairs = e->listOrSelect.list;
  if (pairs == nullptr) {
    tavrin3VdbeAddOp2(v, OP_Null, 0, target);
    return;
  }
  int endLabel = tavrin3VdbeMakeLabel(parse);
  int whenCount = pairs->count / 2;
  // With a base, each WHEN is base = value, the base evaluated once into a register that a
  // copy of the base reads.
  Expr* base = nullptr;
  int tempBase = 0;
  if (e->left) {
    base = tavrin3ExprDup(db, e->left, 0);
    if (base == nullptr) return;
    if (tavrin3ExprIsVector(base)) {
      tavrin3ErrorMsg(parse, "row value misused");
      tavrin3ExprDelete(db, base);
      return;
    }
    tavrin3ExprToRegister(base, tavrin3ExprCodeTemp(parse, base, &tempBase));
  }
  for (int i = 0; i < whenCount; i++) {
    Expr* when = pairs->items[2 * i].expr;
    int nextLabel = tavrin3VdbeMakeLabel(parse);
    if (base) {
      Expr cmp;
      memset(&cmp, 0, sizeof(cmp));
      cmp.op = TK_EQ;
      cmp.left = base;
      cmp.right = when;
      cmp.height = 2;
      tavrin3ExprIfFalse(parse, &cmp, nextLabel, JUMP_IF_NULL);
    } else {
      tavrin3ExprIfFalse(parse, when, nextLabel, JUMP_IF_NULL);
    }
    tavrin3ExprCode(parse, pairs->items[2 * i + 1].expr, target);
    tavrin3VdbeAddOp2(v, OP_Goto, 0, endLabel);
    tavrin3VdbeResolveLabel(v, nextLabel);
  }
  if (pairs->count % 2) {
    tavrin3ExprCode(parse, pairs->items[pairs->count - 1].expr, target);
  } else {
    tavrin3VdbeAddOp2(v, OP_Null, 0, target);
  }
  tavrin3VdbeResolveLabel(v, endLabel);
  tavrin3ReleaseTempReg(parse, tempBase);
  tavrin3ExprDelete(db, base);
}

// ---- RAISE

void tavrin3ExprCodeRaise(Parse* parse, Expr* e) {
  Vdbe* v = parse->vdbe;
  u8 action = (u8)e->affinity;
  if (!parse->codingTrigger && parse->nested == 0) {
    tavrin3ErrorMsg(parse, "RAISE() may only be used within a trigger-program");
    return;
  }
  const char* message = e->value.token;
  if (action == OE_Ignore) {
    tavrin3VdbeAddOp4(v, OP_Halt, TAVRIN_OK, OE_Ignore, 0, message, 0);
    if (message) tavrin3VdbeChangeP4(v, -1, message, 0);
    return;
  }
  if (action == OE_Abort) parse->mayAbort = 1;
  int code = parse->codingTrigger ? (TAVRIN_CONSTRAINT_FAILED | (7 << 8)) : TAVRIN_ERROR;
  tavrin3VdbeAddOp4(v, OP_Halt, code, action, 0, nullptr, 0);
  tavrin3VdbeChangeP4(v, -1, message ? message : "", 0);
  tavrin3VdbeChangeP5(v, 0);
}

// ---- BETWEEN

void tavrin3ExprCodeBetween(Parse* parse, Expr* e, int dest,
                            void (*jump)(Parse*, Expr*, int, int), int nullBehaviour) {
  tavrin3_db* db = parse->db;
  ExprList* bounds = e->listOrSelect.list;
  if (bounds == nullptr || bounds->count != 2) return;
  // x >= a AND x <= b with x evaluated once: both comparisons share a copy of x whose value node
  // reads the register x was coded into (its COLLATE wrapper, if any, stays in place).
  Expr* x = tavrin3ExprDup(db, e->left, 0);
  if (x == nullptr) return;
  int tempX = 0;
  if (!tavrin3ExprIsVector(x)) tavrin3ExprToRegister(x, tavrin3ExprCodeTemp(parse, x, &tempX));
  Expr geq, leq, both;
  memset(&geq, 0, sizeof(geq));
  memset(&leq, 0, sizeof(leq));
  memset(&both, 0, sizeof(both));
  geq.op = TK_GE;
  geq.left = x;
  geq.right = bounds->items[0].expr;
  geq.height = 2;
  leq.op = TK_LE;
  leq.left = x;
  leq.right = bounds->items[1].expr;
  leq.height = 2;
  both.op = TK_AND;
  both.left = &geq;
  both.right = &leq;
  both.height = 3;
  if (jump) {
    jump(parse, &both, dest, nullBehaviour);
  } else {
    int inReg = tavrin3ExprCodeTarget(parse, &both, dest);
    if (inReg != dest) tavrin3VdbeAddOp2(parse->vdbe, OP_SCopy, inReg, dest);
  }
  tavrin3ReleaseTempReg(parse, tempX);
  tavrin3ExprDelete(db, x);
}

void tavrin3ExprToRegister(Expr* e, int reg) {
  Expr* x = tavrin3ExprSkipCollateAndLikely(e);
  if (x == nullptr) return;
  x->op2 = x->op;
  x->op = TK_REGISTER;
  x->cursor = reg;
  x->flags &= ~EP_Skip;
}
