// The schema catalog: what each attached database holds (tables, views, virtual tables, indexes,
// triggers, foreign keys), the lookups every code generator uses, and the loading of a catalog
// from a database's schema table. A catalog is read and changed only under the connection mutex
// (and, in shared-cache mode, the shared B-tree's mutex).
#pragma once

#include "api/tavrin3.h"
#include "core/hash.h"
#include "core/token.h"
#include "core/types.h"

struct tavrin3_db;
struct Btree;
struct CollSeq;
struct Expr;
struct ExprList;
struct IdList;
struct KeyInfo;
struct Parse;
struct Select;
struct TriggerStep;
struct VTable;

// Estimates in 10*log2 units (10 = 2 rows, 33 ~ 10 rows, 200 ~ a million).
using LogScale = i16;

// ---------------------------------------------------------------- names of the schema tables
inline constexpr const char* kSchemaTableName = "tavrin_master";
inline constexpr const char* kTempSchemaTableName = "tavrin_temp_master";
inline constexpr const char* kSchemaTableAlias = "tavrin_schema";
inline constexpr const char* kTempSchemaTableAlias = "tavrin_temp_schema";
// The schema table's own definition, compiled for its catalog entry.
inline constexpr const char* kSchemaTableDefinition =
    "CREATE TABLE x(type text,name text,tbl_name text,rootpage int,sql text)";
// Database slots that always exist.
inline constexpr int kMainDb = 0;
inline constexpr int kTempDb = 1;
// Name of a schema table by database index.
inline const char* tavrin3SchemaTableName(int iDb) {
  return iDb == kTempDb ? kTempSchemaTableName : kSchemaTableName;
}

// (Dequoting and names from tokens: sql/tree_build.h.)

// ---------------------------------------------------------------- affinities
// One letter each; comparisons rely on the order BLOB < TEXT < NUMERIC < INTEGER < REAL.
inline constexpr char AFF_NONE = 0x40;  // '@': no affinity (expressions)
inline constexpr char AFF_BLOB = 'A';
inline constexpr char AFF_TEXT = 'B';
inline constexpr char AFF_NUMERIC = 'C';
inline constexpr char AFF_INTEGER = 'D';
inline constexpr char AFF_REAL = 'E';
inline bool tavrin3IsNumericAffinity(char aff) { return aff >= AFF_NUMERIC; }

// Standard type names, numbered from 1 in ColumnDef::standardType; 0 = custom or none.
inline constexpr int kStandardTypeCount = 6;
extern const char* const kStandardTypeNames[kStandardTypeCount];     // "ANY", "BLOB", ...
extern const char kStandardTypeAffinity[kStandardTypeCount];         // NUMERIC, BLOB, INTEGER, ...
inline constexpr u8 COLTYPE_CUSTOM = 0, COLTYPE_ANY = 1, COLTYPE_BLOB = 2, COLTYPE_INT = 3,
                    COLTYPE_INTEGER = 4, COLTYPE_REAL = 5, COLTYPE_TEXT = 6;

// ---------------------------------------------------------------- objects
// ColumnDef::flags
inline constexpr u16 COLFLAG_PRIMKEY = 0x0001;     // part of the PRIMARY KEY
inline constexpr u16 COLFLAG_HIDDEN = 0x0002;      // hidden (virtual-table or view column)
inline constexpr u16 COLFLAG_HASTYPE = 0x0004;     // declared type text stored after the name
inline constexpr u16 COLFLAG_UNIQUE = 0x0008;      // declared UNIQUE
inline constexpr u16 COLFLAG_SORTERREF = 0x0010;   // sort by reference
inline constexpr u16 COLFLAG_VIRTUAL = 0x0020;     // virtual generated column
inline constexpr u16 COLFLAG_STORED = 0x0040;      // stored generated column
inline constexpr u16 COLFLAG_NOTAVAIL = 0x0080;    // not available (being computed)
inline constexpr u16 COLFLAG_BUSY = 0x0100;        // recursion guard while computing
inline constexpr u16 COLFLAG_HASCOLL = 0x0200;     // collation name stored after the type
inline constexpr u16 COLFLAG_NOEXPAND = 0x0400;    // "*" does not expand it
inline constexpr u16 COLFLAG_GENERATED = COLFLAG_VIRTUAL | COLFLAG_STORED;

struct ColumnDef {
  // One allocation: name, 0, [declared type, 0 when COLFLAG_HASTYPE], [collation, 0 when
  // COLFLAG_HASCOLL]. Owned (tavrin3DbFree).
  char* name;
  u8 notNull : 4;       // 0: NULL allowed; else the ON CONFLICT action of NOT NULL
  u8 standardType : 4;  // COLTYPE_*
  char affinity;        // AFF_*
  u8 sizeEstimate;      // storage width in 4-byte units plus one, at most 255
  u8 nameHash;          // tavrin3StrIHash(name)
  u16 defaultIndex;     // 1-based entry of Table::u.table.defaults; 0 = none
  u16 flags;            // COLFLAG_*
};

// Declared type text of a column: the stored custom text, the standard name, or `otherwise`.
const char* tavrin3ColumnType(const ColumnDef* col, const char* otherwise);
// Collation name stored for the column, or null.
const char* tavrin3ColumnColl(const ColumnDef* col);
// Sum of the lower-cased bytes of name, modulo 256.
u8 tavrin3StrIHash(const char* name);
// The affinity rule over a declared type of n bytes (null: none -> BLOB). With col, also its
// size estimate.
char tavrin3AffinityType(const char* type, int n, ColumnDef* col);
// The standard-type number (COLTYPE_*) of type text of n bytes, compared as a whole, or 0.
u8 tavrin3StandardType(const char* type, int n);

// Table::flags
inline constexpr u32 TF_HASHIDDEN = 0x00000002;    // has hidden columns
inline constexpr u32 TF_HASPRIMARYKEY = 0x00000004;
inline constexpr u32 TF_AUTOINCREMENT = 0x00000008;
inline constexpr u32 TF_HASSTAT1 = 0x00000010;     // statistics from ANALYZE
inline constexpr u32 TF_HASVIRTUAL = 0x00000020;   // virtual generated columns
inline constexpr u32 TF_HASSTORED = 0x00000040;    // stored generated columns
inline constexpr u32 TF_HASGENERATED = 0x00000060;
inline constexpr u32 TF_WITHOUTROWID = 0x00000080;
inline constexpr u32 TF_STATSUSED = 0x00000100;
inline constexpr u32 TF_NOVISIBLEROWID = 0x00000200;
inline constexpr u32 TF_OOOHIDDEN = 0x00000400;    // hidden columns out of order
inline constexpr u32 TF_HASNOTNULL = 0x00000800;
inline constexpr u32 TF_SHADOW = 0x00001000;       // shadow table of a virtual table
inline constexpr u32 TF_STRICT = 0x00010000;
inline constexpr u32 TF_EPHEMERAL = 0x00004000;    // in no schema
inline constexpr u32 TF_EPONYMOUS = 0x00008000;    // eponymous virtual table
inline constexpr u32 TF_READONLY = 0x00000001;

// Table::kind
inline constexpr u8 TABTYP_NORM = 0, TABTYP_VTAB = 1, TABTYP_VIEW = 2;

struct ForeignKey;
struct Index;
struct Schema;
struct Trigger;

struct Table {
  char* name;                // owned
  ColumnDef* columns;        // owned array of columnCount
  i16 columnCount;
  i16 storedColumnCount;     // columns that are not virtual generated ones
  Index* indexes;            // newest first (a WITHOUT ROWID key stays where DDL put it)
  char* columnAffinity;      // lazily built (tavrin3TableAffinityStr), owned
  ExprList* checks;          // CHECK constraints, each optionally named; owned
  Pgno rootPage;             // 0 for views and virtual tables
  u32 refCount;
  u32 flags;                 // TF_*
  i16 rowidAlias;            // column of the INTEGER PRIMARY KEY, or -1
  LogScale rowEstimate;
  LogScale widthEstimate;
  u8 keyConflict;            // ON CONFLICT of the PRIMARY KEY
  u8 kind;                   // TABTYP_*
  union {
    struct {
      int addColumnOffset;       // where ALTER TABLE ADD COLUMN appends in the CREATE text
      ForeignKey* foreignKeys;   // constraints with this table as child
      ExprList* defaults;        // DEFAULT and generated expressions, by ColumnDef::defaultIndex
    } table;
    struct {
      Select* select;            // owned
    } view;
    struct {
      int argCount;
      char** args;               // module, database, table, then module arguments; owned
      VTable* instances;         // per-connection instances
    } vtab;
  } u;
  Trigger* triggers;         // triggers on this table
  Schema* schema;            // owning schema (null for an ephemeral table)
};

inline bool tavrin3IsView(const Table* t) { return t->kind == TABTYP_VIEW; }
inline bool tavrin3IsVirtual(const Table* t) { return t->kind == TABTYP_VTAB; }
inline bool tavrin3IsOrdinaryTable(const Table* t) { return t->kind == TABTYP_NORM; }
inline bool tavrin3HasRowid(const Table* t) { return (t->flags & TF_WITHOUTROWID) == 0; }

// Index::kind (the constants of sql/statements.h plus the INTEGER PRIMARY KEY placeholder).
inline constexpr u8 INDEX_KIND_IPK = 3;
// Index::keyColumns special values.
inline constexpr i16 XN_ROWID = -1;
inline constexpr i16 XN_EXPR = -2;

struct Index {
  char* name;                // owned (part of the index allocation)
  Table* table;
  Schema* schema;
  Index* next;               // next index of the same table
  i16* keyColumns;           // columnCount entries: table column, XN_ROWID or XN_EXPR
  LogScale* rowEstimates;    // keyCount + 1 entries
  u16 keyCount;              // key columns proper
  u16 columnCount;           // plus the primary-key or rowid suffix
  u8* sortOrders;            // 1 = DESC, one per column
  const char** collations;   // one per column, into permanent text or the index allocation
  char* columnAffinity;      // lazily built, owned
  Expr* partialWhere;        // owned
  ExprList* expressions;     // owned; the XN_EXPR columns
  Pgno rootPage;
  LogScale widthEstimate;
  u8 onError;                // 0 = not unique, else the ON CONFLICT of UNIQUE / PRIMARY KEY
  u8 kind : 2;               // INDEX_KIND_*
  u8 unordered : 1;
  u8 uniqNotNull : 1;
  u8 isResized : 1;
  u8 isCovering : 1;
  u8 noSkipScan : 1;
  u8 hasStat1 : 1;
  u64 columnNotIdx;          // bit i: table column i (63: any column >= 63) is not in the index
};

inline bool tavrin3IsPrimaryKeyIndex(const Index* x) { return x->kind == 2; }
inline bool tavrin3IsUniqueIndex(const Index* x) { return x->onError != 0; }

// ForeignKey::actions index
inline constexpr int FK_ON_DELETE = 0, FK_ON_UPDATE = 1;

struct ForeignKeyColumn {
  int from;        // child column
  char* to;        // parent column name, or null for the parent's primary key (in the FK block)
};

struct ForeignKey {
  Table* from;               // child table
  ForeignKey* nextFrom;      // next constraint of the same child
  char* to;                  // parent table name (in the FK block)
  ForeignKey* nextTo;        // chain of constraints with the same parent name
  ForeignKey* prevTo;
  int columnCount;
  u8 isDeferred;
  u8 actions[2];             // FK_ON_DELETE, FK_ON_UPDATE: OE_* action codes
  Trigger* actionTriggers[2];
  ForeignKeyColumn columns[1];  // columnCount entries
};

// Trigger timing and events.
inline constexpr u8 TRIGGER_BEFORE = 1, TRIGGER_AFTER = 2, TRIGGER_INSTEAD = 3;

struct Trigger {
  char* name;                // owned
  char* table;               // owned: name of the table it fires on
  u8 op;                     // TK_INSERT, TK_UPDATE or TK_DELETE
  u8 timing;                 // TRIGGER_*
  u8 fromTemp;               // defined in temp on a table of another database
  Expr* when;                // owned
  IdList* columns;           // UPDATE OF columns, owned
  Schema* schema;            // where the trigger is defined
  Schema* tableSchema;       // where its table is
  TriggerStep* steps;        // owned
  Trigger* next;             // next trigger of the same table
};

// Schema::flags
inline constexpr u16 DB_SchemaLoaded = 0x0001;
inline constexpr u16 DB_UnresetViews = 0x0002;
inline constexpr u16 DB_ResetWanted = 0x0008;

struct Schema {
  int schemaCookie;          // meta 1 when loaded or last changed by this connection
  int generation;            // bumped each time a loaded catalog is cleared
  HashTable tables;          // Table* by name
  HashTable indexes;         // Index* by name
  HashTable triggers;        // Trigger* by name
  HashTable foreignKeys;     // ForeignKey* chains by parent table name
  Table* sequenceTable;      // tavrin_sequence when it exists
  u8 fileFormat;             // meta 2, 1..4
  u8 encoding;               // text encoding of the database
  u16 flags;                 // DB_*
  int cacheSize;             // page-cache size in effect, 0 until loading sets it
  // The connection whose allocator may hold pieces of the catalog (lazily built strings may sit
  // in its lookaside); null for a catalog shared by several connections.
  tavrin3_db* owner;
};

// One attached database.
struct DbEntry {
  char* name;                // schema name ("main", "temp", ...), owned by the slot
  Btree* btree;              // null for an unopened temp database and a detached slot
  u8 safetyLevel;            // PRAGMA synchronous + 1
  u8 syncSet;                // safetyLevel was set explicitly
  Schema* schema;
};

// Context of one schema load (the row callback's argument).
struct SchemaInitContext {
  tavrin3_db* db;
  char** errMsg;             // where the first problem's message goes (owned by the caller)
  int iDb;
  int rc;                    // highest code seen
  u32 flags;                 // INITFLAG_ALTER_*: the ALTER TABLE operation behind a reload
  int rows;                  // rows processed
  Pgno pageCount;            // the database's page count (validates root pages; 0 = unknown)
};
inline constexpr u32 INITFLAG_ALTER_MASK = 0x3;
inline constexpr u32 INITFLAG_ALTER_RENAME = 1, INITFLAG_ALTER_DROP = 2, INITFLAG_ALTER_ADD = 3;

// ---------------------------------------------------------------- the connection's databases
// Index of schema in db's database array, or -1 (a null schema gives -1).
int tavrin3SchemaToIndex(tavrin3_db* db, const Schema* schema);
// Index of the database named `name` (case-insensitive; "main" is 0 even after a rename), or -1.
int tavrin3FindDbName(tavrin3_db* db, const char* name);
// The same for a name token (dequoted first). -1 when absent or out of memory.
int tavrin3FindDb(tavrin3_db* db, const Token* name);
// The Schema of a database: the shared B-tree's when btree is sharable, else a new one. Null when
// memory is short (db enters the out-of-memory state).
Schema* tavrin3SchemaGet(tavrin3_db* db, Btree* btree);
// Empties a catalog (see the file comment of schema.cpp): frees triggers, releases tables,
// forgets everything; bumps the generation if it was loaded; clears loaded and reset-wanted.
// Frees through the catalog's owner connection. The argument is void* so that it can serve as
// the shared B-tree's schema destructor.
void tavrin3SchemaClear(void* schema);
// The same, freeing through db: objects a compilation completed later (lazily built affinity
// strings, ...) may sit in db's lookaside. Every clear made on behalf of a connection uses this.
void tavrin3SchemaClearWith(tavrin3_db* db, Schema* schema);
// Clears database iDb's catalog and the temp catalog, or only marks them reset-wanted while a
// statement holds the schema lock.
void tavrin3ResetOneSchema(tavrin3_db* db, int iDb);
// Clears every catalog (or marks them, under the schema lock), clears the schema-change-pending and
// known-current flags and compacts the database array.
void tavrin3ResetAllSchemasOfConnection(tavrin3_db* db);
// Clears the catalogs marked reset-wanted (nothing while the schema lock is held).
void tavrin3CollapseDatabaseArray(tavrin3_db* db);
// Opens the temp database on first need. Returns nonzero (with the error in parse) on failure.
int tavrin3OpenTempDatabase(Parse* parse);

// ---------------------------------------------------------------- lookups
// The table `name` (case-insensitive) in database dbName, or in temp, main, attached order when
// dbName is null; the schema tables answer to their aliases. No error is reported.
Table* tavrin3FindTable(tavrin3_db* db, const char* name, const char* dbName);
// LOCATE_* flags of tavrin3LocateTable.
inline constexpr u32 LOCATE_VIEW = 0x01;    // a view is expected ("no such view")
inline constexpr u32 LOCATE_NOERR = 0x02;   // report nothing when absent
// Reads the schema and finds the table; absent: an error in parse ("no such table: %s" or
// "no such table: %s.%s") and the check-schema mark, unless LOCATE_NOERR.
Table* tavrin3LocateTable(Parse* parse, u32 flags, const char* name, const char* dbName);
// The index `name` (temp, main, attached order; only dbName's database when given), or null.
Index* tavrin3FindIndex(tavrin3_db* db, const char* name, const char* dbName);
// Column number of `name` in table (case-insensitive, hash first), or -1.
int tavrin3ColumnIndex(const Table* table, const char* name);
// (The registry, tavrin3FindCollSeq, is in func/core_funcs.h.)
// A usable sequence: coll if given and callable, else the one named `name` (asking the
// collation-needed callbacks, then borrowing another encoding's). Absent: "no such collation
// sequence: %s" in parse with code 257.
CollSeq* tavrin3GetCollSeq(Parse* parse, u8 enc, CollSeq* coll, const char* name);
// Reserved names: TAVRIN_OK, or TAVRIN_ERROR with the message in parse ("object name reserved
// for internal use: %s"; while loading, a mismatch with the schema row being read).
[[nodiscard]] int tavrin3CheckObjectName(Parse* parse, const char* name, const char* type,
                                         const char* tableName);
// True when name is a shadow-table name of the virtual table.
bool tavrin3IsShadowTableOf(tavrin3_db* db, const Table* table, const char* name);

// ---------------------------------------------------------------- object lifetime
// Drops one reference; at zero frees the table with its indexes, columns, constraints and
// foreign keys (unlinking them from the schema's hashes when the table is in a schema).
void tavrin3DeleteTable(tavrin3_db* db, Table* table);
// Frees an index that belongs to no schema hash (its table's list is the caller's business).
void tavrin3FreeIndex(tavrin3_db* db, Index* index);
// Frees a trigger and everything it owns.
void tavrin3DeleteTrigger(tavrin3_db* db, Trigger* trigger);
// Removes and releases table `name` of database iDb from the catalog (DropTable opcode).
void tavrin3UnlinkAndDeleteTable(tavrin3_db* db, int iDb, const char* name);
// Removes and frees index `name` of database iDb from the catalog (DropIndex opcode).
void tavrin3UnlinkAndDeleteIndex(tavrin3_db* db, int iDb, const char* name);
// Removes and frees trigger `name` of database iDb from the catalog (DropTrigger opcode).
void tavrin3UnlinkAndDeleteTrigger(tavrin3_db* db, int iDb, const char* name);
// Column affinity string of a table (one letter per stored column), built on first use. Null
// when memory is short.
const char* tavrin3TableAffinityStr(tavrin3_db* db, Table* table);

// ---------------------------------------------------------------- loading
// Makes sure every attached database's catalog is loaded: main first, then from the highest index
// down to 1; stops at the first failure. *errMsg receives an owned message on failure.
[[nodiscard]] int tavrin3Init(tavrin3_db* db, char** errMsg);
// Loads database iDb's catalog. flags: INITFLAG_ALTER_* of the reload.
[[nodiscard]] int tavrin3InitOne(tavrin3_db* db, int iDb, char** errMsg, u32 flags);
// The ParseSchema instruction's work: after this connection's DDL wrote rows of database iDb's
// schema table, compiles the rows matching the SQL condition `where` into the catalog (where
// null: clears and reloads the whole catalog). flags: INITFLAG_ALTER_* of the reload. Runs inside
// the writing statement (its transaction is open). No matching row is TAVRIN_MALFORMED. On
// failure *errMsg receives an owned message (none when memory ran out).
[[nodiscard]] int tavrin3ParseSchemaRows(tavrin3_db* db, int iDb, const char* where, u32 flags, char** errMsg);
// The row callback of loading: values type, name, tbl_name, rootpage, sql (argc 5). Nonzero
// stops the scan (out of memory only).
int tavrin3InitCallback(void* context, int argc, char** values, char** names);
// Schema reading for a compilation: loads the catalogs unless loading already or known current.
// On failure the code and message go to parse (one error counted). Returns the code.
int tavrin3ReadSchema(Parse* parse);
// After a failed compile with the check-schema mark: compares every database's cookie with its
// catalog; on a difference resets and records TAVRIN_SCHEMA_CHANGED in parse.
void tavrin3SchemaIsValid(Parse* parse);

// Clears the catalogs marked reset-wanted (a running statement found them stale), unless the
// schema lock defers it. Called before each compilation.
void tavrin3ApplySchemaResets(tavrin3_db* db);

// The connection is loading a schema (CREATE statements fill the catalog instead of coding).
bool tavrin3IsInitializing(const tavrin3_db* db);
