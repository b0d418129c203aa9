// The program object as far as the value layer needs it: the connection and the list of
// auxiliary data that function calls leave behind. The rest of the program object (instructions,
// registers, cursors, execution state) is added here by the interpreter.
#pragma once

#include "api/tavrin3.h"
#include "vm/func_context.h"

struct Vdbe {
  tavrin3_db* connection;
  AuxData* auxData;  // auxiliary data of function calls, newest first
};
