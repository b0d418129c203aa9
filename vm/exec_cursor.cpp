// Cursor opcodes: opening, seeking, stepping, reading columns, inserting and deleting.
#include <cstring>

#include "btree/btree.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/util.h"
#include "vm/exec_int.h"
#include "vm/mem_btree.h"
#include "vm/record.h"
#include "vm/sorter.h"
#include "vm/vtab.h"

namespace {

constexpr u8 kZeroBuffer[16] = {};

// Integer value of a rowid key register for a table seek: text gets numeric affinity for the
// seek only. Returns false when the value is not a number.
bool rowidKey(Mem* m, i64* out, bool* isReal, double* real) {
  *isReal = false;
  u16 flags = m->flags;
  if (flags & MEM_Int) {
    *out = m->numeric.i;
    return true;
  }
  if (flags & (MEM_Real | MEM_IntReal)) {
    if (flags & MEM_IntReal) {
      *out = m->numeric.i;
      return true;
    }
    *isReal = true;
    *real = m->numeric.r;
    *out = tavrin3DoubleToInt64(m->numeric.r);
    return true;
  }
  if (flags & MEM_Text) {
    Mem copy;
    tavrin3VdbeMemInit(&copy, m->connection, MEM_Null);
    tavrin3VdbeMemShallowCopy(&copy, m, MEM_Ephemeral);
    tavrin3VdbeApplyNumericAffinity(&copy, true);
    if (copy.flags & MEM_Int) {
      *out = copy.numeric.i;
      return true;
    }
    if (copy.flags & MEM_Real) {
      *isReal = true;
      *real = copy.numeric.r;
      *out = tavrin3DoubleToInt64(*real);
      return true;
    }
  }
  return false;
}

int cursorRestore(VdbeCursor* c) {
  if (c->kind != CURTYPE_BTREE) return TAVRIN_OK;
  if (c->deferredMoveto) return TAVRIN_OK;
  if (btreeCursorHasMoved(c->handle.btree)) {
    int different = 0;
    int rc = btreeCursorRestore(c->handle.btree, &different);
    if (rc) return rc;
    c->cacheStatus = 0;
    if (different) c->nullRow = 1;
  }
  return TAVRIN_OK;
}

// Opens a B-tree cursor in slot p1 (OpenRead / OpenWrite / ReopenIdx).
OpResult openBtree(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  if (op->opcode == OP_ReopenIdx) {
    VdbeCursor* c = v->cursors[op->p1];
    if (c && c->root == static_cast<Pgno>(op->p2) && c->kind == CURTYPE_BTREE) {
      c->nullRow = 1;
      c->cacheStatus = 0;
      return OpResult::Next;
    }
  }
  if (op->opcode == OP_OpenWrite && v->expired == 1) {
    *rc = TAVRIN_ABORT_ROLLBACK;
    return OpResult::Error;
  }
  DbEntry* d = vdbeDb(db, op->p3);
  if (!d || !d->btree) {
    *rc = TAVRIN_INTERNAL;
    return OpResult::Error;
  }
  int root = op->p2;
  if (op->p5 & OPEN_P2ISREG) root = static_cast<int>(tavrin3VdbeIntValue(&v->registers[op->p2]));
  if (root < 1) {
    tavrin3VdbeError(v, "database corruption");
    *rc = TAVRIN_MALFORMED;
    return OpResult::Error;
  }
  bool write = op->opcode == OP_OpenWrite;
  // Records written through this cursor must stay readable at the file's schema format.
  u8 format = d->schema && d->schema->fileFormat ? d->schema->fileFormat : 4;
  if (write && format < v->minWriteFileFormat) v->minWriteFileFormat = format;
  KeyInfo* info = nullptr;
  int fields;
  if (op->p4type == P4_KEYINFO) {
    info = op->p4.keyInfo;
    fields = info->allFieldCount;
  } else {
    fields = op->p4.i;
  }
  VdbeCursor* c = vdbeAllocateCursor(v, op->p1, fields, CURTYPE_BTREE);
  if (!c) return OpResult::NoMemory;
  c->database = static_cast<i8>(op->p3);
  c->nullRow = 1;
  c->isWriter = write;
  c->root = static_cast<Pgno>(root);
  c->keyInfo = info;
  if (!info) c->flags |= VDBE_CURSOR_TABLE;
  *rc = btreeCursor(d->btree, static_cast<Pgno>(root), write ? BTREE_WRCSR : 0, info, c->handle.btree);
  if (*rc) return OpResult::Error;
  return OpResult::Next;
}

OpResult openEphemeral(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  VdbeCursor* c = v->cursors[op->p1];
  KeyInfo* info = op->p4type == P4_KEYINFO ? op->p4.keyInfo : nullptr;
  if (c && c->ephemeralBtree && (c->flags & VDBE_CURSOR_EPHEMERAL)) {
    // Reopened: the same B-tree, emptied.
    c->sequence = 0;
    c->cacheStatus = 0;
    c->nullRow = 1;
    *rc = tavrin3BtreeClearTable(c->ephemeralBtree, c->root, nullptr);
    return *rc ? OpResult::Error : OpResult::Next;
  }
  c = vdbeAllocateCursor(v, op->p1, op->p2, CURTYPE_BTREE);
  if (!c) return OpResult::NoMemory;
  c->nullRow = 1;
  c->isWriter = 1;
  c->database = -1;
  c->flags |= VDBE_CURSOR_EPHEMERAL;
  *rc = tavrin3BtreeOpen(db->vfs, nullptr, db, &c->ephemeralBtree, BTREE_OMIT_JOURNAL,
                         TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE | TAVRIN_OPEN_EXCLUSIVE |
                             TAVRIN_OPEN_DELETE_ON_CLOSE | TAVRIN_OPEN_TRANSIENT_DB);
  if (*rc == TAVRIN_OK) *rc = tavrin3BtreeBeginTrans(c->ephemeralBtree, 1, nullptr);
  if (*rc == TAVRIN_OK) {
    Pgno root = 1;
    if (info) {
      *rc = tavrin3BtreeCreateTable(c->ephemeralBtree, &root, BTREE_BLOBKEY);
      c->keyInfo = tavrin3KeyInfoRef(info);
    } else {
      c->flags |= VDBE_CURSOR_TABLE;
      *rc = tavrin3BtreeCreateTable(c->ephemeralBtree, &root, BTREE_INTKEY);
    }
    c->root = root;
    if (*rc == TAVRIN_OK) *rc = btreeCursor(c->ephemeralBtree, root, BTREE_WRCSR, c->keyInfo, c->handle.btree);
  }
  if (*rc) return OpResult::Error;
  return OpResult::Next;
}

// Seeks a table cursor to rowid; *found says whether it exists.
int seekRowid(VdbeCursor* c, i64 rowid, bool* found) {
  int res = 0;
  int rc = tavrin3BtreeTableMoveto(c->handle.btree, rowid, 0, &res);
  c->movetoTarget = rowid;
  c->nullRow = 0;
  c->cacheStatus = 0;
  c->deferredMoveto = 0;
  c->seekResult = static_cast<i8>(res);
  *found = rc == TAVRIN_OK && res == 0;
  if (!*found) c->nullRow = 1;
  return rc;
}

OpResult seekCompare(Vdbe* v, VdbeInstruction* op, int* rc) {
  VdbeCursor* c = v->cursors[op->p1];
  BtreeCursor* bc = c->handle.btree;
  int opcode = op->opcode;
  int res = 0;
  c->nullRow = 0;
  c->deferredMoveto = 0;
  c->cacheStatus = 0;
  bool eqOnly = false;
  if (c->flags & VDBE_CURSOR_TABLE) {
    Mem* key = &v->registers[op->p3];
    i64 i = 0;
    bool isReal;
    double r = 0;
    if (!rowidKey(key, &i, &isReal, &r)) {
      if ((key->flags & MEM_Null) || opcode >= OP_SeekGE) return OpResult::Jump;
      int empty = 0;
      *rc = btreeLast(bc, &empty);
      if (*rc) return OpResult::Error;
      if (empty) return OpResult::Jump;
      return OpResult::Next;
    }
    if (isReal) {
      int cmp = tavrin3IntRealCompare(i, r);
      if (cmp > 0) {
        // The approximation lies above the real.
        if (opcode == OP_SeekGT) opcode = OP_SeekGE;
        if (opcode == OP_SeekLE) opcode = OP_SeekLT;
      } else if (cmp < 0) {
        if (opcode == OP_SeekLT) opcode = OP_SeekLE;
        if (opcode == OP_SeekGE) opcode = OP_SeekGT;
      }
    }
    *rc = tavrin3BtreeTableMoveto(bc, i, 0, &res);
    c->movetoTarget = i;
    if (*rc) return OpResult::Error;
  } else {
    UnpackedKey key{};
    key.keyInfo = c->keyInfo;
    key.fieldCount = static_cast<u16>(op->p4.i);
    key.defaultResult = (opcode == OP_SeekLT || opcode == OP_SeekGE) ? 1 : -1;
    key.values = &v->registers[op->p3];
    eqOnly = (c->flags & VDBE_CURSOR_EQ_SEEK) != 0;
    *rc = tavrin3BtreeIndexMoveto(bc, &key, &res);
    if (*rc) return OpResult::Error;
    if (eqOnly && !key.equalSeen) return OpResult::Jump;
  }
  if (opcode >= OP_SeekGE) {
    if (res < 0 || (res == 0 && opcode == OP_SeekGT)) {
      res = 0;
      *rc = btreeStepNext(bc);
      if (*rc == TAVRIN_DONE) {
        *rc = TAVRIN_OK;
        res = 1;
      } else if (*rc) {
        return OpResult::Error;
      }
    } else {
      res = btreeEof(bc);
    }
  } else {
    if (res > 0 || (res == 0 && opcode == OP_SeekLT)) {
      res = 0;
      *rc = btreeStepPrev(bc);
      if (*rc == TAVRIN_DONE) {
        *rc = TAVRIN_OK;
        res = 1;
      } else if (*rc) {
        return OpResult::Error;
      }
    } else {
      res = btreeEof(bc);
    }
  }
  if (res) {
    c->nullRow = 1;
    return OpResult::Jump;
  }
  if (eqOnly && (op[1].opcode == OP_IdxGT || op[1].opcode == OP_IdxLT)) {
    // The range check that follows is implied by the equality.
    return OpResult::Skip;
  }
  return OpResult::Next;
}

// Found, NotFound, NoConflict, IfNoHope.
OpResult seekFound(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  VdbeCursor* c = v->cursors[op->p1];
  if (op->opcode == OP_IfNoHope) {
    if (c->seekHit >= op->p4.i) return OpResult::Jump;
  }
  UnpackedKey stack{};
  UnpackedKey* key = &stack;
  UnpackedKey* owned = nullptr;
  if (op->p4.i > 0) {
    key->keyInfo = c->keyInfo;
    key->values = &v->registers[op->p3];
    key->fieldCount = static_cast<u16>(op->p4.i);
  } else {
    Mem* rec = &v->registers[op->p3];
    if (rec->flags & MEM_ZeroTail) {
      *rc = tavrin3VdbeMemExpandBlob(rec);
      if (*rc) return OpResult::Error;
    }
    owned = tavrin3VdbeAllocUnpackedKey(c->keyInfo);
    if (!owned) return OpResult::NoMemory;
    owned->fieldCount = c->keyInfo->allFieldCount;
    tavrin3VdbeRecordUnpack(c->keyInfo, rec->length, rec->data, owned);
    key = owned;
  }
  key->defaultResult = 0;
  bool hasNull = false;
  if (op->opcode == OP_NoConflict) {
    for (int i = 0; i < key->fieldCount; i++) {
      if (key->values[i].flags & MEM_Null) {
        hasNull = true;
        break;
      }
    }
  }
  int res = 0;
  *rc = tavrin3BtreeIndexMoveto(c->handle.btree, key, &res);
  if (owned) tavrin3VdbeFreeUnpackedKey(db, owned);
  if (*rc) return OpResult::Error;
  c->seekResult = static_cast<i8>(res);
  bool found = res == 0;
  c->nullRow = 0;
  c->deferredMoveto = 0;
  c->cacheStatus = 0;
  if (op->opcode == OP_Found) {
    if (found) return OpResult::Jump;
    c->nullRow = 1;
    return OpResult::Next;
  }
  if (op->opcode == OP_NoConflict && hasNull) return OpResult::Jump;
  if (!found) {
    c->nullRow = 1;
    return OpResult::Jump;
  }
  if (op->opcode == OP_IfNoHope) c->seekHit = static_cast<u16>(op->p4.i);
  return OpResult::Next;
}

// Compares an index cursor's key (without its rowid) with r[p3..] (IdxLE/GT/LT/GE).
OpResult idxCompare(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  VdbeCursor* c = v->cursors[op->p1];
  BtreeCursor* bc = c->handle.btree;
  UnpackedKey key{};
  key.keyInfo = c->keyInfo;
  key.fieldCount = static_cast<u16>(op->p4.i);
  key.values = &v->registers[op->p3];
  key.defaultResult = (op->opcode == OP_IdxLE || op->opcode == OP_IdxGT) ? 0 : -1;
  if (op->opcode == OP_IdxLT || op->opcode == OP_IdxGE) key.defaultResult = 0;
  u32 size = btreePayloadSize(bc);
  Mem rec;
  tavrin3VdbeMemInit(&rec, db, MEM_Null);
  *rc = tavrin3VdbeMemFromBtree(bc, 0, size, &rec);
  if (*rc) return OpResult::Error;
  int res = tavrin3VdbeRecordCompareWithSkip(rec.length, rec.data, &key, 0);
  tavrin3VdbeMemRelease(&rec);
  if (key.errorCode) {
    *rc = TAVRIN_MALFORMED;
    return OpResult::Error;
  }
  bool jump;
  switch (op->opcode) {
    case OP_IdxLE: jump = res <= 0; break;
    case OP_IdxGT: jump = res > 0; break;
    case OP_IdxLT: jump = res < 0; break;
    default: jump = res >= 0; break;
  }
  return jump ? OpResult::Jump : OpResult::Next;
}

int newRowid(Vdbe* v, VdbeInstruction* op, i64* out) {
  VdbeCursor* c = v->cursors[op->p1];
  BtreeCursor* bc = c->handle.btree;
  i64 candidate = 0;
  int rc;
  if (!(c->flags & VDBE_CURSOR_RANDOM_ROWID)) {
    int empty = 0;
    rc = btreeLast(bc, &empty);
    if (rc) return rc;
    if (empty) {
      candidate = 1;
    } else {
      i64 last = btreeIntegerKey(bc);
      if (last == INT64_MAX) {
        c->flags |= VDBE_CURSOR_RANDOM_ROWID;
      } else {
        candidate = last + 1;
      }
    }
  }
  if (op->p3) {
    Mem* regs = v->registers;
    if (v->frame) {
      VdbeFrame* f = v->frame;
      while (f->parent) f = f->parent;
      regs = f->registers;
    }
    Mem* m = &regs[op->p3];
    i64 maxValue = tavrin3VdbeIntValue(m);
    if (maxValue == INT64_MAX || (c->flags & VDBE_CURSOR_RANDOM_ROWID)) return TAVRIN_FULL;
    if (maxValue >= candidate) candidate = maxValue + 1;
    tavrin3VdbeMemSetInt64(m, candidate);
  }
  if (c->flags & VDBE_CURSOR_RANDOM_ROWID) {
    int attempt = 0;
    for (; attempt < 100; attempt++) {
      u64 r;
      tavrin3_randomness(8, &r);
      candidate = static_cast<i64>(r & 0x3fffffffffffffffULL) + 1;
      int res = 0;
      rc = tavrin3BtreeTableMoveto(bc, candidate, 0, &res);
      if (rc) return rc;
      if (res != 0) break;
    }
    if (attempt == 100) return TAVRIN_FULL;
  }
  c->deferredMoveto = 0;
  c->cacheStatus = 0;
  *out = candidate;
  return TAVRIN_OK;
}

// Moves a message the module left in its instance into the program's error message.
void importVtabError(Vdbe* v, tavrin3_vtab* instance) {
  if (!instance->zErrMsg) return;
  tavrin3DbFree(v->connection, v->errorMessage);
  v->errorMessage = tavrin3DbStrDup(v->connection, instance->zErrMsg);
  tavrin3_free(instance->zErrMsg);
  instance->zErrMsg = nullptr;
}

OpResult vtabResult(Vdbe* v, tavrin3_vtab* instance, int rc, int* out) {
  importVtabError(v, instance);
  *out = rc;
  if (rc == TAVRIN_OK) return OpResult::Next;
  return rc == TAVRIN_NO_MEMORY ? OpResult::NoMemory : OpResult::Error;
}

void freeValueList(void* p) { tavrin3_free(p); }

OpResult vtabOp(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  switch (op->opcode) {
    case OP_VOpen: {
      tavrin3_vtab* instance = op->p4.vtab->instance;
      const tavrin3_module* module = instance->pModule;
      tavrin3_vtab_cursor* vcursor = nullptr;
      OpResult r = vtabResult(v, instance, module->xOpen(instance, &vcursor), rc);
      if (r != OpResult::Next) return r;
      vcursor->pVtab = instance;
      VdbeCursor* c = vdbeAllocateCursor(v, op->p1, 0, CURTYPE_VTAB);
      if (!c) {
        module->xClose(vcursor);
        return OpResult::NoMemory;
      }
      c->handle.vtab = vcursor;
      c->nullRow = 1;
      c->database = -1;
      instance->nRef++;
      return OpResult::Next;
    }

    case OP_VFilter: {
      // r[p3] = plan number, r[p3+1] = argument count, arguments after them.
      VdbeCursor* c = v->cursors[op->p1];
      tavrin3_vtab_cursor* vcursor = c->handle.vtab;
      tavrin3_vtab* instance = vcursor->pVtab;
      Mem* query = &v->registers[op->p3];
      int argc = static_cast<int>(query[1].numeric.i);
      if (argc > v->maxArgCount) {
        *rc = TAVRIN_INTERNAL;
        return OpResult::Error;
      }
      for (int i = 0; i < argc; i++) v->argScratch[i] = &query[2 + i];
      OpResult r = vtabResult(
          v, instance, instance->pModule->xFilter(vcursor, static_cast<int>(query[0].numeric.i), op->p4.z, argc, v->argScratch), rc);
      if (r != OpResult::Next) return r;
      c->nullRow = 0;
      c->cacheStatus = 0;
      return instance->pModule->xEof(vcursor) ? OpResult::Jump : OpResult::Next;
    }

    case OP_VColumn: {
      VdbeCursor* c = v->cursors[op->p1];
      Mem* out = &v->registers[op->p3];
      if (c->nullRow) {
        tavrin3VdbeMemSetNull(out);
        return OpResult::Next;
      }
      tavrin3_vtab_cursor* vcursor = c->handle.vtab;
      tavrin3_context ctx{};
      ctx.result = out;
      ctx.vdbe = v;
      ctx.encoding = db->encoding;
      if (op->p5 & 0x01) {
        tavrin3VdbeMemSetNoChange(out);
      } else {
        tavrin3VdbeMemSetNull(out);
      }
      int status = vcursor->pVtab->pModule->xColumn(vcursor, &ctx, op->p2);
      importVtabError(v, vcursor->pVtab);
      if (ctx.errorState > 0) {
        const unsigned char* text = tavrin3_value_text(out);
        tavrin3VdbeError(v, "%s", text ? reinterpret_cast<const char*>(text) : "");
        status = ctx.errorState;
      }
      *rc = status;
      if (status) return status == TAVRIN_NO_MEMORY ? OpResult::NoMemory : OpResult::Error;
      if ((out->flags & MEM_Text) && out->encoding != db->encoding && tavrin3VdbeMemTranslate(out, db->encoding)) {
        return OpResult::NoMemory;
      }
      if ((out->flags & (MEM_Text | MEM_Blob)) && out->length > db->limits[TAVRIN_LIMIT_LENGTH]) return OpResult::TooBig;
      return OpResult::Next;
    }

    case OP_VNext: {
      VdbeCursor* c = v->cursors[op->p1];
      if (c->nullRow) return OpResult::Next;
      tavrin3_vtab_cursor* vcursor = c->handle.vtab;
      OpResult r = vtabResult(v, vcursor->pVtab, vcursor->pVtab->pModule->xNext(vcursor), rc);
      if (r != OpResult::Next) return r;
      c->cacheStatus = 0;
      return vcursor->pVtab->pModule->xEof(vcursor) ? OpResult::Next : OpResult::Jump;
    }

    case OP_VUpdate: {
      // Arguments from r[p3]: the old rowid (or NULL to insert), the new rowid, then the columns.
      VTable* table = op->p4.vtab;
      tavrin3_vtab* instance = table->instance;
      if (!instance->pModule->xUpdate) {
        tavrin3VdbeError(v, "table is read-only");
        *rc = TAVRIN_ERROR;
        return OpResult::Error;
      }
      int argc = op->p2;
      if (argc > v->maxArgCount) {
        *rc = TAVRIN_INTERNAL;
        return OpResult::Error;
      }
      for (int i = 0; i < argc; i++) v->argScratch[i] = &v->registers[op->p3 + i];
      tavrin3_int64 rowid = 0;
      int status = instance->pModule->xUpdate(instance, argc, v->argScratch, &rowid);
      importVtabError(v, instance);
      if (status == TAVRIN_OK && op->p1) db->lastInsertRowid = rowid;
      if ((status & 0xff) == TAVRIN_CONSTRAINT_FAILED && table->constraintSupport) {
        if (op->p5 == OE_Ignore) {
          status = TAVRIN_OK;
        } else {
          v->errorAction = op->p5 == OE_Replace ? static_cast<u8>(OE_Abort) : static_cast<u8>(op->p5);
        }
      } else if (status == TAVRIN_OK) {
        v->changeCount++;
      }
      *rc = status;
      if (status) return status == TAVRIN_NO_MEMORY ? OpResult::NoMemory : OpResult::Error;
      return OpResult::Next;
    }

    case OP_VBegin: {
      // xBegin once per transaction; the handle joins the connection's transaction list.
      VTable* table = op->p4.vtab;
      for (int i = 0; i < db->vtabTransactionCount; i++) {
        if (db->vtabTransactions[i] == table) return OpResult::Next;
      }
      if (db->vtabTransactionCount % 5 == 0) {
        auto** grown = static_cast<VTable**>(tavrin3DbRealloc(
            db, db->vtabTransactions, sizeof(VTable*) * static_cast<u64>(db->vtabTransactionCount + 5)));
        if (!grown) return OpResult::NoMemory;
        for (int i = db->vtabTransactionCount; i < db->vtabTransactionCount + 5; i++) grown[i] = nullptr;
        db->vtabTransactions = grown;
      }
      tavrin3_vtab* instance = table->instance;
      if (instance->pModule->xBegin) {
        OpResult r = vtabResult(v, instance, instance->pModule->xBegin(instance), rc);
        if (r != OpResult::Next) return r;
      }
      db->vtabTransactions[db->vtabTransactionCount++] = table;
      table->refCount++;
      table->savepointLevel = db->savepointCount + db->statementCount;
      return OpResult::Next;
    }

    case OP_VInitIn: {
      VdbeCursor* c = v->cursors[op->p1];
      auto* list = static_cast<ValueList*>(tavrin3Malloc(sizeof(ValueList)));
      if (!list) return OpResult::NoMemory;
      list->cursor = c->handle.btree;
      list->out = &v->registers[op->p3];
      tavrin3VdbeMemSetNull(list->out);
      // Released with the register; the list's memory needs no connection to be freed.
      tavrin3VdbeMemSetPointer(&v->registers[op->p2], list, kValueListType, freeValueList);
      return OpResult::Next;
    }

    case OP_VRename: {
      VTable* table = op->p4.vtab;
      tavrin3_vtab* instance = table->instance;
      Mem* name = &v->registers[op->p1];
      const char* text = static_cast<const char*>(tavrin3ValueText(name, TAVRIN_UTF8));
      if (!text) return OpResult::NoMemory;
      if (!instance->pModule->xRename) return OpResult::Next;
      return vtabResult(v, instance, instance->pModule->xRename(instance, text), rc);
    }

    default:
      break;
  }
  tavrin3VdbeError(v, "opcode %s is not available in this build", tavrin3OpcodeName(op->opcode));
  *rc = TAVRIN_INTERNAL;
  return OpResult::Error;
}

}  // namespace

int vdbeFinishSeek(Vdbe* v, VdbeCursor* c) {
  (void)v;
  bool found;
  int rc = seekRowid(c, c->movetoTarget, &found);
  if (rc) return rc;
  if (!found) return TAVRIN_MALFORMED;
  return TAVRIN_OK;
}

int vdbeIdxRowid(VdbeCursor* c, i64* rowid) {
  BtreeCursor* bc = c->handle.btree;
  u32 size = btreePayloadSize(bc);
  u8 buf[128];
  u32 n = size < sizeof(buf) ? size : static_cast<u32>(sizeof(buf));
  Mem rec;
  tavrin3VdbeMemInit(&rec, nullptr, MEM_Null);
  const u8* data = buf;
  int rc;
  if (size > sizeof(buf)) {
    rc = tavrin3VdbeMemFromBtree(bc, 0, size, &rec);
    if (rc) return rc;
    data = reinterpret_cast<const u8*>(rec.data);
    n = size;
  } else {
    rc = tavrin3BtreePayloadChecked(bc, 0, n, buf);
    if (rc) return rc;
  }
  u32 headerSize;
  u32 hlen = tavrin3GetVarint32(data, &headerSize);
  rc = TAVRIN_MALFORMED;
  if (headerSize >= 3 && headerSize <= n && hlen < headerSize) {
    // The rowid is the last field: find its serial type at the end of the header.
    u32 pos = hlen;
    u32 type = 0;
    while (pos < headerSize) pos += tavrin3GetVarint32(data + pos, &type);
    u32 len = tavrin3VdbeSerialTypeLen(type);
    if (pos == headerSize && type >= 1 && type <= 9 && type != 7 && len <= n - headerSize) {
      Mem m;
      tavrin3VdbeMemInit(&m, nullptr, MEM_Null);
      tavrin3VdbeSerialGet(data + n - len, type, &m);
      *rowid = m.numeric.i;
      rc = TAVRIN_OK;
    }
  }
  tavrin3VdbeMemRelease(&rec);
  return rc;
}

// Field `column` of cursor `cursor` into out; *pastEnd tells whether the record has fewer fields.
// op supplies p4 (default value) and p5 (what is needed).
OpResult columnInto(Vdbe* v, const VdbeInstruction* op, int cursor, int column, Mem* out, bool* pastEnd, int* rc) {
  tavrin3_db* db = v->connection;
  VdbeCursor* c = v->cursors[cursor];
  int p2 = column;
  *pastEnd = false;
  if (c->deferredMoveto) {
    if (c->altCursor && c->altMap && !c->altCursor->nullRow) {
      u32 mapped = p2 + 1 <= static_cast<int>(c->altMap[0]) ? c->altMap[p2 + 1] : 0;
      if (mapped > 0) {
        c = c->altCursor;
        p2 = static_cast<int>(mapped) - 1;
        goto have_cursor;
      }
    }
    *rc = vdbeFinishSeek(v, c);
    if (*rc) return OpResult::Error;
  } else {
    *rc = cursorRestore(c);
    if (*rc) return OpResult::Error;
  }
have_cursor:
  if (c->cacheStatus != v->cacheCounter) {
    if (c->nullRow) {
      if (c->kind == CURTYPE_PSEUDO && c->handle.pseudoRegister > 0) {
        Mem* reg = &v->registers[c->handle.pseudoRegister];
        c->payload = reinterpret_cast<const u8*>(reg->data);
        c->payloadSize = c->localSize = static_cast<u32>(reg->length);
      } else {
        tavrin3VdbeMemSetNull(out);
        return OpResult::Next;
      }
    } else {
      BtreeCursor* bc = c->handle.btree;
      if (btreeEof(bc)) {
        tavrin3VdbeMemSetNull(out);
        return OpResult::Next;
      }
      u32 avail = 0;
      c->payload = static_cast<const u8*>(btreePayloadFetch(bc, &avail));
      c->payloadSize = btreePayloadSize(bc);
      c->localSize = avail < c->payloadSize ? avail : c->payloadSize;
    }
    c->cacheStatus = v->cacheCounter;
    c->fieldsParsed = 0;
    if (c->localSize == 0 || !c->payload) {
      c->headerSize = 0;
      if (c->payloadSize != 0) {
        *rc = tavrin3CorruptError(__LINE__);
        return OpResult::Error;
      }
      c->headerOffset = 0;
    } else {
      u32 headerSize;
      u64 hs = 0;
      u8 n;
      if (c->payload[0] < 0x80) {
        hs = c->payload[0];
        n = 1;
      } else {
        n = tavrin3GetVarintBounded(c->payload, c->localSize, &hs);
      }
      headerSize = hs > 0xffffffffu ? 0xffffffffu : static_cast<u32>(hs);
      if (n == 0 || headerSize > 98307 || headerSize > c->payloadSize || headerSize < n) {
        c->cacheStatus = 0;
        *rc = tavrin3CorruptError(__LINE__);
        return OpResult::Error;
      }
      c->headerSize = headerSize;
      c->headerOffset = n;
      c->offsets[0] = headerSize;
    }
  }
  if (p2 >= c->fieldsParsed) {
    // Decode more of the header, from the local bytes or a copy of it.
    Mem headerCopy;
    tavrin3VdbeMemInit(&headerCopy, db, MEM_Null);
    const u8* header = c->payload;
    if (c->headerSize > c->localSize) {
      if (c->kind != CURTYPE_BTREE) {
        *rc = tavrin3CorruptError(__LINE__);
        return OpResult::Error;
      }
      *rc = tavrin3VdbeMemFromBtree(c->handle.btree, 0, c->headerSize, &headerCopy);
      if (*rc) return OpResult::Error;
      header = reinterpret_cast<const u8*>(headerCopy.data);
    }
    int i = c->fieldsParsed;
    u32 pos = c->headerOffset;
    u32 offset = c->offsets[i];
    while (i <= p2 && i < c->fieldCount && pos < c->headerSize) {
      u64 t;
      u8 n;
      if (header[pos] < 0x80) {  // most serial types take one byte
        t = header[pos];
        n = 1;
      } else {
        n = tavrin3GetVarintBounded(header + pos, c->headerSize - pos, &t);
      }
      if (n == 0 || t > 0xffffffffu) {
        tavrin3VdbeMemRelease(&headerCopy);
        *rc = tavrin3CorruptError(__LINE__);
        return OpResult::Error;
      }
      pos += n;
      u32 type = static_cast<u32>(t);
      c->serialTypes[i] = type;
      offset += tavrin3VdbeSerialTypeLen(type);
      c->offsets[i + 1] = offset;
      i++;
      if (offset > c->payloadSize) break;
    }
    tavrin3VdbeMemRelease(&headerCopy);
    if (pos > c->headerSize || offset > c->payloadSize ||
        (pos >= c->headerSize && offset != c->payloadSize)) {
      c->cacheStatus = 0;
      *rc = tavrin3CorruptError(__LINE__);
      return OpResult::Error;
    }
    c->fieldsParsed = static_cast<u16>(i);
    c->headerOffset = pos;
    if (p2 >= c->fieldsParsed) {
      *pastEnd = true;
      if (op->p4type == P4_MEM) {
        tavrin3VdbeMemShallowCopy(out, op->p4.mem, MEM_Static);
      } else {
        tavrin3VdbeMemSetNull(out);
      }
      return OpResult::Next;
    }
  }
  u32 type = c->serialTypes[p2];
  u32 offset = c->offsets[p2];
  u32 len = c->offsets[p2 + 1] - offset;
  if (out->flags & MEM_External) tavrin3VdbeMemSetNull(out);
  if (offset + len <= c->localSize) {
    if (type < 12) {
      tavrin3VdbeSerialGet(c->payload + offset, type, out);
    } else {
      if (static_cast<i64>(len) > db->limits[TAVRIN_LIMIT_LENGTH]) return OpResult::TooBig;
      if (out->allocSize < static_cast<int>(len) + 2) {
        if (tavrin3VdbeMemClearAndResize(out, static_cast<int>(len) + 2)) return OpResult::NoMemory;
      } else {
        out->data = out->allocation;
      }
      memcpy(out->data, c->payload + offset, len);
      out->data[len] = 0;
      out->data[len + 1] = 0;
      out->length = static_cast<int>(len);
      out->flags = (type & 1) ? (MEM_Text | MEM_Terminated) : MEM_Blob;
    }
  } else if ((op->p5 & 0x80) || ((op->p5 & 0x40) && type >= 12 && !(type & 1)) || len == 0) {
    // Only the type or the length is wanted: no need to read the bytes.
    if (type >= 12 && len > sizeof(kZeroBuffer)) {
      tavrin3VdbeMemSetZeroBlob(out, static_cast<int>(len));
      if (type & 1) out->flags = static_cast<u16>((out->flags & ~MEM_Blob) | MEM_Text);
    } else {
      tavrin3VdbeSerialGet(kZeroBuffer, type, out);
    }
  } else {
    if (static_cast<i64>(len) > db->limits[TAVRIN_LIMIT_LENGTH]) return OpResult::TooBig;
    *rc = tavrin3VdbeMemFromBtree(c->handle.btree, offset, len, out);
    if (*rc) return OpResult::Error;
    if (type < 12) {
      u8 tmp[8];
      memcpy(tmp, out->data, len);
      tavrin3VdbeMemSetNull(out);
      tavrin3VdbeSerialGet(tmp, type, out);
    } else if (type & 1) {
      out->flags = static_cast<u16>((out->flags & ~MEM_Blob) | MEM_Text | MEM_Terminated);
    }
  }
  out->encoding = db->encoding;
  return OpResult::Next;
}

OpResult vdbeOpColumn(Vdbe* v, VdbeInstruction* op, int* rc) {
  bool pastEnd;
  return columnInto(v, op, op->p1, op->p2, &v->registers[op->p3], &pastEnd, rc);
}

OpResult vdbeOpCursor(Vdbe* v, VdbeInstruction* op, int* rc) {
  tavrin3_db* db = v->connection;
  switch (op->opcode) {
    case OP_OpenRead:
    case OP_OpenWrite:
    case OP_ReopenIdx:
      return openBtree(v, op, rc);

    case OP_OpenEphemeral:
    case OP_OpenAutoindex:
      return openEphemeral(v, op, rc);

    case OP_OpenDup: {
      VdbeCursor* orig = v->cursors[op->p2];
      VdbeCursor* c = vdbeAllocateCursor(v, op->p1, orig->fieldCount, CURTYPE_BTREE);
      if (!c) return OpResult::NoMemory;
      c->nullRow = 1;
      c->isWriter = 1;
      c->database = -1;
      c->keyInfo = orig->keyInfo;
      c->flags = orig->flags & VDBE_CURSOR_TABLE;
      c->ephemeralBtree = orig->ephemeralBtree;  // owned by orig
      c->root = orig->root;
      *rc = btreeCursor(orig->ephemeralBtree, orig->root, BTREE_WRCSR, c->keyInfo, c->handle.btree);
      return *rc ? OpResult::Error : OpResult::Next;
    }

    case OP_OpenPseudo: {
      VdbeCursor* c = vdbeAllocateCursor(v, op->p1, op->p3, CURTYPE_PSEUDO);
      if (!c) return OpResult::NoMemory;
      c->nullRow = 1;
      c->handle.pseudoRegister = op->p2;
      return OpResult::Next;
    }

    case OP_Close:
      if (op->p1 < v->cursorCount && v->cursors[op->p1]) {
        tavrin3VdbeFreeCursorNN(v, v->cursors[op->p1]);
        v->cursors[op->p1] = nullptr;
      }
      return OpResult::Next;

    case OP_NullRow: {
      VdbeCursor* c = v->cursors[op->p1];
      if (!c) {
        c = vdbeAllocateCursor(v, op->p1, 1, CURTYPE_PSEUDO);
        if (!c) return OpResult::NoMemory;
        c->handle.pseudoRegister = 0;
      }
      c->nullRow = 1;
      c->cacheStatus = 0;
      c->deferredMoveto = 0;  // a seek still pending from an index must not bring a row back
      return OpResult::Next;
    }

    case OP_IfNullRow: {
      VdbeCursor* c = v->cursors[op->p1];
      if (c && c->nullRow) {
        tavrin3VdbeMemSetNull(&v->registers[op->p3]);
        return OpResult::Jump;
      }
      return OpResult::Next;
    }

    case OP_IfNotOpen: {
      VdbeCursor* c = op->p1 < v->cursorCount ? v->cursors[op->p1] : nullptr;
      return (!c || c->nullRow) ? OpResult::Jump : OpResult::Next;
    }

    case OP_SorterOpen: {
      VdbeCursor* c = vdbeAllocateCursor(v, op->p1, op->p2, CURTYPE_SORTER);
      if (!c) return OpResult::NoMemory;
      c->nullRow = 1;
      c->database = -1;
      c->keyInfo = op->p4.keyInfo;
      SorterSettings settings{};
      DbEntry* main = vdbeDb(db, 0);
      settings.pageSize = main && main->btree ? btreeGetPageSize(main->btree) : 4096;
      settings.cacheSize = main && main->schema && main->schema->cacheSize ? main->schema->cacheSize : -2000;
      settings.tempInMemory = vdbeTempInMemory(db) ? 1 : 0;
      *rc = tavrin3VdbeSorterInit(db, op->p4.keyInfo, op->p3, settings, &c->handle.sorter);
      if (*rc == TAVRIN_NO_MEMORY) return OpResult::NoMemory;
      return *rc ? OpResult::Error : OpResult::Next;
    }

    case OP_SorterInsert: {
      VdbeCursor* c = v->cursors[op->p1];
      *rc = tavrin3VdbeSorterWrite(c->handle.sorter, &v->registers[op->p2]);
      if (*rc == TAVRIN_NO_MEMORY) return OpResult::NoMemory;
      return *rc ? OpResult::Error : OpResult::Next;
    }

    case OP_SorterNext: {
      VdbeCursor* c = v->cursors[op->p1];
      *rc = tavrin3VdbeSorterNext(c->handle.sorter);
      c->cacheStatus = 0;
      if (*rc == TAVRIN_OK) {
        c->nullRow = 0;
        return OpResult::Jump;
      }
      if (*rc != TAVRIN_DONE) return *rc == TAVRIN_NO_MEMORY ? OpResult::NoMemory : OpResult::Error;
      *rc = TAVRIN_OK;
      c->nullRow = 1;
      return OpResult::Next;
    }

    case OP_SorterData: {
      VdbeCursor* c = v->cursors[op->p1];
      *rc = tavrin3VdbeSorterRowkey(c->handle.sorter, &v->registers[op->p2]);
      if (*rc) return *rc == TAVRIN_NO_MEMORY ? OpResult::NoMemory : OpResult::Error;
      if (op->p3 < v->cursorCount && v->cursors[op->p3]) v->cursors[op->p3]->cacheStatus = 0;
      return OpResult::Next;
    }

    case OP_SorterCompare: {
      VdbeCursor* c = v->cursors[op->p1];
      int result = 0;
      *rc = tavrin3VdbeSorterCompare(c->handle.sorter, &v->registers[op->p3], op->p4.i, &result);
      if (*rc) return *rc == TAVRIN_NO_MEMORY ? OpResult::NoMemory : OpResult::Error;
      return result ? OpResult::Jump : OpResult::Next;
    }

    case OP_SorterSort:
    case OP_Sort:
      v->status[VDBE_STAT_SORT]++;
      if (v->cursors[op->p1]->kind == CURTYPE_SORTER) {
        VdbeCursor* c = v->cursors[op->p1];
        int empty = 1;
        *rc = tavrin3VdbeSorterRewind(c->handle.sorter, &empty);
        c->cacheStatus = 0;
        c->nullRow = static_cast<u8>(empty);
        if (*rc == TAVRIN_NO_MEMORY) return OpResult::NoMemory;
        if (*rc) return OpResult::Error;
        return empty ? OpResult::Jump : OpResult::Next;
      }
      [[fallthrough]];
    case OP_Rewind:
    case OP_Last:
    case OP_SeekEnd: {
      VdbeCursor* c = v->cursors[op->p1];
      int empty = 1;
      c->cacheStatus = 0;
      c->deferredMoveto = 0;
      if (c->kind == CURTYPE_BTREE) {
        *rc = op->opcode == OP_Last || op->opcode == OP_SeekEnd ? btreeLast(c->handle.btree, &empty)
                                                                : btreeFirst(c->handle.btree, &empty);
        if (*rc) return OpResult::Error;
      }
      c->nullRow = static_cast<u8>(empty);
      c->seekResult = op->opcode == OP_SeekEnd ? -1 : 0;
      if (op->opcode == OP_SeekEnd) return OpResult::Next;
      return empty && op->p2 ? OpResult::Jump : OpResult::Next;
    }

    case OP_Next:
    case OP_Prev: {
      VdbeCursor* c = v->cursors[op->p1];
      *rc = op->opcode == OP_Next ? btreeStepNext(c->handle.btree) : btreeStepPrev(c->handle.btree);
      c->cacheStatus = 0;
      if (*rc == TAVRIN_OK) {
        c->nullRow = 0;
        if (op->p5 < VDBE_STAT_COUNT) v->status[op->p5]++;
        return OpResult::Jump;
      }
      if (*rc != TAVRIN_DONE) return OpResult::Error;
      *rc = TAVRIN_OK;
      c->nullRow = 1;
      return OpResult::Next;
    }

    case OP_SeekRowid:
    case OP_NotExists: {
      VdbeCursor* c = v->cursors[op->p1];
      Mem* key = &v->registers[op->p3];
      i64 rowid;
      if (key->flags & MEM_Int) {
        rowid = key->numeric.i;
      } else {
        Mem copy;
        tavrin3VdbeMemInit(&copy, db, MEM_Null);
        tavrin3VdbeMemShallowCopy(&copy, key, MEM_Ephemeral);
        tavrin3VdbeApplyNumericAffinity(&copy, true);
        if (!(copy.flags & MEM_Int)) return OpResult::Jump;
        rowid = copy.numeric.i;
      }
      bool found;
      *rc = seekRowid(c, rowid, &found);
      if (*rc) return OpResult::Error;
      return found ? OpResult::Next : OpResult::Jump;
    }

    case OP_SeekLT:
    case OP_SeekLE:
    case OP_SeekGE:
    case OP_SeekGT:
      return seekCompare(v, op, rc);

    case OP_SeekScan:
    case OP_SeekHit: {
      if (op->opcode == OP_SeekHit) {
        VdbeCursor* c = v->cursors[op->p1];
        if (c->seekHit < op->p2) c->seekHit = static_cast<u16>(op->p2);
        if (c->seekHit > op->p3) c->seekHit = static_cast<u16>(op->p3);
      }
      return OpResult::Next;
    }

    case OP_Found:
    case OP_NotFound:
    case OP_NoConflict:
    case OP_IfNoHope:
      return seekFound(v, op, rc);

    case OP_IdxLE:
    case OP_IdxGT:
    case OP_IdxLT:
    case OP_IdxGE:
      return idxCompare(v, op, rc);

    case OP_IsType: {
      int type;
      if (op->p1 >= 0) {
        Mem tmp;
        tavrin3VdbeMemInit(&tmp, db, MEM_Null);
        VdbeInstruction typeOnly = *op;
        typeOnly.p5 = 0x80;
        typeOnly.p4type = P4_NOTUSED;
        bool pastEnd = false;
        OpResult r = columnInto(v, &typeOnly, op->p1, op->p3, &tmp, &pastEnd, rc);
        type = pastEnd ? op->p4.i : tavrin3MemTypeOfFlags(tmp.flags);
        tavrin3VdbeMemRelease(&tmp);
        if (r != OpResult::Next) return r;
      } else {
        type = tavrin3MemTypeOfFlags(v->registers[op->p3].flags);
      }
      return (op->p5 & (1 << (type - 1))) ? OpResult::Jump : OpResult::Next;
    }

    case OP_IfSmaller: {
      // Jump when the table has fewer rows than the log-scale estimate p3 stands for.
      VdbeCursor* c = v->cursors[op->p1];
      i64 limit = op->p3 <= 0 ? 1 : (op->p3 >= 620 ? INT64_MAX : static_cast<i64>(1) << (op->p3 / 10));
      int empty = 1;
      *rc = btreeFirst(c->handle.btree, &empty);
      i64 n = 0;
      while (*rc == TAVRIN_OK && !empty && n < limit) {
        n++;
        *rc = btreeStepNext(c->handle.btree);
      }
      if (*rc == TAVRIN_DONE) *rc = TAVRIN_OK;
      if (*rc) return OpResult::Error;
      c->nullRow = 1;
      c->cacheStatus = 0;
      return n < limit ? OpResult::Jump : OpResult::Next;
    }

    case OP_Sequence: {
      VdbeCursor* c = v->cursors[op->p1];
      tavrin3VdbeMemSetInt64(&v->registers[op->p2], c->sequence++);
      return OpResult::Next;
    }

    case OP_SequenceTest: {
      VdbeCursor* c = v->cursors[op->p1];
      return c->sequence++ == 0 ? OpResult::Jump : OpResult::Next;
    }

    case OP_NewRowid: {
      i64 rowid = 0;
      *rc = newRowid(v, op, &rowid);
      if (*rc == TAVRIN_FULL) tavrin3VdbeError(v, "database or disk is full");
      if (*rc) return OpResult::Error;
      tavrin3VdbeMemSetInt64(&v->registers[op->p2], rowid);
      return OpResult::Next;
    }

    case OP_Insert: {
      VdbeCursor* c = v->cursors[op->p1];
      Mem* data = &v->registers[op->p2];
      Mem* key = &v->registers[op->p3];
      i64 rowid = key->numeric.i;
      if (op->p5 & 0x01) v->changeCount++;
      if (op->p5 & 0x20) db->lastInsertRowid = rowid;
      InsertPayload x{};
      x.key = rowid;
      x.data = (data->flags & MEM_Null) ? nullptr : data->data;
      x.dataLength = (data->flags & MEM_Null) ? 0 : data->length;
      x.zeroTail = (data->flags & MEM_ZeroTail) ? data->numeric.zeroCount : 0;
      int seek = (op->p5 & 0x10) ? c->seekResult : 0;
      *rc = tavrin3BtreeInsert(c->handle.btree, &x, op->p5 & 0x8a, seek);
      c->deferredMoveto = 0;
      c->cacheStatus = 0;
      if (*rc) return OpResult::Error;
      if (db->updateHook && op->p4type == P4_TABLE && vdbeTableName(op->p4.table)) {
        DbEntry* d = vdbeDb(db, c->database);
        db->updateHook(db->updateHookArg, (op->p5 & 0x04) ? 23 : 18, d ? d->name : "main",
                       vdbeTableName(op->p4.table), rowid);
      }
      return OpResult::Next;
    }

    case OP_Delete: {
      VdbeCursor* c = v->cursors[op->p1];
      i64 rowid = 0;
      if ((op->p2 & 0x01) && (c->flags & VDBE_CURSOR_TABLE)) rowid = btreeIntegerKey(c->handle.btree);
      *rc = tavrin3BtreeDelete(c->handle.btree, static_cast<u8>(op->p5));
      c->cacheStatus = 0;
      c->seekResult = 0;
      if (*rc) return OpResult::Error;
      if (op->p2 & 0x01) {
        v->changeCount++;
        if (db->updateHook && op->p4type == P4_TABLE && vdbeTableName(op->p4.table) && (c->flags & VDBE_CURSOR_TABLE)) {
          DbEntry* d = vdbeDb(db, c->database);
          db->updateHook(db->updateHookArg, 9, d ? d->name : "main",
                         vdbeTableName(op->p4.table), rowid);
        }
      }
      return OpResult::Next;
    }

    case OP_RowData: {
      VdbeCursor* c = v->cursors[op->p1];
      *rc = cursorRestore(c);
      if (*rc) return OpResult::Error;
      Mem* out = &v->registers[op->p2];
      u32 n = btreePayloadSize(c->handle.btree);
      if (static_cast<i64>(n) > db->limits[TAVRIN_LIMIT_LENGTH]) return OpResult::TooBig;
      *rc = tavrin3VdbeMemFromBtree(c->handle.btree, 0, n, out);
      return *rc ? OpResult::Error : OpResult::Next;
    }

    case OP_Rowid: {
      VdbeCursor* c = v->cursors[op->p1];
      Mem* out = &v->registers[op->p2];
      if (c->kind == CURTYPE_VTAB && !c->nullRow) {
        // A virtual table's rowid comes from its module.
        tavrin3_vtab_cursor* vcursor = c->handle.vtab;
        tavrin3_int64 rowid = 0;
        int status = vcursor->pVtab->pModule->xRowid(vcursor, &rowid);
        importVtabError(v, vcursor->pVtab);
        *rc = status;
        if (status) return OpResult::Error;
        tavrin3VdbeMemSetInt64(out, rowid);
        return OpResult::Next;
      }
      if (c->nullRow || c->kind != CURTYPE_BTREE) {
        tavrin3VdbeMemSetNull(out);
        return OpResult::Next;
      }
      if (c->deferredMoveto) {
        tavrin3VdbeMemSetInt64(out, c->movetoTarget);
        return OpResult::Next;
      }
      *rc = cursorRestore(c);
      if (*rc) return OpResult::Error;
      if (c->nullRow) {
        tavrin3VdbeMemSetNull(out);
        return OpResult::Next;
      }
      tavrin3VdbeMemSetInt64(out, btreeIntegerKey(c->handle.btree));
      return OpResult::Next;
    }

    case OP_IdxInsert: {
      VdbeCursor* c = v->cursors[op->p1];
      Mem* key = &v->registers[op->p2];
      if (op->p5 & 0x01) v->changeCount++;
      if (key->flags & MEM_ZeroTail) {
        *rc = tavrin3VdbeMemExpandBlob(key);
        if (*rc) return OpResult::Error;
      }
      InsertPayload x{};
      x.keyRecord = key->data;
      x.key = key->length;
      x.values = op->p3 ? &v->registers[op->p3] : nullptr;
      x.valueCount = static_cast<u16>(op->p4type == P4_INT32 ? op->p4.i : 0);
      int seek = (op->p5 & 0x10) ? c->seekResult : 0;
      *rc = tavrin3BtreeInsert(c->handle.btree, &x, op->p5 & 0x8a, seek);
      c->cacheStatus = 0;
      return *rc ? OpResult::Error : OpResult::Next;
    }

    case OP_IdxDelete: {
      VdbeCursor* c = v->cursors[op->p1];
      UnpackedKey key{};
      key.keyInfo = c->keyInfo;
      key.fieldCount = static_cast<u16>(op->p3);
      key.values = &v->registers[op->p2];
      key.defaultResult = 0;
      int res = 0;
      *rc = tavrin3BtreeIndexMoveto(c->handle.btree, &key, &res);
      if (*rc) return OpResult::Error;
      if (res == 0) {
        *rc = tavrin3BtreeDelete(c->handle.btree, 0x04);
        if (*rc) return OpResult::Error;
      } else if (op->p5) {
        tavrin3VdbeError(v, "index corruption");
        *rc = TAVRIN_MALFORMED;
        return OpResult::Error;
      }
      c->cacheStatus = 0;
      c->seekResult = 0;
      return OpResult::Next;
    }

    case OP_DeferredSeek:
    case OP_IdxRowid: {
      VdbeCursor* c = v->cursors[op->p1];
      *rc = cursorRestore(c);
      if (*rc) return OpResult::Error;
      if (c->nullRow) {
        if (op->opcode == OP_IdxRowid) tavrin3VdbeMemSetNull(&v->registers[op->p2]);
        return OpResult::Next;
      }
      i64 rowid = 0;
      *rc = vdbeIdxRowid(c, &rowid);
      if (*rc) return OpResult::Error;
      if (op->opcode == OP_DeferredSeek) {
        VdbeCursor* t = v->cursors[op->p3];
        t->deferredMoveto = 1;
        t->nullRow = 0;
        t->movetoTarget = rowid;
        t->cacheStatus = 0;
        t->altCursor = c;
        t->altMap = op->p4type == P4_INTARRAY ? op->p4.intArray : nullptr;
      } else {
        tavrin3VdbeMemSetInt64(&v->registers[op->p2], rowid);
      }
      return OpResult::Next;
    }

    case OP_FinishSeek: {
      VdbeCursor* c = v->cursors[op->p1];
      if (c->deferredMoveto) {
        *rc = vdbeFinishSeek(v, c);
        if (*rc) return OpResult::Error;
      }
      return OpResult::Next;
    }

    case OP_Count: {
      VdbeCursor* c = v->cursors[op->p1];
      i64 n = 0;
      int empty = 0;
      *rc = btreeFirst(c->handle.btree, &empty);
      while (*rc == TAVRIN_OK && !empty) {
        n++;
        *rc = btreeStepNext(c->handle.btree);
      }
      if (*rc == TAVRIN_DONE) *rc = TAVRIN_OK;
      if (*rc) return OpResult::Error;
      c->nullRow = 1;
      c->cacheStatus = 0;
      tavrin3VdbeMemSetInt64(&v->registers[op->p2], n);
      return OpResult::Next;
    }

    case OP_RowCell: {
      VdbeCursor* dest = v->cursors[op->p1];
      VdbeCursor* src = v->cursors[op->p2];
      i64 key = op->p3 ? v->registers[op->p3].numeric.i : 0;
      *rc = btreeCopyRowCell(dest->handle.btree, src->handle.btree, key);
      return *rc ? OpResult::Error : OpResult::Next;
    }

    case OP_CursorLock:
    case OP_CursorUnlock: {
      VdbeCursor* c = v->cursors[op->p1];
      btreePinCursor(c->handle.btree, op->opcode == OP_CursorLock);
      return OpResult::Next;
    }

    case OP_ResetSorter: {
      VdbeCursor* c = v->cursors[op->p1];
      if (c->kind == CURTYPE_SORTER) {
        tavrin3VdbeSorterReset(c->handle.sorter);
        c->nullRow = 1;
        c->cacheStatus = 0;
        return OpResult::Next;
      }
      if (c->kind == CURTYPE_BTREE && c->ephemeralBtree) {
        *rc = tavrin3BtreeClearTable(c->ephemeralBtree, c->root, nullptr);
        c->nullRow = 1;
        c->cacheStatus = 0;
        return *rc ? OpResult::Error : OpResult::Next;
      }
      break;
    }

    case OP_VOpen:
    case OP_VFilter:
    case OP_VColumn:
    case OP_VNext:
    case OP_VUpdate:
    case OP_VBegin:
    case OP_VRename:
    case OP_VInitIn:
      return vtabOp(v, op, rc);

    default:
      break;
  }
  tavrin3VdbeError(v, "opcode %s is not available in this build", tavrin3OpcodeName(op->opcode));
  *rc = TAVRIN_INTERNAL;
  return OpResult::Error;
}
