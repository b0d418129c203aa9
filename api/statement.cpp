// Prepared statements: the prepare family, step with its automatic re-preparation, reset and
// finalize, parameters, result columns and the inquiries.
#include <cmath>
#include <cstring>

#include "api/api_int.h"
#include "core/connection.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "core/printf.h"
#include "sql/prepare.h"
#include "sql/parse_ctx.h"
#include "vm/vdbe.h"
#include "vm/vdbe_mem.h"

namespace {

// The statement checks of the entry points that need a live statement.
bool statementMisused(Vdbe* v) {
  if (v == nullptr) {
    tavrin3_log(TAVRIN_MISUSE, "API called with NULL prepared statement");
    return true;
  }
  if (v->connection == nullptr) {
    tavrin3_log(TAVRIN_MISUSE, "API called with finalized prepared statement");
    return true;
  }
  return false;
}

i64 clockMilliseconds(tavrin3_vfs* vfs) {
  if (vfs->version >= 2 && vfs->xCurrentTimeInt64) {
    tavrin3_int64 ms = 0;
    (void)vfs->xCurrentTimeInt64(vfs, &ms);
    return ms;
  }
  double day = 0;
  (void)vfs->xCurrentTime(vfs, &day);
  return static_cast<i64>(day * 86400000.0);
}

void invokeProfileCallback(tavrin3_db* db, Vdbe* v) {
  i64 elapsed = (clockMilliseconds(db->vfs) - v->startTime) * 1000000;
  if (db->profileCallback) db->profileCallback(db->profileArg, v->sql, static_cast<tavrin3_uint64>(elapsed));
  if ((db->traceMask & TAVRIN_TRACE_PROFILE) && db->traceCallback) {
    db->traceCallback(TAVRIN_TRACE_PROFILE, db->traceArg, v, &elapsed);
  }
  v->startTime = 0;
}

// One run of the program from where it is (the first step of a run starts it).
int stepOnce(Vdbe* v) {
  tavrin3_db* db = v->connection;
  int rc = TAVRIN_OK;
  while (v->state != VDBE_READY_STATE && v->state != VDBE_RUN_STATE) {
    // A finished or failed statement starts again when it is stepped.
    (void)tavrin3_reset(v);
    if (v->state == VDBE_INIT_STATE) break;
  }
  if (v->state == VDBE_READY_STATE) {
    if (v->expired) {
      v->resultCode = TAVRIN_SCHEMA_CHANGED;
      rc = TAVRIN_ERROR;
      if (v->prepareFlags & PREPARE_KEEP_SQL) rc = tavrin3VdbeTransferError(v);
      return rc & static_cast<int>(db->errMask);
    }
    // An interrupt issued while nothing ran does not cancel the next statement.
    if (db->activeVdbeCount == 0) __atomic_store_n(&db->isInterrupted, 0, __ATOMIC_RELAXED);
    if ((db->traceMask & (TAVRIN_TRACE_PROFILE | 0x80)) && !db->init.busy && v->sql) {
      v->startTime = clockMilliseconds(db->vfs);
    }
    db->activeVdbeCount++;
    if (!v->readOnly) db->writeVdbeCount++;
    if (v->isReader) db->readVdbeCount++;
    v->pc = 0;
    v->state = VDBE_RUN_STATE;
  } else if (v->state != VDBE_RUN_STATE) {
    return TAVRIN_MISUSE_BKPT;
  }
  if (v->explain) {
    rc = tavrin3VdbeList(v);
  } else {
    db->vdbeExecCount++;
    rc = tavrin3VdbeExec(v);
    db->vdbeExecCount--;
  }
  if (rc == TAVRIN_ROW) {
    db->errCode = TAVRIN_ROW;
    return TAVRIN_ROW;
  }
  if (v->startTime > 0) invokeProfileCallback(db, v);
  if (rc != TAVRIN_DONE && (v->prepareFlags & PREPARE_KEEP_SQL)) rc = tavrin3VdbeTransferError(v);
  db->errCode = rc;
  if ((v->resultCode != TAVRIN_OK || db->mallocFailed) &&
      tavrin3ApiExit(db, v->resultCode) == TAVRIN_NO_MEMORY) {
    v->resultCode = TAVRIN_NO_MEMORY;
    if (v->prepareFlags & PREPARE_KEEP_SQL) rc = TAVRIN_NO_MEMORY;
  }
  return rc & static_cast<int>(db->errMask);
}

int prepareUtf8(tavrin3_db* db, const char* sql, int nBytes, u32 flags, tavrin3_stmt** stmt,
                const char** tail) {
  if (stmt == nullptr) return TAVRIN_MISUSE_BKPT;
  *stmt = nullptr;
  return tavrin3LockAndPrepare(db, sql, nBytes, flags, nullptr, stmt, tail);
}

int prepareUtf16(tavrin3_db* db, const void* sql, int nBytes, u32 flags, tavrin3_stmt** stmt,
                 const void** tail) {
  if (stmt == nullptr) return TAVRIN_MISUSE_BKPT;
  *stmt = nullptr;
  if (tail) *tail = nullptr;
  if (!tavrin3SafetyCheckOk(db) || sql == nullptr) return TAVRIN_MISUSE_BKPT;
  // The text ends at its first zero unit (within nBytes when given).
  const u8* z = static_cast<const u8*>(sql);
  int length = 0;
  while ((nBytes < 0 || length + 1 < nBytes) && (z[length] | z[length + 1]) != 0) length += 2;
  MutexGuard guard(db->mutex);
  char* utf8 = tavrin3Utf16to8(db, sql, length, TAVRIN_UTF16LE);
  int rc = TAVRIN_OK;
  if (utf8 == nullptr) {
    rc = tavrin3ApiExit(db, TAVRIN_NO_MEMORY);
    return rc;
  }
  const char* tail8 = nullptr;
  rc = tavrin3LockAndPrepare(db, utf8, -1, flags, nullptr, stmt, &tail8);
  if (tail && tail8) {
    // As many characters of the UTF-16 text as the UTF-8 text consumed.
    int chars = tavrin3Utf8CharLen(utf8, static_cast<int>(tail8 - utf8));
    *tail = z + tavrin3Utf16ByteLen(sql, length, chars);
  }
  tavrin3DbFree(db, utf8);
  return rc;
}

// ---------------------------------------------------------------- parameters

// Frees parameter i (0-based) for a new value. TAVRIN_OK with the mutex held; otherwise the
// mutex is released and the code returned.
int vdbeUnbind(Vdbe* v, int i) {
  if (statementMisused(v)) return TAVRIN_MISUSE_BKPT;
  tavrin3_db* db = v->connection;
  tavrin3_mutex_enter(db->mutex);
  if (v->state != VDBE_READY_STATE) {
    tavrin3Error(db, TAVRIN_MISUSE);
    tavrin3_mutex_leave(db->mutex);
    tavrin3_log(TAVRIN_MISUSE, "bind on a busy prepared statement: [%s]", v->sql ? v->sql : "");
    return TAVRIN_MISUSE_BKPT;
  }
  if (static_cast<unsigned>(i) >= static_cast<unsigned>(v->varCount)) {
    tavrin3Error(db, TAVRIN_RANGE);
    tavrin3_mutex_leave(db->mutex);
    return TAVRIN_RANGE;
  }
  Mem* p = &v->variables[i];
  tavrin3VdbeMemRelease(p);
  p->flags = MEM_Null;
  db->errCode = TAVRIN_OK;
  u32 bit = i >= 31 ? 0x80000000u : (1u << i);
  if (v->expiryMask & bit) v->expired = 1;
  return TAVRIN_OK;
}

bool ownsData(void (*destructor)(void*)) {
  return destructor != TAVRIN_STATIC && destructor != TAVRIN_TRANSIENT;
}

int bindText(Vdbe* v, int i, const void* z, i64 n, void (*destructor)(void*), u8 enc) {
  int rc = vdbeUnbind(v, i - 1);
  if (rc != TAVRIN_OK) {
    if (z && ownsData(destructor)) destructor(const_cast<void*>(z));
    return rc;
  }
  tavrin3_db* db = v->connection;
  if (z) {
    Mem* p = &v->variables[i - 1];
    rc = tavrin3VdbeMemSetStr(p, static_cast<const char*>(z), n, enc, destructor);
    if (rc == TAVRIN_OK && enc != 0 && p->encoding != db->encoding)
      rc = tavrin3VdbeMemTranslate(p, db->encoding);
    if (rc != TAVRIN_OK) {
      tavrin3Error(db, rc);
      rc = tavrin3ApiExit(db, rc);
    }
  }
  tavrin3_mutex_leave(db->mutex);
  return rc;
}

// ---------------------------------------------------------------- result columns

Mem* nullCell() {
  static Mem cell = {MemValue{}, nullptr, 0, MEM_Null, 0, 0, nullptr, 0, 0, nullptr, nullptr};
  return &cell;
}

// The cell of column i of the current row, with the mutex taken (released by columnDone).
Mem* columnMem(Vdbe* v, int i) {
  if (v == nullptr) return nullCell();
  tavrin3_db* db = v->connection;
  tavrin3_mutex_enter(db->mutex);
  if (v->resultRow != nullptr && static_cast<unsigned>(i) < v->resultColumnCount) return &v->resultRow[i];
  tavrin3Error(db, TAVRIN_RANGE);
  return nullCell();
}

void columnDone(Vdbe* v) {
  if (v == nullptr) return;
  tavrin3_db* db = v->connection;
  if (v->resultCode != TAVRIN_OK || db->mallocFailed) v->resultCode = tavrin3ApiExit(db, v->resultCode);
  tavrin3_mutex_leave(db->mutex);
}

const void* columnName(Vdbe* v, int i, bool utf16, int kind) {
  if (v == nullptr) return nullptr;
  if (static_cast<unsigned>(i) >= v->resultColumnCount || v->columnNames == nullptr) return nullptr;
  tavrin3_db* db = v->connection;
  MutexGuard guard(db->mutex);
  Mem* cell = &v->columnNames[kind * v->resultColumnCount + i];
  const void* z = utf16 ? tavrin3ValueText(cell, TAVRIN_UTF16LE) : tavrin3ValueText(cell, TAVRIN_UTF8);
  if (db->mallocFailed) {
    if (db->vdbeExecCount == 0) tavrin3OomClear(db);
    return nullptr;
  }
  return z;
}

// Bytes held by a statement: the program record, its instructions and the strings and values they
// own, the run-time arrays, names, parameters and text. Measured by walking what the statement
// owns, so that the statement is left exactly as it was.
int statementMemory(tavrin3_db* db, Vdbe* v) {
  auto size = [db](const void* p) { return p ? tavrin3DbMallocSize(db, p) : 0; };
  auto cells = [&size](const Mem* m, int n) {
    int total = 0;
    for (int i = 0; m && i < n; i++) total += m[i].allocSize > 0 ? size(m[i].allocation) : 0;
    return total;
  };
  int total = size(v) + size(v->instructions) + size(v->freeBlock) + size(v->sql) + size(v->errorMessage);
  for (int i = 0; i < v->instructionCount; i++) {
    const VdbeInstruction& op = v->instructions[i];
    if (op.p4type == P4_DYNAMIC || op.p4type == P4_REAL || op.p4type == P4_INT64 ||
        op.p4type == P4_INTARRAY || op.p4type == P4_MEM || op.p4type == P4_KEYINFO ||
        op.p4type == P4_FUNCCTX) {
      total += size(op.p4.p);
    }
  }
  total += size(v->columnNames) + cells(v->columnNames, 2 * v->resultColumnCount);
  total += cells(v->variables, v->varCount) + cells(v->registers, v->registerCount);
  total += size(v->parameterNames);
  for (int i = 0; i < v->parameterNameCount; i++) total += size(v->parameterNames[i].name);
  return total;
}

// Reads column i of the current row with a value reader, then ends the column access.
template <typename Reader>
auto readColumn(tavrin3_stmt* v, int i, Reader read) {
  auto r = read(columnMem(v, i));
  columnDone(v);
  return r;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- prepare

int tavrin3_prepare(tavrin3_db* db, const char* sql, int nBytes, tavrin3_stmt** stmt, const char** tail) {
  return prepareUtf8(db, sql, nBytes, 0, stmt, tail);
}

int tavrin3_prepare_v2(tavrin3_db* db, const char* sql, int nBytes, tavrin3_stmt** stmt, const char** tail) {
  return prepareUtf8(db, sql, nBytes, PREPARE_KEEP_SQL, stmt, tail);
}

int tavrin3_prepare_v3(tavrin3_db* db, const char* sql, int nBytes, unsigned flags, tavrin3_stmt** stmt,
                       const char** tail) {
  return prepareUtf8(db, sql, nBytes, (flags & 0x0f) | PREPARE_KEEP_SQL, stmt, tail);
}

int tavrin3_prepare16(tavrin3_db* db, const void* sql, int nBytes, tavrin3_stmt** stmt, const void** tail) {
  return prepareUtf16(db, sql, nBytes, 0, stmt, tail);
}

int tavrin3_prepare16_v2(tavrin3_db* db, const void* sql, int nBytes, tavrin3_stmt** stmt,
                         const void** tail) {
  return prepareUtf16(db, sql, nBytes, PREPARE_KEEP_SQL, stmt, tail);
}

int tavrin3_prepare16_v3(tavrin3_db* db, const void* sql, int nBytes, unsigned flags, tavrin3_stmt** stmt,
                         const void** tail) {
  return prepareUtf16(db, sql, nBytes, (flags & 0x0f) | PREPARE_KEEP_SQL, stmt, tail);
}

// ---------------------------------------------------------------- running

int tavrin3_step(tavrin3_stmt* v) {
  if (statementMisused(v)) return TAVRIN_MISUSE_BKPT;
  tavrin3_db* db = v->connection;
  MutexGuard guard(db->mutex);
  int reprepared = 0;
  int rc;
  while ((rc = stepOnce(v)) == TAVRIN_SCHEMA_CHANGED && reprepared < 50) {
    int savedPc = v->pc;
    rc = tavrin3Reprepare(v);
    if (rc != TAVRIN_OK) {
      // The compile error becomes the statement's.
      tavrin3DbFree(db, v->errorMessage);
      v->errorMessage = db->mallocFailed || db->errMsg == nullptr ? nullptr : tavrin3DbStrDup(db, db->errMsg);
      v->resultCode = tavrin3ApiExit(db, rc);
      rc = v->resultCode;
      break;
    }
    (void)tavrin3_reset(v);
    reprepared++;
    if (savedPc >= 0) v->minWriteFileFormat = 254;
  }
  return rc;
}

int tavrin3_reset(tavrin3_stmt* v) {
  if (v == nullptr) return TAVRIN_OK;
  tavrin3_db* db = v->connection;
  if (db == nullptr) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  if (v->startTime > 0) invokeProfileCallback(db, v);
  int rc = tavrin3VdbeReset(v);
  if (rc != TAVRIN_OK || db->mallocFailed) rc = tavrin3ApiExit(db, rc);
  return rc;
}

int tavrin3_finalize(tavrin3_stmt* v) {
  if (v == nullptr) return TAVRIN_OK;
  if (statementMisused(v)) return TAVRIN_MISUSE_BKPT;
  tavrin3_db* db = v->connection;
  tavrin3_mutex_enter(db->mutex);
  if (v->startTime > 0) invokeProfileCallback(db, v);
  int rc = tavrin3VdbeFinalize(v);
  rc = tavrin3ApiExit(db, rc);
  tavrin3LeaveMutexAndCloseZombie(db);
  return rc;
}

int tavrin3_clear_bindings(tavrin3_stmt* v) {
  if (statementMisused(v)) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(v->connection->mutex);
  for (int i = 0; i < v->varCount; i++) {
    tavrin3VdbeMemRelease(&v->variables[i]);
    v->variables[i].flags = MEM_Null;
  }
  if (v->expiryMask) v->expired = 1;
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- inquiries

int tavrin3_stmt_busy(tavrin3_stmt* v) {
  return v != nullptr && v->state == VDBE_RUN_STATE;
}

int tavrin3_stmt_readonly(tavrin3_stmt* v) {
  return v ? v->readOnly : 1;
}

int tavrin3_stmt_isexplain(tavrin3_stmt* v) {
  return v ? v->explain : 0;
}

int tavrin3_expired(tavrin3_stmt* v) {
  return v == nullptr || v->expired != 0;
}

tavrin3_db* tavrin3_db_handle(tavrin3_stmt* v) {
  return v ? v->connection : nullptr;
}

tavrin3_stmt* tavrin3_next_stmt(tavrin3_db* db, tavrin3_stmt* v) {
  if (!tavrin3SafetyCheckOk(db)) {
    (void)TAVRIN_MISUSE_BKPT;
    return nullptr;
  }
  MutexGuard guard(db->mutex);
  return v == nullptr ? db->vdbeList : v->next;
}

const char* tavrin3_sql(tavrin3_stmt* v) {
  return v ? v->sql : nullptr;
}

char* tavrin3_expanded_sql(tavrin3_stmt* v) {
  if (v == nullptr || v->sql == nullptr) return nullptr;
  MutexGuard guard(v->connection->mutex);
  char* z = tavrin3VdbeExpandSql(v, v->sql);
  if (z == nullptr) return nullptr;
  // Handed to the caller, who frees it with tavrin3_free.
  char* copy = tavrin3_mprintf("%s", z);
  tavrin3DbFree(v->connection, z);
  return copy;
}

int tavrin3_stmt_status(tavrin3_stmt* v, int op, int reset) {
  if (v == nullptr) return 0;
  tavrin3_db* db = v->connection;
  MutexGuard guard(db->mutex);
  if (op == TAVRIN_STMTSTATUS_MEMUSED) return statementMemory(db, v);
  if (op < 0 || op >= VDBE_STAT_COUNT) return 0;
  int value = static_cast<int>(v->status[op]);
  if (reset) v->status[op] = 0;
  return value;
}

// ---------------------------------------------------------------- parameters

int tavrin3_bind_blob(tavrin3_stmt* v, int i, const void* data, int n, void (*destructor)(void*)) {
  if (n < 0) return TAVRIN_MISUSE_BKPT;
  return bindText(v, i, data, n, destructor, 0);
}

int tavrin3_bind_blob64(tavrin3_stmt* v, int i, const void* data, tavrin3_uint64 n,
                        void (*destructor)(void*)) {
  return bindText(v, i, data, static_cast<i64>(n > 0x7fffffffffffffffull ? 0x7fffffffffffffffull : n),
                  destructor, 0);
}

int tavrin3_bind_text(tavrin3_stmt* v, int i, const char* text, int n, void (*destructor)(void*)) {
  return bindText(v, i, text, n, destructor, TAVRIN_UTF8);
}

int tavrin3_bind_text16(tavrin3_stmt* v, int i, const void* text, int n, void (*destructor)(void*)) {
  return bindText(v, i, text, n, destructor, TAVRIN_UTF16LE);
}

int tavrin3_bind_text64(tavrin3_stmt* v, int i, const char* text, tavrin3_uint64 n, void (*destructor)(void*),
                        unsigned char encoding) {
  if (encoding == TAVRIN_UTF16) encoding = TAVRIN_UTF16LE;
  if (encoding < TAVRIN_UTF8 || encoding > TAVRIN_UTF16BE) {
    if (text && ownsData(destructor)) destructor(const_cast<char*>(text));
    return TAVRIN_MISUSE_BKPT;
  }
  return bindText(v, i, text, static_cast<i64>(n > 0x7fffffffffffffffull ? 0x7fffffffffffffffull : n),
                  destructor, encoding);
}

int tavrin3_bind_double(tavrin3_stmt* v, int i, double value) {
  int rc = vdbeUnbind(v, i - 1);
  if (rc != TAVRIN_OK) return rc;
  tavrin3VdbeMemSetDouble(&v->variables[i - 1], value);  // a NaN leaves NULL
  tavrin3_mutex_leave(v->connection->mutex);
  return TAVRIN_OK;
}

int tavrin3_bind_int(tavrin3_stmt* v, int i, int value) {
  return tavrin3_bind_int64(v, i, value);
}

int tavrin3_bind_int64(tavrin3_stmt* v, int i, tavrin3_int64 value) {
  int rc = vdbeUnbind(v, i - 1);
  if (rc != TAVRIN_OK) return rc;
  tavrin3VdbeMemSetInt64(&v->variables[i - 1], value);
  tavrin3_mutex_leave(v->connection->mutex);
  return TAVRIN_OK;
}

int tavrin3_bind_null(tavrin3_stmt* v, int i) {
  int rc = vdbeUnbind(v, i - 1);
  if (rc != TAVRIN_OK) return rc;
  tavrin3_mutex_leave(v->connection->mutex);
  return TAVRIN_OK;
}

int tavrin3_bind_pointer(tavrin3_stmt* v, int i, void* p, const char* typeName, void (*destructor)(void*)) {
  int rc = vdbeUnbind(v, i - 1);
  if (rc != TAVRIN_OK) {
    if (destructor) destructor(p);
    return rc;
  }
  tavrin3VdbeMemSetPointer(&v->variables[i - 1], p, typeName ? typeName : "", destructor);
  tavrin3_mutex_leave(v->connection->mutex);
  return TAVRIN_OK;
}

int tavrin3_bind_zeroblob(tavrin3_stmt* v, int i, int n) {
  int rc = vdbeUnbind(v, i - 1);
  if (rc != TAVRIN_OK) return rc;
  tavrin3VdbeMemSetZeroBlob(&v->variables[i - 1], n < 0 ? 0 : n);
  tavrin3_mutex_leave(v->connection->mutex);
  return TAVRIN_OK;
}

int tavrin3_bind_zeroblob64(tavrin3_stmt* v, int i, tavrin3_uint64 n) {
  if (statementMisused(v)) return TAVRIN_MISUSE_BKPT;
  tavrin3_db* db = v->connection;
  MutexGuard guard(db->mutex);
  int rc;
  if (n > static_cast<tavrin3_uint64>(db->limits[TAVRIN_LIMIT_LENGTH])) {
    rc = TAVRIN_TOO_BIG;
  } else {
    rc = tavrin3_bind_zeroblob(v, i, static_cast<int>(n));
  }
  return tavrin3ApiExit(db, rc);
}

int tavrin3_bind_value(tavrin3_stmt* v, int i, const tavrin3_value* value) {
  if (value == nullptr) return tavrin3_bind_null(v, i);
  switch (tavrin3MemTypeOfFlags(value->flags)) {
    case TAVRIN_INTEGER:
      if (value->flags & MEM_IntReal) return tavrin3_bind_double(v, i, static_cast<double>(value->numeric.i));
      return tavrin3_bind_int64(v, i, value->numeric.i);
    case TAVRIN_FLOAT:
      return tavrin3_bind_double(
          v, i, (value->flags & MEM_Real) ? value->numeric.r : static_cast<double>(value->numeric.i));
    case TAVRIN_BLOB:
      if (value->flags & MEM_ZeroTail) return tavrin3_bind_zeroblob(v, i, value->numeric.zeroCount);
      return tavrin3_bind_blob(v, i, value->data, value->length, TAVRIN_TRANSIENT);
    case TAVRIN_TEXT:
      return bindText(v, i, value->data, value->length, TAVRIN_TRANSIENT, value->encoding);
    default:
      return tavrin3_bind_null(v, i);
  }
}

int tavrin3_bind_parameter_count(tavrin3_stmt* v) {
  return v ? v->varCount : 0;
}

const char* tavrin3_bind_parameter_name(tavrin3_stmt* v, int i) {
  if (v == nullptr) return nullptr;
  for (int k = 0; k < v->parameterNameCount; k++) {
    if (v->parameterNames[k].number == i) return v->parameterNames[k].name;
  }
  return nullptr;
}

int tavrin3_bind_parameter_index(tavrin3_stmt* v, const char* name) {
  if (v == nullptr || name == nullptr) return 0;
  for (int k = 0; k < v->parameterNameCount; k++) {
    if (strcmp(v->parameterNames[k].name, name) == 0) return v->parameterNames[k].number;
  }
  return 0;
}

int tavrin3_transfer_bindings(tavrin3_stmt* from, tavrin3_stmt* to) {
  if (statementMisused(from) || statementMisused(to)) return TAVRIN_MISUSE_BKPT;
  // Values move only between statements that are not running.
  if (from->state == VDBE_RUN_STATE || to->state == VDBE_RUN_STATE || from->connection != to->connection) {
    return TAVRIN_MISUSE_BKPT;
  }
  if (from->varCount != to->varCount) return TAVRIN_ERROR;
  if (from->expiryMask) from->expired = 1;
  if (to->expiryMask) to->expired = 1;
  MutexGuard guard(to->connection->mutex);
  for (int i = 0; i < from->varCount; i++) tavrin3VdbeMemMove(&to->variables[i], &from->variables[i]);
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- result columns


int tavrin3_column_count(tavrin3_stmt* v) {
  return v ? v->resultColumnCount : 0;
}

int tavrin3_data_count(tavrin3_stmt* v) {
  return (v && v->resultRow) ? v->resultColumnCount : 0;
}

const void* tavrin3_column_blob(tavrin3_stmt* v, int i) {
  return readColumn(v, i, tavrin3_value_blob);
}

int tavrin3_column_bytes(tavrin3_stmt* v, int i) {
  return readColumn(v, i, tavrin3_value_bytes);
}

int tavrin3_column_bytes16(tavrin3_stmt* v, int i) {
  return readColumn(v, i, tavrin3_value_bytes16);
}

double tavrin3_column_double(tavrin3_stmt* v, int i) {
  return readColumn(v, i, tavrin3_value_double);
}

int tavrin3_column_int(tavrin3_stmt* v, int i) {
  return readColumn(v, i, tavrin3_value_int);
}

tavrin3_int64 tavrin3_column_int64(tavrin3_stmt* v, int i) {
  return readColumn(v, i, tavrin3_value_int64);
}

const unsigned char* tavrin3_column_text(tavrin3_stmt* v, int i) {
  return readColumn(v, i, tavrin3_value_text);
}

const void* tavrin3_column_text16(tavrin3_stmt* v, int i) {
  return readColumn(v, i, tavrin3_value_text16);
}

int tavrin3_column_type(tavrin3_stmt* v, int i) {
  return readColumn(v, i, tavrin3_value_type);
}

tavrin3_value* tavrin3_column_value(tavrin3_stmt* v, int i) {
  Mem* cell = columnMem(v, i);
  if (cell->flags & MEM_Static) {
    // Copies taken of the cell must copy its bytes.
    cell->flags = static_cast<u16>((cell->flags & ~MEM_Static) | MEM_Ephemeral);
  }
  columnDone(v);
  return cell;
}

const char* tavrin3_column_name(tavrin3_stmt* v, int i) {
  return static_cast<const char*>(columnName(v, i, false, 0));
}

const void* tavrin3_column_name16(tavrin3_stmt* v, int i) {
  return columnName(v, i, true, 0);
}

const char* tavrin3_column_decltype(tavrin3_stmt* v, int i) {
  return static_cast<const char*>(columnName(v, i, false, 1));
}

const void* tavrin3_column_decltype16(tavrin3_stmt* v, int i) {
  return columnName(v, i, true, 1);
}

}  // extern "C"
