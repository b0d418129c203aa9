// The builder: code generators append instructions, labels and operands to a program.
#include <cstring>

#include "core/malloc.h"
#include "core/printf.h"
#include "sql/parse_ctx.h"
#include "vm/record.h"
#include "vm/vdbe_int.h"

namespace {

// Returned by tavrin3VdbeGetOp after an allocation failure, so callers may write to it freely.
VdbeInstruction dummyInstruction;

constexpr int kFirstCapacity = 42;

// Doubles the instruction array (42 at first). Beyond the connection's instruction limit the
// connection enters its out-of-memory state.
int growOpArray(Vdbe* v) {
  tavrin3_db* db = v->connection;
  i64 capacity = v->instructionCapacity ? 2 * static_cast<i64>(v->instructionCapacity) : kFirstCapacity;
  if (capacity > db->limits[TAVRIN_LIMIT_VDBE_OP]) {
    if (v->instructionCapacity >= db->limits[TAVRIN_LIMIT_VDBE_OP]) {
      tavrin3OomFault(db);
      return TAVRIN_NO_MEMORY;
    }
    capacity = db->limits[TAVRIN_LIMIT_VDBE_OP];
  }
  auto* ops = static_cast<VdbeInstruction*>(
      tavrin3DbRealloc(db, v->instructions, static_cast<u64>(capacity) * sizeof(VdbeInstruction)));
  if (!ops) return TAVRIN_NO_MEMORY;
  // Use the whole allocation: the slack becomes run-time arrays at make-ready.
  v->instructionCapacity = tavrin3DbMallocSize(db, ops) / static_cast<int>(sizeof(VdbeInstruction));
  v->instructions = ops;
  return TAVRIN_OK;
}

VdbeInstruction* appendOp(Vdbe* v, int op, int p1, int p2, int p3) {
  if (v->instructionCount >= v->instructionCapacity && growOpArray(v) != TAVRIN_OK) return nullptr;
  VdbeInstruction* x = &v->instructions[v->instructionCount++];
  x->opcode = static_cast<u8>(op);
  x->p4type = P4_NOTUSED;
  x->p5 = 0;
  x->p1 = p1;
  x->p2 = p2;
  x->p3 = p3;
  x->p4.p = nullptr;
  return x;
}

// Puts p4 into x: n >= 0 copies a string, n < 0 is the kind of a pointer taken over.
void setP4(Vdbe* v, VdbeInstruction* x, const char* p4, int n) {
  tavrin3_db* db = v->connection;
  if (x->p4type) vdbeFreeP4(db, x->p4type, x->p4.p);
  x->p4.p = nullptr;
  x->p4type = P4_NOTUSED;
  if (n == P4_INT32) {
    x->p4.i = static_cast<int>(reinterpret_cast<intptr_t>(p4));
    x->p4type = P4_INT32;
  } else if (n < 0) {
    x->p4.p = const_cast<char*>(p4);
    x->p4type = static_cast<i8>(n);
  } else if (p4) {
    size_t len = n > 0 ? static_cast<size_t>(n) : strlen(p4);
    x->p4.z = tavrin3DbStrNDup(db, p4, len);
    if (x->p4.z) x->p4type = P4_DYNAMIC;
  }
}

}  // namespace

void vdbeFreeP4(tavrin3_db* db, int p4type, void* p4) {
  if (!p4) return;
  switch (p4type) {
    case P4_FUNCCTX: {
      auto* ctx = static_cast<tavrin3_context*>(p4);
      if (ctx->func && (ctx->func->flags & FUNC_EPHEMERAL)) tavrin3DbFree(db, ctx->func);
      tavrin3DbFreeNN(db, ctx);
      break;
    }
    case P4_REAL:
    case P4_INT64:
    case P4_DYNAMIC:
    case P4_INTARRAY:
      tavrin3DbFreeNN(db, p4);
      break;
    case P4_KEYINFO:
      tavrin3KeyInfoUnref(static_cast<KeyInfo*>(p4));
      break;
    case P4_FUNCDEF: {
      auto* def = static_cast<FunctionDef*>(p4);
      if (def->flags & FUNC_EPHEMERAL) tavrin3DbFreeNN(db, def);
      break;
    }
    case P4_MEM: {
      auto* mem = static_cast<Mem*>(p4);
      tavrin3VdbeMemRelease(mem);
      tavrin3DbFreeNN(db, mem);
      break;
    }
    case P4_VTAB:
      // Virtual-table handles are released by their owner's reference count (vtab layer).
      break;
    default:
      break;
  }
}

void vdbeFreeInstructions(tavrin3_db* db, VdbeInstruction* ops, int count) {
  if (!ops) return;
  for (int i = 0; i < count; i++) {
    if (ops[i].p4type) vdbeFreeP4(db, ops[i].p4type, ops[i].p4.p);
  }
  tavrin3DbFreeNN(db, ops);
}

Vdbe* tavrin3VdbeCreate(Parse* parse) {
  tavrin3_db* db = parse->db;
  auto* v = static_cast<Vdbe*>(tavrin3DbMallocZero(db, sizeof(Vdbe)));
  if (!v) return nullptr;
  v->connection = db;
  v->next = db->vdbeList;
  if (db->vdbeList) db->vdbeList->prevLink = &v->next;
  v->prevLink = &db->vdbeList;
  db->vdbeList = v;
  v->parse = parse;
  v->pc = -1;
  v->minWriteFileFormat = 255;
  v->cacheCounter = 1;
  parse->vdbe = v;
  tavrin3VdbeAddOp2(v, OP_Init, 0, 1);
  return v;
}

Vdbe* tavrin3GetVdbe(Parse* parse) {
  if (parse->vdbe) return parse->vdbe;
  return tavrin3VdbeCreate(parse);
}

tavrin3_db* tavrin3VdbeDb(Vdbe* v) { return v->connection; }

int tavrin3VdbeAddOp3(Vdbe* v, int op, int p1, int p2, int p3) {
  int addr = v->instructionCount;
  return appendOp(v, op, p1, p2, p3) ? addr : 1;
}
int tavrin3VdbeAddOp0(Vdbe* v, int op) { return tavrin3VdbeAddOp3(v, op, 0, 0, 0); }
int tavrin3VdbeAddOp1(Vdbe* v, int op, int p1) { return tavrin3VdbeAddOp3(v, op, p1, 0, 0); }
int tavrin3VdbeAddOp2(Vdbe* v, int op, int p1, int p2) { return tavrin3VdbeAddOp3(v, op, p1, p2, 0); }

int tavrin3VdbeAddOp4(Vdbe* v, int op, int p1, int p2, int p3, const char* p4, int p4type) {
  int addr = v->instructionCount;
  VdbeInstruction* x = appendOp(v, op, p1, p2, p3);
  if (!x) {
    if (p4type != P4_VTAB && p4type < 0) vdbeFreeP4(v->connection, p4type, const_cast<char*>(p4));
    return 1;
  }
  if (p4type == P4_STATIC) {
    x->p4.p = const_cast<char*>(p4);
    x->p4type = P4_STATIC;
  } else {
    setP4(v, x, p4, p4type);
  }
  return addr;
}

int tavrin3VdbeAddOp4Int(Vdbe* v, int op, int p1, int p2, int p3, int p4) {
  int addr = v->instructionCount;
  VdbeInstruction* x = appendOp(v, op, p1, p2, p3);
  if (!x) return 1;
  x->p4type = P4_INT32;
  x->p4.i = p4;
  return addr;
}

int tavrin3VdbeAddOp4Dup8(Vdbe* v, int op, int p1, int p2, int p3, const void* p4, int p4type) {
  char* copy = static_cast<char*>(tavrin3DbMallocRaw(v->connection, 8));
  if (copy) memcpy(copy, p4, 8);
  if (!copy) {
    tavrin3VdbeAddOp3(v, op, p1, p2, p3);
    return 1;
  }
  return tavrin3VdbeAddOp4(v, op, p1, p2, p3, copy, p4type);
}

int tavrin3VdbeLoadString(Vdbe* v, int reg, const char* z) {
  int addr = tavrin3VdbeAddOp2(v, OP_String8, 0, reg);
  tavrin3VdbeChangeP4(v, addr, z, 0);
  return addr;
}

void tavrin3VdbeMultiLoad(Vdbe* v, int reg, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  int i = 0;
  for (; types[i]; i++) {
    char c = types[i];
    if (c == 's') {
      const char* z = va_arg(ap, const char*);
      if (z) {
        tavrin3VdbeLoadString(v, reg + i, z);
      } else {
        tavrin3VdbeAddOp2(v, OP_Null, 0, reg + i);
      }
    } else if (c == 'i') {
      tavrin3VdbeAddOp2(v, OP_Integer, va_arg(ap, int), reg + i);
    } else if (c == 'r') {
      double r = va_arg(ap, double);
      tavrin3VdbeAddOp4Dup8(v, OP_Real, 0, reg + i, 0, &r, P4_REAL);
    } else {
      break;
    }
  }
  va_end(ap);
}

VdbeInstruction* tavrin3VdbeAddOpList(Vdbe* v, int count, const VdbeOpListEntry* list, bool relative) {
  while (v->instructionCount + count > v->instructionCapacity) {
    if (growOpArray(v) != TAVRIN_OK) return nullptr;
  }
  int base = v->instructionCount;
  VdbeInstruction* first = &v->instructions[base];
  for (int i = 0; i < count; i++) {
    VdbeInstruction* x = appendOp(v, list[i].opcode, list[i].p1, list[i].p2, list[i].p3);
    if (relative && (tavrin3OpcodeProperty(x->opcode) & OPFLG_JUMP) && x->p2 > 0) x->p2 += base;
  }
  return first;
}

int tavrin3VdbeAddFunctionCall(Parse* parse, int p1, int p2, int p3, int argCount, const FunctionDef* def,
                               int callContext) {
  Vdbe* v = parse->vdbe;
  tavrin3_db* db = parse->db;
  auto* ctx = static_cast<tavrin3_context*>(
      tavrin3DbMallocRaw(db, sizeof(tavrin3_context) + static_cast<u64>(argCount) * sizeof(Mem*)));
  if (!ctx) {
    if (def->flags & FUNC_EPHEMERAL) tavrin3DbFree(db, const_cast<FunctionDef*>(def));
    return 0;
  }
  memset(ctx, 0, sizeof(tavrin3_context));
  ctx->func = const_cast<FunctionDef*>(def);
  ctx->argCount = static_cast<u8>(argCount);
  ctx->instructionIndex = tavrin3VdbeCurrentAddr(v);
  ctx->vdbe = v;
  int addr = tavrin3VdbeAddOp4(v, callContext ? OP_PureFunc : OP_Function, p1, p2, p3,
                               reinterpret_cast<char*>(ctx), P4_FUNCCTX);
  tavrin3VdbeChangeP5(v, static_cast<u16>(callContext & 0x2e));
  if (argCount > parse->maxArgCount) parse->maxArgCount = argCount;
  parse->mayAbort = 1;
  return addr;
}

void tavrin3VdbeExplain(Parse* parse, u8 push, const char* format, ...) {
  if (parse->explain != 2) return;
  Vdbe* v = parse->vdbe;
  if (!v) return;
  va_list ap;
  va_start(ap, format);
  char* text = tavrin3VMPrintf(parse->db, format, ap);
  va_end(ap);
  int addr = tavrin3VdbeCurrentAddr(v);
  tavrin3VdbeAddOp4(v, OP_Explain, addr, parse->explainParent, 0, text, P4_DYNAMIC);
  if (push) parse->explainParent = addr;
}

void tavrin3VdbeExplainPop(Parse* parse) {
  if (parse->explain != 2 || !parse->vdbe) return;
  VdbeInstruction* x = tavrin3VdbeGetOp(parse->vdbe, parse->explainParent);
  parse->explainParent = x->opcode == OP_Explain ? x->p2 : 0;
}

void tavrin3VdbeAddParseSchemaOp(Vdbe* v, int iDb, char* where, u16 flags) {
  tavrin3VdbeAddOp4(v, OP_ParseSchema, iDb, 0, 0, where, P4_DYNAMIC);
  tavrin3VdbeChangeP5(v, flags);
  for (int i = 0; i < vdbeDbCount(v->connection); i++) tavrin3VdbeUsesBtree(v, i);
  if (v->parse) v->parse->mayAbort = 1;
}

int tavrin3VdbeMakeLabel(Parse* parse) {
  int k = parse->nLabel;
  if (k >= parse->nLabelAlloc) {
    int capacity = parse->nLabelAlloc ? 2 * parse->nLabelAlloc : 16;
    auto* labels = static_cast<int*>(
        tavrin3DbRealloc(parse->db, parse->labels, static_cast<u64>(capacity) * sizeof(int)));
    if (labels) {
      for (int i = parse->nLabelAlloc; i < capacity; i++) labels[i] = -1;
      parse->labels = labels;
      parse->nLabelAlloc = capacity;
    }
  }
  parse->nLabel++;
  return ~k;
}

void tavrin3VdbeResolveLabel(Vdbe* v, int label) {
  Parse* parse = v->parse;
  int k = ~label;
  if (!parse || k < 0 || k >= parse->nLabelAlloc) return;  // allocation failed: program doomed
  parse->labels[k] = v->instructionCount;
}

int tavrin3VdbeCurrentAddr(const Vdbe* v) { return v->instructionCount; }

VdbeInstruction* tavrin3VdbeGetOp(Vdbe* v, int addr) {
  if (addr < 0) addr = v->instructionCount - 1;
  if (v->connection->mallocFailed || addr < 0 || addr >= v->instructionCount) {
    dummyInstruction = VdbeInstruction{};
    return &dummyInstruction;
  }
  return &v->instructions[addr];
}

VdbeInstruction* tavrin3VdbeGetLastOp(Vdbe* v) { return tavrin3VdbeGetOp(v, -1); }

void tavrin3VdbeChangeOpcode(Vdbe* v, int addr, u8 opcode) { tavrin3VdbeGetOp(v, addr)->opcode = opcode; }
void tavrin3VdbeChangeP1(Vdbe* v, int addr, int p1) { tavrin3VdbeGetOp(v, addr)->p1 = p1; }
void tavrin3VdbeChangeP2(Vdbe* v, int addr, int p2) { tavrin3VdbeGetOp(v, addr)->p2 = p2; }
void tavrin3VdbeChangeP3(Vdbe* v, int addr, int p3) { tavrin3VdbeGetOp(v, addr)->p3 = p3; }
void tavrin3VdbeChangeP5(Vdbe* v, u16 p5) { tavrin3VdbeGetOp(v, -1)->p5 = p5; }

void tavrin3VdbeChangeP4(Vdbe* v, int addr, const char* p4, int n) {
  VdbeInstruction* x = tavrin3VdbeGetOp(v, addr);
  if (x == &dummyInstruction) {
    if (n < 0 && n != P4_VTAB && n != P4_INT32) vdbeFreeP4(v->connection, n, const_cast<char*>(p4));
    return;
  }
  setP4(v, x, p4, n);
}

void tavrin3VdbeAppendP4(Vdbe* v, void* p4, int p4type) { tavrin3VdbeChangeP4(v, -1, static_cast<char*>(p4), p4type); }

void tavrin3VdbeSetP4KeyInfoRef(Vdbe* v, KeyInfo* info) { tavrin3VdbeAppendP4(v, info, P4_KEYINFO); }

void tavrin3VdbeJumpHere(Vdbe* v, int addr) { tavrin3VdbeChangeP2(v, addr, v->instructionCount); }

bool tavrin3VdbeChangeToNoop(Vdbe* v, int addr) {
  if (v->connection->mallocFailed || addr < 0 || addr >= v->instructionCount) return false;
  VdbeInstruction* x = &v->instructions[addr];
  if (x->p4type) vdbeFreeP4(v->connection, x->p4type, x->p4.p);
  x->p4type = P4_NOTUSED;
  x->p4.p = nullptr;
  x->opcode = OP_Noop;
  return true;
}

bool tavrin3VdbeDeletePriorOpcode(Vdbe* v, u8 op) {
  if (v->instructionCount > 0 && v->instructions[v->instructionCount - 1].opcode == op) {
    tavrin3VdbeChangeToNoop(v, v->instructionCount - 1);
    v->instructionCount--;
    return true;
  }
  return false;
}

void tavrin3VdbeComment(Vdbe*, const char*, ...) {}
void tavrin3VdbeNoopComment(Vdbe*, const char*, ...) {}

void tavrin3VdbeSetNumCols(Vdbe* v, int count) {
  tavrin3_db* db = v->connection;
  if (v->columnNames) {
    vdbeReleaseRegisters(v->columnNames, 2 * v->resultColumnCount);
    tavrin3DbFree(db, v->columnNames);
  }
  v->columnNames = nullptr;
  v->resultColumnCount = 0;
  if (count <= 0) return;
  v->columnNames = static_cast<Mem*>(tavrin3DbMallocRaw(db, sizeof(Mem) * 2 * static_cast<u64>(count)));
  if (!v->columnNames) return;
  v->resultColumnCount = static_cast<u16>(count);
  for (int i = 0; i < 2 * count; i++) tavrin3VdbeMemInit(&v->columnNames[i], db, MEM_Null);
}

int tavrin3VdbeSetColName(Vdbe* v, int column, int idx, const char* name, void (*destructor)(void*)) {
  if (v->connection->mallocFailed || !v->columnNames || column >= v->resultColumnCount) {
    if (destructor == TAVRIN_DYNAMIC) tavrin3DbFree(v->connection, const_cast<char*>(name));
    return TAVRIN_NO_MEMORY;
  }
  Mem* cell = &v->columnNames[column + idx * v->resultColumnCount];
  int rc = tavrin3VdbeMemSetStr(cell, name, -1, TAVRIN_UTF8, destructor);
  return rc;
}

void tavrin3VdbeUsesBtree(Vdbe* v, int i) {
  if (i < 0 || i >= 32) return;
  v->btreeMask |= 1u << i;
  if (i != 1) v->lockMask |= 1u << i;
}

void tavrin3VdbeLinkSubProgram(Vdbe* v, SubProgram* program) {
  program->next = v->subPrograms;
  v->subPrograms = program;
}

void tavrin3VdbeCountChanges(Vdbe* v) { v->countChanges = 1; }

void tavrin3VdbeSetSql(Vdbe* v, const char* sql, int n, u8 prepareFlags) {
  if (!sql) return;
  tavrin3DbFree(v->connection, v->sql);
  v->sql = tavrin3DbStrNDup(v->connection, sql, static_cast<u64>(n < 0 ? strlen(sql) : n));
  v->prepareFlags = prepareFlags;
}

void tavrin3VdbeSetVarmask(Vdbe* v, int parameter) {
  if (parameter >= 32) {
    v->expiryMask |= 0x80000000u;
  } else if (parameter > 0) {
    v->expiryMask |= 1u << (parameter - 1);
  }
}

void tavrin3VdbeRunOnlyOnce(Vdbe* v) { v->prepareFlags |= 0x80; }

void tavrin3VdbeSwap(Vdbe* a, Vdbe* b) {
  // Everything but the list links changes hands.
  Vdbe tmp = *a;
  *a = *b;
  *b = tmp;
  b->next = a->next;
  b->prevLink = a->prevLink;
  a->next = tmp.next;
  a->prevLink = tmp.prevLink;
  b->parse = nullptr;
}

void tavrin3VdbeParseCleanup(Parse* parse) {
  tavrin3_db* db = parse->db;
  tavrin3DbFree(db, parse->labels);
  parse->labels = nullptr;
  parse->nLabel = parse->nLabelAlloc = 0;
  if (parse->vdbe) {
    tavrin3VdbeDelete(parse->vdbe);
    parse->vdbe = nullptr;
  }
}
