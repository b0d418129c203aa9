// Mutexes through the configured method table: POSIX threads or no-op, chosen by threading mode.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

// Identifiers 2..kMutexStaticMax name fixed static mutexes (TAVRIN_MUTEX_STATIC_*); 0 is a fast
// and 1 a recursive mutex allocated on request.
inline constexpr int kMutexStaticMax = 11;

// Installs the method table if none is installed (POSIX with coreMutex, no-op without), publishing
// the allocate member last, then calls its init method. Returns that result.
[[nodiscard]] int tavrin3MutexInit();
// Calls the end method if any (shutdown). The table itself stays installed.
int tavrin3MutexEnd();
// Allocates through the installed table; no start-up. Null on failure or for a bad id (after a
// misuse report).
tavrin3_mutex* tavrin3MutexAlloc(int id);

// The built-in method tables.
const tavrin3_mutex_methods* tavrin3DefaultMutex();
const tavrin3_mutex_methods* tavrin3NoopMutex();

// Enters m (null: nothing) for the guard's lifetime.
class MutexGuard {
 public:
  explicit MutexGuard(tavrin3_mutex* m) : m_(m) { tavrin3_mutex_enter(m_); }
  ~MutexGuard() { tavrin3_mutex_leave(m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  tavrin3_mutex* m_;
};
