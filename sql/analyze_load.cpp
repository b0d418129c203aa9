// Loading the statistics of "tavrin_stat1" into the catalog: the row estimates of tables and
// indexes, the entry widths, and the per-index options "unordered" and "noskipscan".
//
// The rows come from the database file and are not trusted: unknown tables and indexes are
// skipped, numbers saturate instead of overflowing, and decoding stops at the end of the text.
#include "sql/analyze.h"

#include "api/tavrin3.h"
#include "core/connection.h"
#include "core/malloc.h"
#include "core/printf.h"
#include "core/util.h"
#include "sql/build.h"
#include "sql/schema.h"

namespace {

constexpr LogScale kDefaultEstimates[] = {33, 32, 30, 28, 26};

struct LoadContext {
  tavrin3_db* db;
  const char* dbName;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at *z (digits only), saturating at the largest u64; advances *z past it.
u64 readNumber(const char** z) {
  u64 v = 0;
  const char* p = *z;
  for (; isDigit(*p); p++) {
    u64 d = static_cast<u64>(*p - '0');
    v = v > (~u64(0) - d) / 10 ? ~u64(0) : v * 10 + d;
  }
  *z = p;
  return v;
}

// Row callback of "SELECT tbl,idx,stat FROM tavrin_stat1". Always goes on with the next row.
int analysisLoader(void* arg, int argc, char** argv, char**) {
  auto* load = static_cast<LoadContext*>(arg);
  tavrin3_db* db = load->db;
  if (argv == nullptr || argc < 3 || argv[0] == nullptr || argv[2] == nullptr) return 0;
  Table* table = tavrin3FindTable(db, argv[0], load->dbName);
  if (table == nullptr) return 0;
  const char* text = argv[2];
  if (argv[1] == nullptr) {
    // A table without an index that covers every row: its row count alone, which is as much a
    // statistic of the table as the first number of an index row.
    decodeIntArray(text, 1, &table->rowEstimate, nullptr, &table->widthEstimate);
    table->flags |= TF_HASSTAT1;
    return 0;
  }
  Index* index = tavrin3StrICmp(argv[0], argv[1]) == 0 ? tavrin3PrimaryKeyIndex(table)
                                                        : tavrin3FindIndex(db, argv[1], load->dbName);
  if (index == nullptr || index->table != table) return 0;
  decodeIntArray(text, index->keyCount + 1, index->rowEstimates, index, &index->widthEstimate);
  index->hasStat1 = 1;
  if (index->partialWhere == nullptr) {
    table->rowEstimate = index->rowEstimates[0];
    table->flags |= TF_HASSTAT1;
  }
  return 0;
}

// Runs the SELECT of the statistics rows and hands each row to analysisLoader. The statement is
// stepped here rather than through tavrin3_exec: one compiled while a schema loads reports its
// failures only when it is finalized, and running out of memory must not pass for success.
int readStatRows(tavrin3_db* db, const char* sql, LoadContext* load) {
  tavrin3_stmt* stmt = nullptr;
  int rc = tavrin3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != TAVRIN_OK) return rc;
  while (stmt && tavrin3_step(stmt) == TAVRIN_ROW) {
    char* row[3];
    bool complete = true;
    for (int i = 0; i < 3; i++) {
      row[i] = reinterpret_cast<char*>(const_cast<unsigned char*>(tavrin3_column_text(stmt, i)));
      if (row[i] == nullptr && tavrin3_column_type(stmt, i) != TAVRIN_NULL) complete = false;
    }
    if (!complete) {
      tavrin3OomFault(db);
      break;
    }
    analysisLoader(load, 3, row, nullptr);
  }
  rc = tavrin3_finalize(stmt);
  return db->mallocFailed ? TAVRIN_NO_MEMORY : rc;
}

}  // namespace

void decodeIntArray(const char* text, int count, LogScale* estimates, Index* index, LogScale* width) {
  const char* z = text;
  for (int i = 0; i < count && isDigit(*z); i++) {
    estimates[i] = tavrin3LogScale(readNumber(&z));
    if (*z == ' ') z++;
  }
  if (index) {
    index->unordered = 0;
    index->noSkipScan = 0;
  }
  // Option words, each up to the next blank.
  while (*z) {
    if (tavrin3_strglob("unordered*", z) == 0) {
      if (index) index->unordered = 1;
    } else if (tavrin3_strglob("sz=[0-9]*", z) == 0) {
      const char* p = z + 3;
      u64 size = readNumber(&p);
      if (width) *width = tavrin3LogScale(size < 2 ? 2 : size);
    } else if (tavrin3_strglob("noskipscan*", z) == 0) {
      if (index) index->noSkipScan = 1;
    }
    while (*z && *z != ' ') z++;
    while (*z == ' ') z++;
  }
}

void tavrin3DefaultRowEstimates(Index* index) {
  LogScale first = index->table->rowEstimate;
  if (first < 99) first = 99;
  if (index->partialWhere) first = static_cast<LogScale>(first - 10);
  index->rowEstimates[0] = first;
  for (int i = 1; i <= index->keyCount; i++) {
    LogScale x = i <= 5 ? kDefaultEstimates[i - 1] : 23;
    index->rowEstimates[i] = x < first ? x : first;
  }
  if (tavrin3IsUniqueIndex(index)) index->rowEstimates[index->keyCount] = 0;
}

int tavrin3AnalysisLoad(tavrin3_db* db, int iDb) {
  if (iDb < 0 || iDb >= db->nDb) return TAVRIN_OK;
  Schema* schema = db->databases[iDb].schema;
  if (schema == nullptr) return TAVRIN_OK;
  for (HashEntry* e = tavrin3HashFirst(&schema->tables); e; e = tavrin3HashNext(e)) {
    static_cast<Table*>(tavrin3HashData(e))->flags &= ~TF_HASSTAT1;
  }
  for (HashEntry* e = tavrin3HashFirst(&schema->indexes); e; e = tavrin3HashNext(e)) {
    static_cast<Index*>(tavrin3HashData(e))->hasStat1 = 0;
  }

  int rc = TAVRIN_OK;
  LoadContext load = {db, db->databases[iDb].name};
  Table* stat = static_cast<Table*>(tavrin3HashFind(&schema->tables, "tavrin_stat1"));
  if (stat && tavrin3IsOrdinaryTable(stat)) {
    char* sql = tavrin3MPrintf(db, "SELECT tbl,idx,stat FROM %Q.tavrin_stat1", load.dbName);
    if (sql == nullptr) {
      rc = TAVRIN_NO_MEMORY;
    } else {
      // Reading the statistics is the engine's own business, not the application's.
      auto authorizer = db->authorizer;
      db->authorizer = nullptr;
      rc = readStatRows(db, sql, &load);
      db->authorizer = authorizer;
      tavrin3DbFree(db, sql);
    }
  }

  for (HashEntry* e = tavrin3HashFirst(&schema->indexes); e; e = tavrin3HashNext(e)) {
    auto* index = static_cast<Index*>(tavrin3HashData(e));
    if (!index->hasStat1) tavrin3DefaultRowEstimates(index);
  }
  if (rc == TAVRIN_NO_MEMORY || db->mallocFailed) {
    tavrin3OomFault(db);
    return TAVRIN_NO_MEMORY;
  }
  // A damaged or unreadable statistics table leaves the defaults in place.
  return TAVRIN_OK;
}
