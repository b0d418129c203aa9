// Stand-ins for hooks that start-up and the allocator call in later subsystems. Each subsystem
// deletes its entries here when it provides the real ones.
#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"

// ---- api: no automatic extensions yet.
void tavrin3AutoExtensionReset() {}

// ---- os: the in-memory VFS is not there yet; the default VFS it will sit on must exist already.
int tavrin3MemdbVfsInit() { return tavrin3_vfs_find(nullptr) != nullptr ? TAVRIN_OK : TAVRIN_ERROR; }
