#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/tavrin3.h"
#include "sql/tokenize.h"
#include "sql/tokens.h"
#include "test/support/fault_malloc.h"

namespace {

// length counts the bytes of the first token alone, so a row with trailing text also proves where
// the token stops.
struct TokenCase {
  const char* text;
  int code;
  int length;
};

// No token code is negative, so a code left at -1 would show that the tokenizer returned without
// setting it.
std::pair<int, int> firstToken(const char* text) {
  int code = -1;
  int n = tavrin3GetToken(reinterpret_cast<const unsigned char*>(text), &code);
  return {code, n};
}

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
// tells which row failed.
void expectTokens(const TokenCase* cases, size_t count) {
  for (size_t i = 0; i < count; i++) {
    auto [code, n] = firstToken(cases[i].text);
    EXPECT_EQ(code, cases[i].code) << "text: " << cases[i].text;
    EXPECT_EQ(n, cases[i].length) << "text: " << cases[i].text;
  }
}

}  // namespace

TEST(Tokenizer, OperatorsAndPunctuation) {
  // Longest match wins: "->>x" gives 3 where "->x" gives 2. A dot starts a number only when a
  // digit follows directly, so ". 5" yields a one-byte TK_DOT.
  const TokenCase cases[] = {
      {"(x", TK_LP, 1},     {")x", TK_RP, 1},      {";x", TK_SEMI, 1},    {"+1", TK_PLUS, 1},
      {"*x", TK_STAR, 1},   {"%x", TK_REM, 1},     {",x", TK_COMMA, 1},   {"&x", TK_BITAND, 1},
      {"~x", TK_BITNOT, 1}, {"-1", TK_MINUS, 1},   {"->x", TK_PTR, 2},    {"->>x", TK_PTR, 3},
      {"<=1", TK_LE, 2},    {"<>1", TK_NE, 2},     {"<<1", TK_LSHIFT, 2}, {"<1", TK_LT, 1},
      {">=1", TK_GE, 2},    {">>1", TK_RSHIFT, 2}, {">1", TK_GT, 1},      {"==1", TK_EQ, 2},
      {"=1", TK_EQ, 1},     {"!=1", TK_NE, 2},     {"!1", TK_ILLEGAL, 1}, {"||x", TK_CONCAT, 2},
      {"|x", TK_BITOR, 1},  {"/x", TK_SLASH, 1},   {".x", TK_DOT, 1},     {". 5", TK_DOT, 1},
  };
  expectTokens(cases, std::size(cases));
}

TEST(Tokenizer, SpaceAndComments) {
  const TokenCase cases[] = {
      {" \t\n\f\rx", TK_SPACE, 5},
      {" \v x", TK_SPACE, 3},       // a vertical tab continues a run of space...
      {"\v x", TK_ILLEGAL, 1},      // ...but does not start one
      {"-- note\nx", TK_SPACE, 7},  // the newline is not part of the comment
      {"--", TK_SPACE, 2},
      {"/* a */x", TK_SPACE, 7},
      {"/* a", TK_SPACE, 4},  // unterminated: to the end of the text
      {"/*/x", TK_SPACE, 4},  // the opening star does not close the comment
      {"/**/x", TK_SPACE, 4},
      {"/*", TK_SLASH, 1},  // a comment needs a byte after "/*"
      {"\xEF\xBB\xBFSELECT", TK_SPACE, 3},
  };
  expectTokens(cases, std::size(cases));
}

TEST(Tokenizer, QuotedTextAndNames) {
  // "'a''" is illegal because the last two quotes count as one doubled quote, leaving no closer.
  // Brackets have no such doubling, so "[a]]" ends at the first "]" with length 3. The "\xEF"
  // literals are split before "a" because a hex escape would otherwise swallow that letter as
  // another digit.
  const TokenCase cases[] = {
      {"'it''s' x", TK_STRING, 7},
      {"''", TK_STRING, 2},
      {"'a''", TK_ILLEGAL, 4},
      {"'abc", TK_ILLEGAL, 4},
      {"\"a b\" x", TK_ID, 5},
      {"\"a\"\"b\"", TK_ID, 6},
      {"`a b` x", TK_ID, 5},
      {"\"ab", TK_ILLEGAL, 3},
      {"`ab", TK_ILLEGAL, 3},
      {"[a b] x", TK_ID, 5},
      {"[a]]", TK_ID, 3},
      {"[ab", TK_ILLEGAL, 3},
      {"xyz", TK_ID, 3},
      {"X", TK_ID, 1},
      {"x+", TK_ID, 1},
      {"_x1", TK_ID, 3},
      {"zed", TK_ID, 3},
      {"a$b", TK_ID, 3},
      {"\xC3\xA9t\xC3\xA9 ", TK_ID, 5},
      {"\xEF"
       "a ",
       TK_ID, 2},
      {"\xEF\xBB"
       "a",
       TK_ID, 3},
  };
  expectTokens(cases, std::size(cases));
}

TEST(Tokenizer, Numbers) {
  // An exponent needs a digit after its optional sign. In "1e+ " the number therefore stops after
  // "1", the "e" is then taken as a trailing identifier byte, and the illegal token has length 2,
  // without the "+".
  const TokenCase cases[] = {
      {"12 ", TK_INTEGER, 2},
      {"0x1F ", TK_INTEGER, 4},
      {"0XaB+", TK_INTEGER, 4},
      {"1e5", TK_FLOAT, 3},
      {"1E+5 ", TK_FLOAT, 4},
      {"2e-3", TK_FLOAT, 4},
      {".5", TK_FLOAT, 2},
      {".5e3)", TK_FLOAT, 4},
      {"1.", TK_FLOAT, 2},
      {"1.5.3", TK_FLOAT, 3},
      {"3.25 ", TK_FLOAT, 4},
      {"1e+ ", TK_ILLEGAL, 2},
      // A number run into identifier bytes is one illegal token covering the whole run.
      {"1e", TK_ILLEGAL, 2},
      {"1.5abc ", TK_ILLEGAL, 6},
      {"0x", TK_ILLEGAL, 2},
      {"0xg1 ", TK_ILLEGAL, 4},
      {"0x1Fg ", TK_ILLEGAL, 5},
      {"1e5x", TK_ILLEGAL, 4},
      {"12_3", TK_ILLEGAL, 4},
      {"7$", TK_ILLEGAL, 2},
      {"1\xC3\xA9", TK_ILLEGAL, 3},
  };
  expectTokens(cases, std::size(cases));
}

TEST(Tokenizer, BlobLiterals) {
  // The parity check uses the offset of the closing quote, counted from the x: "x'0A'" has it at
  // 4, which is even, while "x'0A1'" has it at 5 and is refused.
  const TokenCase cases[] = {
      {"x'0A'", TK_BLOB, 5},      {"X'abCD' ", TK_BLOB, 7},
      {"x''", TK_BLOB, 3},        {"x'0A1'", TK_ILLEGAL, 6},  // odd digit count
      {"X'0g' ", TK_ILLEGAL, 5},  // a non-hex byte: illegal through the next quote
      {"x'0A", TK_ILLEGAL, 4},    // no closing quote: illegal to the end
      {"x'0A 'b", TK_ILLEGAL, 6},
  };
  expectTokens(cases, std::size(cases));
}

TEST(Tokenizer, Variables) {
  // "?" takes digits only, so "?a" stops after one byte. "::" is accepted only after a name byte,
  // which leaves "@::b" as an illegal token of length 1.
  const TokenCase cases[] = {
      {"? ", TK_VARIABLE, 1},     {"?12 ", TK_VARIABLE, 3},
      {"?a", TK_VARIABLE, 1},     {":a1 ", TK_VARIABLE, 3},
      {"@name,", TK_VARIABLE, 5}, {"#12)", TK_VARIABLE, 3},
      {"$a(b) ", TK_VARIABLE, 5}, {"$a(b c)", TK_ILLEGAL, 4},  // no white space in the suffix
      {"$a(b", TK_ILLEGAL, 4},    {"$(b)", TK_ILLEGAL, 1},     // the suffix needs a name first
      {"@a::b ", TK_VARIABLE, 5}, {"$a::b::c(x)", TK_VARIABLE, 11},
      {"@::b", TK_ILLEGAL, 1},    {":", TK_ILLEGAL, 1},
      {"$ x", TK_ILLEGAL, 1},     {"@a:b", TK_VARIABLE, 2},  // a single colon ends the name
  };
  expectTokens(cases, std::size(cases));
}

TEST(Tokenizer, KeywordsAndWords) {
  // "selects" is all letters and fails the keyword lookup, whereas "select1" never reaches it: an
  // identifier byte after the letters makes the whole word a TK_ID. Single letters skip the lookup
  // too.
  const TokenCase cases[] = {
      {"select", TK_SELECT, 6},
      {"SeLeCt ", TK_SELECT, 6},
      {"selects", TK_ID, 7},
      {"select1", TK_ID, 7},
      {"select_", TK_ID, 7},
      {"select$", TK_ID, 7},
      {"current_date", TK_CTIME_KW, 12},
      {"CURRENT_TIMESTAMP", TK_CTIME_KW, 17},
      {"temporary", TK_TEMP, 9},
      {"glob", TK_LIKE_KW, 4},
      {"Regexp", TK_LIKE_KW, 6},
      {"left", TK_JOIN_KW, 4},
      {"natural ", TK_JOIN_KW, 7},
      {"window", TK_WINDOW, 6},
      {"a", TK_ID, 1},
      {"as", TK_AS, 2},
      {"index.x", TK_INDEX, 5},
      {"primary(", TK_PRIMARY, 7},
  };
  expectTokens(cases, std::size(cases));
}

TEST(Tokenizer, EndAndStrayBytes) {
  // Only the end of the text has length 0. A stray byte has length 1, so a caller that advances by
  // the length still makes progress.
  const TokenCase cases[] = {
      {"", TK_ILLEGAL, 0},  {"\\x", TK_ILLEGAL, 1}, {"]", TK_ILLEGAL, 1},    {"^", TK_ILLEGAL, 1},
      {"{", TK_ILLEGAL, 1}, {"}", TK_ILLEGAL, 1},   {"\x7F", TK_ILLEGAL, 1}, {"\x01", TK_ILLEGAL, 1},
  };
  expectTokens(cases, std::size(cases));
}

TEST(Tokenizer, StatementSplitsIntoTokens) {
  // Tokens touch without spaces where possible, and the closing comment has no newline, so it must
  // end at the zero byte.
  const char* sql = "SELECT a.b,'x''y' FROM [t 1] WHERE c>=?2--end";
  std::vector<std::pair<int, std::string>> got;
  const unsigned char* z = reinterpret_cast<const unsigned char*>(sql);
  for (;;) {
    int code;
    int n = tavrin3GetToken(z, &code);
    // This test must come before the advance: at the end the length stays 0 and the loop would
    // never finish.
    if (n == 0) break;
    if (code != TK_SPACE) got.emplace_back(code, std::string(reinterpret_cast<const char*>(z), n));
    z += n;
  }
  // Quotes and brackets stay in the expected text because the tokenizer returns raw source bytes
  // and leaves unquoting to its callers.
  const std::vector<std::pair<int, std::string>> want = {
      {TK_SELECT, "SELECT"}, {TK_ID, "a"},          {TK_DOT, "."},     {TK_ID, "b"},
      {TK_COMMA, ","},       {TK_STRING, "'x''y'"}, {TK_FROM, "FROM"}, {TK_ID, "[t 1]"},
      {TK_WHERE, "WHERE"},   {TK_ID, "c"},          {TK_GE, ">="},     {TK_VARIABLE, "?2"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(*z, 0);
}

TEST(Tokenizer, FallbackKeywords) {
  int count = 0;
  for (int code = 0; code < TK_COUNT; code++) count += tavrin3TokenFallsBack(code);
  // The sum is 15 codes listed one by one, 17 from TK_WITHOUT to TK_FAIL (26 to 42) and 41 from
  // TK_COLUMNKW to TK_CTIME_KW (60 to 100). Renumbering or inserting a code inside a range changes
  // it.
  EXPECT_EQ(count, 73);
  // Includes both ends of both ranges, to catch an off-by-one in the comparisons.
  for (int code : {TK_KEY, TK_REPLACE, TK_MATCH, TK_LIKE_KW, TK_IF, TK_TEMP, TK_CTIME_KW, TK_EXPLAIN,
                   TK_WITHOUT, TK_FAIL, TK_COLUMNKW, TK_RENAME, TK_END}) {
    EXPECT_TRUE(tavrin3TokenFallsBack(code)) << code;
  }
  // TK_OR (43) and TK_ID (59) lie just outside the two ranges. TK_WINDOW, TK_OVER, TK_FILTER,
  // TK_JOIN_KW and TK_INDEXED do not fall back here, although the keyword lookahead counts them as
  // names.
  for (int code : {TK_SELECT, TK_FROM, TK_WHERE, TK_OR, TK_AND, TK_IS, TK_TABLE, TK_CREATE, TK_NOT,
                   TK_TRANSACTION, TK_ID, TK_WINDOW, TK_OVER, TK_FILTER, TK_JOIN_KW, TK_INDEXED}) {
    EXPECT_FALSE(tavrin3TokenFallsBack(code)) << code;
  }
}

TEST(Tokenizer, WindowOverFilterFollowTheirContext) {
  auto u = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  struct WindowCase {
    const char* next;
    int want;
  };
  const WindowCase windowCases[] = {
      {" w AS (ORDER BY x)", TK_WINDOW},
      {" 'w' /* c */ as (", TK_WINDOW},
      {" key AS (", TK_WINDOW},
      {" left AS (", TK_WINDOW},
      {" window AS (", TK_WINDOW},
      {" w (", TK_ID},
      {", x FROM t", TK_ID},
      {"", TK_ID},
      {" select AS (", TK_ID},
      {" FROM t", TK_ID},
  };
  for (const WindowCase& c : windowCases) {
    EXPECT_EQ(tavrin3WindowKeyword(u(c.next)), c.want) << c.next;
  }

  struct FollowCase {
    const char* next;
    int last;
    int wantOver;
    int wantFilter;
  };
  const FollowCase followCases[] = {
      {" (ORDER BY x)", TK_RP, TK_OVER, TK_FILTER},
      {"(WHERE x)", TK_RP, TK_OVER, TK_FILTER},
      {" w", TK_RP, TK_OVER, TK_ID},
      {" (x)", TK_ID, TK_ID, TK_ID},
      {" FROM t", TK_RP, TK_ID, TK_ID},
      {"", TK_RP, TK_ID, TK_ID},
      {" , y", TK_COMMA, TK_ID, TK_ID},
  };
  for (const FollowCase& c : followCases) {
    EXPECT_EQ(tavrin3OverKeyword(u(c.next), c.last), c.wantOver) << c.next;
    EXPECT_EQ(tavrin3FilterKeyword(u(c.next), c.last), c.wantFilter) << c.next;
  }
}

// Tokenizing and the completeness scan run without a single allocation: every allocation fails
// while they run, and none is attempted.
TEST(Tokenizer, AllocatesNothing) {
  // Mixes a suffixed variable, a doubled quote, a blob, a float and both styles of quoted name,
  // plus a WINDOW clause so that the lookahead runs as well.
  const char* sql =
      "CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT $a(b), 'q''', x'00', 1e5, [n m], \"w\" "
      "FROM t WINDOW w AS (ORDER BY 1) /* c */; END; -- tail";
  fault_malloc::Armed failing(1, true);
  int before = fault_malloc::calls();
  const unsigned char* z = reinterpret_cast<const unsigned char*>(sql);
  int code;
  for (int n; (n = tavrin3GetToken(z, &code)) > 0;) {
    // The lookahead must start behind the word itself, hence z + n before z is advanced.
    if (code == TK_WINDOW) (void)tavrin3WindowKeyword(z + n);
    z += n;
  }
  EXPECT_EQ(tavrin3_complete(sql), 1);
  EXPECT_EQ(fault_malloc::calls(), before);
}
