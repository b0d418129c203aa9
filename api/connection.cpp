// Connection handle checks and error retrieval.
#include "api/connection.h"

#include <cstdarg>

#include "core/mutex.h"
#include "core/printf.h"

namespace {

void logBadConnection(const char* kind) {
  tavrin3_log(TAVRIN_MISUSE, "API call with %s database connection pointer", kind);
}

}  // namespace

bool tavrin3SafetyCheckOk(tavrin3_db* db) {
  if (db == nullptr) {
    logBadConnection("NULL");
    return false;
  }
  if (db->openState != kDbStateOpen) {
    // A sick or busy handle passes the second check silently, so it is reported here as
    // "unopened". For other states that check has already logged "invalid", so the refusal leaves
    // one log line, not two.
    if (tavrin3SafetyCheckSickOrOk(db)) logBadConnection("unopened");
    return false;
  }
  return true;
}

bool tavrin3SafetyCheckSickOrOk(tavrin3_db* db) {
  if (db == nullptr) {
    logBadConnection("NULL");
    return false;
  }
  u8 state = db->openState;
  if (state != kDbStateOpen && state != kDbStateSick && state != kDbStateBusy) {
    logBadConnection("invalid");
    return false;
  }
  return true;
}

void tavrin3Error(tavrin3_db* db, int code) {
  db->errCode = code;
  tavrin3DbFree(db, db->errMsg);
  db->errMsg = nullptr;
}

void tavrin3ErrorWithMsg(tavrin3_db* db, int code, const char* format, ...) {
  // Formatted before the old message goes: the arguments may include it.
  char* message = nullptr;
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    message = tavrin3VMPrintf(db, format, ap);
    va_end(ap);
  }
  // This frees the old message and sets errMsg to null, so the new text has to be stored
  // afterwards.
  tavrin3Error(db, code);
  db->errMsg = message;
}

extern "C" {

int tavrin3_errcode(tavrin3_db* db) {
  // Null skips the handle check, so it is answered as out of memory with no log entry.
  if (db != nullptr && !tavrin3SafetyCheckSickOrOk(db)) return TAVRIN_MISUSE_BKPT;
  if (db == nullptr || db->mallocFailed) return TAVRIN_NO_MEMORY;
  // With mask 0xff, TAVRIN_IO_ERROR_FSYNC (10 | 4 << 8 = 1034) comes out as 10.
  return db->errCode & static_cast<int>(db->errMask);
}

int tavrin3_extended_errcode(tavrin3_db* db) {
  if (db != nullptr && !tavrin3SafetyCheckSickOrOk(db)) return TAVRIN_MISUSE_BKPT;
  if (db == nullptr || db->mallocFailed) return TAVRIN_NO_MEMORY;
  return db->errCode;
}

const char* tavrin3_errmsg(tavrin3_db* db) {
  if (db == nullptr) return tavrin3_errstr(TAVRIN_NO_MEMORY);
  if (!tavrin3SafetyCheckSickOrOk(db)) return tavrin3_errstr(TAVRIN_MISUSE_BKPT);
  MutexGuard guard(db->mutex);
  if (db->mallocFailed) return tavrin3_errstr(TAVRIN_NO_MEMORY);
  // Text left over from an earlier error is ignored once the code is back to 0.
  if (db->errCode != 0 && db->errMsg != nullptr) return db->errMsg;
  return tavrin3_errstr(db->errCode);
}

int tavrin3_extended_result_codes(tavrin3_db* db, int on) {
  if (!tavrin3SafetyCheckOk(db)) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  // errCode keeps its full value, so switching also changes how an already recorded error is
  // reported.
  db->errMask = on ? 0xffffffffu : 0xffu;
  return TAVRIN_OK;
}

tavrin3_mutex* tavrin3_db_mutex(tavrin3_db* db) {
  if (!tavrin3SafetyCheckOk(db)) {
    (void)TAVRIN_MISUSE_BKPT;
    return nullptr;
  }
  return db->mutex;
}

}  // extern "C"
