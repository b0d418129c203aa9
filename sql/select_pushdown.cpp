// Two WHERE rewrites of one SELECT: constant propagation (a column that a term fixes to a
// constant is replaced by that constant in the other terms, so that they can drive an index or
// fold) and the push-down of terms into a FROM subquery (filtering its rows before they are
// produced instead of after).
#include "api/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "sql/expr_code.h"
#include "sql/schema.h"
#include "sql/select_int.h"
#include "sql/tree_build.h"
#include "vm/coll_seq.h"

namespace {

// The terms of an AND tree, left to right.
template <typename F>
void forEachTerm(Expr* e, F&& f) {
  if (!e) return;
  if (e->op == TK_AND && !(e->flags & (EP_OuterOn | EP_InnerOn))) {
    forEachTerm(e->left, f);
    forEachTerm(e->right, f);
    return;
  }
  f(e);
}

// ---------------------------------------------------------------- constant propagation

struct ConstPair {
  Expr* column;  // the TK_COLUMN of the defining term
  Expr* value;   // its constant
  Expr* term;    // the defining term (not rewritten)
};

struct ConstScan {
  Parse* parse;
  u32 excluded;  // terms with these join flags are left alone
  ConstPair pairs[32];
  int n;
  int changed;
};

bool isBinary(const CollSeq* coll) { return !coll || tavrin3StrICmp(coll->name, "BINARY") == 0; }

// A column whose value a constant decides exactly: its affinity turns every value equal to the
// constant into that one value (a column without affinity may hold 1 and 1.0, which are equal
// and still differ, e.g. for typeof()).
bool fixableColumn(const Expr* e) {
  if (e->op != TK_COLUMN || (e->flags & EP_FixedCol) || !e->windowOrTable.table) return false;
  char aff = tavrin3ExprAffinity(e);
  return aff >= AFF_TEXT;
}

void findConstInWhere(ConstScan* scan, Expr* term) {
  if (term->op != TK_EQ || (term->flags & scan->excluded)) return;
  Expr* left = term->left;
  Expr* right = term->right;
  if (!left || !right) return;
  Expr* column = nullptr;
  Expr* value = nullptr;
  if (fixableColumn(left) && tavrin3ExprIsConstant(right)) {
    column = left;
    value = right;
  } else if (fixableColumn(right) && tavrin3ExprIsConstant(left)) {
    column = right;
    value = left;
  }
  if (!column) return;
  // The constant is compared as it is (no affinity of its own) and by bytes: the column then
  // holds exactly the constant with the column's affinity applied.
  if (tavrin3ExprAffinity(value) > AFF_BLOB && tavrin3ExprAffinity(value) != AFF_NONE) return;
  if (!isBinary(tavrin3ComparisonCollSeq(scan->parse, term))) return;
  for (int i = 0; i < scan->n; i++) {
    if (scan->pairs[i].column->cursor == column->cursor && scan->pairs[i].column->column == column->column) return;
  }
  if (scan->n < 32) scan->pairs[scan->n++] = ConstPair{column, value, term};
}

void propagateConstantExprRewrite(ConstScan* scan, Expr* e, const ConstPair* defining) {
  if (!e) return;
  if (e->op == TK_COLUMN && !(e->flags & EP_FixedCol)) {
    for (int i = 0; i < scan->n; i++) {
      const ConstPair* pc = &scan->pairs[i];
      if (pc->term == defining->term) continue;
      if (pc->column->cursor != e->cursor || pc->column->column != e->column) continue;
      Expr* value = tavrin3ExprDup(scan->parse->db, pc->value, 0);
      if (!value) return;
      e->left = value;
      e->flags |= EP_FixedCol;
      e->flags &= ~EP_Leaf;
      scan->changed++;
      return;
    }
    return;
  }
  if (e->flags & EP_Leaf) return;
  if (e->flags & EP_xIsSelect) {
    // Subqueries keep their own view of the column.
    if (e->op == TK_IN) propagateConstantExprRewrite(scan, e->left, defining);
    return;
  }
  propagateConstantExprRewrite(scan, e->left, defining);
  propagateConstantExprRewrite(scan, e->right, defining);
  if (e->listOrSelect.list) {
    for (int i = 0; i < e->listOrSelect.list->count; i++) {
      propagateConstantExprRewrite(scan, e->listOrSelect.list->items[i].expr, defining);
    }
  }
}

}  // namespace

void selectPropagateConstants(Parse* parse, Select* p) {
  if (!p->where || p->where->op != TK_AND) return;
  if (parse->db->optimizationFlags & kOptPropagateConst) return;
  ConstScan scan{};
  scan.parse = parse;
  // The ON terms of an outer join are tested on rows that WHERE has not filtered yet (and, for
  // the null row, on none): they neither give pairs nor take them.
  scan.excluded = EP_OuterOn;
  if (selectFromHasRightJoin(p->from)) scan.excluded |= EP_InnerOn;
  for (int round = 0; round < 8; round++) {
    scan.n = 0;
    scan.changed = 0;
    forEachTerm(p->where, [&](Expr* term) { findConstInWhere(&scan, term); });
    if (scan.n == 0) return;
    forEachTerm(p->where, [&](Expr* term) {
      if (term->flags & scan.excluded) return;
      ConstPair self{nullptr, nullptr, term};
      // The defining term keeps its column; in any other term the column reads the constant.
      if (term->op == TK_EQ) {
        for (int i = 0; i < scan.n; i++) {
          if (scan.pairs[i].term == term) {
            Expr* other = scan.pairs[i].column == term->left ? term->right : term->left;
            propagateConstantExprRewrite(&scan, other, &self);
            return;
          }
        }
      }
      propagateConstantExprRewrite(&scan, term, &self);
    });
    if (scan.changed == 0) return;
  }
}

// ---------------------------------------------------------------- push-down

namespace {

struct PushScan {
  int cursor;
  bool otherCursor;  // a column of another cursor, or something that must not be copied
};

bool onlyColumnsOf(const Expr* e, int cursor) {
  if (!e) return true;
  switch (e->op) {
    case TK_COLUMN:
    case TK_AGG_COLUMN:
    case TK_IF_NULL_ROW:
      if (e->cursor != cursor) return false;
      if (e->op != TK_IF_NULL_ROW) return true;
      break;
    case TK_AGG_FUNCTION:
    case TK_FUNCTION:
    case TK_VARIABLE:
    case TK_REGISTER:
      // A call might not give the same answer twice; parameters are fine but rare enough here.
      return e->op == TK_VARIABLE;
    default:
      break;
  }
  if (e->flags & EP_xIsSelect) return false;
  if (!onlyColumnsOf(e->left, cursor) || !onlyColumnsOf(e->right, cursor)) return false;
  if (e->listOrSelect.list) {
    for (int i = 0; i < e->listOrSelect.list->count; i++) {
      if (!onlyColumnsOf(e->listOrSelect.list->items[i].expr, cursor)) return false;
    }
  }
  return true;
}

bool usesColumnOf(const Expr* e, int cursor) {
  if (!e) return false;
  if (e->op == TK_COLUMN && e->cursor == cursor) return true;
  if (usesColumnOf(e->left, cursor) || usesColumnOf(e->right, cursor)) return true;
  if (!(e->flags & EP_xIsSelect) && e->listOrSelect.list) {
    for (int i = 0; i < e->listOrSelect.list->count; i++) {
      if (usesColumnOf(e->listOrSelect.list->items[i].expr, cursor)) return true;
    }
  }
  return false;
}

// Whether a copied result expression is safe to evaluate one more time per row.
bool plainValue(const Expr* e) {
  if (!e) return true;
  if (e->op == TK_FUNCTION || e->op == TK_AGG_FUNCTION) {
    // Aggregates are fine in HAVING; other calls might not repeat their answer.
    if (e->op == TK_FUNCTION) return false;
  }
  if (e->flags & EP_xIsSelect) return false;
  if (!plainValue(e->left) || !plainValue(e->right)) return false;
  if (e->listOrSelect.list) {
    for (int i = 0; i < e->listOrSelect.list->count; i++) {
      if (!plainValue(e->listOrSelect.list->items[i].expr)) return false;
    }
  }
  return true;
}

// Every column of `cursor` read by e: does each arm give it the affinity the subquery's table
// has (so that the term compares the arm's value as it compares the stored one)?
bool armAffinitiesAgree(const Expr* e, int cursor, Select* sub, const Table* table) {
  if (!e) return true;
  if (e->op == TK_COLUMN && e->cursor == cursor) {
    int k = e->column;
    if (k < 0 || k >= table->columnCount) return false;
    for (Select* arm = sub; arm; arm = arm->prior) {
      if (!arm->result || k >= arm->result->count) return false;
      Expr* r = arm->result->items[k].expr;
      if (!plainValue(r)) return false;
      char a = tavrin3ExprAffinity(r);
      char want = table->columns[k].affinity;
      if (a == AFF_NONE) a = AFF_BLOB;
      if (want == AFF_NONE) want = AFF_BLOB;
      if (a != want) return false;
    }
    return true;
  }
  if (!armAffinitiesAgree(e->left, cursor, sub, table) || !armAffinitiesAgree(e->right, cursor, sub, table)) {
    return false;
  }
  if (!(e->flags & EP_xIsSelect) && e->listOrSelect.list) {
    for (int i = 0; i < e->listOrSelect.list->count; i++) {
      if (!armAffinitiesAgree(e->listOrSelect.list->items[i].expr, cursor, sub, table)) return false;
    }
  }
  return true;
}

bool subqueryTakesTerms(Select* sub) {
  if (sub->flags & SF_Recursive) return false;
  for (Select* arm = sub; arm; arm = arm->prior) {
    if (arm->limit || arm->windows || arm->windowDefs) return false;
    if (arm->flags & (SF_Recursive | SF_Distinct)) return false;
    if (arm->prior && arm->op != SELECT_ALL) return false;
    for (int i = 0; arm->from && i < arm->from->count; i++) {
      if (arm->from->items[i].itemFlags & SRC_IsRecursive) return false;
    }
  }
  return true;
}

}  // namespace

int selectPushDownWhereTerms(Parse* parse, Select* p, int iFrom) {
  tavrin3_db* db = parse->db;
  if (db->optimizationFlags & kOptPushDown) return 0;
  if (!p->where) return 0;
  SrcItem* item = &p->from->items[iFrom];
  Select* sub = item->select;
  if (!sub || !item->table || !subqueryTakesTerms(sub)) return 0;
  if (selectFromHasRightJoin(p->from)) return 0;
  bool leftJoined = (item->joinType & JT_LEFT) != 0;
  int cursor = item->cursor;
  int pushed = 0;
  forEachTerm(p->where, [&](Expr* term) {
    if (db->mallocFailed) return;
    if (leftJoined) {
      // Only the join's own ON terms decide which rows of the subquery can match.
      if (!(term->flags & EP_OuterOn) || term->joinOrOffset.join != cursor) return;
    } else {
      if (term->flags & EP_OuterOn) return;
      if ((term->flags & EP_InnerOn) && term->joinOrOffset.join != cursor) return;
    }
    if (!usesColumnOf(term, cursor) || !onlyColumnsOf(term, cursor)) return;
    if (!armAffinitiesAgree(term, cursor, sub, item->table)) return;
    for (Select* arm = sub; arm; arm = arm->prior) {
      Expr* copy = tavrin3ExprDup(db, term, 0);
      if (!copy) return;
      selectMarkJoinTerm(copy, 0, 0);
      copy = selectSubstColumns(parse, copy, cursor, arm->result);
      bool aggregate = arm->groupBy || (arm->flags & SF_Aggregate) || selectHasAggregate(arm);
      if (aggregate) {
        arm->having = tavrin3ExprAnd(parse, arm->having, copy);
      } else {
        arm->where = tavrin3ExprAnd(parse, arm->where, copy);
      }
    }
    pushed++;
  });
  if (pushed) sub->flags |= SF_PushDown;
  return pushed;
}
