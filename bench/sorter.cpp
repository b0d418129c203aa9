// The external sorter on N records of one 16-byte key (default 10 million), with 0 and 4 worker
// threads, side by side with std::sort of the same keys in memory. The sorter is timed from
// creation to the last record copied out (as SorterData does); the runs go to temporary files
// with the default cache size (about 2 MB per run) and are read through memory mapping.
//
// usage: bench_sorter [keys] [workers...]        e.g. bench_sorter 1000000 0 2 4
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "api/connection.h"
#include "vm/record.h"
#include "vm/sorter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeyBytes = 16;
// A record of one 16-byte text or blob field: header size, serial type, body.
constexpr int kRecordBytes = 2 + kKeyBytes;
using Record = std::array<u8, kRecordBytes>;

std::vector<Record> makeRecords(long n, bool text) {
  std::mt19937_64 rng(42);
  std::vector<Record> out(static_cast<size_t>(n));
  for (Record& r : out) {
    r[0] = 2;
    r[1] = static_cast<u8>(text ? 13 + 2 * kKeyBytes : 12 + 2 * kKeyBytes);
    for (int i = 0; i < kKeyBytes; i++) r[2 + i] = static_cast<u8>('a' + rng() % 26);
  }
  return out;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Phases {
  double insert, rewind, read;
};

// Sorts the records with the sorter; returns the seconds taken, or -1 on failure.
double timeSorter(const std::vector<Record>& recs, int workers, Phases* phases) {
  tavrin3_db db{};
  db.vfs = tavrin3_vfs_find(nullptr);
  db.encoding = TAVRIN_UTF8;
  db.maxSorterMmap = 0x7fff0000;
  db.limits[TAVRIN_LIMIT_WORKER_THREADS] = workers;
  KeyInfo* k = tavrin3KeyInfoAlloc(&db, 1, 0);
  if (!k) return -1;
  const Clock::time_point start = Clock::now();
  VdbeSorter* sorter = nullptr;
  int rc = tavrin3VdbeSorterInit(&db, k, 0, SorterSettings{4096, -2000, 0}, &sorter);
  Mem m;
  tavrin3VdbeMemInit(&m, nullptr, MEM_Null);
  for (size_t i = 0; rc == TAVRIN_OK && i < recs.size(); i++) {
    m.flags = MEM_Blob | MEM_Static;
    m.data = reinterpret_cast<char*>(const_cast<u8*>(recs[i].data()));
    m.length = kRecordBytes;
    rc = tavrin3VdbeSorterWrite(sorter, &m);
  }
  tavrin3VdbeMemInit(&m, nullptr, MEM_Null);
  const Clock::time_point inserted = Clock::now();
  int empty = 1;
  if (rc == TAVRIN_OK) rc = tavrin3VdbeSorterRewind(sorter, &empty);
  const Clock::time_point rewound = Clock::now();
  size_t seen = 0;
  u8 previous[kRecordBytes] = {};
  bool ordered = true;
  while (rc == TAVRIN_OK && !empty) {
    rc = tavrin3VdbeSorterRowkey(sorter, &m);
    if (rc != TAVRIN_OK) break;
    if (seen && std::memcmp(previous, m.data, kRecordBytes) > 0) ordered = false;
    std::memcpy(previous, m.data, kRecordBytes);
    seen++;
    rc = tavrin3VdbeSorterNext(sorter);
  }
  const Clock::time_point end = Clock::now();
  tavrin3VdbeMemRelease(&m);
  tavrin3VdbeSorterClose(sorter);
  tavrin3KeyInfoUnref(k);
  if (rc != TAVRIN_DONE || seen != recs.size() || !ordered) {
    std::fprintf(stderr, "sorter failed: rc %d, %zu of %zu records, ordered %d\n", rc, seen, recs.size(), ordered);
    return -1;
  }
  *phases = Phases{seconds(start, inserted), seconds(inserted, rewound), seconds(rewound, end)};
  return seconds(start, end);
}

double timeStdSort(std::vector<Record> recs) {
  const Clock::time_point start = Clock::now();
  std::sort(recs.begin(), recs.end(),
            [](const Record& a, const Record& b) { return std::memcmp(a.data() + 2, b.data() + 2, kKeyBytes) < 0; });
  return seconds(start, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  const long keys = argc > 1 ? std::atol(argv[1]) : 10000000;
  std::vector<int> workers;
  for (int i = 2; i < argc; i++) workers.push_back(std::atoi(argv[i]));
  if (workers.empty()) workers = {0, 4};
  if (keys <= 0 || tavrin3_initialize() != TAVRIN_OK) return 1;
  std::printf("%ld records of one 16-byte key\n", keys);
  std::printf("%-6s %-8s %12s %12s %8s   %s\n", "key", "workers", "sorter s", "std::sort s", "ratio",
              "(insert / rewind / read s)");
  for (bool text : {true, false}) {
    const std::vector<Record> recs = makeRecords(keys, text);
    const double inMemory = timeStdSort(recs);
    for (int w : workers) {
      Phases p{};
      const double t = timeSorter(recs, w, &p);
      if (t < 0) return 1;
      std::printf("%-6s %-8d %12.3f %12.3f %8.2f   (%.3f / %.3f / %.3f)\n", text ? "text" : "blob", w, t, inMemory,
                  t / inMemory, p.insert, p.rewind, p.read);
    }
  }
  (void)tavrin3_shutdown();
  return 0;
}
