// Opening and closing connections: URI filenames, the main and temp databases, the deferred close
// of a connection whose statements are still alive.
#include <cstring>

#include "btree/btree.h"
#include "core/connection.h"
#include "core/global.h"
#include "core/malloc.h"
#include "core/mutex.h"
#include "core/printf.h"
#include "core/util.h"
#include "api/api_int.h"
#include "func/core_funcs.h"
#include "sql/schema.h"
#include "vm/vdbe.h"
#include "vm/vdbe_mem.h"

namespace {

// ---------------------------------------------------------------- URI filenames

int hexValue(char c) { return tavrin3Isxdigit(c) ? tavrin3HexToInt(c) : -1; }

}  // namespace

void tavrin3FreeUriName(char* name) {
  if (name) tavrin3_free(name - 4);
}

int tavrin3ParseUri(const char* defaultVfs, const char* name, unsigned* flags, tavrin3_vfs** vfsOut, char** fileOut,
                    char** errOut) {
  *fileOut = nullptr;
  *errOut = nullptr;
  unsigned f = *flags;
  const char* vfsName = defaultVfs;
  size_t n = strlen(name);
  int rc = TAVRIN_OK;
  char* block = nullptr;
  char* out = nullptr;
  if (((f & TAVRIN_OPEN_URI) || tavrin3Config.openUri) && n >= 5 && memcmp(name, "file:", 5) == 0) {
    f |= TAVRIN_OPEN_URI;
    size_t amps = 0;
    for (size_t i = 0; i < n; i++) amps += name[i] == '&';
    block = static_cast<char*>(tavrin3MallocZero(n + 8 + amps + 4));
    if (block == nullptr) return TAVRIN_NO_MEMORY;
    out = block + 4;
    size_t j = 0;
    size_t i = 5;
    if (name[5] == '/' && name[6] == '/') {
      i = 7;
      while (name[i] && name[i] != '/') i++;
      size_t authority = i - 7;
      if (authority != 0 && !(authority == 9 && memcmp(&name[7], "localhost", 9) == 0)) {
        *errOut = tavrin3_mprintf("invalid uri authority: %.*s", static_cast<int>(authority), &name[7]);
        rc = TAVRIN_ERROR;
        goto fail;
      }
    }
    // 0: path, 1: parameter name, 2: parameter value.
    {
      int part = 0;
      char c;
      while ((c = name[i]) != 0 && c != '#') {
        i++;
        if (c == '%' && hexValue(name[i]) >= 0 && hexValue(name[i + 1]) >= 0) {
          int octet = hexValue(name[i]) * 16 + hexValue(name[i + 1]);
          i += 2;
          if (octet == 0) {
            // A decoded zero ends the current item: skip to its end.
            while (name[i] && name[i] != '#' && (part != 0 || name[i] != '?') &&
                   (part != 1 || (name[i] != '=' && name[i] != '&')) && (part != 2 || name[i] != '&')) {
              i++;
            }
            continue;
          }
          c = static_cast<char>(octet);
        } else if (part == 1 && (c == '&' || c == '=')) {
          if (out[j - 1] == 0) {
            // An empty parameter name: skip the parameter.
            while (name[i] && name[i] != '#' && name[i - 1] != '&') i++;
            continue;
          }
          if (c == '&') {
            out[j++] = 0;  // a name without a value
          } else {
            part = 2;
          }
          c = 0;
        } else if ((part == 0 && c == '?') || (part == 2 && c == '&')) {
          c = 0;
          part = 1;
        }
        out[j++] = c;
      }
      if (part == 1) out[j++] = 0;
      out[j] = 0;
      out[j + 1] = 0;
    }
    // The recognised parameters.
    {
      const char* opt = out + strlen(out) + 1;
      while (*opt) {
        size_t nameLen = strlen(opt);
        const char* value = opt + nameLen + 1;
        size_t valueLen = strlen(value);
        if (strcmp(opt, "vfs") == 0) {
          vfsName = value;
        } else if (strcmp(opt, "cache") == 0 || strcmp(opt, "mode") == 0) {
          struct Mode {
            const char* name;
            unsigned bits;
          };
          static constexpr Mode kCache[] = {{"shared", TAVRIN_OPEN_SHARED_CACHE},
                                            {"private", TAVRIN_OPEN_PRIVATE_CACHE}};
          static constexpr Mode kAccess[] = {{"ro", TAVRIN_OPEN_READ_ONLY},
                                             {"rw", TAVRIN_OPEN_READ_WRITE},
                                             {"rwc", TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE},
                                             {"memory", TAVRIN_OPEN_MEMORY}};
          bool isCache = opt[0] == 'c';
          const Mode* modes = isCache ? kCache : kAccess;
          int count = isCache ? 2 : 4;
          unsigned mask = isCache ? (TAVRIN_OPEN_SHARED_CACHE | TAVRIN_OPEN_PRIVATE_CACHE)
                                  : (TAVRIN_OPEN_READ_ONLY | TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE |
                                     TAVRIN_OPEN_MEMORY);
          unsigned limit = isCache ? mask : (f & mask);
          const char* kind = isCache ? "cache" : "access";
          int mode = -1;
          for (int k = 0; k < count; k++) {
            if (strlen(modes[k].name) == valueLen && memcmp(value, modes[k].name, valueLen) == 0) {
              mode = static_cast<int>(modes[k].bits);
              break;
            }
          }
          if (mode < 0) {
            *errOut = tavrin3_mprintf("no such %s mode: %s", kind, value);
            rc = TAVRIN_ERROR;
            goto fail;
          }
          if ((static_cast<unsigned>(mode) & ~TAVRIN_OPEN_MEMORY) > limit) {
            *errOut = tavrin3_mprintf("%s mode not allowed: %s", kind, value);
            rc = TAVRIN_PERMISSION_DENIED;
            goto fail;
          }
          f = (f & ~mask) | static_cast<unsigned>(mode);
        }
        opt = value + valueLen + 1;
      }
    }
  } else {
    block = static_cast<char*>(tavrin3MallocZero(n + 8 + 4));
    if (block == nullptr) return TAVRIN_NO_MEMORY;
    out = block + 4;
    if (n) memcpy(out, name, n);
    f &= ~TAVRIN_OPEN_URI;
  }
  {
    tavrin3_vfs* vfs = tavrin3_vfs_find(vfsName);
    if (vfs == nullptr) {
      *errOut = tavrin3_mprintf("no such vfs: %s", vfsName ? vfsName : "");
      rc = TAVRIN_ERROR;
      goto fail;
    }
    *vfsOut = vfs;
  }
  *flags = f;
  *fileOut = out;
  return TAVRIN_OK;
fail:
  tavrin3_free(block);
  return rc;
}

namespace {

// Frees everything a connection owns once no statement is left.
void closeZombie(tavrin3_db* db) {
  tavrin3RollbackAll(db, TAVRIN_OK);
  // Catalogs first, while the B-trees that own them are open.
  tavrin3ResetAllSchemasOfConnection(db);
  Schema* tempSchema = db->databases[kTempDb].schema;
  for (int i = 0; i < db->nDb; i++) {
    DbEntry* entry = &db->databases[i];
    if (entry->btree) (void)tavrin3BtreeClose(entry->btree);
    entry->btree = nullptr;
    entry->schema = nullptr;
    if (i >= 2) tavrin3DbFree(db, entry->name);
  }
  if (db->databases != db->builtinDatabases) tavrin3DbFree(db, db->databases);
  db->databases = db->builtinDatabases;
  tavrin3ClearCollSeqs(db);
  tavrin3Error(db, TAVRIN_OK);
  tavrin3DbFree(db, db->errMsg16);
  db->errMsg16 = nullptr;
  db->openState = kDbStateError;
  // The temp catalog was allocated on its own, not by a B-tree.
  tavrin3_free(tempSchema);
  if (db->autovacPagesDestructor) db->autovacPagesDestructor(db->autovacPagesArg);
  db->openState = kDbStateClosed;
  tavrin3_mutex* mutex = db->mutex;
  tavrin3_mutex_leave(mutex);
  tavrin3_mutex_free(mutex);
  tavrin3LookasideRelease(db);
  tavrin3_free(db);
}

// The default busy callback of tavrin3_busy_timeout: one-second sleeps until the timeout.
int sleepingBusyCallback(void* arg, int retries) {
  tavrin3_db* db = static_cast<tavrin3_db*>(arg);
  if (db->busyTimeout < (retries + 1) * 1000) return 0;
  db->vfs->xSleep(db->vfs, 1000000);
  return 1;
}

int openDatabase(const char* filename, tavrin3_db** out, unsigned flags, const char* vfsName) {
  *out = nullptr;
  int rc = tavrin3_initialize();
  if (rc != TAVRIN_OK) return rc;
  bool threadSafe = false;
  if ((flags & TAVRIN_OPEN_NO_MUTEX) == 0 && tavrin3Config.coreMutex) {
    threadSafe = tavrin3Config.fullMutex || (flags & TAVRIN_OPEN_FULL_MUTEX) != 0;
  }
  if (flags & TAVRIN_OPEN_PRIVATE_CACHE) {
    flags &= ~TAVRIN_OPEN_SHARED_CACHE;
  } else if (tavrin3Config.sharedCacheEnabled) {
    flags |= TAVRIN_OPEN_SHARED_CACHE;
  }
  // Internal file kinds and the mutex choices never reach the file layer.
  flags &= 0xfff600e7u;

  tavrin3_db* db = static_cast<tavrin3_db*>(tavrin3MallocZero(sizeof(tavrin3_db)));
  if (db == nullptr) return TAVRIN_NO_MEMORY;
  if (threadSafe) {
    db->mutex = tavrin3_mutex_alloc(TAVRIN_MUTEX_RECURSIVE);
    if (db->mutex == nullptr) {
      tavrin3_free(db);
      return TAVRIN_NO_MEMORY;
    }
  }
  tavrin3_mutex_enter(db->mutex);
  db->errMask = (flags & TAVRIN_OPEN_EXTENDED_CODES) ? 0xffffffffu : 0xffu;
  db->nDb = 2;
  db->databases = db->builtinDatabases;
  db->openState = kDbStateBusy;
  for (int i = 0; i < kLimitCount; i++) db->limits[i] = tavrin3LimitHardMax(i);
  db->limits[TAVRIN_LIMIT_WORKER_THREADS] = 0;
  db->autoCommit = 1;
  db->nextAutovacuum = -1;
  db->mmapSize = tavrin3Config.mmapSize;
  db->maxSorterMmap = tavrin3Config.mmapLimit;
  db->flags = kDefaultOptionFlags;
  db->errorOffset = -1;
  db->lookaside.disableCount = 1;  // until it is set up below
  db->lookaside.slotSize = 0;
  db->encoding = TAVRIN_UTF8;
  tavrin3HashInit(&db->collSeqs);

  char* fileName = nullptr;
  char* errMsg = nullptr;
  tavrin3_vfs* vfs = nullptr;
  if (tavrin3RegisterBuiltinCollations(db) != TAVRIN_OK) tavrin3OomFault(db);
  db->openFlags = flags;
  if (((1u << (flags & 7)) & 0x46) == 0) {
    rc = TAVRIN_MISUSE_BKPT;
    goto done;
  }
  rc = tavrin3ParseUri(vfsName, filename, &flags, &vfs, &fileName, &errMsg);
  if (rc != TAVRIN_OK) {
    if (rc == TAVRIN_NO_MEMORY) tavrin3OomFault(db);
    tavrin3ErrorWithMsg(db, rc, errMsg ? "%s" : nullptr, errMsg);
    tavrin3_free(errMsg);
    goto done;
  }
  db->vfs = vfs;
  db->openFlags = flags;
  db->noSharedCache = (flags & TAVRIN_OPEN_SHARED_CACHE) == 0;
  {
    Btree* main = nullptr;
    const char* openName = (flags & TAVRIN_OPEN_MEMORY) ? ":memory:" : fileName;
    rc = tavrin3BtreeOpen(vfs, openName, db, &main, 0, static_cast<int>(flags | TAVRIN_OPEN_MAIN_DB));
    if (rc != TAVRIN_OK) {
      if (rc == TAVRIN_IO_ERROR_NO_MEMORY) rc = TAVRIN_NO_MEMORY;
      tavrin3Error(db, rc);
      goto done;
    }
    db->databases[kMainDb].btree = main;
    db->databases[kMainDb].schema = tavrin3SchemaGet(db, main);
    if (!db->mallocFailed) db->encoding = db->databases[kMainDb].schema->encoding;
    db->databases[kTempDb].schema = tavrin3SchemaGet(db, nullptr);
  }
  if (db->mallocFailed) {
    rc = TAVRIN_NO_MEMORY;
    goto done;
  }
  db->defaultCollSeq = tavrin3FindCollSeq(db, db->encoding, "BINARY", false);
  db->databases[kMainDb].name = const_cast<char*>("main");
  db->databases[kMainDb].safetyLevel = 3;
  db->databases[kTempDb].name = const_cast<char*>("temp");
  db->databases[kTempDb].safetyLevel = 1;
  db->openState = kDbStateOpen;
  db->fileControlLookup = tavrin3ConnectionFileControlLookup;
  (void)tavrin3LookasideSetup(db, nullptr, tavrin3Config.lookasideSlotSize, tavrin3Config.lookasideSlotCount);
  tavrin3Error(db, TAVRIN_OK);

done:
  tavrin3FreeUriName(fileName);
  if (db->mallocFailed || rc == TAVRIN_NO_MEMORY) {
    tavrin3_mutex_leave(db->mutex);
    db->openState = kDbStateOpen;
    (void)tavrin3_close(db);
    return TAVRIN_NO_MEMORY;
  }
  if (rc != TAVRIN_OK) {
    // The handle comes back so that the message can be read.
    db->openState = kDbStateSick;
    if (db->errCode == TAVRIN_OK) tavrin3Error(db, rc);
  }
  *out = db;
  rc = db->errCode & static_cast<int>(db->errMask);
  tavrin3_mutex_leave(db->mutex);
  return rc;
}

int closeConnection(tavrin3_db* db, bool forceZombie) {
  if (db == nullptr) return TAVRIN_OK;
  if (!tavrin3SafetyCheckSickOrOk(db)) return TAVRIN_MISUSE_BKPT;
  tavrin3_mutex_enter(db->mutex);
  if (db->traceMask & TAVRIN_TRACE_CLOSE && db->traceCallback) {
    db->traceCallback(TAVRIN_TRACE_CLOSE, db->traceArg, db, nullptr);
  }
  if (!forceZombie && db->vdbeList != nullptr) {
    tavrin3ErrorWithMsg(db, TAVRIN_DB_LOCKED, "unable to close due to unfinalized statements or unfinished backups");
    tavrin3_mutex_leave(db->mutex);
    return TAVRIN_DB_LOCKED;
  }
  db->openState = kDbStateZombie;
  tavrin3LeaveMutexAndCloseZombie(db);
  return TAVRIN_OK;
}

}  // namespace

void tavrin3LeaveMutexAndCloseZombie(tavrin3_db* db) {
  if (db->openState != kDbStateZombie || db->vdbeList != nullptr) {
    tavrin3_mutex_leave(db->mutex);
    return;
  }
  closeZombie(db);
}

extern "C" {

int tavrin3_open(const char* filename, tavrin3_db** db) {
  return openDatabase(filename, db, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE, nullptr);
}

int tavrin3_open_v2(const char* filename, tavrin3_db** db, int flags, const char* vfsName) {
  if (db == nullptr) return TAVRIN_MISUSE_BKPT;
  return openDatabase(filename ? filename : "", db, static_cast<unsigned>(flags), vfsName);
}

int tavrin3_open16(const void* filename, tavrin3_db** db) {
  if (db == nullptr) return TAVRIN_MISUSE_BKPT;
  *db = nullptr;
  int rc = tavrin3_initialize();
  if (rc != TAVRIN_OK) return rc;
  static const u16 kEmpty = 0;
  if (filename == nullptr) filename = &kEmpty;
  char* name = tavrin3Utf16to8(nullptr, filename, -1, TAVRIN_UTF16LE);
  if (name == nullptr) return TAVRIN_NO_MEMORY;
  rc = openDatabase(name, db, TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE, nullptr);
  if (rc == TAVRIN_OK && ((*db)->databases[kMainDb].schema->flags & DB_SchemaLoaded) == 0) {
    (*db)->encoding = TAVRIN_UTF16LE;
    (*db)->databases[kMainDb].schema->encoding = TAVRIN_UTF16LE;
  }
  tavrin3_free(name);
  return rc & 0xff;
}

int tavrin3_close(tavrin3_db* db) { return closeConnection(db, false); }

int tavrin3_close_v2(tavrin3_db* db) { return closeConnection(db, true); }

int tavrin3_busy_handler(tavrin3_db* db, int (*callback)(void*, int), void* arg) {
  if (!tavrin3SafetyCheckOk(db)) return TAVRIN_MISUSE_BKPT;
  MutexGuard guard(db->mutex);
  db->busyHandler.callback = callback;
  db->busyHandler.arg = arg;
  db->busyHandler.count = 0;
  db->busyTimeout = 0;
  return TAVRIN_OK;
}

int tavrin3_busy_timeout(tavrin3_db* db, int ms) {
  if (!tavrin3SafetyCheckOk(db)) return TAVRIN_MISUSE_BKPT;
  if (ms > 0) {
    (void)tavrin3_busy_handler(db, sleepingBusyCallback, db);
    db->busyTimeout = ms;
  } else {
    (void)tavrin3_busy_handler(db, nullptr, nullptr);
  }
  return TAVRIN_OK;
}

}  // extern "C"
