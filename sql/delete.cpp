// DELETE: removal of the rows of a table that match a WHERE clause.
#include "sql/dml.h"
#include "sql/tree_dump.h"

void tavrin3DeleteFrom(Parse* parse, SrcList* table, Expr* where, ExprList* orderBy, Expr* limit) {
  if (parse->treeOut) {
    tavrin3DumpDeleteFrom(parse, table, where, orderBy, limit);
    return;
  }
  tavrin3DumpDeleteFrom(parse, table, where, orderBy, limit);
}
