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
