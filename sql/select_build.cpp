// Building and freeing SELECTs, WITH clauses, windows, upserts, RETURNING and trigger steps.
#include <cstring>

#include "api/connection.h"
#include "api/tavrin3.h"
#include "core/malloc.h"
#include "core/util.h"
#include "sql/tokens.h"
#include "sql/tree_build.h"

namespace {

// Gives the keyword for a compound operator, for use in error text. Any code other than the three
// listed reads as INTERSECT, so a new operator needs its own case here. The strings are literals
// and must not be freed.
const char* compoundName(int op) {
  switch (op) {
    case SELECT_UNION: return "UNION";
    case SELECT_ALL: return "UNION ALL";
    case SELECT_EXCEPT: return "EXCEPT";
    default: return "INTERSECT";
  }
}

// Frees one arm and what hangs from it, but neither follows nor unlinks prior and next. Callers
// that drop a whole compound go through tavrin3SelectDelete, which saves prior before calling
// this.
void selectDeleteOne(tavrin3_db* db, Select* s) {
  tavrin3ExprListDelete(db, s->result);
  tavrin3SrcListDelete(db, s->from);
  tavrin3ExprDelete(db, s->where);
  tavrin3ExprListDelete(db, s->groupBy);
  tavrin3ExprDelete(db, s->having);
  tavrin3ExprListDelete(db, s->orderBy);
  tavrin3ExprDelete(db, s->limit);
  tavrin3WithDelete(db, s->with);
  tavrin3WindowListDelete(db, s->windowDefs);
  tavrin3DbFreeNN(db, s);
}

// A copy of [start, end) with surrounding white space removed (null when empty or absent).
char* spanDup(tavrin3_db* db, const char* start, const char* end) {
  // Either pointer may be missing, and a reversed span would turn into a huge length once the
  // difference is cast to u64 below.
  if (start == nullptr || end == nullptr || end < start) return nullptr;
  while (start < end && tavrin3Isspace(*start)) start++;
  while (end > start && tavrin3Isspace(end[-1])) end--;
  return tavrin3DbStrNDup(db, start, (u64)(end - start));
}

// Builds the part common to the four kinds of step. Zeroed memory matters: each kind fills only
// some of the fields, and tavrin3TriggerStepDelete frees them all whatever the kind. The caller
// keeps ownership of its own trees and must free them when this returns null.
TriggerStep* stepAllocate(Parse* parse, u8 op, const Token* table, const char* start,
                          const char* end) {
  tavrin3_db* db = parse->db;
  auto* step = static_cast<TriggerStep*>(tavrin3DbMallocZero(db, sizeof(TriggerStep)));
  if (step == nullptr) return nullptr;
  step->op = op;
  // The UPDATE and INSERT builders overwrite this with the conflict action they are given; DELETE
  // and SELECT steps keep it.
  step->conflict = OE_Default;
  if (table) step->target = tavrin3NameFromToken(db, table);
  // The text is shown on one line when the step is traced.
  step->text = spanDup(db, start, end);
  // White space is replaced one character for one, so the length stays the same: a line break
  // followed by two spaces becomes three spaces. The loop tests p first because the copy may be
  // null.
  for (char* p = step->text; p && *p; p++) {
    if (tavrin3Isspace(*p)) *p = ' ';
  }
  // A new step is a list of one whose last element is itself, which tavrin3TriggerStepChain relies
  // on when it appends.
  step->last = step;
  return step;
}

}  // namespace

// ---- SELECT

Select* tavrin3SelectNew(Parse* parse, ExprList* result, SrcList* from, Expr* where,
                         ExprList* groupBy, Expr* having, ExprList* orderBy, u32 flags,
                         Expr* limit) {
  // Takes ownership of every tree passed in, also when it returns null: after this call the caller
  // must not free or use them.
  tavrin3_db* db = parse->db;
  auto* s = static_cast<Select*>(tavrin3DbMallocRawNN(db, sizeof(Select)));
  if (s) {
    // The raw allocation is not cleared. Fields not set below, such as with, windowDefs and prior,
    // must be null before selectDeleteOne or a later caller reads them.
    memset(s, 0, sizeof(*s));
    s->op = TK_SELECT;
    s->flags = flags;
    // Incremented before use, so a counter that starts at 0 numbers the first SELECT 1. Subqueries
    // built earlier have lower numbers than the SELECT around them.
    s->selectId = ++parse->nSelect;
    s->addrOpenEphemeral[0] = s->addrOpenEphemeral[1] = -1;
    s->result = result;
    s->from = from;
    s->where = where;
    s->groupBy = groupBy;
    s->having = having;
    s->orderBy = orderBy;
    s->limit = limit;
    // A missing result list means "*"; tavrin3SelectCompound passes null to get this for its
    // wrapper. A missing FROM becomes a list made with no table, so from is never null in a SELECT
    // that is returned.
    if (s->result == nullptr) {
      s->result = tavrin3ExprListAppend(parse, nullptr, tavrin3Expr(db, TK_ASTERISK, nullptr));
    }
    if (s->from == nullptr) s->from = tavrin3SrcListAppend(parse, nullptr, nullptr, nullptr);
    // The arguments already belong to s here, so freeing s frees them too. Falling through to the
    // deletes at the end would free them twice.
    if (s->result == nullptr || s->from == nullptr) {
      selectDeleteOne(db, s);
      s = nullptr;
    }
    return s;
  }
  tavrin3ExprListDelete(db, result);
  tavrin3SrcListDelete(db, from);
  tavrin3ExprDelete(db, where);
  tavrin3ExprListDelete(db, groupBy);
  tavrin3ExprDelete(db, having);
  tavrin3ExprListDelete(db, orderBy);
  tavrin3ExprDelete(db, limit);
  return nullptr;
}

// Adds one more row to a VALUES list as a UNION ALL arm. VALUES (1),(2),(3) ends as the arm for 3,
// whose prior is 2, whose prior is 1; the newest row is returned and stands for the whole list.
Select* tavrin3SelectValuesRow(Parse* parse, Select* prior, ExprList* row) {
  if (prior == nullptr) {
    tavrin3ExprListDelete(parse->db, row);
    return nullptr;
  }
  Select* s = tavrin3SelectNew(parse, row, nullptr, nullptr, nullptr, nullptr, nullptr,
                               SF_Values | SF_MultiValue, nullptr);
  // The row was already freed by tavrin3SelectNew, so only the earlier rows are left to drop.
  if (s == nullptr) {
    tavrin3SelectDelete(parse->db, prior);
    return nullptr;
  }
  s->op = SELECT_ALL;
  s->prior = prior;
  prior->next = s;
  return s;
}

// Joins two operands and returns the right one, which becomes the head of the chain. For "a UNION
// b EXCEPT c" the result is c with op EXCEPT, its prior is b with op UNION, and the prior of b is
// a. Both operands are consumed on every path.
Select* tavrin3SelectCompound(Parse* parse, Select* left, int op, Select* right) {
  tavrin3_db* db = parse->db;
  if (left == nullptr || right == nullptr) {
    tavrin3SelectDelete(db, left);
    tavrin3SelectDelete(db, right);
    return nullptr;
  }
  // Looking at left alone is enough, since left is the last arm of what has been joined so far and
  // its earlier arms were tested when they stood here. "SELECT 1 LIMIT 1 UNION SELECT 2" reports
  // "LIMIT clause should come after UNION not before". With both clauses present, ORDER BY is the
  // one named.
  if (left->orderBy || left->limit) {
    // ORDER BY and LIMIT apply to the whole compound and are written after its last arm; on an
    // earlier arm they would be silently lost.
    tavrin3ErrorMsg(parse, "%s clause should come after %s not before",
                    left->orderBy ? "ORDER BY" : "LIMIT", compoundName(op));
    tavrin3SelectDelete(db, left);
    tavrin3SelectDelete(db, right);
    return nullptr;
  }
  if (right->prior) {
    // A multi-row VALUES on the right is a compound of its own: "x UNION VALUES (1),(2)" must
    // not become "(x UNION 1) UNION ALL 2", so the rows go into a subquery first.
    for (Select* s = right; s; s = s->prior) s->flags &= ~SF_MultiValue;
    OnOrUsing none{nullptr, nullptr};
    SrcList* from = tavrin3SrcListAppendFromTerm(parse, SrcPrefix{nullptr, 0}, nullptr, nullptr,
                                                 nullptr, right, &none);
    // A null result list makes this "SELECT * FROM (the rows)", a single arm with no prior that
    // can be linked like a plain SELECT.
    Select* wrapper = from ? tavrin3SelectNew(parse, nullptr, from, nullptr, nullptr, nullptr,
                                              nullptr, 0, nullptr)
                           : nullptr;
    if (wrapper == nullptr) {  // right went with from
      tavrin3SelectDelete(db, left);
      return nullptr;
    }
    right = wrapper;
  }
  // The operator is stored on the right arm and says how it combines with everything before it.
  // The first arm of a chain keeps TK_SELECT.
  right->op = (u8)op;
  right->prior = left;
  left->next = right;
  left->flags &= ~SF_MultiValue;
  right->flags &= ~SF_MultiValue;
  // Set for UNION, EXCEPT and INTERSECT; UNION ALL, and so a multi-row VALUES, leaves it as it
  // was.
  if (op != SELECT_ALL) parse->hasCompound = 1;
  return right;
}

Select* tavrin3SelectAttachWith(Parse* parse, Select* select, With* with, int recursive) {
  (void)recursive;  // a recursive CTE is recognised by its reference to itself
  if (select == nullptr) {
    tavrin3WithDelete(parse->db, with);
    return nullptr;
  }
  // The old pointer is overwritten without being freed, so the SELECT must not carry a WITH yet.
  // For a compound the clause hangs on the last arm, the one that stands for the chain.
  select->with = with;
  return select;
}

void tavrin3SelectAttachWindows(Parse* parse, Select* select, Window* windows) {
  if (select == nullptr) {
    tavrin3WindowListDelete(parse->db, windows);
    return;
  }
  select->windowDefs = windows;
}

// Expects the last arm and walks back through prior, in a loop so that a VALUES list of many rows
// does not deepen the stack. Arms reached through next are not freed and would keep a dangling
// prior.
void tavrin3SelectDelete(tavrin3_db* db, Select* select) {
  while (select) {
    Select* prior = select->prior;
    selectDeleteOne(db, select);
    select = prior;
  }
}

// ---- WITH

Cte* tavrin3CteNew(Parse* parse, const Token* name, ExprList* columns, Select* select, u8 mat) {
  tavrin3_db* db = parse->db;
  auto* cte = static_cast<Cte*>(tavrin3DbMallocZero(db, sizeof(Cte)));
  // A failed allocation and a failed name copy both end as a null z, so one cleanup path serves
  // both.
  char* z = cte ? tavrin3NameFromToken(db, name) : nullptr;
  if (z == nullptr) {
    tavrin3DbFree(db, cte);
    tavrin3ExprListDelete(db, columns);
    tavrin3SelectDelete(db, select);
    return nullptr;
  }
  cte->name = z;
  cte->columns = columns;
  cte->select = select;
  cte->materialize = mat;
  return cte;
}

void tavrin3CteDelete(tavrin3_db* db, Cte* cte) {
  if (cte == nullptr) return;
  tavrin3DbFree(db, cte->name);
  tavrin3ExprListDelete(db, cte->columns);
  tavrin3SelectDelete(db, cte->select);
  tavrin3DbFreeNN(db, cte);
}

// Returns the clause to use from now on, because growing it may move it; the old pointer must not
// be used again. A null cte leaves the clause as it was.
With* tavrin3WithAdd(Parse* parse, With* with, Cte* cte) {
  tavrin3_db* db = parse->db;
  if (cte == nullptr) return with;
  if (with) {
    for (int i = 0; i < with->count; i++) {
      // The comparison ignores case, so "WITH a AS (...), A AS (...)" is a duplicate. The new
      // entry is dropped and the clause so far is returned, still owned by the caller.
      if (tavrin3StrICmp(with->ctes[i].name, cte->name) == 0) {
        tavrin3ErrorMsg(parse, "duplicate WITH table name: %s", cte->name);
        tavrin3CteDelete(db, cte);
        return with;
      }
    }
  }
  int count = with ? with->count : 0;
  auto* grown = static_cast<With*>(
      tavrin3DbRealloc(db, with, sizeof(With) + sizeof(Cte) * (u64)(count + 1)));
  // A failed reallocation leaves the old block in place, so the clause has to be freed here along
  // with the new entry.
  if (grown == nullptr) {
    tavrin3CteDelete(db, cte);
    tavrin3WithDelete(db, with);
    return nullptr;
  }
  // Only a new block needs this: the reallocation does not clear memory, while a grown block keeps
  // its outer and its earlier entries.
  if (with == nullptr) grown->outer = nullptr;
  grown->count = count + 1;
  // The entry is moved, not shared: its name, columns and select now belong to the array. Only the
  // emptied shell may be freed after this, and tavrin3CteDelete would destroy what was just
  // stored.
  grown->ctes[count] = *cte;
  tavrin3DbFreeNN(db, cte);
  return grown;
}

void tavrin3WithPush(Parse* parse, With* with, int freeIt) {
  (void)freeIt;  // the compilation always owns what is pushed
  if (with == nullptr) return;
  auto* grown = static_cast<With**>(
      tavrin3DbRealloc(parse->db, parse->withs, sizeof(With*) * (u64)(parse->nWiths + 1)));
  // The clause is freed on failure, so a caller cannot count on its pointer after the push. The
  // array and its count stay as they were.
  if (grown == nullptr) {
    tavrin3WithDelete(parse->db, with);
    return;
  }
  parse->withs = grown;
  parse->withs[parse->nWiths++] = with;
}

void tavrin3WithDelete(tavrin3_db* db, With* with) {
  if (with == nullptr) return;
  // The entries lie inside the With block itself, so their members are freed one by one;
  // tavrin3CteDelete would also try to free the entry.
  for (int i = 0; i < with->count; i++) {
    tavrin3DbFree(db, with->ctes[i].name);
    tavrin3ExprListDelete(db, with->ctes[i].columns);
    tavrin3SelectDelete(db, with->ctes[i].select);
  }
  tavrin3DbFreeNN(db, with);
}

// ---- windows

Window* tavrin3WindowAlloc(Parse* parse, int unit, int startType, Expr* start, int endType,
                           Expr* end, int exclude) {
  tavrin3_db* db = parse->db;
  // Frames whose start lies after their end.
  if ((startType == BOUND_CURRENT && endType == BOUND_PRECEDING) ||
      (startType == BOUND_FOLLOWING &&
       (endType == BOUND_PRECEDING || endType == BOUND_CURRENT))) {
    // Only the kinds of bound are compared, not their offsets: "CURRENT ROW AND 1 PRECEDING" is
    // refused here, while "1 PRECEDING AND 2 PRECEDING" passes.
    tavrin3ErrorMsg(parse, "unsupported frame specification");
    tavrin3ExprDelete(db, start);
    tavrin3ExprDelete(db, end);
    return nullptr;
  }
  auto* w = static_cast<Window*>(tavrin3DbMallocZero(db, sizeof(Window)));
  if (w == nullptr) {
    tavrin3ExprDelete(db, start);
    tavrin3ExprDelete(db, end);
    return nullptr;
  }
  // Unit 0 stands for a window with no frame written; it is stored as RANGE, and implicitFrame
  // keeps the difference visible.
  w->implicitFrame = unit == 0;
  w->frameUnit = unit == 0 ? FRAME_RANGE : (u8)unit;
  w->startType = (u8)startType;
  w->endType = (u8)endType;
  // A negative value asks for the default, which depends on the connection's optimization flags.
  if (exclude < 0) {
    exclude = (db->optimizationFlags & kOptWindowFunc) ? EXCLUDE_NO_OTHERS : EXCLUDE_NONE;
  }
  w->exclude = (u8)exclude;
  w->start = start;
  w->end = end;
  return w;
}

Window* tavrin3WindowAssemble(Parse* parse, Window* frame, ExprList* partition,
                              ExprList* orderBy, const Token* base) {
  if (frame == nullptr) {
    tavrin3ExprListDelete(parse->db, partition);
    tavrin3ExprListDelete(parse->db, orderBy);
    return nullptr;
  }
  frame->partition = partition;
  frame->orderBy = orderBy;
  // Both forms of absence are accepted: no token at all, and a token without text.
  if (base && base->z) frame->baseName = tavrin3NameFromToken(parse->db, base);
  return frame;
}

void tavrin3WindowSetName(Parse* parse, Window* window, const Token* name) {
  // Freeing the old name first allows a window to be named again. The window itself must not be
  // null.
  tavrin3DbFree(parse->db, window->name);
  window->name = tavrin3NameFromToken(parse->db, name);
}

Window* tavrin3WindowFilterOnly(Parse* parse, Expr* filter) {
  auto* w = static_cast<Window*>(tavrin3DbMallocZero(parse->db, sizeof(Window)));
  if (w == nullptr) {
    tavrin3ExprDelete(parse->db, filter);
    return nullptr;
  }
  w->frameUnit = FRAME_FILTER_ONLY;
  w->filter = filter;
  return w;
}

// Appends at the end, so definitions stay in the order they were added. Either side may be null,
// and the other is then the result.
Window* tavrin3WindowChain(Parse* parse, Window* list, Window* window) {
  (void)parse;
  if (list == nullptr) return window;
  if (window == nullptr) return list;
  Window* last = list;
  while (last->next) last = last->next;
  last->next = window;
  return list;
}

void tavrin3WindowAttach(Parse* parse, Expr* call, Window* window) {
  if (call == nullptr || window == nullptr) {
    tavrin3WindowDelete(parse->db, window);
    return;
  }
  // A window that holds only a FILTER does not make the call a window function, so count(DISTINCT
  // x) FILTER (...) passes while count(DISTINCT x) OVER () is an error. The window is attached
  // even after the error, so the call takes it over on this path too.
  if ((call->flags & EP_Distinct) && window->frameUnit != FRAME_FILTER_ONLY) {
    tavrin3ErrorMsg(parse, "DISTINCT is not supported for window functions");
  }
  call->windowOrTable.window = window;
  call->flags |= EP_WinFunc;
  // A back reference only; tavrin3WindowDelete does not free the owner.
  window->owner = call;
}

// Frees a single window and ignores next; a chain goes through tavrin3WindowListDelete, which
// reads next before the window is gone.
void tavrin3WindowDelete(tavrin3_db* db, Window* w) {
  if (w == nullptr) return;
  tavrin3DbFree(db, w->name);
  tavrin3DbFree(db, w->baseName);
  tavrin3ExprListDelete(db, w->partition);
  tavrin3ExprListDelete(db, w->orderBy);
  tavrin3ExprDelete(db, w->start);
  tavrin3ExprDelete(db, w->end);
  tavrin3ExprDelete(db, w->filter);
  tavrin3DbFreeNN(db, w);
}

void tavrin3WindowListDelete(tavrin3_db* db, Window* w) {
  while (w) {
    Window* next = w->next;
    tavrin3WindowDelete(db, w);
    w = next;
  }
}

// ---- upsert and RETURNING

Upsert* tavrin3UpsertNew(tavrin3_db* db, ExprList* target, Expr* targetWhere, ExprList* set,
                         Expr* where, Upsert* next) {
  auto* u = static_cast<Upsert*>(tavrin3DbMallocZero(db, sizeof(Upsert)));
  if (u == nullptr) {
    tavrin3ExprListDelete(db, target);
    tavrin3ExprDelete(db, targetWhere);
    tavrin3ExprListDelete(db, set);
    tavrin3ExprDelete(db, where);
    // The clauses that follow were handed over as well, so the whole rest of the chain goes.
    tavrin3UpsertDelete(db, next);
    return nullptr;
  }
  u->target = target;
  u->targetWhere = targetWhere;
  u->set = set;
  u->where = where;
  u->next = next;
  // A null set list stands for DO NOTHING.
  u->isDoUpdate = set != nullptr;
  return u;
}

void tavrin3UpsertDelete(tavrin3_db* db, Upsert* u) {
  while (u) {
    Upsert* next = u->next;
    tavrin3ExprListDelete(db, u->target);
    tavrin3ExprDelete(db, u->targetWhere);
    tavrin3ExprListDelete(db, u->set);
    tavrin3ExprDelete(db, u->where);
    tavrin3DbFreeNN(db, u);
    u = next;
  }
}

void tavrin3AddReturning(Parse* parse, ExprList* list) {
  tavrin3_db* db = parse->db;
  if (parse->inTrigger) {
    tavrin3ErrorMsg(parse, "cannot use RETURNING in a trigger");
    tavrin3ExprListDelete(db, list);
    return;
  }
  auto* r = static_cast<Returning*>(tavrin3DbMallocZero(db, sizeof(Returning)));
  if (r == nullptr) {
    tavrin3ExprListDelete(db, list);
    return;
  }
  r->list = list;
  // A later RETURNING replaces an earlier one. The new record is allocated first, so a failed
  // allocation leaves the earlier one in place.
  if (parse->returning) {
    tavrin3ExprListDelete(db, parse->returning->list);
    tavrin3DbFree(db, parse->returning);
  }
  parse->returning = r;
}

// ---- trigger steps

TriggerStep* tavrin3TriggerUpdateStep(Parse* parse, const Token* table, SrcList* from,
                                      ExprList* set, Expr* where, int conflict,
                                      const char* start, const char* end) {
  TriggerStep* step = stepAllocate(parse, STEP_UPDATE, table, start, end);
  if (step == nullptr) {
    tavrin3SrcListDelete(parse->db, from);
    tavrin3ExprListDelete(parse->db, set);
    tavrin3ExprDelete(parse->db, where);
    return nullptr;
  }
  step->from = from;
  step->set = set;
  step->where = where;
  step->conflict = (u8)conflict;
  return step;
}

TriggerStep* tavrin3TriggerInsertStep(Parse* parse, const Token* table, IdList* columns,
                                      Select* select, int conflict, Upsert* upsert,
                                      const char* start, const char* end) {
  tavrin3_db* db = parse->db;
  // Looks for NULLS FIRST or NULLS LAST in the conflict targets of the whole chain. Clauses
  // without a target have nothing to check.
  for (Upsert* u = upsert; u; u = u->next) {
    if (u->target == nullptr) continue;
    for (int i = 0; i < u->target->count; i++) {
      const ExprListItem& item = u->target->items[i];
      if (item.itemFlags & ELIST_NullsWritten) {
        // SORT_BigNull reverses the place the direction gives NULLs. Both flags set or both clear
        // therefore means FIRST, and one alone means LAST: a descending column without
        // SORT_BigNull prints LAST.
        bool desc = item.sortFlags & SORT_Desc, reversed = item.sortFlags & SORT_BigNull;
        tavrin3ErrorMsg(parse, "unsupported use of NULLS %s", desc == reversed ? "FIRST" : "LAST");
        // Clearing u carries the stop out to the outer loop, which must leave before its step
        // reads u->next. One message is enough.
        u = nullptr;
        break;
      }
    }
    if (u == nullptr) break;
  }
  // Testing nErr refuses the step after any earlier error of this parse too, not just the one
  // above. The trees are then freed by the same path as after a failed allocation.
  TriggerStep* step = parse->nErr ? nullptr : stepAllocate(parse, STEP_INSERT, table, start, end);
  if (step == nullptr) {
    tavrin3IdListDelete(db, columns);
    tavrin3SelectDelete(db, select);
    tavrin3UpsertDelete(db, upsert);
    return nullptr;
  }
  step->columns = columns;
  step->select = select;
  step->upsert = upsert;
  step->conflict = (u8)conflict;
  return step;
}

TriggerStep* tavrin3TriggerDeleteStep(Parse* parse, const Token* table, Expr* where,
                                      const char* start, const char* end) {
  TriggerStep* step = stepAllocate(parse, STEP_DELETE, table, start, end);
  if (step == nullptr) {
    tavrin3ExprDelete(parse->db, where);
    return nullptr;
  }
  step->where = where;
  return step;
}

TriggerStep* tavrin3TriggerSelectStep(Parse* parse, Select* select, const char* start,
                                      const char* end) {
  // A SELECT step has no table of its own, so its target stays null.
  TriggerStep* step = stepAllocate(parse, STEP_SELECT, nullptr, start, end);
  if (step == nullptr) {
    tavrin3SelectDelete(parse->db, select);
    return nullptr;
  }
  step->select = select;
  return step;
}

// Appends in constant time through the last pointer, which is kept current only in the head of the
// list. The added step must be a single one, since last is set to the step itself and not to the
// end of a longer list.
TriggerStep* tavrin3TriggerStepChain(TriggerStep* list, TriggerStep* step) {
  if (list == nullptr) return step;
  if (step == nullptr) return list;
  list->last->next = step;
  list->last = step;
  return list;
}

// Frees the list from the given step on. The last pointer is not followed, as it refers to a step
// of the same list.
void tavrin3TriggerStepDelete(tavrin3_db* db, TriggerStep* step) {
  while (step) {
    TriggerStep* next = step->next;
    tavrin3DbFree(db, step->target);
    tavrin3DbFree(db, step->text);
    tavrin3SelectDelete(db, step->select);
    tavrin3ExprDelete(db, step->where);
    tavrin3ExprListDelete(db, step->set);
    tavrin3IdListDelete(db, step->columns);
    tavrin3UpsertDelete(db, step->upsert);
    tavrin3SrcListDelete(db, step->from);
    tavrin3DbFreeNN(db, step);
    step = next;
  }
}
