// Record encoding and decoding per field, record comparison on integer and text keys (the fast
// paths against the general routine), and text-to-integer conversion. Times are per operation;
// the encode and decode figures are per field (items).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "vm/record.h"
#include "vm/vdbe_mem.h"

namespace {

constexpr int kFields = 8;

struct Row {
  // Even cells hold integers and odd cells text, so a record mixes both kinds.
  std::vector<Mem> cells = std::vector<Mem>(kFields);
  Row() {
    (void)tavrin3_initialize();
    // Each cell is made a valid NULL first, since the setters below expect an initialised Mem.
    for (int i = 0; i < kFields; i++) tavrin3VdbeMemInit(&cells[i], nullptr, MEM_Null);
    // Static, so the texts outlive every Row whose cells were set from them.
    static const char* words[] = {"alpha", "a somewhat longer text value", "x", "delta"};
    for (int i = 0; i < kFields; i++) {
      if (i % 2 == 0) {
        // Gives 0, 2000006, 4000012 and 6000018 for cells 0, 2, 4 and 6. Cells 1, 3, 5 and 7 take
        // words 0 to 3 in order.
        tavrin3VdbeMemSetInt64(&cells[i], 1000003LL * i);
      } else {
        (void)tavrin3VdbeMemSetStr(&cells[i], words[i / 2 % 4], -1, TAVRIN_UTF8, TAVRIN_STATIC);
      }
    }
  }
  ~Row() {
    for (Mem& m : cells) tavrin3VdbeMemRelease(&m);
  }
};

void BM_RecordEncode(benchmark::State& state) {
  Row row;
  Mem out;
  // One output cell serves all iterations and is released once after the loop.
  tavrin3VdbeMemInit(&out, nullptr, MEM_Null);
  for (auto _ : state) {
    if (tavrin3VdbeMakeRecord(row.cells.data(), kFields, nullptr, 4, 1000000000, &out) != TAVRIN_OK) {
      state.SkipWithError("encode failed");
    }
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
  tavrin3VdbeMemRelease(&out);
}
BENCHMARK(BM_RecordEncode);

std::vector<u8> encode(std::vector<Mem>& cells) {
  Mem out;
  tavrin3VdbeMemInit(&out, nullptr, MEM_Null);
  (void)tavrin3VdbeMakeRecord(cells.data(), static_cast<int>(cells.size()), nullptr, 4, 1000000000, &out);
  // The bytes are copied out before the release, after which out.data must not be used.
  std::vector<u8> bytes(out.data, out.data + out.length);
  tavrin3VdbeMemRelease(&out);
  return bytes;
}

void BM_RecordDecode(benchmark::State& state) {
  Row row;
  const std::vector<u8> rec = encode(row.cells);
  KeyInfo* info = tavrin3KeyInfoAlloc(nullptr, kFields, 0);
  UnpackedKey* key = tavrin3VdbeAllocUnpackedKey(info);
  for (auto _ : state) {
    // Set again on each pass, so every call starts from the same count whatever the previous one
    // left there.
    key->fieldCount = kFields;
    tavrin3VdbeRecordUnpack(info, static_cast<int>(rec.size()), rec.data(), key);
    benchmark::DoNotOptimize(key->values[kFields - 1].data);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
  // The key goes first because it was allocated from info.
  tavrin3VdbeFreeUnpackedKey(nullptr, key);
  tavrin3KeyInfoUnref(info);
}
BENCHMARK(BM_RecordDecode);

// Compares a 2-field record (key, rowid) with a 1-field key that differs from it.
void compareBench(benchmark::State& state, bool text, bool fast) {
  (void)tavrin3_initialize();
  std::vector<Mem> cells(2);
  for (Mem& m : cells) tavrin3VdbeMemInit(&m, nullptr, MEM_Null);
  const std::string stored = "customer-000123456";
  // Differs from the stored text only in its last character, so a comparison has to get through 17
  // equal ones first. The integer case likewise compares 123456 with 123457.
  const std::string probe = "customer-000123457";
  if (text) {
    (void)tavrin3VdbeMemSetStr(&cells[0], stored.c_str(), -1, TAVRIN_UTF8, TAVRIN_STATIC);
  } else {
    tavrin3VdbeMemSetInt64(&cells[0], 123456);
  }
  tavrin3VdbeMemSetInt64(&cells[1], 42);
  const std::vector<u8> rec = encode(cells);
  for (Mem& m : cells) tavrin3VdbeMemRelease(&m);

  // One key field plus one extra, matching the two fields of the stored record.
  KeyInfo* info = tavrin3KeyInfoAlloc(nullptr, 1, 1);
  UnpackedKey* key = tavrin3VdbeAllocUnpackedKey(info);
  // Limits the probe to the first field, so the rowid takes no part in it.
  key->fieldCount = 1;
  if (text) {
    (void)tavrin3VdbeMemSetStr(&key->values[0], probe.c_str(), -1, TAVRIN_UTF8, TAVRIN_STATIC);
  } else {
    tavrin3VdbeMemSetInt64(&key->values[0], 123457);
  }
  // tavrin3VdbeFindCompare picks a routine from the key, so the key must be filled in before this
  // line. Both variants are called through the same pointer, which keeps the call overhead equal.
  RecordCompare routine = fast ? tavrin3VdbeFindCompare(key) : tavrin3VdbeRecordCompare;
  for (auto _ : state) {
    benchmark::DoNotOptimize(routine(static_cast<int>(rec.size()), rec.data(), key));
  }
  // The value is released while the key that contains it still exists.
  tavrin3VdbeMemRelease(&key->values[0]);
  tavrin3VdbeFreeUnpackedKey(nullptr, key);
  tavrin3KeyInfoUnref(info);
}

// The two flags are text and fast, in that order.
void BM_CompareIntegerFast(benchmark::State& s) { compareBench(s, false, true); }
void BM_CompareIntegerGeneral(benchmark::State& s) { compareBench(s, false, false); }
void BM_CompareTextFast(benchmark::State& s) { compareBench(s, true, true); }
void BM_CompareTextGeneral(benchmark::State& s) { compareBench(s, true, false); }
BENCHMARK(BM_CompareIntegerFast);
BENCHMARK(BM_CompareIntegerGeneral);
BENCHMARK(BM_CompareTextFast);
BENCHMARK(BM_CompareTextGeneral);

void BM_TextToInteger(benchmark::State& state) {
  (void)tavrin3_initialize();
  Mem m;
  tavrin3VdbeMemInit(&m, nullptr, MEM_Null);
  (void)tavrin3VdbeMemSetStr(&m, "  -1234567890123 ", -1, TAVRIN_UTF8, TAVRIN_STATIC);
  for (auto _ : state) {
    // The text has two leading blanks, a sign and a trailing blank around 13 digits, so the
    // conversion has more to handle than bare digits, and the value needs more than 32 bits.
    benchmark::DoNotOptimize(tavrin3_value_int64(&m));
  }
  tavrin3VdbeMemRelease(&m);
}
BENCHMARK(BM_TextToInteger);

}  // namespace

BENCHMARK_MAIN();
