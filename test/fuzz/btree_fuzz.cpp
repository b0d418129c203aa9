// Fuzz target: a (damaged) database file is opened, every tree it may hold is walked forwards
// and backwards with its payloads read, the integrity checker runs, and a write transaction
// inserts and deletes rows in a table and an index, clears and drops trees, creates one, runs
// incremental-vacuum steps and either commits (running auto-vacuum) or rolls back. Nothing may
// crash, leak or hang.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "api/tavrin3.h"
#include "btree/btree.h"
#include "btree/btree_int.h"
#include "vm/record.h"

namespace {

// Writes the input to a per-process scratch file and opens it as a database. A first, read-only
// transaction walks and checks the low pages as if each were a tree root; a second one, for
// writing, changes pages 2 to 5 in fixed roles and checks again before it ends. Helpers open their
// own cursor in a stack buffer and close it before returning, so none is left open when trees are
// dropped or the transaction ends.
std::string scratchPath() {
  static std::string path = "/tmp/btree_fuzz_" + std::to_string(getpid()) + ".db";
  return path;
}

void walk(Btree* p, Pgno root, KeyInfo* info) {
  char storage[1024];
  // The cursor's size is known only at run time, so the buffer is checked before it is used.
  if (btreeCursorSize() > static_cast<int>(sizeof(storage))) return;
  auto* cur = reinterpret_cast<BtreeCursor*>(storage);
  btreeCursorZero(cur);
  if (btreeCursor(p, root, 0, info, cur) != TAVRIN_OK) return;
  int empty = 0;
  int rc = btreeFirst(cur, &empty);
  char buf[64];
  // The step limit ends the walk even if damaged links lead round in a circle.
  for (int n = 0; rc == TAVRIN_OK && !empty && !btreeEof(cur) && n < 5000; n++) {
    u32 size = btreePayloadSize(cur);
    // Reads from the middle to the end, at most 64 bytes: size 100 reads 50 bytes at offset 50,
    // size 1000 reads 64 at offset 500.
    if (size > 0) (void)tavrin3BtreePayloadChecked(cur, size / 2, size - size / 2 > 64 ? 64 : size - size / 2, buf);
    rc = btreeStepNext(cur);
  }
  rc = btreeLast(cur, &empty);
  for (int n = 0; rc == TAVRIN_OK && !empty && !btreeEof(cur) && n < 5000; n++) rc = btreeStepPrev(cur);
  // Without a KeyInfo the tree is taken as a table, and only then does a seek by integer key make
  // sense.
  if (!info) {
    int res = 0;
    (void)tavrin3BtreeTableMoveto(cur, 7, 0, &res);
  }
  btreeCloseCursor(cur);
}

// A record (integer, blob) of n blob bytes for index entries.
int indexRecord(i64 key, int n, u8* out) {
  // Three header bytes come first: the header's own length, the type of an 8-byte integer and the
  // type of the blob. The values follow in that order.
  out[0] = 3;
  out[1] = 6;
  out[2] = static_cast<u8>(12 + 2 * n);  // n stays below 58: one-byte serial type
  // The key is stored with its most significant byte first.
  for (int i = 0; i < 8; i++) out[3 + i] = static_cast<u8>(static_cast<u64>(key) >> (56 - 8 * i));
  std::memset(out + 11, 'k', static_cast<size_t>(n));
  return 11 + n;
}

void mutateIndex(Btree* p, Pgno root, KeyInfo* info) {
  char storage[1024];
  auto* cur = reinterpret_cast<BtreeCursor*>(storage);
  btreeCursorZero(cur);
  if (btreeCursor(p, root, BTREE_WRCSR, info, cur) != TAVRIN_OK) return;
  u8 rec[80];
  int rc = TAVRIN_OK;
  for (int i = 0; i < 30 && rc == TAVRIN_OK; i++) {
    InsertPayload x{};
    x.keyRecord = rec;
    // For an index, x.key carries the record's length and not a key value. Blob lengths run 0, 13,
    // 26, 39, 2 and so on up to 49 at most, so a record takes at most 60 of the 80 bytes.
    x.key = indexRecord(i * 5, (i * 13) % 50, rec);
    rc = tavrin3BtreeInsert(cur, &x, 0, 0);
  }
  int empty = 0;
  rc = btreeFirst(cur, &empty);
  for (int i = 0; i < 15 && rc == TAVRIN_OK && !empty && !btreeEof(cur); i++) {
    // Keeping the position lets the step below go on from the deleted entry.
    rc = tavrin3BtreeDelete(cur, BTREE_SAVEPOSITION);
    if (rc == TAVRIN_OK) rc = btreeStepNext(cur);
  }
  btreeCloseCursor(cur);
}

void mutate(Btree* p, Pgno root) {
  char storage[1024];
  auto* cur = reinterpret_cast<BtreeCursor*>(storage);
  btreeCursorZero(cur);
  if (btreeCursor(p, root, BTREE_WRCSR, nullptr, cur) != TAVRIN_OK) return;
  char data[3000];
  std::memset(data, 'x', sizeof(data));
  int rc = TAVRIN_OK;
  for (int i = 0; i < 40 && rc == TAVRIN_OK; i++) {
    InsertPayload x{};
    x.key = i * 7;
    x.data = data;
    // Lengths vary but stay below the 3000 bytes of data: i = 7 gives 2779, i = 8 wraps round to
    // 176.
    x.dataLength = (i * 397) % 3000;
    rc = tavrin3BtreeInsert(cur, &x, 0, 0);
  }
  // Takes out every second key inserted above (0, 14, 28, ...), and only on an exact hit, which
  // res == 0 signals.
  for (int i = 0; i < 40 && rc == TAVRIN_OK; i += 2) {
    int res = 0;
    rc = tavrin3BtreeTableMoveto(cur, i * 7, 0, &res);
    if (rc == TAVRIN_OK && res == 0) rc = tavrin3BtreeDelete(cur, 0);
  }
  btreeCloseCursor(cur);
}

}  // namespace

// Inputs of odd size try to commit the write transaction, those of even size roll it back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = tavrin3_initialize() == TAVRIN_OK;
  if (!init || size > (1 << 20)) return 0;
  std::string path = scratchPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // A journal left by an earlier run could be played back into this file, and the result would
  // then depend on more than the input.
  std::remove((path + "-journal").c_str());
  Btree* p = nullptr;
  if (tavrin3BtreeOpen(tavrin3_vfs_find(nullptr), path.c_str(), nullptr, &p, 0,
                       TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_MAIN_DB) != TAVRIN_OK) {
    return 0;
  }
  tavrin3BtreeSetPagerFlags(p, PAGER_SYNCHRONOUS_OFF);
  // Two key fields match the integer and blob that indexRecord builds.
  KeyInfo* info = tavrin3KeyInfoAlloc(nullptr, 2, 0);
  if (info && tavrin3BtreeBeginTrans(p, 0, nullptr) == TAVRIN_OK) {
    Pgno last = btreeLastPage(p);
    Pgno roots[8];
    int n = 0;
    for (Pgno r = 1; r <= last && n < 8; r++) roots[n++] = r;
    // The kind of each page is up to the input, so every candidate is walked both as a table and
    // as an index.
    for (int i = 0; i < n; i++) {
      walk(p, roots[i], nullptr);
      walk(p, roots[i], info);
    }
    int errors = 0;
    char* report = btreeIntegrityCheck(nullptr, p, roots, n, 100, &errors);
    tavrin3_free(report);
    (void)tavrin3BtreeCommit(p);
    // Each step below needs its page to exist, hence the checks against the page count.
    if (last >= 2 && tavrin3BtreeBeginTrans(p, 1, nullptr) == TAVRIN_OK) {
      mutate(p, 2);
      if (last >= 3) mutateIndex(p, 3, info);
      if (last >= 4) (void)tavrin3BtreeClearTable(p, 4, nullptr);
      Pgno moved = 0;
      if (last >= 5) (void)btreeDropTable(p, 5, &moved);
      Pgno fresh = 0;
      if (tavrin3BtreeCreateTable(p, &fresh, BTREE_INTKEY) == TAVRIN_OK) mutate(p, fresh);
      // Stops at the first result other than TAVRIN_OK, or after four steps.
      for (int i = 0; i < 4 && btreeIncrVacuum(p) == TAVRIN_OK; i++) {
      }
      // The changes may have altered the page count, so the roots are gathered afresh.
      Pgno after = btreeLastPage(p);
      Pgno again[8];
      int m = 0;
      for (Pgno r = 1; r <= after && m < 8; r++) again[m++] = r;
      report = btreeIntegrityCheck(nullptr, p, again, m, 20, &errors);
      tavrin3_free(report);
      // Commit (running auto-vacuum) on some inputs; a failed commit is rolled back.
      if (!(size & 1) || tavrin3BtreeCommit(p) != TAVRIN_OK) (void)tavrin3BtreeRollback(p, TAVRIN_OK, 0);
    }
  }
  tavrin3KeyInfoUnref(info);
  (void)tavrin3BtreeClose(p);
  return 0;
}
