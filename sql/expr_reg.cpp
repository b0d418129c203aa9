// Register allocation for code generation: temporary registers and ranges with a small cache of
// released ones, so that a statement needs few registers.
#include <cstring>

#include "sql/expr_code.h"

int tavrin3GetTempReg(Parse* parse) {
  if (parse->nTempReg == 0) return ++parse->nMem;
  return parse->tempReg[--parse->nTempReg];
}

void tavrin3ReleaseTempReg(Parse* parse, int reg) {
  if (reg && parse->nTempReg < (int)(sizeof(parse->tempReg) / sizeof(parse->tempReg[0]))) {
    parse->tempReg[parse->nTempReg++] = reg;
  }
}

int tavrin3GetTempRange(Parse* parse, int n) {
  if (n == 1) return tavrin3GetTempReg(parse);
  int first = parse->rangeRegStart;
  if (n <= parse->nRangeReg) {
    parse->rangeRegStart += n;
    parse->nRangeReg -= n;
    return first;
  }
  first = parse->nMem + 1;
  parse->nMem += n;
  return first;
}

void tavrin3ReleaseTempRange(Parse* parse, int first, int n) {
  if (n == 1) {
    tavrin3ReleaseTempReg(parse, first);
    return;
  }
  if (n > parse->nRangeReg) {
    parse->nRangeReg = n;
    parse->rangeRegStart = first;
  }
}

void tavrin3ClearTempRegCache(Parse* parse) {
  parse->nTempReg = 0;
  parse->nRangeReg = 0;
}

// Until SELECT compilation provides the aggregate registers, no expression is in an aggregate
// context.
__attribute__((weak)) int tavrin3AggRegister(Parse*, const Expr*) { return -1; }
