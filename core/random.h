// The library's pseudo-random generator (ChaCha20 blocks, seeded lazily from the default VFS).
// The public tavrin3_randomness (api/tavrin3.h) is the entry point; these serve tests.
#pragma once

// Saves the generator state aside / puts the saved state back, so that a test can repeat or
// isolate a random sequence.
void tavrin3PrngSaveState();
void tavrin3PrngRestoreState();
// Forces a reseed on the next request (as a zero-length request does).
void tavrin3PrngReset();
