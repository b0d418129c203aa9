// The seed files of the B-tree fuzz target (test/fuzz/corpus/btree_fuzz/*.seed): sound
// databases in the layout the target mutates (table at page 2, index at 3, more tables after),
// so that fuzzing starts past the header. FuzzSeeds.DISABLED_Regenerate writes them again
// (run with --gtest_also_run_disabled_tests).
#include <dirent.h>

#include "btree/btree_test_util.h"

using namespace btree_test;

namespace {

std::string seedDir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../test/fuzz/corpus/btree_fuzz";
}

struct SeedKind {
  const char* name;
  int pageSize;
  int autoVacuum;
  bool withFreelist;
};

const SeedKind kSeeds[] = {
    {"plain512.seed", 512, BTREE_AUTOVACUUM_NONE, false},
    {"freelist1024.seed", 1024, BTREE_AUTOVACUUM_NONE, true},
    {"autovacuum512.seed", 512, BTREE_AUTOVACUUM_FULL, true},
    {"incremental1024.seed", 1024, BTREE_AUTOVACUUM_INCR, true},
};

// Writes one seed: a table of rows (some spilling onto overflow pages), an index of records, and
// two more small tables.
void writeSeed(const std::string& path, const SeedKind& k) {
  std::remove(path.c_str());
  BtreeHandle h;
  KeyInfoHandle ki;
  ASSERT_EQ(openBtree(path, &h.p, Options{k.pageSize, 0, k.autoVacuum}), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Pgno roots[4] = {};
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &roots[0], BTREE_INTKEY), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &roots[1], BTREE_BLOBKEY), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &roots[2], BTREE_INTKEY), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &roots[3], BTREE_INTKEY), TAVRIN_OK);
  {
    Cursor t, i, t2, t3;
    ASSERT_EQ(t.open(h.p, roots[0], BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(i.open(h.p, roots[1], BTREE_WRCSR, ki.info), TAVRIN_OK);
    ASSERT_EQ(t2.open(h.p, roots[2], BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(t3.open(h.p, roots[3], BTREE_WRCSR), TAVRIN_OK);
    for (int r = 1; r <= 30; r++) {
      int size = r % 7 == 0 ? 3 * k.pageSize : 10 + (r * 37) % 90;
      ASSERT_EQ(insertRow(t.get(), r, payload(static_cast<u32>(r), size)), TAVRIN_OK);
      ASSERT_EQ(insertIndex(i.get(), indexRecord(r * 3, payload(static_cast<u32>(r), r % 9 == 0 ? k.pageSize : 12))),
                TAVRIN_OK);
      if (r <= 10) {
        ASSERT_EQ(insertRow(t2.get(), r, payload(static_cast<u32>(r + 100), 40)), TAVRIN_OK);
        ASSERT_EQ(insertRow(t3.get(), r * 10, payload(static_cast<u32>(r + 200), 20)), TAVRIN_OK);
      }
    }
    if (k.withFreelist) {
      for (int r = 2; r <= 30; r += 3) {
        int res = 0;
        ASSERT_EQ(tavrin3BtreeTableMoveto(t.get(), r, 0, &res), TAVRIN_OK);
        ASSERT_EQ(res, 0);
        ASSERT_EQ(tavrin3BtreeDelete(t.get(), 0), TAVRIN_OK);
      }
    }
  }
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

TEST(FuzzSeeds, DISABLED_Regenerate) {
  for (const SeedKind& k : kSeeds) writeSeed(seedDir() + "/" + k.name, k);
}

// Every committed seed opens, holds the trees the fuzz target works on and checks clean.
TEST(FuzzSeeds, CommittedSeedsAreSoundDatabases) {
  TempDir dir;
  int seen = 0;
  for (const SeedKind& k : kSeeds) {
    std::vector<u8> bytes;
    {
      FILE* f = std::fopen((seedDir() + "/" + k.name).c_str(), "rb");
      ASSERT_NE(f, nullptr) << k.name;
      int c;
      while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<u8>(c));
      std::fclose(f);
    }
    ASSERT_EQ(bytes.size() % static_cast<size_t>(k.pageSize), 0u) << k.name;
    // Work on a copy: the seed itself stays as committed.
    std::string copy = dir.file(k.name);
    FILE* out = std::fopen(copy.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);
    BtreeHandle h;
    ASSERT_EQ(openBtree(copy, &h.p, Options{k.pageSize, 0, k.autoVacuum}), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 0, nullptr), TAVRIN_OK);
    EXPECT_EQ(btreeGetPageSize(h.p), k.pageSize) << k.name;
    EXPECT_EQ(btreeGetAutoVacuum(h.p), k.autoVacuum) << k.name;
    std::vector<Pgno> roots = {1};
    for (Pgno r = 2; r <= btreeLastPage(h.p) && roots.size() < 8; r++) roots.push_back(r);
    u32 freePages = 0;
    btreeGetMeta(h.p, BTREE_FREE_PAGE_COUNT, &freePages);
    EXPECT_EQ(freePages > 0, k.withFreelist && k.autoVacuum != BTREE_AUTOVACUUM_FULL) << k.name;
    int rc = 0;
    Pgno table = k.autoVacuum ? 3 : 2;
    EXPECT_GE(readTable(h.p, table, &rc).size(), 20u) << k.name;
    EXPECT_EQ(rc, TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
    seen++;
  }
  EXPECT_EQ(seen, 4);
}

}  // namespace
