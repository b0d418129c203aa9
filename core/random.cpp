// The pseudo-random generator: ChaCha20 blocks keyed once from the default VFS's randomness (or
// the configured seed) and handed out from the end of each block toward its start.
#include "core/random.h"

#include <cstring>

#include "api/tavrin3.h"
#include "core/global.h"
#include "core/mutex.h"

namespace {

struct PrngState {
  u32 state[16];
  u8 output[64];
  u8 available;  // bytes of output not handed out yet
};

PrngState prng;  // guarded by the static PRNG mutex
PrngState savedPrng;

inline u32 rotl(u32 x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline void quarterRound(u32* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// Key material for a fresh seed: the default VFS's randomness, or the configured seed instead,
// or zeros without a VFS. Gathered without the generator's mutex held, since the VFS registry
// takes the main mutex and the VFS reaches the operating system.
void gatherSeed(u32 key[11]) {
  memset(key, 0, 44);
  if (tavrin3Config.prngSeed != 0) {
    key[0] = (u32)tavrin3Config.prngSeed;
    return;
  }
  tavrin3_vfs* vfs = tavrin3_vfs_find(nullptr);
  if (vfs != nullptr && vfs->xRandomness != nullptr) (void)vfs->xRandomness(vfs, 44, (char*)key);
}

void prngSeed(const u32 key[11]) {
  static const u32 kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  memcpy(prng.state, kSigma, sizeof kSigma);
  memcpy(&prng.state[4], key, 44);
  prng.state[15] = prng.state[12];
  prng.state[12] = 0;
  prng.available = 0;
}

}  // namespace

void tavrin3ChaCha20Block(const u32 in[16], u8 out[64]) {
  u32 x[16];
  memcpy(x, in, sizeof x);
  for (int i = 0; i < 10; i++) {
    quarterRound(x, 0, 4, 8, 12);
    quarterRound(x, 1, 5, 9, 13);
    quarterRound(x, 2, 6, 10, 14);
    quarterRound(x, 3, 7, 11, 15);
    quarterRound(x, 0, 5, 10, 15);
    quarterRound(x, 1, 6, 11, 12);
    quarterRound(x, 2, 7, 8, 13);
    quarterRound(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; i++) {
    u32 w = x[i] + in[i];
    out[4 * i] = (u8)w;
    out[4 * i + 1] = (u8)(w >> 8);
    out[4 * i + 2] = (u8)(w >> 16);
    out[4 * i + 3] = (u8)(w >> 24);
  }
}

void tavrin3PrngSaveState() {
  MutexGuard guard(tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_PRNG));
  savedPrng = prng;
}

void tavrin3PrngRestoreState() {
  MutexGuard guard(tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_PRNG));
  prng = savedPrng;
}

extern "C" void tavrin3_randomness(int n, void* buf) {
  if (tavrin3_initialize() != TAVRIN_OK) return;
  tavrin3_mutex* mutex = tavrin3MutexAlloc(TAVRIN_MUTEX_STATIC_PRNG);
  u32 key[11];
  bool haveKey = false;
  tavrin3_mutex_enter(mutex);
  if (n <= 0 || buf == nullptr) {
    prng.state[0] = 0;  // reseed on the next request (the Unix VFS asks for this after a fork)
    tavrin3_mutex_leave(mutex);
    return;
  }
  while (prng.state[0] == 0 && !haveKey) {
    tavrin3_mutex_leave(mutex);
    gatherSeed(key);
    haveKey = true;
    tavrin3_mutex_enter(mutex);
  }
  if (prng.state[0] == 0) prngSeed(key);  // unless another thread seeded meanwhile
  u8* out = (u8*)buf;
  for (;;) {
    if (n <= prng.available) {
      memcpy(out, &prng.output[prng.available - n], (size_t)n);
      prng.available = (u8)(prng.available - n);
      break;
    }
    if (prng.available > 0) {
      memcpy(out, prng.output, prng.available);
      out += prng.available;
      n -= prng.available;
    }
    prng.state[12]++;
    tavrin3ChaCha20Block(prng.state, prng.output);
    prng.available = 64;
  }
  tavrin3_mutex_leave(mutex);
}
