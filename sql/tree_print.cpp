// Rendering of parse trees as text.
#include "sql/tree_print.h"

#include "api/tavrin3.h"
#include "core/printf.h"
#include "sql/tokens.h"
#include "sql/tree_build.h"

namespace {

void put(tavrin3_str* out, const char* text) { tavrin3_str_appendall(out, text); }

const char* binaryName(int op) {
  switch (op) {
    case TK_AND: return "AND";
    case TK_OR: return "OR";
    case TK_IS: return "IS";
    case TK_ISNOT: return "IS-NOT";
    case TK_NE: return "!=";
    case TK_EQ: return "=";
    case TK_GT: return ">";
    case TK_LE: return "<=";
    case TK_LT: return "<";
    case TK_GE: return ">=";
    case TK_BITAND: return "&";
    case TK_BITOR: return "|";
    case TK_LSHIFT: return "<<";
    case TK_RSHIFT: return ">>";
    case TK_PLUS: return "+";
    case TK_MINUS: return "-";
    case TK_STAR: return "*";
    case TK_SLASH: return "/";
    case TK_REM: return "%";
    case TK_CONCAT: return "||";
    default: return nullptr;
  }
}

const char* unaryName(int op) {
  switch (op) {
    case TK_NOT: return "NOT";
    case TK_BITNOT: return "~";
    case TK_UMINUS: return "neg";
    case TK_UPLUS: return "pos";
    case TK_ISNULL: return "ISNULL";
    case TK_NOTNULL: return "NOTNULL";
    default: return nullptr;
  }
}

const char* conflictName(int action) {
  switch (action) {
    case OE_Rollback: return "ROLLBACK";
    case OE_Abort: return "ABORT";
    case OE_Fail: return "FAIL";
    case OE_Ignore: return "IGNORE";
    case OE_Replace: return "REPLACE";
    default: return "?";
  }
}

const char* boundName(int type) {
  switch (type) {
    case BOUND_CURRENT: return "CURRENT-ROW";
    case BOUND_FOLLOWING: return "FOLLOWING";
    case BOUND_PRECEDING: return "PRECEDING";
    case BOUND_UNBOUNDED: return "UNBOUNDED";
    default: return "?";
  }
}

const char* unitName(int unit) {
  switch (unit) {
    case FRAME_ROWS: return "ROWS";
    case FRAME_RANGE: return "RANGE";
    case FRAME_GROUPS: return "GROUPS";
    default: return "?";
  }
}

void printBound(tavrin3_str* out, int type, const Expr* e) {
  if (e) {
    put(out, "(");
    tavrin3TreePrintExpr(out, e);
    tavrin3_str_appendf(out, " %s)", boundName(type));
  } else {
    put(out, boundName(type));
  }
}

void printSelectCore(tavrin3_str* out, const Select* s);

void printList(tavrin3_str* out, const char* head, const ExprList* list) {
  if (list == nullptr) return;
  tavrin3_str_appendf(out, " (%s ", head);
  tavrin3TreePrintExprList(out, list);
  put(out, ")");
}

void printOptExpr(tavrin3_str* out, const char* head, const Expr* e) {
  if (e == nullptr) return;
  tavrin3_str_appendf(out, " (%s ", head);
  tavrin3TreePrintExpr(out, e);
  put(out, ")");
}

void printCompound(tavrin3_str* out, const Select* s) {
  if (s->prior == nullptr) {
    printSelectCore(out, s);
    return;
  }
  const char* op = s->op == SELECT_UNION ? "UNION"
                   : s->op == SELECT_ALL ? "UNION-ALL"
                   : s->op == SELECT_EXCEPT ? "EXCEPT"
                                            : "INTERSECT";
  tavrin3_str_appendf(out, "(%s ", op);
  printCompound(out, s->prior);
  put(out, " ");
  printSelectCore(out, s);
  put(out, ")");
}

void printSelectCore(tavrin3_str* out, const Select* s) {
  tavrin3_str_appendf(out, "(SELECT#%u", s->selectId);
  if (s->flags & SF_Distinct) put(out, " DISTINCT");
  if (s->flags & SF_All) put(out, " ALL");
  if (s->flags & SF_Values) put(out, " VALUES");
  if (s->flags & SF_MultiValue) put(out, " MULTI");
  if (s->flags & SF_NestedFrom) put(out, " NESTED");
  if (s->with) {
    put(out, " ");
    tavrin3TreePrintWith(out, s->with);
  }
  printList(out, "result", s->result);
  if (s->from && s->from->count) {
    put(out, " ");
    tavrin3TreePrintSrcList(out, s->from);
  }
  printOptExpr(out, "where", s->where);
  printList(out, "group-by", s->groupBy);
  printOptExpr(out, "having", s->having);
  for (const Window* w = s->windowDefs; w; w = w->next) {
    put(out, " ");
    tavrin3TreePrintWindow(out, w);
  }
  printList(out, "order-by", s->orderBy);
  if (s->limit) {
    put(out, " ");
    tavrin3TreePrintExpr(out, s->limit);
  }
  put(out, ")");
}

}  // namespace

void tavrin3TreePrintExpr(tavrin3_str* out, const Expr* e) {
  if (e == nullptr) {
    put(out, "<null>");
    return;
  }
  const char* text = (e->flags & EP_IntValue) ? nullptr : e->value.token;
  if (const char* name = binaryName(e->op)) {
    tavrin3_str_appendf(out, "(%s ", name);
    tavrin3TreePrintExpr(out, e->left);
    put(out, " ");
    tavrin3TreePrintExpr(out, e->right);
    put(out, ")");
    return;
  }
  if (const char* name = unaryName(e->op)) {
    tavrin3_str_appendf(out, "(%s ", name);
    tavrin3TreePrintExpr(out, e->left);
    put(out, ")");
    return;
  }
  switch (e->op) {
    case TK_INTEGER:
      if (e->flags & EP_IntValue) {
        tavrin3_str_appendf(out, "%d", e->value.intValue);
      } else {
        put(out, text);
      }
      return;
    case TK_FLOAT:
    case TK_BLOB:
    case TK_NULL:
      put(out, text ? text : "NULL");
      return;
    case TK_STRING:
      tavrin3_str_appendf(out, "%Q", text);
      return;
    case TK_ID:
      tavrin3_str_appendf(out, (e->flags & EP_Quoted) ? "\"%w\"" : "%s", text);
      return;
    case TK_TRUEFALSE:
      put(out, (e->flags & EP_IsTrue) ? "TRUE" : "FALSE");
      return;
    case TK_ASTERISK:
      put(out, "*");
      return;
    case TK_DOT:
      tavrin3TreePrintExpr(out, e->left);
      put(out, ".");
      tavrin3TreePrintExpr(out, e->right);
      return;
    case TK_VARIABLE:
      tavrin3_str_appendf(out, "(var %d %s)", e->column, text);
      return;
    case TK_REGISTER:
      tavrin3_str_appendf(out, "(reg %d)", e->cursor);
      return;
    case TK_COLLATE:
      put(out, "(COLLATE ");
      tavrin3TreePrintExpr(out, e->left);
      tavrin3_str_appendf(out, " %s)", text);
      return;
    case TK_CAST:
      put(out, "(CAST ");
      tavrin3TreePrintExpr(out, e->left);
      tavrin3_str_appendf(out, " %Q %c)", text ? text : "", e->affinity);
      return;
    case TK_BETWEEN:
      put(out, "(BETWEEN ");
      tavrin3TreePrintExpr(out, e->left);
      put(out, " ");
      tavrin3TreePrintExprList(out, e->listOrSelect.list);
      put(out, ")");
      return;
    case TK_IN:
      put(out, "(IN ");
      tavrin3TreePrintExpr(out, e->left);
      if (e->flags & EP_xIsSelect) {
        put(out, " ");
        tavrin3TreePrintSelect(out, e->listOrSelect.select);
      } else {
        put(out, " [");
        tavrin3TreePrintExprList(out, e->listOrSelect.list);
        put(out, "]");
      }
      put(out, ")");
      return;
    case TK_SELECT:
    case TK_EXISTS:
      put(out, e->op == TK_SELECT ? "(subquery " : "(EXISTS ");
      tavrin3TreePrintSelect(out, e->listOrSelect.select);
      put(out, ")");
      return;
    case TK_FUNCTION:
      put(out, (e->flags & EP_InfixFunc) ? "(call-infix "
               : (e->flags & EP_Distinct) ? "(call-distinct "
                                          : "(call ");
      put(out, text);
      if (e->listOrSelect.list) {
        for (int i = 0; i < e->listOrSelect.list->count; i++) {
          put(out, " ");
          tavrin3TreePrintExpr(out, e->listOrSelect.list->items[i].expr);
        }
      }
      if (e->flags & EP_WinFunc) {
        put(out, " ");
        tavrin3TreePrintWindow(out, e->windowOrTable.window);
      }
      put(out, ")");
      return;
    case TK_VECTOR:
      put(out, "(vector ");
      tavrin3TreePrintExprList(out, e->listOrSelect.list);
      put(out, ")");
      return;
    case TK_CASE: {
      put(out, "(CASE");
      if (e->left) {
        put(out, " ");
        tavrin3TreePrintExpr(out, e->left);
      }
      const ExprList* list = e->listOrSelect.list;
      int i = 0;
      for (; list && i + 1 < list->count; i += 2) {
        put(out, " (WHEN ");
        tavrin3TreePrintExpr(out, list->items[i].expr);
        put(out, " THEN ");
        tavrin3TreePrintExpr(out, list->items[i + 1].expr);
        put(out, ")");
      }
      if (list && i < list->count) {
        put(out, " (ELSE ");
        tavrin3TreePrintExpr(out, list->items[i].expr);
        put(out, ")");
      }
      put(out, ")");
      return;
    }
    case TK_RAISE:
      tavrin3_str_appendf(out, "(RAISE %s", conflictName(e->affinity));
      if (text) tavrin3_str_appendf(out, " %Q", text);
      put(out, ")");
      return;
    case TK_LIMIT:
      put(out, "(LIMIT ");
      tavrin3TreePrintExpr(out, e->left);
      if (e->right) {
        put(out, " OFFSET ");
        tavrin3TreePrintExpr(out, e->right);
      }
      put(out, ")");
      return;
    case TK_SELECT_COLUMN:
      tavrin3_str_appendf(out, "(select-column %d of %d", e->column, e->cursor);
      if (e->right) {
        put(out, " ");
        tavrin3TreePrintExpr(out, e->right);
      }
      put(out, ")");
      return;
    default:
      tavrin3_str_appendf(out, "(op%d", e->op);
      if (text) tavrin3_str_appendf(out, " %s", text);
      if (e->left) {
        put(out, " ");
        tavrin3TreePrintExpr(out, e->left);
      }
      if (e->right) {
        put(out, " ");
        tavrin3TreePrintExpr(out, e->right);
      }
      put(out, ")");
      return;
  }
}

void tavrin3TreePrintExprList(tavrin3_str* out, const ExprList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    const ExprListItem& item = list->items[i];
    if (i) put(out, ", ");
    if (item.expr) {
      tavrin3TreePrintExpr(out, item.expr);
    } else if (item.name) {
      put(out, item.name);
    }
    if (item.sortFlags & SORT_Desc) put(out, " DESC");
    if (item.itemFlags & ELIST_NullsWritten) {
      bool desc = item.sortFlags & SORT_Desc, reversed = item.sortFlags & SORT_BigNull;
      put(out, desc == reversed ? " NULLS-FIRST" : " NULLS-LAST");
    }
    if (item.name && item.expr && !(item.itemFlags & ELIST_NameSpan)) {
      tavrin3_str_appendf(out, " AS %s", item.name);
    }
  }
}

void tavrin3TreePrintSelect(tavrin3_str* out, const Select* select) {
  if (select == nullptr) {
    put(out, "<null>");
    return;
  }
  printCompound(out, select);
}

void tavrin3TreePrintSrcList(tavrin3_str* out, const SrcList* list) {
  put(out, "(from");
  for (int i = 0; list && i < list->count; i++) {
    const SrcItem& item = list->items[i];
    put(out, i ? ", " : " ");
    if (i) tavrin3_str_appendf(out, "join=0x%02x ", item.joinType);
    if (item.select) {
      if (item.itemFlags & SRC_NestedFrom) put(out, "nested");
      tavrin3TreePrintSelect(out, item.select);
    } else {
      if (item.database) tavrin3_str_appendf(out, "%s.", item.database);
      put(out, item.name ? item.name : "?");
    }
    if (item.itemFlags & SRC_TabFunc) {
      put(out, "(");
      tavrin3TreePrintExprList(out, item.indexedOrArgs.funcArgs);
      put(out, ")");
    }
    if (item.alias) tavrin3_str_appendf(out, " AS %s", item.alias);
    if (item.itemFlags & SRC_IndexedBy) {
      tavrin3_str_appendf(out, " INDEXED-BY %s", item.indexedOrArgs.indexedBy);
    }
    if (item.itemFlags & SRC_NotIndexed) put(out, " NOT-INDEXED");
    if (item.itemFlags & SRC_Using) {
      put(out, " USING ");
      tavrin3TreePrintIdList(out, item.onOrUsing.usingList);
    } else if (item.onOrUsing.on) {
      put(out, " ON ");
      tavrin3TreePrintExpr(out, item.onOrUsing.on);
    }
  }
  put(out, ")");
}

void tavrin3TreePrintIdList(tavrin3_str* out, const IdList* list) {
  put(out, "(");
  for (int i = 0; list && i < list->count; i++) {
    if (i) put(out, ", ");
    put(out, list->items[i].name ? list->items[i].name : "?");
  }
  put(out, ")");
}

void tavrin3TreePrintWith(tavrin3_str* out, const With* with) {
  put(out, "(with");
  for (int i = 0; with && i < with->count; i++) {
    const Cte& cte = with->ctes[i];
    tavrin3_str_appendf(out, " %s", cte.name);
    if (cte.columns) {
      put(out, "(");
      tavrin3TreePrintExprList(out, cte.columns);
      put(out, ")");
    }
    if (cte.materialize == CTE_MatYes) put(out, " MATERIALIZED");
    if (cte.materialize == CTE_MatNo) put(out, " NOT-MATERIALIZED");
    put(out, " AS ");
    tavrin3TreePrintSelect(out, cte.select);
  }
  put(out, ")");
}

void tavrin3TreePrintWindow(tavrin3_str* out, const Window* w) {
  if (w == nullptr) {
    put(out, "<null>");
    return;
  }
  if (w->frameUnit == FRAME_FILTER_ONLY) {
    put(out, "(filter ");
    tavrin3TreePrintExpr(out, w->filter);
    put(out, ")");
    return;
  }
  put(out, "(window");
  if (w->name) tavrin3_str_appendf(out, " %s", w->name);
  if (w->baseName) tavrin3_str_appendf(out, " base=%s", w->baseName);
  printList(out, "partition", w->partition);
  printList(out, "order-by", w->orderBy);
  tavrin3_str_appendf(out, " (frame %s ", unitName(w->frameUnit));
  printBound(out, w->startType, w->start);
  put(out, " ");
  printBound(out, w->endType, w->end);
  if (w->exclude) tavrin3_str_appendf(out, " exclude=%d", w->exclude);
  if (w->implicitFrame) put(out, " implicit");
  put(out, ")");
  printOptExpr(out, "filter", w->filter);
  put(out, ")");
}

void tavrin3TreePrintUpsert(tavrin3_str* out, const Upsert* u) {
  for (; u; u = u->next) {
    put(out, " (on-conflict");
    printList(out, "target", u->target);
    printOptExpr(out, "target-where", u->targetWhere);
    if (u->isDoUpdate) {
      printList(out, "do-update", u->set);
      printOptExpr(out, "where", u->where);
    } else {
      put(out, " do-nothing");
    }
    put(out, ")");
  }
}

void tavrin3TreePrintTriggerSteps(tavrin3_str* out, const TriggerStep* step, const char* indent) {
  for (; step; step = step->next) {
    put(out, indent);
    const char* kind = step->op == STEP_INSERT ? "INSERT"
                       : step->op == STEP_UPDATE ? "UPDATE"
                       : step->op == STEP_DELETE ? "DELETE"
                                                 : "SELECT";
    tavrin3_str_appendf(out, "(step %s", kind);
    if (step->target) tavrin3_str_appendf(out, " %s", step->target);
    if (step->conflict != OE_Default) tavrin3_str_appendf(out, " OR-%s", conflictName(step->conflict));
    if (step->columns) {
      put(out, " ");
      tavrin3TreePrintIdList(out, step->columns);
    }
    printList(out, "set", step->set);
    if (step->from) {
      put(out, " ");
      tavrin3TreePrintSrcList(out, step->from);
    }
    if (step->select) {
      put(out, " ");
      tavrin3TreePrintSelect(out, step->select);
    }
    printOptExpr(out, "where", step->where);
    tavrin3TreePrintUpsert(out, step->upsert);
    tavrin3_str_appendf(out, " text=%Q)\n", step->text);
  }
}
