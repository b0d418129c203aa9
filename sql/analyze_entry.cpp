// The ANALYZE statement's entry point: the printed tree for tests and tools, else the code.
#include "sql/analyze.h"
#include "sql/tree_dump.h"

void tavrin3Analyze(Parse* parse, const Token* name1, const Token* name2) {
  if (parse->treeOut) {
    tavrin3DumpAnalyze(parse, name1, name2);
    return;
  }
  tavrin3BuildAnalyze(parse, name1, name2);
}
