// Text-to-number speed: tavrin3AtoF and tavrin3Atoi64 against the C library's strtod and strtoll.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "core/util.h"

namespace {

// Eight inputs of different shape: plain decimals, exponents, a leading zero fraction and an
// 18-digit integer, which lies beyond the 2^53 range where a double holds every integer exactly.
const char* const kReals[] = {"3.14159265358979",   "1e100", "-0.000123456789",         "6.02214076e23",
                              "123456789012345678", "0.1",   "2.2250738585072014e-308", "42"};
// Both ends of the signed 64-bit range are here, so no input overflows either converter.
const char* const kInts[] = {
    "0",          "42",       "-17",         "9223372036854775807", "-9223372036854775808",
    "1234567890", "00000123", "987654321987"};
// Must match the length of both tables: the loops index with i modulo this count, so a larger
// value would read past an array's end.
constexpr int kCount = 8;

void tavrinAtoF(benchmark::State& state) {
  // tavrin3AtoF takes a length, so the lengths are measured before the timed loop and strlen adds
  // nothing to the figures.
  int lengths[kCount];
  for (int i = 0; i < kCount; i++) lengths[i] = (int)strlen(kReals[i]);
  int i = 0;
  for (auto _ : state) {
    double d;
    benchmark::DoNotOptimize(tavrin3AtoF(kReals[i], &d, lengths[i], kEncUtf8));
    benchmark::DoNotOptimize(d);
    i = (i + 1) % kCount;
  }
}
BENCHMARK(tavrinAtoF);

void libcStrtod(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(strtod(kReals[i], nullptr));
    i = (i + 1) % kCount;
  }
}
BENCHMARK(libcStrtod);

void tavrinAtoi64(benchmark::State& state) {
  int lengths[kCount];
  for (int i = 0; i < kCount; i++) lengths[i] = (int)strlen(kInts[i]);
  int i = 0;
  for (auto _ : state) {
    i64 v;
    benchmark::DoNotOptimize(tavrin3Atoi64(kInts[i], &v, lengths[i], kEncUtf8));
    benchmark::DoNotOptimize(v);
    i = (i + 1) % kCount;
  }
}
BENCHMARK(tavrinAtoi64);

void libcStrtoll(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(strtoll(kInts[i], nullptr, 10));
    i = (i + 1) % kCount;
  }
}
BENCHMARK(libcStrtoll);

}  // namespace

BENCHMARK_MAIN();
