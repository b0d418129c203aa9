// Random SQL text through the whole front end: tokenizer, parser, tree builders and the
// code-generator stand-ins, both with the trees printed and handed on. Nothing may crash, and
// every byte allocated for a statement must be freed again whatever the text was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/tavrin3.h"
#include "sql/parse_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || tavrin3_initialize() != TAVRIN_OK) return 0;
  // The first byte picks the context, the rest is the text (up to its first zero byte).
  const uint8_t control = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  parse_test::Options options;
  options.printTree = (control & 1) != 0;
  options.nested = (control & 2) != 0;
  options.readingSchema = (control & 4) != 0;
  options.registers = (control >> 3) & 7;
  if (control & 0x40) options.depthLimit = 20;
  if (control & 0x80) options.variableLimit = 3;

  const i64 before = tavrin3_memory_used();
  parse_test::Outcome o = parse_test::parse(text, options);
  if (tavrin3_memory_used() != before) abort();
  // A statement either compiles or says why not.
  if (o.errors != 0 && o.error.empty() && o.rc != TAVRIN_NO_MEMORY && o.rc != TAVRIN_TOO_BIG) abort();
  return 0;
}
