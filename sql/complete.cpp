// Statement completeness: does the text end with a whole statement? A small state machine over a
// coarse scan of the text, so that a shell can decide whether to read another line without
// parsing anything. The only subtlety is CREATE TRIGGER, whose body holds semicolons of its own
// and ends only with END followed by a semicolon.
#include <cstring>

#include "api/tavrin3.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/util.h"
#include "vm/vdbe_mem.h"

namespace {

// Token classes of the scan.
enum : unsigned char {
  kSemi,
  kWhiteSpace,
  kOther,
  kExplain,
  kCreate,
  kTemp,
  kTrigger,
  kEnd,
};

// States: 0 invalid, 1 start, 2 normal, 3 after EXPLAIN, 4 after CREATE, 5 inside a trigger,
// 6 after a semicolon inside a trigger, 7 after END of a trigger.
constexpr unsigned char kTransition[8][8] = {
    /*            ;  ws oth EXP CRE TMP TRG END */
    /* 0 */ {1, 0, 2, 3, 4, 2, 2, 2},
    /* 1 */ {1, 1, 2, 3, 4, 2, 2, 2},
    /* 2 */ {1, 2, 2, 2, 2, 2, 2, 2},
    /* 3 */ {1, 3, 3, 2, 4, 2, 2, 2},
    /* 4 */ {1, 4, 2, 2, 2, 4, 5, 2},
    /* 5 */ {6, 5, 5, 5, 5, 5, 5, 5},
    /* 6 */ {6, 6, 5, 5, 5, 5, 5, 7},
    /* 7 */ {1, 7, 5, 5, 5, 5, 5, 5},
};

bool wordIs(const char* z, int n, const char* word) {
  return (int)std::strlen(word) == n && tavrin3StrNICmp(z, word, n) == 0;
}

int wordClass(const char* z, int n) {
  switch (z[0]) {
    case 'c':
    case 'C':
      if (wordIs(z, n, "create")) return kCreate;
      break;
    case 't':
    case 'T':
      if (wordIs(z, n, "trigger")) return kTrigger;
      if (wordIs(z, n, "temp") || wordIs(z, n, "temporary")) return kTemp;
      break;
    case 'e':
    case 'E':
      if (wordIs(z, n, "end")) return kEnd;
      if (wordIs(z, n, "explain")) return kExplain;
      break;
  }
  return kOther;
}

}  // namespace

int tavrin3_complete(const char* sql) {
  if (sql == nullptr) {
    (void)TAVRIN_MISUSE_BKPT;
    return 0;
  }
  const char* z = sql;
  int state = 0;
  while (*z != 0) {
    int token;
    switch (*z) {
      case ';':
        token = kSemi;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
        token = kWhiteSpace;
        break;
      case '/':
        if (z[1] != '*') {
          token = kOther;
          break;
        }
        z += 2;
        while (z[0] != 0 && !(z[0] == '*' && z[1] == '/')) z++;
        if (z[0] == 0) return 0;
        z++;  // onto the '/', passed below
        token = kWhiteSpace;
        break;
      case '-':
        if (z[1] != '-') {
          token = kOther;
          break;
        }
        while (*z != 0 && *z != '\n') z++;
        if (*z == 0) return state == 1;
        token = kWhiteSpace;
        break;
      case '[':
        z++;
        while (*z != 0 && *z != ']') z++;
        if (*z == 0) return 0;
        token = kOther;
        break;
      case '`':
      case '"':
      case '\'': {
        char quote = *z;
        z++;
        while (*z != 0 && *z != quote) z++;
        if (*z == 0) return 0;
        // A doubled quote is two quoted runs in a row, which is the same class.
        token = kOther;
        break;
      }
      default:
        if ((unsigned char)z[0] == 0xEF && (unsigned char)z[1] == 0xBB && (unsigned char)z[2] == 0xBF) {
          // A byte-order mark is white space to the tokenizer; as part of a word it would hide a
          // CREATE right after it and end a trigger at its first semicolon.
          token = kWhiteSpace;
          z += 2;
        } else if (tavrin3Isidchar((unsigned char)*z)) {
          // The run may be longer than an int counts; only short ones can be a word that matters.
          const char* end = z + 1;
          while (tavrin3Isidchar((unsigned char)*end)) end++;
          token = end - z <= 9 ? wordClass(z, (int)(end - z)) : kOther;
          z = end - 1;
        } else {
          token = kOther;
        }
        break;
    }
    state = kTransition[state][token];
    z++;
  }
  return state == 1;
}

int tavrin3_complete16(const void* sql) {
  int rc = tavrin3_initialize();
  if (rc != TAVRIN_OK) return rc;
  if (sql == nullptr) {
    (void)TAVRIN_MISUSE_BKPT;
    return 0;
  }
  char* utf8 = tavrin3Utf16to8(nullptr, sql, -1, TAVRIN_UTF16NATIVE);
  if (utf8 == nullptr) return TAVRIN_NO_MEMORY;
  rc = tavrin3_complete(utf8);
  tavrin3DbFree(nullptr, utf8);
  return rc;
}
