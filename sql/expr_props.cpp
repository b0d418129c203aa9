// Properties of expression trees: affinity, collation, constness, comparison of trees, row-value
// shape.
#include <cstring>

#include "core/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "func/function.h"
#include "sql/expr_int.h"
#include "sql/resolve.h"
#include "sql/schema.h"
#include "sql/tree_build.h"
#include "vm/coll_seq.h"

// ---- wrappers

bool tavrin3ExprIsLikelihood(const Expr* e) {
  return e && e->op == TK_FUNCTION && (e->flags & EP_Unlikely);
}

Expr* tavrin3ExprSkipCollate(Expr* e) {
  while (e && e->op == TK_COLLATE) e = e->left;
  return e;
}

Expr* tavrin3ExprSkipCollateAndLikely(Expr* e) {
  while (e) {
    if (e->op == TK_COLLATE) {
      e = e->left;
    } else if (tavrin3ExprIsLikelihood(e) && e->listOrSelect.list &&
               e->listOrSelect.list->count > 0) {
      e = e->listOrSelect.list->items[0].expr;
    } else {
      break;
    }
  }
  return e;
}

Expr* tavrin3ExprAddCollateString(Parse* parse, Expr* e, const char* name) {
  if (name == nullptr || name[0] == 0) return e;
  Token t{name, (unsigned)strlen(name)};
  return tavrin3ExprAddCollateToken(parse, e, &t, 0);
}

// ---- affinity

namespace {

char columnAffinity(const Expr* e) {
  const Table* table = e->windowOrTable.table;
  if (table == nullptr) return e->affinity ? e->affinity : AFF_NONE;
  if (e->column < 0 || e->column >= table->columnCount) return AFF_INTEGER;
  return table->columns[e->column].affinity;
}

}  // namespace

char tavrin3ExprAffinity(const Expr* e) {
  while (e) {
    int op = e->op;
    if (op == TK_REGISTER) op = e->op2;
    if (e->flags & EP_Skip) {
      e = e->left;
      continue;
    }
    switch (op) {
      case TK_COLLATE:
      case TK_SPAN:
        e = e->left;
        continue;
      case TK_FUNCTION:
        if (tavrin3ExprIsLikelihood(e)) {
          e = e->listOrSelect.list->items[0].expr;
          continue;
        }
        return e->affinity ? e->affinity : AFF_NONE;
      case TK_SELECT:
        if ((e->flags & EP_xIsSelect) && e->listOrSelect.select &&
            e->listOrSelect.select->result && e->listOrSelect.select->result->count > 0) {
          e = e->listOrSelect.select->result->items[0].expr;
          continue;
        }
        return AFF_NONE;
      case TK_CAST:
        return tavrin3AffinityOfType(e->value.token, nullptr);
      case TK_COLUMN:
      case TK_AGG_COLUMN:
      case TK_TRIGGER:
        return columnAffinity(e);
      case TK_SELECT_COLUMN: {
        const Expr* sub = e->left;
        if (sub && sub->op == TK_SELECT && (sub->flags & EP_xIsSelect) && sub->listOrSelect.select &&
            sub->listOrSelect.select->result &&
            e->column < sub->listOrSelect.select->result->count) {
          e = sub->listOrSelect.select->result->items[e->column].expr;
          continue;
        }
        return AFF_NONE;
      }
      case TK_VECTOR:
        if (e->listOrSelect.list && e->listOrSelect.list->count > 0) {
          e = e->listOrSelect.list->items[0].expr;
          continue;
        }
        return AFF_NONE;
      default:
        return e->affinity >= AFF_BLOB ? e->affinity : AFF_NONE;
    }
  }
  return AFF_NONE;
}

char tavrin3CompareAffinity(const Expr* e, char aff) {
  return tavrin3CompareAffinityOf(tavrin3ExprAffinity(e), aff);
}

char tavrin3ExprCompareAffinity(const Expr* e) {
  char aff = tavrin3ExprAffinity(e->left);
  if (e->right) return tavrin3CompareAffinity(e->right, aff);
  if (e->flags & EP_xIsSelect) {
    const Select* s = e->listOrSelect.select;
    if (s && s->result && s->result->count > 0) {
      return tavrin3CompareAffinity(s->result->items[0].expr, aff);
    }
  }
  return aff > AFF_NONE ? aff : AFF_BLOB;
}

bool tavrin3IndexAffinityOk(const Expr* e, char idxAffinity) {
  char aff = tavrin3ExprCompareAffinity(e);
  if (aff < AFF_TEXT) return true;
  if (aff == AFF_TEXT) return idxAffinity == AFF_TEXT;
  return tavrin3IsNumericAffinity(idxAffinity);
}

// ---- collation

namespace {

const char* exprCollName(tavrin3_db* db, const Expr* e, bool* found) {
  *found = false;
  while (e) {
    int op = e->op;
    if (op == TK_REGISTER) op = e->op2;
    if ((op == TK_COLUMN || op == TK_AGG_COLUMN || op == TK_TRIGGER) && e->windowOrTable.table &&
        e->column >= 0 && e->column < e->windowOrTable.table->columnCount) {
      *found = true;
      return tavrin3ColumnColl(&e->windowOrTable.table->columns[e->column]);
    }
    if (op == TK_COLLATE) {
      *found = true;
      return e->value.token;
    }
    if (op == TK_CAST || op == TK_UPLUS || op == TK_SPAN) {
      e = e->left;
      continue;
    }
    if (op == TK_VECTOR) {
      e = e->listOrSelect.list && e->listOrSelect.list->count ? e->listOrSelect.list->items[0].expr
                                                             : nullptr;
      continue;
    }
    if (op == TK_SELECT_COLUMN || (op == TK_SELECT && (e->flags & EP_xIsSelect))) {
      // The collation of a subquery's column is that of its result expression.
      const Expr* sub = op == TK_SELECT ? e : e->left;
      int col = op == TK_SELECT ? 0 : e->column;
      if (sub && (sub->flags & EP_xIsSelect) && sub->listOrSelect.select &&
          sub->listOrSelect.select->result && col < sub->listOrSelect.select->result->count) {
        e = sub->listOrSelect.select->result->items[col].expr;
        continue;
      }
      return nullptr;
    }
    if (e->flags & EP_Collate) {
      if (e->left && (e->left->flags & EP_Collate)) {
        e = e->left;
        continue;
      }
      if (e->right && (e->right->flags & EP_Collate)) {
        e = e->right;
        continue;
      }
      const ExprList* list = (e->flags & EP_xIsSelect) ? nullptr : e->listOrSelect.list;
      const Expr* next = nullptr;
      if (list) {
        for (int i = 0; i < list->count; i++) {
          if (list->items[i].expr && (list->items[i].expr->flags & EP_Collate)) {
            next = list->items[i].expr;
            break;
          }
        }
      }
      e = next;
      continue;
    }
    return nullptr;
  }
  (void)db;
  return nullptr;
}

}  // namespace

CollSeq* tavrin3ExprCollSeq(Parse* parse, const Expr* e) {
  tavrin3_db* db = parse->db;
  bool found = false;
  const char* name = exprCollName(db, e, &found);
  if (!found) return nullptr;
  if (name == nullptr) return db->defaultCollSeq;
  return tavrin3GetCollSeq(parse, db->encoding, nullptr, name);
}

CollSeq* tavrin3ExprNNCollSeq(Parse* parse, const Expr* e) {
  CollSeq* coll = tavrin3ExprCollSeq(parse, e);
  return coll ? coll : parse->db->defaultCollSeq;
}

CollSeq* tavrin3BinaryCompareCollSeq(Parse* parse, const Expr* left, const Expr* right) {
  if (left && (left->flags & EP_Collate)) return tavrin3ExprCollSeq(parse, left);
  if (right && (right->flags & EP_Collate)) return tavrin3ExprCollSeq(parse, right);
  CollSeq* coll = tavrin3ExprCollSeq(parse, left);
  if (coll == nullptr) coll = tavrin3ExprCollSeq(parse, right);
  return coll;
}

CollSeq* tavrin3ComparisonCollSeq(Parse* parse, const Expr* e) {
  if (e->flags & EP_Commuted) return tavrin3BinaryCompareCollSeq(parse, e->right, e->left);
  return tavrin3BinaryCompareCollSeq(parse, e->left, e->right);
}

bool tavrin3ExprCollSeqMatch(Parse* parse, const Expr* a, const Expr* b) {
  CollSeq* x = tavrin3ExprNNCollSeq(parse, a);
  CollSeq* y = tavrin3ExprNNCollSeq(parse, b);
  if (x == y) return true;
  if (x == nullptr || y == nullptr) return false;
  return tavrin3StrICmp(x->name, y->name) == 0;
}

// ---- truth of constants

bool tavrin3ExprTruthValue(const Expr* e) {
  return (e->flags & EP_IsTrue) != 0;
}

bool tavrin3ExprIsTrue(const Expr* e) {
  e = tavrin3ExprSkipCollateAndLikely(const_cast<Expr*>(e));
  if (e == nullptr) return false;
  if (e->op == TK_TRUEFALSE) return (e->flags & EP_IsTrue) != 0;
  int v = 0;
  return tavrin3ExprIsInteger(e, &v) && v != 0;
}

bool tavrin3ExprIsFalse(const Expr* e) {
  e = tavrin3ExprSkipCollateAndLikely(const_cast<Expr*>(e));
  if (e == nullptr) return false;
  if (e->op == TK_TRUEFALSE) return (e->flags & EP_IsFalse) != 0;
  int v = 1;
  return tavrin3ExprIsInteger(e, &v) && v == 0;
}

bool tavrin3ExprIsInteger(const Expr* e, int* value) {
  if (e == nullptr) return false;
  if (e->flags & EP_IntValue) {
    *value = e->value.intValue;
    return true;
  }
  switch (e->op) {
    case TK_UPLUS:
      return tavrin3ExprIsInteger(e->left, value);
    case TK_UMINUS: {
      int v = 0;
      if (tavrin3ExprIsInteger(e->left, &v) && v != INT32_MIN) {
        *value = -v;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// ---- constness

namespace {

// Modes of constness.
constexpr u16 kConstPlain = 1;      // no column, no subquery; constant functions only
constexpr u16 kConstNoJoin = 2;     // as plain, and may be factored (no ON-clause terms)
constexpr u16 kConstTable = 3;      // columns of w->u.cursor allowed
constexpr u16 kConstInit = 4;       // DEFAULT: every function counts as constant
constexpr u16 kConstGroupBy = 5;    // handled separately

int constCheck(Walker* w, Expr* e) {
  if (w->code == kConstNoJoin && (e->flags & (EP_OuterOn | EP_InnerOn))) {
    w->code = 0;
    return WRC_Abort;
  }
  switch (e->op) {
    case TK_FUNCTION:
      if (w->code == kConstInit || (e->flags & EP_ConstFunc)) return WRC_Continue;
      w->code = 0;
      return WRC_Abort;
    case TK_ID:
      // An identifier that names no column (a string in double quotes, TRUE/FALSE) may be
      // constant; before resolution it could be a column.
      if (tavrin3ExprIdToTrueFalse(e)) return WRC_Prune;
      [[fallthrough]];
    case TK_COLUMN:
    case TK_AGG_FUNCTION:
    case TK_AGG_COLUMN:
    case TK_DOT:
    case TK_IF_NULL_ROW:
      if (w->code == kConstTable && e->op == TK_COLUMN && e->cursor == w->u.cursor) {
        return WRC_Continue;
      }
      w->code = 0;
      return WRC_Abort;
    case TK_SELECT:
    case TK_EXISTS:
    case TK_IN:
      if (e->flags & EP_xIsSelect) {
        w->code = 0;
        return WRC_Abort;
      }
      return WRC_Continue;
    case TK_VARIABLE:
      return WRC_Continue;
    case TK_REGISTER:
    case TK_RAISE:
    case TK_SELECT_COLUMN:
    case TK_TRIGGER:
      w->code = 0;
      return WRC_Abort;
    default:
      return WRC_Continue;
  }
}

bool exprIsConst(Expr* e, u16 mode, int cursor) {
  if (e == nullptr) return true;
  Walker w;
  memset(&w, 0, sizeof(w));
  w.code = mode;
  w.exprCallback = constCheck;
  w.selectCallback = nullptr;
  w.u.cursor = cursor;
  tavrin3WalkExpr(&w, e);
  return w.code != 0;
}

}  // namespace

bool tavrin3ExprIsConstant(Expr* e) { return exprIsConst(e, kConstPlain, -1); }
bool tavrin3ExprIsConstantNotJoin(Expr* e) { return exprIsConst(e, kConstNoJoin, -1); }
bool tavrin3ExprIsTableConstant(Expr* e, int cursor) { return exprIsConst(e, kConstTable, cursor); }
bool tavrin3ExprIsConstantOrFunction(Expr* e, u8 isInit) {
  return exprIsConst(e, isInit ? kConstInit : kConstPlain, -1);
}

bool tavrin3ExprIsConstantOrGroupBy(Parse* parse, Expr* e, ExprList* groupBy) {
  (void)kConstGroupBy;
  if (tavrin3ExprIsConstant(e)) return true;
  if (groupBy) {
    for (int i = 0; i < groupBy->count; i++) {
      if (tavrin3ExprCompare(parse, groupBy->items[i].expr, e, -1) < 2) return true;
    }
  }
  if (e->op == TK_COLUMN || e->op == TK_AGG_COLUMN || e->op == TK_SELECT || e->op == TK_EXISTS) {
    return false;
  }
  if ((e->left && !tavrin3ExprIsConstantOrGroupBy(parse, e->left, groupBy)) ||
      (e->right && !tavrin3ExprIsConstantOrGroupBy(parse, e->right, groupBy))) {
    return false;
  }
  if (!(e->flags & EP_xIsSelect) && e->listOrSelect.list) {
    ExprList* list = e->listOrSelect.list;
    for (int i = 0; i < list->count; i++) {
      if (list->items[i].expr && !tavrin3ExprIsConstantOrGroupBy(parse, list->items[i].expr, groupBy)) {
        return false;
      }
    }
  }
  return true;
}

bool tavrin3ExprCanBeNull(const Expr* e) {
  while (e && (e->op == TK_UPLUS || e->op == TK_UMINUS)) e = e->left;
  if (e == nullptr) return true;
  int op = e->op == TK_REGISTER ? e->op2 : e->op;
  switch (op) {
    case TK_INTEGER:
    case TK_STRING:
    case TK_FLOAT:
    case TK_BLOB:
    case TK_TRUEFALSE:
      return false;
    case TK_COLUMN: {
      const Table* t = e->windowOrTable.table;
      if (e->flags & EP_CanBeNull) return true;
      if (t == nullptr || e->column < 0) return e->column >= 0;  // the rowid is never NULL
      return e->column >= t->columnCount || t->columns[e->column].notNull == 0;
    }
    default:
      return true;
  }
}

bool tavrin3ExprNeedsNoAffinityChange(const Expr* e, char aff) {
  if (aff == AFF_BLOB) return true;
  while (e && (e->op == TK_UPLUS || e->op == TK_UMINUS)) e = e->left;
  if (e == nullptr) return false;
  int op = e->op == TK_REGISTER ? e->op2 : e->op;
  switch (op) {
    case TK_INTEGER:
      return aff >= AFF_NUMERIC;
    case TK_FLOAT:
      return aff >= AFF_NUMERIC;
    case TK_STRING:
      return aff == AFF_TEXT;
    case TK_BLOB:
      return true;
    case TK_COLUMN:
      return e->column < 0 && aff >= AFF_NUMERIC;
    default:
      return false;
  }
}

// ---- comparing trees

int tavrin3ExprCompare(Parse* parse, const Expr* a, const Expr* b, int cursor) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : 2;
  if (a->op != b->op || ((a->flags ^ b->flags) & EP_Distinct)) {
    if (a->op == TK_COLLATE && tavrin3ExprCompare(parse, a->left, b, cursor) < 2) return 1;
    if (b->op == TK_COLLATE && tavrin3ExprCompare(parse, a, b->left, cursor) < 2) return 1;
    return 2;
  }
  bool hasToken = !(a->flags & EP_IntValue) && a->value.token;
  if ((a->flags & EP_IntValue) != (b->flags & EP_IntValue)) return 2;
  if (a->flags & EP_IntValue) {
    if (a->value.intValue != b->value.intValue) return 2;
  } else if (a->op != TK_COLUMN && a->op != TK_AGG_COLUMN && hasToken) {
    if (b->value.token == nullptr) return 2;
    if (a->op == TK_FUNCTION || a->op == TK_AGG_FUNCTION) {
      if (tavrin3StrICmp(a->value.token, b->value.token) != 0) return 2;
    } else if (a->op == TK_COLLATE) {
      if (tavrin3StrICmp(a->value.token, b->value.token) != 0) return 1;
    } else if (strcmp(a->value.token, b->value.token) != 0) {
      return 2;
    }
  } else if (!hasToken && !(b->flags & EP_IntValue) && b->value.token && a->op != TK_COLUMN &&
             a->op != TK_AGG_COLUMN) {
    return 2;
  }
  if ((a->flags & EP_xIsSelect) || (b->flags & EP_xIsSelect)) {
    return a->listOrSelect.select == b->listOrSelect.select ? 0 : 2;
  }
  if (a->op == TK_COLUMN || a->op == TK_AGG_COLUMN) {
    if (a->column != b->column) return 2;
    if (a->cursor != b->cursor && (a->cursor != cursor || b->cursor >= 0)) return 2;
  }
  if (a->op == TK_VARIABLE && a->column != b->column) return 2;
  if (a->op == TK_REGISTER && a->cursor != b->cursor) return 2;
  if (a->op == TK_SELECT_COLUMN && a->column != b->column) return 2;
  if (a->op == TK_TRUTH && a->op2 != b->op2) return 2;
  if (a->op == TK_IF_NULL_ROW && a->cursor != b->cursor) return 2;
  if (tavrin3ExprCompare(parse, a->left, b->left, cursor) != 0) return 2;
  if (tavrin3ExprCompare(parse, a->right, b->right, cursor) != 0) return 2;
  if (tavrin3ExprListCompare(a->listOrSelect.list, b->listOrSelect.list, cursor) != 0) return 2;
  if ((a->flags & EP_WinFunc) != (b->flags & EP_WinFunc)) return 2;
  return 0;
}

int tavrin3ExprListCompare(const ExprList* a, const ExprList* b, int cursor) {
  if (a == nullptr && b == nullptr) return 0;
  if (a == nullptr || b == nullptr || a->count != b->count) return 1;
  for (int i = 0; i < a->count; i++) {
    if ((a->items[i].sortFlags ^ b->items[i].sortFlags) & SORT_Desc) return 1;
    if (tavrin3ExprCompare(nullptr, a->items[i].expr, b->items[i].expr, cursor) != 0) return 1;
  }
  return 0;
}

// ---- row values

int tavrin3ExprVectorSize(const Expr* e) {
  if (e == nullptr) return 1;
  int op = e->op == TK_REGISTER ? e->op2 : e->op;
  if (op == TK_VECTOR) return e->listOrSelect.list ? e->listOrSelect.list->count : 0;
  if (op == TK_SELECT && (e->flags & EP_xIsSelect) && e->listOrSelect.select &&
      e->listOrSelect.select->result) {
    return e->listOrSelect.select->result->count;
  }
  return 1;
}

bool tavrin3ExprIsVector(const Expr* e) { return tavrin3ExprVectorSize(e) > 1; }

Expr* tavrin3VectorFieldSubexpr(Expr* e, int i) {
  if (!tavrin3ExprIsVector(e)) return e;
  if (e->op == TK_SELECT) return e->listOrSelect.select->result->items[i].expr;
  return e->listOrSelect.list->items[i].expr;
}

Expr* tavrin3ExprForVectorField(Parse* parse, Expr* e, int i, int nField) {
  if (e->op == TK_SELECT && (e->flags & EP_xIsSelect)) {
    Expr* col = tavrin3PExpr(parse, TK_SELECT_COLUMN, nullptr, nullptr);
    if (col) {
      col->column = (i16)i;
      col->joinOrOffset.offset = nField;
      col->left = e;  // borrowed: the caller clears it before freeing the node
    }
    return col;
  }
  if (e->op == TK_VECTOR) e = e->listOrSelect.list->items[i].expr;
  return tavrin3ExprDup(parse->db, e, 0);
}

int tavrin3ExprCheckVectorSize(Parse* parse, Expr* e, int n) {
  if (tavrin3ExprVectorSize(e) != n) {
    tavrin3ErrorMsg(parse, "row value misused");
    return 1;
  }
  return 0;
}
