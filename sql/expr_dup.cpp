// Deep copies of parse trees: expressions, lists, FROM clauses, SELECTs, WITH clauses, windows.
// A copy is independent of its original except for catalog objects, which are shared.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "sql/build.h"
#include "sql/schema.h"
#include "sql/expr_code.h"
#include "sql/tree_build.h"

namespace {

char* dupText(tavrin3_db* db, const char* z) { return z ? tavrin3DbStrDup(db, z) : nullptr; }

// The node alone, with its token text; children are copied by the caller.
Expr* dupNode(tavrin3_db* db, const Expr* e) {
  u64 extra = 0;
  if (!(e->flags & EP_IntValue) && e->value.token) extra = strlen(e->value.token) + 1;
  auto* copy = static_cast<Expr*>(tavrin3DbMallocRawNN(db, sizeof(Expr) + extra));
  if (copy == nullptr) return nullptr;
  memcpy(copy, e, sizeof(Expr));
  if (extra) {
    char* text = reinterpret_cast<char*>(copy + 1);
    memcpy(text, e->value.token, extra);
    copy->value.token = text;
  }
  copy->left = copy->right = nullptr;
  copy->listOrSelect.list = nullptr;
  if (e->flags & EP_WinFunc) copy->windowOrTable.window = nullptr;
  return copy;
}

}  // namespace

Expr* tavrin3ExprDup(tavrin3_db* db, const Expr* e, int flags) {
  if (e == nullptr) return nullptr;
  Expr* copy = dupNode(db, e);
  if (copy == nullptr) return nullptr;
  bool failed = false;
  if (e->left) {
    copy->left = tavrin3ExprDup(db, e->left, flags);
    failed |= copy->left == nullptr;
  }
  if (e->right) {
    copy->right = tavrin3ExprDup(db, e->right, flags);
    failed |= copy->right == nullptr;
  }
  if (e->flags & EP_xIsSelect) {
    if (e->listOrSelect.select) {
      copy->listOrSelect.select = tavrin3SelectDup(db, e->listOrSelect.select, flags);
      failed |= copy->listOrSelect.select == nullptr;
    }
  } else if (e->listOrSelect.list) {
    copy->listOrSelect.list = tavrin3ExprListDup(db, e->listOrSelect.list, flags);
    failed |= copy->listOrSelect.list == nullptr;
  }
  if (e->flags & EP_WinFunc) {
    if (e->windowOrTable.window) {
      copy->windowOrTable.window = tavrin3WindowDup(db, copy, e->windowOrTable.window);
      failed |= copy->windowOrTable.window == nullptr;
    }
    if (copy->windowOrTable.window == nullptr) copy->flags &= ~EP_WinFunc;
  }
  if (failed) {
    tavrin3ExprDelete(db, copy);
    return nullptr;
  }
  return copy;
}

ExprList* tavrin3ExprListDup(tavrin3_db* db, const ExprList* list, int flags) {
  if (list == nullptr) return nullptr;
  int capacity = list->count > 0 ? list->count : 1;
  auto* copy = static_cast<ExprList*>(
      tavrin3DbMallocRawNN(db, sizeof(ExprList) + sizeof(ExprListItem) * (u64)capacity));
  if (copy == nullptr) return nullptr;
  copy->count = 0;
  copy->capacity = capacity;
  for (int i = 0; i < list->count; i++) {
    const ExprListItem& from = list->items[i];
    ExprListItem& to = copy->items[i];
    to = from;
    to.expr = tavrin3ExprDup(db, from.expr, flags);
    to.name = dupText(db, from.name);
    copy->count++;
    if ((from.expr && to.expr == nullptr) || (from.name && to.name == nullptr)) {
      tavrin3ExprListDelete(db, copy);
      return nullptr;
    }
  }
  return copy;
}

IdList* tavrin3IdListDup(tavrin3_db* db, const IdList* list) {
  if (list == nullptr) return nullptr;
  auto* copy = static_cast<IdList*>(
      tavrin3DbMallocRawNN(db, sizeof(IdList) + sizeof(IdList::Item) * (u64)list->count));
  if (copy == nullptr) return nullptr;
  copy->count = 0;
  for (int i = 0; i < list->count; i++) {
    copy->items[i].name = dupText(db, list->items[i].name);
    copy->count++;
    if (list->items[i].name && copy->items[i].name == nullptr) {
      tavrin3IdListDelete(db, copy);
      return nullptr;
    }
  }
  return copy;
}

SrcList* tavrin3SrcListDup(tavrin3_db* db, const SrcList* list, int flags) {
  if (list == nullptr) return nullptr;
  int capacity = list->count > 0 ? list->count : 1;
  auto* copy = static_cast<SrcList*>(
      tavrin3DbMallocRawNN(db, sizeof(SrcList) + sizeof(SrcItem) * (u64)capacity));
  if (copy == nullptr) return nullptr;
  copy->count = 0;
  copy->capacity = capacity;
  for (int i = 0; i < list->count; i++) {
    const SrcItem& from = list->items[i];
    SrcItem& to = copy->items[i];
    to = from;
    to.database = to.name = to.alias = nullptr;
    to.select = nullptr;
    to.onOrUsing.on = nullptr;
    to.indexedOrArgs.indexedBy = nullptr;
    to.table = nullptr;
    copy->count++;
    bool failed = false;
    to.database = dupText(db, from.database);
    to.name = dupText(db, from.name);
    to.alias = dupText(db, from.alias);
    failed |= (from.database && !to.database) || (from.name && !to.name) ||
              (from.alias && !to.alias);
    if (from.itemFlags & SRC_IndexedBy) {
      to.indexedOrArgs.indexedBy = dupText(db, from.indexedOrArgs.indexedBy);
      failed |= from.indexedOrArgs.indexedBy && !to.indexedOrArgs.indexedBy;
    } else if (from.itemFlags & SRC_TabFunc) {
      to.indexedOrArgs.funcArgs = tavrin3ExprListDup(db, from.indexedOrArgs.funcArgs, flags);
      failed |= from.indexedOrArgs.funcArgs && !to.indexedOrArgs.funcArgs;
    }
    if (from.itemFlags & SRC_Using) {
      to.onOrUsing.usingList = tavrin3IdListDup(db, from.onOrUsing.usingList);
      failed |= from.onOrUsing.usingList && !to.onOrUsing.usingList;
    } else {
      to.onOrUsing.on = tavrin3ExprDup(db, from.onOrUsing.on, flags);
      failed |= from.onOrUsing.on && !to.onOrUsing.on;
    }
    to.select = tavrin3SelectDup(db, from.select, flags);
    failed |= from.select && !to.select;
    // The table is shared: the copy holds a reference of its own.
    to.table = tavrin3TableRef(from.table);
    if (failed) {
      tavrin3SrcListDelete(db, copy);
      return nullptr;
    }
  }
  return copy;
}

Window* tavrin3WindowDup(tavrin3_db* db, Expr* owner, const Window* w) {
  if (w == nullptr) return nullptr;
  auto* copy = static_cast<Window*>(tavrin3DbMallocZero(db, sizeof(Window)));
  if (copy == nullptr) return nullptr;
  *copy = *w;
  copy->name = dupText(db, w->name);
  copy->baseName = dupText(db, w->baseName);
  copy->partition = tavrin3ExprListDup(db, w->partition, 0);
  copy->orderBy = tavrin3ExprListDup(db, w->orderBy, 0);
  copy->start = tavrin3ExprDup(db, w->start, 0);
  copy->end = tavrin3ExprDup(db, w->end, 0);
  copy->filter = tavrin3ExprDup(db, w->filter, 0);
  copy->next = nullptr;
  copy->owner = owner;
  if ((w->name && !copy->name) || (w->baseName && !copy->baseName) ||
      (w->partition && !copy->partition) || (w->orderBy && !copy->orderBy) ||
      (w->start && !copy->start) || (w->end && !copy->end) || (w->filter && !copy->filter)) {
    tavrin3WindowDelete(db, copy);
    return nullptr;
  }
  return copy;
}

Window* tavrin3WindowListDup(tavrin3_db* db, const Window* list) {
  Window* head = nullptr;
  Window** tail = &head;
  for (const Window* w = list; w; w = w->next) {
    Window* copy = tavrin3WindowDup(db, nullptr, w);
    if (copy == nullptr) {
      tavrin3WindowListDelete(db, head);
      return nullptr;
    }
    *tail = copy;
    tail = &copy->next;
  }
  return head;
}

With* tavrin3WithDup(tavrin3_db* db, const With* with) {
  if (with == nullptr) return nullptr;
  auto* copy = static_cast<With*>(
      tavrin3DbMallocZero(db, sizeof(With) + sizeof(Cte) * (u64)with->count));
  if (copy == nullptr) return nullptr;
  copy->count = 0;
  copy->outer = nullptr;
  for (int i = 0; i < with->count; i++) {
    const Cte& from = with->ctes[i];
    Cte& to = copy->ctes[i];
    to.materialize = from.materialize;
    to.name = dupText(db, from.name);
    to.columns = tavrin3ExprListDup(db, from.columns, 0);
    to.select = tavrin3SelectDup(db, from.select, 0);
    copy->count++;
    if ((from.name && !to.name) || (from.columns && !to.columns) || (from.select && !to.select)) {
      tavrin3WithDelete(db, copy);
      return nullptr;
    }
  }
  return copy;
}

Select* tavrin3SelectDup(tavrin3_db* db, const Select* select, int flags) {
  // The arms of a compound are copied first to last (following prior) and relinked in order.
  Select* first = nullptr;
  Select* newer = nullptr;  // the copy of the arm whose prior is being copied
  for (const Select* s = select; s; s = s->prior) {
    auto* copy = static_cast<Select*>(tavrin3DbMallocZero(db, sizeof(Select)));
    if (copy == nullptr) break;
    *copy = *s;
    copy->result = tavrin3ExprListDup(db, s->result, flags);
    copy->from = tavrin3SrcListDup(db, s->from, flags);
    copy->where = tavrin3ExprDup(db, s->where, flags);
    copy->groupBy = tavrin3ExprListDup(db, s->groupBy, flags);
    copy->having = tavrin3ExprDup(db, s->having, flags);
    copy->orderBy = tavrin3ExprListDup(db, s->orderBy, flags);
    copy->limit = tavrin3ExprDup(db, s->limit, flags);
    copy->with = tavrin3WithDup(db, s->with);
    copy->windowDefs = tavrin3WindowListDup(db, s->windowDefs);
    copy->windows = nullptr;  // rebuilt by the stages that link window calls
    copy->prior = nullptr;
    copy->next = newer;
    if (newer) {
      newer->prior = copy;
    } else {
      first = copy;
    }
    newer = copy;
    bool failed = (s->result && !copy->result) || (s->from && !copy->from) ||
                  (s->where && !copy->where) || (s->groupBy && !copy->groupBy) ||
                  (s->having && !copy->having) || (s->orderBy && !copy->orderBy) ||
                  (s->limit && !copy->limit) || (s->with && !copy->with) ||
                  (s->windowDefs && !copy->windowDefs);
    if (failed) break;
    if (s->prior == nullptr) return first;
  }
  tavrin3SelectDelete(db, first);
  return nullptr;
}

Expr* tavrin3ExprInt32(tavrin3_db* db, int value) {
  Expr* e = tavrin3Expr(db, TK_INTEGER, nullptr);
  if (e) {
    e->flags |= EP_IntValue | (value ? EP_IsTrue : EP_IsFalse);
    e->value.intValue = value;
  }
  return e;
}
