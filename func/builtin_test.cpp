#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "func/function.h"
#include "func/func_test_support.h"

namespace {

FunctionDef def(const char* name, int argCount) {
  FunctionDef d{};
  d.name = name;
  d.argCount = static_cast<i8>(argCount);
  d.flags = FUNC_UTF8 | FUNC_BUILTIN;
  return d;
}

// Puts the start-up registrations back after a test rebuilt the table from its own records.
class BuiltinTable : public testing::Test {
 protected:
  void SetUp() override { tavrin3ClearBuiltinFuncs(); }
  void TearDown() override { tavrin3RegisterBuiltinFunctions(); }

  FunctionDef* find(const char* name) { return tavrin3BuiltinFunctionFind(name, static_cast<int>(strlen(name))); }
  // Walks the same-name chain in link order, so comparing the result checks the order as well as
  // the members.
  static std::vector<int> arities(const FunctionDef* d) {
    std::vector<int> out;
    for (; d != nullptr; d = d->next) out.push_back(d->argCount);
    return out;
  }
};

TEST_F(BuiltinTable, LookupIgnoresLetterCase) {
  static FunctionDef defs[] = {def("upper", 1), def("lower", 1), def("abs", 1)};
  tavrin3InsertBuiltinFuncs(defs);
  for (const char* name : {"upper", "UPPER", "Upper", "uPPER"}) {
    EXPECT_EQ(find(name), &defs[0]) << name;
  }
  EXPECT_EQ(find("LOWER"), &defs[1]);
  EXPECT_EQ(find("ABS"), &defs[2]);
  EXPECT_EQ(find("uppe"), nullptr);
  EXPECT_EQ(find("upperx"), nullptr);
  EXPECT_EQ(find(""), nullptr);
  EXPECT_EQ(tavrin3BuiltinFunctionFind("upper(x)", 5), &defs[0]);  // only nameLen bytes count
  EXPECT_EQ(tavrin3BuiltinFunctionFind(nullptr, 0), nullptr);
  EXPECT_EQ(tavrin3BuiltinBucket("UPPER", 5), tavrin3BuiltinBucket("upper", 5));
  EXPECT_EQ(tavrin3BuiltinBucket("upper", 5), (5 + 'u') % 23);
}

TEST_F(BuiltinTable, VariantsChainAfterTheFirstDefinition) {
  // "abc" and "ba" share a bucket: (3 + 'a') % 23 == (2 + 'b') % 23.
  ASSERT_EQ(tavrin3BuiltinBucket("abc", 3), tavrin3BuiltinBucket("ba", 2));
  // The second "abc" goes behind the first, giving 1, 2; the third is again placed directly behind
  // the first, giving 1, -1, 2. The "ba" records in the same bucket must not join that chain.
  static FunctionDef defs[] = {def("abc", 1), def("ba", 0), def("abc", 2), def("abc", -1), def("ba", 3)};
  tavrin3InsertBuiltinFuncs(defs);
  EXPECT_EQ(find("abc"), &defs[0]);
  EXPECT_EQ(arities(find("abc")), (std::vector<int>{1, -1, 2}));  // each new one right after the first
  EXPECT_EQ(find("BA"), &defs[1]);
  EXPECT_EQ(arities(find("ba")), (std::vector<int>{0, 3}));
}

// Clearing empties only the bucket heads, so the records keep their old links into the next round.
// Insertion has to overwrite next: if max(1) still pointed to max(-1), inserting max(-1) again
// would link it to itself and the walk would never end.
TEST_F(BuiltinTable, RegisteringAgainRebuildsTheSameChains) {
  static FunctionDef defs[] = {def("max", 1), def("max", -1), def("min", 1), def("min", -1)};
  for (int round = 0; round < 3; round++) {
    tavrin3ClearBuiltinFuncs();
    tavrin3InsertBuiltinFuncs(defs);
    EXPECT_EQ(arities(find("max")), (std::vector<int>{1, -1})) << round;
    EXPECT_EQ(arities(find("MIN")), (std::vector<int>{1, -1})) << round;
  }
}

// The scoring of a call against the core table: a fixed count beats any count, and the entries
// without an implementation make such calls find nothing, while a search by name alone finds
// the variadic definition that reports the argument count.
TEST(CoreLookup, ScoresPreferTheExactArgumentCount) {
  auto find = [](const char* name, int argc) { return tavrin3FindBuiltinFunction(name, static_cast<int>(strlen(name)), argc, 1); };
  ASSERT_NE(find("substr", 2), nullptr);
  EXPECT_EQ(find("substr", 2)->argCount, 2);
  EXPECT_EQ(find("substr", 3)->argCount, 3);
  EXPECT_EQ(find("substr", 1), nullptr);
  EXPECT_EQ(find("min", 1)->argCount, 1);
  EXPECT_NE(find("min", 1)->final, nullptr);
  EXPECT_EQ(find("min", 2)->argCount, -1);
  EXPECT_EQ(find("min", 0), nullptr);
  EXPECT_EQ(find("coalesce", 1), nullptr);
  EXPECT_EQ(find("coalesce", 0), nullptr);
  EXPECT_EQ(find("coalesce", 3)->argCount, -1);
  EXPECT_EQ(find("coalesce", -2)->argCount, -1);  // by name alone: the one with an implementation
  EXPECT_EQ(find("min", -2)->scalarOrStep != nullptr, true);
  EXPECT_EQ(find("nosuch", 1), nullptr);
  EXPECT_EQ(find("UPPER", 1), find("upper", 1));
  FunctionDef utf16{};
  utf16.argCount = 1;
  utf16.flags = FUNC_UTF16LE;
  EXPECT_EQ(tavrin3FunctionScore(&utf16, 1, FUNC_UTF16LE), 6);
  EXPECT_EQ(tavrin3FunctionScore(&utf16, 1, FUNC_UTF16BE), 5);
  EXPECT_EQ(tavrin3FunctionScore(&utf16, 1, FUNC_UTF8), 4);
  utf16.argCount = -1;
  EXPECT_EQ(tavrin3FunctionScore(&utf16, 7, FUNC_UTF16LE), 3);
  EXPECT_EQ(tavrin3FunctionScore(&utf16, -2, FUNC_UTF8), 0);
}

// After PRAGMA case_sensitive_like the connection has its own like() definitions, which the
// lookup scores before the built-in ones; other names have none.
TEST(CoreLookup, ConnectionLikeDefinitions) {
  functest::TestDb t;
  EXPECT_EQ(tavrin3ConnectionFunctions(&t.db, "like", 4), nullptr);
  tavrin3RegisterLikeFunctions(&t.db, true);
  FunctionDef* own = tavrin3ConnectionFunctions(&t.db, "LIKE", 4);
  ASSERT_EQ(own, &t.db.likeFuncs[0]);
  EXPECT_EQ(tavrin3BestFunction(own, 2, TAVRIN_UTF8, nullptr), &t.db.likeFuncs[0]);
  EXPECT_EQ(tavrin3BestFunction(own, 3, TAVRIN_UTF8, nullptr), &t.db.likeFuncs[1]);
  EXPECT_EQ(tavrin3BestFunction(own, 4, TAVRIN_UTF8, nullptr), nullptr);
  EXPECT_EQ(tavrin3ConnectionFunctions(&t.db, "glob", 4), nullptr);
  EXPECT_EQ(tavrin3ConnectionFunctions(&t.db, "likex", 5), nullptr);
  EXPECT_EQ(tavrin3ConnectionFunctions(nullptr, "like", 4), nullptr);
}

}  // namespace
