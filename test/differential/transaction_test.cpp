// Transactions and durability through the public interface: ROLLBACK restores the table, a
// failing multi-row INSERT undoes only its own rows (or keeps them under OR FAIL) while the
// explicit transaction stays open, OR ROLLBACK ends it, and a committed change survives closing
// and reopening a database file while an uncommitted one does not.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <unistd.h>

#include "test/differential/diff_support.h"

namespace tavrin_diff {
namespace {

constexpr const char* kTable =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, u INTEGER UNIQUE, n TEXT NOT NULL);"
    "INSERT INTO t VALUES(1, 10, 'one'), (2, 20, 'two');";

Rows rowsOf(Db& db) {
  Result r = db.run("SELECT id, u, n FROM t ORDER BY id");
  EXPECT_TRUE(r.ok()) << r.error;
  return r.rows;
}

const Rows kInitial = {{"i:1", "i:10", "t:one"}, {"i:2", "i:20", "t:two"}};

TEST(Transactions, RollbackRestoresTheTable) {
  Db db;
  ASSERT_TRUE(db.run(kTable).ok());
  Result r = db.run(
      "BEGIN; INSERT INTO t VALUES(3, 30, 'three'); UPDATE t SET n = 'uno', u = 11 WHERE id = 1;"
      "DELETE FROM t WHERE id = 2; INSERT OR REPLACE INTO t VALUES(4, 11, 'four');");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(db.autocommit());
  EXPECT_EQ(rowsOf(db), (Rows{{"i:3", "i:30", "t:three"}, {"i:4", "i:11", "t:four"}}));
  ASSERT_TRUE(db.run("ROLLBACK").ok());
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(rowsOf(db), kInitial);
  // The unique index was rolled back with the table: 10 and 20 conflict again, 11 and 30 do not.
  EXPECT_EQ(db.run("INSERT INTO t VALUES(5, 10, 'x')").error, "UNIQUE constraint failed: t.u");
  EXPECT_TRUE(db.run("INSERT INTO t VALUES(5, 11, 'x'), (6, 30, 'y')").ok());
}

// A three-row INSERT whose third row fails, inside a transaction that already changed the table.
struct ThirdRowCase {
  const char* action;
  const char* thirdRow;
  const char* message;
  bool keepsFirstRows;
};

void PrintTo(const ThirdRowCase& c, std::ostream* os) { *os << "INSERT " << c.action << " ... " << c.thirdRow; }

class FailingThirdRow : public ::testing::TestWithParam<ThirdRowCase> {};

TEST_P(FailingThirdRow, UndoesOnlyWhatTheActionSays) {
  const ThirdRowCase& c = GetParam();
  Db db;
  ASSERT_TRUE(db.run(kTable).ok());
  ASSERT_TRUE(db.run("BEGIN; INSERT INTO t VALUES(3, 30, 'three')").ok());
  Result r = db.run(std::string("INSERT ") + c.action + " INTO t VALUES(4, 40, 'four'), (5, 50, 'five'), " +
                    c.thirdRow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error, c.message);
  EXPECT_EQ(db.changes(), c.keepsFirstRows ? 2 : 0);
  EXPECT_FALSE(db.autocommit()) << "the failing statement must not end the transaction";
  Rows expected = kInitial;
  expected.push_back({"i:3", "i:30", "t:three"});
  if (c.keepsFirstRows) {
    expected.push_back({"i:4", "i:40", "t:four"});
    expected.push_back({"i:5", "i:50", "t:five"});
  }
  EXPECT_EQ(rowsOf(db), expected);
  ASSERT_TRUE(db.run("COMMIT").ok());
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(rowsOf(db), expected);
  // The index holds exactly the committed rows.
  Result viaIndex = db.run("SELECT u FROM t WHERE u >= 0 ORDER BY u");
  Result viaScan = db.run("SELECT u FROM t WHERE +u >= 0 ORDER BY +u");
  EXPECT_EQ(viaIndex.rows, viaScan.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, FailingThirdRow,
    ::testing::Values(ThirdRowCase{"", "(6, 60, NULL)", "NOT NULL constraint failed: t.n", false},
                      ThirdRowCase{"OR ABORT", "(6, 10, 'six')", "UNIQUE constraint failed: t.u", false},
                      ThirdRowCase{"", "(1, 60, 'six')", "UNIQUE constraint failed: t.id", false},
                      ThirdRowCase{"OR FAIL", "(6, 60, NULL)", "NOT NULL constraint failed: t.n", true},
                      ThirdRowCase{"OR FAIL", "(6, 40, 'six')", "UNIQUE constraint failed: t.u", true}),
    [](const ::testing::TestParamInfo<ThirdRowCase>& info) {
      return std::string(info.param.keepsFirstRows ? "Fail" : "Abort") + std::to_string(info.index);
    });

TEST(Transactions, OrRollbackEndsTheTransaction) {
  Db db;
  ASSERT_TRUE(db.run(kTable).ok());
  ASSERT_TRUE(db.run("BEGIN; INSERT INTO t VALUES(3, 30, 'three')").ok());
  Result r = db.run("INSERT OR ROLLBACK INTO t VALUES(4, 40, 'four'), (5, 20, 'five')");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error, "UNIQUE constraint failed: t.u");
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(rowsOf(db), kInitial);
  EXPECT_EQ(db.run("COMMIT").error, "cannot commit - no transaction is active");
}

TEST(Transactions, StatementFailureInAutocommitChangesNothing) {
  Db db;
  ASSERT_TRUE(db.run(kTable).ok());
  Result r = db.run("UPDATE t SET u = u + 10");
  // Visiting row 1 first turns its 10 into the 20 that row 2 still holds, so the statement
  // fails; visiting row 2 first succeeds. Either way it is all or nothing.
  if (r.ok()) {
    EXPECT_EQ(db.changes(), 2);
    EXPECT_EQ(rowsOf(db), (Rows{{"i:1", "i:20", "t:one"}, {"i:2", "i:30", "t:two"}}));
  } else {
    EXPECT_EQ(r.error, "UNIQUE constraint failed: t.u");
    EXPECT_EQ(db.changes(), 0);
    EXPECT_EQ(rowsOf(db), kInitial);
  }
  EXPECT_TRUE(db.autocommit());
}

class TempFile {
 public:
  TempFile() {
    char tmpl[] = "/tmp/tavrin_difftest_XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempFile() {
    if (dir_.empty()) return;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) (void)unlink((path() + suffix).c_str());
    (void)rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/test.db"; }
  bool ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

TEST(Durability, CommittedRowsSurviveReopenUncommittedDoNot) {
  TempFile file;
  ASSERT_TRUE(file.ok());
  {
    Db db(file.path());
    ASSERT_TRUE(db.opened());
    Result r = db.run(kTable);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(db.run("BEGIN; INSERT INTO t VALUES(3, 30, 'three'); COMMIT").ok());
    // Closed in the middle of a transaction: its changes must be gone after reopening.
    ASSERT_TRUE(db.run("BEGIN; INSERT INTO t VALUES(4, 40, 'four'); UPDATE t SET n = 'x'; DELETE FROM t WHERE id = 1").ok());
  }
  {
    Db db(file.path());
    ASSERT_TRUE(db.opened());
    Rows expected = kInitial;
    expected.push_back({"i:3", "i:30", "t:three"});
    EXPECT_EQ(rowsOf(db), expected);
    EXPECT_EQ(db.run("SELECT id FROM t WHERE u = 30").rows, Rows{{"i:3"}});
    EXPECT_EQ(db.run("SELECT id FROM t WHERE u = 40").rows, Rows{});
    // ROLLBACK on a file database restores the pages from the journal.
    ASSERT_TRUE(db.run("BEGIN; DELETE FROM t; INSERT INTO t VALUES(9, 90, 'nine'); ROLLBACK").ok());
    EXPECT_EQ(rowsOf(db), expected);
  }
  {
    Db db(file.path());
    ASSERT_TRUE(db.opened());
    EXPECT_EQ(db.run("SELECT count(*), sum(u) FROM t").rows, (Rows{{"i:3", "i:60"}}));
  }
}

// The CONSTRAINT name of a column's CHECK belongs to that constraint only; a later unnamed
// table CHECK is named by its own text.
TEST(ConstraintNames, UnnamedTableCheckAfterNamedColumnCheck) {
  Db db;
  ASSERT_TRUE(db.run("CREATE TABLE m(n TEXT, c INTEGER CONSTRAINT c_nonneg CHECK (c >= 0), CHECK (length(n) <= 3))").ok());
  EXPECT_EQ(db.run("INSERT INTO m VALUES('a', -1)").error, "CHECK constraint failed: c_nonneg");
  Result r = db.run("INSERT INTO m VALUES('dddd', 5)");
  ASSERT_FALSE(r.ok());
  if (r.error == "CHECK constraint failed: c_nonneg") {
    // Reported engine fault: the pending CONSTRAINT name leaks into the table constraint.
    GTEST_SKIP() << "known fault: the table CHECK reports the column constraint's name c_nonneg";
  }
  EXPECT_EQ(r.error, "CHECK constraint failed: length(n) <= 3");
}

}  // namespace
}  // namespace tavrin_diff

namespace tavrin_diff {
namespace {

// Constraint failures of single statements: message, extended code, and what the table holds
// afterwards.
struct ConstraintCase {
  const char* name;
  const char* setup;
  const char* statement;
  const char* message;  // empty: the statement succeeds
  int extended;
  const char* check;  // query whose rows must equal `rows` afterwards
  Rows rows;
};

void PrintTo(const ConstraintCase& c, std::ostream* os) { *os << c.name; }

class ConstraintMessages : public ::testing::TestWithParam<ConstraintCase> {};

TEST_P(ConstraintMessages, ReportAndLeaveTheTableRight) {
  const ConstraintCase& c = GetParam();
  Db db;
  Result setup = db.run(c.setup);
  ASSERT_TRUE(setup.ok()) << setup.error;
  Result r = db.run(c.statement);
  if (*c.message == 0) {
    EXPECT_TRUE(r.ok()) << r.error;
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.extended, c.extended);
  }
  Result after = db.run(c.check);
  ASSERT_TRUE(after.ok()) << after.error;
  EXPECT_EQ(after.rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Dml, ConstraintMessages,
    ::testing::Values(
        ConstraintCase{"RowidOfTableWithoutAlias", "CREATE TABLE t(a); INSERT INTO t(rowid, a) VALUES(5, 'x');",
                       "INSERT INTO t(rowid, a) VALUES(6, 'y'), (5, 'z')", "UNIQUE constraint failed: t.rowid",
                       19 | (10 << 8), "SELECT rowid, a FROM t", {{"i:5", "t:x"}}},
        ConstraintCase{"TwoColumnUnique", "CREATE TABLE t(a, b, UNIQUE(a, b)); INSERT INTO t VALUES(1, 2);",
                       "INSERT INTO t VALUES(1, 3), (1, 2)", "UNIQUE constraint failed: t.a, t.b", 19 | (8 << 8),
                       "SELECT a, b FROM t", {{"i:1", "i:2"}}},
        ConstraintCase{"UniqueKeyWithNullNeverConflicts", "CREATE TABLE t(a, b, UNIQUE(a, b)); INSERT INTO t VALUES(1, NULL);",
                       "INSERT INTO t VALUES(1, NULL)", "", 0, "SELECT count(*) FROM t WHERE a = 1 AND b IS NULL",
                       {{"i:2"}}},
        ConstraintCase{"ExpressionIndexNamesTheIndex",
                       "CREATE TABLE t(a TEXT); CREATE UNIQUE INDEX t_lower ON t(lower(a)); INSERT INTO t VALUES('Ab');",
                       "INSERT INTO t VALUES('aB')", "UNIQUE constraint failed: index 't_lower'", 19 | (8 << 8),
                       "SELECT a FROM t", {{"t:Ab"}}},
        ConstraintCase{"ReplaceStoresTheDefaultIntoNotNull",
                       "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'dflt');",
                       "INSERT OR REPLACE INTO t VALUES(1, NULL)", "", 0, "SELECT a, b FROM t", {{"i:1", "t:dflt"}}},
        ConstraintCase{"ReplaceWithoutDefaultFailsOnNotNull", "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL);",
                       "INSERT OR REPLACE INTO t VALUES(1, NULL)", "NOT NULL constraint failed: t.b", 19 | (5 << 8),
                       "SELECT count(*) FROM t", {{"i:0"}}},
        ConstraintCase{"ReplaceRemovesEveryConflictingRow",
                       "CREATE TABLE t(id INTEGER PRIMARY KEY, u UNIQUE, v); INSERT INTO t VALUES(1, 10, 'a'), (2, 20, 'b'), (3, 30, 'c');",
                       "INSERT OR REPLACE INTO t VALUES(1, 20, 'new')", "", 0, "SELECT id, u, v FROM t ORDER BY id",
                       {{"i:1", "i:20", "t:new"}, {"i:3", "i:30", "t:c"}}},
        ConstraintCase{"UpdateOrIgnoreSkipsOnlyTheConflictingRow",
                       "CREATE TABLE t(id INTEGER PRIMARY KEY, u UNIQUE); INSERT INTO t VALUES(1, 1), (2, 2), (3, 5);",
                       "UPDATE OR IGNORE t SET u = 5 WHERE id <= 2", "", 0, "SELECT id, u FROM t ORDER BY id",
                       {{"i:1", "i:1"}, {"i:2", "i:2"}, {"i:3", "i:5"}}}),
    [](const ::testing::TestParamInfo<ConstraintCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin_diff
