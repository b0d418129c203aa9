// The process-wide table of built-in SQL functions: 23 buckets, filled once by start-up and read
// without locks afterwards.
#include <cstring>

#include "core/connection.h"
#include "core/global.h"
#include "core/util.h"
#include "func/core_funcs.h"
#include "func/function.h"

namespace {

FunctionDef* builtinTable[kBuiltinBuckets];

// The definition's name equals the nameLen bytes at `name`, ignoring ASCII letter case.
bool sameName(const char* defName, const char* name, int nameLen) {
  for (int i = 0; i < nameLen; i++) {
    if (defName[i] == 0 || tavrin3Tolower(defName[i]) != tavrin3Tolower(name[i])) return false;
  }
  return defName[nameLen] == 0;
}

FunctionDef* findInBucket(int bucket, const char* name, int nameLen) {
  for (FunctionDef* p = builtinTable[bucket]; p != nullptr; p = p->link.hashNext) {
    if (sameName(p->name, name, nameLen)) return p;
  }
  return nullptr;
}

}  // namespace

int tavrin3BuiltinBucket(const char* name, int nameLen) {
  // Folding the first byte puts "UPPER" and "upper" in the same bucket.
  int first = nameLen > 0 ? tavrin3Tolower(name[0]) : 0;
  return (nameLen + first) % kBuiltinBuckets;
}

void tavrin3InsertBuiltinFuncs(std::span<FunctionDef> defs) {
  for (FunctionDef& def : defs) {
    int nameLen = static_cast<int>(strlen(def.name));
    int bucket = tavrin3BuiltinBucket(def.name, nameLen);
    FunctionDef* other = findInBucket(bucket, def.name, nameLen);
    if (other != nullptr) {
      def.link.hashNext = nullptr;
      def.next = other->next;
      other->next = &def;
    } else {
      def.next = nullptr;
      def.link.hashNext = builtinTable[bucket];
      builtinTable[bucket] = &def;
    }
  }
}

void tavrin3ClearBuiltinFuncs() {
  for (FunctionDef*& head : builtinTable) head = nullptr;
}

FunctionDef* tavrin3BuiltinFunctionFind(const char* name, int nameLen) {
  if (name == nullptr || nameLen < 0) return nullptr;
  return findInBucket(tavrin3BuiltinBucket(name, nameLen), name, nameLen);
}

void tavrin3RegisterBuiltinFunctions() {
  tavrin3ClearBuiltinFuncs();
  tavrin3InsertBuiltinFuncs(tavrin3AlterFunctions());
  tavrin3InsertBuiltinFuncs(tavrin3WindowFunctions());
  tavrin3InsertBuiltinFuncs(tavrin3DateFunctions());
  tavrin3InsertBuiltinFuncs(tavrin3JsonFunctions());
  tavrin3InsertBuiltinFuncs(tavrin3CoreFunctions());
}

int tavrin3FunctionScore(const FunctionDef* def, int argCount, u8 enc) {
  if (argCount == -2) return def->scalarOrStep != nullptr ? 6 : 0;
  if (def->argCount != argCount && def->argCount >= 0) return 0;
  int score = def->argCount == argCount ? 4 : 1;
  const u8 own = static_cast<u8>(def->flags & FUNC_ENCODING_MASK);
  if (own == enc) {
    score += 2;
  } else if ((own & enc & 2) != 0) {  // UTF16LE (2) and UTF16BE (3) share bit 1
    score += 1;
  }
  return score;
}

FunctionDef* tavrin3BestFunction(FunctionDef* chain, int argCount, u8 enc, int* score) {
  FunctionDef* best = nullptr;
  int bestScore = 0;
  for (FunctionDef* d = chain; d != nullptr; d = d->next) {
    const int s = tavrin3FunctionScore(d, argCount, enc);
    if (s > bestScore) {
      best = d;
      bestScore = s;
    }
  }
  if (score) *score = bestScore;
  return best;
}

FunctionDef* tavrin3FindBuiltinFunction(const char* name, int nameLen, int argCount, u8 enc) {
  FunctionDef* best = tavrin3BestFunction(tavrin3BuiltinFunctionFind(name, nameLen), argCount, enc, nullptr);
  return best && best->scalarOrStep ? best : nullptr;
}

FunctionDef* tavrin3ConnectionFunctions(tavrin3_db* db, const char* name, int nameLen) {
  if (db == nullptr || name == nullptr || !sameName("like", name, nameLen)) return nullptr;
  return tavrin3ConnectionLikeFunction(db);
}
