// Test helpers for hand-assembled programs: a connection with a main database in a temporary
// directory, a program builder over a Parse, and running a program to its rows. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "btree/btree_test_util.h"
#include "core/malloc.h"
#include "pager/pager.h"
#include "sql/parse_ctx.h"
#include "vm/vdbe_int.h"

namespace vdbe_test {

using Rows = std::vector<std::vector<std::string>>;

inline std::string render(Mem* m) {
  if (m->flags & MEM_Null) return "NULL";
  if (m->flags & MEM_Int) return std::to_string(m->numeric.i);
  if (m->flags & MEM_IntReal) return std::to_string(m->numeric.i) + ".0";
  if (m->flags & MEM_Real) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.17g", m->numeric.r);
    std::string s = buf;
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
  }
  if (m->flags & MEM_Text) return std::string(m->data, static_cast<size_t>(m->length));
  if (m->flags & MEM_Blob) {
    std::string s = "x'";
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < m->length; i++) {
      s += hex[(m->data[i] >> 4) & 15];
      s += hex[m->data[i] & 15];
    }
    if (m->flags & MEM_ZeroTail) s += "+" + std::to_string(m->numeric.zeroCount);
    return s + "'";
  }
  return "?";
}

// A connection with "main" (a file in a temporary directory) and "temp" (not open).
class Connection {
 public:
  // name: a file of the connection's temporary directory, or an absolute path. With check off an
  // open failure is only recorded in openRc (out-of-memory loops).
  explicit Connection(int pageSize = 1024, const std::string& name = "main.db", tavrin3_vfs* vfs = nullptr,
                      bool check = true)
      : vfs_(vfs) {
    db_.vfs = vfs ? vfs : tavrin3_vfs_find(nullptr);
    db_.errMask = 0xff;
    db_.encoding = TAVRIN_UTF8;
    db_.openState = kDbStateOpen;
    db_.autoCommit = 1;
    for (int i = 0; i < kLimitCount; i++) db_.limits[i] = tavrin3LimitHardMax(i);
    db_.limits[TAVRIN_LIMIT_LENGTH] = 1000000000;
    static char names[3][8] = {"main", "temp", "aux"};
    for (int i = 0; i < 3; i++) {
      schemas_[i].fileFormat = 4;
      dbs_[i] = DbEntry{names[i], nullptr, 0, 0, &schemas_[i]};
    }
    db_.databases = dbs_;
    db_.nDb = 2;
    btree_test::Options o;
    o.pageSize = pageSize;
    openRc = btree_test::openBtree(name[0] == '/' ? name : dir_.file(name), &dbs_[0].btree, o,
                                   TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB, vfs_);
    if (check) {
      EXPECT_EQ(openRc, TAVRIN_OK);
    }
  }
  int openRc = TAVRIN_OK;
  ~Connection() {
    while (db_.vdbeList) tavrin3VdbeDelete(db_.vdbeList);
    for (auto& d : dbs_) {
      if (d.btree) (void)tavrin3BtreeClose(d.btree);
    }
    vdbeCloseSavepoints(&db_);
    tavrin3Error(&db_, TAVRIN_OK);
  }
  // Attaches a second file database as index 2.
  void attach(const std::string& name) {
    btree_test::Options o;
    EXPECT_EQ(btree_test::openBtree(dir_.file(name), &dbs_[2].btree, o,
                                    TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB, vfs_),
              TAVRIN_OK);
    db_.nDb = 3;
  }
  tavrin3_db* db() { return &db_; }
  Btree* btree(int i = 0) { return dbs_[i].btree; }
  DbEntry* entry(int i) { return &dbs_[i]; }
  Schema* schema(int i) { return &schemas_[i]; }
  std::string path(const std::string& name) { return dir_.file(name); }
  // Files of the directory whose names contain `part`.
  int countFiles(const std::string& part) {
    int n = 0;
    std::string cmd = "ls -a '" + dir_.file("") + "'";
    FILE* f = popen(cmd.c_str(), "r");
    char line[512];
    while (f && fgets(line, sizeof(line), f)) {
      if (std::string(line).find(part) != std::string::npos) n++;
    }
    if (f) pclose(f);
    return n;
  }

 private:
  btree_test::TempDir dir_;
  tavrin3_vfs* vfs_ = nullptr;
  tavrin3_db db_{};
  DbEntry dbs_[3];
  Schema schemas_[3]{};
};

// Builds one program: add instructions, then ready() and run().
class Program {
 public:
  explicit Program(tavrin3_db* db, int registers = 10, int cursors = 2) {
    tavrin3ParseInit(&parse_, db);
    parse_.nMem = registers;
    parse_.nTab = cursors;
    v_ = tavrin3VdbeCreate(&parse_);
  }
  ~Program() {
    if (v_) (void)tavrin3VdbeFinalize(v_);
    parse_.vdbe = nullptr;
    tavrin3VdbeParseCleanup(&parse_);
    tavrin3ParseCleanup(&parse_);
  }
  Parse* parse() { return &parse_; }
  Vdbe* v() { return v_; }
  int op(int opcode, int p1 = 0, int p2 = 0, int p3 = 0) { return tavrin3VdbeAddOp3(v_, opcode, p1, p2, p3); }
  int op4(int opcode, int p1, int p2, int p3, const char* p4, int p4type) {
    return tavrin3VdbeAddOp4(v_, opcode, p1, p2, p3, p4, p4type);
  }
  int opInt(int opcode, int p1, int p2, int p3, int p4) { return tavrin3VdbeAddOp4Int(v_, opcode, p1, p2, p3, p4); }
  int label() { return tavrin3VdbeMakeLabel(&parse_); }
  void resolve(int label) { tavrin3VdbeResolveLabel(v_, label); }
  void p5(u16 value) { tavrin3VdbeChangeP5(v_, value); }
  void ready() {
    if (!readied_) tavrin3VdbeMakeReady(v_, &parse_);
    readied_ = true;
  }
  // Steps until done or error; returns the final code (TAVRIN_DONE, TAVRIN_ERROR, ...).
  int run(Rows* rows = nullptr, int maxRows = 1000000) {
    ready();
    if (v_->state == VDBE_HALT_STATE) (void)tavrin3VdbeReset(v_);
    if (v_->state == VDBE_READY_STATE) tavrin3VdbeBeginRun(v_);
    int rc;
    int n = 0;
    while ((rc = tavrin3VdbeExec(v_)) == TAVRIN_ROW) {
      if (rows) {
        std::vector<std::string> row;
        for (int i = 0; i < columns_; i++) row.push_back(render(&v_->resultRow[i]));
        rows->push_back(row);
      }
      if (++n >= maxRows) break;
    }
    return rc;
  }
  void columns(int n) { columns_ = n; }
  std::string error() const { return v_->errorMessage ? v_->errorMessage : ""; }
  int resultCode() const { return v_->resultCode; }

 private:
  Parse parse_{};
  Vdbe* v_ = nullptr;
  bool readied_ = false;
  int columns_ = 1;
};

}  // namespace vdbe_test
