#include "api/connection.h"

#include <gtest/gtest.h>

#include "core/mutex.h"
#include "test/support/log_capture.h"

namespace {

class Connection : public testing::Test {
 protected:
  void SetUp() override {
    // The record starts zeroed, and state 0 counts as invalid, so without this line
    // tavrin3SafetyCheckOk would refuse it.
    db_.openState = kDbStateOpen;
    db_.errMask = 0xff;
    db_.mutex = tavrin3_mutex_alloc(TAVRIN_MUTEX_RECURSIVE);
  }
  void TearDown() override {
    // Frees a message that the test left in errMsg, which the record owns.
    tavrin3Error(&db_, TAVRIN_OK);
    tavrin3_mutex_free(db_.mutex);
  }
  tavrin3_db db_{};
};

TEST_F(Connection, NullHandle) {
  log_capture::Capture log;
  EXPECT_EQ(tavrin3_errcode(nullptr), TAVRIN_NO_MEMORY);
  EXPECT_EQ(tavrin3_extended_errcode(nullptr), TAVRIN_NO_MEMORY);
  EXPECT_STREQ(tavrin3_errmsg(nullptr), "out of memory");
  // The three error getters treat null as a failed allocation, not as misuse, and so log nothing.
  EXPECT_TRUE(log.entries().empty());

  int cur = 0, hw = 0;
  EXPECT_EQ(tavrin3_db_mutex(nullptr), nullptr);
  EXPECT_EQ(tavrin3_extended_result_codes(nullptr, 1), TAVRIN_MISUSE);
  EXPECT_EQ(tavrin3_db_status(nullptr, 0, &cur, &hw, 0), TAVRIN_MISUSE);
  EXPECT_EQ(tavrin3_db_release_memory(nullptr), TAVRIN_MISUSE);
  // One report from each of the four calls above.
  EXPECT_EQ(log.count("API call with NULL database connection pointer", TAVRIN_MISUSE), 4);
  EXPECT_EQ(log.count("misuse at line"), 4);

  // Both handle checks refuse a null handle with the "NULL" report.
  log.clear();
  EXPECT_FALSE(tavrin3SafetyCheckOk(nullptr));
  EXPECT_FALSE(tavrin3SafetyCheckSickOrOk(nullptr));
  EXPECT_EQ(log.count("API call with NULL database connection pointer", TAVRIN_MISUSE), 2) << log.text();
}

TEST_F(Connection, StatesThatAreNotOpen) {
  struct Case {
    u8 state;
    bool sickOrOk;
    const char* word;
  };
  const Case cases[] = {
      {kDbStateSick, true, "unopened"},    {kDbStateBusy, true, "unopened"},
      {kDbStateZombie, false, "invalid"},  {kDbStateClosed, false, "invalid"},
      {kDbStateError, false, "invalid"},   {0, false, "invalid"},
  };
  db_.errCode = TAVRIN_FULL;
  for (const Case& c : cases) {
    // A fresh capture per state keeps the counts below independent of earlier rounds.
    log_capture::Capture log;
    db_.openState = c.state;
    int cur = 0, hw = 0;
    EXPECT_EQ(tavrin3_db_status(&db_, 0, &cur, &hw, 0), TAVRIN_MISUSE) << int(c.state);
    EXPECT_EQ(log.count(std::string("API call with ") + c.word + " database connection pointer"), 1)
        << int(c.state) << "\n" << log.text();
    if (c.sickOrOk) {
      EXPECT_EQ(tavrin3_errcode(&db_), TAVRIN_FULL);
      EXPECT_STREQ(tavrin3_errmsg(&db_), "database or disk is full");
    } else {
      EXPECT_EQ(tavrin3_errcode(&db_), TAVRIN_MISUSE);
      EXPECT_EQ(tavrin3_extended_errcode(&db_), TAVRIN_MISUSE);
      EXPECT_STREQ(tavrin3_errmsg(&db_), "bad parameter or other API misuse");
      // One line from tavrin3_db_status and one from each of the three getters just called.
      EXPECT_EQ(log.count("API call with invalid database connection pointer"), 4);
    }
  }
  db_.openState = kDbStateOpen;
}

TEST_F(Connection, ErrorCodesAndMask) {
  db_.errCode = TAVRIN_IO_ERROR_FSYNC;
  EXPECT_EQ(tavrin3_errcode(&db_), TAVRIN_IO_ERROR);
  EXPECT_EQ(tavrin3_extended_errcode(&db_), TAVRIN_IO_ERROR_FSYNC);
  EXPECT_EQ(tavrin3_extended_result_codes(&db_, 1), TAVRIN_OK);
  // The stored 1034 was not changed; it now passes the wider mask whole.
  EXPECT_EQ(tavrin3_errcode(&db_), TAVRIN_IO_ERROR_FSYNC);
  EXPECT_EQ(tavrin3_extended_result_codes(&db_, 0), TAVRIN_OK);
  EXPECT_EQ(db_.errMask, 0xffu);
  EXPECT_STREQ(tavrin3_errmsg(&db_), "disk I/O error");

  db_.mallocFailed = 1;
  // The out-of-memory state hides the stored I/O error from both getters.
  EXPECT_EQ(tavrin3_errcode(&db_), TAVRIN_NO_MEMORY);
  EXPECT_EQ(tavrin3_extended_errcode(&db_), TAVRIN_NO_MEMORY);
  EXPECT_STREQ(tavrin3_errmsg(&db_), "out of memory");
  db_.mallocFailed = 0;
}

TEST_F(Connection, Messages) {
  EXPECT_STREQ(tavrin3_errmsg(&db_), "not an error");
  tavrin3ErrorWithMsg(&db_, TAVRIN_ERROR, "no such table: %s", "t1");
  EXPECT_STREQ(tavrin3_errmsg(&db_), "no such table: t1");
  EXPECT_EQ(tavrin3_errcode(&db_), TAVRIN_ERROR);
  // A stored message is not shown once the code is 0.
  db_.errCode = TAVRIN_OK;
  EXPECT_STREQ(tavrin3_errmsg(&db_), "not an error");
  tavrin3Error(&db_, TAVRIN_CONSTRAINT_FAILED);
  EXPECT_EQ(db_.errMsg, nullptr);
  EXPECT_STREQ(tavrin3_errmsg(&db_), "constraint failed");
  tavrin3ErrorWithMsg(&db_, TAVRIN_ERROR, "first");
  // The argument is the stored message itself, which works because the new text is formatted
  // before the old one is freed.
  tavrin3ErrorWithMsg(&db_, TAVRIN_ERROR, "%s, then second", db_.errMsg);  // may quote itself
  EXPECT_STREQ(tavrin3_errmsg(&db_), "first, then second");
  // A null format still drops the earlier message, leaving the generic text of the code.
  tavrin3ErrorWithMsg(&db_, TAVRIN_RANGE, nullptr);
  EXPECT_STREQ(tavrin3_errmsg(&db_), "column index out of range");
}

TEST_F(Connection, MutexAndStatusOps) {
  EXPECT_EQ(tavrin3_db_mutex(&db_), db_.mutex);
  int cur = -1, hw = -1;
  for (int op : {1, 2, 3, 7, 8, 9, 10, 11, 12}) {
    cur = hw = -1;
    EXPECT_EQ(tavrin3_db_status(&db_, op, &cur, &hw, 1), TAVRIN_OK) << op;
    EXPECT_EQ(cur, 0) << op;
    EXPECT_EQ(hw, 0) << op;
  }
  for (int op : {13, -1, 100}) {
    EXPECT_EQ(tavrin3_db_status(&db_, op, &cur, &hw, 0), TAVRIN_ERROR) << op;
  }
  EXPECT_EQ(tavrin3_db_status(&db_, 0, nullptr, &hw, 0), TAVRIN_MISUSE);
  EXPECT_EQ(tavrin3_db_release_memory(&db_), TAVRIN_OK);
}

}  // namespace
