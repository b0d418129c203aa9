// The catalog: object lifetimes, the per-database Schema and its clearing, and the lookups of
// tables, indexes, databases and collating sequences.
//
// Catalog objects that live in a Schema are always allocated with the lookaside switched off
// (loading disables it), so a Schema can be freed without its connection (a shared B-tree frees
// its Schema when it closes).
#include "sql/schema.h"

#include <cstring>

#include "btree/btree.h"
#include "core/connection.h"
#include "core/hash.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "core/util.h"
#include "sql/parse_ctx.h"
#include "sql/tree_build.h"
#include "func/core_funcs.h"
#include "vm/coll_seq.h"

const char* const kStandardTypeNames[kStandardTypeCount] = {"ANY", "BLOB", "INT", "INTEGER", "REAL", "TEXT"};
const char kStandardTypeAffinity[kStandardTypeCount] = {AFF_NUMERIC, AFF_BLOB, AFF_INTEGER,
                                                        AFF_INTEGER, AFF_REAL, AFF_TEXT};

// ---------------------------------------------------------------- names and types

u8 tavrin3StrIHash(const char* name) {
  u8 h = 0;
  if (name == nullptr) return 0;
  for (; *name; name++) h = static_cast<u8>(h + tavrin3Tolower(*name));
  return h;
}

const char* tavrin3ColumnType(const ColumnDef* col, const char* otherwise) {
  if (col->flags & COLFLAG_HASTYPE) return col->name + strlen(col->name) + 1;
  if (col->standardType != COLTYPE_CUSTOM) return kStandardTypeNames[col->standardType - 1];
  return otherwise;
}

const char* tavrin3ColumnColl(const ColumnDef* col) {
  if ((col->flags & COLFLAG_HASCOLL) == 0) return nullptr;
  const char* z = col->name + strlen(col->name) + 1;
  if (col->flags & COLFLAG_HASTYPE) z += strlen(z) + 1;
  return z;
}

u8 tavrin3StandardType(const char* type, int n) {
  if (type == nullptr) return COLTYPE_CUSTOM;
  for (int i = 0; i < kStandardTypeCount; i++) {
    int len = static_cast<int>(strlen(kStandardTypeNames[i]));
    if (len == n && tavrin3StrNICmp(type, kStandardTypeNames[i], n) == 0) return static_cast<u8>(i + 1);
  }
  return COLTYPE_CUSTOM;
}

namespace {

constexpr u32 word4(char a, char b, char c, char d) {
  return (u32(u8(a)) << 24) | (u32(u8(b)) << 16) | (u32(u8(c)) << 8) | u32(u8(d));
}

}  // namespace

char tavrin3AffinityType(const char* type, int n, ColumnDef* col) {
  if (type == nullptr) {
    if (col) col->sizeEstimate = 1;
    return AFF_BLOB;
  }
  char aff = AFF_NUMERIC;
  u32 h = 0;
  const char* sizeAt = nullptr;  // where a "char" or "blob(" width may follow
  const char* end = type + n;
  for (const char* z = type; z < end; z++) {
    h = (h << 8) + static_cast<u8>(tavrin3Tolower(*z));
    if (h == word4('c', 'h', 'a', 'r')) {
      aff = AFF_TEXT;
      sizeAt = z + 1;
    } else if (h == word4('c', 'l', 'o', 'b') || h == word4('t', 'e', 'x', 't')) {
      aff = AFF_TEXT;
    } else if (h == word4('b', 'l', 'o', 'b') && (aff == AFF_NUMERIC || aff == AFF_REAL)) {
      aff = AFF_BLOB;
      if (z + 1 < end && z[1] == '(') sizeAt = z + 1;
    } else if ((h == word4('r', 'e', 'a', 'l') || h == word4('f', 'l', 'o', 'a') || h == word4('d', 'o', 'u', 'b')) &&
               aff == AFF_NUMERIC) {
      aff = AFF_REAL;
    } else if ((h & 0x00ffffff) == ((u32('i') << 16) | (u32('n') << 8) | u32('t'))) {
      aff = AFF_INTEGER;
      break;
    }
  }
  if (col) {
    int v = 0;
    if (aff < AFF_NUMERIC) {
      if (sizeAt) {
        // The first decimal number after the word.
        const char* z = sizeAt;
        while (z < end && !tavrin3Isdigit(*z)) z++;
        while (z < end && tavrin3Isdigit(*z)) {
          v = v * 10 + (*z - '0');
          if (v > 100000) v = 100000;
          z++;
        }
        v = v / 4 + 1;
      } else {
        v = 5;  // 16 bytes
      }
    } else {
      v = 1;
    }
    col->sizeEstimate = static_cast<u8>(v > 255 ? 255 : v);
  }
  return aff;
}

int tavrin3ColumnIndex(const Table* table, const char* name) {
  u8 h = tavrin3StrIHash(name);
  for (int i = 0; i < table->columnCount; i++) {
    const ColumnDef& c = table->columns[i];
    if (c.nameHash == h && tavrin3StrICmp(c.name, name) == 0) return i;
  }
  return -1;
}

const char* tavrin3TableAffinityStr(tavrin3_db* db, Table* table) {
  if (table->columnAffinity == nullptr) {
    char* z = static_cast<char*>(tavrin3DbMallocRaw(nullptr, static_cast<u64>(table->columnCount) + 1));
    if (z == nullptr) {
      tavrin3OomFault(db);
      return nullptr;
    }
    int j = 0;
    for (int i = 0; i < table->columnCount; i++) {
      if (table->columns[i].flags & COLFLAG_VIRTUAL) continue;
      z[j++] = table->columns[i].affinity;
    }
    // Trailing BLOB affinities change nothing.
    while (j > 0 && z[j - 1] <= AFF_BLOB) j--;
    z[j] = 0;
    table->columnAffinity = z;
  }
  return table->columnAffinity;
}

// ---------------------------------------------------------------- object lifetime

void tavrin3FreeIndex(tavrin3_db* db, Index* index) {
  if (index == nullptr) return;
  tavrin3ExprDelete(db, index->partialWhere);
  tavrin3ExprListDelete(db, index->expressions);
  tavrin3DbFree(db, index->columnAffinity);
  tavrin3DbFree(db, index);  // name, columns and collations live in the same block
}

void tavrin3DeleteTrigger(tavrin3_db* db, Trigger* trigger) {
  if (trigger == nullptr) return;
  tavrin3TriggerStepDelete(db, trigger->steps);
  tavrin3DbFree(db, trigger->name);
  tavrin3DbFree(db, trigger->table);
  tavrin3ExprDelete(db, trigger->when);
  tavrin3IdListDelete(db, trigger->columns);
  tavrin3DbFree(db, trigger);
}

namespace {

// Unlinks a table's foreign keys from its schema's parent-name hash and frees them.
void deleteForeignKeys(tavrin3_db* db, Table* table) {
  ForeignKey* next = nullptr;
  for (ForeignKey* fk = table->u.table.foreignKeys; fk; fk = next) {
    if (table->schema) {
      if (fk->prevTo) {
        fk->prevTo->nextTo = fk->nextTo;
      } else {
        void* head = fk->nextTo;
        tavrin3HashInsert(&table->schema->foreignKeys, fk->to, head);
      }
      if (fk->nextTo) fk->nextTo->prevTo = fk->prevTo;
    }
    tavrin3DeleteTrigger(db, fk->actionTriggers[0]);
    tavrin3DeleteTrigger(db, fk->actionTriggers[1]);
    next = fk->nextFrom;
    tavrin3DbFree(db, fk);
  }
  table->u.table.foreignKeys = nullptr;
}

void freeTable(tavrin3_db* db, Table* table) {
  Index* next = nullptr;
  for (Index* index = table->indexes; index; index = next) {
    next = index->next;
    // Unlink from the schema's index hash, unless the whole schema is being cleared (the hash is
    // emptied first then).
    if (table->schema && (db == nullptr || db->bytesFreedCounter == nullptr)) {
      if (tavrin3HashFind(&table->schema->indexes, index->name) == index) {
        tavrin3HashInsert(&table->schema->indexes, index->name, nullptr);
      }
    }
    tavrin3FreeIndex(db, index);
  }
  switch (table->kind) {
    case TABTYP_NORM:
      deleteForeignKeys(db, table);
      tavrin3ExprListDelete(db, table->u.table.defaults);
      break;
    case TABTYP_VIEW:
      tavrin3SelectDelete(db, table->u.view.select);
      break;
    case TABTYP_VTAB:
      for (int i = 0; i < table->u.vtab.argCount; i++) tavrin3DbFree(db, table->u.vtab.args[i]);
      tavrin3DbFree(db, table->u.vtab.args);
      break;
  }
  for (int i = 0; i < table->columnCount; i++) tavrin3DbFree(db, table->columns[i].name);
  tavrin3DbFree(db, table->columns);
  tavrin3DbFree(db, table->name);
  tavrin3DbFree(db, table->columnAffinity);
  tavrin3ExprListDelete(db, table->checks);
  tavrin3DbFree(db, table);
}

}  // namespace

void tavrin3DeleteTable(tavrin3_db* db, Table* table) {
  if (table == nullptr) return;
  // While memory is measured nothing is released: count the whole table once.
  if (db == nullptr || db->bytesFreedCounter == nullptr) {
    if (--table->refCount > 0) return;
  }
  freeTable(db, table);
}

void tavrin3UnlinkAndDeleteTable(tavrin3_db* db, int iDb, const char* name) {
  Schema* schema = db->databases[iDb].schema;
  Table* table = static_cast<Table*>(tavrin3HashInsert(&schema->tables, name, nullptr));
  tavrin3DeleteTable(db, table);
  db->schemaChanged = 1;
}

void tavrin3UnlinkAndDeleteIndex(tavrin3_db* db, int iDb, const char* name) {
  Schema* schema = db->databases[iDb].schema;
  Index* index = static_cast<Index*>(tavrin3HashInsert(&schema->indexes, name, nullptr));
  if (index == nullptr) return;
  Table* table = index->table;
  if (table->indexes == index) {
    table->indexes = index->next;
  } else {
    Index* p = table->indexes;
    while (p && p->next != index) p = p->next;
    if (p) p->next = index->next;
  }
  tavrin3FreeIndex(db, index);
  db->schemaChanged = 1;
}

void tavrin3UnlinkAndDeleteTrigger(tavrin3_db* db, int iDb, const char* name) {
  Schema* schema = db->databases[iDb].schema;
  Trigger* trigger = static_cast<Trigger*>(tavrin3HashInsert(&schema->triggers, name, nullptr));
  if (trigger == nullptr) return;
  Schema* tableSchema = trigger->tableSchema ? trigger->tableSchema : schema;
  Table* table = static_cast<Table*>(tavrin3HashFind(&tableSchema->tables, trigger->table));
  if (table) {
    Trigger** pp = &table->triggers;
    while (*pp && *pp != trigger) pp = &(*pp)->next;
    if (*pp) *pp = trigger->next;
  }
  tavrin3DeleteTrigger(db, trigger);
  db->schemaChanged = 1;
}

// ---------------------------------------------------------------- schemas

Schema* tavrin3SchemaGet(tavrin3_db* db, Btree* btree) {
  Schema* schema = nullptr;
  if (btree) {
    schema = static_cast<Schema*>(btreeSchema(btree, sizeof(Schema), tavrin3SchemaClear));
  } else {
    schema = static_cast<Schema*>(tavrin3MallocZero(sizeof(Schema)));
  }
  if (schema == nullptr) {
    tavrin3OomFault(db);
    return nullptr;
  }
  if (schema->fileFormat == 0 && schema->owner == nullptr && schema->tables.count == 0) {
    // A new catalog. Only an unshared one knows its connection.
    if (btree == nullptr || db->noSharedCache) schema->owner = db;
    tavrin3HashInit(&schema->tables);
    tavrin3HashInit(&schema->indexes);
    tavrin3HashInit(&schema->triggers);
    tavrin3HashInit(&schema->foreignKeys);
    schema->encoding = TAVRIN_UTF8;
  }
  return schema;
}

void tavrin3SchemaClearWith(tavrin3_db* db, Schema* schema) {
  // The indexes go with their tables; forget the index hash first so that freeing a table does
  // not look its indexes up there.
  tavrin3HashClear(&schema->indexes);
  for (HashEntry* e = tavrin3HashFirst(&schema->triggers); e; e = tavrin3HashNext(e)) {
    tavrin3DeleteTrigger(db, static_cast<Trigger*>(tavrin3HashData(e)));
  }
  tavrin3HashClear(&schema->triggers);
  HashTable tables = schema->tables;
  tavrin3HashInit(&schema->tables);
  for (HashEntry* e = tavrin3HashFirst(&tables); e; e = tavrin3HashNext(e)) {
    Table* table = static_cast<Table*>(tavrin3HashData(e));
    // The foreign-key hash is cleared below; keep freeTable from walking its chains.
    table->schema = nullptr;
    tavrin3DeleteTable(db, table);
  }
  tavrin3HashClear(&tables);
  tavrin3HashClear(&schema->foreignKeys);
  schema->sequenceTable = nullptr;
  if (schema->flags & DB_SchemaLoaded) schema->generation++;
  schema->flags &= static_cast<u16>(~(DB_SchemaLoaded | DB_ResetWanted));
}

void tavrin3SchemaClear(void* p) {
  Schema* schema = static_cast<Schema*>(p);
  tavrin3SchemaClearWith(schema->owner, schema);
}

int tavrin3SchemaToIndex(tavrin3_db* db, const Schema* schema) {
  if (schema == nullptr) return -1;
  for (int i = 0; i < db->nDb; i++) {
    if (db->databases[i].schema == schema) return i;
  }
  return -1;
}

int tavrin3FindDbName(tavrin3_db* db, const char* name) {
  if (name == nullptr) return -1;
  for (int i = db->nDb - 1; i >= 0; i--) {
    if (db->databases[i].name && tavrin3StrICmp(db->databases[i].name, name) == 0) return i;
    if (i == 0 && tavrin3StrICmp("main", name) == 0) return 0;
  }
  return -1;
}

int tavrin3FindDb(tavrin3_db* db, const Token* name) {
  char* z = tavrin3NameFromToken(db, name);
  int i = tavrin3FindDbName(db, z);
  tavrin3DbFree(db, z);
  return i;
}

void tavrin3CollapseDatabaseArray(tavrin3_db* db) {
  int j = 2;
  for (int i = 2; i < db->nDb; i++) {
    DbEntry* entry = &db->databases[i];
    if (entry->btree == nullptr) {
      tavrin3DbFree(db, entry->name);
      entry->name = nullptr;
      continue;
    }
    if (j < i) db->databases[j] = db->databases[i];
    j++;
  }
  db->nDb = j;
  if (db->nDb <= 2 && db->databases != db->builtinDatabases) {
    memcpy(db->builtinDatabases, db->databases, 2 * sizeof(DbEntry));
    tavrin3DbFree(db, db->databases);
    db->databases = db->builtinDatabases;
  }
}

void tavrin3ResetOneSchema(tavrin3_db* db, int iDb) {
  if (iDb >= 0 && iDb < db->nDb && db->databases[iDb].schema) {
    db->databases[iDb].schema->flags |= DB_ResetWanted;
  }
  if (db->databases[kTempDb].schema) db->databases[kTempDb].schema->flags |= DB_ResetWanted;
  db->schemaFlags &= ~SCHEMAFLAG_KNOWN_OK;
  if (db->schemaLockCount == 0) {
    for (int i = 0; i < db->nDb; i++) {
      Schema* s = db->databases[i].schema;
      if (s && (s->flags & DB_ResetWanted)) tavrin3SchemaClearWith(db, s);
    }
  }
}

void tavrin3ResetAllSchemasOfConnection(tavrin3_db* db) {
  btreeEnterAll(db);
  for (int i = 0; i < db->nDb; i++) {
    Schema* s = db->databases[i].schema;
    if (s == nullptr) continue;
    if (db->schemaLockCount) {
      s->flags |= DB_ResetWanted;
    } else {
      tavrin3SchemaClearWith(db, s);
    }
  }
  db->schemaFlags &= ~SCHEMAFLAG_KNOWN_OK;
  db->schemaChanged = 0;
  btreeLeaveAll(db);
  if (db->schemaLockCount == 0) tavrin3CollapseDatabaseArray(db);
}

// ---------------------------------------------------------------- lookups

namespace {

bool startsWithReserved(const char* name) { return tavrin3StrNICmp(name, "tavrin_", 7) == 0; }

Table* findInDb(tavrin3_db* db, int i, const char* name) {
  Schema* s = db->databases[i].schema;
  return s ? static_cast<Table*>(tavrin3HashFind(&s->tables, name)) : nullptr;
}

}  // namespace

Table* tavrin3FindTable(tavrin3_db* db, const char* name, const char* dbName) {
  if (name == nullptr) return nullptr;
  if (dbName) {
    int i = tavrin3FindDbName(db, dbName);
    if (i < 0) return nullptr;
    Table* t = findInDb(db, i, name);
    if (t == nullptr && startsWithReserved(name)) {
      const char* suffix = name + 7;
      if (i == kTempDb) {
        if (tavrin3StrICmp(suffix, "temp_schema") == 0 || tavrin3StrICmp(suffix, "schema") == 0 ||
            tavrin3StrICmp(suffix, "master") == 0) {
          t = findInDb(db, kTempDb, kTempSchemaTableName);
        }
      } else if (tavrin3StrICmp(suffix, "schema") == 0) {
        t = findInDb(db, i, kSchemaTableName);
      }
    }
    return t;
  }
  // Temp first, then main, then the attached databases.
  Table* t = findInDb(db, kTempDb, name);
  if (t) return t;
  for (int i = 0; i < db->nDb; i++) {
    if (i == kTempDb) continue;
    t = findInDb(db, i, name);
    if (t) return t;
  }
  if (startsWithReserved(name)) {
    if (tavrin3StrICmp(name + 7, "schema") == 0) return findInDb(db, kMainDb, kSchemaTableName);
    if (tavrin3StrICmp(name + 7, "temp_schema") == 0) return findInDb(db, kTempDb, kTempSchemaTableName);
  }
  return nullptr;
}

Table* tavrin3LocateTable(Parse* parse, u32 flags, const char* name, const char* dbName) {
  tavrin3_db* db = parse->db;
  if ((db->schemaFlags & SCHEMAFLAG_KNOWN_OK) == 0 && tavrin3ReadSchema(parse) != TAVRIN_OK) return nullptr;
  Table* t = tavrin3FindTable(db, name, dbName);
  // Virtual tables are not registered yet: a PREPARE_NO_VTAB statement sees one as absent.
  if (t && tavrin3IsVirtual(t) && (parse->prepareFlags & TAVRIN_PREPARE_NO_VTAB)) t = nullptr;
  if (t == nullptr) {
    if (flags & LOCATE_NOERR) return nullptr;
    const char* kind = (flags & LOCATE_VIEW) ? "no such view" : "no such table";
    if (dbName) {
      tavrin3ErrorMsg(parse, "%s: %s.%s", kind, dbName, name);
    } else {
      tavrin3ErrorMsg(parse, "%s: %s", kind, name);
    }
    parse->checkSchema = 1;
  }
  return t;
}

Index* tavrin3FindIndex(tavrin3_db* db, const char* name, const char* dbName) {
  for (int k = 0; k < db->nDb; k++) {
    int i = k < 2 ? (k ^ 1) : k;  // temp, main, then 2 upward
    if (dbName && tavrin3FindDbName(db, dbName) != i) continue;
    Schema* s = db->databases[i].schema;
    if (s == nullptr) continue;
    Index* x = static_cast<Index*>(tavrin3HashFind(&s->indexes, name));
    if (x) return x;
  }
  return nullptr;
}

// ---------------------------------------------------------------- collating sequences

CollSeq* tavrin3GetCollSeq(Parse* parse, u8 enc, CollSeq* coll, const char* name) {
  tavrin3_db* db = parse->db;
  CollSeq* p = coll;
  if (p == nullptr) p = tavrin3FindCollSeq(db, enc, name, false);
  if (p == nullptr || p->compare == nullptr) {
    const char* wanted = p ? p->name : name;
    if (wanted && db->collationNeeded) db->collationNeeded(db->collationNeededArg, db, enc, wanted);
    if (wanted) {
      p = tavrin3FindCollSeq(db, enc, wanted, false);
      if (p && p->compare == nullptr) {
        // Borrow the first other encoding that has a compare function.
        static constexpr u8 kOrder[3] = {TAVRIN_UTF16BE, TAVRIN_UTF16LE, TAVRIN_UTF8};
        for (u8 e : kOrder) {
          CollSeq* other = tavrin3FindCollSeq(db, e, wanted, false);
          if (other && other->compare) {
            p->compare = other->compare;
            p->userData = other->userData;
            p->destructor = nullptr;  // the copy does not own the user data
            break;
          }
        }
      }
    }
    if (p == nullptr || p->compare == nullptr) {
      tavrin3ErrorMsg(parse, "no such collation sequence: %s", wanted ? wanted : "?");
      parse->rc = TAVRIN_ERROR_MISSING_COLLSEQ;
      return nullptr;
    }
  }
  return p;
}

// ---------------------------------------------------------------- reserved names

bool tavrin3IsShadowTableOf(tavrin3_db*, const Table* table, const char* name) {
  // Virtual-table modules are not registered yet, so no module can claim a shadow table.
  if (!tavrin3IsVirtual(table)) return false;
  size_t n = strlen(table->name);
  if (tavrin3StrNICmp(name, table->name, static_cast<int>(n)) != 0 || name[n] != '_') return false;
  return false;
}

int tavrin3CheckObjectName(Parse* parse, const char* name, const char* type, const char* tableName) {
  tavrin3_db* db = parse->db;
  bool writableSchema = (db->flags & DBOPT_WRITABLE_SCHEMA) != 0;
  bool defensive = (db->flags & DBOPT_DEFENSIVE) != 0;
  if ((writableSchema && !defensive) || db->init.imposterTable || !tavrin3Config.extraSchemaChecks) {
    return TAVRIN_OK;
  }
  if (db->init.busy) {
    const char** row = db->init.row;
    if (row && (tavrin3StrICmp(row[0], type) != 0 || tavrin3StrICmp(row[1], name) != 0 ||
                tavrin3StrICmp(row[2], tableName) != 0)) {
      tavrin3ErrorMsg(parse, "");  // the corruption report supplies the text
      return TAVRIN_ERROR;
    }
    return TAVRIN_OK;
  }
  if (parse->nested == 0 && startsWithReserved(name)) {
    tavrin3ErrorMsg(parse, "object name reserved for internal use: %s", name);
    return TAVRIN_ERROR;
  }
  return TAVRIN_OK;
}
