#include <gtest/gtest.h>

#include <string>

#include "func/func_test_support.h"
#include "test/support/fault_malloc.h"
#include "vm/opcodes.h"

namespace {

using namespace functest;

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

int compare(int (*fn)(void*, int, const void*, int, const void*), const std::string& a, const std::string& b) {
  return sign(fn(nullptr, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data()));
}

TEST(Collations, CompareFunctions) {
  struct Case {
    std::string a, b;
    int binary, nocase, rtrim;
  };
  const Case cases[] = {
      {"abc", "abd", -1, -1, -1},
      {"ab", "abc", -1, -1, -1},
      {"abc", "abc", 0, 0, 0},
      {"ABC", "abc", -1, 0, -1},
      {"abc", "ABD", 1, -1, 1},
      {"[", "A", 1, -1, 1},  // NOCASE compares the lower-case forms: '[' < 'a'
      {"\xc3\x84", "\xc3\xa4", -1, -1, -1},  // only ASCII letters fold
      {"abc  ", "abc", 1, 1, 0},
      {"abc \t", "abc", 1, 1, 1},
      {"a ", "a b", -1, -1, -1},
      {"", "", 0, 0, 0},
      {"", " ", -1, -1, 0},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1, 0, -1},  // NOCASE stops at a zero byte
      {std::string("a\0b", 3), std::string("a\0", 2), 1, 1, 1},  // ...then the lengths decide
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare(tavrin3BinCollFunc, c.a, c.b), c.binary) << c.a << " / " << c.b;
    EXPECT_EQ(compare(tavrin3NocaseCollFunc, c.a, c.b), c.nocase) << c.a << " / " << c.b;
    EXPECT_EQ(compare(tavrin3RtrimCollFunc, c.a, c.b), c.rtrim) << c.a << " / " << c.b;
  }
}

TEST(Collations, RegisteredAtOpen) {
  TestDb t;
  ASSERT_EQ(tavrin3RegisterBuiltinCollations(&t.db), TAVRIN_OK);
  struct Case {
    const char* name;
    u8 enc;
    int (*want)(void*, int, const void*, int, const void*);
  };
  const Case cases[] = {
      {"BINARY", TAVRIN_UTF8, tavrin3BinCollFunc},     {"binary", TAVRIN_UTF16LE, tavrin3BinCollFunc},
      {"Binary", TAVRIN_UTF16BE, tavrin3BinCollFunc},  {"NOCASE", TAVRIN_UTF8, tavrin3NocaseCollFunc},
      {"nocase", TAVRIN_UTF16LE, nullptr},             {"RTRIM", TAVRIN_UTF8, tavrin3RtrimCollFunc},
      {"rtrim", TAVRIN_UTF16BE, nullptr},
  };
  for (const Case& c : cases) {
    CollSeq* coll = tavrin3FindCollSeq(&t.db, c.enc, c.name, false);
    ASSERT_NE(coll, nullptr) << c.name;
    EXPECT_EQ(coll->compare, c.want) << c.name << " " << int(c.enc);
    EXPECT_EQ(coll->encoding, c.enc);
    EXPECT_EQ(coll->userData, nullptr);
  }
  EXPECT_STREQ(tavrin3FindCollSeq(&t.db, TAVRIN_UTF8, "nocase", false)->name, "NOCASE");
  EXPECT_EQ(tavrin3FindCollSeq(&t.db, TAVRIN_UTF8, nullptr, false), tavrin3FindCollSeq(&t.db, TAVRIN_UTF8, "BINARY", false));
  EXPECT_EQ(tavrin3FindCollSeq(&t.db, TAVRIN_UTF8, "nosuch", false), nullptr);
  CollSeq* made = tavrin3FindCollSeq(&t.db, TAVRIN_UTF16BE, "nosuch", true);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->compare, nullptr);
  EXPECT_EQ(made->encoding, TAVRIN_UTF16BE);
  EXPECT_EQ(tavrin3FindCollSeq(&t.db, TAVRIN_UTF8, "NOSUCH", false), made - 2);
}

int destroyed = 0;
void countDestroy(void*) { destroyed++; }
int reverse(void*, int na, const void* a, int nb, const void* b) { return -tavrin3BinCollFunc(nullptr, na, a, nb, b); }

// Replacing a sequence of one encoding releases the old user data once; other encodings keep
// theirs until the connection clears its registry.
TEST(Collations, ReplacingCallsTheDestructor) {
  destroyed = 0;
  {
    TestDb t;
    int first = 1, second = 2, other = 3;
    ASSERT_EQ(tavrin3InstallCollSeq(&t.db, "mine", TAVRIN_UTF8, &first, reverse, countDestroy), TAVRIN_OK);
    ASSERT_EQ(tavrin3InstallCollSeq(&t.db, "mine", TAVRIN_UTF16LE, &other, reverse, countDestroy), TAVRIN_OK);
    EXPECT_EQ(destroyed, 0);
    ASSERT_EQ(tavrin3InstallCollSeq(&t.db, "MINE", TAVRIN_UTF8, &second, tavrin3BinCollFunc, countDestroy), TAVRIN_OK);
    EXPECT_EQ(destroyed, 1);
    CollSeq* coll = tavrin3FindCollSeq(&t.db, TAVRIN_UTF8, "mine", false);
    EXPECT_EQ(coll->userData, &second);
    EXPECT_EQ(coll->compare, tavrin3BinCollFunc);
    ASSERT_EQ(tavrin3InstallCollSeq(&t.db, "mine", TAVRIN_UTF16LE | TAVRIN_UTF16_ALIGNED, &other, reverse, nullptr),
              TAVRIN_OK);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(tavrin3FindCollSeq(&t.db, TAVRIN_UTF16LE, "mine", false)->encoding, TAVRIN_UTF16LE | TAVRIN_UTF16_ALIGNED);
  }
  EXPECT_EQ(destroyed, 3);  // the UTF-8 record, at clear
}

TEST(Collations, RegistrationUnderAllocationFailures) {
  fault_malloc::runUntilSuccess([] {
    TestDb t;
    return tavrin3RegisterBuiltinCollations(&t.db);
  });
}

// min/max and nullif compare through the sequence the call passes; without one, BINARY.
TEST(Collations, FunctionsCompareWithoutASequenceAsBinary) {
  TestDb t;
  EXPECT_EQ(call(&t.db, "max", {text("a"), text("B")}), "text 'a'");
  EXPECT_EQ(aggregate(&t.db, "min", {{text("b")}, {text("B")}, {text("a")}}), "text 'B'");
  EXPECT_EQ(call(&t.db, "nullif", {text("x "), text("x")}), "text 'x '");
}

// The sequence comes from the CollSeq instruction just before the call.
TEST(Collations, FunctionsCompareWithThePassedSequence) {
  TestDb t;
  ASSERT_EQ(tavrin3RegisterBuiltinCollations(&t.db), TAVRIN_OK);
  VdbeInstruction ops[2] = {};
  ops[0].opcode = OP_CollSeq;
  ops[0].p4type = P4_COLLSEQ;
  ops[0].p4.coll = tavrin3FindCollSeq(&t.db, TAVRIN_UTF8, "NOCASE", false);
  Vdbe v{};
  v.connection = &t.db;
  v.instructions = ops;
  v.instructionCount = 2;
  auto run = [&](const char* name, const std::vector<V>& args) {
    Call c(&t.db, findBuiltin(name, static_cast<int>(args.size())));
    c.ctx()->vdbe = &v;
    c.ctx()->instructionIndex = 1;
    return c.scalar(args);
  };
  EXPECT_EQ(run("max", {text("a"), text("B")}), "text 'B'");
  EXPECT_EQ(run("min", {text("a"), text("A")}), "text 'A'");  // equal: the later one
  EXPECT_EQ(run("max", {text("a"), text("A")}), "text 'a'");  // equal: the earlier one
  EXPECT_EQ(run("nullif", {text("abc"), text("ABC")}), "null");
  {
    Call c(&t.db, findBuiltin("max", 1));
    c.ctx()->vdbe = &v;
    c.ctx()->instructionIndex = 1;
    EXPECT_EQ(c.step({text("b")}), "");
    EXPECT_EQ(c.step({text("B")}), "");
    EXPECT_TRUE(c.lastSkip());
    EXPECT_EQ(c.step({text("C")}), "");
    EXPECT_EQ(c.final(), "text 'C'");
  }
  ops[0].opcode = OP_Noop;
  EXPECT_EQ(run("max", {text("a"), text("B")}), "text 'a'");
}

}  // namespace
