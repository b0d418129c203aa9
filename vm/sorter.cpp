// The sorter object: collecting records in memory (in one contiguous buffer when it can), the
// comparisons, the in-memory merge sort, handing full lists to runs, and the cursor operations.
// Runs, readers and the merge tree are in sorter_merge.cpp.
#include <cstring>

#include "api/connection.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/util.h"
#include "vm/coll_seq.h"
#include "vm/sorter_int.h"

namespace {

constexpr int kMaxSortFields = 12;       // keys with more fields never take a fast comparison
constexpr i64 kMaxRunBytesCap = 536870912;

// ---------------------------------------------------------------- comparisons

// Decodes record 2 into the task's scratch key once per run of comparisons against it.
UnpackedKey* cachedKey2(SorterTask* task, bool* cached, const u8* key2, int n2) {
  UnpackedKey* r2 = task->scratch;
  if (!*cached) {
    r2->fieldCount = task->sorter->keyInfo->keyFieldCount;
    tavrin3VdbeRecordUnpack(task->sorter->keyInfo, n2, key2, r2);
    *cached = true;
  }
  return r2;
}

int sorterCompareGeneral(SorterTask* task, bool* cached, const u8* key1, int n1, const u8* key2, int n2) {
  UnpackedKey* r2 = cachedKey2(task, cached, key2, n2);
  if (r2->fieldCount == 0) return 0;  // nothing decoded: no field to tell the records apart
  return tavrin3VdbeRecordCompare(n1, key1, r2);
}

// The fields after the first, once the first fields compared equal.
int sorterCompareTail(SorterTask* task, bool* cached, const u8* key1, int n1, const u8* key2, int n2) {
  if (task->sorter->keyInfo->keyFieldCount <= 1) return 0;
  UnpackedKey* r2 = cachedKey2(task, cached, key2, n2);
  if (r2->fieldCount <= 1) return 0;
  return tavrin3VdbeRecordCompareWithSkip(n1, key1, r2, 1);
}

// Serial type and body offset of a record's first field; false when the header is unreadable.
inline bool firstField(const u8* rec, int n, u32* type, u32* body) {
  if (n < 2) return false;
  u32 headerSize;
  u32 pos;
  if (rec[0] < 0x80) {
    headerSize = rec[0];
    pos = 1;
  } else {
    u64 v;
    pos = tavrin3GetVarintBounded(rec, static_cast<u32>(n), &v);
    if (pos == 0 || v > static_cast<u64>(n)) return false;
    headerSize = static_cast<u32>(v);
  }
  if (headerSize > static_cast<u32>(n) || headerSize <= pos) return false;
  if (rec[pos] < 0x80) {
    *type = rec[pos];
  } else {
    u64 v;
    if (tavrin3GetVarintBounded(rec + pos, headerSize - pos, &v) == 0 || v > 0xffffffffULL) return false;
    *type = static_cast<u32>(v);
  }
  *body = headerSize;
  return true;
}

// The integer of a first field of serial type 1..6, 8 or 9; false for any other field.
inline bool firstInteger(const u8* rec, int n, i64* out) {
  static constexpr u8 kWidth[10] = {0, 1, 2, 3, 4, 6, 8, 0, 0, 0};
  // Short headers (one-byte size and first type) are the usual case: read them in place.
  if (n >= 2 && rec[0] < 0x80 && rec[1] < 10) {
    const u32 hs = rec[0];
    const u32 ft = rec[1];
    if (ft >= 8) {
      if (ft == 9 || ft == 8) {
        if (hs < 2 || hs > static_cast<u32>(n)) return false;
        *out = ft - 8;
        return true;
      }
    } else if (ft >= 1 && ft <= 6 && hs >= 2 && hs + kWidth[ft] <= static_cast<u32>(n)) {
      const u8* p = rec + hs;
      i64 v = static_cast<i8>(p[0]);
      switch (ft) {
        case 1:
          break;
        case 2:
          v = (v << 8) | p[1];
          break;
        default:
          for (int k = 1; k < kWidth[ft]; k++) v = static_cast<i64>(static_cast<u64>(v) << 8) | p[k];
          break;
      }
      *out = v;
      return true;
    }
  }
  u32 t, body;
  if (!firstField(rec, n, &t, &body)) return false;
  if (t == 8 || t == 9) {
    *out = t - 8;
    return true;
  }
  if (t < 1 || t > 6 || body + kWidth[t] > static_cast<u32>(n)) return false;
  const u8* p = rec + body;
  i64 v = static_cast<i8>(p[0]);  // the sign comes from the first byte
  for (int k = 1; k < kWidth[t]; k++) v = static_cast<i64>(static_cast<u64>(v) << 8) | p[k];
  *out = v;
  return true;
}

// Every first field seen is an integer: compare them without decoding the records.
int sorterCompareInt(SorterTask* task, bool* cached, const u8* key1, int n1, const u8* key2, int n2) {
  i64 v1, v2;
  if (!firstInteger(key1, n1, &v1) || !firstInteger(key2, n2, &v2)) {
    return sorterCompareGeneral(task, cached, key1, n1, key2, n2);
  }
  if (v1 != v2) {
    const int res = v1 < v2 ? -1 : 1;
    return (task->sorter->keyInfo->sortFlags[0] & KEYINFO_ORDER_DESC) ? -res : res;
  }
  return sorterCompareTail(task, cached, key1, n1, key2, n2);
}

// Every first field seen is text under byte order: memcmp, then length.
int sorterCompareText(SorterTask* task, bool* cached, const u8* key1, int n1, const u8* key2, int n2) {
  u32 t1, b1, t2, b2;
  if (!firstField(key1, n1, &t1, &b1) || !firstField(key2, n2, &t2, &b2) || t1 < 13 || t2 < 13 || !(t1 & 1) ||
      !(t2 & 1)) {
    return sorterCompareGeneral(task, cached, key1, n1, key2, n2);
  }
  const u32 len1 = (t1 - 13) / 2;
  const u32 len2 = (t2 - 13) / 2;
  if (static_cast<u64>(b1) + len1 > static_cast<u64>(n1) || static_cast<u64>(b2) + len2 > static_cast<u64>(n2)) {
    return sorterCompareGeneral(task, cached, key1, n1, key2, n2);
  }
  const u32 m = len1 < len2 ? len1 : len2;
  int res = m ? std::memcmp(key1 + b1, key2 + b2, m) : 0;
  if (res == 0) res = len1 < len2 ? -1 : (len1 > len2 ? 1 : 0);
  if (res != 0) return (task->sorter->keyInfo->sortFlags[0] & KEYINFO_ORDER_DESC) ? -res : res;
  return sorterCompareTail(task, cached, key1, n1, key2, n2);
}

// ---------------------------------------------------------------- the in-memory sort

inline SorterEntry* linkedNext(const SorterEntryList* list, SorterEntry* p) {
  if (!list->buffer) return p->link.next;
  if (reinterpret_cast<u8*>(p) == list->buffer) return nullptr;
  return reinterpret_cast<SorterEntry*>(list->buffer + p->link.offset);
}

// Merges two sorted lists. `older` holds entries inserted before every entry of `newer`; on equal
// keys it goes first, which keeps insertion order.
SorterEntry* mergeLists(SorterTask* task, SorterEntry* older, SorterEntry* newer) {
  SorterEntry* result = nullptr;
  SorterEntry** tail = &result;
  bool cached = false;
  for (;;) {
    const int res =
        task->compare(task, &cached, older->record(), older->recordLength, newer->record(), newer->recordLength);
    if (res <= 0) {
      *tail = older;
      tail = &older->link.next;
      older = older->link.next;
      if (!older) {
        *tail = newer;
        break;
      }
    } else {
      *tail = newer;
      tail = &newer->link.next;
      newer = newer->link.next;
      cached = false;
      if (!newer) {
        *tail = older;
        break;
      }
    }
  }
  return result;
}

// ---------------------------------------------------------------- settings

bool isBinaryCollation(const CollSeq* coll) {
  return coll == nullptr || coll->compare == nullptr || (coll->name && tavrin3StrICmp(coll->name, "BINARY") == 0);
}

int sanePageSize(int pageSize) {
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1))) return 4096;
  return pageSize;
}

KeyInfo* copyKeyInfo(const KeyInfo* from) {
  KeyInfo* k = tavrin3KeyInfoAlloc(nullptr, from->keyFieldCount, from->allFieldCount - from->keyFieldCount);
  if (!k) return nullptr;
  k->encoding = from->encoding;
  for (int i = 0; i < from->allFieldCount; i++) {
    k->collations[i] = from->collations[i];
    k->sortFlags[i] = from->sortFlags[i];
  }
  // Workers compare without the connection: their allocations never touch its lookaside.
  k->connection = nullptr;
  return k;
}

SorterTask* foregroundTask(VdbeSorter* sorter) { return &sorter->tasks[sorter->taskCount - 1]; }

// Joins every worker, the one that feeds the root of a threaded merge (the last task) first: it
// is the only thread that starts and joins the others' threads.
int joinAll(VdbeSorter* sorter) {
  int rc = TAVRIN_OK;
  for (int i = sorter->taskCount - 1; i >= 0; i--) {
    const int rc2 = vdbeSorterJoinThread(&sorter->tasks[i]);
    if (rc == TAVRIN_OK) rc = rc2;
  }
  return rc;
}

int listToPmaWork(void* arg) {
  auto* task = static_cast<SorterTask*>(arg);
  return vdbeSorterListToPMA(task, &task->list);
}

// Writes the sorter's list as a run, through a free worker when there is one.
int flushPma(VdbeSorter* sorter) {
  sorter->usePma = 1;
  SorterCompareFn compare = vdbeSorterChooseCompare(sorter->typeMask);
  if (!sorter->useThreads) {
    SorterTask* task = &sorter->tasks[0];
    task->compare = compare;
    return vdbeSorterListToPMA(task, &sorter->list);
  }
  const int workers = sorter->taskCount - 1;
  int chosen = -1;
  for (int i = 0; i < workers; i++) {
    const int at = (sorter->prevTask + 1 + i) % workers;
    SorterTask* task = &sorter->tasks[at];
    if (task->hasThread && __atomic_load_n(&task->done, __ATOMIC_ACQUIRE)) {
      const int rc = vdbeSorterJoinThread(task);
      if (rc != TAVRIN_OK) return rc;
    }
    if (!task->hasThread) {
      chosen = at;
      break;
    }
  }
  if (chosen < 0) {
    SorterTask* task = foregroundTask(sorter);
    task->compare = compare;
    return vdbeSorterListToPMA(task, &sorter->list);
  }
  SorterTask* task = &sorter->tasks[chosen];
  u8* spare = task->list.buffer;  // the worker's list is empty: its buffer is free
  task->list = sorter->list;
  task->compare = compare;
  sorter->prevTask = static_cast<u8>(chosen);
  sorter->list.head = nullptr;
  sorter->list.runBytes = 0;
  int rc = TAVRIN_OK;
  if (sorter->list.buffer) {
    if (spare) {
      sorter->list.buffer = spare;
      sorter->bufferSize = tavrin3MallocSize(spare);
    } else {
      sorter->list.buffer = static_cast<u8*>(tavrin3Malloc(static_cast<u64>(sorter->bufferSize)));
      if (!sorter->list.buffer) rc = TAVRIN_NO_MEMORY;
    }
  } else if (spare) {
    tavrin3DbFree(nullptr, spare);
  }
  const int rc2 = vdbeSorterStartThread(task, listToPmaWork, task);
  return rc != TAVRIN_OK ? rc : rc2;
}

}  // namespace

std::atomic<int> tavrin3SorterThreadFaults{0};

int vdbeSorterEnsureScratch(SorterTask* task) {
  if (!task->scratch) {
    task->scratch = tavrin3VdbeAllocUnpackedKey(task->sorter->keyInfo);
    if (!task->scratch) return TAVRIN_NO_MEMORY;
  }
  return TAVRIN_OK;
}

SorterCompareFn vdbeSorterChooseCompare(u8 typeMask) {
  if (typeMask == kSorterTypeInt) return sorterCompareInt;
  if (typeMask == kSorterTypeText) return sorterCompareText;
  return sorterCompareGeneral;
}

bool vdbeSorterInBuffer(const VdbeSorter*, const SorterEntryList* list, const void* p) {
  if (!list->buffer) return false;
  const u8* b = list->buffer;
  const u8* q = static_cast<const u8*>(p);
  return q >= b && q < b + tavrin3MallocSize(b);
}

int vdbeSorterSort(SorterTask* task, SorterEntryList* list) {
  const int rc = vdbeSorterEnsureScratch(task);
  if (rc != TAVRIN_OK) return rc;
  // slots[i] holds a sorted list of 2^i entries; entries are visited newest first, so every
  // entry carried into a slot is older than the ones waiting there.
  SorterEntry* slots[64] = {};
  SorterEntry* p = list->head;
  while (p) {
    SorterEntry* next = linkedNext(list, p);
    p->link.next = nullptr;
    int i = 0;
    for (; slots[i]; i++) {
      p = mergeLists(task, p, slots[i]);
      slots[i] = nullptr;
    }
    slots[i] = p;
    p = next;
  }
  p = nullptr;
  for (SorterEntry* slot : slots) {
    if (slot) p = p ? mergeLists(task, p, slot) : slot;
  }
  list->head = p;
  return TAVRIN_OK;
}

int tavrin3VdbeSorterInit(tavrin3_db* db, KeyInfo* keyInfo, int keyFieldOverride, const SorterSettings& settings,
                          VdbeSorter** out) {
  *out = nullptr;
  int workers = 0;
  if (!settings.tempInMemory && tavrin3Config.coreMutex) {
    workers = db->limits[TAVRIN_LIMIT_WORKER_THREADS];
    if (workers < 0) workers = 0;
    if (workers > kSorterMaxWorkerThreads) workers = kSorterMaxWorkerThreads;
  }
  const u64 bytes = sizeof(VdbeSorter) + sizeof(SorterTask) * static_cast<u64>(workers);
  auto* sorter = static_cast<VdbeSorter*>(tavrin3DbMallocZero(db, bytes));
  if (!sorter) return TAVRIN_NO_MEMORY;
  sorter->keyInfo = copyKeyInfo(keyInfo);
  if (!sorter->keyInfo) {
    tavrin3DbFree(db, sorter);
    return TAVRIN_NO_MEMORY;
  }
  if (keyFieldOverride > 0 && workers == 0) {
    const int n = keyFieldOverride < sorter->keyInfo->allFieldCount ? keyFieldOverride : sorter->keyInfo->allFieldCount;
    sorter->keyInfo->keyFieldCount = static_cast<u16>(n);
  }
  sorter->db = db;
  sorter->vfs = db->vfs;
  sorter->mmapLimit = db->maxSorterMmap;
  sorter->pageSize = sanePageSize(settings.pageSize);
  sorter->taskCount = static_cast<u8>(workers + 1);
  sorter->prevTask = static_cast<u8>(workers - 1);
  sorter->useThreads = sorter->taskCount > 1;
  for (int i = 0; i < sorter->taskCount; i++) sorter->tasks[i].sorter = sorter;

  if (!settings.tempInMemory) {
    i64 minRun = static_cast<i64>(tavrin3Config.minPmaPages) * sorter->pageSize;
    if (minRun > kMaxRunBytesCap) minRun = kMaxRunBytesCap;
    if (minRun < sorter->pageSize) minRun = sorter->pageSize;
    i64 cacheBytes = settings.cacheSize < 0 ? -settings.cacheSize * 1024 : settings.cacheSize * sorter->pageSize;
    if (settings.cacheSize < -kMaxRunBytesCap || settings.cacheSize > kMaxRunBytesCap) cacheBytes = kMaxRunBytesCap;
    if (cacheBytes > kMaxRunBytesCap) cacheBytes = kMaxRunBytesCap;
    sorter->minRunBytes = static_cast<int>(minRun);
    sorter->maxRunBytes = static_cast<int>(cacheBytes > minRun ? cacheBytes : minRun);
    if (!tavrin3Config.smallMalloc) {
      sorter->list.buffer = static_cast<u8*>(tavrin3Malloc(static_cast<u64>(sorter->pageSize)));
      if (!sorter->list.buffer) {
        tavrin3KeyInfoUnref(sorter->keyInfo);
        tavrin3DbFree(db, sorter);
        return TAVRIN_NO_MEMORY;
      }
      sorter->bufferSize = sorter->pageSize;
    }
  }

  const KeyInfo* k = sorter->keyInfo;
  if (k->allFieldCount > 0 && k->allFieldCount <= kMaxSortFields && isBinaryCollation(k->collations[0]) &&
      !(k->sortFlags[0] & KEYINFO_ORDER_BIGNULL)) {
    sorter->typeMask = kSorterTypeInt | kSorterTypeText;
  }
  *out = sorter;
  return TAVRIN_OK;
}

int tavrin3VdbeSorterWrite(VdbeSorter* sorter, Mem* record) {
  if (record->flags & MEM_ZeroTail) {
    const int rc = tavrin3VdbeMemExpandBlob(record);
    if (rc != TAVRIN_OK) return rc;
  }
  const u8* data = reinterpret_cast<const u8*>(record->data);
  const int length = data ? record->length : 0;

  u32 firstType, body;
  if (!firstField(data, length, &firstType, &body)) {
    sorter->typeMask = 0;
  } else if ((firstType >= 1 && firstType <= 6) || firstType == 8 || firstType == 9) {
    sorter->typeMask &= kSorterTypeInt;
  } else if (firstType > 10 && (firstType & 1)) {
    sorter->typeMask &= kSorterTypeText;
  } else {
    sorter->typeMask = 0;
  }

  const i64 need = static_cast<i64>(length) + static_cast<i64>(sizeof(SorterEntry));
  const i64 runBytes = length + tavrin3VarintLen(static_cast<u64>(length));
  SorterEntryList& list = sorter->list;
  if (sorter->maxRunBytes != 0) {
    bool flush;
    if (!list.buffer) {
      flush = list.runBytes > sorter->maxRunBytes || (list.runBytes > sorter->minRunBytes && tavrin3HeapNearlyFull());
    } else {
      flush = sorter->bufferUsed != 0 && sorter->bufferUsed + need > sorter->maxRunBytes;
    }
    if (flush) {
      const int rc = flushPma(sorter);
      list.runBytes = 0;
      sorter->bufferUsed = 0;
      if (rc != TAVRIN_OK) return rc;
    }
  }

  SorterEntry* entry;
  if (list.buffer) {
    const i64 want = sorter->bufferUsed + need;
    if (want > sorter->bufferSize) {
      i64 grown = sorter->bufferSize > 0 ? sorter->bufferSize : sorter->pageSize;
      while (grown < want) grown *= 2;
      if (grown > sorter->maxRunBytes) grown = sorter->maxRunBytes;
      if (grown < want) grown = want;
      const i64 headOffset = list.head ? reinterpret_cast<u8*>(list.head) - list.buffer : -1;
      auto* buffer = static_cast<u8*>(tavrin3Realloc(list.buffer, static_cast<u64>(grown)));
      if (!buffer) return TAVRIN_NO_MEMORY;
      if (headOffset >= 0) list.head = reinterpret_cast<SorterEntry*>(buffer + headOffset);
      list.buffer = buffer;
      sorter->bufferSize = static_cast<int>(grown);
    }
    entry = reinterpret_cast<SorterEntry*>(list.buffer + sorter->bufferUsed);
    entry->link.offset = list.head ? reinterpret_cast<u8*>(list.head) - list.buffer : 0;
    sorter->bufferUsed += static_cast<int>((need + 7) & ~static_cast<i64>(7));
  } else {
    entry = static_cast<SorterEntry*>(tavrin3Malloc(static_cast<u64>(need)));
    if (!entry) return TAVRIN_NO_MEMORY;
    entry->link.next = list.head;
  }
  entry->recordLength = length;
  if (length) std::memcpy(entry->record(), data, static_cast<size_t>(length));
  list.head = entry;
  list.runBytes += runBytes;
  if (runBytes > sorter->maxKeyBytes) sorter->maxKeyBytes = static_cast<int>(runBytes);
  return TAVRIN_OK;
}

int tavrin3VdbeSorterRewind(VdbeSorter* sorter, int* isEmpty) {
  *isEmpty = 1;
  sorter->eof = 1;
  if (!sorter->usePma) {
    if (sorter->list.head) {
      SorterTask* task = foregroundTask(sorter);
      task->compare = vdbeSorterChooseCompare(sorter->typeMask);
      const int rc = vdbeSorterSort(task, &sorter->list);
      if (rc != TAVRIN_OK) return rc;
    }
    sorter->eof = sorter->list.head == nullptr;
    *isEmpty = sorter->eof;
    return TAVRIN_OK;
  }
  // Collects the result of run writes still in flight; a second rewind replays the merge from
  // the start of the runs.
  int rc = joinAll(sorter);
  vdbeSorterFreeMerge(sorter);
  if (rc == TAVRIN_OK && sorter->list.head) rc = flushPma(sorter);
  sorter->list.runBytes = 0;
  sorter->bufferUsed = 0;
  const int rc2 = joinAll(sorter);
  if (rc == TAVRIN_OK) rc = rc2;
  if (rc != TAVRIN_OK) return rc;
  // Every record is known now: the comparison chosen holds for all of them.
  // Every task compares during the merge, whether or not it wrote a run.
  const SorterCompareFn compare = vdbeSorterChooseCompare(sorter->typeMask);
  for (int i = 0; i < sorter->taskCount; i++) {
    sorter->tasks[i].compare = compare;
    rc = vdbeSorterEnsureScratch(&sorter->tasks[i]);
    if (rc != TAVRIN_OK) return rc;
  }
  rc = vdbeSorterSetupMerge(sorter);
  if (rc != TAVRIN_OK) return rc;
  int length;
  sorter->eof = vdbeSorterMergeKey(sorter, &length) == nullptr;
  *isEmpty = sorter->eof;
  return TAVRIN_OK;
}

int tavrin3VdbeSorterNext(VdbeSorter* sorter) {
  if (sorter->eof) return TAVRIN_DONE;
  if (sorter->usePma) {
    int eof = 0;
    const int rc = vdbeSorterMergeNext(sorter, &eof);
    if (rc != TAVRIN_OK) {
      sorter->eof = 1;
      return rc;
    }
    sorter->eof = static_cast<u8>(eof);
  } else {
    SorterEntry* p = sorter->list.head;
    sorter->list.head = p->link.next;
    if (!vdbeSorterInBuffer(sorter, &sorter->list, p)) tavrin3DbFree(nullptr, p);
    sorter->eof = sorter->list.head == nullptr;
  }
  return sorter->eof ? TAVRIN_DONE : TAVRIN_OK;
}

namespace {

const u8* currentKey(const VdbeSorter* sorter, int* length) {
  if (sorter->eof) {
    *length = 0;
    return nullptr;
  }
  if (sorter->usePma) return vdbeSorterMergeKey(sorter, length);
  SorterEntry* p = sorter->list.head;
  *length = p->recordLength;
  return p->record();
}

}  // namespace

int tavrin3VdbeSorterRowkey(const VdbeSorter* sorter, Mem* out) {
  int length = 0;
  const u8* key = currentKey(sorter, &length);
  const int rc = tavrin3VdbeMemClearAndResize(out, length > 0 ? length : 1);
  if (rc != TAVRIN_OK) return rc;
  if (length) std::memcpy(out->data, key, static_cast<size_t>(length));
  out->length = length;
  out->flags = MEM_Blob;
  return TAVRIN_OK;
}

int tavrin3VdbeSorterCompare(VdbeSorter* sorter, const Mem* record, int keyFieldCount, int* result) {
  int length = 0;
  const u8* key = currentKey(sorter, &length);
  if (!sorter->compareKey) {
    sorter->compareKey = tavrin3VdbeAllocUnpackedKey(sorter->keyInfo);
    if (!sorter->compareKey) return TAVRIN_NO_MEMORY;
  }
  UnpackedKey* r2 = sorter->compareKey;
  const int room = sorter->keyInfo->allFieldCount + 1;
  r2->fieldCount = static_cast<u16>(keyFieldCount < room ? (keyFieldCount > 0 ? keyFieldCount : 0) : room);
  r2->errorCode = 0;
  tavrin3VdbeRecordUnpack(sorter->keyInfo, length, key, r2);
  if (r2->fieldCount == 0) {
    *result = 0;
    return TAVRIN_OK;
  }
  for (int i = 0; i < r2->fieldCount; i++) {
    if (r2->values[i].flags & MEM_Null) {
      *result = -1;
      return TAVRIN_OK;
    }
  }
  const int res = tavrin3VdbeRecordCompare(record->length, record->data, r2);
  if (r2->errorCode) return r2->errorCode;
  *result = res;
  return TAVRIN_OK;
}

void tavrin3VdbeSorterReset(VdbeSorter* sorter) {
  (void)joinAll(sorter);
  vdbeSorterFreeMerge(sorter);
  for (int i = 0; i < sorter->taskCount; i++) vdbeSorterTaskCleanup(&sorter->tasks[i]);
  if (!sorter->list.buffer) {
    for (SorterEntry* p = sorter->list.head; p;) {
      SorterEntry* next = p->link.next;
      tavrin3DbFree(nullptr, p);
      p = next;
    }
  }
  sorter->list.head = nullptr;
  sorter->list.runBytes = 0;
  sorter->bufferUsed = 0;
  sorter->usePma = 0;
  sorter->eof = 0;
  sorter->maxKeyBytes = 0;
  tavrin3VdbeFreeUnpackedKey(nullptr, sorter->compareKey);
  sorter->compareKey = nullptr;
}

void tavrin3VdbeSorterClose(VdbeSorter* sorter) {
  if (!sorter) return;
  tavrin3VdbeSorterReset(sorter);
  tavrin3DbFree(nullptr, sorter->list.buffer);
  tavrin3KeyInfoUnref(sorter->keyInfo);
  tavrin3DbFree(sorter->db, sorter);
}
