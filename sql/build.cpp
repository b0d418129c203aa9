// CREATE TABLE and CREATE VIEW: the table under construction, its columns and constraints, the
// code that allocates its B-tree and writes its schema-table row, and, while a schema is being
// loaded, the catalog entry built straight from the stored text.
#include <cstdarg>
#include <cstring>

#include "core/connection.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "core/util.h"
#include "sql/build.h"
#include "sql/build_int.h"
#include "sql/expr_code.h"
#include "sql/prepare.h"
#include "sql/resolve.h"
#include "sql/run_parser.h"
#include "sql/schema.h"
#include "sql/select.h"
#include "sql/tree_build.h"
#include "vm/vdbe.h"

// The empty record written into the schema table before the real row: a header of 6 bytes
// declaring five NULL columns.
static const char kEmptySchemaRow[] = "\006\000\000\000\000\000";

// ---- names

int tavrin3TwoPartName(Parse* parse, const Token* name1, const Token* name2, const Token** unqual) {
  tavrin3_db* db = parse->db;
  if (name2 && name2->n > 0) {
    if (db->init.busy) {
      tavrin3ErrorMsg(parse, "corrupt database");
      return -1;
    }
    int iDb = tavrin3FindDb(db, name1);
    if (iDb < 0) {
      tavrin3ErrorMsg(parse, "unknown database %T", name1);
      return -1;
    }
    *unqual = name2;
    return iDb;
  }
  *unqual = name1;
  return db->init.iDb;
}

void tavrin3OpenSchemaTable(Parse* parse, int iDb) {
  Vdbe* v = parse->vdbe;
  tavrin3VdbeAddOp4Int(v, OP_OpenWrite, 0, 1, iDb, 5);
  if (parse->nTab == 0) parse->nTab = 1;
}

// ---- the table under construction

void tavrin3BuildStartTable(Parse* parse, const Token* name1, const Token* name2, int isTemp, int isView,
                       int isVirtual, int ifNotExists) {
  tavrin3_db* db = parse->db;
  int iDb;
  const Token* unqual = name1;
  char* name;
  if (db->init.busy && db->init.newRoot == 1) {
    // The schema table's own synthetic definition.
    iDb = db->init.iDb;
    name = tavrin3DbStrDup(db, tavrin3SchemaTableName(iDb));
  } else {
    iDb = tavrin3TwoPartName(parse, name1, name2, &unqual);
    if (iDb < 0) return;
    if (isTemp && name2 && name2->n > 0 && iDb != kTempDb) {
      tavrin3ErrorMsg(parse, "temporary table name must be unqualified");
      return;
    }
    if (isTemp) iDb = kTempDb;
    name = tavrin3NameFromToken(db, unqual);
  }
  parse->nameToken = *unqual;
  if (name == nullptr) return;
  if (tavrin3CheckObjectName(parse, name, isView ? "view" : "table", name) != TAVRIN_OK) {
    tavrin3DbFree(db, name);
    return;
  }
  {
    // The authorizer may refuse the statement, or quietly abandon it (an ignore answer).
    const char* dbName = db->databases[iDb].name;
    int code = isView ? (iDb == kTempDb ? TAVRIN_AUTH_CREATE_TEMP_VIEW : TAVRIN_AUTH_CREATE_VIEW)
                      : (iDb == kTempDb ? TAVRIN_AUTH_CREATE_TEMP_TABLE : TAVRIN_AUTH_CREATE_TABLE);
    if (tavrin3AuthCheck(parse, TAVRIN_AUTH_INSERT, tavrin3SchemaTableName(iDb), nullptr, dbName) != TAVRIN_OK ||
        (!isVirtual && tavrin3AuthCheck(parse, code, name, nullptr, dbName) != TAVRIN_OK)) {
      tavrin3DbFree(db, name);
      return;
    }
  }
  if (parse->parseMode == PARSE_MODE_NORMAL || parse->parseMode == PARSE_MODE_DECLARE_VTAB) {
    if (tavrin3ReadSchema(parse) != TAVRIN_OK) {
      tavrin3DbFree(db, name);
      return;
    }
    const char* dbName = db->databases[iDb].name;
    if (Table* existing = tavrin3FindTable(db, name, dbName)) {
      if (ifNotExists) {
        tavrin3CodeVerifySchema(parse, iDb);
      } else {
        tavrin3ErrorMsg(parse, "%s %T already exists", tavrin3IsView(existing) ? "view" : "table", unqual);
      }
      tavrin3DbFree(db, name);
      return;
    }
    if (tavrin3FindIndex(db, name, dbName)) {
      tavrin3ErrorMsg(parse, "there is already an index named %s", name);
      tavrin3DbFree(db, name);
      return;
    }
  }
  auto* table = static_cast<Table*>(tavrin3DbMallocZero(db, sizeof(Table)));
  if (table == nullptr) {
    tavrin3DbFree(db, name);
    return;
  }
  table->name = name;
  table->rowidAlias = -1;
  table->refCount = 1;
  table->rowEstimate = 200;
  table->schema = db->databases[iDb].schema;
  table->kind = isView ? TABTYP_VIEW : isVirtual ? TABTYP_VTAB : TABTYP_NORM;
  if (parse->newTable) parse->newTable->schema = nullptr;
  tavrin3DeleteTable(db, parse->newTable);
  parse->newTable = table;
  parse->constraintName = Token{nullptr, 0};
  if (db->init.busy) return;

  Vdbe* v = tavrin3GetVdbe(parse);
  if (v == nullptr) return;
  tavrin3BeginWriteOperation(parse, 1, iDb);
  parse->regRowid = ++parse->nMem;
  parse->regRoot = ++parse->nMem;
  int scratch = ++parse->nMem;
  // A fresh database gets its file format and text encoding.
  tavrin3VdbeAddOp3(v, OP_ReadCookie, iDb, scratch, 2);
  int addr = tavrin3VdbeAddOp1(v, OP_If, scratch);
  int fileFormat = (db->flags & DBOPT_LEGACY_FILE_FORMAT) ? 1 : 4;
  tavrin3VdbeAddOp3(v, OP_SetCookie, iDb, 2, fileFormat);
  tavrin3VdbeAddOp3(v, OP_SetCookie, iDb, 5, db->encoding);
  tavrin3VdbeJumpHere(v, addr);
  if (isView || isVirtual) {
    tavrin3VdbeAddOp2(v, OP_Integer, 0, parse->regRoot);
  } else {
    parse->addrCrTab = tavrin3VdbeAddOp3(v, OP_CreateBtree, iDb, parse->regRoot, BTREE_INTKEY_FLAG);
  }
  tavrin3OpenSchemaTable(parse, iDb);
  tavrin3VdbeAddOp2(v, OP_NewRowid, 0, parse->regRowid);
  tavrin3VdbeAddOp4(v, OP_Blob, 6, scratch, 0, kEmptySchemaRow, P4_STATIC);
  tavrin3VdbeAddOp3(v, OP_Insert, 0, scratch, parse->regRowid);
  tavrin3VdbeChangeP5(v, 0x08);
  tavrin3VdbeAddOp0(v, OP_Close);
  tavrin3VdbeChangeP1(v, -1, 0);
}

namespace {

// Builds the name block of a column: name, 0, [type, 0], [collation, 0].
char* nameBlock(tavrin3_db* db, const char* name, int nName, const char* type, int nType,
                const char* coll) {
  int nColl = coll ? (int)strlen(coll) + 1 : 0;
  int bytes = nName + 1 + (type ? nType + 1 : 0) + nColl;
  char* z = static_cast<char*>(tavrin3DbMallocRaw(db, (u64)bytes));
  if (z == nullptr) return nullptr;
  memcpy(z, name, (size_t)nName);
  z[nName] = 0;
  char* p = z + nName + 1;
  if (type) {
    memcpy(p, type, (size_t)nType);
    p[nType] = 0;
    p += nType + 1;
  }
  if (coll) memcpy(p, coll, (size_t)nColl);
  return z;
}

bool endsWithWord(const char* z, int n, const char* word, int minLength) {
  int w = (int)strlen(word);
  return n >= minLength && tavrin3StrNICmp(z + n - w, word, w) == 0;
}

ColumnDef* lastColumn(Table* t) {
  return t && t->columnCount > 0 ? &t->columns[t->columnCount - 1] : nullptr;
}

// Text of [start, end) without surrounding white space.
char* trimmedText(tavrin3_db* db, const char* start, const char* end) {
  while (start < end && tavrin3Isspace(*start)) start++;
  while (end > start && tavrin3Isspace(end[-1])) end--;
  return tavrin3DbStrNDup(db, start, (u64)(end - start));
}

}  // namespace

void tavrin3BuildAddColumn(Parse* parse, const Token* name, const Token* type) {
  tavrin3_db* db = parse->db;
  Table* t = parse->newTable;
  if (t == nullptr) return;
  if (t->columnCount + 1 > db->limits[TAVRIN_LIMIT_COLUMN]) {
    tavrin3ErrorMsg(parse, "too many columns on %s", t->name);
    return;
  }
  char* colName = tavrin3NameFromToken(db, name);
  if (colName == nullptr) return;
  u8 hash = tavrin3StrIHash(colName);
  for (int i = 0; i < t->columnCount; i++) {
    if (t->columns[i].nameHash == hash && tavrin3StrICmp(t->columns[i].name, colName) == 0) {
      tavrin3ErrorMsg(parse, "duplicate column name: %s", colName);
      tavrin3DbFree(db, colName);
      return;
    }
  }
  // The words of a GENERATED ALWAYS clause that the grammar took as part of the type.
  const char* z = type ? type->z : nullptr;
  int n = type && type->z ? (int)type->n : 0;
  if (n >= 16 && endsWithWord(z, n, "always", 16)) {
    n -= 6;
    while (n > 0 && tavrin3Isspace(z[n - 1])) n--;
    if (n >= 9 && endsWithWord(z, n, "generated", 9)) {
      n -= 9;
      while (n > 0 && tavrin3Isspace(z[n - 1])) n--;
    }
  }
  auto* grown = static_cast<ColumnDef*>(
      tavrin3DbRealloc(db, t->columns, sizeof(ColumnDef) * (u64)(t->columnCount + 1)));
  if (grown == nullptr) {
    tavrin3DbFree(db, colName);
    return;
  }
  t->columns = grown;
  ColumnDef* col = &t->columns[t->columnCount];
  memset(col, 0, sizeof(*col));
  col->nameHash = hash;
  u8 std = n > 0 ? tavrin3StandardType(z, n) : 0;
  const char* storedType = nullptr;
  if (n == 0) {
    col->affinity = AFF_BLOB;
    col->sizeEstimate = 1;
  } else if (std) {
    col->standardType = std;
    col->affinity = kStandardTypeAffinity[std - 1];
    col->sizeEstimate = (std == COLTYPE_BLOB || std == COLTYPE_TEXT) ? 5 : 1;
  } else {
    char* text = tavrin3DbStrNDup(db, z, (u64)n);
    col->affinity = tavrin3AffinityOfType(text, &col->sizeEstimate);
    tavrin3DbFree(db, text);
    storedType = z;
    col->flags |= COLFLAG_HASTYPE;
  }
  col->name = nameBlock(db, colName, (int)strlen(colName), storedType, n, nullptr);
  tavrin3DbFree(db, colName);
  if (col->name == nullptr) return;
  t->columnCount++;
  t->storedColumnCount++;
  parse->constraintName = Token{nullptr, 0};
}

void tavrin3BuildAddNotNull(Parse* parse, int onError) {
  Table* t = parse->newTable;
  parse->constraintName = Token{nullptr, 0};  // a pending name names this constraint
  ColumnDef* col = lastColumn(t);
  if (col == nullptr || onError == OE_None) return;
  col->notNull = (u8)onError;
  t->flags |= TF_HASNOTNULL;
  // A UNIQUE index on this single column can now treat its keys as never NULL.
  if (col->flags & COLFLAG_UNIQUE) {
    for (Index* x = t->indexes; x; x = x->next) {
      if (x->keyCount == 1 && x->keyColumns[0] == t->columnCount - 1 && x->onError) x->uniqNotNull = 1;
    }
  }
}

void tavrin3BuildAddDefaultValue(Parse* parse, Expr* value, const char* start, const char* end) {
  tavrin3_db* db = parse->db;
  Table* t = parse->newTable;
  parse->constraintName = Token{nullptr, 0};  // a pending name names this constraint
  ColumnDef* col = lastColumn(t);
  if (col == nullptr || value == nullptr) {
    tavrin3ExprDelete(db, value);
    return;
  }
  if (!tavrin3ExprIsConstantOrFunction(value, 1)) {
    tavrin3ErrorMsg(parse, "default value of column [%s] is not constant", col->name);
    tavrin3ExprDelete(db, value);
    return;
  }
  if (col->flags & COLFLAG_GENERATED) {
    tavrin3ErrorMsg(parse, "cannot use DEFAULT on a generated column");
    tavrin3ExprDelete(db, value);
    return;
  }
  // The stored default carries its source text (PRAGMA table_info shows it).
  char* text = trimmedText(db, start, end);
  Token t2{text, text ? (unsigned)strlen(text) : 0u};
  Expr* span = text ? tavrin3ExprAlloc(db, TK_SPAN, &t2, 0) : nullptr;
  tavrin3DbFree(db, text);
  tavrin3ExprAttachSubtrees(parse, span, value, nullptr);
  if (span) tavrin3AddColumnExpression(parse, t, col, span);
}

void tavrin3AddColumnExpression(Parse* parse, Table* t, ColumnDef* col, Expr* e) {
  ExprList* list = tavrin3ExprListAppend(parse, t->u.table.defaults, e);
  t->u.table.defaults = list;
  if (list) col->defaultIndex = (u16)list->count;
}

void tavrin3BuildAddPrimaryKey(Parse* parse, ExprList* columns, int onError, int autoIncrement,
                          int sortOrder) {
  tavrin3_db* db = parse->db;
  Table* t = parse->newTable;
  parse->constraintName = Token{nullptr, 0};  // a pending name names this constraint
  if (t == nullptr || t->columnCount == 0) {
    tavrin3ExprListDelete(db, columns);
    return;
  }
  if (t->flags & TF_HASPRIMARYKEY) {
    tavrin3ErrorMsg(parse, "table \"%s\" has more than one primary key", t->name);
    tavrin3ExprListDelete(db, columns);
    return;
  }
  t->flags |= TF_HASPRIMARYKEY;
  int iCol = -1;
  int nTerm = 1;
  const char* nullsWord = nullptr;
  if (columns == nullptr) {
    iCol = t->columnCount - 1;
    t->columns[iCol].flags |= COLFLAG_PRIMKEY;
    if (t->columns[iCol].flags & COLFLAG_GENERATED) {
      tavrin3ErrorMsg(parse, "generated columns cannot be part of the PRIMARY KEY");
      return;
    }
  } else {
    nTerm = columns->count;
    for (int i = 0; i < columns->count; i++) {
      Expr* e = tavrin3ExprSkipCollate(columns->items[i].expr);
      const char* name = nullptr;
      if (e && (e->op == TK_ID || e->op == TK_STRING)) name = e->value.token;
      if (name == nullptr) name = columns->items[i].name;
      int c = name ? tavrin3ColumnIndex(t, name) : -1;
      if (c < 0) continue;
      t->columns[c].flags |= COLFLAG_PRIMKEY;
      if (t->columns[c].flags & COLFLAG_GENERATED) {
        tavrin3ErrorMsg(parse, "generated columns cannot be part of the PRIMARY KEY");
        tavrin3ExprListDelete(db, columns);
        return;
      }
      if (columns->count == 1) iCol = c;
    }
    if (columns->count == 1) {
      const ExprListItem& item = columns->items[0];
      sortOrder = (item.sortFlags & SORT_Desc) ? SORT_ORDER_DESC : SORT_ORDER_ASC;
      if (item.itemFlags & ELIST_NullsWritten) {
        nullsWord = (item.sortFlags & SORT_BigNull) ? "LAST" : "FIRST";
      }
    }
  }
  if (nTerm == 1 && iCol >= 0 && t->columns[iCol].standardType == COLTYPE_INTEGER &&
      !(t->columns[iCol].flags & COLFLAG_HASTYPE) && sortOrder != SORT_ORDER_DESC) {
    if (nullsWord) {
      tavrin3ErrorMsg(parse, "unsupported use of NULLS %s", nullsWord);
      tavrin3ExprListDelete(db, columns);
      return;
    }
    t->rowidAlias = (i16)iCol;
    t->keyConflict = (u8)onError;
    parse->pkSortOrder = (u8)(sortOrder == SORT_ORDER_DESC ? 1 : 0);
    if (autoIncrement) t->flags |= TF_AUTOINCREMENT;
    tavrin3ExprListDelete(db, columns);
    return;
  }
  if (autoIncrement) {
    tavrin3ErrorMsg(parse, "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY");
    tavrin3ExprListDelete(db, columns);
    return;
  }
  tavrin3BuildCreateIndex(parse, nullptr, nullptr, nullptr, columns, onError, nullptr, nullptr, sortOrder, 0,
                     kIndexKindPrimaryKey);
}

void tavrin3BuildAddCheckConstraint(Parse* parse, Expr* check, const char* start, const char* end) {
  tavrin3_db* db = parse->db;
  Table* t = parse->newTable;
  // The pending name belongs to this constraint only: a later unnamed CHECK is named by its text.
  Token name = parse->constraintName;
  parse->constraintName = Token{nullptr, 0};
  if (t == nullptr || check == nullptr || parse->parseMode == PARSE_MODE_DECLARE_VTAB) {
    tavrin3ExprDelete(db, check);
    return;
  }
  ExprList* list = tavrin3ExprListAppend(parse, t->checks, check);
  t->checks = list;
  if (list == nullptr) return;
  ExprListItem& item = list->items[list->count - 1];
  if (name.n > 0) {
    item.name = tavrin3NameFromToken(db, &name);
  } else {
    item.name = trimmedText(db, start, end);
  }
}

void tavrin3BuildCreateForeignKey(Parse* parse, ExprList* fromColumns, const Token* to,
                             ExprList* toColumns, int actions) {
  tavrin3_db* db = parse->db;
  Table* t = parse->newTable;
  ForeignKey* fk = nullptr;
  int nCol;
  parse->constraintName = Token{nullptr, 0};  // a pending name names this constraint
  if (t == nullptr || !tavrin3IsOrdinaryTable(t)) goto done;
  if (fromColumns == nullptr) {
    if (t->columnCount == 0) goto done;
    nCol = 1;
    if (toColumns && toColumns->count != 1) {
      tavrin3ErrorMsg(parse, "foreign key on %s should reference only one column of table %T",
                      t->columns[t->columnCount - 1].name, to);
      goto done;
    }
  } else if (toColumns && toColumns->count != fromColumns->count) {
    tavrin3ErrorMsg(parse,
                    "number of columns in foreign key does not match the number of columns in the referenced table");
    goto done;
  } else {
    nCol = fromColumns->count;
  }
  {
    u64 bytes = sizeof(ForeignKey) + sizeof(ForeignKeyColumn) * (u64)(nCol - 1) + to->n + 1;
    if (toColumns) {
      for (int i = 0; i < toColumns->count; i++) {
        bytes += strlen(toColumns->items[i].name ? toColumns->items[i].name : "") + 1;
      }
    }
    fk = static_cast<ForeignKey*>(tavrin3DbMallocZero(db, bytes));
    if (fk == nullptr) goto done;
    fk->from = t;
    fk->columnCount = nCol;
    char* z = reinterpret_cast<char*>(&fk->columns[nCol]);
    fk->to = z;
    memcpy(z, to->z, to->n);
    z[to->n] = 0;
    tavrin3Dequote(z);
    z += to->n + 1;
    if (fromColumns == nullptr) {
      fk->columns[0].from = t->columnCount - 1;
    } else {
      for (int i = 0; i < nCol; i++) {
        const char* name = fromColumns->items[i].name;
        int c = name ? tavrin3ColumnIndex(t, name) : -1;
        if (c < 0) {
          tavrin3ErrorMsg(parse, "unknown column \"%s\" in foreign key definition", name ? name : "");
          tavrin3DbFree(db, fk);
          fk = nullptr;
          goto done;
        }
        fk->columns[i].from = c;
      }
    }
    if (toColumns) {
      for (int i = 0; i < nCol; i++) {
        const char* name = toColumns->items[i].name ? toColumns->items[i].name : "";
        size_t n = strlen(name);
        memcpy(z, name, n + 1);
        fk->columns[i].to = z;
        z += n + 1;
      }
    }
    fk->actions[FK_ON_DELETE] = (u8)(actions & 0xff);
    fk->actions[FK_ON_UPDATE] = (u8)((actions >> 8) & 0xff);
    fk->nextFrom = t->u.table.foreignKeys;
    t->u.table.foreignKeys = fk;
    // Only a table entering the catalog is reachable through the parent-name hash; the template
    // of an ordinary CREATE is discarded with the compilation.
    if (db->init.busy && t->schema) {
      auto* prev = static_cast<ForeignKey*>(tavrin3HashInsert(&t->schema->foreignKeys, fk->to, fk));
      if (prev == fk) {
        tavrin3OomFault(db);
      } else if (prev) {
        fk->nextTo = prev;
        prev->prevTo = fk;
      }
    }
  }
done:
  tavrin3ExprListDelete(db, fromColumns);
  tavrin3ExprListDelete(db, toColumns);
}

void tavrin3BuildDeferForeignKey(Parse* parse, int deferred) {
  Table* t = parse->newTable;
  if (t == nullptr || !tavrin3IsOrdinaryTable(t) || t->u.table.foreignKeys == nullptr) return;
  t->u.table.foreignKeys->isDeferred = (u8)deferred;
}

void tavrin3BuildAddCollateType(Parse* parse, const Token* collation) {
  tavrin3_db* db = parse->db;
  Table* t = parse->newTable;
  parse->constraintName = Token{nullptr, 0};  // a pending name names this constraint
  ColumnDef* col = lastColumn(t);
  if (col == nullptr) return;
  char* coll = tavrin3NameFromToken(db, collation);
  if (coll == nullptr) return;
  if (!db->init.busy && tavrin3GetCollSeq(parse, db->encoding, nullptr, coll) == nullptr) {
    tavrin3DbFree(db, coll);
    return;
  }
  const char* type = (col->flags & COLFLAG_HASTYPE) ? col->name + strlen(col->name) + 1 : nullptr;
  char* block = nameBlock(db, col->name, (int)strlen(col->name), type, type ? (int)strlen(type) : 0, coll);
  if (block) {
    tavrin3DbFree(db, col->name);
    col->name = block;
    col->flags |= COLFLAG_HASCOLL;
    // A UNIQUE or PRIMARY KEY index already made for this single column uses the collation.
    int c = t->columnCount - 1;
    for (Index* x = t->indexes; x; x = x->next) {
      if (x->keyCount >= 1 && x->keyColumns[0] == c && x->collations) x->collations[0] = tavrin3ColumnColl(col);
    }
  }
  tavrin3DbFree(db, coll);
}

void tavrin3BuildAddGenerated(Parse* parse, Expr* value, const Token* storage) {
  tavrin3_db* db = parse->db;
  Table* t = parse->newTable;
  parse->constraintName = Token{nullptr, 0};  // a pending name names this constraint
  ColumnDef* col = lastColumn(t);
  if (col == nullptr) {
    tavrin3ExprDelete(db, value);
    return;
  }
  if (parse->parseMode == PARSE_MODE_DECLARE_VTAB) {
    tavrin3ErrorMsg(parse, "virtual tables cannot use computed columns");
    tavrin3ExprDelete(db, value);
    return;
  }
  bool stored = false;
  if (storage && storage->n > 0) {
    if (storage->n == 6 && tavrin3StrNICmp(storage->z, "stored", 6) == 0) {
      stored = true;
    } else if (!(storage->n == 7 && tavrin3StrNICmp(storage->z, "virtual", 7) == 0)) {
      col->defaultIndex = col->defaultIndex ? col->defaultIndex : 0xffff;  // force the error below
    }
  }
  if (col->defaultIndex) {
    tavrin3ErrorMsg(parse, "error in generated column \"%s\"", col->name);
    tavrin3ExprDelete(db, value);
    return;
  }
  if (stored) {
    col->flags |= COLFLAG_STORED;
    t->flags |= TF_HASSTORED;
  } else {
    col->flags |= COLFLAG_VIRTUAL;
    t->flags |= TF_HASVIRTUAL;
    t->storedColumnCount--;
  }
  if (col->flags & COLFLAG_PRIMKEY) {
    tavrin3ErrorMsg(parse, "generated columns cannot be part of the PRIMARY KEY");
    tavrin3ExprDelete(db, value);
    return;
  }
  tavrin3AddColumnExpression(parse, t, col, value);
}

// ---- finishing a table

namespace {

// The quoted form of a name in stored SQL text.
void appendIdentifier(tavrin3_str* out, const char* name) {
  if (!tavrin3NameNeedsQuote(name)) {
    tavrin3_str_appendall(out, name);
    return;
  }
  tavrin3_str_appendchar(out, 1, '"');
  for (const char* p = name; *p; p++) {
    if (*p == '"') tavrin3_str_appendchar(out, 1, '"');
    tavrin3_str_appendchar(out, 1, *p);
  }
  tavrin3_str_appendchar(out, 1, '"');
}

int identifierLength(const char* name) {
  if (!tavrin3NameNeedsQuote(name)) return (int)strlen(name);
  int n = 2;
  for (const char* p = name; *p; p++) n += *p == '"' ? 2 : 1;
  return n;
}

// "CREATE TABLE name(col TYPE, ...)" for a table made by CREATE TABLE ... AS SELECT.
char* createTableText(tavrin3_db* db, Table* t) {
  static const char* const kTypes[] = {"", " TEXT", " NUM", " INT", " REAL"};
  int width = identifierLength(t->name);
  for (int i = 0; i < t->columnCount; i++) width += identifierLength(t->columns[i].name) + 5;
  bool long_ = width >= 50;
  tavrin3_str out;
  tavrin3StrAccumInit(&out, db, nullptr, 0, db->limits[TAVRIN_LIMIT_LENGTH]);
  tavrin3_str_appendall(&out, "CREATE TABLE ");
  appendIdentifier(&out, t->name);
  tavrin3_str_appendall(&out, long_ ? "(\n  " : "(");
  for (int i = 0; i < t->columnCount; i++) {
    if (i > 0) tavrin3_str_appendall(&out, long_ ? ",\n  " : ",");
    appendIdentifier(&out, t->columns[i].name);
    char aff = t->columns[i].affinity;
    int k = aff >= AFF_TEXT && aff <= AFF_REAL ? aff - AFF_BLOB : 0;
    tavrin3_str_appendall(&out, kTypes[k]);
  }
  tavrin3_str_appendall(&out, long_ ? "\n)" : ")");
  return tavrin3StrAccumFinish(&out);
}

void estimateWidths(Table* t) {
  u64 sum = 0;
  for (int i = 0; i < t->columnCount; i++) sum += t->columns[i].sizeEstimate;
  if (t->rowidAlias < 0) sum++;
  t->widthEstimate = tavrin3LogScale(sum * 4);
  for (Index* x = t->indexes; x; x = x->next) tavrin3EstimateIndexWidth(x);
}

}  // namespace

void tavrin3EstimateIndexWidth(Index* x) {
  u64 sum = 0;
  const Table* t = x->table;
  for (int i = 0; i < x->columnCount; i++) {
    int c = x->keyColumns[i];
    sum += c < 0 ? 1 : t->columns[c].sizeEstimate;
  }
  x->widthEstimate = tavrin3LogScale(sum * 4);
}

void tavrin3BuildEndTable(Parse* parse, const Token* columnsEnd, const Token* end, int options,
                     Select* select) {
  tavrin3_db* db = parse->db;
  Table* t = parse->newTable;
  if (t == nullptr || (end == nullptr && select == nullptr) || db->mallocFailed || parse->nErr) {
    tavrin3SelectDelete(db, select);
    return;
  }
  int iDb = tavrin3SchemaToIndex(db, t->schema);
  if (db->init.busy) {
    if (select) {
      tavrin3ErrorMsg(parse, "");
      tavrin3SelectDelete(db, select);
      return;
    }
    if (tavrin3IsOrdinaryTable(t)) {
      t->rootPage = db->init.newRoot;
      if (t->rootPage == 1) t->flags |= TF_READONLY;
    } else if (db->init.newRoot != 0) {
      tavrin3ErrorMsg(parse, "");
      return;
    }
  }
  if (options & kTableOptStrict) {
    t->flags |= TF_STRICT;
    for (int i = 0; i < t->columnCount; i++) {
      ColumnDef* col = &t->columns[i];
      if (col->standardType == COLTYPE_CUSTOM) {
        if (col->flags & COLFLAG_HASTYPE) {
          tavrin3ErrorMsg(parse, "unknown datatype for %s.%s: \"%s\"", t->name, col->name,
                          tavrin3ColumnType(col, ""));
        } else {
          tavrin3ErrorMsg(parse, "missing datatype for %s.%s", t->name, col->name);
        }
        return;
      }
      if (col->standardType == COLTYPE_ANY) col->affinity = AFF_BLOB;
      if ((col->flags & COLFLAG_PRIMKEY) && t->rowidAlias != i && col->notNull == OE_None) {
        col->notNull = OE_Abort;
        t->flags |= TF_HASNOTNULL;
      }
    }
  }
  if (options & kTableOptWithoutRowid) {
    if (t->flags & TF_AUTOINCREMENT) {
      tavrin3ErrorMsg(parse, "AUTOINCREMENT not allowed on WITHOUT ROWID tables");
      return;
    }
    if (!(t->flags & TF_HASPRIMARYKEY)) {
      tavrin3ErrorMsg(parse, "PRIMARY KEY missing on table %s", t->name);
      return;
    }
    t->flags |= TF_WITHOUTROWID | TF_NOVISIBLEROWID;
    tavrin3ConvertToWithoutRowid(parse, t);
    if (parse->nErr) return;
  }
  if (t->checks && tavrin3IsOrdinaryTable(t)) {
    if (tavrin3ResolveSelfReference(parse, t, NC_IsCheck, nullptr, t->checks)) {
      tavrin3ExprListDelete(db, t->checks);
      t->checks = nullptr;
      return;
    }
  }
  if (t->flags & TF_HASGENERATED) {
    int plain = 0;
    for (int i = 0; i < t->columnCount; i++) {
      ColumnDef* col = &t->columns[i];
      if (!(col->flags & COLFLAG_GENERATED)) {
        plain++;
        continue;
      }
      Expr* e = t->u.table.defaults->items[col->defaultIndex - 1].expr;
      if (tavrin3ResolveSelfReference(parse, t, NC_GenCol, e, nullptr)) return;
    }
    if (plain == 0) {
      tavrin3ErrorMsg(parse, "must have at least one non-generated column");
      return;
    }
  }
  estimateWidths(t);

  if (!db->init.busy) {
    Vdbe* v = parse->vdbe;
    if (v == nullptr) return;
    tavrin3VdbeAddOp1(v, OP_Close, 0);
    const char* kind = tavrin3IsView(t) ? "view" : "table";
    char* text;
    if (select) {
      if (parse->parseMode == PARSE_MODE_RENAME) {
        tavrin3SelectDelete(db, select);
        return;
      }
      int regYield = ++parse->nMem;
      int regRec = ++parse->nMem;
      int regRowid = ++parse->nMem;
      tavrin3VdbeAddOp3(v, OP_OpenWrite, 1, parse->regRoot, iDb);
      tavrin3VdbeChangeP5(v, OPEN_P2ISREG);
      if (parse->nTab < 2) parse->nTab = 2;
      int addrTop = tavrin3VdbeCurrentAddr(v) + 1;
      tavrin3VdbeAddOp3(v, OP_InitCoroutine, regYield, 0, addrTop);
      Table* result = tavrin3ResultSetOfSelect(parse, select, AFF_BLOB);
      if (result == nullptr) {
        tavrin3SelectDelete(db, select);
        return;
      }
      t->columnCount = result->columnCount;
      t->storedColumnCount = result->columnCount;
      t->columns = result->columns;
      result->columns = nullptr;
      result->columnCount = 0;
      tavrin3DeleteTable(db, result);
      SelectDestination dest;
      tavrin3SelectDestInit(&dest, DEST_Coroutine, regYield);
      if (tavrin3Select(parse, select, &dest)) {
        tavrin3SelectDelete(db, select);
        return;
      }
      tavrin3VdbeAddOp1(v, OP_EndCoroutine, regYield);
      tavrin3VdbeJumpHere(v, addrTop - 1);
      int addrLoop = tavrin3VdbeAddOp1(v, OP_Yield, regYield);
      tavrin3VdbeAddOp3(v, OP_MakeRecord, dest.firstReg, dest.nRegs, regRec);
      tavrin3TableAffinity(v, t, 0);
      tavrin3VdbeAddOp2(v, OP_NewRowid, 1, regRowid);
      tavrin3VdbeAddOp3(v, OP_Insert, 1, regRec, regRowid);
      tavrin3VdbeAddOp2(v, OP_Goto, 0, addrLoop);
      tavrin3VdbeJumpHere(v, addrLoop);
      tavrin3VdbeAddOp1(v, OP_Close, 1);
      tavrin3SelectDelete(db, select);
      select = nullptr;
      text = createTableText(db, t);
    } else {
      const Token* last = end;
      if (options && parse->prevToken.z && parse->prevToken.z > end->z) last = &parse->prevToken;
      const char* stop = last->z + last->n;
      if (last->n == 1 && last->z[0] == ';') stop = last->z;
      const char* from = parse->nameToken.z;
      text = tavrin3MPrintf(db, "CREATE %s %.*s", tavrin3IsView(t) ? "VIEW" : "TABLE", (int)(stop - from), from);
    }
    const char* dbName = db->databases[iDb].name;
    tavrin3NestedParse(parse,
                       "UPDATE %Q.tavrin_master SET type='%s', name=%Q, tbl_name=%Q, rootpage=#%d, sql=%Q "
                       "WHERE rowid=#%d",
                       dbName, kind, t->name, t->name, parse->regRoot, text, parse->regRowid);
    tavrin3DbFree(db, text);
    tavrin3ChangeCookie(parse, iDb);
    if ((t->flags & TF_AUTOINCREMENT) && t->schema->sequenceTable == nullptr &&
        parse->parseMode != PARSE_MODE_RENAME) {
      tavrin3NestedParse(parse, "CREATE TABLE %Q.tavrin_sequence(name,seq)", dbName);
    }
    tavrin3VdbeAddParseSchemaOp(v, iDb, tavrin3MPrintf(db, "tbl_name='%q' AND type!='trigger'", t->name), 0);
  }
  tavrin3SelectDelete(db, select);
  if (tavrin3IsOrdinaryTable(t) && end && parse->nameToken.z) {
    const Token* stop = columnsEnd && columnsEnd->z ? columnsEnd : end;
    t->u.table.addColumnOffset = 13 + (int)(stop->z - parse->nameToken.z);
  }
  if (db->init.busy) {
    Schema* schema = t->schema;
    Table* old = static_cast<Table*>(tavrin3HashInsert(&schema->tables, t->name, t));
    if (old == t) {
      tavrin3OomFault(db);
      return;
    }
    parse->newTable = nullptr;
    if (strcmp(t->name, "tavrin_sequence") == 0) schema->sequenceTable = t;
  }
}

void tavrin3BuildCreateView(Parse* parse, const Token* begin, const Token* name1, const Token* name2,
                       ExprList* columns, Select* select, int isTemp, int ifNotExists) {
  tavrin3_db* db = parse->db;
  if (parse->nVar > 0) {
    tavrin3ErrorMsg(parse, "parameters are not allowed in views");
    tavrin3ExprListDelete(db, columns);
    tavrin3SelectDelete(db, select);
    return;
  }
  tavrin3BuildStartTable(parse, name1, name2, isTemp, 1, 0, ifNotExists);
  Table* t = parse->newTable;
  if (t == nullptr || parse->nErr) {
    tavrin3ExprListDelete(db, columns);
    tavrin3SelectDelete(db, select);
    return;
  }
  t->flags |= TF_NOVISIBLEROWID;
  t->u.view.select = select;
  t->checks = columns;  // the declared column names of a view
  if (!db->init.busy) {
    if (tavrin3ViewGetColumnNames(parse, t)) return;
    // The columns are found again when the view is used, from its stored text.
    for (int i = 0; i < t->columnCount; i++) tavrin3DbFree(db, t->columns[i].name);
    tavrin3DbFree(db, t->columns);
    t->columns = nullptr;
    t->columnCount = 0;
    t->storedColumnCount = 0;
  }
  Token last = parse->prevToken;
  (void)begin;
  tavrin3BuildEndTable(parse, nullptr, &last, 0, nullptr);
}

// ---- nested statements

void tavrin3NestedParse(Parse* parse, const char* format, ...) {
  tavrin3_db* db = parse->db;
  if (parse->nErr) return;
  va_list ap;
  va_start(ap, format);
  char* sql = tavrin3VMPrintf(db, format, ap);
  va_end(ap);
  if (sql == nullptr) {
    if (!db->mallocFailed) parse->rc = TAVRIN_TOO_BIG;
    parse->nErr++;
    return;
  }
  tavrin3RunNestedStatement(parse, sql);
  tavrin3DbFree(db, sql);
}

void tavrin3RunNestedStatement(Parse* parse, const char* sql) {
  tavrin3_db* db = parse->db;
  // The per-statement state of the compilation is set aside while the nested statement is parsed
  // and compiled into the same program.
  int savedRc = parse->rc;
  const char* savedSql = parse->sql;
  const char* savedTail = parse->tail;
  Token savedLookahead = parse->lookahead;
  Token savedPrev = parse->prevToken;
  Token savedConstraint = parse->constraintName;
  Token savedName = parse->nameToken;
  Table* savedTable = parse->newTable;
  int savedRowid = parse->regRowid, savedRoot = parse->regRoot, savedCrTab = parse->addrCrTab;
  u8 savedSort = parse->pkSortOrder;
  Returning* savedReturning = parse->returning;
  With** savedWiths = parse->withs;
  int savedNWiths = parse->nWiths;
  u32 savedSchemaFlags = db->schemaFlags;
  parse->newTable = nullptr;
  parse->returning = nullptr;
  parse->withs = nullptr;
  parse->nWiths = 0;
  parse->nested++;
  db->schemaFlags |= SCHEMAFLAG_PREFER_BUILTIN;
  (void)tavrin3RunParser(parse, sql);
  db->schemaFlags = (db->schemaFlags & ~SCHEMAFLAG_PREFER_BUILTIN) | (savedSchemaFlags & SCHEMAFLAG_PREFER_BUILTIN);
  parse->nested--;
  if (parse->newTable) parse->newTable->schema = nullptr;  // a template, in no catalog hash
  tavrin3DeleteTable(db, parse->newTable);
  if (parse->returning) {
    tavrin3ExprListDelete(db, parse->returning->list);
    tavrin3DbFree(db, parse->returning);
  }
  for (int i = 0; i < parse->nWiths; i++) tavrin3WithDelete(db, parse->withs[i]);
  tavrin3DbFree(db, parse->withs);
  parse->newTable = savedTable;
  parse->returning = savedReturning;
  parse->withs = savedWiths;
  parse->nWiths = savedNWiths;
  parse->regRowid = savedRowid;
  parse->regRoot = savedRoot;
  parse->addrCrTab = savedCrTab;
  parse->pkSortOrder = savedSort;
  parse->nameToken = savedName;
  parse->constraintName = savedConstraint;
  parse->lookahead = savedLookahead;
  parse->prevToken = savedPrev;
  parse->sql = savedSql;
  parse->tail = savedTail;
  if (parse->nErr == 0 && (parse->rc == TAVRIN_OK || parse->rc == TAVRIN_DONE)) parse->rc = savedRc;
}
