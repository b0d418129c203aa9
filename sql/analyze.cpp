// ANALYZE: the statement forms, the statistics table and the program that scans each index.
//
// The program walks every index in key order. For each entry it finds the first of the compared
// columns that differs from the previous entry (k) and hands k to stat_push, which keeps, per
// key prefix, the number of distinct values seen. stat_get then turns the counts into the stat
// text "N a1 a2 ... aK" (rows, then the average number of rows per value of each key prefix),
// and the program stores it as one row (tbl, idx, stat) of "tavrin_stat1". LoadAnalysis at the
// end reads the rows back into the catalog (sql/analyze_load.cpp).
#include "sql/analyze.h"

#include <cstring>

#include "api/tavrin3.h"
#include "core/connection.h"
#include "core/malloc.h"
#include "func/core_funcs.h"
#include "func/function.h"
#include "sql/build.h"
#include "sql/build_int.h"
#include "sql/expr_code.h"
#include "sql/prepare.h"
#include "sql/schema.h"
#include "sql/tree_build.h"
#include "vm/opcodes.h"
#include "vm/vdbe.h"
#include "vm/vdbe_mem.h"

namespace {

// ---------------------------------------------------------------- the accumulator functions

// The state of one index scan, carried between the calls as a pointer value.
struct StatAccumulator {
  tavrin3_db* db;
  u64 estimatedRows;   // the approximate entry count of the index
  u32 rowsSeen;
  u32 limit;           // analysis limit, 0 for none
  int columnCount;     // C: columns compared
  int keyCount;        // K: key columns reported
  u8 skipAheads;
  u32* runLength;      // C entries: rows in the current run of each prefix's value
  u32* distinctLess;   // C entries: distinct values of each prefix, minus one
};

constexpr const char* kAccumulatorType = "stat_accumulator";

void statAccumulatorFree(void* p) {
  auto* acc = static_cast<StatAccumulator*>(p);
  tavrin3DbFree(acc->db, acc);
}

// stat_init(C, K, estimate, limit)
void statInit(tavrin3_context* ctx, int, tavrin3_value** argv) {
  tavrin3_db* db = tavrin3_context_db_handle(ctx);
  i64 c = tavrin3_value_int64(argv[0]);
  i64 k = tavrin3_value_int64(argv[1]);
  if (c < 1 || c > 0x7fff || k < 0 || k > c) {
    tavrin3_result_error(ctx, "stat_init: bad column counts", -1);
    return;
  }
  u64 bytes = sizeof(StatAccumulator) + 2 * sizeof(u32) * static_cast<u64>(c);
  auto* acc = static_cast<StatAccumulator*>(tavrin3DbMallocZero(db, bytes));
  if (acc == nullptr) {
    tavrin3_result_error_nomem(ctx);
    return;
  }
  acc->db = db;
  i64 estimate = tavrin3_value_int64(argv[2]);
  acc->estimatedRows = estimate > 0 ? static_cast<u64>(estimate) : 0;
  i64 limit = tavrin3_value_int64(argv[3]);
  acc->limit = limit > 0 ? static_cast<u32>(limit & 0x7fffffff) : 0;
  acc->columnCount = static_cast<int>(c);
  acc->keyCount = static_cast<int>(k);
  acc->runLength = reinterpret_cast<u32*>(acc + 1);
  acc->distinctLess = acc->runLength + c;
  tavrin3_result_pointer(ctx, acc, kAccumulatorType, statAccumulatorFree);
}

// stat_push(accumulator, k): one more entry whose first differing column is k (C when none).
// Answers 1 (skip past the current first-column value) or 0 once the analysis limit is passed.
void statPush(tavrin3_context* ctx, int, tavrin3_value** argv) {
  auto* acc = static_cast<StatAccumulator*>(tavrin3_value_pointer(argv[0], kAccumulatorType));
  if (acc == nullptr) return;
  i64 k = tavrin3_value_int64(argv[1]);
  if (k < 0) k = 0;
  if (k > acc->columnCount) k = acc->columnCount;
  if (acc->rowsSeen == 0) {
    for (int i = 0; i < acc->columnCount; i++) acc->runLength[i] = 1;
  } else {
    for (int i = 0; i < k; i++) acc->runLength[i]++;
    for (int i = static_cast<int>(k); i < acc->columnCount; i++) {
      acc->distinctLess[i]++;
      acc->runLength[i] = 1;
    }
  }
  acc->rowsSeen++;
  if (acc->limit && acc->rowsSeen > static_cast<u64>(acc->limit) * (acc->skipAheads + 1u)) {
    if (acc->skipAheads < 255) acc->skipAheads++;
    tavrin3_result_int(ctx, acc->distinctLess[0] > 0 ? 1 : 0);
  }
}

char* appendNumber(char* out, u64 v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *out++ = digits[--n];
  return out;
}

// stat_get(accumulator): the stat text.
void statGet(tavrin3_context* ctx, int, tavrin3_value** argv) {
  auto* acc = static_cast<StatAccumulator*>(tavrin3_value_pointer(argv[0], kAccumulatorType));
  if (acc == nullptr) return;
  // 100 bytes per number leave room for the widest 64-bit value and its blank.
  auto* text = static_cast<char*>(tavrin3_malloc64(100 * (static_cast<u64>(acc->keyCount) + 1)));
  if (text == nullptr) {
    tavrin3_result_error_nomem(ctx);
    return;
  }
  u64 rows = acc->skipAheads ? acc->estimatedRows : acc->rowsSeen;
  char* p = appendNumber(text, rows);
  for (int i = 0; i < acc->keyCount; i++) {
    *p++ = ' ';
    p = appendNumber(p, analyzeAverageRows(rows, static_cast<u64>(acc->distinctLess[i]) + 1));
  }
  *p = 0;
  tavrin3_result_text(ctx, text, -1, tavrin3_free);
}

FunctionDef makeInternal(const char* name, i8 argCount, FunctionCallback callback) {
  FunctionDef def{};
  def.argCount = argCount;
  def.flags = FUNC_UTF8;
  def.scalarOrStep = callback;
  def.name = name;
  return def;
}

const FunctionDef kStatInit = makeInternal("stat_init", 4, statInit);
const FunctionDef kStatPush = makeInternal("stat_push", 2, statPush);
const FunctionDef kStatGet = makeInternal("stat_get", 1, statGet);

// ---------------------------------------------------------------- the statistics table

constexpr const char* kStatTables[] = {"tavrin_stat1", "tavrin_stat4", "tavrin_stat3"};

// Creates "tavrin_stat1" in database iDb when it is missing, or removes from it (and from the
// other statistics tables that exist) the rows about to be replaced: those whose column
// whereColumn equals whereValue, or every row when whereValue is null. Then opens cursor
// statCursor for writing on "tavrin_stat1".
void openStatTable(Parse* parse, int iDb, int statCursor, const char* whereValue, const char* whereColumn) {
  tavrin3_db* db = parse->db;
  Vdbe* v = tavrin3GetVdbe(parse);
  if (v == nullptr) return;
  const char* dbName = db->databases[iDb].name;
  int root = 0;
  bool rootInRegister = false;
  for (int i = 0; i < 3; i++) {
    const char* name = kStatTables[i];
    Table* stat = tavrin3FindTable(db, name, dbName);
    if (stat == nullptr) {
      if (i > 0) continue;  // only the first one is ever created
      // The nested CREATE TABLE codes a CreateBtree whose output register holds the new root.
      int before = tavrin3VdbeCurrentAddr(v);
      tavrin3NestedParse(parse, "CREATE TABLE %Q.%s(%s)", dbName, name, "tbl,idx,stat");
      if (parse->nErr) return;
      int after = tavrin3VdbeCurrentAddr(v);
      for (int addr = before; addr < after; addr++) {
        VdbeInstruction* op = tavrin3VdbeGetOp(v, addr);
        if (op->opcode == OP_CreateBtree) {
          root = op->p2;
          rootInRegister = true;
        }
      }
      if (!rootInRegister) {
        if (!db->mallocFailed) tavrin3ErrorMsg(parse, "cannot create %s", name);
        return;
      }
      continue;
    }
    if (i == 0) root = static_cast<int>(stat->rootPage);
    // A write lock for the shared cache (a private handle always grants it).
    tavrin3VdbeAddOp4(v, OP_TableLock, iDb, static_cast<int>(stat->rootPage), 1, name, P4_STATIC);
    if (whereValue) {
      tavrin3NestedParse(parse, "DELETE FROM %Q.%s WHERE %s=%Q", dbName, name, whereColumn, whereValue);
    } else {
      tavrin3VdbeAddOp2(v, OP_Clear, static_cast<int>(stat->rootPage), iDb);
    }
  }
  tavrin3VdbeAddOp4Int(v, OP_OpenWrite, statCursor, root, iDb, 3);
  if (rootInRegister) tavrin3VdbeChangeP5(v, OPEN_P2ISREG);
}

// ---------------------------------------------------------------- the scan of one table

// Emits the insert of the row (tbl, idx, stat) held in the three registers from regTable into the
// statistics table, through regRecord and a new rowid in regRowid.
void insertStatRow(Parse* parse, int statCursor, int regTable, int regRecord, int regRowid) {
  Vdbe* v = parse->vdbe;
  tavrin3VdbeAddOp4(v, OP_MakeRecord, regTable, 3, regRecord, "BBB", 0);
  tavrin3VdbeAddOp2(v, OP_NewRowid, statCursor, regRowid);
  tavrin3VdbeAddOp3(v, OP_Insert, statCursor, regRecord, regRowid);
  tavrin3VdbeChangeP5(v, 0x08);  // new rowids are the largest: append
}

// Codes the analysis of table's indexes (only onlyIndex when given). Registers from firstMemory
// and cursors from firstCursor are free for it to use.
void analyzeOneTable(Parse* parse, Table* table, Index* onlyIndex, int statCursor, int firstMemory,
                     int firstCursor) {
  tavrin3_db* db = parse->db;
  Vdbe* v = tavrin3GetVdbe(parse);
  if (v == nullptr || table == nullptr) return;
  if (!tavrin3IsOrdinaryTable(table)) return;
  // The library's own tables are not analysed.
  if (tavrin3_strlike("tavrin\\_%", table->name, '\\') == 0) return;
  int iDb = tavrin3SchemaToIndex(db, table->schema);
  if (iDb < 0) return;
  const char* dbName = db->databases[iDb].name;
  if (tavrin3AuthCheck(parse, TAVRIN_AUTH_ANALYZE, table->name, nullptr, dbName) != TAVRIN_OK) return;

  int mem = firstMemory;
  const int regNewRowid = mem++;
  const int regStat = mem++;       // the accumulator
  const int regChange = mem++;     // k of the current entry
  const int regTemp = mem++;
  const int regRecord = mem++;
  const int regArgs = mem;         // stat_init's four arguments
  mem += 4;
  // (tbl, idx, stat): consecutive, as the record of a stat row.
  const int regTableName = mem++;
  const int regIndexName = mem++;
  const int regStatText = mem++;
  const int regPrev = mem;         // the previous entry's compared columns
  if (parse->nMem < mem) parse->nMem = mem;

  int cursor = firstCursor;
  const int tableCursor = cursor++;
  const int indexCursor = cursor++;
  if (parse->nTab < cursor) parse->nTab = cursor;

  // The name is copied: the program may outlive this catalog entry.
  tavrin3VdbeAddOp4(v, OP_TableLock, iDb, static_cast<int>(table->rootPage), 0, table->name, 0);
  tavrin3OpenTable(parse, tableCursor, iDb, table, OP_OpenRead);
  tavrin3VdbeLoadString(v, regTableName, table->name);

  bool needTableCount = true;
  for (Index* index = table->indexes; index; index = index->next) {
    if (onlyIndex && onlyIndex != index) continue;
    if (index->partialWhere == nullptr) needTableCount = false;
    int compared;
    const char* statName;
    if (!tavrin3HasRowid(table) && tavrin3IsPrimaryKeyIndex(index)) {
      compared = index->keyCount;
      statName = table->name;
    } else {
      compared = index->uniqNotNull ? index->keyCount : index->columnCount;
      statName = index->name;
    }
    if (compared < 1) continue;
    if (parse->nMem < regPrev + compared) parse->nMem = regPrev + compared;
    tavrin3VdbeLoadString(v, regIndexName, statName);

    tavrin3VdbeAddOp3(v, OP_OpenRead, indexCursor, static_cast<int>(index->rootPage), iDb);
    KeyInfo* keyInfo = tavrin3KeyInfoOfIndex(parse, index);
    if (keyInfo == nullptr) return;
    tavrin3VdbeSetP4KeyInfoRef(v, keyInfo);

    tavrin3VdbeAddOp2(v, OP_Integer, compared, regArgs);
    tavrin3VdbeAddOp2(v, OP_Integer, index->keyCount, regArgs + 1);
    tavrin3VdbeAddOp3(v, OP_Count, indexCursor, regArgs + 2, 1);
    tavrin3VdbeAddOp2(v, OP_Integer, db->analysisLimit, regArgs + 3);
    tavrin3VdbeAddFunctionCall(parse, 0, regArgs, regStat, 4, &kStatInit, 0);

    // The first entry is compared with nothing: k = 0, and all its columns are remembered.
    const int addrRewind = tavrin3VdbeAddOp1(v, OP_Rewind, indexCursor);
    tavrin3VdbeAddOp2(v, OP_Integer, 0, regChange);
    const int addrFirst = tavrin3VdbeAddOp0(v, OP_Goto);
    const int addrNextRow = tavrin3VdbeCurrentAddr(v);
    const int endDistinct = tavrin3VdbeMakeLabel(parse);
    // changeLabels[i]: the entry differs from the previous one first at column i.
    int labelSpace[64];
    int* changeLabels = labelSpace;
    if (compared > 64) {
      changeLabels = static_cast<int*>(tavrin3DbMallocRaw(db, sizeof(int) * static_cast<u64>(compared)));
      if (changeLabels == nullptr) return;
    }
    for (int i = 0; i < compared; i++) changeLabels[i] = tavrin3VdbeMakeLabel(parse);
    // A value of a one-column unique index that is not NULL differs from every other.
    const bool uniqueSingle = index->keyCount == 1 && tavrin3IsUniqueIndex(index);
    for (int i = 0; i < compared; i++) {
      CollSeq* coll = tavrin3GetCollSeq(parse, db->encoding, nullptr, index->collations[i]);
      tavrin3VdbeAddOp2(v, OP_Integer, i, regChange);
      tavrin3VdbeAddOp3(v, OP_Column, indexCursor, i, regTemp);
      if (i == 0 && uniqueSingle) tavrin3VdbeAddOp2(v, OP_NotNull, regTemp, changeLabels[0]);
      tavrin3VdbeAddOp4(v, OP_Ne, regTemp, changeLabels[i], regPrev + i, reinterpret_cast<char*>(coll),
                        P4_COLLSEQ);
      tavrin3VdbeChangeP5(v, 0x80);  // NULL equals NULL
    }
    tavrin3VdbeAddOp2(v, OP_Integer, compared, regChange);
    tavrin3VdbeAddOp2(v, OP_Goto, 0, endDistinct);
    // Columns i.. changed: remember them for the next comparison.
    tavrin3VdbeJumpHere(v, addrFirst);
    for (int i = 0; i < compared; i++) {
      tavrin3VdbeResolveLabel(v, changeLabels[i]);
      tavrin3VdbeAddOp3(v, OP_Column, indexCursor, i, regPrev + i);
    }
    if (changeLabels != labelSpace) tavrin3DbFree(db, changeLabels);
    tavrin3VdbeResolveLabel(v, endDistinct);

    // stat_push(accumulator, k): regStat and regChange are consecutive.
    tavrin3VdbeAddFunctionCall(parse, 0, regStat, regTemp, 2, &kStatPush, 0);
    if (db->analysisLimit) {
      // Past the limit: an answer of 1 skips the entries sharing the current first column.
      const int addrNoSkip = tavrin3VdbeAddOp1(v, OP_IfNot, regTemp);
      tavrin3VdbeChangeP3(v, -1, 1);  // NULL (no answer) also goes on with the next entry
      const int addrSeek = tavrin3VdbeAddOp4Int(v, OP_SeekGT, indexCursor, 0, regPrev, 1);
      tavrin3VdbeAddOp2(v, OP_Goto, 0, addrNextRow);
      tavrin3VdbeJumpHere(v, addrNoSkip);
      tavrin3VdbeAddOp2(v, OP_Next, indexCursor, addrNextRow);
      tavrin3VdbeJumpHere(v, addrSeek);
    } else {
      tavrin3VdbeAddOp2(v, OP_Next, indexCursor, addrNextRow);
    }
    tavrin3VdbeJumpHere(v, addrRewind);

    tavrin3VdbeAddFunctionCall(parse, 0, regStat, regStatText, 1, &kStatGet, 0);
    insertStatRow(parse, statCursor, regTableName, regRecord, regNewRowid);
  }

  // Without an index that holds every row, the table's own count is the only statistic.
  if (onlyIndex == nullptr && needTableCount) {
    tavrin3VdbeAddOp3(v, OP_Count, tableCursor, regStatText, 0);
    const int addrEmpty = tavrin3VdbeAddOp1(v, OP_IfNot, regStatText);
    tavrin3VdbeAddOp2(v, OP_Null, 0, regIndexName);
    insertStatRow(parse, statCursor, regTableName, regRecord, regNewRowid);
    tavrin3VdbeJumpHere(v, addrEmpty);
  }
}

void loadAnalysis(Parse* parse, int iDb) {
  if (Vdbe* v = tavrin3GetVdbe(parse)) tavrin3VdbeAddOp1(v, OP_LoadAnalysis, iDb);
}

}  // namespace

u64 analyzeAverageRows(u64 rows, u64 distinct) {
  if (distinct == 0) return 0;
  u64 v = rows / distinct + (rows % distinct != 0 ? 1 : 0);
  // Nearly every value distinct: one row per value rather than two.
  if (v == 2 && distinct * 11 >= rows * 10) v = 1;
  return v;
}

void analyzeDatabase(Parse* parse, int iDb) {
  tavrin3_db* db = parse->db;
  Schema* schema = db->databases[iDb].schema;
  if (schema == nullptr) return;
  tavrin3BeginWriteOperation(parse, 0, iDb);
  const int statCursor = parse->nTab;
  parse->nTab++;
  openStatTable(parse, iDb, statCursor, nullptr, nullptr);
  const int firstMemory = parse->nMem + 1;
  const int firstCursor = parse->nTab;
  for (HashEntry* e = tavrin3HashFirst(&schema->tables); e && parse->nErr == 0; e = tavrin3HashNext(e)) {
    analyzeOneTable(parse, static_cast<Table*>(tavrin3HashData(e)), nullptr, statCursor, firstMemory, firstCursor);
  }
  loadAnalysis(parse, iDb);
}

void analyzeTable(Parse* parse, Table* table, Index* onlyIndex) {
  tavrin3_db* db = parse->db;
  int iDb = tavrin3SchemaToIndex(db, table->schema);
  if (iDb < 0) return;
  tavrin3BeginWriteOperation(parse, 0, iDb);
  const int statCursor = parse->nTab;
  parse->nTab++;
  if (onlyIndex) {
    // The stat row of a WITHOUT ROWID table's key carries the table's name.
    const bool namedByTable = !tavrin3HasRowid(table) && tavrin3IsPrimaryKeyIndex(onlyIndex);
    openStatTable(parse, iDb, statCursor, namedByTable ? table->name : onlyIndex->name, "idx");
  } else {
    openStatTable(parse, iDb, statCursor, table->name, "tbl");
  }
  analyzeOneTable(parse, table, onlyIndex, statCursor, parse->nMem + 1, parse->nTab);
  loadAnalysis(parse, iDb);
}

void tavrin3BuildAnalyze(Parse* parse, const Token* name1, const Token* name2) {
  tavrin3_db* db = parse->db;
  if (tavrin3ReadSchema(parse) != TAVRIN_OK) return;
  if (name1 == nullptr || name1->z == nullptr || name1->n == 0) {
    // Every database but temp.
    for (int i = 0; i < db->nDb; i++) {
      if (i == kTempDb || db->databases[i].btree == nullptr) continue;
      analyzeDatabase(parse, i);
    }
    return;
  }
  if (name2 == nullptr || name2->n == 0) {
    int iDb = tavrin3FindDb(db, name1);
    if (iDb >= 0) {
      analyzeDatabase(parse, iDb);
      return;
    }
  }
  const Token* unqual = nullptr;
  int iDb = tavrin3TwoPartName(parse, name1, name2, &unqual);
  if (iDb < 0) return;
  char* name = tavrin3NameFromToken(db, unqual);
  if (name == nullptr) return;
  const char* dbName = name2 && name2->n > 0 ? db->databases[iDb].name : nullptr;
  if (Index* index = tavrin3FindIndex(db, name, dbName)) {
    analyzeTable(parse, index->table, index);
  } else if (Table* table = tavrin3LocateTable(parse, 0, name, dbName)) {
    analyzeTable(parse, table, nullptr);
  }
  tavrin3DbFree(db, name);
}
