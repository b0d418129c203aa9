#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "api/connection.h"
#include "sql/parse_ctx.h"
#include "sql/parse_test_support.h"
#include "sql/run_parser.h"
#include "sql/tokenize.h"
#include "test/support/fault_malloc.h"
#include "test/support/log_capture.h"

namespace {

// One run of the token loop on a bare connection whose record the test may adjust first. The
// statement entry points print their trees into `tree` instead of compiling.
struct LoopRun {
  parse_test::BareDb bare;
  Parse parse{};
  int errors = 0;
  std::string buffer = std::string(1 << 12, '\0');
  tavrin3_str tree{};

  LoopRun() {
    tavrin3ParseInit(&parse, &bare.db);
    tavrin3StrAccumInit(&tree, nullptr, buffer.data(), (int)buffer.size(), 0);
    parse.treeOut = &tree;
  }
  ~LoopRun() {
    tavrin3ParseCleanup(&parse);
    tavrin3OomClear(&bare.db);
  }
  LoopRun& go(const char* sql) {
    errors = tavrin3RunParser(&parse, sql);
    return *this;
  }
  std::string error() const { return parse.errMsg ? parse.errMsg : ""; }
  std::string tail() const { return parse.tail ? parse.tail : "<null>"; }
};

// A zero-terminated text of more than 2^31 bytes that costs 16 MiB of memory: `head`, then one
// block of `filler` mapped over and over, then `end`. text() is null when the mapping fails.
class HugeText {
 public:
  HugeText(const char* head, char filler, const char* end) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t copies = (size_t(1) << 31) / kBlock + 1;
    size_ = page + copies * kBlock + page;
    int fd = memfd_create("huge-text", 0);
    if (fd < 0) return;
    void* region =
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region != MAP_FAILED) base_ = static_cast<char*>(region);
    bool ok = base_ != nullptr && ftruncate(fd, kBlock) == 0;
    if (ok) {
      char* block = static_cast<char*>(
          mmap(base_ + page, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0));
      ok = block != MAP_FAILED;
      if (ok) memset(block, filler, kBlock);
      for (size_t i = 1; ok && i < copies; i++) {
        ok = mmap(base_ + page + i * kBlock, kBlock, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
      }
    }
    close(fd);
    if (!ok) return;
    // The head ends the first page, the end starts the last one: the filler runs between them.
    const size_t headLength = strlen(head);
    memset(base_, filler, page);
    memcpy(base_ + page - headLength, head, headLength);
    memcpy(base_ + page + copies * kBlock, end, strlen(end) + 1);
    text_ = base_ + page - headLength;
  }
  ~HugeText() {
    if (base_) munmap(base_, size_);
  }
  HugeText(const HugeText&) = delete;
  HugeText& operator=(const HugeText&) = delete;
  const char* text() const { return text_; }

 private:
  static constexpr size_t kBlock = size_t(16) << 20;
  char* base_ = nullptr;
  char* text_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

// The message quotes the whole illegal token, parsing stops at it, and the log line carries the
// message and the text from the token on.
TEST(RunParser, IllegalTokensStopWithTheirWholeText) {
  struct Case {
    const char* sql;
    const char* message;
    const char* tail;
  };
  const Case cases[] = {
      {"SELECT 1e FROM t", "unrecognized token: \"1e\"", "1e FROM t"},
      {"SELECT 1.5abc", "unrecognized token: \"1.5abc\"", "1.5abc"},
      {"SELECT 0x;", "unrecognized token: \"0x\"", "0x;"},
      {"SELECT 'abc", "unrecognized token: \"'abc\"", "'abc"},
      {"SELECT x'0A1', 2", "unrecognized token: \"x'0A1'\"", "x'0A1', 2"},
      {"SELECT $a(b c)", "unrecognized token: \"$a(b\"", "$a(b c)"},
      {"SELECT [abc", "unrecognized token: \"[abc\"", "[abc"},
      {"SELECT 1 ! 2", "unrecognized token: \"!\"", "! 2"},
      {"SELECT @::x", "unrecognized token: \"@\"", "@::x"},
      {"SELECT \\", "unrecognized token: \"\\\"", "\\"},
  };
  for (const Case& c : cases) {
    log_capture::Capture log;
    LoopRun run;
    run.go(c.sql);
    EXPECT_EQ(run.errors, 1) << c.sql;
    EXPECT_EQ(run.parse.rc, TAVRIN_ERROR) << c.sql;
    EXPECT_EQ(run.error(), c.message) << c.sql;
    EXPECT_EQ(run.tail(), c.tail) << c.sql;
    EXPECT_EQ(log.count(std::string(c.message) + " in \"" + c.tail + "\"", TAVRIN_ERROR), 1)
        << c.sql << "\nlog: " << log.text();
  }
}

TEST(RunParser, SyntaxErrorLogsTheTextAfterTheToken) {
  log_capture::Capture log;
  LoopRun run;
  run.go("SELECT 1 FROM FROM t");
  EXPECT_EQ(run.error(), "near \"FROM\": syntax error");
  EXPECT_EQ(run.tail(), " t");
  EXPECT_EQ(log.count("near \"FROM\": syntax error in \" t\"", TAVRIN_ERROR), 1) << log.text();
}

// The end of the text closes an open statement; the tail is what follows the first statement.
TEST(RunParser, EndOfTextAndTail) {
  struct Case {
    const char* sql;
    const char* error;
    const char* tail;
  };
  const Case cases[] = {
      {"SELECT 1", "", ""},
      {"SELECT 1;", "", ""},
      {"SELECT 1; SELECT 2", "", " SELECT 2"},
      {"SELECT 1 -- note", "", ""},
      {"", "", ""},
      {"  /* only a comment */ ", "", ""},
      {";;", "", ""},
      {"\xEF\xBB\xBFSELECT 1", "", ""},
      {"SELECT 1 +", "incomplete input", ""},
      {"SELECT (1", "incomplete input", ""},
      {"SELECT 1 + ;", "near \";\": syntax error", ""},
  };
  for (const Case& c : cases) {
    LoopRun run;
    run.go(c.sql);
    EXPECT_EQ(run.error(), c.error) << c.sql;
    EXPECT_EQ(run.errors, c.error[0] ? 1 : 0) << c.sql;
    EXPECT_EQ(run.parse.rc, c.error[0] ? TAVRIN_ERROR : TAVRIN_OK) << c.sql;
    EXPECT_EQ(run.tail(), c.tail) << c.sql;
    EXPECT_EQ(run.parse.sql, c.sql);
  }
}

// The budget counts the bytes read, white space included, up to the end of the first statement.
TEST(RunParser, SqlLengthLimit) {
  struct Case {
    const char* sql;
    int limit;
    int rc;
  };
  const Case cases[] = {
      {"SELECT 12;", 10, TAVRIN_OK},       {"SELECT 123;", 10, TAVRIN_TOO_BIG},
      {"SELECT  12;", 10, TAVRIN_TOO_BIG}, {"SELECT 1; SELECT 22222", 9, TAVRIN_OK},
      {"SELECT 12", 9, TAVRIN_OK},  // the synthetic end of statement costs nothing
  };
  for (const Case& c : cases) {
    log_capture::Capture log;
    LoopRun run;
    run.bare.db.limits[TAVRIN_LIMIT_SQL_LENGTH] = c.limit;
    run.go(c.sql);
    EXPECT_EQ(run.parse.rc, c.rc) << c.sql;
    if (c.rc == TAVRIN_TOO_BIG) {
      EXPECT_EQ(run.errors, 1);
      EXPECT_EQ(run.error(), "string or blob too big") << c.sql;
      EXPECT_EQ(log.count("string or blob too big in", TAVRIN_TOO_BIG), 1) << log.text();
    }
  }
}

// A single token longer than any int holds is cut to a bounded length and refused by the length
// budget, and the completeness scan walks past it: neither length wraps.
TEST(RunParser, TokenOfMoreThan2GiB) {
#if defined(__SANITIZE_ADDRESS__)
  // Two scans of 2 GiB take seconds even uninstrumented; the plain build runs this one.
  GTEST_SKIP() << "too slow under the sanitizers";
#endif
  ASSERT_LT(tavrin3LimitHardMax(TAVRIN_LIMIT_SQL_LENGTH), kTokenMaxBytes);
  HugeText huge("SELECT 1 FROM ", 'a', ";");
  if (huge.text() == nullptr) {
    GTEST_SKIP() << "cannot map the text";
  }
  LoopRun run;
  run.go(huge.text());
  EXPECT_EQ(run.errors, 1);
  EXPECT_EQ(run.parse.rc, TAVRIN_TOO_BIG);
  EXPECT_EQ(run.parse.tail, huge.text() + 14);  // at the word
  EXPECT_EQ(tavrin3_complete(huge.text()), 1);
}

// A pending interrupt is dropped when no statement of the connection runs, and stops the parse
// when one does.
TEST(RunParser, InterruptFlag) {
  {
    LoopRun run;
    run.bare.db.isInterrupted = 1;
    run.go("SELECT 1");
    EXPECT_EQ(run.parse.rc, TAVRIN_OK);
    EXPECT_EQ(run.bare.db.isInterrupted, 0);
  }
  {
    LoopRun run;
    run.bare.db.isInterrupted = 1;
    run.bare.db.vdbeExecCount = 1;
    run.go("SELECT 1");
    EXPECT_EQ(run.errors, 1);
    EXPECT_EQ(run.parse.rc, TAVRIN_INTERRUPTED);
    EXPECT_EQ(run.error(), "interrupted");
    EXPECT_EQ(run.bare.db.isInterrupted, 1);
  }
}

TEST(RunParser, RestoresTheConnectionsCurrentParse) {
  LoopRun outer;
  LoopRun run;
  run.bare.db.parse = &outer.parse;
  run.go("SELECT 1");
  EXPECT_EQ(run.bare.db.parse, &outer.parse);
  run.go("SELECT 1 FROM");
  EXPECT_EQ(run.bare.db.parse, &outer.parse);
}

// WINDOW, OVER and FILTER stay keywords only in their own clauses; elsewhere they are names.
TEST(RunParser, ContextKeywordsBecomeNames) {
  struct Case {
    const char* sql;
    const char* tree;
  };
  const Case cases[] = {
      {"SELECT max(x) filter FROM t", "(SELECT#1 (result (call max x) AS filter) (from t))"},
      {"SELECT max(x) over FROM t", "(SELECT#1 (result (call max x) AS over) (from t))"},
      {"SELECT x over, y filter FROM t", "(SELECT#1 (result x AS over, y AS filter) (from t))"},
      {"SELECT * FROM t window", "(SELECT#1 (result *) (from t AS window))"},
      {"SELECT * FROM t window WHERE window.a", "(SELECT#1 (result *) (from t AS window) (where window.a))"},
      {"SELECT window.over FROM window", "(SELECT#1 (result window.over) (from window))"},
  };
  for (const Case& c : cases) {
    parse_test::Outcome o = parse_test::parse(c.sql);
    EXPECT_EQ(o.error, "") << c.sql;
    EXPECT_EQ(o.tree, std::string(c.tree) + "\n") << c.sql;
  }
}

// Inside module arguments any token is taken as it comes, a semicolon included; an unclosed
// argument list is still an unfinished statement.
TEST(RunParser, ModuleArgumentsTakeAnyToken) {
  parse_test::Outcome ok = parse_test::parse("CREATE VIRTUAL TABLE v USING m(a; b, WHERE (1 + ;), -)");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.errors, 0);
  for (const char* sql : {"CREATE VIRTUAL TABLE v USING m(a", "CREATE VIRTUAL TABLE v USING m(a, (b)",
                          "CREATE VIRTUAL TABLE v USING m(a;"}) {
    parse_test::Outcome o = parse_test::parse(sql);
    EXPECT_EQ(o.error, "incomplete input") << sql;
  }
}

// Whatever allocation fails, an error statement ends with its own message or out of memory, and
// nothing leaks.
TEST(RunParser, ErrorsUnderFailingAllocations) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT 1, 1.5abc", "unrecognized token: \"1.5abc\""},
      {"SELECT f(1, 2) FROM t WHERE", "incomplete input"},
      {"SELECT (1 + 2) FROM FROM", "near \"FROM\": syntax error"},
  };
  for (const Case& c : cases) {
    fault_malloc::runUntilSuccess([&] {
      parse_test::Outcome o = parse_test::parse(c.sql);
      if (o.rc == TAVRIN_NO_MEMORY) return TAVRIN_NO_MEMORY;
      EXPECT_EQ(o.error, c.message) << c.sql;
      return TAVRIN_OK;
    });
  }
}
