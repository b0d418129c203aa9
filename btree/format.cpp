// The on-disk format of B-tree pages: decoding a page header, parsing and sizing cells, the
// payload-spill arithmetic, the free-space count, empty pages, the header of a new database and
// the pointer map. Everything read from a page is range-checked before use.
#include <cstdint>
#include <cstring>

#include "btree/btree_int.h"

namespace {

// Turns raw page bytes into the in-memory page struct that other B-tree code works from, and
// writes those bytes for new pages. A page is fetched from the pager, bound to its struct, then
// decoded once; decoding its flag byte picks the parse and size functions that later cell access
// goes through. The payload limits copied from the shared B-tree at that point decide how much of
// a cell stays on the page. Free space is left uncounted until asked for. Pointer-map pages bypass
// this decoding and are addressed by arithmetic alone.
constexpr char kMagic[16] = "Tavrin format 3";

// Sets the page kind from its flag byte: cell operations, payload limits, key kind.
int decodeFlags(BtreePage* p, int flagByte) {
  // Rejects flag combinations other than table and index pages. For a table leaf, 0x0d, the shift
  // gives leaf = 1 and childPtrSize = 0, and clearing the leaf bit leaves the table flags to
  // match. An interior page gets childPtrSize = 4. A stray high bit makes leaf larger than 1, but
  // it also survives the mask, so the page is refused.
  SharedBtree* bt = p->bt;
  p->leaf = static_cast<u8>(flagByte >> 3);
  flagByte &= ~PTF_LEAF;
  p->childPtrSize = static_cast<u8>(4 - 4 * p->leaf);
  if (flagByte == (PTF_LEAFDATA | PTF_INTKEY)) {
    p->intKey = 1;
    if (p->leaf) {
      p->tableLeaf = 1;
      p->cellSizeFn = cellSizePtrTableLeaf;
      p->parseCellFn = btreeParseCellPtr;
    } else {
      p->tableLeaf = 0;
      p->cellSizeFn = cellSizePtrNoPayload;
      p->parseCellFn = btreeParseCellPtrNoPayload;
    }
    p->maxLocal = bt->maxLeaf;
    p->minLocal = bt->minLeaf;
  } else if (flagByte == PTF_ZERODATA) {
    p->intKey = 0;
    p->tableLeaf = 0;
    p->cellSizeFn = cellSizePtr;
    p->parseCellFn = btreeParseCellPtrIndex;
    p->maxLocal = bt->maxLocal;
    p->minLocal = bt->minLocal;
  } else {
    return TAVRIN_CORRUPT_BKPT;
  }
  p->max1bytePayload = bt->max1bytePayload;
  return TAVRIN_OK;
}

// Size of a cell whose payload spills, given the header length already walked.
u16 spilledCellSize(const BtreePage* p, u32 header, u32 payload) {
  // The extra 4 bytes are the number of the first overflow page, stored after the local payload.
  // With a 3-byte header and 5000 bytes of payload on a 4096-byte table leaf: 3 + 908 + 4 = 915.
  u32 local = btreeLocalPayload(p, payload);
  return static_cast<u16>(header + local + 4);
}

}  // namespace

// Derives the local-payload bounds from the usable page size. For 4096 usable bytes the minimum is
// 4084 * 32 / 255 - 23 = 489; the maximum is 4061 on a table leaf and 4084 * 64 / 255 - 23 = 1002
// otherwise. The divisions truncate, and the results decide where bytes lie on disk, so the order
// of operations is part of the format.
void btreePayloadLimits(u32 usable, bool tableLeaf, u16* maxLocal, u16* minLocal) {
  *minLocal = static_cast<u16>((usable - 12) * 32 / 255 - 23);
  *maxLocal = static_cast<u16>(tableLeaf ? usable - 35 : (usable - 12) * 64 / 255 - 23);
}

// Returns how many payload bytes stay in the cell. A spilling payload keeps the remainder that
// lets its overflow pages be filled exactly, each holding usable - 4 bytes. With limits 489 and
// 4061, size 5000 gives 489 + 4511 % 4092 = 908, leaving 4092 for one full overflow page. Size
// 4100 gives 4100, above the maximum, so only 489 bytes stay.
u32 btreeLocalPayload(const BtreePage* p, u32 size) {
  if (size <= p->maxLocal) return size;
  u32 minLocal = p->minLocal;
  u32 surplus = minLocal + (size - minLocal) % (p->bt->usableSize - 4);
  return surplus <= p->maxLocal ? surplus : minLocal;
}

// Decodes the header into the struct, without reading cells unless the cell-size check is switched
// on. The caller must have bound data, bt, pgno and hdrOffset first, as btreePageFromDbPageBind
// does.
int btreeInitPage(BtreePage* p) {
  SharedBtree* bt = p->bt;
  u8* data = p->data;
  u8 hdr = p->hdrOffset;
  // The VFS locks bytes in the lock-byte page; it never holds a tree page.
  if (p->pgno == lockBytePage(bt)) return TAVRIN_CORRUPT_BKPT;
  // Must run before the offsets below, which depend on childPtrSize.
  if (decodeFlags(p, data[hdr]) != TAVRIN_OK) return TAVRIN_CORRUPT_BKPT;
  p->maskPage = static_cast<u16>(bt->pageSize - 1);
  p->overflowCount = 0;
  p->cellOffset = static_cast<u16>(hdr + 8 + p->childPtrSize);
  p->dataEnd = data + bt->pageSize;
  p->cellIdx = data + p->cellOffset;
  p->dataOfst = data + p->childPtrSize;
  p->cellCount = static_cast<u16>(tavrin3Get2byte(&data[hdr + 3]));
  // A cell takes at least 6 bytes: a 2-byte pointer and 4 bytes of content. A 4096-byte page can
  // therefore hold no more than 4088 / 6 = 681.
  if (p->cellCount > (bt->pageSize - 8) / 6) return TAVRIN_CORRUPT_BKPT;
  // -1 means not counted yet; btreeComputeFreeSpace stores the real figure.
  p->freeBytes = -1;
  p->initialised = 1;
  if (btreeDbFlags(bt) & DBFLAG_CELL_SIZE_CHECK) return btreeCellSizeCheck(p);
  return TAVRIN_OK;
}

// Checks that each cell starts after the pointer array and ends within the usable area. It does
// not look for cells that overlap one another.
int btreeCellSizeCheck(BtreePage* p) {
  int usable = static_cast<int>(p->bt->usableSize);
  int first = p->cellOffset + 2 * p->cellCount;
  // A cell needs at least 4 bytes, and on an interior page 5: the child pointer and one byte of
  // key.
  int last = usable - 4 - (p->leaf ? 0 : 1);
  for (int i = 0; i < p->cellCount; i++) {
    int pc = static_cast<int>(tavrin3Get2byte(&p->cellIdx[2 * i]));
    if (pc < first || pc > last) return TAVRIN_CORRUPT_BKPT;
    int size = p->cellSizeFn(p, &p->data[pc]);
    if (pc + size > usable) return TAVRIN_CORRUPT_BKPT;
  }
  return TAVRIN_OK;
}

// Free space is the gap between pointer array and content, plus the freeblocks, plus the fragment
// bytes. The sum starts from the content offset, so the header and pointer array are subtracted at
// the end. An empty root on page 1 with 1024 usable bytes gives 1024 - 108 = 916.
int btreeComputeFreeSpace(BtreePage* p) {
  u8 hdr = p->hdrOffset;
  u8* data = p->data;
  int usable = static_cast<int>(p->bt->usableSize);
  int top = static_cast<int>(tavrin3Get2byte(&data[hdr + 5]));
  // The 2-byte field cannot hold 65536, so that offset is stored as 0.
  if (top == 0) top = 65536;
  int first = hdr + 8 + p->childPtrSize + 2 * p->cellCount;
  int last = usable - 4;
  int pc = static_cast<int>(tavrin3Get2byte(&data[hdr + 1]));
  int total = data[hdr + 7] + top;
  if (pc > 0) {
    if (pc < top) return TAVRIN_CORRUPT_BKPT;  // a freeblock inside the gap
    int next, size;
    // Freeblocks form a list in ascending order, each starting with a 2-byte next offset and a
    // 2-byte size. Requiring next to lie beyond the current block guarantees that the walk ends
    // even on a damaged list.
    for (;;) {
      if (pc > last) return TAVRIN_CORRUPT_BKPT;
      next = static_cast<int>(tavrin3Get2byte(&data[pc]));
      size = static_cast<int>(tavrin3Get2byte(&data[pc + 2]));
      total += size;
      if (next <= pc + size + 3) break;
      pc = next;
    }
    if (next > 0) return TAVRIN_CORRUPT_BKPT;  // out of order or closer than 4 bytes
    // Only the last block needs this test; the earlier ones end before their successor starts.
    if (pc + size > usable) return TAVRIN_CORRUPT_BKPT;
  }
  if (total > usable || total < first) return TAVRIN_CORRUPT_BKPT;
  p->freeBytes = total - first;
  return TAVRIN_OK;
}

// Formats a page as empty and leaves the struct as decoded, so btreeInitPage need not run
// afterwards. It writes to the page directly, so the page must already be writable, as newDatabase
// arranges through the pager.
void zeroPage(BtreePage* p, int flags) {
  u8* data = p->data;
  SharedBtree* bt = p->bt;
  u8 hdr = p->hdrOffset;
  if (isSecureOrFast(bt)) std::memset(&data[hdr], 0, bt->usableSize - hdr);
  data[hdr] = static_cast<u8>(flags);
  int first = hdr + ((flags & PTF_LEAF) ? 8 : 12);
  // Clears the first-freeblock offset and the cell count.
  std::memset(&data[hdr + 1], 0, 4);
  data[hdr + 7] = 0;
  // The mask turns 65536 into 0, which btreeComputeFreeSpace turns back.
  tavrin3Put2byte(&data[hdr + 5], bt->usableSize & 0xffff);
  p->freeBytes = static_cast<int>(bt->usableSize) - first;
  (void)decodeFlags(p, flags);
  p->cellOffset = static_cast<u16>(first);
  p->dataEnd = data + bt->pageSize;
  p->cellIdx = data + first;
  p->dataOfst = data + p->childPtrSize;
  p->maskPage = static_cast<u16>(bt->pageSize - 1);
  p->overflowCount = 0;
  p->cellCount = 0;
  p->initialised = 1;
}

// Writes the file header and an empty table leaf as page 1; does nothing if the database already
// has pages.
int newDatabase(SharedBtree* bt) {
  if (bt->pageCount > 0) return TAVRIN_OK;
  BtreePage* p1 = bt->page1;
  u8* data = p1->data;
  int rc = tavrin3PagerWrite(p1->dbPage);
  if (rc != TAVRIN_OK) return rc;
  std::memcpy(data, kMagic, sizeof(kMagic));
  // The size is stored without its low byte, and the next byte holds bits 16 and up: 1024 becomes
  // 04 00 and 65536 becomes 00 01.
  data[16] = static_cast<u8>((bt->pageSize >> 8) & 0xff);
  data[17] = static_cast<u8>((bt->pageSize >> 16) & 0xff);
  data[18] = 1;
  data[19] = 1;
  data[20] = static_cast<u8>(bt->pageSize - bt->usableSize);
  // These are the numerators over 255 used by btreePayloadLimits: maximum, minimum and leaf
  // fraction.
  data[21] = 64;
  data[22] = 32;
  data[23] = 32;
  // Must come before the vacuum fields and the page count are stored, since it clears the rest of
  // the 100-byte header.
  std::memset(&data[24], 0, 100 - 24);
  zeroPage(p1, PTF_INTKEY | PTF_LEAF | PTF_LEAFDATA);
  bt->btsFlags |= BTS_PAGESIZE_FIXED;
  tavrin3Put4byte(&data[36 + 4 * 4], bt->autoVacuum);
  tavrin3Put4byte(&data[36 + 7 * 4], bt->incrVacuum);
  bt->pageCount = 1;
  // Low byte of the big-endian page count at offset 28.
  data[31] = 1;
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- cells

void btreeParseCellAdjustSizeForOverflow(BtreePage* p, u8* cell, ParsedCell* info) {
  // Expects payloadSize and payload to be set already, because the header length is taken from the
  // distance between payload and cell.
  info->localSize = static_cast<u16>(btreeLocalPayload(p, info->payloadSize));
  info->cellSize = static_cast<u16>((info->payload + info->localSize - cell) + 4);
}

namespace {

// Varints of up to three bytes (rowids and payload sizes below 2^21) are decoded here, longer
// ones by the general decoders. The parsers below always have nine readable bytes at the cell
// (a padded copy near the image end), so the look-ahead bytes are there.
inline int getVarintShort(const u8* v, u64* out) {
  if (v[0] < 0x80) {
    *out = v[0];
    return 1;
  }
  if (v[1] < 0x80) {
    *out = (static_cast<u64>(v[0] & 0x7f) << 7) | v[1];
    return 2;
  }
  if (v[2] < 0x80) {
    *out = (static_cast<u64>(v[0] & 0x7f) << 14) | (static_cast<u64>(v[1] & 0x7f) << 7) | v[2];
    return 3;
  }
  return tavrin3GetVarint(v, out);
}
inline int getVarint32Short(const u8* v, u32* out) {
  if (v[0] < 0x80) {
    *out = v[0];
    return 1;
  }
  if (v[1] < 0x80) {
    *out = (static_cast<u32>(v[0] & 0x7f) << 7) | v[1];
    return 2;
  }
  return tavrin3GetVarint32(v, out);
}

void parseTableLeaf(BtreePage* p, u8* cell, ParsedCell* info) {
  u8* iter = cell;
  u32 payload;
  iter += getVarint32Short(iter, &payload);
  u64 rowid;
  iter += getVarintShort(iter, &rowid);
  info->key = static_cast<i64>(rowid);
  info->payloadSize = payload;
  info->payload = iter;
  if (payload <= p->maxLocal) {
    u32 size = static_cast<u32>(iter - cell) + payload;
    info->cellSize = static_cast<u16>(size < 4 ? 4 : size);
    info->localSize = static_cast<u16>(payload);
  } else {
    btreeParseCellAdjustSizeForOverflow(p, cell, info);
  }
}

// An interior table cell is a 4-byte child page number followed by the rowid varint.
void parseNoPayload(BtreePage*, u8* cell, ParsedCell* info) {
  u64 rowid;
  int n = tavrin3GetVarint(cell + 4, &rowid);
  info->key = static_cast<i64>(rowid);
  info->payloadSize = 0;
  info->localSize = 0;
  info->payload = nullptr;
  info->cellSize = static_cast<u16>(4 + n);
}

void parseIndex(BtreePage* p, u8* cell, ParsedCell* info) {
  u8* iter = cell + p->childPtrSize;
  u32 payload;
  iter += tavrin3GetVarint32(iter, &payload);
  // An index cell has no rowid, so key carries the payload length instead.
  info->key = payload;
  info->payloadSize = payload;
  info->payload = iter;
  if (payload <= p->maxLocal) {
    u32 size = static_cast<u32>(iter - cell) + payload;
    info->cellSize = static_cast<u16>(size < 4 ? 4 : size);
    info->localSize = static_cast<u16>(payload);
  } else {
    btreeParseCellAdjustSizeForOverflow(p, cell, info);
  }
}

u16 sizeTableLeaf(BtreePage* p, u8* cell) {
  u8* iter = cell;
  u32 payload;
  iter += getVarint32Short(iter, &payload);
  u64 rowid;
  iter += getVarintShort(iter, &rowid);
  u32 header = static_cast<u32>(iter - cell);
  if (payload <= p->maxLocal) {
    u32 size = header + payload;
    return static_cast<u16>(size < 4 ? 4 : size);
  }
  return spilledCellSize(p, header, payload);
}

u16 sizeNoPayload(BtreePage*, u8* cell) {
  u8* iter = cell + 4;
  u8* end = iter + 9;
  // Skips the varint without decoding it: it ends at the first byte with a clear high bit, or
  // after 9 bytes.
  while ((*iter++ & 0x80) && iter < end) {
  }
  return static_cast<u16>(iter - cell);
}

u16 sizeIndex(BtreePage* p, u8* cell) {
  u8* iter = cell + p->childPtrSize;
  u32 payload;
  iter += tavrin3GetVarint32(iter, &payload);
  u32 header = static_cast<u32>(iter - cell);
  if (payload <= p->maxLocal) {
    u32 size = header + payload;
    return static_cast<u16>(size < 4 ? 4 : size);
  }
  return spilledCellSize(p, header, payload);
}

// A cell header is at most 4 + 9 + 9 bytes. A cell that starts nearer than that to the end of
// the page image (only a damaged one does) is decoded from a zero-padded copy, so that its
// varints never read past the image; its payload pointer still refers to the page.
constexpr int kCellHeaderMax = 22;

bool nearImageEnd(const BtreePage* p, const u8* cell) {
  // Cells held outside the page (overflow cells, balancing copies) lie beyond or far before it.
  uintptr_t room = reinterpret_cast<uintptr_t>(p->dataEnd) - reinterpret_cast<uintptr_t>(cell);
  return room < kCellHeaderMax;
}

// Call only when nearImageEnd holds, which keeps the copied length below kCellHeaderMax. The zero
// padding ends an unfinished varint, since a zero byte has its high bit clear.
u8* paddedCopy(const BtreePage* p, const u8* cell, u8* copy) {
  std::memset(copy, 0, kCellHeaderMax);
  std::memcpy(copy, cell, static_cast<size_t>(p->dataEnd - cell));
  return copy;
}

template <void (*Parse)(BtreePage*, u8*, ParsedCell*)>
void parseBounded(BtreePage* p, u8* cell, ParsedCell* info) {
  if (!nearImageEnd(p, cell)) return Parse(p, cell, info);
  u8 copy[kCellHeaderMax];
  Parse(p, paddedCopy(p, cell, copy), info);
  // Moves the payload pointer from the temporary copy back to the same offset in the real cell;
  // the copy dies on return. It stays null for cells without payload.
  if (info->payload) info->payload = cell + (info->payload - copy);
}

template <u16 (*Size)(BtreePage*, u8*)>
u16 sizeBounded(BtreePage* p, u8* cell) {
  if (!nearImageEnd(p, cell)) return Size(p, cell);
  u8 copy[kCellHeaderMax];
  return Size(p, paddedCopy(p, cell, copy));
}

}  // namespace

void btreeParseCellPtr(BtreePage* p, u8* cell, ParsedCell* info) {
  parseBounded<parseTableLeaf>(p, cell, info);
}
void btreeParseCellPtrNoPayload(BtreePage* p, u8* cell, ParsedCell* info) {
  parseBounded<parseNoPayload>(p, cell, info);
}
void btreeParseCellPtrIndex(BtreePage* p, u8* cell, ParsedCell* info) {
  parseBounded<parseIndex>(p, cell, info);
}
u16 cellSizePtrTableLeaf(BtreePage* p, u8* cell) { return sizeBounded<sizeTableLeaf>(p, cell); }
u16 cellSizePtrNoPayload(BtreePage* p, u8* cell) { return sizeBounded<sizeNoPayload>(p, cell); }
u16 cellSizePtr(BtreePage* p, u8* cell) { return sizeBounded<sizeIndex>(p, cell); }

// The page must have been decoded first, since that is what sets parseCellFn.
void btreeParseCell(BtreePage* p, int i, ParsedCell* info) { p->parseCellFn(p, findCell(p, i), info); }

// ---------------------------------------------------------------- page references

Pgno btreePagecount(SharedBtree* bt) { return bt->pageCount; }

BtreePage* btreePageFromDbPageBind(CachedPage* dbPage, Pgno pgno, SharedBtree* bt) {
  BtreePage* p = btreePageFromDbPage(dbPage);
  // The struct may still describe another page; clearing the flag makes getAndInitPage decode it
  // again.
  if (p->pgno != pgno || p->dbPage != dbPage || p->bt != bt) p->initialised = 0;
  p->data = static_cast<u8*>(tavrin3PagerGetData(dbPage));
  p->dbPage = dbPage;
  p->bt = bt;
  p->pgno = pgno;
  // On page 1 the tree header follows the 100-byte file header.
  p->hdrOffset = pgno == 1 ? 100 : 0;
  return p;
}

// Fetches and binds a page without decoding it. On success the caller holds a reference to
// release.
int btreeGetPage(SharedBtree* bt, Pgno pgno, BtreePage** out, int flags) {
  CachedPage* dbPage;
  int rc = tavrin3PagerGet(bt->pager, pgno, &dbPage, flags);
  if (rc != TAVRIN_OK) {
    *out = nullptr;
    return rc;
  }
  *out = btreePageFromDbPageBind(dbPage, pgno, bt);
  return TAVRIN_OK;
}

BtreePage* btreePageLookup(SharedBtree* bt, Pgno pgno) {
  CachedPage* dbPage = tavrin3PagerLookup(bt->pager, pgno);
  return dbPage ? btreePageFromDbPageBind(dbPage, pgno, bt) : nullptr;
}

// Fetches a page and makes sure it is decoded. On success the caller owns the reference; on
// failure it has been released and *out is null.
int getAndInitPage(SharedBtree* bt, Pgno pgno, BtreePage** out, BtreeCursor* cur, int flags) {
  *out = nullptr;
  if (pgno > btreePagecount(bt) || pgno == 0) return TAVRIN_CORRUPT_BKPT;
  BtreePage* p;
  int rc = btreeGetPage(bt, pgno, &p, flags);
  if (rc != TAVRIN_OK) return rc;
  if (!p->initialised) {
    rc = btreeInitPage(p);
    if (rc != TAVRIN_OK) {
      releasePage(p);
      return rc;
    }
  }
  // A page reached through a cursor must have at least one cell and the same key kind as the
  // cursor's tree.
  if (cur && (p->cellCount < 1 || p->intKey != cur->curIntKey)) {
    releasePage(p);
    return TAVRIN_CORRUPT_BKPT;
  }
  *out = p;
  return TAVRIN_OK;
}

void releasePageNotNull(BtreePage* p) { tavrin3PagerUnrefNotNull(p->dbPage); }
// Accepts null, so cleanup paths can call it unconditionally.
void releasePage(BtreePage* p) {
  if (p) releasePageNotNull(p);
}
void releasePageOne(BtreePage* p) { tavrin3PagerUnrefPageOne(p->dbPage); }

// ---------------------------------------------------------------- pointer map

Pgno ptrmapPageno(const SharedBtree* bt, Pgno pgno) {
  if (pgno < 2) return 0;
  u32 perMap = bt->usableSize / 5 + 1;
  // Each map page is followed by the usable / 5 pages it describes. With 1024 usable bytes the
  // group is 205 pages: 206 gives map page 2, and 207 gives 207, itself a map page.
  Pgno map = (pgno - 2) / perMap * perMap + 2;
  // The lock-byte page cannot hold a map, so the map moves to the page after it.
  if (map == lockBytePage(bt)) map++;
  return map;
}

// Records the type and parent of page key. An error already in *rc turns the call into a no-op, so
// calls can be chained and checked once at the end.
void ptrmapPut(SharedBtree* bt, Pgno key, u8 type, Pgno parent, int* rc) {
  if (*rc != TAVRIN_OK) return;
  if (key == 0) {
    *rc = TAVRIN_CORRUPT_BKPT;
    return;
  }
  Pgno map = ptrmapPageno(bt, key);
  CachedPage* dbPage;
  int rc2 = tavrin3PagerGet(bt->pager, map, &dbPage, 0);
  if (rc2 != TAVRIN_OK) {
    *rc = rc2;
    return;
  }
  // A map page that decodes as a B-tree page means the numbering has been damaged.
  if (static_cast<u8*>(tavrin3PagerGetExtra(dbPage))[0] != 0) {
    *rc = TAVRIN_CORRUPT_BKPT;
    tavrin3PagerUnref(dbPage);
    return;
  }
  // Entries are 5 bytes, a type and a 4-byte parent. With map page 2, key 3 is at offset 0 and key
  // 4 at 5. A key that is itself the map page gives -5, hence the signed type and the check below.
  i64 offset = 5 * (static_cast<i64>(key) - map - 1);
  if (offset < 0 || offset + 5 > bt->usableSize) {
    *rc = TAVRIN_CORRUPT_BKPT;
    tavrin3PagerUnref(dbPage);
    return;
  }
  u8* data = static_cast<u8*>(tavrin3PagerGetData(dbPage));
  // An unchanged entry is not rewritten, which spares the pager a write.
  if (type != data[offset] || tavrin3Get4byte(&data[offset + 1]) != parent) {
    rc2 = tavrin3PagerWrite(dbPage);
    *rc = rc2;
    if (rc2 == TAVRIN_OK) {
      data[offset] = type;
      tavrin3Put4byte(&data[offset + 1], parent);
    }
  }
  tavrin3PagerUnref(dbPage);
}

// Reads back an entry; parent may be null if only the type is wanted.
int ptrmapGet(SharedBtree* bt, Pgno key, u8* type, Pgno* parent) {
  Pgno map = ptrmapPageno(bt, key);
  if (map == 0) return TAVRIN_CORRUPT_BKPT;
  CachedPage* dbPage;
  int rc = tavrin3PagerGet(bt->pager, map, &dbPage, 0);
  if (rc != TAVRIN_OK) return rc;
  i64 offset = 5 * (static_cast<i64>(key) - map - 1);
  if (offset < 0 || offset + 5 > bt->usableSize) {
    tavrin3PagerUnref(dbPage);
    return TAVRIN_CORRUPT_BKPT;
  }
  u8* data = static_cast<u8*>(tavrin3PagerGetData(dbPage));
  *type = data[offset];
  if (parent) *parent = tavrin3Get4byte(&data[offset + 1]);
  tavrin3PagerUnref(dbPage);
  // *type has already been stored here, so it must not be used when this returns an error.
  if (*type < 1 || *type > 5) return TAVRIN_CORRUPT_BKPT;
  return TAVRIN_OK;
}

// If the cell spills, records its first overflow page with parent as the owner. The page p only
// supplies the parser and bounds, so the two may differ. Cells without overflow leave the map
// untouched.
void ptrmapPutOvflPtr(BtreePage* p, BtreePage* parent, u8* cell, int* rc) {
  if (*rc != TAVRIN_OK) return;
  ParsedCell info;
  p->parseCellFn(p, cell, &info);
  if (info.localSize < info.payloadSize) {
    // A cell on the page must end within it; cells held outside (overflow cells) are sized
    // by their builder.
    if (cell >= p->data && cell < p->dataEnd && cell + info.cellSize > p->data + p->bt->usableSize) {
      *rc = TAVRIN_CORRUPT_BKPT;
      return;
    }
    // The overflow page number is the last 4 bytes of the cell. A zero here is reported as
    // corruption by ptrmapPut.
    Pgno ovfl = tavrin3Get4byte(&cell[info.cellSize - 4]);
    ptrmapPut(p->bt, ovfl, PTRMAP_OVERFLOW1, parent->pgno, rc);
  }
}
