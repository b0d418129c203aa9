// The compilation context: initialisation, cleanup and error recording.
#include "sql/parse_ctx.h"

#include "sql/prepare.h"
#include "sql/expr_code.h"

#include <cstdarg>
#include <cstring>

#include "api/connection.h"
#include "api/tavrin3.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "core/util.h"
#include "sql/parser_driver.h"
#include "sql/statements.h"
#include "sql/tree_build.h"

namespace {

// %#T: the text of an expression node (nothing for integer values).
void appendExprText(tavrin3_str* out, const void* p) {
  const Expr* e = static_cast<const Expr*>(p);
  if (e && !(e->flags & EP_IntValue) && e->value.token) tavrin3_str_appendall(out, e->value.token);
}

// %S: a FROM-clause item by its alias, its [schema.]name, or the number of its subquery.
void appendSrcItem(tavrin3_str* out, const void* p, bool useAlias) {
  const SrcItem* item = static_cast<const SrcItem*>(p);
  if (item == nullptr) return;
  if (item->alias && useAlias) {
    tavrin3_str_appendall(out, item->alias);
  } else if (item->name) {
    if (item->database) tavrin3_str_appendf(out, "%s.", item->database);
    tavrin3_str_appendall(out, item->name);
  } else if (item->select) {
    tavrin3_str_appendf(out, (item->itemFlags & SRC_NestedFrom) ? "(join-%u)" : "(subquery-%u)",
                        item->select->selectId);
  }
}

void recordTooBig(tavrin3_db* db) {
  if (Parse* parse = db->parse) {
    parse->rc = TAVRIN_TOO_BIG;
    parse->nErr++;
  }
}

// The formatter learns the parse-tree conversions when this file is linked in, which every
// compilation needs.
struct HookInstaller {
  HookInstaller() {
    tavrin3PrintfHooks.appendExpr = appendExprText;
    tavrin3PrintfHooks.appendSrcItem = appendSrcItem;
    tavrin3PrintfHooks.tooBig = recordTooBig;
  }
} hookInstaller;

void freeParamNames(Parse* parse) {
  for (int i = 0; i < parse->nParamNames; i++) tavrin3DbFree(parse->db, parse->paramNames[i].name);
  tavrin3DbFree(parse->db, parse->paramNames);
  parse->paramNames = nullptr;
  parse->nParamNames = 0;
}

}  // namespace

bool tavrin3ParseRecordNumberedParam(Parse* parse, int number, const char* z, unsigned n) {
  for (int i = 0; i < parse->nParamNames; i++) {
    if (parse->paramNames[i].number == number) return true;
  }
  tavrin3_db* db = parse->db;
  char* name = tavrin3DbStrNDup(db, z, n);
  auto* grown = name ? static_cast<ParamName*>(tavrin3DbRealloc(
                           db, parse->paramNames, sizeof(ParamName) * static_cast<u64>(parse->nParamNames + 1)))
                     : nullptr;
  if (grown == nullptr) {
    tavrin3DbFree(db, name);
    return false;
  }
  parse->paramNames = grown;
  parse->paramNames[parse->nParamNames++] = ParamName{number, name};
  return true;
}

void tavrin3ParseInit(Parse* parse, tavrin3_db* db) {
  memset(parse, 0, sizeof(*parse));
  parse->db = db;
  // Constant expressions are computed once in the program's prologue (sql/expr_code.h).
  parse->okConstFactor = 1;
  parse->prologueHook = tavrin3ExprCodeConstants;
}

void tavrin3ParseCleanup(Parse* parse) {
  tavrin3_db* db = parse->db;
  tavrin3DbFree(db, parse->errMsg);
  freeParamNames(parse);
  if (parse->returning) {
    tavrin3ExprListDelete(db, parse->returning->list);
    tavrin3DbFree(db, parse->returning);
  }
  for (int i = 0; i < parse->nWiths; i++) tavrin3WithDelete(db, parse->withs[i]);
  tavrin3DbFree(db, parse->withs);
  tavrin3ExprParseCleanup(parse);
  tavrin3DbFree(db, parse->fromCode);
  tavrin3ParseInit(parse, db);
}

void tavrin3ParseReleaseUnfinished(Parse* parse) {
  // The code generators that build tables and triggers free their own objects; the stand-ins
  // build none.
  parse->inTrigger = 0;
  freeParamNames(parse);
}

void tavrin3ErrorMsg(Parse* parse, const char* format, ...) {
  tavrin3_db* db = parse->db;
  parse->nErr++;
  // The first error is the one reported: once an action has failed, the values after it are
  // empty and any later complaint about them would only hide the cause.
  if (parse->nErr > 1) return;
  va_list ap;
  va_start(ap, format);
  char* message = tavrin3VMPrintf(db, format, ap);
  va_end(ap);
  if (db->mallocFailed) {
    tavrin3DbFree(db, message);
    parse->rc = TAVRIN_NO_MEMORY;
    return;
  }
  tavrin3DbFree(db, parse->errMsg);
  parse->errMsg = message;
  parse->rc = TAVRIN_ERROR;
}

void tavrin3ParseOomFault(Parse* parse) {
  for (Parse* p = parse; p; p = p->outer) {
    p->nErr++;
    p->rc = TAVRIN_NO_MEMORY;
  }
}

void tavrin3ParseFinishStatement(Parse* parse) {
  // The program is finished while the statement's parse state (parameter names, labels) is
  // still there; nested statements leave that to the statement around them.
  if (parse->nErr == 0 && parse->rc == TAVRIN_OK) tavrin3FinishCoding(parse);
  if (parse->nErr == 0 && parse->rc == TAVRIN_OK) parse->rc = TAVRIN_DONE;
}

int tavrin3TableOption(Parse* parse, const Token* name, bool without) {
  const char* want = without ? "rowid" : "strict";
  unsigned length = without ? 5 : 6;
  if (name->n == length && tavrin3StrNICmp(name->z, want, (int)length) == 0) {
    return without ? TABLE_OPT_WITHOUT_ROWID : TABLE_OPT_STRICT;
  }
  tavrin3ErrorMsg(parse, "unknown table option: %.*s", (int)name->n, name->z);
  return 0;
}
