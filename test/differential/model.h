// A small model of SQL over integer columns, for tests that need an exact expected answer:
// values with NULL, WHERE/ON expressions with three-valued logic that render to SQL and evaluate
// over model rows, joins of every kind, ORDER BY and the comparison of an engine's answer (with
// LIMIT/OFFSET, where ties at the cut make several answers right) against the full result.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test/differential/diff_support.h"

namespace tavrin_diff {

// One integer value or NULL.
struct Val {
  bool null = true;
  int v = 0;
  static Val of(int x) { return {false, x}; }
  std::string sql() const { return null ? "NULL" : std::to_string(v); }
  std::string rendered() const { return null ? "NULL" : "i:" + std::to_string(v); }
  bool operator==(const Val& o) const { return null == o.null && (null || v == o.v); }
  bool operator<(const Val& o) const { return null != o.null ? null : (!null && v < o.v); }
};
using MRow = std::vector<Val>;
using MRows = std::vector<MRow>;

// Result columns (by position) that an ORDER BY sorts on, with DESC flags.
using OrderKeys = std::vector<std::pair<int, bool>>;

// Storage-class order, then numbers by value and text byte by byte (the BINARY collation).
inline int compareRendered(const std::string& a, const std::string& b) {
  auto cls = [](const std::string& v) { return v == "NULL" ? 0 : (v[0] == 'i' || v[0] == 'r') ? 1 : v[0] == 't' ? 2 : 3; };
  int ca = cls(a), cb = cls(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  if (ca == 0) return 0;
  if (ca == 1) {
    long double x = a[0] == 'i' ? static_cast<long double>(std::stoll(a.substr(2))) : std::stold(a.substr(2));
    long double y = b[0] == 'i' ? static_cast<long double>(std::stoll(b.substr(2))) : std::stold(b.substr(2));
    return x < y ? -1 : x > y ? 1 : 0;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

inline int compareOnKeys(const Row& x, const Row& y, const OrderKeys& keys) {
  for (auto [c, desc] : keys) {
    int cmp = compareRendered(x[static_cast<size_t>(c)], y[static_cast<size_t>(c)]);
    if (cmp != 0) return desc ? -cmp : cmp;
  }
  return 0;
}

// Sorts a model result as ORDER BY keys would (rows with equal keys keep their order).
inline void sortRows(Rows* rows, const OrderKeys& keys) {
  std::stable_sort(rows->begin(), rows->end(), [&](const Row& x, const Row& y) { return compareOnKeys(x, y, keys) < 0; });
}

// Empty when `got` is a right answer for a query whose rows before LIMIT/OFFSET are `all`
// (sorted on keys when keys are given); else what is wrong. With keys the sort-key sequence must
// match exactly and rows of equal keys form the same multiset, except that where LIMIT or OFFSET
// cuts through rows of equal keys any of those rows may be the ones returned. limit < 0: none.
inline std::string checkAnswer(const Rows& all, const Rows& got, const OrderKeys& keys, long offset = 0, long limit = -1) {
  long total = static_cast<long>(all.size());
  long from = std::min(std::max(0L, offset), total);
  long want = limit < 0 ? total - from : std::min(limit, total - from);
  if (static_cast<long>(got.size()) != want)
    return "row counts differ: got " + std::to_string(got.size()) + ", right " + std::to_string(want);
  if (keys.empty()) {
    Rows a = all, g = got;
    std::sort(a.begin(), a.end());
    std::sort(g.begin(), g.end());
    if (want == total) return a == g ? "" : "the rows differ";
    // A LIMIT without ORDER BY may return any of the rows.
    return std::includes(a.begin(), a.end(), g.begin(), g.end()) ? "" : "rows that the query does not yield";
  }
  for (size_t i = 1; i < all.size(); i++)
    if (compareOnKeys(all[i - 1], all[i], keys) > 0) return "the reference is not sorted at row " + std::to_string(i);
  for (size_t i = 1; i < got.size(); i++)
    if (compareOnKeys(got[i - 1], got[i], keys) > 0) return "not sorted at row " + std::to_string(i);
  for (long i = 0; i < want; i++)
    if (compareOnKeys(got[static_cast<size_t>(i)], all[static_cast<size_t>(from + i)], keys) != 0)
      return "sort keys differ at row " + std::to_string(i);
  // Each run of equal keys in got: a sub-multiset of all rows with that key (the same size by now).
  for (size_t start = 0; start < got.size();) {
    size_t end = start + 1;
    while (end < got.size() && compareOnKeys(got[start], got[end], keys) == 0) end++;
    Rows g(got.begin() + static_cast<long>(start), got.begin() + static_cast<long>(end)), a;
    for (const Row& r : all)
      if (compareOnKeys(r, got[start], keys) == 0) a.push_back(r);
    std::sort(g.begin(), g.end());
    std::sort(a.begin(), a.end());
    if (!std::includes(a.begin(), a.end(), g.begin(), g.end()))
      return "rows with equal sort keys differ from row " + std::to_string(start);
    start = end;
  }
  return "";
}

// --- expressions ------------------------------------------------------------------------------

enum class Truth { False, True, Unknown };

inline Truth truthNot(Truth t) { return t == Truth::Unknown ? t : t == Truth::True ? Truth::False : Truth::True; }
inline Truth truthAnd(Truth a, Truth b) {
  if (a == Truth::False || b == Truth::False) return Truth::False;
  return a == Truth::True && b == Truth::True ? Truth::True : Truth::Unknown;
}
inline Truth truthOr(Truth a, Truth b) {
  if (a == Truth::True || b == Truth::True) return Truth::True;
  return a == Truth::False && b == Truth::False ? Truth::False : Truth::Unknown;
}

// A column of a source (its position in the FROM list and in its table) or a constant.
struct Operand {
  int source = -1;  // -1: the constant
  int column = 0;
  Val constant;
};

// Where each FROM source's columns start in a joined model row, its alias and column names.
struct Scope {
  std::vector<std::string> aliases;
  std::vector<const std::vector<std::string>*> columns;
  std::vector<int> offsets;
};

// An expression tree over integer operands.
struct Ex {
  enum class Kind { Compare, IsNull, NotNull, In, Between, And, Or, Not };
  Kind kind = Kind::Compare;
  std::string op;  // =, <>, <, <=, >, >=, IS, IS NOT
  Operand lhs, rhs, hi;
  std::vector<Val> list;
  bool negated = false;  // NOT IN, NOT BETWEEN
  std::shared_ptr<Ex> a, b;

  std::string operandSql(const Operand& o, const Scope& s) const {
    if (o.source < 0) return o.constant.sql();
    return s.aliases[static_cast<size_t>(o.source)] + "." + (*s.columns[static_cast<size_t>(o.source)])[static_cast<size_t>(o.column)];
  }

  std::string sql(const Scope& s) const {
    switch (kind) {
      case Kind::Compare: return operandSql(lhs, s) + " " + op + " " + operandSql(rhs, s);
      case Kind::IsNull: return operandSql(lhs, s) + " IS NULL";
      case Kind::NotNull: return operandSql(lhs, s) + " IS NOT NULL";
      case Kind::In: {
        std::string l;
        for (size_t i = 0; i < list.size(); i++) l += (i ? ", " : "") + list[i].sql();
        return operandSql(lhs, s) + (negated ? " NOT IN (" : " IN (") + l + ")";
      }
      case Kind::Between:
        return operandSql(lhs, s) + (negated ? " NOT BETWEEN " : " BETWEEN ") + operandSql(rhs, s) + " AND " + operandSql(hi, s);
      case Kind::And: return "(" + a->sql(s) + " AND " + b->sql(s) + ")";
      case Kind::Or: return "(" + a->sql(s) + " OR " + b->sql(s) + ")";
      case Kind::Not: return "NOT (" + a->sql(s) + ")";
    }
    return "";
  }

  static Val value(const Operand& o, const Scope& s, const MRow& row) {
    if (o.source < 0) return o.constant;
    return row[static_cast<size_t>(s.offsets[static_cast<size_t>(o.source)] + o.column)];
  }

  static Truth compare(const Val& x, const std::string& op, const Val& y) {
    if (op == "IS") return x == y ? Truth::True : Truth::False;
    if (op == "IS NOT") return x == y ? Truth::False : Truth::True;
    if (x.null || y.null) return Truth::Unknown;
    bool r = op == "=" ? x.v == y.v : op == "<>" ? x.v != y.v : op == "<" ? x.v < y.v : op == "<=" ? x.v <= y.v
           : op == ">" ? x.v > y.v : x.v >= y.v;
    return r ? Truth::True : Truth::False;
  }

  Truth eval(const Scope& s, const MRow& row) const {
    switch (kind) {
      case Kind::Compare: return compare(value(lhs, s, row), op, value(rhs, s, row));
      case Kind::IsNull: return value(lhs, s, row).null ? Truth::True : Truth::False;
      case Kind::NotNull: return value(lhs, s, row).null ? Truth::False : Truth::True;
      case Kind::In: {
        Val x = value(lhs, s, row);
        Truth t = Truth::False;
        for (const Val& e : list) t = truthOr(t, compare(x, "=", e));
        return negated ? truthNot(t) : t;
      }
      case Kind::Between: {
        Val x = value(lhs, s, row);
        Truth t = truthAnd(compare(x, ">=", value(rhs, s, row)), compare(x, "<=", value(hi, s, row)));
        return negated ? truthNot(t) : t;
      }
      case Kind::And: return truthAnd(a->eval(s, row), b->eval(s, row));
      case Kind::Or: return truthOr(a->eval(s, row), b->eval(s, row));
      case Kind::Not: return truthNot(a->eval(s, row));
    }
    return Truth::Unknown;
  }
};
using ExPtr = std::shared_ptr<Ex>;

inline ExPtr exCompare(Operand l, std::string op, Operand r) {
  auto e = std::make_shared<Ex>();
  e->kind = Ex::Kind::Compare;
  e->lhs = l;
  e->op = std::move(op);
  e->rhs = r;
  return e;
}
inline ExPtr exJoin(Ex::Kind kind, ExPtr a, ExPtr b) {
  auto e = std::make_shared<Ex>();
  e->kind = kind;
  e->a = std::move(a);
  e->b = std::move(b);
  return e;
}
inline Operand col(int source, int column) { return {source, column, {}}; }
inline Operand constant(Val v) { return {-1, 0, v}; }

// A model table: column names and rows.
struct MTable {
  std::string name;
  std::vector<std::string> columns;
  MRows rows;
};

enum class JoinKind { Inner, Left, Right, Full };

inline const char* joinSql(JoinKind k) {
  switch (k) {
    case JoinKind::Inner: return " JOIN ";
    case JoinKind::Left: return " LEFT JOIN ";
    case JoinKind::Right: return " RIGHT JOIN ";
    case JoinKind::Full: return " FULL JOIN ";
  }
  return " JOIN ";
}

// Joins the rows built so far (each as wide as `leftWidth`, the sources before) with `right`,
// evaluating `on` (none: a cross join) in `scope` over the combined row; unmatched rows of the preserved side(s) are
// padded with NULLs.
inline MRows modelJoin(const MRows& left, int leftWidth, const MTable& right, JoinKind kind, const Ex* on, const Scope& scope) {
  MRows out;
  std::vector<bool> rightMatched(right.rows.size(), false);
  const size_t rw = right.columns.size();
  for (const MRow& l : left) {
    bool matched = false;
    for (size_t j = 0; j < right.rows.size(); j++) {
      MRow row = l;
      row.insert(row.end(), right.rows[j].begin(), right.rows[j].end());
      if (on == nullptr || on->eval(scope, row) == Truth::True) {
        matched = true;
        rightMatched[j] = true;
        out.push_back(std::move(row));
      }
    }
    if (!matched && (kind == JoinKind::Left || kind == JoinKind::Full)) {
      MRow row = l;
      row.resize(l.size() + rw);
      out.push_back(std::move(row));
    }
  }
  if (kind == JoinKind::Right || kind == JoinKind::Full) {
    for (size_t j = 0; j < right.rows.size(); j++) {
      if (rightMatched[j]) continue;
      MRow row(static_cast<size_t>(leftWidth));
      row.insert(row.end(), right.rows[j].begin(), right.rows[j].end());
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace tavrin_diff
