// Canonical path names with symbolic links, temporary names and the choice of their directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "os/os.h"
#include "os/test_files.h"
#include "os/unix_file.h"

namespace {

using os_test::File;
using os_test::TempDir;

struct Resolved {
  int rc;
  std::string path;
};

// The buffer starts as all zeros, so reading it back as a C string stays in bounds even if the
// call writes nothing. `size` is both the real buffer length and the limit passed on, which lets a
// test force an overflow: for a directory of n characters, "/sub/db" needs n + 7 plus the final
// zero, so n + 4 cannot hold it.
Resolved fullPath(const std::string& name, int size = TAVRIN_UNIX_MAX_PATHNAME) {
  tavrin3_vfs* vfs = tavrin3_vfs_find("unix");
  std::string out(size_t(size), '\0');
  const int rc = tavrin3OsFullPathname(vfs, name.c_str(), size, out.data());
  return {rc, std::string(out.c_str())};
}

// The directory, with any link in it resolved (TMPDIR itself may be a link).
std::string realDir(const TempDir& dir) {
  // With a null second argument realpath allocates the result, which has to be freed here. If it
  // fails, the function returns an empty string.
  char* real = realpath(dir.path().c_str(), nullptr);
  std::string s = real ? real : "";
  free(real);
  return s;
}

TEST(FullPathname, ResolvesDotsAndLinksElementByElement) {
  TempDir dir;
  const std::string root = realDir(dir);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  // A relative target counts from the directory that holds the link, not from the current
  // directory.
  ASSERT_EQ(symlink("sub", (root + "/rel").c_str()), 0);
  ASSERT_EQ(symlink((root + "/sub").c_str(), (root + "/abs").c_str()), 0);
  // From inside sub, "../sub/db" leads back to sub/db. No such file is created, so resolving has
  // to accept a link whose target is missing.
  ASSERT_EQ(symlink("../sub/db", (root + "/sub/up").c_str()), 0);
  ASSERT_EQ(symlink("loop2", (root + "/loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (root + "/loop2").c_str()), 0);

  struct Case {
    std::string name;
    int want;
    std::string path;  // expected result when the call succeeds
  };
  // In "/rel/../x", cancelling "rel/.." as text would give the same path but plain TAVRIN_OK. The
  // symbolic-link code shows that rel was looked up before ".." was applied.
  const Case cases[] = {
      {root + "/sub/db", TAVRIN_OK, root + "/sub/db"},
      {root + "//sub/./db", TAVRIN_OK, root + "/sub/db"},
      {root + "/sub/../sub/db", TAVRIN_OK, root + "/sub/db"},
      {root + "/rel/db", TAVRIN_OK_SYMBOLIC_LINK, root + "/sub/db"},
      {root + "/abs/db", TAVRIN_OK_SYMBOLIC_LINK, root + "/sub/db"},
      {root + "/sub/up", TAVRIN_OK_SYMBOLIC_LINK, root + "/sub/db"},
      {root + "/rel/../x", TAVRIN_OK_SYMBOLIC_LINK, root + "/x"},
      {root + "/missing/db", TAVRIN_OK, root + "/missing/db"},
      {root + "/loop1", TAVRIN_CANNOT_OPEN, ""},
      {"/..", TAVRIN_CANNOT_OPEN, ""},
      {"/", TAVRIN_CANNOT_OPEN, ""},  // shorter than two characters
  };
  for (const Case& c : cases) {
    const Resolved r = fullPath(c.name);
    EXPECT_EQ(r.rc, c.want) << c.name;
    if (c.want != TAVRIN_CANNOT_OPEN) {
      EXPECT_EQ(r.path, c.path) << c.name;
    }
  }
  // A result that does not fit the buffer fails rather than being cut.
  EXPECT_EQ(fullPath(root + "/sub/db", int(root.size()) + 4).rc, TAVRIN_CANNOT_OPEN);
}

TEST(FullPathname, RelativeNamesStartFromTheCurrentDirectory) {
  TempDir dir;
  // getcwd reports a path free of links, so the expected paths must be built from the resolved
  // directory.
  const std::string root = realDir(dir);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(root.c_str()), 0);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_EQ(symlink("sub", "rel"), 0);
  const Resolved plain = fullPath("db");
  const Resolved linked = fullPath("rel/db");
  // The current directory belongs to the whole process, so it is restored before the results are
  // compared.
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(plain.rc, TAVRIN_OK);
  EXPECT_EQ(plain.path, root + "/db");
  EXPECT_EQ(linked.rc, TAVRIN_OK_SYMBOLIC_LINK);
  EXPECT_EQ(linked.path, root + "/sub/db");
}

// Sets or clears an environment variable and the temporary-directory setting for a scope,
// re-reading the environment as start-up does.
class TempDirSettings {
 public:
  TempDirSettings() {
    for (int i = 0; i < 2; i++) {
      const char* v = getenv(kVars[i]);
      // Kept apart from the value so that a variable set to an empty string is not restored as
      // unset.
      had_[i] = v != nullptr;
      if (v) saved_[i] = v;
    }
    savedSetting_ = tavrin3_temp_directory;
  }
  // The variables go back first, because reread() has to see the original values.
  ~TempDirSettings() {
    for (int i = 0; i < 2; i++) {
      if (had_[i]) {
        setenv(kVars[i], saved_[i].c_str(), 1);
      } else {
        unsetenv(kVars[i]);
      }
    }
    tavrin3_temp_directory = savedSetting_;
    reread();
  }
  // A null argument removes that variable. The process-wide setting is left alone.
  void set(const char* tavrinTmpdir, const char* tmpdir) {
    tavrinTmpdir ? setenv("TAVRIN_TMPDIR", tavrinTmpdir, 1) : unsetenv("TAVRIN_TMPDIR");
    tmpdir ? setenv("TMPDIR", tmpdir, 1) : unsetenv("TMPDIR");
    reread();
  }
  static void reread() { EXPECT_EQ(tavrin3_os_init(), TAVRIN_OK); }

 private:
  static constexpr const char* kVars[2] = {"TAVRIN_TMPDIR", "TMPDIR"};
  bool had_[2] = {};
  std::string saved_[2];
  char* savedSetting_ = nullptr;
};

std::string tempName() {
  char buf[TAVRIN_UNIX_MAX_PATHNAME];
  // Filling with a nonzero byte makes the check for a second zero meaningful; in a cleared buffer
  // it would pass by accident.
  memset(buf, 'x', sizeof buf);
  const int rc = unixGetTempname(int(sizeof buf), buf);
  EXPECT_EQ(rc, TAVRIN_OK);
  if (rc != TAVRIN_OK) return "";
  EXPECT_EQ(buf[strlen(buf) + 1], 0) << "the name ends with two zero bytes";
  return buf;
}

TEST(TempName, PatternAndDirectoryChoice) {
  TempDir a;
  TempDir b;
  TempDirSettings settings;
  const std::regex shape("(.*)/nirvat_[0-9a-f]{1,16}");
  // The matches point into `name`, so they must be read before `name` is assigned again.
  std::smatch m;

  settings.set(a.path().c_str(), b.path().c_str());
  std::string name = tempName();
  ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
  EXPECT_EQ(m[1].str(), a.path());
  EXPECT_NE(tempName(), name);  // a fresh random part each time

  settings.set("/nonexistent-dir", b.path().c_str());  // unusable entries are skipped
  name = tempName();
  ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
  EXPECT_EQ(m[1].str(), b.path());

  const std::string file = a.file("plain-file");  // not a directory
  {
    File f("unix", file, os_test::kMainDb);
    ASSERT_EQ(f.openRc(), TAVRIN_OK);
  }
  settings.set(file.c_str(), nullptr);
  name = tempName();
  ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
  EXPECT_EQ(m[1].str(), "/var/tmp");  // the first fixed entry that exists here

  // The process-wide setting comes before everything else.
  std::string setting = b.path();
  // Only a pointer into `setting` is stored, so the string must stay alive and unchanged while
  // names are made.
  tavrin3_temp_directory = setting.data();
  name = tempName();
  ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
  EXPECT_EQ(m[1].str(), b.path());
}

TEST(TempName, TooSmallABufferIsAnError) {
  // "/nirvat_" with 16 digits already takes 24 characters, before the directory and the two
  // closing zeros.
  char buf[16];
  EXPECT_EQ(unixGetTempname(int(sizeof buf), buf), TAVRIN_ERROR);
}

TEST(TempName, NullNameOpensAFileThatIsAlreadyGone) {
  TempDir dir;
  TempDirSettings settings;
  settings.set(dir.path().c_str(), nullptr);
  File f("unix", "", TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_TEMP_JOURNAL);
  ASSERT_EQ(f.openRc(), TAVRIN_OK);
  struct stat st;
  // The name is gone, so the mode can only be read through the descriptor.
  ASSERT_EQ(fstat(reinterpret_cast<UnixFile*>(f.get())->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // private while it still had a name
  ASSERT_EQ(tavrin3OsWrite(f.get(), "abc", 3, 0), TAVRIN_OK);
  char back[3];
  ASSERT_EQ(tavrin3OsRead(f.get(), back, 3, 0), TAVRIN_OK);
  EXPECT_EQ(0, memcmp(back, "abc", 3));
  // Counted while `f` is still open, so a zero shows that the name was removed without waiting for
  // the close. The -A option includes hidden files but not "." and "..".
  const std::string listing = "ls -A '" + dir.path() + "' | wc -l";
  FILE* p = popen(listing.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int entries = -1;
  EXPECT_EQ(fscanf(p, "%d", &entries), 1);
  pclose(p);
  EXPECT_EQ(entries, 0);
}

}  // namespace
