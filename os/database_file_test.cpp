// Finding a pager's database file from the names it hands to a VFS.
#include <gtest/gtest.h>

#include <string>

#include "api/tavrin3.h"
#include "os/test_files.h"
#include "pager/pager.h"

namespace {

// For each parameter list, opens a pager on the unix VFS in a scratch directory and checks that
// both its database name and its journal name lead back to the file object the pager itself
// reports. The comparison is by pointer, so it must run before the pager is closed.
TEST(DatabaseFileObject, FoundFromTheDatabaseAndTheJournalName) {
  struct Case {
    const char* label;
    std::string params;  // URI parameters as key, zero, value, zero, ...
  };
  const Case cases[] = {
      {"no parameters", ""},
      {"two parameters", std::string("psow\0on\0cache\0private\0", 23)},
      {"an empty value", std::string("k\0\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    os_test::TempDir dir;
    std::string name = dir.file("db");
    // A zero ends the path, each key and value carries its own, and the zero added after them
    // closes the list.
    name.push_back(0);
    name += c.params;
    name.push_back(0);
    const int flags = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB |
                      (c.params.empty() ? 0 : TAVRIN_OPEN_URI);
    Pager* pager = nullptr;
    ASSERT_EQ(tavrin3PagerOpen(tavrin3_vfs_find("unix"), &pager, name.c_str(), 16, 0, flags, nullptr),
              TAVRIN_OK);
    tavrin3_file* file = tavrin3PagerFile(pager);
    ASSERT_NE(file->methods, nullptr);
    EXPECT_EQ(tavrin3_database_file_object(tavrin3PagerFilename(pager, 0)), file);
    EXPECT_EQ(tavrin3_database_file_object(tavrin3PagerJournalname(pager)), file);
    tavrin3PagerClose(pager, nullptr);
  }
  EXPECT_EQ(tavrin3_database_file_object(nullptr), nullptr);
}

}  // namespace
