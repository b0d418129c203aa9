#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "func/func_test_support.h"

namespace {

using namespace functest;

struct Case {
  const char* name;
  std::vector<V> args;
  std::string want;
};

void runCases(tavrin3_db* db, const std::vector<Case>& cases) {
  int row = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(call(db, c.name, c.args), c.want) << c.name << " row " << row++;
  }
}

TEST(NumericFunctions, AbsKeepsIntegersAndOverflowsAtTheSmallest) {
  TestDb t;
  runCases(&t.db, {
                      {"abs", {integer(-5)}, "int 5"},
                      {"abs", {integer(5)}, "int 5"},
                      {"abs", {integer(INT64_MAX)}, "int 9223372036854775807"},
                      {"abs", {integer(INT64_MIN)}, error("integer overflow")},
                      {"abs", {real(-2.5)}, "real 2.5"},
                      {"abs", {text("-2")}, "real 2"},
                      {"abs", {text("abc")}, "real 0"},
                      {"abs", {null()}, "null"},
                  });
}

TEST(NumericFunctions, RoundThroughTheFormattingEngine) {
  TestDb t;
  runCases(&t.db, {
                      {"round", {real(2.5)}, "real 3"},
                      {"round", {real(-2.5)}, "real -3"},
                      {"round", {real(0.5)}, "real 1"},
                      {"round", {real(-0.4)}, "real 0"},
                      {"round", {real(1.2345), integer(2)}, "real 1.23"},
                      // The rounder of "%.2f" lifts 1.00499999999999989... past 1.01.
                      {"round", {real(1.005), integer(2)}, "real 1.01"},
                      {"round", {real(2.675), integer(2)}, "real 2.6800000000000002"},
                      {"round", {real(1.0 / 3), integer(40)}, "real 0.33333333333333331"},
                      {"round", {real(2.5), integer(-1)}, "real 3"},
                      {"round", {integer(12)}, "real 12"},
                      {"round", {text("2.5")}, "real 3"},
                      {"round", {real(4503599627370497.0)}, "real 4503599627370497"},  // past 2^52: as is
                      {"round", {real(1e300), integer(2)}, "real 1.0000000000000001e+300"},
                      {"round", {null()}, "null"},
                      {"round", {real(1.5), null()}, "null"},
                  });
}

TEST(NumericFunctions, SignAndRandom) {
  TestDb t;
  runCases(&t.db, {
                      {"sign", {integer(-3)}, "int -1"},
                      {"sign", {integer(0)}, "int 0"},
                      {"sign", {real(2.5)}, "int 1"},
                      {"sign", {real(-0.0)}, "int 0"},
                      {"sign", {text("-7")}, "int -1"},
                      {"sign", {text("1e3")}, "int 1"},
                      {"sign", {text("abc")}, "null"},
                      {"sign", {blob("\x01")}, "null"},
                      {"sign", {null()}, "null"},
                  });
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    std::string r = call(&t.db, "random", {});
    ASSERT_EQ(r.rfind("int ", 0), 0u) << r;
    EXPECT_NE(r, "int -9223372036854775808");
    seen.insert(r);
  }
  EXPECT_GT(seen.size(), 15u);
}

// min(1, 1.0) takes the later argument and max(1, 1.0) the earlier one.
TEST(ComparisonFunctions, MinMaxAndNullif) {
  TestDb t;
  runCases(&t.db, {
                      {"min", {integer(1), null(), integer(2)}, "null"},
                      {"max", {integer(1), integer(2), null()}, "null"},
                      {"min", {integer(3), integer(1), integer(2)}, "int 1"},
                      {"max", {integer(3), integer(1), integer(2)}, "int 3"},
                      {"min", {integer(1), real(1.0)}, "real 1"},
                      {"max", {integer(1), real(1.0)}, "int 1"},
                      {"min", {text("a"), text("B")}, "text 'B'"},
                      {"max", {text("a"), integer(1)}, "text 'a'"},
                      {"min", {blob("\x00"), text("z")}, "text 'z'"},
                      {"nullif", {integer(1), integer(1)}, "null"},
                      {"nullif", {integer(1), integer(2)}, "int 1"},
                      {"nullif", {text("a"), text("A")}, "text 'a'"},
                      {"nullif", {integer(1), text("1")}, "int 1"},
                      {"nullif", {null(), integer(1)}, "null"},
                  });
}

// The names the code generator compiles in line compute the same result when called.
TEST(InlineFunctions, CallbacksMatchTheInlineCode) {
  TestDb t;
  runCases(&t.db, {
                      {"coalesce", {null(), null(), integer(3), integer(4)}, "int 3"},
                      {"coalesce", {null(), null()}, "null"},
                      {"ifnull", {null(), text("x")}, "text 'x'"},
                      {"ifnull", {integer(0), text("x")}, "int 0"},
                      {"iif", {integer(1), text("a"), text("b")}, "text 'a'"},
                      {"iif", {integer(0), text("a"), text("b")}, "text 'b'"},
                      {"iif", {null(), text("a"), text("b")}, "text 'b'"},
                      {"iif", {text("0.5"), text("a"), text("b")}, "text 'a'"},
                      {"iif", {text("abc"), text("a"), text("b")}, "text 'b'"},
                      {"iif", {real(0.0), text("a"), null()}, "null"},
                      {"likely", {integer(5)}, "int 5"},
                      {"unlikely", {text("x")}, "text 'x'"},
                      {"likelihood", {integer(5), real(0.5)}, "int 5"},
                      {"affinity", {integer(1)}, error("unable to use function affinity in the requested context")},
                  });
}

TEST(ConnectionFunctions, CountersVersionsAndOptions) {
  TestDb t;
  t.db.lastInsertRowid = 42;
  t.db.changes = 3;
  t.db.totalChanges = 1LL << 40;
  runCases(&t.db, {
                      {"last_insert_rowid", {}, "int 42"},
                      {"changes", {}, "int 3"},
                      {"total_changes", {}, "int 1099511627776"},
                      {"tavrin_version", {}, std::string("text '") + TAVRIN_VERSION + "'"},
                      {"tavrin_source_id", {}, std::string("text '") + TAVRIN_SOURCE_ID + "'"},
                      {"tavrin_compileoption_get", {integer(0)}, "text 'ATOMIC_INTRINSICS=1'"},
                      {"tavrin_compileoption_get", {integer(35)}, "text 'THREADSAFE=1'"},
                      {"tavrin_compileoption_get", {integer(36)}, "null"},
                      {"tavrin_compileoption_get", {integer(-1)}, "null"},
                      {"tavrin_compileoption_used", {text("THREADSAFE")}, "int 1"},
                      {"tavrin_compileoption_used", {text("NO_SUCH_OPTION")}, "int 0"},
                      {"tavrin_compileoption_used", {null()}, "null"},
                      {"tavrin_log", {integer(1), text("from a test")}, "null"},
                      {"load_extension", {text("x")}, error("not authorized")},
                  });
  t.db.flags |= 0x20000;
  EXPECT_EQ(call(&t.db, "load_extension", {null()}), "null");
  EXPECT_EQ(call(&t.db, "load_extension", {text("no/such/lib"), text("entry")}).rfind("error 1 ", 0), 0u);
}

// Each name has the argument counts of the table; the entries without a callback exist only to
// make those calls fail at compile time.
TEST(CoreTable, ArgumentCountsAndFlags) {
  struct Arity {
    const char* name;
    std::set<int> withCallback;
    std::set<int> without;
  };
  const Arity arities[] = {
      {"abs", {1}, {}},         {"coalesce", {-1}, {0, 1}}, {"ifnull", {2}, {}},       {"iif", {3}, {}},
      {"nullif", {2}, {}},      {"length", {1}, {}},        {"lower", {1}, {}},        {"upper", {1}, {}},
      {"substr", {2, 3}, {}},   {"substring", {2, 3}, {}},  {"trim", {1, 2}, {}},      {"ltrim", {1, 2}, {}},
      {"rtrim", {1, 2}, {}},    {"replace", {3}, {}},       {"instr", {2}, {}},        {"printf", {-1}, {}},
      {"format", {-1}, {}},     {"quote", {1}, {}},         {"hex", {1}, {}},          {"zeroblob", {1}, {}},
      {"random", {0}, {}},      {"randomblob", {1}, {}},    {"round", {1, 2}, {}},     {"sign", {1}, {}},
      {"typeof", {1}, {}},      {"subtype", {1}, {}},       {"unicode", {1}, {}},      {"char", {-1}, {}},
      {"min", {-1, 1}, {0}},    {"max", {-1, 1}, {0}},      {"count", {0, 1}, {}},     {"sum", {1}, {}},
      {"total", {1}, {}},       {"avg", {1}, {}},           {"group_concat", {1, 2}, {}},
      {"last_insert_rowid", {0}, {}}, {"changes", {0}, {}},  {"total_changes", {0}, {}},
      {"likely", {1}, {}},      {"unlikely", {1}, {}},      {"likelihood", {2}, {}},   {"like", {2, 3}, {}},
      {"glob", {2}, {}},        {"load_extension", {1, 2}, {}}, {"tavrin_version", {0}, {}},
      {"tavrin_source_id", {0}, {}}, {"tavrin_log", {2}, {}}, {"tavrin_compileoption_used", {1}, {}},
      {"tavrin_compileoption_get", {1}, {}},
  };
  for (const Arity& a : arities) {
    std::set<int> with, without;
    for (FunctionDef* d = tavrin3BuiltinFunctionFind(a.name, static_cast<int>(strlen(a.name))); d; d = d->next) {
      (d->scalarOrStep ? with : without).insert(d->argCount);
      EXPECT_EQ(d->flags & (FUNC_UTF8 | FUNC_BUILTIN), FUNC_UTF8 | FUNC_BUILTIN) << a.name;
    }
    EXPECT_EQ(with, a.withCallback) << a.name;
    EXPECT_EQ(without, a.without) << a.name;
  }
  EXPECT_EQ(tavrin3CoreFunctions().size(), 69u);
  auto flagsOf = [](const char* name, int argc) { return findBuiltin(name, argc)->flags; };
  EXPECT_TRUE(flagsOf("random", 0) == (FUNC_UTF8 | FUNC_BUILTIN));  // not constant
  EXPECT_TRUE(flagsOf("load_extension", 1) & FUNC_DIRECT_ONLY);
  EXPECT_TRUE(flagsOf("load_extension", 1) & FUNC_UNSAFE);
  EXPECT_TRUE(flagsOf("glob", 2) & FUNC_CASE_SENSITIVE);
  EXPECT_FALSE(flagsOf("like", 2) & FUNC_CASE_SENSITIVE);
  EXPECT_TRUE(flagsOf("count", 0) & FUNC_COUNT);
  EXPECT_TRUE(flagsOf("min", 1) & FUNC_MIN_MAX);
  EXPECT_TRUE(flagsOf("min", -1) & FUNC_CONSTANT);
  EXPECT_TRUE(flagsOf("length", 1) & FUNC_LENGTH);
  EXPECT_TRUE(flagsOf("typeof", 1) & FUNC_TYPEOF);
  EXPECT_TRUE(flagsOf("iif", 3) & FUNC_INLINE);
  EXPECT_TRUE(flagsOf("tavrin_version", 0) & FUNC_SLOW_CHANGE);
  EXPECT_EQ(reinterpret_cast<intptr_t>(findBuiltin("iif", 3)->userData), 5);
  EXPECT_EQ(reinterpret_cast<intptr_t>(findBuiltin("likely", 1)->userData), 99);
  EXPECT_NE(findBuiltin("sum", 1)->inverse, nullptr);
  EXPECT_EQ(findBuiltin("min", 1)->inverse, nullptr);
}

}  // namespace
