#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sql/schema.h"
#include "vm/record.h"
#include "vm/vdbe_test_util.h"

namespace {

using namespace vdbe_test;

// Builds an index (key, rowid) over keys 10, 20, ..., 100 with rowids 1..10 in an ephemeral
// cursor `slot`; leaves r1..r3 scratch.
void buildIndex(Program& p, int slot, KeyInfo* info) {
  p.op4(OP_OpenEphemeral, slot, 2, 0, reinterpret_cast<char*>(info), P4_KEYINFO);
  for (int i = 1; i <= 10; i++) {
    p.op(OP_Integer, i * 10, 1);
    p.op(OP_Integer, i, 2);
    p.op(OP_MakeRecord, 1, 2, 3);
    p.op(OP_IdxInsert, slot, 3);
  }
}

KeyInfo* oneKey(Connection& c) { return tavrin3KeyInfoAlloc(c.db(), 1, 1); }

TEST(VdbeIndex, SeeksAndRangeChecksInEachDirection) {
  Connection c;
  struct Case {
    int seek;
    int key;
    int stepOp;   // OP_Next or OP_Prev
    int checkOp;  // range end check
    int bound;
    std::string want;  // rowids visited
  };
  const Case cases[] = {
      {OP_SeekGE, 35, OP_Next, OP_IdxGT, 70, "4 5 6 7"},
      {OP_SeekGT, 40, OP_Next, OP_IdxGE, 70, "5 6"},
      {OP_SeekLE, 35, OP_Prev, OP_IdxLT, 10, "3 2 1"},
      {OP_SeekLT, 30, OP_Prev, OP_IdxLE, 10, "2"},
      {OP_SeekGE, 101, OP_Next, OP_IdxGT, 200, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(tavrin3OpcodeName(t.seek)) + " " + std::to_string(t.key));
    Program p(c.db(), 10, 1);
    buildIndex(p, 0, oneKey(c));
    int end = p.label();
    p.op(OP_Integer, t.key, 4);
    p.op(OP_Integer, t.bound, 5);
    p.opInt(t.seek, 0, end, 4, 1);
    int top = p.opInt(t.checkOp, 0, end, 5, 1);
    p.op(OP_IdxRowid, 0, 6);
    p.op(OP_ResultRow, 6, 1);
    p.op(t.stepOp, 0, top);
    p.resolve(end);
    p.op(OP_Halt);
    Rows rows;
    ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
    std::string got;
    for (auto& r : rows) got += (got.empty() ? "" : " ") + r[0];
    EXPECT_EQ(got, t.want);
  }
}

TEST(VdbeIndex, DeferredSeekIdxDeleteNoConflictAndHope) {
  Connection c;
  Program p(c.db(), 12, 3);
  buildIndex(p, 0, oneKey(c));
  // A table cursor with rows 1..10 holding 'r<i>'.
  p.op(OP_OpenEphemeral, 1, 1);
  for (int i = 1; i <= 10; i++) {
    p.op(OP_Integer, i, 1);
    std::string text = "r" + std::to_string(i);
    p.op4(OP_String8, 0, 2, 0, text.c_str(), 0);
    tavrin3VdbeChangeP4(p.v(), -1, text.c_str(), 0);
    p.op(OP_MakeRecord, 2, 1, 3);
    p.op(OP_Insert, 1, 3, 1);
  }
  // Seek the index to key 50, defer the table seek, read column 0 of the table.
  p.op(OP_Integer, 50, 4);
  p.opInt(OP_SeekGE, 0, 0, 4, 1);
  p.op(OP_DeferredSeek, 0, 0, 1);
  p.op(OP_Rowid, 1, 5);       // the deferred target without seeking
  p.op(OP_Column, 1, 0, 6);   // seeks now
  p.op(OP_ResultRow, 5, 2);
  p.op(OP_FinishSeek, 1);
  // Delete key (50, 5); a second delete of it reports corruption only with p5.
  p.op(OP_Integer, 5, 5);
  p.op(OP_IdxDelete, 0, 4, 2);
  int gone = p.label();
  p.opInt(OP_NotFound, 0, gone, 4, 1);
  p.op(OP_Halt, TAVRIN_ERROR);
  p.resolve(gone);
  // NoConflict jumps for a NULL key field even though other keys exist.
  p.op(OP_Null, 0, 7);
  int noConflict = p.label();
  p.opInt(OP_NoConflict, 0, noConflict, 7, 1);
  p.op(OP_Halt, TAVRIN_ERROR);
  p.resolve(noConflict);
  // IfNoHope jumps once seekHit reaches p4.
  p.op(OP_SeekHit, 0, 1, 1);
  int noHope = p.label();
  p.op(OP_Integer, 60, 4);
  p.opInt(OP_IfNoHope, 0, noHope, 4, 1);
  p.op(OP_Halt, TAVRIN_ERROR);
  p.resolve(noHope);
  p.op(OP_IdxDelete, 0, 4, 2);  // (60, 5) does not exist
  p.p5(1);
  p.op(OP_Halt);
  p.columns(2);
  Rows rows;
  EXPECT_EQ(p.run(&rows), TAVRIN_ERROR);
  EXPECT_EQ(p.error(), "index corruption");
  EXPECT_EQ(rows, (Rows{{"5", "r5"}}));
}

TEST(VdbeCursor, LastPrevSeekEndRowDataDupSequence) {
  Connection c;
  Program p(c.db(), 12, 3);
  p.op(OP_OpenEphemeral, 0, 1);
  for (int i = 1; i <= 3; i++) {
    p.op(OP_Integer, i * 100, 1);
    p.op(OP_MakeRecord, 1, 1, 2);
    p.op(OP_Sequence, 0, 3);
    p.op(OP_Insert, 0, 2, 3);
  }
  p.op(OP_OpenDup, 1, 0);
  int empty = p.label();
  p.op(OP_Last, 1, empty);
  int top = p.op(OP_Rowid, 1, 4);
  p.op(OP_RowData, 1, 5);
  p.op(OP_ResultRow, 4, 2);
  p.op(OP_Prev, 1, top);
  p.resolve(empty);
  // SequenceTest jumps only the first time.
  p.op(OP_OpenEphemeral, 2, 1);
  p.op(OP_Null, 0, 7);
  for (int k = 0; k < 2; k++) {
    int first = p.label();
    p.op(OP_SequenceTest, 2, first);
    p.op(OP_Integer, -7, 6);
    p.op(OP_ResultRow, 6, 2);
    p.resolve(first);
  }
  p.op(OP_SeekEnd, 0);
  p.op(OP_Integer, 9, 3);
  p.op(OP_Integer, 900, 1);
  p.op(OP_MakeRecord, 1, 1, 2);
  p.op(OP_Insert, 0, 2, 3);
  p.p5(0x08 | 0x10);  // append, using the seek result
  p.op(OP_Count, 0, 6);
  p.op(OP_ResultRow, 6, 2);
  p.op(OP_Halt);
  p.columns(2);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"2", "x'0202012c'"}, {"1", "x'020200c8'"}, {"0", "x'020164'"}, {"-7", "NULL"}, {"4", "NULL"}}));
}

}  // namespace

namespace {

using namespace vdbe_test;

Rows runAll(Program& p, int columns = 1) {
  p.columns(columns);
  Rows rows;
  EXPECT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  return rows;
}

TEST(VdbeExec, CompareWithPermutationJumpAndElseEq) {
  Connection c;
  Program p(c.db(), 10, 0);
  KeyInfo* info = tavrin3KeyInfoAlloc(c.db(), 2, 0);
  ASSERT_NE(info, nullptr);
  info->sortFlags[0] = KEYINFO_ORDER_DESC;
  // (r1, r2) = (1, 5); (r3, r4) = (1, 7).
  p.op(OP_Integer, 1, 1);
  p.op(OP_Integer, 5, 2);
  p.op(OP_Integer, 1, 3);
  p.op(OP_Integer, 7, 4);
  auto emit = [&](int value) {
    p.op(OP_Integer, value, 6);
    p.op(OP_ResultRow, 6, 1);
  };
  // Plain compare: equal first fields, 5 < 7: less.
  p.op4(OP_Compare, 1, 3, 2, reinterpret_cast<char*>(tavrin3KeyInfoRef(info)), P4_KEYINFO);
  int less = p.label(), equal = p.label(), greater = p.label(), after = p.label();
  p.op(OP_Jump, less, equal, greater);
  p.resolve(less);
  emit(-1);
  p.op(OP_Goto, 0, after);
  p.resolve(equal);
  emit(0);
  p.op(OP_Goto, 0, after);
  p.resolve(greater);
  emit(1);
  p.resolve(after);
  // Permuted: field order (1, 0) compares 5 with 7 under the descending first key flag: greater.
  u32* perm = static_cast<u32*>(tavrin3DbMallocRaw(c.db(), 3 * sizeof(u32)));
  perm[0] = 2;
  perm[1] = 1;
  perm[2] = 0;
  p.op4(OP_Permutation, 0, 0, 0, reinterpret_cast<char*>(perm), P4_INTARRAY);
  p.op4(OP_Compare, 1, 3, 2, reinterpret_cast<char*>(info), P4_KEYINFO);
  p.p5(1);
  int l2 = p.label(), e2 = p.label(), g2 = p.label(), a2 = p.label();
  p.op(OP_Jump, l2, e2, g2);
  p.resolve(l2);
  emit(-1);
  p.op(OP_Goto, 0, a2);
  p.resolve(e2);
  emit(0);
  p.op(OP_Goto, 0, a2);
  p.resolve(g2);
  emit(1);
  p.resolve(a2);
  // ElseEq after a comparison that found equality.
  p.op(OP_Lt, 1, 0, 3);
  int eq = p.label();
  p.op(OP_ElseEq, 0, eq);
  emit(99);
  p.resolve(eq);
  emit(42);
  p.op(OP_Halt);
  EXPECT_EQ(runAll(p), (Rows{{"-1"}, {"1"}, {"42"}}));
}

TEST(VdbeExec, RegisterOddsAndEnds) {
  Connection c;
  Program p(c.db(), 12, 2);
  p.op(OP_Integer, 5, 1);
  p.op(OP_SCopy, 1, 2);
  p.op(OP_IntCopy, 1, 3);
  p.op(OP_BeginSubrtn, 0, 4);
  p.op(OP_Integer, 8, 5);
  p.op(OP_SoftNull, 5);
  p.op(OP_ZeroOrNull, 1, 6, 3);
  p.op(OP_ZeroOrNull, 1, 7, 4);
  p.op(OP_ClrSubtype, 1);
  p.op(OP_Integer, 3, 8);
  int nz = p.label();
  p.op(OP_IfNotZero, 8, nz);
  p.op(OP_Halt, TAVRIN_ERROR);
  p.resolve(nz);
  p.op4(OP_Affinity, 9, 2, 0, "BE", P4_STATIC);  // r9 NULL stays, r10 integer 7 -> IntReal
  p.op(OP_Offset);
  p.op(OP_ColumnsUsed);
  p.op(OP_CursorHint);
  p.op(OP_ReleaseReg);
  p.op(OP_Abortable);
  p.op(OP_Noop);
  p.op(OP_ResultRow, 1, 8);
  p.op(OP_IfNotOpen, 1, 0);  // slot 1 never opened: jumps over the Halt
  tavrin3VdbeChangeP2(p.v(), -1, tavrin3VdbeCurrentAddr(p.v()) + 1);
  p.op(OP_Halt, TAVRIN_ERROR);
  p.op(OP_NullRow, 0);
  int wasNull = p.label();
  p.op(OP_IfNullRow, 0, wasNull, 11);
  p.op(OP_Halt, TAVRIN_ERROR);
  p.resolve(wasNull);
  p.op(OP_HaltIfNull, TAVRIN_CONSTRAINT_FAILED, OE_Abort, 11);
  p.p5(1);
  tavrin3VdbeChangeP4(p.v(), -1, "t.x", 0);
  p.op(OP_Halt);
  p.columns(8);
  Rows rows;
  EXPECT_EQ(p.run(&rows), TAVRIN_ERROR);
  EXPECT_EQ(p.error(), "NOT NULL constraint failed: t.x");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"5", "5", "5", "NULL", "NULL", "0", "NULL", "2"}));
}

TEST(VdbeExec, AffinityTurnsIntegersIntoIntReal) {
  Connection c;
  Program p(c.db(), 4, 0);
  p.op4(OP_String8, 0, 1, 0, "12", P4_STATIC);
  p.op(OP_Integer, 7, 2);
  p.op4(OP_Affinity, 1, 2, 0, "DE", P4_STATIC);
  p.op(OP_ResultRow, 1, 2);
  p.op(OP_Halt);
  EXPECT_EQ(runAll(p, 2), (Rows{{"12", "7.0"}}));
}

void countingFunc(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  tavrin3_result_int64(ctx, argc ? tavrin3_value_int64(argv[0]) + 1 : -1);
}
void winStep(tavrin3_context* ctx, int, tavrin3_value** argv) {
  auto* s = static_cast<i64*>(tavrin3_aggregate_context(ctx, sizeof(i64)));
  if (s) *s += tavrin3_value_int64(argv[0]);
}
void winInverse(tavrin3_context* ctx, int, tavrin3_value** argv) {
  auto* s = static_cast<i64*>(tavrin3_aggregate_context(ctx, sizeof(i64)));
  if (s) *s -= tavrin3_value_int64(argv[0]);
}
void winValue(tavrin3_context* ctx) {
  auto* s = static_cast<i64*>(tavrin3_aggregate_context(ctx, sizeof(i64)));
  tavrin3_result_int64(ctx, s ? *s : 0);
}
FunctionDef plusOne{1, FUNC_UTF8 | FUNC_CONSTANT, nullptr, nullptr, countingFunc, nullptr, nullptr, nullptr, "plus1", {}};
FunctionDef winSum{1, FUNC_UTF8, nullptr, nullptr, winStep, winValue, winValue, winInverse, "wsum", {}};

TEST(VdbeFunctions, PureFuncCollSeqAndWindowSteps) {
  Connection c;
  Program p(c.db(), 10, 0);
  p.op(OP_Integer, 41, 1);
  p.op(OP_CollSeq, 5);
  tavrin3VdbeAddFunctionCall(p.parse(), 1, 1, 2, 1, &plusOne, 0x02);
  EXPECT_EQ(tavrin3VdbeGetLastOp(p.v())->opcode, OP_PureFunc);
  EXPECT_EQ(tavrin3VdbeGetLastOp(p.v())->p5, 0x02);
  p.op(OP_ResultRow, 2, 1);
  // A window sum: add 3, add 4, value 7, remove 3, value 4.
  p.op(OP_Null, 0, 3);
  for (int k : {3, 4}) {
    p.op(OP_Integer, k, 4);
    p.op4(OP_AggStep, 0, 4, 3, reinterpret_cast<const char*>(&winSum), P4_FUNCDEF);
    p.p5(1);
  }
  p.op4(OP_AggValue, 3, 1, 6, reinterpret_cast<const char*>(&winSum), P4_FUNCDEF);
  p.op(OP_ResultRow, 6, 1);
  p.op(OP_Integer, 3, 4);
  p.op4(OP_AggInverse, 1, 4, 3, reinterpret_cast<const char*>(&winSum), P4_FUNCDEF);
  p.p5(1);
  p.op4(OP_AggValue, 3, 1, 6, reinterpret_cast<const char*>(&winSum), P4_FUNCDEF);
  p.op(OP_ResultRow, 6, 1);
  p.op4(OP_AggFinal, 3, 1, 0, reinterpret_cast<const char*>(&winSum), P4_FUNCDEF);
  p.op(OP_ResultRow, 3, 1);
  p.op(OP_Halt);
  EXPECT_EQ(runAll(p), (Rows{{"42"}, {"7"}, {"4"}, {"4"}}));
}

TEST(VdbeExec, ForeignKeyCountersAndChecks) {
  Connection c;
  Program p(c.db(), 4, 0);
  int zero = p.label();
  p.op(OP_FkIfZero, 0, zero);
  p.op(OP_Halt, TAVRIN_ERROR);
  p.resolve(zero);
  p.op(OP_FkCounter, 1, 2);  // deferred
  int deferredZero = p.label();
  p.op(OP_FkIfZero, 1, deferredZero);
  p.op(OP_Integer, 1, 1);
  p.op(OP_ResultRow, 1, 1);
  p.resolve(deferredZero);
  p.op(OP_FkCounter, 1, -2);
  p.op(OP_FkCounter, 0, 1);
  p.op(OP_FkCheck);
  p.op(OP_Halt);
  Rows rows;
  EXPECT_EQ(p.run(&rows), TAVRIN_ERROR);
  EXPECT_EQ(rows, (Rows{{"1"}}));
  EXPECT_EQ(p.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(c.db()->deferredCount, 0);
}

TEST(VdbeExec, TypeCheckOfStrictColumns) {
  Connection c;
  ColumnDef cols[3] = {};
  char a[] = "a", b[] = "b", d[] = "d";
  cols[0].name = a;
  cols[0].standardType = COLTYPE_INTEGER;
  cols[0].affinity = 'D';
  cols[1].name = b;
  cols[1].standardType = COLTYPE_REAL;
  cols[1].affinity = 'E';
  cols[2].name = d;
  cols[2].standardType = COLTYPE_TEXT;
  cols[2].affinity = 'B';
  Table table{};
  char name[] = "s";
  table.name = name;
  table.columns = cols;
  table.columnCount = 3;
  table.rowidAlias = -1;
  struct Case {
    const char* a;
    double b;
    int d;
    std::string want;
  };
  const Case cases[] = {
      {"12", 2, 5, ""},
      {"1.5", 2, 5, "cannot store REAL value in INTEGER column s.a"},
      {"x", 2, 5, "cannot store TEXT value in INTEGER column s.a"},
  };
  for (const Case& t : cases) {
    Program p(c.db(), 6, 0);
    p.op4(OP_String8, 0, 1, 0, t.a, P4_STATIC);
    tavrin3VdbeAddOp4Dup8(p.v(), OP_Real, 0, 2, 0, &t.b, P4_REAL);
    p.op(OP_Integer, t.d, 3);
    p.op4(OP_TypeCheck, 1, 3, 0, reinterpret_cast<char*>(&table), P4_TABLE);
    p.op(OP_ResultRow, 1, 3);
    p.op(OP_Halt);
    p.columns(3);
    Rows rows;
    int rc = p.run(&rows);
    if (t.want.empty()) {
      EXPECT_EQ(rc, TAVRIN_DONE) << p.error();
      EXPECT_EQ(rows, (Rows{{"12", "2.0", "5"}}));
    } else {
      EXPECT_EQ(rc, TAVRIN_ERROR);
      EXPECT_EQ(p.error(), t.want);
    }
  }
}

TEST(VdbeDatabase, TreesPagesIntegrityAndLocks) {
  Connection c;
  Program p(c.db(), 12, 2);
  p.op(OP_Transaction, 0, 1);
  p.op(OP_CreateBtree, 0, 1, BTREE_INTKEY);
  p.op(OP_OpenWrite, 0, 1, 0);
  p.p5(OPEN_P2ISREG);  // root page in r1
  tavrin3VdbeChangeP4(p.v(), -1, reinterpret_cast<char*>(static_cast<intptr_t>(1)), P4_INT32);
  for (int i = 1; i <= 50; i++) {
    p.op(OP_Integer, i, 2);
    p.op(OP_MakeRecord, 2, 1, 3);
    p.op(OP_Insert, 0, 3, 2);
  }
  p.op(OP_CursorLock, 0);
  p.op(OP_CursorUnlock, 0);
  p.op(OP_TableLock, 0, 1, 1);
  // The same root again: ReopenIdx keeps the cursor.
  p.op(OP_ReopenIdx, 0, 1, 0);
  p.op(OP_IfSmaller, 0, 0, 70);  // 50 rows < 2^7: jumps over the Halt
  tavrin3VdbeChangeP2(p.v(), -1, tavrin3VdbeCurrentAddr(p.v()) + 1);
  p.op(OP_Halt, TAVRIN_ERROR);
  p.op(OP_Close, 0);
  p.op(OP_Pagecount, 0, 4);
  p.op(OP_MaxPgcnt, 0, 5, 0);
  // Integrity check of page 1 and the new tree.
  u32* roots = static_cast<u32*>(tavrin3DbMallocRaw(c.db(), 3 * sizeof(u32)));
  roots[0] = 2;
  roots[1] = 1;
  roots[2] = 2;
  p.op(OP_Integer, 100, 6);
  p.op4(OP_IntegrityCk, 7, 0, 6, reinterpret_cast<char*>(roots), P4_INTARRAY);
  p.op(OP_Clear, 2, 0, 1);
  p.op(OP_ResetCount);
  p.op(OP_Destroy, 2, 8, 0);
  p.op(OP_IncrVacuum, 0, 0);
  p.op(OP_Expire, 1, 0);
  p.op(OP_ResultRow, 7, 2);
  p.op(OP_ResultRow, 4, 2);
  p.op(OP_Halt);
  p.columns(2);
  Rows two;
  ASSERT_EQ(p.run(&two), TAVRIN_DONE) << p.error();
  ASSERT_EQ(two.size(), 2u);
  Rows rows{{two[0][0], two[0][1], two[1][0], two[1][1]}};
  ASSERT_EQ(rows.size(), 1u);
  // Integrity report (clean), the root moved into the dropped one (none), pages, page limit.
  ASSERT_EQ(rows[0].size(), 4u);
  EXPECT_EQ(rows[0][0], "NULL");
  EXPECT_EQ(rows[0][1], "0");
  EXPECT_GT(std::stoi(rows[0][2]), 1);
  EXPECT_GT(std::stoll(rows[0][3]), 1000);
  EXPECT_EQ(c.db()->changes, 50);
  EXPECT_EQ(p.v()->expired, 1);

  // Outside a transaction: a checkpoint of a database that is not in WAL mode, and the mode.
  Program q(c.db(), 6, 0);
  q.op(OP_Checkpoint, 0, 0, 1);
  q.op(OP_JournalMode, 0, 4, -1);
  q.op(OP_ResultRow, 1, 4);
  q.op(OP_Halt);
  q.columns(4);
  Rows out;
  ASSERT_EQ(q.run(&out), TAVRIN_DONE) << q.error();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][3], "delete");
}

}  // namespace

namespace {

using namespace vdbe_test;

std::vector<std::string> traced;
int traceStmt(u32 mask, void*, void*, void* text) {
  if (mask == TAVRIN_TRACE_STMT) traced.push_back(static_cast<const char*>(text));
  return 0;
}

TEST(VdbeExec, SortSeekRowidRowCellTraceAndSeekScan) {
  Connection c;
  c.db()->traceCallback = traceStmt;
  c.db()->traceMask = TAVRIN_TRACE_STMT;
  traced.clear();
  Program p(c.db(), 10, 2);
  tavrin3VdbeSetSql(p.v(), "SELECT 1", -1, 0);
  p.op(OP_OpenEphemeral, 0, 1);
  p.op(OP_OpenEphemeral, 1, 1);
  for (int i = 1; i <= 3; i++) {
    p.op(OP_Integer, i, 1);
    p.op(OP_MakeRecord, 1, 1, 2);
    p.op(OP_Insert, 0, 2, 1);
  }
  p.op4(OP_Trace, 0, 0, 0, "trigger text", P4_STATIC);
  int empty = p.label();
  p.op(OP_Sort, 0, empty);  // as Rewind, counting a sort
  // Copy row 2 into cursor 1 as a preformatted cell under rowid 20.
  p.op4(OP_String8, 0, 3, 0, "2", P4_STATIC);
  int missing = p.label();
  p.op(OP_SeekRowid, 0, missing, 3);  // text "2" becomes the integer 2
  p.op(OP_Integer, 20, 4);
  p.op(OP_RowCell, 1, 0, 4);
  p.op(OP_Insert, 1, 0, 4);
  p.p5(0x80);
  p.op(OP_SeekScan, 5);
  p.op(OP_Rewind, 1, empty);
  p.op(OP_Rowid, 1, 5);
  p.op(OP_Column, 1, 0, 6);
  p.op(OP_ResultRow, 5, 2);
  p.op4(OP_String8, 0, 3, 0, "x", P4_STATIC);
  p.op(OP_SeekRowid, 0, missing, 3);  // not a number: jumps
  p.op(OP_Halt, TAVRIN_ERROR);
  p.resolve(missing);
  p.resolve(empty);
  p.op(OP_Halt);
  p.columns(2);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  EXPECT_EQ(rows, (Rows{{"20", "2"}}));
  EXPECT_EQ(p.v()->status[VDBE_STAT_SORT], 1u);
  EXPECT_EQ(traced, (std::vector<std::string>{"SELECT 1", "trigger text"}));
  c.db()->traceCallback = nullptr;
}

TEST(VdbeExec, UnassignedResultRegistersReadAsNull) {
  Connection c;
  Program p(c.db(), 4, 0);
  p.op(OP_ResultRow, 1, 2);
  p.op(OP_Halt);
  EXPECT_EQ(runAll(p, 2), (Rows{{"NULL", "NULL"}}));
}

}  // namespace

namespace {

using namespace vdbe_test;

TEST(VdbeExec, ConcatIntoItsOwnOperands) {
  Connection c;
  Program p(c.db(), 10, 0);
  p.op4(OP_String8, 0, 1, 0, "ab", P4_STATIC);
  p.op4(OP_String8, 0, 2, 0, "cd", P4_STATIC);
  p.op(OP_Concat, 1, 2, 2);  // r2 = r2 || r1 = "cdab"
  p.op(OP_Concat, 1, 2, 1);  // r1 = r2 || r1 = "cdabab"
  p.op(OP_Concat, 1, 1, 3);  // r3 = r1 || r1
  p.op(OP_Copy, 3, 4);
  p.op(OP_Concat, 4, 4, 4);  // r4 = r4 || r4
  p.op(OP_Concat, 2, 2, 6);  // r6 owns "cdabcdab"
  p.op(OP_SCopy, 6, 5);      // r5 points into r6's buffer
  p.op4(OP_String8, 0, 7, 0, "-", P4_STATIC);
  p.op(OP_Concat, 5, 7, 6);  // r6 = "-" || r5: the operand lives in the output
  p.op(OP_Null, 0, 5);       // the shallow copy is stale now
  p.op(OP_ResultRow, 1, 6);
  p.op(OP_Halt);
  p.columns(6);
  Rows rows;
  ASSERT_EQ(p.run(&rows), TAVRIN_DONE) << p.error();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "cdabab");
  EXPECT_EQ(rows[0][1], "cdab");
  EXPECT_EQ(rows[0][2], "cdababcdabab");
  EXPECT_EQ(rows[0][3], "cdababcdababcdababcdabab");
  EXPECT_EQ(rows[0][5], "-cdabcdab");
}

}  // namespace

namespace {

using namespace vdbe_test;

TEST(VdbeDatabase, JournalModeChangesAndTheWalRule) {
  Connection c;
  auto mode = [&](int requested) {
    Program p(c.db(), 4, 0);
    p.op(OP_JournalMode, 0, 1, requested);
    p.op(OP_ResultRow, 1, 1);
    p.op(OP_Halt);
    Rows rows;
    int rc = p.run(&rows);
    return rc == TAVRIN_DONE && rows.size() == 1 ? rows[0][0] : p.error();
  };
  EXPECT_EQ(mode(PAGER_JOURNALMODE_TRUNCATE), "truncate");
  EXPECT_EQ(mode(PAGER_JOURNALMODE_QUERY), "truncate");
  EXPECT_EQ(mode(PAGER_JOURNALMODE_DELETE), "delete");
  c.db()->autoCommit = 0;
  EXPECT_EQ(mode(PAGER_JOURNALMODE_WAL), "cannot change into wal mode from within a transaction");
  c.db()->autoCommit = 1;
}

}  // namespace

namespace {

using namespace vdbe_test;

TEST(VdbeCursor, DamagedRecordsAreCorruptionNotACrash) {
  Connection c;
  struct Case {
    const char* bytes;
    int n;
    int column;
  };
  const Case cases[] = {
      {"\x05\x01", 2, 0},          // header longer than the record
      {"\x02\x01", 2, 0},          // body missing
      {"\x03\x81\x80", 3, 0},      // serial type runs past the header
      {"\x02\x0f\x41\x42", 4, 0},  // text body shorter than its serial type says... then extra
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(&t - cases);
    Program p(c.db(), 6, 1);
    p.op4(OP_Blob, t.n, 1, 0, t.bytes, P4_STATIC);
    p.op(OP_OpenPseudo, 0, 1, 2);
    p.op(OP_Column, 0, t.column, 2);
    p.op(OP_ResultRow, 2, 1);
    p.op(OP_Halt);
    EXPECT_EQ(p.run(), TAVRIN_ERROR);
    EXPECT_EQ(p.resultCode(), TAVRIN_MALFORMED);
  }
}

}  // namespace
