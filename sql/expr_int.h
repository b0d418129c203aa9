// Pieces of expression code generation shared between its files (sql/expr_*.cpp).
#pragma once

#include "sql/expr_code.h"

// A subquery (or IN right side) coded once as a subroutine.
struct SubroutineRecord {
  const Expr* node;
  int address;     // first instruction of the subroutine body (Gosub target)
  int returnReg;   // register of the return address
  int resultReg;   // first result register (scalar subquery / EXISTS), or the cursor (IN)
};

// Emits the comparison `opcode` (OP_Eq ... OP_Ge) of in1 (left) against in2 (right) jumping to
// dest, with the affinity and collation of left against right and the flags jumpIfNull
// (CMP_JUMP_IF_NULL, CMP_NULL_EQ). commuted swaps the collation roles. Returns its address.
int tavrin3CodeCompare(Parse* parse, Expr* left, Expr* right, int opcode, int in1, int in2,
                       int dest, int jumpIfNull, bool commuted);
// Row-value comparison e (left and right vectors of equal width) as a value 1, 0 or NULL.
void tavrin3CodeVectorCompare(Parse* parse, Expr* e, int target);
// A TK_COLUMN node.
int tavrin3ExprCodeColumnNode(Parse* parse, Expr* e, int target);
// A TK_FUNCTION node.
int tavrin3ExprCodeFunction(Parse* parse, Expr* e, int target);
void tavrin3ExprCodeCase(Parse* parse, Expr* e, int target);
void tavrin3ExprCodeRaise(Parse* parse, Expr* e);
// x BETWEEN a AND b: as a value into dest (jump null) or handed to jump(parse, expr, dest, null).
void tavrin3ExprCodeBetween(Parse* parse, Expr* e, int dest,
                            void (*jump)(Parse*, Expr*, int, int), int nullBehaviour);
// Turns e (below its COLLATE and likelihood wrappers) into a TK_REGISTER node reading reg; the
// original kind stays in op2 so that affinity and collation still come from it.
void tavrin3ExprToRegister(Expr* e, int reg);
// The subroutine already coded for node, or null.
SubroutineRecord* tavrin3FindSubroutine(Parse* parse, const Expr* node);
// Records a new subroutine (out of memory: nothing recorded).
SubroutineRecord* tavrin3AddSubroutine(Parse* parse, const Expr* node);
// Register and expression of element i of the vector e (a list, or a subquery coded once).
// *tempReg receives a temporary register to release (0 when none).
int tavrin3VectorElementRegister(Parse* parse, Expr* e, int i, Expr** element, int* tempReg);
