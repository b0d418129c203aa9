// CREATE INDEX (and the indexes of PRIMARY KEY and UNIQUE constraints), filling an index from its
// table through the sorter, index keys, the WITHOUT ROWID conversion, DROP INDEX.
#include <cstring>

#include "core/connection.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "core/util.h"
#include "sql/build.h"
#include "sql/build_int.h"
#include "func/core_funcs.h"
#include "sql/expr_code.h"
#include "sql/prepare.h"
#include "sql/resolve.h"
#include "sql/schema.h"
#include "sql/tree_build.h"
#include "vm/coll_seq.h"
#include "vm/record.h"
#include "vm/vdbe.h"

namespace {

constexpr LogScale kDefaultIndexEstimates[] = {33, 32, 30, 28, 26};

// One block: the Index, its arrays for nCol columns, its name and extra bytes for collation names.
Index* allocIndex(tavrin3_db* db, int nCol, const char* name, size_t extra, char** extraOut) {
  size_t nameLen = strlen(name) + 1;
  size_t bytes = sizeof(Index) + sizeof(const char*) * (size_t)nCol + sizeof(LogScale) * (size_t)(nCol + 1) +
                 sizeof(i16) * (size_t)nCol + (size_t)nCol + nameLen + extra;
  auto* x = static_cast<Index*>(tavrin3DbMallocZero(db, bytes));
  if (x == nullptr) return nullptr;
  char* p = reinterpret_cast<char*>(x + 1);
  x->collations = reinterpret_cast<const char**>(p);
  p += sizeof(const char*) * (size_t)nCol;
  x->rowEstimates = reinterpret_cast<LogScale*>(p);
  p += sizeof(LogScale) * (size_t)(nCol + 1);
  x->keyColumns = reinterpret_cast<i16*>(p);
  p += sizeof(i16) * (size_t)nCol;
  x->sortOrders = reinterpret_cast<u8*>(p);
  p += nCol;
  x->name = p;
  memcpy(p, name, nameLen);
  p += nameLen;
  if (extraOut) *extraOut = p;
  return x;
}

// A copy of index with room for nCol columns, replacing it in its table's list (the old block is
// freed; collation names that pointed into it are copied).
Index* resizeIndex(tavrin3_db* db, Table* t, Index* x, int nCol) {
  size_t extra = 0;
  for (int i = 0; i < x->columnCount; i++) extra += x->collations[i] ? strlen(x->collations[i]) + 1 : 0;
  char* p = nullptr;
  Index* y = allocIndex(db, nCol, x->name, extra, &p);
  if (y == nullptr) return nullptr;
  const char** coll = y->collations;
  LogScale* est = y->rowEstimates;
  i16* keys = y->keyColumns;
  u8* sorts = y->sortOrders;
  char* name = y->name;
  *y = *x;
  y->collations = coll;
  y->rowEstimates = est;
  y->keyColumns = keys;
  y->sortOrders = sorts;
  y->name = name;
  for (int i = 0; i < x->columnCount; i++) {
    keys[i] = x->keyColumns[i];
    sorts[i] = x->sortOrders[i];
    if (x->collations[i]) {
      size_t n = strlen(x->collations[i]) + 1;
      memcpy(p, x->collations[i], n);
      coll[i] = p;
      p += n;
    }
  }
  for (int i = 0; i <= x->keyCount && i <= nCol; i++) est[i] = x->rowEstimates[i];
  for (Index** link = &t->indexes; *link; link = &(*link)->next) {
    if (*link == x) {
      *link = y;
      break;
    }
  }
  // A catalog index is found by name: its hash entry (whose key lives in the old block) moves.
  if (x->schema && tavrin3HashFind(&x->schema->indexes, x->name) == x) {
    tavrin3HashInsert(&x->schema->indexes, x->name, nullptr);
    if (tavrin3HashInsert(&y->schema->indexes, y->name, y) == y) tavrin3OomFault(db);
  }
  x->partialWhere = nullptr;
  x->expressions = nullptr;
  x->columnAffinity = nullptr;
  tavrin3DbFree(db, x);
  return y;
}

bool sameCollation(const char* a, const char* b) {
  if (a == nullptr) a = "BINARY";
  if (b == nullptr) b = "BINARY";
  return tavrin3StrICmp(a, b) == 0;
}

bool hasColumn(const Index* x, int nKey, int column, const char* coll) {
  for (int i = 0; i < nKey; i++) {
    if (x->keyColumns[i] == column && sameCollation(x->collations[i], coll)) return true;
  }
  return false;
}

void computeColumnNotIdx(Index* x) {
  u64 mask = ~(u64)0;
  for (int i = 0; i < x->columnCount; i++) {
    int c = x->keyColumns[i];
    if (c >= 0 && c < 63) mask &= ~((u64)1 << c);
  }
  x->columnNotIdx = mask;
}

void defaultStatistics(Index* x) {
  Table* t = x->table;
  if (t->rowEstimate < 99) t->rowEstimate = 99;
  LogScale first = t->rowEstimate;
  if (x->partialWhere) first -= 10;
  x->rowEstimates[0] = first;
  for (int i = 1; i <= x->keyCount; i++) {
    x->rowEstimates[i] = i <= 5 ? kDefaultIndexEstimates[i - 1] : 23;
    if (x->rowEstimates[i] > first) x->rowEstimates[i] = first;
  }
  if (x->onError != OE_None) x->rowEstimates[x->keyCount] = 0;
}

void destroyRootPage(Parse* parse, Pgno root, int iDb) {
  Vdbe* v = parse->vdbe;
  if (root < 2) {
    tavrin3ErrorMsg(parse, "corrupt schema");
    return;
  }
  int reg = ++parse->nMem;
  tavrin3VdbeAddOp3(v, OP_Destroy, (int)root, reg, iDb);
  tavrin3MayAbort(parse);
  // An auto-vacuum database moves its last root page into the freed one: the schema row of the
  // moved object follows it.
  tavrin3NestedParse(parse, "UPDATE %Q.tavrin_master SET rootpage=%d WHERE #%d AND rootpage=#%d",
                     parse->db->databases[iDb].name, (int)root, reg, reg);
}

void deleteStatistics(Parse* parse, int iDb, const char* column, const char* name) {
  tavrin3_db* db = parse->db;
  const char* dbName = db->databases[iDb].name;
  for (int i = 1; i <= 4; i++) {
    char stat[24];
    tavrin3_snprintf(sizeof(stat), stat, "tavrin_stat%d", i);
    if (tavrin3FindTable(db, stat, dbName)) {
      tavrin3NestedParse(parse, "DELETE FROM %Q.%s WHERE %s=%Q", dbName, stat, column, name);
    }
  }
}

}  // namespace

// ---- keys and filling

int tavrin3GenerateIndexKey(Parse* parse, Index* index, int cursor, int regOut, int prefixOnly,
                            int* partialLabel, Index*, int) {
  Vdbe* v = parse->vdbe;
  if (partialLabel) {
    *partialLabel = 0;
    if (index->partialWhere) {
      int label = tavrin3VdbeMakeLabel(parse);
      *partialLabel = label;
      parse->iSelfTab = cursor + 1;
      tavrin3ExprIfFalseDup(parse, index->partialWhere, label, JUMP_IF_NULL);
      parse->iSelfTab = 0;
    }
  }
  int nCol = prefixOnly && index->uniqNotNull ? index->keyCount : index->columnCount;
  int regBase = tavrin3GetTempRange(parse, nCol);
  Table* t = index->table;
  for (int j = 0; j < nCol; j++) {
    int c = index->keyColumns[j];
    if (c == XN_EXPR && index->expressions && j < index->expressions->count) {
      parse->iSelfTab = cursor + 1;
      tavrin3ExprCodeCopy(parse, index->expressions->items[j].expr, regBase + j);
      parse->iSelfTab = 0;
    } else {
      tavrin3ExprCodeGetColumnOfTable(v, t, cursor, c < 0 ? -1 : c, regBase + j);
      // Index entries keep the stored value; REAL columns are not widened here.
      (void)tavrin3VdbeDeletePriorOpcode(v, OP_RealAffinity);
    }
  }
  // The stored values go into the key as they are: they already carry their column's affinity.
  if (regOut) tavrin3VdbeAddOp3(v, OP_MakeRecord, regBase, nCol, regOut);
  tavrin3ReleaseTempRange(parse, regBase, nCol);
  return regBase;
}

void tavrin3UniqueConstraintHalt(Parse* parse, int onError, Index* index) {
  tavrin3_db* db = parse->db;
  Table* t = index->table;
  tavrin3_str out;
  tavrin3StrAccumInit(&out, db, nullptr, 0, db->limits[TAVRIN_LIMIT_LENGTH]);
  for (int i = 0; i < index->keyCount; i++) {
    if (i) tavrin3_str_appendall(&out, ", ");
    tavrin3_str_appendall(&out, t->name);
    tavrin3_str_appendall(&out, ".");
    int c = index->keyColumns[i];
    tavrin3_str_appendall(&out, c >= 0 ? t->columns[c].name : c == XN_ROWID ? "rowid" : "<expr>");
  }
  char* message = tavrin3StrAccumFinish(&out);
  int code = tavrin3IsPrimaryKeyIndex(index) ? (TAVRIN_CONSTRAINT_FAILED | (6 << 8))
                                             : (TAVRIN_CONSTRAINT_FAILED | (8 << 8));
  tavrin3VdbeAddOp4(parse->vdbe, OP_Halt, code, onError, 0, message, P4_DYNAMIC);
  tavrin3VdbeChangeP5(parse->vdbe, P5_ConstraintUnique);
}

void tavrin3RefillIndex(Parse* parse, Index* index, int rootReg) {
  tavrin3_db* db = parse->db;
  Table* t = index->table;
  int iDb = tavrin3SchemaToIndex(db, index->schema);
  Vdbe* v = tavrin3GetVdbe(parse);
  if (v == nullptr) return;
  int iTab = parse->nTab++;
  int iIdx = parse->nTab++;
  int iSorter = parse->nTab++;
  KeyInfo* keyInfo = tavrin3KeyInfoOfIndex(parse, index);
  if (keyInfo == nullptr) return;
  tavrin3VdbeAddOp3(v, OP_SorterOpen, iSorter, 0, index->columnCount);
  tavrin3VdbeSetP4KeyInfoRef(v, tavrin3KeyInfoRef(keyInfo));
  tavrin3OpenTable(parse, iTab, iDb, t, OP_OpenRead);
  int addrLoop = tavrin3VdbeAddOp1(v, OP_Rewind, iTab);
  int regRecord = tavrin3GetTempReg(parse);
  int skip = 0;
  tavrin3GenerateIndexKey(parse, index, iTab, regRecord, 0, &skip, nullptr, 0);
  tavrin3VdbeAddOp2(v, OP_SorterInsert, iSorter, regRecord);
  if (skip) tavrin3VdbeResolveLabel(v, skip);
  tavrin3VdbeAddOp2(v, OP_Next, iTab, addrLoop + 1);
  tavrin3VdbeJumpHere(v, addrLoop);
  int root = rootReg > 0 ? rootReg : (int)index->rootPage;
  if (rootReg <= 0) tavrin3VdbeAddOp2(v, OP_Clear, (int)index->rootPage, iDb);
  tavrin3VdbeAddOp3(v, OP_OpenWrite, iIdx, root, iDb);
  tavrin3VdbeSetP4KeyInfoRef(v, keyInfo);
  tavrin3VdbeChangeP5(v, (u16)(0x01 | (rootReg > 0 ? OPEN_P2ISREG : 0)));
  int addrSort = tavrin3VdbeAddOp1(v, OP_SorterSort, iSorter);
  int addrNext;
  if (index->onError != OE_None) {
    // Sorted keys: a key equal to the one before it is a duplicate.
    int first = tavrin3VdbeAddOp0(v, OP_Goto);
    addrNext = tavrin3VdbeCurrentAddr(v);
    tavrin3VdbeAddOp4Int(v, OP_SorterCompare, iSorter, first, regRecord, index->keyCount);
    tavrin3UniqueConstraintHalt(parse, OE_Abort, index);
    tavrin3VdbeJumpHere(v, first);
  } else {
    tavrin3MayAbort(parse);
    addrNext = tavrin3VdbeCurrentAddr(v);
  }
  tavrin3VdbeAddOp3(v, OP_SorterData, iSorter, regRecord, iIdx);
  tavrin3VdbeAddOp1(v, OP_SeekEnd, iIdx);
  tavrin3VdbeAddOp2(v, OP_IdxInsert, iIdx, regRecord);
  tavrin3VdbeChangeP5(v, 0x10);
  tavrin3VdbeAddOp2(v, OP_SorterNext, iSorter, addrNext);
  tavrin3VdbeJumpHere(v, addrSort);
  tavrin3ReleaseTempReg(parse, regRecord);
  tavrin3VdbeAddOp1(v, OP_Close, iTab);
  tavrin3VdbeAddOp1(v, OP_Close, iIdx);
  tavrin3VdbeAddOp1(v, OP_Close, iSorter);
}

// ---- CREATE INDEX

void tavrin3BuildCreateIndex(Parse* parse, const Token* name1, const Token* name2, SrcList* srcTable,
                        ExprList* columns, int onError, const Token* start, Expr* where,
                        int sortOrder, int ifNotExists, u8 kind) {
  (void)start;  // the stored text starts at the index's name (Parse::nameToken)
  tavrin3_db* db = parse->db;
  parse->constraintName = Token{nullptr, 0};  // a pending name names this UNIQUE or PRIMARY KEY
  Table* t = nullptr;
  Index* index = nullptr;
  char* name = nullptr;
  int iDb = 0;
  const char* dbName = nullptr;
  int nKey = 0;
  size_t extra = 0;
  char* collSpace = nullptr;
  if (parse->nErr || db->mallocFailed) goto cleanup;
  if (parse->parseMode == PARSE_MODE_DECLARE_VTAB && kind != kIndexKindPrimaryKey) goto cleanup;
  if (tavrin3ReadSchema(parse) != TAVRIN_OK) goto cleanup;
  if (columns) {
    for (int i = 0; i < columns->count; i++) {
      if (columns->items[i].itemFlags & ELIST_NullsWritten) {
        tavrin3ErrorMsg(parse, "unsupported use of NULLS %s",
                        (columns->items[i].sortFlags & SORT_BigNull) ? "LAST" : "FIRST");
        goto cleanup;
      }
    }
  }
  if (srcTable) {
    const Token* unqual = nullptr;
    iDb = tavrin3TwoPartName(parse, name1, name2, &unqual);
    if (iDb < 0) goto cleanup;
    bool qualified = name2 && name2->n > 0;
    t = tavrin3LocateTable(parse, 0, srcTable->items[0].name, qualified ? db->databases[iDb].name : nullptr);
    if (t == nullptr) goto cleanup;
    if (!qualified) iDb = tavrin3SchemaToIndex(db, t->schema);
    if (t->schema != db->databases[iDb].schema) {
      tavrin3ErrorMsg(parse, "no such table: %s.%s", db->databases[iDb].name, srcTable->items[0].name);
      goto cleanup;
    }
    if (!db->init.busy && tavrin3StrNICmp(t->name, "tavrin_", 7) == 0) {
      tavrin3ErrorMsg(parse, "table %s may not be indexed", t->name);
      goto cleanup;
    }
    if (tavrin3IsView(t)) {
      tavrin3ErrorMsg(parse, "views may not be indexed");
      goto cleanup;
    }
    if (tavrin3IsVirtual(t)) {
      tavrin3ErrorMsg(parse, "virtual tables may not be indexed");
      goto cleanup;
    }
    parse->nameToken = *unqual;
    name = tavrin3NameFromToken(db, unqual);
    if (name == nullptr) goto cleanup;
    if (tavrin3CheckObjectName(parse, name, "index", t->name) != TAVRIN_OK) goto cleanup;
    dbName = db->databases[iDb].name;
    if (!db->init.busy && parse->parseMode != PARSE_MODE_RENAME) {
      if (tavrin3FindTable(db, name, dbName)) {
        tavrin3ErrorMsg(parse, "there is already a table named %s", name);
        goto cleanup;
      }
      if (tavrin3FindIndex(db, name, dbName)) {
        if (ifNotExists) {
          tavrin3CodeVerifySchema(parse, iDb);
        } else {
          tavrin3ErrorMsg(parse, "index %s already exists", name);
        }
        goto cleanup;
      }
    }
  } else {
    t = parse->newTable;
    if (t == nullptr) goto cleanup;
    iDb = tavrin3SchemaToIndex(db, t->schema);
    dbName = db->databases[iDb].name;
    int n = 1;
    for (Index* x = t->indexes; x; x = x->next) n++;
    name = tavrin3MPrintf(db, "tavrin_autoindex_%s_%d", t->name, n);
    if (name == nullptr) goto cleanup;
    if (parse->parseMode != PARSE_MODE_NORMAL) name[7]++;
  }
  if (srcTable || !db->init.busy) {
    int code = iDb == kTempDb ? TAVRIN_AUTH_CREATE_TEMP_INDEX : TAVRIN_AUTH_CREATE_INDEX;
    if (tavrin3AuthCheck(parse, TAVRIN_AUTH_INSERT, tavrin3SchemaTableName(iDb), nullptr, dbName) != TAVRIN_OK ||
        tavrin3AuthCheck(parse, code, name, t->name, dbName) != TAVRIN_OK) {
      goto cleanup;
    }
  }
  if (columns == nullptr) {
    if (t->columnCount == 0) goto cleanup;
    ColumnDef* last = &t->columns[t->columnCount - 1];
    Token colTok{last->name, (unsigned)strlen(last->name)};
    columns = tavrin3ExprListAppend(parse, nullptr, tavrin3ExprAlloc(db, TK_ID, &colTok, 0));
    if (columns == nullptr) goto cleanup;
    tavrin3ExprListSetSortOrder(columns, sortOrder, SORT_ORDER_UNDEFINED);
    last->flags |= COLFLAG_UNIQUE;
  }
  if (columns->count > db->limits[TAVRIN_LIMIT_COLUMN]) {
    tavrin3ErrorMsg(parse, "too many columns in %s", "index");
    goto cleanup;
  }
  nKey = columns->count;
  for (int i = 0; i < nKey; i++) {
    Expr* e = columns->items[i].expr;
    if (e && e->op == TK_COLLATE && e->value.token) extra += strlen(e->value.token) + 1;
    // A string literal names a column.
    Expr* x = tavrin3ExprSkipCollate(e);
    if (x && x->op == TK_STRING) x->op = TK_ID;
    if (x == nullptr && columns->items[i].name) {
      // Column lists written as names (constraints) carry the name on the item.
      Token nameTok{columns->items[i].name, (unsigned)strlen(columns->items[i].name)};
      Expr* id = tavrin3ExprAlloc(db, TK_ID, &nameTok, 0);
      if (e) {
        e->left = id;
      } else {
        columns->items[i].expr = id;
      }
    }
  }
  {
    int nExtra = tavrin3HasRowid(t) ? 1 : tavrin3PrimaryKeyIndex(t) ? tavrin3PrimaryKeyIndex(t)->keyCount : 1;
    index = allocIndex(db, nKey + nExtra, name, extra, &collSpace);
  }
  if (index == nullptr) goto cleanup;
  index->table = t;
  index->schema = t->schema;
  index->keyCount = (u16)nKey;
  index->kind = kind;
  index->onError = (u8)onError;
  index->uniqNotNull = onError != OE_None;
  if (where) {
    if (tavrin3ResolveSelfReference(parse, t, NC_PartIdx, where, nullptr)) goto cleanup;
    index->partialWhere = where;
    where = nullptr;
  }
  if (tavrin3ResolveSelfReference(parse, t, NC_IdxExpr, nullptr, columns)) goto cleanup;
  {
    bool hasExpr = false;
    u8 fileFormat = t->schema ? t->schema->fileFormat : 4;
    for (int i = 0; i < nKey; i++) {
      Expr* e = columns->items[i].expr;
      Expr* x = tavrin3ExprSkipCollate(e);
      int c;
      if (x && x->op == TK_COLUMN && x->cursor < 0) {
        c = x->column;
        if (c < 0) c = t->rowidAlias >= 0 ? t->rowidAlias : XN_ROWID;
        if (c >= 0 && t->columns[c].notNull == OE_None) index->uniqNotNull = 0;
      } else {
        if (kind != kIndexKindDefault) {
          tavrin3ErrorMsg(parse, "expressions prohibited in PRIMARY KEY and UNIQUE constraints");
          goto cleanup;
        }
        c = XN_EXPR;
        hasExpr = true;
        index->uniqNotNull = 0;
      }
      index->keyColumns[i] = (i16)c;
      const char* coll = nullptr;
      if (e && e->op == TK_COLLATE) {
        size_t n = strlen(e->value.token) + 1;
        memcpy(collSpace, e->value.token, n);
        coll = collSpace;
        collSpace += n;
      } else if (c >= 0) {
        coll = tavrin3ColumnColl(&t->columns[c]);
      } else if (c == XN_EXPR) {
        if (CollSeq* seq = tavrin3ExprCollSeq(parse, x)) coll = seq->name;
      }
      if (coll == nullptr) coll = "BINARY";
      if (!db->init.busy && tavrin3StrICmp(coll, "BINARY") != 0 &&
          tavrin3GetCollSeq(parse, db->encoding, nullptr, coll) == nullptr) {
        goto cleanup;
      }
      index->collations[i] = coll;
      index->sortOrders[i] = fileFormat >= 4 ? (columns->items[i].sortFlags & SORT_Desc) : 0;
    }
    if (hasExpr) {
      index->expressions = columns;
      columns = nullptr;
    }
  }
  // The suffix: the rowid, or the primary key of a WITHOUT ROWID table.
  {
    int n = nKey;
    if (tavrin3HasRowid(t)) {
      index->keyColumns[n] = XN_ROWID;
      index->collations[n] = "BINARY";
      n++;
    } else if (Index* pk = tavrin3PrimaryKeyIndex(t)) {
      for (int j = 0; j < pk->keyCount; j++) {
        if (hasColumn(index, nKey, pk->keyColumns[j], pk->collations[j])) continue;
        index->keyColumns[n] = pk->keyColumns[j];
        index->collations[n] = pk->collations[j];
        index->sortOrders[n] = pk->sortOrders[j];
        n++;
      }
    }
    index->columnCount = (u16)n;
  }
  defaultStatistics(index);
  if (srcTable) tavrin3EstimateIndexWidth(index);
  computeColumnNotIdx(index);
  if (srcTable) {
    bool covering = true;
    for (int c = 0; c < t->columnCount && covering; c++) {
      if (c == t->rowidAlias) continue;
      covering = hasColumn(index, nKey, c, tavrin3ColumnColl(&t->columns[c])) ||
                 tavrin3TableColumnToIndex(index, c) >= 0;
    }
    index->isCovering = covering;
  }
  if (!srcTable) {
    // A constraint index equal to one the table already has is only folded into it.
    for (Index* x = t->indexes; x; x = x->next) {
      if (x->keyCount != index->keyCount) continue;
      bool same = true;
      for (int k = 0; k < x->keyCount && same; k++) {
        same = x->keyColumns[k] == index->keyColumns[k] && sameCollation(x->collations[k], index->collations[k]);
      }
      if (!same) continue;
      if (x->onError != index->onError) {
        if (x->onError != OE_Default && index->onError != OE_Default) {
          tavrin3ErrorMsg(parse, "conflicting ON CONFLICT clauses specified");
        }
        if (x->onError == OE_Default) x->onError = index->onError;
      }
      if (kind == kIndexKindPrimaryKey) x->kind = kind;
      goto cleanup;
    }
  }
  if (db->init.busy) {
    index->rootPage = db->init.newRoot;
    if (srcTable) {
      for (Index* x = t->indexes; x; x = x->next) {
        if (x->rootPage == index->rootPage) {
          tavrin3ErrorMsg(parse, "invalid rootpage");
          parse->rc = TAVRIN_MALFORMED;
          goto cleanup;
        }
      }
    }
    Index* old = static_cast<Index*>(tavrin3HashInsert(&index->schema->indexes, index->name, index));
    if (old == index) {
      tavrin3OomFault(db);
      goto cleanup;
    }
  } else if (srcTable || tavrin3HasRowid(t)) {
    Vdbe* v = tavrin3GetVdbe(parse);
    if (v == nullptr) goto cleanup;
    int regIdx = ++parse->nMem;
    tavrin3BeginWriteOperation(parse, 1, iDb);
    // The Noop becomes a Goto past all of this for the key of a WITHOUT ROWID table.
    int placeholder = tavrin3VdbeAddOp0(v, OP_Noop);
    index->rootPage = (Pgno)placeholder;
    tavrin3VdbeAddOp3(v, OP_CreateBtree, iDb, regIdx, BTREE_BLOBKEY_FLAG);
    char* text = nullptr;
    if (srcTable) {
      const Token& last = parse->prevToken;
      const char* stop = last.z + last.n;
      if (last.n == 1 && last.z[0] == ';') stop = last.z;
      text = tavrin3MPrintf(db, "CREATE%s INDEX %.*s", onError == OE_None ? "" : " UNIQUE",
                            (int)(stop - parse->nameToken.z), parse->nameToken.z);
    }
    tavrin3NestedParse(parse, "INSERT INTO %Q.tavrin_master VALUES('index',%Q,%Q,#%d,%Q);", dbName,
                       index->name, t->name, regIdx, text);
    tavrin3DbFree(db, text);
    if (srcTable) {
      tavrin3RefillIndex(parse, index, regIdx);
      tavrin3ChangeCookie(parse, iDb);
      tavrin3VdbeAddParseSchemaOp(v, iDb, tavrin3MPrintf(db, "name='%q' AND type='index'", index->name), 0);
      tavrin3VdbeAddOp2(v, OP_Expire, 0, 1);
    }
    tavrin3VdbeJumpHere(v, placeholder);
  }
  if (!srcTable || db->init.busy) {
    index->next = t->indexes;
    t->indexes = index;
    index = nullptr;
    // REPLACE indexes go last: constraint checks rely on it.
    if (t->indexes->onError == OE_Replace) {
      Index* first = t->indexes;
      Index** link = &t->indexes;
      *link = first->next;
      while (*link && (*link)->onError != OE_Replace) link = &(*link)->next;
      first->next = *link;
      *link = first;
    }
  }

cleanup:
  tavrin3FreeIndex(db, index);
  tavrin3ExprListDelete(db, columns);
  tavrin3ExprDelete(db, where);
  tavrin3SrcListDelete(db, srcTable);
  tavrin3DbFree(db, name);
}

// ---- WITHOUT ROWID

void tavrin3ConvertToWithoutRowid(Parse* parse, Table* t) {
  tavrin3_db* db = parse->db;
  Vdbe* v = parse->vdbe;
  if (!db->init.imposterTable) {
    for (int i = 0; i < t->columnCount; i++) {
      if ((t->columns[i].flags & COLFLAG_PRIMKEY) && t->columns[i].notNull == OE_None) {
        t->columns[i].notNull = OE_Abort;
      }
    }
    t->flags |= TF_HASNOTNULL;
  }
  if (parse->addrCrTab && v) tavrin3VdbeChangeP3(v, parse->addrCrTab, BTREE_BLOBKEY_FLAG);
  if (t->rowidAlias >= 0) {
    Token colTok{t->columns[t->rowidAlias].name, (unsigned)strlen(t->columns[t->rowidAlias].name)};
    ExprList* list = tavrin3ExprListAppend(parse, nullptr, tavrin3ExprAlloc(db, TK_ID, &colTok, 0));
    if (list == nullptr) return;
    tavrin3ExprListSetSortOrder(list, parse->pkSortOrder ? SORT_ORDER_DESC : SORT_ORDER_ASC, SORT_ORDER_UNDEFINED);
    t->rowidAlias = -1;
    tavrin3BuildCreateIndex(parse, nullptr, nullptr, nullptr, list, t->keyConflict, nullptr, nullptr,
                       parse->pkSortOrder, 0, kIndexKindPrimaryKey);
    if (parse->nErr || tavrin3PrimaryKeyIndex(t) == nullptr) {
      t->flags &= ~TF_WITHOUTROWID;
      return;
    }
  }
  Index* pk = tavrin3PrimaryKeyIndex(t);
  if (pk == nullptr) return;
  // Repeated key columns (same column, same collation) are dropped.
  int n = 0;
  for (int i = 0; i < pk->keyCount; i++) {
    if (hasColumn(pk, n, pk->keyColumns[i], pk->collations[i])) continue;
    pk->keyColumns[n] = pk->keyColumns[i];
    pk->collations[n] = pk->collations[i];
    pk->sortOrders[n] = pk->sortOrders[i];
    n++;
  }
  pk->keyCount = (u16)n;
  pk->columnCount = (u16)n;
  pk->isCovering = 1;
  if (!db->init.imposterTable) pk->uniqNotNull = 1;
  if (!db->init.busy && v && pk->rootPage) tavrin3VdbeChangeOpcode(v, (int)pk->rootPage, OP_Goto);
  pk->rootPage = t->rootPage;
  // Every other index carries the key columns it lacks.
  for (Index* x = t->indexes; x; x = x->next) {
    if (x == pk) continue;
    int missing = 0;
    for (int j = 0; j < pk->keyCount; j++) {
      if (!hasColumn(x, x->keyCount, pk->keyColumns[j], pk->collations[j])) missing++;
    }
    x = resizeIndex(db, t, x, x->keyCount + missing);
    if (x == nullptr) return;
    int k = x->keyCount;
    for (int j = 0; j < pk->keyCount; j++) {
      if (hasColumn(x, x->keyCount, pk->keyColumns[j], pk->collations[j])) continue;
      x->keyColumns[k] = pk->keyColumns[j];
      x->collations[k] = pk->collations[j];
      x->sortOrders[k] = pk->sortOrders[j];
      k++;
    }
    x->columnCount = (u16)k;
    computeColumnNotIdx(x);
  }
  // The key holds the whole row: every stored column not in it follows.
  int extraCols = 0;
  for (int c = 0; c < t->columnCount; c++) {
    if (!hasColumn(pk, pk->keyCount, c, nullptr) && tavrin3TableColumnToIndex(pk, c) < 0 &&
        !(t->columns[c].flags & COLFLAG_VIRTUAL)) {
      extraCols++;
    }
  }
  if (extraCols) {
    pk = resizeIndex(db, t, pk, pk->keyCount + extraCols);
    if (pk == nullptr) return;
    int k = pk->keyCount;
    for (int c = 0; c < t->columnCount; c++) {
      bool inKey = false;
      for (int j = 0; j < pk->keyCount && !inKey; j++) inKey = pk->keyColumns[j] == c;
      if (inKey || (t->columns[c].flags & COLFLAG_VIRTUAL)) continue;
      pk->keyColumns[k] = (i16)c;
      pk->collations[k] = "BINARY";
      pk->sortOrders[k] = 0;
      k++;
    }
    pk->columnCount = (u16)k;
  }
  computeColumnNotIdx(pk);
}

// ---- DROP INDEX

void tavrin3BuildDropIndex(Parse* parse, SrcList* name, int ifExists) {
  tavrin3_db* db = parse->db;
  if (name == nullptr || db->mallocFailed || tavrin3ReadSchema(parse) != TAVRIN_OK) {
    tavrin3SrcListDelete(db, name);
    return;
  }
  SrcItem* item = &name->items[0];
  Index* index = tavrin3FindIndex(db, item->name, item->database);
  if (index == nullptr) {
    if (ifExists) {
      tavrin3CodeVerifyNamedSchema(parse, item->database);
    } else {
      tavrin3ErrorMsg(parse, "no such index: %S", item);
      parse->checkSchema = 1;
    }
    tavrin3SrcListDelete(db, name);
    return;
  }
  if (index->kind != kIndexKindDefault) {
    tavrin3ErrorMsg(parse, "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped");
    tavrin3SrcListDelete(db, name);
    return;
  }
  int iDb = tavrin3SchemaToIndex(db, index->schema);
  {
    const char* dbName = db->databases[iDb].name;
    int code = iDb == kTempDb ? TAVRIN_AUTH_DROP_TEMP_INDEX : TAVRIN_AUTH_DROP_INDEX;
    if (tavrin3AuthCheck(parse, TAVRIN_AUTH_DELETE, tavrin3SchemaTableName(iDb), nullptr, dbName) != TAVRIN_OK ||
        tavrin3AuthCheck(parse, code, index->name, index->table->name, dbName) != TAVRIN_OK) {
      tavrin3SrcListDelete(db, name);
      return;
    }
  }
  Vdbe* v = tavrin3GetVdbe(parse);
  if (v) {
    tavrin3BeginWriteOperation(parse, 1, iDb);
    tavrin3NestedParse(parse, "DELETE FROM %Q.tavrin_master WHERE name=%Q AND type='index'",
                       db->databases[iDb].name, index->name);
    deleteStatistics(parse, iDb, "idx", index->name);
    tavrin3ChangeCookie(parse, iDb);
    destroyRootPage(parse, index->rootPage, iDb);
    tavrin3VdbeAddOp4(v, OP_DropIndex, iDb, 0, 0, tavrin3DbStrDup(db, index->name), P4_DYNAMIC);
  }
  tavrin3SrcListDelete(db, name);
}

// ---- DROP TABLE and DROP VIEW

void tavrin3BuildDropTable(Parse* parse, SrcList* name, int isView, int ifExists) {
  tavrin3_db* db = parse->db;
  if (name == nullptr || db->mallocFailed || tavrin3ReadSchema(parse) != TAVRIN_OK) {
    tavrin3SrcListDelete(db, name);
    return;
  }
  SrcItem* item = &name->items[0];
  u32 flags = (ifExists ? LOCATE_NOERR : 0) | (isView ? LOCATE_VIEW : 0);
  Table* t = tavrin3LocateTable(parse, flags, item->name, item->database);
  if (t == nullptr) {
    if (ifExists) tavrin3CodeVerifyNamedSchema(parse, item->database);
    tavrin3SrcListDelete(db, name);
    return;
  }
  int iDb = tavrin3SchemaToIndex(db, t->schema);
  const char* dbName = db->databases[iDb].name;
  if (tavrin3StrNICmp(t->name, "tavrin_", 7) == 0 && tavrin3StrNICmp(t->name + 7, "stat", 4) != 0 &&
      tavrin3StrNICmp(t->name + 7, "parameters", 10) != 0) {
    tavrin3ErrorMsg(parse, "table %s may not be dropped", t->name);
    tavrin3SrcListDelete(db, name);
    return;
  }
  if (isView && !tavrin3IsView(t)) {
    tavrin3ErrorMsg(parse, "use DROP TABLE to delete table %s", t->name);
    tavrin3SrcListDelete(db, name);
    return;
  }
  if (!isView && tavrin3IsView(t)) {
    tavrin3ErrorMsg(parse, "use DROP VIEW to delete view %s", t->name);
    tavrin3SrcListDelete(db, name);
    return;
  }
  {
    int code = tavrin3IsView(t) ? (iDb == kTempDb ? TAVRIN_AUTH_DROP_TEMP_VIEW : TAVRIN_AUTH_DROP_VIEW)
                                : (iDb == kTempDb ? TAVRIN_AUTH_DROP_TEMP_TABLE : TAVRIN_AUTH_DROP_TABLE);
    if (tavrin3AuthCheck(parse, code, t->name, nullptr, dbName) != TAVRIN_OK ||
        tavrin3AuthCheck(parse, TAVRIN_AUTH_DELETE, t->name, nullptr, dbName) != TAVRIN_OK) {
      tavrin3SrcListDelete(db, name);
      return;
    }
  }
  Vdbe* v = tavrin3GetVdbe(parse);
  if (v == nullptr) {
    tavrin3SrcListDelete(db, name);
    return;
  }
  tavrin3BeginWriteOperation(parse, 1, iDb);
  deleteStatistics(parse, iDb, "tbl", t->name);
  for (Trigger* tr = t->triggers; tr; tr = tr->next) {
    int trDb = tavrin3SchemaToIndex(db, tr->schema);
    tavrin3NestedParse(parse, "DELETE FROM %Q.tavrin_master WHERE name=%Q AND type='trigger'",
                       db->databases[trDb].name, tr->name);
    tavrin3VdbeAddOp4(v, OP_DropTrigger, trDb, 0, 0, tavrin3DbStrDup(db, tr->name), P4_DYNAMIC);
  }
  if (t->flags & TF_AUTOINCREMENT) {
    tavrin3NestedParse(parse, "DELETE FROM %Q.tavrin_sequence WHERE name=%Q", dbName, t->name);
  }
  tavrin3NestedParse(parse, "DELETE FROM %Q.tavrin_master WHERE tbl_name=%Q and type!='trigger'", dbName,
                     t->name);
  if (tavrin3IsOrdinaryTable(t)) {
    // Largest root first: auto-vacuum moves the last page into each freed root, and a page moved
    // that way must not be one still to be destroyed.
    Pgno roots[64];
    int n = 0;
    Pgno last = 0xffffffff;
    for (;;) {
      Pgno largest = 0;
      if (t->rootPage < last && t->rootPage > largest) largest = t->rootPage;
      for (Index* x = t->indexes; x; x = x->next) {
        if (x->rootPage < last && x->rootPage > largest) largest = x->rootPage;
      }
      if (largest == 0 || n == 64) break;
      roots[n++] = largest;
      last = largest;
    }
    for (int i = 0; i < n; i++) destroyRootPage(parse, roots[i], iDb);
  }
  tavrin3VdbeAddOp4(v, OP_DropTable, iDb, 0, 0, tavrin3DbStrDup(db, t->name), P4_DYNAMIC);
  tavrin3ChangeCookie(parse, iDb);
  Schema* schema = t->schema;
  if (schema && (schema->flags & DB_UnresetViews)) {
    for (HashEntry* e = tavrin3HashFirst(&schema->tables); e; e = tavrin3HashNext(e)) {
      auto* view = static_cast<Table*>(tavrin3HashData(e));
      if (!tavrin3IsView(view)) continue;
      for (int i = 0; i < view->columnCount; i++) tavrin3DbFree(db, view->columns[i].name);
      tavrin3DbFree(db, view->columns);
      view->columns = nullptr;
      view->columnCount = 0;
      view->storedColumnCount = 0;
    }
    schema->flags &= (u16)~DB_UnresetViews;
  }
  tavrin3SrcListDelete(db, name);
}

// ---- REINDEX

namespace {

void reindexOne(Parse* parse, Index* index) {
  int iDb = tavrin3SchemaToIndex(parse->db, index->schema);
  tavrin3BeginWriteOperation(parse, 0, iDb);
  tavrin3RefillIndex(parse, index, -1);
}

bool usesCollation(const Index* index, const char* coll) {
  for (int i = 0; i < index->columnCount; i++) {
    const char* c = index->collations[i] ? index->collations[i] : "BINARY";
    if (index->keyColumns[i] >= 0 || index->keyColumns[i] == XN_EXPR) {
      if (tavrin3StrICmp(c, coll) == 0) return true;
    }
  }
  return false;
}

// Refills every index of database iDb (all databases when iDb < 0) that uses collation coll
// (every index when coll is null).
void reindexDatabases(Parse* parse, int iDb, const char* coll) {
  tavrin3_db* db = parse->db;
  for (int i = 0; i < db->nDb; i++) {
    if ((iDb >= 0 && i != iDb) || db->databases[i].schema == nullptr) continue;
    for (HashEntry* e = tavrin3HashFirst(&db->databases[i].schema->tables); e; e = tavrin3HashNext(e)) {
      auto* t = static_cast<Table*>(tavrin3HashData(e));
      if (!tavrin3IsOrdinaryTable(t)) continue;
      for (Index* x = t->indexes; x; x = x->next) {
        if (x->rootPage < 2) continue;
        if (coll == nullptr || usesCollation(x, coll)) reindexOne(parse, x);
      }
    }
  }
}

}  // namespace

void tavrin3BuildReindex(Parse* parse, const Token* name1, const Token* name2) {
  tavrin3_db* db = parse->db;
  if (tavrin3ReadSchema(parse) != TAVRIN_OK) return;
  if (name1 == nullptr || name1->z == nullptr || name1->n == 0) {
    if (tavrin3OpenTempDatabase(parse)) return;
    reindexDatabases(parse, -1, nullptr);
    return;
  }
  if (name2 == nullptr || name2->n == 0) {
    char* coll = tavrin3NameFromToken(db, name1);
    if (coll == nullptr) return;
    if (tavrin3FindCollSeq(db, db->encoding, coll, 0)) {
      reindexDatabases(parse, -1, coll);
      tavrin3DbFree(db, coll);
      return;
    }
    tavrin3DbFree(db, coll);
  }
  const Token* unqual = nullptr;
  int iDb = tavrin3TwoPartName(parse, name1, name2, &unqual);
  if (iDb < 0) return;
  char* name = tavrin3NameFromToken(db, unqual);
  if (name == nullptr) return;
  const char* dbName = name2 && name2->n > 0 ? db->databases[iDb].name : nullptr;
  if (Table* t = tavrin3FindTable(db, name, dbName)) {
    if (tavrin3IsOrdinaryTable(t)) {
      for (Index* x = t->indexes; x; x = x->next) {
        if (x->rootPage >= 2) reindexOne(parse, x);
      }
      tavrin3DbFree(db, name);
      return;
    }
  }
  if (Index* x = tavrin3FindIndex(db, name, dbName)) {
    reindexOne(parse, x);
    tavrin3DbFree(db, name);
    return;
  }
  tavrin3ErrorMsg(parse, "unable to identify the object to be reindexed");
  tavrin3DbFree(db, name);
}
