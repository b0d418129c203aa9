/*
 * Checks how memory cells take over, share, copy and grow their bytes, and how conversions behave
 * when an allocation fails. The storage tests compare flags, pointers and a release counter; their
 * cells release themselves at the end of a scope, so the final count is read after the block
 * closes. The out-of-memory test holds a table of small operations, each returning a result code,
 * and runs them one by one under the fault-injecting allocator.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "api/connection.h"
#include "sql/parse_ctx.h"
#include "test/support/fault_malloc.h"
#include "vm/coll_seq.h"
#include "vm/func_context.h"
#include "vm/mem_testing.h"
#include "vm/record.h"

namespace {

// Shared by the tests here, so each test that counts releases starts by resetting it.
int released = 0;
void countRelease(void*) { released++; }

TEST(MemStorage, DestructorSelectsOwnership) {
  released = 0;
  char text[] = "hello";
  {
    Cell s;
    ASSERT_EQ(tavrin3VdbeMemSetStr(s.get(), text, -1, TAVRIN_UTF8, TAVRIN_STATIC), TAVRIN_OK);
    EXPECT_EQ(s->flags, MEM_Text | MEM_Terminated | MEM_Static);
    EXPECT_EQ(s->data, text);
    EXPECT_EQ(s->length, 5);

    Cell t;
    ASSERT_EQ(tavrin3VdbeMemSetStr(t.get(), text, 4, TAVRIN_UTF8, TAVRIN_TRANSIENT), TAVRIN_OK);
    // An explicit length gives no promise of a terminator, so MEM_Terminated stays off, unlike for
    // the scanned text above.
    EXPECT_EQ(t->flags, MEM_Text);
    EXPECT_EQ(t->data, t->allocation);
    EXPECT_GE(t->allocSize, 32);  // small copies get a reusable buffer
    EXPECT_EQ(bytesOf(t.get()), "hell");

    Cell d;
    ASSERT_EQ(tavrin3VdbeMemSetStr(d.get(), text, 5, TAVRIN_UTF8, countRelease), TAVRIN_OK);
    EXPECT_EQ(d->flags, MEM_Text | MEM_Dynamic);
    setInt(d.get(), 1);  // a new value releases the old one
    EXPECT_EQ(released, 1);
    // This value is left for the cell's destructor, which adds the second release counted after
    // the block.
    ASSERT_EQ(tavrin3VdbeMemSetStr(d.get(), text, 5, TAVRIN_UTF8, countRelease), TAVRIN_OK);

    Cell a;
    // The cell has no connection and will free the block with a null one, so the block is
    // allocated the same way.
    char* adopted = static_cast<char*>(tavrin3DbMallocRaw(nullptr, 10));
    ASSERT_NE(adopted, nullptr);
    // Eight bytes take in the terminating zero, which the scan for length -1 needs.
    std::memcpy(adopted, "adopted", 8);
    ASSERT_EQ(tavrin3VdbeMemSetStr(a.get(), adopted, -1, TAVRIN_UTF8, TAVRIN_DYNAMIC), TAVRIN_OK);
    EXPECT_EQ(a->allocation, adopted);  // freed by the cell, like its own buffer
    EXPECT_EQ(a->flags, MEM_Text | MEM_Terminated);

    Cell blob;
    ASSERT_EQ(tavrin3VdbeMemSetStr(blob.get(), text, 3, 0, TAVRIN_TRANSIENT), TAVRIN_OK);
    EXPECT_EQ(blob->flags, MEM_Blob);
    Cell null;
    // The earlier value shows that a null pointer turns the cell to NULL, whatever length is
    // passed.
    setInt(null.get(), 3);
    ASSERT_EQ(tavrin3VdbeMemSetStr(null.get(), nullptr, 3, TAVRIN_UTF8, TAVRIN_TRANSIENT), TAVRIN_OK);
    EXPECT_EQ(null->flags, MEM_Null);
  }
  EXPECT_EQ(released, 2);
}

TEST(MemStorage, LengthLimitReleasesTheValue) {
  released = 0;
  tavrin3_db db{};
  db.limits[TAVRIN_LIMIT_LENGTH] = 4;
  char text[] = "hello";
  Cell m(&db);
  EXPECT_EQ(tavrin3VdbeMemSetStr(m.get(), text, 5, TAVRIN_UTF8, countRelease), TAVRIN_TOO_BIG);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(m->flags, MEM_Null);
  EXPECT_EQ(tavrin3VdbeMemSetStr(m.get(), text, -1, TAVRIN_UTF8, TAVRIN_TRANSIENT), TAVRIN_TOO_BIG);
  char* adopted = static_cast<char*>(tavrin3DbMallocRaw(&db, 8));
  ASSERT_NE(adopted, nullptr);
  std::memcpy(adopted, "toolong", 8);
  EXPECT_EQ(tavrin3VdbeMemSetStr(m.get(), adopted, -1, TAVRIN_UTF8, TAVRIN_DYNAMIC), TAVRIN_TOO_BIG);  // freed
  // A length equal to the limit is accepted.
  EXPECT_EQ(tavrin3VdbeMemSetStr(m.get(), text, 4, TAVRIN_UTF8, TAVRIN_TRANSIENT), TAVRIN_OK);
  // A running compilation is told.
  Parse parse{};
  db.parse = &parse;
  EXPECT_EQ(tavrin3VdbeMemSetStr(m.get(), text, 5, TAVRIN_UTF8, TAVRIN_STATIC), TAVRIN_TOO_BIG);
  EXPECT_EQ(parse.rc, TAVRIN_TOO_BIG);
  EXPECT_EQ(parse.nErr, 1);
  // The Parse object is destroyed before the cell and the connection, so the pointer to it must
  // not stay behind.
  db.parse = nullptr;
}

TEST(MemStorage, CopiesShareOrOwn) {
  Cell src, shallow, deep, moved;
  setText(src.get(), "some text");
  tavrin3VdbeMemShallowCopy(shallow.get(), src.get(), MEM_Ephemeral);
  EXPECT_EQ(shallow->data, src->data);
  EXPECT_TRUE(shallow->flags & MEM_Ephemeral);
  ASSERT_EQ(tavrin3VdbeMemCopy(deep.get(), src.get()), TAVRIN_OK);
  EXPECT_NE(deep->data, src->data);
  EXPECT_FALSE(deep->flags & MEM_Ephemeral);
  EXPECT_EQ(bytesOf(deep.get()), "some text");
  char* buffer = src->allocation;
  // The bytes stay at the same address and change owner, so shallow still points to live memory;
  // being ephemeral, it frees nothing.
  tavrin3VdbeMemMove(moved.get(), src.get());
  EXPECT_EQ(moved->allocation, buffer);
  EXPECT_EQ(src->flags, MEM_Null);
  EXPECT_EQ(src->allocSize, 0);

  // A copy keeps a zero tail as a count.
  Cell zeros, copy;
  tavrin3VdbeMemSetZeroBlob(zeros.get(), 1000000);
  ASSERT_EQ(tavrin3VdbeMemCopy(copy.get(), zeros.get()), TAVRIN_OK);
  EXPECT_EQ(copy->flags & MEM_ZeroTail, MEM_ZeroTail);
  EXPECT_EQ(copy->numeric.zeroCount, 1000000);
  // Length 0 plus three terminator bytes asks for 3, which is raised to 32, far from a million.
  EXPECT_LT(copy->allocSize, 1000);
}

TEST(MemStorage, GrowPreservesOrDiscards) {
  Cell m;
  setText(m.get(), "abc");
  // The text sits in the cell's own buffer, so this takes the reallocating path; the static text
  // below takes the copying one.
  ASSERT_EQ(tavrin3VdbeMemGrow(m.get(), 4000, true), TAVRIN_OK);
  EXPECT_GE(m->allocSize, 4000);
  EXPECT_EQ(bytesOf(m.get()), "abc");
  char stat[] = "static";
  ASSERT_EQ(tavrin3VdbeMemSetStr(m.get(), stat, 6, TAVRIN_UTF8, TAVRIN_STATIC), TAVRIN_OK);
  ASSERT_EQ(tavrin3VdbeMemMakeWriteable(m.get()), TAVRIN_OK);
  EXPECT_EQ(m->data, m->allocation);
  EXPECT_EQ(m->flags & (MEM_Static | MEM_Terminated), MEM_Terminated);
  // Reading up to a zero byte works because the copy added a terminator, which the source's
  // explicit length did not promise.
  EXPECT_EQ(std::string(m->data), "static");
}

// Out-of-memory proofs: every allocating conversion fails cleanly at each possible allocation.
int collAny(void* calls, int n1, const void* p1, int n2, const void* p2) {
  ++*static_cast<int*>(calls);
  const int n = n1 < n2 ? n1 : n2;
  const int c = n ? std::memcmp(p1, p2, static_cast<size_t>(n)) : 0;
  return c ? c : n1 - n2;
}

// Entries that inspect their outcome return TAVRIN_ERROR when it is wrong, which keeps a bad
// result distinct from a failed allocation.
TEST(MemOutOfMemory, ConversionsFailCleanly) {
  const std::vector<std::pair<const char*, std::function<int()>>> ops = {
      {"transient copy",
       [] {
         Cell m;
         return tavrin3VdbeMemSetStr(m.get(), "some text", -1, TAVRIN_UTF8, TAVRIN_TRANSIENT);
       }},
      {"translate there and back",
       [] {
         Cell m;
         if (int rc = tavrin3VdbeMemSetStr(m.get(), "h\xC3\xA9llo", -1, TAVRIN_UTF8, TAVRIN_STATIC)) return rc;
         if (int rc = tavrin3VdbeMemTranslate(m.get(), TAVRIN_UTF16BE)) return rc;
         if (int rc = tavrin3VdbeMemTranslate(m.get(), TAVRIN_UTF16LE)) return rc;
         if (int rc = tavrin3VdbeMemTranslate(m.get(), TAVRIN_UTF8)) return rc;
         // The accented letter takes two bytes in UTF-8 and one unit in UTF-16, so the text goes
         // from 6 bytes to 10 and back.
         return bytesOf(m.get()) == "h\xC3\xA9llo" ? TAVRIN_OK : TAVRIN_ERROR;
       }},
      {"render a real as UTF-16",
       [] {
         Cell m;
         setReal(m.get(), 2.5);
         const void* p = tavrin3_value_text16(m.get());
         if (!p) return TAVRIN_NO_MEMORY;
         // The text "2.5" is three characters, hence 6 bytes.
         return m->length == 6 ? TAVRIN_OK : TAVRIN_ERROR;
       }},
      {"cast to text",
       [] {
         Cell m;
         setInt(m.get(), 123456);
         return tavrin3VdbeMemCast(m.get(), TAVRIN_AFF_TEXT, TAVRIN_UTF16LE);
       }},
      {"expand a zero blob",
       [] {
         Cell m;
         tavrin3VdbeMemSetZeroBlob(m.get(), 100);
         return tavrin3_value_blob(m.get()) ? TAVRIN_OK : TAVRIN_NO_MEMORY;
       }},
      {"record with an expanded zero blob",
       [] {
         Mem f[3];
         for (Mem& m : f) tavrin3VdbeMemInit(&m, nullptr, MEM_Null);
         // Non-empty text follows this field, so the record builder has to write the zeros out
         // instead of carrying the count.
         tavrin3VdbeMemSetZeroBlob(&f[0], 50);
         if (int rc = tavrin3VdbeMemSetStr(&f[1], "text", 4, TAVRIN_UTF8, TAVRIN_STATIC)) return rc;
         setInt(&f[2], 7);
         Cell out;
         const int rc = tavrin3VdbeMakeRecord(f, 3, nullptr, 4, 1000, out.get());
         // These are bare cells, not Cell objects, so they are released here on failure as well.
         for (Mem& m : f) tavrin3VdbeMemRelease(&m);
         return rc;
       }},
      {"record rendering a number for a text column",
       [] {
         Mem f[2];
         for (Mem& m : f) tavrin3VdbeMemInit(&m, nullptr, MEM_Null);
         setReal(&f[0], 0.25);
         setInt(&f[1], -3);
         Cell out;
         const int rc = tavrin3VdbeMakeRecord(f, 2, "BB", 4, 1000, out.get());
         // The header is 3 bytes: its size 3, then 0x15 = 21 for text of 4 bytes (4 * 2 + 13) and
         // 0x11 = 17 for text of 2.
         const bool ok = rc != TAVRIN_OK || bytesOf(out.get()) == "\x03\x15\x11" "0.25-3";
         for (Mem& m : f) tavrin3VdbeMemRelease(&m);
         return ok ? rc : TAVRIN_ERROR;
       }},
      {"duplicate a value",
       [] {
         Cell m;
         if (int rc = tavrin3VdbeMemSetStr(m.get(), "dup me", -1, TAVRIN_UTF8, TAVRIN_STATIC)) return rc;
         tavrin3_value* d = tavrin3_value_dup(m.get());
         if (!d) return TAVRIN_NO_MEMORY;
         tavrin3_value_free(d);
         return TAVRIN_OK;
       }},
      {"compare through a UTF-16 collation",
       [] {
         int calls = 0;
         CollSeq coll{const_cast<char*>("X"), TAVRIN_UTF16LE, &calls, collAny, nullptr};
         Cell a, b;
         if (int rc = tavrin3VdbeMemSetStr(a.get(), "abc", -1, TAVRIN_UTF8, TAVRIN_STATIC)) return rc;
         if (int rc = tavrin3VdbeMemSetStr(b.get(), "abd", -1, TAVRIN_UTF8, TAVRIN_STATIC)) return rc;
         const int c = tavrin3MemCompare(a.get(), b.get(), &coll);
         // No call means that the conversion to UTF-16 failed before the collation was reached;
         // the comparison must then report equality.
         if (calls == 0) return c == 0 ? TAVRIN_NO_MEMORY : TAVRIN_ERROR;
         return c < 0 ? TAVRIN_OK : TAVRIN_ERROR;
       }},
      {"result text in the function's encoding",
       [] {
         Cell result;
         tavrin3_context ctx{};
         ctx.result = result.get();
         ctx.encoding = TAVRIN_UTF16BE;
         tavrin3_result_text(&ctx, "converted", -1, TAVRIN_STATIC);
         if (ctx.errorState == TAVRIN_NO_MEMORY) return result->flags == MEM_Null ? TAVRIN_NO_MEMORY : TAVRIN_ERROR;
         // Nine characters at two bytes each make 18.
         return ctx.errorState == 0 && result->length == 18 ? TAVRIN_OK : TAVRIN_ERROR;
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_GT(fault_malloc::runUntilSuccess(op), 1);
  }
}

}  // namespace
