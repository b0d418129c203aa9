#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/util.h"
#include "func/func_test_support.h"

namespace {

using namespace functest;

struct Match {
  const char* pattern;
  const char* text;
  int want;  // 1 match, 0 none
};

TEST(Like, PatternTable) {
  const Match cases[] = {
      {"abc", "ABC", 1},      {"ABC", "abc", 1},     {"a%", "abc", 1},         {"%c", "abc", 1},
      {"%b%", "abc", 1},      {"a_c", "abc", 1},     {"a_c", "ac", 0},         {"%", "", 1},
      {"_", "", 0},           {"", "", 1},           {"", "a", 0},             {"%%%", "x", 1},
      {"a%b%c", "aXbYc", 1},  {"a%b%c", "aXbY", 0},  {"%B", "ab", 1},          {"%_", "", 0},
      {"%__", "a", 0},        {"%__", "ab", 1},      {"a%", "ba", 0},          {"%a", "aab", 0},
      {"\xc3\xa4", "\xc3\x84", 0},                    // only ASCII letters fold
      {"\xc3\xa4%", "\xc3\xa4" "bc", 1},              {"%\xc3\xa4", "x\xc3\xa4", 1},
      {"%\xc3\xa4x", "\xc3\xa4\xc3\xa4x", 1},         {"_", "\xc3\xa4", 1},
      {"[a]", "a", 0},                                 // no sets in LIKE
  };
  for (const Match& m : cases) {
    EXPECT_EQ(tavrin3_strlike(m.pattern, m.text, 0) == 0, m.want == 1) << m.pattern << " / " << m.text;
  }
}

TEST(Glob, PatternTable) {
  const Match cases[] = {
      {"ABC", "abc", 0},     {"abc", "abc", 1},     {"a*", "abc", 1},      {"*c", "abc", 1},
      {"a?c", "abc", 1},     {"a?c", "ac", 0},      {"*", "", 1},          {"?", "\xc3\xa4", 1},
      {"[]a]", "]", 1},      {"[]a]", "a", 1},      {"[]a]", "b", 0},      {"[^0-9]", "5", 0},
      {"[^0-9]", "x", 1},    {"[a-", "a", 0},       {"[a-c]", "b", 1},     {"[a-c]", "d", 0},
      {"[a-]", "-", 1},      {"[-a]", "-", 1},      {"[z-a]", "m", 0},     {"[^]]", "]", 0},
      {"[^]]", "x", 1},      {"*[0-9]", "abc5", 1}, {"*[0-9]", "abc", 0},  {"*[0-9]x", "a1b2x", 1},
      {"[\xc3\xa4]", "\xc3\xa4", 1},                {"[a-\xc3\xbf]", "\xc3\xa4", 1},
      {"a*b", "a\nb", 1},    {"*a*", "bbb", 0},     {"%", "%", 1},         {"a**?", "ab", 1},
  };
  for (const Match& m : cases) {
    EXPECT_EQ(tavrin3_strglob(m.pattern, m.text) == 0, m.want == 1) << m.pattern << " / " << m.text;
  }
  EXPECT_EQ(tavrin3_strglob(nullptr, nullptr), 0);
  EXPECT_EQ(tavrin3_strglob("a", nullptr), 1);
  EXPECT_EQ(tavrin3_strglob(nullptr, "a"), 1);
  EXPECT_EQ(tavrin3_strlike(nullptr, nullptr, 0), 0);
  EXPECT_EQ(tavrin3_strlike("a", nullptr, 0), 1);
  EXPECT_EQ(tavrin3_strlike(nullptr, "a", 0), 1);
}

// like(pattern, text, escape): the escape makes the next character a literal; an escape that is
// itself a wildcard stops being one.
TEST(Like, EscapesThroughTheSqlFunction) {
  TestDb t;
  struct Case {
    const char* pattern;
    const char* text;
    const char* escape;
    std::string want;
  };
  const Case cases[] = {
      {"a\\%b", "a%b", "\\", "int 1"},   {"a\\%b", "axb", "\\", "int 0"},
      {"a\\_", "a_", "\\", "int 1"},     {"a\\_", "ab", "\\", "int 0"},
      {"%\\%", "50%", "\\", "int 1"},    {"%\\%", "50", "\\", "int 0"},
      {"a\\", "a", "\\", "int 0"},       {"%\\", "a", "\\", "int 0"},
      {"a__", "a_", "_", "int 1"},       {"a__", "ab", "_", "int 0"},
      {"a%", "abc", "_", "int 1"},       {"a%%", "a%", "%", "int 1"},
      {"a%%", "ab", "%", "int 0"},       {"x\xc3\xa4%", "x%", "\xc3\xa4", "int 1"},
      {"abc", "abc", "xy", error("ESCAPE expression must be a single character")},
      {"abc", "abc", "", error("ESCAPE expression must be a single character")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(&t.db, "like", {text(c.pattern), text(c.text), text(c.escape)}), c.want) << c.pattern;
  }
  EXPECT_EQ(call(&t.db, "like", {text("a"), text("a"), null()}), "null");
  EXPECT_EQ(call(&t.db, "like", {null(), text("a")}), "null");
  EXPECT_EQ(call(&t.db, "like", {text("a"), null()}), "null");
  EXPECT_EQ(call(&t.db, "like", {text("ABC"), text("abc")}), "int 1");
  EXPECT_EQ(call(&t.db, "glob", {text("ABC"), text("abc")}), "int 0");
  EXPECT_EQ(call(&t.db, "like", {integer(12), integer(12)}), "int 1");
  // The text ends at a zero byte; the matcher never reads past it.
  EXPECT_EQ(call(&t.db, "like", {text("a"), text(std::string("a\0b", 3))}), "int 1");
}

TEST(Like, PatternLengthLimit) {
  TestDb t;
  std::string pattern(50000, '%');
  EXPECT_EQ(call(&t.db, "like", {text(pattern), text("abc")}), "int 1");
  pattern += '%';
  EXPECT_EQ(call(&t.db, "like", {text(pattern), text("abc")}), error("LIKE or GLOB pattern too complex"));
  EXPECT_EQ(call(&t.db, "glob", {text(pattern), text("abc")}), error("LIKE or GLOB pattern too complex"));
  t.db.limits[TAVRIN_LIMIT_LIKE_PATTERN_LENGTH] = 2;
  EXPECT_EQ(call(&t.db, "like", {text("abc"), text("abc")}), error("LIKE or GLOB pattern too complex"));
}

// Many wildcards against a long text that does not match end quickly: a failed literal after
// a wildcard cuts the search for every earlier wildcard.
TEST(Like, WildcardsDoNotBacktrackWithoutBound) {
  std::string pattern;
  for (int i = 0; i < 30; i++) pattern += "%a";
  pattern += "b";
  EXPECT_NE(tavrin3_strlike(pattern.c_str(), std::string(2000, 'a').c_str(), 0), 0);
  std::string glob;
  for (int i = 0; i < 30; i++) glob += "*a";
  glob += "[b]";
  EXPECT_NE(tavrin3_strglob(glob.c_str(), std::string(2000, 'a').c_str()), 0);
}

TEST(Like, ReregisteredCaseSensitive) {
  TestDb t;
  EXPECT_EQ(tavrin3ConnectionLikeFunction(&t.db), nullptr);
  tavrin3RegisterLikeFunctions(&t.db, true);
  FunctionDef* def = tavrin3ConnectionLikeFunction(&t.db);
  ASSERT_NE(def, nullptr);
  ASSERT_NE(def->next, nullptr);
  EXPECT_EQ(def->argCount, 2);
  EXPECT_EQ(def->next->argCount, 3);
  for (FunctionDef* d = def; d; d = d->next) {
    EXPECT_EQ(d->flags & (FUNC_LIKE | FUNC_CASE_SENSITIVE), FUNC_LIKE | FUNC_CASE_SENSITIVE);
    EXPECT_STREQ(d->name, "like");
  }
  {
    Call c(&t.db, def);
    EXPECT_EQ(c.scalar({text("abc"), text("ABC")}), "int 0");
    EXPECT_EQ(c.scalar({text("a%"), text("abc")}), "int 1");
  }
  {
    Call c(&t.db, def->next);
    EXPECT_EQ(c.scalar({text("A!%"), text("A%"), text("!")}), "int 1");
    EXPECT_EQ(c.scalar({text("a!%"), text("A%"), text("!")}), "int 0");
  }
  tavrin3RegisterLikeFunctions(&t.db, false);
  def = tavrin3ConnectionLikeFunction(&t.db);
  EXPECT_EQ(def->flags & (FUNC_LIKE | FUNC_CASE_SENSITIVE), FUNC_LIKE);
  Call c(&t.db, def);
  EXPECT_EQ(c.scalar({text("abc"), text("ABC")}), "int 1");
}

// A plain backtracking matcher over ASCII with the same rules, without the search cuts: the
// real matcher must agree with it on random patterns and texts.
bool modelMatch(const char* p, const char* t, const PatternInfo& info, char other) {
  while (*p) {
    char c = *p++;
    if (c == static_cast<char>(info.matchAll) && c != 0) {
      for (const char* rest = t;; rest++) {
        if (modelMatch(p, rest, info, other)) return true;
        if (*rest == 0) return false;
      }
    }
    bool escaped = false;
    if (c == other && other != 0) {
      if (info.matchSet == 0) {
        c = *p++;
        if (c == 0) return false;
        escaped = true;
      } else {
        if (*t == 0) return false;
        const char x = *t++;
        bool seen = false, invert = false;
        char s = *p++;
        if (s == '^') {
          invert = true;
          s = *p++;
        }
        if (s == ']') {
          seen = x == ']';
          s = *p++;
        }
        char prior = 0;
        while (s != 0 && s != ']') {
          if (s == '-' && *p != ']' && *p != 0 && prior != 0) {
            s = *p++;
            if (x >= prior && x <= s) seen = true;
            prior = 0;
          } else {
            if (x == s) seen = true;
            prior = s;
          }
          s = *p++;
        }
        if (s == 0 || seen == invert) return false;
        continue;
      }
    }
    const char x = *t;
    if (x == 0) return false;
    const bool same = c == x || (info.foldCase && tavrin3Tolower(c) == tavrin3Tolower(x));
    if (!same && !(c == static_cast<char>(info.matchOne) && !escaped)) return false;
    t++;
  }
  return *t == 0;
}

TEST(Like, AgreesWithABacktrackingModel) {
  std::mt19937 rng(5);
  auto randomString = [&](const char* alphabet, int maxLength) {
    std::string out(rng() % (maxLength + 1), ' ');
    for (char& c : out) c = alphabet[rng() % strlen(alphabet)];
    return out;
  };
  for (int i = 0; i < 20000; i++) {
    const std::string pattern = randomString("ab%_\\A", 7), text = randomString("abAB%_\\", 7);
    const bool want = modelMatch(pattern.c_str(), text.c_str(), tavrin3LikePatternInfo, '\\');
    EXPECT_EQ(tavrin3_strlike(pattern.c_str(), text.c_str(), '\\') == 0, want) << pattern << " / " << text;
    const std::string glob = randomString("ab*?[]^-", 7), gtext = randomString("ab-]^c", 6);
    const bool gwant = modelMatch(glob.c_str(), gtext.c_str(), tavrin3GlobPatternInfo, '[');
    EXPECT_EQ(tavrin3_strglob(glob.c_str(), gtext.c_str()) == 0, gwant) << glob << " / " << gtext;
    if (HasFailure()) break;
  }
}

}  // namespace
