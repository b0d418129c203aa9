// INSERT: rows from VALUES, a SELECT or DEFAULT VALUES into a table with its indexes.
#include "sql/dml.h"
#include "sql/tree_dump.h"

void tavrin3Insert(Parse* parse, SrcList* table, Select* select, IdList* columns, int onError,
                   Upsert* upsert) {
  if (parse->treeOut) {
    tavrin3DumpInsert(parse, table, select, columns, onError, upsert);
    return;
  }
  tavrin3DumpInsert(parse, table, select, columns, onError, upsert);
}
