// Conditions as jumps (WHERE, ON, CASE, CHECK) and row-value comparisons.
#include <cstring>

#include "api/connection.h"
#include "sql/expr_int.h"
#include "sql/tree_build.h"
#include "vm/vdbe.h"

namespace {

// Comparison operators are numbered in pairs (ISNULL/NOTNULL, NE/EQ, GT/LE, LT/GE) so that the
// negation of one is its neighbour.
static_assert(TK_ISNULL % 2 == 0 && TK_NOTNULL == TK_ISNULL + 1 && TK_EQ == TK_NE + 1 &&
              TK_LE == TK_GT + 1 && TK_GE == TK_LT + 1 && TK_NE == TK_ISNULL + 2);
int oppositeComparison(int op) { return op ^ 1; }

bool alwaysTrue(const Expr* e) {
  return !(e->flags & EP_OuterOn) && tavrin3ExprIsTrue(e);
}
bool alwaysFalse(const Expr* e) {
  return !(e->flags & EP_OuterOn) && tavrin3ExprIsFalse(e);
}

bool isScalarComparison(const Expr* e) { return !tavrin3ExprIsVector(e->left); }

void codeTruthJump(Parse* parse, Expr* e, int dest, bool jumpWhenTrue) {
  bool isNot = e->op2 == TK_ISNOT;
  bool isTrue = tavrin3ExprTruthValue(e->right);
  bool sameSense = isTrue != isNot;  // x IS TRUE / x IS NOT FALSE: true exactly when x is
  if (jumpWhenTrue) {
    if (sameSense) {
      tavrin3ExprIfTrue(parse, e->left, dest, isNot ? JUMP_IF_NULL : FALL_IF_NULL);
    } else {
      tavrin3ExprIfFalse(parse, e->left, dest, isNot ? JUMP_IF_NULL : FALL_IF_NULL);
    }
  } else {
    if (sameSense) {
      tavrin3ExprIfFalse(parse, e->left, dest, isNot ? FALL_IF_NULL : JUMP_IF_NULL);
    } else {
      tavrin3ExprIfTrue(parse, e->left, dest, isNot ? FALL_IF_NULL : JUMP_IF_NULL);
    }
  }
}

}  // namespace

void tavrin3ExprIfTrue(Parse* parse, Expr* e, int dest, int jumpIfNull) {
  Vdbe* v = parse->vdbe;
  if (v == nullptr || e == nullptr || parse->db->mallocFailed) return;
  int temp1 = 0, temp2 = 0;
  switch (e->op) {
    case TK_AND:
    case TK_OR: {
      if (alwaysTrue(e)) {
        tavrin3VdbeAddOp2(v, OP_Goto, 0, dest);
      } else if (e->op == TK_AND) {
        int skip = tavrin3VdbeMakeLabel(parse);
        tavrin3ExprIfFalse(parse, e->left, skip, jumpIfNull ^ JUMP_IF_NULL);
        tavrin3ExprIfTrue(parse, e->right, dest, jumpIfNull);
        tavrin3VdbeResolveLabel(v, skip);
      } else {
        tavrin3ExprIfTrue(parse, e->left, dest, jumpIfNull);
        tavrin3ExprIfTrue(parse, e->right, dest, jumpIfNull);
      }
      return;
    }
    case TK_NOT:
      tavrin3ExprIfFalse(parse, e->left, dest, jumpIfNull);
      return;
    case TK_TRUTH:
      codeTruthJump(parse, e, dest, true);
      return;
    case TK_IS:
    case TK_ISNOT:
    case TK_LT:
    case TK_LE:
    case TK_GT:
    case TK_GE:
    case TK_NE:
    case TK_EQ: {
      if (!isScalarComparison(e)) break;
      int opcode = e->op;
      int flags = jumpIfNull;
      if (e->op == TK_IS || e->op == TK_ISNOT) {
        opcode = e->op == TK_IS ? OP_Eq : OP_Ne;
        flags = CMP_NULL_EQ;
      }
      int r1 = tavrin3ExprCodeTemp(parse, e->left, &temp1);
      int r2 = tavrin3ExprCodeTemp(parse, e->right, &temp2);
      tavrin3CodeCompare(parse, e->left, e->right, opcode, r1, r2, dest, flags,
                         (e->flags & EP_Commuted) != 0);
      tavrin3ReleaseTempReg(parse, temp1);
      tavrin3ReleaseTempReg(parse, temp2);
      return;
    }
    case TK_ISNULL:
    case TK_NOTNULL: {
      int r1 = tavrin3ExprCodeTemp(parse, e->left, &temp1);
      tavrin3VdbeAddOp2(v, e->op, r1, dest);
      tavrin3ReleaseTempReg(parse, temp1);
      return;
    }
    case TK_BETWEEN:
      tavrin3ExprCodeBetween(parse, e, dest, tavrin3ExprIfTrue, jumpIfNull);
      return;
    case TK_IN: {
      int destIfFalse = tavrin3VdbeMakeLabel(parse);
      int destIfNull = jumpIfNull ? dest : destIfFalse;
      tavrin3ExprCodeIN(parse, e, destIfFalse, destIfNull);
      tavrin3VdbeAddOp2(v, OP_Goto, 0, dest);
      tavrin3VdbeResolveLabel(v, destIfFalse);
      return;
    }
    default:
      break;
  }
  if (alwaysTrue(e)) {
    tavrin3VdbeAddOp2(v, OP_Goto, 0, dest);
  } else if (!alwaysFalse(e)) {
    int r1 = tavrin3ExprCodeTemp(parse, e, &temp1);
    tavrin3VdbeAddOp3(v, OP_If, r1, dest, jumpIfNull != 0);
    tavrin3ReleaseTempReg(parse, temp1);
  }
}

void tavrin3ExprIfFalse(Parse* parse, Expr* e, int dest, int jumpIfNull) {
  Vdbe* v = parse->vdbe;
  if (v == nullptr || e == nullptr || parse->db->mallocFailed) return;
  int temp1 = 0, temp2 = 0;
  switch (e->op) {
    case TK_AND:
    case TK_OR: {
      if (alwaysFalse(e)) {
        tavrin3VdbeAddOp2(v, OP_Goto, 0, dest);
      } else if (e->op == TK_AND) {
        tavrin3ExprIfFalse(parse, e->left, dest, jumpIfNull);
        tavrin3ExprIfFalse(parse, e->right, dest, jumpIfNull);
      } else {
        int skip = tavrin3VdbeMakeLabel(parse);
        tavrin3ExprIfTrue(parse, e->left, skip, jumpIfNull ^ JUMP_IF_NULL);
        tavrin3ExprIfFalse(parse, e->right, dest, jumpIfNull);
        tavrin3VdbeResolveLabel(v, skip);
      }
      return;
    }
    case TK_NOT:
      tavrin3ExprIfTrue(parse, e->left, dest, jumpIfNull);
      return;
    case TK_TRUTH:
      codeTruthJump(parse, e, dest, false);
      return;
    case TK_IS:
    case TK_ISNOT:
    case TK_LT:
    case TK_LE:
    case TK_GT:
    case TK_GE:
    case TK_NE:
    case TK_EQ: {
      if (!isScalarComparison(e)) break;
      int opcode;
      int flags = jumpIfNull;
      if (e->op == TK_IS || e->op == TK_ISNOT) {
        opcode = e->op == TK_IS ? OP_Ne : OP_Eq;
        flags = CMP_NULL_EQ;
      } else {
        opcode = oppositeComparison(e->op);
      }
      int r1 = tavrin3ExprCodeTemp(parse, e->left, &temp1);
      int r2 = tavrin3ExprCodeTemp(parse, e->right, &temp2);
      tavrin3CodeCompare(parse, e->left, e->right, opcode, r1, r2, dest, flags,
                         (e->flags & EP_Commuted) != 0);
      tavrin3ReleaseTempReg(parse, temp1);
      tavrin3ReleaseTempReg(parse, temp2);
      return;
    }
    case TK_ISNULL:
    case TK_NOTNULL: {
      int r1 = tavrin3ExprCodeTemp(parse, e->left, &temp1);
      tavrin3VdbeAddOp2(v, oppositeComparison(e->op), r1, dest);
      tavrin3ReleaseTempReg(parse, temp1);
      return;
    }
    case TK_BETWEEN:
      tavrin3ExprCodeBetween(parse, e, dest, tavrin3ExprIfFalse, jumpIfNull);
      return;
    case TK_IN: {
      if (jumpIfNull) {
        tavrin3ExprCodeIN(parse, e, dest, dest);
      } else {
        int destIfNull = tavrin3VdbeMakeLabel(parse);
        tavrin3ExprCodeIN(parse, e, dest, destIfNull);
        tavrin3VdbeResolveLabel(v, destIfNull);
      }
      return;
    }
    default:
      break;
  }
  if (alwaysFalse(e)) {
    tavrin3VdbeAddOp2(v, OP_Goto, 0, dest);
  } else if (!alwaysTrue(e)) {
    int r1 = tavrin3ExprCodeTemp(parse, e, &temp1);
    tavrin3VdbeAddOp3(v, OP_IfNot, r1, dest, jumpIfNull != 0);
    tavrin3ReleaseTempReg(parse, temp1);
  }
}

void tavrin3ExprIfFalseDup(Parse* parse, Expr* e, int dest, int jumpIfNull) {
  Expr* copy = tavrin3ExprDup(parse->db, e, 0);
  if (copy) tavrin3ExprIfFalse(parse, copy, dest, jumpIfNull);
  tavrin3ExprDelete(parse->db, copy);
}

// ---- row values

int tavrin3VectorElementRegister(Parse* parse, Expr* e, int i, Expr** element, int* tempReg) {
  *tempReg = 0;
  if (e->op == TK_VECTOR) {
    *element = e->listOrSelect.list->items[i].expr;
    return tavrin3ExprCodeTemp(parse, *element, tempReg);
  }
  if (e->op == TK_SELECT && (e->flags & EP_xIsSelect)) {
    // The caller has coded the subquery: its result registers start at e->cursor.
    Select* s = e->listOrSelect.select;
    *element = s && s->result && i < s->result->count ? s->result->items[i].expr : nullptr;
    return e->cursor + i;
  }
  *element = e;
  return tavrin3ExprCodeTemp(parse, e, tempReg);
}

void tavrin3CodeVectorCompare(Parse* parse, Expr* e, int target) {
  Vdbe* v = parse->vdbe;
  Expr* left = e->left;
  Expr* right = e->right;
  int n = tavrin3ExprVectorSize(left);
  if (n != tavrin3ExprVectorSize(right)) {
    tavrin3ErrorMsg(parse, "row value misused");
    return;
  }
  // A subquery on either side runs once; its registers then serve every pair.
  if (left->op == TK_SELECT) left->cursor = tavrin3CodeSubselect(parse, left);
  if (right->op == TK_SELECT) right->cursor = tavrin3CodeSubselect(parse, right);
  if (parse->nErr) return;

  int op = e->op;
  int isTrue = tavrin3VdbeMakeLabel(parse);
  int isFalse = tavrin3VdbeMakeLabel(parse);
  int isNull = tavrin3VdbeMakeLabel(parse);
  int end = tavrin3VdbeMakeLabel(parse);
  bool equality = op == TK_EQ || op == TK_NE || op == TK_IS || op == TK_ISNOT;
  if (equality) {
    // Equal when every pair is equal. A pair holding NULL makes the answer NULL unless some
    // other pair is definitely unequal, which makes it false however the NULLs compare.
    bool nullEq = op == TK_IS || op == TK_ISNOT;
    tavrin3VdbeAddOp2(v, OP_Integer, 1, target);
    for (int i = 0; i < n; i++) {
      Expr* l;
      Expr* r;
      int tl, tr;
      int rl = tavrin3VectorElementRegister(parse, left, i, &l, &tl);
      int rr = tavrin3VectorElementRegister(parse, right, i, &r, &tr);
      tavrin3CodeCompare(parse, l, r, OP_Ne, rl, rr, isFalse, nullEq ? CMP_NULL_EQ : 0,
                         (e->flags & EP_Commuted) != 0);
      if (!nullEq) {
        int next = tavrin3VdbeMakeLabel(parse);
        tavrin3CodeCompare(parse, l, r, OP_Eq, rl, rr, next, 0, (e->flags & EP_Commuted) != 0);
        // Reached only when a side of this pair is NULL.
        tavrin3VdbeAddOp2(v, OP_Null, 0, target);
        tavrin3VdbeResolveLabel(v, next);
      }
      tavrin3ReleaseTempReg(parse, tl);
      tavrin3ReleaseTempReg(parse, tr);
    }
    tavrin3VdbeAddOp2(v, OP_Goto, 0, end);
    tavrin3VdbeResolveLabel(v, isFalse);
    tavrin3VdbeAddOp2(v, OP_Integer, 0, target);
    tavrin3VdbeResolveLabel(v, end);
    if (op == TK_NE || op == TK_ISNOT) tavrin3VdbeAddOp2(v, OP_Not, target, target);
    tavrin3VdbeResolveLabel(v, isTrue);
    tavrin3VdbeResolveLabel(v, isNull);
    return;
  }
  // <, <=, >, >=: the first pair that is not equal decides with the strict operator; the last
  // pair decides with the operator itself. A NULL in a deciding pair makes the answer NULL.
  int strict = (op == TK_LT || op == TK_LE) ? OP_Lt : OP_Gt;
  for (int i = 0; i < n; i++) {
    Expr* l;
    Expr* r;
    int tl, tr;
    int rl = tavrin3VectorElementRegister(parse, left, i, &l, &tr);
    tl = tr;
    int rr = tavrin3VectorElementRegister(parse, right, i, &r, &tr);
    tavrin3VdbeAddOp2(v, OP_IsNull, rl, isNull);
    tavrin3VdbeAddOp2(v, OP_IsNull, rr, isNull);
    bool last = i == n - 1;
    tavrin3CodeCompare(parse, l, r, last ? op : strict, rl, rr, isTrue, 0,
                       (e->flags & EP_Commuted) != 0);
    if (!last) {
      int next = tavrin3VdbeMakeLabel(parse);
      tavrin3VdbeAddOp2(v, OP_ElseEq, 0, next);
      tavrin3VdbeAddOp2(v, OP_Goto, 0, isFalse);
      tavrin3VdbeResolveLabel(v, next);
    } else {
      tavrin3VdbeAddOp2(v, OP_Goto, 0, isFalse);
    }
    tavrin3ReleaseTempReg(parse, tl);
    tavrin3ReleaseTempReg(parse, tr);
  }
  tavrin3VdbeResolveLabel(v, isTrue);
  tavrin3VdbeAddOp2(v, OP_Integer, 1, target);
  tavrin3VdbeAddOp2(v, OP_Goto, 0, end);
  tavrin3VdbeResolveLabel(v, isFalse);
  tavrin3VdbeAddOp2(v, OP_Integer, 0, target);
  tavrin3VdbeAddOp2(v, OP_Goto, 0, end);
  tavrin3VdbeResolveLabel(v, isNull);
  tavrin3VdbeAddOp2(v, OP_Null, 0, target);
  tavrin3VdbeResolveLabel(v, end);
}
