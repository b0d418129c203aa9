// Statement entry points whose code generator is not built yet: transaction statements.
// Each forwards to its printed form, which frees the trees and reports "<kind> is not
// supported yet". The code generator that lands replaces its entries here and deletes the file
// when it is empty.
#include "sql/tree_dump.h"

void tavrin3BeginTransaction(Parse* parse, int type) {
  tavrin3DumpBeginTransaction(parse, type);
}

void tavrin3EndTransaction(Parse* parse, int end) {
  tavrin3DumpEndTransaction(parse, end);
}

void tavrin3Savepoint(Parse* parse, int op, const Token* name) {
  tavrin3DumpSavepoint(parse, op, name);
}
