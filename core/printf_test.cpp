#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "api/connection.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "core/util.h"
#include "test/support/fault_malloc.h"
#include "test/support/library_restart.h"
#include "test/support/printf_values.h"

namespace {

// Formats with tavrin3_mprintf and hands back a std::string (the text is freed).
std::string F(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = tavrin3_vmprintf(format, ap);
  va_end(ap);
  EXPECT_NE(z, nullptr) << format;
  std::string s = z ? z : "<null>";
  tavrin3_free(z);
  return s;
}

struct Case {
  std::string want;
  std::string got;
};

void expectAll(std::initializer_list<Case> cases) {
  int row = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << "row " << row;
    row++;
  }
}

}  // namespace

TEST(Printf, Integers) {
  expectAll({
      {"-9223372036854775808", F("%lld", LLONG_MIN)},
      {"9223372036854775807", F("%lld", LLONG_MAX)},
      {"18446744073709551615", F("%llu", ULLONG_MAX)},
      {"-2147483648", F("%d", INT_MIN)},
      {"4294967295", F("%u", UINT_MAX)},
      {"   42|42   |-0042", F("%5d|%-5d|%05d", 42, 42, -42)},
      {"+5| 5| 5|+5", F("%+d|% d|%+ d|% +d", 5, 5, 5, 5)},
      {"007|0000000005", F("%.3d|%010.3d", 7, 5)},
      {"1,234,567|-1,234,567|123|1,234", F("%,d|%,d|%,d|%,d", 1234567, -1234567, 123, 1234)},
      {"-9,223,372,036,854,775,808", F("%,lld", LLONG_MIN)},
      {"1,000,000|123456|00,001,234", F("%,u|%,x|%,08d", 1000000u, 0x123456, 1234)},
      {"0|0xff|0XFF|010|10|deadbeef", F("%#x|%#x|%#X|%#o|%o|%x", 0, 255, 255, 8, 8, 0xdeadbeefu)},
      {"ffffffffffffffff", F("%llx", ~0ull)},
      {"ABCDEF|0xABCDEF", F("%p|%#p", (void*)0xabcdef, (void*)0xabcdef)},
      {"    1|1    |001|001|1", F("%*d|%*d|%.*d|%.*d|%*d", 5, 1, -5, 1, 3, 1, -3, 1, INT_MIN, 1)},
      {std::string(39, '0') + "1" + "|" + std::string(99, ' ') + "7", F("%.40d|%100d", 1, 7)},
      {"00,000,000,000,000,000,000,000,000,000,000,000,001", F("%,.38d", 1)},
  });
}

TEST(Printf, Ordinals) {
  expectAll({
      {"1st 2nd 3rd 4th 11th 12th 13th 21st 112th",
       F("%r %r %r %r %r %r %r %r %r", 1, 2, 3, 4, 11, 12, 13, 21, 112)},
      {"0th 101st 111th 1001st -1st", F("%r %r %r %,r %r", 0, 101, 111, 1001, -1)},
      {"  2nd|2nd  ", F("%5r|%-5r", 2, 2)},
  });
}

TEST(Printf, Reals) {
  const double inf = HUGE_VAL, nan = std::nan("");
  expectAll({
      {"1.000000|3.14|      3.14|3.14      |-000003.14|+2.0",
       F("%f|%.2f|%10.2f|%-10.2f|%010.2f|%+.1f", 1.0, 3.14159, 3.14159, 3.14159, -3.14159, 2.0)},
      {"1.001", F("%.3f", 1.0005)},  // stored as 1.000499999...: the small boost rounds it up
      {"2.68", F("%.2f", 2.675)},
      {"1|3|2.|2.0|1.5|1.5e+00", F("%.0f|%.0f|%#.0f|%!.0f|%!f|%!e", 0.5, 2.5, 2.0, 2.0, 1.5, 1.5)},
      {"100000|1e+06|1.0|0.0001|1e-05|0",
       F("%g|%g|%!.3g|%g|%g|%g", 100000.0, 1000000.0, 1.0, 0.0001, 0.00001, 0.0)},
      {"0.000000e+00|1.234568e+04|1.000000E-300|1E-10|1.00000",
       F("%e|%e|%E|%G|%#g", 0.0, 12345.678, 1e-300, 1e-10, 1.0)},
      {"0.000000|-1.500000", F("%f|%f", -0.0, -1.5)},
      {"Inf|+Inf|-Inf| Inf|Inf|-Inf|       Inf|      +Inf",
       F("%f|%+f|%f|% f|%e|%g|%10f|%+010.3g", inf, inf, -inf, inf, inf, -inf, inf, inf)},
      {"NaN|  NaN|NaN", F("%f|%5f|%+e", nan, nan, nan)},
      {"1.797693134862316e+308|4.940656458412465e-324", F("%.15e|%.15e", DBL_MAX, 5e-324)},
      {"1" + std::string(300, '0') + ".000000", F("%f", 1e300)},
      {"10000000000000000525047602" + std::string(275, '0') + ".0", F("%!.0f", 1e300)},
  });
}

// Up to 16 significant digits normally and 26 with "!"; beyond that the exact digits of the stored
// double must come out, which takes quadruple-precision arithmetic.
TEST(Printf, RealDigits) {
  expectAll({
      {"0.10000000000000000000", F("%.20f", 0.1)},
      {"0.10000000000000000555", F("%!.20f", 0.1)},
      {"0.1|0.1|0.10000000000000001", F("%.15g|%.17g|%!.17g", 0.1, 0.1, 0.1)},
      {"0.1000000000000000055511151", F("%!.25g", 0.1)},
      {"0.3333333333333333148296163", F("%!.25g", 1.0 / 3)},
      {"0.2999999999999999888977698", F("%!.25g", 0.3)},
      {"0.0009765625", F("%!.25g", 0.0009765625)},
      {"99999999999999991611392.0", F("%!.25g", 1e23)},
      {"123456789.1234567910432816", F("%!.25g", 123456789.123456789)},
      {"1180591620717411303424.0", F("%!.25g", 1180591620717411303424.0)},
      {"4.940656458412465441765688e-324", F("%!.25g", 5e-324)},
      // Precisions of 4096 and more round at their own place too.
      {"0.1" + std::string(4099, '0'), F("%.4100f", 0.1)},
      {"0.3333333333333333" + std::string(9984, '0'), F("%.10000f", 1.0 / 3)},
      {"1.797693134862315708145274e+308", F("%!.25g", DBL_MAX)},
  });
}

// Rounded digits agree with the C library wherever the decimal expansion is not a near-tie, and
// 17 significant digits read back to the same double.
TEST(Printf, RandomRealsRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; i++) {
    u64 bits = rng();
    double d;
    memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    // An exact tie at the 19th digit rounds up here (the C library rounds to even): skip those.
    char exact[80];
    snprintf(exact, sizeof exact, "%.50e", std::fabs(d));
    std::string rest(exact + 19, strchr(exact, 'e'));
    if (rest.find_first_not_of('0', 1) == std::string::npos && rest[0] == '5') continue;
    char libc[64];
    snprintf(libc, sizeof libc, "%.17e", d);
    // "!" drops the mantissa's trailing zeros (keeping one digit after the point).
    std::string want = libc;
    size_t e = want.find('e');
    size_t cut = want.find_last_not_of('0', e - 1);
    want.erase(cut + 1, e - cut - 1);
    if (want[cut] == '.') want.insert(cut + 1, "0");
    ASSERT_EQ(F("%!.17e", d), want) << bits;
    std::string g = F("%!.17g", d);
    double back;
    ASSERT_GT(tavrin3AtoF(g.c_str(), &back, (int)g.size(), kEncUtf8), 0) << g;
    ASSERT_EQ(memcmp(&back, &d, sizeof d), 0) << g;
  }
}

// 19-digit integers survive text -> i64 -> text unchanged.
TEST(Printf, NineteenDigitIntegersRoundTrip) {
  std::mt19937_64 rng(19);
  std::vector<std::string> texts = {"9223372036854775807", "-9223372036854775808", "1000000000000000000",
                                    "-1000000000000000001"};
  for (int i = 0; i < 2000; i++) {
    u64 v = 1000000000000000000ull + rng() % 8223372036854775807ull;
    texts.push_back((i & 1 ? "-" : "") + std::to_string(v));
  }
  for (const std::string& t : texts) {
    i64 v;
    ASSERT_EQ(tavrin3Atoi64(t.c_str(), &v, (int)t.size(), kEncUtf8), 0) << t;
    EXPECT_EQ(F("%lld", (long long)v), t);
  }
}

TEST(Printf, Strings) {
  expectAll({
      {"abc||ab|   ab|ab   |", F("%s|%s|%.2s|%5s|%-5s|", "abc", (char*)nullptr, "abc", "ab", "ab")},
      {"\xc3\xa4\xc3\xb6", F("%!.2s", "\xc3\xa4\xc3\xb6x")},
      {"\xc3\xa4", F("%.2s", "\xc3\xa4\xc3\xb6x")},
      {"    \xc3\xa4|   \xc3\xa4", F("%!5s|%5s", "\xc3\xa4", "\xc3\xa4")},
      {"it''s|'it''s'|NULL|(NULL)|a\"\"b|(NULL)|''",
       F("%q|%Q|%Q|%q|%w|%w|%Q", "it's", "it's", (char*)nullptr, (char*)nullptr, "a\"b", (char*)nullptr, "")},
      {"a''b|'don''t'", F("%.3q|%Q", "a'bcd", "don't")},
      {std::string(200, '\''), F("%q", std::string(100, '\'').c_str())},
      {"'" + std::string(100, 'x') + "'", F("%Q", std::string(100, 'x').c_str())},
      {"\xc3\xa4''x ", F("%!.3q ", "\xc3\xa4'xy")},
      {" \xc3\xa4\xc3\xa4|  'x'|\xc3\xa4    ", F("%!5q|%5Q|%-!6w", "\xc3\xa4\xc3\xa4", "x", "\xc3\xa4")},
  });
}

TEST(Printf, Characters) {
  expectAll({
      {"x|  xxx|xxx  |", F("%c|%5.3c|%-5.3c|", 'x', 'x', 'x')},
      {"\xc3\xa4|\xe2\x82\xac|\xf0\x9f\x98\x80", F("%c|%c|%c", 0xe4, 0x20ac, 0x1f600)},
      {"  \xc3\xa4", F("%3c", 0xe4)},
      {"yyyyyyyyyy|" + std::string(100, '-'), F("%.10c|%.100c", 'y', '-')},
      {"\xc3\xa4\xc3\xa4\xc3\xa4", F("%.3c", 0xe4)},
  });
}

TEST(Printf, PercentCountAndStops) {
  int n = -1;
  expectAll({
      {"100%|    %", F("100%%|%5%")},
      {"abc%", F("abc%")},
      {"ab", F("ab%ycd", 1)},
      {"", F("%-")},
      {"abc", F("abc%n", &n)},
      {"a", F("a%Tb", nullptr)},  // %T only with the internal flag
      {"a", F("a%Sb", nullptr)},
  });
  EXPECT_EQ(n, 3);
}

// %z frees its argument after use, or adopts it as the builder's text when nothing else is there.
TEST(Printf, DynamicStringsAreFreed) {
  char* z1 = tavrin3_mprintf("adopted");
  char* z2 = tavrin3_mprintf("copied");
  char* z3 = tavrin3_mprintf("fixed");
  char* z4 = tavrin3_mprintf("padded");
  expectAll({{"adopted", F("%z", z1)}, {"<copied>", F("<%z>", z2)}, {"  padded", F("%8z", z4)}});
  char buf[4];
  tavrin3_snprintf(sizeof buf, buf, "%z", z3);
  EXPECT_STREQ(buf, "fix");
  // The test main's leak check proves all four were freed.
}

TEST(Snprintf, FixedBufferTruncatesAndTerminates) {
  char buf[16];
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(tavrin3_snprintf(0, buf, "%s", "abc"), buf);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(tavrin3_snprintf(-3, buf, "%s", "abc"), buf);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_STREQ(tavrin3_snprintf(5, buf, "%s", "0123456789"), "0123");
  EXPECT_EQ(buf[5], 'z');
  EXPECT_STREQ(tavrin3_snprintf(1, buf, "%d", 42), "");
  EXPECT_STREQ(tavrin3_snprintf(16, buf, "%d-%s", 42, "x"), "42-x");
  // Repeated characters fill the buffer up to its last byte too.
  EXPECT_STREQ(tavrin3_snprintf(8, buf, "%.10c", 'x'), "xxxxxxx");
  EXPECT_STREQ(tavrin3_snprintf(8, buf, "ab%.4c", 'x'), "abxxxx");
  EXPECT_STREQ(tavrin3_snprintf(7, buf, "%5.9c", 'x'), "xxxxxx");
}

// A conversion wider than the 70-byte work buffer still fits a large enough caller buffer.
TEST(Snprintf, WideConversionsUseTheCallersCapacity) {
  char buf[200];
  EXPECT_EQ(std::string(tavrin3_snprintf(sizeof buf, buf, "%.60f", 1.0)), "1." + std::string(60, '0'));
  EXPECT_EQ(std::string(tavrin3_snprintf(sizeof buf, buf, "%q", std::string(80, '\'').c_str())),
            std::string(160, '\''));
  EXPECT_EQ(std::string(tavrin3_snprintf(sizeof buf, buf, "%.50d", 3)), std::string(49, '0') + "3");
  // The size estimate of a conversion never refuses text that fits: a 62-byte result in 70 bytes,
  // width padding outside the conversion, and a conversion cut at the end of the buffer.
  struct Case {
    int n;
    const char* format;
    char arg;  // 'f' the real 1.0, 'd' the int 3, 's' 80 x's
    std::string want;
  };
  const Case cases[] = {
      {70, "%.60f", 'f', "1." + std::string(60, '0')},
      {150, "%100.60f|", 'f', std::string(38, ' ') + "1." + std::string(60, '0') + "|"},
      {120, "%0100.60f|", 'f', std::string(38, '0') + "1." + std::string(60, '0') + "|"},
      {50, "ab%.60fcd", 'f', "ab1." + std::string(45, '0')},
      {50, "%.47d!", 'd', std::string(46, '0') + "3!"},
      {60, "%Q", 's', "'" + std::string(58, 'x')},
      // Far wider than the caller's buffer: formatting stops there, the text before stays.
      {50, "ab%.200fcd", 'f', "ab"},
  };
  const std::string x80(80, 'x');
  for (const Case& c : cases) {
    std::string got = c.arg == 's'   ? tavrin3_snprintf(c.n, buf, c.format, x80.c_str())
                      : c.arg == 'd' ? tavrin3_snprintf(c.n, buf, c.format, 3)
                                     : tavrin3_snprintf(c.n, buf, c.format, 1.0);
    EXPECT_EQ(got, c.want) << c.n << " " << c.format;
  }
}

// Before start-up (no allocator configured yet) formatting into a caller's buffer still works; a
// conversion too wide for the work buffer ends the text instead of allocating.
TEST(Snprintf, BeforeStartUp) {
  LibraryRestart restart;
  tavrin3Config.allocator = {};
  char buf[200];
  EXPECT_STREQ(tavrin3_snprintf(sizeof buf, buf, "%d-%s-%.3f", 42, "x", 2.5), "42-x-2.500");
  EXPECT_STREQ(tavrin3_snprintf(sizeof buf, buf, "ab%.80fcd", 1.0), "ab");
}

// A fixed builder that may not allocate (as the error log uses) stops at a wide conversion.
TEST(StrBuilder, FixedWithoutAllocationStopsAtWideConversion) {
  char buf[210];
  tavrin3_str acc;
  tavrin3StrAccumInit(&acc, nullptr, buf, sizeof buf, 0);
  i64 before = tavrin3_memory_used();
  tavrin3_str_appendf(&acc, "x=%d %.80f y", 5, 1.0);
  // After the error every append is ignored, also one that would fit.
  tavrin3_str_appendall(&acc, "more");
  tavrin3_str_appendchar(&acc, 2, '!');
  tavrin3_str_appendf(&acc, "%d", 7);
  EXPECT_EQ(tavrin3_memory_used(), before);
  EXPECT_STREQ(tavrin3StrAccumFinish(&acc), "x=5 ");
  EXPECT_EQ(acc.error, TAVRIN_TOO_BIG);

  tavrin3StrAccumInit(&acc, nullptr, buf, sizeof buf, 0);
  std::string longText(300, 'q');
  tavrin3_str_appendf(&acc, "%s", longText.c_str());
  EXPECT_EQ(std::string(tavrin3StrAccumFinish(&acc)), std::string(209, 'q'));
  EXPECT_EQ(acc.error, TAVRIN_TOO_BIG);
}

TEST(StrBuilder, GrowsAndReportsState) {
  tavrin3_str* s = tavrin3_str_new(nullptr);
  ASSERT_NE(s, &tavrin3OomStr);
  EXPECT_EQ(tavrin3_str_value(s), nullptr);  // empty
  std::string want;
  for (int i = 0; i < 500; i++) {
    tavrin3_str_appendf(s, "%d,", i);
    want += std::to_string(i) + ",";
  }
  tavrin3_str_appendchar(s, 3, '!');
  tavrin3_str_append(s, "tail", 2);
  tavrin3_str_appendall(s, "end");
  want += "!!!taend";
  EXPECT_EQ(tavrin3_str_errcode(s), TAVRIN_OK);
  EXPECT_EQ(tavrin3_str_length(s), (int)want.size());
  EXPECT_EQ(std::string(tavrin3_str_value(s)), want);
  tavrin3_str_reset(s);
  EXPECT_EQ(tavrin3_str_length(s), 0);
  tavrin3_str_appendall(s, "again");
  char* z = tavrin3_str_finish(s);
  EXPECT_STREQ(z, "again");
  tavrin3_free(z);

  EXPECT_EQ(tavrin3_str_errcode(nullptr), TAVRIN_NO_MEMORY);
  EXPECT_EQ(tavrin3_str_length(nullptr), 0);
  EXPECT_EQ(tavrin3_str_value(nullptr), nullptr);
  EXPECT_EQ(tavrin3_str_finish(nullptr), nullptr);
  tavrin3_str_append(&tavrin3OomStr, "x", 1);
  tavrin3_str_appendf(&tavrin3OomStr, "%s", "x");
  EXPECT_EQ(tavrin3_str_length(&tavrin3OomStr), 0);
  EXPECT_EQ(tavrin3_str_errcode(&tavrin3OomStr), TAVRIN_NO_MEMORY);
  EXPECT_EQ(tavrin3_str_finish(&tavrin3OomStr), nullptr);
}

TEST(StrBuilder, LimitDiscardsText) {
  char stack[8];
  tavrin3_str acc;
  tavrin3StrAccumInit(&acc, nullptr, stack, sizeof stack, 10);
  tavrin3_str_append(&acc, "123456789", 9);  // 9 bytes + terminator fit exactly
  EXPECT_EQ(acc.error, 0);
  tavrin3_str_append(&acc, "x", 1);
  EXPECT_EQ(acc.error, TAVRIN_TOO_BIG);
  EXPECT_EQ(acc.length, 0u);
  tavrin3_str_append(&acc, "y", 1);  // ignored after an error
  EXPECT_EQ(acc.length, 0u);
  EXPECT_EQ(tavrin3StrAccumFinish(&acc), nullptr);
}

namespace {

using printf_values::FakeValue;
using printf_values::asValue;
using printf_values::kReader;

std::string formatSql(const char* format, std::vector<FakeValue>& values) {
  std::vector<tavrin3_value*> ptrs;
  for (FakeValue& v : values) ptrs.push_back(asValue(&v));
  PrintfArguments args{(int)ptrs.size(), 0, ptrs.data(), &kReader};
  tavrin3_str* s = tavrin3_str_new(nullptr);
  tavrin3StrAccumFormatSql(s, format, &args);
  std::string out(s->buffer ? s->buffer : "", s->length);
  tavrin3_free(tavrin3_str_finish(s));
  return out;
}

}  // namespace

// Arguments from SQL values: each conversion takes the next value; missing ones read as 0, 0.0 or
// null; %z never frees a value's text; %n consumes nothing.
TEST(Printf, SqlArguments) {
  static const char kText[] = "it's";  // static: freeing it would be caught by the sanitizer
  std::vector<FakeValue> v = {{-7, 0, nullptr}, {0, 2.5, nullptr}, {0, 0, kText},   {0, 0, kText},
                              {0, 0, kText},    {5, 0, nullptr},   {42, 0, nullptr}};
  EXPECT_EQ(formatSql("%d|%.1f|%s|%z|%Q|%n%*d|", v), "-7|2.5|it's|it's|'it''s'|   42|");
  std::vector<FakeValue> none;
  EXPECT_EQ(formatSql("%d|%s|%f|%q|%Q|%c", none), std::string("0||0.000000|(NULL)|NULL|\0", 25));
  std::vector<FakeValue> chars = {{0, 0, "\xc3\xa4x"}, {0, 0, "b"}, {-1, 0, nullptr}};
  EXPECT_EQ(formatSql("%c%.3c|%llu", chars),
            "\xc3\xa4"
            "bbb|18446744073709551615");
  std::vector<FakeValue> internal = {{0, 0, "t"}};
  EXPECT_EQ(formatSql("a%Tb", internal), "a");  // parse-tree conversions never take SQL values

  // The same through the flag and a PrintfArguments pointer as the only variable argument.
  std::vector<tavrin3_value*> ptrs = {asValue(&v[0])};
  PrintfArguments args{1, 0, ptrs.data(), &kReader};
  tavrin3_str* s = tavrin3_str_new(nullptr);
  s->printfFlags |= PRINTF_SQLFUNC;
  tavrin3_str_appendf(s, "[%d]", &args);
  char* z = tavrin3_str_finish(s);
  EXPECT_STREQ(z, "[-7]");
  tavrin3_free(z);
}

namespace {

// A zeroed connection record with the fields formatting reads.
struct TestDb {
  tavrin3_db db{};
  TestDb() {
    db.limits[TAVRIN_LIMIT_LENGTH] = 1000000000;
    db.openState = kDbStateOpen;
    db.lookaside.disableCount = 1;
  }
};

const char* seenToken = nullptr;
std::string srcItemCalls;

}  // namespace

TEST(Printf, InternalConversionsUseTheSqlHooks) {
  TestDb t;
  Token tok{"tablename trailing", 9};
  char* z = tavrin3MPrintf(&t.db, "no such table: %T!", &tok);
  EXPECT_STREQ(z, "no such table: tablename!");
  tavrin3DbFree(&t.db, z);

  PrintfSqlHooks saved = tavrin3PrintfHooks;
  tavrin3PrintfHooks.tokenSeen = [](tavrin3_db*, const Token* token) { seenToken = token->z; };
  tavrin3PrintfHooks.appendExpr = [](tavrin3_str* out, const void* expr) {
    tavrin3_str_appendall(out, static_cast<const char*>(expr));
  };
  tavrin3PrintfHooks.appendSrcItem = [](tavrin3_str* out, const void* item, bool useAlias) {
    srcItemCalls += useAlias ? "alias;" : "name;";
    tavrin3_str_appendall(out, static_cast<const char*>(item));
  };
  z = tavrin3MPrintf(&t.db, "%T %#T %S %!S %S", &tok, "x+1", "t1", "t2", nullptr);
  tavrin3PrintfHooks = saved;
  EXPECT_STREQ(z, "tablename x+1 t1 t2 ");
  EXPECT_EQ(seenToken, tok.z);
  EXPECT_EQ(srcItemCalls, "alias;name;");
  tavrin3DbFree(&t.db, z);
}

TEST(Printf, ConnectionLengthLimit) {
  TestDb t;
  t.db.limits[TAVRIN_LIMIT_LENGTH] = 20;
  char* z = tavrin3MPrintf(&t.db, "%s", "0123456789012345678");
  EXPECT_STREQ(z, "0123456789012345678");
  tavrin3DbFree(&t.db, z);
  EXPECT_EQ(tavrin3MPrintf(&t.db, "%s", "01234567890123456789"), nullptr);
  EXPECT_EQ(t.db.mallocFailed, 0);  // too big is not out of memory
}

// Building a long text with failure at every allocation in turn: each failed run reports
// TAVRIN_NO_MEMORY, discards the text and frees everything.
TEST(StrBuilder, OutOfMemory) {
  int runs = fault_malloc::runUntilSuccess([] {
    tavrin3_str* s = tavrin3_str_new(nullptr);
    for (int i = 0; i < 300; i++) tavrin3_str_appendf(s, "%d:%s;", i, "some text");
    tavrin3_str_appendf(s, "%.200f", 1.0);  // a temporary conversion buffer
    int rc = tavrin3_str_errcode(s);
    if (rc != TAVRIN_OK && (tavrin3_str_length(s) != 0 || tavrin3_str_value(s) != nullptr)) rc = TAVRIN_ERROR;
    char* z = tavrin3_str_finish(s);
    if (rc == TAVRIN_OK && z == nullptr) rc = TAVRIN_ERROR;
    tavrin3_free(z);
    return rc;
  });
  EXPECT_GT(runs, 3);

  runs = fault_malloc::runUntilSuccess([] {
    char* z = tavrin3_mprintf("%s and %d and %.100f", std::string(500, 'a').c_str(), 7, 2.5);
    if (z == nullptr) return TAVRIN_NO_MEMORY;
    tavrin3_free(z);
    return TAVRIN_OK;
  });
  EXPECT_GT(runs, 1);
}

TEST(StrBuilder, NewReturnsTheOutOfMemoryBuilder) {
  fault_malloc::Armed armed(1);
  tavrin3_str* s = tavrin3_str_new(nullptr);
  EXPECT_EQ(s, &tavrin3OomStr);
  tavrin3_str_appendall(s, "ignored");
  EXPECT_EQ(tavrin3_str_errcode(s), TAVRIN_NO_MEMORY);
  EXPECT_EQ(tavrin3_str_finish(s), nullptr);
}

// Connection formatting that runs out of memory puts the connection into the out-of-memory state.
TEST(Printf, ConnectionOutOfMemory) {
  int runs = fault_malloc::runUntilSuccess([] {
    TestDb t;
    char* z = tavrin3MPrintf(&t.db, "%s-%d", std::string(300, 'b').c_str(), 9);
    if (z == nullptr) return t.db.mallocFailed ? TAVRIN_NO_MEMORY : TAVRIN_ERROR;
    int rc = t.db.mallocFailed ? TAVRIN_ERROR : TAVRIN_OK;
    tavrin3DbFree(&t.db, z);
    return rc;
  });
  EXPECT_GT(runs, 1);
}
