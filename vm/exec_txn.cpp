// Transaction, savepoint and database-level opcodes.
#include <cstring>

#include "btree/btree.h"
#include "pager/pager.h"
#include "core/malloc.h"
#include "core/util.h"
#include "vm/exec_int.h"
#include "core/printf.h"
#include "sql/analyze.h"
#include "sql/schema.h"

namespace {

constexpr int kFkConstraint = TAVRIN_CONSTRAINT_FAILED | (3 << 8);

Btree* btreeOf(Vdbe* v, int i) {
  DbEntry* d = vdbeDb(v->connection, i);
  return d ? d->btree : nullptr;
}

OpResult opTransaction(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  if (op->p2 && db->queryOnly) {
    *rc = TAVRIN_READ_ONLY;
    return OpResult::Error;
  }
  if (op->p2 && db->corruptReadOnly) {
    *rc = TAVRIN_MALFORMED;
    return OpResult::Error;
  }
  Btree* bt = btreeOf(v, op->p1);
  DbEntry* d = vdbeDb(db, op->p1);
  int cookie = 0;
  if (bt) {
    *rc = tavrin3BtreeBeginTrans(bt, op->p2, &cookie);
    if (*rc) {
      if ((*rc & 0xff) == TAVRIN_DB_LOCKED) {
        v->resultCode = *rc;
        *rc = TAVRIN_DB_LOCKED;
        return OpResult::Return;
      }
      return OpResult::Error;
    }
    if (op->p2 && db->savepointCount > 0) {
      // Savepoints opened before this database was written get their journal marks now.
      *rc = btreeBeginStmt(bt, db->savepointCount);
      if (*rc) return OpResult::Error;
    }
    if (op->p2 && v->usesStatementJournal && (!db->autoCommit || db->writeVdbeCount > 1)) {
      if (v->statementIndex == 0) {
        db->statementCount++;
        v->statementIndex = db->savepointCount + db->statementCount;
      }
      *rc = btreeBeginStmt(bt, v->statementIndex);
      if (*rc == TAVRIN_OK) *rc = vdbeVtabSavepoint(db, SAVEPOINT_BEGIN, v->statementIndex - 1);
      if (*rc) return OpResult::Error;
      v->savedDeferredCount = db->deferredCount;
      v->savedDeferredImmediateCount = db->deferredImmediateCount;
    }
  }
  if (op->p5 && d) {
    int generation = op->p4type == P4_INT32 ? op->p4.i : 0;
    int schemaGeneration = d->schema ? d->schema->generation : 0;
    if (static_cast<u32>(cookie) != static_cast<u32>(op->p3) || schemaGeneration != generation) {
      tavrin3VdbeError(v, "database schema has changed");
      if (d->schema && d->schema->schemaCookie != cookie) vdbeResetSchema(db, op->p1);
      v->expired = 1;
      *rc = TAVRIN_SCHEMA_CHANGED;
      return OpResult::Error;
    }
  }
  return OpResult::Next;
}

OpResult opAutoCommit(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  int desired = op->p1;
  int rollback = op->p2;
  if (desired == db->autoCommit) {
    if (!desired) {
      tavrin3VdbeError(v, "cannot start a transaction within a transaction");
    } else if (rollback) {
      tavrin3VdbeError(v, "cannot rollback - no transaction is active");
    } else {
      tavrin3VdbeError(v, "cannot commit - no transaction is active");
    }
    *rc = TAVRIN_ERROR;
    return OpResult::Error;
  }
  if (rollback) {
    tavrin3RollbackAll(db, TAVRIN_ABORT_ROLLBACK);
    db->autoCommit = 1;
  } else if (desired && db->writeVdbeCount > 0) {
    tavrin3VdbeError(v, "cannot commit transaction - SQL statements in progress");
    *rc = TAVRIN_DB_LOCKED;
    return OpResult::Error;
  } else if (desired && (db->deferredCount > 0 || db->deferredImmediateCount > 0)) {
    tavrin3VdbeError(v, "FOREIGN KEY constraint failed");
    *rc = kFkConstraint;
    return OpResult::Error;
  } else {
    db->autoCommit = static_cast<u8>(desired);
  }
  int hrc = tavrin3VdbeHalt(v);
  if (hrc == TAVRIN_DB_LOCKED) {
    db->autoCommit = static_cast<u8>(1 - desired);
    v->resultCode = TAVRIN_DB_LOCKED;
    *rc = TAVRIN_DB_LOCKED;
    return OpResult::Return;
  }
  vdbeCloseSavepoints(db);
  *rc = v->resultCode ? TAVRIN_ERROR : TAVRIN_DONE;
  return OpResult::Return;
}

OpResult opSavepoint(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  const char* name = op->p4.z;
  if (op->p1 == SAVEPOINT_BEGIN) {
    if (db->writeVdbeCount > 0) {
      tavrin3VdbeError(v, "cannot open savepoint - SQL statements in progress");
      *rc = TAVRIN_DB_LOCKED;
      return OpResult::Error;
    }
    size_t len = strlen(name);
    auto* s = static_cast<Savepoint*>(tavrin3DbMallocRaw(db, sizeof(Savepoint) + len + 1));
    if (!s) return OpResult::NoMemory;
    s->name = reinterpret_cast<char*>(s + 1);
    memcpy(s->name, name, len + 1);
    if (db->autoCommit) {
      db->autoCommit = 0;
      db->isTransactionSavepoint = 1;
    } else {
      db->statementCount += 0;
    }
    s->next = db->savepoints;
    s->deferredCount = db->deferredCount;
    s->deferredImmediateCount = db->deferredImmediateCount;
    db->savepoints = s;
    db->savepointCount++;
    *rc = vdbeVtabSavepoint(db, SAVEPOINT_BEGIN, db->savepointCount + db->statementCount - 1);
    return *rc ? OpResult::Error : OpResult::Next;
  }
  // RELEASE or ROLLBACK TO: find the savepoint, newest first.
  int index = 0;
  Savepoint* s = db->savepoints;
  for (; s && tavrin3StrICmp(s->name, name) != 0; s = s->next) index++;
  if (!s) {
    tavrin3VdbeError(v, "no such savepoint: %s", name);
    *rc = TAVRIN_ERROR;
    return OpResult::Error;
  }
  if (db->writeVdbeCount > 0 && op->p1 == SAVEPOINT_RELEASE) {
    tavrin3VdbeError(v, "cannot release savepoint - SQL statements in progress");
    *rc = TAVRIN_DB_LOCKED;
    return OpResult::Error;
  }
  bool isTransaction = !s->next && db->isTransactionSavepoint;
  if (isTransaction && op->p1 == SAVEPOINT_RELEASE) {
    if (db->deferredCount > 0 || db->deferredImmediateCount > 0) {
      tavrin3VdbeError(v, "FOREIGN KEY constraint failed");
      *rc = kFkConstraint;
      return OpResult::Error;
    }
    db->autoCommit = 1;
    int hrc = tavrin3VdbeHalt(v);
    if (hrc == TAVRIN_DB_LOCKED) {
      db->autoCommit = 0;
      v->resultCode = TAVRIN_DB_LOCKED;
      *rc = TAVRIN_DB_LOCKED;
      return OpResult::Return;
    }
    vdbeCloseSavepoints(db);
    *rc = v->resultCode ? TAVRIN_ERROR : TAVRIN_DONE;
    return OpResult::Return;
  }
  // Savepoint numbers count from the oldest (0).
  int number = db->savepointCount - index - 1;
  if (op->p1 == SAVEPOINT_ROLLBACK) {
    bool schemaChanged = db->schemaChanged != 0;
    for (int i = 0; i < vdbeDbCount(db); i++) {
      Btree* bt = btreeOf(v, i);
      if (!bt) continue;
      *rc = tavrin3BtreeTripAllCursors(bt, TAVRIN_ABORT_ROLLBACK, schemaChanged ? 0 : 1);
      if (*rc) return OpResult::Error;
    }
    for (int i = 0; i < vdbeDbCount(db); i++) {
      Btree* bt = btreeOf(v, i);
      if (!bt) continue;
      *rc = tavrin3BtreeSavepoint(bt, SAVEPOINT_ROLLBACK, number);
      if (*rc) return OpResult::Error;
    }
    if (schemaChanged) {
      tavrin3ExpirePreparedStatements(db, 1);
      for (int i = 0; i < vdbeDbCount(db); i++) vdbeResetSchema(db, i);
    }
    db->deferredCount = s->deferredCount;
    db->deferredImmediateCount = s->deferredImmediateCount;
    *rc = vdbeVtabSavepoint(db, SAVEPOINT_ROLLBACK, number);
    if (*rc) return OpResult::Error;
  } else {
    for (int i = 0; i < vdbeDbCount(db); i++) {
      Btree* bt = btreeOf(v, i);
      if (!bt) continue;
      *rc = tavrin3BtreeSavepoint(bt, SAVEPOINT_RELEASE, number);
      if (*rc) return OpResult::Error;
    }
    *rc = vdbeVtabSavepoint(db, SAVEPOINT_RELEASE, number);
    if (*rc) return OpResult::Error;
  }
  // Discard the newer savepoints; RELEASE discards the named one too.
  while (db->savepoints != s) {
    Savepoint* n = db->savepoints;
    db->savepoints = n->next;
    tavrin3DbFree(db, n);
    db->savepointCount--;
  }
  if (op->p1 == SAVEPOINT_RELEASE) {
    db->savepoints = s->next;
    tavrin3DbFree(db, s);
    db->savepointCount--;
  }
  return OpResult::Next;
}

constexpr const char* kFrameType = "VdbeFrame";

// Destructor of the register that holds a frame.
void freeFrame(void* p) {
  auto* frame = static_cast<VdbeFrame*>(p);
  tavrin3_db* db = frame->vdbe->connection;
  tavrin3VdbeDeleteAuxData(db, &frame->auxData, -1, 0);
  tavrin3DbFree(db, frame);
}

// Runs a trigger program in a new frame; the caller's state is saved in the frame.
OpResult opProgram(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  SubProgram* program = op->p4.program;
  if (op->p5) {
    // Without recursive triggers a program does not run inside itself.
    for (VdbeFrame* f = v->frame; f; f = f->parent) {
      if (f->token == program->token) return OpResult::Next;
    }
  }
  if (v->frameDepth >= db->limits[TAVRIN_LIMIT_TRIGGER_DEPTH]) {
    tavrin3VdbeError(v, "too many levels of trigger recursion");
    *rc = TAVRIN_ERROR;
    return OpResult::Error;
  }
  int registers = program->registerCount + program->cursorCount + (program->cursorCount ? 0 : 1);
  int onceBytes = (program->instructionCount + 7) / 8;
  u64 header = (sizeof(VdbeFrame) + 7) & ~static_cast<u64>(7);
  u64 size = header + sizeof(Mem) * static_cast<u64>(registers) +
             sizeof(VdbeCursor*) * static_cast<u64>(program->cursorCount) + static_cast<u64>(onceBytes);
  // The frame lives in register p3 and is reused by every run of this instruction, so a trigger
  // fired once per row allocates once.
  Mem* holder = &v->registers[op->p3];
  VdbeFrame* frame = nullptr;
  if ((holder->flags & MEM_Subtype) && holder->subtype == MEM_PointerSubtype && holder->numeric.typeName == kFrameType) {
    frame = reinterpret_cast<VdbeFrame*>(holder->data);
    if (frame->childRegisterCount != registers || frame->childCursorCount != program->cursorCount ||
        frame->childInstructionCount != program->instructionCount) {
      frame = nullptr;
    }
  }
  if (!frame) {
    frame = static_cast<VdbeFrame*>(tavrin3DbMallocZero(db, size));
    if (!frame) return OpResult::NoMemory;
    frame->vdbe = v;
    tavrin3VdbeMemSetPointer(holder, frame, kFrameType, freeFrame);
  }
  Mem* childRegisters = reinterpret_cast<Mem*>(reinterpret_cast<u8*>(frame) + header);
  auto** childCursors = reinterpret_cast<VdbeCursor**>(childRegisters + registers);
  frame->onceFlags = reinterpret_cast<u8*>(childCursors + program->cursorCount);
  memset(frame->onceFlags, 0, static_cast<size_t>(onceBytes));
  for (int i = 0; i < program->cursorCount; i++) childCursors[i] = nullptr;
  for (int i = 0; i < registers; i++) tavrin3VdbeMemInit(&childRegisters[i], db, MEM_Undefined);
  frame->vdbe = v;
  frame->parent = v->frame;
  frame->instructions = v->instructions;
  frame->instructionCount = v->instructionCount;
  frame->registers = v->registers;
  frame->registerCount = v->registerCount;
  frame->cursors = v->cursors;
  frame->cursorCount = v->cursorCount;
  frame->pc = static_cast<int>(op - v->instructions);
  frame->lastRowid = db->lastInsertRowid;
  frame->changeCount = v->changeCount;
  frame->dbChangeCount = db->changes;
  frame->auxData = v->auxData;
  frame->token = program->token;
  frame->childRegisterCount = registers;
  frame->childCursorCount = program->cursorCount;
  frame->childInstructionCount = program->instructionCount;
  v->auxData = nullptr;
  v->changeCount = 0;
  v->frame = frame;
  v->frameDepth++;
  db->triggerDepth++;
  v->registers = childRegisters;
  v->registerCount = registers;
  v->cursors = childCursors;
  v->cursorCount = program->cursorCount;
  v->instructions = program->instructions;
  v->instructionCount = program->instructionCount;
  v->pc = -1;
  return OpResult::Next;
}

// Reloads the catalog rows of database p1 that match the WHERE text p4 (all of them when p4 is
// null) through the catalog loader.
OpResult opParseSchema(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  char* message = nullptr;
  *rc = tavrin3ParseSchemaRows(db, op->p1, op->p4.z, op->p5, &message);
  if (*rc) {
    if (message) {
      tavrin3DbFree(db, v->errorMessage);
      v->errorMessage = message;
      message = nullptr;
    }
    tavrin3ResetAllSchemasOfConnection(db);
    if (*rc == TAVRIN_NO_MEMORY) return OpResult::NoMemory;
    return OpResult::Error;
  }
  tavrin3DbFree(db, message);
  return OpResult::Next;
}

const char* typeNameOf(const Mem* m) {
  if (m->flags & MEM_Null) return "NULL";
  if (m->flags & MEM_Int) return "INT";
  if (m->flags & (MEM_Real | MEM_IntReal)) return "REAL";
  if (m->flags & MEM_Text) return "TEXT";
  return "BLOB";
}

// STRICT tables: each stored column's value gets the column's affinity and must then have the
// column's type.
OpResult opTypeCheck(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  Table* table = op->p4.table;
  Mem* in = &v->registers[op->p1];
  int n = 0;
  for (int i = 0; i < table->columnCount && n < op->p2; i++) {
    ColumnDef* col = &table->columns[i];
    if (col->flags & COLFLAG_VIRTUAL) continue;
    Mem* m = &in[n++];
    if (i == table->rowidAlias) continue;
    if (m->flags & MEM_Null) continue;
    *rc = tavrin3VdbeApplyAffinity(m, col->affinity, db->encoding);
    if (*rc) return OpResult::Error;
    bool ok = true;
    switch (col->standardType) {
      case COLTYPE_INT:
      case COLTYPE_INTEGER:
        if (!(m->flags & MEM_Int)) {
          if ((m->flags & MEM_Real) && tavrin3RealSameAsInt(m->numeric.r, tavrin3DoubleToInt64(m->numeric.r))) {
            tavrin3VdbeMemSetInt64(m, tavrin3DoubleToInt64(m->numeric.r));
          } else if (m->flags & MEM_IntReal) {
            m->flags = static_cast<u16>((m->flags & ~MEM_IntReal) | MEM_Int);
          } else {
            ok = false;
          }
        }
        break;
      case COLTYPE_REAL:
        if (m->flags & MEM_Int) {
          // Stored exactly, read as a real.
          m->flags = static_cast<u16>((m->flags & ~MEM_Int) | MEM_IntReal);
        } else if (!(m->flags & (MEM_Real | MEM_IntReal))) {
          ok = false;
        }
        break;
      case COLTYPE_TEXT:
        ok = (m->flags & MEM_Text) != 0;
        break;
      case COLTYPE_BLOB:
        ok = (m->flags & MEM_Blob) != 0;
        break;
      default:  // ANY
        break;
    }
    if (!ok) {
      tavrin3VdbeError(v, "cannot store %s value in %s column %s.%s", typeNameOf(m),
                       col->standardType ? kStandardTypeNames[col->standardType - 1] : "ANY", table->name,
                       col->name);
      *rc = TAVRIN_CONSTRAINT_FAILED | (12 << 8);
      return OpResult::Error;
    }
  }
  return OpResult::Next;
}

}  // namespace

OpResult vdbeOpTransaction(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  switch (op->opcode) {
    case OP_Transaction:
      return opTransaction(v, op, rc);
    case OP_AutoCommit:
      return opAutoCommit(v, op, rc);
    case OP_Savepoint:
      return opSavepoint(v, op, rc);
    case OP_Program:
      return opProgram(v, op, rc);
    case OP_ParseSchema:
      return opParseSchema(v, op, rc);
    case OP_LoadAnalysis:
      // Only running out of memory fails: damaged statistics leave the default estimates.
      *rc = tavrin3AnalysisLoad(db, op->p1);
      return *rc ? OpResult::NoMemory : OpResult::Next;
    case OP_TypeCheck:
      return opTypeCheck(v, op, rc);

    case OP_DropTable:
      tavrin3UnlinkAndDeleteTable(db, op->p1, op->p4.z);
      return OpResult::Next;
    case OP_DropIndex:
      tavrin3UnlinkAndDeleteIndex(db, op->p1, op->p4.z);
      return OpResult::Next;
    case OP_DropTrigger:
      tavrin3UnlinkAndDeleteTrigger(db, op->p1, op->p4.z);
      return OpResult::Next;

    case OP_SqlExec: {
      // A nested run of SQL on the same connection (schema rewrites of ALTER TABLE).
      char* message = nullptr;
      u8 savedFlags = v->readOnly;
      *rc = tavrin3_exec(db, op->p4.z, nullptr, nullptr, &message);
      v->readOnly = savedFlags;
      if (*rc) {
        if (message) tavrin3VdbeError(v, "%s", message);
        tavrin3_free(message);
        return OpResult::Error;
      }
      return OpResult::Next;
    }

    case OP_Checkpoint: {
      int results[3] = {0, -1, -1};
      for (int i = 0; i < vdbeDbCount(db); i++) {
        if (op->p1 != vdbeDbCount(db) && op->p1 != i) continue;
        Btree* bt = btreeOf(v, i);
        if (!bt) continue;
        int nLog = -1, nCkpt = -1;
        int r = tavrin3BtreeCheckpoint(bt, op->p2, &nLog, &nCkpt);
        if ((r & 0xff) == TAVRIN_DB_LOCKED) {
          results[0] = 1;
        } else if (r) {
          *rc = r;
          return OpResult::Error;
        }
        results[1] = nLog;
        results[2] = nCkpt;
      }
      for (int i = 0; i < 3; i++) tavrin3VdbeMemSetInt64(&v->registers[op->p3 + i], results[i]);
      return OpResult::Next;
    }

    case OP_JournalMode: {
      static const char* const kModes[] = {"delete", "persist", "off", "truncate", "memory", "wal"};
      Btree* bt = btreeOf(v, op->p1);
      Pager* pager = bt ? btreePager(bt) : nullptr;
      int mode = op->p3;
      int old = pager ? tavrin3PagerGetJournalMode(pager) : PAGER_JOURNALMODE_DELETE;
      if (pager && mode != PAGER_JOURNALMODE_QUERY) {
        if ((mode == PAGER_JOURNALMODE_WAL) != (old == PAGER_JOURNALMODE_WAL) &&
            (!db->autoCommit || db->readVdbeCount > 1)) {
          tavrin3VdbeError(v, "cannot change %s wal mode from within a transaction",
                           mode == PAGER_JOURNALMODE_WAL ? "into" : "out of");
          *rc = TAVRIN_ERROR;
          return OpResult::Error;
        }
        mode = tavrin3PagerSetJournalMode(pager, mode);
        if ((mode == PAGER_JOURNALMODE_WAL) != (old == PAGER_JOURNALMODE_WAL)) {
          // The file header records whether the database is read through the log.
          *rc = tavrin3BtreeSetVersion(bt, mode == PAGER_JOURNALMODE_WAL ? 2 : 1);
          if (*rc) return OpResult::Error;
        }
      } else {
        mode = old;
      }
      if (mode < 0 || mode > 5) mode = old;
      *rc = tavrin3VdbeMemSetStr(&v->registers[op->p2], kModes[mode], -1, TAVRIN_UTF8, TAVRIN_STATIC);
      return *rc ? OpResult::Error : OpResult::Next;
    }

    case OP_ReadCookie: {
      Btree* bt = btreeOf(v, op->p1);
      u32 value = 0;
      if (bt) btreeGetMeta(bt, op->p3, &value);
      tavrin3VdbeMemSetInt64(&v->registers[op->p2], static_cast<i64>(value));
      return OpResult::Next;
    }

    case OP_SetCookie: {
      Btree* bt = btreeOf(v, op->p1);
      DbEntry* d = vdbeDb(db, op->p1);
      if (!bt || !d) {
        *rc = TAVRIN_INTERNAL;
        return OpResult::Error;
      }
      *rc = tavrin3BtreeUpdateMeta(bt, op->p2, static_cast<u32>(op->p3));
      if (op->p2 == BTREE_SCHEMA_VERSION) {
        if (d->schema) d->schema->schemaCookie = op->p3 - op->p5;
        db->schemaChanged = 1;
      } else if (op->p2 == BTREE_FILE_FORMAT && d->schema) {
        d->schema->fileFormat = static_cast<u8>(op->p3);
      }
      if (op->p1 == 1) {
        tavrin3ExpirePreparedStatements(db, 0);
        for (Vdbe* p = db->vdbeList; p; p = p->next) {
          if (p != v) p->expired = 1;
        }
      }
      return *rc ? OpResult::Error : OpResult::Next;
    }

    case OP_CreateBtree: {
      Btree* bt = btreeOf(v, op->p1);
      Pgno root = 0;
      *rc = bt ? tavrin3BtreeCreateTable(bt, &root, op->p3) : TAVRIN_INTERNAL;
      if (*rc) return OpResult::Error;
      tavrin3VdbeMemSetInt64(&v->registers[op->p2], root);
      return OpResult::Next;
    }

    case OP_Destroy: {
      if (db->readVdbeCount > 1 || db->activeVdbeCount > 1) {
        // Another statement may be reading the tree being dropped.
        tavrin3VdbeError(v, "database table is locked");
        *rc = TAVRIN_TABLE_LOCKED;
        return OpResult::Error;
      }
      Btree* bt = btreeOf(v, op->p3);
      Pgno moved = 0;
      *rc = bt ? btreeDropTable(bt, static_cast<Pgno>(op->p1), &moved) : TAVRIN_INTERNAL;
      if (*rc) return OpResult::Error;
      tavrin3VdbeMemSetInt64(&v->registers[op->p2], moved);
      return OpResult::Next;
    }

    case OP_Clear: {
      Btree* bt = btreeOf(v, op->p2);
      i64 changes = 0;
      *rc = bt ? tavrin3BtreeClearTable(bt, static_cast<Pgno>(op->p1), op->p3 ? &changes : nullptr) : TAVRIN_INTERNAL;
      if (op->p3) v->changeCount += changes;
      return *rc ? OpResult::Error : OpResult::Next;
    }

    case OP_Pagecount: {
      Btree* bt = btreeOf(v, op->p1);
      tavrin3VdbeMemSetInt64(&v->registers[op->p2], bt ? btreeLastPage(bt) : 0);
      return OpResult::Next;
    }

    case OP_MaxPgcnt: {
      Btree* bt = btreeOf(v, op->p1);
      Pgno n = bt ? btreeMaxPageCount(bt, static_cast<Pgno>(op->p3 > 0 ? op->p3 : 0)) : 0;
      tavrin3VdbeMemSetInt64(&v->registers[op->p2], n);
      return OpResult::Next;
    }

    case OP_IncrVacuum: {
      Btree* bt = btreeOf(v, op->p1);
      *rc = bt ? btreeIncrVacuum(bt) : TAVRIN_DONE;
      if (*rc == TAVRIN_DONE) {
        *rc = TAVRIN_OK;
        return OpResult::Next;
      }
      return *rc ? OpResult::Error : OpResult::Jump;
    }

    case OP_IntegrityCk: {
      Btree* bt = btreeOf(v, op->p5);
      const u32* roots = op->p4.intArray;
      int n = static_cast<int>(roots[0]);
      Mem* budget = &v->registers[op->p3];
      int maxErrors = static_cast<int>(budget->numeric.i);
      int errors = 0;
      Pgno* list = static_cast<Pgno*>(tavrin3DbMallocRaw(db, sizeof(Pgno) * static_cast<u64>(n + 1)));
      if (!list) return OpResult::NoMemory;
      for (int i = 0; i < n; i++) list[i] = roots[i + 1];
      char* report = bt ? btreeIntegrityCheck(db, bt, list, n, maxErrors, &errors) : nullptr;
      tavrin3DbFree(db, list);
      budget->numeric.i -= errors;
      Mem* out = &v->registers[op->p1];
      if (!report) {
        if (db->mallocFailed) return OpResult::NoMemory;
        tavrin3VdbeMemSetNull(out);
      } else {
        *rc = tavrin3VdbeMemSetStr(out, report, -1, TAVRIN_UTF8, tavrin3_free);
        if (*rc) return OpResult::Error;
      }
      return OpResult::Next;
    }

    case OP_TableLock: {
      Btree* bt = btreeOf(v, op->p1);
      if (bt) {
        *rc = btreeLockTable(bt, static_cast<Pgno>(op->p2), op->p3 != 0);
        if (*rc) {
          tavrin3VdbeError(v, "database table is locked: %s", op->p4.z ? op->p4.z : "");
          return OpResult::Error;
        }
      }
      return OpResult::Next;
    }

    default:
      break;
  }
  tavrin3VdbeError(v, "opcode %s is not available in this build", tavrin3OpcodeName(op->opcode));
  *rc = TAVRIN_INTERNAL;
  return OpResult::Error;
}
