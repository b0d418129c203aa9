// Name resolution: the tree walker used throughout the compiler, the preparation of a SELECT
// (FROM expansion, common table expressions, joins, "*"), the binding of column, table and
// function names, and the ORDER BY / GROUP BY term rules.
//
// After resolution a column reference is a TK_COLUMN node with the cursor of its FROM item, the
// column number (-1 for the rowid) and the Table; a function call carries its FunctionDef in
// windowOrTable-independent form (Expr::op TK_FUNCTION or TK_AGG_FUNCTION, Expr::op2 = aggregate
// depth); a SELECT carries SF_Aggregate / SF_HasAgg / SF_WinRewrite flags.
#pragma once

#include "core/types.h"
#include "sql/parse_ctx.h"
#include "sql/parse_tree.h"

struct AggInfo;
struct FunctionDef;
struct Table;

// Select::flags owned by resolution and SELECT preparation.
inline constexpr u32 SF_Resolved = 0x00000004;
inline constexpr u32 SF_Aggregate = 0x00000008;
inline constexpr u32 SF_HasAgg = 0x00000010;
inline constexpr u32 SF_Expanded = 0x00000040;
inline constexpr u32 SF_HasTypeInfo = 0x00000080;
inline constexpr u32 SF_MinMaxAgg = 0x00001000;
inline constexpr u32 SF_WinRewrite = 0x00100000;
inline constexpr u32 SF_OrderByReqd = 0x08000000;

// ---- the walker
// Callback answers.
inline constexpr int WRC_Continue = 0;  // visit the children
inline constexpr int WRC_Prune = 1;     // skip the children
inline constexpr int WRC_Abort = 2;     // stop the whole walk

struct ResolveScope;

struct Walker {
  Parse* parse;
  int (*exprCallback)(Walker* w, Expr* e);        // every expression node
  int (*selectCallback)(Walker* w, Select* s);    // a SELECT, before its children (may be null)
  void (*selectCallback2)(Walker* w, Select* s);  // a SELECT, after its children (may be null)
  int walkerDepth;  // nesting of SELECTs being walked
  u16 code;         // free for the walk's own use
  union {
    ResolveScope* scope;  // name resolution
    int n;
    int cursor;
    SrcList* srcList;
    Select* select;
    void* ptr;
  } u;
};

// Walks e (and its operands, arguments, subqueries and window definitions). Returns WRC_Abort when
// a callback aborted, else WRC_Continue.
int tavrin3WalkExpr(Walker* w, Expr* e);
int tavrin3WalkExprList(Walker* w, ExprList* list);
// Walks a SELECT and every SELECT of its compound (last to first): result list, WHERE, GROUP BY,
// HAVING, ORDER BY, LIMIT, window definitions, then the FROM items' subqueries and arguments.
int tavrin3WalkSelect(Walker* w, Select* s);
// Only the expressions of one SELECT core / only its FROM items.
int tavrin3WalkSelectExpr(Walker* w, Select* s);
int tavrin3WalkSelectFrom(Walker* w, Select* s);
// Callbacks that do nothing (continue).
int tavrin3ExprWalkNoop(Walker* w, Expr* e);
int tavrin3SelectWalkNoop(Walker* w, Select* s);

// ---- the scope of one SELECT level
// ResolveScope::flags
inline constexpr u32 NC_AllowAgg = 0x000001;    // aggregates are allowed
inline constexpr u32 NC_PartIdx = 0x000002;     // a partial-index WHERE
inline constexpr u32 NC_IsCheck = 0x000004;     // a CHECK constraint
inline constexpr u32 NC_GenCol = 0x000008;      // a generated column
inline constexpr u32 NC_HasAgg = 0x000010;      // an aggregate was seen
inline constexpr u32 NC_IdxExpr = 0x000020;     // an index expression
inline constexpr u32 NC_SelfRef = 0x00002e;     // any of the four DDL contexts
inline constexpr u32 NC_VarSelect = 0x000040;   // a correlated subquery was seen
inline constexpr u32 NC_UEList = 0x000080;      // u.resultList is usable for aliases
inline constexpr u32 NC_UAggInfo = 0x000100;    // aggInfo is set
inline constexpr u32 NC_UUpsert = 0x000200;     // u.upsert is set ("excluded")
inline constexpr u32 NC_UBaseReg = 0x000400;    // u.baseReg is the RETURNING row
inline constexpr u32 NC_MinMaxAgg = 0x001000;   // a min() or max() aggregate was seen
inline constexpr u32 NC_Complex = 0x002000;     // has a subquery or non-deterministic call
inline constexpr u32 NC_AllowWin = 0x004000;    // window functions are allowed
inline constexpr u32 NC_HasWin = 0x008000;      // a window function was seen
inline constexpr u32 NC_IsDDL = 0x010000;       // inside DDL
inline constexpr u32 NC_InAggFunc = 0x020000;   // inside an aggregate's arguments
inline constexpr u32 NC_FromDDL = 0x040000;     // the DDL comes from a schema (not temp)
inline constexpr u32 NC_NoSelect = 0x080000;    // subqueries are not allowed here
inline constexpr u32 NC_OrderAgg = 0x8000000;   // an order-sensitive aggregate was seen

struct ResolveScope {
  Parse* parse;
  SrcList* srcList;     // FROM items of this level (may be null)
  union {
    ExprList* resultList;  // NC_UEList: result columns, for aliases
    Upsert* upsert;        // NC_UUpsert
    int baseReg;           // NC_UBaseReg: first register of the RETURNING row
  } u;
  ResolveScope* next;   // the enclosing scope
  int nRef;             // names resolved through this scope
  int nNcErr;           // errors seen
  u32 flags;            // NC_*
  Select* winSelect;    // the SELECT that owns window definitions
  AggInfo* aggInfo;     // set by the aggregate analysis of SELECT compilation
};
// The name used by callers that think of it as the context of names.
using NameContext = ResolveScope;

// ---- resolution entry points (nonzero return: an error was recorded on the Parse)
// Resolves the names of e in scope. The expression-depth limit is checked first ("Expression tree
// is too large (maximum depth %d)").
int tavrin3ResolveExprNames(ResolveScope* scope, Expr* e);
int tavrin3ResolveExprListNames(ResolveScope* scope, ExprList* list);
// Resolves every name of select (which must have been expanded by tavrin3SelectPrep) in the
// outer scope (may be null).
void tavrin3ResolveSelectNames(Parse* parse, Select* select, ResolveScope* outer);
// Expands, resolves and types a SELECT: compounds that need it become subqueries, FROM items and
// "*" are expanded (CTEs bound, views copied, joins processed), names resolved, and FROM
// subqueries get their column types. Nothing happens once memory ran out or after an error.
void tavrin3SelectPrep(Parse* parse, Select* select, ResolveScope* outer);
// Replaces the ORDER BY / GROUP BY terms of select that name result columns by copies of those
// columns; kind is "ORDER" or "GROUP". Returns nonzero on error ("too many terms in %s BY clause").
int tavrin3ResolveOrderGroupBy(Parse* parse, Select* select, ExprList* list, const char* kind);
// Resolves a CHECK constraint, generated column, index expression or partial-index WHERE of
// table: type is NC_IsCheck, NC_GenCol, NC_IdxExpr or NC_PartIdx; either e or list. The single
// FROM item is the table with cursor -1 (values read through parse->iSelfTab at code time).
int tavrin3ResolveSelfReference(Parse* parse, Table* table, u32 type, Expr* e, ExprList* list);
// Whether a result-list item named database.table.column matches (null parts match anything).
bool tavrin3MatchEName(const ExprListItem* item, const char* column, const char* table,
                       const char* database);

// ---- helpers of resolution used by other stages
// Whether name is "_ROWID_", "ROWID" or "OID" (any case).
bool tavrin3IsRowidName(const char* name);
// Makes e (a TK_COLUMN of FROM item `item`) record its use in the item's columns-used mask.
void tavrin3SrcItemColumnUsed(SrcItem* item, int column);
// The function definition named name with argCount arguments (-2: any count) in the encoding;
// null when absent. Built-ins are searched; application functions come first when the connection
// has them (nested statements prefer built-ins).
FunctionDef* tavrin3FindFunction(tavrin3_db* db, const char* name, int argCount, u8 encoding,
                                 u8 createFlag);

// ---- FROM clauses and joins
// Processes the joins of select's FROM clause: NATURAL and USING become equality terms of the
// WHERE clause, ON terms move into it marked with their join. Returns nonzero on error.
int tavrin3ProcessJoin(Parse* parse, Select* select);
// Expands "*" and "table.*" of select's result list and binds its FROM items (tables, views,
// CTEs, subqueries). Part of tavrin3SelectPrep.
void tavrin3SelectExpand(Parse* parse, Select* select);
// Gives every FROM item of select (and its subqueries) a cursor number.
void tavrin3SrcListAssignCursors(Parse* parse, SrcList* list);
