// A string-keyed hash table with case-insensitive keys. Entries sit on one doubly linked list
// (those of a bucket contiguous), so iteration is a list walk. Keys and data are owned by the
// caller; the table owns only its entries and bucket array.
#pragma once

#include "core/types.h"

struct HashEntry {
  HashEntry* next;
  HashEntry* prev;
  void* data;
  const char* key;  // zero-terminated, usually points into data
};

struct HashBucket {
  u32 count;         // entries in this bucket
  HashEntry* chain;  // first entry of the bucket within the list
};

struct HashTable {
  u32 bucketCount;  // 0: no buckets yet (lookups scan the list)
  u32 count;        // entries
  HashEntry* first;
  HashBucket* buckets;
};

// Largest bucket array: 64 buckets (1024 bytes).
inline constexpr u32 kHashMaxBuckets = 64;

void tavrin3HashInit(HashTable* table);
// Inserts, replaces or (data null) removes the entry for key; returns the previous data or null.
// When a new entry cannot be allocated it returns `data` itself: nothing was inserted.
void* tavrin3HashInsert(HashTable* table, const char* key, void* data);
// The data stored under key (case-insensitive), or null.
void* tavrin3HashFind(const HashTable* table, const char* key);
// Frees the buckets and every entry (not keys or data) and leaves the table empty.
void tavrin3HashClear(HashTable* table);

inline HashEntry* tavrin3HashFirst(const HashTable* table) {
  return table->first;
}
inline HashEntry* tavrin3HashNext(const HashEntry* e) {
  return e->next;
}
inline void* tavrin3HashData(const HashEntry* e) {
  return e->data;
}
inline u32 tavrin3HashCount(const HashTable* table) {
  return table->count;
}
