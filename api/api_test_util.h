// Helpers for the connection and statement tests: a scratch directory and a connection that is
// closed at the end of the scope. Everything goes through the public interface.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/tavrin3.h"

namespace api_test {

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrin-api-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    char* made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "cannot remove " << path_;
    }
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An open connection, closed (with close_v2) when the scope ends.
class Db {
 public:
  explicit Db(const std::string& name, int flags = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE) {
    rc_ = tavrin3_open_v2(name.c_str(), &db_, flags, nullptr);
  }
  ~Db() { EXPECT_EQ(tavrin3_close_v2(db_), TAVRIN_OK); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  tavrin3_db* get() const { return db_; }
  operator tavrin3_db*() const { return db_; }
  int rc() const { return rc_; }
  // Runs sql with tavrin3_exec; returns the code and leaves the message in lastError().
  int exec(const std::string& sql) {
    char* err = nullptr;
    int rc = tavrin3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    error_ = err ? err : "";
    tavrin3_free(err);
    return rc;
  }
  const std::string& lastError() const { return error_; }

 private:
  tavrin3_db* db_ = nullptr;
  int rc_ = TAVRIN_OK;
  std::string error_;
};

}  // namespace api_test
