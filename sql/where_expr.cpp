// WHERE clause analysis: the clause is split into AND-connected terms; each term learns which
// FROM items it needs, whether an index can use it (a column compared with =, <, IN, IS ...),
// and may add virtual child terms (commuted copies, BETWEEN bounds, LIKE prefix ranges, an IN
// for a chain of ORs on one column).
#include <cstring>

#include "api/connection.h"
#include "core/malloc.h"
#include "core/util.h"
#include "func/function.h"
#include "sql/expr_code.h"
#include "sql/resolve.h"
#include "sql/tree_build.h"
#include "sql/where_int.h"
#include "vm/coll_seq.h"

Bitmask whereMaskOf(const CursorMaskMap* map, int cursor) {
  for (int i = 0; i < map->n; i++) {
    if (map->cursors[i] == cursor) return static_cast<Bitmask>(1) << i;
  }
  return 0;
}

void* whereMalloc(WhereInfo* info, u64 n) {
  tavrin3_db* db = info->parse->db;
  if (info->nFree >= info->nFreeSlot) {
    int slots = info->nFreeSlot ? info->nFreeSlot * 2 : 16;
    void** grown = static_cast<void**>(tavrin3DbRealloc(db, info->freeList, sizeof(void*) * slots));
    if (!grown) return nullptr;
    info->freeList = grown;
    info->nFreeSlot = slots;
  }
  void* p = tavrin3DbMallocZero(db, n);
  if (p) info->freeList[info->nFree++] = p;
  return p;
}

// ---------------------------------------------------------------- usage masks

static Bitmask selectUsage(const CursorMaskMap* map, const Select* s);

Bitmask tavrin3WhereExprUsage(const CursorMaskMap* map, const Expr* e) {
  if (!e) return 0;
  Bitmask mask = 0;
  if (e->op == TK_COLUMN || e->op == TK_AGG_COLUMN || e->op == TK_IF_NULL_ROW) {
    mask = whereMaskOf(map, e->cursor);
    if (e->op != TK_IF_NULL_ROW && (e->flags & EP_Leaf)) return mask;
  }
  if (e->flags & EP_Leaf) return mask;
  mask |= tavrin3WhereExprUsage(map, e->left);
  mask |= tavrin3WhereExprUsage(map, e->right);
  if (e->flags & EP_xIsSelect) {
    mask |= selectUsage(map, e->listOrSelect.select);
  } else if (e->listOrSelect.list) {
    mask |= tavrin3WhereExprListUsage(map, e->listOrSelect.list);
  }
  if ((e->flags & EP_WinFunc) && e->windowOrTable.window) {
    const Window* w = e->windowOrTable.window;
    mask |= tavrin3WhereExprListUsage(map, w->partition);
    mask |= tavrin3WhereExprListUsage(map, w->orderBy);
    mask |= tavrin3WhereExprUsage(map, w->filter);
  }
  return mask;
}

Bitmask tavrin3WhereExprListUsage(const CursorMaskMap* map, const ExprList* list) {
  Bitmask mask = 0;
  if (list) {
    for (int i = 0; i < list->count; i++) mask |= tavrin3WhereExprUsage(map, list->items[i].expr);
  }
  return mask;
}

static Bitmask selectUsage(const CursorMaskMap* map, const Select* s) {
  Bitmask mask = 0;
  for (; s; s = s->prior) {
    mask |= tavrin3WhereExprListUsage(map, s->result);
    mask |= tavrin3WhereExprListUsage(map, s->groupBy);
    mask |= tavrin3WhereExprListUsage(map, s->orderBy);
    mask |= tavrin3WhereExprUsage(map, s->where);
    mask |= tavrin3WhereExprUsage(map, s->having);
    mask |= tavrin3WhereExprUsage(map, s->limit);
    if (s->from) {
      for (int i = 0; i < s->from->count; i++) {
        const SrcItem* item = &s->from->items[i];
        mask |= selectUsage(map, item->select);
        if (!(item->itemFlags & SRC_Using)) mask |= tavrin3WhereExprUsage(map, item->onOrUsing.on);
        if (item->itemFlags & SRC_TabFunc) {
          mask |= tavrin3WhereExprListUsage(map, item->indexedOrArgs.funcArgs);
        }
      }
    }
  }
  return mask;
}

bool tavrin3WhereExprIsConstantFor(const Expr* expr, const SrcList* from) {
  if (!from) return true;
  CursorMaskMap map;
  map.n = 0;
  for (int i = 0; i < from->count && i < kBitmaskBits; i++) map.cursors[map.n++] = from->items[i].cursor;
  return tavrin3WhereExprUsage(&map, expr) == 0;
}

// ---------------------------------------------------------------- clauses

void tavrin3WhereClauseInit(WhereClause* clause, WhereInfo* info) {
  clause->info = info;
  clause->outer = nullptr;
  clause->op = TK_AND;
  clause->hasOr = 0;
  clause->nTerm = 0;
  clause->nSlot = static_cast<int>(sizeof(clause->staticTerms) / sizeof(clause->staticTerms[0]));
  clause->nBase = 0;
  clause->terms = clause->staticTerms;
}

void tavrin3WhereClauseClear(WhereClause* clause) {
  tavrin3_db* db = clause->info->parse->db;
  for (int i = clause->nTerm - 1; i >= 0; i--) {
    WhereTerm* term = &clause->terms[i];
    if (term->flags & TermDynamic) tavrin3ExprDelete(db, term->expr);
    if (term->flags & TermOrInfo) tavrin3WhereClauseClear(&term->orInfo->clause);
    if (term->flags & TermAndInfo) tavrin3WhereClauseClear(&term->andInfo->clause);
  }
  clause->nTerm = 0;
}

int whereClauseInsert(WhereClause* clause, Expr* expr, u16 flags) {
  if (clause->nTerm >= clause->nSlot) {
    WhereTerm* grown = static_cast<WhereTerm*>(
        whereMalloc(clause->info, sizeof(WhereTerm) * static_cast<u64>(clause->nSlot) * 2));
    if (!grown) {
      if (flags & TermDynamic) tavrin3ExprDelete(clause->info->parse->db, expr);
      return 0;
    }
    // The old array stays allocated (owned by the WhereInfo) so that term pointers taken before
    // the growth remain readable until the analysis re-derives them.
    std::memcpy(grown, clause->terms, sizeof(WhereTerm) * clause->nTerm);
    clause->terms = grown;
    clause->nSlot *= 2;
  }
  int idx = clause->nTerm++;
  WhereTerm* term = &clause->terms[idx];
  std::memset(term, 0, sizeof *term);
  if (!(flags & TermVirtual)) clause->nBase = clause->nTerm;
  if (expr && (expr->flags & EP_Unlikely)) {
    // likelihood(): probability x 2^27 kept in the node.
    term->truthProb = static_cast<LogScale>(tavrin3LogScale(static_cast<u64>(expr->joinOrOffset.offset)) - 270);
    if (term->truthProb > 0) term->truthProb = 0;
  } else {
    term->truthProb = kNoTruthProb;
  }
  term->expr = tavrin3ExprSkipCollateAndLikely(expr);
  if (flags & TermDynamic) term->expr = expr;
  term->flags = flags;
  term->clause = clause;
  term->parent = -1;
  term->leftCursor = -1;
  return idx;
}

void tavrin3WhereSplit(WhereClause* clause, Expr* expr, u8 op) {
  if (!expr) return;
  Expr* e = tavrin3ExprSkipCollateAndLikely(expr);
  clause->op = op;
  if (!e || e->op != op) {
    whereClauseInsert(clause, expr, 0);
  } else {
    tavrin3WhereSplit(clause, e->left, op);
    tavrin3WhereSplit(clause, e->right, op);
  }
}

// ---------------------------------------------------------------- analysis

static bool allowedOp(int op) {
  return (op >= TK_EQ && op <= TK_GE) || op == TK_IN || op == TK_IS || op == TK_ISNULL;
}

static u16 operatorMask(int op) {
  if (op >= TK_EQ && op <= TK_GE) return static_cast<u16>(OpEq << (op - TK_EQ));
  if (op == TK_IN) return OpIn;
  if (op == TK_ISNULL) return OpIsNull;
  if (op == TK_IS) return OpIs;
  return 0;
}

// Swaps the operands of a comparison; the comparison keeps the collation its left operand had.
static void exprCommute(Parse* parse, Expr* e) {
  if (!tavrin3ExprCollSeqMatch(parse, e->left, e->right)) e->flags ^= EP_Commuted;
  Expr* t = e->left;
  e->left = e->right;
  e->right = t;
  if (e->op >= TK_GT) {
    // GT <-> LT, LE <-> GE.
    e->op = static_cast<u8>(((e->op - TK_GT) ^ 2) + TK_GT);
  }
}

static void markTermAsChild(WhereClause* clause, int child, int parent) {
  clause->terms[child].parent = parent;
  clause->terms[child].truthProb = clause->terms[parent].truthProb;
  clause->terms[parent].nChild++;
}

static void transferJoinMarkings(Expr* to, const Expr* from) {
  to->flags |= from->flags & (EP_OuterOn | EP_InnerOn);
  to->joinOrOffset.join = from->joinOrOffset.join;
}

// Whether column `column` of FROM cursor `cursor` (in the list being planned) may read NULL from
// a null row of an outer join.
static bool cursorCanBeNullExtended(const SrcList* from, int cursor) {
  if (!from) return true;
  int k = -1;
  for (int i = 0; i < from->count; i++) {
    if (from->items[i].cursor == cursor) {
      k = i;
      break;
    }
  }
  if (k < 0) return true;  // a column of an outer query: nothing known about its table
  if (from->items[k].joinType & (JT_LEFT | JT_RIGHT)) return true;
  for (int j = k + 1; j < from->count; j++) {
    if (from->items[j].joinType & JT_RIGHT) return true;
  }
  return false;
}

// A plain column of one of the planned FROM items, or not.
static bool exprIsUsableColumn(const CursorMaskMap* map, const Expr* e) {
  return e && e->op == TK_COLUMN && whereMaskOf(map, e->cursor) != 0;
}

static void exprAnalyze(SrcList* from, WhereClause* clause, int idx);

static void analyzeBetween(SrcList* from, WhereClause* clause, int idx) {
  Parse* parse = clause->info->parse;
  tavrin3_db* db = parse->db;
  Expr* e = clause->terms[idx].expr;
  ExprList* bounds = e->listOrSelect.list;
  if (!bounds || bounds->count != 2) return;
  static constexpr u8 kOps[2] = {TK_GE, TK_LE};
  for (int i = 0; i < 2; i++) {
    Expr* child = tavrin3PExpr(parse, kOps[i], tavrin3ExprDup(db, e->left, 0),
                               tavrin3ExprDup(db, bounds->items[i].expr, 0));
    if (!child) return;
    transferJoinMarkings(child, e);
    int n = whereClauseInsert(clause, child, TermVirtual | TermDynamic);
    if (n == 0) return;
    exprAnalyze(from, clause, n);
    markTermAsChild(clause, n, idx);
  }
}

// The prefix of a LIKE/GLOB pattern before its first wildcard, for the range x >= prefix AND
// x < prefix-incremented. Returns false when the term does not qualify.
static bool likePrefix(Parse* parse, Expr* e, Expr** pattern, Expr** subject, bool* complete,
                       bool* noCase, char** prefix) {
  if (e->op != TK_FUNCTION || !(e->flags & EP_InfixFunc)) return false;
  ExprList* args = e->listOrSelect.list;
  if (!args || args->count < 2 || args->count > 3) return false;
  const char* name = e->value.token;
  if (!name) return false;
  bool isLike = tavrin3_stricmp(name, "like") == 0;
  bool isGlob = tavrin3_stricmp(name, "glob") == 0;
  if (!isLike && !isGlob) return false;
  // Only the built-in definitions have the wildcard rules assumed here.
  FunctionDef* def = tavrin3FindFunction(parse->db, name, args->count, 1, 0);
  if (!def || !(def->flags & FUNC_LIKE)) return false;
  char wildOne = isLike ? '_' : '?', wildAll = isLike ? '%' : '*';
  char escape = 0;
  if (args->count == 3) {
    Expr* esc = args->items[2].expr;
    if (!esc || esc->op != TK_STRING || (esc->flags & EP_IntValue) || !esc->value.token) return false;
    const char* z = esc->value.token;
    if (std::strlen(z) != 1 || z[0] == wildOne || z[0] == wildAll) return false;
    escape = z[0];
  }
  Expr* pat = args->items[0].expr;
  Expr* left = tavrin3ExprSkipCollate(args->items[1].expr);
  if (!pat || pat->op != TK_STRING || (pat->flags & EP_IntValue) || !pat->value.token) return false;
  if (!left || left->op != TK_COLUMN) return false;
  const char* z = pat->value.token;
  int n = static_cast<int>(std::strlen(z));
  char* out = static_cast<char*>(tavrin3DbMallocRaw(parse->db, n + 2));
  if (!out) return false;
  int len = 0, i = 0;
  for (; i < n; i++) {
    char c = z[i];
    if (c == wildOne || c == wildAll || (isGlob && c == '[')) break;
    if (escape && c == escape && i + 1 < n) c = z[++i];
    if (static_cast<u8>(c) >= 0x80 && !isGlob) {
      // Case folding of non-ASCII letters is not byte-wise: stop the prefix before them.
      break;
    }
    out[len++] = c;
  }
  out[len] = 0;
  bool onlyTrailingAll = (i == n - 1 && z[i] == wildAll);
  if (len == 0 || static_cast<u8>(out[len - 1]) == 0xff) {
    tavrin3DbFree(parse->db, out);
    return false;
  }
  // A prefix that reads as a number does not order like the column's values unless the column
  // has TEXT affinity.
  if (tavrin3ExprAffinity(left) != AFF_TEXT) {
    double dummy;
    bool numeric = (len == 1 && out[0] == '-') ||
                   tavrin3AtoF(out, &dummy, len, 1) > 0;
    if (numeric) {
      tavrin3DbFree(parse->db, out);
      return false;
    }
  }
  *pattern = pat;
  *subject = left;
  *complete = onlyTrailingAll;
  *noCase = isLike && !(def->flags & FUNC_CASE_SENSITIVE);
  *prefix = out;
  return true;
}

static void analyzeLike(SrcList* from, WhereClause* clause, int idx) {
  Parse* parse = clause->info->parse;
  tavrin3_db* db = parse->db;
  Expr* e = clause->terms[idx].expr;
  Expr* pattern = nullptr;
  Expr* subject = nullptr;
  bool complete = false, noCase = false;
  char* prefix = nullptr;
  if (!likePrefix(parse, e, &pattern, &subject, &complete, &noCase, &prefix)) return;
  int len = static_cast<int>(std::strlen(prefix));
  char* upper = tavrin3DbStrDup(db, prefix);
  if (!upper) {
    tavrin3DbFree(db, prefix);
    return;
  }
  if (noCase) {
    // Both bounds are compared under NOCASE: fold first, then increment the last byte of the
    // folded (lower-case) text, so that "aZ" becomes the range ["AZ", "a{") and every "az..."
    // row lies inside it. A folded last character that is '@' would increment to 'A', which
    // NOCASE equates with 'a': the range is then kept but the LIKE is tested as well.
    for (int i = 0; i < len; i++) {
      prefix[i] = static_cast<char>(tavrin3Toupper(static_cast<u8>(prefix[i])));
      upper[i] = static_cast<char>(tavrin3Tolower(static_cast<u8>(upper[i])));
    }
    if (prefix[len - 1] == '@') complete = false;
  }
  upper[len - 1] = static_cast<char>(static_cast<u8>(upper[len - 1]) + 1);
  if (noCase && tavrin3Tolower(static_cast<u8>(upper[len - 1])) != static_cast<u8>(upper[len - 1])) {
    // The incremented byte became an upper-case letter ('@' + 1): NOCASE would fold it back
    // below the prefix. Use the byte after the lower-case range instead.
    upper[len - 1] = static_cast<char>(tavrin3Tolower(static_cast<u8>(upper[len - 1])) + 1);
  }
  const char* coll = noCase ? "NOCASE" : "BINARY";
  Expr* bounds[2];
  bounds[0] = tavrin3PExpr(parse, TK_GE,
                           tavrin3ExprAddCollateString(parse, tavrin3ExprDup(db, subject, 0), coll),
                           tavrin3Expr(db, TK_STRING, prefix));
  bounds[1] = tavrin3PExpr(parse, TK_LT,
                           tavrin3ExprAddCollateString(parse, tavrin3ExprDup(db, subject, 0), coll),
                           tavrin3Expr(db, TK_STRING, upper));
  tavrin3DbFree(db, prefix);
  tavrin3DbFree(db, upper);
  for (int i = 0; i < 2; i++) {
    if (!bounds[i]) {
      tavrin3ExprDelete(db, bounds[0 + (i == 0)]);
      return;
    }
  }
  int first = 0;
  for (int i = 0; i < 2; i++) {
    transferJoinMarkings(bounds[i], e);
    int n = whereClauseInsert(clause, bounds[i], TermVirtual | TermDynamic | TermLikeOptimized);
    if (n == 0) {
      if (i == 0) tavrin3ExprDelete(db, bounds[1]);
      return;
    }
    if (i == 0) first = n;
    exprAnalyze(from, clause, n);
  }
  if (noCase) clause->terms[idx].flags |= TermLike;
  if (complete) {
    markTermAsChild(clause, first, idx);
    markTermAsChild(clause, first + 1, idx);
  }
}

// The branches of an OR term, analysed in a sub-clause (an AND branch, or any branch no index
// can use by itself, in a sub-clause of its own), and the FROM items for which every branch can
// use an index: those a loop over the union of index lookups can serve.
static void analyzeOrBranches(SrcList* from, WhereClause* clause, int idx) {
  WhereInfo* info = clause->info;
  const CursorMaskMap* map = &info->maskMap;
  OrInfo* orInfo = static_cast<OrInfo*>(whereMalloc(info, sizeof(OrInfo)));
  if (!orInfo) return;
  WhereClause* orWc = &orInfo->clause;
  tavrin3WhereClauseInit(orWc, info);
  orWc->outer = clause;
  {
    WhereTerm* term = &clause->terms[idx];
    term->orInfo = orInfo;
    term->flags |= TermOrInfo;
    term->opClass = OpOr;
    term->leftCursor = -1;
    tavrin3WhereSplit(orWc, term->expr, TK_OR);
  }
  orWc->op = TK_OR;
  tavrin3WhereExprAnalyze(from, orWc);
  Bitmask indexable = kAllBits;
  int nBase = orWc->nTerm;
  for (int i = 0; i < nBase && indexable; i++) {
    WhereTerm* bt = &orWc->terms[i];
    if (bt->flags & TermVirtual) continue;
    Bitmask b = 0;
    if (bt->opClass & OpSingle) {
      b = whereMaskOf(map, bt->leftCursor);
      for (int k = i + 1; k < orWc->nTerm; k++) {
        WhereTerm* child = &orWc->terms[k];
        if (child->parent == i && (child->opClass & OpSingle)) b |= whereMaskOf(map, child->leftCursor);
      }
    } else {
      AndInfo* andInfo = static_cast<AndInfo*>(whereMalloc(info, sizeof(AndInfo)));
      if (!andInfo) return;
      WhereClause* andWc = &andInfo->clause;
      tavrin3WhereClauseInit(andWc, info);
      andWc->outer = clause;
      tavrin3WhereSplit(andWc, bt->expr, TK_AND);
      andWc->op = TK_AND;
      tavrin3WhereExprAnalyze(from, andWc);
      bt = &orWc->terms[i];
      bt->andInfo = andInfo;
      bt->flags |= TermAndInfo;
      for (int k = 0; k < andWc->nTerm; k++) {
        WhereTerm* at = &andWc->terms[k];
        if ((at->opClass & OpSingle) && at->leftCursor >= 0) b |= whereMaskOf(map, at->leftCursor);
      }
    }
    indexable &= b;
  }
  if (info->parse->db->mallocFailed) indexable = 0;
  orInfo->indexable = indexable;
  if (indexable) clause->hasOr = 1;
}

// a = 1 OR a = 2 OR ... on one column becomes a virtual child a IN (1, 2, ...).
static void analyzeOrTerm(SrcList* from, WhereClause* clause, int idx) {
  analyzeOrBranches(from, clause, idx);
  WhereInfo* info = clause->info;
  Parse* parse = info->parse;
  tavrin3_db* db = parse->db;
  Expr* e = clause->terms[idx].expr;
  // Collect the branches without building a sub-clause: the branches must all be = on the same
  // column of one planned table with compatible affinity.
  Expr* branches[64];
  int nBranch = 0;
  Expr* stack[64];
  int nStack = 0;
  stack[nStack++] = e;
  while (nStack > 0) {
    Expr* x = tavrin3ExprSkipCollateAndLikely(stack[--nStack]);
    if (x && x->op == TK_OR) {
      if (nStack + 2 > 64) return;
      stack[nStack++] = x->right;
      stack[nStack++] = x->left;
      continue;
    }
    if (nBranch >= 64) return;
    branches[nBranch++] = x;
  }
  if (nBranch < 2) return;
  // Candidate columns come from the first branch (either side).
  Expr* first = branches[0];
  if (!first || first->op != TK_EQ) return;
  Expr* candidates[2] = {tavrin3ExprSkipCollate(first->left), tavrin3ExprSkipCollate(first->right)};
  for (Expr* col : candidates) {
    if (!exprIsUsableColumn(&info->maskMap, col)) continue;
    char aff = tavrin3ExprAffinity(col);
    ExprList* values = nullptr;
    bool ok = true;
    for (int i = 0; i < nBranch && ok; i++) {
      Expr* b = branches[i];
      ok = false;
      if (!b || b->op != TK_EQ) break;
      Expr* l = tavrin3ExprSkipCollate(b->left);
      Expr* r = tavrin3ExprSkipCollate(b->right);
      Expr* other = nullptr;
      if (l && l->op == TK_COLUMN && l->cursor == col->cursor && l->column == col->column) {
        other = b->right;
      } else if (r && r->op == TK_COLUMN && r->cursor == col->cursor && r->column == col->column) {
        other = b->left;
      }
      if (!other) break;
      if (tavrin3WhereExprUsage(&info->maskMap, other) & whereMaskOf(&info->maskMap, col->cursor)) break;
      char otherAff = tavrin3ExprAffinity(other);
      if (otherAff != AFF_NONE && otherAff != aff) break;
      // The collation the IN would use must be the one each = used.
      if (!tavrin3ExprCollSeqMatch(parse, col, other) && (b->flags & EP_Collate)) break;
      values = tavrin3ExprListAppend(parse, values, tavrin3ExprDup(db, other, 0));
      ok = values != nullptr;
    }
    if (!ok) {
      tavrin3ExprListDelete(db, values);
      continue;
    }
    Expr* in = tavrin3PExpr(parse, TK_IN, tavrin3ExprDup(db, col, 0), nullptr);
    if (!in) {
      tavrin3ExprListDelete(db, values);
      return;
    }
    in->listOrSelect.list = values;
    tavrin3ExprSetHeightAndFlags(parse, in);
    transferJoinMarkings(in, e);
    int n = whereClauseInsert(clause, in, TermVirtual | TermDynamic);
    if (n == 0) return;
    exprAnalyze(from, clause, n);
    markTermAsChild(clause, n, idx);
    return;
  }
}

static void exprAnalyze(SrcList* from, WhereClause* clause, int idx) {
  WhereInfo* info = clause->info;
  Parse* parse = info->parse;
  tavrin3_db* db = parse->db;
  if (db->mallocFailed) return;
  const CursorMaskMap* map = &info->maskMap;
  WhereTerm* term = &clause->terms[idx];
  Expr* e = term->expr;
  if (!e) return;
  Bitmask prereqLeft = tavrin3WhereExprUsage(map, e->left);
  Bitmask prereqRight;
  if (e->op == TK_IN) {
    prereqRight = (e->flags & EP_xIsSelect) ? selectUsage(map, e->listOrSelect.select)
                                            : tavrin3WhereExprListUsage(map, e->listOrSelect.list);
  } else {
    prereqRight = tavrin3WhereExprUsage(map, e->right);
  }
  Bitmask prereqAll = tavrin3WhereExprUsage(map, e);
  if (e->flags & EP_Subquery) {
    if (e->flags & EP_VarSelect) term->flags |= TermSubqueryOrVar;
  }
  Bitmask extraRight = 0;
  if (e->flags & (EP_OuterOn | EP_InnerOn)) {
    Bitmask x = whereMaskOf(map, e->joinOrOffset.join);
    if (e->flags & EP_OuterOn) {
      prereqAll |= x;
      extraRight = x - 1;
      if (x && (prereqAll >> 1) >= x) {
        tavrin3ErrorMsg(parse, "ON clause references tables to its right");
        return;
      }
    } else if (x && (prereqAll >> 1) >= x) {
      if (from && from->count > 0 && (from->items[0].joinType & 0x40)) {
        tavrin3ErrorMsg(parse, "ON clause references tables to its right");
        return;
      }
      e->flags &= ~EP_InnerOn;
    }
  }
  term->prereqAll = prereqAll;
  term->prereqRight = prereqRight;
  term->leftCursor = -1;
  term->opClass = 0;

  if (allowedOp(e->op)) {
    Expr* left = tavrin3ExprSkipCollate(e->left);
    Expr* right = e->right ? tavrin3ExprSkipCollate(e->right) : nullptr;
    u16 opMask = (prereqLeft & prereqRight) ? OpEquiv : OpAll;
    if (e->op == TK_IN && tavrin3ExprIsVector(left)) left = nullptr;  // vector IN: not indexed
    if (left && exprIsUsableColumn(map, left)) {
      term->leftCursor = left->cursor;
      term->leftColumn = left->column;
      term->opClass = operatorMask(e->op) & opMask;
    }
    if (e->op == TK_IS) term->flags |= TermIs;
    if (right && exprIsUsableColumn(map, right) && !(right->flags & EP_FixedCol) &&
        e->op != TK_IN && e->op != TK_ISNULL) {
      WhereTerm* target = term;
      Expr* dup = e;
      u16 extraFlags = 0;
      bool equiv = false;
      if (term->leftCursor >= 0) {
        dup = tavrin3ExprDup(db, e, 0);
        if (!dup) return;
        int n = whereClauseInsert(clause, dup, TermVirtual | TermDynamic);
        if (n == 0) return;
        markTermAsChild(clause, n, idx);
        term = &clause->terms[idx];
        target = &clause->terms[n];
        term->flags |= TermCopied;
        // An equivalence A = B between columns lets a constant on one reach the other.
        if ((e->op == TK_EQ || e->op == TK_IS) && !(e->flags & EP_OuterOn) &&
            (db->optimizationFlags & 0x80) == 0) {
          char la = tavrin3ExprAffinity(left), ra = tavrin3ExprAffinity(right);
          bool affOk = la == ra || (la >= AFF_NUMERIC && ra >= AFF_NUMERIC);
          CollSeq* coll = tavrin3BinaryCompareCollSeq(parse, e->left, e->right);
          bool collOk = !coll || tavrin3_stricmp(coll->name, "BINARY") == 0 ||
                        tavrin3ExprCollSeqMatch(parse, e->left, e->right);
          if (affOk && collOk) {
            equiv = true;
            term->opClass |= OpEquiv;
          }
        }
        if (e->op == TK_IS) extraFlags |= TermIs;
      }
      exprCommute(parse, dup);
      Expr* newLeft = tavrin3ExprSkipCollate(dup->left);
      target->leftCursor = newLeft->cursor;
      target->leftColumn = newLeft->column;
      target->prereqRight = prereqLeft | extraRight;
      target->prereqAll = prereqAll;
      target->flags |= extraFlags;
      target->opClass = (operatorMask(dup->op) & opMask) | (equiv ? OpEquiv : 0);
    } else if (e->op == TK_ISNULL && !(e->flags & EP_OuterOn) && left && left->op == TK_COLUMN &&
               !(left->flags & EP_CanBeNull) && !cursorCanBeNullExtended(from, left->cursor) &&
               !tavrin3ExprCanBeNull(left)) {
      // x IS NULL on a column that can never be NULL here (NOT NULL, and its table is never
      // null-extended by an outer join) is false.
      tavrin3ExprDelete(db, e->left);
      e->left = nullptr;
      e->op = TK_INTEGER;
      e->flags |= EP_IntValue | EP_Leaf;
      e->value.intValue = 0;
      term->prereqAll = 0;
      term->opClass = 0;
      term->leftCursor = -1;
      return;
    }
  } else if (e->op == TK_BETWEEN && clause->op == TK_AND) {
    analyzeBetween(from, clause, idx);
  } else if (e->op == TK_OR && clause->op == TK_AND) {
    analyzeOrTerm(from, clause, idx);
  } else if (e->op == TK_FUNCTION && clause->op == TK_AND) {
    analyzeLike(from, clause, idx);
  }
  term = &clause->terms[idx];
  term->prereqRight |= extraRight;
}

void tavrin3WhereExprAnalyze(SrcList* from, WhereClause* clause) {
  for (int i = clause->nTerm - 1; i >= 0; i--) exprAnalyze(from, clause, i);
}

// ---------------------------------------------------------------- term lookup

WhereTerm* whereFindTerm(WhereClause* clause, int cursor, int column, Bitmask notReady, u16 ops,
                         Index* index, int indexColumn) {
  Parse* parse = clause->info->parse;
  for (WhereClause* wc = clause; wc; wc = wc->outer) {
    for (int i = 0; i < wc->nTerm; i++) {
      WhereTerm* term = &wc->terms[i];
      if (term->leftCursor != cursor || term->leftColumn != column) continue;
      if (!(term->opClass & ops)) continue;
      if (term->prereqRight & notReady) continue;
      Expr* e = term->expr;
      if (e->op == TK_EQ || e->op == TK_IS) {
        Expr* r = tavrin3ExprSkipCollate(e->right);
        if (r && r->op == TK_COLUMN && r->cursor == cursor && r->column == column) continue;
      }
      if (index && column >= 0 && !(term->opClass & OpIsNull)) {
        if (!tavrin3WhereIndexColumnOk(parse, term, index, indexColumn)) continue;
      }
      return term;
    }
  }
  return nullptr;
}
