// Shared inside the SELECT compiler (sql/select*.cpp) only.
#pragma once

#include "sql/select.h"
#include "sql/where.h"

// Authorizer action codes the compiler asks about.
constexpr int kAuthSelect = 21;
constexpr int kAuthRecursive = 33;
// Connection option flags read for result-column names.
constexpr u64 kFlagFullColNames = 0x4;
constexpr u64 kFlagShortColNames = 0x40;

// ORDER BY through a sorting index: key = the ORDER BY terms the loops do not deliver, then a
// sequence number (rows with equal keys keep their arrival order), then the result row. When the
// loops deliver a prefix of the terms, the rows of each run of equal prefixes are sorted and
// output (a subroutine) before the next run starts.
struct SortCtx {
  ExprList* orderBy;
  int cursor;
  int nOBSat;       // leading terms the loops already deliver in order
  int nData;
  int addrOpen;     // the OpenEphemeral / SorterOpen, made a no-op when no sort is needed
  int labelDone;
  u8 useSorter;     // the external sorter (no LIMIT to bound the rows kept)
  int regCount;     // with a LIMIT: rows the index may still take before it drops its largest
  int addrPrefixInit;  // Null of the previous prefix (a no-op unless the loops deliver one)
  int regPrefix;    // the prefix of the run being collected (nOBSat registers)
  int regReturn;    // return address of the output subroutine (prefix runs)
  int labelOutput;  // the output subroutine (prefix runs)
  u8 keyHoldsResult;  // result columns equal to a sorted term are read back from the key
};

struct DistinctCtx {
  u8 type;          // WHERE_DISTINCT_*
  int cursor;       // ephemeral index of rows seen (unordered)
  int addrOpen;
  int regPrev;      // previous row (ordered)
  int regFirst;     // 1 until the first row has been seen (ordered)
};

void selectComputeLimitRegisters(Parse* parse, Select* p, int breakLabel);
void selectCodeOffset(Vdbe* v, int offsetReg, int continueLabel);
void selectOpenDistinct(Parse* parse, DistinctCtx* d, ExprList* list);
void selectCodeDistinct(Parse* parse, DistinctCtx* d, ExprList* list, int n, int reg, int skip);
void selectFixDistinct(Parse* parse, DistinctCtx* d);
// Opens the sorting index of p's ORDER BY for rows of nResult columns (before the loops).
void selectOpenSorter(Parse* parse, Select* p, SortCtx* sort, int nResult);
// After the LIMIT registers of p exist, before the loops: the count of rows the index may take.
void selectSorterLimit(Parse* parse, Select* p, SortCtx* sort);
// After planning: the loops deliver the first nOBSat terms (0 < nOBSat < terms), so that only
// the rest is sorted, one run of equal prefixes at a time.
void selectSorterPrefix(Parse* parse, SortCtx* sort, int nOBSat);
// Adds the row in [regData, regData + nData) to the sorter; regData < 0 codes p's result list
// only once the row is known to be kept. breakLabel ends the loops (LIMIT reached at a run's end).
void selectPushOntoSorter(Parse* parse, SortCtx* sort, Select* p, int regData, int nData, int breakLabel);
// After the loops: the sorted rows to dest, with OFFSET and LIMIT.
void selectSortTail(Parse* parse, Select* p, SortCtx* sort, SelectDestination* dest, int nColumn);
// Delivers the row in registers [reg, reg + n) to dest.
void selectDeliverRow(Parse* parse, SelectDestination* dest, int reg, int n);
// The row of p (from cursor srcTab's columns when srcTab >= 0, else p's result expressions) to
// the sorter or the destination, after OFFSET and DISTINCT; LIMIT ends the loop at breakLabel.
void selectInnerLoop(Parse* parse, Select* p, int srcTab, SortCtx* sort, DistinctCtx* distinct,
                     SelectDestination* dest, int continueLabel, int breakLabel);
// Whether s reads columns of cursors outside itself.
bool selectIsCorrelated(Parse* parse, Select* s);

// Aggregate queries (select_agg.cpp): the loops, accumulators and output of p. Returns nonzero
// after an error.
int selectAggregate(Parse* parse, Select* p, SelectDestination* dest, SortCtx* sort, int endLabel);
// Compound SELECTs and VALUES lists (select_compound.cpp).
int selectMultiSelect(Parse* parse, Select* p, SelectDestination* dest);
