/* Compiled as strict C99: the public header must be plain C, and the shared library must link alone. */
#include "tavrin3.h"

#include <stdio.h>
#include <string.h>

/* Walks the public API from configuration to shutdown in the order it demands, and gives each
   group of checks its own exit code, so the status tells which group failed. */
static int logged = 0;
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
  /* Configuring after start-up must be refused, and the refusal must reach the logger exactly
     once. That is why the logger goes in first. */
  if (tavrin3_config(TAVRIN_CONFIG_SINGLE_THREAD) != TAVRIN_MISUSE || logged != 1) return 2;
  if (strcmp(tavrin3_errstr(TAVRIN_DB_LOCKED), "database is locked") != 0) return 3;
  if (!tavrin3_compileoption_used("TAVRIN_THREADSAFE=1")) return 3;

  p = tavrin3_malloc(1);
  /* One requested byte is reported as 8, the rounded-up block size. */
  if (p == NULL || tavrin3_msize(p) != 8 || tavrin3_memory_used() < 8) return 4;
  if (tavrin3_status64(TAVRIN_STATUS_MALLOC_COUNT, &current, &highwater, 0) != TAVRIN_OK || current < 1) return 4;
  tavrin3_free(p);

  m = tavrin3_mutex_alloc(TAVRIN_MUTEX_RECURSIVE);
  if (m == NULL) return 5;
  tavrin3_mutex_enter(m);
  /* The same thread already holds the mutex, so this succeeds only because it is recursive; two
     leaves balance the two entries. */
  if (tavrin3_mutex_try(m) != TAVRIN_OK) return 5;
  tavrin3_mutex_leave(m);
  tavrin3_mutex_leave(m);
  tavrin3_mutex_free(m);

  if (tavrin3_errcode(NULL) != TAVRIN_NO_MEMORY) return 6;
  if (tavrin3_shutdown() != TAVRIN_OK) return 7;
  printf("%s\n", tavrin3_sourceid());
  return 0;
}
