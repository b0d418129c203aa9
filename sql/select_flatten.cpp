// Rewrites of a SELECT's FROM clause before it is compiled: LEFT JOINs whose right row can never
// be all-NULL become inner joins, and FROM-clause subqueries are merged into the query that
// reads them (their FROM items spliced in, their result expressions substituted for the column
// references). A subquery that is merged needs no table of its own and no separate program.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "sql/build.h"
#include "sql/expr_code.h"
#include "sql/prepare.h"
#include "sql/schema.h"
#include "sql/select_int.h"
#include "sql/tree_build.h"

// ---------------------------------------------------------------- shared helpers

namespace {

// Whether e is NULL whenever every column of `cursor` is NULL: a column of the cursor, or an
// operator that yields NULL when one operand does, over such a value.
bool nullWithColumnsOf(const Expr* e, int cursor) {
  if (!e) return false;
  switch (e->op) {
    case TK_COLUMN:
      return e->cursor == cursor && !(e->flags & EP_FixedCol);
    case TK_COLLATE:
    case TK_UPLUS:
    case TK_UMINUS:
    case TK_BITNOT:
      return nullWithColumnsOf(e->left, cursor);
    case TK_PLUS:
    case TK_MINUS:
    case TK_STAR:
    case TK_SLASH:
    case TK_REM:
    case TK_CONCAT:
    case TK_BITAND:
    case TK_BITOR:
    case TK_LSHIFT:
    case TK_RSHIFT:
      return nullWithColumnsOf(e->left, cursor) || nullWithColumnsOf(e->right, cursor);
    default:
      return false;
  }
}

}  // namespace

bool selectTermRejectsNullRow(const Expr* e, int cursor) {
  if (!e) return false;
  switch (e->op) {
    case TK_AND:
      return selectTermRejectsNullRow(e->left, cursor) || selectTermRejectsNullRow(e->right, cursor);
    case TK_OR:
      return selectTermRejectsNullRow(e->left, cursor) && selectTermRejectsNullRow(e->right, cursor);
    case TK_NOTNULL:
      return nullWithColumnsOf(e->left, cursor);
    case TK_EQ:
    case TK_NE:
    case TK_LT:
    case TK_LE:
    case TK_GT:
    case TK_GE:
      return nullWithColumnsOf(e->left, cursor) || nullWithColumnsOf(e->right, cursor);
    case TK_BETWEEN:
    case TK_IN:
      return nullWithColumnsOf(e->left, cursor);
    default:
      return false;
  }
}

void selectMarkJoinTerm(Expr* e, u32 flag, int cursor) {
  while (e) {
    e->flags = (e->flags & ~(EP_OuterOn | EP_InnerOn)) | flag;
    e->joinOrOffset.join = cursor;
    if (!(e->flags & EP_xIsSelect) && e->listOrSelect.list) {
      for (int i = 0; i < e->listOrSelect.list->count; i++) {
        selectMarkJoinTerm(e->listOrSelect.list->items[i].expr, flag, cursor);
      }
    }
    selectMarkJoinTerm(e->left, flag, cursor);
    e = e->right;
  }
}

bool selectFromHasRightJoin(const SrcList* from) {
  for (int i = 0; from && i < from->count; i++) {
    if (from->items[i].joinType & JT_RIGHT) return true;
  }
  return false;
}

// ---------------------------------------------------------------- join simplification

namespace {

bool whereRejectsNullRow(const Expr* where, int cursor) {
  if (!where) return false;
  if (where->op == TK_AND) {
    return whereRejectsNullRow(where->left, cursor) || whereRejectsNullRow(where->right, cursor);
  }
  // The ON terms of an outer join are tested before its null row exists: they prove nothing.
  if (where->flags & EP_OuterOn) return false;
  return selectTermRejectsNullRow(where, cursor);
}

// The ON terms of a join that became inner are ordinary join terms now.
void turnOuterOnInner(Expr* e, int cursor) {
  if (!e) return;
  if (e->op == TK_AND && !(e->flags & EP_OuterOn)) {
    turnOuterOnInner(e->left, cursor);
    turnOuterOnInner(e->right, cursor);
    return;
  }
  if ((e->flags & EP_OuterOn) && e->joinOrOffset.join == cursor) selectMarkJoinTerm(e, EP_InnerOn, cursor);
}

}  // namespace

void selectSimplifyJoins(Parse* parse, Select* p) {
  SrcList* from = p->from;
  if (!from || from->count < 2 || !p->where) return;
  if (parse->db->optimizationFlags & kOptSimplifyJoin) return;
  if (selectFromHasRightJoin(from)) return;
  // Right to left: the ON terms of a join made inner may in turn reject the null row of an
  // item further left (t1 LEFT JOIN t2 ON .. LEFT JOIN t3 ON t3.x = t2.y WHERE t3.z = 1).
  for (int i = from->count - 1; i >= 1; i--) {
    SrcItem* item = &from->items[i];
    if (!(item->joinType & JT_LEFT)) continue;
    if (!whereRejectsNullRow(p->where, item->cursor)) continue;
    item->joinType &= static_cast<u8>(~(JT_LEFT | JT_OUTER));
    turnOuterOnInner(p->where, item->cursor);
  }
}

// ---------------------------------------------------------------- substitution

namespace {

struct Subst {
  Parse* parse;
  int cursor;         // the subquery's FROM item
  int newCursor;      // where that item's join terms now belong
  ExprList* result;   // the subquery's result expressions
  int nullRowCursor;  // >= 0: the subquery sits on the right of a LEFT JOIN over this cursor
};

Expr* substExpr(Subst* s, Expr* e);
void substSelect(Subst* s, Select* p);

void substList(Subst* s, ExprList* list) {
  for (int i = 0; list && i < list->count; i++) list->items[i].expr = substExpr(s, list->items[i].expr);
}

Expr* substExpr(Subst* s, Expr* e) {
  if (!e) return nullptr;
  tavrin3_db* db = s->parse->db;
  if ((e->flags & (EP_OuterOn | EP_InnerOn)) && e->joinOrOffset.join == s->cursor) {
    e->joinOrOffset.join = s->newCursor;
  }
  if (e->op == TK_IF_NULL_ROW && e->cursor == s->cursor) {
    // A wrapper from an earlier merge asked about the subquery's null row: the subquery sits
    // on the right of the same LEFT JOIN, now through its one item.
    e->cursor = s->newCursor;
  }
  if (e->op == TK_COLUMN && e->cursor == s->cursor && !(e->flags & EP_FixedCol)) {
    int k = e->column;
    if (k < 0 || k >= s->result->count) return e;
    Expr* with = s->result->items[k].expr;
    Expr* copy = tavrin3ExprDup(db, with, 0);
    if (!copy) return e;
    if (s->nullRowCursor >= 0 && !(copy->op == TK_COLUMN && copy->cursor == s->nullRowCursor)) {
      // On the padded row of the outer join the subquery's row is all NULL: so is this value,
      // whatever the expression (a constant, a computation over the inner row).
      Expr* wrap = tavrin3Expr(db, TK_IF_NULL_ROW, nullptr);
      if (!wrap) {
        tavrin3ExprDelete(db, copy);
        return e;
      }
      wrap->affinity = tavrin3ExprAffinity(copy);
      wrap->cursor = s->nullRowCursor;
      wrap->left = copy;
      wrap->flags &= ~EP_Leaf;
      wrap->flags |= copy->flags & EP_Propagate;
      wrap->height = copy->height + 1;
      copy = wrap;
    }
    if (e->flags & (EP_OuterOn | EP_InnerOn)) {
      selectMarkJoinTerm(copy, e->flags & (EP_OuterOn | EP_InnerOn), e->joinOrOffset.join);
    }
    tavrin3ExprDelete(db, e);
    return copy;
  }
  if (e->flags & EP_Leaf) return e;
  e->left = substExpr(s, e->left);
  e->right = substExpr(s, e->right);
  if (e->flags & EP_xIsSelect) {
    substSelect(s, e->listOrSelect.select);
  } else {
    substList(s, e->listOrSelect.list);
  }
  if ((e->flags & EP_WinFunc) && e->windowOrTable.window) {
    // An aggregate's FILTER (and a window's terms) hang off its window.
    Window* w = e->windowOrTable.window;
    substList(s, w->partition);
    substList(s, w->orderBy);
    w->filter = substExpr(s, w->filter);
    w->start = substExpr(s, w->start);
    w->end = substExpr(s, w->end);
  }
  if (e->left) e->flags |= e->left->flags & EP_Propagate;
  if (e->right) e->flags |= e->right->flags & EP_Propagate;
  int h = 0;
  if (e->left && e->left->height > h) h = e->left->height;
  if (e->right && e->right->height > h) h = e->right->height;
  if (h + 1 > e->height) e->height = h + 1;
  return e;
}

void substSelect(Subst* s, Select* p) {
  for (; p; p = p->prior) {
    substList(s, p->result);
    substList(s, p->groupBy);
    substList(s, p->orderBy);
    p->where = substExpr(s, p->where);
    p->having = substExpr(s, p->having);
    for (int i = 0; p->from && i < p->from->count; i++) {
      SrcItem* item = &p->from->items[i];
      substSelect(s, item->select);
      if (!(item->itemFlags & SRC_Using)) item->onOrUsing.on = substExpr(s, item->onOrUsing.on);
      if (item->itemFlags & SRC_TabFunc) substList(s, item->indexedOrArgs.funcArgs);
    }
  }
}

// Frees one FROM item (through a list of one, the only way items are freed).
void freeSrcItem(tavrin3_db* db, SrcItem* item) {
  auto* one = static_cast<SrcList*>(tavrin3DbMallocRawNN(db, sizeof(SrcList) + sizeof(SrcItem)));
  if (!one) return;  // leaked only when memory is already gone
  one->count = 1;
  one->capacity = 1;
  std::memcpy(&one->items[0], item, sizeof(SrcItem));
  tavrin3SrcListDelete(db, one);
}

bool isVirtualItem(const SrcItem* item) { return item->table && tavrin3IsVirtual(item->table); }

}  // namespace

Expr* selectSubstColumns(Parse* parse, Expr* e, int cursor, ExprList* result) {
  Subst s{parse, cursor, cursor, result, -1};
  return substExpr(&s, e);
}

// ---------------------------------------------------------------- flattening

bool selectIsMaterializedCte(const SrcItem* item) {
  return item->select && (item->select->flags & SF_MaterializeCte) != 0;
}

bool selectIsCompoundArm(const Select* p) {
  // An arm being compiled on its own has lost its prior for the time, not its operator.
  return p->prior || p->next || p->op != TK_SELECT || (p->flags & SF_Compound);
}

bool selectFlattenSubquery(Parse* parse, Select* p, int iFrom, bool isAgg, bool orderIgnored) {
  tavrin3_db* db = parse->db;
  if (db->optimizationFlags & kOptQueryFlattener) return false;
  SrcList* from = p->from;
  SrcItem* item = &from->items[iFrom];
  Select* sub = item->select;
  if (!sub || sub->prior) return false;
  if (p->windows || p->windowDefs || sub->windows || sub->windowDefs) return false;
  if (!sub->from || sub->from->count == 0) return false;
  if (sub->flags & (SF_Distinct | SF_Recursive)) return false;
  if (item->itemFlags & SRC_IsRecursive) return false;
  // An aggregate subquery produces one row per group, not one per row of its FROM clause.
  if (sub->groupBy || sub->having || (sub->flags & (SF_Aggregate | SF_HasAgg)) || selectHasAggregate(sub)) {
    return false;
  }
  if (sub->with) return false;  // its FROM items may name its own common table expressions
  bool inCompound = selectIsCompoundArm(p);
  if (sub->limit) {
    // p->limitReg: the LIMIT of the compound p is an arm of, already counting.
    if (p->limit || p->limitReg || p->offsetReg || sub->limit->right || inCompound || isAgg || from->count > 1 ||
        p->where || (p->flags & SF_Distinct)) {
      return false;
    }
    // The LIMIT keeps the first rows in the subquery's order: not for a destination that
    // drops the ORDER BY it would move into.
    if (orderIgnored && sub->orderBy) return false;
  }
  if (p->orderBy && sub->orderBy) return false;
  if (isAgg && sub->orderBy) return false;
  if (inCompound && sub->orderBy) return false;  // an arm of a compound cannot take an ORDER BY
  if (selectFromHasRightJoin(from) || selectFromHasRightJoin(sub->from)) return false;
  bool rightOfLeft = (item->joinType & JT_LEFT) != 0;
  if (rightOfLeft) {
    if (sub->from->count != 1 || isVirtualItem(&sub->from->items[0]) || (p->flags & SF_Distinct)) return false;
    if (isAgg) {
      // A grouped row is produced after the loops, when the inner cursor no longer tells
      // whether it was on its null row: only plain columns of the inner table may be taken.
      int inner = sub->from->items[0].cursor;
      for (int k = 0; k < sub->result->count; k++) {
        const Expr* r = sub->result->items[k].expr;
        if (!(r && r->op == TK_COLUMN && r->cursor == inner)) return false;
      }
    }
  }
  if (selectIsMaterializedCte(item)) return false;
  if (tavrin3AuthCheck(parse, kAuthSelect, nullptr, nullptr, nullptr) != TAVRIN_OK) return false;

  // Room for the spliced list first: nothing has changed yet if it cannot be had.
  int nSub = sub->from->count;
  int nNew = from->count - 1 + nSub;
  auto* list = static_cast<SrcList*>(
      tavrin3DbMallocRawNN(db, sizeof(SrcList) + sizeof(SrcItem) * static_cast<u64>(nNew)));
  if (!list) return false;

  SrcItem* first = &sub->from->items[0];
  Subst s{parse, item->cursor, first->cursor, sub->result, rightOfLeft ? first->cursor : -1};
  substList(&s, p->result);
  substList(&s, p->groupBy);
  substList(&s, p->orderBy);
  p->where = substExpr(&s, p->where);
  p->having = substExpr(&s, p->having);
  for (int i = 0; i < from->count; i++) {
    if (i == iFrom) continue;
    substSelect(&s, from->items[i].select);
  }

  Expr* subWhere = sub->where;
  sub->where = nullptr;
  if (subWhere && rightOfLeft) {
    // Tested with the join's ON terms, before the null row: a WHERE of the subquery that fails
    // still pads the outer row instead of dropping it.
    selectMarkJoinTerm(subWhere, EP_OuterOn, first->cursor);
  }
  p->where = tavrin3ExprAnd(parse, subWhere, p->where);
  if (sub->orderBy && orderIgnored) {
    tavrin3ExprListDelete(db, sub->orderBy);
    sub->orderBy = nullptr;
  }
  if (sub->orderBy) {
    // Only a query without ORDER BY of its own gets here: the rows keep the subquery's order
    // (which also decides the rows a moved LIMIT keeps).
    p->orderBy = sub->orderBy;
    sub->orderBy = nullptr;
    for (int i = 0; i < p->orderBy->count; i++) p->orderBy->items[i].u.x.orderByCol = 0;
  }
  if (sub->limit) {
    p->limit = sub->limit;
    sub->limit = nullptr;
  }

  u8 joinType = item->joinType;
  list->count = nNew;
  list->capacity = nNew;
  int k = 0;
  for (int i = 0; i < iFrom; i++) list->items[k++] = from->items[i];
  for (int i = 0; i < nSub; i++) list->items[k++] = sub->from->items[i];
  for (int i = iFrom + 1; i < from->count; i++) list->items[k++] = from->items[i];
  list->items[iFrom].joinType = static_cast<u8>((list->items[iFrom].joinType & ~(JT_LEFT | JT_OUTER | JT_INNER |
                                                                                 JT_CROSS | JT_NATURAL)) |
                                                joinType);
  sub->from->count = 0;
  SrcItem old = *item;
  tavrin3DbFreeNN(db, from);
  p->from = list;
  freeSrcItem(db, &old);
  return true;
}

// ---------------------------------------------------------------- common table expression hints

namespace {

struct CteScope {
  const With* with;
  const CteScope* outer;
  const Cte* self;  // the CTE whose body is being walked (its own name is not a use)
};

// References seen per CTE (only the first 64 CTEs of a statement are counted).
struct CteUses {
  const Cte* cte[64];
  int n;
};

struct CteWalk {
  const CteScope* scope;
  CteUses* uses;
};

void markSelectCtes(Select* s, const CteScope* scope, CteUses* uses);

int cteWalkExpr(Walker* w, Expr* e) {
  if ((e->flags & EP_xIsSelect) && e->listOrSelect.select) {
    auto* cw = static_cast<CteWalk*>(w->u.ptr);
    markSelectCtes(e->listOrSelect.select, cw->scope, cw->uses);
    if (e->left) tavrin3WalkExpr(w, e->left);
    return WRC_Prune;
  }
  return WRC_Continue;
}

Cte* findCte(const CteScope* scope, const char* name) {
  for (; scope; scope = scope->outer) {
    if (!scope->with) continue;
    for (int i = 0; i < scope->with->count; i++) {
      Cte* cte = const_cast<Cte*>(&scope->with->ctes[i]);
      if (tavrin3StrICmp(cte->name, name) == 0) return cte == scope->self ? nullptr : cte;
    }
  }
  return nullptr;
}

void noteUse(Cte* cte, CteUses* uses) {
  for (int i = 0; i < uses->n; i++) {
    if (uses->cte[i] == cte) {
      // Named twice: filled once and shared, unless written NOT MATERIALIZED.
      if (cte->materialize != CTE_MatNo) cte->select->flags |= SF_MaterializeCte;
      return;
    }
  }
  if (uses->n < 64) uses->cte[uses->n++] = cte;
}

void markSelectCtes(Select* s, const CteScope* scope, CteUses* uses) {
  for (; s; s = s->prior) {
    CteScope inner{s->with, scope, nullptr};
    const CteScope* here = s->with ? &inner : scope;
    if (s->with) {
      for (int i = 0; i < s->with->count; i++) {
        Cte* cte = &s->with->ctes[i];
        if (!cte->select) continue;
        if (cte->materialize == CTE_MatYes) cte->select->flags |= SF_MaterializeCte;
        if (cte->materialize == CTE_MatNo) cte->select->flags |= SF_NoMaterializeCte;
        CteScope body{s->with, scope, cte};
        markSelectCtes(cte->select, &body, uses);
      }
    }
    for (int i = 0; s->from && i < s->from->count; i++) {
      SrcItem* item = &s->from->items[i];
      if (item->select) {
        markSelectCtes(item->select, here, uses);
      } else if (item->name && !item->database) {
        Cte* cte = findCte(here, item->name);
        if (cte && cte->select) noteUse(cte, uses);
      }
    }
    CteWalk cw{here, uses};
    Walker w{};
    w.exprCallback = cteWalkExpr;
    w.u.ptr = &cw;
    tavrin3WalkSelectExpr(&w, s);
  }
}

}  // namespace

void selectMarkCteHints(Select* s) {
  CteUses uses;
  uses.n = 0;
  markSelectCtes(s, nullptr, &uses);
}

namespace {

// Cursor numbers of a copied query: every FROM item of the copy (at any depth) gets a new one,
// and every reference follows, so that the copy and the original never share a cursor.
struct Renumber {
  int from[256];
  int to[256];
  int n;
};

int renumberCollect(Walker* w, Select* s) {
  auto* r = static_cast<Renumber*>(w->u.ptr);
  for (int i = 0; s->from && i < s->from->count; i++) {
    SrcItem* item = &s->from->items[i];
    if (item->cursor < 0) continue;
    bool known = false;
    for (int k = 0; k < r->n; k++) known = known || r->from[k] == item->cursor;
    if (known) continue;
    // Past 256 items a cursor keeps its number: the arms run one after the other, so a number
    // they share is never open for both at once.
    if (r->n == 256) return WRC_Continue;
    r->from[r->n] = item->cursor;
    r->to[r->n++] = w->parse->nTab++;
  }
  return WRC_Continue;
}

int mapCursor(const Renumber* r, int cursor) {
  for (int k = 0; k < r->n; k++) {
    if (r->from[k] == cursor) return r->to[k];
  }
  return cursor;
}

int renumberSelect(Walker* w, Select* s) {
  auto* r = static_cast<Renumber*>(w->u.ptr);
  for (int i = 0; s->from && i < s->from->count; i++) {
    SrcItem* item = &s->from->items[i];
    item->cursor = mapCursor(r, item->cursor);
  }
  return WRC_Continue;
}

int renumberExpr(Walker* w, Expr* e) {
  auto* r = static_cast<Renumber*>(w->u.ptr);
  if (e->op == TK_COLUMN || e->op == TK_AGG_COLUMN || e->op == TK_IF_NULL_ROW) e->cursor = mapCursor(r, e->cursor);
  if (e->flags & (EP_OuterOn | EP_InnerOn)) e->joinOrOffset.join = mapCursor(r, e->joinOrOffset.join);
  return WRC_Continue;
}

void renumberCursors(Parse* parse, Select* s) {
  Renumber r{};
  Walker w{};
  w.parse = parse;
  w.exprCallback = tavrin3ExprWalkNoop;
  w.selectCallback = renumberCollect;
  w.u.ptr = &r;
  tavrin3WalkSelect(&w, s);
  w.exprCallback = renumberExpr;
  w.selectCallback = renumberSelect;
  tavrin3WalkSelect(&w, s);
}

// Whether S is a UNION ALL of plain arms whose result columns all have the affinity of the
// subquery's table (each arm's rows then read as the table's would).
bool isPlainUnionAll(Select* sub, const Table* table, int* nArms) {
  int n = 0;
  for (Select* arm = sub; arm; arm = arm->prior) {
    n++;
    if (arm->prior && arm->op != SELECT_ALL) return false;
    if (arm->flags & (SF_Distinct | SF_Recursive | SF_Aggregate | SF_HasAgg)) return false;
    if (arm->groupBy || arm->having || selectHasAggregate(arm)) return false;
    if (!arm->from || arm->from->count == 0 || arm->windows || arm->windowDefs || arm->with) return false;
    if (arm != sub && (arm->orderBy || arm->limit)) return false;
    if (!arm->result || arm->result->count != table->columnCount) return false;
    for (int k = 0; k < table->columnCount; k++) {
      char a = tavrin3ExprAffinity(arm->result->items[k].expr);
      char want = table->columns[k].affinity;
      if (a == AFF_NONE) a = AFF_BLOB;
      if (want == AFF_NONE) want = AFF_BLOB;
      if (a != want) return false;
    }
  }
  *nArms = n;
  return n > 1;
}

}  // namespace

bool selectFlattenUnionAll(Parse* parse, Select* p, int iFrom, bool isAgg) {
  tavrin3_db* db = parse->db;
  if (db->optimizationFlags & kOptQueryFlattener) return false;
  SrcList* from = p->from;
  SrcItem* item = &from->items[iFrom];
  Select* sub = item->select;
  if (!sub || !sub->prior || !item->table) return false;
  if (sub->orderBy || sub->limit) return false;
  if (isAgg || (p->flags & (SF_Distinct | SF_Recursive)) || p->groupBy || p->having) return false;
  if (selectIsCompoundArm(p) || p->windows || p->windowDefs) return false;
  if (item->joinType & (JT_LEFT | JT_RIGHT)) return false;
  if (iFrom + 1 < from->count && (from->items[iFrom + 1].joinType & JT_RIGHT)) return false;
  if (item->itemFlags & SRC_IsRecursive) return false;
  if (selectIsMaterializedCte(item)) return false;
  int nArms = 0;
  if (!isPlainUnionAll(sub, item->table, &nArms)) return false;
  for (int i = 0; p->orderBy && i < p->orderBy->count; i++) {
    // The compound sorts by its result columns only.
    if (p->orderBy->items[i].u.x.orderByCol == 0) return false;
  }
  if (from->count > 1) {
    if (db->optimizationFlags & kOptFlattenUnionAll) return false;
    if (parse->nSelect + static_cast<u32>(nArms) * 2 > 500) return false;
  }
  if (tavrin3AuthCheck(parse, kAuthSelect, nullptr, nullptr, nullptr) != TAVRIN_OK) return false;

  // One copy of p per further arm, made while the subquery is out of p (nothing to copy twice).
  int nCopies = nArms - 1;
  auto** copies = static_cast<Select**>(tavrin3DbMallocZero(db, sizeof(Select*) * static_cast<u64>(nCopies)));
  if (!copies) return false;
  item->select = nullptr;
  bool failed = false;
  for (int j = 0; j < nCopies && !failed; j++) {
    copies[j] = tavrin3SelectDup(db, p, 0);
    failed = copies[j] == nullptr;
  }
  item->select = sub;
  if (failed) {
    for (int j = 0; j < nCopies; j++) tavrin3SelectDelete(db, copies[j]);
    tavrin3DbFree(db, copies);
    return false;
  }
  // Arms from the last (sub itself, which p keeps) to the first; copy j takes arm j + 1.
  Select* arm = sub->prior;
  sub->prior = nullptr;
  sub->op = TK_SELECT;
  for (int j = 0; j < nCopies; j++) {
    Select* next = arm->prior;
    arm->prior = nullptr;
    arm->next = nullptr;
    arm->op = TK_SELECT;
    Select* copy = copies[j];
    copy->from->items[iFrom].select = arm;
    tavrin3ExprListDelete(db, copy->orderBy);
    copy->orderBy = nullptr;
    tavrin3ExprDelete(db, copy->limit);
    copy->limit = nullptr;
    renumberCursors(parse, copy);
    arm = next;
  }
  sub->next = nullptr;
  // p (the last arm of the new compound) keeps ORDER BY and LIMIT, which apply to all of it.
  Select* later = p;
  for (int j = 0; j < nCopies; j++) {
    later->prior = copies[j];
    later->op = SELECT_ALL;
    copies[j]->next = later;
    later = copies[j];
  }
  later->prior = nullptr;
  later->op = TK_SELECT;
  tavrin3DbFree(db, copies);
  return true;
}
