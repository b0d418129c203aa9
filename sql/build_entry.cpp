// The CREATE and DROP entry points the grammar calls: each prints its trees when the parser's
// tests ask for that, and otherwise hands them to its code generator (sql/build*.cpp).
#include "sql/build_int.h"
#include "sql/statements.h"
#include "sql/tree_dump.h"

static_assert(kIndexKindDefault == INDEX_KIND_DEFAULT && kIndexKindUnique == INDEX_KIND_UNIQUE &&
              kIndexKindPrimaryKey == INDEX_KIND_PRIMARY_KEY);
static_assert(kTableOptWithoutRowid == TABLE_OPT_WITHOUT_ROWID && kTableOptStrict == TABLE_OPT_STRICT);

void tavrin3StartTable(Parse* parse, const Token* name1, const Token* name2, int isTemp, int isView,
                       int isVirtual, int ifNotExists) {
  if (parse->treeOut) {
    tavrin3DumpStartTable(parse, name1, name2, isTemp, isView, isVirtual, ifNotExists);
    return;
  }
  tavrin3BuildStartTable(parse, name1, name2, isTemp, isView, isVirtual, ifNotExists);
}

void tavrin3AddColumn(Parse* parse, const Token* name, const Token* type) {
  if (parse->treeOut) {
    tavrin3DumpAddColumn(parse, name, type);
    return;
  }
  tavrin3BuildAddColumn(parse, name, type);
}

void tavrin3AddNotNull(Parse* parse, int onError) {
  if (parse->treeOut) {
    tavrin3DumpAddNotNull(parse, onError);
    return;
  }
  tavrin3BuildAddNotNull(parse, onError);
}

void tavrin3AddDefaultValue(Parse* parse, Expr* value, const char* start, const char* end) {
  if (parse->treeOut) {
    tavrin3DumpAddDefaultValue(parse, value, start, end);
    return;
  }
  tavrin3BuildAddDefaultValue(parse, value, start, end);
}

void tavrin3AddPrimaryKey(Parse* parse, ExprList* columns, int onError, int autoIncrement, int sortOrder) {
  if (parse->treeOut) {
    tavrin3DumpAddPrimaryKey(parse, columns, onError, autoIncrement, sortOrder);
    return;
  }
  tavrin3BuildAddPrimaryKey(parse, columns, onError, autoIncrement, sortOrder);
}

void tavrin3AddCheckConstraint(Parse* parse, Expr* check, const char* start, const char* end) {
  if (parse->treeOut) {
    tavrin3DumpAddCheckConstraint(parse, check, start, end);
    return;
  }
  tavrin3BuildAddCheckConstraint(parse, check, start, end);
}

void tavrin3CreateForeignKey(Parse* parse, ExprList* fromColumns, const Token* to, ExprList* toColumns,
                             int actions) {
  if (parse->treeOut) {
    tavrin3DumpCreateForeignKey(parse, fromColumns, to, toColumns, actions);
    return;
  }
  tavrin3BuildCreateForeignKey(parse, fromColumns, to, toColumns, actions);
}

void tavrin3DeferForeignKey(Parse* parse, int deferred) {
  if (parse->treeOut) {
    tavrin3DumpDeferForeignKey(parse, deferred);
    return;
  }
  tavrin3BuildDeferForeignKey(parse, deferred);
}

void tavrin3AddCollateType(Parse* parse, const Token* collation) {
  if (parse->treeOut) {
    tavrin3DumpAddCollateType(parse, collation);
    return;
  }
  tavrin3BuildAddCollateType(parse, collation);
}

void tavrin3AddGenerated(Parse* parse, Expr* value, const Token* storage) {
  if (parse->treeOut) {
    tavrin3DumpAddGenerated(parse, value, storage);
    return;
  }
  tavrin3BuildAddGenerated(parse, value, storage);
}

void tavrin3EndTable(Parse* parse, const Token* columnsEnd, const Token* end, int options, Select* select) {
  if (parse->treeOut) {
    tavrin3DumpEndTable(parse, columnsEnd, end, options, select);
    return;
  }
  tavrin3BuildEndTable(parse, columnsEnd, end, options, select);
}

void tavrin3CreateView(Parse* parse, const Token* begin, const Token* name1, const Token* name2,
                       ExprList* columns, Select* select, int isTemp, int ifNotExists) {
  if (parse->treeOut) {
    tavrin3DumpCreateView(parse, begin, name1, name2, columns, select, isTemp, ifNotExists);
    return;
  }
  tavrin3BuildCreateView(parse, begin, name1, name2, columns, select, isTemp, ifNotExists);
}

void tavrin3CreateIndex(Parse* parse, const Token* name1, const Token* name2, SrcList* table,
                        ExprList* columns, int onError, const Token* start, Expr* where, int sortOrder,
                        int ifNotExists, u8 kind) {
  if (parse->treeOut) {
    tavrin3DumpCreateIndex(parse, name1, name2, table, columns, onError, start, where, sortOrder, ifNotExists,
                           kind);
    return;
  }
  tavrin3BuildCreateIndex(parse, name1, name2, table, columns, onError, start, where, sortOrder, ifNotExists,
                          kind);
}

void tavrin3DropTable(Parse* parse, SrcList* name, int isView, int ifExists) {
  if (parse->treeOut) {
    tavrin3DumpDropTable(parse, name, isView, ifExists);
    return;
  }
  tavrin3BuildDropTable(parse, name, isView, ifExists);
}

void tavrin3DropIndex(Parse* parse, SrcList* name, int ifExists) {
  if (parse->treeOut) {
    tavrin3DumpDropIndex(parse, name, ifExists);
    return;
  }
  tavrin3BuildDropIndex(parse, name, ifExists);
}

void tavrin3Reindex(Parse* parse, const Token* name1, const Token* name2) {
  if (parse->treeOut) {
    tavrin3DumpReindex(parse, name1, name2);
    return;
  }
  tavrin3BuildReindex(parse, name1, name2);
}
