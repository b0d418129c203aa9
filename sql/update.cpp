// UPDATE: changes to the rows of a table that match a WHERE clause.
#include "sql/dml.h"
#include "sql/tree_dump.h"

void tavrin3Update(Parse* parse, SrcList* table, ExprList* set, Expr* where, int onError,
                   ExprList* orderBy, Expr* limit, Upsert* upsert, SrcList* from) {
  if (parse->treeOut) {
    tavrin3DumpUpdate(parse, table, set, where, onError, orderBy, limit, upsert, from);
    return;
  }
  tavrin3DumpUpdate(parse, table, set, where, onError, orderBy, limit, upsert, from);
}
