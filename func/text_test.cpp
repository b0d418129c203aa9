#include <gtest/gtest.h>

#include <limits>

#include <random>
#include <string>
#include <vector>

#include "func/func_test_support.h"
#include "test/support/fault_malloc.h"

namespace {

using namespace functest;

struct Case {
  const char* name;
  std::vector<V> args;
  std::string want;
};

void runCases(tavrin3_db* db, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string args;
    for (const V& v : c.args) args += (v.kind == V::kText || v.kind == V::kBlob ? v.s : std::to_string(v.i)) + ",";
    EXPECT_EQ(call(db, c.name, c.args), c.want) << c.name << "(" << args << ")";
  }
}

TEST(TextFunctions, LengthCountsCharactersUpToAZeroByte) {
  TestDb t;
  runCases(&t.db, {
                      {"length", {text("abc")}, "int 3"},
                      {"length", {text("h\xc3\xa4ll")}, "int 4"},
                      {"length", {text(std::string("a\0b", 3))}, "int 1"},
                      {"length", {text("")}, "int 0"},
                      {"length", {text("\x80\x80")}, "int 2"},  // stray continuation bytes stand alone
                      {"length", {blob(std::string("\0\1\0", 3))}, "int 3"},
                      {"length", {zeroblob(5)}, "int 5"},
                      {"length", {integer(-123)}, "int 4"},
                      {"length", {real(-1.5)}, "int 4"},
                      {"length", {null()}, "null"},
                  });
}

TEST(TextFunctions, InstrCountsCharactersForTextAndBytesForBlobs) {
  TestDb t;
  runCases(&t.db, {
                      {"instr", {text("abcabc"), text("ca")}, "int 3"},
                      {"instr", {text("abc"), text("")}, "int 1"},
                      {"instr", {text("abc"), text("d")}, "int 0"},
                      {"instr", {text("abc"), text("abcd")}, "int 0"},
                      {"instr", {text(""), text("a")}, "int 0"},
                      {"instr", {text("h\xc3\xa4" "b"), text("b")}, "int 3"},
                      {"instr", {blob("\x01\x02\x03"), blob("\x02\x03")}, "int 2"},
                      {"instr", {blob("\xc3\xa4" "b"), blob("b")}, "int 3"},  // bytes, not characters
                      {"instr", {blob("abc"), text("c")}, "int 3"},
                      {"instr", {integer(12345), integer(34)}, "int 3"},
                      {"instr", {null(), text("a")}, "null"},
                      {"instr", {text("a"), null()}, "null"},
                  });
}

TEST(TextFunctions, SubstrFollowsTheStartAndLengthRules) {
  TestDb t;
  runCases(&t.db, {
                      {"substr", {text("hello"), integer(0), integer(2)}, "text 'h'"},
                      {"substr", {text("hello"), integer(-3)}, "text 'llo'"},
                      {"substr", {text("hello"), integer(3), integer(-2)}, "text 'he'"},
                      {"substr", {text("hello"), integer(-1), integer(-2)}, "text 'll'"},
                      {"substr", {text("hello"), integer(2)}, "text 'ello'"},
                      {"substr", {text("hello"), integer(2), integer(3)}, "text 'ell'"},
                      {"substr", {text("hello"), integer(2), integer(0)}, "text ''"},
                      {"substr", {text("hello"), integer(10)}, "text ''"},
                      {"substr", {text("hello"), integer(-10), integer(3)}, "text ''"},
                      {"substr", {text("hello"), integer(-7), integer(4)}, "text 'he'"},
                      {"substr", {text("hello"), integer(0)}, "text 'hello'"},
                      {"substr", {text("hello"), integer(4294967297LL)}, "text 'hello'"},  // low 32 bits: 1
                      {"substr", {text("hello"), integer(2), integer(-4294967295LL)}, "text 'e'"},  // length 1
                      {"substr", {text("h\xc3\xa4ll"), integer(2), integer(2)}, "text '\xc3\xa4l'"},
                      {"substr", {integer(12345), integer(2), integer(3)}, "text '234'"},
                      {"substr", {blob("\x01\x02\x03\x04"), integer(2), integer(2)}, "blob X'0203'"},
                      {"substr", {blob("\x01\x02"), integer(5)}, "blob X''"},
                      {"substr", {blob(""), integer(1)}, "blob X''"},
                      {"substr", {blob("\x01\x02\x03"), integer(-1)}, "blob X'03'"},
                      {"substring", {text("hello"), integer(2), integer(2)}, "text 'el'"},
                      {"substr", {null(), integer(1)}, "null"},
                      {"substr", {text("a"), null()}, "null"},
                      {"substr", {text("abc"), integer(1), null()}, "null"},
                  });
}

TEST(TextFunctions, TrimRemovesCharactersOfTheSet) {
  TestDb t;
  runCases(&t.db, {
                      {"trim", {text("  ab  ")}, "text 'ab'"},
                      {"ltrim", {text("  ab  ")}, "text 'ab  '"},
                      {"rtrim", {text("  ab  ")}, "text '  ab'"},
                      {"trim", {text("xxabyx"), text("xy")}, "text 'ab'"},
                      {"trim", {text("abc"), text("")}, "text 'abc'"},
                      {"trim", {text("\xc3\xa4\xc3\xa4" "b\xc3\xa4"), text("\xc3\xa4")}, "text 'b'"},
                      {"ltrim", {integer(1123), text("1")}, "text '23'"},
                      {"trim", {text("   ")}, "text ''"},
                      {"trim", {null()}, "null"},
                      {"trim", {text("a"), null()}, "null"},
                  });
}

TEST(TextFunctions, ReplaceEveryOccurrence) {
  TestDb t;
  runCases(&t.db, {
                      {"replace", {text("abcabc"), text("b"), text("xx")}, "text 'axxcaxxc'"},
                      {"replace", {text("aaaa"), text("aa"), text("b")}, "text 'bb'"},
                      {"replace", {text("abc"), text("abc"), text("")}, "text ''"},
                      {"replace", {text("aaaaaaaaa"), text("a"), text("bcd")},
                       "text 'bcdbcdbcdbcdbcdbcdbcdbcdbcd'"},
                      {"replace", {text("ab"), text("abc"), text("x")}, "text 'ab'"},
                      {"replace", {text("abc"), text(""), text("x")}, "text 'abc'"},
                      {"replace", {integer(123), text(""), text("x")}, "int 123"},  // unchanged, type kept
                      {"replace", {integer(123), text("2"), text("x")}, "text '1x3'"},
                      {"replace", {null(), text("a"), text("b")}, "null"},
                      {"replace", {text("a"), null(), text("b")}, "null"},
                      {"replace", {text("a"), text("a"), null()}, "null"},
                  });
}

TEST(TextFunctions, CaseHexUnicodeAndChar) {
  TestDb t;
  runCases(&t.db, {
                      {"upper", {text("abc\xc3\xa4Z1")}, "text 'ABC\xc3\xa4Z1'"},
                      {"lower", {text("ABC\xc3\x84z")}, "text 'abc\xc3\x84z'"},
                      {"upper", {integer(12)}, "text '12'"},
                      {"upper", {null()}, "null"},
                      {"hex", {text("abc")}, "text '616263'"},
                      {"hex", {blob(std::string("\0\xff", 2))}, "text '00FF'"},
                      {"hex", {real(1.5)}, "text '312E35'"},
                      {"hex", {null()}, "text ''"},
                      {"unicode", {text("\xc3\xa4x")}, "int 228"},
                      {"unicode", {text("A")}, "int 65"},
                      {"unicode", {text("\xc0\x80")}, "int 65533"},      // overlong
                      {"unicode", {text("\xed\xa0\x80")}, "int 65533"},  // surrogate
                      {"unicode", {text("\xef\xbf\xbf")}, "int 65533"},  // U+FFFF
                      {"unicode", {text("")}, "null"},
                      {"unicode", {null()}, "null"},
                      {"char", {integer(72), integer(105)}, "text 'Hi'"},
                      {"char", {integer(0x10FFFF)}, "text '\xf4\x8f\xbf\xbf'"},
                      {"char", {integer(-1)}, "text '\xef\xbf\xbd'"},
                      {"char", {integer(0x110000)}, "text '\xef\xbf\xbd'"},
                      {"char", {}, "text ''"},
                      {"char", {null(), text("x"), integer(65)}, std::string("text '\0\0A'", 10)},
                  });
}

TEST(TextFunctions, QuoteWritesLiterals) {
  TestDb t;
  runCases(&t.db, {
                      {"quote", {null()}, "text 'NULL'"},
                      {"quote", {integer(-9223372036854775807LL - 1)}, "text '-9223372036854775808'"},
                      {"quote", {text("it's")}, "text ''it''s''"},
                      {"quote", {text("")}, "text ''''"},
                      {"quote", {blob("\xab\xcd")}, "text 'X'ABCD''"},
                      {"quote", {blob("")}, "text 'X'''"},
                      {"quote", {real(0.1)}, "text '0.1'"},
                      {"quote", {real(1.0)}, "text '1.0'"},
                      // 15 digits read back as another double: twenty digits then.
                      {"quote", {real(0.1 + 0.2)}, "text '3.00000000000000044409e-01'"},
                  });
}

TEST(TextFunctions, PrintfTakesSqlArguments) {
  TestDb t;
  runCases(&t.db, {
                      {"printf", {text("%d-%s"), integer(5), text("x")}, "text '5-x'"},
                      {"printf", {text("%5.2f|%-3d|"), real(3.14159), integer(7)}, "text ' 3.14|7  |'"},
                      {"printf", {text("%q"), text("it's")}, "text 'it''s'"},
                      {"printf", {text("%Q %Q"), text("a"), null()}, "text ''a' NULL'"},
                      {"printf", {text("%d %s|")}, "text '0 |'"},  // missing arguments
                      {"printf", {text("%d"), text("12abc")}, "text '12'"},
                      {"printf", {text("%.3c"), text("\xc3\xa4z")}, "text '\xc3\xa4\xc3\xa4\xc3\xa4'"},
                      {"printf", {text("")}, "text ''"},
                      {"printf", {text("abc")}, "text 'abc'"},
                      {"format", {text("%x"), integer(255)}, "text 'ff'"},
                      {"printf", {null(), integer(1)}, "null"},
                      {"printf", {}, "null"},
                      {"printf", {text("%.*c"), integer(2000000000), text("x")}, kTooBig},
                  });
}

TEST(TextFunctions, BlobsOfZerosAndRandomBytes) {
  TestDb t;
  runCases(&t.db, {
                      {"zeroblob", {integer(3)}, "blob X'000000'"},
                      {"zeroblob", {integer(-5)}, "blob X''"},
                      {"zeroblob", {null()}, "blob X''"},
                      {"zeroblob", {real(1e12)}, kTooBig},
                      {"randomblob", {real(2e9)}, kTooBig},
                      {"typeof", {integer(1)}, "text 'integer'"},
                      {"typeof", {real(1.0)}, "text 'real'"},
                      {"typeof", {text("1")}, "text 'text'"},
                      {"typeof", {zeroblob(2)}, "text 'blob'"},
                      {"typeof", {null()}, "text 'null'"},
                      {"subtype", {integer(1)}, "int 0"},
                  });
  for (auto [n, want] : {std::pair{4LL, 4}, {0LL, 1}, {-3LL, 1}}) {
    FunctionDef* def = findBuiltin("randomblob", 1);
    Call c(&t.db, def);
    std::string got = c.scalar({integer(n)});
    EXPECT_EQ(got.size(), std::string("blob X''").size() + 2 * static_cast<size_t>(want)) << got;
  }
}

// Sizes past the length limit fail before anything is allocated for them.
TEST(TextFunctions, TooBigResultsAreRefused) {
  TestDb t;
  t.db.limits[TAVRIN_LIMIT_LENGTH] = 100;
  const std::string fifty(50, 'a');
  runCases(&t.db, {
                      {"replace", {text(fifty), text("a"), text("bb")}, "text '" + std::string(100, 'b') + "'"},
                      {"replace", {text(fifty), text("a"), text("bbb")}, kTooBig},
                      {"replace", {text(std::string(100, 'a')), text("a"), text("b")}, kTooBig},
                      {"upper", {text(std::string(99, 'a'))}, "text '" + std::string(99, 'A') + "'"},
                      {"upper", {text(std::string(100, 'a'))}, kTooBig},
                      {"hex", {text(std::string(50, 'a'))}, kTooBig},
                      {"zeroblob", {integer(101)}, kTooBig},
                      {"zeroblob", {integer(100)}, "blob X'" + std::string(200, '0') + "'"},
                      {"randomblob", {integer(101)}, kTooBig},
                      {"printf", {text("%.*c"), integer(101), text("x")}, kTooBig},
                      // The builder's limit counts the terminator: 99 bytes of text at most.
                      {"printf", {text("%.*c"), integer(99), text("x")}, "text '" + std::string(99, 'x') + "'"},
                      {"printf", {text("%.*c"), integer(-99), text("x")}, "text '" + std::string(99, 'x') + "'"},
                      {"printf", {text("%.*c"), integer(100), text("x")}, kTooBig},
                      {"printf", {text("ab%.*c"), integer(98), text("x")}, kTooBig},
                      {"printf", {text("%99d"), integer(1)}, "text '" + std::string(98, ' ') + "1'"},
                      {"printf", {text("%101d"), integer(1)}, kTooBig},
                      {"printf", {text("%.101s"), text("short")}, "text 'short'"},  // a cap, not a size
                      {"printf", {text("%.200f"), real(std::numeric_limits<double>::infinity())}, "text 'Inf'"},
                      {"quote", {text(std::string(99, 'a'))}, kTooBig},
                  });
}

// The formatting engine's own tables, with the arguments given as SQL values: integers read as
// 64 bits, reals and texts converted as each conversion asks.
TEST(TextFunctions, PrintfEngineTablesThroughSqlValues) {
  TestDb t;
  const std::vector<Case> cases = {
      {"printf", {text("%5d|%-5d|%05d"), integer(42), integer(42), integer(-42)}, "text '   42|42   |-0042'"},
      {"printf", {text("%+d|% d|%+ d|% +d"), integer(5), integer(5), integer(5), integer(5)}, "text '+5| 5| 5|+5'"},
      {"printf", {text("%.3d|%010.3d"), integer(7), integer(5)}, "text '007|0000000005'"},
      {"printf", {text("%,d|%,d|%,d|%,d"), integer(1234567), integer(-1234567), integer(123), integer(1234)},
       "text '1,234,567|-1,234,567|123|1,234'"},
      {"printf", {text("%#x|%#x|%#X|%#o|%o"), integer(0), integer(255), integer(255), integer(8), integer(8)},
       "text '0|0xff|0XFF|010|10'"},
      {"printf", {text("%*d|%*d|%.*d|%.*d"), integer(5), integer(1), integer(-5), integer(1), integer(3), integer(1),
                  integer(-3), integer(1)},
       "text '    1|1    |001|001'"},
      {"printf", {text("%r %r %r %r %r"), integer(1), integer(2), integer(3), integer(4), integer(11)},
       "text '1st 2nd 3rd 4th 11th'"},
      {"printf", {text("%f|%.2f|%10.2f|%-10.2f|%010.2f|%+.1f"), real(1.0), real(3.14159), real(3.14159),
                  real(3.14159), real(-3.14159), real(2.0)},
       "text '1.000000|3.14|      3.14|3.14      |-000003.14|+2.0'"},
      {"printf", {text("%.3f"), real(1.0005)}, "text '1.001'"},
      {"printf", {text("%.0f|%.0f|%#.0f|%!.0f|%!f|%!e"), real(0.5), real(2.5), real(2.0), real(2.0), real(1.5),
                  real(1.5)},
       "text '1|3|2.|2.0|1.5|1.5e+00'"},
      {"printf", {text("%g|%g|%!.3g|%g|%g|%g"), real(100000.0), real(1000000.0), real(1.0), real(0.0001),
                  real(0.00001), real(0.0)},
       "text '100000|1e+06|1.0|0.0001|1e-05|0'"},
      {"printf", {text("%e|%e|%E|%G|%#g"), real(0.0), real(12345.678), real(1e-300), real(1e-10), real(1.0)},
       "text '0.000000e+00|1.234568e+04|1.000000E-300|1E-10|1.00000'"},
      {"printf", {text("%.15e"), real(1.7976931348623157e308)}, "text '1.797693134862316e+308'"},
      {"printf", {text("%!.25g"), real(0.1)}, "text '0.1000000000000000055511151'"},
      {"printf", {text("%s|%.2s|%5s|%-5s|"), text("abc"), text("abc"), text("abc"), text("abc")},
       "text 'abc|ab|  abc|abc  |'"},
      {"printf", {text("%q|%Q|%w"), text("it's"), text("it's"), text("a\"b")}, "text 'it''s|'it''s'|a\"\"b'"},
      {"printf", {text("%c%c"), text("A"), text("bc")}, "text 'Ab'"},
      {"printf", {text("%d|%s|%s|%f"), real(2.9), integer(12), real(1.5), text("2.5")}, "text '2|12|1.5|2.500000'"},
      {"printf", {text("%n|%d"), integer(5)}, "text '|5'"},
      {"printf", {text("a%Tb"), text("t")}, "text 'a'"},
  };
  runCases(&t.db, cases);
}

// Arbitrary bytes (invalid UTF-8, stray continuation bytes, zero bytes) through every text
// function: results are well formed and nothing is read past a value (the sanitizer build
// checks the reads).
TEST(TextFunctions, ArbitraryBytesAreSafe) {
  TestDb t;
  std::mt19937 rng(11);
  const char alphabet[] = {'a', '%', '_', '*', '?', '[', ']', '^', '-', '\\', ' ', '\0', '\x80', '\xbf',
                           '\xc3', '\xa4', '\xe2', '\xf0', '\xf8', '\xff'};
  auto randomText = [&](int maxLength) {
    std::string out(rng() % (maxLength + 1), ' ');
    for (char& c : out) c = alphabet[rng() % sizeof alphabet];
    return out;
  };
  const char* unary[] = {"length", "upper", "lower", "hex", "unicode", "quote", "trim", "typeof", "length"};
  for (int i = 0; i < 3000; i++) {
    const std::string a = randomText(12), b = randomText(4), c = randomText(3);
    for (const char* name : unary) {
      EXPECT_NE(call(&t.db, name, {text(a)}), "no such function");
    }
    EXPECT_EQ(call(&t.db, "length", {blob(a)}), "int " + std::to_string(a.size()));
    call(&t.db, "instr", {text(a), text(b)});
    call(&t.db, "instr", {blob(a), text(b)});
    call(&t.db, "substr", {text(a), integer(static_cast<int>(rng() % 9) - 4), integer(static_cast<int>(rng() % 9) - 4)});
    call(&t.db, "trim", {text(a), text(b)});
    call(&t.db, "rtrim", {text(a), text(b)});
    call(&t.db, "replace", {text(a), text(b), text(c)});
    call(&t.db, "like", {text(b + "%" + c), text(a)});
    call(&t.db, "like", {text(b), text(a), text("\\")});
    call(&t.db, "glob", {text(b + "*" + c), text(a)});
    call(&t.db, "glob", {text("[" + b), text(a)});
    call(&t.db, "printf", {text(b), text(a), integer(3)});
  }
}

// Oversized requests are refused before anything is allocated for them: the memory high-water
// mark stays where it was.
TEST(TextFunctions, HugeSizesAllocateNothing) {
  TestDb t;
  const std::vector<Case> cases = {
      {"zeroblob", {real(1e12)}, kTooBig},
      {"randomblob", {integer(1500000000)}, kTooBig},
      {"printf", {text("%.*c"), integer(2000000000), text("x")}, kTooBig},
      {"printf", {text("%.*d"), integer(1500000000), integer(1)}, kTooBig},
      {"replace", {text(std::string(1000, 'a')), text("a"), text(std::string(2000000, 'b'))}, kTooBig},
      {"hex", {zeroblob(600000000)}, kTooBig},
      {"quote", {zeroblob(600000000)}, kTooBig},
  };
  for (const Case& c : cases) {
    FunctionDef* def = findBuiltin(c.name, static_cast<int>(c.args.size()));
    Call call(&t.db, def);
    tavrin3_int64 current = 0, high = 0;
    ASSERT_EQ(tavrin3_status64(TAVRIN_STATUS_MEMORY_USED, &current, &high, 1), TAVRIN_OK);
    EXPECT_EQ(call.scalar(c.args), c.want) << c.name;
    ASSERT_EQ(tavrin3_status64(TAVRIN_STATUS_MEMORY_USED, &current, &high, 0), TAVRIN_OK);
    EXPECT_LT(high - current, 8 << 20) << c.name;
  }
}

// Every allocation of the functions that allocate may fail: the call then reports out of memory
// (never a wrong result) and nothing leaks.
TEST(TextFunctions, OutOfMemory) {
  const std::vector<Case> cases = {
      {"upper", {text("abc")}, "text 'ABC'"},
      {"replace", {text("abcabc"), text("b"), text("xyz")}, "text 'axyzcaxyzc'"},
      {"trim", {text("xxaxx"), text("x\xc3\xa4")}, "text 'a'"},
      {"quote", {real(0.1 + 0.2)}, "text '3.00000000000000044409e-01'"},
      {"quote", {blob("\x01\x02")}, "text 'X'0102''"},
      {"printf", {text("%s-%d-%.3f"), text("abc"), integer(5), real(1.5)}, "text 'abc-5-1.500'"},
      {"char", {integer(228), integer(65)}, "text '\xc3\xa4" "A'"},
      {"hex", {integer(12)}, "text '3132'"},
      {"instr", {blob("xabc"), text("bc")}, "int 3"},
      {"substr", {text("hello"), integer(2), integer(2)}, "text 'el'"},
      {"min", {text("b"), text("a")}, "text 'a'"},
      {"like", {text("a%"), text("abc"), text("\\")}, "int 1"},
      {"like", {integer(12), real(12.0)}, "int 0"},  // both rendered as text first
      {"length", {real(-1.5)}, "int 4"},
      {"unicode", {integer(7)}, "int 55"},
      {"lower", {real(1.5)}, "text '1.5'"},
      {"ltrim", {integer(1123), integer(1)}, "text '23'"},
      {"replace", {integer(121), integer(1), integer(33)}, "text '33233'"},
      {"quote", {text("it's")}, "text ''it''s''"},
      {"printf", {integer(42)}, "text '42'"},
      {"tavrin_compileoption_used", {text("THREADSAFE")}, "int 1"},
  };
  for (const Case& c : cases) {
    fault_malloc::runUntilSuccess([&] {
      TestDb t;
      std::string got = call(&t.db, c.name, c.args);
      // A failed conversion (also the harness reading the result) leaves the connection in its
      // out-of-memory state, which fails the statement whatever the cell holds.
      if (got.rfind("error 7", 0) == 0 || t.db.mallocFailed) return TAVRIN_NO_MEMORY;
      EXPECT_EQ(got, c.want) << c.name;
      return TAVRIN_OK;
    });
  }
}

}  // namespace
