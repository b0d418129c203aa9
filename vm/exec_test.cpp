#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "vm/vdbe_test_util.h"

namespace {

using namespace vdbe_test;

// ---------------------------------------------------------------- labels

TEST(VdbeLabels, EveryJumpingOpcodeGetsItsForwardLabelResolved) {
  Connection c;
  for (int opcode = 0; opcode < kOpcodeCount; opcode++) {
    if (!(tavrin3OpcodeProperty(opcode) & OPFLG_JUMP)) continue;
    SCOPED_TRACE(tavrin3OpcodeName(opcode));
    Program p(c.db());
    int target = p.label();
    int other = p.label();
    int addr = p.op(opcode, opcode == OP_Jump ? other : 0, target, opcode == OP_Jump ? other : 0);
    p.op(OP_Noop);
    p.resolve(other);
    p.op(OP_Noop);
    p.resolve(target);
    p.op(OP_Halt);
    p.ready();
    VdbeInstruction* x = tavrin3VdbeGetOp(p.v(), addr);
    EXPECT_EQ(x->p2, addr + 3);
    if (opcode == OP_Jump) {
      EXPECT_EQ(x->p1, addr + 2);
      EXPECT_EQ(x->p3, addr + 2);
    }
  }
  // The two that lie above the low-numbered block are marked too.
  EXPECT_TRUE(tavrin3OpcodeProperty(OP_SequenceTest) & OPFLG_JUMP);
  EXPECT_TRUE(tavrin3OpcodeProperty(OP_SorterCompare) & OPFLG_JUMP);
  EXPECT_STREQ(tavrin3OpcodeName(OP_Abortable), "Abortable");
  EXPECT_STREQ(tavrin3OpcodeName(OP_Savepoint), "Savepoint");
  EXPECT_EQ(OP_Abortable, 186);
}

// ---------------------------------------------------------------- expressions over registers

struct ExprCase {
  const char* name;
  std::function<void(Program&)> build;  // leaves the result in r[1]
  std::string want;
};

void loadInt64(Program& p, i64 value, int reg) {
  tavrin3VdbeAddOp4Dup8(p.v(), OP_Int64, 0, reg, 0, &value, P4_INT64);
}
void loadReal(Program& p, double value, int reg) { tavrin3VdbeAddOp4Dup8(p.v(), OP_Real, 0, reg, 0, &value, P4_REAL); }
void binary(Program& p, int opcode, i64 left, i64 right) {
  loadInt64(p, left, 2);
  loadInt64(p, right, 3);
  p.op(opcode, 3, 2, 1);  // r1 = r2 OP r3
}

TEST(VdbeExec, ArithmeticBitsAndConversions) {
  const ExprCase cases[] = {
      {"add", [](Program& p) { binary(p, OP_Add, 2, 3); }, "5"},
      {"add overflow to real", [](Program& p) { binary(p, OP_Add, INT64_MAX, 1); }, "9.2233720368547758e+18"},
      {"sub overflow", [](Program& p) { binary(p, OP_Subtract, INT64_MIN, 1); }, "-9.2233720368547758e+18"},
      {"mul overflow", [](Program& p) { binary(p, OP_Multiply, INT64_MAX, 2); }, "1.8446744073709552e+19"},
      {"div by zero", [](Program& p) { binary(p, OP_Divide, 5, 0); }, "NULL"},
      {"min / -1", [](Program& p) { binary(p, OP_Divide, INT64_MIN, -1); }, "9.2233720368547758e+18"},
      {"min % -1", [](Program& p) { binary(p, OP_Remainder, INT64_MIN, -1); }, "0"},
      {"rem by zero", [](Program& p) { binary(p, OP_Remainder, 7, 0); }, "NULL"},
      {"rem", [](Program& p) { binary(p, OP_Remainder, -7, 3); }, "-1"},
      {"1 << 64", [](Program& p) { binary(p, OP_ShiftLeft, 1, 64); }, "0"},
      {"-1 >> 64", [](Program& p) { binary(p, OP_ShiftRight, -1, 64); }, "-1"},
      {"8 >> -1", [](Program& p) { binary(p, OP_ShiftRight, 8, -1); }, "16"},
      {"1 << -100", [](Program& p) { binary(p, OP_ShiftLeft, 1, -100); }, "0"},
      {"-8 << min", [](Program& p) { binary(p, OP_ShiftLeft, -8, INT64_MIN); }, "-1"},
      {"1 << 63", [](Program& p) { binary(p, OP_ShiftLeft, 1, 63); }, "-9223372036854775808"},
      {"and or", [](Program& p) { binary(p, OP_BitAnd, 12, 10); }, "8"},
      {"bitor", [](Program& p) { binary(p, OP_BitOr, 12, 10); }, "14"},
      {"real rem", [](Program& p) {
         loadReal(p, 7.5, 2);
         loadReal(p, 2.0, 3);
         p.op(OP_Remainder, 3, 2, 1);
       }, "1.0"},
      {"text + int", [](Program& p) {
         p.op4(OP_String8, 0, 2, 0, "12abc", 0);
         p.op(OP_Integer, 3, 3);
         p.op(OP_Add, 3, 2, 1);
       }, "15"},
      {"null + 1", [](Program& p) {
         p.op(OP_Null, 0, 2);
         p.op(OP_Integer, 1, 3);
         p.op(OP_Add, 3, 2, 1);
       }, "NULL"},
      {"concat", [](Program& p) {
         p.op4(OP_String8, 0, 2, 0, "ab", 0);
         p.op(OP_Integer, 7, 3);
         p.op(OP_Concat, 3, 2, 1);
       }, "ab7"},
      {"bitnot", [](Program& p) {
         p.op(OP_Integer, 5, 2);
         p.op(OP_BitNot, 2, 1);
       }, "-6"},
      {"addimm", [](Program& p) {
         p.op(OP_Integer, 5, 1);
         p.op(OP_AddImm, 1, -7);
       }, "-2"},
      {"mustbeint text", [](Program& p) {
         p.op4(OP_String8, 0, 1, 0, "42", 0);
         p.op(OP_MustBeInt, 1, 0);
       }, "42"},
      {"realaffinity", [](Program& p) {
         p.op(OP_Integer, 3, 1);
         p.op(OP_RealAffinity, 1);
       }, "3.0"},
      {"cast text to integer", [](Program& p) {
         p.op4(OP_String8, 0, 1, 0, "17.9", 0);
         p.op(OP_Cast, 1, TAVRIN_AFF_INTEGER);
       }, "17"},
      {"offsetlimit", [](Program& p) {
         p.op(OP_Integer, 10, 2);
         p.op(OP_Integer, 5, 3);
         p.op(OP_OffsetLimit, 2, 1, 3);
       }, "15"},
      {"offsetlimit overflow", [](Program& p) {
         loadInt64(p, INT64_MAX, 2);
         p.op(OP_Integer, 5, 3);
         p.op(OP_OffsetLimit, 2, 1, 3);
       }, "-1"},
      {"offsetlimit no limit", [](Program& p) {
         p.op(OP_Integer, 0, 2);
         p.op(OP_Integer, 5, 3);
         p.op(OP_OffsetLimit, 2, 1, 3);
       }, "-1"},
      {"and null false", [](Program& p) {
         p.op(OP_Null, 0, 2);
         p.op(OP_Integer, 0, 3);
         p.op(OP_And, 2, 3, 1);
       }, "0"},
      {"or null false", [](Program& p) {
         p.op(OP_Null, 0, 2);
         p.op(OP_Integer, 0, 3);
         p.op(OP_Or, 2, 3, 1);
       }, "NULL"},
      {"not", [](Program& p) {
         p.op(OP_Integer, 0, 2);
         p.op(OP_Not, 2, 1);
       }, "1"},
      {"istrue null", [](Program& p) {
         p.op(OP_Null, 0, 2);
         p.opInt(OP_IsTrue, 2, 1, 1, 0);
       }, "1"},
      {"copy and move", [](Program& p) {
         p.op4(OP_String8, 0, 4, 0, "x", 0);
         p.op(OP_Copy, 4, 5, 0);
         p.op(OP_Move, 5, 1, 1);
       }, "x"},
      {"memmax", [](Program& p) {
         p.op(OP_Integer, 3, 1);
         p.op(OP_Integer, 9, 2);
         p.op(OP_MemMax, 1, 2);
       }, "9"},
      {"decrjumpzero min", [](Program& p) {
         loadInt64(p, INT64_MIN, 1);
         p.op(OP_DecrJumpZero, 1, 1000);
       }, "-9223372036854775808"},
      {"blob", [](Program& p) { p.op4(OP_Blob, 2, 1, 0, "\x01\xff", P4_STATIC); }, "x'01ff'"},
      {"variable", [](Program& p) { p.op(OP_Variable, 1, 1); }, "NULL"},
  };
  Connection c;
  for (const ExprCase& t : cases) {
    SCOPED_TRACE(t.name);
    Program p(c.db());
    p.parse()->nVar = 1;
    t.build(p);
    p.op(OP_ResultRow, 1, 1);
    p.op(OP_Halt);
    Rows rows;
    ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], t.want);
  }
}

TEST(VdbeExec, MustBeIntWithoutJumpIsADatatypeMismatch) {
  Connection c;
  Program p(c.db());
  p.op4(OP_String8, 0, 1, 0, "abc", 0);
  p.op(OP_MustBeInt, 1, 0);
  p.op(OP_Halt);
  EXPECT_EQ(p.run(), TAVRIN_ERROR);
  EXPECT_EQ(p.resultCode(), TAVRIN_TYPE_MISMATCH);
  EXPECT_EQ(p.error(), "datatype mismatch");
}

// Comparison: r[3] OP r[1]; the result row says whether it jumped.
struct CompareCase {
  const char* name;
  int opcode;
  std::function<void(Program&)> load;  // fills r1 and r3
  u16 p5;
  bool jumps;
};

TEST(VdbeExec, ComparisonsWithAffinityAndNulls) {
  auto intAndText = [](Program& p) {
    p.op(OP_Integer, 1, 3);
    p.op4(OP_String8, 0, 1, 0, "1", 0);
  };
  auto nulls = [](Program& p) {
    p.op(OP_Null, 0, 1);
    p.op(OP_Null, 0, 3);
  };
  const CompareCase cases[] = {
      {"1 = '1' without affinity", OP_Eq, intAndText, 0, false},
      {"1 = '1' numeric affinity", OP_Eq, intAndText, TAVRIN_AFF_NUMERIC, true},
      {"1 = '1' integer affinity", OP_Eq, intAndText, TAVRIN_AFF_INTEGER, true},
      {"1 = '1' text affinity", OP_Eq, intAndText, TAVRIN_AFF_TEXT, true},
      {"1 < '1' without affinity", OP_Lt, intAndText, 0, true},
      {"NULL = NULL", OP_Eq, nulls, 0, false},
      {"NULL = NULL jump-if-null", OP_Eq, nulls, 0x10, true},
      {"NULL IS NULL", OP_Eq, nulls, 0x80, true},
      {"NULL IS NOT NULL", OP_Ne, nulls, 0x80, false},
      {"5 > 3", OP_Gt, [](Program& p) { p.op(OP_Integer, 3, 1); p.op(OP_Integer, 5, 3); }, 0, true},
      {"5 <= 3", OP_Le, [](Program& p) { p.op(OP_Integer, 3, 1); p.op(OP_Integer, 5, 3); }, 0, false},
      {"2.5 >= 2", OP_Ge, [](Program& p) { p.op(OP_Integer, 2, 1); loadReal(p, 2.5, 3); }, 0, true},
      {"'b' > 'a'", OP_Gt, [](Program& p) { p.op4(OP_String8, 0, 1, 0, "a", 0); p.op4(OP_String8, 0, 3, 0, "b", 0); }, 0, true},
      {"cleared nulls under IS", OP_Eq, [](Program& p) { p.op(OP_Null, 1, 3); p.op(OP_Null, 0, 1); }, 0x80, false},
  };
  Connection c;
  for (const CompareCase& t : cases) {
    SCOPED_TRACE(t.name);
    Program p(c.db());
    t.load(p);
    int jumped = p.label();
    p.op(t.opcode, 1, jumped, 3);
    p.p5(t.p5);
    p.op(OP_Integer, 0, 5);
    p.op(OP_ResultRow, 5, 1);
    p.op(OP_Halt);
    p.resolve(jumped);
    p.op(OP_Integer, 1, 5);
    p.op(OP_ResultRow, 5, 1);
    p.op(OP_Halt);
    Rows rows;
    ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], t.jumps ? "1" : "0");
  }
}

TEST(VdbeExec, TextAffinityComparisonRestoresTheNumber) {
  Connection c;
  Program p(c.db());
  p.op(OP_Integer, 10, 1);
  p.op4(OP_String8, 0, 3, 0, "10", 0);
  p.op(OP_Eq, 1, 0, 3);
  p.p5(TAVRIN_AFF_TEXT);
  p.op(OP_Integer, 5, 2);
  p.op(OP_Add, 1, 2, 4);  // r1 must still be the integer 10
  p.op(OP_ResultRow, 4, 1);
  p.op(OP_Halt);
  tavrin3VdbeChangeP2(p.v(), 3, 4);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "15");
}

TEST(VdbeExec, SubroutinesCoroutinesAndOnce) {
  Connection c;
  Program p(c.db(), 10, 0);
  // A co-routine yields 1, 2, 3; the caller prints each through a subroutine; a Once block
  // prints 99 only on the first pass.
  int coEnd = p.label();
  int sub = p.label();
  int done = p.label();
  int loop = p.label();
  int skipOnce = p.label();
  p.op(OP_InitCoroutine, 1, coEnd, 2);  // 1
  p.op(OP_Integer, 1, 2);               // 2: co-routine body
  p.op(OP_Yield, 1);
  p.op(OP_Integer, 2, 2);
  p.op(OP_Yield, 1);
  p.op(OP_Integer, 3, 2);
  p.op(OP_Yield, 1);
  p.op(OP_EndCoroutine, 1);
  p.resolve(coEnd);
  p.resolve(loop);
  p.op(OP_Yield, 1, done);
  p.op(OP_Once, 0, skipOnce);
  p.op(OP_Integer, 99, 4);
  p.op(OP_ResultRow, 4, 1);
  p.resolve(skipOnce);
  p.op(OP_Gosub, 5, sub);
  p.op(OP_Goto, 0, loop);
  p.resolve(sub);
  p.op(OP_ResultRow, 2, 1);
  p.op(OP_Return, 5);
  p.resolve(done);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"99"}, {"1"}, {"2"}, {"3"}}));
  // A second run falls through Once again.
  rows.clear();
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"99"}, {"1"}, {"2"}, {"3"}}));
}

TEST(VdbeExec, InterruptingALongLoop) {
  Connection c;
  Program p(c.db(), 2, 0);
  int top = p.op(OP_Integer, 1, 1);
  p.op(OP_Goto, 0, top);
  __atomic_store_n(&c.db()->isInterrupted, 1, __ATOMIC_RELAXED);
  EXPECT_EQ(p.run(), TAVRIN_ERROR);
  EXPECT_EQ(p.resultCode(), TAVRIN_INTERRUPTED);
  EXPECT_EQ(p.error(), "interrupted");
  __atomic_store_n(&c.db()->isInterrupted, 0, __ATOMIC_RELAXED);
}

int stopAfterThree(void* arg) {
  int* calls = static_cast<int*>(arg);
  return ++*calls >= 3;
}

TEST(VdbeExec, ProgressHandlerStopsTheRunAtAJump) {
  Connection c;
  int calls = 0;
  c.db()->progressCallback = stopAfterThree;
  c.db()->progressArg = &calls;
  c.db()->progressOps = 10;
  Program p(c.db(), 2, 0);
  int top = p.op(OP_Integer, 1, 1);
  p.op(OP_Goto, 0, top);
  EXPECT_EQ(p.run(), TAVRIN_ERROR);
  EXPECT_EQ(p.resultCode(), TAVRIN_INTERRUPTED);
  EXPECT_EQ(calls, 3);
  c.db()->progressCallback = nullptr;
}

TEST(VdbeExec, HaltMessages) {
  struct Case {
    u16 p5;
    const char* p4;
    const char* want;
  };
  const Case cases[] = {
      {1, "t.a", "NOT NULL constraint failed: t.a"},
      {2, nullptr, "UNIQUE constraint failed"},
      {0, "custom text", "custom text"},
      {4, nullptr, "FOREIGN KEY constraint failed"},
  };
  Connection c;
  for (const Case& t : cases) {
    Program p(c.db());
    p.op4(OP_Halt, TAVRIN_CONSTRAINT_FAILED, OE_Abort, 0, t.p4, P4_STATIC);
    p.p5(t.p5);
    EXPECT_EQ(p.run(), TAVRIN_ERROR);
    EXPECT_EQ(p.error(), t.want);
    EXPECT_EQ(p.resultCode(), TAVRIN_CONSTRAINT_FAILED);
  }
}

// ---------------------------------------------------------------- tables and cursors

// Creates table t with `rows` rows (rowid i, record (i, 'row i', i*1.5)) and returns its root.
int makeTable(Connection& c, int rows, int firstRowid = 1, int textBytes = 0) {
  Program p(c.db(), 10, 1);
  p.op(OP_Transaction, 0, 1);
  p.op(OP_CreateBtree, 0, 1, BTREE_INTKEY);
  p.op(OP_ResultRow, 1, 1);
  p.op(OP_Halt);
  Rows out;
  EXPECT_EQ(p.run(&out), TAVRIN_DONE) << p.error();
  int root = std::stoi(out.at(0).at(0));
  Program w(c.db(), 10, 1);
  w.op(OP_Transaction, 0, 1);
  w.opInt(OP_OpenWrite, 0, root, 0, 3);
  for (int i = 0; i < rows; i++) {
    i64 rowid = firstRowid + i;
    tavrin3VdbeAddOp4Dup8(w.v(), OP_Int64, 0, 1, 0, &rowid, P4_INT64);
    w.op(OP_Integer, firstRowid + i, 2);
    std::string text = "row " + std::to_string(firstRowid + i);
    if (textBytes) text += std::string(static_cast<size_t>(textBytes), 'x');
    w.op4(OP_String8, 0, 3, 0, text.c_str(), 0);
    tavrin3VdbeChangeP4(w.v(), -1, text.c_str(), 0);
    double r = (firstRowid + i) * 1.5;
    tavrin3VdbeAddOp4Dup8(w.v(), OP_Real, 0, 4, 0, &r, P4_REAL);
    w.op(OP_MakeRecord, 2, 3, 5);
    w.op(OP_Insert, 0, 5, 1);
    w.p5(0x01);
  }
  w.op(OP_Close, 0);
  w.op(OP_Halt);
  EXPECT_EQ(w.run(), TAVRIN_DONE) << w.error();
  return root;
}

TEST(VdbeCursor, FullScanReadsColumnsThroughTheCache) {
  Connection c;
  int root = makeTable(c, 20);
  Program p(c.db(), 10, 1);
  int end = p.label();
  p.op(OP_Transaction, 0, 0);
  p.opInt(OP_OpenRead, 0, root, 0, 3);
  p.op(OP_Rewind, 0, end);
  int top = p.op(OP_Rowid, 0, 1);
  p.op(OP_Column, 0, 2, 2);
  p.op(OP_Column, 0, 1, 3);
  p.op(OP_Column, 0, 0, 4);
  p.op(OP_Column, 0, 7, 5);  // past the record: NULL
  p.op(OP_ResultRow, 1, 5);
  p.op(OP_Next, 0, top);
  p.resolve(end);
  p.op(OP_Halt);
  p.columns(5);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "1.5", "row 1", "1", "NULL"}));
  EXPECT_EQ(rows[19], (std::vector<std::string>{"20", "30.0", "row 20", "20", "NULL"}));
}

TEST(VdbeCursor, ColumnsOnOverflowPages) {
  Connection c;
  int root = makeTable(c, 3, 1, 3000);
  Program p(c.db(), 10, 1);
  int end = p.label();
  p.op(OP_Transaction, 0, 0);
  p.opInt(OP_OpenRead, 0, root, 0, 3);
  p.op(OP_Rewind, 0, end);
  int top = p.op(OP_Column, 0, 1, 1);
  p.op(OP_Column, 0, 2, 2);
  p.op(OP_Column, 0, 1, 3);
  p.p5(0x80);  // typeof only
  p.op(OP_ResultRow, 1, 3);
  p.op(OP_Next, 0, top);
  p.resolve(end);
  p.op(OP_Halt);
  p.columns(3);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0], "row 2" + std::string(3000, 'x'));
  EXPECT_EQ(rows[1][1], "3.0");
}

TEST(VdbeCursor, RowidSeeksInEachDirection) {
  Connection c;
  int root = makeTable(c, 10);  // rowids 1..10
  struct Case {
    int opcode;
    std::function<void(Program&)> key;  // into r1
    std::string want;                   // first rowid visited or "none"
  };
  const Case cases[] = {
      {OP_SeekGE, [](Program& p) { p.op(OP_Integer, 4, 1); }, "4"},
      {OP_SeekGT, [](Program& p) { p.op(OP_Integer, 4, 1); }, "5"},
      {OP_SeekLE, [](Program& p) { p.op(OP_Integer, 4, 1); }, "4"},
      {OP_SeekLT, [](Program& p) { p.op(OP_Integer, 4, 1); }, "3"},
      {OP_SeekGT, [](Program& p) { loadReal(p, 4.5, 1); }, "5"},
      {OP_SeekGE, [](Program& p) { loadReal(p, 4.5, 1); }, "5"},
      {OP_SeekLT, [](Program& p) { loadReal(p, 4.5, 1); }, "4"},
      {OP_SeekLE, [](Program& p) { loadReal(p, 4.5, 1); }, "4"},
      {OP_SeekGE, [](Program& p) { p.op4(OP_String8, 0, 1, 0, "abc", 0); }, "none"},
      {OP_SeekLT, [](Program& p) { p.op4(OP_String8, 0, 1, 0, "abc", 0); }, "10"},
      {OP_SeekGE, [](Program& p) { p.op(OP_Null, 0, 1); }, "none"},
      {OP_SeekGT, [](Program& p) { p.op(OP_Integer, 10, 1); }, "none"},
      {OP_SeekLT, [](Program& p) { p.op(OP_Integer, 1, 1); }, "none"},
      {OP_SeekGE, [](Program& p) { p.op4(OP_String8, 0, 1, 0, "7", 0); }, "7"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(tavrin3OpcodeName(t.opcode)) + " " + std::to_string(&t - cases));
    Program p(c.db(), 10, 1);
    int none = p.label();
    p.op(OP_Transaction, 0, 0);
    p.opInt(OP_OpenRead, 0, root, 0, 3);
    t.key(p);
    p.op(t.opcode, 0, none, 1);
    p.op(OP_Rowid, 0, 2);
    p.op(OP_ResultRow, 2, 1);
    p.op(OP_Halt);
    p.resolve(none);
    p.op4(OP_String8, 0, 2, 0, "none", 0);
    p.op(OP_ResultRow, 2, 1);
    p.op(OP_Halt);
    Rows rows;
    ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], t.want);
  }
}

TEST(VdbeCursor, NotExistsDeleteAndCount) {
  Connection c;
  int root = makeTable(c, 5);
  Program p(c.db(), 10, 1);
  int missing = p.label();
  p.op(OP_Transaction, 0, 1);
  p.opInt(OP_OpenWrite, 0, root, 0, 3);
  p.op(OP_Integer, 3, 1);
  p.op(OP_NotExists, 0, missing, 1);
  p.op(OP_Delete, 0, 1);
  p.op(OP_Integer, 3, 1);
  p.op(OP_NotExists, 0, missing, 1);
  p.op(OP_Halt);
  p.resolve(missing);
  p.op(OP_Count, 0, 2);
  p.op(OP_ResultRow, 2, 1);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"4"}}));
}

TEST(VdbeCursor, NewRowidAfterTheLargestGoesRandom) {
  Connection c;
  int root = makeTable(c, 1, 1);
  Program p(c.db(), 10, 1);
  p.op(OP_Transaction, 0, 1);
  p.opInt(OP_OpenWrite, 0, root, 0, 3);
  p.op(OP_NewRowid, 0, 1);
  p.op(OP_ResultRow, 1, 1);
  loadInt64(p, INT64_MAX, 1);
  p.op(OP_Null, 0, 2);
  p.op(OP_Insert, 0, 2, 1);
  p.op(OP_NewRowid, 0, 1);
  p.op(OP_ResultRow, 1, 1);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "2");
  i64 random = std::stoll(rows[1][0]);
  EXPECT_GT(random, 0);
  EXPECT_NE(random, INT64_MAX);
}

TEST(VdbeCursor, EphemeralIndexFoundAndIdxRowid) {
  Connection c;
  KeyInfo* info = tavrin3KeyInfoAlloc(c.db(), 1, 1);
  ASSERT_NE(info, nullptr);
  Program p(c.db(), 10, 1);
  int notFound = p.label();
  p.op4(OP_OpenEphemeral, 0, 2, 0, reinterpret_cast<char*>(info), P4_KEYINFO);
  for (int k : {30, 10, 20}) {
    p.op(OP_Integer, k, 1);
    p.op(OP_Integer, k + 1000, 2);
    p.op(OP_MakeRecord, 1, 2, 3);
    p.op(OP_IdxInsert, 0, 3);
  }
  p.op(OP_Integer, 20, 1);
  p.opInt(OP_NotFound, 0, notFound, 1, 1);
  p.op(OP_IdxRowid, 0, 4);
  p.op(OP_ResultRow, 4, 1);
  p.resolve(notFound);
  p.op(OP_Integer, 25, 1);
  p.opInt(OP_Found, 0, 0, 1, 1);  // not there: falls through
  int end = p.label();
  p.op(OP_Rewind, 0, end);
  int top = p.op(OP_Column, 0, 0, 5);
  p.op(OP_ResultRow, 5, 1);
  p.op(OP_Next, 0, top);
  p.resolve(end);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"1020"}, {"10"}, {"20"}, {"30"}}));
}

TEST(VdbeCursor, PseudoAndNullRow) {
  Connection c;
  Program p(c.db(), 10, 2);
  p.op(OP_Integer, 7, 1);
  p.op4(OP_String8, 0, 2, 0, "seven", 0);
  p.op(OP_MakeRecord, 1, 2, 3);
  p.op(OP_OpenPseudo, 0, 3, 2);
  p.op(OP_NullRow, 0);
  p.op(OP_Column, 0, 1, 4);
  p.op(OP_Column, 0, 0, 5);
  p.op(OP_ResultRow, 4, 2);
  p.op(OP_NullRow, 1);
  p.op(OP_Column, 1, 0, 4);
  p.op(OP_ResultRow, 4, 1);
  p.op(OP_Halt);
  p.columns(2);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"seven", "7"}));
  EXPECT_EQ(rows[1][0], "NULL");
}

// ---------------------------------------------------------------- transactions

TEST(VdbeTransaction, StatementRollbackKeepsTheOuterTransaction) {
  Connection c;
  int root = makeTable(c, 0);
  {
    Program begin(c.db());
    begin.op(OP_AutoCommit, 0, 0);
    begin.op(OP_Halt);
    ASSERT_EQ(begin.run(), TAVRIN_DONE) << begin.error();
  }
  ASSERT_EQ(c.db()->autoCommit, 0);
  // Inserts rows 1 and 2, then fails with a constraint under ABORT.
  Program p(c.db(), 10, 1);
  p.parse()->mayAbort = 1;
  p.parse()->isMultiWrite = 1;
  p.op(OP_Transaction, 0, 1);
  p.opInt(OP_OpenWrite, 0, root, 0, 1);
  for (int i = 1; i <= 2; i++) {
    p.op(OP_Integer, i, 1);
    p.op(OP_MakeRecord, 1, 1, 2);
    p.op(OP_Insert, 0, 2, 1);
    p.p5(0x01);
  }
  p.op4(OP_Halt, TAVRIN_CONSTRAINT_FAILED, OE_Abort, 0, "t.a", P4_STATIC);
  p.p5(2);
  EXPECT_EQ(p.run(), TAVRIN_ERROR);
  EXPECT_EQ(p.error(), "UNIQUE constraint failed: t.a");
  EXPECT_EQ(c.db()->autoCommit, 0);
  EXPECT_EQ(btreeTxnState(c.btree()), TRANS_WRITE);

  auto count = [&]() {
    Program q(c.db(), 10, 1);
    q.op(OP_Transaction, 0, 0);
    q.opInt(OP_OpenRead, 0, root, 0, 1);
    q.op(OP_Count, 0, 1);
    q.op(OP_ResultRow, 1, 1);
    q.op(OP_Halt);
    Rows rows;
    EXPECT_EQ(q.run(&rows), TAVRIN_DONE) << q.error();
    return rows.at(0).at(0);
  };
  EXPECT_EQ(count(), "0");

  // The same with OR FAIL keeps the rows.
  tavrin3VdbeGetOp(p.v(), -1)->p2 = OE_Fail;
  EXPECT_EQ(p.run(), TAVRIN_ERROR);
  EXPECT_EQ(count(), "2");

  Program commit(c.db());
  commit.op(OP_AutoCommit, 1, 0);
  commit.op(OP_Halt);
  ASSERT_EQ(commit.run(), TAVRIN_DONE) << commit.error();
  EXPECT_EQ(btreeTxnState(c.btree()), TRANS_NONE);
  EXPECT_EQ(count(), "2");
}

TEST(VdbeTransaction, AutoCommitMessages) {
  Connection c;
  struct Case {
    int p1, p2;
    const char* want;
  };
  const Case cases[] = {
      {1, 0, "cannot commit - no transaction is active"},
      {1, 1, "cannot rollback - no transaction is active"},
  };
  for (const Case& t : cases) {
    Program p(c.db());
    p.op(OP_AutoCommit, t.p1, t.p2);
    p.op(OP_Halt);
    EXPECT_EQ(p.run(), TAVRIN_ERROR);
    EXPECT_EQ(p.error(), t.want);
  }
  Program begin(c.db());
  begin.op(OP_AutoCommit, 0, 0);
  begin.op(OP_Halt);
  ASSERT_EQ(begin.run(), TAVRIN_DONE);
  EXPECT_EQ(begin.run(), TAVRIN_ERROR);
  EXPECT_EQ(begin.error(), "cannot start a transaction within a transaction");
  Program rollback(c.db());
  rollback.op(OP_AutoCommit, 1, 1);
  rollback.op(OP_Halt);
  EXPECT_EQ(rollback.run(), TAVRIN_DONE);
  EXPECT_EQ(c.db()->autoCommit, 1);
}

TEST(VdbeTransaction, SavepointsRollBackToAndRelease) {
  Connection c;
  int root = makeTable(c, 0);
  auto exec = [&](std::function<void(Program&)> build) {
    Program p(c.db(), 10, 1);
    build(p);
    p.op(OP_Halt);
    int rc = p.run();
    EXPECT_EQ(rc, TAVRIN_DONE) << p.error();
  };
  auto insert = [&](int value) {
    exec([&](Program& p) {
      p.op(OP_Transaction, 0, 1);
      p.opInt(OP_OpenWrite, 0, root, 0, 1);
      p.op(OP_Integer, value, 1);
      p.op(OP_MakeRecord, 1, 1, 2);
      p.op(OP_Insert, 0, 2, 1);
    });
  };
  exec([](Program& p) { p.op4(OP_Savepoint, SAVEPOINT_BEGIN, 0, 0, "a", P4_STATIC); });
  EXPECT_EQ(c.db()->autoCommit, 0);
  insert(1);
  exec([](Program& p) { p.op4(OP_Savepoint, SAVEPOINT_BEGIN, 0, 0, "b", P4_STATIC); });
  insert(2);
  exec([](Program& p) { p.op4(OP_Savepoint, SAVEPOINT_ROLLBACK, 0, 0, "B", P4_STATIC); });
  {
    Program p(c.db());
    p.op4(OP_Savepoint, SAVEPOINT_RELEASE, 0, 0, "zz", P4_STATIC);
    EXPECT_EQ(p.run(), TAVRIN_ERROR);
    EXPECT_EQ(p.error(), "no such savepoint: zz");
  }
  exec([](Program& p) { p.op4(OP_Savepoint, SAVEPOINT_RELEASE, 0, 0, "a", P4_STATIC); });
  EXPECT_EQ(c.db()->autoCommit, 1);
  EXPECT_EQ(btreeTxnState(c.btree()), TRANS_NONE);
  Program q(c.db(), 10, 1);
  int end = q.label();
  q.op(OP_Transaction, 0, 0);
  q.opInt(OP_OpenRead, 0, root, 0, 1);
  q.op(OP_Rewind, 0, end);
  int top = q.op(OP_Column, 0, 0, 1);
  q.op(OP_ResultRow, 1, 1);
  q.op(OP_Next, 0, top);
  q.resolve(end);
  q.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(q.run(&rows), TAVRIN_DONE);
  EXPECT_EQ(rows, (Rows{{"1"}}));
}

TEST(VdbeTransaction, CookiesAndSchemaCheck) {
  Connection c;
  Program p(c.db());
  p.op(OP_Transaction, 0, 1);
  p.op(OP_SetCookie, 0, BTREE_USER_VERSION, 42);
  p.op(OP_ReadCookie, 0, 1, BTREE_USER_VERSION);
  p.op(OP_ResultRow, 1, 1);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"42"}}));
  // A cookie that does not match asks for re-preparation.
  Program s(c.db());
  s.opInt(OP_Transaction, 0, 0, 77, 0);
  s.p5(1);
  s.op(OP_Halt);
  EXPECT_EQ(s.run(), TAVRIN_ERROR);
  EXPECT_EQ(s.resultCode(), TAVRIN_SCHEMA_CHANGED);
  EXPECT_EQ(s.error(), "database schema has changed");
  EXPECT_EQ(s.v()->expired, 1);
}

TEST(VdbeTransaction, OpenWriteLowersTheWriteFormat) {
  Connection c;
  int root = makeTable(c, 0);
  c.schema(0)->fileFormat = 1;
  Program p(c.db(), 10, 1);
  p.op(OP_Transaction, 0, 1);
  p.opInt(OP_OpenWrite, 0, root, 0, 1);
  p.op(OP_Integer, 1, 1);
  p.op(OP_MakeRecord, 1, 1, 2);
  p.op(OP_ResultRow, 2, 1);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  // Format 1 stores the integer 1 as serial type 1, not 9.
  EXPECT_EQ(rows, (Rows{{"x'020101'"}}));
}

}  // namespace

namespace {

using namespace vdbe_test;

TEST(VdbeRowSet, ReadsSortedWithoutDuplicatesAndTestsAcrossBatches) {
  Connection c;
  Program p(c.db(), 10, 0);
  for (int k : {5, 3, 9, 3, 1}) {
    p.op(OP_Integer, k, 2);
    p.op(OP_RowSetAdd, 1, 2);
  }
  int end = p.label();
  int top = p.op(OP_RowSetRead, 1, end, 3);
  p.op(OP_ResultRow, 3, 1);
  p.op(OP_Goto, 0, top);
  p.resolve(end);
  // Batches: 7 added under batch 1 is found by a test of batch 2, 8 (only pending) is not.
  p.op(OP_Integer, 7, 2);
  p.opInt(OP_RowSetTest, 4, 0, 2, 1);  // adds 7
  p.op(OP_Integer, 7, 2);
  int found = p.label();
  p.opInt(OP_RowSetTest, 4, found, 2, 2);
  p.op(OP_Integer, -1, 3);
  p.op(OP_ResultRow, 3, 1);
  p.resolve(found);
  p.op(OP_Integer, 8, 2);
  int found8 = p.label();
  p.opInt(OP_RowSetTest, 4, found8, 2, -1);
  p.op(OP_Integer, 100, 3);
  p.op(OP_ResultRow, 3, 1);
  p.resolve(found8);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"1"}, {"3"}, {"5"}, {"9"}, {"100"}}));
}

TEST(VdbeRowSet, ManyValuesAcrossChunks) {
  Connection c;
  Program p(c.db(), 10, 0);
  // 200 values, descending, each twice: the read gives 0..199 once each.
  int loop = p.label();
  p.op(OP_Integer, 400, 2);
  p.resolve(loop);
  p.op(OP_Integer, 1, 5);
  p.op(OP_Subtract, 5, 2, 2);
  p.op(OP_Integer, 2, 6);
  p.op(OP_Divide, 6, 2, 3);
  p.op(OP_RowSetAdd, 1, 3);
  p.op(OP_IfPos, 2, loop, 0);
  int end = p.label();
  int bad = p.label();
  p.op(OP_Integer, 0, 7);
  int top = p.op(OP_RowSetRead, 1, end, 3);
  p.op(OP_Ne, 7, bad, 3);  // each value must be the next expected one
  p.op(OP_AddImm, 7, 1);
  p.op(OP_Goto, 0, top);
  p.resolve(bad);
  p.op(OP_Integer, -1, 7);
  p.resolve(end);
  p.op(OP_ResultRow, 7, 1);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"200"}}));
}

TEST(VdbeExec, BloomFilterHashesByValueAndLength) {
  Connection c;
  Program p(c.db(), 10, 0);
  p.op(OP_Blob, 16, 1);  // 128-bit filter, zeroed
  p.op(OP_Integer, 42, 2);
  p.opInt(OP_FilterAdd, 1, 0, 2, 1);
  p.op4(OP_String8, 0, 2, 0, "abc", 0);
  p.opInt(OP_FilterAdd, 1, 0, 2, 1);
  struct Probe {
    int kind;  // 0 integer, 1 text
    int value;
    const char* text;
  };
  int n = 0;
  for (Probe probe : {Probe{0, 42, nullptr}, Probe{1, 0, "xyz"}, Probe{0, 43, nullptr}}) {
    if (probe.kind == 0) {
      p.op(OP_Integer, probe.value, 2);
    } else {
      p.op4(OP_String8, 0, 2, 0, probe.text, P4_STATIC);
    }
    int absent = p.label();
    int next = p.label();
    p.opInt(OP_Filter, 1, absent, 2, 1);
    p.op(OP_Integer, 1, 3);  // maybe present
    p.op(OP_Goto, 0, next);
    p.resolve(absent);
    p.op(OP_Integer, 0, 3);
    p.resolve(next);
    p.op(OP_ResultRow, 3, 1);
    n++;
  }
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  // 42 was added; "xyz" hashes like "abc" (same length); 43 lands on a clear bit.
  EXPECT_EQ(rows, (Rows{{"1"}, {"1"}, {"0"}}));
  EXPECT_EQ(p.v()->status[VDBE_STAT_FILTER_MISS], 2u);
  EXPECT_EQ(p.v()->status[VDBE_STAT_FILTER_HIT], 1u);
}

TEST(VdbeExec, IsTypeOnRegistersAndColumns) {
  Connection c;
  int root = makeTable(c, 1);
  Program p(c.db(), 10, 1);
  p.op(OP_Transaction, 0, 0);
  p.opInt(OP_OpenRead, 0, root, 0, 3);
  p.op(OP_Rewind, 0, 0);
  struct Check {
    int p1, p3;
    u16 mask;
    int pastEndType;
  };
  // r5 = 7: integer (bit 0); column 1 is text (bit 2); column 5 is past the end: type p4.
  p.op(OP_Integer, 7, 5);
  for (Check k : {Check{-1, 5, 0x01, 0}, Check{-1, 5, 0x02, 0}, Check{0, 1, 0x04, 0}, Check{0, 2, 0x02, 0},
                  Check{0, 5, 0x10, 5}, Check{0, 5, 0x01, 5}}) {
    int yes = p.label();
    int next = p.label();
    p.opInt(OP_IsType, k.p1, yes, k.p3, k.pastEndType);
    p.p5(k.mask);
    p.op(OP_Integer, 0, 6);
    p.op(OP_Goto, 0, next);
    p.resolve(yes);
    p.op(OP_Integer, 1, 6);
    p.resolve(next);
    p.op(OP_ResultRow, 6, 1);
  }
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"1"}, {"0"}, {"1"}, {"1"}, {"1"}, {"0"}}));
}

TEST(VdbeFrames, TriggerProgramReadsParamsAndReturnsToItsCaller) {
  Connection c;
  Program p(c.db(), 10, 0);
  // The sub-program: r1 = Param(0) * 10; ResultRow r1; Halt (back to the caller).
  auto* sub = static_cast<SubProgram*>(tavrin3DbMallocZero(c.db(), sizeof(SubProgram)));
  ASSERT_NE(sub, nullptr);
  {
    Program body(c.db(), 3, 0);
    body.op(OP_Param, 0, 1);
    body.op(OP_Integer, 10, 2);
    body.op(OP_Multiply, 2, 1, 1);
    body.op(OP_ResultRow, 1, 1);
    body.op(OP_Halt);
    body.ready();
    sub->instructions = body.v()->instructions;
    sub->instructionCount = body.v()->instructionCount;
    sub->registerCount = 3;
    sub->cursorCount = 0;
    sub->token = sub;
    body.v()->instructions = nullptr;
    body.v()->instructionCount = 0;
    body.v()->registers = nullptr;
  }
  tavrin3VdbeLinkSubProgram(p.v(), sub);
  p.op(OP_Integer, 4, 5);
  p.op4(OP_Program, 5, 0, 8, reinterpret_cast<char*>(sub), P4_SUBPROGRAM);
  p.op(OP_Integer, 6, 5);
  p.op4(OP_Program, 5, 0, 8, reinterpret_cast<char*>(sub), P4_SUBPROGRAM);
  p.op(OP_Integer, 99, 1);
  p.op(OP_ResultRow, 1, 1);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"40"}, {"60"}, {"99"}}));
  EXPECT_EQ(p.v()->frame, nullptr);
  EXPECT_EQ(c.db()->triggerDepth, 0);
}

TEST(VdbeFrames, RecursionBeyondTheTriggerDepthFails) {
  Connection c;
  c.db()->limits[TAVRIN_LIMIT_TRIGGER_DEPTH] = 5;
  Program p(c.db(), 10, 0);
  auto* sub = static_cast<SubProgram*>(tavrin3DbMallocZero(c.db(), sizeof(SubProgram)));
  ASSERT_NE(sub, nullptr);
  sub->token = sub;
  {
    // The sub-program calls itself.
    Program body(c.db(), 3, 0);
    body.op4(OP_Program, 1, 0, 2, reinterpret_cast<char*>(sub), P4_SUBPROGRAM);
    body.op(OP_Halt);
    body.ready();
    sub->instructions = body.v()->instructions;
    sub->instructionCount = body.v()->instructionCount;
    sub->registerCount = 3;
    body.v()->instructions = nullptr;
    body.v()->instructionCount = 0;
    body.v()->registers = nullptr;
  }
  tavrin3VdbeLinkSubProgram(p.v(), sub);
  p.op4(OP_Program, 1, 0, 2, reinterpret_cast<char*>(sub), P4_SUBPROGRAM);
  p.op(OP_Halt);
  EXPECT_EQ(p.run(), TAVRIN_ERROR);
  EXPECT_EQ(p.error(), "too many levels of trigger recursion");
  EXPECT_EQ(p.v()->frame, nullptr);
  EXPECT_EQ(c.db()->triggerDepth, 0);
}

TEST(VdbeExec, ExpandedSqlRendersBoundValues) {
  Connection c;
  Program p(c.db(), 3, 0);
  p.parse()->nVar = 4;
  p.op(OP_Halt);
  p.ready();
  Mem* vars = p.v()->variables;
  tavrin3VdbeMemSetInt64(&vars[0], -5);
  ASSERT_EQ(tavrin3VdbeMemSetStr(&vars[1], "it's", -1, TAVRIN_UTF8, TAVRIN_STATIC), TAVRIN_OK);
  ASSERT_EQ(tavrin3VdbeMemSetStr(&vars[2], "\x01\xab", 2, 0, TAVRIN_STATIC), TAVRIN_OK);
  tavrin3VdbeMemSetDouble(&vars[3], 1.5);
  char* s = tavrin3VdbeExpandSql(p.v(), "SELECT ?, ?, ?3 -- x\n, ?4, ?");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "SELECT -5, 'it''s', x'01ab' -- x\n, 1.5, NULL");
  tavrin3DbFree(c.db(), s);
}

}  // namespace

namespace {

using namespace vdbe_test;

TEST(VdbeFrames, AProgramRunPerRowReusesItsFrame) {
  Connection c;
  auto* sub = static_cast<SubProgram*>(tavrin3DbMallocZero(c.db(), sizeof(SubProgram)));
  ASSERT_NE(sub, nullptr);
  sub->token = sub;
  {
    Program body(c.db(), 3, 0);
    body.op(OP_Param, 0, 1);
    body.op(OP_AddImm, 1, 1);
    body.op(OP_Halt);
    body.ready();
    sub->instructions = body.v()->instructions;
    sub->instructionCount = body.v()->instructionCount;
    sub->registerCount = 3;
    body.v()->instructions = nullptr;
    body.v()->instructionCount = 0;
    body.v()->registers = nullptr;
  }
  Program p(c.db(), 10, 0);
  tavrin3VdbeLinkSubProgram(p.v(), sub);
  p.op(OP_Integer, 500, 1);
  int top = p.op4(OP_Program, 1, 0, 8, reinterpret_cast<char*>(sub), P4_SUBPROGRAM);
  int done = p.label();
  p.op(OP_DecrJumpZero, 1, done);
  p.op(OP_Goto, 0, top);
  p.resolve(done);
  p.op(OP_Halt);
  p.ready();
  i64 before = tavrin3_memory_used();
  (void)tavrin3_memory_highwater(1);
  ASSERT_EQ(p.run(), TAVRIN_DONE) << p.error();
  // One frame serves all 500 calls: the peak stays far below 500 frames' worth.
  EXPECT_LT(tavrin3_memory_highwater(0) - before, 8192);
}

}  // namespace

// A damaged record reaching the sorter's comparison is reported as such, not as out of memory.
TEST(VdbeCursor, SorterCompareReportsADamagedRecord) {
  Connection c;
  KeyInfo* info = tavrin3KeyInfoAlloc(c.db(), 1, 0);
  ASSERT_NE(info, nullptr);
  Program p(c.db(), 10, 1);
  int end = p.label();
  p.op4(OP_SorterOpen, 0, 1, 0, reinterpret_cast<char*>(info), P4_KEYINFO);
  p.op(OP_Integer, 5, 1);
  p.op(OP_MakeRecord, 1, 1, 2);
  p.op(OP_SorterInsert, 0, 2);
  p.op(OP_SorterSort, 0, end);
  p.op4(OP_Blob, 3, 3, 0, "\x3f\x01\x01", P4_STATIC);  // header size past the record's end
  p.opInt(OP_SorterCompare, 0, end, 3, 1);
  p.resolve(end);
  p.op(OP_Halt);
  EXPECT_EQ(p.run(), TAVRIN_ERROR);
  EXPECT_EQ(p.v()->resultCode & 0xff, TAVRIN_MALFORMED);
  EXPECT_EQ(std::string(p.error()), "database disk image is malformed");
}

// Where temporary storage goes, for each build default and temp_store setting (default, file,
// memory).
TEST(VdbeCursor, TemporaryStorageInMemory) {
  const bool want[4][3] = {{false, false, false}, {false, false, true}, {true, false, true}, {true, true, true}};
  for (int build = 0; build < 4; build++) {
    for (int setting = 0; setting < 3; setting++) {
      EXPECT_EQ(vdbeTempInMemory(build, setting), want[build][setting]) << build << " " << setting;
    }
  }
  Connection c;
  c.db()->tempStore = 2;
  EXPECT_TRUE(vdbeTempInMemory(c.db()));
  c.db()->tempStore = 0;
  EXPECT_FALSE(vdbeTempInMemory(c.db()));
}
