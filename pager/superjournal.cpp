// The super-journal of a transaction spanning several database files: the list of their
// journal names. While it exists, each listed journal is hot and rolls its database back;
// deleting it is the commit point of the whole transaction.
#include <cstring>

#include "core/malloc.h"
#include "os/os.h"
#include "pager/pager_int.h"

namespace {

constexpr int kPrefix = 4;  // zero bytes in front of the name, as in front of every pager name

bool hasJournal(const Pager* p) { return !p->tempFile && !p->memDb && !p->memVfs && p->journalName[0]; }

}  // namespace

int tavrin3PagerSuperJournalCreate(tavrin3_vfs* vfs, const char* mainPath, Pager* const* pagers, int n,
                                   char** outName) {
  *outName = nullptr;
  const size_t nMain = std::strlen(mainPath);
  char* block = static_cast<char*>(tavrin3MallocZero(kPrefix + nMain + 16));
  if (block == nullptr) return TAVRIN_NO_MEMORY;
  char* name = block + kPrefix;
  std::memcpy(name, mainPath, nMain);
  int rc = TAVRIN_OK;
  for (int retry = 0;; retry++) {
    u32 r = 0;
    tavrin3_randomness(sizeof(r), &r);
    tavrin3_snprintf(16, name + nMain, "-mj%06X9%02X", (r >> 8) & 0xffffff, r & 0xff);
    if (retry == 1) tavrin3_log(TAVRIN_FULL, "MJ collide: %s", name);
    int exists = 0;
    rc = tavrin3OsAccess(vfs, name, TAVRIN_ACCESS_EXISTS, &exists);
    if (rc != TAVRIN_OK) break;
    if (!exists) break;
    if (retry >= 100) {
      tavrin3_log(TAVRIN_FULL, "MJ delete: %s", name);
      rc = tavrin3OsDelete(vfs, name, 0);
      break;
    }
  }
  tavrin3_file* file = nullptr;
  if (rc == TAVRIN_OK) {
    rc = tavrin3OsOpenMalloc(vfs, name, &file,
                             TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_EXCLUSIVE |
                                 TAVRIN_OPEN_SUPER_JOURNAL,
                             nullptr);
  }
  if (rc != TAVRIN_OK) {
    tavrin3_free(block);
    return rc;
  }
  i64 off = 0;
  for (int i = 0; i < n && rc == TAVRIN_OK; i++) {
    const Pager* p = pagers[i];
    if (p == nullptr || !hasJournal(p) || p->state < PAGER_STATE_WRITER_STARTED) continue;
    const int len = static_cast<int>(std::strlen(p->journalName));
    rc = tavrin3OsWrite(file, p->journalName, len + 1, off);
    off += len + 1;
  }
  if (rc == TAVRIN_OK && !(tavrin3OsDeviceCharacteristics(file) & TAVRIN_IOCAP_SEQUENTIAL)) {
    rc = tavrin3OsSync(file, TAVRIN_SYNC_NORMAL);
  }
  tavrin3OsCloseFree(file);
  if (rc != TAVRIN_OK) {
    (void)tavrin3OsDelete(vfs, name, 0);
    tavrin3_free(block);
    return rc;
  }
  *outName = name;
  return TAVRIN_OK;
}

int tavrin3PagerSuperJournalCommit(tavrin3_vfs* vfs, char* name) {
  int rc = tavrin3OsDelete(vfs, name, 1);
  tavrin3PagerSuperJournalFree(name);
  return rc;
}

void tavrin3PagerSuperJournalFree(char* name) {
  if (name) tavrin3_free(name - kPrefix);
}
