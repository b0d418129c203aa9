// Feeds arbitrary bytes to the record decoder and the record comparator. The input is split in
// two: a stored record and a record that is decoded into the search key. Nothing may read past
// either buffer, whatever the bytes say.
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/tavrin3.h"
#include "vm/coll_seq.h"
#include "vm/record.h"
#include "vm/vdbe_mem.h"

namespace {

int bytewise(void*, int n1, const void* p1, int n2, const void* p2) {
  const int n = n1 < n2 ? n1 : n2;
  const int c = n > 0 ? std::memcmp(p1, p2, static_cast<size_t>(n)) : 0;
  return c ? c : n1 - n2;
}

CollSeq reverseOrder{const_cast<char*>("REV"), TAVRIN_UTF16LE, nullptr,
                     [](void* u, int n1, const void* p1, int n2, const void* p2) { return -bytewise(u, n1, p1, n2, p2); },
                     nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || tavrin3_initialize() != TAVRIN_OK) return 0;
  const u8 control = data[0];
  const size_t split = 1 + (size > 2 ? data[1] % (size - 1) : 0);
  // Exactly sized copies, so that any overread leaves the allocation.
  std::vector<u8> stored(data + split, data + size);
  std::vector<u8> probe(data + 2, data + (split > 2 ? split : 2));
  const int nStored = static_cast<int>(stored.size());
  const int nProbe = static_cast<int>(probe.size());

  u32 types[16];
  u32 offsets[17];
  const int fields = tavrin3VdbeRecordHeader(stored.data(), nStored, 16, types, offsets);
  for (int i = 0; i < fields; i++) {
    Mem m;
    tavrin3VdbeMemInit(&m, nullptr, MEM_Null);
    tavrin3VdbeSerialGet(stored.data() + offsets[i], types[i], &m);
    (void)tavrin3_value_bytes(&m);  // renders numbers; text is copied before it is changed
    tavrin3VdbeMemRelease(&m);
  }

  // Round trip: the decoded fields, encoded again and decoded, are the same values.
  if (fields > 0) {
    Mem cells[16];
    for (int i = 0; i < fields; i++) {
      tavrin3VdbeMemInit(&cells[i], nullptr, MEM_Null);
      tavrin3VdbeSerialGet(stored.data() + offsets[i], types[i], &cells[i]);
    }
    Mem out;
    tavrin3VdbeMemInit(&out, nullptr, MEM_Null);
    if (tavrin3VdbeMakeRecord(cells, fields, nullptr, (control & 1) ? 4 : 1, 1000000000, &out) == TAVRIN_OK) {
      u32 types2[16];
      u32 offsets2[17];
      const u8* image = reinterpret_cast<const u8*>(out.data);
      if (tavrin3VdbeRecordHeader(image, out.length, 16, types2, offsets2) != fields) __builtin_trap();
      for (int i = 0; i < fields; i++) {
        Mem back;
        tavrin3VdbeMemInit(&back, nullptr, MEM_Null);
        tavrin3VdbeSerialGet(image + offsets2[i], types2[i], &back);
        if (tavrin3MemCompare(&back, &cells[i], nullptr) != 0) __builtin_trap();
      }
    }
    tavrin3VdbeMemRelease(&out);
    for (int i = 0; i < fields; i++) tavrin3VdbeMemRelease(&cells[i]);
  }

  const int keyFields = 1 + (control & 3);
  KeyInfo* info = tavrin3KeyInfoAlloc(nullptr, keyFields, 1);
  if (!info) return 0;
  for (int i = 0; i <= keyFields; i++) info->sortFlags[i] = static_cast<u8>((control >> (2 + (i & 1) * 2)) & 3);
  if (control & 0x80) info->collations[0] = &reverseOrder;
  UnpackedKey* key = tavrin3VdbeAllocUnpackedKey(info);
  if (key) {
    key->fieldCount = static_cast<u16>(keyFields);
    tavrin3VdbeRecordUnpack(info, nProbe, probe.data(), key);
    if (key->fieldCount > 0) {
      key->defaultResult = static_cast<i8>((control >> 5) % 3) - 1;
      RecordCompare routine = tavrin3VdbeFindCompare(key);
      const int fast = routine(nStored, stored.data(), key);
      const u8 fastError = key->errorCode;
      key->errorCode = 0;
      const int general = tavrin3VdbeRecordCompare(nStored, stored.data(), key);
      // On an undamaged record the chosen routine and the general one agree.
      if (fastError == 0 && key->errorCode == 0 && (fast > 0) - (fast < 0) != (general > 0) - (general < 0)) {
        __builtin_trap();
      }
      // The order of values is antisymmetric.
      for (int i = 0; i + 1 < key->fieldCount; i++) {
        const int ab = tavrin3MemCompare(&key->values[i], &key->values[i + 1], info->collations[0]);
        const int ba = tavrin3MemCompare(&key->values[i + 1], &key->values[i], info->collations[0]);
        if ((ab > 0) - (ab < 0) != (ba < 0) - (ba > 0)) __builtin_trap();
      }
    }
    tavrin3VdbeFreeUnpackedKey(nullptr, key);
  }
  tavrin3KeyInfoUnref(info);

  // Differential check: comparing the stored record with a key is comparing its decoded fields
  // one by one in the value order, each result turned by the field's sort flags (0x01 reverses,
  // 0x02 moves NULLs to the other side).
  KeyInfo* plain = tavrin3KeyInfoAlloc(nullptr, 4, 1);
  UnpackedKey* probeKey = plain ? tavrin3VdbeAllocUnpackedKey(plain) : nullptr;
  if (probeKey) {
    for (int i = 0; i < 4; i++) plain->sortFlags[i] = static_cast<u8>((control >> (2 + i)) & 3);
    probeKey->fieldCount = static_cast<u16>(1 + (control & 3));
    tavrin3VdbeRecordUnpack(plain, nProbe, probe.data(), probeKey);
    const int n = probeKey->fieldCount;
    if (n > 0 && fields >= n) {
      int want = 0;
      for (int i = 0; i < n && want == 0; i++) {
        Mem field;
        tavrin3VdbeMemInit(&field, nullptr, MEM_Null);
        tavrin3VdbeSerialGet(stored.data() + offsets[i], types[i], &field);
        want = tavrin3MemCompare(&field, &probeKey->values[i], nullptr);
        const u8 f = plain->sortFlags[i];
        const bool nullInvolved = ((field.flags | probeKey->values[i].flags) & MEM_Null) != 0;
        if (want != 0 && ((f & 1) != 0) != (nullInvolved && (f & 2))) want = -want;
      }
      const int got = tavrin3VdbeRecordCompare(nStored, stored.data(), probeKey);
      if (probeKey->errorCode == 0 && (want > 0) - (want < 0) != (got > 0) - (got < 0)) __builtin_trap();
    }
    tavrin3VdbeFreeUnpackedKey(nullptr, probeKey);
  }
  tavrin3KeyInfoUnref(plain);

  // The stored bytes as text of each encoding, translated to the others.
  for (u8 enc : {TAVRIN_UTF8, TAVRIN_UTF16LE, TAVRIN_UTF16BE}) {
    Mem m;
    tavrin3VdbeMemInit(&m, nullptr, MEM_Null);
    if (tavrin3VdbeMemSetStr(&m, reinterpret_cast<const char*>(stored.data()), nStored, enc, TAVRIN_STATIC) ==
        TAVRIN_OK) {
      (void)tavrin3_value_text16be(&m);
      (void)tavrin3_value_text(&m);
      (void)tavrin3VdbeApplyAffinity(&m, TAVRIN_AFF_NUMERIC, enc);
    }
    tavrin3VdbeMemRelease(&m);
  }
  return 0;
}
