#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "api/tavrin3.h"
#include "sql/keywords.h"
#include "sql/tokenize.h"
#include "sql/tokens.h"

namespace {

// Builds the string from the length, since the name runs on into the next keyword. "<error>"
// contains characters no keyword has, so a failed call shows up as a mismatch.
std::string keywordName(int i) {
  const char* name = nullptr;
  int length = 0;
  if (tavrin3_keyword_name(i, &name, &length) != TAVRIN_OK) return "<error>";
  return std::string(name, length);
}

}  // namespace

TEST(Keywords, NumberedInTheirFixedOrder) {
  EXPECT_EQ(tavrin3_keyword_count(), 147);
  struct Case {
    int i;
    const char* name;
  };
  const Case cases[] = {
      {0, "REINDEX"},        {1, "INDEXED"},   {2, "INDEX"},         {12, "REGEXP"},
      {27, "TEMPORARY"},     {28, "TEMP"},     {80, "CURRENT_DATE"}, {113, "CURRENT_TIMESTAMP"},
      {114, "CURRENT_TIME"}, {115, "CURRENT"}, {141, "WINDOW"},      {146, "PRIMARY"}};
  for (const Case& c : cases) {
    EXPECT_EQ(keywordName(c.i), c.name) << c.i;
  }
}

TEST(Keywords, NameOutOfRangeIsAnError) {
  for (int i : {-1, 147, 1000}) {
    // Starting values that differ from the expected ones show that the failing call really
    // overwrites both outputs.
    const char* name = "unchanged";
    int length = 99;
    EXPECT_EQ(tavrin3_keyword_name(i, &name, &length), TAVRIN_ERROR) << i;
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(length, 0);
  }
}

// Every keyword, in any case, is found by the check and by the tokenizer as a whole token, and
// never as an identifier; the names are distinct upper-case words.
TEST(Keywords, EveryNameIsRecognised) {
  std::set<std::string> seen;
  for (int i = 0; i < tavrin3_keyword_count(); i++) {
    std::string upper = keywordName(i);
    ASSERT_GE(upper.size(), 2u) << i;
    // insert reports false for a name already seen, which catches a duplicate list entry at the
    // word itself.
    EXPECT_TRUE(seen.insert(upper).second) << upper;
    std::string lower = upper;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : lower) c = (char)std::tolower((unsigned char)c);
    for (const std::string& word : {upper, lower}) {
      EXPECT_EQ(tavrin3_keyword_check(word.c_str(), (int)word.size()), 1) << word;
      int code = -1;
      int n = tavrin3GetToken(reinterpret_cast<const unsigned char*>(word.c_str()), &code);
      EXPECT_EQ(n, (int)word.size()) << word;
      EXPECT_NE(code, TK_ID) << word;
      EXPECT_EQ(code,
                tavrin3KeywordCode(reinterpret_cast<const unsigned char*>(word.c_str()), (int)word.size()))
          << word;
    }
  }
  EXPECT_EQ(seen.size(), 147u);
}

// Covers shared codes in mixed case, then near misses: SELECT one letter short and one letter long
// must both come back as TK_ID.
TEST(Keywords, CodesOfWordsSharingOne) {
  struct Case {
    const char* word;
    int code;
  };
  const Case cases[] = {
      {"TEMP", TK_TEMP},
      {"temporary", TK_TEMP},
      {"LIKE", TK_LIKE_KW},
      {"glob", TK_LIKE_KW},
      {"REGEXP", TK_LIKE_KW},
      {"cross", TK_JOIN_KW},
      {"FULL", TK_JOIN_KW},
      {"Inner", TK_JOIN_KW},
      {"OUTER", TK_JOIN_KW},
      {"right", TK_JOIN_KW},
      {"current_time", TK_CTIME_KW},
      {"SELECT", TK_SELECT},
      {"rowid", TK_ID},
      {"SELEC", TK_ID},
      {"SELECTS", TK_ID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin3KeywordCode(reinterpret_cast<const unsigned char*>(c.word), (int)strlen(c.word)), c.code)
        << c.word;
  }
}

TEST(Keywords, CheckLooksAtExactlyNBytes) {
  struct Case {
    const char* text;
    int n;
    int want;
  };
  const Case cases[] = {{"selectx", 6, 1},
                        {"select", 5, 0},
                        {"", 0, 0},
                        {"x", 1, 0},
                        {"is", 2, 1},
                        {"ISNULL", 6, 1},
                        {"ISNULL", 4, 0},
                        {"current date", 12, 0},
                        // Only letters fold: 0x7F is not a lower-case underscore.
                        {"current\x7F"
                         "date",
                         12, 0},
                        {"Current_Date", 12, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin3_keyword_check(c.text, c.n), c.want) << c.text << "/" << c.n;
  }
  EXPECT_EQ(tavrin3_keyword_check(nullptr, 3), 0);
}
