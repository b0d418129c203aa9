// The total order of values: NULL < numbers < text < blob, integers against reals exactly.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "vm/coll_seq.h"
#include "vm/vdbe_mem.h"

int tavrin3IntRealCompare(i64 i, double r) {
  // Compared without rounding i to a double: r splits into its integral part (exact in an i64
  // when in range) and a fraction. A NaN sorts below every number.
  if (r != r) return 1;
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const i64 whole = static_cast<i64>(r);
  if (i < whole) return -1;
  if (i > whole) return 1;
  const double w = static_cast<double>(whole);
  if (r > w) return -1;
  if (r < w) return 1;
  return 0;
}

namespace {

// The bytes of a blob cell as a sequence: stored bytes then the zero tail.
struct BlobView {
  const u8* data;
  i64 stored;
  i64 total;
};

BlobView blobView(const Mem* m) {
  const i64 zeros = (m->flags & MEM_ZeroTail) ? m->numeric.zeroCount : 0;
  return {reinterpret_cast<const u8*>(m->data), m->length, m->length + zeros};
}

// First non-zero byte of p[0..n) decides: returns it, or 0 when all are zero.
int firstNonZero(const u8* p, i64 n) {
  for (i64 i = 0; i < n; i++) {
    if (p[i]) return p[i];
  }
  return 0;
}

int sign(i64 v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int vdbeCompareMemString(const Mem* a, const Mem* b, const CollSeq* coll) {
  if (a->encoding == coll->encoding && b->encoding == coll->encoding) {
    return coll->compare(coll->userData, a->length, a->data, b->length, b->data);
  }
  Mem c1, c2;
  tavrin3VdbeMemInit(&c1, a->connection, MEM_Null);
  tavrin3VdbeMemInit(&c2, a->connection, MEM_Null);
  tavrin3VdbeMemShallowCopy(&c1, a, MEM_Ephemeral);
  tavrin3VdbeMemShallowCopy(&c2, b, MEM_Ephemeral);
  const void* v1 = tavrin3ValueText(&c1, coll->encoding);
  const void* v2 = tavrin3ValueText(&c2, coll->encoding);
  int rc;
  if (v1 == nullptr || v2 == nullptr) {
    if (a->connection) tavrin3OomFault(a->connection);
    rc = 0;
  } else {
    rc = coll->compare(coll->userData, c1.length, v1, c2.length, v2);
  }
  tavrin3VdbeMemRelease(&c1);
  tavrin3VdbeMemRelease(&c2);
  return rc;
}

}  // namespace

int tavrin3BlobCompare(const Mem* a, const Mem* b) {
  const BlobView x = blobView(a), y = blobView(b);
  if (!((a->flags | b->flags) & MEM_ZeroTail)) {
    const i64 n = x.total < y.total ? x.total : y.total;
    const int c = n > 0 ? std::memcmp(x.data, y.data, static_cast<size_t>(n)) : 0;
    return c ? c : sign(x.total - y.total);
  }
  // Walk both sequences in runs where each side is either stored bytes or zeros, so that a
  // zero tail is never written out.
  const i64 common = x.total < y.total ? x.total : y.total;
  i64 pos = 0;
  while (pos < common) {
    const i64 endX = pos < x.stored ? x.stored : x.total;
    const i64 endY = pos < y.stored ? y.stored : y.total;
    i64 run = (endX < endY ? endX : endY) - pos;
    if (run > common - pos) run = common - pos;
    const bool bytesX = pos < x.stored, bytesY = pos < y.stored;
    int c = 0;
    if (bytesX && bytesY) {
      c = std::memcmp(x.data + pos, y.data + pos, static_cast<size_t>(run));
    } else if (bytesX) {
      c = firstNonZero(x.data + pos, run) ? 1 : 0;
    } else if (bytesY) {
      c = firstNonZero(y.data + pos, run) ? -1 : 0;
    }
    if (c) return c;
    pos += run;
  }
  return sign(x.total - y.total);
}

int tavrin3MemCompare(const Mem* a, const Mem* b, const CollSeq* coll) {
  const u16 f1 = a->flags, f2 = b->flags;
  const u16 combined = f1 | f2;
  if (combined & MEM_Null) {
    return (f2 & MEM_Null) - (f1 & MEM_Null);
  }
  if (combined & MEM_Numeric) {
    if (f1 & f2 & MEM_Real) {
      return a->numeric.r < b->numeric.r ? -1 : (a->numeric.r > b->numeric.r ? 1 : 0);
    }
    if (f1 & (MEM_Int | MEM_IntReal)) {
      if (f2 & MEM_Real) return tavrin3IntRealCompare(a->numeric.i, b->numeric.r);
      if (f2 & (MEM_Int | MEM_IntReal)) {  // an Int against an IntReal
        return a->numeric.i < b->numeric.i ? -1 : (a->numeric.i > b->numeric.i ? 1 : 0);
      }
      return -1;
    }
    if (f1 & MEM_Real) {
      return (f2 & (MEM_Int | MEM_IntReal)) ? -tavrin3IntRealCompare(b->numeric.i, a->numeric.r) : -1;
    }
    return 1;
  }
  if (combined & MEM_Text) {
    if (!(f1 & MEM_Text)) return 1;
    if (!(f2 & MEM_Text)) return -1;
    if (coll && coll->compare) return vdbeCompareMemString(a, b, coll);
  }
  return tavrin3BlobCompare(a, b);
}
