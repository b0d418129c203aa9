/*
 * Checks the translation of text between UTF-8 and the two UTF-16 byte orders, with byte order
 * marks, character counts and aligned access around it. Table inputs are written as hex, loaded
 * into a Cell in a stated encoding, translated in place and turned back into hex for comparison.
 * The other tests hand raw bytes to the counting and copying helpers, or read a cell through
 * tavrin3ValueText.
 */
#include <gtest/gtest.h>

#include "vm/mem_testing.h"

namespace {

struct TranslateCase {
  const char* in;
  u8 from;
  u8 to;
  const char* out;
};

// The surrogate rows follow from U+1F600 - 0x10000 = 0xF600: the upper ten bits, 0x3D, give D83D
// and the lower ten, 0x200, give DE00. Little-endian output then swaps the bytes within a unit,
// not the units themselves.
const TranslateCase kTranslateCases[] = {
    {"41", TAVRIN_UTF8, TAVRIN_UTF16LE, "41 00"},
    {"E2 82 AC", TAVRIN_UTF8, TAVRIN_UTF16LE, "AC 20"},                  // U+20AC
    {"E2 82 AC", TAVRIN_UTF8, TAVRIN_UTF16BE, "20 AC"},
    {"F0 9F 98 80", TAVRIN_UTF8, TAVRIN_UTF16LE, "3D D8 00 DE"},        // U+1F600 as a surrogate pair
    {"F0 9F 98 80", TAVRIN_UTF8, TAVRIN_UTF16BE, "D8 3D DE 00"},
    {"ED A0 80", TAVRIN_UTF8, TAVRIN_UTF16LE, "FD FF"},                 // an encoded surrogate
    {"C0 80", TAVRIN_UTF8, TAVRIN_UTF16LE, "FD FF"},                    // overlong NUL
    {"EF BF BE 41", TAVRIN_UTF8, TAVRIN_UTF16LE, "FD FF 41 00"},        // U+FFFE
    {"F4 90 80 80", TAVRIN_UTF8, TAVRIN_UTF16LE, "FD FF"},              // beyond U+10FFFF
    {"80 41", TAVRIN_UTF8, TAVRIN_UTF16LE, "80 00 41 00"},              // a stray continuation byte
    {"41 C3", TAVRIN_UTF8, TAVRIN_UTF16LE, "41 00 FD FF"},              // a lead byte cut off
    {"3D D8 00 DE", TAVRIN_UTF16LE, TAVRIN_UTF8, "F0 9F 98 80"},
    {"D8 3D DE 00", TAVRIN_UTF16BE, TAVRIN_UTF8, "F0 9F 98 80"},
    {"3D D8 41 00", TAVRIN_UTF16LE, TAVRIN_UTF8, "F0 9F 91 81"},        // second unit taken unchecked
    {"41 00 3D D8", TAVRIN_UTF16LE, TAVRIN_UTF8, "41 ED A0 BD"},        // lone high surrogate at the end
    {"41 00 42", TAVRIN_UTF16LE, TAVRIN_UTF8, "41"},                    // odd byte dropped
    {"AC 20 E9 00", TAVRIN_UTF16LE, TAVRIN_UTF8, "E2 82 AC C3 A9"},
    {"41 00 AC 20", TAVRIN_UTF16LE, TAVRIN_UTF16BE, "00 41 20 AC"},
    {"", TAVRIN_UTF8, TAVRIN_UTF16LE, ""},
};

TEST(Translate, BetweenEncodings) {
  for (const TranslateCase& c : kTranslateCases) {
    // The casts matter because a u8 would be streamed as a character, not as a number.
    SCOPED_TRACE(testing::Message() << c.in << " from " << int(c.from) << " to " << int(c.to));
    Cell m;
    setText(m.get(), unhex(c.in), c.from);
    ASSERT_EQ(tavrin3VdbeMemTranslate(m.get(), c.to), TAVRIN_OK);
    EXPECT_EQ(m->encoding, c.to);
    EXPECT_EQ(hex(bytesOf(m.get())), c.out);
    // Has to hold before the next lines index past the text. UTF-16 needs two zero bytes after the
    // last unit, UTF-8 one, and the empty row needs them too.
    ASSERT_TRUE(m->flags & MEM_Terminated);
    EXPECT_EQ(m->data[m->length], 0);
    if (c.to != TAVRIN_UTF8) {
      EXPECT_EQ(m->data[m->length + 1], 0);
    }
  }
}

TEST(Translate, RoundTripOfValidText) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  for (u8 enc : {TAVRIN_UTF16LE, TAVRIN_UTF16BE}) {
    Cell m;
    setText(m.get(), text);
    ASSERT_EQ(tavrin3VdbeMemTranslate(m.get(), enc), TAVRIN_OK);
    EXPECT_EQ(m->length, 12);  // a, e-acute, euro: one unit each; the emoji two; z one
    ASSERT_EQ(tavrin3VdbeMemTranslate(m.get(), TAVRIN_UTF8), TAVRIN_OK);
    EXPECT_EQ(bytesOf(m.get()), text);
  }
}

TEST(Translate, ByteOrderMarkNamesTheOrder) {
  struct Case {
    const char* in;
    u8 declared;
    u8 encoding;
    const char* bytes;
  };
  const Case cases[] = {
      {"FE FF 00 41", TAVRIN_UTF16LE, TAVRIN_UTF16BE, "00 41"},
      {"FF FE 41 00", TAVRIN_UTF16BE, TAVRIN_UTF16LE, "41 00"},
      {"FF FE", TAVRIN_UTF16LE, TAVRIN_UTF16LE, ""},
      {"41 00", TAVRIN_UTF16LE, TAVRIN_UTF16LE, "41 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Declared before the cell, so the bytes passed as TAVRIN_STATIC outlive it.
    const std::string in = unhex(c.in);
    Cell m;
    ASSERT_EQ(tavrin3VdbeMemSetStr(m.get(), in.data(), static_cast<i64>(in.size()), c.declared, TAVRIN_STATIC),
              TAVRIN_OK);
    // A mark beats the declared order and is cut from the stored bytes, so a lone mark leaves
    // empty text. Without a mark the declared order stands.
    EXPECT_EQ(m->encoding, c.encoding);
    EXPECT_EQ(hex(bytesOf(m.get())), c.bytes);
  }
}

TEST(Translate, CharacterCounts) {
  EXPECT_EQ(tavrin3Utf8CharLen("a\xC3\xA9\xF0\x9F\x98\x80", -1), 3);
  // Three bytes cover "a" and the two-byte e-acute, so the emoji is not counted; -1 above runs to
  // the terminator.
  EXPECT_EQ(tavrin3Utf8CharLen("a\xC3\xA9\xF0\x9F\x98\x80", 3), 2);
  const std::string le = unhex("41 00 3D D8 00 DE 42 00");
  // Two characters take 2 + 4 bytes, as a surrogate pair counts as one character. Asking for nine
  // stops at the 8 bytes given.
  EXPECT_EQ(tavrin3Utf16ByteLen(le.data(), 8, 2), 6);
  EXPECT_EQ(tavrin3Utf16ByteLen(le.data(), 8, 9), 8);
}

TEST(Translate, Utf16ToUtf8Copy) {
  const std::string le = unhex("FF FE 68 00 E9 00");
  // The bytes start with a little-endian mark though big-endian is asked for. The returned string
  // belongs to the caller.
  char* z = tavrin3Utf16to8(nullptr, le.data(), static_cast<int>(le.size()), TAVRIN_UTF16BE);
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(z, "h\xC3\xA9");
  tavrin3_free(z);
}

}  // namespace

namespace {

TEST(Translate, AlignedUtf16IsMovedToAnEvenAddress) {
  // An 8-aligned array makes buffer + 1 odd. From there the units are A, B and a zero unit, which
  // ends the text at 4 bytes.
  alignas(8) char buffer[8] = {'x', 'A', 0, 'B', 0, 0, 0, 0};
  Cell m;
  ASSERT_EQ(tavrin3VdbeMemSetStr(m.get(), buffer + 1, -1, TAVRIN_UTF16LE, TAVRIN_STATIC), TAVRIN_OK);
  const void* plain = tavrin3ValueText(m.get(), TAVRIN_UTF16LE);
  EXPECT_EQ(plain, buffer + 1);  // already in the right encoding: handed out where it is
  const void* aligned = tavrin3ValueText(m.get(), TAVRIN_UTF16LE | TAVRIN_UTF16_ALIGNED_BIT);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) & 1, 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(aligned), 4), std::string("A\0B\0", 4));
}

}  // namespace
