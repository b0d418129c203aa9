// Test helpers for the B-tree layer: a database file in a fresh temporary directory, records for
// index keys, and reading a whole tree back into standard containers for comparison with a
// model. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/btree_int.h"
#include "vm/record.h"

namespace btree_test {

// A temporary directory removed (with everything in it) when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/btree_test_XXXXXX";
    char* d = mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Options {
  int pageSize = 1024;
  int reserve = 0;
  int autoVacuum = 0;  // BTREE_AUTOVACUUM_*
};

// Opens path as a B-tree with these settings. Without a VFS of the caller's the file is not
// synced (tests that simulate power loss pass their VFS and keep the syncs).
inline int openBtree(const std::string& path, Btree** out, const Options& o = Options(),
                     int vfsFlags = TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_MAIN_DB,
                     tavrin3_vfs* vfs = nullptr) {
  bool fast = vfs == nullptr;
  if (!vfs) vfs = tavrin3_vfs_find(nullptr);
  int rc = tavrin3BtreeOpen(vfs, path.c_str(), nullptr, out, 0, vfsFlags);
  if (rc != TAVRIN_OK) return rc;
  if (fast) tavrin3BtreeSetPagerFlags(*out, PAGER_SYNCHRONOUS_OFF);
  if (btreeGetPageSize(*out) != o.pageSize || o.reserve) (void)tavrin3BtreeSetPageSize(*out, o.pageSize, o.reserve, 0);
  (void)btreeSetAutoVacuum(*out, o.autoVacuum);
  return TAVRIN_OK;
}

// Opens path as a B-tree (as openBtree), begins a write transaction and creates one table;
// *root receives its root page.
inline int openWithTable(const std::string& path, Btree** out, Pgno* root, const Options& o = Options()) {
  int rc = openBtree(path, out, o);
  if (rc == TAVRIN_OK) rc = tavrin3BtreeBeginTrans(*out, 1, nullptr);
  if (rc == TAVRIN_OK) rc = tavrin3BtreeCreateTable(*out, root, BTREE_INTKEY);
  return rc;
}

// A record (int key, blob value) used as an index entry.
inline std::string indexRecord(i64 key, const std::string& blob) {
  u8 hdr[32];
  int h = 1;
  h += tavrin3PutVarint(&hdr[h], 6);
  h += tavrin3PutVarint(&hdr[h], 12 + 2 * static_cast<u64>(blob.size()));
  // Header sizes stay below 128 here, so the size varint is one byte.
  hdr[0] = static_cast<u8>(h);
  std::string rec(reinterpret_cast<char*>(hdr), static_cast<size_t>(h));
  for (int i = 7; i >= 0; i--) rec.push_back(static_cast<char>((static_cast<u64>(key) >> (8 * i)) & 0xff));
  rec += blob;
  return rec;
}

// A payload of n bytes determined by seed.
inline std::string payload(u32 seed, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  u32 x = seed * 2654435761u + 1;
  for (int i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[static_cast<size_t>(i)] = static_cast<char>(x >> 24);
  }
  return s;
}

inline int insertRow(BtreeCursor* cur, i64 rowid, const std::string& data, int flags = 0) {
  InsertPayload x{};
  x.key = rowid;
  x.data = data.data();
  x.dataLength = static_cast<int>(data.size());
  return tavrin3BtreeInsert(cur, &x, flags, 0);
}

inline int insertIndex(BtreeCursor* cur, const std::string& rec, int flags = 0) {
  InsertPayload x{};
  x.keyRecord = rec.data();
  x.key = static_cast<i64>(rec.size());
  return tavrin3BtreeInsert(cur, &x, flags, 0);
}

// Seeks an index cursor to rec; *result as tavrin3BtreeIndexMoveto.
inline int seekIndex(BtreeCursor* cur, KeyInfo* info, const std::string& rec, int* result) {
  UnpackedKey* key = tavrin3VdbeAllocUnpackedKey(info);
  if (!key) return TAVRIN_NO_MEMORY;
  tavrin3VdbeRecordUnpack(info, static_cast<int>(rec.size()), rec.data(), key);
  int rc = tavrin3BtreeIndexMoveto(cur, key, result);
  tavrin3VdbeFreeUnpackedKey(nullptr, key);
  return rc;
}

inline std::string currentPayload(BtreeCursor* cur) {
  u32 n = btreePayloadSize(cur);
  std::string s(n, '\0');
  if (n && tavrin3BtreePayloadChecked(cur, 0, n, s.data()) != TAVRIN_OK) return "<error>";
  return s;
}

// Reads a table forwards into a map (rowid -> payload); rc receives the first error.
inline std::map<i64, std::string> readTable(Btree* p, Pgno root, int* rc) {
  std::map<i64, std::string> out;
  std::vector<char> storage(static_cast<size_t>(btreeCursorSize()));
  auto* cur = reinterpret_cast<BtreeCursor*>(storage.data());
  btreeCursorZero(cur);
  *rc = btreeCursor(p, root, 0, nullptr, cur);
  if (*rc != TAVRIN_OK) return out;
  int empty = 0;
  *rc = btreeFirst(cur, &empty);
  while (*rc == TAVRIN_OK && !empty && !btreeEof(cur)) {
    out[btreeIntegerKey(cur)] = currentPayload(cur);
    *rc = btreeStepNext(cur);
  }
  if (*rc == TAVRIN_DONE) *rc = TAVRIN_OK;
  btreeCloseCursor(cur);
  return out;
}

inline std::vector<std::string> readIndex(Btree* p, Pgno root, KeyInfo* info, int* rc) {
  std::vector<std::string> out;
  std::vector<char> storage(static_cast<size_t>(btreeCursorSize()));
  auto* cur = reinterpret_cast<BtreeCursor*>(storage.data());
  btreeCursorZero(cur);
  *rc = btreeCursor(p, root, 0, info, cur);
  if (*rc != TAVRIN_OK) return out;
  int empty = 0;
  *rc = btreeFirst(cur, &empty);
  while (*rc == TAVRIN_OK && !empty && !btreeEof(cur)) {
    out.push_back(currentPayload(cur));
    *rc = btreeStepNext(cur);
  }
  if (*rc == TAVRIN_DONE) *rc = TAVRIN_OK;
  btreeCloseCursor(cur);
  return out;
}

// Runs the integrity checker over the given roots; "" when nothing was found.
inline std::string integrity(Btree* p, std::vector<Pgno> roots, int maxErrors = 100) {
  int errors = 0;
  char* report = btreeIntegrityCheck(nullptr, p, roots.data(), static_cast<int>(roots.size()), maxErrors, &errors);
  std::string s = report ? report : (errors ? "<out of memory>" : "");
  tavrin3_free(report);
  return s;
}

// Writes bytes into a page inside the current write transaction and forgets its decoding.
inline void patchPage(Btree* p, Pgno pgno, int offset, const std::vector<u8>& bytes) {
  CachedPage* page = nullptr;
  ASSERT_EQ(tavrin3PagerGet(p->bt->pager, pgno, &page, 0), TAVRIN_OK);
  ASSERT_EQ(tavrin3PagerWrite(page), TAVRIN_OK);
  std::memcpy(static_cast<u8*>(tavrin3PagerGetData(page)) + offset, bytes.data(), bytes.size());
  btreePageFromDbPage(page)->initialised = 0;
  tavrin3PagerUnref(page);
}

inline std::vector<u8> be32(u32 v) {
  return {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)};
}

// Closes the handle when the test leaves (also after a failed assertion).
struct BtreeHandle {
  Btree* p = nullptr;
  BtreeHandle() = default;
  BtreeHandle(const BtreeHandle&) = delete;
  BtreeHandle& operator=(const BtreeHandle&) = delete;
  ~BtreeHandle() { close(); }
  void close() {
    if (p) (void)tavrin3BtreeClose(p);
    p = nullptr;
  }
};

// A key description for indexRecord entries (two fields, byte order).
struct KeyInfoHandle {
  KeyInfo* info;
  explicit KeyInfoHandle(int fields = 2) : info(tavrin3KeyInfoAlloc(nullptr, fields, 0)) {}
  ~KeyInfoHandle() { tavrin3KeyInfoUnref(info); }
  KeyInfoHandle(const KeyInfoHandle&) = delete;
  KeyInfoHandle& operator=(const KeyInfoHandle&) = delete;
};

// Cursor storage with automatic close.
class Cursor {
 public:
  Cursor() : storage_(static_cast<size_t>(btreeCursorSize())) { btreeCursorZero(get()); }
  ~Cursor() { btreeCloseCursor(get()); }
  BtreeCursor* get() { return reinterpret_cast<BtreeCursor*>(storage_.data()); }
  int open(Btree* p, Pgno root, int wr, KeyInfo* info = nullptr) { return btreeCursor(p, root, wr, info, get()); }
  void close() { btreeCloseCursor(get()); }

 private:
  std::vector<char> storage_;
};

}  // namespace btree_test
