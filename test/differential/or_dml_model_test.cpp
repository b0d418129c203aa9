// Model-based test of UPDATE and DELETE whose WHERE is an OR of terms on differently indexed
// columns (the rows may be found through several indexes at once): random statements run
// against a table with indexes on a, b, (c, a) and a UNIQUE index on k, and the same statements
// are applied to a model. After every statement the rows and the change count must agree with
// the model; every few statements each index, read on its own, must hold exactly the model's
// entries (also for NULL keys).
//
// Reproduce with TAVRIN_DML_SEED=<n>; TAVRIN_DML_SEQUENCES=<n> sets the number of sequences.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test/differential/diff_support.h"
#include "test/differential/model.h"

namespace tavrin_diff {
namespace {

// Column 0 of the model is the rowid, so that WHERE terms on m.rowid are modelled too.
const std::vector<std::string> kColumns = {"rowid", "k", "a", "b", "c"};

class OrDmlModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.opened());
    Result r = db_.run(
        "CREATE TABLE m(k INTEGER, a INTEGER, b INTEGER, c INTEGER);"
        "CREATE INDEX m_a ON m(a); CREATE INDEX m_b ON m(b); CREATE INDEX m_ca ON m(c, a);"
        "CREATE UNIQUE INDEX m_k ON m(k);");
    ASSERT_TRUE(r.ok()) << r.error;
    scope_.aliases = {"m"};
    scope_.columns = {&kColumns};
    scope_.offsets = {0};
  }

  Val value(Rng& rng) { return rng.chance(12) ? Val{} : Val::of(rng.range(0, 6)); }

  // An OR of two or three branches over k, a, b, c and the rowid, sometimes ANDed with a term.
  ExPtr where(Rng& rng) {
    auto branch = [&]() -> ExPtr {
      int c = rng.range(0, 4);
      Val v = c == 0 ? Val::of(rng.range(0, next_ + 1)) : c == 1 ? Val::of(rng.range(0, nextKey_)) : value(rng);
      switch (rng.below(5)) {
        case 0: {
          auto e = std::make_shared<Ex>();
          e->kind = Ex::Kind::In;
          e->lhs = col(0, c);
          e->list = {v, c <= 1 ? Val::of(rng.range(0, nextKey_)) : value(rng)};
          return e;
        }
        case 1: return exCompare(col(0, c), rng.chance(50) ? "<" : ">=", constant(v));
        case 2: {
          auto e = std::make_shared<Ex>();
          e->kind = Ex::Kind::IsNull;
          e->lhs = col(0, rng.range(2, 4));
          return e;
        }
        default: return exCompare(col(0, c), "=", constant(v));
      }
    };
    ExPtr e = exJoin(Ex::Kind::Or, branch(), branch());
    if (rng.chance(30)) e = exJoin(Ex::Kind::Or, e, branch());
    if (rng.chance(25)) e = exJoin(Ex::Kind::And, e, exCompare(col(0, rng.range(2, 4)), "<>", constant(value(rng))));
    return e;
  }

  Rows render() const {
    Rows rows;
    for (const auto& [id, r] : model_) {
      Row row;
      for (const Val& v : r) row.push_back(v.rendered());
      rows.push_back(row);
    }
    return rows;
  }

  // Each index read on its own: its entries for non-NULL keys (a range from below) and for NULL.
  void checkIndexes(const std::string& where) {
    struct Probe {
      const char* index;
      int column;  // model column of the leading key
      const char* cols;
    };
    static const Probe kProbes[] = {{"m_a", 2, "a"}, {"m_b", 3, "b"}, {"m_ca", 4, "c"}, {"m_k", 1, "k"}};
    for (const Probe& p : kProbes) {
      for (bool nulls : {false, true}) {
        std::string sql = std::string("SELECT rowid, ") + p.cols + " FROM m INDEXED BY " + p.index + " WHERE " + p.cols +
                          (nulls ? " IS NULL" : " > -1000000") + " ORDER BY rowid";
        Rows want;
        for (const auto& [id, r] : model_)
          if (r[static_cast<size_t>(p.column)].null == nulls) want.push_back({r[0].rendered(), r[static_cast<size_t>(p.column)].rendered()});
        Result got = db_.run(sql);
        ASSERT_TRUE(got.ok()) << sql << " -> " << got.error;
        ASSERT_EQ(got.rows, want) << "index " << p.index << " after " << where << "\n  " << sql;
      }
    }
  }

  void insertRows(Rng& rng, int n) {
    std::string sql = "INSERT INTO m VALUES";
    for (int i = 0; i < n; i++) {
      long id = model_.empty() ? 1 : model_.rbegin()->first + 1;
      MRow row = {Val::of(static_cast<int>(id)), Val::of(++nextKey_), value(rng), value(rng), value(rng)};
      sql += std::string(i ? "," : "") + "(" + row[1].sql() + "," + row[2].sql() + "," + row[3].sql() + "," + row[4].sql() + ")";
      model_[id] = row;
      next_ = static_cast<int>(id);
    }
    Result r = db_.run(sql);
    ASSERT_TRUE(r.ok()) << sql << " -> " << r.error;
    ASSERT_EQ(db_.changes(), n);
  }

  Db db_;
  Scope scope_;
  std::map<long, MRow> model_;
  int nextKey_ = 0;
  int next_ = 0;  // the largest rowid handed out
};

TEST_F(OrDmlModel, UpdateAndDeleteWithOrTerms) {
  const uint64_t seed = static_cast<uint64_t>(envNumber("TAVRIN_DML_SEED", 20261231));
  const int sequences = static_cast<int>(envNumber("TAVRIN_DML_SEQUENCES", 12));
  for (int seq = 0; seq < sequences; seq++) {
    Rng rng(seed * 7919 + static_cast<uint64_t>(seq));
    ASSERT_TRUE(db_.run("DELETE FROM m").ok());
    model_.clear();
    ASSERT_NO_FATAL_FAILURE(insertRows(rng, 40));
    for (int step = 0; step < 40; step++) {
      std::string sql;
      int matched = 0;
      if (rng.chance(12)) {
        ASSERT_NO_FATAL_FAILURE(insertRows(rng, rng.range(1, 6)));
        continue;
      }
      ExPtr w = where(rng);
      std::string whereSql = w->sql(scope_);
      if (rng.chance(35)) {
        sql = "DELETE FROM m WHERE " + whereSql;
        for (auto it = model_.begin(); it != model_.end();) {
          if (w->eval(scope_, it->second) == Truth::True) {
            matched++;
            it = model_.erase(it);
          } else {
            ++it;
          }
        }
      } else {
        // SET a, b and c to constants, NULL, another column's old value or their own plus one.
        std::string set;
        std::vector<std::pair<int, int>> assigns;  // (target column, kind: -1 NULL, -2 +1, -3 const, else source column)
        std::vector<Val> consts;
        for (int c = 2; c <= 4; c++) {
          if (!rng.chance(55)) continue;
          int kind = rng.chance(25) ? rng.range(2, 4) : -rng.range(1, 3);
          Val v = Val::of(rng.range(0, 6));
          set += (set.empty() ? "" : ", ") + kColumns[static_cast<size_t>(c)] + " = " +
                 (kind == -1 ? std::string("NULL") : kind == -2 ? kColumns[static_cast<size_t>(c)] + " + 1" : kind == -3 ? v.sql()
                                                                                           : kColumns[static_cast<size_t>(kind)]);
          assigns.push_back({c, kind});
          consts.push_back(v);
        }
        if (set.empty()) {
          set = "c = NULL";
          assigns.push_back({4, -1});
          consts.push_back({});
        }
        sql = "UPDATE m SET " + set + " WHERE " + whereSql;
        for (auto& [id, row] : model_) {
          if (w->eval(scope_, row) != Truth::True) continue;
          matched++;
          MRow old = row;
          for (size_t i = 0; i < assigns.size(); i++) {
            auto [target, kind] = assigns[i];
            Val& out = row[static_cast<size_t>(target)];
            if (kind == -1) out = {};
            else if (kind == -2) out = old[static_cast<size_t>(target)].null ? Val{} : Val::of(old[static_cast<size_t>(target)].v + 1);
            else if (kind == -3) out = consts[i];
            else out = old[static_cast<size_t>(kind)];
          }
        }
      }
      Result r = db_.run(sql);
      ASSERT_TRUE(r.ok()) << sql << " -> " << r.error;
      ASSERT_EQ(db_.changes(), matched) << "seed " << seed << " sequence " << seq << ": " << sql;
      Result rows = db_.run("SELECT rowid, k, a, b, c FROM m ORDER BY rowid");
      ASSERT_TRUE(rows.ok()) << rows.error;
      ASSERT_EQ(rows.rows, render()) << "seed " << seed << " sequence " << seq << " after " << sql;
      if (step % 8 == 7) {
        ASSERT_NO_FATAL_FAILURE(checkIndexes(sql));
      }
    }
    ASSERT_NO_FATAL_FAILURE(checkIndexes("the sequence"));
  }
}

}  // namespace
}  // namespace tavrin_diff
