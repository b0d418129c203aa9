// Code generation shared by INSERT, UPDATE and DELETE: opening a table with its indexes, index
// keys, constraint checks with their conflict actions, row insertion and deletion with index
// upkeep, generated columns, AUTOINCREMENT bookkeeping, upsert, RETURNING and change counts.
//
// Row images in registers: a row block is the rowid register followed by one register per table
// column (storage order; virtual generated columns take their column position). Everything here
// emits code into parse's program; errors are left in the Parse.
#pragma once

#include "core/types.h"
#include "sql/build.h"
#include "sql/parse_tree.h"

struct Parse;
struct Table;
struct Index;
struct Trigger;
struct Vdbe;

// Conflict action of an upsert DO UPDATE (the other actions are the OE_* codes of the parse tree;
// 6 is free among conflict actions, which never take the foreign-key action codes).
constexpr u8 OE_Update = 6;

// Opens cursors on table and every index: the data cursor at firstCursor (a fresh one when
// firstCursor < 0; a WITHOUT ROWID table is read there through its primary-key index) and the
// indexes on fresh consecutive cursors from *firstIndexCur, in the table's index order. openOp
// is OpenRead or OpenWrite; p5 goes to each index open. Returns the number of indexes.
int tavrin3OpenTableAndIndices(Parse* parse, Table* table, int openOp, u8 p5, int firstCursor,
                               int* dataCur, int* firstIndexCur);

// The key of an index for the row a cursor is on comes from tavrin3GenerateIndexKey
// (sql/build.h); the keys of a row being written are built from its row block by the constraint
// checks below.

// Checks NOT NULL, CHECK and uniqueness (rowid and each unique index) for the new row block at
// regNewData (its rowid at regNewData, columns from regNewData + 1), building the key of index
// i into indexRegs[i]: 0 for an index the change leaves alone, else the first of 1 + columnCount
// registers (the key's record, then its fields). regOldData is the old row block of an
// UPDATE (0 for INSERT); rowidChanged tells an UPDATE that the rowid or primary key changes.
// onError is the statement's action (OE_Default: each constraint's own). Rows to skip jump to
// ignoreDest. changed (UPDATE only) holds per column >= 0 when the column changes, last entry
// for the rowid. upsert: the statement's analysed upsert clauses or null. *useSeekResult tells
// whether the insertion may reuse the last seek.
void tavrin3GenerateConstraintChecks(Parse* parse, Table* table, int* indexRegs, int dataCur,
                                     int firstIndexCur, int regNewData, int regOldData,
                                     bool rowidChanged, u8 onError, int ignoreDest,
                                     int* useSeekResult, const int* changed, Upsert* upsert);

// Inserts the row block at regNewData: every index key built by the checks (indexRegs[i] != 0),
// then the record of the stored columns under the rowid. isUpdate marks the change as an UPDATE
// for the update hook; appendBias and useSeekResult are B-tree hints.
void tavrin3CompleteInsertion(Parse* parse, Table* table, int dataCur, int firstIndexCur,
                              int regNewData, const int* indexRegs, bool isUpdate,
                              bool appendBias, bool useSeekResult);

// Deletes the row dataCur is positioned on (its rowid in regKey, or its primary key in regKey..
// regKey + keyWidth - 1 for WITHOUT ROWID) with its index entries. triggers: the DELETE
// triggers of the statement (fired through the trigger plug-in points). countIt counts the
// change; onePass is the one-pass mode of the loop (0, 1 single, 2 multi) and onePassIdxCur the
// index cursor the loop drives (its entry is deleted by position), or -1.
void tavrin3GenerateRowDelete(Parse* parse, Table* table, Trigger* triggers, int dataCur,
                              int firstIndexCur, int regKey, i16 keyWidth, bool countIt,
                              u8 onError, u8 onePass, int onePassIdxCur);

// Deletes the index entries of the row dataCur is on. indexRegs (may be null) limits the work to
// indexes with indexRegs[i] != 0. skipCur is an index cursor whose entry is deleted elsewhere.
void tavrin3GenerateRowIndexDelete(Parse* parse, Table* table, int dataCur, int firstIndexCur,
                                   const int* indexRegs, int skipCur);

// Computes the generated columns of table into the row block whose first column register is
// regFirstColumn, in dependency order; a cycle is "generated column loop on \"%s\"".
void tavrin3ComputeGeneratedColumns(Parse* parse, int regFirstColumn, Table* table);

// Halt instructions of failed uniqueness: for an index, for the rowid.
void tavrin3UniqueConstraint(Parse* parse, u8 onError, Index* index);
void tavrin3RowidConstraint(Parse* parse, u8 onError, Table* table);

// True (with an error in parse) when table may not be changed by this statement: read-only
// tables, views without INSTEAD OF triggers (viewTriggers null), virtual tables without update.
bool tavrin3IsReadOnly(Parse* parse, Table* table, Trigger* viewTriggers);

// Fills ephemeral table cursor with SELECT * FROM view WHERE where (orderBy, limit may be null).
// Takes ownership of nothing: the expressions are copied.
void tavrin3MaterializeView(Parse* parse, Table* view, Expr* where, ExprList* orderBy,
                            Expr* limit, int cursor);

// FkCheck, then one result row of register reg with one column named label.
void tavrin3CodeChangeCount(Vdbe* v, int reg, const char* label);

// AUTOINCREMENT bookkeeping is local to INSERT: the sequence value is read before the first row
// and written back after the last one when it grew.

// Runs the DO UPDATE of upsert for the conflicting row of index (null: the rowid) found on
// cursor cur (the data cursor for the rowid, else the index cursor).
void tavrin3UpsertDoUpdate(Parse* parse, Upsert* upsert, Table* table, Index* index, int cur);
