// tavrin3_database_file_object: from a name the pager handed to a VFS back to the pager's open
// database file. It sits here, beside the other VFS entry points, because VFS implementations
// are its callers (a VFS that opens a journal can find the database it belongs to).
#include "api/tavrin3.h"
#include "pager/pager.h"

tavrin3_file* tavrin3_database_file_object(const char* name) {
  if (name == nullptr) return nullptr;
  return tavrin3PagerFile(tavrin3PagerFromName(name));
}
