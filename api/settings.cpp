// Connection settings and inquiries: limits, configuration options, hooks, interrupt and
// progress, change counters, transaction state, database names and files, error details, and
// the filename helpers.
#include <cstdarg>
#include <cstring>

#include "api/api_int.h"
#include "btree/btree.h"
#include "core/connection.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "core/printf.h"
#include "core/util.h"
#include "os/os.h"
#include "pager/pager.h"
#include "sql/prepare.h"
#include "sql/schema.h"
#include "vm/vdbe.h"
#include "vm/vdbe_mem.h"

namespace {

// The database named `schema` (null: main), or -1.
int findSchema(tavrin3_db* db, const char* schema) {
  return schema ? tavrin3FindDbName(db, schema) : kMainDb;
}

int fileControlAbove(void* owner, int op, void* arg) {
  Btree* btree = static_cast<Btree*>(owner);
  Pager* pager = btreePager(btree);
  switch (op) {
    case TAVRIN_FILECTL_DATA_VERSION:
      *static_cast<unsigned*>(arg) = tavrin3PagerDataVersion(pager);
      return TAVRIN_OK;
    default:
      return TAVRIN_UNKNOWN_OP;
  }
}

}  // namespace

int tavrin3ConnectionFileControlLookup(tavrin3_db* db, const char* dbName, FileControlTarget* out) {
  int i = findSchema(db, dbName);
  if (i < 0 || db->databases[i].btree == nullptr) return TAVRIN_ERROR;
  Btree* btree = db->databases[i].btree;
  Pager* pager = btreePager(btree);
  out->file = tavrin3PagerFile(pager);
  out->journal = tavrin3PagerJrnlFile(pager);
  out->vfs = tavrin3PagerVfs(pager);
  out->above = fileControlAbove;
  out->owner = btree;
  return TAVRIN_OK;
}

extern "C" {

// ---------------------------------------------------------------- limits and options

int tavrin3_limit(tavrin3_db* db, int id, int value) {
  if (!tavrin3SafetyCheckOk(db)) {
    (void)TAVRIN_MISUSE_BKPT;
    return -1;
  }
  MutexGuard guard(db->mutex);
  return tavrin3LimitApply(db->limits, id, value);
}

int tavrin3_db_config(tavrin3_db* db, int op, ...) {
  if (!tavrin3SafetyCheckOk(db)) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  va_list ap;
  va_start(ap, op);
  int rc = TAVRIN_OK;
  switch (op) {
    case TAVRIN_DBCONFIG_MAINDBNAME:
      db->databases[kMainDb].name = va_arg(ap, char*);
      break;
    case TAVRIN_DBCONFIG_LOOKASIDE: {
      void* buffer = va_arg(ap, void*);
      int size = va_arg(ap, int);
      int count = va_arg(ap, int);
      rc = tavrin3LookasideSetup(db, buffer, size, count);
      break;
    }
    default: {
      struct Option {
        int op;
        u64 mask;
      };
      static constexpr Option kOptions[] = {
          {TAVRIN_DBCONFIG_ENABLE_FKEY, DBOPT_FOREIGN_KEYS},
          {TAVRIN_DBCONFIG_ENABLE_TRIGGER, DBOPT_ENABLE_TRIGGER},
          {TAVRIN_DBCONFIG_ENABLE_FTS3_TOKENIZER, DBOPT_FTS3_TOKENIZER},
          {TAVRIN_DBCONFIG_ENABLE_LOAD_EXTENSION, DBOPT_LOAD_EXTENSION},
          {TAVRIN_DBCONFIG_NO_CKPT_ON_CLOSE, DBOPT_NO_CKPT_ON_CLOSE},
          {TAVRIN_DBCONFIG_ENABLE_QPSG, DBOPT_ENABLE_QPSG},
          {TAVRIN_DBCONFIG_TRIGGER_EQP, DBOPT_TRIGGER_EQP},
          {TAVRIN_DBCONFIG_RESET_DATABASE, DBOPT_RESET_DATABASE},
          {TAVRIN_DBCONFIG_DEFENSIVE, DBOPT_DEFENSIVE},
          {TAVRIN_DBCONFIG_WRITABLE_SCHEMA, DBOPT_WRITABLE_SCHEMA | DBOPT_NO_SCHEMA_ERROR},
          {TAVRIN_DBCONFIG_LEGACY_ALTER_TABLE, DBOPT_LEGACY_ALTER},
          {TAVRIN_DBCONFIG_DQS_DML, DBOPT_DQS_DML},
          {TAVRIN_DBCONFIG_DQS_DDL, DBOPT_DQS_DDL},
          {TAVRIN_DBCONFIG_ENABLE_VIEW, DBOPT_ENABLE_VIEW},
          {TAVRIN_DBCONFIG_LEGACY_FILE_FORMAT, DBOPT_LEGACY_FILE_FORMAT},
          {TAVRIN_DBCONFIG_TRUSTED_SCHEMA, DBOPT_TRUSTED_SCHEMA},
      };
      rc = TAVRIN_ERROR;
      for (const Option& o : kOptions) {
        if (o.op != op) continue;
        int onoff = va_arg(ap, int);
        int* result = va_arg(ap, int*);
        u64 old = db->flags;
        if (onoff > 0) {
          db->flags |= o.mask;
        } else if (onoff == 0) {
          db->flags &= ~o.mask;
        }
        if (db->flags != old) tavrin3ExpirePreparedStatements(db, 1);
        if (result) *result = (db->flags & o.mask) != 0;
        rc = TAVRIN_OK;
        break;
      }
    }
  }
  va_end(ap);
  return rc;
}

// ---------------------------------------------------------------- hooks

void tavrin3_progress_handler(tavrin3_db* db, int n, int (*callback)(void*), void* arg) {
  if (!tavrin3SafetyCheckOk(db)) {
    (void)TAVRIN_MISUSE_BKPT;
    return;
  }
  MutexGuard guard(db->mutex);
  if (n > 0 && callback) {
    db->progressCallback = callback;
    db->progressOps = static_cast<unsigned>(n);
    db->progressArg = arg;
  } else {
    db->progressCallback = nullptr;
    db->progressOps = 0;
    db->progressArg = nullptr;
  }
}

void tavrin3_interrupt(tavrin3_db* db) {
  if (!tavrin3SafetyCheckOk(db) && (db == nullptr || db->openState != kDbStateZombie)) {
    (void)TAVRIN_MISUSE_BKPT;
    return;
  }
  __atomic_store_n(&db->isInterrupted, 1, __ATOMIC_RELAXED);
}

int tavrin3_is_interrupted(tavrin3_db* db) {
  if (!tavrin3SafetyCheckOk(db)) return 0;
  return __atomic_load_n(&db->isInterrupted, __ATOMIC_RELAXED) != 0;
}

void* tavrin3_trace(tavrin3_db* db, void (*callback)(void*, const char*), void* arg) {
  if (!tavrin3SafetyCheckOk(db)) return nullptr;
  MutexGuard guard(db->mutex);
  void* old = db->legacyTraceArg;
  db->traceMask = callback ? 0x40 : 0;
  db->legacyTrace = callback;
  db->legacyTraceArg = arg;
  return old;
}

int tavrin3_trace_v2(tavrin3_db* db, unsigned mask, int (*callback)(unsigned, void*, void*, void*), void* context) {
  if (!tavrin3SafetyCheckOk(db)) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  if (mask == 0) callback = nullptr;
  if (callback == nullptr) mask = 0;
  db->traceMask = mask;
  db->traceCallback = reinterpret_cast<int (*)(u32, void*, void*, void*)>(callback);
  db->traceArg = context;
  return TAVRIN_OK;
}

void* tavrin3_profile(tavrin3_db* db, void (*callback)(void*, const char*, tavrin3_uint64), void* arg) {
  if (!tavrin3SafetyCheckOk(db)) return nullptr;
  MutexGuard guard(db->mutex);
  void* old = db->profileArg;
  db->profileCallback = callback;
  db->profileArg = arg;
  db->traceMask &= 0x0f;
  if (callback) db->traceMask |= 0x80;
  return old;
}

void* tavrin3_commit_hook(tavrin3_db* db, int (*callback)(void*), void* arg) {
  if (!tavrin3SafetyCheckOk(db)) return nullptr;
  MutexGuard guard(db->mutex);
  void* old = db->commitHookArg;
  db->commitHook = callback;
  db->commitHookArg = arg;
  return old;
}

void* tavrin3_rollback_hook(tavrin3_db* db, void (*callback)(void*), void* arg) {
  if (!tavrin3SafetyCheckOk(db)) return nullptr;
  MutexGuard guard(db->mutex);
  void* old = db->rollbackHookArg;
  db->rollbackHook = callback;
  db->rollbackHookArg = arg;
  return old;
}

void* tavrin3_update_hook(tavrin3_db* db, void (*callback)(void*, int, const char*, const char*, tavrin3_int64),
                          void* arg) {
  if (!tavrin3SafetyCheckOk(db)) return nullptr;
  MutexGuard guard(db->mutex);
  void* old = db->updateHookArg;
  db->updateHook = reinterpret_cast<void (*)(void*, int, const char*, const char*, i64)>(callback);
  db->updateHookArg = arg;
  return old;
}

int tavrin3_set_authorizer(tavrin3_db* db, int (*callback)(void*, int, const char*, const char*, const char*, const char*),
                           void* arg) {
  if (!tavrin3SafetyCheckOk(db)) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  db->authorizer = callback;
  db->authorizerArg = arg;
  if (callback) tavrin3ExpirePreparedStatements(db, 2);
  return TAVRIN_OK;
}

int tavrin3_autovacuum_pages(tavrin3_db* db, unsigned (*callback)(void*, const char*, unsigned, unsigned, unsigned),
                             void* arg, void (*destructor)(void*)) {
  if (!tavrin3SafetyCheckOk(db)) {
    if (destructor) destructor(arg);
    return TAVRIN_MISUSE_BKPT;
  }
  MutexGuard guard(db->mutex);
  if (db->autovacPagesDestructor) db->autovacPagesDestructor(db->autovacPagesArg);
  db->autovacPages = callback;
  db->autovacPagesArg = arg;
  db->autovacPagesDestructor = destructor;
  return TAVRIN_OK;
}

void* tavrin3_wal_hook(tavrin3_db* db, int (*callback)(void*, tavrin3_db*, const char*, int), void* arg) {
  if (!tavrin3SafetyCheckOk(db)) return nullptr;
  MutexGuard guard(db->mutex);
  void* old = db->walHookArg;
  db->walHook = callback;
  db->walHookArg = arg;
  return old;
}

int tavrin3_collation_needed(tavrin3_db* db, void* arg, void (*callback)(void*, tavrin3_db*, int, const char*)) {
  if (!tavrin3SafetyCheckOk(db)) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  db->collationNeeded = callback;
  db->collationNeeded16 = nullptr;
  db->collationNeededArg = arg;
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- counters and state

tavrin3_int64 tavrin3_last_insert_rowid(tavrin3_db* db) {
  if (!tavrin3SafetyCheckOk(db)) return 0;
  return db->lastInsertRowid;
}

void tavrin3_set_last_insert_rowid(tavrin3_db* db, tavrin3_int64 rowid) {
  if (!tavrin3SafetyCheckOk(db)) return;
  MutexGuard guard(db->mutex);
  db->lastInsertRowid = rowid;
}

tavrin3_int64 tavrin3_changes64(tavrin3_db* db) {
  if (!tavrin3SafetyCheckOk(db)) return 0;
  return db->changes;
}

int tavrin3_changes(tavrin3_db* db) { return static_cast<int>(tavrin3_changes64(db)); }

tavrin3_int64 tavrin3_total_changes64(tavrin3_db* db) {
  if (!tavrin3SafetyCheckOk(db)) return 0;
  return db->totalChanges;
}

int tavrin3_total_changes(tavrin3_db* db) { return static_cast<int>(tavrin3_total_changes64(db)); }

int tavrin3_get_autocommit(tavrin3_db* db) {
  if (!tavrin3SafetyCheckOk(db)) return 0;
  return db->autoCommit;
}

int tavrin3_txn_state(tavrin3_db* db, const char* schema) {
  if (!tavrin3SafetyCheckOk(db)) return -1;
  MutexGuard guard(db->mutex);
  if (schema) {
    int i = tavrin3FindDbName(db, schema);
    if (i < 0) return -1;
    return db->databases[i].btree ? btreeTxnState(db->databases[i].btree) : TAVRIN_TXN_NONE;
  }
  int highest = TAVRIN_TXN_NONE;
  for (int i = 0; i < db->nDb; i++) {
    if (db->databases[i].btree == nullptr) continue;
    int state = btreeTxnState(db->databases[i].btree);
    if (state > highest) highest = state;
  }
  return highest;
}

const char* tavrin3_db_name(tavrin3_db* db, int i) {
  if (!tavrin3SafetyCheckOk(db)) return nullptr;
  if (i < 0 || i >= db->nDb) return nullptr;
  return db->databases[i].name;
}

const char* tavrin3_db_filename(tavrin3_db* db, const char* schema) {
  if (!tavrin3SafetyCheckOk(db)) return nullptr;
  int i = findSchema(db, schema);
  if (i < 0) return nullptr;
  Btree* btree = db->databases[i].btree;
  if (btree == nullptr) return "";
  const char* name = tavrin3PagerFilename(btreePager(btree), 1);
  return name ? name : "";
}

int tavrin3_db_readonly(tavrin3_db* db, const char* schema) {
  if (!tavrin3SafetyCheckOk(db)) return -1;
  int i = findSchema(db, schema);
  if (i < 0) return -1;
  Btree* btree = db->databases[i].btree;
  return btree ? (btreeIsReadonly(btree) ? 1 : 0) : -1;
}

// ---------------------------------------------------------------- errors

const void* tavrin3_errmsg16(tavrin3_db* db) {
  static const u16 kOutOfMemory[] = {'o', 'u', 't', ' ', 'o', 'f', ' ', 'm', 'e', 'm', 'o', 'r', 'y', 0};
  static const u16 kMisuse[] = {'b', 'a', 'd', ' ', 'p', 'a', 'r', 'a', 'm', 'e', 't', 'e', 'r', ' ', 'o', 'r',
                                ' ', 'o', 't', 'h', 'e', 'r', ' ', 'A', 'P', 'I', ' ', 'm', 'i', 's', 'u', 's',
                                'e', 0};
  if (db == nullptr) return kOutOfMemory;
  if (!tavrin3SafetyCheckSickOrOk(db)) {
    (void)TAVRIN_MISUSE_BKPT;
    return kMisuse;
  }
  MutexGuard guard(db->mutex);
  if (db->mallocFailed) return kOutOfMemory;
  const char* text = tavrin3_errmsg(db);
  // Kept in the connection's error value, converted once.
  Mem* cell = tavrin3ValueNew(db);
  if (cell == nullptr) return kOutOfMemory;
  if (tavrin3VdbeMemSetStr(cell, text, -1, TAVRIN_UTF8, TAVRIN_TRANSIENT) != TAVRIN_OK) {
    tavrin3ValueFree(cell);
    tavrin3OomClear(db);
    return kOutOfMemory;
  }
  const void* z = tavrin3ValueText(cell, TAVRIN_UTF16LE);
  if (z == nullptr) {
    tavrin3ValueFree(cell);
    tavrin3OomClear(db);
    return kOutOfMemory;
  }
  // The converted copy replaces the stored message, so it lives as long as the message would.
  int bytes = tavrin3ValueBytes(cell, TAVRIN_UTF16LE);
  char* keep = static_cast<char*>(tavrin3DbMallocRaw(db, static_cast<u64>(bytes) + 2));
  if (keep == nullptr) {
    tavrin3ValueFree(cell);
    tavrin3OomClear(db);
    return kOutOfMemory;
  }
  memcpy(keep, z, static_cast<size_t>(bytes));
  keep[bytes] = keep[bytes + 1] = 0;
  tavrin3ValueFree(cell);
  tavrin3DbFree(db, db->errMsg16);
  db->errMsg16 = keep;
  return keep;
}

int tavrin3_error_offset(tavrin3_db* db) {
  if (db == nullptr || !tavrin3SafetyCheckSickOrOk(db)) return -1;
  MutexGuard guard(db->mutex);
  return db->errCode ? db->errorOffset : -1;
}

int tavrin3_system_errno(tavrin3_db* db) { return db ? db->systemErrno : 0; }

// ---------------------------------------------------------------- filename helpers

namespace {

// The parameter list after a database name in the filename layout.
const char* firstParameter(const char* name) { return name + strlen(name) + 1; }

}  // namespace

const char* tavrin3_uri_parameter(const char* name, const char* key) {
  if (name == nullptr || key == nullptr) return nullptr;
  for (const char* p = firstParameter(name); *p;) {
    const char* value = p + strlen(p) + 1;
    if (strcmp(p, key) == 0) return value;
    p = value + strlen(value) + 1;
  }
  return nullptr;
}

const char* tavrin3_uri_key(const char* name, int n) {
  if (name == nullptr || n < 0) return nullptr;
  const char* p = firstParameter(name);
  for (; *p && n > 0; n--) {
    const char* value = p + strlen(p) + 1;
    p = value + strlen(value) + 1;
  }
  return *p ? p : nullptr;
}

int tavrin3_uri_boolean(const char* name, const char* key, int defaultValue) {
  const char* z = tavrin3_uri_parameter(name, key);
  if (z == nullptr) return defaultValue != 0;
  if (tavrin3StrICmp(z, "on") == 0 || tavrin3StrICmp(z, "yes") == 0 || tavrin3StrICmp(z, "true") == 0) return 1;
  if (tavrin3StrICmp(z, "off") == 0 || tavrin3StrICmp(z, "no") == 0 || tavrin3StrICmp(z, "false") == 0) return 0;
  i64 v = 0;
  if (tavrin3DecOrHexToI64(z, &v) == 0) return v != 0;
  return defaultValue != 0;
}

tavrin3_int64 tavrin3_uri_int64(const char* name, const char* key, tavrin3_int64 defaultValue) {
  const char* z = tavrin3_uri_parameter(name, key);
  i64 v = 0;
  if (z && tavrin3DecOrHexToI64(z, &v) == 0) return v;
  return defaultValue;
}

const char* tavrin3_filename_database(const char* name) { return name; }

const char* tavrin3_filename_journal(const char* name) {
  if (name == nullptr) return nullptr;
  const char* p = firstParameter(name);
  while (*p) {
    p += strlen(p) + 1;
    p += strlen(p) + 1;
  }
  return p + 1;
}

const char* tavrin3_filename_wal(const char* name) {
  const char* journal = tavrin3_filename_journal(name);
  return journal ? journal + strlen(journal) + 1 : nullptr;
}

const char* tavrin3_create_filename(const char* database, const char* journal, const char* wal, int n,
                                    const char** params) {
  u64 size = 4 + strlen(database) + 1 + 1 + strlen(journal) + 1 + strlen(wal) + 1 + 1;
  for (int i = 0; i < 2 * n; i++) size += strlen(params[i]) + 1;
  char* block = static_cast<char*>(tavrin3_malloc64(size));
  if (block == nullptr) return nullptr;
  memset(block, 0, 4);
  char* p = block + 4;
  auto append = [&p](const char* z) {
    size_t len = strlen(z);
    memcpy(p, z, len + 1);
    p += len + 1;
  };
  append(database);
  for (int i = 0; i < 2 * n; i++) append(params[i]);
  *p++ = 0;
  append(journal);
  append(wal);
  *p = 0;
  return block + 4;
}

void tavrin3_free_filename(const char* name) {
  if (name) tavrin3_free(const_cast<char*>(name) - 4);
}

// ---------------------------------------------------------------- column metadata

int tavrin3_table_column_metadata(tavrin3_db* db, const char* dbName, const char* tableName, const char* columnName,
                                  const char** declType, const char** collation, int* notNull, int* primaryKey,
                                  int* autoincrement) {
  if (!tavrin3SafetyCheckOk(db) || tableName == nullptr) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  const char* type = nullptr;
  const char* coll = nullptr;
  int isNotNull = 0, isPrimaryKey = 0, isAutoinc = 0;
  char* errMsg = nullptr;
  btreeEnterAll(db);
  int rc = tavrin3Init(db, &errMsg);
  Table* table = nullptr;
  const ColumnDef* col = nullptr;
  if (rc == TAVRIN_OK) {
    table = tavrin3FindTable(db, tableName, dbName);
    if (table && tavrin3IsView(table)) table = nullptr;
    if (table == nullptr) {
      rc = TAVRIN_ERROR;
    } else if (columnName == nullptr) {
      // Only the table is checked.
      type = "INTEGER";
      isPrimaryKey = 1;
    } else {
      int i = tavrin3ColumnIndex(table, columnName);
      if (i < 0 && tavrin3HasRowid(table) &&
          (tavrin3StrICmp(columnName, "_ROWID_") == 0 || tavrin3StrICmp(columnName, "ROWID") == 0 ||
           tavrin3StrICmp(columnName, "OID") == 0)) {
        i = table->rowidAlias;
        if (i < 0) {
          type = "INTEGER";
          isPrimaryKey = 1;
        }
      }
      if (i >= 0) {
        col = &table->columns[i];
        type = tavrin3ColumnType(col, nullptr);
        coll = tavrin3ColumnColl(col);
        isNotNull = col->notNull != 0;
        isPrimaryKey = (col->flags & COLFLAG_PRIMKEY) != 0;
        isAutoinc = table->rowidAlias == i && (table->flags & TF_AUTOINCREMENT) != 0;
      } else if (type == nullptr) {
        table = nullptr;
        rc = TAVRIN_ERROR;
      }
    }
  }
  btreeLeaveAll(db);
  if (rc == TAVRIN_OK && coll == nullptr) coll = "BINARY";
  if (declType) *declType = rc == TAVRIN_OK ? type : nullptr;
  if (collation) *collation = rc == TAVRIN_OK ? coll : nullptr;
  if (notNull) *notNull = rc == TAVRIN_OK ? isNotNull : 0;
  if (primaryKey) *primaryKey = rc == TAVRIN_OK ? isPrimaryKey : 0;
  if (autoincrement) *autoincrement = rc == TAVRIN_OK ? isAutoinc : 0;
  if (rc == TAVRIN_ERROR && errMsg == nullptr) {
    tavrin3ErrorWithMsg(db, rc, "no such table column: %s.%s", tableName, columnName ? columnName : "");
  } else if (rc != TAVRIN_OK) {
    tavrin3ErrorWithMsg(db, rc, errMsg ? "%s" : nullptr, errMsg);
  } else {
    tavrin3Error(db, TAVRIN_OK);
  }
  tavrin3DbFree(db, errMsg);
  return tavrin3ApiExit(db, rc);
}

}  // extern "C"
