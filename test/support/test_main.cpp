// GoogleTest main shared by every test binary. It installs the failing allocator (disarmed),
// starts the library, and fails any test after which the memory-used counter is not back where
// it was when the test started. The error log goes to log_capture.
#include <gtest/gtest.h>

#include <cstdio>

#include "api/tavrin3.h"
#include "test/support/fault_malloc.h"
#include "test/support/log_capture.h"

namespace {

class LeakCheck : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    // A test that shut the library down and did not restart it leaves the next one running.
    if (tavrin3_initialize() != TAVRIN_OK) {
      ADD_FAILURE() << "library start-up failed";
    }
    start_ = tavrin3_memory_used();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    fault_malloc::disarm();
    tavrin3_int64 now = tavrin3_memory_used();
    EXPECT_EQ(now, start_) << "memory leaked by this test: " << (now - start_) << " bytes";
  }

 private:
  tavrin3_int64 start_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (tavrin3_config(TAVRIN_CONFIG_LOG, log_capture::forward, nullptr) != TAVRIN_OK ||
      fault_malloc::install() != TAVRIN_OK || tavrin3_initialize() != TAVRIN_OK) {
    fprintf(stderr, "cannot start the library\n");
    return 1;
  }
  testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
  int rc = RUN_ALL_TESTS();
  (void)tavrin3_shutdown();
  return rc;
}
