#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "test/support/log_capture.h"
#include "vm/coll_seq.h"
#include "vm/mem_testing.h"
#include "vm/record.h"

namespace {

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

using Maker = std::function<void(Mem*)>;

Maker null() {
  return [](Mem* m) { tavrin3VdbeMemSetNull(m); };
}
Maker integer(i64 v) {
  return [v](Mem* m) { setInt(m, v); };
}
Maker real(double v) {
  return [v](Mem* m) { setReal(m, v); };
}
Maker text(std::string s) {
  return [s](Mem* m) { setText(m, s); };
}
Maker blob(std::string s) {
  return [s](Mem* m) { setBlob(m, s); };
}

// Builds the record of the given values (file format 4).
std::vector<u8> record(const std::vector<Maker>& values) {
  std::vector<Mem> cells(values.size());
  for (size_t i = 0; i < values.size(); i++) {
    tavrin3VdbeMemInit(&cells[i], nullptr, MEM_Null);
    values[i](&cells[i]);
  }
  Cell out;
  EXPECT_EQ(tavrin3VdbeMakeRecord(cells.data(), static_cast<int>(cells.size()), nullptr, 4, 1000000, out.get()),
            TAVRIN_OK);
  for (Mem& m : cells) tavrin3VdbeMemRelease(&m);
  EXPECT_EQ(tavrin3VdbeMemExpandBlob(out.get()), TAVRIN_OK);  // trailing zero blobs as stored on a page
  return std::vector<u8>(out->data, out->data + out->length);
}

// A key description and a search key of `fields` fields, set from makers.
struct Key {
  KeyInfo* info;
  UnpackedKey* key;
  Key(int fields, std::vector<u8> flags = {}) {
    info = tavrin3KeyInfoAlloc(nullptr, fields, 0);
    for (size_t i = 0; i < flags.size(); i++) info->sortFlags[i] = flags[i];
    key = tavrin3VdbeAllocUnpackedKey(info);
    key->fieldCount = static_cast<u16>(fields);
  }
  ~Key() {
    for (int i = 0; i <= info->allFieldCount; i++) tavrin3VdbeMemRelease(&key->values[i]);
    tavrin3VdbeFreeUnpackedKey(nullptr, key);
    tavrin3KeyInfoUnref(info);
  }
  void set(const std::vector<Maker>& values) {
    for (size_t i = 0; i < values.size(); i++) values[i](&key->values[i]);
    key->fieldCount = static_cast<u16>(values.size());
  }
  int compare(const std::vector<u8>& rec) {
    return tavrin3VdbeRecordCompare(static_cast<int>(rec.size()), rec.data(), key);
  }
  int fast(const std::vector<u8>& rec) {
    RecordCompare routine = tavrin3VdbeFindCompare(key);
    return routine(static_cast<int>(rec.size()), rec.data(), key);
  }
};

// Stored record against key must agree with the in-memory order of the same two values.
TEST(RecordCompare, AgreesWithValueOrderAcrossTypes) {
  const std::vector<Maker> values = {
      null(),
      integer(TAVRIN_SMALLEST_INT64),
      real(-1e300),
      integer(-129),
      real(-0.5),
      integer(0),
      integer(1),
      real(1.0),
      real(1.5),
      integer(127),
      integer(9007199254740993LL),
      real(9007199254740992.0),
      real(9007199254740994.0),
      integer(TAVRIN_LARGEST_INT64),
      real(9223372036854775808.0),
      text(""),
      text("a"),
      text("ab"),
      text("b"),
      blob(""),
      blob(std::string("\0", 1)),
      blob("ab"),
      [](Mem* m) { tavrin3VdbeMemSetZeroBlob(m, 2); },
      [](Mem* m) { tavrin3VdbeMemSetZeroBlob(m, 0); },
  };
  for (size_t i = 0; i < values.size(); i++) {
    const std::vector<u8> rec = record({values[i]});
    for (size_t j = 0; j < values.size(); j++) {
      Cell a, b;
      values[i](a.get());
      values[j](b.get());
      const int want = sign(tavrin3MemCompare(a.get(), b.get(), nullptr));
      Key k(1);
      k.set({values[j]});
      EXPECT_EQ(sign(k.compare(rec)), want) << i << " vs " << j;
      EXPECT_EQ(k.key->errorCode, 0);
      Key f(1);
      f.set({values[j]});
      EXPECT_EQ(sign(f.fast(rec)), want) << i << " vs " << j << " (chosen routine)";
    }
  }
}

// Sort flags: bit 0x01 descending, bit 0x02 NULLs on the other side. The expected signs are
// stored field against key field.
TEST(RecordCompare, SortFlagsPlaceNullsAndOrderValues) {
  struct Case {
    u8 flags;
    int nullVsOne, oneVsNull, oneVsTwo, twoVsOne;
    std::vector<int> sorted;  // 0 stands for NULL
  };
  const Case cases[] = {
      {0x00, -1, 1, -1, 1, {0, 1, 2, 3}},
      {0x01, 1, -1, 1, -1, {3, 2, 1, 0}},
      {0x02, 1, -1, -1, 1, {1, 2, 3, 0}},
      {0x03, -1, 1, 1, -1, {0, 3, 2, 1}},
  };
  auto value = [](int v) { return v == 0 ? null() : integer(v); };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.flags));
    auto cmp = [&](int stored, int key) {
      Key k(1, {c.flags});
      k.set({value(key)});
      return sign(k.compare(record({value(stored)})));
    };
    EXPECT_EQ(cmp(0, 1), c.nullVsOne);
    EXPECT_EQ(cmp(1, 0), c.oneVsNull);
    EXPECT_EQ(cmp(1, 2), c.oneVsTwo);
    EXPECT_EQ(cmp(2, 1), c.twoVsOne);
    EXPECT_EQ(cmp(0, 0), 0);
    EXPECT_EQ(cmp(2, 2), 0);
    std::vector<int> order = {3, 0, 1, 2};
    std::sort(order.begin(), order.end(), [&](int a, int b) { return cmp(a, b) < 0; });
    EXPECT_EQ(order, c.sorted);
  }
}

// The fast paths must give what the general routine gives, including on ties that continue
// into later fields and with a descending first field.
TEST(RecordCompare, FastPathsMatchTheGeneralRoutine) {
  const std::vector<std::vector<Maker>> rows = {
      {integer(5), text("x")},      {integer(5), text("y")},     {integer(-5), text("x")},
      {integer(300), null()},       {real(5.0), text("x")},      {text("abc"), integer(1)},
      {text("abd"), integer(1)},    {text("ab"), integer(2)},    {text("abc"), integer(2)},
      {blob("abc"), integer(1)},    {null(), integer(1)},        {integer(0), integer(1)},
      {integer(1), integer(1)},     {text(std::string(70, 'q')), integer(1)},
  };
  for (u8 flags : {u8{0x00}, u8{0x01}}) {
    for (const auto& stored : rows) {
      const std::vector<u8> rec = record(stored);
      for (const auto& probe : rows) {
        Key general(2, {flags, 0});
        general.set(probe);
        Key chosen(2, {flags, 0});
        chosen.set(probe);
        EXPECT_EQ(sign(chosen.fast(rec)), sign(general.compare(rec)));
        EXPECT_EQ(chosen.key->equalSeen, general.key->equalSeen);
        Key one(1, {flags});
        one.set({probe[0]});
        Key oneGeneral(1, {flags});
        oneGeneral.set({probe[0]});
        EXPECT_EQ(sign(one.fast(rec)), sign(oneGeneral.compare(rec)));
      }
    }
  }
}

// A stored NaN reads as NULL, so it compares as NULL too, sort flags included.
TEST(RecordCompare, StoredNanIsNull) {
  const std::vector<u8> nan = {0x02, 0x07, 0x7F, 0xF8, 0, 0, 0, 0, 0, 1};
  struct Case {
    Maker key;
    u8 flags;
    int want;
  };
  const Case cases[] = {
      {null(), 0x00, 0}, {integer(1), 0x00, -1}, {real(1.0), 0x00, -1}, {text("a"), 0x00, -1},
      {integer(1), 0x01, 1}, {integer(1), 0x02, 1}, {integer(1), 0x03, -1},
  };
  for (const Case& c : cases) {
    Key k(1, {c.flags});
    k.set({c.key});
    EXPECT_EQ(sign(k.compare(nan)), c.want) << int(c.flags);
    EXPECT_EQ(k.key->errorCode, 0);
  }
  // Against every kind of key and every sort flag it sorts exactly where a stored NULL does.
  const std::vector<u8> storedNull = record({null()});
  for (const Maker& probe : {null(), integer(1), real(1.0), text("a"), blob("a")}) {
    for (u8 flags : {u8{0x00}, u8{0x01}, u8{0x02}, u8{0x03}}) {
      Key k(1, {flags});
      k.set({probe});
      const int asNull = sign(k.compare(storedNull));
      EXPECT_EQ(sign(k.compare(nan)), asNull) << "flags " << int(flags) << " key " << k.key->values[0].flags;
      EXPECT_EQ(sign(k.fast(nan)), asNull) << "flags " << int(flags) << " key " << k.key->values[0].flags;
    }
  }
}

TEST(RecordCompare, EqualPrefixGivesDefaultResult) {
  const std::vector<u8> rec = record({integer(1), text("a"), integer(9)});
  for (i8 def : {i8{-1}, i8{0}, i8{1}}) {
    Key k(2);
    k.set({integer(1), text("a")});
    k.key->defaultResult = def;
    k.key->equalSeen = 0;
    EXPECT_EQ(k.compare(rec), def);
    EXPECT_EQ(k.key->equalSeen, 1);
    EXPECT_EQ(k.key->errorCode, 0);
  }
  // A record shorter than the key: its header ends before the key's fields do.
  Key k(3);
  k.set({integer(1), text("a"), integer(9)});
  const std::vector<u8> shorter = record({integer(1), text("a")});
  EXPECT_EQ(k.compare(shorter), 0);
  EXPECT_EQ(k.key->errorCode, TAVRIN_MALFORMED);
}

TEST(RecordCompare, CollatingSequenceOfAField) {
  CollSeq coll{const_cast<char*>("NOCASE"), TAVRIN_UTF8, nullptr, asciiNoCase, nullptr};
  const std::vector<u8> rec = record({text("ABC")});
  struct Case {
    const char* key;
    int want;
  };
  for (const Case& c : {Case{"abc", 0}, Case{"abd", -1}, Case{"AB", 1}}) {
    Key k(1);
    k.info->collations[0] = &coll;
    k.set({text(c.key)});
    EXPECT_EQ(sign(k.fast(rec)), c.want) << c.key;
  }
}

// Damaged records, compared through the general routine and both fast paths. Every image is
// held in a buffer of exactly its size so that the address sanitizer sees any overread.
TEST(RecordCompare, DamagedRecordsAreReportedNotOverread) {
  const std::vector<std::vector<u8>> images = {
      {0x05, 0x01, 0x01},              // header size beyond the record
      {0x02, 0x06, 0x00},              // 8-byte integer cut off
      {0x02, 0x04},                    // 4-byte integer missing
      {0x02, 0x1B, 0x61},              // text cut off
      {0x02, 0x1A, 0x61},              // blob cut off
      {0x03, 0x81},                    // serial type runs past the record
      {0x02, 0x81, 0x01},              // serial type runs past the header
      {0x00},                          // header size 0
      {0x81},                          // header-size varint cut off
      {0x3F, 0x01, 0x01},              // one-byte header size beyond the record
      {0x01},                          // no fields at all
  };
  const std::vector<std::vector<Maker>> keys = {{integer(1)}, {text("a")}, {blob("a")}, {real(1.5)}, {null()},
                                                {integer(1), integer(2)}};
  log_capture::Capture log;
  for (const auto& image : images) {
    for (const auto& probe : keys) {
      std::vector<u8> bytes(image);
      Key k(static_cast<int>(probe.size()));
      k.set(probe);
      EXPECT_EQ(k.compare(bytes), 0);
      EXPECT_EQ(k.key->errorCode, TAVRIN_MALFORMED) << int(image[0]) << " " << image.size();
      Key f(static_cast<int>(probe.size()));
      f.set(probe);
      const int rc = f.fast(bytes);
      // A fast path may decide on the first serial type alone; if it reads a body it must have
      // checked the bounds first.
      if (f.key->errorCode) {
        EXPECT_EQ(rc, 0);
      }
    }
  }
  EXPECT_GE(log.count("database corruption", TAVRIN_MALFORMED), static_cast<int>(images.size() * keys.size()));
}

}  // namespace

namespace {

// Which routine a seek uses: the integer fast path for an integer first field, the text fast
// path for text without a collating sequence, the general routine for everything else and for
// wide keys or a first field whose NULLs sort on the other side.
TEST(RecordCompare, ChoiceOfRoutine) {
  enum Routine { IntPath, TextPath, General };
  CollSeq coll{const_cast<char*>("NOCASE"), TAVRIN_UTF8, nullptr, asciiNoCase, nullptr};
  struct Case {
    int fields;
    u8 flags;
    Maker first;
    bool collation;
    Routine want;
    int less, greater;  // fast paths only
  };
  const Case cases[] = {
      {1, 0x00, integer(7), false, IntPath, -1, 1},
      {1, 0x01, integer(7), false, IntPath, 1, -1},
      {1, 0x02, integer(7), false, General, 0, 0},
      {1, 0x03, integer(7), false, General, 0, 0},
      {13, 0x00, integer(7), false, IntPath, -1, 1},
      {14, 0x00, integer(7), false, General, 0, 0},
      {1, 0x00, integer(7), true, IntPath, -1, 1},  // integers ignore the collating sequence
      {1, 0x00, text("ab"), false, TextPath, -1, 1},
      {1, 0x01, text("ab"), false, TextPath, 1, -1},
      {1, 0x02, text("ab"), false, General, 0, 0},
      {1, 0x00, text("ab"), true, General, 0, 0},
      {14, 0x00, text("ab"), false, General, 0, 0},
      {1, 0x00, real(7.0), false, General, 0, 0},
      {1, 0x00, [](Mem* m) { setIntReal(m, 7); }, false, General, 0, 0},
      {1, 0x00, null(), false, General, 0, 0},
      {1, 0x00, blob("ab"), false, General, 0, 0},
  };
  // The fast routines are known by what they are chosen for in the plainest case.
  auto routineFor = [](const Maker& first) {
    Key k(1);
    k.set({first});
    return tavrin3VdbeFindCompare(k.key);
  };
  const RecordCompare intPath = routineFor(integer(1));
  const RecordCompare textPath = routineFor(text("a"));
  ASSERT_NE(intPath, textPath);
  ASSERT_NE(intPath, tavrin3VdbeRecordCompare);
  ASSERT_NE(textPath, tavrin3VdbeRecordCompare);
  for (const Case& c : cases) {
    Key k(c.fields);
    k.info->sortFlags[0] = c.flags;
    if (c.collation) k.info->collations[0] = &coll;
    k.set({c.first});
    k.key->errorCode = TAVRIN_MALFORMED;  // left over from an earlier seek
    const RecordCompare got = tavrin3VdbeFindCompare(k.key);
    const RecordCompare want = c.want == IntPath ? intPath : c.want == TextPath ? textPath : tavrin3VdbeRecordCompare;
    SCOPED_TRACE(testing::Message() << c.fields << " fields, flags " << int(c.flags) << ", key flags "
                                    << k.key->values[0].flags << (c.collation ? ", collation" : ""));
    EXPECT_EQ(got, want);
    EXPECT_EQ(k.key->errorCode, 0);
    if (c.want != General) {
      EXPECT_EQ(k.key->lessResult, c.less);
      EXPECT_EQ(k.key->greaterResult, c.greater);
    }
    if (c.want == IntPath) {
      EXPECT_EQ(k.key->fastKey.i, 7);
    }
    if (c.want == TextPath) {
      EXPECT_EQ(k.key->fastKey.z, k.key->values[0].data);
      EXPECT_EQ(k.key->fastKeyLength, 2);
    }
  }
}

}  // namespace

namespace {

// A header of 64 bytes or more does not fit the fast paths' one-byte reading; they must still
// find the first field's body after the whole header.
TEST(RecordCompare, FastPathsAfterALongHeader) {
  for (const Maker& first : {integer(5), text("m")}) {
    for (size_t nulls : {size_t{60}, size_t{62}, size_t{70}, size_t{130}}) {
      std::vector<Maker> fields = {first};
      fields.resize(nulls + 1, null());
      const std::vector<u8> rec = record(fields);
      for (const Maker& probe : {integer(4), integer(5), integer(6), text("a"), text("m"), text("z")}) {
        Key general(1);
        general.set({probe});
        Key chosen(1);
        chosen.set({probe});
        EXPECT_EQ(sign(chosen.fast(rec)), sign(general.compare(rec))) << "header " << int(rec[0]) << " bytes";
        EXPECT_EQ(chosen.key->errorCode, 0);
      }
    }
  }
}

}  // namespace
