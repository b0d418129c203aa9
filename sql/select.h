// The SELECT compiler: turns a resolved Select tree into the program that delivers its rows to a
// destination (the caller, registers, an ephemeral table or index, a co-routine, a queue).
//
// Callers: the statement entry tavrin3Select(parse, select) (sql/statements.h) compiles a
// top-level query for output; subqueries (expression code), views, CREATE TABLE ... AS and
// INSERT ... SELECT call the three-argument tavrin3Select below with their own destination.
#pragma once

#include "core/types.h"
#include "sql/parse_ctx.h"
#include "sql/parse_tree.h"
#include "sql/resolve.h"

struct Table;
struct FunctionDef;
struct KeyInfo;

// Select::flags set by SELECT compilation (beside the parser's in sql/parse_tree.h and those of
// preparation in sql/resolve.h).
constexpr u32 SF_Compound = 0x00000100;
constexpr u32 SF_Converted = 0x00010000;  // a DISTINCT compiled as GROUP BY of its result list
constexpr u32 SF_Recursive = 0x00002000;
constexpr u32 SF_FixedLimit = 0x00004000;
constexpr u32 SF_Correlated = 0x20000000;

// SrcItem::itemFlags: the FROM item of a recursive CTE's recursive arm that reads the CTE's
// current row (set by FROM expansion).
constexpr u16 SRC_IsRecursive = 0x0040;

// SelectDestination::kind. Kinds 1 to 6 ignore row order and duplicates, so a SELECT compiled for
// them loses its ORDER BY and DISTINCT before compilation.
enum SelectDestKind : u8 {
  DEST_Union = 1,         // insert the row as a key into the ephemeral index param1
  DEST_Except = 2,        // delete the row's key from the ephemeral index param1
  DEST_Exists = 3,        // store 1 in register param1
  DEST_Discard = 4,       // nothing
  DEST_DistFifo = 5,      // as DEST_Fifo, but only rows not yet in the distinct index param1 + 1
  DEST_DistQueue = 6,     // as DEST_Queue, skipping rows already in index param1 + 1
  DEST_Queue = 7,         // priority queue of a recursive CTE (ORDER BY key, then sequence)
  DEST_Fifo = 8,          // insert with a new rowid into ephemeral table param1
  DEST_Output = 9,        // ResultRow to the caller
  DEST_Mem = 10,          // columns into registers from param1 (one row)
  DEST_Set = 11,          // row as a key with `affinity` into index param1 (IN operator)
  DEST_EphemTab = 12,     // insert with a new rowid into ephemeral table param1 (materialized)
  DEST_Coroutine = 13,    // Yield to the co-routine whose return address is in register param1
  DEST_Table = 14,        // like DEST_Fifo, for INSERT ... SELECT through a temporary table
  DEST_UpdateFrom = 15,   // row for UPDATE ... FROM, keyed by the target row (param2 key columns)
};

// Where the rows of a SELECT go. Set up with tavrin3SelectDestInit; firstReg/nRegs are filled
// by the compiler (the registers holding the current row, for co-routine and memory kinds).
struct SelectDestination {
  u8 kind;             // SelectDestKind
  int param1;          // cursor or register, by kind
  int param2;          // second parameter (DEST_UpdateFrom: number of key columns)
  char* affinity;      // DEST_Set: affinity string of the key, owned by the caller
  int firstReg;        // first register of the result row (0 until compiled)
  int nRegs;           // number of result registers
  ExprList* orderBy;   // DEST_Queue/DEST_DistQueue: the queue's order; not owned
};

// Prepares `dest` for kind with its first parameter; every other field empty.
void tavrin3SelectDestInit(SelectDestination* dest, int kind, int param1);

// Compiles `select` (resolved or not: it is prepared first) so that its rows go to `dest`.
// Returns nonzero after an error, which is then recorded on the Parse. The trees stay owned by
// the caller; the compiler may rewrite them (flattening, propagated constants, moved terms).
[[nodiscard]] int tavrin3Select(Parse* parse, Select* select, SelectDestination* dest);

// The result columns of a SELECT as a table (tavrin3ResultSetOfSelect), their names
// (tavrin3ColumnsFromExprList) and types (tavrin3SubqueryColumnTypes) are declared with the
// other table-level helpers in sql/build.h.

// Sets the names and declared types of the statement's result columns from the leftmost SELECT
// of `select` (only once per statement; nothing under EXPLAIN).
void tavrin3GenerateColumnNames(Parse* parse, Select* select);

// Aggregate state of one aggregate SELECT, built by the compiler while it compiles the SELECT.
//
// Every column of this SELECT's FROM items used in the result list, HAVING, ORDER BY or an
// aggregate's arguments is an aggregate column; every aggregate call of this level is an
// aggregate function. Before any of those expressions is coded the compiler rewrites each such
// node into TK_REGISTER (cursor = the register, op2 = the node's former op, the rest of the node
// kept so that affinity and collation still come from the column or call), so expression code
// only ever meets registers for them.
struct AggColumn {
  Table* table;         // the column's table (affinity, collation)
  int cursor;           // table cursor
  int column;           // column number, -1 rowid
  int reg;              // register holding the value for output
  int sorterColumn;     // position in the GROUP BY sorter record, -1 when not stored there
  Expr* expr;           // a copy of the original column reference, owned
};
struct AggFunc {
  Expr* expr;           // the aggregate call (arguments, FILTER), owned copy
  FunctionDef* def;
  int reg;              // accumulator register
  int distinctCursor;   // ephemeral index for f(DISTINCT x), -1 when none
  int argRegs;          // first register of the arguments while stepping
};
struct AggInfo {
  AggInfo* outer;           // the enclosing aggregate query being coded (Parse::aggInfo chain)
  Select* select;
  ExprList* groupBy;        // not owned
  int sortingCursor;        // the GROUP BY sorter, when rows must be sorted first
  int pseudoCursor;         // reads the sorter's current record
  int nSortingColumns;      // GROUP BY terms + stored aggregate columns
  KeyInfo* sortingKey;      // key description of the GROUP BY sorter (handed to the program)
  int nColumn;
  AggColumn* columns;
  int nFunc;
  AggFunc* funcs;
  int firstReg;             // first accumulator register
  u8 directMode;            // aggregate columns read straight from the cursors
  u8 useSortingIdx;         // rows come through the sorter
};

// Key description for sorting or indexing by list's terms from `start` on (collations of the
// terms, their sort directions), with `extra` further fields compared in byte order. One
// reference for the caller; null when memory is short.
KeyInfo* tavrin3KeyInfoFromExprList(Parse* parse, ExprList* list, int start, int extra);

// The register holding an aggregate value of the innermost aggregate query being coded, or -1.
// (Expression code calls it for TK_AGG_COLUMN and TK_AGG_FUNCTION nodes.)
int tavrin3AggRegister(Parse* parse, const Expr* e);
