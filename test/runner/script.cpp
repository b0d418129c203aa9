#include "script.h"

#include <sstream>

namespace script {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

bool isBlank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

bool parse(const std::string& text, const std::string& engine, std::vector<Record>* out,
           std::string* error) {
  std::vector<std::string> lines = splitLines(text);
  size_t i = 0;
  bool skipNext = false;
  auto fail = [&](size_t at, const std::string& why) {
    *error = "line " + std::to_string(at + 1) + ": " + why;
    return false;
  };
  // Lines of SQL up to a blank line or (for queries) the "----" separator.
  auto readSql = [&](Record* rec, bool stopAtSeparator) {
    while (i < lines.size() && !isBlank(lines[i])) {
      if (stopAtSeparator && lines[i] == "----") break;
      if (!rec->sql.empty()) rec->sql += "\n";
      rec->sql += lines[i];
      i++;
    }
  };
  while (i < lines.size()) {
    const std::string& line = lines[i];
    if (isBlank(line) || line[0] == '#') {
      i++;
      continue;
    }
    std::vector<std::string> w = words(line);
    size_t controlLine = i;
    i++;
    if (w[0] == "skipif" || w[0] == "onlyif") {
      if (w.size() < 2) return fail(controlLine, w[0] + " needs an engine name");
      bool match = w[1] == engine;
      if ((w[0] == "skipif" && match) || (w[0] == "onlyif" && !match)) skipNext = true;
      continue;
    }
    Record rec;
    rec.line = (int)controlLine + 1;
    if (w[0] == "halt") {
      if (skipNext) {
        skipNext = false;
        continue;
      }
      rec.kind = Kind::Halt;
      out->push_back(rec);
      return true;
    }
    if (w[0] == "hash-threshold") {
      if (w.size() != 2) return fail(controlLine, "hash-threshold needs one number");
      rec.kind = Kind::HashThreshold;
      rec.hashThreshold = std::atoi(w[1].c_str());
    } else if (w[0] == "statement") {
      if (w.size() < 2) return fail(controlLine, "statement needs ok or error");
      if (w[1] == "ok") {
        if (w.size() != 2) return fail(controlLine, "statement ok takes nothing more");
        rec.kind = Kind::StatementOk;
      } else if (w[1] == "error") {
        rec.kind = Kind::StatementError;
        size_t at = line.find("error") + 5;
        size_t start = line.find_first_not_of(" \t", at);
        if (start != std::string::npos) rec.errorText = line.substr(start);
      } else {
        return fail(controlLine, "statement needs ok or error, not " + w[1]);
      }
      readSql(&rec, false);
      if (rec.sql.empty()) return fail(controlLine, "statement without SQL");
    } else if (w[0] == "query") {
      if (w.size() < 2) return fail(controlLine, "query needs its column types");
      rec.kind = Kind::Query;
      rec.types = w[1];
      for (char c : rec.types) {
        if (c != 'I' && c != 'R' && c != 'T') {
          return fail(controlLine, std::string("unknown column type letter ") + c);
        }
      }
      size_t next = 2;
      if (w.size() > next) {
        if (w[next] == "nosort") {
          next++;
        } else if (w[next] == "rowsort") {
          rec.sort = SortMode::Row;
          next++;
        } else if (w[next] == "valuesort") {
          rec.sort = SortMode::Value;
          next++;
        }
      }
      if (w.size() > next) rec.label = w[next++];
      if (w.size() > next) return fail(controlLine, "unexpected word after the label: " + w[next]);
      readSql(&rec, true);
      if (rec.sql.empty()) return fail(controlLine, "query without SQL");
      if (i < lines.size() && lines[i] == "----") {
        rec.hasExpected = true;
        i++;
        while (i < lines.size() && !isBlank(lines[i])) rec.expected.push_back(lines[i++]);
      }
    } else {
      return fail(controlLine, "unknown record: " + line);
    }
    if (skipNext) {
      skipNext = false;
      continue;
    }
    out->push_back(rec);
  }
  return true;
}

}  // namespace script
