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

// ORDER BY through a sorting index: key = ORDER BY terms, then a sequence number (rows with
// equal keys keep their arrival order), then the result row.
struct SortCtx {
  ExprList* orderBy;
  int cursor;
  int nOBSat;       // leading terms the loops already deliver in order
  int nData;
  int addrOpen;     // the OpenEphemeral / SorterOpen, made a no-op when no sort is needed
  int labelDone;
  u8 useSorter;     // the external sorter (no LIMIT to bound the rows kept)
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
void selectOpenSorter(Parse* parse, Select* p, SortCtx* sort, int nResult);
void selectPushOntoSorter(Parse* parse, SortCtx* sort, Select* p, int regData, int nData);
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
