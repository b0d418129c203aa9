// SQL workloads through the public interface, printed as one JSON object per line:
//   point selects by rowid and by a unique index, a bulk insert in one transaction, single-row
//   durable updates (beside the machine's write+fdatasync rate), a full scan with a filter,
//   GROUP BY into 1,000 groups, and a two-table join on an indexed key.
//
//   bench_sql [--rows N] [--group-rows N] [--lookups N] [--updates N] [--join-rows N]
//             [--only NAME] [--dir DIR]
// Sizes default to the targets' workloads (1 million rows, 10 million for GROUP BY).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/tavrin3.h"

namespace {

struct Args {
  long rows = 1000000;
  long groupRows = 10000000;
  long lookups = 1000000;
  long updates = 300;
  long joinRows = 100000;
  std::string only;
  std::string dir = "/tmp";
};

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

[[noreturn]] void die(tavrin3_db* db, const char* what) {
  fprintf(stderr, "%s: %s\n", what, db ? tavrin3_errmsg(db) : "failed");
  exit(1);
}

void exec(tavrin3_db* db, const char* sql) {
  char* err = nullptr;
  if (tavrin3_exec(db, sql, nullptr, nullptr, &err) != TAVRIN_OK) {
    fprintf(stderr, "%s: %s\n", sql, err ? err : "failed");
    exit(1);
  }
}

tavrin3_stmt* prepare(tavrin3_db* db, const char* sql) {
  tavrin3_stmt* s = nullptr;
  if (tavrin3_prepare_v2(db, sql, -1, &s, nullptr) != TAVRIN_OK) die(db, sql);
  return s;
}

tavrin3_db* openFresh(const Args& a, const char* name) {
  std::string path = a.dir + "/tavrin-bench-" + name + ".db";
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
  tavrin3_db* db = nullptr;
  if (tavrin3_open_v2(path.c_str(), &db, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE, nullptr) != TAVRIN_OK) {
    die(db, "open");
  }
  return db;
}

void closeAndRemove(const Args& a, tavrin3_db* db, const char* name) {
  tavrin3_close_v2(db);
  std::string path = a.dir + "/tavrin-bench-" + name + ".db";
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
}

void report(const char* name, long count, double seconds, const char* unit) {
  printf("{\"benchmark\": \"%s\", \"count\": %ld, \"seconds\": %.4f, \"%s_per_second\": %.0f}\n", name,
         count, seconds, unit, seconds > 0 ? (double)count / seconds : 0.0);
  fflush(stdout);
}

// Fills t(id INTEGER PRIMARY KEY, k INTEGER UNIQUE, v INTEGER, s TEXT) with n rows through one
// prepared INSERT in one transaction; returns the seconds it took.
double fill(tavrin3_db* db, long n) {
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER UNIQUE, v INTEGER, s TEXT)");
  tavrin3_stmt* ins = prepare(db, "INSERT INTO t VALUES(?1, ?2, ?3, ?4)");
  double t0 = now();
  exec(db, "BEGIN");
  char text[32];
  for (long i = 1; i <= n; i++) {
    tavrin3_bind_int64(ins, 1, i);
    tavrin3_bind_int64(ins, 2, (i * 7919) % (n + 1) + n);  // unique, out of rowid order
    tavrin3_bind_int64(ins, 3, i % 1000);
    int len = snprintf(text, sizeof text, "row %ld", i);
    tavrin3_bind_text(ins, 4, text, len, TAVRIN_TRANSIENT);
    if (tavrin3_step(ins) != TAVRIN_DONE) die(db, "insert");
    tavrin3_reset(ins);
  }
  exec(db, "COMMIT");
  double secs = now() - t0;
  tavrin3_finalize(ins);
  return secs;
}

// Each lookup binds a key, steps once, reads two columns and resets. In autocommit mode every
// step also begins and ends a read transaction (a shared lock taken and released on the file,
// the change counter read); inside BEGIN ... COMMIT the lock is held across all of them.
void pointSelects(const Args& a) {
  tavrin3_db* db = openFresh(a, "point");
  fill(db, a.rows);
  for (int inTransaction = 0; inTransaction < 2; inTransaction++) {
    for (int byIndex = 0; byIndex < 2; byIndex++) {
      tavrin3_stmt* q = prepare(db, byIndex ? "SELECT v, s FROM t WHERE k = ?" : "SELECT v, s FROM t WHERE id = ?");
      unsigned long x = 88172645463325252ull;
      long found = 0;
      if (inTransaction) exec(db, "BEGIN");
      double t0 = now();
      for (long i = 0; i < a.lookups; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        long id = (long)(x % (unsigned long)a.rows) + 1;
        tavrin3_bind_int64(q, 1, byIndex ? (id * 7919) % (a.rows + 1) + a.rows : id);
        if (tavrin3_step(q) == TAVRIN_ROW) {
          found += tavrin3_column_int(q, 0) >= 0 && tavrin3_column_text(q, 1) != nullptr;
        }
        tavrin3_reset(q);
      }
      double secs = now() - t0;
      if (inTransaction) exec(db, "COMMIT");
      tavrin3_finalize(q);
      const char* names[2][2] = {{"point_select_rowid", "point_select_unique_index"},
                                 {"point_select_rowid_in_transaction", "point_select_unique_index_in_transaction"}};
      report(names[inTransaction][byIndex], found, secs, "rows");
    }
  }
  closeAndRemove(a, db, "point");
}

void bulkInsert(const Args& a) {
  tavrin3_db* db = openFresh(a, "insert");
  double secs = fill(db, a.rows);
  report("bulk_insert_one_transaction", a.rows, secs, "rows");
  closeAndRemove(a, db, "insert");
}

// The rate of 4 KiB writes each followed by fdatasync, in the same directory: the ceiling for
// durable one-row transactions.
double fdatasyncRate(const Args& a, long n) {
  std::string path = a.dir + "/tavrin-bench-sync.tmp";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  char page[4096];
  memset(page, 7, sizeof page);
  double t0 = now();
  for (long i = 0; i < n; i++) {
    if (pwrite(fd, page, sizeof page, 0) != (ssize_t)sizeof page || fdatasync(fd) != 0) break;
  }
  double secs = now() - t0;
  close(fd);
  unlink(path.c_str());
  return secs > 0 ? (double)n / secs : 0;
}

void durableUpdates(const Args& a) {
  tavrin3_db* db = openFresh(a, "update");
  fill(db, 10000);
  tavrin3_stmt* u = prepare(db, "UPDATE t SET v = v + 1 WHERE id = ?");
  double t0 = now();
  for (long i = 0; i < a.updates; i++) {
    tavrin3_bind_int64(u, 1, (i * 37) % 10000 + 1);
    if (tavrin3_step(u) != TAVRIN_DONE) die(db, "update");
    tavrin3_reset(u);
  }
  double secs = now() - t0;
  tavrin3_finalize(u);
  double rate = secs > 0 ? (double)a.updates / secs : 0;
  double sync = fdatasyncRate(a, a.updates);
  printf("{\"benchmark\": \"durable_single_row_update\", \"count\": %ld, \"seconds\": %.4f, "
         "\"updates_per_second\": %.0f, \"fdatasync_per_second\": %.0f, \"ratio\": %.3f}\n",
         a.updates, secs, rate, sync, sync > 0 ? rate / sync : 0.0);
  closeAndRemove(a, db, "update");
}

void scanWithFilter(const Args& a) {
  tavrin3_db* db = openFresh(a, "scan");
  fill(db, a.rows);
  tavrin3_stmt* q = prepare(db, "SELECT count(*), sum(v) FROM t WHERE v > 500 AND s <> 'x'");
  double t0 = now();
  if (tavrin3_step(q) != TAVRIN_ROW) die(db, "scan");
  double secs = now() - t0;
  tavrin3_finalize(q);
  report("full_scan_with_filter", a.rows, secs, "rows");
  closeAndRemove(a, db, "scan");
}

void groupBy(const Args& a) {
  tavrin3_db* db = openFresh(a, "group");
  exec(db, "CREATE TABLE g(grp INTEGER, val INTEGER)");
  tavrin3_stmt* ins = prepare(db, "INSERT INTO g VALUES(?, ?)");
  exec(db, "BEGIN");
  for (long i = 0; i < a.groupRows; i++) {
    tavrin3_bind_int64(ins, 1, (i * 7) % 1000);
    tavrin3_bind_int64(ins, 2, i);
    if (tavrin3_step(ins) != TAVRIN_DONE) die(db, "insert");
    tavrin3_reset(ins);
  }
  exec(db, "COMMIT");
  tavrin3_finalize(ins);
  tavrin3_stmt* q = prepare(db, "SELECT grp, count(*), sum(val) FROM g GROUP BY grp");
  long groups = 0;
  double t0 = now();
  while (tavrin3_step(q) == TAVRIN_ROW) groups++;
  double secs = now() - t0;
  tavrin3_finalize(q);
  printf("{\"benchmark\": \"group_by_1000_groups\", \"rows\": %ld, \"groups\": %ld, \"seconds\": %.4f}\n",
         a.groupRows, groups, secs);
  closeAndRemove(a, db, "group");
}

void join(const Args& a) {
  tavrin3_db* db = openFresh(a, "join");
  exec(db, "CREATE TABLE big(id INTEGER PRIMARY KEY, small_id INTEGER, v INTEGER)");
  exec(db, "CREATE TABLE small(id INTEGER PRIMARY KEY, name TEXT)");
  exec(db, "BEGIN");
  tavrin3_stmt* ins = prepare(db, "INSERT INTO small VALUES(?, 'name')");
  for (long i = 1; i <= 1000; i++) {
    tavrin3_bind_int64(ins, 1, i);
    if (tavrin3_step(ins) != TAVRIN_DONE) die(db, "insert");
    tavrin3_reset(ins);
  }
  tavrin3_finalize(ins);
  ins = prepare(db, "INSERT INTO big VALUES(?, ?, ?)");
  for (long i = 1; i <= a.joinRows; i++) {
    tavrin3_bind_int64(ins, 1, i);
    tavrin3_bind_int64(ins, 2, i % 1000 + 1);
    tavrin3_bind_int64(ins, 3, i);
    if (tavrin3_step(ins) != TAVRIN_DONE) die(db, "insert");
    tavrin3_reset(ins);
  }
  tavrin3_finalize(ins);
  exec(db, "CREATE INDEX big_small ON big(small_id)");
  exec(db, "COMMIT");
  tavrin3_stmt* q = prepare(db, "SELECT count(*), sum(big.v) FROM small JOIN big ON big.small_id = small.id");
  double t0 = now();
  if (tavrin3_step(q) != TAVRIN_ROW) die(db, "join");
  long rows = tavrin3_column_int64(q, 0);
  double secs = now() - t0;
  tavrin3_finalize(q);
  report("join_indexed_key", rows, secs, "rows");
  closeAndRemove(a, db, "join");
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--rows") a.rows = atol(v);
    else if (k == "--group-rows") a.groupRows = atol(v);
    else if (k == "--lookups") a.lookups = atol(v);
    else if (k == "--updates") a.updates = atol(v);
    else if (k == "--join-rows") a.joinRows = atol(v);
    else if (k == "--only") a.only = v;
    else if (k == "--dir") a.dir = v;
    else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (tavrin3_initialize() != TAVRIN_OK) return 1;
  struct Workload {
    const char* name;
    void (*run)(const Args&);
  };
  const Workload all[] = {{"point", pointSelects}, {"insert", bulkInsert}, {"update", durableUpdates},
                          {"scan", scanWithFilter}, {"group", groupBy},    {"join", join}};
  for (const Workload& w : all) {
    if (a.only.empty() || a.only == w.name) w.run(a);
  }
  tavrin3_shutdown();
  return 0;
}
