// Access paths and join order: for each FROM item the candidate loops (full scan, rowid lookups
// and ranges, index equality and range seeks, covering indexes) with their LogScale costs, pruning
// of dominated candidates, the bounded breadth-first search for the cheapest nesting order, and
// the test of how much of an ORDER BY a partial order delivers.
#include <cstring>

#include "api/connection.h"
#include "core/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "sql/expr_code.h"
#include "sql/schema.h"
#include "sql/select_int.h"
#include "sql/where_int.h"
#include "vm/coll_seq.h"

namespace {

constexpr int kMaxLoopTerms = 64;

LogScale logScaleOfLog(LogScale n) { return n <= 10 ? 0 : static_cast<LogScale>(tavrin3LogScale(n) - 33); }

LogScale tableRows(const SrcItem* item) {
  const Table* t = item->table;
  if (!t) return 200;
  return t->rowEstimate;
}

// Row estimate of an index for its first k columns.
LogScale indexRowEst(const Index* index, int k, LogScale tableEst) {
  if (index->rowEstimates) return index->rowEstimates[k];
  if (k == 0) return tableEst;
  if (tavrin3IsUniqueIndex(index) && k >= index->keyCount) return 0;
  static constexpr LogScale kDefault[] = {33, 32, 30, 28, 26};
  LogScale x = kDefault[k - 1 < 4 ? k - 1 : 4];
  return x < tableEst ? x : tableEst;
}

bool columnIsNotNull(const Table* t, int column) {
  if (column < 0) return true;
  if (!t || column >= t->columnCount) return false;
  return t->columns[column].notNull != 0;
}

}  // namespace

// Affinity and collation of index column j against the term that would constrain it.
bool tavrin3WhereIndexColumnOk(Parse* parse, const WhereTerm* term, Index* index, int j) {
  Table* t = index->table;
  int column = index->keyColumns[j];
  char aff = column >= 0 && column < t->columnCount ? t->columns[column].affinity : AFF_INTEGER;
  if (column == XN_EXPR) return false;
  if (!tavrin3IndexAffinityOk(term->expr, aff)) return false;
  CollSeq* coll = tavrin3ComparisonCollSeq(parse, term->expr);
  const char* have = coll ? coll->name : "BINARY";
  const char* want = index->collations && index->collations[j] ? index->collations[j] : "BINARY";
  return tavrin3_stricmp(have, want) == 0;
}

namespace {

// Terms of the clause constraining (cursor, column) with one of `ops`; no readiness test here
// (the loop's prerequisites record what the right sides need).
template <typename F>
void forEachTerm(WhereClause* clause, int cursor, int column, u16 ops, F&& f) {
  for (WhereClause* wc = clause; wc; wc = wc->outer) {
    for (int i = 0; i < wc->nTerm; i++) {
      WhereTerm* term = &wc->terms[i];
      if (term->leftCursor != cursor || term->leftColumn != column) continue;
      if (!(term->opClass & ops)) continue;
      Expr* e = term->expr;
      if (e->op == TK_EQ || e->op == TK_IS) {
        Expr* r = tavrin3ExprSkipCollate(e->right);
        if (r && r->op == TK_COLUMN && r->cursor == cursor && r->column == column) continue;
      }
      if (!f(term)) return;
    }
  }
}

bool loopUsesTerm(const WhereLoop* loop, const WhereTerm* term) {
  for (int i = 0; i < loop->nTerm; i++) {
    if (loop->terms[i] == term) return true;
  }
  return false;
}

// Whether `term` may constrain FROM item `item` (outer-join rule: only its own ON terms).
bool termUsableForItem(const WhereTerm* term, const SrcItem* item, bool rightOfRightJoin) {
  const Expr* e = term->expr;
  if ((item->joinType & (JT_LEFT | JT_RIGHT)) || rightOfRightJoin) {
    if (!(e->flags & EP_OuterOn) || e->joinOrOffset.join != item->cursor) {
      if (!((item->joinType & (JT_LEFT | JT_RIGHT)) == 0 && (e->flags & EP_InnerOn) &&
            e->joinOrOffset.join == item->cursor)) {
        return false;
      }
    }
  }
  return true;
}

bool itemLeftOfRightJoin(const SrcItem* item) { return (item->joinType & 0x40) != 0; }

}  // namespace

bool whereTermUsableForItem(const WhereTerm* term, const SrcItem* item) {
  return termUsableForItem(term, item, itemLeftOfRightJoin(item));
}

namespace {

// Output adjustment: WHERE terms the loop does not use still filter its rows.
void whereLoopOutputAdjust(WhereClause* clause, WhereLoop* loop, LogScale tableRowEst) {
  Bitmask notAllowed = ~(loop->prereq | loop->self);
  LogScale reduction = 0;
  for (int i = 0; i < clause->nBase && i < clause->nTerm; i++) {
    WhereTerm* term = &clause->terms[i];
    if (term->flags & TermVirtual) continue;
    if ((term->prereqAll & loop->self) == 0) continue;
    if (term->prereqAll & notAllowed) continue;
    bool used = false;
    for (int j = 0; j < loop->nTerm && !used; j++) {
      WhereTerm* lt = loop->terms[j];
      if (!lt) continue;
      if (lt == term) used = true;
      if (lt->parent >= 0 && &lt->clause->terms[lt->parent] == term) used = true;
    }
    if (used) continue;
    if (term->prereqAll == loop->self) loop->flags |= LoopSelfPrune;
    if (term->truthProb <= 0) {
      loop->rows = static_cast<LogScale>(loop->rows + term->truthProb);
    } else {
      loop->rows = static_cast<LogScale>(loop->rows - 1);
      if (term->opClass & (OpEq | OpIs)) {
        Expr* right = term->expr->right;
        int k = 10;
        LogScale bound = 20;
        if (right && tavrin3ExprIsInteger(right, &k) && k >= -1 && k <= 1) bound = 10;
        if (bound > reduction) {
          reduction = bound;
          term->flags |= TermHeuristicTruth;
        }
      }
    }
  }
  if (loop->rows > tableRowEst - reduction) loop->rows = static_cast<LogScale>(tableRowEst - reduction);
}

// Whether `existing` is at least as good as `tmpl` on every measure and needs no more.
bool whereLoopCheaperOrEqual(const WhereLoop* existing, const WhereLoop* tmpl) {
  if ((existing->prereq & tmpl->prereq) != existing->prereq) return false;
  if (existing->setupCost > tmpl->setupCost) return false;
  if (existing->runCost > tmpl->runCost) return false;
  if (existing->rows > tmpl->rows) return false;
  return true;
}

}  // namespace

int whereLoopInsert(LoopBuilder* b, WhereLoop* tmpl) {
  WhereInfo* info = b->info;
  if (b->planLimit <= 0) {
    if (!b->limitWarned) {
      b->limitWarned = true;
      tavrin3_log(TAVRIN_WARNING, "abbreviated query algorithm search");
    }
    if (b->orSet) b->orSet->n = 0;
    return TAVRIN_DONE;
  }
  b->planLimit--;
  if (b->orSet) {
    // Costing an OR branch: only the measures count.
    whereOrCostSetInsert(b->orSet, tmpl->prereq, tmpl->runCost, tmpl->rows);
    return TAVRIN_OK;
  }
  // Look for a loop of the same item and sort index that dominates or is dominated.
  WhereLoop** link = &info->loops;
  WhereLoop* target = nullptr;
  for (WhereLoop* p = info->loops; p; link = &p->next, p = p->next) {
    if (p->fromIndex != tmpl->fromIndex || p->sortIndex != tmpl->sortIndex) continue;
    if ((p->flags & LoopAutoIndex) && (tmpl->flags & LoopIndexed) && !(tmpl->flags & LoopAutoIndex) &&
        (tmpl->flags & LoopEq) && (tmpl->prereq & p->prereq) == tmpl->prereq) {
      target = p;
      break;
    }
    if (whereLoopCheaperOrEqual(p, tmpl)) return TAVRIN_OK;  // the template is no better
    if ((p->prereq & tmpl->prereq) == tmpl->prereq && p->runCost >= tmpl->runCost &&
        p->rows >= tmpl->rows) {
      target = p;
      break;
    }
  }
  if (target) {
    // Overwrite the first dominated loop; drop any further ones it dominates too.
    WhereLoop* keepNext = target->next;
    WhereTerm** slots = target->terms;
    u16 nSlot = target->nSlot;
    if (nSlot < tmpl->nTerm) {
      slots = static_cast<WhereTerm**>(whereMalloc(info, sizeof(WhereTerm*) * tmpl->nTerm));
      if (!slots) return TAVRIN_NO_MEMORY;
      nSlot = tmpl->nTerm;
    }
    *target = *tmpl;
    target->terms = slots;
    target->nSlot = nSlot;
    std::memcpy(slots, tmpl->terms, sizeof(WhereTerm*) * tmpl->nTerm);
    target->next = keepNext;
    for (WhereLoop** pp = &target->next; *pp;) {
      WhereLoop* p = *pp;
      if (p->fromIndex == tmpl->fromIndex && p->sortIndex == tmpl->sortIndex &&
          (p->prereq & tmpl->prereq) == tmpl->prereq && p->runCost >= tmpl->runCost &&
          p->rows >= tmpl->rows) {
        *pp = p->next;
      } else {
        pp = &p->next;
      }
    }
    return TAVRIN_OK;
  }
  WhereLoop* loop = static_cast<WhereLoop*>(whereMalloc(info, sizeof(WhereLoop)));
  if (!loop) return TAVRIN_NO_MEMORY;
  *loop = *tmpl;
  loop->nSlot = static_cast<u16>(tmpl->nTerm < 3 ? 3 : tmpl->nTerm);
  if (tmpl->nTerm <= 3) {
    loop->terms = loop->staticTerms;
  } else {
    loop->terms = static_cast<WhereTerm**>(whereMalloc(info, sizeof(WhereTerm*) * loop->nSlot));
    if (!loop->terms) return TAVRIN_NO_MEMORY;
  }
  std::memcpy(loop->terms, tmpl->terms, sizeof(WhereTerm*) * tmpl->nTerm);
  loop->next = nullptr;
  *link = loop;
  return TAVRIN_OK;
}

namespace {

// Constrained uses of index (null: the rowid) with the template already holding the equality
// constraints of its first eqColumns columns.
int whereLoopAddBtreeIndex(LoopBuilder* b, SrcItem* item, Index* index, LogScale nInMul) {
  WhereInfo* info = b->info;
  Parse* parse = info->parse;
  WhereLoop* t = b->tmpl;
  Table* table = item->table;
  LogScale N = tableRows(item);
  LogScale L = logScaleOfLog(N);
  // Saved template state.
  u16 savedEq = t->eqColumns, savedBottom = t->bottomColumns, savedTop = t->topColumns;
  u16 savedNTerm = t->nTerm;
  u32 savedFlags = t->flags;
  Bitmask savedPrereq = t->prereq;
  LogScale savedRows = t->rows;
  int rc = TAVRIN_OK;
  u16 opMask;
  if (t->flags & LoopLowerBound) {
    opMask = OpLt | OpLe;
  } else {
    opMask = OpEq | OpIn | OpGt | OpGe | OpLt | OpLe | OpIsNull | OpIs;
  }
  if (index && index->unordered) opMask &= static_cast<u16>(~(OpGt | OpGe | OpLt | OpLe));
  int nKey = index ? index->keyCount : 1;
  if (t->eqColumns >= nKey && !(index && t->eqColumns < index->columnCount)) return TAVRIN_OK;
  int column = index ? index->keyColumns[t->eqColumns] : -1;
  if (index && column == table->rowidAlias) column = -1;
  if (column == XN_EXPR) return TAVRIN_OK;
  LogScale rowsBefore = t->rows;
  bool rightOfRight = itemLeftOfRightJoin(item);
  bool anyTerm = false;
  forEachTerm(b->clause, item->cursor, column, opMask, [&](WhereTerm* term) -> bool {
    if (rc != TAVRIN_OK) return false;
    if (term->prereqRight & t->self) return true;
    if ((term->opClass & OpIsNull) || (term->flags & TermVirtualNull)) {
      if (columnIsNotNull(table, column)) return true;
    }
    // An OR branch's terms come from an OR term already found usable for this item.
    if (!b->orBranch && !termUsableForItem(term, item, rightOfRight)) return true;
    // savedEq, not t->eqColumns: an earlier term of this column has left the template one
    // column further.
    if (index && column >= 0 && !(term->opClass & OpIsNull) &&
        !tavrin3WhereIndexColumnOk(parse, term, index, savedEq)) {
      return true;
    }
    // The upper half of a LIKE range never drives a loop alone.
    if ((term->flags & TermLikeOptimized) && (term->opClass & (OpLt | OpLe)) &&
        !(savedFlags & LoopLowerBound)) {
      return true;
    }
    if (loopUsesTerm(t, term)) return true;
    if (t->nTerm >= kMaxLoopTerms) return false;
    anyTerm = true;
    t->eqColumns = savedEq;
    t->bottomColumns = savedBottom;
    t->topColumns = savedTop;
    t->nTerm = savedNTerm;
    t->flags = savedFlags;
    t->prereq = savedPrereq;
    t->rows = savedRows;
    t->terms[t->nTerm++] = term;
    t->prereq = (savedPrereq | term->prereqRight) & ~t->self;
    LogScale nIn = 0;
    if (term->opClass & OpIn) {
      Expr* e = term->expr;
      if (e->flags & EP_xIsSelect) {
        nIn = 46;
      } else if (e->listOrSelect.list) {
        nIn = tavrin3LogScale(static_cast<u64>(e->listOrSelect.list->count));
      }
      // With few rows per prefix, stepping through them beats one seek per IN value.
      if (index && index->hasStat1 && index->rowEstimates && L >= 10 && nIn > 0) {
        LogScale m = indexRowEst(index, savedEq, N);
        int x = m + logScaleOfLog(nIn) + 10 - (nIn + L);
        if (x < 0) {
          if (nInMul >= 2 || (parse->db->optimizationFlags & 0x20000)) return true;
          t->flags |= LoopInSeekThenScan;
        }
      }
      t->flags |= LoopIn;
    } else if (term->opClass & (OpEq | OpIs)) {
      t->flags |= LoopEq;
      bool lastKey = index == nullptr || t->eqColumns + 1 == index->keyCount;
      if (column < 0 && !index) {
        t->flags |= LoopOneRow;
      } else if (lastKey && nInMul == 0 && !(t->flags & LoopIn) && index && tavrin3IsUniqueIndex(index)) {
        bool allNotNull = index->uniqNotNull;
        if (!allNotNull) {
          allNotNull = true;
          for (int j = 0; j < index->keyCount; j++) {
            if (!columnIsNotNull(table, index->keyColumns[j])) allNotNull = false;
          }
        }
        if (allNotNull || (index->keyCount == 1 && (term->opClass & OpEq))) {
          t->flags |= LoopOneRow;
        } else {
          t->flags |= LoopUniqueWanted;
        }
      }
    } else if (term->opClass & OpIsNull) {
      t->flags |= LoopNull;
    } else if (term->opClass & (OpGt | OpGe)) {
      t->flags |= LoopRange | LoopLowerBound;
      t->bottomColumns = 1;
    } else {
      t->flags |= LoopRange | LoopUpperBound;
      t->topColumns = 1;
    }
    if (t->flags & LoopRange) {
      // Bounds reduce the estimate by their probability, else by a factor of 4 each.
      LogScale rows = savedRows;
      int nBound = 0;
      bool anyProb = false;
      for (int k = savedNTerm; k < t->nTerm; k++) {
        WhereTerm* bt = t->terms[k];
        nBound++;
        if (bt->truthProb <= 0) {
          rows = static_cast<LogScale>(rows + bt->truthProb);
          anyProb = true;
        } else if (!(bt->flags & TermVirtualNull)) {
          rows = static_cast<LogScale>(rows - 20);
        }
      }
      // A lower bound already in the template counts as the partner.
      if ((savedFlags & LoopLowerBound) && (t->flags & LoopUpperBound)) {
        nBound++;
        if (!anyProb) rows = static_cast<LogScale>(rows - 20);
      }
      if (rows < 10) rows = 10;
      if (rows > savedRows - nBound) rows = static_cast<LogScale>(savedRows - nBound);
      t->rows = rows;
    } else {
      t->eqColumns++;
      if (term->truthProb <= 0 && column >= 0) {
        t->rows = static_cast<LogScale>(t->rows + term->truthProb - nIn);
      } else if (index) {
        LogScale before = indexRowEst(index, t->eqColumns - 1, N);
        LogScale after = indexRowEst(index, t->eqColumns, N);
        t->rows = static_cast<LogScale>(t->rows + after - before);
        if (term->opClass & OpIsNull) t->rows = static_cast<LogScale>(t->rows + 10);
      } else {
        t->rows = 0;  // rowid equality: one row
      }
    }
    // Cost of the seeks and steps.
    LogScale width = index ? index->widthEstimate : table->widthEstimate;
    LogScale tw = table->widthEstimate > 0 ? table->widthEstimate : 1;
    LogScale indexCost = static_cast<LogScale>(t->rows + 1 + (15 * width) / tw);
    t->runCost = tavrin3LogScaleAdd(L, indexCost);
    if (index && !(t->flags & LoopCoveringIndex)) {
      t->runCost = tavrin3LogScaleAdd(t->runCost, static_cast<LogScale>(t->rows + 16));
    }
    t->runCost = static_cast<LogScale>(t->runCost + nInMul + nIn);
    t->rows = static_cast<LogScale>(t->rows + nInMul + nIn);
    LogScale keptRows = t->rows;
    whereLoopOutputAdjust(b->clause, t, N);
    rc = whereLoopInsert(b, t);
    if (rc == TAVRIN_DONE) return false;
    t->rows = keptRows - nInMul - nIn > 0 ? static_cast<LogScale>(keptRows - nInMul - nIn) : 0;
    if (!(t->flags & LoopUpperBound) && !(t->flags & LoopRange) && index &&
        t->eqColumns < index->columnCount && !(t->flags & LoopOneRow)) {
      rc = whereLoopAddBtreeIndex(b, item, index, static_cast<LogScale>(nInMul + nIn));
    } else if ((t->flags & LoopLowerBound) && !(t->flags & LoopUpperBound)) {
      // A lower bound: try adding the upper bound of the same column.
      rc = whereLoopAddBtreeIndex(b, item, index, nInMul);
    }
    return rc == TAVRIN_OK;
  });
  t->eqColumns = savedEq;
  t->bottomColumns = savedBottom;
  t->topColumns = savedTop;
  t->nTerm = savedNTerm;
  t->flags = savedFlags;
  t->prereq = savedPrereq;
  t->rows = rowsBefore;
  // Skip-scan: nothing constrains this column but later ones may; with few distinct values of
  // the leading columns (known from statistics), one seek per distinct prefix beats a full scan.
  if (rc == TAVRIN_OK && !anyTerm && index && savedEq == t->nSkip && savedNTerm == savedEq &&
      savedEq + 1 < index->keyCount && !index->noSkipScan && index->hasStat1 && index->rowEstimates &&
      !(parse->db->optimizationFlags & 0x4000) && indexRowEst(index, savedEq + 1, N) >= 42 &&
      t->nTerm < kMaxLoopTerms) {
    LogScale nIter = static_cast<LogScale>(indexRowEst(index, savedEq, N) - indexRowEst(index, savedEq + 1, N));
    t->terms[t->nTerm++] = nullptr;
    t->nSkip++;
    t->eqColumns++;
    t->flags |= LoopSkipScan;
    t->rows = static_cast<LogScale>(t->rows - nIter);
    rc = whereLoopAddBtreeIndex(b, item, index, static_cast<LogScale>(nInMul + nIter + 5));
    t->nTerm = savedNTerm;
    t->nSkip--;
    t->eqColumns = savedEq;
    t->flags = savedFlags;
    t->rows = rowsBefore;
  }
  return rc == TAVRIN_DONE ? TAVRIN_OK : rc;
}

// Whether ORDER BY term i could come from index (null: the rowid) of item.
bool indexMayHelpOrderBy(const WhereInfo* info, const SrcItem* item, const Index* index) {
  const ExprList* ob = info->orderBy;
  if (!ob) return false;
  if (index && index->unordered) return false;
  for (int i = 0; i < ob->count; i++) {
    Expr* x = tavrin3ExprSkipCollateAndLikely(ob->items[i].expr);
    if (!x || x->op != TK_COLUMN || x->cursor != item->cursor) continue;
    int column = x->column;
    if (!index) {
      if (column < 0) return true;
      continue;
    }
    for (int j = 0; j < index->columnCount; j++) {
      int c = index->keyColumns[j];
      if (c == column || (c == item->table->rowidAlias && column < 0)) return true;
    }
    if (column < 0 && tavrin3HasRowid(item->table)) return true;
  }
  return false;
}

// A partial index is usable only when every AND part of its WHERE appears among the terms.
bool whereUsablePartialIndex(WhereInfo* info, const SrcItem* item, Expr* partial) {
  if (!partial) return true;
  if (itemLeftOfRightJoin(item)) return false;
  Expr* p = tavrin3ExprSkipCollateAndLikely(partial);
  if (p && p->op == TK_AND) {
    return whereUsablePartialIndex(info, item, p->left) && whereUsablePartialIndex(info, item, p->right);
  }
  WhereClause* clause = &info->clause;
  for (int i = 0; i < clause->nTerm; i++) {
    WhereTerm* term = &clause->terms[i];
    Expr* e = term->expr;
    if ((item->joinType & JT_LEFT) && (!(e->flags & EP_OuterOn) || e->joinOrOffset.join != item->cursor)) {
      continue;
    }
    if (tavrin3ExprCompare(info->parse, e, partial, item->cursor) == 0) return true;
    // x IS NOT NULL is implied by a comparison of x with anything that is not IS.
    if (partial->op == TK_NOTNULL && (term->opClass & (OpEq | OpIn | OpGt | OpGe | OpLt | OpLe)) &&
        term->leftCursor == item->cursor) {
      Expr* x = tavrin3ExprSkipCollate(partial->left);
      if (x && x->op == TK_COLUMN && x->cursor == item->cursor && x->column == term->leftColumn) return true;
    }
  }
  return false;
}

}  // namespace

int whereLoopAddBtree(LoopBuilder* b, int fromIndex, Bitmask prereq) {
  WhereInfo* info = b->info;
  SrcItem* item = &info->from->items[fromIndex];
  Table* table = item->table;
  WhereLoop* t = b->tmpl;
  LogScale N = tableRows(item);
  int rc = TAVRIN_OK;
  bool isView = item->select != nullptr || (table && !tavrin3IsOrdinaryTable(table)) ||
                whereItemIsCurrentRow(item);
  Index* indexedBy = (item->itemFlags & SRC_IndexedBy) ? item->index : nullptr;
  bool notIndexed = (item->itemFlags & SRC_NotIndexed) != 0;

  auto resetTemplate = [&]() {
    t->eqColumns = t->bottomColumns = t->topColumns = t->distinctColumns = 0;
    t->nTerm = 0;
    t->nSkip = 0;
    t->flags = 0;
    t->prereq = prereq;
    t->setupCost = 0;
    t->rows = N;
    t->index = nullptr;
  };

  // Automatic index candidates: an index built on the fly for one equality term.
  if ((info->parse->db->flags & DBOPT_AUTO_INDEX) && !(info->flags & (WHERE_OrSubclause | WHERE_RightJoin)) &&
      !b->orBranch &&
      !indexedBy && !notIndexed && table && !whereItemIsCurrentRow(item) && !(item->joinType & JT_RIGHT) &&
      (item->select || (tavrin3IsOrdinaryTable(table) && tavrin3HasRowid(table))) &&
      !(item->select && selectIsCorrelated(info->parse, item->select))) {
    LogScale L = logScaleOfLog(N);
    bool rightOfRight = itemLeftOfRightJoin(item);
    for (int i = 0; i < b->clause->nTerm; i++) {
      WhereTerm* term = &b->clause->terms[i];
      if (term->leftCursor != item->cursor || term->leftColumn < 0) continue;
      if (!(term->opClass & (OpEq | OpIs))) continue;
      if (term->prereqRight & t->self) continue;
      if (!termUsableForItem(term, item, rightOfRight)) continue;
      if (term->leftColumn >= table->columnCount) continue;
      if (!tavrin3IndexAffinityOk(term->expr, table->columns[term->leftColumn].affinity)) continue;
      resetTemplate();
      t->flags = LoopAutoIndex | LoopEq | LoopCoveringIndex | LoopIndexed;
      t->eqColumns = 1;
      t->nTerm = 1;
      t->terms[0] = term;
      t->sortIndex = 0;
      LogScale setup = item->select ? static_cast<LogScale>(N + L - 10) : static_cast<LogScale>(N + L + 28);
      t->setupCost = setup < 0 ? 0 : setup;
      t->rows = 43;
      t->runCost = tavrin3LogScaleAdd(L, 43);
      t->prereq = prereq | term->prereqRight;
      rc = whereLoopInsert(b, t);
      if (rc == TAVRIN_DONE) return TAVRIN_OK;
      if (rc) return rc;
    }
  }
  if (isView || tavrin3HasRowid(table)) {
    if (!indexedBy) {
      // The rowid: a full scan, then rowid equality and ranges.
      resetTemplate();
      t->sortIndex = indexMayHelpOrderBy(info, item, nullptr) ? 1 : 0;
      t->flags = LoopRowidKey | (isView ? LoopViewScan : 0);
      t->runCost = static_cast<LogScale>(N + 16);
      whereLoopOutputAdjust(b->clause, t, N);
      rc = whereLoopInsert(b, t);
      if (rc == TAVRIN_DONE) return TAVRIN_OK;
      if (rc) return rc;
      if (!isView) {
        resetTemplate();
        t->flags = LoopRowidKey;
        rc = whereLoopAddBtreeIndex(b, item, nullptr, 0);
        if (rc) return rc;
      }
    }
  }
  if (isView || notIndexed) return TAVRIN_OK;
  int position = 0;
  for (Index* index = table->indexes; index; index = index->next, position++) {
    if (indexedBy && index != indexedBy) continue;
    if (index->partialWhere && !whereUsablePartialIndex(info, item, index->partialWhere)) continue;
    resetTemplate();
    t->index = index;
    t->sortIndex = indexMayHelpOrderBy(info, item, index) ? static_cast<u8>(position + 2) : 0;
    bool isPk = !tavrin3HasRowid(table) && tavrin3IsPrimaryKeyIndex(index);
    bool covering = isPk || index->isCovering || (item->colUsed & index->columnNotIdx) == 0;
    t->flags = covering ? (LoopCoveringIndex | LoopIndexed) : LoopIndexed;
    LogScale tw = table->widthEstimate > 0 ? table->widthEstimate : 1;
    bool consider = t->sortIndex || !tavrin3HasRowid(table) || index->partialWhere || indexedBy ||
                    (covering && !index->unordered && index->widthEstimate < table->widthEstimate &&
                     !(info->flags & WHERE_OnePassDesired) && (info->parse->db->optimizationFlags & 0x20) == 0);
    // Not a full scan of an index on expressions for the right operand of a RIGHT JOIN: its
    // body also runs for the unmatched rows, which are positioned in the table only.
    if ((item->joinType & JT_RIGHT) && index->expressions) consider = false;
    if (consider) {
      t->runCost = static_cast<LogScale>(N + 1 + (15 * index->widthEstimate) / tw);
      if (!covering) {
        LogScale lookups = static_cast<LogScale>(N + 16);
        for (int i = 0; i < b->clause->nTerm; i++) {
          WhereTerm* term = &b->clause->terms[i];
          if (!tavrin3ExprIsTableConstant(term->expr, item->cursor)) break;
          if (term->truthProb <= 0) {
            lookups = static_cast<LogScale>(lookups + term->truthProb);
          } else {
            lookups = static_cast<LogScale>(lookups - 1);
          }
          if (term->opClass & (OpEq | OpIs)) lookups = static_cast<LogScale>(lookups - 19);
        }
        t->runCost = tavrin3LogScaleAdd(t->runCost, lookups);
      }
      whereLoopOutputAdjust(b->clause, t, N);
      rc = whereLoopInsert(b, t);
      t->rows = N;
      if (rc == TAVRIN_DONE) return TAVRIN_OK;
      if (rc) return rc;
    }
    resetTemplate();
    t->index = index;
    t->sortIndex = indexMayHelpOrderBy(info, item, index) ? static_cast<u8>(position + 2) : 0;
    t->flags = covering ? (LoopCoveringIndex | LoopIndexed) : LoopIndexed;
    rc = whereLoopAddBtreeIndex(b, item, index, 0);
    if (rc) return rc;
  }
  return TAVRIN_OK;
}

int whereLoopAddAll(WhereInfo* info) {
  WhereTerm* slots[kMaxLoopTerms];
  WhereLoop tmpl;
  std::memset(&tmpl, 0, sizeof tmpl);
  tmpl.terms = slots;
  tmpl.nSlot = kMaxLoopTerms;
  LoopBuilder b{info, &info->clause, &tmpl, 20000 + 1000 * info->nLevel, false, nullptr, false};
  Bitmask prereq = 0;
  Bitmask earlier = 0;
  bool seenLeftOfRight = false;
  SrcList* from = info->from;
  for (int i = 0; i < info->nLevel; i++) {
    SrcItem* item = &from->items[i];
    tmpl.fromIndex = static_cast<u8>(i);
    tmpl.self = whereMaskOf(&info->maskMap, item->cursor);
    bool forced = (item->joinType & (JT_CROSS | JT_LEFT | JT_RIGHT)) || itemLeftOfRightJoin(item) ||
                  (i > 0 && (from->items[i - 1].joinType & JT_RIGHT));
    if (forced) {
      prereq = earlier;
    } else if (!seenLeftOfRight) {
      prereq = 0;
    }
    if (itemLeftOfRightJoin(item)) seenLeftOfRight = true;
    if (item->table && tavrin3IsVirtual(item->table)) {
      tavrin3ErrorMsg(info->parse, "no query solution");
      return TAVRIN_ERROR;
    }
    int rc = whereLoopAddBtree(&b, i, prereq);
    if (rc == TAVRIN_OK && info->clause.hasOr) rc = whereLoopAddOr(&b, prereq);
    if (rc) return rc;
    earlier |= tmpl.self;
    if (info->parse->db->mallocFailed) return TAVRIN_NO_MEMORY;
  }
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- ORDER BY satisfaction

static const char* indexCollName(const Index* index, int j) {
  if (!index || !index->collations || !index->collations[j]) return "BINARY";
  return index->collations[j];
}

static const char* exprCollName(Parse* parse, const Expr* e) {
  CollSeq* coll = tavrin3ExprNNCollSeq(parse, e);
  return coll ? coll->name : "BINARY";
}

static i8 wherePathSatisfiesOrderBy(WhereInfo* info, ExprList* orderBy, WhereLoop** loops, u16 flags,
                                    int nLoop, WhereLoop* last, Bitmask* revMaskOut) {
  Parse* parse = info->parse;
  int n = orderBy->count;
  if (n >= kBitmaskBits - 1) return 0;
  if (nLoop > 0 && (parse->db->optimizationFlags & 0x40)) return 0;
  Bitmask obSat = 0;
  Bitmask obDone = (static_cast<Bitmask>(1) << n) - 1;
  Bitmask ready = 0;
  Bitmask orderDistinctMask = 0;
  Bitmask revMask = 0;
  bool isOrderDistinct = true;
  u16 eqOpMask = OpEq | OpIs | OpIsNull;
  if (flags & (WHERE_OrderByLimit | WHERE_OrderByMin | WHERE_OrderByMax)) eqOpMask |= OpIn;
  int first = (flags & WHERE_OrderByLimit) ? nLoop : 0;
  for (int iLoop = 0; iLoop < first; iLoop++) ready |= loops[iLoop]->self;
  for (int iLoop = first; isOrderDistinct && obSat != obDone && iLoop <= nLoop; iLoop++) {
    if (iLoop > first) ready |= loops[iLoop - 1]->self;
    WhereLoop* loop = iLoop < nLoop ? loops[iLoop] : last;
    SrcItem* item = &info->from->items[loop->fromIndex];
    int cursor = item->cursor;
    Table* table = item->table;
    // Terms fixed by an equality on outer loops.
    for (int i = 0; i < n; i++) {
      if (obSat & (static_cast<Bitmask>(1) << i)) continue;
      Expr* x = tavrin3ExprSkipCollateAndLikely(orderBy->items[i].expr);
      if (!x || x->op != TK_COLUMN || x->cursor != cursor) continue;
      int column = x->column;
      if (table && column == table->rowidAlias) column = -1;
      WhereTerm* found = nullptr;
      forEachTerm(&info->clause, cursor, column, eqOpMask, [&](WhereTerm* term) -> bool {
        if (term->prereqRight & ~ready) return true;
        found = term;
        return false;
      });
      if (!found) continue;
      if (found->opClass == OpIn && !loopUsesTerm(loop, found)) continue;
      if ((found->opClass & (OpEq | OpIs)) && column >= 0) {
        CollSeq* c1 = tavrin3ComparisonCollSeq(parse, found->expr);
        const char* a = c1 ? c1->name : "BINARY";
        if (tavrin3_stricmp(a, exprCollName(parse, orderBy->items[i].expr)) != 0) continue;
      }
      obSat |= static_cast<Bitmask>(1) << i;
    }
    if (loop->flags & (LoopAutoIndex | LoopMultiOr)) {
      // The automatic index is only built with the code, and an OR loop delivers the rows of
      // one branch after the other: nothing is known about their order.
      isOrderDistinct = false;
      break;
    }
    if (!(loop->flags & LoopOneRow)) {
      Index* index = loop->index;
      int nKeyCol, nColumn;
      if (!index) {
        if (!table || !tavrin3HasRowid(table) || (item->select && !(loop->flags & LoopRowidKey))) {
          return 0;
        }
        if (item->select || !tavrin3IsOrdinaryTable(table)) {
          // A view or subquery scanned in storage order: nothing known.
          isOrderDistinct = false;
          break;
        }
        nKeyCol = 0;
        nColumn = 1;
      } else {
        if (index->unordered) return 0;
        nKeyCol = index->keyCount;
        nColumn = index->columnCount;
        isOrderDistinct = tavrin3IsUniqueIndex(index) && !(loop->flags & LoopSkipScan);
      }
      bool revSet = false;
      bool rev = false;
      // Only a DISTINCT list sets the count: the other checks of the same loop keep it.
      if (flags & WHERE_DistinctBy) loop->distinctColumns = 0;
      for (int j = 0; j < nColumn; j++) {
        bool bOnce = true;
        if (j < loop->eqColumns && j >= loop->nSkip) {
          u16 op = loop->terms[j]->opClass;
          if (op & eqOpMask) {
            if (op & (OpIsNull | OpIs)) isOrderDistinct = false;
            continue;
          }
          if (op & OpIn) {
            Expr* px = loop->terms[j]->expr;
            for (int k = j + 1; k < loop->eqColumns; k++) {
              if (loop->terms[k]->expr == px) bOnce = false;
            }
          }
        }
        int column;
        bool revIdx;
        if (index) {
          column = index->keyColumns[j];
          revIdx = index->sortOrders && index->sortOrders[j];
          if (table && column == table->rowidAlias) column = -1;
        } else {
          column = -1;
          revIdx = false;
        }
        if (isOrderDistinct) {
          if (column >= 0 && j >= loop->eqColumns && !columnIsNotNull(table, column)) isOrderDistinct = false;
          if (column == XN_EXPR) isOrderDistinct = false;
        }
        bool isMatch = false;
        int i = 0;
        for (; bOnce && i < n; i++) {
          if (obSat & (static_cast<Bitmask>(1) << i)) continue;
          Expr* x = tavrin3ExprSkipCollateAndLikely(orderBy->items[i].expr);
          if (!x) continue;
          // For ORDER BY only the first unsatisfied term may match this column; a GROUP BY or a
          // DISTINCT list may come in any order.
          if (!(flags & (WHERE_GroupBy | WHERE_DistinctBy))) bOnce = false;
          if (x->op != TK_COLUMN || x->cursor != cursor) continue;
          int xc = x->column;
          if (table && xc == table->rowidAlias) xc = -1;
          if (xc != column) continue;
          if (!(flags & WHERE_GroupBy) && column >= 0) {
            if (tavrin3_stricmp(exprCollName(parse, orderBy->items[i].expr), indexCollName(index, j)) != 0) continue;
          }
          if (flags & WHERE_DistinctBy) loop->distinctColumns = static_cast<u16>(j + 1);
          isMatch = true;
          break;
        }
        if (isMatch && !(flags & WHERE_GroupBy)) {
          bool desc = (orderBy->items[i].sortFlags & SORT_Desc) != 0;
          if (revSet) {
            if ((rev ^ revIdx) != desc) isMatch = false;
          } else {
            rev = revIdx ^ desc;
            if (rev) revMask |= loop->self;
            revSet = true;
          }
          if (isMatch && (orderBy->items[i].sortFlags & SORT_BigNull)) {
            // NULLS LAST (or NULLS FIRST descending) against the index's order. A column that
            // holds no NULL is in order anyway; the first column after the equalities of an
            // ascending forward scan without bounds is read in two passes, the NULLs last.
            bool noNulls = column == -1 || (column >= 0 && columnIsNotNull(table, column));
            constexpr u32 kNoTwoPass = LoopRange | LoopIn | LoopSkipScan | LoopInSeekThenScan | LoopMultiOr |
                                       LoopAutoIndex | LoopOneRow;
            if (noNulls) {
              // matched as it is
            } else if (index && column >= 0 && j == loop->eqColumns && !rev && !revIdx && !desc &&
                       !(loop->flags & kNoTwoPass)) {
              loop->flags |= LoopNullsLastSort;
            } else {
              isMatch = false;
            }
          }
        }
        if (isMatch) {
          if (column == -1) isOrderDistinct = true;
          obSat |= static_cast<Bitmask>(1) << i;
        } else {
          if (j == 0 || j < nKeyCol) isOrderDistinct = false;
          break;
        }
      }
    }
    if (isOrderDistinct) {
      orderDistinctMask |= loop->self;
      for (int i = 0; i < n; i++) {
        if (obSat & (static_cast<Bitmask>(1) << i)) continue;
        Expr* p = orderBy->items[i].expr;
        Bitmask m = tavrin3WhereExprUsage(&info->maskMap, p);
        if (m == 0 && !tavrin3ExprIsConstant(p)) continue;
        if ((m & ~orderDistinctMask) == 0) obSat |= static_cast<Bitmask>(1) << i;
      }
    }
  }
  *revMaskOut = revMask;
  if (obSat == obDone) return static_cast<i8>(n);
  if (!isOrderDistinct) {
    for (int i = n - 1; i > 0; i--) {
      Bitmask m = (static_cast<Bitmask>(1) << i) - 1;
      if ((obSat & m) == m) return static_cast<i8>(i);
    }
    return 0;
  }
  return -1;
}

// ---------------------------------------------------------------- join order

int wherePathSolver(WhereInfo* info, LogScale rowEstimate) {
  Parse* parse = info->parse;
  tavrin3_db* db = parse->db;
  int nLoop = info->nLevel;
  int mxChoice = nLoop <= 1 ? 1 : (nLoop == 2 ? 5 : 10);
  int nOrderBy = (info->orderBy && rowEstimate) ? info->orderBy->count : 0;
  if (nOrderBy >= kBitmaskBits - 1) nOrderBy = 0;
  // Two arrays of paths, each path with room for nLoop loops, plus the sort costs.
  u64 bytes = (sizeof(WherePath) + sizeof(WhereLoop*) * nLoop) * mxChoice * 2 +
              sizeof(LogScale) * (nOrderBy + 1);
  u8* block = static_cast<u8*>(tavrin3DbMallocZero(db, bytes));
  if (!block) return TAVRIN_NO_MEMORY;
  WherePath* from = reinterpret_cast<WherePath*>(block);
  WherePath* to = from + mxChoice;
  WhereLoop** loopSpace = reinterpret_cast<WhereLoop**>(to + mxChoice);
  for (int i = 0; i < mxChoice * 2; i++) {
    from[i].loops = loopSpace;
    loopSpace += nLoop;
  }
  LogScale* sortCosts = reinterpret_cast<LogScale*>(loopSpace);
  for (int i = 0; i <= nOrderBy; i++) sortCosts[i] = -1;

  int nFrom = 1;
  from[0].rows = 48;
  if (parse->nQueryLoop > 0 && parse->nQueryLoop < 48) from[0].rows = parse->nQueryLoop;
  from[0].orderedFlag = nOrderBy > 0 ? static_cast<i8>(-1) : 0;
  from[0].cost = 0;
  from[0].unsortedCost = 0;
  from[0].mask = 0;
  from[0].revMask = 0;
  if (nLoop == 0 && nOrderBy > 0) from[0].orderedFlag = static_cast<i8>(nOrderBy);

  for (int iLoop = 0; iLoop < nLoop; iLoop++) {
    int nTo = 0;
    int worst = 0;
    for (int ii = 0; ii < nFrom; ii++) {
      WherePath* fp = &from[ii];
      for (WhereLoop* w = info->loops; w; w = w->next) {
        if ((w->prereq & ~fp->mask) != 0) continue;
        if ((w->self & fp->mask) != 0) continue;
        if ((w->flags & LoopAutoIndex) && fp->rows < 3) continue;
        LogScale unsorted = tavrin3LogScaleAdd(
            tavrin3LogScaleAdd(w->setupCost, static_cast<LogScale>(w->runCost + fp->rows)), fp->unsortedCost);
        LogScale rows = static_cast<LogScale>(fp->rows + w->rows);
        Bitmask maskNew = fp->mask | w->self;
        i8 isOrdered = fp->orderedFlag;
        Bitmask revMask = 0;
        if (isOrdered < 0) {
          isOrdered = wherePathSatisfiesOrderBy(info, info->orderBy, fp->loops, info->flags, iLoop, w, &revMask);
        } else {
          revMask = fp->revMask;
        }
        LogScale cost;
        if (isOrdered >= 0 && isOrdered < nOrderBy) {
          if (sortCosts[isOrdered] < 0) {
            LogScale m = rowEstimate;
            if ((info->flags & WHERE_UseLimit) && info->limitEstimate < rowEstimate) {
              m = info->limitEstimate;
            } else if ((info->flags & WHERE_WantDistinct) && rowEstimate > 10) {
              m = static_cast<LogScale>(rowEstimate - 10);
            }
            LogScale sc = static_cast<LogScale>(rowEstimate + 16 + logScaleOfLog(m));
            if (isOrdered > 0) {
              sc = static_cast<LogScale>(sc + tavrin3LogScale(static_cast<u64>((nOrderBy - isOrdered) * 100 / nOrderBy)) - 66);
            }
            sortCosts[isOrdered] = sc;
          }
          cost = static_cast<LogScale>(tavrin3LogScaleAdd(unsorted, sortCosts[isOrdered]) + 5);
        } else {
          cost = unsorted;
          unsorted = static_cast<LogScale>(unsorted - 2);
        }
        if (iLoop == 0 && (w->flags & LoopViewScan)) {
          cost = static_cast<LogScale>(cost - 10);
          rows = static_cast<LogScale>(rows - 30);
        }
        // A kept path over the same items in the same ordered-known state?
        int jj = 0;
        WherePath* tp = nullptr;
        for (; jj < nTo; jj++) {
          if (to[jj].mask == maskNew && ((to[jj].orderedFlag ^ isOrdered) & 0x80) == 0) {
            tp = &to[jj];
            break;
          }
        }
        if (tp) {
          bool better = cost < tp->cost ||
                        (cost == tp->cost && (rows < tp->rows ||
                                              (rows == tp->rows && unsorted < tp->unsortedCost)));
          if (!better) continue;
        } else if (nTo < mxChoice) {
          tp = &to[nTo++];
        } else {
          WherePath* wp = &to[worst];
          if (cost > wp->cost || (cost == wp->cost && unsorted >= wp->unsortedCost)) continue;
          tp = wp;
        }
        tp->mask = maskNew;
        tp->rows = rows;
        tp->cost = cost;
        tp->unsortedCost = unsorted;
        tp->orderedFlag = isOrdered;
        tp->revMask = revMask;
        std::memcpy(tp->loops, fp->loops, sizeof(WhereLoop*) * iLoop);
        tp->loops[iLoop] = w;
        if (nTo >= mxChoice) {
          worst = 0;
          for (int k = 1; k < nTo; k++) {
            if (to[k].cost > to[worst].cost ||
                (to[k].cost == to[worst].cost && to[k].unsortedCost > to[worst].unsortedCost)) {
              worst = k;
            }
          }
        }
      }
    }
    if (nTo == 0) {
      tavrin3ErrorMsg(parse, "no query solution");
      tavrin3DbFree(db, block);
      return TAVRIN_ERROR;
    }
    WherePath* swap = from;
    from = to;
    to = swap;
    nFrom = nTo;
  }
  WherePath* best = &from[0];
  for (int i = 1; i < nFrom; i++) {
    if (from[i].cost < best->cost) best = &from[i];
  }
  for (int i = 0; i < nLoop; i++) {
    LoopLevel* level = &info->levels[i];
    WhereLoop* w = best->loops[i];
    level->loop = w;
    level->fromIndex = w->fromIndex;
    level->tableCursor = info->from->items[w->fromIndex].cursor;
  }
  if ((info->flags & WHERE_WantDistinct) && !(info->flags & WHERE_DistinctBy) &&
      info->distinct == WHERE_DISTINCT_NOOP && rowEstimate && info->result && nLoop > 0) {
    Bitmask rev = 0;
    i8 r = wherePathSatisfiesOrderBy(info, info->result, best->loops, WHERE_DistinctBy, nLoop - 1,
                                     best->loops[nLoop - 1], &rev);
    if (r == info->result->count) info->distinct = WHERE_DISTINCT_ORDERED;
  }
  info->revMask = best->revMask;
  if (info->orderBy) {
    info->orderBySatisfied = best->orderedFlag;
    if (info->flags & WHERE_DistinctBy) {
      if (best->orderedFlag == info->orderBy->count) info->distinct = WHERE_DISTINCT_ORDERED;
    } else if (nLoop > 0) {
      if (best->orderedFlag <= 0) {
        info->orderBySatisfied = 0;
        WhereLoop* lastLoop = best->loops[nLoop - 1];
        if (!(lastLoop->flags & LoopOneRow) &&
            !((lastLoop->flags & LoopRowidKey) && (lastLoop->flags & LoopIn))) {
          Bitmask rev = 0;
          i8 r = wherePathSatisfiesOrderBy(info, info->orderBy, best->loops, WHERE_OrderByLimit,
                                           nLoop - 1, lastLoop, &rev);
          if (r == info->orderBy->count) {
            info->orderedInnerLoop = 1;
            info->revMask = rev;
          }
        }
      } else if (best->orderedFlag == 1 && (info->flags & (WHERE_OrderByMin | WHERE_OrderByMax))) {
        info->orderedInnerLoop = 1;
      }
      if ((info->flags & WHERE_SortByGroup) && best->orderedFlag == info->orderBy->count) {
        Bitmask rev = 0;
        i8 r = wherePathSatisfiesOrderBy(info, info->orderBy, best->loops, 0, nLoop - 1,
                                         best->loops[nLoop - 1], &rev);
        if (r == info->orderBy->count) {
          info->sorted = 1;
          info->revMask = rev;
        }
      }
    }
    if (info->orderBySatisfied < 0) info->orderBySatisfied = 0;
  }
  info->outRows = best->rows;
  tavrin3DbFree(db, block);
  return TAVRIN_OK;
}
