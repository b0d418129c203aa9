// The in-memory journal as a file: appends across chunks, rewriting the start, truncation by a
// write below the end, short reads, and the move to a real file past the spill threshold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pager/memjournal.h"
#include "pager/pager_test_util.h"

namespace {

using namespace pager_test;

struct Journal {
  std::vector<unsigned char> storage;
  tavrin3_file* f;
  explicit Journal(int threshold, const char* name = nullptr) {
    tavrin3_vfs* vfs = tavrin3_vfs_find(nullptr);
    storage.resize(static_cast<size_t>(std::max(vfs->fileSize, memjrnlSize())) + 8);
    f = reinterpret_cast<tavrin3_file*>(storage.data());
    const int flags = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_EXCLUSIVE |
                      (name ? 0 : TAVRIN_OPEN_DELETE_ON_CLOSE) | TAVRIN_OPEN_STATEMENT_JOURNAL;
    EXPECT_EQ(memjrnlOpen(vfs, name, f, flags, threshold), TAVRIN_OK);
  }
  ~Journal() {
    if (f->methods) f->methods->xClose(f);
  }
  int write(const std::string& s, i64 off) { return f->methods->xWrite(f, s.data(), static_cast<int>(s.size()), off); }
  std::string read(int n, i64 off, int* rc = nullptr) {
    std::string out(static_cast<size_t>(n), '?');
    int r = f->methods->xRead(f, out.data(), n, off);
    if (rc) *rc = r;
    return out;
  }
  i64 size() {
    tavrin3_int64 n = -1;
    EXPECT_EQ(f->methods->xFileSize(f, &n), TAVRIN_OK);
    return n;
  }
};

TEST(MemJournal, BehavesAsAFileAcrossChunks) {
  Journal j(-1);  // default 1016-byte chunks, never spills
  ASSERT_TRUE(memjrnlIsInMemory(j.f));
  std::string big;
  for (int i = 0; i < 3000; i++) big.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(j.write(big, 0), TAVRIN_OK);
  ASSERT_EQ(j.write("XYZ", 3000), TAVRIN_OK);
  EXPECT_EQ(j.size(), 3003);
  EXPECT_EQ(j.read(10, 1010), big.substr(1010, 10));  // across a chunk boundary
  EXPECT_EQ(j.read(10, 1020), big.substr(1020, 10));  // sequential: from the remembered point
  EXPECT_EQ(j.read(3, 3000), "XYZ");
  // Reading past the end copies nothing and says so.
  int rc = 0;
  EXPECT_EQ(j.read(4, 3000, &rc), "????");
  EXPECT_EQ(rc, TAVRIN_IO_ERROR_SHORT_READ);
  // Rewriting the start keeps the rest (a header rewrite).
  ASSERT_EQ(j.write("HEAD", 0), TAVRIN_OK);
  EXPECT_EQ(j.size(), 3003);
  EXPECT_EQ(j.read(8, 0), "HEAD" + big.substr(4, 4));
  // A write below the end cuts the journal there first (a sub-journal reused after release).
  ASSERT_EQ(j.write("tail", 2040), TAVRIN_OK);
  EXPECT_EQ(j.size(), 2044);
  EXPECT_EQ(j.read(6, 2038), big.substr(2038, 2) + "tail");
  ASSERT_EQ(j.f->methods->xTruncate(j.f, 1016), TAVRIN_OK);
  EXPECT_EQ(j.size(), 1016);
  ASSERT_EQ(j.write("next", 1016), TAVRIN_OK);
  EXPECT_EQ(j.read(6, 1014), big.substr(1014, 2) + "next");
  ASSERT_EQ(j.f->methods->xTruncate(j.f, 0), TAVRIN_OK);
  EXPECT_EQ(j.size(), 0);
}

TEST(MemJournal, MovesToARealFileOnTheFirstWriteEndingPastTheThreshold) {
  TempDir dir;
  const std::string name = dir.file("spill-journal");
  Journal j(100, name.c_str());
  ASSERT_EQ(j.write(std::string(60, 'a'), 0), TAVRIN_OK);
  ASSERT_EQ(j.write(std::string(40, 'b'), 60), TAVRIN_OK);  // ends at 100: still in memory
  EXPECT_TRUE(memjrnlIsInMemory(j.f));
  EXPECT_FALSE(fileExists(name));
  ASSERT_EQ(j.write("c", 100), TAVRIN_OK);
  EXPECT_FALSE(memjrnlIsInMemory(j.f));
  EXPECT_EQ(fileSize(name), 101);
  EXPECT_EQ(j.read(101, 0), std::string(60, 'a') + std::string(40, 'b') + "c");
}

}  // namespace
