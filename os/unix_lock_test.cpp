// Database locks between processes (fork) and between connections of one process, for the
// posix, exclusive-process, dotfile and no-lock variants.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "os/test_files.h"
#include "os/unix_file.h"
#include "test/support/library_restart.h"

namespace {

using os_test::File;
using os_test::kMainDb;
using os_test::SyscallOverride;
using os_test::TempDir;

constexpr int S = TAVRIN_LOCK_SHARED;
constexpr int R = TAVRIN_LOCK_RESERVED;
constexpr int P = TAVRIN_LOCK_PENDING;
constexpr int X = TAVRIN_LOCK_EXCLUSIVE;
constexpr int kBusy = TAVRIN_DB_LOCKED;

int lockState(tavrin3_file* f) {
  int level = -1;
  EXPECT_EQ(tavrin3OsFileControl(f, TAVRIN_FILECTL_LOCK_STATE, &level), TAVRIN_OK);
  return level;
}

// Raises the lock through `levels` in turn, stopping at the first refusal.
struct Outcome {
  int rc;
  int level;
};
Outcome climb(tavrin3_file* f, const std::vector<int>& levels) {
  int rc = TAVRIN_OK;
  for (int level : levels) {
    rc = tavrin3OsLock(f, level);
    if (rc != TAVRIN_OK) break;
  }
  return {rc, lockState(f)};
}

std::vector<int> pathTo(int level) {
  std::vector<int> path = {S};
  if (level >= R) path.push_back(R);
  if (level >= X) path.push_back(X);
  return path;
}

// Another process, forked while this one has the file closed (a forked child inherits the
// process's inode records, which describe locks only the parent holds), that opens the file and
// changes its lock on request.
class Worker {
 public:
  Worker(const char* vfs, const std::string& path) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      serve(vfs, path, down[0], up[1]);
    }
    close(up[1]);
    close(down[0]);
    toChild_ = down[1];
    fromChild_ = up[0];
  }
  ~Worker() { stop(); }

  // Climbs to `level` along the usual path (shared, reserved, exclusive).
  Outcome climbTo(int level) { return ask(kClimb, level); }
  Outcome unlock(int level) { return ask(kUnlock, level); }
  Outcome checkReserved() { return ask(kCheckReserved, 0); }
  void stop() {
    if (pid_ <= 0) return;
    (void)ask(kExit, 0);
    int status = -1;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(toChild_);
    close(fromChild_);
    pid_ = -1;
  }

 private:
  enum Op : int { kClimb, kUnlock, kCheckReserved, kExit };
  struct Command {
    Op op;
    int level;
  };

  [[noreturn]] static void serve(const char* vfs, const std::string& path, int in, int out) {
    std::unique_ptr<File> f;
    Command c{};
    while (read(in, &c, sizeof c) == ssize_t(sizeof c)) {
      if (!f) f = std::make_unique<File>(vfs, path, kMainDb);
      Outcome o{f->openRc(), -1};
      if (o.rc == TAVRIN_OK) {
        switch (c.op) {
          case kClimb:
            o = climb(f->get(), pathTo(c.level));
            break;
          case kUnlock:
            o = {tavrin3OsUnlock(f->get(), c.level), lockState(f->get())};
            break;
          case kCheckReserved: {
            int reserved = -1;
            o.rc = tavrin3OsCheckReservedLock(f->get(), &reserved);
            o.level = reserved;
            break;
          }
          case kExit:
            break;
        }
      }
      if (c.op == kExit) f.reset();
      if (write(out, &o, sizeof o) != ssize_t(sizeof o)) _exit(2);
      if (c.op == kExit) _exit(0);
    }
    _exit(3);
  }

  Outcome ask(Op op, int level) {
    Command c{op, level};
    Outcome o{-1, -1};
    EXPECT_EQ(write(toChild_, &c, sizeof c), ssize_t(sizeof c));
    EXPECT_EQ(read(fromChild_, &o, sizeof o), ssize_t(sizeof o));
    return o;
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

TEST(UnixLock, CrossProcessMatrix) {
  struct Case {
    int held;    // what the other process holds (P: it waits for a third process to leave)
    int wanted;  // what this process climbs towards
    int wantRc;
    int wantLevel;
    int reserved;  // what the reserved-lock check reports to this process
  };
  const Case cases[] = {
      {S, S, TAVRIN_OK, S, 0}, {S, R, TAVRIN_OK, R, 0}, {S, X, kBusy, P, 0}, {R, S, TAVRIN_OK, S, 1},
      {R, R, kBusy, S, 1},     {R, X, kBusy, S, 1},     {P, S, kBusy, 0, 1}, {P, R, kBusy, 0, 1},
      {X, S, kBusy, 0, 1},     {X, X, kBusy, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << ", wanted " << c.wanted);
    TempDir dir;
    const std::string path = dir.file("db");
    Worker reader("unix", path);
    Worker holder("unix", path);
    if (c.held == P) {
      EXPECT_EQ(reader.climbTo(S).rc, TAVRIN_OK);
      const Outcome o = holder.climbTo(X);
      EXPECT_EQ(o.rc, kBusy);
      EXPECT_EQ(o.level, P);
    } else {
      const Outcome o = holder.climbTo(c.held);
      EXPECT_EQ(o.rc, TAVRIN_OK);
      EXPECT_EQ(o.level, c.held);
    }

    File f("unix", path, kMainDb);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
    int reserved = -1;
    ASSERT_EQ(tavrin3OsCheckReservedLock(f.get(), &reserved), TAVRIN_OK);
    EXPECT_EQ(reserved, c.reserved);
    const Outcome got = climb(f.get(), pathTo(c.wanted));
    EXPECT_EQ(got.rc, c.wantRc);
    EXPECT_EQ(got.level, c.wantLevel);

    // Once the others are gone the same climb completes; a refused exclusive continues from pending.
    holder.stop();
    reader.stop();
    const Outcome later = climb(f.get(), pathTo(c.wanted));
    EXPECT_EQ(later.rc, TAVRIN_OK);
    EXPECT_EQ(later.level, c.wanted);
    EXPECT_EQ(tavrin3OsUnlock(f.get(), S), TAVRIN_OK);
    EXPECT_EQ(lockState(f.get()), S);
    EXPECT_EQ(tavrin3OsUnlock(f.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
  }
}

TEST(UnixLock, PendingKeepsNewReadersOut) {
  TempDir dir;
  const std::string path = dir.file("db");
  Worker writer("unix", path);
  Worker late("unix", path);
  File reader("unix", path, kMainDb);
  ASSERT_EQ(tavrin3OsLock(reader.get(), S), TAVRIN_OK);
  const Outcome w = writer.climbTo(X);  // refused: this process still reads
  EXPECT_EQ(w.rc, kBusy);
  EXPECT_EQ(w.level, P);

  // The existing reader keeps its lock, but nobody new may start reading.
  const Outcome l = late.climbTo(S);
  EXPECT_EQ(l.rc, kBusy);
  EXPECT_EQ(l.level, 0);
  EXPECT_EQ(lockState(reader.get()), S);
  EXPECT_EQ(late.checkReserved().level, 1);

  // When the reader leaves, the waiting writer completes and readers wait for it.
  ASSERT_EQ(tavrin3OsUnlock(reader.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
  EXPECT_EQ(writer.climbTo(X).rc, TAVRIN_OK);
  EXPECT_EQ(tavrin3OsLock(reader.get(), S), kBusy);
  EXPECT_EQ(writer.unlock(TAVRIN_LOCK_NONE).rc, TAVRIN_OK);
  EXPECT_EQ(late.climbTo(S).rc, TAVRIN_OK);
}

int fcntlCalls = 0;
int countingFcntl(int fd, int cmd, void* arg) {
  fcntlCalls++;
  return fcntl(fd, cmd, arg);
}

TEST(UnixLock, ConnectionsOfOneProcessShareTheInodeCounts) {
  TempDir dir;
  const std::string path = dir.file("db");
  Worker other("unix", path);
  File a("unix", path, kMainDb);
  File b("unix", path, kMainDb);
  ASSERT_EQ(a.openRc(), TAVRIN_OK);
  ASSERT_EQ(b.openRc(), TAVRIN_OK);
  UnixFile* ua = reinterpret_cast<UnixFile*>(a.get());
  EXPECT_EQ(ua->inode, reinterpret_cast<UnixFile*>(b.get())->inode);
  {
    SyscallOverride o("fcntl", countingFcntl);
    fcntlCalls = 0;
    ASSERT_EQ(tavrin3OsLock(a.get(), S), TAVRIN_OK);
    EXPECT_GT(fcntlCalls, 0);
    fcntlCalls = 0;
    ASSERT_EQ(tavrin3OsLock(b.get(), S), TAVRIN_OK);
    EXPECT_EQ(fcntlCalls, 0);  // joined through the counters
  }
  EXPECT_EQ(ua->inode->sharedCount, 2);
  EXPECT_EQ(ua->inode->lockCount, 2);

  ASSERT_EQ(tavrin3OsLock(a.get(), R), TAVRIN_OK);
  EXPECT_EQ(tavrin3OsLock(b.get(), R), kBusy);
  EXPECT_EQ(tavrin3OsLock(a.get(), X), kBusy);  // b still reads
  EXPECT_EQ(lockState(a.get()), P);
  File c("unix", path, kMainDb);
  EXPECT_EQ(tavrin3OsLock(c.get(), S), kBusy);  // pending keeps new readers of this process out too

  ASSERT_EQ(tavrin3OsUnlock(b.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
  EXPECT_EQ(tavrin3OsLock(a.get(), X), TAVRIN_OK);
  EXPECT_EQ(other.climbTo(S).rc, kBusy);
  ASSERT_EQ(tavrin3OsUnlock(a.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
  EXPECT_EQ(ua->inode->lockCount, 0);
  EXPECT_EQ(other.climbTo(X).rc, TAVRIN_OK);
}

// A record-lock call that fails with a chosen error number; the other fcntl commands work.
int failCommand = 0;
int failErrno = 0;
int failingFcntl(int fd, int cmd, void* arg) {
  if (cmd == failCommand) {
    errno = failErrno;
    return -1;
  }
  return fcntl(fd, cmd, arg);
}

int lastErrno(tavrin3_file* f) {
  int e = -1;
  EXPECT_EQ(tavrin3OsFileControl(f, TAVRIN_FILECTL_LAST_ERROR_NUMBER, &e), TAVRIN_OK);
  return e;
}

// How failing lock calls are reported: conflicts as busy (error number not kept), permission as
// permission denied, the rest as lock I/O errors; a failed request changes no level.
TEST(UnixLock, LockCallFailuresAreTranslated) {
  struct Case {
    int error;
    int want;
  };
  const Case cases[] = {
      {EAGAIN, kBusy},
      {EACCES, kBusy},
      {EINTR, kBusy},
      {EBUSY, kBusy},
      {ENOLCK, kBusy},
      {ETIMEDOUT, kBusy},
      {EPERM, TAVRIN_PERMISSION_DENIED},
      {EIO, TAVRIN_IO_ERROR_LOCK},
  };
  TempDir dir;
  File f("unix", dir.file("db"), kMainDb);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    failCommand = F_SETLK;
    failErrno = c.error;
    {
      SyscallOverride o("fcntl", failingFcntl);
      EXPECT_EQ(tavrin3OsLock(f.get(), S), c.want);
      EXPECT_EQ(lockState(f.get()), 0);
    }
    EXPECT_EQ(lastErrno(f.get()), c.want == kBusy ? 0 : c.error);
    ASSERT_EQ(tavrin3OsLock(f.get(), S), TAVRIN_OK);  // nothing half-taken is in the way
    ASSERT_EQ(tavrin3OsUnlock(f.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
  }

  // Unlocking and the reserved check have their own codes.
  failErrno = EIO;
  ASSERT_EQ(climb(f.get(), pathTo(X)).rc, TAVRIN_OK);
  {
    failCommand = F_SETLK;
    SyscallOverride o("fcntl", failingFcntl);
    EXPECT_EQ(tavrin3OsUnlock(f.get(), S), TAVRIN_IO_ERROR_READ_LOCK);
    EXPECT_EQ(lockState(f.get()), X);
  }
  ASSERT_EQ(tavrin3OsUnlock(f.get(), S), TAVRIN_OK);
  {
    failCommand = F_SETLK;
    SyscallOverride o("fcntl", failingFcntl);
    EXPECT_EQ(tavrin3OsUnlock(f.get(), TAVRIN_LOCK_NONE), TAVRIN_IO_ERROR_UNLOCK);
    EXPECT_EQ(lockState(f.get()), 0);
    failCommand = F_GETLK;
    int reserved = -1;
    EXPECT_EQ(tavrin3OsCheckReservedLock(f.get(), &reserved), TAVRIN_IO_ERROR_CHECK_RESERVED_LOCK);
    EXPECT_EQ(reserved, 0);
  }
  EXPECT_EQ(lastErrno(f.get()), EIO);
}

bool descriptorOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(UnixLock, ClosingOneConnectionKeepsTheOthersLocks) {
  TempDir dir;
  const std::string path = dir.file("db");
  Worker writer("unix", path);
  File a("unix", path, kMainDb);
  ASSERT_EQ(tavrin3OsLock(a.get(), S), TAVRIN_OK);
  int parked = -1;
  {
    File b("unix", path, kMainDb);
    ASSERT_EQ(tavrin3OsLock(b.get(), S), TAVRIN_OK);
    parked = reinterpret_cast<UnixFile*>(b.get())->fd;
    b.close();  // a plain close() of its descriptor would drop a's lock too
  }
  EXPECT_TRUE(descriptorOpen(parked));
  EXPECT_EQ(writer.climbTo(X).rc, kBusy);  // a's shared lock is still there

  // A new connection with the same access mode takes the parked descriptor.
  {
    File c("unix", path, kMainDb);
    EXPECT_EQ(reinterpret_cast<UnixFile*>(c.get())->fd, parked);
    c.close();
  }
  EXPECT_TRUE(descriptorOpen(parked));
  ASSERT_EQ(tavrin3OsUnlock(a.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
  EXPECT_FALSE(descriptorOpen(parked));  // closed with the last lock
  EXPECT_EQ(writer.climbTo(X).rc, TAVRIN_OK);
}

TEST(UnixLock, ExclusiveProcessVariantHoldsTheWholeRange) {
  TempDir dir;
  const std::string path = dir.file("db");
  Worker other("unix", path);
  File a("unix-excl", path, kMainDb);
  ASSERT_EQ(a.openRc(), TAVRIN_OK);
  ASSERT_EQ(tavrin3OsLock(a.get(), S), TAVRIN_OK);
  EXPECT_EQ(other.climbTo(S).rc, kBusy);  // even a shared lock is exclusive for the process
  // Unlocking keeps the process lock: other processes stay out until the file is closed.
  ASSERT_EQ(tavrin3OsUnlock(a.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
  EXPECT_EQ(other.climbTo(S).rc, kBusy);
  ASSERT_EQ(climb(a.get(), pathTo(X)).rc, TAVRIN_OK);
  a.close();
  EXPECT_EQ(other.climbTo(S).rc, TAVRIN_OK);
}

TEST(UnixLock, DotfileLocksAreADirectory) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string lockDir = path + ".lock";
  Worker other("unix-dotfile", path);
  File a("unix-dotfile", path, kMainDb);
  ASSERT_EQ(a.openRc(), TAVRIN_OK);
  EXPECT_EQ(a.get()->methods->version, 1);
  struct stat st;
  ASSERT_EQ(tavrin3OsLock(a.get(), S), TAVRIN_OK);
  ASSERT_EQ(stat(lockDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(tavrin3OsLock(a.get(), X), TAVRIN_OK);
  int reserved = 0;
  EXPECT_EQ(other.checkReserved().level, 1);
  EXPECT_EQ(other.climbTo(S).rc, kBusy);
  ASSERT_EQ(tavrin3OsLock(a.get(), S), TAVRIN_OK);
  EXPECT_EQ(lockState(a.get()), X);  // asking for less than is held changes nothing
  ASSERT_EQ(tavrin3OsUnlock(a.get(), S), TAVRIN_OK);
  EXPECT_EQ(stat(lockDir.c_str(), &st), 0);  // any level is the directory
  ASSERT_EQ(tavrin3OsUnlock(a.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
  EXPECT_NE(stat(lockDir.c_str(), &st), 0);
  ASSERT_EQ(tavrin3OsCheckReservedLock(a.get(), &reserved), TAVRIN_OK);
  EXPECT_EQ(reserved, 0);
  // A vanished lock directory counts as unlocked.
  ASSERT_EQ(tavrin3OsLock(a.get(), S), TAVRIN_OK);
  ASSERT_EQ(rmdir(lockDir.c_str()), 0);
  EXPECT_EQ(tavrin3OsUnlock(a.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
}

int entriesOf(const std::string& dir) {
  const std::string listing = "ls -A '" + dir + "' | wc -l";
  FILE* p = popen(listing.c_str(), "r");
  int n = -1;
  if (p && fscanf(p, "%d", &n) != 1) n = -1;
  if (p) pclose(p);
  return n;
}

// Databases without a name lock beside their own temporary names: each is private, so two of
// them never exclude each other.
TEST(UnixLock, DotfileDatabasesWithoutANameLockApart) {
  TempDir dir;
  char* saved = tavrin3_temp_directory;
  std::string setting = dir.path();
  tavrin3_temp_directory = setting.data();
  {
    File a("unix-dotfile", "", kMainDb);
    File b("unix-dotfile", "", kMainDb);
    ASSERT_EQ(a.openRc(), TAVRIN_OK);
    ASSERT_EQ(b.openRc(), TAVRIN_OK);
    EXPECT_EQ(climb(a.get(), pathTo(X)).rc, TAVRIN_OK);
    EXPECT_EQ(climb(b.get(), pathTo(X)).rc, TAVRIN_OK);
    EXPECT_EQ(entriesOf(dir.path()), 2);  // two lock directories; the files are already gone
    EXPECT_EQ(tavrin3OsUnlock(a.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
    EXPECT_EQ(tavrin3OsUnlock(b.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
    EXPECT_EQ(entriesOf(dir.path()), 0);
  }
  tavrin3_temp_directory = saved;
}

TEST(UnixLock, NoLockVariantAndNonDatabaseFilesTakeNoLocks) {
  TempDir dir;
  const std::string path = dir.file("db");
  Worker other("unix", path);
  File a("unix-none", path, kMainDb);
  File journal("unix", dir.file("db-journal"), os_test::kJournal);
  ASSERT_EQ(a.openRc(), TAVRIN_OK);
  ASSERT_EQ(journal.openRc(), TAVRIN_OK);
  EXPECT_EQ(a.get()->methods->xShmMap, nullptr);
  for (tavrin3_file* f : {a.get(), journal.get()}) {
    EXPECT_EQ(climb(f, pathTo(X)).rc, TAVRIN_OK);
    int reserved = -1;
    EXPECT_EQ(tavrin3OsCheckReservedLock(f, &reserved), TAVRIN_OK);
    EXPECT_EQ(reserved, 0);
  }
  EXPECT_EQ(other.climbTo(X).rc, TAVRIN_OK);
}

int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; fd++) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

// Threads of one process, each with its own connection to one file, opening, locking and
// closing at random: an exclusive lock excludes every other connection, and when all are closed
// no inode record, lock or descriptor is left behind.
TEST(UnixLock, ThreadsShareTheInodeRecordSafely) {
  TempDir dir;
  const std::string path = dir.file("db");
  const int descriptorsBefore = openDescriptors();
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> exclusives{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        File f("unix", path, kMainDb);
        if (f.openRc() != TAVRIN_OK) {
          failures++;
          continue;
        }
        int rc = tavrin3OsLock(f.get(), S);
        if (rc == TAVRIN_OK && (round + t) % 3 == 0) rc = tavrin3OsLock(f.get(), R);
        if (rc == TAVRIN_OK && (round + t) % 3 == 0) rc = tavrin3OsLock(f.get(), X);
        if (rc == TAVRIN_OK && lockState(f.get()) == X) {
          if (inside.fetch_add(1) != 0) overlaps++;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          inside.fetch_sub(1);
          exclusives++;
        } else if (rc != TAVRIN_OK && rc != kBusy) {
          failures++;
        }
        if (round % 2) (void)tavrin3OsUnlock(f.get(), TAVRIN_LOCK_NONE);  // else close unlocks
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(exclusives.load(), 0);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
  File last("unix", path, kMainDb);
  ASSERT_EQ(last.openRc(), TAVRIN_OK);
  const InodeInfo* inode = reinterpret_cast<UnixFile*>(last.get())->inode;
  EXPECT_EQ(inode->refCount, 1);  // a fresh record: every earlier one went with its last file
  EXPECT_EQ(inode->lockCount, 0);
  EXPECT_EQ(inode->unused, nullptr);
}

}  // namespace

namespace {

TEST(UnixLock, SingleThreadModeNeedsNoMutexes) {
  LibraryRestart restart;
  ASSERT_EQ(tavrin3_config(TAVRIN_CONFIG_SINGLE_THREAD), TAVRIN_OK);
  ASSERT_EQ(tavrin3_initialize(), TAVRIN_OK);
  EXPECT_EQ(unixBigLock(), nullptr);
  TempDir dir;
  const std::string path = dir.file("db");
  File a("unix", path, kMainDb);
  File b("unix", path, kMainDb);
  ASSERT_EQ(a.openRc(), TAVRIN_OK);
  EXPECT_EQ(reinterpret_cast<UnixFile*>(a.get())->inode->mutex, nullptr);
  EXPECT_EQ(climb(a.get(), pathTo(X)).rc, TAVRIN_OK);
  EXPECT_EQ(tavrin3OsLock(b.get(), S), kBusy);
  b.close();
  EXPECT_EQ(tavrin3OsUnlock(a.get(), TAVRIN_LOCK_NONE), TAVRIN_OK);
  char name[TAVRIN_UNIX_MAX_PATHNAME];
  EXPECT_EQ(unixGetTempname(int(sizeof name), name), TAVRIN_OK);
}

}  // namespace
