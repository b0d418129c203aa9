// The statement entry for a SELECT: the parser hands over the tree of a complete query.
#include "sql/select.h"
#include "sql/tree_build.h"
#include "sql/tree_dump.h"

void tavrin3Select(Parse* parse, Select* select) {
  if (parse->treeOut) {
    tavrin3DumpSelect(parse, select);
    return;
  }
  SelectDestination dest;
  tavrin3SelectDestInit(&dest, DEST_Output, 0);
  int rc = tavrin3Select(parse, select, &dest);
  (void)rc;  // errors are on the Parse
  tavrin3SelectDelete(parse->db, select);
}
