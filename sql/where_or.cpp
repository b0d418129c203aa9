// Multi-index OR: a FROM item whose OR term has a usable index in every branch is read as the
// union of one sub-loop per branch. Planning costs each branch in isolation and combines the
// cheapest ways; the code runs a nested tavrin3WhereBegin per branch, drops rows an earlier
// branch delivered (a RowSet of rowids, or an ephemeral index of primary keys), and reaches
// the body through a Gosub, so the body is coded once.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "sql/build.h"
#include "sql/expr_code.h"
#include "sql/schema.h"
#include "sql/tree_build.h"
#include "sql/where_int.h"
#include "vm/vdbe.h"

void whereOrCostSetInsert(OrCostSet* set, Bitmask prereq, LogScale runCost, LogScale rows) {
  for (int i = 0; i < set->n; i++) {
    OrCostSet::Entry* e = &set->entries[i];
    if (runCost <= e->runCost && (prereq & e->prereq) == prereq) {
      // The new way needs no more and costs no more: it takes this entry's place.
      e->prereq = prereq;
      e->runCost = runCost;
      if (rows < e->rows) e->rows = rows;
      return;
    }
    if (e->runCost <= runCost && (e->prereq & prereq) == e->prereq) return;
  }
  if (set->n < 3) {
    set->entries[set->n++] = {prereq, runCost, rows};
    return;
  }
  int lowest = 0;
  for (int i = 1; i < set->n; i++) {
    if (set->entries[i].runCost < set->entries[lowest].runCost) lowest = i;
  }
  if (runCost < set->entries[lowest].runCost) set->entries[lowest] = {prereq, runCost, rows};
}

namespace {

// Costs one branch (its sub-clause) for the builder's item into *out; empty when no loop fits.
int costOrBranch(LoopBuilder* b, WhereClause* branch, Bitmask prereq, OrCostSet* out) {
  LoopBuilder sub = *b;
  sub.clause = branch;
  sub.orSet = out;
  sub.orBranch = true;
  out->n = 0;
  int rc = whereLoopAddBtree(&sub, b->tmpl->fromIndex, prereq);
  if (rc == TAVRIN_OK && branch->hasOr) rc = whereLoopAddOr(&sub, prereq);
  b->planLimit = sub.planLimit;
  b->limitWarned = sub.limitWarned;
  return rc == TAVRIN_DONE ? TAVRIN_OK : rc;
}

}  // namespace

int whereLoopAddOr(LoopBuilder* b, Bitmask prereq) {
  WhereInfo* info = b->info;
  WhereClause* wc = b->clause;
  WhereLoop* t = b->tmpl;
  SrcItem* item = &info->from->items[t->fromIndex];
  Table* table = item->table;
  if (!table || item->select || !tavrin3IsOrdinaryTable(table) || whereItemIsCurrentRow(item)) return TAVRIN_OK;
  if (item->itemFlags & (SRC_IndexedBy | SRC_NotIndexed)) return TAVRIN_OK;
  if (info->flags & WHERE_RightJoin) return TAVRIN_OK;
  for (int i = 0; i < wc->nTerm; i++) {
    WhereTerm* term = &wc->terms[i];
    if (!(term->opClass & OpOr) || !(term->flags & TermOrInfo)) continue;
    if (!(term->orInfo->indexable & t->self)) continue;
    if (!b->orBranch && !whereTermUsableForItem(term, item)) continue;
    // An outer join's ON term restricts only the joined item, never a table to its left.
    if ((term->expr->flags & EP_OuterOn) && term->expr->joinOrOffset.join != item->cursor) continue;
    WhereClause* orWc = &term->orInfo->clause;
    OrCostSet sum{};
    bool first = true;
    bool usable = true;
    for (int k = 0; k < orWc->nTerm && usable; k++) {
      WhereTerm* bt = &orWc->terms[k];
      OrCostSet cur{};
      int rc;
      if (bt->flags & TermAndInfo) {
        rc = costOrBranch(b, &bt->andInfo->clause, prereq, &cur);
      } else if (bt->leftCursor == item->cursor) {
        // One comparison: a clause of its own that sees the enclosing terms too.
        WhereClause one;
        tavrin3WhereClauseInit(&one, info);
        one.outer = wc;
        one.terms[0] = *bt;
        one.nTerm = one.nBase = 1;
        rc = costOrBranch(b, &one, prereq, &cur);
      } else {
        continue;
      }
      if (rc) return rc;
      if (cur.n == 0) {
        usable = false;
        break;
      }
      if (first) {
        sum = cur;
        first = false;
        continue;
      }
      OrCostSet prev = sum;
      sum.n = 0;
      for (int x = 0; x < prev.n; x++) {
        for (int y = 0; y < cur.n; y++) {
          whereOrCostSetInsert(&sum, prev.entries[x].prereq | cur.entries[y].prereq,
                               tavrin3LogScaleAdd(prev.entries[x].runCost, cur.entries[y].runCost),
                               tavrin3LogScaleAdd(prev.entries[x].rows, cur.entries[y].rows));
        }
      }
    }
    if (!usable || first) continue;
    for (int x = 0; x < sum.n; x++) {
      t->eqColumns = t->bottomColumns = t->topColumns = t->distinctColumns = 0;
      t->nSkip = 0;
      t->index = nullptr;
      t->sortIndex = 0;
      t->setupCost = 0;
      t->flags = LoopMultiOr;
      t->nTerm = 1;
      t->terms[0] = term;
      t->prereq = sum.entries[x].prereq & ~t->self;
      t->runCost = static_cast<LogScale>(sum.entries[x].runCost + 1);
      t->rows = sum.entries[x].rows;
      int rc = whereLoopInsert(b, t);
      if (rc == TAVRIN_DONE) return TAVRIN_OK;
      if (rc) return rc;
    }
  }
  return TAVRIN_OK;
}

void whereCodeMultiOrLoop(WhereInfo* info, int levelIndex, Bitmask notReady) {
  Parse* parse = info->parse;
  tavrin3_db* db = parse->db;
  Vdbe* v = parse->vdbe;
  LoopLevel* level = &info->levels[levelIndex];
  WhereLoop* loop = level->loop;
  SrcItem* item = &info->from->items[level->fromIndex];
  Table* table = item->table;
  int cursor = level->tableCursor;
  WhereTerm* orTerm = loop->terms[0];
  WhereClause* orWc = &orTerm->orInfo->clause;

  int regReturn = ++parse->nMem;
  level->tailOp = OP_Return;
  level->tailP1 = regReturn;

  // The branches plan this item first, followed by the items not yet ready, so that terms on
  // those are known as such (the ready ones are constants for a branch).
  // Inside a branch, the items after the planned one are not ready either.
  int nLater = info->nLevel - levelIndex - 1;
  int nUnplanned = info->from->count - info->nLevel;
  SrcList* orFrom = static_cast<SrcList*>(
      whereMalloc(info, sizeof(SrcList) + sizeof(SrcItem) * (1 + nLater + nUnplanned)));
  if (!orFrom) return;
  orFrom->count = orFrom->capacity = 1 + nLater + nUnplanned;
  std::memcpy(&orFrom->items[0], item, sizeof(SrcItem));
  // The branch loop only finds rows; the outer-join null row belongs to this level.
  orFrom->items[0].joinType = 0;
  for (int k = 0; k < nLater; k++) {
    std::memcpy(&orFrom->items[1 + k], &info->from->items[info->levels[levelIndex + 1 + k].fromIndex], sizeof(SrcItem));
  }
  for (int k = 0; k < nUnplanned; k++) {
    std::memcpy(&orFrom->items[1 + nLater + k], &info->from->items[info->nLevel + k], sizeof(SrcItem));
  }

  // Rows a branch delivered are not delivered again by a later one.
  bool dedupe = !(info->flags & WHERE_DuplicatesOk);
  bool rowidTable = tavrin3HasRowid(table);
  Index* pk = rowidTable ? nullptr : tavrin3PrimaryKeyIndex(table);
  int regRowSet = 0, regKey = 0, pkCursor = -1;
  if (dedupe) {
    if (rowidTable) {
      regRowSet = ++parse->nMem;
      tavrin3VdbeAddOp2(v, OP_Null, 0, regRowSet);
    } else if (pk) {
      pkCursor = parse->nTab++;
      tavrin3VdbeAddOp2(v, OP_OpenEphemeral, pkCursor, pk->keyCount);
      KeyInfo* keyInfo = tavrin3KeyInfoOfIndex(parse, pk);
      if (keyInfo) tavrin3VdbeSetP4KeyInfoRef(v, keyInfo);
    } else {
      dedupe = false;
    }
    regKey = ++parse->nMem;
  }
  level->addrRetInit = tavrin3VdbeAddOp2(v, OP_Integer, 0, regReturn);

  // The other WHERE terms an index may use go into every branch, so that each branch can use
  // them for its seek: those that need no item still to come. On the right of an outer join
  // only the item's own ON terms qualify: its WHERE terms must see the null row. So for a RIGHT
  // JOIN's right operand and the items left of it: their WHERE terms wait in the subroutine,
  // after the match is recorded, so that a row that matched is not taken as unmatched.
  bool onTermsOnly = level->matchFlag || level->rightJoin || (item->joinType & JT_LTORJ);
  Expr* andWrap = nullptr;
  {
    Expr* extra = nullptr;
    for (int i = 0; i < info->clause.nTerm; i++) {
      WhereTerm* term = &info->clause.terms[i];
      if (term == orTerm) continue;
      if (term->flags & (TermVirtual | TermCoded | TermVectorSlice)) continue;
      if (!(term->opClass & OpAll)) continue;
      if (term->prereqAll & notReady & ~loop->self) continue;
      Expr* e = term->expr;
      if (e->flags & EP_Subquery) continue;
      if (onTermsOnly && (!(e->flags & EP_OuterOn) || e->joinOrOffset.join != item->cursor)) continue;
      Expr* dup = tavrin3ExprDup(db, e, 0);
      if (dup) extra = tavrin3ExprAnd(parse, extra, dup);
    }
    if (extra) {
      andWrap = tavrin3PExpr(parse, TK_AND, nullptr, extra);
      if (!andWrap) return;
    }
  }

  int bodyLabel = tavrin3VdbeMakeLabel(parse);
  int covCursor = parse->nTab++;
  Index* shared = nullptr;
  bool sameIndex = true;
  bool untested = false;
  int* branches = static_cast<int*>(whereMalloc(info, sizeof(int) * static_cast<u64>(orWc->nTerm + 1)));
  if (!branches) {
    if (andWrap) tavrin3ExprDelete(db, andWrap);
    return;
  }
  int nBranch = 0;
  for (int k = 0; k < orWc->nTerm; k++) {
    WhereTerm* bt = &orWc->terms[k];
    if ((bt->flags & TermAndInfo) || bt->leftCursor == item->cursor) branches[nBranch++] = k;
  }
  tavrin3VdbeExplain(parse, 1, "MULTI-INDEX OR");
  for (int n = 0; n < nBranch; n++) {
    WhereTerm* bt = &orWc->terms[branches[n]];
    Expr* branch = bt->expr;
    if (andWrap) {
      andWrap->left = branch;
      branch = andWrap;
    }
    tavrin3VdbeExplain(parse, 1, "INDEX %d", n + 1);
    WhereInfo* sub = tavrin3WhereBegin(parse, orFrom, branch, nullptr, nullptr, nullptr, WHERE_OrSubclause, covCursor);
    if (sub) {
      tavrin3WhereExplainOneScan(parse, orFrom, &sub->levels[0], 0);
      bool last = n == nBranch - 1;
      if (dedupe && rowidTable) {
        tavrin3ExprCodeGetColumnOfTable(v, table, cursor, -1, regKey);
        tavrin3VdbeAddOp4Int(v, OP_RowSetTest, regRowSet, sub->continueLabel, regKey, last ? -1 : n);
      } else if (dedupe) {
        int nKey = pk->keyCount;
        int r = tavrin3GetTempRange(parse, nKey);
        for (int j = 0; j < nKey; j++) tavrin3ExprCodeGetColumnOfTable(v, table, cursor, pk->keyColumns[j], r + j);
        if (n > 0) tavrin3VdbeAddOp4Int(v, OP_Found, pkCursor, sub->continueLabel, r, nKey);
        if (!last) {
          tavrin3VdbeAddOp3(v, OP_MakeRecord, r, nKey, regKey);
          tavrin3VdbeAddOp4Int(v, OP_IdxInsert, pkCursor, regKey, r, nKey);
        }
        tavrin3ReleaseTempRange(parse, r, nKey);
      }
      tavrin3VdbeAddOp2(v, OP_Gosub, regReturn, bodyLabel);
      if (sub->untestedTerms) untested = true;
      WhereLoop* subLoop = sub->levels[0].loop;
      bool viaShared = subLoop && (subLoop->flags & LoopIndexed) && !(subLoop->flags & LoopAutoIndex) &&
                       subLoop->index && (rowidTable || !tavrin3IsPrimaryKeyIndex(subLoop->index)) &&
                       sub->levels[0].indexCursor == covCursor;
      if (!viaShared || (shared && shared != subLoop->index)) {
        sameIndex = false;
      } else {
        shared = subLoop->index;
      }
      tavrin3WhereEnd(sub);
    } else {
      untested = true;
    }
    tavrin3VdbeExplainPop(parse);
  }
  tavrin3VdbeExplainPop(parse);
  if (andWrap) {
    andWrap->left = nullptr;
    tavrin3ExprDelete(db, andWrap);
  }
  // One index for every branch: the body reads the columns it holds from the shared cursor.
  if (sameIndex && shared && rowidTable && !(table->flags & TF_HASVIRTUAL)) {
    level->coveringIndex = shared;
    level->indexCursor = covCursor;
  }
  tavrin3VdbeAddOp2(v, OP_Goto, 0, level->breakLabel);
  tavrin3VdbeResolveLabel(v, bodyLabel);
  if (!untested) whereDisableTerm(level, orTerm);
}
