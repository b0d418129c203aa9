// Byte images of the file format, worked out by hand from the layout rules: a fresh database,
// a cell spilling to one overflow page, the freelist trunk limits and a pointer-map page; and
// the page-1 checks that reject a file.
#include <fstream>
#include <iterator>

#include "btree/btree_test_util.h"

using namespace btree_test;

namespace {

std::vector<u8> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<u8>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

u32 get4(const std::vector<u8>& f, size_t at) {
  return static_cast<u32>(f[at]) << 24 | static_cast<u32>(f[at + 1]) << 16 | static_cast<u32>(f[at + 2]) << 8 | f[at + 3];
}

// Creates an empty database of the given page size (one committed write transaction).
void createEmpty(const std::string& path, const Options& o) {
  BtreeHandle h;
  ASSERT_EQ(openBtree(path, &h.p, o), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

TEST(FileFormat, FreshDatabaseHeaderAndEmptySchemaRoot) {
  TempDir dir;
  std::string path = dir.file("a.db");
  createEmpty(path, Options{1024, 0, 0});
  std::vector<u8> f = readFile(path);
  ASSERT_EQ(f.size(), 1024u);
  const u8 expected[] = {
      'T', 'a', 'v', 'r', 'i', 'n', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0,  // magic
      0x04, 0x00,                                                                    // page size 1024
      1, 1, 0, 64, 32, 32,                                                           // versions, reserve, fractions
  };
  for (size_t i = 0; i < sizeof(expected); i++) {
    EXPECT_EQ(f[i], expected[i]) << "byte " << i;
  }
  EXPECT_EQ(get4(f, 28), 1u);                   // one page
  EXPECT_EQ(get4(f, 32), 0u);                   // no freelist
  EXPECT_EQ(get4(f, 36), 0u);
  EXPECT_EQ(get4(f, 24), get4(f, 92));          // size field valid for this change counter
  EXPECT_NE(get4(f, 24), 0u);
  for (size_t i = 40; i < 92; i++) EXPECT_EQ(f[i], 0) << "byte " << i;  // meta values and reserved
  // Page 1's tree header at offset 100: empty table leaf, content starting at the page end.
  const u8 leaf[] = {0x0d, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00};
  for (size_t i = 0; i < sizeof(leaf); i++) {
    EXPECT_EQ(f[100 + i], leaf[i]) << "byte " << 100 + i;
  }
}

TEST(FileFormat, LargestPageSizeAndContentStartWrapToZero) {
  TempDir dir;
  std::string path = dir.file("b.db");
  createEmpty(path, Options{65536, 0, 0});
  std::vector<u8> f = readFile(path);
  ASSERT_EQ(f.size(), 65536u);
  EXPECT_EQ(f[16], 0x00);
  EXPECT_EQ(f[17], 0x01);
  EXPECT_EQ(f[105], 0x00);  // content start 65536 is stored as 0
  EXPECT_EQ(f[106], 0x00);
}

TEST(FileFormat, AutoVacuumFlagAndReservedBytesInHeader) {
  TempDir dir;
  std::string path = dir.file("c.db");
  createEmpty(path, Options{1024, 40, BTREE_AUTOVACUUM_INCR});
  std::vector<u8> f = readFile(path);
  EXPECT_EQ(f[20], 40);
  EXPECT_EQ(get4(f, 52), 1u);  // auto-vacuum
  EXPECT_EQ(get4(f, 64), 1u);  // incremental
  // The empty root's content starts at the usable size, 1024 - 40.
  EXPECT_EQ(f[105] << 8 | f[106], 984);
}

TEST(FileFormat, PayloadOf5000BytesKeeps908LocallyAndFillsOneOverflowPage) {
  TempDir dir;
  std::string path = dir.file("d.db");
  std::string data = payload(7, 5000);
  Pgno root = 0;
  {
    BtreeHandle h;
    ASSERT_EQ(openBtree(path, &h.p, Options{4096, 0, 0}), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &root, BTREE_INTKEY), TAVRIN_OK);
    {
      Cursor cur;
      ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
      ASSERT_EQ(insertRow(cur.get(), 1, data), TAVRIN_OK);
    }
    ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  }
  ASSERT_EQ(root, 2u);
  std::vector<u8> f = readFile(path);
  ASSERT_EQ(f.size(), 3u * 4096);
  const size_t leaf = 4096;
  // One cell of 2 (size 5000 = a7 08) + 1 (rowid) + 908 + 4 = 915 bytes at 4096 - 915 = 3181 = 0x0c6d.
  const u8 header[] = {0x0d, 0x00, 0x00, 0x00, 0x01, 0x0c, 0x6d, 0x00, 0x0c, 0x6d};
  for (size_t i = 0; i < sizeof(header); i++) {
    EXPECT_EQ(f[leaf + i], header[i]) << "byte " << i;
  }
  const size_t cell = leaf + 3181;
  EXPECT_EQ(f[cell], 0xa7);
  EXPECT_EQ(f[cell + 1], 0x08);
  EXPECT_EQ(f[cell + 2], 0x01);
  EXPECT_EQ(std::memcmp(data.data(), &f[cell + 3], 908), 0);
  EXPECT_EQ(get4(f, cell + 3 + 908), 3u);  // first overflow page
  const size_t ovfl = 2 * 4096;
  EXPECT_EQ(get4(f, ovfl), 0u);  // last page of the chain
  EXPECT_EQ(std::memcmp(data.data() + 908, &f[ovfl + 4], 4092), 0);
}

TEST(FileFormat, PointerMapOfSmallAutoVacuumDatabase) {
  TempDir dir;
  std::string path = dir.file("e.db");
  {
    BtreeHandle h;
    Pgno root = 0;
    ASSERT_EQ(openWithTable(path, &h.p, &root, Options{1024, 0, BTREE_AUTOVACUUM_FULL}), TAVRIN_OK);
    ASSERT_EQ(root, 3u);  // page 2 is the first pointer-map page
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(insertRow(cur.get(), 1, payload(1, 1500)), TAVRIN_OK);  // spills to page 4
    ASSERT_EQ(ptrmapPageno(h.p->bt, 206), 2u);
    ASSERT_EQ(ptrmapPageno(h.p->bt, 207), 207u);  // U / 5 + 1 = 205 pages per map page
    ASSERT_EQ(ptrmapPageno(h.p->bt, 208), 207u);
    cur.close();
    ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  }
  std::vector<u8> f = readFile(path);
  ASSERT_EQ(f.size(), 4u * 1024);
  EXPECT_EQ(get4(f, 52), 3u);  // largest root page
  const size_t map = 1024;
  const u8 entries[] = {1, 0, 0, 0, 0,   // page 3: a root
                        3, 0, 0, 0, 3};  // page 4: first overflow page of a cell on page 3
  for (size_t i = 0; i < sizeof(entries); i++) {
    EXPECT_EQ(f[map + i], entries[i]) << "byte " << i;
  }
  for (size_t i = sizeof(entries); i < 1024; i++) {
    ASSERT_EQ(f[map + i], 0) << "byte " << i;
  }
}

TEST(FileFormat, FreelistTrunkTakesAtMostQuarterPageMinusEightLeaves) {
  TempDir dir;
  std::string path = dir.file("f.db");
  BtreeHandle h;
  ASSERT_EQ(openBtree(path, &h.p, Options{512, 0, 0}), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  SharedBtree* bt = h.p->bt;
  // Pages 2..123 are handed out by growing the file, then freed in order.
  for (Pgno want = 2; want <= 123; want++) {
    BtreePage* page;
    Pgno pgno;
    ASSERT_EQ(allocateBtreePage(bt, &page, &pgno, 0, ALLOC_ANY), TAVRIN_OK);
    ASSERT_EQ(pgno, want);
    releasePage(page);
  }
  for (Pgno pg = 2; pg <= 123; pg++) {
    ASSERT_EQ(freePage2(bt, nullptr, pg), TAVRIN_OK);
  }
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  h.close();
  std::vector<u8> f = readFile(path);
  EXPECT_EQ(get4(f, 32), 123u);  // the page freed after the trunk filled up is the first trunk
  EXPECT_EQ(get4(f, 36), 122u);
  const size_t first = 122 * 512;
  EXPECT_EQ(get4(f, first), 2u);      // next trunk
  EXPECT_EQ(get4(f, first + 4), 0u);  // no leaves
  const size_t second = 1 * 512;
  EXPECT_EQ(get4(f, second), 0u);
  EXPECT_EQ(get4(f, second + 4), 120u);  // 512 / 4 - 8
  for (u32 i = 0; i < 120; i++) {
    EXPECT_EQ(get4(f, second + 8 + 4 * i), 3 + i);
  }
}

TEST(FileFormat, PageOneChecks) {
  struct Case {
    const char* what;
    size_t offset;
    u8 value;
    int want;
  };
  const Case cases[] = {
      {"magic", 3, 'x', TAVRIN_NOT_A_DB},
      {"read version 3", 19, 3, TAVRIN_NOT_A_DB},
      {"fraction", 21, 63, TAVRIN_NOT_A_DB},
      {"leaf fraction", 23, 31, TAVRIN_NOT_A_DB},
      {"page size 256", 16, 0x01, TAVRIN_NOT_A_DB},
      {"usable size 479", 20, 33, TAVRIN_NOT_A_DB},
      {"write version 3 reads fine", 18, 3, TAVRIN_OK},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.file("g.db");
    createEmpty(path, Options{512, 0, 0});
    std::vector<u8> f = readFile(path);
    f[c.offset] = c.value;
    if (c.offset == 16) f[17] = 0;
    writeFile(path, f);
    BtreeHandle h;
    ASSERT_EQ(openBtree(path, &h.p, Options{512, 0, 0}), TAVRIN_OK);
    EXPECT_EQ(tavrin3BtreeBeginTrans(h.p, 0, nullptr), c.want) << c.what;
    if (c.want == TAVRIN_OK) {
      // A write version above 2 leaves the file readable but not writable.
      ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
      EXPECT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_READ_ONLY) << c.what;
    }
  }
}

TEST(FileFormat, SizeFieldBeyondTheFileIsCorruptUnlessStale) {
  for (bool stale : {false, true}) {
    TempDir dir;
    std::string path = dir.file("h.db");
    createEmpty(path, Options{512, 0, 0});
    std::vector<u8> f = readFile(path);
    f.resize(5 * 512);
    f[31] = 10;                // claims 10 pages; the file has 5
    if (stale) f[95] ^= 0xff;  // bytes 92..95 no longer match the change counter
    writeFile(path, f);
    BtreeHandle h;
    ASSERT_EQ(openBtree(path, &h.p, Options{512, 0, 0}), TAVRIN_OK);
    int rc = tavrin3BtreeBeginTrans(h.p, 0, nullptr);
    if (stale) {
      ASSERT_EQ(rc, TAVRIN_OK);
      EXPECT_EQ(btreeLastPage(h.p), 5u);
      ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
    } else {
      EXPECT_EQ(rc, TAVRIN_MALFORMED);
    }
  }
}

TEST(FileFormat, PageSize512WithMoreThan32ReservedBytesBecomes1024) {
  TempDir dir;
  BtreeHandle h;
  ASSERT_EQ(openBtree(dir.file("i.db"), &h.p, Options{4096, 0, 0}), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeSetPageSize(h.p, 512, 40, 0), TAVRIN_OK);
  EXPECT_EQ(btreeGetPageSize(h.p), 1024);
  EXPECT_EQ(btreeGetReserve(h.p), 40);
}

}  // namespace
