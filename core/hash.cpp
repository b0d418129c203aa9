// The case-insensitive string hash table. All entries form one list; each bucket records where
// its run of entries starts in that list and how long the run is.
#include "core/hash.h"

#include "core/malloc.h"
#include "core/util.h"

namespace {

u32 strHash(const char* key) {
  u32 h = 0;
  for (const unsigned char* p = (const unsigned char*)key; *p; p++) {
    h += tavrin3UpperToLower[*p];
    h *= 0x9e3779b1;
  }
  return h;
}

// Links `e` into the list as the new first entry of `bucket` (null: no buckets).
void insertElement(HashTable* table, HashBucket* bucket, HashEntry* e) {
  HashEntry* head = nullptr;
  if (bucket != nullptr) {
    head = bucket->count ? bucket->chain : nullptr;
    bucket->count++;
    bucket->chain = e;
  }
  if (head != nullptr) {
    e->next = head;
    e->prev = head->prev;
    if (head->prev) {
      head->prev->next = e;
    } else {
      table->first = e;
    }
    head->prev = e;
  } else {
    e->next = table->first;
    if (table->first) table->first->prev = e;
    e->prev = nullptr;
    table->first = e;
  }
}

// Grows the bucket array to `newCount` buckets and re-inserts every entry. A failed allocation is
// harmless (lookups still work with the old buckets), so it is marked benign.
void rehash(HashTable* table, u32 newCount) {
  tavrin3BeginBenignMalloc();
  HashBucket* buckets = (HashBucket*)tavrin3MallocZero((u64)newCount * sizeof(HashBucket));
  tavrin3EndBenignMalloc();
  if (buckets == nullptr) return;
  u32 real = (u32)tavrin3MallocSize(buckets) / sizeof(HashBucket);
  if (real > newCount) real = newCount;
  tavrin3_free(table->buckets);
  table->buckets = buckets;
  table->bucketCount = real;
  HashEntry* e = table->first;
  table->first = nullptr;
  while (e != nullptr) {
    HashEntry* next = e->next;
    insertElement(table, &buckets[strHash(e->key) % real], e);
    e = next;
  }
}

HashEntry* findElement(const HashTable* table, const char* key, u32* hashOut) {
  HashEntry* e;
  u32 n;
  if (table->buckets != nullptr) {
    u32 h = strHash(key) % table->bucketCount;
    if (hashOut) *hashOut = h;
    const HashBucket& b = table->buckets[h];
    e = b.chain;
    n = b.count;
  } else {
    if (hashOut) *hashOut = 0;
    e = table->first;
    n = table->count;
  }
  for (; n > 0 && e != nullptr; n--, e = e->next) {
    if (tavrin3StrICmp(e->key, key) == 0) return e;
  }
  return nullptr;
}

void removeElement(HashTable* table, HashEntry* e, u32 h) {
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    table->first = e->next;
  }
  if (e->next) e->next->prev = e->prev;
  if (table->buckets != nullptr) {
    HashBucket& b = table->buckets[h];
    if (b.chain == e) b.chain = e->next;
    b.count--;
    if (b.count == 0) b.chain = nullptr;
  }
  tavrin3_free(e);
  table->count--;
  if (table->count == 0) tavrin3HashClear(table);
}

}  // namespace

void tavrin3HashInit(HashTable* table) {
  table->bucketCount = 0;
  table->count = 0;
  table->first = nullptr;
  table->buckets = nullptr;
}

void tavrin3HashClear(HashTable* table) {
  HashEntry* e = table->first;
  table->first = nullptr;
  tavrin3_free(table->buckets);
  table->buckets = nullptr;
  table->bucketCount = 0;
  while (e != nullptr) {
    HashEntry* next = e->next;
    tavrin3_free(e);
    e = next;
  }
  table->count = 0;
}

void* tavrin3HashFind(const HashTable* table, const char* key) {
  HashEntry* e = findElement(table, key, nullptr);
  return e ? e->data : nullptr;
}

void* tavrin3HashInsert(HashTable* table, const char* key, void* data) {
  u32 h;
  HashEntry* e = findElement(table, key, &h);
  if (e != nullptr) {
    void* old = e->data;
    if (data == nullptr) {
      removeElement(table, e, h);
    } else {
      e->data = data;
      e->key = key;
    }
    return old;
  }
  if (data == nullptr) return nullptr;
  HashEntry* fresh = (HashEntry*)tavrin3Malloc(sizeof(HashEntry));
  if (fresh == nullptr) return data;
  fresh->key = key;
  fresh->data = data;
  table->count++;
  // Grow only while the array is below its largest size: a full-size table keeps its buckets
  // instead of rebuilding them on every insert.
  if (table->count >= 10 && table->count > 2 * table->bucketCount) {
    u32 want = 2 * table->count;
    if (want > kHashMaxBuckets) want = kHashMaxBuckets;
    if (want > table->bucketCount) rehash(table, want);
  }
  HashBucket* bucket = table->buckets ? &table->buckets[strHash(key) % table->bucketCount] : nullptr;
  insertElement(table, bucket, fresh);
  return nullptr;
}
