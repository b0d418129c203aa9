#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vm/vdbe_test_util.h"
#include "vm/vtab.h"

namespace {

using namespace vdbe_test;

// A module over rows 1..limit whose column 0 is rowid * 10; it logs the calls it receives.
struct SeqTable {
  tavrin3_vtab base;
  int limit;
  std::vector<std::string>* log;
};
struct SeqCursor {
  tavrin3_vtab_cursor base;
  int row;
};

SeqTable* seqOf(tavrin3_vtab* v) { return reinterpret_cast<SeqTable*>(v); }

int seqOpen(tavrin3_vtab*, tavrin3_vtab_cursor** out) {
  *out = reinterpret_cast<tavrin3_vtab_cursor*>(new SeqCursor{});
  return TAVRIN_OK;
}
int seqClose(tavrin3_vtab_cursor* c) {
  delete reinterpret_cast<SeqCursor*>(c);
  return TAVRIN_OK;
}
int seqFilter(tavrin3_vtab_cursor* c, int plan, const char* planString, int argc, tavrin3_value** argv) {
  auto* cur = reinterpret_cast<SeqCursor*>(c);
  SeqTable* t = seqOf(c->pVtab);
  t->log->push_back("filter " + std::to_string(plan) + " " + (planString ? planString : "-") + " " +
                    std::to_string(argc));
  cur->row = argc > 0 ? static_cast<int>(tavrin3_value_int64(argv[0])) : 1;
  return TAVRIN_OK;
}
int seqNext(tavrin3_vtab_cursor* c) {
  reinterpret_cast<SeqCursor*>(c)->row++;
  return TAVRIN_OK;
}
int seqEof(tavrin3_vtab_cursor* c) {
  return reinterpret_cast<SeqCursor*>(c)->row > seqOf(c->pVtab)->limit;
}
int seqColumn(tavrin3_vtab_cursor* c, tavrin3_context* ctx, int column) {
  int row = reinterpret_cast<SeqCursor*>(c)->row;
  if (column == 1) {
    tavrin3_result_error(ctx, "no column 1", -1);
    return TAVRIN_OK;
  }
  tavrin3_result_int64(ctx, row * 10);
  return TAVRIN_OK;
}
int seqRowid(tavrin3_vtab_cursor* c, tavrin3_int64* rowid) {
  *rowid = reinterpret_cast<SeqCursor*>(c)->row;
  return TAVRIN_OK;
}
int seqUpdate(tavrin3_vtab* v, int argc, tavrin3_value** argv, tavrin3_int64* rowid) {
  SeqTable* t = seqOf(v);
  if (argc > 2 && tavrin3_value_int64(argv[2]) < 0) {
    v->zErrMsg = tavrin3_mprintf("negative values refused");
    return TAVRIN_ERROR;
  }
  t->log->push_back("update " + std::to_string(argc));
  *rowid = 77;
  return TAVRIN_OK;
}
int seqBegin(tavrin3_vtab* v) {
  seqOf(v)->log->push_back("begin");
  return TAVRIN_OK;
}
int seqSync(tavrin3_vtab* v) {
  seqOf(v)->log->push_back("sync");
  return TAVRIN_OK;
}
int seqCommit(tavrin3_vtab* v) {
  seqOf(v)->log->push_back("commit");
  return TAVRIN_OK;
}
int seqRollback(tavrin3_vtab* v) {
  seqOf(v)->log->push_back("rollback");
  return TAVRIN_OK;
}
int seqRename(tavrin3_vtab* v, const char* name) {
  seqOf(v)->log->push_back(std::string("rename ") + name);
  return TAVRIN_OK;
}

const tavrin3_module kSeqModule = {1,        nullptr,  nullptr,     nullptr,   nullptr,   nullptr,     seqOpen,
                                   seqClose, seqFilter, seqNext,    seqEof,    seqColumn, seqRowid,    seqUpdate,
                                   seqBegin, seqSync,  seqCommit,   seqRollback, nullptr, seqRename,   nullptr,
                                   nullptr,  nullptr,  nullptr};

struct SeqFixture {
  std::vector<std::string> log;
  SeqTable table{{&kSeqModule, 0, nullptr}, 4, &log};
  VTable handle{};
  explicit SeqFixture(tavrin3_db* db) {
    handle.db = db;
    handle.instance = &table.base;
    handle.refCount = 1;
  }
};

TEST(VdbeVtab, ScanColumnsRowidsAndErrors) {
  Connection c;
  SeqFixture f(c.db());
  Program p(c.db(), 10, 1);
  p.parse()->maxArgCount = 1;
  int end = p.label();
  p.op4(OP_VOpen, 0, 0, 0, reinterpret_cast<char*>(&f.handle), P4_VTAB);
  p.op(OP_Integer, 3, 1);  // plan number
  p.op(OP_Integer, 1, 2);  // one argument
  p.op(OP_Integer, 2, 3);  // start at row 2
  p.op4(OP_VFilter, 0, end, 1, "plan", P4_STATIC);
  int top = p.op(OP_VColumn, 0, 0, 5);
  p.op(OP_Rowid, 0, 6);
  p.op(OP_ResultRow, 5, 2);
  p.op(OP_VNext, 0, top);
  p.resolve(end);
  p.op(OP_VColumn, 0, 1, 5);  // the module reports an error for column 1
  p.op(OP_Halt);
  p.columns(2);
  Rows rows;
  EXPECT_EQ(p.run(&rows), TAVRIN_ERROR);
  EXPECT_EQ(p.error(), "no column 1");
  EXPECT_EQ(rows, (Rows{{"20", "2"}, {"30", "3"}, {"40", "4"}}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"filter 3 plan 1"}));
  EXPECT_EQ(f.table.base.nRef, 0);  // the cursor was closed at halt
}

TEST(VdbeVtab, UpdatesJoinTheTransaction) {
  Connection c;
  SeqFixture f(c.db());
  auto update = [&](int value) {
    Program p(c.db(), 10, 0);
    p.parse()->maxArgCount = 3;
    p.op(OP_Transaction, 0, 1);
    p.op4(OP_VBegin, 0, 0, 0, reinterpret_cast<char*>(&f.handle), P4_VTAB);
    p.op(OP_Null, 0, 1);
    p.op(OP_Null, 0, 2);
    p.op(OP_Integer, value, 3);
    p.op4(OP_VUpdate, 1, 3, 1, reinterpret_cast<char*>(&f.handle), P4_VTAB);
    p.op4(OP_String8, 0, 4, 0, "renamed", P4_STATIC);
    p.op4(OP_VRename, 4, 0, 0, reinterpret_cast<char*>(&f.handle), P4_VTAB);
    p.op(OP_Halt);
    int rc = p.run();
    return rc == TAVRIN_DONE ? std::string("done") : p.error();
  };
  EXPECT_EQ(update(5), "done");
  EXPECT_EQ(c.db()->lastInsertRowid, 77);
  EXPECT_EQ(f.log, (std::vector<std::string>{"begin", "update 3", "rename renamed", "sync", "commit"}));
  f.log.clear();
  EXPECT_EQ(update(-5), "negative values refused");
  EXPECT_EQ(f.log, (std::vector<std::string>{"begin", "rollback"}));
  EXPECT_EQ(c.db()->vtabTransactionCount, 0);
  EXPECT_EQ(f.handle.refCount, 1u);
}

}  // namespace

namespace {

using namespace vdbe_test;

int seqSavepoint(tavrin3_vtab* v, int level) {
  seqOf(v)->log->push_back("savepoint " + std::to_string(level));
  return TAVRIN_OK;
}
int seqRelease(tavrin3_vtab* v, int level) {
  seqOf(v)->log->push_back("release " + std::to_string(level));
  return TAVRIN_OK;
}
int seqRollbackTo(tavrin3_vtab* v, int level) {
  seqOf(v)->log->push_back("rollbackto " + std::to_string(level));
  return TAVRIN_OK;
}

const tavrin3_module kSeqModule2 = {2,         nullptr,   nullptr,      nullptr,       nullptr,   nullptr,
                                    seqOpen,   seqClose,  seqFilter,    seqNext,       seqEof,    seqColumn,
                                    seqRowid,  seqUpdate, seqBegin,     seqSync,       seqCommit, seqRollback,
                                    nullptr,   seqRename, seqSavepoint, seqRelease,    seqRollbackTo, nullptr};

TEST(VdbeVtab, SavepointsReachModulesOfVersionTwo) {
  Connection c;
  SeqFixture f(c.db());
  f.table.base.pModule = &kSeqModule2;
  auto run = [&](std::function<void(Program&)> build) {
    Program p(c.db(), 6, 0);
    build(p);
    p.op(OP_Halt);
    EXPECT_EQ(p.run(), TAVRIN_DONE) << p.error();
  };
  run([](Program& p) { p.op(OP_AutoCommit, 0, 0); });
  run([&](Program& p) {
    p.op(OP_Transaction, 0, 1);
    p.op4(OP_VBegin, 0, 0, 0, reinterpret_cast<char*>(&f.handle), P4_VTAB);
  });
  run([](Program& p) { p.op4(OP_Savepoint, SAVEPOINT_BEGIN, 0, 0, "a", P4_STATIC); });
  run([](Program& p) { p.op4(OP_Savepoint, SAVEPOINT_ROLLBACK, 0, 0, "a", P4_STATIC); });
  run([](Program& p) { p.op4(OP_Savepoint, SAVEPOINT_RELEASE, 0, 0, "a", P4_STATIC); });
  run([](Program& p) { p.op(OP_AutoCommit, 1, 0); });
  EXPECT_EQ(f.log, (std::vector<std::string>{"begin", "savepoint 0", "rollbackto 0", "release 0", "sync", "commit"}));
}

}  // namespace

namespace {

using namespace vdbe_test;

TEST(VdbeVtab, InitInHandsTheModuleAValueList) {
  Connection c;
  KeyInfo* info = tavrin3KeyInfoAlloc(c.db(), 1, 0);
  ASSERT_NE(info, nullptr);
  Program p(c.db(), 6, 1);
  p.op4(OP_OpenEphemeral, 0, 1, 0, reinterpret_cast<char*>(info), P4_KEYINFO);
  p.op(OP_VInitIn, 0, 2, 3);
  p.op(OP_ResultRow, 2, 1);
  p.op(OP_Halt);
  p.ready();
  tavrin3VdbeBeginRun(p.v());
  ASSERT_EQ(tavrin3VdbeExec(p.v()), TAVRIN_ROW) << p.error();
  Mem* m = p.v()->resultRow;
  ASSERT_TRUE(m->flags & MEM_Subtype);
  // By text, as the value interface matches it: a constant's literal may sit at a different
  // address in each translation unit.
  EXPECT_STREQ(m->numeric.typeName, kValueListType);
  auto* list = reinterpret_cast<ValueList*>(m->data);
  EXPECT_NE(list->cursor, nullptr);
  EXPECT_EQ(list->out, &p.v()->registers[3]);
  EXPECT_EQ(tavrin3VdbeExec(p.v()), TAVRIN_DONE);
}

}  // namespace
