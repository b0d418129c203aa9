// The planner's internal records: analysed WHERE terms, candidate loops, partial join orders and
// the levels of a chosen plan. Shared by sql/where*.cpp only.
#pragma once

#include "core/types.h"
#include "sql/where.h"

struct Index;
struct Table;
struct WhereInfo;
struct WhereClause;
struct WhereLoop;

using Bitmask = u64;
constexpr int kBitmaskBits = 64;
constexpr Bitmask kAllBits = ~static_cast<Bitmask>(0);

// Operator classes of indexable terms. For the six comparisons the bit is OpEq shifted by
// (comparison opcode - Eq), so the class follows from the opcode.
constexpr u16 OpIn = 0x0001;
constexpr u16 OpEq = 0x0002;
constexpr u16 OpGt = 0x0004;
constexpr u16 OpLe = 0x0008;
constexpr u16 OpLt = 0x0010;
constexpr u16 OpGe = 0x0020;
constexpr u16 OpAux = 0x0040;
constexpr u16 OpIs = 0x0080;
constexpr u16 OpIsNull = 0x0100;
constexpr u16 OpOr = 0x0200;
constexpr u16 OpAnd = 0x0400;
constexpr u16 OpEquiv = 0x0800;
constexpr u16 OpNoop = 0x1000;
constexpr u16 OpRowVal = 0x2000;
constexpr u16 OpAll = 0x3fff;
constexpr u16 OpSingle = 0x01ff;
constexpr u16 OpEqLike = OpEq | OpIn | OpIs | OpIsNull;

// Term flags.
constexpr u16 TermDynamic = 0x0001;
constexpr u16 TermVirtual = 0x0002;
constexpr u16 TermCoded = 0x0004;
constexpr u16 TermCopied = 0x0008;
constexpr u16 TermOrInfo = 0x0010;
constexpr u16 TermAndInfo = 0x0020;
constexpr u16 TermOk = 0x0040;
constexpr u16 TermVirtualNull = 0x0080;
constexpr u16 TermLikeOptimized = 0x0100;
constexpr u16 TermLikeCondition = 0x0200;
constexpr u16 TermLike = 0x0400;
constexpr u16 TermIs = 0x0800;
constexpr u16 TermSubqueryOrVar = 0x1000;
constexpr u16 TermHeuristicTruth = 0x2000;
constexpr u16 TermLikelyTrue = 0x4000;
constexpr u16 TermVectorSlice = 0x8000;

// Loop flags.
constexpr u32 LoopEq = 0x00000001;
constexpr u32 LoopRange = 0x00000002;
constexpr u32 LoopIn = 0x00000004;
constexpr u32 LoopNull = 0x00000008;
constexpr u32 LoopUpperBound = 0x00000010;
constexpr u32 LoopLowerBound = 0x00000020;
constexpr u32 LoopCoveringIndex = 0x00000040;
constexpr u32 LoopRowidKey = 0x00000100;
constexpr u32 LoopIndexed = 0x00000200;
constexpr u32 LoopVirtual = 0x00000400;
constexpr u32 LoopInCapable = 0x00000800;
constexpr u32 LoopOneRow = 0x00001000;
constexpr u32 LoopMultiOr = 0x00002000;
constexpr u32 LoopAutoIndex = 0x00004000;
constexpr u32 LoopSkipScan = 0x00008000;
constexpr u32 LoopUniqueWanted = 0x00010000;
constexpr u32 LoopPartialIndex = 0x00020000;
constexpr u32 LoopInEarlyExit = 0x00040000;
constexpr u32 LoopNullsLastSort = 0x00080000;
constexpr u32 LoopInSeekThenScan = 0x00100000;
constexpr u32 LoopTransitive = 0x00200000;
constexpr u32 LoopBloomFilter = 0x00400000;
constexpr u32 LoopSelfPrune = 0x00800000;
constexpr u32 LoopOmitOffset = 0x01000000;
constexpr u32 LoopViewScan = 0x02000000;
constexpr u32 LoopConstraint = LoopEq | LoopRange | LoopIn | LoopNull;
constexpr u32 LoopBothBounds = LoopUpperBound | LoopLowerBound;

// The probability value meaning "none given".
constexpr LogScale kNoTruthProb = 1;

// One analysed conjunct of a WHERE clause (or of an OR/AND sub-clause).
struct WhereTerm {
  Expr* expr;            // the conjunct (owned when TermDynamic)
  WhereClause* clause;
  LogScale truthProb;    // kNoTruthProb, or <= 0 from likelihood()
  u16 flags;             // Term*
  u16 opClass;           // Op* for indexable terms, else 0
  u8 nChild;
  int parent;            // index of the parent term in the same clause, -1
  int leftCursor;        // -1 when the left side is no usable column
  int leftColumn;        // column, -1 rowid, -2 indexed expression
  int vectorField;       // 0, or the 1-based field of a vector IN
  struct OrInfo* orInfo;    // TermOrInfo
  struct AndInfo* andInfo;  // TermAndInfo
  Bitmask prereqRight;
  Bitmask prereqAll;
};

struct WhereClause {
  WhereInfo* info;
  WhereClause* outer;
  u8 op;           // TK_AND or TK_OR
  u8 hasOr;
  int nTerm;
  int nSlot;
  int nBase;
  WhereTerm* terms;
  WhereTerm staticTerms[8];
};

struct OrInfo {
  WhereClause clause;
  Bitmask indexable;
};
struct AndInfo {
  WhereClause clause;
};

// Cursor numbers of the FROM items, one bit each in FROM order.
struct CursorMaskMap {
  int n;
  int cursors[kBitmaskBits];
};
Bitmask whereMaskOf(const CursorMaskMap* map, int cursor);

// One candidate access path for one FROM item.
struct WhereLoop {
  Bitmask prereq;
  Bitmask self;
  u8 fromIndex;
  u8 sortIndex;
  LogScale setupCost;
  LogScale runCost;
  LogScale rows;
  u16 eqColumns;
  u16 bottomColumns;  // columns in the lower bound
  u16 topColumns;     // columns in the upper bound
  u16 distinctColumns;
  Index* index;       // null for rowid loops and full table scans
  u32 flags;
  u16 nTerm;
  u16 nSkip;
  u16 nSlot;
  WhereTerm** terms;
  WhereTerm* staticTerms[3];
  WhereLoop* next;
};

struct WherePath {
  Bitmask mask;
  Bitmask revMask;
  LogScale rows;
  LogScale cost;
  LogScale unsortedCost;
  i8 orderedFlag;
  WhereLoop** loops;
};

// An IN operator driving a loop: its cursor and where its value is loaded.
struct InOperatorLoop {
  int cursor;
  int addrInTop;
  int endOp;        // Next, Prev or Noop
  int firstReg;
  int nPrefix;
};

// The right operand of a RIGHT or FULL JOIN: the keys of its rows that some row on the left
// matched, and the subroutine holding the inner loops and the body, which the unmatched-row pass
// calls once for each row nothing matched.
struct RightJoinState {
  int matchCursor;  // ephemeral index of matched row keys (rowid, or the primary key columns)
  int regBloom;     // Bloom filter of the same keys
  int regReturn;    // return address while the pass calls the subroutine, NULL otherwise
  int addrSubrtn;   // first instruction of the subroutine
  int endSubrtn;    // its Return
};

// One nested loop of the chosen plan, outermost first.
struct LoopLevel {
  WhereLoop* loop;
  int fromIndex;
  int tableCursor;
  int indexCursor;
  int breakLabel;
  int nextLabel;      // next IN combination (breakLabel without IN)
  int continueLabel;
  int addrFirst;      // first instruction after the head (LEFT JOIN NULL pass)
  int addrBody;
  int addrLikeRep;
  int regLikeRep;
  int matchFlag;      // LEFT JOIN match register, 0 when not on the right of a LEFT JOIN
  int regBloom;
  u8 tailOp;          // Next, Prev, Goto, Return or Noop
  int tailP1;
  int tailP2;
  int tailP3;
  u16 tailP5;
  Bitmask notReady;
  int nIn;
  InOperatorLoop* inLoops;
  Index* coveringIndex;  // multi-index OR with one shared index
  RightJoinState* rightJoin;  // the level is the right operand of a RIGHT JOIN, else null
  // Multi-index OR and skip-scan.
  int addrRetInit;    // Integer that presets the OR loop's return register (0: none)
  int addrSkip;       // skip-scan re-seek instruction (0: none)
  u8 bloomPulled;     // the Bloom filter was already checked by an outer level
  // NULLS LAST from an ascending index: the NULL entries are read by a second pass.
  int regNullPass;    // 1 during the pass over non-NULL values, 0 during the NULL pass (0: none)
  int labelNullPass;  // where the first pass ends
  int addrNullPass;   // the start of each pass
};

struct WhereInfo {
  Parse* parse;
  SrcList* from;
  ExprList* orderBy;
  ExprList* result;
  Select* select;
  int breakLabel;
  int continueLabel;
  int onePassCursors[2];
  u16 flags;
  int aux;
  LogScale limitEstimate;
  LogScale savedOuterRows;
  int nLevel;
  i8 orderBySatisfied;
  u8 onePass;
  u8 distinct;
  u8 deferredSeek;
  u8 orderedInnerLoop;
  u8 sorted;
  u8 untestedTerms;
  u8 onePassCovering;   // the first loop was covering before one pass made it read the table
  LogScale outRows;
  Bitmask revMask;
  int addrTop;
  int addrEndHeads;
  int minMaxEarlyOut;
  WhereClause clause;
  CursorMaskMap maskMap;
  WhereLoop* loops;
  void** freeList;      // allocations owned by the WhereInfo, freed with it
  int nFree;
  int nFreeSlot;
  LoopLevel levels[];   // nLevel entries
};

// The FROM item of a recursive CTE's recursive arm: a pseudo cursor holding the current row.
bool whereItemIsCurrentRow(const SrcItem* item);

// Term analysis (where_expr.cpp).
void tavrin3WhereClauseInit(WhereClause* clause, WhereInfo* info);
void tavrin3WhereClauseClear(WhereClause* clause);
void tavrin3WhereSplit(WhereClause* clause, Expr* expr, u8 op);
int whereClauseInsert(WhereClause* clause, Expr* expr, u16 flags);
void tavrin3WhereExprAnalyze(SrcList* from, WhereClause* clause);
Bitmask tavrin3WhereExprUsage(const CursorMaskMap* map, const Expr* expr);
Bitmask tavrin3WhereExprListUsage(const CursorMaskMap* map, const ExprList* list);

// Looks for a term on (cursor, column) whose class is in `ops` and whose prerequisites other
// than the right side are satisfied by `notReady`'s complement; for an index column the
// affinity and collation must suit `index` column `indexColumn`. Returns null when none.
WhereTerm* whereFindTerm(WhereClause* clause, int cursor, int column, Bitmask notReady, u16 ops,
                         Index* index, int indexColumn);

// Affinity and collation of index column j suit the term that would constrain it.
bool tavrin3WhereIndexColumnOk(Parse* parse, const WhereTerm* term, Index* index, int j);

// Planning (where_plan.cpp).
[[nodiscard]] int whereLoopAddAll(WhereInfo* info);

// Costs of an OR term's branches being combined: at most three (prerequisites, cost, rows).
struct OrCostSet {
  struct Entry {
    Bitmask prereq;
    LogScale runCost;
    LogScale rows;
  };
  int n;
  Entry entries[3];
};
// Keeps (prereq, cost, rows) in the set unless an entry already needs no more and costs no more.
void whereOrCostSetInsert(OrCostSet* set, Bitmask prereq, LogScale runCost, LogScale rows);

// State of the loop generators for one FROM item. With orSet set the candidates are only costed
// into it (an OR branch being planned in isolation); orBranch marks that planning.
struct LoopBuilder {
  WhereInfo* info;
  WhereClause* clause;
  WhereLoop* tmpl;
  int planLimit;
  bool limitWarned;
  OrCostSet* orSet;
  bool orBranch;
};
// Candidate loops over the table or its indexes for FROM item fromIndex (template's self and
// fromIndex already set); inserted through whereLoopInsert.
[[nodiscard]] int whereLoopAddBtree(LoopBuilder* b, int fromIndex, Bitmask prereq);
// Keeps or drops the template as a candidate; TAVRIN_DONE when the plan limit is spent.
[[nodiscard]] int whereLoopInsert(LoopBuilder* b, WhereLoop* tmpl);
// Candidate multi-index OR loops for the template's item (sql/where_or.cpp).
[[nodiscard]] int whereLoopAddOr(LoopBuilder* b, Bitmask prereq);
// Whether `term` may constrain FROM item `item` under the outer-join rule.
bool whereTermUsableForItem(const WhereTerm* term, const SrcItem* item);
[[nodiscard]] int wherePathSolver(WhereInfo* info, LogScale rowEstimate);

// Code (where_code.cpp).
void whereCodeOpenCursors(WhereInfo* info);
// Marks a term tested once the loop guarantees it (and its parent after its last child).
void whereDisableTerm(LoopLevel* level, WhereTerm* term);
// The head of a multi-index OR loop: one sub-loop per branch, each delivering its rows once to
// the body through a Gosub (sql/where_or.cpp).
void whereCodeMultiOrLoop(WhereInfo* info, int levelIndex, Bitmask notReady);
// Whether a covering loop leaves the table cursor unopened and unread.
bool whereLoopSkipsTable(const WhereInfo* info, const LoopLevel* level);
Bitmask whereCodeOneLoopStart(WhereInfo* info, int levelIndex, Bitmask notReady);
void whereCodeLoopEnd(WhereInfo* info);
int tavrin3WhereExplainOneScan(Parse* parse, SrcList* from, LoopLevel* level, u16 flags);

// RIGHT and FULL joins (where_right.cpp). Calls made by the loop code for a level whose item is
// RIGHT-joined, in the order the code is emitted:
// Opens the match table and its Bloom filter, sets the return register to NULL and gives up the
// ordered output (the unmatched rows come last). Called with the other cursor opens.
void whereRightJoinOpen(WhereInfo* info, LoopLevel* level);
// In the loop head after the ON terms: records the current row's key as matched.
void whereRightJoinRecordMatch(WhereInfo* info, LoopLevel* level);
// Starts the subroutine of the inner loops and the body (BeginSubrtn).
void whereRightJoinBeginSubroutine(WhereInfo* info, LoopLevel* level);
// At the level's continue label: the Return that ends the subroutine.
void whereRightJoinEndSubroutine(WhereInfo* info, LoopLevel* level);
// After all loop tails: the pass over the rows of level `levelIndex`'s item that nothing
// matched, with the cursors of the outer levels on NULL rows, each run through the subroutine.
void tavrin3WhereRightJoinLoop(WhereInfo* info, int levelIndex, LoopLevel* level);

// The current row of a recursive CTE is a pseudo cursor over a register, which NullRow does not
// hide: for NULLs the cursor is opened over no register, and afterwards over its own again.
// *reg and *nCol get the operands of the OpenPseudo that made `cursor`; false when none.
bool whereCurrentRowOpen(Vdbe* v, int cursor, int* reg, int* nCol);

// Owned allocation registry of the WhereInfo.
void* whereMalloc(WhereInfo* info, u64 n);
