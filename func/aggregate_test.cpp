#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "func/func_test_support.h"
#include "test/support/fault_malloc.h"

namespace {

using namespace functest;

using Rows = std::vector<std::vector<V>>;

TEST(Aggregates, SumTotalAvgAndCount) {
  TestDb t;
  struct Case {
    const char* name;
    Rows rows;
    std::string want;
    int argc = 1;
  };
  const Case cases[] = {
      {"sum", {{integer(1)}, {integer(2)}, {integer(3)}}, "int 6"},
      {"sum", {{integer(1)}, {real(2.5)}}, "real 3.5"},
      {"sum", {{text("3")}, {text("4")}}, "int 7"},  // numeric affinity first
      {"sum", {{text("abc")}}, "real 0"},
      {"sum", {}, "null"},
      {"sum", {{null()}, {null()}}, "null"},
      {"sum", {{integer(INT64_MAX)}, {integer(1)}}, error("integer overflow")},
      {"sum", {{integer(INT64_MAX)}, {integer(1)}, {integer(-1)}}, error("integer overflow")},
      {"sum", {{integer(INT64_MIN)}, {integer(INT64_MAX)}}, "int -1"},
      {"total", {}, "real 0"},
      {"total", {{integer(1)}, {integer(2)}}, "real 3"},
      {"total", {{integer(INT64_MAX)}, {integer(INT64_MAX)}}, "real 1.8446744073709552e+19"},
      {"avg", {{integer(1)}, {integer(2)}}, "real 1.5"},
      {"avg", {{integer(1)}, {integer(2)}, {integer(4)}}, "real 2.3333333333333335"},
      {"avg", {{null()}}, "null"},
      {"avg", {}, "null"},
      {"count", {{}, {}, {}}, "int 3", 0},
      {"count", {{integer(1)}, {null()}, {text("")}}, "int 2"},
      {"count", {}, "int 0"},
      {"count", {}, "int 0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aggregate(&t.db, c.name, c.rows, c.argc), c.want) << c.name;
  }
}

// The best value so far is kept on ties; every row that does not replace it asks the caller to
// skip loading the other columns.
TEST(Aggregates, MinMaxKeepTheFirstOfEqualValues) {
  TestDb t;
  EXPECT_EQ(aggregate(&t.db, "min", {{integer(3)}, {integer(1)}, {integer(2)}}), "int 1");
  EXPECT_EQ(aggregate(&t.db, "max", {{integer(3)}, {integer(1)}, {integer(2)}}), "int 3");
  EXPECT_EQ(aggregate(&t.db, "max", {{integer(1)}, {real(1.0)}}), "int 1");
  EXPECT_EQ(aggregate(&t.db, "min", {{integer(1)}, {real(1.0)}}), "int 1");
  EXPECT_EQ(aggregate(&t.db, "min", {{null()}, {integer(2)}, {null()}}), "int 2");
  EXPECT_EQ(aggregate(&t.db, "max", {{text("b")}, {integer(9)}, {blob("a")}}), "blob X'61'");
  EXPECT_EQ(aggregate(&t.db, "max", {{null()}}), "null");
  EXPECT_EQ(aggregate(&t.db, "min", {}), "null");

  Call c(&t.db, findBuiltin("max", 1));
  struct Step {
    V v;
    bool skip;
  };
  const Step steps[] = {{null(), false}, {integer(5), false}, {integer(3), true}, {null(), true},
                        {integer(5), true}, {integer(7), false}};
  for (const Step& s : steps) {
    EXPECT_EQ(c.step({s.v}), "");
    EXPECT_EQ(c.lastSkip(), s.skip);
  }
  EXPECT_EQ(c.value(), "int 7");
  EXPECT_EQ(c.final(), "int 7");
}

// The kept text is the accumulator's own copy: the argument cell may change afterwards.
TEST(Aggregates, MinKeepsItsOwnCopyOfText) {
  TestDb t;
  FunctionDef* def = findBuiltin("min", 1);
  Call c(&t.db, def);
  Mem arg;
  tavrin3VdbeMemInit(&arg, &t.db, MEM_Null);
  setValue(&arg, text("middle"));
  tavrin3_value* argv[1] = {&arg};
  def->scalarOrStep(c.ctx(), 1, argv);
  setValue(&arg, text("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"));
  tavrin3VdbeMemRelease(&arg);
  EXPECT_EQ(c.final(), "text 'middle'");
}

TEST(Aggregates, GroupConcatSeparators) {
  TestDb t;
  EXPECT_EQ(aggregate(&t.db, "group_concat", {{text("a")}, {null()}, {text("b")}}), "text 'a,b'");
  EXPECT_EQ(aggregate(&t.db, "group_concat", {{null()}, {null()}}), "null");
  EXPECT_EQ(aggregate(&t.db, "group_concat", {{integer(1)}, {real(2.5)}, {blob("x")}}), "text '1,2.5,x'");
  // An empty value is still a value: both separators around it are written.
  EXPECT_EQ(aggregate(&t.db, "group_concat", {{text("a"), text(",")}, {text(""), text(",")}, {text("b"), text(",")}}, 2),
            "text 'a,,b'");
  EXPECT_EQ(aggregate(&t.db, "group_concat", {{text(""), text(",")}, {text(""), text(",")}}, 2), "text ','");
  EXPECT_EQ(aggregate(&t.db, "group_concat", {{text(""), text("")}, {text(""), text("")}}, 2), "text ''");
  EXPECT_EQ(aggregate(&t.db, "group_concat", {{text("a"), text("-")}, {text("b"), text("++")}, {text("c"), null()}}, 2),
            "text 'a++bc'");
}

// As a window function: values leave the frame from the front with the separator after them.
TEST(Aggregates, GroupConcatInverseRemovesTheOldestValue) {
  TestDb t;
  {
    Call c(&t.db, findBuiltin("group_concat", 2));
    EXPECT_EQ(c.step({text("a"), text("-")}), "");
    EXPECT_EQ(c.step({text("b"), text("++")}), "");
    EXPECT_EQ(c.step({text("c"), text("***")}), "");
    EXPECT_EQ(c.value(), "text 'a++b***c'");
    EXPECT_EQ(c.step({text("a"), text("-")}, true), "");
    EXPECT_EQ(c.value(), "text 'b***c'");
    EXPECT_EQ(c.step({text("b"), text("++")}, true), "");
    EXPECT_EQ(c.value(), "text 'c'");
    EXPECT_EQ(c.step({text("d"), text("/")}), "");
    EXPECT_EQ(c.value(), "text 'c/d'");
    EXPECT_EQ(c.step({text("c"), text("***")}, true), "");
    EXPECT_EQ(c.step({text("d"), text("/")}, true), "");
    EXPECT_EQ(c.value(), "null");
    EXPECT_EQ(c.step({text("e"), text("/")}), "");
    EXPECT_EQ(c.value(), "text 'e'");
    EXPECT_EQ(c.final(), "text 'e'");
  }
  {
    // The frame ('', 'b') after 'a' left: the empty value keeps its separator.
    Call c(&t.db, findBuiltin("group_concat", 1));
    EXPECT_EQ(c.step({text("a")}), "");
    EXPECT_EQ(c.step({text("")}), "");
    EXPECT_EQ(c.step({text("a")}, true), "");
    EXPECT_EQ(c.step({text("b")}), "");
    EXPECT_EQ(c.value(), "text ',b'");
    EXPECT_EQ(c.final(), "text ',b'");
  }
  {
    // All-empty values: the current value is NULL, the final one the empty text.
    Call c(&t.db, findBuiltin("group_concat", 2));
    EXPECT_EQ(c.step({text(""), text("")}), "");
    EXPECT_EQ(c.step({text(""), text("")}), "");
    EXPECT_EQ(c.value(), "null");
    EXPECT_EQ(c.final(), "text ''");
  }
}

TEST(Aggregates, GroupConcatPastTheLengthLimit) {
  TestDb t;
  t.db.limits[TAVRIN_LIMIT_LENGTH] = 30;
  Call c(&t.db, findBuiltin("group_concat", 1));
  EXPECT_EQ(c.step({text("abcdefghij")}), "");
  EXPECT_EQ(c.step({text("abcdefghij")}), "");
  EXPECT_EQ(c.step({text("abcdefghij")}), "");
  EXPECT_EQ(c.value(), kTooBig);
  EXPECT_EQ(c.final(), kTooBig);
}

// Window frames: the inverse steps undo the steps with the same checked arithmetic.
TEST(Aggregates, InverseStepsOfSumAndCount) {
  TestDb t;
  {
    Call c(&t.db, findBuiltin("sum", 1));
    for (i64 v : {1, 2, 3}) {
      EXPECT_EQ(c.step({integer(v)}), "");
    }
    EXPECT_EQ(c.step({integer(1)}, true), "");
    EXPECT_EQ(c.value(), "int 5");
    EXPECT_EQ(c.step({null()}, true), "");
    EXPECT_EQ(c.value(), "int 5");
  }
  {
    Call c(&t.db, findBuiltin("sum", 1));
    EXPECT_EQ(c.step({integer(1)}), "");
    EXPECT_EQ(c.step({real(2.5)}), "");
    EXPECT_EQ(c.step({real(2.5)}, true), "");
    EXPECT_EQ(c.value(), "real 1");
  }
  {
    // -1, MAX, 1 sum to MAX; without the -1 the frame's sum is past the largest integer.
    Call c(&t.db, findBuiltin("sum", 1));
    for (i64 v : {INT64_C(-1), INT64_MAX, INT64_C(1)}) {
      EXPECT_EQ(c.step({integer(v)}), "");
    }
    EXPECT_EQ(c.value(), "int 9223372036854775807");
    EXPECT_EQ(c.step({integer(-1)}, true), "");
    EXPECT_EQ(c.value(), error("integer overflow"));
  }
  {
    Call c(&t.db, findBuiltin("avg", 1));
    for (i64 v : {2, 4, 9}) {
      EXPECT_EQ(c.step({integer(v)}), "");
    }
    EXPECT_EQ(c.step({integer(2)}, true), "");
    EXPECT_EQ(c.value(), "real 6.5");
  }
  {
    Call c(&t.db, findBuiltin("count", 1));
    EXPECT_EQ(c.step({integer(1)}), "");
    EXPECT_EQ(c.step({null()}), "");
    EXPECT_EQ(c.step({integer(2)}), "");
    EXPECT_EQ(c.step({null()}, true), "");
    EXPECT_EQ(c.value(), "int 2");
    EXPECT_EQ(c.step({integer(1)}, true), "");
    EXPECT_EQ(c.final(), "int 1");
  }
}

// Out of memory in any allocation of group_concat and min() is reported, and nothing leaks.
TEST(Aggregates, OutOfMemory) {
  fault_malloc::runUntilSuccess([] {
    TestDb t;
    Call c(&t.db, findBuiltin("group_concat", 2));
    for (const char* sep : {"-", "++", "***", "-"}) {
      std::string err = c.step({text("value"), text(sep)});
      if (!err.empty()) return TAVRIN_NO_MEMORY;
    }
    std::string out = c.final();
    if (out.rfind("error 7", 0) == 0) return TAVRIN_NO_MEMORY;
    EXPECT_EQ(out, "text 'value++value***value-value'");
    return TAVRIN_OK;
  });
  fault_malloc::runUntilSuccess([] {
    TestDb t;
    Call c(&t.db, findBuiltin("min", 1));
    if (!c.step({text("some text long enough to be copied")}).empty()) return TAVRIN_NO_MEMORY;
    std::string out = c.final();
    if (out.rfind("error 7", 0) == 0) return TAVRIN_NO_MEMORY;
    return TAVRIN_OK;
  });
}

}  // namespace
