// Formatting speed: tavrin3_mprintf (allocating, quadruple-precision reals) against the C
// library's snprintf into a stack buffer, for an integer, a string and a 15-digit real.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "api/tavrin3.h"

namespace {

void mprintfInt(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // The mask cycles the added part through 0 to 1023, so the numbers run from 123456789 to
    // 123457812 and always have nine digits.
    char* z = tavrin3_mprintf("%d", 123456789 + (i++ & 1023));
    benchmark::DoNotOptimize(z);
    // The caller owns the returned string, so its release belongs to the measured cost.
    tavrin3_free(z);
  }
}
BENCHMARK(mprintfInt);

void libcInt(benchmark::State& state) {
  char buf[64];
  int i = 0;
  for (auto _ : state) {
    snprintf(buf, sizeof buf, "%d", 123456789 + (i++ & 1023));
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(libcInt);

void mprintfString(benchmark::State& state) {
  const char* text = "the quick brown fox jumps over the lazy dog";
  for (auto _ : state) {
    char* z = tavrin3_mprintf("%s", text);
    benchmark::DoNotOptimize(z);
    tavrin3_free(z);
  }
}
BENCHMARK(mprintfString);

void libcString(benchmark::State& state) {
  const char* text = "the quick brown fox jumps over the lazy dog";
  // The text is 43 characters long, so it fits with its terminator and is not cut short.
  char buf[64];
  for (auto _ : state) {
    snprintf(buf, sizeof buf, "%s", text);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(libcString);

void mprintfReal(benchmark::State& state) {
  double v = 3.14159265358979;
  for (auto _ : state) {
    char* z = tavrin3_mprintf("%.15g", v);
    benchmark::DoNotOptimize(z);
    tavrin3_free(z);
    // Changes the digits on each pass while the value grows slowly: ten million passes multiply it
    // by about 2.718, from 3.14 to about 8.54.
    v *= 1.0000001;
  }
}
BENCHMARK(mprintfReal);

void libcReal(benchmark::State& state) {
  double v = 3.14159265358979;
  char buf[64];
  for (auto _ : state) {
    snprintf(buf, sizeof buf, "%.15g", v);
    benchmark::DoNotOptimize(buf);
    // The same start and factor as in mprintfReal, so both format the same series of values.
    v *= 1.0000001;
  }
}
BENCHMARK(libcReal);

// The same conversions without the allocation, to separate formatting from memory.
void snprintfReal(benchmark::State& state) {
  double v = 3.14159265358979;
  char buf[64];
  for (auto _ : state) {
    // The size comes first and the buffer second, the reverse of the C library's snprintf.
    tavrin3_snprintf(sizeof buf, buf, "%.15g", v);
    benchmark::DoNotOptimize(buf);
    v *= 1.0000001;
  }
}
BENCHMARK(snprintfReal);

}  // namespace

BENCHMARK_MAIN();
