// Space inside one page, on hand-built page images (no pager): freeblock chains after deletes,
// first-fit slots and the fragment limit, the defragmenting memmove path, and damaged chains.
#include <algorithm>

#include "btree/btree_test_util.h"

using namespace btree_test;

namespace {

// A page image not bound to the pager, formatted as an empty page of the given kind.
struct ScratchPage {
  SharedBtree bt{};
  BtreePage page{};
  std::vector<u8> buf;
  ScratchPage(int pageSize, int flags) {
    bt.pageSize = bt.usableSize = static_cast<u32>(pageSize);
    btreePayloadLimits(bt.usableSize, false, &bt.maxLocal, &bt.minLocal);
    btreePayloadLimits(bt.usableSize, true, &bt.maxLeaf, &bt.minLeaf);
    bt.max1bytePayload = 127;
    buf.assign(static_cast<size_t>(pageSize) + 64, 0);
    page.bt = &bt;
    page.data = buf.data();
    page.pgno = 2;
    zeroPage(&page, flags);
  }
  u8* data() { return buf.data(); }
  int get2(int at) { return static_cast<int>(tavrin3Get2byte(&buf[static_cast<size_t>(at)])); }
  // A table-leaf cell of `size` bytes (size varint, rowid varint, payload).
  static std::vector<u8> cell(int rowid, int size) {
    std::vector<u8> c(static_cast<size_t>(size), static_cast<u8>(rowid));
    c[0] = static_cast<u8>(size - 2);
    c[1] = static_cast<u8>(rowid);
    return c;
  }
  void append(int rowid, int size) {
    std::vector<u8> c = cell(rowid, size);
    int rc = TAVRIN_OK;
    insertCell(&page, page.cellCount, c.data(), size, nullptr, 0, &rc);
    ASSERT_EQ(rc, TAVRIN_OK);
  }
};

constexpr int kLeaf = PTF_INTKEY | PTF_LEAFDATA | PTF_LEAF;

TEST(CellSpace, AdjacentDeletedCellsMergeIntoOneFreeblock) {
  ScratchPage s(512, kLeaf);
  for (int r = 1; r <= 4; r++) s.append(r, 20);  // cells at 492, 472, 452, 432
  EXPECT_EQ(s.page.freeBytes, 504 - 4 * 22);
  int rc = TAVRIN_OK;
  dropCell(&s.page, 1, 20, &rc);  // 472: a freeblock of its own
  ASSERT_EQ(rc, TAVRIN_OK);
  // 452 ends exactly where the freeblock at 472 starts: the two merge (not an overlap).
  dropCell(&s.page, 1, 20, &rc);
  ASSERT_EQ(rc, TAVRIN_OK);
  const u8 header[] = {0x0d, 0x01, 0xc4, 0x00, 0x02, 0x01, 0xb0, 0x00, 0x01, 0xec, 0x01, 0xb0};
  for (size_t i = 0; i < sizeof(header); i++) {
    EXPECT_EQ(s.data()[i], header[i]) << "byte " << i;
  }
  EXPECT_EQ(s.get2(452), 0);   // end of chain
  EXPECT_EQ(s.get2(454), 40);  // both cells
  EXPECT_EQ(s.page.freeBytes, 504 - 2 * 22);
  int tracked = s.page.freeBytes;
  ASSERT_EQ(btreeComputeFreeSpace(&s.page), TAVRIN_OK);
  EXPECT_EQ(s.page.freeBytes, tracked);
}

TEST(CellSpace, FreeingNextToContentStartShrinksTheContentArea) {
  ScratchPage s(512, kLeaf);
  for (int r = 1; r <= 3; r++) s.append(r, 20);  // 492, 472, 452
  int rc = TAVRIN_OK;
  dropCell(&s.page, 1, 20, &rc);  // freeblock at 472
  dropCell(&s.page, 1, 20, &rc);  // 452 is the content start: it and the block vanish
  ASSERT_EQ(rc, TAVRIN_OK);
  EXPECT_EQ(s.get2(1), 0);    // no freeblock left
  EXPECT_EQ(s.get2(5), 492);  // content starts at the remaining cell
}

TEST(CellSpace, OverlappingFreeIsCorruption) {
  ScratchPage s(512, kLeaf);
  for (int r = 1; r <= 4; r++) s.append(r, 20);
  int rc = TAVRIN_OK;
  dropCell(&s.page, 1, 20, &rc);  // freeblock 472..491
  ASSERT_EQ(rc, TAVRIN_OK);
  // A stretch 452..473 runs two bytes into that freeblock.
  EXPECT_EQ(freeSpace(&s.page, 452, 22), TAVRIN_MALFORMED);
}

TEST(CellSpace, SlotsComeFromFirstFitAndRespectTheFragmentLimit) {
  struct Case {
    int frags;     // fragment count before
    int cellSize;  // placed into a 24-byte freeblock
    int slot;  // offset handed out, 0 for none
    int fragsAfter;
  };
  const Case cases[] = {
      {0, 24, 464, 0},    // exact fit
      {0, 21, 464, 3},    // the whole block is used, 3 bytes become fragments
      {57, 21, 464, 60},  // still allowed: the count never passes 60
      {58, 21, 0, 58},
      {58, 20, 468, 58},  // a remainder of 4 stays a freeblock; the slot is its end
  };
  for (const Case& c : cases) {
    ScratchPage s(512, kLeaf);
    for (int r = 1; r <= 3; r++) s.append(r, 24);  // 488, 464, 440
    int rc = TAVRIN_OK;
    dropCell(&s.page, 1, 24, &rc);  // freeblock of 24 at 464
    ASSERT_EQ(rc, TAVRIN_OK);
    s.data()[7] = static_cast<u8>(c.frags);
    s.page.freeBytes += c.frags;
    u8* slot = pageFindSlot(&s.page, c.cellSize, &rc);
    ASSERT_EQ(rc, TAVRIN_OK);
    EXPECT_EQ(slot ? static_cast<int>(slot - s.data()) : 0, c.slot) << c.frags << "/" << c.cellSize;
    EXPECT_EQ(s.data()[7], c.fragsAfter);
  }
}

TEST(CellSpace, DefragmentingTwoFreeblocksSlidesTheContent) {
  ScratchPage s(512, kLeaf);
  for (int r = 1; r <= 5; r++) s.append(r, 20);  // 492 472 452 432 412
  int rc = TAVRIN_OK;
  dropCell(&s.page, 3, 20, &rc);  // 432
  dropCell(&s.page, 1, 20, &rc);  // 472
  ASSERT_EQ(rc, TAVRIN_OK);
  std::vector<u8> before(s.buf);
  ASSERT_EQ(defragmentPage(&s.page, 4), TAVRIN_OK);
  EXPECT_EQ(s.get2(1), 0);
  EXPECT_EQ(s.get2(5), 452);  // 412 + both freeblocks
  // Pointers: 492 stays, 452 moved up by 20 (the second block), 412 by 40.
  EXPECT_EQ(s.get2(8), 492);
  EXPECT_EQ(s.get2(10), 472);
  EXPECT_EQ(s.get2(12), 452);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(s.data()[472 + i], before[452 + static_cast<size_t>(i)]);
    EXPECT_EQ(s.data()[452 + i], before[412 + static_cast<size_t>(i)]);
  }
  ASSERT_EQ(btreeComputeFreeSpace(&s.page), TAVRIN_OK);
}

TEST(CellSpace, DamagedFreeblockChainsAreCorruption) {
  struct Case {
    const char* what;
    int first;      // header's first freeblock
    int next;       // its next link
    int size;       // its size
  };
  const Case cases[] = {
      {"freeblock before the content start", 300, 0, 8},
      {"freeblock past usable size - 4", 510, 0, 2},
      {"chain does not ascend", 480, 470, 8},
      {"blocks closer than 4 bytes", 480, 490, 8},
      {"block runs past the page end", 500, 0, 16},
  };
  for (const Case& c : cases) {
    ScratchPage s(512, kLeaf);
    for (int r = 1; r <= 4; r++) s.append(r, 20);  // content from 432
    tavrin3Put2byte(&s.data()[1], static_cast<u32>(c.first));
    if (c.first + 4 <= 512) {
      tavrin3Put2byte(&s.data()[c.first], static_cast<u32>(c.next));
      tavrin3Put2byte(&s.data()[c.first + 2], static_cast<u32>(c.size));
    }
    EXPECT_EQ(btreeComputeFreeSpace(&s.page), TAVRIN_MALFORMED) << c.what;
  }
}

TEST(CellSpace, DefragmentingWithTheContentStartInsideThePointerArrayIsCorruption) {
  // Four cells (pointer array ends at 16), the content start field damaged to 10 and one
  // 4-byte freeblock: the free-space sum still balances through 10 fragment bytes, but the
  // packed content would start below the pointer array's end.
  ScratchPage s(512, kLeaf);
  for (int r = 1; r <= 4; r++) s.append(r, 20);  // 492 472 452 432
  int rc = TAVRIN_OK;
  dropCell(&s.page, 0, 20, &rc);  // a freeblock at 492
  ASSERT_EQ(rc, TAVRIN_OK);
  s.append(5, 16);                // takes 496..511 of it, leaving 4 bytes at 492
  ASSERT_EQ(s.get2(1), 492);
  ASSERT_EQ(s.get2(494), 4);
  tavrin3Put2byte(&s.data()[5], 10);
  s.data()[7] = 10;
  ASSERT_EQ(btreeComputeFreeSpace(&s.page), TAVRIN_OK);  // 10 + 10 + 4 - 16 = 8
  ASSERT_EQ(s.page.freeBytes, 8);
  EXPECT_EQ(defragmentPage(&s.page, 60), TAVRIN_MALFORMED);
}

TEST(CellSpace, CellsThatDoNotFitBecomeOverflowCellsWithConsecutiveIndexes) {
  ScratchPage s(512, kLeaf);
  for (int r = 1; r <= 4; r++) s.append(r, 120);  // 4 * 122 = 488 of 504 bytes
  std::vector<u8> big = ScratchPage::cell(9, 100);
  int rc = TAVRIN_OK;
  insertCell(&s.page, 2, big.data(), 100, nullptr, 0, &rc);
  insertCell(&s.page, 3, big.data(), 100, nullptr, 0, &rc);
  ASSERT_EQ(rc, TAVRIN_OK);
  EXPECT_EQ(s.page.overflowCount, 2);
  EXPECT_EQ(s.page.overflowIndex[0], 2);
  EXPECT_EQ(s.page.overflowIndex[1], 3);
  EXPECT_EQ(s.page.cellCount, 4);
}

TEST(PageDecode, TheLockBytePageNeverDecodesAsATreePage) {
  for (int pageSize : {512, 4096, 65536}) {
    ScratchPage s(pageSize, kLeaf);  // a well-formed empty table leaf
    Pgno lockByte = 0x40000000u / static_cast<u32>(pageSize) + 1;
    for (Pgno pgno : {lockByte - 1, lockByte, lockByte + 1}) {
      s.page.pgno = pgno;
      int expected = pgno == lockByte ? TAVRIN_MALFORMED : TAVRIN_OK;
      EXPECT_EQ(btreeInitPage(&s.page), expected) << pageSize << "/" << pgno;
    }
  }
}

TEST(CellParse, CellsNearTheImageEndDecodeWithoutReadingPastIt) {
  // A damaged pointer may place a cell in the last bytes of the image; whatever follows the
  // image (in the page cache: the page's own bookkeeping) must not change how it decodes.
  struct Case {
    int flags;
    std::vector<u8> tail;  // the last bytes of the image, the cell's start among them
  };
  const Case cases[] = {
      {kLeaf, {0x03, 0x81, 0x80}},                   // rowid varint runs off the end
      {kLeaf, {0xff, 0xff}},                         // so does the size varint
      {PTF_INTKEY | PTF_LEAFDATA, {0, 0, 0, 7, 0x81}},  // interior: child, then a cut rowid
      {PTF_ZERODATA | PTF_LEAF, {0x82}},             // index leaf
      {PTF_ZERODATA, {0, 0, 0, 9, 0xc0, 0x80}},      // index interior
  };
  for (const Case& c : cases) {
    ParsedCell seen[2];
    u16 sizes[2];
    for (int junk = 0; junk < 2; junk++) {
      ScratchPage s(512, c.flags);
      std::fill(s.buf.begin() + 512, s.buf.end(), static_cast<u8>(junk ? 0xff : 0x00));
      int at = 512 - static_cast<int>(c.tail.size());
      std::copy(c.tail.begin(), c.tail.end(), s.buf.begin() + at);
      u8* cell = s.data() + at;
      s.page.parseCellFn(&s.page, cell, &seen[junk]);
      sizes[junk] = s.page.cellSizeFn(&s.page, cell);
      // The payload pointer still refers to the page, so its bounds checks see the damage.
      if (seen[junk].payload) seen[junk].payload = reinterpret_cast<u8*>(seen[junk].payload - s.data());
    }
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(seen[0].key, seen[1].key);
    EXPECT_EQ(seen[0].payloadSize, seen[1].payloadSize);
    EXPECT_EQ(seen[0].localSize, seen[1].localSize);
    EXPECT_EQ(seen[0].cellSize, seen[1].cellSize);
    EXPECT_EQ(seen[0].payload, seen[1].payload);
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_EQ(sizes[0], seen[0].cellSize);
  }
}

}  // namespace
