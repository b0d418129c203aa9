// Model-based test of INSERT, UPDATE and DELETE: random statements run against a table with a
// rowid alias, a UNIQUE column, a two-column UNIQUE constraint, a NOT NULL column and two CHECK
// constraints (one named, one not), and the same statements are applied to a std::map. After every statement the rows, the
// change count, the result code and the message of a constraint failure must agree with the
// model; at the end the unique index must agree with a full scan.
//
// Reproduce with TAVRIN_DML_SEED=<n>; TAVRIN_DML_SEQUENCES=<n> sets the number of sequences.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test/differential/diff_support.h"

namespace tavrin_diff {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE m(id INTEGER PRIMARY KEY, u INTEGER UNIQUE, n TEXT NOT NULL CHECK ( length(n) <= 3 ),"
    " c INTEGER CONSTRAINT c_nonneg CHECK (c >= 0), UNIQUE (n, c))";

constexpr int kConstraintUnique = 19 | (8 << 8);      // 2067
constexpr int kConstraintPrimaryKey = 19 | (6 << 8);  // 1555
constexpr int kConstraintNotNull = 19 | (5 << 8);     // 1299
constexpr int kConstraintCheck = 19 | (1 << 8);       // 275

struct MRow {
  std::optional<int> u;
  std::optional<std::string> n;
  std::optional<int> c;
};
using Model = std::map<long, MRow>;

std::string sqlInt(const std::optional<int>& v) { return v ? std::to_string(*v) : "NULL"; }
std::string sqlText(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }

Rows render(const Model& m) {
  Rows rows;
  for (const auto& [id, r] : m)
    rows.push_back({"i:" + std::to_string(id), r.u ? "i:" + std::to_string(*r.u) : "NULL",
                    r.n ? "t:" + *r.n : "NULL", r.c ? "i:" + std::to_string(*r.c) : "NULL"});
  return rows;
}

// What a statement must do: the rows after it, its result and, on success or under FAIL, the
// number of rows it changed.
struct Expect {
  Model after;
  bool ok = true;
  std::string error;
  int extended = 0;
  int changes = 0;
};

// A WHERE clause with its meaning (true only where SQL gives true; NULL counts as false).
struct Cond {
  std::string sql;
  std::function<bool(long, const MRow&)> holds;
};

enum class Action { Default, Abort, Fail, Ignore, Replace, Rollback };

const char* actionSql(Action a) {
  switch (a) {
    case Action::Default: return "";
    case Action::Abort: return "OR ABORT ";
    case Action::Fail: return "OR FAIL ";
    case Action::Ignore: return "OR IGNORE ";
    case Action::Replace: return "OR REPLACE ";
    case Action::Rollback: return "OR ROLLBACK ";
  }
  return "";
}

// Outcome of checking one new row image against the table.
struct RowCheck {
  bool skip = false;        // IGNORE: leave the row out
  std::string error;        // non-empty: the statement fails with this message
  int extended = 0;
  std::vector<long> evict;  // REPLACE: rows to delete first
};

// Checks the row as the engine does: NOT NULL, the CHECKs in declaration order, then the rowid
// and the unique column. self is the row's old rowid for an UPDATE (or -1); the flags say which
// columns an UPDATE sets (an INSERT sets all).
RowCheck checkRow(const Model& m, long id, const MRow& r, Action a, long self, bool setsN, bool setsC,
                  bool setsU, bool setsId) {
  RowCheck out;
  auto fail = [&](const std::string& msg, int code) {
    if (a == Action::Ignore) out.skip = true;
    else { out.error = msg; out.extended = code; }
  };
  // REPLACE has no default to put into n, so it acts as ABORT there, as it does for CHECKs.
  if (setsN && !r.n) { fail("NOT NULL constraint failed: m.n", kConstraintNotNull); return out; }
  if (setsN && r.n && r.n->size() > 3) { fail("CHECK constraint failed: length(n) <= 3", kConstraintCheck); return out; }
  if (setsC && r.c && *r.c < 0) { fail("CHECK constraint failed: c_nonneg", kConstraintCheck); return out; }
  if (setsId && id != self && m.count(id)) {
    if (a == Action::Replace) out.evict.push_back(id);
    else { fail("UNIQUE constraint failed: m.id", kConstraintPrimaryKey); return out; }
  }
  // Unique indexes are checked latest declared first (each is put in front of the table's index
  // list): (n, c), then u. A key with a NULL never conflicts.
  if ((setsN || setsC || setsId) && r.n && r.c) {
    for (const auto& [oid, o] : m) {
      if (oid == self || o.n != r.n || o.c != r.c) continue;
      if (a == Action::Replace) {
        if (oid != id) out.evict.push_back(oid);
      } else {
        fail("UNIQUE constraint failed: m.n, m.c", kConstraintUnique);
        return out;
      }
    }
  }
  if ((setsU || setsId) && r.u) {
    for (const auto& [oid, o] : m) {
      if (oid == self || !o.u || *o.u != *r.u) continue;
      if (a == Action::Replace) {
        if (oid != id) out.evict.push_back(oid);
      } else {
        fail("UNIQUE constraint failed: m.u", kConstraintUnique);
        return out;
      }
    }
  }
  return out;
}

class DmlModel : public ::testing::Test {
 protected:
  Rng* rng_ = nullptr;

  Action randomAction() {
    switch (rng_->below(9)) {
      case 0: return Action::Abort;
      case 1: case 2: return Action::Fail;
      case 3: case 4: return Action::Ignore;
      case 5: case 6: return Action::Replace;
      case 7: return Action::Rollback;
      default: return Action::Default;
    }
  }
  std::optional<int> randomU() { return rng_->chance(20) ? std::nullopt : std::optional<int>(rng_->range(1, 15)); }
  std::optional<std::string> randomN() {
    static const char* const kNames[] = {"a", "bb", "ccc", "dddd", ""};
    return rng_->chance(8) ? std::nullopt : std::optional<std::string>(kNames[rng_->below(5)]);
  }
  std::optional<int> randomC() { return rng_->chance(15) ? std::nullopt : std::optional<int>(rng_->range(-2, 9)); }

  Cond randomCond() {
    int k = rng_->range(1, 20), j = rng_->range(0, 12);
    switch (rng_->below(8)) {
      case 0: return {"id = " + std::to_string(k), [k](long id, const MRow&) { return id == k; }};
      case 1: {
        int hi = k + rng_->range(0, 6);
        return {"id BETWEEN " + std::to_string(k) + " AND " + std::to_string(hi),
                [k, hi](long id, const MRow&) { return id >= k && id <= hi; }};
      }
      case 2: return {"u < " + std::to_string(j), [j](long, const MRow& r) { return r.u && *r.u < j; }};
      case 3: return {"u IS NULL", [](long, const MRow& r) { return !r.u; }};
      case 4: return {"c >= " + std::to_string(j % 8), [j](long, const MRow& r) { return r.c && *r.c >= j % 8; }};
      case 5: return {"n = 'bb'", [](long, const MRow& r) { return r.n && *r.n == "bb"; }};
      case 6: {
        int a = rng_->range(1, 15), b = rng_->range(1, 15);
        return {"u IN (" + std::to_string(a) + ", NULL, " + std::to_string(b) + ")",
                [a, b](long, const MRow& r) { return r.u && (*r.u == a || *r.u == b); }};
      }
      default: {
        Cond x = randomCond(), y = randomCond();
        return {"(" + x.sql + " OR " + y.sql + ")",
                [x, y](long id, const MRow& r) { return x.holds(id, r) || y.holds(id, r); }};
      }
    }
  }

  // Applies the failure rules of the action to a failing statement.
  static void failWith(Expect* e, const Model& before, Action a, const RowCheck& rc, int changedSoFar) {
    e->ok = false;
    e->error = rc.error;
    e->extended = rc.extended;
    if (a == Action::Fail) {
      e->changes = changedSoFar;  // the rows changed before the failing one stay
    } else {
      e->after = before;  // ABORT (and ROLLBACK in autocommit) undo the whole statement
      e->changes = 0;
    }
  }

  std::string genInsert(const Model& m, Expect* e) {
    Action a = randomAction();
    int nRows = rng_->chance(70) ? 1 : rng_->range(2, 4);
    std::string sql = std::string("INSERT ") + actionSql(a) + "INTO m(id, u, n, c) VALUES";
    e->after = m;
    e->changes = 0;
    bool failed = false;
    for (int i = 0; i < nRows; i++) {
      std::optional<int> id = rng_->chance(50) ? std::nullopt : std::optional<int>(rng_->range(1, 20));
      MRow r{randomU(), randomN(), randomC()};
      sql += std::string(i ? ", (" : "(") + sqlInt(id) + ", " + sqlInt(r.u) + ", " + sqlText(r.n) + ", " + sqlInt(r.c) + ")";
      if (failed) continue;
      long rowid = id ? *id : (e->after.empty() ? 1 : e->after.rbegin()->first + 1);
      RowCheck rc = checkRow(e->after, rowid, r, a, -1, true, true, true, true);
      if (!rc.error.empty()) {
        failWith(e, m, a, rc, e->changes);
        failed = true;
        continue;
      }
      if (rc.skip) continue;
      for (long v : rc.evict) e->after.erase(v);
      e->after[rowid] = r;
      e->changes++;
    }
    return sql;
  }

  // UPDATE of the rows matching cond with newRow(old) as the new image. Returns false when the
  // outcome would depend on the order in which the engine visits the rows.
  bool applyUpdate(const Model& m, Action a, const Cond& cond, bool setsN, bool setsC, bool setsU,
                   const std::function<MRow(const MRow&)>& newRow, Expect* e) {
    std::vector<long> targets;
    for (const auto& [id, r] : m)
      if (cond.holds(id, r)) targets.push_back(id);
    if (setsU && targets.size() > 1) {
      // New u values must not meet each other or another target's old value: then each row's
      // check sees the same table whatever the order.
      std::set<int> olds, news;
      for (long id : targets) if (m.at(id).u) olds.insert(*m.at(id).u);
      for (long id : targets) {
        MRow nr = newRow(m.at(id));
        if (!nr.u) continue;
        if (!news.insert(*nr.u).second) return false;
        if (nr.u != m.at(id).u && olds.count(*nr.u)) return false;
      }
    }
    if ((setsN || setsC) && targets.size() > 1) {
      // Likewise for the (n, c) keys.
      std::set<std::pair<std::string, int>> olds, news;
      for (long id : targets)
        if (m.at(id).n && m.at(id).c) olds.insert({*m.at(id).n, *m.at(id).c});
      for (long id : targets) {
        MRow nr = newRow(m.at(id));
        if (!nr.n || !nr.c) continue;
        std::pair<std::string, int> key{*nr.n, *nr.c};
        if (!news.insert(key).second) return false;
        if ((nr.n != m.at(id).n || nr.c != m.at(id).c) && olds.count(key)) return false;
      }
    }
    e->after = m;
    e->changes = 0;
    int failing = 0;
    RowCheck firstFailure;
    std::vector<std::pair<long, RowCheck>> checks;
    for (long id : targets) {
      MRow nr = newRow(m.at(id));
      RowCheck rc = checkRow(m, id, nr, a, id, setsN, setsC, setsU, false);
      if (!rc.error.empty() && failing++ == 0) firstFailure = rc;
      checks.push_back({id, rc});
    }
    if (failing > 0) {
      // Under FAIL the rows updated before the first failing one stay, which depends on the
      // visiting order unless every target fails.
      if (a == Action::Fail && failing != static_cast<int>(targets.size())) return false;
      failWith(e, m, a, firstFailure, 0);
      return true;
    }
    for (auto& [id, rc] : checks) {
      if (rc.skip || !e->after.count(id)) continue;
      for (long v : rc.evict) e->after.erase(v);
      e->after[id] = newRow(m.at(id));
      e->changes++;
    }
    return true;
  }

  std::string genUpdate(const Model& m, Expect* e) {
    for (;;) {
      Action a = randomAction();
      std::string head = std::string("UPDATE ") + actionSql(a) + "m SET ";
      switch (rng_->below(5)) {
        case 0: {  // one row's unique column
          int k = rng_->range(1, 20);
          std::optional<int> u = randomU();
          Cond c{"id = " + std::to_string(k), [k](long id, const MRow&) { return id == k; }};
          if (applyUpdate(m, a, c, false, false, true, [u](const MRow& o) { MRow r = o; r.u = u; return r; }, e))
            return head + "u = " + sqlInt(u) + " WHERE " + c.sql;
          break;
        }
        case 1: {  // the NOT NULL column, many rows
          std::optional<std::string> n = randomN();
          Cond c = randomCond();
          if (applyUpdate(m, a, c, true, false, false, [n](const MRow& o) { MRow r = o; r.n = n; return r; }, e))
            return head + "n = " + sqlText(n) + " WHERE " + c.sql;
          break;
        }
        case 2: {  // the CHECKed column, relative to its value
          int d = rng_->range(-3, 3);
          Cond c = randomCond();
          auto f = [d](const MRow& o) { MRow r = o; if (r.c) r.c = *r.c + d; return r; };
          if (applyUpdate(m, a, c, false, true, false, f, e))
            return head + "c = c + " + std::to_string(d) + " WHERE " + c.sql;
          break;
        }
        case 3: {  // the unique column of many rows, shifted
          int d = rng_->range(-4, 4);
          Cond c = randomCond();
          auto f = [d](const MRow& o) { MRow r = o; if (r.u) r.u = *r.u + d; return r; };
          if (applyUpdate(m, a, c, false, false, true, f, e))
            return head + "u = u + " + std::to_string(d) + " WHERE " + c.sql;
          break;
        }
        default: {  // the rowid of one row
          int j = rng_->range(1, 20), k = rng_->range(1, 20);
          e->after = m;
          e->changes = 0;
          std::string sql = head + "id = " + std::to_string(k) + " WHERE id = " + std::to_string(j);
          if (!m.count(j)) return sql;
          MRow r = m.at(j);
          RowCheck rc = checkRow(m, k, r, a, j, false, false, false, true);
          if (!rc.error.empty()) {
            failWith(e, m, a, rc, 0);
          } else if (!rc.skip) {
            for (long v : rc.evict) e->after.erase(v);
            e->after.erase(j);
            e->after[k] = r;
            e->changes = 1;
          }
          return sql;
        }
      }
    }
  }

  std::string genDelete(const Model& m, Expect* e) {
    e->after = m;
    e->changes = 0;
    if (rng_->chance(4)) {
      e->changes = static_cast<int>(m.size());
      e->after.clear();
      return "DELETE FROM m";
    }
    Cond c = randomCond();
    for (auto it = e->after.begin(); it != e->after.end();) {
      if (c.holds(it->first, it->second)) { it = e->after.erase(it); e->changes++; }
      else ++it;
    }
    return "DELETE FROM m WHERE " + c.sql;
  }

  // The unique index answers like a scan of the table, value by value and as a range.
  void checkIndexAgreesWithTable(Db& db, const Model& m, const std::string& where) {
    Result viaIndex = db.run("SELECT u, id FROM m WHERE u >= -100 ORDER BY u");
    Result viaScan = db.run("SELECT u, id FROM m WHERE +u >= -100 ORDER BY +u");
    ASSERT_TRUE(viaIndex.ok() && viaScan.ok()) << viaIndex.error << viaScan.error;
    EXPECT_EQ(viaIndex.rows, viaScan.rows) << where;
    for (const auto& [id, r] : m) {
      if (!r.u) continue;
      Result one = db.run("SELECT id FROM m WHERE u = " + std::to_string(*r.u));
      ASSERT_TRUE(one.ok()) << one.error;
      EXPECT_EQ(one.rows, Rows{{"i:" + std::to_string(id)}}) << where << ": lookup of u = " << *r.u;
    }
    Result count = db.run("SELECT count(*) FROM m WHERE u IS NOT NULL");
    ASSERT_TRUE(count.ok()) << count.error;
    long withU = 0;
    for (const auto& [id, r] : m) withU += r.u ? 1 : 0;
    EXPECT_EQ(count.rows, Rows{{"i:" + std::to_string(withU)}}) << where;
    // The plain and the partial index against the model.
    for (int c = -1; c <= 10; c++) {
      Rows want;
      for (const auto& [id, r] : m)
        if (r.c && *r.c == c) want.push_back({"i:" + std::to_string(id)});
      Result got = db.run("SELECT id FROM m WHERE c = " + std::to_string(c) + " ORDER BY id");
      ASSERT_TRUE(got.ok()) << got.error;
      EXPECT_EQ(got.rows, want) << where << ": rows with c = " << c;
    }
    for (const char* n : {"", "a", "bb", "ccc"}) {
      Rows want;
      for (const auto& [id, r] : m)
        if (r.n && *r.n == n && r.c && *r.c > 3) want.push_back({"i:" + std::to_string(id)});
      Result got = db.run(std::string("SELECT id FROM m WHERE n = '") + n + "' AND c > 3 ORDER BY id");
      ASSERT_TRUE(got.ok()) << got.error;
      EXPECT_EQ(got.rows, want) << where << ": rows with n = '" << n << "' and c > 3";
    }
    Result ic = db.run("PRAGMA integrity_check");
    if (ic.ok()) {
      EXPECT_EQ(ic.rows, Rows{{"t:ok"}}) << where;
    }
  }
};

TEST_F(DmlModel, RandomStatementsAgreeWithModel) {
  const uint64_t seed = static_cast<uint64_t>(envNumber("TAVRIN_DML_SEED", 7919));
  const long sequences = envNumber("TAVRIN_DML_SEQUENCES", 12);
  std::map<std::string, int> outcomes;  // how often each message was expected, to show coverage
  for (long s = 0; s < sequences && !HasFailure(); s++) {
    Rng rng(seed * 7777 + static_cast<uint64_t>(s));
    rng_ = &rng;
    Db db;
    ASSERT_TRUE(db.opened());
    Result r = db.run(kSchema);
    ASSERT_TRUE(r.ok()) << r.error;
    // Two more indexes that every change must keep up: a plain one and a partial one.
    r = db.run("CREATE INDEX m_c ON m(c); CREATE INDEX m_n_part ON m(n) WHERE c > 3");
    ASSERT_TRUE(r.ok()) << r.error;
    Model model;
    std::string history;
    for (int step = 0; step < 80; step++) {
      Expect e;
      int kind = rng.below(10);
      std::string sql = kind < 5 ? genInsert(model, &e) : kind < 8 ? genUpdate(model, &e) : genDelete(model, &e);
      history += sql + ";\n";
      std::string where = "seed " + std::to_string(seed) + " sequence " + std::to_string(s) + " step " +
                          std::to_string(step) + ": " + sql + "\nstatements so far:\n" + history;
      Result got = db.run(sql);
      outcomes[sql.substr(0, sql.find(' ', 7)) + (e.ok ? " ok" : " -> " + e.error)]++;
      if (e.ok) {
        ASSERT_TRUE(got.ok()) << where << "\n  failed with: " << got.error;
        EXPECT_EQ(db.changes(), e.changes) << where;
      } else {
        ASSERT_FALSE(got.ok()) << where << "\n  succeeded, expected: " << e.error;
        EXPECT_EQ(got.error, e.error) << where;
        EXPECT_EQ(got.extended, e.extended) << where;
        EXPECT_EQ(db.changes(), e.changes) << where << " (changes after the failure)";
      }
      EXPECT_TRUE(db.autocommit()) << where;
      Result rows = db.run("SELECT id, u, n, c FROM m ORDER BY rowid");
      ASSERT_TRUE(rows.ok()) << rows.error;
      ASSERT_EQ(rows.rows, render(e.after)) << where << "\n  engine:\n" << describe(rows.rows) << "  model:\n"
                                            << describe(render(e.after));
      model = e.after;
      if (HasFailure()) break;
    }
    checkIndexAgreesWithTable(db, model, "seed " + std::to_string(seed) + " sequence " + std::to_string(s));
  }
  std::string summary;
  for (const auto& [what, n] : outcomes) summary += "  " + std::to_string(n) + " x " + what + "\n";
  std::printf("statements run:\n%s", summary.c_str());
}

}  // namespace
}  // namespace tavrin_diff
