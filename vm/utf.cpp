// Text encodings: UTF-8 and the two UTF-16 byte orders, and translation of cells between them.
#include <cstring>

#include "core/malloc.h"
#include "vm/vdbe_mem.h"

namespace {

constexpr u32 kReplacement = 0xFFFD;

// Payload bits of a UTF-8 lead byte at or above 0xC0, indexed by byte - 0xC0.
constexpr u8 kLeadPayload[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// Writes 1 to 4 bytes and returns the position after them, so the caller must leave room for four.
// U+20AC becomes E2 82 AC.
u8* writeUtf8(u8* out, u32 c) {
  if (c < 0x80) {
    *out++ = static_cast<u8>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<u8>(0xC0 | (c >> 6));
    *out++ = static_cast<u8>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<u8>(0xE0 | (c >> 12));
    *out++ = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<u8>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<u8>(0xF0 | ((c >> 18) & 0x07));
    *out++ = static_cast<u8>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<u8>(0x80 | (c & 0x3F));
  }
  return out;
}

// Any encoding other than TAVRIN_UTF16LE is written as big-endian.
void putUnit(u8* out, u32 unit, u8 enc) {
  if (enc == TAVRIN_UTF16LE) {
    out[0] = static_cast<u8>(unit);
    out[1] = static_cast<u8>(unit >> 8);
  } else {
    out[0] = static_cast<u8>(unit >> 8);
    out[1] = static_cast<u8>(unit);
  }
}

u8* writeUtf16(u8* out, u32 c, u8 enc) {
  if (c < 0x10000) {
    putUnit(out, c, enc);
    return out + 2;
  }
  // Beyond 0xFFFF a surrogate pair is needed, with 10 bits in each half. U+1F600 leaves 0xF600,
  // which splits into 0x3D and 0x200 and gives D83D DE00.
  c -= 0x10000;
  putUnit(out, 0xD800 | (c >> 10), enc);
  putUnit(out + 2, 0xDC00 | (c & 0x3FF), enc);
  return out + 4;
}

u32 getUnit(const u8* p, u8 enc) {
  return enc == TAVRIN_UTF16LE ? (p[0] | (static_cast<u32>(p[1]) << 8)) : ((static_cast<u32>(p[0]) << 8) | p[1]);
}

}  // namespace

u32 tavrin3Utf8Read(const u8** z, const u8* end) {
  const u8* p = *z;
  // The first byte is read before end is looked at, so at least one byte must remain. Bytes below
  // 0xC0, stray continuation bytes included, are returned as their own value.
  u32 c = *p++;
  if (c >= 0xC0) {
    c = kLeadPayload[c - 0xC0];
    // The run of continuation bytes decides the length, not the lead byte. C3 A9 gives (3 << 6) +
    // 0x29 = 0xE9.
    while (p < end && (*p & 0xC0) == 0x80) {
      c = (c << 6) + (0x3F & *p++);
    }
    // Overlong forms of ASCII, surrogates, the two non-characters and values beyond the last
    // code point (which UTF-16 cannot carry) all read as the replacement character.
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE || c > 0x10FFFF) {
      c = kReplacement;
    }
  }
  *z = p;
  return c;
}

int tavrin3VdbeMemTranslate(Mem* mem, u8 enc) {
  // Numbers, blobs and NULLs have no characters to convert, so just the encoding label changes.
  if (!(mem->flags & MEM_Text) || mem->encoding == enc) {
    mem->encoding = enc;
    return TAVRIN_OK;
  }
  // Pending zeros must become real bytes first, since the loops below see just length bytes.
  if (int rc = tavrin3VdbeMemExpandBlob(mem)) return rc;
  if (mem->encoding != TAVRIN_UTF8 && enc != TAVRIN_UTF8) {
    // Between the two UTF-16 orders the length stays the same and the bytes are swapped in place,
    // which requires a buffer this cell may write to.
    if (tavrin3VdbeMemMakeWriteable(mem)) return TAVRIN_NO_MEMORY;
    u8* p = reinterpret_cast<u8*>(mem->data);
    for (int i = 0; i + 1 < mem->length; i += 2) {
      const u8 t = p[i];
      p[i] = p[i + 1];
      p[i + 1] = t;
    }
    mem->encoding = enc;
    return tavrin3VdbeMemNulTerminate(mem);
  }

  const u8* in = reinterpret_cast<const u8*>(mem->data);
  i64 need;
  int inLength = mem->length;
  if (enc == TAVRIN_UTF8) {
    inLength &= ~1;
    // Upper bound of 4 bytes per unit plus the terminator. A single unit needs at most 3 and a
    // surrogate pair 4, so the output loop needs no bounds checks.
    need = static_cast<i64>(inLength / 2) * 4 + 1;
  } else {
    // Each UTF-8 byte yields at most one 2-byte unit, and the terminator takes 2 more: 3 ASCII
    // bytes need 8.
    need = static_cast<i64>(inLength) * 2 + 2;
  }
  u8* out = static_cast<u8*>(tavrin3DbMallocRaw(mem->connection, static_cast<u64>(need)));
  if (!out) return TAVRIN_NO_MEMORY;
  u8* z = out;
  if (enc == TAVRIN_UTF8) {
    const u8 from = mem->encoding;
    for (int i = 0; i < inLength;) {
      u32 c = getUnit(in + i, from);
      i += 2;
      if (c >= 0xD800 && c <= 0xDFFF && i < inLength) {
        const u32 c2 = getUnit(in + i, from);
        i += 2;
        // Joins the 10 low bits of both halves: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        c = 0x10000 + ((c & 0x3FF) << 10) + (c2 & 0x3FF);
      }
      z = writeUtf8(z, c);
    }
    *z = 0;
  } else {
    const u8* end = in + inLength;
    while (in < end) {
      z = writeUtf16(z, tavrin3Utf8Read(&in, end), enc);
    }
    z[0] = 0;
    z[1] = 0;
  }
  const int outLength = static_cast<int>(z - out);
  // A cell can hold a number beside its text, so the number is saved across the release. The
  // release has to wait until here because the input was read from the old buffer.
  const MemValue numeric = mem->numeric;
  const u16 kept = mem->flags & 0x083d;
  tavrin3VdbeMemRelease(mem);
  mem->numeric = numeric;
  mem->flags = static_cast<u16>(kept | MEM_Text | MEM_Terminated);
  mem->encoding = enc;
  mem->data = reinterpret_cast<char*>(out);
  // Marks the new buffer as owned by the cell, so a later release frees it.
  mem->allocation = mem->data;
  mem->allocSize = tavrin3DbMallocSize(mem->connection, out);
  mem->length = outLength;
  return TAVRIN_OK;
}

int tavrin3Utf8CharLen(const char* zIn, int nByte) {
  const u8* z = reinterpret_cast<const u8*>(zIn);
  // With a negative nByte the text ends at the first zero byte; otherwise nByte alone decides and
  // zero bytes count as characters.
  const u8* end = nByte >= 0 ? z + nByte : nullptr;
  int count = 0;
  while ((end ? z < end : *z != 0)) {
    const u8 c = *z++;
    if (c >= 0xC0) {
      while ((end ? z < end : *z != 0) && (*z & 0xC0) == 0x80) z++;
    }
    count++;
  }
  return count;
}

// Gives the byte length of the first nChar characters, or of the whole units available if there
// are fewer. A surrogate takes the next unit with it: one letter and one pair measure 2 + 4 = 6
// bytes.
int tavrin3Utf16ByteLen(const void* zIn, int nByte, int nChar) {
  const u8* z = static_cast<const u8*>(zIn);
  int pos = 0;
  for (int n = 0; n < nChar && pos + 1 < nByte; n++) {
    const u32 c = getUnit(z + pos, TAVRIN_UTF16NATIVE);
    pos += 2;
    if (c >= 0xD800 && c <= 0xDFFF && pos + 1 < nByte) pos += 2;
  }
  return pos;
}

char* tavrin3Utf16to8(tavrin3_db* db, const void* z, int nByte, u8 enc) {
  Mem m;
  tavrin3VdbeMemInit(&m, db, MEM_Null);
  // The last condition demands that the cell owns its text. Borrowed input must not be handed out
  // as a buffer for the caller to free.
  if (tavrin3VdbeMemSetStr(&m, static_cast<const char*>(z), nByte, enc, TAVRIN_STATIC) != TAVRIN_OK ||
      tavrin3VdbeMemTranslate(&m, TAVRIN_UTF8) != TAVRIN_OK || m.data != m.allocation) {
    tavrin3VdbeMemRelease(&m);
    return nullptr;
  }
  char* text = m.allocation;  // the translation's buffer now belongs to the caller
  m.allocation = nullptr;
  m.allocSize = 0;
  m.flags = MEM_Null;
  return text;
}
