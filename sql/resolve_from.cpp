// Preparation of a SELECT: FROM items bound to tables, views, common table expressions and
// subqueries; joins turned into WHERE terms; "*" expanded; the result of a SELECT described as a
// table.
#include <cstring>

#include "core/connection.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "core/util.h"
#include "sql/build.h"
#include "sql/expr_int.h"
#include "sql/resolve.h"
#include "sql/resolve_int.h"
#include "sql/schema.h"
#include "sql/select.h"
#include "sql/tree_build.h"
#include "vm/coll_seq.h"

// ---- the columns of a result

namespace {

// A ColumnDef name block: name, 0, [type, 0], [collation, 0].
char* columnNameBlock(tavrin3_db* db, const char* name, const char* type, const char* coll) {
  size_t n = strlen(name) + 1;
  size_t t = type ? strlen(type) + 1 : 0;
  size_t c = coll ? strlen(coll) + 1 : 0;
  char* z = static_cast<char*>(tavrin3DbMallocRaw(db, n + t + c));
  if (z == nullptr) return nullptr;
  memcpy(z, name, n);
  if (type) memcpy(z + n, type, t);
  if (coll) memcpy(z + n + t, coll, c);
  return z;
}

const char* resultItemName(const ExprListItem& item) {
  if (item.name && !(item.itemFlags & ELIST_NameSpan)) {
    if (item.itemFlags & ELIST_NameTabCol) {
      const char* dot = strrchr(item.name, '.');
      return dot ? dot + 1 : item.name;
    }
    return item.name;
  }
  Expr* e = tavrin3ExprSkipCollateAndLikely(item.expr);
  while (e && e->op == TK_DOT) e = e->right;
  if (e && e->op == TK_COLUMN && e->windowOrTable.table) {
    const Table* t = e->windowOrTable.table;
    // A reference to the rowid alias reads the rowid but keeps the column's name.
    if (e->column < 0) return t->rowidAlias >= 0 ? t->columns[t->rowidAlias].name : "rowid";
    return t->columns[e->column].name;
  }
  if (e && e->op == TK_ID) return e->value.token;
  return item.name;
}

}  // namespace

int tavrin3ColumnsFromExprList(Parse* parse, ExprList* list, i16* nCol, ColumnDef** columns) {
  tavrin3_db* db = parse->db;
  *nCol = 0;
  *columns = nullptr;
  int n = list ? list->count : 0;
  if (n == 0) return TAVRIN_OK;
  auto* cols = static_cast<ColumnDef*>(tavrin3DbMallocZero(db, sizeof(ColumnDef) * (u64)n));
  if (cols == nullptr) return TAVRIN_NO_MEMORY;
  for (int i = 0; i < n; i++) {
    const char* base = resultItemName(list->items[i]);
    char* name = base ? tavrin3DbStrDup(db, base) : tavrin3MPrintf(db, "column%d", i + 1);
    // Repeated names get ":N" suffixes until unique.
    for (int suffix = 1; name; suffix++) {
      bool clash = false;
      for (int j = 0; j < i && !clash; j++) clash = tavrin3StrICmp(cols[j].name, name) == 0;
      if (!clash) break;
      char* renamed = tavrin3MPrintf(db, "%s:%d", base ? base : "column", suffix);
      tavrin3DbFree(db, name);
      name = renamed;
    }
    if (name == nullptr) {
      for (int j = 0; j < i; j++) tavrin3DbFree(db, cols[j].name);
      tavrin3DbFree(db, cols);
      return TAVRIN_NO_MEMORY;
    }
    cols[i].name = name;
    cols[i].nameHash = tavrin3StrIHash(name);
    cols[i].affinity = AFF_BLOB;
    cols[i].sizeEstimate = 1;
  }
  *nCol = (i16)n;
  *columns = cols;
  return TAVRIN_OK;
}

void tavrin3SubqueryColumnTypes(Parse* parse, Table* table, Select* select, char defaultAffinity) {
  tavrin3_db* db = parse->db;
  if (table == nullptr || select == nullptr || db->mallocFailed) return;
  Select* first = select;
  while (first->prior) first = first->prior;
  ExprList* result = first->result;
  for (int i = 0; i < table->columnCount && result && i < result->count; i++) {
    ColumnDef* col = &table->columns[i];
    Expr* e = result->items[i].expr;
    char aff = tavrin3ExprAffinity(e);
    // An arm without affinity takes one from a later arm of the compound.
    for (Select* s = first->next; aff <= AFF_NONE && s; s = s->next) {
      if (s->result && i < s->result->count) aff = tavrin3ExprAffinity(s->result->items[i].expr);
    }
    if (aff <= AFF_NONE) aff = defaultAffinity;
    col->affinity = aff <= AFF_NONE ? AFF_BLOB : aff;
    if (aff <= AFF_NONE) col->affinity = AFF_NONE;
    const char* type = nullptr;
    Expr* x = tavrin3ExprSkipCollateAndLikely(e);
    if (x && x->op == TK_COLUMN && x->windowOrTable.table && x->column >= 0) {
      const ColumnDef* from = &x->windowOrTable.table->columns[x->column];
      type = tavrin3ColumnType(from, nullptr);
      col->sizeEstimate = from->sizeEstimate;
    } else if (x && x->op == TK_CAST) {
      type = x->value.token;
    }
    CollSeq* coll = tavrin3ExprCollSeq(parse, e);
    const char* collName = coll && coll->name && tavrin3StrICmp(coll->name, "BINARY") != 0 ? coll->name : nullptr;
    if (type || collName) {
      char* block = columnNameBlock(db, col->name, type, collName);
      if (block == nullptr) return;
      tavrin3DbFree(db, col->name);
      col->name = block;
      if (type) {
        col->flags |= COLFLAG_HASTYPE;
        u8 std = tavrin3StandardType(type, tavrin3Strlen30(type));
        if (std) {
          // A standard name is kept as its number, not as text.
          col->standardType = std;
          col->flags &= (u16)~COLFLAG_HASTYPE;
          char* plain = columnNameBlock(db, col->name, nullptr, collName);
          if (plain) {
            tavrin3DbFree(db, col->name);
            col->name = plain;
          }
        }
      }
      if (collName) col->flags |= COLFLAG_HASCOLL;
    }
  }
}

Table* tavrin3ResultSetOfSelect(Parse* parse, Select* select, char defaultAffinity) {
  tavrin3_db* db = parse->db;
  tavrin3SelectPrep(parse, select, nullptr);
  if (parse->nErr || db->mallocFailed) return nullptr;
  while (select->prior) select = select->prior;
  auto* table = static_cast<Table*>(tavrin3DbMallocZero(db, sizeof(Table)));
  if (table == nullptr) return nullptr;
  table->refCount = 1;
  table->rowidAlias = -1;
  table->rowEstimate = 200;
  table->flags = TF_EPHEMERAL | TF_NOVISIBLEROWID;
  if (tavrin3ColumnsFromExprList(parse, select->result, &table->columnCount, &table->columns)) {
    tavrin3DbFree(db, table);
    return nullptr;
  }
  table->storedColumnCount = table->columnCount;
  tavrin3SubqueryColumnTypes(parse, table, select, defaultAffinity);
  if (db->mallocFailed) {
    tavrin3DeleteTable(db, table);
    return nullptr;
  }
  return table;
}

// ---- cursors

void tavrin3SrcListAssignCursors(Parse* parse, SrcList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    SrcItem* item = &list->items[i];
    if (item->cursor < 0) item->cursor = parse->nTab++;
    for (Select* s = item->select; s; s = s->prior) tavrin3SrcListAssignCursors(parse, s->from);
  }
}

// ---- joins

namespace {

Expr* columnRef(tavrin3_db* db, SrcItem* item, int column) {
  Expr* e = tavrin3Expr(db, TK_COLUMN, nullptr);
  if (e == nullptr) return nullptr;
  Table* t = item->table;
  if (column >= 0 && column == t->rowidAlias && tavrin3HasRowid(t)) column = -1;
  e->cursor = item->cursor;
  e->column = (i16)column;
  e->windowOrTable.table = t;
  if (column < 0) e->affinity = AFF_INTEGER;
  tavrin3SrcItemColumnUsed(item, column);
  return e;
}

void markJoinTerm(Expr* e, u32 flag, int cursor) {
  while (e) {
    e->flags |= flag;
    e->joinOrOffset.join = cursor;
    if (e->op == TK_FUNCTION && e->listOrSelect.list) {
      for (int i = 0; i < e->listOrSelect.list->count; i++) {
        markJoinTerm(e->listOrSelect.list->items[i].expr, flag, cursor);
      }
    }
    markJoinTerm(e->left, flag, cursor);
    e = e->right;
  }
}

// Whether item is joined to its left by USING on column `name`.
bool joinedUsing(const SrcItem* item, const char* name) {
  if (!(item->itemFlags & SRC_Using) || item->onOrUsing.usingList == nullptr) return false;
  const IdList* u = item->onOrUsing.usingList;
  for (int i = 0; i < u->count; i++) {
    if (tavrin3StrICmp(u->items[i].name, name) == 0) return true;
  }
  return false;
}

// coalesce(args...), to be resolved with the expression it is part of.
Expr* coalesceOf(Parse* parse, ExprList* args) {
  Token name{"coalesce", 8};
  return tavrin3ExprFunction(parse, args, &name, 0);
}

// Whether an item after position k is joined by USING on `name`.
bool joinedUsingLater(const SrcList* from, int k, const char* name) {
  for (int m = k + 1; m < from->count; m++) {
    if (joinedUsing(&from->items[m], name)) return true;
  }
  return false;
}

int findColumn(const SrcItem* item, const char* name) {
  const Table* t = item->table;
  if (t == nullptr) return -1;
  for (int j = 0; j < t->columnCount; j++) {
    if (tavrin3StrICmp(t->columns[j].name, name) == 0) return j;
  }
  return -1;
}

}  // namespace

int tavrin3ProcessJoin(Parse* parse, Select* s) {
  tavrin3_db* db = parse->db;
  SrcList* from = s->from;
  if (from == nullptr) return 0;
  // Items to the left of the last RIGHT JOIN may be null-extended by it.
  bool hasRightJoin = false;
  for (int i = from->count - 1; i > 0; i--) {
    if (!(from->items[i].joinType & JT_RIGHT)) continue;
    hasRightJoin = true;
    for (int k = 0; k < i; k++) from->items[k].joinType |= JT_LTORJ;
    break;
  }
  for (int i = 1; i < from->count; i++) {
    SrcItem* right = &from->items[i];
    if (right->table == nullptr) continue;
    u32 flag = (right->joinType & (JT_LEFT | JT_RIGHT)) ? EP_OuterOn : EP_InnerOn;
    bool hasUsing = (right->itemFlags & SRC_Using) != 0;
    if (right->joinType & JT_NATURAL) {
      if (hasUsing || right->onOrUsing.on) {
        tavrin3ErrorMsg(parse, "a NATURAL join may not have an ON or USING clause");
        return 1;
      }
      // Every visible column of the right table that a table to the left also has.
      IdList* names = nullptr;
      for (int j = 0; j < right->table->columnCount; j++) {
        const ColumnDef* col = &right->table->columns[j];
        if (col->flags & COLFLAG_HIDDEN) continue;
        bool onLeft = false;
        for (int k = 0; k < i && !onLeft; k++) onLeft = findColumn(&from->items[k], col->name) >= 0;
        if (!onLeft) continue;
        Token t{col->name, (unsigned)strlen(col->name)};
        names = tavrin3IdListAppend(parse, names, &t);
        if (names == nullptr) return 1;
      }
      if (names) {
        right->onOrUsing.usingList = names;
        right->itemFlags |= SRC_Using;
        hasUsing = true;
      }
    }
    if (hasUsing) {
      IdList* names = right->onOrUsing.usingList;
      for (int u = 0; names && u < names->count; u++) {
        const char* name = names->items[u].name;
        int rightCol = findColumn(right, name);
        int leftItem = -1, leftCol = -1;
        for (int k = 0; k < i && leftItem < 0; k++) {
          int c = findColumn(&from->items[k], name);
          if (c >= 0) {
            leftItem = k;
            leftCol = c;
          }
        }
        if (rightCol < 0 || leftItem < 0) {
          tavrin3ErrorMsg(parse, "cannot join using column %s - column not present in both tables", name);
          return 1;
        }
        Expr* left = columnRef(db, &from->items[leftItem], leftCol);
        if (hasRightJoin) {
          // After a RIGHT or FULL join the column of the leftmost table may be NULL where a later
          // one joined by USING holds the value: the left operand is the first non-NULL of them.
          ExprList* all = nullptr;
          for (int k = leftItem + 1; k < i; k++) {
            int c = findColumn(&from->items[k], name);
            if (c < 0) continue;
            if (!joinedUsing(&from->items[k], name)) {
              tavrin3ExprDelete(db, left);
              tavrin3ExprListDelete(db, all);
              tavrin3ErrorMsg(parse, "ambiguous reference to %s in USING()", name);
              return 1;
            }
            if (all == nullptr) {
              all = tavrin3ExprListAppend(parse, nullptr, left);
              left = nullptr;
              if (all == nullptr) return 1;
            }
            all = tavrin3ExprListAppend(parse, all, columnRef(db, &from->items[k], c));
            if (all == nullptr) return 1;
          }
          if (all) left = coalesceOf(parse, all);
        }
        if (left == nullptr) return 1;
        Expr* eq = tavrin3PExpr(parse, TK_EQ, left, columnRef(db, right, rightCol));
        if (eq == nullptr) return 1;
        markJoinTerm(eq, flag, right->cursor);
        s->where = tavrin3ExprAnd(parse, s->where, eq);
      }
    } else if (right->onOrUsing.on) {
      Expr* on = right->onOrUsing.on;
      right->onOrUsing.on = nullptr;
      markJoinTerm(on, flag, right->cursor);
      s->where = tavrin3ExprAnd(parse, s->where, on);
    }
  }
  // The first item's ON cannot exist (the parser refuses it).
  return 0;
}

// ---- FROM expansion

namespace {

// The scope a view's query is expanded in: it sees no CTE of the statement that reads the view.
With viewScope{0, nullptr};

Cte* findCteIn(With* w, const char* name, With** owner) {
  for (int i = 0; i < w->count; i++) {
    if (tavrin3StrICmp(w->ctes[i].name, name) == 0) {
      *owner = w;
      return &w->ctes[i];
    }
  }
  return nullptr;
}

// Searches the WITH clauses in scope, innermost first, then the WITH that leads an INSERT,
// UPDATE or DELETE (Parse::withs), unless a view's scope ends the chain.
Cte* findCte(Parse* parse, const char* name, With** owner) {
  for (With* w = parse->withScope; w; w = w->outer) {
    if (w == &viewScope) return nullptr;
    if (Cte* cte = findCteIn(w, name, owner)) return cte;
  }
  for (int k = parse->nWiths - 1; k >= 0; k--) {
    if (Cte* cte = parse->withs[k] ? findCteIn(parse->withs[k], name, owner) : nullptr) return cte;
  }
  return nullptr;
}

Table* ephemeralTableFor(Parse* parse, const char* name, Select* select, ExprList* names) {
  tavrin3_db* db = parse->db;
  auto* table = static_cast<Table*>(tavrin3DbMallocZero(db, sizeof(Table)));
  if (table == nullptr) return nullptr;
  table->refCount = 1;
  table->rowidAlias = -1;
  table->rowEstimate = 200;
  table->flags = TF_EPHEMERAL | TF_NOVISIBLEROWID;
  table->name = tavrin3DbStrDup(db, name);
  Select* first = select;
  while (first->prior) first = first->prior;
  int rc;
  if (names) {
    int n = first->result ? first->result->count : 0;
    if (names->count != n) {
      tavrin3ErrorMsg(parse, "table %s has %d values for %d columns", name, n, names->count);
      tavrin3DeleteTable(db, table);
      return nullptr;
    }
    rc = tavrin3ColumnsFromExprList(parse, names, &table->columnCount, &table->columns);
  } else {
    rc = tavrin3ColumnsFromExprList(parse, first->result, &table->columnCount, &table->columns);
  }
  table->storedColumnCount = table->columnCount;
  if (rc != TAVRIN_OK || (name && table->name == nullptr)) {
    tavrin3DeleteTable(db, table);
    return nullptr;
  }
  return table;
}

// Expands "*" and "table.*" of s's result list.
int expandStars(Parse* parse, Select* s) {
  tavrin3_db* db = parse->db;
  ExprList* result = s->result;
  if (result == nullptr) return 0;
  bool any = false;
  for (int i = 0; i < result->count && !any; i++) {
    Expr* e = result->items[i].expr;
    any = e && (e->op == TK_ASTERISK || (e->op == TK_DOT && e->right && e->right->op == TK_ASTERISK));
  }
  if (!any) return 0;
  SrcList* from = s->from;
  ExprList* expanded = nullptr;
  for (int i = 0; i < result->count; i++) {
    ExprListItem& item = result->items[i];
    Expr* e = item.expr;
    bool star = e && e->op == TK_ASTERISK;
    bool tabStar = e && e->op == TK_DOT && e->right && e->right->op == TK_ASTERISK;
    if (!star && !tabStar) {
      expanded = tavrin3ExprListAppend(parse, expanded, e);
      if (expanded) {
        ExprListItem& last = expanded->items[expanded->count - 1];
        last.name = item.name;
        last.itemFlags = item.itemFlags;
        last.sortFlags = item.sortFlags;
        item.name = nullptr;
      }
      item.expr = nullptr;
      if (expanded == nullptr) break;
      continue;
    }
    const char* tabName = tabStar && e->left ? e->left->value.token : nullptr;
    if (from == nullptr || from->count == 0) {
      tavrin3ErrorMsg(parse, "no tables specified");
      break;
    }
    bool matched = false;
    for (int k = 0; k < from->count; k++) {
      SrcItem* src = &from->items[k];
      Table* t = src->table;
      if (t == nullptr) continue;
      const char* itemName = src->alias ? src->alias : t->name;
      if (tabName && !src->alias && src->select && (src->select->flags & SF_NestedFrom) &&
          src->select->result && t->columnCount == src->select->result->count) {
        // table.* of a table inside a parenthesised join: its columns of the join's result.
        ExprList* inner = src->select->result;
        for (int j = 0; j < inner->count; j++) {
          if (!tavrin3MatchEName(&inner->items[j], nullptr, tabName, nullptr)) continue;
          matched = true;
          Expr* ref = tavrin3PExpr(parse, TK_DOT, tavrin3Expr(db, TK_ID, itemName),
                                   tavrin3Expr(db, TK_ID, t->columns[j].name));
          expanded = tavrin3ExprListAppend(parse, expanded, ref);
          if (expanded == nullptr) break;
          const char* dot = strrchr(inner->items[j].name, '.');
          expanded->items[expanded->count - 1].name = tavrin3DbStrDup(db, dot ? dot + 1 : inner->items[j].name);
        }
        if (expanded == nullptr) break;
        continue;
      }
      if (tabName && tavrin3StrICmp(itemName, tabName) != 0) continue;
      matched = true;
      for (int j = 0; j < t->columnCount; j++) {
        const ColumnDef* col = &t->columns[j];
        if (col->flags & (COLFLAG_HIDDEN | COLFLAG_NOEXPAND)) continue;
        // A column named in this join's USING appears once, from the left side.
        if (!tabName && k > 0 && (src->itemFlags & SRC_Using) && src->onOrUsing.usingList) {
          bool inUsing = false;
          IdList* u = src->onOrUsing.usingList;
          for (int x = 0; x < u->count && !inUsing; x++) inUsing = tavrin3StrICmp(u->items[x].name, col->name) == 0;
          // A parenthesised join keeps both columns of a RIGHT join: names inside it are qualified.
          if (inUsing && (!(src->joinType & JT_RIGHT) || !(s->flags & SF_NestedFrom))) continue;
        }
        Expr* ref;
        bool merged = !tabName && (src->joinType & JT_LTORJ) && joinedUsingLater(from, k, col->name);
        if (from->count == 1 || merged) {
          // A column that a later RIGHT or FULL join merges by USING is named bare, so that it
          // resolves to the merged value (the right side's column, or the coalesce of both). In a
          // parenthesised join it keeps its qualified name, and the right side's column follows
          // under its own.
          ref = tavrin3Expr(db, TK_ID, col->name);
        } else {
          ref = tavrin3PExpr(parse, TK_DOT, tavrin3Expr(db, TK_ID, itemName), tavrin3Expr(db, TK_ID, col->name));
        }
        expanded = tavrin3ExprListAppend(parse, expanded, ref);
        if (expanded == nullptr) break;
        ExprListItem& last = expanded->items[expanded->count - 1];
        if (s->flags & SF_NestedFrom) {
          last.name = tavrin3MPrintf(db, "%s.%s", itemName, col->name);
          last.itemFlags = ELIST_NameTabCol;
        } else {
          last.name = tavrin3DbStrDup(db, col->name);
        }
      }
      if (expanded == nullptr) break;
    }
    if (!matched && tabName) {
      tavrin3ErrorMsg(parse, "no such table: %s", tabName);
      break;
    }
    if (expanded == nullptr) break;
  }
  tavrin3ExprListDelete(db, result);
  s->result = expanded;
  if (parse->nErr) return 1;
  if (expanded && expanded->count > db->limits[TAVRIN_LIMIT_COLUMN]) {
    tavrin3ErrorMsg(parse, "too many columns in result set");
    return 1;
  }
  return expanded == nullptr;
}

int bindFromItem(Parse* parse, SrcItem* item) {
  tavrin3_db* db = parse->db;
  if (item->table) return 0;
  if (item->select) {
    tavrin3SelectExpand(parse, item->select);
    if (parse->nErr) return 1;
    char* name = item->alias ? nullptr : tavrin3MPrintf(db, "subquery_%u", item->select->selectId);
    item->table = ephemeralTableFor(parse, item->alias ? item->alias : name, item->select, nullptr);
    tavrin3DbFree(db, name);
    return item->table == nullptr;
  }
  if (item->name == nullptr) return 0;
  if (item->database == nullptr) {
    With* owner = nullptr;
    if (Cte* cte = findCte(parse, item->name, &owner)) {
      if (parse->cteBeingExpanded == cte) {
        tavrin3ErrorMsg(parse, parse->cteErrorFormat ? parse->cteErrorFormat : "circular reference: %s",
                        cte->name);
        return 1;
      }
      item->select = tavrin3SelectDup(db, cte->select, 0);
      if (item->select == nullptr) return 1;
      Select* body = item->select;
      Cte* saved = parse->cteBeingExpanded;
      const char* savedFormat = parse->cteErrorFormat;
      With* savedScope = parse->withScope;
      parse->withScope = owner;  // names inside the CTE see its own WITH and the outer ones
      parse->cteBeingExpanded = cte;
      // A UNION or UNION ALL body may read the CTE's own rows in its trailing arms: those
      // references are bound to the CTE's table (one shared cursor) and read its current row.
      Select* left = body;
      int recursiveCursor = -1;
      bool failed = false;
      while (left->prior && (left->op == SELECT_ALL || left->op == SELECT_UNION)) {
        int refs = 0;
        for (int i = 0; left->from && i < left->from->count; i++) {
          SrcItem* sub = &left->from->items[i];
          if (sub->database || sub->select || sub->name == nullptr || tavrin3StrICmp(sub->name, cte->name) != 0) {
            continue;
          }
          if (++refs > 1) {
            tavrin3ErrorMsg(parse, "multiple references to recursive table: %s", cte->name);
            failed = true;
            break;
          }
          if (recursiveCursor < 0) recursiveCursor = parse->nTab++;
          sub->cursor = recursiveCursor;
          sub->itemFlags |= SRC_IsRecursive;
        }
        if (refs) left->flags |= SF_Recursive;
        if (failed || !refs) break;
        left = left->prior;
      }
      if (!failed) {
        // The rows that seed the recursion first, with any reference to the CTE refused.
        Select* seed = body;
        if (recursiveCursor >= 0) {
          while (seed->flags & SF_Recursive) seed = seed->prior;
        } else if (body->prior && (body->op == SELECT_ALL || body->op == SELECT_UNION)) {
          // A UNION whose last arm names the CTE only inside a subquery.
          seed = body->prior;
        }
        parse->cteErrorFormat = "circular reference: %s";
        tavrin3SelectExpand(parse, seed);
        if (parse->nErr == 0 && seed != body && recursiveCursor < 0) {
          parse->cteErrorFormat = "recursive reference in a subquery: %s";
          tavrin3SelectExpand(parse, body);
        }
        if (parse->nErr == 0) {
          item->table = ephemeralTableFor(parse, cte->name, seed, cte->columns);
          failed = item->table == nullptr;
        } else {
          failed = true;
        }
        if (!failed && recursiveCursor >= 0) {
          for (Select* arm = body; arm && (arm->flags & SF_Recursive); arm = arm->prior) {
            for (int i = 0; arm->from && i < arm->from->count; i++) {
              SrcItem* sub = &arm->from->items[i];
              if (sub->itemFlags & SRC_IsRecursive) sub->table = tavrin3TableRef(item->table);
            }
          }
          parse->cteErrorFormat = "multiple recursive references: %s";
          tavrin3SelectExpand(parse, body);
          failed = parse->nErr != 0;
        }
      }
      parse->withScope = savedScope;
      parse->cteBeingExpanded = saved;
      parse->cteErrorFormat = savedFormat;
      return failed ? 1 : 0;
    }
  }
  Table* t = tavrin3LocateTable(parse, 0, item->name, item->database);
  if (t == nullptr) return 1;
  if (t->refCount >= 0xffff) {
    tavrin3ErrorMsg(parse, "too many references to \"%s\": max 65535", t->name);
    return 1;
  }
  item->table = tavrin3TableRef(t);
  if ((item->itemFlags & SRC_TabFunc) && !tavrin3IsVirtual(t)) {
    tavrin3ErrorMsg(parse, "'%s' is not a function", item->name);
    return 1;
  }
  if (tavrin3IsView(t)) {
    int iDb = tavrin3SchemaToIndex(db, t->schema);
    if (!(db->flags & DBOPT_ENABLE_VIEW) && iDb != kTempDb) {
      tavrin3ErrorMsg(parse, "access to view \"%s\" prohibited", t->name);
      return 1;
    }
    if (tavrin3ViewGetColumnNames(parse, t)) return 1;
    item->select = tavrin3SelectDup(db, t->u.view.select, 0);
    if (item->select == nullptr) return 1;
    i16 saved = t->columnCount;
    t->columnCount = -1;
    With* savedScope = parse->withScope;
    parse->withScope = &viewScope;
    tavrin3SelectExpand(parse, item->select);
    parse->withScope = savedScope;
    t->columnCount = saved;
    if (parse->nErr) return 1;
  }
  if (item->itemFlags & SRC_IndexedBy) {
    const char* want = item->indexedOrArgs.indexedBy;
    Index* found = nullptr;
    for (Index* x = t->indexes; x && !found; x = x->next) {
      if (tavrin3StrICmp(x->name, want) == 0) found = x;
    }
    if (found == nullptr) {
      tavrin3ErrorMsg(parse, "no such index: %s", want);
      parse->checkSchema = 1;
      return 1;
    }
    item->index = found;
  }
  return 0;
}

}  // namespace

namespace {

// Subqueries inside expressions are expanded with the SELECT that holds them, while its WITH
// clauses are in scope (they are resolved later, when those clauses no longer are).
int expandSubqueriesOf(Walker* w, Expr* e) {
  if ((e->flags & EP_xIsSelect) && e->listOrSelect.select) {
    tavrin3SelectExpand(w->parse, e->listOrSelect.select);
    if (e->op == TK_IN && e->left) tavrin3WalkExpr(w, e->left);
    return WRC_Prune;
  }
  return WRC_Continue;
}

void expandExpressionSubqueries(Parse* parse, Select* s) {
  Walker w;
  memset(&w, 0, sizeof(w));
  w.parse = parse;
  w.exprCallback = expandSubqueriesOf;
  (void)tavrin3WalkSelectExpr(&w, s);
  if (s->from) {
    for (int i = 0; i < s->from->count; i++) {
      const SrcItem& item = s->from->items[i];
      if (item.itemFlags & SRC_TabFunc) (void)tavrin3WalkExprList(&w, item.indexedOrArgs.funcArgs);
    }
  }
}

}  // namespace

void tavrin3SelectExpand(Parse* parse, Select* select) {
  if (select == nullptr || parse->nErr || parse->db->mallocFailed) return;
  // The WITH of a compound sits on its last SELECT and is in scope for every arm.
  With* savedScope = parse->withScope;
  With* compoundScope = savedScope;
  if (select->with) {
    if (!(select->flags & SF_Expanded)) select->with->outer = savedScope;
    compoundScope = select->with;
  }
  for (Select* s = select; s; s = s->prior) {
    if (s->flags & SF_Expanded) continue;
    s->flags |= SF_Expanded;
    if (s->selectId == 0) s->selectId = ++parse->nSelect;
    parse->withScope = compoundScope;
    if (s != select && s->with) {
      s->with->outer = compoundScope;
      parse->withScope = s->with;
    }
    tavrin3SrcListAssignCursors(parse, s->from);
    bool failed = false;
    if (s->from) {
      for (int i = 0; i < s->from->count && !failed; i++) failed = bindFromItem(parse, &s->from->items[i]) != 0;
    }
    if (!failed) failed = tavrin3ProcessJoin(parse, s) != 0;
    if (!failed) failed = expandStars(parse, s) != 0 || parse->nErr;
    if (!failed) expandExpressionSubqueries(parse, s);
    parse->withScope = savedScope;
    if (parse->nErr) return;
  }
}

void tavrin3SelectPrep(Parse* parse, Select* select, ResolveScope* outer) {
  tavrin3_db* db = parse->db;
  if (select == nullptr || db->mallocFailed || parse->nErr) return;
  if (select->flags & SF_HasTypeInfo) return;
  tavrin3SelectExpand(parse, select);
  if (parse->nErr || db->mallocFailed) return;
  tavrin3ResolveSelectNames(parse, select, outer);
  if (parse->nErr || db->mallocFailed) return;
  select->flags |= SF_HasTypeInfo;
}

// ---- views

int tavrin3ViewGetColumnNames(Parse* parse, Table* table) {
  tavrin3_db* db = parse->db;
  if (tavrin3IsVirtual(table)) {
    if (table->columnCount > 0) return 0;
    tavrin3ErrorMsg(parse, "no such module: %s", table->u.vtab.args ? table->u.vtab.args[0] : "?");
    return 1;
  }
  if (!tavrin3IsView(table) || table->columnCount > 0) return 0;
  if (table->columnCount < 0) {
    tavrin3ErrorMsg(parse, "view %s is circularly defined", table->name);
    return 1;
  }
  Select* copy = tavrin3SelectDup(db, table->u.view.select, 0);
  if (copy == nullptr) return 1;
  table->columnCount = -1;
  tavrin3LookasideDisable(db);
  With* savedScope = parse->withScope;
  parse->withScope = &viewScope;
  Table* result = tavrin3ResultSetOfSelect(parse, copy, AFF_NONE);
  parse->withScope = savedScope;
  table->columnCount = 0;
  int rc = 1;
  if (result) {
    ExprList* names = table->checks;  // a view keeps its declared column names here
    if (names) {
      i16 n = 0;
      ColumnDef* cols = nullptr;
      if (tavrin3ColumnsFromExprList(parse, names, &n, &cols) == TAVRIN_OK) {
        table->columns = cols;
        table->columnCount = n;
        if (n == result->columnCount) {
          for (int i = 0; i < n; i++) {
            table->columns[i].affinity = result->columns[i].affinity;
          }
        }
        rc = 0;
      }
    } else {
      table->columns = result->columns;
      table->columnCount = result->columnCount;
      result->columns = nullptr;
      result->columnCount = 0;
      rc = 0;
    }
    table->storedColumnCount = table->columnCount;
    tavrin3DeleteTable(db, result);
    if (table->schema) table->schema->flags |= DB_UnresetViews;
  }
  // The cached columns outlive this statement (and maybe the lookaside): the lookaside stays off
  // until the declared names are copied too.
  tavrin3LookasideEnable(db);
  tavrin3SelectDelete(db, copy);
  return rc;
}
