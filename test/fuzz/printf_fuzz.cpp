// Feeds arbitrary format strings to the formatting engine in SQL-argument mode (so every
// argument is a well-defined fake value whatever the conversions ask for), and the same bytes to
// the text-to-number conversions in every encoding. Nothing may read or write out of bounds,
// leak, or loop, whatever the widths and precisions say.
#include <cstdint>
#include <cstring>
#include <string>

#include "api/tavrin3.h"
#include "core/printf.h"
#include "core/util.h"
#include "test/support/printf_values.h"

using printf_values::FakeValue;
using printf_values::kReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096 || tavrin3_initialize() != TAVRIN_OK) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* z = text.c_str();

  double d;
  i64 v;
  int n32;
  for (u8 enc = kEncUtf8; enc <= kEncUtf16be; enc++) {
    (void)tavrin3AtoF(z, &d, (int)size, enc);
    (void)tavrin3Atoi64(z, &v, (int)size, enc);
  }
  (void)tavrin3DecOrHexToI64(z, &v);
  (void)tavrin3GetInt32(z, &n32);
  u64 u;
  (void)tavrin3GetVarintBounded(data, (u32)size, &u);

  // Widths and precisions from the input are capped so that a run stays small: formatting a
  // 2-gigabyte field is legal, just slow.
  std::string format;
  int digitRun = 0;
  for (size_t i = 0; i < size; i++) {
    char c = text[i];
    digitRun = (c >= '0' && c <= '9') ? digitRun + 1 : 0;
    if (digitRun <= 3) format += c;
  }
  FakeValue values[6] = {{-5, 1e300, "it's"},
                         {7, -0.0, nullptr},
                         {INT64_MIN, 1e-310, "\xc3\xa4\xe2\x82"},
                         {0, __builtin_inf(), ""},
                         {1000, __builtin_nan(""), "\"q\""},
                         {-1, 2.5, "x"}};
  tavrin3_value* ptrs[6];
  for (int i = 0; i < 6; i++) ptrs[i] = printf_values::asValue(&values[i]);
  PrintfArguments args{6, 0, ptrs, &kReader};
  tavrin3_str* s = tavrin3_str_new(nullptr);
  tavrin3StrAccumFormatSql(s, format.c_str(), &args);
  tavrin3_free(tavrin3_str_finish(s));

  char small[40];
  tavrin3_str fixed;
  tavrin3StrAccumInit(&fixed, nullptr, small, sizeof small, 0);
  fixed.printfFlags |= PRINTF_TEMPBUF;
  args.used = 0;
  tavrin3StrAccumFormatSql(&fixed, format.c_str(), &args);
  (void)tavrin3StrAccumFinish(&fixed);
  return 0;
}
