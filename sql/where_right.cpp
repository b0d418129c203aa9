// RIGHT and FULL joins. The right operand of a RIGHT JOIN is looped over inside the loops of the
// items to its left, as for an inner join; the key of each of its rows that passes the ON
// clause is recorded in a match table. The inner loops and the body form a subroutine. After all
// loops, a second loop over the right operand alone calls that subroutine for every row whose key
// is not in the match table, with the items to the left on NULL rows.
#include <array>
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "sql/build.h"
#include "sql/expr_code.h"
#include "sql/schema.h"
#include "sql/tree_build.h"
#include "sql/where_int.h"
#include "vm/record.h"
#include "vm/vdbe.h"

namespace {

// 64 K: the filter answers most lookups of rows that no left row matched without touching the
// match table, which only grows as rows match.
constexpr int kMatchBloomBytes = 65536;

// The key that identifies a row of the item: its rowid (a rowid table, or the ephemeral table
// of a subquery), or the primary key of a WITHOUT ROWID table.
Index* withoutRowidKey(const SrcItem* item) {
  Table* table = item->table;
  if (item->select || !table || !tavrin3IsOrdinaryTable(table) || tavrin3HasRowid(table)) return nullptr;
  return tavrin3PrimaryKeyIndex(table);
}

int keyWidth(const SrcItem* item) {
  Index* pk = withoutRowidKey(item);
  return pk ? pk->keyCount : 1;
}

// Loads the key of the row the item's table cursor is on into `width` registers from `first`.
void loadRowKey(Parse* parse, const SrcItem* item, int cursor, int first) {
  Vdbe* v = parse->vdbe;
  Index* pk = withoutRowidKey(item);
  if (!pk) {
    tavrin3VdbeAddOp2(v, OP_Rowid, cursor, first);
    return;
  }
  for (int j = 0; j < pk->keyCount; j++) {
    tavrin3ExprCodeGetColumnOfTable(v, item->table, cursor, pk->keyColumns[j], first + j);
  }
}

}  // namespace

bool whereCurrentRowOpen(Vdbe* v, int cursor, int* reg, int* nCol) {
  for (int addr = tavrin3VdbeCurrentAddr(v) - 1; addr >= 0; addr--) {
    const VdbeInstruction* op = tavrin3VdbeGetOp(v, addr);
    // (Not one that blanked the row: those read no register.)
    if (op->opcode == OP_OpenPseudo && op->p1 == cursor && op->p2 > 0) {
      *reg = op->p2;
      *nCol = op->p3;
      return true;
    }
  }
  return false;
}

void whereRightJoinOpen(WhereInfo* info, LoopLevel* level) {
  Parse* parse = info->parse;
  tavrin3_db* db = parse->db;
  Vdbe* v = parse->vdbe;
  SrcItem* item = &info->from->items[level->fromIndex];
  auto* rj = static_cast<RightJoinState*>(whereMalloc(info, sizeof(RightJoinState)));
  if (!rj) return;
  level->rightJoin = rj;
  int width = keyWidth(item);
  KeyInfo* key = tavrin3KeyInfoAlloc(db, width, 0);
  if (!key) {
    tavrin3OomFault(db);
    return;
  }
  if (Index* pk = withoutRowidKey(item)) {
    for (int j = 0; j < width; j++) {
      const char* name = pk->collations ? pk->collations[j] : nullptr;
      if (name && tavrin3_stricmp(name, "BINARY") != 0) key->collations[j] = tavrin3GetCollSeq(parse, db->encoding, nullptr, name);
      key->sortFlags[j] = pk->sortOrders ? pk->sortOrders[j] : 0;
    }
  }
  rj->matchCursor = parse->nTab++;
  tavrin3VdbeAddOp4(v, OP_OpenEphemeral, rj->matchCursor, width, 0, reinterpret_cast<const char*>(key), P4_KEYINFO);
  rj->regBloom = ++parse->nMem;
  tavrin3VdbeAddOp2(v, OP_Blob, kMatchBloomBytes, rj->regBloom);
  rj->regReturn = ++parse->nMem;
  tavrin3VdbeAddOp2(v, OP_Null, 0, rj->regReturn);
  // The unmatched rows are read through the table cursor by the same body: no index-only reads.
  level->loop->flags &= ~LoopCoveringIndex;
  // The unmatched rows arrive after all others, in no particular order.
  info->orderBySatisfied = 0;
  info->sorted = 0;
  info->orderedInnerLoop = 0;
  if (info->flags & WHERE_WantDistinct) info->distinct = WHERE_DISTINCT_UNORDERED;
}

void whereRightJoinRecordMatch(WhereInfo* info, LoopLevel* level) {
  RightJoinState* rj = level->rightJoin;
  if (!rj) return;
  Parse* parse = info->parse;
  Vdbe* v = parse->vdbe;
  SrcItem* item = &info->from->items[level->fromIndex];
  int width = keyWidth(item);
  int first = tavrin3GetTempRange(parse, width + 1);
  int record = first + width;
  loadRowKey(parse, item, level->tableCursor, first);
  int addrFound = tavrin3VdbeAddOp4Int(v, OP_Found, rj->matchCursor, 0, first, width);
  tavrin3VdbeAddOp3(v, OP_MakeRecord, first, width, record);
  tavrin3VdbeAddOp4Int(v, OP_IdxInsert, rj->matchCursor, record, first, width);
  tavrin3VdbeAddOp4Int(v, OP_FilterAdd, rj->regBloom, 0, first, width);
  tavrin3VdbeJumpHere(v, addrFound);
  tavrin3ReleaseTempRange(parse, first, width + 1);
}

void whereRightJoinBeginSubroutine(WhereInfo* info, LoopLevel* level) {
  RightJoinState* rj = level->rightJoin;
  if (!rj) return;
  Parse* parse = info->parse;
  rj->addrSubrtn = tavrin3VdbeAddOp2(parse->vdbe, OP_BeginSubrtn, 0, rj->regReturn) + 1;
  parse->withinRJSubrtn++;
}

void whereRightJoinEndSubroutine(WhereInfo* info, LoopLevel* level) {
  RightJoinState* rj = level->rightJoin;
  if (!rj) return;
  Parse* parse = info->parse;
  rj->endSubrtn = tavrin3VdbeAddOp3(parse->vdbe, OP_Return, rj->regReturn, rj->addrSubrtn, 1);
  if (parse->withinRJSubrtn > 0) parse->withinRJSubrtn--;
}

void tavrin3WhereRightJoinLoop(WhereInfo* info, int levelIndex, LoopLevel* level) {
  RightJoinState* rj = level->rightJoin;
  Parse* parse = info->parse;
  tavrin3_db* db = parse->db;
  Vdbe* v = parse->vdbe;
  if (!rj || parse->nErr || db->mallocFailed) return;
  SrcItem* item = &info->from->items[level->fromIndex];
  tavrin3VdbeExplain(parse, 1, "RIGHT-JOIN %s", item->table ? item->table->name : "");

  // Every item to the left is on a NULL row for the whole pass.
  Bitmask outer = 0;
  std::array<int, kBitmaskBits> pseudoReg{};
  std::array<int, kBitmaskBits> pseudoColumns{};
  for (int k = 0; k < levelIndex; k++) {
    LoopLevel* left = &info->levels[k];
    outer |= left->loop->self;
    if (whereItemIsCurrentRow(&info->from->items[left->fromIndex]) &&
        whereCurrentRowOpen(v, left->tableCursor, &pseudoReg[k], &pseudoColumns[k])) {
      tavrin3VdbeAddOp3(v, OP_OpenPseudo, left->tableCursor, 0, pseudoColumns[k]);
      continue;
    }
    tavrin3VdbeAddOp1(v, OP_NullRow, left->tableCursor);
    if (left->indexCursor >= 0 && left->indexCursor != left->tableCursor) {
      tavrin3VdbeAddOp1(v, OP_NullRow, left->indexCursor);
    }
  }

  // The WHERE terms that need nothing but those NULL rows and this item restrict the pass (and
  // may give its loop an index). They are tested again inside the subroutine, so the copy only
  // saves work. Not when a later RIGHT JOIN still follows: a row rejected here may yet match
  // there.
  Expr* condition = nullptr;
  Bitmask usable = outer | level->loop->self;
  if (!(item->joinType & JT_LTORJ)) {
    WhereClause* clause = &info->clause;
    for (int i = 0; i < clause->nTerm; i++) {
      WhereTerm* term = &clause->terms[i];
      if ((term->flags & (TermVirtual | TermVectorSlice)) && !(term->opClass & OpRowVal)) break;
      Expr* e = term->expr;
      if (!e || (e->flags & (EP_OuterOn | EP_InnerOn))) continue;
      if (term->prereqAll & ~usable) continue;
      condition = tavrin3ExprAnd(parse, condition, tavrin3ExprDup(db, e, 0));
    }
  }

  // The loop runs over this item alone, joined to nothing.
  auto* single = static_cast<SrcList*>(tavrin3DbMallocZero(db, sizeof(SrcList) + sizeof(SrcItem)));
  if (!single) {
    tavrin3ExprDelete(db, condition);
    tavrin3VdbeExplainPop(parse);
    return;
  }
  single->count = single->capacity = 1;
  std::memcpy(&single->items[0], item, sizeof(SrcItem));
  single->items[0].joinType = 0;
  WhereInfo* sub = tavrin3WhereBegin(parse, single, condition, nullptr, nullptr, nullptr, WHERE_RightJoin, 0);
  if (sub) {
    int width = keyWidth(item);
    int first = parse->nMem + 1;
    parse->nMem += width;
    loadRowKey(parse, item, level->tableCursor, first);
    int next = tavrin3WhereContinueLabel(sub);
    tavrin3VdbeAddOp4Int(v, OP_Filter, rj->regBloom, 0, first, width);
    int addrMiss = tavrin3VdbeCurrentAddr(v) - 1;
    tavrin3VdbeAddOp4Int(v, OP_Found, rj->matchCursor, next, first, width);
    tavrin3VdbeJumpHere(v, addrMiss);
    tavrin3VdbeAddOp2(v, OP_Gosub, rj->regReturn, rj->addrSubrtn);
    tavrin3WhereEnd(sub);
  }
  for (int k = 0; k < levelIndex; k++) {
    if (pseudoReg[k] > 0) tavrin3VdbeAddOp3(v, OP_OpenPseudo, info->levels[k].tableCursor, pseudoReg[k], pseudoColumns[k]);
  }
  tavrin3DbFree(db, single);
  tavrin3ExprDelete(db, condition);
  tavrin3VdbeExplainPop(parse);
}
