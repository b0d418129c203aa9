// The catalog on its own: the affinity rule with its size estimates, and the lookups of tables,
// indexes and databases over a hand-built catalog (temp first, the schema-table aliases, the
// "main" qualifier after a rename), and the lifetime of a table that a statement still holds.
#include "sql/schema.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/connection.h"
#include "core/hash.h"
#include "core/malloc.h"
#include "sql/parse_ctx.h"

namespace {

struct AffinityCase {
  const char* type;  // null: no declared type
  char affinity;
  int size;
};

const AffinityCase kAffinityCases[] = {
    {"VARCHAR(10)", AFF_TEXT, 3},
    {"FLOATING POINT", AFF_INTEGER, 1},  // "poINT" ends in int
    {"BLOBINT", AFF_INTEGER, 1},
    {"CHARINT", AFF_INTEGER, 1},
    {"DOUBLE", AFF_REAL, 1},
    {"STRING", AFF_NUMERIC, 1},
    {nullptr, AFF_BLOB, 1},
    {"INTEGER", AFF_INTEGER, 1},
    {"BLOB", AFF_BLOB, 5},
    {"blob(400)", AFF_BLOB, 101},
    {"TEXT", AFF_TEXT, 5},
    {"CLOB", AFF_TEXT, 5},
    {"NCHAR(2000)", AFF_TEXT, 255},  // capped
    {"CHARACTER", AFF_TEXT, 1},      // no width after "char": the first number found is none
    {"REAL BLOB", AFF_BLOB, 5},      // BLOB overrides REAL
    {"TEXT REAL", AFF_TEXT, 5},      // REAL does not override TEXT
    {"DECIMAL(10,5)", AFF_NUMERIC, 1},
    {"FLOAT", AFF_REAL, 1},
};

TEST(Affinity, FollowsTheRule) {
  for (const AffinityCase& c : kAffinityCases) {
    ColumnDef col{};
    int n = c.type ? static_cast<int>(strlen(c.type)) : 0;
    EXPECT_EQ(tavrin3AffinityType(c.type, n, &col), c.affinity) << (c.type ? c.type : "(none)");
    EXPECT_EQ(col.sizeEstimate, c.size) << (c.type ? c.type : "(none)");
  }
  EXPECT_EQ(tavrin3StandardType("integer", 7), COLTYPE_INTEGER);
  EXPECT_EQ(tavrin3StandardType("INT", 3), COLTYPE_INT);
  EXPECT_EQ(tavrin3StandardType("INTEGERS", 8), COLTYPE_CUSTOM);
  EXPECT_EQ(tavrin3StrIHash("Ab"), static_cast<u8>('a' + 'b'));
}

// A connection record with main, temp and one attached database, each with an empty catalog.
class Catalog : public testing::Test {
 protected:
  void SetUp() override {
    db_.openState = kDbStateOpen;
    db_.errMask = 0xff;
    db_.nDb = 3;
    db_.databases = entries_;
    const char* names[3] = {"main", "temp", "aux"};
    for (int i = 0; i < 3; i++) {
      entries_[i].name = const_cast<char*>(names[i]);
      entries_[i].schema = tavrin3SchemaGet(&db_, nullptr);
      ASSERT_NE(entries_[i].schema, nullptr);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 3; i++) {
      tavrin3SchemaClear(entries_[i].schema);
      tavrin3_free(entries_[i].schema);
    }
    tavrin3Error(&db_, TAVRIN_OK);
  }
  Table* add(int iDb, const char* name) {
    Table* t = static_cast<Table*>(tavrin3MallocZero(sizeof(Table)));
    t->name = static_cast<char*>(tavrin3Malloc(strlen(name) + 1));
    memcpy(t->name, name, strlen(name) + 1);
    t->refCount = 1;
    t->rowidAlias = -1;
    t->schema = entries_[iDb].schema;
    EXPECT_EQ(tavrin3HashInsert(&t->schema->tables, t->name, t), nullptr);
    return t;
  }
  Index* addIndex(Table* t, const char* name) {
    Index* x = static_cast<Index*>(tavrin3MallocZero(sizeof(Index) + strlen(name) + 1));
    x->name = reinterpret_cast<char*>(x + 1);
    memcpy(x->name, name, strlen(name) + 1);
    x->table = t;
    x->schema = t->schema;
    x->next = t->indexes;
    t->indexes = x;
    EXPECT_EQ(tavrin3HashInsert(&t->schema->indexes, x->name, x), nullptr);
    return x;
  }
  tavrin3_db db_{};
  DbEntry entries_[3]{};
};

TEST_F(Catalog, TableLookupOrderAndAliases) {
  Table* mainMaster = add(kMainDb, kSchemaTableName);
  Table* tempMaster = add(kTempDb, kTempSchemaTableName);
  Table* auxMaster = add(2, kSchemaTableName);
  Table* mainT = add(kMainDb, "t");
  Table* tempT = add(kTempDb, "T");
  Table* auxOnly = add(2, "only_aux");
  struct Case {
    const char* name;
    const char* db;
    Table* want;
  };
  const Case cases[] = {
      {"t", nullptr, tempT},  // temp wins over main
      {"t", "main", mainT},
      {"T", "MAIN", mainT},
      {"t", "temp", tempT},
      {"t", "aux", nullptr},
      {"only_aux", nullptr, auxOnly},
      {"t", "nosuch", nullptr},
      {"tavrin_schema", nullptr, mainMaster},
      {"TAVRIN_SCHEMA", "main", mainMaster},
      {"tavrin_schema", "aux", auxMaster},
      {"tavrin_temp_schema", nullptr, tempMaster},
      {"tavrin_master", "temp", tempMaster},
      {"tavrin_schema", "temp", tempMaster},
      {"tavrin_temp_schema", "temp", tempMaster},
      {"tavrin_master", nullptr, mainMaster},
      {"tavrin_other", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavrin3FindTable(&db_, c.name, c.db), c.want) << c.name << " in " << (c.db ? c.db : "(any)");
  }
  // "main" keeps working as a qualifier after the main database was renamed.
  entries_[0].name = const_cast<char*>("renamed");
  EXPECT_EQ(tavrin3FindTable(&db_, "t", "main"), mainT);
  EXPECT_EQ(tavrin3FindTable(&db_, "t", "renamed"), mainT);
  EXPECT_EQ(tavrin3FindDbName(&db_, "main"), 0);
  EXPECT_EQ(tavrin3FindDbName(&db_, "AUX"), 2);
  EXPECT_EQ(tavrin3FindDbName(&db_, "nosuch"), -1);
  Token quoted{"\"au\"\"x\"", 7};
  EXPECT_EQ(tavrin3FindDb(&db_, &quoted), -1);  // dequoted to au"x
  Token aux{"[aux]", 5};
  EXPECT_EQ(tavrin3FindDb(&db_, &aux), 2);
  EXPECT_EQ(tavrin3SchemaToIndex(&db_, entries_[2].schema), 2);
  EXPECT_EQ(tavrin3SchemaToIndex(&db_, nullptr), -1);
}

TEST_F(Catalog, IndexLookupAndMissingTableMessages) {
  Table* mainT = add(kMainDb, "t");
  Table* tempU = add(kTempDb, "u");
  Index* mainIdx = addIndex(mainT, "i");
  Index* tempIdx = addIndex(tempU, "i");
  EXPECT_EQ(tavrin3FindIndex(&db_, "i", nullptr), tempIdx);
  EXPECT_EQ(tavrin3FindIndex(&db_, "I", "main"), mainIdx);
  EXPECT_EQ(tavrin3FindIndex(&db_, "i", "aux"), nullptr);

  // The schemas count as current, so that the lookup does not try to load them.
  db_.schemaFlags |= SCHEMAFLAG_KNOWN_OK;
  struct Case {
    u32 flags;
    const char* name;
    const char* db;
    const char* message;
  };
  const Case cases[] = {
      {0, "nosuch", nullptr, "no such table: nosuch"},
      {0, "nosuch", "aux", "no such table: aux.nosuch"},
      {LOCATE_VIEW, "v", nullptr, "no such view: v"},
      {LOCATE_NOERR, "nosuch", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Parse parse;
    tavrin3ParseInit(&parse, &db_);
    EXPECT_EQ(tavrin3LocateTable(&parse, c.flags, c.name, c.db), nullptr);
    if (c.message) {
      EXPECT_STREQ(parse.errMsg, c.message);
      EXPECT_EQ(parse.checkSchema, 1);
    } else {
      EXPECT_EQ(parse.errMsg, nullptr);
      EXPECT_EQ(parse.nErr, 0);
    }
    tavrin3ParseCleanup(&parse);
  }
  Parse parse;
  tavrin3ParseInit(&parse, &db_);
  EXPECT_EQ(tavrin3LocateTable(&parse, 0, "t", nullptr), mainT);
  tavrin3ParseCleanup(&parse);
}

TEST_F(Catalog, ATableHeldByAStatementOutlivesItsSchema) {
  Table* t = add(kMainDb, "t");
  addIndex(t, "ti");
  t->refCount++;  // a compiled statement points at it
  entries_[0].schema->flags |= DB_SchemaLoaded;
  int generation = entries_[0].schema->generation;
  tavrin3SchemaClear(entries_[0].schema);
  EXPECT_EQ(entries_[0].schema->generation, generation + 1);
  EXPECT_EQ(entries_[0].schema->flags & DB_SchemaLoaded, 0);
  EXPECT_EQ(tavrin3FindTable(&db_, "t", nullptr), nullptr);
  EXPECT_EQ(tavrin3FindIndex(&db_, "ti", nullptr), nullptr);
  ASSERT_EQ(t->refCount, 1u);
  EXPECT_STREQ(t->name, "t");
  tavrin3DeleteTable(nullptr, t);  // the last reference frees it (the leak check sees it)
}

TEST_F(Catalog, ResetsWaitForTheSchemaLock) {
  add(kMainDb, "t");
  entries_[0].schema->flags |= DB_SchemaLoaded;
  db_.schemaLockCount = 1;
  tavrin3ResetOneSchema(&db_, kMainDb);
  EXPECT_NE(entries_[0].schema->flags & DB_ResetWanted, 0);
  EXPECT_NE(tavrin3FindTable(&db_, "t", "main"), nullptr);  // still there while locked
  db_.schemaLockCount = 0;
  tavrin3ResetOneSchema(&db_, kMainDb);
  EXPECT_EQ(entries_[0].schema->flags & (DB_ResetWanted | DB_SchemaLoaded), 0);
  EXPECT_EQ(tavrin3FindTable(&db_, "t", "main"), nullptr);
}

}  // namespace
