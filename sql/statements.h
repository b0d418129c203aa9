// Entry points of the code generators that the grammar actions call when they have recognised a
// statement or a part of one. Each takes ownership of the trees it is given. Errors are recorded
// on the Parse and stop the parser.
//
// With parse->treeOut set every entry point prints the trees there instead of compiling them
// (sql/tree_dump.h), which is how the parser's tests see what was built. Until a statement
// kind's code generator exists, its entry points (sql/pending_*.cpp) free what they are given
// and report "<kind> is not supported yet" from the call that completes the statement.
#pragma once

#include "core/token.h"
#include "sql/parse_ctx.h"
#include "sql/parse_tree.h"

// tavrin3Savepoint operations.
constexpr int SAVEPOINT_BEGIN = 0, SAVEPOINT_RELEASE = 1, SAVEPOINT_ROLLBACK = 2;
// Index kinds.
constexpr u8 INDEX_KIND_DEFAULT = 0, INDEX_KIND_UNIQUE = 1, INDEX_KIND_PRIMARY_KEY = 2;
// Table options (tavrin3TableOption, tavrin3EndTable).
constexpr int TABLE_OPT_WITHOUT_ROWID = 0x0080, TABLE_OPT_STRICT = 0x10000;

// Transactions: type is TK_DEFERRED, TK_IMMEDIATE or TK_EXCLUSIVE; end is TK_COMMIT or
// TK_ROLLBACK.
void tavrin3BeginTransaction(Parse* parse, int type);
void tavrin3EndTransaction(Parse* parse, int end);
void tavrin3Savepoint(Parse* parse, int op, const Token* name);

// CREATE TABLE and CREATE VIEW, in statement order. Names are [name1.]name2 where name2 may be
// empty. For tavrin3EndTable, columnsEnd is the "," before the table constraints (empty token
// without them) and end the closing ")"; both null for CREATE TABLE ... AS SELECT.
void tavrin3StartTable(Parse* parse, const Token* name1, const Token* name2, int isTemp, int isView,
                       int isVirtual, int ifNotExists);
void tavrin3AddColumn(Parse* parse, const Token* name, const Token* type);
void tavrin3AddNotNull(Parse* parse, int onError);
void tavrin3AddDefaultValue(Parse* parse, Expr* value, const char* start, const char* end);
void tavrin3AddPrimaryKey(Parse* parse, ExprList* columns, int onError, int autoIncrement,
                          int sortOrder);
void tavrin3AddCheckConstraint(Parse* parse, Expr* check, const char* start, const char* end);
void tavrin3CreateForeignKey(Parse* parse, ExprList* fromColumns, const Token* to,
                             ExprList* toColumns, int actions);
void tavrin3DeferForeignKey(Parse* parse, int deferred);
void tavrin3AddCollateType(Parse* parse, const Token* collation);
void tavrin3AddGenerated(Parse* parse, Expr* value, const Token* storage);
void tavrin3EndTable(Parse* parse, const Token* columnsEnd, const Token* end, int options,
                     Select* select);
// WITHOUT name must be WITHOUT ROWID and a bare name must be STRICT, else "unknown table
// option: %.*s". Returns the TABLE_OPT_* bit (0 after an error).
int tavrin3TableOption(Parse* parse, const Token* name, bool without);
void tavrin3CreateView(Parse* parse, const Token* begin, const Token* name1, const Token* name2,
                       ExprList* columns, Select* select, int isTemp, int ifNotExists);
// table null: a constraint index of the table under construction.
void tavrin3CreateIndex(Parse* parse, const Token* name1, const Token* name2, SrcList* table,
                        ExprList* columns, int onError, const Token* start, Expr* where,
                        int sortOrder, int ifNotExists, u8 kind);
void tavrin3DropTable(Parse* parse, SrcList* name, int isView, int ifExists);
void tavrin3DropIndex(Parse* parse, SrcList* name, int ifExists);
void tavrin3DropTrigger(Parse* parse, SrcList* name, int ifExists);

// Queries and data changes (the WITH of a data change has been pushed with tavrin3WithPush, the
// RETURNING attached with tavrin3AddReturning).
void tavrin3Select(Parse* parse, Select* select);
void tavrin3Insert(Parse* parse, SrcList* table, Select* select, IdList* columns, int onError,
                   Upsert* upsert);
void tavrin3Update(Parse* parse, SrcList* table, ExprList* set, Expr* where, int onError,
                   ExprList* orderBy, Expr* limit, Upsert* upsert, SrcList* from);
void tavrin3DeleteFrom(Parse* parse, SrcList* table, Expr* where, ExprList* orderBy, Expr* limit);

// Other commands.
void tavrin3Vacuum(Parse* parse, const Token* schema, Expr* into);
// value null: query the pragma; minus: the value was written with a leading "-".
void tavrin3Pragma(Parse* parse, const Token* name1, const Token* name2, const Token* value,
                   int minus);
void tavrin3Attach(Parse* parse, Expr* file, Expr* schema, Expr* key);
void tavrin3Detach(Parse* parse, Expr* schema);
void tavrin3Reindex(Parse* parse, const Token* name1, const Token* name2);
void tavrin3Analyze(Parse* parse, const Token* name1, const Token* name2);

// CREATE TRIGGER: time is TK_BEFORE, TK_AFTER or TK_INSTEAD; event STEP_INSERT, STEP_UPDATE or
// STEP_DELETE. all spans the text from the trigger name to END.
void tavrin3BeginTrigger(Parse* parse, const Token* name1, const Token* name2, int time, int event,
                         IdList* columns, SrcList* table, Expr* when, int isTemp, int ifNotExists);
void tavrin3FinishTrigger(Parse* parse, TriggerStep* steps, const Token* all);

// ALTER TABLE.
void tavrin3AlterRenameTable(Parse* parse, SrcList* table, const Token* newName);
void tavrin3AlterBeginAddColumn(Parse* parse, SrcList* table);
void tavrin3AlterFinishAddColumn(Parse* parse, const Token* end);
void tavrin3AlterDropColumn(Parse* parse, SrcList* table, const Token* column);
void tavrin3AlterRenameColumn(Parse* parse, SrcList* table, const Token* oldName,
                              const Token* newName);

// CREATE VIRTUAL TABLE: the module arguments arrive as text, one tavrin3VtabArgInit per argument
// followed by the tokens that make it up. end is the closing ")" (null without arguments).
void tavrin3VtabBeginParse(Parse* parse, const Token* name1, const Token* name2,
                           const Token* module, int ifNotExists);
void tavrin3VtabArgInit(Parse* parse);
void tavrin3VtabArgExtend(Parse* parse, const Token* token);
void tavrin3VtabFinishParse(Parse* parse, const Token* end);
