// Compiling statements: the databases a program uses, the prologue at the end of a compilation,
// and the prepare driver with its retries and re-preparation.
#include "sql/prepare.h"

#include <cstring>

#include "btree/btree.h"
#include "core/connection.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "core/printf.h"
#include "core/util.h"
#include "sql/parse_ctx.h"
#include "sql/run_parser.h"
#include "sql/schema.h"
#include "vm/vdbe.h"

// ---------------------------------------------------------------- code generators

void tavrin3CodeVerifySchema(Parse* parse, int iDb) {
  if (iDb < 0 || iDb >= parse->db->nDb) return;
  DbMask bit = tavrin3DbMaskBit(iDb);
  if (parse->cookieMask & bit) return;
  parse->cookieMask |= bit;
  if (iDb == kTempDb) (void)tavrin3OpenTempDatabase(parse);
}

void tavrin3CodeVerifyNamedSchema(Parse* parse, const char* dbName) {
  tavrin3_db* db = parse->db;
  for (int i = 0; i < db->nDb; i++) {
    DbEntry* entry = &db->databases[i];
    if (entry->btree && (dbName == nullptr || tavrin3StrICmp(dbName, entry->name) == 0)) {
      tavrin3CodeVerifySchema(parse, i);
    }
  }
}

void tavrin3BeginWriteOperation(Parse* parse, int setStatement, int iDb) {
  tavrin3CodeVerifySchema(parse, iDb);
  if (iDb < 0 || iDb >= parse->db->nDb) return;
  parse->writeMask |= tavrin3DbMaskBit(iDb);
  if (setStatement) parse->isMultiWrite = 1;
}

void tavrin3MayAbort(Parse* parse) { parse->mayAbort = 1; }

void tavrin3MultiWrite(Parse* parse) { parse->isMultiWrite = 1; }

void tavrin3FinishCoding(Parse* parse) {
  tavrin3_db* db = parse->db;
  if (parse->nested) return;
  if (db->mallocFailed || parse->nErr) {
    if (parse->rc == TAVRIN_OK || parse->rc == TAVRIN_DONE) parse->rc = TAVRIN_ERROR;
    return;
  }
  // No program: the text held no statement, or a CREATE compiled while the schema is loaded
  // only filled the catalog.
  Vdbe* v = parse->vdbe;
  if (v == nullptr) return;
  tavrin3VdbeAddOp0(v, OP_Halt);
  // The prologue: Init jumps here, the transactions are started and the cookies checked, then
  // the body runs from instruction 1.
  tavrin3VdbeJumpHere(v, 0);
  for (int i = 0; i < db->nDb; i++) {
    if ((parse->cookieMask & tavrin3DbMaskBit(i)) == 0) continue;
    tavrin3VdbeUsesBtree(v, i);
    Schema* schema = db->databases[i].schema;
    tavrin3VdbeAddOp4Int(v, OP_Transaction, i, (parse->writeMask & tavrin3DbMaskBit(i)) ? 1 : 0,
                         schema->schemaCookie, schema->generation);
    if (!db->init.busy) tavrin3VdbeChangeP5(v, 1);
  }
  if (parse->prologueHook) parse->prologueHook(parse);
  tavrin3VdbeAddOp2(v, OP_Goto, 0, 1);
  if (db->mallocFailed || parse->nErr) {
    if (parse->rc == TAVRIN_OK || parse->rc == TAVRIN_DONE) parse->rc = db->mallocFailed ? TAVRIN_NO_MEMORY : TAVRIN_ERROR;
    return;
  }
  tavrin3VdbeMakeReady(v, parse);
  parse->rc = TAVRIN_DONE;
}

int tavrin3AuthCheck(Parse* parse, int code, const char* a, const char* b, const char* c) {
  tavrin3_db* db = parse->db;
  if (db->authorizer == nullptr || db->init.busy || parse->nested) return TAVRIN_OK;
  int rc = db->authorizer(db->authorizerArg, code, a, b, c, nullptr);
  if (rc == TAVRIN_DENY) {
    tavrin3ErrorMsg(parse, "not authorized");
    parse->rc = TAVRIN_AUTH_DENIED;
  } else if (rc != TAVRIN_OK && rc != TAVRIN_IGNORE) {
    rc = TAVRIN_DENY;
    tavrin3ErrorMsg(parse, "authorizer malfunction");
  }
  return rc;
}

int tavrin3AuthReadColumn(Parse* parse, const Table* t, const char* column) {
  tavrin3_db* db = parse->db;
  if (db->authorizer == nullptr || db->init.busy || parse->nested) return TAVRIN_OK;
  const char* table = t->name;
  int iDb = tavrin3SchemaToIndex(db, t->schema);
  const char* dbName = iDb >= 0 && iDb < db->nDb ? db->databases[iDb].name : nullptr;
  int rc = db->authorizer(db->authorizerArg, TAVRIN_AUTH_READ, table, column, dbName, nullptr);
  if (rc == TAVRIN_DENY) {
    if (dbName && tavrin3StrICmp(dbName, "main") != 0) {
      tavrin3ErrorMsg(parse, "access to %s.%s.%s is prohibited", dbName, table, column);
    } else {
      tavrin3ErrorMsg(parse, "access to %s.%s is prohibited", table, column);
    }
    parse->rc = TAVRIN_AUTH_DENIED;
  } else if (rc != TAVRIN_OK && rc != TAVRIN_IGNORE) {
    rc = TAVRIN_DENY;
    tavrin3ErrorMsg(parse, "authorizer malfunction");
  }
  return rc;
}

// ---------------------------------------------------------------- the prepare driver

int tavrin3ApiExit(tavrin3_db* db, int rc) {
  if (db->mallocFailed || rc == TAVRIN_IO_ERROR_NO_MEMORY) {
    if (db->vdbeExecCount == 0) {
      tavrin3OomClear(db);
      tavrin3Error(db, TAVRIN_NO_MEMORY);
    }
    return TAVRIN_NO_MEMORY;
  }
  return rc & static_cast<int>(db->errMask);
}

namespace {

// Where the token a syntax error names starts in text (the parser's lookahead), or -1.
int syntaxErrorOffset(const Parse& parse, const char* text) {
  if (parse.nErr == 0 || parse.errMsg == nullptr || strncmp(parse.errMsg, "near \"", 6) != 0) return -1;
  if (parse.lookahead.z == nullptr || parse.lookahead.z < text) return -1;
  return static_cast<int>(parse.lookahead.z - text);
}

}  // namespace

int tavrin3Prepare(tavrin3_db* db, const char* sql, int nBytes, u32 prepareFlags, Vdbe* old, Vdbe** out,
                   const char** tail) {
  *out = nullptr;
  if (!db->init.busy) tavrin3ApplySchemaResets(db);
  Parse parse;
  tavrin3ParseInit(&parse, db);
  parse.outer = db->parse;
  db->parse = &parse;
  parse.reprepare = old;
  parse.prepareFlags = static_cast<u8>(prepareFlags);
  // Text compiled while a catalog is loaded comes from a database file: never trusted, so it may
  // not use register references or internal functions (it is not engine-formatted text either).
  parse.readingSchema = db->init.busy ? 1 : 0;
  const char* end = sql;
  int errorAt = -1;
  if (db->mallocFailed) {
    tavrin3ErrorMsg(&parse, "out of memory");
    parse.rc = TAVRIN_NO_MEMORY;
  }
  if (prepareFlags & TAVRIN_PREPARE_PERSISTENT) {
    parse.disableLookaside = 1;
    tavrin3LookasideDisable(db);
  }
  // A schema table write-locked by another connection of a shared cache cannot be read.
  if (parse.rc == TAVRIN_OK && !db->noSharedCache) {
    for (int i = 0; i < db->nDb; i++) {
      Btree* btree = db->databases[i].btree;
      if (btree == nullptr) continue;
      if (btreeSchemaLocked(btree) != TAVRIN_OK) {
        tavrin3ErrorMsg(&parse, "database schema is locked: %s", db->databases[i].name);
        parse.rc = TAVRIN_TABLE_LOCKED_SHARED_CACHE;
        break;
      }
    }
  }
  if (parse.rc == TAVRIN_OK) {
    if (nBytes >= 0 && (nBytes == 0 || sql[nBytes - 1] != 0)) {
      if (nBytes > db->limits[TAVRIN_LIMIT_SQL_LENGTH]) {
        tavrin3ErrorMsg(&parse, "statement too long");
        parse.rc = TAVRIN_TOO_BIG;
      } else {
        char* copy = tavrin3DbStrNDup(db, sql, static_cast<u64>(nBytes));
        if (copy) {
          (void)tavrin3RunParser(&parse, copy);
          end = sql + (parse.tail - copy);
          errorAt = syntaxErrorOffset(parse, copy);
          tavrin3DbFree(db, copy);
        } else {
          end = sql + nBytes;
        }
      }
    } else {
      (void)tavrin3RunParser(&parse, sql);
      end = parse.tail;
      errorAt = syntaxErrorOffset(parse, sql);
    }
  }
  if (tail) *tail = end;
  Vdbe* v = parse.vdbe;
  if (v && !db->init.busy) {
    tavrin3VdbeSetSql(v, sql, static_cast<int>(end - sql), static_cast<u8>(prepareFlags));
    if ((prepareFlags & PREPARE_KEEP_SQL) == 0) v->expiryMask = 0;
  }
  int rc = parse.rc == TAVRIN_DONE ? TAVRIN_OK : parse.rc;
  if (rc == TAVRIN_OK && parse.nErr) rc = TAVRIN_ERROR;
  if (db->mallocFailed) {
    rc = TAVRIN_NO_MEMORY;
  } else if (rc != TAVRIN_OK && parse.checkSchema && !db->init.busy) {
    parse.rc = rc;
    tavrin3SchemaIsValid(&parse);
    rc = parse.rc;
  }
  if (rc != TAVRIN_OK) {
    if (parse.errMsg && rc != TAVRIN_NO_MEMORY) {
      tavrin3ErrorWithMsg(db, rc, "%s", parse.errMsg);
    } else {
      tavrin3Error(db, rc);
    }
  } else {
    *out = v;
    parse.vdbe = nullptr;  // taken: the cleanup below must not free it
    tavrin3Error(db, TAVRIN_OK);
  }
  db->errorOffset = rc != TAVRIN_OK ? errorAt : -1;
  tavrin3VdbeParseCleanup(&parse);
  tavrin3ParseCleanup(&parse);
  db->parse = parse.outer;
  if (prepareFlags & TAVRIN_PREPARE_PERSISTENT) tavrin3LookasideEnable(db);
  return rc;
}

int tavrin3LockAndPrepare(tavrin3_db* db, const char* sql, int nBytes, u32 prepareFlags, Vdbe* old, Vdbe** out,
                          const char** tail) {
  *out = nullptr;
  if (!tavrin3SafetyCheckOk(db) || sql == nullptr) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  if (!db->noSharedCache) btreeEnterAll(db);
  int rc = TAVRIN_OK;
  int retries = 0;
  for (;;) {
    rc = tavrin3Prepare(db, sql, nBytes, prepareFlags, old, out, tail);
    if (rc == TAVRIN_OK || db->mallocFailed) break;
    if (rc == TAVRIN_SCHEMA_CHANGED && retries == 0) {
      retries++;
      if (db->schemaLockCount == 0) {
        for (int i = 0; i < db->nDb; i++) {
          Schema* s = db->databases[i].schema;
          if (s && (s->flags & DB_ResetWanted)) tavrin3SchemaClearWith(db, s);
        }
      }
      continue;
    }
    if (rc == TAVRIN_ERROR_RETRY && retries < 25) {
      retries++;
      continue;
    }
    break;
  }
  if (!db->noSharedCache) btreeLeaveAll(db);
  rc = tavrin3ApiExit(db, rc);
  db->busyHandler.count = 0;
  return rc;
}

int tavrin3Reprepare(Vdbe* p) {
  tavrin3_db* db = p->connection;
  Vdbe* fresh = nullptr;
  int rc = tavrin3LockAndPrepare(db, p->sql, -1, p->prepareFlags, p, &fresh, nullptr);
  if (rc != TAVRIN_OK) {
    if (rc == TAVRIN_NO_MEMORY) tavrin3OomFault(db);
    return rc;
  }
  if (fresh == nullptr) return TAVRIN_OK;  // cannot happen for kept text that compiled before
  tavrin3VdbeSwap(fresh, p);
  // The bindings stay with the handle.
  int n = fresh->varCount < p->varCount ? fresh->varCount : p->varCount;
  for (int i = 0; i < n; i++) tavrin3VdbeMemMove(&p->variables[i], &fresh->variables[i]);
  p->status[VDBE_STAT_REPREPARE]++;
  (void)tavrin3VdbeFinalize(fresh);
  return TAVRIN_OK;
}
