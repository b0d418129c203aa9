/* Compiled as strict C99: the public header must be plain C, and the shared library must link alone. */
#include "tavrin3.h"

#include <stdio.h>
#include <string.h>

static int logged = 0;
static int rowCallback(void* arg, int columns, char** values, char** names) {
  (void)columns;
  (void)values;
  (void)names;
  ++*(int*)arg;
  return 0;
}
static void countLog(void* arg, int code, const char* message) {
  (void)arg;
  (void)message;
  if (code == TAVRIN_MISUSE) logged++;
}

int main(void) {
  void* p;
  tavrin3_mutex* m;
  tavrin3_int64 current = 0, highwater = 0;
  if (tavrin3_libversion_number() != TAVRIN_VERSION_NUMBER) return 1;
  if (strcmp(tavrin3_libversion(), TAVRIN_VERSION) != 0) return 1;
  if (strcmp(tavrin3_version, TAVRIN_VERSION) != 0) return 1;

  if (tavrin3_config(TAVRIN_CONFIG_LOG, countLog, (void*)0) != TAVRIN_OK) return 2;
  if (tavrin3_initialize() != TAVRIN_OK) return 2;
  if (tavrin3_config(TAVRIN_CONFIG_SINGLE_THREAD) != TAVRIN_MISUSE || logged != 1) return 2;
  if (strcmp(tavrin3_errstr(TAVRIN_DB_LOCKED), "database is locked") != 0) return 3;
  if (!tavrin3_compileoption_used("TAVRIN_THREADSAFE=1")) return 3;

  p = tavrin3_malloc(1);
  if (p == NULL || tavrin3_msize(p) != 8 || tavrin3_memory_used() < 8) return 4;
  if (tavrin3_status64(TAVRIN_STATUS_MALLOC_COUNT, &current, &highwater, 0) != TAVRIN_OK || current < 1) return 4;
  tavrin3_free(p);

  m = tavrin3_mutex_alloc(TAVRIN_MUTEX_RECURSIVE);
  if (m == NULL) return 5;
  tavrin3_mutex_enter(m);
  if (tavrin3_mutex_try(m) != TAVRIN_OK) return 5;
  tavrin3_mutex_leave(m);
  tavrin3_mutex_leave(m);
  tavrin3_mutex_free(m);

  if (tavrin3_errcode(NULL) != TAVRIN_NO_MEMORY) return 6;

  /* The pattern matchers: 0 means a match. */
  if (tavrin3_strglob("a*[0-9]?", "abc7x") != 0 || tavrin3_strglob("A*", "abc") == 0) return 11;
  if (tavrin3_strlike("A%_", "abc", 0) != 0 || tavrin3_strlike("a!%", "a%", '!') != 0) return 11;
  if (tavrin3_strlike("a!%", "ab", '!') == 0 || tavrin3_strglob(NULL, "a") != 1) return 11;

  /* Connections and statements from C: the handle types, the callback typedef and the
   * destructor macros must all be usable here. */
  {
    tavrin3_db* db = NULL;
    tavrin3_stmt* stmt = NULL;
    const char* tail = NULL;
    char* err = NULL;
    int calls = 0;
    if (tavrin3_open_v2(":memory:", &db, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE, NULL) != TAVRIN_OK) return 8;
    if (tavrin3_exec(db, "BEGIN; SAVEPOINT s; RELEASE s; COMMIT", rowCallback, &calls, &err) != TAVRIN_OK) return 8;
    if (err != NULL || calls != 0 || tavrin3_get_autocommit(db) != 1) return 8;
    if (tavrin3_exec(db, "COMMIT", NULL, NULL, &err) != TAVRIN_ERROR || err == NULL) return 8;
    if (strcmp(err, "cannot commit - no transaction is active") != 0) return 8;
    tavrin3_free(err);
    if (tavrin3_prepare_v2(db, "BEGIN; COMMIT", -1, &stmt, &tail) != TAVRIN_OK || strcmp(tail, " COMMIT") != 0) return 9;
    if (tavrin3_bind_text(stmt, 1, "x", -1, TAVRIN_TRANSIENT) != TAVRIN_RANGE) return 9;
    if (tavrin3_bind_blob(stmt, 1, "x", 1, TAVRIN_STATIC) != TAVRIN_RANGE) return 9;
    if (tavrin3_step(stmt) != TAVRIN_DONE || tavrin3_finalize(stmt) != TAVRIN_OK) return 9;
    /* Closing inside the transaction BEGIN opened rolls it back. */
    if (tavrin3_get_autocommit(db) != 0 || tavrin3_close(db) != TAVRIN_OK) return 10;
  }
  if (tavrin3_shutdown() != TAVRIN_OK) return 7;
  printf("%s\n", tavrin3_sourceid());
  return 0;
}
