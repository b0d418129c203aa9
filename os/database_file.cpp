// tavrin3_database_file_object: from a name the pager handed to a VFS back to the pager's open
// database file. It sits here, beside the other VFS entry points, because VFS implementations
// are its callers (a VFS that opens a journal can find the database it belongs to).
#include <string.h>

#include "api/tavrin3.h"
#include "pager/pager.h"

tavrin3_file* tavrin3_database_file_object(const char* name) {
  if (name == nullptr) return nullptr;
  // The pager's names follow a pointer to the pager and four zero bytes: the database name, its
  // URI parameters, then the journal and log names. No run of four zero bytes occurs inside
  // them, so walking back from any of these names stops right behind that prefix.
  while (name[-1] != 0 || name[-2] != 0 || name[-3] != 0 || name[-4] != 0) name--;
  Pager* pager = nullptr;
  memcpy(&pager, name - 4 - sizeof(Pager*), sizeof(Pager*));
  return tavrin3PagerFile(pager);
}
