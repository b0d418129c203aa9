#include <gtest/gtest.h>

#include <string>

#include "api/tavrin3.h"
#include "test/support/fault_malloc.h"

namespace {

struct CompleteCase {
  const char* sql;
  int want;
};

const CompleteCase kCases[] = {
    {"", 0},
    {";", 1},
    {"  \t\n", 0},
    {"SELECT 1", 0},
    {"SELECT 1;", 1},
    {"SELECT 1;\n  ", 1},
    {"SELECT 1; SELECT 2", 0},
    // Comments count as white space; a two-hyphen comment may run to the end of the text.
    {"SELECT 1; -- done", 1},
    {"SELECT 1 -- not done;", 0},
    {"SELECT 1 /* ; */", 0},
    {"SELECT 1 /* x */;", 1},
    {"SELECT 1; /* x */", 1},
    {"SELECT 1; /* x", 0},
    {"SELECT 1 / 2;", 1},
    // A semicolon inside quotes does not end a statement; an open quote never completes.
    {"SELECT 'a;", 0},
    {"SELECT 'a;';", 1},
    {"SELECT 'it''s';", 1},
    {"SELECT \"a;\";", 1},
    {"SELECT `a;`;", 1},
    {"SELECT [a;];", 1},
    {"SELECT [a;", 0},
    {"SELECT \"a", 0},
    // A trigger body ends only with END and a semicolon.
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END", 0},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
    {"create trigger t after insert on x begin select 1; end ;", 1},
    {"CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
    {"CREATE TEMPORARY TRIGGER t BEFORE DELETE ON x BEGIN DELETE FROM y; END;", 1},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; SELECT 2;", 0},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 'end;'; END;", 1},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT end FROM y; END;", 1},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END; SELECT 2", 0},
    {"EXPLAIN CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
    {"EXPLAIN CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
    // TRIGGER after anything but CREATE [TEMP] is an ordinary word.
    {"CREATE TABLE trigger(x);", 1},
    {"SELECT trigger FROM t;", 1},
    {"CREATE TABLE t(x); CREATE VIEW v AS SELECT 1;", 1},
    {"SELECT end;", 1},
    {"createtrigger x;", 1},
};

}  // namespace

TEST(Complete, StatementEnds) {
  for (const CompleteCase& c : kCases) {
    EXPECT_EQ(tavrin3_complete(c.sql), c.want) << c.sql;
  }
  EXPECT_EQ(tavrin3_complete(nullptr), 0);
}

// A byte-order mark is white space, as it is to the tokenizer.
TEST(Complete, ByteOrderMarkIsSpace) {
  const CompleteCase cases[] = {
      {"\xEF\xBB\xBF"
       "CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;",
       0},
      {"\xEF\xBB\xBF"
       "CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;",
       1},
      {"SELECT 1;\xEF\xBB\xBF", 1},
      {"\xEF\xBB\xBF", 0},
      {"SELECT x\xEF\xBB\xBF;", 1},  // inside a word it is part of the word
  };
  for (const CompleteCase& c : cases) {
    EXPECT_EQ(tavrin3_complete(c.sql), c.want) << c.sql;
  }
  EXPECT_EQ(tavrin3_complete16(u"\uFEFFCREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;"), 0);
}

TEST(Complete, Utf16TextGivesTheSameAnswer) {
  for (const CompleteCase& c : kCases) {
    std::u16string text;
    for (const char* p = c.sql; *p; p++) text.push_back((char16_t)(unsigned char)*p);
    EXPECT_EQ(tavrin3_complete16(text.c_str()), c.want) << c.sql;
  }
  // Characters outside ASCII, including a surrogate pair, inside a quoted name.
  EXPECT_EQ(tavrin3_complete16(u"SELECT \"\u00e9\U0001F600;\";"), 1);
  EXPECT_EQ(tavrin3_complete16(u"SELECT '\u00e9;"), 0);
}

TEST(Complete, Utf16ConversionOutOfMemory) {
  int runs = fault_malloc::runUntilSuccess([] {
    int rc = tavrin3_complete16(u"SELECT 1;");
    if (rc == 1) return TAVRIN_OK;
    return rc;
  });
  EXPECT_GT(runs, 1);
}
