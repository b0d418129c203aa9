// Pieces of CREATE and DROP shared between their files (sql/build*.cpp).
#pragma once

#include "sql/build.h"
#include "sql/where.h"  // tavrin3LogScale

// B-tree creation flags of CreateBtree.
inline constexpr int BTREE_INTKEY_FLAG = 1;   // a table with integer keys
inline constexpr int BTREE_BLOBKEY_FLAG = 2;  // an index (or WITHOUT ROWID table)

// Database of [name1.]name2 (name2 empty: name1 is the name, database being initialised or main);
// *unqual receives the object's own name token. -1 after an error ("unknown database %T").
int tavrin3TwoPartName(Parse* parse, const Token* name1, const Token* name2, const Token** unqual);
// OpenWrite of the schema table of iDb on cursor 0.
void tavrin3OpenSchemaTable(Parse* parse, int iDb);
// Appends e (owned) to t's default/generated expressions and points col at it.
void tavrin3AddColumnExpression(Parse* parse, Table* t, ColumnDef* col, Expr* e);
// Entry width estimate of an index.
void tavrin3EstimateIndexWidth(Index* index);
// The WITHOUT ROWID conversion of a finished table definition.
void tavrin3ConvertToWithoutRowid(Parse* parse, Table* t);
// Runs the parser over engine-formatted text inside the current compilation (nested statement).
void tavrin3RunNestedStatement(Parse* parse, const char* sql);

// Index kinds and table options (the values of sql/statements.h, which cannot share a file with
// the program header).
inline constexpr u8 kIndexKindDefault = 0, kIndexKindUnique = 1, kIndexKindPrimaryKey = 2;
inline constexpr int kTableOptWithoutRowid = 0x0080, kTableOptStrict = 0x10000;

// The statement entry points of sql/statements.h without their printing path
// (sql/build_entry.cpp forwards to these).
void tavrin3BuildStartTable(Parse* parse, const Token* name1, const Token* name2, int isTemp,
                            int isView, int isVirtual, int ifNotExists);
void tavrin3BuildAddColumn(Parse* parse, const Token* name, const Token* type);
void tavrin3BuildAddNotNull(Parse* parse, int onError);
void tavrin3BuildAddDefaultValue(Parse* parse, Expr* value, const char* start, const char* end);
void tavrin3BuildAddPrimaryKey(Parse* parse, ExprList* columns, int onError, int autoIncrement,
                               int sortOrder);
void tavrin3BuildAddCheckConstraint(Parse* parse, Expr* check, const char* start, const char* end);
void tavrin3BuildCreateForeignKey(Parse* parse, ExprList* fromColumns, const Token* to,
                                  ExprList* toColumns, int actions);
void tavrin3BuildDeferForeignKey(Parse* parse, int deferred);
void tavrin3BuildAddCollateType(Parse* parse, const Token* collation);
void tavrin3BuildAddGenerated(Parse* parse, Expr* value, const Token* storage);
void tavrin3BuildEndTable(Parse* parse, const Token* columnsEnd, const Token* end, int options,
                          Select* select);
void tavrin3BuildCreateView(Parse* parse, const Token* begin, const Token* name1,
                            const Token* name2, ExprList* columns, Select* select, int isTemp,
                            int ifNotExists);
void tavrin3BuildCreateIndex(Parse* parse, const Token* name1, const Token* name2,
                             SrcList* table, ExprList* columns, int onError, const Token* start,
                             Expr* where, int sortOrder, int ifNotExists, u8 kind);
void tavrin3BuildDropTable(Parse* parse, SrcList* name, int isView, int ifExists);
void tavrin3BuildDropIndex(Parse* parse, SrcList* name, int ifExists);
void tavrin3BuildReindex(Parse* parse, const Token* name1, const Token* name2);
