#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "api/connection.h"
#include "core/global.h"
#include "os/os.h"
#include "test/support/fault_malloc.h"
#include "test/support/fault_vfs.h"
#include "test/support/log_capture.h"
#include "vm/coll_seq.h"
#include "vm/mem_testing.h"
#include "vm/record.h"
#include "vm/sorter_int.h"

namespace {

// One field of a test record.
struct Val {
  enum Type { Null, Int, Real, Text, Blob } type;
  i64 i = 0;
  double r = 0;
  std::string s;
};
Val intVal(i64 v) { return {Val::Int, v, 0, ""}; }
Val textVal(std::string s) { return {Val::Text, 0, 0, std::move(s)}; }
Val blobVal(std::string s) { return {Val::Blob, 0, 0, std::move(s)}; }
Val nullVal() { return {Val::Null, 0, 0, ""}; }

std::string makeRecord(const std::vector<Val>& vals) {
  std::vector<Mem> cells(vals.size());
  for (size_t k = 0; k < vals.size(); k++) {
    Mem* m = &cells[k];
    tavrin3VdbeMemInit(m, nullptr, MEM_Null);
    switch (vals[k].type) {
      case Val::Null: break;
      case Val::Int: setInt(m, vals[k].i); break;
      case Val::Real: setReal(m, vals[k].r); break;
      case Val::Text: setText(m, vals[k].s); break;
      case Val::Blob: setBlob(m, vals[k].s); break;
    }
  }
  Cell out;
  EXPECT_EQ(tavrin3VdbeMakeRecord(cells.data(), static_cast<int>(cells.size()), nullptr, 4, 1000000000, out.get()),
            TAVRIN_OK);
  for (Mem& m : cells) tavrin3VdbeMemRelease(&m);
  return bytesOf(out.get());
}

// A cell that refers to the bytes of s without copying them (no allocation).
void staticBlob(Mem* m, const std::string& s) {
  tavrin3VdbeMemInit(m, nullptr, MEM_Null);
  m->flags = MEM_Blob | MEM_Static;
  m->data = const_cast<char*>(s.data());
  m->length = static_cast<int>(s.size());
}

enum class Keys { Int, Text, TextDesc, Mixed, TwoFieldsDesc };

// Keys of the given kind with many duplicates and every integer width; each record carries a
// second, non-key field with its insertion number (a payload for Mixed/TwoFieldsDesc keys, which
// use two key fields).
std::vector<std::string> makeKeys(Keys kind, int n, u64 seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  auto anyInt = [&]() -> i64 {
    static const int kBits[] = {1, 7, 8, 15, 16, 23, 24, 31, 32, 47, 48, 63};
    const int bits = kBits[rng() % 12];
    i64 v = static_cast<i64>(rng() >> (64 - bits));
    return (rng() & 1) ? -v : v;
  };
  auto anyText = [&]() {
    std::string s(rng() % 12, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 4);
    return s;
  };
  for (int k = 0; k < n; k++) {
    switch (kind) {
      case Keys::Int: {
        // Every integer width, and many duplicates among the small ones.
        const i64 v = anyInt();
        out.push_back(makeRecord({intVal(k % 2 ? v : v % 1000), intVal(k)}));
        break;
      }
      case Keys::Text:
      case Keys::TextDesc: out.push_back(makeRecord({textVal(anyText()), intVal(k)})); break;
      case Keys::Mixed: {
        Val first = nullVal();
        switch (rng() % 5) {
          case 0: break;
          case 1: first = intVal(anyInt()); break;
          case 2: first = {Val::Real, 0, static_cast<double>(anyInt() % 100) / 8, ""}; break;
          case 3: first = textVal(anyText()); break;
          case 4: first = blobVal(anyText()); break;
        }
        out.push_back(makeRecord({first, intVal(anyInt() % 3), intVal(k)}));
        break;
      }
      case Keys::TwoFieldsDesc:
        out.push_back(makeRecord({intVal(anyInt() % 50), textVal(anyText()), intVal(k)}));
        break;
    }
  }
  return out;
}

// A connection record with what the sorter reads, and sorter settings that make runs small
// (runs of about 1 KiB over 512-byte pages).
class SorterTest : public testing::Test {
 protected:
  void SetUp() override {
    savedMinPma_ = tavrin3Config.minPmaPages;
    savedSmallMalloc_ = tavrin3Config.smallMalloc;
    tavrin3Config.minPmaPages = 1;
    db_.vfs = tavrin3_vfs_find(nullptr);
    db_.encoding = TAVRIN_UTF8;
    db_.maxSorterMmap = 0;
    for (int i = 0; i < kLimitCount; i++) db_.limits[i] = tavrin3LimitHardMax(i);
    db_.limits[TAVRIN_LIMIT_WORKER_THREADS] = 0;
  }
  void TearDown() override {
    tavrin3Config.minPmaPages = savedMinPma_;
    tavrin3Config.smallMalloc = savedSmallMalloc_;
    (void)tavrin3_soft_heap_limit64(0);
    tavrin3SorterThreadFaults = 0;
    for (KeyInfo* k : keyInfos_) tavrin3KeyInfoUnref(k);
  }

  KeyInfo* keyInfo(Keys kind) {
    const bool two = kind == Keys::Mixed || kind == Keys::TwoFieldsDesc;
    KeyInfo* k = tavrin3KeyInfoAlloc(&db_, two ? 2 : 1, 1);
    if (kind == Keys::TwoFieldsDesc) k->sortFlags[0] = k->sortFlags[1] = KEYINFO_ORDER_DESC;
    if (kind == Keys::TextDesc) k->sortFlags[0] = KEYINFO_ORDER_DESC;
    if (kind == Keys::Mixed) k->sortFlags[0] = KEYINFO_ORDER_DESC;
    keyInfos_.push_back(k);
    return k;
  }

  // Runs one sorter over recs: inserts all, sorts, reads everything back. Returns the first
  // failure; *out gets the records read.
  int sortAll(KeyInfo* k, const std::vector<std::string>& recs, std::vector<std::string>* out,
              const SorterSettings& settings) {
    out->clear();
    VdbeSorter* sorter = nullptr;
    int rc = tavrin3VdbeSorterInit(&db_, k, 0, settings, &sorter);
    if (rc != TAVRIN_OK) return rc;
    for (const std::string& r : recs) {
      Mem m;
      staticBlob(&m, r);
      rc = tavrin3VdbeSorterWrite(sorter, &m);
      if (rc != TAVRIN_OK) break;
    }
    int empty = 1;
    if (rc == TAVRIN_OK) rc = tavrin3VdbeSorterRewind(sorter, &empty);
    if (rc == TAVRIN_OK && !empty) {
      Cell row;
      do {
        rc = tavrin3VdbeSorterRowkey(sorter, row.get());
        if (rc != TAVRIN_OK) break;
        out->push_back(bytesOf(row.get()));
        rc = tavrin3VdbeSorterNext(sorter);
      } while (rc == TAVRIN_OK);
      if (rc == TAVRIN_DONE) rc = TAVRIN_OK;
    }
    tavrin3VdbeSorterClose(sorter);
    return rc;
  }

  // The plain in-memory answer: a stable sort with the record comparison.
  std::vector<std::string> expected(KeyInfo* k, std::vector<std::string> recs) {
    std::stable_sort(recs.begin(), recs.end(), [&](const std::string& a, const std::string& b) {
      return compare(k, a, b) < 0;
    });
    return recs;
  }
  int compare(KeyInfo* k, const std::string& a, const std::string& b) {
    UnpackedKey* key = tavrin3VdbeAllocUnpackedKey(k);
    key->fieldCount = k->keyFieldCount;
    tavrin3VdbeRecordUnpack(k, static_cast<int>(b.size()), b.data(), key);
    const int res = tavrin3VdbeRecordCompare(static_cast<int>(a.size()), a.data(), key);
    tavrin3VdbeFreeUnpackedKey(&db_, key);
    return res;
  }
  // With several tasks, equal keys may come back in any order: the same multiset, in key order.
  void expectSortedPermutation(KeyInfo* k, const std::vector<std::string>& in, const std::vector<std::string>& got) {
    ASSERT_EQ(got.size(), in.size());
    for (size_t i = 1; i < got.size(); i++) {
      ASSERT_LE(compare(k, got[i - 1], got[i]), 0) << "at " << i;
    }
    std::vector<std::string> a = in, b = got;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_TRUE(a == b);
  }

  static SorterSettings smallRuns() { return SorterSettings{512, -1, 0}; }

  tavrin3_db db_{};
  int savedMinPma_ = 0;
  u8 savedSmallMalloc_ = 0;
  std::vector<KeyInfo*> keyInfos_;
};

TEST_F(SorterTest, MatchesAPlainSortFromEmptyToManyRuns) {
  struct Case {
    Keys kind;
    int count;
  };
  // 7000 records make about 300 runs in one task: a merge tree of depth 2.
  const Case kCases[] = {
      {Keys::Int, 0},        {Keys::Int, 1},    {Keys::Text, 2},          {Keys::Int, 40},  {Keys::Text, 600},
      {Keys::TextDesc, 600}, {Keys::Mixed, 900}, {Keys::TwoFieldsDesc, 900}, {Keys::Int, 7000}, {Keys::Text, 7000}};
  for (const Case& c : kCases) {
    for (int workers : {0, 1, 2, 4}) {
      for (i64 mmap : {i64(0), i64(1) << 30}) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " count " << c.count << " workers " << workers
                                        << " mmap " << mmap);
        if (workers > 0 && c.count == 7000 && c.kind == Keys::Text) continue;  // keep the suite quick
        db_.limits[TAVRIN_LIMIT_WORKER_THREADS] = workers;
        db_.maxSorterMmap = mmap;
        KeyInfo* k = keyInfo(c.kind);
        const std::vector<std::string> recs = makeKeys(c.kind, c.count, 7 + c.count);
        std::vector<std::string> got;
        ASSERT_EQ(sortAll(k, recs, &got, smallRuns()), TAVRIN_OK);
        if (workers == 0) {
          EXPECT_TRUE(got == expected(k, recs));
        } else {
          expectSortedPermutation(k, recs, got);
        }
      }
    }
  }
}

TEST_F(SorterTest, WorkersMergeTreesOfDepthTwo) {
  // One worker and the calling thread share more than 1000 runs: however they split them, one
  // task's own tree has more than 256 runs, so two levels of incremental mergers sit below its
  // per-task merger.
  db_.limits[TAVRIN_LIMIT_WORKER_THREADS] = 1;
  KeyInfo* k = keyInfo(Keys::Int);
  const std::vector<std::string> recs = makeKeys(Keys::Int, 44000, 17);
  for (i64 mmap : {i64(0), i64(1) << 30}) {
    db_.maxSorterMmap = mmap;
    VdbeSorter* sorter = nullptr;
    ASSERT_EQ(tavrin3VdbeSorterInit(&db_, k, 0, smallRuns(), &sorter), TAVRIN_OK);
    for (const std::string& r : recs) {
      Mem m;
      staticBlob(&m, r);
      ASSERT_EQ(tavrin3VdbeSorterWrite(sorter, &m), TAVRIN_OK);
    }
    int empty = 1;
    ASSERT_EQ(tavrin3VdbeSorterRewind(sorter, &empty), TAVRIN_OK);
    ASSERT_EQ(sorter->taskCount, 2);
    EXPECT_GT(sorter->tasks[0].runCount + sorter->tasks[1].runCount, 1000);
    EXPECT_GT(std::max(sorter->tasks[0].runCount, sorter->tasks[1].runCount), 256);
    ASSERT_NE(sorter->reader, nullptr);
    std::vector<std::string> got;
    Cell row;
    do {
      ASSERT_EQ(tavrin3VdbeSorterRowkey(sorter, row.get()), TAVRIN_OK);
      got.push_back(bytesOf(row.get()));
    } while (tavrin3VdbeSorterNext(sorter) == TAVRIN_OK);
    tavrin3VdbeSorterClose(sorter);
    expectSortedPermutation(k, recs, got);
  }
}

TEST_F(SorterTest, DefaultSizesStayInMemoryAndSmallMallocGoesWithoutABuffer) {
  tavrin_test::FaultVfs fault("sorter-count");
  db_.vfs = fault.vfs();
  KeyInfo* k = keyInfo(Keys::Int);
  const std::vector<std::string> recs = makeKeys(Keys::Int, 3000, 3);
  std::vector<std::string> got;
  // Default cache: about 2 MB per run, so everything stays in memory.
  ASSERT_EQ(sortAll(k, recs, &got, SorterSettings{4096, -2000, 0}), TAVRIN_OK);
  EXPECT_TRUE(got == expected(k, recs));
  EXPECT_EQ(fault.count(tavrin_test::kOpOpen), 0);
  // Without the contiguous buffer every record is allocated alone, through many runs.
  tavrin3Config.smallMalloc = 1;
  const int rc = sortAll(k, recs, &got, smallRuns());
  tavrin3Config.smallMalloc = 0;
  ASSERT_EQ(rc, TAVRIN_OK);
  EXPECT_TRUE(got == expected(k, recs));
  EXPECT_GT(fault.count(tavrin_test::kOpWrite), 20);
}

TEST_F(SorterTest, MemoryPressureFlushesSmallRunsWithoutABuffer) {
  tavrin_test::FaultVfs fault("sorter-pressure");
  db_.vfs = fault.vfs();
  KeyInfo* k = keyInfo(Keys::Text);
  const std::vector<std::string> recs = makeKeys(Keys::Text, 3000, 8);
  const SorterSettings roomy{512, -1000, 0};  // runs of up to 1 MB: these records fit in memory
  tavrin3Config.smallMalloc = 1;
  for (bool pressed : {false, true}) {
    SCOPED_TRACE(pressed);
    fault.resetCounts();
    // A soft limit already exceeded: the allocator reports memory nearly full, so lists are
    // written once they pass the smallest run size.
    if (pressed) (void)tavrin3_soft_heap_limit64(1);
    std::vector<std::string> got;
    const int rc = sortAll(k, recs, &got, roomy);
    (void)tavrin3_soft_heap_limit64(0);
    ASSERT_EQ(rc, TAVRIN_OK);
    EXPECT_TRUE(got == expected(k, recs));
    if (pressed) {
      EXPECT_GT(fault.count(tavrin_test::kOpWrite), 20);
    } else {
      EXPECT_EQ(fault.count(tavrin_test::kOpOpen), 0);
    }
  }
  tavrin3Config.smallMalloc = 0;
}

TEST_F(SorterTest, EqualKeysComeBackInInsertionOrder) {
  KeyInfo* k = keyInfo(Keys::Int);  // one key field; the second field numbers the records
  std::vector<std::string> recs;
  for (int i = 0; i < 3000; i++) recs.push_back(makeRecord({intVal(i % 3), intVal(i)}));
  for (const SorterSettings& s : {SorterSettings{4096, -2000, 0}, smallRuns()}) {
    std::vector<std::string> got;
    ASSERT_EQ(sortAll(k, recs, &got, s), TAVRIN_OK);
    ASSERT_EQ(got.size(), recs.size());
    for (int i = 0; i < 3000; i++) {
      const int key = i / 1000;
      EXPECT_EQ(got[i], recs[(i % 1000) * 3 + key]) << "at " << i;
    }
  }
}

TEST_F(SorterTest, LargeRecordsCrossBlocksAndRuns) {
  // Keys from a few bytes to six pages: records straddle page blocks, outgrow a run alone, and
  // chunks of the incremental mergers must still take the largest.
  KeyInfo* k = keyInfo(Keys::Text);
  std::mt19937_64 rng(99);
  std::vector<std::string> recs;
  for (int i = 0; i < 400; i++) {
    std::string s(rng() % 3000 + 1, 'a');
    for (size_t j = 0; j < s.size(); j += 97) s[j] = static_cast<char>('a' + rng() % 3);
    recs.push_back(makeRecord({textVal(s), intVal(i)}));
  }
  for (int workers : {0, 2}) {
    for (i64 mmap : {i64(0), i64(1) << 30}) {
      SCOPED_TRACE(testing::Message() << "workers " << workers << " mmap " << mmap);
      db_.limits[TAVRIN_LIMIT_WORKER_THREADS] = workers;
      db_.maxSorterMmap = mmap;
      std::vector<std::string> got;
      ASSERT_EQ(sortAll(k, recs, &got, smallRuns()), TAVRIN_OK);
      if (workers == 0) {
        EXPECT_TRUE(got == expected(k, recs));
      } else {
        expectSortedPermutation(k, recs, got);
      }
    }
  }
}

TEST_F(SorterTest, ZeroTailIsExpandedAndRewindReplays) {
  KeyInfo* k = keyInfo(Keys::Int);
  VdbeSorter* sorter = nullptr;
  ASSERT_EQ(tavrin3VdbeSorterInit(&db_, k, 0, smallRuns(), &sorter), TAVRIN_OK);
  std::vector<std::string> recs;
  for (int i = 0; i < 300; i++) {
    Cell a, b, rec;
    setInt(a.get(), (i * 37) % 101);
    tavrin3VdbeMemSetZeroBlob(b.get(), 40);
    Mem fields[2] = {a.m, b.m};
    ASSERT_EQ(tavrin3VdbeMakeRecord(fields, 2, nullptr, 4, 1000000, rec.get()), TAVRIN_OK);
    ASSERT_TRUE(rec->flags & MEM_ZeroTail);
    ASSERT_EQ(tavrin3VdbeSorterWrite(sorter, rec.get()), TAVRIN_OK);
    EXPECT_FALSE(rec->flags & MEM_ZeroTail);
    recs.push_back(bytesOf(rec.get()));
    // Header of 3 bytes, an integer body of 0 or 1 byte, then the 40 zeros written out.
    EXPECT_EQ(recs.back().substr(recs.back().size() - 40), std::string(40, '\0'));
    EXPECT_LE(recs.back().size(), 44u);
  }
  ASSERT_GT(sorter->tasks[0].runCount, 16);
  const std::vector<std::string> want = expected(k, recs);
  for (int pass = 0; pass < 2; pass++) {
    int empty = 1;
    ASSERT_EQ(tavrin3VdbeSorterRewind(sorter, &empty), TAVRIN_OK);
    std::vector<std::string> got;
    Cell row;
    do {
      ASSERT_EQ(tavrin3VdbeSorterRowkey(sorter, row.get()), TAVRIN_OK);
      got.push_back(bytesOf(row.get()));
    } while (tavrin3VdbeSorterNext(sorter) == TAVRIN_OK && (pass == 1 || got.size() < 100));
    if (pass == 1) {
      EXPECT_TRUE(got == want);
    }
  }
  tavrin3VdbeSorterClose(sorter);
}

TEST_F(SorterTest, TemporaryStorageInMemoryNeverWritesARun) {
  tavrin_test::FaultVfs fault("sorter-fault");
  db_.vfs = fault.vfs();
  db_.limits[TAVRIN_LIMIT_WORKER_THREADS] = 4;
  KeyInfo* k = keyInfo(Keys::Text);
  const std::vector<std::string> recs = makeKeys(Keys::Text, 5000, 5);
  std::vector<std::string> got;
  ASSERT_EQ(sortAll(k, recs, &got, SorterSettings{512, -1, 1}), TAVRIN_OK);
  EXPECT_TRUE(got == expected(k, recs));  // no worker either: the order is the stable one
  EXPECT_EQ(fault.count(tavrin_test::kOpOpen), 0);
  // The same input on disk does write runs.
  ASSERT_EQ(sortAll(k, recs, &got, smallRuns()), TAVRIN_OK);
  EXPECT_GT(fault.count(tavrin_test::kOpOpen), 0);
}

// Inserts records until the single task has written `runs` - 1 runs; the rewind writes the last.
VdbeSorter* sorterWithRuns(tavrin3_db* db, KeyInfo* k, int runs, std::vector<std::string>* recs) {
  VdbeSorter* sorter = nullptr;
  EXPECT_EQ(tavrin3VdbeSorterInit(db, k, 0, SorterSettings{512, -1, 0}, &sorter), TAVRIN_OK);
  for (int i = 0; sorter->tasks[0].runCount < runs - 1; i++) {
    recs->push_back(makeRecord({intVal((i * 7919) % 1009), intVal(i)}));
    Mem m;
    staticBlob(&m, recs->back());
    EXPECT_EQ(tavrin3VdbeSorterWrite(sorter, &m), TAVRIN_OK);
  }
  return sorter;
}

TEST_F(SorterTest, SixteenRunsMergeInOneEngineSeventeenInTwoLevels) {
  KeyInfo* k = keyInfo(Keys::Int);
  db_.maxSorterMmap = i64(1) << 30;
  for (int runs : {16, 17}) {
    SCOPED_TRACE(runs);
    std::vector<std::string> recs;
    VdbeSorter* sorter = sorterWithRuns(&db_, k, runs, &recs);
    int empty = 1;
    ASSERT_EQ(tavrin3VdbeSorterRewind(sorter, &empty), TAVRIN_OK);
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(sorter->tasks[0].runCount, runs);
    ASSERT_NE(sorter->merger, nullptr);
    const MergeEngine* root = sorter->merger;
    EXPECT_EQ(root->treeSize, 16);
    int fed = 0, direct = 0;
    for (int i = 0; i < root->treeSize; i++) {
      if (root->readers[i].incr) fed++;
      if (root->readers[i].incr == nullptr && root->readers[i].file) direct++;
    }
    // Runs end well within the mapping limit: every reader maps its file.
    for (int i = 0; i < root->treeSize; i++) {
      if (root->readers[i].file) {
        EXPECT_NE(root->readers[i].map, nullptr) << i;
      }
    }
    if (runs == 16) {
      EXPECT_EQ(direct, 16);
      EXPECT_EQ(fed, 0);
    } else {
      EXPECT_EQ(fed, 2);  // leaves of 16 and 1 runs behind incremental mergers
      EXPECT_EQ(root->readers[0].incr->merger->treeSize, 16);
      EXPECT_EQ(root->readers[1].incr->merger->treeSize, 2);
    }
    std::vector<std::string> got;
    Cell row;
    do {
      ASSERT_EQ(tavrin3VdbeSorterRowkey(sorter, row.get()), TAVRIN_OK);
      got.push_back(bytesOf(row.get()));
    } while (tavrin3VdbeSorterNext(sorter) == TAVRIN_OK);
    EXPECT_TRUE(got == expected(k, recs));
    tavrin3VdbeSorterClose(sorter);
  }
}

TEST_F(SorterTest, CompareReportsNullsAsDifferent) {
  KeyInfo* k = keyInfo(Keys::Mixed);  // two key fields
  k->sortFlags[0] = 0;
  VdbeSorter* sorter = nullptr;
  ASSERT_EQ(tavrin3VdbeSorterInit(&db_, k, 0, smallRuns(), &sorter), TAVRIN_OK);
  const std::string stored = makeRecord({intVal(5), nullVal(), intVal(1)});
  Mem m;
  staticBlob(&m, stored);
  ASSERT_EQ(tavrin3VdbeSorterWrite(sorter, &m), TAVRIN_OK);
  int empty = 1;
  ASSERT_EQ(tavrin3VdbeSorterRewind(sorter, &empty), TAVRIN_OK);
  ASSERT_EQ(empty, 0);
  struct Case {
    std::string other;
    int fields;
    bool same;
  };
  const Case kCases[] = {
      {makeRecord({intVal(5), nullVal(), intVal(9)}), 2, false},  // NULL against NULL: different
      {makeRecord({intVal(5), intVal(3), intVal(9)}), 2, false},
      {makeRecord({intVal(5), nullVal(), intVal(9)}), 1, true},   // the NULL is not compared
      {makeRecord({intVal(5), textVal("x"), intVal(9)}), 1, true},
      {makeRecord({intVal(6), nullVal(), intVal(9)}), 1, false},
  };
  for (const Case& c : kCases) {
    Mem other;
    staticBlob(&other, c.other);
    int result = 99;
    ASSERT_EQ(tavrin3VdbeSorterCompare(sorter, &other, c.fields, &result), TAVRIN_OK);
    EXPECT_EQ(result == 0, c.same) << hex(c.other) << " fields " << c.fields;
  }
  tavrin3VdbeSorterClose(sorter);
}

TEST_F(SorterTest, TypeMaskFollowsTheFirstFields) {
  struct Case {
    std::vector<std::vector<Val>> rows;
    u8 mask;
  };
  const Case kCases[] = {
      {{{intVal(3)}, {intVal(0)}, {intVal(1)}, {intVal(-70000)}}, kSorterTypeInt},
      {{{textVal("b")}, {textVal("")}, {textVal("a")}}, kSorterTypeText},
      {{{intVal(2)}, {textVal("a")}, {intVal(1)}}, 0},  // integer then text: general comparison
      {{{intVal(2)}, {nullVal()}}, 0},
      {{{blobVal("x")}, {textVal("a")}}, 0},
  };
  KeyInfo* k = keyInfo(Keys::Int);
  for (const Case& c : kCases) {
    for (const SorterSettings& s : {SorterSettings{4096, -2000, 0}, smallRuns()}) {
      std::vector<std::string> recs;
      for (int rep = 0; rep < 60; rep++) {
        for (const auto& row : c.rows) {
          std::vector<Val> v = row;
          v.push_back(intVal(rep));
          recs.push_back(makeRecord(v));
        }
      }
      VdbeSorter* sorter = nullptr;
      ASSERT_EQ(tavrin3VdbeSorterInit(&db_, k, 0, s, &sorter), TAVRIN_OK);
      EXPECT_EQ(sorter->typeMask, kSorterTypeInt | kSorterTypeText);
      for (const std::string& r : recs) {
        Mem m;
        staticBlob(&m, r);
        ASSERT_EQ(tavrin3VdbeSorterWrite(sorter, &m), TAVRIN_OK);
      }
      EXPECT_EQ(sorter->typeMask, c.mask);
      tavrin3VdbeSorterClose(sorter);
      std::vector<std::string> got;
      ASSERT_EQ(sortAll(k, recs, &got, s), TAVRIN_OK);
      EXPECT_TRUE(got == expected(k, recs));
    }
  }
  // A collation other than byte order, or NULLs placed last, rules the fast comparisons out.
  CollSeq nocase{const_cast<char*>("NOCASE"), TAVRIN_UTF8, nullptr, asciiNoCase, nullptr};
  KeyInfo* folded = keyInfo(Keys::Text);
  folded->collations[0] = &nocase;
  KeyInfo* bigNull = keyInfo(Keys::Int);
  bigNull->sortFlags[0] = KEYINFO_ORDER_BIGNULL;
  for (KeyInfo* other : {folded, bigNull}) {
    VdbeSorter* sorter = nullptr;
    ASSERT_EQ(tavrin3VdbeSorterInit(&db_, other, 0, smallRuns(), &sorter), TAVRIN_OK);
    EXPECT_EQ(sorter->typeMask, 0);
    tavrin3VdbeSorterClose(sorter);
  }
  std::vector<std::string> recs;
  for (const char* s : {"b", "A", "a", "B", "c"}) recs.push_back(makeRecord({textVal(s), intVal(0)}));
  std::vector<std::string> got;
  ASSERT_EQ(sortAll(folded, recs, &got, smallRuns()), TAVRIN_OK);
  EXPECT_TRUE(got == expected(folded, recs));
}

TEST_F(SorterTest, ResetEmptiesTheSorterForReuse) {
  KeyInfo* k = keyInfo(Keys::Int);
  for (int workers : {0, 3}) {
    db_.limits[TAVRIN_LIMIT_WORKER_THREADS] = workers;
    VdbeSorter* sorter = nullptr;
    ASSERT_EQ(tavrin3VdbeSorterInit(&db_, k, 0, smallRuns(), &sorter), TAVRIN_OK);
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(testing::Message() << "workers " << workers << " round " << round);
      const std::vector<std::string> recs = makeKeys(Keys::Int, round == 1 ? 20 : 2000, round);
      for (const std::string& r : recs) {
        Mem m;
        staticBlob(&m, r);
        ASSERT_EQ(tavrin3VdbeSorterWrite(sorter, &m), TAVRIN_OK);
      }
      int empty = 1;
      ASSERT_EQ(tavrin3VdbeSorterRewind(sorter, &empty), TAVRIN_OK);
      ASSERT_EQ(empty, 0);
      // Read only part of it: the reset must stop the merge wherever it is.
      std::vector<std::string> got;
      Cell row;
      for (int i = 0; i < 15; i++) {
        ASSERT_EQ(tavrin3VdbeSorterRowkey(sorter, row.get()), TAVRIN_OK);
        got.push_back(bytesOf(row.get()));
        if (tavrin3VdbeSorterNext(sorter) != TAVRIN_OK) break;
      }
      const std::vector<std::string> want = expected(k, recs);
      for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(compare(k, got[i], want[i]), 0) << i;
      }
      tavrin3VdbeSorterReset(sorter);
    }
    int empty = 0;
    ASSERT_EQ(tavrin3VdbeSorterRewind(sorter, &empty), TAVRIN_OK);
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(tavrin3VdbeSorterNext(sorter), TAVRIN_DONE);
    tavrin3VdbeSorterClose(sorter);
  }
}

TEST_F(SorterTest, WorkersThatCannotStartRunInTheCallingThread) {
  db_.limits[TAVRIN_LIMIT_WORKER_THREADS] = 4;
  // Mixed keys take the general comparison, which needs every task's scratch key, including the
  // last task's that never wrote a run here.
  KeyInfo* k = keyInfo(Keys::Mixed);
  const std::vector<std::string> recs = makeKeys(Keys::Mixed, 4000, 11);
  for (int refused : {1, 3, 1000000}) {
    tavrin3SorterThreadFaults = refused;
    std::vector<std::string> got;
    ASSERT_EQ(sortAll(k, recs, &got, smallRuns()), TAVRIN_OK);
    expectSortedPermutation(k, recs, got);
  }
}

TEST_F(SorterTest, DamagedRunIsCorruption) {
  KeyInfo* k = keyInfo(Keys::Int);
  for (int where : {0, 1, 2}) {
    SCOPED_TRACE(where);
    std::vector<std::string> recs;
    VdbeSorter* sorter = sorterWithRuns(&db_, k, 4, &recs);
    tavrin3_file* f = sorter->tasks[0].file.file;
    if (where == 0) {
      // The first run claims to run past the end of the file.
      const u8 huge[] = {0xff, 0xff, 0xff, 0x7f};
      ASSERT_EQ(tavrin3OsWrite(f, huge, 4, 0), TAVRIN_OK);
    } else {
      // A record length inside the first run claims more than the run holds.
      u8 head[4];
      ASSERT_EQ(tavrin3OsRead(f, head, 4, 0), TAVRIN_OK);
      const int lengthAt = head[0] < 0x80 ? 1 : 2;
      const u8 huge[] = {0x8f, 0xff, 0x7f};
      ASSERT_EQ(tavrin3OsWrite(f, huge, where == 1 ? 3 : 1, lengthAt), TAVRIN_OK);
    }
    log_capture::Capture log;
    int empty = 1;
    int rc = tavrin3VdbeSorterRewind(sorter, &empty);
    while (rc == TAVRIN_OK && !empty) {
      rc = tavrin3VdbeSorterNext(sorter);
      if (rc == TAVRIN_DONE) break;
    }
    EXPECT_EQ(rc, TAVRIN_MALFORMED);
    EXPECT_GE(log.count("database corruption", TAVRIN_MALFORMED), 1);
    tavrin3VdbeSorterClose(sorter);
  }
}

TEST_F(SorterTest, OutOfMemoryFailsCleanly) {
  KeyInfo* k = keyInfo(Keys::Mixed);
  const std::vector<std::string> recs = makeKeys(Keys::Mixed, 700, 21);
  const std::vector<std::string> want = expected(k, recs);
  for (int workers : {0, 2}) {
    for (i64 mmap : {i64(0), i64(1) << 30}) {
      SCOPED_TRACE(testing::Message() << "workers " << workers << " mmap " << mmap);
      db_.limits[TAVRIN_LIMIT_WORKER_THREADS] = workers;
      db_.maxSorterMmap = mmap;
      std::vector<std::string> got;
      EXPECT_GT(fault_malloc::runUntilSuccess([&] {
        const int rc = sortAll(k, recs, &got, smallRuns());
        tavrin3OomClear(&db_);
        return rc;
      }),
                0);
      if (workers == 0) {
        EXPECT_TRUE(got == want);
      } else {
        expectSortedPermutation(k, recs, got);
      }
    }
  }
}

TEST_F(SorterTest, TemporaryFileErrorsAreReturnedUnchanged) {
  tavrin_test::FaultVfs fault("sorter-io");
  db_.vfs = fault.vfs();
  KeyInfo* k = keyInfo(Keys::Int);
  const std::vector<std::string> recs = makeKeys(Keys::Int, 1500, 31);
  const std::vector<std::string> want = expected(k, recs);
  struct Case {
    tavrin_test::FaultOp op;
    int rc;
  };
  const Case kCases[] = {{tavrin_test::kOpOpen, TAVRIN_CANNOT_OPEN},
                         {tavrin_test::kOpWrite, TAVRIN_IO_ERROR_WRITE},
                         {tavrin_test::kOpRead, TAVRIN_IO_ERROR_READ}};
  for (const Case& c : kCases) {
    for (int workers : {0, 2}) {
      db_.limits[TAVRIN_LIMIT_WORKER_THREADS] = workers;
      int failedRuns = 0;
      for (int n = 1;; n++) {
        SCOPED_TRACE(testing::Message() << faultOpName(c.op) << " workers " << workers << " n " << n);
        fault.failNth(c.op, n, c.rc);
        std::vector<std::string> got;
        const int rc = sortAll(k, recs, &got, smallRuns());
        const int fired = fault.clearFaults();
        if (fired == 0) {
          ASSERT_EQ(rc, TAVRIN_OK);
          if (workers == 0) {
            EXPECT_TRUE(got == want);
          } else {
            expectSortedPermutation(k, recs, got);
          }
          break;
        }
        ASSERT_EQ(rc, c.rc);
        failedRuns++;
        ASSERT_LT(n, 5000);
      }
      EXPECT_GT(failedRuns, 0);
    }
  }
}

}  // namespace
