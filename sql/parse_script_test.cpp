// The parser's behaviour as script cases (test/sql/parse/*.test): each case is a statement and
// the tree it must produce, or the error it must stop with. The same table runs again under the
// failing allocator to prove that no error path leaks.
//
// Script format (records separated by blank lines, "#" starts a comment line):
//   tree [options]          error [options]
//   <SQL, one or more lines> <SQL>
//   ----                    ----
//   <expected tree lines>   <expected message>
// Options: nested, schema (where the text comes from), registers=N, variables=N (variable-number
// limit), depth=N (expression-depth limit), args=N (function-argument limit), window-opt-off
// (window-function optimisations disabled), compile (hand the tree to the code generators
// instead of printing it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sql/parse_test_support.h"
#include "test/support/fault_malloc.h"

namespace {

struct Case {
  std::string file;
  int line = 0;
  bool wantError = false;
  parse_test::Options options;
  std::string sql;
  std::string want;
};

std::filesystem::path scriptDir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "test" / "sql" / "parse";
}

void applyOption(Case& c, const std::string& word) {
  auto value = [&](const char* key) { return std::stoi(word.substr(strlen(key))); };
  if (word == "nested") c.options.nested = true;
  else if (word == "schema") c.options.readingSchema = true;
  else if (word == "window-opt-off") c.options.windowOptOff = true;
  else if (word == "compile") c.options.printTree = false;
  else if (word.rfind("registers=", 0) == 0) c.options.registers = value("registers=");
  else if (word.rfind("variables=", 0) == 0) c.options.variableLimit = value("variables=");
  else if (word.rfind("depth=", 0) == 0) c.options.depthLimit = value("depth=");
  else if (word.rfind("args=", 0) == 0) c.options.argLimit = value("args=");
  else {
    ADD_FAILURE() << c.file << ":" << c.line << ": unknown option " << word;
  }
}

std::vector<Case> loadCases() {
  std::vector<Case> cases;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(scriptDir())) {
    if (entry.path().extension() == ".test") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string lineText;
    int lineNo = 0;
    Case current;
    enum { kIdle, kSql, kWant } state = kIdle;
    auto finish = [&]() {
      if (state == kWant) {
        while (!current.want.empty() && current.want.back() == '\n') current.want.pop_back();
        cases.push_back(current);
      } else if (state == kSql) {
        ADD_FAILURE() << current.file << ":" << current.line << ": case without ----";
      }
      state = kIdle;
    };
    while (std::getline(in, lineText)) {
      lineNo++;
      if (state == kIdle) {
        if (lineText.empty() || lineText[0] == '#') continue;
        current = Case{};
        current.file = path.filename().string();
        current.line = lineNo;
        std::istringstream words(lineText);
        std::string kind, word;
        words >> kind;
        if (kind != "tree" && kind != "error") {
          ADD_FAILURE() << current.file << ":" << lineNo << ": expected tree or error";
          continue;
        }
        current.wantError = kind == "error";
        while (words >> word) applyOption(current, word);
        state = kSql;
      } else if (state == kSql) {
        if (lineText == "----") {
          state = kWant;
        } else {
          current.sql += (current.sql.empty() ? "" : "\n") + lineText;
        }
      } else if (lineText.empty()) {
        finish();
      } else {
        current.want += lineText + "\n";
      }
    }
    finish();
  }
  return cases;
}

// What a case produced, in the form its expectation is written in.
std::string produced(const Case& c, const parse_test::Outcome& o) {
  if (c.wantError) return o.error;
  std::string tree = o.tree;
  while (!tree.empty() && tree.back() == '\n') tree.pop_back();
  if (!o.error.empty()) return "error: " + o.error;
  return tree;
}

// Once with every node from the heap, once with a small lookaside that runs out part way (nodes
// then come from both, and every slot must be back when the compilation is cleaned up).
TEST(ParseScripts, EveryCaseGivesItsTreeOrError) {
  std::vector<Case> cases = loadCases();
  ASSERT_FALSE(cases.empty());
  for (bool lookaside : {false, true}) {
    for (Case c : cases) {
      c.options.lookaside = lookaside;
      parse_test::Outcome o = parse_test::parse(c.sql, c.options);
      EXPECT_EQ(produced(c, o), c.want) << c.file << ":" << c.line << "\n" << c.sql;
      EXPECT_EQ(o.lookasideInUse, 0) << c.file << ":" << c.line;
      if (c.wantError) {
        EXPECT_NE(o.errors, 0) << c.file << ":" << c.line;
      }
    }
  }
}

// Every prefix of every case's text stops with the parser's stack in some other shape: each must
// end in a tree or in a message, and give back every byte and lookaside slot (the destructors of
// whatever was on the stack ran).
TEST(ParseScripts, EveryPrefixEndsCleanly) {
  for (const Case& c : loadCases()) {
    for (size_t n = 0; n < c.sql.size(); n++) {
      parse_test::Options options = c.options;
      options.lookaside = (n & 1) != 0;
      parse_test::Outcome o = parse_test::parse(c.sql.substr(0, n), options);
      EXPECT_TRUE(o.errors == 0 || !o.error.empty())
          << c.file << ":" << c.line << " cut at " << n << ": " << c.sql.substr(0, n);
      EXPECT_EQ(o.lookasideInUse, 0) << c.file << ":" << c.line << " cut at " << n;
    }
  }
}

// Every allocation of every case fails in turn: each run must end in TAVRIN_NO_MEMORY with
// nothing leaked (the allocator checks the memory counter), and the last run must give the
// case's own result again.
TEST(ParseScripts, NoLeakWhenAnyAllocationFails) {
  for (const Case& c : loadCases()) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line));
    int runs = fault_malloc::runUntilSuccess([&]() {
      parse_test::Outcome o = parse_test::parse(c.sql, c.options);
      if (o.rc == TAVRIN_NO_MEMORY) return TAVRIN_NO_MEMORY;
      return produced(c, o) == c.want ? TAVRIN_OK : TAVRIN_ERROR;
    });
    EXPECT_GT(runs, 0);
  }
}

}  // namespace
