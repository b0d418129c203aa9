// Out of memory at every allocation of opening, fetching, writing, committing and rolling back:
// each failing run returns TAVRIN_NO_MEMORY, frees everything it took, and leaves the database
// in its old or its new state.
#include <gtest/gtest.h>

#include "pager/pager_test_util.h"
#include "test/support/fault_malloc.h"

namespace {

using namespace pager_test;

// After a run: the file holds the old (0) or the new (1) version of every page, consistently.
void expectOldOrNew(const std::string& db, Pgno oldPages, Pgno newPages) {
  fault_malloc::disarm();
  Client c;
  ASSERT_EQ(c.open(db), TAVRIN_OK);
  ASSERT_EQ(c.read(), TAVRIN_OK);
  const int v = c.version(2);
  ASSERT_TRUE(v == 0 || v == 1);
  EXPECT_EQ(c.pageCount(), static_cast<int>(v == 0 ? oldPages : newPages));
  for (Pgno p = 1; p <= oldPages; p++) {
    EXPECT_EQ(c.version(p), v) << p;
  }
}

TEST(OutOfMemory, OpenFetchWriteCommit) {
  TempDir dir;
  const std::string base = dir.file("base.db");
  createDb(base, 12, 0);
  const std::vector<u8> image = readFile(base);
  const std::string db = dir.file("a.db");
  int runs = fault_malloc::runUntilSuccess([&] {
    // Each run starts from the same 12-page file, whatever the previous one left behind.
    writeFile(db, image);
    int rc;
    {
      // The inner scope ends this client before expectOldOrNew opens the same file.
      Client c;
      rc = c.open(db);
      if (rc == TAVRIN_OK) {
        tavrin3PagerSetCacheSize(c.pager, 6);  // spills, so more journal segments
        rc = c.begin();
      }
      for (Pgno p = 1; p <= 16 && rc == TAVRIN_OK; p++) rc = c.put(p, 1);
      if (rc == TAVRIN_OK) rc = tavrin3PagerOpenSavepoint(c.pager, 1);
      // Writes the version page 3 already has, so the savepoint adds work without adding a third
      // possible outcome.
      if (rc == TAVRIN_OK) rc = c.put(3, 1);
      if (rc == TAVRIN_OK) rc = tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_RELEASE, 0);
      if (rc == TAVRIN_OK) rc = c.commit();
    }
    // Either 12 pages at version 0, or 16 after the commit took effect.
    expectOldOrNew(db, 12, 16);
    return rc;
  });
  EXPECT_GT(runs, 10);
}

TEST(OutOfMemory, RollbackAndSavepointRollback) {
  TempDir dir;
  const std::string base = dir.file("base.db");
  createDb(base, 12, 0);
  const std::vector<u8> image = readFile(base);
  const std::string db = dir.file("a.db");
  int runs = fault_malloc::runUntilSuccess([&] {
    writeFile(db, image);
    int rc;
    {
      Client c;
      rc = c.open(db);
      if (rc == TAVRIN_OK) rc = c.begin();
      for (Pgno p = 1; p <= 6 && rc == TAVRIN_OK; p++) rc = c.put(p, 1);
      // Opens two levels at once; rolling back to index 0 below undoes the writes made under both.
      if (rc == TAVRIN_OK) rc = tavrin3PagerOpenSavepoint(c.pager, 2);
      for (Pgno p = 4; p <= 9 && rc == TAVRIN_OK; p++) rc = c.put(p, 2);
      if (rc == TAVRIN_OK) rc = tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_ROLLBACK, 0);
      // Page 5 went from 1 to 2 after the savepoint, so anything but 1 means the rollback missed
      // it. The error code keeps such a run from counting as a success.
      if (rc == TAVRIN_OK && c.version(5) != 1) rc = TAVRIN_INTERNAL;
      if (rc == TAVRIN_OK) rc = c.rollback();
    }
    // The highest page written is 9, so the file keeps 12 pages in either state.
    expectOldOrNew(db, 12, 12);
    return rc;
  });
  EXPECT_GT(runs, 5);
}

TEST(OutOfMemory, TemporaryDatabaseSpillsToItsFile) {
  int runs = fault_malloc::runUntilSuccess([&] {
    Client c;
    int rc = c.open("");
    if (rc == TAVRIN_OK) {
      tavrin3PagerSetCacheSize(c.pager, 4);
      rc = c.begin();
    }
    // Thirty pages against a cache size of 4, all read back after the commit.
    for (Pgno p = 1; p <= 30 && rc == TAVRIN_OK; p++) rc = c.put(p, 1);
    if (rc == TAVRIN_OK) rc = c.commit();
    for (Pgno p = 1; p <= 30 && rc == TAVRIN_OK; p++) {
      if (c.version(p) != 1) rc = TAVRIN_INTERNAL;
    }
    return rc;
  });
  EXPECT_GT(runs, 5);
}

}  // namespace
