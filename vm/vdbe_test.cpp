#include <gtest/gtest.h>

#include <string>

#include "vm/record.h"
#include "vm/vdbe_test_util.h"

namespace {

using namespace vdbe_test;

// ---------------------------------------------------------------- EXPLAIN listing

Rows listAll(Program& p, int explain) {
  p.parse()->explain = static_cast<u8>(explain);
  p.ready();
  tavrin3VdbeBeginRun(p.v());
  Rows rows;
  int rc;
  while ((rc = tavrin3VdbeList(p.v())) == TAVRIN_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < (explain == 1 ? 8 : 4); i++) row.push_back(render(&p.v()->resultRow[i]));
    rows.push_back(row);
  }
  EXPECT_EQ(rc, TAVRIN_DONE);
  return rows;
}

TEST(VdbeExplain, ListsEveryInstructionWithItsP4) {
  Connection c;
  Program p(c.db(), 3, 1);
  KeyInfo* info = tavrin3KeyInfoAlloc(c.db(), 2, 0);
  ASSERT_NE(info, nullptr);
  info->sortFlags[1] = KEYINFO_ORDER_DESC | KEYINFO_ORDER_BIGNULL;
  i64 big = 1234567890123LL;
  double real = 2.5;
  p.op4(OP_OpenEphemeral, 0, 2, 0, reinterpret_cast<char*>(info), P4_KEYINFO);
  tavrin3VdbeAddOp4Dup8(p.v(), OP_Int64, 0, 1, 0, &big, P4_INT64);
  tavrin3VdbeAddOp4Dup8(p.v(), OP_Real, 0, 1, 0, &real, P4_REAL);
  p.opInt(OP_Integer, 5, 1, 0, 77);
  p.op4(OP_String8, 0, 1, 0, "hello", P4_STATIC);
  p.op(OP_Halt);
  p.p5(3);
  Rows rows = listAll(p, 1);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"0", "Init", "0", "1", "0", "", "0", "NULL"}));
  EXPECT_EQ(rows[1][1], "OpenEphemeral");
  EXPECT_EQ(rows[1][5], "k(2,,-N.)");
  EXPECT_EQ(rows[2][5], "1234567890123");
  EXPECT_EQ(rows[3][5], "2.5");
  EXPECT_EQ(rows[4][5], "77");
  EXPECT_EQ(rows[5][5], "hello");
  EXPECT_EQ(rows[6][1], "Halt");
  EXPECT_EQ(rows[6][6], "3");
  // The column names of the listing.
  ASSERT_EQ(p.v()->resultColumnCount, 8);
  EXPECT_EQ(render(&p.v()->columnNames[0]), "addr");
  EXPECT_EQ(render(&p.v()->columnNames[7]), "comment");
}

TEST(VdbeExplain, QueryPlanModeListsOnlyExplainRows) {
  Connection c;
  Program p(c.db(), 3, 0);
  p.parse()->explain = 2;
  tavrin3VdbeExplain(p.parse(), 1, "SCAN %s", "t");
  tavrin3VdbeExplain(p.parse(), 0, "USE INDEX %d", 3);
  tavrin3VdbeExplainPop(p.parse());
  tavrin3VdbeExplain(p.parse(), 0, "SORT");
  p.op(OP_Halt);
  Rows rows = listAll(p, 2);
  EXPECT_EQ(rows, (Rows{{"1", "0", "0", "SCAN t"}, {"2", "1", "0", "USE INDEX 3"}, {"3", "0", "0", "SORT"}}));
  ASSERT_EQ(p.v()->resultColumnCount, 4);
  EXPECT_EQ(render(&p.v()->columnNames[3]), "detail");
}

TEST(VdbeExplain, InterruptStopsTheListing) {
  Connection c;
  Program p(c.db(), 3, 0);
  p.op(OP_Halt);
  p.parse()->explain = 1;
  p.ready();
  tavrin3VdbeBeginRun(p.v());
  __atomic_store_n(&c.db()->isInterrupted, 1, __ATOMIC_RELAXED);
  EXPECT_EQ(tavrin3VdbeList(p.v()), TAVRIN_ERROR);
  EXPECT_EQ(p.resultCode(), TAVRIN_INTERRUPTED);
  EXPECT_EQ(p.error(), "interrupted");
  __atomic_store_n(&c.db()->isInterrupted, 0, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- builder

TEST(VdbeBuilder, RunTimeArraysComeFromTheInstructionSlack) {
  Connection c;
  Program p(c.db(), 3, 1);
  p.op(OP_Halt);
  p.ready();
  // A few registers fit in the unused tail of the 42-instruction array: no extra block.
  EXPECT_EQ(p.v()->freeBlock, nullptr);
  auto* begin = reinterpret_cast<u8*>(p.v()->instructions);
  auto* end = begin + static_cast<size_t>(p.v()->instructionCapacity) * sizeof(VdbeInstruction);
  auto* regs = reinterpret_cast<u8*>(p.v()->registers);
  EXPECT_GE(regs, begin);
  EXPECT_LT(regs, end);
  EXPECT_EQ(p.v()->registerCount, 4);  // 3 + one cursor slot

  Program big(c.db(), 500, 3);
  big.op(OP_Halt);
  big.ready();
  EXPECT_NE(big.v()->freeBlock, nullptr);
  EXPECT_EQ(big.v()->registerCount, 503);
}

TEST(VdbeBuilder, ChangingOperandsAndNoops) {
  Connection c;
  Program p(c.db(), 3, 0);
  int a = p.op(OP_Integer, 1, 1);
  int b = p.op4(OP_String8, 0, 2, 0, "x", 0);
  tavrin3VdbeChangeP4(p.v(), b, "abc", 0);  // copied: owned
  EXPECT_EQ(tavrin3VdbeGetOp(p.v(), b)->p4type, P4_DYNAMIC);
  tavrin3VdbeChangeP1(p.v(), a, 9);
  tavrin3VdbeChangeP3(p.v(), a, 4);
  EXPECT_TRUE(tavrin3VdbeChangeToNoop(p.v(), b));
  EXPECT_EQ(tavrin3VdbeGetOp(p.v(), b)->opcode, OP_Noop);
  p.op(OP_Goto);
  EXPECT_TRUE(tavrin3VdbeDeletePriorOpcode(p.v(), OP_Goto));
  EXPECT_FALSE(tavrin3VdbeDeletePriorOpcode(p.v(), OP_Goto));
  int j = p.op(OP_If, 1, 0);
  p.op(OP_Noop);
  tavrin3VdbeJumpHere(p.v(), j);
  EXPECT_EQ(tavrin3VdbeGetOp(p.v(), j)->p2, j + 2);
  EXPECT_EQ(tavrin3VdbeGetOp(p.v(), a)->p1, 9);
  EXPECT_EQ(tavrin3VdbeGetOp(p.v(), a)->p3, 4);
  // An address out of range gives a harmless dummy.
  tavrin3VdbeGetOp(p.v(), 1000)->p1 = 5;
}

TEST(VdbeBuilder, InstructionLimitIsReportedAsOutOfMemory) {
  Connection c;
  c.db()->limits[TAVRIN_LIMIT_VDBE_OP] = 50;
  Program p(c.db(), 3, 0);
  int last = 0;
  for (int i = 0; i < 60; i++) last = p.op(OP_Noop);
  EXPECT_EQ(last, 1);
  EXPECT_TRUE(c.db()->mallocFailed);
  tavrin3OomClear(c.db());
}

TEST(VdbeBuilder, MultiLoadAndColumnNames) {
  Connection c;
  Program p(c.db(), 5, 0);
  tavrin3VdbeMultiLoad(p.v(), 1, "sir", "text", 42, 0.5);
  p.op(OP_ResultRow, 1, 3);
  p.op(OP_Halt);
  tavrin3VdbeSetNumCols(p.v(), 3);
  EXPECT_EQ(tavrin3VdbeSetColName(p.v(), 0, 0, "a", TAVRIN_STATIC), TAVRIN_OK);
  EXPECT_EQ(tavrin3VdbeSetColName(p.v(), 2, 1, "REAL", TAVRIN_TRANSIENT), TAVRIN_OK);
  p.columns(3);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"text", "42", "0.5"}}));
  EXPECT_EQ(render(&p.v()->columnNames[0]), "a");
  EXPECT_EQ(render(&p.v()->columnNames[5]), "REAL");
}

// ---------------------------------------------------------------- functions and aggregates

void twice(tavrin3_context* ctx, int, tavrin3_value** argv) {
  if (tavrin3_value_int64(argv[0]) < 0) {
    tavrin3_result_error(ctx, "negative", -1);
    return;
  }
  tavrin3_result_int64(ctx, 2 * tavrin3_value_int64(argv[0]));
}

void sumStep(tavrin3_context* ctx, int, tavrin3_value** argv) {
  auto* total = static_cast<i64*>(tavrin3_aggregate_context(ctx, sizeof(i64)));
  if (total) *total += tavrin3_value_int64(argv[0]);
}
void sumFinal(tavrin3_context* ctx) {
  auto* total = static_cast<i64*>(tavrin3_aggregate_context(ctx, 0));
  tavrin3_result_int64(ctx, total ? *total : -1);
}

FunctionDef twiceDef{1, FUNC_UTF8, nullptr, nullptr, twice, nullptr, nullptr, nullptr, "twice", {}};
FunctionDef sumDef{1, FUNC_UTF8, nullptr, nullptr, sumStep, sumFinal, nullptr, nullptr, "mysum", {}};

TEST(VdbeFunctions, ScalarCallsAndAggregateSelfRewrite) {
  Connection c;
  Program p(c.db(), 6, 0);
  int loop = p.label();
  int done = p.label();
  p.op(OP_Null, 0, 4);  // accumulator
  p.op(OP_Integer, 3, 1);
  p.resolve(loop);
  tavrin3VdbeAddFunctionCall(p.parse(), 0, 1, 2, 1, &twiceDef, 0);
  p.op4(OP_AggStep, 0, 2, 4, reinterpret_cast<const char*>(&sumDef), P4_FUNCDEF);
  p.p5(1);
  int agg = tavrin3VdbeCurrentAddr(p.v()) - 1;
  p.op(OP_DecrJumpZero, 1, done);
  p.op(OP_Goto, 0, loop);
  p.resolve(done);
  p.op4(OP_AggFinal, 4, 1, 0, reinterpret_cast<const char*>(&sumDef), P4_FUNCDEF);
  p.op(OP_ResultRow, 4, 1);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"12"}}));  // 2 * (3 + 2 + 1)
  EXPECT_EQ(tavrin3VdbeGetOp(p.v(), agg)->opcode, OP_AggStep1);
  EXPECT_EQ(tavrin3VdbeGetOp(p.v(), agg)->p4type, P4_FUNCCTX);
  // Runs again with the rewritten instruction.
  rows.clear();
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"12"}}));
}

TEST(VdbeFunctions, ErrorOfAFunctionEndsTheRun) {
  Connection c;
  Program p(c.db(), 4, 0);
  p.op(OP_Integer, -1, 1);
  tavrin3VdbeAddFunctionCall(p.parse(), 0, 1, 2, 1, &twiceDef, 0);
  p.op(OP_Halt);
  EXPECT_EQ(p.run(), TAVRIN_ERROR);
  EXPECT_EQ(p.error(), "negative");
  EXPECT_EQ(p.resultCode(), TAVRIN_ERROR);
}

// ---------------------------------------------------------------- the sorter

TEST(VdbeSorter, OrdersRecordsAndComparesKeys) {
  Connection c;
  KeyInfo* info = tavrin3KeyInfoAlloc(c.db(), 1, 0);
  ASSERT_NE(info, nullptr);
  Program p(c.db(), 8, 2);
  p.op4(OP_SorterOpen, 0, 2, 0, reinterpret_cast<char*>(info), P4_KEYINFO);
  for (int k : {5, 3, 9, 3, 1}) {
    p.op(OP_Integer, k, 1);
    p.op(OP_Integer, k * 10 + (k == 3 ? static_cast<int>(p.v()->instructionCount % 7) : 0), 2);
    p.op(OP_MakeRecord, 1, 2, 3);
    p.op(OP_SorterInsert, 0, 3);
  }
  p.op(OP_OpenPseudo, 1, 4, 2);
  int end = p.label();
  int differs = p.label();
  int wrong = p.label();
  p.op(OP_SorterSort, 0, end);
  // On the first record (key 1): equal to itself, different from a record with key 3.
  p.op(OP_SorterData, 0, 4, 1);
  p.opInt(OP_SorterCompare, 0, wrong, 4, 1);
  p.op(OP_Integer, 3, 1);
  p.op(OP_MakeRecord, 1, 2, 6);
  p.opInt(OP_SorterCompare, 0, differs, 6, 1);
  p.resolve(wrong);
  p.op(OP_Halt, TAVRIN_ERROR);
  p.resolve(differs);
  int top = p.op(OP_SorterData, 0, 4, 1);
  p.op(OP_Column, 1, 0, 5);
  p.op(OP_ResultRow, 5, 1);
  p.op(OP_SorterNext, 0, top);
  p.resolve(end);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"1"}, {"3"}, {"3"}, {"5"}, {"9"}}));
}

TEST(VdbeSorter, EmptySorterJumps) {
  Connection c;
  KeyInfo* info = tavrin3KeyInfoAlloc(c.db(), 1, 0);
  ASSERT_NE(info, nullptr);
  Program p(c.db(), 4, 1);
  int empty = p.label();
  p.op4(OP_SorterOpen, 0, 1, 0, reinterpret_cast<char*>(info), P4_KEYINFO);
  p.op(OP_SorterSort, 0, empty);
  p.op(OP_Integer, 1, 1);
  p.op(OP_ResultRow, 1, 1);
  p.resolve(empty);
  p.op(OP_ResetSorter, 0);
  p.op(OP_Halt);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_TRUE(rows.empty());
}

}  // namespace

namespace {

using namespace vdbe_test;

TEST(VdbeExec, String8IsConvertedOnceToTheDatabaseEncoding) {
  Connection c;
  c.db()->encoding = TAVRIN_UTF16LE;
  Program p(c.db(), 3, 0);
  int addr = p.op4(OP_String8, 0, 1, 0, "hé", P4_STATIC);
  p.op(OP_ResultRow, 1, 1);
  p.op(OP_Halt);
  for (int run = 0; run < 2; run++) {
    p.ready();
    if (p.v()->state == VDBE_HALT_STATE) (void)tavrin3VdbeReset(p.v());
    tavrin3VdbeBeginRun(p.v());
    ASSERT_EQ(tavrin3VdbeExec(p.v()), TAVRIN_ROW) << p.error();
    Mem* m = p.v()->resultRow;
    EXPECT_EQ(m->encoding, TAVRIN_UTF16LE);
    ASSERT_EQ(m->length, 4);
    EXPECT_EQ(std::string(m->data, 4), std::string("h\0\xe9\0", 4));
    EXPECT_EQ(tavrin3VdbeExec(p.v()), TAVRIN_DONE);
    EXPECT_EQ(tavrin3VdbeGetOp(p.v(), addr)->opcode, OP_String);
    EXPECT_EQ(tavrin3VdbeGetOp(p.v(), addr)->p1, 4);
  }
  c.db()->encoding = TAVRIN_UTF8;
}

TEST(VdbeExplain, SubProgramsAreListedAfterTheMainProgram) {
  Connection c;
  auto* sub = static_cast<SubProgram*>(tavrin3DbMallocZero(c.db(), sizeof(SubProgram)));
  ASSERT_NE(sub, nullptr);
  {
    Program body(c.db(), 3, 0);
    body.op(OP_Integer, 7, 1);
    body.op(OP_Halt);
    body.ready();
    sub->instructions = body.v()->instructions;
    sub->instructionCount = body.v()->instructionCount;
    sub->registerCount = 3;
    body.v()->instructions = nullptr;
    body.v()->instructionCount = 0;
    body.v()->registers = nullptr;
  }
  Program p(c.db(), 3, 0);
  tavrin3VdbeLinkSubProgram(p.v(), sub);
  p.op4(OP_Program, 1, 0, 2, reinterpret_cast<char*>(sub), P4_SUBPROGRAM);
  p.op4(OP_Program, 1, 0, 2, reinterpret_cast<char*>(sub), P4_SUBPROGRAM);
  p.op(OP_Halt);
  Rows rows = listAll(p, 1);
  ASSERT_EQ(rows.size(), 4u + 3u);  // the sub-program once, numbered on
  EXPECT_EQ(rows[1][5], "program");
  EXPECT_EQ(rows[4][0], "4");
  EXPECT_EQ(rows[4][1], "Init");
  EXPECT_EQ(rows[5][1], "Integer");
  EXPECT_EQ(rows[6][1], "Halt");
}

}  // namespace
