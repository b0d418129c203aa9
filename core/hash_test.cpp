#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/util.h"
#include "test/support/fault_malloc.h"

namespace {

// Every bucket's entries form one run in the list starting at the bucket's chain, and the
// counts add up.
void expectConsistent(const HashTable& t) {
  u32 listed = 0;
  for (HashEntry* e = t.first; e; e = e->next) {
    if (e->next) {
      EXPECT_EQ(e->next->prev, e);
    }
    listed++;
  }
  ASSERT_EQ(listed, t.count);
  if (t.bucketCount == 0) return;
  u32 inBuckets = 0;
  for (u32 b = 0; b < t.bucketCount; b++) {
    HashEntry* e = t.buckets[b].chain;
    for (u32 k = 0; k < t.buckets[b].count; k++, e = e->next) {
      ASSERT_NE(e, nullptr);
      u32 h = 0;
      for (const unsigned char* p = (const unsigned char*)e->key; *p; p++)
        h = (h + tavrin3Tolower(*p)) * 0x9e3779b1;
      EXPECT_EQ(h % t.bucketCount, b) << e->key;
    }
    inBuckets += t.buckets[b].count;
  }
  EXPECT_EQ(inBuckets, t.count);
}

}  // namespace

TEST(HashTable, InsertFindReplaceRemove) {
  HashTable t;
  tavrin3HashInit(&t);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tavrin3HashFind(&t, "x"), nullptr);
  EXPECT_EQ(tavrin3HashInsert(&t, "Alpha", &a), nullptr);
  EXPECT_EQ(tavrin3HashInsert(&t, "beta", &b), nullptr);
  EXPECT_EQ(tavrin3HashFind(&t, "ALPHA"), &a);  // keys compare without case
  EXPECT_EQ(tavrin3HashFind(&t, "BeTa"), &b);
  EXPECT_EQ(tavrin3HashInsert(&t, "alpha", &c), &a);  // replace returns the old data
  EXPECT_EQ(tavrin3HashFind(&t, "Alpha"), &c);
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(tavrin3HashInsert(&t, "nothing", nullptr), nullptr);  // removing a missing key
  EXPECT_EQ(tavrin3HashInsert(&t, "ALPHA", nullptr), &c);
  EXPECT_EQ(tavrin3HashFind(&t, "alpha"), nullptr);
  EXPECT_EQ(tavrin3HashInsert(&t, "beta", nullptr), &b);
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.first, nullptr);
  tavrin3HashClear(&t);
}

// Buckets appear with the tenth entry, double with the table and stop at 64; a full-size table
// keeps its bucket array instead of rebuilding it on every insert.
TEST(HashTable, BucketGrowthStopsAtTheLargestSize) {
  HashTable t;
  tavrin3HashInit(&t);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; i++) keys.push_back("key" + std::to_string(i));
  std::map<u32, u32> bucketsAt;
  HashBucket* fullArray = nullptr;
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(tavrin3HashInsert(&t, keys[i].c_str(), &keys[i]), nullptr);
    bucketsAt[(u32)i + 1] = t.bucketCount;
    if (t.bucketCount == kHashMaxBuckets) {
      if (fullArray == nullptr) fullArray = t.buckets;
      EXPECT_EQ(t.buckets, fullArray) << "rehashed at entry " << i + 1;
    }
  }
  EXPECT_EQ(bucketsAt[9], 0u);
  EXPECT_EQ(bucketsAt[10], 20u);
  EXPECT_EQ(bucketsAt[20], 20u);
  EXPECT_EQ(bucketsAt[40], 20u);
  EXPECT_EQ(bucketsAt[41], 64u);
  EXPECT_EQ(bucketsAt[300], 64u);
  expectConsistent(t);
  for (int i = 0; i < 300; i++) {
    EXPECT_EQ(tavrin3HashFind(&t, keys[i].c_str()), &keys[i]);
  }
  tavrin3HashClear(&t);
  EXPECT_EQ(t.bucketCount, 0u);
  EXPECT_EQ(t.count, 0u);
}

// Random inserts, replacements and removals against a model.
TEST(HashTable, MatchesAModel) {
  HashTable t;
  tavrin3HashInit(&t);
  std::vector<std::string> keys;
  for (int i = 0; i < 120; i++) keys.push_back((i % 2 ? "K" : "k") + std::to_string(i / 2));
  std::vector<int> data(keys.size());
  std::map<std::string, void*> model;  // by lower-case key
  std::mt19937 rng(3);
  for (int step = 0; step < 5000; step++) {
    size_t k = rng() % keys.size();
    std::string lower = "k" + keys[k].substr(1);
    void* want = model.count(lower) ? model[lower] : nullptr;
    void* put = rng() % 3 == 0 ? nullptr : &data[k];
    ASSERT_EQ(tavrin3HashInsert(&t, keys[k].c_str(), put), want);
    if (put) {
      model[lower] = put;
    } else {
      model.erase(lower);
    }
    ASSERT_EQ(t.count, model.size());
  }
  expectConsistent(t);
  for (auto& [key, value] : model) {
    EXPECT_EQ(tavrin3HashFind(&t, key.c_str()), value);
  }
  tavrin3HashClear(&t);
}

// A failed entry allocation hands the data back; a failed bucket allocation is absorbed.
TEST(HashTable, OutOfMemory) {
  static std::vector<std::string> keys;
  for (int i = 0; i < 40; i++) keys.push_back("name" + std::to_string(i));
  int runs = fault_malloc::runUntilSuccess([] {
    HashTable t;
    tavrin3HashInit(&t);
    int rc = TAVRIN_OK;
    for (size_t i = 0; i < keys.size() && rc == TAVRIN_OK; i++) {
      void* data = &keys[i];
      if (tavrin3HashInsert(&t, keys[i].c_str(), data) == data) rc = TAVRIN_NO_MEMORY;
    }
    if (rc == TAVRIN_OK) {
      for (std::string& k : keys) {
        if (tavrin3HashFind(&t, k.c_str()) != &k) rc = TAVRIN_ERROR;
      }
    }
    tavrin3HashClear(&t);
    return rc;
  });
  EXPECT_GT(runs, 40);
}
