// Parse trees: the nodes the grammar actions build and the code generators consume.
//
// Every node is allocated through the connection (lookaside first) and owned by exactly one
// parent; the *Delete functions free a node with everything below it and accept null. Token text
// kept by an expression node lives in the node's own allocation, right after the node.
#pragma once

#include "core/token.h"
#include "core/types.h"
#include "sql/tokens.h"

struct tavrin3_db;
struct Parse;
struct Select;
struct ExprList;
struct SrcList;
struct IdList;
struct Window;
struct With;
struct Upsert;
struct Table;
struct Index;
struct Schema;
struct Trigger;

// Node kinds (Expr::op) are the TK_* codes of sql/tokens.h.

// Expr::flags. The parser sets the ones marked (p); the rest belong to later stages but are
// reserved here so that nobody reuses a bit.
constexpr u32 EP_OuterOn = 0x00000001;
constexpr u32 EP_InnerOn = 0x00000002;
constexpr u32 EP_Distinct = 0x00000004;     // (p) f(DISTINCT ...)
constexpr u32 EP_HasFunc = 0x00000008;      // (p) the tree contains a function call
constexpr u32 EP_Agg = 0x00000010;
constexpr u32 EP_DblQuoted = 0x00000080;    // (p) the dequoted token used double quotes
constexpr u32 EP_InfixFunc = 0x00000100;    // (p) LIKE, GLOB, REGEXP, MATCH rewritten as a call
constexpr u32 EP_Collate = 0x00000200;      // (p) the tree contains a COLLATE
constexpr u32 EP_IntValue = 0x00000800;     // (p) value.intValue holds the literal
constexpr u32 EP_xIsSelect = 0x00001000;    // (p) listOrSelect is a Select
constexpr u32 EP_Win = 0x00008000;
constexpr u32 EP_Subquery = 0x00400000;     // (p) the tree contains a subquery
constexpr u32 EP_Leaf = 0x00800000;         // (p) no children
constexpr u32 EP_WinFunc = 0x01000000;      // (p) windowOrTable.window is the call's window
constexpr u32 EP_Quoted = 0x04000000;       // (p) the token was quoted and has been dequoted
constexpr u32 EP_IsTrue = 0x10000000;       // (p)
constexpr u32 EP_IsFalse = 0x20000000;      // (p)
constexpr u32 EP_FromDDL = 0x40000000;
// What a new operator node takes over from its operands.
constexpr u32 EP_Propagate = EP_Collate | EP_Subquery | EP_HasFunc;

// Bit of tavrin3_db::optimizationFlags: window-function optimisations are off.
constexpr u32 kOptWindowFunc = 0x02;

// Conflict actions (ON CONFLICT, OR ..., RAISE).
enum : u8 {
  OE_None = 0, OE_Rollback = 1, OE_Abort = 2, OE_Fail = 3, OE_Ignore = 4, OE_Replace = 5,
  OE_Restrict = 6, OE_SetNull = 7, OE_SetDflt = 8, OE_Cascade = 9, OE_Default = 11,
};

struct Expr {
  u8 op;
  char affinity;
  u8 op2;
  u32 flags;
  union {
    char* token;  // zero-terminated text in the node's allocation
    int intValue;  // EP_IntValue
  } value;
  Expr* left;
  Expr* right;
  union {
    ExprList* list;
    Select* select;  // EP_xIsSelect
  } listOrSelect;
  int height;
  int cursor;
  i16 column;
  i16 aggIndex;
  union {
    Window* window;  // EP_WinFunc
    Table* table;
  } windowOrTable;
  union {
    int join;
    int offset;
  } joinOrOffset;
};

// ExprListItem::sortFlags
constexpr u8 SORT_Desc = 0x01;
constexpr u8 SORT_BigNull = 0x02;  // NULLs come after the other values
// ExprListItem::itemFlags
constexpr u16 ELIST_NameSpan = 0x0001;   // name is the source text of the expression
constexpr u16 ELIST_NameTabCol = 0x0002; // name is "table.column"
constexpr u16 ELIST_NullsWritten = 0x0004;  // NULLS FIRST or NULLS LAST was written
// Sort order values handed to tavrin3ExprListSetSortOrder.
constexpr int SORT_ORDER_UNDEFINED = -1;
constexpr int SORT_ORDER_ASC = 0;
constexpr int SORT_ORDER_DESC = 1;

struct ExprListItem {
  Expr* expr;
  char* name;
  u8 sortFlags;
  u16 itemFlags;
  union {
    struct {
      u16 orderByCol;
      u16 alias;
    } x;
    int reg;
  } u;
};

struct ExprList {
  int count;
  int capacity;
  ExprListItem items[];
};

// Select::op is one of EK_SELECT or the compound token codes below.
constexpr u8 SELECT_UNION = 134, SELECT_ALL = 135, SELECT_EXCEPT = 136, SELECT_INTERSECT = 137;
// Select::flags
constexpr u32 SF_Distinct = 0x00000001;
constexpr u32 SF_All = 0x00000002;
constexpr u32 SF_Values = 0x00000200;
constexpr u32 SF_MultiValue = 0x00000400;
constexpr u32 SF_NestedFrom = 0x00000800;

struct Select {
  u8 op;
  i16 selectRowEst;
  u32 flags;
  int limitReg;
  int offsetReg;
  u32 selectId;
  int addrOpenEphemeral[2];
  ExprList* result;
  SrcList* from;
  Expr* where;
  ExprList* groupBy;
  Expr* having;
  ExprList* orderBy;
  Select* prior;
  Select* next;
  Expr* limit;
  With* with;
  Window* windows;     // window-function calls of this SELECT (filled by later stages)
  Window* windowDefs;  // WINDOW clause
};

// Join-type bits (SrcItem::joinType).
constexpr u8 JT_INNER = 0x01, JT_CROSS = 0x02, JT_NATURAL = 0x04, JT_LEFT = 0x08,
             JT_RIGHT = 0x10, JT_OUTER = 0x20, JT_ERROR = 0x80;
// Set on every item to the left of the last RIGHT-joined item of a FROM list (by join
// processing): such an item's rows may be null-extended by the RIGHT JOIN.
constexpr u8 JT_LTORJ = 0x40;
// SrcItem::itemFlags
constexpr u16 SRC_NotIndexed = 0x0001;
constexpr u16 SRC_IndexedBy = 0x0002;
constexpr u16 SRC_TabFunc = 0x0004;
constexpr u16 SRC_Using = 0x0400;
constexpr u16 SRC_NestedFrom = 0x2000;

struct SrcItem {
  Schema* schema;
  char* database;
  char* name;
  char* alias;
  Table* table;
  Select* select;
  u8 joinType;
  u16 itemFlags;
  int cursor;
  union {
    Expr* on;
    IdList* usingList;  // SRC_Using
  } onOrUsing;
  u64 colUsed;
  union {
    char* indexedBy;     // SRC_IndexedBy
    ExprList* funcArgs;  // SRC_TabFunc
  } indexedOrArgs;
  Index* index;
};

struct SrcList {
  int count;
  int capacity;
  SrcItem items[];
};

struct IdList {
  int count;
  struct Item {
    char* name;
  } items[];
};

constexpr u8 CTE_MatAny = 0, CTE_MatYes = 1, CTE_MatNo = 2;
struct Cte {
  char* name;
  ExprList* columns;
  Select* select;
  u8 materialize;
};

struct With {
  int count;
  With* outer;  // the enclosing WITH while code is generated (later stages)
  Cte ctes[];
};

// Frame bound kinds share their code with the keyword.
constexpr u8 FRAME_ROWS = 76, FRAME_RANGE = 89, FRAME_GROUPS = 92;
constexpr u8 BOUND_CURRENT = 85, BOUND_FOLLOWING = 86, BOUND_PRECEDING = 88, BOUND_UNBOUNDED = 90;
constexpr u8 EXCLUDE_NONE = 0, EXCLUDE_NO_OTHERS = 66, EXCLUDE_CURRENT_ROW = 85, EXCLUDE_TIES = 94,
             EXCLUDE_GROUP = 146;

struct Window {
  char* name;
  char* baseName;
  ExprList* partition;
  ExprList* orderBy;
  u8 frameUnit;
  u8 startType;
  u8 endType;
  u8 exclude;
  u8 implicitFrame;
  Expr* start;
  Expr* end;
  Expr* filter;
  Window* next;     // next definition of a WINDOW clause
  Expr* owner;      // the function call this window belongs to (later stages)
};

struct Upsert {
  ExprList* target;
  Expr* targetWhere;
  ExprList* set;
  Expr* where;
  Upsert* next;
  u8 isDoUpdate;
};

struct Returning {
  ExprList* list;
};

// TriggerStep::op
constexpr u8 STEP_INSERT = 127, STEP_DELETE = 128, STEP_UPDATE = 129, STEP_SELECT = 138;

struct TriggerStep {
  u8 op;
  u8 conflict;
  Trigger* trigger;
  char* target;
  Select* select;
  Expr* where;
  ExprList* set;
  IdList* columns;
  Upsert* upsert;
  SrcList* from;
  char* text;
  TriggerStep* next;
  TriggerStep* last;  // valid on the first step of a list while it is built
};

// Values of the grammar that carry two parts.
struct FrameBound {
  int type;
  Expr* expr;
};
struct OnOrUsing {
  Expr* on;
  IdList* usingList;
};
// The prefix of a FROM term: the terms so far and the join operator before the next one.
struct SrcPrefix {
  SrcList* list;
  int joinType;
};
struct TriggerEvent {
  int op;
  IdList* columns;
};
