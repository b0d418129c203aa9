// Table-level helpers of CREATE and DROP that other code generators need: affinity strings,
// opening tables, nested statements, filling indexes, view columns.
#pragma once

#include "core/types.h"
#include "sql/parse_ctx.h"
#include "sql/parse_tree.h"

struct Index;
struct Table;
struct Vdbe;

// The column-affinity string of table (one letter per stored column), built on first use and kept
// on the table; null when memory ran out.
const char* tavrin3TableAffinityStr(tavrin3_db* db, Table* table);
// Emits an Affinity instruction applying table's column affinities to `count` registers from reg
// (count 0: every stored column), or, with count == 0 and reg == 0, sets p4 of the last
// instruction (MakeRecord). Trailing BLOB affinities are dropped; nothing when all are BLOB.
void tavrin3TableAffinity(Vdbe* program, Table* table, int reg);
// The index-affinity string of index (one letter per index column, BLOB for none), kept on the
// index; null when memory ran out.
const char* tavrin3IndexAffinityStr(tavrin3_db* db, Index* index);
// Opens cursor on table's B-tree in database iDb for reading (OP_OpenRead) or writing
// (OP_OpenWrite) and records the table lock. For a WITHOUT ROWID table the primary-key index is
// opened.
void tavrin3OpenTable(Parse* parse, int cursor, int iDb, Table* table, int opcode);
// Compiles the statement formatted from format ("%Q", "%w", "%s", ...) into the current program.
// Skipped after an earlier error. Register references "#N" are allowed in the text.
void tavrin3NestedParse(Parse* parse, const char* format, ...);
// Fills index from its table through the sorter. rootReg > 0: the register holding the new root
// page (fresh B-tree); rootReg <= 0: the index B-tree is cleared first (REINDEX).
void tavrin3RefillIndex(Parse* parse, Index* index, int rootReg);
// Builds the key of index for the row at table cursor `cursor` in nCol+1 registers from a new
// range (returned); partial-index rows jump to skipLabel (when nonzero). *tempRange receives the
// range for the caller to release.
int tavrin3GenerateIndexKey(Parse* parse, Index* index, int cursor, int regOut, int prefixOnly,
                            int* regPrev, Index* prior, int regPrior);
// Makes sure a view's (or virtual table's) columns are known; returns nonzero on error ("view %s
// is circularly defined", errors of its SELECT).
int tavrin3ViewGetColumnNames(Parse* parse, Table* table);
// Derives the columns of table (names, affinities, collations) from the result list of select;
// defaultAffinity is the affinity of columns whose expression has none. Returns nonzero on error.
int tavrin3ColumnsFromExprList(Parse* parse, ExprList* list, i16* nCol, struct ColumnDef** columns);
void tavrin3SubqueryColumnTypes(Parse* parse, Table* table, Select* select, char defaultAffinity);
// A new ephemeral table describing the result of select (null on error).
Table* tavrin3ResultSetOfSelect(Parse* parse, Select* select, char defaultAffinity);
// Whether a name needs quoting in stored SQL text (letters, digits, "_", no leading digit, no
// keyword: bare).
bool tavrin3NameNeedsQuote(const char* name);
// Emits the code that bumps the schema cookie of database iDb (SetCookie meta 1 = cookie + 1).
void tavrin3ChangeCookie(Parse* parse, int iDb);
// Frees a table that is not (or no longer) in any schema when its reference count drops to 0.
void tavrin3DeleteTable(tavrin3_db* db, Table* table);
