// Test fixture pieces shared by the pager tests: a scratch directory, a small client that drives
// a pager the way the B-tree layer does (page 1 held for the whole transaction), and page
// images that say which page and which version they are.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "pager/pager.h"

namespace pager_test {


// A fresh directory, removed with its files at the end. `inMemory` puts it on /dev/shm when
// that exists, for tests whose thousands of syncs would otherwise wait for the disk.
struct TempDir {
  std::string path;
  explicit TempDir(bool inMemory = false) {
    std::string tmpl = (inMemory && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    tmpl += "/tavrin_pager_XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "cannot remove " << path;
    }
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

inline bool fileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}
inline i64 fileSize(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 ? st.st_size : -1;
}
inline std::vector<u8> readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}
inline void writeFile(const std::string& name, const std::vector<u8>& data) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The bytes of page `pgno` at version `v`. Page 1 keeps bytes 0..99 for the header the pager
// maintains (change counter at 24 and 92, version number at 96), so only bytes 100.. carry data.
inline void fillPage(u8* data, int pageSize, Pgno pgno, int v) {
  for (int i = 0; i < pageSize; i++) data[i] = static_cast<u8>((pgno * 31 + v * 7 + i * 13 + (i >> 8)) & 0xff);
  if (pgno == 1) std::memset(data, 0, 100);
}
inline bool pageIs(const u8* data, int pageSize, Pgno pgno, int v) {
  std::vector<u8> want(static_cast<size_t>(pageSize));
  fillPage(want.data(), pageSize, pgno, v);
  const int from = pgno == 1 ? 100 : 0;
  return std::memcmp(data + from, want.data() + from, static_cast<size_t>(pageSize - from)) == 0;
}

// A pager driven like the B-tree layer drives it.
struct Client {
  Pager* pager = nullptr;
  CachedPage* page1 = nullptr;
  int pageSize = 1024;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  [[nodiscard]] int open(const std::string& name, tavrin3_vfs* vfs = nullptr, int mode = 0, int flags = 0,
                         int size = 1024) {
    if (vfs == nullptr) vfs = tavrin3_vfs_find(nullptr);
    if (flags == 0) flags = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB;
    int rc = tavrin3PagerOpen(vfs, &pager, name.empty() ? nullptr : name.c_str(), 16, mode, flags, nullptr);
    if (rc != TAVRIN_OK) return rc;
    u32 ps = static_cast<u32>(size);
    rc = tavrin3PagerSetPagesize(pager, &ps, -1);
    pageSize = static_cast<int>(ps);
    return rc;
  }
  void close() {
    if (page1) tavrin3PagerUnref(page1);
    page1 = nullptr;
    if (pager) tavrin3PagerClose(pager, nullptr);
    pager = nullptr;
  }
  // Starts a read transaction and holds page 1, as an open B-tree transaction does.
  [[nodiscard]] int read() {
    if (page1) return TAVRIN_OK;
    int rc = tavrin3PagerSharedLock(pager);
    if (rc == TAVRIN_OK) rc = tavrin3PagerGet(pager, 1, &page1, 0);
    return rc;
  }
  [[nodiscard]] int begin(int exclusive = 0) {
    int rc = read();
    if (rc == TAVRIN_OK) rc = tavrin3PagerBegin(pager, exclusive, 0);
    return rc;
  }
  // Writes version v of page pgno.
  [[nodiscard]] int put(Pgno pgno, int v) {
    CachedPage* pg = nullptr;
    int rc = tavrin3PagerGet(pager, pgno, &pg, 0);
    if (rc != TAVRIN_OK) return rc;
    rc = tavrin3PagerWrite(pg);
    if (rc == TAVRIN_OK) fillPage(static_cast<u8*>(tavrin3PagerGetData(pg)), pageSize, pgno, v);
    tavrin3PagerUnref(pg);
    return rc;
  }
  [[nodiscard]] int commit() {
    int rc = tavrin3PagerCommitPhaseOne(pager, nullptr, 0);
    if (rc == TAVRIN_OK) rc = tavrin3PagerCommitPhaseTwo(pager);
    return rc;
  }
  [[nodiscard]] int rollback() { return tavrin3PagerRollback(pager); }
  // Releases page 1: ends the read transaction.
  void end() {
    if (page1) tavrin3PagerUnref(page1);
    page1 = nullptr;
  }
  // The version of page pgno (-1 when it matches none of 0..maxV, -2 on error).
  int version(Pgno pgno, int maxV = 64) {
    CachedPage* pg = nullptr;
    if (tavrin3PagerGet(pager, pgno, &pg, 0) != TAVRIN_OK) return -2;
    int found = -1;
    for (int v = 0; v <= maxV && found < 0; v++) {
      if (pageIs(static_cast<u8*>(tavrin3PagerGetData(pg)), pageSize, pgno, v)) found = v;
    }
    tavrin3PagerUnref(pg);
    return found;
  }
  int pageCount() {
    int n = 0;
    tavrin3PagerPagecount(pager, &n);
    return n;
  }
};

// Writes versions of pages 1..n (one transaction) into a fresh database.
inline void createDb(const std::string& name, Pgno n, int v = 0, int pageSize = 1024) {
  Client c;
  ASSERT_EQ(c.open(name, nullptr, 0, 0, pageSize), TAVRIN_OK);
  ASSERT_EQ(c.begin(), TAVRIN_OK);
  for (Pgno p = 1; p <= n; p++) {
    ASSERT_EQ(c.put(p, v), TAVRIN_OK);
  }
  ASSERT_EQ(c.commit(), TAVRIN_OK);
}

}  // namespace pager_test
