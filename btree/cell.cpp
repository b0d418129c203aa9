// Space inside one page: placing a cell (freeblock first, then the gap, defragmenting only when
// neither suffices), removing a cell, returning a stretch to the ascending freeblock chain, and
// packing the content area. Damaged chains and counts are corruption, never an access outside
// the page.
#include <algorithm>
#include <cstring>

#include "btree/btree_int.h"

namespace {

// Makes the page writable; a scratch image not bound to the pager needs no journaling.
int pageWrite(BtreePage* p) { return p->dbPage ? tavrin3PagerWrite(p->dbPage) : TAVRIN_OK; }

// Size of the cell at src[pc] where src holds `limit` readable bytes: a cell header near the end
// of the buffer is sized from a zero-padded copy so that its varints never read past the buffer.
u16 cellSizeBounded(BtreePage* p, const u8* src, int limit, int pc) {
  if (pc + 24 <= limit) return p->cellSizeFn(p, const_cast<u8*>(&src[pc]));
  u8 copy[32] = {};
  int n = std::max(0, std::min(24, limit - pc));
  std::memcpy(copy, &src[pc], static_cast<size_t>(n));
  return p->cellSizeFn(p, copy);
}

inline int get2byteNotZero(const u8* p) {
  int v = static_cast<int>(tavrin3Get2byte(p));
  return v == 0 ? 65536 : v;
}

// Finds room for nByte bytes of cell content; *idx receives its offset.
int allocateCellSpace(BtreePage* p, int nByte, int* idx) {
  u8 hdr = p->hdrOffset;
  u8* data = p->data;
  int usable = static_cast<int>(p->bt->usableSize);
  int gap = p->cellOffset + 2 * p->cellCount;
  int top = static_cast<int>(tavrin3Get2byte(&data[hdr + 5]));
  if (gap > top) {
    if (top == 0 && usable == 65536) {
      top = 65536;
    } else {
      return TAVRIN_CORRUPT_BKPT;
    }
  }
  if ((data[hdr + 2] || data[hdr + 1]) && gap + 2 <= top) {
    int rc = TAVRIN_OK;
    u8* space = pageFindSlot(p, nByte, &rc);
    if (space) {
      int at = static_cast<int>(space - data);
      if (at <= gap) return TAVRIN_CORRUPT_BKPT;
      *idx = at;
      return TAVRIN_OK;
    }
    if (rc != TAVRIN_OK) return rc;
  }
  if (gap + 2 + nByte > top) {
    int rc = defragmentPage(p, std::min(4, p->freeBytes - (2 + nByte)));
    if (rc != TAVRIN_OK) return rc;
    top = get2byteNotZero(&data[hdr + 5]);
  }
  top -= nByte;
  tavrin3Put2byte(&data[hdr + 5], static_cast<u32>(top));
  *idx = top;
  return TAVRIN_OK;
}

}  // namespace

int freeSpace(BtreePage* p, int start, int size) {
  u8 hdr = p->hdrOffset;
  u8* data = p->data;
  int usable = static_cast<int>(p->bt->usableSize);
  int origSize = size;
  int end = start + size;
  int ptr = hdr + 1;  // the link that will point at the new block
  int freeBlk;
  if (data[ptr + 1] == 0 && data[ptr] == 0) {
    freeBlk = 0;
  } else {
    while ((freeBlk = static_cast<int>(tavrin3Get2byte(&data[ptr]))) < start) {
      if (freeBlk <= ptr) {
        if (freeBlk == 0) break;
        return TAVRIN_CORRUPT_BKPT;  // the chain must ascend
      }
      ptr = freeBlk;
    }
    if (freeBlk > usable - 4) return TAVRIN_CORRUPT_BKPT;
    int frag = 0;
    // Merge with the following block when at most 3 bytes separate them. A freed cell that
    // ends exactly where that block starts is the ordinary case; only an end beyond the block's
    // start is an overlap.
    if (freeBlk && end + 3 >= freeBlk) {
      if (end > freeBlk) return TAVRIN_CORRUPT_BKPT;
      frag = freeBlk - end;
      end = freeBlk + static_cast<int>(tavrin3Get2byte(&data[freeBlk + 2]));
      if (end > usable) return TAVRIN_CORRUPT_BKPT;
      size = end - start;
      freeBlk = static_cast<int>(tavrin3Get2byte(&data[freeBlk]));
    }
    // Merge with the preceding block likewise.
    if (ptr > hdr + 1) {
      int ptrEnd = ptr + static_cast<int>(tavrin3Get2byte(&data[ptr + 2]));
      if (ptrEnd + 3 >= start) {
        if (ptrEnd > start) return TAVRIN_CORRUPT_BKPT;
        frag += start - ptrEnd;
        size = end - ptr;
        start = ptr;
      }
    }
    if (frag > data[hdr + 7]) return TAVRIN_CORRUPT_BKPT;
    data[hdr + 7] = static_cast<u8>(data[hdr + 7] - frag);
  }
  int contentStart = static_cast<int>(tavrin3Get2byte(&data[hdr + 5]));
  if (start <= contentStart) {
    // The block sits at the start of the content area: the area shrinks instead.
    if (start < contentStart) return TAVRIN_CORRUPT_BKPT;
    if (ptr != hdr + 1) return TAVRIN_CORRUPT_BKPT;
    tavrin3Put2byte(&data[hdr + 1], static_cast<u32>(freeBlk));
    tavrin3Put2byte(&data[hdr + 5], static_cast<u32>(end));
  } else {
    tavrin3Put2byte(&data[ptr], static_cast<u32>(start));
  }
  if (isSecureOrFast(p->bt)) std::memset(&data[start], 0, static_cast<size_t>(size));
  tavrin3Put2byte(&data[start], static_cast<u32>(freeBlk));
  tavrin3Put2byte(&data[start + 2], static_cast<u32>(size));
  p->freeBytes += origSize;
  return TAVRIN_OK;
}

u8* pageFindSlot(BtreePage* p, int nByte, int* rc) {
  u8 hdr = p->hdrOffset;
  u8* data = p->data;
  int addr = hdr + 1;
  int pc = static_cast<int>(tavrin3Get2byte(&data[addr]));
  int usable = static_cast<int>(p->bt->usableSize);
  int maxPc = usable - nByte;
  while (pc <= maxPc) {
    int size = static_cast<int>(tavrin3Get2byte(&data[pc + 2]));
    int x = size - nByte;
    if (x >= 0) {
      if (x < 4) {
        // The remainder becomes fragments; the fragment count never passes 60.
        if (data[hdr + 7] > 57) return nullptr;
        std::memcpy(&data[addr], &data[pc], 2);
        data[hdr + 7] = static_cast<u8>(data[hdr + 7] + x);
        return &data[pc];
      }
      if (x + pc > maxPc) {
        *rc = TAVRIN_CORRUPT_BKPT;
        return nullptr;
      }
      tavrin3Put2byte(&data[pc + 2], static_cast<u32>(x));
      return &data[pc + x];
    }
    addr = pc;
    pc = static_cast<int>(tavrin3Get2byte(&data[pc]));
    if (pc <= addr + size) {
      if (pc) *rc = TAVRIN_CORRUPT_BKPT;
      return nullptr;
    }
  }
  if (pc > usable - 4) *rc = TAVRIN_CORRUPT_BKPT;
  return nullptr;
}

int defragmentPage(BtreePage* p, int maxFrag) {
  u8* data = p->data;
  u8 hdr = p->hdrOffset;
  int cellOffset = p->cellOffset;
  int nCell = p->cellCount;
  int usable = static_cast<int>(p->bt->usableSize);
  int cellFirst = cellOffset + 2 * nCell;
  int cbrk;
  bool done = false;
  if (data[hdr + 7] <= maxFrag) {
    int free1 = static_cast<int>(tavrin3Get2byte(&data[hdr + 1]));
    if (free1 > usable - 4) return TAVRIN_CORRUPT_BKPT;
    if (free1) {
      int free2 = static_cast<int>(tavrin3Get2byte(&data[free1]));
      if (free2 > usable - 4) return TAVRIN_CORRUPT_BKPT;
      if (free2 == 0 || tavrin3Get2byte(&data[free2]) == 0) {
        // One or two freeblocks: slide the content over them.
        int size = static_cast<int>(tavrin3Get2byte(&data[free1 + 2]));
        int size2 = 0;
        int top = static_cast<int>(tavrin3Get2byte(&data[hdr + 5]));
        if (top >= free1) return TAVRIN_CORRUPT_BKPT;
        if (free2) {
          if (free1 + size > free2) return TAVRIN_CORRUPT_BKPT;
          size2 = static_cast<int>(tavrin3Get2byte(&data[free2 + 2]));
          if (free2 + size2 > usable) return TAVRIN_CORRUPT_BKPT;
          std::memmove(&data[free1 + size + size2], &data[free1 + size],
                       static_cast<size_t>(free2 - (free1 + size)));
          size += size2;
        } else if (free1 + size > usable) {
          return TAVRIN_CORRUPT_BKPT;
        }
        cbrk = top + size;
        std::memmove(&data[cbrk], &data[top], static_cast<size_t>(free1 - top));
        for (u8* addr = p->cellIdx; addr < &data[cellFirst]; addr += 2) {
          int pc = static_cast<int>(tavrin3Get2byte(addr));
          if (pc < free1) {
            tavrin3Put2byte(addr, static_cast<u32>(pc + size));
          } else if (pc < free2) {
            tavrin3Put2byte(addr, static_cast<u32>(pc + size2));
          }
        }
        done = true;
      }
    }
  }
  if (!done) {
    cbrk = usable;
    int cellLast = usable - 4;
    int cellStart = static_cast<int>(tavrin3Get2byte(&data[hdr + 5]));
    if (nCell > 0) {
      u8* temp = static_cast<u8*>(tavrin3PagerTempSpace(p->bt->pager));
      int limit = static_cast<int>(p->bt->pageSize) + 8;
      std::memcpy(temp, data, static_cast<size_t>(usable));
      for (int i = 0; i < nCell; i++) {
        u8* addr = &p->cellIdx[2 * i];
        int pc = static_cast<int>(tavrin3Get2byte(addr));
        if (pc < cellStart || pc > cellLast) return TAVRIN_CORRUPT_BKPT;
        int size = cellSizeBounded(p, temp, limit, pc);
        cbrk -= size;
        if (cbrk < cellStart || pc + size > usable) return TAVRIN_CORRUPT_BKPT;
        tavrin3Put2byte(addr, static_cast<u32>(cbrk));
        std::memcpy(&data[cbrk], &temp[pc], static_cast<size_t>(size));
      }
    }
    data[hdr + 7] = 0;
  }
  // A content start inside the pointer array can balance the sum with fragments; the gap to clear
  // below must not be negative.
  if (cbrk < cellFirst || data[hdr + 7] + cbrk - cellFirst != p->freeBytes) return TAVRIN_CORRUPT_BKPT;
  tavrin3Put2byte(&data[hdr + 5], static_cast<u32>(cbrk));
  data[hdr + 1] = 0;
  data[hdr + 2] = 0;
  std::memset(&data[cellFirst], 0, static_cast<size_t>(cbrk - cellFirst));
  return TAVRIN_OK;
}

void insertCell(BtreePage* p, int i, u8* cell, int size, u8* temp, Pgno child, int* rc) {
  if (*rc != TAVRIN_OK) return;
  if (p->overflowCount || size + 2 > p->freeBytes) {
    if (p->overflowCount >= 4) {
      *rc = TAVRIN_CORRUPT_BKPT;
      return;
    }
    if (temp) {
      std::memcpy(temp, cell, static_cast<size_t>(size));
      cell = temp;
    }
    if (child) tavrin3Put4byte(cell, child);
    int j = p->overflowCount++;
    p->overflowCell[j] = cell;
    p->overflowIndex[j] = static_cast<u16>(i);
    return;
  }
  int r = pageWrite(p);
  if (r != TAVRIN_OK) {
    *rc = r;
    return;
  }
  u8* data = p->data;
  int idx = 0;
  r = allocateCellSpace(p, size, &idx);
  if (r != TAVRIN_OK) {
    *rc = r;
    return;
  }
  p->freeBytes -= 2 + size;
  if (child) {
    std::memcpy(&data[idx + 4], cell + 4, static_cast<size_t>(size - 4));
    tavrin3Put4byte(&data[idx], child);
  } else {
    std::memcpy(&data[idx], cell, static_cast<size_t>(size));
  }
  u8* ins = p->cellIdx + 2 * i;
  std::memmove(ins + 2, ins, static_cast<size_t>(2 * (p->cellCount - i)));
  tavrin3Put2byte(ins, static_cast<u32>(idx));
  p->cellCount++;
  tavrin3Put2byte(&data[p->hdrOffset + 3], p->cellCount);
  if (p->bt->autoVacuum) ptrmapPutOvflPtr(p, p, &data[idx], rc);
}

void dropCell(BtreePage* p, int idx, int size, int* rc) {
  if (*rc != TAVRIN_OK) return;
  u8* data = p->data;
  u8* ptr = &p->cellIdx[2 * idx];
  int pc = static_cast<int>(tavrin3Get2byte(ptr));
  u8 hdr = p->hdrOffset;
  int usable = static_cast<int>(p->bt->usableSize);
  if (pc + size > usable) {
    *rc = TAVRIN_CORRUPT_BKPT;
    return;
  }
  int r = freeSpace(p, pc, size);
  if (r != TAVRIN_OK) {
    *rc = r;
    return;
  }
  p->cellCount--;
  if (p->cellCount == 0) {
    std::memset(&data[hdr + 1], 0, 4);
    data[hdr + 7] = 0;
    tavrin3Put2byte(&data[hdr + 5], static_cast<u32>(usable) & 0xffff);
    p->freeBytes = usable - hdr - p->childPtrSize - 8;
  } else {
    std::memmove(ptr, ptr + 2, static_cast<size_t>(2 * (p->cellCount - idx)));
    tavrin3Put2byte(&data[hdr + 3], p->cellCount);
    p->freeBytes += 2;  // the pointer slot
  }
}
