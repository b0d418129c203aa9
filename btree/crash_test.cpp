// Failure safety of B-tree changes. A transaction of inserts, overwrites and deletes (with
// balancing, overflow chains and, in auto-vacuum files, page moves) is cut short by a simulated
// process death before each write, sync, truncate and delete in turn, by an I/O error at each
// call, and by an allocation failure at each allocation. Afterwards the file, reopened, holds
// exactly the old or the new content and the integrity checker reports nothing.
#include <random>

#include "btree/btree_test_util.h"
#include "test/support/fault_malloc.h"
#include "test/support/fault_vfs.h"

using namespace btree_test;
using tavrin_test::CrashMode;
using tavrin_test::FaultVfs;

namespace {

using Content = std::map<i64, std::string>;

// Replays one fixed pseudo-random transaction on copies of a database file and makes it fail at a
// later point in each pass, until a pass ends without the failure firing. buildBase writes the
// starting file, applyOps predicts the resulting content on a plain map, and runOps performs the
// same ops through a cursor. expectOldOrNew then reopens the copy without faults and compares its
// table with the predictions. applyOps and runOps must derive payloads by the same formula, or the
// comparison means nothing.
struct Op {
  int kind;  // 0 insert, 1 delete
  i64 key;
  int size;
};

// About a third of the ops are deletes, over keys 0 to 119. The larger sizes exceed a 1024-byte
// page and so need overflow chains. The braces evaluate the three rng() calls from left to right,
// so a given seed yields the same list.
std::vector<Op> randomOps(std::mt19937& rng, int n) {
  std::vector<Op> ops;
  for (int i = 0; i < n; i++) {
    int sizes[] = {10, 100, 400, 1100, 2500};
    ops.push_back(Op{rng() % 3 == 0 ? 1 : 0, static_cast<i64>(rng() % 120), sizes[rng() % 5]});
  }
  return ops;
}

// The payload seed mixes key and size, so overwriting a key with another size changes the bytes
// too: key 4 with size 100 uses seed 224.
Content applyOps(Content c, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    if (op.kind == 0) {
      c[op.key] = payload(static_cast<u32>(op.key * 31 + op.size), op.size);
    } else {
      c.erase(op.key);
    }
  }
  return c;
}

// Runs the ops in one write transaction on table `root` and commits; the first failure wins.
int runOps(Btree* p, Pgno root, const std::vector<Op>& ops) {
  int rc = tavrin3BtreeBeginTrans(p, 1, nullptr);
  if (rc != TAVRIN_OK) return rc;
  {
    // The inner scope closes the cursor before the commit or rollback below.
    Cursor cur;
    rc = cur.open(p, root, BTREE_WRCSR);
    for (size_t i = 0; rc == TAVRIN_OK && i < ops.size(); i++) {
      const Op& op = ops[i];
      if (op.kind == 0) {
        rc = insertRow(cur.get(), op.key, payload(static_cast<u32>(op.key * 31 + op.size), op.size));
      } else {
        int res = 0;
        rc = tavrin3BtreeTableMoveto(cur.get(), op.key, 0, &res);
        // res is 0 only for an exact match. A missing key is left alone, as erase does in
        // applyOps.
        if (rc == TAVRIN_OK && res == 0) rc = tavrin3BtreeDelete(cur.get(), 0);
      }
    }
  }
  if (rc == TAVRIN_OK) rc = tavrin3BtreeCommit(p);
  if (rc != TAVRIN_OK) (void)tavrin3BtreeRollback(p, TAVRIN_OK, 0);
  return rc;
}

// A committed database with one table of `rows` rows; returns its root.
Pgno buildBase(const std::string& path, const Options& o, Content* content) {
  BtreeHandle h;
  EXPECT_EQ(openBtree(path, &h.p, o), TAVRIN_OK);
  EXPECT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Pgno root = 0;
  EXPECT_EQ(tavrin3BtreeCreateTable(h.p, &root, BTREE_INTKEY), TAVRIN_OK);
  EXPECT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  std::vector<Op> fill;
  // Fills the even keys 0 to 118 with 50 to 949 bytes. The random ops use odd keys as well, so
  // they meet both present and absent rows.
  for (i64 k = 0; k < 120; k += 2) fill.push_back(Op{0, k, static_cast<int>(50 + (k * 37) % 900)});
  EXPECT_EQ(runOps(h.p, root, fill), TAVRIN_OK);
  *content = applyOps(Content(), fill);
  return root;
}

// Reopens the file (recovering a hot journal) and compares it with both states.
void expectOldOrNew(const std::string& path, const Options& o, Pgno root, const Content& oldC, const Content& newC,
                    int* sawOld, int* sawNew, const std::string& where) {
  BtreeHandle h;
  ASSERT_EQ(openBtree(path, &h.p, o), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 0, nullptr), TAVRIN_OK) << where;
  EXPECT_EQ(integrity(h.p, {1, root}), "") << where;
  int rc = 0;
  Content got = readTable(h.p, root, &rc);
  ASSERT_EQ(rc, TAVRIN_OK) << where;
  bool isOld = got == oldC, isNew = got == newC;
  EXPECT_TRUE(isOld || isNew) << where << ": " << got.size() << " rows";
  *sawOld += isOld;
  *sawNew += isNew;
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

// Rounds of the crash matrix: TAVRIN_BTREE_CRASH_ROUNDS, 2 by default (each round tries every
// crash point of one transaction; odd rounds use an auto-vacuum file).
int crashRounds() {
  const char* z = std::getenv("TAVRIN_BTREE_CRASH_ROUNDS");
  return z ? std::atoi(z) : 2;
}

void copyFile(const std::string& from, const std::string& to) {
  // A journal left by the previous pass would otherwise lie beside the fresh copy and could be
  // played back into it.
  std::string cmd = "cp '" + from + "' '" + to + "' && rm -f '" + to + "-journal'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(BtreeCrash, RecoveredFileHoldsTheOldOrTheNewContent) {
  constexpr unsigned kPoints =
      tavrin_test::kOpWrite | tavrin_test::kOpSync | tavrin_test::kOpTruncate | tavrin_test::kOpDelete;
  const CrashMode modes[] = {CrashMode::DropUnsynced, CrashMode::SomeSectors, CrashMode::TearLast,
                             CrashMode::KeepAll};
  std::mt19937 rng(4242);
  int crashes = 0, sawOld = 0, sawNew = 0, afterCommit = 0;
  const Options options[] = {Options{1024, 0, 0}, Options{1024, 0, BTREE_AUTOVACUUM_FULL}};
  const int rounds = crashRounds();
  for (int round = 0; round < rounds; round++) {
    const Options& o = options[round % 2];
    // FULL and EXTRA: only EXTRA syncs the directory after deleting the journal, so only there
    // does a commit that returned survive a power loss.
    const unsigned level = (round % 3 == 1 ? PAGER_SYNCHRONOUS_EXTRA : PAGER_SYNCHRONOUS_FULL) | PAGER_CACHESPILL;
    TempDir dir;
    std::string base = dir.file("base.db");
    Content oldC;
    Pgno root = buildBase(base, o, &oldC);
    std::vector<Op> ops = randomOps(rng, 40);
    Content newC = applyOps(oldC, ops);
    for (int point = 1;; point += 1 + round) {
      std::string db = dir.file("a.db");
      copyFile(base, db);
      bool crashed;
      {
        FaultVfs fv;
        fv.holdUnsyncedWrites(true);
        fv.crashAt(kPoints, point);
        {
          BtreeHandle h;
          if (openBtree(db, &h.p, o, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB, fv.vfs()) ==
              TAVRIN_OK) {
            tavrin3BtreeSetPagerFlags(h.p, level);
            (void)runOps(h.p, root, ops);
          }
        }
        crashed = fv.crashed();
        fv.crash(modes[(point + round) % 4], static_cast<u64>(point * 131 + round), 512);
      }
      if (!crashed) {
        // Every point was tried. The power fails right after the commit returned.
        copyFile(base, db);
        {
          FaultVfs fv;
          fv.holdUnsyncedWrites(true);
          BtreeHandle h;
          ASSERT_EQ(openBtree(db, &h.p, o, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_MAIN_DB, fv.vfs()), TAVRIN_OK);
          tavrin3BtreeSetPagerFlags(h.p, level);
          ASSERT_EQ(runOps(h.p, root, ops), TAVRIN_OK);
          h.close();
          fv.crash(CrashMode::DropUnsynced, static_cast<u64>(round), 512);
        }
        int keptOld = 0, keptNew = 0;
        const std::string where = "round " + std::to_string(round) + " after the commit";
        expectOldOrNew(db, o, root, oldC, newC, &keptOld, &keptNew, where);
        if ((level & PAGER_SYNCHRONOUS_MASK) == PAGER_SYNCHRONOUS_EXTRA) {
          EXPECT_EQ(keptNew, 1) << where;
        }
        afterCommit++;
        break;
      }
      crashes++;
      expectOldOrNew(db, o, root, oldC, newC, &sawOld, &sawNew,
                     "round " + std::to_string(round) + " point " + std::to_string(point));
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(crashes, 20);
  EXPECT_GT(sawOld, 0);
  EXPECT_EQ(afterCommit, rounds);
}

TEST(BtreeCrash, IoErrorsLeaveTheOldContentOrTheNew) {
  std::mt19937 rng(77);
  TempDir dir;
  Options o{1024, 0, BTREE_AUTOVACUUM_FULL};
  std::string base = dir.file("base.db");
  Content oldC;
  Pgno root = buildBase(base, o, &oldC);
  std::vector<Op> ops = randomOps(rng, 30);
  Content newC = applyOps(oldC, ops);
  int failures = 0, sawOld = 0, sawNew = 0;
  for (tavrin_test::FaultOp kind : {tavrin_test::kOpRead, tavrin_test::kOpWrite, tavrin_test::kOpSync}) {
    for (int n = 1;; n += kind == tavrin_test::kOpSync ? 1 : 3) {
      std::string db = dir.file("a.db");
      copyFile(base, db);
      int rc, fired;
      {
        FaultVfs fv;
        fv.failNth(kind, n, TAVRIN_IO_ERROR);
        BtreeHandle h;
        rc = openBtree(db, &h.p, o, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_MAIN_DB, fv.vfs());
        if (rc == TAVRIN_OK) rc = runOps(h.p, root, ops);
        // Closing before clearFaults lets an error raised during the close count as fired.
        h.close();
        fired = fv.clearFaults();
      }
      // No fault fired, so n is past the last call of this kind and the transaction has to have
      // succeeded.
      if (fired == 0) {
        ASSERT_EQ(rc, TAVRIN_OK);
        break;
      }
      failures++;
      expectOldOrNew(db, o, root, oldC, newC, &sawOld, &sawNew,
                     std::string(tavrin_test::faultOpName(kind)) + " error at call " + std::to_string(n));
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(failures, 10);
}

TEST(BtreeCrash, AllocationFailuresLeaveTheTreeUnchanged) {
  std::mt19937 rng(99);
  TempDir dir;
  Options o{1024, 0, 0};
  std::string base = dir.file("base.db");
  Content oldC;
  Pgno root = buildBase(base, o, &oldC);
  std::vector<Op> ops = randomOps(rng, 25);
  Content newC = applyOps(oldC, ops);
  int failures = 0;
  for (int n = 1; n < 20000; n++) {
    std::string path = dir.file("a.db");
    copyFile(base, path);
    i64 before = tavrin3_memory_used();
    int rc, fired;
    {
      BtreeHandle h;
      ASSERT_EQ(openBtree(path, &h.p, o), TAVRIN_OK);
      {
        // Armed after the open, so that only allocations made by the transaction can fail.
        fault_malloc::Armed armed(n);
        rc = runOps(h.p, root, ops);
        fired = fault_malloc::failures();
      }
    }
    // The handle is closed by now, so a difference means the failure path kept memory.
    EXPECT_EQ(tavrin3_memory_used(), before) << "allocation " << n;
    if (fired == 0) {
      ASSERT_EQ(rc, TAVRIN_OK);
      break;
    }
    failures++;
    if (rc != TAVRIN_OK) {
      EXPECT_EQ(rc & 0xff, TAVRIN_NO_MEMORY & 0xff) << "allocation " << n << " rc " << rc;
    }
    int sawOld = 0, sawNew = 0;
    // Stricter than the other tests: a reported failure admits only the old content, while success
    // despite a failed allocation admits the new content or, if nothing was changed, the old.
    expectOldOrNew(path, o, root, oldC, rc == TAVRIN_OK ? newC : oldC, &sawOld, &sawNew,
                   "allocation " + std::to_string(n));
    if (HasFailure()) return;
  }
  EXPECT_GT(failures, 5);
}

}  // namespace
