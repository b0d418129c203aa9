// The memory cell: every value the virtual machine touches (registers, parameters, column
// results, function arguments and results, fields of a decoded record) is a Mem. The public
// handle tavrin3_value is the same object.
#pragma once

#include "api/tavrin3.h"
#include "core/types.h"

struct FunctionDef;
struct CollSeq;
struct RowSet;
struct Vdbe;

// The numeric word of a cell. Which member is live follows from the flags.
union MemValue {
  i64 i;                  // Int, IntReal
  double r;               // Real
  int zeroCount;          // ZeroTail: trailing zero bytes not stored in data
  const char* typeName;   // pointer value: its type name
  FunctionDef* def;       // AggContext: the aggregate whose finalizer owns the accumulator
  RowSet* rowSet;         // row-set value
};

struct Mem {
  MemValue numeric;
  char* data;              // text or blob bytes; for a pointer value, the pointer
  int length;              // bytes at data (text: without terminator)
  u16 flags;               // MEM_* bits below
  u8 encoding;             // TAVRIN_UTF8, TAVRIN_UTF16LE or TAVRIN_UTF16BE
  u8 subtype;              // valid while MEM_Subtype is set
  tavrin3_db* connection;  // owner, or null: allocations then use the global allocator
  int allocSize;           // usable bytes of allocation; 0 when the cell owns no buffer
  u32 scratch;             // interpreter's temporary word (e.g. a remembered serial type)
  char* allocation;        // buffer owned by the cell, reused across assignments
  void (*destructor)(void*);  // releases data of a MEM_Dynamic value
};

// Flag bits. The type bits are the low six; at most one of Dynamic, Static, Ephemeral is set,
// and with none of them and allocSize > 0 data points into allocation.
inline constexpr u16 MEM_Null = 0x0001;
inline constexpr u16 MEM_Text = 0x0002;
inline constexpr u16 MEM_Int = 0x0004;
inline constexpr u16 MEM_Real = 0x0008;
inline constexpr u16 MEM_Blob = 0x0010;
inline constexpr u16 MEM_IntReal = 0x0020;
inline constexpr u16 MEM_FromBind = 0x0040;
inline constexpr u16 MEM_Undefined = 0x0000;  // a register that was never assigned
inline constexpr u16 MEM_Terminated = 0x0200;
inline constexpr u16 MEM_ZeroTail = 0x0400;
inline constexpr u16 MEM_Subtype = 0x0800;
inline constexpr u16 MEM_Dynamic = 0x1000;
inline constexpr u16 MEM_Static = 0x2000;
inline constexpr u16 MEM_Ephemeral = 0x4000;
inline constexpr u16 MEM_AggContext = 0x8000;

inline constexpr u16 MEM_TypeMask = 0x003f;
inline constexpr u16 MEM_External = MEM_Dynamic | MEM_AggContext;     // releasing needs a call
inline constexpr u16 MEM_Numeric = MEM_Int | MEM_Real | MEM_IntReal;
inline constexpr u16 MEM_StrOrBlob = MEM_Text | MEM_Blob;
inline constexpr u16 MEM_KeepStorage = 0xf240;  // storage bits that survive a type change

// Subtype of a pointer value (the letter "p").
inline constexpr u8 MEM_PointerSubtype = 112;

// Affinity letters; codes at or below TAVRIN_AFF_BLOB ask for no conversion.
inline constexpr char TAVRIN_AFF_NONE = 0x40;
inline constexpr char TAVRIN_AFF_BLOB = 'A';
inline constexpr char TAVRIN_AFF_TEXT = 'B';
inline constexpr char TAVRIN_AFF_NUMERIC = 'C';
inline constexpr char TAVRIN_AFF_INTEGER = 'D';
inline constexpr char TAVRIN_AFF_REAL = 'E';

// Native UTF-16 order of this build, and the request bit for 2-byte aligned UTF-16 text.
inline constexpr u8 TAVRIN_UTF16NATIVE = TAVRIN_UTF16LE;
inline constexpr u8 TAVRIN_UTF16_ALIGNED_BIT = 8;

// Largest text or blob of a cell without a connection.
inline constexpr int TAVRIN_DEFAULT_MAX_LENGTH = 1000000000;

// The destructor marker "this buffer came from the cell's connection allocator: adopt it".
void tavrin3MemAdoptMarker(void* p);
#define TAVRIN_DYNAMIC ((tavrin3_destructor_type)tavrin3MemAdoptMarker)

// ---- setting up and releasing

// Initialises a cell as `flags` (normally MEM_Null or MEM_Undefined) owned by db; no buffer.
void tavrin3VdbeMemInit(Mem* mem, tavrin3_db* db, u16 flags);
// Releases everything the cell holds (external storage and its own buffer); the cell is NULL.
void tavrin3VdbeMemRelease(Mem* mem);
// Releases external storage only (destructor, aggregate finalizer) and sets NULL; keeps the buffer.
void tavrin3VdbeMemSetNull(Mem* mem);
// Sets an integer, a real (a NaN makes the cell NULL: no NaN lives in a cell), or a pointer
// value carrying `typeName` (static text) released through `destructor` (null: a no-op).
void tavrin3VdbeMemSetInt64(Mem* mem, i64 value);
void tavrin3VdbeMemSetDouble(Mem* mem, double value);
void tavrin3VdbeMemSetPointer(Mem* mem, void* p, const char* typeName, void (*destructor)(void*));
// A blob of n zero bytes held as a count (n < 0 counts as 0).
void tavrin3VdbeMemSetZeroBlob(Mem* mem, int n);
// The no-change marker handed to virtual tables for unchanged columns.
void tavrin3VdbeMemSetNoChange(Mem* mem);

// Stores text (enc 1..3) or, with enc 0, a blob. n < 0: up to the terminator, sets Terminated.
// destructor: TAVRIN_STATIC, TAVRIN_TRANSIENT (copied now), TAVRIN_DYNAMIC (adopt a buffer from
// the connection allocator), or a function called with `bytes` when the value is released.
// Returns TAVRIN_OK, TAVRIN_TOO_BIG or TAVRIN_NO_MEMORY; on failure the cell is NULL and a real
// destructor has already been run on `bytes`.
[[nodiscard]] int tavrin3VdbeMemSetStr(Mem* mem, const char* bytes, i64 n, u8 enc,
                                       void (*destructor)(void*));

// Makes allocation at least n bytes and points data at it; with preserve the current bytes are
// kept. On failure the cell is NULL with no buffer and TAVRIN_NO_MEMORY is returned.
[[nodiscard]] int tavrin3VdbeMemGrow(Mem* mem, int n, bool preserve);
// Like Grow without preserving, but only when the buffer is smaller than n; clears Dynamic etc.
[[nodiscard]] int tavrin3VdbeMemClearAndResize(Mem* mem, int n);
// Text or blob bytes move into the cell's own buffer, zero tail expanded, terminated.
[[nodiscard]] int tavrin3VdbeMemMakeWriteable(Mem* mem);
// Writes the zeros of a zero-tail blob into the buffer and clears ZeroTail.
[[nodiscard]] int tavrin3VdbeMemExpandBlob(Mem* mem);
// Adds a zero terminator after text that lacks one.
[[nodiscard]] int tavrin3VdbeMemNulTerminate(Mem* mem);

// ---- copies between cells

// Shallow copy: to refers to from's bytes. srcType MEM_Ephemeral or MEM_Static says how long
// the bytes stay valid. to's external storage is released first; its buffer is kept.
void tavrin3VdbeMemShallowCopy(Mem* to, const Mem* from, u16 srcType);
// Deep copy of the value: text and blob bytes that are not static are copied into to's buffer.
[[nodiscard]] int tavrin3VdbeMemCopy(Mem* to, const Mem* from);
// Moves from's value and storage into to; from becomes NULL with no buffer.
void tavrin3VdbeMemMove(Mem* to, Mem* from);

// ---- conversions

// Renders a numeric cell as UTF-8 text ("%!.15g" for reals) and then, when enc is UTF-16,
// translates it. force: drop the numeric bits. On out-of-memory encoding becomes 0.
[[nodiscard]] int tavrin3VdbeMemStringify(Mem* mem, u8 enc, bool force);
// Text of the value in enc (bit TAVRIN_UTF16_ALIGNED_BIT requests 2-byte alignment); the bytes
// belong to the cell. Null when the value is NULL or memory ran out.
const void* tavrin3ValueText(Mem* mem, u8 enc);
// Byte length of the value as text in enc (0 for NULL or out of memory).
int tavrin3ValueBytes(Mem* mem, u8 enc);

// Integer / real value of the cell, as tavrin3_value_int64 / tavrin3_value_double define them.
i64 tavrin3VdbeIntValue(const Mem* mem);
double tavrin3VdbeRealValue(Mem* mem);
// r <= -2^63 gives the smallest i64, r >= 2^63 the largest, NaN 0, otherwise truncation.
i64 tavrin3DoubleToInt64(double r);
// True when r holds exactly the integer i and i is within [-2^51, 2^51), or r is 0.0.
bool tavrin3RealSameAsInt(double r, i64 i);

// Numeric type of a text or blob operand for arithmetic: MEM_Int or MEM_Real, with the parsed
// number left in mem->numeric; the flags are not changed.
u16 tavrin3VdbeMemNumericType(Mem* mem);
// Converts the cell to a number in place (numeric or NULL cells are left alone).
[[nodiscard]] int tavrin3VdbeMemNumerify(Mem* mem);
// Applies an affinity letter (text cells parsed, numbers rendered) in database encoding enc.
// Only rendering a number for TEXT affinity allocates; it may fail with TAVRIN_NO_MEMORY.
[[nodiscard]] int tavrin3VdbeApplyAffinity(Mem* mem, char affinity, u8 enc);
// Numeric affinity on a text-only cell; tryInt turns integral reals into integers.
void tavrin3VdbeApplyNumericAffinity(Mem* mem, bool tryInt);
// A real cell whose value is an integer in range becomes an integer cell.
void tavrin3VdbeIntegerAffinity(Mem* mem);
// CAST: converts to the type of the affinity letter (NULL stays NULL).
[[nodiscard]] int tavrin3VdbeMemCast(Mem* mem, char affinity, u8 enc);
// Public type code (TAVRIN_INTEGER ... TAVRIN_NULL) of a flags word.
int tavrin3MemTypeOfFlags(u16 flags);

// ---- text encodings (utf.cpp)

// Changes the text encoding of a text cell; non-text cells only record enc. TAVRIN_NO_MEMORY
// leaves the cell unchanged.
[[nodiscard]] int tavrin3VdbeMemTranslate(Mem* mem, u8 enc);
// Reads one code point from UTF-8 at *z (not past end) and advances *z; invalid forms give
// U+FFFD under the decoding rules of this layer.
u32 tavrin3Utf8Read(const u8** z, const u8* end);
// Number of characters in the first nByte bytes of UTF-8 text (nByte < 0: up to the terminator).
int tavrin3Utf8CharLen(const char* z, int nByte);
// Bytes of UTF-16 text (native order) that hold the first nChar characters.
int tavrin3Utf16ByteLen(const void* z, int nByte, int nChar);
// New UTF-8 copy (connection memory) of nByte bytes of UTF-16 text in enc; null on failure.
char* tavrin3Utf16to8(tavrin3_db* db, const void* z, int nByte, u8 enc);

// ---- values owned by callers (value_from_expr.cpp)

struct Expr;
// A new NULL cell from db's allocator (db may be null); null when memory is short.
Mem* tavrin3ValueNew(tavrin3_db* db);
// Releases and frees a cell from tavrin3ValueNew or tavrin3_value_dup (null ok).
void tavrin3ValueFree(Mem* value);
// Value of a constant expression (literals, NULL, TRUE/FALSE, blobs, CAST, unary minus and
// plus) in encoding enc with the affinity applied. *out receives a new value owned by the
// caller, or null when the expression is not of such a form (still TAVRIN_OK). Out of memory:
// TAVRIN_NO_MEMORY, *out null, db in its out-of-memory state.
[[nodiscard]] int tavrin3ValueFromExpr(tavrin3_db* db, const Expr* expr, u8 enc, char affinity, Mem** out);

// ---- comparison (compare.cpp)

// Total order of values: NULL < numbers < text < blob; text through coll when given.
int tavrin3MemCompare(const Mem* a, const Mem* b, const CollSeq* coll);
// Byte order of two blobs, zero tails included.
int tavrin3BlobCompare(const Mem* a, const Mem* b);
// Integer i against real r, exact for every i64 (no rounding through a double).
int tavrin3IntRealCompare(i64 i, double r);
