// Helper of the SELECT and planner tests and benchmarks: a connection on which tables and indexes are made
// without running CREATE statements (a B-tree and a schema-table row each), rows as text, and the
// EXPLAIN QUERY PLAN tree as indented text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "api/tavrin3.h"
#include "btree/btree.h"
#include "core/connection.h"
#include "core/malloc.h"
#include "sql/schema.h"

namespace where_test {

class Conn {
 public:
  Conn() {
    if (tavrin3_open(":memory:", &db_) != TAVRIN_OK) lastError = "cannot open";
    // No lookaside: objects cached on catalog entries during compilation (view columns, index
    // affinity strings) are then never in slots that the catalog's cleanup cannot free.
    tavrin3_db_config(db_, TAVRIN_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
  }
  ~Conn() { tavrin3_close(db_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  tavrin3_db* db() { return db_; }
  std::string lastError;  // why the last create() failed

  int exec(const std::string& sql, std::string* err = nullptr) {
    refresh();
    char* msg = nullptr;
    int rc = tavrin3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (err) *err = msg ? msg : "";
    tavrin3_free(msg);
    return rc;
  }

  // CREATE TABLE / CREATE INDEX: a B-tree made here and the statement loaded into the catalog as
  // schema loading does; the schema table itself is not written. An index starts empty: make it
  // before its table has rows (INSERT then keeps it up to date).
  bool create(const std::string& sql) {
    bool isIndex = sql.find("INDEX") != std::string::npos;
    bool isView = sql.find("CREATE VIEW") == 0;
    refresh();
    Btree* bt = db_->databases[kMainDb].btree;
    if (!bt) return false;
    Pgno root = 0;
    if (!isView) {
      if (tavrin3BtreeBeginTrans(bt, 1, nullptr) != TAVRIN_OK) return false;
      bool withoutRowid = sql.find("WITHOUT ROWID") != std::string::npos;
      int rc = tavrin3BtreeCreateTable(bt, &root, isIndex || withoutRowid ? BTREE_BLOBKEY : BTREE_INTKEY);
      if (tavrin3BtreeCommit(bt) != TAVRIN_OK || rc != TAVRIN_OK) return false;
    }
    // Object and table names: the word after TABLE/INDEX, and the word after ON.
    auto wordAfter = [&](const std::string& key) {
      size_t at = sql.find(key);
      if (at == std::string::npos) return std::string();
      at += key.size();
      while (at < sql.size() && sql[at] == ' ') at++;
      size_t end = at;
      while (end < sql.size() && (isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) end++;
      return sql.substr(at, end - at);
    };
    Entry e{isView ? "view" : isIndex ? "index" : "table", wordAfter(isView ? "VIEW" : isIndex ? "INDEX" : "TABLE"), "",
            std::to_string(root), sql};
    e.table = isIndex ? wordAfter(" ON") : e.name;
    if (!isIndex) {
      entries_.push_back(e);
      return load(entries_.back());
    }
    // An index on a table with rows: the table moves to a fresh B-tree and its rows are inserted
    // again, so that the new index receives them.
    std::string err;
    bool hasRowid = true;
    std::vector<std::string> rows = literalRows("SELECT rowid, * FROM " + e.table, &err);
    if (!err.empty()) {
      hasRowid = false;
      rows = literalRows("SELECT * FROM " + e.table, &err);
    }
    if (!err.empty()) return false;
    if (!rows.empty()) {
      Pgno fresh = 0;
      if (tavrin3BtreeBeginTrans(bt, 1, nullptr) != TAVRIN_OK) return false;
      int rc = tavrin3BtreeCreateTable(bt, &fresh, hasRowid ? BTREE_INTKEY : BTREE_BLOBKEY);
      if (tavrin3BtreeCommit(bt) != TAVRIN_OK || rc != TAVRIN_OK) return false;
      for (Entry& other : entries_) {
        if (other.type == "table" && other.name == e.table) other.root = std::to_string(fresh);
      }
      // The indexes made before start empty again as well.
      for (Entry& other : entries_) {
        if (other.type != "index" || other.table != e.table) continue;
        Pgno r = 0;
        if (tavrin3BtreeBeginTrans(bt, 1, nullptr) != TAVRIN_OK) return false;
        rc = tavrin3BtreeCreateTable(bt, &r, BTREE_BLOBKEY);
        if (tavrin3BtreeCommit(bt) != TAVRIN_OK || rc != TAVRIN_OK) return false;
        other.root = std::to_string(r);
      }
    }
    entries_.push_back(e);
    refresh();
    for (const std::string& values : rows) {
      std::string insert = hasRowid ? "INSERT INTO " + e.table + " VALUES(" + values.substr(values.find(',') + 1) + ")"
                                    : "INSERT INTO " + e.table + " VALUES(" + values + ")";
      if (hasRowid) {
        // Keep the rowid: name it explicitly in front of the table's columns.
        std::string cols = columnList(e.table);
        insert = "INSERT INTO " + e.table + "(rowid" + (cols.empty() ? "" : ", " + cols) + ") VALUES(" + values + ")";
      }
      if (exec(insert, &err) != TAVRIN_OK) {
        lastError = insert + ": " + err;
        return false;
      }
    }
    return true;
  }

  // Each row as a list of SQL literals ("1, 'a', NULL").
  std::vector<std::string> literalRows(const std::string& sql, std::string* error) {
    std::vector<std::string> out;
    refresh();
    tavrin3_stmt* stmt = nullptr;
    error->clear();
    if (tavrin3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) {
      *error = tavrin3_errmsg(db_);
      return out;
    }
    while (tavrin3_step(stmt) == TAVRIN_ROW) {
      std::string row;
      for (int i = 0; i < tavrin3_column_count(stmt); i++) {
        if (i) row += ", ";
        switch (tavrin3_column_type(stmt, i)) {
          case TAVRIN_INTEGER: row += std::to_string(tavrin3_column_int64(stmt, i)); break;
          case TAVRIN_FLOAT: {
            char buf[40];
            snprintf(buf, sizeof buf, "%.17g", tavrin3_column_double(stmt, i));
            row += std::string(buf) + (std::string(buf).find_first_of(".e") == std::string::npos ? ".0" : "");
            break;
          }
          case TAVRIN_NULL: row += "NULL"; break;
          default: {
            std::string text = reinterpret_cast<const char*>(tavrin3_column_text(stmt, i));
            std::string quoted = "'";
            for (char ch : text) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
            row += quoted + "'";
          }
        }
      }
      out.push_back(row);
    }
    tavrin3_finalize(stmt);
    return out;
  }

  // The table's column names, comma separated.
  std::string columnList(const std::string& table) {
    tavrin3_stmt* stmt = nullptr;
    std::string out;
    std::string sql = "SELECT * FROM " + table + " LIMIT 0";
    if (tavrin3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) return out;
    for (int i = 0; i < tavrin3_column_count(stmt); i++) out += (i ? ", " : "") + std::string(tavrin3_column_name(stmt, i));
    tavrin3_finalize(stmt);
    return out;
  }

  // The values of each row (NULL for null); *error receives the message of a failure.
  std::vector<std::vector<std::string>> values(const std::string& sql, std::string* error) {
    std::vector<std::vector<std::string>> out;
    refresh();
    tavrin3_stmt* stmt = nullptr;
    error->clear();
    if (tavrin3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) {
      *error = tavrin3_errmsg(db_);
      return out;
    }
    int rc;
    while ((rc = tavrin3_step(stmt)) == TAVRIN_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < tavrin3_column_count(stmt); i++) {
        const unsigned char* t = tavrin3_column_text(stmt, i);
        row.push_back(t ? (*t ? reinterpret_cast<const char*>(t) : "(empty)") : "NULL");
      }
      out.push_back(row);
    }
    if (rc != TAVRIN_DONE) *error = tavrin3_errmsg(db_);
    tavrin3_finalize(stmt);
    return out;
  }

  // Rows as "v1|v2|..." (NULL for null), or "error: <message>".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    refresh();
    tavrin3_stmt* stmt = nullptr;
    if (tavrin3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) {
      out.push_back(std::string("error: ") + tavrin3_errmsg(db_));
      return out;
    }
    int rc;
    while ((rc = tavrin3_step(stmt)) == TAVRIN_ROW) {
      std::string row;
      for (int i = 0; i < tavrin3_column_count(stmt); i++) {
        const unsigned char* t = tavrin3_column_text(stmt, i);
        row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(row);
    }
    if (rc != TAVRIN_DONE) out.push_back(std::string("error: ") + tavrin3_errmsg(db_));
    tavrin3_finalize(stmt);
    return out;
  }

  // The detail column of EXPLAIN QUERY PLAN, one line per row, indented by depth.
  std::string plan(const std::string& sql) {
    refresh();
    tavrin3_stmt* stmt = nullptr;
    std::string q = "EXPLAIN QUERY PLAN " + sql;
    if (tavrin3_prepare_v2(db_, q.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) {
      return std::string("error: ") + tavrin3_errmsg(db_);
    }
    std::vector<std::pair<int, int>> ids;
    std::string out;
    while (tavrin3_step(stmt) == TAVRIN_ROW) {
      int id = tavrin3_column_int(stmt, 0);
      int parent = tavrin3_column_int(stmt, 1);
      int depth = 0;
      for (auto& [i, d] : ids) {
        if (i == parent) depth = d + 1;
      }
      ids.emplace_back(id, depth);
      out += std::string(2 * depth, ' ') + reinterpret_cast<const char*>(tavrin3_column_text(stmt, 3)) + "\n";
    }
    tavrin3_finalize(stmt);
    return out;
  }

 private:
  tavrin3_db* db_ = nullptr;
  struct Entry {
    std::string type, name, table, root, sql;
  };
  std::vector<Entry> entries_;

  bool load(Entry& e) {
    char* argv[5] = {e.type.data(), e.name.data(), e.table.data(), e.root.data(), e.sql.data()};
    char* msg = nullptr;
    SchemaInitContext ctx{db_, &msg, kMainDb, 0, 0, 0, 0};
    db_->init.busy = 1;
    tavrin3LookasideDisable(db_);  // catalog objects never live in lookaside slots
    tavrin3InitCallback(&ctx, 5, argv, nullptr);
    tavrin3LookasideEnable(db_);
    db_->init.busy = 0;
    if (msg) lastError = e.sql + ": " + msg;
    tavrin3_free(msg);
    return ctx.rc == TAVRIN_OK;
  }

  // The tables made here are in no schema row: before each statement the catalog is loaded
  // again and they are added back, so that no catalog reset in between loses them.
  void refresh() {
    tavrin3ResetAllSchemasOfConnection(db_);
    tavrin3_stmt* stmt = nullptr;
    if (tavrin3_prepare_v2(db_, "SELECT 1 FROM tavrin_master LIMIT 0", -1, &stmt, nullptr) == TAVRIN_OK) {
      tavrin3_finalize(stmt);
    }
    for (Entry& e : entries_) load(e);
  }
};

}  // namespace where_test
