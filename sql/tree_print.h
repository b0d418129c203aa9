// A readable, one-line rendering of parse trees, for tests and debugging. Expressions print as
// s-expressions: "(+ 1 (* 2 3))", "(call-infix like 'a%' x)", "(SELECT#1 (result a) (from t))".
// The format is described in sql/README.md; tests compare against it, so change both together.
#pragma once

#include "sql/parse_tree.h"

struct tavrin3_str;

void tavrin3TreePrintExpr(tavrin3_str* out, const Expr* e);
// Items separated by ", ", each with its sort order and name when it has them.
void tavrin3TreePrintExprList(tavrin3_str* out, const ExprList* list);
// A whole compound: "(UNION (SELECT#1 ...) (SELECT#2 ...))" for two arms.
void tavrin3TreePrintSelect(tavrin3_str* out, const Select* select);
void tavrin3TreePrintSrcList(tavrin3_str* out, const SrcList* list);
void tavrin3TreePrintIdList(tavrin3_str* out, const IdList* list);
void tavrin3TreePrintWith(tavrin3_str* out, const With* with);
void tavrin3TreePrintWindow(tavrin3_str* out, const Window* window);
void tavrin3TreePrintUpsert(tavrin3_str* out, const Upsert* upsert);
// One step per line, each starting with `indent`.
void tavrin3TreePrintTriggerSteps(tavrin3_str* out, const TriggerStep* steps, const char* indent);
