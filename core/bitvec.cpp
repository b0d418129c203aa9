// The sparse bit vector. A node covering at most 3968 indexes is a plain bitmap; a larger one is
// an open-addressing hash set of up to 123 values, which splits into 62 sub-vectors (each
// covering `divisor` consecutive indexes) when it gets crowded.
#include "core/bitvec.h"

#include <cstring>

#include "core/malloc.h"

namespace {

constexpr u32 kUnion = 496;                        // bytes of the node's payload
constexpr u32 kBitmapBits = kUnion * 8;            // 3968
constexpr u32 kHashSlots = kUnion / 4;             // 124
constexpr u32 kMaxHash = kHashSlots / 2;           // 62: split on a collision beyond this
constexpr u32 kSubCount = kUnion / sizeof(void*);  // 62

}  // namespace

struct Bitvec {
  u32 size;      // largest valid index
  u32 setCount;  // values stored in hash mode
  u32 divisor;   // 0 unless split into sub-vectors
  union {
    u8 bitmap[kUnion];
    u32 hash[kHashSlots];  // index + 1 (local to this node), 0 = empty
    Bitvec* sub[kSubCount];
  } u;
};
static_assert(sizeof(Bitvec) == 512, "a bit vector node is exactly 512 bytes");

namespace {

void destroySubs(Bitvec* p) {
  if (p->divisor == 0) return;
  for (u32 i = 0; i < kSubCount; i++) tavrin3BitvecDestroy(p->u.sub[i]);
}

// Stores value v (local index + 1) in a hash-mode node known to have room and not to hold it.
void hashPut(Bitvec* p, u32 v) {
  u32 h = (v - 1) % kHashSlots;
  while (p->u.hash[h] != 0) h = (h + 1) % kHashSlots;
  p->u.hash[h] = v;
  p->setCount++;
}

int bitvecSet(Bitvec* p, u32 i);

// Splits a crowded hash node into sub-vectors holding its values and v. The new layout is built
// on the side and installed only when every allocation succeeded, so a failure loses nothing.
int splitAndSet(Bitvec* p, u32 v) {
  Bitvec shadow;
  memset(&shadow, 0, sizeof shadow);
  shadow.size = p->size;
  shadow.divisor = (u32)(((u64)p->size + kSubCount - 1) / kSubCount);  // sizes reach 2^32 - 1
  int rc = bitvecSet(&shadow, v);
  for (u32 k = 0; rc == TAVRIN_OK && k < kHashSlots; k++) {
    if (p->u.hash[k] != 0) rc = bitvecSet(&shadow, p->u.hash[k]);
  }
  if (rc != TAVRIN_OK) {
    destroySubs(&shadow);
    return rc;
  }
  p->divisor = shadow.divisor;
  p->setCount = 0;
  memcpy(&p->u, &shadow.u, sizeof p->u);
  return TAVRIN_OK;
}

// i is 1-based and within 1..p->size.
int bitvecSet(Bitvec* p, u32 i) {
  u32 j = i - 1;
  while (p->size > kBitmapBits && p->divisor != 0) {
    u32 bin = j / p->divisor;
    j %= p->divisor;
    if (p->u.sub[bin] == nullptr) {
      p->u.sub[bin] = tavrin3BitvecCreate(p->divisor);
      if (p->u.sub[bin] == nullptr) return TAVRIN_NO_MEMORY;
    }
    p = p->u.sub[bin];
  }
  if (p->size <= kBitmapBits) {
    p->u.bitmap[j / 8] |= (u8)(1 << (j & 7));
    return TAVRIN_OK;
  }
  u32 v = j + 1;
  u32 h = j % kHashSlots;
  if (p->u.hash[h] == 0 && p->setCount < kHashSlots - 1) {
    p->u.hash[h] = v;
    p->setCount++;
    return TAVRIN_OK;
  }
  while (p->u.hash[h] != 0) {
    if (p->u.hash[h] == v) return TAVRIN_OK;
    h = (h + 1) % kHashSlots;
  }
  if (p->setCount < kMaxHash) {
    p->u.hash[h] = v;
    p->setCount++;
    return TAVRIN_OK;
  }
  return splitAndSet(p, v);
}

}  // namespace

Bitvec* tavrin3BitvecCreate(u32 size) {
  Bitvec* p = (Bitvec*)tavrin3MallocZero(sizeof(Bitvec));
  if (p != nullptr) p->size = size;
  return p;
}

int tavrin3BitvecSet(Bitvec* vec, u32 i) {
  if (vec == nullptr || i == 0 || i > vec->size) return TAVRIN_OK;
  return bitvecSet(vec, i);
}

bool tavrin3BitvecTest(const Bitvec* p, u32 i) {
  if (p == nullptr || i == 0 || i > p->size) return false;
  u32 j = i - 1;
  while (p->divisor != 0) {
    u32 bin = j / p->divisor;
    j %= p->divisor;
    p = p->u.sub[bin];
    if (p == nullptr) return false;
  }
  if (p->size <= kBitmapBits) return (p->u.bitmap[j / 8] & (1 << (j & 7))) != 0;
  u32 h = j % kHashSlots;
  while (p->u.hash[h] != 0) {
    if (p->u.hash[h] == j + 1) return true;
    h = (h + 1) % kHashSlots;
  }
  return false;
}

void tavrin3BitvecClear(Bitvec* p, u32 i) {
  if (p == nullptr || i == 0 || i > p->size) return;
  u32 j = i - 1;
  while (p->divisor != 0) {
    u32 bin = j / p->divisor;
    j %= p->divisor;
    p = p->u.sub[bin];
    if (p == nullptr) return;
  }
  if (p->size <= kBitmapBits) {
    p->u.bitmap[j / 8] &= (u8) ~(1 << (j & 7));
    return;
  }
  // Linear probing leaves no holes: rebuild the set without the value.
  u32 saved[kHashSlots];
  memcpy(saved, p->u.hash, sizeof saved);
  memset(p->u.hash, 0, sizeof p->u.hash);
  p->setCount = 0;
  for (u32 k = 0; k < kHashSlots; k++) {
    if (saved[k] != 0 && saved[k] != j + 1) hashPut(p, saved[k]);
  }
}

void tavrin3BitvecDestroy(Bitvec* vec) {
  if (vec == nullptr) return;
  destroySubs(vec);
  tavrin3_free(vec);
}

u32 tavrin3BitvecSize(const Bitvec* vec) {
  return vec ? vec->size : 0;
}
