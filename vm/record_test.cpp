/*
 * Checks the record encoder byte for byte against hand-written hex images, then feeds images,
 * whole and damaged, to the readers. Encoding tests fill a row of cells, build a record from them
 * into an output cell and compare its bytes; the integer test also decodes the result back. A
 * record image is a header, made of its own size and one serial type per field, followed by the
 * field bodies. Decoding goes the same way: the header reader yields types and body offsets, which
 * the serial reader turns into cells. Most cases sit in tables, so a new boundary usually needs
 * just a new row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vm/mem_testing.h"
#include "vm/record.h"

namespace {

constexpr i64 kBig = 1000000000;

// Fields of a record under construction, released at the end of the test.
struct Fields {
  // The cells are plain structs, so the constructor must initialise each one and the destructor
  // release it. The vector keeps its size after construction, which keeps pointers from operator[]
  // valid.
  std::vector<Mem> cells;
  explicit Fields(size_t n) : cells(n) {
    for (Mem& m : cells) tavrin3VdbeMemInit(&m, nullptr, MEM_Null);
  }
  ~Fields() {
    for (Mem& m : cells) tavrin3VdbeMemRelease(&m);
  }
  Mem* operator[](size_t i) { return &cells[i]; }
};

// Encodes all cells of f as one record. The encoder gets writable cells because affinity is
// applied to them in place, so a test may look at f afterwards to see the converted values.
std::string makeRecord(Fields& f, const char* affinity, int format, Cell& out, i64 limit = kBig) {
  const int rc = tavrin3VdbeMakeRecord(f.cells.data(), static_cast<int>(f.cells.size()), affinity, format, limit,
                                       out.get());
  EXPECT_EQ(rc, TAVRIN_OK);
  // On failure an empty string is compared instead of the output cell, which then holds no record.
  return rc == TAVRIN_OK ? bytesOf(out.get()) : "";
}

struct IntCase {
  // The expected images for file formats 4 and 1. They differ just for 0 and 1: format 4 has
  // serial types 08 and 09 that carry the value with no body, while format 1 spends a body byte.
  i64 value;
  const char* format4;
  const char* format1;
};

// Rows come in pairs around each width limit. In "02 02 00 80" the header is 2 bytes, type 2 means
// a 2-byte big-endian body, and 128 needs it because a signed byte ends at 127. Widths go 1, 2, 3,
// 4, 6, 8, so 2^31 already takes 6 bytes (type 5) and 2^47 takes 8 (type 6).
const IntCase kIntCases[] = {
    {0, "02 08", "02 01 00"},
    {1, "02 09", "02 01 01"},
    {-1, "02 01 FF", "02 01 FF"},
    {2, "02 01 02", "02 01 02"},
    {127, "02 01 7F", "02 01 7F"},
    {128, "02 02 00 80", "02 02 00 80"},
    {-128, "02 01 80", "02 01 80"},
    {-129, "02 02 FF 7F", "02 02 FF 7F"},
    {32767, "02 02 7F FF", "02 02 7F FF"},
    {32768, "02 03 00 80 00", "02 03 00 80 00"},
    {-32768, "02 02 80 00", "02 02 80 00"},
    {8388607, "02 03 7F FF FF", "02 03 7F FF FF"},
    {8388608, "02 04 00 80 00 00", "02 04 00 80 00 00"},
    {-8388608, "02 03 80 00 00", "02 03 80 00 00"},
    {2147483647, "02 04 7F FF FF FF", "02 04 7F FF FF FF"},
    {2147483648LL, "02 05 00 00 80 00 00 00", "02 05 00 00 80 00 00 00"},
    {-2147483649LL, "02 05 FF FF 7F FF FF FF", "02 05 FF FF 7F FF FF FF"},
    {140737488355327LL, "02 05 7F FF FF FF FF FF", "02 05 7F FF FF FF FF FF"},
    {140737488355328LL, "02 06 00 00 80 00 00 00 00 00", "02 06 00 00 80 00 00 00 00 00"},
    {-140737488355328LL, "02 05 80 00 00 00 00 00", "02 05 80 00 00 00 00 00"},
    {TAVRIN_LARGEST_INT64, "02 06 7F FF FF FF FF FF FF FF", "02 06 7F FF FF FF FF FF FF FF"},
    {TAVRIN_SMALLEST_INT64, "02 06 80 00 00 00 00 00 00 00", "02 06 80 00 00 00 00 00 00 00"},
};

TEST(MakeRecord, IntegerSizeBoundaries) {
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE(c.value);
    for (int format : {4, 1}) {
      Fields f(1);
      setInt(f[0], c.value);
      Cell out;
      EXPECT_EQ(hex(makeRecord(f, nullptr, format, out)), format == 4 ? c.format4 : c.format1) << format;
      // Decoding gives the integer back.
      u32 types[1], offsets[2];
      // The offsets array has one entry more than the types array, here and in the other header
      // tests. The return value is the number of fields found.
      ASSERT_EQ(tavrin3VdbeRecordHeader(reinterpret_cast<const u8*>(out->data), out->length, 1, types, offsets), 1);
      Cell back;
      tavrin3VdbeSerialGet(reinterpret_cast<const u8*>(out->data) + offsets[0], types[0], back.get());
      EXPECT_EQ(back->flags, MEM_Int);
      EXPECT_EQ(back->numeric.i, c.value);
    }
  }
}

enum Kind { Null, NoChange, Undefined, Int, Real, Text, Blob, ZeroBlob };
// Member order matters: the tables use positional initialisers, so a text or blob row must give
// the unused i and r as 0 before its bytes.
struct Field {
  Kind kind;
  i64 i = 0;
  double r = 0;
  const char* bytes = "";
};

// Fills a cell according to the kind. Blob bytes are written as hex in the tables, text as it is,
// and ZeroBlob takes its length from i.
void make(Mem* m, const Field& v) {
  switch (v.kind) {
    case Null: tavrin3VdbeMemSetNull(m); break;
    case NoChange: tavrin3VdbeMemSetNoChange(m); break;
    case Undefined:
      // Sets the flags by hand so that the stale length stays in place. The expected image "02 00"
      // shows that such a cell must be encoded as NULL, without a body.
      m->flags = MEM_Undefined;
      m->length = 5;  // stale length of an earlier value
      break;
    case Int: setInt(m, v.i); break;
    case Real: setReal(m, v.r); break;
    case Text: setText(m, v.bytes); break;
    case Blob: setBlob(m, unhex(v.bytes)); break;
    case ZeroBlob: tavrin3VdbeMemSetZeroBlob(m, static_cast<int>(v.i)); break;
  }
}

struct RecordCase {
  std::vector<Field> fields;
  const char* affinity;
  const char* image;
  // Zero bytes that the record counts as part of itself but leaves out of its stored bytes. They
  // are reported in the output cell's zeroCount.
  int carriedZeros;
};

// Text of n bytes has serial type 13 + 2n and a blob 12 + 2n: "ab" gives 17, hex 11, and two blob
// bytes give 16, hex 10. A zero blob of 3 has type 18, hex 12, with no body bytes and 3 carried
// zeros. A NULL after a zero blob adds no body, so the zeros can still be carried; an integer 5
// after it forces them to be written out.
const RecordCase kRecordCases[] = {
    {{{Null}}, nullptr, "02 00", 0},
    {{{NoChange}}, nullptr, "02 0A", 0},
    {{{Undefined}}, nullptr, "02 00", 0},
    {{{Real, 0, 1.5}}, nullptr, "02 07 3F F8 00 00 00 00 00 00", 0},
    {{{Text, 0, 0, "ab"}}, nullptr, "02 11 61 62", 0},
    {{{Text, 0, 0, ""}}, nullptr, "02 0D", 0},
    {{{Blob, 0, 0, "01 02"}}, nullptr, "02 10 01 02", 0},
    {{{Blob, 0, 0, ""}}, nullptr, "02 0C", 0},
    {{{Int, 1}, {Text, 0, 0, "ab"}, {Null}}, nullptr, "04 09 11 00 61 62", 0},
    // An integer in a REAL column is stored as an integer while it fits in 6 bytes.
    {{{Int, 2}}, "E", "02 01 02", 0},
    {{{Real, 0, 2.0}}, "E", "02 01 02", 0},
    {{{Int, 1099511627776LL}}, "E", "02 05 01 00 00 00 00 00", 0},           // 2^40
    {{{Int, 1125899906842624LL}}, "E", "02 07 43 10 00 00 00 00 00 00", 0},  // 2^50
    {{{Int, TAVRIN_SMALLEST_INT64}}, "E", "02 07 C3 E0 00 00 00 00 00 00", 0},
    {{{Text, 0, 0, "2.5"}}, "E", "02 07 40 04 00 00 00 00 00 00", 0},
    {{{Text, 0, 0, "12"}, {Int, 7}}, "CB", "03 01 0F 0C 37", 0},  // numeric and text affinity
    // Zero blobs: expanded when bytes follow them, carried as a count when they end the record.
    {{{ZeroBlob, 3}}, nullptr, "02 12", 3},
    {{{ZeroBlob, 2}, {Int, 5}}, nullptr, "03 10 01 00 00 05", 0},
    {{{Int, 1}, {ZeroBlob, 2}, {ZeroBlob, 3}}, nullptr, "04 09 10 12", 5},
    {{{ZeroBlob, 2}, {Null}}, nullptr, "03 10 00", 2},
};

TEST(MakeRecord, ByteImages) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.image);
    Fields f(c.fields.size());
    for (size_t i = 0; i < c.fields.size(); i++) make(f[i], c.fields[i]);
    Cell out;
    EXPECT_EQ(hex(makeRecord(f, c.affinity, 4, out)), c.image);
    EXPECT_EQ(out->flags & MEM_TypeMask, MEM_Blob);
    // zeroCount shares storage with the other numeric values, so it is read just when MEM_ZeroTail
    // says it is in use.
    EXPECT_EQ((out->flags & MEM_ZeroTail) ? out->numeric.zeroCount : 0, c.carriedZeros);
  }
}

TEST(MakeRecord, RealColumnIntegersReadAsReals) {
  Fields f(1);
  setReal(f[0], 2.0);
  Cell out;
  EXPECT_EQ(hex(makeRecord(f, "E", 4, out)), "02 01 02");
  // Storing 2.0 as the integer 2 is a matter of the record's bytes alone: the source cell must
  // still report a float.
  EXPECT_EQ(tavrin3_value_type(f[0]), TAVRIN_FLOAT);
  EXPECT_EQ(tavrin3_value_double(f[0]), 2.0);
}

TEST(MakeRecord, HeaderSizeVarintAtTheBoundary) {
  struct Case {
    size_t fields;
    size_t header;
    const char* start;
  };
  // The header size counts its own varint. With 126 NULL fields it is 126 + 1 = 127, the largest
  // one-byte varint. With 127 fields it would be 128, which needs a second byte, and that byte
  // makes it 129: 81 01.
  const Case cases[] = {{126, 127, "7F 00"}, {127, 129, "81 01 00"}};
  for (const Case& c : cases) {
    Fields f(c.fields);
    Cell out;
    const std::string image = makeRecord(f, nullptr, 4, out);
    // Fresh cells are NULL and have no bodies, so the header is the whole record.
    ASSERT_EQ(image.size(), c.header);
    EXPECT_EQ(hex(image.substr(0, c.header == 127 ? 2 : 3)), c.start);
    // Room for 200 fields exceeds both cases, so the count returned comes from the record and not
    // from the cap.
    u32 types[200], offsets[201];
    EXPECT_EQ(tavrin3VdbeRecordHeader(reinterpret_cast<const u8*>(image.data()), static_cast<int>(image.size()), 200,
                                      types, offsets),
              static_cast<int>(c.fields));
    EXPECT_EQ(offsets[0], c.header);
  }
}

TEST(MakeRecord, LengthLimit) {
  struct Case {
    Field field;
    i64 limit;
    int rc;
  };
  const Case cases[] = {
      {{Text, 0, 0, "abcd"}, 6, TAVRIN_OK},       // 2 header bytes + 4
      {{Text, 0, 0, "abcd"}, 5, TAVRIN_TOO_BIG},
      {{ZeroBlob, 10}, 12, TAVRIN_OK},            // the carried zeros count too
      {{ZeroBlob, 10}, 11, TAVRIN_TOO_BIG},
  };
  for (const Case& c : cases) {
    Fields f(1);
    make(f[0], c.field);
    Cell out;
    // A known integer is placed in the output first, so that a write made before the length check
    // would show up in the flags.
    setInt(out.get(), 9);
    EXPECT_EQ(tavrin3VdbeMakeRecord(f.cells.data(), 1, nullptr, 4, c.limit, out.get()), c.rc) << c.limit;
    if (c.rc != TAVRIN_OK) {
      EXPECT_EQ(out->flags, MEM_Int);  // the output is untouched
    }
  }
}

TEST(SerialGet, SpecialTypes) {
  // A NaN and an infinity in big-endian byte order. Serial type 7 must turn the NaN into NULL but
  // keep the infinity as a real.
  const u8 nan[8] = {0x7F, 0xF8, 0, 0, 0, 0, 0, 1};
  const u8 inf[8] = {0x7F, 0xF0, 0, 0, 0, 0, 0, 0};
  Cell m;
  tavrin3VdbeSerialGet(nan, 7, m.get());
  EXPECT_EQ(m->flags, MEM_Null);
  tavrin3VdbeSerialGet(inf, 7, m.get());
  EXPECT_EQ(m->flags, MEM_Real);
  EXPECT_EQ(m->numeric.r, std::numeric_limits<double>::infinity());
  tavrin3VdbeSerialGet(nan, 10, m.get());
  EXPECT_TRUE(tavrin3_value_nochange(m.get()));
  tavrin3VdbeSerialGet(nan, 11, m.get());
  EXPECT_EQ(m->flags, MEM_Null);
  // Type 17 is text of (17 - 13) / 2 = 2 bytes. The cell borrows the input bytes instead of
  // copying them, so the buffer must outlive the value.
  tavrin3VdbeSerialGet(nan, 17, m.get());
  EXPECT_EQ(m->flags, MEM_Text | MEM_Ephemeral);
  EXPECT_EQ(m->length, 2);
  EXPECT_EQ(static_cast<const void*>(m->data), static_cast<const void*>(nan));
  // Leaves no text value in the cell that refers to the local array.
  m->flags = MEM_Null;
}

// Damaged records: every reader reports corruption instead of reading past the bytes.
struct CorruptCase {
  const char* image;
  const char* what;
};

// Each image breaks one rule. In "02 1B 61" type 27 promises (27 - 13) / 2 = 7 text bytes and one
// is there; in "03 01 13 05" the first field uses up the sole body byte and the second still wants
// 3.
const CorruptCase kCorrupt[] = {
    {"05 01 01", "header size beyond the record"},
    {"02 06 00 00", "integer body past the end"},
    {"02 1B 61", "text body past the end"},
    {"81", "header-size varint cut off"},
    {"02 81", "serial-type varint runs past the header"},
    {"00", "header size smaller than its own varint"},
    {"FF FF FF FF FF FF FF FF FF 01", "oversized header-size varint"},
    {"03 01 13 05", "second field past the end"},
};

TEST(RecordHeader, RejectsDamage) {
  for (const CorruptCase& c : kCorrupt) {
    const std::string image = unhex(c.image);
    u32 types[4], offsets[5];
    // A copy of exactly the right size lets the address sanitizer see any overread.
    std::vector<u8> bytes(image.begin(), image.end());
    EXPECT_EQ(tavrin3VdbeRecordHeader(bytes.data(), static_cast<int>(bytes.size()), 4, types, offsets), -1) << c.what;
  }
  u32 types[1], offsets[2];
  // An empty record lacks even the header-size byte, so it is damaged too, and the null pointer
  // must not be read.
  EXPECT_EQ(tavrin3VdbeRecordHeader(nullptr, 0, 1, types, offsets), -1);
}

TEST(RecordUnpack, DecodesAndStopsAtTruncation) {
  KeyInfo* info = tavrin3KeyInfoAlloc(nullptr, 3, 0);
  ASSERT_NE(info, nullptr);
  UnpackedKey* key = tavrin3VdbeAllocUnpackedKey(info);
  ASSERT_NE(key, nullptr);
  struct Case {
    const char* image;
    int fields;
    int lastNull;  // index of a field cut off by the record's end, or -1
  };
  // A field cut off by the end still counts, but reads NULL. In the second row the integer 5 is
  // whole and the text has one of its two bytes, so fieldCount becomes 2 and index 1 is NULL.
  const Case cases[] = {
      {"04 01 11 00 05 61 62", 3, -1},
      {"04 01 11 00 05 61", 2, 1},  // text cut short: the field reads NULL
      {"04 06 01 01 00", 1, 0},
      {"09 01 01 01 01 01 01 01 01 01 01 01 01 01 01", 3, -1},  // more fields than the key wants
      {"05 01", 0, -1},                                        // header size past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string image = unhex(c.image);
    std::vector<u8> bytes(image.begin(), image.end());
    // Unpacking overwrites fieldCount with the number of fields it decoded, so it must be set back
    // to the key's capacity before each case.
    key->fieldCount = 3;
    tavrin3VdbeRecordUnpack(info, static_cast<int>(bytes.size()), bytes.data(), key);
    EXPECT_EQ(key->fieldCount, c.fields);
    if (c.lastNull >= 0) {
      EXPECT_EQ(key->values[c.lastNull].flags, MEM_Null);
    }
    // Picks out the first row. The test for three fields comes before bytes[2] is read because the
    // last image has just two bytes.
    if (c.lastNull < 0 && c.fields == 3 && bytes[2] == 0x11) {
      EXPECT_EQ(key->values[0].numeric.i, 5);
      EXPECT_EQ(bytesOf(&key->values[1]), "ab");
      EXPECT_EQ(key->values[2].flags, MEM_Null);
    }
  }
  tavrin3VdbeFreeUnpackedKey(nullptr, key);
  tavrin3KeyInfoUnref(info);
}

TEST(MemFromPayload, CopiesInsideTheBoundAndRefusesBeyond) {
  char payload[] = "0123456789";
  // The reader copies blindly, so the range check has to happen before it is called.
  auto reader = [](void* source, u32 offset, u32 amount, void* out) -> int {
    std::memcpy(out, static_cast<const char*>(source) + offset, amount);
    return TAVRIN_OK;
  };
  Cell m;
  ASSERT_EQ(tavrin3VdbeMemFromPayload(reader, payload, 10, 3, 4, m.get()), TAVRIN_OK);
  EXPECT_EQ(m->flags, MEM_Blob);
  EXPECT_EQ(bytesOf(m.get()), "3456");
  EXPECT_EQ(m->data[4], 0);
  // Bytes 8 to 10 would be needed, but the payload ends at byte 9.
  EXPECT_EQ(tavrin3VdbeMemFromPayload(reader, payload, 10, 8, 3, m.get()), TAVRIN_MALFORMED);
  EXPECT_EQ(tavrin3VdbeMemFromPayload(reader, payload, 10, 0xFFFFFFF0u, 0x20, m.get()), TAVRIN_MALFORMED);
}

}  // namespace
