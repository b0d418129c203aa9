// The built-in collating sequences BINARY, NOCASE and RTRIM, and the connection's registry of
// collating sequences: one entry per name holding a record for each of the three encodings.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "func/core_funcs.h"
#include "vm/func_context.h"
#include "vm/opcodes.h"
#include "vm/vdbe.h"

namespace {

int compareBytes(const u8* a, int lengthA, const u8* b, int lengthB) {
  int n = lengthA < lengthB ? lengthA : lengthB;
  int rc = n > 0 ? memcmp(a, b, static_cast<size_t>(n)) : 0;
  return rc != 0 ? rc : lengthA - lengthB;
}

// Index of an encoding in a name's record array: UTF-8, UTF-16LE, UTF-16BE.
int encodingSlot(u8 enc) {
  enc &= ~TAVRIN_UTF16_ALIGNED;
  return enc == TAVRIN_UTF16LE ? 1 : enc == TAVRIN_UTF16BE ? 2 : 0;
}

// Three records followed by the name; the hash key points at that name.
CollSeq* createCollSeqs(tavrin3_db* db, const char* name) {
  size_t nameLength = strlen(name);
  auto* colls = static_cast<CollSeq*>(tavrin3DbMallocZero(db, 3 * sizeof(CollSeq) + nameLength + 1));
  if (colls == nullptr) return nullptr;
  char* copy = reinterpret_cast<char*>(&colls[3]);
  memcpy(copy, name, nameLength + 1);
  const u8 encodings[3] = {TAVRIN_UTF8, TAVRIN_UTF16LE, TAVRIN_UTF16BE};
  for (int i = 0; i < 3; i++) {
    colls[i].name = copy;
    colls[i].encoding = encodings[i];
  }
  if (tavrin3HashInsert(&db->collSeqs, copy, colls) == colls) {
    tavrin3DbFree(db, colls);
    tavrin3OomFault(db);
    return nullptr;
  }
  return colls;
}

}  // namespace

int tavrin3BinCollFunc(void*, int lengthA, const void* a, int lengthB, const void* b) {
  return compareBytes(static_cast<const u8*>(a), lengthA, static_cast<const u8*>(b), lengthB);
}

int tavrin3NocaseCollFunc(void*, int lengthA, const void* a, int lengthB, const void* b) {
  const auto* x = static_cast<const u8*>(a);
  const auto* y = static_cast<const u8*>(b);
  int n = lengthA < lengthB ? lengthA : lengthB;
  for (int i = 0; i < n; i++) {
    int cx = tavrin3UpperToLower[x[i]];
    int cy = tavrin3UpperToLower[y[i]];
    // A zero byte in the first key ends the comparison like the end of a C string.
    if (cx != cy || x[i] == 0) {
      if (cx == 0 && cy == 0) return lengthA - lengthB;
      return cx - cy;
    }
  }
  return lengthA - lengthB;
}

int tavrin3RtrimCollFunc(void*, int lengthA, const void* a, int lengthB, const void* b) {
  const auto* x = static_cast<const u8*>(a);
  const auto* y = static_cast<const u8*>(b);
  while (lengthA > 0 && x[lengthA - 1] == ' ') lengthA--;
  while (lengthB > 0 && y[lengthB - 1] == ' ') lengthB--;
  return compareBytes(x, lengthA, y, lengthB);
}

CollSeq* tavrin3FindCollSeq(tavrin3_db* db, u8 enc, const char* name, int create) {
  if (name == nullptr) return db->defaultCollSeq;
  auto* colls = static_cast<CollSeq*>(tavrin3HashFind(&db->collSeqs, name));
  if (colls == nullptr && create) colls = createCollSeqs(db, name);
  return colls ? &colls[encodingSlot(enc)] : nullptr;
}

int tavrin3InstallCollSeq(tavrin3_db* db, const char* name, u8 enc, void* userData,
                          int (*compare)(void*, int, const void*, int, const void*), void (*destructor)(void*)) {
  const u8 aligned = enc & TAVRIN_UTF16_ALIGNED;
  const u8 plain = enc & ~TAVRIN_UTF16_ALIGNED;
  CollSeq* coll = tavrin3FindCollSeq(db, plain, name, false);
  if (coll != nullptr && coll->compare != nullptr && (coll->encoding & ~TAVRIN_UTF16_ALIGNED) == plain) {
    // Replacing the callback of an encoding releases every record of the name registered with
    // exactly the old record's encoding, so no stale user data stays reachable.
    CollSeq* all = coll - encodingSlot(coll->encoding);
    const u8 old = coll->encoding;
    for (int i = 0; i < 3; i++) {
      if (all[i].encoding == old) {
        if (all[i].destructor) all[i].destructor(all[i].userData);
        all[i].compare = nullptr;
        all[i].destructor = nullptr;
        all[i].userData = nullptr;
      }
    }
  }
  if (coll == nullptr) coll = tavrin3FindCollSeq(db, plain, name, true);
  if (coll == nullptr) return TAVRIN_NO_MEMORY;
  coll->compare = compare;
  coll->userData = userData;
  coll->destructor = destructor;
  coll->encoding = static_cast<u8>(plain | aligned);
  return TAVRIN_OK;
}

int tavrin3RegisterBuiltinCollations(tavrin3_db* db) {
  struct Builtin {
    const char* name;
    u8 enc;
    int (*compare)(void*, int, const void*, int, const void*);
  };
  static constexpr Builtin kBuiltins[] = {
      {"BINARY", TAVRIN_UTF8, tavrin3BinCollFunc},    {"BINARY", TAVRIN_UTF16BE, tavrin3BinCollFunc},
      {"BINARY", TAVRIN_UTF16LE, tavrin3BinCollFunc}, {"NOCASE", TAVRIN_UTF8, tavrin3NocaseCollFunc},
      {"RTRIM", TAVRIN_UTF8, tavrin3RtrimCollFunc},
  };
  for (const Builtin& b : kBuiltins) {
    int rc = tavrin3InstallCollSeq(db, b.name, b.enc, nullptr, b.compare, nullptr);
    if (rc != TAVRIN_OK) return rc;
  }
  db->defaultCollSeq = tavrin3FindCollSeq(db, db->encoding ? db->encoding : TAVRIN_UTF8, "BINARY", false);
  return TAVRIN_OK;
}

void tavrin3ClearCollSeqs(tavrin3_db* db) {
  for (HashEntry* e = tavrin3HashFirst(&db->collSeqs); e != nullptr; e = tavrin3HashNext(e)) {
    auto* colls = static_cast<CollSeq*>(tavrin3HashData(e));
    for (int i = 0; i < 3; i++) {
      if (colls[i].destructor) colls[i].destructor(colls[i].userData);
    }
    tavrin3DbFree(db, colls);
  }
  tavrin3HashClear(&db->collSeqs);
  db->defaultCollSeq = nullptr;
}

// Weak: an interpreter that keeps the sequence elsewhere may define its own.
[[gnu::weak]] CollSeq* tavrin3GetFuncCollSeq(tavrin3_context* ctx) {
  const Vdbe* v = ctx->vdbe;
  const int at = ctx->instructionIndex - 1;
  if (v == nullptr || v->instructions == nullptr || at < 0 || at >= v->instructionCount) return nullptr;
  const VdbeInstruction& op = v->instructions[at];
  return op.opcode == OP_CollSeq && op.p4type == P4_COLLSEQ ? op.p4.coll : nullptr;
}
