#include "output.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace shell {
namespace {

struct ModeEntry {
  Mode mode;
  const char* name;
};
constexpr ModeEntry kModes[] = {
    {Mode::List, "list"},     {Mode::Csv, "csv"},       {Mode::Tabs, "tabs"},
    {Mode::Column, "column"}, {Mode::Table, "table"},   {Mode::Box, "box"},
    {Mode::Markdown, "markdown"}, {Mode::Json, "json"}, {Mode::Line, "line"},
    {Mode::Quote, "quote"},   {Mode::Insert, "insert"},
};

bool aligned(Mode m) {
  return m == Mode::Column || m == Mode::Table || m == Mode::Box || m == Mode::Markdown;
}

std::string csvField(const std::string& s, const std::string& sep) {
  bool needs = s.empty() ? false
                         : s.find_first_of("\"\r\n") != std::string::npos ||
                               s.find(sep) != std::string::npos || s.front() == ' ' ||
                               s.back() == ' ';
  if (!needs) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += (char)c;
        }
    }
  }
  return out + "\"";
}

// The first `width` characters of s, with "…" in place of the last one when s is longer.
std::string cut(const std::string& s, int width) {
  if (displayWidth(s) <= width) return s;
  std::string out;
  int chars = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    unsigned char c = (unsigned char)s[i];
    if (c >= 0xf0) len = 4;
    else if (c >= 0xe0) len = 3;
    else if (c >= 0xc0) len = 2;
    if (chars + 1 >= width) break;
    out.append(s, i, len);
    chars++;
    i += len;
  }
  if (width >= 1) out += "\xe2\x80\xa6";
  return out;
}

std::string pad(const std::string& s, int width, bool right) {
  int w = displayWidth(s);
  if (w >= width) return s;
  std::string spaces((size_t)(width - w), ' ');
  return right ? spaces + s : s + spaces;
}

std::string repeat(const char* unit, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += unit;
  return s;
}

Cell readCell(tavrin3_stmt* stmt, int i) {
  Cell c;
  c.type = tavrin3_column_type(stmt, i);
  if (c.type == TAVRIN_BLOB) {
    const void* p = tavrin3_column_blob(stmt, i);
    c.text.assign((const char*)p, (size_t)tavrin3_column_bytes(stmt, i));
  } else if (c.type != TAVRIN_NULL) {
    const unsigned char* t = tavrin3_column_text(stmt, i);
    if (t) c.text.assign((const char*)t, (size_t)tavrin3_column_bytes(stmt, i));
  }
  return c;
}

}  // namespace

const char* modeName(Mode m) {
  for (const ModeEntry& e : kModes) {
    if (e.mode == m) return e.name;
  }
  return "?";
}

bool parseMode(const std::string& name, Mode* out) {
  for (const ModeEntry& e : kModes) {
    if (name == e.name) {
      *out = e.mode;
      return true;
    }
  }
  return false;
}

int displayWidth(const std::string& s) {
  int n = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) != 0x80) n++;
  }
  return n;
}

std::string quoteText(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += '\'';
    q += c;
  }
  return q + "'";
}

std::string quoteIdentifier(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string quoteBlob(const std::string& bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string q = "X'";
  for (unsigned char c : bytes) {
    q += kHex[c >> 4];
    q += kHex[c & 15];
  }
  return q + "'";
}

std::string realLiteral(double v) {
  if (std::isinf(v)) return v > 0 ? "1e999" : "-1e999";
  char buf[40];
  for (int digits = 15; digits <= 17; digits++) {
    snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (strtod(buf, nullptr) == v) break;
  }
  std::string s = buf;
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string sqlLiteral(tavrin3_stmt* stmt, int i) {
  switch (tavrin3_column_type(stmt, i)) {
    case TAVRIN_INTEGER:
      return std::to_string((long long)tavrin3_column_int64(stmt, i));
    case TAVRIN_FLOAT:
      return realLiteral(tavrin3_column_double(stmt, i));
    case TAVRIN_TEXT: {
      Cell c = readCell(stmt, i);
      return quoteText(c.text);
    }
    case TAVRIN_BLOB: {
      Cell c = readCell(stmt, i);
      return quoteBlob(c.text);
    }
    default:
      return "NULL";
  }
}

std::string Printer::display(const Cell& c) const {
  return c.type == TAVRIN_NULL ? s_.nullValue : c.text;
}

void Printer::begin(tavrin3_stmt* stmt) {
  int n = tavrin3_column_count(stmt);
  names_.clear();
  for (int i = 0; i < n; i++) {
    const char* name = tavrin3_column_name(stmt, i);
    names_.push_back(name ? name : "");
  }
  rows_.clear();
  count_ = 0;
}

void Printer::row(tavrin3_stmt* stmt) {
  int n = (int)names_.size();
  bool first = count_++ == 0;
  switch (s_.mode) {
    case Mode::List:
    case Mode::Tabs:
    case Mode::Csv: {
      std::string sep = s_.mode == Mode::Tabs ? "\t" : s_.mode == Mode::Csv ? "," : s_.colSep;
      std::string rowSep = s_.mode == Mode::List ? s_.rowSep : "\n";
      if (first && s_.headers) {
        for (int i = 0; i < n; i++) {
          if (i) fputs(sep.c_str(), out_);
          std::string h = s_.mode == Mode::Csv ? csvField(names_[i], sep) : names_[i];
          fputs(h.c_str(), out_);
        }
        fputs(rowSep.c_str(), out_);
      }
      for (int i = 0; i < n; i++) {
        if (i) fputs(sep.c_str(), out_);
        std::string v = display(readCell(stmt, i));
        if (s_.mode == Mode::Csv) v = csvField(v, sep);
        fwrite(v.data(), 1, v.size(), out_);
      }
      fputs(rowSep.c_str(), out_);
      break;
    }
    case Mode::Json: {
      fputs(first ? "[{" : ",\n{", out_);
      for (int i = 0; i < n; i++) {
        if (i) fputc(',', out_);
        fputs(jsonString(names_[i]).c_str(), out_);
        fputc(':', out_);
        int type = tavrin3_column_type(stmt, i);
        if (type == TAVRIN_NULL) {
          fputs("null", out_);
        } else if (type == TAVRIN_INTEGER || type == TAVRIN_FLOAT) {
          std::string v = type == TAVRIN_FLOAT ? realLiteral(tavrin3_column_double(stmt, i))
                                               : readCell(stmt, i).text;
          fputs(v.c_str(), out_);
        } else if (type == TAVRIN_BLOB) {
          std::string hex = quoteBlob(readCell(stmt, i).text);
          fputs(jsonString(hex.substr(2, hex.size() - 3)).c_str(), out_);
        } else {
          fputs(jsonString(readCell(stmt, i).text).c_str(), out_);
        }
      }
      fputc('}', out_);
      break;
    }
    case Mode::Line: {
      int w = 0;
      for (auto& name : names_) w = std::max(w, displayWidth(name));
      if (!first) fputc('\n', out_);
      for (int i = 0; i < n; i++) {
        std::string v = display(readCell(stmt, i));
        fprintf(out_, "%s = %s\n", pad(names_[i], w, true).c_str(), v.c_str());
      }
      break;
    }
    case Mode::Quote: {
      if (first && s_.headers) {
        for (int i = 0; i < n; i++) {
          if (i) fputc(',', out_);
          fputs(quoteText(names_[i]).c_str(), out_);
        }
        fputc('\n', out_);
      }
      for (int i = 0; i < n; i++) {
        if (i) fputc(',', out_);
        fputs(sqlLiteral(stmt, i).c_str(), out_);
      }
      fputc('\n', out_);
      break;
    }
    case Mode::Insert: {
      fprintf(out_, "INSERT INTO %s", s_.insertTable.c_str());
      if (s_.headers) {
        fputc('(', out_);
        for (int i = 0; i < n; i++) fprintf(out_, "%s%s", i ? "," : "", quoteIdentifier(names_[i]).c_str());
        fputc(')', out_);
      }
      fputs(" VALUES(", out_);
      for (int i = 0; i < n; i++) {
        if (i) fputc(',', out_);
        fputs(sqlLiteral(stmt, i).c_str(), out_);
      }
      fputs(");\n", out_);
      break;
    }
    default: {
      std::vector<Cell> cells;
      for (int i = 0; i < n; i++) cells.push_back(readCell(stmt, i));
      rows_.push_back(std::move(cells));
      break;
    }
  }
}

void Printer::finish() {
  if (s_.mode == Mode::Json && count_ > 0) fputs("]\n", out_);
  if (aligned(s_.mode) && count_ > 0) writeAligned();
  rows_.clear();
}

void Printer::writeAligned() {
  int n = (int)names_.size();
  std::vector<int> width(n, 0);
  std::vector<bool> right(n, false);
  for (int i = 0; i < n; i++) {
    int fixed = i < (int)s_.widths.size() ? s_.widths[i] : 0;
    if (fixed != 0) {
      width[i] = std::abs(fixed);
      right[i] = fixed < 0;
      continue;
    }
    int w = displayWidth(names_[i]);
    for (auto& r : rows_) w = std::max(w, displayWidth(display(r[i])));
    width[i] = std::min(std::max(w, 1), s_.maxColumnWidth);
  }
  auto cellText = [&](const Cell& c, int i) {
    bool num = c.type == TAVRIN_INTEGER || c.type == TAVRIN_FLOAT;
    return pad(cut(display(c), width[i]), width[i], right[i] || num);
  };
  auto headText = [&](int i) { return pad(cut(names_[i], width[i]), width[i], right[i]); };
  switch (s_.mode) {
    case Mode::Column: {
      auto trimmed = [](std::string line) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line;
      };
      if (s_.headers) {
        std::string line;
        for (int i = 0; i < n; i++) line += (i ? "  " : "") + headText(i);
        fprintf(out_, "%s\n", trimmed(line).c_str());
        for (int i = 0; i < n; i++) fprintf(out_, "%s%s", i ? "  " : "", repeat("-", width[i]).c_str());
        fputc('\n', out_);
      }
      for (auto& r : rows_) {
        std::string line;
        for (int i = 0; i < n; i++) line += (i ? "  " : "") + cellText(r[i], i);
        fprintf(out_, "%s\n", trimmed(line).c_str());
      }
      break;
    }
    case Mode::Markdown: {
      fputc('|', out_);
      for (int i = 0; i < n; i++) fprintf(out_, " %s |", headText(i).c_str());
      fputs("\n|", out_);
      for (int i = 0; i < n; i++) fprintf(out_, "%s|", repeat("-", width[i] + 2).c_str());
      fputc('\n', out_);
      for (auto& r : rows_) {
        fputc('|', out_);
        for (int i = 0; i < n; i++) fprintf(out_, " %s |", cellText(r[i], i).c_str());
        fputc('\n', out_);
      }
      break;
    }
    case Mode::Table:
    case Mode::Box: {
      bool box = s_.mode == Mode::Box;
      const char* h = box ? "\xe2\x94\x80" : "-";
      const char* v = box ? "\xe2\x94\x82" : "|";
      auto rule = [&](const char* l, const char* m, const char* r) {
        fputs(l, out_);
        for (int i = 0; i < n; i++) {
          if (i) fputs(m, out_);
          fputs(repeat(h, width[i] + 2).c_str(), out_);
        }
        fputs(r, out_);
        fputc('\n', out_);
      };
      if (box) rule("\xe2\x94\x8c", "\xe2\x94\xac", "\xe2\x94\x90");
      else rule("+", "+", "+");
      fputs(v, out_);
      for (int i = 0; i < n; i++) fprintf(out_, " %s %s", headText(i).c_str(), v);
      fputc('\n', out_);
      if (box) rule("\xe2\x94\x9c", "\xe2\x94\xbc", "\xe2\x94\xa4");
      else rule("+", "+", "+");
      for (auto& r : rows_) {
        fputs(v, out_);
        for (int i = 0; i < n; i++) fprintf(out_, " %s %s", cellText(r[i], i).c_str(), v);
        fputc('\n', out_);
      }
      if (box) rule("\xe2\x94\x94", "\xe2\x94\xb4", "\xe2\x94\x98");
      else rule("+", "+", "+");
      break;
    }
    default:
      break;
  }
}

}  // namespace shell
