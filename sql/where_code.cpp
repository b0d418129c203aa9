// Code of the chosen loops: cursors, the head of each nested loop (rowid lookups and ranges,
// index seeks with their start and end keys, IN loops, full scans), the WHERE terms tested at
// each level, outer-join null rows, the loop tails, and the rewrite of table reads into index
// reads for covering indexes. Also the EXPLAIN QUERY PLAN line of each loop.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "sql/build.h"
#include "sql/expr_code.h"
#include "sql/prepare.h"
#include "sql/schema.h"
#include "sql/select.h"
#include "sql/where_coroutine.h"
#include "sql/where_int.h"
#include "vm/coll_seq.h"
#include "vm/record.h"
#include "vm/vdbe.h"

bool whereItemIsCurrentRow(const SrcItem* item) {
  if (item->itemFlags & SRC_IsRecursive) return true;
  const Table* t = item->table;
  return !item->select && t && tavrin3IsOrdinaryTable(t) && t->rootPage == 0 && (t->flags & TF_EPHEMERAL);
}

KeyInfo* tavrin3IndexKeyInfo(Parse* parse, Index* index) {
  tavrin3_db* db = parse->db;
  int nKey = index->keyCount;
  int nAll = index->columnCount;
  bool uniqueKey = tavrin3IsUniqueIndex(index) && !tavrin3HasRowid(index->table) &&
                   tavrin3IsPrimaryKeyIndex(index);
  KeyInfo* info = uniqueKey ? tavrin3KeyInfoAlloc(db, nKey, nAll - nKey)
                            : tavrin3KeyInfoAlloc(db, nKey, nAll - nKey);
  if (!info) return nullptr;
  for (int i = 0; i < nAll; i++) {
    const char* name = index->collations ? index->collations[i] : nullptr;
    if (name && tavrin3_stricmp(name, "BINARY") != 0) {
      info->collations[i] = tavrin3GetCollSeq(parse, db->encoding, nullptr, name);
    } else {
      info->collations[i] = nullptr;
    }
    info->sortFlags[i] = index->sortOrders ? index->sortOrders[i] : 0;
  }
  if (parse->nErr) {
    tavrin3KeyInfoUnref(info);
    return nullptr;
  }
  return info;
}

namespace {

Vdbe* vdbeOf(WhereInfo* info) { return info->parse->vdbe; }

int databaseOf(Parse* parse, const Table* table) {
  int iDb = tavrin3SchemaToIndex(parse->db, table->schema);
  return iDb < 0 ? 0 : iDb;
}

bool isWithoutRowidPk(const WhereLoop* loop, const Table* table) {
  return loop->index && !tavrin3HasRowid(table) && tavrin3IsPrimaryKeyIndex(loop->index);
}

}  // namespace

// Marks a term coded once the loop guarantees it, and its parent when this was the last child.
void whereDisableTerm(LoopLevel* level, WhereTerm* term) {
  int guard = 0;
  while (term && !(term->flags & TermCoded) && guard++ < 8) {
    if (level->matchFlag && !(term->expr->flags & EP_OuterOn)) return;
    if ((term->flags & TermLike) && level->regLikeRep) {
      // The range finds every text match, but blobs compare byte by byte: the LIKE is still
      // tested on the pass over blobs.
      term->flags |= TermLikeCondition;
      return;
    }
    term->flags |= TermCoded;
    if (term->parent < 0) return;
    WhereTerm* parent = &term->clause->terms[term->parent];
    if (--parent->nChild != 0) return;
    term = parent;
  }
}

bool whereLoopSkipsTable(const WhereInfo* info, const LoopLevel* level) {
  const WhereLoop* loop = level->loop;
  const SrcItem* item = &info->from->items[level->fromIndex];
  const Table* table = item->table;
  if (!(loop->flags & LoopCoveringIndex) || !loop->index) return false;
  if (loop->flags & (LoopAutoIndex | LoopBloomFilter | LoopMultiOr)) return false;
  // An OR branch positions the table for the body; RIGHT JOIN passes read the table row.
  if (info->flags & (WHERE_OrSubclause | WHERE_RightJoin)) return false;
  if (item->joinType & (JT_RIGHT | 0x40)) return false;
  if (info->onePass || item->select || !table || !tavrin3IsOrdinaryTable(table)) return false;
  // Reads of the table become index reads only for rowid tables without virtual columns.
  if (!tavrin3HasRowid(table) || (table->flags & TF_HASVIRTUAL)) return false;
  return true;
}

namespace {

void disableTerm(LoopLevel* level, WhereTerm* term) { whereDisableTerm(level, term); }

// ---------------------------------------------------------------- EXPLAIN QUERY PLAN

const char* explainColumnName(const Table* table, int column) {
  if (column == XN_EXPR) return "<expr>";
  if (column < 0 || column == table->rowidAlias) return "rowid";
  return table->columns[column].name;
}

void explainIndexRange(tavrin3_str* str, const WhereLoop* loop, const Table* table) {
  Index* index = loop->index;
  u16 nEq = loop->eqColumns;
  if (nEq == 0 && !(loop->flags & (LoopLowerBound | LoopUpperBound))) return;
  tavrin3_str_appendall(str, " (");
  for (int i = 0; i < nEq; i++) {
    if (i) tavrin3_str_appendall(str, " AND ");
    tavrin3_str_appendf(str, i >= loop->nSkip ? "%s=?" : "ANY(%s)",
                        explainColumnName(table, index->keyColumns[i]));
  }
  int j = nEq;
  if (loop->flags & LoopLowerBound) {
    if (j > 0) tavrin3_str_appendall(str, " AND ");
    tavrin3_str_appendf(str, "%s>?", explainColumnName(table, index->keyColumns[j]));
    j = 1;
  }
  if (loop->flags & LoopUpperBound) {
    if (j > 0) tavrin3_str_appendall(str, " AND ");
    tavrin3_str_appendf(str, "%s<?", explainColumnName(table, index->keyColumns[nEq]));
  }
  tavrin3_str_appendall(str, ")");
}

}  // namespace

int tavrin3WhereExplainOneScan(Parse* parse, SrcList* from, LoopLevel* level, u16 flags) {
  if (parse->explain != 2) return 0;
  if (flags & WHERE_OrSubclause) return 0;
  WhereLoop* loop = level->loop;
  if (loop->flags & LoopMultiOr) return 0;
  SrcItem* item = &from->items[level->fromIndex];
  Table* table = item->table;
  tavrin3_db* db = parse->db;
  char buf[100];
  tavrin3_str str;
  tavrin3StrAccumInit(&str, db, buf, sizeof buf, db->limits[TAVRIN_LIMIT_LENGTH]);
  str.printfFlags = PRINTF_INTERNAL;
  bool isSearch = (loop->flags & (LoopLowerBound | LoopUpperBound)) ||
                  (!(loop->flags & LoopVirtual) && loop->eqColumns > 0) ||
                  (flags & (WHERE_OrderByMin | WHERE_OrderByMax));
  tavrin3_str_appendf(&str, "%s %S", isSearch ? "SEARCH" : "SCAN", item);
  if (!(loop->flags & (LoopRowidKey | LoopVirtual)) && loop->index) {
    Index* index = loop->index;
    const char* fmt = nullptr;
    if (isWithoutRowidPk(loop, table)) {
      if (isSearch) fmt = "PRIMARY KEY";
    } else if (loop->flags & LoopPartialIndex) {
      fmt = "AUTOMATIC PARTIAL COVERING INDEX";
    } else if (loop->flags & LoopAutoIndex) {
      fmt = "AUTOMATIC COVERING INDEX";
    } else if (loop->flags & LoopCoveringIndex) {
      fmt = "COVERING INDEX %s";
    } else {
      fmt = "INDEX %s";
    }
    if (fmt) {
      tavrin3_str_appendall(&str, " USING ");
      tavrin3_str_appendf(&str, fmt, index->name);
      explainIndexRange(&str, loop, table);
    }
  } else if ((loop->flags & LoopRowidKey) && (loop->flags & LoopConstraint)) {
    tavrin3_str_appendall(&str, " USING INTEGER PRIMARY KEY (rowid");
    char op;
    if (loop->flags & (LoopEq | LoopIn)) {
      op = '=';
    } else if ((loop->flags & LoopBothBounds) == LoopBothBounds) {
      tavrin3_str_appendall(&str, ">? AND rowid");
      op = '<';
    } else if (loop->flags & LoopLowerBound) {
      op = '>';
    } else {
      op = '<';
    }
    tavrin3_str_appendf(&str, "%c?)", op);
  }
  if (item->joinType & JT_LEFT) tavrin3_str_appendall(&str, " LEFT-JOIN");
  char* text = tavrin3StrAccumFinish(&str);
  if (!text) return 0;
  Vdbe* v = parse->vdbe;
  int addr = tavrin3VdbeCurrentAddr(v);
  tavrin3VdbeExplain(parse, 0, "%s", text);
  tavrin3DbFree(db, text);
  return addr;
}

// ---------------------------------------------------------------- cursors

namespace {

// Only the used prefix of each record is decoded: a read-only rowid table cursor is opened with
// the count of columns up to the last one the statement uses.
void whereNarrowTableOpen(WhereInfo* info, LoopLevel* level, int op) {
  const SrcItem* item = &info->from->items[level->fromIndex];
  const Table* table = item->table;
  if (op != OP_OpenRead || info->onePass || !tavrin3HasRowid(table)) return;
  if (table->columnCount >= 64 || (table->flags & (TF_HASGENERATED | TF_HASVIRTUAL))) return;
  if (level->loop->flags & (LoopAutoIndex | LoopBloomFilter)) return;
  u64 used = item->colUsed;
  int n = 1;
  for (int bit = 63; bit >= 0; bit--) {
    if (used & (static_cast<u64>(1) << bit)) {
      n = bit + 1;
      break;
    }
  }
  if (n >= table->storedColumnCount) return;
  Vdbe* v = vdbeOf(info);
  tavrin3VdbeGetOp(v, tavrin3VdbeCurrentAddr(v) - 1)->p4.i = n;
}

}  // namespace

void whereCodeOpenCursors(WhereInfo* info) {
  Parse* parse = info->parse;
  Vdbe* v = vdbeOf(info);
  for (int i = 0; i < info->nLevel; i++) {
    LoopLevel* level = &info->levels[i];
    WhereLoop* loop = level->loop;
    SrcItem* item = &info->from->items[level->fromIndex];
    Table* table = item->table;
    level->indexCursor = -1;
    if (item->joinType & JT_RIGHT) whereRightJoinOpen(info, level);
    if (item->select || !table || !tavrin3IsOrdinaryTable(table) || whereItemIsCurrentRow(item)) continue;
    int iDb = databaseOf(parse, table);
    int op = OP_OpenRead;
    if (info->onePass) {
      op = OP_OpenWrite;
      if (i == 0) info->onePassCursors[0] = level->tableCursor;
    }
    // A covering loop never reads the table; an OR branch reads the cursor its OR loop opened.
    bool orBranch = (info->flags & WHERE_OrSubclause) != 0;
    if (!orBranch && !whereLoopSkipsTable(info, level)) {
      tavrin3OpenTable(parse, level->tableCursor, iDb, table, op);
      whereNarrowTableOpen(info, level, op);
      // Rows found through an index that covered the search are only deleted: the table cursor
      // is opened for deletion.
      if (op == OP_OpenWrite && info->onePass == ONEPASS_MULTI && i == 0 && info->onePassCovering) {
        tavrin3VdbeChangeP5(v, OPEN_FORDELETE);
      }
    } else if (!orBranch) {
      // Unopened, the table is still read through its index: a read lock for shared caches.
      tavrin3VdbeAddOp4(v, OP_TableLock, iDb, static_cast<int>(table->rootPage), 0, table->name, P4_STATIC);
    }
    tavrin3CodeVerifySchema(parse, iDb);
    if (loop->index) {
      Index* index = loop->index;
      if (isWithoutRowidPk(loop, table)) {
        level->indexCursor = level->tableCursor;
        if (info->onePass && i == 0) info->onePassCursors[1] = level->tableCursor;
      } else {
        int cursor;
        int iop = OP_OpenRead;
        if (info->onePass && i == 0) {
          // One pass: the caller's index cursors are numbered aux + position in the index list.
          int k = 0;
          for (Index* x = table->indexes; x && x != index; x = x->next) k++;
          cursor = info->aux > 0 ? info->aux + k : parse->nTab++;
          info->onePassCursors[1] = cursor;
          iop = OP_OpenWrite;
        } else if (orBranch && info->aux > 0) {
          // Every branch of an OR loop shares one index cursor: reopened only for another index.
          cursor = info->aux;
          iop = OP_ReopenIdx;
        } else {
          cursor = parse->nTab++;
        }
        level->indexCursor = cursor;
        tavrin3VdbeAddOp3(v, iop, cursor, static_cast<int>(index->rootPage), iDb);
        KeyInfo* keyInfo = tavrin3IndexKeyInfo(parse, index);
        if (keyInfo) tavrin3VdbeSetP4KeyInfoRef(v, keyInfo);
        // Only equal keys will be looked for: the B-tree may stop a seek at the first match.
        constexpr u32 kNotOnlyEqual = LoopRange | LoopSkipScan | LoopNullsLastSort | LoopInSeekThenScan;
        if (loop->eqColumns > 0 && !(loop->flags & kNotOnlyEqual) &&
            !(info->flags & (WHERE_OrderByMin | WHERE_OrderByMax)) && info->distinct != WHERE_DISTINCT_ORDERED) {
          tavrin3VdbeChangeP5(v, OPEN_SEEKEQ);
        }
      }
    }
  }
}

// ---------------------------------------------------------------- loop heads

namespace {

// In an OR branch (or a RIGHT JOIN pass) of a statement that writes nothing, the table row is
// positioned for the body although the index may hold what it reads: a map from each table
// column (element 0: their count) to 1 + its place in the index, 0 when absent, lets those reads
// use the index. Null when not wanted (or out of memory: the seek then works without it).
u32* whereDeferredSeekMap(WhereInfo* info, Index* index, Table* table) {
  Parse* parse = info->parse;
  if (!(info->flags & (WHERE_OrSubclause | WHERE_RightJoin)) || parse->writeMask != 0) return nullptr;
  if (table->flags & TF_HASVIRTUAL) return nullptr;
  int n = table->columnCount;
  u32* map = static_cast<u32*>(tavrin3DbMallocZero(parse->db, sizeof(u32) * (static_cast<u64>(n) + 1)));
  if (!map) return nullptr;
  map[0] = static_cast<u32>(n);
  for (int k = 0; k < index->columnCount; k++) {
    int column = index->keyColumns[k];
    if (column >= 0 && column < n && column != table->rowidAlias && map[column + 1] == 0) {
      map[column + 1] = static_cast<u32>(k + 1);
    }
  }
  return map;
}

// Loads the value an equality-like term compares with (and for IN, opens the IN loop).
int codeEqualityTerm(WhereInfo* info, WhereTerm* term, LoopLevel* level, bool bRev, int target) {
  Parse* parse = info->parse;
  Vdbe* v = vdbeOf(info);
  Expr* x = term->expr;
  int reg = target;
  if (x->op == TK_EQ || x->op == TK_IS) {
    reg = tavrin3ExprCodeTarget(parse, x->right, target);
  } else if (x->op == TK_ISNULL) {
    tavrin3VdbeAddOp2(v, OP_Null, 0, target);
  } else {
    // IN: loop over the distinct values of the right side.
    int cursor = -1;
    int kind = tavrin3FindInIndex(parse, x, IN_INDEX_LOOP, nullptr, nullptr, &cursor);
    if (kind == IN_INDEX_INDEX_DESC) bRev = !bRev;
    if (level->nextLabel == level->breakLabel) level->nextLabel = tavrin3VdbeMakeLabel(parse);
    tavrin3VdbeAddOp2(v, bRev ? OP_Last : OP_Rewind, cursor, level->breakLabel);
    InOperatorLoop* grown = static_cast<InOperatorLoop*>(
        whereMalloc(info, sizeof(InOperatorLoop) * (level->nIn + 1)));
    if (!grown) return target;
    if (level->nIn) std::memcpy(grown, level->inLoops, sizeof(InOperatorLoop) * level->nIn);
    level->inLoops = grown;
    InOperatorLoop* in = &level->inLoops[level->nIn++];
    in->cursor = cursor;
    in->addrInTop = tavrin3VdbeCurrentAddr(v);
    if (kind == IN_INDEX_ROWID) {
      tavrin3VdbeAddOp2(v, OP_Rowid, cursor, target);
    } else {
      tavrin3VdbeAddOp3(v, OP_Column, cursor, 0, target);
    }
    // NULL values of the list match nothing: the jump target is set to the IN's step at the end.
    in->firstReg = tavrin3VdbeAddOp1(v, OP_IsNull, target);
    in->endOp = bRev ? OP_Prev : OP_Next;
    in->nPrefix = 0;
    level->loop->flags |= LoopInCapable;
  }
  disableTerm(level, term);
  return reg;
}

// Loads every equality constraint of an index loop into consecutive registers and returns the
// first; *affinity receives the affinity string to apply (owned by the caller) or null.
int codeAllEqualityTerms(WhereInfo* info, LoopLevel* level, bool bRev, int nExtra, char** affinity) {
  Parse* parse = info->parse;
  tavrin3_db* db = parse->db;
  Vdbe* v = vdbeOf(info);
  WhereLoop* loop = level->loop;
  int nEq = loop->eqColumns;
  int base = parse->nMem + 1;
  parse->nMem += nEq + nExtra;
  char* aff = nullptr;
  if (loop->index) {
    // The affinity of each index column, built here (a copy the caller frees).
    Index* index = loop->index;
    Table* table = index->table;
    aff = static_cast<char*>(tavrin3DbMallocRaw(db, static_cast<u64>(index->columnCount) + 1));
    if (aff) {
      for (int k = 0; k < index->columnCount; k++) {
        int c = index->keyColumns[k];
        if (c >= 0 && c < table->columnCount) {
          aff[k] = table->columns[c].affinity;
        } else if (c == XN_EXPR && index->expressions && k < index->expressions->count) {
          aff[k] = tavrin3ExprAffinity(index->expressions->items[k].expr);
          if (aff[k] == AFF_NONE) aff[k] = AFF_BLOB;
        } else {
          aff[k] = AFF_INTEGER;
        }
        if (aff[k] < AFF_BLOB) aff[k] = AFF_BLOB;
      }
      aff[index->columnCount] = 0;
    }
  }
  int nSkip = loop->nSkip;
  if (nSkip > 0) {
    // Skip-scan: the leading columns take each distinct prefix of the index in turn, read from
    // the first entry of the prefix; the tail re-seeks past the prefix.
    int idxCur = level->indexCursor;
    tavrin3VdbeAddOp3(v, OP_Null, 0, base, base + nSkip - 1);
    tavrin3VdbeAddOp1(v, bRev ? OP_Last : OP_Rewind, idxCur);
    int addrGoto = tavrin3VdbeAddOp0(v, OP_Goto);
    level->addrSkip = tavrin3VdbeAddOp4Int(v, bRev ? OP_SeekLT : OP_SeekGT, idxCur, 0, base, nSkip);
    tavrin3VdbeJumpHere(v, addrGoto);
    for (int j = 0; j < nSkip; j++) {
      tavrin3VdbeAddOp3(v, OP_Column, idxCur, j, base + j);
      if (aff && j < static_cast<int>(std::strlen(aff))) aff[j] = AFF_BLOB;
    }
  }
  for (int j = nSkip; j < nEq; j++) {
    WhereTerm* term = loop->terms[j];
    // The values of an IN are visited in the order the scan delivers that column: reversed
    // when exactly one of the scan and the column runs descending.
    bool colDesc = loop->index && loop->index->sortOrders && j < loop->index->columnCount &&
                   loop->index->sortOrders[j];
    int r = codeEqualityTerm(info, term, level, bRev != colDesc, base + j);
    if (r != base + j) tavrin3VdbeAddOp2(v, OP_Copy, r, base + j);
    Expr* right = term->expr->right;
    if (term->expr->op == TK_EQ && tavrin3ExprCanBeNull(right)) {
      tavrin3VdbeAddOp2(v, OP_IsNull, base + j, level->breakLabel);
    }
    if (aff && j < static_cast<int>(std::strlen(aff))) {
      if (term->expr->op == TK_IN || term->expr->op == TK_ISNULL) {
        aff[j] = AFF_BLOB;
      } else if (right && (tavrin3CompareAffinity(right, aff[j]) == AFF_BLOB ||
                           tavrin3ExprNeedsNoAffinityChange(right, aff[j]))) {
        aff[j] = AFF_BLOB;
      }
    }
  }
  *affinity = aff;
  return base;
}

// Affinity for a range bound value in register reg, compared with index column affinity *aff.
void rangeBoundAffinity(Parse* parse, Expr* right, char* aff) {
  if (!aff || !*aff) return;
  (void)parse;
  if (tavrin3CompareAffinity(right, *aff) == AFF_BLOB || tavrin3ExprNeedsNoAffinityChange(right, *aff)) {
    *aff = AFF_BLOB;
  }
}

void codeApplyAffinity(Vdbe* v, int base, int n, const char* aff) {
  if (!aff || n <= 0) return;
  // Skip leading and trailing BLOB entries (no conversion).
  int len = static_cast<int>(std::strlen(aff));
  if (n > len) n = len;
  while (n > 0 && aff[0] == AFF_BLOB) {
    base++;
    aff++;
    n--;
  }
  while (n > 1 && aff[n - 1] == AFF_BLOB) n--;
  if (n > 0) tavrin3VdbeAddOp4(v, OP_Affinity, base, n, 0, aff, n);
}

int haltLabel(WhereInfo* info, int levelIndex) {
  for (int j = levelIndex; j > 0; j--) {
    if (info->levels[j].matchFlag || info->levels[j].rightJoin) return info->levels[j].breakLabel;
  }
  return info->levels[0].breakLabel;
}

// onlyOn: 0 tests every ready term; otherwise only terms from the ON clause of an item already
// reached, carrying one of these flags (EP_OuterOn, EP_InnerOn).
void codeTermTests(WhereInfo* info, LoopLevel* level, Bitmask notReady, u32 onlyOn) {
  Parse* parse = info->parse;
  WhereClause* clause = &info->clause;
  for (int i = 0; i < clause->nTerm; i++) {
    WhereTerm* term = &clause->terms[i];
    if (term->flags & (TermVirtual | TermCoded)) continue;
    if (term->prereqAll & notReady) {
      info->untestedTerms = 1;
      continue;
    }
    Expr* e = term->expr;
    if (onlyOn) {
      // An ON term of an item not yet reached belongs to that join, not to this one.
      if (!(e->flags & onlyOn) || (whereMaskOf(&info->maskMap, e->joinOrOffset.join) & notReady)) continue;
    }
    int addrSkipLike = 0;
    if ((term->flags & TermLikeCondition) && level->regLikeRep) {
      // Skipped on the pass over texts, where the range alone decides.
      int counter = level->regLikeRep >> 1;
      addrSkipLike = tavrin3VdbeAddOp1(parse->vdbe, (level->regLikeRep & 1) ? OP_IfNot : OP_If, counter);
    }
    tavrin3ExprIfFalse(parse, e, level->continueLabel, JUMP_IF_NULL);
    if (addrSkipLike) tavrin3VdbeJumpHere(parse->vdbe, addrSkipLike);
    term->flags |= TermCoded;
  }
}

// Builds the automatic index of a level (once per run): the term's column first, then every other
// column of the table and the rowid, so that it covers the table; the loop then seeks it.
void constructAutomaticIndex(WhereInfo* info, LoopLevel* level) {
  Parse* parse = info->parse;
  Vdbe* v = vdbeOf(info);
  WhereLoop* loop = level->loop;
  SrcItem* item = &info->from->items[level->fromIndex];
  Table* table = item->table;
  WhereTerm* term = loop->terms[0];
  int nCol = table->columnCount;
  int n = nCol + 1;  // the columns and the rowid
  Index* index = static_cast<Index*>(whereMalloc(info, sizeof(Index)));
  i16* columns = static_cast<i16*>(whereMalloc(info, sizeof(i16) * n));
  u8* orders = static_cast<u8*>(whereMalloc(info, static_cast<u64>(n)));
  const char** colls = static_cast<const char**>(whereMalloc(info, sizeof(char*) * n));
  if (!index || !columns || !orders || !colls) return;
  int k = 0;
  columns[k++] = static_cast<i16>(term->leftColumn);
  for (int c = 0; c < nCol; c++) {
    if (c != term->leftColumn) columns[k++] = static_cast<i16>(c);
  }
  columns[k++] = XN_ROWID;
  CollSeq* coll = tavrin3ComparisonCollSeq(parse, term->expr);
  for (int j = 0; j < n; j++) colls[j] = "BINARY";
  if (coll) colls[0] = coll->name;
  index->name = const_cast<char*>("auto-index");
  index->table = table;
  index->keyColumns = columns;
  index->keyCount = 1;
  index->columnCount = static_cast<u16>(n);
  index->sortOrders = orders;
  index->collations = colls;
  index->widthEstimate = table->widthEstimate;
  loop->index = index;
  int cursor = parse->nTab++;
  level->indexCursor = cursor;
  int addrOnce = tavrin3VdbeAddOp0(v, OP_Once);
  KeyInfo* key = tavrin3IndexKeyInfo(parse, index);
  tavrin3VdbeAddOp4(v, OP_OpenAutoindex, cursor, n, 0, reinterpret_cast<const char*>(key), P4_KEYINFO);
  int tabCur = level->tableCursor;
  int addrDone = tavrin3VdbeMakeLabel(parse);
  int addrTop = whereAutoIndexScanStart(info, level, addrDone);
  // Registers of its own: the fill runs once, after the prologue has set every factored constant.
  int reg = parse->nMem + 1;
  parse->nMem += n;
  for (int j = 0; j < nCol; j++) tavrin3ExprCodeGetColumnOfTable(v, table, tabCur, columns[j], reg + j);
  tavrin3VdbeAddOp2(v, OP_Rowid, tabCur, reg + nCol);
  int rec = ++parse->nMem;
  tavrin3VdbeAddOp3(v, OP_MakeRecord, reg, n, rec);
  tavrin3VdbeAddOp4Int(v, OP_IdxInsert, cursor, rec, reg, n);
  whereAutoIndexScanEnd(info, level, addrTop, cursor);
  tavrin3VdbeResolveLabel(v, addrDone);
  tavrin3VdbeJumpHere(v, addrOnce);
}

// Fills the level's Bloom filter (once per run) with the keys its seek will look for: the rowid,
// or the equality columns as the index stores them. Sized by the table's row estimate.
void explainBloomFilter(WhereInfo* info, LoopLevel* level) {
  Parse* parse = info->parse;
  WhereLoop* loop = level->loop;
  SrcItem* item = &info->from->items[level->fromIndex];
  Table* table = item->table;
  bool rowidKey = (loop->flags & LoopRowidKey) != 0;
  if (parse->explain == 2) {
    char buf[100];
    tavrin3_str str;
    tavrin3StrAccumInit(&str, parse->db, buf, sizeof buf, parse->db->limits[TAVRIN_LIMIT_LENGTH]);
    str.printfFlags = PRINTF_INTERNAL;
    tavrin3_str_appendf(&str, "BLOOM FILTER ON %S (", item);
    if (rowidKey) {
      tavrin3_str_appendall(&str, "rowid=?");
    } else {
      for (int j = 0; j < loop->eqColumns; j++) {
        if (j) tavrin3_str_appendall(&str, " AND ");
        tavrin3_str_appendf(&str, "%s=?", explainColumnName(table, loop->index->keyColumns[j]));
      }
    }
    tavrin3_str_appendall(&str, ")");
    char* text = tavrin3StrAccumFinish(&str);
    if (text) {
      tavrin3VdbeExplain(parse, 0, "%s", text);
      tavrin3DbFree(parse->db, text);
    }
  }
}

void constructBloomFilter(WhereInfo* info, LoopLevel* level) {
  Parse* parse = info->parse;
  Vdbe* v = vdbeOf(info);
  WhereLoop* loop = level->loop;
  SrcItem* item = &info->from->items[level->fromIndex];
  Table* table = item->table;
  bool rowidKey = (loop->flags & LoopRowidKey) != 0;
  u64 bytes = table->rowEstimate >= 610 ? 10000000 : tavrin3LogScaleToInt(table->rowEstimate);
  if (bytes < 10000) bytes = 10000;
  if (bytes > 10000000) bytes = 10000000;
  level->regBloom = ++parse->nMem;
  tavrin3VdbeAddOp2(v, OP_Blob, static_cast<int>(bytes), level->regBloom);
  int cur = rowidKey ? level->tableCursor : level->indexCursor;
  int addrDone = tavrin3VdbeMakeLabel(parse);
  tavrin3VdbeAddOp2(v, OP_Rewind, cur, addrDone);
  int addrTop = tavrin3VdbeCurrentAddr(v);
  if (rowidKey) {
    int r = tavrin3GetTempReg(parse);
    tavrin3VdbeAddOp2(v, OP_Rowid, cur, r);
    tavrin3VdbeAddOp4Int(v, OP_FilterAdd, level->regBloom, 0, r, 1);
    tavrin3ReleaseTempReg(parse, r);
  } else {
    int n = loop->eqColumns;
    int r = tavrin3GetTempRange(parse, n);
    for (int j = 0; j < n; j++) tavrin3VdbeAddOp3(v, OP_Column, cur, j, r + j);
    tavrin3VdbeAddOp4Int(v, OP_FilterAdd, level->regBloom, 0, r, n);
    tavrin3ReleaseTempRange(parse, r, n);
  }
  tavrin3VdbeAddOp2(v, OP_Next, cur, addrTop);
  tavrin3VdbeResolveLabel(v, addrDone);
  loop->flags &= ~LoopBloomFilter;
}

// Whether the filter of later level j can be checked at the head of level i: an inner join whose
// keys come from the items outside level i, with no IN and no skipped columns.
bool bloomPullable(WhereInfo* info, int i, int j) {
  LoopLevel* inner = &info->levels[j];
  WhereLoop* loop = inner->loop;
  const SrcItem* item = &info->from->items[inner->fromIndex];
  if (item->joinType & (JT_LEFT | JT_RIGHT | 0x40)) return false;
  if (loop->flags & LoopIn || loop->nSkip > 0) return false;
  int nKey = (loop->flags & LoopRowidKey) ? (loop->nTerm > 0 ? 1 : 0) : loop->eqColumns;
  if (nKey == 0) return false;
  // The check sits before level i's seek: only the items outside level i are known there.
  Bitmask unknown = info->levels[i].notReady | info->levels[i].loop->self;
  for (int k = 0; k < nKey; k++) {
    WhereTerm* term = loop->terms[k];
    if (!term || !(term->opClass & (OpEq | OpIs)) || (term->prereqRight & unknown)) return false;
  }
  return true;
}

// Builds (once per run) the filters of level i and of the later levels that level i can check.
void constructBloomFilters(WhereInfo* info, int i) {
  Vdbe* v = vdbeOf(info);
  explainBloomFilter(info, &info->levels[i]);
  int addrOnce = tavrin3VdbeAddOp0(v, OP_Once);
  constructBloomFilter(info, &info->levels[i]);
  if (!(info->parse->db->optimizationFlags & 0x100000)) {
    for (int j = i + 1; j < info->nLevel; j++) {
      if ((info->levels[j].loop->flags & LoopBloomFilter) && bloomPullable(info, i, j)) {
        explainBloomFilter(info, &info->levels[j]);
        constructBloomFilter(info, &info->levels[j]);
      }
    }
  }
  tavrin3VdbeJumpHere(v, addrOnce);
}

// Checks, at level i, the filters of later levels whose keys are known here: a key absent from
// one of them means that level finds no row, so level i moves on at once.
void filterPullDown(WhereInfo* info, int i) {
  Parse* parse = info->parse;
  Vdbe* v = vdbeOf(info);
  if (parse->db->optimizationFlags & 0x100000) return;
  LoopLevel* outer = &info->levels[i];
  for (int j = i + 1; j < info->nLevel; j++) {
    LoopLevel* inner = &info->levels[j];
    if (!inner->regBloom || inner->bloomPulled || !bloomPullable(info, i, j)) continue;
    WhereLoop* loop = inner->loop;
    if (loop->flags & LoopRowidKey) {
      int r = tavrin3GetTempReg(parse);
      tavrin3ExprCode(parse, loop->terms[0]->expr->right, r);
      tavrin3VdbeAddOp2(v, OP_MustBeInt, r, outer->nextLabel);
      tavrin3VdbeAddOp4Int(v, OP_Filter, inner->regBloom, outer->nextLabel, r, 1);
      tavrin3ReleaseTempReg(parse, r);
    } else {
      Index* index = loop->index;
      Table* table = index->table;
      int n = loop->eqColumns;
      int r = tavrin3GetTempRange(parse, n);
      // The values as the seek would compare them: converted to the column's affinity.
      char aff[64];
      int nAff = 0;
      for (int k = 0; k < n && k < 63; k++) {
        Expr* right = loop->terms[k]->expr->right;
        tavrin3ExprCode(parse, right, r + k);
        int c = index->keyColumns[k];
        char a = c >= 0 && c < table->columnCount ? table->columns[c].affinity : AFF_BLOB;
        if (a < AFF_BLOB) a = AFF_BLOB;
        if (tavrin3CompareAffinity(right, a) == AFF_BLOB || tavrin3ExprNeedsNoAffinityChange(right, a)) a = AFF_BLOB;
        aff[nAff++] = a;
      }
      aff[nAff] = 0;
      codeApplyAffinity(v, r, nAff, aff);
      tavrin3VdbeAddOp4Int(v, OP_Filter, inner->regBloom, outer->nextLabel, r, n);
      tavrin3ReleaseTempRange(parse, r, n);
    }
    inner->bloomPulled = 1;
  }
}

}  // namespace

Bitmask whereCodeOneLoopStart(WhereInfo* info, int levelIndex, Bitmask notReady) {
  Parse* parse = info->parse;
  tavrin3_db* db = parse->db;
  Vdbe* v = vdbeOf(info);
  LoopLevel* level = &info->levels[levelIndex];
  WhereLoop* loop = level->loop;
  SrcItem* item = &info->from->items[level->fromIndex];
  Table* table = item->table;
  int cursor = level->tableCursor;
  // The reversed loops are marked by their FROM item's bit, not by their place in the join order.
  bool bRev = (info->revMask & loop->self) != 0;
  level->notReady = notReady & ~loop->self;
  level->breakLabel = level->nextLabel = tavrin3VdbeMakeLabel(parse);
  level->continueLabel = tavrin3VdbeMakeLabel(parse);
  if (levelIndex > 0 && (item->joinType & JT_LEFT)) {
    level->matchFlag = ++parse->nMem;
    tavrin3VdbeAddOp2(v, OP_Integer, 0, level->matchFlag);
  }
  whereCodeSubqueryFill(info, level);
  if (loop->flags & LoopAutoIndex) {
    constructAutomaticIndex(info, level);
    if (!loop->index) return notReady & ~loop->self;  // out of memory: the program is dropped
  }
  if (loop->flags & LoopBloomFilter) constructBloomFilters(info, levelIndex);
  tavrin3WhereExplainOneScan(parse, info->from, level, info->flags);
  int halt = haltLabel(info, levelIndex);
  int idxCur = level->indexCursor;

  if (whereCodeCoroutineHead(info, level)) {
    // Rows from the co-routine (sql/where_coroutine.cpp).
  } else if (whereItemIsCurrentRow(item)) {
    // One row, already in the pseudo cursor.
    level->tailOp = OP_Noop;
  } else if ((loop->flags & LoopRowidKey) && (loop->flags & (LoopEq | LoopIn)) && !item->select) {
    WhereTerm* term = loop->terms[0];
    int reg = ++parse->nMem;
    int r = codeEqualityTerm(info, term, level, bRev, reg);
    if (r != reg) tavrin3VdbeAddOp2(v, OP_SCopy, r, reg);
    if (level->regBloom) {
      tavrin3VdbeAddOp2(v, OP_MustBeInt, reg, level->nextLabel);
      tavrin3VdbeAddOp4Int(v, OP_Filter, level->regBloom, level->nextLabel, reg, 1);
      filterPullDown(info, levelIndex);
    }
    tavrin3VdbeAddOp3(v, OP_SeekRowid, cursor, level->nextLabel, reg);
    level->tailOp = OP_Noop;
  } else if ((loop->flags & LoopRowidKey) && (loop->flags & LoopRange) && !item->select) {
    WhereTerm* start = nullptr;
    WhereTerm* end = nullptr;
    for (int j = 0; j < loop->nTerm; j++) {
      WhereTerm* t = loop->terms[j];
      if (t->opClass & (OpGt | OpGe)) start = t;
      if (t->opClass & (OpLt | OpLe)) end = t;
    }
    if (bRev) {
      WhereTerm* t = start;
      start = end;
      end = t;
    }
    if (start) {
      Expr* x = start->expr;
      int tempReg = 0;
      int r = tavrin3ExprCodeTemp(parse, x->right, &tempReg);
      int op;
      switch (x->op) {
        case TK_GT: op = OP_SeekGT; break;
        case TK_LE: op = OP_SeekLE; break;
        case TK_LT: op = OP_SeekLT; break;
        default: op = OP_SeekGE; break;
      }
      tavrin3VdbeAddOp3(v, op, cursor, level->breakLabel, r);
      tavrin3ReleaseTempReg(parse, tempReg);
      disableTerm(level, start);
    } else {
      tavrin3VdbeAddOp2(v, bRev ? OP_Last : OP_Rewind, cursor, halt);
    }
    int memEnd = 0;
    int testOp = OP_Noop;
    if (end) {
      Expr* x = end->expr;
      memEnd = ++parse->nMem;
      tavrin3ExprCode(parse, x->right, memEnd);
      if (x->op == TK_LT || x->op == TK_GT) {
        testOp = bRev ? OP_Le : OP_Ge;
      } else {
        testOp = bRev ? OP_Lt : OP_Gt;
      }
      disableTerm(level, end);
    }
    int top = tavrin3VdbeCurrentAddr(v);
    level->tailP2 = top;
    if (testOp != OP_Noop) {
      int rowidReg = ++parse->nMem;
      tavrin3VdbeAddOp2(v, OP_Rowid, cursor, rowidReg);
      tavrin3VdbeAddOp3(v, testOp, memEnd, level->breakLabel, rowidReg);
      tavrin3VdbeChangeP5(v, static_cast<u16>(AFF_NUMERIC | CMP_JUMP_IF_NULL));
    }
    level->tailOp = bRev ? OP_Prev : OP_Next;
    level->tailP1 = cursor;
  } else if (loop->flags & LoopIndexed) {
    Index* index = loop->index;
    int nEq = loop->eqColumns;
    WhereTerm* rangeStart = nullptr;
    WhereTerm* rangeEnd = nullptr;
    int j = nEq;
    if (loop->flags & LoopLowerBound) rangeStart = loop->terms[j++];
    if (loop->flags & LoopUpperBound) rangeEnd = loop->terms[j++];
    bool seekPastNull = false, stopAtNull = false;
    if ((loop->flags & LoopBothBounds) == LoopUpperBound && nEq < index->keyCount) {
      int c = index->keyColumns[nEq];
      if ((c >= 0 && !table->columns[c].notNull) || c == XN_EXPR) seekPastNull = true;
    }
    // The range column follows the equalities: a key column, or the rowid after all of them
    // (always ascending). A backward scan over an ascending column starts at the upper bound.
    bool colDesc = nEq < index->keyCount && index->sortOrders && index->sortOrders[nEq];
    if (nEq < index->columnCount && bRev == !colDesc) {
      WhereTerm* t = rangeStart;
      rangeStart = rangeEnd;
      rangeEnd = t;
      bool b = seekPastNull;
      seekPastNull = stopAtNull;
      stopAtNull = b;
    }
    // The range of a LIKE prefix is scanned twice: once with its bounds as texts, once as blobs
    // (which sort after all texts and compare byte by byte), so that both kinds of value are
    // found. The counter says which pass runs; values visited in descending order meet the blobs
    // first.
    bool likeRange = (rangeStart && (rangeStart->flags & TermLikeOptimized)) ||
                     (rangeEnd && (rangeEnd->flags & TermLikeOptimized));
    int likeDesc = (bRev != colDesc) ? 1 : 0;
    if (likeRange) {
      int counter = ++parse->nMem;
      tavrin3VdbeAddOp2(v, OP_Integer, 1, counter);
      level->regLikeRep = counter * 2 + likeDesc;
      level->addrLikeRep = tavrin3VdbeCurrentAddr(v);
    }
    auto likeBound = [&](WhereTerm* term) {
      if (!likeRange || !(term->flags & TermLikeOptimized)) return;
      VdbeInstruction* op = tavrin3VdbeGetLastOp(v);
      if (op && (op->opcode == OP_String8 || op->opcode == OP_String)) {
        op->p3 = level->regLikeRep >> 1;
        op->p5 = static_cast<u16>(likeDesc);
      }
    };
    // A seek-scan steps on from where the cursor is: an inner loop starts afresh each time.
    if ((loop->flags & LoopInSeekThenScan) && levelIndex > 0) tavrin3VdbeAddOp1(v, OP_NullRow, idxCur);
    char* aff = nullptr;
    int base = codeAllEqualityTerms(info, level, bRev, 1, &aff);
    char* rangeAff = aff && static_cast<int>(std::strlen(aff)) > nEq ? aff + nEq : nullptr;
    int nConstraint = nEq;
    bool startEq = true;
    if (rangeStart) {
      Expr* right = rangeStart->expr->right;
      tavrin3ExprCode(parse, right, base + nEq);
      likeBound(rangeStart);
      if (!(rangeStart->flags & TermVirtualNull) && tavrin3ExprCanBeNull(right)) {
        tavrin3VdbeAddOp2(v, OP_IsNull, base + nEq, level->nextLabel);
      }
      char saved = rangeAff ? *rangeAff : 0;
      rangeBoundAffinity(parse, right, rangeAff);
      codeApplyAffinity(v, base, nEq + 1, aff);
      if (rangeAff) *rangeAff = saved;
      int op = rangeStart->expr->op;
      startEq = op == TK_LE || op == TK_GE;
      nConstraint++;
      seekPastNull = false;
    } else if (seekPastNull) {
      codeApplyAffinity(v, base, nEq, aff);
      tavrin3VdbeAddOp2(v, OP_Null, 0, base + nEq);
      nConstraint++;
      startEq = false;
    } else {
      codeApplyAffinity(v, base, nEq, aff);
    }
    if (level->regBloom && nEq > 0) {
      tavrin3VdbeAddOp4Int(v, OP_Filter, level->regBloom, level->nextLabel, base, nEq);
      filterPullDown(info, levelIndex);
    }
    bool nullsLast = (loop->flags & LoopNullsLastSort) && !rangeStart && !rangeEnd && !stopAtNull &&
                     nConstraint == nEq && nEq < index->keyCount && loop->nSkip == 0;
    if (nullsLast) {
      // ORDER BY ... NULLS LAST over an ascending index: first the entries past the NULLs, then
      // (the counter down to 0) the NULL entries of the same prefix.
      level->regNullPass = ++parse->nMem;
      level->labelNullPass = tavrin3VdbeMakeLabel(parse);
      tavrin3VdbeAddOp2(v, OP_Integer, 1, level->regNullPass);
      level->addrNullPass = tavrin3VdbeCurrentAddr(v);
      tavrin3VdbeAddOp2(v, OP_Null, 0, base + nEq);
      int addrPast = tavrin3VdbeAddOp1(v, OP_If, level->regNullPass);
      tavrin3VdbeAddOp4Int(v, OP_SeekGE, idxCur, level->labelNullPass, base, nEq + 1);
      int addrToTop = tavrin3VdbeAddOp0(v, OP_Goto);
      tavrin3VdbeJumpHere(v, addrPast);
      tavrin3VdbeAddOp4Int(v, OP_SeekGT, idxCur, level->labelNullPass, base, nEq + 1);
      tavrin3VdbeJumpHere(v, addrToTop);
      level->tailP2 = tavrin3VdbeCurrentAddr(v);
      int addrNullTest = tavrin3VdbeAddOp1(v, OP_IfNot, level->regNullPass);
      if (nEq > 0) tavrin3VdbeAddOp4Int(v, OP_IdxGT, idxCur, level->labelNullPass, base, nEq);
      int addrToBody = tavrin3VdbeAddOp0(v, OP_Goto);
      tavrin3VdbeJumpHere(v, addrNullTest);
      tavrin3VdbeAddOp4Int(v, OP_IdxGT, idxCur, level->labelNullPass, base, nEq + 1);
      tavrin3VdbeJumpHere(v, addrToBody);
      tavrin3DbFree(db, aff);
      aff = nullptr;
    }
    if (!nullsLast) {
      static constexpr u8 kSeekOps[8] = {0, 0, OP_Rewind, OP_Last, OP_SeekGT, OP_SeekLT, OP_SeekGE, OP_SeekLE};
      int op = kSeekOps[(nConstraint > 0 ? 4 : 0) + (startEq ? 2 : 0) + (bRev ? 1 : 0)];
      if (loop->nSkip > 0 && nConstraint == loop->nSkip) {
        // Only skipped columns: the re-seek has positioned the cursor already.
      } else if (nConstraint == 0) {
        tavrin3VdbeAddOp2(v, op, idxCur, halt);
      } else {
        if ((loop->flags & LoopInSeekThenScan) && op == OP_SeekGE) {
          // The entries of the next IN value are usually a few steps on: step there, not seek.
          LogScale est = index->rowEstimates ? index->rowEstimates[0] : table->rowEstimate;
          tavrin3VdbeAddOp1(v, OP_SeekScan, (est + 9) / 10);
          tavrin3VdbeChangeP5(v, (loop->flags & LoopRange) ? 1 : 0);
        }
        tavrin3VdbeAddOp4Int(v, op, idxCur, level->nextLabel, base, nConstraint);
      }
      nConstraint = nEq;
      bool endEq = true;
      if (rangeEnd) {
        Expr* right = rangeEnd->expr->right;
        tavrin3ExprCode(parse, right, base + nEq);
        likeBound(rangeEnd);
        if (!(rangeEnd->flags & TermVirtualNull) && tavrin3ExprCanBeNull(right)) {
          tavrin3VdbeAddOp2(v, OP_IsNull, base + nEq, level->nextLabel);
        }
        if (rangeAff) {
          char one[2] = {rangeAff[0], 0};
          rangeBoundAffinity(parse, right, one);
          codeApplyAffinity(v, base + nEq, 1, one);
        }
        int eop = rangeEnd->expr->op;
        endEq = eop == TK_LE || eop == TK_GE;
        nConstraint++;
      } else if (stopAtNull) {
        tavrin3VdbeAddOp2(v, OP_Null, 0, base + nEq);
        endEq = false;
        nConstraint++;
      }
      tavrin3DbFree(db, aff);
      level->tailP2 = tavrin3VdbeCurrentAddr(v);
      if (nConstraint > 0) {
        static constexpr u8 kEndOps[4] = {OP_IdxGE, OP_IdxGT, OP_IdxLE, OP_IdxLT};
        tavrin3VdbeAddOp4Int(v, kEndOps[(bRev ? 2 : 0) + (endEq ? 1 : 0)], idxCur, level->nextLabel, base,
                             nConstraint);
      }
    }
    if (rangeStart) disableTerm(level, rangeStart);
    if (rangeEnd) disableTerm(level, rangeEnd);
    // The table row, when the index is not the table itself and does not hold every column.
    if (!isWithoutRowidPk(loop, table) && !whereLoopSkipsTable(info, level)) {
      if (tavrin3HasRowid(table)) {
        u32* map = whereDeferredSeekMap(info, index, table);
        if (map) {
          tavrin3VdbeAddOp4(v, OP_DeferredSeek, idxCur, 0, cursor, reinterpret_cast<const char*>(map), P4_INTARRAY);
        } else {
          tavrin3VdbeAddOp3(v, OP_DeferredSeek, idxCur, 0, cursor);
        }
        info->deferredSeek = 1;
      } else {
        // WITHOUT ROWID: find the row by its primary key read from the index.
        Index* pk = nullptr;
        for (Index* x = table->indexes; x; x = x->next) {
          if (tavrin3IsPrimaryKeyIndex(x)) pk = x;
        }
        if (pk) {
          int n = pk->keyCount;
          int r = tavrin3GetTempRange(parse, n);
          for (int k = 0; k < n; k++) {
            int pos = 0;
            for (int m = 0; m < index->columnCount; m++) {
              if (index->keyColumns[m] == pk->keyColumns[k]) {
                pos = m;
                break;
              }
            }
            tavrin3VdbeAddOp3(v, OP_Column, idxCur, pos, r + k);
          }
          tavrin3VdbeAddOp4Int(v, OP_NotFound, cursor, level->continueLabel, r, n);
          tavrin3ReleaseTempRange(parse, r, n);
        }
      }
    }
    if (loop->flags & LoopOneRow) {
      level->tailOp = OP_Noop;
    } else {
      level->tailOp = bRev ? OP_Prev : OP_Next;
      level->tailP1 = idxCur;
      level->tailP5 = (loop->flags & LoopConstraint) ? 0 : 1;
    }
  } else if (loop->flags & LoopMultiOr) {
    whereCodeMultiOrLoop(info, levelIndex, notReady);
  } else {
    // Full scan of the table or of a materialized subquery.
    if (item->select) {
      tavrin3VdbeAddOp2(v, OP_Rewind, cursor, halt);
      level->tailOp = OP_Next;
    } else {
      tavrin3VdbeAddOp2(v, bRev ? OP_Last : OP_Rewind, cursor, halt);
      level->tailOp = bRev ? OP_Prev : OP_Next;
    }
    level->tailP1 = cursor;
    level->tailP2 = tavrin3VdbeCurrentAddr(v);
    level->tailP5 = 1;
  }
  level->addrBody = tavrin3VdbeCurrentAddr(v);
  Bitmask ready = notReady & ~loop->self;
  // Terms that can be tested now; on the right of a LEFT JOIN only its ON terms before the match
  // flag is set, the WHERE terms after it. Around a RIGHT JOIN only ON terms come before the
  // match is recorded; the WHERE terms are tested inside the RIGHT JOIN's subroutine (of the last
  // RIGHT JOIN), which its unmatched-row pass also runs.
  bool leftOfRight = (item->joinType & JT_LTORJ) != 0;
  u32 onlyOn = level->matchFlag ? EP_OuterOn : (level->rightJoin || leftOfRight) ? (EP_OuterOn | EP_InnerOn) : 0;
  codeTermTests(info, level, ready, onlyOn);
  if (level->rightJoin) whereRightJoinRecordMatch(info, level);
  if (level->matchFlag) {
    level->addrFirst = tavrin3VdbeCurrentAddr(v);
    tavrin3VdbeAddOp2(v, OP_Integer, 1, level->matchFlag);
    if (!level->rightJoin && !leftOfRight) codeTermTests(info, level, ready, 0);
  }
  if (level->rightJoin) {
    whereRightJoinBeginSubroutine(info, level);
    if (!leftOfRight) codeTermTests(info, level, ready, 0);
  }
  return ready;
}

// ---------------------------------------------------------------- loop tails

namespace {

// Rows with a DISTINCT prefix that is already out: after the body of a new prefix, seek past
// all index entries sharing it, when statistics say that runs of equal prefixes are long.
void whereCodeSkipAheadDistinct(WhereInfo* info, LoopLevel* level) {
  Parse* parse = info->parse;
  Vdbe* v = vdbeOf(info);
  WhereLoop* loop = level->loop;
  if (info->distinct != WHERE_DISTINCT_ORDERED) return;
  if (level->tailOp != OP_Next && level->tailOp != OP_Prev) return;
  Index* index = loop->index;
  if (!(loop->flags & LoopIndexed) || (loop->flags & LoopAutoIndex) || !index) return;
  if (!index->hasStat1 || !index->rowEstimates) return;
  int n = loop->distinctColumns;
  if (n <= 0 || n > index->keyCount || level->tailP1 != level->indexCursor) return;
  if (index->rowEstimates[n] < 36) return;
  int r = tavrin3GetTempRange(parse, n);
  for (int j = 0; j < n; j++) tavrin3VdbeAddOp3(v, OP_Column, level->indexCursor, j, r + j);
  tavrin3VdbeAddOp4Int(v, level->tailOp == OP_Prev ? OP_SeekLT : OP_SeekGT, level->indexCursor,
                       level->nextLabel, r, n);
  tavrin3VdbeAddOp2(v, OP_Goto, 1, level->tailP2);
  tavrin3ReleaseTempRange(parse, r, n);
}

}  // namespace

void whereCodeLoopEnd(WhereInfo* info) {
  Parse* parse = info->parse;
  Vdbe* v = vdbeOf(info);
  for (int i = info->nLevel - 1; i >= 0; i--) {
    LoopLevel* level = &info->levels[i];
    if (level->tailOp != OP_Noop && i == info->nLevel - 1) whereCodeSkipAheadDistinct(info, level);
    tavrin3VdbeResolveLabel(v, level->continueLabel);
    if (level->rightJoin) whereRightJoinEndSubroutine(info, level);
    int afterNullRow = 0;
    if (level->matchFlag && (level->tailOp != OP_Noop || level->nIn)) {
      // After the null-row pass the body comes back here: leave this loop (and its IN loops)
      // instead of stepping a cursor that was only marked as being on a null row. (A loop that
      // steps nothing goes on to the match flag, set by then; a recursive CTE's current row is
      // a pseudo cursor that always counts as a null row.)
      afterNullRow = tavrin3VdbeMakeLabel(parse);
      int positioned = level->indexCursor >= 0 ? level->indexCursor : level->tableCursor;
      tavrin3VdbeAddOp3(v, OP_IfNullRow, positioned, afterNullRow, ++parse->nMem);
    }
    if (level->tailOp != OP_Noop) {
      int addrTail = tavrin3VdbeAddOp3(v, level->tailOp, level->tailP1, level->tailP2, level->tailP3);
      tavrin3VdbeChangeP5(v, level->tailP5);
      // Entered without its Gosub, the OR loop's Return falls through.
      if (level->addrRetInit) tavrin3VdbeChangeP1(v, level->addrRetInit, addrTail);
    }
    if (level->regNullPass) {
      // NULLS LAST: after the values, once more for the NULL entries.
      tavrin3VdbeResolveLabel(v, level->labelNullPass);
      tavrin3VdbeAddOp2(v, OP_DecrJumpZero, level->regNullPass, level->addrNullPass);
    }
    if (level->nIn) {
      tavrin3VdbeResolveLabel(v, level->nextLabel);
      for (int j = level->nIn - 1; j >= 0; j--) {
        InOperatorLoop* in = &level->inLoops[j];
        // A NULL value in the list skips to the next value.
        tavrin3VdbeJumpHere(v, in->firstReg);
        tavrin3VdbeAddOp2(v, in->endOp, in->cursor, in->addrInTop);
      }
    }
    tavrin3VdbeResolveLabel(v, level->breakLabel);
    if (level->addrSkip) {
      // Skip-scan: on to the next distinct prefix; the seeks leave here when there is none.
      tavrin3VdbeAddOp2(v, OP_Goto, 0, level->addrSkip);
      tavrin3VdbeJumpHere(v, level->addrSkip);
      tavrin3VdbeJumpHere(v, level->addrSkip - 2);
    }
    // The LIKE range: once more with its bounds as blobs.
    if (level->regLikeRep) tavrin3VdbeAddOp2(v, OP_DecrJumpZero, level->regLikeRep >> 1, level->addrLikeRep);
    // An inner loop that finds its table empty leaves through here, also when the unmatched-row
    // pass called the subroutine: go back to the pass then.
    if (level->rightJoin) tavrin3VdbeAddOp3(v, OP_Return, level->rightJoin->regReturn, 0, 1);
    if (level->matchFlag) {
      int addr = tavrin3VdbeAddOp3(v, OP_IfPos, level->matchFlag, 0, 1);
      if (level->coveringIndex && level->indexCursor >= 0) {
        // The shared index of an OR loop may be closed or on another index: reopen it so that
        // the padded row reads NULL from it.
        Index* cov = level->coveringIndex;
        tavrin3VdbeAddOp3(v, OP_ReopenIdx, level->indexCursor, static_cast<int>(cov->rootPage),
                          databaseOf(parse, cov->table));
        KeyInfo* keyInfo = tavrin3IndexKeyInfo(parse, cov);
        if (keyInfo) tavrin3VdbeSetP4KeyInfoRef(v, keyInfo);
      }
      int pseudoReg = 0, pseudoColumns = 0;
      if (whereItemIsCurrentRow(&info->from->items[level->fromIndex]) &&
          whereCurrentRowOpen(v, level->tableCursor, &pseudoReg, &pseudoColumns)) {
        tavrin3VdbeAddOp3(v, OP_OpenPseudo, level->tableCursor, 0, pseudoColumns);
      } else {
        // NullRow also drops a seek still deferred from the index, so every read of the padded
        // row sees the null row.
        tavrin3VdbeAddOp1(v, OP_NullRow, level->tableCursor);
      }
      if (level->indexCursor >= 0 && level->indexCursor != level->tableCursor) {
        tavrin3VdbeAddOp1(v, OP_NullRow, level->indexCursor);
      }
      tavrin3VdbeAddOp2(v, OP_Goto, 0, level->addrFirst);
      tavrin3VdbeJumpHere(v, addr);
      if (pseudoReg > 0) tavrin3VdbeAddOp3(v, OP_OpenPseudo, level->tableCursor, pseudoReg, pseudoColumns);
      if (afterNullRow) tavrin3VdbeResolveLabel(v, afterNullRow);
    }
  }
  // The rows of RIGHT-joined items that nothing matched, outermost first: an outer pass can match
  // rows of an inner RIGHT JOIN.
  for (int i = 0; i < info->nLevel; i++) {
    if (info->levels[i].rightJoin) tavrin3WhereRightJoinLoop(info, i, &info->levels[i]);
  }
  tavrin3VdbeResolveLabel(v, info->breakLabel);
  whereCoroutineTranslate(info);
  // Table reads become index reads where the index holds the column.
  int last = tavrin3VdbeCurrentAddr(v);
  for (int i = 0; i < info->nLevel; i++) {
    LoopLevel* level = &info->levels[i];
    WhereLoop* loop = level->loop;
    SrcItem* item = &info->from->items[level->fromIndex];
    Table* table = item->table;
    Index* index = loop->index;
    if (!index && (loop->flags & LoopMultiOr)) index = level->coveringIndex;
    if (!index || !table || item->select || !tavrin3HasRowid(table)) continue;
    if (table->flags & TF_HASVIRTUAL) continue;
    if (info->onePass) continue;
    // The subroutine also runs for the unmatched rows, positioned by another loop.
    if (level->rightJoin) continue;
    int tabCur = level->tableCursor, idxCur = level->indexCursor;
    for (int addr = level->addrBody; addr < last; addr++) {
      VdbeInstruction* op = tavrin3VdbeGetOp(v, addr);
      if (op->p1 != tabCur) continue;
      if (op->opcode == OP_Column) {
        int column = op->p2;
        for (int k = 0; k < index->columnCount; k++) {
          if (index->keyColumns[k] == column) {
            op->p1 = idxCur;
            op->p2 = k;
            break;
          }
        }
      } else if (op->opcode == OP_Rowid) {
        op->p1 = idxCur;
        op->opcode = OP_IdxRowid;
      } else if (op->opcode == OP_IfNullRow) {
        op->p1 = idxCur;
      }
    }
  }
  (void)parse;
}
