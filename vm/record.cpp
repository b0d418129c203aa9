// Encoding and decoding records: serial types, field bodies, the record builder, key objects.
#include "vm/record.h"

#include <cstring>

#include "api/connection.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/util.h"
#include "vm/coll_seq.h"

namespace {

// Indexed by serial type. The length does not follow the number: 5 means 6 bytes, 6 and 7 mean 8.
// Types 8 and 9 have no body because the type itself carries the value.
constexpr u8 kSmallTypeLen[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};

u64 bigEndian(const u8* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// Logs the damage and gives the header reader's failure value.
int headerCorrupt(int line) {
  (void)tavrin3CorruptError(line);
  return -1;
}

}  // namespace

u32 tavrin3VdbeSerialTypeLen(u32 serialType) {
  // The division drops the parity that tells text from blob: 20 and 21 both give 4.
  if (serialType >= 12) return (serialType - 12) / 2;
  return kSmallTypeLen[serialType];
}

u32 tavrin3VdbeSerialType(const Mem* mem, int fileFormat, u32* bodyLength) {
  const u16 flags = mem->flags;
  if (flags & MEM_Null) {
    *bodyLength = 0;
    return (flags & MEM_ZeroTail) ? 10 : 0;
  }
  if (flags & (MEM_Int | MEM_IntReal)) {
    const i64 i = mem->numeric.i;
    // Folding negative values onto their complement sizes both signs with one set of bounds.
    const u64 u = static_cast<u64>(i) ^ static_cast<u64>(i >> 63);
    // For example, -128 folds to 127 and fits one byte, while 128 needs two.
    if (u <= 127) {
      // True for 0 and 1, which from format 4 on are stored as types 8 and 9 without a body.
      if ((i & 1) == i && fileFormat >= 4) {
        *bodyLength = 0;
        return 8 + static_cast<u32>(i);
      }
      *bodyLength = 1;
      return 1;
    }
    // The comma expression sets the body length and then returns the second number, the serial
    // type.
    if (u < 32768) return *bodyLength = 2, 2;
    if (u < 8388608) return *bodyLength = 3, 3;
    if (u < 2147483648ULL) return *bodyLength = 4, 4;
    if (u < 140737488355328ULL) return *bodyLength = 6, 5;
    *bodyLength = 8;
    // Both types take eight bytes; an integer standing for a real is stored in floating-point form
    // so that it reads back as one.
    return (flags & MEM_IntReal) ? 7 : 6;
  }
  if (flags & MEM_Real) {
    *bodyLength = 8;
    return 7;
  }
  u32 n = static_cast<u32>(mem->length);
  if (flags & MEM_ZeroTail) n += static_cast<u32>(mem->numeric.zeroCount);
  *bodyLength = n;
  // The zero tail counts in the type, so 3 bytes plus 5 zeros give 8 * 2 + 12 = 28, though
  // tavrin3VdbeSerialPut writes just the 3.
  return n * 2 + 12 + ((flags & MEM_Text) ? 1 : 0);
}

u32 tavrin3VdbeSerialPut(u8* buf, const Mem* mem, u32 serialType) {
  if (serialType >= 1 && serialType <= 7) {
    u64 v;
    if (serialType == 7) {
      const double r = (mem->flags & MEM_IntReal) ? static_cast<double>(mem->numeric.i) : mem->numeric.r;
      std::memcpy(&v, &r, sizeof(v));
    } else {
      v = static_cast<u64>(mem->numeric.i);
    }
    const u32 len = kSmallTypeLen[serialType];
    // Fills from the last byte backwards: 300 as type 2 puts 2C at buf[1], then 01 at buf[0]. The
    // high bytes left out for a fitting type merely repeat the sign.
    for (u32 k = len; k > 0; k--) {
      buf[k - 1] = static_cast<u8>(v);
      v >>= 8;
    }
    return len;
  }
  if (serialType >= 12) {
    const u32 len = static_cast<u32>(mem->length);
    if (len) std::memcpy(buf, mem->data, len);
    return len;
  }
  return 0;
}

// The buffer must hold the whole body of the type. Text and blobs are not copied: mem borrows buf,
// which has to outlive it. The old value is not released, so a destructor still pending in mem
// would be lost.
void tavrin3VdbeSerialGet(const u8* buf, u32 serialType, Mem* mem) {
  switch (serialType) {
    case 10:  // the no-change marker of virtual-table updates
      mem->flags = MEM_Null | MEM_ZeroTail;
      mem->numeric.zeroCount = 0;
      mem->length = 0;
      return;
    case 0:
    case 11:
      mem->flags = MEM_Null;
      return;
    case 1:
      mem->numeric.i = static_cast<i8>(buf[0]);
      break;
    case 2:
      mem->numeric.i = static_cast<i16>(bigEndian(buf, 2));
      break;
    case 3:
      // The top byte carries the sign: FF FF FE gives -65536 + 65534 = -2.
      mem->numeric.i = static_cast<i64>(static_cast<i8>(buf[0])) * 65536 + static_cast<i64>(bigEndian(buf + 1, 2));
      break;
    case 4:
      mem->numeric.i = static_cast<i32>(bigEndian(buf, 4));
      break;
    case 5:
      mem->numeric.i = static_cast<i64>(static_cast<i16>(bigEndian(buf, 2))) * 4294967296LL +
                       static_cast<i64>(bigEndian(buf + 2, 4));
      break;
    case 6:
      mem->numeric.i = static_cast<i64>(bigEndian(buf, 8));
      break;
    case 7: {
      const u64 bits = bigEndian(buf, 8);
      // An exponent of all ones with a nonzero fraction is a NaN; an infinity has a zero fraction
      // and stays a real.
      if ((bits & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL && (bits & 0x000fffffffffffffULL)) {
        mem->flags = MEM_Null;  // a stored NaN
        return;
      }
      std::memcpy(&mem->numeric.r, &bits, sizeof(bits));
      mem->flags = MEM_Real;
      return;
    }
    case 8:
    case 9:
      mem->numeric.i = serialType - 8;
      break;
    default:
      mem->data = reinterpret_cast<char*>(const_cast<u8*>(buf));
      mem->length = static_cast<int>((serialType - 12) / 2);
      mem->flags = (serialType & 1) ? MEM_Text | MEM_Ephemeral : MEM_Blob | MEM_Ephemeral;
      return;
  }
  mem->flags = MEM_Int;
}

// The first pass fixes types and sizes, the second writes header and bodies side by side. Fields
// may be changed in place by affinity, zero expansion or conversion to a real. The output cell
// must not be one of the fields, since its contents are discarded before the bodies are copied.
int tavrin3VdbeMakeRecord(Mem* fields, int count, const char* affinity, int fileFormat, i64 lengthLimit,
                          Mem* out) {
  const u8 enc = out->connection ? out->connection->encoding : TAVRIN_UTF8;
  if (affinity) {
    for (int i = 0; i < count && affinity[i]; i++) {
      if (int rc = tavrin3VdbeApplyAffinity(&fields[i], affinity[i], enc)) return rc;
      // An integer in a REAL column is stored compactly but reads back as a real.
      if (affinity[i] == TAVRIN_AFF_REAL && (fields[i].flags & MEM_Int)) {
        fields[i].flags = static_cast<u16>((fields[i].flags & ~MEM_Int) | MEM_IntReal);
      }
    }
  }

  u64 body = 0;        // stored body bytes
  u64 headerTypes = 0; // bytes of the serial-type varints
  i64 carriedZeros = 0;
  // Goes from last to first so that body tells whether stored bytes follow a zero tail. Fifty
  // zeros before a NULL can be carried as a count; before "text", body is 4 and they are written
  // out.
  for (int i = count - 1; i >= 0; i--) {
    Mem* field = &fields[i];
    u32 type;
    u32 len;
    if ((field->flags & MEM_StrOrBlob) && !(field->flags & (MEM_Null | MEM_Numeric))) {
      if (static_cast<i64>(field->length) > lengthLimit) return TAVRIN_TOO_BIG;
      if (field->flags & MEM_ZeroTail) {
        if (static_cast<i64>(field->length) + field->numeric.zeroCount > lengthLimit) return TAVRIN_TOO_BIG;
        if (body > 0) {
          // Bytes follow this field, so its zeros must be written out.
          if (int rc = tavrin3VdbeMemExpandBlob(field)) return rc;
        } else {
          carriedZeros += field->numeric.zeroCount;
        }
      }
      type = tavrin3VdbeSerialType(field, fileFormat, &len);
      len = static_cast<u32>(field->length);
    } else {
      type = tavrin3VdbeSerialType(field, fileFormat, &len);
      if (type == 7 && (field->flags & MEM_IntReal)) {
        field->numeric.r = static_cast<double>(field->numeric.i);
        field->flags = static_cast<u16>((field->flags & ~MEM_IntReal) | MEM_Real);
      }
    }
    // Kept for the writing pass, which must use the very types that the sizes were summed from.
    field->scratch = type;
    body += len;
    headerTypes += static_cast<u64>(tavrin3VarintLen(type));
  }

  u64 header;
  // The header size counts its own varint. 126 type bytes give 127, still one byte; 127 would give
  // 128, which needs two, so the size becomes 129.
  if (headerTypes <= 126) {
    header = headerTypes + 1;
  } else {
    const int sizeLen = tavrin3VarintLen(headerTypes);
    header = headerTypes + static_cast<u64>(sizeLen);
    if (tavrin3VarintLen(header) > sizeLen) header++;
  }
  const u64 total = header + body;
  if (lengthLimit < 0 || total + static_cast<u64>(carriedZeros) > static_cast<u64>(lengthLimit) ||
      total > 0x7ffffff0) {
    return TAVRIN_TOO_BIG;
  }

  if (out->flags & MEM_External) tavrin3VdbeMemSetNull(out);
  if (tavrin3VdbeMemClearAndResize(out, static_cast<int>(total))) return TAVRIN_NO_MEMORY;
  u8* p = reinterpret_cast<u8*>(out->data);
  u8* bodyAt = p + header;
  p += tavrin3PutVarint(p, header);
  for (int i = 0; i < count; i++) {
    p += tavrin3PutVarint(p, fields[i].scratch);
    bodyAt += tavrin3VdbeSerialPut(bodyAt, &fields[i], fields[i].scratch);
  }
  out->length = static_cast<int>(total);
  out->encoding = TAVRIN_UTF8;
  out->flags = MEM_Blob;
  if (carriedZeros) {
    out->flags |= MEM_ZeroTail;
    out->numeric.zeroCount = static_cast<int>(carriedZeros);
  }
  return TAVRIN_OK;
}

// Returns the number of fields read, or -1 for damage. The offsets array needs maxFields + 1
// entries: field k spans offsets[k] to offsets[k + 1]. The header 03 01 15 before a 5-byte body
// gives types 1 and 21 and offsets 3, 4 and 8.
int tavrin3VdbeRecordHeader(const u8* record, int nRecord, int maxFields, u32* types, u32* offsets) {
  if (nRecord <= 0) return headerCorrupt(__LINE__);
  u64 headerSize;
  u32 pos = tavrin3GetVarintBounded(record, static_cast<u32>(nRecord), &headerSize);
  if (pos == 0 || headerSize < pos || headerSize > static_cast<u64>(nRecord)) {
    return headerCorrupt(__LINE__);
  }
  const u32 end = static_cast<u32>(headerSize);
  u64 offset = headerSize;
  offsets[0] = end;
  int k = 0;
  while (pos < end && k < maxFields) {
    u64 type;
    const u32 n = tavrin3GetVarintBounded(record + pos, end - pos, &type);
    if (n == 0) return headerCorrupt(__LINE__);
    pos += n;
    // Clamping keeps an oversized type huge; plain truncation could wrap it to a small type that
    // looks valid.
    const u32 t = type > 0xffffffffULL ? 0xffffffffU : static_cast<u32>(type);
    offset += tavrin3VdbeSerialTypeLen(t);
    if (offset > static_cast<u64>(nRecord)) return headerCorrupt(__LINE__);
    types[k] = t;
    offsets[++k] = static_cast<u32>(offset);
  }
  return k;
}

int tavrin3VdbeMemFromPayload(PayloadReader read, void* source, u64 maxPayload, u32 offset, u32 amount,
                              Mem* mem) {
  // Summed in 64 bits: in 32 bits, 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass.
  if (static_cast<u64>(offset) + amount > maxPayload) return TAVRIN_CORRUPT_BKPT;
  if (amount > 0x7ffffff0) return TAVRIN_TOO_BIG;
  if (mem->flags & MEM_External) tavrin3VdbeMemSetNull(mem);
  if (tavrin3VdbeMemClearAndResize(mem, static_cast<int>(amount + 1))) return TAVRIN_NO_MEMORY;
  const int rc = read(source, offset, amount, mem->data);
  if (rc != TAVRIN_OK) {
    tavrin3VdbeMemRelease(mem);
    return rc;
  }
  mem->data[amount] = 0;
  mem->flags = MEM_Blob;
  mem->length = static_cast<int>(amount);
  return TAVRIN_OK;
}

KeyInfo* tavrin3KeyInfoAlloc(tavrin3_db* db, int keyFields, int extraFields) {
  const int n = keyFields + extraFields;
  if (keyFields < 0 || extraFields < 0 || n > 0xffff) return nullptr;
  // One block holds the structure, n collation pointers and n sort-flag bytes, in that order, so a
  // single free releases them together.
  const u64 bytes = sizeof(KeyInfo) + sizeof(CollSeq*) * static_cast<u64>(n) + static_cast<u64>(n);
  // Key descriptions are shared by programs and sorters that may outlive a lookaside slot.
  auto* info = static_cast<KeyInfo*>(tavrin3MallocZero(bytes));
  if (!info) {
    if (db) tavrin3OomFault(db);
    return nullptr;
  }
  info->refCount = 1;
  info->encoding = db ? db->encoding : TAVRIN_UTF8;
  info->keyFieldCount = static_cast<u16>(keyFields);
  info->allFieldCount = static_cast<u16>(n);
  info->connection = db;
  info->sortFlags = reinterpret_cast<u8*>(&info->collations[n]);
  return info;
}

KeyInfo* tavrin3KeyInfoRef(KeyInfo* info) {
  if (info) info->refCount++;
  return info;
}

void tavrin3KeyInfoUnref(KeyInfo* info) {
  // The block came from tavrin3MallocZero rather than from a connection, so it is freed with a
  // null connection.
  if (info && --info->refCount == 0) tavrin3DbFreeNN(nullptr, info);
}

UnpackedKey* tavrin3VdbeAllocUnpackedKey(KeyInfo* info) {
  // Rounds up to a multiple of 8, such as 44 to 48, so that the cells placed behind the structure
  // are aligned.
  constexpr u64 head = (sizeof(UnpackedKey) + 7) & ~static_cast<u64>(7);
  const u64 bytes = head + sizeof(Mem) * (static_cast<u64>(info->allFieldCount) + 1);
  auto* key = static_cast<UnpackedKey*>(tavrin3DbMallocZero(info->connection, bytes));
  if (!key) return nullptr;
  key->keyInfo = info;
  key->values = reinterpret_cast<Mem*>(reinterpret_cast<char*>(key) + head);
  for (int i = 0; i <= info->allFieldCount; i++) {
    tavrin3VdbeMemInit(&key->values[i], info->connection, MEM_Null);
  }
  key->fieldCount = static_cast<u16>(info->keyFieldCount + 1);
  return key;
}

// The cells lie in the same block and are not released one by one; those filled by
// tavrin3VdbeRecordUnpack borrow the record's bytes.
void tavrin3VdbeFreeUnpackedKey(tavrin3_db* db, UnpackedKey* key) { tavrin3DbFree(db, key); }

void tavrin3VdbeRecordUnpack(KeyInfo* info, int nKey, const void* record, UnpackedKey* key) {
  const u8* p = static_cast<const u8*>(record);
  key->defaultResult = 0;
  // On entry fieldCount is the most fields to read, on return the number read. A key used again
  // needs its limit set again, or a short record would cap the next one.
  const u16 limit = key->fieldCount;
  key->fieldCount = 0;
  if (nKey <= 0 || limit == 0) return;
  u32 headerSize;
  u32 pos;
  if (p[0] < 0x80) {
    headerSize = p[0];
    pos = 1;
  } else {
    u64 v;
    pos = tavrin3GetVarintBounded(p, static_cast<u32>(nKey), &v);
    if (pos == 0) return;
    headerSize = v > 0xffffffffULL ? 0xffffffffU : static_cast<u32>(v);
  }
  const u32 headerEnd = headerSize < static_cast<u32>(nKey) ? headerSize : static_cast<u32>(nKey);
  u64 d = headerSize;
  u16 u = 0;
  Mem* mem = key->values;
  while (pos < headerEnd && d <= static_cast<u64>(nKey)) {
    u32 type;
    if (p[pos] < 0x80) {
      type = p[pos++];
    } else {
      u64 v;
      const u32 n = tavrin3GetVarintBounded(p + pos, headerEnd - pos, &v);
      if (n == 0) break;
      pos += n;
      type = v > 0xffffffffULL ? 0xffffffffU : static_cast<u32>(v);
    }
    mem->encoding = info->encoding;
    mem->connection = info->connection;
    mem->allocSize = 0;
    mem->allocation = nullptr;
    const u32 len = tavrin3VdbeSerialTypeLen(type);
    // Counted before the length check, so a field whose body is cut off is still part of the key.
    u++;
    if (d + len > static_cast<u64>(nKey)) {
      mem->flags = MEM_Null;  // a truncated record: the field whose body is cut off reads as NULL
      break;
    }
    tavrin3VdbeSerialGet(p + d, type, mem);
    d += len;
    mem++;
    if (u >= limit) break;
  }
  key->fieldCount = u;
}
