// Destinations of SELECT rows.
#include "sql/select.h"

void tavrin3SelectDestInit(SelectDestination* dest, int kind, int param1) {
  dest->kind = static_cast<u8>(kind);
  dest->param1 = param1;
  dest->param2 = 0;
  dest->affinity = nullptr;
  dest->firstReg = 0;
  dest->nRegs = 0;
  dest->orderBy = nullptr;
}
