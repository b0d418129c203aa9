/*
 * Exercises the exported value readers, tavrin3_value_dup, the result setters, aggregate state and
 * auxiliary data. Reader tests work on bare cells, while setter tests build a Call, which wires a
 * tavrin3_context to a result cell, an accumulator, a function definition and a Vdbe. A setter
 * writes into the result cell and reports trouble in ctx.errorState, and the tests then read both
 * back. Destructor and finalizer calls are tallied in shared counters that have to be zeroed at
 * the start of a test. Inner scopes end a Call early so that the release of its cells can be
 * checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "api/connection.h"
#include "core/malloc.h"
#include "vm/func_context.h"
#include "vm/mem_testing.h"
#include "vm/vdbe.h"

namespace {

// The rows fix the precedence among type bits. MEM_Null wins over an integer, MEM_Real over text,
// but text over a lone MEM_IntReal. With no type bits at all the answer is TAVRIN_BLOB.
TEST(ValueType, TableOfTypeBits) {
  struct Case {
    u16 flags;
    int type;
  };
  const Case cases[] = {
      {MEM_Null, TAVRIN_NULL},
      {MEM_Null | MEM_Int, TAVRIN_NULL},
      {MEM_Int, TAVRIN_INTEGER},
      {MEM_Int | MEM_Text, TAVRIN_INTEGER},
      {MEM_Int | MEM_Blob, TAVRIN_INTEGER},
      {MEM_Int | MEM_IntReal, TAVRIN_FLOAT},
      {MEM_Real, TAVRIN_FLOAT},
      {MEM_Real | MEM_Text, TAVRIN_FLOAT},
      {MEM_IntReal, TAVRIN_FLOAT},
      {MEM_IntReal | MEM_Text, TAVRIN_TEXT},
      {MEM_IntReal | MEM_Text | MEM_Blob, TAVRIN_TEXT},
      {MEM_IntReal | MEM_Blob, TAVRIN_FLOAT},
      {MEM_Text, TAVRIN_TEXT},
      {MEM_Text | MEM_Blob, TAVRIN_TEXT},
      {MEM_Blob, TAVRIN_BLOB},
      {0, TAVRIN_BLOB},
      {MEM_Text | MEM_Terminated | MEM_Static, TAVRIN_TEXT},  // storage bits do not matter
  };
  for (const Case& c : cases) {
    // A bare Mem is enough, as the type depends on the flags alone and nothing here has to be
    // released.
    Mem m{};
    m.flags = c.flags;
    EXPECT_EQ(tavrin3_value_type(&m), c.type) << std::hex << c.flags;
  }
}

TEST(ValueReaders, NumericTypeConvertsTextWithoutNarrowing) {
  struct Case {
    const char* text;
    int type;
  };
  // "1.0" has an integral value yet stays a float, and surrounding spaces are accepted. "12abc" is
  // numeric just in its prefix, so it is left as text.
  for (const Case& c : {Case{"12", TAVRIN_INTEGER}, Case{"1.0", TAVRIN_FLOAT}, Case{" 2e3 ", TAVRIN_FLOAT},
                        Case{"abc", TAVRIN_TEXT}, Case{"12abc", TAVRIN_TEXT}}) {
    Cell m;
    setText(m.get(), c.text);
    EXPECT_EQ(tavrin3_value_numeric_type(m.get()), c.type) << c.text;
    EXPECT_EQ(tavrin3_value_type(m.get()), c.type) << c.text;  // the cell keeps the conversion
  }
}

TEST(ValueReaders, TextBlobAndBytes) {
  Cell n;
  EXPECT_EQ(tavrin3_value_text(n.get()), nullptr);
  EXPECT_EQ(tavrin3_value_bytes(n.get()), 0);
  EXPECT_EQ(tavrin3_value_blob(n.get()), nullptr);

  Cell i;
  setInt(i.get(), -42);
  EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_value_text(i.get())), "-42");
  // Three characters at two bytes each. Making the text has not cost the cell its number, as the
  // next line shows.
  EXPECT_EQ(tavrin3_value_bytes16(i.get()), 6);
  EXPECT_EQ(tavrin3_value_int(i.get()), -42);

  Cell z;
  tavrin3VdbeMemSetZeroBlob(z.get(), 3);
  EXPECT_EQ(tavrin3_value_bytes(z.get()), 3);  // counted without being expanded
  EXPECT_TRUE(z->flags & MEM_ZeroTail);
  // Asking for the address forces the three zero bytes into memory, which clears the zero-tail
  // flag that counting left in place.
  const auto* p = static_cast<const char*>(tavrin3_value_blob(z.get()));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 3), std::string(3, '\0'));
  EXPECT_FALSE(z->flags & MEM_ZeroTail);

  Cell empty;
  setBlob(empty.get(), "");
  EXPECT_EQ(tavrin3_value_blob(empty.get()), nullptr);

  Cell t;
  setText(t.get(), "h\xC3\xA9");
  // The reads below share one cell, and a change of encoding rewrites it, so their order matters:
  // the encoding check sees what the big-endian read left behind. The final UTF-8 read shows that
  // no text was lost on the way.
  EXPECT_EQ(tavrin3_value_bytes(t.get()), 3);
  EXPECT_EQ(tavrin3_value_bytes16(t.get()), 4);
  const auto* le = static_cast<const unsigned char*>(tavrin3_value_text16le(t.get()));
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(le), 4), std::string("h\0\xE9\0", 4));
  const auto* be = static_cast<const unsigned char*>(tavrin3_value_text16be(t.get()));
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(be), 4), std::string("\0h\0\xE9", 4));
  EXPECT_EQ(tavrin3_value_encoding(t.get()), TAVRIN_UTF16BE);
  EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_value_text(t.get())), "h\xC3\xA9");
}

// The flag readers on each kind of cell: type, no-change marker, bound parameter, subtype.
TEST(ValueReaders, FlagReaders) {
  // The expectations sit in the order type, nochange, frombind, subtype. A pointer value is a NULL
  // by type but still shows its marker subtype.
  struct Case {
    const char* what;
    std::function<void(Mem*)> make;
    int type, nochange, frombind;
    unsigned subtype;
  };
  // Static storage lets the pointer-value lambda below name it without a capture.
  static int thing;
  const Case cases[] = {
      {"NULL", [](Mem* m) { tavrin3VdbeMemSetNull(m); }, TAVRIN_NULL, 0, 0, 0},
      {"no-change marker", [](Mem* m) { tavrin3VdbeMemSetNoChange(m); }, TAVRIN_NULL, 1, 0, 0},
      {"zeroblob(3)", [](Mem* m) { tavrin3VdbeMemSetZeroBlob(m, 3); }, TAVRIN_BLOB, 0, 0, 0},
      {"bound integer",
       [](Mem* m) {
         setInt(m, 4);
         m->flags |= MEM_FromBind;
       },
       TAVRIN_INTEGER, 0, 1, 0},
      {"bound NULL",
       [](Mem* m) {
         tavrin3VdbeMemSetNull(m);
         m->flags |= MEM_FromBind;
       },
       TAVRIN_NULL, 0, 1, 0},
      {"text with subtype",
       [](Mem* m) {
         setText(m, "j");
         m->subtype = 74;
         m->flags |= MEM_Subtype;
       },
       TAVRIN_TEXT, 0, 0, 74},
      {"stale subtype byte without the flag",
       [](Mem* m) {
         setText(m, "j");
         m->subtype = 74;
       },
       TAVRIN_TEXT, 0, 0, 0},
      {"pointer value", [](Mem* m) { tavrin3VdbeMemSetPointer(m, &thing, "t", nullptr); }, TAVRIN_NULL, 0, 0, 112},
  };
  for (const Case& c : cases) {
    Cell m;
    // A fresh cell per row keeps flags of one kind from leaking into the next.
    c.make(m.get());
    EXPECT_EQ(tavrin3_value_type(m.get()), c.type) << c.what;
    EXPECT_EQ(tavrin3_value_nochange(m.get()), c.nochange) << c.what;
    EXPECT_EQ(tavrin3_value_frombind(m.get()), c.frombind) << c.what;
    EXPECT_EQ(tavrin3_value_subtype(m.get()), c.subtype) << c.what;
  }
}

// Shared by the tests that pass countDestroy, so they reset it before use.
int destroyed = 0;
void countDestroy(void*) { destroyed++; }

// A context whose result cell and accumulator live in the test.
struct Call {
  // Member order matters: def is declared before the cells and so destroyed after them. An
  // accumulator released with live state can then still reach def.final.
  FunctionDef def{};
  Vdbe vdbe{};
  Cell result;
  Cell accumulator;
  tavrin3_context ctx{};
  // ctx keeps the addresses of the other members, so a Call must stay where it was built. Without
  // a connection the cells work with a null one.
  explicit Call(tavrin3_db* db = nullptr) : result(db), accumulator(db) {
    vdbe.connection = db;
    ctx.result = result.get();
    ctx.accumulator = accumulator.get();
    ctx.func = &def;
    ctx.vdbe = &vdbe;
    ctx.encoding = TAVRIN_UTF8;
  }
  // Runs before the members are destroyed, while vdbe is intact. The instruction -1 selects the
  // entries of all instructions, so data a test left behind is released here.
  ~Call() { tavrin3VdbeDeleteAuxData(vdbe.connection, &vdbe.auxData, -1, 0); }
};

TEST(PointerValues, TypedAndNotDuplicated) {
  destroyed = 0;
  int thing = 0;
  {
    Call call;
    tavrin3_result_pointer(&call.ctx, &thing, "thing", countDestroy);
    Mem* v = call.result.get();
    EXPECT_EQ(tavrin3_value_type(v), TAVRIN_NULL);
    // The name works as a type check: another name, or none, gets null and not the address.
    EXPECT_EQ(tavrin3_value_pointer(v, "thing"), &thing);
    EXPECT_EQ(tavrin3_value_pointer(v, "other"), nullptr);
    EXPECT_EQ(tavrin3_value_pointer(v, nullptr), nullptr);
    v->flags |= MEM_FromBind;  // a bound pointer is still a pointer
    EXPECT_EQ(tavrin3_value_pointer(v, "thing"), &thing);
    tavrin3_value* dup = tavrin3_value_dup(v);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(tavrin3_value_type(dup), TAVRIN_NULL);
    EXPECT_EQ(tavrin3_value_pointer(dup, "thing"), nullptr);
    tavrin3_value_free(dup);
    // Freeing the copy must not run the destructor, since the pointer still belongs to the result
    // cell.
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);  // released once, with the result cell
}

TEST(ValueDup, CopiesOwnBytes) {
  Cell m;
  std::string s = "payload";
  // TAVRIN_STATIC makes the cell refer to the bytes of s itself. Changing s below would therefore
  // show in the duplicate if it had kept that address.
  ASSERT_EQ(tavrin3VdbeMemSetStr(m.get(), s.data(), static_cast<i64>(s.size()), TAVRIN_UTF8, TAVRIN_STATIC),
            TAVRIN_OK);
  tavrin3_value* dup = tavrin3_value_dup(m.get());
  ASSERT_NE(dup, nullptr);
  s[0] = 'X';
  EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_value_text(dup)), "payload");
  // Without a connection the copy can be freed after the original's connection is gone.
  EXPECT_EQ(dup->connection, nullptr);
  tavrin3_value_free(dup);
  EXPECT_EQ(tavrin3_value_dup(nullptr), nullptr);
  tavrin3_value_free(nullptr);
}

TEST(ResultSetters, ValuesAndTheirEncoding) {
  Call call;
  // NaN has no counterpart among the values and is stored as NULL.
  tavrin3_result_double(&call.ctx, std::nan(""));
  EXPECT_EQ(tavrin3_value_type(call.result.get()), TAVRIN_NULL);
  tavrin3_result_int64(&call.ctx, TAVRIN_SMALLEST_INT64);
  EXPECT_EQ(tavrin3_value_int64(call.result.get()), TAVRIN_SMALLEST_INT64);
  tavrin3_result_zeroblob(&call.ctx, -5);
  // A negative size is taken as 0. Comparing the whole flag word also proves that nothing of the
  // integer set before remains.
  EXPECT_EQ(call.result->flags, MEM_Blob | MEM_ZeroTail);
  EXPECT_EQ(call.result->numeric.zeroCount, 0);
  tavrin3_result_subtype(&call.ctx, 0x1FF);
  // A subtype is one byte: 0x1FF keeps its low eight bits, 0xFF.
  EXPECT_EQ(tavrin3_value_subtype(call.result.get()), 0xFFu);

  // Text is given in UTF-8 but stored in the encoding of the context, so "ab" becomes four bytes.
  call.ctx.encoding = TAVRIN_UTF16LE;
  tavrin3_result_text(&call.ctx, "ab", -1, TAVRIN_STATIC);
  EXPECT_EQ(call.result->encoding, TAVRIN_UTF16LE);
  EXPECT_EQ(bytesOf(call.result.get()), std::string("a\0b\0", 4));
  call.ctx.encoding = TAVRIN_UTF8;
  // A big-endian mark, then "A", then a zero unit. The length -1 below relies on that last unit to
  // find the end.
  const char be[] = {'\xFE', '\xFF', 0, 'A', 0, 0};
  tavrin3_result_text16le(&call.ctx, be, -1, TAVRIN_TRANSIENT);  // the mark overrides the order asked for
  EXPECT_EQ(bytesOf(call.result.get()), "A");
  tavrin3_result_text64(&call.ctx, "xyz", 3, TAVRIN_TRANSIENT, TAVRIN_UTF8);
  EXPECT_EQ(bytesOf(call.result.get()), "xyz");
  Cell v;
  setBlob(v.get(), "blob");
  tavrin3_result_value(&call.ctx, v.get());
  EXPECT_EQ(bytesOf(call.result.get()), "blob");
  // Different addresses show that the blob was copied, so the result does not depend on v staying
  // alive.
  EXPECT_NE(call.result->data, v->data);
  EXPECT_EQ(call.ctx.errorState, 0);
}

TEST(ResultSetters, TooBigAndErrors) {
  struct Case {
    std::function<void(tavrin3_context*)> set;
    int errorState;
    const char* message;
  };
  static int released;
  released = 0;
  // It captures nothing, so it converts to the plain function pointer the setters take; that is
  // why released is static.
  auto release = [](void*) { released++; };
  // The oversized lengths come with a one-character string, so the refusal has to happen before
  // the bytes are read. Code 0 is recorded as -1, which keeps the call marked as failed.
  const Case cases[] = {
      {[&](tavrin3_context* c) { tavrin3_result_text64(c, "x", 0x80000000ULL, release, TAVRIN_UTF8); },
       TAVRIN_TOO_BIG, "string or blob too big"},
      {[&](tavrin3_context* c) { tavrin3_result_blob64(c, "x", 0x80000000ULL, release); }, TAVRIN_TOO_BIG,
       "string or blob too big"},
      {[](tavrin3_context* c) { (void)tavrin3_result_zeroblob64(c, 1000000001ULL); }, TAVRIN_TOO_BIG,
       "string or blob too big"},
      {[](tavrin3_context* c) { tavrin3_result_error(c, "bad thing", -1); }, TAVRIN_ERROR, "bad thing"},
      {[](tavrin3_context* c) { tavrin3_result_error(c, "bad thing", 3); }, TAVRIN_ERROR, "bad"},
      {[](tavrin3_context* c) { tavrin3_result_error16(c, "o\0k\0", 4); }, TAVRIN_ERROR, "ok"},
      {[](tavrin3_context* c) { tavrin3_result_error_code(c, TAVRIN_MALFORMED); }, TAVRIN_MALFORMED,
       tavrin3_errstr(TAVRIN_MALFORMED)},
      {[](tavrin3_context* c) { tavrin3_result_error_code(c, 0); }, -1, tavrin3_errstr(0)},
  };
  for (const Case& c : cases) {
    // Built anew per row, so that errorState and the result start out empty.
    Call call;
    c.set(&call.ctx);
    EXPECT_EQ(call.ctx.errorState, c.errorState) << c.message;
    EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_value_text(call.result.get())), c.message);
  }
  EXPECT_EQ(released, 2);  // refused values are released once

  // An error code keeps a message the function already set.
  Call call;
  tavrin3_result_error(&call.ctx, "mine", -1);
  // The later code replaces TAVRIN_ERROR in errorState while the text stays.
  tavrin3_result_error_code(&call.ctx, TAVRIN_RANGE);
  EXPECT_EQ(call.ctx.errorState, TAVRIN_RANGE);
  EXPECT_STREQ(reinterpret_cast<const char*>(tavrin3_value_text(call.result.get())), "mine");
}

TEST(ResultSetters, OutOfMemoryResult) {
  // Declared outside the inner scope because the cells of the Call refer to it until they are
  // released.
  tavrin3_db db{};
  db.encoding = TAVRIN_UTF8;
  db.limits[TAVRIN_LIMIT_LENGTH] = 1000;
  {
    Call call(&db);
    tavrin3_result_text(&call.ctx, "partial", -1, TAVRIN_TRANSIENT);
    // Drops the text already set, leaves NULL and marks the connection as out of memory.
    tavrin3_result_error_nomem(&call.ctx);
    EXPECT_EQ(call.ctx.errorState, TAVRIN_NO_MEMORY);
    EXPECT_EQ(tavrin3_value_type(call.result.get()), TAVRIN_NULL);
    EXPECT_EQ(db.mallocFailed, 1);
    EXPECT_EQ(tavrin3_context_db_handle(&call.ctx), &db);
  }
  // Resets the failure mark once the Call is gone.
  tavrin3OomClear(&db);
}

// A connection record with a small length limit; no files, nothing else in use.
struct SmallLimitDb {
  tavrin3_db db{};
  // The remaining fields are zero, which is enough for the setters used here.
  explicit SmallLimitDb(int limit) {
    db.encoding = TAVRIN_UTF8;
    db.limits[TAVRIN_LIMIT_LENGTH] = limit;
  }
};

TEST(ResultSetters, ConnectionLengthLimit) {
  SmallLimitDb conn(30);
  {
    Call call(&conn.db);
    // The limit is inclusive: 31 bytes are refused and 30 pass.
    tavrin3_result_text(&call.ctx, "0123456789012345678901234567890", -1, TAVRIN_TRANSIENT);  // 31 bytes
    EXPECT_EQ(call.ctx.errorState, TAVRIN_TOO_BIG);
    // Cleared by hand so that the following check reflects the next call alone.
    call.ctx.errorState = 0;
    tavrin3_result_text(&call.ctx, "012345678901234567890123456789", -1, TAVRIN_TRANSIENT);  // 30 bytes
    EXPECT_EQ(call.ctx.errorState, 0);
    // 20 UTF-8 bytes become 40 UTF-16 bytes: over the limit after translation.
    call.ctx.encoding = TAVRIN_UTF16LE;
    tavrin3_result_text(&call.ctx, "01234567890123456789", 20, TAVRIN_TRANSIENT);
    EXPECT_EQ(call.ctx.errorState, TAVRIN_TOO_BIG);
    // This setter also returns its code, and the return value is what is tested, since errorState
    // already holds the same error.
    EXPECT_EQ(tavrin3_result_zeroblob64(&call.ctx, 31), TAVRIN_TOO_BIG);
  }
  SmallLimitDb tiny(5);
  {
    // The limit is below the length of the message itself: the result is NULL.
    Call call(&tiny.db);
    tavrin3_result_error_toobig(&call.ctx);
    EXPECT_EQ(call.ctx.errorState, TAVRIN_TOO_BIG);
    EXPECT_EQ(tavrin3_value_type(call.result.get()), TAVRIN_NULL);
  }
}

int finalized = 0;
void countFinal(tavrin3_context* ctx) {
  finalized++;
  // Size 0 asks for existing state without creating it. The result -1 would thus mean that no
  // state was ever allocated.
  auto* state = static_cast<i64*>(tavrin3_aggregate_context(ctx, 0));
  tavrin3_result_int64(ctx, state ? *state : -1);
}

TEST(AggregateContext, AllocatedOnceAndFinalizedOnRelease) {
  finalized = 0;
  {
    Call call;
    call.def.final = countFinal;
    // Nothing has been allocated yet, so size 0 yields null. The next call allocates and zeroes
    // the state.
    EXPECT_EQ(tavrin3_aggregate_context(&call.ctx, 0), nullptr);
    auto* state = static_cast<i64*>(tavrin3_aggregate_context(&call.ctx, sizeof(i64)));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(*state, 0);
    *state = 41;
    // Once the state exists the size is ignored, and the same address comes back.
    EXPECT_EQ(tavrin3_aggregate_context(&call.ctx, 100), state);
    EXPECT_EQ(call.accumulator->flags, MEM_AggContext);
    // The accumulator records its function, which is how a plain release can find the finalizer.
    EXPECT_EQ(call.accumulator->numeric.def, &call.def);
    *state = 42;
    // The finalizer's result takes the place of the state in the accumulator. The cell then holds
    // the integer 42, so the later request allocates new state.
    EXPECT_EQ(tavrin3VdbeMemFinalize(call.accumulator.get(), &call.def), 0);
    EXPECT_EQ(finalized, 1);
    EXPECT_EQ(tavrin3_value_int64(call.accumulator.get()), 42);

    // An accumulator that is released without being finalized still runs the finalizer.
    ASSERT_NE(tavrin3_aggregate_context(&call.ctx, 8), nullptr);
  }
  EXPECT_EQ(finalized, 2);
}

TEST(AuxData, KeyedByInstructionAndArgument) {
  destroyed = 0;
  int a = 1, b = 2, c = 3;
  {
    Call call;
    call.ctx.instructionIndex = 7;
    EXPECT_EQ(tavrin3_get_auxdata(&call.ctx, 0), nullptr);
    tavrin3_set_auxdata(&call.ctx, 0, &a, countDestroy);
    // Storing data turns an errorState of 0 into -1, a signal to the caller and not an error of
    // the function.
    EXPECT_EQ(call.ctx.errorState, -1);
    EXPECT_EQ(tavrin3_get_auxdata(&call.ctx, 0), &a);
    call.ctx.errorState = 0;
    tavrin3_set_auxdata(&call.ctx, 0, &b, countDestroy);  // replaces, releasing the old one
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(call.ctx.errorState, -1);  // a replacement is reported to the caller as well
    EXPECT_EQ(tavrin3_get_auxdata(&call.ctx, 0), &b);
    call.ctx.errorState = TAVRIN_ERROR;
    tavrin3_set_auxdata(&call.ctx, 1, &c, countDestroy);
    EXPECT_EQ(call.ctx.errorState, TAVRIN_ERROR);  // an error the function reported stands
    // The address of c now sits under two keys. This entry has no destructor, so c is counted
    // once.
    tavrin3_set_auxdata(&call.ctx, -1, &c, nullptr);  // negative arguments ignore the instruction
    // Argument 0 was stored under instruction 7 and is not found from 8, unlike the entry with the
    // negative argument.
    call.ctx.instructionIndex = 8;
    EXPECT_EQ(tavrin3_get_auxdata(&call.ctx, 0), nullptr);
    EXPECT_EQ(tavrin3_get_auxdata(&call.ctx, -1), &c);
    // Argument 0 is constant (mask bit set): only argument 1's data goes.
    tavrin3VdbeDeleteAuxData(nullptr, &call.vdbe.auxData, 7, 0x1);
    EXPECT_EQ(destroyed, 2);
    call.ctx.instructionIndex = 7;
    EXPECT_EQ(tavrin3_get_auxdata(&call.ctx, 0), &b);
    EXPECT_EQ(tavrin3_get_auxdata(&call.ctx, 1), nullptr);
  }
  // The replaced a and the deleted c make two; b goes with the Call.
  EXPECT_EQ(destroyed, 3);
}

}  // namespace
