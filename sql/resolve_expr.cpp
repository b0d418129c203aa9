// Name resolution inside expressions: column names against the FROM items of the scopes in
// force, result-column aliases, the rowid names, function definitions and their placement.
//
// The walk is a recursion over Expr** so that a node can be replaced (an alias by a copy of its
// expression, a double-quoted name by a string).
#include <cstring>

#include "core/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "func/function.h"
#include "sql/expr_int.h"
#include "sql/resolve.h"
#include "sql/resolve_int.h"
#include "sql/prepare.h"
#include "sql/schema.h"
#include "sql/tree_build.h"

// ---- function lookup

namespace {

// How well def fits a call with argCount arguments in encoding enc: 0 not at all, up to 6.
int matchQuality(const FunctionDef* def, int argCount, u8 enc) {
  if (argCount == -2) return def->argCount == -1 || def->scalarOrStep || def->final ? 1 : 0;
  if (def->argCount != argCount && def->argCount != -1) return 0;
  int q = def->argCount == argCount ? 4 : 1;
  if ((def->flags & FUNC_ENCODING_MASK) == enc) {
    q += 2;
  } else if ((enc & def->flags & 2) != 0) {
    q += 1;
  }
  return q;
}

}  // namespace

FunctionDef* tavrin3FindFunction(tavrin3_db* db, const char* name, int argCount, u8 encoding,
                                 u8 createFlag) {
  (void)db;
  (void)createFlag;
  if (name == nullptr) return nullptr;
  FunctionDef* best = nullptr;
  int bestScore = 0;
  for (FunctionDef* def = tavrin3BuiltinFunctionFind(name, tavrin3Strlen30(name)); def;
       def = def->next) {
    // A definition without a callback marks an argument count the name does not take.
    if (def->scalarOrStep == nullptr && !(def->flags & FUNC_INLINE)) {
      if (def->argCount == argCount) return nullptr;
      continue;
    }
    int score = matchQuality(def, argCount, encoding);
    if (score > bestScore) {
      best = def;
      bestScore = score;
    }
  }
  return best;
}

// ---- helpers

const char* tavrin3SelfRefContextName(u32 flags) {
  if (flags & NC_IsCheck) return "CHECK constraints";
  if (flags & NC_GenCol) return "generated columns";
  if (flags & NC_PartIdx) return "partial index WHERE clauses";
  return "index expressions";
}

bool tavrin3IsRowidName(const char* name) {
  return tavrin3StrICmp(name, "_ROWID_") == 0 || tavrin3StrICmp(name, "ROWID") == 0 ||
         tavrin3StrICmp(name, "OID") == 0;
}

void tavrin3SrcItemColumnUsed(SrcItem* item, int column) {
  Table* t = item->table;
  if (t && (t->flags & TF_HASGENERATED) && column >= 0 && column < t->columnCount &&
      (t->columns[column].flags & COLFLAG_GENERATED)) {
    item->colUsed = ~(u64)0;
    return;
  }
  int bit = column < 0 ? 63 : (column >= 63 ? 63 : column);
  if (column >= 0) item->colUsed |= (u64)1 << bit;
}

bool tavrin3MatchEName(const ExprListItem* item, const char* column, const char* table,
                       const char* database) {
  if (!(item->itemFlags & ELIST_NameTabCol) || item->name == nullptr) return false;
  // The name is "database.table.column" or "table.column".
  const char* z = item->name;
  const char* dot1 = strchr(z, '.');
  if (dot1 == nullptr) return false;
  const char* dot2 = strchr(dot1 + 1, '.');
  const char* colPart = dot2 ? dot2 + 1 : dot1 + 1;
  if (database) {
    if (dot2 == nullptr) return false;
    if (tavrin3StrNICmp(z, database, (int)(dot1 - z)) != 0 || database[dot1 - z] != 0) return false;
  }
  const char* tabStart = dot2 ? dot1 + 1 : z;
  const char* tabEnd = dot2 ? dot2 : dot1;
  if (table && (tavrin3StrNICmp(tabStart, table, (int)(tabEnd - tabStart)) != 0 ||
                table[tabEnd - tabStart] != 0)) {
    return false;
  }
  return column == nullptr || tavrin3StrICmp(colPart, column) == 0;
}

namespace {

bool containsKind(Expr* e, int op1, u32 flag) {
  if (e == nullptr) return false;
  if (e->op == op1 || (e->flags & flag)) return true;
  if (containsKind(e->left, op1, flag) || containsKind(e->right, op1, flag)) return true;
  if (!(e->flags & EP_xIsSelect) && e->listOrSelect.list) {
    ExprList* list = e->listOrSelect.list;
    for (int i = 0; i < list->count; i++) {
      if (containsKind(list->items[i].expr, op1, flag)) return true;
    }
  }
  return false;
}

// Whether the FROM item with `cursor`, found in list, can be null-extended by an outer join.
bool itemCanBeNullExtended(const SrcList* list, int cursor) {
  if (list == nullptr) return false;
  for (int i = 0; i < list->count; i++) {
    if (list->items[i].cursor != cursor) continue;
    if (list->items[i].joinType & JT_LEFT) return true;
    for (int j = i + 1; j < list->count; j++) {
      if (list->items[j].joinType & JT_RIGHT) return true;
    }
    return false;
  }
  return false;
}

// Turns *pe (a TK_ID or TK_DOT) into a column reference of item (column -1: the rowid).
void makeColumnRef(tavrin3_db* db, Expr* e, SrcItem* item, int column) {
  tavrin3ExprDelete(db, e->left);
  tavrin3ExprDelete(db, e->right);
  e->left = e->right = nullptr;
  Table* t = item->table;
  if (column >= 0 && column == t->rowidAlias && tavrin3HasRowid(t)) column = -1;
  e->op = TK_COLUMN;
  e->cursor = item->cursor;
  e->column = (i16)column;
  e->windowOrTable.table = t;
  e->flags |= EP_Leaf;
  e->flags &= ~(EP_WinFunc | EP_xIsSelect);
  e->affinity = column < 0 ? AFF_INTEGER : 0;
  tavrin3SrcItemColumnUsed(item, column);
}

// A new column reference to `column` of item (-1 the rowid), marked as used.
Expr* columnRefTo(tavrin3_db* db, SrcItem* item, int column) {
  Expr* e = tavrin3Expr(db, TK_ID, nullptr);
  if (e == nullptr) return nullptr;
  makeColumnRef(db, e, item, column);
  e->flags |= EP_CanBeNull;
  return e;
}

// The column number of name in item (or -1), the result names of a nested FROM subquery
// included.
int columnInItem(const SrcItem* item, const char* name) {
  const Table* t = item->table;
  if (t == nullptr) return -1;
  u8 hash = tavrin3StrIHash(name);
  for (int j = 0; j < t->columnCount; j++) {
    const ColumnDef* col = &t->columns[j];
    if (col->nameHash == hash && tavrin3StrICmp(col->name, name) == 0) return j;
  }
  return -1;
}

bool usingHas(const SrcItem* item, const char* name) {
  if (!(item->itemFlags & SRC_Using)) return false;
  const IdList* u = item->onOrUsing.usingList;
  if (u == nullptr) return false;
  for (int i = 0; i < u->count; i++) {
    if (tavrin3StrICmp(u->items[i].name, name) == 0) return true;
  }
  return false;
}

bool itemMatchesTable(const SrcItem* item, const char* table, const char* database,
                      tavrin3_db* db) {
  if (table) {
    const char* name = item->alias ? item->alias : (item->table ? item->table->name : item->name);
    if (name == nullptr || tavrin3StrICmp(name, table) != 0) return false;
  }
  if (database) {
    if (item->alias) return false;
    const Table* t = item->table;
    int iDb = t ? tavrin3SchemaToIndex(db, t->schema) : -1;
    if (iDb < 0 || tavrin3StrICmp(db->databases[iDb].name, database) != 0) {
      if (!(iDb == 0 && tavrin3StrICmp(database, "main") == 0)) return false;
    }
  }
  return true;
}

// Replaces *pe by a copy of an alias's expression.
int resolveAliasRef(ResolveScope* sc, Expr** pe, ExprList* list, int index) {
  Parse* parse = sc->parse;
  Expr* orig = list->items[index].expr;
  if (orig == nullptr) return 1;
  const char* name = list->items[index].name;
  if (!(sc->flags & NC_AllowAgg) && containsKind(orig, TK_AGG_FUNCTION, EP_Agg)) {
    tavrin3ErrorMsg(parse, "misuse of aliased aggregate %s", name);
    return 1;
  }
  if (!(sc->flags & NC_AllowWin) && containsKind(orig, 0xff, EP_WinFunc)) {
    tavrin3ErrorMsg(parse, "misuse of aliased window function %s", name);
    return 1;
  }
  if (tavrin3ExprIsVector(orig)) {
    tavrin3ErrorMsg(parse, "row value misused");
    return 1;
  }
  Expr* copy = tavrin3ExprDup(parse->db, orig, 0);
  if (copy == nullptr) return 1;
  copy->flags |= EP_Resolved;
  // The node itself takes the copy's tree: callers may hold it (a WHERE or HAVING root).
  tavrin3ExprReplaceContents(parse->db, *pe, copy);
  (*pe)->flags |= EP_Resolved;
  return 0;
}

int resolveFunction(ResolveScope* sc, Expr* e);

// Looks up [database.][table.]column for *pe.
int lookupName(ResolveScope* start, Expr** pe, const char* database, const char* table,
               const char* column) {
  Expr* e = *pe;
  Parse* parse = start->parse;
  tavrin3_db* db = parse->db;
  int count = 0;
  SrcItem* match = nullptr;
  int matchColumn = -1;
  // A name merged by USING across FULL joins: the columns it stands for, first non-NULL wins.
  ExprList* merged = nullptr;
  ResolveScope* top = start;
  for (ResolveScope* sc = start; sc; sc = sc->next) {
    top = sc;
    count = 0;
    SrcList* list = sc->srcList;
    if (list) {
      for (int i = 0; i < list->count; i++) {
        SrcItem* item = &list->items[i];
        if (item->table == nullptr) continue;
        if (table && item->select && (item->select->flags & SF_NestedFrom) && item->select->result &&
            !(item->alias && tavrin3StrICmp(item->alias, table) == 0)) {
          // A parenthesised join: its result columns keep the names of the tables inside.
          ExprList* results = item->select->result;
          bool hit = false;
          for (int j = 0; j < results->count && !hit; j++) {
            if (tavrin3MatchEName(&results->items[j], column, table, database)) {
              count++;
              match = item;
              matchColumn = j;
              hit = true;
            }
          }
          if (hit) continue;
        }
        if (!itemMatchesTable(item, table, database, db)) continue;
        int j = columnInItem(item, column);
        if (j < 0) continue;
        if (count > 0 && table == nullptr && usingHas(item, column)) {
          // The same name through USING: the left table's column stands for both (the left
          // rows are all there), the right one's for a RIGHT join; after a FULL join either
          // side may be missing, so the name is the first non-NULL of them.
          if ((item->joinType & (JT_LEFT | JT_RIGHT)) == (JT_LEFT | JT_RIGHT)) {
            if (merged == nullptr) merged = tavrin3ExprListAppend(parse, nullptr, columnRefTo(db, match, matchColumn));
            if (merged) merged = tavrin3ExprListAppend(parse, merged, columnRefTo(db, item, j));
            if (merged == nullptr) return 1;
          } else if (item->joinType & JT_RIGHT) {
            tavrin3ExprListDelete(db, merged);
            merged = nullptr;
          }
          if (item->joinType & JT_RIGHT) {
            match = item;
            matchColumn = j;
          }
          continue;
        }
        count++;
        match = item;
        matchColumn = j;
      }
      // The rowid names denote the rowid of the one item the name can refer to (the only item,
      // or the only one the table part names).
      if (count == 0 && tavrin3IsRowidName(column) && !(sc->flags & (NC_IdxExpr | NC_GenCol))) {
        SrcItem* only = nullptr;
        int candidates = 0;
        for (int i = 0; i < list->count; i++) {
          SrcItem* item = &list->items[i];
          if (item->table == nullptr || !itemMatchesTable(item, table, database, db)) continue;
          candidates++;
          only = item;
        }
        if (candidates == 1 && !(only->table->flags & TF_NOVISIBLEROWID) &&
            tavrin3IsOrdinaryTable(only->table)) {
          count = 1;
          match = only;
          matchColumn = -1;
        }
      }
    }
    if (count == 0 && table == nullptr && (sc->flags & NC_UEList) && sc->u.resultList) {
      ExprList* results = sc->u.resultList;
      for (int i = 0; i < results->count; i++) {
        const ExprListItem& item = results->items[i];
        if (item.name && !(item.itemFlags & (ELIST_NameSpan | ELIST_NameTabCol)) &&
            tavrin3StrICmp(item.name, column) == 0) {
          if (sc != start && containsKind(item.expr, 0xff, EP_WinFunc)) {
            tavrin3ErrorMsg(parse, "misuse of aliased window function %s", item.name);
            return 1;
          }
          for (ResolveScope* s = start; s != sc; s = s->next) s->nRef++;
          sc->nRef++;
          return resolveAliasRef(sc, pe, results, i);
        }
      }
    }
    if (count) break;
  }
  if (count == 0 && table && database == nullptr && parse->triggerTable) {
    // new.x and old.x in a trigger program (no new row for DELETE, no old row for INSERT).
    bool isNew = tavrin3StrICmp(table, "new") == 0 && parse->triggerOp != TK_DELETE;
    bool isOld = tavrin3StrICmp(table, "old") == 0 && parse->triggerOp != TK_INSERT;
    Table* t = parse->triggerTable;
    if (isNew || isOld) {
      int c = tavrin3ColumnIndex(t, column);
      if (c < 0 && tavrin3IsRowidName(column) && tavrin3HasRowid(t)) c = -1;
      else if (c < 0) c = -2;
      if (c >= -1) {
        if (c >= 0 && c == t->rowidAlias) c = -1;
        tavrin3ExprDelete(db, e->left);
        tavrin3ExprDelete(db, e->right);
        e->left = e->right = nullptr;
        e->op = TK_TRIGGER;
        e->cursor = isNew ? 1 : 0;
        e->column = (i16)c;
        e->windowOrTable.table = t;
        e->flags |= EP_Leaf;
        e->affinity = c < 0 ? AFF_INTEGER : 0;
        for (ResolveScope* s = start; s; s = s->next) s->nRef++;
        return 0;
      }
    }
  }
  if (count == 1 && merged) {
    Token name{"coalesce", 8};
    Expr* call = tavrin3ExprFunction(parse, merged, &name, 0);
    if (call == nullptr) return 1;
    if (resolveFunction(start, call)) {
      tavrin3ExprDelete(db, call);
      return 1;
    }
    tavrin3ExprReplaceContents(db, e, call);
    for (ResolveScope* s = start; s; s = s->next) {
      s->nRef++;
      if (s == top) break;
    }
    return 0;
  }
  tavrin3ExprListDelete(db, merged);
  if (count == 1 && match) {
    makeColumnRef(db, e, match, matchColumn);
    if (itemCanBeNullExtended(top->srcList, match->cursor)) e->flags |= EP_CanBeNull;
    if (db->authorizer && match->select == nullptr && match->table && tavrin3IsOrdinaryTable(match->table)) {
      // Reading the column is the authorizer's to allow; ignored, the read gives NULL.
      Table* t = match->table;
      int c = e->column;
      const char* colName = c >= 0 ? t->columns[c].name
                                   : (t->rowidAlias >= 0 ? t->columns[t->rowidAlias].name : "ROWID");
      int rc = tavrin3AuthReadColumn(parse, t, colName);
      if (rc == TAVRIN_DENY) {
        start->nNcErr++;
        return 1;
      }
      if (rc == TAVRIN_IGNORE) e->op = TK_NULL;
    }
    for (ResolveScope* s = start; s; s = s->next) {
      s->nRef++;
      if (s == top) break;
    }
    return 0;
  }
  if (count == 0 && table == nullptr && e->op == TK_ID) {
    // A name that is no column: "x" may be a string, TRUE and FALSE are booleans.
    if (e->flags & EP_DblQuoted) {
      bool ddl = (start->flags & NC_IsDDL) != 0;
      bool accept = tavrin3IsInitializing(db) ||
                    (ddl ? (db->flags & DBOPT_DQS_DDL) != 0 : (db->flags & DBOPT_DQS_DML) != 0);
      if (accept) {
        tavrin3_log(TAVRIN_WARNING, "double-quoted string literal: \"%w\"", column);
        e->op = TK_STRING;
        e->flags &= ~EP_DblQuoted;
        return 0;
      }
    }
    if (tavrin3ExprIdToTrueFalse(e)) return 0;
  }
  const char* what = count == 0 ? "no such column" : "ambiguous column name";
  if (database) {
    tavrin3ErrorMsg(parse, "%s: %s.%s.%s", what, database, table, column);
  } else if (table) {
    tavrin3ErrorMsg(parse, "%s: %s.%s", what, table, column);
  } else {
    tavrin3ErrorMsg(parse, "%s: %s", what, column);
  }
  parse->checkSchema = 1;
  start->nNcErr++;
  return 1;
}

// Resolves a call: definition, argument count, placement of aggregates and windows.
int resolveFunction(ResolveScope* sc, Expr* e) {
  Parse* parse = sc->parse;
  tavrin3_db* db = parse->db;
  ExprList* args = e->listOrSelect.list;
  int n = args ? args->count : 0;
  const char* name = e->value.token;
  Window* win = (e->flags & EP_WinFunc) ? e->windowOrTable.window : nullptr;
  bool filterOnly = win && win->frameUnit == FRAME_FILTER_ONLY;
  FunctionDef* def = tavrin3FindFunction(db, name, n, db->encoding, 0);
  if (def && (def->flags & FUNC_INTERNAL) && parse->nested == 0) def = nullptr;
  if (def == nullptr) {
    if (tavrin3IsInitializing(db)) return 0;  // unknown functions are accepted in a schema
    FunctionDef* any = tavrin3FindFunction(db, name, -2, db->encoding, 0);
    if (any && !((any->flags & FUNC_INTERNAL) && parse->nested == 0)) {
      tavrin3ErrorMsg(parse, "wrong number of arguments to function %#T()", e);
    } else {
      tavrin3ErrorMsg(parse, "no such function: %#T", e);
    }
    sc->nNcErr++;
    return 1;
  }
  if (def->flags & FUNC_UNLIKELY) {
    e->flags |= EP_Unlikely;
    if (n == 2) {
      Expr* p = args->items[1].expr;
      double v = -1;
      if (p && p->op == TK_FLOAT && p->value.token) {
        tavrin3AtoF(p->value.token, &v, tavrin3Strlen30(p->value.token), TAVRIN_UTF8);
      }
      if (v < 0.0 || v > 1.0) {
        tavrin3ErrorMsg(parse, "second argument to %#T() must be a constant between 0.0 and 1.0",
                        e);
        sc->nNcErr++;
        return 1;
      }
      e->cursor = (int)(v * 134217728.0);
    } else {
      e->cursor = (tavrin3Tolower(name[0]) == 'u') ? 8388608 : 125829120;
    }
  }
  if (def->flags & (FUNC_CONSTANT | FUNC_SLOW_CHANGE)) {
    e->flags |= EP_ConstFunc;
  }
  if (!(def->flags & FUNC_CONSTANT)) {
    if (sc->flags & (NC_IdxExpr | NC_PartIdx | NC_GenCol)) {
      tavrin3ErrorMsg(parse, "non-deterministic functions prohibited in %s",
                      tavrin3SelfRefContextName(sc->flags));
      sc->nNcErr++;
      return 1;
    }
  } else if (sc->flags & NC_FromDDL) {
    e->flags |= EP_FromDDL;
  }
  if (sc->flags & NC_FromDDL) {
    if ((def->flags & FUNC_DIRECT_ONLY) ||
        ((def->flags & FUNC_UNSAFE) && !(db->flags & DBOPT_TRUSTED_SCHEMA))) {
      tavrin3ErrorMsg(parse, "unsafe use of %#T()", e);
      sc->nNcErr++;
      return 1;
    }
  }
  bool isAgg = def->final != nullptr;
  bool windowOnly = (def->flags & FUNC_WINDOW) != 0;
  if (win && !filterOnly && !isAgg && !windowOnly) {
    tavrin3ErrorMsg(parse, "%#T() may not be used as a window function", e);
    sc->nNcErr++;
    return 1;
  }
  if (filterOnly && !isAgg) {
    tavrin3ErrorMsg(parse, "FILTER may not be used with non-aggregate %#T()", e);
    sc->nNcErr++;
    return 1;
  }
  bool over = win && !filterOnly;
  if ((isAgg && !over && !(sc->flags & NC_AllowAgg)) || (windowOnly && !over) ||
      (over && !(sc->flags & NC_AllowWin))) {
    tavrin3ErrorMsg(parse, "misuse of %s function %#T()", (windowOnly || over) ? "window" : "aggregate", e);
    sc->nNcErr++;
    return 1;
  }
  // Arguments: no aggregates inside a plain aggregate, no windows anywhere inside.
  u32 saved = sc->flags;
  sc->flags &= ~(NC_AllowWin | (isAgg && !over ? NC_AllowAgg : 0u));
  if (isAgg && !over) sc->flags |= NC_InAggFunc;
  int rc = 0;
  if (args) rc = tavrin3ResolveListInScope(sc, args);
  if (rc == 0 && win) {
    rc = tavrin3ResolveWindow(sc, e, win, def);
  }
  sc->flags = (saved & ~(NC_HasAgg | NC_MinMaxAgg | NC_OrderAgg | NC_HasWin | NC_VarSelect)) |
              (sc->flags & (NC_HasAgg | NC_MinMaxAgg | NC_OrderAgg | NC_HasWin | NC_VarSelect));
  if (rc) return rc;
  if (isAgg && !over) {
    e->op = TK_AGG_FUNCTION;
    e->flags |= EP_Agg;
    // The depth is the number of scopes out to the innermost one providing a column used in
    // the arguments; that scope becomes aggregate.
    int depth = tavrin3AggregateDepth(sc, e);
    e->op2 = (u8)depth;
    ResolveScope* owner = sc;
    for (int i = 0; i < depth && owner->next; i++) owner = owner->next;
    owner->flags |= NC_HasAgg;
    if (def->flags & FUNC_MIN_MAX) owner->flags |= NC_MinMaxAgg;
    if (!(def->flags & FUNC_ANY_ORDER)) owner->flags |= NC_OrderAgg;
  } else {
    e->op2 = (u8)(sc->flags & NC_SelfRef);
    if (over) sc->flags |= NC_HasWin;
  }
  return 0;
}

}  // namespace

bool tavrin3ExprHasAggregate(Expr* e) { return containsKind(e, TK_AGG_FUNCTION, EP_Agg); }

// ---- the walk

int tavrin3ResolveListInScope(ResolveScope* sc, ExprList* list) {
  if (list == nullptr) return 0;
  for (int i = 0; i < list->count; i++) {
    if (list->items[i].expr && tavrin3ResolveExprInScope(sc, &list->items[i].expr)) return 1;
  }
  return 0;
}

int tavrin3ResolveExprInScope(ResolveScope* sc, Expr** pe) {
  Parse* parse = sc->parse;
  tavrin3_db* db = parse->db;
  Expr* e = *pe;
  if (e == nullptr || db->mallocFailed) return db->mallocFailed ? 1 : 0;
  if (e->flags & EP_Resolved) return 0;
  switch (e->op) {
    case TK_ID:
      return lookupName(sc, pe, nullptr, nullptr, e->value.token);
    case TK_DOT: {
      if (sc->flags & NC_SelfRef) {
        tavrin3ErrorMsg(parse, "the \".\" operator prohibited in %s",
                        tavrin3SelfRefContextName(sc->flags));
        sc->nNcErr++;
        return 1;
      }
      Expr* right = e->right;
      if (right == nullptr || e->left == nullptr) return 1;
      if (right->op == TK_DOT) {
        if (right->left == nullptr || right->right == nullptr) return 1;
        return lookupName(sc, pe, e->left->value.token, right->left->value.token,
                          right->right->value.token);
      }
      return lookupName(sc, pe, nullptr, e->left->value.token, right->value.token);
    }
    case TK_FUNCTION:
      return resolveFunction(sc, e);
    case TK_VARIABLE:
      if (sc->flags & (NC_IsCheck | NC_PartIdx | NC_IdxExpr | NC_GenCol)) {
        tavrin3ErrorMsg(parse, "parameters prohibited in %s", tavrin3SelfRefContextName(sc->flags));
        sc->nNcErr++;
        return 1;
      }
      return 0;
    case TK_SELECT:
    case TK_EXISTS:
    case TK_IN:
      if (e->flags & EP_xIsSelect) {
        if (sc->flags & (NC_IsCheck | NC_PartIdx | NC_IdxExpr | NC_GenCol)) {
          tavrin3ErrorMsg(parse, "subqueries prohibited in %s", tavrin3SelfRefContextName(sc->flags));
          sc->nNcErr++;
          return 1;
        }
        if (e->op == TK_IN && tavrin3ResolveExprInScope(sc, &e->left)) return 1;
        int before = sc->nRef;
        tavrin3SelectPrep(parse, e->listOrSelect.select, sc);
        if (parse->nErr) return 1;
        if (sc->nRef != before) {
          e->flags |= EP_VarSelect;
          sc->flags |= NC_VarSelect;
        }
        if (e->op == TK_IN) {
          if (tavrin3ExprCheckIN(parse, e)) return 1;
        }
        return 0;
      }
      break;
    default:
      break;
  }
  if (e->left && tavrin3ResolveExprInScope(sc, &e->left)) return 1;
  if (e->right && tavrin3ResolveExprInScope(sc, &e->right)) return 1;
  if (!(e->flags & EP_xIsSelect) && e->listOrSelect.list &&
      tavrin3ResolveListInScope(sc, e->listOrSelect.list)) {
    return 1;
  }
  e = *pe;
  switch (e->op) {
    case TK_IS:
    case TK_ISNOT:
      if (e->right && e->right->op == TK_ID) tavrin3ExprIdToTrueFalse(e->right);
      if (e->right && e->right->op == TK_TRUEFALSE) {
        e->op2 = e->op;
        e->op = TK_TRUTH;
      }
      [[fallthrough]];
    case TK_EQ:
    case TK_NE:
    case TK_LT:
    case TK_LE:
    case TK_GT:
    case TK_GE:
      if (e->op != TK_TRUTH && e->right &&
          tavrin3ExprVectorSize(e->left) != tavrin3ExprVectorSize(e->right)) {
        tavrin3ErrorMsg(parse, "row value misused");
        sc->nNcErr++;
        return 1;
      }
      break;
    case TK_BETWEEN: {
      ExprList* b = e->listOrSelect.list;
      int n = tavrin3ExprVectorSize(e->left);
      if (b && b->count == 2 &&
          (tavrin3ExprVectorSize(b->items[0].expr) != n || tavrin3ExprVectorSize(b->items[1].expr) != n)) {
        tavrin3ErrorMsg(parse, "row value misused");
        sc->nNcErr++;
        return 1;
      }
      break;
    }
    case TK_IN:
      if (tavrin3ExprCheckIN(parse, e)) return 1;
      break;
    case TK_ISNULL:
    case TK_NOTNULL: {
      // A constant operand that cannot be NULL folds the test; a column of a table that an
      // outer join may null-extend can read NULL whatever its declaration.
      Expr* x = e->left;
      bool fold = false;
      if (x && (x->op == TK_INTEGER || x->op == TK_FLOAT || x->op == TK_STRING ||
                x->op == TK_BLOB || x->op == TK_TRUEFALSE)) {
        fold = true;
      } else if (x && x->op == TK_COLUMN && !(x->flags & EP_CanBeNull) &&
                 parse->parseMode != PARSE_MODE_RENAME && !tavrin3ExprCanBeNull(x) &&
                 x->column >= 0) {
        fold = true;
      }
      if (fold) {
        bool value = e->op == TK_NOTNULL;
        tavrin3ExprDelete(db, e->left);
        e->left = nullptr;
        e->op = TK_TRUEFALSE;
        e->flags = (e->flags & ~(EP_IsTrue | EP_IsFalse)) | EP_Leaf | (value ? EP_IsTrue : EP_IsFalse);
      }
      break;
    }
    case TK_VECTOR:
    default:
      break;
  }
  return 0;
}

int tavrin3ResolveExprNames(ResolveScope* scope, Expr* e) {
  if (e == nullptr) return 0;
  Parse* parse = scope->parse;
  int limit = parse->db->limits[TAVRIN_LIMIT_EXPR_DEPTH];
  parse->nHeight += e->height;
  if (parse->nHeight > limit) {
    tavrin3ErrorMsg(parse, "Expression tree is too large (maximum depth %d)", limit);
    parse->nHeight -= e->height;
    return 1;
  }
  u32 saved = scope->flags & (NC_HasAgg | NC_MinMaxAgg | NC_HasWin | NC_OrderAgg);
  scope->flags &= ~(NC_HasAgg | NC_MinMaxAgg | NC_HasWin | NC_OrderAgg);
  Expr* root = e;
  int rc = tavrin3ResolveExprInScope(scope, &root);
  parse->nHeight -= e->height;
  if (scope->flags & NC_HasAgg) e->flags |= EP_Agg;
  if (scope->flags & NC_HasWin) e->flags |= EP_Win;
  scope->flags |= saved;
  return rc || scope->nNcErr > 0 || parse->nErr > 0;
}

int tavrin3ResolveExprListNames(ResolveScope* scope, ExprList* list) {
  if (list == nullptr) return 0;
  for (int i = 0; i < list->count; i++) {
    Expr*& e = list->items[i].expr;
    if (e == nullptr) continue;
    Parse* parse = scope->parse;
    int limit = parse->db->limits[TAVRIN_LIMIT_EXPR_DEPTH];
    if (parse->nHeight + e->height > limit) {
      tavrin3ErrorMsg(parse, "Expression tree is too large (maximum depth %d)", limit);
      return 1;
    }
    parse->nHeight += e->height;
    int rc = tavrin3ResolveExprInScope(scope, &e);
    parse->nHeight -= e ? e->height : 0;
    if (rc || parse->nErr) return 1;
  }
  return 0;
}

void tavrin3ExprReplaceContents(tavrin3_db* db, Expr* to, Expr* from) {
  // The token text of `from` lives in its own allocation. It moves into `to`'s allocation when it
  // fits; otherwise `to` becomes a pass-through node over `from`, which reads the same value with
  // the same affinity and collation.
  Expr saved = *to;
  bool hasText = !(from->flags & EP_IntValue) && from->value.token;
  size_t textBytes = hasText ? strlen(from->value.token) + 1 : 0;
  bool fits = !hasText || (size_t)tavrin3DbMallocSize(db, to) >= sizeof(Expr) + textBytes;
  if (fits) {
    *to = *from;
    if (hasText) {
      char* text = reinterpret_cast<char*>(to + 1);
      memmove(text, from->value.token, textBytes);
      to->value.token = text;
    }
    if (to->flags & EP_WinFunc) to->windowOrTable.window->owner = to;
    tavrin3DbFree(db, from);
  } else {
    memset(to, 0, sizeof(Expr));
    to->op = TK_SPAN;
    to->left = from;
    to->height = from->height + 1;
    to->flags = (from->flags & EP_Propagate) | EP_Resolved;
    to->aggIndex = -1;
  }
  tavrin3ExprDelete(db, saved.left);
  tavrin3ExprDelete(db, saved.right);
  if (saved.flags & EP_xIsSelect) {
    tavrin3SelectDelete(db, saved.listOrSelect.select);
  } else {
    tavrin3ExprListDelete(db, saved.listOrSelect.list);
  }
  if (saved.flags & EP_WinFunc) tavrin3WindowDelete(db, saved.windowOrTable.window);
}
