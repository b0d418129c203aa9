// Comparing a stored record with a decoded search key, directly on the record's bytes. Every
// read is checked against the record length: damage is reported, never read past.
#include <cstring>

#include "core/global.h"
#include "core/util.h"
#include "vm/coll_seq.h"
#include "vm/record.h"

namespace {

// Marks the key's comparison as failed on a damaged record; comparisons then return 0.
int recordCorrupt(UnpackedKey* key, int line) {
  key->errorCode = static_cast<u8>(tavrin3CorruptError(line));
  return 0;
}
#define RECORD_CORRUPT(key) recordCorrupt((key), __LINE__)

// Reads a serial-type or header-size varint from p[0..n); 0 when it runs past the end.
inline u32 readVarint32(const u8* p, u32 n, u32* v) {
  if (n == 0) return 0;
  if (p[0] < 0x80) {
    *v = p[0];
    return 1;
  }
  if (n >= 2 && p[1] < 0x80) {
    *v = (static_cast<u32>(p[0] & 0x7f) << 7) | p[1];
    return 2;
  }
  if (n >= 3 && p[1] >= 0x80 && p[2] < 0x80) {
    *v = (static_cast<u32>(p[0] & 0x7f) << 14) | (static_cast<u32>(p[1] & 0x7f) << 7) | p[2];
    return 3;
  }
  u64 wide;
  const u32 len = tavrin3GetVarintBounded(p, n, &wide);
  *v = wide > 0xffffffffULL ? 0xffffffffU : static_cast<u32>(wide);
  return len;
}

// The integer stored with serial type 1..6, 8 or 9 at p (the body is known to be in bounds).
i64 storedInt(const u8* p, u32 type) {
  Mem m;
  m.flags = MEM_Null;
  tavrin3VdbeSerialGet(p, type, &m);
  return m.numeric.i;
}

double storedReal(const u8* p) {
  u64 bits = 0;
  for (int k = 0; k < 8; k++) bits = (bits << 8) | p[k];
  double r;
  std::memcpy(&r, &bits, sizeof(r));
  return r;
}

inline bool isNullType(u32 t) { return t == 0 || t == 10 || t == 11; }
inline int cmp(i64 a, i64 b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int tavrin3VdbeRecordCompareWithSkip(int nKey, const void* record, UnpackedKey* key, int skipFirst) {
  const u8* a = static_cast<const u8*>(record);
  const KeyInfo* info = key->keyInfo;
  if (nKey <= 0) return RECORD_CORRUPT(key);
  const u32 n = static_cast<u32>(nKey);
  u32 headerSize;
  u32 pos = readVarint32(a, n, &headerSize);
  if (pos == 0 || headerSize > n || headerSize < pos) return RECORD_CORRUPT(key);
  u64 d = headerSize;
  int i = 0;
  const Mem* rhs = key->values;
  if (skipFirst) {
    u32 t0;
    const u32 len = readVarint32(a + pos, headerSize - pos, &t0);
    if (len == 0) return RECORD_CORRUPT(key);
    pos += len;
    d += tavrin3VdbeSerialTypeLen(t0);
    if (d > n) return RECORD_CORRUPT(key);
    i = 1;
    rhs++;
  }

  for (;;) {
    // A record whose header ends before the key's fields is damaged.
    if (pos >= headerSize) return RECORD_CORRUPT(key);
    u32 t;
    const u32 tlen = readVarint32(a + pos, headerSize - pos, &t);
    if (tlen == 0) return RECORD_CORRUPT(key);
    const u32 bodyLen = tavrin3VdbeSerialTypeLen(t);
    if (d + bodyLen > n) return RECORD_CORRUPT(key);
    const u8* body = a + d;
    const u16 rf = rhs->flags;
    // A stored NaN reads as NULL, so it takes a NULL's place in the order, sort flags included.
    const double storedR = t == 7 ? storedReal(body) : 0.0;
    const bool storedNull = isNullType(t) || storedR != storedR;
    int rc = 0;

    if (rf & (MEM_Int | MEM_IntReal)) {
      if (t >= 12) {
        rc = 1;
      } else if (storedNull) {
        rc = -1;
      } else if (t == 7) {
        rc = -tavrin3IntRealCompare(rhs->numeric.i, storedR);
      } else {
        rc = cmp(storedInt(body, t), rhs->numeric.i);
      }
    } else if (rf & MEM_Real) {
      if (t >= 12) {
        rc = 1;
      } else if (storedNull) {
        rc = -1;
      } else if (t == 7) {
        rc = storedR < rhs->numeric.r ? -1 : (storedR > rhs->numeric.r ? 1 : 0);
      } else {
        rc = tavrin3IntRealCompare(storedInt(body, t), rhs->numeric.r);
      }
    } else if (rf & MEM_Text) {
      if (t < 12) {
        rc = -1;
      } else if (!(t & 1)) {
        rc = 1;
      } else if (i >= info->allFieldCount) {
        return RECORD_CORRUPT(key);
      } else if (const CollSeq* coll = info->collations[i]; coll && coll->compare) {
        Mem stored;
        tavrin3VdbeMemInit(&stored, info->connection, MEM_Null);
        stored.flags = MEM_Text | MEM_Ephemeral;
        stored.data = reinterpret_cast<char*>(const_cast<u8*>(body));
        stored.length = static_cast<int>(bodyLen);
        stored.encoding = info->encoding;
        rc = tavrin3MemCompare(&stored, rhs, coll);
        tavrin3VdbeMemRelease(&stored);
      } else {
        const u32 m = bodyLen < static_cast<u32>(rhs->length) ? bodyLen : static_cast<u32>(rhs->length);
        rc = m ? std::memcmp(body, rhs->data, m) : 0;
        if (rc == 0) rc = cmp(bodyLen, rhs->length);
      }
    } else if (rf & MEM_Blob) {
      if (t < 12 || (t & 1)) {
        rc = -1;
      } else {
        Mem stored;
        stored.flags = MEM_Blob;
        stored.data = reinterpret_cast<char*>(const_cast<u8*>(body));
        stored.length = static_cast<int>(bodyLen);
        rc = tavrin3BlobCompare(&stored, rhs);
      }
    } else {
      rc = storedNull ? 0 : 1;
    }

    if (rc != 0) {
      const u8 f = i < info->allFieldCount ? info->sortFlags[i] : 0;
      if (f) {
        // Descending order reverses everything; the NULL-placement bit reverses only where a
        // NULL takes part, so NULLs come first ascending and last descending unless it is set.
        const bool nullInvolved = storedNull || !(rf & (MEM_Numeric | MEM_StrOrBlob));
        const bool desc = (f & KEYINFO_ORDER_DESC) != 0;
        const bool flipNulls = nullInvolved && (f & KEYINFO_ORDER_BIGNULL);
        if (desc != flipNulls) rc = -rc;
      }
      return rc;
    }

    i++;
    d += bodyLen;
    pos += tlen;
    if (i >= key->fieldCount || d > n) break;
    rhs++;
  }
  key->equalSeen = 1;
  return key->defaultResult;
}

int tavrin3VdbeRecordCompare(int nKey, const void* record, UnpackedKey* key) {
  return tavrin3VdbeRecordCompareWithSkip(nKey, record, key, 0);
}

namespace {

// Integer fast path: the key's first field is an integer and the record's header is one byte.
int vdbeRecordCompareInt(int nKey, const void* record, UnpackedKey* key) {
  const u8* a = static_cast<const u8*>(record);
  if (nKey < 2 || a[0] > 63 || a[0] < 2 || a[1] >= 0x80) return tavrin3VdbeRecordCompare(nKey, record, key);
  const u32 headerSize = a[0];
  const u32 t = a[1];
  if (t == 0 || t == 7 || t >= 10 || headerSize + tavrin3VdbeSerialTypeLen(t) > static_cast<u32>(nKey)) {
    return tavrin3VdbeRecordCompare(nKey, record, key);
  }
  const i64 stored = storedInt(a + headerSize, t);
  const i64 v = key->fastKey.i;
  if (stored < v) return key->lessResult;
  if (stored > v) return key->greaterResult;
  if (key->fieldCount > 1) return tavrin3VdbeRecordCompareWithSkip(nKey, record, key, 1);
  key->equalSeen = 1;
  return key->defaultResult;
}

// Text fast path: the key's first field is text compared byte by byte.
int vdbeRecordCompareString(int nKey, const void* record, UnpackedKey* key) {
  const u8* a = static_cast<const u8*>(record);
  if (nKey < 2 || a[0] > 63 || a[0] < 2 || a[0] > nKey) return tavrin3VdbeRecordCompare(nKey, record, key);
  const u32 headerSize = a[0];
  u32 t;
  if (readVarint32(a + 1, headerSize - 1, &t) == 0) return RECORD_CORRUPT(key);
  if (t < 12) return key->lessResult;
  if (!(t & 1)) return key->greaterResult;
  const u32 len = (t - 13) / 2;
  if (static_cast<u64>(headerSize) + len > static_cast<u64>(nKey)) return RECORD_CORRUPT(key);
  const u32 keyLen = static_cast<u32>(key->fastKeyLength);
  const u32 m = len < keyLen ? len : keyLen;
  int rc = m ? std::memcmp(a + headerSize, key->fastKey.z, m) : 0;
  if (rc == 0) rc = cmp(len, keyLen);
  if (rc > 0) return key->greaterResult;
  if (rc < 0) return key->lessResult;
  if (key->fieldCount > 1) return tavrin3VdbeRecordCompareWithSkip(nKey, record, key, 1);
  key->equalSeen = 1;
  return key->defaultResult;
}

}  // namespace

RecordCompare tavrin3VdbeFindCompare(UnpackedKey* key) {
  const KeyInfo* info = key->keyInfo;
  key->errorCode = 0;
  if (info->allFieldCount == 0 || info->allFieldCount > 13 || (info->sortFlags[0] & KEYINFO_ORDER_BIGNULL)) {
    return tavrin3VdbeRecordCompare;
  }
  if (info->sortFlags[0] & KEYINFO_ORDER_DESC) {
    key->lessResult = 1;
    key->greaterResult = -1;
  } else {
    key->lessResult = -1;
    key->greaterResult = 1;
  }
  const Mem* first = &key->values[0];
  if (first->flags & MEM_Int) {
    key->fastKey.i = first->numeric.i;
    return vdbeRecordCompareInt;
  }
  if ((first->flags & MEM_Text) && !(first->flags & (MEM_Null | MEM_Real | MEM_IntReal | MEM_Blob)) &&
      info->collations[0] == nullptr) {
    key->fastKey.z = first->data;
    key->fastKeyLength = first->length;
    return vdbeRecordCompareString;
  }
  return tavrin3VdbeRecordCompare;
}
