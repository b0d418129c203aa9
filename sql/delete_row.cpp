// Index keys of a row, and the deletion of one row with its index entries.
#include "sql/dml_int.h"

namespace {

// Codes the first n columns of index's key into regBase... . With parse->iSelfTab < 0 the row is
// the register block it names, else the row cursor is on.
void codeIndexKey(Parse* parse, Index* index, int cursor, int regBase, int n) {
  Vdbe* v = tavrin3GetVdbe(parse);
  Table* table = index->table;
  bool fromRegisters = parse->iSelfTab < 0;
  int saved = parse->iSelfTab;
  if (!fromRegisters) parse->iSelfTab = cursor + 1;
  for (int j = 0; j < n; j++) {
    i16 col = index->keyColumns[j];
    int target = regBase + j;
    if (col == XN_EXPR) {
      Expr* e = index->expressions ? index->expressions->items[j].expr : nullptr;
      tavrin3ExprCodeCopy(parse, e, target);
    } else if (col == XN_ROWID || col == table->rowidAlias) {
      if (fromRegisters) {
        tavrin3VdbeAddOp2(v, OP_SCopy, -parse->iSelfTab - 1, target);
      } else {
        tavrin3VdbeAddOp2(v, OP_Rowid, cursor, target);
      }
    } else if (fromRegisters) {
      tavrin3VdbeAddOp2(v, OP_SCopy, -parse->iSelfTab + tavrin3DmlStoragePos(table, col), target);
    } else {
      tavrin3ExprCodeGetColumnOfTable(v, table, cursor, col, target);
      // Index entries keep the stored value; REAL columns are not widened here.
      (void)tavrin3VdbeDeletePriorOpcode(v, OP_RealAffinity);
    }
  }
  parse->iSelfTab = saved;
}

// The affinity string of index's columns, for the record of a key (owned by the caller, from
// db): the column's affinity, INTEGER for the rowid, the expression's (REAL as NUMERIC) for an
// expression column, never below BLOB. The same rules as the catalog's cached string, computed
// here so that the catalog object is not changed while a statement is compiled.
char* indexAffinity(tavrin3_db* db, Index* index) {
  char* aff = static_cast<char*>(tavrin3DbMallocRaw(db, (u64)index->columnCount + 1));
  if (aff == nullptr) return nullptr;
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
      if (a == AFF_REAL) a = AFF_NUMERIC;
    }
    aff[i] = a < AFF_BLOB ? AFF_BLOB : a;
  }
  aff[index->columnCount] = 0;
  return aff;
}

}  // namespace

// Key of index for the row block parse->iSelfTab names (or the cursor's row) into the registers
// after regRecord, and its record into regRecord.
void tavrin3DmlIndexKeyInto(Parse* parse, Index* index, int cursor, int regRecord) {
  Vdbe* v = tavrin3GetVdbe(parse);
  codeIndexKey(parse, index, cursor, regRecord + 1, index->columnCount);
  tavrin3VdbeAddOp3(v, OP_MakeRecord, regRecord + 1, index->columnCount, regRecord);
  // The same affinities as the keys built from the stored row (tavrin3GenerateIndexKey).
  if (char* aff = indexAffinity(parse->db, index)) tavrin3VdbeChangeP4(v, -1, aff, P4_DYNAMIC);
}

void tavrin3GenerateRowIndexDelete(Parse* parse, Table* table, int dataCur, int firstIndexCur,
                                   const int* indexRegs, int skipCur) {
  Vdbe* v = tavrin3GetVdbe(parse);
  int saved = parse->iSelfTab;
  parse->iSelfTab = 0;
  int i = 0;
  for (Index* x = table->indexes; x; x = x->next, i++) {
    if (indexRegs && indexRegs[i] == 0) continue;
    if (firstIndexCur + i == skipCur) continue;
    if (tavrin3IsPrimaryKeyIndex(x) && !tavrin3HasRowid(table)) continue;  // the row itself
    int partial = 0;
    if (x->partialWhere) {
      partial = tavrin3VdbeMakeLabel(parse);
      parse->iSelfTab = dataCur + 1;
      tavrin3ExprIfFalseDup(parse, x->partialWhere, partial, JUMP_IF_NULL);
      parse->iSelfTab = 0;
    }
    // The entry is found by its unpacked key, which holds the stored values as they are.
    int r = tavrin3GetTempRange(parse, x->columnCount);
    codeIndexKey(parse, x, dataCur, r, x->columnCount);
    tavrin3VdbeAddOp3(v, OP_IdxDelete, firstIndexCur + i, r, x->columnCount);
    tavrin3VdbeChangeP5(v, 1);
    tavrin3ReleaseTempRange(parse, r, x->columnCount);
    if (partial) tavrin3VdbeResolveLabel(v, partial);
  }
  parse->iSelfTab = saved;
}

void tavrin3GenerateRowDelete(Parse* parse, Table* table, Trigger* triggers, int dataCur,
                              int firstIndexCur, int regKey, i16 keyWidth, bool countIt,
                              u8 onError, u8 onePass, int onePassIdxCur) {
  (void)triggers, (void)onError;
  Vdbe* v = tavrin3GetVdbe(parse);
  int done = tavrin3VdbeMakeLabel(parse);
  if (onePass == ONEPASS_OFF) {
    if (tavrin3HasRowid(table)) {
      tavrin3VdbeAddOp3(v, OP_NotExists, dataCur, done, regKey);
    } else {
      tavrin3VdbeAddOp4Int(v, OP_NotFound, dataCur, done, regKey, keyWidth);
    }
  }
  // BEFORE DELETE triggers and the foreign-key checks of the old row attach here.
  tavrin3GenerateRowIndexDelete(parse, table, dataCur, firstIndexCur, nullptr, onePassIdxCur);
  tavrin3VdbeAddOp2(v, OP_Delete, dataCur, countIt && !parse->nested ? 1 : 0);
  tavrin3VdbeAppendP4(v, table, P4_TABLE);
  if (onePass == ONEPASS_MULTI) tavrin3VdbeChangeP5(v, OPFLAG_SAVEPOSITION);
  if (onePassIdxCur >= 0 && onePassIdxCur != dataCur) {
    tavrin3VdbeAddOp1(v, OP_Delete, onePassIdxCur);
    if (onePass == ONEPASS_MULTI) tavrin3VdbeChangeP5(v, OPFLAG_SAVEPOSITION);
  }
  // Foreign-key actions and AFTER DELETE triggers attach here.
  tavrin3VdbeResolveLabel(v, done);
}
