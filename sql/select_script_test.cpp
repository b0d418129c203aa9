// The SELECT and planner script files (test/sql/select/*.test, test/sql/planner/*.test), run
// here with tables made by the test helper: "statement ok", "statement error <message>", and
// "query <types> [nosort|rowsort|valuesort]" with one expected value per line after "----".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sql/where_test_util.h"

namespace {

std::filesystem::path scriptDir(const char* area) {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "test" / "sql" / area;
}

struct Record {
  int line = 0;
  std::string kind;  // statement, query
  std::string arg;   // ok / error message / types
  std::string sort;
  std::string sql;
  std::vector<std::string> want;
};

std::vector<Record> parseScript(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<Record> records;
  std::string line;
  int n = 0;
  Record cur;
  int state = 0;  // 0 between records, 1 sql, 2 expected values
  auto finish = [&]() {
    if (!cur.kind.empty()) records.push_back(cur);
    cur = Record{};
    state = 0;
  };
  while (std::getline(in, line)) {
    n++;
    if (state == 0) {
      if (line.empty() || line[0] == '#') continue;
      cur.line = n;
      if (line.rfind("statement ", 0) == 0) {
        cur.kind = "statement";
        cur.arg = line.substr(10);
      } else if (line.rfind("query ", 0) == 0) {
        cur.kind = "query";
        std::string rest = line.substr(6);
        size_t sp = rest.find(' ');
        cur.arg = rest.substr(0, sp);
        cur.sort = sp == std::string::npos ? "nosort" : rest.substr(sp + 1);
      }
      state = 1;
    } else if (state == 1) {
      if (line.empty()) {
        finish();
      } else if (line == "----") {
        state = 2;
      } else {
        cur.sql += (cur.sql.empty() ? "" : "\n") + line;
      }
    } else if (line.empty()) {
      finish();
    } else {
      cur.want.push_back(line);
    }
  }
  finish();
  return records;
}

void runScript(const std::filesystem::path& path) {
  where_test::Conn conn;
  for (const Record& r : parseScript(path)) {
    std::string where = path.filename().string() + ":" + std::to_string(r.line) + "\n" + r.sql;
    if (r.kind == "statement") {
      std::string err;
      bool ok;
      if (r.sql.rfind("CREATE TABLE", 0) == 0 || r.sql.rfind("CREATE INDEX", 0) == 0 ||
          r.sql.rfind("CREATE UNIQUE INDEX", 0) == 0 || r.sql.rfind("CREATE VIEW", 0) == 0) {
        ok = conn.create(r.sql);
      } else {
        conn.values(r.sql, &err);
        ok = err.empty();
      }
      if (r.arg == "ok") {
        EXPECT_TRUE(ok) << where << "\n" << err << conn.lastError;
      } else {
        std::string want = r.arg.substr(r.arg.find(' ') + 1);
        EXPECT_EQ(err, want) << where;
      }
      continue;
    }
    std::string err;
    auto rows = conn.values(r.sql, &err);
    EXPECT_EQ(err, "") << where;
    if (r.sort == "rowsort") std::sort(rows.begin(), rows.end());
    std::vector<std::string> got;
    for (auto& row : rows) {
      for (auto& v : row) got.push_back(v);
    }
    if (r.sort == "valuesort") std::sort(got.begin(), got.end());
    EXPECT_EQ(got, r.want) << where;
  }
}

void runArea(const char* area) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(scriptDir(area))) {
    if (e.path().extension() == ".test") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    runScript(f);
  }
}

TEST(SelectScripts, Select) { runArea("select"); }
TEST(SelectScripts, Planner) { runArea("planner"); }

}  // namespace
