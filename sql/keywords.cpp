// The keyword table. Keyword number i (the order tavrin3_keyword_name exposes) is fixed; the
// texts are packed into one upper-case string in which consecutive keywords overlap, so a name
// handed out is a pointer into that string and is not zero-terminated. The packing, the hash
// chains and the bucket heads are all computed at compile time from the list below, so the list
// is the only thing to edit.
#include "sql/keywords.h"

#include <array>

#include "api/tavrin3.h"
#include "core/util.h"
#include "sql/tokens.h"

namespace {

// One keyword as written by hand: its text and the token code the tokenizer receives for it. The
// texts stay in upper case because the packed copy is handed out by tavrin3_keyword_name
// unchanged.
struct KeywordSource {
  const char* text;
  u8 code;
};

// The position of an entry is its public number, so inserting one in the middle renumbers
// everything after it. Codes need not be unique: LEFT, NATURAL, INNER and CROSS share TK_JOIN_KW,
// so a code alone does not lead back to its keyword.
constexpr KeywordSource kKeywordList[kKeywordCount] = {
    {"REINDEX", TK_REINDEX},
    {"INDEXED", TK_INDEXED},
    {"INDEX", TK_INDEX},
    {"DESC", TK_DESC},
    {"ESCAPE", TK_ESCAPE},
    {"EACH", TK_EACH},
    {"CHECK", TK_CHECK},
    {"KEY", TK_KEY},
    {"BEFORE", TK_BEFORE},
    {"FOREIGN", TK_FOREIGN},
    {"FOR", TK_FOR},
    {"IGNORE", TK_IGNORE},
    {"REGEXP", TK_LIKE_KW},
    {"EXPLAIN", TK_EXPLAIN},
    {"INSTEAD", TK_INSTEAD},
    {"ADD", TK_ADD},
    {"DATABASE", TK_DATABASE},
    {"AS", TK_AS},
    {"SELECT", TK_SELECT},
    {"TABLE", TK_TABLE},
    {"LEFT", TK_JOIN_KW},
    {"THEN", TK_THEN},
    {"END", TK_END},
    {"DEFERRABLE", TK_DEFERRABLE},
    {"ELSE", TK_ELSE},
    {"EXCLUDE", TK_EXCLUDE},
    {"DELETE", TK_DELETE},
    {"TEMPORARY", TK_TEMP},
    {"TEMP", TK_TEMP},
    {"OR", TK_OR},
    {"ISNULL", TK_ISNULL},
    {"NULLS", TK_NULLS},
    {"SAVEPOINT", TK_SAVEPOINT},
    {"INTERSECT", TK_INTERSECT},
    {"TIES", TK_TIES},
    {"NOTNULL", TK_NOTNULL},
    {"NOT", TK_NOT},
    {"NO", TK_NO},
    {"NULL", TK_NULL},
    {"LIKE", TK_LIKE_KW},
    {"EXCEPT", TK_EXCEPT},
    {"TRANSACTION", TK_TRANSACTION},
    {"ACTION", TK_ACTION},
    {"ON", TK_ON},
    {"NATURAL", TK_JOIN_KW},
    {"ALTER", TK_ALTER},
    {"RAISE", TK_RAISE},
    {"EXCLUSIVE", TK_EXCLUSIVE},
    {"EXISTS", TK_EXISTS},
    {"CONSTRAINT", TK_CONSTRAINT},
    {"INTO", TK_INTO},
    {"OFFSET", TK_OFFSET},
    {"OF", TK_OF},
    {"SET", TK_SET},
    {"TRIGGER", TK_TRIGGER},
    {"RANGE", TK_RANGE},
    {"GENERATED", TK_GENERATED},
    {"DETACH", TK_DETACH},
    {"HAVING", TK_HAVING},
    {"GLOB", TK_LIKE_KW},
    {"BEGIN", TK_BEGIN},
    {"INNER", TK_JOIN_KW},
    {"REFERENCES", TK_REFERENCES},
    {"UNIQUE", TK_UNIQUE},
    {"QUERY", TK_QUERY},
    {"WITHOUT", TK_WITHOUT},
    {"WITH", TK_WITH},
    {"OUTER", TK_JOIN_KW},
    {"RELEASE", TK_RELEASE},
    {"ATTACH", TK_ATTACH},
    {"BETWEEN", TK_BETWEEN},
    {"NOTHING", TK_NOTHING},
    {"GROUPS", TK_GROUPS},
    {"GROUP", TK_GROUP},
    {"CASCADE", TK_CASCADE},
    {"ASC", TK_ASC},
    {"DEFAULT", TK_DEFAULT},
    {"CASE", TK_CASE},
    {"COLLATE", TK_COLLATE},
    {"CREATE", TK_CREATE},
    {"CURRENT_DATE", TK_CTIME_KW},
    {"IMMEDIATE", TK_IMMEDIATE},
    {"JOIN", TK_JOIN},
    {"INSERT", TK_INSERT},
    {"MATCH", TK_MATCH},
    {"PLAN", TK_PLAN},
    {"ANALYZE", TK_ANALYZE},
    {"PRAGMA", TK_PRAGMA},
    {"MATERIALIZED", TK_MATERIALIZED},
    {"DEFERRED", TK_DEFERRED},
    {"DISTINCT", TK_DISTINCT},
    {"IS", TK_IS},
    {"UPDATE", TK_UPDATE},
    {"VALUES", TK_VALUES},
    {"VIRTUAL", TK_VIRTUAL},
    {"ALWAYS", TK_ALWAYS},
    {"WHEN", TK_WHEN},
    {"WHERE", TK_WHERE},
    {"RECURSIVE", TK_RECURSIVE},
    {"ABORT", TK_ABORT},
    {"AFTER", TK_AFTER},
    {"RENAME", TK_RENAME},
    {"AND", TK_AND},
    {"DROP", TK_DROP},
    {"PARTITION", TK_PARTITION},
    {"AUTOINCREMENT", TK_AUTOINCR},
    {"TO", TK_TO},
    {"IN", TK_IN},
    {"CAST", TK_CAST},
    {"COLUMN", TK_COLUMNKW},
    {"COMMIT", TK_COMMIT},
    {"CONFLICT", TK_CONFLICT},
    {"CROSS", TK_JOIN_KW},
    {"CURRENT_TIMESTAMP", TK_CTIME_KW},
    {"CURRENT_TIME", TK_CTIME_KW},
    {"CURRENT", TK_CURRENT},
    {"PRECEDING", TK_PRECEDING},
    {"FAIL", TK_FAIL},
    {"LAST", TK_LAST},
    {"FILTER", TK_FILTER},
    {"REPLACE", TK_REPLACE},
    {"FIRST", TK_FIRST},
    {"FOLLOWING", TK_FOLLOWING},
    {"FROM", TK_FROM},
    {"FULL", TK_JOIN_KW},
    {"LIMIT", TK_LIMIT},
    {"IF", TK_IF},
    {"ORDER", TK_ORDER},
    {"RESTRICT", TK_RESTRICT},
    {"OTHERS", TK_OTHERS},
    {"OVER", TK_OVER},
    {"RETURNING", TK_RETURNING},
    {"RIGHT", TK_JOIN_KW},
    {"ROLLBACK", TK_ROLLBACK},
    {"ROWS", TK_ROWS},
    {"ROW", TK_ROW},
    {"UNBOUNDED", TK_UNBOUNDED},
    {"UNION", TK_UNION},
    {"USING", TK_USING},
    {"VACUUM", TK_VACUUM},
    {"VIEW", TK_VIEW},
    {"WINDOW", TK_WINDOW},
    {"DO", TK_DO},
    {"BY", TK_BY},
    {"INITIALLY", TK_INITIALLY},
    {"ALL", TK_ALL},
    {"PRIMARY", TK_PRIMARY},
};

constexpr int kBuckets = 127;
// Upper bound for the packed string, not its real size. A write past the array during constant
// evaluation stops the build, so a longer list needs a larger value here.
constexpr int kPackCapacity = 1024;

constexpr int textLength(const char* s) {
  int n = 0;
  while (s[n] != 0) n++;
  return n;
}

// Stands in for tavrin3UpperToLower while the table is built. The two must fold a keyword's first
// and last byte alike, or a lookup would search a different bucket from the one the keyword was
// filed in.
constexpr u8 asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? (u8)(c + 32) : (u8)c;
}

// The bucket of a word from its first and last byte (already folded to lower case) and length.
constexpr int keywordHash(u8 first, u8 last, int n) {
  // For "as": 97 * 4 = 388 and 115 * 3 = 345, and 388 ^ 345 ^ 2 = 223, which is bucket 96 after
  // the modulo.
  return ((first * 4) ^ (last * 3) ^ n) % kBuckets;
}

// The arrays from offset to next run in parallel, indexed by keyword number. Links are stored as
// number plus one, so the zero-initialised state already means an empty bucket, and the largest
// link, 147, still fits a u8.
struct KeywordTable {
  std::array<char, kPackCapacity> packed{};
  int packedLength = 0;
  std::array<u16, kKeywordCount> offset{};
  std::array<u8, kKeywordCount> length{};
  std::array<u8, kKeywordCount> code{};
  std::array<u8, kKeywordCount> next{};  // 1-based link to the next keyword of the bucket, 0 ends it
  std::array<u8, kBuckets> head{};       // 1-based first keyword of each bucket, 0 when empty
};

// The caller keeps at + n within packedLength. With n = 0 the answer is true.
constexpr bool packedHas(const KeywordTable& t, int at, const char* s, int n) {
  for (int j = 0; j < n; j++) {
    if (t.packed[at + j] != s[j]) return false;
  }
  return true;
}

constexpr KeywordTable buildKeywordTable() {
  KeywordTable t;
  for (int i = 0; i < kKeywordCount; i++) {
    const char* s = kKeywordList[i].text;
    int n = textLength(s);
    int at = -1;
    // A keyword that already lies whole inside the packed string costs no new bytes. After REINDEX
    // and INDEXED the string is "REINDEXED", so INDEX is found at offset 2.
    for (int p = 0; p + n <= t.packedLength && at < 0; p++) {
      if (packedHas(t, p, s, n)) at = p;
    }
    if (at < 0) {
      // Longest overlap of the string's end with the keyword's start.
      int overlap = n - 1 < t.packedLength ? n - 1 : t.packedLength;
      while (overlap > 0 && !packedHas(t, t.packedLength - overlap, s, overlap)) overlap--;
      // The keyword starts inside the existing tail and only its remainder is appended. INDEXED
      // after "REINDEX" overlaps by the five letters INDEX, so at = 7 - 5 = 2 and just "ED" is
      // added. The first keyword has no tail to share and is copied whole.
      at = t.packedLength - overlap;
      for (int j = overlap; j < n; j++) t.packed[t.packedLength++] = s[j];
    }
    t.offset[i] = (u16)at;
    t.length[i] = (u8)n;
    t.code[i] = kKeywordList[i].code;
  }
  // Chains hold their keywords in list order.
  for (int i = kKeywordCount - 1; i >= 0; i--) {
    const char* s = kKeywordList[i].text;
    int n = textLength(s);
    int h = keywordHash(asciiLower(s[0]), asciiLower(s[n - 1]), n);
    // Each keyword is pushed at the front of its chain, which is why the loop runs from the last
    // keyword to the first.
    t.next[i] = t.head[h];
    t.head[h] = (u8)(i + 1);
  }
  return t;
}

constexpr KeywordTable kTable = buildKeywordTable();
static_assert(kTable.packedLength < kPackCapacity);
// Ties both ends of the list to their expected numbers: a first text starting with R, and PRIMARY
// as number 146.
static_assert(kTable.packed[0] == 'R' && kTable.length[146] == 7 && kTable.code[146] == TK_PRIMARY);

// Index of the keyword spelt by the n bytes at z, or -1.
int keywordIndex(const unsigned char* z, int n) {
  // The shortest keywords have two letters, and lengths are stored in a u8. The lower limit also
  // keeps z[n - 1] from reading before the text when n is 0.
  if (n < 2 || n > 255) return -1;
  int h = keywordHash(tavrin3UpperToLower[z[0]], tavrin3UpperToLower[z[n - 1]], n);
  // Subtracting one turns the end mark 0 into -1, which ends the walk for an empty bucket and for
  // a finished chain alike.
  for (int i = kTable.head[h] - 1; i >= 0; i = kTable.next[i] - 1) {
    // Words of different lengths can share a bucket. Once the lengths agree, n bounds the
    // comparison on both sides, as neither text needs a terminator.
    if (kTable.length[i] != n) continue;
    const char* k = &kTable.packed[kTable.offset[i]];
    int j = 0;
    while (j < n && tavrin3UpperToLower[z[j]] == tavrin3UpperToLower[(u8)k[j]]) j++;
    if (j == n) return i;
  }
  return -1;
}

}  // namespace

int tavrin3KeywordCode(const unsigned char* z, int n) {
  int i = keywordIndex(z, n);
  return i < 0 ? TK_ID : kTable.code[i];
}

int tavrin3_keyword_count(void) {
  return kKeywordCount;
}

// The name stays owned by the table and must be read with its length: INDEX at offset 2 runs
// straight on into "EDESC". Either output pointer may be null, and an out-of-range number still
// sets the given ones to null and 0.
int tavrin3_keyword_name(int i, const char** name, int* length) {
  if (i < 0 || i >= kKeywordCount) {
    if (name) *name = nullptr;
    if (length) *length = 0;
    return TAVRIN_ERROR;
  }
  if (name) *name = &kTable.packed[kTable.offset[i]];
  if (length) *length = kTable.length[i];
  return TAVRIN_OK;
}

// Returns 1 or 0. A length outside 2 to 255 gives 0 before a byte of the text is read.
int tavrin3_keyword_check(const char* text, int n) {
  if (text == nullptr) return 0;
  return keywordIndex(reinterpret_cast<const unsigned char*>(text), n) >= 0;
}
