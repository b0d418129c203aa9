// Per-connection status (tavrin3_db_status) read from the lookaside, the pagers of the attached
// databases, the catalogs and the statements; and tavrin3_db_release_memory.
#include "btree/btree.h"
#include "core/connection.h"
#include "core/hash.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "pager/pager.h"
#include "sql/schema.h"

namespace {

int allocationSize(const void* p) { return p ? tavrin3MallocSize(p) : 0; }

int hashSize(const HashTable& h) {
  return static_cast<int>(h.count * sizeof(HashEntry)) + allocationSize(h.buckets);
}

// Bytes held by one catalog: its hashes and every table, column, index and trigger in it.
int schemaSize(const Schema* schema) {
  int total = allocationSize(schema);
  total += hashSize(schema->tables) + hashSize(schema->indexes) + hashSize(schema->triggers) +
           hashSize(schema->foreignKeys);
  for (HashEntry* e = tavrin3HashFirst(&schema->tables); e; e = tavrin3HashNext(e)) {
    const Table* t = static_cast<const Table*>(tavrin3HashData(e));
    total += allocationSize(t) + allocationSize(t->name) + allocationSize(t->columns) +
             allocationSize(t->columnAffinity);
    for (int i = 0; i < t->columnCount; i++) total += allocationSize(t->columns[i].name);
    for (const Index* x = t->indexes; x; x = x->next) total += allocationSize(x) + allocationSize(x->columnAffinity);
  }
  for (HashEntry* e = tavrin3HashFirst(&schema->triggers); e; e = tavrin3HashNext(e)) {
    const Trigger* trigger = static_cast<const Trigger*>(tavrin3HashData(e));
    total += allocationSize(trigger) + allocationSize(trigger->name) + allocationSize(trigger->table);
  }
  return total;
}

}  // namespace

extern "C" {

int tavrin3_db_status(tavrin3_db* db, int op, int* current, int* highwater, int reset) {
  if (!tavrin3SafetyCheckOk(db) || current == nullptr || highwater == nullptr) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  Lookaside& la = db->lookaside;
  switch (op) {
    case TAVRIN_DB_STATUS_LOOKASIDE_USED:
      *current = tavrin3LookasideUsed(db, highwater);
      if (reset) {
        // Returned slots count as never used again, so the high-water restarts at current use.
        auto splice = [](LookasideSlot*& freeList, LookasideSlot*& initList) {
          if (freeList == nullptr) return;
          LookasideSlot* last = freeList;
          while (last->next != nullptr) last = last->next;
          last->next = initList;
          initList = freeList;
          freeList = nullptr;
        };
        splice(la.smallFreeList, la.smallInitList);
        splice(la.bigFreeList, la.bigInitList);
      }
      return TAVRIN_OK;
    case TAVRIN_DB_STATUS_LOOKASIDE_HIT:
    case TAVRIN_DB_STATUS_LOOKASIDE_MISS_SIZE:
    case TAVRIN_DB_STATUS_LOOKASIDE_MISS_FULL: {
      u32& counter = op == TAVRIN_DB_STATUS_LOOKASIDE_HIT         ? la.hitCount
                     : op == TAVRIN_DB_STATUS_LOOKASIDE_MISS_SIZE ? la.sizeMissCount
                                                                  : la.fullMissCount;
      *current = 0;
      *highwater = static_cast<int>(counter);
      if (reset) counter = 0;
      return TAVRIN_OK;
    }
    case TAVRIN_DB_STATUS_CACHE_USED:
    case TAVRIN_DB_STATUS_CACHE_USED_SHARED: {
      int total = 0;
      btreeEnterAll(db);
      for (int i = 0; i < db->nDb; i++) {
        if (db->databases[i].btree) total += tavrin3PagerMemUsed(btreePager(db->databases[i].btree));
      }
      btreeLeaveAll(db);
      *current = total;
      *highwater = 0;
      return TAVRIN_OK;
    }
    case TAVRIN_DB_STATUS_SCHEMA_USED: {
      int total = 0;
      btreeEnterAll(db);
      for (int i = 0; i < db->nDb; i++) {
        if (db->databases[i].schema) total += schemaSize(db->databases[i].schema);
      }
      total += static_cast<int>(db->nDb * sizeof(DbEntry));
      btreeLeaveAll(db);
      *current = total;
      *highwater = 0;
      return TAVRIN_OK;
    }
    case TAVRIN_DB_STATUS_STMT_USED: {
      int total = 0;
      for (tavrin3_stmt* v = tavrin3_next_stmt(db, nullptr); v; v = tavrin3_next_stmt(db, v)) {
        total += tavrin3_stmt_status(v, TAVRIN_STMTSTATUS_MEMUSED, 0);
      }
      *current = total;
      *highwater = 0;
      return TAVRIN_OK;
    }
    case TAVRIN_DB_STATUS_CACHE_HIT:
    case TAVRIN_DB_STATUS_CACHE_MISS:
    case TAVRIN_DB_STATUS_CACHE_WRITE:
    case TAVRIN_DB_STATUS_CACHE_SPILL: {
      int total = 0;
      for (int i = 0; i < db->nDb; i++) {
        if (db->databases[i].btree == nullptr) continue;
        int value = 0;
        tavrin3PagerCacheStat(btreePager(db->databases[i].btree), op, reset, &value);
        total += value;
      }
      *current = total;
      *highwater = 0;
      return TAVRIN_OK;
    }
    case TAVRIN_DB_STATUS_DEFERRED_FKS:
      *current = (db->deferredImmediateCount + db->deferredCount) > 0 ? 1 : 0;
      *highwater = 0;
      return TAVRIN_OK;
    default:
      return TAVRIN_ERROR;
  }
}

int tavrin3_db_release_memory(tavrin3_db* db) {
  if (!tavrin3SafetyCheckOk(db)) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  btreeEnterAll(db);
  for (int i = 0; i < db->nDb; i++) {
    if (db->databases[i].btree) tavrin3PagerShrink(btreePager(db->databases[i].btree));
  }
  btreeLeaveAll(db);
  return TAVRIN_OK;
}

}  // extern "C"
