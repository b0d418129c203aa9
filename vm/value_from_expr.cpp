// Values of constant expressions: column defaults added by ALTER TABLE, window frame offsets,
// right-hand values handed to virtual tables.
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "sql/parse_tree.h"
#include "sql/tokens.h"
#include "sql/tree_build.h"
#include "vm/vdbe_mem.h"

// The memory comes back uninitialized, so it is set up as NULL before use. Returns null when
// allocation fails; otherwise the caller owns the cell and frees it with tavrin3ValueFree.
Mem* tavrin3ValueNew(tavrin3_db* db) {
  auto* value = static_cast<Mem*>(tavrin3DbMallocRaw(db, sizeof(Mem)));
  if (value) tavrin3VdbeMemInit(value, db, MEM_Null);
  return value;
}

void tavrin3ValueFree(Mem* value) {
  if (!value) return;
  // First what the cell holds, then the cell itself, whose connection must be read while it still
  // exists. Duplicates without a connection come this way too.
  tavrin3VdbeMemRelease(value);
  tavrin3DbFreeNN(value->connection, value);
}

namespace {

// Stores the blob written as x'hex' (token text with prefix and quotes) into value.
int setBlobLiteral(Mem* value, const char* token) {
  const size_t len = std::strlen(token);
  if (len < 3 || token[1] != '\'' || token[len - 1] != '\'') return TAVRIN_OK;  // leaves NULL
  // Three characters are the prefix and the two quotes. For x'3132' that leaves 4 digits and n =
  // 2, bytes 0x31 0x32; for x'' n is 0 and just the terminator is allocated.
  const size_t digits = len - 3;
  const size_t n = digits / 2;
  char* bytes = static_cast<char*>(tavrin3DbMallocRaw(value->connection, n + 1));
  if (!bytes) return TAVRIN_NO_MEMORY;
  for (size_t i = 0; i < n; i++) {
    bytes[i] = static_cast<char>((tavrin3HexToInt(token[2 + 2 * i]) << 4) | tavrin3HexToInt(token[3 + 2 * i]));
  }
  bytes[n] = 0;
  // TAVRIN_DYNAMIC passes ownership of the buffer to value, so it is not freed here. The
  // terminator is not part of the length.
  return tavrin3VdbeMemSetStr(value, bytes, static_cast<i64>(n), 0, TAVRIN_DYNAMIC);
}

// Stores the literal's text, with "-" in front when a unary minus was folded into it.
int setLiteralText(Mem* value, const char* token, bool negative) {
  const size_t len = std::strlen(token);
  // Room for the sign and the terminator. The copy below includes the terminator, which the length
  // -1 then depends on.
  char* text = static_cast<char*>(tavrin3DbMallocRaw(value->connection, len + 2));
  if (!text) return TAVRIN_NO_MEMORY;
  size_t k = 0;
  if (negative) text[k++] = '-';
  std::memcpy(text + k, token, len + 1);
  return tavrin3VdbeMemSetStr(value, text, -1, TAVRIN_UTF8, TAVRIN_DYNAMIC);
}

// Evaluates recursively. An expression that is not constant gives TAVRIN_OK with a null *out, so
// callers must check both; after an error *out is null as well and there is nothing to free.
int valueFromExpr(tavrin3_db* db, const Expr* e, u8 enc, char affinity, Mem** out) {
  *out = nullptr;
  while (e && (e->op == TK_UPLUS || e->op == TK_SPAN)) e = e->left;
  if (!e) return TAVRIN_OK;
  int op = e->op == TK_REGISTER ? e->op2 : e->op;

  if (op == TK_CAST) {
    const char target = tavrin3AffinityType(e->value.token);
    // The operand first gets the affinity of the target type, then the cast, then the affinity the
    // caller wants. For CAST('12abc' AS INTEGER) the first step leaves the text alone and the cast
    // takes 12.
    if (int rc = valueFromExpr(db, e->left, enc, target, out)) return rc;
    if (*out) {
      if (int rc = tavrin3VdbeMemCast(*out, target, enc)) {
        tavrin3ValueFree(*out);
        *out = nullptr;
        return rc;
      }
      if (int rc = tavrin3VdbeApplyAffinity(*out, affinity, enc)) {
        tavrin3ValueFree(*out);
        *out = nullptr;
        return rc;
      }
    }
    return TAVRIN_OK;
  }

  // A minus directly on a numeric literal is part of the literal, so that the smallest
  // integer, whose magnitude does not fit, is still an integer.
  bool negative = false;
  if (op == TK_UMINUS && e->left && (e->left->op == TK_INTEGER || e->left->op == TK_FLOAT)) {
    e = e->left;
    op = e->op;
    negative = true;
  }

  Mem* value = nullptr;
  int rc = TAVRIN_OK;
  if (op == TK_STRING || op == TK_FLOAT || op == TK_INTEGER) {
    value = tavrin3ValueNew(db);
    if (!value) return TAVRIN_NO_MEMORY;
    // The flag tells which member of e->value is in use, so it is tested before the token is
    // touched. Widening to 64 bits comes before the negation, which could overflow an int.
    if (e->flags & EP_IntValue) {
      tavrin3VdbeMemSetInt64(value, negative ? -static_cast<i64>(e->value.intValue) : e->value.intValue);
    } else if (e->value.token) {
      rc = setLiteralText(value, e->value.token, negative);
    }
    if (rc == TAVRIN_OK) {
      const bool number = op == TK_INTEGER || op == TK_FLOAT;
      // A literal arrives as text, and blob affinity would leave it so; numbers therefore get
      // numeric affinity. A string such as '12' keeps its text under blob affinity.
      rc = tavrin3VdbeApplyAffinity(value, number && affinity == TAVRIN_AFF_BLOB ? TAVRIN_AFF_NUMERIC : affinity,
                                    TAVRIN_UTF8);
      if (value->flags & MEM_Numeric) value->flags &= ~MEM_Text;
      // Comes after the affinity step, which is told that the text is UTF-8.
      if (rc == TAVRIN_OK && enc != TAVRIN_UTF8) rc = tavrin3VdbeMemTranslate(value, enc);  // numbers: records it
    }
  } else if (op == TK_UMINUS) {
    // Covers operands that are not plain numeric literals. One without a value, such as a column,
    // leaves value null, and so does the minus.
    rc = valueFromExpr(db, e->left, enc, affinity, &value);
    if (rc == TAVRIN_OK && value) {
      (void)tavrin3VdbeMemNumerify(value);
      if (value->flags & MEM_Real) {
        value->numeric.r = -value->numeric.r;
      } else if (value->numeric.i == TAVRIN_SMALLEST_INT64) {
        value->numeric.r = 9223372036854775808.0;
        value->flags = static_cast<u16>((value->flags & ~MEM_TypeMask) | MEM_Real);
      } else if (value->flags & (MEM_Int | MEM_IntReal)) {
        value->numeric.i = -value->numeric.i;
      }
      // Negation produced a number, so text affinity has to be applied again, giving "-12.5" for a
      // negated 12.5.
      rc = tavrin3VdbeApplyAffinity(value, affinity, enc);
    }
  } else if (op == TK_NULL) {
    value = tavrin3ValueNew(db);
    if (!value) return TAVRIN_NO_MEMORY;
  } else if (op == TK_BLOB) {
    value = tavrin3ValueNew(db);
    if (!value) return TAVRIN_NO_MEMORY;
    // Without a token, or with one that is not of the x'...' form, the cell stays NULL.
    rc = e->value.token ? setBlobLiteral(value, e->value.token) : TAVRIN_OK;
  } else if (op == TK_TRUEFALSE) {
    value = tavrin3ValueNew(db);
    if (!value) return TAVRIN_NO_MEMORY;
    tavrin3VdbeMemSetInt64(value, (e->flags & EP_IsTrue) ? 1 : 0);
    rc = tavrin3VdbeApplyAffinity(value, affinity, enc);
  }
  if (rc != TAVRIN_OK) {
    // Shared cleanup for the branches above; value may be null here when the recursive call
    // failed.
    tavrin3ValueFree(value);
    return rc;
  }
  *out = value;
  return TAVRIN_OK;
}

}  // namespace

int tavrin3ValueFromExpr(tavrin3_db* db, const Expr* expr, u8 enc, char affinity, Mem** out) {
  const int rc = valueFromExpr(db, expr, enc, affinity, out);
  // Reported here and not in the recursion, which just passes the code up. Without a connection
  // there is nothing to mark.
  if (rc == TAVRIN_NO_MEMORY && db) tavrin3OomFault(db);
  return rc;
}
