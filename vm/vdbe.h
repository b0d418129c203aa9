// The bytecode program object (Vdbe): the instruction array code generators fill through the
// builder below, the run-time arrays made ready before the first step, and the life cycle
// entry points the statement layer drives (Exec, Halt, Reset, Finalize, Delete).
#pragma once

#include <cstdarg>

#include "api/tavrin3.h"
#include "core/types.h"
#include "vm/func_context.h"
#include "vm/opcodes.h"
#include "vm/vdbe_mem.h"
#include "sql/parse_tree.h"  // the conflict actions OE_*

struct Parse;
struct CollSeq;
struct KeyInfo;
struct FunctionDef;
struct Table;
struct VTable;
struct SubProgram;
struct VdbeCursor;
struct VdbeFrame;
struct Btree;

// ---- instructions

// Kinds of p4. The same numbers decide how p4 is freed and how EXPLAIN renders it.
inline constexpr i8 P4_NOTUSED = 0;     // none, or a string the program does not own
inline constexpr i8 P4_STATIC = -1;     // static string
inline constexpr i8 P4_COLLSEQ = -2;    // CollSeq*
inline constexpr i8 P4_INT32 = -3;      // 32-bit integer in p4.i
inline constexpr i8 P4_SUBPROGRAM = -4; // SubProgram* (freed with its owner)
inline constexpr i8 P4_TABLE = -5;      // Table*
inline constexpr i8 P4_DYNAMIC = -6;    // string owned by the program
inline constexpr i8 P4_FUNCDEF = -7;    // FunctionDef* (freed only when ephemeral)
inline constexpr i8 P4_KEYINFO = -8;    // KeyInfo* (reference released)
inline constexpr i8 P4_MEM = -10;       // Mem* owned by the program
inline constexpr i8 P4_VTAB = -11;      // VTable* (reference released)
inline constexpr i8 P4_REAL = -12;      // double* owned by the program
inline constexpr i8 P4_INT64 = -13;     // i64* owned by the program
inline constexpr i8 P4_INTARRAY = -14;  // u32* array, element 0 = count, owned
inline constexpr i8 P4_FUNCCTX = -15;   // tavrin3_context* owned (with its ephemeral FunctionDef)

// p5 of OpenRead/OpenWrite/ReopenIdx. The seek-equal hint and the delete-only flag describe how
// the cursor will be used; the root-in-register flag makes p2 a register holding the root page
// (a table created by the same statement).
inline constexpr u16 OPEN_SEEKEQ = 0x02;
inline constexpr u16 OPEN_FORDELETE = 0x08;
inline constexpr u16 OPEN_P2ISREG = 0x10;

union P4Operand {
  int i;
  void* p;
  char* z;
  i64* pI64;
  double* pReal;
  FunctionDef* func;
  tavrin3_context* ctx;
  CollSeq* coll;
  Mem* mem;
  VTable* vtab;
  KeyInfo* keyInfo;
  u32* intArray;
  SubProgram* program;
  Table* table;
};

struct VdbeInstruction {
  u8 opcode;
  i8 p4type;
  u16 p5;
  int p1;
  int p2;  // jump target for jump opcodes
  int p3;
  P4Operand p4;
};

// A static list of instructions for tavrin3VdbeAddOpList (p2 of jumps relative to the list start
// when the list's `relative` argument is set).
struct VdbeOpListEntry {
  u8 opcode;
  i8 p1;
  i8 p2;
  i8 p3;
};

// A trigger program: instructions and sizes, owned by the program that first coded it.
struct SubProgram {
  VdbeInstruction* instructions;
  int instructionCount;
  int registerCount;
  int cursorCount;
  void* token;       // identifies the trigger (recursion checks)
  SubProgram* next;  // next sub-program owned by the same Vdbe
};

// ---- cursors

inline constexpr u8 CURTYPE_BTREE = 0;
inline constexpr u8 CURTYPE_SORTER = 1;
inline constexpr u8 CURTYPE_VTAB = 2;
inline constexpr u8 CURTYPE_PSEUDO = 3;

// VdbeCursor::flags
inline constexpr u8 VDBE_CURSOR_EPHEMERAL = 0x01;     // owns its ephemeral B-tree
inline constexpr u8 VDBE_CURSOR_TABLE = 0x02;         // rowid table (no KeyInfo)
inline constexpr u8 VDBE_CURSOR_EQ_SEEK = 0x04;       // equality-seek hint
inline constexpr u8 VDBE_CURSOR_RANDOM_ROWID = 0x08;  // NewRowid uses random rowids
inline constexpr u8 VDBE_CURSOR_NO_REUSE = 0x10;      // not a candidate for ReopenIdx

struct VdbeSorter;
struct BtreeCursor;
struct tavrin3_vtab_cursor;

struct VdbeCursor {
  u8 kind;             // CURTYPE_*
  u8 flags;            // VDBE_CURSOR_*
  i8 database;         // database index, -1 for ephemeral
  u8 nullRow;          // on a null row (no current row)
  u8 deferredMoveto;   // movetoTarget must be sought before the next read
  u8 isWriter;         // opened for writing
  i8 seekResult;       // result of the last seek (Insert hint)
  u16 seekHit;         // IfNoHope threshold
  union {
    BtreeCursor* btree;            // CURTYPE_BTREE: lives after the offset arrays
    VdbeSorter* sorter;            // CURTYPE_SORTER
    tavrin3_vtab_cursor* vtab;     // CURTYPE_VTAB
    int pseudoRegister;            // CURTYPE_PSEUDO: register holding the row record
  } handle;
  Btree* ephemeralBtree;  // ephemeral B-tree owned by this cursor (shared with OpenDup copies)
  Pgno root;              // root page (ReopenIdx, OpenDup)
  i64 movetoTarget;       // rowid of a deferred or remembered position
  i64 sequence;           // Sequence / SequenceTest counter
  VdbeCursor* altCursor;  // DeferredSeek: the index cursor to take the rowid from
  u32* altMap;            // DeferredSeek column map (P4_INTARRAY, owned by the instruction)
  u32 cacheStatus;        // equals Vdbe::cacheCounter while the parsed header is valid
  const u8* payload;      // record bytes of the current row (local part)
  u32 payloadSize;        // total record bytes
  u32 localSize;          // bytes available at payload
  u32 headerSize;         // record header size
  u16 fieldsParsed;       // header fields decoded so far
  u32 headerOffset;       // header byte where the next serial type starts
  i16 fieldCount;         // fields of the record (size of the arrays below)
  KeyInfo* keyInfo;       // index cursors: comparison rules (reference held by the program)
  u32* serialTypes;       // fieldCount serial types
  u32* offsets;           // fieldCount + 1 field offsets (the last is the end of the data)
  int allocSize;          // bytes of this cursor's block
};

// ---- sub-program frames

struct VdbeFrame {
  Vdbe* vdbe;
  VdbeFrame* parent;
  VdbeInstruction* instructions;
  int instructionCount;
  Mem* registers;
  int registerCount;
  VdbeCursor** cursors;
  int cursorCount;
  int pc;
  i64 lastRowid;
  i64 changeCount;
  i64 dbChangeCount;
  AuxData* auxData;
  void* token;             // the trigger running in this frame
  u8* onceFlags;           // one bit per instruction of the sub-program (Once)
  int childRegisterCount;  // registers allocated after the frame
  int childCursorCount;    // cursor slots allocated after them
  int childInstructionCount;
  VdbeFrame* deleteNext;   // frames awaiting deletion
};

// ---- the program

inline constexpr u8 VDBE_INIT_STATE = 0;
inline constexpr u8 VDBE_READY_STATE = 1;
inline constexpr u8 VDBE_RUN_STATE = 2;
inline constexpr u8 VDBE_HALT_STATE = 3;

// Statement status counters (tavrin3_stmt_status); Next/Prev p5 names one.
inline constexpr int VDBE_STAT_FULLSCAN_STEP = 1;
inline constexpr int VDBE_STAT_SORT = 2;
inline constexpr int VDBE_STAT_AUTOINDEX = 3;
inline constexpr int VDBE_STAT_VM_STEP = 4;
inline constexpr int VDBE_STAT_REPREPARE = 5;
inline constexpr int VDBE_STAT_RUN = 6;
inline constexpr int VDBE_STAT_FILTER_MISS = 7;
inline constexpr int VDBE_STAT_FILTER_HIT = 8;
inline constexpr int VDBE_STAT_COUNT = 9;

// Conflict actions (errorAction, Halt p2): OE_* of sql/parse_tree.h.

// Halt p5: kind of constraint.
inline constexpr u16 P5_ConstraintNotNull = 1;
inline constexpr u16 P5_ConstraintUnique = 2;
inline constexpr u16 P5_ConstraintCheck = 3;
inline constexpr u16 P5_ConstraintFK = 4;

// Statement operations of vdbeCloseStatement.
inline constexpr int SAVEPOINT_BEGIN = 0;

struct ParamName;

struct Vdbe {
  tavrin3_db* connection;
  AuxData* auxData;          // auxiliary data of function calls, newest first
  Vdbe** prevLink;           // the pointer that points at this program in the statement list
  Vdbe* next;                // next (older) statement of the connection
  Parse* parse;              // the compilation building it; null once compiled
  i16 varCount;              // number of parameters
  int registerCount;         // size of registers
  int cursorCount;           // size of cursors
  u32 cacheCounter;          // changes whenever cached column offsets may be stale
  int pc;                    // current instruction; -1 before the first run
  int resultCode;            // result code of the current run
  i64 changeCount;           // rows changed by this run
  int statementIndex;        // statement savepoint number + 1, 0 when none is open
  i64 currentTime;           // cached "now" (milliseconds of the julian day), 0 until used
  i64 fkCounter;             // immediate foreign-key violations
  i64 savedDeferredCount;
  i64 savedDeferredImmediateCount;
  Mem* registers;
  Mem** argScratch;          // argument pointers for function calls
  VdbeCursor** cursors;
  Mem* variables;            // bound parameter values
  VdbeInstruction* instructions;
  int instructionCount;
  int instructionCapacity;
  Mem* columnNames;          // 2 x resultColumnCount: names, then declared types
  Mem* resultRow;            // first register of the current row; null between rows
  char* errorMessage;        // owned
  ParamName* parameterNames; // owned, parameterNameCount entries (taken from the Parse)
  int parameterNameCount;
  i64 startTime;             // profiling start (VFS clock ms), 0 when not profiling
  u16 resultColumnCount;
  u8 errorAction;            // OE_*
  u8 minWriteFileFormat;     // lowest file format the program writes (255 none)
  u8 prepareFlags;
  u8 state;                  // VDBE_*_STATE
  // Bit flags.
  u8 expired;                // 0 current; 1 schema changed; 2 expired otherwise
  u8 explain;                // 0, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  u8 countChanges;           // maintain the connection's change counters
  u8 usesStatementJournal;
  u8 readOnly;               // no instruction writes
  u8 isReader;               // takes read transactions
  u8 mayAbort;               // copied from the Parse at make-ready
  u32 btreeMask;             // databases used by the program
  u32 lockMask;              // databases whose B-tree mutex must be taken (shared cache)
  u32 status[VDBE_STAT_COUNT];
  char* sql;                 // statement text when kept (owned)
  void* freeBlock;           // run-time arrays that did not fit in spare instruction space
  VdbeFrame* frame;          // current sub-program frame
  VdbeFrame* frameDeleteList;
  int frameDepth;
  u32 expiryMask;            // parameters that expire the program when rebound (bit 31: >= 31)
  SubProgram* subPrograms;
  int maxArgCount;           // largest function argument count (sizes argScratch)
  i64 onceGeneration;        // Init p1 seen at the start of the run
  // EXPLAIN listing position (tavrin3VdbeList).
  int listIndex;
  Mem* listSubPrograms;      // blob of SubProgram* met so far during the listing
};

// ---- builder (code generators)

// New program for parse's connection, linked at the head of its statement list, with
// instruction 0 = Init (p2 = 1). Stored in parse->vdbe. Null when memory ran out.
Vdbe* tavrin3VdbeCreate(Parse* parse);
// The program parse is building, created on first use (null when memory ran out).
Vdbe* tavrin3GetVdbe(Parse* parse);

// Append one instruction; return its address. After an allocation failure the address is 1,
// the statement is doomed, and a p4 handed over is freed by its kind (not a VTable).
int tavrin3VdbeAddOp0(Vdbe* v, int op);
int tavrin3VdbeAddOp1(Vdbe* v, int op, int p1);
int tavrin3VdbeAddOp2(Vdbe* v, int op, int p1, int p2);
int tavrin3VdbeAddOp3(Vdbe* v, int op, int p1, int p2, int p3);
// p4type: a P4_* kind whose pointer the program takes over (P4_STATIC: kept as is), or a string
// to copy: 0 up to its terminator, n > 0 its first n bytes (the copy is P4_DYNAMIC).
int tavrin3VdbeAddOp4(Vdbe* v, int op, int p1, int p2, int p3, const char* p4, int p4type);
int tavrin3VdbeAddOp4Int(Vdbe* v, int op, int p1, int p2, int p3, int p4);
// p4 is a copy of the 8 bytes at p4 (an i64 or a double) owned by the program.
int tavrin3VdbeAddOp4Dup8(Vdbe* v, int op, int p1, int p2, int p3, const void* p4, int p4type);
// String8 loading text z (copied) into register reg.
int tavrin3VdbeLoadString(Vdbe* v, int reg, const char* z);
// Loads constant values into registers reg, reg+1, ...: per character of types, 's' a
// const char* (NULL when null), 'i' an int, 'r' a double; the rest of the arguments follow.
void tavrin3VdbeMultiLoad(Vdbe* v, int reg, const char* types, ...);
// Appends count instructions of list; with relative, positive p2 of jumps are offsets from the
// first appended instruction. Returns the first appended instruction (null on allocation failure).
VdbeInstruction* tavrin3VdbeAddOpList(Vdbe* v, int count, const VdbeOpListEntry* list, bool relative);

// Function and PureFunc calls: allocates the call context (argCount slots) as p4.
int tavrin3VdbeAddFunctionCall(Parse* parse, int p1, int p2, int p3, int argCount, const FunctionDef* def,
                               int callContext);
// EXPLAIN QUERY PLAN rows (no-op unless parse->explain == 2); push makes this the parent.
void tavrin3VdbeExplain(Parse* parse, u8 push, const char* format, ...);
// Ends the current parent of tavrin3VdbeExplain.
void tavrin3VdbeExplainPop(Parse* parse);
// ParseSchema of database iDb for rows matching where (owned by the program from now on).
void tavrin3VdbeAddParseSchemaOp(Vdbe* v, int iDb, char* where, u16 flags);

// Labels: a new label (negative number ~k); resolving records the current address.
int tavrin3VdbeMakeLabel(Parse* parse);
void tavrin3VdbeResolveLabel(Vdbe* v, int label);
int tavrin3VdbeCurrentAddr(const Vdbe* v);

// Changing operands of the instruction at addr (addr < 0: the last one).
void tavrin3VdbeChangeOpcode(Vdbe* v, int addr, u8 opcode);
void tavrin3VdbeChangeP1(Vdbe* v, int addr, int p1);
void tavrin3VdbeChangeP2(Vdbe* v, int addr, int p2);
void tavrin3VdbeChangeP3(Vdbe* v, int addr, int p3);
void tavrin3VdbeChangeP5(Vdbe* v, u16 p5);  // the last instruction
// Replaces p4 (freeing the old one by its kind). n >= 0 with a string: copy of n bytes
// (P4_DYNAMIC); n == 0: copy up to the terminator; n < 0: n is the kind and p4 is taken over.
void tavrin3VdbeChangeP4(Vdbe* v, int addr, const char* p4, int n);
// p4 of the last instruction, like ChangeP4; a KeyInfo reference is taken over.
void tavrin3VdbeAppendP4(Vdbe* v, void* p4, int p4type);
void tavrin3VdbeSetP4KeyInfoRef(Vdbe* v, KeyInfo* info);  // last instruction; takes the reference
// Sets p2 of the instruction at addr to the current address.
void tavrin3VdbeJumpHere(Vdbe* v, int addr);
// Turns the instruction at addr into Noop (freeing its p4). Returns false when addr is invalid.
bool tavrin3VdbeChangeToNoop(Vdbe* v, int addr);
// Removes the last instruction when its opcode is op. Returns whether it did.
bool tavrin3VdbeDeletePriorOpcode(Vdbe* v, u8 op);
// The instruction at addr (addr < 0: the last); a harmless dummy after an allocation failure.
VdbeInstruction* tavrin3VdbeGetOp(Vdbe* v, int addr);
VdbeInstruction* tavrin3VdbeGetLastOp(Vdbe* v);
// Comments are not kept (the listing's comment column is NULL); present for code generators.
void tavrin3VdbeComment(Vdbe* v, const char* format, ...);
void tavrin3VdbeNoopComment(Vdbe* v, const char* format, ...);

// Result columns: count, and a name (idx 0 names, 1 declared types). destructor as for
// tavrin3VdbeMemSetStr. Returns TAVRIN_OK or TAVRIN_NO_MEMORY.
void tavrin3VdbeSetNumCols(Vdbe* v, int count);
[[nodiscard]] int tavrin3VdbeSetColName(Vdbe* v, int column, int idx, const char* name, void (*destructor)(void*));
// Marks database i as used (and locked in shared-cache mode) by the program.
void tavrin3VdbeUsesBtree(Vdbe* v, int i);
// A sub-program becomes owned by v.
void tavrin3VdbeLinkSubProgram(Vdbe* v, SubProgram* program);
// The program will take the schema-changed path if its run changes rows (count changes).
void tavrin3VdbeCountChanges(Vdbe* v);
// Keeps the statement text (copy of n bytes) with the prepare flags.
void tavrin3VdbeSetSql(Vdbe* v, const char* sql, int n, u8 prepareFlags);
tavrin3_db* tavrin3VdbeDb(Vdbe* v);
// Marks the parameter as one whose rebinding expires the program.
void tavrin3VdbeSetVarmask(Vdbe* v, int parameter);
// Exchanges the compiled parts of a and b (re-prepare keeps the handle, takes the new program).
void tavrin3VdbeSwap(Vdbe* a, Vdbe* b);
// Program is a one-shot (Once-guarded code runs every time).
void tavrin3VdbeRunOnlyOnce(Vdbe* v);

// ---- life cycle

// Sizes and allocates registers, parameters, argument pointers and cursor slots; resolves
// labels; takes the parameter names, the explain mode and the abort flags from parse.
void tavrin3VdbeMakeReady(Vdbe* v, Parse* parse);
// Runs from pc: TAVRIN_ROW, TAVRIN_DONE, TAVRIN_DB_LOCKED (step again to retry) or TAVRIN_ERROR
// (resultCode holds the code, errorMessage the text).
int tavrin3VdbeExec(Vdbe* v);
// The EXPLAIN listing: one row per instruction (or Explain instruction in mode 2) in
// registers 1.. as result row; TAVRIN_ROW, TAVRIN_DONE or TAVRIN_ERROR.
int tavrin3VdbeList(Vdbe* v);
// Ends the run: statement/transaction commit or rollback. TAVRIN_DB_LOCKED when a commit must
// be retried (the program stays running), else TAVRIN_OK.
int tavrin3VdbeHalt(Vdbe* v);
// Halts a running program, transfers its error, and returns it to the ready state.
// Returns resultCode masked by the connection's error mask.
int tavrin3VdbeReset(Vdbe* v);
// Resets (when it ever ran) and deletes the program. Returns the reset's result.
int tavrin3VdbeFinalize(Vdbe* v);
// Frees everything and unlinks the program from its connection.
void tavrin3VdbeDelete(Vdbe* v);
// Copies the program's error into the connection's error value. Returns resultCode.
int tavrin3VdbeTransferError(Vdbe* v);
// Rolls back every attached database (cursors of other statements tripped with tripCode).
void tavrin3RollbackAll(tavrin3_db* db, int tripCode);
// Formats the program's error message (replacing the old one).
void tavrin3VdbeError(Vdbe* v, const char* format, ...);
// Takes / releases the B-tree mutexes of lockMask (shared cache).
void tavrin3VdbeEnter(Vdbe* v);
void tavrin3VdbeLeave(Vdbe* v);
// Closes a cursor (by kind) and returns its block to its register.
void tavrin3VdbeFreeCursorNN(Vdbe* v, VdbeCursor* cursor);
// Restores the caller's state from frame; returns its saved pc.
int tavrin3VdbeFrameRestore(VdbeFrame* frame);
// The SQL text with each parameter replaced by its bound value as an SQL literal (owned by the
// caller, tavrin3DbFree); null when memory ran out.
char* tavrin3VdbeExpandSql(Vdbe* v, const char* sql);
// Marks every statement of db expired with code (1 schema change, 2 other).
void tavrin3ExpirePreparedStatements(tavrin3_db* db, int code);
// Sets the connection's last change count.
void tavrin3VdbeSetChanges(tavrin3_db* db, i64 changes);

// Frees what the compilation holds for the program: the label table and, unless it was taken
// (parse->vdbe set to null), the unfinished program. Called by tavrin3ParseCleanup.
void tavrin3VdbeParseCleanup(Parse* parse);

// Starts a run of a ready program (the first step): counts it as active, writing and reading
// as its flags say, pc = 0, state run.
void tavrin3VdbeBeginRun(Vdbe* v);
