/* A program that uses an installed copy of the library: it creates a table, fills it and reads
 * it back through tavrin3_exec, and prints what it read. */
#include <stdio.h>
#include <string.h>

#include <tavrin3.h>

static int onRow(void* arg, int n, char** values, char** names) {
  (void)names;
  for (int i = 0; i < n; i++) printf("%s%s", i ? "|" : "", values[i] ? values[i] : "NULL");
  printf("\n");
  ++*(int*)arg;
  return 0;
}

int main(int argc, char** argv) {
  tavrin3_db* db = NULL;
  int rows = 0;
  char* err = NULL;
  if (argc != 2) return 2;
  if (tavrin3_open_v2(argv[1], &db, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE, NULL) != TAVRIN_OK) {
    fprintf(stderr, "open: %s\n", db ? tavrin3_errmsg(db) : "failed");
    return 1;
  }
  if (tavrin3_exec(db,
                   "CREATE TABLE t(a INTEGER, b TEXT);"
                   "INSERT INTO t VALUES(1, 'one');"
                   "INSERT INTO t VALUES(2, 'two');"
                   "SELECT a, b FROM t ORDER BY a;",
                   onRow, &rows, &err) != TAVRIN_OK) {
    fprintf(stderr, "exec: %s\n", err ? err : "failed");
    tavrin3_free(err);
    tavrin3_close_v2(db);
    return 1;
  }
  tavrin3_close_v2(db);
  printf("version %s, %d rows\n", tavrin3_libversion(), rows);
  return rows == 2 ? 0 : 1;
}
