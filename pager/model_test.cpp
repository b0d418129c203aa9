// Random sequences of writes, savepoints, rollbacks and commits with small caches (so that pages
// spill and the journal gets several segments), checked against a plain model of the pages
// after every step and against the file after reopening.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "pager/pager_test_util.h"

namespace {

using namespace pager_test;

// A page skipped over when the database grows has no defined content: the B-tree formats every
// page it takes into use, and such a page may hold what a rolled-back savepoint once spilled.
constexpr int kUndefined = -100;

struct Image {
  std::map<Pgno, int> pages;  // version of every page 1..size, or kUndefined
  Pgno size = 0;
};

void expectMatches(Client& c, const Image& m, int step) {
  ASSERT_EQ(c.pageCount(), static_cast<int>(m.size)) << "step " << step;
  for (Pgno p = 1; p <= m.size; p++) {
    auto it = m.pages.find(p);
    ASSERT_NE(it, m.pages.end());
    if (it->second != kUndefined) {
      ASSERT_EQ(c.version(p), it->second) << "step " << step << " page " << p;
    }
  }
}

TEST(PagerModel, RandomTransactionsMatchTheModel) {
  std::mt19937 rng(7);
  for (int run = 0; run < 12; run++) {
    TempDir dir(true);
    const std::string db = dir.file("a.db");
    const int modes[] = {PAGER_JOURNALMODE_DELETE, PAGER_JOURNALMODE_PERSIST, PAGER_JOURNALMODE_TRUNCATE,
                         PAGER_JOURNALMODE_MEMORY};
    const int mode = modes[run % 4];
    const int cacheSize = 3 + static_cast<int>(rng() % 12);
    Image committed;
    createDb(db, 10, 0);
    for (Pgno p = 1; p <= 10; p++) committed.pages[p] = 0;
    committed.size = 10;
    Client c;
    ASSERT_EQ(c.open(db), TAVRIN_OK);
    auto configure = [&] {
      tavrin3PagerSetCacheSize(c.pager, cacheSize);
      tavrin3PagerSetFlags(c.pager, PAGER_SYNCHRONOUS_FULL | PAGER_CACHESPILL);
      tavrin3PagerSetJournalMode(c.pager, mode);
      tavrin3PagerLockingMode(c.pager, run % 3 == 0);
    };
    configure();
    bool inTxn = false;
    Image model;
    std::vector<Image> savepoints;  // model at the opening of each level
    for (int step = 0; step < 300; step++) {
      const unsigned op = rng() % 100;
      if (!inTxn) {
        ASSERT_EQ(c.begin(), TAVRIN_OK) << "step " << step;
        inTxn = true;
        model = committed;
        savepoints.clear();
      }
      if (op < 60) {
        const Pgno p = 1 + rng() % (model.size + 3);
        const int v = 1 + step % 60;
        ASSERT_EQ(c.put(p, v), TAVRIN_OK) << "step " << step;
        for (Pgno q = model.size + 1; q < p; q++) model.pages[q] = kUndefined;
        model.pages[p] = v;
        if (p > model.size) model.size = p;
      } else if (op < 70) {
        const int n = static_cast<int>(savepoints.size()) + 1 + static_cast<int>(rng() % 2);
        ASSERT_EQ(tavrin3PagerOpenSavepoint(c.pager, n), TAVRIN_OK);
        while (static_cast<int>(savepoints.size()) < n) savepoints.push_back(model);
      } else if (op < 78 && !savepoints.empty()) {
        const int i = static_cast<int>(rng() % savepoints.size());
        ASSERT_EQ(tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_ROLLBACK, i), TAVRIN_OK) << "step " << step;
        model = savepoints[i];
        savepoints.resize(i + 1);
      } else if (op < 84 && !savepoints.empty()) {
        const int i = static_cast<int>(rng() % savepoints.size());
        ASSERT_EQ(tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_RELEASE, i), TAVRIN_OK) << "step " << step;
        savepoints.resize(i);
      } else if (op < 87) {
        ASSERT_EQ(tavrin3PagerSavepoint(c.pager, PAGER_SAVEPOINT_ROLLBACK, -1), TAVRIN_OK) << "step " << step;
        model = committed;
        savepoints.clear();
      } else if (op < 91) {
        ASSERT_EQ(c.rollback(), TAVRIN_OK) << "step " << step;
        inTxn = false;
        model = committed;
      } else {
        ASSERT_EQ(c.commit(), TAVRIN_OK) << "step " << step;
        inTxn = false;
        committed = model;
        if (rng() % 3 == 0) {
          // The file itself, through a fresh pager.
          c.close();
          Client d;
          ASSERT_EQ(d.open(db), TAVRIN_OK);
          ASSERT_EQ(d.read(), TAVRIN_OK);
          expectMatches(d, committed, step);
          d.close();
          ASSERT_EQ(c.open(db), TAVRIN_OK);
          configure();
          ASSERT_EQ(c.read(), TAVRIN_OK);
        }
      }
      expectMatches(c, inTxn ? model : committed, step);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
