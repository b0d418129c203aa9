// Statement entry points whose code generator is not built yet: the remaining commands (triggers, ALTER
// TABLE, virtual tables, PRAGMA, ATTACH, VACUUM, ...). Each forwards to its printed form, which frees the
// trees and reports "<kind> is not supported yet". The code generator that lands replaces its entries here
// and deletes the file when it is empty.
#include "sql/tree_dump.h"

void tavrin3DropTrigger(Parse* parse, SrcList* name, int ifExists) {
  tavrin3DumpDropTrigger(parse, name, ifExists);
}

void tavrin3Vacuum(Parse* parse, const Token* schema, Expr* into) {
  tavrin3DumpVacuum(parse, schema, into);
}

void tavrin3Pragma(Parse* parse, const Token* name1, const Token* name2, const Token* value, int minus) {
  tavrin3DumpPragma(parse, name1, name2, value, minus);
}

void tavrin3Attach(Parse* parse, Expr* file, Expr* schema, Expr* key) {
  tavrin3DumpAttach(parse, file, schema, key);
}

void tavrin3Detach(Parse* parse, Expr* schema) {
  tavrin3DumpDetach(parse, schema);
}

void tavrin3BeginTrigger(Parse* parse, const Token* name1, const Token* name2, int time, int event,
                         IdList* columns, SrcList* table, Expr* when, int isTemp, int ifNotExists) {
  tavrin3DumpBeginTrigger(parse, name1, name2, time, event, columns, table, when, isTemp, ifNotExists);
}

void tavrin3FinishTrigger(Parse* parse, TriggerStep* steps, const Token* all) {
  tavrin3DumpFinishTrigger(parse, steps, all);
}

void tavrin3AlterRenameTable(Parse* parse, SrcList* table, const Token* newName) {
  tavrin3DumpAlterRenameTable(parse, table, newName);
}

void tavrin3AlterBeginAddColumn(Parse* parse, SrcList* table) {
  tavrin3DumpAlterBeginAddColumn(parse, table);
}

void tavrin3AlterFinishAddColumn(Parse* parse, const Token* end) {
  tavrin3DumpAlterFinishAddColumn(parse, end);
}

void tavrin3AlterDropColumn(Parse* parse, SrcList* table, const Token* column) {
  tavrin3DumpAlterDropColumn(parse, table, column);
}

void tavrin3AlterRenameColumn(Parse* parse, SrcList* table, const Token* oldName, const Token* newName) {
  tavrin3DumpAlterRenameColumn(parse, table, oldName, newName);
}

void tavrin3VtabBeginParse(Parse* parse, const Token* name1, const Token* name2, const Token* module,
                           int ifNotExists) {
  tavrin3DumpVtabBeginParse(parse, name1, name2, module, ifNotExists);
}

void tavrin3VtabArgInit(Parse* parse) {
  tavrin3DumpVtabArgInit(parse);
}

void tavrin3VtabArgExtend(Parse* parse, const Token* token) {
  tavrin3DumpVtabArgExtend(parse, token);
}

void tavrin3VtabFinishParse(Parse* parse, const Token* end) {
  tavrin3DumpVtabFinishParse(parse, end);
}
