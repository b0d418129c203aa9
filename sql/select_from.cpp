// How the rows of a FROM-clause subquery that was not merged into its query are produced: as a
// co-routine that yields one row at a time into registers (only for the outermost loop, which
// reads the rows once), by reading the table another FROM item already filled (a common table
// expression or view named twice), or from an ephemeral table filled by a subroutine that the
// loop calls before it starts (once per run unless the subquery is correlated).
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "core/printf.h"
#include "sql/build.h"
#include "sql/expr_code.h"
#include "sql/prepare.h"
#include "sql/schema.h"
#include "sql/select_int.h"
#include "vm/vdbe.h"

FromSubqueryCode* selectFromSubqueryCode(Parse* parse, int cursor) {
  for (int i = 0; i < parse->nFromCode; i++) {
    if (parse->fromCode[i].cursor == cursor) return &parse->fromCode[i];
  }
  return nullptr;
}

namespace {

FromSubqueryCode* addCode(Parse* parse, int cursor) {
  if (FromSubqueryCode* old = selectFromSubqueryCode(parse, cursor)) {
    std::memset(old, 0, sizeof *old);
    old->cursor = cursor;
    old->dupOf = -1;
    return old;
  }
  auto* grown = static_cast<FromSubqueryCode*>(tavrin3DbRealloc(
      parse->db, parse->fromCode, sizeof(FromSubqueryCode) * static_cast<u64>(parse->nFromCode + 1)));
  if (!grown) return nullptr;
  parse->fromCode = grown;
  FromSubqueryCode* c = &grown[parse->nFromCode++];
  std::memset(c, 0, sizeof *c);
  c->cursor = cursor;
  c->dupOf = -1;
  return c;
}

// A FROM item that names a common table expression (its body was copied into the item).
bool isCteItem(const SrcItem* item) {
  return item->select && item->name && !item->database && item->table && !tavrin3IsView(item->table);
}

bool isViewItem(const SrcItem* item) { return item->select && item->table && tavrin3IsView(item->table); }

// Case-blind hash of a name (common table expression names compare without case).
u32 nameHash(const char* z) {
  u32 h = 2166136261u;
  for (; z && *z; z++) {
    u8 c = static_cast<u8>(*z);
    if (c >= 'A' && c <= 'Z') c = static_cast<u8>(c + 32);
    h = (h ^ c) * 16777619u;
  }
  return h ? h : 1;
}

// The filled table an earlier FROM item left for this one: the same view earlier in this FROM
// clause, or the same common table expression anywhere in the statement (each reference holds a
// copy of the one body, and copies keep the body's number).
FromSubqueryCode* filledSource(Parse* parse, Select* p, int iFrom) {
  SrcItem* item = &p->from->items[iFrom];
  if (isViewItem(item)) {
    for (int j = 0; j < iFrom; j++) {
      SrcItem* other = &p->from->items[j];
      if (!isViewItem(other) || other->table != item->table) continue;
      FromSubqueryCode* c = selectFromSubqueryCode(parse, other->cursor);
      if (c && !c->viaCoroutine && !c->correlated && !c->filtered && c->dupOf < 0) return c;
    }
    return nullptr;
  }
  if (!isCteItem(item)) return nullptr;
  u32 id = item->select->selectId;
  u32 h = nameHash(item->name);
  for (int i = 0; i < parse->nFromCode; i++) {
    FromSubqueryCode* c = &parse->fromCode[i];
    if (c->cteId == id && c->cteNameHash == h && !c->viaCoroutine && !c->correlated && !c->filtered && c->dupOf < 0) {
      return c;
    }
  }
  return nullptr;
}

// Whether another item of this FROM clause reads the same view.
bool viewUsedAgain(Select* p, int iFrom) {
  SrcItem* item = &p->from->items[iFrom];
  if (!isViewItem(item)) return false;
  for (int j = 0; j < p->from->count; j++) {
    if (j != iFrom && isViewItem(&p->from->items[j]) && p->from->items[j].table == item->table) return true;
  }
  return false;
}

// The co-routine reads its rows once, in the outermost loop: only the first item qualifies, and
// only when no later item can be planned ahead of it.
bool canBeCoroutine(Parse* parse, Select* p, int iFrom) {
  if (iFrom != 0) return false;
  if (parse->db->optimizationFlags & kOptCoroutines) return false;
  SrcList* from = p->from;
  SrcItem* item = &from->items[0];
  if (item->select->flags & SF_MaterializeCte) return false;
  for (int i = 1; i < from->count; i++) {
    u8 jt = from->items[i].joinType;
    if (jt & JT_RIGHT) return false;
    if (!(jt & (JT_CROSS | JT_LEFT))) return false;
  }
  return true;
}

}  // namespace

int selectCodeFromSubquery(Parse* parse, Select* p, int iFrom) {
  Vdbe* v = parse->vdbe;
  tavrin3_db* db = parse->db;
  SrcItem* item = &p->from->items[iFrom];
  Select* sub = item->select;
  if (tavrin3AuthCheck(parse, kAuthSelect, nullptr, nullptr, nullptr) != TAVRIN_OK) return 1;
  bool correlated = selectIsCorrelated(parse, sub);
  if (!correlated) {
    if (FromSubqueryCode* prior = filledSource(parse, p, iFrom)) {
      int regReturn = prior->regReturn, addrFill = prior->addrFill, source = prior->cursor;
      FromSubqueryCode* c = addCode(parse, item->cursor);
      if (!c) return 1;
      c->regReturn = regReturn;
      c->addrFill = addrFill;
      c->dupOf = source;
      return 0;
    }
  }
  // A table that other items share is filled with all of its rows: nothing is pushed into it.
  bool sharedUse = !correlated && ((sub->flags & SF_MaterializeCte) || viewUsedAgain(p, iFrom));
  if (!sharedUse && !(sub->flags & SF_MaterializeCte)) selectPushDownWhereTerms(parse, p, iFrom);
  item = &p->from->items[iFrom];
  sub = item->select;

  if (!sharedUse && canBeCoroutine(parse, p, iFrom)) {
    FromSubqueryCode* c = addCode(parse, item->cursor);
    if (!c) return 1;
    int regReturn = ++parse->nMem;
    int addrTop = tavrin3VdbeCurrentAddr(v) + 1;
    tavrin3VdbeAddOp3(v, OP_InitCoroutine, regReturn, 0, addrTop);
    tavrin3VdbeExplain(parse, 1, "CO-ROUTINE %!S", item);
    SelectDestination dest;
    tavrin3SelectDestInit(&dest, DEST_Coroutine, regReturn);
    // The rows take the column affinities a materialized table would have given them.
    const char* aff = item->table ? tavrin3TableAffinityStr(db, item->table) : nullptr;
    dest.affinity = aff ? const_cast<char*>(aff) : nullptr;
    int rc = tavrin3Select(parse, sub, &dest);
    tavrin3VdbeExplainPop(parse);
    tavrin3VdbeAddOp1(v, OP_EndCoroutine, regReturn);
    tavrin3VdbeJumpHere(v, addrTop - 1);
    if (rc || parse->nErr) return 1;
    c = selectFromSubqueryCode(parse, item->cursor);
    c->viaCoroutine = 1;
    c->regReturn = regReturn;
    c->addrFill = addrTop;
    c->regResult = dest.firstReg;
    c->nColumn = sub->result->count;
    if (item->table) item->table->rowEstimate = sub->selectRowEst;
    return 0;
  }

  // The filler: a subroutine, skipped over here and called by the loop before it starts.
  FromSubqueryCode* c = addCode(parse, item->cursor);
  if (!c) return 1;
  int regReturn = ++parse->nMem;
  int addrGoto = tavrin3VdbeAddOp0(v, OP_Goto);
  int addrFill = addrGoto + 1;
  int addrOnce = correlated ? 0 : tavrin3VdbeAddOp0(v, OP_Once);
  tavrin3VdbeExplain(parse, 1, "MATERIALIZE %!S", item);
  SelectDestination dest;
  tavrin3SelectDestInit(&dest, DEST_EphemTab, item->cursor);
  if (item->table) {
    const char* aff = tavrin3TableAffinityStr(db, item->table);
    dest.affinity = aff ? const_cast<char*>(aff) : nullptr;
  }
  int rc = tavrin3Select(parse, sub, &dest);
  tavrin3VdbeExplainPop(parse);
  if (addrOnce) tavrin3VdbeJumpHere(v, addrOnce);
  tavrin3VdbeAddOp2(v, OP_Return, regReturn, addrFill);
  tavrin3VdbeJumpHere(v, addrGoto);
  if (rc || parse->nErr) return 1;
  c = selectFromSubqueryCode(parse, item->cursor);
  c->regReturn = regReturn;
  c->addrFill = addrFill;
  c->correlated = correlated ? 1 : 0;
  c->filtered = (sub->flags & SF_PushDown) ? 1 : 0;
  if (isCteItem(item)) {
    c->cteId = sub->selectId;
    c->cteNameHash = nameHash(item->name);
  }
  if (item->table) item->table->rowEstimate = sub->selectRowEst;
  return 0;
}
