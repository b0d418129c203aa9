// Printing of the statement entry points for the parser's tests (sql/tree_dump.cpp). Every
// entry point of sql/statements.h begins with "if (parse->treeOut) return tavrin3DumpX(...);"
// and a statement kind that has no code generator yet forwards to its tavrin3DumpX always.
// Each takes ownership of the trees it is given, like the entry point it stands for.
#pragma once

#include "sql/statements.h"

void tavrin3DumpBeginTransaction(Parse* parse, int type);
void tavrin3DumpEndTransaction(Parse* parse, int end);
void tavrin3DumpSavepoint(Parse* parse, int op, const Token* name);
void tavrin3DumpStartTable(Parse* parse, const Token* name1, const Token* name2, int isTemp, int isView,
                           int isVirtual, int ifNotExists);
void tavrin3DumpAddColumn(Parse* parse, const Token* name, const Token* type);
void tavrin3DumpAddNotNull(Parse* parse, int onError);
void tavrin3DumpAddDefaultValue(Parse* parse, Expr* value, const char* start, const char* end);
void tavrin3DumpAddPrimaryKey(Parse* parse, ExprList* columns, int onError, int autoIncrement, int sortOrder);
void tavrin3DumpAddCheckConstraint(Parse* parse, Expr* check, const char* start, const char* end);
void tavrin3DumpCreateForeignKey(Parse* parse, ExprList* fromColumns, const Token* to, ExprList* toColumns,
                                 int actions);
void tavrin3DumpDeferForeignKey(Parse* parse, int deferred);
void tavrin3DumpAddCollateType(Parse* parse, const Token* collation);
void tavrin3DumpAddGenerated(Parse* parse, Expr* value, const Token* storage);
void tavrin3DumpEndTable(Parse* parse, const Token* columnsEnd, const Token* end, int options,
                         Select* select);
void tavrin3DumpCreateView(Parse* parse, const Token* begin, const Token* name1, const Token* name2,
                           ExprList* columns, Select* select, int isTemp, int ifNotExists);
void tavrin3DumpCreateIndex(Parse* parse, const Token* name1, const Token* name2, SrcList* table,
                            ExprList* columns, int onError, const Token* start, Expr* where, int sortOrder,
                            int ifNotExists, u8 kind);
void tavrin3DumpDropTable(Parse* parse, SrcList* name, int isView, int ifExists);
void tavrin3DumpDropIndex(Parse* parse, SrcList* name, int ifExists);
void tavrin3DumpDropTrigger(Parse* parse, SrcList* name, int ifExists);
void tavrin3DumpSelect(Parse* parse, Select* select);
void tavrin3DumpInsert(Parse* parse, SrcList* table, Select* select, IdList* columns, int onError,
                       Upsert* upsert);
void tavrin3DumpUpdate(Parse* parse, SrcList* table, ExprList* set, Expr* where, int onError,
                       ExprList* orderBy, Expr* limit, Upsert* upsert, SrcList* from);
void tavrin3DumpDeleteFrom(Parse* parse, SrcList* table, Expr* where, ExprList* orderBy, Expr* limit);
void tavrin3DumpVacuum(Parse* parse, const Token* schema, Expr* into);
void tavrin3DumpPragma(Parse* parse, const Token* name1, const Token* name2, const Token* value, int minus);
void tavrin3DumpAttach(Parse* parse, Expr* file, Expr* schema, Expr* key);
void tavrin3DumpDetach(Parse* parse, Expr* schema);
void tavrin3DumpReindex(Parse* parse, const Token* name1, const Token* name2);
void tavrin3DumpAnalyze(Parse* parse, const Token* name1, const Token* name2);
void tavrin3DumpBeginTrigger(Parse* parse, const Token* name1, const Token* name2, int time, int event,
                             IdList* columns, SrcList* table, Expr* when, int isTemp, int ifNotExists);
void tavrin3DumpFinishTrigger(Parse* parse, TriggerStep* steps, const Token* all);
void tavrin3DumpAlterRenameTable(Parse* parse, SrcList* table, const Token* newName);
void tavrin3DumpAlterBeginAddColumn(Parse* parse, SrcList* table);
void tavrin3DumpAlterFinishAddColumn(Parse* parse, const Token* end);
void tavrin3DumpAlterDropColumn(Parse* parse, SrcList* table, const Token* column);
void tavrin3DumpAlterRenameColumn(Parse* parse, SrcList* table, const Token* oldName, const Token* newName);
void tavrin3DumpVtabBeginParse(Parse* parse, const Token* name1, const Token* name2, const Token* module,
                               int ifNotExists);
void tavrin3DumpVtabArgInit(Parse* parse);
void tavrin3DumpVtabArgExtend(Parse* parse, const Token* token);
void tavrin3DumpVtabFinishParse(Parse* parse, const Token* end);
