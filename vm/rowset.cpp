#include "vm/rowset.h"

#include "core/malloc.h"

namespace {

struct RowSetEntry {
  i64 value;
  RowSetEntry* left;   // tree: smaller; forest node: the tree's root
  RowSetEntry* right;  // list: next; tree: larger; forest node: the next tree
};

// 8 + 42 x 24 = 1016 bytes: one allocation per 42 entries.
constexpr int kChunkEntries = 42;
struct RowSetChunk {
  RowSetChunk* next;
  RowSetEntry entries[kChunkEntries];
};
static_assert(sizeof(RowSetChunk) == 1016);

// Merges two ascending lists (linked through right), dropping duplicates.
RowSetEntry* mergeLists(RowSetEntry* a, RowSetEntry* b) {
  RowSetEntry head{};
  RowSetEntry* tail = &head;
  while (a && b) {
    if (a->value < b->value) {
      tail->right = a;
      a = a->right;
      tail = tail->right;
    } else {
      if (b->value < a->value) {
        tail->right = b;
        tail = tail->right;
      }
      b = b->right;
    }
  }
  tail->right = a ? a : b;
  // Duplicates inside one input were already removed by the sort.
  return head.right;
}

// Bottom-up merge sort of a list, duplicates dropped.
RowSetEntry* sortList(RowSetEntry* list) {
  RowSetEntry* buckets[64] = {};
  while (list) {
    RowSetEntry* next = list->right;
    list->right = nullptr;
    int i = 0;
    for (; buckets[i]; i++) {
      list = mergeLists(buckets[i], list);
      buckets[i] = nullptr;
    }
    buckets[i] = list;
    list = next;
  }
  RowSetEntry* out = nullptr;
  for (RowSetEntry* b : buckets) {
    if (b) out = out ? mergeLists(b, out) : b;
  }
  return out;
}

// Builds a balanced tree of the first n entries of *list; *list advances past them.
RowSetEntry* listToTree(RowSetEntry** list, int n) {
  if (n <= 0) return nullptr;
  int leftCount = (n - 1) / 2;
  RowSetEntry* left = listToTree(list, leftCount);
  RowSetEntry* root = *list;
  *list = root->right;
  root->left = left;
  root->right = listToTree(list, n - 1 - leftCount);
  return root;
}

// Appends the entries of a tree to a list in order (through right).
void treeToList(RowSetEntry* tree, RowSetEntry** head, RowSetEntry** tail) {
  if (!tree) return;
  RowSetEntry* right = tree->right;
  treeToList(tree->left, head, tail);
  tree->left = nullptr;
  tree->right = nullptr;
  if (*tail) {
    (*tail)->right = tree;
  } else {
    *head = tree;
  }
  *tail = tree;
  treeToList(right, head, tail);
}

}  // namespace

struct RowSet {
  tavrin3_db* db;
  RowSetChunk* chunks;
  RowSetEntry* freeEntry;  // next unused entry of the newest chunk
  int freeCount;
  RowSetEntry* pending;    // appended entries, in insertion order
  RowSetEntry* last;
  RowSetEntry* forest;     // trees built by earlier batches
  int batch;
  u8 ascending;            // pending is still in ascending order without duplicates
  u8 reading;              // reads have begun: pending is sorted, forest merged into it
};

namespace {

void freeRowSet(void* p) {
  auto* set = static_cast<RowSet*>(p);
  while (set->chunks) {
    RowSetChunk* c = set->chunks;
    set->chunks = c->next;
    tavrin3DbFree(set->db, c);
  }
  tavrin3DbFree(set->db, set);
}

constexpr const char* kRowSetType = "RowSet";

RowSetEntry* allocEntry(RowSet* set) {
  if (set->freeCount == 0) {
    auto* c = static_cast<RowSetChunk*>(tavrin3DbMallocRaw(set->db, sizeof(RowSetChunk)));
    if (!c) return nullptr;
    c->next = set->chunks;
    set->chunks = c;
    set->freeEntry = c->entries;
    set->freeCount = kChunkEntries;
  }
  set->freeCount--;
  return set->freeEntry++;
}

void clearEntries(RowSet* set) {
  while (set->chunks) {
    RowSetChunk* c = set->chunks;
    set->chunks = c->next;
    tavrin3DbFree(set->db, c);
  }
  set->freeEntry = nullptr;
  set->freeCount = 0;
  set->pending = set->last = set->forest = nullptr;
  set->ascending = 1;
  set->reading = 0;
  set->batch = 0;
}

}  // namespace

int tavrin3RowSetInit(Mem* mem, tavrin3_db* db) {
  auto* set = static_cast<RowSet*>(tavrin3DbMallocZero(db, sizeof(RowSet)));
  if (!set) {
    tavrin3VdbeMemSetNull(mem);
    return TAVRIN_NO_MEMORY;
  }
  set->db = db;
  set->ascending = 1;
  tavrin3VdbeMemSetPointer(mem, set, kRowSetType, freeRowSet);
  return TAVRIN_OK;
}

RowSet* tavrin3RowSetOf(Mem* mem) {
  if ((mem->flags & (MEM_Dynamic | MEM_Subtype)) != (MEM_Dynamic | MEM_Subtype) || mem->subtype != MEM_PointerSubtype) {
    return nullptr;
  }
  return mem->numeric.typeName == kRowSetType ? reinterpret_cast<RowSet*>(mem->data) : nullptr;
}

int tavrin3RowSetInsert(RowSet* set, i64 value) {
  RowSetEntry* e = allocEntry(set);
  if (!e) return TAVRIN_NO_MEMORY;
  e->value = value;
  e->left = e->right = nullptr;
  if (set->last) {
    if (value <= set->last->value) set->ascending = 0;
    set->last->right = e;
  } else {
    set->pending = e;
  }
  set->last = e;
  return TAVRIN_OK;
}

bool tavrin3RowSetTest(RowSet* set, int batch, i64 value) {
  if (batch != set->batch) {
    set->batch = batch;
    if (set->pending) {
      RowSetEntry* list = set->ascending ? set->pending : sortList(set->pending);
      int n = 0;
      for (RowSetEntry* e = list; e; e = e->right) n++;
      RowSetEntry* node = allocEntry(set);
      if (node) {
        node->left = listToTree(&list, n);
        node->right = set->forest;
        set->forest = node;
      }
      set->pending = set->last = nullptr;
      set->ascending = 1;
    }
  }
  for (RowSetEntry* tree = set->forest; tree; tree = tree->right) {
    RowSetEntry* p = tree->left;
    while (p) {
      if (p->value < value) {
        p = p->right;
      } else if (p->value > value) {
        p = p->left;
      } else {
        return true;
      }
    }
  }
  return false;
}

bool tavrin3RowSetNext(RowSet* set, i64* value) {
  if (!set->reading) {
    RowSetEntry* list = set->ascending ? set->pending : sortList(set->pending);
    for (RowSetEntry* tree = set->forest; tree; tree = tree->right) {
      RowSetEntry* head = nullptr;
      RowSetEntry* tail = nullptr;
      treeToList(tree->left, &head, &tail);
      list = list ? mergeLists(list, head) : head;
    }
    set->forest = nullptr;
    set->pending = list;
    set->reading = 1;
  }
  if (!set->pending) return false;
  *value = set->pending->value;
  set->pending = set->pending->right;
  if (!set->pending) clearEntries(set);
  return true;
}
