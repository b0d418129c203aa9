// The VFS registry, the system-call table, tavrin3_sleep and the file controls answered above
// the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "os/os.h"
#include "os/unix_file.h"

namespace {

// The tests drive the VFS layer through its public calls: they walk and reorder the registry,
// sleep through the default VFS, edit the system-call table and send file controls to a target
// built from fakes. The registry list and the system-call table are shared by the whole process,
// so what one test leaves there is seen by the next. Registered records live on a test's stack and
// are unregistered before it ends, and overridden system calls are put back. The head of the list
// is the default VFS, which is where a walk starts and where tavrin3_sleep goes.
std::vector<std::string> registryNames() {
  std::vector<std::string> names;
  for (tavrin3_vfs* p = tavrin3_vfs_find(nullptr); p; p = p->next) names.push_back(p->name);
  return names;
}

// A VFS record that records what sleep was asked for and claims to have slept that long.
int lastSleepRequest = -1;
int recordingSleep(tavrin3_vfs*, int us) {
  lastSleepRequest = us;
  return us;
}

// Fields not set here stay zero. The name is kept as a pointer, so it must outlive the record; the
// callers pass literals.
tavrin3_vfs makeVfs(const char* name) {
  tavrin3_vfs v{};
  v.version = 1;
  v.name = name;
  v.xSleep = recordingSleep;
  v.xRandomness = [](tavrin3_vfs*, int n, char* out) {
    for (int i = 0; i < n; i++) out[i] = 0;
    return n;
  };
  return v;
}

TEST(VfsRegistry, StartsWithTheUnixVariantsInRegistrationOrder) {
  std::vector<std::string> names = registryNames();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "unix");
  std::vector<std::string> unixOnes;
  for (const std::string& n : names) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Filtering lets other registered VFSs exist without upsetting the order check.
    if (n.rfind("unix", 0) == 0) unixOnes.push_back(n);
  }
  EXPECT_EQ(unixOnes, (std::vector<std::string>{"unix", "unix-excl", "unix-dotfile", "unix-none"}));
  ASSERT_NE(tavrin3_vfs_find("unix-excl"), nullptr);
  EXPECT_STREQ(tavrin3_vfs_find("unix-excl")->name, "unix-excl");
  EXPECT_EQ(tavrin3_vfs_find("UNIX"), nullptr);  // names compare exactly
  EXPECT_EQ(tavrin3_vfs_find("nonesuch"), nullptr);
}

TEST(VfsRegistry, RegisteringAgainMovesTheRecordAndUnregisterIsIdempotent) {
  tavrin3_vfs a = makeVfs("test-a");
  tavrin3_vfs b = makeVfs("test-b");
  ASSERT_EQ(tavrin3_vfs_register(&a, 0), TAVRIN_OK);
  EXPECT_EQ(registryNames()[1], "test-a");  // not default: right after the head
  ASSERT_EQ(tavrin3_vfs_register(&b, 0), TAVRIN_OK);
  EXPECT_EQ(registryNames()[1], "test-b");
  // The list is now unix, test-b, test-a. A record has one next pointer, so it must be unlinked
  // before it goes in at the head; otherwise test-a would point to unix while test-b still pointed
  // to test-a, and a walk would never end.
  ASSERT_EQ(tavrin3_vfs_register(&a, 1), TAVRIN_OK);
  std::vector<std::string> names = registryNames();
  EXPECT_EQ(names[0], "test-a");
  EXPECT_EQ(std::count(names.begin(), names.end(), "test-a"), 1);
  EXPECT_EQ(tavrin3_vfs_find(nullptr), &a);

  EXPECT_EQ(tavrin3_vfs_unregister(&a), TAVRIN_OK);
  EXPECT_EQ(tavrin3_vfs_unregister(&a), TAVRIN_OK);
  EXPECT_EQ(tavrin3_vfs_unregister(&b), TAVRIN_OK);
  EXPECT_STREQ(tavrin3_vfs_find(nullptr)->name, "unix");
  EXPECT_EQ(tavrin3_vfs_find("test-a"), nullptr);
  EXPECT_EQ(tavrin3_vfs_find("test-b"), nullptr);
}

TEST(Sleep, ConvertsMillisecondsWithoutOverflow) {
  tavrin3_vfs v = makeVfs("test-sleep");
  // Registered as the default because tavrin3_sleep takes no VFS argument.
  ASSERT_EQ(tavrin3_vfs_register(&v, 1), TAVRIN_OK);
  struct Case {
    int ms;
    int wantRequest;  // -1: the VFS is not called
    int want;
  };
  // The request is in microseconds and the answer is converted back to milliseconds. With a 32-bit
  // int, 2147484 ms would need 2147484000 us, above the maximum of 2147483647, so the request is
  // capped there and the answer is 2147483.
  const Case cases[] = {
      {1, 1000, 1},
      {2500, 2500000, 2500},
      {0, -1, 0},
      {-5, -1, 0},
      {INT_MAX / 1000 + 1, INT_MAX, INT_MAX / 1000},  // ms * 1000 no longer fits an int
      {INT_MAX, INT_MAX, INT_MAX / 1000},
  };
  for (const Case& c : cases) {
    // Reset for each case, or the request left by 2500 would hide that 0 makes no call.
    lastSleepRequest = -1;
    EXPECT_EQ(tavrin3_sleep(c.ms), c.want) << c.ms;
    EXPECT_EQ(lastSleepRequest, c.wantRequest) << c.ms;
  }
  EXPECT_EQ(tavrin3_vfs_unregister(&v), TAVRIN_OK);
}

TEST(Sleep, UnixSleepsWholeSeconds) {
  tavrin3_vfs* unixVfs = tavrin3_vfs_find("unix");
  EXPECT_EQ(unixVfs->xSleep(unixVfs, 0), 0);
  // Calling the VFS directly bypasses tavrin3_sleep, so this checks the VFS's own handling of zero
  // and negative times.
  EXPECT_EQ(unixVfs->xSleep(unixVfs, -7), 0);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  EXPECT_EQ(tavrin3_sleep(1), 1000);  // one millisecond rounds up to a whole second
  clock_gettime(CLOCK_MONOTONIC, &end);
  // The nanosecond difference may be negative: from 10.8 s to 12.1 s gives 2 - 0.7 = 1.3.
  const double elapsed = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
  EXPECT_GE(elapsed, 0.99);
}

TEST(SystemCalls, IterationSkipsThePlaceholders) {
  tavrin3_vfs* v = tavrin3_vfs_find("unix");
  std::vector<std::string> seen;
  // Each returned name is the key for finding the next one; null both starts and ends the walk.
  for (const char* n = v->xNextSystemCall(v, nullptr); n; n = v->xNextSystemCall(v, n)) seen.push_back(n);
  const std::vector<std::string> want = {
      "open",    "close", "access", "getcwd", "stat",          "fstat",    "ftruncate", "fcntl",
      "read",    "write", "fchmod", "unlink", "openDirectory", "mkdir",    "rmdir",     "fchown",
      "geteuid", "mmap",  "munmap", "mremap", "getpagesize",   "readlink", "lstat"};
  EXPECT_EQ(seen, want);
  for (const char* hidden : {"pread", "pread64", "pwrite", "pwrite64", "fallocate", "ioctl"}) {
    EXPECT_EQ(v->xGetSystemCall(v, hidden), nullptr) << hidden;
    // A placeholder's name is known, so setting it succeeds, unlike an unknown name, which gives
    // TAVRIN_UNKNOWN_OP.
    EXPECT_EQ(v->xSetSystemCall(v, hidden, reinterpret_cast<tavrin3_syscall_ptr>(&recordingSleep)),
              TAVRIN_OK);
    EXPECT_EQ(v->xGetSystemCall(v, hidden), nullptr) << hidden << " must stay invisible";
  }
  EXPECT_EQ(v->xGetSystemCall(v, "nonesuch"), nullptr);
}

// Only the address matters: it is stored and compared but not called, which is why it can also
// stand in for unlink despite the different signature.
int fakeFstat(int, struct stat*) {
  return -1;
}

TEST(SystemCalls, OverrideAndRestore) {
  tavrin3_vfs* v = tavrin3_vfs_find("unix");
  tavrin3_vfs* other = tavrin3_vfs_find("unix-none");  // one table behind every Unix VFS
  const tavrin3_syscall_ptr original = v->xGetSystemCall(v, "fstat");
  ASSERT_NE(original, nullptr);

  EXPECT_EQ(v->xSetSystemCall(v, "fstat", nullptr), TAVRIN_OK);  // never overridden: unchanged
  EXPECT_EQ(v->xGetSystemCall(v, "fstat"), original);
  EXPECT_EQ(v->xSetSystemCall(v, "nonesuch", nullptr), TAVRIN_UNKNOWN_OP);

  const auto fake = reinterpret_cast<tavrin3_syscall_ptr>(&fakeFstat);
  EXPECT_EQ(v->xSetSystemCall(v, "fstat", fake), TAVRIN_OK);
  EXPECT_EQ(other->xGetSystemCall(other, "fstat"), fake);
  // A second override must not replace the saved default, or the restore below would bring back
  // the fake.
  EXPECT_EQ(v->xSetSystemCall(v, "fstat", reinterpret_cast<tavrin3_syscall_ptr>(&recordingSleep)), TAVRIN_OK);
  EXPECT_EQ(v->xSetSystemCall(v, "fstat", nullptr), TAVRIN_OK);  // back to the saved default
  EXPECT_EQ(v->xGetSystemCall(v, "fstat"), original);

  EXPECT_EQ(v->xSetSystemCall(v, "fstat", fake), TAVRIN_OK);
  EXPECT_EQ(v->xSetSystemCall(v, "unlink", fake), TAVRIN_OK);
  EXPECT_EQ(v->xSetSystemCall(v, nullptr, nullptr), TAVRIN_OK);  // restores every entry
  EXPECT_EQ(v->xGetSystemCall(v, "fstat"), original);
  EXPECT_NE(v->xGetSystemCall(v, "unlink"), fake);
}

// ---- file controls answered above the file

int fakeFileControl(tavrin3_file*, int op, void* arg) {
  // Answers a single op, so a level of 3 shows that the request reached the file.
  if (op == TAVRIN_FILECTL_LOCK_STATE) {
    *static_cast<int*>(arg) = 3;
    return TAVRIN_OK;
  }
  return TAVRIN_UNKNOWN_OP;
}

int answerDataVersion(void*, int op, void* arg) {
  if (op != TAVRIN_FILECTL_DATA_VERSION) return TAVRIN_UNKNOWN_OP;
  *static_cast<u32*>(arg) = 77;
  return TAVRIN_OK;
}

TEST(FileControl, AnswersHandlesAboveTheFileAndForwardsTheRest) {
  tavrin3_io_methods methods{};
  methods.version = 1;
  methods.xFileControl = fakeFileControl;
  // Both files share one method table, so only their addresses tell them apart.
  tavrin3_file db{&methods};
  tavrin3_file journal{&methods};
  tavrin3_vfs* vfs = tavrin3_vfs_find("unix");
  FileControlTarget target{&db, &journal, vfs, answerDataVersion, nullptr};

  tavrin3_file* file = nullptr;
  EXPECT_EQ(tavrin3OsFileControlTarget(target, TAVRIN_FILECTL_FILE_HANDLE, &file), TAVRIN_OK);
  EXPECT_EQ(file, &db);
  EXPECT_EQ(tavrin3OsFileControlTarget(target, TAVRIN_FILECTL_JOURNAL_FILE, &file), TAVRIN_OK);
  EXPECT_EQ(file, &journal);
  tavrin3_vfs* gotVfs = nullptr;
  EXPECT_EQ(tavrin3OsFileControlTarget(target, TAVRIN_FILECTL_VFS, &gotVfs), TAVRIN_OK);
  EXPECT_EQ(gotVfs, vfs);
  u32 version = 0;
  EXPECT_EQ(tavrin3OsFileControlTarget(target, TAVRIN_FILECTL_DATA_VERSION, &version), TAVRIN_OK);
  EXPECT_EQ(version, 77u);
  int level = 0;
  EXPECT_EQ(tavrin3OsFileControlTarget(target, TAVRIN_FILECTL_LOCK_STATE, &level), TAVRIN_OK);
  EXPECT_EQ(level, 3);
  EXPECT_EQ(tavrin3OsFileControlTarget(target, TAVRIN_FILECTL_PRAGMA, nullptr), TAVRIN_UNKNOWN_OP);

  // A file without methods counts as closed: the op that just gave 3 must now be refused without
  // going through the null table.
  tavrin3_file closed{nullptr};
  target.file = &closed;
  EXPECT_EQ(tavrin3OsFileControlTarget(target, TAVRIN_FILECTL_LOCK_STATE, &level), TAVRIN_UNKNOWN_OP);
  EXPECT_EQ(tavrin3_file_control(nullptr, "main", TAVRIN_FILECTL_LOCK_STATE, &level), TAVRIN_MISUSE);
}

}  // namespace
