// Empty tables for the built-in function families that have not landed yet, and stand-ins for
// services the core functions use that other layers provide. Each owner deletes its entry here
// when it provides the real one.
#include "func/core_funcs.h"
#include "func/function.h"

std::span<FunctionDef> tavrin3AlterFunctions() { return {}; }
std::span<FunctionDef> tavrin3WindowFunctions() { return {}; }
std::span<FunctionDef> tavrin3DateFunctions() { return {}; }
std::span<FunctionDef> tavrin3JsonFunctions() { return {}; }

// Weak so that the extension loader's definition replaces it without an edit here.
[[gnu::weak]] int tavrin3LoadExtensionForSql(tavrin3_db*, const char*, const char*, char** errMsg) {
  if (errMsg) *errMsg = nullptr;
  return TAVRIN_ERROR;
}
