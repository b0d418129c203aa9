// Statement entry points whose code generator is not built yet: CREATE and DROP of tables, views and indexes.
// Each forwards to its printed form, which frees the trees and reports "<kind> is not
// supported yet". The code generator that lands replaces its entries here and deletes the file
// when it is empty.
#include "sql/tree_dump.h"

void tavrin3StartTable(Parse* parse, const Token* name1, const Token* name2, int isTemp, int isView,
                       int isVirtual, int ifNotExists) {
  tavrin3DumpStartTable(parse, name1, name2, isTemp, isView, isVirtual, ifNotExists);
}

void tavrin3AddColumn(Parse* parse, const Token* name, const Token* type) {
  tavrin3DumpAddColumn(parse, name, type);
}

void tavrin3AddNotNull(Parse* parse, int onError) {
  tavrin3DumpAddNotNull(parse, onError);
}

void tavrin3AddDefaultValue(Parse* parse, Expr* value, const char* start, const char* end) {
  tavrin3DumpAddDefaultValue(parse, value, start, end);
}

void tavrin3AddPrimaryKey(Parse* parse, ExprList* columns, int onError, int autoIncrement, int sortOrder) {
  tavrin3DumpAddPrimaryKey(parse, columns, onError, autoIncrement, sortOrder);
}

void tavrin3AddCheckConstraint(Parse* parse, Expr* check, const char* start, const char* end) {
  tavrin3DumpAddCheckConstraint(parse, check, start, end);
}

void tavrin3CreateForeignKey(Parse* parse, ExprList* fromColumns, const Token* to, ExprList* toColumns,
                             int actions) {
  tavrin3DumpCreateForeignKey(parse, fromColumns, to, toColumns, actions);
}

void tavrin3DeferForeignKey(Parse* parse, int deferred) {
  tavrin3DumpDeferForeignKey(parse, deferred);
}

void tavrin3AddCollateType(Parse* parse, const Token* collation) {
  tavrin3DumpAddCollateType(parse, collation);
}

void tavrin3AddGenerated(Parse* parse, Expr* value, const Token* storage) {
  tavrin3DumpAddGenerated(parse, value, storage);
}

void tavrin3EndTable(Parse* parse, const Token* columnsEnd, const Token* end, int options, Select* select) {
  tavrin3DumpEndTable(parse, columnsEnd, end, options, select);
}

void tavrin3CreateView(Parse* parse, const Token* begin, const Token* name1, const Token* name2,
                       ExprList* columns, Select* select, int isTemp, int ifNotExists) {
  tavrin3DumpCreateView(parse, begin, name1, name2, columns, select, isTemp, ifNotExists);
}

void tavrin3CreateIndex(Parse* parse, const Token* name1, const Token* name2, SrcList* table,
                        ExprList* columns, int onError, const Token* start, Expr* where, int sortOrder,
                        int ifNotExists, u8 kind) {
  tavrin3DumpCreateIndex(parse, name1, name2, table, columns, onError, start, where, sortOrder, ifNotExists,
                         kind);
}

void tavrin3DropTable(Parse* parse, SrcList* name, int isView, int ifExists) {
  tavrin3DumpDropTable(parse, name, isView, ifExists);
}

void tavrin3DropIndex(Parse* parse, SrcList* name, int ifExists) {
  tavrin3DumpDropIndex(parse, name, ifExists);
}
