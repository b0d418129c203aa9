// Code generators of the transaction statements: BEGIN, COMMIT/END, ROLLBACK, SAVEPOINT, RELEASE
// and ROLLBACK TO. Their work happens at run time in the AutoCommit, Transaction and Savepoint
// instructions; the compiled programs are a few instructions long.
#include "btree/btree.h"
#include "core/connection.h"
#include "core/token.h"
#include "sql/parse_ctx.h"
#include "sql/prepare.h"
#include "sql/tokens.h"
#include "sql/tree_build.h"
#include "vm/vdbe.h"

// The printed forms the parser's tests read (sql/tree_dump.h, which cannot be included here:
// sql/statements.h and btree/btree.h both define the savepoint operation constants).
void tavrin3DumpBeginTransaction(Parse* parse, int type);
void tavrin3DumpEndTransaction(Parse* parse, int end);
void tavrin3DumpSavepoint(Parse* parse, int op, const Token* name);

void tavrin3BeginTransaction(Parse* parse, int type) {
  if (parse->treeOut) return tavrin3DumpBeginTransaction(parse, type);
  tavrin3_db* db = parse->db;
  if (tavrin3AuthCheck(parse, TAVRIN_AUTH_TRANSACTION, "BEGIN", nullptr, nullptr) != TAVRIN_OK) return;
  Vdbe* v = tavrin3GetVdbe(parse);
  if (v == nullptr) return;
  if (type != TK_DEFERRED) {
    // IMMEDIATE and EXCLUSIVE take their locks now, on every database that can be written.
    for (int i = 0; i < db->nDb; i++) {
      Btree* btree = db->databases[i].btree;
      int level = (btree && btreeIsReadonly(btree)) ? 0 : (type == TK_EXCLUSIVE ? 2 : 1);
      tavrin3VdbeAddOp2(v, OP_Transaction, i, level);
      tavrin3VdbeUsesBtree(v, i);
    }
  }
  tavrin3VdbeAddOp2(v, OP_AutoCommit, 0, 0);
}

void tavrin3EndTransaction(Parse* parse, int end) {
  if (parse->treeOut) return tavrin3DumpEndTransaction(parse, end);
  bool rollback = end == TK_ROLLBACK;
  if (tavrin3AuthCheck(parse, TAVRIN_AUTH_TRANSACTION, rollback ? "ROLLBACK" : "COMMIT", nullptr, nullptr) !=
      TAVRIN_OK) {
    return;
  }
  Vdbe* v = tavrin3GetVdbe(parse);
  if (v) tavrin3VdbeAddOp2(v, OP_AutoCommit, 1, rollback ? 1 : 0);
}

void tavrin3Savepoint(Parse* parse, int op, const Token* name) {
  if (parse->treeOut) return tavrin3DumpSavepoint(parse, op, name);
  static const char* const kActions[] = {"BEGIN", "RELEASE", "ROLLBACK"};
  char* z = tavrin3NameFromToken(parse->db, name);
  if (z == nullptr) return;
  Vdbe* v = tavrin3GetVdbe(parse);
  if (v == nullptr || tavrin3AuthCheck(parse, TAVRIN_AUTH_SAVEPOINT, kActions[op], z, nullptr) != TAVRIN_OK) {
    tavrin3DbFree(parse->db, z);
    return;
  }
  tavrin3VdbeAddOp4(v, OP_Savepoint, op, 0, 0, z, P4_DYNAMIC);
}
