// Interpreter speed on hand-assembled programs: instructions per second of a tight loop of
// simple opcodes, and rows per second of a full scan reading three columns per row through the
// column cache (one ResultRow per row, as a query hands rows to its caller).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "btree/btree.h"
#include "core/connection.h"
#include "pager/pager.h"
#include "sql/parse_ctx.h"
#include "vm/vdbe_int.h"

namespace {

// A connection record with one main database in a temporary file.
struct BenchDb {
  BenchDb() {
    tavrin3_initialize();
    char tmpl[] = "/tmp/vdbe_bench_XXXXXX";
    char* d = mkdtemp(tmpl);
    dir = d ? d : "/tmp";
    db.vfs = tavrin3_vfs_find(nullptr);
    db.errMask = 0xff;
    db.encoding = TAVRIN_UTF8;
    db.autoCommit = 1;
    for (int i = 0; i < kLimitCount; i++) db.limits[i] = 1000000000;
    static char names[2][8] = {"main", "temp"};
    for (int i = 0; i < 2; i++) {
      schemas[i].fileFormat = 4;
      entries[i] = DbEntry{names[i], nullptr, 0, 0, &schemas[i]};
    }
    db.databases = entries;
    db.nDb = 2;
    std::string path = dir + "/bench.db";
    if (tavrin3BtreeOpen(db.vfs, path.c_str(), &db, &entries[0].btree, 0,
                         TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB) == TAVRIN_OK) {
      tavrin3BtreeSetPagerFlags(entries[0].btree, PAGER_SYNCHRONOUS_OFF);
      btreeSetCacheSize(entries[0].btree, 100000);
    }
  }
  ~BenchDb() {
    while (db.vdbeList) tavrin3VdbeDelete(db.vdbeList);
    if (entries[0].btree) (void)tavrin3BtreeClose(entries[0].btree);
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string dir;
  tavrin3_db db{};
  DbEntry entries[2];
  Schema schemas[2]{};
};

struct Built {
  Parse parse{};
  Vdbe* v = nullptr;
  Built(tavrin3_db* db, int registers, int cursors) {
    tavrin3ParseInit(&parse, db);
    parse.nMem = registers;
    parse.nTab = cursors;
    v = tavrin3VdbeCreate(&parse);
  }
  ~Built() {
    if (v) (void)tavrin3VdbeFinalize(v);
    parse.vdbe = nullptr;
    tavrin3VdbeParseCleanup(&parse);
    tavrin3ParseCleanup(&parse);
  }
  int run() {
    if (v->state == VDBE_INIT_STATE) tavrin3VdbeMakeReady(v, &parse);
    if (v->state == VDBE_HALT_STATE) (void)tavrin3VdbeReset(v);
    tavrin3VdbeBeginRun(v);
    int rc;
    while ((rc = tavrin3VdbeExec(v)) == TAVRIN_ROW) {
    }
    return rc;
  }
};

void BM_TightLoop(benchmark::State& state) {
  BenchDb b;
  const int iterations = static_cast<int>(state.range(0));
  Built p(&b.db, 4, 0);
  // r1 counts up to r2: AddImm, Lt per iteration.
  tavrin3VdbeAddOp2(p.v, OP_Integer, 0, 1);
  tavrin3VdbeAddOp2(p.v, OP_Integer, iterations, 2);
  int top = tavrin3VdbeAddOp2(p.v, OP_AddImm, 1, 1);
  tavrin3VdbeAddOp3(p.v, OP_Lt, 2, top, 1);
  tavrin3VdbeAddOp0(p.v, OP_Halt);
  u64 steps = 0;
  for (auto _ : state) {
    u32 before = 0;
    if (p.v->state != VDBE_INIT_STATE) before = p.v->status[VDBE_STAT_VM_STEP];
    if (p.run() != TAVRIN_DONE) state.SkipWithError("run failed");
    steps += p.v->status[VDBE_STAT_VM_STEP] - before;
  }
  state.counters["instructions/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TightLoop)->Arg(1000000);

void BM_ScanThreeColumns(benchmark::State& state) {
  BenchDb b;
  const int rows = static_cast<int>(state.range(0));
  Pgno root = 0;
  {
    Built create(&b.db, 4, 0);
    tavrin3VdbeAddOp2(create.v, OP_Transaction, 0, 1);
    tavrin3VdbeAddOp3(create.v, OP_CreateBtree, 0, 1, BTREE_INTKEY);
    tavrin3VdbeAddOp2(create.v, OP_ResultRow, 1, 1);
    tavrin3VdbeAddOp0(create.v, OP_Halt);
    tavrin3VdbeMakeReady(create.v, &create.parse);
    tavrin3VdbeBeginRun(create.v);
    if (tavrin3VdbeExec(create.v) == TAVRIN_ROW) root = static_cast<Pgno>(create.v->resultRow[0].numeric.i);
    while (tavrin3VdbeExec(create.v) == TAVRIN_ROW) {
    }
  }
  {
    // rows of (i, 'name i', i * 0.5), inserted by a loop program.
    Built fill(&b.db, 8, 1);
    tavrin3VdbeAddOp2(fill.v, OP_Transaction, 0, 1);
    tavrin3VdbeAddOp4Int(fill.v, OP_OpenWrite, 0, static_cast<int>(root), 0, 3);
    tavrin3VdbeAddOp2(fill.v, OP_Integer, 0, 1);
    tavrin3VdbeAddOp2(fill.v, OP_Integer, rows, 5);
    int top = tavrin3VdbeAddOp2(fill.v, OP_AddImm, 1, 1);
    tavrin3VdbeAddOp4(fill.v, OP_String8, 0, 2, 0, "a short name", P4_STATIC);
    double half = 0.5;
    tavrin3VdbeAddOp4Dup8(fill.v, OP_Real, 0, 6, 0, &half, P4_REAL);
    tavrin3VdbeAddOp3(fill.v, OP_Multiply, 6, 1, 3);
    tavrin3VdbeAddOp3(fill.v, OP_SCopy, 1, 7, 0);
    tavrin3VdbeAddOp3(fill.v, OP_MakeRecord, 1, 3, 4);
    tavrin3VdbeAddOp3(fill.v, OP_Insert, 0, 4, 7);
    tavrin3VdbeAddOp3(fill.v, OP_Lt, 5, top, 1);
    tavrin3VdbeAddOp0(fill.v, OP_Halt);
    if (fill.run() != TAVRIN_DONE) state.SkipWithError("fill failed");
  }
  Built scan(&b.db, 6, 1);
  tavrin3VdbeAddOp2(scan.v, OP_Transaction, 0, 0);
  tavrin3VdbeAddOp4Int(scan.v, OP_OpenRead, 0, static_cast<int>(root), 0, 3);
  int end = tavrin3VdbeAddOp2(scan.v, OP_Rewind, 0, 0);
  int loop = tavrin3VdbeAddOp3(scan.v, OP_Column, 0, 0, 1);
  tavrin3VdbeAddOp3(scan.v, OP_Column, 0, 1, 2);
  tavrin3VdbeAddOp3(scan.v, OP_Column, 0, 2, 3);
  tavrin3VdbeAddOp2(scan.v, OP_ResultRow, 1, 3);
  tavrin3VdbeAddOp2(scan.v, OP_Next, 0, loop);
  tavrin3VdbeJumpHere(scan.v, end);
  tavrin3VdbeAddOp0(scan.v, OP_Halt);
  i64 seen = 0;
  for (auto _ : state) {
    if (scan.v->state == VDBE_INIT_STATE) tavrin3VdbeMakeReady(scan.v, &scan.parse);
    if (scan.v->state == VDBE_HALT_STATE) (void)tavrin3VdbeReset(scan.v);
    tavrin3VdbeBeginRun(scan.v);
    while (tavrin3VdbeExec(scan.v) == TAVRIN_ROW) seen++;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanThreeColumns)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
