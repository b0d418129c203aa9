// Making a program ready to run, its cursors and frames, and disposing of it.
#include <cstring>

#include "btree/btree.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "sql/parse_ctx.h"
#include "vm/record.h"
#include "vm/sorter.h"
#include "vm/vtab.h"
#include "vm/vdbe_int.h"

namespace {

// Replaces label operands by addresses and works out the read-only / reader flags.
// Every opcode that jumps is marked in the property table, whatever its number.
void resolveP2Values(Vdbe* v, Parse* parse, int* maxArgs) {
  v->readOnly = 1;
  v->isReader = 0;
  int* labels = parse ? parse->labels : nullptr;
  int labelCount = parse ? parse->nLabelAlloc : 0;
  auto resolve = [&](int* operand) {
    if (*operand >= 0) return;
    int k = ~*operand;
    *operand = (labels && k < labelCount && labels[k] >= 0) ? labels[k] : v->instructionCount;
  };
  for (int i = v->instructionCount - 1; i >= 0; i--) {
    VdbeInstruction* x = &v->instructions[i];
    switch (x->opcode) {
      case OP_Transaction:
        if (x->p2 != 0) v->readOnly = 0;
        v->isReader = 1;
        break;
      case OP_AutoCommit:
      case OP_Savepoint:
        v->isReader = 1;
        break;
      case OP_Checkpoint:
      case OP_JournalMode:
      case OP_Vacuum:
        v->readOnly = 0;
        v->isReader = 1;
        break;
      case OP_VUpdate:
        if (x->p2 > *maxArgs) *maxArgs = x->p2;
        break;
      case OP_VFilter:
        if (i > 0 && x[-1].opcode == OP_Integer && x[-1].p1 > *maxArgs) *maxArgs = x[-1].p1;
        break;
      default:
        break;
    }
    u8 props = tavrin3OpcodeProperty(x->opcode);
    if (props & OPFLG_JUMP) resolve(&x->p2);
    if (props & OPFLG_JUMP_ALL) {
      resolve(&x->p1);
      resolve(&x->p3);
    }
  }
  if (parse) {
    tavrin3DbFree(parse->db, parse->labels);
    parse->labels = nullptr;
    parse->nLabel = parse->nLabelAlloc = 0;
  }
}

// Carves n bytes (rounded to 8) from [*free, end); null when they do not fit.
void* carve(u8** free, const u8* end, u64 n) {
  n = (n + 7) & ~static_cast<u64>(7);
  if (static_cast<u64>(end - *free) < n) return nullptr;
  void* p = *free;
  *free += n;
  return p;
}

constexpr const char* kExplainNames[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
constexpr const char* kPlanNames[] = {"id", "parent", "notused", "detail"};

}  // namespace

void tavrin3VdbeMakeReady(Vdbe* v, Parse* parse) {
  tavrin3_db* db = v->connection;
  int nMem = parse ? parse->nMem : 0;
  int nCursor = parse ? parse->nTab : 0;
  int nVar = parse ? parse->nVar : 0;
  int maxArgs = parse ? parse->maxArgCount : 0;
  if (parse) {
    v->parameterNames = parse->paramNames;
    v->parameterNameCount = parse->nParamNames;
    parse->paramNames = nullptr;
    parse->nParamNames = 0;
    v->mayAbort = parse->mayAbort;
    v->usesStatementJournal = parse->isMultiWrite && parse->mayAbort;
  }
  nMem += nCursor;
  if (nCursor == 0 && nMem > 0) nMem++;
  resolveP2Values(v, parse, &maxArgs);
  u8 explain = parse ? parse->explain : 0;
  if (explain && nMem < 10) nMem = 10;
  v->explain = explain;

  // Run-time arrays go into the slack of the instruction array first.
  u8* free = reinterpret_cast<u8*>(v->instructions ? &v->instructions[v->instructionCount] : nullptr);
  const u8* end = reinterpret_cast<u8*>(v->instructions ? &v->instructions[v->instructionCapacity] : nullptr);
  if (free) {
    uintptr_t mis = reinterpret_cast<uintptr_t>(free) & 7;
    if (mis) free += 8 - mis;
    if (free > end) free = const_cast<u8*>(end);
  }
  const u64 sizes[4] = {sizeof(Mem) * static_cast<u64>(nMem), sizeof(Mem) * static_cast<u64>(nVar),
                        sizeof(Mem*) * static_cast<u64>(maxArgs), sizeof(VdbeCursor*) * static_cast<u64>(nCursor)};
  void* arrays[4] = {};
  u64 rest = 0;
  for (int i = 0; i < 4; i++) {
    arrays[i] = free ? carve(&free, end, sizes[i]) : nullptr;
    if (!arrays[i]) rest += (sizes[i] + 7) & ~static_cast<u64>(7);
  }
  if (rest) {
    v->freeBlock = tavrin3DbMallocZero(db, rest);
    u8* block = static_cast<u8*>(v->freeBlock);
    const u8* blockEnd = block ? block + rest : nullptr;
    for (int i = 0; i < 4 && block; i++) {
      if (!arrays[i]) arrays[i] = carve(&block, blockEnd, sizes[i]);
    }
  }
  if (db->mallocFailed || (rest && !v->freeBlock)) {
    v->registerCount = v->varCount = 0;
    v->cursorCount = 0;
    v->registers = nullptr;
    v->variables = nullptr;
    v->argScratch = nullptr;
    v->cursors = nullptr;
  } else {
    v->registers = static_cast<Mem*>(arrays[0]);
    v->variables = static_cast<Mem*>(arrays[1]);
    v->argScratch = static_cast<Mem**>(arrays[2]);
    v->cursors = static_cast<VdbeCursor**>(arrays[3]);
    v->registerCount = nMem;
    v->varCount = static_cast<i16>(nVar);
    v->cursorCount = nCursor;
    v->maxArgCount = maxArgs;
    for (int i = 0; i < nVar; i++) tavrin3VdbeMemInit(&v->variables[i], db, MEM_Null);
    for (int i = 0; i < nMem; i++) tavrin3VdbeMemInit(&v->registers[i], db, MEM_Undefined);
    for (int i = 0; i < nCursor; i++) v->cursors[i] = nullptr;
  }
  if (explain) {
    int count = explain == 2 ? 4 : 8;
    tavrin3VdbeSetNumCols(v, count);
    for (int i = 0; i < count; i++) {
      (void)tavrin3VdbeSetColName(v, i, 0, explain == 2 ? kPlanNames[i] : kExplainNames[i], TAVRIN_STATIC);
    }
  }
  v->parse = nullptr;
  v->cacheCounter = 1;
  v->pc = -1;
  v->resultCode = TAVRIN_OK;
  v->errorAction = OE_Abort;
  v->minWriteFileFormat = 255;
  v->state = VDBE_READY_STATE;
  v->changeCount = 0;
  v->fkCounter = 0;
  v->statementIndex = 0;
  v->listIndex = 0;
}

// ---------------------------------------------------------------- cursors

VdbeCursor* vdbeAllocateCursor(Vdbe* v, int slot, int fieldCount, u8 kind) {
  if (slot < 0 || slot >= v->cursorCount) return nullptr;
  Mem* mem = slot > 0 ? &v->registers[v->registerCount - slot] : &v->registers[0];
  if (v->cursors[slot]) {
    tavrin3VdbeFreeCursorNN(v, v->cursors[slot]);
    v->cursors[slot] = nullptr;
  }
  u64 header = (sizeof(VdbeCursor) + 7) & ~static_cast<u64>(7);
  u64 arrays = (8 * static_cast<u64>(fieldCount) + 4 + 7) & ~static_cast<u64>(7);
  u64 size = header + arrays + (kind == CURTYPE_BTREE ? static_cast<u64>(btreeCursorSize()) : 0);
  if (size > 0x7fffffff) return nullptr;
  if (mem->allocSize < static_cast<int>(size)) {
    if (tavrin3VdbeMemClearAndResize(mem, static_cast<int>(size)) != TAVRIN_OK) return nullptr;
  }
  u8* block = reinterpret_cast<u8*>(mem->allocation);
  mem->flags = MEM_Undefined;
  mem->data = mem->allocation;
  auto* c = reinterpret_cast<VdbeCursor*>(block);
  memset(c, 0, sizeof(VdbeCursor));
  c->kind = kind;
  c->fieldCount = static_cast<i16>(fieldCount);
  c->serialTypes = reinterpret_cast<u32*>(block + header);
  c->offsets = c->serialTypes + fieldCount;
  c->allocSize = static_cast<int>(size);
  if (kind == CURTYPE_BTREE) {
    c->handle.btree = reinterpret_cast<BtreeCursor*>(block + header + arrays);
    btreeCursorZero(c->handle.btree);
  }
  v->cursors[slot] = c;
  return c;
}

void tavrin3VdbeFreeCursorNN(Vdbe* v, VdbeCursor* c) {
  switch (c->kind) {
    case CURTYPE_BTREE:
      btreeCloseCursor(c->handle.btree);
      if ((c->flags & VDBE_CURSOR_EPHEMERAL) && c->ephemeralBtree) {
        // A cursor opened by OpenDup on the same tree inherits it (and the key description).
        VdbeCursor* heir = nullptr;
        for (int i = 0; v->cursors && i < v->cursorCount && !heir; i++) {
          VdbeCursor* other = v->cursors[i];
          if (other && other != c && other->kind == CURTYPE_BTREE && other->ephemeralBtree == c->ephemeralBtree) {
            heir = other;
          }
        }
        if (heir) {
          heir->flags |= VDBE_CURSOR_EPHEMERAL;
          c->flags &= static_cast<u8>(~VDBE_CURSOR_EPHEMERAL);
        } else {
          (void)tavrin3BtreeClose(c->ephemeralBtree);
        }
        c->ephemeralBtree = nullptr;
      }
      break;
    case CURTYPE_SORTER:
      tavrin3VdbeSorterClose(c->handle.sorter);
      c->handle.sorter = nullptr;
      break;
    case CURTYPE_VTAB: {
      tavrin3_vtab_cursor* vcursor = c->handle.vtab;
      tavrin3_vtab* instance = vcursor->pVtab;
      instance->nRef--;
      instance->pModule->xClose(vcursor);
      c->handle.vtab = nullptr;
      break;
    }
    case CURTYPE_PSEUDO:
    default:
      break;
  }
  if (c->keyInfo && (c->flags & VDBE_CURSOR_EPHEMERAL) && c->kind == CURTYPE_BTREE) {
    tavrin3KeyInfoUnref(c->keyInfo);
    c->keyInfo = nullptr;
  }
}

void vdbeCloseAllCursors(Vdbe* v) {
  // Unwind every active sub-program frame, innermost first, so each level's cursors and
  // registers are released before the caller's state comes back.
  while (v->frame) {
    VdbeFrame* f = v->frame;
    v->frame = f->parent;
    (void)tavrin3VdbeFrameRestore(f);
    v->connection->triggerDepth--;
  }
  v->frameDepth = 0;
  for (int i = 0; v->cursors && i < v->cursorCount; i++) {
    if (v->cursors[i]) {
      tavrin3VdbeFreeCursorNN(v, v->cursors[i]);
      v->cursors[i] = nullptr;
    }
  }
  if (v->registers) vdbeReleaseRegisters(&v->registers[1], v->registerCount - 1);
  vdbeDeleteFrames(v);
  tavrin3VdbeDeleteAuxData(v->connection, &v->auxData, -1, 0);
}

void vdbeReleaseRegisters(Mem* regs, int n) {
  for (int i = 0; i < n; i++) {
    Mem* m = &regs[i];
    if (m->flags & MEM_External || m->allocSize) {
      tavrin3VdbeMemRelease(m);
    }
    m->flags = MEM_Undefined;
  }
}

// ---------------------------------------------------------------- frames

int tavrin3VdbeFrameRestore(VdbeFrame* frame) {
  Vdbe* v = frame->vdbe;
  // Close the sub-program's cursors before its arrays go away.
  for (int i = 0; i < v->cursorCount; i++) {
    if (v->cursors[i]) {
      tavrin3VdbeFreeCursorNN(v, v->cursors[i]);
      v->cursors[i] = nullptr;
    }
  }
  vdbeReleaseRegisters(v->registers, v->registerCount);
  v->instructions = frame->instructions;
  v->instructionCount = frame->instructionCount;
  v->registers = frame->registers;
  v->registerCount = frame->registerCount;
  v->cursors = frame->cursors;
  v->cursorCount = frame->cursorCount;
  v->connection->lastInsertRowid = frame->lastRowid;
  v->changeCount = frame->changeCount;
  v->connection->changes = frame->dbChangeCount;
  tavrin3VdbeDeleteAuxData(v->connection, &v->auxData, -1, 0);
  v->auxData = frame->auxData;
  frame->auxData = nullptr;
  return frame->pc;
}

void vdbeDeleteFrames(Vdbe* v) {
  while (v->frameDeleteList) {
    VdbeFrame* f = v->frameDeleteList;
    v->frameDeleteList = f->deleteNext;
    tavrin3VdbeDeleteAuxData(v->connection, &f->auxData, -1, 0);
    tavrin3DbFree(v->connection, f);
  }
}

// ---------------------------------------------------------------- errors

void tavrin3VdbeError(Vdbe* v, const char* format, ...) {
  tavrin3DbFree(v->connection, v->errorMessage);
  va_list ap;
  va_start(ap, format);
  v->errorMessage = tavrin3VMPrintf(v->connection, format, ap);
  va_end(ap);
}

const char* vdbeErrStr(int rc) { return tavrin3_errstr(rc); }

int tavrin3VdbeTransferError(Vdbe* v) {
  tavrin3_db* db = v->connection;
  int rc = v->resultCode;
  if (v->errorMessage) {
    tavrin3BeginBenignMalloc();
    tavrin3ErrorWithMsg(db, rc, "%s", v->errorMessage);
    tavrin3EndBenignMalloc();
  } else {
    tavrin3Error(db, rc);
  }
  db->errCode = rc;
  return rc;
}

// ---------------------------------------------------------------- life cycle

int tavrin3VdbeReset(Vdbe* v) {
  tavrin3_db* db = v->connection;
  if (v->state == VDBE_RUN_STATE) (void)tavrin3VdbeHalt(v);
  if (v->pc >= 0) {
    if (db->errMsg || v->errorMessage) {
      (void)tavrin3VdbeTransferError(v);
    } else {
      db->errCode = v->resultCode;
    }
  }
  tavrin3DbFree(db, v->errorMessage);
  v->errorMessage = nullptr;
  v->resultRow = nullptr;
  int rc = v->resultCode & static_cast<int>(db->errMask);
  if (v->state != VDBE_INIT_STATE) {
    v->state = VDBE_READY_STATE;
    v->pc = -1;
    v->resultCode = TAVRIN_OK;
    v->errorAction = OE_Abort;
    v->minWriteFileFormat = 255;
    v->cacheCounter = 1;
    v->changeCount = 0;
    v->fkCounter = 0;
    v->statementIndex = 0;
    v->listIndex = 0;
    if (v->listSubPrograms) {
      tavrin3VdbeMemRelease(v->listSubPrograms);
      tavrin3DbFree(db, v->listSubPrograms);
      v->listSubPrograms = nullptr;
    }
  }
  return rc;
}

int tavrin3VdbeFinalize(Vdbe* v) {
  int rc = TAVRIN_OK;
  if (v->state != VDBE_INIT_STATE) rc = tavrin3VdbeReset(v);
  tavrin3VdbeDelete(v);
  return rc;
}

void tavrin3VdbeDelete(Vdbe* v) {
  tavrin3_db* db = v->connection;
  if (v->state == VDBE_RUN_STATE) (void)tavrin3VdbeHalt(v);
  if (v->registers || v->cursors) vdbeCloseAllCursors(v);
  if (v->registers && v->registerCount > 0) vdbeReleaseRegisters(v->registers, v->registerCount);
  vdbeDeleteFrames(v);
  tavrin3VdbeDeleteAuxData(db, &v->auxData, -1, 0);
  if (v->columnNames) {
    vdbeReleaseRegisters(v->columnNames, 2 * v->resultColumnCount);
    tavrin3DbFree(db, v->columnNames);
  }
  for (int i = 0; v->variables && i < v->varCount; i++) tavrin3VdbeMemRelease(&v->variables[i]);
  while (v->subPrograms) {
    SubProgram* p = v->subPrograms;
    v->subPrograms = p->next;
    vdbeFreeInstructions(db, p->instructions, p->instructionCount);
    tavrin3DbFree(db, p);
  }
  if (v->listSubPrograms) {
    tavrin3VdbeMemRelease(v->listSubPrograms);
    tavrin3DbFree(db, v->listSubPrograms);
  }
  vdbeFreeInstructions(db, v->instructions, v->instructionCount);
  for (int i = 0; i < v->parameterNameCount; i++) tavrin3DbFree(db, v->parameterNames[i].name);
  tavrin3DbFree(db, v->parameterNames);
  tavrin3DbFree(db, v->sql);
  tavrin3DbFree(db, v->errorMessage);
  tavrin3DbFree(db, v->freeBlock);
  if (v->prevLink) {
    *v->prevLink = v->next;
    if (v->next) v->next->prevLink = v->prevLink;
  }
  if (v->parse && v->parse->vdbe == v) v->parse->vdbe = nullptr;
  tavrin3DbFree(db, v);
}

void tavrin3VdbeEnter(Vdbe* v) {
  if (!v->lockMask) return;
  for (int i = 0; i < vdbeDbCount(v->connection); i++) {
    if (i != 1 && (v->lockMask & (1u << i))) {
      DbEntry* d = vdbeDb(v->connection, i);
      if (d && d->btree) btreeEnter(d->btree);
    }
  }
}

void tavrin3VdbeLeave(Vdbe* v) {
  if (!v->lockMask) return;
  for (int i = 0; i < vdbeDbCount(v->connection); i++) {
    if (i != 1 && (v->lockMask & (1u << i))) {
      DbEntry* d = vdbeDb(v->connection, i);
      if (d && d->btree) btreeLeave(d->btree);
    }
  }
}

void tavrin3ExpirePreparedStatements(tavrin3_db* db, int code) {
  for (Vdbe* p = db->vdbeList; p; p = p->next) p->expired = static_cast<u8>(code);
}

void tavrin3VdbeSetChanges(tavrin3_db* db, i64 changes) {
  db->changes = changes;
  db->totalChanges += changes;
}

// ---------------------------------------------------------------- databases

void vdbeResetSchema(tavrin3_db* db, int i) {
  // The catalog clears schemas marked so before their next use.
  DbEntry* d = vdbeDb(db, i);
  if (d && d->schema) d->schema->flags |= DB_ResetWanted;
}
