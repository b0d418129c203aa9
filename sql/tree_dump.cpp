// The printed form of every statement entry point (sql/tree_dump.h): what the parser's tests
// compare against. Each tavrin3DumpX takes the same arguments as tavrin3X, prints them to
// parse->treeOut when it is set, and frees the trees. Without treeOut it reports "<kind> is not
// supported yet" from the call that completes the statement, which is what a statement kind
// without a code generator answers.
#include "api/connection.h"
#include "api/tavrin3.h"
#include "core/printf.h"
#include "sql/statements.h"
#include "sql/tree_dump.h"
#include "sql/tokens.h"
#include "sql/tree_build.h"
#include "sql/tree_print.h"

namespace {

void put(tavrin3_str* out, const char* text) {
  tavrin3_str_appendall(out, text);
}

void putToken(tavrin3_str* out, const Token* t) {
  if (t && t->z) tavrin3_str_append(out, t->z, (int)t->n);
}

// A name token without its quotes, appended without allocating (printing must not change how
// a statement fares under the failing allocator).
void putDequoted(tavrin3_str* out, const Token* t) {
  if (t == nullptr || t->z == nullptr || t->n == 0) return;
  char quote = t->z[0];
  if (quote != '"' && quote != '\'' && quote != '`' && quote != '[') {
    putToken(out, t);
    return;
  }
  char close = quote == '[' ? ']' : quote;
  for (unsigned i = 1; i + 1 < t->n; i++) {
    tavrin3_str_appendchar(out, 1, t->z[i]);
    if (t->z[i] == close && close != ']') i++;
  }
}

// [name1.]name2 as written.
void putName(tavrin3_str* out, const Token* name1, const Token* name2) {
  putToken(out, name1);
  if (name2 && name2->z && name2->n) {
    put(out, ".");
    putToken(out, name2);
  }
}

// An optional clause as " (<label> <expr>)", e.g. " (where x > 1)"; nothing when e is null.
void putClause(tavrin3_str* out, const char* label, Expr* e) {
  if (e == nullptr) return;
  put(out, " (");
  put(out, label);
  put(out, " ");
  tavrin3TreePrintExpr(out, e);
  put(out, ")");
}

// An optional list as "<open><list>)"; nothing when list is null.
void putList(tavrin3_str* out, const char* open, ExprList* list) {
  if (list == nullptr) return;
  put(out, open);
  tavrin3TreePrintExprList(out, list);
  put(out, ")");
}

// Starts the printed form of a statement; null when not printing.
tavrin3_str* begin(Parse* parse) {
  tavrin3_str* out = parse->treeOut;
  if (out && parse->explain) put(out, parse->explain == 1 ? "EXPLAIN " : "EXPLAIN-QUERY-PLAN ");
  return out;
}

// Child lines of a statement printed over several calls (CREATE TABLE, CREATE TRIGGER).
tavrin3_str* line(Parse* parse) {
  tavrin3_str* out = parse->treeOut;
  if (out) put(out, "  ");
  return out;
}

void unsupported(Parse* parse, const char* kind) {
  if (parse->treeOut == nullptr) tavrin3ErrorMsg(parse, "%s is not supported yet", kind);
}

// "ALTER <table>", the start of every ALTER TABLE form; null when not printing.
tavrin3_str* beginAlter(Parse* parse, SrcList* table) {
  tavrin3_str* out = begin(parse);
  if (out) {
    put(out, "ALTER ");
    tavrin3TreePrintSrcList(out, table);
  }
  return out;
}

// A command that takes nothing but an optional [schema.]name (REINDEX, ANALYZE).
void namedCommand(Parse* parse, const char* kind, const Token* name1, const Token* name2) {
  if (tavrin3_str* out = begin(parse)) {
    put(out, kind);
    if (name1) {
      put(out, " ");
      putName(out, name1, name2);
    }
    put(out, "\n");
  }
  unsupported(parse, kind);
}

// RETURNING and the WITH clauses of a data change, which the Parse holds.
void putDmlExtras(Parse* parse, tavrin3_str* out) {
  if (parse->returning) putList(out, " (returning ", parse->returning->list);
  for (int i = 0; i < parse->nWiths; i++) {
    put(out, " ");
    tavrin3TreePrintWith(out, parse->withs[i]);
  }
}

const char* conflictSuffix(int onError) {
  switch (onError) {
    case OE_Rollback:
      return " OR-ROLLBACK";
    case OE_Abort:
      return " OR-ABORT";
    case OE_Fail:
      return " OR-FAIL";
    case OE_Ignore:
      return " OR-IGNORE";
    case OE_Replace:
      return " OR-REPLACE";
    default:
      return "";
  }
}

void putVtabArg(Parse* parse) {
  if (parse->treeOut && parse->vtabArg.z) {
    line(parse);
    put(parse->treeOut, "arg ");
    putToken(parse->treeOut, &parse->vtabArg);
    put(parse->treeOut, "\n");
  }
  parse->vtabArg = Token{nullptr, 0};
}

}  // namespace

// ---- transactions

void tavrin3DumpBeginTransaction(Parse* parse, int type) {
  if (tavrin3_str* out = begin(parse)) {
    tavrin3_str_appendf(out, "BEGIN %s\n",
                        type == TK_IMMEDIATE   ? "IMMEDIATE"
                        : type == TK_EXCLUSIVE ? "EXCLUSIVE"
                                               : "DEFERRED");
  }
  unsupported(parse, "BEGIN");
}

void tavrin3DumpEndTransaction(Parse* parse, int end) {
  if (tavrin3_str* out = begin(parse)) put(out, end == TK_ROLLBACK ? "ROLLBACK\n" : "COMMIT\n");
  unsupported(parse, end == TK_ROLLBACK ? "ROLLBACK" : "COMMIT");
}

void tavrin3DumpSavepoint(Parse* parse, int op, const Token* name) {
  static const char* const kNames[] = {"SAVEPOINT", "RELEASE", "ROLLBACK TO"};
  if (tavrin3_str* out = begin(parse)) {
    tavrin3_str_appendf(out, "%s ", kNames[op]);
    putDequoted(out, name);
    put(out, "\n");
  }
  unsupported(parse, kNames[op]);
}

// ---- CREATE TABLE, CREATE VIEW, CREATE INDEX, DROP

void tavrin3DumpStartTable(Parse* parse, const Token* name1, const Token* name2, int isTemp, int isView,
                           int isVirtual, int ifNotExists) {
  if (tavrin3_str* out = begin(parse)) {
    tavrin3_str_appendf(out, "CREATE %s%s%s", isTemp ? "TEMP " : "",
                        isVirtual ? "VIRTUAL TABLE "
                        : isView  ? "VIEW "
                                  : "TABLE ",
                        ifNotExists ? "IF-NOT-EXISTS " : "");
    putName(out, name1, name2);
    put(out, "\n");
  }
}

void tavrin3DumpAddColumn(Parse* parse, const Token* name, const Token* type) {
  if (tavrin3_str* out = line(parse)) {
    put(out, "column ");
    putDequoted(out, name);
    if (type->n) {
      put(out, " type=");
      putToken(out, type);
    }
    put(out, "\n");
  }
}

void tavrin3DumpAddNotNull(Parse* parse, int onError) {
  if (tavrin3_str* out = line(parse)) tavrin3_str_appendf(out, "not-null%s\n", conflictSuffix(onError));
}

void tavrin3DumpAddDefaultValue(Parse* parse, Expr* value, const char* start, const char* end) {
  if (tavrin3_str* out = line(parse)) {
    put(out, "default ");
    tavrin3TreePrintExpr(out, value);
    if (start && end) {
      put(out, " text=");
      tavrin3_str_append(out, start, (int)(end - start));
    }
    put(out, "\n");
  }
  tavrin3ExprDelete(parse->db, value);
}

void tavrin3DumpAddPrimaryKey(Parse* parse, ExprList* columns, int onError, int autoIncrement,
                              int sortOrder) {
  if (tavrin3_str* out = line(parse)) {
    put(out, "primary-key");
    putList(out, " (", columns);
    if (sortOrder == SORT_ORDER_DESC) put(out, " DESC");
    tavrin3_str_appendf(out, "%s%s\n", conflictSuffix(onError), autoIncrement ? " AUTOINCREMENT" : "");
  }
  tavrin3ExprListDelete(parse->db, columns);
}

void tavrin3DumpAddCheckConstraint(Parse* parse, Expr* check, const char* start, const char* end) {
  if (tavrin3_str* out = line(parse)) {
    put(out, "check ");
    tavrin3TreePrintExpr(out, check);
    put(out, " text=");
    tavrin3_str_append(out, start, (int)(end - start));
    put(out, "\n");
  }
  tavrin3ExprDelete(parse->db, check);
}

void tavrin3DumpCreateForeignKey(Parse* parse, ExprList* fromColumns, const Token* to, ExprList* toColumns,
                                 int actions) {
  if (tavrin3_str* out = line(parse)) {
    put(out, "foreign-key");
    putList(out, " (", fromColumns);
    put(out, " references ");
    putToken(out, to);
    putList(out, "(", toColumns);
    tavrin3_str_appendf(out, " actions=0x%04x\n", actions);
  }
  tavrin3ExprListDelete(parse->db, fromColumns);
  tavrin3ExprListDelete(parse->db, toColumns);
}

void tavrin3DumpDeferForeignKey(Parse* parse, int deferred) {
  if (deferred) {
    if (tavrin3_str* out = line(parse)) put(out, "deferred\n");
  }
}

void tavrin3DumpAddCollateType(Parse* parse, const Token* collation) {
  if (tavrin3_str* out = line(parse)) {
    put(out, "collate ");
    putToken(out, collation);
    put(out, "\n");
  }
}

void tavrin3DumpAddGenerated(Parse* parse, Expr* value, const Token* storage) {
  if (tavrin3_str* out = line(parse)) {
    put(out, "generated ");
    tavrin3TreePrintExpr(out, value);
    if (storage) {
      put(out, " ");
      putToken(out, storage);
    }
    put(out, "\n");
  }
  tavrin3ExprDelete(parse->db, value);
}

void tavrin3DumpEndTable(Parse* parse, const Token* columnsEnd, const Token* end, int options,
                         Select* select) {
  (void)columnsEnd;
  if (tavrin3_str* out = line(parse)) {
    if (select) {
      put(out, "as ");
      tavrin3TreePrintSelect(out, select);
      put(out, "\n");
    } else {
      tavrin3_str_appendf(out, "end%s%s\n", (options & TABLE_OPT_WITHOUT_ROWID) ? " WITHOUT-ROWID" : "",
                          (options & TABLE_OPT_STRICT) ? " STRICT" : "");
    }
  }
  (void)end;
  tavrin3SelectDelete(parse->db, select);
  unsupported(parse, "CREATE TABLE");
}

void tavrin3DumpCreateView(Parse* parse, const Token* begin_, const Token* name1, const Token* name2,
                           ExprList* columns, Select* select, int isTemp, int ifNotExists) {
  (void)begin_;
  if (tavrin3_str* out = begin(parse)) {
    tavrin3_str_appendf(out, "CREATE %sVIEW %s", isTemp ? "TEMP " : "", ifNotExists ? "IF-NOT-EXISTS " : "");
    putName(out, name1, name2);
    putList(out, "(", columns);
    put(out, " AS ");
    tavrin3TreePrintSelect(out, select);
    put(out, "\n");
  }
  tavrin3ExprListDelete(parse->db, columns);
  tavrin3SelectDelete(parse->db, select);
  unsupported(parse, "CREATE VIEW");
}

void tavrin3DumpCreateIndex(Parse* parse, const Token* name1, const Token* name2, SrcList* table,
                            ExprList* columns, int onError, const Token* start, Expr* where, int sortOrder,
                            int ifNotExists, u8 kind) {
  (void)start;
  (void)sortOrder;
  tavrin3_str* out = table ? begin(parse) : line(parse);
  if (out) {
    if (table) {
      tavrin3_str_appendf(out, "CREATE %sINDEX %s", onError != OE_None ? "UNIQUE " : "",
                          ifNotExists ? "IF-NOT-EXISTS " : "");
      putName(out, name1, name2);
      put(out, " ON ");
      tavrin3TreePrintSrcList(out, table);
    } else {
      tavrin3_str_appendf(out, "%s%s", kind == INDEX_KIND_UNIQUE ? "unique" : "index",
                          conflictSuffix(onError));
    }
    putList(out, " (", columns);
    putClause(out, "where", where);
    put(out, "\n");
  }
  tavrin3SrcListDelete(parse->db, table);
  tavrin3ExprListDelete(parse->db, columns);
  tavrin3ExprDelete(parse->db, where);
  if (table) unsupported(parse, "CREATE INDEX");
}

namespace {
void dropObject(Parse* parse, const char* kind, SrcList* name, int ifExists) {
  if (tavrin3_str* out = begin(parse)) {
    tavrin3_str_appendf(out, "DROP %s %s", kind, ifExists ? "IF-EXISTS " : "");
    tavrin3TreePrintSrcList(out, name);
    put(out, "\n");
  }
  tavrin3SrcListDelete(parse->db, name);
  if (parse->treeOut == nullptr) tavrin3ErrorMsg(parse, "DROP %s is not supported yet", kind);
}
}  // namespace

void tavrin3DumpDropTable(Parse* parse, SrcList* name, int isView, int ifExists) {
  dropObject(parse, isView ? "VIEW" : "TABLE", name, ifExists);
}
void tavrin3DumpDropIndex(Parse* parse, SrcList* name, int ifExists) {
  dropObject(parse, "INDEX", name, ifExists);
}
void tavrin3DumpDropTrigger(Parse* parse, SrcList* name, int ifExists) {
  dropObject(parse, "TRIGGER", name, ifExists);
}

// ---- queries and data changes

void tavrin3DumpSelect(Parse* parse, Select* select) {
  if (tavrin3_str* out = begin(parse)) {
    tavrin3TreePrintSelect(out, select);
    put(out, "\n");
  }
  tavrin3SelectDelete(parse->db, select);
  unsupported(parse, "SELECT");
}

void tavrin3DumpInsert(Parse* parse, SrcList* table, Select* select, IdList* columns, int onError,
                       Upsert* upsert) {
  if (tavrin3_str* out = begin(parse)) {
    tavrin3_str_appendf(out, "(INSERT%s ", conflictSuffix(onError));
    tavrin3TreePrintSrcList(out, table);
    if (columns) {
      put(out, " ");
      tavrin3TreePrintIdList(out, columns);
    }
    put(out, " ");
    if (select) {
      tavrin3TreePrintSelect(out, select);
    } else {
      put(out, "DEFAULT-VALUES");
    }
    tavrin3TreePrintUpsert(out, upsert);
    putDmlExtras(parse, out);
    put(out, ")\n");
  }
  tavrin3SrcListDelete(parse->db, table);
  tavrin3SelectDelete(parse->db, select);
  tavrin3IdListDelete(parse->db, columns);
  tavrin3UpsertDelete(parse->db, upsert);
  unsupported(parse, "INSERT");
}

void tavrin3DumpUpdate(Parse* parse, SrcList* table, ExprList* set, Expr* where, int onError,
                       ExprList* orderBy, Expr* limit, Upsert* upsert, SrcList* from) {
  if (tavrin3_str* out = begin(parse)) {
    tavrin3_str_appendf(out, "(UPDATE%s ", conflictSuffix(onError));
    tavrin3TreePrintSrcList(out, table);
    put(out, " (set ");
    tavrin3TreePrintExprList(out, set);
    put(out, ")");
    if (from) {
      put(out, " ");
      tavrin3TreePrintSrcList(out, from);
    }
    putClause(out, "where", where);
    putDmlExtras(parse, out);
    put(out, ")\n");
  }
  tavrin3SrcListDelete(parse->db, table);
  tavrin3ExprListDelete(parse->db, set);
  tavrin3ExprDelete(parse->db, where);
  tavrin3ExprListDelete(parse->db, orderBy);
  tavrin3ExprDelete(parse->db, limit);
  tavrin3UpsertDelete(parse->db, upsert);
  tavrin3SrcListDelete(parse->db, from);
  unsupported(parse, "UPDATE");
}

void tavrin3DumpDeleteFrom(Parse* parse, SrcList* table, Expr* where, ExprList* orderBy, Expr* limit) {
  if (tavrin3_str* out = begin(parse)) {
    put(out, "(DELETE ");
    tavrin3TreePrintSrcList(out, table);
    putClause(out, "where", where);
    putDmlExtras(parse, out);
    put(out, ")\n");
  }
  tavrin3SrcListDelete(parse->db, table);
  tavrin3ExprDelete(parse->db, where);
  tavrin3ExprListDelete(parse->db, orderBy);
  tavrin3ExprDelete(parse->db, limit);
  unsupported(parse, "DELETE");
}

// ---- other commands

void tavrin3DumpVacuum(Parse* parse, const Token* schema, Expr* into) {
  if (tavrin3_str* out = begin(parse)) {
    put(out, "VACUUM");
    if (schema) {
      put(out, " ");
      putToken(out, schema);
    }
    if (into) {
      put(out, " INTO ");
      tavrin3TreePrintExpr(out, into);
    }
    put(out, "\n");
  }
  tavrin3ExprDelete(parse->db, into);
  unsupported(parse, "VACUUM");
}

void tavrin3DumpPragma(Parse* parse, const Token* name1, const Token* name2, const Token* value, int minus) {
  if (tavrin3_str* out = begin(parse)) {
    put(out, "PRAGMA ");
    putName(out, name1, name2);
    if (value) {
      put(out, minus ? " = -" : " = ");
      putToken(out, value);
    }
    put(out, "\n");
  }
  unsupported(parse, "PRAGMA");
}

void tavrin3DumpAttach(Parse* parse, Expr* file, Expr* schema, Expr* key) {
  if (tavrin3_str* out = begin(parse)) {
    put(out, "ATTACH ");
    tavrin3TreePrintExpr(out, file);
    put(out, " AS ");
    tavrin3TreePrintExpr(out, schema);
    if (key) {
      put(out, " KEY ");
      tavrin3TreePrintExpr(out, key);
    }
    put(out, "\n");
  }
  tavrin3ExprDelete(parse->db, file);
  tavrin3ExprDelete(parse->db, schema);
  tavrin3ExprDelete(parse->db, key);
  unsupported(parse, "ATTACH");
}

void tavrin3DumpDetach(Parse* parse, Expr* schema) {
  if (tavrin3_str* out = begin(parse)) {
    put(out, "DETACH ");
    tavrin3TreePrintExpr(out, schema);
    put(out, "\n");
  }
  tavrin3ExprDelete(parse->db, schema);
  unsupported(parse, "DETACH");
}

void tavrin3DumpReindex(Parse* parse, const Token* name1, const Token* name2) {
  namedCommand(parse, "REINDEX", name1, name2);
}

void tavrin3DumpAnalyze(Parse* parse, const Token* name1, const Token* name2) {
  namedCommand(parse, "ANALYZE", name1, name2);
}

// ---- triggers

void tavrin3DumpBeginTrigger(Parse* parse, const Token* name1, const Token* name2, int time, int event,
                             IdList* columns, SrcList* table, Expr* when, int isTemp, int ifNotExists) {
  if (tavrin3_str* out = begin(parse)) {
    tavrin3_str_appendf(out, "CREATE %sTRIGGER %s", isTemp ? "TEMP " : "",
                        ifNotExists ? "IF-NOT-EXISTS " : "");
    putName(out, name1, name2);
    tavrin3_str_appendf(out, " %s %s",
                        time == TK_AFTER     ? "AFTER"
                        : time == TK_INSTEAD ? "INSTEAD-OF"
                                             : "BEFORE",
                        event == STEP_INSERT   ? "INSERT"
                        : event == STEP_DELETE ? "DELETE"
                                               : "UPDATE");
    if (columns) {
      put(out, " OF ");
      tavrin3TreePrintIdList(out, columns);
    }
    put(out, " ON ");
    tavrin3TreePrintSrcList(out, table);
    putClause(out, "when", when);
    put(out, "\n");
  }
  tavrin3IdListDelete(parse->db, columns);
  tavrin3SrcListDelete(parse->db, table);
  tavrin3ExprDelete(parse->db, when);
}

void tavrin3DumpFinishTrigger(Parse* parse, TriggerStep* steps, const Token* all) {
  if (tavrin3_str* out = parse->treeOut) {
    tavrin3TreePrintTriggerSteps(out, steps, "  ");
    put(out, "  text=");
    putToken(out, all);
    put(out, "\n");
  }
  tavrin3TriggerStepDelete(parse->db, steps);
  unsupported(parse, "CREATE TRIGGER");
}

// ---- ALTER TABLE

void tavrin3DumpAlterRenameTable(Parse* parse, SrcList* table, const Token* newName) {
  if (tavrin3_str* out = beginAlter(parse, table)) {
    put(out, " RENAME TO ");
    putToken(out, newName);
    put(out, "\n");
  }
  tavrin3SrcListDelete(parse->db, table);
  unsupported(parse, "ALTER TABLE");
}

void tavrin3DumpAlterBeginAddColumn(Parse* parse, SrcList* table) {
  if (tavrin3_str* out = beginAlter(parse, table)) {
    put(out, " ADD\n");
  }
  tavrin3SrcListDelete(parse->db, table);
}

void tavrin3DumpAlterFinishAddColumn(Parse* parse, const Token* end) {
  (void)end;
  unsupported(parse, "ALTER TABLE");
}

void tavrin3DumpAlterDropColumn(Parse* parse, SrcList* table, const Token* column) {
  if (tavrin3_str* out = beginAlter(parse, table)) {
    put(out, " DROP ");
    putToken(out, column);
    put(out, "\n");
  }
  tavrin3SrcListDelete(parse->db, table);
  unsupported(parse, "ALTER TABLE");
}

void tavrin3DumpAlterRenameColumn(Parse* parse, SrcList* table, const Token* oldName, const Token* newName) {
  if (tavrin3_str* out = beginAlter(parse, table)) {
    put(out, " RENAME ");
    putToken(out, oldName);
    put(out, " TO ");
    putToken(out, newName);
    put(out, "\n");
  }
  tavrin3SrcListDelete(parse->db, table);
  unsupported(parse, "ALTER TABLE");
}

// ---- virtual tables

void tavrin3DumpVtabBeginParse(Parse* parse, const Token* name1, const Token* name2, const Token* module,
                               int ifNotExists) {
  tavrin3StartTable(parse, name1, name2, 0, 0, 1, ifNotExists);
  if (tavrin3_str* out = line(parse)) {
    put(out, "using ");
    putToken(out, module);
    put(out, "\n");
  }
  parse->vtabArg = Token{nullptr, 0};
}

void tavrin3DumpVtabArgInit(Parse* parse) {
  putVtabArg(parse);
}

void tavrin3DumpVtabArgExtend(Parse* parse, const Token* token) {
  if (parse->vtabArg.z == nullptr) {
    parse->vtabArg = *token;
  } else {
    parse->vtabArg.n = (unsigned)(token->z + token->n - parse->vtabArg.z);
  }
}

void tavrin3DumpVtabFinishParse(Parse* parse, const Token* end) {
  (void)end;
  putVtabArg(parse);
  unsupported(parse, "CREATE VIRTUAL TABLE");
}
