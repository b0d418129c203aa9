// Builders and destructors of the parse-tree nodes (sql/parse_tree.h). The grammar actions use
// them, and so do the later stages that make or rewrite trees.
//
// Ownership rule for every builder that takes node arguments: the arguments are consumed. On
// success they are linked into the result; on failure (out of memory, or an error recorded on the
// Parse) they are freed and the result is null or the unchanged list. Token arguments are
// borrowed: their text is copied.
#pragma once

#include "core/token.h"
#include "core/types.h"
#include "sql/parse_ctx.h"
#include "sql/parse_tree.h"

// ---- expressions
// A node of kind op with the token's text copied into the same allocation (token may be null).
// An integer literal that fits 32 bits keeps its value instead (EP_IntValue). With dequote set,
// a quoted token loses its quotes and the node is marked EP_Quoted (and EP_DblQuoted for ").
Expr* tavrin3ExprAlloc(tavrin3_db* db, int op, const Token* token, int dequote);
// As tavrin3ExprAlloc with zero-terminated text (may be null).
Expr* tavrin3Expr(tavrin3_db* db, int op, const char* text);
// An operator node over left and right (either may be null; with neither it is a leaf); checks
// the expression depth limit.
Expr* tavrin3PExpr(Parse* parse, int op, Expr* left, Expr* right);
// Links left and right under e and sets its height and propagated flags; e null frees them.
void tavrin3ExprAttachSubtrees(Parse* parse, Expr* e, Expr* left, Expr* right);
// Recomputes e's height (1 + the highest child, list element or subquery term), takes over the
// children's EP_Propagate flags and clears EP_Leaf when e has a child; reports "Expression tree
// is too large (maximum depth %d)".
void tavrin3ExprSetHeightAndFlags(Parse* parse, Expr* e);
// left AND right; either may be null (the other is returned).
Expr* tavrin3ExprAnd(Parse* parse, Expr* left, Expr* right);
// A call of the function named by `name`; args may be null (f() and f(*)). More arguments than the
// function-argument limit: "too many arguments on function %T".
Expr* tavrin3ExprFunction(Parse* parse, ExprList* args, const Token* name, int distinct);
// LIKE, GLOB, REGEXP, MATCH as infix calls op(pattern, subject[, escape]); bit 31 of op->n
// records a NOT before the operator and wraps the call in NOT.
Expr* tavrin3ExprLike(Parse* parse, const Token* op, Expr* subject, Expr* pattern, Expr* escape);
// x -> y and x ->> y as calls of the functions "->" and "->>".
Expr* tavrin3ExprArrow(Parse* parse, const Token* op, Expr* left, Expr* right);
// A parameter token ("?", "?NNN", ":name", "@name", "$name", "#N") numbered as the rules say.
Expr* tavrin3ExprVariable(Parse* parse, const Token* token);
// e COLLATE name.
Expr* tavrin3ExprAddCollateToken(Parse* parse, Expr* e, const Token* name, int dequote);
// The scalar subquery (op TK_SELECT) or EXISTS (op TK_EXISTS) over select.
Expr* tavrin3ExprSubquery(Parse* parse, int op, Select* select);
// left [NOT] IN (list), with the rewrites of the empty list, of one constant element and of
// vectors. notIn wraps the result in NOT.
Expr* tavrin3ExprInList(Parse* parse, Expr* left, ExprList* list, int notIn);
// left [NOT] IN (select).
Expr* tavrin3ExprInSelect(Parse* parse, Expr* left, Select* select, int notIn);
// left [NOT] IN name[.name][(args)]: IN over SELECT * of the table or table-valued function.
Expr* tavrin3ExprInTable(Parse* parse, Expr* left, const Token* name1, const Token* name2,
                         ExprList* args, int notIn);
// CASE [operand] WHEN ... THEN ... [ELSE ...] END; pairs holds WHEN, THEN, WHEN, THEN, ...
Expr* tavrin3ExprCase(Parse* parse, Expr* operand, ExprList* pairs, Expr* elseExpr);
// RAISE(IGNORE) (message null) or RAISE(action, message).
Expr* tavrin3ExprRaise(Parse* parse, int action, const Token* message);
// Turns an identifier node spelled TRUE or FALSE (any case) into the boolean literal; returns
// whether it did.
bool tavrin3ExprIdToTrueFalse(Expr* e);
// Frees e and everything below it (null ok).
void tavrin3ExprDelete(tavrin3_db* db, Expr* e);
// Affinity letter of a declared type ("A" BLOB ... "E" REAL); null text is BLOB.
char tavrin3AffinityType(const char* type);

// ---- expression lists
// Appends e (may be null) to list (null: a new list with room for 4). Out of memory frees both.
ExprList* tavrin3ExprListAppend(Parse* parse, ExprList* list, Expr* e);
// The two halves of tavrin3ExprListAppend: a new list, and appending to a full one (doubles).
ExprList* tavrin3ExprListAppendNew(tavrin3_db* db, Expr* e);
ExprList* tavrin3ExprListAppendGrow(tavrin3_db* db, ExprList* list, Expr* e);
// Names the last item (dequoted when asked).
void tavrin3ExprListSetName(Parse* parse, ExprList* list, const Token* name, int dequote);
// Names the last item after its source text [start, end), trailing white space removed.
void tavrin3ExprListSetSpan(Parse* parse, ExprList* list, const char* start, const char* end);
// Sort order of the last item: order SORT_ORDER_*; nulls SORT_ORDER_ASC for NULLS FIRST,
// SORT_ORDER_DESC for NULLS LAST, or SORT_ORDER_UNDEFINED.
void tavrin3ExprListSetSortOrder(ExprList* list, int order, int nulls);
// UPDATE ... SET (a, b) = expr: one item per column, each taking its part of expr.
// "%d columns assigned %d values" when a row value has the wrong size.
ExprList* tavrin3ExprListAppendVector(Parse* parse, ExprList* list, IdList* columns, Expr* expr);
// A column name of a view, CTE, foreign key or index (collate may be empty, order SORT_ORDER_*).
ExprList* tavrin3ExprListAppendName(Parse* parse, ExprList* list, const Token* name,
                                    const Token* collate, int order);
void tavrin3ExprListDelete(tavrin3_db* db, ExprList* list);

// ---- identifier lists
IdList* tavrin3IdListAppend(Parse* parse, IdList* list, const Token* name);
void tavrin3IdListDelete(tavrin3_db* db, IdList* list);

// ---- FROM clauses
// Appends the table [name1.]name2 (name2 empty: name1 is the table; both null: appends nothing,
// giving an empty list when list is null).
SrcList* tavrin3SrcListAppend(Parse* parse, SrcList* list, const Token* name1, const Token* name2);
// Appends a FROM term: the table [name1.]name2 as in tavrin3SrcListAppend, or (subquery
// non-null) a subquery, with alias and ON/USING. ON or USING on the first term: "a JOIN clause is
// required before %s".
SrcList* tavrin3SrcListAppendFromTerm(Parse* parse, SrcPrefix prefix, const Token* name1,
                                      const Token* name2, const Token* alias, Select* subquery,
                                      OnOrUsing* onUsing);
// A parenthesised join "( terms ) alias": becomes the subquery SELECT * FROM (terms), marked as a
// nested FROM.
SrcList* tavrin3SrcListAppendNested(Parse* parse, SrcPrefix prefix, SrcList* inner,
                                    const Token* alias, OnOrUsing* onUsing);
void tavrin3SrcListSetAlias(Parse* parse, SrcList* list, const Token* alias);
// INDEXED BY name, or NOT INDEXED ({null, 1}); the empty token does nothing. Last term.
void tavrin3SrcListIndexedBy(Parse* parse, SrcList* list, const Token* indexedBy);
// Table-valued-function arguments of the last term.
void tavrin3SrcListFuncArgs(Parse* parse, SrcList* list, ExprList* args);
// Join type of up to three join words (b, c may be null); "unknown join type: %T%s%T%s%T".
int tavrin3JoinType(Parse* parse, const Token* a, const Token* b, const Token* c);
void tavrin3SrcListDelete(tavrin3_db* db, SrcList* list);
void tavrin3OnOrUsingClear(tavrin3_db* db, OnOrUsing* onUsing);

// ---- SELECT
// A SELECT core. result null: a single "*"; from null: an empty FROM list.
Select* tavrin3SelectNew(Parse* parse, ExprList* result, SrcList* from, Expr* where,
                         ExprList* groupBy, Expr* having, ExprList* orderBy, u32 flags,
                         Expr* limit);
// Adds one row to a VALUES list: the row is a new Select joined by UNION ALL to the last one.
Select* tavrin3SelectValuesRow(Parse* parse, Select* prior, ExprList* row);
// left op right (op SELECT_UNION ... SELECT_INTERSECT). ORDER BY or LIMIT on left: "%s clause
// should come after %s not before".
Select* tavrin3SelectCompound(Parse* parse, Select* left, int op, Select* right);
// Puts a WITH clause on the outermost SELECT.
Select* tavrin3SelectAttachWith(Parse* parse, Select* select, With* with, int recursive);
// Puts a WINDOW clause on a SELECT.
void tavrin3SelectAttachWindows(Parse* parse, Select* select, Window* windows);
// Frees a whole compound (through prior) with everything below it.
void tavrin3SelectDelete(tavrin3_db* db, Select* select);

// ---- WITH
Cte* tavrin3CteNew(Parse* parse, const Token* name, ExprList* columns, Select* select, u8 mat);
void tavrin3CteDelete(tavrin3_db* db, Cte* cte);
// Appends cte (consumed) to with; a repeated name: "duplicate WITH table name: %s".
With* tavrin3WithAdd(Parse* parse, With* with, Cte* cte);
// Hands the WITH of an INSERT, UPDATE or DELETE to the compilation, which frees it at the end.
void tavrin3WithPush(Parse* parse, With* with, int freeIt);
void tavrin3WithDelete(tavrin3_db* db, With* with);

// ---- windows
// A window with its frame: unit 0 means no frame was written (RANGE, implicit); exclude -1 means
// no EXCLUDE was written. An invalid frame is refused with the unsupported-frame error.
Window* tavrin3WindowAlloc(Parse* parse, int unit, int startType, Expr* start, int endType,
                           Expr* end, int exclude);
// Completes a window definition (frame from tavrin3WindowAlloc).
Window* tavrin3WindowAssemble(Parse* parse, Window* frame, ExprList* partition,
                              ExprList* orderBy, const Token* base);
// Sets the name of a WINDOW definition or of OVER name.
void tavrin3WindowSetName(Parse* parse, Window* window, const Token* name);
// A FILTER clause without OVER.
Window* tavrin3WindowFilterOnly(Parse* parse, Expr* filter);
// Appends window to the definitions of a WINDOW clause.
Window* tavrin3WindowChain(Parse* parse, Window* list, Window* window);
// Gives a function call its window; "DISTINCT is not supported for window functions".
void tavrin3WindowAttach(Parse* parse, Expr* call, Window* window);
void tavrin3WindowDelete(tavrin3_db* db, Window* window);
void tavrin3WindowListDelete(tavrin3_db* db, Window* window);
// Frame unit of a FILTER-only window.
constexpr u8 FRAME_FILTER_ONLY = 166;

// ---- upsert and RETURNING
Upsert* tavrin3UpsertNew(tavrin3_db* db, ExprList* target, Expr* targetWhere, ExprList* set,
                         Expr* where, Upsert* next);
void tavrin3UpsertDelete(tavrin3_db* db, Upsert* upsert);
// Attaches the RETURNING list to the compilation; "cannot use RETURNING in a trigger".
void tavrin3AddReturning(Parse* parse, ExprList* list);

// ---- trigger steps (the text of each is taken from [start, end))
TriggerStep* tavrin3TriggerUpdateStep(Parse* parse, const Token* table, SrcList* from,
                                      ExprList* set, Expr* where, int conflict,
                                      const char* start, const char* end);
TriggerStep* tavrin3TriggerInsertStep(Parse* parse, const Token* table, IdList* columns,
                                      Select* select, int conflict, Upsert* upsert,
                                      const char* start, const char* end);
TriggerStep* tavrin3TriggerDeleteStep(Parse* parse, const Token* table, Expr* where,
                                      const char* start, const char* end);
TriggerStep* tavrin3TriggerSelectStep(Parse* parse, Select* select, const char* start,
                                      const char* end);
// Appends step to list (either may be null).
TriggerStep* tavrin3TriggerStepChain(TriggerStep* list, TriggerStep* step);
void tavrin3TriggerStepDelete(tavrin3_db* db, TriggerStep* steps);

// ---- names
// A copy of the token's text in connection memory, dequoted; null for a null token.
char* tavrin3NameFromToken(tavrin3_db* db, const Token* token);
// Removes the quotes of a quoted name in place ("", '', ``, []), collapsing doubled quotes.
void tavrin3Dequote(char* z);
