// Empty tables for the built-in function families that have not landed yet. Each family's owner
// deletes its entry here when it provides the real table.
#include "func/function.h"

std::span<FunctionDef> tavrin3AlterFunctions() { return {}; }
std::span<FunctionDef> tavrin3WindowFunctions() { return {}; }
std::span<FunctionDef> tavrin3DateFunctions() { return {}; }
std::span<FunctionDef> tavrin3JsonFunctions() { return {}; }
std::span<FunctionDef> tavrin3CoreFunctions() { return {}; }
