// Empty tables for the built-in function families that have not landed yet, and stand-ins for
// services the core functions use that other layers provide. Each owner deletes its entry here
// when it provides the real one.
#include "func/core_funcs.h"
#include "func/function.h"

std::span<FunctionDef> tavrin3AlterFunctions() { return {}; }
std::span<FunctionDef> tavrin3WindowFunctions() { return {}; }
std::span<FunctionDef> tavrin3DateFunctions() { return {}; }
std::span<FunctionDef> tavrin3JsonFunctions() { return {}; }

// Weak so that the interpreter's and the extension loader's definitions replace them without
// an edit here. Without an interpreter every call compares with BINARY.
[[gnu::weak]] CollSeq* tavrin3GetFuncCollSeq(tavrin3_context*) { return nullptr; }
[[gnu::weak]] int tavrin3LoadExtensionForSql(tavrin3_db*, const char*, const char*, char** errMsg) {
  if (errMsg) *errMsg = nullptr;
  return TAVRIN_ERROR;
}
