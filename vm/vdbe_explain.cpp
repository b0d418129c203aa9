// The EXPLAIN listing: one row per instruction (mode 1) or per Explain instruction (mode 2),
// with p4 rendered by its kind.
#include <cstring>

#include "core/malloc.h"
#include "core/printf.h"
#include "vm/coll_seq.h"
#include "vm/record.h"
#include "vm/vdbe_int.h"
#include "sql/parse_ctx.h"
#include "sql/tokenize.h"
#include "sql/tokens.h"

namespace {

const char* encodingName(u8 enc) {
  static const char* const kNames[] = {"?", "8", "16LE", "16BE"};
  return kNames[enc & 3];
}

}  // namespace

char* vdbeDisplayP4(tavrin3_db* db, const VdbeInstruction* op) {
  tavrin3_str s;
  tavrin3StrAccumInit(&s, db, nullptr, 0, db->limits[TAVRIN_LIMIT_LENGTH]);
  switch (op->p4type) {
    case P4_KEYINFO: {
      const KeyInfo* info = op->p4.keyInfo;
      tavrin3_str_appendf(&s, "k(%d", info->keyFieldCount);
      for (int i = 0; i < info->keyFieldCount; i++) {
        const CollSeq* coll = info->collations[i];
        const char* name = coll ? coll->name : "";
        if (strcmp(name, "BINARY") == 0) name = "B";
        u8 flags = info->sortFlags[i];
        tavrin3_str_appendf(&s, ",%s%s%s", (flags & KEYINFO_ORDER_DESC) ? "-" : "",
                            (flags & KEYINFO_ORDER_BIGNULL) ? "N." : "", name);
      }
      tavrin3_str_appendf(&s, ")");
      break;
    }
    case P4_COLLSEQ:
      // A comparison whose operands have no collation carries none: bytes are compared.
      if (op->p4.coll) {
        tavrin3_str_appendf(&s, "%.18s-%s", op->p4.coll->name, encodingName(op->p4.coll->encoding));
      } else {
        tavrin3_str_appendall(&s, "BINARY");
      }
      break;
    case P4_FUNCDEF:
      tavrin3_str_appendf(&s, "%s(%d)", op->p4.func->name, op->p4.func->argCount);
      break;
    case P4_FUNCCTX:
      tavrin3_str_appendf(&s, "%s(%d)", op->p4.ctx->func->name, op->p4.ctx->func->argCount);
      break;
    case P4_INT64:
      tavrin3_str_appendf(&s, "%lld", static_cast<long long>(*op->p4.pI64));
      break;
    case P4_INT32:
      tavrin3_str_appendf(&s, "%d", op->p4.i);
      break;
    case P4_REAL:
      tavrin3_str_appendf(&s, "%.16g", *op->p4.pReal);
      break;
    case P4_MEM: {
      Mem* m = op->p4.mem;
      if (m->flags & MEM_Text) {
        tavrin3_str_appendf(&s, "%.*s", m->length, m->data);
      } else if (m->flags & MEM_Int) {
        tavrin3_str_appendf(&s, "%lld", static_cast<long long>(m->numeric.i));
      } else if (m->flags & MEM_Real) {
        tavrin3_str_appendf(&s, "%.16g", m->numeric.r);
      } else if (m->flags & MEM_Null) {
        tavrin3_str_appendf(&s, "NULL");
      } else {
        tavrin3_str_appendf(&s, "(blob)");
      }
      break;
    }
    case P4_VTAB:
      tavrin3_str_appendf(&s, "vtab:%p", static_cast<void*>(op->p4.vtab));
      break;
    case P4_INTARRAY: {
      const u32* a = op->p4.intArray;
      tavrin3_str_appendf(&s, "[");
      for (u32 i = 1; i <= a[0]; i++) tavrin3_str_appendf(&s, i == 1 ? "%u" : ",%u", a[i]);
      tavrin3_str_appendf(&s, "]");
      break;
    }
    case P4_SUBPROGRAM:
      tavrin3_str_appendf(&s, "program");
      break;
    case P4_TABLE: {
      const char* name = vdbeTableName(op->p4.table);
      if (name) tavrin3_str_appendf(&s, "%s", name);
      break;
    }
    default:
      // Strings, owned or not.
      if (op->p4.z) tavrin3_str_appendf(&s, "%s", op->p4.z);
      break;
  }
  char* z = tavrin3StrAccumFinish(&s);
  if (!z && !db->mallocFailed) z = tavrin3DbStrDup(db, "");
  return z;
}

int tavrin3VdbeList(Vdbe* v) {
  tavrin3_db* db = v->connection;
  // Sub-programs met in P4_SUBPROGRAM operands are listed after the main program; their
  // instructions continue the numbering.
  if (!v->listSubPrograms) {
    v->listSubPrograms = static_cast<Mem*>(tavrin3DbMallocZero(db, sizeof(Mem)));
    if (!v->listSubPrograms) {
      v->resultCode = TAVRIN_NO_MEMORY;
      return TAVRIN_ERROR;
    }
    tavrin3VdbeMemInit(v->listSubPrograms, db, MEM_Null);
  }
  Mem* subs = v->listSubPrograms;
  for (;;) {
    if (__atomic_load_n(&db->isInterrupted, __ATOMIC_RELAXED)) {
      v->resultCode = TAVRIN_INTERRUPTED;
      tavrin3VdbeError(v, "%s", vdbeErrStr(TAVRIN_INTERRUPTED));
      return TAVRIN_ERROR;
    }
    int i = v->listIndex;
    int subCount = (subs->flags & MEM_Blob) ? subs->length / static_cast<int>(sizeof(SubProgram*)) : 0;
    auto** subList = reinterpret_cast<SubProgram**>(subs->data);
    const VdbeInstruction* op = nullptr;
    if (i < v->instructionCount) {
      op = &v->instructions[i];
    } else {
      int k = i - v->instructionCount;
      for (int j = 0; j < subCount && !op; j++) {
        if (k < subList[j]->instructionCount) {
          op = &subList[j]->instructions[k];
        } else {
          k -= subList[j]->instructionCount;
        }
      }
    }
    if (!op) {
      v->resultCode = TAVRIN_OK;
      return TAVRIN_DONE;
    }
    v->listIndex++;
    if (op->p4type == P4_SUBPROGRAM && v->explain == 1) {
      bool seen = false;
      for (int j = 0; j < subCount; j++) seen = seen || subList[j] == op->p4.program;
      if (!seen) {
        int n = subs->length;
        int have = (subs->flags & MEM_Blob) ? n : 0;
        if (tavrin3VdbeMemGrow(subs, have + static_cast<int>(sizeof(SubProgram*)), have > 0)) {
          v->resultCode = TAVRIN_NO_MEMORY;
          return TAVRIN_ERROR;
        }
        memcpy(subs->data + have, &op->p4.program, sizeof(SubProgram*));
        subs->length = have + static_cast<int>(sizeof(SubProgram*));
        subs->flags = MEM_Blob;
      }
    }
    if (v->explain == 2 && op->opcode != OP_Explain) continue;
    Mem* row = &v->registers[1];
    char* p4 = vdbeDisplayP4(db, op);
    if (!p4) {
      v->resultCode = TAVRIN_NO_MEMORY;
      tavrin3VdbeError(v, "out of memory");
      return TAVRIN_ERROR;
    }
    if (v->explain == 1) {
      tavrin3VdbeMemSetInt64(&row[0], i);
      if (tavrin3VdbeMemSetStr(&row[1], tavrin3OpcodeName(op->opcode), -1, TAVRIN_UTF8, TAVRIN_STATIC)) break;
      tavrin3VdbeMemSetInt64(&row[2], op->p1);
      tavrin3VdbeMemSetInt64(&row[3], op->p2);
      tavrin3VdbeMemSetInt64(&row[4], op->p3);
      if (tavrin3VdbeMemSetStr(&row[5], p4, -1, TAVRIN_UTF8, TAVRIN_DYNAMIC)) break;
      tavrin3VdbeMemSetInt64(&row[6], op->p5);
      tavrin3VdbeMemSetNull(&row[7]);
    } else {
      tavrin3VdbeMemSetInt64(&row[0], op->p1);
      tavrin3VdbeMemSetInt64(&row[1], op->p2);
      tavrin3VdbeMemSetInt64(&row[2], op->p3);
      if (tavrin3VdbeMemSetStr(&row[3], p4, -1, TAVRIN_UTF8, TAVRIN_DYNAMIC)) break;
    }
    v->resultRow = row;
    v->resultCode = TAVRIN_OK;
    return TAVRIN_ROW;
  }
  v->resultCode = TAVRIN_NO_MEMORY;
  tavrin3OomFault(db);
  return TAVRIN_ERROR;
}

char* tavrin3VdbeExpandSql(Vdbe* v, const char* sql) {
  tavrin3_db* db = v->connection;
  tavrin3_str out;
  tavrin3StrAccumInit(&out, db, nullptr, 0, db->limits[TAVRIN_LIMIT_LENGTH]);
  if (db->vdbeExecCount > 1) {
    // Nested statements are shown as comments, one "-- " per line.
    while (*sql) {
      const char* line = sql;
      while (*sql && *sql != '\n') sql++;
      if (*sql == '\n') sql++;
      tavrin3_str_appendall(&out, "-- ");
      tavrin3_str_append(&out, line, static_cast<int>(sql - line));
    }
  } else if (v->varCount == 0) {
    tavrin3_str_appendall(&out, sql);
  } else {
    int next = 1;
    while (*sql) {
      int code = 0;
      int len = 0;
      const char* start = sql;
      // Copy up to the next parameter.
      for (;;) {
        len = tavrin3GetToken(reinterpret_cast<const unsigned char*>(sql), &code);
        if (len <= 0 || code == TK_VARIABLE) break;
        sql += len;
      }
      tavrin3_str_append(&out, start, static_cast<int>(sql - start));
      if (len <= 0) break;
      int number = 0;
      if (sql[0] == '?') {
        if (len > 1) {
          for (int i = 1; i < len && number <= 32766; i++) number = number * 10 + (sql[i] - '0');
        } else {
          number = next;
        }
      } else {
        for (int i = 0; i < v->parameterNameCount; i++) {
          const char* name = v->parameterNames[i].name;
          if (static_cast<int>(strlen(name)) == len && memcmp(name, sql, static_cast<size_t>(len)) == 0) {
            number = v->parameterNames[i].number;
          }
        }
      }
      sql += len;
      if (number > next - 1) next = number + 1;
      if (number < 1 || number > v->varCount) {
        tavrin3_str_appendall(&out, "NULL");
        continue;
      }
      Mem* m = &v->variables[number - 1];
      if (m->flags & MEM_Null) {
        tavrin3_str_appendall(&out, "NULL");
      } else if (m->flags & (MEM_Int | MEM_IntReal)) {
        tavrin3_str_appendf(&out, "%lld", static_cast<long long>(m->numeric.i));
      } else if (m->flags & MEM_Real) {
        tavrin3_str_appendf(&out, "%!.15g", m->numeric.r);
      } else if (m->flags & MEM_Text) {
        Mem utf8;
        tavrin3VdbeMemInit(&utf8, db, MEM_Null);
        const char* text = m->data;
        int n = m->length;
        if (m->encoding != TAVRIN_UTF8) {
          if (tavrin3VdbeMemSetStr(&utf8, m->data, m->length, m->encoding, TAVRIN_STATIC) ||
              tavrin3VdbeMemTranslate(&utf8, TAVRIN_UTF8)) {
            tavrin3StrAccumSetError(&out, TAVRIN_NO_MEMORY);
            tavrin3VdbeMemRelease(&utf8);
            break;
          }
          text = utf8.data;
          n = utf8.length;
        }
        tavrin3_str_appendf(&out, "'%.*q'", n, text);
        tavrin3VdbeMemRelease(&utf8);
      } else if (m->flags & MEM_ZeroTail) {
        tavrin3_str_appendf(&out, "zeroblob(%d)", m->numeric.zeroCount);
      } else {
        tavrin3_str_appendall(&out, "x'");
        for (int i = 0; i < m->length; i++) tavrin3_str_appendf(&out, "%02x", static_cast<u8>(m->data[i]));
        tavrin3_str_appendall(&out, "'");
      }
    }
  }
  if (tavrin3_str_errcode(&out)) {
    tavrin3StrAccumReset(&out);
    return nullptr;
  }
  return tavrin3StrAccumFinish(&out);
}
