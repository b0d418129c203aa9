// Loop code of FROM subqueries: the call of a materialized subquery's filler before its loop
// starts (and the second cursor of a table another item filled), the head and tail of a loop
// over a co-routine, the fill of an automatic index by running the co-routine, and the rewrite
// of the co-routine cursor's column reads into copies of its current row.
#include "api/connection.h"
#include "sql/expr_code.h"
#include "sql/select_int.h"
#include "sql/where_int.h"
#include "vm/vdbe.h"

namespace {

FromSubqueryCode* codeOf(WhereInfo* info, const LoopLevel* level) {
  const SrcItem* item = &info->from->items[level->fromIndex];
  if (!item->select) return nullptr;
  return selectFromSubqueryCode(info->parse, item->cursor);
}

}  // namespace

void whereCodeSubqueryFill(WhereInfo* info, LoopLevel* level) {
  FromSubqueryCode* c = codeOf(info, level);
  if (!c || c->viaCoroutine) return;
  Vdbe* v = info->parse->vdbe;
  int addrOnce = c->correlated ? 0 : tavrin3VdbeAddOp0(v, OP_Once);
  tavrin3VdbeAddOp2(v, OP_Gosub, c->regReturn, c->addrFill);
  if (c->dupOf >= 0) tavrin3VdbeAddOp2(v, OP_OpenDup, c->cursor, c->dupOf);
  if (addrOnce) tavrin3VdbeJumpHere(v, addrOnce);
}

bool whereCodeCoroutineHead(WhereInfo* info, LoopLevel* level) {
  FromSubqueryCode* c = codeOf(info, level);
  if (!c || !c->viaCoroutine || (level->loop->flags & LoopAutoIndex)) return false;
  Vdbe* v = info->parse->vdbe;
  // Restarted each time the loop starts: the co-routine runs from its first row again.
  tavrin3VdbeAddOp3(v, OP_InitCoroutine, c->regReturn, 0, c->addrFill);
  int addrYield = tavrin3VdbeAddOp2(v, OP_Yield, c->regReturn, level->breakLabel);
  level->tailOp = OP_Goto;
  level->tailP1 = 0;
  level->tailP2 = addrYield;
  level->tailP3 = 0;
  level->tailP5 = 0;
  return true;
}

int whereAutoIndexScanStart(WhereInfo* info, LoopLevel* level, int addrDone) {
  Vdbe* v = info->parse->vdbe;
  FromSubqueryCode* c = codeOf(info, level);
  if (!c || !c->viaCoroutine) {
    tavrin3VdbeAddOp2(v, OP_Rewind, level->tableCursor, addrDone);
    return tavrin3VdbeCurrentAddr(v);
  }
  tavrin3VdbeAddOp3(v, OP_InitCoroutine, c->regReturn, 0, c->addrFill);
  return tavrin3VdbeAddOp2(v, OP_Yield, c->regReturn, addrDone);
}

void whereAutoIndexScanEnd(WhereInfo* info, LoopLevel* level, int addrTop, int indexCursor) {
  Vdbe* v = info->parse->vdbe;
  FromSubqueryCode* c = codeOf(info, level);
  if (!c || !c->viaCoroutine) {
    tavrin3VdbeAddOp2(v, OP_Next, level->tableCursor, addrTop);
    tavrin3VdbeChangeP5(v, 3);  // automatic-index step counter
    return;
  }
  // The fill read the current row of the co-routine: its registers, and a counter of the index
  // for the row number.
  int tabCur = level->tableCursor;
  int last = tavrin3VdbeCurrentAddr(v);
  for (int addr = addrTop + 1; addr < last; addr++) {
    VdbeInstruction* op = tavrin3VdbeGetOp(v, addr);
    if (op->p1 != tabCur) continue;
    if (op->opcode == OP_Column) {
      op->opcode = OP_Copy;
      op->p1 = c->regResult + op->p2;
      op->p2 = op->p3;
      op->p3 = 0;
      op->p5 = 0;
    } else if (op->opcode == OP_Rowid) {
      op->opcode = OP_Sequence;
      op->p1 = indexCursor;
    }
  }
  tavrin3VdbeAddOp2(v, OP_Goto, 0, addrTop);
}

void whereCoroutineTranslate(WhereInfo* info) {
  Vdbe* v = info->parse->vdbe;
  int last = tavrin3VdbeCurrentAddr(v);
  for (int i = 0; i < info->nLevel; i++) {
    LoopLevel* level = &info->levels[i];
    FromSubqueryCode* c = codeOf(info, level);
    if (!c || !c->viaCoroutine) continue;
    int tabCur = level->tableCursor;
    WhereLoop* loop = level->loop;
    bool viaIndex = (loop->flags & LoopAutoIndex) && loop->index && level->indexCursor >= 0;
    for (int addr = info->addrTop; addr < last; addr++) {
      VdbeInstruction* op = tavrin3VdbeGetOp(v, addr);
      if (viaIndex && op->opcode == OP_DeferredSeek && op->p3 == tabCur) {
        // The automatic index holds every column: no table row to position.
        op->opcode = OP_Noop;
        continue;
      }
      if (op->p1 != tabCur) continue;
      if (op->opcode == OP_Column) {
        if (viaIndex) {
          Index* index = loop->index;
          for (int k = 0; k < index->columnCount; k++) {
            if (index->keyColumns[k] == op->p2) {
              op->p1 = level->indexCursor;
              op->p2 = k;
              break;
            }
          }
        } else {
          op->opcode = OP_Copy;
          op->p1 = c->regResult + op->p2;
          op->p2 = op->p3;
          op->p3 = 0;
          op->p5 = 0;
        }
      } else if (op->opcode == OP_Rowid) {
        if (viaIndex) {
          op->opcode = OP_IdxRowid;
          op->p1 = level->indexCursor;
        } else {
          op->opcode = OP_Null;
          op->p1 = 0;
          op->p3 = 0;
        }
      } else if (op->opcode == OP_NullRow || op->opcode == OP_IfNullRow) {
        if (viaIndex) op->p1 = level->indexCursor;
      }
    }
  }
}
