// Cursors: seeks at the edges, payload reads through overflow chains and their cache, the
// append fast path, and incremental blob writes refusing damaged chains.
#include "btree/btree_test_util.h"

using namespace btree_test;

namespace {

TEST(Cursor, EmptyTableSeekStepAndFirst) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("a.db"), &h.p, &root), TAVRIN_OK);
  Cursor cur;
  ASSERT_EQ(cur.open(h.p, root, 0), TAVRIN_OK);
  int res = 0;
  ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 5, 0, &res), TAVRIN_OK);
  EXPECT_EQ(res, -1);
  EXPECT_TRUE(btreeEof(cur.get()));
  EXPECT_EQ(btreeStepNext(cur.get()), TAVRIN_DONE);
  EXPECT_EQ(btreeStepPrev(cur.get()), TAVRIN_DONE);
  int empty = 0;
  ASSERT_EQ(btreeFirst(cur.get(), &empty), TAVRIN_OK);
  EXPECT_EQ(empty, 1);
  ASSERT_EQ(btreeLast(cur.get(), &empty), TAVRIN_OK);
  EXPECT_EQ(empty, 1);
  char buf[4];
  EXPECT_EQ(tavrin3BtreePayloadChecked(cur.get(), 0, 1, buf), TAVRIN_ABORTED);
}

TEST(Cursor, SeekingAnInteriorKeyEndsOnTheLeafEntry) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("b.db"), &h.p, &root, Options{512, 0, 0}), TAVRIN_OK);
  Cursor cur;
  ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
  for (int i = 1; i <= 100; i++) {
    ASSERT_EQ(insertRow(cur.get(), 2 * i, payload(static_cast<u32>(i), 40)), TAVRIN_OK);
  }
  // The first divider of the root is the largest rowid of its left subtree.
  BtreePage* rootPage = nullptr;
  ASSERT_EQ(getAndInitPage(h.p->bt, root, &rootPage, nullptr, 0), TAVRIN_OK);
  ASSERT_FALSE(rootPage->leaf);
  ParsedCell info;
  btreeParseCell(rootPage, 0, &info);
  releasePage(rootPage);
  i64 divider = info.key;
  // Even rowids 2..200 exist. A miss ends on a neighbour on the side the result names.
  for (i64 key : {divider, divider + 1, divider - 1, i64{0}, i64{201}, i64{2}, i64{200}}) {
    int res = 7;
    ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), key, 0, &res), TAVRIN_OK);
    EXPECT_TRUE(cur.get()->page->leaf) << key;
    i64 on = btreeIntegerKey(cur.get());
    if (key % 2 == 0 && key >= 2 && key <= 200) {
      EXPECT_EQ(res, 0) << key;
      EXPECT_EQ(on, key);
    } else if (res < 0) {
      EXPECT_EQ(on, key - 1) << key;
    } else {
      EXPECT_GT(res, 0) << key;
      EXPECT_EQ(on, key + 1 < 2 ? 2 : key + 1) << key;
    }
  }
  // Stepping backwards from the first entry of a leaf crosses into the previous leaf.
  int res = 0;
  ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), divider + 2, 0, &res), TAVRIN_OK);
  ASSERT_EQ(btreeStepPrev(cur.get()), TAVRIN_OK);
  EXPECT_EQ(btreeIntegerKey(cur.get()), divider);
}

TEST(Cursor, PayloadReadsUseAndFillTheOverflowCache) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("c.db"), &h.p, &root, Options{4096, 0, 0}), TAVRIN_OK);
  std::string data = payload(3, 20000);  // 3632 bytes local, 4 overflow pages of 4092
  {
    Cursor w;
    ASSERT_EQ(w.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(insertRow(w.get(), 1, data), TAVRIN_OK);
  }
  Cursor cur;
  ASSERT_EQ(cur.open(h.p, root, 0), TAVRIN_OK);
  int empty = 0;
  ASSERT_EQ(btreeFirst(cur.get(), &empty), TAVRIN_OK);
  char buf[32];
  ASSERT_EQ(tavrin3BtreePayloadChecked(cur.get(), 10000, 11, buf), TAVRIN_OK);
  EXPECT_EQ(std::string(buf, 11), data.substr(10000, 11));
  // The chain up to the second overflow page is now known; the pages after it are not.
  ASSERT_NE(cur.get()->overflow, nullptr);
  EXPECT_NE(cur.get()->overflow[0], 0u);
  EXPECT_NE(cur.get()->overflow[1], 0u);
  EXPECT_EQ(cur.get()->overflow[2], 0u);
  // Across the boundary of the second and third overflow page, and up to the last byte.
  ASSERT_EQ(tavrin3BtreePayloadChecked(cur.get(), 3632 + 2 * 4092 - 5, 10, buf), TAVRIN_OK);
  EXPECT_EQ(std::string(buf, 10), data.substr(3632 + 2 * 4092 - 5, 10));
  ASSERT_EQ(tavrin3BtreePayloadChecked(cur.get(), 19990, 10, buf), TAVRIN_OK);
  EXPECT_EQ(std::string(buf, 10), data.substr(19990, 10));
  EXPECT_EQ(tavrin3BtreePayloadChecked(cur.get(), 19995, 10, buf), TAVRIN_MALFORMED);  // past the end
  EXPECT_EQ(currentPayload(cur.get()), data);
}

TEST(Cursor, AppendsLeaveEveryLeafButTheLastNearlyFull) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("d.db"), &h.p, &root, Options{1024, 0, 0}), TAVRIN_OK);
  Cursor cur;
  ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
  const int rowSize = 50;  // cells of 53 bytes
  for (int i = 1; i <= 2000; i++) {
    ASSERT_EQ(insertRow(cur.get(), i, payload(1, rowSize), BTREE_APPEND), TAVRIN_OK);
  }
  // Walk the leaves left to right: all but the last hold as many cells as fit.
  int empty = 0;
  ASSERT_EQ(btreeFirst(cur.get(), &empty), TAVRIN_OK);
  std::vector<int> freeBytes;
  Pgno last = 0;
  while (!btreeEof(cur.get())) {
    BtreePage* leaf = cur.get()->page;
    if (leaf->pgno != last) {
      ASSERT_EQ(btreeComputeFreeSpace(leaf), TAVRIN_OK);
      freeBytes.push_back(leaf->freeBytes);
      last = leaf->pgno;
    }
    int rc = btreeStepNext(cur.get());
    if (rc == TAVRIN_DONE) break;
    ASSERT_EQ(rc, TAVRIN_OK);
  }
  ASSERT_GT(freeBytes.size(), 50u);
  for (size_t i = 0; i + 1 < freeBytes.size(); i++) {
    EXPECT_LT(freeBytes[i], 53 + 2) << "leaf " << i;
  }
  EXPECT_EQ(integrity(h.p, {1, root}), "");
}

TEST(Cursor, BlobWriteRefusesAChainPointingAtPageOneOrATreePage) {
  for (bool atTree : {false, true}) {
    TempDir dir;
    BtreeHandle h;
    ASSERT_EQ(openBtree(dir.file("e.db"), &h.p, Options{1024, 0, 0}), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    Pgno root = 0, other = 0;
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &root, BTREE_INTKEY), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &other, BTREE_INTKEY), TAVRIN_OK);
    std::string data = payload(5, 3000);
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(insertRow(cur.get(), 1, data), TAVRIN_OK);
    int empty = 0;
    ASSERT_EQ(btreeFirst(cur.get(), &empty), TAVRIN_OK);
    getCellInfo(cur.get());
    // Point the cell's first overflow page at page 1 or at the other tree's root.
    int at = static_cast<int>(cur.get()->info.payload - cur.get()->page->data) + cur.get()->info.localSize;
    Pgno target = atTree ? other : 1;
    {
      BtreePage* t = nullptr;
      ASSERT_EQ(getAndInitPage(h.p->bt, other, &t, nullptr, 0), TAVRIN_OK);  // a live, decoded tree page
      releasePage(t);
    }
    ASSERT_EQ(tavrin3PagerWrite(cur.get()->page->dbPage), TAVRIN_OK);
    std::vector<u8> ptr = be32(target);
    std::memcpy(cur.get()->page->data + at, ptr.data(), 4);
    btreeIncrblobCursor(cur.get());
    CachedPage* page = nullptr;
    ASSERT_EQ(tavrin3PagerGet(h.p->bt->pager, target, &page, 0), TAVRIN_OK);
    std::vector<u8> before(static_cast<u8*>(tavrin3PagerGetData(page)), static_cast<u8*>(tavrin3PagerGetData(page)) + 1024);
    tavrin3PagerUnref(page);
    const char junk[16] = "xxxxxxxxxxxxxxx";
    EXPECT_EQ(tavrin3BtreePutData(cur.get(), 1000, 16, junk), TAVRIN_MALFORMED) << atTree;
    ASSERT_EQ(tavrin3PagerGet(h.p->bt->pager, target, &page, 0), TAVRIN_OK);
    EXPECT_EQ(std::memcmp(before.data(), tavrin3PagerGetData(page), 1024), 0) << "page " << target << " changed";
    tavrin3PagerUnref(page);
    cur.close();
    ASSERT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_OK, 0), TAVRIN_OK);
  }
}

TEST(Cursor, BlobWriteChangesThePayloadInPlace) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("f.db"), &h.p, &root, Options{1024, 0, 0}), TAVRIN_OK);
  std::string data = payload(5, 3000);
  Cursor cur, reader;
  ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
  ASSERT_EQ(insertRow(cur.get(), 1, data), TAVRIN_OK);
  int empty = 0;
  ASSERT_EQ(btreeFirst(cur.get(), &empty), TAVRIN_OK);
  const char text[] = "0123456789abcdef";
  ASSERT_EQ(tavrin3BtreePutData(cur.get(), 1010, 16, text), TAVRIN_OK);  // across local part and chain
  data.replace(1010, 16, text, 16);
  EXPECT_EQ(currentPayload(cur.get()), data);
  ASSERT_EQ(reader.open(h.p, root, 0), TAVRIN_OK);
  ASSERT_EQ(btreeFirst(reader.get(), &empty), TAVRIN_OK);
  EXPECT_EQ(tavrin3BtreePutData(reader.get(), 0, 1, text), TAVRIN_READ_ONLY);
}

}  // namespace

namespace {

TEST(Cursor, CopiedRowCellsInsertAsPreformattedCells) {
  for (int autoVacuum : {0, 1}) {
    TempDir dir;
    BtreeHandle h;
    ASSERT_EQ(openBtree(dir.file("g.db"), &h.p, Options{1024, 0, autoVacuum}), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    Pgno from = 0, to = 0;
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &from, BTREE_INTKEY), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &to, BTREE_INTKEY), TAVRIN_OK);
    std::map<i64, std::string> rows;
    {
      Cursor src, dst;
      ASSERT_EQ(src.open(h.p, from, BTREE_WRCSR), TAVRIN_OK);
      ASSERT_EQ(dst.open(h.p, to, BTREE_WRCSR), TAVRIN_OK);
      for (int i = 1; i <= 12; i++) {
        rows[i] = payload(static_cast<u32>(i), (i * 977) % 5000);
        ASSERT_EQ(insertRow(src.get(), i, rows[i]), TAVRIN_OK);
      }
      int empty = 0;
      ASSERT_EQ(btreeFirst(src.get(), &empty), TAVRIN_OK);
      while (!btreeEof(src.get())) {
        i64 key = btreeIntegerKey(src.get());
        ASSERT_EQ(btreeCopyRowCell(dst.get(), src.get(), key + 100), TAVRIN_OK);
        InsertPayload x{};
        x.key = key + 100;
        ASSERT_EQ(tavrin3BtreeInsert(dst.get(), &x, BTREE_PREFORMAT, 0), TAVRIN_OK);
        int rc = btreeStepNext(src.get());
        if (rc == TAVRIN_DONE) break;
        ASSERT_EQ(rc, TAVRIN_OK);
      }
    }
    int rc = 0;
    auto copied = readTable(h.p, to, &rc);
    ASSERT_EQ(copied.size(), rows.size());
    for (auto& [k, v] : rows) {
      EXPECT_EQ(copied[k + 100], v) << k;
    }
    EXPECT_EQ(integrity(h.p, {1, from, to}), "");
    ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  }
}

}  // namespace

namespace {

TEST(Insert, SameSizeOverwriteWritesOnlyWhatDiffers) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("h.db"), &h.p, &root, Options{1024, 0, 0}), TAVRIN_OK);
  std::string small = payload(1, 60), big = payload(2, 3000);
  {
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(insertRow(cur.get(), 1, small), TAVRIN_OK);
    ASSERT_EQ(insertRow(cur.get(), 2, big), TAVRIN_OK);
  }
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  auto writable = [&](Pgno pg) {
    CachedPage* page = tavrin3PagerLookup(h.p->bt->pager, pg);
    int w = page ? tavrin3PagerIswriteable(page) : 0;
    tavrin3PagerUnref(page);
    return w;
  };
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  {
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    // Equal bytes: no page of the row (leaf or overflow) becomes part of the transaction.
    ASSERT_EQ(insertRow(cur.get(), 1, small), TAVRIN_OK);
    ASSERT_EQ(insertRow(cur.get(), 2, big), TAVRIN_OK);
    EXPECT_FALSE(writable(root));
    for (Pgno pg = 3; pg <= btreeLastPage(h.p); pg++) {
      EXPECT_FALSE(writable(pg)) << pg;
    }
    // One byte differs in the overflow part: only that page is journaled.
    std::string changed = big;
    changed[2900] ^= 1;
    ASSERT_EQ(insertRow(cur.get(), 2, changed), TAVRIN_OK);
    EXPECT_FALSE(writable(root));
    int rc = 0;
    auto rows = readTable(h.p, root, &rc);
    EXPECT_EQ(rows[2], changed);
    EXPECT_EQ(rows[1], small);
  }
  EXPECT_EQ(integrity(h.p, {1, root}), "");
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

TEST(Insert, SecureDeleteZeroesFreedCells) {
  TempDir dir;
  BtreeHandle h;
  ASSERT_EQ(openBtree(dir.file("i.db"), &h.p, Options{1024, 0, 0}), TAVRIN_OK);
  EXPECT_EQ(btreeSecureDelete(h.p, 1), 1);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Pgno root = 0;
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &root, BTREE_INTKEY), TAVRIN_OK);
  Cursor cur;
  ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
  std::string secret(40, 'S');
  for (int i = 1; i <= 3; i++) {
    ASSERT_EQ(insertRow(cur.get(), i, secret), TAVRIN_OK);
  }
  int res = 0;
  ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 2, 0, &res), TAVRIN_OK);
  ASSERT_EQ(res, 0);
  ASSERT_EQ(tavrin3BtreeDelete(cur.get(), 0), TAVRIN_OK);
  BtreePage* page = nullptr;
  ASSERT_EQ(getAndInitPage(h.p->bt, root, &page, nullptr, 0), TAVRIN_OK);
  int found = 0;
  for (u32 i = 0; i + 40 <= 1024; i++) found += std::memcmp(page->data + i, secret.data(), 40) == 0;
  releasePage(page);
  EXPECT_EQ(found, 2);  // the two remaining rows; the deleted one is gone from the page
  cur.close();
  ASSERT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_OK, 0), TAVRIN_OK);
}

}  // namespace

namespace {

TEST(Cursor, OverflowPageNumberPastTheUsableAreaIsCorruption) {
  // Reserved bytes at the end of each page belong to no cell. Growing a spilled row's size by
  // four bytes lengthens its local part by four, so its overflow page number would be read from
  // the reserved bytes, where a valid page number has been planted.
  struct Op {
    const char* what;
    int (*run)(Btree* p, BtreeCursor* cur, Pgno other);
  };
  const Op ops[] = {
      {"read", [](Btree*, BtreeCursor* cur, Pgno) {
         char buf[8];
         return tavrin3BtreePayloadChecked(cur, 1500, 4, buf);
       }},
      {"same-size overwrite", [](Btree*, BtreeCursor* cur, Pgno) {
         getCellInfo(cur);  // a parsed cell of the same size takes the in-place path
         std::string data(1504, 'z');
         return insertRow(cur, 1, data);
       }},
      {"row-cell copy", [](Btree* p, BtreeCursor* cur, Pgno other) {
         Cursor dst;
         int rc = dst.open(p, other, BTREE_WRCSR);
         return rc != TAVRIN_OK ? rc : btreeCopyRowCell(dst.get(), cur, 7);
       }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.what);
    TempDir dir;
    BtreeHandle h;
    ASSERT_EQ(openBtree(dir.file("r.db"), &h.p, Options{1024, 8, 0}), TAVRIN_OK);  // usable 1016
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    Pgno root = 0, other = 0;
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &root, BTREE_INTKEY), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &other, BTREE_INTKEY), TAVRIN_OK);
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    // 1500 bytes keep 102 + 1398 mod 1012 = 488 locally; the cell (2 + 1 + 488 + 4 bytes) ends
    // at the usable size.
    ASSERT_EQ(insertRow(cur.get(), 1, payload(4, 1500)), TAVRIN_OK);
    int res = 1;
    ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 1, 0, &res), TAVRIN_OK);
    getCellInfo(cur.get());
    int cell = static_cast<int>(cur.get()->info.payload - cur.get()->page->data) - 3;
    ASSERT_EQ(cell + cur.get()->info.cellSize, 1016);
    Pgno ovfl = tavrin3Get4byte(cur.get()->page->data + 1012);
    cur.close();
    patchPage(h.p, root, cell, {0x80 | (1504 >> 7), 1504 & 0x7f});  // local part now 492 bytes
    patchPage(h.p, root, 1016, be32(ovfl));
    ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 1, 0, &res), TAVRIN_OK);
    ASSERT_EQ(res, 0);
    EXPECT_EQ(op.run(h.p, cur.get(), other), TAVRIN_MALFORMED);
    cur.close();
    ASSERT_EQ(tavrin3BtreeRollback(h.p, TAVRIN_OK, 0), TAVRIN_OK);
  }
}

TEST(Cursor, RowCellCopyRefusesASizeBeyondTheDatabase) {
  // A row claims 100 MB and its overflow chain loops on one page: streaming it would allocate
  // new pages until the file or the disk is full.
  TempDir dir;
  BtreeHandle h;
  ASSERT_EQ(openBtree(dir.file("l.db"), &h.p, Options{1024, 0, 0}), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Pgno from = 0, to = 0;
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &from, BTREE_INTKEY), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &to, BTREE_INTKEY), TAVRIN_OK);
  // Page `from` holds one hand-made cell: size varint, rowid 1, 102 + (P - 102) mod 1020 local
  // bytes, then the overflow page, which points at itself.
  const u32 claimed = 100u << 20;
  BtreePage* leaf = nullptr;
  ASSERT_EQ(getAndInitPage(h.p->bt, from, &leaf, nullptr, 0), TAVRIN_OK);
  u32 local = btreeLocalPayload(leaf, claimed);
  releasePage(leaf);
  BtreePage* loop = nullptr;
  Pgno loopNo = 0;
  ASSERT_EQ(allocateBtreePage(h.p->bt, &loop, &loopNo, 0, ALLOC_ANY), TAVRIN_OK);
  std::vector<u8> self = be32(loopNo);
  std::memcpy(loop->data, self.data(), 4);
  releasePage(loop);
  std::vector<u8> c(16);
  int n = tavrin3PutVarint(c.data(), claimed);
  c[static_cast<size_t>(n++)] = 1;
  c.resize(static_cast<size_t>(n) + local, 'q');
  c.insert(c.end(), self.begin(), self.end());
  int at = 1024 - static_cast<int>(c.size());
  patchPage(h.p, from, at, c);
  patchPage(h.p, from, 3, {0, 1, static_cast<u8>(at >> 8), static_cast<u8>(at & 0xff)});
  patchPage(h.p, from, 8, {static_cast<u8>(at >> 8), static_cast<u8>(at & 0xff)});
  Pgno sizeBefore = btreeLastPage(h.p);
  Cursor src, dst;
  ASSERT_EQ(src.open(h.p, from, 0), TAVRIN_OK);
  ASSERT_EQ(dst.open(h.p, to, BTREE_WRCSR), TAVRIN_OK);
  int empty = 1;
  ASSERT_EQ(btreeFirst(src.get(), &empty), TAVRIN_OK);
  ASSERT_EQ(btreePayloadSize(src.get()), claimed);
  EXPECT_EQ(btreeCopyRowCell(dst.get(), src.get(), 1), TAVRIN_MALFORMED);
  EXPECT_EQ(btreeLastPage(h.p), sizeBefore);
}

TEST(Cursor, APayloadLongerThanTheDatabaseIsCorruptionWithoutAllocating) {
  // One index cell claims a 2 GB record: saving the key would copy it whole, and reading past
  // the local part would size the overflow-page cache for four million pages.
  struct Op {
    const char* what;
    int (*run)(BtreeCursor* cur);
  };
  const Op ops[] = {
      {"save the position", [](BtreeCursor* cur) { return btreeSaveCursorPosition(cur); }},
      {"read past the local part", [](BtreeCursor* cur) {
         char buf[4];
         getCellInfo(cur);
         return tavrin3BtreePayloadChecked(cur, cur->info.localSize, 4, buf);
       }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.what);
    TempDir dir;
    BtreeHandle h;
    ASSERT_EQ(openBtree(dir.file("k.db"), &h.p, Options{1024, 0, 0}), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    KeyInfoHandle k;
    Pgno root = 0;
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &root, 0), TAVRIN_OK);
    const u32 claimed = 0x7ffffff0u;
    BtreePage* leaf = nullptr;
    ASSERT_EQ(getAndInitPage(h.p->bt, root, &leaf, nullptr, 0), TAVRIN_OK);
    u32 local = btreeLocalPayload(leaf, claimed);
    releasePage(leaf);
    std::vector<u8> c(16);
    int n = tavrin3PutVarint(c.data(), claimed);
    c.resize(static_cast<size_t>(n) + local, 0);
    std::vector<u8> next = be32(3);
    c.insert(c.end(), next.begin(), next.end());
    int at = 1024 - static_cast<int>(c.size());
    patchPage(h.p, root, at, c);
    patchPage(h.p, root, 3, {0, 1, static_cast<u8>(at >> 8), static_cast<u8>(at & 0xff)});
    patchPage(h.p, root, 8, {static_cast<u8>(at >> 8), static_cast<u8>(at & 0xff)});
    Cursor cur;
    ASSERT_EQ(cur.open(h.p, root, 0, k.info), TAVRIN_OK);
    int empty = 1;
    ASSERT_EQ(btreeFirst(cur.get(), &empty), TAVRIN_OK);
    int before = 0, used = 0, high = 0;
    ASSERT_EQ(tavrin3_status(TAVRIN_STATUS_MEMORY_USED, &before, &high, 1), TAVRIN_OK);
    EXPECT_EQ(op.run(cur.get()), TAVRIN_MALFORMED);
    ASSERT_EQ(tavrin3_status(TAVRIN_STATUS_MEMORY_USED, &used, &high, 0), TAVRIN_OK);
    EXPECT_LT(high - before, 1 << 20);
  }
}

TEST(Insert, DeletingARowWhoseOverflowPageLoopsOnItselfIsCorruption) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("o.db"), &h.p, &root, Options{1024, 0, 0}), TAVRIN_OK);
  Cursor cur;
  ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
  ASSERT_EQ(insertRow(cur.get(), 1, payload(8, 3000)), TAVRIN_OK);  // three overflow pages
  int res = 1;
  ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 1, 0, &res), TAVRIN_OK);
  getCellInfo(cur.get());
  Pgno first = tavrin3Get4byte(cur.get()->info.payload + cur.get()->info.localSize);
  cur.close();
  patchPage(h.p, first, 0, be32(first));
  u32 freeBefore = tavrin3Get4byte(&h.p->bt->page1->data[36]);
  ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 1, 0, &res), TAVRIN_OK);
  // Freeing the chain would put that page on the freelist three times.
  EXPECT_EQ(tavrin3BtreeDelete(cur.get(), 0), TAVRIN_MALFORMED);
  EXPECT_LE(tavrin3Get4byte(&h.p->bt->page1->data[36]), freeBefore + 1);
}

}  // namespace
