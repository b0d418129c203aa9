// Data-change speed through the public interface: a bulk load of one million rows through one
// prepared INSERT inside one transaction (rows per second), and single-row UPDATEs by key, each
// its own durable transaction (per second), next to the machine's write + fdatasync rate, which
// bounds any durable commit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "api/tavrin3.h"
#include "btree/btree.h"
#include "core/connection.h"

namespace {

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/tavrin_bench_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
};

struct Db {
  tavrin3_db* db = nullptr;
  explicit Db(const std::string& name) {
    if (tavrin3_open_v2(name.c_str(), &db, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE, nullptr) != TAVRIN_OK) {
      std::abort();
    }
  }
  ~Db() { tavrin3_close(db); }
  void exec(const char* sql) {
    if (tavrin3_exec(db, sql, nullptr, nullptr, nullptr) != TAVRIN_OK) std::abort();
  }
  // CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT): its B-tree and schema row are
  // written directly and the database opened again, so that the measurement needs only INSERT
  // and UPDATE.
  static void createTable(const std::string& path) {
    tavrin3_db* db = nullptr;
    if (tavrin3_open_v2(path.c_str(), &db, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE, nullptr) != TAVRIN_OK) {
      std::abort();
    }
    Btree* p = db->databases[0].btree;
    Pgno root = 0;
    if (tavrin3BtreeBeginTrans(p, 1, nullptr) != TAVRIN_OK || tavrin3BtreeCreateTable(p, &root, BTREE_INTKEY) != TAVRIN_OK ||
        tavrin3BtreeCommit(p) != TAVRIN_OK) {
      std::abort();
    }
    db->flags |= DBOPT_WRITABLE_SCHEMA;
    std::string sql = "INSERT INTO tavrin_master VALUES('table', 't', 't', " + std::to_string(root) +
                      ", 'CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT)')";
    if (tavrin3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != TAVRIN_OK) std::abort();
    tavrin3_close(db);
  }
  tavrin3_stmt* prepare(const char* sql) {
    tavrin3_stmt* stmt = nullptr;
    if (tavrin3_prepare_v2(db, sql, -1, &stmt, nullptr) != TAVRIN_OK) std::abort();
    return stmt;
  }
};

constexpr int kRows = 1000000;

// One million rows of (integer key, integer, short text) through one prepared statement.
void bulkInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Dir dir;
    Db::createTable(dir.path + "/bulk.db");
    Db db(dir.path + "/bulk.db");
    tavrin3_stmt* insert = db.prepare("INSERT INTO t VALUES(?, ?, ?)");
    static const char* const kText[] = {"alpha", "bravo", "charlie", "delta"};
    state.ResumeTiming();
    db.exec("BEGIN");
    for (int i = 1; i <= kRows; i++) {
      tavrin3_bind_int64(insert, 1, i);
      tavrin3_bind_int64(insert, 2, (static_cast<long long>(i) * 7919) % 1000003);
      tavrin3_bind_text(insert, 3, kText[i & 3], -1, TAVRIN_STATIC);
      if (tavrin3_step(insert) != TAVRIN_DONE) std::abort();
      tavrin3_reset(insert);
    }
    db.exec("COMMIT");
    state.PauseTiming();
    tavrin3_finalize(insert);
    state.ResumeTiming();
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}
BENCHMARK(bulkInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// UPDATE t SET b = b + 1 WHERE a = ? in autocommit: one durable transaction each.
void updateByKeyDurable(benchmark::State& state) {
  Dir dir;
  Db::createTable(dir.path + "/update.db");
  Db db(dir.path + "/update.db");
  db.exec("BEGIN");
  tavrin3_stmt* insert = db.prepare("INSERT INTO t VALUES(?, 0, 'row')");
  for (int i = 1; i <= 10000; i++) {
    tavrin3_bind_int64(insert, 1, i);
    if (tavrin3_step(insert) != TAVRIN_DONE) std::abort();
    tavrin3_reset(insert);
  }
  tavrin3_finalize(insert);
  db.exec("COMMIT");
  tavrin3_stmt* update = db.prepare("UPDATE t SET b = b + 1 WHERE a = ?");
  int key = 0;
  for (auto _ : state) {
    tavrin3_bind_int64(update, 1, 1 + (key++ * 7) % 10000);
    if (tavrin3_step(update) != TAVRIN_DONE) std::abort();
    tavrin3_reset(update);
  }
  tavrin3_finalize(update);
  state.counters["updates/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(updateByKeyDurable)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The machine's rate of one 4096-byte write followed by fdatasync.
void writeAndFdatasync(benchmark::State& state) {
  Dir dir;
  int fd = ::open((dir.path + "/sync").c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) std::abort();
  char buf[4096] = {};
  for (auto _ : state) {
    if (::pwrite(fd, buf, sizeof buf, 0) != sizeof buf || ::fdatasync(fd) != 0) std::abort();
  }
  ::close(fd);
  state.counters["syncs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(writeAndFdatasync)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
