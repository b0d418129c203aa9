// Statement entry points whose code generator is not built yet: SELECT.
// Each forwards to its printed form, which frees the trees and reports "<kind> is not
// supported yet". The code generator that lands replaces its entries here and deletes the file
// when it is empty.
#include "sql/tree_dump.h"

void tavrin3Select(Parse* parse, Select* select) {
  tavrin3DumpSelect(parse, select);
}
