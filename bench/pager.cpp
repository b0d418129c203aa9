// Pager speed: a cache-hit fetch (no I/O, no allocation, no lock), a 1000-page commit, and
// one-page commits per second at synchronous FULL and NORMAL in the delete, persist and truncate
// journal modes, next to the machine's own rate of write + fdatasync, which is the physical
// limit of a durable commit. Every figure that waits for the disk is measured in real time (the
// process sleeps while it syncs), and the commit rates are printed at the end as fractions of
// the fdatasync rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "pager/pager.h"

namespace {

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/tavrin_bench_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
};

struct Db {
  Pager* pager = nullptr;
  // The reference to page 1 held while reading. Non-null means the shared lock was already taken,
  // so read() does nothing then; end() drops the reference and clears it, which makes a second
  // read() start afresh.
  CachedPage* page1 = nullptr;
  explicit Db(const std::string& name, unsigned flags = PAGER_SYNCHRONOUS_FULL) {
    (void)tavrin3_initialize();
    if (tavrin3PagerOpen(tavrin3_vfs_find(nullptr), &pager, name.c_str(), 16, 0,
                         TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB, nullptr) != TAVRIN_OK) {
      std::abort();
    }
    tavrin3PagerSetFlags(pager, flags | PAGER_CACHESPILL);
    // Room for 2000 pages, twice the 1000 that the largest commit here changes.
    tavrin3PagerSetCacheSize(pager, 2000);
  }
  ~Db() {
    end();
    tavrin3PagerClose(pager, nullptr);
  }
  void read() {
    if (page1) return;
    if (tavrin3PagerSharedLock(pager) != TAVRIN_OK || tavrin3PagerGet(pager, 1, &page1, 0) != TAVRIN_OK) std::abort();
  }
  void end() {
    tavrin3PagerUnref(page1);
    page1 = nullptr;
  }
  // Fills n pages from first onward in one write transaction: first 1 and n 10 write pages 1 to
  // 10. Page 1 stays referenced afterwards, so a later call skips the locking in read().
  void commitPages(Pgno first, Pgno n, u8 fill) {
    read();
    if (tavrin3PagerBegin(pager, 0, 0) != TAVRIN_OK) std::abort();
    for (Pgno p = first; p < first + n; p++) {
      CachedPage* pg = nullptr;
      // tavrin3PagerWrite has to succeed before the memset, so that the pager learns of the change
      // while the page still has its old content.
      if (tavrin3PagerGet(pager, p, &pg, 0) != TAVRIN_OK || tavrin3PagerWrite(pg) != TAVRIN_OK) std::abort();
      // The first 100 bytes of page 1 are left alone, which leaves 4096 - 100 = 3996 bytes to
      // fill; other pages are filled whole.
      std::memset(static_cast<u8*>(tavrin3PagerGetData(pg)) + (p == 1 ? 100 : 0), fill, p == 1 ? 3996 : 4096);
      tavrin3PagerUnref(pg);
    }
    // Phase two runs only if phase one succeeded, because || stops at the first failure.
    if (tavrin3PagerCommitPhaseOne(pager, nullptr, 0) != TAVRIN_OK || tavrin3PagerCommitPhaseTwo(pager) != TAVRIN_OK) {
      std::abort();
    }
  }
};

void cacheHitFetch(benchmark::State& state) {
  Dir dir;
  Db db(dir.path + "/hit.db");
  // Creates pages 1 to 10 so that page 5 exists and has been through the cache before timing
  // starts.
  db.commitPages(1, 10, 1);
  db.read();
  for (auto _ : state) {
    CachedPage* pg = nullptr;
    if (tavrin3PagerGet(db.pager, 5, &pg, 0) != TAVRIN_OK) std::abort();
    benchmark::DoNotOptimize(tavrin3PagerGetData(pg));
    // Each fetch is paired with a release, so references do not pile up over the iterations.
    tavrin3PagerUnref(pg);
  }
}
BENCHMARK(cacheHitFetch);

void commit1000Pages(benchmark::State& state) {
  Dir dir;
  Db db(dir.path + "/big.db");
  db.commitPages(1, 1000, 0);
  u8 fill = 1;
  for (auto _ : state) db.commitPages(1, 1000, fill++);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(commit1000Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): synchronous level; range(1): journal mode (delete, persist or truncate).
void onePageCommit(benchmark::State& state) {
  Dir dir;
  Db db(dir.path + "/small.db", static_cast<unsigned>(state.range(0)));
  if (tavrin3PagerSetJournalMode(db.pager, static_cast<int>(state.range(1))) != state.range(1)) std::abort();
  db.commitPages(1, 10, 0);
  u8 fill = 1;
  for (auto _ : state) db.commitPages(2 + fill % 8, 1, fill++);
  state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(onePageCommit)
    ->ArgsProduct({{PAGER_SYNCHRONOUS_FULL, PAGER_SYNCHRONOUS_NORMAL},
                   {PAGER_JOURNALMODE_DELETE, PAGER_JOURNALMODE_PERSIST, PAGER_JOURNALMODE_TRUNCATE}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The physical limit: one small write and one data sync per iteration.
void writeAndFdatasync(benchmark::State& state) {
  Dir dir;
  const std::string name = dir.path + "/sync.bin";
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) std::abort();
  char buf[4096] = {};
  for (auto _ : state) {
    if (::pwrite(fd, buf, sizeof buf, 0) != sizeof buf || ::fdatasync(fd) != 0) std::abort();
  }
  ::close(fd);
  state.counters["syncs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(writeAndFdatasync)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The console output, keeping each run's rate counters for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      for (const auto& [name, counter] : r.counters) {
        if (name == "commits/s" || name == "syncs/s") rates[r.benchmark_name()] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double syncs = 0;
  for (const auto& [name, rate] : reporter.rates) {
    if (name.rfind("writeAndFdatasync", 0) == 0) syncs = rate;
  }
  if (syncs > 0) {
    for (const auto& [name, rate] : reporter.rates) {
      if (name.rfind("onePageCommit/", 0) != 0) continue;
      // The name reads onePageCommit/<level>/<mode>/real_time.
      int level = 0, mode = 0;
      if (std::sscanf(name.c_str(), "onePageCommit/%d/%d", &level, &mode) != 2) continue;
      const char* modeName = mode == PAGER_JOURNALMODE_PERSIST ? "persist" : mode == PAGER_JOURNALMODE_TRUNCATE ? "truncate" : "delete";
      std::printf("one-page commits at %-6s, journal %-8s: %8.0f/s = %.3f of write+fdatasync (%.0f/s)\n",
                  level == PAGER_SYNCHRONOUS_FULL ? "FULL" : "NORMAL", modeName, rate, rate / syncs, syncs);
    }
  }
  benchmark::Shutdown();
  return 0;
}
