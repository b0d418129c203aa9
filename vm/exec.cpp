// The interpreter loop: control flow, registers, arithmetic, comparisons and function calls.
// Cursor, transaction and schema opcodes are in exec_cursor.cpp and exec_txn.cpp.
#include <cmath>
#include <cstring>

#include "core/malloc.h"
#include "core/printf.h"
#include "vm/coll_seq.h"
#include "vm/exec_int.h"
#include "vm/record.h"
#include "vm/rowset.h"
#include "os/os.h"

namespace {

// Results of the comparison opcodes by opcode (Ne, Eq, Gt, Le, Lt, Ge).
constexpr u8 kLessTable[6] = {1, 0, 0, 1, 1, 0};
constexpr u8 kEqualTable[6] = {0, 1, 0, 1, 0, 1};
constexpr u8 kGreaterTable[6] = {1, 0, 1, 0, 0, 1};

constexpr u16 kNullCleared = 0x0100;  // Null p1 != 0: not equal to another NULL under IS

// Output register p2 made ready for an integer.
inline Mem* out2(Vdbe* v, VdbeInstruction* op) {
  Mem* out = &v->registers[op->p2];
  if (out->flags & MEM_External) tavrin3VdbeMemSetNull(out);
  out->flags = MEM_Int;
  return out;
}

// Numeric flags of an arithmetic operand (text and blob parsed).
inline u16 numericType(Mem* m) {
  if (m->flags & (MEM_Int | MEM_Real | MEM_IntReal | MEM_Null)) {
    if (m->flags & MEM_IntReal) return MEM_Int;
    return m->flags & (MEM_Int | MEM_Real | MEM_Null);
  }
  if (m->flags & (MEM_Text | MEM_Blob)) return tavrin3VdbeMemNumericType(m);
  return MEM_Null;
}

// The integer or real value after numericType (text and blob values were parsed in place into
// numeric without changing the flags).
inline i64 intOf(const Mem* m) { return m->numeric.i; }
inline double realOf(Mem* m, u16 type) {
  if (type == MEM_Int) return static_cast<double>(m->numeric.i);
  return m->numeric.r;
}

// Applies arithmetic opcode `opcode` to b OP a. Returns false when the result is NULL.
bool arithmetic(int opcode, Mem* a, Mem* b, Mem* out) {
  u16 ta = numericType(a);
  u16 tb = numericType(b);
  if ((ta | tb) & MEM_Null) return false;
  if (ta == MEM_Int && tb == MEM_Int) {
    i64 ia = intOf(a);
    i64 ib = intOf(b);
    i64 r = 0;
    bool overflow = false;
    switch (opcode) {
      case OP_Add: overflow = __builtin_add_overflow(ib, ia, &r); break;
      case OP_Subtract: overflow = __builtin_sub_overflow(ib, ia, &r); break;
      case OP_Multiply: overflow = __builtin_mul_overflow(ib, ia, &r); break;
      case OP_Divide:
        if (ia == 0) return false;
        if (ia == -1 && ib == INT64_MIN) {
          overflow = true;
        } else {
          r = ib / ia;
        }
        break;
      default:  // Remainder
        if (ia == 0) return false;
        if (ia == -1) ia = 1;
        r = ib % ia;
        break;
    }
    if (!overflow) {
      if (out->flags & MEM_External) tavrin3VdbeMemSetNull(out);
      out->numeric.i = r;
      out->flags = static_cast<u16>((out->flags & ~(MEM_TypeMask | MEM_ZeroTail)) | MEM_Int);
      return true;
    }
  }
  double ra = realOf(a, ta);
  double rb = realOf(b, tb);
  double r;
  switch (opcode) {
    case OP_Add: r = rb + ra; break;
    case OP_Subtract: r = rb - ra; break;
    case OP_Multiply: r = rb * ra; break;
    case OP_Divide:
      if (ra == 0.0) return false;
      r = rb / ra;
      break;
    default: {
      i64 ia = tavrin3DoubleToInt64(ra);
      i64 ib = tavrin3DoubleToInt64(rb);
      if (ia == 0) return false;
      if (ia == -1) ia = 1;
      r = static_cast<double>(ib % ia);
      break;
    }
  }
  if (std::isnan(r)) return false;
  tavrin3VdbeMemSetDouble(out, r);
  return true;
}

i64 shiftValue(int opcode, i64 value, i64 amount) {
  bool left = opcode == OP_ShiftLeft;
  if (amount < 0) {
    left = !left;
    amount = amount <= -64 ? 64 : -amount;
  }
  if (amount >= 64) return (!left && value < 0) ? -1 : 0;
  if (left) return static_cast<i64>(static_cast<u64>(value) << amount);
  return value >> amount;
}

// Truth of a cell: 1 true, 0 false, -1 NULL.
int truthOf(Mem* m) {
  if (m->flags & MEM_Null) return -1;
  if (m->flags & MEM_Int) return m->numeric.i != 0;
  return tavrin3VdbeRealValue(m) != 0.0;
}

// The Bloom-filter hash of registers key .. key+n-1: texts and blobs hash by their length.
u64 bloomHash(Mem* key, int n) {
  u64 h = 0;
  for (int i = 0; i < n; i++) {
    Mem* m = &key[i];
    if (m->flags & (MEM_Int | MEM_IntReal)) {
      h += static_cast<u64>(m->numeric.i);
    } else if (m->flags & MEM_Real) {
      h += static_cast<u64>(tavrin3DoubleToInt64(m->numeric.r));
    } else if (m->flags & (MEM_Text | MEM_Blob)) {
      h += static_cast<u64>(m->length);
      if (m->flags & MEM_ZeroTail) h += static_cast<u64>(m->numeric.zeroCount);
    }
  }
  return h;
}

// The statement trace at Init and Trace: p4 or the SQL, through the current or legacy callback.
void traceStatement(Vdbe* v, VdbeInstruction* op) {
  tavrin3_db* db = v->connection;
  if (!(db->traceCallback && (db->traceMask & TAVRIN_TRACE_STMT)) && !db->legacyTrace) return;
  if (v->minWriteFileFormat == 254) return;  // nested parsing
  const char* text = op->p4.z && (op->p4type == P4_DYNAMIC || op->p4type == P4_STATIC || op->p4type == P4_NOTUSED)
                         ? op->p4.z
                         : v->sql;
  if (!text) return;
  if (db->legacyTrace) {
    char* expanded = tavrin3VdbeExpandSql(v, text);
    db->legacyTrace(db->legacyTraceArg, expanded ? expanded : text);
    tavrin3DbFree(db, expanded);
  }
  if (db->traceCallback && (db->traceMask & TAVRIN_TRACE_STMT)) {
    if (db->vdbeExecCount > 1) {
      char* nested = tavrin3MPrintf(db, "-- %s", text);
      if (nested) db->traceCallback(TAVRIN_TRACE_STMT, db->traceArg, v, nested);
      tavrin3DbFree(db, nested);
    } else {
      db->traceCallback(TAVRIN_TRACE_STMT, db->traceArg, v, const_cast<char*>(text));
    }
  }
}

}  // namespace

void tavrin3VdbeBeginRun(Vdbe* v) {
  tavrin3_db* db = v->connection;
  db->activeVdbeCount++;
  if (!v->readOnly) db->writeVdbeCount++;
  if (v->isReader) db->readVdbeCount++;
  v->pc = 0;
  v->state = VDBE_RUN_STATE;
}

int tavrin3VdbeExec(Vdbe* v) {
  tavrin3_db* db = v->connection;
  VdbeInstruction* ops = v->instructions;
  VdbeInstruction* op = &ops[v->pc > 0 ? v->pc : 0];
  int rc = TAVRIN_OK;
  int lastCompare = 0;
  u64 steps = 0;
  u64 progressLimit = ~static_cast<u64>(0);
  u8 encoding = db->encoding;
  Mem* in1;
  Mem* in2;
  Mem* in3;
  Mem* out;

  tavrin3VdbeEnter(v);
  if (db->progressCallback && db->progressOps) {
    unsigned n = db->progressOps;
    progressLimit = n - (v->status[VDBE_STAT_VM_STEP] % n);
  }
  if (v->resultCode == TAVRIN_NO_MEMORY) goto no_memory;
  v->resultCode = TAVRIN_OK;
  v->currentTime = 0;
  v->resultRow = nullptr;
  db->busyHandler.count = 0;
  if (__atomic_load_n(&db->isInterrupted, __ATOMIC_RELAXED)) goto interrupted;

  for (;; op++) {
    steps++;
    switch (op->opcode) {
      // ------------------------------------------------------------ control flow
      case OP_Goto:
      jump_to_p2_and_check:
        op = &ops[op->p2 - 1];
      check_for_interrupt:
        if (__atomic_load_n(&db->isInterrupted, __ATOMIC_RELAXED)) goto interrupted;
        while (steps >= progressLimit && db->progressCallback) {
          progressLimit += db->progressOps;
          if (db->progressCallback(db->progressArg)) {
            progressLimit = ~static_cast<u64>(0);
            rc = TAVRIN_INTERRUPTED;
            goto abort_due_to_error;
          }
        }
        break;

      case OP_Gosub:
        in1 = &v->registers[op->p1];
        if (in1->flags & MEM_External) tavrin3VdbeMemSetNull(in1);
        in1->flags = MEM_Int;
        in1->numeric.i = op - ops;
        goto jump_to_p2_and_check;

      case OP_Return:
        in1 = &v->registers[op->p1];
        if (in1->flags & MEM_Int) {
          op = &ops[in1->numeric.i];
        }
        break;

      case OP_InitCoroutine:
        out = &v->registers[op->p1];
        if (out->flags & MEM_External) tavrin3VdbeMemSetNull(out);
        out->numeric.i = op->p3 - 1;
        out->flags = MEM_Int;
        if (op->p2) op = &ops[op->p2 - 1];
        break;

      case OP_EndCoroutine: {
        in1 = &v->registers[op->p1];
        VdbeInstruction* caller = &ops[in1->numeric.i];
        op = &ops[caller->p2 - 1];
        in1->flags = MEM_Undefined;
        break;
      }

      case OP_Yield: {
        in1 = &v->registers[op->p1];
        in1->flags = MEM_Int;
        i64 resume = in1->numeric.i;
        in1->numeric.i = op - ops;
        op = &ops[resume];
        break;
      }

      case OP_HaltIfNull:
        if (!(v->registers[op->p3].flags & MEM_Null)) break;
        [[fallthrough]];
      case OP_Halt: {
        if (v->frame && op->p1 == TAVRIN_OK) {
          // End of a trigger program: back to the caller, after its Program instruction (or at
          // the Program's p2 for IGNORE).
          VdbeFrame* frame = v->frame;
          v->frame = frame->parent;
          v->frameDepth--;
          int pcx = tavrin3VdbeFrameRestore(frame);
          db->triggerDepth--;
          ops = v->instructions;
          if (op->p2 == OE_Ignore) pcx = ops[pcx].p2 - 1;
          op = &ops[pcx];
          break;
        }
        v->resultCode = op->p1;
        v->errorAction = static_cast<u8>(op->p2);
        if (op->p1) {
          static const char* const kConstraints[] = {"NOT NULL", "UNIQUE", "CHECK", "FOREIGN KEY"};
          const char* p4 = op->p4type == P4_NOTUSED || op->p4type == P4_STATIC || op->p4type == P4_DYNAMIC
                               ? op->p4.z
                               : nullptr;
          if (op->p5 >= 1 && op->p5 <= 4) {
            if (p4) {
              tavrin3VdbeError(v, "%s constraint failed: %s", kConstraints[op->p5 - 1], p4);
            } else {
              tavrin3VdbeError(v, "%s constraint failed", kConstraints[op->p5 - 1]);
            }
          } else if (p4) {
            tavrin3VdbeError(v, "%s", p4);
          }
        }
        v->pc = static_cast<int>(op - ops);
        if (op->p1) tavrin3_log(op->p1, "abort at %d in [%s]: %s", v->pc, v->sql ? v->sql : "", v->errorMessage ? v->errorMessage : "");
        rc = tavrin3VdbeHalt(v);
        if (rc == TAVRIN_DB_LOCKED) {
          v->resultCode = TAVRIN_DB_LOCKED;
        } else {
          rc = v->resultCode ? TAVRIN_ERROR : TAVRIN_DONE;
        }
        goto vdbe_return;
      }

      case OP_Init: {
        // Counts a run; Once instructions compare their p1 with this generation.
        traceStatement(v, op);
        op->p1++;
        v->status[VDBE_STAT_RUN]++;
        v->onceGeneration = op->p1;
        if (op->p1 >= 0x7ffffff0) {
          for (int i = 1; i < v->instructionCount; i++) {
            if (ops[i].opcode == OP_Once) ops[i].p1 = 0;
          }
          op->p1 = 1;
        }
        goto jump_to_p2_and_check;
      }

      case OP_Trace:
        traceStatement(v, op);
        break;

      case OP_Once: {
        int generation = v->frame ? 1 : ops[0].p1;
        if (v->frame) {
          // Inside a sub-program the flags are per call of the frame.
          int idx = static_cast<int>(op - ops);
          if (v->frame->onceFlags[idx / 8] & (1 << (idx & 7))) goto jump_to_p2;
          v->frame->onceFlags[idx / 8] |= static_cast<u8>(1 << (idx & 7));
          break;
        }
        if (op->p1 == generation) goto jump_to_p2;
        op->p1 = generation;
        break;
      }

      jump_to_p2:
        op = &ops[op->p2 - 1];
        break;

      case OP_Jump:
        if (lastCompare < 0) {
          op = &ops[op->p1 - 1];
        } else if (lastCompare == 0) {
          op = &ops[op->p2 - 1];
        } else {
          op = &ops[op->p3 - 1];
        }
        break;

      case OP_ElseEq:
        if (lastCompare == 0) goto jump_to_p2;
        break;

      // ------------------------------------------------------------ constants and registers
      case OP_Integer:
        out = out2(v, op);
        out->numeric.i = op->p1;
        break;

      case OP_Int64:
        out = out2(v, op);
        out->numeric.i = *op->p4.pI64;
        break;

      case OP_Real:
        out = out2(v, op);
        out->flags = MEM_Real;
        out->numeric.r = *op->p4.pReal;
        break;

      case OP_String8: {
        // Converted once to the database encoding; the instruction then becomes String.
        int len = static_cast<int>(strlen(op->p4.z));
        if (encoding != TAVRIN_UTF8) {
          out = &v->registers[op->p2];
          rc = tavrin3VdbeMemSetStr(out, op->p4.z, -1, TAVRIN_UTF8, TAVRIN_STATIC);
          if (rc) goto abort_due_to_error;
          rc = tavrin3VdbeMemTranslate(out, encoding);
          if (rc) goto abort_due_to_error;
          rc = tavrin3VdbeMemMakeWriteable(out);
          if (rc) goto abort_due_to_error;
          char* copy = static_cast<char*>(tavrin3DbMallocRaw(db, static_cast<u64>(out->length) + 2));
          if (!copy) goto no_memory;
          memcpy(copy, out->data, static_cast<size_t>(out->length));
          copy[out->length] = copy[out->length + 1] = 0;
          if (op->p4type == P4_DYNAMIC) tavrin3DbFree(db, op->p4.z);
          op->p4.z = copy;
          op->p4type = P4_DYNAMIC;
          len = out->length;
        } else if (op->p4type != P4_DYNAMIC && op->p4type != P4_STATIC) {
          op->p4type = P4_STATIC;
        }
        if (len > db->limits[TAVRIN_LIMIT_LENGTH]) goto too_big;
        op->opcode = OP_String;
        op->p1 = len;
      }
        [[fallthrough]];
      case OP_String:
        out = &v->registers[op->p2];
        if (out->flags & MEM_External) tavrin3VdbeMemSetNull(out);
        out->flags = MEM_Text | MEM_Static | MEM_Terminated;
        out->data = op->p4.z;
        out->length = op->p1;
        out->encoding = encoding;
        if (op->p3 > 0) {
          Mem* check = &v->registers[op->p3];
          if ((check->flags & MEM_Int) && check->numeric.i == op->p5) out->flags = MEM_Blob | MEM_Static | MEM_Terminated;
        }
        break;

      case OP_BeginSubrtn:
      case OP_Null: {
        int cnt = op->p3 - op->p2;
        out = &v->registers[op->p2];
        u16 flags = op->p1 && op->opcode == OP_Null ? (MEM_Null | kNullCleared) : MEM_Null;
        for (;;) {
          tavrin3VdbeMemSetNull(out);
          out->flags = flags;
          out->length = 0;
          if (cnt-- <= 0) break;
          out++;
        }
        break;
      }

      case OP_SoftNull:
        out = &v->registers[op->p1];
        out->flags = static_cast<u16>((out->flags & ~(MEM_Undefined | MEM_TypeMask | MEM_ZeroTail | MEM_Subtype)) | MEM_Null);
        break;

      case OP_Blob:
        out = &v->registers[op->p2];
        if (!op->p4.z) {
          tavrin3VdbeMemSetZeroBlob(out, op->p1);
          rc = tavrin3VdbeMemExpandBlob(out);
          if (rc) goto abort_due_to_error;
        } else {
          rc = tavrin3VdbeMemSetStr(out, op->p4.z, op->p1, 0, TAVRIN_STATIC);
          if (rc) goto abort_due_to_error;
        }
        break;

      case OP_Variable: {
        Mem* var = &v->variables[op->p1 - 1];
        out = &v->registers[op->p2];
        tavrin3VdbeMemShallowCopy(out, var, MEM_Static);
        out->flags |= MEM_FromBind;
        break;
      }

      case OP_Move: {
        int n = op->p3;
        in1 = &v->registers[op->p1];
        out = &v->registers[op->p2];
        while (n--) {
          tavrin3VdbeMemMove(out, in1);
          in1->flags = MEM_Undefined;
          in1++;
          out++;
        }
        break;
      }

      case OP_Copy: {
        int n = op->p3;
        in1 = &v->registers[op->p1];
        out = &v->registers[op->p2];
        for (;;) {
          rc = tavrin3VdbeMemCopy(out, in1);
          if (rc) goto abort_due_to_error;
          out->flags &= static_cast<u16>(~MEM_Subtype);
          if (n-- <= 0) break;
          out++;
          in1++;
        }
        break;
      }

      case OP_SCopy:
        tavrin3VdbeMemShallowCopy(&v->registers[op->p2], &v->registers[op->p1], MEM_Ephemeral);
        break;

      case OP_IntCopy:
        out = out2(v, op);
        out->numeric.i = v->registers[op->p1].numeric.i;
        break;

      case OP_ResultRow: {
        v->cacheCounter = (v->cacheCounter + 2) | 1;
        v->resultRow = &v->registers[op->p1];
        // A register the program never assigned reads as NULL.
        for (int i = 0; i < op->p2; i++) {
          if (!(v->resultRow[i].flags & MEM_TypeMask)) v->resultRow[i].flags |= MEM_Null;
        }
        if (db->mallocFailed) goto no_memory;
        if (db->traceCallback && (db->traceMask & 0x04)) db->traceCallback(0x04, db->traceArg, v, nullptr);
        v->pc = static_cast<int>(op - ops) + 1;
        rc = TAVRIN_ROW;
        goto vdbe_return;
      }

      case OP_Concat: {
        in1 = &v->registers[op->p1];
        in2 = &v->registers[op->p2];
        out = &v->registers[op->p3];
        if ((in1->flags | in2->flags) & MEM_Null) {
          tavrin3VdbeMemSetNull(out);
          break;
        }
        for (Mem* m : {in1, in2}) {
          if (!(m->flags & (MEM_Text | MEM_Blob))) {
            if (tavrin3VdbeMemStringify(m, encoding, false)) goto no_memory;
          } else if (m->flags & MEM_ZeroTail) {
            if (tavrin3VdbeMemExpandBlob(m)) goto no_memory;
          }
        }
        if ((in1->flags & MEM_Text) && in1->encoding != encoding && tavrin3VdbeMemTranslate(in1, encoding)) goto no_memory;
        if ((in2->flags & MEM_Text) && in2->encoding != encoding && tavrin3VdbeMemTranslate(in2, encoding)) goto no_memory;
        i64 total = static_cast<i64>(in1->length) + in2->length;
        if (total > db->limits[TAVRIN_LIMIT_LENGTH]) goto too_big;
        int len1 = in1->length;
        int len2 = in2->length;
        auto inside = [&](const Mem* m) {
          return out->allocSize > 0 && m != out && m->data >= out->allocation &&
                 m->data < out->allocation + out->allocSize;
        };
        if (inside(in1) || inside(in2)) {
          // An operand is a shallow copy of the output's bytes: build the result apart.
          char* buf = static_cast<char*>(tavrin3DbMallocRaw(db, static_cast<u64>(total) + 3));
          if (!buf) goto no_memory;
          memcpy(buf, in2->data, static_cast<size_t>(len2));
          memcpy(buf + len2, in1->data, static_cast<size_t>(len1));
          tavrin3VdbeMemRelease(out);
          out->data = out->allocation = buf;
          out->allocSize = tavrin3DbMallocSize(db, buf);
        } else if (out == in2) {
          // The output's buffer grows in place; in1 may be the same register.
          if (tavrin3VdbeMemGrow(out, static_cast<int>(total) + 3, true)) goto no_memory;
          memmove(out->data + len2, in1 == out ? out->data : in1->data, static_cast<size_t>(len1));
        } else if (out == in1) {
          if (tavrin3VdbeMemGrow(out, static_cast<int>(total) + 3, true)) goto no_memory;
          memmove(out->data + len2, out->data, static_cast<size_t>(len1));
          memcpy(out->data, in2->data, static_cast<size_t>(len2));
        } else {
          if (out->flags & MEM_External) tavrin3VdbeMemSetNull(out);
          if (tavrin3VdbeMemGrow(out, static_cast<int>(total) + 3, false)) goto no_memory;
          memcpy(out->data, in2->data, static_cast<size_t>(len2));
          memcpy(out->data + len2, in1->data, static_cast<size_t>(len1));
        }
        out->data[total] = out->data[total + 1] = out->data[total + 2] = 0;
        out->length = static_cast<int>(total);
        out->encoding = encoding;
        out->flags = MEM_Text | MEM_Terminated;
        break;
      }

      // ------------------------------------------------------------ arithmetic
      case OP_Add:
      case OP_Subtract:
      case OP_Multiply:
      case OP_Divide:
      case OP_Remainder:
        in1 = &v->registers[op->p1];
        in2 = &v->registers[op->p2];
        out = &v->registers[op->p3];
        if ((in1->flags & in2->flags & MEM_Int) && op->opcode <= OP_Multiply) {
          i64 r;
          bool overflow;
          if (op->opcode == OP_Add) {
            overflow = __builtin_add_overflow(in2->numeric.i, in1->numeric.i, &r);
          } else if (op->opcode == OP_Subtract) {
            overflow = __builtin_sub_overflow(in2->numeric.i, in1->numeric.i, &r);
          } else {
            overflow = __builtin_mul_overflow(in2->numeric.i, in1->numeric.i, &r);
          }
          if (!overflow) {
            if (out->flags & MEM_External) tavrin3VdbeMemSetNull(out);
            out->numeric.i = r;
            out->flags = static_cast<u16>((out->flags & ~(MEM_TypeMask | MEM_ZeroTail | MEM_Subtype)) | MEM_Int);
            break;
          }
        }
        if (!arithmetic(op->opcode, in1, in2, out)) tavrin3VdbeMemSetNull(out);
        break;

      case OP_BitAnd:
      case OP_BitOr:
      case OP_ShiftLeft:
      case OP_ShiftRight: {
        in1 = &v->registers[op->p1];
        in2 = &v->registers[op->p2];
        out = &v->registers[op->p3];
        if ((in1->flags | in2->flags) & MEM_Null) {
          tavrin3VdbeMemSetNull(out);
          break;
        }
        i64 a = tavrin3VdbeIntValue(in2);
        i64 b = tavrin3VdbeIntValue(in1);
        i64 r;
        if (op->opcode == OP_BitAnd) {
          r = a & b;
        } else if (op->opcode == OP_BitOr) {
          r = a | b;
        } else {
          r = shiftValue(op->opcode, a, b);
        }
        tavrin3VdbeMemSetInt64(out, r);
        break;
      }

      case OP_BitNot:
        in1 = &v->registers[op->p1];
        out = &v->registers[op->p2];
        if (in1->flags & MEM_Null) {
          tavrin3VdbeMemSetNull(out);
        } else {
          tavrin3VdbeMemSetInt64(out, ~tavrin3VdbeIntValue(in1));
        }
        break;

      case OP_AddImm: {
        in1 = &v->registers[op->p1];
        i64 value = tavrin3VdbeIntValue(in1);
        u64 sum = static_cast<u64>(value) + static_cast<u64>(static_cast<i64>(op->p2));
        tavrin3VdbeMemSetInt64(in1, static_cast<i64>(sum));
        break;
      }

      case OP_MustBeInt:
        in1 = &v->registers[op->p1];
        if (!(in1->flags & MEM_Int)) {
          tavrin3VdbeApplyNumericAffinity(in1, true);
          if (!(in1->flags & MEM_Int)) {
            if (op->p2 == 0) {
              rc = TAVRIN_TYPE_MISMATCH;
              tavrin3VdbeError(v, "datatype mismatch");
              goto abort_due_to_error;
            }
            goto jump_to_p2;
          }
        }
        in1->flags = static_cast<u16>((in1->flags & ~(MEM_TypeMask | MEM_ZeroTail)) | MEM_Int);
        break;

      case OP_RealAffinity:
        in1 = &v->registers[op->p1];
        if (in1->flags & (MEM_Int | MEM_IntReal)) {
          double r = static_cast<double>(in1->numeric.i);
          in1->numeric.r = r;
          in1->flags = static_cast<u16>((in1->flags & ~(MEM_Int | MEM_IntReal)) | MEM_Real);
        }
        break;

      case OP_Cast:
        in1 = &v->registers[op->p1];
        rc = tavrin3VdbeMemExpandBlob(in1);
        if (rc) goto abort_due_to_error;
        rc = tavrin3VdbeMemCast(in1, static_cast<char>(op->p2), encoding);
        if (rc) goto abort_due_to_error;
        break;

      case OP_OffsetLimit: {
        in1 = &v->registers[op->p1];
        in3 = &v->registers[op->p3];
        out = out2(v, op);
        i64 limit = in1->numeric.i;
        i64 offset = in3->numeric.i > 0 ? in3->numeric.i : 0;
        i64 sum;
        if (limit <= 0 || __builtin_add_overflow(limit, offset, &sum)) {
          out->numeric.i = -1;
        } else {
          out->numeric.i = sum;
        }
        break;
      }

      case OP_MemMax: {
        Mem* regs = v->registers;
        if (v->frame) {
          VdbeFrame* f = v->frame;
          while (f->parent) f = f->parent;
          regs = f->registers;
        }
        in1 = &regs[op->p1];
        if (!(in1->flags & MEM_Int)) tavrin3VdbeMemSetInt64(in1, tavrin3VdbeIntValue(in1));
        i64 x = tavrin3VdbeIntValue(&v->registers[op->p2]);
        if (in1->numeric.i < x) in1->numeric.i = x;
        break;
      }

      case OP_IfPos:
        in1 = &v->registers[op->p1];
        if (in1->numeric.i > 0) {
          in1->numeric.i -= op->p3;
          goto jump_to_p2;
        }
        break;

      case OP_IfNotZero:
        in1 = &v->registers[op->p1];
        if (in1->numeric.i) {
          if (in1->numeric.i > 0) in1->numeric.i--;
          goto jump_to_p2;
        }
        break;

      case OP_DecrJumpZero:
        in1 = &v->registers[op->p1];
        if (in1->numeric.i > INT64_MIN) in1->numeric.i--;
        if (in1->numeric.i == 0) goto jump_to_p2;
        break;

      // ------------------------------------------------------------ comparisons
      case OP_Eq:
      case OP_Ne:
      case OP_Lt:
      case OP_Le:
      case OP_Gt:
      case OP_Ge: {
        in1 = &v->registers[op->p1];
        in3 = &v->registers[op->p3];
        u16 f1 = in1->flags;
        u16 f3 = in3->flags;
        int res;
        int idx = op->opcode - OP_Ne;
        if (f1 & f3 & MEM_Int) {
          i64 a = in3->numeric.i;
          i64 b = in1->numeric.i;
          if (a > b) {
            if (kGreaterTable[idx]) goto jump_to_p2;
            lastCompare = 1;
          } else if (a < b) {
            if (kLessTable[idx]) goto jump_to_p2;
            lastCompare = -1;
          } else {
            if (kEqualTable[idx]) goto jump_to_p2;
            lastCompare = 0;
          }
          break;
        }
        if ((f1 | f3) & MEM_Null) {
          if (op->p5 & 0x80) {
            if ((f1 & f3 & MEM_Null) && !(f3 & kNullCleared)) {
              res = 0;
            } else {
              res = (f3 & MEM_Null) ? -1 : 1;
            }
          } else {
            lastCompare = 1;
            if (op->p5 & 0x10) goto jump_to_p2;
            break;
          }
        } else {
          char affinity = static_cast<char>(op->p5 & 0x47);
          u16 save1 = f1, save3 = f3;
          if (affinity >= TAVRIN_AFF_NUMERIC) {
            if ((f1 | f3) & MEM_Text) {
              if ((f1 & (MEM_Int | MEM_Real | MEM_IntReal | MEM_Text)) == MEM_Text) {
                tavrin3VdbeApplyNumericAffinity(in1, false);
                f3 = in3->flags;
                save1 = in1->flags;
              }
              if ((f3 & (MEM_Int | MEM_Real | MEM_IntReal | MEM_Text)) == MEM_Text) {
                tavrin3VdbeApplyNumericAffinity(in3, false);
                save3 = in3->flags;
              }
            }
          } else if (affinity == TAVRIN_AFF_TEXT) {
            if ((in1->flags & MEM_Text) == 0 && (in1->flags & (MEM_Int | MEM_Real | MEM_IntReal))) {
              if (tavrin3VdbeMemStringify(in1, encoding, true)) goto no_memory;
              in1->flags = static_cast<u16>((in1->flags & ~MEM_TypeMask) | MEM_Text);
            }
            if ((in3->flags & MEM_Text) == 0 && (in3->flags & (MEM_Int | MEM_Real | MEM_IntReal))) {
              if (tavrin3VdbeMemStringify(in3, encoding, true)) goto no_memory;
              in3->flags = static_cast<u16>((in3->flags & ~MEM_TypeMask) | MEM_Text);
            }
          }
          res = tavrin3MemCompare(in3, in1, op->p4type == P4_COLLSEQ ? op->p4.coll : nullptr);
          if (affinity == TAVRIN_AFF_TEXT) {
            // Numbers rendered for the comparison get their type back.
            if (save1 & MEM_Numeric) in1->flags = static_cast<u16>((in1->flags & ~MEM_TypeMask) | (save1 & MEM_TypeMask));
            if (save3 & MEM_Numeric) in3->flags = static_cast<u16>((in3->flags & ~MEM_TypeMask) | (save3 & MEM_TypeMask));
          }
        }
        if (res < 0) {
          lastCompare = -1;
          if (kLessTable[idx]) goto jump_to_p2;
        } else if (res == 0) {
          lastCompare = 0;
          if (kEqualTable[idx]) goto jump_to_p2;
        } else {
          lastCompare = 1;
          if (kGreaterTable[idx]) goto jump_to_p2;
        }
        break;
      }

      case OP_Permutation:
        break;

      case OP_Compare: {
        const u32* perm = nullptr;
        if (op->p5 & 0x01) perm = op[-1].p4.intArray + 1;
        KeyInfo* info = op->p4.keyInfo;
        int n = op->p3;
        lastCompare = 0;
        for (int i = 0; i < n; i++) {
          int idx = perm ? static_cast<int>(perm[i]) : i;
          CollSeq* coll = info && i < info->allFieldCount ? info->collations[i] : nullptr;
          u8 flags = info && i < info->allFieldCount ? info->sortFlags[i] : 0;
          Mem* a = &v->registers[op->p1 + idx];
          Mem* b = &v->registers[op->p2 + idx];
          int cmp = tavrin3MemCompare(a, b, coll);
          if (cmp) {
            if ((flags & KEYINFO_ORDER_BIGNULL) && ((a->flags & MEM_Null) || (b->flags & MEM_Null))) cmp = -cmp;
            if (flags & KEYINFO_ORDER_DESC) cmp = -cmp;
            lastCompare = cmp;
            break;
          }
        }
        break;
      }

      case OP_And:
      case OP_Or: {
        int a = truthOf(&v->registers[op->p1]);
        int b = truthOf(&v->registers[op->p2]);
        int r;
        if (op->opcode == OP_And) {
          r = (a == 0 || b == 0) ? 0 : (a < 0 || b < 0) ? -1 : 1;
        } else {
          r = (a == 1 || b == 1) ? 1 : (a < 0 || b < 0) ? -1 : 0;
        }
        out = &v->registers[op->p3];
        if (r < 0) {
          tavrin3VdbeMemSetNull(out);
        } else {
          tavrin3VdbeMemSetInt64(out, r);
        }
        break;
      }

      case OP_IsTrue: {
        int t = truthOf(&v->registers[op->p1]);
        int r = t < 0 ? op->p3 : (t ^ op->p4.i);
        tavrin3VdbeMemSetInt64(&v->registers[op->p2], r);
        break;
      }

      case OP_Not: {
        int t = truthOf(&v->registers[op->p1]);
        out = &v->registers[op->p2];
        if (t < 0) {
          tavrin3VdbeMemSetNull(out);
        } else {
          tavrin3VdbeMemSetInt64(out, !t);
        }
        break;
      }

      case OP_ZeroOrNull:
        if ((v->registers[op->p1].flags | v->registers[op->p3].flags) & MEM_Null) {
          tavrin3VdbeMemSetNull(&v->registers[op->p2]);
        } else {
          tavrin3VdbeMemSetInt64(&v->registers[op->p2], 0);
        }
        break;

      case OP_If: {
        int t = truthOf(&v->registers[op->p1]);
        if (t < 0 ? op->p3 != 0 : t == 1) goto jump_to_p2;
        break;
      }

      case OP_IfNot: {
        int t = truthOf(&v->registers[op->p1]);
        if (t < 0 ? op->p3 != 0 : t == 0) goto jump_to_p2;
        break;
      }

      case OP_IsNull:
        if (v->registers[op->p1].flags & MEM_Null) goto jump_to_p2;
        break;

      case OP_NotNull:
        if (!(v->registers[op->p1].flags & MEM_Null)) goto jump_to_p2;
        break;

      case OP_ClrSubtype:
        v->registers[op->p1].flags &= static_cast<u16>(~MEM_Subtype);
        break;

      case OP_Affinity: {
        const char* affinity = op->p4.z;
        in1 = &v->registers[op->p1];
        for (int i = 0; i < op->p2 && affinity[i]; i++, in1++) {
          rc = tavrin3VdbeApplyAffinity(in1, affinity[i], encoding);
          if (rc) goto abort_due_to_error;
          if (affinity[i] == TAVRIN_AFF_REAL && (in1->flags & MEM_Int)) {
            // An integer in a REAL column keeps its exact value but reads as a real.
            in1->flags = static_cast<u16>((in1->flags & ~MEM_Int) | MEM_IntReal);
          }
        }
        break;
      }

      case OP_MakeRecord: {
        u8 format = v->minWriteFileFormat;
        rc = tavrin3VdbeMakeRecord(&v->registers[op->p1], op->p2, op->p4.z, format == 255 ? 4 : format,
                                   db->limits[TAVRIN_LIMIT_LENGTH], &v->registers[op->p3]);
        if (rc == TAVRIN_TOO_BIG) goto too_big;
        if (rc) goto abort_due_to_error;
        break;
      }

      // ------------------------------------------------------------ function calls
      case OP_CollSeq:
        if (op->p1) tavrin3VdbeMemSetInt64(&v->registers[op->p1], 0);
        break;

      case OP_PureFunc:
      case OP_Function: {
        tavrin3_context* ctx = op->p4.ctx;
        out = &v->registers[op->p3];
        if (ctx->result != out) {
          ctx->result = out;
          for (int i = ctx->argCount - 1; i >= 0; i--) ctx->args[i] = &v->registers[op->p2 + i];
        }
        ctx->vdbe = v;
        tavrin3VdbeMemSetNull(out);
        ctx->errorState = 0;
        ctx->skipFlag = 0;
        ctx->encoding = encoding;
        ctx->func->scalarOrStep(ctx, ctx->argCount, ctx->args);
        if (ctx->errorState) {
          if (ctx->errorState > 0) {
            tavrin3VdbeError(v, "%s", tavrin3_value_text(out) ? reinterpret_cast<const char*>(tavrin3_value_text(out)) : "");
            rc = ctx->errorState;
          }
          tavrin3VdbeDeleteAuxData(db, &v->auxData, ctx->instructionIndex, op->p1);
          ctx->errorState = 0;
          if (rc) goto abort_due_to_error;
        }
        if ((out->flags & MEM_Text) && out->encoding != encoding) {
          if (tavrin3VdbeMemTranslate(out, encoding)) goto no_memory;
        }
        if (out->length > db->limits[TAVRIN_LIMIT_LENGTH] && (out->flags & (MEM_Text | MEM_Blob))) goto too_big;
        if (db->mallocFailed) goto no_memory;
        break;
      }

      case OP_AggInverse:
      case OP_AggStep: {
        // The first run builds the context and turns the instruction into AggStep1.
        int n = op->p5;
        auto* ctx = static_cast<tavrin3_context*>(
            tavrin3DbMallocRaw(db, sizeof(tavrin3_context) + static_cast<u64>(n) * sizeof(Mem*) + sizeof(Mem)));
        if (!ctx) goto no_memory;
        memset(ctx, 0, sizeof(tavrin3_context));
        ctx->result = reinterpret_cast<Mem*>(reinterpret_cast<u8*>(ctx) + sizeof(tavrin3_context) +
                                             static_cast<u64>(n) * sizeof(Mem*));
        tavrin3VdbeMemInit(ctx->result, db, MEM_Null);
        ctx->func = op->p4.func;
        ctx->instructionIndex = static_cast<int>(op - ops);
        ctx->vdbe = v;
        ctx->argCount = static_cast<u8>(n);
        ctx->accumulator = nullptr;
        op->p4type = P4_FUNCCTX;
        op->p4.ctx = ctx;
        op->p1 = op->opcode == OP_AggInverse ? 1 : op->p1;
        op->opcode = OP_AggStep1;
      }
        [[fallthrough]];
      case OP_AggStep1: {
        tavrin3_context* ctx = op->p4.ctx;
        Mem* acc = &v->registers[op->p3];
        if (ctx->accumulator != acc) {
          ctx->accumulator = acc;
          for (int i = ctx->argCount - 1; i >= 0; i--) ctx->args[i] = &v->registers[op->p2 + i];
        }
        acc->length++;
        ctx->encoding = encoding;
        ctx->errorState = 0;
        ctx->skipFlag = 0;
        if (op->p1) {
          ctx->func->inverse(ctx, ctx->argCount, ctx->args);
        } else {
          ctx->func->scalarOrStep(ctx, ctx->argCount, ctx->args);
        }
        if (ctx->errorState) {
          if (ctx->errorState > 0) {
            const unsigned char* text = tavrin3_value_text(ctx->result);
            tavrin3VdbeError(v, "%s", text ? reinterpret_cast<const char*>(text) : "");
            rc = ctx->errorState;
          }
          if (ctx->skipFlag && op > ops && op[-1].p1) tavrin3VdbeMemSetInt64(&v->registers[op[-1].p1], 1);
          tavrin3VdbeMemRelease(ctx->result);
          ctx->result->flags = MEM_Null;
          if (rc) goto abort_due_to_error;
        }
        if (ctx->skipFlag && op > ops && op[-1].opcode == OP_CollSeq && op[-1].p1) {
          tavrin3VdbeMemSetInt64(&v->registers[op[-1].p1], 1);
        }
        tavrin3VdbeMemRelease(ctx->result);
        ctx->result->flags = MEM_Null;
        if (db->mallocFailed) goto no_memory;
        break;
      }

      case OP_AggValue:
      case OP_AggFinal: {
        Mem* acc = &v->registers[op->p1];
        FunctionDef* def = op->p4.func;
        if (op->opcode == OP_AggValue) {
          tavrin3_context ctx{};
          Mem* result = &v->registers[op->p3];
          tavrin3VdbeMemSetNull(result);
          ctx.result = result;
          ctx.func = def;
          ctx.accumulator = acc;
          ctx.vdbe = v;
          ctx.encoding = encoding;
          ctx.instructionIndex = static_cast<int>(op - ops);
          if (def->value) def->value(&ctx);
          if (ctx.errorState > 0) {
            const unsigned char* text = tavrin3_value_text(result);
            tavrin3VdbeError(v, "%s", text ? reinterpret_cast<const char*>(text) : "");
            rc = ctx.errorState;
            goto abort_due_to_error;
          }
          out = result;
        } else {
          int err = tavrin3VdbeMemFinalize(acc, def);
          if (err > 0) {
            const unsigned char* text = tavrin3_value_text(acc);
            tavrin3VdbeError(v, "%s", text ? reinterpret_cast<const char*>(text) : "");
            rc = err;
            goto abort_due_to_error;
          }
          out = acc;
        }
        if ((out->flags & MEM_Text) && out->encoding != encoding && tavrin3VdbeMemTranslate(out, encoding)) goto no_memory;
        if ((out->flags & (MEM_Text | MEM_Blob)) && out->length > db->limits[TAVRIN_LIMIT_LENGTH]) goto too_big;
        if (db->mallocFailed) goto no_memory;
        break;
      }

      // ------------------------------------------------------------ row sets and Bloom filters
      case OP_RowSetAdd: {
        in1 = &v->registers[op->p1];
        RowSet* set = tavrin3RowSetOf(in1);
        if (!set) {
          if (tavrin3RowSetInit(in1, db)) goto no_memory;
          set = tavrin3RowSetOf(in1);
        }
        if (tavrin3RowSetInsert(set, tavrin3VdbeIntValue(&v->registers[op->p2]))) goto no_memory;
        break;
      }

      case OP_RowSetRead: {
        in1 = &v->registers[op->p1];
        RowSet* set = tavrin3RowSetOf(in1);
        i64 value;
        if (!set || !tavrin3RowSetNext(set, &value)) {
          tavrin3VdbeMemSetNull(in1);
          goto jump_to_p2_and_check;
        }
        tavrin3VdbeMemSetInt64(&v->registers[op->p3], value);
        goto check_for_interrupt;
      }

      case OP_RowSetTest: {
        in1 = &v->registers[op->p1];
        RowSet* set = tavrin3RowSetOf(in1);
        if (!set) {
          if (tavrin3RowSetInit(in1, db)) goto no_memory;
          set = tavrin3RowSetOf(in1);
        }
        i64 value = tavrin3VdbeIntValue(&v->registers[op->p3]);
        int batch = op->p4.i;
        if (batch != 0 && tavrin3RowSetTest(set, batch, value)) goto jump_to_p2;
        if (batch >= 0 && tavrin3RowSetInsert(set, value)) goto no_memory;
        break;
      }

      case OP_FilterAdd:
      case OP_Filter: {
        in1 = &v->registers[op->p1];
        if (!(in1->flags & MEM_Blob)) break;
        if ((in1->flags & MEM_ZeroTail) && tavrin3VdbeMemExpandBlob(in1)) goto no_memory;
        u64 bits = static_cast<u64>(in1->length) * 8;
        if (bits == 0) break;
        u64 h = bloomHash(&v->registers[op->p3], op->p4.i) % bits;
        u8* byte = reinterpret_cast<u8*>(in1->data) + h / 8;
        u8 mask = static_cast<u8>(1u << (h & 7));
        if (op->opcode == OP_FilterAdd) {
          *byte |= mask;
        } else if (*byte & mask) {
          v->status[VDBE_STAT_FILTER_MISS]++;
        } else {
          v->status[VDBE_STAT_FILTER_HIT]++;
          goto jump_to_p2;
        }
        break;
      }

      case OP_Param: {
        VdbeFrame* frame = v->frame;
        in1 = &frame->registers[op->p1 + frame->instructions[frame->pc].p1];
        tavrin3VdbeMemShallowCopy(&v->registers[op->p2], in1, MEM_Ephemeral);
        break;
      }

      // ------------------------------------------------------------ foreign keys
      case OP_FkCounter:
        if (db->deferForeignKeys && !op->p1) {
          db->deferredImmediateCount += op->p2;
        } else if (op->p1) {
          db->deferredCount += op->p2;
        } else {
          v->fkCounter += op->p2;
        }
        break;

      case OP_FkIfZero:
        if (op->p1) {
          if (db->deferredCount == 0 && db->deferredImmediateCount == 0) goto jump_to_p2;
        } else {
          if (v->fkCounter == 0 && db->deferredImmediateCount == 0) goto jump_to_p2;
        }
        break;

      case OP_FkCheck:
        if (v->fkCounter > 0) {
          rc = TAVRIN_CONSTRAINT_FAILED | (3 << 8);
          v->errorAction = OE_Abort;
          tavrin3VdbeError(v, "FOREIGN KEY constraint failed");
          goto abort_due_to_error;
        }
        break;

      // ------------------------------------------------------------ no effect at run time
      case OP_Offset:
      case OP_ColumnsUsed:
      case OP_CursorHint:
      case OP_ReleaseReg:
      case OP_Noop:
      case OP_Explain:
      case OP_Abortable:
        break;

      case OP_Expire:
        if (op->p1 == 0) {
          tavrin3ExpirePreparedStatements(db, op->p2 + 1);
        } else {
          v->expired = static_cast<u8>(op->p2 + 1);
        }
        break;

      case OP_ResetCount:
        tavrin3VdbeSetChanges(db, v->changeCount);
        v->changeCount = 0;
        break;

      // ------------------------------------------------------------ cursors and transactions
      case OP_Column:
      case OP_Rowid:
      case OP_Next:
      case OP_Prev:
      default: {
        OpResult r;
        if (op->opcode == OP_Column) {
          r = vdbeOpColumn(v, op, &rc);
        } else if ((op->opcode <= OP_Vacuum && op->opcode != OP_VFilter && op->opcode != OP_VUpdate) ||
                   op->opcode == OP_ReadCookie || op->opcode == OP_SetCookie ||
                   (op->opcode >= OP_Destroy && op->opcode <= OP_DropTrigger && op->opcode != OP_Real &&
                    op->opcode != OP_ResetSorter) ||
                   op->opcode == OP_Program || op->opcode == OP_Param || op->opcode == OP_Pagecount ||
                   op->opcode == OP_MaxPgcnt || op->opcode == OP_IntegrityCk || op->opcode == OP_TableLock ||
                   op->opcode == OP_IncrVacuum || op->opcode == OP_TypeCheck) {
          v->pc = static_cast<int>(op - ops);
          r = vdbeOpTransaction(v, op, &rc);
          ops = v->instructions;
          op = &ops[v->pc];
        } else {
          r = vdbeOpCursor(v, op, &rc);
        }
        switch (r) {
          case OpResult::Next:
            break;
          case OpResult::Skip:
            op++;
            break;
          case OpResult::Jump:
            if (op->opcode == OP_Next || op->opcode == OP_Prev || op->opcode == OP_SorterNext ||
                op->opcode == OP_VNext || op->opcode == OP_IncrVacuum || op->opcode == OP_RowSetRead) {
              goto jump_to_p2_and_check;
            }
            goto jump_to_p2;
          case OpResult::Error:
            goto abort_due_to_error;
          case OpResult::Return:
            goto vdbe_return;
          case OpResult::NoMemory:
            goto no_memory;
          case OpResult::TooBig:
            goto too_big;
        }
        break;
      }
    }
  }

too_big:
  tavrin3VdbeError(v, "string or blob too big");
  rc = TAVRIN_TOO_BIG;
  goto abort_due_to_error;

no_memory:
  tavrin3OomFault(db);
  tavrin3VdbeError(v, "out of memory");
  rc = TAVRIN_NO_MEMORY;
  goto abort_due_to_error;

interrupted:
  rc = TAVRIN_INTERRUPTED;
  goto abort_due_to_error;

abort_due_to_error:
  if (db->mallocFailed) rc = TAVRIN_NO_MEMORY;
  if (rc == (TAVRIN_IO_ERROR | (33 << 8))) rc = TAVRIN_MALFORMED;
  if (!v->errorMessage && rc != TAVRIN_IO_ERROR_NO_MEMORY) tavrin3VdbeError(v, "%s", vdbeErrStr(rc));
  v->resultCode = rc;
  v->pc = static_cast<int>(op - ops);
  if ((rc & 0xff) == TAVRIN_IO_ERROR || (rc & 0xff) == TAVRIN_CANNOT_OPEN) db->systemErrno = tavrin3OsGetLastError(db->vfs);
  tavrin3_log(rc, "statement aborts at %d: [%s] %s", v->pc, v->sql ? v->sql : "", v->errorMessage ? v->errorMessage : "");
  if (v->state == VDBE_RUN_STATE) (void)tavrin3VdbeHalt(v);
  if ((rc & 0xff) == TAVRIN_MALFORMED && !db->autoCommit) db->corruptReadOnly = 1;
  if (rc == TAVRIN_IO_ERROR_NO_MEMORY) tavrin3OomFault(db);
  rc = TAVRIN_ERROR;

vdbe_return:
  while (steps >= progressLimit && db->progressCallback) {
    progressLimit += db->progressOps;
    if (db->progressCallback(db->progressArg)) {
      rc = TAVRIN_ERROR;
      v->resultCode = TAVRIN_INTERRUPTED;
      break;
    }
  }
  v->status[VDBE_STAT_VM_STEP] += static_cast<u32>(steps);
  tavrin3VdbeLeave(v);
  return rc;
}
