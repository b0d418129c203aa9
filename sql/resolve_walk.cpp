// The tree walker: visits expressions and SELECTs with the callbacks of a Walker.
#include "sql/resolve.h"

namespace {

// The parts of one window definition (partition and order lists, filter, frame bounds).
int walkWindow(Walker* w, Window* win) {
  if (win == nullptr) return WRC_Continue;
  if (tavrin3WalkExprList(w, win->orderBy)) return WRC_Abort;
  if (tavrin3WalkExprList(w, win->partition)) return WRC_Abort;
  if (tavrin3WalkExpr(w, win->filter)) return WRC_Abort;
  if (tavrin3WalkExpr(w, win->start)) return WRC_Abort;
  if (tavrin3WalkExpr(w, win->end)) return WRC_Abort;
  return WRC_Continue;
}

}  // namespace

int tavrin3WalkExpr(Walker* w, Expr* e) {
  // The right operand is followed in the loop so that long right-leaning chains take no stack.
  while (e) {
    int rc = w->exprCallback(w, e);
    if (rc) return rc & WRC_Abort;
    if (e->flags & EP_Leaf) return WRC_Continue;
    if (e->left && tavrin3WalkExpr(w, e->left)) return WRC_Abort;
    if (e->flags & EP_xIsSelect) {
      if (tavrin3WalkSelect(w, e->listOrSelect.select)) return WRC_Abort;
    } else if (e->listOrSelect.list) {
      if (tavrin3WalkExprList(w, e->listOrSelect.list)) return WRC_Abort;
    }
    if (e->flags & EP_WinFunc) {
      if (walkWindow(w, e->windowOrTable.window)) return WRC_Abort;
    }
    e = e->right;
  }
  return WRC_Continue;
}

int tavrin3WalkExprList(Walker* w, ExprList* list) {
  if (list) {
    for (int i = 0; i < list->count; i++) {
      if (list->items[i].expr && tavrin3WalkExpr(w, list->items[i].expr)) return WRC_Abort;
    }
  }
  return WRC_Continue;
}

int tavrin3WalkSelectExpr(Walker* w, Select* s) {
  if (tavrin3WalkExprList(w, s->result)) return WRC_Abort;
  if (tavrin3WalkExpr(w, s->where)) return WRC_Abort;
  if (tavrin3WalkExprList(w, s->groupBy)) return WRC_Abort;
  if (tavrin3WalkExpr(w, s->having)) return WRC_Abort;
  if (tavrin3WalkExprList(w, s->orderBy)) return WRC_Abort;
  if (tavrin3WalkExpr(w, s->limit)) return WRC_Abort;
  for (Window* win = s->windowDefs; win; win = win->next) {
    if (walkWindow(w, win)) return WRC_Abort;
  }
  return WRC_Continue;
}

int tavrin3WalkSelectFrom(Walker* w, Select* s) {
  SrcList* from = s->from;
  if (from == nullptr) return WRC_Continue;
  for (int i = 0; i < from->count; i++) {
    SrcItem* item = &from->items[i];
    if (item->select && tavrin3WalkSelect(w, item->select)) return WRC_Abort;
    if ((item->itemFlags & SRC_TabFunc) && tavrin3WalkExprList(w, item->indexedOrArgs.funcArgs)) {
      return WRC_Abort;
    }
  }
  return WRC_Continue;
}

int tavrin3WalkSelect(Walker* w, Select* s) {
  if (s == nullptr) return WRC_Continue;
  if (w->selectCallback == nullptr && w->selectCallback2 == nullptr) return WRC_Continue;
  // The arms of a compound hang on `prior`, last arm first.
  for (; s; s = s->prior) {
    if (w->selectCallback) {
      int rc = w->selectCallback(w, s);
      if (rc) return rc & WRC_Abort;
    }
    w->walkerDepth++;
    if (tavrin3WalkSelectExpr(w, s) || tavrin3WalkSelectFrom(w, s)) {
      w->walkerDepth--;
      return WRC_Abort;
    }
    w->walkerDepth--;
    if (w->selectCallback2) w->selectCallback2(w, s);
  }
  return WRC_Continue;
}

int tavrin3ExprWalkNoop(Walker*, Expr*) { return WRC_Continue; }
int tavrin3SelectWalkNoop(Walker*, Select*) { return WRC_Continue; }
