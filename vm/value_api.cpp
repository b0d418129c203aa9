// The exported readers of values (tavrin3_value_*). They never fail loudly: out of memory gives
// a null pointer or 0.
#include <cstring>

#include "core/malloc.h"
#include "vm/vdbe_mem.h"

// A null pointer reads as a NULL value, the convention the other readers follow by returning null
// or 0.
int tavrin3_value_type(tavrin3_value* v) { return v ? tavrin3MemTypeOfFlags(v->flags) : TAVRIN_NULL; }

int tavrin3_value_numeric_type(tavrin3_value* v) {
  if (!v) return TAVRIN_NULL;
  int type = tavrin3_value_type(v);
  if (type == TAVRIN_TEXT) {
    // Converts the cell itself, so the type is read again afterwards: "12" becomes an integer,
    // while "12abc" stays text.
    tavrin3VdbeApplyNumericAffinity(v, false);
    type = tavrin3_value_type(v);
  }
  return type;
}

tavrin3_int64 tavrin3_value_int64(tavrin3_value* v) { return v ? tavrin3VdbeIntValue(v) : 0; }

// Keeps the low 32 bits without clamping: 4294967298 reads as 2.
int tavrin3_value_int(tavrin3_value* v) { return static_cast<int>(tavrin3_value_int64(v)); }

double tavrin3_value_double(tavrin3_value* v) { return v ? tavrin3VdbeRealValue(v) : 0.0; }

static const void* valueText(tavrin3_value* v, u8 enc) {
  if (!v) return nullptr;
  // Both bits are required because a pointer value also carries MEM_Terminated, with MEM_Null.
  // Anything else may be converted inside the cell, so a pointer from an earlier call should not
  // be kept across a read in another encoding.
  if ((v->flags & (MEM_Text | MEM_Terminated)) == (MEM_Text | MEM_Terminated) && v->encoding == enc) {
    return v->data;
  }
  if (v->flags & MEM_Null) return nullptr;
  return tavrin3ValueText(v, enc);
}

const unsigned char* tavrin3_value_text(tavrin3_value* v) {
  return static_cast<const unsigned char*>(valueText(v, TAVRIN_UTF8));
}
const void* tavrin3_value_text16(tavrin3_value* v) { return valueText(v, TAVRIN_UTF16NATIVE); }
const void* tavrin3_value_text16le(tavrin3_value* v) { return valueText(v, TAVRIN_UTF16LE); }
const void* tavrin3_value_text16be(tavrin3_value* v) { return valueText(v, TAVRIN_UTF16BE); }

const void* tavrin3_value_blob(tavrin3_value* v) {
  if (!v) return nullptr;
  if (v->flags & MEM_StrOrBlob) {
    // A zero tail is only counted, not stored, so it must be written out before the address is
    // handed out.
    if (tavrin3VdbeMemExpandBlob(v)) return nullptr;
    v->flags |= MEM_Blob;
    // An empty blob gives null just as a NULL value does; the type tells them apart.
    return v->length ? v->data : nullptr;
  }
  return tavrin3_value_text(v);
}

// Counts bytes of the text form, not characters: "h" plus e-acute is 3 here and 4 in UTF-16.
int tavrin3_value_bytes(tavrin3_value* v) { return v ? tavrin3ValueBytes(v, TAVRIN_UTF8) : 0; }
int tavrin3_value_bytes16(tavrin3_value* v) { return v ? tavrin3ValueBytes(v, TAVRIN_UTF16NATIVE) : 0; }

unsigned int tavrin3_value_subtype(tavrin3_value* v) {
  return v && (v->flags & MEM_Subtype) ? v->subtype : 0;
}

void* tavrin3_value_pointer(tavrin3_value* v, const char* typeName) {
  // The flags and subtype are tested first because numeric holds a type name just for pointer
  // values. The names are compared by content, so equal strings at different addresses match.
  if (v && typeName && (v->flags & 0x0fbf) == (MEM_Null | MEM_Terminated | MEM_Subtype) &&
      v->subtype == MEM_PointerSubtype && std::strcmp(v->numeric.typeName, typeName) == 0) {
    return v->data;
  }
  return nullptr;
}

int tavrin3_value_frombind(tavrin3_value* v) { return v && (v->flags & MEM_FromBind) ? 1 : 0; }

int tavrin3_value_nochange(tavrin3_value* v) {
  // MEM_ZeroTail belongs to blobs otherwise; together with MEM_Null it is the no-change marker.
  return v && (v->flags & (MEM_Null | MEM_ZeroTail)) == (MEM_Null | MEM_ZeroTail);
}

int tavrin3_value_encoding(tavrin3_value* v) { return v ? v->encoding : 0; }

tavrin3_value* tavrin3_value_dup(const tavrin3_value* v) {
  if (!v) return nullptr;
  auto* copy = static_cast<Mem*>(tavrin3Malloc(sizeof(Mem)));
  if (!copy) return nullptr;
  tavrin3VdbeMemInit(copy, nullptr, MEM_Null);
  copy->numeric = v->numeric;
  copy->data = v->data;
  copy->length = v->length;
  // Ownership bits stay with the original, or freeing the copy would run its destructor or
  // finalizer a second time.
  copy->flags = v->flags & ~(MEM_Dynamic | MEM_AggContext);
  copy->encoding = v->encoding;
  copy->subtype = v->subtype;
  if (copy->flags & MEM_StrOrBlob) {
    copy->flags &= ~(MEM_Static | MEM_Dynamic);
    // Marks the bytes as borrowed, so that the next call gives the copy its own.
    copy->flags |= MEM_Ephemeral;
    // The copy owns its bytes: it outlives the original and its connection.
    if (tavrin3VdbeMemMakeWriteable(copy) != TAVRIN_OK) {
      tavrin3_value_free(copy);
      return nullptr;
    }
  } else if (copy->flags & MEM_Null) {
    // A pointer value is not duplicated: the copy is a plain NULL.
    copy->flags &= ~(MEM_Terminated | MEM_Subtype);
    copy->data = nullptr;
  }
  return copy;
}

void tavrin3_value_free(tavrin3_value* v) { tavrin3ValueFree(v); }
