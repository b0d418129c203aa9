// Model-based tests: random inserts, overwrites, deletes, seeks and scans on tables and indexes,
// mirrored in standard containers; after each batch the tree equals the model and the integrity
// checker reports nothing. Transactions commit or roll back at random; the file is reopened and
// checked again at the end.
#include <map>
#include <random>
#include <vector>

#include "btree/btree_test_util.h"

using namespace btree_test;

namespace {

struct ModelCase {
  int pageSize;
  int reserve;
  int autoVacuum;
  int maxPayload;  // payload sizes are drawn up to this (spanning the spill boundary)
  int steps;
  // Index entries of one k share their blob up to the last byte, which then differs (and lies
  // on an overflow page when the blob spills).
  int sharedPrefixes = 0;
};

// Payload sizes cluster around the local/overflow boundaries of the page size.
int drawSize(std::mt19937& rng, const ModelCase& c) {
  int u = c.pageSize - c.reserve;
  int boundaries[] = {0, 4, (u - 12) * 32 / 255 - 23, (u - 12) * 64 / 255 - 23, u - 35, u - 4, 2 * (u - 4)};
  int b = boundaries[rng() % 7];
  int n = b + static_cast<int>(rng() % 41) - 20;
  if (rng() % 4 == 0) n = static_cast<int>(rng() % static_cast<unsigned>(c.maxPayload));
  if (n < 0) n = 0;
  if (n > c.maxPayload) n = c.maxPayload;
  return n;
}

class TableModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(TableModel, MatchesModelAcrossCommitsRollbacksAndReopen) {
  const ModelCase c = GetParam();
  TempDir dir;
  std::string path = dir.file("t.db");
  Options o{c.pageSize, c.reserve, c.autoVacuum};
  BtreeHandle h;
  ASSERT_EQ(openBtree(path, &h.p, o), TAVRIN_OK);
  Btree* p = h.p;
  std::mt19937 rng(static_cast<unsigned>(c.pageSize * 7 + c.reserve * 3 + c.autoVacuum));
  ASSERT_EQ(tavrin3BtreeBeginTrans(p, 1, nullptr), TAVRIN_OK);
  Pgno root = 0;
  ASSERT_EQ(tavrin3BtreeCreateTable(p, &root, BTREE_INTKEY), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCommit(p), TAVRIN_OK);
  std::map<i64, std::string> committed, model;
  int stepsDone = 0;
  while (stepsDone < c.steps) {
    ASSERT_EQ(tavrin3BtreeBeginTrans(p, 1, nullptr), TAVRIN_OK);
    {
      Cursor cur;
      ASSERT_EQ(cur.open(p, root, BTREE_WRCSR), TAVRIN_OK);
      // Every third batch runs with the bulk-load hint (two-sibling redistribution).
      if (rng() % 3 == 0) btreeCursorHint(cur.get(), BTREE_HINT_BULKLOAD);
      int batch = 20 + static_cast<int>(rng() % 80);
      for (int i = 0; i < batch; i++, stepsDone++) {
        int op = static_cast<int>(rng() % 10);
        i64 key = static_cast<i64>(rng() % 400);
        if (op < 6) {
          std::string data = payload(static_cast<u32>(rng()), drawSize(rng, c));
          ASSERT_EQ(insertRow(cur.get(), key, data), TAVRIN_OK) << "insert " << key;
          model[key] = data;
        } else if (op < 9) {
          int res = 0;
          ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), key, 0, &res), TAVRIN_OK);
          if (res == 0) {
            ASSERT_EQ(tavrin3BtreeDelete(cur.get(), static_cast<u8>(rng() % 2 ? BTREE_SAVEPOSITION : 0)),
                      TAVRIN_OK);
            model.erase(key);
          } else {
            EXPECT_EQ(model.count(key), 0u);
          }
        } else {
          int res = 0;
          ASSERT_EQ(tavrin3BtreeTableMoveto(cur.get(), key, 0, &res), TAVRIN_OK);
          if (model.count(key)) {
            ASSERT_EQ(res, 0);
            EXPECT_EQ(currentPayload(cur.get()), model[key]);
          } else if (!btreeEof(cur.get())) {
            ASSERT_NE(res, 0);
            i64 got = btreeIntegerKey(cur.get());
            EXPECT_EQ(res < 0, got < key);
          }
        }
      }
    }
    ASSERT_EQ(integrity(p, {1, root}), "");
    int rc = 0;
    ASSERT_EQ(readTable(p, root, &rc), model);
    ASSERT_EQ(rc, TAVRIN_OK);
    if (rng() % 4 == 0) {
      ASSERT_EQ(tavrin3BtreeRollback(p, TAVRIN_OK, 0), TAVRIN_OK);
      model = committed;
    } else {
      ASSERT_EQ(tavrin3BtreeCommit(p), TAVRIN_OK);
      committed = model;
    }
    ASSERT_EQ(tavrin3BtreeBeginTrans(p, 0, nullptr), TAVRIN_OK);
    ASSERT_EQ(integrity(p, {1, root}), "");
    ASSERT_EQ(readTable(p, root, &rc), model);
    ASSERT_EQ(tavrin3BtreeCommit(p), TAVRIN_OK);
  }
  // Delete everything: the tree shrinks back to an empty root.
  ASSERT_EQ(tavrin3BtreeBeginTrans(p, 1, nullptr), TAVRIN_OK);
  {
    Cursor cur;
    ASSERT_EQ(cur.open(p, root, BTREE_WRCSR), TAVRIN_OK);
    // Without SAVEPOSITION a delete leaves the cursor anywhere: seek the first entry each time.
    int empty = 0;
    for (;;) {
      ASSERT_EQ(btreeFirst(cur.get(), &empty), TAVRIN_OK);
      if (empty) break;
      ASSERT_EQ(tavrin3BtreeDelete(cur.get(), 0), TAVRIN_OK);
    }
  }
  ASSERT_EQ(integrity(p, {1, root}), "");
  ASSERT_EQ(tavrin3BtreeRollback(p, TAVRIN_OK, 0), TAVRIN_OK);
  h.close();

  ASSERT_EQ(openBtree(path, &h.p, o), TAVRIN_OK);
  p = h.p;
  ASSERT_EQ(tavrin3BtreeBeginTrans(p, 0, nullptr), TAVRIN_OK);
  ASSERT_EQ(integrity(p, {1, root}), "");
  int rc = 0;
  EXPECT_EQ(readTable(p, root, &rc), committed);
  ASSERT_EQ(tavrin3BtreeCommit(p), TAVRIN_OK);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, TableModel,
                         ::testing::Values(ModelCase{512, 0, 0, 1500, 1500}, ModelCase{1024, 0, 1, 3000, 1500},
                                           ModelCase{4096, 40, 0, 9000, 1200}, ModelCase{4096, 0, 2, 9000, 1200},
                                           ModelCase{65536, 0, 0, 140000, 600}, ModelCase{1024, 33, 1, 3000, 1200}));

class IndexModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(IndexModel, MatchesModelAcrossCommitsRollbacksAndReopen) {
  const ModelCase c = GetParam();
  TempDir dir;
  std::string path = dir.file("i.db");
  Options o{c.pageSize, c.reserve, c.autoVacuum};
  BtreeHandle h;
  KeyInfoHandle ki;
  ASSERT_EQ(openBtree(path, &h.p, o), TAVRIN_OK);
  Btree* p = h.p;
  std::mt19937 rng(static_cast<unsigned>(c.pageSize * 5 + c.reserve + c.autoVacuum * 11));
  ASSERT_EQ(tavrin3BtreeBeginTrans(p, 1, nullptr), TAVRIN_OK);
  Pgno root = 0;
  ASSERT_EQ(tavrin3BtreeCreateTable(p, &root, BTREE_BLOBKEY), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCommit(p), TAVRIN_OK);
  std::set<std::string> committed, model;
  // Index order of indexRecord(k, blob): by k, then by the blob bytes.
  auto sorted = [](const std::set<std::pair<i64, std::string>>& s) {
    std::vector<std::string> v;
    for (auto& e : s) v.push_back(indexRecord(e.first, e.second));
    return v;
  };
  std::set<std::pair<i64, std::string>> keys, committedKeys;
  int stepsDone = 0;
  while (stepsDone < c.steps) {
    ASSERT_EQ(tavrin3BtreeBeginTrans(p, 1, nullptr), TAVRIN_OK);
    {
      Cursor cur;
      ASSERT_EQ(cur.open(p, root, BTREE_WRCSR, ki.info), TAVRIN_OK);
      int batch = 20 + static_cast<int>(rng() % 80);
      for (int i = 0; i < batch; i++, stepsDone++) {
        int op = static_cast<int>(rng() % 10);
        i64 k = static_cast<i64>(rng() % (c.sharedPrefixes ? 12 : 300));
        if (op < 6) {
          std::string blob = payload(static_cast<u32>(k), drawSize(rng, c) / 2);
          if (c.sharedPrefixes && rng() % 2) {
            blob = payload(static_cast<u32>(k), c.maxPayload / 2);
            blob.back() = static_cast<char>(rng() % 16);
          }
          ASSERT_EQ(insertIndex(cur.get(), indexRecord(k, blob)), TAVRIN_OK);
          keys.insert({k, blob});
        } else if (!keys.empty()) {
          auto it = keys.lower_bound({k, std::string()});
          if (it == keys.end()) it = keys.begin();
          std::string rec = indexRecord(it->first, it->second);
          int res = 0;
          ASSERT_EQ(seekIndex(cur.get(), ki.info, rec, &res), TAVRIN_OK);
          ASSERT_EQ(res, 0);
          EXPECT_EQ(currentPayload(cur.get()), rec);
          if (op < 9) {
            u8 flags = static_cast<u8>(rng() % 2 ? BTREE_SAVEPOSITION : 0);
            ASSERT_EQ(tavrin3BtreeDelete(cur.get(), flags), TAVRIN_OK);
            auto next = std::next(it);
            if (flags && next != keys.end()) {
              // A kept position steps on to the entry that followed the deleted one.
              ASSERT_EQ(btreeStepNext(cur.get()), TAVRIN_OK);
              std::string got = currentPayload(cur.get());
              ASSERT_TRUE(got == indexRecord(next->first, next->second))
                  << "deleted " << it->first << "/" << it->second.size() << " want " << next->first << "/"
                  << next->second.size() << " got size " << got.size() << " state " << int(cur.get()->state);
            }
            keys.erase(it);
          }
        }
      }
    }
    ASSERT_EQ(integrity(p, {1, root}), "");
    int rc = 0;
    ASSERT_EQ(readIndex(p, root, ki.info, &rc), sorted(keys));
    ASSERT_EQ(rc, TAVRIN_OK);
    if (rng() % 4 == 0) {
      ASSERT_EQ(tavrin3BtreeRollback(p, TAVRIN_OK, 0), TAVRIN_OK);
      keys = committedKeys;
    } else {
      ASSERT_EQ(tavrin3BtreeCommit(p), TAVRIN_OK);
      committedKeys = keys;
    }
  }
  h.close();
  ASSERT_EQ(openBtree(path, &h.p, o), TAVRIN_OK);
  p = h.p;
  ASSERT_EQ(tavrin3BtreeBeginTrans(p, 0, nullptr), TAVRIN_OK);
  ASSERT_EQ(integrity(p, {1, root}), "");
  int rc = 0;
  EXPECT_EQ(readIndex(p, root, ki.info, &rc), sorted(committedKeys));
  ASSERT_EQ(tavrin3BtreeCommit(p), TAVRIN_OK);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, IndexModel,
                         ::testing::Values(ModelCase{512, 0, 0, 1500, 1500}, ModelCase{1024, 0, 1, 3000, 1500},
                                           ModelCase{4096, 40, 0, 9000, 1200}, ModelCase{65536, 0, 2, 140000, 400}));
INSTANTIATE_TEST_SUITE_P(SharedPrefixes, IndexModel,
                         ::testing::Values(ModelCase{512, 0, 0, 1500, 1500, 1}, ModelCase{1024, 0, 1, 3000, 1500, 1},
                                           ModelCase{4096, 0, 0, 12000, 1200, 1}));

// The child page numbers of interior page `pgno`, left to right.
std::vector<Pgno> childrenOf(Btree* p, Pgno pgno) {
  std::vector<Pgno> out;
  BtreePage* pg = nullptr;
  if (getAndInitPage(p->bt, pgno, &pg, nullptr, 0) != TAVRIN_OK) return out;
  if (!pg->leaf) {
    for (int i = 0; i < pg->cellCount; i++) out.push_back(tavrin3Get4byte(findCell(pg, i)));
    out.push_back(tavrin3Get4byte(&pg->data[pg->hdrOffset + 8]));
  }
  releasePage(pg);
  return out;
}

TEST(Balance, SiblingPageNumbersAscendFromLeftToRight) {
  // Table B's leaves come after table A's pages in the file; A is then emptied, so every page
  // a split of B asks for comes from the freelist with a lower number than B's own leaves.
  // While the root has at most three children, every split redistributes all of them, so
  // the whole row of children must ascend.
  for (int autoVacuum : {BTREE_AUTOVACUUM_NONE, BTREE_AUTOVACUUM_FULL}) {
    SCOPED_TRACE(autoVacuum);
    TempDir dir;
    BtreeHandle h;
    Options o;
    o.autoVacuum = autoVacuum;
    ASSERT_EQ(openBtree(dir.file("asc.db"), &h.p, o), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
    Pgno a = 0, b = 0;
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &a, BTREE_INTKEY), TAVRIN_OK);
    ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &b, BTREE_INTKEY), TAVRIN_OK);
    std::map<i64, std::string> model;
    {
      Cursor ca, cb;
      ASSERT_EQ(ca.open(h.p, a, BTREE_WRCSR), TAVRIN_OK);
      for (int i = 1; i <= 200; i++) {
        ASSERT_EQ(insertRow(ca.get(), i, payload(i, 100)), TAVRIN_OK);
      }
      ASSERT_EQ(cb.open(h.p, b, BTREE_WRCSR), TAVRIN_OK);
      for (int i = 1; childrenOf(h.p, b).size() < 2; i++) {
        model[i * 1000] = payload(i, 100);
        ASSERT_EQ(insertRow(cb.get(), i * 1000, model[i * 1000]), TAVRIN_OK);
      }
    }
    const i64 largest = model.rbegin()->first;
    std::vector<Pgno> before = childrenOf(h.p, b);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(tavrin3BtreeClearTable(h.p, a, nullptr), TAVRIN_OK);
    {
      Cursor cb;
      ASSERT_EQ(cb.open(h.p, b, BTREE_WRCSR), TAVRIN_OK);
      std::mt19937 rng(7);
      bool tookLowerPage = false;
      for (int n = 0; n < 400 && childrenOf(h.p, b).size() <= 3; n++) {
        // Below the largest row: an append would take the right-sibling path, which only adds a page.
        i64 key = 1 + static_cast<i64>(rng() % static_cast<u64>(largest - 1));
        model[key] = payload(static_cast<u32>(key), 100);
        ASSERT_EQ(insertRow(cb.get(), key, model[key]), TAVRIN_OK);
        std::vector<Pgno> kids = childrenOf(h.p, b);
        if (kids.size() > 4) break;
        if (kids.size() == 4) break;  // the last split may have taken only three of them
        for (size_t i = 1; i < kids.size(); i++) {
          ASSERT_LT(kids[i - 1], kids[i]) << "after inserting " << key;
        }
        if (kids.size() > before.size() && kids.front() < before.front()) tookLowerPage = true;
      }
      EXPECT_TRUE(tookLowerPage);
    }
    int rc = TAVRIN_OK;
    EXPECT_EQ(readTable(h.p, b, &rc), model);
    EXPECT_EQ(rc, TAVRIN_OK);
    EXPECT_EQ(integrity(h.p, {1, a, b}), "");
    ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
  }
}

TEST(Balance, DamagedDividerPointerAtTheImageEndIsCorruption) {
  // The root's cell pointer k is damaged to the image's last two bytes. A row that overflows a
  // full leaf makes balancing read the siblings' numbers from the root's cells: with k = 2 the
  // right-most sibling's (for the first child), with k = 0 a divider's (the seek, reading the
  // damaged key as 0, goes to the second child). Neither may read or write past the image,
  // where the page's own bookkeeping lies.
  for (int k : {2, 0}) {
    SCOPED_TRACE(k);
    TempDir dir;
    BtreeHandle h;
    Pgno root = 0;
    ASSERT_EQ(openWithTable(dir.file("div.db"), &h.p, &root), TAVRIN_OK);
    {
      Cursor cur;
      ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
      for (int i = 10; childrenOf(h.p, root).size() < 8; i++) {
        ASSERT_EQ(insertRow(cur.get(), i * 10, payload(static_cast<u32>(i), 100)), TAVRIN_OK);
      }
    }
    ASSERT_EQ(childrenOf(h.p, root).size(), 8u);
    patchPage(h.p, root, 12 + 2 * k, {0x03, 0xfe});
    CachedPage* page = nullptr;
    ASSERT_EQ(tavrin3PagerGet(h.p->bt->pager, root, &page, 0), TAVRIN_OK);
    const u8* image = static_cast<const u8*>(tavrin3PagerGetData(page));
    std::vector<u8> around(image + 1020, image + 1032);
    {
      Cursor cur;
      ASSERT_EQ(cur.open(h.p, root, BTREE_WRCSR), TAVRIN_OK);
      EXPECT_EQ(insertRow(cur.get(), 50, payload(1, 600)), TAVRIN_MALFORMED);
    }
    EXPECT_EQ(std::vector<u8>(image + 1020, image + 1032), around);
    tavrin3PagerUnref(page);
    ASSERT_EQ(tavrin3BtreeRollback(h.p, 0, 0), TAVRIN_OK);
  }
}

}  // namespace
