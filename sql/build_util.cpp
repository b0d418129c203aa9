// Small table-level helpers shared by the code generators: storage positions, the primary-key
// index, opening tables, affinity strings of indexes, cookies, quoting of names.
#include <cstring>

#include "core/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "sql/build.h"
#include "sql/expr_code.h"
#include "sql/keywords.h"
#include "sql/prepare.h"
#include "sql/schema.h"
#include "vm/vdbe.h"
#include "vm/record.h"
#include "vm/vdbe_mem.h"

Table* tavrin3TableRef(Table* table) {
  if (table) table->refCount++;
  return table;
}

int tavrin3TableColumnToStorage(const Table* table, int column) {
  if (!(table->flags & TF_HASVIRTUAL) || column < 0) return column;
  int stored = 0;
  int virtuals = 0;
  for (int i = 0; i < column; i++) {
    if (table->columns[i].flags & COLFLAG_VIRTUAL) {
      virtuals++;
    } else {
      stored++;
    }
  }
  if (table->columns[column].flags & COLFLAG_VIRTUAL) return table->storedColumnCount + virtuals;
  return stored;
}

int tavrin3TableColumnToIndex(const Index* index, int column) {
  if (index == nullptr) return -1;
  for (int i = 0; i < index->columnCount; i++) {
    if (index->keyColumns[i] == column) return i;
  }
  return -1;
}

Index* tavrin3PrimaryKeyIndex(const Table* table) {
  for (Index* x = table->indexes; x; x = x->next) {
    if (tavrin3IsPrimaryKeyIndex(x)) return x;
  }
  return nullptr;
}

void tavrin3ColumnDefaultP4(Vdbe* v, Table* table, int column) {
  const ColumnDef* col = &table->columns[column];
  if (col->defaultIndex == 0 || (col->flags & COLFLAG_GENERATED) || !tavrin3IsOrdinaryTable(table)) {
    return;
  }
  ExprList* defaults = table->u.table.defaults;
  if (defaults == nullptr || col->defaultIndex > defaults->count) return;
  Expr* value = defaults->items[col->defaultIndex - 1].expr;
  tavrin3_db* db = tavrin3VdbeDb(v);
  Mem* mem = nullptr;
  if (tavrin3ValueFromExpr(db, value, db->encoding, col->affinity, &mem) != TAVRIN_OK) return;
  if (mem) tavrin3VdbeAppendP4(v, mem, P4_MEM);
}

void tavrin3OpenTable(Parse* parse, int cursor, int iDb, Table* table, int opcode) {
  Vdbe* v = parse->vdbe;
  if (tavrin3HasRowid(table)) {
    tavrin3VdbeAddOp4Int(v, opcode, cursor, (int)table->rootPage, iDb, table->storedColumnCount);
  } else {
    Index* pk = tavrin3PrimaryKeyIndex(table);
    tavrin3VdbeAddOp3(v, opcode, cursor, pk ? (int)pk->rootPage : 0, iDb);
    if (pk) tavrin3VdbeSetP4KeyInfoRef(v, tavrin3KeyInfoOfIndex(parse, pk));
  }
}

const char* tavrin3IndexAffinityStr(tavrin3_db* db, Index* index) {
  if (index->columnAffinity) return index->columnAffinity;
  // The string lives as long as the index, past the statement and possibly past the
  // connection's lookaside (catalogs are freed at close): it never takes a lookaside slot.
  char* aff = static_cast<char*>(tavrin3DbMallocRaw(nullptr, (u64)index->columnCount + 1));
  if (aff == nullptr) {
    tavrin3OomFault(db);
    return nullptr;
  }
  Table* table = index->table;
  for (int i = 0; i < index->columnCount; i++) {
    int c = index->keyColumns[i];
    char a;
    if (c >= 0) {
      a = table->columns[c].affinity;
    } else if (c == XN_ROWID) {
      a = AFF_INTEGER;
    } else {
      a = index->expressions ? tavrin3ExprAffinity(index->expressions->items[i].expr) : AFF_BLOB;
      if (a < AFF_BLOB) a = AFF_BLOB;
      if (a == AFF_REAL) a = AFF_NUMERIC;
    }
    aff[i] = a < AFF_BLOB ? AFF_BLOB : a;
  }
  aff[index->columnCount] = 0;
  index->columnAffinity = aff;
  return aff;
}

void tavrin3TableAffinity(Vdbe* v, Table* table, int reg) {
  tavrin3_db* db = tavrin3VdbeDb(v);
  const char* aff = tavrin3TableAffinityStr(db, table);
  if (aff == nullptr) return;
  int n = (int)strlen(aff);
  while (n > 0 && aff[n - 1] <= AFF_BLOB) n--;  // trailing BLOB affinities change nothing
  if (n == 0) return;
  if (reg) {
    tavrin3VdbeAddOp2(v, OP_Affinity, reg, n);
    tavrin3VdbeChangeP4(v, -1, aff, n);
  } else {
    tavrin3VdbeChangeP4(v, -1, aff, n);
  }
}

bool tavrin3NameNeedsQuote(const char* name) {
  if (name == nullptr || name[0] == 0) return true;
  if (tavrin3Isdigit(name[0])) return true;
  int n = 0;
  for (const char* p = name; *p; p++, n++) {
    if (!tavrin3Isalnum(*p) && *p != '_') return true;
  }
  return tavrin3KeywordCode(reinterpret_cast<const unsigned char*>(name), n) != TK_ID;
}

void tavrin3ChangeCookie(Parse* parse, int iDb) {
  tavrin3_db* db = parse->db;
  Vdbe* v = parse->vdbe;
  tavrin3VdbeAddOp3(v, OP_SetCookie, iDb, 1, db->databases[iDb].schema->schemaCookie + 1);
}

KeyInfo* tavrin3KeyInfoOfIndex(Parse* parse, Index* index) {
  tavrin3_db* db = parse->db;
  int nKey = index->keyCount;
  int nAll = index->columnCount;
  bool unique = index->uniqNotNull;
  KeyInfo* info = unique ? tavrin3KeyInfoAlloc(db, nKey, nAll - nKey)
                         : tavrin3KeyInfoAlloc(db, nAll, 0);
  if (info == nullptr) return nullptr;
  for (int i = 0; i < nAll; i++) {
    const char* name = index->collations ? index->collations[i] : nullptr;
    info->collations[i] = (name == nullptr || tavrin3StrICmp(name, "BINARY") == 0)
                              ? nullptr
                              : tavrin3GetCollSeq(parse, db->encoding, nullptr, name);
    info->sortFlags[i] = index->sortOrders ? index->sortOrders[i] : 0;
  }
  if (parse->nErr) {
    tavrin3KeyInfoUnref(info);
    return nullptr;
  }
  return info;
}
