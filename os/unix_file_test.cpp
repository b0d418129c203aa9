// Unix files on real files: reads, writes, sizes, syncs, errors through the system-call table
// with their log lines, permissions copied to journals, delete, access, controls and mapping.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/os.h"
#include "os/test_files.h"
#include "os/unix_file.h"
#include "test/support/log_capture.h"

namespace {

using os_test::File;
using os_test::kJournal;
using os_test::kMainDb;
using os_test::SyscallOverride;
using os_test::TempDir;

// Checks the Unix VFSes on real files in scratch directories: return codes, contents, sizes, modes
// and log lines. A test opens a File, calls the tavrin3Os wrappers on it and, to provoke a
// failure, puts a plain function into the system-call table with SyscallOverride. Such a function
// cannot capture state, so it is steered by variables at namespace scope, which outlive the test
// and must be set or cleared before use. Two tests fork; their children leave through _exit, so
// gtest and the scratch directory are torn down once, in the parent.
std::vector<u8> pattern(int n, int seed) {
  std::vector<u8> v(static_cast<size_t>(n));
  // The step 7 is odd, so 256 different bytes pass before the sequence repeats, and data displaced
  // by fewer than 256 bytes differs at every position. Seed 1 gives 1, 8, 15, ...
  for (int i = 0; i < n; i++) v[size_t(i)] = u8((i * 7 + seed) & 0xff);
  return v;
}

i64 sizeOf(tavrin3_file* f) {
  // Starts at a size no file can have, so a call that leaves n alone cannot match an expected size
  // by chance.
  i64 n = -1;
  EXPECT_EQ(tavrin3OsFileSize(f, &n), TAVRIN_OK);
  return n;
}

// The file holds 1000 bytes and the read asks for 100 at 940: 60 come from the file and the last
// 40 must be zeroed, with a code that tells the caller so.
TEST(UnixFile, ShortReadZeroFillsTheTail) {
  TempDir dir;
  File f("unix", dir.file("db"), kMainDb);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  const std::vector<u8> data = pattern(1000, 1);
  ASSERT_EQ(tavrin3OsWrite(f.get(), data.data(), 1000, 0), TAVRIN_OK);
  // Filled with a non-zero byte so that the zeros checked below must have been written by the
  // read.
  std::vector<u8> buf(100, 0xAA);
  EXPECT_EQ(tavrin3OsRead(f.get(), buf.data(), 100, 940), TAVRIN_IO_ERROR_SHORT_READ);
  EXPECT_EQ(0, memcmp(buf.data(), data.data() + 940, 60));
  EXPECT_EQ(std::vector<u8>(buf.begin() + 60, buf.end()), std::vector<u8>(40, 0));
  int lastError = -1;
  EXPECT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_LAST_ERROR_NUMBER, &lastError), TAVRIN_OK);
  // Reaching the end of the file is not a system error, so no error number is kept for it.
  EXPECT_EQ(lastError, 0);
  // Entirely past the end: all zero.
  EXPECT_EQ(tavrin3OsRead(f.get(), buf.data(), 100, 5000), TAVRIN_IO_ERROR_SHORT_READ);
  // The first 60 bytes still held file data from the read before, so this also shows that old
  // contents are cleared.
  EXPECT_EQ(buf, std::vector<u8>(100, 0));
}

// The length asked for in each write call since the last clear().
std::vector<size_t> writeSizes;
// Notes the request and passes it to the C library's write directly; going through the table again
// would lead back here.
ssize_t recordingWrite(int fd, const void* buf, size_t n) {
  writeSizes.push_back(n);
  return write(fd, buf, n);
}

TEST(UnixFile, LargeWritesLoopInBoundedCalls) {
  TempDir dir;
  File f("unix", dir.file("db"), kMainDb);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  // The bound 0x1ffff is 131071 bytes. 131072 and 131073 are just over it and need a second call,
  // 131071 fits in one, and 300000 needs at least three: 2 * 131071 = 262142 leaves 37858.
  for (int n : {131072, 0x1ffff, 0x1ffff + 2, 300000}) {
    const std::vector<u8> data = pattern(n, n);
    writeSizes.clear();
    {
      SyscallOverride o("write", recordingWrite);
      ASSERT_EQ(tavrin3OsWrite(f.get(), data.data(), n, 4096), TAVRIN_OK) << n;
    }
    size_t total = 0;
    for (size_t s : writeSizes) {
      EXPECT_GT(s, 0u) << n;
      EXPECT_LE(s, size_t(0x1ffff)) << n;
      total += s;
    }
    // What is summed is the length requested, not the length written, so the total equals n only
    // when each call wrote all it was given. A short write would have its remainder requested, and
    // counted, a second time.
    EXPECT_EQ(total, size_t(n));
    std::vector<u8> back(static_cast<size_t>(n));
    ASSERT_EQ(tavrin3OsRead(f.get(), back.data(), n, 4096), TAVRIN_OK);
    EXPECT_EQ(back, data) << n;
  }
}

// Calls that are interrupted once by a signal (EINTR) and then behave.
int interruptions = 0;
// One-shot switch: the first replaced call that finds it set uses it up, so the retry reaches the
// real system call.
bool interruptNext = false;
// Decides for the four replacements below whether this call fails. The count lets the test tell a
// retried call from one that never went through the table.
bool interrupted() {
  if (!interruptNext) return false;
  interruptNext = false;
  interruptions++;
  errno = EINTR;
  return true;
}
ssize_t interruptedRead(int fd, void* buf, size_t n) {
  return interrupted() ? -1 : read(fd, buf, n);
}
ssize_t interruptedWrite(int fd, const void* buf, size_t n) {
  return interrupted() ? -1 : write(fd, buf, n);
}
// open() is variadic, so the replacement needs a fixed signature of its own; mode is always passed
// on and matters only when the flags can create a file.
int interruptedOpen(const char* path, int flags, int mode) {
  return interrupted() ? -1 : open(path, flags, mode);
}
int interruptedFtruncate(int fd, off_t size) {
  return interrupted() ? -1 : ftruncate(fd, size);
}

TEST(UnixFile, InterruptedCallsAreRetried) {
  struct Case {
    const char* syscall;
    tavrin3_syscall_ptr replacement;
    // A lambda converts to a plain function pointer only if it captures nothing, so the file and
    // the directory come in as arguments.
    int (*operation)(File& f, const std::string& dir);
  };
  // The replacements differ in signature and are stored as one generic pointer type. Such a
  // pointer may be called only after a cast back to the function's real type.
  const auto asPtr = [](auto f) { return reinterpret_cast<tavrin3_syscall_ptr>(f); };
  const Case cases[] = {
      {"read", asPtr(interruptedRead),
       [](File& f, const std::string&) {
         char buf[4];
         const int rc = tavrin3OsRead(f.get(), buf, 4, 0);
         // Folds wrong bytes into an error code, so the one comparison in the loop checks both the
         // result and the data.
         return rc == TAVRIN_OK && memcmp(buf, "abcd", 4) == 0 ? rc : TAVRIN_ERROR;
       }},
      {"write", asPtr(interruptedWrite),
       [](File& f, const std::string&) { return tavrin3OsWrite(f.get(), "abcd", 4, 0); }},
      {"ftruncate", asPtr(interruptedFtruncate),
       [](File& f, const std::string&) { return tavrin3OsTruncate(f.get(), 2); }},
      {"open", asPtr(interruptedOpen),
       [](File&, const std::string& dir) {
         // The fixture's file is already open when the override is installed, so the open case
         // needs a second file to reach the replaced call.
         File g("unix", dir + "/other", kMainDb);
         return g.openRc();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.syscall);
    TempDir dir;
    File f("unix", dir.file("db"), kMainDb);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
    ASSERT_EQ(tavrin3OsWrite(f.get(), "abcd", 4, 0), TAVRIN_OK);
    interruptions = 0;
    // Armed anew for each case because the previous one used it up. The setup calls above cannot
    // consume it: the override is not in place yet.
    interruptNext = true;
    {
      SyscallOverride o(c.syscall, c.replacement);
      EXPECT_EQ(c.operation(f, dir.path()), TAVRIN_OK);
    }
    // Zero would mean the operation never reached the replaced entry, and its success would prove
    // nothing about retries.
    EXPECT_EQ(interruptions, 1);
  }
}

// Write failures: which errno gives which code, and which of them are logged.
int failWithErrno = 0;
int failAfterBytes = 0;  // the first call writes this many bytes before failing
// With failAfterBytes at 100 and a write of 512 bytes, the first call really writes 100 and
// reports that; the call for the rest then fails with failWithErrno. With 0 the first call fails
// at once.
ssize_t failingWrite(int fd, const void* buf, size_t n) {
  if (failAfterBytes > 0) {
    // Capped at n so that the real write never reads past the caller's buffer.
    const size_t k = std::min(n, size_t(failAfterBytes));
    failAfterBytes = 0;
    return write(fd, buf, k);
  }
  errno = failWithErrno;
  return -1;
}

// Only ENOSPC becomes TAVRIN_FULL, with or without some bytes written first, and it is not logged.
// EDQUOT also means a lack of space, but it is treated like EIO: a write error with a log line.
TEST(UnixFile, WriteErrorsMapToFullOrWriteError) {
  struct Case {
    int error;
    int partial;
    int want;
    bool logged;
  };
  const Case cases[] = {
      {ENOSPC, 0, TAVRIN_FULL, false},
      {ENOSPC, 100, TAVRIN_FULL, false},
      {EIO, 0, TAVRIN_IO_ERROR_WRITE, true},
      {EDQUOT, 10, TAVRIN_IO_ERROR_WRITE, true},
  };
  TempDir dir;
  File f("unix", dir.file("db"), kMainDb);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  const std::vector<u8> data = pattern(512, 3);
  for (const Case& c : cases) {
    log_capture::Capture log;
    failWithErrno = c.error;
    failAfterBytes = c.partial;
    {
      SyscallOverride o("write", failingWrite);
      EXPECT_EQ(tavrin3OsWrite(f.get(), data.data(), 512, 0), c.want) << c.error;
    }
    int lastError = -1;
    ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_LAST_ERROR_NUMBER, &lastError), TAVRIN_OK);
    // A full disk is told by its return code alone; the error number is kept only for real write
    // errors.
    EXPECT_EQ(lastError, c.want == TAVRIN_FULL ? 0 : c.error);
    // The pattern stops before the system's message text, which differs between platforms and
    // locales.
    const std::string line = "(" + std::to_string(c.error) + ") write(" + dir.file("db") + ") - ";
    EXPECT_EQ(log.count(line, c.want), c.logged ? 1 : 0) << log.text();
    if (c.logged) {
      // Looks for the prefix alone, so a second os_unix line about some other call would be
      // noticed too.
      EXPECT_EQ(log.count("os_unix:"), 1) << log.text();
    }
  }
}

int openErrno = 0;
// Refuses whatever the flags are, so a second attempt with read-only access fails as well.
int failingOpen(const char*, int, int) {
  errno = openErrno;
  return -1;
}

TEST(UnixFile, OpenFailureIsCannotOpenWithBothLogLines) {
  TempDir dir;
  log_capture::Capture log;
  // ENOENT is 2, the number expected in the second log line below.
  openErrno = ENOENT;
  const std::string name = dir.file("missing");
  {
    SyscallOverride o("open", failingOpen);
    File f("unix", name, kMainDb);
    EXPECT_EQ(f.openRc(), TAVRIN_CANNOT_OPEN);
    // A null methods pointer marks the file as not open, which is why File's destructor can still
    // hand it to tavrin3OsClose.
    EXPECT_EQ(f.get()->methods, nullptr);
  }
  EXPECT_EQ(log.count("cannot open file at line", TAVRIN_CANNOT_OPEN), 1) << log.text();
  EXPECT_EQ(log.count("(2) open(" + name + ") - ", TAVRIN_CANNOT_OPEN), 1) << log.text();
}

int denyReadWrite(const char* path, int flags, int mode) {
  // The access mode is a small number, not a set of independent bits (O_RDONLY is 0), so it has to
  // be masked out and compared as a whole.
  if ((flags & O_ACCMODE) == O_RDWR) {
    errno = EACCES;
    return -1;
  }
  return open(path, flags, mode);
}

TEST(UnixFile, ReadWriteOpenFallsBackToReadOnly) {
  TempDir dir;
  const std::string name = dir.file("db");
  {
    // Created with the real open(): once read-write access is denied, the read-only attempt needs
    // a file that already exists.
    File create("unix", name, kMainDb);
    ASSERT_EQ(create.openRc(), TAVRIN_OK);
  }
  // Declared before the files opened below, so it is destroyed after them and stays in force until
  // they are closed.
  SyscallOverride o("open", denyReadWrite);
  File f("unix", name, kMainDb);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  // The flags reported back describe the file as it was really opened, so CREATE has to be gone
  // along with READ_WRITE.
  EXPECT_EQ(f.outFlags() & (TAVRIN_OPEN_READ_ONLY | TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE),
            TAVRIN_OPEN_READ_ONLY);

  // A new journal that the directory forbids: read-only directory, not a read-only journal.
  File j("unix", dir.file("db-journal"), kJournal);
  EXPECT_EQ(j.openRc(), TAVRIN_READ_ONLY_DIRECTORY);
}

// Opens through /dev/null, whose descriptor accepts writes but refuses fsync.
int openDevNull(const char*, int flags, int) {
  // Keeps only the access mode; creation flags meant for the journal's name must not be applied to
  // the device.
  return open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC);
}

// Puts a file's permission bits back as they were when the test leaves.
struct ModeRestorer {
  std::string path;
  mode_t mode = 0;
  bool known = false;
  explicit ModeRestorer(std::string p) : path(std::move(p)) {
    struct stat st;
    known = stat(path.c_str(), &st) == 0;
    mode = st.st_mode & 07777;
  }
  mode_t now() const {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  ~ModeRestorer() {
    if (known && now() != mode) (void)chmod(path.c_str(), mode);
  }
};

TEST(UnixFile, SyncFailureIsLogged) {
  TempDir dir;
  const std::string name = dir.file("db-journal");
  {
    File db("unix", dir.file("db"), kMainDb);
    ASSERT_EQ(db.openRc(), TAVRIN_OK);
  }
  // The journal asks for the database's bits (0600 here); the device it really opens keeps its
  // own, even for a caller allowed to change them.
  ASSERT_EQ(chmod(dir.file("db").c_str(), 0600), 0);
  ModeRestorer devNull("/dev/null");
  log_capture::Capture log;
  SyscallOverride o("open", openDevNull);
  File f("unix", name, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_MAIN_JOURNAL);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  EXPECT_EQ(tavrin3OsSync(f.get(), TAVRIN_SYNC_NORMAL), TAVRIN_IO_ERROR_FSYNC);
  EXPECT_EQ(log.count("(" + std::to_string(EINVAL) + ") full_fsync(" + name + ") - ", TAVRIN_IO_ERROR_FSYNC),
            1)
      << log.text();
  int lastError = 0;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_LAST_ERROR_NUMBER, &lastError), TAVRIN_OK);
  EXPECT_EQ(lastError, EINVAL);
  EXPECT_EQ(devNull.now(), devNull.mode);
}

// What the directory opener was asked to open, and whether it handed back a directory.
std::vector<std::string> directoryOpens;
// The table entry as it was before the override. It has to be fetched first; taken afterwards it
// would be the recorder itself, which would then call itself without end.
int (*realOpenDirectory)(const char*, int*) = nullptr;
int recordingOpenDirectory(const char* path, int* fd) {
  const int rc = realOpenDirectory(path, fd);
  struct stat st;
  // The descriptor is looked at only after a successful open, since *fd need not be set otherwise.
  const bool isDir = rc == TAVRIN_OK && fstat(*fd, &st) == 0 && S_ISDIR(st.st_mode);
  directoryOpens.push_back(std::string(path) + (isDir ? " -> directory" : " -> ?"));
  return rc;
}

// A journal's directory entry is durable only once the directory is synced: the first sync of
// a newly created journal does it, and so does a delete asked to; nothing else opens it.
TEST(UnixFile, NewJournalsSyncTheirDirectoryAtTheFirstSync) {
  TempDir dir;
  tavrin3_vfs* vfs = tavrin3_vfs_find("unix");
  realOpenDirectory = reinterpret_cast<int (*)(const char*, int*)>(vfs->xGetSystemCall(vfs, "openDirectory"));
  ASSERT_NE(realOpenDirectory, nullptr);
  const std::string journal = dir.file("db-journal");
  directoryOpens.clear();
  {
    SyscallOverride o("openDirectory", recordingOpenDirectory);
    File db("unix", dir.file("db"), kMainDb);
    ASSERT_EQ(db.openRc(), TAVRIN_OK);
    EXPECT_EQ(tavrin3OsSync(db.get(), TAVRIN_SYNC_NORMAL), TAVRIN_OK);
    {
      File j("unix", journal, kJournal);
      ASSERT_EQ(j.openRc(), TAVRIN_OK);
      EXPECT_EQ(tavrin3OsSync(j.get(), TAVRIN_SYNC_NORMAL), TAVRIN_OK);
      EXPECT_EQ(tavrin3OsSync(j.get(), TAVRIN_SYNC_FULL), TAVRIN_OK);
    }
    // Reopened without TAVRIN_OPEN_CREATE: the journal's directory entry is not new, so its sync
    // must leave the directory alone.
    File existing("unix", journal, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_MAIN_JOURNAL);
    ASSERT_EQ(existing.openRc(), TAVRIN_OK);
    EXPECT_EQ(tavrin3OsSync(existing.get(), TAVRIN_SYNC_NORMAL), TAVRIN_OK);
    EXPECT_EQ(tavrin3OsDelete(vfs, journal.c_str(), 1), TAVRIN_OK);
  }
  // The first entry comes from the new journal's first sync and the second from the delete with
  // syncDir set. The database, the second sync and the reopened journal add none. The opener is
  // given the file's path and finds the directory from it.
  EXPECT_EQ(directoryOpens, (std::vector<std::string>{journal + " -> directory", journal + " -> directory"}));
}

TEST(UnixFile, SizesTruncateAndChunks) {
  TempDir dir;
  File f("unix", dir.file("db"), kMainDb);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  ASSERT_EQ(tavrin3OsWrite(f.get(), "x", 1, 0), TAVRIN_OK);
  EXPECT_EQ(sizeOf(f.get()), 0);  // a 1-byte file counts as empty
  ASSERT_EQ(tavrin3OsWrite(f.get(), "y", 1, 1), TAVRIN_OK);
  EXPECT_EQ(sizeOf(f.get()), 2);
  ASSERT_EQ(tavrin3OsTruncate(f.get(), 1000), TAVRIN_OK);
  EXPECT_EQ(sizeOf(f.get()), 1000);

  int chunk = 4096;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_CHUNK_SIZE, &chunk), TAVRIN_OK);
  // With chunks of 4096 bytes a size is rounded up to whole chunks: 5000 becomes 2 * 4096 = 8192,
  // and the hint of 10000 below becomes 3 * 4096 = 12288.
  ASSERT_EQ(tavrin3OsTruncate(f.get(), 5000), TAVRIN_OK);
  EXPECT_EQ(sizeOf(f.get()), 8192);
  i64 hint = 10000;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_SIZE_HINT, &hint), TAVRIN_OK);
  EXPECT_EQ(sizeOf(f.get()), 12288);
  hint = 100;  // never shrinks
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_SIZE_HINT, &hint), TAVRIN_OK);
  EXPECT_EQ(sizeOf(f.get()), 12288);

  // Without chunks but with a mapping, the hint sets the size: growing, never shrinking, even
  // when the mapping limit keeps the mapping smaller than the file.
  chunk = 0;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_CHUNK_SIZE, &chunk), TAVRIN_OK);
  // Ends exactly at 12288, so the size stays the same while any cut would lose these bytes.
  ASSERT_EQ(tavrin3OsWrite(f.get(), "tail", 4, 12284), TAVRIN_OK);
  i64 limit = 4096;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_MAP_SIZE, &limit), TAVRIN_OK);
  // Lies between the 4096 bytes that may be mapped and the 12288 in the file. A hint compared with
  // the mapping instead of the file would look like growth and cut the tail off.
  hint = 8192;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_SIZE_HINT, &hint), TAVRIN_OK);
  EXPECT_EQ(sizeOf(f.get()), 12288);
  char tail[4] = {};
  ASSERT_EQ(tavrin3OsRead(f.get(), tail, 4, 12284), TAVRIN_OK);
  EXPECT_EQ(0, memcmp(tail, "tail", 4));
  hint = 20000;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_SIZE_HINT, &hint), TAVRIN_OK);
  // Not a multiple of 4096: with chunks off the hint is taken as it is.
  EXPECT_EQ(sizeOf(f.get()), 20000);
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Drops the file type and the set-id bits, leaving the nine permission bits.
  return st.st_mode & 0777;
}

TEST(UnixFile, JournalsCopyTheDatabaseMode) {
  TempDir dir;
  // The mask belongs to the process, so it is fixed here to make the modes predictable and put
  // back at the end of the test.
  const mode_t oldMask = umask(022);
  // This dot stands before the last "-" of db.x-journal, so the name still counts as a journal
  // name.
  const std::string db = dir.file("db.x");
  {
    File f("unix", db, kMainDb);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
  }
  // The mask of 022 would turn 0660 into 0640, so finding 0660 on the journal shows that the mode
  // was copied in full and not just passed to open().
  ASSERT_EQ(chmod(db.c_str(), 0660), 0);
  {
    File j("unix", db + "-journal", kJournal);
    ASSERT_EQ(j.openRc(), TAVRIN_OK);
  }
  EXPECT_EQ(modeOf(db + "-journal"), 0660u);
  {
    File w("unix", db + "-wal", TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_WAL);
    ASSERT_EQ(w.openRc(), TAVRIN_OK);
  }
  EXPECT_EQ(modeOf(db + "-wal"), 0660u);

  // "a-b.c": a "." after the last "-" means the name is no journal name; nothing is copied.
  const std::string a = dir.file("a");
  {
    File f("unix", a, kMainDb);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
  }
  // Differs from the default of 0666 less the mask 022, which is 0644, so the check below can tell
  // a copied mode from an ordinary one.
  ASSERT_EQ(chmod(a.c_str(), 0600), 0);
  {
    File j("unix", dir.file("a-b.c"), kJournal);
    ASSERT_EQ(j.openRc(), TAVRIN_OK);
  }
  EXPECT_EQ(modeOf(dir.file("a-b.c")), 0644u);

  // The database must exist for its journal to be created.
  File orphan("unix", dir.file("none-journal"), kJournal);
  // The mode would have to come from a database called "none", and there is no such file.
  EXPECT_EQ(orphan.openRc(), TAVRIN_IO_ERROR_FSTAT);
  umask(oldMask);
}

TEST(UnixFile, DeleteOnCloseAndAccess) {
  TempDir dir;
  tavrin3_vfs* vfs = tavrin3_vfs_find("unix");
  const std::string name = dir.file("t");
  int exists = -1;
  {
    File f("unix", name,
           TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_DELETE_ON_CLOSE | TAVRIN_OPEN_TEMP_DB);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
    ASSERT_EQ(tavrin3OsAccess(vfs, name.c_str(), TAVRIN_ACCESS_EXISTS, &exists), TAVRIN_OK);
    EXPECT_EQ(exists, 0);  // unlinked at once
    // An unlinked file stays usable through its open descriptor until that is closed.
    ASSERT_EQ(tavrin3OsWrite(f.get(), "abc", 3, 0), TAVRIN_OK);
  }
  const std::string db = dir.file("db");
  File f("unix", db, kMainDb);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  ASSERT_EQ(tavrin3OsAccess(vfs, db.c_str(), TAVRIN_ACCESS_EXISTS, &exists), TAVRIN_OK);
  EXPECT_EQ(exists, 0);  // an empty regular file does not count
  ASSERT_EQ(tavrin3OsWrite(f.get(), "abc", 3, 0), TAVRIN_OK);
  ASSERT_EQ(tavrin3OsAccess(vfs, db.c_str(), TAVRIN_ACCESS_EXISTS, &exists), TAVRIN_OK);
  EXPECT_EQ(exists, 1);
  ASSERT_EQ(tavrin3OsAccess(vfs, db.c_str(), TAVRIN_ACCESS_READWRITE, &exists), TAVRIN_OK);
  EXPECT_EQ(exists, 1);

  // The file is still open here; deleting takes away only its name, which is what the moved
  // control then reports.
  EXPECT_EQ(tavrin3OsDelete(vfs, db.c_str(), 1), TAVRIN_OK);
  int moved = 0;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_MOVED, &moved), TAVRIN_OK);
  EXPECT_EQ(moved, 1);
  log_capture::Capture log;
  EXPECT_EQ(tavrin3OsDelete(vfs, db.c_str(), 0), TAVRIN_IO_ERROR_DELETE_NOENT);
  EXPECT_EQ(log.count("os_unix"), 0);  // a missing file is not worth a log line
}

// A database whose name was deleted or now leads elsewhere reports that it moved, whatever its
// locking variant; a file deleted on close by design never does.
TEST(UnixFile, MovedDatabasesAreNoticedByEveryVariant) {
  for (const char* vfsName : {"unix", "unix-excl", "unix-dotfile", "unix-none"}) {
    SCOPED_TRACE(vfsName);
    TempDir dir;
    const std::string db = dir.file("db");
    File f(vfsName, db, kMainDb);
    File scratch(vfsName, dir.file("scratch"), kMainDb | TAVRIN_OPEN_DELETE_ON_CLOSE);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
    ASSERT_EQ(scratch.openRc(), TAVRIN_OK);
    int moved = -1;
    ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_MOVED, &moved), TAVRIN_OK);
    EXPECT_EQ(moved, 0);
    ASSERT_EQ(tavrin3OsFileControl(scratch.get(), TAVRIN_FILECTL_MOVED, &moved), TAVRIN_OK);
    EXPECT_EQ(moved, 0);
    // A rename keeps the inode: the descriptor still reaches the same file, but the old name leads
    // nowhere.
    ASSERT_EQ(rename(db.c_str(), dir.file("elsewhere").c_str()), 0);
    ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_MOVED, &moved), TAVRIN_OK);
    EXPECT_EQ(moved, 1);
    {
      File replacement("unix-none", db, kMainDb);  // the name now leads to another file
      ASSERT_EQ(replacement.openRc(), TAVRIN_OK);
    }
    ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_MOVED, &moved), TAVRIN_OK);
    // The name exists again, so looking for it is not enough; it must still lead to the inode that
    // is open.
    EXPECT_EQ(moved, 1);
  }
}

TEST(UnixFile, FileControls) {
  TempDir dir;
  File f("unix", dir.file("db"), kMainDb);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  char* name = nullptr;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_VFS_NAMES, &name), TAVRIN_OK);
  EXPECT_STREQ(name, "unix");
  // The control hands over an allocated string, and the caller has to free it.
  tavrin3_free(name);

  // A flag of -1 only asks: the present setting is written over it. The KEEP_LOG steps below show
  // both uses, asking, setting to 1 and asking again.
  int flag = -1;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_SAFE_OVERWRITE, &flag), TAVRIN_OK);
  EXPECT_EQ(flag, 1);  // on unless the name says psow=0
  EXPECT_EQ(tavrin3OsDeviceCharacteristics(f.get()), TAVRIN_DEVCAP_SAFE_OVERWRITE);
  EXPECT_EQ(tavrin3OsSectorSize(f.get()), 4096);
  flag = -1;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_KEEP_LOG, &flag), TAVRIN_OK);
  EXPECT_EQ(flag, 0);
  flag = 1;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_KEEP_LOG, &flag), TAVRIN_OK);
  flag = -1;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_KEEP_LOG, &flag), TAVRIN_OK);
  EXPECT_EQ(flag, 1);

  char* temp = nullptr;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_TEMP_NAME, &temp), TAVRIN_OK);
  ASSERT_NE(temp, nullptr);
  EXPECT_NE(strstr(temp, "/nirvat_"), nullptr) << temp;
  tavrin3_free(temp);
  // An op that the file does not answer gives this code, which differs from an error in carrying
  // it out.
  EXPECT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_PRAGMA, nullptr), TAVRIN_UNKNOWN_OP);
}

TEST(UnixFile, PsowParameterOfAUriName) {
  TempDir dir;
  const std::string base = dir.file("db");
  std::string withParams = base;
  withParams.push_back(0);
  withParams += "psow";
  withParams.push_back(0);
  withParams += "off";
  // The URI flag says that key and value strings follow the path's terminating zero; here they
  // read psow, off.
  File f("unix", withParams, kMainDb | TAVRIN_OPEN_URI);  // File appends the closing zeros
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  // The same call gives TAVRIN_DEVCAP_SAFE_OVERWRITE for a name without the parameter, as the test
  // before this one checks.
  EXPECT_EQ(tavrin3OsDeviceCharacteristics(f.get()), 0);
}

TEST(UnixFile, MemoryMappedFetch) {
  TempDir dir;
  File f("unix", dir.file("db"), kMainDb);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  const std::vector<u8> data = pattern(8192, 9);
  ASSERT_EQ(tavrin3OsWrite(f.get(), data.data(), 8192, 0), TAVRIN_OK);
  // A non-null start value, so the null found afterwards must have been stored by the call.
  void* p = reinterpret_cast<void*>(1);
  ASSERT_EQ(tavrin3OsFetch(f.get(), 0, 4096, &p), TAVRIN_OK);
  EXPECT_EQ(p, nullptr);  // mapping is off by default

  i64 limit = 1 << 20;
  ASSERT_EQ(tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_MAP_SIZE, &limit), TAVRIN_OK);
  EXPECT_EQ(limit, 0);  // the old limit comes back
  ASSERT_EQ(tavrin3OsFetch(f.get(), 4096, 4096, &p), TAVRIN_OK);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(0, memcmp(p, data.data() + 4096, 4096));
  // Each pointer handed out counts as in use of the mapping until it is given back.
  ASSERT_EQ(tavrin3OsUnfetch(f.get(), 4096, p), TAVRIN_OK);
  void* beyond = nullptr;
  // The range would end at 8000 + 4096 = 12096, beyond the 8192 bytes mapped. That is no error:
  // the call succeeds with a null pointer, and the caller has to read the bytes instead.
  ASSERT_EQ(tavrin3OsFetch(f.get(), 8000, 4096, &beyond), TAVRIN_OK);
  EXPECT_EQ(beyond, nullptr);  // past the mapped size

  // Reads inside the mapping come from it, the rest from the descriptor.
  const std::vector<u8> more = pattern(4096, 11);
  ASSERT_EQ(tavrin3OsWrite(f.get(), more.data(), 4096, 8192), TAVRIN_OK);
  std::vector<u8> back(8192);
  // Bytes 4096 to 8191 lie in the mapping and 8192 to 12287 after it, so this one read has to join
  // both sources at the right place in the buffer.
  ASSERT_EQ(tavrin3OsRead(f.get(), back.data(), 8192, 4096), TAVRIN_OK);
  EXPECT_EQ(0, memcmp(back.data(), data.data() + 4096, 4096));
  EXPECT_EQ(0, memcmp(back.data() + 4096, more.data(), 4096));
  // A negative offset is a read error, never a copy from before the mapping.
  log_capture::Capture log;
  EXPECT_EQ(tavrin3OsRead(f.get(), back.data(), 4096, -4096), TAVRIN_IO_ERROR_READ);
  EXPECT_EQ(log.count("(" + std::to_string(EINVAL) + ") read(", TAVRIN_IO_ERROR_READ), 1) << log.text();
  ASSERT_EQ(tavrin3OsUnfetch(f.get(), 0, nullptr), TAVRIN_OK);
}

TEST(UnixFile, NeverUsesStandardDescriptors) {
  TempDir dir;
  const std::string name = dir.file("db");
  // Empties the stdio buffers, so the child does not inherit output that both processes could then
  // print.
  fflush(nullptr);
  // Closing descriptor 0 affects the whole process, so it is done in a child.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(0);  // the next descriptor the system hands out is 0
    log_capture::Capture log;
    File f("unix", name, kMainDb | TAVRIN_OPEN_EXCLUSIVE);
    const int fd = reinterpret_cast<UnixFile*>(f.get())->fd;
    const bool warned =
        log.count("attempt to open \"" + name + "\" as file descriptor 0", TAVRIN_WARNING) == 1;
    // A failed expectation in the child would not reach the parent, so the verdict travels as the
    // exit status. _exit also skips the destructors, which would otherwise remove the directory
    // the parent still owns.
    _exit(f.openRc() == TAVRIN_OK && fd > 2 && warned ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child ended normally, not by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

namespace {

// Hides only the random device; other files still open as usual.
int denyUrandom(const char* path, int flags, int mode) {
  if (strcmp(path, "/dev/urandom") == 0) {
    errno = ENOENT;
    return -1;
  }
  return open(path, flags, mode);
}

TEST(UnixRandomness, FallbackNeverWritesPastTheBuffer) {
  tavrin3_vfs* vfs = tavrin3_vfs_find("unix");
  char buf[20];
  EXPECT_EQ(vfs->xRandomness(vfs, 16, buf), 16);
  SyscallOverride o("open", denyUrandom);
  memset(buf, 0x7f, sizeof buf);
  // Eight bytes of time and four of process id make 12, fewer than the 16 asked for, and the
  // return value says so. The last four bytes are zero, not the 0x7f filled in before.
  EXPECT_EQ(vfs->xRandomness(vfs, 16, buf), 12);  // time and process id
  const pid_t pid = getpid();
  EXPECT_EQ(0, memcmp(buf + 8, &pid, 4));
  EXPECT_EQ(std::vector<char>(buf + 12, buf + 16), std::vector<char>(4, 0));
  memset(buf, 0x7f, sizeof buf);
  // Room for only 4 bytes: neither the whole time nor the process id fits, and the 16 guard bytes
  // after them must keep their 0x7f.
  EXPECT_EQ(vfs->xRandomness(vfs, 4, buf), 4);
  EXPECT_EQ(std::vector<char>(buf + 4, buf + 20), std::vector<char>(16, 0x7f));
}

// A forked child shares its parent's generator state; its first open reseeds it, so the two
// processes never draw the same bytes (temporary names, salts).
TEST(UnixRandomness, AForkedChildReseedsAtItsFirstOpen) {
  TempDir dir;
  u8 warm[16];
  // Seeds the generator before the fork. Otherwise each process would seed its own later, and the
  // test would pass without any reseeding at the open.
  tavrin3_randomness(int(sizeof warm), warm);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    u8 drawn[8] = {};
    {
      File f("unix", dir.file("db"), kMainDb);
      if (f.openRc() != TAVRIN_OK) _exit(1);
    }
    tavrin3_randomness(int(sizeof drawn), drawn);
    _exit(write(pipeFds[1], drawn, sizeof drawn) == ssize_t(sizeof drawn) ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies early makes the read below return end of
  // file; left open, the read would wait forever.
  close(pipeFds[1]);
  u8 mine[8] = {};
  u8 childs[8] = {};
  // Draws as many bytes as the child did, from the state both had at the fork. Without the reseed
  // the two results would be equal.
  tavrin3_randomness(int(sizeof mine), mine);
  EXPECT_EQ(read(pipeFds[0], childs, sizeof childs), ssize_t(sizeof childs));
  close(pipeFds[0]);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(0, memcmp(mine, childs, sizeof mine));
}

TEST(UnixFile, WarnsAboutUnlinkedAndMultiplyLinkedDatabases) {
  TempDir dir;
  const std::string db = dir.file("db");
  {
    File f("unix", db, kMainDb);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
    // Added while the file is open, so it is the next open that finds two links.
    ASSERT_EQ(link(db.c_str(), dir.file("alias").c_str()), 0);
  }
  // Starts after the first file has closed, so only what the later opens and closes log is
  // counted.
  log_capture::Capture log;
  {
    File f("unix", db, kMainDb);
    EXPECT_EQ(log.count("multiple links to file: " + db, TAVRIN_WARNING), 1) << log.text();
    // Brings the link count back to one, so the close at the end of this scope has only the rename
    // to report.
    ASSERT_EQ(unlink(dir.file("alias").c_str()), 0);
    ASSERT_EQ(rename(db.c_str(), dir.file("moved").c_str()), 0);
  }
  EXPECT_EQ(log.count("file renamed while open: " + db, TAVRIN_WARNING), 1) << log.text();
  {
    File f("unix", dir.file("moved"), kMainDb);
    // The name goes while the file is open, and the warning is looked for after the scope has
    // closed it.
    ASSERT_EQ(unlink(dir.file("moved").c_str()), 0);
  }
  EXPECT_EQ(log.count("file unlinked while open: " + dir.file("moved"), TAVRIN_WARNING), 1) << log.text();

  // Databases deleted on close (named or not) are unlinked on purpose: no warning at all.
  log.clear();
  {
    File named("unix", dir.file("scratch"), kMainDb | TAVRIN_OPEN_DELETE_ON_CLOSE);
    File anonymous("unix", "", kMainDb);
    ASSERT_EQ(named.openRc(), TAVRIN_OK);
    ASSERT_EQ(anonymous.openRc(), TAVRIN_OK);
  }
  EXPECT_EQ(log.count("", TAVRIN_WARNING), 0) << log.text();
}

}  // namespace

namespace {

// Every replaced call fails with EIO.
int failInt1(const void*) {
  errno = EIO;
  return -1;
}
int failInt2(const void*, const void*) {
  errno = EIO;
  return -1;
}
char* failGetcwd(char*, size_t) {
  errno = EIO;
  // getcwd reports failure with a null pointer, not with -1.
  return nullptr;
}
void* failMmap(void*, size_t, int, int, int, off_t) {
  errno = EIO;
  // mmap's failure value is not null, so a caller testing for null would miss it.
  return MAP_FAILED;
}

// A failing system call: the code the operation returns and the call named in its log line
// ("" when the failure is not logged).
TEST(UnixFile, SystemCallFailuresGiveTheirCodeAndLogLine) {
  struct Case {
    const char* syscall;
    tavrin3_syscall_ptr replacement;
    int (*operation)(File& f, const std::string& dir);
    int want;
    const char* logged;
    // Kept apart from the returned code because they need not agree in principle: a failed mmap is
    // logged, yet the operation succeeds.
    int logCode;
  };
  const auto asPtr = [](auto f) { return reinterpret_cast<tavrin3_syscall_ptr>(f); };
  const Case cases[] = {
      {"ftruncate", asPtr(failInt2),
       [](File& f, const std::string&) { return tavrin3OsTruncate(f.get(), 10); }, TAVRIN_IO_ERROR_TRUNCATE,
       "ftruncate", TAVRIN_IO_ERROR_TRUNCATE},
      {"fstat", asPtr(failInt2),
       [](File& f, const std::string&) {
         i64 n = 0;
         return tavrin3OsFileSize(f.get(), &n);
       },
       TAVRIN_IO_ERROR_FSTAT, "", 0},
      {"unlink", asPtr(failInt1),
       [](File& f, const std::string&) { return tavrin3OsDelete(f.vfs(), f.name(), 0); },
       TAVRIN_IO_ERROR_DELETE, "unlink", TAVRIN_IO_ERROR_DELETE},
      {"getcwd", asPtr(failGetcwd),
       [](File& f, const std::string&) {
         char out[512];
         // Only a relative name needs the working directory. The lstat case passes an absolute
         // one, so it does not depend on getcwd.
         return tavrin3OsFullPathname(f.vfs(), "relative", 512, out);
       },
       TAVRIN_CANNOT_OPEN, "getcwd", TAVRIN_CANNOT_OPEN},
      {"lstat", asPtr(failInt2),
       [](File& f, const std::string&) {
         char out[512];
         return tavrin3OsFullPathname(f.vfs(), f.name(), 512, out);
       },
       TAVRIN_CANNOT_OPEN, "lstat", TAVRIN_CANNOT_OPEN},
      {"mmap", asPtr(failMmap),
       [](File& f, const std::string&) {
         i64 limit = 1 << 20;
         void* p = nullptr;
         int rc = tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_MAP_SIZE, &limit);
         if (rc == TAVRIN_OK) rc = tavrin3OsFetch(f.get(), 0, 100, &p);
         // A negative limit asks for the present one. Had the failed mmap left mapping on, the 1
         // MiB set above would come back instead of 0.
         limit = -1;
         if (rc == TAVRIN_OK && tavrin3OsFileControl(f.get(), TAVRIN_FILECTL_MAP_SIZE, &limit) == TAVRIN_OK &&
             limit == 0 && !p) {
           return TAVRIN_OK;  // not an error: mapping is simply off for this file now
         }
         return TAVRIN_ERROR;
       },
       TAVRIN_OK, "mmap", TAVRIN_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.syscall);
    TempDir dir;
    File f("unix", dir.file("db"), kMainDb);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
    // Gives the file contents to truncate and to map. It runs before the capture and the override,
    // so the setup neither fails nor logs into the result.
    ASSERT_EQ(tavrin3OsWrite(f.get(), "0123456789abcdef", 16, 0), TAVRIN_OK);
    log_capture::Capture log;
    {
      SyscallOverride o(c.syscall, c.replacement);
      EXPECT_EQ(c.operation(f, dir.path()), c.want);
    }
    if (*c.logged) {
      // The leading number is the errno set by the failing replacements: EIO is 5.
      EXPECT_EQ(log.count(std::string("(5) ") + c.logged + "(", c.logCode), 1) << log.text();
    } else {
      EXPECT_EQ(log.count("os_unix"), 0) << log.text();
    }
  }
}

}  // namespace
