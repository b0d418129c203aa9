// Expression lists, identifier lists, FROM lists and the names they hold.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "sql/tokens.h"
#include "sql/schema.h"
#include "sql/tree_build.h"

namespace {

// Growth doubles from here, so a list is reallocated at its 5th, 9th and 17th item.
constexpr int kInitialListCapacity = 4;

// Header and items share one block, so growing a list can move all of it and invalidates pointers
// to its items. The cast makes the multiplication 64-bit.
u64 exprListBytes(int capacity) { return sizeof(ExprList) + sizeof(ExprListItem) * (u64)capacity; }
u64 srcListBytes(int capacity) { return sizeof(SrcList) + sizeof(SrcItem) * (u64)capacity; }

// A token with no text or no length counts as not written.
bool tokenPresent(const Token* t) { return t && t->z && t->n > 0; }

}  // namespace

// ---- names

void tavrin3Dequote(char* z) {
  // Works in place: the write index j stays behind the read index i, so the result never needs
  // more room. Text that does not start with a quote is left as it is.
  if (z == nullptr) return;
  char quote = z[0];
  if (!tavrin3Isquote(quote)) return;
  // Brackets close with a different character and have no doubled form, so a name in brackets ends
  // at the first closing one.
  if (quote == '[') quote = ']';
  int j = 0;
  for (int i = 1;; i++) {
    if (z[i] == 0) break;  // unterminated quotes cannot come from the tokenizer; stop safely
    if (z[i] == quote) {
      // A doubled quote stands for one literal quote: "a""b" becomes a"b. Looking at z[i + 1]
      // stays within the text because z[i] is not the terminator.
      if (quote != ']' && z[i + 1] == quote) {
        z[j++] = quote;
        i++;
      } else {
        break;
      }
    } else {
      z[j++] = z[i];
    }
  }
  z[j] = 0;
}

// The caller owns the returned copy. A null copy passes through the dequoting unchanged.
char* tavrin3NameFromToken(tavrin3_db* db, const Token* token) {
  if (token == nullptr || token->z == nullptr) return nullptr;
  char* z = tavrin3DbStrNDup(db, token->z, token->n);
  tavrin3Dequote(z);
  return z;
}

// ---- expression lists

ExprList* tavrin3ExprListAppendNew(tavrin3_db* db, Expr* e) {
  // Takes over e even on failure. e may be null, as it is for a plain name in
  // tavrin3ExprListAppendName.
  auto* list = static_cast<ExprList*>(tavrin3DbMallocRawNN(db, exprListBytes(kInitialListCapacity)));
  if (list == nullptr) {
    tavrin3ExprDelete(db, e);
    return nullptr;
  }
  list->count = 1;
  list->capacity = kInitialListCapacity;
  // Only the slot being used is cleared; the spare ones are cleared when an append takes them.
  memset(&list->items[0], 0, sizeof(ExprListItem));
  list->items[0].expr = e;
  return list;
}

ExprList* tavrin3ExprListAppendGrow(tavrin3_db* db, ExprList* list, Expr* e) {
  int capacity = list->capacity * 2;
  auto* grown = static_cast<ExprList*>(tavrin3DbRealloc(db, list, exprListBytes(capacity)));
  // A failed reallocation leaves the old block in place, so the list and the expression are both
  // released here and the caller is left with neither.
  if (grown == nullptr) {
    tavrin3ExprListDelete(db, list);
    tavrin3ExprDelete(db, e);
    return nullptr;
  }
  grown->capacity = capacity;
  ExprListItem* item = &grown->items[grown->count++];
  memset(item, 0, sizeof(*item));
  item->expr = e;
  return grown;
}

// Takes over list and e. The caller must continue with the returned pointer, since the list may
// have moved, and null means both are gone.
ExprList* tavrin3ExprListAppend(Parse* parse, ExprList* list, Expr* e) {
  if (list == nullptr) return tavrin3ExprListAppendNew(parse->db, e);
  if (list->count >= list->capacity) return tavrin3ExprListAppendGrow(parse->db, list, e);
  ExprListItem* item = &list->items[list->count++];
  memset(item, 0, sizeof(*item));
  item->expr = e;
  return list;
}

// Works on the item appended last, so the list must hold at least one. The old name is freed first
// and its two origin flags are dropped, because they described that name. A name set here
// therefore replaces a span recorded earlier.
void tavrin3ExprListSetName(Parse* parse, ExprList* list, const Token* name, int dequote) {
  if (list == nullptr) return;
  ExprListItem* item = &list->items[list->count - 1];
  tavrin3DbFree(parse->db, item->name);
  item->name = tavrin3DbStrNDup(parse->db, name->z, name->n);
  item->itemFlags &= ~(ELIST_NameSpan | ELIST_NameTabCol);
  if (dequote) tavrin3Dequote(item->name);
}

// Records the source text as a fallback name: an item that already has a name keeps it. end points
// just past the text, and spaces before it are trimmed, so "a+b " is stored as "a+b".
void tavrin3ExprListSetSpan(Parse* parse, ExprList* list, const char* start, const char* end) {
  if (list == nullptr || start == nullptr || end == nullptr) return;
  ExprListItem* item = &list->items[list->count - 1];
  if (item->name) return;
  while (end > start && tavrin3Isspace(end[-1])) end--;
  item->name = tavrin3DbStrNDup(parse->db, start, (u64)(end - start));
  item->itemFlags |= ELIST_NameSpan;
}

void tavrin3ExprListSetSortOrder(ExprList* list, int order, int nulls) {
  if (list == nullptr) return;
  ExprListItem* item = &list->items[list->count - 1];
  // The default has to be filled in before the comparison with nulls below; otherwise a bare NULLS
  // FIRST would look like a departure from the normal order.
  if (order == SORT_ORDER_UNDEFINED) order = SORT_ORDER_ASC;
  item->sortFlags = order == SORT_ORDER_DESC ? SORT_Desc : 0;
  if (nulls != SORT_ORDER_UNDEFINED) {
    item->itemFlags |= ELIST_NullsWritten;
    // NULLs sort first ascending; they move to the other end for ASC NULLS LAST and DESC NULLS
    // FIRST.
    if (nulls != order) item->sortFlags |= SORT_BigNull;
  }
}

// Appends one item for each column of an assignment such as (a, b) = (x, y). columns and expr are
// used up on every path, including the error paths, which return the list as it was.
ExprList* tavrin3ExprListAppendVector(Parse* parse, ExprList* list, IdList* columns, Expr* expr) {
  tavrin3_db* db = parse->db;
  if (columns == nullptr || expr == nullptr) {
    tavrin3IdListDelete(db, columns);
    tavrin3ExprDelete(db, expr);
    return list;
  }
  bool isRow = expr->op == TK_VECTOR && expr->listOrSelect.list;
  bool isSubquery = expr->op == TK_SELECT && (expr->flags & EP_xIsSelect);
  // A row counts its elements, a subquery its result columns, and anything else is one value. (a,
  // b) = (1, 2, 3) is refused with "2 columns assigned 3 values".
  int values = isRow ? expr->listOrSelect.list->count
               : isSubquery && expr->listOrSelect.select->result
                   ? expr->listOrSelect.select->result->count
                   : 1;
  if (values != columns->count) {
    tavrin3ErrorMsg(parse, "%d columns assigned %d values", columns->count, values);
    tavrin3IdListDelete(db, columns);
    tavrin3ExprDelete(db, expr);
    return list;
  }
  // Remembers where the new items start, because the subquery is attached to the first of them
  // after the loop.
  int first = list ? list->count : 0;
  for (int i = 0; i < columns->count && (list || i == 0); i++) {
    Expr* part;
    if (isRow) {
      // (a, b) = (x, y) assigns x to a and y to b.
      part = expr->listOrSelect.list->items[i].expr;
      // The element now belongs to the new item. Left in the row, it would be freed a second time
      // when the row is deleted below.
      expr->listOrSelect.list->items[i].expr = nullptr;
    } else if (isSubquery) {
      // (a, b) = (SELECT ...) assigns each column its part of the one subquery, which hangs off
      // the first part (right operand) and is run once.
      part = tavrin3PExpr(parse, TK_SELECT_COLUMN, nullptr, nullptr);
      if (part) {
        // Each part records which result column it reads and, in cursor, how many columns the
        // whole assignment has.
        part->column = (i16)i;
        part->cursor = columns->count;
      }
    } else {
      // A single value has passed the count check with exactly one column, so this branch runs
      // once and hands over the expression itself.
      part = expr;
      expr = nullptr;
    }
    list = tavrin3ExprListAppend(parse, list, part);
    if (list == nullptr) break;
    // The name moves without a copy; it was already dequoted when the identifier list was built.
    // Clearing the source keeps tavrin3IdListDelete from freeing it.
    list->items[list->count - 1].name = columns->items[i].name;
    columns->items[i].name = nullptr;
  }
  // The subquery is attached only if every part was appended and the first one exists. Otherwise
  // expr still owns it and the delete below releases it. Height and flags are recomputed because
  // the operand arrives after the node was created.
  if (isSubquery && list && list->count == first + columns->count && list->items[first].expr) {
    Expr* part = list->items[first].expr;
    part->right = expr;
    expr = nullptr;
    tavrin3ExprSetHeightAndFlags(parse, part);
  }
  tavrin3ExprDelete(db, expr);
  tavrin3IdListDelete(db, columns);
  return list;
}

// The item carries a name and has no expression unless a collation was written, in which case a
// TK_COLLATE node takes that place.
ExprList* tavrin3ExprListAppendName(Parse* parse, ExprList* list, const Token* name,
                                    const Token* collate, int order) {
  Expr* e = nullptr;
  if (tokenPresent(collate)) {
    e = tavrin3ExprAlloc(parse->db, TK_COLLATE, collate, 1);
    if (e) e->flags |= EP_Collate;
  }
  list = tavrin3ExprListAppend(parse, list, e);
  // The failed append has already released e.
  if (list == nullptr) return nullptr;
  tavrin3ExprListSetName(parse, list, name, 1);
  if (order != SORT_ORDER_UNDEFINED) tavrin3ExprListSetSortOrder(list, order, SORT_ORDER_UNDEFINED);
  return list;
}

void tavrin3ExprListDelete(tavrin3_db* db, ExprList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    tavrin3ExprDelete(db, list->items[i].expr);
    tavrin3DbFree(db, list->items[i].name);
  }
  tavrin3DbFreeNN(db, list);
}

// ---- identifier lists

IdList* tavrin3IdListAppend(Parse* parse, IdList* list, const Token* name) {
  tavrin3_db* db = parse->db;
  int count = list ? list->count : 0;
  // There is no spare capacity here: each append resizes the block by one item, and the first one
  // starts from a null list.
  auto* grown = static_cast<IdList*>(
      tavrin3DbRealloc(db, list, sizeof(IdList) + sizeof(IdList::Item) * (u64)(count + 1)));
  if (grown == nullptr) {
    tavrin3IdListDelete(db, list);
    return nullptr;
  }
  grown->count = count + 1;
  grown->items[count].name = tavrin3NameFromToken(db, name);
  return grown;
}

void tavrin3IdListDelete(tavrin3_db* db, IdList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) tavrin3DbFree(db, list->items[i].name);
  tavrin3DbFreeNN(db, list);
}

// ---- FROM lists

namespace {

// Appends an empty item; out of memory frees the list.
SrcList* srcListAddItem(tavrin3_db* db, SrcList* list) {
  if (list == nullptr) {
    list = static_cast<SrcList*>(tavrin3DbMallocRawNN(db, srcListBytes(1)));
    if (list == nullptr) return nullptr;
    list->count = 0;
    list->capacity = 1;
  } else if (list->count >= list->capacity) {
    // Starts at one item and doubles from there, 1, 2, 4, as many FROM clauses name a single
    // table.
    int capacity = list->capacity * 2;
    auto* grown = static_cast<SrcList*>(tavrin3DbRealloc(db, list, srcListBytes(capacity)));
    if (grown == nullptr) {
      tavrin3SrcListDelete(db, list);
      return nullptr;
    }
    list = grown;
    list->capacity = capacity;
  }
  SrcItem* item = &list->items[list->count++];
  memset(item, 0, sizeof(*item));
  // Replaces the 0 left by memset, which could be mistaken for a real cursor number.
  item->cursor = -1;
  return list;
}

void srcItemClear(tavrin3_db* db, SrcItem* item) {
  tavrin3DbFree(db, item->database);
  tavrin3DbFree(db, item->name);
  tavrin3DbFree(db, item->alias);
  if (item->itemFlags & SRC_IndexedBy) tavrin3DbFree(db, item->indexedOrArgs.indexedBy);
  if (item->itemFlags & SRC_TabFunc) tavrin3ExprListDelete(db, item->indexedOrArgs.funcArgs);
  tavrin3SelectDelete(db, item->select);
  // An item holds a reference on its table (catalog or ephemeral).
  tavrin3DeleteTable(db, item->table);
  if (item->itemFlags & SRC_Using) {
    tavrin3IdListDelete(db, item->onOrUsing.usingList);
  } else {
    tavrin3ExprDelete(db, item->onOrUsing.on);
  }
}

// Shared tail of the FROM-term builders: join type, alias and ON/USING of the new last item.
SrcList* finishFromTerm(Parse* parse, SrcPrefix prefix, SrcList* list, const Token* alias,
                        OnOrUsing* onUsing) {
  tavrin3_db* db = parse->db;
  // The term could not be added, so nothing will take over the ON or USING part and it is released
  // here.
  if (list == nullptr) {
    tavrin3OnOrUsingClear(db, onUsing);
    return nullptr;
  }
  SrcItem* item = &list->items[list->count - 1];
  // prefix.list is only compared with null, to see whether a term stands to the left. Its pointer
  // may be stale by now, since adding the item can have moved the list. The term itself stays in
  // the list after the error.
  if (prefix.list == nullptr && (onUsing->on || onUsing->usingList)) {
    tavrin3ErrorMsg(parse, "a JOIN clause is required before %s", onUsing->on ? "ON" : "USING");
    tavrin3OnOrUsingClear(db, onUsing);
    return list;
  }
  item->joinType = prefix.list ? (u8)prefix.joinType : 0;
  if (tokenPresent(alias)) item->alias = tavrin3NameFromToken(db, alias);
  if (onUsing->usingList) {
    item->itemFlags |= SRC_Using;
    item->onOrUsing.usingList = onUsing->usingList;
  } else {
    item->onOrUsing.on = onUsing->on;
  }
  // Ownership has passed to the item, so a later tavrin3OnOrUsingClear must find nothing to free.
  onUsing->on = nullptr;
  onUsing->usingList = nullptr;
  return list;
}

}  // namespace

SrcList* tavrin3SrcListAppend(Parse* parse, SrcList* list, const Token* name1, const Token* name2) {
  tavrin3_db* db = parse->db;
  // With no names at all the result is an empty list with room for one item, or the given list
  // untouched. Functions that change the last item therefore have to check for a count of 0.
  if (name1 == nullptr && name2 == nullptr) {
    if (list) return list;
    list = static_cast<SrcList*>(tavrin3DbMallocRawNN(db, srcListBytes(1)));
    if (list) {
      list->count = 0;
      list->capacity = 1;
    }
    return list;
  }
  list = srcListAddItem(db, list);
  if (list == nullptr) return nullptr;
  SrcItem* item = &list->items[list->count - 1];
  // With two names the first is the schema: main.t1 gives database main and name t1. A single name
  // is the table.
  if (tokenPresent(name2)) {
    item->database = tavrin3NameFromToken(db, name1);
    item->name = tavrin3NameFromToken(db, name2);
  } else {
    item->name = tavrin3NameFromToken(db, name1);
  }
  return list;
}

// Takes over prefix.list, subquery and the contents of onUsing, whatever the outcome.
SrcList* tavrin3SrcListAppendFromTerm(Parse* parse, SrcPrefix prefix, const Token* name1,
                                      const Token* name2, const Token* alias, Select* subquery,
                                      OnOrUsing* onUsing) {
  tavrin3_db* db = parse->db;
  SrcList* list;
  if (subquery) {
    list = srcListAddItem(db, prefix.list);
    if (list) {
      list->items[list->count - 1].select = subquery;
    } else {
      // The failed append has freed the list, but the subquery was not yet part of it.
      tavrin3SelectDelete(db, subquery);
    }
  } else {
    list = tavrin3SrcListAppend(parse, prefix.list, name1, name2);
  }
  // Also called with a null list, which is how the ON or USING part gets released on failure.
  return finishFromTerm(parse, prefix, list, alias, onUsing);
}

SrcList* tavrin3SrcListAppendNested(Parse* parse, SrcPrefix prefix, SrcList* inner,
                                    const Token* alias, OnOrUsing* onUsing) {
  // "( a JOIN b ) AS x" is the subquery SELECT * FROM (a JOIN b) marked as a nested FROM, so that
  // the columns of a and b stay reachable under their own names.
  Select* sub = nullptr;
  if (inner) {
    sub = tavrin3SelectNew(parse, nullptr, inner, nullptr, nullptr, nullptr, nullptr,
                           SF_NestedFrom, nullptr);
  }
  // Without a subquery the terms already collected on the left and the join condition have no
  // further use, so both are released.
  if (sub == nullptr) {
    tavrin3SrcListDelete(parse->db, prefix.list);
    tavrin3OnOrUsingClear(parse->db, onUsing);
    return nullptr;
  }
  SrcList* list = tavrin3SrcListAppendFromTerm(parse, prefix, nullptr, nullptr, alias, sub, onUsing);
  // The appended term is the last item. The %S conversion reads this mark and prints "(join-N)"
  // instead of "(subquery-N)".
  if (list) list->items[list->count - 1].itemFlags |= SRC_NestedFrom;
  return list;
}

void tavrin3SrcListSetAlias(Parse* parse, SrcList* list, const Token* alias) {
  if (list == nullptr || list->count == 0) return;
  SrcItem* item = &list->items[list->count - 1];
  tavrin3DbFree(parse->db, item->alias);
  item->alias = tavrin3NameFromToken(parse->db, alias);
}

void tavrin3SrcListIndexedBy(Parse* parse, SrcList* list, const Token* indexedBy) {
  // The token has three meanings: length 0 is no clause, a null text with a nonzero length is NOT
  // INDEXED, and anything else is an index name.
  if (list == nullptr || list->count == 0 || indexedBy->n == 0) return;
  SrcItem* item = &list->items[list->count - 1];
  if (indexedBy->z == nullptr) {
    item->itemFlags |= SRC_NotIndexed;
  } else if (!(item->itemFlags & SRC_TabFunc)) {
    item->indexedOrArgs.indexedBy = tavrin3NameFromToken(parse->db, indexedBy);
    item->itemFlags |= SRC_IndexedBy;
  }
}

// Takes over args, which are freed when there is no item to hold them.
void tavrin3SrcListFuncArgs(Parse* parse, SrcList* list, ExprList* args) {
  if (list == nullptr || list->count == 0) {
    tavrin3ExprListDelete(parse->db, args);
    return;
  }
  SrcItem* item = &list->items[list->count - 1];
  // The arguments use the same slot as the index name, so the name is freed and its flag dropped
  // before the slot is overwritten.
  if (item->itemFlags & SRC_IndexedBy) {
    tavrin3DbFree(parse->db, item->indexedOrArgs.indexedBy);
    item->itemFlags &= ~SRC_IndexedBy;
  }
  item->indexedOrArgs.funcArgs = args;
  item->itemFlags |= SRC_TabFunc;
}

int tavrin3JoinType(Parse* parse, const Token* a, const Token* b, const Token* c) {
  struct Word {
    const char* text;
    u8 length;
    u8 code;
  };
  static constexpr Word kWords[] = {
      {"natural", 7, JT_NATURAL},          {"left", 4, JT_LEFT | JT_OUTER},
      {"outer", 5, JT_OUTER},              {"right", 5, JT_RIGHT | JT_OUTER},
      {"full", 4, JT_LEFT | JT_RIGHT | JT_OUTER}, {"inner", 5, JT_INNER},
      {"cross", 5, JT_INNER | JT_CROSS},
  };
  const Token* words[3] = {a, b, c};
  int type = 0;
  int sides = 0;  // LEFT and RIGHT written as separate words (1, 2); FULL is the way to say both
  for (const Token* w : words) {
    if (w == nullptr) break;
    bool known = false;
    for (const Word& k : kWords) {
      if (w->n == k.length && tavrin3StrNICmp(w->z, k.text, k.length) == 0) {
        type |= k.code;
        if (k.code == (JT_LEFT | JT_OUTER)) sides |= 1;
        if (k.code == (JT_RIGHT | JT_OUTER)) sides |= 2;
        known = true;
        break;
      }
    }
    if (!known) type |= JT_ERROR;
  }
  if (sides == 3) type |= JT_ERROR;
  if ((type & (JT_INNER | JT_OUTER)) == (JT_INNER | JT_OUTER) || (type & JT_ERROR) ||
      (type & (JT_OUTER | JT_LEFT | JT_RIGHT)) == JT_OUTER) {
    static const Token kNone{"", 0};
    tavrin3ErrorMsg(parse, "unknown join type: %T%s%T%s%T", a, b ? " " : "", b ? b : &kNone,
                    c ? " " : "", c ? c : &kNone);
    type = JT_INNER;
  }
  return type;
}

void tavrin3SrcListDelete(tavrin3_db* db, SrcList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) srcItemClear(db, &list->items[i]);
  tavrin3DbFreeNN(db, list);
}

void tavrin3OnOrUsingClear(tavrin3_db* db, OnOrUsing* onUsing) {
  // Frees what the structure points to, not the structure itself. The pointers are reset
  // afterwards, so clearing it again finds them empty.
  tavrin3ExprDelete(db, onUsing->on);
  tavrin3IdListDelete(db, onUsing->usingList);
  onUsing->on = nullptr;
  onUsing->usingList = nullptr;
}
