// Stand-ins for hooks that start-up and the allocator call in later subsystems. Each subsystem
// deletes its entries here when it provides the real ones.
#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"

// ---- pager: no built-in page cache yet; the methods record stays empty.
void tavrin3PCacheSetDefault() {}
void tavrin3PCacheBufferSetup(void*, int, int) {}
tavrin3_mutex* tavrin3PCacheMutex() { return nullptr; }

// ---- api: no automatic extensions yet.
void tavrin3AutoExtensionReset() {}

