// The compilation context (Parse): what one run of the parser over one statement knows, the
// error it ends with, and everything it owns until the statement is compiled.
#pragma once

#include "core/token.h"
#include "core/types.h"

struct tavrin3_db;
struct tavrin3_str;
struct Expr;
struct ExprList;
struct Returning;
struct Select;
struct SrcList;
struct Table;
struct Trigger;
struct Vdbe;
struct With;

// Parse::parseMode
constexpr u8 PARSE_MODE_NORMAL = 0;
constexpr u8 PARSE_MODE_DECLARE_VTAB = 1;
constexpr u8 PARSE_MODE_RENAME = 2;
constexpr u8 PARSE_MODE_UNMAP = 3;

// One named parameter (":name", "@name", "$name", or "?NNN" for a numbered one) and its number.
struct ParamName {
  int number;
  char* name;  // as written, with its prefix character
};

struct Parse {
  tavrin3_db* db;
  Parse* outer;      // the compilation that started this nested one, or null
  char* errMsg;      // owned; null when there is no message
  int rc;            // TAVRIN_OK, an error code, or TAVRIN_DONE once the statement is compiled
  int nErr;
  // Parameters: the highest number in use and the names seen so far.
  int nVar;
  int nParamNames;
  ParamName* paramNames;
  u32 nSelect;       // select numbers are counted from 1 per compilation
  u8 parseMode;      // PARSE_MODE_*
  // Where the text comes from. They are separate because they grant different things:
  // `nested` is text the engine formatted itself (tavrin3NestedParse), the only text in which
  // register references "#N" are accepted; `readingSchema` is text read from a database file,
  // which is never trusted.
  u8 nested;         // depth of engine-formatted statements
  u8 readingSchema;
  u8 explain;        // 0, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  u8 hasCompound;    // a compound operator other than UNION ALL was seen
  u8 inTrigger;      // between the head and the end of CREATE TRIGGER
  int nMem;          // registers allocated by the code generator; bounds "#N"
  // The token being pushed and the one before it; grammar actions read them for source spans.
  Token lookahead;
  Token prevToken;
  const char* sql;   // start of the statement's text
  const char* tail;  // after the last token consumed
  Token constraintName;  // pending CONSTRAINT name of a column or table
  Token triggerName;     // start of the text stored for CREATE TRIGGER
  Token vtabArg;         // text of the module argument being collected
  Returning* returning;  // RETURNING of the statement, owned
  With** withs;          // WITH clauses of INSERT/UPDATE/DELETE statements, owned
  int nWiths;
  Table* newTable;       // table, view or virtual table under construction (code generators)
  Trigger* newTrigger;   // trigger under construction (code generators)
  // Set by tests and debugging tools: the statement entry points print the tree they are given
  // here instead of compiling it.
  tavrin3_str* treeOut;

  // Code generation. Each generator adds the fields it needs in its own section, so that the
  // generators can grow side by side.
  // ---------------------------------------------------------------- program and schema
  struct Vdbe* vdbe;     // the program being built (owned until the statement is compiled)
  int nTab;              // cursor slots allocated by the code generators
  int nLabel;            // labels made so far (label k is written ~k)
  int nLabelAlloc;       // capacity of labels
  int* labels;           // address of each resolved label, -1 until resolved
  int explainParent;     // address of the current parent Explain instruction, 0 for none
  int maxArgCount;       // largest argument count of a function call in the program
  u8 mayAbort;           // the statement may abort midway (needs a statement journal if it writes)
  u8 isMultiWrite;       // the statement writes more than one row or index
  // Databases the program uses (tavrin3CodeVerifySchema) and writes (tavrin3BeginWriteOperation);
  // tavrin3FinishCoding turns them into the prologue's Transaction instructions.
  u32 cookieMask;
  u32 writeMask;
  u8 checkSchema;        // a name was not found: the catalog may be stale (checked after a failure)
  u8 prepareFlags;       // TAVRIN_PREPARE_* of this compilation
  u8 disableLookaside;   // lookaside switched off for this compilation (PREPARE_PERSISTENT)
  struct Vdbe* reprepare;  // the statement being compiled again, or null
  // Called by tavrin3FinishCoding inside the prologue, after the Transaction instructions (the
  // expression coder sets it to code the constants it factored out of the body).
  void (*prologueHook)(Parse* parse);
  // ---------------------------------------------------------------- expressions and names
  // Temporary registers released for reuse (sql/expr_code.h): up to 8 single ones and one range.
  u8 nTempReg;
  int tempReg[8];
  int nRangeReg;
  int rangeRegStart;
  // Constant factoring: while okConstFactor is set, constant expressions are coded once into the
  // prologue instead of in the body; constExprs holds them, each item's u.reg its register and
  // ELIST_Reusable on items an equal constant may share.
  u8 okConstFactor;
  ExprList* constExprs;
  // Where the row of a CHECK constraint, generated column or index expression comes from while
  // it is coded: 0 a FROM item's cursor as usual; > 0 cursor iSelfTab - 1; < 0 registers, column
  // at storage position k in -iSelfTab + k and the rowid in -iSelfTab - 1.
  int iSelfTab;
  int nHeight;            // running expression height checked against the depth limit
  // CREATE TABLE / CREATE INDEX code generation.
  Token nameToken;        // the name of the object being created (start of its stored text)
  int regRowid;           // rowid of the new schema-table row
  int regRoot;            // root page of the new table's B-tree
  int addrCrTab;          // address of the table's CreateBtree instruction
  u8 pkSortOrder;         // sort order of an INTEGER PRIMARY KEY column
  u8 codingTrigger;       // a trigger program is being coded (RAISE is allowed)
  // While a trigger program is compiled: the table it fires on and its event (TK_INSERT,
  // TK_UPDATE, TK_DELETE); "new" and "old" name that table's row (TK_TRIGGER nodes).
  Table* triggerTable;
  u8 triggerOp;
  With* withScope;        // WITH clauses in scope while FROM clauses are expanded (innermost)
  struct Cte* cteBeingExpanded;  // guards against a CTE that refers to itself
  const char* cteErrorFormat;    // the message such a reference gets ("circular reference: %s")
  // Subqueries coded as subroutines: the node, the address after its BeginSubrtn and the
  // register holding the return address; searched by tavrin3CodeSubselect and the IN code.
  struct SubroutineRecord* subroutines;
  int nSubroutine;
  // ---------------------------------------------------------------- SELECT and the planner
  i16 nQueryLoop;            // LogScale of the times the code being planned will run
  u8 columnNamesSet;         // result-column names of the statement are set
  struct AggInfo* aggInfo;   // innermost aggregate query whose values are being coded
  // While the recursive arms of a recursive CTE are expanded: the CTE and the table its
  // self-references read (the rows found so far, one at a time).
  struct Cte* recursiveCte;
  Table* recursiveCteTable;
  // FROM-clause subqueries coded so far (sql/select_from.cpp), found by their cursor by the
  // loop code: co-routine registers, filler subroutines, shared tables. Owned.
  struct FromSubqueryCode* fromCode;
  int nFromCode;
  // Depth of RIGHT JOIN subroutines the code being emitted is inside (the inner loops and body
  // of a RIGHT JOIN's right operand, also called by its unmatched-row pass).
  u8 withinRJSubrtn;
  // ---------------------------------------------------------------- INSERT, UPDATE, DELETE
  struct DmlContext* dml;  // the data change being compiled (upsert, RETURNING), or null
};

// Prepares `parse` for a compilation on db (non-null); everything else is empty.
void tavrin3ParseInit(Parse* parse, tavrin3_db* db);
// Frees everything the compilation still owns, including its message. Leaves parse empty.
void tavrin3ParseCleanup(Parse* parse);

// Records a compilation error: one more error and, for the first error only, code TAVRIN_ERROR
// with the formatted message (%T and %S allowed); later errors only count. Out of memory while
// formatting leaves TAVRIN_NO_MEMORY without text.
void tavrin3ErrorMsg(Parse* parse, const char* format, ...);
// A numbered parameter ("?NNN", the token `z`/`n` as written) was given `number`: the name is
// recorded unless that number already has one. Out of memory fails the compilation
// (TAVRIN_NO_MEMORY); returns false then.
[[nodiscard]] bool tavrin3ParseRecordNumberedParam(Parse* parse, int number, const char* z, unsigned n);
// Called when a statement has been handed to its code generator: marks the compilation done
// (TAVRIN_DONE) unless an error was recorded.
void tavrin3ParseFinishStatement(Parse* parse);

// End of a token's text.
inline const char* tavrin3TokenEnd(Token t) { return t.z ? t.z + t.n : nullptr; }
