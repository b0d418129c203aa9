// Seek shortcuts and the cursor state they may reuse: an index seek that starts on the last leaf,
// the "next rowid" step of table seeks, and moves that must forget the parsed cell, the overflow
// page list and the valid-key flag of the previous position.
#include <map>
#include <random>
#include <set>

#include "btree/btree_test_util.h"

using namespace btree_test;

namespace {

// Index entries (k, blob) whose blobs share a long prefix and differ only in their last byte,
// which lies on an overflow page.
std::string tailRecord(i64 k, int tail, int size = 1500) {
  std::string blob = payload(7, size);
  blob.back() = static_cast<char>(tail);
  return indexRecord(k, blob);
}

// Index seeks from the last leaf compare their first spilled probe against its own overflow
// pages, not against those the cursor cached for the entry it stood on.
TEST(SeekShortcut, IndexSeekFromTheLastLeafReadsEachProbesOwnOverflowChain) {
  TempDir dir;
  BtreeHandle h;
  KeyInfoHandle ki;
  ASSERT_EQ(openBtree(dir.file("i.db"), &h.p, Options{1024, 0, 0}), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Pgno root = 0;
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &root, BTREE_BLOBKEY), TAVRIN_OK);
  Cursor cur;
  ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR, ki.info), TAVRIN_OK);
  // Earlier leaves, then a last leaf that starts with a short entry and holds spilled entries
  // with tails 10, 20, ..., 60 (appends fill the last leaf in order).
  for (int k = 0; k < 40; k++) {
    ASSERT_EQ(insertIndex(cur.get(), indexRecord(k, payload(k, 150))), TAVRIN_OK);
  }
  ASSERT_EQ(insertIndex(cur.get(), indexRecord(50, "")), TAVRIN_OK);
  for (int t = 10; t <= 60; t += 10) {
    ASSERT_EQ(insertIndex(cur.get(), tailRecord(50, t)), TAVRIN_OK);
  }
  ASSERT_EQ(integrity(h.p, {1, root}), "");
  int empty = 0;
  ASSERT_EQ(btreeLast(cur.get(), &empty), TAVRIN_OK);
  ASSERT_GT(cur.get()->depth, 0);
  BtreePage* last = cur.get()->page;
  ASSERT_GE(last->cellCount, 3);
  // The shortcut needs a first cell held wholly on the leaf that sorts before the probes.
  ParsedCell first;
  btreeParseCell(last, 0, &first);
  ASSERT_EQ(first.localSize, first.payloadSize);

  // Every present entry is found exactly, every absent one between its neighbours, each time
  // after reading the last entry's payload (which fills the cursor's overflow page list).
  for (int t = 5; t <= 65; t += 5) {
    ASSERT_EQ(btreeLast(cur.get(), &empty), TAVRIN_OK);
    ASSERT_TRUE(currentPayload(cur.get()) == tailRecord(50, 60));
    ASSERT_TRUE(cur.get()->curFlags & BTCF_VALID_OVFL);
    std::string want = tailRecord(50, t);
    int res = 7;
    ASSERT_EQ(seekIndex(cur.get(), ki.info, want, &res), TAVRIN_OK);
    std::string got = currentPayload(cur.get());
    if (t % 10 == 0 && t <= 60) {
      EXPECT_EQ(res, 0) << t;
      EXPECT_TRUE(got == want) << t;
    } else {
      EXPECT_NE(res, 0) << t;
      EXPECT_TRUE(got != want) << t;
      if (res < 0) {
        EXPECT_TRUE(got < want) << t;
      } else {
        EXPECT_TRUE(got > want) << t;
      }
    }
  }
  // Inserting the absent ones through the same shortcut keeps the index in order.
  for (int t = 15; t <= 65; t += 10) {
    ASSERT_EQ(btreeLast(cur.get(), &empty), TAVRIN_OK);
    ASSERT_TRUE(currentPayload(cur.get()) == tailRecord(50, 60));
    ASSERT_EQ(insertIndex(cur.get(), tailRecord(50, t)), TAVRIN_OK);
  }
  ASSERT_EQ(integrity(h.p, {1, root}), "");
  int rc = 0;
  std::vector<std::string> all = readIndex(h.p, root, ki.info, &rc);
  ASSERT_EQ(rc, TAVRIN_OK);
  // Index order: by k, then by the blob's bytes.
  std::set<std::pair<i64, std::string>> keys;
  for (int k = 0; k < 40; k++) keys.insert({k, payload(k, 150)});
  keys.insert({50, ""});
  for (int t = 10; t <= 65; t += 5) {
    std::string blob = payload(7, 1500);
    blob.back() = static_cast<char>(t);
    keys.insert({50, blob});
  }
  std::vector<std::string> want;
  for (auto& e : keys) want.push_back(indexRecord(e.first, e.second));
  EXPECT_TRUE(all == want);
}

// After an insert the cursor stands on the new entry: reading it must not use the overflow
// pages of the entry it stood on before.
TEST(SeekShortcut, AnInsertedEntryIsReadThroughItsOwnOverflowChain) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("t.db"), &h.p, &root, Options{4096, 0, 0}), TAVRIN_OK);
  Cursor cur;
  ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
  ASSERT_EQ(insertRow(cur.get(), 10, payload(1, 9000)), TAVRIN_OK);
  for (i64 key : {i64{5}, i64{20}}) {
    std::string data = payload(static_cast<u32>(key), 9000);
    InsertPayload x{};
    x.key = key;
    x.data = data.data();
    x.dataLength = static_cast<int>(data.size());
    // The seek ends on row 10, whose payload (and so its overflow chain) is read.
    int res = 0;
    ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), key, 0, &res), TAVRIN_OK);
    ASSERT_NE(res, 0);
    ASSERT_EQ(btreeIntegerKey(cur.get()), 10);
    ASSERT_TRUE(currentPayload(cur.get()) == payload(1, 9000));
    ASSERT_EQ(tavrin3BtreeInsert(cur.get(), &x, 0, res), TAVRIN_OK);
    ASSERT_EQ(cur.get()->state, CURSOR_VALID);
    EXPECT_EQ(btreeIntegerKey(cur.get()), key);
    EXPECT_TRUE(currentPayload(cur.get()) == data) << key;
  }
}

// Sequential seeks by rowid step to the next entry, within a leaf and across leaves, without
// descending from the root again, whether or not the row was read in between.
TEST(SeekShortcut, SequentialRowidSeeksStepWithoutDescending) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("s.db"), &h.p, &root, Options{1024, 0, 0}), TAVRIN_OK);
  {
    Cursor w;
    ASSERT_EQ(w.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    for (int i = 1; i <= 500; i++) {
      ASSERT_EQ(insertRow(w.get(), i, payload(static_cast<u32>(i), 60)), TAVRIN_OK);
    }
  }
  Cursor cur;
  ASSERT_EQ(cur.open(h.p, root, 0), TAVRIN_OK);
  int res = 7;
  ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 1, 0, &res), TAVRIN_OK);
  ASSERT_EQ(res, 0);
  u32 before = btreeCursorDescents(cur.get());
  for (int i = 2; i <= 500; i++) {
    ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), i, 0, &res), TAVRIN_OK);
    ASSERT_EQ(res, 0);
    ASSERT_EQ(btreeIntegerKey(cur.get()), i);
    if (i % 2) {
      ASSERT_TRUE(currentPayload(cur.get()) == payload(static_cast<u32>(i), 60));
    }
  }
  EXPECT_EQ(btreeCursorDescents(cur.get()), before);
  // Past the last row the step fails and the seek descends once to report the position.
  ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 501, 0, &res), TAVRIN_OK);
  EXPECT_LT(res, 0);
  EXPECT_EQ(btreeIntegerKey(cur.get()), 500);
  // A gap is no "next rowid" and takes the descent.
  ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 100, 0, &res), TAVRIN_OK);
  u32 mid = btreeCursorDescents(cur.get());
  ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), 102, 0, &res), TAVRIN_OK);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(btreeCursorDescents(cur.get()), mid + 1);
}

}  // namespace

namespace {

int cacheHits(Btree* p) {
  int n = 0;
  tavrin3PagerCacheStat(btreePager(p), TAVRIN_DB_STATUS_CACHE_HIT, 1, &n);
  return n;
}

// A read cursor keeps the interior pages of earlier paths: random seeks through them fetch only
// the leaf from the page cache. Changes to the tree by another cursor, and commits that move
// pages (auto-vacuum), make it let go of them first, so every seek still finds the right row.
TEST(SeekShortcut, ReadCursorsKeepInteriorPagesAndLetGoBeforeTheTreeChanges) {
  TempDir dir;
  BtreeHandle h;
  Pgno root = 0;
  ASSERT_EQ(openWithTable(dir.file("h.db"), &h.p, &root, Options{1024, 0, BTREE_AUTOVACUUM_FULL}), TAVRIN_OK);
  Pgno other = 0;
  ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &other, BTREE_INTKEY), TAVRIN_OK);
  std::map<i64, std::string> rows;
  {
    Cursor w, o;
    ASSERT_EQ(w.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    ASSERT_EQ(o.open(h.p, other, BTREE_WRCSR), TAVRIN_OK);
    for (int i = 1; i <= 3000; i++) {
      rows[i] = payload(static_cast<u32>(i), 30 + i % 50);
      ASSERT_EQ(insertRow(w.get(), i, rows[i]), TAVRIN_OK);
      ASSERT_EQ(insertRow(o.get(), i, payload(static_cast<u32>(i), 200)), TAVRIN_OK);
    }
  }
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  Cursor r;
  ASSERT_EQ(r.open(h.p, root, 0), TAVRIN_OK);
  std::mt19937 rng(5);
  auto seekAll = [&](int n) {
    for (int k = 0; k < n; k++) {
      i64 key = 1 + static_cast<i64>(rng() % 3000);
      int res = 7;
      ASSERT_EQ(tavrin3BtreeTableMoveto(r.get(), key, 0, &res), TAVRIN_OK);
      if (rows.count(key)) {
        ASSERT_EQ(res, 0) << key;
        ASSERT_TRUE(currentPayload(r.get()) == rows[key]) << key;
      } else {
        ASSERT_NE(res, 0) << key;
      }
    }
  };
  seekAll(300);  // every interior page has been on some path by now
  (void)cacheHits(h.p);  // from zero
  seekAll(200);
  ASSERT_GT(r.get()->depth, 1);
  // One page-cache fetch per seek (the leaf) at most, not one per level.
  EXPECT_LE(cacheHits(h.p), 200);
  // A write cursor on the same tree changes it under the read cursor, with balancing.
  {
    Cursor w;
    ASSERT_EQ(w.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
    for (int i = 1; i <= 3000; i += 3) {
      int res = 0;
      ASSERT_EQ(tavrin3BtreeTableMoveto(w.get(), i, 0, &res), TAVRIN_OK);
      ASSERT_EQ(tavrin3BtreeDelete(w.get(), 0), TAVRIN_OK);
      rows.erase(i);
      if (i % 7 == 0) seekAll(3);
    }
    for (int i = 3001; i <= 3600; i++) {
      rows[i] = payload(static_cast<u32>(i), 90);
      ASSERT_EQ(insertRow(w.get(), i, rows[i]), TAVRIN_OK);
    }
  }
  seekAll(300);
  // Emptying the other tree frees pages that the auto-vacuum commit moves into its place.
  ASSERT_EQ(tavrin3BtreeClearTable(h.p, other, nullptr), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 0, nullptr), TAVRIN_OK);
  seekAll(300);
  r.close();
  // A small cache gives a cursor no held pages: they would stay pinned beyond its size.
  btreeSetCacheSize(h.p, 10);
  ASSERT_EQ(r.open(h.p, root, 0), TAVRIN_OK);
  seekAll(100);
  EXPECT_EQ(r.get()->interior, nullptr);
  r.close();
  EXPECT_EQ(integrity(h.p, {1, root, other}), "");
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

}  // namespace
