#include <gtest/gtest.h>

#include "core/util.h"

TEST(CharacterClasses, FoldOnlyAsciiLetters) {
  for (int c = 0; c < 256; c++) {
    bool upper = c >= 'A' && c <= 'Z';
    EXPECT_EQ(tavrin3Tolower(c), upper ? c + 32 : c) << c;
    bool lower = c >= 'a' && c <= 'z';
    EXPECT_EQ(tavrin3Toupper(c), lower ? c - 32 : c) << c;
  }
}

TEST(CharacterClasses, ClassBits) {
  struct Case {
    int c;
    bool space, alpha, digit, xdigit, idchar, quote;
  };
  const Case cases[] = {
      {' ', true, false, false, false, false, false},  {'\v', true, false, false, false, false, false},
      {'\r', true, false, false, false, false, false}, {'a', false, true, false, true, true, false},
      {'G', false, true, false, false, true, false},   {'7', false, false, true, true, true, false},
      {'_', false, false, false, false, true, false},  {'$', false, false, false, false, true, false},
      {0x80, false, false, false, false, true, false}, {0xff, false, false, false, false, true, false},
      {'"', false, false, false, false, false, true},  {'\'', false, false, false, false, false, true},
      {'[', false, false, false, false, false, true},  {'`', false, false, false, false, false, true},
      {']', false, false, false, false, false, false}, {'-', false, false, false, false, false, false},
      {0, false, false, false, false, false, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(tavrin3Isspace(k.c), k.space) << k.c;
    EXPECT_EQ(tavrin3Isalpha(k.c), k.alpha) << k.c;
    EXPECT_EQ(tavrin3Isdigit(k.c), k.digit) << k.c;
    EXPECT_EQ(tavrin3Isxdigit(k.c), k.xdigit) << k.c;
    EXPECT_EQ(tavrin3Isidchar(k.c), k.idchar) << k.c;
    EXPECT_EQ(tavrin3Isquote(k.c), k.quote) << k.c;
  }
  const char* hex = "0123456789abcdefABCDEF";
  for (int i = 0; hex[i]; i++) {
    EXPECT_EQ(tavrin3HexToInt(hex[i]), i < 16 ? i : i - 6) << hex[i];
  }
}

TEST(CaseInsensitiveCompare, NullsFoldingAndLength) {
  struct Case {
    const char* a;
    const char* b;
    // A negative n sends the case to tavrin3_stricmp, which takes no length.
    int n;
    int sign;
  };
  const Case cases[] = {
      {nullptr, nullptr, -1, 0}, {nullptr, "", -1, -1},   {"", nullptr, -1, 1}, {"A", "a", -1, 0},
      {"Hello", "hELLO", -1, 0}, {"abc", "abd", -1, -1},  {"abc", "ab", -1, 1}, {"ab", "abc", -1, -1},
      {"[", "{", -1, -1},        // '[' is not folded to '{'
      {"\xc4", "\xe4", -1, -1},  // bytes above 0x7f are never folded
      {"abcX", "ABCy", 3, 0},    {"abcX", "ABCy", 4, -1}, {"x", "y", 0, 0},     {"ab", "AB", 10, 0},
  };
  for (const Case& c : cases) {
    int r = c.n < 0 ? tavrin3_stricmp(c.a, c.b) : tavrin3_strnicmp(c.a, c.b, c.n);
    // The functions return a byte difference, such as -32 for '[' against '{', so only its sign is
    // compared.
    int sign = (r > 0) - (r < 0);
    EXPECT_EQ(sign, c.sign) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null") << " n=" << c.n;
  }
  EXPECT_EQ(tavrin3Strlen30(nullptr), 0);
  EXPECT_EQ(tavrin3Strlen30("abc"), 3);
}
