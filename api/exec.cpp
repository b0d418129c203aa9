// One-call execution: tavrin3_exec runs every statement of a text with a row callback, and
// tavrin3_get_table collects a whole result as a table of strings.
#include <cstring>

#include "core/connection.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "core/printf.h"
#include "core/util.h"
#include "sql/prepare.h"

extern "C" {

int tavrin3_exec(tavrin3_db* db, const char* sql, tavrin3_callback callback, void* arg, char** errmsg) {
  if (!tavrin3SafetyCheckOk(db)) return TAVRIN_MISUSE_BKPT;
  if (sql == nullptr) sql = "";
  MutexGuard guard(db->mutex);
  tavrin3Error(db, TAVRIN_OK);
  int rc = TAVRIN_OK;
  char** columns = nullptr;  // names, then the row's texts and a null
  tavrin3_stmt* stmt = nullptr;
  while (rc == TAVRIN_OK && sql[0]) {
    const char* tail = nullptr;
    stmt = nullptr;
    rc = tavrin3_prepare_v2(db, sql, -1, &stmt, &tail);
    if (rc != TAVRIN_OK) break;
    if (stmt == nullptr) {
      // Only spaces or comments.
      sql = tail;
      continue;
    }
    bool calledBack = false;
    int n = tavrin3_column_count(stmt);
    for (;;) {
      rc = tavrin3_step(stmt);
      bool wantCall = callback &&
                      (rc == TAVRIN_ROW || (rc == TAVRIN_DONE && !calledBack && (db->flags & DBOPT_NULL_CALLBACK)));
      if (wantCall) {
        if (!calledBack) {
          columns = static_cast<char**>(tavrin3DbMallocRaw(db, (2 * static_cast<u64>(n) + 1) * sizeof(char*)));
          if (columns == nullptr) {
            rc = TAVRIN_NO_MEMORY;
            break;
          }
          for (int i = 0; i < n; i++) columns[i] = const_cast<char*>(tavrin3_column_name(stmt, i));
        }
        char** values = nullptr;
        if (rc == TAVRIN_ROW) {
          values = &columns[n];
          for (int i = 0; i < n; i++) {
            values[i] = const_cast<char*>(reinterpret_cast<const char*>(tavrin3_column_text(stmt, i)));
            if (values[i] == nullptr && tavrin3_column_type(stmt, i) != TAVRIN_NULL) {
              tavrin3OomFault(db);
              rc = TAVRIN_NO_MEMORY;
              break;
            }
          }
          if (rc == TAVRIN_NO_MEMORY) break;
          values[n] = nullptr;
        }
        calledBack = true;
        if (callback(arg, n, values, columns) != 0) {
          (void)tavrin3_finalize(stmt);
          stmt = nullptr;
          tavrin3Error(db, TAVRIN_ABORTED);
          rc = TAVRIN_ABORTED;
          break;
        }
      }
      if (rc != TAVRIN_ROW) {
        int finalRc = tavrin3_finalize(stmt);
        stmt = nullptr;
        // Finalize knows the statement's real code (a step may only say TAVRIN_ERROR); a failure
        // of our own (the callback's array) stands when the statement itself ended well.
        if (rc == TAVRIN_DONE || finalRc != TAVRIN_OK) rc = finalRc;
        sql = tail;
        while (tavrin3Isspace(sql[0])) sql++;
        break;
      }
    }
    tavrin3DbFree(db, columns);
    columns = nullptr;
  }
  if (stmt) (void)tavrin3_finalize(stmt);
  tavrin3DbFree(db, columns);
  rc = tavrin3ApiExit(db, rc);
  if (errmsg) {
    *errmsg = nullptr;
    if (rc != TAVRIN_OK) {
      const char* message = tavrin3_errmsg(db);
      *errmsg = tavrin3_mprintf("%s", message);
      if (*errmsg == nullptr) {
        rc = TAVRIN_NO_MEMORY;
        tavrin3Error(db, TAVRIN_NO_MEMORY);
      }
    }
  }
  return rc;
}

}  // extern "C"

namespace {

// What the collecting callback of tavrin3_get_table builds.
struct TableResult {
  char** entries;   // entry 0 reserved for the count
  u32 used;
  u32 allocated;
  u32 rows;
  u32 columns;
  char* message;
  int rc;
  bool namesRecorded;
};

int collectRow(void* arg, int n, char** values, char** names) {
  TableResult* t = static_cast<TableResult*>(arg);
  // The names are recorded once, by the first call, even when that call is the empty-result
  // one: recording them again for the first row would shift every value.
  bool recordNames = !t->namesRecorded;
  u32 needed = (recordNames ? static_cast<u32>(n) : 0) + (values ? static_cast<u32>(n) : 0);
  if (t->used + needed > t->allocated) {
    u64 grown = 2 * static_cast<u64>(t->allocated) + needed;
    char** bigger = static_cast<char**>(tavrin3_realloc64(t->entries, grown * sizeof(char*)));
    if (bigger == nullptr) {
      t->rc = TAVRIN_NO_MEMORY;
      return 1;
    }
    t->entries = bigger;
    t->allocated = static_cast<u32>(grown);
  }
  if (recordNames) {
    t->namesRecorded = true;
    t->columns = static_cast<u32>(n);
    for (int i = 0; i < n; i++) {
      char* z = tavrin3_mprintf("%s", names[i]);
      if (z == nullptr) {
        t->rc = TAVRIN_NO_MEMORY;
        return 1;
      }
      t->entries[t->used++] = z;
    }
  } else if (static_cast<u32>(n) != t->columns) {
    tavrin3_free(t->message);
    t->message = tavrin3_mprintf("tavrin3_get_table() called with two or more incompatible queries");
    t->rc = TAVRIN_ERROR;
    return 1;
  }
  if (values) {
    for (int i = 0; i < n; i++) {
      char* z = nullptr;
      if (values[i]) {
        z = tavrin3_mprintf("%s", values[i]);
        if (z == nullptr) {
          t->rc = TAVRIN_NO_MEMORY;
          return 1;
        }
      }
      t->entries[t->used++] = z;
    }
    t->rows++;
  }
  return 0;
}

}  // namespace

extern "C" {

void tavrin3_free_table(char** result) {
  if (result == nullptr) return;
  char** entries = result - 1;
  u64 n = reinterpret_cast<uintptr_t>(entries[0]);
  for (u64 i = 1; i < n; i++) tavrin3_free(entries[i]);
  tavrin3_free(entries);
}

int tavrin3_get_table(tavrin3_db* db, const char* sql, char*** result, int* rows, int* columns, char** errmsg) {
  if (!tavrin3SafetyCheckOk(db) || result == nullptr) return TAVRIN_MISUSE_BKPT;
  *result = nullptr;
  if (rows) *rows = 0;
  if (columns) *columns = 0;
  if (errmsg) *errmsg = nullptr;
  TableResult t = {};
  t.allocated = 20;
  t.entries = static_cast<char**>(tavrin3_malloc64(sizeof(char*) * t.allocated));
  if (t.entries == nullptr) {
    db->errCode = TAVRIN_NO_MEMORY;
    return TAVRIN_NO_MEMORY;
  }
  t.entries[0] = nullptr;
  t.used = 1;
  int rc = tavrin3_exec(db, sql, collectRow, &t, errmsg);
  t.entries[0] = reinterpret_cast<char*>(static_cast<uintptr_t>(t.used));
  if ((rc & 0xff) == TAVRIN_ABORTED) {
    tavrin3_free_table(&t.entries[1]);
    if (t.message) {
      if (errmsg) {
        tavrin3_free(*errmsg);
        *errmsg = tavrin3_mprintf("%s", t.message);
      }
      tavrin3_free(t.message);
    }
    db->errCode = t.rc;
    return t.rc;
  }
  tavrin3_free(t.message);
  if (rc != TAVRIN_OK) {
    tavrin3_free_table(&t.entries[1]);
    return rc;
  }
  if (t.allocated > t.used) {
    char** smaller = static_cast<char**>(tavrin3_realloc64(t.entries, sizeof(char*) * t.used));
    if (smaller == nullptr) {
      tavrin3_free_table(&t.entries[1]);
      db->errCode = TAVRIN_NO_MEMORY;
      return TAVRIN_NO_MEMORY;
    }
    t.entries = smaller;
  }
  *result = &t.entries[1];
  if (columns) *columns = static_cast<int>(t.columns);
  if (rows) *rows = static_cast<int>(t.rows);
  return rc;
}

}  // extern "C"
