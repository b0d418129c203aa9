// In-memory journal: a list of fixed-size chunks that looks like a file to the pager. A spilling
// journal re-opens its own storage as a real VFS file once it grows past the threshold.
#include "pager/memjournal.h"

#include <cstring>

#include "core/malloc.h"
#include "core/types.h"

namespace {

// Open flags a VFS may be shown: connection-level bits stay with the connection.
constexpr int kVfsFlagMask = 0x0087f7f;

// Chunks are linked in file order. The declared length of data is nominal, so sizes come from
// chunkBytes, not sizeof.
struct Chunk {
  Chunk* next;
  u8 data[8];  // chunkSize bytes in fact
};

struct FilePoint {
  i64 offset;
  Chunk* chunk;
};

// Laid over the caller's tavrin3_file, so methods must sit where that type keeps its own. The
// journal owns the chunks; vfs and name are borrowed and must stay valid until it spills or
// closes.
struct MemJournal {
  const tavrin3_io_methods* methods;
  int chunkSize;
  int spill;  // > 0: bytes after which it turns into a real file; < 0: never
  Chunk* first;
  // Total size plus the last chunk, null when empty. If that chunk is exactly full, offset is
  // already on the next boundary.
  FilePoint end;
  FilePoint read;
  int flags;
  tavrin3_vfs* vfs;
  const char* name;
};

extern const tavrin3_io_methods kMemJournalMethods;

// With 8-byte pointers the default is 8 + 1016 = 1024 bytes. Widening first keeps the sum from
// overflowing int.
u64 chunkBytes(const MemJournal* m) { return offsetof(Chunk, data) + static_cast<u64>(m->chunkSize); }

// The chunk's bytes, reached from the allocation itself: they run chunkSize bytes past the
// declared array, which indexing the array would overstep.
u8* chunkData(Chunk* c) { return reinterpret_cast<u8*>(c) + offsetof(Chunk, data); }

void freeChunks(Chunk* c) {
  while (c) {
    Chunk* next = c->next;
    tavrin3_free(c);
    c = next;
  }
}

int memjrnlRead(tavrin3_file* f, void* out, int amt, tavrin3_int64 off) {
  auto* m = reinterpret_cast<MemJournal*>(f);
  if (amt < 0 || off < 0 || off + amt > m->end.offset) return TAVRIN_IO_ERROR_SHORT_READ;
  Chunk* c;
  i64 chunkOff;
  if (m->read.offset != off || off == 0 || m->read.chunk == nullptr) {
    chunkOff = 0;
    for (c = m->first; c && chunkOff + m->chunkSize <= off; c = c->next) chunkOff += m->chunkSize;
  } else {
    c = m->read.chunk;
    chunkOff = off - off % m->chunkSize;
  }
  u8* dst = static_cast<u8*>(out);
  int inChunk = static_cast<int>(off - chunkOff);
  int left = amt;
  Chunk* last = c;
  while (left > 0 && c) {
    int n = m->chunkSize - inChunk;
    if (n > left) n = left;
    std::memcpy(dst, chunkData(c) + inChunk, static_cast<size_t>(n));
    dst += n;
    left -= n;
    inChunk = 0;
    last = c;
    if (left > 0) c = c->next;
  }
  // Remember where the next sequential read starts (the chunk holding off + amt).
  m->read.offset = off + amt;
  m->read.chunk = ((off + amt) % m->chunkSize == 0) ? (last ? last->next : nullptr) : last;
  return TAVRIN_OK;
}

int memjrnlTruncate(tavrin3_file* f, tavrin3_int64 size) {
  auto* m = reinterpret_cast<MemJournal*>(f);
  if (size < m->end.offset) {
    if (size <= 0) {
      freeChunks(m->first);
      m->first = nullptr;
      m->end = {0, nullptr};
    } else {
      Chunk* c = m->first;
      // Finds the chunk holding the last byte kept: with 1016-byte chunks, size 1016 keeps one
      // chunk and 1017 keeps two.
      for (i64 o = m->chunkSize; c && o < size; o += m->chunkSize) c = c->next;
      if (c) {
        freeChunks(c->next);
        c->next = nullptr;
      }
      m->end = {size, c};
    }
    // The remembered chunk may just have been freed, so the next read has to walk.
    m->read = {0, nullptr};
  }
  return TAVRIN_OK;
}

// Appends at the end point, allocating chunks at boundaries.
int appendBytes(MemJournal* m, const u8* src, i64 n) {
  while (n > 0) {
    int inChunk = static_cast<int>(m->end.offset % m->chunkSize);
    if (inChunk == 0) {
      auto* c = static_cast<Chunk*>(tavrin3Malloc(chunkBytes(m)));
      if (c == nullptr) return TAVRIN_IO_ERROR_NO_MEMORY;
      c->next = nullptr;
      if (m->end.chunk) {
        m->end.chunk->next = c;
      } else {
        m->first = c;
      }
      m->end.chunk = c;
    }
    i64 k = m->chunkSize - inChunk;
    if (k > n) k = n;
    if (src) {
      std::memcpy(chunkData(m->end.chunk) + inChunk, src, static_cast<size_t>(k));
      src += k;
    } else {
      std::memset(chunkData(m->end.chunk) + inChunk, 0, static_cast<size_t>(k));
    }
    n -= k;
    m->end.offset += k;
  }
  return TAVRIN_OK;
}

// Moves the content onto a real file opened in the same storage.
int memjrnlCreateFile(MemJournal* m) {
  MemJournal copy = *m;
  auto* f = reinterpret_cast<tavrin3_file*>(m);
  std::memset(m, 0, sizeof(*m));
  int rc = copy.vfs->xOpen(copy.vfs, copy.name, f, copy.flags & kVfsFlagMask, nullptr);
  if (rc == TAVRIN_OK) {
    i64 off = 0;
    for (Chunk* c = copy.first; c && off < copy.end.offset; c = c->next) {
      i64 n = copy.end.offset - off;
      if (n > copy.chunkSize) n = copy.chunkSize;
      rc = f->methods->xWrite(f, chunkData(c), static_cast<int>(n), off);
      if (rc != TAVRIN_OK) break;
      off += n;
    }
  }
  if (rc != TAVRIN_OK) {
    if (f->methods) f->methods->xClose(f);
    *m = copy;
    return rc;
  }
  freeChunks(copy.first);
  return TAVRIN_OK;
}

int memjrnlWrite(tavrin3_file* f, const void* data, int amt, tavrin3_int64 off) {
  auto* m = reinterpret_cast<MemJournal*>(f);
  if (amt < 0 || off < 0) return TAVRIN_IO_ERROR_WRITE;
  if (m->spill > 0 && amt + off > m->spill) {
    int rc = memjrnlCreateFile(m);
    if (rc != TAVRIN_OK) return rc;
    return f->methods->xWrite(f, data, amt, off);
  }
  const u8* src = static_cast<const u8*>(data);
  if (off == 0 && m->end.offset > 0) {
    // Rewriting the start of a non-empty journal (a header): overwrite in place.
    i64 k = amt;
    if (k > m->end.offset) k = m->end.offset;
    i64 done = 0;
    for (Chunk* c = m->first; c && done < k; c = c->next) {
      i64 n = k - done;
      if (n > m->chunkSize) n = m->chunkSize;
      std::memcpy(chunkData(c), src + done, static_cast<size_t>(n));
      done += n;
    }
    if (done == amt) return TAVRIN_OK;
    src += done;
    amt -= static_cast<int>(done);
    off = done;
  }
  if (off > 0 && off < m->end.offset) {
    int rc = memjrnlTruncate(f, off);
    if (rc != TAVRIN_OK) return rc;
  }
  if (off > m->end.offset) {
    int rc = appendBytes(m, nullptr, off - m->end.offset);
    if (rc != TAVRIN_OK) return rc;
  }
  return appendBytes(m, src, amt);
}

int memjrnlClose(tavrin3_file* f) {
  memjrnlTruncate(f, 0);
  f->methods = nullptr;
  return TAVRIN_OK;
}

int memjrnlSync(tavrin3_file*, int) { return TAVRIN_OK; }

int memjrnlFileSize(tavrin3_file* f, tavrin3_int64* size) {
  *size = reinterpret_cast<MemJournal*>(f)->end.offset;
  return TAVRIN_OK;
}

// Entries match the fields by position. Those after memjrnlFileSize are null and must not be
// called on a journal in memory.
constexpr tavrin3_io_methods kMemJournalMethods = {
    1,       memjrnlClose, memjrnlRead, memjrnlWrite, memjrnlTruncate, memjrnlSync, memjrnlFileSize,
    nullptr, nullptr,      nullptr,     nullptr,      nullptr,         nullptr,     nullptr,
    nullptr, nullptr,      nullptr,     nullptr,      nullptr,
};

}  // namespace

int memjrnlSize() { return static_cast<int>(sizeof(MemJournal)); }

int memjrnlOpen(tavrin3_vfs* vfs, const char* name, tavrin3_file* file, int flags, int threshold) {
  if (threshold == 0) {
    file->methods = nullptr;
    int rc = vfs->xOpen(vfs, name, file, flags & kVfsFlagMask, nullptr);
    if (rc != TAVRIN_OK) file->methods = nullptr;
    return rc;
  }
  auto* m = reinterpret_cast<MemJournal*>(file);
  std::memset(m, 0, sizeof(*m));
  // A spilling journal needs just one chunk, since content held in memory cannot exceed the
  // threshold.
  m->chunkSize = threshold > 0 ? threshold : MEMJOURNAL_DEFAULT_CHUNK;
  m->spill = threshold;
  m->flags = flags;
  m->vfs = vfs;
  m->name = name;
  m->methods = &kMemJournalMethods;
  return TAVRIN_OK;
}

void memjrnlOpenMemory(tavrin3_file* file, int chunkSize) {
  auto* m = reinterpret_cast<MemJournal*>(file);
  std::memset(m, 0, sizeof(*m));
  m->chunkSize = chunkSize > 0 ? chunkSize : MEMJOURNAL_DEFAULT_CHUNK;
  m->spill = -1;
  m->methods = &kMemJournalMethods;
}

// A spill puts the VFS's table here and a close puts null, so both give 0.
int memjrnlIsInMemory(tavrin3_file* file) { return file->methods == &kMemJournalMethods; }
