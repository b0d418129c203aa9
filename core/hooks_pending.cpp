// Stand-ins for hooks that start-up and the allocator call in later subsystems. Each subsystem
// deletes its entries here when it provides the real ones.
#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"

// ---- api: no automatic extensions yet.
void tavrin3AutoExtensionReset() {}

