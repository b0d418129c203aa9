// The query planner's interface: the nested loops that visit the rows of a FROM list satisfying
// a WHERE clause, and the estimates it works with.
//
// tavrin3WhereBegin analyses the WHERE clause, chooses a join order and an access path for each
// FROM item, and emits the opening code of the loops; the caller emits the body and then calls
// tavrin3WhereEnd, which emits the loop tails and frees the WhereInfo.
#pragma once

#include "core/types.h"
#include "sql/parse_ctx.h"
#include "sql/parse_tree.h"

// 10 * log2(x), rounded: estimates multiply by adding. 1 -> 0, 10 -> 33, 1000 -> 99.
using LogScale = i16;

// LogScale of an integer / of a double (x <= 1 gives 0).
LogScale tavrin3LogScale(u64 x);
LogScale tavrin3LogScaleFromDouble(double x);
// LogScale of the sum of the values a and b represent.
LogScale tavrin3LogScaleAdd(LogScale a, LogScale b);
// The integer a LogScale stands for (approximately the inverse of tavrin3LogScale).
u64 tavrin3LogScaleToInt(LogScale x);

// Control flags of tavrin3WhereBegin.
constexpr u16 WHERE_OrderByNormal = 0x0000;
constexpr u16 WHERE_OrderByMin = 0x0001;       // min() shortcut: ORDER BY is the min() argument
constexpr u16 WHERE_OrderByMax = 0x0002;       // max() shortcut
constexpr u16 WHERE_OnePassDesired = 0x0004;   // UPDATE/DELETE would like one pass
constexpr u16 WHERE_OnePassMultiRow = 0x0008;  // one pass is acceptable for many rows
constexpr u16 WHERE_DuplicatesOk = 0x0010;     // a row may be delivered more than once
constexpr u16 WHERE_OrSubclause = 0x0020;      // one branch of a multi-index OR loop
constexpr u16 WHERE_GroupBy = 0x0040;          // the ORDER BY list is really a GROUP BY
constexpr u16 WHERE_DistinctBy = 0x0080;       // the ORDER BY list is really a DISTINCT list
constexpr u16 WHERE_WantDistinct = 0x0100;     // the output must be distinct
constexpr u16 WHERE_SortByGroup = 0x0200;      // the caller will ask whether rows come sorted
constexpr u16 WHERE_AggDistinct = 0x0400;      // aggregate with a DISTINCT argument
constexpr u16 WHERE_OrderByLimit = 0x0800;     // ORDER BY with LIMIT handled on the inner loop
constexpr u16 WHERE_RightJoin = 0x1000;        // loop for the unmatched rows of a RIGHT JOIN
constexpr u16 WHERE_UseLimit = 0x4000;         // use the LIMIT estimate (aux) in sort costs

// DISTINCT modes reported by tavrin3WhereIsDistinct.
constexpr int WHERE_DISTINCT_NOOP = 0;       // nothing known
constexpr int WHERE_DISTINCT_UNIQUE = 1;     // every row is distinct
constexpr int WHERE_DISTINCT_ORDERED = 2;    // duplicates are adjacent
constexpr int WHERE_DISTINCT_UNORDERED = 3;  // a temporary index is needed

// One-pass modes reported by tavrin3WhereOkOnePass.
constexpr int ONEPASS_OFF = 0;
constexpr int ONEPASS_SINGLE = 1;  // at most one row
constexpr int ONEPASS_MULTI = 2;   // many rows, each visited once, safe to change as we go

struct WhereInfo;

// Plans and opens the loops over `from` for the rows where `where` (may be null) is true.
// orderBy (may be null, must outlive the WhereInfo) is the order the caller would like; result
// is the result set (for covering decisions and DISTINCT), select the SELECT (LIMIT, width) or
// null; flags are WHERE_* above. aux: first index cursor for one-pass UPDATE/DELETE, the shared
// index cursor of an OR branch, or with WHERE_UseLimit the LIMIT as a LogScale.
// Returns the WhereInfo, or null after an error left in the Parse (nothing to end then).
WhereInfo* tavrin3WhereBegin(Parse* parse, SrcList* from, Expr* where, ExprList* orderBy,
                             ExprList* result, Select* select, u16 flags, int aux);
// Emits the loop tails, outer-join NULL rows and the index-column rewrites, resolves the break
// label and frees `info`.
void tavrin3WhereEnd(WhereInfo* info);

// Number of leading ORDER BY terms the loops deliver in order (0: sort everything; the whole
// count: no sort needed). For ORDER BY with an OR loop the answer is always 0.
int tavrin3WhereIsOrdered(const WhereInfo* info);
// True when the rows come sorted for the GROUP BY (asked with WHERE_SortByGroup).
bool tavrin3WhereIsSorted(const WhereInfo* info);
// The DISTINCT mode (WHERE_DISTINCT_*).
int tavrin3WhereIsDistinct(const WhereInfo* info);
// The one-pass mode (ONEPASS_*); cursors[0] the table cursor and cursors[1] the index cursor
// written in one pass (-1 when unused).
int tavrin3WhereOkOnePass(const WhereInfo* info, int* cursors);
// Jump here for the next row of the innermost loop / to leave all loops.
int tavrin3WhereContinueLabel(const WhereInfo* info);
int tavrin3WhereBreakLabel(const WhereInfo* info);
// Estimated number of output rows.
LogScale tavrin3WhereOutputRowCount(const WhereInfo* info);
// True when the innermost loop delivers the ORDER BY so that a LIMIT can stop it early.
bool tavrin3WhereOrderByLimitOpt(const WhereInfo* info);
// True when a table row is positioned only when a column needs it (a deferred seek).
bool tavrin3WhereUsesDeferredSeek(const WhereInfo* info);
// For the min()/max() shortcut: the label that ends the loop after the first row.
int tavrin3WhereMinMaxOptEarlyOut(const WhereInfo* info);

// Key description of index for OpenRead/OpenWrite (one reference for the caller), or null after
// an error (missing collation) or out of memory.
struct Index;
struct KeyInfo;
KeyInfo* tavrin3IndexKeyInfo(Parse* parse, Index* index);

// True when `expr` uses no column of any cursor of `from` (it can be evaluated before the loops).
bool tavrin3WhereExprIsConstantFor(const Expr* expr, const SrcList* from);
