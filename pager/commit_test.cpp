// The order of file operations of a commit (from the fault-injecting VFS's trace) for every
// synchronous level and journal mode, and the pager's answer to an I/O error at each write and
// sync: the code, the sticky error state, and a clean start on the next transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pager/pager_int.h"
#include "pager/pager_test_util.h"
#include "test/support/fault_vfs.h"

namespace {

using namespace pager_test;
using tavrin_test::FaultVfs;

constexpr unsigned kFileOps = tavrin_test::kOpOpen | tavrin_test::kOpClose | tavrin_test::kOpWrite |
                              tavrin_test::kOpSync | tavrin_test::kOpTruncate | tavrin_test::kOpLock |
                              tavrin_test::kOpUnlock | tavrin_test::kOpDelete;

// One transaction over a 4-page database: pages 3, 1 and 2 changed in that order.
std::vector<std::string> commitTrace(FaultVfs& fv, const std::string& db, unsigned flags, int journalMode) {
  Client c;
  EXPECT_EQ(c.open(db, fv.vfs()), TAVRIN_OK);
  tavrin3PagerSetFlags(c.pager, flags | PAGER_CACHESPILL);
  tavrin3PagerSetJournalMode(c.pager, journalMode);
  EXPECT_EQ(c.read(), TAVRIN_OK);
  fv.clearTrace();
  EXPECT_EQ(c.begin(), TAVRIN_OK);
  for (Pgno p : {3u, 1u, 2u}) {
    EXPECT_EQ(c.put(p, 1), TAVRIN_OK);
  }
  EXPECT_EQ(c.commit(), TAVRIN_OK);
  c.end();
  std::vector<std::string> t = fv.formatTrace(kFileOps);
  c.close();
  Client d;
  EXPECT_EQ(d.open(db), TAVRIN_OK);
  EXPECT_EQ(d.read(), TAVRIN_OK);
  for (Pgno p = 1; p <= 3; p++) {
    EXPECT_EQ(d.version(p), 1);
  }
  EXPECT_EQ(d.version(4), 0);
  return t;
}

struct SeqCase {
  const char* what;
  unsigned flags;
  int mode;
};

// The protocol: journal every page's old content, make the journal durable and only then
// valid (header rewritten with the record count between two syncs), then write the database
// in page order, sync it, and finalise the journal, which is the commit point.
std::vector<std::string> expectedTrace(const SeqCase& c) {
  const int level = static_cast<int>(c.flags & PAGER_SYNCHRONOUS_MASK);
  const bool noSync = level == PAGER_SYNCHRONOUS_OFF;
  const bool fullSync = level >= PAGER_SYNCHRONOUS_FULL;
  const int s = noSync ? 0 : (c.flags & PAGER_FULLFSYNC) ? 3 : 2;
  const std::string js = " a.db-journal";
  std::vector<std::string> t = {"lock a.db level=2"};
  const bool file = c.mode != PAGER_JOURNALMODE_MEMORY;
  if (file) {
    t.push_back("open" + js + " flags=0x806");
    t.push_back("write" + js + " @0+512");
    for (int r = 0; r < 3; r++) {
      const int off = 512 + r * 1032;
      t.push_back("write" + js + " @" + std::to_string(off) + "+4");
      t.push_back("write" + js + " @" + std::to_string(off + 4) + "+1024");
      t.push_back("write" + js + " @" + std::to_string(off + 1028) + "+4");
    }
  }
  t.push_back("lock a.db level=4");
  if (file && !noSync) {
    if (fullSync) t.push_back("sync" + js + " flags=" + std::to_string(s));
    t.push_back("write" + js + " @0+12");
    t.push_back("sync" + js + " flags=" + std::to_string(s == 3 ? 3 | 16 : s));
  }
  // Pages 1..3 are adjacent: one write request carries them.
  t.push_back("write a.db @0+3072");
  if (!noSync) t.push_back("sync a.db flags=" + std::to_string(s));
  switch (c.mode) {
    case PAGER_JOURNALMODE_DELETE:
      t.push_back("close" + js);
      t.push_back("delete" + js + " syncDir=" + std::to_string(level == PAGER_SYNCHRONOUS_EXTRA ? 1 : 0));
      break;
    case PAGER_JOURNALMODE_TRUNCATE:
      t.push_back("truncate" + js + " size=0");
      if (fullSync) t.push_back("sync" + js + " flags=" + std::to_string(s));
      break;
    case PAGER_JOURNALMODE_PERSIST:
      t.push_back("write" + js + " @0+28");
      if (!noSync) t.push_back("sync" + js + " flags=" + std::to_string(s | 16));
      break;
    default:
      break;
  }
  t.push_back("unlock a.db level=1");
  if (c.mode == PAGER_JOURNALMODE_TRUNCATE || c.mode == PAGER_JOURNALMODE_PERSIST) t.push_back("close" + js);
  t.push_back("unlock a.db level=0");
  return t;
}

TEST(CommitSequence, FollowsTheProtocolForEverySyncLevelAndJournalMode) {
  const SeqCase cases[] = {
      {"full/delete", PAGER_SYNCHRONOUS_FULL, PAGER_JOURNALMODE_DELETE},
      {"full/truncate", PAGER_SYNCHRONOUS_FULL, PAGER_JOURNALMODE_TRUNCATE},
      {"full/persist", PAGER_SYNCHRONOUS_FULL, PAGER_JOURNALMODE_PERSIST},
      {"full/memory", PAGER_SYNCHRONOUS_FULL, PAGER_JOURNALMODE_MEMORY},
      {"normal/delete", PAGER_SYNCHRONOUS_NORMAL, PAGER_JOURNALMODE_DELETE},
      {"normal/truncate", PAGER_SYNCHRONOUS_NORMAL, PAGER_JOURNALMODE_TRUNCATE},
      {"off/delete", PAGER_SYNCHRONOUS_OFF, PAGER_JOURNALMODE_DELETE},
      {"off/persist", PAGER_SYNCHRONOUS_OFF, PAGER_JOURNALMODE_PERSIST},
      {"extra/delete", PAGER_SYNCHRONOUS_EXTRA, PAGER_JOURNALMODE_DELETE},
      {"fullfsync/persist", PAGER_SYNCHRONOUS_FULL | PAGER_FULLFSYNC, PAGER_JOURNALMODE_PERSIST},
  };
  for (const SeqCase& c : cases) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    createDb(db, 4, 0);
    FaultVfs fv;
    EXPECT_EQ(commitTrace(fv, db, c.flags, c.mode), expectedTrace(c)) << c.what;
  }
}

TEST(CommitSequence, JournalOffWritesNoJournalAndRollbackPoisonsThePager) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 4, 0);
  FaultVfs fv;
  Client c;
  ASSERT_EQ(c.open(db, fv.vfs()), TAVRIN_OK);
  tavrin3PagerSetJournalMode(c.pager, PAGER_JOURNALMODE_OFF);
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  ASSERT_EQ(c.put(2, 1), TAVRIN_OK);
  ASSERT_EQ(c.commit(), TAVRIN_OK);
  EXPECT_FALSE(fileExists(db + "-journal"));
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  ASSERT_EQ(c.put(2, 2), TAVRIN_OK);
  // Nothing can undo the change: the pager refuses to go on until every page is released.
  EXPECT_EQ(c.rollback(), TAVRIN_OK);
  EXPECT_EQ(tavrin3PagerErrorCode(c.pager), TAVRIN_ABORTED);
  CachedPage* pg = nullptr;
  EXPECT_EQ(tavrin3PagerGet(c.pager, 3, &pg, 0), TAVRIN_ABORTED);
  c.end();
  EXPECT_EQ(c.read(), TAVRIN_OK);
  EXPECT_EQ(c.version(2), 1);
}

// ---------------------------------------------------------------- I/O errors

struct FaultCase {
  const char* what;
  tavrin_test::FaultOp op;
  const char* suffix;
  int n;
  int rc;
};

TEST(IoErrors, EveryWriteAndSyncFailureIsStickyUntilThePagerIsIdle) {
  // Failing each write and sync of one commit in turn; the transaction spills (cache of 5
  // pages, 12 pages changed), so database writes happen before the commit too.
  std::vector<FaultCase> cases;
  for (int n = 1; n <= 50; n++) {
    cases.push_back({"journal write", tavrin_test::kOpWrite, "-journal", n, TAVRIN_IO_ERROR_WRITE});
    cases.push_back({"db write", tavrin_test::kOpWrite, "a.db", n, TAVRIN_IO_ERROR_WRITE});
  }
  for (int n = 1; n <= 8; n++) {
    cases.push_back({"journal sync", tavrin_test::kOpSync, "-journal", n, TAVRIN_IO_ERROR_FSYNC});
    cases.push_back({"db sync", tavrin_test::kOpSync, "a.db", n, TAVRIN_IO_ERROR_FSYNC});
    cases.push_back({"disk full", tavrin_test::kOpWrite, "", n * 5, TAVRIN_FULL});
  }
  int fired = 0;
  for (const FaultCase& f : cases) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    createDb(db, 12, 0);
    FaultVfs fv;
    Client c;
    ASSERT_EQ(c.open(db, fv.vfs()), TAVRIN_OK);
    tavrin3PagerSetCacheSize(c.pager, 5);
    ASSERT_EQ(c.begin(), TAVRIN_OK);
    fv.failNth(f.op, f.n, f.rc, false, f.suffix);
    int rc = TAVRIN_OK;
    for (Pgno p = 1; p <= 14 && rc == TAVRIN_OK; p++) rc = c.put(p, 1);
    if (rc == TAVRIN_OK) rc = c.commit();
    const int count = fv.clearFaults();
    if (count == 0) {
      EXPECT_EQ(rc, TAVRIN_OK) << f.what << " " << f.n;
      continue;
    }
    fired++;
    EXPECT_EQ(rc, f.rc) << f.what << " " << f.n;
    if (tavrin3PagerState(c.pager) == PAGER_STATE_ERROR) {
      // Sticky: every fetch reports the error while any page is referenced.
      CachedPage* pg = nullptr;
      EXPECT_EQ(tavrin3PagerGet(c.pager, 2, &pg, 0), f.rc) << f.what << " " << f.n;
      EXPECT_EQ(pg, nullptr);
      EXPECT_EQ(tavrin3PagerBegin(c.pager, 0, 0), f.rc);
    } else {
      EXPECT_EQ(c.rollback(), TAVRIN_OK) << f.what << " " << f.n;
    }
    c.end();
    // Idle again: the next read transaction starts cleanly (rolling back a hot journal if the
    // failed commit left one) and sees either the old or the new state, never a mixture.
    ASSERT_EQ(c.read(), TAVRIN_OK) << f.what << " " << f.n;
    const int v = c.version(1);
    EXPECT_TRUE(v == 0 || v == 1) << f.what << " " << f.n;
    for (Pgno p = 2; p <= 12; p++) {
      EXPECT_EQ(c.version(p), v) << f.what << " " << f.n << " page " << p;
    }
    EXPECT_EQ(c.pageCount(), v == 0 ? 12 : 14);
    ASSERT_EQ(c.begin(), TAVRIN_OK);
    ASSERT_EQ(c.put(5, 9), TAVRIN_OK);
    ASSERT_EQ(c.commit(), TAVRIN_OK);
    EXPECT_EQ(c.version(5), 9);
  }
  EXPECT_GT(fired, 40);
}

TEST(IoErrors, FailedUnlockMakesTheNextReadRecoverUnderTheExclusiveLock) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 6, 0);
  FaultVfs fv;
  Client c;
  ASSERT_EQ(c.open(db, fv.vfs()), TAVRIN_OK);
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  // Two runs of adjacent pages, so two database writes; the second fails: pages 1..3 are new on
  // disk, 5 and 6 old, the journal hot.
  for (Pgno p : {1u, 2u, 3u, 5u, 6u}) {
    ASSERT_EQ(c.put(p, 1), TAVRIN_OK);
  }
  fv.failNth(tavrin_test::kOpWrite, 2, TAVRIN_IO_ERROR_WRITE, false, "a.db");
  EXPECT_EQ(c.commit(), TAVRIN_IO_ERROR_WRITE);
  EXPECT_EQ(tavrin3PagerState(c.pager), PAGER_STATE_ERROR);
  // Going idle, the unlock fails too: the file may still be locked exclusively by this pager.
  fv.failNth(tavrin_test::kOpUnlock, 1, TAVRIN_IO_ERROR_UNLOCK);
  c.end();
  EXPECT_EQ(c.pager->lock, LOCK_UNKNOWN);
  // The level stays unknown through the shared lock, so the journal is treated as hot and
  // rolled back, instead of being mistaken for the journal of some other live writer.
  ASSERT_EQ(c.read(), TAVRIN_OK);
  for (Pgno p = 1; p <= 6; p++) {
    EXPECT_EQ(c.version(p), 0) << p;
  }
  c.end();
  EXPECT_FALSE(fileExists(db + "-journal"));
}

}  // namespace
