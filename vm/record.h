// The record format: a header of varints (its own size, then one serial type per field)
// followed by the field bodies. Every table row and index key is one record. This layer encodes
// records, decodes fields, and compares stored records with decoded search keys, working
// directly on the bytes of a page or key buffer and never reading past the given length.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"
#include "vm/vdbe_mem.h"

struct CollSeq;

// Bytes of the body of a field of the given serial type.
u32 tavrin3VdbeSerialTypeLen(u32 serialType);

// Serial type for a cell, given the file format the record is written for (0 and 1 are stored
// as types 8 and 9 only at format 4 or more). *bodyLength receives the body size, zero-tail
// bytes included.
u32 tavrin3VdbeSerialType(const Mem* mem, int fileFormat, u32* bodyLength);

// Writes the body of mem as serialType into buf (room for the whole body); returns bytes written.
// The zeros of a zero tail are not written here.
u32 tavrin3VdbeSerialPut(u8* buf, const Mem* mem, u32 serialType);

// Decodes one field body. The caller guarantees tavrin3VdbeSerialTypeLen(serialType) bytes at
// buf. Text and blob cells point into buf (Ephemeral); the caller sets the encoding.
void tavrin3VdbeSerialGet(const u8* buf, u32 serialType, Mem* mem);

// Builds the record of fields[0..count) into out (MakeRecord). affinity (null or count letters)
// is applied to the fields first; REAL affinity leaves integers tagged IntReal. fileFormat: the
// lowest file format the program writes. lengthLimit: largest allowed record. Returns
// TAVRIN_OK, TAVRIN_TOO_BIG (record longer than lengthLimit; out unchanged) or
// TAVRIN_NO_MEMORY (out NULL when its buffer could not grow).
[[nodiscard]] int tavrin3VdbeMakeRecord(Mem* fields, int count, const char* affinity, int fileFormat,
                                        i64 lengthLimit, Mem* out);

// Reads the header of a record: serial types of its first min(field count, maxFields) fields
// into types[] and their body offsets into offsets[] (one more entry than fields: offsets[k]
// is where field k ends). Returns the number of fields decoded, or -1 after reporting
// corruption when the header does not fit in nRecord bytes or a body extends past the record.
[[nodiscard]] int tavrin3VdbeRecordHeader(const u8* record, int nRecord, int maxFields, u32* types,
                                          u32* offsets);

// Copies amount payload bytes at offset, read through `read`, into mem's own buffer with a
// zero byte after (flags Blob). maxPayload bounds offset + amount (the database size in
// bytes); beyond it the payload is corrupt. Returns TAVRIN_OK, TAVRIN_MALFORMED, TAVRIN_NO_MEMORY
// or the reader's error; mem is NULL on failure.
using PayloadReader = int (*)(void* source, u32 offset, u32 amount, void* out);
[[nodiscard]] int tavrin3VdbeMemFromPayload(PayloadReader read, void* source, u64 maxPayload, u32 offset,
                                            u32 amount, Mem* mem);

// Sort flags of a key field.
inline constexpr u8 KEYINFO_ORDER_DESC = 0x01;      // descending
inline constexpr u8 KEYINFO_ORDER_BIGNULL = 0x02;   // NULLs sort opposite to the default

// Description of an index or sort key.
struct KeyInfo {
  u32 refCount;
  u8 encoding;
  u16 keyFieldCount;   // key columns proper
  u16 allFieldCount;   // key columns plus trailing columns (an index's primary key)
  tavrin3_db* connection;
  u8* sortFlags;           // allFieldCount bytes, placed after collations in the same block
  CollSeq* collations[];   // allFieldCount entries; null means byte order ("BINARY")
};

// One zeroed block for keyFields + extraFields fields, refCount 1, encoding of db (UTF-8 without
// a connection). Null when memory is short (db enters its out-of-memory state).
KeyInfo* tavrin3KeyInfoAlloc(tavrin3_db* db, int keyFields, int extraFields);
KeyInfo* tavrin3KeyInfoRef(KeyInfo* info);
void tavrin3KeyInfoUnref(KeyInfo* info);  // null ok; frees at the last reference

// A decoded search key.
struct UnpackedKey {
  KeyInfo* keyInfo;
  Mem* values;
  union {
    i64 i;
    const char* z;
  } fastKey;            // first field for the integer or text fast path
  int fastKeyLength;
  u16 fieldCount;       // fields of values taking part in the comparison
  i8 defaultResult;     // result when all compared fields are equal
  u8 errorCode;         // TAVRIN_MALFORMED once a compared record was corrupt
  i8 lessResult;        // fast paths: result when the stored first field is smaller
  i8 greaterResult;     // fast paths: result when it is larger
  u8 equalSeen;         // a comparison ran out of key fields with all fields equal
};

// Allocates a key with room for allFieldCount + 1 cells in one block from info's connection.
// Free it with tavrin3VdbeFreeUnpackedKey. Null on out-of-memory.
UnpackedKey* tavrin3VdbeAllocUnpackedKey(KeyInfo* info);
void tavrin3VdbeFreeUnpackedKey(tavrin3_db* db, UnpackedKey* key);

// Decodes up to key->fieldCount fields of a record of nKey bytes into key->values (cells point
// into record). A truncated record leaves its last decoded field NULL; key->fieldCount becomes
// the number of fields decoded.
void tavrin3VdbeRecordUnpack(KeyInfo* info, int nKey, const void* record, UnpackedKey* key);

// Compares the stored record (nKey bytes) with key: < 0 the record sorts first, > 0 after,
// otherwise key->defaultResult. A corrupt record sets key->errorCode = TAVRIN_MALFORMED and
// compares as 0. skipFirst: the first fields are known equal (a fast path compared them).
int tavrin3VdbeRecordCompare(int nKey, const void* record, UnpackedKey* key);
int tavrin3VdbeRecordCompareWithSkip(int nKey, const void* record, UnpackedKey* key, int skipFirst);

// The comparison routine for a key: the integer or text fast path when the key allows it,
// else tavrin3VdbeRecordCompare. Sets lessResult/greaterResult and fastKey, clears errorCode.
using RecordCompare = int (*)(int nKey, const void* record, UnpackedKey* key);
RecordCompare tavrin3VdbeFindCompare(UnpackedKey* key);
