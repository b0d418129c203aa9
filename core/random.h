// The library's pseudo-random generator (ChaCha20 blocks, seeded lazily from the default VFS).
// The public tavrin3_randomness (api/tavrin3.h) is the entry point; these serve tests.
#pragma once

#include "core/types.h"

// One ChaCha20 block: 20 rounds over `in`, each output word = working word + input word, stored
// little-endian into out.
void tavrin3ChaCha20Block(const u32 in[16], u8 out[64]);

// Saves the generator state aside / puts the saved state back, so that a test can repeat or
// isolate a random sequence.
void tavrin3PrngSaveState();
void tavrin3PrngRestoreState();
