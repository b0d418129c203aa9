// Loading a catalog from a database file whose schema table this fixture writes directly through
// the B-tree layer (so that damaged schemas can be made): good schemas, every malformed-schema
// report, the file-format check, the guarantee that a failed load holds no lock and leaves the
// file untouched, failing allocations and I/O over a load, and the re-preparation of a statement
// after another handle changed the schema.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "btree/btree.h"
#include "btree/btree_test_util.h"
#include "core/util.h"
#include "test/support/fault_malloc.h"
#include "test/support/fault_vfs.h"

namespace {

struct Row {
  const char* type;
  const char* name;
  const char* table;
  std::optional<long long> root;  // -1: create a B-tree for it; nullopt: NULL
  const char* sql;                // null: NULL
};

struct Meta {
  u32 cookie = 1;
  u32 format = 4;
  u32 encoding = 1;
};

void putText(std::string& header, std::string& body, const char* z) {
  if (z == nullptr) {
    header.push_back(0);
    return;
  }
  u8 buf[9];
  int n = tavrin3PutVarint(buf, 13 + 2 * static_cast<u64>(strlen(z)));
  header.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  body += z;
}

std::string schemaRecord(const Row& r, long long root) {
  std::string header, body;
  putText(header, body, r.type);
  putText(header, body, r.name);
  putText(header, body, r.table);
  if (!r.root.has_value()) {
    header.push_back(0);
  } else {
    header.push_back(6);  // 8-byte integer
    for (int i = 7; i >= 0; i--) body.push_back(static_cast<char>((static_cast<u64>(root) >> (8 * i)) & 0xff));
  }
  putText(header, body, r.sql);
  // Header sizes stay below 128 here: the size varint is one byte.
  return std::string(1, static_cast<char>(header.size() + 1)) + header + body;
}

// Writes rows after the existing ones of path's schema table (creating the file), with meta.
void writeSchema(const std::string& path, const std::vector<Row>& rows, const Meta& meta) {
  btree_test::BtreeHandle h;
  ASSERT_EQ(btree_test::openBtree(path, &h.p), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeBeginTrans(h.p, 1, nullptr), TAVRIN_OK);
  btree_test::Cursor cursor;
  ASSERT_EQ(cursor.open(h.p, 1, BTREE_WRCSR), TAVRIN_OK);
  int empty = 1;
  ASSERT_EQ(btreeLast(cursor.get(), &empty), TAVRIN_OK);
  i64 rowid = empty ? 0 : btreeIntegerKey(cursor.get());
  for (const Row& r : rows) {
    long long root = r.root.value_or(0);
    if (root == -1) {
      Pgno made = 0;
      ASSERT_EQ(tavrin3BtreeCreateTable(h.p, &made, strcmp(r.type, "index") == 0 ? BTREE_BLOBKEY : BTREE_INTKEY),
                TAVRIN_OK);
      root = made;
    }
    ASSERT_EQ(btree_test::insertRow(cursor.get(), ++rowid, schemaRecord(r, root)), TAVRIN_OK);
  }
  cursor.close();
  ASSERT_EQ(tavrin3BtreeUpdateMeta(h.p, BTREE_SCHEMA_VERSION, meta.cookie), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeUpdateMeta(h.p, BTREE_FILE_FORMAT, meta.format), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeUpdateMeta(h.p, BTREE_TEXT_ENCODING, meta.encoding), TAVRIN_OK);
  ASSERT_EQ(tavrin3BtreeCommit(h.p), TAVRIN_OK);
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(tavrin3_db* db, const char* sql, std::string* error = nullptr) {
  char* err = nullptr;
  int rc = tavrin3_exec(db, sql, nullptr, nullptr, &err);
  if (error) *error = err ? err : "";
  tavrin3_free(err);
  return rc;
}

const Row kTable = {"table", "t", "t", -1, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL, c)"};
const Row kIndex = {"index", "tb", "t", -1, "CREATE INDEX tb ON t(b)"};

TEST(SchemaLoad, AGoodSchemaIsLoadedAndUsed) {
  btree_test::TempDir dir;
  std::string path = dir.file("good.db");
  writeSchema(path, {kTable, kIndex}, Meta{});
  tavrin3_db* db = nullptr;
  ASSERT_EQ(tavrin3_open(path.c_str(), &db), TAVRIN_OK);
  std::string error;
  for (const char* q : {"SELECT 1 FROM t", "SELECT a, b, c FROM t", "SELECT * FROM t WHERE a = 1",
                        "SELECT a, b, c FROM t WHERE b = 'x'",
                        "SELECT name, rootpage FROM tavrin_schema WHERE type = 'index'"}) {
    EXPECT_EQ(run(db, q, &error), TAVRIN_OK) << q << ": " << error;
  }
  EXPECT_EQ(run(db, "SELECT * FROM main.tavrin_schema", &error), TAVRIN_OK) << error;
  const char* type = nullptr;
  const char* coll = nullptr;
  int notNull = -1, primaryKey = -1, autoinc = -1;
  ASSERT_EQ(tavrin3_table_column_metadata(db, nullptr, "t", "b", &type, &coll, &notNull, &primaryKey, &autoinc),
            TAVRIN_OK);
  EXPECT_STREQ(type, "TEXT");
  EXPECT_STREQ(coll, "BINARY");
  EXPECT_EQ(notNull, 1);
  EXPECT_EQ(primaryKey, 0);
  ASSERT_EQ(tavrin3_table_column_metadata(db, "main", "t", "rowid", &type, &coll, &notNull, &primaryKey, &autoinc),
            TAVRIN_OK);
  EXPECT_STREQ(type, "INTEGER");  // the rowid alias column
  EXPECT_EQ(primaryKey, 1);
  EXPECT_EQ(tavrin3_table_column_metadata(db, nullptr, "t", "nosuch", &type, nullptr, nullptr, nullptr, nullptr),
            TAVRIN_ERROR);
  EXPECT_EQ(type, nullptr);
  EXPECT_STREQ(tavrin3_errmsg(db), "no such table column: t.nosuch");
  EXPECT_EQ(tavrin3_table_column_metadata(db, nullptr, "nosuch", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            TAVRIN_ERROR);
  EXPECT_EQ(tavrin3_close(db), TAVRIN_OK);
}

struct DamageCase {
  const char* what;
  std::vector<Row> rows;
  Meta meta;
  int wantRc;
  const char* wantMessage;
};

TEST(SchemaLoad, DamageIsReportedAndNothingIsHeldOrChanged) {
  const DamageCase cases[] = {
      {"file format 5", {kTable}, Meta{1, 5, 1}, TAVRIN_ERROR, "unsupported file format"},
      {"null rootpage", {{"table", "t", "t", std::nullopt, "CREATE TABLE t(a)"}}, Meta{}, TAVRIN_MALFORMED,
       "malformed database schema (t)"},
      {"orphan index", {kTable, {"index", "autoidx", "t", 3, nullptr}}, Meta{}, TAVRIN_MALFORMED,
       "malformed database schema (autoidx) - orphan index"},
      {"bad sql", {{"table", "t", "t", -1, "CREATE TABLE t("}}, Meta{}, TAVRIN_MALFORMED,
       "malformed database schema (t) - incomplete input"},
      {"root past the end", {{"table", "t", "t", 4000, "CREATE TABLE t(a)"}}, Meta{}, TAVRIN_MALFORMED,
       "malformed database schema (t) - invalid rootpage"},
      {"root not a number", {{"table", "t", "t", -5, "CREATE TABLE t(a)"}}, Meta{}, TAVRIN_MALFORMED,
       "malformed database schema (t) - invalid rootpage"},
      {"name mismatch", {{"table", "u", "u", -1, "CREATE TABLE t(a)"}}, Meta{}, TAVRIN_MALFORMED,
       "malformed database schema (u)"},
      {"register reference", {{"table", "t", "t", -1, "CREATE TABLE t(a DEFAULT (#1))"}}, Meta{}, TAVRIN_MALFORMED,
       "malformed database schema (t) - near \"#1\": syntax error"},
      {"null name of an index", {kTable, {"index", nullptr, "t", 3, nullptr}}, Meta{}, TAVRIN_MALFORMED,
       "malformed database schema (?)"},
  };
  for (const DamageCase& c : cases) {
    btree_test::TempDir dir;
    std::string path = dir.file("bad.db");
    writeSchema(path, c.rows, c.meta);
    std::string before = fileBytes(path);
    tavrin3_db* db = nullptr;
    ASSERT_EQ(tavrin3_open(path.c_str(), &db), TAVRIN_OK) << c.what;
    std::string error;
    for (int attempt = 0; attempt < 2; attempt++) {
      // The catalog stays unloaded: every compile tries again and fails the same way.
      EXPECT_EQ(run(db, "SELECT * FROM tavrin_schema", &error), c.wantRc) << c.what;
      EXPECT_EQ(error, c.wantMessage) << c.what;
      EXPECT_EQ(tavrin3_txn_state(db, "main"), TAVRIN_TXN_NONE) << c.what;  // the read lock is gone
    }
    // Another connection can write-lock the file: nobody holds it.
    tavrin3_db* other = nullptr;
    ASSERT_EQ(tavrin3_open(path.c_str(), &other), TAVRIN_OK);
    EXPECT_EQ(run(other, "BEGIN EXCLUSIVE; ROLLBACK"), TAVRIN_OK) << c.what;
    EXPECT_EQ(tavrin3_close(other), TAVRIN_OK);
    // The transaction statements need no catalog.
    EXPECT_EQ(run(db, "BEGIN; SAVEPOINT s; ROLLBACK"), TAVRIN_OK) << c.what;
    EXPECT_EQ(tavrin3_close(db), TAVRIN_OK);
    EXPECT_EQ(fileBytes(path), before) << c.what;
  }
}

TEST(SchemaLoad, FailingAllocationsOverALoad) {
  btree_test::TempDir dir;
  std::string path = dir.file("oom.db");
  writeSchema(path, {kTable, kIndex}, Meta{});
  fault_malloc::runUntilSuccess([&] {
    tavrin3_db* db = nullptr;
    int rc = tavrin3_open(path.c_str(), &db);
    if (rc == TAVRIN_OK) {
      rc = run(db, "SELECT b FROM t");
      EXPECT_EQ(tavrin3_txn_state(db, "main"), TAVRIN_TXN_NONE);
    }
    if (db) {
      EXPECT_EQ(tavrin3_close(db), TAVRIN_OK);
    }
    return rc;
  });
}

TEST(SchemaLoad, FailingReadsOverALoad) {
  btree_test::TempDir dir;
  std::string path = dir.file("io.db");
  writeSchema(path, {kTable, kIndex}, Meta{});
  std::string before = fileBytes(path);
  tavrin_test::FaultVfs vfs("fault-load");
  for (int n = 1; n < 30; n++) {
    tavrin3_db* db = nullptr;
    ASSERT_EQ(tavrin3_open_v2(path.c_str(), &db, TAVRIN_OPEN_READ_WRITE, "fault-load"), TAVRIN_OK);
    vfs.clearFaults();
    vfs.failNth(tavrin_test::kOpRead, n, TAVRIN_IO_ERROR_READ);
    int rc = run(db, "SELECT b FROM t");
    int fired = vfs.clearFaults();
    EXPECT_EQ(tavrin3_txn_state(db, "main"), TAVRIN_TXN_NONE) << n;
    // After the fault the same connection loads the schema.
    EXPECT_EQ(run(db, "SELECT b FROM t"), TAVRIN_OK) << n;
    EXPECT_EQ(tavrin3_close(db), TAVRIN_OK);
    if (fired == 0) {
      EXPECT_EQ(rc, TAVRIN_OK);
      break;
    }
    EXPECT_NE(rc, TAVRIN_OK) << n;
  }
  EXPECT_EQ(fileBytes(path), before);
}

TEST(SchemaLoad, AStatementIsPreparedAgainAfterAnotherHandleChangesTheSchema) {
  btree_test::TempDir dir;
  std::string path = dir.file("re.db");
  writeSchema(path, {kTable}, Meta{1, 4, 1});
  tavrin3_db* db = nullptr;
  ASSERT_EQ(tavrin3_open(path.c_str(), &db), TAVRIN_OK);
  tavrin3_stmt* current = nullptr;
  tavrin3_stmt* legacy = nullptr;
  ASSERT_EQ(tavrin3_prepare_v2(db, "SELECT b FROM t", -1, &current, nullptr), TAVRIN_OK) << tavrin3_errmsg(db);
  ASSERT_EQ(tavrin3_prepare(db, "SELECT b FROM t", -1, &legacy, nullptr), TAVRIN_OK);
  // Another handle adds a table and bumps the schema cookie.
  writeSchema(path, {{"table", "u", "u", -1, "CREATE TABLE u(x)"}}, Meta{2, 4, 1});
  EXPECT_EQ(tavrin3_step(current), TAVRIN_DONE) << tavrin3_errmsg(db);
  EXPECT_EQ(tavrin3_stmt_status(current, TAVRIN_STMTSTATUS_REPREPARE, 0), 1);
  // The legacy statement is not compiled again: it fails, and reset names the cause.
  writeSchema(path, {{"table", "v", "v", -1, "CREATE TABLE v(x)"}}, Meta{3, 4, 1});
  EXPECT_EQ(tavrin3_step(legacy), TAVRIN_ERROR);
  EXPECT_EQ(tavrin3_reset(legacy), TAVRIN_SCHEMA_CHANGED);
  EXPECT_EQ(tavrin3_finalize(legacy), TAVRIN_OK);
  // The new tables are seen.
  EXPECT_EQ(run(db, "SELECT x FROM u; SELECT x FROM v"), TAVRIN_OK) << tavrin3_errmsg(db);
  EXPECT_EQ(tavrin3_finalize(current), TAVRIN_OK);
  EXPECT_EQ(tavrin3_close(db), TAVRIN_OK);
}

}  // namespace
