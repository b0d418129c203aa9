#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/global.h"
#include "core/random.h"

namespace {

// Runs the body with the generator state saved and the configured seed set, then puts both back.
class SeededPrng : public testing::Test {
 protected:
  void SetUp() override {
    tavrin3PrngSaveState();
    oldSeed = tavrin3Config.prngSeed;
  }
  void TearDown() override {
    tavrin3Config.prngSeed = oldSeed;
    tavrin3PrngRestoreState();
  }
  void reseed(int seed) {
    tavrin3Config.prngSeed = seed;
    tavrin3_randomness(0, nullptr);
  }
  int oldSeed = 0;
};

std::vector<u8> blockFor(int seed, u32 counter) {
  u32 in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, (u32)seed};
  in[12] = counter;
  std::vector<u8> out(64);
  tavrin3ChaCha20Block(in, out.data());
  return out;
}

}  // namespace

// The block function against the published ChaCha20 test vector (key 00..1f, counter 1, nonce
// 00:00:00:09:00:00:00:4a:00:00:00:00).
TEST(ChaCha20, BlockMatchesReferenceVector) {
  u32 in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const u8 want[64] = {0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3,
                       0x20, 0x71, 0xc4, 0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22,
                       0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e, 0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa,
                       0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2, 0xb5, 0x12, 0x9c, 0xd1,
                       0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
  u8 out[64];
  tavrin3ChaCha20Block(in, out);
  EXPECT_EQ(memcmp(out, want, 64), 0);
}

// Bytes leave each block from its end toward its start; the counter starts at 1.
TEST_F(SeededPrng, HandsOutBlocksFromTheEnd) {
  reseed(77);
  std::vector<u8> first = blockFor(77, 1), second = blockFor(77, 2);
  u8 a[32], b[32];
  tavrin3_randomness(32, a);
  tavrin3_randomness(32, b);
  EXPECT_EQ(memcmp(a, &first[32], 32), 0);
  EXPECT_EQ(memcmp(b, &first[0], 32), 0);
  // A request spanning blocks takes what is left, then continues at the end of the next block.
  u8 c[20], d[70];
  tavrin3_randomness(20, c);
  EXPECT_EQ(memcmp(c, &second[44], 20), 0);
  tavrin3_randomness(70, d);
  EXPECT_EQ(memcmp(d, &second[0], 44), 0);
  std::vector<u8> third = blockFor(77, 3);
  EXPECT_EQ(memcmp(d + 44, &third[64 - 26], 26), 0);
}

TEST_F(SeededPrng, ZeroLengthRequestReseeds) {
  reseed(5);
  u8 a[16], b[16];
  tavrin3_randomness(16, a);
  tavrin3_randomness(0, nullptr);
  tavrin3_randomness(16, b);
  EXPECT_EQ(memcmp(a, b, 16), 0);
  reseed(6);
  tavrin3_randomness(16, b);
  EXPECT_NE(memcmp(a, b, 16), 0);
}

TEST_F(SeededPrng, SaveAndRestoreRepeatASequence) {
  reseed(0);  // whatever the default VFS (or nothing) provides
  u8 a[100], b[100];
  tavrin3_randomness(1, a);  // seed now: an unseeded state would reseed from fresh entropy
  tavrin3PrngSaveState();
  tavrin3_randomness(100, a);
  tavrin3PrngRestoreState();
  tavrin3_randomness(100, b);
  EXPECT_EQ(memcmp(a, b, 100), 0);
}

// Concurrent requests each get their own bytes: no block is handed out twice.
TEST_F(SeededPrng, ThreadsNeverShareOutput) {
  reseed(11);
  constexpr int kThreads = 4, kDraws = 4000;
  std::vector<std::vector<u64>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; i++) {
        u64 x;
        tavrin3_randomness(sizeof x, &x);
        drawn[t].push_back(x);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<u64> all;
  for (auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), (size_t)kThreads * kDraws);
}
