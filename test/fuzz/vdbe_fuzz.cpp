// Runs random programs that are well formed by construction against a small in-memory database:
// every register and cursor operand is in range, every jump lands inside the program, cursor 0 is
// opened on a table of a few rows before anything uses it, and opcodes that assume a register
// type are left out. The interpreter must never crash, read out of bounds or leak, whatever the
// values and control flow; a progress handler ends runaway loops.
#include <cstdint>
#include <cstring>

#include "btree/btree.h"
#include "core/connection.h"
#include "sql/parse_ctx.h"
#include "vm/vdbe_int.h"

namespace {

constexpr int kRegisters = 12;

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  int reg() { return 1 + byte() % (kRegisters - 1); }
};

int stopRunaway(void* arg) {
  int* calls = static_cast<int*>(arg);
  return ++*calls > 50;
}

const int kSimple[] = {OP_Add,    OP_Subtract,  OP_Multiply, OP_Divide, OP_Remainder, OP_BitAnd,
                       OP_BitOr,  OP_ShiftLeft, OP_ShiftRight, OP_Concat, OP_And,     OP_Or};
const int kCompare[] = {OP_Eq, OP_Ne, OP_Lt, OP_Le, OP_Gt, OP_Ge};
const int kSeek[] = {OP_SeekGE, OP_SeekGT, OP_SeekLE, OP_SeekLT, OP_SeekRowid};
const char kAffinity[] = {0, 'A', 'B', 'C', 'D', 'E'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (tavrin3_initialize() != TAVRIN_OK) return 0;
  tavrin3_db db{};
  db.vfs = tavrin3_vfs_find(nullptr);
  db.errMask = 0xff;
  db.encoding = TAVRIN_UTF8;
  db.autoCommit = 1;
  for (int i = 0; i < kLimitCount; i++) db.limits[i] = 1000000;
  Schema schemas[2]{};
  static char names[2][8] = {"main", "temp"};
  DbEntry entries[2];
  for (int i = 0; i < 2; i++) {
    schemas[i].fileFormat = 4;
    entries[i] = DbEntry{names[i], nullptr, 0, 0, &schemas[i]};
  }
  db.databases = entries;
  db.nDb = 2;
  if (tavrin3BtreeOpen(db.vfs, ":memory:", &db, &entries[0].btree, BTREE_MEMORY,
                       TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB | TAVRIN_OPEN_MEMORY) !=
      TAVRIN_OK) {
    return 0;
  }
  int calls = 0;
  db.progressCallback = stopRunaway;
  db.progressArg = &calls;
  db.progressOps = 200;

  // The table: rows 1..8 of (i, 'text i', i / 3.0).
  Pgno root = 0;
  if (tavrin3BtreeBeginTrans(entries[0].btree, 1, nullptr) == TAVRIN_OK &&
      tavrin3BtreeCreateTable(entries[0].btree, &root, BTREE_INTKEY) == TAVRIN_OK) {
    (void)tavrin3BtreeCommit(entries[0].btree);
  }
  {
    Parse parse;
    tavrin3ParseInit(&parse, &db);
    parse.nMem = 6;
    parse.nTab = 1;
    Vdbe* v = tavrin3VdbeCreate(&parse);
    if (v) {
      tavrin3VdbeAddOp2(v, OP_Transaction, 0, 1);
      tavrin3VdbeAddOp4Int(v, OP_OpenWrite, 0, static_cast<int>(root), 0, 3);
      for (int i = 1; i <= 8; i++) {
        tavrin3VdbeAddOp2(v, OP_Integer, i, 1);
        tavrin3VdbeAddOp4(v, OP_String8, 0, 2, 0, "some text", P4_STATIC);
        double r = i / 3.0;
        tavrin3VdbeAddOp4Dup8(v, OP_Real, 0, 3, 0, &r, P4_REAL);
        tavrin3VdbeAddOp3(v, OP_MakeRecord, 1, 3, 4);
        tavrin3VdbeAddOp3(v, OP_Insert, 0, 4, 1);
      }
      tavrin3VdbeAddOp0(v, OP_Halt);
      tavrin3VdbeMakeReady(v, &parse);
      if (!db.mallocFailed) {
        tavrin3VdbeBeginRun(v);
        while (tavrin3VdbeExec(v) == TAVRIN_ROW) {
        }
      }
      (void)tavrin3VdbeFinalize(v);
      parse.vdbe = nullptr;
    }
    tavrin3VdbeParseCleanup(&parse);
    tavrin3ParseCleanup(&parse);
  }

  // The random program.
  Reader in{data, size};
  int count = 1 + in.byte() % 60;
  Parse parse;
  tavrin3ParseInit(&parse, &db);
  parse.nMem = kRegisters;
  parse.nTab = 2;
  Vdbe* v = tavrin3VdbeCreate(&parse);
  if (v) {
    tavrin3VdbeAddOp2(v, OP_Transaction, 0, 0);
    tavrin3VdbeAddOp4Int(v, OP_OpenRead, 0, static_cast<int>(root), 0, 3);
    const int base = tavrin3VdbeCurrentAddr(v);
    for (int i = 0; i < count; i++) {
      // Backward jumps only through Goto and Next, which check progress; the other jumps go
      // forward, as code generators emit them.
      int here = base + i;
      int target = base + in.byte() % (count + 1);
      int forward = here + 1 + in.byte() % (base + count - here);
      uint8_t kind = in.byte() % 22;
      switch (kind) {
        case 0: tavrin3VdbeAddOp2(v, OP_Integer, static_cast<int8_t>(in.byte()) * (in.byte() % 4 ? 1 : 10000000), in.reg()); break;
        case 1: {
          i64 x = 0;
          for (int k = 0; k < 8; k++) x = (x << 8) | in.byte();
          tavrin3VdbeAddOp4Dup8(v, OP_Int64, 0, in.reg(), 0, &x, P4_INT64);
          break;
        }
        case 2: {
          double r = static_cast<int8_t>(in.byte()) / 7.0;
          tavrin3VdbeAddOp4Dup8(v, OP_Real, 0, in.reg(), 0, &r, P4_REAL);
          break;
        }
        case 3: {
          static const char* const kTexts[] = {"", "12", "-3.5", "abc", "9223372036854775808", "1e400", " 7 "};
          tavrin3VdbeAddOp4(v, OP_String8, 0, in.reg(), 0, kTexts[in.byte() % 7], P4_STATIC);
          break;
        }
        case 4: tavrin3VdbeAddOp3(v, OP_Null, in.byte() & 1, in.reg(), 0); break;
        case 5: case 6: tavrin3VdbeAddOp3(v, kSimple[in.byte() % 12], in.reg(), in.reg(), in.reg()); break;
        case 7: {
          tavrin3VdbeAddOp3(v, kCompare[in.byte() % 6], in.reg(), forward, in.reg());
          tavrin3VdbeChangeP5(v, static_cast<u16>(kAffinity[in.byte() % 6] | (in.byte() & 0x90)));
          break;
        }
        case 8: tavrin3VdbeAddOp3(v, in.byte() & 1 ? OP_If : OP_IfNot, in.reg(), forward, in.byte() & 1); break;
        case 9: tavrin3VdbeAddOp2(v, in.byte() & 1 ? OP_IsNull : OP_NotNull, in.reg(), forward); break;
        case 10: tavrin3VdbeAddOp2(v, OP_Goto, 0, target); break;
        case 11: tavrin3VdbeAddOp2(v, OP_MustBeInt, in.reg(), forward); break;
        case 12: tavrin3VdbeAddOp2(v, OP_Cast, in.reg(), 'A' + in.byte() % 5); break;
        case 13: {
          int first = in.reg();
          int n = 1 + in.byte() % 3;
          if (first + n > kRegisters - 1) first = kRegisters - 1 - n;
          int out = in.reg();
          if (out >= first && out < first + n) out = first + n;
          tavrin3VdbeAddOp3(v, OP_MakeRecord, first, n, out);
          break;
        }
        case 14: tavrin3VdbeAddOp2(v, OP_Rewind, 0, forward); break;
        case 15: tavrin3VdbeAddOp2(v, OP_Next, 0, target); break;
        case 16: tavrin3VdbeAddOp3(v, OP_Column, 0, in.byte() % 5, in.reg()); break;
        case 17: tavrin3VdbeAddOp2(v, OP_Rowid, 0, in.reg()); break;
        case 18: tavrin3VdbeAddOp3(v, kSeek[in.byte() % 5], 0, forward, in.reg()); break;
        case 19: tavrin3VdbeAddOp2(v, OP_ResultRow, in.reg(), 1); break;
        case 20: {
          int from = in.reg();
          int to = in.reg();
          if (to == from) to = from == 1 ? 2 : 1;
          tavrin3VdbeAddOp3(v, OP_Copy, from, to, 0);
          break;
        }
        default: tavrin3VdbeAddOp2(v, in.byte() & 1 ? OP_BitNot : OP_Not, in.reg(), in.reg()); break;
      }
    }
    tavrin3VdbeAddOp0(v, OP_Halt);
    tavrin3VdbeMakeReady(v, &parse);
    if (!db.mallocFailed) {
      tavrin3VdbeBeginRun(v);
      int rows = 0;
      while (tavrin3VdbeExec(v) == TAVRIN_ROW && ++rows < 1000) {
      }
    }
    (void)tavrin3VdbeFinalize(v);
    parse.vdbe = nullptr;
  }
  tavrin3VdbeParseCleanup(&parse);
  tavrin3ParseCleanup(&parse);
  (void)tavrin3BtreeClose(entries[0].btree);
  tavrin3Error(&db, TAVRIN_OK);
  return 0;
}
