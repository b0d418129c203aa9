// Expression code generation: turns a resolved expression tree into instructions that leave its
// value in a register or jump on its truth value; register allocation; the affinity and
// collation rules of comparisons; constant factoring; IN, BETWEEN, CASE and subqueries.
//
// Register rules. Registers are numbered from 1. A register that must live across other code
// (a cursor's row, a loop counter, a result row) is allocated permanently with ++parse->nMem (or
// parse->nMem += n for a block). A register needed only until the next few instructions are
// emitted is a temporary one (tavrin3GetTempReg / tavrin3GetTempRange) and is handed back as soon
// as its value has been used; a temporary register is never kept across a call that may code a
// subquery or a loop. Releasing a register that holds a factored constant is harmless: constants
// never come from the temporary pools.
#pragma once

#include "core/types.h"
#include "sql/affinity.h"
#include "sql/parse_ctx.h"
#include "sql/parse_tree.h"

struct CollSeq;
struct Index;
struct Table;
struct Vdbe;

// ---- registers
// A register from the cache of released ones, or a new one.
int tavrin3GetTempReg(Parse* parse);
// Hands a temporary register back (0 ignored). At most 8 are cached; others are dropped.
void tavrin3ReleaseTempReg(Parse* parse, int reg);
// n consecutive registers (n == 1 is tavrin3GetTempReg); from the cached range when it is large
// enough, otherwise new ones.
int tavrin3GetTempRange(Parse* parse, int n);
// Hands back a range from tavrin3GetTempRange; it replaces the cached range when larger.
void tavrin3ReleaseTempRange(Parse* parse, int first, int n);
// Forgets every cached temporary register (call when the registers are reused otherwise, e.g. at
// the start of a subroutine whose registers must not be shared).
void tavrin3ClearTempRegCache(Parse* parse);

// Frees what expression code generation and DDL keep on the Parse (factored constants,
// subroutine records, the table under construction). Called by tavrin3ParseCleanup.
void tavrin3ExprParseCleanup(Parse* parse);

// ---- value generation
// Codes e so that its value ends in a register, preferably `target`, and returns that register:
// target, or a register that already held the value (a column kept in a register, a factored
// constant, a subquery result). A null e puts NULL in target. Errors go to the Parse.
int tavrin3ExprCodeTarget(Parse* parse, Expr* e, int target);
// As tavrin3ExprCodeTarget, but the value always ends in target (copied when needed). A row value
// is refused ("row value misused").
void tavrin3ExprCode(Parse* parse, Expr* e, int target);
// As tavrin3ExprCode with a deep copy (the value may be changed in place afterwards).
void tavrin3ExprCodeCopy(Parse* parse, Expr* e, int target);
// Returns a register holding e's value. When that register is a temporary one the caller must
// release, it is returned through *tempReg too (else *tempReg is 0). A constant e is factored into
// the prologue when factoring is allowed.
int tavrin3ExprCodeTemp(Parse* parse, Expr* e, int* tempReg);
// Factors e when it is constant and factoring is allowed, otherwise codes it into target. A
// factored value is written into target once, in the prologue: target must then be a register
// nothing else writes (never a temporary one).
void tavrin3ExprCodeFactorable(Parse* parse, Expr* e, int target);
// Arranges for the constant e to be computed once per run of the program and returns its
// register: `reg`, or (reg < 0) a new register or the one of an equal constant already factored.
// e is copied; the caller keeps it.
int tavrin3ExprCodeRunJustOnce(Parse* parse, Expr* e, int reg);
// Codes the constants factored so far, at the current address (used for the prologue the Init
// instruction jumps to, by the end of compilation), and empties the list.
void tavrin3ExprCodeConstants(Parse* parse);

// tavrin3ExprCodeExprList flags.
inline constexpr u8 EXPR_CODE_COPY = 0x01;     // deep copies instead of shallow ones
inline constexpr u8 EXPR_CODE_FACTOR = 0x02;   // constant elements may be factored (the
                                               // targets must not be temporary registers)
inline constexpr u8 EXPR_CODE_REF = 0x04;      // skip elements already coded into srcReg + k
inline constexpr u8 EXPR_CODE_OMIT_REF = 0x08; // with EXPR_CODE_REF: items whose u.x.orderByCol
                                               // names a column already in srcReg are omitted
// Codes the elements of list into target, target+1, ...; returns the number of registers used.
// srcReg is the first register of values already computed (EXPR_CODE_REF), else 0.
int tavrin3ExprCodeExprList(Parse* parse, ExprList* list, int target, int srcReg, u8 flags);

// Loads column `column` (-1: rowid) of table's cursor `cursor` into target; `program` may be the
// Parse's program. Handles the rowid alias, virtual tables, generated columns (needs `parse`),
// ALTER TABLE defaults and REAL columns.
void tavrin3ExprCodeGetColumnOfTable(Vdbe* program, Table* table, int cursor, int column,
                                     int target);
// As above through the Parse, returning the register that holds the value (target). p5 is put on
// the Column instruction (0x40 length only, 0x80 type only).
int tavrin3ExprCodeGetColumn(Parse* parse, Table* table, int column, int cursor, int target,
                             u8 p5);
// Computes generated column `column` of table (row in the cursor or registers set up by the
// caller: parse->iSelfTab) into reg; "generated column loop on \"%s\"" on recursion.
void tavrin3ExprCodeGeneratedColumn(Parse* parse, Table* table, int column, int reg);

// ---- jumps
// tavrin3ExprIfTrue / IfFalse null behaviour.
inline constexpr int JUMP_IF_NULL = CMP_JUMP_IF_NULL;  // a NULL condition jumps
inline constexpr int FALL_IF_NULL = 0;                 // a NULL condition falls through
// Jumps to dest when e is true (IfTrue) or false (IfFalse); NULL follows nullBehaviour.
void tavrin3ExprIfTrue(Parse* parse, Expr* e, int dest, int nullBehaviour);
void tavrin3ExprIfFalse(Parse* parse, Expr* e, int dest, int nullBehaviour);
// As tavrin3ExprIfFalse on a copy of e (e is not changed; WHERE terms shared with other loops).
void tavrin3ExprIfFalseDup(Parse* parse, Expr* e, int dest, int nullBehaviour);

// ---- IN
// tavrin3FindInIndex kinds.
inline constexpr int IN_INDEX_ROWID = 1;      // the table itself, searched by rowid
inline constexpr int IN_INDEX_EPH = 2;        // an ephemeral index built by tavrin3CodeRhsOfIN
inline constexpr int IN_INDEX_INDEX_ASC = 3;  // an existing index, ascending first column
inline constexpr int IN_INDEX_INDEX_DESC = 4; // an existing index, descending first column
inline constexpr int IN_INDEX_NOOP = 5;       // no structure: tested by comparisons
// tavrin3FindInIndex flags.
inline constexpr u32 IN_INDEX_NOOP_OK = 0x0001;    // the caller accepts IN_INDEX_NOOP
inline constexpr u32 IN_INDEX_MEMBERSHIP = 0x0002; // only membership is tested
inline constexpr u32 IN_INDEX_LOOP = 0x0004;       // the caller loops over the structure (needs
                                                   // uniqueness)
// Checks the widths of an IN expression: "sub-select returns %d columns - expected %d" or "row
// value misused". Returns nonzero on error.
int tavrin3ExprCheckIN(Parse* parse, Expr* in);
// Codes `in` (TK_IN) as a jump: to ifFalse when the left side is not in the set, to ifNull when
// the answer is NULL; falls through when it is in the set.
void tavrin3ExprCodeIN(Parse* parse, Expr* in, int ifFalse, int ifNull);
// Chooses and opens the structure an IN is tested against; returns its IN_INDEX_* kind. *cursor
// receives the cursor; rhsHasNull (may be null) receives a register that will say whether the
// right side holds a NULL (0 when it cannot); columnMap (may be null, as many entries as the left
// side) maps left-side columns to structure columns.
int tavrin3FindInIndex(Parse* parse, Expr* in, u32 flags, int* rhsHasNull, int* columnMap,
                       int* cursor);
// Builds the ephemeral index of the right side of `in` on cursor `cursor`.
void tavrin3CodeRhsOfIN(Parse* parse, Expr* in, int cursor);

// ---- subqueries
// Codes a scalar subquery (TK_SELECT) or EXISTS as a subroutine (run once when uncorrelated) and
// returns the first register of its result (0 after an error).
int tavrin3CodeSubselect(Parse* parse, Expr* e);

// ---- affinity and collation
// Affinity of an expression (AFF_NONE for literals and operators).
char tavrin3ExprAffinity(const Expr* e);
// Affinity used when comparing e with a value of affinity `aff`.
char tavrin3CompareAffinity(const Expr* e, char aff);
// Affinity of the comparison node e (left against right, or left against its IN list).
char tavrin3ExprCompareAffinity(const Expr* e);
// Whether the comparison of e against a value of affinity idxAffinity may use an index of that
// affinity.
bool tavrin3IndexAffinityOk(const Expr* e, char idxAffinity);
// Collating sequence of e, or null when it has none. Errors (missing collation) go to the Parse.
CollSeq* tavrin3ExprCollSeq(Parse* parse, const Expr* e);
// As tavrin3ExprCollSeq, the connection's default collation when e has none.
CollSeq* tavrin3ExprNNCollSeq(Parse* parse, const Expr* e);
// Collation of a comparison of left with right (explicit COLLATE first, then left's, then
// right's); null for BINARY by default.
CollSeq* tavrin3BinaryCompareCollSeq(Parse* parse, const Expr* left, const Expr* right);
// Collation of the comparison node e (honours a commuted comparison).
CollSeq* tavrin3ComparisonCollSeq(Parse* parse, const Expr* e);
// Whether two expressions have the same collation.
bool tavrin3ExprCollSeqMatch(Parse* parse, const Expr* a, const Expr* b);
// e without its COLLATE and likelihood wrappers.
Expr* tavrin3ExprSkipCollate(Expr* e);
// e without its COLLATE wrappers and the likelihood functions.
Expr* tavrin3ExprSkipCollateAndLikely(Expr* e);
// Wraps e in COLLATE name (returns e unchanged for a null or empty name).
Expr* tavrin3ExprAddCollateString(Parse* parse, Expr* e, const char* name);

// ---- properties of trees
// Constant for every row: no column, no parameter-free non-constant function, no subquery.
bool tavrin3ExprIsConstant(Expr* e);
// Constant and free of function calls that are not constant (may be factored in the prologue).
bool tavrin3ExprIsConstantNotJoin(Expr* e);
// Constant or a function call whose arguments are constant (DEFAULT values: every function
// counts as constant there).
bool tavrin3ExprIsConstantOrFunction(Expr* e, u8 isInit);
// Constant for every row of a GROUP BY group (only GROUP BY terms and constants).
bool tavrin3ExprIsConstantOrGroupBy(Parse* parse, Expr* e, ExprList* groupBy);
// Depends only on the columns of cursor `cursor` and constants (no subquery, no non-deterministic
// function); used for index expressions and partial-index WHERE.
bool tavrin3ExprIsTableConstant(Expr* e, int cursor);
// An integer literal (with optional unary minus/plus) that fits 32 bits; its value in *value.
bool tavrin3ExprIsInteger(const Expr* e, int* value);
// e can certainly not be NULL (literal, or a column declared NOT NULL of a table that cannot be
// null-extended).
bool tavrin3ExprCanBeNull(const Expr* e);
// Whether applying affinity `aff` to e would change nothing (used to omit Affinity).
bool tavrin3ExprNeedsNoAffinityChange(const Expr* e, char aff);
// Truth of a constant e: 1 always true, 0 unknown (not for constant-false).
bool tavrin3ExprIsTrue(const Expr* e);
bool tavrin3ExprIsFalse(const Expr* e);
// The truth value of a TK_TRUEFALSE node.
bool tavrin3ExprTruthValue(const Expr* e);

// Compares two trees: 0 equal, 1 different, 2 equal except for COLLATE. cursor >= 0 lets a column
// of that cursor in b match any column in a with the same number (index expressions).
int tavrin3ExprCompare(Parse* parse, const Expr* a, const Expr* b, int cursor);
// Compares two lists element by element (0 equal).
int tavrin3ExprListCompare(const ExprList* a, const ExprList* b, int cursor);

// ---- row values
// Number of elements of a row value (1 for a scalar).
int tavrin3ExprVectorSize(const Expr* e);
// Whether e is a row value of more than one element.
bool tavrin3ExprIsVector(const Expr* e);
// Element i of a row value (the expression itself for a scalar).
Expr* tavrin3VectorFieldSubexpr(Expr* e, int i);
// A node standing for element i of vector e, for use in comparisons built from e (a subquery
// vector yields a TK_SELECT_COLUMN over the shared subquery). The node does not own e.
Expr* tavrin3ExprForVectorField(Parse* parse, Expr* e, int i, int nField);
// Reports "row value misused" when e is a vector of width != n... returns nonzero on error.
int tavrin3ExprCheckVectorSize(Parse* parse, Expr* e, int n);

// ---- the built-in test functions and likelihood
// Whether a function call node is one of likelihood(), likely(), unlikely().
bool tavrin3ExprIsLikelihood(const Expr* e);

// ---- copying trees (sql/expr_dup.cpp). Copies are allocated through db and owned by the caller;
// flags EXPR_DUP_REDUCED keeps only what a stored schema object needs. A null input copies to null;
// out of memory gives null (and the connection's out-of-memory state).
inline constexpr int EXPR_DUP_REDUCED = 0x0001;
Expr* tavrin3ExprDup(tavrin3_db* db, const Expr* e, int flags);
ExprList* tavrin3ExprListDup(tavrin3_db* db, const ExprList* list, int flags);
SrcList* tavrin3SrcListDup(tavrin3_db* db, const SrcList* list, int flags);
IdList* tavrin3IdListDup(tavrin3_db* db, const IdList* list);
Select* tavrin3SelectDup(tavrin3_db* db, const Select* select, int flags);
With* tavrin3WithDup(tavrin3_db* db, const With* with);
Window* tavrin3WindowDup(tavrin3_db* db, Expr* owner, const Window* window);
Window* tavrin3WindowListDup(tavrin3_db* db, const Window* list);
// An integer literal node (value fits 32 bits).
Expr* tavrin3ExprInt32(tavrin3_db* db, int value);

// ---- marks on nodes and list items owned by code generation and resolution (bits the parser
// leaves free)
inline constexpr u32 EP_FixedCol = 0x00000020;   // TK_COLUMN replaced by a propagated constant
inline constexpr u32 EP_VarSelect = 0x00000040;  // correlated subquery
inline constexpr u32 EP_Commuted = 0x00000400;   // operands of a comparison were swapped
inline constexpr u32 EP_Skip = 0x00002000;       // COLLATE or likelihood wrapper to look through
inline constexpr u32 EP_Unlikely = 0x00080000;   // likelihood() call (value in joinOrOffset)
inline constexpr u32 EP_ConstFunc = 0x00100000;  // constant or slow-changing function call
inline constexpr u32 EP_CanBeNull = 0x00200000;  // a NOT NULL column that may read a null row
inline constexpr u32 EP_Subrtn = 0x02000000;     // subquery coded as a subroutine
inline constexpr u32 EP_Resolved = 0x08000000;   // names resolved (the node is not walked again)
inline constexpr u16 ELIST_Reusable = 0x0100;    // factored constant an equal one may share

// ---- aggregate values. Provided by SELECT compilation: the register holding the value of an
// aggregate function (TK_AGG_FUNCTION) or of a column read in an aggregate query (TK_AGG_COLUMN)
// for the current group, or -1 outside an aggregate context (expression code then reports
// "misuse of aggregate: %#T()"). A default that answers -1 exists until it lands.
int tavrin3AggRegister(Parse* parse, const Expr* e);
