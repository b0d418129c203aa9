// Loading a database's catalog from its schema table, and noticing a stale catalog.
//
// The rows are read by walking the schema table's B-tree (root page 1) in rowid order, which is
// what the internal "SELECT*FROM ... ORDER BY rowid" of the load returns; each row's CREATE text
// is compiled in the initialising mode, which fills the catalog and generates no code.
//
// Every exit of a load goes through its last step: the read transaction the load began is
// ended, a failed catalog is marked for reset, and the initialising mode is left, so that a
// failure never leaves the connection holding a read lock or stuck in the initialising mode.
#include <climits>
#include <cstring>

#include "btree/btree.h"
#include "core/connection.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "core/util.h"
#include "func/core_funcs.h"
#include "sql/parse_ctx.h"
#include "sql/prepare.h"
#include "sql/analyze.h"
#include "sql/schema.h"
#include "vm/mem_btree.h"
#include "vm/record.h"
#include "vm/vdbe.h"
#include "vm/vdbe_mem.h"


bool tavrin3IsInitializing(const tavrin3_db* db) { return db->init.busy != 0; }

void tavrin3ApplySchemaResets(tavrin3_db* db) {
  for (int i = 0; i < db->nDb; i++) {
    Schema* schema = db->databases[i].schema;
    if (schema && (schema->flags & DB_ResetWanted)) tavrin3ResetOneSchema(db, i);
  }
}

namespace {

// Records the first problem of a load (see the corruption report rules).
void corruptSchema(SchemaInitContext* ctx, char** argv, const char* extra) {
  tavrin3_db* db = ctx->db;
  if (db->mallocFailed) {
    ctx->rc = TAVRIN_NO_MEMORY;
    return;
  }
  if (*ctx->errMsg) return;  // only the first problem is reported
  if (ctx->flags & INITFLAG_ALTER_MASK) {
    static const char* const kOps[] = {"rename", "drop column", "add column"};
    *ctx->errMsg = tavrin3MPrintf(db, "error in %s %s after %s: %s", argv[0], argv[1],
                                  kOps[(ctx->flags & INITFLAG_ALTER_MASK) - 1], extra ? extra : "");
    ctx->rc = TAVRIN_ERROR;
    return;
  }
  if (db->flags & DBOPT_NO_SCHEMA_ERROR) {
    ctx->rc = TAVRIN_CORRUPT_BKPT;
    return;
  }
  const char* name = argv && argv[1] ? argv[1] : "?";
  char* z = tavrin3MPrintf(db, "malformed database schema (%s)", name);
  if (z && extra && extra[0]) z = tavrin3MPrintf(db, "%z - %s", z, extra);
  *ctx->errMsg = z;
  ctx->rc = TAVRIN_CORRUPT_BKPT;
}

// A root page written as a plain unsigned 32-bit decimal number.
bool parseRootPage(const char* z, Pgno* out) {
  if (z == nullptr || *z == 0) return false;
  u64 v = 0;
  for (; *z; z++) {
    if (!tavrin3Isdigit(*z)) return false;
    v = v * 10 + static_cast<u64>(*z - '0');
    if (v > 0xffffffffu) return false;
  }
  *out = static_cast<Pgno>(v);
  return true;
}

}  // namespace

int tavrin3InitCallback(void* context, int argc, char** argv, char**) {
  SchemaInitContext* ctx = static_cast<SchemaInitContext*>(context);
  tavrin3_db* db = ctx->db;
  int iDb = ctx->iDb;
  db->schemaFlags |= SCHEMAFLAG_ENCODING_FIXED;
  ctx->rows++;
  if (argv == nullptr || argc < 5) return 0;
  if (db->mallocFailed) {
    corruptSchema(ctx, argv, nullptr);
    return 1;
  }
  if (argv[3] == nullptr) {
    corruptSchema(ctx, argv, nullptr);
  } else if (argv[4] && tavrin3Tolower(argv[4][0]) == 'c' && tavrin3Tolower(argv[4][1]) == 'r') {
    Pgno root = 0;
    bool valid = parseRootPage(argv[3], &root) && !(ctx->pageCount > 0 && root > ctx->pageCount);
    if (!valid && tavrin3Config.extraSchemaChecks) {
      corruptSchema(ctx, argv, "invalid rootpage");
      return 0;
    }
    const char* row[3] = {argv[0], argv[1], argv[2]};
    db->init.row = row;
    db->init.newRoot = root;
    db->init.orphanTrigger = 0;
    u8 savedDb = db->init.iDb;
    db->init.iDb = static_cast<u8>(iDb);
    Vdbe* stmt = nullptr;
    int rc = tavrin3Prepare(db, argv[4], -1, 0, nullptr, &stmt, nullptr);
    if (stmt) (void)tavrin3VdbeFinalize(stmt);
    db->init.iDb = savedDb;
    db->init.row = nullptr;
    if (rc != TAVRIN_OK && !db->init.orphanTrigger) {
      if (rc > ctx->rc) ctx->rc = rc;
      if (rc == TAVRIN_NO_MEMORY) {
        tavrin3OomFault(db);
      } else if (rc != TAVRIN_INTERRUPTED && (rc & 0xff) != TAVRIN_TABLE_LOCKED) {
        corruptSchema(ctx, argv, db->errMsg);
      }
    }
    db->init.orphanTrigger = 0;
  } else if (argv[1] == nullptr || (argv[4] != nullptr && argv[4][0] != 0)) {
    corruptSchema(ctx, argv, nullptr);
  } else {
    // An automatic index: its object exists already (made by its table's CREATE); the row only
    // supplies the root page.
    Index* index = tavrin3FindIndex(db, argv[1], db->databases[iDb].name);
    if (index == nullptr) {
      corruptSchema(ctx, argv, "orphan index");
      return 0;
    }
    Pgno root = 0;
    bool valid = parseRootPage(argv[3], &root) && root >= 2 && !(ctx->pageCount > 0 && root > ctx->pageCount);
    if (valid) {
      for (Index* other = index->table->indexes; other; other = other->next) {
        if (other != index && other->rootPage == root) valid = false;
      }
    }
    if (!valid && tavrin3Config.extraSchemaChecks) {
      corruptSchema(ctx, argv, "invalid rootpage");
      return 0;
    }
    index->rootPage = root;
  }
  return 0;
}

namespace {

// Reads the rows of database iDb's schema table in rowid order and hands each to the row
// callback as five texts. Returns the first B-tree or record error.
int walkSchemaTable(SchemaInitContext* ctx, Btree* btree) {
  tavrin3_db* db = ctx->db;
  BtreeCursor* cursor = static_cast<BtreeCursor*>(tavrin3DbMallocZero(db, static_cast<u64>(btreeCursorSize())));
  if (cursor == nullptr) return TAVRIN_NO_MEMORY;
  btreeCursorZero(cursor);
  int rc = btreeCursor(btree, 1, 0, nullptr, cursor);
  int empty = 1;
  if (rc == TAVRIN_OK) rc = btreeFirst(cursor, &empty);
  Mem record;
  tavrin3VdbeMemInit(&record, db, MEM_Null);
  Mem fields[5];
  for (Mem& m : fields) tavrin3VdbeMemInit(&m, db, MEM_Null);
  while (rc == TAVRIN_OK && !empty && !btreeEof(cursor)) {
    u32 size = btreePayloadSize(cursor);
    rc = tavrin3VdbeMemFromBtree(cursor, 0, size, &record);
    if (rc != TAVRIN_OK) break;
    u32 types[5];
    u32 offsets[6];
    int n = tavrin3VdbeRecordHeader(reinterpret_cast<const u8*>(record.data), record.length, 5, types, offsets);
    if (n < 0) {
      rc = TAVRIN_CORRUPT_BKPT;
      break;
    }
    char* argv[6] = {};
    for (int i = 0; i < 5; i++) {
      tavrin3VdbeMemSetNull(&fields[i]);
      if (i >= n) continue;
      tavrin3VdbeSerialGet(reinterpret_cast<const u8*>(record.data) + offsets[i], types[i], &fields[i]);
      fields[i].encoding = db->encoding;
      if (fields[i].flags & MEM_Null) continue;
      argv[i] = const_cast<char*>(static_cast<const char*>(tavrin3ValueText(&fields[i], TAVRIN_UTF8)));
      if (argv[i] == nullptr) {
        rc = TAVRIN_NO_MEMORY;
        break;
      }
    }
    if (rc != TAVRIN_OK) break;
    if (tavrin3InitCallback(ctx, 5, argv, nullptr) != 0) break;
    rc = btreeStepNext(cursor);
    if (rc == TAVRIN_DONE) {
      rc = TAVRIN_OK;
      break;
    }
  }
  for (Mem& m : fields) tavrin3VdbeMemRelease(&m);
  tavrin3VdbeMemRelease(&record);
  btreeCloseCursor(cursor);
  tavrin3DbFree(db, cursor);
  if (rc == TAVRIN_NO_MEMORY) tavrin3OomFault(db);
  return rc;
}

}  // namespace

int tavrin3InitOne(tavrin3_db* db, int iDb, char** errMsg, u32 flags) {
  DbEntry* entry = &db->databases[iDb];
  Schema* schema = entry->schema;
  u8 savedLoading = db->schemaLoading;
  db->init.busy = 1;
  db->schemaLoading = 1;
  // Catalog objects must not live in lookaside slots: a Schema can outlive its connection.
  tavrin3LookasideDisable(db);
  SchemaInitContext ctx = {db, errMsg, iDb, TAVRIN_OK, flags, 0, 0};
  bool openedTransaction = false;
  int rc = TAVRIN_OK;

  {
    const char* master = tavrin3SchemaTableName(iDb);
    char* row[6] = {const_cast<char*>("table"), const_cast<char*>(master), const_cast<char*>(master),
                    const_cast<char*>("1"), const_cast<char*>(kSchemaTableDefinition), nullptr};
    u32 fixed = db->schemaFlags & SCHEMAFLAG_ENCODING_FIXED;
    tavrin3InitCallback(&ctx, 5, row, nullptr);
    db->schemaFlags = (db->schemaFlags & ~SCHEMAFLAG_ENCODING_FIXED) | fixed;
    rc = ctx.rc;
  }
  if (rc == TAVRIN_OK && entry->btree == nullptr) {
    // A temp database that was never opened has nothing more to read.
    if (iDb == kTempDb) schema->flags |= DB_SchemaLoaded;
  } else if (rc == TAVRIN_OK) {
    Btree* btree = entry->btree;
    if (btreeTxnState(btree) == TRANS_NONE) {
      rc = tavrin3BtreeBeginTrans(btree, 0, nullptr);
      if (rc != TAVRIN_OK) {
        tavrin3DbFree(db, *errMsg);
        *errMsg = tavrin3DbStrDup(db, tavrin3_errstr(rc));
      } else {
        openedTransaction = true;
      }
    }
    u32 meta[5] = {};
    if (rc == TAVRIN_OK) {
      for (int i = 0; i < 5; i++) btreeGetMeta(btree, i + 1, &meta[i]);
      if (db->flags & DBOPT_RESET_DATABASE) memset(meta, 0, sizeof(meta));
      schema->schemaCookie = static_cast<int>(meta[BTREE_SCHEMA_VERSION - 1]);
      u32 enc = meta[BTREE_TEXT_ENCODING - 1];
      if (enc != 0) {
        if (iDb == kMainDb && (db->schemaFlags & SCHEMAFLAG_ENCODING_FIXED) == 0) {
          u8 e = static_cast<u8>(enc & 3);
          if (e == 0) e = TAVRIN_UTF8;
          db->encoding = e;
          CollSeq* binary = tavrin3FindCollSeq(db, e, "BINARY", false);
          if (binary) db->defaultCollSeq = binary;
        } else if (enc != db->encoding) {
          tavrin3DbFree(db, *errMsg);
          *errMsg = tavrin3MPrintf(db, "attached databases must use the same text encoding as main database");
          rc = TAVRIN_ERROR;
        }
      }
    }
    if (rc == TAVRIN_OK) {
      schema->encoding = db->encoding;
      if (schema->cacheSize == 0) {
        int size = static_cast<int>(meta[BTREE_DEFAULT_CACHE_SIZE - 1]);
        size = size == INT_MIN ? INT_MAX : (size < 0 ? -size : size);
        if (size == 0) size = -2000;
        schema->cacheSize = size;
        btreeSetCacheSize(btree, size);
      }
      u32 format = meta[BTREE_FILE_FORMAT - 1];
      schema->fileFormat = static_cast<u8>(format == 0 ? 1 : (format > 255 ? 255 : format));
      if (format > 4) {
        tavrin3DbFree(db, *errMsg);
        *errMsg = tavrin3MPrintf(db, "unsupported file format");
        rc = TAVRIN_ERROR;
      } else if (iDb == kMainDb && schema->fileFormat >= 4) {
        db->flags &= ~DBOPT_LEGACY_FILE_FORMAT;
      }
    }
    if (rc == TAVRIN_OK) {
      ctx.pageCount = btreeLastPage(btree);
      // The authorizer does not see the load's own reading.
      auto authorizer = db->authorizer;
      db->authorizer = nullptr;
      rc = walkSchemaTable(&ctx, btree);
      db->authorizer = authorizer;
      if (rc == TAVRIN_OK) rc = ctx.rc;
      // The catalog is complete: give its tables and indexes their ANALYZE statistics.
      if (rc == TAVRIN_OK) rc = tavrin3AnalysisLoad(db, iDb);
      if (db->mallocFailed) {
        rc = TAVRIN_NO_MEMORY;
        tavrin3ResetAllSchemasOfConnection(db);
      } else if (rc == TAVRIN_OK || ((db->flags & DBOPT_NO_SCHEMA_ERROR) && rc != TAVRIN_NO_MEMORY)) {
        schema->flags |= DB_SchemaLoaded;
        rc = TAVRIN_OK;
      }
    }
  }

  // The last step, taken on every path.
  if (openedTransaction) {
    tavrin3BeginBenignMalloc();
    (void)tavrin3BtreeCommit(entry->btree);
    tavrin3EndBenignMalloc();
  }
  if (rc != TAVRIN_OK) {
    if (rc == TAVRIN_NO_MEMORY || rc == TAVRIN_IO_ERROR_NO_MEMORY) tavrin3OomFault(db);
    tavrin3ResetOneSchema(db, iDb);
  }
  tavrin3LookasideEnable(db);
  db->init.busy = 0;
  db->schemaLoading = savedLoading;
  return rc;
}

int tavrin3ParseSchemaRows(tavrin3_db* db, int iDb, const char* where, u32 flags, char** errMsg) {
  if (iDb < 0 || iDb >= db->nDb || db->databases[iDb].schema == nullptr) return TAVRIN_INTERNAL;
  Schema* schema = db->databases[iDb].schema;
  if (where == nullptr) {
    // The whole catalog: clear it and load it again.
    tavrin3SchemaClearWith(db, schema);
    db->schemaFlags &= ~SCHEMAFLAG_KNOWN_OK;
    const int rc = tavrin3InitOne(db, iDb, errMsg, flags);
    schema->flags |= DB_UnresetViews;
    return rc;
  }
  char* sql = tavrin3MPrintf(db, "SELECT*FROM\"%w\".%s WHERE %s ORDER BY rowid", db->databases[iDb].name,
                             tavrin3SchemaTableName(iDb), where);
  if (sql == nullptr) return TAVRIN_NO_MEMORY;
  SchemaInitContext ctx = {db, errMsg, iDb, TAVRIN_OK, flags, 0, 0};
  if (db->databases[iDb].btree) ctx.pageCount = btreeLastPage(db->databases[iDb].btree);
  u8 savedBusy = db->init.busy;
  u8 savedLoading = db->schemaLoading;
  auto authorizer = db->authorizer;
  db->authorizer = nullptr;
  db->init.busy = 1;
  db->schemaLoading = 1;
  // Catalog objects outlive lookaside slots: they are allocated from the heap.
  tavrin3LookasideDisable(db);
  int rc = tavrin3_exec(db, sql, tavrin3InitCallback, &ctx, nullptr);
  tavrin3LookasideEnable(db);
  db->init.busy = savedBusy;
  db->schemaLoading = savedLoading;
  db->authorizer = authorizer;
  tavrin3DbFree(db, sql);
  if (rc == TAVRIN_OK) rc = ctx.rc;
  // The statement that changed the schema wrote the rows it asks for: finding none means the
  // schema table is damaged.
  if (rc == TAVRIN_OK && ctx.rows == 0) rc = TAVRIN_MALFORMED;
  if (rc == TAVRIN_NO_MEMORY || db->mallocFailed) {
    tavrin3OomFault(db);
    return TAVRIN_NO_MEMORY;
  }
  if (rc != TAVRIN_OK && *errMsg == nullptr) *errMsg = tavrin3DbStrDup(db, tavrin3_errmsg(db));
  return rc;
}

int tavrin3Init(tavrin3_db* db, char** errMsg) {
  u8 changedOnEntry = db->schemaChanged;
  db->encoding = db->databases[kMainDb].schema->encoding;
  int rc = TAVRIN_OK;
  if ((db->databases[kMainDb].schema->flags & DB_SchemaLoaded) == 0) {
    rc = tavrin3InitOne(db, kMainDb, errMsg, 0);
    if (rc != TAVRIN_OK) return rc;
  }
  for (int i = db->nDb - 1; i > 0; i--) {
    Schema* s = db->databases[i].schema;
    if (s && (s->flags & DB_SchemaLoaded) == 0) {
      rc = tavrin3InitOne(db, i, errMsg, 0);
      if (rc != TAVRIN_OK) return rc;
    }
  }
  if (!changedOnEntry) db->schemaChanged = 0;
  return TAVRIN_OK;
}

int tavrin3ReadSchema(Parse* parse) {
  tavrin3_db* db = parse->db;
  if (db->init.busy || (db->schemaFlags & SCHEMAFLAG_KNOWN_OK)) return TAVRIN_OK;
  char* message = nullptr;
  int rc = tavrin3Init(db, &message);
  if (rc != TAVRIN_OK) {
    if (parse->errMsg == nullptr) {
      parse->errMsg = message;
    } else {
      tavrin3DbFree(db, message);
    }
    parse->rc = rc;
    parse->nErr++;
  } else {
    tavrin3DbFree(db, message);
    if (db->noSharedCache) db->schemaFlags |= SCHEMAFLAG_KNOWN_OK;
  }
  return rc;
}

void tavrin3SchemaIsValid(Parse* parse) {
  tavrin3_db* db = parse->db;
  for (int i = 0; i < db->nDb; i++) {
    Btree* btree = db->databases[i].btree;
    if (btree == nullptr) continue;
    bool opened = false;
    if (btreeTxnState(btree) == TRANS_NONE) {
      int rc = tavrin3BtreeBeginTrans(btree, 0, nullptr);
      if (rc == TAVRIN_NO_MEMORY || rc == TAVRIN_IO_ERROR_NO_MEMORY) tavrin3OomFault(db);
      if (rc != TAVRIN_OK) return;
      opened = true;
    }
    u32 cookie = 0;
    btreeGetMeta(btree, BTREE_SCHEMA_VERSION, &cookie);
    Schema* schema = db->databases[i].schema;
    if (static_cast<int>(cookie) != schema->schemaCookie) {
      parse->rc = TAVRIN_SCHEMA_CHANGED;
      tavrin3ResetOneSchema(db, i);
    }
    if (opened) (void)tavrin3BtreeCommit(btree);
  }
}

int tavrin3OpenTempDatabase(Parse* parse) {
  tavrin3_db* db = parse->db;
  if (db->databases[kTempDb].btree != nullptr || parse->explain) return 0;
  constexpr int kFlags = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_EXCLUSIVE |
                         TAVRIN_OPEN_DELETE_ON_CLOSE | TAVRIN_OPEN_TEMP_DB;
  Btree* btree = nullptr;
  int rc = tavrin3BtreeOpen(db->vfs, nullptr, db, &btree, 0, kFlags);
  if (rc != TAVRIN_OK) {
    tavrin3ErrorMsg(parse, "unable to open a temporary database file for storing temporary tables");
    parse->rc = rc;
    return 1;
  }
  db->databases[kTempDb].btree = btree;
  if (db->nextPageSize > 0) (void)tavrin3BtreeSetPageSize(btree, db->nextPageSize, 0, 0);
  return 0;
}
