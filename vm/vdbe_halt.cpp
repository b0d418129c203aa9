// The end of a run: statement sub-transactions, commit of the connection's transaction (one
// database, or several through a super-journal), and rolling everything back.
#include <cstring>

#include "btree/btree.h"
#include "core/malloc.h"
#include "pager/pager.h"
#include "vm/vdbe_int.h"
#include "vm/vtab.h"

namespace {

constexpr int kFkConstraint = TAVRIN_CONSTRAINT_FAILED | (3 << 8);
constexpr int kCommitHookConstraint = TAVRIN_CONSTRAINT_FAILED | (2 << 8);

bool isSpecialError(int rc) {
  int primary = rc & 0xff;
  return primary == TAVRIN_NO_MEMORY || primary == TAVRIN_IO_ERROR || primary == TAVRIN_INTERRUPTED ||
         primary == TAVRIN_FULL;
}

// Whether database i's write transaction needs a journal of its own for the commit.
bool needsJournal(tavrin3_db* db, int i) {
  DbEntry* d = vdbeDb(db, i);
  if (!d || !d->btree || btreeTxnState(d->btree) != TRANS_WRITE) return false;
  Pager* pager = btreePager(d->btree);
  if (tavrin3PagerIsMemdb(pager)) return false;
  int mode = tavrin3PagerGetJournalMode(pager);
  if (mode == PAGER_JOURNALMODE_OFF || mode == PAGER_JOURNALMODE_MEMORY || mode == PAGER_JOURNALMODE_WAL) return false;
  const char* name = tavrin3PagerFilename(pager, 1);
  return name && name[0];
}

// Ends the virtual tables' part of the transaction: each gets `step` (xCommit or xRollback, may
// be null) and leaves the transaction list.
void vtabEndTransaction(tavrin3_db* db, bool commit) {
  VTable** list = db->vtabTransactions;
  int count = db->vtabTransactionCount;
  db->vtabTransactions = nullptr;
  db->vtabTransactionCount = 0;
  for (int i = 0; i < count; i++) {
    tavrin3_vtab* instance = list[i]->instance;
    auto step = commit ? instance->pModule->xCommit : instance->pModule->xRollback;
    if (step) (void)step(instance);
    list[i]->savepointLevel = 0;
    list[i]->refCount--;
  }
  tavrin3DbFree(db, list);
}

// Commits every attached database's transaction.
int vdbeCommit(tavrin3_db* db, Vdbe* v) {
  // Virtual tables sync first; the first failure ends the commit.
  for (int i = 0; i < db->vtabTransactionCount; i++) {
    tavrin3_vtab* instance = db->vtabTransactions[i]->instance;
    if (!instance->pModule->xSync) continue;
    db->vtabSyncing = 1;
    int rc = instance->pModule->xSync(instance);
    db->vtabSyncing = 0;
    if (instance->zErrMsg) {
      tavrin3DbFree(db, v->errorMessage);
      v->errorMessage = tavrin3DbStrDup(db, instance->zErrMsg);
      tavrin3_free(instance->zErrMsg);
      instance->zErrMsg = nullptr;
    }
    if (rc) return rc;
  }
  int n = vdbeDbCount(db);
  int needJournal = 0;
  bool anyWrite = false;
  for (int i = 0; i < n; i++) {
    DbEntry* d = vdbeDb(db, i);
    if (d && d->btree && btreeTxnState(d->btree) == TRANS_WRITE) {
      anyWrite = true;
      if (needsJournal(db, i)) needJournal++;
    }
  }
  if (anyWrite && db->commitHook && db->commitHook(db->commitHookArg)) {
    return kCommitHookConstraint;
  }
  DbEntry* mainDb = vdbeDb(db, 0);
  const char* mainName = mainDb && mainDb->btree ? btreeGetFilename(mainDb->btree) : nullptr;
  int rc = TAVRIN_OK;
  if (!mainName || !mainName[0] || needJournal <= 1) {
    for (int i = 0; rc == TAVRIN_OK && i < n; i++) {
      DbEntry* d = vdbeDb(db, i);
      if (d && d->btree) rc = tavrin3BtreeCommitPhaseOne(d->btree, nullptr);
    }
    for (int i = 0; rc == TAVRIN_OK && i < n; i++) {
      DbEntry* d = vdbeDb(db, i);
      if (d && d->btree) rc = tavrin3BtreeCommitPhaseTwo(d->btree, 0);
    }
    if (rc == TAVRIN_OK) vtabEndTransaction(db, true);
    return rc;
  }
  // Several databases: the super-journal is the commit record. It may be deleted only when
  // creating it failed; once any phase one ran, the journals name it and it must stay so that
  // the databases roll back together.
  Pager* pagers[32];
  int pagerCount = 0;
  for (int i = 0; i < n && pagerCount < 32; i++) {
    DbEntry* d = vdbeDb(db, i);
    if (d && d->btree && btreeTxnState(d->btree) == TRANS_WRITE) pagers[pagerCount++] = btreePager(d->btree);
  }
  char* superName = nullptr;
  rc = tavrin3PagerSuperJournalCreate(db->vfs, mainName, pagers, pagerCount, &superName);
  if (rc != TAVRIN_OK) return rc;
  for (int i = 0; rc == TAVRIN_OK && i < n; i++) {
    DbEntry* d = vdbeDb(db, i);
    if (d && d->btree) rc = tavrin3BtreeCommitPhaseOne(d->btree, superName);
  }
  if (rc != TAVRIN_OK) {
    tavrin3PagerSuperJournalFree(superName);
    return rc;
  }
  rc = tavrin3PagerSuperJournalCommit(db->vfs, superName);
  if (rc != TAVRIN_OK) return rc;
  tavrin3BeginBenignMalloc();
  for (int i = 0; i < n; i++) {
    DbEntry* d = vdbeDb(db, i);
    if (d && d->btree) (void)tavrin3BtreeCommitPhaseTwo(d->btree, 1);
  }
  tavrin3EndBenignMalloc();
  vtabEndTransaction(db, true);
  return TAVRIN_OK;
}

}  // namespace

int vdbeVtabSavepoint(tavrin3_db* db, int op, int level) {
  int rc = TAVRIN_OK;
  for (int i = 0; rc == TAVRIN_OK && i < db->vtabTransactionCount; i++) {
    VTable* table = db->vtabTransactions[i];
    tavrin3_vtab* instance = table->instance;
    const tavrin3_module* module = instance->pModule;
    if (module->iVersion < 2) continue;
    if (op == SAVEPOINT_BEGIN) {
      table->savepointLevel = level + 1;
      if (module->xSavepoint) rc = module->xSavepoint(instance, level);
    } else if (op == SAVEPOINT_ROLLBACK) {
      if (module->xRollbackTo && table->savepointLevel > level) rc = module->xRollbackTo(instance, level);
    } else {
      if (module->xRelease && table->savepointLevel > level) rc = module->xRelease(instance, level);
    }
  }
  return rc;
}

void vdbeCloseSavepoints(tavrin3_db* db) {
  while (db->savepoints) {
    Savepoint* s = db->savepoints;
    db->savepoints = s->next;
    tavrin3DbFree(db, s);
  }
  db->savepointCount = 0;
  db->statementCount = 0;
  db->isTransactionSavepoint = 0;
}

void tavrin3RollbackAll(tavrin3_db* db, int tripCode) {
  bool schemaChanged = db->schemaChanged && !db->schemaLoading;
  bool hadWrite = false;
  for (int i = 0; i < vdbeDbCount(db); i++) {
    DbEntry* d = vdbeDb(db, i);
    if (!d || !d->btree) continue;
    if (btreeTxnState(d->btree) == TRANS_WRITE) hadWrite = true;
    (void)tavrin3BtreeRollback(d->btree, tripCode, !schemaChanged);
  }
  vtabEndTransaction(db, false);
  if (schemaChanged) {
    tavrin3ExpirePreparedStatements(db, 1);
    for (int i = 0; i < vdbeDbCount(db); i++) vdbeResetSchema(db, i);
  }
  db->schemaChanged = 0;
  db->deferredCount = 0;
  db->deferredImmediateCount = 0;
  db->deferForeignKeys = 0;
  db->corruptReadOnly = 0;
  if (db->rollbackHook && (hadWrite || !db->autoCommit)) db->rollbackHook(db->rollbackHookArg);
}

int vdbeCloseStatement(Vdbe* v, int op) {
  tavrin3_db* db = v->connection;
  if (!v->statementIndex) return TAVRIN_OK;
  int savepoint = v->statementIndex - 1;
  int rc = TAVRIN_OK;
  for (int i = 0; i < vdbeDbCount(db); i++) {
    DbEntry* d = vdbeDb(db, i);
    if (!d || !d->btree) continue;
    int rc2 = TAVRIN_OK;
    if (op == SAVEPOINT_ROLLBACK) rc2 = tavrin3BtreeSavepoint(d->btree, SAVEPOINT_ROLLBACK, savepoint);
    if (rc2 == TAVRIN_OK) rc2 = tavrin3BtreeSavepoint(d->btree, SAVEPOINT_RELEASE, savepoint);
    if (rc == TAVRIN_OK) rc = rc2;
  }
  db->statementCount--;
  v->statementIndex = 0;
  if (rc == TAVRIN_OK) {
    if (op == SAVEPOINT_ROLLBACK) rc = vdbeVtabSavepoint(db, SAVEPOINT_ROLLBACK, savepoint);
    if (rc == TAVRIN_OK) rc = vdbeVtabSavepoint(db, SAVEPOINT_RELEASE, savepoint);
  }
  if (op == SAVEPOINT_ROLLBACK) {
    db->deferredCount = v->savedDeferredCount;
    db->deferredImmediateCount = v->savedDeferredImmediateCount;
  }
  return rc;
}

int tavrin3VdbeHalt(Vdbe* v) {
  tavrin3_db* db = v->connection;
  if (db->mallocFailed) v->resultCode = TAVRIN_NO_MEMORY;
  vdbeCloseAllCursors(v);
  if (v->state != VDBE_RUN_STATE) return TAVRIN_OK;

  int statementOp = 0;
  bool isSpecial = false;
  if (v->isReader) {
    int rc = v->resultCode;
    isSpecial = isSpecialError(rc);
    if (isSpecial) {
      int primary = rc & 0xff;
      if (v->readOnly && primary == TAVRIN_INTERRUPTED) {
        // A reader interrupted leaves the transaction as it is.
        statementOp = -1;
      } else if ((primary == TAVRIN_FULL || primary == TAVRIN_NO_MEMORY) && v->usesStatementJournal &&
                 v->statementIndex) {
        // Only an open statement sub-transaction can be undone alone. A sole writer in autocommit
        // opens none: its writes are the whole transaction, rolled back below.
        statementOp = SAVEPOINT_ROLLBACK;
      } else if (primary == TAVRIN_INTERRUPTED && v->readOnly) {
        statementOp = -1;
      } else {
        tavrin3RollbackAll(db, TAVRIN_ABORT_ROLLBACK);
        vdbeCloseSavepoints(db);
        db->autoCommit = 1;
        v->changeCount = 0;
        statementOp = -1;
      }
    }

    if (v->resultCode == TAVRIN_OK || (v->errorAction == OE_Fail && !isSpecial)) {
      if (v->fkCounter > 0) {
        v->resultCode = kFkConstraint;
        v->errorAction = OE_Abort;
        tavrin3VdbeError(v, "FOREIGN KEY constraint failed");
      }
    }

    if (statementOp == 0 && !db->vtabSyncing && db->autoCommit &&
        db->writeVdbeCount == (v->readOnly ? 0 : 1)) {
      if (v->resultCode == TAVRIN_OK || (v->errorAction == OE_Fail && !isSpecial)) {
        if (db->deferredCount > 0 || db->deferredImmediateCount > 0) {
          if (v->readOnly) return TAVRIN_ERROR;
          v->resultCode = kFkConstraint;
          v->errorAction = OE_Abort;
          tavrin3VdbeError(v, "FOREIGN KEY constraint failed");
          tavrin3RollbackAll(db, 0);
          v->changeCount = 0;
        } else if (db->corruptReadOnly) {
          v->resultCode = TAVRIN_MALFORMED;
          db->corruptReadOnly = 0;
          tavrin3RollbackAll(db, 0);
          v->changeCount = 0;
        } else {
          int rc = vdbeCommit(db, v);
          if ((rc & 0xff) == TAVRIN_DB_LOCKED && v->readOnly) {
            return TAVRIN_DB_LOCKED;
          }
          if (rc != TAVRIN_OK) {
            v->resultCode = rc;
            tavrin3RollbackAll(db, 0);
            v->changeCount = 0;
          } else {
            db->deferredCount = 0;
            db->deferredImmediateCount = 0;
            db->deferForeignKeys = 0;
            db->schemaChanged = 0;
          }
        }
      } else if (v->resultCode == TAVRIN_SCHEMA_CHANGED && db->activeVdbeCount > 1) {
        v->changeCount = 0;
      } else {
        tavrin3RollbackAll(db, 0);
        v->changeCount = 0;
      }
      db->statementCount = 0;
    } else if (statementOp == 0) {
      if (v->resultCode == TAVRIN_OK || v->errorAction == OE_Fail) {
        statementOp = SAVEPOINT_RELEASE;
      } else if (v->errorAction == OE_Abort) {
        statementOp = SAVEPOINT_ROLLBACK;
      } else {
        tavrin3RollbackAll(db, TAVRIN_ABORT_ROLLBACK);
        vdbeCloseSavepoints(db);
        db->autoCommit = 1;
        v->changeCount = 0;
      }
    }

    if (statementOp > 0) {
      int rc = vdbeCloseStatement(v, statementOp);
      if (rc != TAVRIN_OK) {
        if (v->resultCode == TAVRIN_OK || (v->resultCode & 0xff) == TAVRIN_CONSTRAINT_FAILED) {
          v->resultCode = rc;
          tavrin3DbFree(db, v->errorMessage);
          v->errorMessage = nullptr;
        }
        tavrin3RollbackAll(db, TAVRIN_ABORT_ROLLBACK);
        vdbeCloseSavepoints(db);
        db->autoCommit = 1;
        v->changeCount = 0;
      }
    }

    if (v->countChanges) {
      if (statementOp != SAVEPOINT_ROLLBACK) {
        tavrin3VdbeSetChanges(db, v->changeCount);
      } else {
        tavrin3VdbeSetChanges(db, 0);
      }
      v->changeCount = 0;
    }
  }

  db->activeVdbeCount--;
  if (!v->readOnly) db->writeVdbeCount--;
  if (v->isReader) db->readVdbeCount--;
  v->state = VDBE_HALT_STATE;
  if (db->mallocFailed) v->resultCode = TAVRIN_NO_MEMORY;
  return (v->resultCode & 0xff) == TAVRIN_DB_LOCKED ? TAVRIN_DB_LOCKED : TAVRIN_OK;
}
