// The tokenizer. The first byte of a token picks its branch through one table lookup; inside a
// token the shared character-type table (core/util.h) tells spaces, digits and identifier bytes.
#include "sql/tokenize.h"

#include <array>

#include "core/types.h"
#include "core/util.h"
#include "sql/keywords.h"
#include "sql/tokens.h"

namespace {

// Class of a token's first byte.
enum CharClass : unsigned char {
  kCcBlobPrefix,  // X x: a blob literal x'..' or a word
  kCcKeyword,     // A-W a-w: may start a keyword
  kCcIdOnly,      // Y Z y z _: words that can never be keywords (no keyword starts with them)
  kCcDigit,
  kCcDollar,     // $
  kCcVarName,    // # : @
  kCcVarNumber,  // ?
  kCcSpace,
  kCcQuote,    // " ' `
  kCcBracket,  // [
  kCcPipe,
  kCcMinus,
  kCcLess,
  kCcGreater,
  kCcEqual,
  kCcBang,
  kCcSlash,
  kCcLeftParen,
  kCcRightParen,
  kCcSemicolon,
  kCcPlus,
  kCcStar,
  kCcPercent,
  kCcComma,
  kCcAmpersand,
  kCcTilde,
  kCcDot,
  kCcIdentifier,     // 0x80-0xFF but 0xEF
  kCcByteOrderMark,  // 0xEF, first byte of a UTF-8 byte-order mark
  kCcNul,
  kCcIllegal,
};

constexpr std::array<CharClass, 256> buildCharClasses() {
  std::array<CharClass, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = kCcIllegal;
  for (int c = 'A'; c <= 'W'; c++) t[c] = t[c + 32] = kCcKeyword;
  t['X'] = t['x'] = kCcBlobPrefix;
  t['Y'] = t['y'] = t['Z'] = t['z'] = t['_'] = kCcIdOnly;
  for (int c = '0'; c <= '9'; c++) t[c] = kCcDigit;
  t['$'] = kCcDollar;
  t['#'] = t[':'] = t['@'] = kCcVarName;
  t['?'] = kCcVarNumber;
  t['\t'] = t['\n'] = t['\f'] = t['\r'] = t[' '] = kCcSpace;  // a vertical tab only continues a run
  t['"'] = t['\''] = t['`'] = kCcQuote;
  t['['] = kCcBracket;
  t['|'] = kCcPipe;
  t['-'] = kCcMinus;
  t['<'] = kCcLess;
  t['>'] = kCcGreater;
  t['='] = kCcEqual;
  t['!'] = kCcBang;
  t['/'] = kCcSlash;
  t['('] = kCcLeftParen;
  t[')'] = kCcRightParen;
  t[';'] = kCcSemicolon;
  t['+'] = kCcPlus;
  t['*'] = kCcStar;
  t['%'] = kCcPercent;
  t[','] = kCcComma;
  t['&'] = kCcAmpersand;
  t['~'] = kCcTilde;
  t['.'] = kCcDot;
  for (int c = 0x80; c < 0x100; c++) t[c] = kCcIdentifier;
  t[0xEF] = kCcByteOrderMark;
  t[0] = kCcNul;
  return t;
}

constexpr std::array<CharClass, 256> kCharClass = buildCharClasses();

// Letters and the underscore: the bytes a keyword is made of.
inline bool isWordByte(unsigned char c) {
  CharClass k = kCharClass[c];
  return k == kCcKeyword || k == kCcBlobPrefix || k == kCcIdOnly;
}

// Length of the identifier that starts at z with i bytes already taken.
inline i64 identifierEnd(const unsigned char* z, i64 i) {
  while (tavrin3Isidchar(z[i])) i++;
  return i;
}

// A number: hexadecimal integer, or digits with an optional fraction and exponent. A number run
// straight into identifier bytes ("1e", "1.5abc", "0x") is one illegal token, so that the message
// quotes all of it.
i64 scanNumber(const unsigned char* z, int* code) {
  i64 i = 0;
  *code = TK_INTEGER;
  if (z[0] == '0' && (z[1] == 'x' || z[1] == 'X') && tavrin3Isxdigit(z[2])) {
    i = 3;
    while (tavrin3Isxdigit(z[i])) i++;
  } else {
    while (tavrin3Isdigit(z[i])) i++;
    if (z[i] == '.') {
      i++;
      while (tavrin3Isdigit(z[i])) i++;
      *code = TK_FLOAT;
    }
    if ((z[i] == 'e' || z[i] == 'E') &&
        (tavrin3Isdigit(z[i + 1]) || ((z[i + 1] == '+' || z[i + 1] == '-') && tavrin3Isdigit(z[i + 2])))) {
      i += 2;
      while (tavrin3Isdigit(z[i])) i++;
      *code = TK_FLOAT;
    }
  }
  if (tavrin3Isidchar(z[i])) {
    *code = TK_ILLEGAL;
    i = identifierEnd(z, i);
  }
  return i;
}

// A named variable after $ # : @. "::" may sit inside the name; once the name has a byte, "(" opens
// a suffix up to ")" that may hold no white space.
i64 scanNamedVariable(const unsigned char* z, int* code) {
  i64 nameBytes = 0;
  i64 i = 1;
  *code = TK_VARIABLE;
  for (;;) {
    unsigned char c = z[i];
    if (tavrin3Isidchar(c)) {
      nameBytes++;
      i++;
    } else if (c == '(' && nameBytes > 0) {
      do {
        i++;
        c = z[i];
      } while (c != 0 && c != ')' && !tavrin3Isspace(c));
      if (c == ')') {
        i++;
      } else {
        *code = TK_ILLEGAL;
      }
      break;
    } else if (c == ':' && z[i + 1] == ':' && nameBytes > 0) {
      i += 2;
    } else {
      break;
    }
  }
  if (nameBytes == 0) *code = TK_ILLEGAL;
  return i;
}

// A quoted token; a doubled quote stands for itself. Unterminated: illegal up to the end.
i64 scanQuoted(const unsigned char* z, int* code) {
  unsigned char quote = z[0];
  i64 i = 1;
  for (;;) {
    unsigned char c = z[i];
    if (c == 0) {
      *code = TK_ILLEGAL;
      return i;
    }
    i++;
    if (c == quote) {
      if (z[i] != quote) break;
      i++;
    }
  }
  *code = quote == '\'' ? TK_STRING : TK_ID;
  return i;
}

// x'hex': an even number of hex digits closed by a quote; anything else is illegal up to the
// next quote (included) or the end.
i64 scanBlob(const unsigned char* z, int* code) {
  i64 i = 2;
  *code = TK_BLOB;
  while (tavrin3Isxdigit(z[i])) i++;
  if (z[i] != '\'' || (i % 2) != 0) {
    *code = TK_ILLEGAL;
    while (z[i] != 0 && z[i] != '\'') i++;
  }
  if (z[i] != 0) i++;
  return i;
}

// A word that starts with a keyword letter: a keyword, or an identifier when it is none or when
// non-letter identifier bytes follow.
i64 scanWord(const unsigned char* z, int* code) {
  i64 i = 1;
  while (isWordByte(z[i])) i++;
  if (tavrin3Isidchar(z[i])) {
    *code = TK_ID;
    return identifierEnd(z, i);
  }
  // No keyword is longer than 17 bytes; the bound keeps the length an int for the lookup.
  *code = (i >= 2 && i <= 255) ? tavrin3KeywordCode(z, (int)i) : TK_ID;
  return i;
}

// The token at z, with lengths counted in 64 bits: a run of several gigabytes must not wrap.
// Inlined into its one caller, which keeps the hot path a single call per token.
[[gnu::always_inline]] inline i64 tokenAt(const unsigned char* z, int* code) {
  i64 i;
  switch (kCharClass[z[0]]) {
    case kCcSpace:
      for (i = 1; tavrin3Isspace(z[i]); i++) {
      }
      *code = TK_SPACE;
      return i;
    case kCcMinus:
      if (z[1] == '-') {
        for (i = 2; z[i] != 0 && z[i] != '\n'; i++) {
        }
        *code = TK_SPACE;
        return i;
      }
      if (z[1] == '>') {
        *code = TK_PTR;
        return z[2] == '>' ? 3 : 2;
      }
      *code = TK_MINUS;
      return 1;
    case kCcLeftParen:
      *code = TK_LP;
      return 1;
    case kCcRightParen:
      *code = TK_RP;
      return 1;
    case kCcSemicolon:
      *code = TK_SEMI;
      return 1;
    case kCcPlus:
      *code = TK_PLUS;
      return 1;
    case kCcStar:
      *code = TK_STAR;
      return 1;
    case kCcPercent:
      *code = TK_REM;
      return 1;
    case kCcComma:
      *code = TK_COMMA;
      return 1;
    case kCcAmpersand:
      *code = TK_BITAND;
      return 1;
    case kCcTilde:
      *code = TK_BITNOT;
      return 1;
    case kCcSlash:
      if (z[1] != '*' || z[2] == 0) {
        *code = TK_SLASH;
        return 1;
      }
      // The closing "*/" is searched from the byte after "/*", so "/*/" does not close itself.
      for (i = 2; z[i] != 0 && !(z[i] == '*' && z[i + 1] == '/'); i++) {
      }
      if (z[i] != 0) i += 2;
      *code = TK_SPACE;
      return i;
    case kCcLess:
      if (z[1] == '=') {
        *code = TK_LE;
        return 2;
      }
      if (z[1] == '>') {
        *code = TK_NE;
        return 2;
      }
      if (z[1] == '<') {
        *code = TK_LSHIFT;
        return 2;
      }
      *code = TK_LT;
      return 1;
    case kCcGreater:
      if (z[1] == '=') {
        *code = TK_GE;
        return 2;
      }
      if (z[1] == '>') {
        *code = TK_RSHIFT;
        return 2;
      }
      *code = TK_GT;
      return 1;
    case kCcEqual:
      *code = TK_EQ;
      return z[1] == '=' ? 2 : 1;
    case kCcBang:
      if (z[1] == '=') {
        *code = TK_NE;
        return 2;
      }
      *code = TK_ILLEGAL;
      return 1;
    case kCcPipe:
      if (z[1] == '|') {
        *code = TK_CONCAT;
        return 2;
      }
      *code = TK_BITOR;
      return 1;
    case kCcQuote:
      return scanQuoted(z, code);
    case kCcBracket:
      for (i = 1; z[i] != 0 && z[i] != ']'; i++) {
      }
      if (z[i] == 0) {
        *code = TK_ILLEGAL;
        return i;
      }
      *code = TK_ID;
      return i + 1;
    case kCcDot:
      if (!tavrin3Isdigit(z[1])) {
        *code = TK_DOT;
        return 1;
      }
      return scanNumber(z, code);
    case kCcDigit:
      return scanNumber(z, code);
    case kCcVarNumber:
      for (i = 1; tavrin3Isdigit(z[i]); i++) {
      }
      *code = TK_VARIABLE;
      return i;
    case kCcDollar:
    case kCcVarName:
      return scanNamedVariable(z, code);
    case kCcBlobPrefix:
      if (z[1] == '\'') return scanBlob(z, code);
      return scanWord(z, code);
    case kCcKeyword:
      return scanWord(z, code);
    case kCcIdOnly:
    case kCcIdentifier:
      *code = TK_ID;
      return identifierEnd(z, 1);
    case kCcByteOrderMark:
      if (z[1] == 0xBB && z[2] == 0xBF) {
        *code = TK_SPACE;
        return 3;
      }
      *code = TK_ID;
      return identifierEnd(z, 1);
    case kCcNul:
      *code = TK_ILLEGAL;
      return 0;
    case kCcIllegal:
      break;
  }
  *code = TK_ILLEGAL;
  return 1;
}

}  // namespace

int tavrin3GetToken(const unsigned char* z, int* code) {
  i64 n = tokenAt(z, code);
  if (n > kTokenMaxBytes) {
    *code = TK_ILLEGAL;
    return kTokenMaxBytes;
  }
  return (int)n;
}

bool tavrin3TokenFallsBack(int code) {
  // The 73 codes the grammar may read as a name: every keyword from WITHOUT to FAIL and from
  // COLUMN to the CURRENT_* words, and the scattered ones below.
  switch (code) {
    case TK_EXPLAIN:
    case TK_QUERY:
    case TK_PLAN:
    case TK_BEGIN:
    case TK_DEFERRED:
    case TK_IMMEDIATE:
    case TK_EXCLUSIVE:
    case TK_END:
    case TK_ROLLBACK:
    case TK_SAVEPOINT:
    case TK_RELEASE:
    case TK_IF:
    case TK_TEMP:
    case TK_MATCH:
    case TK_LIKE_KW:
      return true;
    default:
      return (code >= TK_WITHOUT && code <= TK_FAIL) || (code >= TK_COLUMNKW && code <= TK_CTIME_KW);
  }
}

namespace {

// Code of the next token after white space, with every token that can stand for a name folded
// to TK_ID; *z moves past it.
int nextNameLikeToken(const unsigned char** z) {
  int code;
  do {
    *z += tavrin3GetToken(*z, &code);
  } while (code == TK_SPACE);
  if (code == TK_ID || code == TK_STRING || code == TK_JOIN_KW || code == TK_INDEXED || code == TK_WINDOW ||
      code == TK_OVER || code == TK_FILTER || tavrin3TokenFallsBack(code)) {
    return TK_ID;
  }
  return code;
}

}  // namespace

int tavrin3WindowKeyword(const unsigned char* next) {
  // WINDOW name AS (...)
  if (nextNameLikeToken(&next) != TK_ID) return TK_ID;
  return nextNameLikeToken(&next) == TK_AS ? TK_WINDOW : TK_ID;
}

int tavrin3OverKeyword(const unsigned char* next, int lastCode) {
  // f(...) OVER (...) or f(...) OVER name
  if (lastCode != TK_RP) return TK_ID;
  int t = nextNameLikeToken(&next);
  return (t == TK_LP || t == TK_ID) ? TK_OVER : TK_ID;
}

int tavrin3FilterKeyword(const unsigned char* next, int lastCode) {
  // f(...) FILTER (WHERE ...)
  if (lastCode != TK_RP) return TK_ID;
  return nextNameLikeToken(&next) == TK_LP ? TK_FILTER : TK_ID;
}
