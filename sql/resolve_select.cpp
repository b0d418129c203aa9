// Name resolution of SELECTs: result lists, WHERE, GROUP BY, HAVING, ORDER BY (numbers, aliases,
// expressions), compounds, windows, and the DDL expressions resolved against their own table.
#include <cstring>

#include "core/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "func/function.h"
#include "sql/build.h"
#include "sql/expr_int.h"
#include "sql/resolve.h"
#include "sql/resolve_int.h"
#include "sql/schema.h"
#include "sql/tree_build.h"

namespace {

const char* compoundOpName(int op) {
  switch (op) {
    case SELECT_ALL:
      return "UNION ALL";
    case SELECT_EXCEPT:
      return "EXCEPT";
    case SELECT_INTERSECT:
      return "INTERSECT";
    default:
      return "UNION";
  }
}

// Depth (scopes outward from sc) of the scope whose FROM holds cursor, or -1.
int scopeDepthOfCursor(ResolveScope* sc, int cursor) {
  int depth = 0;
  for (ResolveScope* s = sc; s; s = s->next, depth++) {
    if (s->srcList) {
      for (int i = 0; i < s->srcList->count; i++) {
        if (s->srcList->items[i].cursor == cursor) return depth;
      }
    }
  }
  return -1;
}

void minColumnDepth(ResolveScope* sc, Expr* e, int* best) {
  if (e == nullptr) return;
  if (e->op == TK_COLUMN || e->op == TK_AGG_COLUMN) {
    int d = scopeDepthOfCursor(sc, e->cursor);
    if (d >= 0 && (*best < 0 || d < *best)) *best = d;
    return;
  }
  minColumnDepth(sc, e->left, best);
  minColumnDepth(sc, e->right, best);
  if (!(e->flags & EP_xIsSelect) && e->listOrSelect.list) {
    ExprList* list = e->listOrSelect.list;
    for (int i = 0; i < list->count; i++) minColumnDepth(sc, list->items[i].expr, best);
  }
  if ((e->flags & EP_WinFunc) && e->windowOrTable.window) {
    minColumnDepth(sc, e->windowOrTable.window->filter, best);
  }
}

// A window of a ranking function gets its fixed frame.
struct FixedFrame {
  const char* name;
  u8 unit, start, end;
};
constexpr FixedFrame kFixedFrames[] = {
    {"row_number", FRAME_ROWS, BOUND_UNBOUNDED, BOUND_CURRENT},
    {"dense_rank", FRAME_RANGE, BOUND_UNBOUNDED, BOUND_CURRENT},
    {"rank", FRAME_RANGE, BOUND_UNBOUNDED, BOUND_CURRENT},
    {"percent_rank", FRAME_GROUPS, BOUND_CURRENT, BOUND_UNBOUNDED},
    {"cume_dist", FRAME_GROUPS, BOUND_FOLLOWING, BOUND_UNBOUNDED},
    {"ntile", FRAME_ROWS, BOUND_CURRENT, BOUND_UNBOUNDED},
    {"lead", FRAME_ROWS, BOUND_UNBOUNDED, BOUND_UNBOUNDED},
    {"lag", FRAME_ROWS, BOUND_UNBOUNDED, BOUND_CURRENT},
};

}  // namespace

int tavrin3AggregateDepth(ResolveScope* sc, Expr* e) {
  int best = -1;
  if (!(e->flags & EP_xIsSelect) && e->listOrSelect.list) {
    ExprList* list = e->listOrSelect.list;
    for (int i = 0; i < list->count; i++) minColumnDepth(sc, list->items[i].expr, &best);
  }
  if ((e->flags & EP_WinFunc) && e->windowOrTable.window) {
    minColumnDepth(sc, e->windowOrTable.window->filter, &best);
  }
  return best < 0 ? 0 : best;
}

int tavrin3ResolveWindow(ResolveScope* sc, Expr* e, Window* win, FunctionDef* def) {
  Parse* parse = sc->parse;
  tavrin3_db* db = parse->db;
  if (win->frameUnit == FRAME_FILTER_ONLY) {
    u32 saved = sc->flags;
    sc->flags &= ~NC_AllowAgg;
    int rc = win->filter ? tavrin3ResolveExprInScope(sc, &win->filter) : 0;
    sc->flags = saved | (sc->flags & NC_VarSelect);
    return rc;
  }
  Select* owner = sc->winSelect;
  // OVER name, or a definition based on a named one.
  const char* refName = win->name && !win->partition && !win->orderBy && win->frameUnit == 0
                            ? win->name
                            : win->baseName;
  if (refName) {
    Window* named = nullptr;
    for (Window* w = owner ? owner->windowDefs : nullptr; w; w = w->next) {
      if (w->name && tavrin3StrICmp(w->name, refName) == 0) {
        named = w;
        break;
      }
    }
    if (named == nullptr) {
      tavrin3ErrorMsg(parse, "no such window: %s", refName);
      return 1;
    }
    if (win->partition == nullptr) win->partition = tavrin3ExprListDup(db, named->partition, 0);
    if (win->orderBy == nullptr) win->orderBy = tavrin3ExprListDup(db, named->orderBy, 0);
    if (win->frameUnit == 0 || refName == win->name) {
      win->frameUnit = named->frameUnit;
      win->startType = named->startType;
      win->endType = named->endType;
      win->exclude = named->exclude;
      tavrin3ExprDelete(db, win->start);
      tavrin3ExprDelete(db, win->end);
      win->start = tavrin3ExprDup(db, named->start, 0);
      win->end = tavrin3ExprDup(db, named->end, 0);
    }
  }
  if (win->frameUnit == FRAME_RANGE && (win->start || win->end) &&
      (win->orderBy == nullptr || win->orderBy->count != 1)) {
    tavrin3ErrorMsg(parse, "RANGE with offset PRECEDING/FOLLOWING requires one ORDER BY expression");
    return 1;
  }
  if (win->filter && def->final == nullptr) {
    tavrin3ErrorMsg(parse, "FILTER clause may only be used with aggregate window functions");
    return 1;
  }
  if ((def->flags & FUNC_WINDOW) && def->name) {
    for (const FixedFrame& f : kFixedFrames) {
      if (strcmp(def->name, f.name) != 0) continue;
      tavrin3ExprDelete(db, win->start);
      tavrin3ExprDelete(db, win->end);
      win->start = win->end = nullptr;
      win->frameUnit = f.unit;
      win->startType = f.start;
      win->endType = f.end;
      win->exclude = EXCLUDE_NONE;
      if (f.start == BOUND_FOLLOWING) win->start = tavrin3ExprInt32(db, 1);
      break;
    }
  }
  u32 saved = sc->flags;
  sc->flags &= ~NC_AllowWin;
  int rc = tavrin3ResolveListInScope(sc, win->partition) || tavrin3ResolveListInScope(sc, win->orderBy);
  if (rc == 0 && win->filter) {
    sc->flags &= ~NC_AllowAgg;
    rc = tavrin3ResolveExprInScope(sc, &win->filter);
  }
  sc->flags = saved | (sc->flags & (NC_VarSelect | NC_HasAgg));
  if (rc == 0 && win->start) rc = tavrin3ResolveExprInScope(sc, &win->start);
  if (rc == 0 && win->end) rc = tavrin3ResolveExprInScope(sc, &win->end);
  if (rc) return rc;
  win->owner = e;
  if (owner) {
    win->next = owner->windows;
    owner->windows = win;
    owner->flags |= SF_WinRewrite;
  }
  return 0;
}

// ---- ORDER BY and GROUP BY

namespace {

// Replaces each term that names a result column by a copy of that column's expression.
int replaceByResultColumns(Parse* parse, Select* s, ExprList* list, const char* kind) {
  tavrin3_db* db = parse->db;
  ExprList* result = s->result;
  for (int i = 0; i < list->count; i++) {
    ExprListItem& item = list->items[i];
    int col = item.u.x.orderByCol;
    if (col == 0) continue;
    if (result == nullptr || col > result->count) {
      tavrin3ErrorMsg(parse, "%r %s BY term out of range - should be between 1 and %d", i + 1,
                      kind, result ? result->count : 0);
      return 1;
    }
    Expr* copy = tavrin3ExprDup(db, result->items[col - 1].expr, 0);
    if (copy == nullptr) return 1;
    copy->flags |= EP_Resolved;
    // An outer COLLATE of the term stays on the copy.
    Expr* term = item.expr;
    if (term && term->op == TK_COLLATE) copy = tavrin3ExprAddCollateString(parse, copy, term->value.token);
    tavrin3ExprDelete(db, item.expr);
    item.expr = copy;
  }
  return 0;
}

int resolveOrderGroupByTerms(ResolveScope* sc, Select* s, ExprList* list, const char* kind) {
  Parse* parse = sc->parse;
  if (list == nullptr) return 0;
  ExprList* result = s->result;
  int nResult = result ? result->count : 0;
  bool isOrder = kind[0] == 'O';
  for (int i = 0; i < list->count; i++) {
    ExprListItem& item = list->items[i];
    Expr* term = tavrin3ExprSkipCollate(item.expr);
    if (term == nullptr) continue;
    item.u.x.orderByCol = 0;
    if (isOrder && term->op == TK_ID && !(term->flags & EP_Quoted && false)) {
      int found = 0;
      for (int j = 0; j < nResult; j++) {
        const ExprListItem& r = result->items[j];
        if (r.name && !(r.itemFlags & (ELIST_NameSpan | ELIST_NameTabCol)) &&
            tavrin3StrICmp(r.name, term->value.token) == 0) {
          found = j + 1;
          break;
        }
      }
      if (found) {
        item.u.x.orderByCol = (u16)found;
        continue;
      }
    }
    int value = 0;
    if (tavrin3ExprIsInteger(term, &value)) {
      if (value < 1 || value > 65535 || value > nResult) {
        tavrin3ErrorMsg(parse, "%r %s BY term out of range - should be between 1 and %d", i + 1,
                        kind, nResult);
        return 1;
      }
      item.u.x.orderByCol = (u16)value;
      continue;
    }
    if (tavrin3ResolveExprInScope(sc, &item.expr)) return 1;
    term = tavrin3ExprSkipCollate(item.expr);
    for (int j = 0; j < nResult; j++) {
      if (tavrin3ExprCompare(parse, term, result->items[j].expr, -1) == 0) item.u.x.orderByCol = (u16)(j + 1);
    }
  }
  return 0;
}

// ORDER BY of a compound: each term is matched against the arms, leftmost first, and becomes the
// number of the result column it names.
int resolveCompoundOrderBy(Parse* parse, Select* last) {
  ExprList* orderBy = last->orderBy;
  if (orderBy == nullptr) return 0;
  tavrin3_db* db = parse->db;
  if (orderBy->count > db->limits[TAVRIN_LIMIT_COLUMN]) {
    tavrin3ErrorMsg(parse, "too many terms in ORDER BY clause");
    return 1;
  }
  Select* first = last;
  while (first->prior) first = first->prior;
  for (int i = 0; i < orderBy->count; i++) {
    ExprListItem& item = orderBy->items[i];
    Expr* term = tavrin3ExprSkipCollate(item.expr);
    int found = 0;
    int value = 0;
    if (term && tavrin3ExprIsInteger(term, &value)) {
      int n = first->result ? first->result->count : 0;
      if (value < 1 || value > n) {
        tavrin3ErrorMsg(parse, "%r ORDER BY term out of range - should be between 1 and %d", i + 1, n);
        return 1;
      }
      found = value;
    }
    for (Select* s = first; s && !found && term; s = s->next) {
      ExprList* result = s->result;
      for (int j = 0; result && j < result->count && !found; j++) {
        const ExprListItem& r = result->items[j];
        if (term->op == TK_ID) {
          if (r.name && !(r.itemFlags & ELIST_NameSpan) && tavrin3StrICmp(r.name, term->value.token) == 0) {
            found = j + 1;
          } else if (r.expr && r.expr->op == TK_COLUMN && r.expr->windowOrTable.table &&
                     r.expr->column >= 0 &&
                     tavrin3StrICmp(r.expr->windowOrTable.table->columns[r.expr->column].name,
                                    term->value.token) == 0) {
            found = j + 1;
          }
        } else if (term->op != TK_DOT && s->from) {
          // Any other expression: resolved against this arm (errors kept quiet) and compared
          // with its result expressions.
          if (j == 0) {
            Expr* copy = tavrin3ExprDup(db, term, 0);
            if (copy == nullptr) return 1;
            int savedErr = parse->nErr;
            int savedRc = parse->rc;
            char* savedMsg = parse->errMsg;
            parse->errMsg = nullptr;
            ResolveScope sc;
            memset(&sc, 0, sizeof(sc));
            sc.parse = parse;
            sc.srcList = s->from;
            sc.flags = NC_AllowAgg;
            bool ok = tavrin3ResolveExprInScope(&sc, &copy) == 0 && parse->nErr == savedErr;
            tavrin3DbFree(db, parse->errMsg);
            parse->errMsg = savedMsg;
            parse->nErr = savedErr;
            parse->rc = savedRc;
            for (int k = 0; ok && k < result->count && !found; k++) {
              if (tavrin3ExprCompare(parse, copy, result->items[k].expr, -1) == 0) found = k + 1;
            }
            tavrin3ExprDelete(db, copy);
          }
        } else if (term->op == TK_DOT && term->right && term->right->op == TK_ID && r.expr &&
                   r.expr->op == TK_COLUMN && r.expr->windowOrTable.table && r.expr->column >= 0 &&
                   tavrin3StrICmp(r.expr->windowOrTable.table->columns[r.expr->column].name,
                                  term->right->value.token) == 0) {
          found = j + 1;
        }
      }
    }
    if (!found) {
      tavrin3ErrorMsg(parse, "%r ORDER BY term does not match any column in the result set", i + 1);
      return 1;
    }
    // The term becomes the column's number (keeping its COLLATE).
    Expr* number = tavrin3ExprInt32(db, found);
    if (number == nullptr) return 1;
    if (item.expr && item.expr->op == TK_COLLATE) {
      Expr* c = item.expr;
      while (c->left && c->left->op == TK_COLLATE) c = c->left;
      tavrin3ExprDelete(db, c->left);
      c->left = number;
    } else {
      tavrin3ExprDelete(db, item.expr);
      item.expr = number;
    }
    item.u.x.orderByCol = (u16)found;
  }
  return 0;
}

}  // namespace

int tavrin3ResolveOrderGroupBy(Parse* parse, Select* select, ExprList* list, const char* kind) {
  if (list == nullptr || parse->db->mallocFailed) return 0;
  if (list->count > parse->db->limits[TAVRIN_LIMIT_COLUMN]) {
    tavrin3ErrorMsg(parse, "too many terms in %s BY clause", kind);
    return 1;
  }
  return replaceByResultColumns(parse, select, list, kind);
}

// ---- SELECT

void tavrin3ResolveSelectNames(Parse* parse, Select* select, ResolveScope* outer) {
  if (select == nullptr || parse->nErr || parse->db->mallocFailed) return;
  Select* first = select;
  while (first->prior) first = first->prior;
  for (Select* s = first; s; s = s->next) {
    if (s->flags & SF_Resolved) continue;
    if (!(s->flags & SF_Expanded)) {
      tavrin3SelectExpand(parse, s);
      if (parse->nErr) return;
    }
    s->flags |= SF_Resolved;
    // LIMIT and OFFSET see only the enclosing scopes.
    ResolveScope limitScope;
    memset(&limitScope, 0, sizeof(limitScope));
    limitScope.parse = parse;
    limitScope.next = outer;
    if (s->limit && tavrin3ResolveExprNames(&limitScope, s->limit)) return;

    // Subqueries in FROM.
    if (s->from) {
      for (int i = 0; i < s->from->count; i++) {
        SrcItem* item = &s->from->items[i];
        if (item->select && !(item->select->flags & SF_Resolved)) {
          tavrin3ResolveSelectNames(parse, item->select, outer);
          if (parse->nErr) return;
          if (item->table && (item->table->flags & TF_EPHEMERAL)) {
            tavrin3SubqueryColumnTypes(parse, item->table, item->select, AFF_NONE);
          }
        }
      }
    }

    ResolveScope sc;
    memset(&sc, 0, sizeof(sc));
    sc.parse = parse;
    sc.srcList = s->from;
    sc.next = outer;
    sc.winSelect = s;
    sc.flags = NC_AllowAgg | NC_AllowWin;
    if (tavrin3ResolveExprListNames(&sc, s->result)) return;
    if (s->groupBy || (sc.flags & NC_HasAgg)) {
      s->flags |= SF_Aggregate;
      if (sc.flags & NC_HasAgg) s->flags |= SF_HasAgg;
      if (sc.flags & NC_MinMaxAgg) s->flags |= SF_MinMaxAgg;
    } else {
      sc.flags &= ~NC_AllowAgg;
    }
    sc.flags &= ~NC_AllowWin;
    sc.u.resultList = s->result;
    sc.flags |= NC_UEList;

    if (s->having) {
      if (!(s->flags & SF_Aggregate)) {
        tavrin3ErrorMsg(parse, "HAVING clause on a non-aggregate query");
        return;
      }
      sc.flags |= NC_AllowAgg;
      if (tavrin3ResolveExprNames(&sc, s->having)) return;
    }
    u32 aggFlags = sc.flags & NC_AllowAgg;
    sc.flags &= ~NC_AllowAgg;
    if (s->where && tavrin3ResolveExprNames(&sc, s->where)) return;
    if (s->from) {
      for (int i = 0; i < s->from->count; i++) {
        SrcItem* item = &s->from->items[i];
        if ((item->itemFlags & SRC_TabFunc) && tavrin3ResolveExprListNames(&sc, item->indexedOrArgs.funcArgs)) {
          return;
        }
      }
    }
    sc.flags |= aggFlags;
    if (s->prior == nullptr && s->next == nullptr && s->orderBy) {
      sc.flags |= NC_AllowWin;
      if (resolveOrderGroupByTerms(&sc, s, s->orderBy, "ORDER")) return;
      if (tavrin3ResolveOrderGroupBy(parse, s, s->orderBy, "ORDER")) return;
      sc.flags &= ~NC_AllowWin;
    }
    if (s->groupBy) {
      // Aggregates are resolved here so that the message below names the clause.
      u32 saved = sc.flags;
      sc.flags |= NC_AllowAgg;
      if (resolveOrderGroupByTerms(&sc, s, s->groupBy, "GROUP")) return;
      sc.flags = saved;
      if (tavrin3ResolveOrderGroupBy(parse, s, s->groupBy, "GROUP")) return;
      // Checked on the terms as they stand in for result columns (GROUP BY 1 of count(*)).
      for (int i = 0; i < s->groupBy->count; i++) {
        Expr* g = s->groupBy->items[i].expr;
        if (g && tavrin3ExprHasAggregate(g)) {
          tavrin3ErrorMsg(parse, "aggregate functions are not allowed in the GROUP BY clause");
          return;
        }
      }
    }
    if (sc.flags & NC_HasWin) s->flags |= SF_WinRewrite;
    if (s->next) {
      int n = s->result ? s->result->count : 0;
      int m = s->next->result ? s->next->result->count : 0;
      if (n != m) {
        if (s->next->flags & SF_MultiValue) {
          tavrin3ErrorMsg(parse, "all VALUES must have the same number of terms");
        } else {
          tavrin3ErrorMsg(parse, "SELECTs to the left and right of %s do not have the same number of result columns",
                          compoundOpName(s->next->op));
        }
        return;
      }
    }
  }
  if (select->prior && select->orderBy) resolveCompoundOrderBy(parse, select);
}

// ---- expressions of a table's own definition

int tavrin3ResolveSelfReference(Parse* parse, Table* table, u32 type, Expr* e, ExprList* list) {
  tavrin3_db* db = parse->db;
  auto* from = static_cast<SrcList*>(tavrin3DbMallocZero(db, sizeof(SrcList) + sizeof(SrcItem)));
  if (from == nullptr) return 1;
  from->count = 1;
  from->capacity = 1;
  SrcItem* item = &from->items[0];
  item->table = table;
  item->name = table ? table->name : nullptr;
  item->cursor = -1;
  ResolveScope sc;
  memset(&sc, 0, sizeof(sc));
  sc.parse = parse;
  sc.srcList = table ? from : nullptr;
  sc.flags = type | NC_IsDDL;
  if (table && table->schema) {
    int iDb = tavrin3SchemaToIndex(db, table->schema);
    if (iDb != kTempDb) sc.flags |= NC_FromDDL;
  }
  int rc = 0;
  if (e) rc = tavrin3ResolveExprNames(&sc, e);
  if (rc == 0 && list) rc = tavrin3ResolveExprListNames(&sc, list);
  tavrin3DbFree(db, from);
  return rc;
}
