// B-tree speed against LMDB: on N rows (default 1,000,000) with 64-bit integer keys compared as
// integers (rowids here, MDB_INTEGERKEY there) and 100-byte values, 4096-byte pages and a cache
// that holds the whole database, each in one transaction: sequential insert (with the append
// hint on both sides: BTREE_APPEND, MDB_APPEND), random insert (no flags), random point lookup,
// full forward scan, and the durable commit of the sequential load (rollback journal at
// synchronous FULL here, LMDB's default sync there).
// Each engine runs in a process of its own, so that neither pays the other's first page faults,
// and the order alternates from run to run; TAVRIN_BENCH_RUNS runs (default 3) are made and the
// median of each figure is printed with its ratio to LMDB's.
// TAVRIN_BENCH_ROWS changes N; TAVRIN_BENCH_ONLY=tavrin skips the LMDB runs, =seq also the random
// insert (for profiling: the figures not run print as 0).
#include <lmdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "btree/btree.h"
#include "btree/btree_int.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads a steady clock, so a change of the system time during a long run cannot distort the
// result.
double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
  // All times are in milliseconds. The zero defaults let the report recognise a figure that was
  // not measured.
  double seqInsert = 0, seqCommit = 0, randInsert = 0, lookup = 0, scan = 0;
};

std::string tempDir() {
  char tmpl[] = "/tmp/btree_bench_XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

void removeDir(const std::string& d) {
  std::string cmd = "rm -rf '" + d + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", d.c_str());
}

// Serves both engines, as each reports success as 0. Callers also pass a literal 1 to stop the
// program when a result is wrong although no call failed.
void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s failed: %d\n", what, rc);
    std::exit(1);
  }
}

// ---------------------------------------------------------------- this B-tree

struct TavrinDb {
  Btree* p = nullptr;
  Pgno root = 0;
  std::vector<char> storage = std::vector<char>(static_cast<size_t>(btreeCursorSize()));
  BtreeCursor* cur() { return reinterpret_cast<BtreeCursor*>(storage.data()); }
  explicit TavrinDb(const std::string& path) {
    check(tavrin3BtreeOpen(tavrin3_vfs_find(nullptr), path.c_str(), nullptr, &p, 0,
                           TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB),
          "open");
    check(tavrin3BtreeSetPageSize(p, 4096, 0, 0), "page size");
    btreeSetCacheSize(p, -1024 * 1024);  // 1 GiB: the whole database stays cached
    check(tavrin3BtreeBeginTrans(p, 1, nullptr), "begin");
    check(tavrin3BtreeCreateTable(p, &root, BTREE_INTKEY), "create");
    check(tavrin3BtreeCommit(p), "commit");
  }
  ~TavrinDb() { (void)tavrin3BtreeClose(p); }
  // Kept out of line, so that a profiler can count each workload on its own.
  [[gnu::noinline]] void insert(const std::vector<i64>& keys, int flags, double* insertMs, double* commitMs) {
    char value[100];
    std::memset(value, 'v', sizeof(value));
    auto t = Clock::now();
    check(tavrin3BtreeBeginTrans(p, 1, nullptr), "begin");
    btreeCursorZero(cur());
    check(btreeCursor(p, root, BTREE_WRCSR, nullptr, cur()), "cursor");
    InsertPayload x{};
    x.data = value;
    x.dataLength = sizeof(value);
    for (i64 k : keys) {
      x.key = k;
      std::memcpy(value, &k, sizeof(k));
      check(tavrin3BtreeInsert(cur(), &x, flags, 0), "insert");
    }
    btreeCloseCursor(cur());
    *insertMs = msSince(t);
    t = Clock::now();
    check(tavrin3BtreeCommit(p), "commit");
    *commitMs = msSince(t);
  }
  [[gnu::noinline]] double lookup(const std::vector<i64>& keys) {
    auto t = Clock::now();
    check(tavrin3BtreeBeginTrans(p, 0, nullptr), "begin");
    btreeCursorZero(cur());
    check(btreeCursor(p, root, 0, nullptr, cur()), "cursor");
    u64 sum = 0;
    for (i64 k : keys) {
      int res = 0;
      check(tavrin3BtreeTableMoveto(cur(), k, 0, &res), "seek");
      if (res != 0) check(1, "lookup found nothing");
      u32 n = 0;
      sum += static_cast<const u8*>(btreePayloadFetch(cur(), &n))[0] + n;
    }
    btreeCloseCursor(cur());
    check(tavrin3BtreeCommit(p), "commit");
    if (sum == 0) std::fprintf(stderr, "?");
    return msSince(t);
  }
  [[gnu::noinline]] double scan(size_t expected) {
    auto t = Clock::now();
    check(tavrin3BtreeBeginTrans(p, 0, nullptr), "begin");
    btreeCursorZero(cur());
    check(btreeCursor(p, root, 0, nullptr, cur()), "cursor");
    int empty = 0;
    check(btreeFirst(cur(), &empty), "first");
    size_t rows = 0;
    u64 sum = 0;
    int rc = TAVRIN_OK;
    while (rc == TAVRIN_OK) {
      u32 n = 0;
      sum += static_cast<u64>(btreeIntegerKey(cur())) + static_cast<const u8*>(btreePayloadFetch(cur(), &n))[0];
      rows++;
      rc = btreeStepNext(cur());
    }
    if (rc != TAVRIN_DONE || rows != expected) check(1, "scan");
    btreeCloseCursor(cur());
    check(tavrin3BtreeCommit(p), "commit");
    if (sum == 0) std::fprintf(stderr, "?");
    return msSince(t);
  }
};

// ---------------------------------------------------------------- LMDB

struct LmdbDb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit LmdbDb(const std::string& dir) {
    check(mdb_env_create(&env), "mdb_env_create");
    // The map size is LMDB's upper limit for the database, here 4 GiB; a load that outgrows it
    // fails in a put or commit and ends the program. The cast comes before the shift because 4 <<
    // 30 does not fit in a 32-bit int.
    check(mdb_env_set_mapsize(env, static_cast<size_t>(4) << 30), "mapsize");
    check(mdb_env_open(env, dir.c_str(), 0, 0644), "mdb_env_open");
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "txn");
    // The unnamed main database is used, with keys compared as native integers rather than byte
    // strings. The handle is kept for later transactions, which is possible because this one
    // commits.
    check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), "dbi");
    check(mdb_txn_commit(txn), "commit");
  }
  ~LmdbDb() { mdb_env_close(env); }
  void insert(const std::vector<i64>& keys, unsigned flags, double* insertMs, double* commitMs) {
    char value[100];
    std::memset(value, 'v', sizeof(value));
    auto t = Clock::now();
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "txn");
    MDB_cursor* c;
    check(mdb_cursor_open(txn, dbi, &c), "cursor");
    for (i64 k : keys) {
      // MDB_INTEGERKEY needs keys of a native integer type, so the key is passed as a size_t.
      size_t key = static_cast<size_t>(k);
      std::memcpy(value, &k, sizeof(k));
      MDB_val kv{sizeof(key), &key}, vv{sizeof(value), value};
      check(mdb_cursor_put(c, &kv, &vv, flags), "put");
    }
    // Closed before the commit, since a cursor of a write transaction must not be used once that
    // transaction has ended.
    mdb_cursor_close(c);
    *insertMs = msSince(t);
    t = Clock::now();
    check(mdb_txn_commit(txn), "commit");
    *commitMs = msSince(t);
  }
  double lookup(const std::vector<i64>& keys) {
    auto t = Clock::now();
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn");
    u64 sum = 0;
    for (i64 k : keys) {
      size_t key = static_cast<size_t>(k);
      MDB_val kv{sizeof(key), &key}, vv;
      check(mdb_get(txn, dbi, &kv, &vv), "get");
      sum += static_cast<const u8*>(vv.mv_data)[0] + vv.mv_size;
    }
    // Nothing was written, so aborting simply ends the read transaction and there is no result to
    // check.
    mdb_txn_abort(txn);
    if (sum == 0) std::fprintf(stderr, "?");
    return msSince(t);
  }
  double scan(size_t expected) {
    auto t = Clock::now();
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "txn");
    MDB_cursor* c;
    check(mdb_cursor_open(txn, dbi, &c), "cursor");
    MDB_val kv, vv;
    size_t rows = 0;
    u64 sum = 0;
    // Any nonzero code ends the loop, both the normal end of data and an error. An error partway
    // through then shows up as a short row count in the test below.
    for (int rc = mdb_cursor_get(c, &kv, &vv, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &kv, &vv, MDB_NEXT)) {
      sum += *static_cast<const size_t*>(kv.mv_data) + static_cast<const u8*>(vv.mv_data)[0];
      rows++;
    }
    if (rows != expected) check(1, "mdb scan");
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    if (sum == 0) std::fprintf(stderr, "?");
    return msSince(t);
  }
};

// Runs one engine through all steps. Lookups and the scan use the sequentially loaded database,
// and the random insert gets a fresh one, so it does not start from a filled tree. The inner
// blocks close each database before the next is made.
template <typename Db, typename MakeDb>
Figures run(MakeDb make, const std::vector<i64>& seq, const std::vector<i64>& shuffled, int seqFlags, int anyFlags,
            bool seqOnly = false) {
  Figures f;
  // Receives the commit time of the random load, which is not reported.
  double commit;
  {
    auto db = make("seq");
    db->insert(seq, seqFlags, &f.seqInsert, &f.seqCommit);
    f.lookup = db->lookup(shuffled);
    f.scan = db->scan(seq.size());
  }
  if (!seqOnly) {
    auto db = make("rand");
    db->insert(shuffled, anyFlags, &f.randInsert, &commit);
  }
  return f;
}

// Runs one engine's workloads in a child process and returns its figures (the child's first page
// faults and heap growth are its own).
template <typename Body>
Figures inChild(Body body) {
  int fds[2];
  if (pipe(fds) != 0) check(1, "pipe");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) check(1, "fork");
  if (pid == 0) {
    close(fds[0]);
    Figures f = body();
    ssize_t w = write(fds[1], &f, sizeof(f));
    _exit(w == static_cast<ssize_t>(sizeof(f)) ? 0 : 1);
  }
  close(fds[1]);
  Figures f;
  ssize_t r = read(fds[0], &f, sizeof(f));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (r != static_cast<ssize_t>(sizeof(f)) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) check(1, "child run");
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  if (tavrin3_initialize() != TAVRIN_OK) return 1;
  const char* z = std::getenv("TAVRIN_BENCH_ROWS");
  const size_t n = z ? static_cast<size_t>(std::atoll(z)) : 1000000;
  const char* zr = std::getenv("TAVRIN_BENCH_RUNS");
  const int runs = zr ? std::max(1, std::atoi(zr)) : 3;
  std::vector<i64> seq(n);
  for (size_t i = 0; i < n; i++) seq[i] = static_cast<i64>(i + 1);
  std::vector<i64> shuffled = seq;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(12345));

  const char* only = std::getenv("TAVRIN_BENCH_ONLY");
  const bool seqOnly = only && std::strcmp(only, "seq") == 0;
  const bool skipLmdb = seqOnly || (only && std::strcmp(only, "tavrin") == 0);
  auto runOurs = [&] {
    std::string dir = tempDir();
    Figures f = run<TavrinDb>([&](const char* name) { return std::make_unique<TavrinDb>(dir + "/" + name + ".db"); },
                              seq, shuffled, BTREE_APPEND, 0, seqOnly);
    removeDir(dir);
    return f;
  };
  auto runTheirs = [&] {
    std::string dir = tempDir();
    Figures f = run<LmdbDb>(
        [&](const char* name) {
          std::string d = dir + "/" + name + "_lmdb";
          std::string cmd = "mkdir -p '" + d + "'";
          if (std::system(cmd.c_str()) != 0) std::exit(1);
          return std::make_unique<LmdbDb>(d);
        },
        seq, shuffled, MDB_APPEND, 0);
    removeDir(dir);
    return f;
  };
  std::vector<Figures> ours, theirs;
  for (int r = 0; r < runs; r++) {
    // Alternate which engine goes first.
    if (r % 2 == 0 || skipLmdb) {
      ours.push_back(inChild(runOurs));
      if (!skipLmdb) theirs.push_back(inChild(runTheirs));
    } else {
      theirs.push_back(inChild(runTheirs));
      ours.push_back(inChild(runOurs));
    }
  }

  std::printf("%zu rows; keys: 64-bit integers compared as integers (rowid / MDB_INTEGERKEY); 100-byte values;\n"
              "4096-byte pages; sequential load with the append hint on both (BTREE_APPEND / MDB_APPEND);\n"
              "commits durable (journal, synchronous FULL / LMDB default sync); each engine in its own\n"
              "process, order alternating; medians of %d runs\n",
              n, runs);
  std::printf("%-22s %12s %12s %8s\n", "", "tavrin ms", "lmdb ms", "ratio");
  auto line = [&](const char* what, double Figures::*field) {
    std::vector<double> a, b;
    for (const Figures& f : ours) a.push_back(f.*field);
    for (const Figures& f : theirs) b.push_back(f.*field);
    double ma = median(a), mb = median(b);
    std::printf("%-22s %12.1f %12.1f %8.2f\n", what, ma, mb, mb > 0 ? ma / mb : 0.0);
  };
  line("sequential insert", &Figures::seqInsert);
  line("random insert", &Figures::randInsert);
  line("random point lookup", &Figures::lookup);
  line("full forward scan", &Figures::scan);
  line("commit", &Figures::seqCommit);
  return 0;
}
