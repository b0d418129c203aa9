// tavrin: the interactive shell. It opens a database through the public C interface and runs
// SQL and dot commands from the terminal, from a piped script, or from its arguments.
//
//   tavrin [options] [FILE] [SQL...]
//
// Without FILE the database is in memory. With SQL arguments each is run and the shell exits.
// With standard input that is not a terminal the script is run; each error is reported as
// "Error: near line N: message", and -bail stops at the first one with a non-zero status.
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <editline/readline.h>

#include "csv.h"
#include "output.h"
#include "tavrin3.h"

namespace shell {
namespace {

double realSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

void cpuSeconds(double* user, double* sys) {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  *user = (double)r.ru_utime.tv_sec + (double)r.ru_utime.tv_usec / 1e6;
  *sys = (double)r.ru_stime.tv_sec + (double)r.ru_stime.tv_usec / 1e6;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string quoteIdent(const std::string& name) { return quoteIdentifier(name); }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

// LIKE-style pattern of the listing commands: % any run, _ one character, ASCII case folded.
bool likeMatch(const char* pat, const char* s) {
  for (; *pat; pat++) {
    if (*pat == '%') {
      while (pat[1] == '%') pat++;
      if (!pat[1]) return true;
      for (const char* t = s; *t; t++) {
        if (likeMatch(pat + 1, t)) return true;
      }
      return false;
    }
    if (!*s) return false;
    if (*pat != '_' && lowerAscii(*pat) != lowerAscii(*s)) return false;
    s++;
  }
  return *s == 0;
}

// Splits a dot-command line into words; "double" and 'single' quotes group words.
std::vector<std::string> splitArgs(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace((unsigned char)line[i])) i++;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"' || line[i] == '\'') {
      char q = line[i++];
      while (i < line.size() && line[i] != q) {
        if (q == '"' && line[i] == '\\' && i + 1 < line.size()) {
          char e = line[++i];
          w += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          w += line[i];
        }
        i++;
      }
      i++;
    } else {
      while (i < line.size() && !isspace((unsigned char)line[i])) w += line[i++];
    }
    out.push_back(w);
  }
  return out;
}

struct DotCommand {
  const char* name;
  const char* usage;
  const char* help;
};

constexpr DotCommand kCommands[] = {
    {"bail", ".bail on|off", "Stop after hitting an error"},
    {"changes", ".changes on|off", "Show the number of rows changed by each statement"},
    {"dump", ".dump ?TABLE?", "Render the database (or one table) as SQL"},
    {"echo", ".echo on|off", "Print each command before running it"},
    {"eqp", ".eqp on|off", "Show the query plan of each statement before its rows"},
    {"exit", ".exit ?CODE?", "Exit the shell"},
    {"headers", ".headers on|off", "Show column names in the output"},
    {"help", ".help ?COMMAND?", "Show this help, or the help of one command"},
    {"import", ".import FILE TABLE", "Import CSV data from FILE into TABLE"},
    {"indexes", ".indexes ?TABLE?", "List the indexes (of tables matching TABLE)"},
    {"mode", ".mode MODE ?TABLE?",
     "Set the output mode: list csv tabs column table box markdown json line quote insert"},
    {"nullvalue", ".nullvalue TEXT", "Show TEXT in place of NULL values"},
    {"once", ".once FILE", "Send the output of the next statement only to FILE"},
    {"open", ".open ?FILE?", "Close this database and open FILE (in memory without FILE)"},
    {"output", ".output ?FILE?", "Send output to FILE, or back to the terminal without FILE"},
    {"quit", ".quit", "Exit the shell"},
    {"read", ".read FILE", "Run the SQL and commands of FILE"},
    {"schema", ".schema ?PATTERN?", "Show the CREATE statements (of objects matching PATTERN)"},
    {"separator", ".separator COL ?ROW?", "Set the column and row separators of list mode"},
    {"tables", ".tables ?PATTERN?", "List the tables and views (matching PATTERN)"},
    {"timer", ".timer on|off", "Show the real and CPU time of each statement"},
    {"width", ".width NUM ...", "Set the column widths of the column modes (0 = automatic)"},
};

class Shell;
Shell* gShell = nullptr;

class Shell {
 public:
  ~Shell() { closeDb(); }

  bool openDb(const std::string& name, bool readOnly) {
    closeDb();
    int flags = readOnly ? TAVRIN_OPEN_READ_ONLY : (TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE);
    flags |= TAVRIN_OPEN_URI;
    int rc = tavrin3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc != TAVRIN_OK) {
      fprintf(stderr, "Error: unable to open database \"%s\": %s\n", name.c_str(),
              db_ ? tavrin3_errmsg(db_) : tavrin3_errstr(rc));
      tavrin3_close_v2(db_);
      db_ = nullptr;
      return false;
    }
    dbName_ = name;
    tavrin3_progress_handler(db_, 1000, progressCallback, this);
    return true;
  }

  void closeDb() {
    if (db_) tavrin3_close_v2(db_);
    db_ = nullptr;
  }

  Settings settings;
  bool bail = false;
  bool echo = false;
  bool eqp = false;
  bool timer = false;
  bool changes = false;
  bool interactive = false;
  int errors = 0;
  bool quit = false;
  int exitCode = 0;

  // Runs every statement of `sql`; `line` is the input line of its first character (0 when the
  // text came from the command line). Returns false if a statement failed.
  bool runSql(const std::string& sql, int line);
  // Runs a dot command line. Returns false on an error.
  bool runDot(const std::string& line, int lineNo);
  // Reads SQL and dot commands from `in` until its end (or .quit). With a prompt, reads through
  // the line editor. Returns false if anything failed (and bail is on).
  bool process(FILE* in, bool prompt);

  void interrupt() {
    if (running_ && db_) tavrin3_interrupt(db_);
  }
  bool running() const { return running_; }

 private:
  FILE* out() const { return out_ ? out_ : stdout; }
  void error(int line, const std::string& msg) {
    errors++;
    if (line > 0) fprintf(stderr, "Error: near line %d: %s\n", line, msg.c_str());
    else fprintf(stderr, "Error: %s\n", msg.c_str());
  }
  bool usage(const std::string& name, int line);
  bool runStatement(tavrin3_stmt* stmt, int line, const char* text, size_t len);
  void showPlan(tavrin3_stmt* stmt);
  bool queryRows(const std::string& sql, std::vector<std::vector<std::string>>* rows);
  bool cmdDump(const std::vector<std::string>& args, int line);
  bool dumpTable(const std::string& table, const std::string& sql);
  bool cmdImport(const std::vector<std::string>& args, int line);
  bool cmdTables(const std::vector<std::string>& args, int line, bool indexes);
  bool cmdSchema(const std::vector<std::string>& args, int line);
  bool setOutput(const std::string& file, bool once, int line);
  void endOnce() {
    if (once_) {
      if (out_) fclose(out_);
      out_ = nullptr;
      once_ = false;
    }
  }
  static int progressCallback(void* arg);

  tavrin3_db* db_ = nullptr;
  std::string dbName_;
  FILE* out_ = nullptr;
  bool once_ = false;
  volatile bool running_ = false;
  double statementStart_ = 0;
  double lastProgress_ = 0;
  bool progressShown_ = false;
};

int Shell::progressCallback(void* arg) {
  Shell* self = (Shell*)arg;
  if (!isatty(2) || !isatty(1) || self->out_ != nullptr) return 0;
  double now = realSeconds();
  double elapsed = now - self->statementStart_;
  if (elapsed < 1.0 || now - self->lastProgress_ < 0.25) return 0;
  self->lastProgress_ = now;
  self->progressShown_ = true;
  fprintf(stderr, "\r-- running for %.0f s (Ctrl-C to interrupt)", elapsed);
  fflush(stderr);
  return 0;
}

bool Shell::usage(const std::string& name, int line) {
  for (const DotCommand& c : kCommands) {
    if (name == c.name) {
      error(line, std::string("invalid arguments. Usage: ") + c.usage);
      return false;
    }
  }
  error(line, "unknown command or invalid arguments: \"" + name + "\". Enter \".help\" for help");
  return false;
}

void Shell::showPlan(tavrin3_stmt* stmt) {
  const char* sql = tavrin3_sql(stmt);
  if (!sql || tavrin3_stmt_isexplain(stmt)) return;
  std::string text = std::string("EXPLAIN QUERY PLAN ") + sql;
  tavrin3_stmt* plan = nullptr;
  if (tavrin3_prepare_v2(db_, text.c_str(), -1, &plan, nullptr) != TAVRIN_OK || !plan) return;
  struct Node {
    int id, parent;
    std::string detail;
  };
  std::vector<Node> nodes;
  while (tavrin3_step(plan) == TAVRIN_ROW) {
    const unsigned char* d = tavrin3_column_text(plan, 3);
    nodes.push_back({tavrin3_column_int(plan, 0), tavrin3_column_int(plan, 1), d ? (const char*)d : ""});
  }
  tavrin3_finalize(plan);
  if (nodes.empty()) return;
  fputs("QUERY PLAN\n", out());
  // Children of each node in their order, drawn as an indented tree.
  auto draw = [&](auto& self, int parent, const std::string& prefix) -> void {
    std::vector<const Node*> kids;
    for (auto& n : nodes) {
      if (n.parent == parent) kids.push_back(&n);
    }
    for (size_t i = 0; i < kids.size(); i++) {
      bool last = i + 1 == kids.size();
      fprintf(out(), "%s%s%s\n", prefix.c_str(), last ? "`--" : "|--", kids[i]->detail.c_str());
      if (kids[i]->id != parent) self(self, kids[i]->id, prefix + (last ? "   " : "|  "));
    }
  };
  draw(draw, 0, "");
}

bool Shell::runStatement(tavrin3_stmt* stmt, int line, const char* text, size_t len) {
  if (echo) fprintf(out(), "%.*s\n", (int)len, text);
  if (eqp) showPlan(stmt);
  double real0 = realSeconds(), user0, sys0;
  cpuSeconds(&user0, &sys0);
  statementStart_ = real0;
  lastProgress_ = 0;
  progressShown_ = false;
  Printer printer(out(), settings);
  printer.begin(stmt);
  running_ = true;
  int rc;
  while ((rc = tavrin3_step(stmt)) == TAVRIN_ROW) printer.row(stmt);
  running_ = false;
  printer.finish();
  if (progressShown_) fputs("\r\033[K", stderr);
  bool ok = rc == TAVRIN_DONE;
  std::string msg = ok ? "" : tavrin3_errmsg(db_);
  if (tavrin3_finalize(stmt) != TAVRIN_OK && ok) {
    ok = false;
    msg = tavrin3_errmsg(db_);
  }
  if (!ok) error(line, msg);
  if (timer) {
    double user1, sys1;
    cpuSeconds(&user1, &sys1);
    fprintf(out(), "Run Time: real %.3f user %.6f sys %.6f\n", realSeconds() - real0, user1 - user0,
            sys1 - sys0);
  }
  if (changes && ok) {
    fprintf(out(), "changes: %d   total_changes: %lld\n", tavrin3_changes(db_),
            (long long)tavrin3_total_changes(db_));
  }
  fflush(out());
  return ok;
}

bool Shell::runSql(const std::string& sql, int line) {
  if (!db_) {
    error(line, "no database is open");
    return false;
  }
  const char* start = sql.c_str();
  const char* rest = start;
  bool ok = true;
  while (*rest) {
    while (*rest && isspace((unsigned char)*rest)) rest++;
    if (!*rest) break;
    int stmtLine = line;
    if (line > 0) {
      for (const char* p = start; p < rest; p++) stmtLine += *p == '\n';
    }
    tavrin3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (tavrin3_prepare_v2(db_, rest, -1, &stmt, &tail) != TAVRIN_OK) {
      error(stmtLine, tavrin3_errmsg(db_));
      ok = false;
      break;
    }
    if (stmt && !runStatement(stmt, stmtLine, rest, (size_t)(tail - rest))) {
      ok = false;
      if (bail) break;  // without bail the next statement of the text still runs
    }
    if (!tail || tail == rest) break;
    rest = tail;
  }
  endOnce();
  return ok;
}

bool Shell::queryRows(const std::string& sql, std::vector<std::vector<std::string>>* rows) {
  tavrin3_stmt* stmt = nullptr;
  if (tavrin3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) return false;
  int n = tavrin3_column_count(stmt);
  int rc;
  while ((rc = tavrin3_step(stmt)) == TAVRIN_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < n; i++) {
      const unsigned char* t = tavrin3_column_text(stmt, i);
      row.push_back(t ? (const char*)t : "");
    }
    rows->push_back(row);
  }
  return tavrin3_finalize(stmt) == TAVRIN_OK && rc == TAVRIN_DONE;
}

bool Shell::cmdTables(const std::vector<std::string>& args, int line, bool indexes) {
  if (args.size() > 2) return usage(args[0], line);
  std::string pattern = args.size() == 2 ? args[1] : "%";
  std::vector<std::vector<std::string>> rows;
  std::string sql = indexes ? "SELECT name, tbl_name FROM tavrin_schema WHERE type = 'index'"
                            : "SELECT name, name FROM tavrin_schema WHERE type IN ('table', 'view')";
  if (!queryRows(sql, &rows)) {
    error(line, tavrin3_errmsg(db_));
    return false;
  }
  std::vector<std::string> names;
  for (auto& r : rows) {
    if (!indexes && r[0].compare(0, 7, "tavrin_") == 0) continue;
    if (likeMatch(pattern.c_str(), r[1].c_str())) names.push_back(r[0]);
  }
  std::sort(names.begin(), names.end());
  size_t width = 0;
  for (auto& n : names) width = std::max(width, (size_t)displayWidth(n));
  size_t perLine = indexes ? 1 : std::max<size_t>(1, 80 / (width + 2));
  size_t rowsOut = (names.size() + perLine - 1) / perLine;
  for (size_t r = 0; r < rowsOut; r++) {
    std::string text;
    for (size_t c = 0; c < perLine; c++) {
      size_t i = c * rowsOut + r;
      if (i >= names.size()) break;
      std::string cell = names[i];
      if (c + 1 < perLine && (c + 1) * rowsOut + r < names.size()) {
        cell += std::string(width + 2 - displayWidth(cell), ' ');
      }
      text += cell;
    }
    fprintf(out(), "%s\n", text.c_str());
  }
  endOnce();
  return true;
}

bool Shell::cmdSchema(const std::vector<std::string>& args, int line) {
  if (args.size() > 2) return usage(args[0], line);
  std::string pattern = args.size() == 2 ? args[1] : "%";
  std::vector<std::vector<std::string>> rows;
  if (!queryRows("SELECT name, tbl_name, sql FROM tavrin_schema WHERE sql IS NOT NULL ORDER BY rowid",
                 &rows)) {
    error(line, tavrin3_errmsg(db_));
    return false;
  }
  for (auto& r : rows) {
    if (likeMatch(pattern.c_str(), r[0].c_str()) || likeMatch(pattern.c_str(), r[1].c_str())) {
      fprintf(out(), "%s;\n", r[2].c_str());
    }
  }
  endOnce();
  return true;
}

bool Shell::dumpTable(const std::string& table, const std::string& createSql) {
  bool sequence = table == "tavrin_sequence";
  if (sequence) {
    fputs("DELETE FROM tavrin_sequence;\n", out());
  } else {
    fprintf(out(), "%s;\n", createSql.c_str());
  }
  // Rows keep their rowids: the rowid is written unless a column already holds it (the result
  // column of "rowid" is then named after that column) or the table has none.
  std::string q = quoteIdent(table);
  tavrin3_stmt* stmt = nullptr;
  bool withRowid = false;
  if (tavrin3_prepare_v2(db_, ("SELECT rowid, * FROM " + q).c_str(), -1, &stmt, nullptr) == TAVRIN_OK &&
      stmt) {
    const char* first = tavrin3_column_name(stmt, 0);
    withRowid = first && tavrin3_stricmp(first, "rowid") == 0;
    for (int i = 1; withRowid && i < tavrin3_column_count(stmt); i++) {
      const char* name = tavrin3_column_name(stmt, i);
      if (name && tavrin3_stricmp(name, "rowid") == 0) withRowid = false;
    }
    if (!withRowid) {
      tavrin3_finalize(stmt);
      stmt = nullptr;
    }
  } else {
    tavrin3_finalize(stmt);
    stmt = nullptr;
  }
  if (!stmt && tavrin3_prepare_v2(db_, ("SELECT * FROM " + q).c_str(), -1, &stmt, nullptr) != TAVRIN_OK) {
    return false;
  }
  int n = tavrin3_column_count(stmt);
  std::string head = "INSERT INTO " + q;
  if (withRowid) {
    head += "(rowid";
    for (int i = 1; i < n; i++) {
      head += ',';
      head += quoteIdent(tavrin3_column_name(stmt, i));
    }
    head += ")";
  }
  head += " VALUES(";
  int rc;
  while ((rc = tavrin3_step(stmt)) == TAVRIN_ROW) {
    std::string row = head;
    for (int i = 0; i < n; i++) {
      if (i) row += ",";
      row += sqlLiteral(stmt, i);
    }
    row += ");\n";
    fwrite(row.data(), 1, row.size(), out());
  }
  return tavrin3_finalize(stmt) == TAVRIN_OK && rc == TAVRIN_DONE;
}

bool Shell::cmdDump(const std::vector<std::string>& args, int line) {
  if (args.size() > 2) return usage(args[0], line);
  std::vector<std::vector<std::string>> rows;
  if (!queryRows("SELECT type, name, tbl_name, sql FROM tavrin_schema WHERE sql IS NOT NULL ORDER BY rowid",
                 &rows)) {
    error(line, tavrin3_errmsg(db_));
    return false;
  }
  auto wanted = [&](const std::string& tbl) {
    return args.size() < 2 || likeMatch(args[1].c_str(), tbl.c_str());
  };
  fputs("BEGIN TRANSACTION;\n", out());
  bool ok = true;
  bool sequence = false;
  for (auto& r : rows) {
    if (r[0] != "table" || !wanted(r[2])) continue;
    if (r[1] == "tavrin_sequence") {
      sequence = true;
      continue;
    }
    if (r[1].compare(0, 7, "tavrin_") == 0) continue;
    ok = dumpTable(r[1], r[3]) && ok;
  }
  if (sequence) ok = dumpTable("tavrin_sequence", "") && ok;
  for (auto& r : rows) {
    if (r[0] == "table" || !wanted(r[2]) || r[1].compare(0, 7, "tavrin_") == 0) continue;
    fprintf(out(), "%s;\n", r[3].c_str());
  }
  fputs(ok ? "COMMIT;\n" : "ROLLBACK; -- due to errors\n", out());
  if (!ok) error(line, tavrin3_errmsg(db_));
  endOnce();
  return ok;
}

bool Shell::cmdImport(const std::vector<std::string>& args, int line) {
  if (args.size() != 3) return usage(args[0], line);
  const std::string& file = args[1];
  const std::string& table = args[2];
  FILE* in = fopen(file.c_str(), "rb");
  if (!in) {
    error(line, "cannot open \"" + file + "\"");
    return false;
  }
  char sep = settings.mode == Mode::Tabs ? '\t' : ',';
  CsvReader csv(in, sep);
  std::vector<std::string> fields;
  std::string why;
  auto fail = [&](const std::string& msg) {
    fclose(in);
    runSql("ROLLBACK", 0);
    error(line, msg);
    return false;
  };
  if (!runSql("BEGIN", 0)) {
    fclose(in);
    return false;
  }
  // An existing table takes every row; a new one is named by the first row.
  std::string lookup = "SELECT count(*) FROM " + quoteIdent(table) + " WHERE 0";
  tavrin3_stmt* check = nullptr;
  bool tableExists = tavrin3_prepare_v2(db_, lookup.c_str(), -1, &check, nullptr) == TAVRIN_OK;
  tavrin3_finalize(check);
  int columns = 0;
  if (!tableExists) {
    int r;
    do {
      r = csv.next(&fields, &why);
    } while (r == 1 && fields.size() == 1 && fields[0].empty());
    if (r == 0) return fail(file + ": empty file");
    if (r < 0) return fail(file + ":" + std::to_string(csv.line()) + ": " + why);
    std::string create = "CREATE TABLE " + quoteIdent(table) + "(";
    for (size_t i = 0; i < fields.size(); i++) {
      create += (i ? ", " : "") + quoteIdent(fields[i]) + " TEXT";
    }
    create += ")";
    if (!runSql(create, 0)) return fail("cannot create table " + table);
    columns = (int)fields.size();
  } else {
    tavrin3_stmt* cols = nullptr;
    if (tavrin3_prepare_v2(db_, ("SELECT * FROM " + quoteIdent(table)).c_str(), -1, &cols, nullptr) ==
        TAVRIN_OK) {
      columns = tavrin3_column_count(cols);
    }
    tavrin3_finalize(cols);
  }
  std::string insert = "INSERT INTO " + quoteIdent(table) + " VALUES(";
  for (int i = 0; i < columns; i++) insert += i ? ",?" : "?";
  insert += ")";
  tavrin3_stmt* stmt = nullptr;
  if (tavrin3_prepare_v2(db_, insert.c_str(), -1, &stmt, nullptr) != TAVRIN_OK) {
    return fail(tavrin3_errmsg(db_));
  }
  long long imported = 0;
  for (;;) {
    int r = csv.next(&fields, &why);
    if (r == 0) break;
    if (r < 0) {
      tavrin3_finalize(stmt);
      return fail(file + ":" + std::to_string(csv.line()) + ": " + why);
    }
    if (fields.size() == 1 && fields[0].empty()) continue;  // a blank line
    if ((int)fields.size() != columns) {
      tavrin3_finalize(stmt);
      return fail(file + ":" + std::to_string(csv.line()) + ": expected " + std::to_string(columns) +
                  " columns but found " + std::to_string(fields.size()));
    }
    for (int i = 0; i < columns; i++) {
      tavrin3_bind_text(stmt, i + 1, fields[i].data(), (int)fields[i].size(), TAVRIN_TRANSIENT);
    }
    int rc = tavrin3_step(stmt);
    if (rc != TAVRIN_DONE) {
      std::string msg = tavrin3_errmsg(db_);
      tavrin3_finalize(stmt);
      return fail(file + ":" + std::to_string(csv.line()) + ": " + msg);
    }
    tavrin3_reset(stmt);
    imported++;
  }
  tavrin3_finalize(stmt);
  fclose(in);
  if (!runSql("COMMIT", 0)) {
    runSql("ROLLBACK", 0);
    return false;
  }
  return true;
}

bool Shell::setOutput(const std::string& file, bool once, int line) {
  if (out_) fclose(out_);
  out_ = nullptr;
  once_ = false;
  if (file.empty() || file == "stdout") return true;
  out_ = fopen(file.c_str(), "w");
  if (!out_) {
    error(line, "cannot open \"" + file + "\"");
    return false;
  }
  once_ = once;
  return true;
}

bool parseBool(const std::string& s, bool* out) {
  std::string l;
  for (char c : s) l += lowerAscii(c);
  if (l == "on" || l == "1" || l == "yes" || l == "true") {
    *out = true;
    return true;
  }
  if (l == "off" || l == "0" || l == "no" || l == "false") {
    *out = false;
    return true;
  }
  return false;
}

bool Shell::runDot(const std::string& text, int line) {
  std::vector<std::string> args = splitArgs(trim(text).substr(1));
  if (args.empty()) return usage("", line);
  const std::string& cmd = args[0];
  auto onOff = [&](bool* flag) {
    if (args.size() != 2 || !parseBool(args[1], flag)) return usage(cmd, line);
    return true;
  };
  if (cmd == "bail") return onOff(&bail);
  if (cmd == "echo") return onOff(&echo);
  if (cmd == "eqp") return onOff(&eqp);
  if (cmd == "timer") return onOff(&timer);
  if (cmd == "changes") return onOff(&changes);
  if (cmd == "headers" || cmd == "header") return onOff(&settings.headers);
  if (cmd == "quit" || cmd == "exit") {
    if (args.size() > 2 || (cmd == "quit" && args.size() > 1)) return usage(cmd, line);
    quit = true;
    if (args.size() == 2) exitCode = atoi(args[1].c_str());
    return true;
  }
  if (cmd == "help") {
    for (const DotCommand& c : kCommands) {
      if (args.size() > 1 && args[1] != c.name) continue;
      fprintf(out(), "%-22s %s\n", c.usage, c.help);
    }
    return true;
  }
  if (cmd == "mode") {
    Mode m;
    if (args.size() < 2 || args.size() > 3 || !parseMode(args[1], &m)) {
      if (args.size() == 1) {
        fprintf(out(), "current output mode: %s\n", modeName(settings.mode));
        return true;
      }
      return usage(cmd, line);
    }
    if (args.size() == 3 && m != Mode::Insert) return usage(cmd, line);
    settings.mode = m;
    if (m == Mode::Insert) settings.insertTable = args.size() == 3 ? quoteIdent(args[2]) : std::string("\"table\"");
    if (m == Mode::List) settings.colSep.assign(1, '|');
    return true;
  }
  if (cmd == "nullvalue") {
    if (args.size() != 2) return usage(cmd, line);
    settings.nullValue = args[1];
    return true;
  }
  if (cmd == "separator") {
    if (args.size() < 2 || args.size() > 3) return usage(cmd, line);
    settings.colSep = args[1];
    if (args.size() == 3) settings.rowSep = args[2];
    return true;
  }
  if (cmd == "width") {
    if (args.size() < 2) return usage(cmd, line);
    settings.widths.clear();
    for (size_t i = 1; i < args.size(); i++) {
      char* end = nullptr;
      long w = strtol(args[i].c_str(), &end, 10);
      if (*end || w > 10000 || w < -10000) return usage(cmd, line);
      settings.widths.push_back((int)w);
    }
    return true;
  }
  if (cmd == "open") {
    if (args.size() > 2) return usage(cmd, line);
    return openDb(args.size() == 2 ? args[1] : ":memory:", false);
  }
  if (cmd == "output" || cmd == "once") {
    if (args.size() > 2 || (cmd == "once" && args.size() != 2)) return usage(cmd, line);
    return setOutput(args.size() == 2 ? args[1] : "", cmd == "once", line);
  }
  if (cmd == "read") {
    if (args.size() != 2) return usage(cmd, line);
    FILE* in = fopen(args[1].c_str(), "rb");
    if (!in) {
      error(line, "cannot open \"" + args[1] + "\"");
      return false;
    }
    bool saved = interactive;
    interactive = false;
    bool ok = process(in, false);
    interactive = saved;
    fclose(in);
    return ok;
  }
  if (!db_) {
    error(line, "no database is open");
    return false;
  }
  if (cmd == "tables") return cmdTables(args, line, false);
  if (cmd == "indexes" || cmd == "indices") return cmdTables(args, line, true);
  if (cmd == "schema") return cmdSchema(args, line);
  if (cmd == "dump") return cmdDump(args, line);
  if (cmd == "import") return cmdImport(args, line);
  return usage(cmd, line);
}

bool Shell::process(FILE* in, bool prompt) {
  std::string buffer;
  int bufferLine = 0;
  int lineNo = 0;
  bool ok = true;
  while (!quit) {
    std::string text;
    if (prompt) {
      char* got = readline(buffer.empty() ? "tavrin> " : "   ...> ");
      if (!got) break;
      text = got;
      if (!trim(text).empty()) add_history(got);
      free(got);
    } else {
      char chunk[4096];
      bool any = false;
      while (fgets(chunk, sizeof chunk, in)) {
        any = true;
        text += chunk;
        if (!text.empty() && text.back() == '\n') break;
      }
      if (!any) break;
      if (!text.empty() && text.back() == '\n') text.pop_back();
    }
    lineNo++;
    if (buffer.empty()) {
      std::string t = trim(text);
      if (t.empty()) continue;
      if (t[0] == '.') {
        if (echo) fprintf(out(), "%s\n", t.c_str());
        if (!runDot(t, prompt ? 0 : lineNo)) {
          ok = false;
          if (bail && !prompt) return false;
        }
        continue;
      }
      bufferLine = lineNo;
    }
    buffer += text;
    buffer += "\n";
    if (tavrin3_complete(buffer.c_str())) {
      if (!runSql(buffer, prompt ? 0 : bufferLine)) {
        ok = false;
        if (bail && !prompt) return false;
      }
      buffer.clear();
    }
  }
  if (!trim(buffer).empty()) {
    if (!runSql(buffer, prompt ? 0 : bufferLine)) ok = false;
  }
  return ok;
}

void onInterrupt(int) {
  if (gShell && gShell->running()) {
    gShell->interrupt();
    return;
  }
  if (gShell && gShell->interactive) {
    // At the prompt: drop the line being typed and show a fresh prompt.
    rl_replace_line("", 0);
    write(1, "\n", 1);
    rl_on_new_line();
    rl_redisplay();
    return;
  }
  _exit(130);
}

void printUsage(const char* argv0) {
  fprintf(stderr,
          "Usage: %s [OPTIONS] [FILE] [SQL...]\n"
          "FILE is the database to open (in memory when absent). Options:\n"
          "  -bail              stop after the first error\n"
          "  -batch             do not prompt, even on a terminal\n"
          "  -interactive       prompt, even when input is not a terminal\n"
          "  -cmd COMMAND       run COMMAND before reading input\n"
          "  -echo              print each command before running it\n"
          "  -header / -noheader  show or hide column names\n"
          "  -list -csv -tabs -column -table -box -markdown -json -line -quote  output mode\n"
          "  -nullvalue TEXT    text shown for NULL\n"
          "  -separator SEP     column separator of list mode\n"
          "  -readonly          open the database read-only\n"
          "  -version           print the library version and exit\n"
          "  -help              show this message\n",
          argv0);
}

}  // namespace
}  // namespace shell

int main(int argc, char** argv) {
  using namespace shell;
  Shell sh;
  gShell = &sh;
  std::string file;
  std::vector<std::string> sqlArgs;
  std::vector<std::string> commands;
  bool readOnly = false;
  int forceInteractive = -1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.size() > 1 && a[0] == '-' && file.empty() && sqlArgs.empty()) {
      if (a.size() > 2 && a[1] == '-') a = a.substr(1);
      Mode m;
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) {
          fprintf(stderr, "Error: missing argument to %s\n", argv[i]);
          exit(1);
        }
        return argv[++i];
      };
      if (a == "-bail") sh.bail = true;
      else if (a == "-batch") forceInteractive = 0;
      else if (a == "-interactive") forceInteractive = 1;
      else if (a == "-echo") sh.echo = true;
      else if (a == "-header" || a == "-headers") sh.settings.headers = true;
      else if (a == "-noheader") sh.settings.headers = false;
      else if (a == "-nullvalue") sh.settings.nullValue = value();
      else if (a == "-separator") sh.settings.colSep = value();
      else if (a == "-cmd") commands.push_back(value());
      else if (a == "-readonly") readOnly = true;
      else if (a == "-version") {
        printf("%s\n", tavrin3_libversion());
        return 0;
      } else if (a == "-help" || a == "-h") {
        printUsage(argv[0]);
        return 0;
      } else if (parseMode(a.substr(1), &m)) {
        sh.settings.mode = m;
      } else {
        fprintf(stderr, "%s: Error: unknown option: %s\n", argv[0], argv[i]);
        printUsage(argv[0]);
        return 1;
      }
    } else if (file.empty() && sqlArgs.empty()) {
      file = a;
    } else {
      sqlArgs.push_back(a);
    }
  }
  if (tavrin3_initialize() != TAVRIN_OK) {
    fprintf(stderr, "Error: the library did not start\n");
    return 1;
  }
  if (!sh.openDb(file.empty() ? ":memory:" : file, readOnly)) return 1;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  for (auto& c : commands) {
    bool ok = c[0] == '.' ? sh.runDot(c, 0) : sh.runSql(c, 0);
    if (!ok && sh.bail) return 1;
  }
  if (!sqlArgs.empty()) {
    bool ok = true;
    for (auto& s : sqlArgs) {
      bool one = trim(s)[0] == '.' ? sh.runDot(s, 0) : sh.runSql(s, 0);
      ok = ok && one;
      if (!one && sh.bail) break;
      if (sh.quit) break;
    }
    return ok ? sh.exitCode : 1;
  }
  sh.interactive = forceInteractive >= 0 ? forceInteractive == 1 : (isatty(0) != 0);
  if (sh.interactive) {
    printf("tavrin %s\nEnter \".help\" for usage hints.\n", tavrin3_libversion());
    if (file.empty()) printf("Connected to an in-memory database; \".open FILE\" opens a file.\n");
    std::string history;
    if (const char* home = getenv("HOME")) history = std::string(home) + "/.tavrin_history";
    if (!history.empty()) read_history(history.c_str());
    sh.process(stdin, true);
    if (!history.empty()) {
      write_history(history.c_str());
      history_truncate_file(history.c_str(), 1000);
    }
    printf("\n");
    return sh.exitCode;
  }
  sh.process(stdin, false);
  if (sh.quit) return sh.exitCode;
  return sh.errors ? 1 : 0;
}
