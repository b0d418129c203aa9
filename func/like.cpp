// LIKE and GLOB: the pattern matcher, the like()/glob() callback, the exported matchers and the
// per-connection re-registration of like() as case sensitive or not.
#include <cstring>

#include "api/connection.h"
#include "core/util.h"
#include "func/core_funcs.h"
#include "func/func_internal.h"

const PatternInfo tavrin3GlobPatternInfo = {'*', '?', '[', 0};
const PatternInfo tavrin3LikePatternInfo = {'%', '_', 0, 1};
const PatternInfo tavrin3LikeCasePatternInfo = {'%', '_', 0, 0};

namespace {

// Reads one character of zero-terminated UTF-8; 0 at the terminator (which is not consumed).
inline u32 nextChar(const u8** z) {
  const u8* p = *z;
  u32 c = *p;
  if (c == 0) return 0;
  p++;
  if (c >= 0xC0) {
    c = func::kUtf8LeadBits[c - 0xC0];
    while ((*p & 0xC0) == 0x80) c = (c << 6) + (0x3F & *p++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  *z = p;
  return c;
}

inline const u8* skipChar(const u8* z) {
  if (*z++ >= 0xC0) {
    while ((*z & 0xC0) == 0x80) z++;
  }
  return z;
}

// The first byte of z that is in stop (zero-terminated), or the terminator of z.
inline const u8* findStop(const u8* z, const u8* stop) {
  if (stop[1] == 0) {
    const char* hit = strchr(reinterpret_cast<const char*>(z), stop[0]);
    return hit ? reinterpret_cast<const u8*>(hit) : z + strlen(reinterpret_cast<const char*>(z));
  }
  return z + strcspn(reinterpret_cast<const char*>(z), reinterpret_cast<const char*>(stop));
}

}  // namespace

int tavrin3PatternCompare(const u8* pattern, const u8* text, const PatternInfo& info, u32 other) {
  const u32 matchOne = info.matchOne;
  const u32 matchAll = info.matchAll;
  const bool foldCase = info.foldCase != 0;
  const u8* escaped = nullptr;  // pattern position just after an escaped character
  u32 c;
  while ((c = nextChar(&pattern)) != 0) {
    if (c == matchAll) {
      // A run of wildcards: each one-character wildcard consumes a text character.
      while ((c = nextChar(&pattern)) == matchAll || (matchOne != 0 && c == matchOne)) {
        if (c == matchOne && nextChar(&text) == 0) return kPatternNoWildcardMatch;
      }
      if (c == 0) return kPatternMatch;
      if (c == other) {
        if (info.matchSet == 0) {
          c = nextChar(&pattern);
          if (c == 0) return kPatternNoWildcardMatch;
        } else {
          // A set after the wildcard: try it at every remaining text position.
          while (*text != 0) {
            int rc = tavrin3PatternCompare(pattern - 1, text, info, other);
            if (rc != kPatternNoMatch) return rc;
            text = skipChar(text);
          }
          return kPatternNoWildcardMatch;
        }
      }
      if (c < 0x80) {
        // Jump from one occurrence of the next literal byte to the next one.
        u8 stop[3];
        if (foldCase) {
          stop[0] = static_cast<u8>(tavrin3Toupper(static_cast<int>(c)));
          stop[1] = static_cast<u8>(tavrin3Tolower(static_cast<int>(c)));
          stop[2] = 0;
          if (stop[0] == stop[1]) stop[1] = 0;
        } else {
          stop[0] = static_cast<u8>(c);
          stop[1] = 0;
        }
        for (;;) {
          text = findStop(text, stop);
          if (*text == 0) break;
          text++;
          int rc = tavrin3PatternCompare(pattern, text, info, other);
          if (rc != kPatternNoMatch) return rc;
        }
      } else {
        u32 t;
        while ((t = nextChar(&text)) != 0) {
          if (t != c) continue;
          int rc = tavrin3PatternCompare(pattern, text, info, other);
          if (rc != kPatternNoMatch) return rc;
        }
      }
      return kPatternNoWildcardMatch;
    }
    if (c == other) {
      if (info.matchSet == 0) {
        c = nextChar(&pattern);
        if (c == 0) return kPatternNoMatch;
        escaped = pattern;
      } else {
        u32 t = nextChar(&text);
        if (t == 0) return kPatternNoMatch;
        u32 prior = 0;
        bool seen = false, invert = false;
        u32 s = nextChar(&pattern);
        if (s == '^') {
          invert = true;
          s = nextChar(&pattern);
        }
        if (s == ']') {
          if (t == ']') seen = true;
          s = nextChar(&pattern);
        }
        while (s != 0 && s != ']') {
          if (s == '-' && pattern[0] != ']' && pattern[0] != 0 && prior > 0) {
            s = nextChar(&pattern);
            if (t >= prior && t <= s) seen = true;
            prior = 0;
          } else {
            if (t == s) seen = true;
            prior = s;
          }
          s = nextChar(&pattern);
        }
        if (s == 0 || seen == invert) return kPatternNoMatch;
        continue;
      }
    }
    u32 t = nextChar(&text);
    if (c == t) continue;
    if (foldCase && c < 0x80 && t < 0x80 && tavrin3Tolower(static_cast<int>(c)) == tavrin3Tolower(static_cast<int>(t))) {
      continue;
    }
    if (c == matchOne && pattern != escaped && t != 0) continue;
    return kPatternNoMatch;
  }
  return *text == 0 ? kPatternMatch : kPatternNoMatch;
}

extern "C" {

int tavrin3_strglob(const char* pattern, const char* text) {
  if (text == nullptr) return pattern != nullptr ? 1 : 0;
  if (pattern == nullptr) return 1;
  return tavrin3PatternCompare(reinterpret_cast<const u8*>(pattern), reinterpret_cast<const u8*>(text),
                               tavrin3GlobPatternInfo, '[');
}

int tavrin3_strlike(const char* pattern, const char* text, unsigned int escape) {
  if (text == nullptr) return pattern != nullptr ? 1 : 0;
  if (pattern == nullptr) return 1;
  return tavrin3PatternCompare(reinterpret_cast<const u8*>(pattern), reinterpret_cast<const u8*>(text),
                               tavrin3LikePatternInfo, escape);
}

}  // extern "C"

void tavrin3LikeFunc(tavrin3_context* ctx, int argc, tavrin3_value** argv) {
  PatternInfo info = *static_cast<const PatternInfo*>(tavrin3_user_data(ctx));
  tavrin3_db* db = func::contextDb(ctx);
  const int maxPattern = db ? db->limits[TAVRIN_LIMIT_LIKE_PATTERN_LENGTH] : 50000;
  if (tavrin3_value_bytes(argv[0]) > maxPattern) {
    tavrin3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  u32 other;
  if (argc == 3) {
    func::TextView e;
    if (!func::readText(ctx, argv[2], &e)) return;
    const u8* escape = e.z;
    const int n = e.n;
    if (tavrin3Utf8CharLen(reinterpret_cast<const char*>(escape), n) != 1) {
      tavrin3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    other = func::readUtf8(&escape, escape + n);
    // The escape character is no longer a wildcard, but it still escapes.
    if (other == info.matchAll) info.matchAll = 0;
    if (other == info.matchOne) info.matchOne = 0;
  } else {
    other = info.matchSet;
  }
  func::TextView pattern, text;
  if (!func::readText(ctx, argv[0], &pattern) || !func::readText(ctx, argv[1], &text)) return;
  tavrin3_result_int(ctx, tavrin3PatternCompare(pattern.z, text.z, info, other) == kPatternMatch);
}

void tavrin3RegisterLikeFunctions(tavrin3_db* db, bool caseSensitive) {
  const PatternInfo* info = caseSensitive ? &tavrin3LikeCasePatternInfo : &tavrin3LikePatternInfo;
  // A connection definition (not built-in), deterministic and harmless like the built-in like().
  const u32 flags = FUNC_UTF8 | FUNC_CONSTANT | FUNC_LIKE | (caseSensitive ? FUNC_CASE_SENSITIVE : 0);
  for (int i = 0; i < 2; i++) {
    FunctionDef& def = db->likeFuncs[i];
    def = FunctionDef{};
    def.argCount = static_cast<i8>(2 + i);
    def.flags = flags;
    def.userData = const_cast<PatternInfo*>(info);
    def.scalarOrStep = tavrin3LikeFunc;
    def.name = "like";
  }
  db->likeFuncs[0].next = &db->likeFuncs[1];
  db->likeRegistered = 1;
}

FunctionDef* tavrin3ConnectionLikeFunction(tavrin3_db* db) { return db->likeRegistered ? &db->likeFuncs[0] : nullptr; }
