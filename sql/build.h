// Table-level helpers of CREATE and DROP that other code generators need: affinity strings,
// opening tables, nested statements, filling indexes, view columns.
#pragma once

#include "core/types.h"
#include "sql/parse_ctx.h"
#include "sql/parse_tree.h"
#include "sql/schema.h"

struct Index;
struct KeyInfo;
struct Table;
struct Vdbe;

// reg > 0: emits an Affinity instruction applying table's column affinities to its stored
// columns in registers from reg; reg == 0: gives them to the last instruction as p4 (a
// MakeRecord). Trailing BLOB affinities are dropped; nothing happens when all are BLOB.
void tavrin3TableAffinity(Vdbe* program, Table* table, int reg);
// The index-affinity string of index (one letter per index column, BLOB for none), kept on the
// index; null when memory ran out.
const char* tavrin3IndexAffinityStr(tavrin3_db* db, Index* index);
// Opens cursor on table's B-tree in database iDb for reading (OP_OpenRead) or writing
// (OP_OpenWrite). For a WITHOUT ROWID table the primary-key index is opened, with its key
// description.
void tavrin3OpenTable(Parse* parse, int cursor, int iDb, Table* table, int opcode);
// Compiles the statement formatted from format ("%Q", "%w", "%s", ...) into the current program.
// Skipped after an earlier error. Register references "#N" are allowed in the text.
void tavrin3NestedParse(Parse* parse, const char* format, ...);
// Fills index from its table through the sorter. rootReg > 0: the register holding the new root
// page (fresh B-tree); rootReg <= 0: the index B-tree is cleared first (REINDEX).
void tavrin3RefillIndex(Parse* parse, Index* index, int rootReg);
// Codes the key of index for the row at table cursor `cursor` into a range of registers (whose
// first is returned; the range is released again) and, with regOut, the key record into regOut.
// prefixOnly: only the key columns of a unique index that cannot hold NULLs. With partialLabel,
// the rows a partial index leaves out jump to *partialLabel (0 when the index is not partial),
// which the caller resolves after using the key. prior/regPrior are reserved (key reuse).
int tavrin3GenerateIndexKey(Parse* parse, Index* index, int cursor, int regOut, int prefixOnly,
                            int* partialLabel, Index* prior, int regPrior);
// Emits the Halt of a UNIQUE (or PRIMARY KEY) failure of index with the conflict action.
void tavrin3UniqueConstraintHalt(Parse* parse, int onError, Index* index);
// Makes sure a view's (or virtual table's) columns are known; returns nonzero on error ("view %s
// is circularly defined", errors of its SELECT).
int tavrin3ViewGetColumnNames(Parse* parse, Table* table);
// The key description of index's entries (a reference the caller owns); null after an error
// (missing collation, recorded on the Parse) or when memory ran out.
KeyInfo* tavrin3KeyInfoOfIndex(Parse* parse, Index* index);
// Names for the columns of a table-like result list: AS names, column names, source text,
// else "column%d"; repeated names get ":N" suffixes. Fills *nCol/*columns with an array of
// ColumnDef owned by the caller. Returns a result code; on failure both outputs are empty.
[[nodiscard]] int tavrin3ColumnsFromExprList(Parse* parse, ExprList* list, i16* nCol,
                                             ColumnDef** columns);
// Completes the columns of table (made from select's result list) with affinity
// (defaultAffinity when an expression has none), collation and declared type.
void tavrin3SubqueryColumnTypes(Parse* parse, Table* table, Select* select, char defaultAffinity);
// A new ephemeral table describing the result of select (prepared first); null after an error.
Table* tavrin3ResultSetOfSelect(Parse* parse, Select* select, char defaultAffinity);
// Whether a name needs quoting in stored SQL text (letters, digits, "_", no leading digit, no
// keyword: bare).
bool tavrin3NameNeedsQuote(const char* name);
// Emits the code that bumps the schema cookie of database iDb (SetCookie meta 1 = cookie + 1).
void tavrin3ChangeCookie(Parse* parse, int iDb);
// Adds a reference to table and returns it (null ok).
Table* tavrin3TableRef(Table* table);
// Storage position of column `column` of table (its place among the stored columns; virtual
// generated columns come after them).
int tavrin3TableColumnToStorage(const Table* table, int column);
// Position of table column `column` in index, or -1.
int tavrin3TableColumnToIndex(const Index* index, int column);
// The PRIMARY KEY index of table (the key of a WITHOUT ROWID table, or the unique index of a
// rowid table's non-alias primary key), or null.
Index* tavrin3PrimaryKeyIndex(const Table* table);
// Gives the Column instruction just emitted the default value of a column added by ALTER TABLE
// (rows written before the column existed lack it), when it has a non-NULL constant default.
void tavrin3ColumnDefaultP4(Vdbe* program, Table* table, int column);
