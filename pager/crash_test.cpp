// Crash safety. The crash matrix runs random transactions (small ones, and ones larger than the
// cache that spill and write several journal segments, and ones that shrink the file), lets the
// simulated process die before each write, sync, truncate and delete in turn, loses or tears
// what was not synced (on devices without safe overwrite, wrecks whole sectors around it),
// recovers, and requires the file to hold the old or the new database byte for byte. The fork
// tests do the same with real processes and show that a live writer's journal is never taken
// as hot.
// TAVRIN_CRASH_ROUNDS raises the number of random transactions for long runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/util.h"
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
  int exclusive;             // exclusive locking mode
  std::vector<Pgno> first;   // an earlier transaction of the same pager (persisted journals)
  int pageSize;              // 1024 or 4096
  bool bigSectors;           // the file reports 4096-byte sectors without safe overwrite
  i64 sizeLimit;             // journal size limit (-1 none)
  Pgno shrinkBy;             // pages the commit cuts off the end (0 none)
};

Txn randomTxn(std::mt19937& rng, int round) {
  const bool large = round % 2 == 1;
  Txn t;
  // Every file reports 4096-byte sectors; half the rounds say the device has no safe overwrite,
  // so that the pager journals whole sectors and a power loss may wreck whole sectors too.
  // Pages smaller than and equal to those sectors: with 1024-byte pages on 4096-byte sectors
  // every write journals the whole sector.
  t.pageSize = rng() % 3 == 0 ? 4096 : 1024;
  t.bigSectors = round % 4 < 2;
  t.sizeLimit = rng() % 4 == 0 ? static_cast<i64>(rng() % 3) * 3000 : -1;
  t.dbPages = large ? 30 + rng() % 20 : 3 + rng() % 8;
  t.cacheSize = large ? 6 + static_cast<int>(rng() % 6) : 100;
  const unsigned levels[] = {PAGER_SYNCHRONOUS_FULL, PAGER_SYNCHRONOUS_NORMAL, PAGER_SYNCHRONOUS_EXTRA};
  t.flags = levels[rng() % 3] | PAGER_CACHESPILL;
  const int modes[] = {PAGER_JOURNALMODE_DELETE, PAGER_JOURNALMODE_TRUNCATE, PAGER_JOURNALMODE_PERSIST};
  t.journalMode = modes[rng() % 3];
  const int n = large ? 40 + static_cast<int>(rng() % 40) : 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < n; i++) t.writes.push_back(1 + rng() % (t.dbPages + 5));
  t.savepointAt = rng() % 3 == 0 ? static_cast<int>(rng() % t.writes.size()) : -1;
  t.exclusive = rng() % 4 == 0;
  // A commit that frees trailing pages (as an incremental vacuum does) cuts the file.
  t.shrinkBy = round % 3 == 0 || rng() % 4 == 0 ? 1 + rng() % 6 : 0;
  // An earlier, larger transaction leaves a longer persisted journal behind, whose stale
  // headers the crashing transaction must never replay. Not with NORMAL in "truncate" mode:
  // there the truncation that ends the earlier transaction is not synced, so power loss may
  // bring its journal back under the next one's unsynced writes; FULL is what guards that.
  const bool unsyncedEnd = (t.flags & PAGER_SYNCHRONOUS_MASK) == PAGER_SYNCHRONOUS_NORMAL &&
                           t.journalMode == PAGER_JOURNALMODE_TRUNCATE;
  if (rng() % 2 && !unsyncedEnd) {
    for (int i = 0; i < n + 8; i++) t.first.push_back(1 + rng() % (t.dbPages + 5));
  }
  return t;
}

// Opens `db` as the transaction's device sees it.
int openAs(Client& c, const Txn& t, const std::string& db, tavrin3_vfs* vfs) {
  std::string name = db;
  int flags = 0;
  if (t.bigSectors) {
    name.push_back('\0');
    name += std::string("psow") + '\0' + "0" + '\0' + '\0';
    flags = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB | TAVRIN_OPEN_URI;
  }
  return c.open(name, vfs, 0, flags, t.pageSize);
}

// Where page 1 records the number of pages the database has, as the B-tree's header does: the
// file may be longer.
constexpr int kPageCountOffset = 28;

// Runs the earlier transaction (if any) and then the transaction; returns the first failure (the
// simulated death makes every call fail). `afterFirst` runs between the two; with `onlyFirst`
// the second is left out.
int runTxn(const Txn& t, const std::string& db, tavrin3_vfs* vfs, const std::function<void()>& afterFirst = {},
           bool onlyFirst = false) {
  Client c;
  int rc = openAs(c, t, db, vfs);
  if (rc != TAVRIN_OK) return rc;
  tavrin3PagerJournalSizeLimit(c.pager, t.sizeLimit);
  tavrin3PagerSetCacheSize(c.pager, t.cacheSize);
  tavrin3PagerSetFlags(c.pager, t.flags);
  tavrin3PagerSetJournalMode(c.pager, t.journalMode);
  tavrin3PagerLockingMode(c.pager, t.exclusive);
  if (!t.first.empty()) {
    rc = c.begin();
    for (size_t i = 0; rc == TAVRIN_OK && i < t.first.size(); i++) rc = c.put(t.first[i], 8 + static_cast<int>(i % 3));
    if (rc == TAVRIN_OK) rc = c.commit();
    c.end();
  }
  if (afterFirst) afterFirst();
  if (onlyFirst || rc != TAVRIN_OK) return rc;
  rc = c.begin();
  for (size_t i = 0; rc == TAVRIN_OK && i < t.writes.size(); i++) {
    if (static_cast<int>(i) == t.savepointAt) rc = tavrin3PagerOpenSavepoint(c.pager, 1);
    if (rc == TAVRIN_OK) rc = c.put(t.writes[i], 1 + static_cast<int>(i % 7));
  }
  if (rc == TAVRIN_OK && t.savepointAt >= 0) rc = tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_ROLLBACK, 0);
  if (rc == TAVRIN_OK && t.shrinkBy > 0) {
    const Pgno n = static_cast<Pgno>(c.pageCount());
    const Pgno keep = n > t.shrinkBy ? n - t.shrinkBy : 1;
    rc = tavrin3PagerWrite(c.page1);
    if (rc == TAVRIN_OK) {
      tavrin3Put4byte(static_cast<u8*>(tavrin3PagerGetData(c.page1)) + kPageCountOffset, keep);
      tavrin3PagerTruncateImage(c.pager, keep);
    }
  }
  if (rc == TAVRIN_OK) rc = c.commit();
  return rc;
}

// Whether the recovered file `got` holds the database `want` (a file written by a run that was
// not interrupted) byte for byte: the same bytes over every page `want` has and, unless the
// database may be longer than its pages, the same length. A commit that shrinks the database
// cuts the file only after its commit point, so a crash in between leaves a longer file whose
// extra pages lie beyond the page count in page 1 and belong to no page of the database.
bool holdsDatabase(const std::vector<u8>& got, const std::vector<u8>& want, bool mayBeLonger) {
  if (got.size() < want.size() || (!mayBeLonger && got.size() != want.size())) return false;
  return std::equal(want.begin(), want.end(), got.begin());
}

u32 recordedPageCount(const std::vector<u8>& image) {
  return image.size() >= kPageCountOffset + 4 ? tavrin3Get4byte(image.data() + kPageCountOffset) : 0;
}

// Whether a commit that has returned survives a power loss: its journal must be gone or invalid on
// the disk, not only in the process's view. Truncating is synced at FULL, zeroing the header at
// NORMAL; an unlinked journal is gone only once its directory is synced, which EXTRA asks for.
bool commitIsDurable(const Txn& t) {
  const unsigned level = t.flags & PAGER_SYNCHRONOUS_MASK;
  if (level == PAGER_SYNCHRONOUS_EXTRA) return true;
  if (t.journalMode == PAGER_JOURNALMODE_TRUNCATE) return level >= PAGER_SYNCHRONOUS_FULL;
  if (t.journalMode == PAGER_JOURNALMODE_PERSIST || t.exclusive) return level >= PAGER_SYNCHRONOUS_NORMAL;
  return false;
}

int crashRounds() {
  const char* z = std::getenv("TAVRIN_CRASH_ROUNDS");
  return z ? std::atoi(z) : 12;
}

TEST(CrashMatrix, RecoveredFileIsExactlyTheOldOrTheNewState) {
  constexpr unsigned kPoints =
      tavrin_test::kOpWrite | tavrin_test::kOpSync | tavrin_test::kOpTruncate | tavrin_test::kOpDelete;
  // On files that report safe overwrite the two sector-wrecking modes lose only bytes that were
  // being written, as SomeSectors and TearLast do.
  const CrashMode modes[] = {
      CrashMode::DropUnsynced, CrashMode::SomeSectors,    CrashMode::TearLast,
      CrashMode::KeepAll,      CrashMode::SectorsDamaged, CrashMode::LastSectorDamaged,
  };
  constexpr int kModes = 6;
  std::mt19937 rng(20261222);
  int crashes = 0, sawOld = 0, sawNew = 0, sawLonger = 0, afterCommit = 0, lostUnpromised = 0;
  for (int round = 0; round < crashRounds(); round++) {
    const Txn t = randomTxn(rng, round);
    TempDir dir(true);
    const std::string base = dir.file("base.db");
    createDb(base, t.dbPages, 0, t.pageSize);
    const std::vector<u8> baseImage = readFile(base);
    // The images after the earlier transaction and after both, and the number of crash points
    // the earlier one takes.
    const std::string ref = dir.file("ref.db");
    writeFile(ref, baseImage);
    ASSERT_EQ(runTxn(t, ref, nullptr, {}, true), TAVRIN_OK);
    const std::vector<u8> midImage = readFile(ref);
    writeFile(ref, baseImage);
    std::remove((ref + "-journal").c_str());
    int firstPoints = 0;
    {
      FaultVfs counter;
      ASSERT_EQ(runTxn(t, ref, counter.vfs(), [&] { firstPoints = counter.count(kPoints); }), TAVRIN_OK);
    }
    const std::vector<u8> newImage = readFile(ref);
    if (t.shrinkBy > 0) {
      // The uninterrupted run cut the file to the page count it recorded.
      const size_t want = static_cast<size_t>(recordedPageCount(newImage)) * static_cast<size_t>(t.pageSize);
      ASSERT_EQ(newImage.size(), want) << "round " << round;
    }
    for (int point = 1;; point++) {
      const std::string db = dir.file("a.db");
      writeFile(db, baseImage);
      std::remove((db + "-journal").c_str());
      bool crashed;
      {
        FaultVfs fv;
        fv.holdUnsyncedWrites(true);
        fv.crashAt(kPoints, point);
        (void)runTxn(t, db, fv.vfs());
        crashed = fv.crashed();
        // NORMAL syncs the journal once, after its header was rewritten: a power loss that
        // keeps a random subset of the unsynced sectors may keep the header and tear a record
        // under it, which the sampled checksum cannot always see. Only FULL guards against
        // that; NORMAL gets the crashes that keep writes in order.
        CrashMode mode = modes[(point + round) % kModes];
        if ((t.flags & PAGER_SYNCHRONOUS_MASK) == PAGER_SYNCHRONOUS_NORMAL) {
          if (mode == CrashMode::SomeSectors) mode = CrashMode::TearLast;
          if (mode == CrashMode::SectorsDamaged) mode = CrashMode::LastSectorDamaged;
        }
        fv.crash(mode, static_cast<u64>(point * 977 + round), t.bigSectors ? 4096 : 512);
      }
      const bool durable = commitIsDurable(t);
      if (!crashed) {
        // Both transactions ran to the end: every point has been tried. Now the power fails
        // right after the commit returned: a level that promises durability keeps it.
        writeFile(db, baseImage);
        std::remove((db + "-journal").c_str());
        {
          FaultVfs fv;
          fv.holdUnsyncedWrites(true);
          ASSERT_EQ(runTxn(t, db, fv.vfs()), TAVRIN_OK);
          fv.crash(CrashMode::DropUnsynced, static_cast<u64>(round), t.bigSectors ? 4096 : 512);
        }
        Client r;
        ASSERT_EQ(r.open(db), TAVRIN_OK);
        ASSERT_EQ(r.read(), TAVRIN_OK);
        r.close();
        const std::vector<u8> got = readFile(db);
        const bool isNew = holdsDatabase(got, newImage, t.shrinkBy > 0);
        afterCommit++;
        if (durable) {
          EXPECT_TRUE(isNew) << "round " << round << ": a durable commit was lost";
        } else {
          const bool earlier = holdsDatabase(got, midImage, false) || holdsDatabase(got, baseImage, false);
          EXPECT_TRUE(isNew || earlier) << "round " << round;
          lostUnpromised += !isNew;
        }
        break;
      }
      crashes++;
      if (point % 3 == 0) {
        // Dying again in the middle of the recovery must not matter either.
        FaultVfs fv;
        fv.holdUnsyncedWrites(true);
        fv.crashAt(kPoints, 1 + point % 7);
        {
          Client r;
          if (openAs(r, t, db, fv.vfs()) == TAVRIN_OK) (void)r.read();
        }
        const CrashMode again[] = {CrashMode::DropUnsynced, CrashMode::SomeSectors, CrashMode::TearLast,
                                   CrashMode::SectorsDamaged, CrashMode::LastSectorDamaged};
        fv.crash(again[point % 5], static_cast<u64>(point), 512);
      }
      Client r;
      ASSERT_EQ(r.open(db), TAVRIN_OK);
      ASSERT_EQ(r.read(), TAVRIN_OK) << "round " << round << " point " << point;
      r.close();
      const std::vector<u8> got = readFile(db);
      const bool inFirst = point <= firstPoints;
      const std::vector<u8>& before = inFirst ? baseImage : midImage;
      const std::vector<u8>& after = inFirst ? midImage : newImage;
      // A power loss may also bring back the journal of an earlier commit that was not durable.
      const bool isOld = holdsDatabase(got, before, false) || (!inFirst && !durable && holdsDatabase(got, baseImage, false));
      const bool isNew = holdsDatabase(got, after, !inFirst && t.shrinkBy > 0);
      EXPECT_TRUE(isOld || isNew) << "round " << round << " point " << point << " size " << got.size()
                                  << " page size " << t.pageSize
                                  << (t.bigSectors ? " no safe overwrite" : "");
      sawOld += isOld;
      sawNew += isNew;
      sawLonger += isNew && !isOld && got.size() > after.size();
      if (!isOld && !isNew) return;
    }
  }
  EXPECT_GT(crashes, 100);
  EXPECT_EQ(afterCommit, crashRounds());
  if (std::getenv("TAVRIN_CRASH_ROUNDS")) {
    printf("crashes %d old %d new %d new-but-longer %d; after the commit %d, of which lost (not promised) %d\n",
           crashes, sawOld, sawNew, sawLonger, afterCommit, lostUnpromised);
  }
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
  EXPECT_GT(sawLonger, 0);  // shrinking commits were caught between their commit point and the cut
}

// On 4096-byte sectors without safe overwrite, page 18, the last page of the old database,
// shares its sector with pages 19 and 20, which the transaction adds (it wrote page 22 first).
// Writing page 18 journals its whole sector and so fetches 19 and 20 with the cache full; the
// spill that fetch makes must not write page 19, which needs no sync of its own, before the
// journal records of 17 and 18 are synced: writing it may wreck them on the device.
TEST(CrashMatrix, NoPageOfASectorIsSpilledWhileTheSectorIsBeingJournalled) {
  constexpr unsigned kPoints =
      tavrin_test::kOpWrite | tavrin_test::kOpSync | tavrin_test::kOpTruncate | tavrin_test::kOpDelete;
  Txn t{};
  t.dbPages = 18;
  t.cacheSize = 6;
  t.flags = PAGER_SYNCHRONOUS_FULL | PAGER_CACHESPILL;
  t.journalMode = PAGER_JOURNALMODE_DELETE;
  for (Pgno p = 1; p <= 12; p++) t.writes.push_back(p);  // spills: the file has changed
  t.writes.push_back(22);
  t.writes.push_back(18);
  t.savepointAt = -1;
  t.pageSize = 1024;
  t.bigSectors = true;
  t.sizeLimit = -1;
  TempDir dir(true);
  const std::string db = dir.file("a.db");
  createDb(db, t.dbPages, 0, t.pageSize);
  const std::vector<u8> oldImage = readFile(db);
  ASSERT_EQ(runTxn(t, db, nullptr), TAVRIN_OK);
  const std::vector<u8> newImage = readFile(db);
  int crashes = 0;
  for (const CrashMode mode : {CrashMode::SectorsDamaged, CrashMode::LastSectorDamaged}) {
    for (int point = 1;; point++) {
      bool crashed = false;
      for (u64 seed = 0; seed < 4; seed++) {
        writeFile(db, oldImage);
        std::remove((db + "-journal").c_str());
        {
          FaultVfs fv;
          fv.holdUnsyncedWrites(true);
          fv.crashAt(kPoints, point);
          (void)runTxn(t, db, fv.vfs());
          crashed = fv.crashed();
          fv.crash(mode, static_cast<u64>(point) * 4 + seed);
        }
        if (!crashed) break;
        crashes++;
        Client r;
        ASSERT_EQ(r.open(db), TAVRIN_OK);
        ASSERT_EQ(r.read(), TAVRIN_OK);
        r.close();
        const std::vector<u8> got = readFile(db);
        ASSERT_TRUE(got == oldImage || got == newImage) << "point " << point << " seed " << seed;
      }
      if (!crashed) break;
    }
  }
  EXPECT_GT(crashes, 100);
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
  for (Pgno p = 1; p <= 8; p++) {
    EXPECT_EQ(parent.version(p), 0) << p;
  }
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
    for (Pgno p = 1; p <= 4; p++) {
      EXPECT_EQ(reader.version(p), 0) << p;
    }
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
  for (Pgno p = 1; p <= 4; p++) {
    EXPECT_EQ(after.version(p), 6) << p;
  }
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// ---------------------------------------------------------------- several databases

struct TwoDbs {
  TempDir dir;
  std::string a = dir.file("a.db"), b = dir.file("b.db");
  Client ca, cb;
  void start() {
    createDb(a, 4, 0);
    createDb(b, 4, 0);
    ASSERT_EQ(ca.open(a), TAVRIN_OK);
    ASSERT_EQ(cb.open(b), TAVRIN_OK);
    for (Client* c : {&ca, &cb}) {
      ASSERT_EQ(c->begin(), TAVRIN_OK);
      for (Pgno p = 1; p <= 5; p++) {
        ASSERT_EQ(c->put(p, 1), TAVRIN_OK);
      }
    }
  }
  // What a crash leaves: copies of every file as they are now.
  void snapshot(const std::string& tag) {
    for (const std::string& f : {a, b, a + "-journal", b + "-journal"}) {
      if (fileExists(f)) writeFile(f + tag, readFile(f));
    }
  }
  static int versionAfterRecovery(const std::string& db) {
    Client r;
    if (r.open(db) != TAVRIN_OK || r.read() != TAVRIN_OK) return -2;
    int v = r.version(2);
    for (Pgno p = 1; p <= 4; p++) {
      if (r.version(p) != v) return -1;
    }
    return v;
  }
};

// Restores the files saved by snapshot(tag) under their own names (the super-journal's list
// names the original journals).
void restore(TwoDbs& t, const std::string& tag) {
  for (const std::string& f : {t.a, t.b, t.a + "-journal", t.b + "-journal"}) {
    std::remove(f.c_str());
    if (fileExists(f + tag)) writeFile(f, readFile(f + tag));
  }
}

TEST(SuperJournal, AllDatabasesRollBackUntilItIsDeletedAndCommitTogetherAfter) {
  TwoDbs t;
  t.start();
  Pager* pagers[] = {t.ca.pager, t.cb.pager};
  char* super = nullptr;
  ASSERT_EQ(tavrin3PagerSuperJournalCreate(tavrin3_vfs_find(nullptr), t.a.c_str(), pagers, 2, &super), TAVRIN_OK);
  const std::string superName = super;
  ASSERT_TRUE(isSuperJournalName(super));
  const std::vector<u8> list = readFile(superName);
  const std::string want = t.a + "-journal" + '\0' + t.b + "-journal" + '\0';
  EXPECT_EQ(std::string(list.begin(), list.end()), want);
  for (Pager* p : pagers) {
    ASSERT_EQ(tavrin3PagerCommitPhaseOne(p, super, 0), TAVRIN_OK);
  }
  t.snapshot(".before");
  ASSERT_EQ(tavrin3PagerSuperJournalCommit(tavrin3_vfs_find(nullptr), super), TAVRIN_OK);
  EXPECT_FALSE(fileExists(superName));
  t.snapshot(".after");
  for (Pager* p : pagers) {
    ASSERT_EQ(tavrin3PagerCommitPhaseTwo(p), TAVRIN_OK);
  }
  t.ca.close();
  t.cb.close();

  // A crash after phase one everywhere but before the commit point: both roll back, and the
  // super-journal goes with the last journal that named it.
  writeFile(superName, list);
  restore(t, ".before");
  EXPECT_EQ(TwoDbs::versionAfterRecovery(t.a), 0);
  EXPECT_TRUE(fileExists(superName));  // b's journal still names it
  EXPECT_EQ(TwoDbs::versionAfterRecovery(t.b), 0);
  EXPECT_FALSE(fileExists(superName));
  // A crash after the commit point: both journals name a super-journal that is gone, so both
  // transactions stand.
  restore(t, ".after");
  EXPECT_TRUE(fileExists(t.a + "-journal"));
  EXPECT_EQ(TwoDbs::versionAfterRecovery(t.a), 1);
  EXPECT_EQ(TwoDbs::versionAfterRecovery(t.b), 1);
  EXPECT_FALSE(fileExists(t.a + "-journal"));
}

// A transaction over two databases, run the way the statement-halt logic commits one, dies at
// every write, sync, truncate and delete in turn, with unsynced writes lost or torn. However
// the two databases are then recovered (either first), both show the old state or both the new.
TEST(CrashMatrix, TransactionOverTwoDatabasesIsAllOrNothing) {
  constexpr unsigned kPoints =
      tavrin_test::kOpWrite | tavrin_test::kOpSync | tavrin_test::kOpTruncate | tavrin_test::kOpDelete;
  const CrashMode modes[] = {CrashMode::DropUnsynced, CrashMode::SomeSectors, CrashMode::TearLast,
                             CrashMode::KeepAll};
  const int journalModes[] = {PAGER_JOURNALMODE_DELETE, PAGER_JOURNALMODE_PERSIST, PAGER_JOURNALMODE_TRUNCATE};
  int crashes = 0, sawNew = 0;
  for (int jm : journalModes) {
    for (int point = 1;; point++) {
      TempDir dir(true);
      const std::string a = dir.file("a.db"), b = dir.file("b.db");
      createDb(a, 4, 0);
      createDb(b, 4, 0);
      bool crashed;
      {
        FaultVfs fv;
        fv.holdUnsyncedWrites(true);
        fv.crashAt(kPoints, point);
        {
          Client ca, cb;
          int rc = TAVRIN_OK;
          for (Client* c : {&ca, &cb}) {
            if (rc == TAVRIN_OK) rc = c->open(c == &ca ? a : b, fv.vfs());
            if (rc != TAVRIN_OK) break;
            tavrin3PagerSetCacheSize(c->pager, 2);  // spills: several journal segments
            tavrin3PagerSetJournalMode(c->pager, jm);
            rc = c->begin();
            for (Pgno p = 1; p <= 5 && rc == TAVRIN_OK; p++) rc = c->put(p, 1);
          }
          Pager* pagers[] = {ca.pager, cb.pager};
          char* super = nullptr;
          if (rc == TAVRIN_OK) rc = tavrin3PagerSuperJournalCreate(fv.vfs(), a.c_str(), pagers, 2, &super);
          for (Pager* p : pagers) {
            if (rc == TAVRIN_OK) rc = tavrin3PagerCommitPhaseOne(p, super, 0);
          }
          if (rc == TAVRIN_OK) {
            rc = tavrin3PagerSuperJournalCommit(fv.vfs(), super);
            super = nullptr;
          }
          for (Pager* p : pagers) {
            if (rc == TAVRIN_OK) rc = tavrin3PagerCommitPhaseTwo(p);
          }
          tavrin3PagerSuperJournalFree(super);
        }
        crashed = fv.crashed();
        fv.crash(modes[point % 4], static_cast<u64>(point * 31 + jm), 512);
      }
      if (!crashed) break;
      crashes++;
      const bool bFirst = point % 2 == 0;
      const int vFirst = TwoDbs::versionAfterRecovery(bFirst ? b : a);
      const int vSecond = TwoDbs::versionAfterRecovery(bFirst ? a : b);
      EXPECT_TRUE(vFirst == vSecond && (vFirst == 0 || vFirst == 1))
          << "journal mode " << jm << " point " << point << ": " << vFirst << " " << vSecond;
      if (HasFailure()) return;
      sawNew += vFirst == 1;
    }
  }
  EXPECT_GT(crashes, 60);
  EXPECT_GT(sawNew, 0);
  EXPECT_LT(sawNew, crashes);
}

TEST(SuperJournal, FailureAfterAPhaseOneLeavesItSoThatBothRollBack) {
  TwoDbs t;
  t.start();
  Pager* pagers[] = {t.ca.pager, t.cb.pager};
  char* super = nullptr;
  ASSERT_EQ(tavrin3PagerSuperJournalCreate(tavrin3_vfs_find(nullptr), t.a.c_str(), pagers, 2, &super), TAVRIN_OK);
  const std::string superName = super;
  ASSERT_EQ(tavrin3PagerCommitPhaseOne(t.ca.pager, super, 0), TAVRIN_OK);
  // b fails its phase one (here: b is rolled back instead). a's file is already written; only
  // the super-journal makes a roll back too, so it must stay.
  ASSERT_EQ(t.cb.rollback(), TAVRIN_OK);
  tavrin3PagerSuperJournalFree(super);
  EXPECT_TRUE(fileExists(superName));
  t.ca.close();  // rolls a back through its journal
  t.cb.close();
  EXPECT_EQ(TwoDbs::versionAfterRecovery(t.a), 0);
  EXPECT_EQ(TwoDbs::versionAfterRecovery(t.b), 0);
}

}  // namespace
