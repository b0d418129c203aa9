// The fault-injecting VFS: transparent when idle, each injected fault exactly where asked, and
// the fate of held writes under each crash mode.
#include "test/support/fault_vfs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "os/os.h"
#include "os/test_files.h"

namespace {

using os_test::File;
using os_test::kJournal;
using os_test::kMainDb;
using os_test::TempDir;
using tavrin_test::CrashMode;
using tavrin_test::FaultVfs;

std::vector<u8> bytes(int n, u8 fill) {
  return std::vector<u8>(static_cast<size_t>(n), fill);
}

std::vector<u8> onDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int write(File& f, const std::vector<u8>& data, i64 offset) {
  return tavrin3OsWrite(f.get(), data.data(), int(data.size()), offset);
}

TEST(FaultVfs, IdleItPassesEverythingThroughAndTracesIt) {
  TempDir dir;
  FaultVfs fault;
  ASSERT_NE(fault.vfs(), nullptr);
  EXPECT_EQ(tavrin3_vfs_find("fault"), fault.vfs());
  EXPECT_STRNE(tavrin3_vfs_find(nullptr)->name, "fault");  // never the default by itself
  const std::string path = dir.file("db");
  {
    File f("fault", path, kMainDb);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
    const std::vector<u8> data = bytes(1024, 0x5a);
    ASSERT_EQ(write(f, data, 512), TAVRIN_OK);
    ASSERT_EQ(tavrin3OsSync(f.get(), TAVRIN_SYNC_FULL), TAVRIN_OK);
    ASSERT_EQ(tavrin3OsLock(f.get(), TAVRIN_LOCK_SHARED), TAVRIN_OK);
    std::vector<u8> back(1024);
    ASSERT_EQ(tavrin3OsRead(f.get(), back.data(), 1024, 512), TAVRIN_OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(tavrin3OsRead(f.get(), back.data(), 1024, 1000), TAVRIN_IO_ERROR_SHORT_READ);
    ASSERT_EQ(tavrin3OsTruncate(f.get(), 1000), TAVRIN_OK);
    i64 size = 0;
    ASSERT_EQ(tavrin3OsFileSize(f.get(), &size), TAVRIN_OK);
    EXPECT_EQ(size, 1000);
    int level = 0;
    ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_LOCK_STATE, &level), TAVRIN_OK);
    EXPECT_EQ(level, TAVRIN_LOCK_SHARED);
    ASSERT_EQ(tavrin3OsUnlock(f.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
  }
  std::vector<u8> want = bytes(512, 0);
  std::vector<u8> tail = bytes(1000 - 512, 0x5a);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(onDisk(path), want);
  int exists = -1;
  ASSERT_EQ(tavrin3OsAccess(fault.vfs(), path.c_str(), TAVRIN_ACCESS_EXISTS, &exists), TAVRIN_OK);
  EXPECT_EQ(exists, 1);
  ASSERT_EQ(tavrin3OsDelete(fault.vfs(), path.c_str(), 0), TAVRIN_OK);

  const std::vector<std::string> want_trace = {
      "open db flags=0x" +
          [] {
            char b[16];
            snprintf(b, sizeof b, "%x", unsigned(kMainDb));
            return std::string(b);
          }(),
      "write db @512+1024",
      "sync db flags=3",
      "lock db level=1",
      "read db @512+1024",
      "read db @1000+1024 rc=522",
      "truncate db size=1000",
      "fileSize db",
      "fileControl db op=1",
      "unlock db level=0",
      "close db",
      "access db kind=0",
      "delete db syncDir=0",
  };
  EXPECT_EQ(fault.formatTrace(), want_trace);
  EXPECT_EQ(fault.count(tavrin_test::kOpRead | tavrin_test::kOpWrite), 3);
  EXPECT_EQ(fault.formatTrace(tavrin_test::kOpSync | tavrin_test::kOpLock),
            (std::vector<std::string>{"sync db flags=3", "lock db level=1"}));
}

// Each kind of call can be made to fail at its nth occurrence, once or from then on.
TEST(FaultVfs, FailsTheNthCallOfEachKind) {
  using Call = int (*)(tavrin3_vfs*, File&, const std::string&);
  struct Case {
    tavrin_test::FaultOp op;
    Call call;
  };
  const std::vector<u8> data = bytes(16, 1);
  static std::vector<u8> buf(16);
  const Case cases[] = {
      {tavrin_test::kOpRead,
       [](tavrin3_vfs*, File& f, const std::string&) { return tavrin3OsRead(f.get(), buf.data(), 16, 0); }},
      {tavrin_test::kOpWrite,
       [](tavrin3_vfs*, File& f, const std::string&) { return tavrin3OsWrite(f.get(), buf.data(), 16, 0); }},
      {tavrin_test::kOpSync,
       [](tavrin3_vfs*, File& f, const std::string&) { return tavrin3OsSync(f.get(), TAVRIN_SYNC_NORMAL); }},
      {tavrin_test::kOpTruncate,
       [](tavrin3_vfs*, File& f, const std::string&) { return tavrin3OsTruncate(f.get(), 16); }},
      {tavrin_test::kOpLock,
       [](tavrin3_vfs*, File& f, const std::string&) {
         const int rc = tavrin3OsLock(f.get(), TAVRIN_LOCK_SHARED);
         (void)tavrin3OsUnlock(f.get(), TAVRIN_LOCK_NONE);
         return rc;
       }},
      {tavrin_test::kOpAccess,
       [](tavrin3_vfs* v, File&, const std::string& p) {
         int r = 0;
         return tavrin3OsAccess(v, p.c_str(), TAVRIN_ACCESS_EXISTS, &r);
       }},
      {tavrin_test::kOpDelete,
       [](tavrin3_vfs* v, File&, const std::string& p) {
         const std::string other = p + "-x";
         const int fd = open(other.c_str(), O_CREAT | O_WRONLY, 0644);
         close(fd);
         const int rc = tavrin3OsDelete(v, other.c_str(), 0);
         unlink(other.c_str());
         return rc;
       }},
      {tavrin_test::kOpOpen,
       [](tavrin3_vfs*, File&, const std::string& p) {
         File g("fault", p, kMainDb);
         return g.openRc();
       }},
  };
  TempDir dir;
  FaultVfs fault;
  const std::string path = dir.file("db");
  File f("fault", path, kMainDb);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  ASSERT_EQ(write(f, data, 0), TAVRIN_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(tavrin_test::faultOpName(c.op));
    for (bool persistent : {false, true}) {
      fault.failNth(c.op, 3, TAVRIN_IO_ERROR_FSTAT, persistent);
      std::vector<int> results;
      for (int i = 0; i < 5; i++) results.push_back(c.call(fault.vfs(), f, path));
      const int e = TAVRIN_IO_ERROR_FSTAT;
      const std::vector<int> want =
          persistent ? std::vector<int>{0, 0, e, e, e} : std::vector<int>{0, 0, e, 0, 0};
      EXPECT_EQ(results, want);
      EXPECT_EQ(fault.clearFaults(), persistent ? 3 : 1);
    }
  }
  // A fault can be aimed at one file by the end of its name.
  File journal("fault", path + "-journal", kJournal);
  fault.failNth(tavrin_test::kOpWrite, 1, TAVRIN_FULL, false, "-journal");
  EXPECT_EQ(write(f, data, 0), TAVRIN_OK);
  EXPECT_EQ(write(journal, data, 0), TAVRIN_FULL);
  EXPECT_EQ(write(journal, data, 0), TAVRIN_OK);
  EXPECT_EQ(fault.faultsFired(), 1);

  // An injected short read keeps the promise of a short read: zeros past the data.
  fault.failNth(tavrin_test::kOpRead, 1, TAVRIN_IO_ERROR_SHORT_READ);
  std::vector<u8> back(16, 0xAA);
  EXPECT_EQ(tavrin3OsRead(f.get(), back.data(), 16, 0), TAVRIN_IO_ERROR_SHORT_READ);
  EXPECT_EQ(back, bytes(16, 0));
}

int failingUnlink(const char*) {
  errno = EIO;
  return -1;
}

TEST(FaultVfs, HeldWritesAreVisibleToTheProcessButNotOnDiskUntilSynced) {
  TempDir dir;
  FaultVfs fault;
  const std::string path = dir.file("db");
  File f("fault", path, kMainDb);
  ASSERT_EQ(write(f, bytes(1024, 1), 0), TAVRIN_OK);
  fault.holdUnsyncedWrites();
  ASSERT_EQ(write(f, bytes(512, 2), 768), TAVRIN_OK);
  ASSERT_EQ(tavrin3OsTruncate(f.get(), 1100), TAVRIN_OK);
  EXPECT_EQ(fault.heldBytes(), 512);
  EXPECT_EQ(onDisk(path), bytes(1024, 1));

  i64 size = 0;
  ASSERT_EQ(tavrin3OsFileSize(f.get(), &size), TAVRIN_OK);
  EXPECT_EQ(size, 1100);
  std::vector<u8> back(400);
  EXPECT_EQ(tavrin3OsRead(f.get(), back.data(), 400, 700), TAVRIN_OK);
  std::vector<u8> want = bytes(68, 1);
  std::vector<u8> two = bytes(332, 2);
  want.insert(want.end(), two.begin(), two.end());
  EXPECT_EQ(back, want);
  EXPECT_EQ(tavrin3OsRead(f.get(), back.data(), 400, 1000), TAVRIN_IO_ERROR_SHORT_READ);
  want = bytes(100, 2);
  std::vector<u8> zeros = bytes(300, 0);
  want.insert(want.end(), zeros.begin(), zeros.end());
  EXPECT_EQ(back, want);
  void* p = reinterpret_cast<void*>(1);
  ASSERT_EQ(tavrin3OsFetch(f.get(), 0, 512, &p), TAVRIN_OK);
  EXPECT_EQ(p, nullptr);  // a mapping would show the disk, not the held pages

  // A delete that fails leaves the file, and with it what was written to it.
  {
    os_test::SyscallOverride o("unlink", failingUnlink);
    EXPECT_EQ(tavrin3OsDelete(fault.vfs(), path.c_str(), 0), TAVRIN_IO_ERROR_DELETE);
  }
  EXPECT_EQ(fault.heldBytes(), 512);

  ASSERT_EQ(tavrin3OsSync(f.get(), TAVRIN_SYNC_NORMAL), TAVRIN_OK);
  EXPECT_EQ(fault.heldBytes(), 0);
  std::vector<u8> disk = bytes(768, 1);
  two = bytes(332, 2);
  disk.insert(disk.end(), two.begin(), two.end());
  EXPECT_EQ(onDisk(path), disk);
}

// What a crash leaves on disk: 2048 synced bytes of 1s, then unsynced writes of 2s over bytes
// 512..1535 and of 3s over 1536..2047 (sectors of 512 bytes).
std::vector<u8> crashAndRead(CrashMode mode, u64 seed) {
  TempDir dir;
  FaultVfs fault;
  const std::string path = dir.file("db");
  File f("fault", path, kMainDb);
  EXPECT_EQ(write(f, bytes(2048, 1), 0), TAVRIN_OK);
  EXPECT_EQ(tavrin3OsSync(f.get(), TAVRIN_SYNC_NORMAL), TAVRIN_OK);
  fault.holdUnsyncedWrites();
  EXPECT_EQ(write(f, bytes(1024, 2), 512), TAVRIN_OK);
  EXPECT_EQ(write(f, bytes(512, 3), 1536), TAVRIN_OK);
  fault.crash(mode, seed, 512);
  // The file object outlives its process: everything fails but close.
  std::vector<u8> buf(16);
  EXPECT_EQ(tavrin3OsRead(f.get(), buf.data(), 16, 0), TAVRIN_IO_ERROR);
  EXPECT_EQ(write(f, buf, 0), TAVRIN_IO_ERROR);
  f.close();
  EXPECT_FALSE(fault.holdingWrites());
  return onDisk(path);
}

TEST(FaultVfs, CrashModesDecideTheFateOfHeldWrites) {
  std::vector<u8> old = bytes(2048, 1);
  std::vector<u8> all = old;
  std::fill(all.begin() + 512, all.begin() + 1536, u8(2));
  std::fill(all.begin() + 1536, all.end(), u8(3));
  EXPECT_EQ(crashAndRead(CrashMode::DropUnsynced, 1), old);
  EXPECT_EQ(crashAndRead(CrashMode::KeepAll, 1), all);

  bool sawMixed = false;
  for (u64 seed = 1; seed <= 8; seed++) {
    // Some sectors: each 512-byte sector is wholly old or wholly new.
    const std::vector<u8> some = crashAndRead(CrashMode::SomeSectors, seed);
    ASSERT_EQ(some.size(), old.size());
    int newSectors = 0;
    for (size_t s = 0; s < 4; s++) {
      const auto b = some.begin() + long(s * 512);
      const bool isOld = std::equal(b, b + 512, old.begin() + long(s * 512));
      const bool isNew = std::equal(b, b + 512, all.begin() + long(s * 512));
      EXPECT_TRUE(isOld || isNew) << "seed " << seed << " sector " << s;
      newSectors += isNew && !isOld;
    }
    sawMixed |= newSectors > 0 && newSectors < 3;

    // Torn last write: everything before it is there, it is cut short, nothing after.
    const std::vector<u8> torn = crashAndRead(CrashMode::TearLast, seed);
    ASSERT_EQ(torn.size(), old.size());
    EXPECT_TRUE(std::equal(torn.begin(), torn.begin() + 1536, all.begin())) << seed;
    size_t keep = 1536;
    while (keep < torn.size() && torn[keep] == 3) keep++;
    EXPECT_LT(keep, torn.size()) << seed;
    EXPECT_TRUE(std::equal(torn.begin() + long(keep), torn.end(), old.begin() + long(keep))) << seed;
  }
  EXPECT_TRUE(sawMixed);
}

// A device that rewrites whole 4096-byte sectors: two synced sectors of 1s, then unsynced writes
// of 2s over 1024..2047 (sector 0), of 4s over 8192..8291 (extending the file into sector 2) and
// last of 3s over 5120..5631 (sector 1). Without safe overwrite a power loss may wreck every byte
// of a touched sector; with it, bytes outside the written ranges always survive.
TEST(FaultVfs, SectorDamageModesWreckWholeSectorsOnlyWithoutSafeOverwrite) {
  constexpr int kSector = 4096;
  std::vector<u8> old = bytes(2 * kSector, 1);
  std::vector<u8> all = old;
  std::fill(all.begin() + 1024, all.begin() + 2048, u8(2));
  std::fill(all.begin() + 5120, all.begin() + 5632, u8(3));
  all.resize(8292, 4);
  auto written = [](size_t b) { return (b >= 1024 && b < 2048) || (b >= 5120 && b < 5632) || b >= 8192; };
  struct Case {
    CrashMode mode;
    bool safeOverwrite;
  };
  const Case cases[] = {{CrashMode::SectorsDamaged, false},
                        {CrashMode::LastSectorDamaged, false},
                        {CrashMode::SectorsDamaged, true},
                        {CrashMode::LastSectorDamaged, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(
        std::string(c.mode == CrashMode::SectorsDamaged ? "sectors damaged" : "last sector damaged") +
        (c.safeOverwrite ? ", safe overwrite" : ", no safe overwrite"));
    int fates[3][3] = {};  // [sector][old, new, garbage]
    bool outsideHit = false;
    for (u64 seed = 1; seed <= 24; seed++) {
      TempDir dir;
      FaultVfs fault;
      const std::string path = dir.file("db");
      std::string name = path;
      name.push_back(0);
      name += std::string("psow") + '\0' + (c.safeOverwrite ? "1" : "0");
      {
        File f("fault", name, kMainDb | TAVRIN_OPEN_URI);
        ASSERT_EQ(f.openRc(), TAVRIN_OK);
        ASSERT_EQ(tavrin3OsSectorSize(f.get()), kSector);
        ASSERT_EQ(tavrin3OsDeviceCharacteristics(f.get()) & TAVRIN_DEVCAP_SAFE_OVERWRITE,
                  c.safeOverwrite ? TAVRIN_DEVCAP_SAFE_OVERWRITE : 0);
        ASSERT_EQ(write(f, old, 0), TAVRIN_OK);
        ASSERT_EQ(tavrin3OsSync(f.get(), TAVRIN_SYNC_NORMAL), TAVRIN_OK);
        fault.holdUnsyncedWrites();
        ASSERT_EQ(write(f, bytes(1024, 2), 1024), TAVRIN_OK);
        ASSERT_EQ(write(f, bytes(100, 4), 8192), TAVRIN_OK);
        ASSERT_EQ(write(f, bytes(512, 3), 5120), TAVRIN_OK);
        fault.crash(c.mode, seed, 512);
      }
      const std::vector<u8> got = onDisk(path);
      ASSERT_TRUE(got.size() == old.size() || got.size() == all.size()) << got.size();
      for (size_t b = 0; b < got.size(); b++) {
        const bool fine = got[b] == all[b] || (b < old.size() && got[b] == old[b]);
        if (!fine && !written(b)) outsideHit = true;
        if (c.safeOverwrite) {
          ASSERT_TRUE(fine || written(b)) << "seed " << seed << " byte " << b;
        }
      }
      for (size_t sec = 0; sec < 3; sec++) {
        const size_t lo = sec * kSector, hi = std::min(got.size(), lo + kSector);
        if (lo >= hi) continue;
        const bool isOld = std::equal(got.begin() + long(lo), got.begin() + long(hi),
                                      old.begin() + long(std::min(lo, old.size())),
                                      old.begin() + long(std::min(hi, old.size()))) ||
                           (lo >= old.size() && std::all_of(got.begin() + long(lo), got.begin() + long(hi),
                                                            [](u8 x) { return x == 0; }));
        const bool isNew = std::equal(got.begin() + long(lo), got.begin() + long(hi), all.begin() + long(lo));
        fates[sec][isOld ? 0 : isNew ? 1 : 2]++;
      }
    }
    if (c.safeOverwrite) {
      EXPECT_FALSE(outsideHit);
      continue;
    }
    // Garbage reaches past what was written, and every fate occurs.
    EXPECT_TRUE(outsideHit);
    if (c.mode == CrashMode::SectorsDamaged) {
      for (int sec = 0; sec < 3; sec++) {
        for (int fate = 0; fate < 3; fate++) {
          EXPECT_GT(fates[sec][fate], 0) << sec << " " << fate;
        }
      }
    } else {
      // In order: the first two writes arrive intact, the last one never does.
      EXPECT_EQ(fates[0][1], 24);
      EXPECT_EQ(fates[2][1], 24);
      EXPECT_EQ(fates[1][1], 0);
      EXPECT_GT(fates[1][0], 0);
      EXPECT_GT(fates[1][2], 0);
    }
  }
}

// Whether another process sees a read lock on the shared range of `path` (a forked child asks).
bool anotherProcessSeesAReader(const std::string& path) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = tavrin3OsSharedFirst();
    lock.l_len = TAVRIN_SHARED_SIZE;
    _exit(fd >= 0 && fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_RDLCK ? 0 : 1);
  }
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The simulated death of one process must not take the locks of connections that are not part
// of it (here a reader through "unix" in the same real process), whether or not a file of the
// dying process is still open when its held writes are applied.
TEST(FaultVfs, CrashLeavesOtherConnectionsLocksAlone) {
  for (bool closedBeforeCrash : {false, true}) {
    SCOPED_TRACE(closedBeforeCrash ? "closed before the crash" : "open at the crash");
    TempDir dir;
    FaultVfs fault;
    const std::string path = dir.file("db");
    File reader("unix", path, kMainDb);
    ASSERT_EQ(reader.openRc(), TAVRIN_OK);
    File f("fault", path, kMainDb);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
    fault.holdUnsyncedWrites();
    ASSERT_EQ(write(f, bytes(1024, 4), 0), TAVRIN_OK);
    ASSERT_EQ(tavrin3OsLock(reader.get(), TAVRIN_LOCK_SHARED), TAVRIN_OK);
    if (closedBeforeCrash) f.close();
    fault.crash(CrashMode::KeepAll);
    EXPECT_TRUE(anotherProcessSeesAReader(path));
    ASSERT_EQ(tavrin3OsUnlock(reader.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
    EXPECT_FALSE(anotherProcessSeesAReader(path));
    EXPECT_EQ(onDisk(path), bytes(1024, 4));  // (reading it here would drop the reader's lock)
  }
}

TEST(FaultVfs, CrashPointStopsEverythingAfterIt) {
  TempDir dir;
  FaultVfs fault;
  const std::string path = dir.file("db");
  {
    File f("fault", path, kMainDb);
    File j("fault", path + "-journal", kJournal);
    ASSERT_EQ(tavrin3OsLock(f.get(), TAVRIN_LOCK_SHARED), TAVRIN_OK);
    fault.holdUnsyncedWrites();
    fault.crashAt(tavrin_test::kOpSync | tavrin_test::kOpWrite, 3);
    EXPECT_EQ(write(j, bytes(512, 7), 0), TAVRIN_OK);
    EXPECT_EQ(tavrin3OsSync(j.get(), TAVRIN_SYNC_NORMAL), TAVRIN_OK);
    EXPECT_FALSE(fault.crashed());
    EXPECT_EQ(write(f, bytes(512, 8), 0), TAVRIN_IO_ERROR);  // the third: the process dies here
    EXPECT_TRUE(fault.crashed());
    EXPECT_EQ(tavrin3OsSync(f.get(), TAVRIN_SYNC_NORMAL), TAVRIN_IO_ERROR);
    int reserved = 0;
    EXPECT_EQ(tavrin3OsCheckReservedLock(f.get(), &reserved), TAVRIN_IO_ERROR);
    File late("fault", path, kMainDb);
    EXPECT_EQ(late.openRc(), TAVRIN_IO_ERROR);
    fault.crash(CrashMode::KeepAll);
    // After the "restart" the VFS works again and the dead process's lock is gone.
    File after("fault", path, kMainDb);
    ASSERT_EQ(after.openRc(), TAVRIN_OK);
    EXPECT_EQ(tavrin3OsLock(after.get(), TAVRIN_LOCK_SHARED), TAVRIN_OK);
    EXPECT_EQ(tavrin3OsLock(after.get(), TAVRIN_LOCK_RESERVED), TAVRIN_OK);
    EXPECT_EQ(tavrin3OsLock(after.get(), TAVRIN_LOCK_EXCLUSIVE), TAVRIN_OK);
  }
  EXPECT_EQ(onDisk(path + "-journal"), bytes(512, 7));
  EXPECT_EQ(onDisk(path), std::vector<u8>());
}

}  // namespace

namespace {

bool existsNow(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// A file's creation or deletion survives a power loss only once its directory was synced, where
// the Unix VFS syncs it: at the first sync of a journal opened to be created, and in a delete
// asked to. A main database's own syncs never sync its entry. A process crash keeps everything.
TEST(FaultVfs, CreationsAndDeletionsLastOnlyOnceTheirDirectoryIsSynced) {
  TempDir dir;
  FaultVfs fault;
  const std::string journal = dir.file("db-journal");
  const std::string db = dir.file("db");
  const std::string old = dir.file("old");
  const std::string gone = dir.file("gone");
  const std::string back = dir.file("back");
  for (const std::string& name : {old, gone, back}) {
    File f("fault", name, kMainDb);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
    ASSERT_EQ(write(f, bytes(600, 7), 0), TAVRIN_OK);
    ASSERT_EQ(tavrin3OsSync(f.get(), TAVRIN_SYNC_NORMAL), TAVRIN_OK);
  }
  struct Case {
    const char* what;
    CrashMode mode;
    bool syncJournal;
    bool journalStays, dbStays, goneStaysGone, backComesBack;
  };
  const Case cases[] = {
      {"power loss before any directory sync", CrashMode::DropUnsynced, false, false, false, false, true},
      // The directory sync keeps every change made in it before: the database's creation too.
      {"power loss after the journal's first sync", CrashMode::DropUnsynced, true, true, true, false, false},
      {"process crash", CrashMode::KeepAll, false, true, true, true, false},
  };
  for (const Case& c : cases) {
    std::remove(journal.c_str());
    std::remove(db.c_str());
    fault.holdUnsyncedWrites();
    {
      File m("fault", db, kMainDb);
      ASSERT_EQ(m.openRc(), TAVRIN_OK);
      ASSERT_EQ(write(m, bytes(512, 1), 0), TAVRIN_OK);
      ASSERT_EQ(tavrin3OsSync(m.get(), TAVRIN_SYNC_NORMAL), TAVRIN_OK);
      ASSERT_EQ(tavrin3OsDelete(fault.vfs(), back.c_str(), 0), TAVRIN_OK);
      File j("fault", journal, kJournal);
      ASSERT_EQ(j.openRc(), TAVRIN_OK);
      ASSERT_EQ(write(j, bytes(512, 2), 0), TAVRIN_OK);
      if (c.syncJournal) {
        ASSERT_EQ(tavrin3OsSync(j.get(), TAVRIN_SYNC_NORMAL), TAVRIN_OK);
      }
      ASSERT_EQ(tavrin3OsDelete(fault.vfs(), gone.c_str(), 0), TAVRIN_OK);
      EXPECT_FALSE(existsNow(gone));
      fault.crash(c.mode, 1);
    }
    EXPECT_EQ(existsNow(journal), c.journalStays) << c.what;
    EXPECT_EQ(existsNow(db), c.dbStays) << c.what;
    EXPECT_EQ(!existsNow(gone), c.goneStaysGone) << c.what;
    EXPECT_EQ(existsNow(back), c.backComesBack) << c.what;
    // A deleted file comes back with what had been synced to it.
    if (existsNow(back)) {
      EXPECT_EQ(onDisk(back), bytes(600, 7)) << c.what;
    }
    if (existsNow(journal) && c.syncJournal) {
      EXPECT_EQ(onDisk(journal), bytes(512, 2)) << c.what;
    }
    // Put the deleted files back for the next case.
    for (const std::string& name : {gone, back}) {
      std::ofstream out(name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes(600, 7).data()), 600);
    }
  }
  // A delete that syncs its directory lasts, and so does the earlier unsynced one beside it.
  fault.holdUnsyncedWrites();
  ASSERT_EQ(tavrin3OsDelete(fault.vfs(), back.c_str(), 0), TAVRIN_OK);
  ASSERT_EQ(tavrin3OsDelete(fault.vfs(), gone.c_str(), 1), TAVRIN_OK);
  fault.crash(CrashMode::DropUnsynced, 2);
  EXPECT_FALSE(existsNow(gone));
  EXPECT_FALSE(existsNow(back));
  EXPECT_TRUE(existsNow(old));
}

}  // namespace
