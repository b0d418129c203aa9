// Pieces of name resolution shared between its files (sql/resolve_*.cpp).
#pragma once

#include "sql/resolve.h"

struct FunctionDef;

// Resolves *pe (which may be replaced) / every item of list in scope sc. Nonzero on error.
int tavrin3ResolveExprInScope(ResolveScope* sc, Expr** pe);
int tavrin3ResolveListInScope(ResolveScope* sc, ExprList* list);
// Resolves the window of call e (named windows, frame rules of the ranking functions) and links
// it to the SELECT of the scope.
int tavrin3ResolveWindow(ResolveScope* sc, Expr* e, Window* win, FunctionDef* def);
// Number of scopes between sc and the innermost one whose FROM provides a column used in the
// aggregate call e (0 when it uses none).
int tavrin3AggregateDepth(ResolveScope* sc, Expr* e);
// "CHECK constraints", "generated columns", "partial index WHERE clauses", "index expressions".
const char* tavrin3SelfRefContextName(u32 flags);
// Gives `to` the tree of `from` (freeing to's old children and the `from` node).
void tavrin3ExprReplaceContents(tavrin3_db* db, Expr* to, Expr* from);

// Whether e contains an aggregate call.
bool tavrin3ExprHasAggregate(Expr* e);
// With CTEs: the WITH clauses in scope while a SELECT is expanded, innermost first.
