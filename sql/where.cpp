// tavrin3WhereBegin / tavrin3WhereEnd: the driver of the planner. Analyses the WHERE clause,
// plans the loops, emits their heads; the caller's body follows; the tails close them.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "sql/expr_code.h"
#include "sql/schema.h"
#include "sql/where_int.h"
#include "vm/vdbe.h"

namespace {

void whereInfoFree(WhereInfo* info) {
  tavrin3_db* db = info->parse->db;
  tavrin3WhereClauseClear(&info->clause);
  for (int i = 0; i < info->nFree; i++) tavrin3DbFree(db, info->freeList[i]);
  tavrin3DbFree(db, info->freeList);
  tavrin3DbFree(db, info);
}

// DISTINCT is redundant over one FROM item when the result holds its rowid, or all columns of a
// unique index (NOT NULL, same collation) or equality constants for them.
bool isDistinctRedundant(WhereInfo* info, SrcList* from, ExprList* result) {
  if (!from || from->count != 1 || !result) return false;
  SrcItem* item = &from->items[0];
  Table* table = item->table;
  if (!table || item->select || !tavrin3IsOrdinaryTable(table)) return false;
  int cursor = item->cursor;
  for (int i = 0; i < result->count; i++) {
    Expr* e = tavrin3ExprSkipCollateAndLikely(result->items[i].expr);
    if (e && e->op == TK_COLUMN && e->cursor == cursor &&
        (e->column < 0 || e->column == table->rowidAlias) && tavrin3HasRowid(table)) {
      return true;
    }
  }
  for (Index* index = table->indexes; index; index = index->next) {
    if (!tavrin3IsUniqueIndex(index) || index->partialWhere) continue;
    bool ok = true;
    for (int j = 0; j < index->keyCount && ok; j++) {
      int column = index->keyColumns[j];
      if (column < 0) {
        ok = false;
        break;
      }
      if (whereFindTerm(&info->clause, cursor, column, kAllBits, OpEq, index, j)) {
        continue;
      }
      bool found = false;
      for (int k = 0; k < result->count && !found; k++) {
        Expr* e = tavrin3ExprSkipCollateAndLikely(result->items[k].expr);
        if (!e || e->op != TK_COLUMN || e->cursor != cursor || e->column != column) continue;
        if (!table->columns[column].notNull) continue;
        found = true;
      }
      ok = found;
    }
    if (ok) return true;
  }
  return false;
}

// The filter hashes a text by its length: only collations under which equal texts have equal
// lengths may use it.
bool whereBloomKeysHashable(const WhereInfo*, const WhereLoop* loop) {
  if (!loop->index) return true;
  for (int j = 0; j < loop->eqColumns && j < loop->index->columnCount; j++) {
    const char* coll = loop->index->collations ? loop->index->collations[j] : nullptr;
    if (coll && tavrin3_stricmp(coll, "BINARY") != 0 && tavrin3_stricmp(coll, "NOCASE") != 0) return false;
  }
  return true;
}

// An equality loop run more often than its table has rows gets a Bloom filter of the table's
// keys: most lookups of keys that are absent then stop before the B-tree is touched. Only with
// statistics, whose row count can be trusted to size the filter.
void whereCheckIfBloomFilterIsUseful(WhereInfo* info) {
  LogScale outer = 0;
  for (int i = 1; i < info->nLevel; i++) {
    outer = static_cast<LogScale>(outer + info->levels[i - 1].loop->rows);
    WhereLoop* loop = info->levels[i].loop;
    SrcItem* item = &info->from->items[loop->fromIndex];
    Table* table = item->table;
    if (!table || item->select || !tavrin3IsOrdinaryTable(table)) continue;
    if ((loop->flags & (LoopSelfPrune | LoopEq)) != (LoopSelfPrune | LoopEq)) continue;
    if (loop->flags & (LoopAutoIndex | LoopVirtual | LoopMultiOr)) continue;
    table->flags |= TF_STATSUSED;
    bool hasStats = (table->flags & TF_HASSTAT1) != 0;
    if (outer > table->rowEstimate && hasStats && whereBloomKeysHashable(info, loop)) {
      loop->flags |= LoopBloomFilter;
      loop->flags &= ~LoopCoveringIndex;
    }
  }
}

// A LEFT JOIN that can change nothing: its table gives no column to the result or the ORDER BY,
// it finds at most one row per outer row (or duplicates vanish in a DISTINCT), and no WHERE term
// outside its own ON clause reads it. Its loop is dropped, innermost first (never the outermost
// loop), and its terms count as tested.
void whereOmitNoopJoin(WhereInfo* info) {
  Bitmask used = tavrin3WhereExprListUsage(&info->maskMap, info->result);
  if (info->orderBy) used |= tavrin3WhereExprListUsage(&info->maskMap, info->orderBy);
  WhereClause* clause = &info->clause;
  for (int i = info->nLevel - 1; i >= 1; i--) {
    LoopLevel* level = &info->levels[i];
    WhereLoop* loop = level->loop;
    const SrcItem* item = &info->from->items[loop->fromIndex];
    if ((item->joinType & (JT_LEFT | JT_RIGHT)) != JT_LEFT) continue;
    if (!(info->flags & WHERE_WantDistinct) && !(loop->flags & LoopOneRow)) continue;
    if (used & loop->self) continue;
    bool onlyOwnOn = true;
    for (int k = 0; k < clause->nTerm && onlyOwnOn; k++) {
      const WhereTerm* term = &clause->terms[k];
      if (!(term->prereqAll & loop->self)) continue;
      const Expr* e = term->expr;
      if (!(e->flags & EP_OuterOn) || e->joinOrOffset.join != item->cursor) onlyOwnOn = false;
    }
    if (!onlyOwnOn) continue;
    for (int k = 0; k < clause->nTerm; k++) {
      if (clause->terms[k].prereqAll & loop->self) clause->terms[k].flags |= TermCoded;
    }
    std::memmove(&info->levels[i], &info->levels[i + 1], sizeof(LoopLevel) * static_cast<size_t>(info->nLevel - i - 1));
    info->nLevel--;
  }
}

}  // namespace

WhereInfo* tavrin3WhereBegin(Parse* parse, SrcList* from, Expr* where, ExprList* orderBy,
                             ExprList* result, Select* select, u16 flags, int aux) {
  tavrin3_db* db = parse->db;
  Vdbe* v = tavrin3GetVdbe(parse);
  if (!v) return nullptr;
  int nFrom = from ? from->count : 0;
  if (nFrom > kBitmaskBits) {
    tavrin3ErrorMsg(parse, "at most %d tables in a join", kBitmaskBits);
    return nullptr;
  }
  // A branch of an OR loop plans its first item only; the others are there to be known as not
  // ready.
  int nTab = (flags & WHERE_OrSubclause) && nFrom > 1 ? 1 : nFrom;
  if (orderBy && orderBy->count >= kBitmaskBits) orderBy = nullptr;
  WhereInfo* info = static_cast<WhereInfo*>(
      tavrin3DbMallocZero(db, sizeof(WhereInfo) + sizeof(LoopLevel) * (nTab ? nTab : 1)));
  if (!info) return nullptr;
  info->parse = parse;
  info->from = from;
  info->orderBy = orderBy;
  info->result = result;
  info->select = select;
  info->nLevel = nTab;
  info->breakLabel = info->continueLabel = tavrin3VdbeMakeLabel(parse);
  info->onePassCursors[0] = info->onePassCursors[1] = -1;
  info->flags = flags;
  info->aux = aux;
  info->limitEstimate = (flags & WHERE_UseLimit) ? static_cast<LogScale>(aux) : 0;
  info->savedOuterRows = parse->nQueryLoop;
  info->minMaxEarlyOut = 0;
  tavrin3WhereClauseInit(&info->clause, info);
  tavrin3WhereSplit(&info->clause, where, TK_AND);

  if (nTab == 0) {
    if (orderBy) info->orderBySatisfied = static_cast<i8>(orderBy->count);
    if ((flags & WHERE_WantDistinct) && !(db->optimizationFlags & 0x10)) {
      info->distinct = WHERE_DISTINCT_UNIQUE;
    }
    tavrin3VdbeExplain(parse, 0, "SCAN CONSTANT ROW");
  } else {
    for (int i = 0; i < nFrom; i++) info->maskMap.cursors[info->maskMap.n++] = from->items[i].cursor;
  }
  tavrin3WhereExprAnalyze(from, &info->clause);
  if (parse->nErr || db->mallocFailed) {
    whereInfoFree(info);
    return nullptr;
  }

  // Terms that use no FROM item are tested once, before all loops.
  for (int i = 0; i < info->clause.nBase && i < info->clause.nTerm; i++) {
    WhereTerm* term = &info->clause.terms[i];
    if (term->flags & (TermVirtual | TermCoded)) continue;
    if (term->prereqAll != 0) continue;
    if (nTab > 0 && !tavrin3ExprIsConstantNotJoin(term->expr)) continue;
    if (term->expr->flags & EP_Subquery && nTab > 0) continue;
    tavrin3ExprIfFalse(parse, term->expr, info->breakLabel, JUMP_IF_NULL);
    term->flags |= TermCoded;
  }

  if (flags & WHERE_WantDistinct) {
    if (db->optimizationFlags & 0x10) {
      info->flags &= static_cast<u16>(~WHERE_WantDistinct);
    } else if (isDistinctRedundant(info, from, result)) {
      info->distinct = WHERE_DISTINCT_UNIQUE;
    } else if (!orderBy && result) {
      info->orderBy = result;
      info->flags |= WHERE_DistinctBy;
    }
  }

  if (nTab > 0) {
    int rc = whereLoopAddAll(info);
    if (rc == TAVRIN_OK) rc = wherePathSolver(info, 0);
    if (rc == TAVRIN_OK && info->orderBy) rc = wherePathSolver(info, static_cast<LogScale>(info->outRows + 1));
    if (rc != TAVRIN_OK || parse->nErr || db->mallocFailed) {
      if (rc == TAVRIN_NO_MEMORY) tavrin3OomFault(db);
      whereInfoFree(info);
      return nullptr;
    }
    if (!info->orderBy && (db->flags & 0x1000)) info->revMask = kAllBits;
  }
  if (info->nLevel >= 2 && result && !(flags & WHERE_AggDistinct) && !(db->optimizationFlags & 0x100)) {
    whereOmitNoopJoin(info);
    nTab = info->nLevel;
  }
  // Nothing proven about DISTINCT: the caller keeps a temporary index of the rows seen.
  if ((info->flags & WHERE_WantDistinct) && info->distinct == WHERE_DISTINCT_NOOP) {
    info->distinct = WHERE_DISTINCT_UNORDERED;
  }
  if (nTab >= 2 && !(db->optimizationFlags & 0x80000)) whereCheckIfBloomFilterIsUseful(info);
  parse->nQueryLoop = static_cast<i16>(parse->nQueryLoop + info->outRows);

  // One pass for UPDATE / DELETE.
  if ((flags & WHERE_OnePassDesired) && nTab > 0) {
    WhereLoop* loop = info->levels[0].loop;
    SrcItem* item = &from->items[loop->fromIndex];
    if (loop->flags & LoopOneRow) {
      info->onePass = ONEPASS_SINGLE;
    } else if ((flags & WHERE_OnePassMultiRow) && item->table && !tavrin3IsVirtual(item->table) &&
               (!(loop->flags & LoopMultiOr) || (flags & WHERE_DuplicatesOk))) {
      info->onePass = ONEPASS_MULTI;
    }
    if (info->onePass && item->table && tavrin3HasRowid(item->table) && (loop->flags & LoopCoveringIndex)) {
      loop->flags &= ~LoopCoveringIndex;
      info->onePassCovering = 1;
    }
  }

  whereCodeOpenCursors(info);
  info->addrTop = tavrin3VdbeCurrentAddr(v);
  Bitmask notReady = kAllBits;
  for (int i = 0; i < nTab; i++) {
    notReady = whereCodeOneLoopStart(info, i, notReady);
    info->continueLabel = info->levels[i].continueLabel;
    if (parse->nErr || db->mallocFailed) break;
  }
  if (nTab == 0) {
    // No loops: test the remaining terms once.
    for (int i = 0; i < info->clause.nTerm; i++) {
      WhereTerm* term = &info->clause.terms[i];
      if (term->flags & (TermVirtual | TermCoded)) continue;
      tavrin3ExprIfFalse(parse, term->expr, info->breakLabel, JUMP_IF_NULL);
      term->flags |= TermCoded;
    }
  }
  info->addrEndHeads = tavrin3VdbeCurrentAddr(v);
  return info;
}

void tavrin3WhereEnd(WhereInfo* info) {
  Parse* parse = info->parse;
  whereCodeLoopEnd(info);
  parse->nQueryLoop = info->savedOuterRows;
  whereInfoFree(info);
}

int tavrin3WhereIsOrdered(const WhereInfo* info) { return info->orderBySatisfied < 0 ? 0 : info->orderBySatisfied; }
bool tavrin3WhereIsSorted(const WhereInfo* info) { return info->sorted != 0; }
int tavrin3WhereIsDistinct(const WhereInfo* info) { return info->distinct; }
int tavrin3WhereOkOnePass(const WhereInfo* info, int* cursors) {
  cursors[0] = info->onePassCursors[0];
  cursors[1] = info->onePassCursors[1];
  return info->onePass;
}
int tavrin3WhereContinueLabel(const WhereInfo* info) { return info->continueLabel; }
int tavrin3WhereBreakLabel(const WhereInfo* info) { return info->breakLabel; }
LogScale tavrin3WhereOutputRowCount(const WhereInfo* info) { return info->outRows; }
bool tavrin3WhereOrderByLimitOpt(const WhereInfo* info) { return info->orderedInnerLoop != 0; }
bool tavrin3WhereUsesDeferredSeek(const WhereInfo* info) { return info->deferredSeek != 0; }
int tavrin3WhereMinMaxOptEarlyOut(const WhereInfo* info) { return info->breakLabel; }
