// Generated queries of the shapes that planner rewrites target, each checked against an exact
// answer: a model computed here (joins of every kind, compounds, ORDER BY with LIMIT, OR terms)
// or another formulation that the rewrite does not touch (a CTE marked MATERIALIZED, a temp table
// holding the subquery's rows, RIGHT JOIN written as a LEFT JOIN with swapped operands, FULL JOIN
// written as a LEFT JOIN plus the anti-join of its right side). Every query runs over tables with
// indexes (l, r, s) and over unindexed copies (nl, nr, ns) holding the same rows.
//
// Reproduce with TAVRIN_DIFF_SEED=<n>; TAVRIN_SHAPE_QUERIES=<n> sets the queries per case;
// TAVRIN_DIFF_SHOW=1 prints every query.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test/differential/diff_support.h"
#include "test/differential/model.h"

namespace tavrin_diff {
namespace {

constexpr const char* kOuterJoinRefusal = "RIGHT and FULL OUTER JOINs are not supported";
constexpr const char* kAnalyzeRefusal = "ANALYZE is not supported yet";

// Columns and value ranges of the three tables: small ranges so that joins meet duplicates,
// NULL keys on both sides and keys without a partner.
struct TableShape {
  const char* name;
  std::vector<std::string> columns;
  std::vector<int> maxValue;  // 0 for k: a shuffled 1..rows, never NULL
  int rows;
};

const std::vector<TableShape>& tableShapes() {
  static const std::vector<TableShape> s = {
      {"l", {"k", "a", "b", "c"}, {0, 6, 4, 9}, 60},
      {"r", {"k", "a", "b", "d"}, {0, 7, 4, 5}, 40},
      {"s", {"k", "a", "e"}, {0, 6, 3}, 12},
      // Skewed: a is 1 in nine rows of ten, c has three values (for statistics to matter).
      {"sk", {"k", "a", "b", "c"}, {0, 6, 49, 2}, 300},
  };
  return s;
}

constexpr const char* kIndexes =
    "CREATE INDEX l_a ON l(a);"
    "CREATE INDEX l_bc ON l(b, c);"
    "CREATE UNIQUE INDEX l_k ON l(k);"
    "CREATE INDEX r_a ON r(a);"
    "CREATE INDEX r_db ON r(d DESC, b);"
    "CREATE UNIQUE INDEX r_k ON r(k);"
    "CREATE INDEX s_a ON s(a);"
    "CREATE INDEX sk_a ON sk(a);"
    "CREATE INDEX sk_b ON sk(b);"
    "CREATE INDEX sk_cb ON sk(c, b);";

class QueryShapeDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = static_cast<uint64_t>(envNumber("TAVRIN_DIFF_SEED", 20261231));
    queries_ = static_cast<int>(envNumber("TAVRIN_SHAPE_QUERIES", 150));
    show_ = envNumber("TAVRIN_DIFF_SHOW", 0) != 0;
    db_ = std::make_unique<Db>();
    ASSERT_TRUE(db_->opened());
    Rng rng(seed_);
    for (const TableShape& t : tableShapes()) makeTable(t, rng);
    ASSERT_NO_FATAL_FAILURE(load(*db_));
  }

  void makeTable(const TableShape& t, Rng& rng) {
    MTable m{t.name, t.columns, {}};
    std::vector<int> perm(static_cast<size_t>(t.rows));
    for (int i = 0; i < t.rows; i++) perm[static_cast<size_t>(i)] = i + 1;
    for (int i = t.rows - 1; i > 0; i--) std::swap(perm[static_cast<size_t>(i)], perm[static_cast<size_t>(rng.below(i + 1))]);
    for (int i = 0; i < t.rows; i++) {
      MRow row;
      for (size_t c = 0; c < t.columns.size(); c++) {
        if (t.maxValue[c] == 0) row.push_back(Val::of(perm[static_cast<size_t>(i)]));
        else if (t.name == std::string("sk") && c == 1 && rng.chance(90)) row.push_back(Val::of(1));
        else row.push_back(rng.chance(15) ? Val{} : Val::of(rng.range(0, t.maxValue[c])));
      }
      m.rows.push_back(row);
    }
    tables_.push_back(std::move(m));
  }

  // Creates the indexed tables and their unindexed copies in db, filled with the model's rows.
  void load(Db& db) {
    for (const MTable& t : tables_) {
      std::string cols;
      for (const std::string& c : t.columns) cols += (cols.empty() ? "" : ", ") + c + " INTEGER";
      std::string sql = "CREATE TABLE " + t.name + "(" + cols + ");CREATE TABLE n" + t.name + "(" + cols + ");";
      std::string values;
      for (const MRow& row : t.rows) {
        values += values.empty() ? "(" : ",(";
        for (size_t c = 0; c < row.size(); c++) values += (c ? "," : "") + row[c].sql();
        values += ")";
      }
      sql += "INSERT INTO " + t.name + " VALUES" + values + ";INSERT INTO n" + t.name + " VALUES" + values + ";";
      dump(sql);
      Result r = db.run(sql);
      ASSERT_TRUE(r.ok()) << r.error;
    }
    dump(kIndexes);
    // Indexes after the rows for l, so that both index building and index upkeep are used.
    Result r = db.run(kIndexes);
    ASSERT_TRUE(r.ok()) << r.error;
  }

  // Appends setup SQL to the file named by TAVRIN_DIFF_DUMP, to replay a failing query by hand.
  static void dump(const std::string& sql) {
    if (const char* path = std::getenv("TAVRIN_DIFF_DUMP")) {
      if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", sql.c_str());
        std::fclose(f);
      }
    }
  }

  const MTable& table(const std::string& name) const {
    for (const MTable& t : tables_)
      if (t.name == name) return t;
    return tables_[0];
  }

  // "@l" names the indexed table l or its copy nl.
  static std::string instantiate(const std::string& tmpl, bool indexed) {
    std::string out;
    for (size_t i = 0; i < tmpl.size(); i++) {
      if (tmpl[i] == '@') {
        if (!indexed) out += 'n';
      } else {
        out += tmpl[i];
      }
    }
    return out;
  }

  // Runs a statement. One of the shape of a multi-index OR with an IN-list term (which once
  // crashed) runs in a child process first; when it crashes there the result is the error
  // kCrashed, and this process lives on to report it.
  Result query(const std::string& sql) {
    if (show_) std::printf("%s\n", sql.c_str());
    if ((guardCrash_ || orInListShape(sql)) && crashesInChild(sql)) {
      Result r;
      r.rc = TAVRIN_ERROR;
      r.error = kCrashed;
      return r;
    }
    return db_->run(sql);
  }
  static constexpr const char* kCrashed = "(crashed in a child process)";

  // Records a wrong answer (the first few in detail).
  void fail(const std::string& what, const std::string& sql, const Result& got, const Rows& right) {
    if (++failures_ <= 5)
      ADD_FAILURE() << "seed " << seed_ << ": " << what << "\n  " << sql << "\n  got:\n"
                    << (got.ok() ? describe(got.rows).substr(0, 1500) : "  error: " + got.error + "\n") << "  right:\n"
                    << describe(right).substr(0, 1500);
  }
  // Ends a case: a summary of the failures, or a skip that lists the differences that only
  // open engine faults explain.
  void finish() {
    if (failures_ > 5) ADD_FAILURE() << failures_ << " wrong answers in all";
    if (!known_.empty() && !HasFailure()) {
      std::string msg = "only differences from known engine faults:";
      for (const auto& [symptom, n] : known_) msg += "\n  " + std::to_string(n) + " x " + symptom;
      GTEST_SKIP() << msg;
    }
  }

  // Checks one statement's answer against the full right result; returns false on a mismatch.
  bool expectAnswer(const std::string& sql, const Rows& all, const OrderKeys& keys, long offset = 0, long limit = -1) {
    Result got = query(sql);
    std::string diff = got.ok() ? checkAnswer(all, got.rows, keys, offset, limit) : "failed: " + got.error;
    if (diff.empty()) return true;
    fail(diff, sql, got, all);
    return false;
  }
  // True when running sql in a child process (a copy of this one, connection and data included)
  // kills it: statements of the shape of an open crash are tried there first.
  bool crashesInChild(const std::string& sql) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      Result r = db_->run(sql);
      _exit(r.ok() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status);
  }
  static bool orInListShape(const std::string& sql) {
    return sql.find(" OR ") != std::string::npos && sql.find(" IN (") != std::string::npos;
  }


  // --- generation -------------------------------------------------------------------------

  struct Src {
    const MTable* table;
    std::string alias;
  };

  static Scope scopeOf(const std::vector<Src>& from) {
    Scope s;
    int off = 0;
    for (const Src& f : from) {
      s.aliases.push_back(f.alias);
      s.columns.push_back(&f.table->columns);
      s.offsets.push_back(off);
      off += static_cast<int>(f.table->columns.size());
    }
    return s;
  }

  // Constants around a column's range, now and then NULL.
  static Val literal(const MTable& t, int column, Rng& rng) {
    if (rng.chance(4)) return {};
    if (t.columns[static_cast<size_t>(column)] == "k") return Val::of(rng.range(0, static_cast<int>(t.rows.size()) + 1));
    return Val::of(rng.range(-1, 9));
  }

  static ExPtr term(const std::vector<Src>& from, Rng& rng, const std::vector<int>& allowed = {}) {
    int si = allowed.empty() ? rng.below(static_cast<int>(from.size())) : allowed[static_cast<size_t>(rng.below(static_cast<int>(allowed.size())))];
    const MTable& t = *from[static_cast<size_t>(si)].table;
    int ci = rng.below(static_cast<int>(t.columns.size()));
    static const char* const kOps[] = {"=", "<>", "<", "<=", ">", ">=", "IS", "IS NOT"};
    auto e = std::make_shared<Ex>();
    e->lhs = col(si, ci);
    switch (rng.below(8)) {
      case 0: case 1: case 2:
        return exCompare(col(si, ci), kOps[rng.below(8)], constant(literal(t, ci, rng)));
      case 3: {
        e->kind = Ex::Kind::In;
        e->negated = rng.chance(20);
        int n = rng.range(1, 4);
        for (int i = 0; i < n; i++) e->list.push_back(literal(t, ci, rng));
        return e;
      }
      case 4:
        e->kind = Ex::Kind::Between;
        e->negated = rng.chance(20);
        e->rhs = constant(literal(t, ci, rng));
        e->hi = constant(Val::of(rng.range(-1, 9)));
        return e;
      case 5:
        e->kind = rng.chance(50) ? Ex::Kind::IsNull : Ex::Kind::NotNull;
        return e;
      default: {
        int oi = allowed.empty() ? rng.below(static_cast<int>(from.size())) : allowed[static_cast<size_t>(rng.below(static_cast<int>(allowed.size())))];
        int oc = rng.below(static_cast<int>(from[static_cast<size_t>(oi)].table->columns.size()));
        return exCompare(col(si, ci), kOps[rng.below(8)], col(oi, oc));
      }
    }
  }

  static ExPtr expr(const std::vector<Src>& from, Rng& rng, int depth, const std::vector<int>& allowed = {}) {
    if (depth == 0 || rng.chance(35)) return term(from, rng, allowed);
    switch (rng.below(5)) {
      case 0: return exJoin(Ex::Kind::Not, expr(from, rng, depth - 1, allowed), nullptr);
      case 1: case 2: return exJoin(Ex::Kind::Or, expr(from, rng, depth - 1, allowed), expr(from, rng, depth - 1, allowed));
      default: return exJoin(Ex::Kind::And, expr(from, rng, depth - 1, allowed), expr(from, rng, depth - 1, allowed));
    }
  }

  // The ON clause of source `at` joined to the sources before it: mostly equality on the
  // columns that the indexes cover, sometimes a range or an OR of two equalities, now and then
  // with a further term on either side.
  static ExPtr joinOn(const std::vector<Src>& from, int at, Rng& rng) {
    int o = rng.below(at);
    const MTable& t = *from[static_cast<size_t>(at)].table;
    const MTable& u = *from[static_cast<size_t>(o)].table;
    auto colOf = [](const MTable& m, const char* name) {
      for (size_t i = 0; i < m.columns.size(); i++)
        if (m.columns[i] == name) return static_cast<int>(i);
      return 1;
    };
    ExPtr on;
    switch (rng.below(6)) {
      case 0: case 1:
        on = exCompare(col(at, colOf(t, "a")), "=", col(o, colOf(u, "a")));
        break;
      case 2:
        on = exCompare(col(at, rng.below(static_cast<int>(t.columns.size()))), "=", col(o, rng.below(static_cast<int>(u.columns.size()))));
        break;
      case 3:
        on = exCompare(col(at, colOf(t, "a")), rng.chance(50) ? "<=" : ">", col(o, rng.below(static_cast<int>(u.columns.size()))));
        break;
      case 4:
        on = exJoin(Ex::Kind::Or, exCompare(col(at, colOf(t, "a")), "=", col(o, colOf(u, "a"))),
                    exCompare(col(at, colOf(t, "k")), "=", col(o, rng.below(static_cast<int>(u.columns.size())))));
        break;
      default:
        on = exCompare(col(at, colOf(t, "k")), "=", col(o, colOf(u, "k")));
        break;
    }
    if (rng.chance(35)) on = exJoin(Ex::Kind::And, on, term(from, rng, rng.chance(50) ? std::vector<int>{at} : std::vector<int>{o, at}));
    return on;
  }

  // Picks n result columns (at least one) from the sources; returns their SQL and row positions.
  static std::vector<std::pair<std::string, int>> pickColumns(const std::vector<Src>& from, Rng& rng) {
    std::vector<std::pair<std::string, int>> out;
    int off = 0;
    for (const Src& f : from) {
      for (size_t c = 0; c < f.table->columns.size(); c++)
        if (rng.chance(55)) out.push_back({f.alias + "." + f.table->columns[c], off + static_cast<int>(c)});
      off += static_cast<int>(f.table->columns.size());
    }
    if (out.empty()) out.push_back({from[0].alias + ".a", 1});
    for (size_t i = out.size() - 1; i > 0; i--) std::swap(out[i], out[static_cast<size_t>(rng.below(static_cast<int>(i) + 1))]);
    return out;
  }

  static std::string selectList(const std::vector<std::pair<std::string, int>>& cols) {
    std::string s;
    for (const auto& c : cols) s += (s.empty() ? "" : ", ") + c.first;
    return s;
  }

  static Rows project(const MRows& rows, const std::vector<std::pair<std::string, int>>& cols) {
    Rows out;
    for (const MRow& m : rows) {
      Row r;
      for (const auto& c : cols) r.push_back(m[static_cast<size_t>(c.second)].rendered());
      out.push_back(std::move(r));
    }
    return out;
  }

  // ORDER BY on 1 or 2 result columns by position; appends to sql and fills keys.
  static void orderBy(int nCols, Rng& rng, std::string* sql, OrderKeys* keys) {
    keys->clear();
    int n = rng.range(1, std::min(2, nCols));
    for (int i = 0; i < n; i++) {
      int c = rng.below(nCols);
      bool dup = false;
      for (auto& k : *keys) dup = dup || k.first == c;
      if (dup) continue;
      bool desc = rng.chance(40);
      *sql += (keys->empty() ? " ORDER BY " : ", ") + std::to_string(c + 1) + (desc ? " DESC" : "");
      keys->push_back({c, desc});
    }
  }

  // LIMIT n [OFFSET m] now and then: appends the clause and sets the bounds.
  static std::string limitClause(Rng& rng, int percent, long* offset, long* limit) {
    *offset = 0;
    *limit = -1;
    if (!rng.chance(percent)) return "";
    *limit = rng.range(0, 12);
    std::string s = " LIMIT " + std::to_string(*limit);
    if (rng.chance(40)) {
      *offset = rng.range(1, 8);
      s += " OFFSET " + std::to_string(*offset);
    }
    return s;
  }

  // The rows of a FROM list joined with the given kinds and ON clauses, filtered by where.
  MRows modelFrom(const std::vector<Src>& from, const std::vector<JoinKind>& kinds, const std::vector<ExPtr>& ons,
                  const ExPtr& where) const {
    Scope scope = scopeOf(from);
    MRows rows;
    for (const MRow& r : from[0].table->rows) rows.push_back(r);
    int width = static_cast<int>(from[0].table->columns.size());
    for (size_t i = 1; i < from.size(); i++) {
      rows = modelJoin(rows, width, *from[i].table, kinds[i], ons[i].get(), scope);
      width += static_cast<int>(from[i].table->columns.size());
    }
    if (!where) return rows;
    MRows kept;
    for (MRow& r : rows)
      if (where->eval(scope, r) == Truth::True) kept.push_back(std::move(r));
    return kept;
  }

  std::vector<Src> pickSources(int n, Rng& rng) const {
    std::vector<int> idx = {0, 1, 2};
    for (int i = 2; i > 0; i--) std::swap(idx[static_cast<size_t>(i)], idx[static_cast<size_t>(rng.below(i + 1))]);
    static const char* const kAliases[] = {"A", "B", "C"};
    std::vector<Src> out;
    for (int i = 0; i < n; i++) out.push_back({&tables_[static_cast<size_t>(idx[static_cast<size_t>(i)])], kAliases[i]});
    return out;
  }

  static std::string fromSql(const std::vector<Src>& from, const std::vector<JoinKind>& kinds, const std::vector<ExPtr>& ons) {
    Scope scope = scopeOf(from);
    std::string s = " FROM @" + from[0].table->name + " AS " + from[0].alias;
    for (size_t i = 1; i < from.size(); i++)
      s += std::string(joinSql(kinds[i])) + "@" + from[i].table->name + " AS " + from[i].alias + " ON " + ons[i]->sql(scope);
    return s;
  }

  // Runs the RIGHT/FULL JOIN form over both table sets. True when the engine answered (right or
  // wrong); false when it refused outer joins of that kind, which counts as not built yet.
  bool runOuterForm(const std::string& tmpl, const Rows& all, const OrderKeys& keys, long offset, long limit) {
    for (bool indexed : {true, false}) {
      std::string sql = instantiate(tmpl, indexed);
      Result got = query(sql);
      if (!got.ok() && got.error == kOuterJoinRefusal) {
        refused_++;
        return false;
      }
      std::string diff = got.ok() ? checkAnswer(all, got.rows, keys, offset, limit) : "failed: " + got.error;
      if (!diff.empty()) fail(diff, sql, got, all);
    }
    return true;
  }

  void expectBoth(const std::string& tmpl, const Rows& all, const OrderKeys& keys, long offset = 0, long limit = -1) {
    for (bool indexed : {true, false}) expectAnswer(instantiate(tmpl, indexed), all, keys, offset, limit);
  }

  std::unique_ptr<Db> db_;
  std::vector<MTable> tables_;
  uint64_t seed_ = 0;
  int queries_ = 0;
  bool show_ = false;
  int failures_ = 0;
  int refused_ = 0;
  std::map<std::string, int> known_;
  // While set, every statement is tried in a child process first (its subquery, hidden behind a
  // view or a CTE name, has the shape of the open crash).
  bool guardCrash_ = false;
};

// RIGHT and FULL joins of two tables against the model, and against the same join written
// without them: RIGHT as LEFT with the operands swapped, FULL as the LEFT JOIN plus the right
// side's rows that have no partner (an anti-join, the left columns NULL). The other
// formulations are checked even while the engine refuses RIGHT and FULL joins.
TEST_F(QueryShapeDiff, RightAndFullJoinsOfTwoTables) {
  Rng rng(seed_ * 1000003 + 1);
  int answered = 0;
  for (int q = 0; q < queries_; q++) {
    std::vector<Src> from = pickSources(2, rng);
    JoinKind kind = rng.chance(50) ? JoinKind::Right : JoinKind::Full;
    std::vector<ExPtr> ons = {nullptr, joinOn(from, 1, rng)};
    std::vector<JoinKind> kinds = {JoinKind::Inner, kind};
    ExPtr where = rng.chance(60) ? expr(from, rng, 2) : nullptr;
    auto cols = pickColumns(from, rng);
    Scope scope = scopeOf(from);
    Rows all = project(modelFrom(from, kinds, ons, where), cols);
    OrderKeys keys;
    std::string order;
    if (rng.chance(40)) orderBy(static_cast<int>(cols.size()), rng, &order, &keys);
    long offset = 0, limit = -1;
    std::string lim = keys.empty() ? "" : limitClause(rng, 40, &offset, &limit);
    sortRows(&all, keys);
    std::string whereSql = where ? " WHERE " + where->sql(scope) : "";
    std::string body = "SELECT " + selectList(cols) + fromSql(from, kinds, ons) + whereSql;
    if (runOuterForm(body + order + lim, all, keys, offset, limit)) answered++;

    std::string onSql = ons[1]->sql(scope);
    const std::string a = from[0].alias, b = from[1].alias;
    const std::string ta = "@" + from[0].table->name, tb = "@" + from[1].table->name;
    if (kind == JoinKind::Right) {
      expectBoth("SELECT " + selectList(cols) + " FROM " + tb + " AS " + b + " LEFT JOIN " + ta + " AS " + a + " ON " + onSql +
                     whereSql + order + lim,
                 all, keys, offset, limit);
    } else {
      Scope inner = scope;
      inner.aliases[0] = a + "2";
      std::string antiWhere = " WHERE NOT EXISTS (SELECT 1 FROM " + ta + " AS " + a + "2 WHERE " + ons[1]->sql(inner) + ")" +
                              (where ? " AND (" + where->sql(scope) + ")" : "");
      expectBoth("SELECT " + selectList(cols) + " FROM " + ta + " AS " + a + " LEFT JOIN " + tb + " AS " + b + " ON " + onSql +
                     whereSql + " UNION ALL SELECT " + selectList(cols) + " FROM " + tb + " AS " + b + " LEFT JOIN " + ta + " AS " + a +
                     " ON 0" + antiWhere + order + lim,
                 all, keys, offset, limit);
    }
  }
  if (answered == 0 && !HasFailure())
    GTEST_SKIP() << "RIGHT and FULL joins refused (" << refused_ << " queries); the LEFT JOIN formulations agree with the model";
  finish();
}

// Chains of three tables mixing inner, LEFT, RIGHT and FULL joins, against the model.
TEST_F(QueryShapeDiff, OuterJoinChainsOfThreeTables) {
  Rng rng(seed_ * 1000003 + 2);
  int answered = 0;
  for (int q = 0; q < queries_; q++) {
    std::vector<Src> from = pickSources(3, rng);
    std::vector<JoinKind> kinds = {JoinKind::Inner};
    std::vector<ExPtr> ons = {nullptr};
    for (int i = 1; i < 3; i++) {
      static const JoinKind kKinds[] = {JoinKind::Inner, JoinKind::Left, JoinKind::Right, JoinKind::Full};
      kinds.push_back(kKinds[rng.below(4)]);
      ons.push_back(joinOn(from, i, rng));
    }
    ExPtr where = rng.chance(50) ? expr(from, rng, 2) : nullptr;
    auto cols = pickColumns(from, rng);
    Rows all = project(modelFrom(from, kinds, ons, where), cols);
    OrderKeys keys;
    std::string order;
    if (rng.chance(30)) orderBy(static_cast<int>(cols.size()), rng, &order, &keys);
    sortRows(&all, keys);
    std::string sql = "SELECT " + selectList(cols) + fromSql(from, kinds, ons) + (where ? " WHERE " + where->sql(scopeOf(from)) : "") + order;
    bool outer = kinds[1] == JoinKind::Right || kinds[1] == JoinKind::Full || kinds[2] == JoinKind::Right || kinds[2] == JoinKind::Full;
    if (outer) {
      if (runOuterForm(sql, all, keys, 0, -1)) answered++;
    } else {
      expectBoth(sql, all, keys);
    }
  }
  if (answered == 0 && !HasFailure())
    GTEST_SKIP() << "RIGHT and FULL joins refused (" << refused_ << " queries); inner and LEFT chains agree with the model";
  finish();
}

// GROUP BY over RIGHT and FULL joins (and the LEFT JOIN with swapped operands for RIGHT):
// count(*), count() and sum() of a column of the side that may be NULL-padded, against the model.
TEST_F(QueryShapeDiff, AggregatesOverOuterJoins) {
  Rng rng(seed_ * 1000003 + 10);
  int answered = 0;
  for (int q = 0; q < queries_ / 2; q++) {
    std::vector<Src> from = pickSources(2, rng);
    JoinKind kind = rng.chance(50) ? JoinKind::Right : JoinKind::Full;
    std::vector<ExPtr> ons = {nullptr, joinOn(from, 1, rng)};
    std::vector<JoinKind> kinds = {JoinKind::Inner, kind};
    ExPtr where = rng.chance(40) ? expr(from, rng, 1) : nullptr;
    Scope scope = scopeOf(from);
    // Group on a column of either side; count and sum a column of the other.
    int g = rng.below(2), o = 1 - g;
    int gc = rng.below(static_cast<int>(from[static_cast<size_t>(g)].table->columns.size()));
    int oc = rng.below(static_cast<int>(from[static_cast<size_t>(o)].table->columns.size()));
    std::string gref = from[static_cast<size_t>(g)].alias + "." + from[static_cast<size_t>(g)].table->columns[static_cast<size_t>(gc)];
    std::string oref = from[static_cast<size_t>(o)].alias + "." + from[static_cast<size_t>(o)].table->columns[static_cast<size_t>(oc)];
    std::map<std::string, std::vector<Val>> groups;
    for (const MRow& r : modelFrom(from, kinds, ons, where))
      groups[r[static_cast<size_t>(scope.offsets[static_cast<size_t>(g)] + gc)].rendered()].push_back(
          r[static_cast<size_t>(scope.offsets[static_cast<size_t>(o)] + oc)]);
    Rows all;
    for (const auto& [key, vals] : groups) {
      long n = 0, sum = 0;
      for (const Val& v : vals)
        if (!v.null) {
          n++;
          sum += v.v;
        }
      all.push_back({key, "i:" + std::to_string(vals.size()), "i:" + std::to_string(n), n ? "i:" + std::to_string(sum) : "NULL"});
    }
    OrderKeys keys = {{0, false}};
    sortRows(&all, keys);
    std::string tail = (where ? " WHERE " + where->sql(scope) : "") + " GROUP BY " + gref + " ORDER BY 1";
    std::string cols = "SELECT " + gref + ", count(*), count(" + oref + "), sum(" + oref + ")";
    if (runOuterForm(cols + fromSql(from, kinds, ons) + tail, all, keys, 0, -1)) answered++;
    if (kind == JoinKind::Right)
      expectBoth(cols + " FROM @" + from[1].table->name + " AS " + from[1].alias + " LEFT JOIN @" + from[0].table->name + " AS " +
                     from[0].alias + " ON " + ons[1]->sql(scope) + tail,
                 all, keys);
  }
  if (answered == 0 && !HasFailure())
    GTEST_SKIP() << "RIGHT and FULL joins refused (" << refused_ << " queries); the LEFT JOIN formulations agree with the model";
  finish();
}

// FROM-clause subqueries of the shapes the flattener, the push-down of WHERE terms and the
// co-routines treat differently (WHERE, LIMIT, DISTINCT, GROUP BY, UNION ALL, UNION, a join,
// constant result columns), used by outer queries that filter, join (also on the right of a
// LEFT JOIN), aggregate, DISTINCT or LIMIT them. The subquery written inline, as a view, as a CTE
// and as a CTE marked NOT MATERIALIZED must answer as the CTE marked MATERIALIZED does and as
// the same outer query over a temp table holding the subquery's rows.
TEST_F(QueryShapeDiff, FromSubqueriesAgreeWithTheirMaterializedForm) {
  Rng rng(seed_ * 1000003 + 3);
  const std::vector<std::string> vcols = {"c1", "c2", "c3"};
  MTable vtable{"v", vcols, {}};
  for (int q = 0; q < queries_; q++) {
    // The subquery: three integer columns c1, c2, c3.
    const MTable& t = rng.chance(60) ? table("l") : table("r");
    std::vector<Src> inner = {{&t, "X"}};
    std::string w = rng.chance(70) ? " WHERE " + expr(inner, rng, 2)->sql(scopeOf(inner)) : "";
    std::string tn = "@" + t.name;
    std::string sub;
    switch (rng.below(9)) {
      case 0: sub = "SELECT X.k AS c1, X.a AS c2, X.b AS c3 FROM " + tn + " AS X" + w; break;
      case 8: sub = "SELECT X.b AS c1, X.k AS c2, X.a AS c3 FROM " + tn + " AS X" + w + " ORDER BY X.a"; break;
      case 1: {
        sub = "SELECT X.k AS c1, X.a AS c2, X.b AS c3 FROM " + tn + " AS X" + w;
        long lim = rng.range(0, 30), off = rng.chance(30) ? rng.range(1, 9) : 0;
        sub += " ORDER BY X.k" + std::string(rng.chance(50) ? " DESC" : "") + " LIMIT " + std::to_string(lim) +
               (off ? " OFFSET " + std::to_string(off) : "");
        break;
      }
      case 2: sub = "SELECT DISTINCT X.a AS c1, X.b AS c2, X.a + X.b AS c3 FROM " + tn + " AS X" + w; break;
      case 3:
        sub = "SELECT X.a AS c1, count(*) AS c2, sum(X.b) AS c3 FROM " + tn + " AS X" + w + " GROUP BY X.a" +
              (rng.chance(30) ? " HAVING count(*) > 1" : "");
        break;
      case 4: {
        std::vector<Src> other = {{&table("s"), "Y"}};
        sub = "SELECT X.a AS c1, X.b AS c2, 1 AS c3 FROM " + tn + " AS X" + w + " UNION ALL SELECT Y.a, Y.e, 2 FROM @s AS Y" +
              (rng.chance(50) ? " WHERE " + expr(other, rng, 1)->sql(scopeOf(other)) : "");
        break;
      }
      case 5: sub = "SELECT X.a AS c1, 7 AS c2, X.k AS c3 FROM " + tn + " AS X" + w; break;
      case 6: sub = "SELECT X.k AS c1, X.a AS c2, Y.e AS c3 FROM " + tn + " AS X JOIN @s AS Y ON Y.a = X.a" + w; break;
      default: sub = "SELECT X.a AS c1, X.b AS c2, NULL AS c3 FROM " + tn + " AS X" + w + " UNION SELECT Y.a, Y.e, Y.k FROM @s AS Y"; break;
    }
    // The outer query over $V, the subquery under the alias V.
    std::vector<Src> outer = {{&table("r"), "R"}, {&vtable, "V"}};
    std::vector<Src> vOnly = {{&vtable, "V"}};
    Scope os = scopeOf(outer), vs = scopeOf(vOnly);
    std::string body;
    int nCols = 3;
    std::string vw = rng.chance(60) ? " WHERE " + expr(vOnly, rng, 2)->sql(vs) : "";
    const std::string vc = "V.c" + std::to_string(rng.range(1, 3));
    switch (rng.below(8)) {
      case 0: body = "SELECT V.c1, V.c2, V.c3 FROM $V AS V" + vw; break;
      case 7: {
        // A subquery over the subquery, filtered at both levels.
        Scope ws = vs;
        ws.aliases[0] = "W";
        body = "SELECT V.c1, V.c2, V.c3 FROM (SELECT W.c1 AS c1, W.c3 AS c2, W.c2 AS c3 FROM $V AS W" +
               (rng.chance(70) ? " WHERE " + expr(vOnly, rng, 1)->sql(ws) : std::string()) + ") AS V" + vw;
        break;
      }
      case 1:
        body = "SELECT R.k, R.a, V.c1, V.c2, V.c3 FROM @r AS R JOIN $V AS V ON " + vc + " = R.a" +
               (rng.chance(60) ? " WHERE " + expr(outer, rng, 2)->sql(os) : "");
        nCols = 5;
        break;
      case 2:
        body = "SELECT R.k, R.a, V.c1, V.c2, V.c3 FROM @r AS R LEFT JOIN $V AS V ON " + vc + " = R." + (rng.chance(50) ? "a" : "b") +
               (rng.chance(60) ? " WHERE " + expr(outer, rng, 2)->sql(os) : "");
        nCols = 5;
        break;
      case 3: body = "SELECT V.c2, count(*), sum(V.c1), max(V.c3) FROM $V AS V" + vw + " GROUP BY V.c2"; nCols = 4; break;
      case 4: body = "SELECT DISTINCT " + vc + " FROM $V AS V" + vw; nCols = 1; break;
      case 5:
        body = "SELECT V.c1, V.c2, V.c3, S.e FROM $V AS V JOIN @s AS S ON S.a = V.c1 WHERE V.c1 = " + std::to_string(rng.range(0, 6)) +
               (rng.chance(50) ? " AND S.e >= V.c2" : "");
        nCols = 4;
        break;
      default:
        body = "SELECT V.c1, V.c2, V.c3 FROM $V AS V JOIN $V AS W ON W.c1 = V.c2" + vw;
        break;
    }
    OrderKeys keys;
    std::string order;
    if (rng.chance(40)) orderBy(nCols, rng, &order, &keys);
    long offset = 0, limit = -1;
    std::string lim = keys.empty() ? "" : limitClause(rng, 40, &offset, &limit);

    auto place = [](std::string q, const std::string& name) {
      for (size_t at = q.find("$V"); at != std::string::npos; at = q.find("$V", at + name.size())) q.replace(at, 2, name);
      return q;
    };
    // The reference: the outer query over a temp table filled with the rows of the subquery run
    // as a statement of its own.
    Result rows = db_->run(instantiate(sub, false));
    ASSERT_TRUE(rows.ok()) << sub << " -> " << rows.error;
    std::string fill = "CREATE TEMP TABLE vt(c1, c2, c3);";
    for (const Row& r : rows.rows) {
      fill += "INSERT INTO vt VALUES(";
      for (size_t i = 0; i < r.size(); i++) fill += (i ? "," : "") + (r[i] == "NULL" ? r[i] : r[i].substr(2));
      fill += ");";
    }
    Result made = db_->run(fill);
    ASSERT_TRUE(made.ok()) << made.error;
    Result ref = db_->run(instantiate(place(body, "vt"), false) + order);
    ASSERT_TRUE(ref.ok()) << body << " -> " << ref.error;
    ASSERT_TRUE(db_->run("DROP TABLE vt").ok());
    Rows all = ref.rows;

    const std::string tail = order + lim;
    const std::string both = sub + " " + body;
    guardCrash_ = both.find(" OR ") != std::string::npos && both.find(" IN (") != std::string::npos;
    for (bool indexed : {true, false}) {
      std::string s = instantiate(sub, indexed);
      expectAnswer(instantiate(place(body, "(" + s + ")"), indexed) + tail, all, keys, offset, limit);
      for (const char* hint : {"", "NOT MATERIALIZED ", "MATERIALIZED "}) {
        std::string outer = instantiate(place(body, "vc"), indexed) + tail;
        expectAnswer("WITH vc AS " + std::string(hint) + "(" + s + ") " + outer, all, keys, offset, limit);
      }
      ASSERT_TRUE(db_->run("CREATE VIEW vv AS " + s).ok());
      expectAnswer(instantiate(place(body, "vv"), indexed) + tail, all, keys, offset, limit);
      ASSERT_TRUE(db_->run("DROP VIEW vv").ok());
    }
    guardCrash_ = false;
  }
  finish();
}

// Compounds (UNION ALL, UNION, INTERSECT, EXCEPT; two or three arms) with ORDER BY, LIMIT and
// OFFSET against the model, and wrapped in a subquery or a MATERIALIZED CTE ordered outside.
TEST_F(QueryShapeDiff, CompoundsWithOrderByAndLimit) {
  Rng rng(seed_ * 1000003 + 4);
  static const char* const kOps[] = {" UNION ALL ", " UNION ", " INTERSECT ", " EXCEPT "};
  for (int q = 0; q < queries_; q++) {
    int arms = rng.chance(70) ? 2 : 3;
    std::string compound;
    Rows result;
    for (int i = 0; i < arms; i++) {
      std::vector<Src> from = pickSources(1, rng);
      const MTable& t = *from[0].table;
      int second = rng.range(1, static_cast<int>(t.columns.size()) - 1);
      ExPtr where = rng.chance(75) ? expr(from, rng, 2) : nullptr;
      std::vector<std::pair<std::string, int>> cols = {{"A.a", 1}, {"A." + t.columns[static_cast<size_t>(second)], second}};
      if (rng.chance(30)) std::swap(cols[0], cols[1]);
      Rows arm = project(modelFrom(from, {JoinKind::Inner}, {nullptr}, where), cols);
      std::string sql = "SELECT " + selectList(cols) + " FROM @" + t.name + " AS A" + (where ? " WHERE " + where->sql(scopeOf(from)) : "");
      int op = rng.below(4);
      if (i == 0) {
        compound = sql;
        result = arm;
        continue;
      }
      compound += kOps[op] + sql;
      if (op == 0) {
        result.insert(result.end(), arm.begin(), arm.end());
        continue;
      }
      std::set<Row> left(result.begin(), result.end()), right(arm.begin(), arm.end()), out;
      if (op == 1) {
        out = left;
        out.insert(right.begin(), right.end());
      } else {
        for (const Row& r : left)
          if ((right.count(r) != 0) == (op == 2)) out.insert(r);
      }
      result.assign(out.begin(), out.end());
    }
    OrderKeys keys;
    std::string order;
    if (rng.chance(85)) orderBy(2, rng, &order, &keys);
    long offset = 0, limit = -1;
    std::string lim = keys.empty() ? "" : limitClause(rng, 50, &offset, &limit);
    sortRows(&result, keys);
    expectBoth(compound + order + lim, result, keys, offset, limit);
    expectBoth("SELECT * FROM (" + compound + ")" + order + lim, result, keys, offset, limit);
    expectBoth("WITH c AS MATERIALIZED (" + compound + ") SELECT * FROM c" + order + lim, result, keys, offset, limit);
  }
  finish();
}

// ORDER BY whose leading terms an index delivers (a of l_a, b and c of l_bc, d DESC of r_db) and
// whose later terms need sorting, with LIMIT and OFFSET cutting through rows of equal keys, also
// as the outer loop of a join; against the model.
TEST_F(QueryShapeDiff, OrderByPrefixFromAnIndex) {
  Rng rng(seed_ * 1000003 + 5);
  struct Shape {
    const char* table;
    std::vector<const char*> order;
  };
  static const std::vector<Shape> kShapes = {
      {"l", {"a", "c"}}, {"l", {"a", "b", "c"}}, {"l", {"b", "c", "a"}}, {"l", {"b", "k"}},
      {"l", {"a", "k"}}, {"r", {"d", "b", "a"}}, {"r", {"d", "k"}},      {"r", {"a", "d"}},
  };
  for (int q = 0; q < queries_; q++) {
    const Shape& shape = kShapes[static_cast<size_t>(rng.below(static_cast<int>(kShapes.size())))];
    const MTable& t = table(shape.table);
    bool join = rng.chance(30);
    std::vector<Src> from = {{&t, "A"}};
    if (join) from.push_back({&table("s"), "B"});
    std::vector<ExPtr> ons = {nullptr, join ? exCompare(col(1, 1), "=", col(0, 1)) : nullptr};
    std::vector<JoinKind> kinds = {JoinKind::Inner, rng.chance(50) ? JoinKind::Left : JoinKind::Inner};
    ExPtr where = rng.chance(60) ? expr(from, rng, 2, {0}) : nullptr;
    // Result columns: the ORDER BY columns, then a few more.
    std::vector<std::pair<std::string, int>> cols;
    auto colIndex = [&](const char* name) {
      for (size_t i = 0; i < t.columns.size(); i++)
        if (t.columns[i] == name) return static_cast<int>(i);
      return 0;
    };
    for (const char* c : shape.order) cols.push_back({std::string("A.") + c, colIndex(c)});
    if (join) cols.push_back({"B.e", static_cast<int>(t.columns.size()) + 2});
    for (size_t c = 0; c < t.columns.size(); c++)
      if (rng.chance(30)) cols.push_back({"A." + t.columns[c], static_cast<int>(c)});
    OrderKeys keys;
    std::string order;
    for (size_t i = 0; i < shape.order.size(); i++) {
      // Mostly the index's own direction on the leading term; the later ones either way.
      bool desc = i == 0 ? rng.chance(30) : rng.chance(40);
      order += (i ? ", " : " ORDER BY ") + cols[i].first + (desc ? " DESC" : "");
      keys.push_back({static_cast<int>(i), desc});
    }
    long offset = 0, limit = -1;
    std::string lim = limitClause(rng, 50, &offset, &limit);
    Rows all = project(modelFrom(from, kinds, ons, where), cols);
    sortRows(&all, keys);
    std::string sql = "SELECT " + selectList(cols) + fromSql(from, kinds, ons) + (where ? " WHERE " + where->sql(scopeOf(from)) : "");
    expectBoth(sql + order + lim, all, keys, offset, limit);
  }
  finish();
}

// WHERE clauses whose top level is an OR of terms on different indexed columns (a, b, k, d), or
// such an OR ANDed with more terms, alone or on the inner table of a join, with ORDER BY,
// DISTINCT and LIMIT; against the model.
TEST_F(QueryShapeDiff, OrOfIndexedColumns) {
  Rng rng(seed_ * 1000003 + 6);
  for (int q = 0; q < queries_; q++) {
    bool join = rng.chance(35);
    std::vector<Src> from = join ? pickSources(2, rng) : std::vector<Src>{{&table(rng.chance(60) ? "l" : "r"), "A"}};
    int target = join ? 1 : 0;
    const MTable& t = *from[static_cast<size_t>(target)].table;
    auto branch = [&]() -> ExPtr {
      int c = rng.below(static_cast<int>(t.columns.size()));
      Val v = literal(t, c, rng);
      if (join && rng.chance(40))  // a branch that needs the outer row
        return exCompare(col(target, c), "=", col(0, rng.below(static_cast<int>(from[0].table->columns.size()))));
      switch (rng.below(4)) {
        case 0: {
          auto e = std::make_shared<Ex>();
          e->kind = Ex::Kind::In;
          e->lhs = col(target, c);
          for (int i = rng.range(1, 4); i > 0; i--) e->list.push_back(literal(t, c, rng));
          return e;
        }
        case 1: return exCompare(col(target, c), rng.chance(50) ? ">" : "<=", constant(v));
        case 2: return exJoin(Ex::Kind::And, exCompare(col(target, c), "=", constant(v)), term(from, rng, {target}));
        default: return exCompare(col(target, c), rng.chance(80) ? "=" : "IS", constant(v));
      }
    };
    ExPtr ors = exJoin(Ex::Kind::Or, branch(), branch());
    if (rng.chance(35)) ors = exJoin(Ex::Kind::Or, ors, branch());
    ExPtr where = rng.chance(35) ? exJoin(Ex::Kind::And, ors, term(from, rng)) : ors;
    if (rng.chance(30)) where = exJoin(Ex::Kind::And, where, exJoin(Ex::Kind::Or, branch(), branch()));  // two ORs
    std::vector<ExPtr> ons = {nullptr, nullptr};
    std::vector<JoinKind> kinds = {JoinKind::Inner, JoinKind::Inner};
    std::string fromText = " FROM @" + from[0].table->name + " AS A";
    if (join) fromText += ", @" + from[1].table->name + " AS B";
    auto cols = pickColumns(from, rng);
    bool distinct = rng.chance(15);
    Rows all = project(modelFrom(from, kinds, ons, where), cols);
    if (distinct) {
      std::set<Row> u(all.begin(), all.end());
      all.assign(u.begin(), u.end());
    }
    OrderKeys keys;
    std::string order;
    if (rng.chance(40)) orderBy(static_cast<int>(cols.size()), rng, &order, &keys);
    long offset = 0, limit = -1;
    std::string lim = keys.empty() ? "" : limitClause(rng, 40, &offset, &limit);
    sortRows(&all, keys);
    std::string sql = std::string(distinct ? "SELECT DISTINCT " : "SELECT ") + selectList(cols) + fromText + " WHERE " + where->sql(scopeOf(from));
    expectBoth(sql + order + lim, all, keys, offset, limit);
  }
  finish();
}

// Statistics change plans, never answers: queries on the skewed table sk (equality on its
// common and rare values, terms on the second column of (c, b) that a skip-scan may serve, OR
// terms, ORDER BY with LIMIT, joins) are checked against the model before ANALYZE, after it, and
// after the statistics were rewritten to mislead the planner (a claimed unique column, an
// unordered index) and loaded again by reopening the database.
TEST_F(QueryShapeDiff, AnswersDoNotDependOnStatistics) {
  const std::string path = ::testing::TempDir() + "tavrin_shape_stats_" + std::to_string(getpid()) + ".db";
  auto removeFiles = [&] {
    std::remove(path.c_str());
    std::remove((path + "-journal").c_str());
  };
  removeFiles();
  db_ = std::make_unique<Db>(path);
  ASSERT_TRUE(db_->opened());
  ASSERT_NO_FATAL_FAILURE(load(*db_));

  struct Planned {
    std::string sql;
    Rows all;
    OrderKeys keys;
    long offset, limit;
  };
  std::vector<Planned> planned;
  Rng rng(seed_ * 1000003 + 7);
  const MTable& sk = table("sk");
  for (int q = 0; q < queries_ / 2; q++) {
    bool join = rng.chance(30);
    std::vector<Src> from = {{&sk, "A"}};
    if (join) from.push_back({&table(rng.chance(50) ? "l" : "r"), "B"});
    std::vector<ExPtr> ons = {nullptr, join ? exCompare(col(1, 1), "=", col(0, rng.chance(70) ? 1 : 3)) : nullptr};
    std::vector<JoinKind> kinds = {JoinKind::Inner, rng.chance(30) ? JoinKind::Left : JoinKind::Inner};
    auto interesting = [&]() -> ExPtr {
      Val v = Val::of(rng.range(0, 6)), w = Val::of(rng.range(0, 49));
      switch (rng.below(6)) {
        case 0: return exCompare(col(0, 1), "=", constant(rng.chance(50) ? Val::of(1) : v));
        case 1: return exCompare(col(0, 2), rng.chance(50) ? "=" : "<", constant(w));
        case 2: return exJoin(Ex::Kind::And, exCompare(col(0, 3), "=", constant(Val::of(rng.range(0, 2)))),
                              exCompare(col(0, 2), ">=", constant(w)));
        case 3: return exCompare(col(0, 2), "=", constant(w));  // skip-scan over c of (c, b)
        case 4: return exJoin(Ex::Kind::Or, exCompare(col(0, 1), "=", constant(v)), exCompare(col(0, 2), "=", constant(w)));
        default: return term(from, rng, {0});
      }
    };
    ExPtr where = interesting();
    if (rng.chance(40)) where = exJoin(Ex::Kind::And, where, interesting());
    auto cols = pickColumns(from, rng);
    OrderKeys keys;
    std::string order;
    if (rng.chance(40)) orderBy(static_cast<int>(cols.size()), rng, &order, &keys);
    long offset = 0, limit = -1;
    std::string lim = keys.empty() ? "" : limitClause(rng, 50, &offset, &limit);
    Rows all = project(modelFrom(from, kinds, ons, where), cols);
    sortRows(&all, keys);
    planned.push_back({"SELECT " + selectList(cols) + fromSql(from, kinds, ons) + " WHERE " + where->sql(scopeOf(from)) + order + lim,
                       all, keys, offset, limit});
  }
  // Each phase also records the plans, to show that the statistics changed some of them.
  std::vector<std::vector<std::string>> plans;
  auto runAll = [&] {
    plans.emplace_back();
    for (const Planned& p : planned) {
      expectBoth(p.sql, p.all, p.keys, p.offset, p.limit);
      Result plan = db_->run("EXPLAIN QUERY PLAN " + instantiate(p.sql, true));
      std::string text;
      for (const Row& r : plan.rows) text += r.back() + "\n";
      plans.back().push_back(text);
    }
  };
  auto changedPlans = [&](size_t phase) {
    int n = 0;
    for (size_t i = 0; i < planned.size(); i++) n += plans[0][i] != plans[phase][i] ? 1 : 0;
    return n;
  };

  runAll();
  Result analyzed = db_->run("ANALYZE");
  if (!analyzed.ok() && analyzed.error == kAnalyzeRefusal) {
    db_.reset();
    removeFiles();
    finish();
    if (!HasFailure()) GTEST_SKIP() << "ANALYZE refused; the queries agree with the model without statistics";
    return;
  }
  ASSERT_TRUE(analyzed.ok()) << analyzed.error;
  // Every index has its row, starting with its table's row count.
  Result stats = db_->run("SELECT tbl, idx, stat FROM tavrin_stat1 WHERE idx IS NOT NULL ORDER BY idx");
  ASSERT_TRUE(stats.ok()) << stats.error;
  std::map<std::string, std::string> byIndex;
  for (const Row& r : stats.rows) byIndex[r[1]] = r[2];
  for (const char* idx : {"l_a", "l_bc", "l_k", "r_a", "r_db", "r_k", "s_a", "sk_a", "sk_b", "sk_cb"}) {
    ASSERT_EQ(byIndex.count(std::string("t:") + idx), 1u) << "no statistics for " << idx;
    std::string stat = byIndex[std::string("t:") + idx].substr(2);
    const MTable& t = table(std::string(idx).substr(0, std::string(idx).find('_')));
    EXPECT_EQ(stat.substr(0, stat.find(' ')), std::to_string(t.rows.size())) << idx << ": " << stat;
  }
  runAll();
  EXPECT_GT(changedPlans(1), 0) << "ANALYZE changed no plan: the queries do not test the statistics";

  Result fake = db_->run(
      "UPDATE tavrin_stat1 SET stat = CASE idx WHEN 'sk_a' THEN '300 1' WHEN 'sk_b' THEN '300 150 1 unordered'"
      " WHEN 'sk_cb' THEN '300 150 2' WHEN 'l_a' THEN '1000000 1 1' WHEN 'r_db' THEN '2 2 2 1 unordered' ELSE stat END");
  ASSERT_TRUE(fake.ok()) << fake.error;
  db_ = std::make_unique<Db>(path);  // loads the rewritten statistics
  ASSERT_TRUE(db_->opened());
  runAll();
  EXPECT_GT(changedPlans(2), 0) << "the rewritten statistics changed no plan";
  int skipScans = 0;
  for (const auto& phase : plans)
    for (const std::string& p : phase) skipScans += p.find("ANY(") != std::string::npos ? 1 : 0;
  RecordProperty("skip_scan_plans", skipScans);
  db_.reset();
  removeFiles();
  finish();
}

// SELECT DISTINCT and count(DISTINCT ...) over columns that lead an index (a of l_a, b and c of
// l_bc, d of r_db, the skewed a of sk_a), where DISTINCT may be served by the index order or by
// skipping ahead over equal keys; against the model.
TEST_F(QueryShapeDiff, DistinctOverIndexedColumns) {
  Rng rng(seed_ * 1000003 + 8);
  struct Shape {
    const char* table;
    std::vector<const char*> cols;
  };
  static const std::vector<Shape> kShapes = {
      {"l", {"a"}}, {"l", {"b"}}, {"l", {"b", "c"}}, {"l", {"c", "b"}}, {"l", {"a", "b"}},
      {"r", {"d"}}, {"r", {"d", "b"}}, {"sk", {"a"}}, {"sk", {"c", "b"}}, {"sk", {"c"}},
  };
  for (int q = 0; q < queries_; q++) {
    const Shape& shape = kShapes[static_cast<size_t>(rng.below(static_cast<int>(kShapes.size())))];
    const MTable& t = table(shape.table);
    std::vector<Src> from = {{&t, "A"}};
    std::vector<std::pair<std::string, int>> cols;
    for (const char* c : shape.cols)
      for (size_t i = 0; i < t.columns.size(); i++)
        if (t.columns[i] == c) cols.push_back({std::string("A.") + c, static_cast<int>(i)});
    ExPtr where = rng.chance(60) ? expr(from, rng, 2) : nullptr;
    Rows rows = project(modelFrom(from, {JoinKind::Inner}, {nullptr}, where), cols);
    std::string whereSql = where ? " WHERE " + where->sql(scopeOf(from)) : "";
    if (rng.chance(25)) {
      // count(DISTINCT first column): NULL is not counted.
      std::set<std::string> seen;
      for (const Row& r : rows)
        if (r[0] != "NULL") seen.insert(r[0]);
      expectBoth("SELECT count(DISTINCT " + cols[0].first + ") FROM @" + t.name + " AS A" + whereSql,
                 {{"i:" + std::to_string(seen.size())}}, {});
      continue;
    }
    std::set<Row> u(rows.begin(), rows.end());
    Rows all(u.begin(), u.end());
    OrderKeys keys;
    std::string order;
    if (rng.chance(50)) orderBy(static_cast<int>(cols.size()), rng, &order, &keys);
    long offset = 0, limit = -1;
    std::string lim = keys.empty() ? "" : limitClause(rng, 40, &offset, &limit);
    sortRows(&all, keys);
    expectBoth("SELECT DISTINCT " + selectList(cols) + " FROM @" + t.name + " AS A" + whereSql + order + lim, all, keys, offset, limit);
  }
  finish();
}

// Terms that constant propagation may rewrite (col = constant AND other terms on col) over
// columns of every affinity holding values of every storage class: each query must answer as the
// same query with the constant written as a scalar subquery, which has no affinity either but is
// never propagated.
TEST_F(QueryShapeDiff, ConstantTermsAgreeWithScalarSubqueries) {
  static const char* const kValues[] = {"5", "'5'", "5.0", "' 5'", "'05'", "'abc'", "NULL", "4", "'4'", "4.5", "x'35'"};
  std::string fill;
  Rng data(seed_ + 11);
  for (int i = 0; i < 60; i++) {
    fill += i ? ",(" : "(";
    for (int c = 0; c < 4; c++) fill += std::string(c ? "," : "") + kValues[data.below(11)];
    fill += ")";
  }
  Result made = db_->run(
      "CREATE TABLE ty(i INTEGER, t TEXT, r REAL, n); CREATE TABLE nty(i INTEGER, t TEXT, r REAL, n);"
      "INSERT INTO ty VALUES" + fill + "; INSERT INTO nty SELECT * FROM ty;"
      "CREATE INDEX ty_i ON ty(i); CREATE INDEX ty_t ON ty(t); CREATE INDEX ty_rn ON ty(r, n);");
  ASSERT_TRUE(made.ok()) << made.error;
  static const char* const kCols[] = {"i", "t", "r", "n"};
  static const char* const kOps[] = {"=", "<", ">=", "IS", "<>"};
  Rng rng(seed_ * 1000003 + 9);
  int nonEmpty = 0;
  for (int q = 0; q < queries_; q++) {
    std::string x = std::string("A.") + kCols[rng.below(4)];
    const char* c = kValues[rng.below(6)];
    std::string other;
    switch (rng.below(5)) {
      case 0: other = x + " " + kOps[rng.below(5)] + " A." + kCols[rng.below(4)]; break;
      case 1: other = x + " " + kOps[rng.below(5)] + " B." + kCols[rng.below(4)]; break;
      case 2: other = x + " IN (" + kValues[rng.below(11)] + ", " + kValues[rng.below(11)] + ")"; break;
      case 3: other = "B." + std::string(kCols[rng.below(4)]) + " = " + x; break;
      default: other = x + " " + kOps[rng.below(5)] + " " + kValues[rng.below(11)]; break;
    }
    bool join = other.find("B.") != std::string::npos;
    std::string tmpl = std::string("SELECT A.i, A.t, A.r, A.n") + (join ? ", B.i, B.t" : "") + " FROM @ty AS A" +
                       (join ? (rng.chance(30) ? " LEFT JOIN @ty AS B ON " : " JOIN @ty AS B ON ") + other : "") +
                       " WHERE " + x + " = %C" + (join ? "" : " AND " + other);
    auto with = [&](const std::string& constant) {
      std::string out = tmpl;
      out.replace(out.find("%C"), 2, constant);
      return out;
    };
    // The subquery form over the unindexed copy is the reference.
    Result ref = db_->run(instantiate(with("(SELECT " + std::string(c) + ")"), false));
    ASSERT_TRUE(ref.ok()) << with(c) << " -> " << ref.error;
    nonEmpty += ref.rows.empty() ? 0 : 1;
    expectBoth(with(c), ref.rows, {});
    expectAnswer(instantiate(with("(SELECT " + std::string(c) + ")"), true), ref.rows, {});
  }
  EXPECT_GT(nonEmpty, queries_ / 5) << "the generated terms select too few rows to test anything";
  finish();
}

}  // namespace
}  // namespace tavrin_diff
