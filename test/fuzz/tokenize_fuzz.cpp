// Random text through the tokenizer and the completeness scan. Every token but the final one at
// the terminating zero has a positive length, the tokens tile the text exactly, only codes the
// tokenizer can produce come back, and a word of letters is a keyword token exactly when a plain
// search of the public keyword list finds it (the hashed lookup must agree with it).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/tavrin3.h"
#include "sql/tokenize.h"
#include "sql/tokens.h"

namespace {

bool inKeywordList(const char* word, int n) {
  for (int i = 0; i < tavrin3_keyword_count(); i++) {
    const char* name;
    int length;
    if (tavrin3_keyword_name(i, &name, &length) != TAVRIN_OK) abort();
    if (length == n && tavrin3_strnicmp(word, name, n) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first zero byte below
  const size_t length = strlen(text.c_str());
  const unsigned char* z = reinterpret_cast<const unsigned char*>(text.c_str());
  size_t at = 0;
  for (;;) {
    int code = -1;
    int n = tavrin3GetToken(z + at, &code);
    if (n < 0 || code < 0 || code > TK_ILLEGAL || code == TK_ANY || (code > TK_FILTER && code < TK_SPACE)) {
      abort();
    }
    if (n == 0) {
      if (at != length || code != TK_ILLEGAL) abort();
      break;
    }
    const char* token = text.c_str() + at;
    bool letters = true;
    for (int i = 0; i < n && letters; i++) letters = isalpha((unsigned char)token[i]) || token[i] == '_';
    if (letters &&
        ((code != TK_ID) != inKeywordList(token, n) || tavrin3_keyword_check(token, n) != (code != TK_ID))) {
      abort();
    }
    at += (size_t)n;
    if (at > length) abort();
  }
  (void)tavrin3_complete(text.c_str());
  return 0;
}
