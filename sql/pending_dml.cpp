// Statement entry points whose code generator is not built yet: INSERT, UPDATE and DELETE.
// Each forwards to its printed form, which frees the trees and reports "<kind> is not
// supported yet". The code generator that lands replaces its entries here and deletes the file
// when it is empty.
#include "sql/tree_dump.h"

void tavrin3Insert(Parse* parse, SrcList* table, Select* select, IdList* columns, int onError,
                   Upsert* upsert) {
  tavrin3DumpInsert(parse, table, select, columns, onError, upsert);
}

void tavrin3Update(Parse* parse, SrcList* table, ExprList* set, Expr* where, int onError, ExprList* orderBy,
                   Expr* limit, Upsert* upsert, SrcList* from) {
  tavrin3DumpUpdate(parse, table, set, where, onError, orderBy, limit, upsert, from);
}

void tavrin3DeleteFrom(Parse* parse, SrcList* table, Expr* where, ExprList* orderBy, Expr* limit) {
  tavrin3DumpDeleteFrom(parse, table, where, orderBy, limit);
}
