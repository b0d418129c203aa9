// Compiling a statement: the plumbing every code generator uses to say which databases its
// program reads and writes, the end of a compilation (the prologue the Init instruction jumps
// to, then a ready program), and the prepare driver the statement interface calls.
//
// The program of a compilation is tavrin3GetVdbe(parse) (vm/vdbe.h).
#pragma once

#include "core/types.h"

struct tavrin3_db;
struct Parse;
struct Vdbe;
struct Table;

// Bit per attached database (at most 32 attached, the hard maximum is 10 + 2).
using DbMask = u32;
inline DbMask tavrin3DbMaskBit(int iDb) { return DbMask(1) << iDb; }

// ---------------------------------------------------------------- code generators
// The program reads database iDb: the prologue gets a Transaction (read) on it that checks the
// schema cookie and generation the catalog was compiled against. Opens the temp database on
// first use of iDb 1. Safe after an error (does nothing).
void tavrin3CodeVerifySchema(Parse* parse, int iDb);
// The same for every attached database whose name is dbName, or every database (null dbName).
void tavrin3CodeVerifyNamedSchema(Parse* parse, const char* dbName);
// Begin a write operation on database iDb: as tavrin3CodeVerifySchema with a write
// Transaction. setStatement: the statement may change several rows and may abort midway, so it
// needs a statement sub-transaction (tavrin3MultiWrite).
void tavrin3BeginWriteOperation(Parse* parse, int setStatement, int iDb);
// The statement may abort midway (a constraint with ABORT, a function that can fail...).
void tavrin3MayAbort(Parse* parse);
// The statement writes more than one row or index entry.
void tavrin3MultiWrite(Parse* parse);
// End of a top-level compilation (not nested, no error): appends Halt, points Init at a
// prologue holding one Transaction per database used (with the cookie check, unless the
// schema is being loaded) and the hook's code, jumps back to the body, and makes the program
// ready. Errors found here are recorded on parse.
void tavrin3FinishCoding(Parse* parse);
// The authorizer's answer for action `code` with up to four names: TAVRIN_OK, TAVRIN_DENY
// ("not authorized" in parse, TAVRIN_AUTH_DENIED) or TAVRIN_IGNORE; an invalid answer is
// "authorizer malfunction" and counts as TAVRIN_DENY. TAVRIN_OK without an authorizer, while
// loading the schema and inside nested statements.
[[nodiscard]] int tavrin3AuthCheck(Parse* parse, int code, const char* a, const char* b, const char* c);
// The authorizer's answer for reading column `column` ("" for a table read for none of its
// columns) of table t: TAVRIN_OK, TAVRIN_IGNORE (the read gives NULL) or TAVRIN_DENY ("access to
// table.column is prohibited" in parse, TAVRIN_AUTH_DENIED); an invalid answer is "authorizer
// malfunction". TAVRIN_OK in the cases tavrin3AuthCheck skips.
[[nodiscard]] int tavrin3AuthReadColumn(Parse* parse, const Table* t, const char* column);

// ---------------------------------------------------------------- the prepare driver
// Prepare flag set by every entry point but the legacy ones: the statement keeps its SQL text,
// is re-prepared after a schema change and reports specific codes from step.
inline constexpr u32 PREPARE_KEEP_SQL = 0x80;
// Compiles the first statement of sql (nBytes < 0: to the terminator) under the connection mutex,
// retrying after a schema change once and after TAVRIN_ERROR_RETRY up to 25 times. *out receives
// the program or null (text without a statement); *tail (if given) the rest of the text. `old`
// is the statement being re-prepared (or null). The connection's error state is set either way.
[[nodiscard]] int tavrin3LockAndPrepare(tavrin3_db* db, const char* sql, int nBytes, u32 prepareFlags, Vdbe* old,
                                        Vdbe** out, const char** tail);
// Compiles one statement (the work of tavrin3LockAndPrepare, with the mutexes already held):
// sets up a Parse, runs the parser, finishes the program. Sets the connection's error (code and
// message) either way and returns the code.
[[nodiscard]] int tavrin3Prepare(tavrin3_db* db, const char* sql, int nBytes, u32 prepareFlags, Vdbe* old,
                                 Vdbe** out, const char** tail);
// Compiles p's kept SQL text again and swaps the new program into the same handle (bindings,
// counters and list position kept). TAVRIN_OK, or the failure with p's message set.
[[nodiscard]] int tavrin3Reprepare(Vdbe* p);
// The rule every public function ends with: an out-of-memory state (or TAVRIN_IO_ERROR_NO_MEMORY)
// becomes TAVRIN_NO_MEMORY and is cleared when no statement is running; else rc & errMask.
int tavrin3ApiExit(tavrin3_db* db, int rc);
