// For tests that change the process-wide configuration: shuts the library down on construction
// (so tavrin3_config is allowed) and on destruction shuts it down again, puts the whole
// configuration record back as it was, and starts the library.
#pragma once

#include <gtest/gtest.h>

#include "api/tavrin3.h"
#include "core/global.h"

class LibraryRestart {
 public:
  LibraryRestart() {
    (void)tavrin3_shutdown();
    saved_ = tavrin3Config;
  }
  ~LibraryRestart() {
    (void)tavrin3_shutdown();
    tavrin3Config = saved_;
    EXPECT_EQ(tavrin3_initialize(), TAVRIN_OK);
  }
  LibraryRestart(const LibraryRestart&) = delete;
  LibraryRestart& operator=(const LibraryRestart&) = delete;

 private:
  GlobalConfig saved_;
};
