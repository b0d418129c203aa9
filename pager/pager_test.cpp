// The pager on real files: transactions, journal modes, savepoints, hot journals and their
// damaged forms, cache validity, temporary and in-memory databases.
#include <gtest/gtest.h>

#include <functional>

#include "core/global.h"
#include "core/util.h"
#include "pager/memjournal.h"
#include "pager/pager_int.h"
#include "pager/pager_test_util.h"
#include "test/support/log_capture.h"

namespace {

using namespace pager_test;

// Leaves `name` with a hot journal: versions 0 on disk before, version 1 half-committed (phase
// one done: journal synced, database written and synced, journal not finalised). Returns the
// journal image so that tests can damage it.
std::vector<u8> makeHotJournal(const TempDir& dir, const std::string& name, Pgno n, Pgno grow = 0,
                               int pageSize = 1024) {
  createDb(name, n, 0, pageSize);
  const std::string work = dir.file("work.db");
  writeFile(work, readFile(name));
  Client c;
  EXPECT_EQ(c.open(work, nullptr, 0, 0, pageSize), TAVRIN_OK);
  EXPECT_EQ(c.begin(), TAVRIN_OK);
  for (Pgno p = 1; p <= n + grow; p++) {
    EXPECT_EQ(c.put(p, 1), TAVRIN_OK);
  }
  EXPECT_EQ(tavrin3PagerCommitPhaseOne(c.pager, nullptr, 0), TAVRIN_OK);
  // What a crash right now leaves behind.
  writeFile(name, readFile(work));
  std::vector<u8> journal = readFile(work + "-journal");
  writeFile(name + "-journal", journal);
  EXPECT_EQ(tavrin3PagerCommitPhaseTwo(c.pager), TAVRIN_OK);
  return journal;
}

void expectVersions(Client& c, Pgno n, int v) {
  ASSERT_EQ(c.read(), TAVRIN_OK);
  EXPECT_EQ(c.pageCount(), static_cast<int>(n));
  for (Pgno p = 1; p <= n; p++) {
    EXPECT_EQ(c.version(p), v) << "page " << p;
  }
}

TEST(Pager, CommittedPagesSurviveReopen) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 10, 3);
  EXPECT_EQ(fileSize(db), 10 * 1024);
  EXPECT_FALSE(fileExists(db + "-journal"));
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  expectVersions(c, 10, 3);
}

TEST(Pager, ChangeCounterAndVersionAdvanceOncePerCommit) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  for (int t = 1; t <= 3; t++) {
    ASSERT_EQ(c.begin(), TAVRIN_OK);
    ASSERT_EQ(c.put(1, t), TAVRIN_OK);
    ASSERT_EQ(c.put(2, t), TAVRIN_OK);
    ASSERT_EQ(c.put(1, t), TAVRIN_OK);  // a second change to page 1 in the same transaction
    ASSERT_EQ(c.commit(), TAVRIN_OK);
    c.end();
    std::vector<u8> f = readFile(db);
    ASSERT_GE(f.size(), 100u);
    EXPECT_EQ(get4(f.data() + 24), static_cast<u32>(t));
    EXPECT_EQ(get4(f.data() + 92), static_cast<u32>(t));
    EXPECT_EQ(get4(f.data() + 96), static_cast<u32>(TAVRIN_VERSION_NUMBER));
  }
}

struct ModeCase {
  int mode;
  int exclusive;
  const char* name;
};
const ModeCase kModes[] = {
    {PAGER_JOURNALMODE_DELETE, 0, "delete"},     {PAGER_JOURNALMODE_TRUNCATE, 0, "truncate"},
    {PAGER_JOURNALMODE_PERSIST, 0, "persist"},   {PAGER_JOURNALMODE_MEMORY, 0, "memory"},
    {PAGER_JOURNALMODE_DELETE, 1, "exclusive"},
};

TEST(Pager, RollbackRestoresEveryPageInEveryJournalMode) {
  for (const ModeCase& m : kModes) {
    for (int cacheSize : {100, 4}) {  // 4: the transaction spills and writes the file early
      TempDir dir;
      const std::string db = dir.file("a.db");
      createDb(db, 10, 1);
      Client c;
      ASSERT_EQ(c.open(db), TAVRIN_OK);
      tavrin3PagerSetJournalMode(c.pager, m.mode);
      tavrin3PagerLockingMode(c.pager, m.exclusive);
      tavrin3PagerSetCacheSize(c.pager, cacheSize);
      tavrin3PagerSetFlags(c.pager, PAGER_SYNCHRONOUS_FULL | PAGER_CACHESPILL);
      ASSERT_EQ(c.begin(), TAVRIN_OK);
      for (Pgno p = 1; p <= 14; p++) {
        ASSERT_EQ(c.put(p, 2), TAVRIN_OK) << m.name;
      }
      ASSERT_EQ(c.rollback(), TAVRIN_OK) << m.name;
      // A reader never writes: no page may stay dirty for a later spill to write.
      EXPECT_EQ(pcacheDirtyCount(c.pager->pcache), 0) << m.name << " " << cacheSize;
      expectVersions(c, 10, 1);
      c.end();
      c.close();
      EXPECT_EQ(fileSize(db), 10 * 1024) << m.name << " " << cacheSize;
      Client d;
      ASSERT_EQ(d.open(db), TAVRIN_OK);
      expectVersions(d, 10, 1);
    }
  }
}

TEST(Pager, JournalAfterCommitDependsOnTheMode) {
  struct Want {
    const char* name;
    bool exists;
    i64 size;  // -1: any
    bool zeroHeader;
  };
  const Want wants[] = {
      {"delete", false, -1, false}, {"truncate", true, 0, false}, {"persist", true, -1, true},
      {"memory", false, -1, false}, {"exclusive", true, -1, true},
  };
  for (size_t i = 0; i < std::size(kModes); i++) {
    const ModeCase& m = kModes[i];
    TempDir dir;
    const std::string db = dir.file("a.db");
    createDb(db, 4, 0);
    Client c;
    ASSERT_EQ(c.open(db), TAVRIN_OK);
    tavrin3PagerSetJournalMode(c.pager, m.mode);
    tavrin3PagerLockingMode(c.pager, m.exclusive);
    ASSERT_EQ(c.begin(), TAVRIN_OK);
    for (Pgno p = 1; p <= 4; p++) {
      ASSERT_EQ(c.put(p, 5), TAVRIN_OK);
    }
    ASSERT_EQ(c.commit(), TAVRIN_OK);
    c.end();
    const std::string j = db + "-journal";
    EXPECT_EQ(fileExists(j), wants[i].exists) << m.name;
    if (wants[i].size >= 0) {
      EXPECT_EQ(fileSize(j), wants[i].size) << m.name;
    }
    if (wants[i].zeroHeader) {
      std::vector<u8> jb = readFile(j);
      ASSERT_GE(jb.size(), 28u) << m.name;
      EXPECT_EQ(std::vector<u8>(jb.begin(), jb.begin() + 28), std::vector<u8>(28, 0)) << m.name;
    }
    c.close();
    Client d;
    ASSERT_EQ(d.open(db), TAVRIN_OK);
    expectVersions(d, 4, 5);
  }
}

TEST(Pager, PersistedJournalIsCutToTheSizeLimit) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 40, 0);
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  tavrin3PagerSetJournalMode(c.pager, PAGER_JOURNALMODE_PERSIST);
  EXPECT_EQ(tavrin3PagerJournalSizeLimit(c.pager, 8192), 8192);
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  for (Pgno p = 1; p <= 40; p++) {
    ASSERT_EQ(c.put(p, 1), TAVRIN_OK);
  }
  ASSERT_EQ(c.commit(), TAVRIN_OK);
  c.end();
  EXPECT_EQ(fileSize(db + "-journal"), 8192);
}

TEST(Pager, SavepointRollbackUndoesOnlyLaterChanges) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 4, 0);
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  for (Pgno p = 1; p <= 4; p++) {
    ASSERT_EQ(c.put(p, 1), TAVRIN_OK);
  }
  ASSERT_EQ(tavrin3PagerOpenSavepoint(c.pager, 1), TAVRIN_OK);
  ASSERT_EQ(c.put(2, 2), TAVRIN_OK);
  ASSERT_EQ(c.put(3, 2), TAVRIN_OK);
  ASSERT_EQ(c.put(5, 2), TAVRIN_OK);
  ASSERT_EQ(tavrin3PagerOpenSavepoint(c.pager, 2), TAVRIN_OK);
  ASSERT_EQ(c.put(3, 3), TAVRIN_OK);
  ASSERT_EQ(c.put(4, 3), TAVRIN_OK);
  ASSERT_EQ(tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_ROLLBACK, 1), TAVRIN_OK);
  EXPECT_EQ(c.version(3), 2);
  EXPECT_EQ(c.version(4), 1);
  EXPECT_EQ(c.pageCount(), 5);
  ASSERT_EQ(tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_ROLLBACK, 0), TAVRIN_OK);
  EXPECT_EQ(c.pageCount(), 4);
  for (Pgno p = 1; p <= 4; p++) {
    EXPECT_EQ(c.version(p), 1) << p;
  }
  // Released savepoints keep their changes.
  ASSERT_EQ(c.put(2, 7), TAVRIN_OK);
  ASSERT_EQ(tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_RELEASE, 0), TAVRIN_OK);
  ASSERT_EQ(c.commit(), TAVRIN_OK);
  c.end();
  c.close();
  Client d;
  ASSERT_EQ(d.open(db), TAVRIN_OK);
  ASSERT_EQ(d.read(), TAVRIN_OK);
  EXPECT_EQ(d.pageCount(), 4);
  EXPECT_EQ(d.version(1), 1);
  EXPECT_EQ(d.version(2), 7);
  EXPECT_EQ(d.version(3), 1);
}

TEST(Pager, WholeTransactionSavepointRollbackAfterSpills) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 30, 0);
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  tavrin3PagerSetCacheSize(c.pager, 5);
  tavrin3PagerSetFlags(c.pager, PAGER_SYNCHRONOUS_FULL | PAGER_CACHESPILL);
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  ASSERT_EQ(tavrin3PagerOpenSavepoint(c.pager, 1), TAVRIN_OK);
  for (Pgno p = 1; p <= 30; p++) {
    ASSERT_EQ(c.put(p, 4), TAVRIN_OK);
  }
  ASSERT_EQ(tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_ROLLBACK, -1), TAVRIN_OK);
  for (Pgno p = 1; p <= 30; p++) {
    EXPECT_EQ(c.version(p), 0) << p;
  }
  ASSERT_EQ(c.put(7, 9), TAVRIN_OK);
  ASSERT_EQ(c.commit(), TAVRIN_OK);
  c.end();
  c.close();
  Client d;
  ASSERT_EQ(d.open(db), TAVRIN_OK);
  ASSERT_EQ(d.read(), TAVRIN_OK);
  for (Pgno p = 1; p <= 30; p++) {
    EXPECT_EQ(d.version(p), p == 7 ? 9 : 0) << p;
  }
}

TEST(Pager, SubJournalMovesToAFileOnlyPastTheSpillThreshold) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 120, 0);
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  // Pages already journalled before the savepoint go to the sub-journal when changed again.
  for (Pgno p = 1; p <= 120; p++) {
    ASSERT_EQ(c.put(p, 1), TAVRIN_OK);
  }
  ASSERT_EQ(tavrin3PagerOpenSavepoint(c.pager, 1), TAVRIN_OK);
  // Each sub-journal record is 1028 bytes; 63 of them fit below 65536 bytes.
  const int threshold = tavrin3Config.stmtJournalSpill;
  ASSERT_EQ(threshold, 65536);
  const Pgno fit = static_cast<Pgno>(threshold / 1028);
  for (Pgno p = 1; p <= fit; p++) {
    ASSERT_EQ(c.put(p, 2), TAVRIN_OK);
  }
  EXPECT_TRUE(memjrnlIsInMemory(c.pager->sjfd));
  ASSERT_EQ(c.put(fit + 1, 2), TAVRIN_OK);
  EXPECT_FALSE(memjrnlIsInMemory(c.pager->sjfd));
  for (Pgno p = fit + 2; p <= 120; p++) {
    ASSERT_EQ(c.put(p, 2), TAVRIN_OK);
  }
  ASSERT_EQ(tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_ROLLBACK, 0), TAVRIN_OK);
  for (Pgno p = 1; p <= 120; p++) {
    EXPECT_EQ(c.version(p), 1) << p;
  }
  ASSERT_EQ(c.commit(), TAVRIN_OK);
  c.end();
  c.close();
  Client d;
  ASSERT_EQ(d.open(db), TAVRIN_OK);
  expectVersions(d, 120, 1);
}

TEST(Pager, HotJournalIsPlayedBackOnTheNextRead) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  makeHotJournal(dir, db, 20, 5);
  EXPECT_EQ(fileSize(db), 25 * 1024);
  log_capture::Capture log;
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  expectVersions(c, 20, 0);
  EXPECT_EQ(log.count("recovered 20 pages from " + db + "-journal", TAVRIN_NOTICE_RECOVER_ROLLBACK), 1) << log.text();
  c.end();
  EXPECT_FALSE(fileExists(db + "-journal"));
  EXPECT_EQ(fileSize(db), 20 * 1024);
}

TEST(Pager, HotJournalIsPlayedBackWhateverTheReadersJournalMode) {
  // The reader's mode says how it journals its own writes; another process's hot journal must
  // be rolled back all the same (a reader in "off" mode would otherwise see, and build on, a
  // half-written file that the next connection then rolls back under it).
  struct Case {
    int mode;
    i64 journalSizeAfter;  // -1: deleted
  };
  const Case cases[] = {{PAGER_JOURNALMODE_DELETE, -1}, {PAGER_JOURNALMODE_PERSIST, 512 + 6 * 1032},
                        {PAGER_JOURNALMODE_TRUNCATE, 0}, {PAGER_JOURNALMODE_MEMORY, -1},
                        {PAGER_JOURNALMODE_OFF, -1}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    makeHotJournal(dir, db, 6);
    Client r;
    ASSERT_EQ(r.open(db), TAVRIN_OK);
    ASSERT_EQ(tavrin3PagerSetJournalMode(r.pager, c.mode), c.mode);
    expectVersions(r, 6, 0);
    r.end();
    EXPECT_EQ(fileSize(db + "-journal"), c.journalSizeAfter) << c.mode;
    if (c.journalSizeAfter > 0) {
      EXPECT_EQ(readFile(db + "-journal")[0], 0) << c.mode;
    }
  }
}

TEST(Pager, ReadOnlyOpenerOfAHotJournalGetsTheRecoveryCode) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  makeHotJournal(dir, db, 6);
  Client c;
  ASSERT_EQ(c.open(db, nullptr, 0, TAVRIN_OPEN_READ_ONLY | TAVRIN_OPEN_MAIN_DB), TAVRIN_OK);
  EXPECT_EQ(c.read(), TAVRIN_READ_ONLY_ROLLBACK);
  EXPECT_TRUE(fileExists(db + "-journal"));
}

TEST(Pager, JournalsThatAreNotHot) {
  TempDir dir;
  // A journal whose first byte is zero (never synced, or already finalised) is left alone.
  const std::string db = dir.file("a.db");
  std::vector<u8> j = makeHotJournal(dir, db, 6);
  j[0] = 0;
  writeFile(db + "-journal", j);
  {
    Client c;
    ASSERT_EQ(c.open(db), TAVRIN_OK);
    expectVersions(c, 6, 1);
  }
  EXPECT_TRUE(fileExists(db + "-journal"));
  // A journal beside an empty database is stale and deleted.
  const std::string empty = dir.file("e.db");
  writeFile(empty, {});
  writeFile(empty + "-journal", j);
  {
    Client c;
    ASSERT_EQ(c.open(empty), TAVRIN_OK);
    ASSERT_EQ(c.read(), TAVRIN_OK);
    EXPECT_EQ(c.pageCount(), 0);
  }
  EXPECT_FALSE(fileExists(empty + "-journal"));
}

TEST(Pager, DamagedJournalStopsPlaybackAtTheFirstBadRecord) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  std::vector<u8> j = makeHotJournal(dir, db, 6);
  // Records start after the 512-byte header; each is 4 + 1024 + 4 bytes. Spoil the checksum
  // area of the fourth record's content: pages of the first three records are restored, the
  // rest keep the new content.
  ASSERT_EQ(get4(j.data() + 8), 6u);
  const size_t rec = 1032;
  j[512 + 3 * rec + 4 + 1024 - 200] ^= 0x55;
  writeFile(db + "-journal", j);
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  ASSERT_EQ(c.read(), TAVRIN_OK);
  std::vector<int> got;
  for (Pgno p = 1; p <= 6; p++) got.push_back(c.version(p));
  EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 1, 1, 1}));
}

TEST(Pager, PlaybackStopsAtTheFirstInvalidHeaderFieldOrRecord) {
  struct Case {
    const char* what;
    std::function<void(std::vector<u8>&)> damage;
    std::vector<int> want;  // version of pages 1..6 after recovery
  };
  const size_t rec = 1032;
  const Case cases[] = {
      {"page size not a power of two", [](std::vector<u8>& j) { put4(j.data() + 24, 1000); }, {1, 1, 1, 1, 1, 1}},
      {"sector size too small", [](std::vector<u8>& j) { put4(j.data() + 20, 16); }, {1, 1, 1, 1, 1, 1}},
      {"no records counted", [](std::vector<u8>& j) { put4(j.data() + 8, 0); }, {1, 1, 1, 1, 1, 1}},
      {"page number 0", [&](std::vector<u8>& j) { put4(j.data() + 512 + 2 * rec, 0); }, {0, 0, 1, 1, 1, 1}},
      {"page beyond the size", [&](std::vector<u8>& j) { put4(j.data() + 512 + 2 * rec, 9999); }, {0, 0, 1, 0, 0, 0}},
      {"cut inside a record", [&](std::vector<u8>& j) { j.resize(512 + 2 * rec + 500); }, {0, 0, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    std::vector<u8> j = makeHotJournal(dir, db, 6);
    c.damage(j);
    writeFile(db + "-journal", j);
    Client r;
    ASSERT_EQ(r.open(db), TAVRIN_OK);
    ASSERT_EQ(r.read(), TAVRIN_OK) << c.what;
    std::vector<int> got;
    for (Pgno p = 1; p <= 6; p++) got.push_back(r.version(p));
    EXPECT_EQ(got, c.want) << c.what;
    r.end();
    EXPECT_FALSE(fileExists(db + "-journal")) << c.what;
  }
}

TEST(Pager, JournalCountedToTheEndIsPlayedBackWhole) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  std::vector<u8> j = makeHotJournal(dir, db, 6);
  put4(j.data() + 8, JOURNAL_COUNT_TO_EOF);
  writeFile(db + "-journal", j);
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  expectVersions(c, 6, 0);
}

TEST(Pager, HotJournalOfASmallerSectorSizeIsStillPlayedBack) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  // Written with 512-byte sectors: 512 + 2 * 1032 bytes, less than one 4096-byte sector.
  std::vector<u8> j = makeHotJournal(dir, db, 2);
  ASSERT_EQ(j.size(), 512u + 2 * 1032);
  ASSERT_EQ(get4(j.data() + 20), 512u);
  // This reader's file reports 4096-byte sectors and no safe overwrite.
  std::string uri = db;
  uri.push_back('\0');
  uri += std::string("psow") + '\0' + "0" + '\0' + '\0';
  Client c;
  ASSERT_EQ(c.open(uri, nullptr, 0, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_MAIN_DB | TAVRIN_OPEN_URI), TAVRIN_OK);
  EXPECT_EQ(c.pager->sectorSize, 4096u);
  EXPECT_EQ(tavrin3PagerFromName(tavrin3PagerJournalname(c.pager)), c.pager);  // behind the URI block
  expectVersions(c, 2, 0);
}

// Appends a super-journal pointer naming `super` to a journal image.
void appendSuperPointer(std::vector<u8>& j, const std::string& super, u32 lockBytePage) {
  u8 b[4];
  auto push4 = [&](u32 v) {
    put4(b, v);
    j.insert(j.end(), b, b + 4);
  };
  push4(lockBytePage);
  j.insert(j.end(), super.begin(), super.end());
  push4(static_cast<u32>(super.size()));
  u32 sum = 0;
  for (unsigned char ch : super) sum += ch;
  push4(sum);
  j.insert(j.end(), kJournalMagic, kJournalMagic + 8);
}

TEST(Pager, SuperJournalPointerIsTrustedOnlyInTheLibrarysOwnForm) {
  const u32 lockPage = 0x40000000 / 1024 + 1;
  struct Case {
    const char* what;
    std::string super;  // relative to the directory
    bool create;        // the named file exists
    bool listsJournal;  // it lists this database's journal
    int wantVersion;    // 0 rolled back, 1 kept
    bool wantSuperKept;
  };
  const Case cases[] = {
      // Any other file name is ignored: the journal is played back and the file left alone.
      {"foreign file", "victim.txt", true, true, 0, true},
      // The library's form, but the file does not list this journal: played back, not deleted.
      {"foreign list", "a.db-mj00A1B29FF", true, false, 0, true},
      // A genuine unfinished multi-database commit: played back, super-journal deleted.
      {"genuine", "a.db-mj00A1B29FF", true, true, 0, false},
      // A genuine commit whose super-journal is gone: committed, nothing to undo.
      {"committed", "a.db-mj00A1B29FF", false, false, 1, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    std::vector<u8> j = makeHotJournal(dir, db, 4);
    const std::string super = dir.file(c.super);
    appendSuperPointer(j, super, lockPage);
    writeFile(db + "-journal", j);
    if (c.create) {
      std::string list = c.listsJournal ? db + "-journal" : dir.file("other.db-journal");
      writeFile(super, std::vector<u8>(list.begin(), list.end() + 1));
    }
    Client r;
    ASSERT_EQ(r.open(db), TAVRIN_OK);
    expectVersions(r, 4, c.wantVersion);
    r.end();
    EXPECT_EQ(fileExists(super), c.create && c.wantSuperKept) << c.what;
    EXPECT_FALSE(fileExists(db + "-journal")) << c.what;
  }
}

TEST(Pager, SuperJournalNameLongerThanThePageIsStillHonoured) {
  // The longest database path the VFS takes (its limit less 8) gives a super-journal name 4 bytes
  // over that limit, longer than a 512-byte page. It must neither overflow the pager's buffer
  // nor be dropped: dropping it would undo here a transaction the other databases keep.
  const int maxPath = tavrin3_vfs_find(nullptr)->maxPathname;
  struct Case {
    bool superExists;  // false: the transaction reached its commit point
    int wantVersion;
  };
  for (const Case& c : {Case{true, 0}, Case{false, 1}}) {
    TempDir dir;
    const int fill = maxPath - 8 - static_cast<int>(dir.path.size()) - 2 - static_cast<int>(std::strlen("/a.db"));
    ASSERT_GT(fill, 2);
    std::string deep = dir.path + "/" + std::string(static_cast<size_t>(fill / 2), 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    deep += "/" + std::string(static_cast<size_t>(fill - fill / 2), 'e');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    const std::string db = deep + "/a.db";
    ASSERT_EQ(static_cast<int>(db.size()), maxPath - 8);
    std::vector<u8> j = makeHotJournal(dir, db, 3, 0, 512);
    const std::string super = db + "-mj00A1B29FF";
    appendSuperPointer(j, super, 0x40000000 / 512 + 1);
    writeFile(db + "-journal", j);
    if (c.superExists) {
      const std::string list = db + "-journal";
      writeFile(super, std::vector<u8>(list.begin(), list.end() + 1));
    }
    {
      Client r;
      ASSERT_EQ(r.open(db, nullptr, 0, 0, 512), TAVRIN_OK);
      ASSERT_EQ(r.read(), TAVRIN_OK);
      for (Pgno p = 1; p <= 3; p++) {
        EXPECT_EQ(r.version(p), c.wantVersion) << p;
      }
    }
    EXPECT_FALSE(fileExists(super));  // the last journal naming it has gone
    EXPECT_FALSE(fileExists(db + "-journal"));
  }
}

TEST(Pager, ReaderDropsItsCacheOnlyWhenTheFileChanged) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 3, 0);
  Client a, b;
  ASSERT_EQ(a.open(db), TAVRIN_OK);
  ASSERT_EQ(b.open(db), TAVRIN_OK);
  ASSERT_EQ(a.read(), TAVRIN_OK);
  EXPECT_EQ(a.version(2), 0);
  a.end();
  // Unchanged: the second read is a cache hit.
  int hits = 0;
  tavrin3PagerCacheStat(a.pager, TAVRIN_DB_STATUS_CACHE_HIT, 1, &hits);
  ASSERT_EQ(a.read(), TAVRIN_OK);
  EXPECT_EQ(a.version(2), 0);
  hits = 0;
  tavrin3PagerCacheStat(a.pager, TAVRIN_DB_STATUS_CACHE_HIT, 1, &hits);
  EXPECT_GE(hits, 2);
  a.end();
  ASSERT_EQ(b.begin(), TAVRIN_OK);
  ASSERT_EQ(b.put(2, 5), TAVRIN_OK);
  ASSERT_EQ(b.commit(), TAVRIN_OK);
  b.end();
  const u32 before = tavrin3PagerDataVersion(a.pager);
  ASSERT_EQ(a.read(), TAVRIN_OK);
  EXPECT_EQ(a.version(2), 5);
  EXPECT_NE(tavrin3PagerDataVersion(a.pager), before);
}

TEST(Pager, EveryCommitChangesTheCounterSoOtherReadersNoticeIt) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 4, 0);
  Client a, b;
  ASSERT_EQ(a.open(db), TAVRIN_OK);
  ASSERT_EQ(b.open(db), TAVRIN_OK);
  // Two transactions of `a` that leave page 1 alone, with `b` reading in between.
  for (int v = 1; v <= 2; v++) {
    ASSERT_EQ(b.read(), TAVRIN_OK);
    EXPECT_EQ(b.version(3), v - 1);
    b.end();
    ASSERT_EQ(a.begin(), TAVRIN_OK);
    ASSERT_EQ(a.put(3, v), TAVRIN_OK);
    ASSERT_EQ(a.commit(), TAVRIN_OK);
    a.end();
    EXPECT_EQ(get4(readFile(db).data() + 24), static_cast<u32>(1 + v));
  }
  ASSERT_EQ(b.read(), TAVRIN_OK);
  EXPECT_EQ(b.version(3), 2);
}

TEST(Pager, ChangeCounterAdvancesOnceEvenWhenPageOneIsSpilled) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 30, 0);  // counter 1
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  tavrin3PagerSetCacheSize(c.pager, 4);
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  // Hold page 30 instead of page 1, so that page 1 can be spilled.
  CachedPage* hold = nullptr;
  ASSERT_EQ(tavrin3PagerGet(c.pager, 30, &hold, 0), TAVRIN_OK);
  tavrin3PagerUnref(c.page1);
  c.page1 = hold;
  for (Pgno p = 1; p <= 30; p++) {
    ASSERT_EQ(c.put(p, 1), TAVRIN_OK);
  }
  ASSERT_EQ(c.put(1, 2), TAVRIN_OK);
  ASSERT_EQ(c.commit(), TAVRIN_OK);
  c.end();
  EXPECT_EQ(get4(readFile(db).data() + 24), 2u);
  EXPECT_EQ(get4(readFile(db).data() + 92), 2u);
}

TEST(Pager, LargeSectorsJournalEveryPageOfTheSector) {
  struct Case {
    Pgno dbPages, write, wantRecords;
  };
  const Case cases[] = {{16, 3, 8}, {10, 10, 2}, {10, 12, 2}};
  for (const Case& k : cases) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    createDb(db, k.dbPages, 0, 512);
    std::string uri = db;
    uri.push_back('\0');
    uri += std::string("psow") + '\0' + "0" + '\0' + '\0';
    Client c;
    ASSERT_EQ(c.open(uri, nullptr, 0, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_MAIN_DB | TAVRIN_OPEN_URI, 512),
              TAVRIN_OK);
    ASSERT_EQ(c.pager->sectorSize, 4096u);
    ASSERT_EQ(c.begin(), TAVRIN_OK);
    ASSERT_EQ(c.put(k.write, 1), TAVRIN_OK);
    EXPECT_EQ(c.pager->nRec, static_cast<int>(k.wantRecords)) << k.dbPages << " " << k.write;
    EXPECT_EQ(c.pager->journalOff, 4096 + static_cast<i64>(k.wantRecords) * 520);
    ASSERT_EQ(c.rollback(), TAVRIN_OK);
  }
}

// A journal header fills its whole sector: on 4096-byte sectors with 512-byte pages the header
// fields come once, at the start, and the rest of the sector is zeros.
TEST(Pager, JournalHeaderOnASectorLargerThanThePageIsFollowedByZeros) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 4, 0, 512);
  std::string uri = db;
  uri.push_back('\0');
  uri += std::string("psow") + '\0' + "0" + '\0' + '\0';
  Client c;
  ASSERT_EQ(c.open(uri, nullptr, 0, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_MAIN_DB | TAVRIN_OPEN_URI, 512), TAVRIN_OK);
  ASSERT_EQ(c.pager->sectorSize, 4096u);
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  ASSERT_EQ(c.put(2, 1), TAVRIN_OK);
  std::vector<u8> j = readFile(db + "-journal");
  ASSERT_GE(j.size(), 4096u);
  EXPECT_EQ(tavrin3Get4byte(&j[16]), 4u);     // database size before the transaction
  EXPECT_EQ(tavrin3Get4byte(&j[20]), 4096u);  // sector size
  EXPECT_EQ(tavrin3Get4byte(&j[24]), 512u);   // page size
  size_t nonzero = 0;
  for (size_t i = JOURNAL_HDR_FIXED; i < 4096; i++) nonzero += j[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  ASSERT_EQ(c.rollback(), TAVRIN_OK);
}

TEST(Pager, TemporaryAndInMemoryDatabasesKeepChangesAndRollBack) {
  for (int mode : {0, PAGER_MEMORY}) {
    Client c;
    ASSERT_EQ(c.open("", nullptr, mode), TAVRIN_OK);
    EXPECT_EQ(tavrin3PagerState(c.pager), PAGER_STATE_READER);
    tavrin3PagerSetCacheSize(c.pager, 10);
    ASSERT_EQ(c.begin(), TAVRIN_OK);
    for (Pgno p = 1; p <= 50; p++) {
      ASSERT_EQ(c.put(p, 1), TAVRIN_OK);
    }
    ASSERT_EQ(c.commit(), TAVRIN_OK);
    ASSERT_EQ(c.begin(), TAVRIN_OK);
    for (Pgno p = 1; p <= 60; p += 2) {
      ASSERT_EQ(c.put(p, 2), TAVRIN_OK);
    }
    ASSERT_EQ(c.rollback(), TAVRIN_OK);
    EXPECT_EQ(c.pageCount(), 50);
    for (Pgno p = 1; p <= 50; p++) {
      EXPECT_EQ(c.version(p), 1) << mode << " " << p;
    }
  }
}

TEST(Pager, FetchRejectsPageZeroTheLockPageAndPagesPastTheLimit) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 3, 0);
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  ASSERT_EQ(c.read(), TAVRIN_OK);
  CachedPage* pg = nullptr;
  EXPECT_EQ(tavrin3PagerGet(c.pager, 0, &pg, 0), TAVRIN_MALFORMED);
  EXPECT_EQ(pg, nullptr);
  EXPECT_EQ(tavrin3PagerGet(c.pager, 0x40000000 / 1024 + 1, &pg, 0), TAVRIN_MALFORMED);
  EXPECT_EQ(tavrin3PagerMaxPageCount(c.pager, 5), 5u);
  EXPECT_EQ(tavrin3PagerGet(c.pager, 6, &pg, 0), TAVRIN_FULL);
  EXPECT_EQ(pg, nullptr);
  EXPECT_EQ(tavrin3PagerRefcount(c.pager), 1);  // only page 1, held by the client
}

struct Busy {
  int calls = 0;
  int allow = 0;              // calls that answer "retry"
  Client* release = nullptr;  // ends this client's read on the first call
  static int handler(void* arg) {
    auto* b = static_cast<Busy*>(arg);
    b->calls++;
    if (b->release) {
      b->release->end();
      b->release = nullptr;
    }
    return b->calls <= b->allow;
  }
};

TEST(Pager, BusyHandlerIsAskedForSharedAndExclusiveLocksButNotForReserved) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 4, 0);
  Client a, b;
  ASSERT_EQ(a.open(db), TAVRIN_OK);
  ASSERT_EQ(b.open(db), TAVRIN_OK);
  Busy busyB;
  tavrin3PagerSetBusyHandler(b.pager, Busy::handler, &busyB);
  // a writes with the exclusive lock: b's shared lock waits, asking until told to stop.
  ASSERT_EQ(a.begin(1), TAVRIN_OK);
  busyB.allow = 2;
  EXPECT_EQ(b.read(), TAVRIN_DB_LOCKED);
  EXPECT_EQ(busyB.calls, 3);
  ASSERT_EQ(a.rollback(), TAVRIN_OK);
  // a holds only the reserved lock: b reads, and b's reserved lock fails at once.
  ASSERT_EQ(a.begin(0), TAVRIN_OK);
  ASSERT_EQ(a.put(2, 1), TAVRIN_OK);
  busyB.calls = 0;
  ASSERT_EQ(b.read(), TAVRIN_OK);
  EXPECT_EQ(tavrin3PagerBegin(b.pager, 0, 0), TAVRIN_DB_LOCKED);
  EXPECT_EQ(busyB.calls, 0);
  // a's commit needs the exclusive lock while b reads: a's handler is asked, b goes away.
  Busy busyA;
  busyA.allow = 1;
  busyA.release = &b;
  tavrin3PagerSetBusyHandler(a.pager, Busy::handler, &busyA);
  EXPECT_EQ(a.commit(), TAVRIN_OK);
  EXPECT_EQ(busyA.calls, 1);
  a.end();
  ASSERT_EQ(b.read(), TAVRIN_OK);
  EXPECT_EQ(b.version(2), 1);
}

TEST(Pager, MovedPageKeepsItsContentAndRollbackPutsBothBack) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 8, 0);
  for (bool commit : {false, true}) {
    Client c;
    ASSERT_EQ(c.open(db), TAVRIN_OK);
    ASSERT_EQ(c.begin(), TAVRIN_OK);
    ASSERT_EQ(c.put(8, 5), TAVRIN_OK);
    ASSERT_EQ(c.put(3, 1), TAVRIN_OK);  // page 3 is journalled, then overwritten by the move
    CachedPage* pg = nullptr;
    ASSERT_EQ(tavrin3PagerGet(c.pager, 8, &pg, 0), TAVRIN_OK);
    ASSERT_EQ(tavrin3PagerMovePage(c.pager, pg, 3, 0), TAVRIN_OK);
    EXPECT_EQ(tavrin3PagerPagenumber(pg), 3u);
    EXPECT_TRUE(pageIs(static_cast<u8*>(tavrin3PagerGetData(pg)), 1024, 8, 5));
    tavrin3PagerUnref(pg);
    tavrin3PagerTruncateImage(c.pager, 7);
    if (commit) {
      ASSERT_EQ(c.commit(), TAVRIN_OK);
    } else {
      ASSERT_EQ(c.rollback(), TAVRIN_OK);
    }
    c.end();
    c.close();
    Client d;
    ASSERT_EQ(d.open(db), TAVRIN_OK);
    ASSERT_EQ(d.read(), TAVRIN_OK);
    if (commit) {
      EXPECT_EQ(d.pageCount(), 7);
      CachedPage* three = nullptr;
      ASSERT_EQ(tavrin3PagerGet(d.pager, 3, &three, 0), TAVRIN_OK);
      EXPECT_TRUE(pageIs(static_cast<u8*>(tavrin3PagerGetData(three)), 1024, 8, 5));
      tavrin3PagerUnref(three);
    } else {
      EXPECT_EQ(d.pageCount(), 8);
      EXPECT_EQ(d.version(3), 0);
      EXPECT_EQ(d.version(8), 0);
    }
  }
}

TEST(Pager, PagesWithoutContentAreNeitherReadNorJournalledNorWritten) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 6, 0);
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  ASSERT_EQ(c.put(2, 1), TAVRIN_OK);
  const int recordsBefore = c.pager->nRec;
  // A free page reused whole: fetched without content, so it is zeroed and never journalled.
  CachedPage* pg = nullptr;
  ASSERT_EQ(tavrin3PagerGet(c.pager, 4, &pg, FETCH_NO_CONTENT), TAVRIN_OK);
  const std::vector<u8> zero(1024, 0);
  EXPECT_EQ(std::memcmp(tavrin3PagerGetData(pg), zero.data(), 1024), 0);
  ASSERT_EQ(tavrin3PagerWrite(pg), TAVRIN_OK);
  fillPage(static_cast<u8*>(tavrin3PagerGetData(pg)), 1024, 4, 7);
  tavrin3PagerUnref(pg);
  EXPECT_EQ(c.pager->nRec, recordsBefore);
  // A page freed in this transaction: its changes are never written.
  ASSERT_EQ(c.put(5, 1), TAVRIN_OK);
  ASSERT_EQ(tavrin3PagerGet(c.pager, 5, &pg, 0), TAVRIN_OK);
  tavrin3PagerDontWrite(pg);
  tavrin3PagerUnref(pg);
  ASSERT_EQ(c.commit(), TAVRIN_OK);
  c.end();
  c.close();
  Client d;
  ASSERT_EQ(d.open(db), TAVRIN_OK);
  ASSERT_EQ(d.read(), TAVRIN_OK);
  EXPECT_EQ(d.version(2), 1);
  EXPECT_EQ(d.version(4), 7);
  EXPECT_EQ(d.version(5), 0);
}

TEST(Pager, LeavingAJournalKeepingModeDeletesTheJournal) {
  for (int from : {PAGER_JOURNALMODE_PERSIST, PAGER_JOURNALMODE_TRUNCATE}) {
    TempDir dir;
    const std::string db = dir.file("a.db");
    createDb(db, 3, 0);
    Client c;
    ASSERT_EQ(c.open(db), TAVRIN_OK);
    EXPECT_EQ(tavrin3PagerSetJournalMode(c.pager, from), from);
    ASSERT_EQ(c.begin(), TAVRIN_OK);
    ASSERT_EQ(c.put(2, 1), TAVRIN_OK);
    ASSERT_EQ(c.commit(), TAVRIN_OK);
    c.end();
    ASSERT_TRUE(fileExists(db + "-journal"));
    EXPECT_EQ(tavrin3PagerSetJournalMode(c.pager, PAGER_JOURNALMODE_DELETE), PAGER_JOURNALMODE_DELETE);
    EXPECT_FALSE(fileExists(db + "-journal"));
    // "wal" needs the log, which this pager does not have: the mode stays.
    EXPECT_EQ(tavrin3PagerSetJournalMode(c.pager, PAGER_JOURNALMODE_WAL), PAGER_JOURNALMODE_DELETE);
  }
}

TEST(Pager, ReadersUseTheMemoryMapAndSeeOtherWritersCommits) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 8, 0);
  Client r, w;
  ASSERT_EQ(r.open(db), TAVRIN_OK);
  ASSERT_EQ(w.open(db), TAVRIN_OK);
  tavrin3PagerSetMmapLimit(r.pager, 1 << 20);
  for (int v = 0; v <= 1; v++) {
    ASSERT_EQ(r.read(), TAVRIN_OK);
    CachedPage* pg = nullptr;
    ASSERT_EQ(tavrin3PagerGet(r.pager, 5, &pg, 0), TAVRIN_OK);
    EXPECT_TRUE(pg->flags & PAGE_MMAP);
    EXPECT_EQ(pg->pgno, 5u);
    EXPECT_TRUE(pageIs(static_cast<u8*>(tavrin3PagerGetData(pg)), 1024, 5, v));
    tavrin3PagerRef(pg);
    EXPECT_EQ(tavrin3PagerPageRefcount(pg), 2);
    tavrin3PagerUnref(pg);
    tavrin3PagerUnref(pg);
    EXPECT_EQ(r.version(1), v);  // page 1 always comes from the cache
    r.end();
    ASSERT_EQ(w.begin(), TAVRIN_OK);
    ASSERT_EQ(w.put(5, v + 1), TAVRIN_OK);
    ASSERT_EQ(w.put(1, v + 1), TAVRIN_OK);
    ASSERT_EQ(w.commit(), TAVRIN_OK);
    w.end();
  }
  // A writer gets cache pages it can change; read-only fetches may still be mapped.
  ASSERT_EQ(r.begin(), TAVRIN_OK);
  CachedPage* pg = nullptr;
  ASSERT_EQ(tavrin3PagerGet(r.pager, 6, &pg, 0), TAVRIN_OK);
  EXPECT_FALSE(pg->flags & PAGE_MMAP);
  tavrin3PagerUnref(pg);
  ASSERT_EQ(tavrin3PagerGet(r.pager, 7, &pg, FETCH_READ_ONLY), TAVRIN_OK);
  EXPECT_TRUE(pg->flags & PAGE_MMAP);
  tavrin3PagerUnref(pg);
  ASSERT_EQ(r.put(6, 9), TAVRIN_OK);
  ASSERT_EQ(r.commit(), TAVRIN_OK);
  EXPECT_EQ(r.version(6), 9);
}

TEST(Pager, OpeningThroughASymbolicLinkFailsOnlyWhenLinksMayNotBeFollowed) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 2, 4);
  const std::string link = dir.file("link.db");
  ASSERT_EQ(symlink(db.c_str(), link.c_str()), 0);
  constexpr int kNoFollow = 0x01000000;
  Pager* p = nullptr;
  EXPECT_EQ(tavrin3PagerOpen(tavrin3_vfs_find(nullptr), &p, link.c_str(), 16, 0,
                             TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_MAIN_DB | kNoFollow, nullptr),
            TAVRIN_CANNOT_OPEN_SYMLINK);
  EXPECT_EQ(p, nullptr);
  Client c;
  ASSERT_EQ(c.open(link), TAVRIN_OK);
  EXPECT_STREQ(tavrin3PagerFilename(c.pager, 0), db.c_str());  // the link resolved
  EXPECT_EQ(tavrin3PagerFromName(tavrin3PagerFilename(c.pager, 0)), c.pager);
  EXPECT_EQ(tavrin3PagerFromName(tavrin3PagerJournalname(c.pager)), c.pager);
  ASSERT_EQ(c.read(), TAVRIN_OK);
  EXPECT_EQ(c.version(2), 4);
}

TEST(Pager, OpenFailuresLeaveNothingBehind) {
  TempDir dir;
  struct Case {
    std::string name;
    int want;
  };
  // A path of 507 bytes is a valid file name, but with "-journal" it passes the 512-byte limit.
  const std::string sub = dir.file(std::string(200, 'd')) + "/" + std::string(200, 'e');
  ASSERT_EQ(::mkdir(dir.file(std::string(200, 'd')).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const std::string longName = sub + "/" + std::string(507 - sub.size() - 1, 'f');
  ASSERT_EQ(longName.size(), 507u);
  const Case cases[] = {
      {dir.file("no/such/dir/a.db"), TAVRIN_CANNOT_OPEN},
      {longName, TAVRIN_CANNOT_OPEN},
  };
  for (const Case& c : cases) {
    Pager* p = reinterpret_cast<Pager*>(1);
    EXPECT_EQ(tavrin3PagerOpen(tavrin3_vfs_find(nullptr), &p, c.name.c_str(), 16, 0,
                               TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB, nullptr) & 0xff,
              c.want)
        << c.name;
    EXPECT_EQ(p, nullptr);
  }
}

TEST(Pager, NoJournalIsCreatedForADatabaseFileThatWasRemoved) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 3, 0);
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  ASSERT_EQ(::unlink(db.c_str()), 0);
  // A journal created now would sit beside a different file, or beside none.
  EXPECT_EQ(c.put(2, 1), TAVRIN_READ_ONLY_DB_MOVED);
  EXPECT_FALSE(fileExists(db + "-journal"));
}

TEST(Pager, LogFileBesideTheDatabase) {
  TempDir dir;
  // Beside an empty database a log is stale and goes.
  const std::string empty = dir.file("e.db");
  writeFile(empty, {});
  writeFile(empty + "-wal", std::vector<u8>(100, 1));
  {
    Client c;
    ASSERT_EQ(c.open(empty), TAVRIN_OK);
    ASSERT_EQ(c.read(), TAVRIN_OK);
  }
  EXPECT_FALSE(fileExists(empty + "-wal"));
  // Beside a non-empty one it holds committed pages this pager cannot read: refuse, keep it.
  const std::string db = dir.file("a.db");
  createDb(db, 2, 0);
  writeFile(db + "-wal", std::vector<u8>(100, 1));
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  EXPECT_EQ(c.read(), TAVRIN_CANNOT_OPEN);
  EXPECT_TRUE(fileExists(db + "-wal"));
  EXPECT_EQ(tavrin3PagerState(c.pager), PAGER_STATE_OPEN);
}

// A fetch of a cached page that went back to the recycling list takes it off again: a page held
// by the caller is never handed to another page number, however hard the cache recycles.
TEST(Pager, CacheHitPinsTheSlotAgainAndCounts) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 40, 3);
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  tavrin3PagerSetCacheSize(c.pager, 10);
  ASSERT_EQ(c.read(), TAVRIN_OK);
  for (Pgno p = 2; p <= 6; p++) EXPECT_EQ(c.version(p), 3) << p;  // read, then unpinned
  int earlier = 0, hits = 0, misses = 0;
  tavrin3PagerCacheStat(c.pager, TAVRIN_DB_STATUS_CACHE_HIT, 1, &earlier);
  tavrin3PagerCacheStat(c.pager, TAVRIN_DB_STATUS_CACHE_MISS, 1, &earlier);
  CachedPage* held = nullptr;
  ASSERT_EQ(tavrin3PagerGet(c.pager, 4, &held, 0), TAVRIN_OK);
  void* image = tavrin3PagerGetData(held);
  tavrin3PagerCacheStat(c.pager, TAVRIN_DB_STATUS_CACHE_HIT, 1, &hits);
  tavrin3PagerCacheStat(c.pager, TAVRIN_DB_STATUS_CACHE_MISS, 1, &misses);
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(misses, 0);
  // Shrinking frees every unpinned slot: only pages 1 and 4 are left.
  tavrin3PagerShrink(c.pager);
  EXPECT_EQ(pcachePageCount(c.pager->pcache), 2);
  // Every other page passes through a cache of ten slots, twice.
  for (int round = 0; round < 2; round++) {
    for (Pgno p = 2; p <= 40; p++) {
      if (p != 4) {
        EXPECT_EQ(c.version(p), 3) << p;
      }
    }
  }
  EXPECT_EQ(tavrin3PagerGetData(held), image);
  EXPECT_TRUE(pageIs(static_cast<u8*>(tavrin3PagerGetData(held)), c.pageSize, 4, 3));
  CachedPage* again = nullptr;
  ASSERT_EQ(tavrin3PagerGet(c.pager, 4, &again, 0), TAVRIN_OK);
  EXPECT_EQ(again, held);
  tavrin3PagerUnref(again);
  tavrin3PagerUnref(held);
}

// Page-cache methods other than the built-in ones see every fetch and every unpin: the pager's
// shortcut into the built-in cache is taken only while that cache is the one installed.
TEST(Pager, InstalledPageCacheMethodsServeEveryFetch) {
  static int fetches, unpins;
  fetches = unpins = 0;
  const tavrin3_pcache_methods saved = tavrin3Config.pageCacheMethods;
  tavrin3_pcache_methods counting = *tavrin3Pcache1Methods();
  counting.xFetch = [](tavrin3_pcache* p, unsigned key, int create) {
    fetches++;
    return tavrin3Pcache1Methods()->xFetch(p, key, create);
  };
  counting.xUnpin = [](tavrin3_pcache* p, tavrin3_pcache_page* page, int discard) {
    unpins++;
    tavrin3Pcache1Methods()->xUnpin(p, page, discard);
  };
  TempDir dir;
  const std::string db = dir.file("a.db");
  createDb(db, 8, 2);
  tavrin3Config.pageCacheMethods = counting;
  {
    Client c;
    ASSERT_EQ(c.open(db), TAVRIN_OK);
    ASSERT_EQ(c.read(), TAVRIN_OK);
    const int before = fetches, unpinsBefore = unpins;
    for (int round = 0; round < 2; round++) {
      for (Pgno p = 2; p <= 8; p++) {
        EXPECT_EQ(c.version(p), 2) << p;
      }
    }
    EXPECT_EQ(fetches - before, 14);
    EXPECT_EQ(unpins - unpinsBefore, 14);
    int hits = 0;
    tavrin3PagerCacheStat(c.pager, TAVRIN_DB_STATUS_CACHE_HIT, 0, &hits);
    EXPECT_EQ(hits, 7);
  }
  tavrin3Config.pageCacheMethods = saved;
}

}  // namespace
