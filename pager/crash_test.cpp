// Crash safety. The crash matrix runs random transactions (small ones, and ones larger than the
// cache that spill and write several journal segments), lets the simulated process die before
// each write, sync, truncate and delete in turn, loses or tears what was not synced, recovers,
// and requires the file to equal the old or the new state byte for byte. The fork tests do the
// same with real processes and show that a live writer's journal is never taken as hot.
// TAVRIN_CRASH_ROUNDS raises the number of random transactions for long runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pager/pager_int.h"
#include "pager/pager_test_util.h"
#include "test/support/fault_vfs.h"

namespace {

using namespace pager_test;
using tavrin_test::CrashMode;
using tavrin_test::FaultVfs;

struct Txn {
  Pgno dbPages;
  int cacheSize;
  unsigned flags;
  int journalMode;
  std::vector<Pgno> writes;  // pages to change, in this order (new pages past the end too)
  int savepointAt;           // index into writes where a savepoint opens and is rolled back, or -1
};

Txn randomTxn(std::mt19937& rng, bool large) {
  Txn t;
  t.dbPages = large ? 30 + rng() % 20 : 3 + rng() % 8;
  t.cacheSize = large ? 6 + static_cast<int>(rng() % 6) : 100;
  const unsigned levels[] = {PAGER_SYNCHRONOUS_FULL, PAGER_SYNCHRONOUS_NORMAL, PAGER_SYNCHRONOUS_EXTRA};
  t.flags = levels[rng() % 3] | PAGER_CACHESPILL;
  const int modes[] = {PAGER_JOURNALMODE_DELETE, PAGER_JOURNALMODE_TRUNCATE, PAGER_JOURNALMODE_PERSIST};
  t.journalMode = modes[rng() % 3];
  const int n = large ? 40 + static_cast<int>(rng() % 40) : 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < n; i++) t.writes.push_back(1 + rng() % (t.dbPages + 5));
  t.savepointAt = rng() % 3 == 0 ? static_cast<int>(rng() % t.writes.size()) : -1;
  return t;
}

// Runs the transaction; returns the first failure (the simulated death makes every call fail).
int runTxn(const Txn& t, const std::string& db, tavrin3_vfs* vfs) {
  Client c;
  int rc = c.open(db, vfs);
  if (rc != TAVRIN_OK) return rc;
  tavrin3PagerSetCacheSize(c.pager, t.cacheSize);
  tavrin3PagerSetFlags(c.pager, t.flags);
  tavrin3PagerSetJournalMode(c.pager, t.journalMode);
  rc = c.begin();
  for (size_t i = 0; rc == TAVRIN_OK && i < t.writes.size(); i++) {
    if (static_cast<int>(i) == t.savepointAt) rc = tavrin3PagerOpenSavepoint(c.pager, 1);
    if (rc == TAVRIN_OK) rc = c.put(t.writes[i], 1 + static_cast<int>(i % 7));
  }
  if (rc == TAVRIN_OK && t.savepointAt >= 0) rc = tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_ROLLBACK, 0);
  if (rc == TAVRIN_OK) rc = c.commit();
  return rc;
}

int crashRounds() {
  const char* z = std::getenv("TAVRIN_CRASH_ROUNDS");
  return z ? std::atoi(z) : 6;
}

TEST(CrashMatrix, RecoveredFileIsExactlyTheOldOrTheNewState) {
  constexpr unsigned kPoints =
      tavrin_test::kOpWrite | tavrin_test::kOpSync | tavrin_test::kOpTruncate | tavrin_test::kOpDelete;
  const CrashMode modes[] = {CrashMode::DropUnsynced, CrashMode::SomeSectors, CrashMode::TearLast,
                             CrashMode::KeepAll};
  std::mt19937 rng(20261222);
  int crashes = 0, sawOld = 0, sawNew = 0;
  for (int round = 0; round < crashRounds(); round++) {
    const Txn t = randomTxn(rng, round % 2 == 1);
    TempDir dir;
    const std::string base = dir.file("base.db");
    createDb(base, t.dbPages, 0);
    const std::vector<u8> oldImage = readFile(base);
    const std::string ref = dir.file("ref.db");
    writeFile(ref, oldImage);
    ASSERT_EQ(runTxn(t, ref, nullptr), TAVRIN_OK);
    const std::vector<u8> newImage = readFile(ref);
    for (int point = 1;; point++) {
      const std::string db = dir.file("a.db");
      writeFile(db, oldImage);
      std::remove((db + "-journal").c_str());
      bool crashed;
      {
        FaultVfs fv;
        fv.holdUnsyncedWrites(true);
        fv.crashAt(kPoints, point);
        (void)runTxn(t, db, fv.vfs());
        crashed = fv.crashed();
        fv.crash(modes[(point + round) % 4], static_cast<u64>(point * 977 + round), 512);
      }
      if (!crashed) break;  // the transaction ran to the end: every point has been tried
      crashes++;
      if (point % 3 == 0) {
        // Dying again in the middle of the recovery must not matter either.
        FaultVfs fv;
        fv.holdUnsyncedWrites(true);
        fv.crashAt(kPoints, 1 + point % 7);
        {
          Client r;
          if (r.open(db, fv.vfs()) == TAVRIN_OK) (void)r.read();
        }
        fv.crash(modes[point % 3], static_cast<u64>(point), 512);
      }
      Client r;
      ASSERT_EQ(r.open(db), TAVRIN_OK);
      ASSERT_EQ(r.read(), TAVRIN_OK) << "round " << round << " point " << point;
      r.close();
      const std::vector<u8> got = readFile(db);
      const bool isOld = got == oldImage, isNew = got == newImage;
      EXPECT_TRUE(isOld || isNew) << "round " << round << " point " << point << " size " << got.size();
      sawOld += isOld;
      sawNew += isNew;
      if (!isOld && !isNew) return;
    }
  }
  EXPECT_GT(crashes, 100);
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

// ---------------------------------------------------------------- real processes

TEST(CrossProcess, ChildDyingInTheMiddleOfACommitIsRolledBackByTheParent) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 8, 0);
  Client parent;
  ASSERT_EQ(parent.open(db), TAVRIN_OK);
  ASSERT_EQ(parent.read(), TAVRIN_OK);
  EXPECT_EQ(parent.version(5), 0);  // cached now
  parent.end();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Client child;
    int rc = child.open(db);
    if (rc == TAVRIN_OK) rc = child.begin();
    for (Pgno p = 1; p <= 10 && rc == TAVRIN_OK; p++) rc = child.put(p, 3);
    // Journal synced, database written and synced: the process dies before the commit point.
    if (rc == TAVRIN_OK) rc = tavrin3PagerCommitPhaseOne(child.pager, nullptr, 0);
    _exit(rc == TAVRIN_OK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fileSize(db), 10 * 1024);
  ASSERT_TRUE(fileExists(db + "-journal"));
  ASSERT_EQ(parent.read(), TAVRIN_OK);
  EXPECT_EQ(parent.pageCount(), 8);
  for (Pgno p = 1; p <= 8; p++) EXPECT_EQ(parent.version(p), 0) << p;
  parent.end();
  EXPECT_FALSE(fileExists(db + "-journal"));
  EXPECT_EQ(fileSize(db), 8 * 1024);
}

TEST(CrossProcess, JournalOfAWriterHoldingTheReservedLockIsNotHot) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 4, 0);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Client child;
    int rc = child.open(db);
    // Without syncs the journal header is valid from the start: it looks hot while written.
    if (rc == TAVRIN_OK) tavrin3PagerSetFlags(child.pager, PAGER_SYNCHRONOUS_OFF | PAGER_CACHESPILL);
    if (rc == TAVRIN_OK) rc = child.begin();
    for (Pgno p = 1; p <= 4 && rc == TAVRIN_OK; p++) rc = child.put(p, 6);
    char ok = rc == TAVRIN_OK ? 'y' : 'n';
    if (write(toParent[1], &ok, 1) != 1) _exit(2);
    char go;
    if (read(toChild[0], &go, 1) != 1) _exit(2);
    if (rc == TAVRIN_OK) rc = child.commit();
    _exit(rc == TAVRIN_OK ? 0 : 1);
  }
  char ok = 0;
  ASSERT_EQ(read(toParent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  std::vector<u8> journal = readFile(db + "-journal");
  ASSERT_GE(journal.size(), 8u);
  EXPECT_EQ(std::memcmp(journal.data(), kJournalMagic, 8), 0);
  {
    Client reader;
    ASSERT_EQ(reader.open(db), TAVRIN_OK);
    ASSERT_EQ(reader.read(), TAVRIN_OK);
    for (Pgno p = 1; p <= 4; p++) EXPECT_EQ(reader.version(p), 0) << p;
    // The writer cannot commit while this reader holds its shared lock; release it first.
  }
  EXPECT_TRUE(fileExists(db + "-journal"));
  char go = 'g';
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Client after;
  ASSERT_EQ(after.open(db), TAVRIN_OK);
  ASSERT_EQ(after.read(), TAVRIN_OK);
  for (Pgno p = 1; p <= 4; p++) EXPECT_EQ(after.version(p), 6) << p;
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

}  // namespace
