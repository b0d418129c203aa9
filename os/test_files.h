// Helpers for the os tests: a scratch directory under TMPDIR, opening files through a named VFS,
// and replacing one system-call table entry for the length of a scope.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "os/os.h"

namespace os_test {

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrin-os-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    char* made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An open file of some VFS; closed at the end of the scope. The name must outlive it, so the
// object keeps its own copy (followed by the two zero bytes a VFS may look past).
class File {
 public:
  File(const char* vfsName, const std::string& name, int flags) : vfs_(tavrin3_vfs_find(vfsName)) {
    name_.assign(name.begin(), name.end());
    name_.push_back(0);
    name_.push_back(0);
    storage_.reset(new std::max_align_t[size_t(vfs_->fileSize) / sizeof(std::max_align_t) + 1]());
    rc_ = tavrin3OsOpen(vfs_, name.empty() ? nullptr : name_.data(), get(), flags, &outFlags_);
  }
  ~File() { tavrin3OsClose(get()); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  tavrin3_file* get() { return reinterpret_cast<tavrin3_file*>(storage_.get()); }
  tavrin3_vfs* vfs() { return vfs_; }
  int openRc() const { return rc_; }
  int outFlags() const { return outFlags_; }
  void close() { tavrin3OsClose(get()); }
  const char* name() const { return name_.data(); }

 private:
  tavrin3_vfs* vfs_;
  std::vector<char> name_;
  std::unique_ptr<std::max_align_t[]> storage_;
  int rc_ = -1;
  int outFlags_ = 0;
};

inline constexpr int kMainDb = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB;
inline constexpr int kJournal = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_JOURNAL;

// Replaces entry `name` of the Unix system-call table until the end of the scope.
class SyscallOverride {
 public:
  template <typename F>
  SyscallOverride(const char* name, F f) : vfs_(tavrin3_vfs_find("unix")), name_(name) {
    EXPECT_EQ(vfs_->xSetSystemCall(vfs_, name, reinterpret_cast<tavrin3_syscall_ptr>(f)), TAVRIN_OK);
  }
  ~SyscallOverride() { (void)vfs_->xSetSystemCall(vfs_, name_, nullptr); }
  SyscallOverride(const SyscallOverride&) = delete;
  SyscallOverride& operator=(const SyscallOverride&) = delete;

 private:
  tavrin3_vfs* vfs_;
  const char* name_;
};

}  // namespace os_test
