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
      (void)routine(nStored, stored.data(), key);
      key->errorCode = 0;
      (void)tavrin3VdbeRecordCompare(nStored, stored.data(), key);
      for (int i = 0; i + 1 < key->fieldCount; i++) {
        (void)tavrin3MemCompare(&key->values[i], &key->values[i + 1], info->collations[0]);
      }
    }
    tavrin3VdbeFreeUnpackedKey(nullptr, key);
  }
  tavrin3KeyInfoUnref(info);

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
