#include "vm/mem_btree.h"

#include <gtest/gtest.h>

#include <string>

#include "btree/btree_test_util.h"
#include "vm/mem_testing.h"

namespace {

using namespace btree_test;

TEST(MemFromBtree, CopiesAcrossOverflowPagesAndBoundsByTheDatabaseSize) {
  TempDir dir;
  BtreeHandle h;
  ASSERT_EQ(openBtree(dir.file("m.db"), &h.p, Options{1024, 0, 0}), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Pgno root = 0;
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &root, BTREE_INTKEY), TAVRIN_OK);
  const std::string data = payload(9, 3000);  // local part on the leaf, the rest on 3 overflow pages
  Cursor cur;
  ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
  ASSERT_EQ(insertRow(cur.get(), 5, data), TAVRIN_OK);
  int res = 1;
  ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 5, 0, &res), TAVRIN_OK);
  ASSERT_EQ(res, 0);
  const u64 dbBytes = tavrin3BtreeMaxRecordSize(cur.get());
  ASSERT_EQ(dbBytes, 1024u * btreeLastPage(h.p));

  Cell m;
  struct Case {
    u32 offset, amount;
    int rc;
  };
  const Case cases[] = {
      {0, 3000, TAVRIN_OK},            // the whole payload
      {100, 1500, TAVRIN_OK},          // from the local part into the second overflow page
      {2999, 1, TAVRIN_OK},            // the last byte
      {0, 0, TAVRIN_OK},               // nothing
      {2990, 20, TAVRIN_MALFORMED},    // past the payload, inside the database
      {static_cast<u32>(dbBytes) - 5, 10, TAVRIN_MALFORMED},  // past the database
      {0xFFFFFFF0u, 0x20, TAVRIN_MALFORMED},                  // offset + amount wraps 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.amount);
    ASSERT_EQ(tavrin3VdbeMemFromBtree(cur.get(), c.offset, c.amount, m.get()), c.rc);
    if (c.rc != TAVRIN_OK) {
      EXPECT_EQ(m->flags, MEM_Null);
      continue;
    }
    EXPECT_EQ(m->flags, MEM_Blob);
    ASSERT_EQ(m->length, static_cast<int>(c.amount));
    EXPECT_EQ(std::string(m->data, c.amount), data.substr(c.offset, c.amount));
    EXPECT_EQ(m->data[c.amount], 0);
  }
}

}  // namespace
