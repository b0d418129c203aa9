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

// Bits of tavrin3_db::optimizationFlags that switch the FROM-clause rewrites off.
constexpr u32 kOptQueryFlattener = 0x00000001;   // merging FROM subqueries into their query
constexpr u32 kOptPushDown = 0x00001000;         // copying WHERE terms into FROM subqueries
constexpr u32 kOptSimplifyJoin = 0x00002000;     // LEFT JOIN to inner join
constexpr u32 kOptPropagateConst = 0x00008000;   // column = constant replaces the column
constexpr u32 kOptFlattenUnionAll = 0x00800000;  // merging UNION ALL subqueries into a join
constexpr u32 kOptCoroutines = 0x02000000;       // FROM subqueries as co-routines
// Select::flags: the body of a common table expression written AS MATERIALIZED / NOT
// MATERIALIZED (copied with the body into every FROM item that names it).
constexpr u32 SF_MaterializeCte = 0x40000000;  // also: named more than once, filled once
constexpr u32 SF_NoMaterializeCte = 0x80000000;
// Select::flags: WHERE terms of the enclosing query were copied into this subquery.
constexpr u32 SF_PushDown = 0x01000000;

// Whether p (one SELECT, not its compound arms) has an aggregate call of its own level.
bool selectHasAggregate(Select* p);

// ---- FROM-clause rewrites (select_flatten.cpp)
// Whether the WHERE-like term e is false or NULL whenever every column of cursor is NULL.
bool selectTermRejectsNullRow(const Expr* e, int cursor);
// Marks every node of e as a join term of `flag` (EP_OuterOn / EP_InnerOn, or 0) for cursor.
void selectMarkJoinTerm(Expr* e, u32 flag, int cursor);
bool selectFromHasRightJoin(const SrcList* from);
// e with every column of cursor replaced by a copy of the result expression it names (e is
// consumed; the result is what replaces it).
Expr* selectSubstColumns(Parse* parse, Expr* e, int cursor, ExprList* result);
// LEFT JOINs of p whose right row WHERE can never accept null-padded become inner joins.
void selectSimplifyJoins(Parse* parse, Select* p);
// Whether p is an arm of a compound (also while the arm is compiled on its own).
bool selectIsCompoundArm(const Select* p);
// Merges the subquery of FROM item iFrom into p when that keeps p's rows; returns whether it
// did (p->from then differs). isAgg: p is an aggregate query; orderIgnored: p's destination
// takes rows in no order (its ORDER BY is dropped).
bool selectFlattenSubquery(Parse* parse, Select* p, int iFrom, bool isAgg, bool orderIgnored);
// Merges a UNION ALL subquery of FROM item iFrom: p becomes a UNION ALL of copies of itself,
// one per arm. Returns whether it did.
bool selectFlattenUnionAll(Parse* parse, Select* p, int iFrom, bool isAgg);
// Whether the FROM item names a common table expression written AS MATERIALIZED.
bool selectIsMaterializedCte(const SrcItem* item);
// Marks the bodies of the common table expressions of s and every SELECT below it with their
// MATERIALIZED / NOT MATERIALIZED hints (before the FROM clauses are expanded).
void selectMarkCteHints(Select* s);

// ---- push-down and constant propagation (select_pushdown.cpp)
// Replaces columns fixed by a "column = constant" term of p's WHERE by that constant.
void selectPropagateConstants(Parse* parse, Select* p);
// Copies the terms of p's WHERE that only read FROM item iFrom into its subquery; returns the
// number of terms copied.
int selectPushDownWhereTerms(Parse* parse, Select* p, int iFrom);

// ---- how the FROM subqueries' rows are produced (select_from.cpp)
// The code of one FROM subquery, looked up by the item's cursor by the loop code.
struct FromSubqueryCode {
  int cursor;       // the FROM item's cursor
  int regReturn;    // co-routine address / filler's return address
  int addrFill;     // first instruction of the co-routine or of the filler subroutine
  int regResult;    // co-routine: first register of the current row
  int nColumn;      // co-routine: width of the row
  int dupOf;        // >= 0: the cursor whose filled table this item reads (OpenDup)
  u32 cteId;        // a common table expression's body number (0: not one)
  u32 cteNameHash;  // and its name's hash, together naming the body across FROM clauses
  u8 viaCoroutine;
  u8 correlated;    // the filler runs every time (no Once)
  u8 filtered;      // WHERE terms of this item were pushed into the body: the rows are not all
};
// Generates the subquery of FROM item iFrom of p (co-routine, reuse or materialized table).
// Returns nonzero after an error.
int selectCodeFromSubquery(Parse* parse, Select* p, int iFrom);
// The code record of the FROM subquery read through cursor, or null.
FromSubqueryCode* selectFromSubqueryCode(Parse* parse, int cursor);
