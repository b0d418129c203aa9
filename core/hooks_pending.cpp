// Stand-ins for hooks that start-up and the allocator call in later subsystems. Each subsystem
// deletes its entries here when it provides the real ones.
#include <cstring>

#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"

// ---- os: no operating-system layer yet; a minimal VFS registry so that start-up and callers link.
namespace {
tavrin3_vfs* vfsList = nullptr;

void vfsUnlink(tavrin3_vfs* vfs) {
  if (vfs == nullptr) return;
  if (vfsList == vfs) {
    vfsList = vfs->next;
    return;
  }
  for (tavrin3_vfs* p = vfsList; p != nullptr; p = p->next) {
    if (p->next == vfs) {
      p->next = vfs->next;
      return;
    }
  }
}
}  // namespace

extern "C" {

int tavrin3_os_init(void) { return TAVRIN_OK; }
int tavrin3_os_end(void) { return TAVRIN_OK; }

tavrin3_vfs* tavrin3_vfs_find(const char* name) {
  if (tavrin3_initialize() != TAVRIN_OK) return nullptr;
  MutexGuard guard(tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_MAIN));
  tavrin3_vfs* p = vfsList;
  if (name != nullptr) {
    while (p != nullptr && strcmp(name, p->name) != 0) p = p->next;
  }
  return p;
}

int tavrin3_vfs_register(tavrin3_vfs* vfs, int makeDefault) {
  int rc = tavrin3_initialize();
  if (rc != TAVRIN_OK) return rc;
  if (vfs == nullptr) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_MAIN));
  vfsUnlink(vfs);
  if (makeDefault || vfsList == nullptr) {
    vfs->next = vfsList;
    vfsList = vfs;
  } else {
    vfs->next = vfsList->next;
    vfsList->next = vfs;
  }
  return TAVRIN_OK;
}

int tavrin3_vfs_unregister(tavrin3_vfs* vfs) {
  int rc = tavrin3_initialize();
  if (rc != TAVRIN_OK) return rc;
  MutexGuard guard(tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_MAIN));
  vfsUnlink(vfs);
  return TAVRIN_OK;
}

}  // extern "C"

// ---- pager: no built-in page cache yet; the methods record stays empty.
void tavrin3PCacheSetDefault() {}
void tavrin3PCacheBufferSetup(void*, int, int) {}
tavrin3_mutex* tavrin3PCacheMutex() { return nullptr; }

// ---- api: no automatic extensions yet.
void tavrin3AutoExtensionReset() {}

