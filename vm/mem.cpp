// Storage of memory cells: setting values, growing and releasing buffers, copying cells.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "sql/parse_ctx.h"
#include "vm/func_context.h"
#include "vm/vdbe_mem.h"

void tavrin3MemAdoptMarker(void*) {}

namespace {

int memLengthLimit(const Mem* mem) {
  return mem->connection ? mem->connection->limits[TAVRIN_LIMIT_LENGTH] : TAVRIN_DEFAULT_MAX_LENGTH;
}

// Releases external storage (destructor, aggregate finalizer) and leaves the cell NULL.
void vdbeMemClearExternAndSetNull(Mem* mem) {
  // The finalizer replaces the whole cell with its result, so the Dynamic test below looks at the
  // result's flags and releases that value if it has a destructor.
  if (mem->flags & MEM_AggContext) {
    (void)tavrin3VdbeMemFinalize(mem, mem->numeric.def);
  }
  if (mem->flags & MEM_Dynamic) {
    mem->destructor(mem->data);
  }
  // Only the flags change: allocation and allocSize stay, so a buffer the cell owns can be reused
  // by the next value.
  mem->flags = MEM_Null;
}

}  // namespace

void tavrin3VdbeMemInit(Mem* mem, tavrin3_db* db, u16 flags) {
  mem->numeric.i = 0;
  mem->data = nullptr;
  mem->length = 0;
  mem->flags = flags;
  mem->encoding = TAVRIN_UTF8;
  mem->subtype = 0;
  mem->connection = db;
  mem->allocSize = 0;
  mem->scratch = 0;
  mem->allocation = nullptr;
  mem->destructor = nullptr;
}

void tavrin3VdbeMemSetNull(Mem* mem) {
  if (mem->flags & MEM_External) {
    vdbeMemClearExternAndSetNull(mem);
  } else {
    mem->flags = MEM_Null;
  }
}

// The value goes before the buffer because a finalizer may swap in a result with a buffer of its
// own; allocSize is read after that, so the buffer freed is the current one.
void tavrin3VdbeMemRelease(Mem* mem) {
  tavrin3VdbeMemSetNull(mem);
  if (mem->allocSize) {
    tavrin3DbFreeNN(mem->connection, mem->allocation);
    mem->allocation = nullptr;
    mem->allocSize = 0;
  }
  mem->data = nullptr;
}

void tavrin3VdbeMemSetInt64(Mem* mem, i64 value) {
  tavrin3VdbeMemSetNull(mem);
  mem->numeric.i = value;
  mem->flags = MEM_Int;
}

void tavrin3VdbeMemSetDouble(Mem* mem, double value) {
  tavrin3VdbeMemSetNull(mem);
  // False for a NaN, which leaves the cell NULL.
  if (value == value) {
    mem->numeric.r = value;
    mem->flags = MEM_Real;
  }
}

static void memNoopDestructor(void*) {}

void tavrin3VdbeMemSetPointer(Mem* mem, void* p, const char* typeName, void (*destructor)(void*)) {
  tavrin3VdbeMemRelease(mem);
  // With MEM_Null set the cell reads as NULL, while MEM_Dynamic makes the next release call the
  // destructor. That call has no null check, hence the no-op default below.
  mem->flags = MEM_Null | MEM_Terminated | MEM_Subtype | MEM_Dynamic;
  mem->subtype = MEM_PointerSubtype;
  mem->numeric.typeName = typeName ? typeName : "";
  mem->data = static_cast<char*>(p);
  mem->destructor = destructor ? destructor : memNoopDestructor;
}

// Stores a count instead of bytes: a million zeros take no buffer until tavrin3VdbeMemExpandBlob
// writes them out. A negative n counts as 0.
void tavrin3VdbeMemSetZeroBlob(Mem* mem, int n) {
  tavrin3VdbeMemRelease(mem);
  mem->flags = MEM_Blob | MEM_ZeroTail;
  mem->length = 0;
  mem->numeric.zeroCount = n < 0 ? 0 : n;
  mem->encoding = TAVRIN_UTF8;
}

void tavrin3VdbeMemSetNoChange(Mem* mem) {
  tavrin3VdbeMemSetNull(mem);
  mem->flags = MEM_Null | MEM_ZeroTail;
  mem->numeric.zeroCount = 0;
}

// Makes data point to an own buffer of at least n bytes. With preserve the stored bytes come
// along, but a zero tail stays a count. The type flags are kept, so a caller that discards the
// value must set them afterwards.
int tavrin3VdbeMemGrow(Mem* mem, int n, bool preserve) {
  if (mem->allocSize < n) {
    if (n < 32) n = 32;
    if (preserve && mem->allocSize > 0 && mem->data == mem->allocation) {
      mem->allocation = static_cast<char*>(tavrin3DbReallocOrFree(mem->connection, mem->allocation, n));
      mem->data = mem->allocation;
      preserve = false;  // the bytes moved with the buffer
    } else {
      if (mem->allocSize > 0) tavrin3DbFreeNN(mem->connection, mem->allocation);
      mem->allocation = static_cast<char*>(tavrin3DbMallocRaw(mem->connection, n));
    }
    if (mem->allocation == nullptr) {
      // data may point into the freed buffer: forget it (a Dynamic value is still released).
      tavrin3VdbeMemSetNull(mem);
      mem->data = nullptr;
      mem->allocSize = 0;
      return TAVRIN_NO_MEMORY;
    }
    mem->allocSize = tavrin3DbMallocSize(mem->connection, mem->allocation);
  }
  if (preserve && mem->data && mem->data != mem->allocation && mem->length > 0) {
    std::memcpy(mem->allocation, mem->data, static_cast<size_t>(mem->length));
  }
  // The bytes have been copied by now, so their owner may free them; doing this earlier would
  // leave the copy reading released memory.
  if (mem->flags & MEM_Dynamic) {
    mem->destructor(mem->data);
  }
  mem->data = mem->allocation;
  mem->flags &= ~(MEM_Dynamic | MEM_Ephemeral | MEM_Static);
  return TAVRIN_OK;
}

// Discards the value but keeps the buffer if it has room for n bytes. A finalizer may change the
// buffer, so it runs before allocSize is compared. Without growth the numeric flags survive.
int tavrin3VdbeMemClearAndResize(Mem* mem, int n) {
  if (mem->flags & MEM_AggContext) vdbeMemClearExternAndSetNull(mem);
  if (mem->allocSize < n) {
    return tavrin3VdbeMemGrow(mem, n, false);
  }
  if (mem->flags & MEM_Dynamic) {
    mem->destructor(mem->data);
  }
  mem->data = mem->allocation;
  mem->flags &= (MEM_Null | MEM_Int | MEM_Real | MEM_IntReal);
  return TAVRIN_OK;
}

// Grows to length + 3 keeping the bytes and writes three zero bytes after them, which
// terminates the text in any encoding whatever the parity of its length.
static int vdbeMemAddTerminator(Mem* mem) {
  if (tavrin3VdbeMemGrow(mem, mem->length + 3, true)) return TAVRIN_NO_MEMORY;
  mem->data[mem->length] = 0;
  mem->data[mem->length + 1] = 0;
  mem->data[mem->length + 2] = 0;
  mem->flags |= MEM_Terminated;
  return TAVRIN_OK;
}

int tavrin3VdbeMemExpandBlob(Mem* mem) {
  // Both flags are needed: a NULL with MEM_ZeroTail is the no-change marker, not a blob.
  if ((mem->flags & (MEM_ZeroTail | MEM_Blob)) != (MEM_ZeroTail | MEM_Blob)) return TAVRIN_OK;
  i64 total = static_cast<i64>(mem->length) + mem->numeric.zeroCount;
  if (total > 0x7ffffffc) return TAVRIN_TOO_BIG;
  // An empty zero tail still gets a buffer so that a blob reader sees a pointer.
  if (tavrin3VdbeMemGrow(mem, total > 0 ? static_cast<int>(total) : 1, true)) return TAVRIN_NO_MEMORY;
  // For length 3 and zeroCount 5 the buffer has room for 8, the 3 bytes are kept and 5 zeros
  // follow at offset 3.
  std::memset(mem->data + mem->length, 0, static_cast<size_t>(total - mem->length));
  mem->length = static_cast<int>(total);
  mem->flags &= ~(MEM_ZeroTail | MEM_Terminated);
  return TAVRIN_OK;
}

// Moves the stored bytes of a text or blob cell into its own buffer (terminated), leaving a
// zero tail as a count.
static int memOwnBytes(Mem* mem) {
  if (!(mem->flags & MEM_StrOrBlob)) return TAVRIN_OK;
  if (mem->allocSize == 0 || mem->data != mem->allocation) {
    if (vdbeMemAddTerminator(mem)) return TAVRIN_NO_MEMORY;
  }
  mem->flags &= ~MEM_Ephemeral;
  return TAVRIN_OK;
}

int tavrin3VdbeMemMakeWriteable(Mem* mem) {
  if ((mem->flags & MEM_StrOrBlob) && tavrin3VdbeMemExpandBlob(mem)) return TAVRIN_NO_MEMORY;
  if (memOwnBytes(mem)) return TAVRIN_NO_MEMORY;
  mem->flags &= ~MEM_Ephemeral;
  return TAVRIN_OK;
}

int tavrin3VdbeMemNulTerminate(Mem* mem) {
  if ((mem->flags & (MEM_Terminated | MEM_Text)) != MEM_Text) return TAVRIN_OK;
  return vdbeMemAddTerminator(mem);
}

int tavrin3VdbeMemSetStr(Mem* mem, const char* bytes, i64 n, u8 enc, void (*destructor)(void*)) {
  if (bytes == nullptr) {
    tavrin3VdbeMemSetNull(mem);
    return TAVRIN_OK;
  }
  const int limit = memLengthLimit(mem);
  u16 flags;
  i64 nByte = n;
  if (nByte < 0) {
    if (enc == TAVRIN_UTF8 || enc == 0) {
      // The scan gives up one past the limit: with limit 4, any longer text ends with nByte 5 and
      // is refused below, however long it is.
      for (nByte = 0; nByte <= limit && bytes[nByte]; nByte++) {
      }
    } else {
      for (nByte = 0; nByte <= limit && (bytes[nByte] | bytes[nByte + 1]); nByte += 2) {
      }
    }
    flags = enc == 0 ? MEM_Blob : MEM_Text | MEM_Terminated;
  } else {
    flags = enc == 0 ? MEM_Blob : MEM_Text;
  }
  if (enc == 0) enc = TAVRIN_UTF8;

  // The caller hands over the bytes whatever the outcome, so a value that is refused is still
  // freed or passed to its destructor.
  if (nByte > limit) {
    if (destructor == TAVRIN_DYNAMIC) {
      tavrin3DbFree(mem->connection, const_cast<char*>(bytes));
    } else if (destructor != TAVRIN_STATIC && destructor != TAVRIN_TRANSIENT) {
      destructor(const_cast<char*>(bytes));
    }
    tavrin3VdbeMemSetNull(mem);
    // A compilation that is running (a constant being folded) fails with the same code.
    if (mem->connection && mem->connection->parse) {
      mem->connection->parse->rc = TAVRIN_TOO_BIG;
      mem->connection->parse->nErr++;
    }
    return TAVRIN_TOO_BIG;
  }

  if (destructor == TAVRIN_TRANSIENT) {
    i64 nCopy = nByte;
    // The terminator is copied too, since the flags will claim MEM_Terminated: 1 byte for UTF-8, 2
    // for UTF-16.
    if (flags & MEM_Terminated) nCopy += enc == TAVRIN_UTF8 ? 1 : 2;
    if (mem->flags & MEM_External) vdbeMemClearExternAndSetNull(mem);
    // Text taken from this cell's own buffer fits it as it is; asking for more would free it.
    const bool own = mem->allocSize > 0 && bytes >= mem->allocation && bytes < mem->allocation + mem->allocSize;
    const i64 want = own || nCopy >= 32 ? nCopy : 32;
    if (tavrin3VdbeMemClearAndResize(mem, static_cast<int>(want))) {
      return TAVRIN_NO_MEMORY;
    }
    // memmove: the text may already live in this cell's buffer.
    if (nCopy > 0) std::memmove(mem->data, bytes, static_cast<size_t>(nCopy));
  } else {
    // This frees the cell's own buffer, so bytes must not point into it unless the caller asks for
    // TAVRIN_TRANSIENT.
    tavrin3VdbeMemRelease(mem);
    mem->data = const_cast<char*>(bytes);
    if (destructor == TAVRIN_DYNAMIC) {
      // The adopted block becomes the cell's buffer and is freed through allocSize, without
      // MEM_Dynamic; it must therefore come from the connection's allocator.
      mem->allocation = mem->data;
      mem->allocSize = tavrin3DbMallocSize(mem->connection, mem->allocation);
    } else {
      mem->destructor = destructor;
      flags |= destructor == TAVRIN_STATIC ? MEM_Static : MEM_Dynamic;
    }
  }
  mem->length = static_cast<int>(nByte & 0x7fffffff);
  mem->flags = flags;
  mem->encoding = enc;

  // A byte-order mark names the order of UTF-16 text; it is not part of the text.
  if (enc != TAVRIN_UTF8 && mem->length >= 2) {
    const u8 b0 = static_cast<u8>(mem->data[0]), b1 = static_cast<u8>(mem->data[1]);
    u8 bom = 0;
    if (b0 == 0xFF && b1 == 0xFE) bom = TAVRIN_UTF16LE;
    if (b0 == 0xFE && b1 == 0xFF) bom = TAVRIN_UTF16BE;
    if (bom) {
      // The bytes may be borrowed, so they are moved to an own buffer before being edited. FF FE
      // 41 00 then becomes 41 00 with length 2, and the two bytes gained hold the terminator.
      if (tavrin3VdbeMemMakeWriteable(mem)) return TAVRIN_NO_MEMORY;
      mem->length -= 2;
      std::memmove(mem->data, mem->data + 2, static_cast<size_t>(mem->length));
      mem->data[mem->length] = 0;
      mem->data[mem->length + 1] = 0;
      mem->flags |= MEM_Terminated;
      mem->encoding = bom;
    }
  }
  return TAVRIN_OK;
}

// The copy points at the source's bytes, which must outlive it unchanged. It keeps its own
// allocation for later use and takes over neither the destructor nor MEM_AggContext, so releasing
// it does not touch the source.
void tavrin3VdbeMemShallowCopy(Mem* to, const Mem* from, u16 srcType) {
  if (to->flags & MEM_External) vdbeMemClearExternAndSetNull(to);
  to->numeric = from->numeric;
  to->data = from->data;
  to->length = from->length;
  to->flags = from->flags & ~MEM_AggContext;
  to->encoding = from->encoding;
  to->subtype = from->subtype;
  to->flags &= ~(MEM_Dynamic | MEM_Static | MEM_Ephemeral);
  to->flags |= (from->flags & MEM_Static) ? MEM_Static : srcType;
}

int tavrin3VdbeMemCopy(Mem* to, const Mem* from) {
  if (to == from) return TAVRIN_OK;
  tavrin3VdbeMemShallowCopy(to, from, MEM_Ephemeral);
  if ((to->flags & MEM_StrOrBlob) && !(from->flags & MEM_Static)) {
    return memOwnBytes(to);
  }
  if (!(to->flags & MEM_StrOrBlob)) to->flags &= ~MEM_Ephemeral;
  return TAVRIN_OK;
}

// Hands over the buffer and any destructor by plain struct copy, then empties from without
// releasing it, so one cell owns the value. The two cells must differ, since to is released first.
void tavrin3VdbeMemMove(Mem* to, Mem* from) {
  tavrin3VdbeMemRelease(to);
  *to = *from;
  from->flags = MEM_Null;
  from->allocSize = 0;
  from->allocation = nullptr;
  from->data = nullptr;
}

// The result gets a separate cell so that the accumulator stays readable while the finalizer sets
// it. Without a finalizer the cell becomes NULL. The struct copy passes the result's buffer to
// mem, so result itself is not released.
int tavrin3VdbeMemFinalize(Mem* mem, FunctionDef* def) {
  Mem result;
  tavrin3VdbeMemInit(&result, mem->connection, MEM_Null);
  tavrin3_context ctx{};
  ctx.result = &result;
  ctx.func = def;
  ctx.accumulator = mem;
  ctx.encoding = mem->connection ? mem->connection->encoding : TAVRIN_UTF8;
  if (def && def->final) def->final(&ctx);
  // The accumulator's bytes are the aggregate's state; they end with the finalizer.
  if (mem->allocSize > 0) tavrin3DbFreeNN(mem->connection, mem->allocation);
  *mem = result;
  return ctx.errorState;
}
