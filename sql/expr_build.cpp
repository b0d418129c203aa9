// Building and freeing expression nodes.
#include <algorithm>
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "sql/tokens.h"
#include "sql/tree_build.h"

namespace {

// Allocates, links and frees the nodes of an expression tree, and picks an affinity letter for a
// declared type name. A node is cleared first, then its children are hung on it, then its height
// and inherited flags are worked out from theirs, so a subtree must be finished before its parent
// is built. Nodes take over the subtrees they are given, and the attach step frees those subtrees
// when the node itself could not be allocated. Parameter numbers and names build up in the Parse
// object, so the order in which variables are built decides their numbers.
int heightOfList(const ExprList* list);
int heightOfSelect(const Select* select);

// A missing child has height 0, so a node with no children comes out at height 1.
int heightOf(const Expr* e) { return e ? e->height : 0; }

int heightOfList(const ExprList* list) {
  int h = 0;
  if (list) {
    for (int i = 0; i < list->count; i++) h = std::max(h, heightOf(list->items[i].expr));
  }
  return h;
}

// The deepest expression of a SELECT (all arms of a compound).
int heightOfSelect(const Select* select) {
  int h = 0;
  for (const Select* s = select; s; s = s->prior) {
    h = std::max({h, heightOf(s->where), heightOf(s->having), heightOf(s->limit),
                  heightOfList(s->result), heightOfList(s->groupBy), heightOfList(s->orderBy)});
  }
  return h;
}

// Gathers the flags of the items and masks them once at the end; bits outside EP_Propagate stay
// with the item that carries them.
u32 propagatedFromList(const ExprList* list) {
  u32 flags = 0;
  if (list) {
    for (int i = 0; i < list->count; i++) {
      if (list->items[i].expr) flags |= list->items[i].expr->flags;
    }
  }
  return flags & EP_Propagate;
}

// True when e involves no column, function call or subquery: the IN (x) rewrite may then compare
// with x directly.
bool isConstant(const Expr* e) {
  // A null operand counts as constant, so unary nodes and empty list slots do not spoil the
  // answer. Literals and bound variables reach the default case and pass unless something below
  // them fails.
  if (e == nullptr) return true;
  switch (e->op) {
    case TK_ID:
    case TK_DOT:
    case TK_COLUMN:
    case TK_FUNCTION:
    case TK_AGG_FUNCTION:
    case TK_AGG_COLUMN:
    case TK_SELECT:
    case TK_EXISTS:
    case TK_RAISE:
      return false;
    default:
      break;
  }
  // This test must come before the list is read: listOrSelect holds a Select when the flag is set,
  // and walking it as an ExprList would read the wrong type.
  if (e->flags & EP_xIsSelect) return false;
  if (!isConstant(e->left) || !isConstant(e->right)) return false;
  if (const ExprList* list = e->listOrSelect.list) {
    for (int i = 0; i < list->count; i++) {
      if (!isConstant(list->items[i].expr)) return false;
    }
  }
  return true;
}

// Anything other than a TK_VECTOR node with a list counts as one term, and that includes a
// subquery, whatever number of columns it returns.
int vectorSize(const Expr* e) {
  if (e->op == TK_VECTOR && e->listOrSelect.list) return e->listOrSelect.list->count;
  return 1;
}

// Hangs select under e as its subquery; e null frees select.
Expr* attachSubquery(Parse* parse, Expr* e, Select* select) {
  if (e == nullptr) {
    tavrin3SelectDelete(parse->db, select);
    return nullptr;
  }
  e->listOrSelect.select = select;
  // EP_xIsSelect has to be set before the height is computed, since it tells that step, and later
  // the delete, which member of listOrSelect is in use.
  e->flags |= EP_xIsSelect | EP_Subquery;
  tavrin3ExprSetHeightAndFlags(parse, e);
  return e;
}

}  // namespace

// The node and its text share one block: the text sits right behind the Expr, so freeing the node
// frees both. An integer literal that fits 32 bits is stored as a number with no text, for example
// 42; 2147483648 does not fit and keeps its digits as text.
Expr* tavrin3ExprAlloc(tavrin3_db* db, int op, const Token* token, int dequote) {
  int value = 0;
  u32 extra = 0;
  bool isInt = false;
  if (token && token->z) {
    if (op == TK_INTEGER && tavrin3GetInt32(token->z, &value)) {
      isInt = true;
    } else {
      extra = token->n + 1;
    }
  }
  Expr* e = static_cast<Expr*>(tavrin3DbMallocRawNN(db, sizeof(Expr) + extra));
  if (e == nullptr) return nullptr;
  // The block arrives uninitialised. Clearing the Expr part is enough, because the text behind it
  // is written in full below.
  memset(e, 0, sizeof(Expr));
  e->op = (u8)op;
  e->aggIndex = -1;
  e->height = 1;
  e->flags = EP_Leaf;
  if (isInt) {
    // EP_IntValue records that the value union holds a number, so code must check it before
    // reading value.token as a pointer.
    e->flags |= EP_IntValue | (value ? EP_IsTrue : EP_IsFalse);
    e->value.intValue = value;
  } else if (extra) {
    char* text = reinterpret_cast<char*>(e + 1);
    if (token->n) memcpy(text, token->z, token->n);
    text[token->n] = 0;
    e->value.token = text;
    if (dequote && tavrin3Isquote(text[0])) {
      // The quote style is recorded before dequoting, which removes the quote character from the
      // text. Dequoting happens in place, within the space already allocated.
      e->flags |= EP_Quoted | (text[0] == '"' ? EP_DblQuoted : 0);
      tavrin3Dequote(text);
    }
  }
  return e;
}

Expr* tavrin3Expr(tavrin3_db* db, int op, const char* text) {
  Token t{text, text ? (unsigned)tavrin3Strlen30(text) : 0u};
  return tavrin3ExprAlloc(db, op, text ? &t : nullptr, 0);
}

// Must run again after a child, list or subquery is attached, because height is stored and not
// computed on demand. Only the direct children are read, apart from a subquery, whose clauses and
// compound arms are searched. For a + b * c the product has height 2 and the sum 3.
void tavrin3ExprSetHeightAndFlags(Parse* parse, Expr* e) {
  int h = std::max(heightOf(e->left), heightOf(e->right));
  u32 flags = 0;
  if (e->left) flags |= e->left->flags & EP_Propagate;
  if (e->right) flags |= e->right->flags & EP_Propagate;
  if (e->flags & EP_xIsSelect) {
    h = std::max(h, heightOfSelect(e->listOrSelect.select));
  } else if (e->listOrSelect.list) {
    h = std::max(h, heightOfList(e->listOrSelect.list));
    // A list passes its flags up to the parent; for a subquery just the height is taken.
    flags |= propagatedFromList(e->listOrSelect.list);
  }
  e->height = h + 1;
  // Flags are only ever added here, so running this twice on a node does no harm, but flags from a
  // child since removed would remain.
  e->flags |= flags;
  // The list pointer shares storage with the select pointer, so this test covers a subquery too.
  if (e->left || e->right || e->listOrSelect.list) e->flags &= ~EP_Leaf;
  int limit = parse->db->limits[TAVRIN_LIMIT_EXPR_DEPTH];
  // The depth error is raised only while no other error is recorded, so the first message
  // survives. The node stays linked either way, and the caller still owns it.
  if (e->height > limit && parse->nErr == 0) {
    tavrin3ErrorMsg(parse, "Expression tree is too large (maximum depth %d)", limit);
  }
}

// Ownership of left and right passes to this call whether or not e exists, so a caller can pass on
// a failed allocation unchecked and must not touch the operands afterwards.
void tavrin3ExprAttachSubtrees(Parse* parse, Expr* e, Expr* left, Expr* right) {
  if (e == nullptr) {
    tavrin3ExprDelete(parse->db, left);
    tavrin3ExprDelete(parse->db, right);
    return;
  }
  e->left = left;
  e->right = right;
  tavrin3ExprSetHeightAndFlags(parse, e);
}

// Height is left at zero here, since attaching the subtrees sets it, even when both are null.
Expr* tavrin3PExpr(Parse* parse, int op, Expr* left, Expr* right) {
  Expr* e = static_cast<Expr*>(tavrin3DbMallocRawNN(parse->db, sizeof(Expr)));
  if (e) {
    memset(e, 0, sizeof(Expr));
    e->op = (u8)op;
    e->aggIndex = -1;
    e->flags = EP_Leaf;  // until a child is attached
  }
  tavrin3ExprAttachSubtrees(parse, e, left, right);
  return e;
}

// A null side means no condition, not a false one, so WHERE terms can be gathered starting from
// null. The other side is returned as it is, without a new node.
Expr* tavrin3ExprAnd(Parse* parse, Expr* left, Expr* right) {
  if (left == nullptr) return right;
  if (right == nullptr) return left;
  return tavrin3PExpr(parse, TK_AND, left, right);
}

Expr* tavrin3ExprFunction(Parse* parse, ExprList* args, const Token* name, int distinct) {
  tavrin3_db* db = parse->db;
  Expr* e = tavrin3ExprAlloc(db, TK_FUNCTION, name, 1);
  if (e == nullptr) {
    tavrin3ExprListDelete(db, args);
    return nullptr;
  }
  // The error is recorded, but the node is still built with its arguments, so the caller frees it
  // in the usual way.
  if (args && args->count > db->limits[TAVRIN_LIMIT_FUNCTION_ARG]) {
    tavrin3ErrorMsg(parse, "too many arguments on function %T", name);
  }
  // Cleared by hand because a call without arguments has a null list, and the height step would
  // leave it marked as a leaf.
  e->flags &= ~EP_Leaf;
  e->flags |= EP_HasFunc | (distinct ? EP_Distinct : 0);
  e->listOrSelect.list = args;
  tavrin3ExprSetHeightAndFlags(parse, e);
  return e;
}

Expr* tavrin3ExprLike(Parse* parse, const Token* op, Expr* subject, Expr* pattern, Expr* escape) {
  // The top bit of the token length carries NOT, so it must be masked off before the token is used
  // as a name.
  bool negated = (op->n & 0x80000000u) != 0;
  Token name{op->z, op->n & 0x7fffffffu};
  // The pattern goes first: x LIKE y ESCAPE z becomes like(y, x, z), and NOT LIKE wraps that call
  // in a NOT node.
  ExprList* args = tavrin3ExprListAppend(parse, nullptr, pattern);
  args = tavrin3ExprListAppend(parse, args, subject);
  if (escape) args = tavrin3ExprListAppend(parse, args, escape);
  Expr* e = tavrin3ExprFunction(parse, args, &name, 0);
  if (e) e->flags |= EP_InfixFunc;
  if (negated) e = tavrin3PExpr(parse, TK_NOT, e, nullptr);
  return e;
}

// The operator text itself becomes the function name, and the operands keep their written order,
// unlike LIKE.
Expr* tavrin3ExprArrow(Parse* parse, const Token* op, Expr* left, Expr* right) {
  ExprList* args = tavrin3ExprListAppend(parse, nullptr, left);
  args = tavrin3ExprListAppend(parse, args, right);
  return tavrin3ExprFunction(parse, args, op, 0);
}

Expr* tavrin3ExprVariable(Parse* parse, const Token* token) {
  tavrin3_db* db = parse->db;
  const char* z = token->z;
  unsigned n = token->n;
  int limit = db->limits[TAVRIN_LIMIT_VARIABLE_NUMBER];

  if (z[0] == '#') {
    // A register reference, written only by the engine into text it compiles for itself. Text
    // from an application or from a schema never gets one, and the number must name a register
    // the program really has.
    i64 reg = 0;
    bool digits = n >= 2;
    for (unsigned i = 1; i < n && digits; i++) digits = tavrin3Isdigit(z[i]);
    // Digits alone do not prove the number fits 64 bits, so a failed conversion is rejected as
    // well.
    if (digits && tavrin3Atoi64(z + 1, &reg, (int)(n - 1), TAVRIN_UTF8) != 0) digits = false;
    if (parse->nested == 0 || parse->readingSchema || !digits || reg < 1 || reg > parse->nMem) {
      tavrin3ErrorMsg(parse, "near \"%T\": syntax error", token);
      return nullptr;
    }
    Expr* e = tavrin3ExprAlloc(db, TK_REGISTER, token, 0);
    if (e) e->cursor = (int)reg;
    return e;
  }

  Expr* e = tavrin3ExprAlloc(db, TK_VARIABLE, token, 0);
  if (e == nullptr) return nullptr;
  int number;
  if (n == 1) {
    // A bare ? takes one more than the highest number so far: after ?5 it becomes 6.
    number = ++parse->nVar;
  } else if (z[0] == '?') {
    i64 value = 0;
    bool ok = tavrin3Atoi64(z + 1, &value, (int)(n - 1), TAVRIN_UTF8) == 0;
    if (!ok || value < 1 || value > limit) {
      tavrin3ErrorMsg(parse, "variable number must be between ?1 and ?%d", limit);
      tavrin3ExprDelete(db, e);
      return nullptr;
    }
    number = (int)value;
    // An explicit number raises the high-water mark but never lowers it. With nVar at 5, ?2 leaves
    // it at 5 and ?9 moves it to 9.
    if (number > parse->nVar) parse->nVar = number;
  } else {
    number = 0;
    // A repeated name reuses its first number, so :a, :b, :a gives 1, 2, 1. The length is compared
    // as well as the bytes, so :ab does not match :a.
    for (int i = 0; i < parse->nParamNames; i++) {
      const char* name = parse->paramNames[i].name;
      if (strlen(name) == n && memcmp(name, z, n) == 0) {
        number = parse->paramNames[i].number;
        break;
      }
    }
    if (number == 0) {
      number = ++parse->nVar;
      // A number over the limit is not given a name entry; control falls through to the check
      // below, which reports the error and frees the node.
      if (number <= limit) {
        auto* grown = static_cast<ParamName*>(tavrin3DbRealloc(
            db, parse->paramNames, sizeof(ParamName) * (u64)(parse->nParamNames + 1)));
        char* name = grown ? tavrin3DbStrNDup(db, z, n) : nullptr;
        // The grown array is stored before the name copy is checked, since the reallocation may
        // have moved the block and the old pointer would dangle. The count has not changed yet, so
        // a failed copy leaves no half-filled entry.
        if (grown) parse->paramNames = grown;
        if (name == nullptr) {
          tavrin3ExprDelete(db, e);
          return nullptr;
        }
        parse->paramNames[parse->nParamNames++] = ParamName{number, name};
      }
    }
  }
  if (number > limit) {
    tavrin3ErrorMsg(parse, "too many SQL variables");
    tavrin3ExprDelete(db, e);
    return nullptr;
  }
  e->column = (i16)number;
  return e;
}

Expr* tavrin3ExprAddCollateToken(Parse* parse, Expr* e, const Token* name, int dequote) {
  // An empty collation name means there is nothing to wrap, and the expression goes back
  // untouched.
  if (name->n == 0) return e;
  Expr* c = tavrin3ExprAlloc(parse->db, TK_COLLATE, name, dequote);
  if (c) c->flags |= EP_Collate;
  tavrin3ExprAttachSubtrees(parse, c, e, nullptr);
  return c;
}

Expr* tavrin3ExprSubquery(Parse* parse, int op, Select* select) {
  Expr* e = attachSubquery(parse, tavrin3PExpr(parse, op, nullptr, nullptr), select);
  if (e) e->flags &= ~EP_Leaf;  // a subquery node is no leaf even when its SELECT failed to build
  return e;
}

Expr* tavrin3ExprInList(Parse* parse, Expr* left, ExprList* list, int notIn) {
  tavrin3_db* db = parse->db;
  Expr* e;
  if (list == nullptr) {
    // x IN () is false and x NOT IN () true for every x, NULL included.
    tavrin3ExprDelete(db, left);
    e = tavrin3Expr(db, TK_TRUEFALSE, notIn ? "true" : "false");
    if (e) e->flags |= notIn ? EP_IsTrue : EP_IsFalse;
    return e;
  }
  if (left == nullptr) {
    tavrin3ExprListDelete(db, list);
    return nullptr;
  }
  if (list->count == 1 && left->op != TK_VECTOR && isConstant(list->items[0].expr)) {
    // x IN (c) is x = +c; the unary plus keeps c from lending its affinity to the comparison.
    Expr* element = list->items[0].expr;
    // The slot is emptied before the list is freed; otherwise the element now used by the
    // comparison would be freed with it.
    list->items[0].expr = nullptr;
    tavrin3ExprListDelete(db, list);
    e = tavrin3PExpr(parse, TK_EQ, left, tavrin3PExpr(parse, TK_UPLUS, element, nullptr));
  } else if (left->op == TK_VECTOR) {
    // (a, b) IN ((1, 2), (3, 4)) is (a, b) IN (VALUES (1, 2), (3, 4)), the same tree as written
    // that way (the rows after the first are marked as rows of a multi-row VALUES).
    int want = vectorSize(left);
    // All sizes are checked before anything is moved, so on a mismatch left and the list are still
    // whole and can simply be freed. With a pair on the left, (1, 2, 3) gives 3 against 2 and
    // fails.
    for (int i = 0; i < list->count; i++) {
      Expr* element = list->items[i].expr;
      // An element that is null is treated as matching, so it does not cause a misleading size
      // message.
      int got = element ? vectorSize(element) : want;
      if (got != want) {
        tavrin3ErrorMsg(parse, "IN(...) element has %d term%s - expected %d", got,
                        got == 1 ? "" : "s", want);
        tavrin3ExprDelete(db, left);
        tavrin3ExprListDelete(db, list);
        return nullptr;
      }
    }
    Select* values = nullptr;
    for (int i = 0; i < list->count; i++) {
      Expr* element = list->items[i].expr;
      list->items[i].expr = nullptr;
      ExprList* row = nullptr;
      if (element && element->op == TK_VECTOR) {
        row = element->listOrSelect.list;
        // The row takes the vector's list, and clearing the pointer lets the emptied vector node
        // be deleted without it.
        element->listOrSelect.list = nullptr;
        tavrin3ExprDelete(db, element);
      } else {
        row = tavrin3ExprListAppend(parse, nullptr, element);
      }
      values = values ? tavrin3SelectValuesRow(parse, values, row)
                      : tavrin3SelectNew(parse, row, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         SF_Values, nullptr);
      // Rows not yet moved are still in the list and are freed with it below.
      if (values == nullptr) break;
    }
    tavrin3ExprListDelete(db, list);
    return tavrin3ExprInSelect(parse, left, values, notIn);
  } else {
    e = tavrin3PExpr(parse, TK_IN, left, nullptr);
    if (e) {
      e->listOrSelect.list = list;
      tavrin3ExprSetHeightAndFlags(parse, e);
    } else {
      tavrin3ExprListDelete(db, list);
    }
  }
  // Reached by the rewritten equality and the plain list form; the vector form has returned
  // already and has NOT applied by tavrin3ExprInSelect.
  if (notIn) e = tavrin3PExpr(parse, TK_NOT, e, nullptr);
  return e;
}

Expr* tavrin3ExprInSelect(Parse* parse, Expr* left, Select* select, int notIn) {
  Expr* e = attachSubquery(parse, tavrin3PExpr(parse, TK_IN, left, nullptr), select);
  if (e && notIn) e = tavrin3PExpr(parse, TK_NOT, e, nullptr);
  return e;
}

Expr* tavrin3ExprInTable(Parse* parse, Expr* left, const Token* name1, const Token* name2,
                         ExprList* args, int notIn) {
  SrcList* from = tavrin3SrcListAppend(parse, nullptr, name1, name2);
  // The arguments belong to a table-valued function. When there is no FROM term to receive them
  // they are freed here.
  if (from && args) {
    tavrin3SrcListFuncArgs(parse, from, args);
  } else {
    tavrin3ExprListDelete(parse->db, args);
  }
  Select* select = from ? tavrin3SelectNew(parse, nullptr, from, nullptr, nullptr, nullptr,
                                           nullptr, 0, nullptr)
                        : nullptr;
  if (select == nullptr) {
    tavrin3ExprDelete(parse->db, left);
    return nullptr;
  }
  return tavrin3ExprInSelect(parse, left, select, notIn);
}

Expr* tavrin3ExprCase(Parse* parse, Expr* operand, ExprList* pairs, Expr* elseExpr) {
  // ELSE has no field of its own: it goes at the end of the WHEN and THEN list. CASE WHEN a THEN b
  // ELSE c yields three items, so an odd count marks an ELSE.
  if (elseExpr) pairs = tavrin3ExprListAppend(parse, pairs, elseExpr);
  Expr* e = tavrin3PExpr(parse, TK_CASE, operand, nullptr);
  if (e == nullptr) {
    tavrin3ExprListDelete(parse->db, pairs);
    return nullptr;
  }
  e->listOrSelect.list = pairs;
  e->flags &= ~EP_Leaf;
  tavrin3ExprSetHeightAndFlags(parse, e);
  return e;
}

Expr* tavrin3ExprRaise(Parse* parse, int action, const Token* message) {
  Expr* e = message ? tavrin3ExprAlloc(parse->db, TK_RAISE, message, 1)
                    : tavrin3PExpr(parse, TK_RAISE, nullptr, nullptr);
  // The action code is kept in the affinity field of a RAISE node, so that field must not be read
  // as an affinity there.
  if (e) e->affinity = (char)action;
  return e;
}

// Turns an unquoted name into a boolean literal in place, keeping its text. The quoted check lets
// "true" remain an identifier, and the integer check prevents a number from being read as a text
// pointer.
bool tavrin3ExprIdToTrueFalse(Expr* e) {
  if (e->flags & (EP_Quoted | EP_IntValue)) return false;
  const char* z = e->value.token;
  if (z == nullptr) return false;
  if (tavrin3StrICmp(z, "true") == 0) {
    e->op = TK_TRUEFALSE;
    e->flags |= EP_IsTrue;
    return true;
  }
  if (tavrin3StrICmp(z, "false") == 0) {
    e->op = TK_TRUEFALSE;
    e->flags |= EP_IsFalse;
    return true;
  }
  return false;
}

void tavrin3ExprDelete(tavrin3_db* db, Expr* e) {
  while (e) {
    tavrin3ExprDelete(db, e->left);
    // The flag decides which delete function fits the shared pointer.
    if (e->flags & EP_xIsSelect) {
      tavrin3SelectDelete(db, e->listOrSelect.select);
    } else {
      tavrin3ExprListDelete(db, e->listOrSelect.list);
    }
    if (e->flags & EP_WinFunc) tavrin3WindowDelete(db, e->windowOrTable.window);
    // The right operand is taken in the loop, so that right-leaning chains (the parts of a
    // qualified name, AND chains built by later stages) cost no stack.
    Expr* right = e->right;
    tavrin3DbFreeNN(db, e);
    e = right;
  }
}

// Looks for known fragments anywhere in the type name, ignoring case, and falls back to 'C' when
// none is found. A missing or empty type gives 'A'.
char tavrin3AffinityType(const char* type) {
  if (type == nullptr || type[0] == 0) return 'A';
  char affinity = 'C';
  u32 h = 0;
  for (const char* p = type; *p; p++) {
    // h holds the last four characters, one per byte, as older ones shift out of its 32 bits.
    // After VARCHAR it holds "char", which sets 'B'.
    h = (h << 8) + (u8)tavrin3Tolower(*p);
    if (h == (('c' << 24) + ('h' << 16) + ('a' << 8) + 'r') ||
        h == (('c' << 24) + ('l' << 16) + ('o' << 8) + 'b') ||
        h == (('t' << 24) + ('e' << 16) + ('x' << 8) + 't')) {
      affinity = 'B';
    } else if (h == (('b' << 24) + ('l' << 16) + ('o' << 8) + 'b') &&
               (affinity == 'C' || affinity == 'E')) {
      // Replaces 'C' or 'E' but not 'B', so a text fragment seen earlier wins.
      affinity = 'A';
    } else if ((h == (('r' << 24) + ('e' << 16) + ('a' << 8) + 'l') ||
                h == (('f' << 24) + ('l' << 16) + ('o' << 8) + 'a') ||
                h == (('d' << 24) + ('o' << 16) + ('u' << 8) + 'b')) &&
               affinity == 'C') {
      // Applies only while nothing else has matched, whereas a later "blob" can still replace it.
      affinity = 'E';
    } else if ((h & 0x00ffffff) == (('i' << 16) + ('n' << 8) + 't')) {
      // The mask drops the oldest byte so that three letters match after any character. This ends
      // the scan and overrides earlier matches: FLOATING POINT first gives 'E' at "floa", then
      // returns 'D' at the "int" in POINT.
      return 'D';
    }
  }
  return affinity;
}
